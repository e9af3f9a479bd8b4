// The HFS Plus reader. Structures follow Apple's Technical Note TN1150 ("HFS Plus Volume
// Format"); every integer is big-endian except the journal header, which this reader takes only
// when it was written little-endian.
#include "e_uHFS.h"

#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <utility>

// Reads HFS Plus volumes: it parses the volume header, lists live and deleted files from the
// catalog tree and the journal, and rebuilds lost volumes during a partition search.
// ParseVolumeHeader fills the drive record that the later steps depend on; ReadForkData turns
// extents into sectors, ReadLeafRecords turns node bytes into TCatalogItems, and AddFiles or
// ReturnFiles turn those into entries. An item remembers where its node lies, and FillFileExtents
// reads that node again when data is wanted. The search keeps its state in FPartRec from
// PartRecDoBeforeAnalyse, through PartRecAnalyseSectors for the blocks, to PartRecDoAfterAnalyse,
// which builds what is left and clears it.
THFS* HFS = nullptr;

namespace {

// ---- Volume header (512 bytes at byte 1024 of the volume)
constexpr int64_t cVolumeHeaderOffset = 1024;
constexpr int64_t cVolumeHeaderSize = 512;
constexpr int64_t cHeaderSignature = 0;
constexpr int64_t cHeaderJournalInfoBlock = 12;
constexpr int64_t cHeaderCreateDate = 16;
constexpr int64_t cHeaderFileCount = 32;
constexpr int64_t cHeaderFolderCount = 36;
constexpr int64_t cHeaderBlockSize = 40;
constexpr int64_t cHeaderTotalBlocks = 44;
constexpr int64_t cHeaderFreeBlocks = 48;
constexpr int64_t cHeaderAllocationFork = 112;
constexpr int64_t cHeaderExtentsFork = 192;
constexpr int64_t cHeaderCatalogFork = 272;
constexpr int64_t cHeaderAttributesFork = 352;
constexpr int64_t cHeaderStartupFork = 432;
constexpr uint16_t cSignatureHFSPlus = 0x482B; // "H+"
constexpr uint16_t cSignatureHFSX = 0x4858;    // "HX"
// The probe reads three sectors: the header lies in the third 512 bytes.
constexpr int64_t cHeaderReadSectors = 3;

// ---- Fork data (80 bytes)
constexpr int64_t cForkLogicalSize = 0;
// The number of blocks the fork claims to have. Compared with the blocks its extents cover, it
// tells AddOverflowExtents whether more extents have to be looked up.
constexpr int64_t cForkTotalBlocks = 12;
// Eight descriptors of 8 bytes follow here, so 16 + 64 = 80 bytes make up the whole fork data.
constexpr int64_t cForkExtents = 16;
constexpr int64_t cExtentDescriptorSize = 8;
constexpr int64_t cExtentStartBlock = 0;
constexpr int64_t cExtentBlockCount = 4;
constexpr int32_t cForkExtentCount = 8;

// ---- Journal info block and journal header
constexpr int64_t cJournalInfoOffset = 36;
constexpr int64_t cJournalHeaderSignature = 0;
constexpr int64_t cJournalHeaderEndian = 4;
constexpr int64_t cJournalHeaderSize = 24;
constexpr uint32_t cJournalSignature = 0x4A4E4C78;
constexpr uint32_t cJournalEndian = 0x12345678;
// Sectors scanned per journal read. With 512-byte sectors that is 128 KiB, and ScanJournal adds
// room for one more node behind them.
constexpr int64_t cJournalBufferSectors = 256;

// ---- B-tree nodes
constexpr int64_t cNodeKind = 8;
constexpr int64_t cNodeHeight = 9;
constexpr int64_t cNodeRecordCount = 10;
constexpr int64_t cNodeDescriptorSize = 14;
constexpr uint8_t cNodeKindLeaf = 0xFF;
constexpr uint8_t cNodeKindIndex = 0;
constexpr uint8_t cNodeKindHeader = 1;
// Header record, from its start (offset 14 of node 0).
constexpr int64_t cHeaderRecordDepth = 0;
constexpr int64_t cHeaderRecordRoot = 2;
constexpr int64_t cHeaderRecordNodeSize = 18;
constexpr int64_t cHeaderRecordAttributes = 38;
constexpr uint32_t cBigKeysMask = 2;
constexpr uint16_t cMinNodeSize = 512;
constexpr uint16_t cMaxNodeSize = 32768;
// Assumed until a catalog header has been read: GetCatalogNodeSize hands it out on failure, and a
// partition search starts with it.
constexpr uint16_t cDefaultNodeSize = 8192;
// The first bytes of a tree file: the header node's descriptor and header record.
constexpr int64_t cTreeHeaderBytes = 512;

// ---- Catalog keys and records (offsets after the key length)
constexpr int64_t cKeyParentID = 0;
constexpr int64_t cKeyNameLength = 4;
constexpr int64_t cKeyName = 6;
constexpr uint16_t cRecordFolder = 1;
constexpr uint16_t cRecordFile = 2;
constexpr uint16_t cRecordFolderThread = 3;
constexpr uint16_t cRecordFileThread = 4;
constexpr int64_t cRecordReserved1 = 4;
constexpr int64_t cRecordID = 8;
constexpr int64_t cRecordCreateDate = 12;
constexpr int64_t cRecordContentModDate = 16;
constexpr int64_t cRecordAccessDate = 24;
constexpr int64_t cRecordFileMode = 42;
constexpr int64_t cRecordReserved2 = 84;
constexpr int64_t cRecordDataFork = 88;
// Bytes a folder record takes, from its record type on. The readers step by this size to reach the
// next key, so a wrong value would lose the rest of the node.
constexpr int64_t cFolderRecordSize = 88;
// The data fork starts at 88 and two forks of 80 bytes fit behind it: 88 + 80 + 80 = 248. Only the
// data fork is read here.
constexpr int64_t cFileRecordSize = 248;
constexpr int64_t cThreadParentID = 4;
constexpr int64_t cThreadNameLength = 8;
constexpr int64_t cThreadName = 10;

// ---- Extents-overflow keys (after the key length): fork type, pad, file ID, first file block
constexpr int64_t cExtentKeyForkType = 0;
constexpr int64_t cExtentKeyFileID = 2;
constexpr int64_t cExtentKeyStartBlock = 6;
constexpr uint8_t cDataForkType = 0;

// ---- Catalog node IDs
constexpr uint32_t cRootParentID = 1;
constexpr uint32_t cRootFolderID = 2;
constexpr uint32_t cExtentsFileID = 3;
constexpr uint32_t cCatalogFileID = 4;
constexpr uint32_t cAllocationFileID = 6;
constexpr uint32_t cStartupFileID = 7;
constexpr uint32_t cAttributesFileID = 8;
constexpr uint32_t cJournalFileID = 17;

// Seconds from 1904-01-01 (the HFS epoch) to 1970-01-01.
constexpr double cHFSEpochToUnix = 2082844800.0;
// Block sizes above this are refused; fork data moves in requests of at most this size.
constexpr uint32_t cMaxBlockSize = 1048576;
constexpr int64_t cMaxReadBytes = 1048576;
// A full partition search takes only volumes of at most 2^28 MiB.
constexpr double cMaxVolumeMiB = 268435456.0;
// The catalog pass covers this part of the progress bar, the journal pass the rest.
constexpr double cCatalogProgress = 0.6;
constexpr double cJournalProgress = 0.4;
// Found items listed between two looks at the message pump.
constexpr size_t cItemsPerPump = 64;

// A big-endian field, 0 where it does not lie inside the buffer. Inlined where it is called: the
// field sizes are constants there, and the parsers read millions.
[[gnu::always_inline]] inline uint64_t BE(const TBytes& ABuffer, int64_t AOffset, int64_t ACount)
{
    // The field size is taken from the buffer size rather than added to the offset, so a huge
    // offset cannot overflow. In a 512-byte buffer a 4-byte field is accepted up to offset 508. A
    // buffer shorter than the field gives a negative bound, which refuses every offset that is
    // left.
    if (AOffset < 0 || ACount <= 0 || ACount > 8 || AOffset > static_cast<int64_t>(ABuffer.size()) - ACount)
        return 0;
    const uint8_t* Field = ABuffer.data() + AOffset;
    uint64_t Result = 0;
    // The first byte ends up highest: 00 00 10 00 becomes 0x1000, which is 4096.
    for (int64_t I = 0; I < ACount; ++I)
        Result = (Result << 8) | Field[I];
    return Result;
}

uint64_t LE(const TBytes& ABuffer, int64_t AOffset, int64_t ACount)
{
    return GetUIntFromBytes(ABuffer, AOffset, ACount, boLittleEndian);
}

// The record's own sector size comes first, then the one the drive list gives, and 512 when there
// is no drive list. The answer of the list is passed on untested, which is why several callers
// check for a size above 0 before they divide.
int64_t SectorSize(const TDriveInfo* ADriveInfo)
{
    if (ADriveInfo->BytesPerSector > 0)
        return ADriveInfo->BytesPerSector;
    return Drives != nullptr ? Drives->GetBytesPerSector(const_cast<PDriveInfo>(ADriveInfo)) : 512;
}

// True when the drive's block size can be read: set, at most 1 MiB and whole sectors.
bool UsableBlockSize(const TDriveInfo* ADriveInfo)
{
    const uint32_t BlockSize = ADriveInfo->HFSInfo.BlockSize;
    const int64_t Sector = SectorSize(ADriveInfo);
    // Fork reads go block by block and are requested in sectors, so a block must be a whole number
    // of them: 4096 on 512-byte sectors passes as 8 sectors, 1000 does not.
    return BlockSize > 0 && BlockSize <= cMaxBlockSize && Sector > 0 && BlockSize % Sector == 0;
}

// ABuffer must already be sized for ACount sectors, because only its data pointer is passed on.
// The callers that need to know of a failure treat a result of 0 or less as one; the others clear
// the buffer first, so that unread bytes count as zeros.
int32_t ReadSectors(PDriveInfo ADriveInfo, int64_t ASector, int64_t ACount, TBytes& ABuffer)
{
    if (General == nullptr || ACount <= 0)
        return 0;
    return General->ReadSectors(ADriveInfo, ASector, ACount, ABuffer.data(), true);
}

// Packs parent ID and item ID into one number, the parent in the upper half: parent 2 and ID 25
// give 0x0000000200000019. The masks keep wider or negative values from spilling into the other
// half. Items and thread records are matched by this key, so both sides must build it from the
// same two IDs.
uint64_t Key(uint64_t AParentID, uint64_t AID)
{
    return ((AParentID & 0xFFFFFFFFu) << 32) | (AID & 0xFFFFFFFFu);
}

// The types a record of its kind is listed with: a folder or file record is what its record type
// says unless its BSD mode names a special file (no BSD information, mode 0, is not a type). A
// symbolic link is a file record whose data fork holds the target: it is listed, the target as
// its data.
bool IsListedMode(uint16_t AFileMode, bool AFolder)
{
    // Directories (3), regular files (5) and records without a type (0) reach the default case.
    // The mode is not compared with the kind of the record: a file record whose mode says
    // directory is listed as a file.
    switch (THFS::FileModeToType(AFileMode)) {
    case 6: // symbolic link
        return !AFolder;
    case 1: // named pipe
    case 2: // character device
    case 4: // block device
    case 7: // socket
    case 8: // whiteout
        return false;
    default:
        return true;
    }
}

// Width of the length field in front of a key. Reading it with the wrong width shifts the rest of
// the node, so the flag from the tree's header has to travel with the node size.
int64_t KeyLengthBytes(bool ABigKeys)
{
    return ABigKeys ? 2 : 1;
}

// A catalog key as the record readers use it.
struct TRecordKey
{
    uint32_t ParentID = 0;
    std::string Name;
};

void AddItem(THFS::TCatalogItems& AItems, TFile&& AFile)
{
    // The key is computed before AFile is moved into the list, since the moved object must not be
    // relied on afterwards.
    const uint64_t FileKey =
        Key(static_cast<uint64_t>(AFile.ParentCluster), static_cast<uint64_t>(AFile.FileInfo.FirstCluster));
    AItems.Files.push_back(std::move(AFile));
    const auto [Entry, New] = AItems.FileIndex.Insert(FileKey, AItems.Files.size() - 1);
    // When the same parent and ID were met before, both items stay in Files, but the index now
    // leads to the newer one. A thread record that arrives later therefore renames the latest
    // copy.
    if (!New)
        *Entry = AItems.Files.size() - 1;
}

// Builds the part that folders and files share. FirstCluster carries the catalog ID, not a block
// number, and ParentCluster the raw parent ID, which ParentIDToParentCluster maps when the item is
// listed. The drive number stays -1 until AddFiles sets it, and the name comes from the key,
// because the record itself does not hold one.
TFile NewItem(const TBytes& ABuffer, int64_t ARecord, const TRecordKey& AKey, bool AFolder, bool AStale,
              THFS::TDateCache& ADates)
{
    TFile Result;
    Result.FileInfo.aDriveNumber = -1;
    Result.ParentCluster = AKey.ParentID;
    Result.FileInfo.blnFolder = AFolder;
    Result.FileInfo.blnDeleted = AStale;
    Result.FileInfo.FirstCluster = static_cast<int64_t>(BE(ABuffer, ARecord + cRecordID, 4));
    Result.FileInfo.strName = AKey.Name;
    Result.FileInfo.TimeStamp.dtCreated = ADates.Get(ABuffer, ARecord + cRecordCreateDate);
    Result.FileInfo.TimeStamp.dtModified = ADates.Get(ABuffer, ARecord + cRecordContentModDate);
    Result.FileInfo.TimeStamp.dtAccessed = ADates.Get(ABuffer, ARecord + cRecordAccessDate);
    return Result;
}

// A folder record at APosition (its record type). A stale record that fails its checks is not
// consumed: the position stays at its record type.
void ReadFolderRecord(const TBytes& ABuffer, int64_t& APosition, const TRecordKey& AKey, bool AStale,
                      THFS::TCatalogItems& AItems, THFS::TDateCache& ADates)
{
    // Only stale records are tested, since leftover bytes may look like a record by chance; live
    // ones are taken as they stand. The fields read as 0 when they lie past the buffer, so a
    // record cut off before its ID is refused as well.
    if (AStale && (BE(ABuffer, APosition + cRecordID, 4) == 0 || BE(ABuffer, APosition + cRecordReserved2, 4) != 0))
        return;
    if (IsListedMode(static_cast<uint16_t>(BE(ABuffer, APosition + cRecordFileMode, 2)), true))
        AddItem(AItems, NewItem(ABuffer, APosition, AKey, true, AStale, ADates));
    else
        AItems.SpecialFiles.insert(Key(AKey.ParentID, BE(ABuffer, APosition + cRecordID, 4)));
    // Moves on even when the item was not listed, so the record after a special file is still
    // found.
    APosition += cFolderRecordSize;
}

void ReadFileRecord(int64_t ANodePosition, const TBytes& ABuffer, int64_t& APosition, const TRecordKey& AKey,
                    bool AStale, THFS::TCatalogItems& AItems, THFS::TDateCache& ADates)
{
    // A file record has one more field that must be zero than a folder record. As there, a refused
    // stale record leaves APosition where it was.
    if (AStale && (BE(ABuffer, APosition + cRecordReserved1, 4) != 0 || BE(ABuffer, APosition + cRecordID, 4) == 0 ||
                   BE(ABuffer, APosition + cRecordReserved2, 4) != 0))
        return;
    if (IsListedMode(static_cast<uint16_t>(BE(ABuffer, APosition + cRecordFileMode, 2)), false)) {
        TFile Item = NewItem(ABuffer, APosition, AKey, false, AStale, ADates);
        // The logical size is an unsigned 64-bit field. One above the largest signed value cannot
        // be a real length and becomes 0, so such a file is listed but gives no data.
        const uint64_t Size = BE(ABuffer, APosition + cRecordDataFork + cForkLogicalSize, 8);
        Item.FileInfo.aSize = Size > uint64_t(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(Size);
        // Keeps the place of the node, not of the data: a node number in a catalog walk, a sector
        // in a journal scan. ScanJournal moves the latter into JournalPosition, and
        // FillFileExtents uses the difference to decide how to read the node again.
        Item.FileInfo.FirstClusters = {ANodePosition};
        AddItem(AItems, std::move(Item));
    } else {
        // Remembers that this ID belongs to a record that is left out on purpose. Without it, the
        // thread record of a device or socket would find no item and be listed later as a deleted
        // file of its own.
        AItems.SpecialFiles.insert(Key(AKey.ParentID, BE(ABuffer, APosition + cRecordID, 4)));
    }
    APosition += cFileRecordSize;
}

// A thread record is stored under the ID of the item it describes, so that ID stands where other
// keys have the parent. The real parent and the name are in the record's data. This is what lets a
// name be recovered when the item's own record is gone.
void ReadThreadRecord(const TBytes& ABuffer, int64_t& APosition, const TRecordKey& AKey, bool AFolder, bool AStale,
                      THFS::TCatalogItems& AItems)
{
    THFS::TThreadRecord Thread;
    Thread.ID = AKey.ParentID;
    Thread.ParentID = static_cast<uint32_t>(BE(ABuffer, APosition + cThreadParentID, 4));
    Thread.Folder = AFolder;
    const int64_t NameBytes = 2 * static_cast<int64_t>(BE(ABuffer, APosition + cThreadNameLength, 2));
    Thread.Name = THFS::ReadName(ABuffer, APosition + cThreadName, NameBytes, AStale);
    // Steps over the name by its stated length, even if ReadName refused it. A name of 5 units
    // takes 10 + 10 = 20 bytes from the record type on.
    APosition += cThreadName + NameBytes;
    // Tried first against the records read so far. If none matches, the thread is kept, either for
    // a record that comes later or to be listed as a deleted item by itself.
    if (!THFS::ApplyThreadRecord(Thread, AItems))
        THFS::AddThreadRecord(std::move(Thread), AItems);
}

// Extents-overflow keys order by file ID, then fork type, then first block.
struct TExtentKey
{
    uint32_t FileID = 0;
    uint8_t ForkType = 0;
    uint32_t StartBlock = 0;
    // The generated comparison goes through the members in the order they are declared, which
    // gives the tree's sort order: {4, 0, 200} comes before {5, 0, 0}. Reordering the members
    // would send the descent in AddOverflowExtents to the wrong child.
    auto operator<=>(const TExtentKey&) const = default;
};

TExtentKey ReadExtentKey(const TBytes& ABuffer, int64_t AKeyStart)
{
    // On disk the fork type comes before the file ID, unlike in the struct, so the fields are
    // fetched by offset and not copied as a block.
    TExtentKey Result;
    Result.ForkType = static_cast<uint8_t>(BE(ABuffer, AKeyStart + cExtentKeyForkType, 1));
    Result.FileID = static_cast<uint32_t>(BE(ABuffer, AKeyStart + cExtentKeyFileID, 4));
    Result.StartBlock = static_cast<uint32_t>(BE(ABuffer, AKeyStart + cExtentKeyStartBlock, 4));
    return Result;
}

// Appends the extent descriptors of an 8-descriptor record at AOffset up to the first empty one
// or one that ends past the drive; the blocks they add.
uint64_t AppendExtents(const TDriveInfo* ADriveInfo, const TBytes& ABuffer, int64_t AOffset, THFSFileExtents& AResult)
{
    uint64_t Added = 0;
    for (int32_t I = 0; I < cForkExtentCount; ++I) {
        const int64_t Descriptor = AOffset + I * cExtentDescriptorSize;
        const uint32_t Start = static_cast<uint32_t>(BE(ABuffer, Descriptor + cExtentStartBlock, 4));
        const uint32_t Count = static_cast<uint32_t>(BE(ABuffer, Descriptor + cExtentBlockCount, 4));
        // An empty descriptor ends the list, so anything behind it is ignored.
        if (Start == 0 || Count == 0)
            break;
        // The end is computed in 64 bits, so a start near the 32-bit limit does not wrap round to
        // a small block. The test needs SectorsCount, which is why ParseVolumeHeader sets the size
        // of the volume before it reads any fork.
        if (THFS::BlockToSector(ADriveInfo, uint64_t(Start) + Count) > ADriveInfo->SectorsCount)
            break;
        AResult.push_back({Start, Count});
        Added += Count;
    }
    return Added;
}

// Summed in 64 bits, since several 32-bit counts together can exceed 32 bits.
uint64_t BlocksOf(const THFSFileExtents& AExtents)
{
    uint64_t Result = 0;
    for (const THFSFileExtent& Extent : AExtents)
        Result += Extent.Count;
    return Result;
}

} // namespace

TDateTime THFS::TDateCache::Get(const TBytes& ABuffer, int64_t AOffset)
{
    const uint32_t Raw = static_cast<uint32_t>(BE(ABuffer, AOffset, 4));
    // Looks for the raw 32-bit date among the last few converted ones, which saves the conversion
    // to local time when a date repeats. A date outside the buffer reads as 0 and gives 0, like an
    // unset one.
    for (size_t I = 0; I < FCount; ++I) {
        if (FRaw[I] == Raw)
            return FValue[I];
    }
    const TDateTime Value = THFS::HFSDateToDateTime(ABuffer, AOffset);
    FRaw[FNext] = Raw;
    FValue[FNext] = Value;
    // The slots are used in a ring: once they are full, the oldest entry is overwritten.
    FNext = (FNext + 1) % cSize;
    FCount = std::min(FCount + 1, cSize);
    return Value;
}

// The indexes hold positions in Files and Threads, so they must be emptied together with them.
// Dates is left alone: its entries depend on the raw date only and hold for the next node as well.
void THFS::TCatalogItems::Clear()
{
    Files.clear();
    Threads.clear();
    FileIndex.Clear();
    ThreadIndex.Clear();
    ThreadOlder.clear();
    SpecialFiles.clear();
}

// Mixes the key so that the parent ID in its upper half also influences the low bits, which choose
// the slot. The mask works as a remainder only for a power of two; Insert and Reserve see to that
// by starting at 64 slots and doubling. The table must not be empty.
size_t THFS::TKeyIndex::SlotOf(uint64_t AKey) const
{
    uint64_t Mixed = AKey;
    Mixed ^= Mixed >> 33;
    Mixed *= 0xFF51AFD7ED558CCDULL;
    Mixed ^= Mixed >> 33;
    return static_cast<size_t>(Mixed) & (FSlots.size() - 1);
}

uint64_t* THFS::TKeyIndex::Find(uint64_t AKey)
{
    return const_cast<uint64_t*>(std::as_const(*this).Find(AKey));
}

const uint64_t* THFS::TKeyIndex::Find(uint64_t AKey) const
{
    if (FSlots.empty())
        return nullptr;
    const size_t Mask = FSlots.size() - 1;
    // Walks on from the key's slot, wrapping at the end. The loop needs no other limit, because
    // the table is never more than half full and an unused slot is always met. Keys are not
    // removed one by one, so an unused slot proves that the key is absent.
    for (size_t At = SlotOf(AKey);; At = (At + 1) & Mask) {
        const TSlot& Slot = FSlots[At];
        if (!Slot.Used)
            return nullptr;
        if (Slot.Key == AKey)
            return &Slot.Value;
    }
}

std::pair<uint64_t*, bool> THFS::TKeyIndex::Insert(uint64_t AKey, uint64_t AValue)
{
    // Keeps at least half of the slots free: 64 slots take 32 keys, and the next insertion gives
    // (32 + 1) * 2 = 66, which doubles the table to 128. Growing moves the values, so pointers
    // from an earlier Find or Insert must not be used after this call.
    if ((FTaken.size() + 1) * 2 > FSlots.size())
        Grow(std::max<size_t>(64, FSlots.size() * 2));
    const size_t Mask = FSlots.size() - 1;
    size_t At = SlotOf(AKey);
    // A key that is already there keeps its old value. The caller gets a pointer to it with false
    // and decides whether to overwrite, as AddItem does, or to use the old value first, as the
    // thread chains do.
    for (; FSlots[At].Used; At = (At + 1) & Mask) {
        if (FSlots[At].Key == AKey)
            return {&FSlots[At].Value, false};
    }
    FSlots[At] = {AKey, AValue, true};
    // Records which slots are in use, so that Clear need not touch the others.
    FTaken.push_back(static_cast<uint32_t>(At));
    return {&FSlots[At].Value, true};
}

void THFS::TKeyIndex::Reserve(size_t ACount)
{
    if ((ACount + 1) * 2 <= FSlots.size())
        return;
    size_t Slots = std::max<size_t>(64, FSlots.size());
    // Finds the size that takes ACount keys without growing again: for 100 keys, 202 exceeds 64
    // and 128, so 256 slots are made.
    while ((ACount + 1) * 2 > Slots)
        Slots *= 2;
    Grow(Slots);
}

void THFS::TKeyIndex::Grow(size_t ASlots)
{
    std::vector<TSlot> Old(ASlots);
    Old.swap(FSlots);
    FTaken.clear();
    const size_t Mask = FSlots.size() - 1;
    // The keys are already unique, so they are placed in the first free slot without a comparison.
    // FTaken is rebuilt alongside, as each key's slot may differ in the larger table.
    for (const TSlot& Slot : Old) {
        if (!Slot.Used)
            continue;
        size_t At = SlotOf(Slot.Key);
        while (FSlots[At].Used)
            At = (At + 1) & Mask;
        FSlots[At] = Slot;
        FTaken.push_back(static_cast<uint32_t>(At));
    }
}

void THFS::TKeyIndex::Clear()
{
    // Resets only the used slots and keeps the table's size. For a scratch set that is emptied for
    // each node this costs as much as the node had keys, not as much as the largest node ever met.
    for (const uint32_t At : FTaken)
        FSlots[At] = TSlot();
    FTaken.clear();
}

// ---------------------------------------------------------------------------------------------
// Volume header, recognition and fork reading
// ---------------------------------------------------------------------------------------------

bool THFS::IsPartition(const TBytes& buf, int64_t AStart)
try {
    // Passing the probe record by address has a meaning: ParseVolumeHeader compares the pointer
    // and returns right after the header tests, before it reads the journal, the extents or the
    // name.
    return GetDriveInfo(&FTmpDriveInfo, buf, AStart);
} catch (...) {
    return false;
}

bool THFS::GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart)
try {
    if (ADriveInfo == nullptr)
        return false;
    // AStart is where the volume begins in buf, not where the header is. A caller that knows only
    // the header's position has to subtract 1024 first, as PartRecCheckVolumeHeader does.
    return ParseVolumeHeader(ADriveInfo, buf, AStart + cVolumeHeaderOffset);
} catch (...) {
    return false;
}

bool THFS::ParseVolumeHeader(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AHeaderOffset)
{
    TDriveInfo& Drive = *ADriveInfo;
    // Has to come first, because the conversions from blocks to sectors below use this field.
    if (Drive.BytesPerSector <= 0) {
        Drive.BytesPerSector = static_cast<int32_t>(SectorSize(ADriveInfo));
        Drive.DefaultBytesPerSector = Drive.BytesPerSector;
    }
    const uint64_t Signature = BE(buf, AHeaderOffset + cHeaderSignature, 2);
    if (Signature != cSignatureHFSPlus && Signature != cSignatureHFSX)
        return false;
    THFSInfo& Info = Drive.HFSInfo;
    // These fields are written before they are checked, so a refused header can still leave its
    // values in the record.
    Info.BlockSize = static_cast<uint32_t>(BE(buf, AHeaderOffset + cHeaderBlockSize, 4));
    Info.TotalBlocks = static_cast<uint32_t>(BE(buf, AHeaderOffset + cHeaderTotalBlocks, 4));
    Info.FilesCount = static_cast<uint32_t>(BE(buf, AHeaderOffset + cHeaderFileCount, 4));
    Info.FoldersCount = static_cast<uint32_t>(BE(buf, AHeaderOffset + cHeaderFolderCount, 4));
    Info.Journal.Info = static_cast<uint32_t>(BE(buf, AHeaderOffset + cHeaderJournalInfoBlock, 4));
    // The creation date serves as the identity of a volume in the partition search, where headers,
    // subdrives and reread volumes are matched by it.
    Info.CreateDate = HFSLocalDateToDateTime(buf, AHeaderOffset + cHeaderCreateDate);

    const int64_t Sector = Drive.BytesPerSector;
    // The test for nonzero sizes stands first. What remains is a block of at most 1 MiB made of
    // whole sectors, as ReadForkData requires.
    if (!IsSystemFilled(ADriveInfo) || Info.BlockSize % Sector != 0 || Info.BlockSize > cMaxBlockSize)
        return false;
    // During a full search random sectors get this far, so the header must also be plausible. The
    // size is computed in MiB as a floating-point number: 262144 blocks of 4096 bytes give 0.25 *
    // 4096 = 1024 MiB.
    if (IsFullPartRecAnalyse() &&
        (!IsPowerOfTwo(Info.BlockSize) || double(Info.TotalBlocks) / 1048576.0 * Info.BlockSize > cMaxVolumeMiB))
        return false;
    if (ADriveInfo == &FTmpDriveInfo)
        return true;
    // The partition search's scratch record has no device behind it: only what the header says.
    const bool Scratch = ADriveInfo == &FPartRec.DriveInfo;

    const int64_t VolumeSectors = BlockToSector(ADriveInfo, Info.TotalBlocks);
    // A record without a size takes the header's. A known size is kept, unless only the alternate
    // header was found at sector 0 of a larger drive: with 1000 sectors on the drive and 900 in
    // the volume, the volume is placed at sector 100.
    if (Drive.SectorsCount <= 0) {
        Drive.SectorsCount = VolumeSectors;
        Drive.DefaultSectorsCount = VolumeSectors;
    } else if (Info.IsVolumeHeaderCopy && Drive.FirstSector == 0 && Drive.SectorsCount - VolumeSectors > 0) {
        // Only the alternate header was found: the volume ends where the drive ends.
        Drive.FirstSector = Drive.SectorsCount - VolumeSectors;
        Drive.SectorsCount = VolumeSectors;
        Drive.DefaultSectorsCount = VolumeSectors;
    }
    // A free count above the total is not believed, and the free size then stays as it was.
    const uint32_t FreeBlocks = static_cast<uint32_t>(BE(buf, AHeaderOffset + cHeaderFreeBlocks, 4));
    if (FreeBlocks <= Info.TotalBlocks)
        Drive.aFreeSize = int64_t(FreeBlocks) * Info.BlockSize;
    if (Scratch) {
        Info.Journal.Start = 0;
        Info.Journal.Size = 0;
    } else {
        GetJournalInfo(ADriveInfo, Info.Journal.Info, Info.Journal.Start, Info.Journal.Size);
    }

    THFSSystemFileExtents& Files = Info.SystemFiles;
    // The extents-overflow file must be read before the catalog is completed, because the
    // catalog's further extents are looked up through it.
    ReadForkExtents(ADriveInfo, buf, AHeaderOffset + cHeaderExtentsFork, Files.Extents);
    ReadForkExtents(ADriveInfo, buf, AHeaderOffset + cHeaderCatalogFork, Files.Catalog);
    // A catalog of more than eight extents keeps the rest in the extents-overflow file.
    if (!Scratch)
        AddOverflowExtents(ADriveInfo, cCatalogFileID,
                           static_cast<uint32_t>(BE(buf, AHeaderOffset + cHeaderCatalogFork + cForkTotalBlocks, 4)),
                           Files.Catalog);
    // These three forks keep the extents the header holds, at most eight each.
    ReadForkExtents(ADriveInfo, buf, AHeaderOffset + cHeaderAllocationFork, Files.Allocation);
    ReadForkExtents(ADriveInfo, buf, AHeaderOffset + cHeaderStartupFork, Files.Startup);
    ReadForkExtents(ADriveInfo, buf, AHeaderOffset + cHeaderAttributesFork, Files.Attributes);
    // Comes last, because the name is read through the catalog extents just filled in. A name that
    // is already set is kept; a caller who wants it read again clears it first.
    if (!Scratch && Drive.VolumeName.empty())
        Drive.VolumeName = GetVolumeName(ADriveInfo);
    return true;
}

bool THFS::GetDriveInfo(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr || Drives == nullptr)
        return false;
    TDriveInfo& Drive = *ADriveInfo;
    const int64_t Sector = Drives->GetBytesPerSector(ADriveInfo);
    TBytes Buffer;
    // Three sectors reach at least to byte 1536, where the header ends even with 512-byte sectors.
    if (Sector <= 0 || !SetBytesLength(Buffer, cHeaderReadSectors * Sector))
        return false;
    // When an earlier pass already settled on the alternate header, the main one is not tried
    // again.
    if (!Drive.HFSInfo.IsVolumeHeaderCopy) {
        if (ReadSectors(ADriveInfo, Drive.FirstSector, cHeaderReadSectors, Buffer) > 0 &&
            ParseVolumeHeader(ADriveInfo, Buffer, cVolumeHeaderOffset))
            return true;
    }
    // The alternate header begins 1024 bytes before the volume end, whatever the sector size:
    // read the sectors that hold it and parse it where it lies in them.
    int64_t VolumeBytes = 0;
    if (Drive.SectorsCount <= 0 || __builtin_mul_overflow(Drive.SectorsCount, Sector, &VolumeBytes) ||
        VolumeBytes < 2 * cVolumeHeaderOffset)
        return false;
    // With 256 sectors of 4096 bytes the header starts at byte 1048576 - 1024 = 1047552. That is
    // sector 255 at offset 3072, and one sector is enough. With 512-byte sectors the same volume
    // has it at sector 2046, offset 0.
    const int64_t HeaderByte = VolumeBytes - cVolumeHeaderOffset;
    const int64_t HeaderSector = HeaderByte / Sector;
    const int64_t Offset = HeaderByte % Sector;
    const int64_t Count = (Offset + cVolumeHeaderSize + Sector - 1) / Sector;
    // Clears what the first attempt read, so that bytes of the main header cannot be taken for the
    // alternate one.
    std::fill(Buffer.begin(), Buffer.end(), uint8_t(0));
    if (!SetBytesLength(Buffer, Count * Sector))
        return false;
    if (ReadSectors(ADriveInfo, Drive.FirstSector + HeaderSector, Count, Buffer) <= 0)
        return false;
    // Must be set before parsing, since ParseVolumeHeader uses it to place the volume at the end
    // of the drive. It is taken back when the header turns out not to be valid.
    Drive.HFSInfo.IsVolumeHeaderCopy = true;
    if (ParseVolumeHeader(ADriveInfo, Buffer, Offset))
        return true;
    Drive.HFSInfo.IsVolumeHeaderCopy = false;
    return false;
} catch (...) {
    return false;
}

bool THFS::IsSystemFilled(const TDriveInfo* ADriveInfo) const
{
    return ADriveInfo != nullptr && ADriveInfo->HFSInfo.BlockSize != 0 && ADriveInfo->HFSInfo.TotalBlocks != 0;
}

// Checks a guess about where the volume starts: the catalog's first node is read relative to
// FirstSector and must be a header node. With a wrong start the read lands elsewhere and the kind
// byte is unlikely to fit.
bool THFS::CatalogHeaderFound(PDriveInfo ADriveInfo) const
{
    TBytes Header;
    ReadForkData(ADriveInfo, ADriveInfo->HFSInfo.SystemFiles.Catalog, 0, cTreeHeaderBytes, Header, 0);
    return !Header.empty() && BE(Header, cNodeKind, 1) == cNodeKindHeader;
}

bool THFS::GetDriveFirstSector(PDriveInfo ADriveInfo, int64_t ASector)
try {
    if (ADriveInfo == nullptr)
        return false;
    TDriveInfo& Drive = *ADriveInfo;
    Drive.FirstSector = ASector;
    if (CatalogHeaderFound(ADriveInfo))
        return true;
    // Perhaps the alternate header: it lies 1024 bytes before the volume end, and the buffer had
    // it at its byte 1024, so the volume began SectorsCount sectors before the buffer's byte 2048.
    const int64_t Sector = SectorSize(ADriveInfo);
    int64_t BufferByte = 0;
    int64_t VolumeBytes = 0;
    if (__builtin_mul_overflow(ASector, Sector, &BufferByte) ||
        __builtin_mul_overflow(Drive.SectorsCount, Sector, &VolumeBytes))
        return false;
    // Say a volume of 2048 sectors of 512 bytes starts at sector 100. Its alternate header is at
    // sector 2146, so the buffer that has it at byte 1024 began at sector 2144. Then (2144 + 4 -
    // 2048) * 512 = 51200, which is sector 100.
    const int64_t FirstByte = BufferByte + 2 * cVolumeHeaderOffset - VolumeBytes;
    // A start at or before byte 1024, or one that is not on a sector boundary, cannot be expressed
    // or is not believed, and the candidate is dropped.
    if (FirstByte <= cVolumeHeaderOffset || FirstByte % Sector != 0)
        return false;
    Drive.FirstSector = FirstByte / Sector;
    Drive.HFSInfo.IsVolumeHeaderCopy = true;
    return CatalogHeaderFound(ADriveInfo);
} catch (...) {
    return false;
}

void THFS::CopyHFSInfo(const TDriveInfo& ASource, TDriveInfo& ADestination)
{
    ADestination.HFSInfo = ASource.HFSInfo;
}

// The result counts from the start of the volume, so callers that read add FirstSector. Block 10
// of 4096 bytes is sector 80 on 512-byte sectors. A result too large for 64 bits becomes the
// largest value, which makes AppendExtents refuse the extent rather than accept a wrapped number.
int64_t THFS::BlockToSector(const TDriveInfo* ADriveInfo, uint64_t ABlock)
{
    const int64_t Sector = SectorSize(ADriveInfo);
    if (Sector <= 0)
        return 0;
    // At most 2^33 blocks of at most 2^32 bytes: the product needs 65 bits only for absurd sizes.
    unsigned __int128 Bytes = static_cast<unsigned __int128>(ABlock) * ADriveInfo->HFSInfo.BlockSize;
    Bytes /= static_cast<uint64_t>(Sector);
    if (Bytes > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()))
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(Bytes);
}

// Leaves AResult either empty or as long as the requested range cut to the fork. A sector that
// could not be read appears as zeros inside a result of full length, so the length does not tell
// whether the disk was readable.
void THFS::ReadForkData(PDriveInfo ADriveInfo, const THFSFileExtents& AExtents, int64_t AStart, int64_t ACount,
                        TBytes& AResult, int32_t IncDataSector) const
try {
    AResult.clear();
    if (ADriveInfo == nullptr || AStart < 0 || ACount <= 0 || !UsableBlockSize(ADriveInfo))
        return;
    const int64_t BlockSize = ADriveInfo->HFSInfo.BlockSize;
    const int64_t Sector = SectorSize(ADriveInfo);
    const int64_t SectorsPerBlock = BlockSize / Sector;
    // The fork's bytes as its extents describe them: the result never reaches past them.
    const uint64_t ForkBytes = BlocksOf(AExtents) * uint64_t(BlockSize);
    if (uint64_t(AStart) >= ForkBytes)
        return;
    const int64_t Length = static_cast<int64_t>(std::min<uint64_t>(uint64_t(ACount), ForkBytes - uint64_t(AStart)));
    if (!SetBytesLength(AResult, Length))
        return;
    std::fill(AResult.begin(), AResult.end(), uint8_t(0));
    const int64_t End = AStart + Length;
    // Blocks per request: 256 for blocks of 4096 bytes, and 1 for the largest block size allowed.
    const int64_t ChunkBlocks = std::max<int64_t>(1, cMaxReadBytes / BlockSize);
    TBytes Chunk;
    int64_t ExtentFirst = 0;
    // Each extent covers the next stretch of the fork. With 4096-byte blocks and extents {100, 2}
    // and {500, 4}, a request for 4000 bytes from 6000 ends at 10000. The first extent covers 0 to
    // 8192 and supplies block 101, the second starts at 8192 and supplies block 500.
    for (const THFSFileExtent& Extent : AExtents) {
        const int64_t ExtentEnd = ExtentFirst + int64_t(Extent.Count) * BlockSize;
        const int64_t From = std::max(AStart, ExtentFirst);
        const int64_t To = std::min(End, ExtentEnd);
        // An extent that starts at block 0 holds no data of the fork: its part stays zeros.
        if (From < To && Extent.Start > 0) {
            const int64_t FirstBlock = (From - ExtentFirst) / BlockSize;
            const int64_t LastBlock = (To - 1 - ExtentFirst) / BlockSize;
            for (int64_t Block = FirstBlock; Block <= LastBlock; Block += ChunkBlocks) {
                const int64_t Blocks = std::min(ChunkBlocks, LastBlock - Block + 1);
                if (!SetBytesLength(Chunk, Blocks * BlockSize)) {
                    // The zeros of the rest are not the fork's data.
                    AResult.clear();
                    return;
                }
                std::fill(Chunk.begin(), Chunk.end(), uint8_t(0));
                const int64_t First = ADriveInfo->FirstSector +
                                      BlockToSector(ADriveInfo, uint64_t(Extent.Start) + uint64_t(Block)) +
                                      IncDataSector;
                // A failed read leaves zeros.
                ReadSectors(ADriveInfo, First, Blocks * SectorsPerBlock, Chunk);
                const int64_t ChunkFirst = ExtentFirst + Block * BlockSize;
                // Whole blocks are read, but just the wanted bytes are copied. In the example
                // above the first chunk starts at 4096: its bytes from 1904 on, 2192 of them, go
                // to the start of the result.
                const int64_t CopyFrom = std::max(From, ChunkFirst);
                const int64_t CopyTo = std::min(To, ChunkFirst + Blocks * BlockSize);
                std::memcpy(AResult.data() + (CopyFrom - AStart), Chunk.data() + (CopyFrom - ChunkFirst),
                            static_cast<size_t>(CopyTo - CopyFrom));
                // Messages are handled between chunks, so other code of the program can run here.
                // A caller must not hold a lock that this code might need.
                ProcessMessages();
            }
        }
        // Advances past skipped extents too, otherwise the later ones would supply the wrong part
        // of the fork.
        ExtentFirst = ExtentEnd;
        if (ExtentFirst >= End)
            break;
    }
} catch (...) {
    // Counts the failure, which keeps AnalyseSystem from marking the drive as fully analysed.
    NoteAnalyseFailure();
    // The result was sized at the start: what was not read yet is zeros, not the fork's data.
    AResult.clear();
}

void THFS::ReadForkExtents(const TDriveInfo* ADriveInfo, const TBytes& ABuffer, int64_t AOffset,
                           THFSFileExtents& AResult)
{
    AResult.clear();
    AppendExtents(ADriveInfo, ABuffer, AOffset + cForkExtents, AResult);
}

void THFS::AddOverflowExtents(PDriveInfo ADriveInfo, uint32_t AFileID, uint32_t ATotalBlocks,
                              THFSFileExtents& AExtents) const
try {
    // Does nothing when the known extents already cover the fork. The extents-overflow file itself
    // is excluded, since the lookup reads through the extents of that very file.
    uint64_t Covered = BlocksOf(AExtents);
    // The fork's first eight extents must all be there before the file holds more.
    if (ADriveInfo == nullptr || Covered >= ATotalBlocks || AExtents.size() < size_t(cForkExtentCount) ||
        AFileID == cExtentsFileID)
        return;
    const THFSFileExtents& TreeExtents = ADriveInfo->HFSInfo.SystemFiles.Extents;
    TBytes Header;
    ReadForkData(ADriveInfo, TreeExtents, 0, cTreeHeaderBytes, Header, 0);
    uint16_t Depth = 0;
    uint32_t Root = 0;
    uint16_t NodeSize = 0;
    bool BigKeys = true;
    if (Header.empty() || BE(Header, cNodeKind, 1) != cNodeKindHeader ||
        !ReadHeaderRecord(Header, cNodeDescriptorSize, Depth, Root, NodeSize, BigKeys))
        return;
    const int64_t KeyLength = KeyLengthBytes(BigKeys);
    TBytes Node;
    // Every record found adds at least one block, so each round takes a record of its own: the
    // rounds end when the fork is covered, a record is missing, or one adds nothing.
    while (Covered < ATotalBlocks) {
        // A record's key holds the first file block it describes, which is the number of blocks
        // covered so far. If the eight extents cover 600 of 1000 blocks, the key with block 600 is
        // looked up; if that record adds 150, the next round asks for 750.
        const TExtentKey Wanted{AFileID, cDataForkType, static_cast<uint32_t>(Covered)};
        uint32_t Current = Root;
        std::unordered_set<uint32_t> Visited;
        int64_t Record = -1;
        // Starts at the root and goes down one child per round. A damaged tree could lead back to
        // a node already seen, or on without end: the set stops the first, the limit of 256 nodes
        // the second.
        while (Current != 0 && Visited.insert(Current).second && Visited.size() <= 256) {
            ReadForkData(ADriveInfo, TreeExtents, int64_t(Current) * NodeSize, NodeSize, Node, 0);
            uint8_t Kind = 0;
            uint8_t Height = 0;
            uint16_t Count = 0;
            ReadNodeDescriptor(Node, 0, Kind, Height, Count);
            if (Node.empty() || (Kind != cNodeKindIndex && Kind != cNodeKindLeaf))
                break;
            // The records are walked one after another from the end of the descriptor, each found
            // from the length of the one before. The offsets at the end of the node are not used.
            int64_t Position = cNodeDescriptorSize;
            uint32_t Child = 0;
            for (uint16_t I = 0; I < Count; ++I) {
                const int64_t Length = static_cast<int64_t>(BE(Node, Position, KeyLength));
                const int64_t KeyStart = Position + KeyLength;
                if (Length <= 0 || KeyStart + Length > static_cast<int64_t>(Node.size()))
                    break;
                const TExtentKey Found = ReadExtentKey(Node, KeyStart);
                const int64_t Data = KeyStart + Length;
                if (Kind == cNodeKindLeaf) {
                    if (Found == Wanted) {
                        Record = Data;
                        break;
                    }
                    Position = Data + cForkExtentCount * cExtentDescriptorSize;
                } else {
                    // The last index record whose key is not above the wanted one leads on.
                    if (Found > Wanted)
                        break;
                    // Overwritten with each key that is not too large, so the last one remains.
                    // With keys for blocks 0, 500 and 900 and block 600 wanted, the child of 500
                    // is left when 900 ends the loop. If even the first key is too large, Child
                    // stays 0 and the descent ends with nothing found.
                    Child = static_cast<uint32_t>(BE(Node, Data, 4));
                    Position = Data + 4;
                }
            }
            if (Kind == cNodeKindLeaf)
                break;
            Current = Child;
        }
        if (Record < 0)
            return;
        // Node still holds the leaf in which Record was found, so the offset is valid here.
        const uint64_t Added = AppendExtents(ADriveInfo, Node, Record, AExtents);
        if (Added == 0)
            return;
        // Wanted is built from this sum in the next round. It must grow by exactly the blocks
        // appended, or the next key would not match.
        Covered += Added;
    }
} catch (...) {
    NoteAnalyseFailure();
}

void THFS::GetJournalInfo(PDriveInfo ADriveInfo, uint32_t AInfoBlock, int64_t& AStart, int64_t& ASize) const
try {
    // Both results stay 0 until the journal header has been confirmed, and 0 means no journal to
    // the callers. AStart and ASize are bytes, with AStart counted from the start of the volume.
    AStart = 0;
    ASize = 0;
    if (ADriveInfo == nullptr || AInfoBlock == 0)
        return;
    const int64_t Sector = SectorSize(ADriveInfo);
    TBytes Buffer;
    if (!SetBytesLength(Buffer, Sector))
        return;
    std::fill(Buffer.begin(), Buffer.end(), uint8_t(0));
    // The result of the read is not tested: the buffer was cleared, so a failure gives offset 0.
    // The sector read next then has to show the journal signature, which a volume's first sector
    // does not normally do.
    ReadSectors(ADriveInfo, ADriveInfo->FirstSector + BlockToSector(ADriveInfo, AInfoBlock), 1, Buffer);
    const uint64_t Offset = BE(Buffer, cJournalInfoOffset, 8);
    int64_t VolumeBytes = 0;
    if (__builtin_mul_overflow(ADriveInfo->SectorsCount, Sector, &VolumeBytes) || VolumeBytes <= 0 ||
        Offset >= uint64_t(VolumeBytes))
        return;
    const int64_t JournalSector = static_cast<int64_t>(Offset) / Sector;
    std::fill(Buffer.begin(), Buffer.end(), uint8_t(0));
    ReadSectors(ADriveInfo, ADriveInfo->FirstSector + JournalSector, 1, Buffer);
    // The info block is big-endian but the journal header is read as little-endian. The second
    // constant below confirms that order; a journal written the other way round is treated as
    // absent.
    const uint64_t Size = LE(Buffer, cJournalHeaderSize, 8);
    if (LE(Buffer, cJournalHeaderSignature, 4) != cJournalSignature ||
        LE(Buffer, cJournalHeaderEndian, 4) != cJournalEndian || Size == 0)
        return;
    AStart = static_cast<int64_t>(Offset);
    // The journal is only ever scanned inside the volume.
    ASize = static_cast<int64_t>(std::min<uint64_t>(Size, uint64_t(VolumeBytes) - Offset));
} catch (...) {
    NoteAnalyseFailure();
    AStart = 0;
    ASize = 0;
}

// The stored seconds are turned into Unix time and then into local time. A raw 0 means no date and
// must not become a day in 1904; AddFiles relies on 0 to see that an entry has no dates.
TDateTime THFS::HFSDateToDateTime(const TBytes& ABuffer, int64_t AOffset)
{
    const uint64_t Seconds = BE(ABuffer, AOffset, 4);
    if (Seconds == 0)
        return 0;
    return ToLocalTime(UnixTimeToDateTime(double(Seconds) - cHFSEpochToUnix));
}

// Like HFSDateToDateTime but without the shift to local time. The volume's creation date goes
// through here, so its value does not depend on the time zone of the machine.
TDateTime THFS::HFSLocalDateToDateTime(const TBytes& ABuffer, int64_t AOffset)
{
    const uint64_t Seconds = BE(ABuffer, AOffset, 4);
    if (Seconds == 0)
        return 0;
    return UnixTimeToDateTime(double(Seconds) - cHFSEpochToUnix);
}

// ---------------------------------------------------------------------------------------------
// Catalog B-tree nodes and records
// ---------------------------------------------------------------------------------------------

void THFS::ReadNodeDescriptor(const TBytes& ABuffer, int64_t AOffset, uint8_t& AKind, uint8_t& AHeight,
                              uint16_t& ARecordCount)
{
    // Fields past the end of the buffer read as 0, which looks like an index node without records.
    // Code that must tell the two apart tests the buffer for being empty.
    AKind = static_cast<uint8_t>(BE(ABuffer, AOffset + cNodeKind, 1));
    AHeight = static_cast<uint8_t>(BE(ABuffer, AOffset + cNodeHeight, 1));
    ARecordCount = static_cast<uint16_t>(BE(ABuffer, AOffset + cNodeRecordCount, 2));
}

bool THFS::ReadHeaderRecord(const TBytes& ABuffer, int64_t AOffset, uint16_t& ADepth, uint32_t& ARootNode,
                            uint16_t& ANodeSize, bool& ABigKeys)
{
    ADepth = static_cast<uint16_t>(BE(ABuffer, AOffset + cHeaderRecordDepth, 2));
    ARootNode = static_cast<uint32_t>(BE(ABuffer, AOffset + cHeaderRecordRoot, 4));
    ANodeSize = static_cast<uint16_t>(BE(ABuffer, AOffset + cHeaderRecordNodeSize, 2));
    ABigKeys = (BE(ABuffer, AOffset + cHeaderRecordAttributes, 4) & cBigKeysMask) != 0;
    // The results are filled even when this returns false, so they must not be used then. 4096
    // passes; 5000 is refused, since it is not a multiple of 512. The upper limit also bounds the
    // node buffers made elsewhere.
    return ANodeSize >= cMinNodeSize && ANodeSize <= cMaxNodeSize && ANodeSize % cMinNodeSize == 0;
}

// Collects the child node numbers in key order. A record that runs past the buffer or a child
// number of 0 ends the list, and the children found before it are kept, so a damaged index node
// still leads to part of the tree.
void THFS::ReadIndexRecords(const TBytes& ABuffer, int64_t AOffset, uint16_t ARecordCount, bool ABigKeys,
                            std::vector<uint32_t>& AChildren)
{
    const int64_t Size = static_cast<int64_t>(ABuffer.size());
    const int64_t KeyLength = KeyLengthBytes(ABigKeys);
    int64_t Position = AOffset;
    for (uint16_t I = 0; I < ARecordCount; ++I) {
        if (Position + 2 > Size)
            return;
        const int64_t Length = static_cast<int64_t>(BE(ABuffer, Position, KeyLength));
        // An index record is a key followed by a 4-byte node number. With a 2-byte length field at
        // 14 and a key of 20 bytes, the child lies at 36 and the next record begins at 40.
        const int64_t Child = Position + KeyLength + Length;
        if (Child + 4 > Size)
            return;
        const uint32_t Number = static_cast<uint32_t>(BE(ABuffer, Child, 4));
        if (Number == 0)
            return;
        AChildren.push_back(Number);
        Position = Child + 4;
    }
}

// Reads the records of one leaf into AItems. APosition is the place of the node, merely stored
// with its files; AOffset is where the records begin in the buffer. ALength leaves out the
// descriptor and 2 bytes per record at the node's end: with 8192 bytes and 30 records, 8192 - 60 -
// 14 = 8118.
void THFS::ReadLeafRecords(int64_t APosition, const TBytes& ABuffer, int64_t AOffset, int64_t ALength,
                           uint16_t ARecordCount, bool ABigKeys, TCatalogItems& AItems, bool AAllStale)
try {
    const int64_t Size = static_cast<int64_t>(ABuffer.size());
    const int64_t KeyLength = KeyLengthBytes(ABigKeys);
    TDateCache& Dates = AItems.Dates;
    int64_t Position = AOffset;
    // Runs on by length and not by the record count, so that deleted records behind the live ones
    // are found. It always ends, since each round moves past at least the length field of a key.
    for (int64_t Index = 0; Position < AOffset + ALength; ++Index) {
        // Records past the node's count lie in its free space: left behind by a deletion.
        const bool Stale = AAllStale || Index >= ARecordCount;
        if (Position + 2 > Size)
            return;
        const int64_t Length = static_cast<int64_t>(BE(ABuffer, Position, KeyLength));
        const int64_t KeyStart = Position + KeyLength;
        if (KeyStart + Length > Size)
            return;
        TRecordKey RecordKey;
        if (Length > 0)
            RecordKey.ParentID = static_cast<uint32_t>(BE(ABuffer, KeyStart + cKeyParentID, 4));
        if (Length > 4) {
            // The name is cut to what the key holds. A key of 16 bytes leaves 10 for the name, so
            // a stated length of 5 units fits and one of 200 is reduced to 5. A key too short for
            // any name gives a length below 2, for which ReadName returns an empty string.
            const int64_t NameBytes = std::min<int64_t>(
                2 * static_cast<int64_t>(BE(ABuffer, KeyStart + cKeyNameLength, 2)), Length - cKeyName);
            RecordKey.Name = ReadName(ABuffer, KeyStart + cKeyName, NameBytes, Stale);
        }
        Position = KeyStart + Length;
        // Each reader moves Position past its record. An unknown type ends the node, because its
        // size is not known and the next key cannot be found.
        switch (BE(ABuffer, Position, 2)) {
        case cRecordFolder:
            ReadFolderRecord(ABuffer, Position, RecordKey, Stale, AItems, Dates);
            break;
        case cRecordFile:
            ReadFileRecord(APosition, ABuffer, Position, RecordKey, Stale, AItems, Dates);
            break;
        case cRecordFolderThread:
            ReadThreadRecord(ABuffer, Position, RecordKey, true, Stale, AItems);
            break;
        case cRecordFileThread:
            ReadThreadRecord(ABuffer, Position, RecordKey, false, Stale, AItems);
            break;
        default:
            return;
        }
    }
} catch (...) {
    NoteAnalyseFailure();
}

std::string THFS::ReadName(const TBytes& ABuffer, int64_t AOffset, int64_t ALength, bool AStrict)
try {
    // Too short a name, or one that does not end before the buffer's last byte, gives an empty
    // string, which the listing code later leaves out.
    if (ALength < 2 || AOffset < 0 || AOffset + ALength >= static_cast<int64_t>(ABuffer.size()))
        return {};
    // Most names are ASCII: their units are their UTF-8 bytes, built without a UTF-16 copy.
    const uint8_t* Bytes = ABuffer.data() + AOffset;
    const int64_t Count = ALength / 2;
    // Gathered on the stack (names have at most 255 units; a longer count from a damaged record
    // goes to the heap), then trimmed as TrimText trims: the bytes up to a space at either end.
    constexpr int64_t cLocalUnits = 256;
    char Local[cLocalUnits];
    std::string Long;
    char* Plain = Local;
    // The stack array is enough for 256 units; beyond that the same code writes into a string on
    // the heap through Plain.
    if (Count > cLocalUnits) {
        Long.resize(static_cast<size_t>(Count));
        Plain = Long.data();
    }
    const auto Trimmed = [Plain](size_t ALength) {
        size_t Last = ALength;
        while (Last > 0 && static_cast<unsigned char>(Plain[Last - 1]) <= ' ')
            --Last;
        size_t First = 0;
        while (First < Last && static_cast<unsigned char>(Plain[First]) <= ' ')
            ++First;
        return std::string(Plain + First, Plain + Last);
    };
    size_t Length = 0;
    int64_t At = 0;
    // Zero units in front of the text are skipped. A zero after some text ends the name: the units
    // a, b, 0, c give "ab", or nothing at all in strict mode, which is used for stale records,
    // where an embedded zero suggests that the bytes are no name.
    for (; At < Count; ++At) {
        const uint16_t Unit = static_cast<uint16_t>((Bytes[2 * At] << 8) | Bytes[2 * At + 1]);
        if (Unit >= 0x80)
            break;
        if (Unit != 0) {
            Plain[Length++] = static_cast<char>(Unit);
        } else if (Length != 0) {
            if (AStrict)
                return {};
            return Trimmed(Length);
        }
    }
    // Reached with At below Count only when a unit of 0x80 or above was met. The ASCII part
    // gathered so far is then dropped and the name is read again from its start.
    if (At == Count)
        return Trimmed(Length);
    // The slower way, for names with other characters. It must treat zero units exactly like the
    // loop above, or the same name could be cut differently depending on its characters.
    std::u16string Units;
    for (int64_t I = 0; I < ALength / 2; ++I) {
        const char16_t Unit = static_cast<char16_t>(BE(ABuffer, AOffset + 2 * I, 2));
        if (Unit != 0) {
            Units += Unit;
        } else if (!Units.empty()) {
            if (AStrict)
                return {};
            break;
        }
    }
    return TrimText(Utf16ToUtf8(Units));
} catch (...) {
    return {};
}

// The type is in the top four bits of the mode: 0x41ED gives 4, a directory, returned as 3; 0x81A4
// gives 8, a regular file, returned as 5. Other values give 0, which IsListedMode accepts.
uint8_t THFS::FileModeToType(uint16_t AFileMode)
{
    switch ((AFileMode >> 12) & 15) {
    case 1:
        return 1;
    case 2:
        return 2;
    case 4:
        return 3;
    case 6:
        return 4;
    case 8:
        return 5;
    case 10:
        return 6;
    case 12:
        return 7;
    case 14:
        return 8;
    default:
        return 0;
    }
}

// Returns true when the thread is accounted for: its item was found, or it belongs to a record
// left out on purpose. A blank thread name counts as found but does not replace the name the item
// has.
bool THFS::ApplyThreadRecord(const TThreadRecord& AThread, TCatalogItems& AItems)
{
    const uint64_t ThreadKey = Key(AThread.ParentID, AThread.ID);
    const uint64_t* Found = AItems.FileIndex.Find(ThreadKey);
    if (Found == nullptr)
        return AItems.SpecialFiles.count(ThreadKey) != 0;
    if (!TrimText(AThread.Name).empty())
        AItems.Files[static_cast<size_t>(*Found)].FileInfo.strName = AThread.Name;
    return true;
}

// Threads with the same parent and ID form a chain from the newest to the oldest. If threads 0, 3
// and 7 share a key, the index gives 7, ThreadOlder[7] is 3, ThreadOlder[3] is 0, and
// ThreadOlder[0] marks the end.
void THFS::AddThreadRecord(TThreadRecord AThread, TCatalogItems& AItems)
{
    if (AThread.Name.empty())
        return;
    const size_t Index = AItems.Threads.size();
    const auto [Last, New] = AItems.ThreadIndex.Insert(Key(AThread.ParentID, AThread.ID), Index);
    if (!New) {
        // A thread whose name is already in the chain adds nothing. One with a different name is
        // kept, since the item may have been renamed.
        for (size_t I = static_cast<size_t>(*Last); I != cNoOlderThread; I = AItems.ThreadOlder[I]) {
            if (AItems.Threads[I].Name == AThread.Name)
                return;
        }
    }
    // ThreadOlder runs parallel to Threads, so it must have exactly Index entries before the new
    // one is added.
    AItems.ThreadOlder.resize(Index, cNoOlderThread);
    // Has to read the old head of the chain before the next statement replaces it with the new
    // thread.
    AItems.ThreadOlder.push_back(New ? cNoOlderThread : static_cast<size_t>(*Last));
    *Last = Index;
    AItems.Threads.push_back(std::move(AThread));
}

bool THFS::ReadCatalogHeader(PDriveInfo ADriveInfo, uint16_t& ADepth, uint32_t& ARootNode, uint16_t& ANodeSize,
                             bool& ABigKeys) const
{
    TBytes Header;
    ReadForkData(ADriveInfo, ADriveInfo->HFSInfo.SystemFiles.Catalog, 0, cTreeHeaderBytes, Header, 0);
    return !Header.empty() && BE(Header, cNodeKind, 1) == cNodeKindHeader &&
           ReadHeaderRecord(Header, cNodeDescriptorSize, ADepth, ARootNode, ANodeSize, ABigKeys);
}

bool THFS::ReadCatalogNode(PDriveInfo ADriveInfo, uint64_t ANode, uint16_t ANodeSize, TBytes& AResult) const
{
    // Node offsets are 64-bit: a catalog may be larger than 4 GiB.
    const uint64_t Offset = ANode * ANodeSize;
    // Refuses a node whose offset does not fit a signed 64-bit value. A node cut off by the end of
    // the catalog is not refused: it comes back shorter than ANodeSize, and the readers check
    // against the real size of the buffer.
    if (Offset > uint64_t(std::numeric_limits<int64_t>::max()))
        return false;
    ReadForkData(ADriveInfo, ADriveInfo->HFSInfo.SystemFiles.Catalog, static_cast<int64_t>(Offset), ANodeSize, AResult,
                 0);
    return !AResult.empty();
}

bool THFS::GetCatalogNodeSize(PDriveInfo ADriveInfo, uint16_t& ANodeSize, bool& ABigKeys) const
try {
    // The defaults are set first, so a caller may ignore the result and still go on with usable
    // values. ScanJournal depends on this when the catalog header is damaged.
    ANodeSize = cDefaultNodeSize;
    ABigKeys = true;
    uint16_t Depth = 0;
    uint32_t Root = 0;
    uint16_t NodeSize = 0;
    bool BigKeys = true;
    if (ADriveInfo == nullptr || !ReadCatalogHeader(ADriveInfo, Depth, Root, NodeSize, BigKeys))
        return false;
    ANodeSize = NodeSize;
    ABigKeys = BigKeys;
    return true;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Finds the root folder, whose name is the volume's name. Its key has the lowest parent ID, so it
// lies in the leftmost leaf and only the first child is followed at each level.
std::string THFS::GetVolumeName(PDriveInfo ADriveInfo) const
try {
    uint16_t Depth = 0;
    uint32_t Node = 0;
    uint16_t NodeSize = 0;
    bool BigKeys = true;
    if (ADriveInfo == nullptr || !ReadCatalogHeader(ADriveInfo, Depth, Node, NodeSize, BigKeys))
        return {};
    // One more than the height the root must have. For a depth of 3 this is 4, the root must have
    // height 3, then Expected becomes 3 and the next node must have height 2. A node of any other
    // height ends the search without a name.
    int32_t Expected = static_cast<uint8_t>(Depth + 1);
    TBytes Buffer;
    // The height falls by one at every step, so the descent ends.
    while (Node != 0) {
        if (!ReadCatalogNode(ADriveInfo, Node, NodeSize, Buffer))
            return {};
        uint8_t Kind = 0;
        uint8_t Height = 0;
        uint16_t Count = 0;
        ReadNodeDescriptor(Buffer, 0, Kind, Height, Count);
        if (Expected != Height + 1)
            return {};
        if (Height < 2) {
            TCatalogItems Items;
            ReadLeafRecords(Node, Buffer, cNodeDescriptorSize,
                            int64_t(NodeSize) - 2 * int64_t(Count) - cNodeDescriptorSize, Count, BigKeys, Items, false);
            for (const TFile& Item : Items.Files) {
                if (Item.FileInfo.FirstCluster == cRootFolderID)
                    return Item.FileInfo.strName;
            }
            return {};
        }
        std::vector<uint32_t> Children;
        ReadIndexRecords(Buffer, cNodeDescriptorSize, Count, BigKeys, Children);
        if (Children.empty())
            return {};
        Node = Children.front();
        Expected = Height;
    }
    return {};
} catch (...) {
    return {};
}

// ---------------------------------------------------------------------------------------------
// File listing: catalog walk and journal scan
// ---------------------------------------------------------------------------------------------

int64_t THFS::ParentIDToParentCluster(int64_t AParentID)
{
    return AParentID == cRootParentID || AParentID == cRootFolderID ? cRootCluster : AParentID;
}

void THFS::AnalyseSystem(int32_t ADriveNumber)
try {
    // Failures that a walk below swallows leave the analysis incomplete.
    const int64_t Failures = AnalyseFailureCount();
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    DoAnalyseProgressChanged(0);
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    // Partial is set at the start and replaced only at the very end. A stop, an unreadable header
    // or a counted failure therefore leaves the drive marked as partial.
    Drive->Analysed = aiPartial;
    {
        // A new analysis reads the catalog afresh.
        std::lock_guard<std::mutex> Lock(FLastFileExtentsLock);
        // Clearing the drive pointer is enough to invalidate the whole entry, because
        // FillFileExtents compares it before it uses any other field.
        FLastFileExtents.DriveInfo = nullptr;
    }
    if (!GetDriveInfo(Drive))
        return;
    // The catalog must come before the journal: the live entries have to be listed already when
    // the old copies from the journal are compared with them.
    AnalyseCatalog(ADriveNumber, true);
    if (ContinueAnalyse)
        AnalyseJournal(ADriveNumber);
    if (ContinueAnalyse && AnalyseFailureCount() == Failures) {
        Drives->List[static_cast<size_t>(ADriveNumber)].Analysed = aiFull;
        DoAnalyseProgressChanged(1);
    }
} catch (...) {
    NoteAnalyseFailure();
}

void THFS::WalkCatalog(PDriveInfo ADriveInfo, bool AProgress, TCatalogItems& AItems) const
{
    AItems.Clear();
    uint16_t Depth = 0;
    uint32_t Root = 0;
    uint16_t NodeSize = 0;
    bool BigKeys = true;
    if (!ReadCatalogHeader(ADriveInfo, Depth, Root, NodeSize, BigKeys))
        return;
    std::unordered_set<uint32_t> Visited;
    // Uses the same convention as GetVolumeName: the expected value is one more than the node's
    // height.
    WalkCatalogNode(ADriveInfo, Root, static_cast<uint8_t>(Depth + 1), NodeSize, BigKeys, AProgress, AItems, Visited);
}

void THFS::WalkCatalogNode(PDriveInfo ADriveInfo, uint32_t ANode, uint8_t AExpectedHeight, uint16_t ANodeSize,
                           bool ABigKeys, bool AProgress, TCatalogItems& AItems,
                           std::unordered_set<uint32_t>& AVisited) const
{
    // Each node is read once: an index that lists a node again (or itself) adds no work.
    if (ANode == 0 || !AVisited.insert(ANode).second)
        return;
    ProcessMessages();
    if (!ContinueAnalyse)
        return;
    std::vector<uint32_t> Children;
    uint8_t Height = 0;
    {
        // The buffer lives in this inner block only, so it is freed before the children are
        // visited. While the recursion is deep, only the lists of child numbers stay in memory.
        TBytes Buffer;
        if (!ReadCatalogNode(ADriveInfo, ANode, ANodeSize, Buffer))
            return;
        uint8_t Kind = 0;
        uint16_t Count = 0;
        ReadNodeDescriptor(Buffer, 0, Kind, Height, Count);
        // Every child lies exactly one level below its parent (which also bounds the depth).
        if (int32_t(AExpectedHeight) != Height + 1)
            return;
        if (Height < 2) {
            ReadLeafRecords(ANode, Buffer, cNodeDescriptorSize,
                            int64_t(ANodeSize) - 2 * int64_t(Count) - cNodeDescriptorSize, Count, ABigKeys, AItems,
                            false);
            const uint32_t Total = ADriveInfo->HFSInfo.FilesCount + ADriveInfo->HFSInfo.FoldersCount;
            if (AProgress && OnAnalyseProgressChanged && Total != 0) {
                // Moves from 0 to 0.6 as items arrive: 500 items of an expected 1000 give 0.3.
                // Deleted records are counted too, so the share is limited to 1.
                DoAnalyseProgressChanged(cCatalogProgress * std::min(1.0, double(AItems.Files.size()) / Total));
                ProcessMessages();
            }
            return;
        }
        ReadIndexRecords(Buffer, cNodeDescriptorSize, Count, ABigKeys, Children);
    }
    // A child must have a height one below this node's, so the height of this node is what the
    // next call expects as its value.
    for (const uint32_t Child : Children) {
        WalkCatalogNode(ADriveInfo, Child, Height, ANodeSize, ABigKeys, AProgress, AItems, AVisited);
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

void THFS::AnalyseCatalog(int32_t ADriveNumber, bool AProgress)
{
    TCatalogItems Items;
    WalkCatalog(&Drives->List[static_cast<size_t>(ADriveNumber)], AProgress, Items);
    AddFiles(ADriveNumber, false, Items);
}

// Looks for old copies of catalog leaves in the journal, one sector at a time, since a copy may
// begin at any of them. All records found count as stale. AItems is emptied first, so a caller may
// pass the set it used for the catalog walk.
void THFS::ScanJournal(PDriveInfo ADriveInfo, bool AProgress, TCatalogItems& AItems) const
try {
    AItems.Clear();
    if (ADriveInfo == nullptr)
        return;
    const THFSJournal& Journal = ADriveInfo->HFSInfo.Journal;
    const int64_t Sector = SectorSize(ADriveInfo);
    int64_t VolumeBytes = 0;
    if (Journal.Start <= 0 || Journal.Size <= 0 || Sector <= 0 ||
        __builtin_mul_overflow(ADriveInfo->SectorsCount, Sector, &VolumeBytes) || Journal.Start >= VolumeBytes)
        return;
    uint16_t NodeSize = 0;
    bool BigKeys = true;
    GetCatalogNodeSize(ADriveInfo, NodeSize, BigKeys);
    // Only the part of the journal inside the volume is scanned.
    const int64_t Sectors = std::min(Journal.Size, VolumeBytes - Journal.Start) / Sector;
    // Each read covers 256 sectors and the node that may begin in the last of them.
    const int64_t Extra = (int64_t(NodeSize) + Sector - 1) / Sector;
    TBytes Buffer;
    if (!SetBytesLength(Buffer, (cJournalBufferSectors + Extra) * Sector))
        return;
    const int64_t First = Journal.Start / Sector;
    for (int64_t I = 0; I < Sectors; ++I) {
        const int64_t InBuffer = I % cJournalBufferSectors;
        if (InBuffer == 0) {
            std::fill(Buffer.begin(), Buffer.end(), uint8_t(0));
            // The last read is cut to what remains of the journal. The rest of the cleared buffer
            // stays zero, which no test below takes for a leaf.
            const int64_t Count = std::min(cJournalBufferSectors + Extra, Sectors - I);
            // A failed read ends the scan but not the method: what was found up to here is still
            // matched and kept.
            if (ReadSectors(ADriveInfo, ADriveInfo->FirstSector + First + I, Count, Buffer) <= 0)
                break;
            if (AProgress && OnAnalyseProgressChanged)
                DoAnalyseProgressChanged(cCatalogProgress + cJournalProgress * std::min(1.0, double(I) / Sectors));
            ProcessMessages();
            if (!ContinueAnalyse)
                return;
        }
        // The journal's first sector is its header.
        if (I == 0)
            continue;
        const int64_t Offset = InBuffer * Sector;
        uint8_t Kind = 0;
        uint8_t Height = 0;
        uint16_t Count = 0;
        ReadNodeDescriptor(Buffer, Offset, Kind, Height, Count);
        // The node's place is passed as a sector counted from the volume start, so it stays right
        // when FirstSector is added for the later read.
        if (Kind == cNodeKindLeaf && Height == 1 && Count > 0)
            ReadLeafRecords(First + I, Buffer, Offset + cNodeDescriptorSize,
                            int64_t(NodeSize) - 2 * int64_t(Count) - cNodeDescriptorSize, Count, BigKeys, AItems, true);
    }
    // Threads read before their records find them now (from the last to the first).
    std::vector<bool> Matched(AItems.Threads.size(), false);
    // The order decides between several names for one item: the thread that was read first is
    // applied last, and its name stays.
    for (size_t I = AItems.Threads.size(); I-- > 0;)
        Matched[I] = ApplyThreadRecord(AItems.Threads[I], AItems);
    TThreadRecords Left;
    for (size_t I = 0; I < AItems.Threads.size(); ++I) {
        if (!Matched[I])
            Left.push_back(std::move(AItems.Threads[I]));
    }
    AItems.Threads = std::move(Left);
    // Removing the matched threads changed the positions in Threads, so both the index and the
    // chain are dropped. FileIndex remains valid, as Files was not reordered.
    AItems.ThreadIndex.Clear();
    AItems.ThreadOlder.clear();
    for (TFile& Item : AItems.Files) {
        if (!Item.FileInfo.FirstClusters.empty()) {
            // Turns the stored sector into JournalPosition and empties FirstClusters.
            // FillFileExtents would otherwise take the sector for a node number in the catalog.
            Item.FileInfo.JournalPosition = Item.FileInfo.FirstClusters.front();
            Item.FileInfo.FirstClusters.clear();
        }
    }
} catch (...) {
    NoteAnalyseFailure();
}

void THFS::AnalyseJournal(int32_t ADriveNumber)
{
    TCatalogItems Items;
    ScanJournal(&Drives->List[static_cast<size_t>(ADriveNumber)], true, Items);
    AddFiles(ADriveNumber, true, Items);
}

// Lists the items on a drive and uses them up, since their data is moved into the file list. With
// AFromJournal set, everything counts as deleted, whatever the record says. A live item is added
// without a search; a deleted one is first compared with the entries already there.
void THFS::AddFiles(int32_t ADriveNumber, bool AFromJournal, TCatalogItems& AItems)
try {
    if (Files == nullptr || Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    const auto Add = [&](TFile& AItem) { Files->Add(std::move(AItem.FileInfo), AItem.ParentCluster, true); };
    const auto AddFile = [&](TFile& AItem) {
        if (!AItem.FileInfo.blnDeleted) {
            Add(AItem);
            return;
        }
        // The first entry listed under the parent with the item's first cluster and name.
        const int64_t Cluster = AItem.FileInfo.FirstCluster;
        const int64_t Number =
            Files->FindListed(ADriveNumber, AItem.ParentCluster, AItem.FileInfo.strName,
                              [Cluster](const TFileInfo& AListed) { return AListed.FirstCluster == Cluster; });
        if (Number >= 0) {
            {
                TFileInfo& Listed = Files->List[static_cast<size_t>(Number)].FileInfo;
                // The item still exists, so its old copy is not listed.
                if (!Listed.blnDeleted)
                    return;
                // A deleted item met again: a journal copy gives the entry its size and location
                // as long as it has no catalog node; a node copy only when it has neither.
                TEngineWriteLock Lock;
                const TFileInfo& Item = AItem.FileInfo;
                if (Listed.aSize <= 0)
                    Listed.aSize = Item.aSize;
                bool Located = false;
                // Applies to an entry whose data cannot be located in the catalog yet. Such an
                // entry may have come from a lone thread record, which has a name and a parent but
                // no size. An item of size 0 does not locate anything and is passed over.
                if (Listed.FirstClusters.empty() && Item.aSize > 0) {
                    if (Item.JournalPosition > 0) {
                        Listed.aSize = Item.aSize;
                        Listed.JournalPosition = Item.JournalPosition;
                        Located = true;
                    } else if (Listed.JournalPosition <= 0) {
                        Listed.aSize = Item.aSize;
                        Listed.FirstClusters = Item.FirstClusters;
                        Located = true;
                    }
                }
                // An entry made from a lone thread record has no dates: the copy that locates it
                // has them.
                const TTimeStamp& Times = Listed.TimeStamp;
                if (Located && Times.dtCreated == 0 && Times.dtModified == 0 && Times.dtAccessed == 0)
                    Listed.TimeStamp = Item.TimeStamp;
                return;
            }
        }
        // The lookup above took every entry of the name and first cluster: it is not made again.
        Files->AddUnlisted(std::move(AItem.FileInfo), AItem.ParentCluster, true);
    };
    // The pump reads the clock: once every few items.
    size_t Added = 0;
    // Counts listed items across both loops and lets messages through after each 64.
    const auto Pump = [&Added] {
        if (++Added % cItemsPerPump == 0)
            ProcessMessages();
    };
    // Live records first, so that a stale copy of an item that is still in the catalog is never
    // listed a second time, wherever the copy lies.
    for (int32_t Pass = AFromJournal ? 1 : 0; Pass < 2; ++Pass) {
        for (TFile& Item : AItems.Files) {
            // An entry without a name cannot be shown, and the root folder is the top of the
            // listing rather than an entry in it.
            if (Item.FileInfo.strName.empty() || Item.FileInfo.FirstCluster == cRootFolderID)
                continue;
            const bool Deleted = AFromJournal || Item.FileInfo.blnDeleted;
            if (Deleted != (Pass == 1))
                continue;
            // Done in the pass that lists the item, just before the search, because the entries in
            // the file list carry the mapped parent.
            Item.ParentCluster = ParentIDToParentCluster(Item.ParentCluster);
            Item.FileInfo.blnDeleted = Deleted;
            Item.FileInfo.aDriveNumber = ADriveNumber;
            AddFile(Item);
            Pump();
            if (!ContinueAnalyse)
                return;
        }
    }
    if (AItems.Threads.empty())
        return;
    TFile Template;
    Files->ClearInfo(Template.FileInfo, ADriveNumber);
    Template.FileInfo.blnDeleted = true;
    // Threads that found no record become deleted entries with a name and a parent only. They go
    // through the same comparison, so one that matches a listed entry adds nothing to the list.
    for (const TThreadRecord& Thread : AItems.Threads) {
        if (Thread.ID == cRootFolderID || TrimText(Thread.Name).empty())
            continue;
        TFile Item = Template;
        Item.ParentCluster = ParentIDToParentCluster(Thread.ParentID);
        Item.FileInfo.FirstCluster = Thread.ID;
        Item.FileInfo.blnFolder = Thread.Folder;
        Item.FileInfo.strName = Thread.Name;
        AddFile(Item);
        Pump();
        if (!ContinueAnalyse)
            return;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// The same two steps as AnalyseSystem, but the items go to the caller's array and callback and not
// to the file list. The callback can set CanBreak; the journal is then not scanned.
void THFS::GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten)
try {
    if (!GetDriveInfo(ADriveInfo))
        return;
    bool CanBreak = false;
    TCatalogItems Items;
    WalkCatalog(ADriveInfo, false, Items);
    ReturnFiles(ADriveInfo, false, Items, AResult, ARootDirOnly, OnFilesGotten, CanBreak);
    if (ContinueAnalyse && !CanBreak) {
        ScanJournal(ADriveInfo, false, Items);
        ReturnFiles(ADriveInfo, true, Items, AResult, ARootDirOnly, OnFilesGotten, CanBreak);
    }
} catch (...) {
    NoteAnalyseFailure();
}

void THFS::ReturnFiles(PDriveInfo ADriveInfo, bool AFromJournal, TCatalogItems& AItems, TFileArray& AResult,
                       bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten, bool& CanBreak)
{
    // The entries of the result by parent and first cluster, for the test of deleted duplicates.
    std::unordered_map<uint64_t, std::vector<size_t>> Index;
    // Built from what is already in AResult, so that the journal call recognizes the items which
    // the catalog call returned.
    for (size_t I = 0; I < AResult.size(); ++I)
        Index[Key(static_cast<uint64_t>(AResult[I].ParentCluster),
                  static_cast<uint64_t>(AResult[I].FileInfo.FirstCluster))]
            .push_back(I);
    const auto AddToResult = [&](const TFile& AItem) {
        const TFileInfo& Info = AItem.FileInfo;
        if (Info.strName.empty() || (ARootDirOnly && AItem.ParentCluster != cRootCluster))
            return;
        std::vector<size_t>& Same =
            Index[Key(static_cast<uint64_t>(AItem.ParentCluster), static_cast<uint64_t>(Info.FirstCluster))];
        // Only deleted items are compared; live ones are always returned. A deleted copy is
        // dropped when parent, ID, kind and name all agree, so an old version under another name
        // is still reported.
        if (Info.blnDeleted) {
            for (const size_t I : Same) {
                const TFileInfo& Other = AResult[I].FileInfo;
                if (AResult[I].ParentCluster == AItem.ParentCluster && Other.FirstCluster == Info.FirstCluster &&
                    Other.blnFolder == Info.blnFolder && Other.strName == Info.strName)
                    return;
            }
        }
        AResult.push_back(AItem);
        Same.push_back(AResult.size() - 1);
        // The callback receives one item at a time, in an array of its own.
        if (OnFilesGotten)
            OnFilesGotten(ADriveInfo, TFileArray{AItem}, CanBreak);
    };
    for (int32_t Pass = AFromJournal ? 1 : 0; Pass < 2; ++Pass) {
        for (TFile& Item : AItems.Files) {
            if (Item.FileInfo.strName.empty() || Item.FileInfo.FirstCluster == cRootFolderID)
                continue;
            const bool Deleted = AFromJournal || Item.FileInfo.blnDeleted;
            if (Deleted != (Pass == 1))
                continue;
            Item.ParentCluster = ParentIDToParentCluster(Item.ParentCluster);
            Item.FileInfo.blnDeleted = Deleted;
            AddToResult(Item);
        }
    }
    ProcessMessages();
    // The lone threads are left out after a stop or when the callback asked to end.
    if (!ContinueAnalyse || CanBreak || AItems.Threads.empty())
        return;
    TFile Template;
    Template.FileInfo.aDriveNumber = -1;
    Template.FileInfo.blnDeleted = true;
    for (const TThreadRecord& Thread : AItems.Threads) {
        if (Thread.ID == cRootFolderID || TrimText(Thread.Name).empty())
            continue;
        TFile Item = Template;
        Item.ParentCluster = ParentIDToParentCluster(Thread.ParentID);
        Item.FileInfo.FirstCluster = Thread.ID;
        Item.FileInfo.blnFolder = Thread.Folder;
        Item.FileInfo.strName = Thread.Name;
        AddToResult(Item);
    }
}

// ---------------------------------------------------------------------------------------------
// File data, fragments and size on disk
// ---------------------------------------------------------------------------------------------

void THFS::GetFileExtentsFromNode(const TDriveInfo* ADriveInfo, const TBytes& ABuffer, int64_t AOffset, int64_t ALength,
                                  bool ABigKeys, int64_t AFileID, THFSFileExtents& AResult, uint32_t& ATotalBlocks)
{
    AResult.clear();
    ATotalBlocks = 0;
    const int64_t Size = static_cast<int64_t>(ABuffer.size());
    const int64_t KeyLength = KeyLengthBytes(ABigKeys);
    int64_t Position = AOffset;
    while (Position < AOffset + ALength) {
        if (Position + 2 > Size)
            return;
        const int64_t Length = static_cast<int64_t>(BE(ABuffer, Position, KeyLength));
        if (Position + KeyLength + Length > Size)
            return;
        Position += KeyLength + Length;
        switch (BE(ABuffer, Position, 2)) {
        case cRecordFolder:
            Position += cFolderRecordSize;
            break;
        case cRecordFile:
            if (static_cast<int64_t>(BE(ABuffer, Position + cRecordID, 4)) == AFileID) {
                ReadForkExtents(ADriveInfo, ABuffer, Position + cRecordDataFork, AResult);
                ATotalBlocks = static_cast<uint32_t>(BE(ABuffer, Position + cRecordDataFork + cForkTotalBlocks, 4));
                return;
            }
            Position += cFileRecordSize;
            break;
        case cRecordFolderThread:
        case cRecordFileThread:
            // Steps over a thread record: 10 bytes of fixed fields and 2 per unit, so 20 bytes for
            // a name of 5 units.
            Position += cThreadName + 2 * static_cast<int64_t>(BE(ABuffer, Position + cThreadNameLength, 2));
            break;
        default:
            return;
        }
    }
}

// Finds where a file's data lies by reading its catalog record again. The result of the last call
// is kept, so reading one file piece by piece looks up its extents once. The cache has a lock of
// its own, held for the lookup and for the update but not in between.
void THFS::FillFileExtents(PDriveInfo ADriveInfo, const TFile& AFile, THFSFileExtents& AResult)
{
    AResult.clear();
    const TFileInfo& Info = AFile.FileInfo;
    const int64_t Position =
        !Info.FirstClusters.empty() ? int64_t(static_cast<uint32_t>(Info.FirstClusters.front())) : Info.JournalPosition;
    uint16_t NodeSize = cDefaultNodeSize;
    bool BigKeys = true;
    bool KnownDrive = false;
    {
        // The lock is never held while the disk is read: the reads pump messages.
        std::lock_guard<std::mutex> Lock(FLastFileExtentsLock);
        TLastFileExtents& Cache = FLastFileExtents;
        // The ID alone is not enough: an old copy of a file has the same ID as the live one but
        // another node and perhaps other extents, so the position is compared too.
        if (Cache.DriveInfo == ADriveInfo && Cache.FileID == Info.FirstCluster && Cache.Position == Position) {
            AResult = Cache.Extents;
            return;
        }
        // Another file of the same drive can still reuse the node size and key width, which saves
        // reading the catalog header.
        if (Cache.DriveInfo == ADriveInfo) {
            NodeSize = Cache.CatalogFileNodeSize;
            BigKeys = Cache.CatalogFileBigKeysMask;
            KnownDrive = true;
        }
    }
    if (!KnownDrive)
        GetCatalogNodeSize(ADriveInfo, NodeSize, BigKeys);
    // Without a position, as for an entry made from a lone thread, there is no node to read, and
    // the file has no extents. This empty result is cached as well.
    if (Position > 0) {
        TBytes Node;
        bool Read = true;
        if (Info.JournalPosition > 0) {
            // A node copy in the journal (or found on the disk), Position sectors into the volume.
            const int64_t Sector = SectorSize(ADriveInfo);
            const int64_t Count = (int64_t(NodeSize) + Sector - 1) / Sector;
            Read = SetBytesLength(Node, Count * Sector);
            if (Read) {
                std::fill(Node.begin(), Node.end(), uint8_t(0));
                ReadSectors(ADriveInfo, ADriveInfo->FirstSector + Position, Count, Node);
                // The read was rounded up to whole sectors; the bytes behind the node do not
                // belong to it and are cut off.
                Node.resize(NodeSize);
            }
        } else {
            Read = ReadCatalogNode(ADriveInfo, static_cast<uint64_t>(Position), NodeSize, Node);
        }
        if (Read) {
            uint32_t TotalBlocks = 0;
            GetFileExtentsFromNode(ADriveInfo, Node, cNodeDescriptorSize, int64_t(NodeSize) - cNodeDescriptorSize,
                                   BigKeys, Info.FirstCluster, AResult, TotalBlocks);
            // A fork of more than eight extents keeps the rest in the extents-overflow file.
            if (Info.FirstCluster > 0 && Info.FirstCluster <= std::numeric_limits<uint32_t>::max())
                AddOverflowExtents(ADriveInfo, static_cast<uint32_t>(Info.FirstCluster), TotalBlocks, AResult);
        }
    }
    std::lock_guard<std::mutex> Lock(FLastFileExtentsLock);
    FLastFileExtents = {ADriveInfo, NodeSize, BigKeys, Info.FirstCluster, Position, AResult};
}

void THFS::GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, const TFile& AFile, int64_t AStart, int64_t ASize,
                       int32_t IncDataSector)
try {
    AResult.clear();
    const int64_t FileSize = AFile.FileInfo.aSize;
    // Folders, empty files and a start at or behind the end give an empty result.
    if (ADriveInfo == nullptr || FileSize <= 0 || AStart < 0 || ASize <= 0 || AStart >= FileSize)
        return;
    // Never the slack of the last block: the data ends at the file's size.
    const int64_t Length = std::min(ASize, FileSize - AStart);
    THFSFileExtents Extents;
    FillFileExtents(ADriveInfo, AFile, Extents);
    // ReadForkData cuts the range again to the blocks that the extents cover, so a file whose
    // extents are incomplete gives less than was asked for.
    ReadForkData(ADriveInfo, Extents, AStart, Length, AResult, IncDataSector);
} catch (...) {
    // Data that could not be read whole is not handed on as if it were.
    AResult.clear();
}

void THFS::GetFileFragments(const TFile& AFile, TFileFragments& AResult)
try {
    AResult.clear();
    const int32_t DriveNumber = AFile.FileInfo.aDriveNumber;
    if (Drives == nullptr || Drives->IsWrongNumber(DriveNumber))
        return;
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(DriveNumber)];
    THFSFileExtents Extents;
    FillFileExtents(Drive, AFile, Extents);
    if (Extents.empty() || !UsableBlockSize(Drive))
        return;
    const int64_t Sector = SectorSize(Drive);
    const int64_t Size = std::max<int64_t>(0, AFile.FileInfo.aSize);
    // Sectors the file needs, rounded up: 10000 bytes take 19 full ones and a part, so 20.
    const int64_t Total = Size / Sector + (Size % Sector > 0 ? 1 : 0);
    int64_t Sum = 0;
    for (const THFSFileExtent& Extent : Extents) {
        TFileFragment Fragment;
        Fragment.FirstSectorInDrive = BlockToSector(Drive, Extent.Start);
        Fragment.FirstSectorInFile = Sum;
        // The last fragment ends with the file and not with its blocks. For those 20 sectors and
        // extents of 2 and 4 blocks of 4096 bytes, the first fragment has 16 sectors and the
        // second min(32, 20 - 16) = 4.
        Fragment.SectorCount = std::min(BlockToSector(Drive, Extent.Count), Total - Sum);
        Sum += Fragment.SectorCount;
        AResult.push_back(Fragment);
    }
} catch (...) {
}

// Adds up the blocks allocated to the file, so the result is normally at least its size. Without a
// valid drive the plain size is returned, and a failure gives 0.
int64_t THFS::GetSizeOnDisk(const TFile& AFile)
try {
    const int32_t DriveNumber = AFile.FileInfo.aDriveNumber;
    if (Drives == nullptr || Drives->IsWrongNumber(DriveNumber))
        return AFile.FileInfo.aSize;
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(DriveNumber)];
    THFSFileExtents Extents;
    FillFileExtents(Drive, AFile, Extents);
    int64_t Result = 0;
    for (const THFSFileExtent& Extent : Extents) {
        if (Extent.Start != 0)
            Result += int64_t(Extent.Count) * Drive->HFSInfo.BlockSize;
    }
    return Result;
} catch (...) {
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Partition search: detectors and found volumes
// ---------------------------------------------------------------------------------------------

namespace {

// Journal info block: flags, device signature (32 bytes), journal offset and size.
constexpr int64_t cInfoFlags = 0;
constexpr int64_t cInfoDeviceSignature = 4;
constexpr int64_t cInfoDeviceSignatureSize = 32;
constexpr int64_t cInfoOffset = 36;
constexpr int64_t cInfoSize = 44;
constexpr uint32_t cInfoFlagInFS = 1;
// Journal header: header size (little-endian 32 bits).
constexpr int64_t cJournalHeaderHeaderSize = 40;
// A catalog key is at least a parent ID and a name length, at most 255 UTF-16 units more.
constexpr int64_t cMinCatalogKeyLength = 6;
// 6 bytes for the parent ID and the name length, and 255 units of 2 bytes: 6 + 510 = 516.
constexpr int64_t cMaxCatalogKeyLength = 516;
// Nodes of the same records kept by the search.
constexpr uint32_t cMaxNodeCopies = 8;
// A folder record, or a thread record with a name of one unit, and the smallest key before it.
constexpr int64_t cMinFolderRecordBytes = cFolderRecordSize + 2 + cMinCatalogKeyLength;
// 10 + 2 + 2 + 6 = 20 bytes; the folder record above comes to 88 + 2 + 6 = 96. Dividing a node's
// length by these limits how many records it can hold.
constexpr int64_t cMinThreadRecordBytes = cThreadName + 2 + 2 + cMinCatalogKeyLength;

// Always gives a positive size, so the search can divide by it without a test of its own.
int64_t SectorSizeOf(int32_t ADriveNumber)
{
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return 512;
    const int64_t Result = Drives->GetBytesPerSector(&Drives->List[static_cast<size_t>(ADriveNumber)]);
    return Result > 0 ? Result : 512;
}

// The first tests run on every sector of a search: a big-endian word or a 32-bit value of the
// block in memory, 0 past its end, without the general reader's byte-order dispatch.
uint32_t FirstTestBE16(const uint8_t* AData, int64_t ASize, int64_t AOffset)
{
    if (AOffset < 0 || AOffset + 2 > ASize)
        return 0;
    return (uint32_t(AData[AOffset]) << 8) | AData[AOffset + 1];
}

uint32_t FirstTest32(const uint8_t* AData, int64_t ASize, int64_t AOffset, bool ABigEndian)
{
    if (AOffset < 0 || AOffset + 4 > ASize)
        return 0;
    const uint8_t* P = AData + AOffset;
    return ABigEndian ? (uint32_t(P[0]) << 24) | (uint32_t(P[1]) << 16) | (uint32_t(P[2]) << 8) | P[3]
                      : (uint32_t(P[3]) << 24) | (uint32_t(P[2]) << 16) | (uint32_t(P[1]) << 8) | P[0];
}

// The 32-bit value AValue as the bytes of the given order read in this machine's order.
constexpr uint32_t FirstTestWord(uint32_t AValue, bool ABigEndian)
{
    const bool Little = std::endian::native == std::endian::little;
    return ABigEndian == Little ? __builtin_bswap32(AValue) : AValue;
}

// An empty prefix fits any text, so a record without a name accepts whatever name its thread has.
bool StartsWith(const std::string& AText, const std::string& APrefix)
{
    return AText.size() >= APrefix.size() && AText.compare(0, APrefix.size(), APrefix) == 0;
}

} // namespace

void THFS::TPartRecStructure::Clear()
{
    AnalysedExtents.clear();
    FoundVolumes.clear();
    AddedVolumes.clear();
    JournalInfos.clear();
    JournalHeaders.clear();
    Nodes.clear();
    // A new index is assigned here instead of clearing the old one, which also gives back the
    // memory of its table.
    ThreadIndex = TKeyIndex();
    ThreadLinks.clear();
    // Counts the links already entered in ThreadIndex, so it must go back to 0 together with the
    // two.
    IndexedLinks = 0;
    NodeIndex.clear();
    NodeCopies = TKeyIndex();
    NodesNamed = false;
}

void THFS::PartRecDoBeforeAnalyse()
try {
    if (Drives != nullptr)
        Drives->ClearInfo(FPartRec.DriveInfo);
    else
        FPartRec.DriveInfo = TDriveInfo();
    FPartRec.Clear();
    FPartRecThreadSteps = 0;
    // Nodes met before any volume is known are read with these values. PartRecAnalyseVolume
    // replaces them with those of the last volume whose catalog header could be read.
    FPartRec.LastNodeSize = cDefaultNodeSize;
    FPartRec.LastBigKeysMask = true;
    FPartRecBuffer.clear();
    FPartRecBufferSector = -1;
    FPartRecPending = TPartRecPending();
} catch (...) {
    NoteAnalyseFailure();
}

// Returns a buffer that holds ALength bytes from sector S on, and in AOffset where they start.
// This is buf itself when it reaches far enough, otherwise a shared buffer that the next call may
// overwrite, so the reference must not be kept. An empty result means that the bytes could not be
// had.
const TBytes& THFS::PartRecBytes(int32_t ADriveNumber, const TBytes& buf, int64_t S, int64_t O, int64_t ALength,
                                 int64_t& AOffset)
{
    static const TBytes cEmpty;
    AOffset = O;
    if (O >= 0 && ALength >= 0 && O + ALength <= static_cast<int64_t>(buf.size()))
        return buf;
    // Past the block's end: the bytes are read on from the drive (a few sectors, once per block).
    AOffset = 0;
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber) || ALength <= 0 || ALength > cMaxNodeSize)
        return cEmpty;
    const int64_t Sector = SectorSizeOf(ADriveNumber);
    const int64_t Count = (ALength + Sector - 1) / Sector;
    const int64_t Cached = static_cast<int64_t>(FPartRecBuffer.size());
    // The last read may already contain the bytes. After a node of 16 sectors was wanted at sector
    // 1000, 17 were read; a node at 1001 needs 512 + 8192 = 8704 bytes, which is just what is
    // there.
    if (FPartRecBufferSector >= 0 && S >= FPartRecBufferSector &&
        (S - FPartRecBufferSector) * Sector + ALength <= Cached) {
        AOffset = (S - FPartRecBufferSector) * Sector;
        return FPartRecBuffer;
    }
    // One sector more serves the next sector's header as well.
    const int64_t ReadCount = Count + 1;
    if (!SetBytesLength(FPartRecBuffer, ReadCount * Sector)) {
        FPartRecBufferSector = -1;
        return cEmpty;
    }
    std::fill(FPartRecBuffer.begin(), FPartRecBuffer.end(), uint8_t(0));
    FPartRecBufferSector = S;
    if (ReadSectors(&Drives->List[static_cast<size_t>(ADriveNumber)], S, ReadCount, FPartRecBuffer) <= 0) {
        FPartRecBufferSector = -1;
        return cEmpty;
    }
    return FPartRecBuffer;
}

void THFS::PartRecCheckPendingHeaders(const TBytes& buf, int32_t ADriveNumber, int64_t ASectorNumber)
{
    TPartRecPending& Pending = FPartRecPending;
    if (Pending.Drive < 0)
        return;
    // Copied and reset before anything is checked, so the same headers are not looked at twice.
    const TPartRecPending Last = Pending;
    Pending = TPartRecPending();
    const int64_t Sector = SectorSizeOf(Last.Drive);
    // The next block follows on: the headers lie in it.
    if (Last.Drive == ADriveNumber && Last.End == ASectorNumber) {
        const int64_t Size = static_cast<int64_t>(buf.size());
        for (int64_t S = Last.From; S < Last.End; ++S) {
            const int64_t O = (S - ASectorNumber) * Sector;
            const uint64_t Value = FirstTestBE16(buf.data(), Size, O + cVolumeHeaderOffset + cHeaderSignature);
            if (Value == cSignatureHFSPlus || Value == cSignatureHFSX)
                PartRecCheckVolumeHeader(ADriveNumber, buf, S, O, cVolumeHeaderOffset);
        }
        return;
    }
    // A gap or the scan's end: the headers are read on from the drive.
    static const TBytes cNone;
    // Forgets what was read for another block; the same is done at the end, so that these bytes
    // are not used for the next one.
    FPartRecBufferSector = -1;
    for (int64_t S = Last.From; S < Last.End; ++S) {
        int64_t At = 0;
        const TBytes& Bytes = PartRecBytes(Last.Drive, cNone, S, 0, cVolumeHeaderOffset + cVolumeHeaderSize, At);
        const uint64_t Value = BE(Bytes, At + cVolumeHeaderOffset + cHeaderSignature, 2);
        if (Value == cSignatureHFSPlus || Value == cSignatureHFSX)
            PartRecCheckVolumeHeader(Last.Drive, cNone, S, 0, cVolumeHeaderOffset);
    }
    FPartRecBufferSector = -1;
}

// Handles one block of the search and is expected to be called for consecutive blocks. The first
// tests use a few bytes in memory, and a detector is called only for a sector that passes one of
// them. A header lies 1024 bytes into its volume, so for the last sectors it may fall into the
// next block; those are noted in FPartRecPending.
void THFS::PartRecAnalyseSectors(const TBytes& buf, int32_t ADriveNumber, int64_t ASectorNumber)
try {
    const int64_t Size = static_cast<int64_t>(buf.size());
    const uint8_t* Data = buf.data();
    // The bytes read on past the last block belong to it only.
    FPartRecBufferSector = -1;
    // The headers of the last block's last sectors, which lie in this block when it follows on.
    PartRecCheckPendingHeaders(buf, ADriveNumber, ASectorNumber);
    if (!ContinueAnalyse)
        return;
    FPartRecBufferSector = -1;
    const int64_t Sector = SectorSizeOf(ADriveNumber);
    // On sectors above 2 KiB the alternate header (1024 bytes before the volume end) begins
    // 1024 bytes before a sector's end, never 1024 bytes after a sector's start.
    const int64_t Alternate = Sector - cVolumeHeaderOffset;
    // Sectors of 4096 bytes give 3072, which needs a test of its own. With 2048 the result is
    // 1024, which the ordinary test covers, and with 512 it is negative.
    const bool TestAlternate = Alternate > cVolumeHeaderOffset;
    // The sectors whose bytes of every first test lie in the block (not the alternate header's).
    const int64_t Inside = Size >= cVolumeHeaderOffset + 2 ? (Size - cVolumeHeaderOffset - 2) / Sector + 1 : 0;
    // K is the sector within the block. For a block of 64 KiB with 512-byte sectors Inside is 126:
    // sector 125 still has its signature bytes in the block, while 126 and 127 go through the
    // tests below, which check their bounds.
    for (int64_t K = 0;; ++K) {
        // Most sectors fail at the first byte of every test: they are passed over here.
        while (!TestAlternate && K < Inside) {
            const uint8_t* P = Data + K * Sector;
            uint32_t First = 0;
            std::memcpy(&First, P + cInfoFlags, 4);
            // This must let through every sector that one of the detectors below would accept. A
            // new detector needs its condition here as well, or its sectors are skipped without
            // being looked at.
            if (P[cVolumeHeaderOffset] == 'H' || P[cNodeKind] == cNodeKindLeaf ||
                First == FirstTestWord(cInfoFlagInFS, true) || First == FirstTestWord(cJournalSignature, false))
                break;
            ++K;
        }
        const int64_t O = K * Sector;
        if (O >= Size)
            break;
        const int64_t S = ASectorNumber + K;
        const uint8_t* P = Data + O;
        bool Looked = false;
        // Each detector first looks at a few bytes of the sector in memory.
        const int64_t Signature = O + cVolumeHeaderOffset + cHeaderSignature;
        // Sectors whose signature would lie behind the block are noted once, with the first of
        // them as the start and the block's end as the limit.
        if (Signature + 2 <= Size) {
            if (P[cVolumeHeaderOffset] == 'H' &&
                (P[cVolumeHeaderOffset + 1] == '+' || P[cVolumeHeaderOffset + 1] == 'X')) {
                PartRecCheckVolumeHeader(ADriveNumber, buf, S, O, cVolumeHeaderOffset);
                Looked = true;
            }
        } else if (FPartRecPending.Drive < 0) {
            // The header of one of the block's last sectors lies in the next block: looked at
            // there, or read on when the scan does not go on to it.
            FPartRecPending = {ADriveNumber, S, ASectorNumber + (Size + Sector - 1) / Sector};
        }
        if (TestAlternate) {
            const uint64_t Value = FirstTestBE16(Data, Size, O + Alternate + cHeaderSignature);
            if (Value == cSignatureHFSPlus || Value == cSignatureHFSX) {
                PartRecCheckVolumeHeader(ADriveNumber, buf, S, O, Alternate);
                Looked = true;
            }
        }
        if (O + cNodeKind + 4 <= Size) {
            // Big-endian 1 at +0 (journal info block), the little-endian journal magic at +0,
            // and kind 0xFF, height 1 and a record count above 0 in the descriptor's bytes 8 to 11.
            uint32_t First = 0;
            std::memcpy(&First, P + cInfoFlags, 4);
            if (First == FirstTestWord(cInfoFlagInFS, true)) {
                PartRecCheckJournalInfoBlock(ADriveNumber, buf, S, O);
                Looked = true;
            }
            if (First == FirstTestWord(cJournalSignature, false)) {
                PartRecCheckJournalHeader(ADriveNumber, buf, S, O);
                Looked = true;
            }
            if (P[cNodeKind] == cNodeKindLeaf && P[cNodeKind + 1] == 1 && (P[cNodeKind + 2] | P[cNodeKind + 3]) != 0) {
                PartRecCheckCatalogNode(ADriveNumber, buf, S, O);
                Looked = true;
            }
        } else {
            // For a last sector that is not complete in memory. The same tests are made with a
            // reader that gives 0 past the end, and 0 matches none of them.
            if (FirstTest32(Data, Size, O + cInfoFlags, true) == cInfoFlagInFS) {
                PartRecCheckJournalInfoBlock(ADriveNumber, buf, S, O);
                Looked = true;
            }
            if (FirstTest32(Data, Size, O + cJournalHeaderSignature, false) == cJournalSignature) {
                PartRecCheckJournalHeader(ADriveNumber, buf, S, O);
                Looked = true;
            }
            const uint32_t Descriptor = FirstTest32(Data, Size, O + cNodeKind, true);
            // Kind 0xFF and height 1 together are 0xFF01 in the upper half; the lower half is the
            // record count.
            if ((Descriptor >> 16) == ((uint32_t(cNodeKindLeaf) << 8) | 1) && (Descriptor & 0xFFFF) != 0) {
                PartRecCheckCatalogNode(ADriveNumber, buf, S, O);
                Looked = true;
            }
        }
        // The pump reads the clock: after a sector that was looked into, and once a block.
        if (Looked) {
            ProcessMessages();
            if (!ContinueAnalyse) {
                // Only the headers of the sectors passed are still to be looked at.
                if (FPartRecPending.Drive >= 0)
                    FPartRecPending.End = std::min(FPartRecPending.End, S + 1);
                return;
            }
        }
    }
    ProcessMessages();
} catch (...) {
    NoteAnalyseFailure();
}

void THFS::PartRecCheckVolumeHeader(int32_t ADriveNumber, const TBytes& buf, int64_t S, int64_t O,
                                    int64_t AHeaderOffset)
try {
    TDriveInfo& Scratch = FPartRec.DriveInfo;
    // With no size set, ParseVolumeHeader takes the size the header states instead of keeping that
    // of the header parsed before.
    Scratch.SectorsCount = 0;
    // Parsed in the searched drive's sectors, so that its sector numbers and the volume's agree.
    Scratch.BytesPerSector = static_cast<int32_t>(SectorSizeOf(ADriveNumber));
    Scratch.DefaultBytesPerSector = Scratch.BytesPerSector;
    // The header in buf (also when the volume starts before it), else read on from the drive.
    int64_t At = O;
    const int64_t HeaderAt = O + AHeaderOffset;
    const bool InBuffer = HeaderAt >= 0 && HeaderAt + cVolumeHeaderSize <= static_cast<int64_t>(buf.size());
    const TBytes& Bytes = InBuffer ? buf : PartRecBytes(ADriveNumber, buf, S, O, AHeaderOffset + cVolumeHeaderSize, At);
    // GetDriveInfo adds 1024 to the start it is given, so this is subtracted here. For an
    // alternate header at 3072 it is told that the volume starts at 2048 in the buffer.
    if (Bytes.empty() || !GetDriveInfo(&Scratch, Bytes, At + AHeaderOffset - cVolumeHeaderOffset))
        return;
    // The sector where the header was met, which need not be the start of the volume.
    // PartRecMatchJournal works out the start later from the journal.
    Scratch.FirstSector = S;
    const TDateTime Created = Scratch.HFSInfo.CreateDate;
    const int32_t Main = Drives->PartRecInfo.MainDrive;
    // A volume already known is not found again.
    for (const int32_t Scanned : {ADriveNumber, Main}) {
        if (Drives->IsWrongNumber(Scanned))
            continue;
        // Compares by creation date, newest subdrive first. A date of 0 says nothing and never
        // counts as equal.
        const std::vector<int32_t>& SubDrives = Drives->List[static_cast<size_t>(Scanned)].SubDrives;
        for (auto It = SubDrives.rbegin(); It != SubDrives.rend(); ++It) {
            if (Drives->IsWrongNumber(*It))
                continue;
            const TDriveInfo& Sub = Drives->List[static_cast<size_t>(*It)];
            if (Sub.FileSystem == fsHFS && Sub.HFSInfo.CreateDate != 0 && Sub.HFSInfo.CreateDate == Created)
                return;
        }
    }
    for (auto It = FPartRec.AddedVolumes.rbegin(); It != FPartRec.AddedVolumes.rend(); ++It) {
        if (Drives->IsWrongNumber(*It))
            continue;
        const TDriveInfo& Added = Drives->List[static_cast<size_t>(*It)];
        if (Added.CanBeAnalysed && Added.HFSInfo.CreateDate != 0 && Added.HFSInfo.CreateDate == Created)
            return;
    }
    for (auto It = FPartRec.AddedVolumes.rbegin(); It != FPartRec.AddedVolumes.rend(); ++It) {
        if (Drives->IsWrongNumber(*It))
            continue;
        // An added volume without a creation date was built from loose nodes, with no header. If
        // the block sizes agree, it gets the details of this header, and no further volume is
        // made.
        TDriveInfo& Added = Drives->List[static_cast<size_t>(*It)];
        if (Added.CanBeAnalysed && Added.HFSInfo.CreateDate == 0 &&
            Added.HFSInfo.BlockSize == Scratch.HFSInfo.BlockSize) {
            TEngineWriteLock Lock;
            CopyHFSInfo(Scratch, Added);
            return;
        }
    }
    // Kept until its place is confirmed. The journal's blocks may have been met earlier, so the
    // match is tried right away.
    FPartRec.FoundVolumes.push_back(Scratch);
    PartRecMatchJournals();
} catch (...) {
    NoteAnalyseFailure();
}

void THFS::PartRecCheckJournalInfoBlock(int32_t ADriveNumber, const TBytes& buf, int64_t S, int64_t O)
try {
    if (BE(buf, O + cInfoFlags, 4) != cInfoFlagInFS)
        return;
    // A device signature would mean that the journal is kept on another device. Only blocks with
    // all 32 bytes zero are taken, which also refuses most sectors that merely begin with 1.
    for (int64_t I = 0; I < cInfoDeviceSignatureSize; ++I) {
        if (BE(buf, O + cInfoDeviceSignature + I, 1) != 0)
            return;
    }
    const uint64_t Offset = BE(buf, O + cInfoOffset, 8);
    const uint64_t Size = BE(buf, O + cInfoSize, 8);
    const uint64_t Sector = static_cast<uint64_t>(SectorSizeOf(ADriveNumber));
    // A journal begins and ends on sector boundaries. Half of the largest value is the limit for
    // the offset, so that adding a sector number to it later cannot overflow.
    if (Offset == 0 || Size == 0 || Offset % Sector != 0 || Size % Sector != 0 ||
        Offset > uint64_t(std::numeric_limits<int64_t>::max() / 2))
        return;
    const TPartRecJournalInfo Info{S, static_cast<int64_t>(Offset)};
    std::vector<int64_t>& Headers = FPartRec.JournalHeaders;
    for (size_t I = 0; I < Headers.size(); ++I) {
        const int64_t Header = Headers[I];
        if (PartRecMatchJournal(Info, Header)) {
            // Searched for again by value, because a successful match analyses a whole volume, and
            // the list may not be the same afterwards.
            const auto Found = std::find(Headers.begin(), Headers.end(), Header);
            if (Found != Headers.end())
                Headers.erase(Found);
            return;
        }
    }
    FPartRec.JournalInfos.push_back(Info);
} catch (...) {
    NoteAnalyseFailure();
}

void THFS::PartRecCheckJournalHeader(int32_t ADriveNumber, const TBytes& buf, int64_t S, int64_t O)
try {
    const uint64_t HeaderSize = LE(buf, O + cJournalHeaderHeaderSize, 4);
    if (LE(buf, O + cJournalHeaderSignature, 4) != cJournalSignature ||
        LE(buf, O + cJournalHeaderEndian, 4) != cJournalEndian || HeaderSize == 0 ||
        HeaderSize % uint64_t(SectorSizeOf(ADriveNumber)) != 0)
        return;
    TPartRecJournalInfos& Infos = FPartRec.JournalInfos;
    for (size_t I = 0; I < Infos.size(); ++I) {
        // A copy, since the list may change while the volume is analysed and a reference could
        // then be left dangling.
        const TPartRecJournalInfo Info = Infos[I];
        if (PartRecMatchJournal(Info, S)) {
            for (auto It = Infos.begin(); It != Infos.end(); ++It) {
                if (It->Sector == Info.Sector && It->Offset == Info.Offset) {
                    Infos.erase(It);
                    break;
                }
            }
            return;
        }
    }
    // No info block fits yet. The header waits until one is found or until a new volume header
    // starts another attempt.
    FPartRec.JournalHeaders.push_back(S);
} catch (...) {
    NoteAnalyseFailure();
}

// Confirms a found volume by three things that must agree: its header, its journal info block and
// its journal header. On success the volume becomes a subdrive and is analysed, and the lists of
// the search may have changed when this returns.
bool THFS::PartRecMatchJournal(const TPartRecJournalInfo& AInfo, int64_t AHeader)
{
    TDrivesInfo& Found = FPartRec.FoundVolumes;
    for (size_t I = 0; I < Found.size(); ++I) {
        const TDriveInfo& V = Found[I];
        const int64_t Sector = V.BytesPerSector > 0 ? V.BytesPerSector : 512;
        // The info block lies at block Info of its volume, the journal header at its offset.
        const int64_t InfoSectors = BlockToSector(&V, V.HFSInfo.Journal.Info);
        if (V.HFSInfo.Journal.Info == 0 || InfoSectors > AInfo.Sector)
            continue;
        // The start of the volume. With an info block at block 10 of 4096 bytes, met at sector
        // 2128 of 512 bytes, T is 2128 - 80 = 2048. If the journal begins 1048576 bytes into the
        // volume, its header must have been met at 2048 + 2048 = 4096.
        const int64_t T = AInfo.Sector - InfoSectors;
        if (T + AInfo.Offset / Sector != AHeader || V.FirstSector < T || V.FirstSector - T > V.SectorsCount)
            continue;
        // Copied, because V refers to an element that is erased below.
        const TDriveInfo Volume = V;
        const int32_t Main = Drives->PartRecInfo.MainDrive;
        const int32_t D = Drives->PartRecAddSubdrive(Main, fsHFS);
        if (Drives->IsWrongNumber(D))
            return false;
        {
            TEngineWriteLock Lock;
            TDriveInfo& New = Drives->List[static_cast<size_t>(D)];
            New.FirstSector = T;
            New.DefaultFirstSector = T;
            New.SectorsCount = Volume.SectorsCount;
            New.DefaultSectorsCount = Volume.SectorsCount;
            CopyHFSInfo(Volume, New);
        }
        Found.erase(Found.begin() + static_cast<std::ptrdiff_t>(I));
        PDriveInfo New = &Drives->List[static_cast<size_t>(D)];
        int64_t Start = 0;
        int64_t Size = 0;
        GetJournalInfo(New, New->HFSInfo.Journal.Info, Start, Size);
        {
            TEngineWriteLock Lock;
            // Fetched again from the list: the read before it handles messages, and the drive may
            // have moved in memory since.
            New = &Drives->List[static_cast<size_t>(D)];
            New->HFSInfo.Journal.Start = Start;
            New->HFSInfo.Journal.Size = Start > 0 ? Size : 0;
            New->HFSInfo.IsVolumeHeaderCopy = false;
        }
        // The header read again from the volume in its place: the catalog's further extents and
        // the volume name, which the header alone does not give.
        {
            TDriveInfo Reread = Drives->List[static_cast<size_t>(D)];
            // The reread header is used only if creation date and size are the same, so a
            // different volume at that place cannot replace the confirmed one.
            if (GetDriveInfo(&Reread) && Reread.HFSInfo.CreateDate == Volume.HFSInfo.CreateDate &&
                Reread.SectorsCount == Volume.SectorsCount) {
                TEngineWriteLock Lock;
                TDriveInfo& Target = Drives->List[static_cast<size_t>(D)];
                Target.HFSInfo = Reread.HFSInfo;
                Target.VolumeName = Reread.VolumeName;
                Target.aFreeSize = Reread.aFreeSize;
            }
        }
        PartRecAnalyseVolume(D);
        return true;
    }
    return false;
}

// Called when a volume header was added. Tries the waiting info blocks with the waiting journal
// headers, latest first, and stops after one match, since one new header can confirm only one
// volume.
void THFS::PartRecMatchJournals()
{
    TPartRecJournalInfos& Infos = FPartRec.JournalInfos;
    std::vector<int64_t>& Headers = FPartRec.JournalHeaders;
    for (size_t I = Infos.size(); I-- > 0;) {
        for (size_t J = Headers.size(); J-- > 0;) {
            const TPartRecJournalInfo Info = Infos[I];
            if (PartRecMatchJournal(Info, Headers[J])) {
                // The lists may have become shorter during the match, so the positions are tested
                // before they are used.
                if (I < Infos.size())
                    Infos.erase(Infos.begin() + static_cast<std::ptrdiff_t>(I));
                if (J < Headers.size())
                    Headers.erase(Headers.begin() + static_cast<std::ptrdiff_t>(J));
                return;
            }
        }
    }
}

void THFS::PartRecCheckCatalogNode(int32_t ADriveNumber, const TBytes& buf, int64_t S, int64_t O)
try {
    uint8_t Kind = 0;
    uint8_t Height = 0;
    uint16_t Count = 0;
    ReadNodeDescriptor(buf, O, Kind, Height, Count);
    if (Kind != cNodeKindLeaf || Height != 1 || Count == 0)
        return;
    // The size of a node is not stored in it, so the size from the last known catalog is assumed,
    // along with its key width.
    const int64_t NodeSize = FPartRec.LastNodeSize;
    const int64_t Length = NodeSize - 2 * int64_t(Count) - cNodeDescriptorSize;
    if (Length <= 0)
        return;
    // The first record must be a catalog key followed by a record type: random data that passed
    // the descriptor test is refused here, before anything is read on or allocated.
    const bool BigKeys = FPartRec.LastBigKeysMask;
    const int64_t KeyLength = KeyLengthBytes(BigKeys);
    const auto FirstRecordFits = [&](const TBytes& ABytes, int64_t AAt) {
        // The key must have between 6 and 516 bytes, and the record type behind it must be 1 to 4.
        const int64_t Key = static_cast<int64_t>(BE(ABytes, AAt + cNodeDescriptorSize, KeyLength));
        if (Key < cMinCatalogKeyLength || Key > cMaxCatalogKeyLength)
            return false;
        const uint64_t Type = BE(ABytes, AAt + cNodeDescriptorSize + KeyLength + Key, 2);
        return Type >= cRecordFolder && Type <= cRecordFileThread;
    };
    const int64_t Size = static_cast<int64_t>(buf.size());
    // Uses as much of the record as this block holds. If the key length is there but the type is
    // not, only the length is judged now, and the full test follows once the node has been read
    // on.
    if (O + cNodeDescriptorSize + KeyLength <= Size) {
        const int64_t Key = static_cast<int64_t>(BE(buf, O + cNodeDescriptorSize, KeyLength));
        if (Key < cMinCatalogKeyLength || Key > cMaxCatalogKeyLength)
            return;
        if (O + cNodeDescriptorSize + KeyLength + Key + 2 <= Size && !FirstRecordFits(buf, O))
            return;
    }
    int64_t At = 0;
    const TBytes& Bytes = PartRecBytes(ADriveNumber, buf, S, O, NodeSize, At);
    if (Bytes.empty() || !FirstRecordFits(Bytes, At))
        return;
    // One set of items for every node: its indexes keep their buckets from node to node.
    TCatalogItems& Items = FPartRecItems;
    Items.Clear();
    // No more records than a node of folder records holds, whatever its count says.
    Items.Files.reserve(static_cast<size_t>(std::min<int64_t>(Count, Length / cMinFolderRecordBytes + 1)));
    // For a stated count of 500 in a node of 8192 bytes, Length is 8192 - 1000 - 14 = 7178. That
    // gives room for 7178 / 20 + 1 = 359 threads, or 75 files, and not for 500.
    Items.Threads.reserve(static_cast<size_t>(std::min<int64_t>(Count, Length / cMinThreadRecordBytes + 1)));
    ReadLeafRecords(S, Bytes, At + cNodeDescriptorSize, Length, Count, BigKeys, Items, true);
    if (Items.Files.empty() && Items.Threads.empty())
        return;
    // Copies of one node's records (a disk of cloned blocks) past a few are not kept.
    uint64_t Content = 0;
    // Folds a value into the running hash. The order matters, so the same records in another order
    // give another value.
    const auto Mix = [&Content](uint64_t AValue) { Content = (Content ^ AValue) * 0x100000001B3ull + 0x9E3779B9ull; };
    for (const TFile& File : Items.Files) {
        Mix(static_cast<uint64_t>(File.ParentCluster));
        Mix(static_cast<uint64_t>(File.FileInfo.FirstCluster));
        Mix(static_cast<uint64_t>(File.FileInfo.aSize) * 2 + (File.FileInfo.blnFolder ? 1 : 0));
        Mix(std::hash<std::string>()(File.FileInfo.strName));
    }
    for (const TThreadRecord& Thread : Items.Threads) {
        Mix(Key(Thread.ParentID, Thread.ID) * 2 + (Thread.Folder ? 1 : 0));
        Mix(std::hash<std::string>()(Thread.Name));
    }
    // The first insertion starts the count at 0. Eight nodes with equal contents are kept, and a
    // ninth is dropped here.
    uint64_t& Copies = *FPartRec.NodeCopies.Insert(Content, 0).first;
    if (Copies >= cMaxNodeCopies)
        return;
    ++Copies;
    // The node keeps exactly its records; the scratch set keeps its room for the next node.
    TPartRecNode Node;
    Node.Sector = S;
    Node.Files.reserve(Items.Files.size());
    for (TFile& File : Items.Files) {
        TPartRecItem& Item = Node.Files.emplace_back();
        Item.ParentID = static_cast<uint32_t>(File.ParentCluster);
        Item.ID = static_cast<uint32_t>(File.FileInfo.FirstCluster);
        Item.Folder = File.FileInfo.blnFolder;
        Item.Size = File.FileInfo.aSize;
        Item.TimeStamp = File.FileInfo.TimeStamp;
        Item.Name = std::move(File.FileInfo.strName);
    }
    Node.ThreadRecords.reserve(Items.Threads.size());
    std::move(Items.Threads.begin(), Items.Threads.end(), std::back_inserter(Node.ThreadRecords));
    const size_t Index = FPartRec.Nodes.size();
    for (size_t I = 0; I < Node.ThreadRecords.size(); ++I) {
        const TThreadRecord& Thread = Node.ThreadRecords[I];
        // One link per thread, with the node and the thread's position in it. The field for the
        // older link is filled in when PartRecThreadIndex takes the link into the index.
        FPartRec.ThreadLinks.push_back(
            {static_cast<uint32_t>(Index), static_cast<uint32_t>(I), cNoThreadLink, Key(Thread.ParentID, Thread.ID)});
    }
    const bool HasFiles = !Node.Files.empty();
    FPartRec.Nodes.push_back(std::move(Node));
    FPartRec.NodeIndex.emplace(S, Index);
    // Must come after the node is in the list, because it is passed by its index. A node with
    // threads only is not given out yet; its threads can still name items of other nodes and are
    // listed at the end.
    if (HasFiles)
        PartRecAssignNode(Index);
} catch (...) {
    NoteAnalyseFailure();
}

void THFS::PartRecAnalyseForNewDrive(int32_t ADriveNumber, int64_t ASectorNumber)
try {
    // Runs for every sector: the candidates are looked through only when there is an HFS+ one.
    if (Drives == nullptr || Drives->PartRecFoundCount(atHFS) == 0)
        return;
    const int32_t Main = Drives->PartRecInfo.MainDrive;
    const int32_t Scanned = Drives->IsWrongNumber(ADriveNumber) ? Main : ADriveNumber;
    if (Drives->IsWrongNumber(Main) || Drives->IsWrongNumber(Scanned))
        return;
    // The scanned drive may itself be part of the main drive, so its first sector is added to get
    // a position the candidates can be compared with.
    const int64_t Position = Drives->List[static_cast<size_t>(Scanned)].FirstSector + ASectorNumber;
    const TDrivesInfo& Found = Drives->PartRecInfo.FoundDrives;
    for (int32_t I = static_cast<int32_t>(Found.size()) - 1; I >= 0; --I) {
        const TDriveInfo& Candidate = Found[static_cast<size_t>(I)];
        // Goes through the candidates from the last to the first and passes over those that ended
        // before the current position. The first one left is turned into a subdrive and analysed,
        // one per call.
        if (Candidate.FileSystem != fsHFS || Candidate.FirstSector + Candidate.SectorsCount < Position)
            continue;
        const int32_t Sub = Drives->PartRecAddSubdrive(Main, fsHFS);
        if (Drives->IsWrongNumber(Sub))
            return;
        Drives->PartRecApplyFoundDriveInfoToDrive(Sub, I);
        PartRecAnalyseVolume(Sub);
        return;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Fills in a candidate from the bytes in buf and then checks it on the drive. GetDriveFirstSector
// may move the start, namely when the bytes were an alternate header, so the position is final
// only after both steps.
bool THFS::PartRecReadCandidate(TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart)
try {
    const int64_t Sector = ACandidate.FirstSector;
    ACandidate.SectorsCount = 0;
    ACandidate.HFSInfo.IsVolumeHeaderCopy = false;
    if (!GetDriveInfo(&ACandidate, buf, AStart) || !GetDriveFirstSector(&ACandidate, Sector))
        return false;
    // Read again where the volume lies: its journal and its name.
    TDriveInfo Placed = ACandidate;
    // Emptied so that the name is read again at the final place; a name that is set would be kept.
    Placed.VolumeName.clear();
    if (GetDriveInfo(&Placed) && Placed.HFSInfo.CreateDate == ACandidate.HFSInfo.CreateDate &&
        Placed.SectorsCount == ACandidate.SectorsCount)
        ACandidate = Placed;
    ACandidate.DefaultFirstSector = ACandidate.FirstSector;
    ACandidate.DefaultSectorsCount = ACandidate.SectorsCount;
    return ACandidate.FirstSector >= 0 && ACandidate.SectorsCount > 0;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// The start is included and the end is not. The difference is compared rather than the sum, which
// could overflow for a very large size.
bool THFS::PartRecInVolume(int32_t ADriveNumber, int64_t ASector) const
{
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return false;
    const TDriveInfo& D = Drives->List[static_cast<size_t>(ADriveNumber)];
    return ASector >= D.FirstSector && ASector - D.FirstSector < D.SectorsCount;
}

bool THFS::PartRecInJournal(int32_t ADriveNumber, int64_t ASector) const
{
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return false;
    const TDriveInfo& D = Drives->List[static_cast<size_t>(ADriveNumber)];
    const THFSJournal& Journal = D.HFSInfo.Journal;
    const int64_t Sector = SectorSize(&D);
    if (Journal.Start <= 0 || Journal.Size <= 0 || Sector <= 0)
        return false;
    // The journal's place is kept in bytes from the volume start, while the search works in
    // sectors of the drive.
    const int64_t From = D.FirstSector + Journal.Start / Sector;
    return ASector >= From && ASector - From <= Journal.Size / Sector;
}

// Lists the catalog of an added volume and then gives it the loose nodes found so far that lie
// inside it but outside its catalog. The order matters: live files must be listed first, so that
// older copies from the nodes are recognized.
void THFS::PartRecAnalyseVolume(int32_t ADriveNumber)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    FPartRec.AddedVolumes.push_back(ADriveNumber);
    {
        const TDriveInfo& D = Drives->List[static_cast<size_t>(ADriveNumber)];
        TDrivesInfo& Found = FPartRec.FoundVolumes;
        // The same volume may have been found twice, by its main and its alternate header. Those
        // with equal block count and creation date are removed, going backwards so that erasing
        // does not shift the ones still to be tested.
        for (size_t I = Found.size(); I-- > 0;) {
            if (Found[I].HFSInfo.TotalBlocks == D.HFSInfo.TotalBlocks &&
                Found[I].HFSInfo.CreateDate == D.HFSInfo.CreateDate)
                Found.erase(Found.begin() + static_cast<std::ptrdiff_t>(I));
        }
    }
    {
        std::lock_guard<std::mutex> Lock(FLastFileExtentsLock);
        FLastFileExtents.DriveInfo = nullptr;
    }
    AnalyseCatalog(ADriveNumber, false);
    if (Drives->IsWrongNumber(ADriveNumber))
        return;
    const THFSFileExtents Catalog = Drives->List[static_cast<size_t>(ADriveNumber)].HFSInfo.SystemFiles.Catalog;
    PartRecAddAnalysedExtents(ADriveNumber, Catalog);
    uint16_t NodeSize = 0;
    bool BigKeys = true;
    if (GetCatalogNodeSize(&Drives->List[static_cast<size_t>(ADriveNumber)], NodeSize, BigKeys)) {
        // Nodes met from now on are read with the values of this catalog.
        FPartRec.LastNodeSize = NodeSize;
        FPartRec.LastBigKeysMask = BigKeys;
    }
    // The nodes found so far inside the volume, by their place.
    const TDriveInfo& D = Drives->List[static_cast<size_t>(ADriveNumber)];
    std::vector<size_t> Inside;
    for (auto It = FPartRec.NodeIndex.lower_bound(D.FirstSector);
         It != FPartRec.NodeIndex.end() && It->first - D.FirstSector < D.SectorsCount; ++It)
        Inside.push_back(It->second);
    // NodeIndex gives the nodes by sector; sorting the indexes brings back the order in which they
    // were found.
    std::sort(Inside.begin(), Inside.end());
    for (const size_t Index : Inside) {
        const TPartRecNode& Node = FPartRec.Nodes[Index];
        if (!Node.Added && !PartRecIsAnalysed(Node.Sector))
            PartRecAddNodeFiles(ADriveNumber, Index);
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Records which sectors of the drive a catalog covers. Nodes in them have been read through the
// tree, so they are marked as given out and are not listed a second time.
void THFS::PartRecAddAnalysedExtents(int32_t ADriveNumber, const THFSFileExtents& AExtents)
{
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    const TDriveInfo& D = Drives->List[static_cast<size_t>(ADriveNumber)];
    const int64_t Sector = SectorSize(&D);
    if (Sector <= 0 || D.HFSInfo.BlockSize == 0 || D.HFSInfo.BlockSize % Sector != 0)
        return;
    const int64_t PerBlock = D.HFSInfo.BlockSize / Sector;
    TPartRecExtents& Ranges = FPartRec.AnalysedExtents;
    for (const THFSFileExtent& Extent : AExtents) {
        int64_t Start = D.FirstSector + PerBlock * int64_t(Extent.Start);
        int64_t End = Start + PerBlock * int64_t(Extent.Count);
        if (End <= Start)
            continue;
        for (auto It = FPartRec.NodeIndex.lower_bound(Start); It != FPartRec.NodeIndex.end() && It->first < End; ++It)
            FPartRec.Nodes[It->second].Added = true;
        // Merged with the ranges it touches, so the set stays disjoint.
        auto It = Ranges.upper_bound(Start);
        // A range that begins earlier but reaches Start belongs to the merge too. With 100 to 200
        // present, adding 150 to 300 steps back to it, and one range from 100 to 300 remains.
        if (It != Ranges.begin() && std::prev(It)->second >= Start)
            --It;
        while (It != Ranges.end() && It->first <= End) {
            Start = std::min(Start, It->first);
            End = std::max(End, It->second);
            It = Ranges.erase(It);
        }
        Ranges.emplace(Start, End);
    }
}

// The ranges do not overlap, so the last one that begins at or before the sector is the only one
// that can contain it.
bool THFS::PartRecIsAnalysed(int64_t ASector) const
{
    const TPartRecExtents& Ranges = FPartRec.AnalysedExtents;
    auto It = Ranges.upper_bound(ASector);
    if (It == Ranges.begin())
        return false;
    --It;
    return ASector >= It->first && ASector < It->second;
}

void THFS::PartRecAssignNode(size_t ANode)
{
    // A copy, because giving out files handles messages, and the list of volumes may change during
    // the loops.
    const std::vector<int32_t> Added = FPartRec.AddedVolumes;
    if (Added.empty() || ANode >= FPartRec.Nodes.size())
        return;
    const int64_t Sector = FPartRec.Nodes[ANode].Sector;
    // A node inside a journal belongs to that volume alone, and the search ends there. Volumes
    // added later are asked first.
    for (auto It = Added.rbegin(); It != Added.rend(); ++It) {
        if (PartRecInJournal(*It, Sector)) {
            PartRecAddNodeFiles(*It, ANode);
            return;
        }
    }
    // Otherwise the node is offered to each volume that can be analysed; PartRecAddNodeFiles
    // refuses it where the sector lies outside.
    for (const int32_t D : Added) {
        if (!Drives->IsWrongNumber(D) && Drives->List[static_cast<size_t>(D)].CanBeAnalysed)
            PartRecAddNodeFiles(D, ANode);
    }
}

void THFS::PartRecAddNodeFiles(int32_t ADriveNumber, size_t ANode)
try {
    if (ANode >= FPartRec.Nodes.size() || FPartRec.Nodes[ANode].Files.empty() ||
        !PartRecInVolume(ADriveNumber, FPartRec.Nodes[ANode].Sector))
        return;
    // The thread records of the nodes inside the volume name the node's items (from the last
    // node, each node's threads from the last), each thread once: a stale record's name only
    // when the thread's name extends it, as at the end of the search.
    // Once the end of the search has named the nodes' items, no thread is left for them.
    if (!FPartRec.NodesNamed) {
        TKeyIndex& ThreadIndex = PartRecThreadIndex();
        for (TPartRecItem& File : FPartRec.Nodes[ANode].Files) {
            uint64_t* Head = ThreadIndex.Find(Key(File.ParentID, File.ID));
            if (Head == nullptr)
                continue;
            // A thread fits when it is of the same kind, comes from a node inside this volume and
            // its name begins with the item's. An item called "rep" may thus become "report", but
            // never "notes".
            PartRecWalkThreads(*Head, [&](TPartRecThreadLink& ALink, TThreadRecord& AThread) {
                if (AThread.Folder != File.Folder ||
                    !PartRecInVolume(ADriveNumber, FPartRec.Nodes[ALink.Node].Sector) ||
                    !StartsWith(AThread.Name, File.Name))
                    return false;
                if (!TrimText(AThread.Name).empty())
                    File.Name = std::move(AThread.Name);
                return true;
            });
        }
    }
    // Set whether or not each item is listed. It tells PartRecAnalyseVolume and
    // PartRecNameNodeItems that this node has been given out.
    TPartRecNode& Node = FPartRec.Nodes[ANode];
    Node.Added = true;
    const int64_t First = Drives->List[static_cast<size_t>(ADriveNumber)].FirstSector;
    TCatalogItems Items;
    Items.Files.reserve(Node.Files.size());
    for (const TPartRecItem& File : Node.Files) {
        if (File.Name.empty())
            continue;
        // The root folder is not listed, but its name is the volume's, which helps when the
        // catalog could not be read.
        if (File.ID == cRootFolderID) {
            TDriveInfo& D = Drives->List[static_cast<size_t>(ADriveNumber)];
            if (D.VolumeName.empty()) {
                TEngineWriteLock Lock;
                D.VolumeName = File.Name;
            }
            continue;
        }
        // The item as its record gave it (the node keeps the record for another volume), deleted,
        // a file with its node's place counted from the volume start: its extents are read there.
        TFile& Found = Items.Files.emplace_back();
        Found.ParentCluster = File.ParentID;
        Found.FileInfo.aDriveNumber = ADriveNumber;
        Found.FileInfo.blnFolder = File.Folder;
        Found.FileInfo.blnDeleted = true;
        Found.FileInfo.FirstCluster = File.ID;
        Found.FileInfo.strName = File.Name;
        Found.FileInfo.TimeStamp = File.TimeStamp;
        if (!File.Folder) {
            Found.FileInfo.aSize = File.Size;
            // Sectors from the volume start, as in a journal scan, so FillFileExtents finds the
            // node by adding FirstSector again.
            Found.FileInfo.JournalPosition = Node.Sector - First;
        }
    }
    AddFiles(ADriveNumber, true, Items);
} catch (...) {
    NoteAnalyseFailure();
}

// The counterpart of PartRecAddNodeFiles for threads that named no item. A thread used before had
// its name moved away, so an empty name here means there is nothing left to list.
void THFS::PartRecAddNodeThreads(int32_t ADriveNumber, size_t ANode)
try {
    if (ANode >= FPartRec.Nodes.size() || FPartRec.Nodes[ANode].ThreadRecords.empty() ||
        !PartRecInVolume(ADriveNumber, FPartRec.Nodes[ANode].Sector))
        return;
    TCatalogItems Items;
    for (const TThreadRecord& Thread : FPartRec.Nodes[ANode].ThreadRecords) {
        if (Thread.Name.empty())
            continue;
        if (Thread.ID == cRootFolderID) {
            TDriveInfo& D = Drives->List[static_cast<size_t>(ADriveNumber)];
            if (D.VolumeName.empty() && !TrimText(Thread.Name).empty()) {
                TEngineWriteLock Lock;
                D.VolumeName = Thread.Name;
            }
            continue;
        }
        Items.Threads.push_back(Thread);
    }
    AddFiles(ADriveNumber, true, Items);
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// Partition search: building volumes at the end of the scan
// ---------------------------------------------------------------------------------------------

void THFS::PartRecDoAfterAnalyse(int32_t ADriveNumber)
{
    try {
        PartRecBuildDrives(ADriveNumber);
    } catch (...) {
        NoteAnalyseFailure();
    }
    // A separate block, so that the memory of the search is released even if building the volumes
    // failed.
    try {
        FPartRec.Clear();
        FPartRecBuffer.clear();
        FPartRecBufferSector = -1;
        FPartRecPending = TPartRecPending();
        FPartRecItems = TCatalogItems();
    } catch (...) {
        NoteAnalyseFailure();
    }
}

void THFS::PartRecBuildDrives(int32_t)
{
    // The build runs even after a stop; a stop stays a stop.
    TContinueAnalyseScope Continue;
    // The headers of the last block's last sectors, read on from the drive.
    PartRecCheckPendingHeaders({}, -1, -1);
    // Naming comes before the orphan volume is considered, because it removes items without a
    // name. Nodes left with nothing to show then do not count when the extent of that volume is
    // worked out.
    PartRecNameNodeItems();
    // From now on PartRecAddNodeFiles takes the names as they are. The threads have been used, and
    // looking them up again would find nothing new.
    FPartRec.NodesNamed = true;
    if (PartRecBuildOrphanVolume())
        PartRecNameNodeItems();
    // Each node outside the known catalogs is offered once more, now with the names found and with
    // its leftover threads.
    for (size_t I = 0; I < FPartRec.Nodes.size(); ++I) {
        if (!PartRecIsAnalysed(FPartRec.Nodes[I].Sector))
            PartRecGiveNode(I);
        ProcessMessages();
    }
}

THFS::TKeyIndex& THFS::PartRecThreadIndex()
{
    std::vector<TPartRecThreadLink>& Links = FPartRec.ThreadLinks;
    TKeyIndex& Index = FPartRec.ThreadIndex;
    Index.Reserve(Links.size());
    // In the order met: each key's chain runs from its last link to its first.
    constexpr size_t cAhead = 8;
    // Only links added since the last call are entered, so the cost of repeated calls depends on
    // what is new.
    for (size_t L = FPartRec.IndexedLinks; L < Links.size(); ++L) {
        // Asks for the slot of a key eight links ahead, so it may be in the cache when its turn
        // comes. It affects speed only, not the result.
        if (L + cAhead < Links.size())
            Index.Prefetch(Links[L + cAhead].Key);
        const auto [Last, New] = Index.Insert(Links[L].Key, L);
        Links[L].Older = New ? cNoThreadLink : static_cast<uint32_t>(*Last);
        *Last = L;
    }
    FPartRec.IndexedLinks = Links.size();
    return Index;
}

void THFS::PartRecNameNodeItems()
{
    TPartRecNodes& Nodes = FPartRec.Nodes;
    TKeyIndex& ThreadIndex = PartRecThreadIndex();
    // The last nodes come first, so when several copies of an item could use the same thread, the
    // one found last gets it.
    for (size_t N = Nodes.size(); N-- > 0;) {
        std::vector<TPartRecItem>& Items = Nodes[N].Files;
        // A node given to a volume keeps only the items that had no name then: mostly none.
        if (Nodes[N].Added &&
            std::none_of(Items.begin(), Items.end(), [](const TPartRecItem& AItem) { return AItem.Name.empty(); })) {
            Items.clear();
            continue;
        }
        std::vector<bool> Keep(Items.size(), true);
        for (const TPartRecItem& File : Items)
            ThreadIndex.Prefetch(Key(File.ParentID, File.ID));
        for (size_t I = Items.size(); I-- > 0;) {
            TPartRecItem& File = Items[I];
            std::string& Name = File.Name;
            // This item was listed when its node was given out, so it is removed. Items of that
            // node that had no name then get another chance.
            if (Nodes[N].Added && !Name.empty()) {
                Keep[I] = false;
                continue;
            }
            uint64_t* Head = ThreadIndex.Find(Key(File.ParentID, File.ID));
            if (Head != nullptr) {
                PartRecWalkThreads(*Head, [&](TPartRecThreadLink&, TThreadRecord& AThread) {
                    if (AThread.Folder != File.Folder)
                        return false;
                    // A name that the thread's name extends (or none) takes the thread's.
                    if (!Name.empty() && !StartsWith(AThread.Name, Name))
                        return false;
                    // Moving the name takes it away from the thread, which is then not listed
                    // separately as a deleted item of its own.
                    Name = std::move(AThread.Name);
                    return true;
                });
            }
            if (Name.empty())
                Keep[I] = false;
        }
        // Compacted in place, in order: nothing moves when every item stays.
        size_t To = 0;
        // Items kept move down over those dropped; their order does not change.
        for (size_t I = 0; I < Items.size(); ++I) {
            if (!Keep[I])
                continue;
            if (To != I)
                Items[To] = std::move(Items[I]);
            ++To;
        }
        Items.erase(Items.begin() + static_cast<std::ptrdiff_t>(To), Items.end());
    }
}

bool THFS::PartRecBuildOrphanVolume()
{
    // The range is started the wrong way round. If no node has anything to show, Low stays above
    // High, which is the test below for nothing to do.
    int64_t Low = std::numeric_limits<int64_t>::max();
    int64_t High = std::numeric_limits<int64_t>::min();
    for (const TPartRecNode& Node : FPartRec.Nodes) {
        bool Threads = false;
        for (const TThreadRecord& Thread : Node.ThreadRecords)
            Threads = Threads || !Thread.Name.empty();
        if (Node.Files.empty() && !Threads)
            continue;
        Low = std::min(Low, Node.Sector);
        High = std::max(High, Node.Sector);
    }
    if (Low > High)
        return false;
    // If one known volume contains both the first and the last node, all of them can be given to
    // it and no further volume is needed.
    for (const int32_t D : FPartRec.AddedVolumes) {
        if (PartRecInVolume(D, Low) && PartRecInVolume(D, High))
            return false;
    }
    const int32_t Main = Drives->PartRecInfo.MainDrive;
    const int32_t D = Drives->PartRecAddSubdrive(Main, fsHFS);
    if (Drives->IsWrongNumber(D))
        return false;
    const TDriveInfo* Holder = nullptr;
    // A header that was found but never confirmed by a journal is good enough here if its volume
    // spans all these nodes.
    for (const TDriveInfo& Found : FPartRec.FoundVolumes) {
        if (Low >= Found.FirstSector && Low - Found.FirstSector < Found.SectorsCount && High >= Found.FirstSector &&
            High - Found.FirstSector < Found.SectorsCount) {
            Holder = &Found;
            break;
        }
    }
    {
        TEngineWriteLock Lock;
        TDriveInfo& New = Drives->List[static_cast<size_t>(D)];
        // A starting value; the header's block size replaces it when there is a holder. The
        // sectors per cluster are therefore computed after that copy.
        New.HFSInfo.BlockSize = 4096;
        if (Holder != nullptr) {
            // The found volume's header gives the volume's size and structures, and its start:
            // the header was met 1024 bytes past it.
            New.FirstSector = Holder->FirstSector;
            New.DefaultFirstSector = Holder->FirstSector;
            New.SectorsCount = Holder->SectorsCount;
            New.DefaultSectorsCount = Holder->SectorsCount;
            CopyHFSInfo(*Holder, New);
        }
        const int64_t Sector = SectorSize(&New);
        if (Sector > 0)
            New.DefaultSectorsPerCluster = static_cast<int32_t>(New.HFSInfo.BlockSize / Sector);
    }
    if (Holder != nullptr) {
        PDriveInfo New = &Drives->List[static_cast<size_t>(D)];
        int64_t Start = 0;
        int64_t Size = 0;
        // The journal and the name are read before the lock is taken, since reading handles
        // messages. The drive is then fetched from the list again.
        GetJournalInfo(New, New->HFSInfo.Journal.Info, Start, Size);
        std::string Name = GetVolumeName(New);
        TEngineWriteLock Lock;
        New = &Drives->List[static_cast<size_t>(D)];
        New->HFSInfo.Journal.Start = Start;
        New->HFSInfo.Journal.Size = Start > 0 ? Size : 0;
        if (New->VolumeName.empty())
            New->VolumeName = std::move(Name);
    }
    PartRecAnalyseVolume(D);
    return true;
}

// Chooses the volume as PartRecAssignNode does, but also hands over the threads and does not ask
// whether a volume can be analysed. It runs at the end, when no further volume will claim the
// node.
void THFS::PartRecGiveNode(size_t ANode)
{
    const std::vector<int32_t> Added = FPartRec.AddedVolumes;
    if (Added.empty() || ANode >= FPartRec.Nodes.size())
        return;
    const int64_t Sector = FPartRec.Nodes[ANode].Sector;
    for (auto It = Added.rbegin(); It != Added.rend(); ++It) {
        if (PartRecInJournal(*It, Sector)) {
            PartRecAddNodeFiles(*It, ANode);
            PartRecAddNodeThreads(*It, ANode);
            return;
        }
    }
    for (const int32_t D : Added) {
        PartRecAddNodeFiles(D, ANode);
        PartRecAddNodeThreads(D, ANode);
    }
}

// ---------------------------------------------------------------------------------------------
// Structure map for the hex viewer
// ---------------------------------------------------------------------------------------------

void THFS::FillStructure(PDriveInfo ADriveInfo, THFSStructure& AValue)
try {
    AValue.SystemFiles.clear();
    AValue.VolumeHeaders.clear();
    if (ADriveInfo == nullptr)
        return;
    const int64_t Sector = SectorSize(ADriveInfo);
    int64_t VolumeBytes = 0;
    if (Sector <= 0 || __builtin_mul_overflow(ADriveInfo->SectorsCount, Sector, &VolumeBytes))
        return;
    // The alternate header begins 1024 bytes before the volume end: the sector that holds it.
    AValue.VolumeHeaders = {cVolumeHeaderOffset / Sector, (VolumeBytes - cVolumeHeaderOffset) / Sector};
    const THFSInfo& Info = ADriveInfo->HFSInfo;
    const auto AddSystemFile = [&](int64_t AID, uint32_t ABlock) {
        // Inserts in front of the first entry with a higher block, so the list stays sorted by
        // block, and equal blocks keep the order in which they came.
        auto Before = std::find_if(AValue.SystemFiles.begin(), AValue.SystemFiles.end(),
                                   [&](const THFSSystemFileOffset& AEntry) { return AEntry.Block > ABlock; });
        AValue.SystemFiles.insert(Before, THFSSystemFileOffset{AID, ABlock});
    };
    const std::pair<uint32_t, const THFSFileExtents*> Files[] = {
        {cExtentsFileID, &Info.SystemFiles.Extents},       {cCatalogFileID, &Info.SystemFiles.Catalog},
        {cAllocationFileID, &Info.SystemFiles.Allocation}, {cStartupFileID, &Info.SystemFiles.Startup},
        {cAttributesFileID, &Info.SystemFiles.Attributes},
    };
    for (const auto& [ID, Extents] : Files) {
        if (!Extents->empty())
            AddSystemFile(ID, Extents->front().Start);
    }
    // The journal is kept as a byte offset and is converted to a block here, to be sorted among
    // the others.
    if (Info.Journal.Start > 0 && Info.BlockSize > 0)
        AddSystemFile(cJournalFileID, static_cast<uint32_t>(Info.Journal.Start / Info.BlockSize));
} catch (...) {
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

void RegisterHFSReader(TDrives& ADrives)
{
    // The partition search takes its candidates from the drive list, whatever the sector holds:
    // every first byte.
    RegisterReader(ADrives, {fsHFS}, atHFS, HFS);
    // The hook reports through ACopy whether the volume was found by its alternate header. It is
    // set to false first, so a refused candidate does not leave an old value behind.
    ADrives.PartRecHooks[atHFS].ReadCandidate = [](TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart, bool,
                                                   bool& ACopy) {
        ACopy = false;
        if (HFS == nullptr || !HFS->PartRecReadCandidate(ACandidate, buf, AStart))
            return false;
        ACopy = ACandidate.HFSInfo.IsVolumeHeaderCopy;
        return true;
    };
    // The volume header's signature "H+" or "HX", 1,024 bytes in (the only volume that the drive
    // list's test takes there).
    TPartRecHooks& PartRec = ADrives.PartRecHooks[atHFS];
    PartRec.StartOffset = 1024;
    PartRec.StartBytes.set('H');
    // A quick test before a candidate is read at all. It needs both signature bytes, 1024 + 2 =
    // 1026 bytes from the start, and refuses a buffer that ends earlier.
    PartRec.MayStart = [](const TBytes& buf, int64_t AStart, int64_t) {
        const int64_t Length = static_cast<int64_t>(buf.size());
        if (AStart < 0 || AStart + 1026 > Length)
            return false;
        const uint8_t* Signature = buf.data() + AStart + 1024;
        return Signature[0] == 'H' && (Signature[1] == '+' || Signature[1] == 'X');
    };
}

void FreeHFSReader()
{
    FreeReader(HFS);
}
