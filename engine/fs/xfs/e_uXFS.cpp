// The XFS reader. XFS keeps all its metadata big-endian; every field is read through the
// bounded reads at the offsets below. Layouts follow "XFS Algorithms & Data Structures"
// (the XFS on-disk format reference).
#include "e_uXFS.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>
#include <atomic>
#include <cstring>

// Reads XFS volumes from raw sectors to list files, find removed ones, deliver file data and
// recover lost partitions. A superblock is decoded into the drive's XFSInfo first, and the address
// calculations rest on that geometry. Walks lead from the root inode through extent lists or
// B-trees to directory entries, with an explicit stack and sets of visited items that are reset
// around each walk; the analysis then adds what the internal log still names. File data comes
// through a cached extent list and a read-ahead window, each under its own mutex. The partition
// search joins inode cores and names by inode number, whichever turns up first.
TXFS* XFS = nullptr;

namespace {

// ---- Superblock
constexpr int64_t cSbMagic = 0;
// Offsets count from the superblock's first byte. The width of a field is not kept here but given
// where it is read, so a changed offset has to be checked against the byte counts in IsPartition
// and GetDriveInfo.
constexpr int64_t cSbBlockSize = 4;
constexpr int64_t cSbDataBlocks = 8;
constexpr int64_t cSbUUID = 32;
constexpr int64_t cSbLogStart = 48;
constexpr int64_t cSbRootInode = 56;
constexpr int64_t cSbAGBlocks = 84;
constexpr int64_t cSbAGCount = 88;
constexpr int64_t cSbLogBlocks = 96;
// The low 4 bits of the version word's second byte.
constexpr int64_t cSbVersion = 101;
constexpr int64_t cSbInodeSize = 104;
constexpr int64_t cSbInodesPerBlock = 106;
constexpr int64_t cSbName = 108;
constexpr int32_t cSbNameLength = 12;
// Log2 of the inodes in a block. A value of 3 (8 inodes per block) together with a cSbAGBlocksLog
// of 16 makes the group-relative part of an inode number 19 bits wide.
constexpr int64_t cSbInodesPerBlockLog = 123;
// Log2 of the group size, rounded up, so encoded block numbers can have gaps: groups of 1000
// blocks take 10 bits, and the relative numbers 1000 to 1023 name no block of the group.
constexpr int64_t cSbAGBlocksLog = 124;
constexpr int64_t cSbInodeCount = 128;
constexpr int64_t cSbFreeBlocks = 144;
// Log2 of the file-system blocks in one directory block: 0 stands for one block, 2 for four.
constexpr int64_t cSbDirBlockLog = 192;
constexpr int64_t cSbFeatures2 = 200;
// A second place for the version 4 feature word. It is consulted only when the word at
// cSbFeatures2 is zero.
constexpr int64_t cSbBadFeatures2 = 204;
constexpr int64_t cSbFeaturesIncompat = 216;
constexpr uint32_t cXFSMagic = 0x58465342; // "XFSB"
// Whether directory entries carry a type byte is flagged in different words: this bit for volumes
// before version 5, cIncompatFileType from version 5 on. The answer decides the length of each
// entry, so a wrong choice shifts the parsing of every name that follows.
constexpr uint64_t cFeatures2FileType = 0x200;
constexpr uint64_t cIncompatFileType = 0x1;
constexpr uint64_t cIncompatBigTime = 0x8;

// ---- Allocation-group free-space header
constexpr int64_t cAgfMagic = 0;
// The group number kept in this header tells which group a found superblock opens.
// GetFirstSectorFromSuperBlock uses it to calculate back to the start of the volume.
constexpr int64_t cAgfNumber = 8;
constexpr uint32_t cAgfMagicValue = 0x58414746; // "XAGF"

// ---- Inode core
constexpr int64_t cInMagic = 0;
constexpr int64_t cInMode = 2;
constexpr int64_t cInVersion = 4;
constexpr int64_t cInFormat = 5;
constexpr int64_t cInAccessTime = 32;
constexpr int64_t cInModifyTime = 40;
constexpr int64_t cInChangeTime = 48;
constexpr int64_t cInSize = 56;
constexpr int64_t cInBlocks = 64;
constexpr int64_t cInExtentCount = 76;
// Counted in units of 8 bytes from the end of the core, where the data fork begins. It therefore
// also bounds the room of the data fork.
constexpr int64_t cInForkOffset = 82;
constexpr int64_t cInFlags2 = 120;
constexpr int64_t cInCreateTime = 144;
constexpr int64_t cInNumber = 152;
// The last field decoded for cores of any version is the single byte at 82, so 83 bytes are the
// least that can be parsed.
constexpr int64_t cInCoreMinimum = 83;
constexpr int64_t cInCoreSize = 100;
// The data fork starts directly behind the core, at byte 100 or at byte 176. Taking the wrong size
// for a version would make extent records be read from the middle of other fields.
constexpr int64_t cInCoreSizeV3 = 176;
constexpr uint32_t cInodeMagic = 0x494E; // "IN"
// Symbolic links: at most 1024 bytes of target; a remote link's blocks on a volume with checksums
// each begin with a 56-byte header whose magic is "XSLM".
constexpr int64_t cMaxLinkLength = 1024;
constexpr int64_t cLinkHeaderSize = 56;
constexpr uint64_t cLinkMagic = 0x58534C4D;
constexpr uint64_t cFlags2BigTime = 0x8;

// ---- Extent records and B-tree nodes
constexpr int64_t cExtentRecordSize = 16;
// The limit of records tried when no extent count is known. ParseExtentList then checks each
// record and usually stops long before this number.
constexpr int64_t cUnknownCountRecords = 256;
constexpr uint32_t cBmapMagic = 0x424D4150; // "BMAP"
constexpr uint32_t cBma3Magic = 0x424D4133; // "BMA3"
constexpr int32_t cBmapHeaderSize = 24;
constexpr int32_t cBma3HeaderSize = 72;
constexpr int64_t cBtreeLevel = 4;
constexpr int64_t cBtreeRecords = 6;
// XFS trees are a few levels deep; a deeper claim is damage.
constexpr int32_t cMaxBtreeDepth = 32;

// ---- Directories
constexpr uint32_t cDirBlockMagic = 0x58443242;   // "XD2B"
constexpr uint32_t cDirBlockMagicV5 = 0x58444233; // "XDB3"
constexpr uint32_t cDirDataMagic = 0x58443244;    // "XD2D"
constexpr uint32_t cDirDataMagicV5 = 0x58444433;  // "XDD3"
constexpr int32_t cDirHeaderSize = 16;
constexpr int32_t cDirHeaderSizeV5 = 64;
// An entry is an 8-byte inode number, a length byte, the name and a 2-byte tag, aligned to 8. A
// one-character name needs 12 bytes and so takes 16, which makes 16 the smallest step between
// entries.
constexpr int64_t cDirEntryMinimum = 16;
// Stands where an entry would have the top two bytes of its inode number, which is how a free
// region is told from an entry.
constexpr uint32_t cDirFreeTag = 0xFFFF;
// The smallest free region XFS writes (tag, length and the closing tag, 8-aligned).
constexpr int64_t cDirFreeMinimum = 8;
// The largest directory block accepted. It bounds DirectoryBlocks * BlockSize, and with it the
// buffers that are sized from a superblock's figures.
constexpr int64_t cDirMaxBytes = 65536;

// ---- Internal log: record header (big-endian), operation header, item formats (in the
// record's byte order). See "XFS Algorithms & Data Structures", "Journaling Log".
constexpr uint32_t cLogMagic = 0xFEEDBABE;
constexpr int64_t cLogRecordLength = 12;
// XFS replaces the first four bytes of each 512-byte sector of log data with the cycle number and
// keeps the original words here. ReadLogRecord puts them back before anything is parsed.
constexpr int64_t cLogCycleData = 44;
// Tells the byte order of the logged items only. The record header and the operation headers are
// big-endian whatever this field says.
constexpr int64_t cLogFormat = 300;
constexpr uint64_t cLogFormatLittleEndian = 1;
// The first header sector keeps the saved words of the first 64 data sectors.
constexpr int64_t cLogHeaderWords = 64;
constexpr int64_t cLogHeaderSectorsRead = 4;
// At most this much of one record's data is kept for parsing. A longer record is cut, but the
// position still moves past all of it.
constexpr int64_t cLogMaxData = 131072;
constexpr int64_t cLogOperationHeader = 12;
constexpr int64_t cLogOperationLength = 4;
// Two bytes that have to be zero. Operations have no magic of their own, so this is one of the few
// signs that the offset really stands on an operation header.
constexpr int64_t cLogOperationReserved = 10;
constexpr uint64_t cLogInodeItem = 0x123B;
constexpr uint64_t cLogBufferItem = 0x123C;
constexpr int64_t cLogItemRegions = 2;
constexpr int64_t cLogInodeFields = 4;
constexpr int64_t cLogInodeNumber = 16;
constexpr int64_t cLogBufferBlock = 8;
// The values matter as bits and as an order: the logged regions follow each other from the lowest
// bit to the highest, which ReadLogInodeItem relies on.
constexpr uint64_t cLogFieldCore = 0x1;
constexpr uint64_t cLogFieldLocal = 0x2;
constexpr uint64_t cLogFieldExtents = 0x4;
constexpr uint64_t cLogFieldBtreeRoot = 0x8;
// Log positions in the units xfs_logprint names blocks in.
constexpr int64_t cLogBasicBlock = 512;

// ---- Reads
// Contiguous file data is read in requests of up to this many bytes.
constexpr int64_t cMaxDataRequest = 1048576;
// The data window of small reads (a request as large as those of contiguous data), and the
// largest piece it serves.
constexpr int64_t cDataWindow = cMaxDataRequest;
// Larger pieces gain little from read-ahead and go to the ordinary read, so they do not push the
// window away.
constexpr int64_t cDataWindowPiece = 131072;
// Inodes are allocated in chunks of 64; the walk reads a chunk's bytes at once.
constexpr int64_t cInodesPerCluster = 64;
// The partition search keeps at most this many inode cores, directory entries and directory
// sectors (a disk full of look-alike sectors cannot exhaust the memory).
constexpr size_t cMaxFoundItems = 4194304;
// The chunks kept for the walk at one time. With 512-byte inodes a chunk is 64 * 512 = 32768
// bytes, so the cache stays near 8 MiB.
constexpr size_t cMaxInodeClusters = 256;

// A power of two has a single bit set, so clearing the lowest set bit leaves zero: 4096 & 4095 is
// 0, while 4608 & 4607 is 4096. Zero would pass the bit test as well, so ALow has to be at least 1
// to keep it out.
bool IsPowerOfTwoIn(uint64_t AValue, uint64_t ALow, uint64_t AHigh)
{
    return AValue >= ALow && AValue <= AHigh && (AValue & (AValue - 1)) == 0;
}

// Rounds down and gives 0 for both 0 and 1, so it cannot tell a missing value from a single unit.
// GetDriveInfo calls it only after zero fields have been refused.
int32_t Log2(uint64_t AValue)
{
    int32_t Result = 0;
    while (AValue > 1) {
        AValue >>= 1;
        ++Result;
    }
    return Result;
}

// A * B, or the largest value when it does not fit.
int64_t SaturatingProduct(int64_t A, int64_t B)
{
    int64_t Result = 0;
    // A negative factor counts as an empty size instead of giving a negative product that later
    // sums or divisions would carry on.
    if (A < 0 || B < 0)
        return 0;
    if (__builtin_mul_overflow(A, B, &Result))
        return INT64_MAX;
    return Result;
}

// Prefers the size already stored in the drive, then asks the drive list, and falls back to 512
// when there is no list. The result serves as a divisor in the byte reads.
int32_t SectorSize(PDriveInfo ADriveInfo)
{
    if (ADriveInfo->BytesPerSector > 0)
        return ADriveInfo->BytesPerSector;
    return Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512;
}

// The linear block (from the volume's start) of an allocation-group encoded block number.
bool LinearBlock(const TXFSInfo& AInfo, int64_t ABlock, int64_t& ALinear)
{
    // A relative part of 0 means the geometry has not been read, and 63 or more would bring the
    // mask below out of the range of a signed number. ALinear is written only on success.
    if (AInfo.BlockRelativePart == 0 || AInfo.BlockRelativePart >= 63 || ABlock < 0)
        return false;
    // Encoded numbers keep the group in the high bits, so they are not the block's distance from
    // the volume's start. With 10 bits and groups of 1000 blocks, block 2053 is group 2 with
    // relative block 5, which gives the linear block 2005.
    const uint64_t Group = static_cast<uint64_t>(ABlock) >> AInfo.BlockRelativePart;
    const uint64_t Relative = static_cast<uint64_t>(ABlock) & ((uint64_t(1) << AInfo.BlockRelativePart) - 1);
    int64_t Linear = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(Group), static_cast<int64_t>(AInfo.AGSize), &Linear) ||
        __builtin_add_overflow(Linear, static_cast<int64_t>(Relative), &Linear))
        return false;
    if (Linear < 0 || Linear > AInfo.TotalBlockCount - 1)
        return false;
    ALinear = Linear;
    return true;
}

// XFS itself refuses only the slash and the zero byte in a name, so these characters are no proof
// of damage. The test is applied to removed entries alone, where leftover bytes could otherwise
// pass for a name.
bool IsForbiddenNameChar(unsigned char AChar)
{
    return (AChar >= 1 && AChar <= 31) || AChar == '\\' || AChar == '/' || AChar == ':' || AChar == '"' ||
           AChar == '<' || AChar == '>' || AChar == '|';
}

bool HasForbiddenNameChar(const std::string& AName)
{
    return std::any_of(AName.begin(), AName.end(), [](char C) { return IsForbiddenNameChar(uint8_t(C)); });
}

// Turns a drive pointer back into its index by its distance from the list's first element. A drive
// that is no element of the list, such as a candidate held elsewhere, gives -1.
int32_t DriveNumberOf(PDriveInfo ADriveInfo)
{
    if (Drives == nullptr || ADriveInfo == nullptr || Drives->List.empty())
        return -1;
    const PDriveInfo First = &Drives->List.front();
    if (ADriveInfo < First || ADriveInfo > &Drives->List.back())
        return -1;
    return static_cast<int32_t>(ADriveInfo - First);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Superblock, volume info and volume start
// ---------------------------------------------------------------------------------------------

bool TXFS::IsPartition(const TBytes& buf, int64_t AStart)
try {
    // A quick test of raw bytes: the magic and the fields that later serve as divisors, factors or
    // shifts must not be zero. Ranges and the agreement of fields with each other are left to
    // GetDriveInfo, so true here does not yet mean a usable geometry.
    const auto Field = [&](int64_t AOffset, int64_t ACount) {
        return GetUIntFromBytes(buf, AStart + AOffset, ACount, boBigEndian);
    };
    if (AStart < 0 || Field(cSbMagic, 4) != cXFSMagic)
        return false;
    // The 64-bit count is compared as a signed number, so a value with its top bit set turns
    // negative and is refused together with zero.
    if (static_cast<int64_t>(Field(cSbDataBlocks, 8)) <= 0)
        return false;
    if (Field(cSbBlockSize, 4) == 0 || Field(cSbAGBlocks, 4) == 0 || Field(cSbAGCount, 4) == 0 ||
        Field(cSbInodeSize, 2) == 0 || Field(cSbInodesPerBlock, 2) == 0)
        return false;
    if (Field(cSbAGBlocksLog, 1) == 0)
        return false;
    return Field(cSbInodesPerBlockLog, 1) + Field(cSbAGBlocksLog, 1) > 0;
} catch (...) {
    return false;
}

bool TXFS::GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart)
try {
    // Decodes the superblock at AStart into ADriveInfo and checks the values after storing them. A
    // return of false can therefore leave XFSInfo holding rejected values, and the caller must not
    // go on to use them.
    if (ADriveInfo == nullptr || AStart < 0)
        return false;
    const auto Field = [&](int64_t AOffset, int64_t ACount) {
        return GetUIntFromBytes(buf, AStart + AOffset, ACount, boBigEndian);
    };
    if (Field(cSbMagic, 4) != cXFSMagic)
        return false;
    // The sector size has to be settled before the rest: IsSystemFilled refuses a drive without
    // one, and the sector count below is divided by it.
    if (ADriveInfo->BytesPerSector < 1) {
        ADriveInfo->BytesPerSector = Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512;
        ADriveInfo->DefaultBytesPerSector = ADriveInfo->BytesPerSector;
    }
    TXFSInfo& Info = ADriveInfo->XFSInfo;
    Info.BlockSize = static_cast<uint32_t>(Field(cSbBlockSize, 4));
    Info.TotalBlockCount = static_cast<int64_t>(Field(cSbDataBlocks, 8));
    Info.RootInode = static_cast<int64_t>(Field(cSbRootInode, 8));
    Info.AGSize = static_cast<uint32_t>(Field(cSbAGBlocks, 4));
    Info.AGCount = static_cast<uint32_t>(Field(cSbAGCount, 4));
    Info.Version = static_cast<uint8_t>(Field(cSbVersion, 1) & 0x0F);
    Info.InodeSize = static_cast<uint16_t>(Field(cSbInodeSize, 2));
    Info.InodesPerBlock = static_cast<uint16_t>(Field(cSbInodesPerBlock, 2));
    Info.BlockRelativePart = static_cast<uint8_t>(Field(cSbAGBlocksLog, 1));
    // The number of low bits of an inode number that count inside the group; the bits above them
    // are the group number. SplitInodeNumber shifts by this value.
    Info.InodeRelativePart = static_cast<uint8_t>(Field(cSbInodesPerBlockLog, 1) + Field(cSbAGBlocksLog, 1));
    Info.AllocatedInodes = static_cast<int64_t>(Field(cSbInodeCount, 8));
    Info.FreeBlockCount = static_cast<int64_t>(Field(cSbFreeBlocks, 8));
    // Kept as a number of blocks, not as its logarithm, because the readers multiply it by the
    // block size to get the bytes of one directory block.
    Info.DirectoryBlocks = PowerOfTwo(static_cast<int32_t>(Field(cSbDirBlockLog, 1)));
    // Zero fields end here, before the checks that divide by the inode size and subtract the group
    // size.
    if (!IsSystemFilled(ADriveInfo))
        return false;
    // The geometry is checked before anything is derived from it: sizes in the ranges XFS allows,
    // the log2 fields agreeing with the values they stand for, and allocation groups that cover
    // the block count (the last group may be shorter).
    const uint64_t InodesPerBlockLog = Field(cSbInodesPerBlockLog, 1);
    // As an example, 4096-byte blocks with 512-byte inodes must state 8 inodes per block and a
    // logarithm of 3, and may have at most 16 blocks in a directory block. A sector that merely
    // begins with the magic rarely agrees in all of these.
    if (!IsPowerOfTwoIn(Info.BlockSize, 512, 65536) || !IsPowerOfTwoIn(Info.InodeSize, 256, 2048) ||
        Info.InodeSize > Info.BlockSize || Info.InodesPerBlock != Info.BlockSize / Info.InodeSize ||
        InodesPerBlockLog != uint64_t(Log2(Info.InodesPerBlock)) ||
        static_cast<uint64_t>(Info.DirectoryBlocks) * Info.BlockSize > uint64_t(cDirMaxBytes))
        return false;
    // The encoded relative part must have room for every block of a group. The upper limits keep
    // the shifts made with these two values inside a 64-bit number.
    if (Info.BlockRelativePart > 31 || (uint64_t(1) << Info.BlockRelativePart) < Info.AGSize ||
        Info.InodeRelativePart > 62)
        return false;
    // The total must end inside the last group: four groups of 1000 blocks accept totals from 3001
    // to 4000. A larger total would address blocks of no group, a smaller one would leave the last
    // group empty.
    const int64_t GroupsBlocks = static_cast<int64_t>(Info.AGCount) * Info.AGSize;
    if (Info.TotalBlockCount > GroupsBlocks || Info.TotalBlockCount <= GroupsBlocks - Info.AGSize)
        return false;

    // XFS writes a log start of zero when the log lies on another device. The value is stored as
    // it is, and AnalyseLog passes over such a volume.
    Info.JournalBlock = static_cast<int64_t>(Field(cSbLogStart, 8));
    Info.JournalSize = static_cast<uint32_t>(Field(cSbLogBlocks, 4));
    for (size_t I = 0; I < Info.MetaUUID.size(); ++I)
        Info.MetaUUID[I] = static_cast<uint8_t>(Field(cSbUUID + static_cast<int64_t>(I), 1));
    // The feature words changed with version 5, so the same two properties come from different
    // fields. Big time stamps exist only from version 5 on, hence the fixed false in the other
    // branch.
    if (Info.Version >= 5) {
        const uint64_t Incompatible = Field(cSbFeaturesIncompat, 4);
        Info.FlagInodeTypeInDir = (Incompatible & cIncompatFileType) != 0;
        Info.BigTime = (Incompatible & cIncompatBigTime) != 0;
    } else {
        uint64_t Features2 = Field(cSbFeatures2, 4);
        if (Features2 == 0)
            Features2 = Field(cSbBadFeatures2, 4);
        Info.FlagInodeTypeInDir = (Features2 & cFeatures2FileType) != 0;
        Info.BigTime = false;
    }
    // A sector count that is already known is kept. Otherwise it follows from the superblock: 1000
    // blocks of 4096 bytes are 8000 sectors of 512 bytes.
    if (ADriveInfo->SectorsCount < 1) {
        ADriveInfo->SectorsCount = SaturatingProduct(Info.TotalBlockCount, Info.BlockSize) / ADriveInfo->BytesPerSector;
        ADriveInfo->DefaultSectorsCount = ADriveInfo->SectorsCount;
    }
    // Only the superblock at the volume's start has a current count of free blocks. XFS does not
    // keep the copies in later groups up to date in this field, so a volume read through a copy
    // leaves the free size alone.
    if (Info.SuperBlockSector == 0)
        ADriveInfo->aFreeSize = SaturatingProduct(Info.FreeBlockCount, Info.BlockSize);
    ADriveInfo->VolumeName = BytesToString(teUTF8, buf, static_cast<int32_t>(AStart + cSbName), cSbNameLength);
    return true;
} catch (...) {
    return false;
}

bool TXFS::GetDriveInfo(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr || General == nullptr)
        return false;
    // Both the analysis and the listing of a drive come through here first, so this is the point
    // where bytes read ahead for an earlier job are dropped and the disk is read anew.
    ForgetDataWindow();
    TBytes Buffer;
    const int32_t B = Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512;
    if (!SetBytesLength(Buffer, B))
        return false;
    int64_t Sector = 0;
    // SuperBlockSector is not zero when the volume was found through a copy in a later group. The
    // same copy is then read again, as the first superblock may be gone.
    if (__builtin_add_overflow(ADriveInfo->FirstSector, ADriveInfo->XFSInfo.SuperBlockSector, &Sector))
        return false;
    // One sector is enough, because the last superblock field that is decoded ends at byte 220.
    if (General->ReadSectors(ADriveInfo, Sector, 1, Buffer.data(), true) <= 0)
        return false;
    return GetDriveInfo(ADriveInfo, Buffer, 0);
} catch (...) {
    return false;
}

// Tests only that the values needed for address calculation are there, not that they fit together.
// GetDriveInfo calls it in the middle of its work, after the fields are stored and before their
// ranges are checked.
bool TXFS::IsSystemFilled(PDriveInfo ADriveInfo)
{
    if (ADriveInfo == nullptr)
        return false;
    const TXFSInfo& Info = ADriveInfo->XFSInfo;
    return ADriveInfo->BytesPerSector != 0 && Info.TotalBlockCount > 0 && Info.BlockSize != 0 && Info.AGSize != 0 &&
           Info.AGCount != 0 && Info.InodeSize != 0 && Info.InodesPerBlock != 0 && Info.DirectoryBlocks != 0 &&
           Info.BlockRelativePart != 0 && Info.InodeRelativePart != 0;
}

// Finds where a volume begins when the superblock at ASuperBlockSector may be a copy. The
// free-space header in the next sector names the group, and the start lies that many whole groups
// earlier. XFSInfo must already hold the decoded geometry. When the header is unreadable or does
// not fit, the found sector itself stays the start.
void TXFS::GetFirstSectorFromSuperBlock(PDriveInfo AParentDrive, PDriveInfo ADriveInfo, int64_t ASuperBlockSector,
                                        bool& ASuperBlockCopy)
try {
    if (AParentDrive == nullptr || ADriveInfo == nullptr)
        return;
    // The fallback result is set before the first step that can fail, so each early return below
    // leaves a consistent answer.
    ADriveInfo->FirstSector = AParentDrive->FirstSector + ASuperBlockSector;
    ADriveInfo->XFSInfo.SuperBlockSector = 0;
    ASuperBlockCopy = false;
    if (General == nullptr || Drives == nullptr)
        return;
    const int32_t ParentSector = Drives->GetBytesPerSector(AParentDrive);
    TBytes Buffer;
    if (!SetBytesLength(Buffer, std::max<int64_t>(ADriveInfo->XFSInfo.BlockSize, ParentSector)))
        return;
    // XFS puts the group's free-space header in the sector behind its superblock. It is read
    // through the parent drive, since the start of the new volume is what is being looked for.
    if (General->ReadSectors(AParentDrive, AParentDrive->FirstSector + ASuperBlockSector + 1, 1, Buffer.data(), true) <=
        0)
        return;
    if (GetUIntFromBytes(Buffer, cAgfMagic, 4, boBigEndian) != cAgfMagicValue)
        return;
    const TXFSInfo& Info = ADriveInfo->XFSInfo;
    const int64_t Group = static_cast<int64_t>(GetUIntFromBytes(Buffer, cAgfNumber, 4, boBigEndian));
    // A group number that the superblock's own group count does not allow is no basis for moving
    // the start.
    if (Info.AGCount == 0 || Group > static_cast<int64_t>(Info.AGCount) - 1)
        return;
    const int32_t B = ADriveInfo->BytesPerSector > 0 ? ADriveInfo->BytesPerSector : ParentSector;
    int64_t Bytes = 0;
    if (B <= 0 || __builtin_mul_overflow(Group, static_cast<int64_t>(Info.AGSize), &Bytes) ||
        __builtin_mul_overflow(Bytes, static_cast<int64_t>(Info.BlockSize), &Bytes))
        return;
    const int64_t Found = AParentDrive->FirstSector + ASuperBlockSector;
    // For group 2 of 1000-block groups with 4096-byte blocks and 512-byte sectors the way back is
    // 2 * 1000 * 8 = 16000 sectors. A copy found at sector 18048 therefore puts the start at 2048.
    ADriveInfo->FirstSector = Found - Bytes / B;
    // Keeps the distance to the superblock that was found, so that GetDriveInfo can read this one
    // again later.
    ADriveInfo->XFSInfo.SuperBlockSector = Found - ADriveInfo->FirstSector;
    ASuperBlockCopy = Group > 0;
} catch (...) {
}

// ---------------------------------------------------------------------------------------------
// Addressing, inode cores, extent records and B-tree nodes
// ---------------------------------------------------------------------------------------------

bool TXFS::BlockNumberToSectorNumber(PDriveInfo ADriveInfo, int64_t ABlock, int64_t& ASectorNumber)
{
    if (ADriveInfo == nullptr || ADriveInfo->BytesPerSector <= 0)
        return false;
    int64_t Linear = 0;
    if (!LinearBlock(ADriveInfo->XFSInfo, ABlock, Linear))
        return false;
    int64_t Bytes = 0;
    if (__builtin_mul_overflow(Linear, static_cast<int64_t>(ADriveInfo->XFSInfo.BlockSize), &Bytes))
        return false;
    ASectorNumber = Bytes / ADriveInfo->BytesPerSector;
    return true;
}

// Separates an inode number into its group and the position inside it. With 19 relative bits,
// inode 1048707 is group 2 with relative inode 131. Both outputs are filled even when the group
// does not exist, so only the return value tells whether they may be used.
bool TXFS::SplitInodeNumber(PDriveInfo ADriveInfo, int64_t AInode, uint32_t& AGroup, int64_t& ARelativeInode)
{
    const TXFSInfo& Info = ADriveInfo->XFSInfo;
    if (Info.InodeRelativePart == 0 || Info.InodeRelativePart > 62 || AInode < 0)
        return false;
    // The whole group number is compared: cutting it to 32 bits first would let an inode number
    // with garbage in its high bits alias a real group.
    const uint64_t Group = static_cast<uint64_t>(AInode) >> Info.InodeRelativePart;
    AGroup = static_cast<uint32_t>(Group);
    ARelativeInode =
        static_cast<int64_t>(static_cast<uint64_t>(AInode) & ((uint64_t(1) << Info.InodeRelativePart) - 1));
    return Info.AGCount > 0 && Group <= uint64_t(Info.AGCount) - 1;
}

// Locates an inode as sector, byte offset and sector count, counted from the volume's start.
// Relative inode 131 of group 2, with 1000-block groups, 8 inodes per block and 512-byte inodes,
// is slot 3 of block 2016. That is byte 8259072, or sector 16131 with offset 0 for 512-byte
// sectors.
bool TXFS::InodeNumberToSectorNumber(PDriveInfo ADriveInfo, int64_t AInode, uint32_t& AGroup, int64_t& ARelativeInode,
                                     int64_t& ASectorNumber, int32_t& ASectorCount, int32_t& AOffset)
{
    if (ADriveInfo == nullptr || ADriveInfo->BytesPerSector <= 0)
        return false;
    const TXFSInfo& Info = ADriveInfo->XFSInfo;
    if (Info.InodesPerBlock == 0 || !SplitInodeNumber(ADriveInfo, AInode, AGroup, ARelativeInode))
        return false;
    int64_t Block = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(AGroup), static_cast<int64_t>(Info.AGSize), &Block) ||
        __builtin_add_overflow(Block, ARelativeInode / Info.InodesPerBlock, &Block))
        return false;
    if (Block < 0 || Block > Info.TotalBlockCount - 1)
        return false;
    int64_t Byte = 0;
    if (__builtin_mul_overflow(Block, static_cast<int64_t>(Info.BlockSize), &Byte) ||
        __builtin_add_overflow(Byte, (ARelativeInode % Info.InodesPerBlock) * Info.InodeSize, &Byte))
        return false;
    const int64_t B = ADriveInfo->BytesPerSector;
    ASectorNumber = Byte / B;
    AOffset = static_cast<int32_t>(Byte % B);
    // The span includes the bytes in front of the inode in its first sector and is rounded up. A
    // 2048-byte inode at offset 0 of 512-byte sectors needs four sectors.
    const int64_t Span = AOffset + Info.InodeSize;
    ASectorCount = static_cast<int32_t>(Span / B + (Span % B > 0 ? 1 : 0));
    return true;
}

// Reads any byte range given from the volume's start. A range on sector borders goes straight into
// ABuffer, another one through a buffer of whole sectors. AIncDataSector moves the read by whole
// sectors. False does not mean that ABuffer was left untouched.
bool TXFS::ReadVolumeBytes(PDriveInfo ADriveInfo, int64_t AByteOffset, int64_t ALength, uint8_t* ABuffer,
                           int32_t AIncDataSector)
{
    if (General == nullptr || ALength <= 0 || AByteOffset < 0)
        return false;
    const int64_t B = SectorSize(ADriveInfo);
    const int64_t FirstSector = AByteOffset / B;
    const int64_t Skip = AByteOffset % B;
    // Rounds up over the skipped head: 100 bytes at offset 1000 with 512-byte sectors begin in
    // sector 1 with a skip of 488, and (488 + 100 + 511) / 512 gives 2 sectors.
    const int64_t Count = (Skip + ALength + B - 1) / B;
    const int64_t Start = ADriveInfo->FirstSector + FirstSector + AIncDataSector;
    if (Skip == 0 && ALength % B == 0)
        return General->ReadSectors(ADriveInfo, Start, Count, ABuffer, true) > 0;
    TBytes Sectors;
    if (!SetBytesLength(Sectors, Count * B)) {
        std::memset(ABuffer, 0, static_cast<size_t>(ALength));
        return false;
    }
    // The result is kept and the copy made in either case. Callers that ignore the result, such as
    // the B-tree readers, depend on their own magic tests to turn useless bytes away.
    const bool Read = General->ReadSectors(ADriveInfo, Start, Count, Sectors.data(), true) > 0;
    std::memcpy(ABuffer, Sectors.data() + Skip, static_cast<size_t>(ALength));
    return Read;
}

// Appends a small piece to AResult out of a window of read-ahead data. False means that the caller
// has to read the piece itself, and AResult then has the size it came with. The lock is held
// during the device read too, so that a second reader waits for the window and does not overwrite
// it.
bool TXFS::ReadFromDataWindow(PDriveInfo ADriveInfo, int64_t AByteOffset, int64_t ALength, TBytes& AResult,
                              int32_t AIncDataSector)
{
    if (General == nullptr || Drives == nullptr || ALength <= 0 || ALength > cDataWindowPiece || AByteOffset < 0)
        return false;
    const int64_t B = SectorSize(ADriveInfo);
    int64_t Start = 0;
    // The window has to consist of whole sectors, so a drive whose sector size does not divide it
    // is left to the ordinary read.
    if (B <= 0 || cDataWindow % B != 0 ||
        __builtin_add_overflow(ADriveInfo->FirstSector + AIncDataSector, AByteOffset / B, &Start) || Start < 0)
        return false;
    // Device bytes of the piece.
    int64_t Begin = 0;
    // The position is turned into a byte of the device, because the window is matched by device.
    // Volumes on the same device can then share it, which offsets from a volume's start would not
    // allow.
    if (__builtin_mul_overflow(Start, B, &Begin) || __builtin_add_overflow(Begin, AByteOffset % B, &Begin))
        return false;
    const int64_t End = Begin + ALength;
    std::lock_guard<std::mutex> Guard(FDataWindowLock);
    TDataWindow& Window = FDataWindow;
    // Only reads that go on where the last one ended, or a little after it, fill a window: a
    // scattered order would read a window for every piece.
    const bool Onward = Window.LastDrive == ADriveInfo && Window.LastEnd >= 0 && Begin >= Window.LastEnd &&
                        Begin - Window.LastEnd <= cDataWindow;
    // Noted even when the piece is not served below. That is how the next read can be recognised
    // as going on from this one and fill a window.
    Window.LastDrive = ADriveInfo;
    Window.LastEnd = End;
    // A copy of sectors placed in the drive RAM since the window was read serves the ordinary read.
    if (Drives->DriveRAMOverlaps(ADriveInfo->Drive, Start, (End - Start * B + B - 1) / B))
        return false;
    const bool Same = Window.Valid && Window.Device == ADriveInfo->Drive;
    const int64_t WindowEnd = Window.Begin + static_cast<int64_t>(Window.Bytes.size());
    // The old size is remembered, because a head may be appended before the next window is read,
    // and a failure has to take it back.
    const size_t At = AResult.size();
    int64_t From = Begin;
    if (Same && Begin >= Window.Begin && Begin < WindowEnd) {
        const auto First = Window.Bytes.begin() + static_cast<std::ptrdiff_t>(Begin - Window.Begin);
        // A piece that lies wholly in the window is served whatever the order of the reads; only
        // filling a window asks for onward reading.
        if (End <= WindowEnd) {
            AResult.insert(AResult.end(), First, First + static_cast<std::ptrdiff_t>(ALength));
            return true;
        }
        if (!Onward)
            return false;
        // A piece that runs past the window: its head comes from this window, the rest from the
        // next one, which goes on where this one ends (each device byte is read once).
        AResult.insert(AResult.end(), First, Window.Bytes.end());
        // With a window that ends at byte 1048576, a piece from 1000000 to 1100000 takes 48576
        // bytes from it and the other 51424 from the next one, which starts exactly there.
        From = WindowEnd;
    } else if (!Onward) {
        return false;
    }
    // The window is given up before its bytes are resized and overwritten. If the read fails,
    // nothing half filled can be taken for valid data afterwards.
    Window.Valid = false;
    const int64_t FromSector = From / B;
    int64_t Sectors = cDataWindow / B;
    // Reading ahead stops at the end of the volume. Without a known sector count there is nothing
    // to cut by, and the full window is asked for.
    if (ADriveInfo->SectorsCount > 0)
        Sectors = std::min(Sectors, ADriveInfo->FirstSector + ADriveInfo->SectorsCount - FromSector);
    // A window shortened by the volume's end must still reach the end of the piece; otherwise the
    // piece goes back to the ordinary read.
    bool Read = Sectors * B >= End - FromSector * B && SetBytesLength(Window.Bytes, Sectors * B);
    if (Read) {
        const TGeneral::TReadSegment Segment{Window.Bytes.data(), Sectors * B};
        Read = General->ReadSectorsScattered(ADriveInfo, FromSector, &Segment, 1);
    }
    // Removes the head that may have been taken from the old window, so that the caller can read
    // the whole piece again without doubling bytes.
    if (!Read) {
        AResult.resize(At);
        return false;
    }
    Window.Device = ADriveInfo->Drive;
    Window.Begin = FromSector * B;
    Window.Valid = true;
    const auto First = Window.Bytes.begin() + static_cast<std::ptrdiff_t>(From - Window.Begin);
    AResult.insert(AResult.end(), First, First + static_cast<std::ptrdiff_t>(End - From));
    return true;
}

// Besides the window this forgets where the last read ended. The first piece afterwards counts as
// scattered and is read normally; a second one that follows it fills a new window.
void TXFS::ForgetDataWindow()
{
    std::lock_guard<std::mutex> Guard(FDataWindowLock);
    FDataWindow.Valid = false;
    FDataWindow.LastDrive = nullptr;
    FDataWindow.LastEnd = -1;
}

// Delivers the bytes of one inode. With AUseCache the whole chunk around it is read once and kept
// under its first block, since the inodes of one directory tend to lie together. The cache takes
// no lock and belongs to the running walk.
bool TXFS::ReadInodeBytes(PDriveInfo ADriveInfo, int64_t AInode, TBytes& ABuffer, bool AUseCache)
{
    int64_t First = 0;
    int64_t Blocks = 0;
    int64_t At = 0;
    if (!InodeClusterOf(ADriveInfo, AInode, First, Blocks, At))
        return false;
    const TXFSInfo& Info = ADriveInfo->XFSInfo;
    if (!SetBytesLength(ABuffer, Info.InodeSize))
        return false;
    // The direct way reads this inode alone and leaves the cache as it is, which suits single
    // look-ups outside a walk.
    if (!AUseCache)
        return ReadVolumeBytes(ADriveInfo, First * Info.BlockSize + At, Info.InodeSize, ABuffer.data());
    // The cache keys are block numbers of one volume and would name other data on another drive,
    // so a change of drive empties it.
    if (FInodeClustersDrive != ADriveInfo) {
        FInodeClusters.clear();
        FInodeClusterOrder.clear();
        FInodeClustersDrive = ADriveInfo;
    }
    auto Found = FInodeClusters.find(First);
    if (Found == FInodeClusters.end()) {
        TInodeCluster Cluster;
        if (Blocks <= 0 || !SetBytesLength(Cluster.Data, Blocks * Info.BlockSize))
            return false;
        // A chunk that could not be read is not stored, so the next inode out of it tries the disk
        // again.
        if (!ReadVolumeBytes(ADriveInfo, First * Info.BlockSize, Blocks * Info.BlockSize, Cluster.Data.data()))
            return false;
        // The chunk loaded first goes first, however often it was used. The map and the order list
        // have to lose the same key, or a later removal would leave a chunk behind.
        if (FInodeClusterOrder.size() >= cMaxInodeClusters) {
            FInodeClusters.erase(FInodeClusterOrder.front());
            FInodeClusterOrder.erase(FInodeClusterOrder.begin());
        }
        FInodeClusterOrder.push_back(First);
        Found = FInodeClusters.emplace(First, std::move(Cluster)).first;
    }
    const TBytes& Data = Found->second.Data;
    // A chunk cut short at the end of a group or of the volume may not reach as far as the inode,
    // so the range is checked before the copy.
    if (At < 0 || At + Info.InodeSize > static_cast<int64_t>(Data.size()))
        return false;
    std::memcpy(ABuffer.data(), Data.data() + At, Info.InodeSize);
    return true;
}

// Finds the chunk around an inode: its first linear block, its length in blocks and the inode's
// byte offset in it. Relative inode 131 in group 2 (1000-block groups, 4096-byte blocks, 512-byte
// inodes) lies in relative block 16. Chunks are 8 blocks long, so AFirst is 2016, ABlocks is 8 and
// AAt is 3 * 512 = 1536.
bool TXFS::InodeClusterOf(PDriveInfo ADriveInfo, int64_t AInode, int64_t& AFirst, int64_t& ABlocks, int64_t& AAt)
{
    uint32_t Group = 0;
    int64_t Relative = 0;
    int64_t Sector = 0;
    int32_t SectorCount = 0;
    int32_t Offset = 0;
    // The sector values are not needed here. The call serves to split the number and to refuse one
    // that lies outside the volume.
    if (!InodeNumberToSectorNumber(ADriveInfo, AInode, Group, Relative, Sector, SectorCount, Offset))
        return false;
    const TXFSInfo& Info = ADriveInfo->XFSInfo;
    const int64_t BlockInGroup = Relative / Info.InodesPerBlock;
    const int64_t InodeByte = (Relative % Info.InodesPerBlock) * Info.InodeSize;
    const int64_t GroupStart = static_cast<int64_t>(Group) * Info.AGSize;
    // The cluster: the chunk of 64 inodes that holds the inode, aligned inside its group and cut
    // at the group's and the volume's end.
    const int64_t ClusterBlocks =
        std::max<int64_t>(1, cInodesPerCluster * Info.InodeSize / static_cast<int64_t>(Info.BlockSize));
    const int64_t FirstInGroup = BlockInGroup - BlockInGroup % ClusterBlocks;
    AFirst = GroupStart + FirstInGroup;
    ABlocks =
        std::min({ClusterBlocks, static_cast<int64_t>(Info.AGSize) - FirstInGroup, Info.TotalBlockCount - AFirst});
    AAt = (GroupStart + BlockInGroup - AFirst) * Info.BlockSize + InodeByte;
    return ABlocks > 0;
}

// Reads an inode for the delivery of file data. It keeps a single chunk of its own, so that
// reading files does not disturb the chunks of a walk. It is reached through LoadFileExtents and
// works under that method's lock; the window's lock is taken inside it, and this order must not be
// turned round.
bool TXFS::ReadDataInodeBytes(PDriveInfo ADriveInfo, int64_t AInode, TBytes& ABuffer)
{
    int64_t First = 0;
    int64_t Blocks = 0;
    int64_t At = 0;
    if (!InodeClusterOf(ADriveInfo, AInode, First, Blocks, At))
        return false;
    const TXFSInfo& Info = ADriveInfo->XFSInfo;
    // The pointer alone is not enough to recognise the volume, because the same drive record can
    // be filled anew for another device or start sector.
    if (FDataClusterDrive != ADriveInfo || FDataClusterFirst != First || FDataClusterDevice != ADriveInfo->Drive ||
        FDataClusterFirstSector != ADriveInfo->FirstSector) {
        // The marks of the kept chunk are cleared before its bytes change. A read that fails then
        // leaves no chunk that a later call could match.
        FDataClusterDrive = nullptr;
        FDataClusterFirst = -1;
        // The chunks lie among the files' data: mostly inside the data window already read.
        const int64_t Bytes = Blocks * Info.BlockSize;
        FDataCluster.clear();
        if (!ReadFromDataWindow(ADriveInfo, First * Info.BlockSize, Bytes, FDataCluster, 0) &&
            (!SetBytesLength(FDataCluster, Bytes) ||
             !ReadVolumeBytes(ADriveInfo, First * Info.BlockSize, Bytes, FDataCluster.data())))
            return false;
        FDataClusterDrive = ADriveInfo;
        FDataClusterDevice = ADriveInfo->Drive;
        FDataClusterFirstSector = ADriveInfo->FirstSector;
        FDataClusterFirst = First;
    }
    if (At < 0 || At + Info.InodeSize > static_cast<int64_t>(FDataCluster.size()) ||
        !SetBytesLength(ABuffer, Info.InodeSize))
        return false;
    std::memcpy(ABuffer.data(), FDataCluster.data() + At, Info.InodeSize);
    return true;
}

// Takes the top four bits of the mode word, not the whole word: 0x81A4 gives 8, a regular file,
// and 0x41ED gives 4, a directory. A freed inode has mode 0 and gives ftUnknown, which the callers
// then replace by the type from the directory entry.
TXFS::TFileType TXFS::ModeToFileType(uint32_t AMode)
{
    switch (AMode) {
    case 1:
        return ftFIFO;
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

// The type byte of a directory entry has a numbering of its own: a directory is 2 here but 4 in
// the mode word, so the two conversions cannot stand in for each other.
TXFS::TFileType TXFS::EntryTypeToFileType(uint32_t AType)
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

// Zero seconds mean that no time is set and give 0 rather than the first of January 1970.
// Nanoseconds are rounded to milliseconds: 1499999 becomes 1, 1500000 becomes 2. A value of
// 999999999 becomes 1000, which carries into the next second.
TDateTime TXFS::XFSTimeToDateTime(uint32_t ASeconds, uint32_t ANanoseconds)
{
    if (ASeconds == 0)
        return 0;
    const double Milliseconds = static_cast<double>((static_cast<uint64_t>(ANanoseconds) + 500000) / 1000000);
    return UnixTimeToDateTime(static_cast<double>(ASeconds)) + Milliseconds / 86400000.0;
}

TDateTime TXFS::XFSBigTimeToDateTime(uint64_t ATime)
{
    // A big time stamp counts nanoseconds from 1901-12-13 20:45:52 UTC, the lowest classic
    // (signed 32-bit) time.
    constexpr uint64_t cNanoseconds = 1000000000;
    constexpr int64_t cEpochShift = int64_t(1) << 31;
    // Whole seconds are moved to the Unix epoch: a count of 3747483648 seconds less 2147483648 is
    // 1600000000, a day in September 2020.
    const int64_t Seconds = static_cast<int64_t>(ATime / cNanoseconds) - cEpochShift;
    const uint64_t Nanoseconds = ATime % cNanoseconds;
    // The same rule as for classic times: the epoch itself stands for a time that is not set.
    if (Seconds == 0)
        return 0;
    const double Milliseconds = static_cast<double>((Nanoseconds + 500000) / 1000000);
    return UnixTimeToDateTime(static_cast<double>(Seconds)) + Milliseconds / 86400000.0;
}

// Decodes the inode core at APosition and on success moves APosition to the data fork, where the
// extent, B-tree and short-form parsers start. On failure APosition stays. Cores from the log come
// in the byte order of their record, hence AByteOrder. With ATimes false the dates stay empty,
// which saves the conversions when only data is wanted.
bool TXFS::ParseInodeCore(const TBytes& ABuffer, int64_t& APosition, TInodeCore& ACore, TByteOrder AByteOrder,
                          bool ABigTime, bool ATimes)
try {
    const int64_t P = APosition;
    const auto Field = [&](int64_t AOffset, int64_t ACount) {
        return GetUIntFromBytes(ABuffer, P + AOffset, ACount, AByteOrder);
    };
    if (P < 0 || Field(cInMagic, 2) != cInodeMagic || static_cast<int64_t>(ABuffer.size()) < P + cInCoreMinimum)
        return false;
    // A caller may hand in a core that was used before, so values of an earlier inode are wiped
    // before the new ones are set.
    ACore = TInodeCore{};
    ACore.Version = static_cast<uint8_t>(Field(cInVersion, 1));
    ACore.FileType = ModeToFileType(static_cast<uint32_t>(Field(cInMode, 2) / 4096));
    ACore.Size = static_cast<int64_t>(Field(cInSize, 8));
    ACore.DataForkFormat = static_cast<TInodeFormat>(Field(cInFormat, 1));
    ACore.DataForkCount = static_cast<int64_t>(Field(cInBlocks, 8));
    ACore.DataExtentCount = static_cast<uint32_t>(Field(cInExtentCount, 4));
    // A stored 15 becomes 120 bytes. Zero means that there is no attribute fork; the B-tree root
    // readers then pass a negative space, and ReadBtreePointers takes the rest of the buffer
    // instead.
    ACore.ExtAttrOffset = static_cast<uint16_t>(Field(cInForkOffset, 1) * 8);
    // With the big-timestamp feature a version-3 inode flagged for it keeps each time as one
    // 64-bit count; read as two 32-bit words the same bytes give dates around 1999.
    const bool Big = ABigTime && ACore.Version >= 3 && (Field(cInFlags2, 8) & cFlags2BigTime) != 0;
    const auto Time = [&](int64_t AOffset) -> TDateTime {
        if (!ATimes)
            return 0;
        if (Big)
            return XFSBigTimeToDateTime(Field(AOffset, 8));
        return XFSTimeToDateTime(static_cast<uint32_t>(Field(AOffset, 4)),
                                 static_cast<uint32_t>(Field(AOffset + 4, 4)));
    };
    ACore.dtModified = Time(cInModifyTime);
    ACore.dtAccessed = Time(cInAccessTime);
    // Version 3 cores carry their own number and a creation time. Older ones have neither:
    // InodeNumber keeps its initial value and the time of the last inode change takes the place of
    // the creation time.
    if (ACore.Version >= 3) {
        ACore.InodeNumber = static_cast<int64_t>(Field(cInNumber, 8));
        ACore.dtCreated = Time(cInCreateTime);
        APosition = P + cInCoreSizeV3;
    } else {
        ACore.dtCreated = Time(cInChangeTime);
        APosition = P + cInCoreSize;
    }
    return true;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Appends decoded extents to AList and returns how many records were read, holes not counted. An
// ACount of zero or less means that the count is unknown, and each record then has to prove
// itself. With AFillHoles, gaps become extents with block 0, so that the list covers the file's
// blocks without a break.
int64_t TXFS::ParseExtentList(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t APosition, int64_t ACount,
                              TExtents& AList, bool AFillHoles)
try {
    const bool Validate = ACount <= 0;
    const int64_t N = Validate ? cUnknownCountRecords : ACount;
    const int64_t Length = static_cast<int64_t>(ABuffer.size());
    int64_t Running = 0;
    // The list may already hold extents of earlier leaves. Their lengths add up to the next
    // expected file block as long as the gaps before them were filled too.
    for (const TExtent& Extent : AList)
        Running += Extent.Count;
    int64_t Decoded = 0;
    for (int64_t I = 0; I < N; ++I) {
        const int64_t Record = APosition + I * cExtentRecordSize;
        // Records that would lie beyond the buffer end the list early. The returned count is then
        // below ACount, which is how ReadFileExtents notices an incomplete list.
        if (APosition < 0 || Record + cExtentRecordSize > Length)
            break;
        // One big-endian 128-bit value: bit 127 unwritten, 126..73 file offset, 72..21 first
        // block, 20..0 block count.
        const int64_t Block = static_cast<int64_t>(
            (GetUIntFromBytes(ABuffer, Record + 6, 8, boBigEndian) & ((uint64_t(1) << 57) - 1)) >> 5);
        // The masks follow from the byte offsets. Eight bytes from offset 6 hold bits 79 to 16:
        // keeping 57 and dropping 5 leaves 72 to 21. Seven bytes from offset 0 hold bits 127 to
        // 72: keeping 55 and dropping 1 leaves 126 to 73.
        const int64_t Count = static_cast<int64_t>(GetUIntFromBytes(ABuffer, Record + 12, 4, boBigEndian) & 0x1FFFFF);
        const int64_t Offset =
            static_cast<int64_t>((GetUIntFromBytes(ABuffer, Record, 7, boBigEndian) & ((uint64_t(1) << 55) - 1)) >> 1);
        const bool Unwritten = (ABuffer[static_cast<size_t>(Record)] & 0x80) != 0;
        // A record without blocks marks the end of the used records. Holes are not stored in this
        // way but show as a jump of the file offset.
        if (Count == 0)
            break;
        // Without a count, leftovers have to be told from records. A block must lie on the volume,
        // and the first record must have its top six bytes zero, which limits it to a written
        // extent with a file offset below 128.
        if (Validate) {
            int64_t Sector = 0;
            if (Block <= 0 || (I == 0 && GetUIntFromBytes(ABuffer, Record, 6, boBigEndian) != 0) ||
                !BlockNumberToSectorNumber(ADriveInfo, Block, Sector))
                break;
        }
        // If the list has reached block 10 and the next record starts at file block 15, a hole of
        // 5 blocks goes in between. Without it the data behind would move forward in the file.
        if (AFillHoles && Offset > Running) {
            AList.push_back({0, Offset - Running, false});
            Running = Offset;
        }
        AList.push_back({Block, Count, Unwritten});
        Running += Count;
        ++Decoded;
    }
    return Decoded;
} catch (...) {
    NoteAnalyseFailure();
    return 0;
}

// The magic tells whether a node has the short header or the longer one with checksums. Level and
// record count lie at the same offsets in both, so only the place where keys or records begin
// differs. Level 0 is a leaf.
bool TXFS::ReadBtreeBlockHeader(const TBytes& ABuffer, int32_t& AHeaderSize, int32_t& ALevel, int32_t& ARecordCount)
{
    const uint64_t Magic = GetUIntFromBytes(ABuffer, 0, 4, boBigEndian);
    if (Magic == cBmapMagic)
        AHeaderSize = cBmapHeaderSize;
    else if (Magic == cBma3Magic)
        AHeaderSize = cBma3HeaderSize;
    else
        return false;
    ALevel = static_cast<int32_t>(GetUIntFromBytes(ABuffer, cBtreeLevel, 2, boBigEndian));
    ARecordCount = static_cast<int32_t>(GetUIntFromBytes(ABuffer, cBtreeRecords, 2, boBigEndian));
    return true;
}

// Collects the child pointers of a B-tree node. Behind the header comes room for as many keys as
// fit, then the pointers, so their place depends on the size of the node and not on the number of
// keys in use. A 4096-byte node with a 72-byte header has 4024 bytes for both, or 251 pairs, and
// its pointers start at 72 + 2008 = 2080.
void TXFS::ReadBtreePointers(const TBytes& ABuffer, int64_t AKeysPosition, int64_t ACount, std::vector<int64_t>& AList,
                             int64_t ASpace)
try {
    if (ACount <= 0 || AKeysPosition < 0)
        return;
    const int64_t Length = static_cast<int64_t>(ABuffer.size());
    if (ASpace <= 0)
        ASpace = Length - AKeysPosition;
    const int64_t Pointers = AKeysPosition + (ASpace / 16) * 8;
    for (int64_t I = 0; I < ACount; ++I) {
        if (AKeysPosition + (I + 1) * 8 > Length || Pointers + (I + 1) * 8 > Length)
            break;
        const int64_t Pointer = static_cast<int64_t>(GetUIntFromBytes(ABuffer, Pointers + I * 8, 8, boBigEndian));
        // Pointers of zero or below are left out one by one, so a damaged one does not cost the
        // subtrees behind it.
        if (Pointer > 0)
            AList.push_back(Pointer);
    }
} catch (...) {
    NoteAnalyseFailure();
}

// With AAdd the test and the mark are one step: the first call for a block answers false, each
// later one true. Without AAdd the set stays as it is. It lasts for the tree walk and the log pass
// together, so a directory block reached by the tree is not parsed again for the log.
bool TXFS::IsBlockAnalysed(int64_t ABlock, bool AAdd)
{
    if (AAdd)
        return !FAnalysedBlocks.insert(ABlock).second;
    return FAnalysedBlocks.count(ABlock) > 0;
}

// Estimates the size of a freed file whose core no longer states one, as the sum of its extents.
// The result is a multiple of the block size and thus usually above the real length. Forks in
// other formats give 0.
int64_t TXFS::GetForkAllocatedSize(PDriveInfo ADriveInfo, const TInodeCore& ACore, const TBytes& ABuffer,
                                   int64_t APosition)
try {
    TExtents List;
    if (ACore.DataForkFormat == XFS_DINODE_FMT_EXTENTS) {
        ParseExtentList(ADriveInfo, ABuffer, APosition, ACore.DataExtentCount, List, false);
    } else if (ACore.DataForkFormat == XFS_DINODE_FMT_BTREE) {
        std::unordered_set<int64_t> Visited;
        int64_t Records = 0;
        ReadDataBtreeRoot(ADriveInfo, ACore, ABuffer, APosition, List, Visited, Records);
    } else {
        return 0;
    }
    int64_t Result = 0;
    for (const TExtent& Extent : List) {
        if (__builtin_add_overflow(Result, SaturatingProduct(Extent.Count, ADriveInfo->XFSInfo.BlockSize), &Result))
            return INT64_MAX;
    }
    return Result;
} catch (...) {
    NoteAnalyseFailure();
    return 0;
}

// Starts from the root kept inside the inode: level and count in two bytes each, then keys and
// pointers. The room ends at the attribute fork. With a fork offset of 120, 116 bytes remain,
// which is 7 pairs, and the pointers start 4 + 56 = 60 bytes into the fork.
void TXFS::ReadDataBtreeRoot(PDriveInfo ADriveInfo, const TInodeCore& ACore, const TBytes& ABuffer, int64_t APosition,
                             TExtents& AList, std::unordered_set<int64_t>& AVisited, int64_t& ARecords)
{
    const int32_t Level = static_cast<int32_t>(GetUIntFromBytes(ABuffer, APosition, 2, boBigEndian));
    const int64_t Count = static_cast<int64_t>(GetUIntFromBytes(ABuffer, APosition + 2, 2, boBigEndian));
    std::vector<int64_t> Pointers;
    ReadBtreePointers(ABuffer, APosition + 4, Count, Pointers, static_cast<int64_t>(ACore.ExtAttrOffset) - 4);
    for (const int64_t Pointer : Pointers)
        ReadDataBtreeBlock(ADriveInfo, Pointer, Level, 1, AList, AVisited, ARecords);
}

// Reads a subtree and appends its extents from left to right. Damaged pointers cannot keep it
// going: the depth is limited, a block is entered once per visited set, and the level must fall
// with each step down. ARecords counts decoded records without the holes added, for comparison
// with the inode's own count.
void TXFS::ReadDataBtreeBlock(PDriveInfo ADriveInfo, int64_t ABlock, int32_t AParentLevel, int32_t ADepth,
                              TExtents& AList, std::unordered_set<int64_t>& AVisited, int64_t& ARecords)
{
    int64_t Linear = 0;
    if (ADepth > cMaxBtreeDepth || !AVisited.insert(ABlock).second || !LinearBlock(ADriveInfo->XFSInfo, ABlock, Linear))
        return;
    const int64_t BlockSize = ADriveInfo->XFSInfo.BlockSize;
    TBytes Buffer;
    if (!SetBytesLength(Buffer, BlockSize))
        return;
    // The result is not tested here; a block without a valid header and a fitting level is dropped
    // by the check that follows.
    ReadVolumeBytes(ADriveInfo, Linear * BlockSize, BlockSize, Buffer.data());
    ProcessMessages();
    int32_t HeaderSize = 0;
    int32_t Level = 0;
    int32_t Records = 0;
    if (!ReadBtreeBlockHeader(Buffer, HeaderSize, Level, Records) || Level >= AParentLevel)
        return;
    if (Level > 0) {
        std::vector<int64_t> Pointers;
        ReadBtreePointers(Buffer, HeaderSize, Records, Pointers, BlockSize - HeaderSize);
        for (const int64_t Pointer : Pointers)
            ReadDataBtreeBlock(ADriveInfo, Pointer, Level, ADepth + 1, AList, AVisited, ARecords);
        return;
    }
    // Holes are filled here, which works only because the leaves are visited in file order and
    // AList already covers everything before this leaf.
    ARecords += ParseExtentList(ADriveInfo, Buffer, HeaderSize, Records, AList, true);
}

// The root has the same layout as that of a file's tree, but the extents are not gathered first:
// each leaf's directory blocks are read as soon as it is met, and their names go to AEntries.
void TXFS::ReadDirectoryBtreeRoot(PDriveInfo ADriveInfo, const TInodeCore& ACore, const TBytes& ABuffer,
                                  int64_t APosition, TFileEntries& AEntries)
{
    const int32_t Level = static_cast<int32_t>(GetUIntFromBytes(ABuffer, APosition, 2, boBigEndian));
    const int64_t Count = static_cast<int64_t>(GetUIntFromBytes(ABuffer, APosition + 2, 2, boBigEndian));
    std::vector<int64_t> Pointers;
    ReadBtreePointers(ABuffer, APosition + 4, Count, Pointers, static_cast<int64_t>(ACore.ExtAttrOffset) - 4);
    bool Stop = false;
    for (const int64_t Pointer : Pointers) {
        ReadDirectoryBtreeBlock(ADriveInfo, Pointer, Level, 1, AEntries, Stop);
        if (Stop)
            break;
    }
}

// Differs from ReadDataBtreeBlock in its guard against repeats: nodes are marked in the set of the
// whole walk, so a node reached from a second directory is not followed again. AStop carries a
// cancellation up through all levels.
void TXFS::ReadDirectoryBtreeBlock(PDriveInfo ADriveInfo, int64_t ABlock, int32_t AParentLevel, int32_t ADepth,
                                   TFileEntries& AEntries, bool& AStop)
{
    int64_t Linear = 0;
    if (ADepth > cMaxBtreeDepth || IsBlockAnalysed(ABlock, true) || !LinearBlock(ADriveInfo->XFSInfo, ABlock, Linear))
        return;
    const int64_t BlockSize = ADriveInfo->XFSInfo.BlockSize;
    TBytes Buffer;
    if (!SetBytesLength(Buffer, BlockSize))
        return;
    ReadVolumeBytes(ADriveInfo, Linear * BlockSize, BlockSize, Buffer.data());
    ProcessMessages();
    // Messages were handled just before, and the user may have cancelled meanwhile. Names gathered
    // up to here stay in AEntries.
    if (!ContinueAnalyse) {
        AStop = true;
        return;
    }
    int32_t HeaderSize = 0;
    int32_t Level = 0;
    int32_t Records = 0;
    if (!ReadBtreeBlockHeader(Buffer, HeaderSize, Level, Records) || Level >= AParentLevel)
        return;
    if (Level > 0) {
        std::vector<int64_t> Pointers;
        ReadBtreePointers(Buffer, HeaderSize, Records, Pointers, BlockSize - HeaderSize);
        for (const int64_t Pointer : Pointers) {
            ReadDirectoryBtreeBlock(ADriveInfo, Pointer, Level, ADepth + 1, AEntries, AStop);
            ProcessMessages();
            if (AStop || !ContinueAnalyse) {
                AStop = true;
                return;
            }
        }
        return;
    }
    TExtents Extents;
    // Gaps in a directory's block range hold no names, so the holes are not wanted here.
    ParseExtentList(ADriveInfo, Buffer, HeaderSize, Records, Extents, false);
    for (const TExtent& Extent : Extents) {
        // An extent that leaves the volume ends at its first block outside; the next one is read.
        ReadDirectoryExtent(ADriveInfo, Extent, AEntries);
        if (!ContinueAnalyse) {
            AStop = true;
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Directories and inode reading
// ---------------------------------------------------------------------------------------------

TXFS::TFileType TXFS::GuessFileTypeByName(const std::string& AName, bool AShortForm)
{
    // Serves volumes whose entries carry no type byte. A dot followed by a short extension
    // suggests a file: .txt counts 4 and passes, .backup counts 7 and gives a directory, as does a
    // name without a dot. For a readable inode that still has its mode, ReadInode goes by the mode
    // and not by this guess.
    const size_t Dot = AName.rfind('.');
    if (Dot == std::string::npos)
        return ftDirectory;
    const size_t Length = Utf8Length(AName.substr(Dot));
    const size_t Longest = AShortForm ? 4 : 5;
    return (Length >= 1 && Length <= Longest) ? ftRegularFile : ftDirectory;
}

// Returns 1 for a block that holds a whole directory, with its hash leaf at the end, 2 for a data
// block of a larger directory, and 0 for anything else. AHeaderSize is set only for 1 and 2;
// entries begin behind it.
int32_t TXFS::GetDirectoryBlockKind(const TBytes& ABuffer, int64_t APosition, int32_t& AHeaderSize)
{
    switch (GetUIntFromBytes(ABuffer, APosition, 4, boBigEndian)) {
    case cDirBlockMagic:
        AHeaderSize = cDirHeaderSize;
        return 1;
    case cDirBlockMagicV5:
        AHeaderSize = cDirHeaderSizeV5;
        return 1;
    case cDirDataMagic:
        AHeaderSize = cDirHeaderSize;
        return 2;
    case cDirDataMagicV5:
        AHeaderSize = cDirHeaderSizeV5;
        return 2;
    default:
        return 0;
    }
}

// Handles one entry or free region at APosition and moves on. AFreeRegionEnd carries the state
// from call to call: while the position lies before it, what is found are remains of removed
// entries. The "." entry is not listed but tells which directory the block belongs to.
void TXFS::ParseDirectoryDataEntry(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t& APosition,
                                   int64_t& AFreeRegionEnd, int64_t& AOwnerInode, TFileEntries& AList)
try {
    int64_t& P = APosition;
    int64_t& E = AFreeRegionEnd;
    const int64_t Length = static_cast<int64_t>(ABuffer.size());
    // Every step moves on by at least 16 bytes; inside a free region a step that would carry past
    // the region's end stops at that end. A step never moves back: a free region that claims to
    // end where it starts is just left.
    const auto Advance = [&](int64_t AStep) {
        const int64_t Old = P;
        P += std::max(AStep, cDirEntryMinimum);
        // A region at 64 that ends at 80 stops a step of 24 at 80 instead of 88, because the next
        // live entry starts there. Going past it would misread the rest of the block.
        if (E > 0 && P >= E) {
            if (E > Old)
                P = E;
            E = 0;
        }
    };
    if (P < 0 || P + cDirEntryMinimum > Length) {
        Advance(0);
        return;
    }
    TFileEntry Entry;
    bool High = false;
    if (GetUIntFromBytes(ABuffer, P, 2, boBigEndian) == cDirFreeTag) {
        // A free region: the first half of a removed entry's inode number is gone under the tag
        // and the length.
        Entry.Inode = static_cast<int64_t>(GetUIntFromBytes(ABuffer, P + 4, 4, boBigEndian));
        // A tag inside a region that is still open belongs to an older, smaller region that was
        // merged into it. Taking over its end would make the remains behind it look like live
        // entries.
        if (P >= E)
            E = P + static_cast<int64_t>(GetUIntFromBytes(ABuffer, P + 2, 2, boBigEndian));
    } else {
        Entry.Inode = static_cast<int64_t>(GetUIntFromBytes(ABuffer, P, 8, boBigEndian));
        // XFS inode numbers leave the top two bytes empty in practice. The note is used further
        // down to turn away removed entries that are only stray bytes.
        High = GetUIntFromBytes(ABuffer, P, 2, boBigEndian) != 0;
    }
    int64_t N = static_cast<int64_t>(GetUIntFromBytes(ABuffer, P + 8, 1, boBigEndian));
    if (N > 0 && Length >= P + 9 + N) {
        const uint8_t* Name = ABuffer.data() + P + 9;
        const void* Zero = std::memchr(Name, 0, static_cast<size_t>(N));
        // A name cannot contain a zero byte, so the text is cut there and the entry counts as
        // removed.
        if (Zero != nullptr) {
            N = static_cast<const uint8_t*>(Zero) - Name;
            Entry.Deleted = true;
        }
        const std::string Text = DecodeText(teUTF8, Name, static_cast<size_t>(N));
        if (!Text.empty())
            Entry.FileName = TrimText(Text);
    } else {
        // Without a usable length the name stays empty, and the step falls back to the smallest
        // entry.
        N = 0;
    }
    if (Entry.FileName == ".") {
        AOwnerInode = Entry.Inode;
        Advance(0);
        return;
    }
    // The parent link and nameless leftovers are no files. The smallest step is taken, so that a
    // name beginning a little further on is still met.
    if (Entry.FileName == ".." || Entry.FileName.empty()) {
        Advance(0);
        return;
    }
    Entry.Deleted = Entry.Deleted || P < E;
    int64_t EntryLength = N + 11;
    if (ADriveInfo->XFSInfo.FlagInodeTypeInDir) {
        Entry.FileType = EntryTypeToFileType(static_cast<uint32_t>(GetUIntFromBytes(ABuffer, P + 9 + N, 1)));
        ++EntryLength;
    } else {
        Entry.FileType = GuessFileTypeByName(Entry.FileName, false);
    }
    // The parts other than the name take 11 bytes, or 12 with the type byte, and the sum is
    // rounded up to 8. A name of 5 characters gives 16 without the type byte and 17, so 24, with
    // it.
    EntryLength = (EntryLength + 7) / 8 * 8;
    // Behind a genuine removed entry comes either another inode number, whose top byte is zero, or
    // a free tag, which begins with 0xFF. Any other byte means that the length was wrong, and the
    // name is dropped.
    if (Entry.Deleted && P + EntryLength <= Length - 1) {
        const uint8_t Next = ABuffer[static_cast<size_t>(P + EntryLength)];
        if (Next != 0x00 && Next != 0xFF) {
            Advance(EntryLength);
            return;
        }
    }
    // Devices, pipes and sockets hold no data to recover and are left out. Removed entries have to
    // pass the name and number tests as well, while live entries are taken as they are.
    if ((Entry.FileType == ftDirectory || Entry.FileType == ftRegularFile || Entry.FileType == ftSymbolicLink) &&
        (!Entry.Deleted || (!HasForbiddenNameChar(Entry.FileName) && !High)))
        AList.push_back(std::move(Entry));
    Advance(EntryLength);
} catch (...) {
    NoteAnalyseFailure();
    // Even after an exception the position moves on, because the loops of the callers would
    // otherwise meet the same bytes again.
    APosition += cDirEntryMinimum;
}

// Reads the names of a directory that fits in one block. The entries share the block with the hash
// leaf behind them, so the end of the entries is worked out first, and the number of rounds is
// bounded by how many smallest entries fit.
void TXFS::ParseBlockDirectory(PDriveInfo ADriveInfo, const TBytes& ABuffer, int32_t AHeaderSize, int64_t& AOwnerInode,
                               TFileEntries& AList)
try {
    const int64_t Length = static_cast<int64_t>(ABuffer.size());
    int64_t End = Length;
    // The hash leaf and the tail at the end of a block-form block are cut off when the buffer is
    // one directory block (which can be several file-system blocks).
    const int64_t DirectoryBlock =
        static_cast<int64_t>(ADriveInfo->XFSInfo.DirectoryBlocks) * ADriveInfo->XFSInfo.BlockSize;
    if (Length == DirectoryBlock) {
        const int64_t Leaves = static_cast<int64_t>(GetUIntFromBytes(ABuffer, Length - 8, 4, boBigEndian));
        // Each leaf entry takes 8 bytes, and their number stands in the tail at the block's very
        // end. With 10 leaves a 4096-byte block is cut at 4096 - 80 - 16 = 4000.
        End = End - Leaves * 8 - 16;
    }
    End = std::min(End, Length);
    // Trailing zeros hold no entry and need not be walked. The 8 bytes added leave room for a last
    // entry that itself ends in zeros.
    while (End > 0) {
        if (ABuffer[static_cast<size_t>(End - 1)] != 0) {
            End += 8;
            break;
        }
        --End;
    }
    const int64_t Entries = (End - AHeaderSize) / 16;
    if (Entries <= 0)
        return;
    int64_t P = AHeaderSize;
    int64_t E = 0;
    for (int64_t I = 0; I < Entries; ++I) {
        ParseDirectoryDataEntry(ADriveInfo, ABuffer, P, E, AOwnerInode, AList);
        // Fewer than 16 bytes cannot hold another entry.
        if (P + 16 > End)
            break;
        ProcessMessages();
        if (!ContinueAnalyse)
            break;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// A data block has no hash leaf, so the walk goes on to the end of the buffer. It ends because
// each call moves the position forward, also over damaged bytes.
void TXFS::ParseDataDirectoryBlock(PDriveInfo ADriveInfo, const TBytes& ABuffer, int32_t AHeaderSize,
                                   int64_t& AOwnerInode, TFileEntries& AList)
try {
    const int64_t Length = static_cast<int64_t>(ABuffer.size());
    int64_t P = AHeaderSize;
    int64_t E = 0;
    while (Length >= P + 16) {
        ParseDirectoryDataEntry(ADriveInfo, ABuffer, P, E, AOwnerInode, AList);
        ProcessMessages();
        if (!ContinueAnalyse)
            break;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Reads a directory that is stored inside its inode: a count, a mark for wide inode numbers, the
// parent's number and then packed entries of length, name, optional type and inode number. A wrong
// AFileTypeFlag shifts each entry after the first by one byte. Names read before a break stay in
// the list.
void TXFS::ParseShortFormDirectory(const TBytes& ABuffer, int64_t APosition, bool AFileTypeFlag,
                                   const TInodeCore& /*ACore*/, TFileEntries& AList)
try {
    const int64_t Length = static_cast<int64_t>(ABuffer.size());
    int64_t P = APosition;
    if (P < 0 || P + 2 > Length)
        return;
    const int64_t Count = ABuffer[static_cast<size_t>(P)];
    // Inode numbers are stored in 4 bytes unless at least one of them needs 8. The width holds for
    // the parent and for all entries.
    const int64_t Width = ABuffer[static_cast<size_t>(P + 1)] > 0 ? 8 : 4;
    // In the packed form this byte is the first character of the first name, which is not zero. A
    // zero here reveals the layout with padding, where the header and each entry are longer.
    const bool Padded = GetUIntFromBytes(ABuffer, P + Width + 5, 1) == 0;
    P += 2 + Width + (Padded ? 2 : 0);
    for (int64_t I = 0; I < Count; ++I) {
        if (P + 1 > Length)
            break;
        const int64_t N = ABuffer[static_cast<size_t>(P)];
        P += Padded ? 8 : 3;
        // A length that runs past the buffer means damage or the end of what was logged. No later
        // entry can be placed after that, so the loop ends.
        if (P + N > Length)
            break;
        TFileEntry Entry;
        Entry.FileName = BytesToString(teUTF8, ABuffer, static_cast<int32_t>(P), static_cast<int32_t>(N));
        P += N;
        if (AFileTypeFlag) {
            if (P + 1 > Length)
                break;
            Entry.FileType = EntryTypeToFileType(ABuffer[static_cast<size_t>(P)]);
            ++P;
        } else {
            Entry.FileType = GuessFileTypeByName(Entry.FileName, true);
        }
        if (P + Width > Length)
            break;
        Entry.Inode = static_cast<int64_t>(GetUIntFromBytes(ABuffer, P, Width, boBigEndian));
        P += Width + (Padded ? 3 : 0);
        // XFS keeps "." and ".." out of the short form; a crafted entry of either name is no item.
        if (Entry.FileName == "." || Entry.FileName == "..")
            continue;
        if (Entry.FileType == ftDirectory || Entry.FileType == ftRegularFile || Entry.FileType == ftSymbolicLink)
            AList.push_back(std::move(Entry));
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Reads and parses the directory block that begins at ABlock and returns its kind. AReadable turns
// false only for a number outside the volume. A block met before, or one without a directory
// signature, gives 0 but stays readable, so the caller goes on behind it.
int32_t TXFS::ReadDirectoryBlockKind(PDriveInfo ADriveInfo, int64_t ABlock, TFileEntries& AList, bool& AReadable)
{
    int64_t Linear = 0;
    AReadable = LinearBlock(ADriveInfo->XFSInfo, ABlock, Linear);
    if (!AReadable || IsBlockAnalysed(ABlock, true))
        return 0;
    const TXFSInfo& Info = ADriveInfo->XFSInfo;
    const int64_t Bytes = static_cast<int64_t>(Info.DirectoryBlocks) * Info.BlockSize;
    TBytes Buffer;
    if (!SetBytesLength(Buffer, Bytes))
        return 0;
    // A full directory block is read even when it spans several file-system blocks. The owner
    // found in it is not used, because the caller came from the directory itself.
    ReadVolumeBytes(ADriveInfo, Linear * Info.BlockSize, Bytes, Buffer.data());
    int32_t HeaderSize = 0;
    int64_t Owner = 0;
    const int32_t Kind = GetDirectoryBlockKind(Buffer, 0, HeaderSize);
    if (Kind == 1)
        ParseBlockDirectory(ADriveInfo, Buffer, HeaderSize, Owner, AList);
    else if (Kind == 2)
        ParseDataDirectoryBlock(ADriveInfo, Buffer, HeaderSize, Owner, AList);
    return Kind;
}

bool TXFS::ReadDirectoryBlock(PDriveInfo ADriveInfo, int64_t ABlock, TFileEntries& AList)
try {
    bool Readable = false;
    ReadDirectoryBlockKind(ADriveInfo, ABlock, AList, Readable);
    return Readable;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Reads the directory blocks of one extent. False means that the extent left the volume or that
// the user cancelled. A hole, marked by block 0, holds no names and counts as success, so the
// extents behind it are still read.
bool TXFS::ReadDirectoryExtent(PDriveInfo ADriveInfo, const TExtent& AExtent, TFileEntries& AEntries)
{
    if (AExtent.Block <= 0)
        return true;
    const int64_t Step = std::max<int64_t>(1, ADriveInfo->XFSInfo.DirectoryBlocks);
    // The step depends on what was found: after an unknown block the walk moves by one block only,
    // so that it finds the next directory block even if the extent does not start on one.
    for (int64_t I = 0; I < AExtent.Count;) {
        bool Readable = false;
        const int32_t Kind = ReadDirectoryBlockKind(ADriveInfo, AExtent.Block + I, AEntries, Readable);
        if (!Readable)
            return false;
        // A directory block spans DirectoryBlocks file-system blocks: the next one starts after it.
        I += Kind > 0 ? Step : 1;
        ProcessMessages();
        if (!ContinueAnalyse)
            return false;
    }
    return true;
}

// ABuffer is either an inode from the disk or a region of the log, with APosition at the extent
// records. The directory blocks themselves are read from the volume in both cases. A count of zero
// in the core makes ParseExtentList look for records that still make sense.
void TXFS::ReadExtentDirectory(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t APosition, const TInodeCore& ACore,
                               TFileEntries& AList)
try {
    TExtents Extents;
    ParseExtentList(ADriveInfo, ABuffer, APosition, ACore.DataExtentCount, Extents, false);
    for (const TExtent& Extent : Extents) {
        if (!ReadDirectoryExtent(ADriveInfo, Extent, AList))
            break;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Reads an inode and, on request, the names of a directory. AType is the type given by the
// directory entry and counts only when the core has lost its own. True says that the core was
// decoded; AList can still be empty, for example for a file or a fork format without names.
bool TXFS::ReadInode(PDriveInfo ADriveInfo, int64_t AInode, TInodeCore& ACore, TFileEntries& AList, TFileType AType,
                     bool AReadDirectory, bool AComputeSize)
try {
    AList.clear();
    if (ADriveInfo == nullptr)
        return false;
    TBytes Buffer;
    if (!ReadInodeBytes(ADriveInfo, AInode, Buffer, true))
        return false;
    int64_t Position = 0;
    if (!ParseInodeCore(Buffer, Position, ACore, boBigEndian, ADriveInfo->XFSInfo.BigTime))
        return false;
    if (ACore.FileType == ftUnknown) {
        ACore.FileType = AType;
        // A freed core often has no size left, so it is estimated from the extents. This can mean
        // reading a B-tree, which is why the caller decides; AnalyseEntry asks for it, ListEntry
        // does not.
        if (ACore.Size == 0 && AType == ftRegularFile && AComputeSize)
            ACore.Size = GetForkAllocatedSize(ADriveInfo, ACore, Buffer, Position);
    }
    if (ACore.FileType != ftDirectory || !AReadDirectory)
        return true;
    switch (ACore.DataForkFormat) {
    case XFS_DINODE_FMT_LOCAL:
        ParseShortFormDirectory(Buffer, Position, ADriveInfo->XFSInfo.FlagInodeTypeInDir, ACore, AList);
        break;
    case XFS_DINODE_FMT_EXTENTS:
        ReadExtentDirectory(ADriveInfo, Buffer, Position, ACore, AList);
        break;
    case XFS_DINODE_FMT_BTREE:
        ReadDirectoryBtreeRoot(ADriveInfo, ACore, Buffer, Position, AList);
        break;
    default:
        break;
    }
    return true;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Analysis and file listing
// ---------------------------------------------------------------------------------------------

size_t TXFS::TListedKeyHash::operator()(const TListedKey& AKey) const
{
    // Many directories hold files of the same name, so the parent, the inode and the folder flag
    // are mixed in to spread such names. The shifts of the running value make the order of the
    // parts count, so parent and inode cannot cancel each other when they are equal.
    size_t Hash = std::hash<std::string>()(AKey.Name);
    Hash ^= std::hash<int64_t>()(AKey.Parent) + 0x9E3779B97F4A7C15ull + (Hash << 6) + (Hash >> 2);
    Hash ^= std::hash<int64_t>()(AKey.FirstCluster) + 0x9E3779B97F4A7C15ull + (Hash << 6) + (Hash >> 2);
    return Hash ^ (AKey.Folder ? 1 : 0);
}

void TXFS::AnalyseSystem(int32_t ADriveNumber)
try {
    // Failures that a walk below swallows leave the analysis incomplete.
    const int64_t Failures = AnalyseFailureCount();
    // Analyses a whole drive in a fixed order: geometry, tree, log. The tree has to come first,
    // because files named by the log are listed as deleted, and a live file is kept from that only
    // by being listed already.
    if (Drives == nullptr || Files == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    DoAnalyseProgressChanged(0);
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    // The drive counts as partly analysed from the start. It is raised to full only at the end,
    // when nothing was cancelled and no failure was counted on the way.
    Drive->Analysed = aiPartial;
    if (!GetDriveInfo(Drive))
        return;
    // This resets FListedFilesComplete to false, so the assignment below has to come after it.
    DoBeforeAnalyse(Drive);
    // The files already listed for this drive are known to the found-file list only; when there
    // are none, the walk's own index answers "listed already" exactly.
    FListedFilesComplete = Drive->ParentClusters.empty();
    try {
        AnalyseTree(ADriveNumber, true);
        if (ContinueAnalyse)
            AnalyseLog(ADriveNumber, true);
    } catch (...) {
        NoteAnalyseFailure();
    }
    DoAfterAnalyse(Drive);
    // Exceptions inside the walks are swallowed so that the rest can go on. Comparing the failure
    // count is the only way to see here that something was left out.
    if (ContinueAnalyse && AnalyseFailureCount() == Failures) {
        Drives->List[static_cast<size_t>(ADriveNumber)].Analysed = aiFull;
        DoAnalyseProgressChanged(1);
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Resets all that belongs to one walk: counters, visited sets, cached inode chunks and the index
// of listed files. It runs before a walk for a clean start and after it to release the memory. The
// data window and the last extent list belong to the reading of files and stay.
void TXFS::DoBeforeAnalyse(PDriveInfo /*ADriveInfo*/)
{
    FAnalysedInodeCount = 0;
    FAnalysedBlocks.clear();
    FInodeClusters.clear();
    FInodeClusterOrder.clear();
    FInodeClustersDrive = nullptr;
    FWalkedDirectories.clear();
    FListedFiles.clear();
    FListedFilesComplete = false;
}

void TXFS::DoAfterAnalyse(PDriveInfo ADriveInfo)
{
    DoBeforeAnalyse(ADriveInfo);
}

// ---------------------------------------------------------------------------------------------
// The log pass
// ---------------------------------------------------------------------------------------------

void TXFS::AnalyseLog(int32_t ADriveNumber, bool AShowProgress)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    // Goes through the internal log for names that the tree no longer has. Records are read from
    // the first byte of the log area onward, whatever cycle they belong to, and the pass ends at
    // the first position without a record header.
    const TXFSInfo& Info = Drives->List[static_cast<size_t>(ADriveNumber)].XFSInfo;
    if (Info.JournalBlock <= 0 || Info.JournalSize == 0)
        return;
    const int64_t LogBytes = static_cast<int64_t>(Info.JournalSize) * Info.BlockSize;
    int64_t Position = 0;
    for (;;) {
        if (!AnalyseLogRecord(ADriveNumber, Position))
            break;
        if (Position >= LogBytes)
            break;
        // The tree walk fills the progress up to 0.6, and the log has the rest: halfway through
        // the log gives 0.8.
        if (AShowProgress && OnAnalyseProgressChanged)
            DoAnalyseProgressChanged(0.6 + 0.4 * static_cast<double>(Position) / static_cast<double>(LogBytes));
        ProcessMessages();
        if (!ContinueAnalyse)
            break;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Handles one log record. False means that no record starts at APosition, which ends the pass. An
// operation that cannot be decoded only ends this record, since APosition already stands behind
// it.
bool TXFS::AnalyseLogRecord(int32_t ADriveNumber, int64_t& APosition)
{
    const PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    const int64_t Start = APosition;
    TByteOrder Order = boBigEndian;
    if (!ReadLogRecord(Drive, FLogData, APosition, Order))
        return false;
    // The trace, when one is set, names a record by its 512-byte block inside the log area.
    if (FLogTrace != nullptr)
        FLogTrace->Records.push_back(Start / cLogBasicBlock);
    const int64_t Length = static_cast<int64_t>(FLogData.size());
    int64_t Offset = 0;
    TDirectoryEntries Entries;
    std::vector<TWalkFrame> Stack;
    while (ContinueAnalyse) {
        Entries.clear();
        if (!ReadLogOperation(Drive, FLogData, Offset, Order, Entries))
            break;
        for (const TDirectoryEntry& Directory : Entries) {
            for (const TFileEntry& Entry : Directory.FileEntries) {
                // Names from the log count as deleted. The stack is emptied right after each
                // entry, so a found directory is walked to its end before the next name. The
                // visited sets of the tree walk still hold, and directories already walked are not
                // opened again.
                AnalyseEntry(ADriveNumber, Entry, Directory.Inode, true, false, Stack);
                AnalyseStack(ADriveNumber, false, Stack);
                ProcessMessages();
                if (!ContinueAnalyse)
                    return true;
            }
        }
        if (Offset >= Length)
            break;
        ProcessMessages();
    }
    return true;
}

// Reads the header of the record at APosition, a byte offset into the log area. It delivers the
// header's size, the length of the data, the byte order of the items and the saved words. A
// missing magic or an empty record gives false.
bool TXFS::ReadLogRecordHeader(PDriveInfo ADriveInfo, int64_t APosition, int64_t& AHeaderSize, int64_t& ADataLength,
                               TByteOrder& AByteOrder, TBytes& ASavedWords)
{
    int64_t LogSector = 0;
    if (APosition < 0 || !BlockNumberToSectorNumber(ADriveInfo, ADriveInfo->XFSInfo.JournalBlock, LogSector))
        return false;
    const int64_t B = ADriveInfo->BytesPerSector;
    if (B < 8 || !SetBytesLength(FLogHeader, cLogHeaderSectorsRead * B))
        return false;
    if (!ReadVolumeBytes(ADriveInfo, (LogSector + APosition / B) * B, cLogHeaderSectorsRead * B, FLogHeader.data()))
        return false;
    if (GetUIntFromBytes(FLogHeader, 0, 4, boBigEndian) != cLogMagic)
        return false;
    // Only the value for little-endian items changes the order; any other value is read as
    // big-endian.
    AByteOrder = GetUIntFromBytes(FLogHeader, cLogFormat, 4, boBigEndian) == cLogFormatLittleEndian ? boLittleEndian
                                                                                                    : boBigEndian;
    ADataLength = static_cast<int64_t>(GetUIntFromBytes(FLogHeader, cLogRecordLength, 4, boBigEndian));
    // Each further header sector holds a word of its own and then W saved words.
    const int64_t W = (B - 4) / 4;
    const int64_t N = ADataLength / B;
    AHeaderSize = B;
    if (N > cLogHeaderWords)
        AHeaderSize += (N - cLogHeaderWords + W - 1) / W * B;
    const int64_t Words = std::min(N, 4 * W + cLogHeaderWords - 1);
    if (!SetBytesLength(ASavedWords, Words * 4))
        return false;
    for (int64_t I = 0; I < Words; ++I) {
        const int64_t At = I < cLogHeaderWords
                               ? cLogCycleData + I * 4
                               : ((I - cLogHeaderWords) / W + 1) * B + 4 + (I - cLogHeaderWords) % W * 4;
        for (int64_t J = 0; J < 4; ++J)
            ASavedWords[static_cast<size_t>(I * 4 + J)] = static_cast<uint8_t>(GetUIntFromBytes(FLogHeader, At + J, 1));
    }
    return ADataLength > 0;
}

// Loads the data of one record and undoes the cycle stamps, so that the operations can be parsed
// as one stream of bytes. On success APosition stands at the next record.
bool TXFS::ReadLogRecord(PDriveInfo ADriveInfo, TBytes& AData, int64_t& APosition, TByteOrder& AByteOrder)
{
    int64_t HeaderSize = 0;
    int64_t Length = 0;
    if (!ReadLogRecordHeader(ADriveInfo, APosition, HeaderSize, Length, AByteOrder, FLogSavedWords))
        return false;
    int64_t LogSector = 0;
    if (!BlockNumberToSectorNumber(ADriveInfo, ADriveInfo->XFSInfo.JournalBlock, LogSector))
        return false;
    const int64_t B = ADriveInfo->BytesPerSector;
    const int64_t Size = std::min(Length, cLogMaxData);
    if (!SetBytesLength(AData, Size))
        return false;
    if (!ReadVolumeBytes(ADriveInfo, (LogSector + (APosition + HeaderSize) / B) * B, Size, AData.data()))
        return false;
    const int64_t Words = static_cast<int64_t>(FLogSavedWords.size()) / 4;
    for (int64_t I = 0; I < Words && I * B + 4 <= Size; ++I)
        std::memcpy(AData.data() + I * B, FLogSavedWords.data() + I * 4, 4);
    // The whole record is passed over even when only its first part was read.
    APosition += HeaderSize + Length;
    return true;
}

// Checks the operation header at AOffset and moves AOffset to the data behind it. On success
// ALength bytes of data lie wholly inside the record, and the item parsers may use them without a
// test of their own. On failure AOffset stays.
bool TXFS::ReadLogOperationHeader(const TBytes& AData, int64_t& AOffset, int64_t& ALength)
{
    const int64_t Size = static_cast<int64_t>(AData.size());
    const int64_t Q = AOffset;
    if (Q < 0 || Q + cLogOperationHeader > Size)
        return false;
    const int64_t Length = static_cast<int64_t>(GetUIntFromBytes(AData, Q + cLogOperationLength, 4, boBigEndian));
    if (Q + cLogOperationHeader + Length > Size || AData[static_cast<size_t>(Q + cLogOperationReserved)] != 0 ||
        AData[static_cast<size_t>(Q + cLogOperationReserved + 1)] != 0)
        return false;
    ALength = Length;
    AOffset = Q + cLogOperationHeader;
    // An operation may end exactly where the record's data ends.
    return AOffset <= Size;
}

// Handles the operation at AOffset and leaves AOffset at the next one. Its first two bytes tell
// the kind of item. Inode and buffer items also use up the operations that follow and belong to
// them; anything else is skipped by its length.
bool TXFS::ReadLogOperation(PDriveInfo ADriveInfo, const TBytes& AData, int64_t& AOffset, TByteOrder AByteOrder,
                            TDirectoryEntries& AEntries)
{
    int64_t Length = 0;
    if (!ReadLogOperationHeader(AData, AOffset, Length))
        return false;
    // An operation without data has no item type to look at. AOffset already stands behind its
    // header, so nothing is left to skip.
    if (Length > 0) {
        switch (GetUIntFromBytes(AData, AOffset, 2, AByteOrder)) {
        case cLogInodeItem:
            if (!ReadLogInodeItem(ADriveInfo, AData, AOffset, AByteOrder, Length, AEntries))
                return false;
            break;
        case cLogBufferItem:
            if (!ReadLogBufferItem(ADriveInfo, AData, AOffset, AByteOrder, Length, AEntries))
                return false;
            break;
        default:
            AOffset += Length;
            break;
        }
    }
    // The last operation of a record ends at the data's end; its entries count all the same.
    return AOffset <= static_cast<int64_t>(AData.size());
}

// A logged buffer comes as a format region and then one region for each changed stretch of the
// buffer, all with operation headers of their own. Only a stretch that begins with a directory
// signature can be parsed, as the entries are found from the block header.
bool TXFS::ReadLogBufferItem(PDriveInfo ADriveInfo, const TBytes& AData, int64_t& AOffset, TByteOrder AByteOrder,
                             int64_t AOperationLength, TDirectoryEntries& AEntries)
{
    const int64_t Regions = static_cast<int64_t>(GetUIntFromBytes(AData, AOffset + cLogItemRegions, 2, AByteOrder));
    if (FLogTrace != nullptr)
        FLogTrace->BufferItems.push_back(
            static_cast<int64_t>(GetUIntFromBytes(AData, AOffset + cLogBufferBlock, 8, AByteOrder)));
    AOffset += AOperationLength;
    // The region count includes the format itself, which was passed just above, so the loop starts
    // at 1.
    for (int64_t I = 1; I < Regions; ++I) {
        int64_t Length = 0;
        if (!ReadLogOperationHeader(AData, AOffset, Length))
            return false;
        int32_t HeaderSize = 0;
        const int32_t Kind = GetDirectoryBlockKind(AData, AOffset, HeaderSize);
        if (Kind > 0 && SetBytesLength(FLogBlock, Length)) {
            std::memcpy(FLogBlock.data(), AData.data() + AOffset, static_cast<size_t>(Length));
            TDirectoryEntry Entry;
            if (Kind == 1)
                ParseBlockDirectory(ADriveInfo, FLogBlock, HeaderSize, Entry.Inode, Entry.FileEntries);
            else
                ParseDataDirectoryBlock(ADriveInfo, FLogBlock, HeaderSize, Entry.Inode, Entry.FileEntries);
            // The owner comes from the "." entry. A stretch without one gives names with no known
            // parent, and these are not taken over.
            if (!Entry.FileEntries.empty() && Entry.Inode > 0)
                AEntries.push_back(std::move(Entry));
        }
        AOffset += Length;
    }
    return true;
}

// A logged inode comes as a format region followed by the parts that changed: the core and then
// pieces of its data fork. For a directory the fork tells its names as they were at that time. The
// parent of these names is the inode number from the format, not one from the core.
bool TXFS::ReadLogInodeItem(PDriveInfo ADriveInfo, const TBytes& AData, int64_t& AOffset, TByteOrder AByteOrder,
                            int64_t AOperationLength, TDirectoryEntries& AEntries)
{
    const int64_t Regions = static_cast<int64_t>(GetUIntFromBytes(AData, AOffset + cLogItemRegions, 2, AByteOrder));
    const uint64_t Fields = GetUIntFromBytes(AData, AOffset + cLogInodeFields, 4, AByteOrder);
    TDirectoryEntry Entry;
    Entry.Inode = static_cast<int64_t>(GetUIntFromBytes(AData, AOffset + cLogInodeNumber, 8, AByteOrder));
    if (FLogTrace != nullptr)
        FLogTrace->InodeItems.push_back(Entry.Inode);
    AOffset += AOperationLength;
    // The regions that follow the format come in the order of the field bits.
    int64_t Next = 0;
    const auto RegionOf = [&](uint64_t ABit) { return (Fields & ABit) != 0 ? Next++ : int64_t(-1); };
    // These calls have to stay in the order of the bits, since each set bit takes the next index.
    // With the core and the extents logged, the core gets 0, the local data -1 and the extents 1.
    const int64_t CoreRegion = RegionOf(cLogFieldCore);
    const int64_t LocalRegion = RegionOf(cLogFieldLocal);
    const int64_t ExtentRegion = RegionOf(cLogFieldExtents);
    const int64_t RootRegion = RegionOf(cLogFieldBtreeRoot);
    TInodeCore Core;
    bool Parsed = false;
    for (int64_t I = 0; I + 1 < Regions; ++I) {
        int64_t Length = 0;
        if (!ReadLogOperationHeader(AData, AOffset, Length))
            return false;
        // A fork region can only be understood through its core, which comes first. Without a
        // decoded directory core the regions are merely passed over.
        const bool Directory = Parsed && Core.FileType == ftDirectory;
        if (I == CoreRegion) {
            // ParseInodeCore moves the position it is given. It gets a copy, because AOffset has
            // to advance by the region's length in any case.
            int64_t Position = AOffset;
            Parsed = ParseInodeCore(AData, Position, Core, AByteOrder, ADriveInfo->XFSInfo.BigTime);
        } else if (I == LocalRegion && Directory) {
            ParseShortFormDirectory(AData, AOffset, ADriveInfo->XFSInfo.FlagInodeTypeInDir, Core, Entry.FileEntries);
        } else if (I == ExtentRegion && Directory) {
            // Only the extent records come from the log. The directory blocks are read from the
            // disk as they are now, and they are recognised there by their signature.
            ReadExtentDirectory(ADriveInfo, AData, AOffset, Core, Entry.FileEntries);
        } else if (I == RootRegion && Directory) {
            ReadDirectoryBtreeRoot(ADriveInfo, Core, AData, AOffset, Entry.FileEntries);
        }
        AOffset += Length;
    }
    if (!Entry.FileEntries.empty())
        AEntries.push_back(std::move(Entry));
    return true;
}

// Works off the stack until it is empty or the user cancels. Each round takes one child of the top
// frame; if that child is a directory, AnalyseEntry puts its children on top, so they are handled
// before the child's siblings.
void TXFS::AnalyseStack(int32_t ADriveNumber, bool AShowProgress, std::vector<TWalkFrame>& AStack)
{
    while (!AStack.empty()) {
        TWalkFrame& Frame = AStack.back();
        if (Frame.Next >= Frame.Children.size()) {
            AStack.pop_back();
            continue;
        }
        // The child and the frame's values are copied first. AnalyseEntry can push to the stack,
        // which may move its frames in memory and leave the reference to this one dangling.
        const TFileEntry Child = Frame.Children[Frame.Next++];
        const int64_t Parent = Frame.Inode;
        const bool Deleted = Frame.Deleted;
        AnalyseEntry(ADriveNumber, Child, Parent, Deleted, AShowProgress, AStack);
        ProcessMessages();
        if (!ContinueAnalyse)
            break;
    }
}

// Fills in what is known from the directory entry alone. The folder flag is a first guess, which
// the callers correct from the inode and which remains when the inode cannot be read. Children of
// the root inode get cRootCluster as their parent instead of the inode number.
TFile TXFS::PrepareFile(PDriveInfo ADriveInfo, int32_t ADriveNumber, const TFileEntry& AEntry, int64_t AParentInode,
                        bool ADeleted)
{
    TFile File;
    Files->ClearInfo(File.FileInfo, ADriveNumber);
    File.FileInfo.blnFolder = AEntry.FileType == ftDirectory;
    File.FileInfo.blnDeleted = ADeleted || AEntry.Deleted;
    File.FileInfo.FirstCluster = AEntry.Inode;
    File.FileInfo.strName = AEntry.FileName;
    File.ParentCluster = AParentInode == ADriveInfo->XFSInfo.RootInode ? cRootCluster : AParentInode;
    return File;
}

void TXFS::AnalyseTree(int32_t ADriveNumber, bool AShowProgress)
{
    const PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    FAnalysedDrive = ADriveNumber;
    // The root entry has no name. It is therefore not listed itself, but its children are walked
    // like those of any other directory.
    TFileEntry Root;
    Root.Inode = Drive->XFSInfo.RootInode;
    // Depth-first in directory order, with an explicit stack: a deep or looping tree cannot
    // exhaust the thread's stack.
    std::vector<TWalkFrame> Stack;
    AnalyseEntry(ADriveNumber, Root, Root.Inode, false, AShowProgress, Stack);
    AnalyseStack(ADriveNumber, AShowProgress, Stack);
}

// Lists one entry and, for a directory not walked before, puts its children on the stack instead
// of calling itself. ADeleted passes to the children, so the whole tree below a removed directory
// counts as removed.
void TXFS::AnalyseEntry(int32_t ADriveNumber, const TFileEntry& AEntry, int64_t AParentInode, bool ADeleted,
                        bool AShowProgress, std::vector<TWalkFrame>& AStack)
try {
    const PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    ++FAnalysedInodeCount;
    TFile File = PrepareFile(Drive, ADriveNumber, AEntry, AParentInode, ADeleted);
    TInodeCore Core;
    TFileEntries Children;
    // A directory met again (a crafted entry, a loop) is listed but not walked a second time.
    const bool Walk = FWalkedDirectories.count(AEntry.Inode) == 0;
    // The name is worth keeping even when its inode cannot be read. It is listed as deleted, with
    // the type given by the entry and without size or times.
    if (!ReadInode(Drive, AEntry.Inode, Core, Children, AEntry.FileType, Walk, true)) {
        File.FileInfo.blnDeleted = true;
        AddAnalysedFile(File, AShowProgress);
        return;
    }
    // From here on the type from the inode counts, which also corrects a type that was only
    // guessed from the name.
    File.FileInfo.blnFolder = Core.FileType == ftDirectory;
    if (!File.FileInfo.blnFolder)
        File.FileInfo.aSize = Core.Size;
    File.FileInfo.TimeStamp.dtCreated = Core.dtCreated;
    File.FileInfo.TimeStamp.dtModified = Core.dtModified;
    File.FileInfo.TimeStamp.dtAccessed = Core.dtAccessed;
    if (File.FileInfo.blnFolder && Walk)
        FWalkedDirectories.insert(AEntry.Inode);
    AddAnalysedFile(File, AShowProgress);
    if (!Children.empty())
        AStack.push_back({std::move(Children), 0, AEntry.Inode, ADeleted});
} catch (...) {
    NoteAnalyseFailure();
}

// Adds a file unless the same name with the same parent, inode and kind is listed already. A file
// listed before can still gain a size from a later find, which is how the log pass may complete an
// entry of the tree.
void TXFS::AddAnalysedFile(const TFile& AFile, bool AShowProgress)
{
    if (!AFile.FileInfo.strName.empty()) {
        const TListedKey Key{AFile.ParentCluster, AFile.FileInfo.FirstCluster, AFile.FileInfo.blnFolder,
                             AFile.FileInfo.strName};
        int32_t Listed = -1;
        // The walk's own index can answer only when the drive had no files before the walk.
        // Otherwise the found-file list has to be asked, as it also knows the earlier ones.
        if (FListedFilesComplete) {
            const auto Found = FListedFiles.find(Key);
            if (Found != FListedFiles.end())
                Listed = Found->second;
        } else {
            Listed = Files->GetAddedNumber(AFile.FileInfo, AFile.ParentCluster);
        }
        if (Files->IsWrongNumber(Listed)) {
            const int32_t Added = Files->Add(AFile.FileInfo, AFile.ParentCluster, true);
            if (Added >= 0 && FListedFilesComplete)
                FListedFiles.emplace(Key, Added);
        } else {
            // The entry is part of the shared list and may be read by other threads, so it is
            // changed under the write lock.
            TEngineWriteLock Lock;
            TFileInfo& Info = Files->List[static_cast<size_t>(Listed)].FileInfo;
            // A known size is not replaced. The inode goes along with the size, as both belong to
            // the same find.
            if (Info.aSize <= 0 && AFile.FileInfo.aSize > 0) {
                Info.aSize = AFile.FileInfo.aSize;
                Info.FirstCluster = AFile.FileInfo.FirstCluster;
            }
            return;
        }
    }
    const int64_t Allocated = Drives->IsWrongNumber(FAnalysedDrive)
                                  ? 0
                                  : Drives->List[static_cast<size_t>(FAnalysedDrive)].XFSInfo.AllocatedInodes;
    // The count can pass the number of allocated inodes, because removed and repeated entries are
    // counted too. The limit keeps the value inside the tree's share of 0.6.
    if (AShowProgress && OnAnalyseProgressChanged && Allocated > 0)
        DoAnalyseProgressChanged(
            std::min(0.6, 0.6 * static_cast<double>(FAnalysedInodeCount) / static_cast<double>(Allocated)));
}

// Lists the files into AResult without adding them to the found-file list, and appends to what
// AResult already holds. It uses the walk state of AnalyseSystem and resets it at both ends, so a
// listing started in the middle of an analysis would wipe that analysis's visited sets.
void TXFS::GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten)
try {
    if (ADriveInfo == nullptr || Files == nullptr || !GetDriveInfo(ADriveInfo))
        return;
    // The listing stops when the user cancels while it runs; a flag cleared by an earlier job
    // does not cut it short.
    TContinueAnalyseScope Continue;
    DoBeforeAnalyse(ADriveInfo);
    try {
        ListTree(ADriveInfo, ARootDirOnly, OnFilesGotten, AResult);
    } catch (...) {
        NoteAnalyseFailure();
    }
    DoAfterAnalyse(ADriveInfo);
} catch (...) {
    NoteAnalyseFailure();
}

// The counterpart of AnalyseTree and AnalyseStack for a plain listing. Once the callback sets
// CanBreak, no further directory is opened, but the children already on the stack still come
// through.
void TXFS::ListTree(PDriveInfo ADriveInfo, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten, TFileArray& AResult)
{
    bool CanBreak = false;
    TFileEntry Root;
    Root.Inode = ADriveInfo->XFSInfo.RootInode;
    std::vector<TWalkFrame> Stack;
    ListEntry(ADriveInfo, Root, Root.Inode, false, ARootDirOnly, OnFilesGotten, AResult, CanBreak, Stack);
    while (!Stack.empty()) {
        TWalkFrame& Frame = Stack.back();
        if (Frame.Next >= Frame.Children.size()) {
            Stack.pop_back();
            continue;
        }
        // Copied for the same reason as in AnalyseStack: the push inside ListEntry can move the
        // frames.
        const TFileEntry Child = Frame.Children[Frame.Next++];
        const int64_t Parent = Frame.Inode;
        const bool Deleted = Frame.Deleted;
        ListEntry(ADriveInfo, Child, Parent, Deleted, ARootDirOnly, OnFilesGotten, AResult, CanBreak, Stack);
        ProcessMessages();
        if (!ContinueAnalyse)
            break;
    }
}

void TXFS::ListEntry(PDriveInfo ADriveInfo, const TFileEntry& AEntry, int64_t AParentInode, bool ADeleted,
                     bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten, TFileArray& AResult, bool& CanBreak,
                     std::vector<TWalkFrame>& AStack)
try {
    // The files come with the drive's number, as the found-file list would hold them.
    TFile File = PrepareFile(ADriveInfo, DriveNumberOf(ADriveInfo), AEntry, AParentInode, ADeleted);
    TInodeCore Core;
    TFileEntries Children;
    // With ARootDirOnly the root is the one directory that is opened; others are listed by their
    // core alone, which saves reading their blocks.
    const bool Walk = (!ARootDirOnly || AEntry.Inode == ADriveInfo->XFSInfo.RootInode) && !CanBreak &&
                      FWalkedDirectories.count(AEntry.Inode) == 0;
    // The last argument asks for no size estimate, so a freed file without a size is listed with
    // 0.
    if (!ReadInode(ADriveInfo, AEntry.Inode, Core, Children, AEntry.FileType, Walk, false)) {
        File.FileInfo.blnDeleted = true;
        AddToResult(ADriveInfo, File, ARootDirOnly, OnFilesGotten, AResult, CanBreak);
        return;
    }
    File.FileInfo.blnFolder = Core.FileType == ftDirectory;
    if (!File.FileInfo.blnFolder)
        File.FileInfo.aSize = Core.Size;
    File.FileInfo.TimeStamp.dtCreated = Core.dtCreated;
    File.FileInfo.TimeStamp.dtModified = Core.dtModified;
    File.FileInfo.TimeStamp.dtAccessed = Core.dtAccessed;
    if (File.FileInfo.blnFolder && Walk)
        FWalkedDirectories.insert(AEntry.Inode);
    AddToResult(ADriveInfo, File, ARootDirOnly, OnFilesGotten, AResult, CanBreak);
    if (!CanBreak && !Children.empty())
        AStack.push_back({std::move(Children), 0, AEntry.Inode, ADeleted});
} catch (...) {
    NoteAnalyseFailure();
}

// Leaves out the nameless root and, for a listing of the root directory, all that lies deeper. The
// callback gets each file in an array of its own as soon as it is found, and can set CanBreak.
void TXFS::AddToResult(PDriveInfo ADriveInfo, const TFile& AFile, bool ARootDirOnly,
                       const TOnFilesGotten& OnFilesGotten, TFileArray& AResult, bool& CanBreak)
{
    if (AFile.FileInfo.strName.empty() || (ARootDirOnly && AFile.ParentCluster != cRootCluster))
        return;
    AResult.push_back(AFile);
    if (OnFilesGotten) {
        const TFileArray One{AFile};
        OnFilesGotten(ADriveInfo, One, CanBreak);
    }
}

// ---------------------------------------------------------------------------------------------
// File data, fragments and size on disk
// ---------------------------------------------------------------------------------------------

void TXFS::ReadLinkTarget(PDriveInfo ADriveInfo, const TInodeCore& ACore, const TBytes& ABuffer, int64_t APosition,
                          TBytes& ATarget)
{
    // Collects the target of a symbolic link, either from the inode itself or from its blocks.
    // ATarget stays empty for a size out of range or another fork format, and is short when a
    // block cannot be read.
    ATarget.clear();
    if (ACore.Size <= 0 || ACore.Size > cMaxLinkLength)
        return;
    if (ACore.DataForkFormat == XFS_DINODE_FMT_LOCAL) {
        // The size comes from the core and may claim more than the inode holds, so the copy is
        // limited to the bytes that are there.
        const int64_t Held = std::min<int64_t>(ACore.Size, static_cast<int64_t>(ABuffer.size()) - APosition);
        if (Held > 0)
            ATarget.assign(ABuffer.begin() + APosition, ABuffer.begin() + APosition + Held);
        return;
    }
    if (ACore.DataForkFormat != XFS_DINODE_FMT_EXTENTS)
        return;
    const TXFSInfo& Info = ADriveInfo->XFSInfo;
    const int64_t BlockSize = Info.BlockSize;
    if (BlockSize <= 0)
        return;
    TExtents Extents;
    ParseExtentList(ADriveInfo, ABuffer, APosition, ACore.DataExtentCount, Extents, false);
    // Each block of a remote link on a volume with checksums begins with its own header; mkfs.xfs
    // writes a protofile's links without it, so a block without the magic is target bytes alone.
    const bool Checksums = ACore.Version >= 3;
    TBytes Block(static_cast<size_t>(BlockSize));
    for (const TExtent& Extent : Extents) {
        for (int64_t I = 0; I < Extent.Count && static_cast<int64_t>(ATarget.size()) < ACore.Size; ++I) {
            int64_t Linear = 0;
            if (Extent.Block <= 0 || !LinearBlock(Info, Extent.Block + I, Linear) ||
                !ReadVolumeBytes(ADriveInfo, Linear * BlockSize, BlockSize, Block.data()))
                return;
            const int64_t Header =
                Checksums && GetUIntFromBytes(Block, 0, 4, boBigEndian) == cLinkMagic ? cLinkHeaderSize : 0;
            // With 512-byte blocks, a target of 1000 bytes and headers of 56 bytes, the blocks
            // give 456, 456 and 88 bytes.
            const int64_t Take = std::min(BlockSize - Header, ACore.Size - static_cast<int64_t>(ATarget.size()));
            ATarget.insert(ATarget.end(), Block.begin() + Header, Block.begin() + Header + Take);
        }
    }
}

// Builds the extent list of a file with its holes filled in. AComplete says whether as many
// records were decoded as the inode counts; GetFileData needs this to tell a hole at the end of a
// file from a list that broke off. With ALink set, a symbolic link gives its target instead of
// extents.
void TXFS::ReadFileExtents(PDriveInfo ADriveInfo, int64_t AInode, TExtents& AExtents, bool& AComplete,
                           TLastDataExtents* ALink)
{
    AExtents.clear();
    AComplete = false;
    TBytes& Buffer = FDataInode;
    if (!ReadDataInodeBytes(ADriveInfo, AInode, Buffer))
        return;
    int64_t Position = 0;
    TInodeCore Core;
    if (!ParseInodeCore(Buffer, Position, Core, boBigEndian, ADriveInfo->XFSInfo.BigTime, false))
        return;
    if (Core.FileType == ftSymbolicLink && ALink != nullptr) {
        ALink->IsLink = true;
        ReadLinkTarget(ADriveInfo, Core, Buffer, Position, ALink->LinkTarget);
        // A link has no extents in the list. Marking it complete keeps GetFileData from taking the
        // empty list for a failed read.
        AComplete = true;
        return;
    }
    if (Core.DataForkFormat == XFS_DINODE_FMT_EXTENTS) {
        const int64_t Decoded = ParseExtentList(ADriveInfo, Buffer, Position, Core.DataExtentCount, AExtents, true);
        // The inserted holes are not part of the returned count, so it can be compared directly
        // with the inode's number of extents.
        AComplete = Decoded == Core.DataExtentCount;
    } else if (Core.DataForkFormat == XFS_DINODE_FMT_BTREE) {
        // A visited set of its own: the walk that may be running keeps its set of read blocks.
        std::unordered_set<int64_t> Visited;
        int64_t Records = 0;
        ReadDataBtreeRoot(ADriveInfo, Core, Buffer, Position, AExtents, Visited, Records);
        AComplete = Records == Core.DataExtentCount;
    }
}

// Keeps the extent list of the file read last, since a file is usually read in many pieces. The
// shared pointer lets a reader go on with its list after the lock is released, even if another
// thread has loaded another file meanwhile.
std::shared_ptr<const TXFS::TLastDataExtents> TXFS::LoadFileExtents(PDriveInfo ADriveInfo, const TFile& AFile)
{
    std::lock_guard<std::mutex> Guard(FLastDataExtentsLock);
    // The same drive record can come to describe another volume, so the device and the start
    // sector have to match as well as the inode.
    if (FLastDataExtents != nullptr && FLastDataExtents->DriveInfo == ADriveInfo &&
        FLastDataExtents->Inode == AFile.FileInfo.FirstCluster && FLastDataExtents->Device == ADriveInfo->Drive &&
        FLastDataExtents->FirstSector == ADriveInfo->FirstSector)
        return FLastDataExtents;
    // A list that no reader holds any more is filled again in place (its lists keep their room);
    // it matches no file until it is whole, so a read that throws halfway leaves no stale match.
    std::shared_ptr<TLastDataExtents> Loaded;
    if (FLastDataExtents != nullptr && FLastDataExtents.use_count() == 1) {
        // The readers' last uses of the list come before their release of it.
        std::atomic_thread_fence(std::memory_order_acquire);
        Loaded = std::const_pointer_cast<TLastDataExtents>(FLastDataExtents);
        Loaded->DriveInfo = nullptr;
        Loaded->Inode = 0;
        Loaded->FirstFileBlocks.clear();
        Loaded->TotalBlocks = 0;
        Loaded->IsLink = false;
        Loaded->LinkTarget.clear();
    } else {
        Loaded = std::make_shared<TLastDataExtents>();
    }
    ReadFileExtents(ADriveInfo, AFile.FileInfo.FirstCluster, Loaded->Extents, Loaded->Complete, Loaded.get());
    Loaded->FirstFileBlocks.reserve(Loaded->Extents.size());
    int64_t Total = 0;
    for (const TExtent& Extent : Loaded->Extents) {
        // Stores the file block at which each extent begins: extents of 10, 5 and 20 blocks begin
        // at 0, 10 and 15, with a total of 35. The rising order is what the binary search in
        // FileBlockToVolumeBlock needs.
        Loaded->FirstFileBlocks.push_back(Total);
        if (__builtin_add_overflow(Total, Extent.Count, &Total))
            Total = INT64_MAX;
    }
    Loaded->TotalBlocks = Total;
    Loaded->Device = ADriveInfo->Drive;
    Loaded->FirstSector = ADriveInfo->FirstSector;
    // The drive and the inode, by which a list is recognised, are filled in only after the extents
    // are read and summed up.
    Loaded->DriveInfo = ADriveInfo;
    Loaded->Inode = AFile.FileInfo.FirstCluster;
    FLastDataExtents = Loaded;
    return FLastDataExtents;
}

// Finds the volume block behind a block of the file. With extents beginning at 0, 10 and 15, file
// block 12 lies in the second one with remainder 2, and 3 blocks are left of its run. A volume
// block of 0 stands for a hole. False means that the index lies outside the list.
bool TXFS::FileBlockToVolumeBlock(const TLastDataExtents& AExtents, int64_t AIndex, int64_t& AVolumeBlock,
                                  bool& AUnwritten, int64_t& ARunLength)
{
    if (AIndex < 0 || AIndex >= AExtents.TotalBlocks || AExtents.Extents.empty())
        return false;
    const auto Next = std::upper_bound(AExtents.FirstFileBlocks.begin(), AExtents.FirstFileBlocks.end(), AIndex);
    // The search returns the first extent that begins after AIndex, and the one before it holds
    // the block. Since the first extent begins at 0 and AIndex is not negative, there is always
    // one before it.
    const size_t K = static_cast<size_t>(Next - AExtents.FirstFileBlocks.begin()) - 1;
    const TExtent& Extent = AExtents.Extents[K];
    const int64_t Remainder = AIndex - AExtents.FirstFileBlocks[K];
    if (Remainder < 0 || Remainder >= Extent.Count)
        return false;
    AVolumeBlock = Extent.Block == 0 ? 0 : Extent.Block + Remainder;
    AUnwritten = Extent.Unwritten;
    ARunLength = Extent.Count - Remainder;
    return true;
}

// Delivers up to ASize bytes from AStart, cut at the file's size as it was listed. Holes and
// unwritten extents come as zeros, so offsets in the result match those in the file. An exception
// empties the result.
void TXFS::GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, const TFile& AFile, int64_t AStart, int64_t ASize,
                       int32_t IncDataSector)
try {
    AResult.clear();
    if (ADriveInfo == nullptr)
        return;
    const int64_t FileSize = AFile.FileInfo.aSize;
    if (FileSize <= 0 || AStart < 0)
        return;
    const int64_t Wanted = std::min(ASize, FileSize - AStart);
    if (Wanted <= 0)
        return;
    const std::shared_ptr<const TLastDataExtents> Extents = LoadFileExtents(ADriveInfo, AFile);
    // An empty list that is not complete means that the inode could not be read or has a format
    // not handled here. An empty but complete one is a file that is all hole, or a link.
    if (Extents == nullptr || (Extents->Extents.empty() && !Extents->Complete))
        return;
    if (Extents->IsLink) {
        const TBytes& Target = Extents->LinkTarget;
        // The stored target can be shorter than the size of the file, so the copy goes by what was
        // really collected.
        if (AStart < static_cast<int64_t>(Target.size()))
            AResult.assign(Target.begin() + AStart,
                           Target.begin() + AStart + std::min<int64_t>(Wanted, Target.size() - AStart));
        return;
    }
    const TXFSInfo& Info = ADriveInfo->XFSInfo;
    const int64_t BlockSize = Info.BlockSize;
    if (BlockSize <= 0 || Info.BlockRelativePart == 0 || Info.BlockRelativePart > 62)
        return;
    const int64_t End = AStart + Wanted;
    int64_t Position = AStart;
    while (Position < End) {
        const int64_t Index = Position / BlockSize;
        const int64_t Offset = Position % BlockSize;
        int64_t VolumeBlock = 0;
        bool Unwritten = false;
        int64_t Run = 0;
        if (!FileBlockToVolumeBlock(*Extents, Index, VolumeBlock, Unwritten, Run)) {
            // Past the last extent: a trailing hole (a file truncated to a larger size) when the
            // whole list was read; a list cut short by damage ends the read here.
            if (!Extents->Complete || Index < Extents->TotalBlocks)
                break;
            VolumeBlock = 0;
            // The hole has no end of its own, so the run is made as long as fits. The product with
            // the block size stays within 64 bits, and the piece is limited by the end of the
            // request.
            Run = INT64_MAX / BlockSize;
        }
        // Extents that continue each other on the volume are read as one run.
        const int64_t Limit = std::min(End - Position, cMaxDataRequest - Offset);
        while (VolumeBlock > 0 && !Unwritten && SaturatingProduct(Run, BlockSize) - Offset < Limit) {
            int64_t NextIndex = 0;
            int64_t NextBlock = 0;
            int64_t Following = 0;
            bool NextUnwritten = false;
            // The next extent has to begin where this run ends: with volume block 100 and a run of
            // 8 it must be block 108. Holes and unwritten extents end the run, since they are
            // answered without a read.
            if (__builtin_add_overflow(Index, Run, &NextIndex) ||
                !FileBlockToVolumeBlock(*Extents, NextIndex, NextBlock, NextUnwritten, Following) || NextUnwritten ||
                NextBlock <= 0 || NextBlock - Run != VolumeBlock)
                break;
            Run += Following;
        }
        // Taking the offset from the largest request makes a full piece end on a block border, so
        // the following pieces start with an offset of 0.
        int64_t Piece =
            std::min({End - Position, SaturatingProduct(Run, BlockSize) - Offset, cMaxDataRequest - Offset});
        const size_t At = AResult.size();
        int64_t Linear = 0;
        if (VolumeBlock <= 0 || Unwritten || !LinearBlock(Info, VolumeBlock, Linear)) {
            // A hole, or preallocated blocks that XFS delivers as zeros, or a block outside the
            // volume: zeros without a read (one block at a time for the last).
            if (VolumeBlock > 0 && !Unwritten)
                Piece = std::min(Piece, BlockSize - Offset);
            AResult.resize(At + static_cast<size_t>(Piece), 0);
        } else {
            // The run is read at once as far as it stays inside its allocation group's numbering
            // and the volume.
            const int64_t Relative = static_cast<int64_t>(static_cast<uint64_t>(VolumeBlock) &
                                                          ((uint64_t(1) << Info.BlockRelativePart) - 1));
            const int64_t InGroup = (int64_t(1) << Info.BlockRelativePart) - Relative;
            const int64_t Blocks = std::min(InGroup, Info.TotalBlockCount - Linear);
            Piece = std::min(Piece, SaturatingProduct(Blocks, BlockSize) - Offset);
            // The window is tried first, as many small files in a row are then served by one
            // request. When it declines, the result is enlarged and read directly. A failed read
            // does not end the loop, so the data behind it keeps its place.
            if (!ReadFromDataWindow(ADriveInfo, Linear * BlockSize + Offset, Piece, AResult, IncDataSector)) {
                AResult.resize(At + static_cast<size_t>(Piece));
                ReadVolumeBytes(ADriveInfo, Linear * BlockSize + Offset, Piece, AResult.data() + At, IncDataSector);
            }
        }
        Position += Piece;
        ProcessMessages();
    }
} catch (...) {
    // Data that could not be read whole is not handed on as if it were.
    AResult.clear();
}

// Describes the file as runs of sectors, one for each extent, holes included. FirstSectorInDrive
// counts from the volume's start; -1 stands for a hole and 0 for a block that lies outside the
// volume.
void TXFS::GetFileFragments(const TFile& AFile, TFileFragments& AResult)
try {
    AResult.clear();
    if (Drives == nullptr || Drives->IsWrongNumber(AFile.FileInfo.aDriveNumber))
        return;
    const PDriveInfo Drive = &Drives->List[static_cast<size_t>(AFile.FileInfo.aDriveNumber)];
    const std::shared_ptr<const TLastDataExtents> Extents = LoadFileExtents(Drive, AFile);
    if (Extents == nullptr || Extents->Extents.empty())
        return;
    const int64_t B = SectorSize(Drive);
    const int64_t Total = AFile.FileInfo.aSize > 0 ? (AFile.FileInfo.aSize + B - 1) / B : 0;
    int64_t Sum = 0;
    for (const TExtent& Extent : Extents->Extents) {
        TFileFragment Fragment;
        int64_t Sector = 0;
        Fragment.FirstSectorInDrive =
            Extent.Block < 1 ? -1 : (BlockNumberToSectorNumber(Drive, Extent.Block, Sector) ? Sector : 0);
        Fragment.FirstSectorInFile = Sum;
        // The last block is seldom full, so the count is cut at the file's size. A file of 5000
        // bytes has 10 sectors of 512 bytes, and its extent of two 4096-byte blocks counts 10
        // instead of 16. Extents behind the end of the file get 0.
        Fragment.SectorCount =
            std::min(SaturatingProduct(Extent.Count, Drive->XFSInfo.BlockSize) / B, std::max<int64_t>(0, Total - Sum));
        Sum += Fragment.SectorCount;
        AResult.push_back(Fragment);
    }
} catch (...) {
}

// Adds up the blocks the file really occupies: holes are left out, while preallocated blocks
// count. A file of 5000 bytes in 4096-byte blocks gives 8192. Without a valid drive number the
// plain file size is returned.
int64_t TXFS::GetSizeOnDisk(const TFile& AFile)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(AFile.FileInfo.aDriveNumber))
        return AFile.FileInfo.aSize;
    const PDriveInfo Drive = &Drives->List[static_cast<size_t>(AFile.FileInfo.aDriveNumber)];
    const std::shared_ptr<const TLastDataExtents> Extents = LoadFileExtents(Drive, AFile);
    int64_t Result = 0;
    if (Extents == nullptr)
        return 0;
    for (const TExtent& Extent : Extents->Extents) {
        if (Extent.Block > 0 &&
            __builtin_add_overflow(Result, SaturatingProduct(Extent.Count, Drive->XFSInfo.BlockSize), &Result))
            return INT64_MAX;
    }
    return Result;
} catch (...) {
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Partition search
// ---------------------------------------------------------------------------------------------

void TXFS::PartRecDoBeforeAnalyse()
{
    // The maps hold positions in the lists of FPartRecInfo, so they must be emptied together with
    // it.
    FPartRecInfo = TPartRecInfo{};
    FPartRecCores.clear();
    FPartRecDirectories.clear();
    FPartRecEntriesByInode.clear();
}

// Returns the XFS volumes found on the parent drive that the search has not yet passed. The
// numbers are a copy, so a caller may change the drives while going through them.
std::vector<int32_t> TXFS::OpenXFSSubDrives(int32_t AParentDrive) const
{
    std::vector<int32_t> Result;
    if (Drives == nullptr || Drives->IsWrongNumber(AParentDrive))
        return Result;
    for (const int32_t Sub : Drives->List[static_cast<size_t>(AParentDrive)].SubDrives) {
        if (!Drives->IsWrongNumber(Sub) && Drives->List[static_cast<size_t>(Sub)].FileSystem == fsXFS &&
            Drives->List[static_cast<size_t>(Sub)].CanBeAnalysed)
            Result.push_back(Sub);
    }
    return Result;
}

// Looks at the start of each sector of a block that the search has read. Two or three compared
// bytes rule out most sectors before anything is decoded, because this runs over the whole disk.
void TXFS::PartRecAnalyseSectors(const TBytes& buf, int32_t AParentDrive, int64_t ASectorNumber)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(AParentDrive))
        return;
    const int64_t B = Drives->GetBytesPerSector(AParentDrive);
    if (B < 8)
        return;
    const int64_t Size = static_cast<int64_t>(buf.size());
    for (int64_t A = 0; A * B < Size;) {
        const int64_t O = A * B;
        const int64_t Sector = ASectorNumber + A;
        // The two magic tests, in memory: "IN" with version 1 to 3, and the four directory-block
        // signatures.
        if (buf[static_cast<size_t>(O)] == 'I' && O + 5 <= Size && buf[static_cast<size_t>(O + 1)] == 'N' &&
            buf[static_cast<size_t>(O + 4)] >= 1 && buf[static_cast<size_t>(O + 4)] <= 3)
            PartRecAnalyseInode(buf, O, Sector, AParentDrive);
        if (buf[static_cast<size_t>(O)] == 'X' && O + 4 <= Size && buf[static_cast<size_t>(O + 1)] == 'D') {
            int32_t HeaderSize = 0;
            if (GetDirectoryBlockKind(buf, O, HeaderSize) > 0)
                PartRecAnalyseDirectoryBlock(buf, O, Sector, AParentDrive);
        }
        ProcessMessages();
        if (!ContinueAnalyse)
            break;
        ++A;
        // Passed volumes are looked for at every 64th sector only, which keeps the check cheap.
        if ((ASectorNumber + A) % 64 == 0)
            CloseFinishedSubDrives(AParentDrive, ASectorNumber + A, false);
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Keeps a found core and joins it with the names known so far. A small directory carries its names
// inside the inode, so it also counts as a source of names.
void TXFS::PartRecAnalyseInode(const TBytes& buf, int64_t AOffset, int64_t ASector, int32_t AParentDrive)
{
    TInodeCore Core;
    int64_t Position = AOffset;
    // Each core tells by its own flag whether its times are big time stamps.
    if (!ParseInodeCore(buf, Position, Core, boBigEndian, true))
        return;
    // The place where the core was found is kept. AddFoundFile compares it with the place at which
    // a volume would store this inode number.
    Core.SectorNumber = ASector;
    AddInodeCore(Core);
    AddFilesForInode(AParentDrive, Core);
    if (Core.FileType != ftDirectory || Core.DataForkFormat != XFS_DINODE_FMT_LOCAL || !ContinueAnalyse)
        return;
    // At this point it may not be known whether entries carry a type byte. Both readings are
    // tried, and the one with more names wins, because a wrong reading soon loses its place. Equal
    // numbers go to the reading with types.
    TFileEntries Typed;
    TFileEntries Untyped;
    ParseShortFormDirectory(buf, Position, true, Core, Typed);
    ParseShortFormDirectory(buf, Position, false, Core, Untyped);
    TDirectoryEntry Entry;
    Entry.SectorNumber = ASector;
    Entry.Inode = Core.InodeNumber;
    Entry.FileEntries = Typed.size() >= Untyped.size() ? std::move(Typed) : std::move(Untyped);
    if (Entry.FileEntries.empty())
        return;
    const int64_t Stored = StoreDirectoryEntry(std::move(Entry));
    if (Stored >= 0)
        AddFilesForDirectoryEntry(AParentDrive, Stored);
}

// Notes the sector of each directory block, so that it can be read again when its volume is found
// only later. For volumes already known the block is parsed at once, separately for each one, as
// the size of the block and the type byte depend on the volume.
void TXFS::PartRecAnalyseDirectoryBlock(const TBytes& buf, int64_t AOffset, int64_t ASector, int32_t AParentDrive)
{
    int32_t HeaderSize = 0;
    const int32_t Kind = GetDirectoryBlockKind(buf, AOffset, HeaderSize);
    if (Kind == 0)
        return;
    if (FPartRecInfo.DirectorySectors.size() < cMaxFoundItems)
        FPartRecInfo.DirectorySectors.push_back(ASector);
    for (const int32_t Sub : OpenXFSSubDrives(AParentDrive)) {
        if (Drives->IsWrongNumber(Sub))
            break;
        const PDriveInfo Drive = &Drives->List[static_cast<size_t>(Sub)];
        const int64_t Bytes = static_cast<int64_t>(Drive->XFSInfo.DirectoryBlocks) * Drive->XFSInfo.BlockSize;
        TBytes Block;
        if (Bytes <= 0 || Bytes > cDirMaxBytes || !SetBytesLength(Block, Bytes))
            continue;
        const int64_t Here = std::min<int64_t>(Bytes, static_cast<int64_t>(buf.size()) - AOffset);
        std::memcpy(Block.data(), buf.data() + AOffset, static_cast<size_t>(Here));
        // A block that runs past the search's block is completed from the sectors that follow.
        const int64_t B = Drives->GetBytesPerSector(AParentDrive);
        // The rest can be read only if the part in hand ends on a sector border. With 16384-byte
        // directory blocks and 4096 bytes in hand, 24 sectors of 512 bytes are read from 8 sectors
        // further on. If that fails, the block is parsed with what it has.
        if (Here < Bytes && B > 0 && Here % B == 0 && General != nullptr) {
            const PDriveInfo Parent = &Drives->List[static_cast<size_t>(AParentDrive)];
            TBytes Rest;
            if (SetBytesLength(Rest, (Bytes - Here + B - 1) / B * B) &&
                General->ReadSectors(Parent, ASector + Here / B, static_cast<int64_t>(Rest.size()) / B, Rest.data(),
                                     true) > 0)
                std::memcpy(Block.data() + Here, Rest.data(), static_cast<size_t>(Bytes - Here));
        }
        const int64_t Stored = ParseFoundDirectoryBlock(Drive, Block, ASector);
        AddFilesOfDirectoryEntry(Sub, Stored, false, true);
        ProcessMessages();
        if (!ContinueAnalyse)
            break;
    }
}

// The first core found under a number is kept and later ones are dropped. The map stores its
// position in the list and not a pointer, since the list moves when it grows.
void TXFS::AddInodeCore(const TInodeCore& ACore)
{
    if (FPartRecCores.count(ACore.InodeNumber) > 0 || FPartRecInfo.InodeCores.size() >= cMaxFoundItems)
        return;
    FPartRecCores.emplace(ACore.InodeNumber, FPartRecInfo.InodeCores.size());
    FPartRecInfo.InodeCores.push_back(ACore);
}

// The pointer goes into the list of cores and holds only until the next core is added, so a caller
// that keeps working should copy the core.
const TXFS::TInodeCore* TXFS::FindInodeCore(int64_t AInode) const
{
    const auto Found = FPartRecCores.find(AInode);
    return Found == FPartRecCores.end() ? nullptr : &FPartRecInfo.InodeCores[Found->second];
}

// Compares only what identifies an entry. The Added and Deleted flags are left out, as they can
// differ when the same block is read a second time.
bool TXFS::IsSameFileEntry(const TFileEntry& A, const TFileEntry& B)
{
    return A.Inode == B.Inode && A.FileType == B.FileType && A.FileName == B.FileName;
}

// Stores a directory and registers each of its names under its inode number as a pair of
// positions. These pairs stay right because directories and names are only appended until the
// whole search is reset. A full list gives -1.
int64_t TXFS::StoreDirectoryEntry(TDirectoryEntry AEntry)
{
    if (FPartRecInfo.DirectoryEntries.size() >= cMaxFoundItems)
        return -1;
    const size_t Index = FPartRecInfo.DirectoryEntries.size();
    // The names have to be registered before the entry is moved into the list, since the move
    // empties AEntry.
    for (size_t J = 0; J < AEntry.FileEntries.size(); ++J)
        FPartRecEntriesByInode.emplace(AEntry.FileEntries[J].Inode, std::make_pair(Index, J));
    FPartRecDirectories.emplace(std::make_pair(AEntry.SectorNumber, AEntry.Inode), Index);
    FPartRecInfo.DirectoryEntries.push_back(std::move(AEntry));
    return static_cast<int64_t>(Index);
}

// One block can be parsed several times: once for each open volume and again when a volume is
// found. Directories with the same sector and owner are therefore joined, and only names not
// stored yet are appended. The stored names and their Added flags stay as they are.
int64_t TXFS::MergeDirectoryEntry(const TDirectoryEntry& AEntry)
{
    if (AEntry.FileEntries.empty())
        return -1;
    const auto Found = FPartRecDirectories.find({AEntry.SectorNumber, AEntry.Inode});
    if (Found == FPartRecDirectories.end())
        return StoreDirectoryEntry(AEntry);
    const size_t Index = Found->second;
    TFileEntries& Stored = FPartRecInfo.DirectoryEntries[Index].FileEntries;
    // New names are compared only with those stored before this call, so names that appear twice
    // in one block are both kept.
    const size_t Before = Stored.size();
    for (const TFileEntry& Entry : AEntry.FileEntries) {
        const bool Twin = std::any_of(Stored.begin(), Stored.begin() + static_cast<std::ptrdiff_t>(Before),
                                      [&](const TFileEntry& AStored) { return IsSameFileEntry(AStored, Entry); });
        if (Twin)
            continue;
        FPartRecEntriesByInode.emplace(Entry.Inode, std::make_pair(Index, Stored.size()));
        Stored.push_back(Entry);
    }
    return static_cast<int64_t>(Index);
}

// Together with AddFilesForDirectoryEntry this makes the order on the disk unimportant: whichever
// of core and name is found second completes the pair.
void TXFS::AddFilesForInode(int32_t AParentDrive, const TInodeCore& ACore)
{
    for (const int32_t Sub : OpenXFSSubDrives(AParentDrive)) {
        AddFilesOfInode(Sub, ACore);
        if (!ContinueAnalyse)
            break;
    }
}

void TXFS::AddFilesForDirectoryEntry(int32_t AParentDrive, int64_t AEntry)
{
    for (const int32_t Sub : OpenXFSSubDrives(AParentDrive)) {
        AddFilesOfDirectoryEntry(Sub, AEntry, false, true);
        if (!ContinueAnalyse)
            break;
    }
}

// Lists the names of one stored directory for which a core is known; the others wait for their
// core or for the last pass. AOnlyNotAdded skips names already listed, and ACheckLocation demands
// that the core lies where the volume would put it.
void TXFS::AddFilesOfDirectoryEntry(int32_t ADriveNumber, int64_t AEntry, bool AOnlyNotAdded, bool ACheckLocation)
{
    if (AEntry < 0 || static_cast<size_t>(AEntry) >= FPartRecInfo.DirectoryEntries.size())
        return;
    const size_t Count = FPartRecInfo.DirectoryEntries[static_cast<size_t>(AEntry)].FileEntries.size();
    for (size_t J = 0; J < Count; ++J) {
        TDirectoryEntry& Directory = FPartRecInfo.DirectoryEntries[static_cast<size_t>(AEntry)];
        TFileEntry& Entry = Directory.FileEntries[J];
        if (AOnlyNotAdded && Entry.Added)
            continue;
        const TInodeCore* Core = FindInodeCore(Entry.Inode);
        if (Core != nullptr) {
            const TInodeCore Copy = *Core;
            AddFoundFile(ADriveNumber, Directory.Inode, Copy, Entry, ACheckLocation);
        }
        if (!ContinueAnalyse)
            break;
    }
}

void TXFS::AddFilesOfInode(int32_t ADriveNumber, const TInodeCore& ACore)
{
    // Cores of older inodes carry no number: no entry names them.
    if (ACore.InodeNumber == 0)
        return;
    const auto Range = FPartRecEntriesByInode.equal_range(ACore.InodeNumber);
    std::vector<std::pair<size_t, size_t>> Named;
    for (auto It = Range.first; It != Range.second; ++It)
        Named.push_back(It->second);
    // Sorting by directory and then by position lists the files in the order in which they were
    // found, whatever order the index itself has.
    std::sort(Named.begin(), Named.end());
    for (const auto& [D, J] : Named) {
        TDirectoryEntry& Directory = FPartRecInfo.DirectoryEntries[D];
        AddFoundFile(ADriveNumber, Directory.Inode, ACore, Directory.FileEntries[J], true);
        if (!ContinueAnalyse)
            break;
    }
}

// Lists one file from a name and its core on the given volume. All files added here are marked as
// deleted; the live ones are listed by the tree walk of the volume. When no time or size is left
// in the core, these fields stay empty.
void TXFS::AddFoundFile(int32_t ADriveNumber, int64_t AParentInode, const TInodeCore& ACore, TFileEntry& AEntry,
                        bool ACheckLocation)
try {
    if (Drives == nullptr || Files == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    const PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    uint32_t Group = 0;
    int64_t Relative = 0;
    int64_t Sector = 0;
    int32_t SectorCount = 0;
    int32_t Offset = 0;
    // For a volume that starts at sector 2048, an inode calculated to lie at sector 16131 must
    // have been found at 18179. Otherwise the core comes from another volume with the same
    // numbers. Names without a known parent are not held to this test.
    if (ACheckLocation && AParentInode != 0) {
        // The core belongs to this volume only where the volume puts its number.
        if (!InodeNumberToSectorNumber(Drive, ACore.InodeNumber, Group, Relative, Sector, SectorCount, Offset) ||
            Sector != ACore.SectorNumber - Drive->FirstSector)
            return;
    }
    TInodeCore Core = ACore;
    if (Core.FileType == ftUnknown) {
        Core.FileType = AEntry.FileType;
        // A freed core: the size of the extents it still counts.
        TBytes Buffer;
        if (Core.Size == 0 && Core.FileType == ftRegularFile && Core.DataExtentCount > 0 &&
            ReadInodeBytes(Drive, Core.InodeNumber, Buffer, false)) {
            int64_t Position = 0;
            TInodeCore OnDisk;
            // The core is parsed again only to find where its fork begins in the freshly read
            // bytes. The format and the extent count are those of the core found earlier.
            if (ParseInodeCore(Buffer, Position, OnDisk, boBigEndian, Drive->XFSInfo.BigTime))
                Core.Size = GetForkAllocatedSize(Drive, Core, Buffer, Position);
        }
    }
    TFileInfo Info;
    Files->ClearInfo(Info, ADriveNumber);
    Info.blnFolder = Core.FileType == ftDirectory;
    Info.blnDeleted = true;
    Info.FirstCluster = AEntry.Inode;
    Info.strName = AEntry.FileName;
    if (!Info.blnFolder)
        Info.aSize = Core.Size;
    Info.TimeStamp.dtCreated = Core.dtCreated;
    Info.TimeStamp.dtModified = Core.dtModified;
    Info.TimeStamp.dtAccessed = Core.dtAccessed;
    const int64_t Parent = AParentInode == Drive->XFSInfo.RootInode ? cRootCluster : AParentInode;
    Files->Add(Info, Parent, true);
    // PartRecAddLostFiles goes by this mark and lists only names that have not got it.
    AEntry.Added = true;
    ProcessMessages();
} catch (...) {
    NoteAnalyseFailure();
}

// Looks from the latest candidate back for an XFS volume that the search has not yet left behind,
// turns it into a sub-drive and analyses it. At most one candidate is handled in each call.
void TXFS::PartRecAnalyseForNewDrive(int32_t /*AParentDrive*/, int64_t ASectorNumber)
try {
    // Runs for every sector: the candidates are looked through only when there is an XFS one.
    if (Drives == nullptr || Drives->PartRecFoundCount(atXFS) == 0)
        return;
    const int32_t Main = Drives->PartRecInfo.MainDrive;
    if (Drives->IsWrongNumber(Main))
        return;
    const int64_t Position = Drives->List[static_cast<size_t>(Main)].FirstSector + ASectorNumber;
    const TDrivesInfo& Found = Drives->PartRecInfo.FoundDrives;
    for (int32_t I = static_cast<int32_t>(Found.size()) - 1; I >= 0; --I) {
        const TDriveInfo& Candidate = Found[static_cast<size_t>(I)];
        if (Candidate.FileSystem != fsXFS || Candidate.FirstSector + Candidate.SectorsCount < Position)
            continue;
        const int32_t Sub = Drives->PartRecAddSubdrive(Main, fsXFS);
        if (Drives->IsWrongNumber(Sub))
            return;
        // The geometry of the candidate has to be in the sub-drive before the analysis, which
        // calculates all its addresses from it.
        Drives->PartRecApplyFoundDriveInfoToDrive(Sub, I);
        AnalyseFoundDrive(Sub);
        return;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Brings a newly found volume up to date in a fixed order: the tree and the log, then the
// directory blocks met before the volume was known, and at last the cores. The cores have to come
// after the directories, because they are matched with the names stored there.
void TXFS::AnalyseFoundDrive(int32_t ADriveNumber)
{
    if (Drives->IsWrongNumber(ADriveNumber))
        return;
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    // This also leaves FListedFilesComplete false, so AddAnalysedFile asks the found-file list
    // whether a file is already there.
    DoBeforeAnalyse(Drive);
    try {
        AnalyseTree(ADriveNumber, false);
        if (ContinueAnalyse)
            AnalyseLog(ADriveNumber, false);
    } catch (...) {
        NoteAnalyseFailure();
    }
    DoAfterAnalyse(&Drives->List[static_cast<size_t>(ADriveNumber)]);
    ProcessMessages();
    if (!ContinueAnalyse)
        return;
    for (size_t I = 0; I < FPartRecInfo.DirectorySectors.size(); ++I) {
        RereadDirectorySector(ADriveNumber, FPartRecInfo.DirectorySectors[I]);
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
    // The cores in the order of their numbers.
    std::vector<size_t> Order(FPartRecInfo.InodeCores.size());
    for (size_t I = 0; I < Order.size(); ++I)
        Order[I] = I;
    std::sort(Order.begin(), Order.end(), [&](size_t A, size_t B) {
        return FPartRecInfo.InodeCores[A].InodeNumber < FPartRecInfo.InodeCores[B].InodeNumber;
    });
    for (const size_t I : Order) {
        // A copy is handed on, so the work on the files does not depend on the list staying where
        // it is in memory.
        const TInodeCore Core = FPartRecInfo.InodeCores[I];
        AddFilesOfInode(ADriveNumber, Core);
        if (!ContinueAnalyse)
            return;
    }
}

// Reads a noted directory block again, now with the geometry of the volume, and merges its names.
// Sectors outside the volume are passed over. No files are listed here; that follows when
// AnalyseFoundDrive goes through the cores.
void TXFS::RereadDirectorySector(int32_t ADriveNumber, int64_t ASector)
{
    const PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    if (ASector < Drive->FirstSector || ASector > Drive->FirstSector + Drive->SectorsCount)
        return;
    const int64_t Bytes = static_cast<int64_t>(Drive->XFSInfo.DirectoryBlocks) * Drive->XFSInfo.BlockSize;
    const int64_t B = SectorSize(Drive);
    TBytes Block;
    if (Bytes <= 0 || Bytes > cDirMaxBytes || !SetBytesLength(Block, Bytes))
        return;
    if (!ReadVolumeBytes(Drive, (ASector - Drive->FirstSector) * B, Bytes, Block.data()))
        return;
    ParseFoundDirectoryBlock(Drive, Block, ASector);
}

// Parses a directory block in the layout of the given volume and merges the result with what is
// stored. It returns the position of the directory, or -1 when there is no signature, no name or
// no room.
int64_t TXFS::ParseFoundDirectoryBlock(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t ASector)
{
    int32_t HeaderSize = 0;
    const int32_t Kind = GetDirectoryBlockKind(ABuffer, 0, HeaderSize);
    if (Kind == 0)
        return -1;
    TDirectoryEntry Entry;
    Entry.SectorNumber = ASector;
    if (Kind == 1)
        ParseBlockDirectory(ADriveInfo, ABuffer, HeaderSize, Entry.Inode, Entry.FileEntries);
    else
        ParseDataDirectoryBlock(ADriveInfo, ABuffer, HeaderSize, Entry.Inode, Entry.FileEntries);
    return MergeDirectoryEntry(Entry);
}

// Closes volumes whose end lies before ASector, so that later finds are not matched with them.
// AForced closes all of them, whatever the sector. The volumes stay in the list of drives; only
// CanBeAnalysed changes, under the write lock.
void TXFS::CloseFinishedSubDrives(int32_t AParentDrive, int64_t ASector, bool AForced)
{
    for (const int32_t Sub : OpenXFSSubDrives(AParentDrive)) {
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(Sub)];
        if (AForced || Drive.FirstSector + Drive.SectorsCount < ASector) {
            TEngineWriteLock Lock;
            Drive.CanBeAnalysed = false;
        }
    }
}

// Ends the search: the volumes are closed, and the names left over are listed. The collected data
// is released in any case, also after a cancellation or an exception.
void TXFS::PartRecDoAfterAnalyse(int32_t AParentDrive)
{
    try {
        if (ContinueAnalyse)
            CloseFinishedSubDrives(AParentDrive, -1, true);
        if (ContinueAnalyse)
            PartRecAddLostFiles(AParentDrive);
    } catch (...) {
        NoteAnalyseFailure();
    }
    PartRecDoBeforeAnalyse();
}

// Lists the names that found no place during the search. The first pass takes those that have a
// core, now without asking where the core lay. The second pass takes the rest by name alone. The
// marks set in the first pass keep a file from coming twice.
void TXFS::PartRecAddLostFiles(int32_t AParentDrive)
{
    if (Drives == nullptr || Drives->IsWrongNumber(AParentDrive))
        return;
    // Looked up first, because a new sub-drive must not be made when there is nothing to put into
    // it.
    bool Lost = false;
    for (const TDirectoryEntry& Directory : FPartRecInfo.DirectoryEntries) {
        for (const TFileEntry& Entry : Directory.FileEntries)
            Lost = Lost || !Entry.Added;
    }
    if (!Lost)
        return;
    // The first XFS volume of the parent takes the leftovers, even though it has been closed by
    // now. A new sub-drive is made only when there is none.
    int32_t Target = -1;
    for (const int32_t Sub : Drives->List[static_cast<size_t>(AParentDrive)].SubDrives) {
        if (!Drives->IsWrongNumber(Sub) && Drives->List[static_cast<size_t>(Sub)].FileSystem == fsXFS) {
            Target = Sub;
            break;
        }
    }
    if (Target < 0)
        Target = Drives->PartRecAddSubdrive(AParentDrive, fsXFS);
    if (Drives->IsWrongNumber(Target))
        return;
    ProcessMessages();
    if (!ContinueAnalyse)
        return;
    for (size_t D = 0; D < FPartRecInfo.DirectoryEntries.size(); ++D)
        AddFilesOfDirectoryEntry(Target, static_cast<int64_t>(D), true, false);
    ProcessMessages();
    for (size_t D = 0; D < FPartRecInfo.DirectoryEntries.size() && ContinueAnalyse; ++D) {
        const TDirectoryEntry& Directory = FPartRecInfo.DirectoryEntries[D];
        for (const TFileEntry& Entry : Directory.FileEntries) {
            if (Entry.Added)
                continue;
            AddLostFile(Target, Directory.Inode, Entry);
            ProcessMessages();
            if (!ContinueAnalyse)
                break;
        }
    }
}

// Lists a name for which no core was found, so it has neither size nor times. It is left out when
// the same name with the same inode is already listed under this parent.
void TXFS::AddLostFile(int32_t ADriveNumber, int64_t AParentInode, const TFileEntry& AEntry)
try {
    if (TrimText(AEntry.FileName).empty())
        return;
    const PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    const int64_t Parent = AParentInode == Drive->XFSInfo.RootInode ? cRootCluster : AParentInode;
    for (const int64_t Index : Drives->GetParentClusters(ADriveNumber, Parent)) {
        if (Files->IsWrongNumber(Index))
            continue;
        const TFileInfo& Listed = Files->List[static_cast<size_t>(Index)].FileInfo;
        if (Listed.FirstCluster == AEntry.Inode && Listed.strName == AEntry.FileName)
            return;
    }
    TFileInfo Info;
    Files->ClearInfo(Info, ADriveNumber);
    Info.blnDeleted = true;
    Info.FirstCluster = AEntry.Inode;
    Info.strName = AEntry.FileName;
    // Without a core the name alone tells: an extension of 1 to 4 characters (dot included)
    // stands for a file.
    const size_t Dot = AEntry.FileName.rfind('.');
    const size_t Extension = Dot == std::string::npos ? 0 : Utf8Length(AEntry.FileName.substr(Dot));
    // A name such as photo.jpg has an extension of 4 with the dot and becomes a file; a name
    // without a dot becomes a folder.
    Info.blnFolder = Extension < 1 || Extension > 4;
    Files->Add(Info, Parent, true);
} catch (...) {
    NoteAnalyseFailure();
}

// Turns a found superblock into a candidate volume. Its geometry has to be decoded first, since
// the way back from a copy is counted in groups and blocks. With AddSuperblockOffset the start
// sector is left as the caller gave it. ACopy tells whether the superblock was one of a later
// group.
bool TXFS::PartRecReadCandidate(TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart, bool AddSuperblockOffset,
                                bool& ACopy)
try {
    ACopy = false;
    if (Drives == nullptr || !GetDriveInfo(&ACandidate, buf, AStart))
        return false;
    if (!AddSuperblockOffset) {
        const int32_t Main = Drives->PartRecInfo.MainDrive;
        if (Drives->IsWrongNumber(Main))
            return false;
        const PDriveInfo Parent = &Drives->List[static_cast<size_t>(Main)];
        // The sector is handed over relative to the parent drive, because
        // GetFirstSectorFromSuperBlock adds the parent's start again.
        GetFirstSectorFromSuperBlock(Parent, &ACandidate, ACandidate.FirstSector - Parent->FirstSector, ACopy);
    }
    // Going back from a copy can lead to a sector before the start of the device, and such a
    // candidate is refused.
    return ACandidate.FirstSector >= 0 && ACandidate.SectorsCount > 0;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// ---------------------------------------------------------------------------------------------
// The reader table
// ---------------------------------------------------------------------------------------------

void RegisterXFSReader(TDrives& ADrives)
{
    // Enters the one global reader for the XFS file system and its kind of analysis. FreeXFSReader
    // hands the same pointer back at the end.
    RegisterReader(ADrives, {fsXFS}, atXFS, XFS);
}

void FreeXFSReader()
{
    FreeReader(XFS);
}
