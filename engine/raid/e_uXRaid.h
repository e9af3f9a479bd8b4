// NAS X-RAID: the drives a NAS builds from the partitions of its member disks, read through the
// sector read.
#pragma once

#include "e_uGeneral.h"

#include <cstdint>

class TXRaid
{
public:
    // Reads SectorCount sectors of an X-RAID drive, in its own sector numbering, into Buffer; the bytes
    // placed there, 0 or less on failure. AStatus, when given, receives the runs left unread.
    int32_t ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                        TReadStatus* AStatus = nullptr);
};

extern TXRaid* XRaid;
