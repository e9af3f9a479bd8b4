// The partition search's step that turns a volume it found (through its superblock) into a
// sub-drive, shared by the readers whose per-sector hook looks only into the found volumes.
#pragma once

#include "e_uDrives.h"

#include <cstdint>

// From the last found volume to the first, the first one of AFileSystems that does not end before
// sector ASectorNumber of drive ADriveNumber (relative to its FirstSector) becomes a sub-drive of
// the searched drive, with the found volume's information (which leaves the found list). Its
// number; -1 when there is none or it could not be added.
inline int32_t PartRecOpenFoundDrive(TDrives& ADrives, int32_t ADriveNumber, int64_t ASectorNumber,
                                     const TFileSystems& AFileSystems)
{
    const int32_t Main = ADrives.PartRecInfo.MainDrive;
    if (ADrives.IsWrongNumber(ADriveNumber) || ADrives.IsWrongNumber(Main))
        return -1;
    const int64_t Position = ADrives.List[static_cast<size_t>(ADriveNumber)].FirstSector + ASectorNumber;
    const TDrivesInfo& Found = ADrives.PartRecInfo.FoundDrives;
    for (int32_t I = static_cast<int32_t>(Found.size()) - 1; I >= 0; --I) {
        const TDriveInfo& Candidate = Found[static_cast<size_t>(I)];
        if (!AFileSystems.Contains(Candidate.FileSystem) || Candidate.FirstSector + Candidate.SectorsCount < Position)
            continue;
        const int32_t Sub = ADrives.PartRecAddSubdrive(Main, Candidate.FileSystem);
        if (ADrives.IsWrongNumber(Sub))
            return -1;
        ADrives.PartRecApplyFoundDriveInfoToDrive(Sub, I);
        return Sub;
    }
    return -1;
}
