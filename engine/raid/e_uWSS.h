// Storage Spaces: the pool database on the member disks (pools, disks, volumes and slabs), the
// virtual disks of a pool as drives, and their reads, row by row of 256 MiB slabs, as small arrays.
#pragma once

#include "e_uGeneral.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class TDrives;

class TWSS
{
public:
    // One 64-byte database block as read.
    struct TInnerSDBB
    {
        uint32_t PosInBlock = 0;
        uint32_t BlockChainOffset = 0;
        uint16_t NumberInBlockChain = 0;
        uint16_t BlockChainSize = 0;
        std::array<uint8_t, 48> Data{};
    };
    using TInnerSDBBs = std::vector<TInnerSDBB>;
    // Joined records.
    using TSDBBs = std::vector<TBytes>;

    struct TDiskGUID
    {
        int32_t DriveNumber = -1;
        std::string GUID;
    };
    using TDiskGUIDs = std::vector<TDiskGUID>;

    struct TPhysicalDisk
    {
        int32_t DriveNumber = -1;
        int32_t NumberInPool = 0;
        uint64_t CommandSerialNumber = 0;
        uint8_t SDBBType = 0;
        uint8_t Usage = 0;
        std::string GUID;
        std::string PoolGUID;
        std::string Name;
        std::string Serial;
    };
    using TPhysicalDisks = std::vector<TPhysicalDisk>;

    struct TVolume
    {
        uint64_t ID = 0;
        uint64_t CommandSerial = 0;
        int32_t PositionInPool = 0;
        uint64_t Size = 0;
        uint8_t ProvisionType = 0;
        uint8_t OnDiskRaidType = 0;
        TRaidType RaidType = rtAuto;
        int32_t ColumnsCount = 0;
        int32_t CopiesCount = 0;
        std::string GUID;
        std::string PoolGUID;
        std::string Name;
        std::string Description;
    };
    using TVolumes = std::vector<TVolume>;

    struct TSlab
    {
        uint64_t VolumeID = 0;
        int32_t VirtualDisk = 0;
        int32_t PhysicalDisk = 0;
        uint64_t CommandSerial = 0;
        uint64_t Offset = 0;
        uint64_t Slab = 0;
    };
    using TSlabs = std::vector<TSlab>;

    struct TPool
    {
        uint64_t CommandSerialNumber = 0;
        int32_t BytesPerSector = 4096;
        std::string GUID;
        std::string Name;
        std::string Description;
        TPhysicalDisks PhysicalDisks;
        TVolumes Volumes;
        TSlabs Slabs;
        // Records left out because a piece of their block chain was missing.
        int32_t DroppedRecords = 0;
    };
    using TPools = std::vector<TPool>;

    // A piece of a read request inside one segment.
    struct TReadBlock
    {
        int64_t StartingSector = 0;
        int64_t SectorCount = 0;
        TRaidInfo RaidInfo;
    };
    using TReadBlocks = std::vector<TReadBlock>;

    static constexpr int64_t cSlabBytes = int64_t(1) << 28;
    static constexpr int32_t cStripeUnit = 262144;
    // The database read in one request, in sectors of the drive.
    static constexpr int64_t cReadSectors = 256;
    // The largest database read from one drive.
    static constexpr int64_t cMaxDatabaseBytes = int64_t(128) << 20;
    // Slab numbers beyond this cannot lie on any disk (8 EiB / 256 MiB).
    static constexpr uint64_t cMaxSlab = uint64_t(1) << 34;

    // Adds a drive for every volume of every pool found on the drives of ADrives, with the
    // volumes found on each.
    void FillDrives(TDrives& ADrives, bool CanAddToTreeView);
    // Reads SectorCount sectors of a Storage Spaces drive, in its own sector numbering, into Buffer; the bytes
    // placed there, 0 or less on failure. AStatus, when given, receives the runs left unread.
    int32_t ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                        TReadStatus* AStatus = nullptr);
    // True when one of the drives (or one of its volumes) carries a pool database.
    bool DisksHaveServiceInfo(const std::vector<int32_t>& ADriveNumbers);

    // A drive of the list goes: in the segment layouts of every other drive a member naming it
    // becomes -1 (that drive is reported in AUpdatedNumbers) and members above it go one down.
    void DriveDeleted(int32_t ADriveNumber, std::vector<int32_t>& AUpdatedNumbers);
    // True when the drive has no segments or no segment member names a drive any more.
    bool CanDriveBeDeleted(int32_t ADriveNumber) const;

    // The pools of every drive that is not a physical disk (ADriveNumber negative), or of that
    // drive and its volumes; True when one was found.
    bool ScanPools(TDrives& ADrives, TPools& APools, int32_t ADriveNumber);

    // The 256-sector reads that hold a database of R x F bytes on a drive of ASectorSize-byte
    // sectors and ADriveSectors sectors (0: unknown); 0 when R or F is 0.
    static int64_t DatabaseReadCount(uint32_t R, uint32_t F, int64_t ASectorSize, int64_t ADriveSectors);
    // The "SDBB" blocks with a record identifier in ABuffer, at the offsets j x R, appended.
    static void CollectBlocks(const uint8_t* ABuffer, int64_t ALength, uint32_t R, TInnerSDBBs& ABlocks);
    // Joins the blocks into records, in the order of their first blocks; a record missing a piece
    // is left out and counted in ADropped.
    static void JoinBlocks(const TInnerSDBBs& ABlocks, TSDBBs& ARecords, int32_t& ADropped);
    // Decodes the records of one database, whose header named APoolGUID, and merges them into APools.
    static void ParseDatabase(const TSDBBs& ARecords, const std::string& APoolGUID, TPools& APools,
                              int32_t ADropped = 0);
    // The identifier at AOffset as text: four big-endian 32-bit words in hex joined by "-".
    static std::string GUIDToText(const uint8_t* AData, int64_t ALength, int64_t AOffset);
    // The segments of a volume of a pool in the drive's sectors (ABytesPerSector), with ARaid the
    // volume's layout.
    static std::vector<TWSSSegment> BuildSegments(const TDrives& ADrives, const TPool& APool, const TVolume& AVolume,
                                                  const TRaidInfo& ARaid, int64_t ASectorsCount);
    // The drive of a volume, before its file system is read.
    static TDriveInfo BuildVolumeDrive(TDrives& ADrives, const TPool& APool, const TVolume& AVolume);

private:
    bool ReadDatabaseHeader(TDrives& ADrives, int32_t ADriveNumber, uint32_t& R, uint32_t& F, std::string& APoolGUID,
                            TDiskGUIDs& ADiskGUIDs);
    void ReadDatabaseRecords(TDrives& ADrives, int32_t ADriveNumber, uint32_t R, uint32_t F, TSDBBs& ARecords,
                             int32_t& ADropped);
    void ScanDrive(TDrives& ADrives, int32_t ADriveNumber, TPools& APools, TDiskGUIDs& ADiskGUIDs);
    void AddVolumeDrive(const TPool& APool, const TVolume& AVolume, TDriveInfo& ADrive, TDrives& ADrives,
                        bool CanAddToTreeView);
};

extern TWSS* WSS;

// Connects the Storage Spaces layer to the drive list's enumeration and mount questions.
void ConnectWSS();
