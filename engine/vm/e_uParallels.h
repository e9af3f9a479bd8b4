// The Parallels reader of the virtual-disk layer: HDD image files (a 64-byte header whose first
// bytes are "WithoutFreeSpace" or "WithouFreSpacExt", then a block allocation table) and the
// descriptors "DiskDescriptor.xml" (which image belongs to which snapshot, and its parent) and
// "Snapshots.xml" (names, descriptions and times of the snapshots).
#pragma once

#include "e_uVM.h"

#include <cstdint>
#include <string>
#include <vector>

class TParallels
{
public:
    struct THDDHeader
    {
        uint32_t SectorsPerBlock = 0;
        uint32_t BlockCount = 0;
        uint64_t DiskSectors = 0;
        uint32_t OffsetUnit = 1;
    };

    // One image of a disk descriptor.
    struct TSnapshotFile
    {
        std::string GUID;
        std::string Path;
        std::string ParentGUID;
        std::string ParentPath;
    };
    using TSnapshotFiles = std::vector<TSnapshotFile>;

    // One entry of a snapshot list.
    struct TSnapshot
    {
        std::string GUID;
        std::string Name;
        std::string Description;
        TDateTime DateTime = 0;
    };
    using TSnapshots = std::vector<TSnapshot>;

    TVMMountFiles GetFiles(const std::string& APath);
    void GetFileInfo(const TVMFileName& AFileName, uint64_t& ASize);
    void ReadGrains(const TVMFileName& AFileName, PVMFile AFile);

    THDDHeader ReadHDDHeader(const TVMFileName& AFileName);
    void ReadDiskDescriptor(const std::string& AFile, TSnapshotFiles& AFiles);
    // The image that holds the current state of a disk bundle (a folder with a disk descriptor):
    // the one the descriptor names as its top snapshot, else the first image no other has as its
    // parent. Empty when AFolder holds no descriptor naming an image.
    std::string GetTopImage(const std::string& AFolder);
    void ReadSnapshotList(const std::string& AFile, TSnapshots& ASnapshots);
    // A GUID text as written, or empty when it holds only "0" and "-".
    static std::string CleanGUID(const std::string& AText);
};

extern TParallels* Parallels;

// Fills the layer's entries of the Parallels machine type and the HDD file type.
// (creates the reader's instance when there is none).
void RegisterParallelsReader(TVM& AVM);
// Frees the reader's instance.
void FreeParallelsReader();
