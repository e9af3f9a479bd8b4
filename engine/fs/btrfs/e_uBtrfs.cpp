// The Btrfs reader: superblock, chunk map with its RAID profiles, logical reads and the tree walk.
#include "e_uBtrfs.h"

#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLZO.h"
#include "e_uRaid.h"
#include "e_uZFS.h"
#include "uFunctions.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

// Turns a Btrfs volume into a list of found files and reads their data back. GetDriveInfo takes
// sizes, tree roots and a first set of chunks from a superblock; ReadChunkTree completes the chunk
// map, through which ReadLogical turns logical addresses into RAID or plain sector reads. ReadTree
// walks the root tree into collections that the Add methods pass to the file list, and a scan of
// metadata chunks adds lost leaves as deleted files. File data is read by loading extents again
// from the noted leaves. The PartRec methods build similar records from leaves met in a raw sector
// search.
TBtrfs* Btrfs = nullptr;

namespace {

// ---- Superblock (offsets from its start, little-endian)
constexpr int64_t cSuperFSUUID = 32;
constexpr int64_t cSuperMagic = 64;
constexpr int64_t cSuperRoot = 80;
constexpr int64_t cSuperChunkRoot = 88;
constexpr int64_t cSuperTotalBytes = 112;
constexpr int64_t cSuperBytesUsed = 120;
constexpr int64_t cSuperNumDevices = 136;
constexpr int64_t cSuperSectorSize = 144;
constexpr int64_t cSuperNodeSize = 148;
constexpr int64_t cSuperLeafSize = 152;
constexpr int64_t cSuperSysChunkArraySize = 160;
constexpr int64_t cSuperDevItem = 201;
constexpr int64_t cSuperLabel = 299;
constexpr int32_t cSuperLabelSize = 256;
// The array begins at byte 811 and may take 2,048 bytes, so it ends at byte 2859. That lies inside
// the 4,096 bytes which eight sectors of 512 bytes deliver.
constexpr int64_t cSuperSysChunkArray = 811;
// The system chunk array has room for 2,048 bytes; a larger size word is cut to it.
constexpr int64_t cSysChunkArrayMax = 2048;
// The literal is nine bytes long with its terminator. Comparisons use cMagicSize, which keeps the
// terminator out of the test.
const char cMagic[] = "_BHRfS_M";
constexpr int64_t cMagicSize = 8;
// Sectors read at a superblock place.
constexpr int64_t cSuperblockReadSectors = 8;

struct TSuperblockPlace
{
    const char* Name;
    int64_t Offset;
};
// Tried in this order, so a readable main superblock wins over the copies. The main place has to
// stay first: IsPartition skips entry 0 when told not to check it, and PartRecReadCandidate adds
// its offset to a volume start and takes the other addresses for copies. With 512-byte sectors the
// places are sectors 128, 131072 and 536870912.
const TSuperblockPlace cSuperblockPlaces[] = {
    {"Main", 65536},
    {"Copy 1", 67108864},
    {"Copy 2", 274877906944},
};

// ---- Device item (offsets from its start)
constexpr int64_t cDevID = 0;
constexpr int64_t cDevTotalBytes = 8;
constexpr int64_t cDevBytesUsed = 16;
constexpr int64_t cDevSectorSize = 32;
constexpr int64_t cDevUUID = 66;
constexpr int64_t cDevFSUUID = 82;

// ---- Node header and items
constexpr int64_t cHeaderFSUUID = 32;
constexpr int64_t cHeaderBytenr = 48;
constexpr int64_t cHeaderChunkTreeUUID = 64;
constexpr int64_t cHeaderGeneration = 80;
constexpr int64_t cHeaderOwner = 88;
constexpr int64_t cHeaderItemCount = 96;
constexpr int64_t cHeaderLevel = 100;
constexpr int64_t cHeaderSize = 101;
// Eight bytes of object id, one byte of type and eight bytes of offset, packed without padding,
// which is why the fields are read one by one and not through a struct.
constexpr int64_t cKeySize = 17;
constexpr int64_t cKeyType = 8;
constexpr int64_t cKeyOffset = 9;
constexpr int64_t cItemSize = 25;
constexpr int64_t cItemDataOffset = 17;
constexpr int64_t cItemDataSize = 21;
// A 17-byte key, an 8-byte node address and 8 further bytes that ParseKeyPointer leaves unread.
constexpr int64_t cKeyPointerSize = 33;
constexpr int64_t cKeyPointerAddress = 17;
// An item's data never lies past this many bytes from its node's start.
constexpr int64_t cMaxItemEnd = 65536;
// Levels run from 0 (leaf) to 7.
constexpr int32_t cMaxLevel = 7;
// Trees named by root items found in other trees: only the root tree names trees, so a deeper
// nesting is foreign data, and the limit keeps the recursion bounded.
constexpr int32_t cMaxTreeNesting = 8;

// ---- Item types
constexpr uint8_t cInodeItem = 1;
constexpr uint8_t cInodeRef = 12;
constexpr uint8_t cDirItem = 84;
constexpr uint8_t cExtentData = 108;
constexpr uint8_t cRootItem = 132;
constexpr uint8_t cRootBackRef = 144;
constexpr uint8_t cRootRef = 156;
constexpr uint8_t cChunkItem = 228;
// ---- File extent items (offsets in the item's data)
constexpr int64_t cExtentGeneration = 0;
constexpr int64_t cExtentDecodedSize = 8;
constexpr int64_t cExtentCompression = 16;
constexpr int64_t cExtentEncryption = 17;
constexpr int64_t cExtentType = 20;
constexpr int64_t cExtentHeaderSize = 21;
// Byte 21 has two meanings. In an inline extent the file's own bytes begin here; in a regular or
// preallocated one the extent's logical address stands here, so the type at byte 20 has to be
// looked at first.
constexpr int64_t cExtentDiskAddress = 21;
constexpr int64_t cExtentDiskSize = 29;
constexpr int64_t cExtentOffset = 37;
constexpr int64_t cExtentFileSize = 45;
constexpr int64_t cExtentRegularSize = 53;
constexpr uint8_t cExtentInline = 0;
constexpr uint8_t cExtentRegular = 1;
constexpr uint8_t cExtentPrealloc = 2;
constexpr uint8_t cCompressZlib = 1;
constexpr uint8_t cCompressLZO = 2;
constexpr uint8_t cCompressZstd = 3;
// Btrfs never compresses more than 128 KiB into one extent.
constexpr uint64_t cMaxCompressedExtent = 131072;
// Nor does it write zstd frames with windows above those 128 KiB (the kernel reads none either).
constexpr int32_t cZstdWindowLog = 17;
// Uncompressed extents are read in whole units of this size.
constexpr int64_t cDataUnit = 4096;
// ---- The scan of metadata chunks for lost leaves
constexpr int64_t cScanWindow = 1048576;
// Slots in a row without a leaf of this volume after which the scan of a chunk ends. With 16 KiB
// nodes this is a run of 4 MiB. Nodes that were already handled neither add to the run nor break
// it.
constexpr int64_t cScanMaxMisses = 256;

// ---- Chunk item (offsets from the item's start)
constexpr int64_t cChunkLength = 0;
constexpr int64_t cChunkStripeLength = 16;
constexpr int64_t cChunkType = 24;
constexpr int64_t cChunkSectorSize = 40;
constexpr int64_t cChunkStripeCount = 44;
constexpr int64_t cChunkSubStripes = 46;
constexpr int64_t cChunkHeaderSize = 48;
constexpr int64_t cStripeSize = 32;
constexpr int64_t cStripeDevID = 0;
constexpr int64_t cStripeOffset = 8;
constexpr int64_t cStripeDevUUID = 16;
// The type's low bits say what the chunk holds (data, system, metadata); the rest is the profile.
constexpr uint64_t cChunkContentBits = 0x7;
constexpr uint64_t cProfileRaid0 = 0x08;
constexpr uint64_t cProfileRaid1 = 0x10;
constexpr uint64_t cProfileDup = 0x20;
constexpr uint64_t cProfileRaid10 = 0x40;
constexpr uint64_t cProfileRaid5 = 0x80;
constexpr uint64_t cProfileRaid6 = 0x100;
constexpr uint64_t cProfileRaid1C3 = 0x200;
constexpr uint64_t cProfileRaid1C4 = 0x400;
// Stripe lengths in use are powers of two from 4 KiB to 1 MiB (64 KiB in practice).
constexpr int64_t cMinStripeLength = 4096;
constexpr int64_t cMaxStripeLength = 1048576;

// ---- Inode item, directory item, root item and references (offsets in the item's data)
constexpr int64_t cInodeItemSize = 160;
constexpr int64_t cInodeTransID = 8;
constexpr int64_t cInodeSize = 16;
constexpr int64_t cInodeDiskBytes = 24;
constexpr int64_t cInodeMode = 52;
constexpr int64_t cInodeFlags = 64;
constexpr int64_t cInodeAccessTime = 112;
constexpr int64_t cInodeChangeTime = 124;
constexpr int64_t cInodeModificationTime = 136;
constexpr int64_t cInodeCreationTime = 148;
// This and the next constant are bit numbers and not masks: ParseInodeAttributes shifts the flags
// right by them. A flags value of 2048 has bit 11 set and so means compressed.
constexpr uint32_t cInodeFlagReadOnly = 2;
constexpr uint32_t cInodeFlagCompress = 11;
constexpr int64_t cInodeRefNameLength = 8;
constexpr int64_t cInodeRefName = 10;
constexpr int64_t cDirItemLocationType = 8;
constexpr int64_t cDirItemNameLength = 27;
constexpr int64_t cDirItemType = 29;
constexpr int64_t cDirItemName = 30;
constexpr int64_t cRootItemRootNode = 176;
constexpr int64_t cRootRefDirID = 0;
constexpr int64_t cRootRefNameLength = 16;
constexpr int64_t cRootRefName = 18;

// ---- Object ids
constexpr int64_t cRootDirObjectID = 256;
// The parent id under which the volume's top entries are listed. It is negative so that it cannot
// meet an id from GetNewID, which are otherwise positions in a vector and start at 0.
constexpr int64_t cRootFolderCluster = -8;
constexpr int64_t cLastSpecialTree = 254;
// Stands in GetNewID for the trees numbered up to 254, so that their objects share one number
// space. It lies below cFirstSubvolume, which is how GetNewID tells the top-level root folder from
// a subvolume's.
constexpr int64_t cSharedTreeNumber = 255;
constexpr int64_t cFirstSubvolume = 256;

// Sizes a superblock may state: powers of two from 512 bytes (sector) and up to 64 KiB.
constexpr uint32_t cMinSectorSize = 512;
constexpr uint32_t cMaxBlockSize = 65536;
// A logical read goes to the RAID engine in pieces of at most this size.
constexpr int64_t cMaxPieceBytes = 64 * 1048576;
// Drives whose chunk descriptions are kept.
constexpr size_t cMaxChunkRaidCaches = 8;

bool ValidSectorSize(uint32_t ASize)
{
    return IsPowerOfTwo(ASize) && ASize >= cMinSectorSize && ASize <= cMaxBlockSize;
}

// The upper limit bounds the buffers that node reads allocate, and the power of two lets a chunk
// be cut into equal slots. A node smaller than a sector is refused.
bool ValidNodeSize(uint32_t ANodeSize, uint32_t ASectorSize)
{
    return IsPowerOfTwo(ANodeSize) && ANodeSize >= ASectorSize && ANodeSize <= cMaxBlockSize;
}

// The node size of a drive's record, 0 when it is not one a node read may use.
uint32_t UsableNodeSize(const TBtrfsInfo& AInfo)
{
    // Checked again although GetDriveInfo checks too, because PartRecAddVolume also writes this
    // field, from a size measured on a leaf. Callers take 0 as the sign to give up before a buffer
    // is sized.
    return ValidNodeSize(AInfo.NodeSize, cMinSectorSize) ? AInfo.NodeSize : 0;
}

// The range is half open: a chunk at 1048576 with a size of 4194304 holds address 5242879 but not
// 5242880. Comparing the distance with the size, instead of adding start and size, keeps a chunk
// near the top of the address space from overflowing.
bool ChunkHolds(const TBtrfsChunk& AChunk, int64_t AAddress)
{
    int64_t Distance = 0;
    if (AAddress < AChunk.AddressVirtual || __builtin_sub_overflow(AAddress, AChunk.AddressVirtual, &Distance))
        return false;
    return Distance < AChunk.Size;
}

// Compares the fields from which GetChunkRaidInfo builds a description. HasMetadata and MinimalIO
// are left out because they do not enter it, so flagging a chunk during the tree walk does not
// make its cached description stale.
bool SameStripes(const TBtrfsChunk& A, const TBtrfsChunk& B)
{
    if (A.AddressVirtual != B.AddressVirtual || A.Size != B.Size || A.RaidType != B.RaidType ||
        A.BlockSize != B.BlockSize || A.DisksInGroup != B.DisksInGroup || A.Items.size() != B.Items.size())
        return false;
    for (size_t I = 0; I < A.Items.size(); ++I) {
        const TBtrfsChunkItem& X = A.Items[I];
        const TBtrfsChunkItem& Y = B.Items[I];
        if (X.DeviceID != Y.DeviceID || X.Offset != Y.Offset || X.DeviceUUID != Y.DeviceUUID)
            return false;
    }
    return true;
}

// The bytes of a name as stored (Btrfs names are UTF-8 without a terminator); empty when the
// name does not lie wholly inside the item.
std::string NameAt(const TBytes& AData, int64_t APosition, int64_t ALength)
{
    // The length is taken from the size instead of added to the position. In a 30-byte item a
    // one-byte name at position 30 is refused, since 30 is greater than 30 - 1.
    if (APosition < 0 || ALength <= 0 || APosition > static_cast<int64_t>(AData.size()) - ALength)
        return {};
    return std::string(reinterpret_cast<const char*>(AData.data() + APosition), static_cast<size_t>(ALength));
}

// The inode's time fields lie 12 bytes apart. The first 8 are taken as seconds since 1970 and the
// other 4 are dropped, so times come out in whole seconds.
TDateTime UnixTime(const TBytes& AData, int64_t AOffset)
{
    return UnixTimeToDateTime(static_cast<double>(GetIntFromBytes(AData, AOffset, 8)));
}

// Mixes two numbers so that their order matters: (A, B) and (B, A) give different sums in general.
// Different pairs can still share a hash, so a user of it must compare the real values, as
// GetNewID does.
uint64_t PairHash(int64_t A, int64_t B)
{
    uint64_t H = static_cast<uint64_t>(A) * 0x9E3779B97F4A7C15ull;
    H ^= static_cast<uint64_t>(B) + 0x7F4A7C159E3779B9ull + (H << 6) + (H >> 2);
    return H;
}

// Packs the three ids as 24 raw bytes and puts the name behind them. The fixed width keeps fields
// from running into each other, so equal keys mean equal ids and an equal name. ProcessLeaf uses
// it to keep a directory entry found in several leaves from being collected twice.
std::string DirItemKey(const TBtrfs::TDirItem& AItem)
{
    std::string Key(24, '\0');
    std::memcpy(Key.data(), &AItem.SubVolumeID, 8);
    std::memcpy(Key.data() + 8, &AItem.ObjectID, 8);
    std::memcpy(Key.data() + 16, &AItem.ParentID, 8);
    Key += AItem.Name;
    return Key;
}

// Folders, files and symbolic links are listed. A link is listed like a file whose data is its
// target (the kernel keeps it in one inline extent), so its size and its data agree; FIFOs,
// sockets and devices hold no data and are left out.
bool IsListedType(TBtrfs::TFileType AType)
{
    return AType == TBtrfs::ftDirectory || AType == TBtrfs::ftRegularFile || AType == TBtrfs::ftSymbolicLink;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Superblock and recognition
// ---------------------------------------------------------------------------------------------

bool TBtrfs::HasSuperblockMagic(const TBytes& buf, int64_t AStart)
{
    // Needs 72 bytes from AStart on, the magic's offset of 64 plus its 8 bytes. The bound stands
    // first, so the comparison does not run past a short buffer.
    return AStart >= 0 && AStart <= static_cast<int64_t>(buf.size()) - (cSuperMagic + cMagicSize) &&
           std::memcmp(buf.data() + AStart + cSuperMagic, cMagic, cMagicSize) == 0;
}

// A looser test than GetDriveInfo makes: a sector size that is a multiple of 512 and a node or
// leaf size other than zero are enough. Sector size 1536 passes here and is refused there, so a
// true result does not promise that the superblock can be used.
bool TBtrfs::IsPartition(const TBytes& buf, int64_t AStart)
try {
    if (!HasSuperblockMagic(buf, AStart))
        return false;
    const uint64_t SectorSize = GetUIntFromBytes(buf, AStart + cSuperSectorSize, 4);
    if (SectorSize == 0 || SectorSize % 512 != 0)
        return false;
    return GetUIntFromBytes(buf, AStart + cSuperNodeSize, 4) > 0 ||
           GetUIntFromBytes(buf, AStart + cSuperLeafSize, 4) > 0;
} catch (...) {
    return false;
}

bool TBtrfs::IsPartitionAt(PDriveInfo ADriveInfo, int64_t AByteOffset)
{
    const int64_t S = Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512;
    TBytes Buffer;
    if (General == nullptr || S <= 0 || !SetBytesLength(Buffer, cSuperblockReadSectors * S))
        return false;
    int64_t Sector = 0;
    // Places are byte offsets from the volume's start, while reads count sectors from the start of
    // the drive. The checked addition turns a damaged first sector into a refusal instead of a
    // wrapped sector number.
    if (__builtin_add_overflow(ADriveInfo->FirstSector, AByteOffset / S, &Sector))
        return false;
    General->ReadSectors(ADriveInfo, Sector, cSuperblockReadSectors, Buffer.data(), true);
    return IsPartition(Buffer, 0);
}

bool TBtrfs::ReadSuperblockAt(PDriveInfo ADriveInfo, int64_t AByteOffset)
{
    const int64_t S = Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512;
    TBytes Buffer;
    if (General == nullptr || S <= 0 || !SetBytesLength(Buffer, cSuperblockReadSectors * S))
        return false;
    int64_t Sector = 0;
    if (__builtin_add_overflow(ADriveInfo->FirstSector, AByteOffset / S, &Sector))
        return false;
    // Nothing is parsed unless the read delivered bytes. A failed read at one place makes
    // GetDriveInfo go on to the next copy.
    if (General->ReadSectors(ADriveInfo, Sector, cSuperblockReadSectors, Buffer.data(), true) <= 0)
        return false;
    return GetDriveInfo(ADriveInfo, Buffer, 0);
}

bool TBtrfs::IsPartition(PDriveInfo ADriveInfo, bool ACheckMain)
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (ADriveInfo == nullptr)
        return false;
    for (const TSuperblockPlace& Place : cSuperblockPlaces) {
        // With ACheckMain false the main place is passed over and the copies alone decide, for a
        // caller that has looked at the main superblock itself.
        if (Place.Offset == cSuperblockPlaces[0].Offset && !ACheckMain)
            continue;
        if (IsPartitionAt(ADriveInfo, Place.Offset))
            return true;
    }
    return false;
} catch (...) {
    return false;
}

// Fills the drive's record from a superblock in buf. The refusals stand before the first
// assignment to the record, so a damaged superblock leaves the earlier values as they were and the
// next copy can be tried. On success the chunk map is emptied and begun anew, which also drops the
// HasMetadata flags, and callers have to run ReadChunkTree before they can rely on the full map.
bool TBtrfs::GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart)
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    // The upper limit leaves room for the label's offset of 299, whose position is passed on below
    // as a 32-bit number.
    if (ADriveInfo == nullptr || AStart < 0 || AStart > std::numeric_limits<int32_t>::max() - 4096)
        return false;
    if (AStart > static_cast<int64_t>(buf.size()) - (cSuperMagic + cMagicSize) ||
        std::memcmp(buf.data() + AStart + cSuperMagic, cMagic, cMagicSize) != 0)
        return false;
    // Every size that later sizes a buffer is checked here, before anything is taken: a sector
    // size that is a power of two from 512 bytes to 64 KiB, a node size that is a power of two
    // from the sector size to 64 KiB.
    const uint32_t SectorSize = static_cast<uint32_t>(GetUIntFromBytes(buf, AStart + cSuperSectorSize, 4));
    if (!ValidSectorSize(SectorSize))
        return false;
    uint32_t NodeSize = static_cast<uint32_t>(GetUIntFromBytes(buf, AStart + cSuperNodeSize, 4));
    // A node size word of zero falls back to the leaf size word. IsPartition accepts either of the
    // two in the same way.
    if (NodeSize == 0)
        NodeSize = static_cast<uint32_t>(GetUIntFromBytes(buf, AStart + cSuperLeafSize, 4));
    if (!ValidNodeSize(NodeSize, SectorSize))
        return false;

    TBtrfsInfo& Info = ADriveInfo->BtrfsInfo;
    Info.NodeSize = NodeSize;
    // A sector size that the caller has already set is kept. It is settled before the device item
    // is used, because the sector count below is divided by it.
    if (ADriveInfo->BytesPerSector <= 0)
        ADriveInfo->BytesPerSector = Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512;
    CopyBytes(buf, AStart + cSuperFSUUID, Info.UUID);
    Info.Root = static_cast<int64_t>(GetUIntFromBytes(buf, AStart + cSuperRoot, 8));
    Info.Chunck = static_cast<int64_t>(GetUIntFromBytes(buf, AStart + cSuperChunkRoot, 8));
    Info.TotalBytes = static_cast<int64_t>(GetUIntFromBytes(buf, AStart + cSuperTotalBytes, 8));
    Info.BytesUsed = static_cast<int64_t>(GetUIntFromBytes(buf, AStart + cSuperBytesUsed, 8));
    Info.DevCount = static_cast<int64_t>(GetUIntFromBytes(buf, AStart + cSuperNumDevices, 8));
    Info.SectorSize = SectorSize;
    ADriveInfo->VolumeName = BytesToString(teUTF8, buf, static_cast<int32_t>(AStart + cSuperLabel), cSuperLabelSize);
    ParseDevItem(buf, AStart + cSuperDevItem, Info.DevItem);
    // The sizes of this device, not of the whole file system. A device item that says nothing
    // (zero bytes) leaves the drive's size as it was rather than making it empty.
    if (Info.DevItem.TotalBytes > 0 && ADriveInfo->BytesPerSector > 0)
        ADriveInfo->SectorsCount = Info.DevItem.TotalBytes / ADriveInfo->BytesPerSector;
    ADriveInfo->aFreeSize = Info.DevItem.TotalBytes - Info.DevItem.BytesUsed;
    // Emptied before the system chunk array is read, since AddChunk keeps what is there and would
    // refuse the new entries that overlap old ones. ChunksFilled stays false because the array
    // describes just the first chunks.
    Info.Chunks.clear();
    Info.ChunksFilled = false;
    // These chunks make the chunk tree readable in the first place. Its root is a logical address,
    // and without an entry that covers it ReadLogical would have no way to turn it into a place on
    // the device.
    ReadSystemChunkArray(ADriveInfo, buf, AStart);
    return true;
} catch (...) {
    return false;
}

bool TBtrfs::GetDriveInfo(PDriveInfo ADriveInfo)
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (ADriveInfo == nullptr)
        return false;
    for (const TSuperblockPlace& Place : cSuperblockPlaces)
        if (ReadSuperblockAt(ADriveInfo, Place.Offset))
            return true;
    return false;
} catch (...) {
    return false;
}

bool TBtrfs::ParseDevItem(const TBytes& buf, int64_t APosition, TBtrfsDevItem& ADevItem)
{
    // The result is reset first, so a refused item leaves an empty device item and not that of an
    // earlier superblock. GetDriveInfo does not look at the return value and relies on this: total
    // bytes of 0 then leave the sector count alone.
    ADevItem = TBtrfsDevItem();
    const uint64_t SectorSize = GetUIntFromBytes(buf, APosition + cDevSectorSize, 4);
    if (SectorSize == 0 || SectorSize % 512 != 0)
        return false;
    ADevItem.ID = static_cast<int64_t>(GetUIntFromBytes(buf, APosition + cDevID, 8));
    ADevItem.TotalBytes = static_cast<int64_t>(GetUIntFromBytes(buf, APosition + cDevTotalBytes, 8));
    ADevItem.BytesUsed = static_cast<int64_t>(GetUIntFromBytes(buf, APosition + cDevBytesUsed, 8));
    CopyBytes(buf, APosition + cDevUUID, ADevItem.UUID);
    CopyBytes(buf, APosition + cDevFSUUID, ADevItem.FSUUID);
    return true;
}

void TBtrfs::CopyBytes(const TBytes& buf, int64_t APosition, TUUID& ADestination)
{
    // Copies whole or not at all. When the source does not lie inside the buffer the destination
    // keeps its content, so callers start from a freshly made record.
    const int64_t N = static_cast<int64_t>(ADestination.size());
    if (APosition < 0 || APosition > static_cast<int64_t>(buf.size()) - N)
        return;
    std::memcpy(ADestination.data(), buf.data() + APosition, ADestination.size());
}

bool TBtrfs::SameUUID(const TUUID& A, const TUUID& B)
{
    return A == B;
}

bool TBtrfs::IsEmptyUUID(const TUUID& AUUID)
{
    return std::all_of(AUUID.begin(), AUUID.end(), [](uint8_t AByte) { return AByte == 0; });
}

void TBtrfs::AddStructureRecord(TBtrfsStructure& AValue, const std::string& AName, int64_t AAddress)
{
    TBtrfsStructureRecord Record;
    Record.Name = AName;
    Record.Address = AAddress;
    AValue.push_back(std::move(Record));
}

void TBtrfs::FillStructure(PDriveInfo ADriveInfo, TBtrfsStructure& AValue)
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    AValue.clear();
    if (ADriveInfo == nullptr)
        return;
    const int64_t S = Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512;
    if (S <= 0)
        return;
    for (const TSuperblockPlace& Place : cSuperblockPlaces) {
        const int64_t Sector = Place.Offset / S;
        // A place is listed when the drive reaches as far as its sector. A drive of 100 GiB has
        // 209715200 sectors of 512 bytes, so it shows the main superblock and the first copy,
        // while the second copy at sector 536870912 is left out.
        if (ADriveInfo->SectorsCount >= Sector)
            AddStructureRecord(AValue, Place.Name, Sector);
    }
} catch (...) {
}

// ---------------------------------------------------------------------------------------------
// Chunk map
// ---------------------------------------------------------------------------------------------

void TBtrfs::ReadSystemChunkArray(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart)
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (ADriveInfo == nullptr || AStart < 0)
        return;
    const int64_t Stated = static_cast<int64_t>(GetUIntFromBytes(buf, AStart + cSuperSysChunkArraySize, 4));
    if (Stated <= 0)
        return;
    // The array's own bytes, cut at its area's end and at the buffer's end.
    const int64_t First = AStart + cSuperSysChunkArray;
    const int64_t Available = std::max<int64_t>(0, static_cast<int64_t>(buf.size()) - First);
    const int64_t N = std::min({Stated, cSysChunkArrayMax, Available});
    if (N <= 0)
        return;
    TBytes Array(buf.begin() + First, buf.begin() + First + N);
    int64_t Position = 0;
    // Entries are a key followed by a chunk item, one behind the other, and their length depends
    // on the stripe count. The walk can therefore not skip over damage: the first key that is not
    // a chunk key, or the first entry that runs past the array, ends it. Entries taken before that
    // stay in the map.
    while (Position + cKeySize + cChunkHeaderSize <= N) {
        TKey Key;
        if (!ParseKey(Array, Position, Key) || Key.ItemType != cChunkItem)
            break;
        const int64_t Stripes =
            static_cast<int64_t>(GetUIntFromBytes(Array, Position + cKeySize + cChunkStripeCount, 2));
        // For one stripe 17 + 48 + 32 = 97 bytes, for two 129. The count comes from two bytes, so
        // the product stays small and the sum cannot overflow.
        const int64_t EntrySize = cKeySize + cChunkHeaderSize + cStripeSize * Stripes;
        if (Position + EntrySize > N)
            break;
        // The key's offset is the chunk's logical address. An entry with a damaged address is
        // passed over without ending the walk, because its length is still known.
        if (Key.Offset > 0) {
            TBytes Item(Array.begin() + Position + cKeySize, Array.begin() + Position + EntrySize);
            TBtrfsChunk Chunk;
            if (ParseChunkItem(Item, 0, Key.Offset, Chunk))
                AddChunk(Chunk, ADriveInfo->BtrfsInfo.Chunks);
        }
        Position += EntrySize;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Reads one chunk item, either from the superblock's array or from a leaf. ALogicalAddress comes
// from the item's key, since the item itself does not carry it. The chunk is built in a local and
// moved out at the end, so AChunk is untouched when the item is refused.
bool TBtrfs::ParseChunkItem(const TBytes& ABuffer, int64_t APosition, int64_t ALogicalAddress, TBtrfsChunk& AChunk)
{
    const int64_t Size = static_cast<int64_t>(ABuffer.size());
    if (APosition < 0 || APosition > Size - cChunkHeaderSize)
        return false;
    TBtrfsChunk Chunk;
    Chunk.AddressVirtual = ALogicalAddress;
    Chunk.Size = static_cast<int64_t>(GetUIntFromBytes(ABuffer, APosition + cChunkLength, 8));
    const uint64_t StripeLength = GetUIntFromBytes(ABuffer, APosition + cChunkStripeLength, 8);
    Chunk.MinimalIO = static_cast<uint32_t>(GetUIntFromBytes(ABuffer, APosition + cChunkSectorSize, 4));
    const uint64_t Type = GetUIntFromBytes(ABuffer, APosition + cChunkType, 8);
    // The content bits are masked off so that a data chunk and a metadata chunk of one profile
    // take the same case. A type of 0x14, for instance, leaves 0x10 and becomes a mirror.
    switch (static_cast<uint32_t>(Type & ~cChunkContentBits)) {
    case cProfileRaid0:
        Chunk.RaidType = rt0;
        break;
    case cProfileRaid1:
    case cProfileDup:
    // Three- and four-copy mirrors are mirrors over all their stripes, so that a copy is read
    // when the device of the first one is missing.
    case cProfileRaid1C3:
    case cProfileRaid1C4:
        Chunk.RaidType = rt1;
        break;
    case cProfileRaid10:
        Chunk.RaidType = rt10;
        break;
    case cProfileRaid5:
        Chunk.RaidType = rt5;
        break;
    case cProfileRaid6:
        Chunk.RaidType = rt6;
        break;
    // No profile bit means a single copy, which is laid out as plain concatenation. Unknown
    // profiles and combinations of several bits end here too.
    default:
        Chunk.RaidType = rtJbod;
        break;
    }
    const int64_t Stripes = static_cast<int64_t>(GetUIntFromBytes(ABuffer, APosition + cChunkStripeCount, 2));
    const int64_t SubStripes = static_cast<int64_t>(GetUIntFromBytes(ABuffer, APosition + cChunkSubStripes, 2));

    // A chunk the map could not use safely is refused whole: no length or a length that runs past
    // the address space, a stripe length that is no power of two from 4 KiB to 1 MiB, no stripes
    // or stripes past the item, too few stripes for the parity levels, and RAID10 groups that do
    // not divide the stripes (the RAID map divides by these).
    int64_t End = 0;
    int64_t ArraySize = 0;
    // The second product is the size GetChunkRaidInfo gives the whole array. Zero stripes are
    // counted as one here, since the stripe count has its own test further down.
    if (ALogicalAddress <= 0 || Chunk.Size <= 0 || __builtin_add_overflow(ALogicalAddress, Chunk.Size, &End) ||
        __builtin_mul_overflow(Chunk.Size, std::max<int64_t>(Stripes, 1), &ArraySize))
        return false;
    if (!IsPowerOfTwo(StripeLength) || StripeLength < cMinStripeLength || StripeLength > cMaxStripeLength)
        return false;
    // An item with two stripes needs 48 + 2 * 32 = 112 bytes. The test comes before the stripe
    // list is sized and read, so the loop below stays inside the buffer.
    if (Stripes < 1 || APosition + cChunkHeaderSize + cStripeSize * Stripes > Size)
        return false;
    if ((Chunk.RaidType == rt5 && Stripes < 2) || (Chunk.RaidType == rt6 && Stripes < 3))
        return false;
    if (Chunk.RaidType == rt10 && (SubStripes < 2 || Stripes % SubStripes != 0))
        return false;
    Chunk.BlockSize = static_cast<int32_t>(StripeLength);
    Chunk.Items.resize(static_cast<size_t>(Stripes));
    for (int64_t I = 0; I < Stripes; ++I) {
        const int64_t At = APosition + cChunkHeaderSize + cStripeSize * I;
        TBtrfsChunkItem& Stripe = Chunk.Items[static_cast<size_t>(I)];
        Stripe.DeviceID = static_cast<int64_t>(GetUIntFromBytes(ABuffer, At + cStripeDevID, 8));
        Stripe.Offset = static_cast<int64_t>(GetUIntFromBytes(ABuffer, At + cStripeOffset, 8));
        CopyBytes(ABuffer, At + cStripeDevUUID, Stripe.DeviceUUID);
    }
    // Only RAID10 has groups smaller than the array: four stripes with two sub-stripes give groups
    // of two. For the other profiles the group is the full set of stripes.
    Chunk.DisksInGroup = static_cast<int32_t>(Chunk.RaidType == rt10 ? SubStripes : Stripes);
    AChunk = std::move(Chunk);
    return true;
}

// Keeps the map sorted by logical address and free of overlaps, the two things FindChunk's binary
// search rests on. The first description of a range wins: a later chunk with the same start, or
// one that overlaps a neighbour, is refused. Looking at the two neighbours is enough because the
// chunks already present do not overlap each other.
bool TBtrfs::AddChunk(const TBtrfsChunk& AChunk, std::vector<TBtrfsChunk>& AChunks)
{
    const auto Place =
        std::lower_bound(AChunks.begin(), AChunks.end(), AChunk.AddressVirtual,
                         [](const TBtrfsChunk& AItem, int64_t AAddress) { return AItem.AddressVirtual < AAddress; });
    if (Place != AChunks.end() && Place->AddressVirtual == AChunk.AddressVirtual)
        return false;
    if (Place != AChunks.begin() && ChunkHolds(*(Place - 1), AChunk.AddressVirtual))
        return false;
    if (Place != AChunks.end() && ChunkHolds(AChunk, Place->AddressVirtual))
        return false;
    AChunks.insert(Place, AChunk);
    return true;
}

void TBtrfs::ReadChunkTree(PDriveInfo ADriveInfo, int64_t ALogicalAddress, int32_t AParentLevel)
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (ADriveInfo == nullptr)
        return;
    // One read per node: a node named twice (or naming itself) is not read again.
    std::unordered_set<int64_t> Visited;
    // Passing a fresh set per call means a second ReadChunkTree reads the nodes again. AddChunk
    // then refuses the chunks that are already known.
    ReadChunkNode(ADriveInfo, ALogicalAddress, AParentLevel, Visited);
} catch (...) {
    NoteAnalyseFailure();
}

// Reads one node and goes down into its children, adding chunks from the leaves. The caller holds
// the lock and owns AVisited. A parent level of -1 stands for the tree's root, where the level is
// not known beforehand.
void TBtrfs::ReadChunkNode(PDriveInfo ADriveInfo, int64_t ALogicalAddress, int32_t AParentLevel,
                           std::unordered_set<int64_t>& AVisited)
{
    if (ALogicalAddress <= 0 || !AVisited.insert(ALogicalAddress).second)
        return;
    const uint32_t NodeSize = UsableNodeSize(ADriveInfo->BtrfsInfo);
    TBytes Buffer;
    if (NodeSize == 0 || !SetBytesLength(Buffer, NodeSize))
        return;
    // Translated through the very map that is being filled. The system chunks from the superblock
    // have to cover the chunk tree's nodes, as the chunks found here are added only after their
    // leaf was read.
    ReadLogical(ADriveInfo, ALogicalAddress, NodeSize, Buffer.data());
    ProcessMessages();
    TNodeHeader Header;
    // A child has to lie exactly one level below its parent. Together with the visited set this
    // bounds the recursion to eight levels, and a stale or foreign node with another level is
    // passed over.
    if (ParseHeader(Buffer, 0, Header) && Header.Level <= cMaxLevel &&
        (AParentLevel < 0 || Header.Level == AParentLevel - 1)) {
        if (Header.Level > 0) {
            for (const TPointer& Pointer : ParseKeyPointers(Buffer, cHeaderSize, Header))
                ReadChunkNode(ADriveInfo, Pointer.LogicalAddress, Header.Level, AVisited);
        } else {
            for (const TItem& Item : ParseItems(Buffer, 0, Header)) {
                if (Item.Key.ItemType != cChunkItem)
                    continue;
                TBtrfsChunk Chunk;
                if (ParseChunkItem(Item.Data, 0, Item.Key.Offset, Chunk))
                    AddChunk(Chunk, ADriveInfo->BtrfsInfo.Chunks);
            }
        }
    }
    // Set once a node has been attempted, even when it could not be parsed. Callers then go on
    // with the chunks they have and do not repeat a failing read on each use.
    ADriveInfo->BtrfsInfo.ChunksFilled = true;
}

// Finds the last chunk that starts at or before the address and then checks that it reaches that
// far. The result is an index into the sorted map, or -1 in front of the first chunk and in a gap
// between chunks. AddChunk can shift the indexes, so they should not be kept across it.
int64_t TBtrfs::FindChunk(const std::vector<TBtrfsChunk>& AChunks, int64_t ALogicalAddress)
{
    const auto After =
        std::upper_bound(AChunks.begin(), AChunks.end(), ALogicalAddress,
                         [](int64_t AAddress, const TBtrfsChunk& AItem) { return AAddress < AItem.AddressVirtual; });
    if (After == AChunks.begin())
        return -1;
    const auto Index = (After - AChunks.begin()) - 1;
    return ChunkHolds(AChunks[static_cast<size_t>(Index)], ALogicalAddress) ? Index : -1;
}

void TBtrfs::FlagMetadataChunk(PDriveInfo ADriveInfo, int64_t ALogicalAddress)
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (ADriveInfo == nullptr)
        return;
    std::vector<TBtrfsChunk>& Chunks = ADriveInfo->BtrfsInfo.Chunks;
    const int64_t Index = FindChunk(Chunks, ALogicalAddress);
    // ReadTree sets this for the nodes it could parse. AnalyseTrees later scans the chunks with
    // this mark and no others, so a chunk's own type bits play no part in that choice.
    if (Index >= 0)
        Chunks[static_cast<size_t>(Index)].HasMetadata = true;
} catch (...) {
    NoteAnalyseFailure();
}

// Answers with a drive number or -1, and -1 has two meanings. With AOwnDevice set the stripe lies
// on ADriveInfo itself; without it the device was not found. Callers must look at the flag before
// they treat -1 as a missing disk.
int32_t TBtrfs::FindStripeDevice(PDriveInfo ADriveInfo, const TBtrfsChunkItem& AStripe, bool& AOwnDevice)
{
    AOwnDevice = false;
    const TBtrfsInfo& Info = ADriveInfo->BtrfsInfo;
    if (Info.DevItem.ID == AStripe.DeviceID && SameUUID(Info.DevItem.UUID, AStripe.DeviceUUID)) {
        AOwnDevice = true;
        return -1;
    }
    if (Drives == nullptr)
        return -1;
    for (int32_t I = 0; I < Drives->Count(); ++I)
        if (StripeDriveStillMatches(ADriveInfo, AStripe, I))
            return I;
    return -1;
}

// Used both for the first search and to confirm a number kept in the cache, because the drive
// behind a number can change. The device id alone is not enough, as different file systems number
// their devices alike, so the file system's UUID and the device's UUID have to agree as well.
bool TBtrfs::StripeDriveStillMatches(PDriveInfo ADriveInfo, const TBtrfsChunkItem& AStripe, int32_t ADriveNumber)
{
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return false;
    const TDriveInfo& Member = Drives->List[static_cast<size_t>(ADriveNumber)];
    // Members are drives whose Btrfs superblock was recognised.
    return &Member != ADriveInfo && Member.FileSystem == fsBtrfs && Member.BtrfsInfo.DevItem.ID == AStripe.DeviceID &&
           SameUUID(Member.BtrfsInfo.UUID, ADriveInfo->BtrfsInfo.UUID) &&
           SameUUID(Member.BtrfsInfo.DevItem.UUID, AStripe.DeviceUUID);
}

// Describes one stripe as a disk of the RAID engine. The offset is the stripe's byte position on
// its device, and the size is the chunk's logical size for each disk.
TRaidDisk TBtrfs::GetStripeDisk(PDriveInfo ADriveInfo, const TBtrfsChunk& AChunk, const TBtrfsChunkItem& AStripe)
{
    TRaidDisk Disk;
    bool Own = false;
    Disk.DriveNumber = FindStripeDevice(ADriveInfo, AStripe, Own);
    Disk.IsParentDrive = Own;
    Disk.Offset = AStripe.Offset;
    Disk.Size = AChunk.Size;
    return Disk;
}

// Presents one chunk as an array of its own, since each Btrfs chunk can have its own profile and
// its own devices. Positions given to the RAID engine therefore count from the chunk's start and
// not from the volume's.
TRaidInfo TBtrfs::GetChunkRaidInfo(PDriveInfo ADriveInfo, const TBtrfsChunk& AChunk)
{
    TRaidInfo Result;
    if (Raid != nullptr) {
        Raid->ClearInfo(Result);
    } else {
        Result.BytesPerSector = 512;
        Result.ByteOrder = rboStandard;
    }
    Result.RaidType = AChunk.RaidType;
    Result.BlockSize = AChunk.BlockSize;
    Result.DisksInGroup = AChunk.DisksInGroup;
    // The array is addressed in the file system's sectors. ReadBlock takes its sector size from
    // here for RAID blocks, so the two stay in agreement.
    Result.BytesPerSector = static_cast<int32_t>(ADriveInfo->BtrfsInfo.SectorSize);
    if (__builtin_mul_overflow(AChunk.Size, static_cast<int64_t>(AChunk.Items.size()), &Result.Size))
        Result.Size = std::numeric_limits<int64_t>::max();
    if (AChunk.RaidType == rt5 || AChunk.RaidType == rt6)
        Result.BlockOrder = rboRightSynchronous;
    Result.Disks.reserve(AChunk.Items.size());
    for (const TBtrfsChunkItem& Stripe : AChunk.Items)
        Result.Disks.push_back(GetStripeDisk(ADriveInfo, AChunk, Stripe));
    // The parity rotation of Btrfs RAID5/6 is the right-synchronous one with the parity stripes
    // moved to the front.
    const size_t Rotate = AChunk.RaidType == rt5 ? 1 : (AChunk.RaidType == rt6 ? 2 : 0);
    // Moves the last disk to the front for RAID5 and the last two for RAID6. Three RAID5 stripes
    // 0, 1, 2 become 2, 0, 1, and four RAID6 stripes 0, 1, 2, 3 become 2, 3, 0, 1. The order
    // matters together with the block order set above.
    if (Rotate > 0 && Result.Disks.size() >= Rotate)
        std::rotate(Result.Disks.begin(), Result.Disks.end() - static_cast<std::ptrdiff_t>(Rotate), Result.Disks.end());
    return Result;
}

// Gives the RAID description of a chunk and builds it when there is none that fits. The pointer
// leads into the cache and is good only until the next call, which may drop or resize entries;
// GetChunkReadBlocks copies the description at once. AChunkIndex must be a valid index into the
// chunk map.
const TRaidInfo* TBtrfs::GetCachedRaidInfo(PDriveInfo ADriveInfo, size_t AChunkIndex)
{
    const TBtrfsInfo& Info = ADriveInfo->BtrfsInfo;
    auto Cache = std::find_if(FChunkRaidCaches.begin(), FChunkRaidCaches.end(),
                              [ADriveInfo](const TChunkRaidCache& AItem) { return AItem.Drive == ADriveInfo; });
    if (Cache == FChunkRaidCaches.end()) {
        // Drives are kept in the order in which they were first used, and the oldest entry goes
        // when a ninth drive arrives. A drive that has been dropped is simply built again.
        if (FChunkRaidCaches.size() >= cMaxChunkRaidCaches)
            FChunkRaidCaches.erase(FChunkRaidCaches.begin());
        FChunkRaidCaches.emplace_back();
        Cache = FChunkRaidCaches.end() - 1;
        Cache->Drive = ADriveInfo;
    }
    // The descriptions name drives by number and tell the drive's own device by its identity.
    const int32_t DriveCount = Drives != nullptr ? Drives->Count() : 0;
    // A changed number of drives may mean that a missing device has turned up or that numbers now
    // name other drives. A changed identity means that the record describes another volume. In
    // both cases the drive's whole set of descriptions is thrown away.
    if (Cache->DriveCount != DriveCount || Cache->DevID != Info.DevItem.ID || Cache->DevUUID != Info.DevItem.UUID ||
        Cache->FSUUID != Info.UUID) {
        Cache->Entries.clear();
        Cache->DriveCount = DriveCount;
        Cache->DevID = Info.DevItem.ID;
        Cache->DevUUID = Info.DevItem.UUID;
        Cache->FSUUID = Info.UUID;
    }
    // Resizing keeps the entries at their indexes although an inserted chunk shifts those behind
    // it. That does no harm, because the entry is compared with its chunk before it is used.
    if (Cache->Entries.size() != Info.Chunks.size())
        Cache->Entries.resize(Info.Chunks.size());
    const TBtrfsChunk& Chunk = Info.Chunks[AChunkIndex];
    TChunkRaidEntry& Entry = Cache->Entries[AChunkIndex];
    // The stripes must be those of the chunk now at this index, and the drives found for them must
    // still be the right ones. A description whose chunk moved to another place in the map fails
    // here and is built again.
    bool Valid = Entry.Built && SameStripes(Entry.Chunk, Chunk) && Entry.StripeDrives.size() == Chunk.Items.size();
    for (size_t I = 0; Valid && I < Chunk.Items.size(); ++I)
        if (Entry.StripeDrives[I] >= 0 && !StripeDriveStillMatches(ADriveInfo, Chunk.Items[I], Entry.StripeDrives[I]))
            Valid = false;
    if (!Valid) {
        // Cleared before the rebuild and set at its end. If building throws halfway, the entry is
        // not taken for a finished one later.
        Entry.Built = false;
        Entry.Chunk = Chunk;
        Entry.StripeDrives.clear();
        for (const TBtrfsChunkItem& Stripe : Chunk.Items) {
            bool Own = false;
            Entry.StripeDrives.push_back(FindStripeDevice(ADriveInfo, Stripe, Own));
        }
        Entry.RaidInfo = GetChunkRaidInfo(ADriveInfo, Chunk);
        Entry.Built = true;
    }
    return &Entry.RaidInfo;
}

// Cuts a logical range into pieces that each lie in one chunk. The plan can cover less than
// ACount: it ends at the first gap in the map, and it is empty when the address itself lies in a
// gap behind the first chunk. A range of 64 KiB that starts 16 KiB before a chunk's end gives 16
// KiB from that chunk and 48 KiB from the one directly behind it.
void TBtrfs::GetChunkReadBlocks(PDriveInfo ADriveInfo, int64_t ALogicalAddress, int64_t ACount, TReadBlocks& AResult)
{
    AResult.clear();
    if (ACount <= 0 || ALogicalAddress < 0)
        return;
    const std::vector<TBtrfsChunk>& Chunks = ADriveInfo->BtrfsInfo.Chunks;
    if (Chunks.empty()) {
        // Without a chunk map logical addresses are byte offsets on the drive.
        TReadBlock Block;
        Block.StartingByte = ALogicalAddress;
        Block.BytesCount = ACount;
        AResult.push_back(std::move(Block));
        return;
    }
    int64_t Address = ALogicalAddress;
    int64_t Left = ACount;
    // Addresses in front of the first chunk are taken as byte offsets on the drive, as they are
    // when there is no map at all. This piece is cut where the first chunk begins.
    if (Address < Chunks.front().AddressVirtual) {
        TReadBlock Block;
        Block.StartingByte = Address;
        Block.BytesCount = std::min(Left, Chunks.front().AddressVirtual - Address);
        Address += Block.BytesCount;
        Left -= Block.BytesCount;
        AResult.push_back(std::move(Block));
    }
    int64_t Index = FindChunk(Chunks, Address);
    while (Left > 0 && Index >= 0 && Index < static_cast<int64_t>(Chunks.size())) {
        const TBtrfsChunk& Chunk = Chunks[static_cast<size_t>(Index)];
        // The next chunk in the list need not follow directly. If it starts further on, the
        // address lies in a gap and the plan ends here.
        if (!ChunkHolds(Chunk, Address))
            break;
        TReadBlock Block;
        Block.IsRaid = true;
        Block.StartingByte = Address - Chunk.AddressVirtual;
        Block.BytesCount = std::min(Left, Chunk.Size - Block.StartingByte);
        // Copied into the block, since the cached description may be replaced while the plan is
        // still in use.
        Block.RaidInfo = *GetCachedRaidInfo(ADriveInfo, static_cast<size_t>(Index));
        Address += Block.BytesCount;
        Left -= Block.BytesCount;
        AResult.push_back(std::move(Block));
        ++Index;
    }
}

// Reads one piece of a plan, from the RAID engine or straight from the drive, and returns ACount
// when it went through. A refused block gives 0 and a buffer that could not be made gives -1. A
// piece the drive could not deliver still counts as read, with zeros in its place.
int64_t TBtrfs::ReadBlock(PDriveInfo ADriveInfo, const TReadBlock& ABlock, uint8_t* ADestination, int64_t ACount)
{
    const int64_t S = ABlock.IsRaid ? ABlock.RaidInfo.BytesPerSector
                                    : (Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512);
    if (S <= 0 || S > cMaxBlockSize || ACount <= 0 || ABlock.StartingByte < 0)
        return 0;
    int64_t FirstSector = 0;
    int64_t SectorCount = 0;
    uint32_t Offset = 0;
    TDrives::GetSectorsToRead(ABlock.StartingByte, ACount, static_cast<uint32_t>(S), FirstSector, SectorCount, Offset);
    TBytes Bounce;
    int64_t Delivered = 0;
    int64_t Sector = FirstSector;
    while (Delivered < ACount) {
        const int64_t Skip = Delivered == 0 ? Offset : 0;
        // The first piece is shortened by the bytes skipped in its first sector, so it ends on a
        // whole 64 MiB. The next piece then starts at a sector boundary and needs no skip.
        const int64_t Want = std::min(ACount - Delivered, cMaxPieceBytes - Skip);
        // Rounds up to the sectors touched. With 392 bytes to skip, 3000 wanted and 512-byte
        // sectors it is (392 + 3000 + 511) / 512 = 7 sectors.
        const int64_t Sectors = (Skip + Want + S - 1) / S;
        // Whole sectors go straight into the caller's buffer; only a piece that begins or ends
        // inside a sector passes through a buffer of its own.
        const bool Direct = Skip == 0 && Want % S == 0;
        if (!Direct && !SetBytesLength(Bounce, Sectors * S))
            return -1;
        uint8_t* Target = Direct ? ADestination + Delivered : Bounce.data();
        int64_t Got = 0;
        if (ABlock.IsRaid) {
            Got = Raid != nullptr
                      ? Raid->ReadSectors(ADriveInfo, ABlock.RaidInfo, Sector, Sectors, Target, static_cast<int32_t>(S))
                      : 0;
        } else {
            int64_t Absolute = 0;
            if (General != nullptr && !__builtin_add_overflow(ADriveInfo->FirstSector, Sector, &Absolute))
                Got = General->ReadSectors(ADriveInfo, Absolute, Sectors, Target, true);
        }
        // A read that delivers nothing may leave the buffer as it was: what it did not give is zeros.
        if (Got <= 0)
            std::memset(Target, 0, static_cast<size_t>(Sectors * S));
        if (!Direct)
            std::memcpy(ADestination + Delivered, Target + Skip, static_cast<size_t>(Want));
        Delivered += Want;
        Sector += Sectors;
    }
    return Delivered;
}

// Reads ACount bytes at a logical address and returns how many were placed in the buffer. Fewer
// come back when the plan ends early at a gap in the chunk map, and the rest of the buffer is then
// left as it was, which is why callers that reuse a buffer fill it with zeros first. A failure
// gives 0 and is noted for the analysis.
int64_t TBtrfs::ReadLogical(PDriveInfo ADriveInfo, int64_t ALogicalAddress, int64_t ACount, void* ABuffer,
                            int64_t AExtraLeading)
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (ADriveInfo == nullptr || ABuffer == nullptr || ACount <= 0)
        return 0;
    TReadBlocks Plan;
    GetChunkReadBlocks(ADriveInfo, ALogicalAddress, ACount, Plan);
    // Puts a block in front of the plan for bytes that lie next to the data on the device, not in
    // the logical address space. With -1024 and a first block at chunk offset 8192, the plan
    // begins with 1024 bytes at offset 7168. ACount includes these bytes. If they would begin at
    // or before the chunk's start they are left out, and the buffer begins with the data itself.
    if (AExtraLeading != 0 && !Plan.empty() && AExtraLeading != std::numeric_limits<int64_t>::min() &&
        Plan.front().StartingByte + AExtraLeading > 0) {
        TReadBlock Leading = Plan.front();
        Leading.StartingByte += AExtraLeading;
        Leading.BytesCount = AExtraLeading < 0 ? -AExtraLeading : AExtraLeading;
        Plan.insert(Plan.begin(), std::move(Leading));
    }
    uint8_t* Destination = static_cast<uint8_t*>(ABuffer);
    int64_t Done = 0;
    for (const TReadBlock& Block : Plan) {
        const int64_t Want = std::min(Block.BytesCount, ACount - Done);
        if (Want <= 0)
            break;
        const int64_t Got = ReadBlock(ADriveInfo, Block, Destination + Done, Want);
        // A buffer that could not be allocated voids the whole read, so a partial count is not
        // returned for it.
        if (Got < 0)
            return 0;
        Done += Got;
        if (Got < Want)
            break;
    }
    return Done;
} catch (...) {
    NoteAnalyseFailure();
    return 0;
}

// Fills the drive's RAID record for display and for the user's own changes, from the chunk with
// the most stripes. The other chunks of the same profile then add the disks they use that are not
// listed yet. True means that more than one disk was found. Unlike the descriptions for reading,
// the disks here stand for whole devices and not for one chunk's stripes.
bool TBtrfs::HasRaidInfo(PDriveInfo ADriveInfo)
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (ADriveInfo == nullptr)
        return false;
    TBtrfsInfo& Info = ADriveInfo->BtrfsInfo;
    if (!Info.ChunksFilled)
        ReadChunkTree(ADriveInfo, Info.Chunck, -1);
    const TBtrfsChunk* Widest = nullptr;
    for (const TBtrfsChunk& Chunk : Info.Chunks)
        if (Widest == nullptr || Chunk.Items.size() > Widest->Items.size())
            Widest = &Chunk;
    if (Widest == nullptr || Widest->Items.empty())
        return false;
    TRaidInfo& RaidInfo = ADriveInfo->RaidInfo;
    RaidInfo = GetChunkRaidInfo(ADriveInfo, *Widest);
    for (const TBtrfsChunk& Chunk : Info.Chunks) {
        // Chunks of other profiles are passed over, as one record can state a single RAID type. A
        // volume often keeps metadata and data under different profiles.
        if (Chunk.RaidType != RaidInfo.RaidType)
            continue;
        for (const TBtrfsChunkItem& Stripe : Chunk.Items) {
            const TRaidDisk Disk = GetStripeDisk(ADriveInfo, Chunk, Stripe);
            const bool Known = std::any_of(RaidInfo.Disks.begin(), RaidInfo.Disks.end(),
                                           [&Disk](const TRaidDisk& A) { return A.DriveNumber == Disk.DriveNumber; });
            if (!Known)
                RaidInfo.Disks.push_back(Disk);
        }
    }
    for (TRaidDisk& Disk : RaidInfo.Disks) {
        // The offsets of single stripes mean nothing for a whole device, so they are cleared and
        // replaced by the device's own size and place below.
        Disk.Offset = 0;
        if (Drives == nullptr || Drives->IsWrongNumber(Disk.DriveNumber)) {
            Disk.Size = 0;
            continue;
        }
        const TDriveInfo& Member = Drives->List[static_cast<size_t>(Disk.DriveNumber)];
        const int64_t S = Drives->GetBytesPerSector(&Member);
        int64_t Bytes = 0;
        Disk.Size = __builtin_mul_overflow(S, Member.SectorsCount, &Bytes) ? 0 : Bytes;
        const std::vector<int32_t> Parents = Drives->GetParentPhysicalDrives(Disk.DriveNumber);
        // A volume that lies on exactly one physical drive is named by that drive and by its byte
        // offset there. A partition at sector 2048 with 512-byte sectors becomes its parent drive
        // with the offset 1048576.
        if (Parents.size() == 1 && !Drives->IsWrongNumber(Parents[0])) {
            int64_t Offset = 0;
            Disk.Offset = __builtin_mul_overflow(S, Member.FirstSector, &Offset) ? 0 : Offset;
            Disk.DriveNumber = Parents[0];
        }
    }
    ADriveInfo->DefaultRaidInfo = RaidInfo;
    return RaidInfo.Disks.size() > 1;
} catch (...) {
    return false;
}

// ---------------------------------------------------------------------------------------------
// Node parsers
// ---------------------------------------------------------------------------------------------

bool TBtrfs::ParseHeader(const TBytes& ABuffer, int64_t APosition, TNodeHeader& AHeader)
{
    // The header is reset before the bound is checked, so a false result leaves an empty one.
    // Nothing here judges the content; callers check the level, the address and the UUID as far as
    // they need them.
    AHeader = TNodeHeader();
    if (APosition < 0 || APosition > static_cast<int64_t>(ABuffer.size()) - cHeaderSize)
        return false;
    CopyBytes(ABuffer, APosition + cHeaderFSUUID, AHeader.FSUUID);
    AHeader.LogicalAddress = static_cast<int64_t>(GetUIntFromBytes(ABuffer, APosition + cHeaderBytenr, 8));
    CopyBytes(ABuffer, APosition + cHeaderChunkTreeUUID, AHeader.ChunkTreeUUID);
    AHeader.Generation = static_cast<int64_t>(GetUIntFromBytes(ABuffer, APosition + cHeaderGeneration, 8));
    AHeader.Owner = static_cast<int64_t>(GetUIntFromBytes(ABuffer, APosition + cHeaderOwner, 8));
    AHeader.ItemCount = static_cast<uint32_t>(GetUIntFromBytes(ABuffer, APosition + cHeaderItemCount, 4));
    AHeader.Level = static_cast<uint8_t>(GetUIntFromBytes(ABuffer, APosition + cHeaderLevel, 1));
    return true;
}

bool TBtrfs::ParseKey(const TBytes& ABuffer, int64_t APosition, TKey& AKey)
{
    if (APosition < 0 || APosition > static_cast<int64_t>(ABuffer.size()) - cKeySize)
        return false;
    AKey.ObjectID = static_cast<int64_t>(GetUIntFromBytes(ABuffer, APosition, 8));
    AKey.ItemType = static_cast<uint8_t>(GetUIntFromBytes(ABuffer, APosition + cKeyType, 1));
    AKey.Offset = static_cast<int64_t>(GetUIntFromBytes(ABuffer, APosition + cKeyOffset, 8));
    return true;
}

// Reads one entry of a leaf's item table and copies its data out. The data offset counts from the
// end of the header: offset 16123 with size 160 gives the bytes 16224 to 16383 of the node, the
// last ones of a 16 KiB node. AItem is left alone when the entry is refused.
bool TBtrfs::ParseItem(const TBytes& ABuffer, int64_t APosition, int64_t ANodeStart, TItem& AItem)
{
    if (APosition < 0 || APosition > static_cast<int64_t>(ABuffer.size()) - cItemSize)
        return false;
    TKey Key;
    if (!ParseKey(ABuffer, APosition, Key))
        return false;
    const int64_t DataOffset = static_cast<int64_t>(GetUIntFromBytes(ABuffer, APosition + cItemDataOffset, 4));
    const int64_t DataSize = static_cast<int64_t>(GetUIntFromBytes(ABuffer, APosition + cItemDataSize, 4));
    if (DataSize <= 0)
        return false;
    const int64_t Begin = ANodeStart + DataOffset + cHeaderSize;
    const int64_t Last = Begin + DataSize - 1;
    // Tests the last byte and not the end. The second limit matters when the buffer holds more
    // than this one node, as the scan window and the sector search's blocks do: an item may not
    // reach into data far behind its own node.
    if (Begin < 0 || Last >= static_cast<int64_t>(ABuffer.size()) || Last > ANodeStart + cMaxItemEnd)
        return false;
    AItem.Key = Key;
    AItem.Data.assign(ABuffer.begin() + Begin, ABuffer.begin() + Last + 1);
    return true;
}

TBtrfs::TItems TBtrfs::ParseItems(const TBytes& ABuffer, int64_t ANodeStart, const TNodeHeader& AHeader)
{
    TItems Result;
    if (AHeader.Level != 0)
        return Result;
    // The count comes from the disk and can be as high as four billion. The loop still ends at the
    // buffer's end, where ParseItem refuses the entry, and nothing is reserved by the count.
    for (int64_t I = 0; I < static_cast<int64_t>(AHeader.ItemCount); ++I) {
        TItem Item;
        if (!ParseItem(ABuffer, ANodeStart + cHeaderSize + cItemSize * I, ANodeStart, Item))
            break;
        Result.push_back(std::move(Item));
    }
    return Result;
}

bool TBtrfs::ParseKeyPointer(const TBytes& ABuffer, int64_t APosition, TPointer& APointer)
{
    if (APosition < 0 || APosition > static_cast<int64_t>(ABuffer.size()) - (cKeyPointerAddress + 8))
        return false;
    if (!ParseKey(ABuffer, APosition, APointer.Key))
        return false;
    APointer.LogicalAddress = static_cast<int64_t>(GetUIntFromBytes(ABuffer, APosition + cKeyPointerAddress, 8));
    return true;
}

// Does for inner nodes what ParseItems does for leaves. APosition is where the pointers begin,
// just behind the header, and not the node's start, which differs from ParseItems.
TBtrfs::TPointers TBtrfs::ParseKeyPointers(const TBytes& ABuffer, int64_t APosition, const TNodeHeader& AHeader)
{
    TPointers Result;
    if (AHeader.Level == 0)
        return Result;
    for (int64_t I = 0; I < static_cast<int64_t>(AHeader.ItemCount); ++I) {
        TPointer Pointer;
        if (!ParseKeyPointer(ABuffer, APosition + cKeyPointerSize * I, Pointer))
            break;
        Result.push_back(Pointer);
    }
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Trees, subvolumes and file records
// ---------------------------------------------------------------------------------------------

void TBtrfs::ReadTree(PDriveInfo ADriveInfo, int64_t ALogicalAddress, TCollections& ACollections, bool AProgress,
                      int32_t AParentLevel, int32_t ATreeDepth)
try {
    // The node is marked before it is read. A node that names itself or one of its ancestors thus
    // ends the recursion, and a node shared by several trees is handled once, for the tree that
    // reaches it first. DoBeforeAnalyse clears the marks for the next walk.
    if (ALogicalAddress <= 0 || IsNodeAnalysed(ALogicalAddress, true))
        return;
    const uint32_t NodeSize = UsableNodeSize(ADriveInfo->BtrfsInfo);
    TBytes Buffer;
    if (NodeSize == 0 || !SetBytesLength(Buffer, NodeSize))
        return;
    ReadLogical(ADriveInfo, ALogicalAddress, NodeSize, Buffer.data());
    ProcessMessages();
    // ProcessMessages can carry out a request to stop, so ContinueAnalyse is asked right after it
    // and before any of the node is used.
    if (!ContinueAnalyse)
        return;
    TNodeHeader Header;
    if (!ParseHeader(Buffer, 0, Header) || Header.Level > cMaxLevel)
        return;
    // Stale content at a child's address mostly shows another level than the parent expects. Roots
    // are read with a parent level of -1, which switches the test off.
    if (AParentLevel >= 0 && Header.Level != AParentLevel - 1)
        return;
    // Done after the header has passed the tests above. Marking a chunk for an address that holds
    // no node would cost a scan of that chunk later.
    FlagMetadataChunk(ADriveInfo, ALogicalAddress);
    if (Header.Level == 0) {
        ProcessLeaf(ADriveInfo, ALogicalAddress, Buffer, 0, Header, true, AProgress, ACollections, ATreeDepth);
        return;
    }
    const TPointers Pointers = ParseKeyPointers(Buffer, cHeaderSize, Header);
    // The pointers are copied out, so the node's bytes are released before going down. Otherwise
    // up to 64 KiB would stay allocated on each level, multiplied by the nesting of trees.
    Buffer.clear();
    Buffer.shrink_to_fit();
    for (size_t I = 0; I < Pointers.size(); ++I) {
        ReadTree(ADriveInfo, Pointers[I].LogicalAddress, ACollections, false, Header.Level, ATreeDepth);
        // The tree walk takes the first fifth of the progress range, the chunk scan the rest.
        // After 5 of 10 pointers the value is 0.1. Only the outermost call reports, as the
        // children are read with AProgress false.
        if (AProgress)
            DoAnalyseProgressChanged(static_cast<double>(I + 1) / static_cast<double>(Pointers.size()) * 0.2);
        ProcessMessages();
        if (!ContinueAnalyse)
            break;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Sorts the items of a leaf into the collections. Both the tree walk and the scan for lost leaves
// use it; the scan passes AFollowRoots false, so stale root items do not start walks of their own.
// Items of one inode stand in key order, with the inode item before its references and extents,
// and the later cases count on the record that the first one makes.
void TBtrfs::ProcessLeaf(PDriveInfo ADriveInfo, int64_t ANodeAddress, const TBytes& ABuffer, int64_t ANodeStart,
                         const TNodeHeader& AHeader, bool AFollowRoots, bool AProgress, TCollections& ACollections,
                         int32_t ATreeDepth)
{
    const TItems Items = ParseItems(ABuffer, ANodeStart, AHeader);
    const int64_t Owner = AHeader.Owner;
    size_t RootItems = 0;
    if (AProgress)
        RootItems = static_cast<size_t>(std::count_if(
            Items.begin(), Items.end(), [](const TItem& AItem) { return AItem.Key.ItemType == cRootItem; }));
    size_t RootsDone = 0;
    TDirFiles& DirFiles = ACollections.DirFiles;
    for (const TItem& Item : Items) {
        try {
            switch (Item.Key.ItemType) {
            case cInodeItem: {
                TInodeAttributes Attributes;
                if (!ParseInodeAttributes(Item, Attributes))
                    break;
                // A new record is begun unless the last one already belongs to this inode. Several
                // records for one inode can therefore stand in the list, one for each version met,
                // and FDirFilesByObject holds their positions in order of discovery.
                if (DirFiles.empty() || DirFiles.back().SubVolumeID != Owner ||
                    DirFiles.back().AFile.FileInfo.FirstCluster != Attributes.ObjectID) {
                    TDirFile DirFile;
                    DirFile.SubVolumeID = Owner;
                    DirFile.Generation = InodeVersion(Attributes.TransID, AHeader.Generation);
                    if (Files != nullptr)
                        Files->ClearInfo(DirFile.AFile.FileInfo, -1);
                    DirFile.AFile.ParentCluster = 0;
                    DirFile.AFile.FileInfo.FirstCluster = Attributes.ObjectID;
                    DirFiles.push_back(std::move(DirFile));
                    ACollections.FDirFilesByObject[{Owner, Attributes.ObjectID}].push_back(DirFiles.size() - 1);
                }
                TFileInfo& Info = DirFiles.back().AFile.FileInfo;
                Info.blnFolder = Attributes.IsFolder;
                Info.Atributes.blnReadOnly = Attributes.ReadOnly;
                Info.Atributes.blnCompressed = Attributes.Compressed;
                Info.aSize = Attributes.Size;
                Info.TimeStamp = Attributes.TimeStamp;
                break;
            }
            case cInodeRef: {
                TInodeRef Ref;
                if (!ParseInodeRef(Item, Ref))
                    break;
                const auto Found = ACollections.FDirFilesByObject.find({Owner, Ref.ObjectID});
                if (Found == ACollections.FDirFilesByObject.end())
                    break;
                // Searched from the newest record back, because the reference belongs to the inode
                // item met last. Records that were already added, or that already have a name, are
                // left alone.
                for (auto Index = Found->second.rbegin(); Index != Found->second.rend(); ++Index) {
                    TDirFile& DirFile = DirFiles[*Index];
                    if (DirFile.Added || !DirFile.AFile.FileInfo.strName.empty())
                        continue;
                    DirFile.AFile.ParentCluster = Ref.ParentID;
                    DirFile.AFile.FileInfo.strName = Ref.Name;
                    break;
                }
                break;
            }
            case cDirItem: {
                TDirItem DirItem;
                if (!ParseDirItem(Item, Owner, DirItem) || DirItem.ObjectID <= 0 || !IsListedType(DirItem.FileType))
                    break;
                // The set decides whether the entry is new, since the same directory item turns up
                // again in stale copies of a leaf.
                if (ACollections.FDirItemKeys.insert(DirItemKey(DirItem)).second)
                    ACollections.DirItems.push_back(std::move(DirItem));
                break;
            }
            case cExtentData: {
                const auto Found = ACollections.FDirFilesByObject.find({Owner, Item.Key.ObjectID});
                if (Found == ACollections.FDirFilesByObject.end())
                    break;
                for (auto Index = Found->second.rbegin(); Index != Found->second.rend(); ++Index) {
                    TDirFile& DirFile = DirFiles[*Index];
                    if (DirFile.Added)
                        continue;
                    // Just the leaf's address is noted here and not the extents. LoadFileExtents
                    // reads the leaf again when the file's data is wanted, which keeps the file
                    // list small. A leaf holds many extents of a file, so its address is checked
                    // against the list first.
                    std::vector<int64_t>& Leaves = DirFile.AFile.FileInfo.FirstClusters;
                    if (std::find(Leaves.begin(), Leaves.end(), ANodeAddress) == Leaves.end())
                        Leaves.push_back(ANodeAddress);
                    break;
                }
                break;
            }
            case cRootItem:
                if (!AFollowRoots)
                    break;
                ReadRootItem(ADriveInfo, Item, ACollections, ATreeDepth);
                if (AProgress && RootItems > 0) {
                    ++RootsDone;
                    DoAnalyseProgressChanged(
                        std::min(1.0, static_cast<double>(RootsDone) / static_cast<double>(RootItems)) * 0.2);
                    ProcessMessages();
                }
                break;
            case cRootBackRef:
            case cRootRef: {
                // Both items link a parent tree with a child tree, with the ids in opposite
                // places: the back reference has the child in the object id, the forward reference
                // has it in the offset. Whichever is met first names the subvolume.
                const int64_t ID = Item.Key.ItemType == cRootBackRef ? Item.Key.ObjectID : Item.Key.Offset;
                if (ACollections.FSubVolumeIDs.count(ID) != 0)
                    break;
                TSubVolume SubVolume;
                if (!ParseRootRef(Item, SubVolume))
                    break;
                SubVolume.ID = ID;
                ACollections.FSubVolumeIDs.insert(ID);
                ACollections.SubVolumes.push_back(std::move(SubVolume));
                break;
            }
            default:
                break;
            }
        } catch (...) {
            NoteAnalyseFailure();
            // A failing item is dropped; the leaf's other items are still handled.
        }
    }
}

// Goes from an item of the root tree into the tree it names. The new tree starts with parent level
// -1, since its height is not known, and with the nesting raised by one. At nesting 8 the walk
// goes no deeper.
void TBtrfs::ReadRootItem(PDriveInfo ADriveInfo, const TItem& AItem, TCollections& ACollections, int32_t ATreeDepth)
{
    if (static_cast<int64_t>(AItem.Data.size()) < cInodeItemSize || ATreeDepth + 1 > cMaxTreeNesting)
        return;
    const int64_t Root = static_cast<int64_t>(GetUIntFromBytes(AItem.Data, cRootItemRootNode, 8));
    ReadTree(ADriveInfo, Root, ACollections, false, -1, ATreeDepth + 1);
}

bool TBtrfs::ParseInodeItem(const TItem& AItem, TInodeItem& AValues)
{
    const TBytes& Data = AItem.Data;
    if (static_cast<int64_t>(Data.size()) < cInodeItemSize)
        return false;
    AValues.TransID = static_cast<int64_t>(GetUIntFromBytes(Data, cInodeTransID, 8));
    AValues.Size = static_cast<int64_t>(GetUIntFromBytes(Data, cInodeSize, 8));
    AValues.DiskBytes = static_cast<int64_t>(GetUIntFromBytes(Data, cInodeDiskBytes, 8));
    AValues.FileType = GetInodeFileType(static_cast<uint32_t>(GetUIntFromBytes(Data, cInodeMode, 4)));
    AValues.Flags = GetUIntFromBytes(Data, cInodeFlags, 8);
    AValues.Accessed = UnixTime(Data, cInodeAccessTime);
    AValues.Changed = UnixTime(Data, cInodeChangeTime);
    AValues.Modified = UnixTime(Data, cInodeModificationTime);
    AValues.Created = UnixTime(Data, cInodeCreationTime);
    return true;
}

// Which version of an inode a leaf holds: the transaction that last changed the inode. Leaves
// of one generation can hold different versions of it, when the kernel wrote a leaf out and
// changed the inode again before the commit. A transaction past the leaf's own generation, or
// none, is not to be believed: the leaf's generation stands for it then.
int64_t TBtrfs::InodeVersion(int64_t ATransID, int64_t ALeafGeneration)
{
    // Transaction 90 in a leaf of generation 100 gives 90. Transaction 120 or 0 in that leaf gives
    // 100.
    return ATransID > 0 && ATransID <= ALeafGeneration ? ATransID : ALeafGeneration;
}

// Turns an inode item into what the file list needs, for the walk and for the sector search alike.
// Inodes that are no folder, file or symbolic link are refused, so no record is made for them, and
// their references and extents then find none in the walk.
bool TBtrfs::ParseInodeAttributes(const TItem& AItem, TInodeAttributes& AAttributes)
{
    TInodeItem Inode;
    if (!ParseInodeItem(AItem, Inode) || !IsListedType(Inode.FileType))
        return false;
    AAttributes.ObjectID = AItem.Key.ObjectID;
    AAttributes.TransID = Inode.TransID;
    AAttributes.IsFolder = Inode.FileType == ftDirectory;
    AAttributes.ReadOnly = (Inode.Flags >> cInodeFlagReadOnly) & 1;
    AAttributes.Compressed = (Inode.Flags >> cInodeFlagCompress) & 1;
    AAttributes.Size = Inode.Size;
    // Creation is the inode's birth time (otime), the metadata change its ctime.
    AAttributes.TimeStamp.dtCreated = Inode.Created;
    AAttributes.TimeStamp.dtModified = Inode.Modified;
    AAttributes.TimeStamp.dtAccessed = Inode.Accessed;
    AAttributes.TimeStamp.dtMetadataModified = Inode.Changed;
    return true;
}

bool TBtrfs::ParseInodeRef(const TItem& AItem, TInodeRef& ARef)
{
    const int64_t Length = static_cast<int64_t>(GetUIntFromBytes(AItem.Data, cInodeRefNameLength, 2));
    std::string Name = NameAt(AItem.Data, cInodeRefName, Length);
    if (Name.empty())
        return false;
    ARef.ObjectID = AItem.Key.ObjectID;
    ARef.ParentID = AItem.Key.Offset;
    ARef.Name = std::move(Name);
    return true;
}

// Makes a directory entry from a directory item. The parent is the key's object id, the folder the
// item belongs to, while the entry's own object id stands in the first eight bytes of the data.
bool TBtrfs::ParseDirItem(const TItem& AItem, int64_t AOwner, TDirItem& ADirItem)
{
    const TBytes& Data = AItem.Data;
    if (static_cast<int64_t>(Data.size()) < cDirItemName)
        return false;
    // The entry must lead to an inode. An entry for a subvolume leads to a root item instead and
    // is refused here; those are listed from their root references.
    if (GetUIntFromBytes(Data, cDirItemLocationType, 1) != cInodeItem)
        return false;
    const TFileType Type = GetDirItemFileType(static_cast<uint8_t>(GetUIntFromBytes(Data, cDirItemType, 1)));
    if (Type == ftUnknown)
        return false;
    const int64_t Length = static_cast<int64_t>(GetUIntFromBytes(Data, cDirItemNameLength, 2));
    std::string Name = NameAt(Data, cDirItemName, Length);
    if (Name.empty())
        return false;
    ADirItem.SubVolumeID = AOwner;
    ADirItem.ObjectID = static_cast<int64_t>(GetUIntFromBytes(Data, 0, 8));
    ADirItem.ParentID = AItem.Key.ObjectID;
    ADirItem.FileType = Type;
    ADirItem.Name = std::move(Name);
    return true;
}

// Takes the name and the directory id from a root reference. The subvolume's own id is not in the
// data but in the key, so the caller has to set ID afterwards.
bool TBtrfs::ParseRootRef(const TItem& AItem, TSubVolume& ASubVolume)
{
    const int64_t Length = static_cast<int64_t>(GetUIntFromBytes(AItem.Data, cRootRefNameLength, 2));
    std::string Name = NameAt(AItem.Data, cRootRefName, Length);
    if (Name.empty())
        return false;
    ASubVolume.SubtreeID = static_cast<int64_t>(GetUIntFromBytes(AItem.Data, cRootRefDirID, 8));
    ASubVolume.Name = std::move(Name);
    ASubVolume.Added = false;
    return true;
}

TBtrfs::TFileType TBtrfs::GetDirItemFileType(uint8_t AType)
{
    switch (AType) {
    case 1:
        return ftRegularFile;
    case 2:
        return ftDirectory;
    case 3:
        return ftCharacterDevice;
    case 4:
        return ftBlockDevice;
    case 5:
        return ftFIFO;
    case 6:
        return ftSocket;
    case 7:
        return ftSymbolicLink;
    default:
        return ftUnknown;
    }
}

TBtrfs::TFileType TBtrfs::GetInodeFileType(uint32_t AMode)
{
    // The file type is the top four bits of the 16-bit Unix mode. Octal 100644 is 0x81A4, which
    // gives 8 and so a regular file; octal 040755 is 0x41ED, which gives 4 and so a folder.
    switch ((AMode >> 12) & 0xF) {
    case 2:
        return ftCharacterDevice;
    case 4:
        return ftDirectory;
    case 6:
        return ftBlockDevice;
    case 8:
        return ftRegularFile;
    case 10:
        return ftSymbolicLink;
    case 12:
        return ftSocket;
    default:
        return ftUnknown;
    }
}

// Gives an object a number that is unique on the whole drive. Object ids repeat from subvolume to
// subvolume, while the file list knows one number per file. The number is the entry's position in
// IDs, so the fourth object gets 3 and GetObjectID(3) finds it again. Entries must not be removed
// or reordered, and with ACreate false an unknown object gives -1.
int64_t TBtrfs::GetNewID(PDriveInfo ADriveInfo, int64_t ASubVolumeID, int64_t AObjectID, bool ACreate)
{
    if (ADriveInfo == nullptr)
        return -1;
    // The top-level tree and the special trees share one number space.
    const int64_t SubVolume = ASubVolumeID <= cLastSpecialTree ? cSharedTreeNumber : ASubVolumeID;
    std::vector<TBtrfsID>& IDs = ADriveInfo->BtrfsInfo.IDs;
    // The hash index belongs to one drive's list at a time. Another drive, a list whose storage
    // has moved or a list that has become shorter makes it start over.
    if (FIDIndex.Drive != ADriveInfo || FIDIndex.Data != IDs.data() || FIDIndex.Count > IDs.size()) {
        FIDIndex.ByHash.clear();
        FIDIndex.Count = 0;
        FIDIndex.Drive = ADriveInfo;
    }
    // Takes in the entries the index does not know yet. After a restart that is the full list,
    // otherwise usually none.
    for (; FIDIndex.Count < IDs.size(); ++FIDIndex.Count) {
        const TBtrfsID& Entry = IDs[FIDIndex.Count];
        FIDIndex.ByHash[PairHash(Entry.SubVolumeID, Entry.ObjectID)].push_back(FIDIndex.Count);
    }
    FIDIndex.Data = IDs.data();
    const uint64_t Hash = PairHash(SubVolume, AObjectID);
    const auto Found = FIDIndex.ByHash.find(Hash);
    if (Found != FIDIndex.ByHash.end())
        for (const size_t Index : Found->second)
            if (IDs[Index].SubVolumeID == SubVolume && IDs[Index].ObjectID == AObjectID)
                return IDs[Index].NewID;
    if (!ACreate)
        return -1;
    TBtrfsID Entry;
    Entry.SubVolumeID = SubVolume;
    Entry.ObjectID = AObjectID;
    // The root folder of the top-level tree keeps the fixed id -8. A subvolume's root folder, also
    // passed in as -8, gets an ordinary number, since its tree number is 256 or more. The fixed id
    // still takes a place in the list, so the positions of later entries stay equal to their ids.
    Entry.NewID = SubVolume < cFirstSubvolume && AObjectID == cRootFolderCluster ? cRootFolderCluster
                                                                                 : static_cast<int64_t>(IDs.size());
    IDs.push_back(Entry);
    FIDIndex.ByHash[Hash].push_back(IDs.size() - 1);
    FIDIndex.Count = IDs.size();
    FIDIndex.Data = IDs.data();
    return Entry.NewID;
}

// Root directories have object id 256 in each subvolume. Mapping it to the root folder's value
// makes a file in a subvolume's root directory hang under the folder that was made for that
// subvolume.
int64_t TBtrfs::MapRootDir(int64_t AObjectID)
{
    return AObjectID == cRootDirObjectID ? cRootFolderCluster : AObjectID;
}

// The way back from GetNewID, by position. The fixed root id is negative and so gives -1, as does
// a number from an earlier listing that reaches past the present list.
int64_t TBtrfs::GetObjectID(PDriveInfo ADriveInfo, int64_t ANewID)
{
    if (ADriveInfo == nullptr || ANewID < 0 || ANewID >= static_cast<int64_t>(ADriveInfo->BtrfsInfo.IDs.size()))
        return -1;
    return ADriveInfo->BtrfsInfo.IDs[static_cast<size_t>(ANewID)].ObjectID;
}

// A test that can mark the node in the same step. The tree walk marks; the chunk scan only asks,
// so that the nodes of the live trees are not handled a second time as deleted ones.
bool TBtrfs::IsNodeAnalysed(int64_t ALogicalAddress, bool AAdd)
{
    if (FAnalysedNodes.count(ALogicalAddress) != 0)
        return true;
    if (AAdd)
        FAnalysedNodes.insert(ALogicalAddress);
    return false;
}

// ---------------------------------------------------------------------------------------------
// The operations of the reader set
// ---------------------------------------------------------------------------------------------

void TBtrfs::DoBeforeAnalyse(PDriveInfo ADriveInfo)
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    // Ids given out earlier for this drive lose their meaning here, because numbering starts at 0
    // again.
    if (ADriveInfo != nullptr)
        ADriveInfo->BtrfsInfo.IDs.clear();
    // The ids are given anew: a cached file's id may name another file after this.
    if (ADriveInfo != nullptr && FLastFileExtents.Drive == DriveKey(ADriveInfo))
        FLastFileExtents = TLastFileExtents();
    FAnalysedNodes.clear();
    // Dropped with the list it describes. A list that was cleared and filled again may keep its
    // storage and reach its old length, which the index itself could not tell from an unchanged
    // one.
    FIDIndex = TIDIndex();
} catch (...) {
    NoteAnalyseFailure();
}

void TBtrfs::DoAfterAnalyse(PDriveInfo)
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    FAnalysedNodes.clear();
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// The analysis: found files from the walk's collections
// ---------------------------------------------------------------------------------------------

int32_t TBtrfs::AddToFiles(const TFileInfo& AInfo, int64_t AParentCluster)
{
    if (Files == nullptr)
        return -1;
    // The analysis holds the reader's lock once; a preview may wait for it while it holds the
    // engine's read lock, which adding must wait for.
    FLock.unlock();
    int32_t Index = -1;
    try {
        Index = Files->Add(AInfo, AParentCluster, true);
    } catch (...) {
        NoteAnalyseFailure();
    }
    // Taken again on the failing path too, as the exception was caught above. The caller's guard
    // expects to own the lock when it releases it.
    FLock.lock();
    return Index;
}

// Lists the collected subvolumes as folders below the root. It runs before the files are added,
// and again after each scanned chunk with ADeleted set; the Added mark keeps one from being listed
// twice.
void TBtrfs::AddSubVolumes(PDriveInfo ADriveInfo, int32_t ADriveNumber, TCollections& ACollections, bool ADeleted)
{
    for (TSubVolume& SubVolume : ACollections.SubVolumes) {
        if (SubVolume.Added)
            continue;
        TFileInfo Info;
        if (Files != nullptr)
            Files->ClearInfo(Info, ADriveNumber);
        Info.blnFolder = true;
        Info.blnDeleted = ADeleted;
        // Uses the same id that AddDirFile computes for a parent of 256 in this subvolume. This is
        // what joins the folder with its content, whichever of the two asks first.
        Info.FirstCluster = GetNewID(ADriveInfo, SubVolume.ID, cRootFolderCluster, true);
        Info.strName = SubVolume.Name;
        if (TIconLookup* Icons = GetIconLookup())
            Info.IconIndex = Icons->GetStandardIcon(itDrive, ADeleted);
        SubVolume.Added = true;
        AddToFiles(Info, cRootFolderCluster);
    }
}

// Identifies a listed entry by parent, id, kind and name. The first 17 bytes have a fixed layout,
// so a name cannot be mistaken for a part of the ids. One inode under two names gives two keys and
// is listed twice, as hard links should be.
static std::string AddedFileKey(int64_t AParent, const TFileInfo& AInfo)
{
    std::string Key;
    Key.reserve(AInfo.strName.size() + 20);
    Key.append(reinterpret_cast<const char*>(&AParent), sizeof(AParent));
    Key.append(reinterpret_cast<const char*>(&AInfo.FirstCluster), sizeof(AInfo.FirstCluster));
    Key.push_back(AInfo.blnFolder ? 'd' : 'f');
    Key.append(AInfo.strName);
    return Key;
}

// Looks whether the entry was already added in this analysis and, if so, brings a deleted one up
// to date. True means that nothing more is to be added, also when the earlier attempt to add it
// failed. Live entries are left as they are: a stale leaf can know nothing newer about them.
bool TBtrfs::UpdateAddedFile(const TFile& AFile, int64_t AGeneration)
{
    const auto Found = FAddedFiles.find(AddedFileKey(AFile.ParentCluster, AFile.FileInfo));
    if (Found == FAddedFiles.end())
        return false;
    TAddedFile& Known = Found->second;
    if (Files == nullptr || Known.Index < 0)
        return true;
    // With a deleted entry known from generation 100, a version of 120 replaces its times and size
    // while one of 80 does not.
    const bool Newer = AFile.FileInfo.blnDeleted && AGeneration > Known.Generation;
    // Released before the engine's write lock is asked for. A reader thread may hold the engine's
    // lock and wait for this one, so taking them in the other order could leave both waiting.
    FLock.unlock();
    try {
        TEngineWriteLock Lock;
        if (!Files->IsWrongNumber(Known.Index)) {
            TFileInfo& Added = Files->List[static_cast<size_t>(Known.Index)].FileInfo;
            if (Added.blnDeleted && Newer) {
                // Stale leaves keep every version of a deleted inode that was committed: the one
                // of the latest generation is the file as it was last seen. Its extents may lie
                // in any of the leaves, so the leaves found for each version are all kept.
                Added.TimeStamp = AFile.FileInfo.TimeStamp;
                Added.Atributes.blnReadOnly = AFile.FileInfo.Atributes.blnReadOnly;
                Added.Atributes.blnCompressed = AFile.FileInfo.Atributes.blnCompressed;
                Added.aSize = AFile.FileInfo.aSize;
                for (const int64_t Leaf : AFile.FileInfo.FirstClusters)
                    if (std::find(Added.FirstClusters.begin(), Added.FirstClusters.end(), Leaf) ==
                        Added.FirstClusters.end())
                        Added.FirstClusters.push_back(Leaf);
                Known.Generation = AGeneration;
            } else if (!Added.blnFolder && Added.blnDeleted && Added.aSize < 1) {
                // An older version cannot replace the attributes, but when the known one is an
                // empty file it may still supply a size and the leaves that go with it.
                Added.FirstClusters = AFile.FileInfo.FirstClusters;
                Added.aSize = AFile.FileInfo.aSize;
            }
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    FLock.lock();
    return true;
}

void TBtrfs::AddDirFile(PDriveInfo ADriveInfo, int32_t ADriveNumber, TDirFile& ADirFile)
{
    if (ADirFile.AFile.FileInfo.strName == "..")
        return;
    // Works on a copy, so the collected record keeps the object ids of its tree. AddDirItems later
    // compares those with the directory items, which use the same numbers.
    TFile Record = ADirFile.AFile;
    Record.ParentCluster = GetNewID(ADriveInfo, ADirFile.SubVolumeID, MapRootDir(Record.ParentCluster), true);
    Record.FileInfo.FirstCluster =
        GetNewID(ADriveInfo, ADirFile.SubVolumeID, MapRootDir(Record.FileInfo.FirstCluster), true);
    Record.FileInfo.aDriveNumber = ADriveNumber;
    if (UpdateAddedFile(Record, ADirFile.Generation))
        return;
    const std::string Key = AddedFileKey(Record.ParentCluster, Record.FileInfo);
    const int32_t Index = AddToFiles(Record.FileInfo, Record.ParentCluster);
    // Entered even when the index is -1. UpdateAddedFile then reports the entry as known and it is
    // not tried again for each stale copy.
    FAddedFiles.emplace(Key, TAddedFile{Index, ADirFile.Generation});
}

// Adds the collected records that are ready. A record needs a name, and until the final pass also
// a parent, because a directory item found later may still supply what is missing. With AFinal the
// named records without a parent are added as well.
void TBtrfs::AddDirFiles(PDriveInfo ADriveInfo, int32_t ADriveNumber, TCollections& ACollections, bool AFinal,
                         bool ADeleted)
{
    for (size_t I = 0; I < ACollections.DirFiles.size(); ++I) {
        TDirFile& DirFile = ACollections.DirFiles[I];
        if (DirFile.Added)
            continue;
        if (!DirFile.AFile.FileInfo.strName.empty() && (AFinal || DirFile.AFile.ParentCluster != 0)) {
            DirFile.AFile.FileInfo.blnDeleted = ADeleted;
            AddDirFile(ADriveInfo, ADriveNumber, DirFile);
            DirFile.Added = true;
        } else {
            // A record that is not ready after the live trees were read is treated as a deleted
            // one from here on.
            DirFile.AFile.FileInfo.blnDeleted = true;
        }
        // Every 256th record gives the messages a turn and looks for a stop. The test stands at
        // the end, so records that were already added skip it.
        if ((I & 255) == 0) {
            ProcessMessages();
            if (!ContinueAnalyse)
                return;
        }
    }
}

// Completes file records from the directory items. An item fills the first record of its object
// that is not yet added and whose parent is unknown or the same. The folder flag is taken over,
// but a name that an inode reference gave is kept.
void TBtrfs::AddDirItems(TCollections& ACollections)
{
    TDirFiles& DirFiles = ACollections.DirFiles;
    for (size_t I = 0; I < ACollections.DirItems.size(); ++I) {
        const TDirItem& Item = ACollections.DirItems[I];
        bool Matched = false;
        const auto Found = ACollections.FDirFilesByObject.find({Item.SubVolumeID, Item.ObjectID});
        if (Found != ACollections.FDirFilesByObject.end())
            for (const size_t Index : Found->second) {
                TDirFile& DirFile = DirFiles[Index];
                if (DirFile.Added || (DirFile.AFile.ParentCluster != 0 && DirFile.AFile.ParentCluster != Item.ParentID))
                    continue;
                DirFile.AFile.FileInfo.blnFolder = Item.FileType == ftDirectory;
                if (DirFile.AFile.ParentCluster == 0)
                    DirFile.AFile.ParentCluster = Item.ParentID;
                if (DirFile.AFile.FileInfo.strName.empty())
                    DirFile.AFile.FileInfo.strName = Item.Name;
                Matched = true;
                break;
            }
        // No open record fits, so one is made from the entry alone, marked as deleted. This also
        // happens for live files that were already added. For those AddDirFile computes the same
        // key later, and UpdateAddedFile stops a second listing.
        if (!Matched) {
            TDirFile DirFile;
            DirFile.SubVolumeID = Item.SubVolumeID;
            if (Files != nullptr)
                Files->ClearInfo(DirFile.AFile.FileInfo, -1);
            DirFile.AFile.ParentCluster = Item.ParentID;
            DirFile.AFile.FileInfo.FirstCluster = Item.ObjectID;
            DirFile.AFile.FileInfo.blnFolder = Item.FileType == ftDirectory;
            DirFile.AFile.FileInfo.blnDeleted = true;
            DirFile.AFile.FileInfo.strName = Item.Name;
            DirFiles.push_back(std::move(DirFile));
            // The position is registered like those from ProcessLeaf, so inode references and
            // extents that are found later reach this record too.
            ACollections.FDirFilesByObject[{Item.SubVolumeID, Item.ObjectID}].push_back(DirFiles.size() - 1);
        }
        if ((I & 255) == 0) {
            ProcessMessages();
            if (!ContinueAnalyse)
                return;
        }
    }
    // Every item is used once: a later call handles only the items found since.
    ACollections.DirItems.clear();
}

// Looks at each node slot of a chunk for leaves that the walk did not reach, which are leftovers
// of older trees. They go through ProcessLeaf into the same collections. The chunk is read in
// windows of about 1 MiB and given up after a long run of slots without a leaf.
void TBtrfs::ScanMetadataChunk(PDriveInfo ADriveInfo, const TBtrfsChunk& AChunk, size_t AOrdinal, size_t ACount,
                               TCollections& ACollections, bool AProgress)
{
    const int64_t NodeSize = UsableNodeSize(ADriveInfo->BtrfsInfo);
    if (NodeSize == 0 || AChunk.Size <= 0 || ACount == 0)
        return;
    // A whole number of nodes, so no node is split between two windows. With 16 KiB nodes it is 64
    // nodes.
    const int64_t Window = std::max<int64_t>(cScanWindow / NodeSize, 1) * NodeSize;
    TBytes Buffer;
    if (!SetBytesLength(Buffer, Window))
        return;
    int64_t Misses = 0;
    int64_t LongestMisses = 0;
    for (int64_t WindowStart = 0; WindowStart < AChunk.Size; WindowStart += Window) {
        // The last window is cut down to whole nodes. A remainder of 40,000 bytes with 16 KiB
        // nodes is read as 32,768.
        const int64_t Length = std::min(Window, AChunk.Size - WindowStart) / NodeSize * NodeSize;
        if (Length <= 0)
            break;
        // Clears what the previous window left. ReadLogical can deliver less than asked, and old
        // headers behind the end would otherwise be parsed again, though the address test below
        // would turn them away.
        std::fill(Buffer.begin(), Buffer.end(), 0);
        ReadLogical(ADriveInfo, AChunk.AddressVirtual + WindowStart, Length, Buffer.data());
        for (int64_t Slot = 0; Slot < Length; Slot += NodeSize) {
            const int64_t Address = AChunk.AddressVirtual + WindowStart + Slot;
            if (IsNodeAnalysed(Address, false))
                continue;
            TNodeHeader Header;
            // The node must belong to this file system, be a leaf and state the address it was
            // found at. The address test sorts out remains of other chunks and copies that landed
            // here. Inner nodes count as misses.
            if (ParseHeader(Buffer, Slot, Header) && SameUUID(Header.FSUUID, ADriveInfo->BtrfsInfo.UUID) &&
                Header.Level == 0 && Header.LogicalAddress == Address) {
                ProcessLeaf(ADriveInfo, Address, Buffer, Slot, Header, false, false, ACollections);
                Misses = 0;
            } else {
                ++Misses;
                LongestMisses = std::max(LongestMisses, Misses);
                if (Misses >= cScanMaxMisses)
                    return;
            }
            if (AProgress) {
                const double Runs = std::min(1.0, static_cast<double>(LongestMisses) / cScanMaxMisses);
                const double Part =
                    std::min(1.0, static_cast<double>(WindowStart + Slot) / static_cast<double>(AChunk.Size));
                // Each chunk gets an equal share of the range from 0.2 to 1. Half way through the
                // second of four chunks it is 0.2 + 1.5 / 4 * 0.8 = 0.5. A long run of misses also
                // moves the value on, since it announces an early end of the chunk.
                DoAnalyseProgressChanged(0.2 + (static_cast<double>(AOrdinal) + std::max(Runs, Part)) /
                                                   static_cast<double>(ACount) * 0.8);
            }
        }
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

// Runs the two stages of an analysis: the live trees, then the leftovers in the metadata chunks.
// The caller holds the lock once, has called DoBeforeAnalyse and has filled the chunk map.
// FAddedFiles lives for one run and is emptied on the way out, as its indexes belong to this run's
// entries.
void TBtrfs::AnalyseTrees(int32_t ADriveNumber, bool AProgress)
{
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    TCollections Collections;
    FAddedFiles.clear();
    if (Drive->BtrfsInfo.Root > 0) {
        // The files are added before AddDirItems runs, so the live ones are listed under the name
        // from their inode reference. What the directory items then complete or create is listed
        // by a later AddDirFiles call as deleted.
        ReadTree(Drive, Drive->BtrfsInfo.Root, Collections, AProgress, -1);
        AddSubVolumes(Drive, ADriveNumber, Collections, false);
        AddDirFiles(Drive, ADriveNumber, Collections, false, false);
        AddDirItems(Collections);
    }
    ProcessMessages();
    // The scan is left out when IsFullPartRecAnalyse holds and the volume has a single device. A
    // volume with several devices is scanned in both cases.
    if (ContinueAnalyse && !(IsFullPartRecAnalyse() && Drive->BtrfsInfo.DevCount == 1)) {
        // A copy: the scan's reads may flag chunks, which must not move the one being scanned.
        const std::vector<TBtrfsChunk> Chunks = Drive->BtrfsInfo.Chunks;
        const size_t MetadataChunks = static_cast<size_t>(
            std::count_if(Chunks.begin(), Chunks.end(), [](const TBtrfsChunk& AChunk) { return AChunk.HasMetadata; }));
        size_t Ordinal = 0;
        for (const TBtrfsChunk& Chunk : Chunks) {
            if (!Chunk.HasMetadata)
                continue;
            // After each chunk its finds are added at once, so the list grows during a long scan.
            // The collections live on, because an inode and its name can lie in different chunks.
            ScanMetadataChunk(Drive, Chunk, Ordinal++, MetadataChunks, Collections, AProgress);
            AddSubVolumes(Drive, ADriveNumber, Collections, true);
            AddDirFiles(Drive, ADriveNumber, Collections, false, true);
            AddDirItems(Collections);
            ProcessMessages();
            if (!ContinueAnalyse) {
                FAddedFiles.clear();
                return;
            }
        }
    }
    // The last chance for records that have a name but no known parent. It is skipped when the
    // analysis was stopped.
    if (ContinueAnalyse)
        AddDirFiles(Drive, ADriveNumber, Collections, true, true);
    FAddedFiles.clear();
}

void TBtrfs::AnalyseSystem(int32_t ADriveNumber)
try {
    // Failures that a walk below swallows leave the analysis incomplete.
    const int64_t Failures = AnalyseFailureCount();
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    DoAnalyseProgressChanged(0);
    // Stands as partial from the start, so an early return, a stop or an exception leaves the
    // drive marked that way. It becomes full at the end alone.
    Drive->Analysed = aiPartial;
    if (!GetDriveInfo(Drive))
        return;
    DoBeforeAnalyse(Drive);
    // Its destructor runs on each way out, exceptions included. Declared after the lock guard, it
    // is destroyed before it, so DoAfterAnalyse still runs with the lock held.
    struct TAfter
    {
        TBtrfs* Reader;
        PDriveInfo Drive;
        ~TAfter() { Reader->DoAfterAnalyse(Drive); }
    } After{this, Drive};
    if (!Drive->BtrfsInfo.ChunksFilled)
        ReadChunkTree(Drive, Drive->BtrfsInfo.Chunck, -1);
    if (ContinueAnalyse)
        AnalyseTrees(ADriveNumber, true);
    // The walks catch their own exceptions and go on. Comparing the failure count with the one
    // from the start shows whether any of them lost something.
    if (ContinueAnalyse && AnalyseFailureCount() == Failures) {
        Drive->Analysed = aiFull;
        DoAnalyseProgressChanged(1);
    }
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// The listing without an analysis
// ---------------------------------------------------------------------------------------------

void TBtrfs::CollectFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly,
                          const TOnFilesGotten& OnFilesGotten)
{
    if (ADriveInfo->BtrfsInfo.Root <= 0)
        return;
    bool CanBreak = false;
    TCollections Collections;
    ReadTree(ADriveInfo, ADriveInfo->BtrfsInfo.Root, Collections, false, -1);
    // Passes a record to the callback, when there is one, and also appends it to the result. The
    // callback can set CanBreak, which the loops check after each record to end the listing early.
    const auto Hand = [&](const TFile& ARecord) {
        if (OnFilesGotten)
            OnFilesGotten(ADriveInfo, TFileArray{ARecord}, CanBreak);
        AResult.push_back(ARecord);
    };
    for (TSubVolume& SubVolume : Collections.SubVolumes) {
        if (SubVolume.Added)
            continue;
        TFile Record;
        if (Files != nullptr)
            Files->ClearInfo(Record.FileInfo, -1);
        Record.ParentCluster = cRootFolderCluster;
        Record.FileInfo.blnFolder = true;
        Record.FileInfo.blnDeleted = false;
        Record.FileInfo.FirstCluster = GetNewID(ADriveInfo, SubVolume.ID, cRootFolderCluster, true);
        Record.FileInfo.strName = SubVolume.Name;
        if (TIconLookup* Icons = GetIconLookup())
            Record.FileInfo.IconIndex = Icons->GetStandardIcon(itDrive, false);
        SubVolume.Added = true;
        Hand(Record);
        if (CanBreak)
            return;
    }
    // Here the directory items are joined before anything is listed, unlike in AnalyseTrees. There
    // is no later pass in this listing that could add what they complete.
    AddDirItems(Collections);
    std::unordered_set<std::string> Listed;
    // The parent is left out of these keys by passing 0, so the same id, kind and name count as
    // one entry whatever its parent is. Entries the caller already had in the result are counted
    // as listed.
    for (const TFile& Record : AResult)
        Listed.insert(AddedFileKey(0, Record.FileInfo));
    for (TDirFile& DirFile : Collections.DirFiles) {
        if (DirFile.Added || DirFile.AFile.FileInfo.strName.empty() || DirFile.AFile.FileInfo.strName == "..")
            continue;
        TFile& Record = DirFile.AFile;
        // Without a parent the file hangs in no folder of the live tree and is shown as deleted.
        // This is tested before the parent is turned into a list id below.
        if (Record.ParentCluster == 0)
            Record.FileInfo.blnDeleted = true;
        Record.ParentCluster = GetNewID(ADriveInfo, DirFile.SubVolumeID, MapRootDir(Record.ParentCluster), true);
        Record.FileInfo.FirstCluster =
            GetNewID(ADriveInfo, DirFile.SubVolumeID, MapRootDir(Record.FileInfo.FirstCluster), true);
        Record.FileInfo.aDriveNumber = -1;
        DirFile.Added = true;
        // The ids are given before this filter, so the entries left out still take numbers. With
        // subvolumes present, files in a subvolume's root folder do not count as root files,
        // because their parent is the subvolume's own id.
        if (ARootDirOnly && Record.ParentCluster != cRootFolderCluster)
            continue;
        if (!Listed.insert(AddedFileKey(0, Record.FileInfo)).second)
            continue;
        Hand(Record);
        if (CanBreak)
            return;
    }
}

// Lists the files of the live trees without touching the engine's file list and without the scan
// for lost leaves. It starts the drive's ids anew, so ids from an earlier listing or analysis of
// the same drive are no longer valid afterwards.
void TBtrfs::GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly,
                      const TOnFilesGotten& OnFilesGotten)
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (ADriveInfo == nullptr || !GetDriveInfo(ADriveInfo))
        return;
    DoBeforeAnalyse(ADriveInfo);
    struct TAfter
    {
        TBtrfs* Reader;
        PDriveInfo Drive;
        ~TAfter() { Reader->DoAfterAnalyse(Drive); }
    } After{this, ADriveInfo};
    if (!ADriveInfo->BtrfsInfo.ChunksFilled)
        ReadChunkTree(ADriveInfo, ADriveInfo->BtrfsInfo.Chunck, -1);
    CollectFiles(ADriveInfo, AResult, ARootDirOnly, OnFilesGotten);
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// File extents and data
// ---------------------------------------------------------------------------------------------

bool TBtrfs::ParseFileExtent(const TBytes& AData, TExtent& AExtent)
{
    const int64_t Size = static_cast<int64_t>(AData.size());
    if (Size <= cExtentHeaderSize)
        return false;
    AExtent.Generation = static_cast<int64_t>(GetUIntFromBytes(AData, cExtentGeneration, 8));
    AExtent.DecodedSize = GetUIntFromBytes(AData, cExtentDecodedSize, 8);
    AExtent.Compression = static_cast<uint8_t>(GetUIntFromBytes(AData, cExtentCompression, 1));
    AExtent.Encryption = static_cast<uint8_t>(GetUIntFromBytes(AData, cExtentEncryption, 1));
    AExtent.AType = static_cast<uint8_t>(GetUIntFromBytes(AData, cExtentType, 1));
    if (AExtent.AType == cExtentRegular || AExtent.AType == cExtentPrealloc) {
        // A regular extent needs 53 bytes, the 45 before its last field and the 8 of that field.
        // An inline one needs just the header and one byte of data.
        if (Size < cExtentRegularSize)
            return false;
        AExtent.VirtualAddress = static_cast<int64_t>(GetUIntFromBytes(AData, cExtentDiskAddress, 8));
        AExtent.ExtentSize = static_cast<int64_t>(GetUIntFromBytes(AData, cExtentDiskSize, 8));
        AExtent.ExtentOffset = static_cast<int64_t>(GetUIntFromBytes(AData, cExtentOffset, 8));
        AExtent.FileSize = static_cast<int64_t>(GetUIntFromBytes(AData, cExtentFileSize, 8));
        // Sizes and positions beyond any volume are damage: such an extent covers nothing.
        if (AExtent.FileSize < 0 || AExtent.ExtentOffset < 0 || AExtent.ExtentSize < 0)
            AExtent.FileSize = 0;
    } else if (AExtent.AType == cExtentInline) {
        if (Size >= cExtentHeaderSize + 1)
            AExtent.InlineData.assign(AData.begin() + cExtentHeaderSize, AData.end());
        // An inline extent has no length field of its own, so the decoded size is the part of the
        // file it covers. The limit keeps the later sum of offset and size within range; a size
        // above it makes the extent cover nothing.
        AExtent.FileSize =
            AExtent.DecodedSize > static_cast<uint64_t>(INT64_MAX / 2) ? 0 : static_cast<int64_t>(AExtent.DecodedSize);
    }
    return true;
}

// Builds the extent list in file order and without overlaps, the form GetExtentBlocks needs. The
// leaves of a deleted file can hold extents of several versions. When a new extent overlaps one
// that starts elsewhere, the older generation gives way: either the new one is dropped or the old
// one is removed whole.
void TBtrfs::AddExtent(TExtents& AExtents, const TExtent& ANew)
{
    // Empty extents are turned away along with damaged ones. The last test makes the end computed
    // below fit into 64 bits.
    if (ANew.FileOffset < 0 || ANew.FileSize <= 0 || ANew.FileOffset > INT64_MAX - ANew.FileSize)
        return;
    const auto End = [](const TExtent& AExtent) { return AExtent.FileOffset + AExtent.FileSize; };
    // Each further round has removed one extent, so the loop ends. The position is searched again
    // each time, because erasing shifts the entries.
    for (;;) {
        const auto Position =
            std::lower_bound(AExtents.begin(), AExtents.end(), ANew.FileOffset,
                             [](const TExtent& AExtent, int64_t AOffset) { return AExtent.FileOffset < AOffset; });
        if (Position != AExtents.end() && Position->FileOffset == ANew.FileOffset)
            return;
        const size_t I = static_cast<size_t>(Position - AExtents.begin());
        // The neighbour in front reaches into the new extent. One at 0 with 8192 bytes and
        // generation 5 is removed for a new one at 4096 of generation 7, and the bytes from 0 to
        // 4095 are then no longer covered.
        if (I > 0 && ANew.FileOffset < End(AExtents[I - 1])) {
            if (AExtents[I - 1].Generation < ANew.Generation) {
                AExtents.erase(AExtents.begin() + static_cast<int64_t>(I - 1));
                continue;
            }
            return;
        }
        if (I >= AExtents.size() || AExtents[I].FileOffset >= End(ANew)) {
            AExtents.insert(AExtents.begin() + static_cast<int64_t>(I), ANew);
            return;
        }
        if (AExtents[I].Generation < ANew.Generation) {
            AExtents.erase(AExtents.begin() + static_cast<int64_t>(I));
            continue;
        }
        return;
    }
}

// Maps a range of the file to pieces of extents, in file order. A block without an extent is a
// hole. With extents at 0 and 8192 of 4096 bytes each and a file size of 10000, reading everything
// gives 4096 bytes, a hole of 4096 and 1808 bytes. The blocks point into AExtents, so the list
// must not change while they are used.
TBtrfs::TExtentBlocks TBtrfs::GetExtentBlocks(const TExtents& AExtents, int64_t AStart, int64_t ASize,
                                              int64_t AFileSize, bool AFillHoles)
{
    TExtentBlocks Result;
    if (AStart < 0 || ASize <= 0 || AStart >= AFileSize)
        return Result;
    int64_t Start = AStart;
    int64_t Left = std::min(ASize, AFileSize - AStart);
    // Finds the last extent that starts at or before the range. It may end before the range too,
    // in which case the loop below moves on to the next one.
    auto Extent = std::upper_bound(AExtents.begin(), AExtents.end(), Start,
                                   [](int64_t AOffset, const TExtent& AItem) { return AOffset < AItem.FileOffset; });
    if (Extent != AExtents.begin())
        --Extent;
    while (Left > 0) {
        while (Extent != AExtents.end() && Extent->FileOffset + Extent->FileSize <= Start)
            ++Extent;
        TExtentBlock Block;
        if (Extent == AExtents.end() || Extent->FileOffset > Start) {
            if (!AFillHoles)
                break;
            // A hole: no extent item covers it (no-holes volumes write none).
            const int64_t Next = Extent == AExtents.end() ? INT64_MAX : Extent->FileOffset;
            // The hole reaches to the next extent or, behind the last one, to the end of the
            // range.
            Block.Offset = 0;
            Block.Size = std::min(Left, Next - Start);
        } else {
            Block.Offset = Start - Extent->FileOffset;
            Block.Size = std::min(Left, Extent->FileSize - Block.Offset);
            Block.Extent = &*Extent;
        }
        Result.push_back(Block);
        Start += Block.Size;
        Left -= Block.Size;
    }
    return Result;
}

// Names a drive in the cache keys without relying on its address. A drive in the list is named by
// its position, since its record moves when the list grows; any other record is named by its
// pointer. Device, letter and first sector are added, so that another drive at the same position
// is not taken for the old one.
TBtrfs::TDriveKey TBtrfs::DriveKey(const TDriveInfo* ADriveInfo)
{
    TDriveKey Key;
    if (ADriveInfo == nullptr)
        return Key;
    // Comparing pointers into different objects with the plain operator gives no defined order.
    // std::less does, which the test for lying inside the list needs.
    const std::less<const TDriveInfo*> Before;
    if (Drives != nullptr && !Drives->List.empty() && !Before(ADriveInfo, Drives->List.data()) &&
        Before(ADriveInfo, Drives->List.data() + Drives->List.size()))
        Key.Number = static_cast<int32_t>(ADriveInfo - Drives->List.data());
    else
        Key.Record = ADriveInfo;
    Key.Device = ADriveInfo->Drive;
    Key.Letter = ADriveInfo->DriveLetter;
    Key.FirstSector = ADriveInfo->FirstSector;
    return Key;
}

// Fills FLastFileExtents with the extents of a file, by reading the leaves noted for it again. The
// last file stays cached, so reading a file piece by piece parses its leaves once. Callers use the
// cache straight after the call and under the same lock, because the next file replaces it.
void TBtrfs::LoadFileExtents(PDriveInfo ADriveInfo, const TFile& AFile)
{
    const TFileInfo& Info = AFile.FileInfo;
    TLastFileExtents& Cache = FLastFileExtents;
    TDriveKey Drive = DriveKey(ADriveInfo);
    // The leaves belong to the key as well. UpdateAddedFile and PartRecExtentItem can add leaves
    // to a file that was already looked at, and its extents then have to be loaded again.
    if (Cache.Loaded && Cache.Drive == Drive && Cache.FirstCluster == Info.FirstCluster &&
        Cache.LeavesKind == Info.FirstClusterInfo && Cache.Leaves == Info.FirstClusters)
        return;
    Cache = TLastFileExtents();
    Cache.Drive = std::move(Drive);
    Cache.FirstCluster = Info.FirstCluster;
    Cache.Leaves = Info.FirstClusters;
    Cache.LeavesKind = Info.FirstClusterInfo;
    // Set before anything is read. A file without leaves or with unreadable ones is remembered as
    // empty and is not tried again for each piece.
    Cache.Loaded = true;
    const int64_t NodeSize = UsableNodeSize(ADriveInfo->BtrfsInfo);
    TBytes Buffer;
    if (Info.FirstClusters.empty() || NodeSize == 0 || !SetBytesLength(Buffer, NodeSize))
        return;
    const int64_t ObjectID = GetObjectID(ADriveInfo, Info.FirstCluster);
    if (ObjectID < 0)
        return;
    const int64_t SectorSize = std::max<int64_t>(Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512, 1);
    for (const int64_t Leaf : Info.FirstClusters) {
        std::fill(Buffer.begin(), Buffer.end(), 0);
        // Two kinds of addresses stand in the same list. Files from the sector search hold sectors
        // counted from the volume's start, which can be read without a chunk map; files from the
        // tree walk hold logical addresses.
        if (Info.FirstClusterInfo == fciSector) {
            if (General != nullptr)
                General->ReadSectors(ADriveInfo, ADriveInfo->FirstSector + Leaf, NodeSize / SectorSize, Buffer.data(),
                                     true);
        } else {
            ReadLogical(ADriveInfo, Leaf, NodeSize, Buffer.data());
        }
        TNodeHeader Header;
        if (!ParseHeader(Buffer, 0, Header) || Header.Level != 0)
            continue;
        for (const TItem& Item : ParseItems(Buffer, 0, Header)) {
            // A leaf carries the items of many inodes, so the object id picks out this file's. It
            // is the id inside the tree, which GetObjectID got back from the number in the list.
            if (Item.Key.ObjectID != ObjectID || Item.Key.ItemType != cExtentData)
                continue;
            TExtent Extent;
            if (!ParseFileExtent(Item.Data, Extent))
                continue;
            Extent.FileOffset = Item.Key.Offset;
            AddExtent(Cache.Extents, Extent);
        }
    }
}

// Unpacks a compressed extent and returns its bytes, or null when its sizes are out of range or a
// buffer cannot be made. The pointer leads to a member buffer and is good until the next extent is
// unpacked. Regular extents are cached, so a 128 KiB extent that is read in small pieces is
// unpacked once.
const TBytes* TBtrfs::DecodeExtent(PDriveInfo ADriveInfo, const TExtent& AExtent)
{
    const bool Inline = AExtent.AType == cExtentInline;
    // Btrfs compresses at most 128 KiB per extent, and an inline extent fits in a node.
    const uint64_t Limit = Inline ? std::max<uint64_t>(ADriveInfo->BtrfsInfo.SectorSize, 4096) : cMaxCompressedExtent;
    // The sizes come from the disk and decide how much is allocated. The limits turn a damaged
    // size into a refusal before any buffer is made.
    if (AExtent.DecodedSize == 0 || AExtent.DecodedSize > Limit)
        return nullptr;
    if (!Inline && (AExtent.ExtentSize <= 0 || AExtent.ExtentSize > static_cast<int64_t>(cMaxCompressedExtent)))
        return nullptr;
    TDecodedExtent* Cached = Inline ? nullptr : &FDecoded;
    // Address and generation together name the extent, as the same place can be used again by a
    // later one. The size test also turns away a buffer that was emptied by a failed attempt.
    if (Cached != nullptr && Cached->Drive == DriveKey(ADriveInfo) &&
        Cached->VirtualAddress == AExtent.VirtualAddress && Cached->Generation == AExtent.Generation &&
        Cached->Compression == AExtent.Compression && Cached->Bytes.size() == AExtent.DecodedSize)
        return &Cached->Bytes;
    TBytes Compressed;
    if (Inline) {
        Compressed = AExtent.InlineData;
    } else {
        if (!SetBytesLength(Compressed, AExtent.ExtentSize))
            return nullptr;
        ReadLogical(ADriveInfo, AExtent.VirtualAddress, AExtent.ExtentSize, Compressed.data());
    }
    if (Compressed.empty())
        return nullptr;
    // Inline extents have a buffer of their own, so reading a small file does not push out the
    // cached regular extent.
    TBytes& Output = Inline ? FInlineDecoded : FDecoded.Bytes;
    Output.clear();
    if (!SetBytesLength(Output, static_cast<int64_t>(AExtent.DecodedSize)))
        return nullptr;
    const int64_t InLength = static_cast<int64_t>(Compressed.size());
    const int64_t OutLength = static_cast<int64_t>(Output.size());
    switch (AExtent.Compression) {
    case cCompressZlib:
        TZFS::DecompressZlib(Compressed.data(), InLength, Output.data(), OutLength);
        break;
    case cCompressLZO:
        LzoDecompressExtent(Compressed, Output);
        break;
    case cCompressZstd:
        TZFS::DecompressZstd(Compressed.data(), InLength, Output.data(), OutLength, cZstdWindowLog);
        break;
    default:
        break;
    }
    // The key is written after the bytes are in place. Inline extents have no address that could
    // serve as a key and are not cached.
    if (!Inline) {
        FDecoded.Drive = DriveKey(ADriveInfo);
        FDecoded.VirtualAddress = AExtent.VirtualAddress;
        FDecoded.Generation = AExtent.Generation;
        FDecoded.Compression = AExtent.Compression;
    }
    return &Output;
}

// Writes one block of a file to its place in the result. Where nothing can be read, for holes,
// preallocated extents and damaged ones, the destination keeps what it held. GetFileData has sized
// the result beforehand, so the pieces behind such a block still land at the right place.
void TBtrfs::ReadExtentBlock(PDriveInfo ADriveInfo, const TExtentBlock& ABlock, uint8_t* ADestination, int64_t AInc)
{
    // ADestination holds AInc bytes for the data in front of the block, then the block.
    const TExtent* Extent = ABlock.Extent;
    if (Extent == nullptr || ABlock.Size <= 0)
        return;
    uint8_t* Data = ADestination + AInc;
    if (Extent->AType == cExtentInline) {
        const TBytes* Source = &Extent->InlineData;
        if (Extent->Compression != 0)
            Source = Extent->Compression <= cCompressZstd ? DecodeExtent(ADriveInfo, *Extent) : nullptr;
        // The copy is cut to what the extent really holds, as the stated size may be larger than
        // the data found in the item.
        if (Source != nullptr && ABlock.Offset < static_cast<int64_t>(Source->size()))
            std::memcpy(
                Data, Source->data() + ABlock.Offset,
                static_cast<size_t>(std::min(ABlock.Size, static_cast<int64_t>(Source->size()) - ABlock.Offset)));
        return;
    }
    // A preallocated extent is reserved but not written, so the old content of its sectors must
    // not be shown as file data. A regular extent with address 0 is a hole that is written out as
    // an item.
    if (Extent->AType != cExtentRegular || Extent->VirtualAddress == 0)
        return;
    if (Extent->Compression == 0) {
        int64_t Q = 0;
        if (__builtin_add_overflow(Extent->ExtentOffset, ABlock.Offset, &Q))
            return;
        const int64_t Unit = Q / cDataUnit * cDataUnit;
        // Rounds the range to whole 4 KiB units. For 3000 bytes at 5000 the unit begins at 4096,
        // the skip is 904 and the length (904 + 3000 + 4095) / 4096 * 4096 = 4096.
        const int64_t Length = (Q - Unit + ABlock.Size + cDataUnit - 1) / cDataUnit * cDataUnit;
        TBytes Buffer;
        if (!SetBytesLength(Buffer, AInc + Length))
            return;
        int64_t Leading = 0;
        if (AInc > 0) {
            // The bytes in front come only where the chunk map has room for them on the device.
            TReadBlocks Plan;
            GetChunkReadBlocks(ADriveInfo, Extent->VirtualAddress + Unit, Length, Plan);
            if (!Plan.empty() && Plan.front().StartingByte - AInc > 0)
                Leading = AInc;
        }
        // With leading bytes the read starts at the beginning of the buffer, without them AInc
        // bytes in. In both cases the unit's data ends up at AInc, which the copies below depend
        // on.
        uint8_t* Target = Leading > 0 ? Buffer.data() : Buffer.data() + AInc;
        const int64_t Got = ReadLogical(ADriveInfo, Extent->VirtualAddress + Unit, Length + Leading, Target, -Leading);
        if (AInc > 0 && Leading == 0 && Got > 0) {
            // Nothing could be read in front: the data still starts AInc bytes in.
        }
        const int64_t Skip = Q - Unit;
        // Counts what really arrived behind the skipped bytes. In the example above a full read
        // leaves 4096 - 904 = 3192 bytes, enough for the 3000 wanted; a short read makes the copy
        // shorter and never negative.
        const int64_t Available = std::max<int64_t>(0, std::min(Got - Leading, Length) - Skip);
        // The buffer begins AInc bytes in front of the unit, so the bytes directly in front of the
        // data begin at Skip.
        if (AInc > 0 && Leading > 0)
            std::memcpy(ADestination, Buffer.data() + Skip, static_cast<size_t>(AInc));
        std::memcpy(Data, Buffer.data() + AInc + Skip, static_cast<size_t>(std::min(ABlock.Size, Available)));
        return;
    }
    const TBytes* Decoded = Extent->Compression <= cCompressZstd ? DecodeExtent(ADriveInfo, *Extent) : nullptr;
    if (Decoded == nullptr)
        return;
    int64_t From = 0;
    // For a compressed extent the offset counts in the unpacked data, so nothing can be read from
    // the middle of it on the device. Several file extents may show different parts of the same
    // unpacked 128 KiB.
    if (__builtin_add_overflow(Extent->ExtentOffset, ABlock.Offset, &From) ||
        From >= static_cast<int64_t>(Decoded->size()))
        return;
    std::memcpy(Data, Decoded->data() + From,
                static_cast<size_t>(std::min(ABlock.Size, static_cast<int64_t>(Decoded->size()) - From)));
}

// Holes are read as zeros up to the file's size only when that size is one the volume could have
// written: a damaged size far beyond the volume's bytes would otherwise stand for endless zeros,
// and such a file ends at its first hole instead.
static bool HolesAreZeros(PDriveInfo ADriveInfo, int64_t AFileSize)
{
    return AFileSize <= ADriveInfo->BtrfsInfo.TotalBytes;
}

// Reads a range of a file into AResult. A negative IncDataSector asks for that many sectors from
// in front of the data on the device as well; they come first in the result and count against
// ASize. The result is shorter than asked at the end of the file, and empty when nothing can be
// read or an exception occurs.
void TBtrfs::GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, TFile& AFile, int64_t AStart, int64_t ASize,
                         int32_t IncDataSector)
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    AResult.clear();
    if (ADriveInfo == nullptr || AStart < 0 || ASize <= 0)
        return;
    const int64_t SectorSize = std::max<int64_t>(Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512, 1);
    LoadFileExtents(ADriveInfo, AFile);
    if (FLastFileExtents.Extents.empty())
        return;
    // At most 64 sectors are taken. A value of -2 with 512-byte sectors gives 1024 leading bytes,
    // so of 4096 bytes asked for, 3072 are file data.
    const int64_t Inc =
        IncDataSector < 0 ? std::min<int64_t>(-static_cast<int64_t>(IncDataSector), 64) * SectorSize : 0;
    if (Inc >= ASize)
        return;
    const TExtentBlocks Blocks = GetExtentBlocks(FLastFileExtents.Extents, AStart, ASize - Inc, AFile.FileInfo.aSize,
                                                 HolesAreZeros(ADriveInfo, AFile.FileInfo.aSize));
    int64_t Total = Inc;
    for (const TExtentBlock& Block : Blocks)
        Total += Block.Size;
    if (Blocks.empty() || !SetBytesLength(AResult, Total))
        return;
    int64_t Position = 0;
    for (size_t I = 0; I < Blocks.size(); ++I) {
        // Only the first block is given the leading bytes. The space for them is in the result
        // even if that block is a hole or cannot read them, so the file data starts at the same
        // offset in each case.
        const int64_t BlockInc = I == 0 ? Inc : 0;
        ReadExtentBlock(ADriveInfo, Blocks[I], AResult.data() + Position, BlockInc);
        Position += BlockInc + Blocks[I].Size;
    }
} catch (...) {
    // Data that could not be read whole is not handed on as if it were.
    AResult.clear();
}

// Gives the sector of a logical address on this drive, counted from the start of the device, or -1
// when there is no single answer. It serves the display of fragments; reading goes through
// ReadLogical, which handles the striped profiles too.
int64_t TBtrfs::GetDeviceSector(PDriveInfo ADriveInfo, int64_t ALogicalAddress, int64_t ASectorSize)
{
    const int64_t Chunk = FindChunk(ADriveInfo->BtrfsInfo.Chunks, ALogicalAddress);
    if (Chunk < 0)
        return -1;
    const TBtrfsChunk& Item = ADriveInfo->BtrfsInfo.Chunks[static_cast<size_t>(Chunk)];
    // Only where a stripe holds the chunk's bytes in one run (single, DUP and the mirrors).
    if (Item.Items.empty() || !(Item.RaidType == rt1 || (Item.RaidType == rtJbod && Item.Items.size() == 1)))
        return -1;
    const int64_t Inside = ALogicalAddress - Item.AddressVirtual;
    for (const TBtrfsChunkItem& Stripe : Item.Items) {
        bool Own = false;
        FindStripeDevice(ADriveInfo, Stripe, Own);
        // Of several copies the first one on this drive is used. On a volume of one device the
        // identity is not asked for. A stripe at 22020096 and an address 8192 bytes into the chunk
        // give (22020096 + 8192) / 512 = sector 43024.
        if (Own || ADriveInfo->BtrfsInfo.DevCount <= 1)
            return (Stripe.Offset + Inside) / ASectorSize;
    }
    return -1;
}

void TBtrfs::GetFileFragments(TFile& AFile, TFileFragments& AResult)
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (Drives == nullptr || Drives->IsWrongNumber(AFile.FileInfo.aDriveNumber))
        return;
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(AFile.FileInfo.aDriveNumber)];
    LoadFileExtents(Drive, AFile);
    const int64_t SectorSize = std::max<int64_t>(Drives->GetBytesPerSector(Drive), 1);
    // Holes (no extent item on a no-holes volume) have no sectors; the extents behind them do.
    for (const TExtentBlock& Block :
         GetExtentBlocks(FLastFileExtents.Extents, 0, AFile.FileInfo.aSize, AFile.FileInfo.aSize, true)) {
        if (Block.Extent == nullptr)
            continue;
        TFileFragment Fragment;
        const TExtent& Extent = *Block.Extent;
        // The block's position in the file, from which the first sector is counted. It need not be
        // the extent's start, as a block may begin inside an extent.
        const int64_t FilePosition = Extent.FileOffset + Block.Offset;
        Fragment.FirstSectorInFile = FilePosition / SectorSize;
        Fragment.SectorCount = (Block.Size + SectorSize - 1) / SectorSize;
        Fragment.FirstSectorInDrive = -1;
        if (Extent.AType != cExtentInline && Extent.VirtualAddress != 0) {
            // In a compressed extent a position in the file has no matching place on the device,
            // so the fragment points to where the packed data begins. Uncompressed data adds the
            // offset into the extent.
            const int64_t Inside = Extent.Compression == 0 ? Extent.ExtentOffset + Block.Offset : 0;
            const int64_t Sector = GetDeviceSector(Drive, Extent.VirtualAddress + Inside, SectorSize);
            Fragment.FirstSectorInDrive = Sector < 0 ? -1 : Sector;
        }
        AResult.push_back(Fragment);
    }
} catch (...) {
}

// Adds up what the extents take on the device, which for compressed files is less than the file
// size. Holes and inline extents add nothing. When the drive is not known the plain file size is
// returned.
int64_t TBtrfs::GetSizeOnDisk(const TFile& AFile)
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (Drives == nullptr || Drives->IsWrongNumber(AFile.FileInfo.aDriveNumber))
        return AFile.FileInfo.aSize;
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(AFile.FileInfo.aDriveNumber)];
    LoadFileExtents(Drive, AFile);
    int64_t Result = 0;
    for (const TExtentBlock& Block :
         GetExtentBlocks(FLastFileExtents.Extents, 0, AFile.FileInfo.aSize, AFile.FileInfo.aSize, true))
        if (Block.Extent != nullptr && Block.Extent->AType != cExtentInline)
            Result += Block.Extent->ExtentSize;
    return Result;
} catch (...) {
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The partition search
// ---------------------------------------------------------------------------------------------

namespace {

// The leaf test's fields: the first bytes of the checksum, the back-reference revision (the top
// byte of the flags) and the most 25-byte items behind the header in 64 KiB.
constexpr int64_t cHeaderChecksumHead = 8;
constexpr int64_t cHeaderBackRef = 63;
constexpr uint8_t cMixedBackRef = 1;
// The item table begins behind the 101-byte header: (65536 - 101) / 25 is 2617, rounded down. A
// larger count cannot belong to a real leaf.
constexpr uint32_t cMaxLeafItems = 2617;
constexpr int64_t cPartRecMaxNodeSize = 65536;
constexpr int64_t cPartRecNodeUnit = 512;
constexpr uint8_t cDevItem = 216;

} // namespace

// Folds the UUID's two halves into one number and mixes it with the two ids. Leaves of one file
// system share the UUID, so the ids have to spread the keys. The map compares full keys after a
// hash match.
size_t TBtrfs::TPartRecKeyHash::operator()(const TPartRecKey& AKey) const
{
    uint64_t Low = 0;
    uint64_t High = 0;
    std::memcpy(&Low, AKey.FSUUID.data(), 8);
    std::memcpy(&High, AKey.FSUUID.data() + 8, 8);
    return static_cast<size_t>(PairHash(static_cast<int64_t>(Low ^ (High * 0x9E3779B97F4A7C15ull)),
                                        static_cast<int64_t>(PairHash(AKey.A, AKey.B))));
}

// Runs an action with the reader's lock released, for steps that take the engine's lock. An
// exception is noted and goes no further, so the lock is taken again in each case. The caller must
// hold the lock exactly once. Other threads can run meanwhile, so drive and file numbers have to
// be checked anew inside the action.
template <class TAction>
void TBtrfs::Unlocked(TAction AAction)
{
    FLock.unlock();
    try {
        AAction();
    } catch (...) {
        NoteAnalyseFailure();
    }
    FLock.lock();
}

// Decides whether a sector begins a leaf, without a checksum being computed. It runs on a great
// many sectors, so the cheap byte tests stand first. A true result means plausible, and the items
// still pass through their own checks.
bool TBtrfs::IsPartRecLeaf(const TBytes& ABuffer, int64_t APosition, TNodeHeader& AHeader)
{
    if (APosition < 0 || APosition > static_cast<int64_t>(ABuffer.size()) - cHeaderSize)
        return false;
    // The two bytes that most sectors fail, before any parse.
    if (ABuffer[static_cast<size_t>(APosition + cHeaderLevel)] != 0 ||
        ABuffer[static_cast<size_t>(APosition + cHeaderBackRef)] != cMixedBackRef)
        return false;
    if (!ParseHeader(ABuffer, APosition, AHeader) || AHeader.Level != 0 || AHeader.ItemCount == 0 ||
        AHeader.ItemCount > cMaxLeafItems || AHeader.LogicalAddress <= 0)
        return false;
    // A checksum of eight zero bytes is no leaf's; any other value is (crc32c, xxhash, sha256
    // and blake2 all set the top bit of their first bytes as often as not).
    if (GetUIntFromBytes(ABuffer, APosition, cHeaderChecksumHead) == 0)
        return false;
    return !IsEmptyUUID(AHeader.FSUUID) && !IsEmptyUUID(AHeader.ChunkTreeUUID);
}

// Works out the node size from the first item, as no superblock is at hand. An item with data
// offset 16123 and size 160 gives 16123 + 160 + 101 = 16384. A sum that is no multiple of 512 or
// lies above 64 KiB gives 0, which means unknown.
int64_t TBtrfs::GetPartRecNodeSize(const TBytes& ABuffer, int64_t APosition)
{
    TKey Key;
    const int64_t Item = APosition + cHeaderSize;
    if (Item < 0 || Item > static_cast<int64_t>(ABuffer.size()) - cItemSize || !ParseKey(ABuffer, Item, Key))
        return 0;
    // Item data grows from the node's end: the first item's data ends the node.
    const int64_t Size = static_cast<int64_t>(GetUIntFromBytes(ABuffer, Item + cItemDataOffset, 4)) +
                         static_cast<int64_t>(GetUIntFromBytes(ABuffer, Item + cItemDataSize, 4)) + cHeaderSize;
    return Size > 0 && Size % cPartRecNodeUnit == 0 && Size <= cPartRecMaxNodeSize ? Size : 0;
}

// Empties the search's records, before a search and again after it. Swapping with an empty vector
// gives the memory back, which clearing alone would not do.
void TBtrfs::PartRecDoBeforeAnalyse()
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    std::vector<TPartRecNode>().swap(FPartRecNodes);
    FPartRecNodeIndex = {};
    std::vector<TPartRecFile>().swap(FPartRecFiles);
    FPartRecFileIndex = {};
} catch (...) {
    NoteAnalyseFailure();
}

void TBtrfs::PartRecAnalyseSectors(const TBytes& buf, int32_t AParentDrive, int64_t ASector)
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (Drives == nullptr || General == nullptr || Drives->IsWrongNumber(AParentDrive))
        return;
    const int64_t S = Drives->GetBytesPerSector(&Drives->List[static_cast<size_t>(AParentDrive)]);
    if (S <= 0)
        return;
    const TBytes* Current = &buf;
    int64_t I = 0;
    // Every sector is a possible leaf start, the last one of the buffer too (a volume that does
    // not start on the search's block grid puts leaves there).
    for (int64_t Position = 0; Position <= static_cast<int64_t>(Current->size()) - S; Position += S, ++I) {
        // The level and back-reference bytes fail most sectors; the rest of the test parses.
        const uint8_t* Data = Current->data() + Position;
        if (Position + cHeaderSize <= static_cast<int64_t>(Current->size()) &&
            (Data[cHeaderLevel] != 0 || Data[cHeaderBackRef] != cMixedBackRef))
            continue;
        TNodeHeader Header;
        if (!IsPartRecLeaf(*Current, Position, Header))
            continue;
        const int64_t FromLeaf = GetPartRecNodeSize(*Current, Position);
        // With an unknown size the largest one is used. The leaf is then parsed as far as the
        // buffer goes, where ParseItem stops.
        const int64_t NodeSize = FromLeaf > 0 ? FromLeaf : cPartRecMaxNodeSize;
        if (FromLeaf > 0 && Current == &buf && Position + NodeSize > static_cast<int64_t>(Current->size())) {
            // The leaf runs past the block: the rest is scanned in a buffer that holds it whole.
            const int64_t Sectors = std::max<int64_t>((2 * NodeSize - S + S - 1) / S, (NodeSize + S - 1) / S);
            // Holds this leaf and any other of its size that starts inside it. For 16 KiB nodes
            // and 512-byte sectors it is 32767 / 512 = 63 sectors: a leaf that starts 31 sectors
            // in still has its 32 sectors there.
            if (!SetBytesLength(FPartRecBuffer, Sectors * S))
                return;
            PDriveInfo Parent = &Drives->List[static_cast<size_t>(AParentDrive)];
            if (General->ReadSectors(Parent, ASector + I, Sectors, FPartRecBuffer.data(), true) < Sectors * S)
                return;
            Current = &FPartRecBuffer;
            Position = 0;
        }
        PartRecLeaf(*Current, Position, NodeSize, Header, AParentDrive, ASector + I);
        // PartRecLeaf can release the lock while it adds volumes and files, so the drive's number
        // is looked at again before going on.
        if (Drives->IsWrongNumber(AParentDrive))
            return;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// The sector search's counterpart of ProcessLeaf. It has no tree to follow, and leaves come in the
// order of their sectors, so the items of one file may arrive in any order and over several
// leaves. The records in FPartRecFiles collect them until a file can be added.
void TBtrfs::PartRecLeaf(const TBytes& ABuffer, int64_t APosition, int64_t ANodeSize, const TNodeHeader& AHeader,
                         int32_t AParentDrive, int64_t ASector)
{
    for (int64_t I = 0; I < static_cast<int64_t>(AHeader.ItemCount); ++I) {
        // One member item is used for all entries. Its data buffer keeps its capacity from item to
        // item, so the long search does not allocate for each of them.
        TItem& Item = FPartRecItem;
        if (!ParseItem(ABuffer, APosition + cHeaderSize + cItemSize * I, APosition, Item))
            break;
        // The node is noted once its first item has parsed, so a header that merely looks right
        // leaves no vote for the volume's start.
        if (I == 0)
            PartRecAddNode(AHeader, ASector);
        try {
            switch (Item.Key.ItemType) {
            case cInodeItem:
                PartRecInodeItem(AParentDrive, AHeader, Item, ANodeSize);
                break;
            case cInodeRef:
                PartRecInodeRef(AHeader, Item, ANodeSize);
                break;
            case cDirItem:
                PartRecDirItem(AParentDrive, AHeader, Item, ANodeSize);
                break;
            case cExtentData:
                PartRecExtentItem(AHeader, Item, ANodeSize, ASector);
                break;
            case cRootBackRef:
                PartRecRootRef(AParentDrive, AHeader, Item, ANodeSize, Item.Key.ObjectID);
                break;
            case cRootRef:
                PartRecRootRef(AParentDrive, AHeader, Item, ANodeSize, Item.Key.Offset);
                break;
            case cDevItem:
                PartRecDevItem(AParentDrive, AHeader, Item, ANodeSize);
                break;
            case cChunkItem:
                PartRecChunkItem(AParentDrive, AHeader, Item, ANodeSize);
                break;
            default:
                break;
            }
        } catch (...) {
            NoteAnalyseFailure();
            // A failing item is dropped; the leaf's other items are still handled.
        }
    }
}

// Keeps where a leaf was found together with the logical address it states. GetVolumeFirstSector
// compares the two later. For an address that turns up several times the first sector is kept.
void TBtrfs::PartRecAddNode(const TNodeHeader& AHeader, int64_t ASector)
{
    const TPartRecKey Key{AHeader.FSUUID, AHeader.LogicalAddress, 0};
    if (FPartRecNodeIndex.count(Key) != 0)
        return;
    FPartRecNodes.push_back({AHeader.FSUUID, AHeader.LogicalAddress, ASector});
    FPartRecNodeIndex.emplace(Key, FPartRecNodes.size() - 1);
}

// Finds the record of an object in its subvolume and file system, or begins one. The reference
// leads into a vector and is lost with the next new record, so callers that go on to add files
// keep the index instead.
TBtrfs::TPartRecFile& TBtrfs::PartRecNewFile(const TNodeHeader& AHeader, int64_t AObjectID, int64_t ANodeSize)
{
    const TPartRecKey Key{AHeader.FSUUID, AHeader.Owner, AObjectID};
    const auto Found = FPartRecFileIndex.find(Key);
    if (Found != FPartRecFileIndex.end())
        return FPartRecFiles[Found->second];
    TPartRecFile Record;
    Record.FSUUID = AHeader.FSUUID;
    Record.NodeSize = static_cast<int32_t>(ANodeSize);
    Record.SubVolumeID = AHeader.Owner;
    Record.ObjectID = AObjectID;
    if (Files != nullptr)
        Files->ClearInfo(Record.AFile.FileInfo, -1);
    Record.AFile.FileInfo.FirstCluster = AObjectID;
    FPartRecFiles.push_back(std::move(Record));
    FPartRecFileIndex.emplace(Key, FPartRecFiles.size() - 1);
    return FPartRecFiles.back();
}

// Takes size, times and flags from an inode item. Object ids up to 256 are left out, as 256 is a
// subvolume's root directory and is listed as the subvolume itself. If the directory item is
// already known the file is complete and is added at once.
void TBtrfs::PartRecInodeItem(int32_t AParentDrive, const TNodeHeader& AHeader, const TItem& AItem, int64_t ANodeSize)
{
    TInodeAttributes Attributes;
    if (!ParseInodeAttributes(AItem, Attributes) || Attributes.ObjectID <= cRootDirObjectID)
        return;
    const size_t Index =
        static_cast<size_t>(&PartRecNewFile(AHeader, Attributes.ObjectID, ANodeSize) - FPartRecFiles.data());
    // Stale leaves keep every committed version of an inode: the newest leaf's is the file as it
    // was last seen.
    if (FPartRecFiles[Index].RootTreeAdded && AHeader.Generation < FPartRecFiles[Index].Generation)
        return;
    const auto Apply = [&](TFileInfo& AInfo, bool ASetFolder) {
        if (ASetFolder)
            AInfo.blnFolder = Attributes.IsFolder;
        AInfo.Atributes.blnReadOnly = Attributes.ReadOnly;
        AInfo.Atributes.blnCompressed = Attributes.Compressed;
        AInfo.aSize = Attributes.Size;
        AInfo.TimeStamp = Attributes.TimeStamp;
    };
    TPartRecFile& Record = FPartRecFiles[Index];
    Record.Generation = AHeader.Generation;
    // The file is already in the list, so the change goes there and not into the record. A live
    // entry was listed by the volume's own walk and is not touched by leftovers.
    if (Record.AddedFileNumber >= 0) {
        if (Record.AddedLive)
            return;
        const int32_t Added = Record.AddedFileNumber;
        Unlocked([&] {
            TEngineWriteLock Lock;
            if (Files != nullptr && !Files->IsWrongNumber(Added) &&
                Files->List[static_cast<size_t>(Added)].FileInfo.blnDeleted)
                Apply(Files->List[static_cast<size_t>(Added)].FileInfo, false);
        });
        return;
    }
    // The folder flag is taken from the inode only while no directory item has set it.
    // RootTreeAdded then says that the inode's attributes are known.
    Apply(Record.AFile.FileInfo, !Record.DirItemAdded);
    Record.RootTreeAdded = true;
    if (Record.DirItemAdded)
        PartRecAddFile(AParentDrive, FPartRecFiles[Index]);
}

// Supplies a name and a parent in case the directory item is missing. It does not add the file
// itself; PartRecAddPendingFiles does that at the end of the search for records that have the
// inode but no directory item.
void TBtrfs::PartRecInodeRef(const TNodeHeader& AHeader, const TItem& AItem, int64_t ANodeSize)
{
    TInodeRef Ref;
    if (!ParseInodeRef(AItem, Ref) || Ref.ObjectID <= cRootDirObjectID)
        return;
    TPartRecFile& Record = PartRecNewFile(AHeader, Ref.ObjectID, ANodeSize);
    // A file is added only once its directory item has named it.
    if (Record.DirItemAdded || Record.AddedFileNumber >= 0)
        return;
    Record.AFile.ParentCluster = Ref.ParentID;
    Record.AFile.FileInfo.strName = std::move(Ref.Name);
    Record.InodeRefAdded = true;
}

// Names the file and gives it its parent and kind. Its name replaces one from an inode reference.
// Together with a known inode this makes the file complete, otherwise it waits for the inode item.
void TBtrfs::PartRecDirItem(int32_t AParentDrive, const TNodeHeader& AHeader, const TItem& AItem, int64_t ANodeSize)
{
    TDirItem DirItem;
    if (!ParseDirItem(AItem, AHeader.Owner, DirItem) || DirItem.ObjectID <= cRootDirObjectID)
        return;
    const size_t Index =
        static_cast<size_t>(&PartRecNewFile(AHeader, DirItem.ObjectID, ANodeSize) - FPartRecFiles.data());
    TPartRecFile& Record = FPartRecFiles[Index];
    // An added file keeps the name and the place it was listed under.
    if (Record.AddedFileNumber >= 0)
        return;
    Record.AFile.ParentCluster = DirItem.ParentID;
    Record.AFile.FileInfo.blnFolder = DirItem.FileType == ftDirectory;
    Record.AFile.FileInfo.strName = std::move(DirItem.Name);
    Record.DirItemAdded = true;
    if (Record.RootTreeAdded)
        PartRecAddFile(AParentDrive, FPartRecFiles[Index]);
}

// Notes the sector of a leaf that holds extents of this file. Before the file is added the sector
// counts from the parent drive's start; in the file list it counts from the volume's start, and
// PartRecAddFile converts it.
void TBtrfs::PartRecExtentItem(const TNodeHeader& AHeader, const TItem& AItem, int64_t ANodeSize, int64_t ASector)
{
    TPartRecFile& Record = PartRecNewFile(AHeader, AItem.Key.ObjectID, ANodeSize);
    if (Record.AddedFileNumber < 0) {
        std::vector<int64_t>& Leaves = Record.AFile.FileInfo.FirstClusters;
        if (std::find(Leaves.begin(), Leaves.end(), ASector) == Leaves.end())
            Leaves.push_back(ASector);
        return;
    }
    if (Record.AddedLive)
        return;
    const int32_t Added = Record.AddedFileNumber;
    Unlocked([&] {
        TEngineWriteLock Lock;
        if (Files == nullptr || Files->IsWrongNumber(Added) || Drives == nullptr)
            return;
        TFileInfo& Info = Files->List[static_cast<size_t>(Added)].FileInfo;
        // A live file's extents are the live tree's, by logical address.
        if (!Info.blnDeleted || Info.FirstClusterInfo != fciSector || Drives->IsWrongNumber(Info.aDriveNumber))
            return;
        // A leaf at sector 5000 of the parent drive becomes 2952 in a volume that begins at sector
        // 2048. The first sector is read here under the engine's lock.
        const int64_t Sector = ASector - Drives->List[static_cast<size_t>(Info.aDriveNumber)].FirstSector;
        if (std::find(Info.FirstClusters.begin(), Info.FirstClusters.end(), Sector) == Info.FirstClusters.end())
            Info.FirstClusters.push_back(Sector);
    });
}

void TBtrfs::PartRecRootRef(int32_t AParentDrive, const TNodeHeader& AHeader, const TItem& AItem, int64_t ANodeSize,
                            int64_t ASubVolumeID)
{
    int32_t Volume = PartRecFindVolume(AParentDrive, AHeader.FSUUID);
    // Asking for the id without creating one tells whether the subvolume is already listed. An id
    // is made for it at the moment it is added, so the list of ids serves as the record of that.
    if (Volume >= 0 &&
        GetNewID(&Drives->List[static_cast<size_t>(Volume)], ASubVolumeID, cRootFolderCluster, false) >= 0)
        return;
    TSubVolume SubVolume;
    // Parsed before a volume is made, so a damaged item does not leave an empty volume behind. The
    // two items below keep to the same order.
    if (!ParseRootRef(AItem, SubVolume))
        return;
    if (Volume < 0)
        Volume = PartRecAddVolume(AParentDrive, AHeader.FSUUID, ANodeSize);
    if (Volume < 0 || Files == nullptr)
        return;
    TFileInfo Info;
    Files->ClearInfo(Info, Volume);
    Info.blnFolder = true;
    Info.blnDeleted = true;
    Info.FirstCluster = GetNewID(&Drives->List[static_cast<size_t>(Volume)], ASubVolumeID, cRootFolderCluster, true);
    Info.strName = std::move(SubVolume.Name);
    if (TIconLookup* Icons = GetIconLookup())
        Info.IconIndex = Icons->GetStandardIcon(itDrive, true);
    AddToFiles(Info, cRootFolderCluster);
}

// Learns which device the sub-drive is. Without that identity no stripe would count as the drive's
// own, and GetNodeFirstSector would find nothing to work with. The file system UUID in the item
// has to match that of the leaf.
void TBtrfs::PartRecDevItem(int32_t AParentDrive, const TNodeHeader& AHeader, const TItem& AItem, int64_t ANodeSize)
{
    TBtrfsDevItem DevItem;
    if (!ParseDevItem(AItem.Data, 0, DevItem) || !SameUUID(DevItem.FSUUID, AHeader.FSUUID) || IsEmptyUUID(DevItem.UUID))
        return;
    const int32_t Volume = PartRecFindOrAddVolume(AParentDrive, AHeader.FSUUID, ANodeSize);
    if (Volume < 0)
        return;
    Unlocked([&] {
        TEngineWriteLock Lock;
        if (Drives->IsWrongNumber(Volume))
            return;
        TBtrfsInfo& Info = Drives->List[static_cast<size_t>(Volume)].BtrfsInfo;
        // The first device met is the one this sub-drive stands for.
        if (IsEmptyUUID(Info.DevItem.UUID))
            Info.DevItem = DevItem;
    });
}

// Fills the chunk map of a volume found without a superblock, one item at a time. AddChunk keeps
// it sorted and refuses repeats from stale leaves. The minimal I/O size has to be a multiple of
// 512 other than zero, one more sign that the item is real.
void TBtrfs::PartRecChunkItem(int32_t AParentDrive, const TNodeHeader& AHeader, const TItem& AItem, int64_t ANodeSize)
{
    TBtrfsChunk Chunk;
    if (!ParseChunkItem(AItem.Data, 0, AItem.Key.Offset, Chunk) || Chunk.Items.empty() || Chunk.MinimalIO == 0 ||
        Chunk.MinimalIO % cPartRecNodeUnit != 0)
        return;
    const int32_t Volume = PartRecFindOrAddVolume(AParentDrive, AHeader.FSUUID, ANodeSize);
    if (Volume < 0)
        return;
    Unlocked([&] {
        TEngineWriteLock Lock;
        if (!Drives->IsWrongNumber(Volume))
            AddChunk(Chunk, Drives->List[static_cast<size_t>(Volume)].BtrfsInfo.Chunks);
    });
}

// Looks among the parent's sub-drives for the file system with this UUID. A volume recognised by
// its superblock is found as well, so leftovers join it and do not make a second one.
int32_t TBtrfs::PartRecFindVolume(int32_t AParentDrive, const TUUID& AFSUUID) const
{
    if (Drives == nullptr || Drives->IsWrongNumber(AParentDrive))
        return -1;
    for (const int32_t Sub : Drives->List[static_cast<size_t>(AParentDrive)].SubDrives) {
        if (Drives->IsWrongNumber(Sub))
            continue;
        const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Sub)];
        if (Drive.FileSystem == fsBtrfs && SameUUID(Drive.BtrfsInfo.UUID, AFSUUID))
            return Sub;
    }
    return -1;
}

// Makes a sub-drive for a file system known only from its leaves and gives it the least that
// reading needs: its UUID, a sector size and the node size. The node size is the one measured on
// the leaf, or 64 KiB when that failed.
int32_t TBtrfs::PartRecAddVolume(int32_t AParentDrive, const TUUID& AFSUUID, int64_t ANodeSize)
{
    int32_t Volume = -1;
    Unlocked([&] {
        Volume = Drives->PartRecAddSubdrive(AParentDrive, fsBtrfs);
        if (Drives->IsWrongNumber(Volume)) {
            Volume = -1;
            return;
        }
        // Taken after PartRecAddSubdrive has returned and not around it. The drive is looked up
        // again by its number, since the list may have grown and moved its records.
        TEngineWriteLock Lock;
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(Volume)];
        Drive.BtrfsInfo.UUID = AFSUUID;
        Drive.BtrfsInfo.SectorSize = static_cast<uint32_t>(Drives->GetBytesPerSector(&Drive));
        Drive.BtrfsInfo.NodeSize = static_cast<uint32_t>(ANodeSize);
    });
    return Volume;
}

int32_t TBtrfs::PartRecFindOrAddVolume(int32_t AParentDrive, const TUUID& AFSUUID, int64_t ANodeSize)
{
    const int32_t Volume = PartRecFindVolume(AParentDrive, AFSUUID);
    return Volume >= 0 ? Volume : PartRecAddVolume(AParentDrive, AFSUUID, ANodeSize);
}

// Turns a collected record into a deleted file of its volume. The ids are translated as in
// AddDirFile, so that files meet the folders and subvolumes of the same volume. The result is
// noted in the record, where later items of the same inode look for it.
void TBtrfs::PartRecAddFile(int32_t AParentDrive, TPartRecFile& AFile)
{
    // The record may move while the volume is made: it is found again by its place.
    const size_t Index = static_cast<size_t>(&AFile - FPartRecFiles.data());
    const int32_t Volume = PartRecFindOrAddVolume(AParentDrive, AFile.FSUUID, AFile.NodeSize);
    if (Volume < 0 || Index >= FPartRecFiles.size())
        return;
    TPartRecFile& Record = FPartRecFiles[Index];
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(Volume)];
    TFileInfo Info = Record.AFile.FileInfo;
    Info.aDriveNumber = Volume;
    Info.FirstClusterInfo = fciSector;
    Info.blnDeleted = true;
    const int64_t Parent = GetNewID(Drive, Record.SubVolumeID, MapRootDir(Record.AFile.ParentCluster), true);
    Info.FirstCluster = GetNewID(Drive, Record.SubVolumeID, MapRootDir(Record.ObjectID), true);
    // The search counts sectors from the parent drive's start, the file list from the volume's. If
    // the volume's start is corrected later, PartRecFixFirstSectors moves these values along.
    for (int64_t& Leaf : Info.FirstClusters)
        Leaf -= Drive->FirstSector;
    const int32_t Added = AddToFiles(Info, Parent);
    // Adding gives back the live entry of a file the volume's walk listed.
    bool Live = false;
    if (Added >= 0) {
        Unlocked([&] {
            TEngineReadLock Lock;
            Live = Files != nullptr && !Files->IsWrongNumber(Added) &&
                   !Files->List[static_cast<size_t>(Added)].FileInfo.blnDeleted;
        });
    }
    // Asked again because the lock was released in between and the records may have been emptied
    // meanwhile.
    if (Index < FPartRecFiles.size()) {
        FPartRecFiles[Index].AddedFileNumber = Added;
        FPartRecFiles[Index].AddedLive = Live;
    }
}

// Adds at the end what never became complete. A directory item alone gives a name and a place,
// though no size; an inode with its reference gives everything but the confirmation by a folder.
// Records without a name are dropped.
void TBtrfs::PartRecAddPendingFiles(int32_t AParentDrive)
{
    for (size_t I = 0; I < FPartRecFiles.size(); ++I) {
        const TPartRecFile& Record = FPartRecFiles[I];
        if (Record.AddedFileNumber < 0 && !Record.AFile.FileInfo.strName.empty() &&
            (Record.DirItemAdded || (Record.RootTreeAdded && Record.InodeRefAdded)))
            PartRecAddFile(AParentDrive, FPartRecFiles[I]);
        if ((I & 1023) == 0)
            ProcessMessages();
    }
}

// Works out where the volume would begin if this node lies where the chunk map says. The result is
// a sector of the parent drive, or -1 when the node is not covered by a chunk or has no piece on
// this device.
int64_t TBtrfs::GetNodeFirstSector(PDriveInfo ADriveInfo, const TPartRecNode& ANode)
{
    TReadBlocks Plan;
    GetChunkReadBlocks(ADriveInfo, ANode.VirtualAddress, 1, Plan);
    if (Plan.empty() || !Plan.front().IsRaid || Raid == nullptr)
        return -1;
    const TReadBlock& Block = Plan.front();
    const int32_t F = Block.RaidInfo.BytesPerSector;
    const int64_t BytesPerSector = Drives->GetBytesPerSector(ADriveInfo);
    if (F <= 0 || BytesPerSector <= 0)
        return -1;
    for (const TRaid::TRaidReadBlock& Piece :
         Raid->GetReadBlocks(Block.RaidInfo, Block.StartingByte / F, std::max<int64_t>(1, Block.BytesCount / F), F)) {
        if (!Piece.IsParentDrive)
            continue;
        int64_t Place = 0;
        if (__builtin_mul_overflow(Piece.StartingSector, int64_t(F), &Place) ||
            __builtin_add_overflow(Place, Piece.Offset, &Place) || Place < 0)
            return -1;
        // The place inside the volume is taken from the sector where the node was found. A node
        // seen at sector 45072 whose place is 22028288 bytes in, sector 43024, puts the start at
        // 45072 - 43024 = 2048.
        const int64_t Candidate = ANode.SectorNumber - Place / BytesPerSector;
        return Candidate >= 0 ? Candidate : -1;
    }
    return -1;
}

// Finds the start of a volume by a vote among its nodes. One node can mislead, for example when it
// is a leftover at an address that was used again or a copy at another place, so the sector named
// most often wins. Without a single candidate the present start is kept.
int64_t TBtrfs::GetVolumeFirstSector(int32_t ADriveNumber)
{
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    // A root address means that a superblock was read and the start is already known from it.
    // Without chunks there is no map to compute with.
    if (Drive->BtrfsInfo.Root >= 1 || Drive->BtrfsInfo.Chunks.empty())
        return Drive->FirstSector;
    // Votes by candidate, with the order of first appearance for a tie.
    std::unordered_map<int64_t, std::pair<int64_t, size_t>> Votes;
    for (const TPartRecNode& Node : FPartRecNodes) {
        if (!SameUUID(Node.FSUUID, Drive->BtrfsInfo.UUID))
            continue;
        const int64_t Candidate = GetNodeFirstSector(Drive, Node);
        if (Candidate < 0)
            continue;
        // The second number is the count of candidates before this one and so its order of
        // appearance. It is set when the entry is made and stays the same after that.
        auto& Entry = Votes.try_emplace(Candidate, 0, Votes.size()).first->second;
        ++Entry.first;
    }
    int64_t Best = Drive->FirstSector;
    int64_t BestVotes = 0;
    size_t BestOrder = SIZE_MAX;
    // The map's order is not defined. Breaking ties by first appearance makes the result the same
    // on each run.
    for (const auto& [Candidate, Entry] : Votes) {
        if (Entry.first > BestVotes || (Entry.first == BestVotes && Entry.second < BestOrder)) {
            Best = Candidate;
            BestVotes = Entry.first;
            BestOrder = Entry.second;
        }
    }
    return Best;
}

// Moves the volumes found without a superblock to their real start once the whole search is over,
// when the chunk maps and nodes are as complete as they will get. The pending files have to be
// added before this, so that their leaves are moved along.
void TBtrfs::PartRecFixFirstSectors(int32_t AParentDrive)
{
    // A copy, because the lock is released inside the loop and the list may change there.
    const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(AParentDrive)].SubDrives;
    for (const int32_t Sub : SubDrives) {
        if (Drives->IsWrongNumber(Sub) || Drives->List[static_cast<size_t>(Sub)].FileSystem != fsBtrfs)
            continue;
        const int64_t First = GetVolumeFirstSector(Sub);
        const int64_t Old = Drives->List[static_cast<size_t>(Sub)].FirstSector;
        Unlocked([&] {
            TEngineWriteLock Lock;
            TDriveInfo& Drive = Drives->List[static_cast<size_t>(Sub)];
            // Found without a superblock, the volume's chunk map is what its leaves gave.
            if (Drive.BtrfsInfo.Root < 1)
                Drive.BtrfsInfo.ChunksFilled = true;
            if (First == Old || Files == nullptr)
                return;
            for (const auto& [Parent, Indexes] : Drive.ParentClusters) {
                for (const int64_t Index : Indexes) {
                    if (Files->IsWrongNumber(Index))
                        continue;
                    TFileInfo& Info = Files->List[static_cast<size_t>(Index)].FileInfo;
                    if (Info.FirstClusterInfo != fciSector)
                        continue;
                    // Keeps the leaves at the same place on the disk. With the start moved from
                    // 2048 to 2056, a leaf stored as 1000 becomes 992, and both name sector 3048.
                    // Leaves given by logical address do not depend on the start and were passed
                    // over above.
                    for (int64_t& Leaf : Info.FirstClusters)
                        Leaf -= First - Old;
                }
            }
            // The volume's end stays where it was: a start moved 8 sectors on makes it 8 sectors
            // shorter.
            Drive.SectorsCount += Old - First;
            Drive.FirstSector = First;
        });
    }
}

void TBtrfs::PartRecDoAfterAnalyse(int32_t AParentDrive)
try {
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (Drives != nullptr && !Drives->IsWrongNumber(AParentDrive)) {
        // The order matters: adding files uses the volume's present start, and the correction then
        // moves all sector leaves together. The records and nodes that both steps need are emptied
        // last.
        PartRecAddPendingFiles(AParentDrive);
        PartRecFixFirstSectors(AParentDrive);
    }
    PartRecDoBeforeAnalyse();
} catch (...) {
    NoteAnalyseFailure();
    PartRecDoBeforeAnalyse();
}

// Called with the search's position, it starts the analysis of a volume whose superblock was
// found. It does not take the reader's lock itself, as adding the sub-drive needs the engine's;
// PartRecAnalyseDrive takes it afterwards.
void TBtrfs::PartRecAnalyseForNewDrive(int32_t AParentDrive, int64_t ASectorNumber)
try {
    // Runs for every sector: the candidates are looked through only when there is a Btrfs one.
    if (Drives == nullptr || Drives->PartRecFoundCount(atBtrfs) == 0 || Drives->IsWrongNumber(AParentDrive))
        return;
    const int32_t Main = Drives->PartRecInfo.MainDrive;
    if (Drives->IsWrongNumber(Main))
        return;
    const int64_t Position = Drives->List[static_cast<size_t>(AParentDrive)].FirstSector + ASectorNumber;
    const TDrivesInfo& Found = Drives->PartRecInfo.FoundDrives;
    // Goes from the newest candidate back and passes over those that end before the present
    // position. The first one left is made a sub-drive and analysed, and the others wait for a
    // later call.
    for (int32_t I = static_cast<int32_t>(Found.size()) - 1; I >= 0; --I) {
        const TDriveInfo& Candidate = Found[static_cast<size_t>(I)];
        if (Candidate.FileSystem != fsBtrfs || Candidate.FirstSector + Candidate.SectorsCount < Position)
            continue;
        const int32_t Sub = Drives->PartRecAddSubdrive(Main, fsBtrfs);
        if (Drives->IsWrongNumber(Sub))
            return;
        Drives->PartRecApplyFoundDriveInfoToDrive(Sub, I);
        PartRecAnalyseDrive(Sub);
        return;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// An analysis without progress reports, for a volume found during a search. The superblock's
// values are already in the drive's record, so it is not read again as in AnalyseSystem.
void TBtrfs::PartRecAnalyseDrive(int32_t ADriveNumber)
{
    std::lock_guard<std::recursive_mutex> Guard(FLock);
    if (Drives->IsWrongNumber(ADriveNumber))
        return;
    DoBeforeAnalyse(&Drives->List[static_cast<size_t>(ADriveNumber)]);
    try {
        PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
        if (!Drive->BtrfsInfo.ChunksFilled)
            ReadChunkTree(Drive, Drive->BtrfsInfo.Chunck, -1);
        if (ContinueAnalyse)
            AnalyseTrees(ADriveNumber, false);
    } catch (...) {
        NoteAnalyseFailure();
    }
    // Looked up again by number, because the analysis adds files with the lock released and the
    // drive list may have changed.
    if (!Drives->IsWrongNumber(ADriveNumber))
        DoAfterAnalyse(&Drives->List[static_cast<size_t>(ADriveNumber)]);
}

// Checks a superblock met in the search and sets where its volume begins. With AddSuperblockOffset
// the buffer position is the volume's start and the main superblock is looked for 64 KiB behind
// it. Otherwise the position is the superblock itself and the start is worked out from it. ACopy
// tells the caller that a copy and not the main superblock was found.
bool TBtrfs::PartRecReadCandidate(TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart, bool AddSuperblockOffset,
                                  bool& ACopy)
try {
    ACopy = false;
    const int64_t At = AddSuperblockOffset ? AStart + cSuperblockPlaces[0].Offset : AStart;
    if (!GetDriveInfo(&ACandidate, buf, At))
        return false;
    const int64_t BytesPerSector = ACandidate.BytesPerSector;
    if (BytesPerSector <= 0)
        return false;
    // The block's own address stands at byte 48, the same place as in a node header. For the first
    // copy, 67108864 / 512 puts the start 131072 sectors before it. An address that is none of the
    // three places means a stray superblock, for instance one inside an image file.
    if (!AddSuperblockOffset) {
        // A superblock names its own byte address: the volume starts that far before it.
        const int64_t Address = static_cast<int64_t>(GetUIntFromBytes(buf, At + cHeaderBytenr, 8));
        if (std::none_of(std::begin(cSuperblockPlaces), std::end(cSuperblockPlaces),
                         [&](const TSuperblockPlace& APlace) { return APlace.Offset == Address; }))
            return false;
        ACopy = Address != cSuperblockPlaces[0].Offset;
        ACandidate.FirstSector -= Address / BytesPerSector;
    }
    // A start before the beginning of the drive means that the superblock cannot belong here. A
    // volume without sectors is refused too, as the search could not place anything in it.
    return ACandidate.FirstSector >= 0 && ACandidate.SectorsCount > 0;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

void RegisterBtrfsReader(TDrives& ADrives)
{
    // The reader is registered for its file system and its search type. The hooks below are kept
    // under the same type, so the search finds both together.
    RegisterReader(ADrives, {fsBtrfs}, atBtrfs, Btrfs);
    // The superblock's magic "_BHRfS_M", 64 bytes in.
    TPartRecHooks& PartRec = ADrives.PartRecHooks[atBtrfs];
    PartRec.StartOffset = 64;
    PartRec.StartBytes.set('_');
    // The test compares all eight bytes, as a lone underscore at byte 64 is common in ordinary
    // data. Sectors that pass still go through PartRecReadCandidate's checks of sizes and address.
    PartRec.MayStart = [](const TBytes& buf, int64_t AStart, int64_t) {
        return TBtrfs::HasSuperblockMagic(buf, AStart);
    };
}

void FreeBtrfsReader()
{
    FreeReader(Btrfs);
}
