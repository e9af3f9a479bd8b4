// NAS X-RAID: member disks carry "WGam" in their second-to-last sector; when one disk of a set is
// missing, its content is the byte-wise XOR of the others, and this unit adds it as a hidden
// drive (the lost drive) with the partitions found on it.
#pragma once

#include "e_uGeneral.h"
#include "uPartitionsInfo.h"

#include <cstdint>
#include <vector>

class TXRaid
{
public:
    // One member disk found: the drive and its partitions.
    struct TXRaidDisk
    {
        int32_t DriveNumber = -1;
        TVolumes Volumes;
    };
    using TXRaidDisks = std::vector<TXRaidDisk>;

    // Finds the members among the drives of ADrives and, when one is missing, adds the lost drive
    // and its partitions to ADrives.
    void FillDrives(TDrives& ADrives, bool CanAddToTreeView);
    // Computes SectorCount sectors of the lost drive (or of one of its partitions: the caller adds
    // the partition's FirstSector) into Buffer, in the sector size of DriveInfo: the XOR of the
    // members at the same bytes. Answers the bytes placed there, 0 on failure. Sectors that a
    // member could not give, or all of them when a member left the drive list, are zeros reported
    // in AStatus: an XOR without all members is not the lost disk's data.
    int32_t ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                        TReadStatus* AStatus = nullptr);

private:
    void FindXRaidMembers(TDrives& ADrives, TXRaidDisks& AMembers);
    bool IsXRaidMember(TDrives& ADrives, int32_t ADriveNumber);
    TVolumes GetFirstMemberVolumes(const TXRaidDisks& AMembers) const;
    bool IsParityConsistent(TDrives& ADrives, int64_t ASector, const TXRaidDisks& AMembers);
    void AddLostDrive(const TXRaidDisks& AMembers, TDrives& ADrives, bool CanAddToTreeView);
};

extern TXRaid* XRaid;
