// RAID assembly.
#include "e_uRaid.h"

TRaid* Raid = nullptr;

int32_t TRaid::ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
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
