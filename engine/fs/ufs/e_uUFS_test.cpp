// Tests of the UFS reader: superblock parses and directory walks on hand-made bytes, block lists
// over a small scratch volume written by the test (where no tool makes the structure: holes,
// indirect blocks that loop or repeat), and makefs's volumes checked against sleuthkit (fsstat,
// icat) and the group copies of five-group volumes.
#include "e_uUFS.h"

#include "LargestAllocation.h"
#include "MountedVolumes.h"
#include "TestSupport.h"

#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include <unistd.h>

using namespace std::string_literals;

namespace {

// Writes the low ACount bytes of AValue at AOffset in the given byte order, growing the buffer
// first when the field would end past it. A value wider than the field loses its high bytes
// without notice.
void Put(TBytes& AData, size_t AOffset, uint64_t AValue, int ACount, TByteOrder AOrder)
{
    // Growing here lets a caller put a field past the present end, but it may move the bytes, so
    // no pointer into AData may be kept across a call.
    if (AData.size() < AOffset + ACount)
        AData.resize(AOffset + ACount);
    for (int I = 0; I < ACount; ++I) {
        // The shift picks which byte of the value goes to place I. With 4 bytes of 0x00011954,
        // little-endian writes 54 19 01 00 (shifts 0, 8, 16, 24) and big-endian 00 01 19 54
        // (shifts 24, 16, 8, 0).
        const int Shift = AOrder == boLittleEndian ? 8 * I : 8 * (ACount - 1 - I);
        AData[AOffset + I] = static_cast<uint8_t>(AValue >> Shift);
    }
}

// A UFS1 or UFS2 superblock (2,048 bytes) with a plausible geometry: 8 KiB blocks of 1 KiB
// fragments, 4 groups of 8,192 fragments with 256 inodes each.
TBytes Superblock(bool AUFS2, TByteOrder AOrder)
{
    // All bytes not set below stay zero, and the later tests rely on that: an empty volume name, a
    // group offset of 0 and a path that ends by itself. Both versions get the same fields, so that
    // the magic alone tells them apart.
    TBytes Result(2048, 0);
    Put(Result, 8, 16, 4, AOrder);
    Put(Result, 12, 24, 4, AOrder);
    Put(Result, 16, 32, 4, AOrder);
    // A mask of all ones gives a rotation cycle of 1, so that every group starts at a plain
    // multiple of the group size. The rotation test overwrites this field and the offset at 24.
    Put(Result, 28, 0xFFFFFFFF, 4, AOrder);
    // The UFS1 fragment count, 4 groups of 8,192 = 32,768. It must agree with the group count at
    // 44 and the group size at 188, or the superblock is refused; the UFS2 count is the 8-byte
    // field at 1080.
    Put(Result, 36, 32768, 4, AOrder);
    Put(Result, 44, 4, 4, AOrder);
    Put(Result, 48, 8192, 4, AOrder);
    // The fragment size, which must agree with the block size at 48 and the count at 56: 8,192 /
    // 1,024 = 8.
    Put(Result, 52, 1024, 4, AOrder);
    Put(Result, 56, 8, 4, AOrder);
    // Two sectors of 512 bytes per fragment, the second source of the fragment size: the case that
    // zeroes the field at 52 still expects 2 * 512 = 1,024.
    Put(Result, 124, 2, 4, AOrder);
    Put(Result, 184, 256, 4, AOrder);
    Put(Result, 188, 8192, 4, AOrder);
    Put(Result, 1080, 32768, 8, AOrder);
    const char Path[] = "/mnt/data";
    // The terminating zero is left out of the copy; the zeroed buffer after the path supplies it.
    std::memcpy(Result.data() + 212, Path, sizeof(Path) - 1);
    // The magic is the last field read here and ends at byte 1376, which sets the least length a
    // buffer must have.
    Put(Result, 1372, AUFS2 ? 0x19540119 : 0x00011954, 4, AOrder);
    return Result;
}

// The base of the tests here. It adds to the engine's set-up only the continue flag, so a test
// that calls the engine's SetUp directly, past this class, has to set that flag itself.
class UFSTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        // The engine is set up first, so that the flag set after it is the value the test starts
        // with.
        TEngineTest::SetUp();
        // The walks stop when the continue flag is cleared, as an analysis's Cancel does.
        ContinueAnalyse = true;
    }
};

// ---------------------------------------------------------------------------------------------
// Superblocks
// ---------------------------------------------------------------------------------------------

TEST_F(UFSTest, SuperblockGeometryIsCheckedBeforeItIsUsed)
{
    // One changed field per case, on top of the plausible superblock.
    struct TCase
    {
        const char* Name;
        bool UFS2;
        TByteOrder Order;
        int64_t Offset; // field changed, -1 none
        uint64_t Value;
        // What the table expects, except for the case "no fragments per block", which the loop
        // overrides by name.
        bool Usable;
        // The fragment size in bytes, since that is what the reader keeps in UFSInfo.BlockSize;
        // the 8 KiB block is this times FragCount.
        uint32_t BlockSize;
        // Bytes of the changed field: 4 unless the case says otherwise, 8 for the UFS2 fragment
        // count at 1080.
        int Width = 4;
    };
    // The limits are met closely where it matters. 32,768 UFS2 inodes of 256 bytes fill 8,192
    // fragments of 1 KiB, which together with the table's start at fragment 32 passes the group's
    // 8,192; UFS1's 128-byte inodes would take only half of that. 4 * 8192 + 1 fragments is one
    // more than four groups can hold.
    const TCase Cases[] = {
        {"UFS1 little-endian", false, boLittleEndian, -1, 0, true, 1024},
        {"UFS1 big-endian", false, boBigEndian, -1, 0, true, 1024},
        {"UFS2 big-endian", true, boBigEndian, -1, 0, true, 1024},
        {"fragment size from sectors per fragment", false, boLittleEndian, 52, 0, true, 1024},
        {"no inode table offset", false, boLittleEndian, 16, 0, false, 0},
        {"fragment size 2^31", false, boLittleEndian, 52, 0x80000000u, false, 0},
        {"fragment size 3,000", false, boLittleEndian, 52, 3000, false, 0},
        {"no fragments per block", false, boLittleEndian, 56, 0, true, 1024},
        {"0xFFFFFFFF inodes per group", false, boLittleEndian, 184, 0xFFFFFFFFu, false, 0},
        {"inode table past its group", true, boLittleEndian, 184, 32768, false, 0},
        {"more groups than the volume holds", false, boLittleEndian, 44, 100000, false, 0},
        {"blocks of 128 KiB", true, boLittleEndian, 48, 131072, false, 0},
        // A UFS2 fragment count is 64 bits wide: the volume's bytes must still be countable.
        {"UFS2 fragment count 2^63 - 1", true, boLittleEndian, 1080, 0x7FFFFFFFFFFFFFFFull, false, 0, 8},
        {"UFS2 fragments beyond its groups", true, boLittleEndian, 1080, 4 * 8192 + 1, false, 0, 8},
        {"UFS1 fragments beyond its groups", false, boLittleEndian, 36, 4 * 8192 + 1, false, 0},
    };
    // Each case starts from a fresh superblock, and its change is written in the case's own byte
    // order, so that a refusal comes from the value and not from a misread field.
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Buffer = Superblock(Case.UFS2, Case.Order);
        if (Case.Offset >= 0)
            Put(Buffer, size_t(Case.Offset), Case.Value, Case.Width, Case.Order);
        // The field at 56 alone could be made up for by dividing block size by fragment size
        // (8,192 / 1,024 = 8). Zeroing the block size too takes away that second source, and the
        // superblock must then be refused.
        if (std::string(Case.Name) == "no fragments per block")
            Put(Buffer, 48, 0, 4, Case.Order); // neither the division nor the stored count
        const bool Expected = Case.Usable && std::string(Case.Name) != "no fragments per block";
        // The recognition test and the full parse have to agree on every case: a superblock that
        // one takes and the other refuses would give a volume found but not readable.
        EXPECT_EQ(Case.UFS2 ? UFS->IsPartitionUFS2(Buffer, 0) : UFS->IsPartitionUFS1(Buffer, 0), Expected);
        TDriveInfo Drive;
        // The sector size is given before the parse, as the record otherwise describes no device
        // yet.
        Drive.BytesPerSector = 512;
        EXPECT_EQ(UFS->GetDriveInfo(&Drive, Buffer, 0), Expected);
        if (Expected) {
            EXPECT_EQ(Drive.UFSInfo.BlockSize, Case.BlockSize);
            EXPECT_EQ(Drive.UFSInfo.FragCount, 8u);
            // GetDriveInfo is not told the byte order; it finds it by trying both, so this shows
            // that the right one was taken.
            EXPECT_EQ(Drive.UFSInfo.ByteOrder, Case.Order);
        }
    }
}

// Groups and fragments that agree with each other, but whose bytes do not fit in 64 bits: blocks
// of one 64 KiB fragment, 2^32 - 1 groups of 2^19 fragments.
TEST_F(UFSTest, AVolumeWhoseBytesOverflowIsRefused)
{
    // Both orders are tried because each is parsed on its own attempt, and the size has to be
    // checked in either.
    for (const TByteOrder Order : {boLittleEndian, boBigEndian}) {
        SCOPED_TRACE(Order == boLittleEndian ? "little-endian" : "big-endian");
        TBytes Buffer = Superblock(true, Order);
        Put(Buffer, 44, 0xFFFFFFFFu, 4, Order);
        Put(Buffer, 48, 65536, 4, Order);
        Put(Buffer, 52, 65536, 4, Order);
        Put(Buffer, 56, 1, 4, Order);
        Put(Buffer, 188, uint64_t(1) << 19, 4, Order);
        // The count is exactly groups times group size, (2^32 - 1) * 2^19 = 2^51 - 2^19, so the
        // check of fragments against groups has nothing to object to. Times 2^16 bytes it is 2^67
        // - 2^35, far above what 64 bits hold, and that alone must refuse the volume.
        Put(Buffer, 1080, (uint64_t(1) << 51) - (uint64_t(1) << 19), 8, Order);
        EXPECT_FALSE(UFS->IsPartitionUFS2(Buffer, 0));
        TDriveInfo Drive;
        Drive.BytesPerSector = 512;
        EXPECT_FALSE(UFS->GetDriveInfo(&Drive, Buffer, 0));
        EXPECT_LE(Drive.SectorsCount, 0) << "no size computed from the refused superblock";
    }
}

// The two versions share the place of the magic, so each test must compare with its own value and
// not merely find some UFS magic there.
TEST_F(UFSTest, OneVersionsTestDoesNotTakeTheOther)
{
    EXPECT_FALSE(UFS->IsPartitionUFS1(Superblock(true, boLittleEndian), 0));
    EXPECT_FALSE(UFS->IsPartitionUFS2(Superblock(false, boBigEndian), 0));
    TBytes Short = Superblock(false, boLittleEndian);
    // The magic takes bytes 1372 to 1375, so this cut goes through its middle. The buffer's length
    // has to be checked up to the end of the field, not just to its start.
    Short.resize(1374);
    EXPECT_FALSE(UFS->IsPartitionUFS1(Short, 0));
}

// A group's start moves on by a fixed offset for each group within a cycle, and the lowest set bit
// of the mask is the length of the cycle.
TEST_F(UFSTest, GroupRotationFollowsTheLowestBitOfTheMask)
{
    struct TCase
    {
        uint32_t Mask;
        uint32_t Cycle;
        // With a cycle of 16, group 17 is the second of its cycle (17 mod 16 = 1) and is moved by
        // one step of 32 fragments: 17 * 8192 + 32 = 139,296. With a cycle of 1 the remainder is 0
        // and nothing moves; a mask of 0 has no lowest bit and counts as a cycle of 1.
        int64_t Group17;
    };
    for (const TCase& Case :
         {TCase{0xFFFFFFF0u, 16, 17 * 8192 + 32}, TCase{0xFFFFFFFFu, 1, 17 * 8192}, TCase{0, 1, 17 * 8192}}) {
        SCOPED_TRACE(Case.Mask);
        TBytes Buffer = Superblock(false, boLittleEndian);
        Put(Buffer, 28, Case.Mask, 4, boLittleEndian);
        // The step in fragments. Without it the rotation would add 0 and the three masks could not
        // be told apart by the group's start.
        Put(Buffer, 24, 32, 4, boLittleEndian);
        // Group 17 must exist, so there are 18 groups. The fragment count is raised along with
        // them, since 18 groups on the 32,768 fragments set by default would be refused.
        Put(Buffer, 44, 18, 4, boLittleEndian);
        Put(Buffer, 36, 18 * 8192, 4, boLittleEndian);
        TDriveInfo Drive;
        Drive.BytesPerSector = 512;
        Drive.FileSystem = fsUFS1;
        ASSERT_TRUE(UFS->GetDriveInfo(&Drive, Buffer, 0));
        EXPECT_EQ(Drive.UFSInfo.BaseOffsetCycle, Case.Cycle);
        EXPECT_EQ(TUFS::GetGroupStart(&Drive, 17), Case.Group17);
        // Only the file system is changed on the same record, so the difference comes from
        // GetGroupStart's own choice: UFS2 ignores the mask and the offset even though they are
        // still set.
        Drive.FileSystem = fsUFS2;
        EXPECT_EQ(TUFS::GetGroupStart(&Drive, 17), 17 * 8192);
    }
}

// The volume name is taken from the field at 680 and falls back to the last mount path at 212 when
// that field is empty.
TEST_F(UFSTest, UFS2WithoutANameTakesItsMountPath)
{
    TBytes Buffer = Superblock(true, boLittleEndian);
    TDriveInfo Drive;
    Drive.BytesPerSector = 512;
    Drive.FileSystem = fsUFS2;
    ASSERT_TRUE(UFS->GetDriveInfo(&Drive, Buffer, 0));
    EXPECT_EQ(Drive.VolumeName, "/mnt/data");
    const char Name[] = "backup";
    std::memcpy(Buffer.data() + 680, Name, sizeof(Name) - 1);
    // The same record is parsed a second time, so the name found now has to replace the path left
    // by the first parse, while the path itself stays in UFSInfo.
    ASSERT_TRUE(UFS->GetDriveInfo(&Drive, Buffer, 0));
    EXPECT_EQ(Drive.VolumeName, "backup");
    EXPECT_EQ(Drive.UFSInfo.Path, "/mnt/data");
}

// ---------------------------------------------------------------------------------------------
// Directory blocks
// ---------------------------------------------------------------------------------------------

void PutEntry(TBytes& ABlock, size_t APos, uint32_t AInode, uint16_t ALength, uint8_t AType, const std::string& AName,
              TByteOrder AOrder)
{
    // The on-disk layout of an entry: inode (4 bytes), record length (2), type (1), name length
    // (1), then the name. ABlock must already reach to the end of the name, since the writes after
    // the first two do not grow it.
    Put(ABlock, APos, AInode, 4, AOrder);
    Put(ABlock, APos + 4, ALength, 2, AOrder);
    ABlock[APos + 6] = AType;
    // One byte, so a name may have at most 255 characters. No terminating zero is written; the
    // zeroed block provides it.
    ABlock[APos + 7] = static_cast<uint8_t>(AName.size());
    std::memcpy(ABlock.data() + APos + 8, AName.data(), AName.size());
}

// One 512-byte folder block whose live record lengths add up to its size: 12 + 12 + 40 + 448 =
// 512. The tests address the entries by these offsets (24 for "data", 28 for its record length),
// so a change here has to be carried over to them.
TBytes FolderBlock(TByteOrder AOrder)
{
    TBytes Block(512, 0);
    PutEntry(Block, 0, 5, 12, 4, ".", AOrder);
    PutEntry(Block, 12, 2, 12, 4, "..", AOrder);
    // A live entry with 24 bytes of slack holding an old entry.
    PutEntry(Block, 24, 7, 40, 8, "data", AOrder);
    // This entry lies inside the record of "data". That name needs 8 + 4 + 1 bytes, rounded up to
    // 16, so its slack runs from 40 to 64, while the chain of live records jumps from 24 straight
    // to 64.
    PutEntry(Block, 40, 9, 16, 8, "x.txt", AOrder);
    // The last record of a block reaches to the block's end, 64 + 448 = 512, which is how FFS
    // marks that no further entry follows.
    PutEntry(Block, 64, 8, 448, 4, "dir", AOrder);
    return Block;
}

// The walk must look into the slack between a live entry's needed size and its record length, and
// give what it finds there in the order of position, in both byte orders.
TEST_F(UFSTest, SlackSpaceYieldsDeletedEntries)
{
    for (TByteOrder Order : {boLittleEndian, boBigEndian}) {
        SCOPED_TRACE(Order);
        TUFS::TDirectoryEntries Entries;
        int64_t Bytes = 0;
        // With both checks on, the block also has to pass the test for the "." and ".." template,
        // and the True result says that the walk came to the buffer's end.
        EXPECT_TRUE(TUFS::ParseDirectoryBlock(FolderBlock(Order), 0, Order, true, true, Entries, Bytes));
        ASSERT_EQ(Entries.size(), 5u);
        const char* Names[] = {".", "..", "data", "x.txt", "dir"};
        // Only "x.txt" is marked, as the one entry reached through slack and not through the chain
        // of record lengths.
        const bool Deleted[] = {false, false, false, true, false};
        for (size_t I = 0; I < Entries.size(); ++I) {
            EXPECT_EQ(Entries[I].FileName, Names[I]);
            EXPECT_EQ(Entries[I].Deleted, Deleted[I]);
        }
        EXPECT_EQ(Entries[3].Inode, 9u);
        EXPECT_EQ(Entries[4].FileType, TUFS::ftDirectory);
    }
}

// A record length from a damaged block is the step of the walk, so a bad one must end it and not
// leave it standing still or stepping by too little.
TEST_F(UFSTest, DamagedDirectoryBlocksEndTheWalk)
{
    struct TCase
    {
        const char* Name;
        uint16_t Length; // record length of "data"
        bool First;
        // The number of entries expected, exact except for record length 2, where it is the least
        // number.
        size_t Entries;
    };
    const TCase Cases[] = {
        {"record length 0", 0, true, 2},
        {"record length 2", 2, true, 3},
        {"a second block may not hold \".\"", 40, false, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Block = FolderBlock(boLittleEndian);
        // Offset 28 is the record length of "data": the entry at 24 plus the 4 bytes of its inode
        // number. The entries "." and ".." before it stay whole, which is why length 0 still
        // yields two.
        Put(Block, 28, Case.Length, 2, boLittleEndian);
        TUFS::TDirectoryEntries Entries;
        int64_t Bytes = 0;
        // ACheck is off, so that the damage reaches the walk itself and is not turned away by the
        // plausibility test beforehand.
        TUFS::ParseDirectoryBlock(Block, 0, boLittleEndian, Case.First, false, Entries, Bytes);
        if (Case.Length == 2) {
            EXPECT_GE(Entries.size(), Case.Entries);
        } else {
            EXPECT_EQ(Entries.size(), Case.Entries);
        }
    }
}

// The byte order is part of the template test: a record length of 12 read in the wrong order is
// 0x0C00 = 3,072, which does not fit the first entry of a folder.
TEST_F(UFSTest, TheFolderTemplateIsReadInTheVolumesOrder)
{
    const TBytes Little = FolderBlock(boLittleEndian);
    const TBytes Big = FolderBlock(boBigEndian);
    EXPECT_TRUE(TUFS::IsDirectoryEntry(Little, 0, boLittleEndian, true));
    EXPECT_TRUE(TUFS::IsDirectoryEntry(Big, 0, boBigEndian, true));
    EXPECT_FALSE(TUFS::IsDirectoryEntry(Big, 0, boLittleEndian, true));
    EXPECT_FALSE(TUFS::IsDirectoryEntry(Little, 0, boBigEndian, true));
    // Not a folder's start: no "." and ".." there.
    EXPECT_FALSE(TUFS::IsDirectoryEntry(Little, 24, boLittleEndian, true));
    TUFS::TDirectoryEntries Entries;
    int64_t Bytes = 0;
    // The walk begins at "data" but is told that the folder's first block starts there. It must
    // refuse before it appends anything, so that a caller's list is not left with half a folder.
    EXPECT_FALSE(TUFS::ParseDirectoryBlock(Little, 24, boLittleEndian, true, true, Entries, Bytes));
    EXPECT_TRUE(Entries.empty());
}

// ---------------------------------------------------------------------------------------------
// Block lists over a scratch volume: UFS2 little-endian, 4 KiB fragments, 8 to a block
// ---------------------------------------------------------------------------------------------

class UFSBlockListTest : public UFSTest
{
protected:
    // Builds the drive record by hand over an empty image file, with no superblock in it. The
    // tests then need to write just the indirect blocks, and the inode is parsed from memory.
    void SetUp() override
    {
        UFSTest::SetUp();
        // The process number and the test's name keep the files of tests running side by side
        // apart.
        FPath = std::filesystem::temp_directory_path() /
                ("velmora-ufs-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".img");
        std::filesystem::remove(FPath);
        std::ofstream(FPath, std::ios::binary).close();
        // 4,096 fragments of 4 KiB, 16 MiB in all. The file is extended and not written, so that
        // every fragment a test leaves alone reads as zeros.
        std::filesystem::resize_file(FPath, 4096 * 4096);
        FDrive.Drive = FPath.string();
        Drives->RegisterImagePath(FDrive.Drive);
        FDrive.FileSystem = fsUFS2;
        FDrive.BytesPerSector = 512;
        // The same 16 MiB in sectors: 8 sectors of 512 bytes to each 4 KiB fragment. It must
        // follow TotalBlocks and BlockSize below.
        FDrive.SectorsCount = 4096 * 8;
        TUFSInfo& Info = FDrive.UFSInfo;
        Info.ByteOrder = boLittleEndian;
        Info.OffsetSuperblock = 16;
        Info.OffsetGroupDescriptor = 24;
        Info.OffsetInodes = 32;
        Info.TotalBlocks = 4096;
        // The fragment size; a block is 8 of these, 32 KiB, and so holds 4,096 pointers of 8
        // bytes. The expected runs in the tests rest on these two numbers.
        Info.BlockSize = 4096;
        Info.FragCount = 8;
        Info.TotalGroups = 1;
        Info.InodesPerGroup = 64;
        // The single group holds the whole volume, so this equals TotalBlocks.
        Info.BlocksPerGroup = 4096;
    }
    void TearDown() override
    {
        std::filesystem::remove(FPath);
        UFSTest::TearDown();
    }
    // Writes a block of 8-byte pointers at fragment AFragment.
    void WritePointers(int64_t AFragment, const std::vector<uint64_t>& APointers)
    {
        // A whole block of 32 KiB is written, so the pointers not given are 0 and stand for holes,
        // and nothing of an earlier write to the same place remains.
        TBytes Block(32768, 0);
        for (size_t I = 0; I < APointers.size(); ++I)
            Put(Block, I * 8, APointers[I], 8, boLittleEndian);
        // Opened for reading and writing together, because opening for writing alone would cut the
        // image to nothing. The stream is closed on return, which puts the bytes in the file
        // before the reader asks for them.
        std::fstream File(FPath, std::ios::in | std::ios::out | std::ios::binary);
        File.seekp(AFragment * 4096);
        File.write(reinterpret_cast<const char*>(Block.data()), std::streamsize(Block.size()));
    }
    // Makes a UFS2 regular-file inode in memory and returns the runs the reader gathers from it.
    // Pointers are fragment numbers from the volume's start, not block numbers. ADirect may hold
    // at most 12, as 112 + 12 * 8 = 208 is where the single-indirect pointer lies and a thirteenth
    // would be overwritten by it.
    TUFS::TDataBlocks Runs(uint64_t ASize, const std::vector<uint64_t>& ADirect, uint64_t ASingle = 0,
                           uint64_t ADouble = 0)
    {
        TBytes Inode(256, 0);
        // The upper bits of the mode say regular file; without them ParseInode would not return
        // True.
        Put(Inode, 0, 0100644, 2, boLittleEndian);
        Put(Inode, 16, ASize, 8, boLittleEndian);
        for (size_t I = 0; I < ADirect.size(); ++I)
            Put(Inode, 112 + I * 8, ADirect[I], 8, boLittleEndian);
        Put(Inode, 208, ASingle, 8, boLittleEndian);
        Put(Inode, 216, ADouble, 8, boLittleEndian);
        TUFS::TAnalyzedInode Result;
        // The scan flag is on, so that the fragments are not marked in use, and ALoadBlocks asks
        // for the block list, which a scan would otherwise leave out for a regular file.
        EXPECT_TRUE(UFS->ParseInode(&FDrive, Inode, 0, false, true, true, Result));
        return Result.DataBlocks;
    }
    std::filesystem::path FPath;
    TDriveInfo FDrive;
};

// The last block counts just for the fragments the size still needs, neighbouring blocks merge
// into one run, and a bad pointer ends the list without dropping what was gathered before it.
TEST_F(UFSBlockListTest, DirectPointersCoverTheFileSize)
{
    // 70,000 bytes need 18 fragments: two whole blocks and two fragments of the third.
    EXPECT_EQ(Runs(70000, {8, 100, 200}), (TUFS::TDataBlocks{{8, 8}, {100, 8}, {200, 2}}));
    // The three blocks touch (8 to 15, 16 to 23, then 24 and 25), so they come out as one run of 8
    // + 8 + 2 = 18 fragments.
    EXPECT_EQ(Runs(70000, {8, 16, 24}), (TUFS::TDataBlocks{{8, 18}}));
    // Holes in a row are one run, and the data after them is kept.
    EXPECT_EQ(Runs(4 * 32768, {0, 0, 0, 40}), (TUFS::TDataBlocks{{0, 24}, {40, 8}}));
    // A pointer past the volume ends the list.
    EXPECT_EQ(Runs(3 * 32768, {8, 5000, 24}), (TUFS::TDataBlocks{{8, 8}}));
}

TEST_F(UFSBlockListTest, AZeroIndirectPointerIsAHoleAndTheListGoesOn)
{
    // Twelve blocks in a row from 64, so the direct part gives the single run {64, 96}.
    std::vector<uint64_t> Direct;
    for (uint64_t I = 0; I < 12; ++I)
        Direct.push_back(64 + I * 8);
    // Double indirect at 1000 names a single-indirect block at 1008 whose first pointer is 2000.
    WritePointers(1000, {1008});
    WritePointers(1008, {2000});
    // The size reaches one block past what the 12 direct pointers and one single-indirect block of
    // 4,096 pointers cover, so the last block can only be reached through the double-indirect
    // pointer.
    const uint64_t Size = (12 + 4096 + 1) * 32768ull;
    // The single-indirect pointer is 0, and the whole range it would cover must still be counted
    // as a hole: 4,096 blocks * 8 = 32,768 fragments. If it were skipped, the data at 2000 would
    // move to the wrong place in the file.
    EXPECT_EQ(Runs(Size, Direct, 0, 1000), (TUFS::TDataBlocks{{64, 96}, {0, 4096 * 8}, {2000, 8}}));
    // A list that ends in holes (a size far beyond the blocks: FFS always allocates the last
    // block) ends with the last data.
    EXPECT_EQ(Runs(uint64_t(1) << 47, Direct, 0), (TUFS::TDataBlocks{{64, 96}}));
}

// Damaged indirect blocks must neither keep the reader going for as long as the claimed size
// allows nor make it fail.
TEST_F(UFSBlockListTest, IndirectBlocksThatLoopOrRepeatEndNeutrally)
{
    std::vector<uint64_t> Direct(12, 0);
    // A double-indirect block that names itself.
    WritePointers(1000, std::vector<uint64_t>(4096, 1000));
    // 2^40 bytes are 2^25 blocks of 32 KiB, so the size itself would not stop a walk round the
    // loop early.
    TUFS::TDataBlocks Looping = Runs(uint64_t(1) << 40, Direct, 0, 1000);
    // Holes only, then the loop ends the list: nothing is mapped.
    EXPECT_TRUE(Looping.empty());
    // A single-indirect block naming one block 4,096 times.
    WritePointers(1100, std::vector<uint64_t>(4096, 120));
    // Repeats are kept as they are, since the block after 120 would have to start at 128 to be
    // merged. The 12 direct holes make one run and the 4,096 repeats one each, 4,097 in all.
    TUFS::TDataBlocks Repeated = Runs((12 + 4096) * 32768ull, Direct, 1100);
    EXPECT_EQ(Repeated.size(), 4097u);
}

// ---------------------------------------------------------------------------------------------
// makefs's volumes
// ---------------------------------------------------------------------------------------------

struct TImage
{
    // The name by which the fixture image is found, also used in the trace.
    const char* Name;
    TFileSystem FileSystem;
    TByteOrder Order;
    // The type passed to the sleuthkit tools with -f. It tells only the version, so both byte
    // orders of a version share it.
    const char* TskType;
};
const TImage cImages[] = {
    {"ufs1-le", fsUFS1, boLittleEndian, "ufs1"},
    {"ufs1-be", fsUFS1, boBigEndian, "ufs1"},
    {"ufs2-le", fsUFS2, boLittleEndian, "ufs2"},
    {"ufs2-be", fsUFS2, boBigEndian, "ufs2"},
};

// Gives the drive's found files by path, as indexes into Files->List, so the result holds only as
// long as that list is not changed. The folders are gathered in a pass of their own, since a file
// may stand in the list before its parent. If two files have the same path, the later one is kept.
std::map<std::string, int32_t> FilesByPath(int32_t ADriveNumber)
{
    // Paths from the found-file list: names joined through the parents' inode numbers.
    std::map<int64_t, std::pair<int64_t, std::string>> Folders;
    for (const TFile& File : Files->List)
        if (File.FileInfo.aDriveNumber == ADriveNumber && File.FileInfo.blnFolder)
            Folders[File.FileInfo.FirstCluster] = {File.ParentCluster, File.FileInfo.strName};
    std::map<std::string, int32_t> Result;
    for (size_t I = 0; I < Files->List.size(); ++I) {
        const TFile& File = Files->List[I];
        if (File.FileInfo.aDriveNumber != ADriveNumber)
            continue;
        std::string Path = File.FileInfo.strName;
        int64_t Parent = File.ParentCluster;
        // A parent of -8 marks an entry of the root folder and ends the climb. The limit of 16
        // levels ends it too when folders name each other in a loop.
        for (int Depth = 0; Parent != -8 && Depth < 16; ++Depth) {
            auto Found = Folders.find(Parent);
            // A parent that is not in the list leaves the path as far as it could be joined, so
            // such a file is still entered, under a shorter path.
            if (Found == Folders.end())
                break;
            Path = Found->second.second + "/" + Path;
            Parent = Found->second.first;
        }
        Result[Path] = int32_t(I);
    }
    return Result;
}

// Reads at most ASize bytes; the result is shorter when the file ends first, which the callers use
// to check that nothing past the end is given.
TBytes ReadAll(TFile& AFile, int64_t AStart, int64_t ASize)
{
    TBytes Result;
    General->GetFileData(Result, AFile, AStart, ASize, -1);
    return Result;
}

// Compares the mounted volume's geometry, the data of one file and the fragment map of a file with
// a gap against what sleuthkit reports for the same image.
TEST_F(UFSTest, MakefsVolumesMatchFsstatAndIcat)
{
    VELMORA_NEED_TOOL("fsstat");
    for (const TImage& Image : cImages) {
        SCOPED_TRACE(Image.Name);
        VELMORA_NEED_FIXTURE_IMAGE(Path, Image.Name);
        std::vector<TMountedVolume> Volumes;
        ASSERT_GE(MountImageVolumes(Path.string(), Volumes), 0);
        ASSERT_EQ(Volumes.size(), 1u);
        PDriveInfo Drive = &Drives->List[size_t(Volumes[0].DriveNumber)];
        EXPECT_EQ(Drive->FileSystem, Image.FileSystem);
        EXPECT_EQ(Drive->UFSInfo.ByteOrder, Image.Order);
        std::string Fsstat;
        ASSERT_EQ(RunCommand("fsstat -f "s + Image.TskType + " '" + Path.string() + "'", &Fsstat), 0);
        // Takes the first number after the label in fsstat's output. A missing label is reported
        // as a failure and gives -1, so the comparison that follows fails as well. The name is
        // used as part of a regular expression.
        auto Field = [&](const std::string& AName) {
            std::smatch Match;
            EXPECT_TRUE(std::regex_search(Fsstat, Match, std::regex(AName + ": (\\d+)"))) << AName;
            return Match.size() > 1 ? std::stoll(Match[1]) : -1;
        };
        const TUFSInfo& Info = Drive->UFSInfo;
        // The reader's BlockSize is the fragment size, so the block size of fsstat is that times
        // FragCount.
        EXPECT_EQ(Field("Fragment Size"), Info.BlockSize);
        EXPECT_EQ(Field("Block Size"), int64_t(Info.BlockSize) * Info.FragCount);
        EXPECT_EQ(Field("Number of Cylinder Groups"), Info.TotalGroups);
        EXPECT_EQ(Field("Inodes per group"), Info.InodesPerGroup);
        EXPECT_EQ(Field("Fragments per group"), Info.BlocksPerGroup);
        TUFSStructure Structure;
        UFS->FillStructure(Drive, Structure);
        // The structure for the hex viewer has one entry per cylinder group.
        EXPECT_EQ(Structure.size(), Info.TotalGroups);

        General->AnalyseSystem(Volumes[0].DriveNumber);
        // The pointer is into the drive list, so it is taken again after the analysis and does not
        // depend on the entries having kept their place.
        Drive = &Drives->List[size_t(Volumes[0].DriveNumber)];
        EXPECT_EQ(Drive->Analysed, aiFull);
        auto ByPath = FilesByPath(Volumes[0].DriveNumber);
        // Asked before the map is indexed: indexing with a missing path would add it with index 0
        // and quietly test the list's first file instead.
        ASSERT_TRUE(ByPath.count("ten.bin"));
        TFile& Ten = Files->List[size_t(ByPath["ten.bin"])];
        std::string Icat;
        // FirstCluster holds the inode number for UFS, which is what icat takes.
        ASSERT_EQ(RunCommand("icat -f "s + Image.TskType + " '" + Path.string() + "' " +
                                 std::to_string(Ten.FileInfo.FirstCluster),
                             &Icat),
                  0);
        ASSERT_EQ(Icat.size(), 10000u);
        // The tail of the file, never the slack past it.
        TBytes Tail = ReadAll(Ten, 8192, 8192);
        // 8,192 bytes are asked for from byte 8,192 of a file of 10,000, so 10,000 - 8,192 = 1,808
        // must come back.
        ASSERT_EQ(Tail.size(), 1808u);
        EXPECT_EQ(std::memcmp(Tail.data(), Icat.data() + 8192, 1808), 0);

        // holey.bin: 96 KiB of data, 16 MiB of zeros, 900 KiB + 17 bytes of data.
        ASSERT_TRUE(ByPath.count("holey.bin"));
        TFile& Holey = Files->List[size_t(ByPath["holey.bin"])];
        TFileFragments Fragments;
        bool Resident = false;
        General->GetFileFragments(Holey, Fragments, Resident, -1);
        // In these images the gap is a real hole on UFS1, while on UFS2 the zeros occupy
        // fragments, so the same file is expected to differ in its map.
        const bool Holed = Image.FileSystem == fsUFS1;
        bool HasHole = false;
        int64_t Sectors = 0;
        for (const TFileFragment& Fragment : Fragments) {
            // A hole has no place on the drive and is given with first sector 0, yet its sectors
            // count towards the file's length.
            HasHole = HasHole || Fragment.FirstSectorInDrive == 0;
            Sectors += Fragment.SectorCount;
        }
        EXPECT_EQ(HasHole, Holed);
        // With holes included, the fragments cover the size rounded up to whole sectors: 1 byte
        // takes 1 sector, 512 take 1 and 513 take 2.
        EXPECT_EQ(Sectors, (Holey.FileInfo.aSize + 511) / 512);
        const int64_t OnDisk = Files->GetSizeOnDisk(Holey);
        if (Holed) {
            // 96 KiB before the hole and 900 KiB + 17 bytes after it, the 17 bytes taking a whole
            // 1 KiB fragment: 96 + 901 = 997 KiB. The 16 MiB hole adds nothing.
            EXPECT_EQ(OnDisk, (96 + 901) * 1024);
        } else {
            EXPECT_GE(OnDisk, Holey.FileInfo.aSize);
        }
    }
}

// A found file's time as the whole Unix seconds that fls -m and istat print (they cut the
// nanoseconds); 0 for no time.
int64_t UnixSeconds(TDateTime ATime)
{
    // The time is a floating-point value, so a whole second may come back slightly too small. Half
    // a millisecond is added before cutting: 999.99999 becomes 1,000 and not 999, while 999.5
    // still gives 999, as the tools print it.
    return ATime == 0 ? 0 : int64_t(std::floor(DateTimeToUnixTime(ATime) + 0.0005));
}

// Formats in UTC whatever the machine's time zone is, to match istat run with TZ=UTC below. A time
// of 0 comes out as 1970-01-01 00:00:00.
std::string IstatTime(int64_t ASeconds)
{
    const time_t Seconds = time_t(ASeconds);
    std::tm Parts{};
    gmtime_r(&Seconds, &Parts);
    char Text[32];
    std::strftime(Text, sizeof(Text), "%Y-%m-%d %H:%M:%S", &Parts);
    return Text;
}

// The record's three times against the inode's: access, modification and, in dtCreated, UFS1's
// change time (it has no birth time) or UFS2's birth time (fls's crtime; makefs leaves it 0).
// The record keeps no UFS2 change time.
TEST_F(UFSTest, MakefsVolumesTimesMatchTheFlsBodyAndIstat)
{
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_TOOL("istat");
    for (const TImage& Image : cImages) {
        SCOPED_TRACE(Image.Name);
        VELMORA_NEED_FIXTURE_IMAGE(Path, Image.Name);
        std::vector<TMountedVolume> Volumes;
        ASSERT_GE(MountImageVolumes(Path.string(), Volumes), 0);
        ASSERT_EQ(Volumes.size(), 1u);
        General->AnalyseSystem(Volumes[0].DriveNumber);
        auto ByPath = FilesByPath(Volumes[0].DriveNumber);
        std::string Body;
        ASSERT_EQ(RunCommand("fls -r -m / -f "s + Image.TskType + " '" + Path.string() + "'", &Body), 0);
        std::istringstream Lines(Body);
        std::string Line;
        int32_t Compared = 0;
        while (std::getline(Lines, Line)) {
            // MD5|name|inode|mode|UID|GID|size|atime|mtime|ctime|crtime: the name may hold a '|',
            // so the fields are cut at the first '|' and the last nine.
            std::vector<std::string> Tail;
            std::string Rest = Line;
            // Cuts nine fields off the end, each put in front of the ones before, so Tail ends up
            // in the line's order: 0 inode, 1 mode, 2 UID, 3 GID, 4 size, 5 atime, 6 mtime, 7
            // ctime, 8 crtime. What stays in Rest is the checksum and the name.
            for (int I = 0; I < 9; ++I) {
                const size_t Bar = Rest.rfind('|');
                ASSERT_NE(Bar, std::string::npos) << Line;
                Tail.insert(Tail.begin(), Rest.substr(Bar + 1));
                Rest.resize(Bar);
            }
            // The first bar ends the checksum, which holds none itself; any later bar belongs to
            // the name.
            std::string Name = Rest.substr(Rest.find('|') + 1);
            for (const char* Suffix : {" (deleted)", " (deleted-realloc)"})
                if (Name.size() > std::strlen(Suffix) && Name.ends_with(Suffix))
                    Name.resize(Name.size() - std::strlen(Suffix));
            // With "-m /" fls starts each path with a slash, while FilesByPath joins names without
            // one.
            Name.erase(0, 1);
            // fls names a symbolic link "NAME -> TARGET".
            if (Tail[1].starts_with("l/"))
                Name.resize(std::min(Name.size(), Name.find(" -> ")));
            // sleuthkit's own folder of orphans, and the removed folder, whose freed inode the
            // reader does not read (fls prints the times left in it).
            if (Name.starts_with("$OrphanFiles") || Name == "sub/gone")
                continue;
            // Set after the skips, so that a failure shows the fls line it belongs to.
            SCOPED_TRACE(Line);
            auto Found = ByPath.find(Name);
            ASSERT_NE(Found, ByPath.end());
            const TFile& File = Files->List[size_t(Found->second)];
            EXPECT_EQ(std::to_string(File.FileInfo.FirstCluster), Tail[0]);
            EXPECT_EQ(std::to_string(UnixSeconds(File.FileInfo.TimeStamp.dtAccessed)), Tail[5]);
            EXPECT_EQ(std::to_string(UnixSeconds(File.FileInfo.TimeStamp.dtModified)), Tail[6]);
            EXPECT_EQ(std::to_string(UnixSeconds(File.FileInfo.TimeStamp.dtCreated)),
                      Tail[Image.FileSystem == fsUFS1 ? 7 : 8]);
            ++Compared;
        }
        // Guards against a pass on empty or cut output, where the loop would have compared little
        // or nothing.
        EXPECT_GT(Compared, 2250);

        // A large file, a folder, a file two folders down and one from the end of a long folder
        // are checked once more against istat, a second tool with its own way of printing times.
        for (const char* Name : {"holey.bin", "sub", "sub/deep/f010.dat", "d2000/file_number_1999.dat"}) {
            SCOPED_TRACE(Name);
            ASSERT_TRUE(ByPath.count(Name));
            const TFile& File = Files->List[size_t(ByPath[Name])];
            std::string Istat;
            ASSERT_EQ(RunCommand("TZ=UTC istat -f "s + Image.TskType + " '" + Path.string() + "' " +
                                     std::to_string(File.FileInfo.FirstCluster),
                                 &Istat),
                      0);
            // Takes the date and the time of day after the label. A missing label fails here and
            // gives an empty text, which cannot equal a formatted time.
            auto Time = [&](const std::string& ALabel) {
                std::smatch Match;
                EXPECT_TRUE(std::regex_search(Istat, Match, std::regex(ALabel + ":\\s+(\\S+ \\S+) \\(UTC\\)")))
                    << ALabel << "\n"
                    << Istat;
                return Match.size() > 1 ? Match[1].str() : "";
            };
            EXPECT_EQ(IstatTime(UnixSeconds(File.FileInfo.TimeStamp.dtAccessed)), Time("Accessed"));
            EXPECT_EQ(IstatTime(UnixSeconds(File.FileInfo.TimeStamp.dtModified)), Time("File Modified"));
            // For UFS2 the record's dtCreated is the birth time, which cannot be compared with
            // istat's change time, so this check is for UFS1.
            if (Image.FileSystem == fsUFS1) {
                EXPECT_EQ(IstatTime(UnixSeconds(File.FileInfo.TimeStamp.dtCreated)), Time("Inode Modified"));
            }
        }
    }
}

TEST_F(UFSTest, GetFilesListsTheTreeAndStopsWhenAskedTo)
{
    VELMORA_NEED_FIXTURE_IMAGE(Path, "ufs2-be");
    std::vector<TMountedVolume> Volumes;
    ASSERT_GE(MountImageVolumes(Path.string(), Volumes), 0);
    ASSERT_EQ(Volumes.size(), 1u);
    PDriveInfo Drive = &Drives->List[size_t(Volumes[0].DriveNumber)];
    TFileArray All;
    int32_t Calls = 0;
    // The handler gets the files in portions, so the sizes are added up; the sum must equal the
    // result, with no file reported twice or left out.
    UFS->GetFiles(Drive, All, false,
                  [&](PDriveInfo, const TFileArray& AFiles, bool&) { Calls += int32_t(AFiles.size()); });
    EXPECT_EQ(int32_t(All.size()), Calls);
    // What fls lists (without its $OrphanFiles): the free-space scan does not run here.
    EXPECT_EQ(All.size(), 2262u);
    // Shows that names left in the slack of a folder are listed too: the deleted f010.dat is found
    // without any scan of free space.
    bool Unlinked = false;
    for (const TFile& File : All) {
        EXPECT_NE(File.FileInfo.strName, ".");
        EXPECT_NE(File.FileInfo.strName, "..");
        Unlinked = Unlinked || (File.FileInfo.strName == "f010.dat" && File.FileInfo.blnDeleted);
    }
    EXPECT_TRUE(Unlinked);
    TFileArray Root;
    // A listing without a handler is allowed; the files are then given only through the result.
    UFS->GetFiles(Drive, Root, true, nullptr);
    for (const TFile& File : Root)
        EXPECT_EQ(File.ParentCluster, -8);
    EXPECT_EQ(Root.size(), 7u); // small.txt, ten.bin, holey.bin, fastlink, sub, d50, d2000
    TFileArray First;
    UFS->GetFiles(Drive, First, false, [](PDriveInfo, const TFileArray&, bool& CanBreak) { CanBreak = true; });
    // The handler is called after its file has been added, so breaking at the first call leaves
    // that one file in the result.
    EXPECT_EQ(First.size(), 1u);
}

// A second thread reads file data while the main thread clears and analyses the same volume, as
// the preview does. The reader's lock must keep the shared block-list and inode caches whole.
TEST_F(UFSTest, FileDataOnAnotherThreadWhileTheVolumeIsAnalysed)
{
    VELMORA_NEED_FIXTURE_IMAGE(Path, "ufs1-le");
    std::vector<TMountedVolume> Volumes;
    ASSERT_GE(MountImageVolumes(Path.string(), Volumes), 0);
    ASSERT_EQ(Volumes.size(), 1u);
    const int32_t Number = Volumes[0].DriveNumber;
    General->AnalyseSystem(Number);
    auto ByPath = FilesByPath(Number);
    ASSERT_TRUE(ByPath.count("sub/big.bin") && ByPath.count("ten.bin"));
    // Copies: the found-file list is rebuilt by the analyses below.
    TFile Big = Files->List[size_t(ByPath["sub/big.bin"])];
    TFile Ten = Files->List[size_t(ByPath["ten.bin"])];
    PDriveInfo Drive = &Drives->List[size_t(Number)];
    TBytes BigData, TenData;
    // The expected bytes are read before the thread starts, when nothing else uses the reader.
    UFS->GetFileData(Drive, BigData, Big, 0, Big.FileInfo.aSize, 0);
    UFS->GetFileData(Drive, TenData, Ten, 0, Ten.FileInfo.aSize, 0);
    ASSERT_EQ(int64_t(BigData.size()), Big.FileInfo.aSize);
    std::atomic<bool> Stop{false};
    std::atomic<int32_t> Wrong{0};
    std::thread Preview([&] {
        // Two files take turns, so that the block list cached for the last file is replaced again
        // and again while the analysis runs. The limit of 200 rounds ends the thread even if the
        // flag is never set.
        for (int32_t Round = 0; !Stop && Round < 200; ++Round) {
            TBytes Data;
            const TFile& File = Round % 2 ? Big : Ten;
            UFS->GetFileData(Drive, Data, File, 0, File.FileInfo.aSize, 0);
            // Differences are counted and judged after the join, which keeps the test's checks on
            // the main thread.
            if (Data != (Round % 2 ? BigData : TenData))
                ++Wrong;
        }
    });
    // No fatal check may stand between the thread's start and its join: it would return from the
    // test with the thread still joinable, and that ends the program.
    for (int32_t Round = 0; Round < 3; ++Round) {
        Files->Clear(Number, false);
        General->AnalyseSystem(Number);
    }
    Stop = true;
    // The thread uses the locals by reference, so it must have ended before they go away and
    // before the count is read.
    Preview.join();
    EXPECT_EQ(Wrong, 0);
}

// A search may come upon a copy of the superblock in a cylinder group first. The volume then has
// to be placed at its own start, worked out backwards from the copy's group.
TEST_F(UFSTest, GroupThreeCopyPlacesTheVolumeAtItsStart)
{
    for (const char* Name : {"ufs1-be-5g", "ufs2-le-5g"}) {
        SCOPED_TRACE(Name);
        VELMORA_NEED_FIXTURE_IMAGE(Path, Name);
        const bool IsUFS1 = std::string(Name).rfind("ufs1", 0) == 0;
        TDriveInfo Parent;
        Parent.Drive = Path.string();
        Drives->RegisterImagePath(Parent.Drive);
        Parent.BytesPerSector = 512;
        Parent.SectorsCount = int64_t(std::filesystem::file_size(Path) / 512);
        // The primary superblock (8 KiB on both, since makefs's default UFS2 keeps it there).
        TBytes Buffer(2048);
        // Sector 16 is byte 8,192, and 4 sectors are the 2,048 bytes of the buffer.
        ASSERT_GT(General->ReadSectors(&Parent, 16, 4, Buffer.data(), true), 0);
        TDriveInfo Volume;
        Volume.BytesPerSector = 512;
        Volume.FileSystem = IsUFS1 ? fsUFS1 : fsUFS2;
        ASSERT_TRUE(UFS->GetDriveInfo(&Volume, Buffer, 0));
        ASSERT_EQ(Volume.UFSInfo.TotalGroups, 5u);
        // The copy lies OffsetSuperblock fragments into its group, so the group's start plus that
        // offset is turned from fragments into bytes and then into sectors. GetGroupStart already
        // includes the UFS1 rotation.
        const int64_t Copy =
            (TUFS::GetGroupStart(&Volume, 3) + Volume.UFSInfo.OffsetSuperblock) * Volume.UFSInfo.BlockSize / 512;
        ASSERT_GT(General->ReadSectors(&Parent, Copy, 4, Buffer.data(), true), 0);
        TDriveInfo Found;
        Found.BytesPerSector = 512;
        Found.FileSystem = Volume.FileSystem;
        // Found is filled from the copy alone, without anything taken from the primary parsed
        // above.
        ASSERT_TRUE(UFS->GetDriveInfo(&Found, Buffer, 0));
        // Set to the opposite of the expected answer, so that the call itself has to change it;
        // the same goes for Primary further on.
        bool IsCopy = false;
        UFS->GetFirstSectorFromSuperblock(&Parent, &Found, Copy, IsCopy);
        EXPECT_TRUE(IsCopy);
        EXPECT_EQ(Found.FirstSector, 0);
        // The superblock's sector stays that of the copy the volume was found by, although the
        // volume starts at 0.
        EXPECT_EQ(Found.UFSInfo.SuperBlockSector, Copy);
        if (IsUFS1) {
            // The primary itself stays where it is.
            bool Primary = true;
            UFS->GetFirstSectorFromSuperblock(&Parent, &Found, 16, Primary);
            EXPECT_FALSE(Primary);
            EXPECT_EQ(Found.FirstSector, 0);
        }
    }
}

// Runs the whole way from mounting to reading every file on damaged images, and limits the work
// done by the bytes requested from the device.
TEST_F(UFSTest, HostileVolumesEndNeutrally)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_FIXTURE_IMAGE(Path, "ufs1-le");
    const std::filesystem::path Folder =
        std::filesystem::temp_directory_path() / ("velmora-ufs-hostile-" + std::to_string(::getpid()));
    std::filesystem::create_directories(Folder);
    const std::string Edit = "python3 '" + (SourceDir() / "tests/fixtures/ufs/ufs-edit.py").string() + "' ";
    struct TCase
    {
        const char* Name;
        std::string Command; // run on the copy, "" none
        bool Cut;
    };
    const TCase Cases[] = {
        {"an entry naming its parent as a subfolder", "retarget COPY sub/deep f001.dat sub", false},
        {"an entry naming the root as a subfolder", "retarget COPY sub big.bin ''", false},
        {"an image cut at half", "", true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::filesystem::path Copy = Folder / "copy.img";
        // Every case edits or cuts a fresh copy, so that the fixture stays as it is and no damage
        // carries over to the next case.
        std::filesystem::copy_file(Path, Copy, std::filesystem::copy_options::overwrite_existing);
        if (Case.Cut)
            std::filesystem::resize_file(Copy, std::filesystem::file_size(Copy) / 2);
        if (!Case.Command.empty()) {
            // The case's command is copied because COPY is replaced by the quoted path of the
            // image; a command without that word would throw here.
            std::string Command = Case.Command;
            Command.replace(Command.find("COPY"), 4, "'" + Copy.string() + "'");
            ASSERT_EQ(RunCommand(Edit + Command + " >/dev/null"), 0);
        }
        std::vector<TMountedVolume> Volumes;
        // The result is not checked, since an image cut at half need not give a volume. Just the
        // cases with the full length must.
        MountImageVolumes(Copy.string(), Volumes);
        // However its entries loop, a damaged volume costs reads in proportion to its size:
        // counted by the device layer, not timed.
        std::atomic<int64_t> Requested{0};
        // Set after mounting, so the analysis and the file reads are counted and the recognition
        // is not.
        General->SetDeviceHooks(
            {.OnOpen = {}, .OnRead = {}, .OnRequest = [&](const std::string&, int64_t, int64_t ALength) {
                 Requested += ALength;
             }});
        for (const TMountedVolume& Volume : Volumes) {
            General->AnalyseSystem(Volume.DriveNumber);
            for (size_t I = 0; I < Files->List.size(); ++I) {
                TFile& File = Files->List[I];
                if (File.FileInfo.aDriveNumber == Volume.DriveNumber && !File.FileInfo.blnFolder)
                    ReadAll(File, 0, 1 << 20);
            }
        }
        // The hook refers to Requested, which lives for one round of the loop, so it must be taken
        // off before the round ends.
        General->SetDeviceHooks({});
        // Four times the size of the uncut image, for the cut case as well. A walk that followed a
        // loop would read the same folders over and over and pass this.
        EXPECT_LE(Requested.load(), 4 * static_cast<int64_t>(std::filesystem::file_size(Path)));
        if (!Case.Cut) {
            EXPECT_EQ(Volumes.size(), 1u);
        }
        // Drives, found files and caches of one case must not reach the next. The last SetUp is
        // matched by the test's own TearDown.
        TearDown();
        SetUp();
    }
    std::filesystem::remove_all(Folder);
}

} // namespace

namespace {

// A drive of ASectors in memory that starts at sector 1000, with a full UFS search begun on it;
// its number, -1 when it could not be added.
int32_t BeginDirectorySearch(int64_t ASectors)
{
    // The drive has no file behind it: the tests hand the sectors to the search themselves.
    TDriveInfo Disk;
    Disk.Drive = "memory";
    Disk.DriveTypes = {dtMounted};
    Disk.BytesPerSector = 512;
    // Not 0, so that a mix-up of absolute sectors with sectors relative to the drive shows in the
    // results.
    Disk.FirstSector = 1000;
    Disk.SectorsCount = ASectors;
    const int32_t Parent = Drives->Add(Disk, false);
    if (Parent < 0)
        return -1;
    // These settings are global and must be in place before the search begins. The caller has to
    // clear FullAnalyse again when its search is over.
    PartRecAnalyseInfo.FullAnalyse = true;
    PartRecAnalyseInfo.AnalyseTypes = {atUFS};
    Drives->PartRecClearInfo(Parent);
    UFS->PartRecDoBeforeAnalyse();
    return Parent;
}

} // namespace

// The partition search's directory scan over hand-made blocks of a drive that starts at sector
// 1000: what is kept, and the extra sub-drive that takes the blocks no volume took.
TEST_F(UFSTest, PartitionSearchKeepsDirectoryStartsAndListsThemWithoutAVolume)
{
    TBytes TwoEntries(512, 0);
    PutEntry(TwoEntries, 0, 5, 12, 4, ".", boLittleEndian);
    // A record of 500 bytes fills the block after the first 12, so the folder is valid but holds
    // nothing besides "." and "..", and is not worth a record.
    PutEntry(TwoEntries, 12, 2, 500, 4, "..", boLittleEndian);
    // Entries of 12 bytes each, "." and ".." first, on to the end of the search block.
    TBytes Chain(256 * 512, 0);
    PutEntry(Chain, 0, 5, 12, 4, ".", boLittleEndian);
    PutEntry(Chain, 12, 2, 12, 4, "..", boLittleEndian);
    for (size_t At = 24; At + 12 <= Chain.size(); At += 12)
        PutEntry(Chain, At, 9, 12, 8, "a", boLittleEndian);
    struct TCase
    {
        const char* Name;
        TBytes Bytes;
        size_t Records;
        size_t Entries;
    };
    const TCase Cases[] = {
        {"a folder's first block", FolderBlock(boLittleEndian), 1, 5},
        {"the same with a big-endian record length", FolderBlock(boBigEndian), 0, 0},
        {"only \".\" and \"..\"", TwoEntries, 0, 0},
        {"entries to the block's end", Chain, 1, Chain.size() / 12},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The engine's own SetUp is called, not that of this fixture, so the continue flag is set
        // again by hand.
        TEngineTest::TearDown();
        TEngineTest::SetUp();
        ContinueAnalyse = true;
        const int32_t Parent = BeginDirectorySearch(100000);
        ASSERT_GE(Parent, 0);
        TBytes Block(256 * 512, 0);
        // A small block goes to sector 3 of the buffer, so that the scan has to find a folder that
        // does not begin the buffer; the chain fills the buffer and starts at 0.
        const size_t At = Case.Bytes.size() == Block.size() ? 0 : 3 * 512;
        std::copy(Case.Bytes.begin(), Case.Bytes.end(), Block.begin() + static_cast<std::ptrdiff_t>(At));
        // The sector number is absolute, 256 sectors past the drive's start at 1000. A block at
        // sector 3 of the buffer is then recorded as 1,259.
        UFS->PartRecAnalyseSectors(Block, Parent, 1256);
        const TUFS::TPartRecDirectoryEntries& Records = UFS->PartRecDirectoryEntries();
        ASSERT_EQ(Records.size(), Case.Records);
        if (Case.Records > 0) {
            EXPECT_EQ(Records[0].SectorNumber, 1256 + int64_t(At / 512));
            EXPECT_FALSE(Records[0].Added);
            EXPECT_EQ(Records[0].DirectoryEntries.size(), Case.Entries);
        }
        // Ends the search: records that no volume took go to an extra sub-drive, and the list of
        // records is emptied.
        UFS->PartRecDoAfterAnalyse(Parent);
        PartRecAnalyseInfo.FullAnalyse = false;
        EXPECT_TRUE(UFS->PartRecDirectoryEntries().empty());
        const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(Parent)].SubDrives;
        ASSERT_EQ(SubDrives.size(), Case.Records);
        if (Case.Records == 0)
            continue;
        const TDriveInfo& Extra = Drives->List[static_cast<size_t>(SubDrives[0])];
        EXPECT_EQ(Extra.FileSystem, fsUFS2);
        // The extra sub-drive starts where the searched drive does, as there is no volume to place
        // it by.
        EXPECT_EQ(Extra.FirstSector, 1000);
        // Name, deleted flag, FirstCluster and parent. A file from such a block has FirstCluster
        // 0, although its entry held an inode number, while the folder "dir" keeps 8.
        std::vector<std::tuple<std::string, bool, int64_t, int64_t>> Found;
        for (const TFile& File : Files->List)
            if (File.FileInfo.aDriveNumber == SubDrives[0])
                Found.emplace_back(File.FileInfo.strName, File.FileInfo.blnDeleted, File.FileInfo.FirstCluster,
                                   File.ParentCluster);
        if (Case.Entries == 5) {
            // Every entry deleted under the "." inode; a folder keeps its number for its own
            // entries.
            const std::vector<std::tuple<std::string, bool, int64_t, int64_t>> Expected = {
                {"data", true, 0, 5}, {"x.txt", true, 0, 5}, {"dir", true, 8, 5}};
            EXPECT_EQ(Found, Expected);
        } else {
            // The same name, inode and parent met again is one file.
            ASSERT_EQ(Found.size(), 1u);
            EXPECT_EQ(std::get<0>(Found[0]), "a");
        }
    }
}

// A candidate of the search's found drives is taken by the sector hook once the scan is within
// its range, as sector numbers of the searched drive (here starting at sector 1000) place it:
// the sector after its last one leaves it waiting, its last one takes it.
TEST_F(UFSTest, PartitionSearchTakesAFoundVolumeBySectorsOfTheSearchedDrive)
{
    struct TCase
    {
        const char* Name;
        // Counted from the first sector of the searched drive, unlike Candidate.FirstSector, which
        // is absolute.
        int64_t Sector;
        bool Taken;
    };
    const TCase Cases[] = {{"the sector after its end", 6001, false}, {"its last sector", 6000, true}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TEngineTest::TearDown();
        TEngineTest::SetUp();
        ContinueAnalyse = true;
        const int32_t Parent = BeginDirectorySearch(100000);
        ASSERT_GE(Parent, 0);
        TDriveInfo Candidate;
        Candidate.Drive = "memory";
        Candidate.DriveTypes = {dtMounted};
        Candidate.BytesPerSector = 512;
        Candidate.FileSystem = fsUFS2;
        Candidate.FirstSector = 5000;
        Candidate.SectorsCount = 2000;
        // The candidate is put straight into the list of found drives, so the test needs no
        // superblock and tries the taking alone.
        Drives->PartRecInfo.FoundDrives.push_back(Candidate);
        // The hook is checked before it is called, since calling an empty function would throw and
        // hide the reason.
        ASSERT_TRUE(Drives->PartRecHooks[atUFS].AnalyseForNewDrive);
        // The buffer is all zeros: the candidate is taken for its place, not for anything read at
        // that sector.
        const TBytes Block(256 * 512, 0);
        Drives->PartRecHooks[atUFS].AnalyseForNewDrive(Block, 0, Parent, Case.Sector);
        // A taken candidate leaves the waiting list and appears as a sub-drive instead, so both
        // sides are checked.
        EXPECT_EQ(Drives->PartRecInfo.FoundDrives.empty(), Case.Taken);
        const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(Parent)].SubDrives;
        ASSERT_EQ(SubDrives.size(), Case.Taken ? 1u : 0u);
        if (Case.Taken) {
            EXPECT_EQ(Drives->List[static_cast<size_t>(SubDrives[0])].FileSystem, fsUFS2);
            EXPECT_EQ(Drives->List[static_cast<size_t>(SubDrives[0])].FirstSector, 5000);
        }
        UFS->PartRecDoAfterAnalyse(Parent);
        PartRecAnalyseInfo.FullAnalyse = false;
    }
}

// Directory blocks whose entries loop, found by the search on a drive without a volume: two
// blocks that name each other as subfolders, a block that names its own "." as a subfolder, and
// the first of the pair in every sector of 100 search buffers. The extra
// sub-drive lists each name once, every path walk ends (a loop gives no path), and nothing is
// allocated by the number of copies.
TEST_F(UFSTest, PartitionSearchDirectoryBlocksWhoseEntriesLoopStayNeutral)
{
    // Makes a folder block of four entries whose lengths fill it: 12 + 12 + 16 + 472 = 512. ADot
    // is the folder's own inode, AFolder that of its one subfolder.
    const auto Block = [](uint32_t ADot, uint32_t AParent, uint32_t AFolder, const char* AFolderName, uint32_t AFile,
                          const char* AFileName) {
        TBytes Result(512, 0);
        PutEntry(Result, 0, ADot, 12, 4, ".", boLittleEndian);
        PutEntry(Result, 12, AParent, 12, 4, "..", boLittleEndian);
        PutEntry(Result, 24, AFolder, 16, 4, AFolderName, boLittleEndian);
        PutEntry(Result, 40, AFile, 472, 8, AFileName, boLittleEndian);
        return Result;
    };
    // First is folder 5 with subfolder "b" = 6, and Second is folder 6 with subfolder "a" = 5, so
    // climbing from either one leads back to it. Self is folder 5 with a subfolder that is 5
    // again, and that entry is not expected in the list.
    const TBytes First = Block(5, 6, 6, "b", 9, "f.txt");
    const TBytes Second = Block(6, 5, 5, "a", 10, "g.txt");
    const TBytes Self = Block(5, 2, 5, "me", 9, "f.txt");
    struct TCase
    {
        const char* Name;
        std::vector<TBytes> Blocks; // at sectors 0 and 101
        int64_t Buffers;            // more than one: the first block in every sector
        // In sorted order, as the names found are sorted before the comparison.
        std::vector<std::string> Names;
    };
    const TCase Cases[] = {
        {"two blocks naming each other as subfolders", {First, Second}, 1, {"a", "b", "f.txt", "g.txt"}},
        {"a block naming its own \".\" as a subfolder", {Self}, 1, {"f.txt"}},
        {"the first of the pair in every sector of 100 buffers", {}, 100, {"b", "f.txt"}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TEngineTest::TearDown();
        TEngineTest::SetUp();
        ContinueAnalyse = true;
        // 2^20 sectors, enough for the 100 buffers of 256 sectors (25,600) in the last case.
        const int32_t Parent = BeginDirectorySearch(1 << 20);
        ASSERT_GE(Parent, 0);
        TBytes Buffer(256 * 512, 0);
        for (size_t I = 0; I < Case.Blocks.size(); ++I)
            std::copy(Case.Blocks[I].begin(), Case.Blocks[I].end(),
                      Buffer.begin() + static_cast<std::ptrdiff_t>(I * 101 * 512));
        // The same folder at all 256 sectors of each buffer gives 25,600 copies, from which just
        // the names "b" and "f.txt" may come.
        if (Case.Buffers > 1)
            for (size_t I = 0; I < 256; ++I)
                std::copy(First.begin(), First.end(), Buffer.begin() + static_cast<std::ptrdiff_t>(I * 512));
        {
            // The watch covers the scan and the end of the search together, as the records are
            // gathered in the one and listed in the other.
            largest_allocation::TWatch Watch;
            for (int64_t I = 0; I < Case.Buffers; ++I)
                UFS->PartRecAnalyseSectors(Buffer, Parent, 1000 + I * 256);
            UFS->PartRecDoAfterAnalyse(Parent);
            // No single allocation may reach 4 MiB, however many copies were found.
            EXPECT_LT(largest_allocation::TWatch::Bytes(), size_t(4) << 20);
        }
        PartRecAnalyseInfo.FullAnalyse = false;
        const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(Parent)].SubDrives;
        ASSERT_EQ(SubDrives.size(), 1u);
        std::vector<std::string> Names;
        // Built once the search is over, since it works on the list of found files for that
        // sub-drive.
        const TFileFolderNames Paths(SubDrives[0]);
        std::vector<std::string> Components;
        for (size_t I = 0; I < Files->List.size(); ++I) {
            const TFile& File = Files->List[I];
            // Entries of other drives and the list's pseudo entries are no names from the blocks.
            if (File.FileInfo.aDriveNumber != SubDrives[0] || File.ParentCluster == cPseudoEntryParent)
                continue;
            Names.push_back(File.FileInfo.strName);
            EXPECT_TRUE(File.FileInfo.blnDeleted);
            Paths.Get(static_cast<int64_t>(I), Components);
            // At most a folder and the name itself. A path that went round the loop would be
            // longer.
            EXPECT_LE(Components.size(), 2u);
        }
        std::sort(Names.begin(), Names.end());
        EXPECT_EQ(Names, Case.Names);
    }
}
