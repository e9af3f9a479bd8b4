// Storage Spaces: the virtual disks of a storage pool, mapped onto the runs of their segments over
// the member drives and read through the sector read.
#pragma once

#include "e_uGeneral.h"

#include <cstdint>
#include <vector>

class TWSS
{
public:
    // Reads SectorCount sectors of a Storage Spaces drive, in its own sector numbering, into Buffer; the bytes
    // placed there, 0 or less on failure. AStatus, when given, receives the runs left unread.
    int32_t ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                        TReadStatus* AStatus = nullptr);

    // A drive of the list goes: in the segment layouts of every other drive a member naming it
    // becomes -1 (that drive is reported in AUpdatedNumbers) and members above it go one down.
    void DriveDeleted(int32_t ADriveNumber, std::vector<int32_t>& AUpdatedNumbers);
    // True when the drive has no segments or no segment member names a drive any more.
    bool CanDriveBeDeleted(int32_t ADriveNumber) const;
};

extern TWSS* WSS;
