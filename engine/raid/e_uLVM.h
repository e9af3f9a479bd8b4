// LVM2: the logical volumes of a volume group, mapped onto the segments of their physical
// volumes and read through the sector read.
#pragma once

#include "e_uGeneral.h"

#include <cstdint>

class TLVM
{
public:
    // Reads SectorCount sectors of an LVM2 logical volume, in its own sector numbering, into Buffer; the bytes
    // placed there, 0 or less on failure. AStatus, when given, receives the runs left unread.
    int32_t ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                        TReadStatus* AStatus = nullptr);
};

extern TLVM* LVM;
