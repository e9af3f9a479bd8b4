// Storage Spaces.
#include "e_uWSS.h"

#include "e_uDrives.h"

#include <algorithm>

TWSS* WSS = nullptr;

int32_t TWSS::ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                          TReadStatus* AStatus)
{
    // The mapping onto the members does not exist yet: every read fails, and the sector read
    // leaves zeros in the caller's buffer.
    (void)DriveInfo;
    (void)Buffer;
    if (AStatus != nullptr) {
        AStatus->Clear();
        AStatus->AddUnreadable(StartingSector, SectorCount);
    }
    return 0;
}

void TWSS::DriveDeleted(int32_t ADriveNumber, std::vector<int32_t>& AUpdatedNumbers)
try {
    if (Drives == nullptr)
        return;
    for (size_t I = 0; I < Drives->List.size(); ++I) {
        const int32_t Holder = static_cast<int32_t>(I);
        if (Holder == ADriveNumber)
            continue;
        for (TWSSSegment& Segment : Drives->List[I].WSSInfo.Segments) {
            for (TRaidDisk& Disk : Segment.Raid.Disks) {
                if (RenumberDriveReference(Disk.DriveNumber, ADriveNumber))
                    AddUpdatedNumber(AUpdatedNumbers, Holder, ADriveNumber);
            }
        }
    }
} catch (...) {
}

bool TWSS::CanDriveBeDeleted(int32_t ADriveNumber) const
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return false;
    for (const TWSSSegment& Segment : Drives->List[static_cast<size_t>(ADriveNumber)].WSSInfo.Segments) {
        if (std::any_of(Segment.Raid.Disks.begin(), Segment.Raid.Disks.end(),
                        [](const TRaidDisk& ADisk) { return ADisk.DriveNumber != -1; }))
            return false;
    }
    return true;
} catch (...) {
    return false;
}
