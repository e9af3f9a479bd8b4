// The VirtualBox reader of the virtual-disk layer: VDI disk files (a 512-byte header and a block
// map) and the machine files "*.vbox", which tell where a machine's disks and snapshots lie and
// what each snapshot is called.
#pragma once

#include "e_uVM.h"

#include <cstdint>
#include <string>
#include <vector>

class TVirtualBox
{
public:
    struct TVDIHeader
    {
        uint32_t offsetBlocks = 0;
        uint32_t offsetData = 0;
        uint32_t SectorSize = 0;
        uint64_t DiskSize = 0;
        uint32_t BlockSize = 0;
        std::string UUID;
        std::string LinkUUID;
    };

    // One snapshot of a machine file.
    struct TSnapshot
    {
        std::string UUID;
        std::string name;
        std::string description;
        TDateTime timeStamp = 0;
        std::vector<std::string> imageUUIDs;
    };
    using TSnapshots = std::vector<TSnapshot>;

    // The disk files of a machine folder, with snapshot names and parent links.
    TVMMountFiles GetFiles(const std::string& APath);
    void GetFileInfo(const TVMFileName& AFileName, std::string& UUID, std::string& AParentUUID, uint64_t& ASize);
    void ReadGrains(const TVMFileName& AFileName, PVMFile AFile);

    TVDIHeader ReadVDIHeader(const TVMFileName& AFileName);
    // Adds what one machine file names: its disks, its snapshots, its snapshot folder (set once).
    void ReadVBoxFile(const std::string& AFile, std::vector<std::string>& ADiskFiles, TSnapshots& ASnapshots,
                      std::string& ASnapshotFolder);
};

extern TVirtualBox* VirtualBox;

// Fills the layer's entries of the VirtualBox machine type and the VDI file type.
// (creates the reader's instance when there is none).
void RegisterVirtualBoxReader(TVM& AVM);
// Frees the reader's instance.
void FreeVirtualBoxReader();
