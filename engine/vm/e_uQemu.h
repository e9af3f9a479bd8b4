// The QEMU reader of the virtual-disk layer: QCOW (version 1) and QCOW2 (versions 2 and 3)
// images, their backing files, and the grain maps built from their L1 and L2 tables, with zero
// clusters and zlib or zstd compressed clusters. Encrypted images and images whose clusters this
// reader cannot place (extended L2 entries, an external data file, unknown incompatible features)
// are refused with a message instead of being read as if they were plain.
#pragma once

#include "e_uVM.h"

#include <cstdint>
#include <string>

class TQemu
{
public:
    struct TQCOWHeader
    {
        uint32_t version = 0;
        int64_t size = 0;
        int32_t clusterBits = 0;
        int32_t l2Bits = 0;
        int64_t cluster = 0;
        int64_t l2_table_items = 0;
        int64_t l1_table_offset = 0;
        uint32_t crypt_method = 0;
        std::string backing_file;
    };

    struct TQCOW2Header
    {
        uint32_t version = 0;
        int32_t clusterBits = 0;
        int64_t cluster = 0;
        int64_t size = 0;
        uint32_t crypt_method = 0;
        int64_t l1_size = 0;
        int64_t l1_table_offset = 0;
        uint64_t incompatible_features = 0;
        uint8_t compression_type = 0;
        std::string backing_file;
    };

    // The disk files of a folder (every virtual-disk type), linked to their backing files.
    TVMMountFiles GetFiles(const std::string& APath);
    // The backing file (a path made safe by the layer) and the virtual size of an image.
    void GetFileInfo(const TVMFileName& AFileName, TVMFileType AType, std::string& AParentPath, uint64_t& ASize);
    // The grain map of an image; a refused image gets none and its reason is shown.
    void ReadGrains(const TVMFileName& AFileName, PVMFile AFile, TVMFileType AType);

    TQCOWHeader ReadQCOWHeader(const TVMFileName& AFileName);
    TQCOW2Header ReadQCOW2Header(const TVMFileName& AFileName);
    // Why an image cannot be read, empty when it can.
    static std::string RefusalOf(const TQCOWHeader& AHeader);
    static std::string RefusalOf(const TQCOW2Header& AHeader);

private:
    std::string ReadBackingFile(const TVMFileName& AFileName, const TBytes& AHeader);
    void ReadQCOWGrains(const TVMFileName& AFileName, PVMFile AFile);
    void ReadQCOW2Grains(const TVMFileName& AFileName, PVMFile AFile);
    void Refuse(const TVMFileName& AFileName, const std::string& AReason);
};

extern TQemu* Qemu;

// Fills the layer's entries of the QEMU machine type and the QCOW file types.
// (creates the reader's instance when there is none).
void RegisterQemuReader(TVM& AVM);
// Frees the reader's instance.
void FreeQemuReader();
