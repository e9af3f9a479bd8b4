// Shared records and enumerations of the engine and the user interface: drives, found files,
// RAID layouts, the per-file-system and per-container info records, and the records of views,
// previews and wizards.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Day number counted from 30 December 1899, time of day as fraction.
using TDateTime = double;
// A growable array of bytes; an empty buffer has length 0.
using TBytes = std::vector<uint8_t>;

// A set over an enumeration: bit n stands for the member with ordinal n.
template <typename E, typename TStorage>
struct TEnumSet
{
    // Bits that belong to no member are not filtered out. They count in Empty and in ==, so a
    // value given to FromBits should hold member bits only.
    TStorage Bits = 0;

    constexpr TEnumSet() = default;
    // Starts from the empty set and adds the members one by one; a repeated member changes
    // nothing. TDriveTypes{dtPhysical, dtRaid} sets bits 0 and 5, which gives 33.
    constexpr TEnumSet(std::initializer_list<E> AMembers)
    {
        for (E Member : AMembers)
            Include(Member);
    }
    // The way in for a stored or computed bit word; the operators below use it too. The word is
    // taken as it is.
    static constexpr TEnumSet FromBits(TStorage ABits)
    {
        TEnumSet Result;
        Result.Bits = ABits;
        return Result;
    }
    static constexpr TStorage Bit(E AMember)
    {
        // The range is tested before the shift, since a shift by the full width or more is
        // undefined. A member that does not fit gets the value 0: with 8-bit storage ordinal 3
        // gives 8 and ordinal 8 gives 0. Include then does nothing and Contains is false, without
        // an error, so the storage must grow with the enumeration.
        const unsigned Ordinal = static_cast<unsigned>(AMember);
        return Ordinal < sizeof(TStorage) * 8 ? static_cast<TStorage>(TStorage(1) << Ordinal) : TStorage(0);
    }
    constexpr bool Contains(E AMember) const { return (Bits & Bit(AMember)) != 0; }
    constexpr void Include(E AMember) { Bits = static_cast<TStorage>(Bits | Bit(AMember)); }
    // For narrow storage ~ works on int and sets the high bits as well; the "and" with Bits
    // removes them and the cast brings the result back to the storage type. A member that is not
    // in the set leaves it unchanged.
    constexpr void Exclude(E AMember) { Bits = static_cast<TStorage>(Bits & ~Bit(AMember)); }
    constexpr bool Empty() const { return Bits == 0; }
    // True when at least one member is shared. An empty set intersects nothing, not even itself.
    constexpr bool Intersects(TEnumSet AOther) const { return (Bits & AOther.Bits) != 0; }
    constexpr TEnumSet operator|(TEnumSet AOther) const { return FromBits(static_cast<TStorage>(Bits | AOther.Bits)); }
    constexpr TEnumSet operator&(TEnumSet AOther) const { return FromBits(static_cast<TStorage>(Bits & AOther.Bits)); }
    // Set difference: the members of this set that AOther lacks. Members found only in AOther have
    // no effect.
    constexpr TEnumSet operator-(TEnumSet AOther) const { return FromBits(static_cast<TStorage>(Bits & ~AOther.Bits)); }
    constexpr bool operator==(const TEnumSet&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Drive and file records
// ---------------------------------------------------------------------------------------------

enum TDriveType : uint8_t
{
    // A drive holds these as a set, so several can apply at once. The ordinals are bit positions:
    // 14 members use bits 0 to 13 of the 16, and inserting one in the middle changes the meaning
    // of stored bits.
    dtPhysical,
    dtVolume,
    dtRemovable,
    dtWSS,
    dtLVM,
    dtRaid,
    dtXRaid,
    dtRaidZ,
    dtFound,
    dtMounted,
    dtVirtual,
    dtNeedsAccess,
    dtVM,
    dtHidden
};
using TDriveTypes = TEnumSet<TDriveType, uint16_t>;

// Nine members, so 8-bit storage would be too small: ptAppleRaid has ordinal 8 and would be
// dropped without a message.
enum TPartitionType : uint8_t
{
    ptBoot,
    ptPrimary,
    ptLogical,
    ptEFI,
    ptReserved,
    ptRecovery,
    ptLdmMetadata,
    ptLdmData,
    ptAppleRaid
};
using TPartitionTypes = TEnumSet<TPartitionType, uint16_t>;

// A single value, not a set: code that asks whether the system reported a drive has to accept both
// rtBySystem and rtBySystemAndMBR.
enum TReceivedType : uint8_t
{
    rtUnknown,
    rtBySystem,
    rtByMBR,
    rtBySystemAndMBR,
    rtByUnallocatedSpace,
    rtAutodetected
};

// fsUFS1 has ordinal 16, which is why the set needs 32 bits. fsUnknown takes bit 0 like a real
// member, so a set that holds it alone is not Empty.
enum TFileSystem : uint8_t
{
    fsUnknown,
    fsFAT12,
    fsFAT16,
    fsFAT32,
    fsExFAT,
    fsNTFS,
    fsReFS,
    fsAPFS,
    fsHFS,
    fsExt2,
    fsExt3,
    fsExt4,
    fsXFS,
    fsBtrfs,
    fsReiserFS,
    fsZFS,
    fsUFS1,
    fsUFS2,
    fsVMFS,
    fsHikvisionFS
};
using TFileSystems = TEnumSet<TFileSystem, uint32_t>;

// The ordinals rise from none to full, so the order of the members matters to code that compares
// them with < or >.
enum TAnalyseInformation : uint8_t
{
    aiNone,
    aiPartial,
    aiFull
};

// The capacity is the product of the four counts and easily passes 32 bits: 1024 x 255 x 63 x 512
// is 8,422,686,720 bytes. Start the multiplication with Cylinders, the one 64-bit field, so that
// the whole product is computed in 64 bits.
struct TDiskGeometry
{
    int64_t Cylinders = 0;
    uint32_t MediaType = 0;
    uint32_t TracksPerCylinder = 0;
    uint32_t SectorsPerTrack = 0;
    uint32_t BytesPerSector = 0;
};

// A drive's index of its found files: for every parent identifier, the file indexes of the
// entries under it in the order they were added, ordered by the identifier. A map rather than a
// sorted array, so that a new parent costs no shift of the parents after it.
using TParentFiles = std::vector<int64_t>;
using TParentClusters = std::map<int64_t, TParentFiles>;

// 26 members take bits 0 to 25 of the 32-bit set. There is room for six more before TEnumSet
// begins to ignore new ones.
enum TRaidManufacturer : uint8_t
{
    rmUnknown,
    rm3Ware,
    rmAdaptec,
    rmApple,
    rmAreca,
    rmDawicontrol,
    rmDDF,
    rmDell,
    rmFujitsu,
    rmHP,
    rmIBM,
    rmIntel,
    rmLinux,
    rmLSILogic,
    rmNEC,
    rmNvidia,
    rmOracle,
    rmPanasonic,
    rmPromise,
    rmSilicon,
    rmUnraid,
    rmVia,
    rmVinum,
    rmVMware,
    rmWindows,
    rmZFS
};
using TRaidManufacturers = TEnumSet<TRaidManufacturer, uint32_t>;

enum TRaidStatus : uint8_t
{
    rsUnknown,
    rsGood,
    rsRecoverable,
    rsBroken
};

// The set of types is a vector, not a TEnumSet: it keeps an order and can hold a type twice. These
// enumerators share one scope with the rt names of TReceivedType and TRecoveryType, so a new name
// must differ from those as well.
enum TRaidType : uint8_t
{
    rtAuto,
    rt0,
    rt1,
    rt4,
    rt5,
    rt6,
    rt1e,
    rt5e,
    rt5ee,
    rt01,
    rt10,
    rt50,
    rt60,
    rtRaidz,
    rtRaidz2,
    rtRaidz3,
    rtUnraid,
    rtUnraidDP,
    rtJbod
};
using TRaidTypes = std::vector<TRaidType>;

enum TRaidBlockOrder : uint8_t
{
    rboNone,
    rboNear,
    rboInterleaved,
    rboFar,
    rboLeftParity,
    rboRightParity,
    // In the usual naming, "left" moves the parity from the last disk towards the first, and
    // "synchronous" starts a row's data on the disk after the parity. With four disks the second
    // row is D4 D5 P D3 for left synchronous and D3 D4 P D5 for left asynchronous.
    rboLeftSynchronous,
    rboLeftAsynchronous,
    rboRightSynchronous,
    rboRightAsynchronous,
    rboLeftSynchronousQP,
    rboLeftAsynchronousQP,
    rboRightSynchronousQP,
    rboRightAsynchronousQP,
    rboLeftSynchronousP_Q,
    rboLeftAsynchronousP_Q,
    rboLeftSynchronous_QRight,
    rboLeftAsynchronous_QRight,
    rboRightSynchronous_QRight,
    rboRightAsynchronous_QRight,
    rboPLeft_QRight,
    rboHP,
    rboAreca
};
using TRaidBlockOrders = TEnumSet<TRaidBlockOrder, uint32_t>;

// Its prefix is the one of TRaidBlockOrder, whose names lie in the same scope. The two types are
// distinct all the same: rboNone is a block order and rboAuto a byte order, both with ordinal 0.
enum TRaidByteOrder : uint8_t
{
    rboAuto,
    rboStandard,
    rbo4ByteReverse
};
using TRaidByteOrders = TEnumSet<TRaidByteOrder, uint8_t>;

struct TRaidDisk
{
    // When set, DriveNumber plays no part in IsPresent: the member counts as present even with a
    // negative number.
    bool IsParentDrive = false;
    // A negative number marks a missing member. The default 0 is a valid drive number, so a fresh
    // record already counts as present; a gap in the array has to be set to a negative number
    // explicitly.
    int32_t DriveNumber = 0;
    int64_t Offset = 0;
    int64_t Size = 0;

    // A member is present when it is the parent drive itself or a drive of the list.
    bool IsPresent() const { return IsParentDrive || DriveNumber >= 0; }
};
using TRaidDisks = std::vector<TRaidDisk>;

// One complete layout. It serves whole drives as well as single segments of Storage Spaces and LVM
// volumes. A copy duplicates the member list too. A PRaidInfo into a TRaidsInfo stops being valid
// when that vector grows.
struct TRaidInfo
{
    TRaidManufacturer Manufacturer = rmUnknown;
    TRaidStatus Status = rsUnknown;
    TRaidType RaidType = rtAuto;
    TRaidBlockOrder BlockOrder = rboNone;
    int32_t BlockSize = 0;
    int32_t DisksInGroup = 0;
    bool ParityGroupOffset = false;
    int32_t RotateParity = 0;
    int32_t RotateFirstParity = 0;
    bool ParityQAbsoluteDiskNumbers = false;
    int32_t UnraidDiskNumber = 0;
    int32_t BytesPerSector = 0;
    TRaidByteOrder ByteOrder = rboAuto;
    std::string Name;
    int64_t Size = 0;
    TRaidDisks Disks;
};
using PRaidInfo = TRaidInfo*;
using TRaidsInfo = std::vector<TRaidInfo>;

// Plain flags that start false, so a reader sets those it finds and need not clear the others.
struct TAtributes
{
    bool blnReadOnly = false;
    bool blnHidden = false;
    bool blnSystem = false;
    bool blnArchive = false;
    bool blnCompressed = false;
    bool blnEncrypted = false;
};

enum TFirstClusterInfo : uint8_t
{
    fciNormal,
    fciUnknown,
    fciSector
};

// A decoded image: 32-bit pixels, rows top to bottom, bytes R, G, B, A. The user interface
// converts it at its edge; the engine only holds it.
struct TBitmap
{
    // Nothing here ties the sizes to the pixel buffer, so whoever fills the record keeps Pixels at
    // Width x Height x 4 bytes. In an image 100 wide, pixel 3 of row 2 begins at byte (2 x 100 +
    // 3) x 4 = 812. Compute such offsets in 64 bits: 32768 x 16384 x 4 no longer fits in int32_t.
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<uint8_t> Pixels;
};
// A read position over bytes that another object owns (the preview's fetched data): reading it
// never copies the bytes into a second buffer.
struct TMemoryStream
{
    // Not owned: the vector must outlive its use here. The pointer goes to the vector itself and
    // not to its data, so it survives a reallocation of the contents.
    const std::vector<uint8_t>* Bytes = nullptr;
    int64_t Position = 0;

    // Asked anew at every read, so a change in the vector's length counts at once. A stream
    // without bytes has size 0 and reads as ended.
    int64_t Size() const { return Bytes == nullptr ? 0 : static_cast<int64_t>(Bytes->size()); }
    // Copies up to ACount bytes from the position on and moves past them; the number copied.
    int64_t Read(void* ABuffer, int64_t ACount)
    {
        // Limits the request to what is left. With 10 bytes, position 8 and a request for 5 it
        // gives 2; at position 12 the rest is -2 and the outer max makes it 0. A negative request
        // also ends as 0.
        const int64_t Count = std::max<int64_t>(0, std::min<int64_t>(ACount, Size() - Position));
        // The test also keeps a stream without bytes from following its null pointer.
        if (Count > 0)
            std::memcpy(ABuffer, Bytes->data() + Position, static_cast<size_t>(Count));
        Position += Count;
        return Count;
    }
    // Lets go of the bytes without touching them, as they belong to another object.
    void Clear()
    {
        Bytes = nullptr;
        Position = 0;
    }
};

// The image is shared: copying a file record with its thumbnail copies the pointer, not the
// pixels, so a change to the bitmap shows in all copies.
struct TThumbnail
{
    bool Received = false;
    bool Broken = false;
    bool PasswordProtected = false;
    std::shared_ptr<TBitmap> Image;
    std::string Text;
};

// The default 0 is itself a date, 30 December 1899, so an unset stamp cannot be told from that
// day. For scale, 1.5 is noon of 31 December 1899.
struct TTimeStamp
{
    TDateTime dtCreated = 0;
    TDateTime dtModified = 0;
    TDateTime dtAccessed = 0;
    TDateTime dtMetadataModified = 0;
};

// The defaults are the cleared state of a found file for drive 0.
struct TFileInfo
{
    bool blnFolder = true;
    bool blnDeleted = false;
    TAtributes Atributes;
    bool aDeepAnalyse = false;
    // 0 is a real drive number, so a record left at its defaults already points to drive 0;
    // InnerDriveNumber begins at -1 instead.
    int32_t aDriveNumber = 0;
    int32_t InnerDriveNumber = -1;
    // Negative values are reserved for the pseudo-folders declared below: a raw number of -8
    // stored here would look like cRootCluster.
    int64_t FirstCluster = 0;
    // -1 stands for "not set", because sector 0 is a real sector. DataStartingSector follows the
    // same rule.
    int64_t FirstSector = -1;
    int32_t OffsetInSector = 0;
    int64_t aSize = 0;
    int64_t DefaultSize = 0;
    std::string strName;
    TFirstClusterInfo FirstClusterInfo = fciNormal;
    std::vector<int64_t> FirstClusters;
    bool FirstClustersChanged = false;
    int64_t DataStartingSector = -1;
    int64_t JournalPosition = 0;
    bool blnFragmented = false;
    int32_t IconIndex = -1;
    TThumbnail Thumbnail;
    TTimeStamp TimeStamp;
};

// A PFile into a TFileArray stops being valid when the array grows. Keep the file index instead,
// as the parent index of a drive does.
struct TFile
{
    int64_t ParentCluster = 0;
    TFileInfo FileInfo;
};
using PFile = TFile*;
using TFileArray = std::vector<TFile>;

// Special values of FirstCluster and ParentCluster that mark the pseudo-folders.
constexpr int64_t cUnselectedCluster = -1;
// Has the same value as cUnselectedCluster; the field it stands in tells them apart. Both cannot
// be cases of one switch.
constexpr int64_t cPseudoEntryParent = -1;
constexpr int64_t cUnresolvedCustomFolder = -2;
// The values below are part of the same number space as real cluster identifiers, so a new
// pseudo-folder needs a negative number that is still free and lies above cDeepAnalyseKindBase.
constexpr int64_t cRootCluster = -8;
constexpr int64_t cSystemDataCluster = -9;
constexpr int64_t cLostAndFoundCluster = -10;
constexpr int64_t cDeepAnalyseCluster = -11;
// The folder of file kind k (a row of the signature table) of the signature search.
constexpr int64_t cDeepAnalyseKindBase = -100;
// Kind 0 gives -100 and kind 7 gives -107; cDeepAnalyseKindBase minus the cluster turns it back.
// From -100 downwards the numbers belong to kinds. AKind must not be negative: -89 would give -11,
// which is cDeepAnalyseCluster.
constexpr int64_t DeepAnalyseKindCluster(int32_t AKind)
{
    return cDeepAnalyseKindBase - AKind;
}

// Maps a run of file sectors to the drive. A fragment with the values 1000, 16 and 8 covers file
// sectors 16 to 23, and file sector 20 lies at drive sector 1000 + (20 - 16) = 1004.
struct TFileFragment
{
    int64_t FirstSectorInDrive = 0;
    int64_t FirstSectorInFile = 0;
    int64_t SectorCount = 0;
};
using TFileFragments = std::vector<TFileFragment>;

// With the defaults nothing is chosen. AllFiles is a flag of its own: setting the kinds one by one
// does not set it.
struct TFileFilter
{
    bool Existing = false;
    bool Deleted = false;
    bool AllFiles = false;
    bool Archive = false;
    bool Audio = false;
    bool Database = false;
    bool Document = false;
    bool Image = false;
    bool Video = false;
};

struct TADS
{
    int64_t aType = 0;
    int64_t aSize = 0;
    bool IsSystem = false;
    std::string sType;
    std::string Name;
};
using TADSDynArray = std::vector<TADS>;

// The handle is a plain number here, so copying or destroying the record neither duplicates nor
// closes it.
struct TReadSectorInfo
{
    std::string LastDrive;
    uint64_t hFile = 0;
};

// Big-endian has ordinal 0 and is the default in the ZFS and UFS records. A record that was not
// filled therefore claims big-endian, which is not a finding about the disk.
enum TByteOrder : uint8_t
{
    boBigEndian,
    boLittleEndian
};

// Start is 64-bit, so Start + Size is computed in 64 bits although Size is not.
struct TAnalysedBlock
{
    int64_t Start = 0;
    uint32_t Size = 0;
};
using TAnalysedBlocks = std::vector<TAnalysedBlock>;

struct TDetailItem
{
    std::string Caption;
    std::string Value;
};
using TDetailItems = std::vector<TDetailItem>;

// Details have two levels: captioned groups, and the caption and value pairs within them. The
// order of both vectors is the one in which they were added.
struct TDetail
{
    std::string Caption;
    TDetailItems Items;
};
using TDetails = std::vector<TDetail>;

enum TCustomFolderType : uint8_t
{
    cftDesktop,
    cftDocuments,
    cftDownloads,
    cftMusic,
    cftPictures,
    cftVideo,
    cftFolder
};

enum TViewStyle : uint8_t
{
    vsDisks,
    vsThumbnails,
    vsLargeIcons,
    vsIcons,
    vsList,
    vsDetails,
    vsTiles
};

// Shares the rt prefix and its scope with TReceivedType and TRaidType; the names of the three
// enumerations must stay distinct.
enum TRecoveryType : uint8_t
{
    rtSave,
    rtCreateZIP,
    rtUploadFTP
};

// ---------------------------------------------------------------------------------------------
// FAT, exFAT, NTFS and ReFS records
// ---------------------------------------------------------------------------------------------

struct TFATInfo
{
    int32_t SectorsPerCluster = 0;
    int32_t FATCount = 0;
    uint32_t FATFirstSector = 0;
    uint32_t FATSize = 0;
    // FAT12 and FAT16 keep the root folder in a fixed run of sectors with a limited number of
    // entries. On FAT32 it is an ordinary cluster chain, for which RootDirFirstCluster is the
    // starting point.
    uint32_t RootDirFirstSector = 0;
    uint32_t RootDirFirstCluster = 0;
    uint32_t RootDirMaxFiles = 0;
    // FAT numbers its data clusters from 2, so cluster N begins at DataFirstSector + (N - 2) x
    // SectorsPerCluster. With 8192 and 8, cluster 5 begins at sector 8216.
    uint32_t DataFirstSector = 0;
    // The 32-bit elements are wide enough for the entries of FAT12, FAT16 and FAT32 alike. A table
    // takes 4 bytes an entry in memory even when the disk uses 12 bits.
    std::vector<uint32_t> FATTable;
    uint32_t LastSector = 0;
    uint32_t LastCluster = 0;
    std::vector<int64_t> WaitingSectors;
};

struct TexFATInfo
{
    int32_t SectorsPerCluster = 0;
    int32_t FATCount = 0;
    uint32_t FATFirstSector = 0;
    uint32_t FATSize = 0;
    uint32_t DataFirstSector = 0;
    // exFAT also numbers clusters from 2: a count of 1000 means that clusters 2 to 1001 are valid,
    // not 0 to 999.
    uint32_t ClusterCount = 0;
    uint32_t RootDirFirstCluster = 0;
    uint32_t RootDirFirstSector = 0;
    uint32_t LastSector = 0;
    uint32_t LastCluster = 0;
    std::vector<int64_t> WaitingSectors;
};

// The offset matters where a sector is larger than a record: with 4096-byte sectors four records
// of 1024 bytes share one, and the sector alone would not tell them apart.
struct TMFTRecord
{
    int64_t Sector = 0;
    int32_t Offset = 0;
};

// One run of a non-resident NTFS attribute: Length clusters from cluster VCN of the attribute's
// data, at cluster LCN of the volume (-1 for a sparse run, which has no clusters on disk).
struct TNTFSRun
{
    // A run covers VCN to VCN + Length - 1. With VCN 8, LCN 500 and Length 4, cluster 10 of the
    // data lies at cluster 502 of the volume. Test LCN for -1 before this sum, or a sparse run
    // would lead to real clusters.
    int64_t VCN = 0;
    int64_t LCN = 0;
    int64_t Length = 0;
    bool operator==(const TNTFSRun&) const = default;
};

struct TPartRecMFT
{
    int64_t MFTNumber = 0;
    int64_t SectorNumber = 0;
};

// The unpacked form of a waiting file, taken by push_back and given back by operator[]. A new
// field has to be added here, in TEntry, and in both of those methods; one forgotten place
// silently yields the default value.
struct TUnknownFirstClusterFile
{
    bool blnFolder = false;
    bool blnDeleted = false;
    int32_t aDriveNumber = 0;
    int64_t ParentCluster = 0;
    int64_t FirstCluster = 0;
    int64_t FirstSector = 0;
    int32_t OffsetInSector = 0;
    int64_t aSize = 0;
    int64_t DataStartingSector = 0;
    std::string strName;
    TAtributes Atributes;
    TFirstClusterInfo FirstClusterInfo = fciNormal;
    TTimeStamp TimeStamp;
};

// The waiting files of a drive, kept compactly (a disk can leave millions): the fields of each
// file in a fixed record, the names one after another in one arena.
class TUnknownFirstClusterFiles
{
public:
    // The widest fields come first, which avoids gaps between them. With the usual 64-bit layout
    // an entry takes 104 bytes plus its name, so a million files need about 104 MB for the
    // records.
    struct TEntry
    {
        int64_t ParentCluster = 0;
        int64_t FirstCluster = 0;
        int64_t FirstSector = 0;
        int64_t aSize = 0;
        int64_t DataStartingSector = 0;
        TTimeStamp TimeStamp;
        // A byte offset into FNames, in 64 bits because the names of millions of files together
        // can pass 4 GiB. The names have no terminator, so NameLength is needed to find the end.
        uint64_t NameStart = 0;
        int32_t aDriveNumber = 0;
        int32_t OffsetInSector = 0;
        uint32_t NameLength = 0;
        TAtributes Atributes;
        TFirstClusterInfo FirstClusterInfo = fciNormal;
        bool blnFolder = false;
        bool blnDeleted = false;
    };

    size_t size() const { return FEntries.size(); }
    bool empty() const { return FEntries.empty(); }
    // Gives the memory back (an assignment of an empty string may keep it).
    void clear()
    {
        std::vector<TEntry>().swap(FEntries);
        std::string().swap(FNames);
    }
    // Shrinking drops records but leaves their names in the arena; later names are added after
    // them and the stored offsets stay right. Growing adds default records, whose names read as
    // empty. Unlike push_back, a lack of memory reaches the caller as an exception.
    void resize(size_t ACount) { FEntries.resize(ACount); }
    // False when there was no room for it (nothing is kept then).
    bool push_back(const TUnknownFirstClusterFile& AFile)
    {
        TEntry Entry;
        Entry.ParentCluster = AFile.ParentCluster;
        Entry.FirstCluster = AFile.FirstCluster;
        Entry.FirstSector = AFile.FirstSector;
        Entry.aSize = AFile.aSize;
        Entry.DataStartingSector = AFile.DataStartingSector;
        Entry.TimeStamp = AFile.TimeStamp;
        Entry.aDriveNumber = AFile.aDriveNumber;
        Entry.OffsetInSector = AFile.OffsetInSector;
        Entry.Atributes = AFile.Atributes;
        Entry.FirstClusterInfo = AFile.FirstClusterInfo;
        Entry.blnFolder = AFile.blnFolder;
        Entry.blnDeleted = AFile.blnDeleted;
        // Taken before the append, when the end of the arena is where the new name will start.
        // After "a.txt" at 0, the next name starts at 5. The value is also the point to return to
        // on failure.
        Entry.NameStart = FNames.size();
        // A name too long for the 32-bit length is cut off at the limit instead of having its
        // length wrap round to a small number.
        Entry.NameLength = static_cast<uint32_t>(std::min<size_t>(AFile.strName.size(), UINT32_MAX));
        // Both containers may need to grow, and both steps must succeed or leave no trace. The
        // name goes first because the entry is useless without it.
        try {
            FNames.append(AFile.strName, 0, Entry.NameLength);
            FEntries.push_back(Entry);
        } catch (...) {
            // Removes the name when adding the entry failed. If the append itself failed, the
            // arena still has its old length and this changes nothing.
            FNames.resize(static_cast<size_t>(Entry.NameStart));
            return false;
        }
        return true;
    }
    // The reference lets the caller change a record in place. It is valid until the next
    // push_back, resize or clear, and AIndex must be below size(). NameStart and NameLength must
    // go on describing a range of the arena.
    TEntry& Entry(size_t AIndex) { return FEntries[AIndex]; }
    const TEntry& Entry(size_t AIndex) const { return FEntries[AIndex]; }
    std::string Name(size_t AIndex) const
    {
        const TEntry& E = FEntries[AIndex];
        // An empty name added last starts exactly at the end of the arena, and a default record
        // may refer to an arena that is empty. Both give an empty text here; substr would throw
        // for a start beyond the end.
        if (E.NameStart >= FNames.size())
            return {};
        return FNames.substr(static_cast<size_t>(E.NameStart), E.NameLength);
    }
    // A full copy of one waiting file.
    TUnknownFirstClusterFile operator[](size_t AIndex) const
    {
        // Builds the whole record, with a newly allocated name. A loop over many files that needs
        // just a few fields is cheaper through Entry, which copies nothing.
        const TEntry& E = FEntries[AIndex];
        TUnknownFirstClusterFile File;
        File.blnFolder = E.blnFolder;
        File.blnDeleted = E.blnDeleted;
        File.aDriveNumber = E.aDriveNumber;
        File.ParentCluster = E.ParentCluster;
        File.FirstCluster = E.FirstCluster;
        File.FirstSector = E.FirstSector;
        File.OffsetInSector = E.OffsetInSector;
        File.aSize = E.aSize;
        File.DataStartingSector = E.DataStartingSector;
        File.strName = Name(AIndex);
        File.Atributes = E.Atributes;
        File.FirstClusterInfo = E.FirstClusterInfo;
        File.TimeStamp = E.TimeStamp;
        return File;
    }
    // The bytes the list holds (records and names).
    size_t Capacity() const { return FEntries.capacity() * sizeof(TEntry) + FNames.capacity(); }

private:
    std::vector<TEntry> FEntries;
    // The arena is addressed by offsets stored in FEntries, so it may be extended at the end, but
    // removing or inserting bytes in the middle would shift the names of later files.
    std::string FNames;
};

struct TNTFSLogInfo
{
    int64_t FileSize = 0;
    uint32_t PageSize = 0;
    uint16_t LogPageDataOffset = 0;
};

struct TNTFSInfo
{
    int32_t SectorsPerCluster = 0;
    // The usual size; other volumes have 4096. The value turns a record number into a position:
    // record 10 lies at byte 10240 of the $MFT data, which with 4096-byte clusters is byte 2048 of
    // cluster 2.
    int32_t MFTRecordSize = 1024;
    int64_t MFTFirstSector = 0;
    std::vector<TMFTRecord> MFTStructure;
    // The runs of the $MFT's data, ascending by VCN: record N lies at byte N x MFTRecordSize of
    // that data, so a record split over two runs is read from both.
    std::vector<TNTFSRun> MFTRuns;
    std::vector<TPartRecMFT> PartRecMFTStructure;
    std::vector<uint8_t> MFTUsage;
    bool IsMFTStructureFilled = false;
    bool IsClustersUsageFilled = false;
    // Held by value, so copying a drive record copies the entire waiting list.
    TUnknownFirstClusterFiles UnknownFirstClusterFiles;
    bool SystemDataFolderAdded = false;
    bool CanBeTruncated = true;
    // -1 because record 0 exists: it is the $MFT itself.
    int64_t LastMFTNumber = -1;
    TNTFSLogInfo LogInfo;
    std::vector<TBytes> LogMFTs;
};

struct TReFSCheckpoint
{
    // The braces set the 13 values to 0. A std::array of integers without them would begin with
    // undefined contents, which is why the TUUID fields have them too.
    std::array<int64_t, 13> Pointers{};
};

struct TReFSContainerValue
{
    int64_t BandID = 0;
    int64_t Offset = 0;
};

struct TReFSContainerTable
{
    int64_t BandSize = 0;
    std::vector<TReFSContainerValue> Values;
};

struct TReFSObjectIDValue
{
    bool Deleted = false;
    int64_t ID = 0;
    int64_t Block = 0;
};

struct TReFSInfo
{
    bool IsVolumeHeaderCopy = false;
    int32_t SectorsPerCluster = 0;
    uint8_t FSMajorVersion = 0;
    uint8_t FSMinorVersion = 0;
    TReFSCheckpoint Checkpoint;
    TReFSContainerTable ContainerTable;
    std::vector<TReFSObjectIDValue> ObjectIDTable;
    std::vector<TReFSObjectIDValue> ObjectIDTableDeleted;
};

// ---------------------------------------------------------------------------------------------
// APFS, HFS+, ext and XFS records
// ---------------------------------------------------------------------------------------------

// 16 bytes in on-disk order.
using TUUID = std::array<uint8_t, 16>;

// One translation of an identifier. The lists of these pairs are plain vectors, so neither an
// order nor unique ObjectID values are guaranteed by the type.
struct TAPFSID
{
    int64_t ObjectID = 0;
    int64_t NewID = 0;
};

// APFS volumes share the space of their container, so the block size stands once in TAPFSInfo,
// while the object map, the root and the encryption flag belong to the single volume.
struct TAPFSVolume
{
    int64_t SuperBlockSector = 0;
    int64_t ID = 0;
    TUUID UUID{};
    int64_t AllocBlockCount = 0;
    int64_t MapID = 0;
    int64_t RootID = 0;
    int64_t FilesCount = 0;
    int64_t FoldersCount = 0;
    bool Encrypted = false;
    std::string VolumeName;
    std::vector<TAPFSID> IDs;
};

struct TAPFSInfo
{
    bool IsContainerBroken = false;
    uint32_t BlockSize = 0;
    int64_t TotalBlockCount = 0;
    int64_t MapID = 0;
    TUUID UUID{};
    std::vector<TAPFSVolume> Volumes;
};

struct THFSJournal
{
    uint32_t Info = 0;
    int64_t Start = 0;
    int64_t Size = 0;
};

// Both fields are 32-bit, so a byte position needs a cast before multiplying: block 2,000,000 x
// 4096 is 8,192,000,000, which would wrap in 32 bits.
struct THFSFileExtent
{
    uint32_t Start = 0;
    uint32_t Count = 0;
};
using THFSFileExtents = std::vector<THFSFileExtent>;

// HFS+ finds these files through the volume header rather than through the catalog, which is
// itself one of them; hence their extents are kept apart from those of ordinary files.
struct THFSSystemFileExtents
{
    THFSFileExtents Extents;
    THFSFileExtents Catalog;
    THFSFileExtents Allocation;
    THFSFileExtents Startup;
    THFSFileExtents Attributes;
};

struct THFSInfo
{
    bool IsVolumeHeaderCopy = false;
    uint32_t BlockSize = 0;
    uint32_t TotalBlocks = 0;
    uint32_t FilesCount = 0;
    uint32_t FoldersCount = 0;
    TDateTime CreateDate = 0;
    THFSJournal Journal;
    THFSSystemFileExtents SystemFiles;
};

struct TExtXJournal
{
    uint32_t Inode = 0;
    int64_t Size = 0;
    uint32_t BlockSize = 0;
    uint32_t BlocksCount = 0;
    // These three flags decide the size and layout of the tags in the journal's descriptor blocks.
    // With a wrong flag the tags after the first are read from wrong positions.
    bool JBD2_FEATURE_INCOMPAT_64BIT = false;
    bool JBD2_FEATURE_INCOMPAT_CSUM_V2 = false;
    bool JBD2_FEATURE_INCOMPAT_CSUM_V3 = false;
};

struct TExtXGroup
{
    bool HasSuperBlockCopy = false;
    // With flexible block groups the bitmaps and inode tables of several groups lie together in
    // the first of them. The locations must therefore be taken from here and not worked out from
    // the group's number.
    int64_t BlockBitmapLocation = 0;
    int64_t InodeBitmapLocation = 0;
    int64_t InodesLocation = 0;
    int64_t DataLocation = 0;
    TBytes InodeBitmap;
    TBytes DataBitmap;
};
using TExtXGroups = std::vector<TExtXGroup>;

struct TExtXInfo
{
    int64_t SuperBlockSector = 0;
    uint32_t TotalInodeCount = 0;
    int64_t TotalBlockCount = 0;
    int64_t FreeBlockCount = 0;
    uint32_t BlockSize = 0;
    // Block B belongs to group (B - FirstDataBlock) / BlocksPerGroup. With 8192 blocks a group and
    // a first data block of 1, block 8192 is the last of group 0 and 8193 the first of group 1.
    uint32_t BlocksPerGroup = 0;
    // Inode numbers begin at 1, so inode N is in group (N - 1) / InodesPerGroup at position (N -
    // 1) % InodesPerGroup. With 8192 a group, inode 8193 is position 0 of group 1.
    uint32_t InodesPerGroup = 0;
    TDateTime LastMountTime = 0;
    std::string LastMountPath;
    uint16_t InodeSize = 0;
    uint32_t FlexibleBlockGroupsSize = 0;
    // The step from one descriptor to the next: descriptor 10 begins at byte 320 with 32-byte
    // records and at byte 640 with the 64-byte records of 64-bit ext4.
    uint16_t GroupDescriptorsRecordSize = 0;
    bool InodesExtendedAttributes = false;
    TExtXJournal Journal;
    std::vector<TExtXGroup> Groups;
    // The first block of group 0 (the superblock's first-data-block field): 1 on volumes of
    // 1 KiB blocks, whose groups then begin one block later than group x blocks per group.
    uint32_t FirstDataBlock = 0;
};

struct TXFSInfo
{
    int64_t SuperBlockSector = 0;
    uint8_t Version = 0;
    int64_t TotalBlockCount = 0;
    int64_t FreeBlockCount = 0;
    int64_t AllocatedInodes = 0;
    uint32_t BlockSize = 0;
    // XFS block addresses keep the group in their high bits, with the low part sized for a power
    // of two. For groups of 1000 blocks, block 5 of group 2 has the address 2 x 1024 + 5 = 2053
    // but is block 2005 of the volume, so an address must be split before it is used.
    uint32_t AGSize = 0;
    uint32_t AGCount = 0;
    uint16_t InodeSize = 0;
    uint16_t InodesPerBlock = 0;
    int64_t RootInode = 0;
    uint32_t DirectoryBlocks = 0;
    uint8_t BlockRelativePart = 0;
    uint8_t InodeRelativePart = 0;
    int64_t JournalBlock = 0;
    uint32_t JournalSize = 0;
    TUUID MetaUUID{};
    bool FlagInodeTypeInDir = false;
    // Time stamps are one 64-bit nanosecond count (the big-timestamp feature). Read from the
    // superblock with every analysis; the analysis-state file does not keep it.
    bool BigTime = false;
};

// ---------------------------------------------------------------------------------------------
// Btrfs, ReiserFS, ZFS, UFS, VMFS and DVR records
// ---------------------------------------------------------------------------------------------

struct TBtrfsDevItem
{
    int64_t ID = 0;
    int64_t TotalBytes = 0;
    int64_t BytesUsed = 0;
    TUUID UUID{};
    // The devices of one Btrfs volume have this value in common, while UUID tells the devices
    // apart.
    TUUID FSUUID{};
};

struct TBtrfsChunkItem
{
    int64_t DeviceID = 0;
    int64_t Offset = 0;
    TUUID DeviceUUID{};
};

// Translates a range of virtual addresses to devices. With AddressVirtual 1,000,000 and one item
// at Offset 3,000,000, address 1,200,000 lies at 3,200,000 on that device. With more items the
// RAID type, the block size and the group size decide which one holds the byte.
struct TBtrfsChunk
{
    int64_t AddressVirtual = 0;
    int64_t Size = 0;
    bool HasMetadata = false;
    uint32_t MinimalIO = 0;
    TRaidType RaidType = rtAuto;
    int32_t BlockSize = 0;
    int32_t DisksInGroup = 0;
    std::vector<TBtrfsChunkItem> Items;
};

// Btrfs numbers objects separately in each subvolume, so ObjectID alone is ambiguous: a lookup has
// to compare SubVolumeID as well.
struct TBtrfsID
{
    int64_t SubVolumeID = 0;
    int64_t ObjectID = 0;
    int64_t NewID = 0;
};

struct TBtrfsInfo
{
    TUUID UUID{};
    int64_t Root = 0;
    int64_t Chunck = 0;
    int64_t TotalBytes = 0;
    int64_t BytesUsed = 0;
    uint32_t SectorSize = 0;
    uint32_t NodeSize = 0;
    int64_t DevCount = 0;
    TBtrfsDevItem DevItem;
    // Btrfs tree addresses are virtual, so the chunk list must be complete before the trees can be
    // read through it.
    bool ChunksFilled = false;
    std::vector<TBtrfsChunk> Chunks;
    std::vector<TBtrfsID> IDs;
};

struct TReiserFSInfo
{
    int64_t SuperBlockSector = 0;
    // The count times the 16-bit BlockSize is a 32-bit product: 1,048,576 blocks of 4096 bytes
    // give exactly 0. Widen one factor first.
    uint32_t TotalBlockCount = 0;
    uint32_t FreeBlockCount = 0;
    uint32_t RootBlock = 0;
    uint32_t JournalBlock = 0;
    uint32_t JournalSize = 0;
    uint16_t BlockSize = 0;
    uint16_t TreeHeight = 0;
    uint16_t BitmapNumber = 0;
    uint16_t Version = 0;
};

enum TZFSVdevType : uint8_t
{
    zvDisk,
    zvMirror,
    zvRaidz,
    zvRaidz2,
    zvRaidz3
};

// A separate type from TZFSVdev, so the description has two levels: a top-level vdev and its
// direct children, which have none of their own.
struct TZFSVdevChild
{
    int32_t DriveNumber = 0;
    TZFSVdevType aType = zvDisk;
    int32_t Id = 0;
    uint64_t Guid = 0;
    std::string Path;
};

struct TZFSVdev
{
    int32_t DriveNumber = 0;
    TZFSVdevType aType = zvDisk;
    uint32_t Id = 0;
    uint64_t Guid = 0;
    int32_t BlockSize = 0;
    uint64_t Size = 0;
    std::string Path;
    std::vector<TZFSVdevChild> Children;
};

struct TZFSPool
{
    uint64_t PoolGuid = 0;
    uint64_t TopGuid = 0;
    uint64_t Guid = 0;
    std::string Name;
    // Independent of Vdevs.size(): the two can differ when fewer top-level vdevs are known than
    // the pool has.
    int32_t VdevChildren = 0;
    std::vector<TZFSVdev> Vdevs;
};

struct TZFSDVA
{
    uint32_t ASize = 0;
    uint8_t Grid = 0;
    uint32_t Vdev = 0;
    int64_t Offset = 0;
    // A gang address leads to a header that lists smaller blocks, not to the data itself, so it
    // has to be followed one step further.
    bool Gang = false;
};

struct TZFSBlkPtr
{
    // ZFS can store up to three copies of a block; if one cannot be read, another address may
    // still give the data.
    std::array<TZFSDVA, 3> DVA{};
    int32_t LSize = 0;
    int32_t PSize = 0;
    uint8_t Compression = 0;
    // For an embedded pointer the content stands in the pointer itself and goes to EmbededData.
    // The DVA entries are then no disk addresses and must not be read.
    bool IsEmbeded = false;
    uint8_t eType = 0;
    uint8_t aType = 0;
    // Level 0 points to data, a higher level to a block of further pointers.
    uint8_t Level = 0;
    TByteOrder ByteOrder = boBigEndian;
    uint64_t Birth = 0;
    uint64_t Fill = 0;
    TBytes EmbededData;
};

struct TZFSDirectBlkPtr
{
    uint64_t ItemNumber = 0;
    uint64_t ItemCount = 0;
    TZFSBlkPtr BlkPtr;
};

struct TZFSDataSet
{
    uint64_t Obj = 0;
    uint64_t ParentObj = 0;
    uint64_t RootObj = 0;
    int64_t FirstCluster = 0;
    std::string Name;
    std::vector<TZFSDirectBlkPtr> BlkPtrs;
};

struct TZFSInfo
{
    TZFSPool Pool;
    std::vector<TZFSDataSet> DataSets;
};

struct TUFSInfo
{
    int64_t SuperBlockSector = 0;
    TByteOrder ByteOrder = boBigEndian;
    uint32_t BaseOffsetDelta = 0;
    uint32_t BaseOffsetCycle = 0;
    uint32_t OffsetSuperblock = 0;
    uint32_t OffsetGroupDescriptor = 0;
    uint32_t OffsetInodes = 0;
    int64_t TotalBlocks = 0;
    uint32_t BlockSize = 0;
    uint32_t FragCount = 0;
    uint32_t TotalGroups = 0;
    uint32_t InodesPerGroup = 0;
    uint32_t BlocksPerGroup = 0;
    std::string Path;
};

struct TVMFSID
{
    int64_t ObjectID = 0;
    int64_t NewID = 0;
};

struct TVMFSInode
{
    bool Added = false;
    int64_t Id = 0;
    int64_t Pos = 0;
    int32_t iType = 0;
    int64_t Size = 0;
    int64_t BlockSize = 0;
    int64_t BlockCount = 0;
    TDateTime MTime = 0;
    TDateTime CTime = 0;
    TDateTime ATime = 0;
    int32_t ZLA = 0;
    std::vector<int64_t> Blocks;
    TBytes Data;
};

// The items lie in areas, each with its bitmap entries. With 200 items an entry and 16 entries an
// area, an area has 3200 items: item 5000 is number 1800 of area 1 and belongs to bitmap entry 9
// there.
struct TVMFSBitmapHeader
{
    int32_t ItemsPerBitmapEntry = 0;
    int32_t BmpEntriesPerArea = 0;
    int32_t HdrSize = 0;
    int32_t DataSize = 0;
    int32_t AreaSize = 0;
    int32_t TotalItems = 0;
    int32_t AreaCount = 0;
};

struct TVMFSSystemFile
{
    TVMFSInode Item;
    TVMFSBitmapHeader Header;
};

struct TVMFSExtent
{
    TVMFSID RootId;
    int64_t VMFSBaseSector = 0;
    int64_t DataBaseSector = 0;
    TUUID UUID{};
    std::string Name;
    int32_t DevBlockSize = 0;
    int64_t BlockSize = 0;
    TDateTime CTime = 0;
    TUUID LvmUUID{};
    int32_t FDCHeaderSize = 0;
    int32_t FDCBitmapCount = 0;
    int32_t SubblockSize = 0;
    TVMFSSystemFile sbcFile;
    TVMFSSystemFile pbcFile;
    TVMFSSystemFile pb2File;
    std::vector<TVMFSInode> Inodes;
    std::vector<TVMFSID> IDs;
};

struct TVMFSInfo
{
    int32_t Version = 0;
    TUUID VolUUID{};
    TUUID LvmUUID{};
    std::vector<TVMFSExtent> Extents;
};

struct THikvisionInfo
{
    bool MasterSectorCopy = false;
    int64_t SystemLogsOffset = 0;
    int64_t SystemLogsSize = 0;
    int64_t DataAreaOffset = 0;
    // The one 64-bit factor: it makes the product with the 32-bit DataBlockCount a 64-bit value.
    int64_t DataBlockSize = 0;
    uint32_t DataBlockCount = 0;
    int64_t HikBtree1Offset = 0;
    uint32_t HikBtree1Size = 0;
    int64_t HikBtree2Offset = 0;
    uint32_t HikBtree2Size = 0;
};

// ---------------------------------------------------------------------------------------------
// Storage Spaces, LVM and virtual-machine records
// ---------------------------------------------------------------------------------------------

struct TWSSSegment
{
    int64_t Offset = 0;
    int64_t Size = 0;
    TRaidInfo Raid;
};

// Every segment carries a whole layout of its own, so the parts of one volume may differ in RAID
// type, block size and drives.
struct TWSSInfo
{
    std::vector<TWSSSegment> Segments;
};

struct TLVMStripe
{
    int32_t DriveNumber = 0;
    int64_t StartingSector = 0;
};

struct TLVMThinItem
{
    // An item with offset 100, first sector 5000 and count 50 puts sector 120 at 5020. The default
    // FirstSector of 0 counts as allocated, so a hole needs a negative value set explicitly.
    int64_t OffsetSector = 0;
    // Negative: the sectors are not allocated and read as nothing.
    int64_t FirstSector = 0;
    int64_t SectorCount = 0;
};

struct TLVMThin
{
    int32_t DriveNumber = 0;
    std::vector<TLVMThinItem> Items;
};

struct TLVMSegment
{
    int64_t Offset = 0;
    int64_t Size = 0;
    // The three descriptions stand side by side and no field names the one that applies. An
    // untouched Stripe says drive 0, sector 0, which are valid values, so its contents alone do
    // not show that it is unused.
    TLVMStripe Stripe;
    TRaidInfo Raid;
    TLVMThin Thin;
};

struct TLVMInfo
{
    std::string Name;
    std::string ID;
    std::string Path;
    bool IsSimpleLVMOnRaid = false;
    bool IsVMOnLVM = false;
    std::vector<TLVMSegment> Segments;
};

// FirstSector and OffsetSector stand in the opposite order to TLVMThinItem. A brace list copied
// from one type to the other compiles and swaps the two positions.
struct TVMGrain
{
    int64_t FirstSector = 0;
    int64_t OffsetSector = 0;
    int64_t SectorCount = 0;
};

struct TVMFile
{
    std::string Path;
    int64_t FirstSector = 0;
    int64_t SectorCount = 0;
    std::vector<TVMGrain> Grains;
};

struct TVMSnapshot
{
    // -1 marks a snapshot without a parent; 0 could not, as it is a possible index.
    int32_t ParentSnapshot = -1;
    std::vector<TVMFile> Files;
};

struct TVMInfo
{
    std::vector<TVMSnapshot> Snapshots;
};

// ---------------------------------------------------------------------------------------------
// The drive record
// ---------------------------------------------------------------------------------------------

// The defaults are the cleared state of a drive record.
struct TDriveInfo
{
    std::string VolumeName;
    std::string Caption;
    std::string Drive;
    std::string DriveLetter;
    std::string Serial;
    TDriveTypes DriveTypes;
    TPartitionTypes PartitionType;
    TReceivedType ReceivedType = rtUnknown;
    TFileSystem FileSystem = fsUnknown;
    int32_t DriveIcon = 0;
    // The info records from here to HikvisionInfo exist in every drive record, whatever its file
    // system; FileSystem and DriveTypes tell which to use. With their tables held by value a copy
    // of a drive can be very large, so pass the record by pointer or reference.
    TWSSInfo WSSInfo;
    TLVMInfo LVMInfo;
    TVMInfo VMInfo;
    TRaidInfo RaidInfo;
    TFATInfo FATInfo;
    TexFATInfo exFATInfo;
    TNTFSInfo NTFSInfo;
    TReFSInfo ReFSInfo;
    TAPFSInfo APFSInfo;
    THFSInfo HFSInfo;
    TExtXInfo ExtXInfo;
    TXFSInfo XFSInfo;
    TBtrfsInfo BtrfsInfo;
    TReiserFSInfo ReiserFSInfo;
    TZFSInfo ZFSInfo;
    TUFSInfo UFSInfo;
    TVMFSInfo VMFSInfo;
    THikvisionInfo HikvisionInfo;
    int64_t FirstSector = 0;
    // 0 until the drive is described, so it must be set before it is used as a divisor.
    int32_t BytesPerSector = 0;
    int64_t SectorsCount = 0;
    // -1 means unknown; 0 is the true value of a full volume.
    int64_t aFreeSize = -1;
    TAnalyseInformation Analysed = aiNone;
    TAnalyseInformation FullAnalysed = aiNone;
    TDiskGeometry DiskGeometry;
    TFileSystem DefaultSystem = fsUnknown;
    TRaidInfo DefaultRaidInfo;
    int64_t DefaultFirstSector = 0;
    // Wider than BytesPerSector, so assigning it back to that field narrows it from 64 to 32 bits.
    int64_t DefaultBytesPerSector = 0;
    int64_t DefaultSectorsCount = 0;
    int64_t DefaultSectorsPerCluster = 0;
    // Holds file indexes, which survive the growth of the file array but not the removal or
    // reordering of files; after either the index must be rebuilt.
    TParentClusters ParentClusters;
    std::vector<int64_t> FileFirstClusters;
    // Numbers of drives instead of pointers: a PDriveInfo into a TDrivesInfo would dangle as soon
    // as the list grew.
    std::vector<int32_t> Volumes;
    std::vector<int32_t> SubDrives;
    bool CanBeAnalysed = true;
    bool IsSubDrive = false;
};
using PDriveInfo = TDriveInfo*;
using TDrivesInfo = std::vector<TDriveInfo>;

// Callbacks of the drive and file model.
using TDriveEvent = std::function<void(int32_t Number)>;
using TFileEvent = std::function<void(int32_t FileNumber)>;
using TOnFilesGotten = std::function<void(PDriveInfo ADriveInfo, const TFileArray& AFiles, bool& CanBreak)>;
using TProgressOnProgressChanged = std::function<void(double NewPosition)>;

// ---------------------------------------------------------------------------------------------
// Records of views, previews and wizards
// ---------------------------------------------------------------------------------------------

enum TViewCategory : uint8_t
{
    vcFiles,
    vcDrives,
    vcSubDrives,
    vcSearchResults
};

enum TZIPCompressionMethod : uint8_t
{
    cmStore,
    cmFast,
    cmNormal,
    cmBest
};

// 14 members fit the 16-bit set. ptNone takes bit 0, so a set that holds it is not Empty. The pt
// prefix is shared with TPartitionType and TPreviewThreadType in one scope.
enum TPreviewType : uint8_t
{
    ptNone,
    ptIcon,
    ptImage,
    ptMultimedia,
    ptDocument,
    ptSpreadsheet,
    ptPdf,
    ptHtml,
    ptArchive,
    ptExe,
    ptMail,
    ptContact,
    ptText,
    ptHex
};
using TPreviewTypes = TEnumSet<TPreviewType, uint16_t>;

enum TPreviewThreadType : uint8_t
{
    ptPreview,
    ptDetails,
    ptThumbnail
};
using TPreviewThreadTypes = TEnumSet<TPreviewThreadType, uint8_t>;

enum TAnalyseChosenType : uint8_t
{
    actDrive,
    actCustomFolder
};

// The file systems chosen for the partition search, and the signature search.
enum TPartRecAnalyseType : uint8_t
{
    // The ordinals differ from TFileSystem, since one choice covers several systems such as FAT12,
    // FAT16 and FAT32: atNTFS is 2 while fsNTFS is 5. Translate between the two, do not cast. With
    // 15 members the 16-bit set has room for one more.
    atFAT,
    atExFAT,
    atNTFS,
    atReFS,
    atAPFS,
    atHFS,
    atExtX,
    atXFS,
    atBtrfs,
    atReiserFS,
    atZFS,
    atUFS,
    atVMFS,
    atHikvision,
    atDeep
};
using TPartRecAnalyseTypes = TEnumSet<TPartRecAnalyseType, uint16_t>;

// By default no file system is chosen; the caller fills the set.
struct TPartRecAnalyseInfo
{
    bool FullAnalyse = false;
    TPartRecAnalyseTypes AnalyseTypes;
};

// The folder tree is a flat list joined by ParentIndex, so sorting the list or removing items
// would break the links.
struct TPreviewArchiveItem
{
    bool IsFolder = false;
    int32_t ParentIndex = 0;
    std::string Name;
    std::string FileType;
    int64_t Size = 0;
    TDateTime Modified = 0;
};
using TPreviewArchiveItems = std::vector<TPreviewArchiveItem>;

using TPreviewExeValues = std::array<std::string, 12>;

struct TPreviewMailHeader
{
    std::string SendFrom;
    std::string SendTo;
    std::string Theme;
};

struct TPreviewMailText
{
    std::string Body;
    bool IsHtml = false;
};

struct TPreviewMailAttachName
{
    std::string ID;
    std::string Text;
};
using TPreviewMailAttachNames = std::vector<TPreviewMailAttachName>;

// Only the position and the length are kept, so the bytes they refer to must still be at hand when
// an attachment is opened.
struct TPreviewMailAttach
{
    int64_t Start = 0;
    int64_t Size = 0;
    TPreviewMailAttachNames Names;
};

struct TPreviewMail
{
    TPreviewMailHeader Header;
    TPreviewMailText Text;
    TPreviewMailAttach Attach;
};
using TPreviewMails = std::vector<TPreviewMail>;

struct TPreviewContact
{
    std::string Name;
    std::string Nickname;
    std::string Company;
    std::string JobTitle;
    std::vector<std::string> Phones;
    std::vector<std::string> Emails;
    std::vector<std::string> WorkAddress;
    std::vector<std::string> HomeAddress;
    std::vector<std::string> Urls;
    std::string Notes;
    std::string ImageUrl;
    TBytes ImageData;
};
using TPreviewContacts = std::vector<TPreviewContact>;

struct TPreviewData
{
    bool PasswordProtected = false;
    TBytes Data;
    // The shared pointer keeps the stream object alive but not the bytes it reads, which belong to
    // another object. Whoever keeps the stream must keep that owner too.
    std::shared_ptr<TMemoryStream> Stream;
    // Copies of the record share this bitmap, whereas Data and the lists are duplicated.
    std::shared_ptr<TBitmap> Bitmap;
    std::string Text;
    TDetails Details;
    TPreviewArchiveItems Archive;
    TPreviewExeValues Exe;
    TPreviewMails Mail;
    TPreviewContacts Contact;
    int32_t TextEncoding = 0;
};
using PPreviewData = TPreviewData*;

// The preview's callbacks: a preview is ready (the record is valid during the call only), details
// are ready, and the size of a picture decoded for a thumbnail before it is scaled down.
using TOnPreviewReceived = std::function<void(int32_t AFileIndex, TPreviewType AType, PPreviewData AData)>;
using TOnDetailsReceived = std::function<void(int32_t AFileIndex, const TDetails& ADetails)>;
using TOnThumbnailImageReceived = std::function<void(int32_t AWidth, int32_t AHeight)>;

// A tree held by value: copying a node copies everything below it, and destroying it frees the
// same.
struct TRecoveryFile
{
    int32_t FileNumber = 0;
    bool Deleted = false;
    std::vector<TRecoveryFile> Children;
};
using TRecoveryFiles = std::vector<TRecoveryFile>;

// The range runs from FirstSector to FirstSector + SectorsCount - 1; with the default count of 0
// it is empty.
struct TSaveDiskImage
{
    int32_t DriveNumber = 0;
    int64_t FirstSector = 0;
    int64_t SectorsCount = 0;
};
using TSaveDiskImages = std::vector<TSaveDiskImage>;

struct TAnalyseChosenObject
{
    // Decides which of the two numbers counts. Both default to 0, a valid number, so the other one
    // cannot be recognised as unused by its value.
    TAnalyseChosenType aType = actDrive;
    int32_t DriveNumber = 0;
    int32_t CustomFolderNumber = 0;
};

// A node of the folder tree; the tree control defines it.
class TTreeViewItem;

// The tags of the folder tree's items: a file index (0 or more) for a folder node, else one of these.
constexpr int64_t cNodeSeparator = -1;
// A tag must be tested for 0 or more before it serves as a file index. The values overlap with the
// cluster constants above: -8 is cNodeRaidVolumes here and cRootCluster there, so a tag must not
// be passed on as a cluster.
constexpr int64_t cNodePlaceholder = -2;
constexpr int64_t cNodeCustomFolders = -3;
constexpr int64_t cNodeMyComputer = -4;
constexpr int64_t cNodeRaidPhysicalDrives = -5;
constexpr int64_t cNodeFoundPartitions = -6;
constexpr int64_t cNodeMountedPartitions = -7;
constexpr int64_t cNodeRaidVolumes = -8;
constexpr int64_t cNodePhysicalDrives = -9;

struct TFolder
{
    int32_t Id = 0;
    // Not owned: the record does not delete the node, and the pointer must be dropped when the
    // tree removes it.
    TTreeViewItem* Item = nullptr;
};

struct TCustomFolder
{
    TCustomFolderType FolderType = cftDesktop;
    std::string Path;
    std::string Caption;
    int32_t IconIndex = 0;
    // The default 0 is a valid file index, so it does not show that the folder has none.
    int32_t FileIndex = 0;
    TTreeViewItem* Item = nullptr;
};
using TCustomFolders = std::vector<TCustomFolder>;

struct TFileViewGroup
{
    int32_t Tag = 0;
    std::string Text;
    std::vector<int32_t> Items;
};
using TFileViewGroups = std::vector<TFileViewGroup>;
using PFileViewGroups = TFileViewGroups*;

struct TDiskViewVolume
{
    int32_t Tag = 0;
    int32_t DriveNumber = 0;
};
using TDiskViewVolumes = std::vector<TDiskViewVolume>;
using PDiskViewVolume = TDiskViewVolume*;

struct TDiskViewItem
{
    int32_t Tag = 0;
    int32_t DriveNumber = 0;
    std::string Header;
    TDiskViewVolumes Volumes;
};
using TDiskViewItems = std::vector<TDiskViewItem>;
using PDiskViewItem = TDiskViewItem*;

// Groups hold items and items hold volumes, all by value. Pointers such as PDiskViewItem stay
// valid only while the vectors around them do not grow, so finish the lists before taking
// pointers.
struct TDiskViewGroup
{
    int32_t Tag = 0;
    std::string Text;
    TDiskViewItems Items;
};
using TDiskViewGroups = std::vector<TDiskViewGroup>;
using PDiskViewGroup = TDiskViewGroup*;
using PDiskViewGroups = TDiskViewGroups*;

using TFileDoubleArray = std::vector<TFileArray>;
using TFileTripleArray = std::vector<TFileDoubleArray>;
using TBitmapArray = std::vector<std::shared_ptr<TBitmap>>;

// Structure maps that the readers fill for the hex viewer.
struct TReFSStructureRecord
{
    bool Deleted = false;
    int64_t Address = 0;
    std::string Name;
};
using TReFSStructureRecords = std::vector<TReFSStructureRecord>;

struct TReFSStructureIndex
{
    // Gives the unit of Address for the records of this index. Code that goes to an address must
    // look here first, as the record itself does not tell sectors from another unit.
    bool AddressInSectors = false;
    std::string Name;
    TReFSStructureRecords Records;
};
using TReFSStructure = std::vector<TReFSStructureIndex>;

struct TAPFSContainerStructure
{
    int64_t Superblock = 0;
    int64_t ObjectMap = 0;
    int64_t CheckpointDescriptor = 0;
    int64_t CheckpointData = 0;
};

struct TAPFSVolumeStructure
{
    int64_t Superblock = 0;
    int64_t ObjectMap = 0;
    int64_t ExtentTree = 0;
    int64_t SnapshotTree = 0;
    std::string VolumeName;
};

struct TAPFSStructure
{
    TAPFSContainerStructure Container;
    std::vector<TAPFSVolumeStructure> Volumes;
};

struct THFSSystemFileOffset
{
    int64_t ID = 0;
    uint32_t Block = 0;
};
using THFSSystemFileOffsets = std::vector<THFSSystemFileOffset>;

struct THFSStructure
{
    std::vector<int64_t> VolumeHeaders;
    THFSSystemFileOffsets SystemFiles;
};

struct TBtrfsStructureRecord
{
    std::string Name;
    int64_t Address = 0;
};
using TBtrfsStructure = std::vector<TBtrfsStructureRecord>;

struct TZFSStructureRecord
{
    int64_t Sector = 0;
    int64_t BootHeader = 0;
    int64_t Info = 0;
    // A ZFS label has up to 128 uberblock slots, fewer where sectors are large; slots that are not
    // filled stay 0. The array of four records matches the four labels of a device.
    std::array<int64_t, 128> Uberblocks{};
};
using TZFSStructure = std::array<TZFSStructureRecord, 4>;

struct TUFSStructureGroup
{
    int64_t Offset = 0;
    int64_t SuperBlock = 0;
    int64_t DescriptorGroup = 0;
    int64_t Inodes = 0;
};
using TUFSStructure = std::vector<TUFSStructureGroup>;

struct TVMFSStructureFile
{
    std::string Name;
    int64_t Address = 0;
};
using TVMFSStructureFiles = std::vector<TVMFSStructureFile>;

// Addresses are grouped by extent, since a volume can span several and each has its own system
// files.
struct TVMFSStructureExtent
{
    std::string Name;
    int64_t Address = 0;
    TVMFSStructureFiles Files;
};
using TVMFSStructureExtents = std::vector<TVMFSStructureExtent>;

struct TVMFSStructure
{
    int64_t VolumeInfo = 0;
    int64_t LVMInfo = 0;
    TVMFSStructureExtents Extents;
};

// Callbacks of views, previews and wizards whose argument lists are fixed here; the others are
// declared beside the views, previews and writers that use them.
using TOnChangeLanguage = std::function<bool(const std::string& ALanguage)>;
using TOnGetFileLocation = std::function<std::string(int32_t AFileIndex)>;
using TAnalyseMasterAddCustomFolder = std::function<int32_t(const std::string& APath)>;
using TAnalyseMasterSelectMyComputer = std::function<void()>;
using TAnalyseMasterGetSelectedDrive = std::function<int32_t()>;
using TOnPreviewGetData = std::function<TBytes(int32_t AFileIndex)>;
using TOnPreviewCanAbort = std::function<bool()>;
