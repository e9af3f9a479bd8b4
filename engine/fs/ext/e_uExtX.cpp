// The ext2/ext3/ext4 reader: superblock, block groups, inodes and file data.
#include "e_uExtX.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>
#include <cstring>
#include <limits>

// Turns the bytes of an ext volume into geometry, block groups, inodes and runs of blocks, and
// serves file data from those runs. GetDriveInfo decodes a superblock into the drive record;
// FillGroups then uses that geometry to read the descriptor table, and ReadInode needs both to
// find an inode. ParseInode reduces an inode to inline bytes or to runs in file order, where a run
// starting at block 0 is a hole. GetDataBlocks remembers the last parsed inode, and reads,
// fragment lists and size on disk work from its result. FLock guards the remembered inodes and the
// cached windows of inode tables.
TExtX* ExtX = nullptr;

namespace {

// ---- Superblock (1024 bytes, little-endian, offsets from its first byte)

// The main superblock begins this many bytes into the volume.
constexpr int64_t cSuperblockPosition = 1024;
// Two finds of one volume (the second through a copy) lie at most this many sectors apart.
constexpr int64_t cSameVolumeDistance = 0x800000;
constexpr int64_t cSbInodeCount = 0;
// The block counts are split: the high halves lie at 336 and 344 and count only when the 64-bit
// feature bit is set.
constexpr int64_t cSbBlockCountLow = 4;
constexpr int64_t cSbFreeBlockCountLow = 12;
constexpr int64_t cSbFirstDataBlock = 20;
constexpr int64_t cSbLogBlockSize = 24;
constexpr int64_t cSbBlocksPerGroup = 32;
constexpr int64_t cSbClustersPerGroup = 36;
constexpr int64_t cSbInodesPerGroup = 40;
constexpr int64_t cSbMountTime = 44;
constexpr int64_t cSbMagic = 56;
constexpr int64_t cSbRevisionLevel = 76;
constexpr int64_t cSbInodeSize = 88;
constexpr int64_t cSbBlockGroupNumber = 90;
constexpr int64_t cSbFeatureCompat = 92;
constexpr int64_t cSbFeatureIncompat = 96;
constexpr int64_t cSbVolumeName = 120;
constexpr int64_t cSbVolumeNameLength = 16;
constexpr int64_t cSbLastMounted = 136;
constexpr int64_t cSbLastMountedLength = 64;
constexpr int64_t cSbJournalInode = 224;
constexpr int64_t cSbDescriptorSize = 254;
constexpr int64_t cSbBlockCountHigh = 336;
constexpr int64_t cSbFreeBlockCountHigh = 344;
constexpr int64_t cSbLogGroupsPerFlex = 372;

constexpr uint32_t cExtMagic = 0xEF53;
constexpr uint32_t cMaxRevisionLevel = 16;
constexpr uint32_t cCompatHasJournal = 0x4;
constexpr uint32_t cIncompatExtents = 0x40;
constexpr uint32_t cIncompat64Bit = 0x80;
constexpr uint32_t cIncompatFlexBlockGroups = 0x200;
constexpr uint32_t cIncompatLargeAttributes = 0x400;
// Block sizes are 2^(10 + n) bytes; ext allows 1 KiB to 64 KiB.
constexpr uint32_t cMinBlockSize = 1024;
constexpr uint32_t cMaxLogBlockSize = 6;
// Exponents from which the block size no longer fits 32 bits, and from which it no longer fits
// a 64-bit value at all.
constexpr uint32_t cLogBlockSizeBeyondCardinal = 22;
constexpr uint32_t cLogBlockSizeBeyondInt64 = 52;
constexpr uint32_t cMinInodeSize = 128;
constexpr uint32_t cRevisionZeroInodeSize = 128;
constexpr uint32_t cClassicDescriptorSize = 32;

// ---- Group descriptors (32 or 64 bytes)

constexpr int64_t cGdBlockBitmapLow = 0;
constexpr int64_t cGdInodeBitmapLow = 4;
constexpr int64_t cGdInodeTableLow = 8;
constexpr int64_t cGdFreeBlocksLow = 12;
constexpr int64_t cGdUsedDirectoriesLow = 16;
constexpr int64_t cGdBlockBitmapHigh = 32;
constexpr int64_t cGdInodeBitmapHigh = 36;
constexpr int64_t cGdInodeTableHigh = 40;
constexpr int64_t cGdUsedDirectoriesHigh = 48;
// Records longer than this carry the high halves.
constexpr uint32_t cGdShortRecordMax = 43;
// The table is read in chunks of this many sectors, inode bitmaps in pieces of this many.
constexpr int64_t cDescriptorChunkSectors = 256;
constexpr int64_t cInodeBitmapPieceSectors = 128;
constexpr uint32_t cMaxInodesPerGroupForBitmap = 1638400;
// Volumes of more blocks get no groups rather than millions of records.
constexpr int64_t cMaxBlocksForGroups = int64_t(1) << 33;
// A volume of 2^33 blocks of 1 KiB in groups of 8 x the block size (mke2fs's groups) has 2^20
// groups; a descriptor table claiming more is not read.
constexpr int64_t cMaxGroupCount = int64_t(1) << 20;

// ---- Inodes

constexpr int64_t cInMode = 0;
constexpr int64_t cInSizeLow = 4;
constexpr int64_t cInAccessTime = 8;
constexpr int64_t cInChangeTime = 12;
constexpr int64_t cInModificationTime = 16;
constexpr int64_t cInFlags = 32;
// These 60 bytes have several uses: 15 block numbers of 4 bytes, an extent header of 12 bytes with
// room for four 12-byte entries, the target of a short link, or the first bytes of inline data.
// The inode's flags, type and size decide which.
constexpr int64_t cInMap = 40;
constexpr int64_t cInMapLength = 60;
constexpr int64_t cInSizeHigh = 108;
constexpr int64_t cInExtraSize = 128;
// The ext4 creation time, inside the extra fields when their size reaches past it.
constexpr int64_t cInCreationTime = 0x90;
// The block map: 12 direct numbers, then the single, double and triple indirect block.
constexpr int64_t cDirectBlocks = 12;
constexpr int64_t cInSingleIndirect = cInMap + 48;
constexpr int64_t cInDoubleIndirect = cInMap + 52;
constexpr int64_t cInTripleIndirect = cInMap + 56;

// Pipes (0x1000), character devices (0x2000), block devices (0x6000) and sockets (0xC000) masked
// with this match none of the three types below, so ParseInode refuses them.
constexpr uint32_t cModeTypeMask = 0xE000;
constexpr uint32_t cModeDirectory = 0x4000;
constexpr uint32_t cModeRegularFile = 0x8000;
constexpr uint32_t cModeSymbolicLink = 0xA000;
constexpr uint32_t cFlagExtents = 0x80000;
constexpr uint32_t cFlagInlineData = 0x10000000;

// ---- Extent tree nodes (12-byte header, 12-byte entries)

constexpr int64_t cEhMagic = 0;
constexpr int64_t cEhEntries = 2;
constexpr int64_t cEhDepth = 6;
constexpr int64_t cEhLength = 12;
constexpr int64_t cEiChildLow = 4;
constexpr int64_t cEiChildHigh = 8;
constexpr int64_t cEeLogical = 0;
constexpr int64_t cEeLength = 4;
constexpr int64_t cEeStartHigh = 6;
constexpr int64_t cEeStartLow = 8;
constexpr int64_t cExtentEntryLength = 12;
constexpr uint32_t cExtentMagic = 0xF30A;
constexpr int32_t cMaxExtentDepth = 5;
// Longer extents are allocated but not yet written; their length is the value less this.
constexpr int64_t cMaxInitializedExtent = 32768;

// ---- Extended attributes inside the inode (inline data lives in "system.data")

constexpr uint32_t cXattrMagic = 0xEA020000;
constexpr int64_t cXaNameLength = 0;
constexpr int64_t cXaNameIndex = 1;
constexpr int64_t cXaValueOffset = 2;
constexpr int64_t cXaValueInode = 4;
constexpr int64_t cXaValueSize = 8;
constexpr int64_t cXaName = 16;
constexpr uint32_t cXattrIndexSystem = 7;
// The prefix "system." is stored as index 7, so an entry holds just this suffix. It has no
// terminating zero on disk, which is why comparisons use sizeof less 1, that is 4.
constexpr const char cInlineDataName[] = "data";

uint64_t U(const TBytes& ABuffer, int64_t AOffset, int64_t ACount)
{
    return GetUIntFromBytes(ABuffer, AOffset, ACount);
}

// Rounds up without adding B - 1 first, so a huge A cannot overflow: 1025 over 1024 gives 1 plus 1
// for the remainder. A divisor of zero or less gives 0 instead of a trap.
int64_t CeilDiv(int64_t A, int64_t B)
{
    return B <= 0 ? 0 : A / B + (A % B != 0 ? 1 : 0);
}

// A * B, or the largest value when the product does not fit.
int64_t SaturatedProduct(int64_t A, int64_t B)
{
    int64_t Result = 0;
    return __builtin_mul_overflow(A, B, &Result) ? std::numeric_limits<int64_t>::max() : Result;
}

// A sum beyond 64 bits becomes the largest value, so a damaged count leads to a position that is
// far too large rather than one that wrapped to a negative number.
int64_t SaturatedSum(int64_t A, int64_t B)
{
    int64_t Result = 0;
    return __builtin_add_overflow(A, B, &Result) ? std::numeric_limits<int64_t>::max() : Result;
}

// The record's own sector size comes first, then the drive list's answer raised to at least 1,
// then 512. Callers divide by the result, so it must stay above zero. The record itself must not
// be null.
int32_t BytesPerSectorOf(PDriveInfo ADriveInfo)
{
    if (ADriveInfo->BytesPerSector > 0)
        return ADriveInfo->BytesPerSector;
    return Drives != nullptr ? std::max(1, Drives->GetBytesPerSector(ADriveInfo)) : 512;
}

// Whether two records name the same data: the drive list may have moved another drive into
// the record a cache entry remembers.
bool IsSameDrive(PDriveInfo ADriveInfo, PDriveInfo AKey, const std::string& ADrive, int64_t AFirstSector)
{
    return ADriveInfo == AKey && ADriveInfo->Drive == ADrive && ADriveInfo->FirstSector == AFirstSector;
}

} // namespace

TExtX::TExtX() = default;

// ---------------------------------------------------------------------------------------------
// The volume and its superblock
// ---------------------------------------------------------------------------------------------

bool TExtX::IsDynamicRevision(const TBytes& buf, int64_t AStart)
{
    // Revision 0 has fixed 128-byte inodes and gives the inode size field no meaning; later
    // revisions store the size there.
    return U(buf, AStart + cSbRevisionLevel, 4) != 0;
}

bool TExtX::HasExtents(const TBytes& buf, int64_t AStart)
{
    return (U(buf, AStart + cSbFeatureIncompat, 4) & cIncompatExtents) != 0;
}

bool TExtX::HasFlexibleBlockGroups(const TBytes& buf, int64_t AStart)
{
    return (U(buf, AStart + cSbFeatureIncompat, 4) & cIncompatFlexBlockGroups) != 0;
}

bool TExtX::HasInodesExtendedAttributes(const TBytes& buf, int64_t AStart)
{
    return (U(buf, AStart + cSbFeatureIncompat, 4) & cIncompatLargeAttributes) != 0;
}

bool TExtX::HasJournal(const TBytes& buf, int64_t AStart)
{
    return (U(buf, AStart + cSbFeatureCompat, 4) & cCompatHasJournal) != 0;
}

// Judges the raw bytes alone and changes no drive record, so it can be tried on arbitrary sectors.
// The order matters: the exponent is bounded before it is used as a shift, and the block size it
// gives bounds the later fields.
bool TExtX::HasSaneGeometry(const TBytes& buf, int64_t AStart)
{
    if (U(buf, AStart + cSbInodeCount, 4) == 0)
        return false;
    const uint64_t LogBlockSize = U(buf, AStart + cSbLogBlockSize, 4);
    // Beyond this test the block size lies between 1024 and 65536; an exponent of 2, for example,
    // gives 4096.
    if (LogBlockSize > cMaxLogBlockSize)
        return false;
    const uint64_t BlockSize = uint64_t(cMinBlockSize) << LogBlockSize;
    const uint64_t BlocksPerGroup = U(buf, AStart + cSbBlocksPerGroup, 4);
    const uint64_t ClustersPerGroup = U(buf, AStart + cSbClustersPerGroup, 4);
    const uint64_t InodesPerGroup = U(buf, AStart + cSbInodesPerGroup, 4);
    // These values become divisors later (groups of blocks, groups of inodes), so a zero is
    // refused here.
    if (BlocksPerGroup == 0 || ClustersPerGroup == 0 || InodesPerGroup == 0)
        return false;
    // One bitmap block maps the clusters and the inodes of a group.
    if (ClustersPerGroup > 8 * BlockSize || InodesPerGroup > 8 * BlockSize)
        return false;
    if (U(buf, AStart + cSbMagic, 2) != cExtMagic)
        return false;
    if (U(buf, AStart + cSbRevisionLevel, 4) > cMaxRevisionLevel)
        return false;
    // Blocks of 4096 bytes allow inodes of 128, 256 and so on up to 4096. For revision 0 the field
    // is not looked at, because its inodes are 128 bytes whatever it holds.
    if (IsDynamicRevision(buf, AStart)) {
        const uint64_t InodeSize = U(buf, AStart + cSbInodeSize, 2);
        if (InodeSize < cMinInodeSize || InodeSize > BlockSize || !IsPowerOfTwo(InodeSize))
            return false;
    }
    return true;
}

// An exception while the bytes are read counts as "no ext volume here", so a caller can probe a
// buffer without a handler of its own.
bool TExtX::IsPartition(const TBytes& buf, int64_t AStart) const
try {
    return HasSaneGeometry(buf, AStart);
} catch (...) {
    return false;
}

// The ext4 features are tested first because an ext4 volume usually has a journal too, and testing
// the journal first would call it ext3. The magic is not tested: bytes of something else also get
// an answer, so IsPartition or GetDriveInfo must have accepted them.
TFileSystem TExtX::GetFileSystem(const TBytes& buf, int64_t AStart) const
try {
    if (HasExtents(buf, AStart) || HasFlexibleBlockGroups(buf, AStart) || HasInodesExtendedAttributes(buf, AStart))
        return fsExt4;
    if (HasJournal(buf, AStart))
        return fsExt3;
    return fsExt2;
} catch (...) {
    return fsUnknown;
}

// Decodes the superblock at AStart into the drive record. True means the geometry is complete
// enough for FillGroups and the inode code; after false the record may hold some new values beside
// old ones. AdditionalCheck adds stricter tests, which the partition search asks for because its
// bytes may be chance matches.
bool TExtX::GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart, bool AdditionalCheck)
try {
    if (ADriveInfo == nullptr)
        return false;
    if (ADriveInfo->BytesPerSector <= 0) {
        ADriveInfo->BytesPerSector = BytesPerSectorOf(ADriveInfo);
        ADriveInfo->DefaultBytesPerSector = ADriveInfo->BytesPerSector;
    }
    const int64_t BytesPerSector = ADriveInfo->BytesPerSector;
    if (U(buf, AStart + cSbMagic, 2) != cExtMagic)
        return false;
    TExtXInfo& Info = ADriveInfo->ExtXInfo;
    const uint64_t LogBlockSize = U(buf, AStart + cSbLogBlockSize, 4);
    if (LogBlockSize > cLogBlockSizeBeyondInt64)
        return false;
    // These stay set when a later test fails.
    Info.TotalInodeCount = static_cast<uint32_t>(U(buf, AStart + cSbInodeCount, 4));
    // An exponent of 21 still gives 2^31; from 22 on the 32-bit field cannot hold the size and
    // gets 0, which IsSystemFilled treats as not filled.
    Info.BlockSize = LogBlockSize < cLogBlockSizeBeyondCardinal ? cMinBlockSize << LogBlockSize : 0;
    Info.BlocksPerGroup = static_cast<uint32_t>(U(buf, AStart + cSbBlocksPerGroup, 4));
    Info.InodesPerGroup = static_cast<uint32_t>(U(buf, AStart + cSbInodesPerGroup, 4));
    Info.LastMountTime = UnixTimeToDateTime(static_cast<double>(U(buf, AStart + cSbMountTime, 4)));
    Info.FirstDataBlock = static_cast<uint32_t>(U(buf, AStart + cSbFirstDataBlock, 4));
    const uint64_t ClustersPerGroup = U(buf, AStart + cSbClustersPerGroup, 4);
    if (Info.BlocksPerGroup == 0 || ClustersPerGroup == 0)
        return false;
    // Past this point the block size and the inodes per group are known to be above zero, which
    // the divisions below rely on.
    if (!HasSaneGeometry(buf, AStart))
        return false;
    const bool Dynamic = IsDynamicRevision(buf, AStart);
    if (AdditionalCheck) {
        if (Info.BlocksPerGroup % 4 != 0 || ClustersPerGroup % 4 != 0)
            return false;
        Info.InodeSize = static_cast<uint16_t>(U(buf, AStart + cSbInodeSize, 2));
        // In the strict mode a revision 0 superblock must itself say 128, while the ordinary mode
        // ignores its field and sets 128.
        if (Dynamic ? (Info.InodeSize < cMinInodeSize || Info.InodeSize > Info.BlockSize)
                    : Info.InodeSize != cRevisionZeroInodeSize)
            return false;
        if (Info.InodesPerGroup % 2 != 0)
            return false;
    } else {
        Info.InodeSize =
            Dynamic ? static_cast<uint16_t>(U(buf, AStart + cSbInodeSize, 2)) : uint16_t(cRevisionZeroInodeSize);
    }
    uint64_t TotalBlocks = U(buf, AStart + cSbBlockCountLow, 4);
    uint64_t FreeBlocks = U(buf, AStart + cSbFreeBlockCountLow, 4);
    // The upper words are read only under the 64-bit flag, since without it they are not part of
    // the count. A low word of 0 with a high word of 1 means 2^32 blocks, or 16 TiB in blocks of
    // 4096 bytes.
    if ((U(buf, AStart + cSbFeatureIncompat, 4) & cIncompat64Bit) != 0) {
        TotalBlocks |= U(buf, AStart + cSbBlockCountHigh, 4) << 32;
        FreeBlocks |= U(buf, AStart + cSbFreeBlockCountHigh, 4) << 32;
        const uint16_t DescriptorSize = static_cast<uint16_t>(U(buf, AStart + cSbDescriptorSize, 2));
        // A stored descriptor size of 0 falls back to the classic 32 bytes, so FillGroups does not
        // divide by zero when it counts the records of a chunk.
        Info.GroupDescriptorsRecordSize = DescriptorSize > 0 ? DescriptorSize : uint16_t(cClassicDescriptorSize);
    } else {
        Info.GroupDescriptorsRecordSize = cClassicDescriptorSize;
    }
    // The volume's bytes must be countable in 64 bits.
    const uint64_t MaxBlocks = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / Info.BlockSize;
    // For blocks of 4096 bytes the limit is 2^51 - 1 blocks. Later code multiplies block numbers
    // below TotalBlockCount by the block size without an overflow test and depends on this
    // refusal.
    if (TotalBlocks > MaxBlocks)
        return false;
    Info.TotalBlockCount = static_cast<int64_t>(TotalBlocks);
    // An absurd free count does not condemn the volume; it is cut to the limit so that the free
    // size in bytes, computed below, still fits.
    Info.FreeBlockCount = static_cast<int64_t>(std::min(FreeBlocks, MaxBlocks));
    // Without the feature the size is 1, which makes each group the first of its own flexible
    // group in FillGroupDataLocation.
    Info.FlexibleBlockGroupsSize = HasFlexibleBlockGroups(buf, AStart)
                                       ? PowerOfTwo(static_cast<int32_t>(U(buf, AStart + cSbLogGroupsPerFlex, 1)))
                                       : 1;
    if (!IsSystemFilled(ADriveInfo) || Info.BlockSize % 512 != 0)
        return false;

    // A sector count the record already has is kept. Without one, the volume's own size is used:
    // 262144 blocks of 4096 bytes over 512-byte sectors give 2097152.
    if (ADriveInfo->SectorsCount <= 0) {
        ADriveInfo->SectorsCount = Info.TotalBlockCount * Info.BlockSize / BytesPerSector;
        ADriveInfo->DefaultSectorsCount = ADriveInfo->SectorsCount;
    }
    Info.InodesExtendedAttributes = HasInodesExtendedAttributes(buf, AStart);
    ADriveInfo->DefaultSectorsPerCluster = Info.BlockSize / BytesPerSector;
    ADriveInfo->aFreeSize = Info.FreeBlockCount * Info.BlockSize;
    // Display text only: the label, or where the volume was last mounted.
    ADriveInfo->VolumeName =
        BytesToString(teUTF8, buf, static_cast<int32_t>(AStart + cSbVolumeName), cSbVolumeNameLength);
    Info.LastMountPath =
        BytesToString(teUTF8, buf, static_cast<int32_t>(AStart + cSbLastMounted), cSbLastMountedLength);
    if (ADriveInfo->VolumeName.empty())
        ADriveInfo->VolumeName = Info.LastMountPath;
    // Just the inode number is taken from the superblock. Without the journal feature the field is
    // left as it was, and GetJournalBlocks reads 0 as "no journal".
    if (HasJournal(buf, AStart))
        Info.Journal.Inode = static_cast<uint32_t>(U(buf, AStart + cSbJournalInode, 4));
    return true;
} catch (...) {
    return false;
}

// Reads the superblock from the drive and hands it to the overload above. The place comes from
// SuperBlockSector, so a record that was set to a copy of the superblock is read through that
// copy.
bool TExtX::GetDriveInfo(PDriveInfo ADriveInfo, bool AFillTable, bool AdditionalCheck)
try {
    if (ADriveInfo == nullptr || General == nullptr)
        return false;
    if (ADriveInfo->BytesPerSector <= 0) {
        ADriveInfo->BytesPerSector = BytesPerSectorOf(ADriveInfo);
        ADriveInfo->DefaultBytesPerSector = ADriveInfo->BytesPerSector;
    }
    const int64_t BytesPerSector = ADriveInfo->BytesPerSector;
    TExtXInfo& Info = ADriveInfo->ExtXInfo;
    // Zero stands for "not chosen yet" and becomes the main superblock's sector: 2 with sectors of
    // 512 bytes, and 0 again with sectors of 4096, where the superblock lies inside the first
    // sector.
    if (Info.SuperBlockSector == 0)
        Info.SuperBlockSector = cSuperblockPosition / BytesPerSector;
    TBytes Buffer;
    // Two sectors cover the 1024 bytes in either case: exactly with 512-byte sectors, and with
    // 4096-byte ones the superblock ends at byte 2048 of the first.
    if (!SetBytesLength(Buffer, 2 * BytesPerSector))
        return false;
    int64_t Sector = 0;
    if (__builtin_add_overflow(ADriveInfo->FirstSector, Info.SuperBlockSector, &Sector))
        return false;
    if (General->ReadSectors(ADriveInfo, Sector, 2, Buffer.data(), true) <= 0)
        return false;
    // The offset inside the buffer is 1024 % 512 = 0 for small sectors and 1024 for sectors of
    // 4096 bytes.
    const bool Result = GetDriveInfo(ADriveInfo, Buffer, cSuperblockPosition % BytesPerSector, AdditionalCheck);
    // The groups are read only after the geometry was accepted, because their number and record
    // size come from it.
    if (Result && AFillTable)
        FillGroups(ADriveInfo, true, Info.Groups);
    return Result;
} catch (...) {
    return false;
}

// Finds how many sectors lie between the volume's beginning and the superblock at AStart, and
// stores that in SuperBlockSector. FirstSector is not changed here; PartRecReadCandidate subtracts
// the distance. Info must already hold the values of the same superblock, since its block size and
// group size are used.
void TExtX::GetFirstSectorFromSuperblock(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart, bool& ACopy)
try {
    if (ADriveInfo == nullptr)
        return;
    // Each superblock names the group it stands in; the main one says 0.
    const uint64_t Group = U(buf, AStart + cSbBlockGroupNumber, 2);
    ACopy = Group != 0;
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    TExtXInfo& Info = ADriveInfo->ExtXInfo;
    if (!ACopy) {
        Info.SuperBlockSector = cSuperblockPosition / BytesPerSector;
        return;
    }
    // A copy begins its group, and groups begin after the first data block.
    const int64_t Block = int64_t(Info.FirstDataBlock) + static_cast<int64_t>(Group) * Info.BlocksPerGroup;
    // With 1024-byte blocks, a first data block of 1 and 8192 blocks per group, the copy of group
    // 1 begins at block 8193, which is sector 16386 for 512-byte sectors.
    Info.SuperBlockSector = SaturatedProduct(Block, Info.BlockSize) / BytesPerSector;
} catch (...) {
}

// Gives the block, counted from the volume's beginning, where the descriptor table starts, or 0
// when it cannot tell. The table follows the superblock that was used, so a volume opened through
// a copy reads the table beside that copy.
uint32_t TExtX::GetMainGroupDescriptorsLocation(PDriveInfo ADriveInfo) const
try {
    if (ADriveInfo == nullptr)
        return 0;
    const TExtXInfo& Info = ADriveInfo->ExtXInfo;
    // The main superblock lies in sector 2, 1 or 0, depending on the sector size. With 1024-byte
    // blocks it fills block 1 and the table starts at block 2; larger blocks hold it inside block
    // 0, so the table starts at block 1.
    if (Info.SuperBlockSector <= 2)
        return Info.BlockSize <= 1024 ? 2 : 1;
    if (Info.BlockSize == 0)
        return 0;
    // The block after the copy's own.
    const int64_t Block = SaturatedProduct(Info.SuperBlockSector, BytesPerSectorOf(ADriveInfo)) / Info.BlockSize + 1;
    // A copy at sector 262144 of 512 bytes lies in block 32768 of 4096 bytes, so its table starts
    // at block 32769. The result is cut to 32 bits for the return type.
    return static_cast<uint32_t>(std::min<int64_t>(Block, std::numeric_limits<uint32_t>::max()));
} catch (...) {
    return 0;
}

// The gate in front of most of the reader: when it returns true, the block size, group sizes,
// inode size, record size and flexible group size can be divided by. It tells that the fields are
// set, not that the groups have been read.
bool TExtX::IsSystemFilled(PDriveInfo ADriveInfo) const
{
    if (ADriveInfo == nullptr)
        return false;
    const TExtXInfo& Info = ADriveInfo->ExtXInfo;
    return Info.TotalInodeCount != 0 && Info.TotalBlockCount != 0 && Info.BlockSize != 0 && Info.BlocksPerGroup != 0 &&
           Info.InodesPerGroup != 0 && Info.InodeSize != 0 && Info.FlexibleBlockGroupsSize != 0 &&
           Info.GroupDescriptorsRecordSize != 0;
}

// The sector counts from the volume's beginning; FirstSector is not added. A block that starts
// inside a sector gives the sector that contains it.
int64_t TExtX::BlockToSector(PDriveInfo ADriveInfo, int64_t ABlock) const
{
    return SaturatedProduct(ABlock, ADriveInfo->ExtXInfo.BlockSize) / BytesPerSectorOf(ADriveInfo);
}

// ---------------------------------------------------------------------------------------------
// Block groups
// ---------------------------------------------------------------------------------------------

bool TExtX::IsSuperblockCopyGroup(uint64_t AGroup)
{
    // Group 0 holds the main superblock. Group 1 is answered here as well because the loop below
    // starts from the bases themselves and would miss the power 0.
    if (AGroup <= 1)
        return true;
    // Each base is raised until it reaches or passes the group: for 49 the threes go 3, 9, 27, 81
    // and miss, the fives go 5, 25, 125 and miss, and the sevens hit at 49. Group 15 is a power of
    // none of them and has no copy.
    for (uint64_t Base : {3u, 5u, 7u}) {
        uint64_t Power = Base;
        while (Power < AGroup)
            Power *= Base;
        if (Power == AGroup)
            return true;
    }
    return false;
}

void TExtX::SetSuperblockCopies(TExtXGroups& AGroups)
{
    // The position in the vector is the group number, so the answer depends on the groups standing
    // in order from 0.
    for (size_t G = 0; G < AGroups.size(); ++G)
        AGroups[G].HasSuperBlockCopy = IsSuperblockCopyGroup(G);
}

// Groups are counted from the first data block: with a first block of 1 and 8192 per group, block
// 8192 is still in group 0 and block 8193 opens group 1. Blocks before the first give -1. The
// result has no upper limit, so callers compare it with the number of groups.
int64_t TExtX::GroupOfBlock(PDriveInfo ADriveInfo, int64_t ABlock) const
{
    const TExtXInfo& Info = ADriveInfo->ExtXInfo;
    if (Info.BlocksPerGroup == 0 || ABlock < int64_t(Info.FirstDataBlock))
        return -1;
    return (ABlock - Info.FirstDataBlock) / Info.BlocksPerGroup;
}

// Rebuilds AGroups from the descriptor table. Records are appended in order, so index and group
// number agree. A failed read ends the loop and keeps the groups found so far, so the vector can
// be shorter than the volume's number of groups and users must check its size. AFillDataBitmap
// also prepares the maps in which scanned blocks are marked.
void TExtX::FillGroups(PDriveInfo ADriveInfo, bool AFillDataBitmap, TExtXGroups& AGroups)
{
    // Declared outside the try block so that the bitmaps can be released after an exception as
    // well.
    uint64_t FreeSum = 0;
    const auto ReleaseBitmapsOfFullVolume = [&] {
        // A volume whose descriptors report no free block at all gets no data-area scan.
        if (AFillDataBitmap && FreeSum == 0) {
            for (TExtXGroup& Group : AGroups)
                TBytes().swap(Group.DataBitmap);
        }
    };
    try {
        AGroups.clear();
        FTotalFolders = 0;
        FAnalyzedFolders = 0;
        if (!IsSystemFilled(ADriveInfo) || General == nullptr)
            return;
        {
            // The runs remembered for this drive were found with the geometry read before.
            std::lock_guard Lock(FLock);
            if (FLastDataBlocks.DriveInfo == ADriveInfo)
                FLastDataBlocks = TLastDataBlocks();
        }
        const TExtXInfo& Info = ADriveInfo->ExtXInfo;
        const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
        // A volume that ends at or before its first data block would give a count of zero or less,
        // so it leaves with an empty vector.
        if (Info.TotalBlockCount > cMaxBlocksForGroups || Info.TotalBlockCount <= int64_t(Info.FirstDataBlock))
            return;
        // A volume of 262144 blocks in groups of 32768 has 8 groups; one block more would open a
        // ninth, which is why the division rounds up.
        const int64_t GroupCount = CeilDiv(Info.TotalBlockCount - Info.FirstDataBlock, Info.BlocksPerGroup);
        if (GroupCount > cMaxGroupCount)
            return;
        const int64_t RecordSize = Info.GroupDescriptorsRecordSize;
        const int64_t DescriptorBytes = GroupCount * RecordSize;
        // This is the length of the table in whole blocks, which each group with a superblock copy
        // also carries. Eight records of 32 bytes take 256 bytes, hence 1 block.
        const uint32_t DescriptorBlocks = static_cast<uint32_t>(CeilDiv(DescriptorBytes, Info.BlockSize));
        const int64_t ChunkBytes = cDescriptorChunkSectors * BytesPerSector;
        const int64_t ChunkCount = CeilDiv(DescriptorBytes, ChunkBytes);
        // The table's first byte; a block smaller than a sector starts inside one.
        const int64_t TableByte = int64_t(GetMainGroupDescriptorsLocation(ADriveInfo)) * Info.BlockSize;
        const int64_t TableSector = TableByte / BytesPerSector;
        const int64_t InSector = TableByte % BytesPerSector;
        // Blocks of 1024 bytes on sectors of 4096 put the table at byte 2048 of sector 0. Each
        // chunk then needs one sector more, or the records at its end would be cut off.
        const int64_t ChunkSectors = cDescriptorChunkSectors + (InSector != 0 ? 1 : 0);
        TBytes Chunk;
        if (!SetBytesLength(Chunk, ChunkSectors * BytesPerSector))
            return;
        // A chunk of 256 sectors of 512 bytes holds 4096 records of 32 bytes or 2048 of 64.
        const int64_t RecordsPerChunk = ChunkBytes / RecordSize;
        const bool LongRecords = RecordSize > cGdShortRecordMax;
        for (int64_t C = 0; C < ChunkCount; ++C) {
            // Clears the previous chunk, so that bytes a short read does not deliver are zeros and
            // not records of other groups. A table location of 0 is then refused by ReadInode.
            std::fill(Chunk.begin(), Chunk.end(), uint8_t(0));
            const int64_t Sector = ADriveInfo->FirstSector + TableSector + C * cDescriptorChunkSectors;
            if (General->ReadSectors(ADriveInfo, Sector, ChunkSectors, Chunk.data(), true) <= 0)
                break;
            for (int64_t J = 0; J < RecordsPerChunk; ++J) {
                const int64_t G = C * RecordsPerChunk + J;
                if (G >= GroupCount)
                    break;
                const int64_t Record = InSector + J * RecordSize;
                TExtXGroup Group;
                Group.HasSuperBlockCopy = IsSuperblockCopyGroup(static_cast<uint64_t>(G));
                // Every group names its own bitmaps and inode table, also inside a flexible group
                // (where they are packed into its first group's blocks).
                Group.BlockBitmapLocation = static_cast<int64_t>(U(Chunk, Record + cGdBlockBitmapLow, 4));
                Group.InodeBitmapLocation = static_cast<int64_t>(U(Chunk, Record + cGdInodeBitmapLow, 4));
                Group.InodesLocation = static_cast<int64_t>(U(Chunk, Record + cGdInodeTableLow, 4));
                uint64_t Directories = U(Chunk, Record + cGdUsedDirectoriesLow, 2);
                if (LongRecords) {
                    Group.BlockBitmapLocation |= static_cast<int64_t>(U(Chunk, Record + cGdBlockBitmapHigh, 4) << 32);
                    Group.InodeBitmapLocation |= static_cast<int64_t>(U(Chunk, Record + cGdInodeBitmapHigh, 4) << 32);
                    Group.InodesLocation |= static_cast<int64_t>(U(Chunk, Record + cGdInodeTableHigh, 4) << 32);
                    // The directory count is kept in two halves of 16 bits: a high half of 1 and a
                    // low half of 5 mean 65541.
                    Directories += 65536 * U(Chunk, Record + cGdUsedDirectoriesHigh, 2);
                }
                FTotalFolders += static_cast<int64_t>(Directories);
                const uint32_t FreeBlocks = static_cast<uint32_t>(U(Chunk, Record + cGdFreeBlocksLow, 2));
                FreeSum += FreeBlocks;
                // The record goes into the vector before the next call, which looks it up there by
                // its number; the local Group is empty of use after the move.
                AGroups.push_back(std::move(Group));
                FillGroupDataLocation(ADriveInfo, AGroups, static_cast<uint32_t>(G), GroupCount, DescriptorBlocks,
                                      FreeBlocks, AFillDataBitmap);
                ProcessMessages();
            }
        }
        ReleaseBitmapsOfFullVolume();
    } catch (...) {
        // Groups appended before the exception stay in the vector, and the rule for a volume
        // without free blocks is applied to them too.
        NoteAnalyseFailure();
        try {
            ReleaseBitmapsOfFullVolume();
        } catch (...) {
            NoteAnalyseFailure();
        }
    }
}

// Works out the first block after the group's own metadata, and if asked sizes a map with one bit
// for each block from there on. The group must already be at index AGroup, with HasSuperBlockCopy
// set. DataLocation is set even when no map is made.
void TExtX::FillGroupDataLocation(PDriveInfo ADriveInfo, TExtXGroups& AGroups, uint32_t AGroup, int64_t AGroupCount,
                                  uint32_t ADescriptorBlocks, uint32_t AFreeBlocks, bool AFillDataBitmap)
{
    const TExtXInfo& Info = ADriveInfo->ExtXInfo;
    const bool IsLastGroup = int64_t(AGroup) == AGroupCount - 1;
    TExtXGroup& Group = AGroups[AGroup];
    const int64_t BlocksPerGroup = Info.BlocksPerGroup;
    const int64_t BlockSize = Info.BlockSize;
    int64_t Blocks = BlocksPerGroup;
    if (IsLastGroup) {
        // The last group holds the remainder: 100000 blocks in groups of 32768 leave 100000 -
        // 98304 = 1696. A remainder of 0 means the last group is full, not empty.
        Blocks = (Info.TotalBlockCount - Info.FirstDataBlock) % BlocksPerGroup;
        if (Blocks == 0)
            Blocks = BlocksPerGroup;
    }
    int64_t Metadata = 0;
    const int64_t FlexSize = Info.FlexibleBlockGroupsSize;
    // With a flexible size of 16, groups 0, 16, 32 and so on are charged with metadata for their
    // fellows; the others count none here except for a superblock copy.
    if (AGroup % FlexSize == 0) {
        int64_t Inodes = Info.InodesPerGroup;
        if (IsLastGroup) {
            Inodes = Info.TotalInodeCount % Info.InodesPerGroup;
            if (Inodes == 0)
                Inodes = Info.InodesPerGroup;
        }
        // For 32768 blocks of 4096 bytes the block bitmap takes 1 block; 8192 inodes take 1 block
        // of bitmap and, at 256 bytes each, 512 blocks of table. That is 514 for one group and
        // 8224 for a flexible group of 16.
        const int64_t BlockBitmap = CeilDiv(CeilDiv(Blocks, 8), BlockSize);
        const int64_t InodeBitmap = CeilDiv(CeilDiv(Inodes, 8), BlockSize);
        const int64_t InodeTable = CeilDiv(Inodes * Info.InodeSize, BlockSize);
        // The first group of a flexible group holds the bitmaps and inode tables of its groups:
        // of as many as the volume has, when it ends inside the flexible group.
        Metadata = SaturatedProduct(BlockBitmap + InodeBitmap + InodeTable, std::min(FlexSize, AGroupCount - AGroup));
    }
    // One block for the superblock itself and the rest for the descriptor table behind it.
    if (Group.HasSuperBlockCopy)
        Metadata = SaturatedSum(Metadata, int64_t(ADescriptorBlocks) + 1);
    const int64_t GroupStart = int64_t(Info.FirstDataBlock) + int64_t(AGroup) * BlocksPerGroup;
    Group.DataLocation = SaturatedSum(GroupStart, Metadata);
    // No map is made for a group whose metadata takes up its blocks, nor for one whose data blocks
    // are counted as free throughout.
    if (!AFillDataBitmap || Metadata >= Blocks || int64_t(AFreeBlocks) >= Blocks - Metadata)
        return;
    // A group that begins beyond the drive's end has no blocks to scan.
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    if (ADriveInfo->SectorsCount > 0 &&
        SaturatedProduct(GroupStart, BlockSize) / BytesPerSector >= ADriveInfo->SectorsCount)
        return;
    SetBytesLength(Group.DataBitmap, (Blocks - Metadata) / 8);
}

// Marks a block as scanned and reports whether it was marked before, so a caller learns in one
// step if the work was already done. Blocks outside the groups, in front of the data area or in a
// group without a map cannot be marked and report false each time.
void TExtX::SetBlockAnalysed(PDriveInfo ADriveInfo, int64_t ABlock, bool& AWasAnalysed)
{
    AWasAnalysed = false;
    if (ADriveInfo == nullptr)
        return;
    const int64_t G = GroupOfBlock(ADriveInfo, ABlock);
    TExtXGroups& Groups = ADriveInfo->ExtXInfo.Groups;
    if (G < 0 || G >= static_cast<int64_t>(Groups.size()))
        return;
    TExtXGroup& Group = Groups[static_cast<size_t>(G)];
    if (Group.DataBitmap.empty() || ABlock < Group.DataLocation)
        return;
    const int64_t Bit = ABlock - Group.DataLocation;
    if (Bit / 8 >= static_cast<int64_t>(Group.DataBitmap.size()))
        return;
    // Bit 10 of the data area is in byte 1 under the mask 4, lowest bit first.
    uint8_t& Byte = Group.DataBitmap[static_cast<size_t>(Bit / 8)];
    const uint8_t Mask = static_cast<uint8_t>(1u << (Bit % 8));
    AWasAnalysed = (Byte & Mask) != 0;
    Byte |= Mask;
}

// The same lookup as in SetBlockAnalysed without the marking. False can also mean that the block
// has no bit, not just that it was not reached yet.
bool TExtX::IsBlockAnalysed(PDriveInfo ADriveInfo, int64_t ABlock) const
{
    if (!IsSystemFilled(ADriveInfo))
        return false;
    const int64_t G = GroupOfBlock(ADriveInfo, ABlock);
    const TExtXGroups& Groups = ADriveInfo->ExtXInfo.Groups;
    if (G < 0 || G >= static_cast<int64_t>(Groups.size()))
        return false;
    const TExtXGroup& Group = Groups[static_cast<size_t>(G)];
    if (Group.DataBitmap.empty() || ABlock < Group.DataLocation)
        return false;
    const int64_t Bit = ABlock - Group.DataLocation;
    if (Bit / 8 >= static_cast<int64_t>(Group.DataBitmap.size()))
        return false;
    return (Group.DataBitmap[static_cast<size_t>(Bit / 8)] >> (Bit % 8) & 1) != 0;
}

// Reads the inode bitmap of one group into its record, on the first request from IsInodeFree. When
// the group or its bitmap's location makes no sense, the bitmap stays as it was, and an empty one
// makes IsInodeFree answer false.
void TExtX::LoadInodeBitmap(PDriveInfo ADriveInfo, uint32_t AGroup)
{
    const TExtXInfo& Info = ADriveInfo->ExtXInfo;
    TExtXGroups& Groups = ADriveInfo->ExtXInfo.Groups;
    if (General == nullptr || AGroup >= Groups.size() || Info.InodesPerGroup > cMaxInodesPerGroupForBitmap)
        return;
    TExtXGroup& Group = Groups[AGroup];
    // Block 0 cannot hold a bitmap, and the upper test keeps the multiplication into bytes below
    // within 64 bits.
    if (Group.InodeBitmapLocation <= 0 || Group.InodeBitmapLocation >= Info.TotalBlockCount)
        return;
    int64_t Inodes = Info.InodesPerGroup;
    // The last group may hold fewer inodes than the others; a remainder of 0 means it is full.
    if (AGroup + 1 == Groups.size() && Info.TotalInodeCount % Info.InodesPerGroup != 0)
        Inodes = Info.TotalInodeCount % Info.InodesPerGroup;
    const int64_t Bytes = CeilDiv(Inodes, 8);
    if (!SetBytesLength(Group.InodeBitmap, Bytes))
        return;
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    const int64_t Position = Group.InodeBitmapLocation * Info.BlockSize;
    const int64_t InSector = Position % BytesPerSector;
    const int64_t PieceBytes = cInodeBitmapPieceSectors * BytesPerSector;
    TBytes Piece;
    // One sector is added to the piece because a bitmap in a block smaller than a sector can start
    // inside one.
    if (!SetBytesLength(Piece, PieceBytes + BytesPerSector))
        return;
    for (int64_t Done = 0; Done < Bytes;) {
        std::fill(Piece.begin(), Piece.end(), uint8_t(0));
        const int64_t Sector = ADriveInfo->FirstSector + (Position + Done) / BytesPerSector;
        General->ReadSectors(ADriveInfo, Sector, cInodeBitmapPieceSectors + (InSector != 0 ? 1 : 0), Piece.data(),
                             true);
        const int64_t Take = std::min(PieceBytes, Bytes - Done);
        // Pieces are whole sectors long, so the offset inside the first sector is the same for
        // each of them. Block 3 of 1024 bytes on sectors of 4096, for example, keeps an offset of
        // 3072.
        std::memcpy(Group.InodeBitmap.data() + Done, Piece.data() + InSector, static_cast<size_t>(Take));
        Done += Take;
        ProcessMessages();
        // A stopped analysis leaves the loop after the current piece, so a long bitmap does not
        // delay the stop.
        if (!ContinueAnalyse)
            break;
    }
}

// A clear bit means free. When nothing is known (no geometry, a number out of range, no bitmap)
// the answer is false, so "not free" also covers "cannot tell". With ALoad false just a bitmap
// already in memory is consulted and the drive is not read.
bool TExtX::IsInodeFree(PDriveInfo ADriveInfo, int64_t AInode, bool ALoad)
{
    if (!IsSystemFilled(ADriveInfo) || AInode < 1)
        return false;
    const TExtXInfo& Info = ADriveInfo->ExtXInfo;
    const int64_t G = (AInode - 1) / Info.InodesPerGroup;
    if (G >= static_cast<int64_t>(Info.Groups.size()))
        return false;
    if (ALoad && Info.Groups[static_cast<size_t>(G)].InodeBitmap.empty())
        LoadInodeBitmap(ADriveInfo, static_cast<uint32_t>(G));
    const TBytes& Bitmap = ADriveInfo->ExtXInfo.Groups[static_cast<size_t>(G)].InodeBitmap;
    // Inode numbers start at 1. With 8192 inodes per group, inode 8192 is bit 8191 of group 0 and
    // inode 8193 is bit 0 of group 1.
    const int64_t Bit = (AInode - 1) % Info.InodesPerGroup;
    if (Bit / 8 >= static_cast<int64_t>(Bitmap.size()))
        return false;
    return (Bitmap[static_cast<size_t>(Bit / 8)] >> (Bit % 8) & 1) == 0;
}

// ---------------------------------------------------------------------------------------------
// Inodes, block maps and extent trees
// ---------------------------------------------------------------------------------------------

bool TExtX::ReadInode(PDriveInfo ADriveInfo, uint32_t AInode, TAnalyzedInode& AInodeInfo)
{
    if (!IsSystemFilled(ADriveInfo) || AInode == 0)
        return false;
    const TExtXInfo& Info = ADriveInfo->ExtXInfo;
    const int64_t G = (int64_t(AInode) - 1) / Info.InodesPerGroup;
    const int64_t Index = (int64_t(AInode) - 1) % Info.InodesPerGroup;
    if (G >= static_cast<int64_t>(Info.Groups.size()))
        return false;
    // Block 0 never holds an inode table: a descriptor that says so was not read.
    const int64_t Table = Info.Groups[static_cast<size_t>(G)].InodesLocation;
    if (Table <= 0 || Table >= Info.TotalBlockCount)
        return false;
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    // For a table at block 100 of 4096 bytes and inodes of 256, index 11 gives byte 409600 + 2816
    // = 412416, which is sector 805 at offset 256. The table test above keeps the first product
    // within 64 bits.
    const int64_t Position = Table * Info.BlockSize + Index * Info.InodeSize;
    const int64_t InSector = Position % BytesPerSector;
    // The offset is included in the count because an inode may begin late in a sector and end in
    // the next.
    const int64_t Count = CeilDiv(InSector + Info.InodeSize, BytesPerSector);
    TBytes Inode;
    if (!GetInodeSectors(ADriveInfo, Position / BytesPerSector, static_cast<int32_t>(Count), Inode, InSector,
                         Info.InodeSize))
        return false;
    return ParseInode(ADriveInfo, Inode, 0, AInodeInfo);
}

// Serves an inode from cached windows of the inode tables, since neighbouring inodes tend to be
// asked for one after another. ASector counts from the volume's beginning and AInodeOffset from
// that sector's first byte; AInode receives exactly AInodeSize bytes. The lock is held during the
// disk read as well, so two threads cannot fill or replace a slot at the same time.
bool TExtX::GetInodeSectors(PDriveInfo ADriveInfo, int64_t ASector, int32_t ACount, TBytes& AInode,
                            int64_t AInodeOffset, int64_t AInodeSize)
{
    if (General == nullptr || ACount <= 0)
        return false;
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    std::lock_guard Lock(FLock);
    // Rebases the offset from the requested sector to the window's first one: a request for sector
    // 105 in a window from sector 100 begins 5 sectors further into the buffer.
    const auto CopyOut = [&](const TLastInodeData& ASlot) {
        const int64_t From = (ASector - ASlot.Sector) * BytesPerSector + AInodeOffset;
        if (!SetBytesLength(AInode, AInodeSize))
            return false;
        std::memcpy(AInode.data(), ASlot.buf.data() + From, static_cast<size_t>(AInodeSize));
        return true;
    };
    const std::pair<PDriveInfo, int64_t> Key(ADriveInfo, ASector);
    // The index is ordered by drive and first sector, so one step back from the upper bound gives
    // the nearest window that starts at or before the request. With windows at 100 and 500, a
    // request for 300 tests the one at 100.
    auto Found = FInodeDataIndex.upper_bound(Key);
    if (Found != FInodeDataIndex.begin()) {
        --Found;
        // The step back can land on the last window of another drive, which must not be used.
        if (Found->first.first == ADriveInfo) {
            TLastInodeData& Slot = FLastInodeDatas[static_cast<size_t>(Found->second)];
            if (!IsSameDrive(ADriveInfo, Slot.DriveInfo, Slot.Drive, Slot.FirstSector)) {
                // The record now holds another drive: what the slot holds is not its data.
                Slot.DriveInfo = nullptr;
                FInodeDataIndex.erase(Found);
            } else if (Slot.Sector <= ASector &&
                       Slot.Sector + static_cast<int64_t>(Slot.buf.size()) / BytesPerSector >= ASector + ACount) {
                return CopyOut(Slot);
            }
        }
    }
    // A miss reads a whole window of the table, but nothing past the drive's end.
    int64_t Sectors = std::max<int64_t>(ACount, cInodeCacheSectors);
    // The window is shortened at the drive's end but not below the sectors asked for, so the
    // requested inode is still attempted.
    if (ADriveInfo->SectorsCount > 0 && ASector + Sectors > ADriveInfo->SectorsCount)
        Sectors = std::max<int64_t>(ACount, ADriveInfo->SectorsCount - ASector);
    int32_t SlotNumber = 0;
    // Slots are added up to the limit; after that they are overwritten in turn.
    if (FLastInodeDatas.size() < static_cast<size_t>(cInodeCacheSlots)) {
        FLastInodeDatas.emplace_back();
        SlotNumber = static_cast<int32_t>(FLastInodeDatas.size()) - 1;
    } else {
        SlotNumber = FLastInodeDataNumber;
        FLastInodeDataNumber = (FLastInodeDataNumber + 1) % cInodeCacheSlots;
    }
    TLastInodeData& Slot = FLastInodeDatas[static_cast<size_t>(SlotNumber)];
    // The index entry of the old content must go before the slot is reused, or a later lookup
    // would find another drive's or sector's bytes. The number is compared because the same key
    // may by now belong to a different slot.
    if (Slot.DriveInfo != nullptr || !Slot.buf.empty()) {
        const auto Old = FInodeDataIndex.find({Slot.DriveInfo, Slot.Sector});
        if (Old != FInodeDataIndex.end() && Old->second == SlotNumber)
            FInodeDataIndex.erase(Old);
    }
    // The slot has no owner until the read succeeds, so a failure below cannot leave it looking
    // valid.
    Slot.DriveInfo = nullptr;
    Slot.Sector = 0;
    if (!SetBytesLength(Slot.buf, Sectors * BytesPerSector)) {
        TBytes().swap(Slot.buf);
        return false;
    }
    std::fill(Slot.buf.begin(), Slot.buf.end(), uint8_t(0));
    if (General->ReadSectors(ADriveInfo, ADriveInfo->FirstSector + ASector, Sectors, Slot.buf.data(), true) <= 0) {
        Slot.buf.clear();
        return false;
    }
    Slot.DriveInfo = ADriveInfo;
    Slot.Drive = ADriveInfo->Drive;
    Slot.FirstSector = ADriveInfo->FirstSector;
    Slot.Sector = ASector;
    // Entered in the index last, after the content and its owner are complete.
    FInodeDataIndex[Key] = SlotNumber;
    return CopyOut(Slot);
}

// Reads one block for the map parsers. ABuffer may be filled even when the result is false: a
// single unreadable sector makes the block count as failed, because its zeros would be taken for
// holes in an indirect block.
bool TExtX::ReadBlock(PDriveInfo ADriveInfo, int64_t ABlock, TBytes& ABuffer)
{
    if (General == nullptr)
        return false;
    const TExtXInfo& Info = ADriveInfo->ExtXInfo;
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    const int64_t Position = SaturatedProduct(ABlock, Info.BlockSize);
    const int64_t InSector = Position % BytesPerSector;
    const int64_t Sectors = CeilDiv(InSector + Info.BlockSize, BytesPerSector);
    TBytes Read;
    // A block made of whole sectors is read straight into the caller's buffer. One that starts or
    // ends inside a sector goes through a larger buffer and is copied out.
    TBytes& Target = (InSector == 0 && Sectors * BytesPerSector == Info.BlockSize) ? ABuffer : Read;
    if (!SetBytesLength(Target, Sectors * BytesPerSector))
        return false;
    std::fill(Target.begin(), Target.end(), uint8_t(0));
    TReadStatus Status;
    const int32_t Got = General->ReadSectors(ADriveInfo, ADriveInfo->FirstSector + Position / BytesPerSector, Sectors,
                                             Target.data(), true, &Status);
    if (&Target == &Read) {
        if (!SetBytesLength(ABuffer, Info.BlockSize))
            return false;
        std::memcpy(ABuffer.data(), Read.data() + InSector, Info.BlockSize);
    }
    return Got > 0 && Status.Unreadable.empty();
}

// Turns the bytes of one inode, from its table or from a copy in the journal, into a
// TAnalyzedInode. It returns false without touching AInodeInfo when the geometry is unknown or the
// type is not a directory, file or link. A damaged block map does not make it return false; that
// shows in MapComplete.
bool TExtX::ParseInode(PDriveInfo ADriveInfo, const TBytes& AData, int64_t AOffset, TAnalyzedInode& AInodeInfo)
{
    if (!IsSystemFilled(ADriveInfo))
        return false;
    const TExtXInfo& Info = ADriveInfo->ExtXInfo;
    const uint64_t Type = U(AData, AOffset + cInMode, 2) & cModeTypeMask;
    TFileType FileType = ftUnknown;
    if (Type == cModeDirectory)
        FileType = ftDirectory;
    else if (Type == cModeRegularFile)
        FileType = ftRegularFile;
    else if (Type == cModeSymbolicLink)
        FileType = ftSymbolicLink;
    else
        return false;
    AInodeInfo = TAnalyzedInode();
    AInodeInfo.FileType = FileType;
    uint64_t Size = U(AData, AOffset + cInSizeLow, 4);
    if (Info.InodeSize > cInSizeHigh)
        Size |= U(AData, AOffset + cInSizeHigh, 4) << 32;
    // A size with the top bit set would turn negative in the signed field, so it is cut to the
    // largest value.
    AInodeInfo.Size = static_cast<int64_t>(std::min<uint64_t>(Size, std::numeric_limits<int64_t>::max()));
    // The times are read whatever the volume's features (large attribute values in inodes of
    // their own move nothing of the inode's base).
    AInodeInfo.dtAccessed = UnixTimeToDateTime(static_cast<double>(U(AData, AOffset + cInAccessTime, 4)));
    AInodeInfo.dtInodeChanged = UnixTimeToDateTime(static_cast<double>(U(AData, AOffset + cInChangeTime, 4)));
    AInodeInfo.dtModified = UnixTimeToDateTime(static_cast<double>(U(AData, AOffset + cInModificationTime, 4)));
    // The creation time takes bytes 144 to 147. An extra size of 32 reaches to 160 and includes
    // it, one of 16 ends at 144 and does not. The inode size is tested first, so a 128-byte inode
    // is not read past its end.
    if (Info.InodeSize >= cInCreationTime + 4 &&
        cInExtraSize + static_cast<int64_t>(U(AData, AOffset + cInExtraSize, 2)) >= cInCreationTime + 4)
        AInodeInfo.dtCreated = UnixTimeToDateTime(static_cast<double>(U(AData, AOffset + cInCreationTime, 4)));
    const uint64_t Flags = U(AData, AOffset + cInFlags, 4);
    // The buffer can be shorter than the inode size, for instance when a journal copy is cut off;
    // the copies below stay inside what is there.
    const int64_t InodeLength =
        std::max<int64_t>(0, std::min<int64_t>(Info.InodeSize, static_cast<int64_t>(AData.size()) - AOffset));
    if ((Flags & cFlagInlineData) != 0) {
        // The bytes are in the inode; its map area is data, not block numbers.
        ParseInlineData(AData, AOffset, InodeLength, AInodeInfo);
        return true;
    }
    // A link's data is its target. A target shorter than the map area is kept in it (a fast link,
    // as e2fsprogs decides it: by the size alone); a longer one lies in blocks, like a file's data.
    if (FileType == ftSymbolicLink && AInodeInfo.Size < cInMapLength) {
        AInodeInfo.HasInlineData = true;
        const int64_t Held = std::min<int64_t>(AInodeInfo.Size, std::max<int64_t>(0, InodeLength - cInMap));
        if (Held > 0)
            AInodeInfo.InlineData.assign(AData.begin() + AOffset + cInMap, AData.begin() + AOffset + cInMap + Held);
        return true;
    }
    // A file of 10000 bytes needs 3 blocks of 4096. Remaining starts from this and ends the
    // parsing, so map entries behind the file's end are not followed.
    const int64_t Needed = CeilDiv(AInodeInfo.Size, Info.BlockSize);
    TMapParse Parse;
    Parse.Drive = ADriveInfo;
    Parse.Remaining = Needed;
    Parse.Runs = &AInodeInfo.DataBlocks;
    if ((Flags & cFlagExtents) != 0) {
        // The root lies in the 60 bytes of the inode itself. The -1 says there is no parent node
        // to limit its depth.
        ParseExtentNode(Parse, AData, AOffset + cInMap, std::min<int64_t>(cInMapLength, InodeLength - cInMap), -1);
    } else if (ParseBlockList(Parse, AData, AOffset + cInMap, cDirectBlocks) &&
               ParseIndirectBlock(Parse, static_cast<int64_t>(U(AData, AOffset + cInSingleIndirect, 4))) &&
               ParseDoubleIndirectBlock(Parse, static_cast<int64_t>(U(AData, AOffset + cInDoubleIndirect, 4)))) {
        ParseTripleIndirectBlock(Parse, static_cast<int64_t>(U(AData, AOffset + cInTripleIndirect, 4)));
    }
    // A damaged map keeps the runs found before the damage and gets no closing hole, so a read
    // ends there instead of going on with zeros.
    AInodeInfo.MapComplete = !Parse.Damaged;
    // A map that ends before the file does (mke2fs -d leaves such files) ends in a hole.
    // The hole is no longer than the volume itself: a size word damaged into terabytes must not
    // make every read of the file a read of terabytes of zeros (the file then reads short).
    if (!Parse.Damaged && Parse.Position < Needed)
        AddHole(Parse, Needed - Parse.Position);
    if (!AInodeInfo.DataBlocks.empty() && AInodeInfo.DataBlocks.back().Start == 0)
        AInodeInfo.DataBlocks.back().Count = std::min(AInodeInfo.DataBlocks.back().Count, Info.TotalBlockCount);
    return true;
}

// Collects a file stored in its inode: up to 60 bytes from the map area, then the rest from the
// inode's attributes. When the attribute cannot be found, InlineData stays shorter than the size,
// and ReadData returns just what is held.
void TExtX::ParseInlineData(const TBytes& AData, int64_t AOffset, int64_t AInodeLength, TAnalyzedInode& AInodeInfo)
{
    AInodeInfo.HasInlineData = true;
    const int64_t InMap =
        std::min<int64_t>({AInodeInfo.Size, cInMapLength, std::max<int64_t>(0, AInodeLength - cInMap)});
    if (InMap > 0)
        AInodeInfo.InlineData.assign(AData.begin() + AOffset + cInMap, AData.begin() + AOffset + cInMap + InMap);
    if (AInodeInfo.Size <= cInMapLength || AInodeLength <= cInExtraSize + 2)
        return;
    // The rest is the value of the attribute "system.data" in the inode's attribute area, which
    // follows the inode's extra fields: a magic number, then entries whose value offsets count
    // from the first entry.
    const int64_t Limit = AOffset + AInodeLength;
    // With an extra size of 32 the area begins at byte 160 of the inode and its first entry at
    // 164, after the magic.
    const int64_t Area = AOffset + cInExtraSize + static_cast<int64_t>(U(AData, AOffset + cInExtraSize, 2));
    if (Area + 4 > Limit || U(AData, Area, 4) != cXattrMagic)
        return;
    const int64_t First = Area + 4;
    for (int64_t Entry = First; Entry + cXaName <= Limit;) {
        // Four zero bytes mark the end of the entries.
        if (U(AData, Entry, 4) == 0)
            break;
        const int64_t NameLength = static_cast<int64_t>(U(AData, Entry + cXaNameLength, 1));
        if (Entry + cXaName + NameLength > Limit)
            break;
        // The value inode must be 0, which means the value lies in this area and not in an inode
        // of its own.
        const bool IsData =
            U(AData, Entry + cXaNameIndex, 1) == cXattrIndexSystem &&
            NameLength == int64_t(sizeof(cInlineDataName) - 1) &&
            std::memcmp(AData.data() + Entry + cXaName, cInlineDataName, sizeof(cInlineDataName) - 1) == 0 &&
            U(AData, Entry + cXaValueInode, 4) == 0;
        if (IsData) {
            const int64_t Start = First + static_cast<int64_t>(U(AData, Entry + cXaValueOffset, 2));
            // The value is limited by its own length, by what the file still lacks after the first
            // 60 bytes and by the inode's end. An offset beyond the end makes this negative, and
            // nothing is copied.
            const int64_t Take = std::min<int64_t>({static_cast<int64_t>(U(AData, Entry + cXaValueSize, 4)),
                                                    AInodeInfo.Size - cInMapLength, Limit - Start});
            if (Take > 0)
                AInodeInfo.InlineData.insert(AInodeInfo.InlineData.end(), AData.begin() + Start,
                                             AData.begin() + Start + Take);
            break;
        }
        // Entries are padded to 4 bytes: a name of 4 gives 20, a name of 5 is rounded from 21 to
        // 24. The step is at least 16, so the loop moves on even for an empty name.
        Entry += (cXaName + NameLength + 3) & ~int64_t(3);
    }
}

// Appends one block in file order and joins it to the last run where it can. Blocks 100, 101, 0,
// 0, 102 become the runs (100, 2), (0, 2) and (102, 1). Holes are stored as runs because the file
// offset of a later run is the sum of the lengths before it.
void TExtX::AddBlock(TMapParse& AParse, int64_t ABlock)
{
    TDataBlocks& Runs = *AParse.Runs;
    if (!Runs.empty()) {
        TDataBlock& Last = Runs.back();
        if ((Last.Start == 0 && ABlock == 0) || (Last.Start != 0 && ABlock != 0 && ABlock == Last.Start + Last.Count)) {
            ++Last.Count;
            ++AParse.Position;
            return;
        }
    }
    Runs.push_back({ABlock, 1});
    ++AParse.Position;
}

// Moves Position on but leaves Remaining alone; a caller that counts the hole against the file
// must do that itself, as ParseIndirectLevel does.
void TExtX::AddHole(TMapParse& AParse, int64_t ACount)
{
    TDataBlocks& Runs = *AParse.Runs;
    if (!Runs.empty() && Runs.back().Start == 0)
        Runs.back().Count = SaturatedSum(Runs.back().Count, ACount);
    else
        Runs.push_back({0, ACount});
    AParse.Position = SaturatedSum(AParse.Position, ACount);
}

// Takes up to ACount block numbers from a list. True means the list was used up and the file may
// go on in the next part of the map; false means stop, because the file is complete or Damaged was
// set.
bool TExtX::ParseBlockList(TMapParse& AParse, const TBytes& AData, int64_t AOffset, int64_t ACount)
{
    const int64_t TotalBlocks = AParse.Drive->ExtXInfo.TotalBlockCount;
    for (int64_t I = 0; I < ACount; ++I) {
        if (AParse.Remaining < 1)
            return false;
        const int64_t Block = static_cast<int64_t>(U(AData, AOffset + 4 * I, 4));
        // A file cannot map more blocks than the volume has. Counting the nonzero ones ends a map
        // whose indirect blocks repeat each other, even though each single number is in range.
        if (Block >= TotalBlocks || (Block != 0 && ++AParse.MappedBlocks > TotalBlocks)) {
            AParse.Damaged = true;
            return false;
        }
        AddBlock(AParse, Block);
        --AParse.Remaining;
        ProcessMessages();
    }
    return true;
}

// Follows an indirect block of level 1, 2 or 3, calling itself until level 1, which is a plain
// list of data blocks. The result has the same meaning as in ParseBlockList.
bool TExtX::ParseIndirectLevel(TMapParse& AParse, int64_t ABlock, int32_t ALevel)
{
    if (AParse.Remaining < 1)
        return false;
    const TExtXInfo& Info = AParse.Drive->ExtXInfo;
    const int64_t PerBlock = Info.BlockSize / 4;
    // Counts the file blocks one pointer of this level stands for: with 1024 numbers in a block of
    // 4096 bytes, 1024 at level 1 and 1048576 at level 2.
    int64_t Span = 1;
    for (int32_t L = 0; L < ALevel; ++L)
        Span = SaturatedProduct(Span, PerBlock);
    if (ABlock == 0) {
        // A zero pointer leaves out its whole subtree, so it becomes one hole of that span, cut to
        // what the file still needs, without a read.
        const int64_t Hole = std::min(AParse.Remaining, Span);
        AddHole(AParse, Hole);
        AParse.Remaining -= Hole;
        return true;
    }
    TBytes Block;
    if (ABlock >= Info.TotalBlockCount || !ReadBlock(AParse.Drive, ABlock, Block)) {
        AParse.Damaged = true;
        return false;
    }
    if (ALevel == 1)
        return ParseBlockList(AParse, Block, 0, PerBlock);
    for (int64_t I = 0; I < PerBlock; ++I) {
        if (AParse.Remaining < 1)
            return false;
        const int64_t Next = static_cast<int64_t>(U(Block, 4 * I, 4));
        if (Next >= Info.TotalBlockCount) {
            AParse.Damaged = true;
            return false;
        }
        if (!ParseIndirectLevel(AParse, Next, ALevel - 1))
            return false;
        ProcessMessages();
    }
    return true;
}

bool TExtX::ParseIndirectBlock(TMapParse& AParse, int64_t ABlock)
{
    return ParseIndirectLevel(AParse, ABlock, 1);
}

bool TExtX::ParseDoubleIndirectBlock(TMapParse& AParse, int64_t ABlock)
{
    return ParseIndirectLevel(AParse, ABlock, 2);
}

// With blocks of 4096 bytes this level spans 1024 x 1024 x 1024 blocks, or 4 TiB of file.
bool TExtX::ParseTripleIndirectBlock(TMapParse& AParse, int64_t ABlock)
{
    return ParseIndirectLevel(AParse, ABlock, 3);
}

// The entry count is passed on as stored; the callers test each entry against the node's end. A
// tree may be at most 5 levels deep below its root.
bool TExtX::ReadExtentHeader(const TBytes& AData, int64_t AOffset, int32_t& AEntries, int32_t& ADepth)
{
    if (U(AData, AOffset + cEhMagic, 2) != cExtentMagic)
        return false;
    AEntries = static_cast<int32_t>(U(AData, AOffset + cEhEntries, 2));
    ADepth = static_cast<int32_t>(U(AData, AOffset + cEhDepth, 2));
    return ADepth <= cMaxExtentDepth;
}

// Walks one node of the tree, from the inode or from a block, and goes down through
// ReadExtentBlock. False ends the whole walk, either because the file is complete or because
// Damaged was set. A child must be less deep than its parent (below a node of depth 2 just 1 or 0
// is accepted), which bounds the recursion.
bool TExtX::ParseExtentNode(TMapParse& AParse, const TBytes& AData, int64_t AOffset, int64_t ALength, int32_t AMaxDepth)
{
    int32_t Entries = 0;
    int32_t Depth = 0;
    if (!ReadExtentHeader(AData, AOffset, Entries, Depth) || (AMaxDepth >= 0 && Depth >= AMaxDepth)) {
        AParse.Damaged = true;
        return false;
    }
    const int64_t At = AOffset + cEhLength;
    // A node's entry count may claim more than fits, so entries are checked against the node's
    // length and the buffer's, whichever is less.
    const int64_t End = std::min<int64_t>(AOffset + ALength, static_cast<int64_t>(AData.size()));
    if (Depth == 0)
        return ParseExtentLeaf(AParse, AData, At, End, Entries);
    for (int32_t I = 0; I < Entries; ++I) {
        if (AParse.Remaining < 1)
            return false;
        const int64_t Entry = At + cExtentEntryLength * I;
        if (Entry + cExtentEntryLength > End) {
            AParse.Damaged = true;
            return false;
        }
        // The child's block number has 48 bits, the upper 16 stored apart. The logical block in an
        // index entry is not read, since the leaves carry their own positions.
        const int64_t Child =
            static_cast<int64_t>(U(AData, Entry + cEiChildLow, 4) | U(AData, Entry + cEiChildHigh, 2) << 32);
        if (!ReadExtentBlock(AParse, Child, Depth))
            return false;
        ProcessMessages();
    }
    return true;
}

bool TExtX::ReadExtentBlock(TMapParse& AParse, int64_t ABlock, int32_t AMaxDepth)
{
    const TExtXInfo& Info = AParse.Drive->ExtXInfo;
    // A tree block is met once; a second visit is a loop or a shared child of a damaged tree.
    TBytes Block;
    // The range is tested first, then the visit is recorded, and only then is the block read, so a
    // repeated node costs no second read.
    if (ABlock < 0 || ABlock >= Info.TotalBlockCount || !AParse.VisitedNodes.insert(ABlock).second ||
        !ReadBlock(AParse.Drive, ABlock, Block)) {
        AParse.Damaged = true;
        return false;
    }
    return ParseExtentNode(AParse, Block, 0, Info.BlockSize, AMaxDepth);
}

// Turns the extents of a leaf into runs. Gaps between them become holes in AddExtent, which
// compares each extent's logical start with the position reached.
bool TExtX::ParseExtentLeaf(TMapParse& AParse, const TBytes& AData, int64_t AAt, int64_t AEnd, int32_t ACount)
{
    const int64_t TotalBlocks = AParse.Drive->ExtXInfo.TotalBlockCount;
    if (ACount == 0) {
        // The rest of the file is one hole.
        AddExtent(AParse, 0, 0, AParse.Remaining);
        AParse.Remaining = 0;
        return false;
    }
    for (int32_t I = 0; I < ACount; ++I) {
        if (AParse.Remaining < 1)
            return false;
        const int64_t Entry = AAt + cExtentEntryLength * I;
        if (Entry + cExtentEntryLength > AEnd) {
            AParse.Damaged = true;
            return false;
        }
        const int64_t Logical = static_cast<int64_t>(U(AData, Entry + cEeLogical, 4));
        int64_t Length = static_cast<int64_t>(U(AData, Entry + cEeLength, 2));
        // The limit itself still counts as written: 32768 is a full extent with data, while 32769
        // means 1 unwritten block and 40000 means 7232.
        if (Length <= cMaxInitializedExtent) {
            const int64_t Physical =
                static_cast<int64_t>(U(AData, Entry + cEeStartLow, 4) | U(AData, Entry + cEeStartHigh, 2) << 32);
            // The length is compared with what is left after Physical, so the test cannot
            // overflow. As in ParseBlockList, the running total of mapped blocks is held to the
            // volume's size.
            if (Physical >= TotalBlocks || Length > TotalBlocks - Physical ||
                (Physical != 0 && (AParse.MappedBlocks += Length) > TotalBlocks)) {
                AParse.Damaged = true;
                return false;
            }
            if (Length > 0)
                AddExtent(AParse, Logical, Physical, Length);
        } else {
            // Allocated but never written: reads as zeros.
            Length -= cMaxInitializedExtent;
            AddExtent(AParse, Logical, 0, Length);
        }
        // Gaps filled by AddExtent are not taken off here. ParseInode therefore compares Position,
        // not Remaining, when it decides whether the file needs a closing hole.
        AParse.Remaining -= Length;
        ProcessMessages();
    }
    return true;
}

// Adds a run at its logical place. At position 4, an extent of 5 blocks with logical start 10
// first adds a hole of 6, and the position becomes 15. A physical start of 0 adds zeros, joined to
// a hole in front of it.
void TExtX::AddExtent(TMapParse& AParse, int64_t ALogical, int64_t APhysical, int64_t ACount)
{
    if (AParse.Position < ALogical)
        AddHole(AParse, ALogical - AParse.Position);
    TDataBlocks& Runs = *AParse.Runs;
    if (!Runs.empty()) {
        TDataBlock& Last = Runs.back();
        if ((APhysical == 0 && Last.Start == 0) ||
            (APhysical > 0 && Last.Start != 0 && APhysical == Last.Start + Last.Count)) {
            Last.Count += ACount;
            AParse.Position = SaturatedSum(AParse.Position, ACount);
            return;
        }
    }
    // An extent that begins before the position reached (overlapping, out of order) follows on.
    Runs.push_back({APhysical, ACount});
    AParse.Position = SaturatedSum(AParse.Position, ACount);
}

// ---------------------------------------------------------------------------------------------
// File data, fragments and size on disk
// ---------------------------------------------------------------------------------------------

std::shared_ptr<const TExtX::TAnalyzedInode> TExtX::GetDataBlocks(PDriveInfo ADriveInfo, const TFile& AFile)
{
    // The result is shared, so a caller can go on using it after another file has replaced the
    // remembered one. Null means the inode could not be read or parsed.
    if (!IsSystemFilled(ADriveInfo))
        return nullptr;
    // For ext files FirstCluster carries the inode number; 0 is not a valid one, and the field in
    // the volume has 32 bits.
    const int64_t Number = AFile.FileInfo.FirstCluster;
    if (Number < 1 || Number > int64_t(std::numeric_limits<uint32_t>::max()))
        return nullptr;
    const uint32_t Inode = static_cast<uint32_t>(Number);
    // A position above zero means the file is described by an older copy of its inode inside the
    // journal, so it is part of the cache key: the same inode number can have different contents.
    const int64_t JournalPosition = std::max<int64_t>(0, AFile.FileInfo.JournalPosition);
    {
        // The lock ends with this block because the read below takes it again in GetInodeSectors.
        // Two threads may thus parse the same inode, and the later result is kept.
        std::lock_guard Lock(FLock);
        const TLastDataBlocks& Last = FLastDataBlocks;
        if (Last.InodeInfo && Last.Inode == Inode && Last.JournalPosition == JournalPosition &&
            IsSameDrive(ADriveInfo, Last.DriveInfo, Last.Drive, Last.FirstSector))
            return Last.InodeInfo;
    }
    auto Info = std::make_shared<TAnalyzedInode>();
    bool Read = false;
    if (JournalPosition > 0) {
        TBytes Copy;
        ReadJournalData(ADriveInfo, Copy, JournalPosition, ADriveInfo->ExtXInfo.InodeSize);
        Read = !Copy.empty() && ParseInode(ADriveInfo, Copy, 0, *Info);
    } else {
        Read = ReadInode(ADriveInfo, Inode, *Info);
    }
    if (!Read)
        return nullptr;
    std::lock_guard Lock(FLock);
    FLastDataBlocks = {ADriveInfo, ADriveInfo->Drive, ADriveInfo->FirstSector, Inode, JournalPosition, Info};
    return Info;
}

// The journal's own map is remembered apart from FLastDataBlocks, so reading an inode copy from
// the journal does not push out the file remembered there.
std::shared_ptr<const TExtX::TAnalyzedInode> TExtX::GetJournalBlocks(PDriveInfo ADriveInfo)
{
    const uint32_t Inode = ADriveInfo->ExtXInfo.Journal.Inode;
    if (Inode == 0)
        return nullptr;
    {
        std::lock_guard Lock(FLock);
        const TLastDataBlocks& Last = FJournalBlocks;
        if (Last.InodeInfo && Last.Inode == Inode &&
            IsSameDrive(ADriveInfo, Last.DriveInfo, Last.Drive, Last.FirstSector))
            return Last.InodeInfo;
    }
    auto Info = std::make_shared<TAnalyzedInode>();
    if (!ReadInode(ADriveInfo, Inode, *Info))
        return nullptr;
    std::lock_guard Lock(FLock);
    FJournalBlocks = {ADriveInfo, ADriveInfo->Drive, ADriveInfo->FirstSector, Inode, 0, Info};
    return Info;
}

void TExtX::ReadJournalData(PDriveInfo ADriveInfo, TBytes& AResult, int64_t AStart, int64_t ASize)
{
    AResult.clear();
    const TExtXJournal& Journal = ADriveInfo->ExtXInfo.Journal;
    if (Journal.Inode == 0 || AStart < 0 || ASize <= 0 || AStart >= Journal.Size)
        return;
    const std::shared_ptr<const TAnalyzedInode> Info = GetJournalBlocks(ADriveInfo);
    if (Info)
        ReadData(ADriveInfo, *Info, AStart, std::min(ASize, Journal.Size - AStart), 0, AResult);
}

// Appends exactly ACount bytes, starting APosition bytes into the volume. Unreadable sectors do
// not change that number, so the data of later runs keeps its right offset in the file. General
// must not be null here.
bool TExtX::AppendVolumeBytes(PDriveInfo ADriveInfo, int64_t APosition, int64_t ACount, int32_t IncDataSector,
                              TBytes& AResult)
{
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    const int64_t InSector = APosition % BytesPerSector;
    const int64_t Sectors = CeilDiv(InSector + ACount, BytesPerSector);
    const size_t Old = AResult.size();
    // The new bytes start as zeros: what a read cannot deliver stays zero, never stale.
    AResult.resize(Old + static_cast<size_t>(Sectors * BytesPerSector));
    const int64_t Sector =
        SaturatedSum(SaturatedSum(ADriveInfo->FirstSector, APosition / BytesPerSector), int64_t(IncDataSector));
    // A sector that cannot be read stays zero and is reported to the read scopes of the caller
    // (the recovery counts it as not recovered).
    TReadStatus Status;
    General->ReadSectors(ADriveInfo, Sector, Sectors, AResult.data() + Old, true, &Status);
    // The read begins at a sector boundary, so the wanted bytes are moved down over the ones in
    // front of them. Source and target overlap, hence memmove.
    if (InSector != 0)
        std::memmove(AResult.data() + Old, AResult.data() + Old + InSector, static_cast<size_t>(ACount));
    // Cuts off the rest of the last sector, which belongs to whatever follows.
    AResult.resize(Old + static_cast<size_t>(ACount));
    return true;
}

// Delivers up to ASize bytes of a file from AStart. The result is shorter when the file ends
// first, when its map is incomplete or when an exception interrupts the read, so callers must look
// at its length.
void TExtX::GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, TFile& AFile, int64_t AStart, int64_t ASize,
                        int32_t IncDataSector)
try {
    AResult.clear();
    if (ADriveInfo == nullptr || General == nullptr)
        return;
    const int64_t FileSize = AFile.FileInfo.aSize;
    if (FileSize <= 0 || AStart < 0 || AStart >= FileSize || ASize <= 0)
        return;
    ASize = std::min(ASize, FileSize - AStart);
    const std::shared_ptr<const TAnalyzedInode> Info = GetDataBlocks(ADriveInfo, AFile);
    if (Info)
        ReadData(ADriveInfo, *Info, AStart, ASize, IncDataSector, AResult);
} catch (...) {
    // AResult keeps what was appended.
}

// Walks the runs and copies the part between AStart and AStart + ASize. With blocks of 4096 and
// the runs (100, 2) and (0, 1), reading 5000 bytes from 6000 takes 2192 bytes at volume byte
// 415600 and then 2808 zeros from the hole.
void TExtX::ReadData(PDriveInfo ADriveInfo, const TAnalyzedInode& AInodeInfo, int64_t AStart, int64_t ASize,
                     int32_t IncDataSector, TBytes& AResult)
{
    const TAnalyzedInode* Info = &AInodeInfo;
    // Inline data has no runs; a start behind the bytes held leaves the result as it was.
    if (Info->HasInlineData) {
        const int64_t Held = static_cast<int64_t>(Info->InlineData.size());
        if (AStart < Held)
            AResult.assign(Info->InlineData.begin() + AStart,
                           Info->InlineData.begin() + AStart + std::min(ASize, Held - AStart));
        return;
    }
    const int64_t BlockSize = ADriveInfo->ExtXInfo.BlockSize;
    AResult.reserve(static_cast<size_t>(ASize));
    // The file offset at which the current run begins. It grows over skipped runs too, so holes
    // must be in the list.
    int64_t RunStart = 0;
    for (const TDataBlock& Run : Info->DataBlocks) {
        const int64_t RunEnd = SaturatedSum(RunStart, SaturatedProduct(Run.Count, BlockSize));
        while (AStart < RunEnd && ASize > 0) {
            // A long run is read in pieces of at most cMaxDataRead bytes, with AStart moving along
            // inside the run.
            const int64_t Take = std::min({RunEnd - AStart, ASize, cMaxDataRead});
            if (Run.Start == 0) {
                // A hole: zeros, nothing read.
                AResult.resize(AResult.size() + static_cast<size_t>(Take));
            } else {
                const int64_t Position = SaturatedSum(SaturatedProduct(Run.Start, BlockSize), AStart - RunStart);
                if (!AppendVolumeBytes(ADriveInfo, Position, Take, IncDataSector, AResult))
                    return;
            }
            AStart += Take;
            ASize -= Take;
        }
        if (ASize <= 0)
            return;
        RunStart = RunEnd;
    }
}

// Lists the file's runs as sector ranges. Inline files and files without a map give an empty list,
// since they have no sectors of their own.
void TExtX::GetFileFragments(const TFile& AFile, TFileFragments& AResult)
try {
    AResult.clear();
    if (Drives == nullptr || Drives->IsWrongNumber(AFile.FileInfo.aDriveNumber))
        return;
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(AFile.FileInfo.aDriveNumber)];
    const std::shared_ptr<const TAnalyzedInode> Info = GetDataBlocks(Drive, AFile);
    if (!Info || Info->HasInlineData || Info->DataBlocks.empty())
        return;
    const int64_t BytesPerSector = BytesPerSectorOf(Drive);
    const int64_t BlockSize = Drive->ExtXInfo.BlockSize;
    const int64_t Total = CeilDiv(std::max<int64_t>(0, AFile.FileInfo.aSize), BytesPerSector);
    int64_t Sum = 0;
    AResult.reserve(Info->DataBlocks.size());
    for (const TDataBlock& Run : Info->DataBlocks) {
        TFileFragment Fragment;
        // A hole gets -1 in place of a sector. Other values count from the volume's beginning, as
        // BlockToSector gives them.
        Fragment.FirstSectorInDrive = Run.Start == 0 ? -1 : BlockToSector(Drive, Run.Start);
        Fragment.FirstSectorInFile = Sum;
        // The last block is usually not full: a file of 5000 bytes has 10 sectors of 512, so a run
        // of 2 blocks with 16 sectors is reported as 10.
        Fragment.SectorCount = std::min(SaturatedProduct(BlockSize, Run.Count) / BytesPerSector, Total - Sum);
        Sum += Fragment.SectorCount;
        AResult.push_back(Fragment);
    }
} catch (...) {
}

// Adds up the runs that have blocks and leaves holes out, so a sparse file can take less than its
// size. When the inode cannot be read or has no runs, the file's plain size is returned.
int64_t TExtX::GetSizeOnDisk(const TFile& AFile)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(AFile.FileInfo.aDriveNumber))
        return AFile.FileInfo.aSize;
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(AFile.FileInfo.aDriveNumber)];
    const std::shared_ptr<const TAnalyzedInode> Info = GetDataBlocks(Drive, AFile);
    if (!Info)
        return AFile.FileInfo.aSize;
    // Inline data takes no block of its own.
    if (Info->HasInlineData)
        return 0;
    if (Info->DataBlocks.empty())
        return AFile.FileInfo.aSize;
    int64_t Result = 0;
    for (const TDataBlock& Run : Info->DataBlocks) {
        if (Run.Start != 0)
            Result = SaturatedSum(Result, SaturatedProduct(Run.Count, Drive->ExtXInfo.BlockSize));
    }
    return Result;
} catch (...) {
    return AFile.FileInfo.aSize;
}

// ---------------------------------------------------------------------------------------------
// Around an analysis and the partition search
// ---------------------------------------------------------------------------------------------

void TExtX::DoAfterAnalyse(PDriveInfo)
try {
    // Swapping with an empty container gives the memory back, which clearing alone need not do.
    TZeroedDrives().swap(FZeroedDrives);
    FWalkedDirectories.clear();
    // The cached windows and their index are shared with GetInodeSectors, so they are emptied
    // under its lock, and together: the index holds slot numbers that would otherwise point at
    // nothing.
    std::lock_guard Lock(FLock);
    TLastInodeDatas().swap(FLastInodeDatas);
    FInodeDataIndex.clear();
} catch (...) {
    NoteAnalyseFailure();
}

void TExtX::PartRecAnalyseForNewDrive(int32_t, int64_t ASectorNumber)
try {
    // Runs for every sector: the candidates are looked through only when there is an ext one.
    if (Drives == nullptr || Drives->PartRecFoundCount(atExtX) == 0)
        return;
    const int32_t Main = Drives->PartRecInfo.MainDrive;
    if (Drives->IsWrongNumber(Main))
        return;
    const int64_t Position = Drives->List[static_cast<size_t>(Main)].FirstSector + ASectorNumber;
    const TDrivesInfo& Found = Drives->PartRecInfo.FoundDrives;
    // Searches from the latest find backwards and takes the first ext candidate that does not end
    // before the current sector. At most one drive is added in a call.
    for (int32_t I = static_cast<int32_t>(Found.size()) - 1; I >= 0; --I) {
        const TDriveInfo& Candidate = Found[static_cast<size_t>(I)];
        if ((Candidate.FileSystem != fsExt2 && Candidate.FileSystem != fsExt3 && Candidate.FileSystem != fsExt4) ||
            Candidate.FirstSector + Candidate.SectorsCount < Position)
            continue;
        const int32_t Sub = Drives->PartRecAddSubdrive(Main, Candidate.FileSystem);
        if (Drives->IsWrongNumber(Sub))
            return;
        Drives->PartRecApplyFoundDriveInfoToDrive(Sub, I);
        {
            TEngineWriteLock Lock;
            // The pointer is taken after the new drive was added, because adding to the list may
            // move its records.
            PDriveInfo Drive = &Drives->List[static_cast<size_t>(Sub)];
            TExtXGroups Groups;
            // No data maps are asked for here, just the locations the inode code needs. The groups
            // are built in a local vector and then moved into the record.
            FillGroups(Drive, false, Groups);
            Drive->ExtXInfo.Groups = std::move(Groups);
        }
        // The directory blocks met before its superblock belong to it too.
        AddPartRecDirectories(Sub, true);
        return;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Compares what identifies a volume. The label and the free block count are not compared, so finds
// that differ in those still count as one. The distance allowed between the starts is 8388608
// sectors, or 4 GiB with sectors of 512 bytes.
bool TExtX::PartRecIsSameDrives(const TDriveInfo* ADrive1, const TDriveInfo* ADrive2) const
{
    if (ADrive1 == nullptr || ADrive2 == nullptr)
        return false;
    const TExtXInfo& A = ADrive1->ExtXInfo;
    const TExtXInfo& B = ADrive2->ExtXInfo;
    return ADrive1->FileSystem == ADrive2->FileSystem && ADrive1->SectorsCount == ADrive2->SectorsCount &&
           ADrive2->FirstSector - ADrive1->FirstSector <= cSameVolumeDistance &&
           A.SuperBlockSector == B.SuperBlockSector && A.TotalInodeCount == B.TotalInodeCount &&
           A.TotalBlockCount == B.TotalBlockCount && A.BlockSize == B.BlockSize &&
           A.BlocksPerGroup == B.BlocksPerGroup && A.InodesPerGroup == B.InodesPerGroup &&
           A.LastMountTime == B.LastMountTime && A.LastMountPath == B.LastMountPath && A.InodeSize == B.InodeSize;
}

// Tests whether buf holds an ext superblock and completes the candidate from it. FirstSector comes
// in as the place of the find and leaves as the volume's first sector. AddSuperblockOffset says
// that buf begins 1024 bytes before the superblock and not with the superblock's own sector.
bool TExtX::PartRecReadCandidate(TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart, bool AddSuperblockOffset,
                                 bool& ACopy)
try {
    ACopy = false;
    const int64_t BytesPerSector = BytesPerSectorOf(&ACandidate);
    if (BytesPerSector <= 0)
        return false;
    const int64_t At = AStart + (AddSuperblockOffset ? cSuperblockPosition : cSuperblockPosition % BytesPerSector);
    if (!GetDriveInfo(&ACandidate, buf, At, true))
        return false;
    const TExtXInfo& Info = ACandidate.ExtXInfo;
    // Set again from the superblock because GetDriveInfo keeps a sector count that was already
    // there.
    ACandidate.SectorsCount = SaturatedProduct(int64_t(Info.BlockSize), Info.TotalBlockCount) / BytesPerSector;
    GetFirstSectorFromSuperblock(&ACandidate, buf, At, ACopy);
    // A superblock found at sector 2050 of 512 bytes puts the volume at 2050 - 2 = 2048. A main
    // superblock in a buffer that starts with the volume needs no correction.
    if (ACopy || !AddSuperblockOffset)
        ACandidate.FirstSector -= Info.SuperBlockSector;
    // A negative start would put the volume's beginning before the drive's, so a stray superblock
    // of that kind is refused.
    return ACandidate.FirstSector >= 0 && ACandidate.SectorsCount > 0;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// ---------------------------------------------------------------------------------------------
// The engine's reader table
// ---------------------------------------------------------------------------------------------

void RegisterExtXReader(TDrives& ADrives)
{
    RegisterReader(ADrives, {fsExt2, fsExt3, fsExt4}, atExtX, ExtX);
    // The superblock's magic 53 EF, 1,024 bytes into its volume and 56 into the superblock, in the
    // sector that holds it.
    TPartRecHooks& PartRec = ADrives.PartRecHooks[atExtX];
    // Byte 1080 of the volume is byte 56 of sector 2 with sectors of 512 bytes, and byte 1080 of
    // sector 0 with sectors of 4096.
    PartRec.StartOffset = 1024 + 56;
    PartRec.StartOffsetInSector = true;
    // The magic 0xEF53 is stored low byte first, so 0x53 is the byte met at that offset.
    PartRec.StartBytes.set(0x53);
    PartRec.MayStart = TDrives::MayStartVolume;
}

void FreeExtXReader()
{
    FreeReader(ExtX);
}
