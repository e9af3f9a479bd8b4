// The Hyper-V reader of the virtual-disk layer: VHD disks (a big-endian footer at the end of the
// file, a dynamic header and a block allocation table with a sector bitmap before each block) and
// VHDX disks (two headers, region tables, a metadata region and a block allocation table with
// sector-bitmap blocks), fixed, dynamic and differencing.
#pragma once

#include "e_uVM.h"

#include <cstdint>
#include <string>

class THyperV
{
public:
    struct TVHDHeader
    {
        int64_t dataOffset = 0;
        int64_t currentSize = 0;
        uint32_t diskType = 0;
        std::string UUID;
        int64_t tableOffset = 0;
        uint32_t maxTableEntries = 0;
        uint32_t blockSize = 0;
        std::string parentUUID;
    };

    struct TVHDXHeader
    {
        std::string DataWriteGuid;
        uint64_t BATOffset = 0;
        uint32_t BATLength = 0;
        uint64_t MetadataOffset = 0;
        uint32_t MetadataLength = 0;
        uint64_t BlockSize = 0;
        uint64_t VirtualDiskSize = 0;
        // The logical sector size (512 or 4096); 512 when the item is absent.
        uint32_t LogicalSectorSize = 512;
        std::string ParentLinkage;
        std::string ParentFile;
    };

    // The disk files of a folder (VHD and VHDX), linked to their parents.
    TVMMountFiles GetFiles(const std::string& APath);
    void GetFileInfo(const TVMFileName& AFileName, TVMFileType AType, std::string& UUID, std::string& AParentUUID,
                     std::string& AParentPath, uint64_t& ASize);
    void ReadGrains(const TVMFileName& AFileName, PVMFile AFile, TVMFileType AType);

    TVHDHeader ReadVHDHeader(const TVMFileName& AFileName);
    TVHDXHeader ReadVHDXHeader(const TVMFileName& AFileName);

private:
    void ReadVHDGrains(const TVMFileName& AFileName, PVMFile AFile);
    void ReadVHDXGrains(const TVMFileName& AFileName, PVMFile AFile);
    bool ReadVHDXRegionTable(const TVMFileName& AFileName, int64_t AOffset, TVHDXHeader& AHeader);
    void ReadVHDXMetadata(const TVMFileName& AFileName, TVHDXHeader& AHeader);
    void ReadVHDXParentLocator(const TVMFileName& AFileName, const TBytes& AItem, TVHDXHeader& AHeader);
};

extern THyperV* HyperV;

// Fills the layer's entries of the Hyper-V machine type and the VHD and VHDX file types.
// (creates the reader's instance when there is none).
void RegisterHyperVReader(TVM& AVM);
// Frees the reader's instance.
void FreeHyperVReader();
