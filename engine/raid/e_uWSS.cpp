// Storage Spaces.
#include "e_uWSS.h"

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
