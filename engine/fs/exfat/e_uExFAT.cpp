// The exFAT reader: boot region, allocation-table windows, directory entry sets, the directory
// walk into the found-file list, and file data, fragments and size on disk. On-disk layout as
// Microsoft publishes it for exFAT.
#include "e_uExFAT.h"

#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

// Reads exFAT volumes out of the sectors of a drive record. A boot sector first gives the record
// its geometry; OpenVolume then turns that record into a checked working copy with a cache key, on
// which the folder walks, chain lookups and data reads run. WalkDirectory decodes folder clusters
// into file records and hands them to a callback that stores or lists them, and subfolders go into
// a waiting set that is worked off until it is empty. Table windows and file cursors are cached
// per thread, while the waiting and analysed sets belong to the reader and are cleared around a
// walk. Exceptions end in the method that meets them, and those met during walks are counted so
// that an incomplete analysis is not marked as full.
TexFAT* exFAT = nullptr;

namespace {

// ---- Boot sector

constexpr int64_t cBootSectorSize = 512;
constexpr int64_t cBootJump = 0;
constexpr uint8_t cBootJumpBytes[] = {0xEB, 0x76, 0x90};
constexpr int64_t cBootMustBeZero = 11;
// The zero range covers bytes 11 to 63, where FAT and NTFS boot sectors keep their parameter
// blocks, so the test in IsPartition also tells those file systems apart from exFAT.
constexpr int64_t cBootMustBeZeroEnd = 64;
constexpr int64_t cBootVolumeLength = 72;
constexpr int64_t cBootFATOffset = 80;
constexpr int64_t cBootFATLength = 84;
constexpr int64_t cBootClusterHeapOffset = 88;
constexpr int64_t cBootClusterCount = 92;
constexpr int64_t cBootFirstClusterOfRootDirectory = 96;
constexpr int64_t cBootBytesPerSectorShift = 108;
constexpr int64_t cBootSectorsPerClusterShift = 109;
constexpr int64_t cBootNumberOfFATs = 110;
constexpr int64_t cBootPercentInUse = 112;
constexpr int64_t cBootSignature = 510;
constexpr uint8_t cBootSignatureBytes[] = {0x55, 0xAA};
// The backup boot region starts 12 sectors into the volume.
constexpr int64_t cBackupBootSector = 12;
constexpr uint32_t cMinBytesPerSectorShift = 9;
// exFAT's own limits: sectors of 512 to 4096 bytes, clusters of at most 32 MiB. A boot sector
// beyond them is damaged (and would size huge buffers): the backup gets its turn.
constexpr uint32_t cMaxBytesPerSectorShift = 12;
// Bounds the sum of both shifts, not the cluster shift alone: 9 + 16 = 25 is the largest cluster
// with 512-byte sectors, and 12 + 13 = 25 with 4096-byte ones.
constexpr uint32_t cMaxClusterShift = 25;
constexpr int64_t cMaxClusterBytes = int64_t(1) << cMaxClusterShift;
// The highest percentage GetFreeSize still computes with: 100 gives 0 free bytes, while 101 to 255
// give -1.
constexpr uint32_t cPercentInUseUnknown = 100;

// ---- Directory entries

constexpr int64_t cEntrySize = 32;
constexpr uint8_t cTypeFile = 0x85;
// A deleted entry has the type of its used form with bit 7 cleared: 0x85 becomes 0x05, 0xC0
// becomes 0x40 and 0xC1 becomes 0x41.
constexpr uint8_t cTypeFileDeleted = 0x05;
constexpr uint8_t cTypeStream = 0xC0;
constexpr uint8_t cTypeStreamDeleted = 0x40;
constexpr uint8_t cTypeName = 0xC1;
constexpr uint8_t cTypeNameDeleted = 0x41;
constexpr uint8_t cTypeLabel = 0x83;
constexpr uint8_t cTypeLabelDeleted = 0x03;
constexpr uint8_t cTypeBitmap = 0x81;
constexpr uint8_t cTypeUpCase = 0x82;
// File entry.
constexpr int64_t cFileSecondaryCount = 1;
constexpr int64_t cFileAttributes = 4;
constexpr int64_t cFileCreateTimestamp = 8;
constexpr int64_t cFileLastModifiedTimestamp = 12;
constexpr int64_t cFileLastAccessedTimestamp = 16;
constexpr int64_t cFileCreate10msIncrement = 20;
constexpr int64_t cFileLastModified10msIncrement = 21;
constexpr int64_t cFileCreateUtcOffset = 22;
constexpr int64_t cFileLastModifiedUtcOffset = 23;
constexpr int64_t cFileLastAccessedUtcOffset = 24;
// These are bit numbers for IsBitSet, not masks: directory is bit 4, the mask 0x10.
constexpr uint8_t cAttributeReadOnly = 0;
constexpr uint8_t cAttributeHidden = 1;
constexpr uint8_t cAttributeSystem = 2;
constexpr uint8_t cAttributeDirectory = 4;
constexpr uint8_t cAttributeArchive = 5;
// Stream extension entry.
constexpr int64_t cStreamFlags = 1;
constexpr int64_t cStreamNameLength = 3;
constexpr int64_t cStreamValidDataLength = 8;
constexpr int64_t cStreamFirstCluster = 20;
// Allocation bitmap and up-case table entries keep their first cluster and length at the same
// offsets 20 and 24, so DetectGeometry and DetectRoot read those entries with the stream constants
// too.
constexpr int64_t cStreamDataLength = 24;
constexpr uint8_t cStreamNoFatChain = 1;
// File-name entry: fifteen UTF-16LE code units from byte 2.
constexpr int64_t cNameCharacters = 2;
constexpr int32_t cNameUnitsPerEntry = 15;
// Volume label entry: the count at byte 1, at most eleven UTF-16LE code units from byte 2.
constexpr int64_t cLabelCount = 1;
constexpr int64_t cLabelCharacters = 2;
constexpr int64_t cMaxLabelUnits = 11;

// ---- Allocation table

constexpr int64_t cFATEntrySize = 4;
constexpr int64_t cFATWindowSectors = 128;
// Cluster numbers start at 2, so converting between clusters and sectors subtracts or adds this
// value.
constexpr uint32_t cFirstDataCluster = 2;
// 0xFFFFFFF7 marks a bad cluster, 0xFFFFFFF8 and above the end of a chain.
constexpr uint32_t cBadCluster = 0xFFFFFFF7u;

// ---- Walk and reads

constexpr int64_t cMaxDirectoryClusters = 8193;
// Counts entries of foreign types in a row within one cluster; the eleventh ends the walk. A
// root's label, bitmap and up-case entries are such misses and stay well below the limit.
constexpr int32_t cMaxMisses = 10;
// A longer request is split into several reads, and message handling and the growth of the result
// take place between them.
constexpr int64_t cMaxReadSectors = 256;
// The result of one file-data call is grown as data comes; at most this much is reserved ahead.
constexpr int64_t cMaxReserve = int64_t(64) << 20;

uint8_t ByteAt(const TBytes& ABuffer, int64_t AOffset)
{
    return static_cast<uint8_t>(GetUIntFromBytes(ABuffer, AOffset, 1));
}

// Listing through GetFiles does not need the global file list, so without one the record gets its
// defaults and drive number -1 here.
void ClearFileInfo(TFileInfo& AInfo)
{
    if (Files != nullptr)
        Files->ClearInfo(AInfo, -1);
    else {
        AInfo = TFileInfo();
        AInfo.aDriveNumber = -1;
    }
}

// Answers null for a number that is not in the list. The pointer leads into Drives->List, so the
// methods below look the drive up again by number after steps that may change the list instead of
// keeping it.
PDriveInfo DriveOf(int32_t ADriveNumber)
{
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return nullptr;
    return &Drives->List[static_cast<size_t>(ADriveNumber)];
}

// The month is tested before it indexes the table of days. The fields come from masked bits and
// cannot be negative, so only upper bounds are needed for the time. A leap year follows the
// Gregorian rule: 29 February passes for 2024 and fails for 2100.
bool IsValidDate(int32_t AYear, int32_t AMonth, int32_t ADay, int32_t AHour, int32_t AMinute, int32_t ASecond)
{
    static const int32_t cDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (AMonth < 1 || AMonth > 12 || ADay < 1 || AHour > 23 || AMinute > 59 || ASecond > 59)
        return false;
    const bool Leap = (AYear % 4 == 0 && AYear % 100 != 0) || AYear % 400 == 0;
    const int32_t Last = cDays[AMonth - 1] + (AMonth == 2 && Leap ? 1 : 0);
    return ADay <= Last;
}

// Folds eight bytes, lowest first, into a running hash. The result of one call is the AHash of the
// next, so the order of the calls is part of the hash.
uint64_t HashMix(uint64_t AHash, uint64_t AValue)
{
    // FNV-1a over the value's bytes.
    for (int32_t I = 0; I < 8; ++I) {
        AHash ^= (AValue >> (8 * I)) & 0xFF;
        AHash *= 0x100000001B3ull;
    }
    return AHash;
}

// Runs the walk's closing step however the walk ends.
class TAnalyseScope
{
public:
    explicit TAnalyseScope(TexFAT& AReader) : FReader(AReader) { FReader.DoBeforeAnalyse(); }
    ~TAnalyseScope() { FReader.DoAfterAnalyse(); }
    // A copy would run the closing step a second time and clear the sets while the walk still uses
    // them.
    TAnalyseScope(const TAnalyseScope&) = delete;
    TAnalyseScope& operator=(const TAnalyseScope&) = delete;

private:
    TexFAT& FReader;
};

} // namespace

TexFAT::TexFAT() = default;
TexFAT::~TexFAT() = default;

// ---------------------------------------------------------------------------------------------
// Volume and allocation table
// ---------------------------------------------------------------------------------------------

bool TexFAT::IsPartition(const TBytes& buf, int64_t AStart) const
try {
    for (int64_t I = 0; I < 3; ++I) {
        if (ByteAt(buf, AStart + cBootJump + I) != cBootJumpBytes[I])
            return false;
    }
    for (int64_t I = cBootMustBeZero; I < cBootMustBeZeroEnd; ++I) {
        if (ByteAt(buf, AStart + I) != 0)
            return false;
    }
    if (ByteAt(buf, AStart + cBootSignature) != cBootSignatureBytes[0] ||
        ByteAt(buf, AStart + cBootSignature + 1) != cBootSignatureBytes[1])
        return false;
    // A volume length of 0 fails. The test after it reads eight bytes from offset 80, which spans
    // the table's offset and its length, so it fails a sector only when both are 0.
    if (GetUIntFromBytes(buf, AStart + cBootVolumeLength, 8) == 0)
        return false;
    // FAT offset and FAT length are tested together.
    if (GetUIntFromBytes(buf, AStart + cBootFATOffset, 8) == 0)
        return false;
    // Only the lower bound is tested here, 9 for 512-byte sectors; ReadBootSector applies the
    // upper bounds.
    return ByteAt(buf, AStart + cBootBytesPerSectorShift) >= cMinBytesPerSectorShift;
} catch (...) {
    return false;
}

// Tries the main boot sector and then the one in the backup region, and is true as soon as one of
// them is accepted. Since it writes the drive's record, AnalyseSystem and PartRecDriveAdded call
// it under TEngineWriteLock.
bool TexFAT::GetDriveInfo(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr)
        return false;
    if (ReadBootSector(ADriveInfo, ADriveInfo->FirstSector))
        return true;
    return ReadBootSector(ADriveInfo, ADriveInfo->FirstSector + cBackupBootSector);
} catch (...) {
    return false;
}

// Values the record already holds take precedence: sector size, cluster size, sector count, name
// and free size are filled in only while they are unset. The positions of the table, heap and root
// are overwritten by each accepted boot sector.
bool TexFAT::ReadBootSector(PDriveInfo ADriveInfo, int64_t ASector)
try {
    if (Drives == nullptr || General == nullptr)
        return false;
    TBytes Buffer;
    if (!SetBytesLength(Buffer, Drives->GetBytesPerSector(ADriveInfo)))
        return false;
    if (General->ReadSectors(ADriveInfo, ASector, 1, Buffer.data(), true) <= 0)
        return false;
    if (!IsPartition(Buffer, 0))
        return false;
    const uint32_t SectorShift = ByteAt(Buffer, cBootBytesPerSectorShift);
    const uint32_t ClusterShift = ByteAt(Buffer, cBootSectorsPerClusterShift);
    // Both shifts are bytes and may be as large as 255, so they must be bounded before they are
    // used in the shifts below. 9 + 16 passes; 12 + 14 = 26 is refused.
    if (SectorShift > cMaxBytesPerSectorShift || SectorShift + ClusterShift > cMaxClusterShift)
        return false;
    const int64_t BytesPerSector =
        ADriveInfo->BytesPerSector > 0 ? ADriveInfo->BytesPerSector : int64_t(1) << SectorShift;
    const int64_t SectorsPerCluster = ADriveInfo->exFATInfo.SectorsPerCluster > 0
                                          ? ADriveInfo->exFATInfo.SectorsPerCluster
                                          : int64_t(1) << ClusterShift;
    // Tested again because a value from the record may replace one of the boot sector's. A
    // record's 4096-byte sectors with a cluster shift of 16 would give 256 MiB, although 9 + 16
    // passed above.
    if (BytesPerSector * SectorsPerCluster > cMaxClusterBytes)
        return false;

    // The record is written from here on. A sector refused by the tests above leaves it as it was
    // for the attempt with the backup.
    TexFATInfo& Info = ADriveInfo->exFATInfo;
    if (ADriveInfo->BytesPerSector == 0) {
        ADriveInfo->BytesPerSector = static_cast<int32_t>(BytesPerSector);
        ADriveInfo->DefaultBytesPerSector = BytesPerSector;
    }
    if (ADriveInfo->BytesPerSector < 1)
        return false;
    if (Info.SectorsPerCluster == 0) {
        Info.SectorsPerCluster = static_cast<int32_t>(SectorsPerCluster);
        ADriveInfo->DefaultSectorsPerCluster = SectorsPerCluster;
    }
    if (Info.SectorsPerCluster < 1)
        return false;
    if (ADriveInfo->SectorsCount == 0) {
        const uint64_t Length = GetUIntFromBytes(Buffer, cBootVolumeLength, 8);
        // The length is unsigned on disk; capping it keeps a value above the signed 64-bit maximum
        // from turning into a negative sector count.
        ADriveInfo->SectorsCount = static_cast<int64_t>(
            std::min<uint64_t>(Length, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
        ADriveInfo->DefaultSectorsCount = ADriveInfo->SectorsCount;
    }
    Info.FATFirstSector = static_cast<uint32_t>(GetUIntFromBytes(Buffer, cBootFATOffset, 4));
    Info.FATSize = static_cast<uint32_t>(GetUIntFromBytes(Buffer, cBootFATLength, 4));
    Info.DataFirstSector = static_cast<uint32_t>(GetUIntFromBytes(Buffer, cBootClusterHeapOffset, 4));
    Info.ClusterCount = static_cast<uint32_t>(GetUIntFromBytes(Buffer, cBootClusterCount, 4));
    Info.RootDirFirstCluster = static_cast<uint32_t>(GetUIntFromBytes(Buffer, cBootFirstClusterOfRootDirectory, 4));
    // Counted from the volume's first sector, as the heap offset is. With the heap at 4096, 64
    // sectors per cluster and root cluster 4 this gives (4 - 2) x 64 + 4096 = 4224.
    Info.RootDirFirstSector =
        (Info.RootDirFirstCluster - cFirstDataCluster) * static_cast<uint32_t>(Info.SectorsPerCluster) +
        Info.DataFirstSector;
    Info.FATCount = ByteAt(Buffer, cBootNumberOfFATs) == 2 ? 2 : 1;
    // The label is read from the root directory, so this has to follow the lines that set the
    // sector size and the root's sector. A label that cannot be read leaves the name empty without
    // failing the volume.
    if (ADriveInfo->VolumeName.empty())
        ADriveInfo->VolumeName = GetVolumeLabel(ADriveInfo);
    if (ADriveInfo->aFreeSize < 0)
        ADriveInfo->aFreeSize = GetFreeSize(ADriveInfo, Buffer);
    return true;
} catch (...) {
    return false;
}

// Looks at the very first entry of the root's first sector and nowhere else; if that is not a
// label in use, the answer is an empty string.
std::string TexFAT::GetVolumeLabel(PDriveInfo ADriveInfo)
try {
    const TexFATInfo& Info = ADriveInfo->exFATInfo;
    // A volume without a root directory in its heap has no label to read.
    if (Info.RootDirFirstCluster < cFirstDataCluster || ADriveInfo->BytesPerSector <= 0)
        return {};
    TBytes Buffer;
    if (!SetBytesLength(Buffer, ADriveInfo->BytesPerSector))
        return {};
    if (General->ReadSectors(ADriveInfo, ADriveInfo->FirstSector + Info.RootDirFirstSector, 1, Buffer.data(), true) <=
        0)
        return {};
    if (ByteAt(Buffer, 0) != cTypeLabel)
        return {};
    // The label field holds eleven code units; a larger count is damage, not a longer label.
    const int64_t Count = std::min<int64_t>(ByteAt(Buffer, cLabelCount), cMaxLabelUnits);
    std::u16string Units;
    for (int64_t I = 0; I < Count; ++I)
        Units += static_cast<char16_t>(GetUIntFromBytes(Buffer, cLabelCharacters + 2 * I, 2));
    return TrimText(Utf16ToUtf8(Units));
} catch (...) {
    return {};
}

// An estimate from the whole percentage in the boot sector, not a count of free clusters. With
// 1,000,000 sectors of 512 bytes and 25 percent in use it gives 750,000 sectors, or 384,000,000
// bytes. -1 means unknown.
int64_t TexFAT::GetFreeSize(PDriveInfo ADriveInfo, const TBytes& buffer) const
try {
    const uint32_t Percent = ByteAt(buffer, cBootPercentInUse);
    if (Percent > cPercentInUseUnknown)
        return -1;
    const double Free = std::trunc(static_cast<double>(ADriveInfo->SectorsCount) * (1.0 - Percent / 100.0));
    return static_cast<int64_t>(Free * ADriveInfo->BytesPerSector);
} catch (...) {
    return -1;
}

// The lock guards the map alone. The cache behind the entry is used by its own thread without a
// lock, and because it is held by pointer, the reference stays valid while other threads add
// entries.
TexFAT::TThreadCache& TexFAT::GetThreadCache()
{
    std::lock_guard Lock(FCachesLock);
    std::unique_ptr<TThreadCache>& Cache = FCaches[std::this_thread::get_id()];
    if (!Cache)
        Cache = std::make_unique<TThreadCache>();
    return *Cache;
}

// Copies the geometry from the record without reading the disk, and refuses a record whose sector
// or cluster size is not usable yet. Later steps divide by these sizes and rely on the test made
// here.
bool TexFAT::OpenVolume(PDriveInfo ADriveInfo, int32_t AIncDataSector, TVolume& AVolume)
{
    if (ADriveInfo == nullptr || Drives == nullptr || General == nullptr)
        return false;
    const TexFATInfo& Info = ADriveInfo->exFATInfo;
    AVolume.Drive = ADriveInfo;
    AVolume.FirstSector = ADriveInfo->FirstSector;
    AVolume.BytesPerSector = Drives->GetBytesPerSector(ADriveInfo);
    AVolume.SectorsPerCluster = Info.SectorsPerCluster;
    // Entries and table windows need whole entries per sector; exFAT's sectors are 512 bytes or more.
    if (AVolume.BytesPerSector < cBootSectorSize || AVolume.BytesPerSector % cEntrySize != 0 ||
        AVolume.SectorsPerCluster <= 0)
        return false;
    AVolume.ClusterBytes = AVolume.BytesPerSector * AVolume.SectorsPerCluster;
    AVolume.SectorsCount = ADriveInfo->SectorsCount;
    AVolume.FATFirstSector = Info.FATFirstSector;
    AVolume.FATSize = Info.FATSize;
    AVolume.DataFirstSector = Info.DataFirstSector;
    AVolume.ClusterCount = Info.ClusterCount;

    // Cached windows and cursors outlive a call, so the key gathers what decides which bytes a
    // sector number leads to. A new setting that changes this, such as another RAID parameter,
    // must be added to the fields, or windows read under the old setting would still match.
    TVolumeKey& Key = AVolume.Key;
    Key.Record = ADriveInfo;
    Key.IncDataSector = AIncDataSector;
    Key.Drive = ADriveInfo->Drive;
    const TRaidInfo& Raid = ADriveInfo->RaidInfo;
    Key.Fields = {AVolume.FirstSector,
                  AVolume.BytesPerSector,
                  AVolume.SectorsCount,
                  static_cast<int64_t>(ADriveInfo->DriveTypes.Bits),
                  AVolume.SectorsPerCluster,
                  AVolume.FATFirstSector,
                  AVolume.FATSize,
                  AVolume.DataFirstSector,
                  AVolume.ClusterCount,
                  Raid.RaidType,
                  Raid.BlockOrder,
                  Raid.BlockSize,
                  Raid.DisksInGroup,
                  Raid.ParityGroupOffset,
                  Raid.RotateParity,
                  Raid.RotateFirstParity,
                  Raid.ParityQAbsoluteDiskNumbers,
                  Raid.UnraidDiskNumber,
                  Raid.BytesPerSector,
                  Raid.ByteOrder,
                  Raid.Size};
    // The disks go in one after the other in list order, so the same disks in another order make a
    // different key.
    for (const TRaidDisk& Disk : Raid.Disks) {
        Key.Fields.push_back(Disk.IsParentDrive);
        Key.Fields.push_back(Disk.DriveNumber);
        Key.Fields.push_back(Disk.Offset);
        Key.Fields.push_back(Disk.Size);
    }
    // The running hash starts from the 64-bit FNV offset basis and takes in the same parts as the
    // key: record address, sector shift, fields and drive name.
    uint64_t Hash = 0xCBF29CE484222325ull;
    Hash = HashMix(Hash, reinterpret_cast<uintptr_t>(ADriveInfo));
    Hash = HashMix(Hash, static_cast<uint32_t>(AIncDataSector));
    for (const int64_t Field : Key.Fields)
        Hash = HashMix(Hash, static_cast<uint64_t>(Field));
    for (const char Character : Key.Drive)
        Hash = HashMix(Hash, static_cast<uint8_t>(Character));
    Key.Hash = Hash;
    // Ties the volume to the calling thread's cache, so a TVolume must be used on the thread that
    // opened it.
    AVolume.Cache = &GetThreadCache();
    return true;
}

// Heap clusters run from 2 to ClusterCount + 1: with a count of 100 the last one is 101. The
// number is taken as 64 bits so that callers can pass a cluster plus one, or plus a whole file
// offset, without wrapping back to a small number.
bool TexFAT::IsHeapCluster(const TVolume& AVolume, uint64_t ACluster)
{
    if (ACluster < cFirstDataCluster)
        return false;
    if (AVolume.ClusterCount > 0 && ACluster > static_cast<uint64_t>(AVolume.ClusterCount) + 1)
        return false;
    // A cluster count of 0 (not known) leaves the bound to the volume's length.
    if (AVolume.SectorsCount > 0) {
        const uint64_t Sector = static_cast<uint64_t>(AVolume.DataFirstSector) +
                                (ACluster - cFirstDataCluster) * static_cast<uint64_t>(AVolume.SectorsPerCluster);
        if (Sector >= static_cast<uint64_t>(AVolume.SectorsCount))
            return false;
    }
    return true;
}

// The sector counts from the volume's start, so readers add AVolume.FirstSector. With the heap at
// 4096 and 64 sectors per cluster, cluster 5 begins at 4096 + 3 x 64 = 4288. The cluster must be 2
// or above.
int64_t TexFAT::ClusterSector(const TVolume& AVolume, uint32_t ACluster)
{
    return AVolume.DataFirstSector + (static_cast<int64_t>(ACluster) - cFirstDataCluster) * AVolume.SectorsPerCluster;
}

// Finds the table window that holds ACluster's entry: first the window used last, then the
// thread's slots, and otherwise a read that replaces the slot unused for longest. Null means the
// entry cannot be had, which callers treat as the end of the chain. The pointer is good until a
// later load refills the slot.
TexFAT::TFATWindow* TexFAT::LoadFATTable(TVolume& AVolume, uint32_t ACluster)
{
    // The first comparison must come first: for a cluster below the window the unsigned
    // subtraction would wrap.
    const auto Holds = [ACluster](const TFATWindow& AWindow) {
        return ACluster >= AWindow.StartingCluster && ACluster - AWindow.StartingCluster < AWindow.Data.size();
    };
    TThreadCache& Cache = *AVolume.Cache;
    // The remembered window was matched by key when it was stored. An unchanged serial shows that
    // the slot has not been refilled since, which spares comparing the long key at each step of a
    // chain.
    if (AVolume.LastWindow != nullptr && AVolume.LastWindow->Serial == AVolume.LastWindowSerial &&
        Holds(*AVolume.LastWindow)) {
        AVolume.LastWindow->LastUse = ++Cache.Clock;
        return AVolume.LastWindow;
    }
    // Entries past the table's own sectors belong to no cluster.
    const int64_t EntrySector = static_cast<int64_t>(ACluster) * cFATEntrySize / AVolume.BytesPerSector;
    // With 512-byte sectors a table sector holds 128 entries, so the entry of cluster 20,000 lies
    // at byte 80,000, in table sector 156.
    if (EntrySector >= AVolume.FATSize)
        return nullptr;
    TFATWindow* Oldest = nullptr;
    for (std::unique_ptr<TFATWindow>& Slot : Cache.Windows) {
        if (!Slot)
            Slot = std::make_unique<TFATWindow>();
        TFATWindow& Window = *Slot;
        // A serial of 0 marks a slot that has not been filled yet.
        if (Window.Serial != 0 && Holds(Window) && Window.Key == AVolume.Key) {
            Window.LastUse = ++Cache.Clock;
            AVolume.LastWindow = &Window;
            AVolume.LastWindowSerial = Window.Serial;
            return &Window;
        }
        if (Oldest == nullptr || Window.LastUse < Oldest->LastUse)
            Oldest = &Window;
    }

    // Windows start at multiples of 128 sectors of the table and end with it.
    const int64_t WindowSector = EntrySector / cFATWindowSectors * cFATWindowSectors;
    // Entry sector 156 belongs to the window that starts at sector 128. In a table of 200 sectors
    // that window has min(128, 72) = 72 sectors.
    const int64_t Count = std::min(cFATWindowSectors, AVolume.FATSize - WindowSector);
    TBytes Buffer;
    if (!SetBytesLength(Buffer, Count * AVolume.BytesPerSector))
        return nullptr;
    const int64_t ReadSector = AVolume.FirstSector + AVolume.FATFirstSector + WindowSector;
    TReadStatus Status;
    const int32_t Got = General->ReadSectors(AVolume.Drive, ReadSector, Count, Buffer.data(), true, &Status);
    ProcessMessages();
    // A failed read leaves zeros, which would read as "the chain goes on": only sectors that were
    // read are kept, and a lookup in the others ends its chain.
    int64_t Low = 0;
    int64_t High = Count;
    const int64_t Wanted = EntrySector - WindowSector;
    if (Got <= 0)
        return nullptr;
    // Shrinks the window to the readable stretch around the wanted sector. For 128 sectors with
    // sector 28 wanted, an unreadable range of sectors 10 and 11 raises Low to 12 and one at
    // sector 60 lowers High to 60, so sectors 12 to 59 are kept.
    for (const TSectorRange& Range : Status.Unreadable) {
        const int64_t First = Range.StartingSector - ReadSector;
        const int64_t End = First + Range.SectorCount;
        if (Wanted >= First && Wanted < End)
            return nullptr;
        if (End <= Wanted)
            Low = std::max(Low, End);
        else
            High = std::min(High, First);
    }
    const int64_t EntriesPerSector = AVolume.BytesPerSector / cFATEntrySize;
    // The slot is overwritten only now, so a failed read above leaves the window it held usable.
    TFATWindow& Window = *Oldest;
    Window.Key = AVolume.Key;
    // The first cluster follows the trimmed start. With the window at table sector 128, Low at 12
    // and 128 entries per sector it is 140 x 128 = 17,920, and cluster 20,000 is found at index
    // 2,080.
    Window.StartingCluster = static_cast<uint32_t>((WindowSector + Low) * EntriesPerSector);
    Window.Data.assign(static_cast<size_t>((High - Low) * EntriesPerSector), 0);
    const int64_t Base = Low * AVolume.BytesPerSector;
    for (size_t I = 0; I < Window.Data.size(); ++I)
        Window.Data[I] =
            static_cast<uint32_t>(GetUIntFromBytes(Buffer, Base + static_cast<int64_t>(I) * cFATEntrySize, 4));
    // A fresh serial makes each volume that still remembers this slot notice that its content has
    // changed.
    Window.Serial = Cache.NextSerial++;
    Window.LastUse = ++Cache.Clock;
    if (!Holds(Window))
        return nullptr;
    AVolume.LastWindow = &Window;
    AVolume.LastWindowSerial = Window.Serial;
    return &Window;
}

// Answers 0 for whatever ends a chain: an end or bad-cluster mark, an unreadable table sector, or
// a number outside the heap, including an entry of 1. Callers cannot tell these cases apart.
uint32_t TexFAT::GetNextCluster(TVolume& AVolume, uint32_t ACluster)
try {
    if (!IsHeapCluster(AVolume, ACluster))
        return 0;
    const TFATWindow* Window = LoadFATTable(AVolume, ACluster);
    if (Window == nullptr)
        return 0;
    const uint32_t Entry = Window->Data[ACluster - Window->StartingCluster];
    if (Entry >= cBadCluster)
        return 0;
    // An entry of 0 goes on with the next cluster: files stored without a chain, and the freed
    // entries of deleted files.
    const uint64_t Next = Entry == 0 ? uint64_t(ACluster) + 1 : Entry;
    if (!IsHeapCluster(AVolume, Next))
        return 0;
    return static_cast<uint32_t>(Next);
} catch (...) {
    // The count this raises is what keeps AnalyseSystem from marking the drive as fully analysed.
    NoteAnalyseFailure();
    return 0;
}

// Tells how many clusters of a chain can be used before it repeats one, or the largest 64-bit
// number if no repeat matters within AClusters. For 5, 6, 7 and back to 6 the loop has length 2
// and starts after 1 step, so the answer is 3: clusters 5, 6 and 7.
int64_t TexFAT::ChainLimit(TVolume& AVolume, uint32_t AFirst, int64_t AClusters)
{
    // Brent's cycle finding. Were the first repeat within the first AClusters clusters, the loop
    // would show within three times as many steps.
    const auto Next = [&](uint32_t ACluster) {
        // A cluster that points to itself counts as the chain's end, as it does for the callers.
        const uint32_t Result = GetNextCluster(AVolume, ACluster);
        return Result == ACluster ? 0 : Result;
    };
    // A chain cannot have more different clusters than the heap, so a damaged file size does not
    // stretch the search beyond it.
    if (AVolume.ClusterCount > 0)
        AClusters = std::min(AClusters, AVolume.ClusterCount + 1);
    const int64_t MaxSteps = 3 * std::max<int64_t>(AClusters, 1) + 16;
    int64_t Power = 1;
    int64_t Length = 1;
    int64_t Steps = 1;
    uint32_t Tortoise = AFirst;
    uint32_t Hare = Next(AFirst);
    while (Tortoise != Hare) {
        // Hare at 0 means that the chain ends properly. Too many steps mean that any loop closes
        // later than the clusters the caller needs, so no limit is required in either case.
        if (Hare == 0 || Steps > MaxSteps)
            return std::numeric_limits<int64_t>::max();
        // The tortoise jumps to the hare after 1, 2, 4 and so on steps. Once it sits inside the
        // loop and the power is at least the loop's length, the hare comes back to it, and Length
        // is then exactly the length of the loop.
        if (Power == Length) {
            Tortoise = Hare;
            Power *= 2;
            Length = 0;
        }
        Hare = Next(Hare);
        ++Length;
        ++Steps;
    }
    // The loop's length is known: where it starts is the first repeat.
    Tortoise = Hare = AFirst;
    // With the hare one loop length ahead, both reach the first cluster of the loop at the same
    // moment, and Start counts the clusters before it.
    for (int64_t I = 0; I < Length; ++I)
        Hare = Next(Hare);
    int64_t Start = 0;
    while (Tortoise != Hare) {
        Tortoise = Next(Tortoise);
        Hare = Next(Hare);
        ++Start;
    }
    return Start + Length;
}

// ---------------------------------------------------------------------------------------------
// Directory entry sets
// ---------------------------------------------------------------------------------------------

bool TexFAT::ParseDirectoryEntry(const TBytes& buffer, int64_t AOffset, bool AParentDeleted, TRecordsInHand& AHand,
                                 bool& AEmpty, int64_t AEntrySector, int32_t AOffsetInSector)
{
    // The answer tells whether the entry type belongs to a file's entry set, even if nothing could
    // be taken from it; WalkDirectory counts the others as misses. It is kept in a variable so
    // that an exception after the type was recognised still answers true.
    bool Result = false;
    try {
        AEmpty = true;
        for (int64_t I = 0; I < cEntrySize && AEmpty; ++I)
            AEmpty = ByteAt(buffer, AOffset + I) == 0;
        if (AEmpty)
            return false;
        const uint8_t Type = ByteAt(buffer, AOffset);
        switch (Type) {
        case cTypeFile:
        case cTypeFileDeleted: {
            Result = true;
            // A file entry that announces no secondary entries is recognised but opens no record.
            if (ByteAt(buffer, AOffset + cFileSecondaryCount) == 0)
                break;
            // Files and Names grow together and are emptied together by TakeRecord, so equal
            // positions belong to one file. The name count stays 0 until a stream extension sets
            // it, and name entries that come earlier are passed over.
            AHand.Files.emplace_back();
            AHand.Names.emplace_back();
            AHand.NameCount = 0;
            TFileInfo& Info = AHand.Files.back().FileInfo;
            ClearFileInfo(Info);
            // What lies in a deleted folder counts as deleted too, even if its own entry is still
            // marked as in use.
            Info.blnDeleted = AParentDeleted || Type == cTypeFileDeleted;
            const uint32_t Attributes = static_cast<uint32_t>(GetUIntFromBytes(buffer, AOffset + cFileAttributes, 2));
            Info.Atributes.blnReadOnly = IsBitSet(Attributes, cAttributeReadOnly);
            Info.Atributes.blnHidden = IsBitSet(Attributes, cAttributeHidden);
            Info.Atributes.blnSystem = IsBitSet(Attributes, cAttributeSystem);
            Info.blnFolder = IsBitSet(Attributes, cAttributeDirectory);
            Info.Atributes.blnArchive = IsBitSet(Attributes, cAttributeArchive);
            const auto Stamp = [&](int64_t AAt) {
                return static_cast<uint32_t>(GetUIntFromBytes(buffer, AOffset + AAt, 4));
            };
            Info.TimeStamp.dtCreated =
                DecodeTimeStamp(Stamp(cFileCreateTimestamp), ByteAt(buffer, AOffset + cFileCreate10msIncrement),
                                ByteAt(buffer, AOffset + cFileCreateUtcOffset));
            Info.TimeStamp.dtModified = DecodeTimeStamp(Stamp(cFileLastModifiedTimestamp),
                                                        ByteAt(buffer, AOffset + cFileLastModified10msIncrement),
                                                        ByteAt(buffer, AOffset + cFileLastModifiedUtcOffset));
            // The entry has no 10-ms count for the access time, so 0 is passed and the time keeps
            // its two-second steps.
            Info.TimeStamp.dtAccessed = DecodeTimeStamp(Stamp(cFileLastAccessedTimestamp), 0,
                                                        ByteAt(buffer, AOffset + cFileLastAccessedUtcOffset));
            break;
        }
        case cTypeStream:
        case cTypeStreamDeleted: {
            Result = true;
            // A stream extension without a file entry before it, as when a walk starts in the
            // middle of a set, has no record to fill.
            if (AHand.Files.empty())
                break;
            // The name's length in UTF-16 units, which the name entries after this one use up.
            // With 0 the record gets neither size nor name, and the callbacks of both walks drop
            // nameless records.
            AHand.NameCount = ByteAt(buffer, AOffset + cStreamNameLength);
            if (AHand.NameCount == 0)
                break;
            TFileInfo& Info = AHand.Files.back().FileInfo;
            // The field means that the clusters must be looked up in the allocation table, not
            // that the file is really in pieces. With the no-chain bit set the clusters simply
            // follow each other.
            Info.blnFragmented = !IsBitSet(ByteAt(buffer, AOffset + cStreamFlags), cStreamNoFatChain);
            Info.FirstCluster = static_cast<int64_t>(GetUIntFromBytes(buffer, AOffset + cStreamFirstCluster, 4));
            Info.aSize = static_cast<int64_t>(GetUIntFromBytes(buffer, AOffset + cStreamDataLength, 8));
            // Bytes past the valid data length read as zeros. The few files that have one below
            // their size keep where their stream extension lies, so that the data read finds it.
            const uint64_t ValidLength = GetUIntFromBytes(buffer, AOffset + cStreamValidDataLength, 8);
            // A file of 10,000 bytes with a valid length of 4,000 gets its entry's position
            // stored. A negative sector means that the position is not known, and the file is then
            // read as valid to its full size.
            if (Info.aSize > 0 && ValidLength < static_cast<uint64_t>(Info.aSize) && AEntrySector >= 0) {
                Info.FirstSector = AEntrySector;
                Info.OffsetInSector = AOffsetInSector;
            }
            break;
        }
        case cTypeName:
        case cTypeNameDeleted: {
            Result = true;
            if (AHand.Files.empty() || AHand.NameCount < 1)
                break;
            // A name of 20 units takes 15 from its first name entry and 5 from the second. The
            // count is then 0, and further name entries add nothing.
            const int32_t Count = std::min(AHand.NameCount, cNameUnitsPerEntry);
            std::u16string& Name = AHand.Names.back();
            for (int32_t I = 0; I < Count; ++I)
                Name += static_cast<char16_t>(GetUIntFromBytes(buffer, AOffset + cNameCharacters + 2 * I, 2));
            AHand.NameCount -= Count;
            break;
        }
        default:
            return false;
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    return Result;
}

// Unpacks, from the top, 7 bits of years since 1980, 4 of month, 5 of day, 5 of hour, 6 of minute
// and 5 of two-second steps. 0x586F53CA is 15 March 2024, 10:30:20. The increment adds up to the
// odd second: 150 makes it 10:30:21.5. An impossible date gives 0.
TDateTime TexFAT::DecodeTimeStamp(uint32_t ATimeStamp, uint8_t AIncrement, uint8_t AUtcOffset)
try {
    const int32_t Year = static_cast<int32_t>(ATimeStamp >> 25) + 1980;
    const int32_t Month = (ATimeStamp >> 21) & 15;
    const int32_t Day = (ATimeStamp >> 16) & 31;
    const int32_t Hour = (ATimeStamp >> 11) & 31;
    const int32_t Minute = (ATimeStamp >> 5) & 63;
    const int32_t Second = static_cast<int32_t>(ATimeStamp & 31) * 2;
    if (!IsValidDate(Year, Month, Day, Hour, Minute, Second))
        return 0;
    // Whole milliseconds, so that the 10-ms count lands exactly.
    int64_t Milliseconds =
        static_cast<int64_t>(std::llround(DateTimeToUnixTime(EncodeDateTime(Year, Month, Day, Hour, Minute, Second)))) *
        1000;
    // Bit 7 marks a valid offset; bits 0-6 count the 15-minute steps by which the recorded local
    // time is ahead of UTC. Without it the stamp is taken as local time already.
    const bool HasOffset = (AUtcOffset & 0x80) != 0;
    if (HasOffset) {
        int32_t Steps = AUtcOffset & 0x7F;
        // The seven bits are a signed number. 0x88 holds 8 steps, so two hours are subtracted to
        // reach UTC; 0xEC holds 108, which becomes -20, so five hours are added.
        if (Steps >= 64)
            Steps -= 128;
        Milliseconds -= int64_t(Steps) * 900 * 1000;
    }
    Milliseconds += int64_t(AIncrement) * 10;
    const TDateTime Value = UnixTimeToDateTime(static_cast<double>(Milliseconds) / 1000.0);
    return HasOffset ? ToLocalTime(Value) : Value;
} catch (...) {
    return 0;
}

// Recognises a folder by the types of its first three entries: file, stream and name, or for a
// root a label followed by bitmap and up-case entries in either order. It needs 96 bytes, and the
// listing and analysis skip a cluster that fails it.
bool TexFAT::IsDirectoryStart(const TBytes& buffer, int64_t AStart, bool ARoot)
try {
    if (AStart < 0 || static_cast<int64_t>(buffer.size()) - AStart < 3 * cEntrySize)
        return false;
    const uint8_t T0 = ByteAt(buffer, AStart);
    const uint8_t T1 = ByteAt(buffer, AStart + cEntrySize);
    const uint8_t T2 = ByteAt(buffer, AStart + 2 * cEntrySize);
    if (ARoot) {
        const auto BitmapOrUpCase = [](uint8_t AType) { return AType == cTypeBitmap || AType == cTypeUpCase; };
        return (T0 == cTypeLabel || T0 == cTypeLabelDeleted) && BitmapOrUpCase(T1) && BitmapOrUpCase(T2);
    }
    return (T0 == cTypeFile || T0 == cTypeFileDeleted) && (T1 == cTypeStream || T1 == cTypeStreamDeleted) &&
           (T2 == cTypeName || T2 == cTypeNameDeleted);
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Gives out the oldest record and turns its collected UTF-16 units into the name, so it must not
// be called before the name entries have been read. The lists must not be empty.
TFile TexFAT::TakeRecord(TRecordsInHand& AHand)
{
    TFile Result = std::move(AHand.Files.front());
    Result.FileInfo.strName = TrimText(Utf16ToUtf8(AHand.Names.front()));
    AHand.Files.erase(AHand.Files.begin());
    AHand.Names.erase(AHand.Names.begin());
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Directory walk, analysis and listing
// ---------------------------------------------------------------------------------------------

void TexFAT::DoBeforeAnalyse()
{
    // The sets hold bare cluster numbers, so what is left from a walk of another volume would make
    // folders of this one look finished.
    FAnalysedClusters.clear();
    FWaitingClusters.clear();
}

void TexFAT::DoAfterAnalyse()
{
    FAnalysedClusters.clear();
    FWaitingClusters.clear();
}

// Refuses a folder that was walked already, which stops damaged trees whose folders point back to
// each other from being walked without end. A folder that is still waiting answers true.
bool TexFAT::AddWaitingCluster(uint32_t ACluster, bool AFragmented, bool ADeleted, int64_t ASize)
{
    if (FAnalysedClusters.count(ACluster) != 0)
        return false;
    // A directory already waiting keeps the flags it was queued with.
    FWaitingClusters.try_emplace(ACluster, TWaitingCluster{ACluster, AFragmented, ADeleted, ASize});
    return true;
}

// Moves a folder from waiting to analysed; true means it was not marked before.
bool TexFAT::SetClusterAnalysed(uint32_t ACluster)
{
    FWaitingClusters.erase(ACluster);
    return FAnalysedClusters.insert(ACluster).second;
}

// Works out the cluster size from two folder beginnings, taking each folder's first file to lie
// equally far behind it. Sector 10,000 with first cluster 100 and sector 10,640 with cluster 110
// are 640 sectors and 10 clusters apart, so a cluster has 64 sectors. False means that this sector
// cannot be walked yet.
bool TexFAT::DetectGeometry(const TBytes& buffer, int64_t AStart, int32_t ADriveNumber, int64_t ASectorNumber)
{
    // Outside a full partition search, and whenever the cluster size is known, there is nothing to
    // detect.
    PDriveInfo Drive = DriveOf(ADriveNumber);
    if (Drive == nullptr || !IsFullPartRecAnalyse() || Drive->exFATInfo.SectorsPerCluster > 0)
        return true;
    // The sector is remembered first, so that it can be walked once a later one has settled the
    // cluster size.
    AddWaitingSector(ADriveNumber, ASectorNumber);
    TexFATInfo& Info = Drive->exFATInfo;
    const uint8_t Second = ByteAt(buffer, AStart + cEntrySize);
    uint32_t B = 0;
    if (Second == cTypeStream || Second == cTypeStreamDeleted || Second == cTypeBitmap)
        B = static_cast<uint32_t>(GetUIntFromBytes(buffer, AStart + cEntrySize + cStreamFirstCluster, 4));
    if (B < cFirstDataCluster)
        return false;
    // The first sample, or one with the same cluster as the last, offers no difference to divide
    // by and is only remembered.
    if (Info.LastSector == 0 || B == Info.LastCluster) {
        Info.LastSector = static_cast<uint32_t>(ASectorNumber);
        Info.LastCluster = B;
        return false;
    }
    const int64_t D = ASectorNumber - int64_t(Info.LastSector);
    // The difference is unsigned: a cluster below the last one wraps to a large number, and a
    // smaller sector distance is no multiple of that.
    const uint32_t E = B - Info.LastCluster;
    uint64_t S = 0;
    if (D > 0 && E != 0 && uint64_t(D) % E == 0)
        S = uint64_t(D) / E;
    // A cluster size is a power of two; 2 to 65,536 sectors are accepted here. If the result does
    // not fit, the newer sample replaces the older one and the search goes on.
    const bool Fits = S >= 2 && S <= 65536 && (S & (S - 1)) == 0;
    if (!Fits) {
        Info.LastSector = static_cast<uint32_t>(ASectorNumber);
        Info.LastCluster = B;
        return false;
    }
    const auto SectorsPerCluster = static_cast<uint32_t>(S);
    Info.SectorsPerCluster = static_cast<int32_t>(SectorsPerCluster);
    // The root's cluster follows the up-case table, which spans its length in whole clusters.
    const auto UpCase = FPartRecUpCase.find(ADriveNumber);
    const int64_t BytesPerSector = Drives->GetBytesPerSector(Drive);
    // An up-case table of 6,000 bytes fills one cluster of 32 KiB, so a table starting at cluster
    // 3 puts the root at cluster 4. This replaces the estimate DetectRoot made before the cluster
    // size was known.
    if (UpCase != FPartRecUpCase.end() && BytesPerSector > 0) {
        const uint64_t ClusterBytes = uint64_t(SectorsPerCluster) * uint64_t(BytesPerSector);
        const uint64_t Clusters = std::max<uint64_t>(1, (UpCase->second.second + ClusterBytes - 1) / ClusterBytes);
        Info.RootDirFirstCluster = static_cast<uint32_t>(UpCase->second.first + Clusters);
    }
    if (Info.RootDirFirstSector > 0 && Info.RootDirFirstCluster > 0) {
        Info.DataFirstSector = Info.RootDirFirstSector - (Info.RootDirFirstCluster - 2) * SectorsPerCluster;
    } else {
        // Without a root the folder is taken to lie one cluster before its first file, in cluster
        // B - 1. For sector 10,640, B = 110 and 64 sectors per cluster the heap starts at 10,640 -
        // 107 x 64 = 3,792.
        Info.DataFirstSector = static_cast<uint32_t>(ASectorNumber) - (B - 3) * SectorsPerCluster;
        // With no root found, cluster 4 is assumed for it, two clusters into the heap. With its
        // sector known but not its cluster, the cluster follows from the distance to the heap's
        // start.
        if (Info.RootDirFirstSector == 0) {
            Info.RootDirFirstCluster = 4;
            Info.RootDirFirstSector = Info.DataFirstSector + 2 * SectorsPerCluster;
        } else {
            Info.RootDirFirstCluster = (Info.RootDirFirstSector - Info.DataFirstSector) / SectorsPerCluster + 2;
        }
    }
    // The heap runs to the drive's end: its clusters can be read from now on.
    if (int64_t(Info.DataFirstSector) < Drive->SectorsCount)
        Info.ClusterCount =
            static_cast<uint32_t>(std::min<int64_t>((Drive->SectorsCount - Info.DataFirstSector) / SectorsPerCluster,
                                                    std::numeric_limits<uint32_t>::max() - 2));
    AnalyseWaitingSectors(ADriveNumber);
    // Set after the waiting sectors were walked, not before: the nested AnalyseDirectoryCluster
    // calls test this flag too, and the first of them would clear it and return without walking
    // its folder.
    FGeometryWalked = true;
    return true;
}

void TexFAT::AddWaitingSector(int32_t ADriveNumber, int64_t ASectorNumber)
{
    if (PDriveInfo Drive = DriveOf(ADriveNumber))
        Drive->exFATInfo.WaitingSectors.push_back(ASectorNumber);
}

void TexFAT::AnalyseWaitingSectors(int32_t ADriveNumber)
{
    AnalyseRootDirectory(ADriveNumber, false);
    PDriveInfo Drive = DriveOf(ADriveNumber);
    if (Drive == nullptr)
        return;
    std::vector<int64_t> Waiting;
    // The list is taken out of the record first, so the loop runs over its own copy and the record
    // keeps no sectors that would be walked again later.
    Waiting.swap(Drive->exFATInfo.WaitingSectors);
    TBytes Buffer;
    for (const int64_t W : Waiting) {
        Drive = DriveOf(ADriveNumber);
        if (Drive == nullptr)
            return;
        const TexFATInfo& Info = Drive->exFATInfo;
        const int64_t SectorsPerCluster = Info.SectorsPerCluster;
        const int64_t BytesPerSector = Drives->GetBytesPerSector(Drive);
        // The root was walked above, and a sector that is not the first of a cluster under the
        // detected size cannot begin a folder.
        if (W != int64_t(Info.RootDirFirstSector) && W >= int64_t(Info.DataFirstSector) && SectorsPerCluster > 0 &&
            (W - int64_t(Info.DataFirstSector)) % SectorsPerCluster == 0 &&
            SetBytesLength(Buffer, SectorsPerCluster * BytesPerSector)) {
            // The reverse of ClusterSector: sector 4288 with the heap at 4096 and 64 sectors per
            // cluster is cluster 192 / 64 + 2 = 5.
            const auto Cluster =
                static_cast<uint32_t>((W - int64_t(Info.DataFirstSector)) / SectorsPerCluster + cFirstDataCluster);
            General->ReadSectors(Drive, Drive->FirstSector + W, SectorsPerCluster, Buffer.data(), true);
            AnalyseDirectoryCluster(Buffer, 0, ADriveNumber, false, true, Cluster, W, false, 0);
        }
        ProcessMessages();
        if (!ContinueAnalyse)
            break;
    }
}

void TexFAT::DetectRoot(PDriveInfo ADriveInfo, const TBytes& buffer, int64_t AStart, int64_t ASectorNumber)
{
    // A root's bitmap entry keeps bytes 8 to 19 zero (reserved).
    for (int64_t Offset = 40; Offset <= 51; ++Offset) {
        // Offsets 40 to 51 are bytes 8 to 19 of the second entry, which starts at 32. A byte other
        // than zero means that this is not taken as a root, and the record stays unchanged.
        if (ByteAt(buffer, AStart + Offset) != 0)
            return;
    }
    TexFATInfo& Info = ADriveInfo->exFATInfo;
    Info.RootDirFirstSector = static_cast<uint32_t>(ASectorNumber);
    for (const int64_t Entry : {AStart + cEntrySize, AStart + 2 * cEntrySize}) {
        if (ByteAt(buffer, Entry) != cTypeUpCase)
            continue;
        const auto First = static_cast<uint32_t>(GetUIntFromBytes(buffer, Entry + cStreamFirstCluster, 4));
        const uint64_t Length = GetUIntFromBytes(buffer, Entry + cStreamDataLength, 8);
        // Assumes for now that the up-case table fills a single cluster and that the root follows
        // it. DetectGeometry corrects this from the stored length once it knows the cluster size.
        Info.RootDirFirstCluster = First + 1;
        // The drive number is worked out from the record's place in the list, so a record held
        // outside the list stores no up-case table.
        if (Drives != nullptr && !Drives->List.empty() && ADriveInfo >= &Drives->List.front() &&
            ADriveInfo <= &Drives->List.back())
            FPartRecUpCase[static_cast<int32_t>(ADriveInfo - &Drives->List.front())] = {First, Length};
        break;
    }
}

// Tells whether a sector, counted from the start of the parent drive, lies in another exFAT volume
// of that parent whose geometry is known. PartRecAnalyseSector leaves such folders to that volume.
// The end is exclusive: 1,000 sectors from 2,048 reach to 3,047.
bool TexFAT::IsInsideOpenVolume(int32_t ADriveNumber, int64_t ASector) const
{
    const int32_t Parent = Drives->GetParentDriveForSubDrive(ADriveNumber);
    if (Drives->IsWrongNumber(Parent))
        return false;
    for (const int32_t Other : Drives->List[static_cast<size_t>(Parent)].SubDrives) {
        if (Other == ADriveNumber || Drives->IsWrongNumber(Other))
            continue;
        const TDriveInfo& Volume = Drives->List[static_cast<size_t>(Other)];
        if (Volume.CanBeAnalysed && Volume.FileSystem == fsExFAT && Volume.exFATInfo.SectorsPerCluster > 0 &&
            ASector >= Volume.FirstSector && ASector < Volume.FirstSector + Volume.SectorsCount)
            return true;
    }
    return false;
}

// Turns a volume found earlier in the search into a sub-drive of its own when the scan meets a
// folder lying on one of its cluster boundaries. The search goes backwards, so the volume found
// last wins where several fit.
void TexFAT::PartRecAnalyseForNewDrive(const TBytes& buf, int64_t AStart, int32_t ADriveNumber, int64_t ASectorNumber)
try {
    if (Drives == nullptr || Drives->PartRecInfo.FoundDrives.empty() || !IsDirectoryStart(buf, AStart, false))
        return;
    const PDriveInfo Searched = DriveOf(ADriveNumber);
    if (Searched == nullptr)
        return;
    const int64_t A = Searched->FirstSector + ASectorNumber;
    const TDrivesInfo& Found = Drives->PartRecInfo.FoundDrives;
    int32_t F = -1;
    for (int32_t I = static_cast<int32_t>(Found.size()) - 1; I >= 0 && F < 0; --I) {
        const TDriveInfo& Candidate = Found[static_cast<size_t>(I)];
        const int64_t SectorsPerCluster = Candidate.exFATInfo.SectorsPerCluster;
        const int64_t Data = Candidate.FirstSector + int64_t(Candidate.exFATInfo.DataFirstSector);
        if (Candidate.FileSystem == fsExFAT && SectorsPerCluster > 0 && A >= Data &&
            A <= Candidate.FirstSector + Candidate.SectorsCount && (A - Data) % SectorsPerCluster == 0)
            F = I;
    }
    if (F < 0)
        return;
    int32_t Target = -1;
    for (const int32_t Sub : std::vector<int32_t>(Searched->SubDrives)) {
        if (!Drives->IsWrongNumber(Sub) && Drives->List[static_cast<size_t>(Sub)].FileSystem == fsExFAT &&
            Drives->IsEmpty(Sub)) {
            Target = Sub;
            break;
        }
    }
    // An empty exFAT sub-drive is reused before a new one is added. The pointer to the searched
    // drive is not used after this, since adding a sub-drive may change the list it leads into.
    if (Target < 0)
        Target = Drives->PartRecAddSubdrive(Drives->PartRecInfo.MainDrive, fsExFAT);
    if (Drives->IsWrongNumber(Target))
        return;
    Drives->PartRecApplyFoundDriveInfoToDrive(Target, F);
    const PDriveInfo Drive = DriveOf(Target);
    if (Drive == nullptr || Drive->exFATInfo.RootDirFirstSector == 0)
        return;
    // Without a table position there are no chains to follow through the tree, so the root alone
    // is walked and its subfolders are not queued.
    if (Drive->exFATInfo.FATFirstSector == 0) {
        AnalyseRootDirectory(Target, false);
        return;
    }
    // The volume came with its boot sector, so its allocation table and the lengths its folders
    // record can be read: its tree is walked now, as for a volume the partition table names. The
    // scan alone would read only the cluster at which each folder begins, and a folder of more
    // clusters (the rest reached through the table or its recorded length) would lose what they
    // hold.
    WalkWholeTree(Target);
} catch (...) {
    NoteAnalyseFailure();
}

// Walks a volume from its root through the subfolders and records the clusters it passes in the
// set of this drive, which PartRecAnalyseSector consults.
void TexFAT::WalkWholeTree(int32_t ADriveNumber)
{
    // The clusters of the folders walked here are not walked again when the scan meets them.
    std::unordered_set<uint32_t>& Walked = FPartRecWalkedClusters[ADriveNumber];
    Walked.clear();
    FPartRecWalked = &Walked;
    // Resets the pointer however the walk ends. If it stayed set, WalkDirectory would enter
    // clusters of later walks, even of other volumes, into this drive's set.
    struct TForget
    {
        TexFAT& Self;
        ~TForget() { Self.FPartRecWalked = nullptr; }
    } Forget{*this};
    DoBeforeAnalyse();
    AnalyseRootDirectory(ADriveNumber, true);
    if (ContinueAnalyse)
        AnalyseWaitingClusters(ADriveNumber, false);
    DoAfterAnalyse();
}

void TexFAT::PartRecDoBeforeAnalyse()
{
    // The sets are kept by drive number, so those from an earlier search would hide folders of a
    // new volume that gets the same number.
    FPartRecWalkedClusters.clear();
}

// While the cluster size is unknown, any sector that opens like a folder is passed on to feed the
// detection, with cluster 0 for unknown. Once it is known, only the first sectors of clusters and
// the root's sector are looked at.
void TexFAT::PartRecAnalyseSector(const TBytes& buf, int64_t AStart, int32_t ADriveNumber, int64_t ASectorNumber)
try {
    const PDriveInfo Drive = DriveOf(ADriveNumber);
    if (Drive == nullptr)
        return;
    const TexFATInfo& Info = Drive->exFATInfo;
    const int64_t SectorsPerCluster = Info.SectorsPerCluster;
    // A volume placed by its folders alone has no allocation bitmap to tell what is in use: what
    // its scanned folders hold counts as deleted. One found by its boot sector knows.
    const bool Deleted = Info.FATFirstSector == 0;
    if (SectorsPerCluster <= 0) {
        if (!IsDirectoryStart(buf, AStart, false) && !IsDirectoryStart(buf, AStart, true))
            return;
        if (IsInsideOpenVolume(ADriveNumber, Drive->FirstSector + ASectorNumber))
            return;
        AnalyseDirectoryCluster(buf, AStart, ADriveNumber, false, true, 0, ASectorNumber, false, 0);
        return;
    }
    const int64_t Data = Info.DataFirstSector;
    const bool RootSector = ASectorNumber == int64_t(Info.RootDirFirstSector);
    // With the heap at 4096 and 64 sectors per cluster, sector 4160 begins a cluster and 4170 does
    // not.
    if (!RootSector && (ASectorNumber < Data || (ASectorNumber - Data) % SectorsPerCluster != 0))
        return;
    const auto Cluster = static_cast<uint32_t>((ASectorNumber - Data) / SectorsPerCluster + cFirstDataCluster);
    if (!IsDirectoryStart(buf, AStart, Cluster == Info.RootDirFirstCluster))
        return;
    // A cluster of a folder the whole-tree walk read already (its first or a later one).
    const auto Walked = FPartRecWalkedClusters.find(ADriveNumber);
    if (Walked != FPartRecWalkedClusters.end() && Walked->second.count(Cluster) != 0)
        return;
    AnalyseDirectoryCluster(buf, AStart, ADriveNumber, false, Deleted, Cluster, ASectorNumber, false, 0);
} catch (...) {
    NoteAnalyseFailure();
}

void TexFAT::PartRecDriveAdded(int32_t ADriveNumber)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    bool Read = false;
    {
        // The lock covers the change of the record alone; the walk of the tree runs after it has
        // been released.
        TEngineWriteLock Lock;
        Read = GetDriveInfo(DriveOf(ADriveNumber));
    }
    const PDriveInfo Drive = DriveOf(ADriveNumber);
    if (!Read || Drive == nullptr || Drive->exFATInfo.RootDirFirstSector == 0)
        return;
    WalkWholeTree(ADriveNumber);
} catch (...) {
    NoteAnalyseFailure();
}

// Fills the buffer with one whole cluster. The callers reuse one buffer for many folders, so after
// a failed read it is cleared and does not show the previous folder's entries.
bool TexFAT::ReadDirectoryCluster(TVolume& AVolume, uint32_t ACluster, TBytes& ABuffer)
{
    // Clusters 0 and 1 have no sectors: what lies before the heap is the boot region and the table.
    if (!IsHeapCluster(AVolume, ACluster))
        return false;
    if (static_cast<int64_t>(ABuffer.size()) != AVolume.ClusterBytes && !SetBytesLength(ABuffer, AVolume.ClusterBytes))
        return false;
    const int32_t Got = General->ReadSectors(AVolume.Drive, AVolume.FirstSector + ClusterSector(AVolume, ACluster),
                                             AVolume.SectorsPerCluster, ABuffer.data(), true);
    if (Got <= 0) {
        std::fill(ABuffer.begin(), ABuffer.end(), uint8_t(0));
        return false;
    }
    return true;
}

// Goes through a folder cluster by cluster and entry by entry, and hands over a record when the
// next file entry shows that it is complete. The walk ends at an empty entry, too many misses, the
// end of the chain or length, a callback that answers false, or a stopped analysis. An exception
// is noted, and the records read before it are still delivered.
void TexFAT::WalkDirectory(TVolume& AVolume, const TBytes& buffer, int64_t AStart, bool AFollowFAT, bool ADeleted,
                           uint32_t AClusterNumber, int64_t ASectorNumber, int64_t ADataLength, TAddRecord AAdd,
                           void* AContext)
{
    // Kept across clusters, because a file's entries may begin at the end of one cluster and go on
    // in the next.
    TRecordsInHand Hand;
    // Set when the callback wants no more, and it holds back the records still in hand as well.
    // Other reasons to stop leave it false, so those records are delivered.
    bool Broken = false;
    try {
        TBytes Cluster;
        if (!SetBytesLength(Cluster, AVolume.ClusterBytes))
            return;
        const int64_t Given =
            std::clamp<int64_t>(static_cast<int64_t>(buffer.size()) - AStart, 0, AVolume.ClusterBytes);
        if (Given > 0)
            std::memcpy(Cluster.data(), buffer.data() + AStart, static_cast<size_t>(Given));
        // Bounds a folder without a known length. With 32 KiB clusters a length of 32,768 bytes
        // allows one cluster, and 40,000 bytes allow two.
        int64_t MaxClusters = cMaxDirectoryClusters;
        // A folder's data length bounds it: a folder stored without a chain whose last cluster is
        // full must not run on into the next folder's cluster.
        if (ADataLength > 0)
            MaxClusters = std::min(MaxClusters, (ADataLength - 1) / AVolume.ClusterBytes + 1);
        uint32_t C = AClusterNumber;
        bool Stop = false;
        // A chain that comes back to a cluster of the directory is cut there.
        std::set<uint32_t> Visited;
        for (int64_t Index = 0; Index < MaxClusters && !Stop; ++Index) {
            if (AFollowFAT && !Visited.insert(C).second)
                break;
            // The first cluster comes from the caller's buffer if that holds all of it. The scan
            // may pass a single sector, and then the whole cluster is read here; for an unknown
            // cluster 0 that is impossible and the walk ends.
            if (Index > 0 || Given < AVolume.ClusterBytes) {
                if (!IsHeapCluster(AVolume, C))
                    break;
                if (General->ReadSectors(AVolume.Drive, AVolume.FirstSector + ClusterSector(AVolume, C),
                                         AVolume.SectorsPerCluster, Cluster.data(), true) <= 0)
                    break;
            }
            int64_t Base = -1;
            // The sector of the cluster's start, from which the place of each entry is computed.
            // It stays -1 if neither the caller nor the cluster number tells it.
            if (Index == 0 && ASectorNumber >= 0)
                Base = ASectorNumber;
            else if (IsHeapCluster(AVolume, C))
                Base = ClusterSector(AVolume, C);
            int32_t Misses = 0;
            for (int64_t Offset = 0; Offset + cEntrySize <= AVolume.ClusterBytes; Offset += cEntrySize) {
                bool Empty = false;
                const int64_t Sector = Base >= 0 ? Base + Offset / AVolume.BytesPerSector : -1;
                if (ParseDirectoryEntry(Cluster, Offset, ADeleted, Hand, Empty, Sector,
                                        static_cast<int32_t>(Offset % AVolume.BytesPerSector))) {
                    Misses = 0;
                    // Name entries of the last record may still follow, so the front record is
                    // given out only once a second one has been opened.
                    if (Hand.Files.size() >= 2) {
                        TFile Record = TakeRecord(Hand);
                        if (!AAdd(*this, Record, AContext))
                            Broken = Stop = true;
                    }
                } else if (Empty || ++Misses > cMaxMisses) {
                    Stop = true;
                }
                ProcessMessages();
                if (!ContinueAnalyse)
                    Stop = true;
                if (Stop)
                    break;
            }
            // Set only during WalkWholeTree; records later clusters of a folder as well as its
            // first.
            if (FPartRecWalked != nullptr)
                FPartRecWalked->insert(C);
            if (Stop)
                break;
            if (AFollowFAT) {
                const uint32_t Next = GetNextCluster(AVolume, C);
                if (Next == 0 || Next == C)
                    break;
                C = Next;
            } else {
                // Going past the highest number would wrap to 0; otherwise the heap test at the
                // top of the loop ends the run.
                if (C == std::numeric_limits<uint32_t>::max())
                    break;
                ++C;
            }
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    // Whenever the walk ends, the records in hand are complete as far as they go.
    try {
        while (!Broken && !Hand.Files.empty()) {
            TFile Record = TakeRecord(Hand);
            if (!AAdd(*this, Record, AContext))
                Broken = true;
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
}

namespace {

// What the callback of AnalyseDirectoryCluster needs, passed through WalkDirectory as a plain
// pointer because the lambda captures nothing. It lives on the caller's stack for the length of
// one walk. Queue decides whether subfolders are put into the waiting set.
struct TAnalyseContext
{
    int32_t DriveNumber = 0;
    int64_t Parent = 0;
    bool Queue = false;
};

// The same for ListDirectoryCluster. The pointers lead to the caller's own objects, which must
// live until the walk ends; CanBreak is the flag the caller's callback may set.
struct TListContext
{
    PDriveInfo Drive = nullptr;
    int64_t Parent = 0;
    bool RootDirOnly = false;
    const TOnFilesGotten* OnFilesGotten = nullptr;
    TFileArray* Result = nullptr;
    bool* CanBreak = nullptr;
};

} // namespace

// Adds the files of a folder to the global list. Before the walk it checks that the cluster opens
// like a folder, and during a partition search it may first settle the root and the geometry from
// the same bytes. Cluster 0 stands for an unknown one and is never taken for the root.
void TexFAT::AnalyseDirectoryCluster(const TBytes& buffer, int64_t AStart, int32_t ADriveNumber, bool AFollowFAT,
                                     bool ADeleted, uint32_t AClusterNumber, int64_t ASectorNumber, bool AQueue,
                                     int64_t ADataLength)
try {
    PDriveInfo Drive = DriveOf(ADriveNumber);
    TVolume Volume;
    if (Drive == nullptr || Files == nullptr)
        return;
    bool Root = AClusterNumber != 0 && AClusterNumber == Drive->exFATInfo.RootDirFirstCluster;
    bool Start = IsDirectoryStart(buffer, AStart, Root);
    if (IsFullPartRecAnalyse() && Drive->exFATInfo.RootDirFirstSector == 0 && ASectorNumber >= 0 &&
        IsDirectoryStart(buffer, AStart, true)) {
        DetectRoot(Drive, buffer, AStart, ASectorNumber);
        if (Drive->exFATInfo.RootDirFirstSector != 0) {
            Start = true;
            Root = true;
        }
    }
    if (!Start || !DetectGeometry(buffer, AStart, ADriveNumber, ASectorNumber))
        return;
    if (FGeometryWalked) {
        // The collected sectors, this one among them, were walked under their own clusters.
        FGeometryWalked = false;
        return;
    }
    // Looked up again, because the detection above may have walked other folders in the meantime.
    Drive = DriveOf(ADriveNumber);
    if (Drive == nullptr || !OpenVolume(Drive, 0, Volume))
        return;
    TAnalyseContext Context{ADriveNumber, Root ? cRootCluster : int64_t(AClusterNumber), AQueue};
    const TAddRecord Add = [](TexFAT& ASelf, TFile& AFile, void* AContext) {
        const TAnalyseContext& Where = *static_cast<TAnalyseContext*>(AContext);
        TFileInfo& Info = AFile.FileInfo;
        // A record whose set brought no name is left out, but the walk goes on.
        if (Info.strName.empty())
            return true;
        Info.aDriveNumber = Where.DriveNumber;
        Files->Add(Info, Where.Parent, true);
        if (Where.Queue && Info.blnFolder)
            ASelf.AddWaitingCluster(static_cast<uint32_t>(Info.FirstCluster), Info.blnFragmented, Info.blnDeleted,
                                    Info.aSize);
        return true;
    };
    WalkDirectory(Volume, buffer, AStart, AFollowFAT, ADeleted, AClusterNumber, ASectorNumber, ADataLength, Add,
                  &Context);
} catch (...) {
    NoteAnalyseFailure();
}

// The listing counterpart of AnalyseDirectoryCluster: it collects into AResult and leaves the
// global list and the geometry detection alone. The entry's sector is left to WalkDirectory, which
// computes it from the cluster.
void TexFAT::ListDirectoryCluster(PDriveInfo ADriveInfo, const TBytes& buffer, int64_t AStart, bool ARootDirOnly,
                                  bool AFollowFAT, bool ADeleted, uint32_t AClusterNumber, int64_t ADataLength,
                                  const TOnFilesGotten& OnFilesGotten, TFileArray& AResult, bool& CanBreak)
try {
    TVolume Volume;
    if (!OpenVolume(ADriveInfo, 0, Volume))
        return;
    const bool Root = AClusterNumber != 0 && AClusterNumber == ADriveInfo->exFATInfo.RootDirFirstCluster;
    if (!IsDirectoryStart(buffer, AStart, Root))
        return;
    TListContext Context{
        ADriveInfo,
        AClusterNumber == ADriveInfo->exFATInfo.RootDirFirstCluster ? cRootCluster : int64_t(AClusterNumber),
        ARootDirOnly,
        &OnFilesGotten,
        &AResult,
        &CanBreak};
    const TAddRecord Add = [](TexFAT& ASelf, TFile& AFile, void* AContext) {
        const TListContext& Where = *static_cast<TListContext*>(AContext);
        if (AFile.FileInfo.strName.empty())
            return true;
        AFile.ParentCluster = Where.Parent;
        Where.Result->push_back(AFile);
        // The callback is optional. It gets the files one at a time, and setting CanBreak ends the
        // walk after the file it was called for.
        if (*Where.OnFilesGotten) {
            const TFileArray One{AFile};
            (*Where.OnFilesGotten)(Where.Drive, One, *Where.CanBreak);
        }
        const TFileInfo& Info = AFile.FileInfo;
        if (!Where.RootDirOnly && Info.blnFolder)
            ASelf.AddWaitingCluster(static_cast<uint32_t>(Info.FirstCluster), Info.blnFragmented, Info.blnDeleted,
                                    Info.aSize);
        return !*Where.CanBreak;
    };
    WalkDirectory(Volume, buffer, AStart, AFollowFAT, ADeleted, AClusterNumber, -1, ADataLength, Add, &Context);
} catch (...) {
    NoteAnalyseFailure();
}

void TexFAT::AnalyseRootDirectory(int32_t ADriveNumber, bool AQueue)
try {
    PDriveInfo Drive = DriveOf(ADriveNumber);
    TVolume Volume;
    if (Drive == nullptr || !OpenVolume(Drive, 0, Volume))
        return;
    const uint32_t Root = Drive->exFATInfo.RootDirFirstCluster;
    TBytes Buffer;
    if (ReadDirectoryCluster(Volume, Root, Buffer))
        AnalyseDirectoryCluster(Buffer, 0, ADriveNumber, true, false, Root, -1, AQueue, 0);
    // Marked even if the root could not be read. This also removes it from the waiting set, should
    // an entry inside the root have queued the root itself.
    if (AQueue)
        SetClusterAnalysed(Root);
} catch (...) {
    NoteAnalyseFailure();
}

void TexFAT::AnalyseWaitingClusters(int32_t ADriveNumber, bool AShowProgress)
try {
    if (FWaitingClusters.empty())
        return;
    TBytes Buffer;
    double Progress = 0;
    for (;;) {
        // Copied, because SetClusterAnalysed removes the entry from the set below while its values
        // are still needed.
        const TWaitingCluster Waiting = FWaitingClusters.begin()->second;
        PDriveInfo Drive = DriveOf(ADriveNumber);
        TVolume Volume;
        if (Drive == nullptr || !OpenVolume(Drive, 0, Volume))
            return;
        if (ReadDirectoryCluster(Volume, Waiting.Cluster, Buffer))
            AnalyseDirectoryCluster(Buffer, 0, ADriveNumber, Waiting.Fragmented, Waiting.Deleted, Waiting.Cluster, -1,
                                    true, Waiting.Size);
        // Marked whether or not the folder could be read, otherwise the loop would take the same
        // one again. As it was still waiting during its own walk, an entry naming the folder
        // itself could not queue it a second time.
        SetClusterAnalysed(Waiting.Cluster);
        const size_t Left = FWaitingClusters.size();
        // Moves by one share of what is left, so the value does not fall when new folders are
        // queued. From 0 with 4 left it goes to 0.25, and then with 3 left to 0.25 + 0.75 / 3 =
        // 0.5.
        Progress = Left == 0 ? 1.0 : Progress + (1.0 - Progress) / static_cast<double>(Left);
        if (AShowProgress)
            DoAnalyseProgressChanged(Progress);
        ProcessMessages();
        if (!ContinueAnalyse || FWaitingClusters.empty())
            break;
    }
} catch (...) {
    NoteAnalyseFailure();
}

void TexFAT::ListRootDirectory(PDriveInfo ADriveInfo, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten,
                               TFileArray& AResult, bool& CanBreak)
try {
    TVolume Volume;
    if (!OpenVolume(ADriveInfo, 0, Volume))
        return;
    const uint32_t Root = ADriveInfo->exFATInfo.RootDirFirstCluster;
    TBytes Buffer;
    if (ReadDirectoryCluster(Volume, Root, Buffer))
        ListDirectoryCluster(ADriveInfo, Buffer, 0, ARootDirOnly, true, false, Root, 0, OnFilesGotten, AResult,
                             CanBreak);
} catch (...) {
    NoteAnalyseFailure();
}

void TexFAT::ListWaitingClusters(PDriveInfo ADriveInfo, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten,
                                 TFileArray& AResult, bool& CanBreak)
try {
    TVolume Volume;
    if (!OpenVolume(ADriveInfo, 0, Volume))
        return;
    TBytes Buffer;
    while (!FWaitingClusters.empty()) {
        const TWaitingCluster Waiting = FWaitingClusters.begin()->second;
        if (ReadDirectoryCluster(Volume, Waiting.Cluster, Buffer))
            ListDirectoryCluster(ADriveInfo, Buffer, 0, ARootDirOnly, Waiting.Fragmented, Waiting.Deleted,
                                 Waiting.Cluster, Waiting.Size, OnFilesGotten, AResult, CanBreak);
        // A stop asked for by the callback ends the listing here; GetFiles clears the sets
        // afterwards through its scope.
        if (CanBreak)
            break;
        SetClusterAnalysed(Waiting.Cluster);
        ProcessMessages();
        if (!ContinueAnalyse)
            break;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Marks the drive as partly analysed before anything is read and as fully analysed only at the
// end, if the walk was not stopped and no failure was counted meanwhile. An unreadable volume or
// an early stop therefore stays at partial.
void TexFAT::AnalyseSystem(int32_t ADriveNumber)
try {
    // Failures that a walk below swallows leave the analysis incomplete.
    const int64_t Failures = AnalyseFailureCount();
    DoAnalyseProgressChanged(0);
    PDriveInfo Drive = DriveOf(ADriveNumber);
    if (Drive == nullptr)
        return;
    bool Read = false;
    {
        // The reader writes the drive's record: a change of the drive list.
        TEngineWriteLock Lock;
        Drive = DriveOf(ADriveNumber);
        if (Drive == nullptr)
            return;
        Drive->Analysed = aiPartial;
        Read = GetDriveInfo(Drive);
    }
    if (!Read)
        return;
    {
        // The inner block clears the sets before the final state is written.
        TAnalyseScope Scope(*this);
        AnalyseRootDirectory(ADriveNumber, true);
        if (ContinueAnalyse)
            AnalyseWaitingClusters(ADriveNumber, true);
    }
    if (ContinueAnalyse && AnalyseFailureCount() == Failures) {
        {
            TEngineWriteLock Lock;
            if (PDriveInfo Done = DriveOf(ADriveNumber))
                Done->Analysed = aiFull;
        }
        DoAnalyseProgressChanged(1);
    }
} catch (...) {
    NoteAnalyseFailure();
}

void TexFAT::GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly,
                      const TOnFilesGotten& OnFilesGotten)
try {
    if (ADriveInfo == nullptr || !GetDriveInfo(ADriveInfo))
        return;
    TAnalyseScope Scope(*this);
    bool CanBreak = false;
    ListRootDirectory(ADriveInfo, ARootDirOnly, OnFilesGotten, AResult, CanBreak);
    if (!CanBreak && ContinueAnalyse && !ARootDirOnly) {
        // Keeps a damaged subfolder entry that points to the root from listing the root a second
        // time. With ARootDirOnly nothing was queued, so this step is skipped.
        SetClusterAnalysed(ADriveInfo->exFATInfo.RootDirFirstCluster);
        ListWaitingClusters(ADriveInfo, ARootDirOnly, OnFilesGotten, AResult, CanBreak);
    }
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// File data, fragments and size on disk
// ---------------------------------------------------------------------------------------------

TexFAT::TFileCursor* TexFAT::FindCursor(TVolume& AVolume, const TFile& AFile)
{
    // A cursor remembers how far a file's chain was followed, so that reading a file piece by
    // piece does not start again from its first cluster each time. When no slot matches, the one
    // unused for longest is taken over.
    TThreadCache& Cache = *AVolume.Cache;
    const TFileInfo& Info = AFile.FileInfo;
    TFileCursor* Oldest = nullptr;
    for (std::unique_ptr<TFileCursor>& Slot : Cache.Cursors) {
        if (!Slot)
            Slot = std::make_unique<TFileCursor>();
        TFileCursor& Cursor = *Slot;
        // A last use of 0 marks an empty slot. The file is identified by its first cluster, size
        // and chain flag together with the volume's key, not by its name.
        if (Cursor.LastUse != 0 && Cursor.FirstCluster == Info.FirstCluster && Cursor.Size == Info.aSize &&
            Cursor.Fragmented == Info.blnFragmented && Cursor.Key == AVolume.Key) {
            Cursor.LastUse = ++Cache.Clock;
            return &Cursor;
        }
        if (Oldest == nullptr || Cursor.LastUse < Oldest->LastUse)
            Oldest = &Cursor;
    }
    TFileCursor& Cursor = *Oldest;
    Cursor.Key = AVolume.Key;
    Cursor.FirstCluster = Info.FirstCluster;
    Cursor.Size = Info.aSize;
    Cursor.Fragmented = Info.blnFragmented;
    Cursor.ClusterIndex = 0;
    Cursor.Cluster = static_cast<uint32_t>(Info.FirstCluster);
    // -1 means not determined yet; GetFileData fills in both values when it first needs them.
    Cursor.ValidDataLength = -1;
    Cursor.ChainLimit = -1;
    Cursor.LastUse = ++Cache.Clock;
    return &Cursor;
}

// Reads the stream extension again from the place noted when the folder was parsed. If that place
// is not usable, cannot be read or now holds something else, the full size is returned, so that no
// data is replaced by zeros on doubtful grounds.
int64_t TexFAT::GetValidDataLength(TVolume& AVolume, const TFile& AFile)
{
    const TFileInfo& Info = AFile.FileInfo;
    const int64_t Sector = Info.FirstSector;
    const int64_t Offset = Info.OffsetInSector;
    // The 32-byte entry must fit into one sector, so the highest offset in a 512-byte sector is
    // 480.
    if (Sector < 0 || Offset < 0 || Offset > AVolume.BytesPerSector - cEntrySize ||
        (AVolume.SectorsCount > 0 && Sector >= AVolume.SectorsCount))
        return Info.aSize;
    TBytes Buffer;
    if (!SetBytesLength(Buffer, AVolume.BytesPerSector) ||
        General->ReadSectors(AVolume.Drive, AVolume.FirstSector + Sector, 1, Buffer.data(), true) <= 0)
        return Info.aSize;
    // The entry must still be this file's stream extension.
    const uint8_t Type = ByteAt(Buffer, Offset);
    if ((Type != cTypeStream && Type != cTypeStreamDeleted) ||
        static_cast<int64_t>(GetUIntFromBytes(Buffer, Offset + cStreamFirstCluster, 4)) != Info.FirstCluster ||
        GetUIntFromBytes(Buffer, Offset + cStreamDataLength, 8) != static_cast<uint64_t>(Info.aSize))
        return Info.aSize;
    const uint64_t Valid = GetUIntFromBytes(Buffer, Offset + cStreamValidDataLength, 8);
    return static_cast<int64_t>(std::min<uint64_t>(Valid, static_cast<uint64_t>(Info.aSize)));
}

// Collects up to ASize bytes from AStart. The result is shorter when the file or its clusters end
// earlier, and empty after an exception. IncDataSector shifts the reads of file data only, not
// those of the allocation table or the entry.
void TexFAT::GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, TFile& AFile, int64_t AStart, int64_t ASize,
                         int32_t IncDataSector)
try {
    AResult.clear();
    const TFileInfo& Info = AFile.FileInfo;
    const int64_t Size = Info.aSize;
    if (ADriveInfo == nullptr || Size <= 0 || ASize <= 0 || AStart < 0 || AStart >= Size)
        return;
    TVolume Volume;
    if (!OpenVolume(ADriveInfo, IncDataSector, Volume))
        return;
    // Limiting the size to the rest of the file before adding it keeps the sum from overflowing
    // for a very large ASize.
    const int64_t End = AStart + std::min(ASize, Size - AStart);
    const int64_t ClusterBytes = Volume.ClusterBytes;
    const int64_t BytesPerSector = Volume.BytesPerSector;
    TFileCursor& Cursor = *FindCursor(Volume, AFile);
    if (Cursor.ValidDataLength < 0)
        Cursor.ValidDataLength = GetValidDataLength(Volume, AFile);
    // Bytes from the valid data length on read as zeros, but only where the file has clusters: a
    // damaged length does not make a file larger than its clusters.
    const int64_t ValidLength = Cursor.ValidDataLength;
    AResult.reserve(static_cast<size_t>(std::min(End - AStart, cMaxReserve)));

    {
        bool Complete = true;
        const bool Valid = Info.FirstCluster >= 0 && IsHeapCluster(Volume, static_cast<uint64_t>(Info.FirstCluster));
        const uint32_t First = static_cast<uint32_t>(Info.FirstCluster);
        // Worked out once per cursor, as it may follow the whole chain. A file of 100,000 bytes in
        // 32 KiB clusters needs 99,999 / 32,768 + 1 = 4 clusters.
        if (Info.blnFragmented && Valid && Cursor.ChainLimit < 0)
            Cursor.ChainLimit = ChainLimit(Volume, First, (Size - 1) / ClusterBytes + 1);
        // The clusters of the file: Index counts them from 0, Limit ends a chain that comes back
        // on itself before it repeats.
        const int64_t Limit = Info.blnFragmented ? Cursor.ChainLimit : std::numeric_limits<int64_t>::max();
        // Answers the cluster after ACluster, the file's cluster number AIndex, or 0 at the end.
        // With a limit of 3 the indexes 0 to 2 exist, so a step from index 2 gives 0.
        const auto Step = [&](uint32_t ACluster, int64_t AIndex) -> uint32_t {
            if (AIndex + 1 >= Limit)
                return 0;
            if (!Info.blnFragmented)
                return IsHeapCluster(Volume, uint64_t(ACluster) + 1) ? ACluster + 1 : 0;
            const uint32_t Next = GetNextCluster(Volume, ACluster);
            return Next == ACluster ? 0 : Next;
        };
        // The cluster that holds byte AStart: straight from the first cluster for a file stored
        // without a chain, else along the chain from the cursor (or the start).
        const int64_t Wanted = AStart / ClusterBytes;
        int64_t Index = 0;
        uint32_t C = First;
        if (!Valid) {
            Complete = false;
        } else if (!Info.blnFragmented) {
            // Added in 64 bits, so that a large offset fails the heap test instead of wrapping to
            // a low cluster.
            const uint64_t Cluster = uint64_t(First) + static_cast<uint64_t>(Wanted);
            if (IsHeapCluster(Volume, Cluster)) {
                Index = Wanted;
                C = static_cast<uint32_t>(Cluster);
            } else {
                Complete = false;
            }
        } else {
            // The table leads forwards only: the cursor helps when it is at or before the wanted
            // cluster, and a read further back starts from the first one.
            if (Cursor.ClusterIndex > 0 && Cursor.ClusterIndex <= Wanted) {
                Index = Cursor.ClusterIndex;
                C = Cursor.Cluster;
            }
            while (Complete && Index < Wanted) {
                const uint32_t Next = Step(C, Index);
                if (Next == 0)
                    Complete = false;
                else {
                    C = Next;
                    ++Index;
                }
            }
        }

        // Runs of clusters that follow each other on the disk are read together, at most 256
        // sectors at a time.
        TBytes Buffer;
        int64_t Position = AStart;
        // The cluster after the last one of a run, found while the run was built.
        bool HasPending = false;
        uint32_t Pending = 0;
        while (Complete && Position < End) {
            // Disk reads begin at a sector boundary. For AStart 70,000 with 512-byte sectors and
            // 32 KiB clusters, the run starts at byte 69,632, which is sector 8 of the file's
            // cluster 2.
            const int64_t RunStartByte = Position / BytesPerSector * BytesPerSector;
            const int64_t SectorInCluster = (RunStartByte - Index * ClusterBytes) / BytesPerSector;
            const int64_t Needed = (End - RunStartByte + BytesPerSector - 1) / BytesPerSector;
            const int64_t Most = std::min(Needed, cMaxReadSectors);
            // Must be computed before the loop below moves C on to the last cluster of the run.
            const int64_t RunSector = ClusterSector(Volume, C) + SectorInCluster;
            // Up to byte 200,000 the run from 69,632 needs 255 sectors. The first cluster gives 64
            // - 8 = 56, and following neighbours raise that to 120, 184, 248 and finally 255.
            int64_t Count = std::min(Volume.SectorsPerCluster - SectorInCluster, Most);
            while (Count < Most) {
                const uint32_t Next = Step(C, Index);
                if (Next != C + 1) {
                    // Keeps the cluster already looked up, even a 0 for the end, so that it is not
                    // looked up again after the read.
                    HasPending = true;
                    Pending = Next;
                    break;
                }
                C = Next;
                ++Index;
                Count = std::min(Count + Volume.SectorsPerCluster, Most);
            }
            if (static_cast<int64_t>(Buffer.size()) < Count * BytesPerSector &&
                !SetBytesLength(Buffer, Count * BytesPerSector)) {
                Complete = false;
                break;
            }
            const int64_t RunEnd = std::min(End, RunStartByte + Count * BytesPerSector);
            // Only the sectors below the valid data length are read; sectors that cannot be read
            // come back as zeros, and the sector layer reports them.
            const int64_t ValidEnd = std::clamp(ValidLength, RunStartByte, RunEnd);
            // Rounded up to whole sectors: with 4,000 valid bytes from the start of the file, 8
            // sectors are read.
            const int64_t ReadCount = (ValidEnd - RunStartByte + BytesPerSector - 1) / BytesPerSector;
            if (ReadCount > 0 && General->ReadSectors(ADriveInfo, Volume.FirstSector + RunSector + IncDataSector,
                                                      ReadCount, Buffer.data(), true) <= 0)
                std::fill(Buffer.begin(), Buffer.begin() + ReadCount * BytesPerSector, uint8_t(0));
            // Clears the rest of the last valid sector and whatever an earlier run left in the
            // buffer. In the same file, bytes 4,000 to 4,095 came from the disk but must read as
            // zeros.
            std::fill(Buffer.begin() + (ValidEnd - RunStartByte), Buffer.begin() + (RunEnd - RunStartByte), uint8_t(0));
            // Skips the bytes before AStart in the first sector: 70,000 - 69,632 = 368. In later
            // runs the position is the start of the run.
            AResult.insert(AResult.end(), Buffer.begin() + (Position - RunStartByte),
                           Buffer.begin() + (RunEnd - RunStartByte));
            Position = RunEnd;
            ProcessMessages();
            if (Position >= End)
                break;
            // On to the next cluster when the run ended at a cluster's end.
            if (Position == (Index + 1) * ClusterBytes) {
                // A run cut off by the 256-sector limit may end inside a cluster; then C and Index
                // stay, and the next run goes on in the same cluster.
                const uint32_t Next = HasPending ? Pending : Step(C, Index);
                HasPending = false;
                if (Next == 0) {
                    Complete = false;
                    break;
                }
                C = Next;
                ++Index;
            }
        }
        // Remembers the last cluster reached, also when the chain ended early, so that the next
        // read starts from there. Index 0 needs no entry, as it is the first cluster anyway.
        if (Valid && Index > 0) {
            Cursor.ClusterIndex = Index;
            Cursor.Cluster = C;
        }
    }
} catch (...) {
    // Data that could not be read whole is not handed on as if it were.
    AResult.clear();
}

// Lists the runs of neighbouring clusters as start sector within the volume, position in the file
// in sectors, and sector count. If the chain ends early, the runs add up to less than the file's
// size.
void TexFAT::GetFileFragments(TFile& AFile, TFileFragments& AResult)
try {
    AResult.clear();
    TVolume Volume;
    const TFileInfo& Info = AFile.FileInfo;
    if (!OpenVolume(DriveOf(Info.aDriveNumber), 0, Volume))
        return;
    // Cluster 0 (an empty file) has no sectors.
    if (Info.FirstCluster < 0 || !IsHeapCluster(Volume, static_cast<uint64_t>(Info.FirstCluster)))
        return;
    const int64_t Total = Info.aSize > 0 ? (Info.aSize - 1) / Volume.BytesPerSector + 1 : 0;
    uint32_t C = static_cast<uint32_t>(Info.FirstCluster);
    // A chain that loops is cut before it repeats, so that no cluster is listed twice.
    const int64_t Limit = Info.blnFragmented ? ChainLimit(Volume, C, Total / Volume.SectorsPerCluster + 1)
                                             : std::numeric_limits<int64_t>::max();
    uint32_t Previous = C;
    int64_t Position = 0;
    int64_t Run = 0;
    bool First = true;
    for (int64_t Index = 0;; ++Index) {
        // With the heap at 4096 and 64 sectors per cluster, a file of 150 sectors in clusters 5, 6
        // and 9 gives two runs: 128 sectors from 4288 and 22 from 4544.
        if (First || C != Previous + 1) {
            AResult.push_back({ClusterSector(Volume, C), Position, 0});
            Run = 0;
        }
        First = false;
        Previous = C;
        // The last cluster counts only with the sectors the file still needs, here 150 - 128 = 22.
        if (Position + Volume.SectorsPerCluster >= Total) {
            Run += Total - Position;
            AResult.back().SectorCount = Run;
            break;
        }
        Run += Volume.SectorsPerCluster;
        Position += Volume.SectorsPerCluster;
        AResult.back().SectorCount = Run;
        uint32_t Next = 0;
        if (Index + 1 >= Limit) {
            Next = 0;
        } else if (Info.blnFragmented) {
            Next = GetNextCluster(Volume, C);
            if (Next == C)
                Next = 0;
        } else if (IsHeapCluster(Volume, uint64_t(C) + 1)) {
            Next = C + 1;
        }
        // The chain ends before the size is covered: the runs found so far.
        if (Next == 0)
            break;
        C = Next;
        ProcessMessages();
    }
} catch (...) {
}

// Rounds the size up to whole clusters: 40,000 bytes in 32 KiB clusters take 65,536. An empty
// file, an unknown drive or an unknown geometry gives the plain size back; that test also comes
// before the division by the cluster size.
int64_t TexFAT::GetSizeOnDisk(const TFile& AFile) const
try {
    const TFileInfo& Info = AFile.FileInfo;
    if (Drives == nullptr || Drives->IsWrongNumber(Info.aDriveNumber))
        return Info.aSize;
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Info.aDriveNumber)];
    const int64_t ClusterBytes = int64_t(Drive.BytesPerSector) * Drive.exFATInfo.SectorsPerCluster;
    if (Drive.BytesPerSector <= 0 || Drive.exFATInfo.SectorsPerCluster <= 0 || Info.aSize <= 0)
        return Info.aSize;
    return (Info.aSize - 1) / ClusterBytes * ClusterBytes + ClusterBytes;
} catch (...) {
    return AFile.FileInfo.aSize;
}

// ---------------------------------------------------------------------------------------------
// The reader table
// ---------------------------------------------------------------------------------------------

void RegisterExFATReader(TDrives& ADrives)
{
    RegisterReader(ADrives, {fsExFAT}, atExFAT, exFAT);
    // Only directory sectors are looked into: one opening with a file entry set, or (the root) with
    // the volume label; either may be in use or deleted.
    TPartRecHooks& PartRec = ADrives.PartRecHooks[atExFAT];
    // These first bytes have to agree with IsDirectoryStart: a new volume is opened by an ordinary
    // folder alone, while the sector scan also accepts the label that begins a root.
    PartRec.NewDriveFirstBytes.reset().set(cTypeFile).set(cTypeFileDeleted);
    PartRec.SectorFirstBytes.reset().set(cTypeFile).set(cTypeFileDeleted).set(cTypeLabel).set(cTypeLabelDeleted);
    SetBootSectorStart(PartRec);
}

void FreeExFATReader()
{
    FreeReader(exFAT);
}
