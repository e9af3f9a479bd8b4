// LVM2.
#include "e_uLVM.h"

#include "e_uDrives.h"

#include <algorithm>

TLVM* LVM = nullptr;

int32_t TLVM::ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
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

void TLVM::DriveDeleted(int32_t ADriveNumber, std::vector<int32_t>& AUpdatedNumbers)
try {
    if (Drives == nullptr)
        return;
    for (size_t I = 0; I < Drives->List.size(); ++I) {
        const int32_t Holder = static_cast<int32_t>(I);
        if (Holder == ADriveNumber)
            continue;
        for (TLVMSegment& Segment : Drives->List[I].LVMInfo.Segments) {
            bool Lost = RenumberDriveReference(Segment.Stripe.DriveNumber, ADriveNumber);
            for (TRaidDisk& Disk : Segment.Raid.Disks)
                Lost = RenumberDriveReference(Disk.DriveNumber, ADriveNumber) || Lost;
            Lost = RenumberDriveReference(Segment.Thin.DriveNumber, ADriveNumber) || Lost;
            if (Lost)
                AddUpdatedNumber(AUpdatedNumbers, Holder, ADriveNumber);
        }
    }
} catch (...) {
}

bool TLVM::CanDriveBeDeleted(int32_t ADriveNumber) const
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return false;
    for (const TLVMSegment& Segment : Drives->List[static_cast<size_t>(ADriveNumber)].LVMInfo.Segments) {
        if (Segment.Stripe.DriveNumber != -1 || Segment.Thin.DriveNumber != -1 ||
            std::any_of(Segment.Raid.Disks.begin(), Segment.Raid.Disks.end(),
                        [](const TRaidDisk& ADisk) { return ADisk.DriveNumber != -1; }))
            return false;
    }
    return true;
} catch (...) {
    return false;
}

bool TLVM::IsDriveLVM2(PDriveInfo ADriveInfo)
{
    // The LVM2 label and metadata readers do not exist yet: no drive is known to carry LVM2.
    (void)ADriveInfo;
    return false;
}
