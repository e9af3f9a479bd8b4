// RAID metadata detection: the driver that runs the metadata readers of the controller, firmware
// and volume-manager formats over the drive list and adds every array they describe as an
// autodetected array drive, the pieces that every reader shares, the Linux md reader, and the
// table of vendors with the layouts each uses.
#pragma once

#include "e_uDrives.h"
#include "e_uRaid.h"
#include "e_uTypes.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One row of layouts a vendor uses: a level with its block orders and sizes.
struct TRaidVendorType
{
    TRaidType RaidType = rtAuto;
    TRaidBlockOrders BlockOrders;
    std::vector<int32_t> BlockSizes;
    std::vector<int32_t> DefaultBlockSizes;
    std::vector<bool> ParityGroupOffsets;
    int32_t RotateParity = 0;
    int32_t RotateFirstParity = 0;
    std::vector<int32_t> BytesPerSector;
    TRaidByteOrders ByteOrders;
};
using TRaidVendorTypes = std::vector<TRaidVendorType>;

// One vendor with its rows.
struct TRaidVendorInfo
{
    TRaidManufacturer Manufacturer = rmUnknown;
    TRaidVendorTypes Raids;
};
using TRaidVendorInfos = std::vector<TRaidVendorInfo>;

class TRaidAutodetect
{
public:
    // What the engineer view shows of one array found: the reader, the metadata's byte order and
    // version, the level and layout codes as stored, and a copy of the layout.
    struct TEngineerItem
    {
        std::string ReceivedFunction;
        TByteOrder ByteOrder = boLittleEndian;
        std::string Version;
        std::string OndiskRaidType;
        int32_t OndiskBlockOrder = -1;
        TRaidInfo RaidInfo;
        // Metadata records left out as damaged (a pool database's incomplete block chains).
        int32_t DroppedRecords = 0;
    };
    using TEngineerItems = std::vector<TEngineerItem>;

    // Linux md, while one run of its reader lasts: one array record per array identifier (the
    // superblock with the most events describes it) and one member record per superblock.
    struct TLinuxRaid
    {
        TByteOrder ByteOrder = boLittleEndian;
        int32_t MajorVersion = 0;
        int32_t OndiskRaidType = 0;
        int32_t OndiskBlockOrder = 0;
        TRaidType RaidType = rtAuto;
        TRaidBlockOrder BlockOrder = rboNone;
        bool ParityQAbsoluteDiskNumbers = false;
        int32_t BlockSize = 0;
        int32_t BlockSizeBigEndian = 0;
        int32_t DisksInGroup = 0;
        int32_t TotalDisks = 0;
        std::string UUID;
        std::string Name;
        uint64_t Events = 0;
    };
    using TLinuxRaids = std::vector<TLinuxRaid>;

    struct TLinuxDisk
    {
        int32_t DriveNumber = -1;
        int64_t Offset = 0;
        int64_t Size = 0;
        int32_t Pos = 0;
        std::string RaidUUID;
        uint64_t Events = 0;
    };
    using TLinuxDisks = std::vector<TLinuxDisk>;

    struct TLinuxInfo
    {
        TLinuxRaids Raids;
        TLinuxDisks Disks;
    };

    // SNIA DDF, while one run of a DDF reader lasts: the header of one drive as used to read its
    // sections, the member disks and virtual disks seen, and one record per array.
    struct TDdfHeader
    {
        std::string Version;
        int64_t Primary = 0;
        int64_t Secondary = 0;
        uint32_t Controller = 0;
        uint32_t PhysicalDiskRecords = 0;
        uint32_t VirtualDisk = 0;
        uint32_t Configuration = 0;
        uint32_t PhysicalDiskData = 0;
        uint32_t DiagnosticSpace = 0;
        int32_t MaxPrimaryEntries = 0;
    };
    struct TDdfDisk
    {
        int32_t DiskNumber = -1;
        uint32_t ID = 0;
    };
    using TDdfDisks = std::vector<TDdfDisk>;
    struct TDdfVirtualDisk
    {
        uint64_t ID = 0;
        int32_t GroupsInRaid = 0;
        int32_t DefaultBlockSize = 0;
        std::string Name;
    };
    using TDdfVirtualDisks = std::vector<TDdfVirtualDisk>;
    struct TDdfRaidDisk
    {
        uint32_t ID = 0;
        int64_t Offset = 0;
    };
    using TDdfRaidDisks = std::vector<TDdfRaidDisk>;
    struct TDdfRaid
    {
        uint64_t ID = 0;
        TByteOrder ByteOrder = boBigEndian;
        std::string Version;
        int32_t OndiskRaidType = 0;
        int32_t OndiskBlockOrder = 0;
        TRaidManufacturer Manufacturer = rmUnknown;
        TRaidType RaidType = rtAuto;
        TRaidBlockOrder BlockOrder = rboNone;
        int32_t BlockSize = 0;
        int32_t DisksInGroup = 0;
        bool ParityGroupOffset = false;
        int32_t RotateParity = 0;
        int64_t DiskSize = 0;
        int64_t RaidSize = 0;
        TDdfRaidDisks Disks;
    };
    using TDdfRaids = std::vector<TDdfRaid>;
    struct TDdfInfo
    {
        TDdfDisks Disks;
        TDdfVirtualDisks VirtualDisks;
        TDdfRaids Raids;
    };

    // Intel RAID, while one run of its reader lasts: the disk table of one metadata block and one
    // record per volume.
    struct TIntelDisk
    {
        std::string Serial;
        int32_t PosInSlot = 0;
    };
    using TIntelDisks = std::vector<TIntelDisk>;
    struct TIntelRaid
    {
        bool Deleted = false;
        int32_t OndiskRaidType = 0;
        TRaidType RaidType = rtAuto;
        TRaidBlockOrder BlockOrder = rboNone;
        int32_t BlockSize = 0;
        int64_t RaidSize = 0;
        int32_t DisksInGroup = 0;
        std::string Name;
        TRaidDisks Disks;
    };
    using TIntelRaids = std::vector<TIntelRaid>;

    // Windows dynamic disks, while one run of their reader lasts: the drives with a private
    // header, the records of one database, and one array per volume.
    struct TWindowsDrive
    {
        int32_t DriveNumber = -1;
        uint64_t Offset = 0;
        std::string DiskGUID;
    };
    using TWindowsDrives = std::vector<TWindowsDrive>;
    struct TWindowsComponent
    {
        uint64_t ObjectId = 0;
        uint8_t PartitionLayout = 0;
        int32_t NumberOfPartitions = 0;
        int32_t VolumeId = 0;
        int32_t StripeSize = 0;
        int32_t NumberOfColumns = 0;
    };
    using TWindowsComponents = std::vector<TWindowsComponent>;
    struct TWindowsPartition
    {
        uint64_t ObjectId = 0;
        uint64_t Offset = 0;
        uint64_t Size = 0;
        uint64_t ComponentId = 0;
        uint64_t DiskId = 0;
        uint32_t ColumnIndex = 0;
        uint64_t PartitionOffsetInColumn = 0;
        std::string GUID;
    };
    using TWindowsPartitions = std::vector<TWindowsPartition>;
    struct TWindowsDisk
    {
        uint64_t ObjectId = 0;
        std::string GUID;
    };
    using TWindowsDisks = std::vector<TWindowsDisk>;
    struct TWindowsVolume
    {
        uint64_t ObjectId = 0;
        uint64_t Size = 0;
        std::string Name;
        std::string VolumeType;
        int32_t NumberOfComponents = 0;
        std::string GUID;
    };
    using TWindowsVolumes = std::vector<TWindowsVolume>;
    struct TWindowsDB
    {
        TWindowsComponents Components;
        TWindowsPartitions Partitions;
        TWindowsDisks Disks;
        TWindowsVolumes Volumes;
    };
    struct TWindowsRaid
    {
        int32_t OndiskRaidType = 0;
        TRaidType RaidType = rtAuto;
        TRaidBlockOrder BlockOrder = rboNone;
        int32_t BlockSize = 0;
        int32_t DisksInGroup = 0;
        int64_t RaidSize = 0;
        std::string VolumeGUID;
        std::string Name;
        TWindowsPartitions Partitions;
    };
    using TWindowsRaids = std::vector<TWindowsRaid>;

    // Adaptec's older format, while one run of its reader lasts: the drives with a reserved
    // block, and one array per configuration table with its members by disk identifier.
    struct TAdaptecOldDrive
    {
        int32_t DriveNumber = -1;
        uint32_t ID = 0;
    };
    using TAdaptecOldDrives = std::vector<TAdaptecOldDrive>;
    struct TAdaptecOldDisk
    {
        uint32_t ID = 0;
        int64_t Size = 0;
    };
    using TAdaptecOldDisks = std::vector<TAdaptecOldDisk>;
    struct TAdaptecOldRaid
    {
        uint32_t ID = 0;
        int32_t OndiskRaidType = 0;
        TRaidType RaidType = rtAuto;
        int32_t BlockSize = 0;
        int64_t Size = 0;
        std::string Name;
        TAdaptecOldDisks Disks;
    };
    using TAdaptecOldRaids = std::vector<TAdaptecOldRaid>;

    // HP Smart Array, while one run of its reader lasts: the drives with the signature and their
    // slots, and one array per logical drive of the tables, its members by slot.
    struct THPDisk
    {
        int32_t DiskNumber = -1;
        int32_t PosInSlot = 0;
    };
    using THPDisks = std::vector<THPDisk>;
    struct THPRaid
    {
        int64_t ID = 0;
        int32_t OndiskRaidType = 0;
        TRaidType RaidType = rtAuto;
        int32_t BlockSize = 0;
        int32_t DisksInGroup = 0;
        int64_t DiskSize = 0;
        int64_t RaidSize = 0;
        std::vector<int32_t> Disks;
    };
    using THPRaids = std::vector<THPRaid>;

    // Promise, while one run of its reader lasts: one array per array name and one member per
    // disk with metadata.
    struct TPromiseRaid
    {
        int32_t OndiskRaidType = 0;
        TRaidType RaidType = rtAuto;
        TRaidBlockOrder BlockOrder = rboNone;
        int32_t BlockSize = 0;
        int64_t RaidSize = 0;
        int32_t DisksInGroup = 0;
        int32_t TotalDisks = 0;
        std::string Name;
    };
    using TPromiseRaids = std::vector<TPromiseRaid>;
    struct TPromiseDisk
    {
        int32_t DriveNumber = -1;
        int64_t Offset = 0;
        int64_t Size = 0;
        int32_t Pos = 0;
        std::string RaidName;
    };
    using TPromiseDisks = std::vector<TPromiseDisk>;

    // 3Ware, while one run of its reader lasts: one array per array identifier with the member
    // table of the first disk met, filled in by the disks that carry its positions.
    struct T3WareDisk
    {
        int32_t DriveNumber = -1;
        int32_t Pos = 0;
        int64_t Size = 0;
    };
    using T3WareDisks = std::vector<T3WareDisk>;
    struct T3WareRaid
    {
        uint32_t ID = 0;
        int32_t OndiskRaidType = 0;
        TRaidType RaidType = rtAuto;
        TRaidBlockOrder BlockOrder = rboNone;
        int32_t BlockSize = 0;
        int32_t DisksInGroup = 0;
        std::string Name;
        std::string Serial;
        T3WareDisks Disks;
    };
    using T3WareRaids = std::vector<T3WareRaid>;

    // Apple software RAID, while one run of its reader lasts: the keys of a header's property
    // list, the member partitions with a header, and one record per set (by set UUID).
    struct TAppleValue
    {
        std::string Key;
        std::string Value;
    };
    using TAppleValues = std::vector<TAppleValue>;
    struct TAppleDisk
    {
        int32_t DriveNumber = -1;
        uint64_t Offset = 0;
        uint64_t Size = 0;
        std::string MemberUUID;
    };
    using TAppleDisks = std::vector<TAppleDisk>;
    struct TAppleRaid
    {
        std::string OndiskRaidType;
        TRaidType RaidType = rtAuto;
        int32_t BlockSize = 0;
        int32_t DisksInGroup = 0;
        std::string RaidUUID;
        std::string Name;
        std::vector<std::string> Partitions;
    };
    using TAppleRaids = std::vector<TAppleRaid>;

    // Areca, while one run of its reader lasts: one record per RAID set (identifier and name)
    // with the disks seen and the volumes of the first disk's volume area.
    struct TArecaDisk
    {
        int32_t DriveNumber = -1;
        int32_t Pos = 0;
    };
    using TArecaDisks = std::vector<TArecaDisk>;
    struct TArecaRaid
    {
        int32_t OndiskRaidType = 0;
        TRaidType RaidType = rtAuto;
        TRaidBlockOrder BlockOrder = rboNone;
        int32_t BlockSize = 0;
        int64_t Size = 0;
        int64_t DiskOffset = 0;
        std::string Name;
    };
    using TArecaRaids = std::vector<TArecaRaid>;
    struct TArecaSet
    {
        uint16_t ID = 0;
        std::string Name;
        int32_t TotalDisks = 0;
        TArecaDisks Disks;
        TArecaRaids Raids;
    };
    using TArecaSets = std::vector<TArecaSet>;

    // Dawicontrol, while one run of its reader lasts: one record per array identifier (the first
    // disk read describes it) and one per member disk.
    struct TDawicontrolRaid
    {
        uint32_t ID = 0;
        int32_t OndiskRaidType = 0;
        TRaidType RaidType = rtAuto;
        TRaidBlockOrder BlockOrder = rboNone;
        int32_t BlockSize = 0;
        int32_t GroupCount = 1;
        int32_t DisksInGroup = 0;
        int64_t Size = 0;
    };
    using TDawicontrolRaids = std::vector<TDawicontrolRaid>;
    struct TDawicontrolDisk
    {
        int32_t DriveNumber = -1;
        uint32_t RaidID = 0;
        uint8_t PosInGroup = 0;
        uint8_t GroupNumber = 0;
        int64_t Size = 0;
    };
    using TDawicontrolDisks = std::vector<TDawicontrolDisk>;

    // GEOM Vinum, while one run of its reader lasts: the drives with a header, and the plexes and
    // subdisks of their configurations (the first line of a name defines it). Offsets and sizes
    // in bytes.
    struct TVinumDisk
    {
        int32_t DriveNumber = -1;
        int64_t ConfigLength = 0;
        std::string Name;
    };
    using TVinumDisks = std::vector<TVinumDisk>;
    struct TVinumPlex
    {
        std::string Name;
        std::string Volume;
        int32_t OndiskRaidType = 0;
        TRaidType RaidType = rtAuto;
        TRaidBlockOrder BlockOrder = rboNone;
        int32_t BlockSize = 0;
    };
    using TVinumPlexes = std::vector<TVinumPlex>;
    struct TVinumSubDisk
    {
        std::string Name;
        std::string Drive;
        std::string Plex;
        int64_t Offset = 0;
        int64_t Size = 0;
        int64_t PlexOffset = 0;
    };
    using TVinumSubDisks = std::vector<TVinumSubDisk>;

    // The metadata readers in the order the driver runs them; the last scans the end of every
    // drive for DDF sections, passing over the drives of the arrays found before it.
    enum TReaderSlot : uint8_t
    {
        rsDetect3Ware,
        rsDetectAdaptec,
        rsDetectApple,
        rsDetectAreca,
        rsDetectDawicontrol,
        rsDetectDDFPhysical,
        rsDetectHP,
        rsDetectIntel,
        rsDetectLinux,
        rsDetectVinum,
        rsDetectPromise,
        rsDetectWindows,
        rsDetectDDF
    };
    static constexpr size_t cReaderCount = size_t(rsDetectDDF) + 1;
    // A reader: walks ADrives (one drive when ADriveNumber is not -1), appends one layout per
    // array found to ARaidsInfo and answers True when it appended any. An empty slot finds nothing.
    using TMetadataReader = std::function<bool(TDrives& ADrives, TRaidsInfo& ARaidsInfo, int32_t ADriveNumber)>;
    std::array<TMetadataReader, cReaderCount> Readers;

    TRaidAutodetect();
    ~TRaidAutodetect();
    TRaidAutodetect(const TRaidAutodetect&) = delete;
    TRaidAutodetect& operator=(const TRaidAutodetect&) = delete;

    // Opens a detection pass: no vendors, no engineer items, engineer items collected again.
    void Clear();
    // Runs every reader over Sender and adds each array found to it as an autodetected array
    // drive with its volumes (AddToTreeView raises the list's events).
    void Autodetect(TDrives& Sender, bool AddToTreeView);
    // Deletes every autodetected drive of the drive list.
    void ClearDrives();
    // True as soon as a reader finds an array on one of the drives (read in the given order).
    bool DisksHaveServiceInfo(const std::vector<int32_t>& ADriveNumbers);
    // Records an array that another layer found and added (its vendor, and its engineer item
    // while items are collected).
    void AddAutodetected(const TRaidFound& ARaidFound, const TEngineerItem& AEngineerItem);
    // The vendor table, rebuilt into Vendors.
    void FillVendors(TRaidVendorInfos& Vendors) const;
    // The display name of a vendor; empty for rmUnknown and any value outside the enumeration.
    std::string GetName(TRaidManufacturer AManufacturer) const;

    TRaidManufacturers AutodetectedVendors() const { return FAutodetectedVendors; }
    const TEngineerItems& EngineerItems() const { return FEngineerItems; }
    bool FillEngineerInfo() const { return FFillEngineerInfo; }

    // The driver over ADrives: every reader in slot order (StopAtFirst: up to the first that finds
    // an array), the DDF scan last. A full run ends the collection of engineer items. True when
    // any reader found an array.
    bool DetectRaids(TDrives& ADrives, TRaidsInfo& RaidsInfo, bool StopAtFirst, int32_t DriveNumber);

    // ---- What every metadata reader shares

    // The drives a reader examines: with ADriveNumber -1 those of ADrives that pass the filter
    // (physical; with AOrParentless also those no physical drive lists; without arrays when
    // ASkipArrays), otherwise that drive alone when it exists (arrays still skipped when asked).
    std::vector<int32_t> DrivesToExamine(TDrives& ADrives, int32_t ADriveNumber, bool AOrParentless,
                                         bool ASkipArrays) const;
    // The whole disks a reader of partitions examines, each with its drive number: with
    // ADriveNumber negative every enumerated disk that a physical drive of ADrives carries (the
    // first such drive), otherwise that drive with its partition table read afresh (nothing when
    // it cannot be read).
    struct TPhysicalDisk
    {
        int32_t Number = -1;
        TPhysicalDrive Disk;
    };
    std::vector<TPhysicalDisk> PhysicalDisksToExamine(TDrives& ADrives, int32_t ADriveNumber) const;
    // Reads ACount sectors of the drive from ASector (within the drive: its FirstSector is added)
    // through the sector read into ABuffer, sized ACount x the drive's sector size; a failed read
    // leaves zeros. Pumps messages afterwards. False when the window cannot be allocated.
    bool ReadWindow(TDrives& ADrives, int32_t ADriveNumber, int64_t ASector, int64_t ACount, TBytes& ABuffer,
                    bool ACheckSystem) const;
    // 16 bytes at AOffset as four 32-bit words in AByteOrder, each as 8 lower-case hexadecimal
    // digits, joined by "-".
    static std::string IdentifierText(const TBytes& ABuffer, int64_t AOffset, TByteOrder AByteOrder);
    // Appends the layout, and its engineer item while items are collected.
    void AppendLayout(TRaidsInfo& RaidsInfo, const TRaidInfo& ARaidInfo, const std::string& AReceivedFunction,
                      TByteOrder AByteOrder, const std::string& AVersion, const std::string& AOndiskRaidType,
                      int32_t AOndiskBlockOrder);
    // ALayout cleared as a layout of AManufacturer with the level, block order, block size and
    // disks in a group given; False without the RAID engine.
    static bool NewLayout(TRaidInfo& ALayout, TRaidManufacturer AManufacturer, TRaidType ARaidType,
                          TRaidBlockOrder ABlockOrder, int32_t ABlockSize, int32_t ADisksInGroup);
    // A block size read from metadata when it is a power of two from 512 bytes to 2 MiB, else 0
    // (the layout then waits for the user or the layout search).
    static int32_t MetadataBlockSize(uint64_t ABytes);
    // ACount units of AUnit bytes in bytes; 0 when the product leaves the 64-bit range.
    static int64_t MetadataBytes(uint64_t ACount, int64_t AUnit);

    // ---- The readers

    // Linux md superblocks, versions 0.90 and 1.x, in either byte order, at the start and the end
    // of every partition and whole disk.
    bool DetectLinux(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber);
    // SNIA DDF from the anchor header in the last sector of a drive, big-endian and then, when
    // none is found that way, little-endian.
    bool DetectDDFPhysical(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber);
    // SNIA DDF found by scanning the last 13 x 4096 sectors of a drive for section signatures;
    // over all drives it skips every drive that a layout already in RaidsInfo names as a member.
    bool DetectDDF(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber);

    // Intel Matrix Storage Manager metadata near the end of every physical drive, every volume
    // of it; members are matched by serial number.
    bool DetectIntel(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber);

    // The Logical Disk Manager database of Windows dynamic disks, on MBR and GPT disks; members
    // are matched by the disk identifier of each disk's private header.
    bool DetectWindows(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber);

    // Adaptec's older format (big-endian): the reserved block in the last sector of a drive names
    // the disk and points to the configuration table of its array; members by disk identifier.
    bool DetectAdaptec(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber);
    // HP Smart Array: the signature sector about 63,000 sectors before the end of a drive gives
    // its slot, the array table beside it every logical drive; members by slot.
    bool DetectHP(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber);
    // Promise: the metadata block 63 sectors before the end of a drive; one array per array
    // name, members by position.
    bool DetectPromise(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber);
    // 3Ware: the disk configuration block 1020 (or 10236) sectors before the end of a drive,
    // with the whole member table of its array; members by position.
    bool Detect3Ware(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber);
    // Apple software RAID: the header in the last whole 4 KiB block of every Apple RAID
    // partition, and the header of a nested set 32 sectors before it; members by UUID.
    bool DetectApple(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber);
    // Areca: the RAID set header in the second sector of a drive and the volume entries after
    // it; one array per volume, members by position.
    bool DetectAreca(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber);
    // Dawicontrol: one metadata sector near the end of a drive; members by group and position.
    bool DetectDawicontrol(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber);
    // GEOM Vinum: the drive header at byte 4096 and the text configuration after it; one array
    // per plex, its subdisks in plex-offset order.
    bool DetectVinum(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber);

    // ---- Decoding of the controllers' metadata already read

    // The table sector and the disk identifier of an Adaptec reserved block; False without its
    // signature.
    static bool ParseAdaptecReservedBlock(const TBytes& ABlock, uint64_t& ATableSector, uint32_t& ADiskID);
    // The array of an Adaptec configuration table, sizes in bytes of ABytesPerSector sectors,
    // members up to the first empty entry of the 16; False without the signature.
    static bool ParseAdaptecTable(const TBytes& ATable, int32_t ABytesPerSector, TAdaptecOldRaid& ARaid);
    // The slot of an HP signature sector; False without the signature.
    static bool ParseHPSignature(const TBytes& ASector, int32_t& ASlot);
    // The logical drives of an HP array table read from its first sector (entry i at byte
    // i x (4 x ABytesPerSector + 32), each within its four sectors), up to the first empty entry,
    // the 65th or the end of the data; a logical drive whose identifier ARaids holds already is
    // dropped. True when the table yielded an entry.
    static bool ParseHPTable(const TBytes& ATable, int32_t ABytesPerSector, THPRaids& ARaids);
    // The array fields and this disk's position of a Promise metadata block; False without the
    // signature or the array name. A level the format does not map leaves RaidType rtAuto.
    static bool ParsePromiseMetadata(const TBytes& ABlock, TPromiseRaid& ARaid, int32_t& APosition);
    // The array of a 3Ware configuration window (its members all missing, sizes in sectors) and
    // this disk's position; False without the signature. The level is mapped by Map3WareLevel
    // once the disk is assigned.
    static bool Parse3WareConfiguration(const TBytes& AWindow, int32_t ABytesPerSector, T3WareRaid& ARaid,
                                        int32_t& APosition);
    static void Map3WareLevel(T3WareRaid& ARaid);

    // An Apple property list (the text after a header's fixed part) as key and raw value pairs,
    // one per line that holds a key.
    static TAppleValues ParseAppleProperties(const std::string& AText);
    // The set of an Apple header (its 4096-byte block), this member's UUID and its data size in
    // bytes (0: the whole partition); a nested header's set is RAID 10. False without the
    // signature.
    static bool ParseAppleHeader(const TBytes& ABlock, bool ANested, TAppleRaid& ARaid, std::string& AMemberUUID,
                                 uint64_t& AMemberSize);
    // The set of an Areca header (the drive's first two sectors) and this disk's position; False
    // without the signature, without members, or with more members than the volume area has
    // sectors.
    static bool ParseArecaHeader(const TBytes& AHeader, TArecaSet& ASet, int32_t& APosition);
    // The volume entries of an Areca volume area (its first 64 KiB) for a set of ATotalDisks.
    static void ParseArecaVolumes(const TBytes& AArea, int32_t ATotalDisks, TArecaRaids& ARaids);
    // The array and this disk of a Dawicontrol metadata sector; AArrayValid is False when the
    // array's member size cannot be computed, AMember False for a disk that is no member. False
    // without the signature.
    static bool ParseDawicontrolSector(const TBytes& ASector, TDawicontrolRaid& ARaid, bool& AArrayValid,
                                       TDawicontrolDisk& ADisk, bool& AMember);
    // The configuration length and drive name of a Vinum drive header; False without the
    // signature.
    static bool ParseVinumHeader(const TBytes& ASector, int64_t& AConfigLength, std::string& AName);
    // The plex and subdisk lines of a configuration copy (the text of ABuffer from AStart),
    // appended unless their name is there already.
    static void ParseVinumConfiguration(const TBytes& ABuffer, int64_t AStart, TVinumPlexes& APlexes,
                                        TVinumSubDisks& ASubDisks);

    // ---- Windows dynamic-disk decoding of a database already read

    // The records of a database (its VMDB header first): records split over several blocks are
    // joined in fragment order, one that lacks a fragment is dropped. Sizes in bytes of
    // ABytesPerSector sectors. False without a usable header.
    static bool ParseWindowsDatabase(const TBytes& ADatabase, int32_t ABytesPerSector, TWindowsDB& ADB);
    // The volumes of one database as arrays, appended to ARaids unless a volume is there already.
    static void WindowsVolumesToRaids(const TWindowsDB& ADB, TWindowsRaids& ARaids);

    // ---- Intel decoding of a metadata block already read

    // A serial number in the form the metadata stores it: bytes up to 0x20 dropped, ':' as ';',
    // the last 16 characters.
    static std::string IntelSerial(const std::string& ASerial);
    // The disk table and the volumes of a metadata block (its first sector, then its
    // continuation). A volume's Disks carry, in member order, the index of the member's disk
    // table entry as DriveNumber (-1 past the table), its Offset and Size in bytes. False without
    // the signature or without disks.
    static bool ParseIntelMetadata(const TBytes& ABlock, int32_t ABytesPerSector, TIntelDisks& ADisks,
                                   TIntelRaids& AVolumes);

    // ---- DDF decoding of windows already read (one drive at a time)

    // The header in the first sector of AWindow in AByteOrder; False without a signature.
    static bool ParseDdfHeader(const TBytes& AWindow, TByteOrder AByteOrder, TDdfHeader& AHeader);
    // The vendor of a controller data sector; rmUnknown when no known vendor is named.
    static TRaidManufacturer ParseDdfController(const TBytes& AWindow);
    // The virtual disk records of one drive into AInfo; False when the window holds none.
    static bool ParseDdfVirtualDisks(const TBytes& AWindow, TByteOrder AByteOrder, TDdfInfo& AInfo);
    // The block sizes of little-endian vendor records; False when none applied.
    static bool ParseDdfVendorRecords(const TBytes& AWindow, int32_t ABytesPerSector, int32_t ASectors,
                                      TDdfInfo& AInfo);
    // Every configuration record that starts at a sector of the window; False when none is used.
    static bool ParseDdfConfigurations(const TBytes& AWindow, int32_t ABytesPerSector, const TDdfHeader& AHeader,
                                       TByteOrder AByteOrder, TRaidManufacturer AManufacturer, TDdfInfo& AInfo);
    // The disk's own reference from its physical disk data; False without the signature.
    static bool ParseDdfDiskData(const TBytes& AWindow, TByteOrder AByteOrder, int32_t ADriveNumber, TDdfInfo& AInfo);

private:
    // One superblock of a Linux md window: collects its array and member records.
    void AddLinuxSuperblock(TLinuxInfo& AInfo, const TBytes& ABuffer, int64_t AStart, TByteOrder AByteOrder,
                            int32_t ADriveNumber, int64_t AAreaStartByte, int64_t ASuperblockByte) const;
    bool ConvertLinuxRaid(const TLinuxInfo& AInfo, const TLinuxRaid& ARaid, TRaidInfo& AResult) const;
    // The sections of one drive whose header was found, in the order they are read.
    void ReadDdfSections(TDrives& ADrives, int32_t ADriveNumber, const TDdfHeader& AHeader, TByteOrder AByteOrder,
                         TDdfInfo& AInfo) const;
    // Every array collected by a DDF reader into RaidsInfo; True when any was appended.
    bool ConvertDdf(TDrives& ADrives, const TDdfInfo& AInfo, TRaidsInfo& RaidsInfo);

    TRaidManufacturers FAutodetectedVendors;
    bool FFillEngineerInfo = true;
    TEngineerItems FEngineerItems;
};

extern TRaidAutodetect* RaidAutodetect;

// Gives the drive list the detector's enumeration pass, its clearing and vendor names, and its
// answer to whether mounted files carry RAID metadata.
void ConnectRaidAutodetect();
