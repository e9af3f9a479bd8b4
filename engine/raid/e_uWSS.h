// Storage Spaces: the virtual disks of a storage pool, mapped onto the runs of their segments over
// the member drives and read through the sector read.
#pragma once

#include "e_uGeneral.h"

#include <cstdint>

class TWSS
{
public:
    // Reads SectorCount sectors of a Storage Spaces drive, in its own sector numbering, into Buffer; the bytes
    // placed there, 0 or less on failure. AStatus, when given, receives the runs left unread.
    int32_t ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                        TReadStatus* AStatus = nullptr);
};

extern TWSS* WSS;
