// Partition tables: the records of a whole disk as enumerated, of one partition-table entry and of
// a stretch of a disk, which the drive list keeps for the disks it was filled from.
#pragma once

#include "e_uTypes.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// One 16-byte MBR or EBR partition entry, as its fields read.
struct TMBRStructure
{
    uint8_t BootIndicator = 0;
    uint8_t StartingHead = 0;
    uint16_t StartingCylAndSect = 0;
    uint8_t SystemIndicator = 0;
    uint8_t EndingHead = 0;
    uint16_t EndingCylAndSect = 0;
    uint32_t StartingSector = 0;
    uint32_t NumberOfSects = 0;
};

// An MBR or EBR entry with the sector of the table that holds it (0 for the MBR itself).
struct TMBRRecord
{
    uint32_t RelativeSector = 0;
    TMBRStructure Structure;
};

// One GPT partition entry, as its fields read.
struct TGPTRecord
{
    TUUID PartitionType{};
    TUUID PartitionId{};
    uint64_t StartingLBA = 0;
    uint64_t EndingLBA = 0;
    uint64_t Attributes = 0;
    std::array<uint8_t, 72> Name{};
};
using TGPTRecords = std::vector<TGPTRecord>;

// One partition as read from a partition table, in sectors of the drive.
struct TVolume
{
    uint64_t StartingSector = 0;
    uint64_t SectorCount = 0;
    TPartitionTypes PartitionType;
    std::string Caption;
    TMBRRecord MBRRecord;
    TGPTRecord GPTRecord;
};
using TVolumes = std::vector<TVolume>;
using PVolume = TVolume*;

// One whole disk as enumerated. Drive is the device key of a disk ("0", "1" ...) or the path of
// a drive of the list; DriveNumber the disk number, -1 for a drive of the list. PartitionStyle:
// 0 MBR, 1 GPT, 2 Apple partition map, 3 IPStor description, 4 none.
struct TPhysicalDrive
{
    std::string Drive;
    int32_t DriveNumber = -1;
    int32_t BytesPerSector = 0;
    int64_t DiskSize = 0;
    uint8_t PartitionStyle = 0;
    bool Removable = false;
    bool NeedsAccess = false;
    TVolumes Volumes;
};
using TPhysicalDrives = std::vector<TPhysicalDrive>;
using PPhysicalDrive = TPhysicalDrive*;

// One stretch of a disk: a disk extent of a system volume, or a gap no drive covers.
struct TPhysicalDriveByVolume
{
    std::string Drive;
    int32_t PhysicalDriveNumber = 0;
    int64_t StartingSector = 0;
    int64_t SectorsCount = 0;
};
using TPhysicalDrivesByVolume = std::vector<TPhysicalDriveByVolume>;
