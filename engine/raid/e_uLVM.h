// LVM2: the logical volumes of a volume group, mapped onto the segments of their physical
// volumes and read through the sector read.
#pragma once

#include "e_uGeneral.h"

#include <cstdint>
#include <string>
#include <vector>

class TDrives;

class TLVM
{
public:
    // A place on a drive: bytes from the drive's FirstSector.
    struct TDescriptor
    {
        int32_t DriveNumber = -1;
        int64_t Offset = 0;
        int64_t Size = 0;
    };
    using TDescriptors = std::vector<TDescriptor>;

    // One raw location of metadata text inside its circular area.
    struct TTextLocation
    {
        int32_t DriveNumber = -1;
        int64_t AreaStart = 0;
        int64_t AreaSize = 0;
        int64_t Offset = 0;
        int64_t Size = 0;
    };
    using TTextLocations = std::vector<TTextLocation>;

    struct TPhysicalVolumeHeader
    {
        int32_t DriveNumber = -1;
        // As the label stores it: 32 characters, no hyphens.
        std::string ID;
    };
    using TPhysicalVolumeHeaders = std::vector<TPhysicalVolumeHeader>;

    struct TMetaValue
    {
        std::string Name;
        std::string Value;
    };
    using TMetaValues = std::vector<TMetaValue>;

    struct TMetaBlock
    {
        std::string Name;
        TMetaValues Values;
        std::vector<TMetaBlock> Blocks;
    };

    struct TMetaStripe
    {
        std::string PhysicalVolume;
        int64_t StartExtent = 0;
    };
    using TMetaStripes = std::vector<TMetaStripe>;

    struct TMetaRaid
    {
        std::string LogicalVolumeData;
        std::string LogicalVolumeMeta;
    };
    using TMetaRaids = std::vector<TMetaRaid>;

    struct TPhysicalVolume
    {
        std::string Name;
        std::string ID;
        // Where the writing system had it; shown, never opened.
        std::string Device;
        int64_t DevSize = 0;
        int64_t peStart = 0;
        int64_t peCount = 0;
    };
    using TPhysicalVolumes = std::vector<TPhysicalVolume>;

    enum TSegmentType : uint8_t
    {
        stOther,
        stStriped,
        stRaid0,
        stRaid1,
        stRaid4,
        stRaid5,
        stRaid5_la,
        stRaid5_ra,
        stRaid5_ls,
        stRaid5_rs,
        stRaid6,
        stRaid6_zr,
        stRaid6_nr,
        stRaid6_nc,
        stRaid10,
        stThin,
        stThinPool,
        stTierThinPool
    };

    struct TLogicalVolumeSegment
    {
        TSegmentType SegmentType = stOther;
        std::string SegmentTypeStr;
        std::string Metadata;
        std::string Pool;
        std::string ThinPool;
        int64_t StartExtent = 0;
        int64_t ExtentCount = 0;
        int32_t StripeSize = 0;
        // "data_offset" of a reshapable RAID segment, 512-byte sectors; 0 without the key.
        int64_t DataOffset = 0;
        // "device_id" of a thin volume: its tree in the pool's metadata.
        int64_t DeviceId = -1;
        TMetaStripes Stripes;
        TMetaRaids Raids;
    };
    using TLogicalVolumeSegments = std::vector<TLogicalVolumeSegment>;

    struct TLogicalVolume
    {
        int32_t AddedDriveNumber = -1;
        std::string Name;
        std::string ID;
        bool Visible = false;
        TLogicalVolumeSegments Segments;
    };
    using TLogicalVolumes = std::vector<TLogicalVolume>;

    struct TVolumeGroup
    {
        std::string Name;
        std::string ID;
        int64_t SequenceNumber = 0;
        int64_t ExtentSize = 0;
        TPhysicalVolumes PhysicalVolumes;
        TLogicalVolumes LogicalVolumes;
    };
    using TVolumeGroups = std::vector<TVolumeGroup>;

    // The longest metadata text read.
    static constexpr int64_t cMaxTextSize = 33554432;
    // Text blocks nested deeper than this end their structure.
    static constexpr int32_t cMaxBlockDepth = 16;
    // Thin-pool trees deeper than this end their walk.
    static constexpr int32_t cMaxThinDepth = 8;

    // The mapped runs of one thin device in a pool's metadata, read from the metadata volume's
    // drive: sorted by their place in the volume, merged, none at or past ASectors; at most one
    // run per data block of the pool (AMaxRuns). What no run covers is a hole (zeros). Empty when
    // the metadata cannot be read.
    static std::vector<TLVMThinItem> ReadThinMap(TDrives& ADrives, int32_t AMetadataDrive, int64_t ADeviceId,
                                                 int64_t ASectors, int64_t AMaxRuns);

    // Finds the volume groups on every drive of ADrives and adds the drives of their volumes.
    void FillDrives(TDrives& ADrives, bool CanAddToTreeView);
    // Reads SectorCount sectors of an LVM2 logical volume, in its own sector numbering, into Buffer; the bytes
    // placed there, 0 or less on failure. AStatus, when given, receives the runs left unread.
    int32_t ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                        TReadStatus* AStatus = nullptr);
    // True when one of the drives holds a readable volume group.
    bool DisksHaveServiceInfo(const std::vector<int32_t>& ADriveNumbers);

    // A drive of the list goes: in the segments of every other drive a stripe drive, RAID member
    // or thin-pool drive naming it becomes -1 (that drive is reported in AUpdatedNumbers) and
    // those above it go one down.
    void DriveDeleted(int32_t ADriveNumber, std::vector<int32_t>& AUpdatedNumbers);
    // True when no segment of the drive refers to a drive any more (also without segments).
    bool CanDriveBeDeleted(int32_t ADriveNumber) const;
    // True when a piece of the volume lies on a physical volume that is not among the drives (of
    // a thin volume: a piece of its pool's data volume): those sectors read as zeros and are
    // reported unreadable. An LVM RAID piece counts not: its array's status tells.
    bool IsIncomplete(const TDriveInfo& ADrive) const;
    // True when the drive carries an LVM2 label with a valid metadata area whose data begins with
    // a known file system.
    bool IsDriveLVM2(PDriveInfo ADriveInfo);

    // The physical volumes and volume groups on every drive (ADriveNumber -1) or on one; True
    // when a group was found. Of the copies of one group the one with the highest seqno wins; a
    // physical volume found on several drives belongs to the one whose text has the highest seqno.
    bool ReadVolumeGroups(TDrives& ADrives, TPhysicalVolumeHeaders& AHeaders, TVolumeGroups& AGroups,
                          int32_t ADriveNumber);
    // The text (8-bit, Latin-1) as a tree of blocks and values.
    static void ParseMetadata(const std::string& AText, TMetaBlock& ABlock);
    // The volume groups of a parsed text; True when one was added or replaced a stale copy.
    static bool AddVolumeGroups(const TMetaBlock& ARoot, TVolumeGroups& AGroups);
    static std::string GetStringValue(const TMetaBlock& ABlock, const std::string& AName);
    static int32_t GetIntegerValue(const TMetaBlock& ABlock, const std::string& AName);
    static int64_t GetInt64Value(const TMetaBlock& ABlock, const std::string& AName);

private:
    // ADrive is ADriveNumber's drive, or a drive outside the list with ADriveNumber -1.
    void ReadLabel(TDrives& ADrives, TDriveInfo& ADrive, int32_t ADriveNumber, TPhysicalVolumeHeaders& AHeaders,
                   TDescriptors& AAreas);
    void ReadMetadataAreaHeader(TDrives& ADrives, TDriveInfo& ADrive, const TDescriptor& AArea, TTextLocations& ATexts);
    bool ReadMetadataText(TDrives& ADrives, const TTextLocation& AText, TVolumeGroups& AGroups);
    void AddVolumeGroupDrives(TDrives& ADrives, TVolumeGroup& AGroup, const TPhysicalVolumeHeaders& AHeaders,
                              bool CanAddToTreeView);
};

extern TLVM* LVM;

// Connects the LVM layer to the drive list's enumeration and mount questions.
void ConnectLVM();
