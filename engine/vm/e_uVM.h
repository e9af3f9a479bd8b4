// Virtual-machine disks: a virtual disk's sectors mapped through its snapshot chain onto the
// grains of its disk files, read through the sector read.
#pragma once

#include "e_uGeneral.h"

#include <cstdint>

class TVM
{
public:
    // Reads SectorCount sectors of a virtual-machine disk, in its own sector numbering, into Buffer; the bytes
    // placed there, 0 or less on failure. AStatus, when given, receives the runs left unread.
    int32_t ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                        TReadStatus* AStatus = nullptr);
};

extern TVM* VM;
