// LVM2: the logical volumes of a volume group, mapped onto the segments of their physical
// volumes and read through the sector read.
#pragma once

#include "e_uGeneral.h"

#include <cstdint>
#include <vector>

class TLVM
{
public:
    // Reads SectorCount sectors of an LVM2 logical volume, in its own sector numbering, into Buffer; the bytes
    // placed there, 0 or less on failure. AStatus, when given, receives the runs left unread.
    int32_t ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                        TReadStatus* AStatus = nullptr);

    // A drive of the list goes: in the segments of every other drive a stripe drive, RAID member
    // or thin-pool drive naming it becomes -1 (that drive is reported in AUpdatedNumbers) and
    // those above it go one down.
    void DriveDeleted(int32_t ADriveNumber, std::vector<int32_t>& AUpdatedNumbers);
    // True when no segment of the drive refers to a drive any more (also without segments).
    bool CanDriveBeDeleted(int32_t ADriveNumber) const;
    // True when the drive carries an LVM2 label with a valid metadata area whose data begins with
    // a known file system.
    bool IsDriveLVM2(PDriveInfo ADriveInfo);
};

extern TLVM* LVM;
