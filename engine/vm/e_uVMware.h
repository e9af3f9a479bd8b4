// The VMware reader of the virtual-disk layer: machine folders listed with their snapshot names,
// VMDK text descriptors and the disks split into extent files, and the grain maps of the hosted
// ("KDMV", also stream-optimised), server ("COWD") and space-efficient sparse extents.
#pragma once

#include "e_uVM.h"

#include <cstdint>
#include <string>
#include <vector>

class TVMware
{
public:
    // One snapshot of a snapshot list file (".vmsd").
    struct TSnapshot
    {
        int32_t number = 0;
        std::string displayName;
        std::string description;
        std::vector<std::string> diskFileNames;
    };
    using TSnapshots = std::vector<TSnapshot>;

    // The fields of a hosted sparse header that the reader uses.
    struct TVMDKHeaderHosted
    {
        uint32_t signature = 0;
        uint32_t version = 0;
        uint32_t flags = 0;
        uint64_t capacity = 0;
        uint64_t grainSize = 0;
        uint64_t descriptorOffset = 0;
        uint64_t descriptorSize = 0;
        uint32_t numGTEsPerGT = 0;
        uint64_t rgdOffset = 0;
        uint64_t gdOffset = 0;
        uint64_t overHead = 0;
        uint16_t compressAlgorithm = 0;
    };

    struct TVMDKHeaderServer
    {
        int32_t version = 0;
        int32_t flags = 0;
        uint32_t numSectors = 0;
        uint32_t grainSize = 0;
        uint32_t gdOffset = 0;
        uint32_t numGDEntries = 0;
        uint32_t freeSector = 0;
        std::string parentFileName;
    };

    struct TVMDKHeaderSeSparse
    {
        uint64_t signature = 0;
        uint64_t capacity = 0;
        uint64_t grainSize = 0;
        uint64_t grainTableSize = 0;
        uint64_t grainDirectoryOffset = 0;
        uint64_t grainTablesOffset = 0;
        uint64_t grainsOffset = 0;
    };

    // The disk files of a VMware machine folder.
    TVMMountFiles GetFiles(const std::string& APath);
    // The listing data of one file; False only for a descriptor that maps a device.
    bool GetFileInfo(const TVMFileName& AFileName, TVMFileType AType, std::string& UUID, std::string& AParentUUID,
                     std::string& AParentPath, uint64_t& ASize, bool& ASimpleDSK);
    // Drops the extent files of other listed disks from a list of disk files.
    static void DeleteSubFiles(std::vector<std::string>& AFiles);
    // Appends the snapshot of a descriptor with extent files, and its parents; its index or -1.
    int32_t ReadSnapshotVMDKSplit(const TVMFileName& AFileName, PDriveInfo ADriveInfo);
    // The grain map of a hosted, server or space-efficient sparse file.
    void ReadGrains(const TVMFileName& AFileName, PVMFile AFile, TVMFileType AType);

    TVMDKHeaderHosted ReadHeaderHosted(const TVMFileName& AFile);
    TVMDKHeaderServer ReadHeaderServer(const TVMFileName& AFile);
    TVMDKHeaderSeSparse ReadHeaderSeSparse(const TVMFileName& AFile);

    static bool IsSubFile(const std::string& AFile, const std::string& AOwner);
    static void SplitKeyValue(const std::string& ALine, std::string& AKey, std::string& AValue);
    static std::string ClearZeroUUID(const std::string& AValue);
    void ReadVMSD(const std::string& AFile, TSnapshots& ASnapshots);
    static void ApplySnapshotNames(const TSnapshots& ASnapshots, TVMMountFiles& AResult);
    // UTF-7 text (RFC 2152) as UTF-8.
    static std::string DecodeUTF7(const uint8_t* AData, size_t ALength);

private:
    bool ParseDescriptor(const std::vector<std::string>& ALines, const std::string& AFolder, std::string& UUID,
                         std::string& AParentUUID, std::string& AParentPath, uint64_t& ASize);
    TVMDKHeaderHosted ReadHeaderHostedAt(const TVMFileName& AFile, int64_t AOffset);
    void ReadGrainsHosted(const TVMFileName& AFileName, PVMFile AFile);
    void ReadGrainsServer(const TVMFileName& AFileName, PVMFile AFile);
    void ReadGrainsSeSparse(const TVMFileName& AFileName, PVMFile AFile);
};

extern TVMware* VMware;

// Creates the reader (once) and fills the layer's entries of the VMware machine type and the VMDK
// file types; FreeVMwareReader frees it.
void RegisterVMwareReader(TVM& AVM);
void FreeVMwareReader();
