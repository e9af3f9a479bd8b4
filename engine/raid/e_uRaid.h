// RAID assembly: maps an array's sectors onto its member disks, rebuilds a missing member's data
// from parity and reads the members through the sector read.
#pragma once

#include "e_uGeneral.h"

#include <cstdint>

class TRaid
{
public:
    // Reads SectorCount sectors of a RAID drive, in its own sector numbering, into Buffer; the bytes
    // placed there, 0 or less on failure. AStatus, when given, receives the runs left unread.
    int32_t ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                        TReadStatus* AStatus = nullptr);
};

extern TRaid* Raid;
