// The UFS reader. Layouts follow FreeBSD's <ufs/ffs/fs.h>, <ufs/ufs/dinode.h> and
// <ufs/ufs/dir.h>; every integer of a volume is read in the byte order in which its superblock's
// signature matched.
#include "e_uUFS.h"

#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uPartRecFound.h"
#include "uFunctions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

// Reads UFS1 and UFS2 volumes: it parses a superblock into a drive's geometry, walks the folder
// tree from the root inode, scans unmarked fragments for removed folders, and maps files to runs
// of fragments for reading. Each inode read during the live walk marks its fragments in per-group
// bitmaps, and the later free-space scan depends on those marks. A second path serves the
// partition search: directory blocks met on the disk are collected, then attached to a volume once
// its superblock is known. Geometry must pass one shared check before use, because later code
// divides by its fields. The caches, bitmaps and collected blocks are shared state under one
// recursive lock.
TUFS* UFS = nullptr;

namespace {

// ---- Superblock (offsets from its start)
constexpr int64_t cSbOffsetSuperblock = 8;
constexpr int64_t cSbOffsetGroupHeader = 12;
constexpr int64_t cSbOffsetInodes = 16;
// The step and the mask describe how UFS1 shifts each group's metadata within the group. The UFS2
// parse reads neither.
constexpr int64_t cSbGroupOffsetStep = 24;
constexpr int64_t cSbGroupOffsetMask = 28;
// UFS1 keeps its size in fragments in 32 bits here; UFS2 is read from the 64-bit field at 1,080
// instead.
constexpr int64_t cSbTotalFragments1 = 36;
constexpr int64_t cSbTotalGroups = 44;
constexpr int64_t cSbBlockBytes = 48;
constexpr int64_t cSbFragmentBytes = 52;
constexpr int64_t cSbFragmentsPerBlock = 56;
// Read only when a UFS1 superblock stores a fragment size of zero, to compute one from sectors.
constexpr int64_t cSbSectorsPerFragment = 124;
constexpr int64_t cSbInodesPerGroup = 184;
constexpr int64_t cSbFragmentsPerGroup = 188;
// Counted in whole free blocks, not fragments, so it must be multiplied by the fragments per
// block.
constexpr int64_t cSbFreeBlocks1 = 196;
constexpr int64_t cSbFreeInodes1 = 200;
constexpr int64_t cSbMountPath = 212;
// The path field runs from 212 for 468 bytes and so ends at 680, exactly where the UFS2 volume
// name starts.
constexpr int32_t cSbMountPathSize = 468;
constexpr int32_t cSbNameSize = 32;
constexpr int64_t cSbVolumeName2 = 680;
constexpr int64_t cSbFreeBlocks2 = 1016;
constexpr int64_t cSbFreeInodes2 = 1024;
constexpr int64_t cSbTotalFragments2 = 1080;
// Both versions keep the signature at this place, which lets one read decide between them and
// between the byte orders.
constexpr int64_t cSbMagic = 1372;
constexpr uint64_t cMagicUFS1 = 0x00011954;
constexpr uint64_t cMagicUFS2 = 0x19540119;
// The primary superblocks' places from the volume start.
constexpr int64_t cSuperblockUFS1 = 8192;
constexpr int64_t cSuperblockUFS2 = 65536;
// Sectors read at a superblock's place (the signature lies at byte 1,372).
constexpr int64_t cSuperblockReadSectors = 4;

// ---- Cylinder-group header
constexpr int64_t cCgMagic = 4;
// The group's own number, which tells how far a superblock copy lies from the volume's start.
constexpr int64_t cCgIndex = 12;
constexpr uint64_t cCgMagicValue = 0x00090255;

// ---- Geometry limits
constexpr uint32_t cMinFragment = 512;
// The limit applies to a whole block, that is, the fragment size times the fragments per block.
constexpr uint32_t cMaxBlock = 65536;

// ---- Inodes
constexpr int64_t cInodeSizeUFS1 = 128;
// Both inode sizes divide the 65,536-byte cache piece evenly, so an inode lies wholly inside one
// piece.
constexpr int64_t cInodeSizeUFS2 = 256;
// Inode numbers count from 0 across all groups, so the root is the third slot of group 0's table.
constexpr uint32_t cRootInode = 2;
constexpr int64_t cInodeMode = 0;
// Dividing the 16-bit mode by 8,192 drops the permission bits and leaves the type. A folder with
// mode 0x41ED (octal 40755) gives 16,877 / 8,192 = 2, a regular file 0x81A4 gives 4 and a link
// 0xA1FF gives 5.
constexpr int64_t cModeTypeDivisor = 8192;
constexpr uint64_t cModeDirectory = 2;
constexpr uint64_t cModeRegular = 4;
constexpr uint64_t cModeSymbolicLink = 5;
// A link's target shorter than the block pointers (12 direct and 3 indirect) is kept in their
// place when the inode holds no blocks.
constexpr int64_t cInlineLinkPointers = 15;
// The direct pointers end where the first indirect one starts in both layouts: 40 + 12 * 4 = 88
// and 112 + 12 * 8 = 208.
constexpr int32_t cDirectPointers = 12;
// Byte offsets inside an inode, and the widths of its fields. One table per version lets the parse
// and the block walk share one body of code; a new field must be filled in both tables, in this
// order.
struct TInodeLayout
{
    int64_t Size;
    int64_t ATime, ATimeNs;
    int64_t MTime, MTimeNs;
    int64_t CTime, CTimeNs;
    // Width of the seconds only; the nanoseconds are read as 4 bytes in both versions.
    int64_t TimeWidth;
    int64_t Direct;
    int64_t Indirect[3];
    int64_t PointerWidth;
    // The block count is read with PointerWidth, which suits both layouts: 4 bytes at 104 and 8
    // bytes at 24.
    int64_t Blocks;
};
// UFS1 inodes have no birth time, so the third stamp is the time of the last inode change, at 32.
constexpr TInodeLayout cLayoutUFS1 = {8, 16, 20, 24, 28, 32, 36, 4, 40, {88, 92, 96}, 4, 104};
// The third stamp is the birth time at 56, with its nanoseconds at 76.
constexpr TInodeLayout cLayoutUFS2 = {16, 32, 68, 40, 64, 56, 76, 8, 112, {208, 216, 224}, 8, 24};
// Inode-table bytes read at a time while a walk runs.
constexpr int64_t cInodePieceBytes = 65536;
// Pieces kept (16 MiB) before the cache starts afresh.
constexpr size_t cInodeCachePieces = 256;

// ---- Directory entries
constexpr int64_t cDirInode = 0;
// The record length reaches to the next entry and may exceed what the name needs; the difference
// is slack that can still hold older entries.
constexpr int64_t cDirRecordLength = 4;
constexpr int64_t cDirType = 6;
constexpr int64_t cDirNameLength = 7;
constexpr int64_t cDirName = 8;
constexpr uint8_t cDirTypeDirectory = 4;
constexpr uint8_t cDirTypeRegular = 8;
// The span at which a scanned block must start with a plausible entry.
constexpr int64_t cDirCheckSpan = 4096;
// The "." and ".." pair at the start of a folder's first block.
constexpr int64_t cTemplateSize = 24;

// ---- Reads
constexpr int64_t cMaxReadBytes = 1048576;
// A free run tried by the scan for a deleted folder.
constexpr int64_t cFreeRunFragments = 128;
// Free fragments in a row without a folder after which the scan leaves a group (shared out over
// the groups scanned).
constexpr int64_t cScanMissBudget = 262144;

// Stands for the volume's root as a parent. It is negative so that it can't equal an inode number.
constexpr int64_t cRootParent = -8;

// Gives the drive's sector size without storing it: the known value first, then the drive list's
// answer, and 512 when there is no list. The superblock parses, by contrast, write the value into
// the drive.
int64_t SectorSize(const TDriveInfo* ADriveInfo)
{
    if (ADriveInfo->BytesPerSector > 0)
        return ADriveInfo->BytesPerSector;
    return Drives != nullptr ? Drives->GetBytesPerSector(const_cast<PDriveInfo>(ADriveInfo)) : 512;
}

// Passes a bare pointer to the engine, so the caller must already have sized ABuffer for ACount
// sectors. It returns 0 when there is no engine or nothing to read; callers treat a result above 0
// as success.
int32_t ReadSectors(PDriveInfo ADriveInfo, int64_t ASector, int64_t ACount, TBytes& ABuffer)
{
    if (General == nullptr || ACount <= 0)
        return 0;
    return General->ReadSectors(ADriveInfo, ASector, ACount, ABuffer.data(), true);
}

// Reads ABytes bytes (a multiple of the sector size) from byte AByte of the volume; False when
// the buffer cannot be had or the read fails (the buffer then holds zeros).
bool ReadVolumeBytes(PDriveInfo ADriveInfo, int64_t AByte, int64_t ABytes, TBytes& ABuffer, int32_t AIncSector = 0)
{
    // AByte must lie on a sector boundary, because the division below drops any remainder.
    const int64_t Sector = SectorSize(ADriveInfo);
    // A failed read leaves zeros (the sector read fills them in), so the buffer is not cleared
    // first.
    if (Sector <= 0 || AByte < 0 || ABytes <= 0 || !SetBytesLength(ABuffer, ABytes))
        return false;
    // Rounded up to whole sectors: 1,024 bytes need 2 sectors of 512 but 1 sector of 4,096.
    const int64_t Count = (ABytes + Sector - 1) / Sector;
    TBytes Whole;
    TBytes* Target = &ABuffer;
    // When the request isn't a whole number of sectors, the read would run past ABuffer, so it
    // goes to a larger buffer and only the wanted bytes are copied back.
    if (Count * Sector != ABytes) {
        if (!SetBytesLength(Whole, Count * Sector))
            return false;
        Target = &Whole;
    }
    // The volume's first sector is added here, so callers give volume-relative bytes. AIncSector
    // shifts the read by whole sectors; GetFileData passes its own argument through it.
    const bool Ok = ReadSectors(ADriveInfo, ADriveInfo->FirstSector + AByte / Sector + AIncSector, Count, *Target) > 0;
    // Done before the copy below, so that ABuffer also holds zeros when the larger buffer was
    // used.
    if (!Ok)
        std::fill(Target->begin(), Target->end(), uint8_t(0));
    if (Target != &ABuffer)
        std::memcpy(ABuffer.data(), Whole.data(), static_cast<size_t>(ABytes));
    return Ok;
}

bool IsPowerOfTwo(uint64_t AValue)
{
    // Clearing the lowest set bit leaves nothing for a power of two: 4,096 & 4,095 is 0, while 12
    // & 11 is 8. Zero would pass that test too, hence the first condition.
    return AValue != 0 && (AValue & (AValue - 1)) == 0;
}

// Every file system other than fsUFS1 gets the UFS2 size, so the caller must know that the drive
// is a UFS one.
int64_t InodeSizeOf(TFileSystem AFileSystem)
{
    return AFileSystem == fsUFS1 ? cInodeSizeUFS1 : cInodeSizeUFS2;
}

// The geometry checks shared by the parses and IsSystemFilled.
bool IsGeometrySound(const TDriveInfo* ADriveInfo, int64_t AInodeSize)
{
    const TUFSInfo& Info = ADriveInfo->UFSInfo;
    // Several of these are divisors later on, such as the inodes and fragments per group. A zero
    // also marks a drive whose superblock has not been parsed.
    if (Info.OffsetSuperblock == 0 || Info.OffsetGroupDescriptor == 0 || Info.OffsetInodes == 0 ||
        Info.TotalGroups == 0 || Info.BlockSize == 0 || Info.InodesPerGroup == 0 || Info.BlocksPerGroup == 0)
        return false;
    // Fragments are a power of two from 512 bytes, one to eight to a block of at most 64 KiB.
    if (!IsPowerOfTwo(Info.BlockSize) || Info.BlockSize < cMinFragment || Info.BlockSize > cMaxBlock)
        return false;
    if (Info.FragCount != 1 && Info.FragCount != 2 && Info.FragCount != 4 && Info.FragCount != 8)
        return false;
    // A fragment of 8,192 bytes with 8 to a block gives 65,536 and passes; 16,384 with 8 gives
    // 131,072 and fails.
    if (uint64_t(Info.BlockSize) * Info.FragCount > cMaxBlock)
        return false;
    const int64_t Sector = ADriveInfo->BytesPerSector > 0 ? ADriveInfo->BytesPerSector : 512;
    // Fragments must start on sector boundaries, since reads turn byte offsets into whole sectors.
    if (Info.BlockSize % Sector != 0)
        return false;
    // A group's header holds a bit per fragment of the group, and the header fits in a block.
    const uint64_t BlockBytes = uint64_t(Info.BlockSize) * Info.FragCount;
    // With 32,768-byte blocks the limit is 262,144 fragments to a group. It also bounds the size
    // of each group's bitmap in SetFragmentBits.
    if (Info.BlocksPerGroup > BlockBytes * 8)
        return false;
    // The superblock copy, the header and the whole inode table lie inside the group.
    const uint64_t TableFragments =
        (uint64_t(Info.InodesPerGroup) * uint64_t(AInodeSize) + Info.BlockSize - 1) / Info.BlockSize;
    // The sum is made in 64 bits so that a large inode offset can't wrap round and slip under the
    // limit.
    if (Info.OffsetSuperblock >= Info.BlocksPerGroup || Info.OffsetGroupDescriptor >= Info.BlocksPerGroup ||
        uint64_t(Info.OffsetInodes) + TableFragments > Info.BlocksPerGroup)
        return false;
    // The volume's bytes, and those of a block read at its last fragment, are countable in 64
    // bits, so that no offset computed from a fragment number overflows.
    if (Info.TotalBlocks <= 0 ||
        uint64_t(Info.TotalBlocks) > (uint64_t(std::numeric_limits<int64_t>::max()) - BlockBytes) / Info.BlockSize)
        return false;
    // FFS makes as many groups as its fragments fill: no more, and no fragments beyond them.
    const uint64_t Groups = (uint64_t(Info.TotalBlocks) + Info.BlocksPerGroup - 1) / Info.BlocksPerGroup;
    // Both conditions together demand exactly the rounded-up group count. For 1,000 fragments at
    // 300 a group, 4 groups pass, 5 are too many, and 3 would cover only 900 fragments.
    return Info.TotalGroups <= Groups && uint64_t(Info.TotalBlocks) <= uint64_t(Info.TotalGroups) * Info.BlocksPerGroup;
}

// Unix seconds plus nanoseconds (rounded to milliseconds) as a date-time in UTC; a zero stamp
// is no stamp.
TDateTime InodeTime(int64_t ASeconds, uint64_t ANanoseconds)
{
    // Without this, an unset stamp would show as the first second of 1970.
    if (ASeconds == 0 && ANanoseconds == 0)
        return 0;
    // A date-time counts days, so the milliseconds are divided by the 86,400,000 of a day. For
    // example, 1,500,000 ns rounds to 2 ms.
    const double Milliseconds = std::round(double(ANanoseconds) / 1e6);
    return UnixTimeToDateTime(double(ASeconds)) + Milliseconds / 86400000.0;
}

// Entries of the root folder hang under the root marker; those of any other folder hang under that
// folder's inode number.
int64_t ParentOf(uint32_t AInode)
{
    return AInode == cRootInode ? cRootParent : int64_t(AInode);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Superblock and cylinder groups
// ---------------------------------------------------------------------------------------------

int64_t TUFS::GetGroupBase(const TDriveInfo* ADriveInfo, int64_t AGroup)
{
    // UFS2 groups aren't shifted, and a cycle of zero would be a division by zero.
    if (ADriveInfo == nullptr || ADriveInfo->FileSystem != fsUFS1 || ADriveInfo->UFSInfo.BaseOffsetCycle == 0)
        return 0;
    // With a cycle of 16, group 18 is shifted by 2 steps and group 16 by none.
    return (AGroup % ADriveInfo->UFSInfo.BaseOffsetCycle) * int64_t(ADriveInfo->UFSInfo.BaseOffsetDelta);
}

// The fragment from which a group's superblock copy, header and inode table are counted. With
// 1,000 fragments a group, a step of 10 and a cycle of 16, group 17 gives 17,000 + 10 = 17,010.
// The drive must not be null here, and data fragments are numbered without this shift.
int64_t TUFS::GetGroupStart(const TDriveInfo* ADriveInfo, int64_t AGroup)
{
    return AGroup * int64_t(ADriveInfo->UFSInfo.BlocksPerGroup) + GetGroupBase(ADriveInfo, AGroup);
}

// Checks the geometry afresh on each call instead of trusting a flag. Methods that divide by
// geometry fields call it first.
bool TUFS::IsSystemFilled(const TDriveInfo* ADriveInfo) const
{
    return ADriveInfo != nullptr && IsGeometrySound(ADriveInfo, InodeSizeOf(ADriveInfo->FileSystem));
}

// Fills the drive's geometry from a superblock at AStart in the given byte order. The geometry is
// written before it is checked, so a false after the signature matched can leave new values in
// UFSInfo; callers must go by the result.
bool TUFS::ParseSuperblockUFS1(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart, TByteOrder AOrder)
{
    // The sector size comes first because the fragment-size fallback, the geometry check and the
    // sector count below all use it.
    if (ADriveInfo->BytesPerSector <= 0) {
        ADriveInfo->BytesPerSector = Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512;
        ADriveInfo->DefaultBytesPerSector = ADriveInfo->BytesPerSector;
    }
    // Tested before UFSInfo is touched, so that trying the wrong version or byte order leaves the
    // geometry as it was.
    if (GetUIntFromBytes(buf, AStart + cSbMagic, 4, AOrder) != cMagicUFS1)
        return false;
    TUFSInfo& Info = ADriveInfo->UFSInfo;
    auto U32 = [&](int64_t AOffset) {
        return static_cast<uint32_t>(GetUIntFromBytes(buf, AStart + AOffset, 4, AOrder));
    };
    // Kept with the volume, because group headers, inodes, indirect blocks and folders are all
    // read in this order later.
    Info.ByteOrder = AOrder;
    Info.OffsetSuperblock = U32(cSbOffsetSuperblock);
    Info.OffsetGroupDescriptor = U32(cSbOffsetGroupHeader);
    Info.OffsetInodes = U32(cSbOffsetInodes);
    Info.BaseOffsetDelta = U32(cSbGroupOffsetStep);
    Info.TotalBlocks = U32(cSbTotalFragments1);
    Info.TotalGroups = U32(cSbTotalGroups);
    Info.BlockSize = U32(cSbFragmentBytes);
    // The rotation repeats after 2^k groups, k the lowest set bit of the mask.
    const uint32_t Mask = U32(cSbGroupOffsetMask);
    // A cycle of 1 makes every group number modulo the cycle zero, so a zero mask means no shift
    // at all.
    Info.BaseOffsetCycle = 1;
    // A mask of 0xFFFFFFF0 has its lowest set bit at 4, which gives a cycle of 16 groups.
    for (int Bit = 0; Bit < 32; ++Bit) {
        if ((Mask >> Bit) & 1u) {
            Info.BaseOffsetCycle = uint32_t(1) << Bit;
            break;
        }
    }
    // Falls back on the sectors per fragment: 4 sectors of 512 bytes give 2,048.
    if (Info.BlockSize == 0)
        Info.BlockSize =
            static_cast<uint32_t>(uint64_t(U32(cSbSectorsPerFragment)) * uint64_t(ADriveInfo->BytesPerSector));
    Info.InodesPerGroup = U32(cSbInodesPerGroup);
    Info.BlocksPerGroup = U32(cSbFragmentsPerGroup);
    Info.Path = BytesToString(teUTF8, buf, static_cast<int32_t>(AStart + cSbMountPath), cSbMountPathSize);
    // Without a stored size, the volume is taken as all its groups in full.
    if (Info.TotalBlocks <= 0)
        Info.TotalBlocks = int64_t(Info.TotalGroups) * Info.BlocksPerGroup;
    // Fragments per block: the block size over the fragment size, else the stored count.
    Info.FragCount = Info.BlockSize > 0 ? U32(cSbBlockBytes) / Info.BlockSize : 0;
    // Reached when the block size is smaller than the fragment size, or when there is no fragment
    // size to divide by.
    if (Info.FragCount == 0)
        Info.FragCount = U32(cSbFragmentsPerBlock);
    // The inode size is passed in, since ADriveInfo->FileSystem isn't consulted by this parse.
    if (!IsGeometrySound(ADriveInfo, cInodeSizeUFS1))
        return false;
    // The probe only needs a yes or no. Going on would overwrite the reader's inode counters,
    // which a running analysis uses for its progress.
    if (ADriveInfo == &FTmpDriveInfo)
        return true;
    // A size already known, as from a partition table, is kept. Otherwise 1,000,000 fragments of
    // 1,024 bytes give 2,000,000 sectors of 512.
    if (ADriveInfo->SectorsCount <= 0) {
        ADriveInfo->SectorsCount = int64_t(Info.BlockSize) * Info.TotalBlocks / ADriveInfo->BytesPerSector;
        ADriveInfo->DefaultSectorsCount = ADriveInfo->SectorsCount;
    }
    // The free count is taken only from the primary superblock, as the copies in the groups aren't
    // kept up to date while a volume is in use. With 512-byte sectors the primary lies at sector
    // 16.
    if (Info.SuperBlockSector == cSuperblockUFS1 / ADriveInfo->BytesPerSector) {
        const double Free = double(U32(cSbFreeBlocks1)) * double(U32(cSbFragmentBytes)) * double(Info.FragCount);
        const double Total = double(Info.BlockSize) * double(Info.TotalBlocks);
        // The free share is applied to the drive's own size, not the superblock's, so the result
        // fits the size shown for the drive. The test keeps out a division by zero.
        if (Total > 0)
            ADriveInfo->aFreeSize = static_cast<int64_t>(
                std::llround(double(ADriveInfo->BytesPerSector) * double(ADriveInfo->SectorsCount) * (Free / Total)));
    }
    // The name is taken from the first 32 bytes of the last mount path.
    ADriveInfo->VolumeName = BytesToString(teUTF8, buf, static_cast<int32_t>(AStart + cSbMountPath), cSbNameSize);
    // The used inodes are the base for the walk's progress: 4 groups of 1,000 with 1,500 free give
    // 2,500. A free count of zero leaves the former total in place.
    const int64_t FreeInodes = U32(cSbFreeInodes1);
    if (FreeInodes > 0)
        FTotalInodeCount = std::max<int64_t>(0, int64_t(Info.InodesPerGroup) * Info.TotalGroups - FreeInodes);
    FAnalysedInodeCount = 0;
    return true;
}

// The UFS2 counterpart of ParseSuperblockUFS1, with the same order of steps and the same effect on
// failure. It differs in the 64-bit totals, in having no group shift or sector-based fragment
// size, and in a volume name of its own.
bool TUFS::ParseSuperblockUFS2(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart, TByteOrder AOrder)
{
    if (ADriveInfo->BytesPerSector <= 0) {
        ADriveInfo->BytesPerSector = Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512;
        ADriveInfo->DefaultBytesPerSector = ADriveInfo->BytesPerSector;
    }
    if (GetUIntFromBytes(buf, AStart + cSbMagic, 4, AOrder) != cMagicUFS2)
        return false;
    TUFSInfo& Info = ADriveInfo->UFSInfo;
    auto U32 = [&](int64_t AOffset) {
        return static_cast<uint32_t>(GetUIntFromBytes(buf, AStart + AOffset, 4, AOrder));
    };
    auto U64 = [&](int64_t AOffset) { return GetUIntFromBytes(buf, AStart + AOffset, 8, AOrder); };
    Info.ByteOrder = AOrder;
    Info.OffsetSuperblock = U32(cSbOffsetSuperblock);
    Info.OffsetGroupDescriptor = U32(cSbOffsetGroupHeader);
    Info.OffsetInodes = U32(cSbOffsetInodes);
    Info.TotalGroups = U32(cSbTotalGroups);
    Info.BlockSize = U32(cSbFragmentBytes);
    Info.InodesPerGroup = U32(cSbInodesPerGroup);
    Info.BlocksPerGroup = U32(cSbFragmentsPerGroup);
    const uint64_t Total = U64(cSbTotalFragments2);
    // A count beyond the signed range becomes 0, so that the fallback below computes it from the
    // groups.
    Info.TotalBlocks = Total > uint64_t(std::numeric_limits<int64_t>::max()) ? 0 : int64_t(Total);
    Info.Path = BytesToString(teUTF8, buf, static_cast<int32_t>(AStart + cSbMountPath), cSbMountPathSize);
    if (Info.TotalBlocks <= 0)
        Info.TotalBlocks = int64_t(Info.TotalGroups) * Info.BlocksPerGroup;
    Info.FragCount = Info.BlockSize > 0 ? U32(cSbBlockBytes) / Info.BlockSize : 0;
    if (Info.FragCount == 0)
        Info.FragCount = U32(cSbFragmentsPerBlock);
    // The larger inodes make the table twice as long, which matters for the test that it lies
    // inside its group.
    if (!IsGeometrySound(ADriveInfo, cInodeSizeUFS2))
        return false;
    // As in the UFS1 parse, a probe stops before the drive's sizes and the shared counters are
    // set.
    if (ADriveInfo == &FTmpDriveInfo)
        return true;
    if (ADriveInfo->SectorsCount <= 0) {
        ADriveInfo->SectorsCount = int64_t(Info.BlockSize) * Info.TotalBlocks / ADriveInfo->BytesPerSector;
        ADriveInfo->DefaultSectorsCount = ADriveInfo->SectorsCount;
    }
    // With 512-byte sectors this is sector 128; a volume opened from a copy keeps its former
    // aFreeSize.
    if (Info.SuperBlockSector == cSuperblockUFS2 / ADriveInfo->BytesPerSector) {
        const uint64_t FreeBlocks = U64(cSbFreeBlocks2);
        const uint64_t BlockBytes = uint64_t(Info.BlockSize) * Info.FragCount;
        // A count above the volume's own fragments can't be right and is ignored, leaving
        // aFreeSize as it was.
        if (FreeBlocks <= uint64_t(Info.TotalBlocks))
            ADriveInfo->aFreeSize = static_cast<int64_t>(FreeBlocks * BlockBytes);
    }
    ADriveInfo->VolumeName = BytesToString(teUTF8, buf, static_cast<int32_t>(AStart + cSbVolumeName2), cSbNameSize);
    // An unnamed volume shows the start of its last mount path instead.
    if (ADriveInfo->VolumeName.empty())
        ADriveInfo->VolumeName = BytesToString(teUTF8, buf, static_cast<int32_t>(AStart + cSbMountPath), cSbNameSize);
    const uint64_t FreeInodes = U64(cSbFreeInodes2);
    if (FreeInodes > 0) {
        const int64_t All = int64_t(Info.InodesPerGroup) * Info.TotalGroups;
        // The free count is compared as unsigned before the subtraction, so a damaged value can't
        // turn the total negative; it becomes 0, which switches the walk's progress off.
        FTotalInodeCount = FreeInodes >= uint64_t(All) ? 0 : All - int64_t(FreeInodes);
    }
    FAnalysedInodeCount = 0;
    return true;
}

// Answers for the UFS1 signature only; the parse to run is handed over as a member pointer, so
// both versions share the byte-order handling in IsSuperblockOf.
bool TUFS::IsPartitionUFS1(const TBytes& buf, int64_t AStart)
{
    return IsSuperblockOf(buf, AStart, cMagicUFS1, &TUFS::ParseSuperblockUFS1);
}

bool TUFS::IsPartitionUFS2(const TBytes& buf, int64_t AStart)
{
    return IsSuperblockOf(buf, AStart, cMagicUFS2, &TUFS::ParseSuperblockUFS2);
}

// A bare signature test with no lock and no parse, accepting either version in either byte order.
// It can therefore say yes where the geometry check would later say no.
bool TUFS::HasSuperblockMagic(const TBytes& buf, int64_t AStart)
{
    // The four signature bytes must lie inside the buffer: with 2,048 bytes, AStart may be at most
    // 2,048 - 1,372 - 4 = 672.
    if (AStart < 0 || AStart > static_cast<int64_t>(buf.size()) - cSbMagic - 4)
        return false;
    uint32_t Word = 0;
    // Copied rather than read through a cast pointer, since AStart need not be aligned.
    std::memcpy(&Word, buf.data() + AStart + cSbMagic, 4);
    const uint32_t Swapped = __builtin_bswap32(Word);
    return Word == cMagicUFS1 || Word == cMagicUFS2 || Swapped == cMagicUFS1 || Swapped == cMagicUFS2;
}

// Runs the parse on the reader's probe drive, so nothing of a real drive changes. A false may mean
// no signature, unsound geometry or an exception.
bool TUFS::IsSuperblockOf(const TBytes& buf, int64_t AStart, uint64_t AMagic, TParseSuperblock AParse)
try {
    // Asked for every sector of a search: one word read for both byte orders, and only an order
    // whose magic is there is parsed.
    if (AStart < 0 || AStart > static_cast<int64_t>(buf.size()) - cSbMagic - 4)
        return false;
    uint32_t Word = 0;
    std::memcpy(&Word, buf.data() + AStart + cSbMagic, 4);
    // The host is little-endian (as GetUIntFromBytes takes it).
    const bool Little = Word == AMagic;
    // Neither signature reads the same when its bytes are reversed, so at most one of the two
    // flags is set.
    const bool Big = __builtin_bswap32(Word) == AMagic;
    if (!Little && !Big)
        return false;
    // Taken only after the cheap test, since the probe drive is shared between callers but most
    // sectors never get this far.
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    for (const TByteOrder Order : {boLittleEndian, boBigEndian}) {
        if (!(Order == boLittleEndian ? Little : Big))
            continue;
        // Reset so that no field of a former candidate, such as its sector size, influences this
        // one.
        FTmpDriveInfo = TDriveInfo();
        if ((this->*AParse)(&FTmpDriveInfo, buf, AStart, Order))
            return true;
    }
    return false;
} catch (...) {
    return false;
}

// Finds version and byte order by trying all four pairs. Each parse tests its signature first, so
// at most one pair gets as far as the geometry; the drive's FileSystem isn't set here.
bool TUFS::GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart)
try {
    if (ADriveInfo == nullptr)
        return false;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    return ParseSuperblockUFS2(ADriveInfo, buf, AStart, boLittleEndian) ||
           ParseSuperblockUFS2(ADriveInfo, buf, AStart, boBigEndian) ||
           ParseSuperblockUFS1(ADriveInfo, buf, AStart, boLittleEndian) ||
           ParseSuperblockUFS1(ADriveInfo, buf, AStart, boBigEndian);
} catch (...) {
    return false;
}

// Reads the superblock from the drive itself. Unlike the overload for a buffer, it relies on the
// drive's FileSystem and tries only that version, in both byte orders.
bool TUFS::GetDriveInfo(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr || (ADriveInfo->FileSystem != fsUFS1 && ADriveInfo->FileSystem != fsUFS2))
        return false;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    if (ADriveInfo->BytesPerSector <= 0) {
        ADriveInfo->BytesPerSector = Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512;
        ADriveInfo->DefaultBytesPerSector = ADriveInfo->BytesPerSector;
    }
    const bool IsUFS1 = ADriveInfo->FileSystem == fsUFS1;
    // SuperBlockSector counts from the volume's first sector. Zero means not known yet and selects
    // the primary place; a volume found through a copy keeps that copy's sector and is read from
    // there.
    if (ADriveInfo->UFSInfo.SuperBlockSector == 0)
        ADriveInfo->UFSInfo.SuperBlockSector =
            (IsUFS1 ? cSuperblockUFS1 : cSuperblockUFS2) / ADriveInfo->BytesPerSector;
    TBytes Buffer;
    // Four sectors are at least 2,048 bytes with the usual 512-byte sectors, enough to hold the
    // signature and every field parsed.
    if (!SetBytesLength(Buffer, cSuperblockReadSectors * ADriveInfo->BytesPerSector))
        return false;
    if (ReadSectors(ADriveInfo, ADriveInfo->FirstSector + ADriveInfo->UFSInfo.SuperBlockSector, cSuperblockReadSectors,
                    Buffer) <= 0)
        return false;
    if (IsUFS1)
        return ParseSuperblockUFS1(ADriveInfo, Buffer, 0, boLittleEndian) ||
               ParseSuperblockUFS1(ADriveInfo, Buffer, 0, boBigEndian);
    return ParseSuperblockUFS2(ADriveInfo, Buffer, 0, boLittleEndian) ||
           ParseSuperblockUFS2(ADriveInfo, Buffer, 0, boBigEndian);
} catch (...) {
    return false;
}

void TUFS::FillStructure(PDriveInfo ADriveInfo, TUFSStructure& AValue)
try {
    // Cleared before the geometry test, so a drive without sound geometry yields an empty list,
    // not the former one.
    AValue.clear();
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    if (!IsSystemFilled(ADriveInfo))
        return;
    const TUFSInfo& Info = ADriveInfo->UFSInfo;
    // The groups that begin on the drive, whatever number the superblock claims.
    int64_t Groups = Info.TotalGroups;
    // Without a known drive size, the superblock's own group count stands.
    if (ADriveInfo->SectorsCount > 0) {
        const int64_t Fragments =
            ADriveInfo->SectorsCount / std::max<int64_t>(1, Info.BlockSize / SectorSize(ADriveInfo));
        // Rounded up to count a group that is cut short: 1,000,000 fragments at 300,000 a group
        // make 4.
        Groups = std::min(Groups, (Fragments + Info.BlocksPerGroup - 1) / Info.BlocksPerGroup);
    }
    // Reserved only after the count was cut to the drive, so that a huge claimed number doesn't
    // decide the allocation.
    AValue.reserve(static_cast<size_t>(Groups));
    for (int64_t Group = 0; Group < Groups; ++Group) {
        const int64_t Start = GetGroupStart(ADriveInfo, Group);
        TUFSStructureGroup Entry;
        // The group's plain start without the UFS1 shift; the three places below include the
        // shift.
        Entry.Offset = Group * int64_t(Info.BlocksPerGroup);
        Entry.DescriptorGroup = Start + Info.OffsetGroupDescriptor;
        Entry.Inodes = Start + Info.OffsetInodes;
        // Group 0 shows the primary superblock, whose place is fixed in bytes and is turned into
        // fragments here: 65,536 / 2,048 = 32.
        Entry.SuperBlock = Group > 0 ? Start + Info.OffsetSuperblock
                                     : (ADriveInfo->FileSystem == fsUFS1 ? cSuperblockUFS1 : cSuperblockUFS2) /
                                           int64_t(Info.BlockSize);
        AValue.push_back(Entry);
    }
} catch (...) {
}

// Tells whether a cylinder-group header lies at ASector, and which group it belongs to. One sector
// is enough, as both fields lie in the first 16 bytes. AGroup is set only when the answer is true.
bool TUFS::IsGroupHeader(PDriveInfo AParentDrive, const TDriveInfo* ADriveInfo, int64_t ASector, uint32_t& AGroup)
{
    const int64_t Sector = SectorSize(ADriveInfo);
    TBytes Buffer;
    if (ASector < 0 || !SetBytesLength(Buffer, Sector))
        return false;
    if (ReadSectors(AParentDrive, ASector, 1, Buffer) <= 0)
        return false;
    const TByteOrder Order = ADriveInfo->UFSInfo.ByteOrder;
    if (GetUIntFromBytes(Buffer, cCgMagic, 4, Order) != cCgMagicValue)
        return false;
    const uint64_t Group = GetUIntFromBytes(Buffer, cCgIndex, 4, Order);
    // The test for zero groups comes first, because subtracting 1 from zero would wrap to a huge
    // limit and let any number through.
    if (ADriveInfo->UFSInfo.TotalGroups == 0 || Group > uint64_t(ADriveInfo->UFSInfo.TotalGroups) - 1)
        return false;
    AGroup = static_cast<uint32_t>(Group);
    return true;
}

// Works out where a volume starts from a superblock met at some sector. It first assumes the
// primary and looks for a group header where that would put one; failing that, it reads the header
// next to the superblock and counts back from its group number. If neither header is found, the
// first assumption stays.
void TUFS::GetFirstSectorFromSuperblock(PDriveInfo AParentDrive, PDriveInfo ADriveInfo, int64_t ASuperBlockSector,
                                        bool& ASuperBlockCopy)
try {
    if (AParentDrive == nullptr || ADriveInfo == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    const int64_t Sector = SectorSize(ADriveInfo);
    const TUFSInfo& Info = ADriveInfo->UFSInfo;
    const int64_t Primary = (ADriveInfo->FileSystem == fsUFS1 ? cSuperblockUFS1 : cSuperblockUFS2) / Sector;
    // ASuperBlockSector is relative to the parent drive; from here on the sectors are absolute.
    const int64_t Found = AParentDrive->FirstSector + ASuperBlockSector;
    ADriveInfo->FirstSector = Found - Primary;
    ADriveInfo->UFSInfo.SuperBlockSector = Found - ADriveInfo->FirstSector;
    ASuperBlockCopy = false;
    uint32_t Group = 0;
    // A header at group 0's place confirms the assumption, and the values set above stand.
    if (IsGroupHeader(AParentDrive, ADriveInfo,
                      ADriveInfo->FirstSector + int64_t(Info.OffsetGroupDescriptor) * Info.BlockSize / Sector, Group))
        return;
    // Superblock copy and header share their group's shift, so their distance is fixed: offsets 16
    // and 24 with 2,048-byte fragments put the header 8 * 2,048 / 512 = 32 sectors further on.
    const int64_t HeaderSector = Found + (int64_t(Info.OffsetGroupDescriptor) - int64_t(Info.OffsetSuperblock)) *
                                             int64_t(Info.BlockSize) / Sector;
    if (!IsGroupHeader(AParentDrive, ADriveInfo, HeaderSector, Group))
        return;
    // The copy's distance from the volume start in fragments. For group 2 with 10,000 fragments a
    // group, no shift and a superblock offset of 16 it is 20,016, or 80,064 sectors of 512 bytes
    // at 2,048 bytes a fragment.
    const int64_t Fragments =
        GetGroupBase(ADriveInfo, Group) + int64_t(Group) * Info.BlocksPerGroup + Info.OffsetSuperblock;
    ADriveInfo->FirstSector = Found - int64_t(Info.BlockSize) * Fragments / Sector;
    // Must follow the new FirstSector, so that a later GetDriveInfo reads this same copy and not
    // the primary place.
    ADriveInfo->UFSInfo.SuperBlockSector = Found - ADriveInfo->FirstSector;
    ASuperBlockCopy = true;
} catch (...) {
}

// ---------------------------------------------------------------------------------------------
// Inodes and block lists
// ---------------------------------------------------------------------------------------------

bool TUFS::ReadInodeBytes(PDriveInfo ADriveInfo, uint32_t AInode, TBytes& AScratch, const TBytes*& ABuffer,
                          int64_t& AOffset)
{
    // The geometry must have been checked by the caller, as the lines below divide by the inodes
    // per group.
    const TUFSInfo& Info = ADriveInfo->UFSInfo;
    const int64_t Group = AInode / Info.InodesPerGroup;
    // Refuses an inode number beyond the last group, as a damaged folder entry may hold.
    if (Group >= int64_t(Info.TotalGroups))
        return false;
    const int64_t Index = AInode % Info.InodesPerGroup;
    const int64_t Size = InodeSizeOf(ADriveInfo->FileSystem);
    const int64_t Sector = SectorSize(ADriveInfo);
    const int64_t Table = (GetGroupStart(ADriveInfo, Group) + Info.OffsetInodes) * int64_t(Info.BlockSize);
    // Pieces are counted from the start of the group's table. A UFS2 inode with index 300 lies at
    // 300 * 256 = 76,800, which is piece 1 at offset 76,800 - 65,536 = 11,264.
    const int64_t Piece = Index * Size / cInodePieceBytes;
    const int64_t PieceStart = Table + Piece * cInodePieceBytes;
    AOffset = Index * Size - Piece * cInodePieceBytes;
    // The piece, cut at the table's end and rounded up to whole sectors.
    const int64_t TableBytes = int64_t(Info.InodesPerGroup) * Size;
    int64_t PieceBytes = std::min<int64_t>(cInodePieceBytes, TableBytes - Piece * cInodePieceBytes);
    PieceBytes = (PieceBytes + Sector - 1) / Sector * Sector;
    // A set drive pointer is what switches the cache on: DoBeforeAnalyse sets it for a walk, and
    // PartRecReadInode for a single call.
    if (FInodeCacheDrive != nullptr) {
        // The pieces are keyed by their byte within the volume alone, so they mean nothing for
        // another drive or after the volume's start has moved.
        if (FInodeCacheDrive != ADriveInfo || FInodeCacheFirstSector != ADriveInfo->FirstSector) {
            FInodeCache.clear();
            FInodeCacheDrive = ADriveInfo;
            FInodeCacheFirstSector = ADriveInfo->FirstSector;
        }
        auto Hit = FInodeCache.find(PieceStart);
        if (Hit != FInodeCache.end()) {
            // Points into the cache instead of copying the piece. The pointer holds only until the
            // cache is next cleared, so the caller should parse the inode before reading another.
            ABuffer = &Hit->second;
            return true;
        }
        // A failed read returns before the insertion, so its zeros aren't kept and a later request
        // tries the disk again.
        if (!ReadVolumeBytes(ADriveInfo, PieceStart, PieceBytes, AScratch))
            return false;
        if (FInodeCache.size() >= cInodeCachePieces)
            FInodeCache.clear();
        // The scratch buffer is moved into the cache and is no longer usable by the caller; only
        // ABuffer is.
        ABuffer = &FInodeCache.emplace(PieceStart, std::move(AScratch)).first->second;
        return true;
    }
    // Outside a walk only the inode's own sectors are read.
    const int64_t First = (Index * Size) / Sector * Sector;
    AOffset = Index * Size - First;
    ABuffer = &AScratch;
    return ReadVolumeBytes(ADriveInfo, Table + First, (AOffset + Size + Sector - 1) / Sector * Sector, AScratch);
}

// Fetches an inode's bytes and has ParseInode decode them. With AScan false its fragments are also
// marked as used; with AScan true nothing is marked, and only folders get a block list unless
// ALoadBlocks asks for one.
bool TUFS::ReadInode(PDriveInfo ADriveInfo, uint32_t AInode, bool AScan, bool ALoadBlocks, TAnalyzedInode& AResult)
try {
    AResult = TAnalyzedInode();
    if (!IsSystemFilled(ADriveInfo))
        return false;
    TBytes Scratch;
    const TBytes* Buffer = nullptr;
    int64_t Offset = 0;
    if (!ReadInodeBytes(ADriveInfo, AInode, Scratch, Buffer, Offset) || Buffer == nullptr)
        return false;
    return ParseInode(ADriveInfo, *Buffer, Offset, ADriveInfo->FileSystem == fsUFS1, AScan, ALoadBlocks, AResult);
} catch (...) {
    // The exception ends here, but the noted failure keeps AnalyseSystem from calling the analysis
    // complete.
    NoteAnalyseFailure();
    return false;
}

// Decodes one inode at AOffset into type, size, stamps and data place. The version comes as a
// parameter while the byte order and geometry come from the drive, which must have sound geometry.
bool TUFS::ParseInode(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t AOffset, bool AUFS1, bool AScan,
                      bool ALoadBlocks, TAnalyzedInode& AResult)
try {
    AResult = TAnalyzedInode();
    if (!IsSystemFilled(ADriveInfo))
        return false;
    const TByteOrder Order = ADriveInfo->UFSInfo.ByteOrder;
    const TInodeLayout& Layout = AUFS1 ? cLayoutUFS1 : cLayoutUFS2;
    const uint64_t Type = GetUIntFromBytes(ABuffer, AOffset + cInodeMode, 2, Order) / cModeTypeDivisor;
    // Devices, sockets, FIFOs and unused inodes have no data to list. They still count as
    // analysed, so that the progress moves on.
    if (Type != cModeDirectory && Type != cModeRegular && Type != cModeSymbolicLink) {
        ++FAnalysedInodeCount;
        return false;
    }
    AResult.FileType = Type == cModeDirectory ? ftDirectory : Type == cModeRegular ? ftRegularFile : ftSymbolicLink;
    // Taken as it stands. A value with the top bit set becomes negative, and GatherBlocks then
    // maps no fragments.
    AResult.Size = static_cast<int64_t>(GetUIntFromBytes(ABuffer, AOffset + Layout.Size, 8, Order));
    auto Time = [&](int64_t ASeconds, int64_t ANanoseconds) {
        const uint64_t Raw = GetUIntFromBytes(ABuffer, AOffset + ASeconds, Layout.TimeWidth, Order);
        return InodeTime(static_cast<int64_t>(Raw), GetUIntFromBytes(ABuffer, AOffset + ANanoseconds, 4, Order));
    };
    AResult.dtAccessed = Time(Layout.ATime, Layout.ATimeNs);
    AResult.dtModified = Time(Layout.MTime, Layout.MTimeNs);
    AResult.dtCreated = Time(Layout.CTime, Layout.CTimeNs);
    // A link's data is its target: a short one lies where the block pointers are.
    const int64_t InlineBytes = cInlineLinkPointers * Layout.PointerWidth;
    // The limit is 15 * 4 = 60 bytes in UFS1 and 15 * 8 = 120 in UFS2. The block count must be
    // zero as well, since otherwise the same bytes are real pointers.
    if (AResult.FileType == ftSymbolicLink && AResult.Size >= 0 && AResult.Size < InlineBytes &&
        GetUIntFromBytes(ABuffer, AOffset + Layout.Blocks, Layout.PointerWidth, Order) == 0) {
        const int64_t Start = AOffset + Layout.Direct;
        // Guards the copy below, which works on iterators and would not notice the buffer's end.
        if (Start + AResult.Size > static_cast<int64_t>(ABuffer.size()))
            return false;
        AResult.InlineData.assign(ABuffer.begin() + Start, ABuffer.begin() + Start + AResult.Size);
        // Leaves DataBlocks empty and marks no fragment: the pointer area holds text, and reading
        // it as block numbers would mark unrelated fragments.
        return true;
    }
    // Folders get their runs even in a scan, because the walk and the check of a found directory
    // block both need them.
    if (!AScan || ALoadBlocks || AResult.FileType == ftDirectory)
        GatherBlocks(ADriveInfo, ABuffer, AOffset, AUFS1, AResult.Size, AResult.DataBlocks);
    // Left out in a scan, since a freed inode may still point at fragments that ought to stay open
    // to the free-space scan.
    if (!AScan)
        SetFragmentBits(ADriveInfo, AResult.DataBlocks, true);
    return true;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

namespace {

// The walk over a file's block pointers: runs in file order, a hole run for every zero pointer
// (a zero indirect pointer stands for all the fragments it would map), one run for holes in a
// row, and an end at a pointer past the volume or an indirect block met twice.
class TBlockListWalk
{
public:
    // ARemaining is the file's length in fragments, and it is what ends the walk in a sound file.
    // ARuns is filled in place and must outlive the walk.
    TBlockListWalk(PDriveInfo ADriveInfo, int64_t APointerWidth, int64_t ARemaining, TUFS::TDataBlocks& ARuns)
        : FDrive(ADriveInfo), FWidth(APointerWidth), FRemaining(ARemaining), FRuns(ARuns)
    {
        const TUFSInfo& Info = ADriveInfo->UFSInfo;
        FFragCount = Info.FragCount;
        FTotal = Info.TotalBlocks;
        FBlockBytes = int64_t(Info.BlockSize) * Info.FragCount;
        // With 32,768-byte blocks and 8-byte pointers, an indirect block holds 4,096 pointers.
        FPerBlock = FBlockBytes / FWidth;
        FFragmentBytes = Info.BlockSize;
    }

    // False when the list has ended.
    bool AddPointer(uint64_t APointer)
    {
        if (FRemaining <= 0)
            return false;
        // The last block may be used in part: with 8 fragments a block and 11 left, the first
        // pointer takes 8 and the second takes 3.
        const int64_t Count = std::min<int64_t>(FFragCount, FRemaining);
        // A zero pointer passes this test and is recorded as a hole by AddRun.
        if (APointer >= uint64_t(FTotal))
            return false;
        AddRun(static_cast<int64_t>(APointer), Count);
        FRemaining -= Count;
        return true;
    }

    // An indirect block of ALevel (1 single, 2 double, 3 triple) at APointer.
    bool AddIndirect(uint64_t APointer, int ALevel)
    {
        if (FRemaining <= 0)
            return false;
        if (APointer == 0) {
            // The fragments a missing indirect block would map: 8 a block and 4,096 pointers give
            // 32,768 for a single one, and 4,096 times that for a double one.
            int64_t Span = FFragCount;
            for (int Level = 0; Level < ALevel; ++Level)
                Span *= FPerBlock;
            const int64_t Count = std::min(Span, FRemaining);
            AddRun(0, Count);
            FRemaining -= Count;
            return true;
        }
        // Refusing a block seen before stops a damaged pointer that leads back to an ancestor from
        // making the walk read the same blocks again and again.
        if (APointer >= uint64_t(FTotal) || !FVisited.insert(APointer).second)
            return false;
        TBytes Block;
        if (!ReadVolumeBytes(FDrive, static_cast<int64_t>(APointer) * FFragmentBytes, FBlockBytes, Block))
            return false;
        ProcessMessages();
        const TByteOrder Order = FDrive->UFSInfo.ByteOrder;
        for (int64_t Index = 0; Index < FPerBlock; ++Index) {
            const uint64_t Pointer = GetUIntFromBytes(Block, Index * FWidth, FWidth, Order);
            // The level falls by one with each call, so the recursion is at most three deep.
            const bool More = ALevel == 1 ? AddPointer(Pointer) : AddIndirect(Pointer, ALevel - 1);
            // False here may simply mean that all fragments of the file are mapped; it isn't an
            // error, and the runs gathered so far stay valid.
            if (!More)
                return false;
        }
        return true;
    }

    // Lets the caller stop before reading an indirect pointer that a short file has no use for.
    bool Wanted() const { return FRemaining > 0; }

private:
    void AddRun(int64_t AStart, int64_t ACount)
    {
        if (!FRuns.empty()) {
            TUFS::TDataBlock& Last = FRuns.back();
            // A hole joins only a hole, and data joins only data that it continues: pointers 800
            // and 808 with 8 fragments each become one run of 16. Testing Last.Start > 0 keeps a
            // hole of 8 fragments at 0 from being extended by a pointer to fragment 8.
            const bool Joins = AStart == 0 ? Last.Start == 0 : Last.Start > 0 && Last.Start + Last.Count == AStart;
            if (Joins) {
                Last.Count += ACount;
                return;
            }
        }
        FRuns.push_back({AStart, ACount});
    }

    PDriveInfo FDrive;
    int64_t FWidth;
    // Fragments of the file not mapped yet; holes use it up just as data does.
    int64_t FRemaining;
    TUFS::TDataBlocks& FRuns;
    int64_t FFragCount = 1;
    int64_t FTotal = 0;
    int64_t FBlockBytes = 0;
    int64_t FPerBlock = 0;
    int64_t FFragmentBytes = 0;
    // Holds indirect blocks only. Data blocks aren't tested for repeats.
    std::unordered_set<uint64_t> FVisited;
};

} // namespace

// Builds the run list from the pointers inside an inode: the direct ones first, then the single,
// double and triple indirect blocks, which is the order of the file's data. When a pointer is bad,
// the runs before it are kept.
void TUFS::GatherBlocks(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t AOffset, bool AUFS1, int64_t ASize,
                        TDataBlocks& ARuns)
{
    ARuns.clear();
    const TUFSInfo& Info = ADriveInfo->UFSInfo;
    const TInodeLayout& Layout = AUFS1 ? cLayoutUFS1 : cLayoutUFS2;
    const TByteOrder Order = Info.ByteOrder;
    // Rounds up without adding to the size, which could overflow for a damaged value: 5,000 bytes
    // at 2,048 a fragment give 4,999 / 2,048 + 1 = 3.
    const int64_t Remaining = ASize <= 0 ? 0 : (ASize - 1) / Info.BlockSize + 1;
    TBlockListWalk Walk(ADriveInfo, Layout.PointerWidth, Remaining, ARuns);
    bool More = true;
    for (int32_t Index = 0; Index < cDirectPointers && More; ++Index)
        More = Walk.AddPointer(GetUIntFromBytes(ABuffer, AOffset + Layout.Direct + Index * Layout.PointerWidth,
                                                Layout.PointerWidth, Order));
    for (int Level = 1; Level <= 3 && More && Walk.Wanted(); ++Level) {
        const uint64_t Pointer =
            GetUIntFromBytes(ABuffer, AOffset + Layout.Indirect[Level - 1], Layout.PointerWidth, Order);
        More = Walk.AddIndirect(Pointer, Level);
    }
    // FFS always allocates the block that holds a file's last byte, so a list that ends in a
    // hole belongs to a damaged inode (a size far beyond its blocks): the data ends where the
    // blocks do.
    while (!ARuns.empty() && ARuns.back().Start == 0)
        ARuns.pop_back();
}

// Marks fragments as used, or with AAdd false only looks them up. It returns true when at least
// one of them was marked before the call, which tells an overlap with data already seen.
bool TUFS::SetFragmentBits(const TDriveInfo* ADriveInfo, const TDataBlocks& ARuns, bool AAdd)
{
    if (!IsSystemFilled(ADriveInfo))
        return false;
    const int64_t PerGroup = ADriveInfo->UFSInfo.BlocksPerGroup;
    // Fragments past the drive's end hold nothing to scan: the map of the groups reaches as far
    // as the drive does, whatever the superblock claims.
    int64_t End = ADriveInfo->UFSInfo.TotalBlocks;
    if (ADriveInfo->SectorsCount > 0)
        End = std::min(End, ADriveInfo->SectorsCount /
                                std::max<int64_t>(1, ADriveInfo->UFSInfo.BlockSize / SectorSize(ADriveInfo)));
    bool Result = false;
    for (const TDataBlock& Run : ARuns) {
        // Holes occupy nothing on the volume; their start of 0 would otherwise mark the first
        // fragments.
        if (Run.Start <= 0)
            continue;
        for (int64_t Fragment = Run.Start; Fragment < std::min(Run.Start + Run.Count, End); ++Fragment) {
            const size_t Group = static_cast<size_t>(Fragment / PerGroup);
            const int64_t Bit = Fragment % PerGroup;
            if (Group >= FAnalysedGroups.size()) {
                // Past the end of the map nothing was marked, and a lookup must not enlarge the
                // map.
                if (!AAdd)
                    return Result;
                FAnalysedGroups.resize(Group + 1);
            }
            std::vector<uint8_t>& Bitmap = FAnalysedGroups[Group].BlocksBitmap;
            // A group's bitmap is made on its first mark. An empty one therefore means an
            // untouched group, which ScanFreeSpace leaves out.
            if (Bitmap.empty() && AAdd)
                Bitmap.assign(static_cast<size_t>((PerGroup + 7) / 8), 0);
            if (Bit / 8 >= int64_t(Bitmap.size()))
                continue;
            uint8_t& Byte = Bitmap[static_cast<size_t>(Bit / 8)];
            // Bit 13 lands in byte 1 under mask 1 << 5; IsFragmentUsed reads the bits in the same
            // order.
            const uint8_t Mask = static_cast<uint8_t>(1u << (Bit % 8));
            if (Byte & Mask)
                Result = true;
            else if (AAdd)
                Byte |= Mask;
        }
    }
    return Result;
}

namespace {

// Reports a fragment as free when its group has no bitmap, so "free" means only that no inode read
// by the live walk claimed it. The volume's own allocation maps aren't consulted.
bool IsFragmentUsed(const TUFS::TAnalysedGroups& AGroups, int64_t APerGroup, int64_t AFragment)
{
    const size_t Group = static_cast<size_t>(AFragment / APerGroup);
    if (Group >= AGroups.size())
        return false;
    const std::vector<uint8_t>& Bitmap = AGroups[Group].BlocksBitmap;
    const int64_t Bit = AFragment % APerGroup;
    if (Bit / 8 >= int64_t(Bitmap.size()))
        return false;
    return (Bitmap[static_cast<size_t>(Bit / 8)] >> (Bit % 8)) & 1u;
}

} // namespace

// Gives one run of unmarked fragments from AFragment on, as a guess at the extent of a removed
// folder whose inode is no longer known. The result is empty when the fragment itself is marked;
// the directory parse later cuts the run where entries stop.
TUFS::TDataBlocks TUFS::FindFreeRun(const TDriveInfo* ADriveInfo, int64_t AFragment) const
{
    TDataBlocks Result;
    if (ADriveInfo == nullptr || AFragment < 0)
        return Result;
    const int64_t PerGroup = ADriveInfo->UFSInfo.BlocksPerGroup;
    if (PerGroup <= 0 || IsFragmentUsed(FAnalysedGroups, PerGroup, AFragment))
        return Result;
    int64_t Length = 1;
    // The length ends at 128 fragments, at the volume's end or at the first marked fragment.
    while (Length < cFreeRunFragments && AFragment + Length < ADriveInfo->UFSInfo.TotalBlocks &&
           !IsFragmentUsed(FAnalysedGroups, PerGroup, AFragment + Length))
        ++Length;
    Result.push_back({AFragment, Length});
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Directories
// ---------------------------------------------------------------------------------------------

int64_t TUFS::MinEntrySize(int64_t ANameLength)
{
    // Zero tells the caller that there is no entry to step over, so it must find another way to
    // move on.
    if (ANameLength <= 0)
        return 0;
    // The 8-byte header, the name and a closing zero, rounded up to 4 bytes: "." needs 12 and a
    // name of five letters needs 16.
    return (cDirName + ANameLength + 1 + 3) / 4 * 4;
}

// Turns an entry's type byte into a file type. These values are the type bits of a mode shifted
// right by 12, so they differ from the halved ones that ParseInode compares.
TUFS::TFileType TUFS::EntryTypeToFileType(uint8_t AType)
{
    switch (AType) {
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
    case 14:
        return ftDuplicate;
    default:
        return ftUnknown;
    }
}

// A test for places where a directory is only supposed. With ATemplate it demands the "." and ".."
// pair that opens a folder; without it, one plausible entry for a file or folder. Nothing is
// stored.
bool TUFS::IsDirectoryEntry(const TBytes& ABuffer, int64_t APos, TByteOrder AOrder, bool ATemplate)
{
    if (APos < 0 || APos + cDirName > int64_t(ABuffer.size()))
        return false;
    if (ATemplate) {
        // "." with record length 12 (in the volume's order), then ".." of type folder.
        if (APos + cTemplateSize > int64_t(ABuffer.size()))
            return false;
        const uint8_t* At = ABuffer.data() + APos;
        // The second entry starts at byte 12, so its type is at 18, its name length at 19 and its
        // name at 20. Inode numbers and the second record length aren't looked at.
        return GetUIntFromBytes(ABuffer, APos + cDirRecordLength, 2, AOrder) == 12 && At[6] == cDirTypeDirectory &&
               At[7] == 1 && At[8] == '.' && At[9] == 0 && At[10] == 0 && At[11] == 0 && At[18] == cDirTypeDirectory &&
               At[19] == 2 && At[20] == '.' && At[21] == '.' && At[22] == 0 && At[23] == 0;
    }
    const uint64_t Length = GetUIntFromBytes(ABuffer, APos + cDirRecordLength, 2, AOrder);
    const uint8_t Type = ABuffer[static_cast<size_t>(APos + cDirType)];
    // The record must be exactly as long as its name needs, which random data seldom meets. An
    // entry stretched over removed neighbours doesn't pass.
    return Length % 4 == 0 && (Type == cDirTypeDirectory || Type == cDirTypeRegular) &&
           int64_t(Length) == MinEntrySize(ABuffer[static_cast<size_t>(APos + cDirNameLength)]);
}

// Walks the entries from AStart to the buffer's end, and looks for removed ones in the slack that
// a live record leaves behind its name. False means that the walk stopped early, yet the entries
// found until then stay in AEntries and callers use them.
bool TUFS::ParseDirectoryBlock(const TBytes& ABuffer, int64_t AStart, TByteOrder AOrder, bool AFirst, bool ACheck,
                               TDirectoryEntries& AEntries, int64_t& AByteCount)
try {
    const int64_t Length = static_cast<int64_t>(ABuffer.size());
    int64_t Pos = AStart;
    // The end of the current live record. While Pos is below it, the walk is inside that record's
    // slack.
    int64_t Next = 0;
    bool FirstEntry = true;
    AByteCount = 0;
    while (true) {
        // Only scanned blocks are checked, at the start and at each 4,096 bytes after it; the
        // stricter "." and ".." test applies solely at the start of a folder.
        if (ACheck && (Pos - AStart) % cDirCheckSpan == 0 &&
            !IsDirectoryEntry(ABuffer, Pos, AOrder, AFirst && Pos == AStart))
            return false;
        const bool InSlack = Pos < Next;
        // Slack too short for an entry's header (the zero filler after a name) holds nothing.
        if (!(InSlack && Pos + cDirName > Next) && Pos + cDirType > Length)
            return false;
        int64_t NameLength = GetUIntFromBytes(ABuffer, Pos + cDirNameLength, 1, AOrder);
        int64_t Step = MinEntrySize(NameLength);
        if (InSlack) {
            // No old entry fits here, so the zero step sends the walk to the next live record.
            if (Pos + Step > Length || Pos + cDirName > Next)
                Step = 0;
        } else {
            // A live entry sets the next boundary. For "a" with a record length of 28, the name
            // needs 12 bytes and the remaining 16 are then searched as slack.
            const int64_t Record = static_cast<int64_t>(GetUIntFromBytes(ABuffer, Pos + cDirRecordLength, 2, AOrder));
            // A zero length would keep Next at Pos, and the walk could not move on.
            if (Record == 0)
                return false;
            Next = Pos + Record;
        }
        if (Step == 0) {
            Pos = Next;
        } else {
            if (Pos + Step > Length)
                return false;
            TDirectoryEntry Entry;
            Entry.Inode = static_cast<uint32_t>(GetUIntFromBytes(ABuffer, Pos + cDirInode, 4, AOrder));
            Entry.FileType = EntryTypeToFileType(ABuffer[static_cast<size_t>(Pos + cDirType)]);
            // What lies in slack was dropped from the folder by merging its space into the entry
            // before it.
            Entry.Deleted = InSlack;
            // Keeps an old name from reaching into the live record that follows.
            if (InSlack)
                NameLength = std::min(NameLength, Next - Pos - cDirName);
            if (NameLength > 0) {
                const uint8_t* Name = ABuffer.data() + Pos + cDirName;
                if (InSlack) {
                    // An old entry's name ends at its zero byte; its entry ends with it.
                    const uint8_t* Zero = static_cast<const uint8_t*>(std::memchr(Name, 0, size_t(NameLength)));
                    if (Zero != nullptr) {
                        NameLength = Zero - Name;
                        // At least 4 bytes are stepped, so a name that begins with a zero byte
                        // moves the walk on instead of holding it.
                        Step = std::max<int64_t>(MinEntrySize(NameLength), 4);
                    }
                }
                Entry.FileName = BytesToString(teUTF8, ABuffer, static_cast<int32_t>(Pos + cDirName),
                                               static_cast<int32_t>(NameLength));
            }
            // A "." anywhere else is the start of another folder, which happens when a scanned
            // free run covers two of them. Its entries must not be credited to this one.
            if (Entry.FileName == "." && !(FirstEntry && AFirst))
                return false;
            if (!Entry.FileName.empty())
                AEntries.push_back(std::move(Entry));
            // The step is cut at the live boundary, so that the next live record is read at its
            // true start.
            if (Pos + Step > Next) {
                Pos = Next;
            } else {
                Pos += Step;
                // Counts the bytes of steps taken in full, not those jumped over to reach the next
                // record. The scans use it to move past what was parsed.
                AByteCount += Step;
            }
        }
        FirstEntry = false;
        // A stop by the user also returns false, so callers test ContinueAnalyse themselves.
        if (!ContinueAnalyse)
            return false;
        if (Pos >= Length)
            return true;
    }
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Reads a folder's runs and collects their entries. ADeleted marks a guessed free run: its
// fragments aren't marked as used, and each block is checked for plausibility. For a live folder
// the blocks are taken as they are.
void TUFS::ReadDirectory(PDriveInfo ADriveInfo, const TDataBlocks& ARuns, bool ADeleted, TDirectoryEntries& AEntries,
                         int64_t& AByteCount)
{
    AEntries.clear();
    AByteCount = 0;
    if (!ADeleted)
        SetFragmentBits(ADriveInfo, ARuns, true);
    // A folder is known by its first fragment and read only once between two clearings. This ends
    // loops among folders and keeps the scan from repeating one.
    if (ARuns.empty() || !FAnalysedDirs.insert(ARuns.front().Start).second)
        return;
    const TUFSInfo& Info = ADriveInfo->UFSInfo;
    const int64_t Fragment = Info.BlockSize;
    // With 4,096-byte fragments, one read takes 256 of them.
    const int64_t PerRead = std::max<int64_t>(1, cMaxReadBytes / Fragment);
    bool First = true;
    TBytes Chunk;
    TBytes Block;
    if (!SetBytesLength(Block, Fragment))
        return;
    for (const TDataBlock& Run : ARuns) {
        // A hole holds no entries; the folder's "." lies in its first fragment only.
        if (Run.Start <= 0) {
            // A hole at the start means that the "." was lost with it, so the later fragments
            // aren't tested for one.
            First = false;
            continue;
        }
        bool RunGoesOn = true;
        for (int64_t Done = 0; Done < Run.Count && RunGoesOn; Done += PerRead) {
            const int64_t Count = std::min(PerRead, Run.Count - Done);
            // A read error gives up this run only; the next one is still tried.
            if (!ReadVolumeBytes(ADriveInfo, (Run.Start + Done) * Fragment, Count * Fragment, Chunk))
                break;
            for (int64_t Index = 0; Index < Count; ++Index) {
                // The parse takes the buffer's end as the end of the entries, so each fragment is
                // handed over alone. No entry is cut by this, since FFS doesn't let one cross a
                // 512-byte boundary.
                std::memcpy(Block.data(), Chunk.data() + Index * Fragment, static_cast<size_t>(Fragment));
                const bool Whole = ParseDirectoryBlock(Block, 0, Info.ByteOrder, First, ADeleted, AEntries, AByteCount);
                First = false;
                // For a guessed run this is the normal end: the first block that no longer looks
                // like the folder.
                if (!Whole) {
                    RunGoesOn = false;
                    break;
                }
            }
            ProcessMessages();
            if (!ContinueAnalyse)
                return;
        }
    }
}

// Turns a folder's entries into items, either in the drive's file list or, with Emit set, in the
// caller's result. For a live folder it then queues the subfolders for ReadDirectoryTree.
void TUFS::AddDirectoryEntries(PDriveInfo ADriveInfo, int32_t ADriveNumber, const TDirectoryEntries& AEntries,
                               bool ADeleted, TListing& AListing)
{
    // The "." entry supplies the parent's number, so a list without it can't be placed in the
    // tree. A folder inode already handled is refused, which also keeps the scan from repeating
    // one found by the walk.
    if (AEntries.size() < 2 || AEntries.front().FileName != "." ||
        !FAnalysedInodes.insert(AEntries.front().Inode).second)
        return;
    int64_t Parent = ParentOf(AEntries.front().Inode);
    FAnalysedInodeCount += static_cast<int64_t>(AEntries.size());
    // The walk fills the first quarter of the progress; ScanGroup goes on from 0.25.
    if (!ADeleted && !AListing.Emit && FTotalInodeCount > 0)
        DoAnalyseProgressChanged(std::min(1.0, double(FAnalysedInodeCount) / double(FTotalInodeCount)) * 0.25);
    // What the first pass learnt of each entry's inode, for the walk into subfolders.
    struct TSeen
    {
        bool Usable = false;
        TAnalyzedInode Inode;
    };
    std::vector<TSeen> Seen(AEntries.size());
    // Skips the first two entries, "." and "..", which every folder starts with.
    for (size_t Index = 2; Index < AEntries.size(); ++Index) {
        const TDirectoryEntry& Entry = AEntries[Index];
        // "." and ".." met again (in slack space or a scanned block) are never items.
        if (Entry.FileName.empty() || Entry.FileName == "." || Entry.FileName == "..")
            continue;
        TFileInfo Info;
        if (Files != nullptr)
            Files->ClearInfo(Info, AListing.Emit ? -1 : ADriveNumber);
        Info.blnFolder = Entry.FileType == ftDirectory;
        Info.blnDeleted = ADeleted || Entry.Deleted;
        Info.strName = Entry.FileName;
        TSeen& Known = Seen[Index];
        // For a live folder this read also marks the file's fragments as used, which is what the
        // free-space scan later relies on.
        Known.Usable = ReadInode(ADriveInfo, Entry.Inode, ADeleted, false, Known.Inode);
        if (Known.Usable) {
            Info.FirstCluster = Entry.Inode;
            Info.aSize = Known.Inode.Size;
            Info.TimeStamp.dtCreated = Known.Inode.dtCreated;
            Info.TimeStamp.dtModified = Known.Inode.dtModified;
            Info.TimeStamp.dtAccessed = Known.Inode.dtAccessed;
        } else if (Info.blnFolder) {
            // A removed folder's inode is freed, yet the entries that the free-space scan finds
            // in its old block name it as their parent: it keeps its number.
            Info.FirstCluster = Entry.Inode;
        }
        // A folder listed as its own parent would make a loop in the tree, so parent 0 is used
        // from this entry on.
        if (Info.blnFolder && Info.FirstCluster == Parent)
            Parent = 0;
        if (AListing.Emit) {
            // A listing of the root alone takes only the entries that hang under the root marker.
            if (AListing.RootDirOnly && Parent != cRootParent)
                continue;
            TFile File;
            File.ParentCluster = Parent;
            File.FileInfo = Info;
            if (AListing.Result != nullptr)
                AListing.Result->push_back(File);
            if (AListing.OnFilesGotten != nullptr && *AListing.OnFilesGotten) {
                (*AListing.OnFilesGotten)(ADriveInfo, TFileArray{File}, AListing.CanBreak);
                // The callback receives CanBreak and may set it to end the listing;
                // ReadDirectoryTree tests it as well.
                if (AListing.CanBreak)
                    return;
            }
            continue;
        }
        // The scan can meet an old copy of a folder whose items are listed already, hence the
        // search for duplicates. The live walk skips that search.
        if (Files == nullptr || (ADeleted && Files->IsAdded(Info, Parent)))
            continue;
        Files->Add(Info, Parent, true);
    }
    // Subfolders of a removed folder aren't followed: their freed inodes may no longer hold block
    // lists, and the scan finds their blocks on its own.
    if (ADeleted)
        return;
    for (size_t Index = 2; Index < AEntries.size(); ++Index) {
        const TDirectoryEntry& Entry = AEntries[Index];
        const TSeen& Known = Seen[Index];
        // The entry and the inode must agree on a folder, because a reused inode may belong to a
        // file by now and its data isn't a directory.
        if (Entry.FileType == ftDirectory && Known.Usable && Known.Inode.FileType == ftDirectory) {
            if (!AListing.RootDirOnly)
                FPendingDirs.push_back(Known.Inode.DataBlocks);
        } else if (Known.Usable) {
            // Remembers the inode as handled, so that a later folder claiming the same number is
            // refused.
            FAnalysedInodes.insert(Entry.Inode);
        }
    }
}

void TUFS::ReadDirectoryTree(PDriveInfo ADriveInfo, int32_t ADriveNumber, const TDataBlocks& ARuns, TListing& AListing)
{
    // An explicit stack: deep trees cost memory, not the thread's stack.
    FPendingDirs.clear();
    // The root's runs start the stack; AddDirectoryEntries pushes more while the loop runs.
    FPendingDirs.push_back(ARuns);
    while (!FPendingDirs.empty()) {
        // Moved out before the pop, because the entries added below grow the same stack.
        TDataBlocks Runs = std::move(FPendingDirs.back());
        FPendingDirs.pop_back();
        TDirectoryEntries Entries;
        int64_t ByteCount = 0;
        ReadDirectory(ADriveInfo, Runs, false, Entries, ByteCount);
        ProcessMessages();
        if (!ContinueAnalyse)
            break;
        AddDirectoryEntries(ADriveInfo, ADriveNumber, Entries, false, AListing);
        if (AListing.CanBreak)
            break;
    }
    // After a break the remaining folders are dropped, so that they don't leak into the next walk.
    FPendingDirs.clear();
}

void TUFS::AnalyseRoot(PDriveInfo ADriveInfo, int32_t ADriveNumber, TListing& AListing)
{
    TAnalyzedInode Root;
    // This read also marks the root folder's own fragments. If the root can't be read, nothing is
    // listed, but AnalyseSystem still goes on to its scan.
    if (!ReadInode(ADriveInfo, cRootInode, false, false, Root) || Root.FileType != ftDirectory)
        return;
    ReadDirectoryTree(ADriveInfo, ADriveNumber, Root.DataBlocks, AListing);
}

void TUFS::ScanFreeSpace(PDriveInfo ADriveInfo, int32_t ADriveNumber)
{
    int64_t Count = 0;
    // Only groups with marks are scanned, so they alone share the progress and the miss budget.
    for (const TAnalysedGroup& Group : FAnalysedGroups)
        Count += Group.BlocksBitmap.empty() ? 0 : 1;
    int64_t Index = 0;
    // Must run after the live walk. Without its marks, every fragment would count as free and the
    // existing folders would be found again as deleted.
    for (size_t Group = 0; Group < FAnalysedGroups.size() && ContinueAnalyse; ++Group) {
        if (FAnalysedGroups[Group].BlocksBitmap.empty())
            continue;
        ScanGroup(ADriveInfo, ADriveNumber, int64_t(Group), Count, Index);
        ++Index;
    }
}

// Looks in one group for removed folders: each unmarked fragment is tested for an opening "." and
// "..", and on a hit the free run from there is read as a folder. It ends at the group's end, at
// too many misses or when stopped.
void TUFS::ScanGroup(PDriveInfo ADriveInfo, int32_t ADriveNumber, int64_t AGroup, int64_t AGroupCount, int64_t AIndex)
{
    const TUFSInfo& Info = ADriveInfo->UFSInfo;
    const int64_t PerGroup = Info.BlocksPerGroup;
    const int64_t Fragment = Info.BlockSize;
    // Starts at the last fragment of the inode table, as what lies before it is metadata. With
    // offset 40 and 8,192 inodes of 256 bytes in 4,096-byte fragments, that is 40 + 512 - 1 = 551.
    int64_t Start = GetGroupBase(ADriveInfo, AGroup) + Info.OffsetInodes +
                    int64_t(Info.InodesPerGroup) * InodeSizeOf(ADriveInfo->FileSystem) / Fragment - 1;
    int64_t End = PerGroup;
    // The last group may be shorter than the others; a remainder of zero means that it is full.
    if (AGroup == int64_t(Info.TotalGroups) - 1 && Info.TotalBlocks % PerGroup != 0)
        End = Info.TotalBlocks % PerGroup;
    if (End < Start)
        return;
    const int64_t Rounds = End - Start;
    // With 64 groups to scan, each may miss 4,096 times in a row. This bounds the time spent in
    // large empty groups.
    const int64_t MissLimit = cScanMissBudget / std::max<int64_t>(1, AGroupCount);
    const int64_t GroupFirst = AGroup * PerGroup;
    // Free fragments are looked at through a read-ahead window; a run is read and parsed only
    // where a folder's first entries begin.
    const int64_t Window = std::max<int64_t>(1, cMaxReadBytes / Fragment);
    TBytes Buffer;
    int64_t BufferFirst = -1;
    int64_t Misses = 0;
    for (int64_t J = 0; J <= Rounds; ++J) {
        // Start grows below when a folder was found, so the place moves faster than J. The test
        // against the volume's end is needed for that reason.
        const int64_t At = GroupFirst + Start + J;
        if (At >= Info.TotalBlocks)
            break;
        if (!IsFragmentUsed(FAnalysedGroups, PerGroup, At)) {
            // The window is filled anew from the current fragment, so long stretches of marked
            // fragments aren't read at all.
            if (BufferFirst < 0 || At < BufferFirst || At >= BufferFirst + Window) {
                const int64_t Count = std::min(Window, Info.TotalBlocks - At);
                if (!ReadVolumeBytes(ADriveInfo, At * Fragment, Count * Fragment, Buffer))
                    std::fill(Buffer.begin(), Buffer.end(), uint8_t(0));
                BufferFirst = At;
            }
            TDirectoryEntries Entries;
            int64_t ByteCount = 0;
            if (IsDirectoryEntry(Buffer, (At - BufferFirst) * Fragment, Info.ByteOrder, true))
                ReadDirectory(ADriveInfo, FindFreeRun(ADriveInfo, At), true, Entries, ByteCount);
            // Only unmarked fragments count as misses, and any folder found sets the count back to
            // zero.
            if (Entries.empty()) {
                ++Misses;
                if (MissLimit < Misses)
                    return;
            } else {
                Misses = 0;
                AddDirectoryEntries(ADriveInfo, ADriveNumber, Entries, true, FNoListing);
            }
            // Jumps over the fragments that the folder took, less the one that the loop adds:
            // 5,000 bytes at 2,048 a fragment are 3 fragments, so Start grows by 2. With nothing
            // found it grows by 0.
            Start += std::max<int64_t>(1, (ByteCount + Fragment - 1) / Fragment) - 1;
        }
        // Updated every 64 fragments to limit its cost. Halfway through the second of four groups
        // it gives 0.25 + 1.5 / 4 * 0.75, about 0.53.
        if (J % 64 == 0 && Rounds > 0)
            DoAnalyseProgressChanged(0.25 + (double(AIndex) + double(J) / double(Rounds)) / double(AGroupCount) * 0.75);
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

// ---------------------------------------------------------------------------------------------
// Analysis and listing
// ---------------------------------------------------------------------------------------------

void TUFS::ClearCaches()
{
    FAnalysedInodeCount = 0;
    FAnalysedDirs.clear();
    FAnalysedInodes.clear();
    FAnalysedGroups.clear();
    FInodeCache.clear();
    // Switches the piece cache off, so that reads outside a walk fetch single inodes again.
    FInodeCacheDrive = nullptr;
    // The cleared cache may have held the partition search's pieces, so its owner must be
    // forgotten along with them.
    FPartRecInodesDrive = -1;
    FPendingDirs.clear();
}

void TUFS::DoBeforeAnalyse(PDriveInfo ADriveInfo)
try {
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    // Must come before the cache's drive is set, because clearing resets it.
    ClearCaches();
    // The walk reads inode tables through the cache of 64 KiB pieces.
    FInodeCacheDrive = ADriveInfo;
    FInodeCacheFirstSector = ADriveInfo != nullptr ? ADriveInfo->FirstSector : 0;
    // The block list remembered for the last file read may be out of date once the volume is read
    // afresh.
    FLastDataBlocks = TLastDataBlocks();
} catch (...) {
    NoteAnalyseFailure();
}

void TUFS::DoAfterAnalyse(PDriveInfo)
try {
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    ClearCaches();
    // Without this, a later walk whose superblock gives no free inodes would measure its progress
    // against this volume's total.
    FTotalInodeCount = 0;
} catch (...) {
    NoteAnalyseFailure();
}

// The full analysis of one drive: superblock, live walk, then free-space scan, with the items
// going to the file list. The lock is held throughout.
void TUFS::AnalyseSystem(int32_t ADriveNumber)
try {
    // Failures that a walk below swallows leave the analysis incomplete.
    const int64_t Failures = AnalyseFailureCount();
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    DoAnalyseProgressChanged(0);
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    // Set before any work, so that each early return and each failure leaves the drive as partly
    // analysed.
    Drive->Analysed = aiPartial;
    if (!GetDriveInfo(Drive))
        return;
    DoBeforeAnalyse(Drive);
    // The inner handler makes sure that DoAfterAnalyse still runs and the cache is switched off
    // after an exception.
    try {
        TListing Listing;
        AnalyseRoot(Drive, ADriveNumber, Listing);
        if (ContinueAnalyse)
            ScanFreeSpace(Drive, ADriveNumber);
    } catch (...) {
        NoteAnalyseFailure();
    }
    DoAfterAnalyse(Drive);
    // Complete only if the user didn't stop and the failure count hasn't changed since the start,
    // which covers exceptions swallowed deep in the walk.
    if (ContinueAnalyse && AnalyseFailureCount() == Failures) {
        Drives->List[static_cast<size_t>(ADriveNumber)].Analysed = aiFull;
        DoAnalyseProgressChanged(1);
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Lists the live tree for a caller without touching the drive's file list: the same walk as
// AnalyseSystem, but in Emit mode and without the free-space scan. Items are appended to AResult,
// which isn't cleared. Removed entries from the slack of live folders are included.
void TUFS::GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten)
try {
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    if (!GetDriveInfo(ADriveInfo))
        return;
    DoBeforeAnalyse(ADriveInfo);
    try {
        TListing Listing;
        Listing.Emit = true;
        Listing.RootDirOnly = ARootDirOnly;
        Listing.Result = &AResult;
        Listing.OnFilesGotten = &OnFilesGotten;
        // The drive number -1 is only passed along; in Emit mode the items don't belong to a drive
        // in the list.
        AnalyseRoot(ADriveInfo, -1, Listing);
    } catch (...) {
        NoteAnalyseFailure();
    }
    DoAfterAnalyse(ADriveInfo);
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// File data
// ---------------------------------------------------------------------------------------------

bool TUFS::GetDataBlocks(PDriveInfo ADriveInfo, const TFile& AFile, TDataBlocks& AResult, TBytes* AInline)
{
    const int64_t Inode = AFile.FileInfo.FirstCluster;
    // An item whose inode couldn't be read may carry no number, and a number beyond 32 bits can't
    // be an inode.
    if (ADriveInfo == nullptr || Inode <= 0 || Inode > int64_t(std::numeric_limits<uint32_t>::max()))
        return false;
    // Remembers the last file only, which serves the usual pattern of reading one file in many
    // parts without walking its indirect blocks each time.
    if (FLastDataBlocks.DriveInfo != ADriveInfo || FLastDataBlocks.Inode != uint32_t(Inode)) {
        TAnalyzedInode Found;
        if (!ReadInode(ADriveInfo, static_cast<uint32_t>(Inode), false, true, Found))
            return false;
        // Stored only after a successful read, so a failure leaves the former file's entry whole.
        FLastDataBlocks.DriveInfo = ADriveInfo;
        FLastDataBlocks.Inode = static_cast<uint32_t>(Inode);
        FLastDataBlocks.DataBlocks = std::move(Found.DataBlocks);
        FLastDataBlocks.InlineData = std::move(Found.InlineData);
    }
    AResult = FLastDataBlocks.DataBlocks;
    if (AInline != nullptr)
        *AInline = FLastDataBlocks.InlineData;
    return true;
}

// Reads up to ASize bytes from AStart of a file. The result may be shorter than asked, and is
// empty on bad arguments or when the blocks can't be found. Unreadable parts come back as zeros
// without an error.
void TUFS::GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, const TFile& AFile, int64_t AStart, int64_t ASize,
                       int32_t IncDataSector)
try {
    AResult.clear();
    const int64_t FileSize = AFile.FileInfo.aSize;
    if (ADriveInfo == nullptr || FileSize <= 0 || AStart < 0 || ASize <= 0 || AStart >= FileSize)
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    TDataBlocks Runs;
    TBytes Inline;
    if (!IsSystemFilled(ADriveInfo) || !GetDataBlocks(ADriveInfo, AFile, Runs, &Inline))
        return;
    // A short link has no runs; its target came from the inode itself.
    if (!Inline.empty()) {
        const int64_t Held = static_cast<int64_t>(Inline.size());
        if (AStart < Held)
            AResult.assign(Inline.begin() + AStart, Inline.begin() + AStart + std::min(ASize, Held - AStart));
        return;
    }
    const int64_t Fragment = ADriveInfo->UFSInfo.BlockSize;
    // Never the slack past the file's end, and never past what its runs map.
    int64_t Mapped = 0;
    for (const TDataBlock& Run : Runs)
        Mapped += Run.Count;
    // For a 5,000-byte file in 3 fragments of 2,048, asking for 4,096 bytes at 4,096 gives the
    // least of 4,096, 904 and 2,048, so 904 bytes are returned.
    const int64_t Length = std::min({ASize, FileSize - AStart, Mapped * Fragment - AStart});
    if (Length <= 0 || !SetBytesLength(AResult, Length))
        return;
    // Holes and failed buffers are simply skipped below, so their bytes must be zero already.
    std::fill(AResult.begin(), AResult.end(), uint8_t(0));
    const int64_t End = AStart + Length;
    const int64_t PerRead = std::max<int64_t>(1, cMaxReadBytes / Fragment);
    TBytes Chunk;
    // The byte of the file at which the current run begins; holes advance it too.
    int64_t RunFirst = 0;
    for (const TDataBlock& Run : Runs) {
        const int64_t RunEnd = RunFirst + Run.Count * Fragment;
        // From and To are the part of the request inside this run, in bytes of the file. From is
        // not below To when they don't meet.
        const int64_t From = std::max(AStart, RunFirst);
        const int64_t To = std::min(End, RunEnd);
        // A hole reads as zeros.
        if (From < To && Run.Start > 0) {
            const int64_t FirstFragment = (From - RunFirst) / Fragment;
            // Uses the last wanted byte, not the one after it, so a request ending on a fragment's
            // edge doesn't read one more.
            const int64_t LastFragment = (To - 1 - RunFirst) / Fragment;
            for (int64_t Index = FirstFragment; Index <= LastFragment; Index += PerRead) {
                const int64_t Count = std::min(PerRead, LastFragment - Index + 1);
                // A failed read leaves zeros.
                ReadVolumeBytes(ADriveInfo, (Run.Start + Index) * Fragment, Count * Fragment, Chunk, IncDataSector);
                // Reads cover whole fragments, so the first and last chunk may hold bytes outside
                // the request; the two limits below cut them off.
                const int64_t ChunkFirst = RunFirst + Index * Fragment;
                const int64_t CopyFrom = std::max(From, ChunkFirst);
                const int64_t CopyTo = std::min(To, ChunkFirst + Count * Fragment);
                // The chunk is too short only when its buffer couldn't be made; then the zeros
                // stay.
                if (int64_t(Chunk.size()) >= CopyTo - ChunkFirst)
                    std::memcpy(AResult.data() + (CopyFrom - AStart), Chunk.data() + (CopyFrom - ChunkFirst),
                                static_cast<size_t>(CopyTo - CopyFrom));
                ProcessMessages();
            }
        }
        RunFirst = RunEnd;
        if (RunFirst >= End)
            break;
    }
} catch (...) {
    AResult.clear();
}

// Gives the file's runs in sectors for display. Sectors on the drive count from the volume's first
// sector. A short link kept in its inode has no runs and yields an empty list.
void TUFS::GetFileFragments(const TFile& AFile, TFileFragments& AResult)
try {
    AResult.clear();
    const int32_t DriveNumber = AFile.FileInfo.aDriveNumber;
    if (Drives == nullptr || Drives->IsWrongNumber(DriveNumber))
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(DriveNumber)];
    TDataBlocks Runs;
    if (!IsSystemFilled(Drive) || !GetDataBlocks(Drive, AFile, Runs))
        return;
    const int64_t Sector = SectorSize(Drive);
    const int64_t Fragment = Drive->UFSInfo.BlockSize;
    const int64_t Size = std::max<int64_t>(0, AFile.FileInfo.aSize);
    // Whole sectors that the file's size needs: 5,000 bytes take 10 of 512.
    const int64_t Total = (Size + Sector - 1) / Sector;
    int64_t Done = 0;
    for (const TDataBlock& Run : Runs) {
        if (Done >= Total)
            break;
        TFileFragment Entry;
        // A hole has a start of 0 and so shows first sector 0; it is still listed, which keeps the
        // sector numbers in the file right.
        Entry.FirstSectorInDrive = Run.Start * Fragment / Sector;
        Entry.FirstSectorInFile = Done;
        // The last run is cut to the file's end, leaving out the unused sectors of its last
        // fragment.
        Entry.SectorCount = std::min(Fragment * Run.Count / Sector, Total - Done);
        Done += Entry.SectorCount;
        AResult.push_back(Entry);
    }
} catch (...) {
    AResult.clear();
}

// Adds up the fragments that hold data: a 5,000-byte file in 3 fragments of 2,048 takes 6,144
// bytes. Holes and indirect blocks aren't counted. An unknown drive number gives the plain file
// size; an unreadable inode gives 0.
int64_t TUFS::GetSizeOnDisk(const TFile& AFile)
try {
    const int32_t DriveNumber = AFile.FileInfo.aDriveNumber;
    if (Drives == nullptr || Drives->IsWrongNumber(DriveNumber))
        return AFile.FileInfo.aSize;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(DriveNumber)];
    TDataBlocks Runs;
    if (!IsSystemFilled(Drive) || !GetDataBlocks(Drive, AFile, Runs))
        return 0;
    int64_t Result = 0;
    for (const TDataBlock& Run : Runs) {
        if (Run.Start > 0)
            Result += Run.Count * int64_t(Drive->UFSInfo.BlockSize);
    }
    return Result;
} catch (...) {
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The partition search
// ---------------------------------------------------------------------------------------------

namespace {

// The bytes from offset 4 of a little-endian directory's first entry: record length 12, type
// folder, name length 1, ".".
constexpr uint8_t cDotTemplate[] = {0x0c, 0x00, 0x04, 0x01, 0x2e, 0x00};
// The compared bytes start after the 4-byte inode number, which differs from folder to folder.
constexpr int64_t cDotTemplateOffset = 4;

bool IsUFSDrive(const TDriveInfo& ADrive)
{
    return ADrive.FileSystem == fsUFS1 || ADrive.FileSystem == fsUFS2;
}

} // namespace

void TUFS::PartRecDoBeforeAnalyse()
try {
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    // Swapping with an empty list gives the memory back, which clearing alone would not do after a
    // long search.
    TPartRecDirectoryEntries().swap(FPartRecDirectoryEntries);
    FPartRecSorted = true;
    PartRecForgetInodes();
} catch (...) {
    NoteAnalyseFailure();
}

// Looks through a buffer of the partition search for folder starts, sector by sector, and hands
// candidates to FindDirectoryBlock. ASectorNumber is the sector of the buffer's first byte. Only
// little-endian directories match the compared bytes.
void TUFS::PartRecAnalyseSectors(const TBytes& buf, int32_t ADriveNumber, int64_t ASectorNumber)
try {
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    const int64_t S = Drives->GetBytesPerSector(&Drives->List[static_cast<size_t>(ADriveNumber)]);
    if (S <= 0)
        return;
    const int64_t Length = static_cast<int64_t>(buf.size());
    for (int64_t I = 0; I * S < Length;) {
        const int64_t At = I * S + cDotTemplateOffset;
        // Most sectors fail on these bytes, before any parse (the search's driver keeps the
        // messages going for them).
        if (At + int64_t(sizeof(cDotTemplate)) > Length || buf[static_cast<size_t>(At)] != cDotTemplate[0] ||
            std::memcmp(buf.data() + At, cDotTemplate, sizeof(cDotTemplate)) != 0) {
            ++I;
            continue;
        }
        if (!FindDirectoryBlock(buf, ADriveNumber, ASectorNumber, I))
            ++I;
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Parses a possible folder at sector AIndex of the buffer, offers it to the volumes known so far,
// and keeps it for those found later. True means that AIndex was moved past the bytes parsed.
bool TUFS::FindDirectoryBlock(const TBytes& buf, int32_t ADriveNumber, int64_t ASectorNumber, int64_t& AIndex)
{
    const int64_t S = Drives->GetBytesPerSector(&Drives->List[static_cast<size_t>(ADriveNumber)]);
    // A member reused between calls, so that each candidate doesn't allocate a new list. Its
    // contents are copied into the record below for that reason.
    TDirectoryEntries& Entries = FPartRecScratch;
    Entries.clear();
    int64_t Bytes = 0;
    // The result isn't needed: a walk that stops early, as at the folder's end, still leaves the
    // entries found before that.
    ParseDirectoryBlock(buf, AIndex * S, boLittleEndian, true, true, Entries, Bytes);
    // A folder with nothing but "." and ".." has no names to add and isn't kept.
    if (Entries.size() > 2 && Entries.front().FileName == ".") {
        TPartRecDirectoryEntry Record;
        Record.SectorNumber = ASectorNumber + AIndex;
        Record.DirectoryEntries = Entries;
        // Comes before the record is stored, so that the stored copy already carries the Added
        // flag.
        AttachToSubDrives(ADriveNumber, Record, true);
        // Blocks normally arrive in rising order. Only when one doesn't is the list marked for
        // sorting in PartRecRange.
        if (!FPartRecDirectoryEntries.empty() && FPartRecDirectoryEntries.back().SectorNumber >= Record.SectorNumber)
            FPartRecSorted = false;
        FPartRecDirectoryEntries.push_back(std::move(Record));
    }
    if (Bytes <= 0)
        return false;
    // Rounded up to whole sectors: 700 bytes move the index by 2 sectors of 512.
    AIndex += (Bytes + S - 1) / S;
    return true;
}

// Offers one directory block to each UFS volume found under the drive. With AVerify, volumes that
// can't be analysed are passed over, as their inodes can't confirm anything.
void TUFS::AttachToSubDrives(int32_t ADriveNumber, TPartRecDirectoryEntry& ARecord, bool AVerify)
{
    // A copy, because messages are processed inside the loop and the drive's list may change
    // meanwhile; each number is tested again for the same reason.
    const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(ADriveNumber)].SubDrives;
    for (const int32_t Sub : SubDrives) {
        if (Drives->IsWrongNumber(Sub))
            continue;
        const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Sub)];
        if (!IsUFSDrive(Drive) || (AVerify && !Drive.CanBeAnalysed))
            continue;
        AttachDirectory(Sub, ARecord, AVerify);
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

// Adds the names of one directory block to one volume. With AVerify the block must be confirmed by
// its "." inode; without it, the block is taken by its place alone and its entries count as
// deleted. The caller must hold FLock exactly once, since it is released around each addition.
void TUFS::AttachDirectory(int32_t ASubDrive, TPartRecDirectoryEntry& ARecord, bool AVerify)
try {
    if (Drives->IsWrongNumber(ASubDrive) || Files == nullptr || ARecord.DirectoryEntries.size() < 3)
        return;
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ASubDrive)];
    const int64_t S = SectorSize(Drive);
    // Sector numbers of records and drives are both absolute, so the difference is the place
    // within the volume.
    const int64_t Distance = ARecord.SectorNumber - Drive->FirstSector;
    if (Distance < 0 || Distance > Drive->SectorsCount)
        return;
    const uint32_t Dot = ARecord.DirectoryEntries.front().Inode;
    if (AVerify) {
        // The "." inode must describe this very block: its first run starts at its fragment.
        const int64_t Fragment = Drive->UFSInfo.BlockSize;
        // A folder's block starts on a fragment: with 2,048-byte fragments and 512-byte sectors,
        // the distance must be a multiple of 4.
        if (Fragment < S || Fragment % S != 0 || Distance % (Fragment / S) != 0)
            return;
        TAnalyzedInode Inode;
        // At distance 4,000 with 512-byte sectors and 2,048-byte fragments, the inode's first run
        // must start at 4,000 * 512 / 2,048 = 1,000. An inode reused since then points elsewhere
        // and is refused.
        if (!PartRecReadInode(ASubDrive, Dot, Inode) || Inode.DataBlocks.empty() ||
            Inode.DataBlocks.front().Start != Distance * S / Fragment)
            return;
    }
    const int64_t Parent = ParentOf(Dot);
    for (size_t Index = 2; Index < ARecord.DirectoryEntries.size(); ++Index) {
        const TDirectoryEntry& Entry = ARecord.DirectoryEntries[Index];
        if (Entry.FileName.empty() || Entry.FileName == "." || Entry.FileName == "..")
            continue;
        TFileInfo Info;
        Files->ClearInfo(Info, ASubDrive);
        Info.blnFolder = Entry.FileType == ftDirectory;
        Info.strName = Entry.FileName;
        Info.blnDeleted = !AVerify || Entry.Deleted;
        TAnalyzedInode Inode;
        // This may replace the inode pieces cached for another sub-drive, but it leaves the
        // used-fragment map alone.
        if (PartRecReadInode(ASubDrive, Entry.Inode, Inode)) {
            Info.FirstCluster = Entry.Inode;
            Info.aSize = Inode.Size;
            Info.TimeStamp.dtCreated = Inode.dtCreated;
            Info.TimeStamp.dtModified = Inode.dtModified;
            Info.TimeStamp.dtAccessed = Inode.dtAccessed;
            ProcessMessages();
            if (!ContinueAnalyse)
                return;
        } else {
            Info.blnDeleted = true;
            // A folder keeps its number: the blocks found of its own entries name it as parent.
            if (Info.blnFolder)
                Info.FirstCluster = Entry.Inode;
        }
        // Such an entry would be its own parent, so it is left out.
        if (Info.blnFolder && Info.FirstCluster == Parent)
            continue;
        // Adding takes the engine's write lock, which a preview waiting for this reader holds shared.
        FLock.unlock();
        // The inner handler ensures that the lock is taken again whatever Add does; the guard of
        // the calling method will release it once more.
        try {
            Files->Add(Info, Parent, true);
        } catch (...) {
            NoteAnalyseFailure();
        }
        FLock.lock();
        // Keeps the record from being offered again when only pending blocks are attached.
        ARecord.Added = true;
        // While the lock was free, the drive list may have changed, so the number is tested before
        // it is used again.
        if (Drives->IsWrongNumber(ASubDrive))
            return;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Reads an inode for the partition search, switching the piece cache on for this one read. AScan
// is true, so nothing is marked as used, and only folders bring their runs.
bool TUFS::PartRecReadInode(int32_t ASubDrive, uint32_t AInode, TAnalyzedInode& AResult)
{
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ASubDrive)];
    // A walk's own cache is left as it is.
    if (FInodeCacheDrive != nullptr)
        return ReadInode(Drive, AInode, true, false, AResult);
    // A folder's inodes lie in one group's table: one piece serves most of its entries.
    if (FPartRecInodesDrive != ASubDrive || FPartRecInodesFirstSector != Drive->FirstSector) {
        // Pieces of another sub-drive would answer for the same byte positions, so they go first.
        FInodeCache.clear();
        FPartRecInodesDrive = ASubDrive;
        FPartRecInodesFirstSector = Drive->FirstSector;
    }
    FInodeCacheDrive = Drive;
    FInodeCacheFirstSector = Drive->FirstSector;
    const bool Result = ReadInode(Drive, AInode, true, false, AResult);
    // Reset so that other readers don't take a walk to be running; the pieces themselves stay for
    // the next entry. ReadInode catches its exceptions, so this line is reached.
    FInodeCacheDrive = nullptr;
    return Result;
}

void TUFS::PartRecForgetInodes()
{
    // During a walk the cache belongs to that walk and is left alone.
    if (FInodeCacheDrive == nullptr)
        FInodeCache.clear();
    FPartRecInodesDrive = -1;
}

// Gives the half-open index range of the records that lie within a drive. Sorting is put off until
// a range is first asked for, so the sector scan doesn't pay for it.
std::pair<size_t, size_t> TUFS::PartRecRange(int32_t ASubDrive)
{
    TPartRecDirectoryEntries& Records = FPartRecDirectoryEntries;
    if (!FPartRecSorted) {
        std::stable_sort(Records.begin(), Records.end(),
                         [](const TPartRecDirectoryEntry& A, const TPartRecDirectoryEntry& B) {
                             return A.SectorNumber < B.SectorNumber;
                         });
        FPartRecSorted = true;
    }
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(ASubDrive)];
    const int64_t First = Drive.FirstSector;
    // Held at the largest value when the sum would overflow. The limit is inclusive, as in the
    // distance test of AttachDirectory.
    const int64_t Last = Drive.SectorsCount > INT64_MAX - First ? INT64_MAX : First + Drive.SectorsCount;
    const auto Begin = std::lower_bound(Records.begin(), Records.end(), First,
                                        [](const TPartRecDirectoryEntry& A, int64_t B) { return A.SectorNumber < B; });
    const auto End = std::upper_bound(Begin, Records.end(), Last,
                                      [](int64_t A, const TPartRecDirectoryEntry& B) { return A < B.SectorNumber; });
    // Indices rather than iterators, so the caller can look each record up afresh.
    return {static_cast<size_t>(Begin - Records.begin()), static_cast<size_t>(End - Records.begin())};
}

// Attaches all stored blocks within a volume, or with APendingOnly just those that no volume has
// taken yet.
void TUFS::AttachAll(int32_t ASubDrive, bool AVerify, bool APendingOnly)
{
    if (Drives->IsWrongNumber(ASubDrive))
        return;
    const auto [Begin, End] = PartRecRange(ASubDrive);
    // Counts one above the record's index, so that a range starting at 0 ends without an unsigned
    // wrap.
    for (size_t I = End; I > Begin; --I) {
        TPartRecDirectoryEntry& Record = FPartRecDirectoryEntries[I - 1];
        if (!APendingOnly || !Record.Added)
            AttachDirectory(ASubDrive, Record, AVerify);
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

void TUFS::PartRecAnalyseForNewDrive(int32_t ADriveNumber, int64_t ASectorNumber)
try {
    // Runs for every sector: the candidates are looked through only when there is a UFS one.
    if (Drives == nullptr || Drives->PartRecFoundCount(atUFS) == 0)
        return;
    // Called before FLock is taken, so opening the drive doesn't happen under the reader's lock.
    const int32_t Sub = PartRecOpenFoundDrive(*Drives, ADriveNumber, ASectorNumber, {fsUFS1, fsUFS2});
    if (Drives->IsWrongNumber(Sub))
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    // The directory blocks met before its superblock that its inodes confirm.
    AttachAll(Sub, true, false);
} catch (...) {
    NoteAnalyseFailure();
}

// Gives a volume the blocks inside it that no inode has confirmed. They are added as deleted
// entries, since only their place speaks for them. Volumes without sound geometry or without any
// files are passed over.
void TUFS::DriveAnalysed(int32_t ADriveNumber)
{
    if (Drives->IsWrongNumber(ADriveNumber) || !IsSystemFilled(&Drives->List[static_cast<size_t>(ADriveNumber)]) ||
        Drives->IsEmpty(ADriveNumber))
        return;
    AttachAll(ADriveNumber, false, true);
}

void TUFS::PartRecDriveAnalysed(int32_t ADriveNumber)
try {
    if (Drives == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    DriveAnalysed(ADriveNumber);
} catch (...) {
    NoteAnalyseFailure();
}

// Ends the partition search: pending blocks go first to the volumes that contain them, then to an
// extra sub-drive, and the collected data is released. The order matters, because the extra
// sub-drive takes only what is still pending.
void TUFS::PartRecDoAfterAnalyse(int32_t ADriveNumber)
try {
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    // Sub-drives may have been dropped since the scan: their numbers name others now.
    PartRecForgetInodes();
    if (Drives != nullptr && !Drives->IsWrongNumber(ADriveNumber)) {
        if (ContinueAnalyse) {
            // A copy again, since attaching processes messages and releases the lock.
            const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(ADriveNumber)].SubDrives;
            for (const int32_t Sub : SubDrives) {
                if (!Drives->IsWrongNumber(Sub) && IsUFSDrive(Drives->List[static_cast<size_t>(Sub)]) &&
                    Drives->List[static_cast<size_t>(Sub)].CanBeAnalysed)
                    DriveAnalysed(Sub);
                if (!ContinueAnalyse)
                    break;
            }
        }
        ProcessMessages();
        // Looked up only now, after the volumes have had their turn and set the Added flags.
        const bool Pending = std::any_of(FPartRecDirectoryEntries.begin(), FPartRecDirectoryEntries.end(),
                                         [](const TPartRecDirectoryEntry& ARecord) { return !ARecord.Added; });
        if (ContinueAnalyse && Pending) {
            // The blocks no volume took: their names on a sub-drive of their own, every entry
            // deleted (it has no geometry to read inodes with). Blocks already listed by a
            // volume are not listed there again.
            int32_t Extra = -1;
            // The lock is let go while the drive list is changed, as it is around adding files in
            // AttachDirectory. This too needs FLock to be held only once.
            FLock.unlock();
            try {
                Extra = Drives->PartRecAddSubdrive(ADriveNumber, fsUFS2);
            } catch (...) {
                NoteAnalyseFailure();
            }
            FLock.lock();
            // A failed addition leaves -1 here, and the remaining blocks are then dropped below.
            if (!Drives->IsWrongNumber(Extra))
                AttachAll(Extra, false, true);
        }
    }
    TPartRecDirectoryEntries().swap(FPartRecDirectoryEntries);
    FPartRecSorted = true;
    PartRecForgetInodes();
} catch (...) {
    NoteAnalyseFailure();
    // The collected blocks are released after a failure as well, so the next search doesn't start
    // with them.
    TPartRecDirectoryEntries().swap(FPartRecDirectoryEntries);
    PartRecForgetInodes();
}

// Completes a candidate volume from a superblock in the buffer. With AddSuperblockOffset, AStart
// is the volume's start and the primary superblock's distance is added; without it, AStart is the
// superblock itself and the volume's start has to be worked out.
bool TUFS::PartRecReadCandidate(TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart, bool AddSuperblockOffset,
                                bool& ACopy)
try {
    ACopy = false;
    if (Drives == nullptr)
        return false;
    const int64_t At =
        AddSuperblockOffset ? AStart + (ACandidate.FileSystem == fsUFS1 ? cSuperblockUFS1 : cSuperblockUFS2) : AStart;
    if (!GetDriveInfo(&ACandidate, buf, At))
        return false;
    // Here the candidate's FirstSector still tells where the superblock was met; the call below
    // replaces it with the volume's first sector.
    if (!AddSuperblockOffset) {
        const int32_t Main = Drives->PartRecInfo.MainDrive;
        if (Drives->IsWrongNumber(Main))
            return false;
        PDriveInfo Parent = &Drives->List[static_cast<size_t>(Main)];
        GetFirstSectorFromSuperblock(Parent, &ACandidate, ACandidate.FirstSector - Parent->FirstSector, ACopy);
    }
    // A copy near the disk's start can give a volume that would begin before sector 0; such a
    // candidate is refused.
    return ACandidate.FirstSector >= 0 && ACandidate.SectorsCount > 0;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

void RegisterUFSReader(TDrives& ADrives)
{
    RegisterReader(ADrives, {fsUFS1, fsUFS2}, atUFS, UFS);
    // Each byte order's superblock has a test of its own.
    ADrives.ReaderHooks[fsUFS1].IsPartition = [](const TBytes& ABuffer, int64_t AStart) {
        // The reader is tested on each call, since the hook may outlive it.
        return UFS != nullptr && UFS->IsPartitionUFS1(ABuffer, AStart);
    };
    ADrives.ReaderHooks[fsUFS2].IsPartition = [](const TBytes& ABuffer, int64_t AStart) {
        return UFS != nullptr && UFS->IsPartitionUFS2(ABuffer, AStart);
    };
    // The second byte of the magic at 1,372, as either magic gives it in either byte order.
    TPartRecHooks& PartRec = ADrives.PartRecHooks[atUFS];
    // Equals the signature's offset 1,372 plus 1.
    PartRec.StartOffset = 1373;
    // UFS1 is stored as 54 19 01 00 or reversed as 00 01 19 54, and UFS2 as 19 01 54 19 or
    // reversed as 19 54 01 19. The second bytes are thus 19, 01, 01 and 54, three distinct values.
    PartRec.StartBytes.set(0x19).set(0x01).set(0x54);
    // The full four-byte test for places where the single byte matched.
    PartRec.MayStart = [](const TBytes& buf, int64_t AStart, int64_t) { return TUFS::HasSuperblockMagic(buf, AStart); };
}

void FreeUFSReader()
{
    FreeReader(UFS);
}
