// Tests of the XFS reader: superblock checks, addressing, inode cores, extent lists and
// directory parsing on small hand-made buffers; file data on a small hand-made sparse volume
// (cases no tool makes cheaply); and the walks, times and data on images made by mkfs.xfs,
// xfs_db and the kernel, checked against xfs_db.
#include "e_uXFS.h"

#include "LargestAllocation.h"
#include "MountedVolumes.h"
#include "TestSupport.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

namespace {

// ---------------------------------------------------------------------------------------------
// Hand-made bytes
// ---------------------------------------------------------------------------------------------

void PutBE(TBytes& ABuffer, size_t AOffset, uint64_t AValue, int ACount)
{
    if (ABuffer.size() < AOffset + ACount)
        ABuffer.resize(AOffset + ACount);
    for (int I = ACount - 1; I >= 0; --I) {
        ABuffer[AOffset + I] = static_cast<uint8_t>(AValue & 0xFF);
        AValue >>= 8;
    }
}

void PutText(TBytes& ABuffer, size_t AOffset, const std::string& AText)
{
    if (ABuffer.size() < AOffset + AText.size())
        ABuffer.resize(AOffset + AText.size());
    std::copy(AText.begin(), AText.end(), ABuffer.begin() + static_cast<std::ptrdiff_t>(AOffset));
}

// A superblock of 4 groups of 65,536 blocks of 4,096 bytes with 512-byte inodes.
struct TSuperBlock
{
    uint32_t BlockSize = 4096;
    uint64_t Blocks = 262144;
    uint64_t RootInode = 128;
    uint32_t AGBlocks = 65536;
    uint32_t AGCount = 4;
    uint16_t VersionWord = 0xB4A5;
    uint16_t InodeSize = 512;
    uint16_t InodesPerBlock = 8;
    uint8_t InodesPerBlockLog = 3;
    uint8_t AGBlocksLog = 16;
    uint64_t FreeBlocks = 1000;
    uint8_t DirBlockLog = 0;
    uint32_t Features2 = 0;
    uint32_t BadFeatures2 = 0;
    uint32_t Incompatible = 0xB;
    std::string Name = "LABEL";

    TBytes Bytes() const
    {
        TBytes B(512, 0);
        PutText(B, 0, "XFSB");            // signature
        PutBE(B, 4, BlockSize, 4);        // block size
        PutBE(B, 8, Blocks, 8);           // data blocks
        PutBE(B, 48, 65542, 8);           // log start
        PutBE(B, 56, RootInode, 8);       // root inode
        PutBE(B, 84, AGBlocks, 4);        // blocks per group
        PutBE(B, 88, AGCount, 4);         // groups
        PutBE(B, 96, 16384, 4);           // log blocks
        PutBE(B, 100, VersionWord, 2);    // version and features
        PutBE(B, 104, InodeSize, 2);      // inode size
        PutBE(B, 106, InodesPerBlock, 2); // inodes per block
        PutText(B, 108, Name);            // label
        B[120] = static_cast<uint8_t>(std::log2(BlockSize));
        B[123] = InodesPerBlockLog;     // log2 inodes per block
        B[124] = AGBlocksLog;           // log2 blocks per group
        PutBE(B, 128, 64, 8);           // allocated inodes
        PutBE(B, 144, FreeBlocks, 8);   // free blocks
        B[192] = DirBlockLog;           // log2 directory blocks
        PutBE(B, 200, Features2, 4);    // features2
        PutBE(B, 204, BadFeatures2, 4); // copy of features2
        PutBE(B, 216, Incompatible, 4); // incompatible features
        return B;
    }
};

// One extent record: unwritten flag, file offset, first block and count in one 128-bit value.
void PutExtent(TBytes& ABuffer, size_t AOffset, uint64_t AFileOffset, uint64_t ABlock, uint64_t ACount,
               bool AUnwritten = false)
{
    const unsigned __int128 Value = (static_cast<unsigned __int128>(AUnwritten ? 1 : 0) << 127) |
                                    (static_cast<unsigned __int128>(AFileOffset) << 73) |
                                    (static_cast<unsigned __int128>(ABlock) << 21) | ACount;
    PutBE(ABuffer, AOffset, static_cast<uint64_t>(Value >> 64), 8);
    PutBE(ABuffer, AOffset + 8, static_cast<uint64_t>(Value), 8);
}

class TXFSTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        ContinueAnalyse = true;
    }

    // A drive record filled from a superblock, not in the drive list.
    TDriveInfo InfoOf(const TSuperBlock& ASuper)
    {
        TDriveInfo Drive;
        Drive.BytesPerSector = 512;
        EXPECT_TRUE(XFS->GetDriveInfo(&Drive, ASuper.Bytes(), 0));
        return Drive;
    }
};

// ---------------------------------------------------------------------------------------------
// Superblock
// ---------------------------------------------------------------------------------------------

TEST_F(TXFSTest, SuperblockFileTypeFlagAndSizeChecks)
{
    struct TCase
    {
        const char* Name;
        std::function<void(TSuperBlock&)> Change;
        bool Recognised;
        bool Read;
        bool FileTypeInDir;
    };
    const TCase Cases[] = {
        {"v5 takes the flag from the incompatible word", [](TSuperBlock&) {}, true, true, true},
        {"v5 ignores the words at 200 and 204",
         [](TSuperBlock& S) {
             S.Incompatible = 0;
             S.Features2 = 0x28A;
         },
         true, true, false},
        {"v4 with 0x28A has file types",
         [](TSuperBlock& S) {
             S.VersionWord = 0xB4A4;
             S.Features2 = 0x28A;
         },
         true, true, true},
        {"v4 with 0x08A has none",
         [](TSuperBlock& S) {
             S.VersionWord = 0xB4A4;
             S.Features2 = 0x08A;
         },
         true, true, false},
        {"v4 takes the copy when the word at 200 is 0",
         [](TSuperBlock& S) {
             S.VersionWord = 0xB4A4;
             S.BadFeatures2 = 0x28A;
         },
         true, true, true},
        {"v4 with both words 0 has none", [](TSuperBlock& S) { S.VersionWord = 0xB4A4; }, true, true, false},
        {"the byte at 124 is 0", [](TSuperBlock& S) { S.AGBlocksLog = 0; }, false, false, false},
        {"block size 0", [](TSuperBlock& S) { S.BlockSize = 0; }, false, false, false},
        {"block size 2^20", [](TSuperBlock& S) { S.BlockSize = 1u << 20; }, true, false, false},
        {"block size not a power of two", [](TSuperBlock& S) { S.BlockSize = 4000; }, true, false, false},
        {"group count 0", [](TSuperBlock& S) { S.AGCount = 0; }, false, false, false},
        {"groups that do not cover the blocks", [](TSuperBlock& S) { S.AGCount = 3; }, true, false, false},
        {"groups far beyond the blocks", [](TSuperBlock& S) { S.AGCount = 9; }, true, false, false},
        {"inode size 128",
         [](TSuperBlock& S) {
             S.InodeSize = 128;
             S.InodesPerBlock = 32;
             S.InodesPerBlockLog = 5;
         },
         true, false, false},
        {"inodes per block not block / inode", [](TSuperBlock& S) { S.InodesPerBlock = 4; }, true, false, false},
        {"directory blocks of 128 KiB", [](TSuperBlock& S) { S.DirBlockLog = 5; }, true, false, false},
        {"directory blocks of 64 KiB", [](TSuperBlock& S) { S.DirBlockLog = 4; }, true, true, true},
        {"blocks per group beyond their log2", [](TSuperBlock& S) { S.AGBlocksLog = 15; }, true, false, false},
        {"no blocks", [](TSuperBlock& S) { S.Blocks = 0; }, false, false, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TSuperBlock Super;
        Case.Change(Super);
        const TBytes Bytes = Super.Bytes();
        EXPECT_EQ(XFS->IsPartition(Bytes, 0), Case.Recognised);
        TDriveInfo Drive;
        Drive.BytesPerSector = 512;
        EXPECT_EQ(XFS->GetDriveInfo(&Drive, Bytes, 0), Case.Read);
        if (Case.Read) {
            EXPECT_EQ(Drive.XFSInfo.FlagInodeTypeInDir, Case.FileTypeInDir);
        }
    }
}

TEST_F(TXFSTest, SuperblockFillsTheDrive)
{
    TSuperBlock Super;
    TDriveInfo Drive = InfoOf(Super);
    EXPECT_EQ(Drive.XFSInfo.Version, 5);
    EXPECT_EQ(Drive.XFSInfo.BlockRelativePart, 16);
    EXPECT_EQ(Drive.XFSInfo.InodeRelativePart, 19);
    EXPECT_EQ(Drive.XFSInfo.DirectoryBlocks, 1u);
    EXPECT_TRUE(Drive.XFSInfo.BigTime);
    EXPECT_EQ(Drive.SectorsCount, 262144 * 8);
    EXPECT_EQ(Drive.aFreeSize, 1000 * 4096);
    EXPECT_EQ(Drive.VolumeName, "LABEL");

    // A known sector count stays; a superblock copy leaves the free size alone.
    TDriveInfo Copy;
    Copy.BytesPerSector = 512;
    Copy.SectorsCount = 77;
    Copy.XFSInfo.SuperBlockSector = 524288;
    Copy.aFreeSize = 5;
    ASSERT_TRUE(XFS->GetDriveInfo(&Copy, Super.Bytes(), 0));
    EXPECT_EQ(Copy.SectorsCount, 77);
    EXPECT_EQ(Copy.aFreeSize, 5);

    // A wrong signature changes nothing.
    TBytes Bytes = Super.Bytes();
    Bytes[0] = 'Y';
    TDriveInfo Other;
    EXPECT_FALSE(XFS->GetDriveInfo(&Other, Bytes, 0));
    EXPECT_EQ(Other.BytesPerSector, 0);
    EXPECT_EQ(Other.XFSInfo.BlockSize, 0u);
}

// A volume image in a sparse file of the test's folder, registered as a drive.
class TImageDrive
{
public:
    TImageDrive(const std::filesystem::path& APath, int64_t ASize) : FPath(APath)
    {
        std::ofstream(APath, std::ios::binary).close();
        std::filesystem::resize_file(APath, static_cast<uintmax_t>(ASize));
    }
    void Write(int64_t AOffset, const TBytes& ABytes)
    {
        std::fstream File(FPath, std::ios::in | std::ios::out | std::ios::binary);
        File.seekp(AOffset);
        File.write(reinterpret_cast<const char*>(ABytes.data()), static_cast<std::streamsize>(ABytes.size()));
    }
    int32_t Add(int64_t AFirstSector = 0)
    {
        EXPECT_TRUE(Drives->RegisterImagePath(FPath.string()));
        TDriveInfo Drive;
        Drive.Drive = FPath.string();
        Drive.DriveTypes = {dtMounted};
        Drive.FileSystem = fsXFS;
        Drive.BytesPerSector = 512;
        Drive.FirstSector = AFirstSector;
        Drive.SectorsCount = static_cast<int64_t>(std::filesystem::file_size(FPath) / 512) - AFirstSector;
        return Drives->Add(Drive, false);
    }

private:
    std::filesystem::path FPath;
};

TEST_F(TXFSTest, VolumeStartFromASuperblockCopy)
{
    TTempDir Folder;
    // A copy in group 3 of 4 groups of 65,536 blocks of 4,096 bytes lies 1,572,864 sectors into
    // the volume; the volume itself starts 2,048 sectors into the parent.
    constexpr int64_t cStart = 2048;
    constexpr int64_t cCopy = cStart + 1572864;
    TImageDrive Image(Folder.Path() / "disk.img", (cCopy + 16) * 512);
    TBytes Header(512, 0);
    PutText(Header, 0, "XAGF");
    struct TCase
    {
        const char* Name;
        uint32_t Group;
        bool Signature;
        int64_t FirstSector;
        int64_t SuperBlockSector;
        bool Copy;
    };
    const TCase Cases[] = {
        {"group 3", 3, true, cStart, 1572864, true},
        {"group equal to the count", 4, true, cCopy, 0, false},
        {"no header signature", 3, false, cCopy, 0, false},
        {"group 0", 0, true, cCopy, 0, false},
    };
    const int32_t Parent = Image.Add();
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        PutBE(Header, 8, Case.Group, 4);
        Header[0] = Case.Signature ? 'X' : 'Y';
        Image.Write((cCopy + 1) * 512, Header);
        TDriveInfo Found = InfoOf(TSuperBlock());
        bool Copy = !Case.Copy;
        XFS->GetFirstSectorFromSuperBlock(&Drives->List[static_cast<size_t>(Parent)], &Found, cCopy, Copy);
        EXPECT_EQ(Found.FirstSector, Case.FirstSector);
        EXPECT_EQ(Found.XFSInfo.SuperBlockSector, Case.SuperBlockSector);
        EXPECT_EQ(Copy, Case.Copy);
    }
}

// ---------------------------------------------------------------------------------------------
// Addressing and inode cores
// ---------------------------------------------------------------------------------------------

TEST_F(TXFSTest, BlockAndInodeNumbersToSectors)
{
    TDriveInfo Drive;
    Drive.BytesPerSector = 512;
    TXFSInfo& Info = Drive.XFSInfo;
    Info.BlockSize = 4096;
    Info.AGSize = 50000;
    Info.AGCount = 8;
    Info.TotalBlockCount = 100000;
    Info.BlockRelativePart = 16;
    Info.InodeSize = 256;
    Info.InodesPerBlock = 16;
    Info.InodeRelativePart = 20;
    int64_t Sector = 0;
    EXPECT_FALSE(XFS->BlockNumberToSectorNumber(&Drive, 0x30005, Sector)) << "linear 150,005 lies past the end";
    EXPECT_FALSE(XFS->BlockNumberToSectorNumber(&Drive, 0x1C350, Sector)) << "linear 100,000 is the block count";
    Info.TotalBlockCount = 400000;
    ASSERT_TRUE(XFS->BlockNumberToSectorNumber(&Drive, 0x30005, Sector));
    EXPECT_EQ(Sector, 150005 * 8);
    ASSERT_TRUE(XFS->BlockNumberToSectorNumber(&Drive, 0x1C350, Sector));
    EXPECT_EQ(Sector, 100000 * 8);

    struct TCase
    {
        const char* Name;
        uint32_t BlockSize;
        uint16_t InodeSize;
        int64_t Inode;
        bool Located;
        int64_t Sector;
        int32_t Count;
        int32_t Offset;
    };
    const TCase Cases[] = {
        {"256-byte inode at offset 256", 4096, 256, 1, true, 0, 1, 256},
        // Blocks of 256 bytes put inode 1 (one a block) at byte 256.
        {"512-byte inode at offset 256", 256, 512, 1, true, 0, 2, 256},
        {"an inode in the second sector", 4096, 256, 2, true, 1, 1, 0},
        {"an inode beyond the last group", 4096, 256, int64_t(8) << 20, false, 0, 0, 0},
        {"an inode whose group number only fits in 64 bits", 4096, 256, (int64_t(1) << 52) + 1, false, 0, 0, 0},
    };
    uint32_t Group = 0;
    int64_t Relative = 0;
    int32_t Count = 0;
    int32_t Offset = 0;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Info.BlockSize = Case.BlockSize;
        Info.InodeSize = Case.InodeSize;
        Info.InodesPerBlock = static_cast<uint16_t>(std::max<uint32_t>(1, Case.BlockSize / Case.InodeSize));
        const bool Located = XFS->InodeNumberToSectorNumber(&Drive, Case.Inode, Group, Relative, Sector, Count, Offset);
        EXPECT_EQ(Located, Case.Located);
        if (!Located)
            continue;
        EXPECT_EQ(Sector, Case.Sector);
        EXPECT_EQ(Count, Case.Count);
        EXPECT_EQ(Offset, Case.Offset);
    }
    Info.BlockSize = 4096;
    Info.InodeSize = 512;
    Info.InodesPerBlock = 8;

    // On a volume of more than 2^32 blocks an inode of a high group lands where its group starts.
    Info.AGSize = 1u << 30;
    Info.BlockRelativePart = 30;
    Info.InodeRelativePart = 33;
    Info.AGCount = 16;
    Info.TotalBlockCount = int64_t(16) << 30;
    ASSERT_TRUE(XFS->InodeNumberToSectorNumber(&Drive, (int64_t(9) << 33) + 8, Group, Relative, Sector, Count, Offset));
    EXPECT_EQ(Group, 9u);
    EXPECT_EQ(Sector, ((int64_t(9) << 30) + 1) * 8);
}

TEST_F(TXFSTest, InodeCoreTimesAndVersions)
{
    struct TCase
    {
        const char* Name;
        uint8_t Version;
        bool BigTimeVolume;
        uint64_t Flags2;
        std::function<void(TBytes&)> Times;
        int64_t InodeNumber;
        TDateTime Modified;
        TDateTime Created;
        int64_t ForkAt;
    };
    const TDateTime Change = EncodeDateTime(2020, 1, 2, 3, 4, 5);
    const TDateTime Birth = EncodeDateTime(2021, 6, 7, 8, 9, 10);
    const auto Classic = [](TBytes& B, size_t AAt, uint32_t ASeconds, uint32_t ANanoseconds) {
        PutBE(B, AAt, ASeconds, 4);
        PutBE(B, AAt + 4, ANanoseconds, 4);
    };
    const auto Big = [](TBytes& B, size_t AAt, int64_t ASeconds, uint32_t ANanoseconds) {
        PutBE(B, AAt, static_cast<uint64_t>(ASeconds + (int64_t(1) << 31)) * 1000000000u + ANanoseconds, 8);
    };
    const uint32_t ChangeSeconds = static_cast<uint32_t>(DateTimeToUnixTime(Change) + 0.5);
    const uint32_t BirthSeconds = static_cast<uint32_t>(DateTimeToUnixTime(Birth) + 0.5);
    const TCase Cases[] = {
        {"version 2 takes the change time as creation", 2, false, 0,
         [&](TBytes& B) {
             Classic(B, 40, 1, 999999999);
             Classic(B, 48, ChangeSeconds, 0);
         },
         0, EncodeDateTime(1970, 1, 1, 0, 0, 2), Change, 100},
        {"0 seconds is no date", 3, false, 0,
         [&](TBytes& B) {
             Classic(B, 40, 0, 5000000);
             Classic(B, 144, BirthSeconds, 0);
         },
         777, 0, Birth, 176},
        {"big time stamps", 3, true, 0x8,
         [&](TBytes& B) {
             Big(B, 40, ChangeSeconds, 250000000);
             Big(B, 144, BirthSeconds, 0);
         },
         777, Change + 250.0 / 86400000, Birth, 176},
        {"big time stamps need the volume's feature", 3, false, 0x8,
         [&](TBytes& B) {
             Classic(B, 40, ChangeSeconds, 0);
             Classic(B, 144, BirthSeconds, 0);
         },
         777, Change, Birth, 176},
        {"big time stamps need the inode's flag", 3, true, 0,
         [&](TBytes& B) {
             Classic(B, 40, ChangeSeconds, 0);
             Classic(B, 144, BirthSeconds, 0);
         },
         777, Change, Birth, 176},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Inode(512, 0);
        PutBE(Inode, 0, 0x494E, 2);        // signature
        PutBE(Inode, 2, 0100644, 2);       // regular file
        Inode[4] = Case.Version;           // version
        Inode[5] = 2;                      // extents
        PutBE(Inode, 56, 12345, 8);        // size
        PutBE(Inode, 76, 1, 4);            // extents
        Inode[82] = 3;                     // attribute fork at 24
        PutBE(Inode, 120, Case.Flags2, 8); // flags2
        PutBE(Inode, 152, 777, 8);         // inode number (version 3)
        Case.Times(Inode);
        TXFS::TInodeCore Core;
        int64_t Position = 0;
        ASSERT_TRUE(XFS->ParseInodeCore(Inode, Position, Core, boBigEndian, Case.BigTimeVolume));
        EXPECT_EQ(Position, Case.ForkAt);
        EXPECT_EQ(Core.InodeNumber, Case.InodeNumber);
        EXPECT_EQ(Core.FileType, TXFS::ftRegularFile);
        EXPECT_EQ(Core.Size, 12345);
        EXPECT_EQ(Core.ExtAttrOffset, 24);
        EXPECT_NEAR(Core.dtModified, Case.Modified, 1e-9);
        EXPECT_NEAR(Core.dtCreated, Case.Created, 1e-9);
    }
    TBytes Short(82, 0);
    PutBE(Short, 0, 0x494E, 2);
    TXFS::TInodeCore Core;
    int64_t Position = 0;
    EXPECT_FALSE(XFS->ParseInodeCore(Short, Position, Core, boBigEndian)) << "the core needs 83 bytes";
}

// ---------------------------------------------------------------------------------------------
// Extent records
// ---------------------------------------------------------------------------------------------

TEST_F(TXFSTest, ExtentListsWithHolesAndUnknownCounts)
{
    TDriveInfo Drive = InfoOf(TSuperBlock());
    struct TRecord
    {
        uint64_t Offset, Block, Count;
        bool Unwritten;
    };
    struct TCase
    {
        const char* Name;
        std::vector<TRecord> Records;
        int64_t Count;
        bool FillHoles;
        std::vector<TXFS::TExtent> Expected;
    };
    const TCase Cases[] = {
        {"holes filled", {{0, 100, 4, false}, {10, 200, 2, false}}, 2, true, {{100, 4}, {0, 6}, {200, 2}}},
        {"holes not filled", {{0, 100, 4, false}, {10, 200, 2, false}}, 2, false, {{100, 4}, {200, 2}}},
        {"a leading hole", {{3, 100, 1, false}}, 1, true, {{0, 3}, {100, 1}}},
        {"unwritten kept", {{0, 100, 4, true}}, 1, true, {{100, 4, true}}},
        {"a count of 0 ends the list",
         {{0, 100, 4, false}, {4, 200, 0, false}, {4, 300, 1, false}},
         3,
         true,
         {{100, 4}}},
        {"unknown count: stops at block 0", {{0, 100, 4, false}, {4, 0, 2, false}}, 0, true, {{100, 4}}},
        {"unknown count: stops outside the volume",
         {{0, 100, 4, false}, {4, uint64_t(4) << 16, 2, false}},
         0,
         true,
         {{100, 4}}},
        {"unknown count: a first offset of 128 blocks is rejected", {{128, 100, 4, false}}, 0, true, {}},
        {"unknown count: a first unwritten record is rejected", {{0, 100, 4, true}}, 0, true, {}},
        {"unknown count: a later offset of 128 blocks is a hole",
         {{0, 100, 4, false}, {128, 200, 1, false}},
         0,
         true,
         {{100, 4}, {0, 124}, {200, 1}}},
        {"a count beyond the buffer", {{0, 100, 4, false}}, int64_t(1) << 32, true, {{100, 4}}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Buffer(8 + Case.Records.size() * 16, 0xEE);
        for (size_t I = 0; I < Case.Records.size(); ++I) {
            const TRecord& R = Case.Records[I];
            PutExtent(Buffer, 8 + I * 16, R.Offset, R.Block, R.Count, R.Unwritten);
        }
        TXFS::TExtents List;
        XFS->ParseExtentList(&Drive, Buffer, 8, Case.Count, List, Case.FillHoles);
        ASSERT_EQ(List.size(), Case.Expected.size());
        for (size_t I = 0; I < List.size(); ++I) {
            EXPECT_EQ(List[I].Block, Case.Expected[I].Block) << I;
            EXPECT_EQ(List[I].Count, Case.Expected[I].Count) << I;
            EXPECT_EQ(List[I].Unwritten, Case.Expected[I].Unwritten) << I;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Directories
// ---------------------------------------------------------------------------------------------

// A data area entry: inode, name length, name, file type (when AType > 0), tag, padded to 8.
void PutEntry(TBytes& ABuffer, size_t& AAt, uint64_t AInode, const std::string& AName, int AType)
{
    PutBE(ABuffer, AAt, AInode, 8);
    ABuffer.resize(std::max(ABuffer.size(), AAt + 9));
    ABuffer[AAt + 8] = static_cast<uint8_t>(AName.size());
    PutText(ABuffer, AAt + 9, AName);
    size_t Length = 9 + AName.size();
    if (AType > 0) {
        PutBE(ABuffer, AAt + Length, static_cast<uint64_t>(AType), 1);
        ++Length;
    }
    PutBE(ABuffer, AAt + Length, AAt, 2);
    Length = (Length + 2 + 7) / 8 * 8;
    AAt += Length;
}

// A free region over a removed entry: tag and length over the inode's first half.
void PutFreeEntry(TBytes& ABuffer, size_t& AAt, uint32_t AInodeLow, const std::string& AName, int AType,
                  uint16_t ARegion = 0)
{
    const size_t Start = AAt;
    PutEntry(ABuffer, AAt, AInodeLow, AName, AType);
    PutBE(ABuffer, Start, 0xFFFF, 2);
    PutBE(ABuffer, Start + 2, ARegion > 0 ? ARegion : AAt - Start, 2);
}

std::string Names(const TXFS::TFileEntries& AList)
{
    std::string Result;
    for (const TXFS::TFileEntry& Entry : AList) {
        Result += Entry.FileName + (Entry.FileType == TXFS::ftDirectory ? "/" : "") + (Entry.Deleted ? "*" : "") + "=" +
                  std::to_string(Entry.Inode) + " ";
    }
    return Result;
}

TEST_F(TXFSTest, DataBlockEntriesAndRemovedEntries)
{
    TDriveInfo Drive = InfoOf(TSuperBlock());
    struct TCase
    {
        const char* Name;
        bool FileTypes;
        std::function<void(TBytes&, size_t&)> Fill;
        std::string Expected;
        int64_t Owner;
    };
    const TCase Cases[] = {
        {"dot, dotdot and a file by its type byte", true,
         [](TBytes& B, size_t& At) {
             PutEntry(B, At, 500, ".", 2);
             PutEntry(B, At, 128, "..", 2);
             PutEntry(B, At, 501, "a.txt", 1);
         },
         "a.txt=501 ", 500},
        {"without type bytes, by the extension", false,
         [](TBytes& B, size_t& At) {
             PutEntry(B, At, 501, "a.txt", 0);
             PutEntry(B, At, 502, "notes", 0);
             PutEntry(B, At, 503, "archive.backup", 0);
             PutEntry(B, At, 504, "photo.jpeg", 0);
         },
         "a.txt=501 notes/=502 archive.backup/=503 photo.jpeg=504 ", 0},
        {"a removed entry in a free region", true,
         [](TBytes& B, size_t& At) {
             PutEntry(B, At, 501, "a.txt", 1);
             PutFreeEntry(B, At, 0x1234, "photo.jpeg", 1);
         },
         "a.txt=501 photo.jpeg*=4660 ", 0},
        {"a removed entry followed by other bytes is not trusted", true,
         [](TBytes& B, size_t& At) {
             PutFreeEntry(B, At, 0x1234, "photo.jpeg", 1);
             PutBE(B, At, 0x4142434445464748ull, 8);
             At += 16;
         },
         "", 0},
        {"a zero byte in a removed name cuts it", false,
         [](TBytes& B, size_t& At) { PutFreeEntry(B, At, 77, std::string("ab.txt\0xyz", 10), 0); }, "ab.txt*=77 ", 0},
        {"forbidden characters drop a removed name, not a live one", true,
         [](TBytes& B, size_t& At) {
             PutEntry(B, At, 600, "a:b|c.txt", 1);
             PutFreeEntry(B, At, 601, "d:e.txt", 1);
             PutFreeEntry(B, At, 602, "f|g.txt", 1);
             PutFreeEntry(B, At, 603, "wild*?.txt", 1);
         },
         "a:b|c.txt=600 wild*?.txt*=603 ", 0},
        {"high inode bits: kept when live, dropped inside a free region", true,
         [](TBytes& B, size_t& At) {
             PutEntry(B, At, 0x0001000000000005ull, "high.txt", 1);
             // A free region whose first 16 bytes hold no name, then a live-looking entry.
             const size_t Region = At;
             PutBE(B, Region, 0xFFFF, 2);
             At = Region + 16;
             PutEntry(B, At, 0x0001000000000006ull, "in.txt", 1);
             PutBE(B, Region + 2, At - Region, 2);
         },
         "high.txt=281474976710661 ", 0},
        {"dot and dotdot in a free region never become items", true,
         [](TBytes& B, size_t& At) {
             PutFreeEntry(B, At, 9, ".", 2);
             PutFreeEntry(B, At, 9, "..", 2);
         },
         "", 9},
        {"devices and unknown types are dropped, links kept", true,
         [](TBytes& B, size_t& At) {
             PutEntry(B, At, 1, "dev", 3);
             PutEntry(B, At, 2, "link", 7);
             PutEntry(B, At, 3, "odd", 9);
             PutEntry(B, At, 4, "dir", 2);
         },
         "link=2 dir/=4 ", 0},
        {"a free region of length 0 is stepped over", true,
         [](TBytes& B, size_t& At) {
             PutBE(B, At, 0xFFFF0000, 4);
             At += 16;
             PutEntry(B, At, 501, "after.txt", 1);
         },
         "after.txt=501 ", 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Drive.XFSInfo.FlagInodeTypeInDir = Case.FileTypes;
        TBytes Block(64, 0);
        PutText(Block, 0, "XDD3");
        size_t At = 64;
        Case.Fill(Block, At);
        Block.resize(std::max<size_t>(Block.size(), At) + 32, 0);
        int32_t HeaderSize = 0;
        ASSERT_EQ(XFS->GetDirectoryBlockKind(Block, 0, HeaderSize), 2);
        TXFS::TFileEntries List;
        int64_t Owner = 0;
        XFS->ParseDataDirectoryBlock(&Drive, Block, HeaderSize, Owner, List);
        EXPECT_EQ(Names(List), Case.Expected);
        EXPECT_EQ(Owner, Case.Owner);
    }
}

TEST_F(TXFSTest, BlockFormLeafIsCutWhenTheBufferIsOneDirectoryBlock)
{
    // A block-form block with 10 leaf entries: the leaf bytes (eight bytes each, here a name-like
    // pattern) must not be read as entries when the buffer is one directory block, also when a
    // directory block is two file-system blocks.
    for (const uint8_t DirBlockLog : {uint8_t(0), uint8_t(1)}) {
        SCOPED_TRACE(int(DirBlockLog));
        TSuperBlock Super;
        Super.DirBlockLog = DirBlockLog;
        TDriveInfo Drive = InfoOf(Super);
        const size_t Size = 4096u << DirBlockLog;
        TBytes Block(Size, 0);
        PutText(Block, 0, "XDB3");
        size_t At = 64;
        PutEntry(Block, At, 700, "first.txt", 1);
        // Leaf entries that look like an entry named leafname.txt.
        const size_t Leaf = Size - 8 - 10 * 8;
        size_t LeafAt = Leaf;
        PutEntry(Block, LeafAt, 701, "leafname.txt", 1);
        PutBE(Block, Size - 8, 10, 4);
        TXFS::TFileEntries List;
        int64_t Owner = 0;
        XFS->ParseBlockDirectory(&Drive, Block, 64, Owner, List);
        EXPECT_EQ(Names(List), "first.txt=700 ");
    }
}

TEST_F(TXFSTest, ShortFormDirectories)
{
    struct TCase
    {
        const char* Name;
        bool FileTypes;
        bool Wide;
        std::vector<std::pair<std::string, int>> Entries;
        std::string Expected;
    };
    const TCase Cases[] = {
        {"4-byte inode numbers with types",
         true,
         false,
         {{"a.txt", 1}, {"sub", 2}, {"lnk", 7}, {"dev", 3}},
         "a.txt=1000 sub/=1001 lnk=1002 "},
        {"8-byte inode numbers", true, true, {{"a.txt", 1}}, "a.txt=1000 "},
        {"without types: photo.jpeg is a folder here",
         false,
         false,
         {{"photo.jpeg", 0}, {"a.txt", 0}},
         "photo.jpeg/=1000 a.txt=1001 "},
        {"crafted dot entries are no items", true, false, {{".", 2}, {"..", 2}, {"b.txt", 1}}, "b.txt=1002 "},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const size_t Width = Case.Wide ? 8 : 4;
        TBytes Fork;
        Fork.push_back(static_cast<uint8_t>(Case.Entries.size())); // count
        Fork.push_back(Case.Wide ? 1 : 0);                         // 8-byte count
        PutBE(Fork, 2, 128, static_cast<int>(Width));              // parent
        uint64_t Inode = 1000;
        for (const auto& [Name, Type] : Case.Entries) {
            Fork.push_back(static_cast<uint8_t>(Name.size())); // name length
            Fork.push_back(0);                                 // offset
            Fork.push_back(0x30);
            Fork.insert(Fork.end(), Name.begin(), Name.end());
            if (Case.FileTypes)
                Fork.push_back(static_cast<uint8_t>(Type));
            PutBE(Fork, Fork.size(), Inode++, static_cast<int>(Width));
        }
        TXFS::TFileEntries List;
        XFS->ParseShortFormDirectory(Fork, 0, Case.FileTypes, TXFS::TInodeCore(), List);
        EXPECT_EQ(Names(List), Case.Expected);
    }
}

// ---------------------------------------------------------------------------------------------
// File data on a hand-made sparse volume
// ---------------------------------------------------------------------------------------------

// One group of 2^22 blocks of 4,096 bytes (16 GiB, sparse), 512-byte inodes; the root (inode 8,
// block 1) is an empty short-form folder; files get inodes 16, 17, ... (block 2).
class TCraftedVolume
{
public:
    explicit TCraftedVolume(const std::filesystem::path& APath, uint64_t AAllocatedInodes = 64)
        : FImage(APath, int64_t(1) << 34)
    {
        TSuperBlock Super;
        Super.Blocks = uint64_t(1) << 22;
        Super.AGBlocks = 1u << 22;
        Super.AGCount = 1;
        Super.AGBlocksLog = 22;
        Super.RootInode = 8;
        Super.Incompatible = 0x1;
        TBytes Bytes = Super.Bytes();
        PutBE(Bytes, 128, AAllocatedInodes, 8);
        FImage.Write(0, Bytes);
        SetRoot({});
    }
    // The root folder in short form: (name, inode) pairs, all regular files.
    void SetRoot(const std::vector<std::pair<std::string, uint32_t>>& AEntries)
    {
        std::vector<std::tuple<std::string, uint32_t, uint8_t>> Typed;
        for (const auto& [Name, Number] : AEntries)
            Typed.emplace_back(Name, Number, 1);
        SetRootEntries(Typed);
    }
    // The same with the entries' file-type bytes (1 file, 2 folder).
    void SetRootEntries(const std::vector<std::tuple<std::string, uint32_t, uint8_t>>& AEntries)
    {
        TBytes Root = Inode(040755, 1, 6);
        size_t At = 176;
        Root[At++] = static_cast<uint8_t>(AEntries.size()); // count
        Root[At++] = 0;                                     // 4-byte inode numbers
        PutBE(Root, At, 8, 4);                              // parent
        At += 4;
        for (const auto& [Name, Number, Type] : AEntries) {
            Root[At++] = static_cast<uint8_t>(Name.size()); // name length
            PutBE(Root, At, 0x60, 2);                       // offset
            At += 2;
            PutText(Root, At, Name);
            At += Name.size();
            Root[At++] = Type; // file type
            PutBE(Root, At, Number, 4);
            At += 4;
        }
        FImage.Write(4096, Root);
    }
    // A folder of one extent of one directory block at ABlock; its inode number.
    int64_t AddDirectory(int64_t ABlock)
    {
        TBytes B = Inode(040755, 2, 4096, 1);
        PutExtent(B, 176, 0, static_cast<uint64_t>(ABlock), 1);
        const int64_t Number = FNextInode++;
        FImage.Write(2 * 4096 + (Number - 16) * 512, B);
        return Number;
    }
    // A file whose data fork is a B-tree root of level ARootLevel with one child, the node at
    // ANode of level ANodeLevel holding the extents (ARecords as its record count).
    int64_t AddBtreeFile(int64_t ASize, int64_t ANode, int ARootLevel, int ANodeLevel, int ARecords,
                         const std::vector<std::array<uint64_t, 3>>& AExtents)
    {
        TBytes B = Inode(0100644, 3, ASize, static_cast<uint32_t>(AExtents.size()));
        PutBE(B, 176, static_cast<uint64_t>(ARootLevel), 2);                         // level
        PutBE(B, 178, 1, 2);                                                         // records
        PutBE(B, 180, 0, 8);                                                         // key: file offset 0
        PutBE(B, 180 + ((512 - 176 - 4) / 16) * 8, static_cast<uint64_t>(ANode), 8); // pointer
        const int64_t Number = FNextInode++;
        FImage.Write(2 * 4096 + (Number - 16) * 512, B);
        TBytes Node(4096, 0);
        PutText(Node, 0, "BMA3");
        PutBE(Node, 4, static_cast<uint64_t>(ANodeLevel), 2);
        PutBE(Node, 6, static_cast<uint64_t>(ARecords), 2);
        for (size_t I = 0; I < AExtents.size(); ++I)
            PutExtent(Node, 72 + I * 16, AExtents[I][0], AExtents[I][1], AExtents[I][2]);
        FImage.Write(ANode * 4096, Node);
        return Number;
    }
    static TBytes Inode(uint32_t AMode, uint8_t AFormat, int64_t ASize, uint32_t AExtents = 0)
    {
        TBytes B(512, 0);
        PutBE(B, 0, 0x494E, 2); // signature
        PutBE(B, 2, AMode, 2);  // mode
        B[4] = 3;               // version
        B[5] = AFormat;         // data fork format
        PutBE(B, 56, static_cast<uint64_t>(ASize), 8);
        PutBE(B, 76, AExtents, 4); // extents
        return B;
    }
    // A regular file of extents (file offset, block, count, unwritten); its inode number.
    int64_t AddFile(int64_t ASize, const std::vector<std::array<uint64_t, 4>>& AExtents, int64_t ACountField = -1)
    {
        TBytes B = Inode(0100644, 2, ASize, static_cast<uint32_t>(ACountField >= 0 ? ACountField : AExtents.size()));
        for (size_t I = 0; I < AExtents.size(); ++I)
            PutExtent(B, 176 + I * 16, AExtents[I][0], AExtents[I][1], AExtents[I][2], AExtents[I][3] != 0);
        const int64_t Number = FNextInode++;
        FImage.Write(2 * 4096 + (Number - 16) * 512, B);
        return Number;
    }
    // A symbolic link whose target is kept in the inode; its inode number.
    int64_t AddLink(const std::string& ATarget)
    {
        TBytes B = Inode(0120777, 1, static_cast<int64_t>(ATarget.size()));
        PutText(B, 176, ATarget);
        const int64_t Number = FNextInode++;
        FImage.Write(2 * 4096 + (Number - 16) * 512, B);
        return Number;
    }
    void WriteBlock(int64_t ABlock, uint8_t AFill) { FImage.Write(ABlock * 4096, TBytes(4096, AFill)); }
    TImageDrive& Image() { return FImage; }

private:
    TImageDrive FImage;
    int64_t FNextInode = 16;
};

TEST_F(TXFSTest, FileDataHolesUnwrittenBlocksAndTrailingHoles)
{
    TTempDir Folder;
    TCraftedVolume Volume(Folder.Path() / "crafted.img");
    for (int64_t Block = 100; Block < 112; ++Block)
        Volume.WriteBlock(Block, static_cast<uint8_t>(Block));
    Volume.WriteBlock(200, 0x5A);
    const int64_t Six = Volume.AddFile(6000, {{0, 100, 2, 0}});
    const int64_t Sparse = Volume.AddFile(12 * 4096, {{0, 101, 1, 0}, {10, 102, 2, 0}});
    const int64_t Unwritten = Volume.AddFile(3 * 4096, {{0, 103, 1, 0}, {1, 200, 2, 1}});
    const int64_t Tail = Volume.AddFile(1048576, {{0, 104, 1, 0}});
    const int64_t Cut = Volume.AddFile(4 * 4096, {{0, 105, 1, 0}}, 3);
    const int64_t Huge = Volume.AddFile(8589930496, {{0, 1000, 2097151, 0}});
    const int64_t Empty = Volume.AddFile(65536, {}, 0);
    const int64_t Link = Volume.AddLink("sub/six.bin");
    const int32_t DriveNumber = Volume.Image().Add();
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(DriveNumber)];
    ASSERT_TRUE(XFS->GetDriveInfo(Drive));

    const auto FileOf = [&](int64_t AInode, int64_t ASize) {
        TFile File;
        Files->ClearInfo(File.FileInfo, DriveNumber);
        File.FileInfo.blnFolder = false;
        File.FileInfo.FirstCluster = AInode;
        File.FileInfo.aSize = ASize;
        return File;
    };
    const auto Block = [](uint8_t AFill, size_t ACount = 4096) { return TBytes(ACount, AFill); };
    const auto Join = [](std::initializer_list<TBytes> AParts) {
        TBytes Result;
        for (const TBytes& Part : AParts)
            Result.insert(Result.end(), Part.begin(), Part.end());
        return Result;
    };
    struct TCase
    {
        const char* Name;
        int64_t Inode;
        int64_t Size;
        int64_t Start;
        int64_t Length;
        TBytes Expected;
    };
    const std::string Target = "sub/six.bin";
    // In this order: each file's map follows another file's (a link's data is its target).
    const TCase Cases[] = {
        {"a link's target", Link, 11, 0, 100, TBytes(Target.begin(), Target.end())},
        {"6,000 bytes from 5,000", Six, 6000, 5000, 65536, Block(101, 1000)},
        {"from the file's end", Six, 6000, 6000, 100, {}},
        {"size 0", Six, 0, 0, 100, {}},
        {"holes read as zeros", Sparse, 12 * 4096, 0, 12 * 4096,
         Join({Block(101), Block(0, 9 * 4096), Block(102), Block(103)})},
        {"unwritten blocks read as zeros", Unwritten, 3 * 4096, 0, 3 * 4096, Join({Block(103), Block(0, 8192)})},
        {"a trailing hole of a complete list", Tail, 1048576, 0, 1048576, Join({Block(104), Block(0, 1044480)})},
        {"a list cut short ends the data", Cut, 4 * 4096, 0, 4 * 4096, Block(105)},
        {"no extents at all", Empty, 65536, 0, 65536, Block(0, 65536)},
        {"a link after a file", Link, 11, 4, 100, TBytes(Target.begin() + 4, Target.end())},
        {"a file after a link", Six, 6000, 0, 3, Block(100, 3)},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Result;
        XFS->GetFileData(Drive, Result, FileOf(Case.Inode, Case.Size), Case.Start, Case.Length, 0);
        EXPECT_EQ(Result.size(), Case.Expected.size());
        EXPECT_TRUE(Result == Case.Expected);
    }

    EXPECT_EQ(XFS->GetSizeOnDisk(FileOf(Huge, 8589930496)), 8589930496);
    EXPECT_EQ(XFS->GetSizeOnDisk(FileOf(Sparse, 12 * 4096)), 3 * 4096) << "only the allocated extents";
    EXPECT_EQ(XFS->GetSizeOnDisk(FileOf(Unwritten, 3 * 4096)), 3 * 4096) << "unwritten blocks are allocated";
    TFile Gone = FileOf(Sparse, 77);
    Gone.FileInfo.aDriveNumber = 99;
    EXPECT_EQ(XFS->GetSizeOnDisk(Gone), 77);

    TFileFragments Fragments;
    XFS->GetFileFragments(FileOf(Sparse, 12 * 4096), Fragments);
    ASSERT_EQ(Fragments.size(), 3u);
    EXPECT_EQ(Fragments[0].FirstSectorInDrive, 101 * 8);
    EXPECT_EQ(Fragments[1].FirstSectorInDrive, -1);
    EXPECT_EQ(Fragments[1].FirstSectorInFile, 8);
    EXPECT_EQ(Fragments[1].SectorCount, 72);
    EXPECT_EQ(Fragments[2].FirstSectorInDrive, 102 * 8);
    EXPECT_EQ(Fragments[2].SectorCount, 16);
    // Extents past the file's end have a sector count of 0.
    XFS->GetFileFragments(FileOf(Sparse, 4096), Fragments);
    ASSERT_EQ(Fragments.size(), 3u);
    EXPECT_EQ(Fragments[1].SectorCount, 0);
    EXPECT_EQ(Fragments[2].SectorCount, 0);

    // The same inode on another drive is read again: a second volume whose block 100 differs.
    TCraftedVolume Other(Folder.Path() / "other.img");
    Other.WriteBlock(100, 0x77);
    Other.WriteBlock(101, 0x78);
    Other.AddFile(6000, {{0, 100, 2, 0}});
    const int32_t OtherNumber = Other.Image().Add();
    PDriveInfo OtherDrive = &Drives->List[static_cast<size_t>(OtherNumber)];
    Drive = &Drives->List[static_cast<size_t>(DriveNumber)];
    ASSERT_TRUE(XFS->GetDriveInfo(OtherDrive));
    TBytes First;
    TBytes Second;
    XFS->GetFileData(Drive, First, FileOf(Six, 6000), 0, 10, 0);
    XFS->GetFileData(OtherDrive, Second, FileOf(Six, 6000), 0, 10, 0);
    EXPECT_EQ(First, Block(100, 10));
    EXPECT_EQ(Second, Block(0x77, 10));
}

// Small files that lie one after another are read through a window of the volume: each reads
// its own bytes in any order and in any pieces, also next to the end of the drive.
TEST_F(TXFSTest, SmallFilesReadTheirOwnBytesInAnyOrder)
{
    TTempDir Folder;
    TCraftedVolume Volume(Folder.Path() / "crafted.img");
    constexpr int64_t cLast = (int64_t(1) << 22) - 1;
    struct TPlaced
    {
        int64_t Inode;
        int64_t Size;
        TBytes Expected;
    };
    std::vector<TPlaced> Placed;
    // Two blocks each, a gap of one block after every fifth (5.6 MiB, several windows of the
    // device, with files and pieces across their ends); the last two next to the drive's end.
    constexpr int cCount = 640;
    int64_t Block = 300;
    for (int I = 0; I < cCount; ++I) {
        if (I == cCount - 2)
            Block = cLast - 3;
        const auto Fill = static_cast<uint8_t>(I * 3 + 1);
        Volume.WriteBlock(Block, Fill);
        Volume.WriteBlock(Block + 1, static_cast<uint8_t>(Fill + 1));
        const int64_t Size = 8192 - 97 * (I % 42);
        TBytes Expected(static_cast<size_t>(Size), Fill);
        std::fill(Expected.begin() + 4096, Expected.end(), static_cast<uint8_t>(Fill + 1));
        Placed.push_back({Volume.AddFile(Size, {{0, static_cast<uint64_t>(Block), 2, 0}}), Size, Expected});
        Block += I % 5 == 4 ? 3 : 2;
    }
    const int32_t DriveNumber = Volume.Image().Add();
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(DriveNumber)];
    ASSERT_TRUE(XFS->GetDriveInfo(Drive));
    const auto Read = [&](const TPlaced& AFile, int64_t APiece) {
        TFile File;
        Files->ClearInfo(File.FileInfo, DriveNumber);
        File.FileInfo.blnFolder = false;
        File.FileInfo.FirstCluster = AFile.Inode;
        File.FileInfo.aSize = AFile.Size;
        TBytes Result;
        for (int64_t At = 0; At < AFile.Size; At += APiece) {
            TBytes Piece;
            XFS->GetFileData(Drive, Piece, File, At, APiece, 0);
            Result.insert(Result.end(), Piece.begin(), Piece.end());
        }
        return Result;
    };
    std::vector<size_t> Forward(Placed.size());
    std::iota(Forward.begin(), Forward.end(), size_t(0));
    std::vector<size_t> Backward(Forward.rbegin(), Forward.rend());
    std::vector<size_t> Alternate;
    for (size_t I = 0; I < Placed.size(); I += 2)
        Alternate.insert(Alternate.end(), {I + 1 < Placed.size() ? I + 1 : I, I});
    struct TOrder
    {
        const char* Name;
        const std::vector<size_t>& Order;
        int64_t Piece;
    };
    const TOrder Orders[] = {{"in order, whole", Forward, 131072},
                             {"in order, in pieces of 3,000 bytes", Forward, 3000},
                             {"backwards", Backward, 131072},
                             {"pairs swapped", Alternate, 5000}};
    for (const TOrder& Order : Orders) {
        SCOPED_TRACE(Order.Name);
        for (size_t I : Order.Order) {
            SCOPED_TRACE(I);
            EXPECT_TRUE(Read(Placed[I], Order.Piece) == Placed[I].Expected);
        }
    }
}

// Extents that continue each other on the volume are read in one request, up to 1 MiB; extents
// with a block between them, in the other order, with a hole or preallocated blocks between them
// are not joined. Each file reads its own bytes. XFS merges such extents when it writes them, so
// the volume is made by hand.
TEST_F(TXFSTest, ExtentsThatContinueEachOtherAreReadInOneRequest)
{
    TTempDir Folder;
    TCraftedVolume Volume(Folder.Path() / "crafted.img");
    using TExtents = std::vector<std::array<uint64_t, 4>>;
    struct TCase
    {
        const char* Name;
        // Volume blocks relative to the case's first block.
        TExtents Extents;
        int64_t Requests;
    };
    const TCase Cases[] = {
        {"two extents that continue each other", {{0, 0, 40, 0}, {40, 40, 40, 0}}, 1},
        {"a block between them on the volume", {{0, 0, 40, 0}, {40, 41, 40, 0}}, 2},
        {"the second before the first on the volume", {{0, 40, 40, 0}, {40, 0, 40, 0}}, 2},
        {"a hole between them in the file", {{0, 0, 40, 0}, {50, 40, 40, 0}}, 2},
        {"the second preallocated", {{0, 0, 40, 0}, {40, 40, 40, 1}}, 1},
        {"four that continue each other, 2 MiB",
         {{0, 0, 128, 0}, {128, 128, 128, 0}, {256, 256, 128, 0}, {384, 384, 128, 0}},
         2},
    };
    struct TPlaced
    {
        int64_t Inode;
        int64_t Size;
        int64_t First;
        TBytes Expected;
    };
    std::vector<TPlaced> Placed;
    int64_t First = 1000;
    for (const TCase& Case : Cases) {
        TExtents Extents = Case.Extents;
        uint64_t End = 0;
        for (auto& Extent : Extents) {
            for (uint64_t K = 0; K < Extent[2]; ++K)
                Volume.WriteBlock(First + static_cast<int64_t>(Extent[1] + K),
                                  static_cast<uint8_t>((Placed.size() * 64 + Extent[1] + K) % 251 + 1));
            Extent[1] += static_cast<uint64_t>(First);
            End = std::max(End, Extent[0] + Extent[2]);
        }
        const int64_t Size = static_cast<int64_t>(End) * 4096 - 100;
        TBytes Expected(static_cast<size_t>(Size), 0);
        for (const auto& Extent : Extents) {
            if (Extent[3] != 0)
                continue;
            for (uint64_t K = 0; K < Extent[2]; ++K) {
                const auto Fill = static_cast<uint8_t>((Placed.size() * 64 + Extent[1] - First + K) % 251 + 1);
                const int64_t From = static_cast<int64_t>(Extent[0] + K) * 4096;
                std::fill(Expected.begin() + From, Expected.begin() + std::min(Size, From + 4096), Fill);
            }
        }
        Placed.push_back({Volume.AddFile(Size, Extents), Size, First, Expected});
        First += 1000;
    }
    const int32_t DriveNumber = Volume.Image().Add();
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(DriveNumber)];
    ASSERT_TRUE(XFS->GetDriveInfo(Drive));
    std::mutex Lock;
    std::vector<std::pair<int64_t, int64_t>> Requests;
    General->SetDeviceHooks(
        {.OnOpen = {}, .OnRead = {}, .OnRequest = [&](const std::string&, int64_t AOffset, int64_t ALength) {
             std::lock_guard Guard(Lock);
             Requests.emplace_back(AOffset, ALength);
         }});
    for (size_t I = 0; I < Placed.size(); ++I) {
        SCOPED_TRACE(Cases[I].Name);
        TFile File;
        Files->ClearInfo(File.FileInfo, DriveNumber);
        File.FileInfo.blnFolder = false;
        File.FileInfo.FirstCluster = Placed[I].Inode;
        File.FileInfo.aSize = Placed[I].Size;
        Requests.clear();
        TBytes Data;
        XFS->GetFileData(Drive, Data, File, 0, Placed[I].Size, 0);
        EXPECT_TRUE(Data == Placed[I].Expected);
        const int64_t Begin = Placed[I].First * 4096;
        const int64_t OfData = std::count_if(Requests.begin(), Requests.end(), [&](const auto& ARequest) {
            return ARequest.first < Begin + 1000 * 4096 && ARequest.first + ARequest.second > Begin;
        });
        EXPECT_EQ(OfData, Cases[I].Requests);
    }
    General->SetDeviceHooks({});
}

TEST_F(TXFSTest, BtreeDataForks)
{
    TTempDir Folder;
    TCraftedVolume Volume(Folder.Path() / "crafted.img");
    Volume.WriteBlock(100, 1);
    Volume.WriteBlock(101, 2);
    struct TCase
    {
        const char* Name;
        int RootLevel;
        int NodeLevel;
        int Records;
        bool Read;
    };
    const TCase Cases[] = {
        {"a leaf below the root", 1, 0, 2, true},
        {"a leaf that claims 0 records is read as a list of unknown length", 1, 0, 0, true},
        {"a child of the root's level is not followed", 1, 1, 2, false},
        {"a child of a higher level is not followed", 1, 2, 2, false},
    };
    std::vector<int64_t> Inodes;
    for (size_t I = 0; I < std::size(Cases); ++I)
        Inodes.push_back(Volume.AddBtreeFile(3 * 4096, 50 + static_cast<int64_t>(I), Cases[I].RootLevel,
                                             Cases[I].NodeLevel, Cases[I].Records, {{0, 100, 1}, {2, 101, 1}}));
    const int32_t DriveNumber = Volume.Image().Add();
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(DriveNumber)];
    ASSERT_TRUE(XFS->GetDriveInfo(Drive));
    for (size_t I = 0; I < std::size(Cases); ++I) {
        SCOPED_TRACE(Cases[I].Name);
        TFile File;
        Files->ClearInfo(File.FileInfo, DriveNumber);
        File.FileInfo.FirstCluster = Inodes[I];
        File.FileInfo.aSize = 3 * 4096;
        TBytes Data;
        XFS->GetFileData(Drive, Data, File, 0, 3 * 4096, 0);
        TBytes Expected(3 * 4096, 0);
        std::fill_n(Expected.begin(), 4096, uint8_t(1));
        std::fill_n(Expected.begin() + 8192, 4096, uint8_t(2));
        EXPECT_TRUE(Cases[I].Read ? Data == Expected : Data.empty()) << Data.size();
        EXPECT_EQ(XFS->GetSizeOnDisk(File), Cases[I].Read ? 8192 : 0);
    }
}

TEST_F(TXFSTest, AnalysisProgressAndEntriesMetTwice)
{
    struct TCase
    {
        const char* Name;
        uint64_t AllocatedInodes;
        std::vector<std::pair<std::string, uint32_t>> Root;
        std::vector<std::string> Expected;
        size_t Reports;
    };
    const TCase Cases[] = {
        {"an empty root", 64, {}, {}, 3},
        {"no progress without allocated inodes", 0, {}, {}, 2},
        {"an entry met twice is listed once", 64, {{"a.dat", 16}, {"a.dat", 16}, {"b.dat", 17}}, {"a.dat", "b.dat"}, 5},
        {"an inode that cannot be read is listed deleted", 64, {{"far.dat", 1u << 30}}, {"far.dat*"}, 4},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TearDown();
        SetUp();
        TTempDir Folder;
        TCraftedVolume Volume(Folder.Path() / "crafted.img", Case.AllocatedInodes);
        Volume.AddFile(10, {{0, 100, 1, 0}});
        Volume.AddFile(20, {{0, 101, 1, 0}});
        Volume.SetRoot(Case.Root);
        const int32_t DriveNumber = Volume.Image().Add();
        std::vector<double> Progress;
        OnAnalyseProgressChanged = [&](double APosition) { Progress.push_back(APosition); };
        // Twice: the second analysis finds the files of the first in the found-file list.
        for (int Run = 0; Run < 2; ++Run) {
            Progress.clear();
            XFS->AnalyseSystem(DriveNumber);
            EXPECT_EQ(Drives->List[static_cast<size_t>(DriveNumber)].Analysed, aiFull);
            std::vector<std::string> Names;
            for (const TFile& File : Files->List) {
                if (File.FileInfo.aDriveNumber == DriveNumber && File.ParentCluster == cRootCluster)
                    Names.push_back(File.FileInfo.strName + (File.FileInfo.blnDeleted ? "*" : ""));
            }
            EXPECT_EQ(Names, Case.Expected) << "run " << Run;
            ASSERT_FALSE(Progress.empty());
            EXPECT_EQ(Progress.front(), 0);
            EXPECT_EQ(Progress.back(), 1);
            if (Run == 0) {
                EXPECT_EQ(Progress.size(), Case.Reports);
                for (size_t I = 1; I + 1 < Progress.size(); ++I)
                    EXPECT_LE(Progress[I], 0.6);
            }
        }
        OnAnalyseProgressChanged = nullptr;
    }
}

TEST_F(TXFSTest, AFileReadDuringTheWalkLeavesTheWalksReadBlocks)
{
    // Two folders whose extents name the same directory block: within one walk the block is
    // parsed once, so its entry is listed once. Every progress report reads file data, as the
    // preview may while the analysis runs; loading a file's extents (a B-tree fork among them)
    // must not make the walk forget the blocks it has read.
    TTempDir Folder;
    TCraftedVolume Volume(Folder.Path() / "crafted.img");
    Volume.WriteBlock(100, 1);
    Volume.WriteBlock(101, 2);
    const int64_t Plain = Volume.AddFile(4096, {{0, 100, 1, 0}});
    const int64_t Tree = Volume.AddBtreeFile(3 * 4096, 60, 1, 0, 2, {{0, 100, 1}, {2, 101, 1}});
    TBytes Block(4096, 0);
    PutText(Block, 0, "XDD3");
    size_t At = 64;
    PutEntry(Block, At, static_cast<uint64_t>(Plain), "shared.txt", 1);
    Volume.Image().Write(70 * 4096, Block);
    const int64_t First = Volume.AddDirectory(70);
    const int64_t Second = Volume.AddDirectory(70);
    Volume.SetRootEntries({{"one", static_cast<uint32_t>(First), 2}, {"two", static_cast<uint32_t>(Second), 2}});
    const int32_t DriveNumber = Volume.Image().Add();
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(DriveNumber)];
    ASSERT_TRUE(XFS->GetDriveInfo(Drive));
    int32_t Reads = 0;
    OnAnalyseProgressChanged = [&](double) {
        TFile File;
        Files->ClearInfo(File.FileInfo, DriveNumber);
        File.FileInfo.FirstCluster = Reads % 2 == 0 ? Tree : Plain;
        File.FileInfo.aSize = 4096;
        TBytes Data;
        XFS->GetFileData(Drive, Data, File, 0, 4096, 0);
        EXPECT_EQ(Data, TBytes(4096, 1));
        ++Reads;
    };
    XFS->AnalyseSystem(DriveNumber);
    OnAnalyseProgressChanged = nullptr;
    EXPECT_GE(Reads, 5);
    std::vector<std::string> Names;
    for (const TFile& File : Files->List) {
        if (File.FileInfo.aDriveNumber == DriveNumber)
            Names.push_back(File.FileInfo.strName);
    }
    std::sort(Names.begin(), Names.end());
    EXPECT_EQ(Names, (std::vector<std::string>{"one", "shared.txt", "two"}));
}

TEST_F(TXFSTest, NamesStayAsOnDiskAndRecoveredFilesStayInTheChosenFolder)
{
    // Crafted short-form entries: names with a slash (no XFS writes one), "." and "..". The
    // reader keeps the names as they are; only the recovery writer makes them safe for the host.
    TTempDir Folder;
    TCraftedVolume Volume(Folder.Path() / "crafted.img");
    Volume.WriteBlock(100, 0x41);
    const uint32_t Data = static_cast<uint32_t>(Volume.AddFile(4096, {{0, 100, 1, 0}}));
    Volume.SetRootEntries({{"../up.txt", Data, 1}, {"..", Data, 2}, {".", Data, 2}, {"a/b.txt", Data, 1}});
    const int32_t DriveNumber = Volume.Image().Add();
    XFS->AnalyseSystem(DriveNumber);
    std::vector<TFile> Found;
    std::vector<std::string> Names;
    for (const TFile& File : Files->List) {
        if (File.FileInfo.aDriveNumber == DriveNumber) {
            Found.push_back(File);
            Names.push_back(File.FileInfo.strName);
        }
    }
    EXPECT_EQ(Names, (std::vector<std::string>{"../up.txt", "a/b.txt"}));

    const std::filesystem::path Out = Folder.Path() / "out" / "inner";
    TRecoveryFolder Target(Out.string());
    ASSERT_TRUE(Target.IsOpen());
    ContinueRecovery = true;
    for (TFile& File : Found) {
        SCOPED_TRACE(File.FileInfo.strName);
        const TRecoveryResult Result = General->Recovery(Target, File, {{}, File.FileInfo.strName, {}, false});
        EXPECT_EQ(Result.Status, rsWhole);
        ASSERT_EQ(Result.Targets.size(), 1u);
        const std::filesystem::path Written = Result.Targets[0].Path;
        EXPECT_EQ(std::filesystem::weakly_canonical(Written).parent_path(), std::filesystem::weakly_canonical(Out));
        std::ifstream In(Written, std::ios::binary);
        const std::string Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
        EXPECT_EQ(Bytes, std::string(4096, 'A'));
    }
    // Nothing was written beside the chosen folder or above it.
    for (const auto& Item : std::filesystem::recursive_directory_iterator(Folder.Path())) {
        if (Item.is_regular_file() && Item.path().filename() != "crafted.img") {
            EXPECT_EQ(std::filesystem::weakly_canonical(Item.path()).parent_path(),
                      std::filesystem::weakly_canonical(Out))
                << Item.path();
        }
    }
}

TEST_F(TXFSTest, FileDataRunsOnThePreviewThreadBesideTheMainThread)
{
    TTempDir Folder;
    TCraftedVolume Volume(Folder.Path() / "crafted.img");
    for (int64_t Block = 100; Block < 104; ++Block)
        Volume.WriteBlock(Block, static_cast<uint8_t>(Block));
    const int64_t A = Volume.AddFile(2 * 4096, {{0, 100, 2, 0}});
    const int64_t B = Volume.AddFile(2 * 4096, {{0, 102, 2, 0}});
    const int32_t DriveNumber = Volume.Image().Add();
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(DriveNumber)];
    ASSERT_TRUE(XFS->GetDriveInfo(Drive));
    const auto FileOf = [&](int64_t AInode) {
        TFile File;
        Files->ClearInfo(File.FileInfo, DriveNumber);
        File.FileInfo.FirstCluster = AInode;
        File.FileInfo.aSize = 2 * 4096;
        return File;
    };
    bool Wrong = false;
    std::thread Preview([&] {
        TEngineReadLock Lock;
        for (int I = 0; I < 300; ++I) {
            TBytes Data;
            XFS->GetFileData(Drive, Data, FileOf(A), 4096, 4096, 0);
            Wrong = Wrong || Data != TBytes(4096, 101);
        }
    });
    for (int I = 0; I < 300; ++I) {
        TBytes Data;
        XFS->GetFileData(Drive, Data, FileOf(B), 0, 4096, 0);
        EXPECT_EQ(Data, TBytes(4096, 102));
        EXPECT_EQ(XFS->GetSizeOnDisk(FileOf(B)), 8192);
    }
    Preview.join();
    EXPECT_FALSE(Wrong);
}

// ---------------------------------------------------------------------------------------------
// Images made by the tools
// ---------------------------------------------------------------------------------------------

// What xfs_db prints for one command list (TZ=UTC).
std::string XfsDb(const std::filesystem::path& AImage, const std::vector<std::string>& ACommands, bool AExpert = false)
{
    std::string Command = std::string("TZ=UTC xfs_db ") + (AExpert ? "-x" : "-r");
    for (const std::string& C : ACommands)
        Command += " -c '" + C + "'";
    Command += " '" + AImage.string() + "' 2>/dev/null";
    std::string Output;
    RunCommand(Command, &Output);
    return Output;
}

// The number that follows APrefix in AText (the first occurrence), -1 when there is none.
int64_t NumberAfter(const std::string& AText, const std::string& APrefix, size_t AFrom = 0, size_t* AEnd = nullptr)
{
    const size_t At = AText.find(APrefix, AFrom);
    if (At == std::string::npos)
        return -1;
    size_t End = At + APrefix.size();
    int64_t Value = 0;
    bool Digits = false;
    while (End < AText.size() && std::isdigit(static_cast<unsigned char>(AText[End]))) {
        Value = Value * 10 + (AText[End++] - '0');
        Digits = true;
    }
    if (AEnd != nullptr)
        *AEnd = End;
    return Digits ? Value : -1;
}

// A time as xfs_db prints it under TZ=UTC: "FIELD = Sat Mar  4 10:00:00 2023".
TDateTime XfsDbTime(const std::string& AText, const std::string& AField)
{
    const size_t At = AText.find(AField + " = ");
    if (At == std::string::npos)
        return -1;
    std::istringstream Line(AText.substr(At + AField.size() + 3, 40));
    std::string Weekday, MonthName, Clock;
    int Day = 0, Year = 0, Hour = 0, Minute = 0, Second = 0;
    char Colon = 0;
    Line >> Weekday >> MonthName >> Day >> Hour >> Colon >> Minute >> Colon >> Second >> Year;
    static const std::string Months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const int Month = static_cast<int>(Months.find(MonthName)) / 3 + 1;
    return EncodeDateTime(Year, Month, Day, Hour, Minute, Second);
}

int64_t XfsDbNumber(const std::string& AText, const std::string& AField)
{
    return NumberAfter(AText, AField + " = ");
}

constexpr double cHalfMillisecond = 0.5 / 86400000;

// A time field's seconds and nanoseconds ("FIELD.sec", "FIELD.nsec"), the nanoseconds rounded
// to the millisecond.
TDateTime XfsDbTimeToMilliseconds(const std::string& AText, const std::string& AField)
{
    const int64_t Nanoseconds = XfsDbNumber(AText, AField + ".nsec");
    return XfsDbTime(AText, AField + ".sec") + static_cast<double>((Nanoseconds + 500000) / 1000000) / 86400000;
}

// The inode number of a path, as xfs_db's stack names it ("inode N, dir inode ...").
int64_t XfsDbInode(const std::filesystem::path& AImage, const std::string& APath)
{
    return NumberAfter(XfsDb(AImage, {"path " + APath, "stack"}), "\tinode ");
}

// The found files of a drive by path.
// The SHA-256 sum of the bytes, in lower-case hexadecimal digits (as sha256sum writes it).
std::string HexSha256(const TBytes& AData)
{
    sha256_ctx Context;
    sha256_init(&Context);
    sha256_update(&Context, AData.size(), AData.data());
    uint8_t Digest[SHA256_DIGEST_SIZE];
    sha256_digest(&Context, sizeof Digest, Digest);
    std::string Result;
    char Hex[3];
    for (const uint8_t Byte : Digest) {
        std::snprintf(Hex, sizeof Hex, "%02x", Byte);
        Result += Hex;
    }
    return Result;
}

// The SHA-256 sums of the files that went into a fixture image, by path.
std::map<std::string, std::string> ManifestSums(const std::filesystem::path& AManifest)
{
    std::map<std::string, std::string> Result;
    std::ifstream Manifest(AManifest);
    std::string Line;
    while (std::getline(Manifest, Line)) {
        std::vector<std::string> Fields;
        std::stringstream Stream(Line);
        for (std::string Field; std::getline(Stream, Field, '\t');)
            Fields.push_back(Field);
        if (Line.rfind('#', 0) != 0 && Fields.size() == 8 && Fields[1] == "-")
            Result[Fields[7]] = Fields[5];
    }
    return Result;
}

std::map<std::string, TFile> FilesByPath(const TFileArray& AFiles)
{
    std::map<int64_t, const TFile*> Folders;
    for (const TFile& File : AFiles) {
        if (File.FileInfo.blnFolder)
            Folders[File.FileInfo.FirstCluster] = &File;
    }
    std::map<std::string, TFile> Result;
    for (const TFile& File : AFiles) {
        std::string Path = File.FileInfo.strName;
        int64_t Parent = File.ParentCluster;
        for (int Depth = 0; Parent != cRootCluster && Depth < 64; ++Depth) {
            const auto Found = Folders.find(Parent);
            if (Found == Folders.end()) {
                Path = "?/" + Path;
                break;
            }
            Path = Found->second->FileInfo.strName + "/" + Path;
            Parent = Found->second->ParentCluster;
        }
        Result.emplace(Path, File);
    }
    return Result;
}

class TXFSImageTest : public TXFSTest
{
protected:
    // Mounts an image (one bare volume) and answers its drive number.
    int32_t MountVolume(const std::filesystem::path& AImage)
    {
        std::vector<TMountedVolume> Volumes;
        EXPECT_GE(MountImageVolumes(AImage.string(), Volumes), 0);
        if (Volumes.size() != 1)
            return -1;
        EXPECT_EQ(Drives->List[static_cast<size_t>(Volumes[0].DriveNumber)].FileSystem, fsXFS);
        return Volumes[0].DriveNumber;
    }
    TFileArray Analysed(int32_t ADriveNumber)
    {
        XFS->AnalyseSystem(ADriveNumber);
        TFileArray Result;
        for (const TFile& File : Files->List) {
            if (File.FileInfo.aDriveNumber == ADriveNumber && File.ParentCluster != cPseudoEntryParent)
                Result.push_back(File);
        }
        return Result;
    }
    TFileArray Listed(int32_t ADriveNumber, bool ARootDirOnly = false, const TOnFilesGotten& ACallback = {})
    {
        TFileArray Result;
        XFS->GetFiles(&Drives->List[static_cast<size_t>(ADriveNumber)], Result, ARootDirOnly, ACallback);
        return Result;
    }
};

TEST_F(TXFSImageTest, TimesAndSizesEqualXfsDbInBothFormats)
{
    VELMORA_NEED_TOOL("xfs_db");
    for (const char* Name : {"xfs-v5", "xfs-v4"}) {
        SCOPED_TRACE(Name);
        VELMORA_NEED_FIXTURE_IMAGE(Image, Name);
        const int32_t Drive = MountVolume(Image);
        ASSERT_GE(Drive, 0);
        const TFileArray Found = Analysed(Drive);
        EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].Analysed, aiFull);
        const auto ByPath = FilesByPath(Found);
        EXPECT_EQ(ByPath.size(), 22072u) << "every file, folder and link";
        ASSERT_EQ(ByPath.count("link"), 1u);
        EXPECT_EQ(ByPath.at("link").FileInfo.aSize, 7) << "a link's size is its target's length";
        const bool V5 = std::string(Name) == "xfs-v5";
        for (const char* Path : {"big.bin", "six.bin", "d20000/file_number_19990.dat", "sub/deep/er/c.bin", "d5"}) {
            SCOPED_TRACE(Path);
            ASSERT_EQ(ByPath.count(Path), 1u);
            const TFile& File = ByPath.at(Path);
            const std::string Core = XfsDb(Image, {std::string("path /") + Path, "print"});
            EXPECT_EQ(File.FileInfo.FirstCluster, XfsDbInode(Image, std::string("/") + Path));
            if (!File.FileInfo.blnFolder) {
                EXPECT_EQ(File.FileInfo.aSize, XfsDbNumber(Core, "core.size"));
            }
            // To the millisecond: the reader rounds the nanoseconds, so 0.9998 s past a second
            // is the next second.
            const TDateTime Modified = XfsDbTimeToMilliseconds(Core, "core.mtime");
            EXPECT_NEAR(File.FileInfo.TimeStamp.dtModified, Modified, cHalfMillisecond) << "mtime";
            EXPECT_GT(File.FileInfo.TimeStamp.dtModified, EncodeDateTime(2023, 1, 1))
                << "big time stamps read as two words give 1999";
            EXPECT_NEAR(File.FileInfo.TimeStamp.dtCreated,
                        XfsDbTimeToMilliseconds(Core, V5 ? "v3.crtime" : "core.ctime"), cHalfMillisecond)
                << "crtime";
            EXPECT_EQ(File.FileInfo.TimeStamp.dtAccessed, 0) << "mkfs leaves the access time at 0";
        }
        // The data equal the source: the 6,000-byte file read from 5,000.
        TFile Six = ByPath.at("six.bin");
        TBytes Tail;
        XFS->GetFileData(&Drives->List[static_cast<size_t>(Drive)], Tail, Six, 5000, 65536, 0);
        EXPECT_EQ(Tail.size(), 1000u);

        // The listing equals the analysis.
        const auto ListedByPath = FilesByPath(Listed(Drive));
        EXPECT_EQ(ListedByPath.size(), ByPath.size());
        for (const auto& [Path, File] : ByPath) {
            const auto Other = ListedByPath.find(Path);
            ASSERT_NE(Other, ListedByPath.end()) << Path;
            EXPECT_EQ(Other->second.FileInfo.FirstCluster, File.FileInfo.FirstCluster) << Path;
            EXPECT_EQ(Other->second.FileInfo.aSize, File.FileInfo.aSize) << Path;
            EXPECT_EQ(Other->second.FileInfo.aDriveNumber, Drive) << Path;
        }
        TearDown();
        SetUp();
    }
}

// Files whose inodes share an inode cluster, and files of other clusters between them, each read
// their own bytes (the SHA-256 sums of the files that went into the image), whole and in pieces,
// in orders that come back to a cluster read before: in turn, backwards, and each file again
// after one of another cluster.
TEST_F(TXFSImageTest, FilesOfSharedAndOtherInodeClustersReadTheirOwnBytesInAnyOrder)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "xfs-v5");
    const std::map<std::string, std::string> Sums = ManifestSums(ImageFixture.Manifest);
    const int32_t Drive = MountVolume(Image);
    ASSERT_GE(Drive, 0);
    PDriveInfo Volume = &Drives->List[static_cast<size_t>(Drive)];
    const auto ByPath = FilesByPath(Listed(Drive));
    // Files of d50 (a few clusters of their own), of d2000 (clusters far from them) and of the
    // root, each with data.
    std::vector<std::string> Paths;
    for (int I = 1; I < 50; I += 3)
        Paths.push_back("d50/file_number_" + std::to_string(I) + ".dat");
    for (int I : {7, 1500, 1999})
        Paths.push_back("d2000/file_number_" + std::to_string(I) + ".dat");
    for (const char* Path : {"big.bin", "six.bin", "sub/b.bin", "sub/deep/er/c.bin"})
        Paths.push_back(Path);
    std::map<int64_t, int32_t> PerCluster;
    for (const std::string& Path : Paths) {
        ASSERT_EQ(ByPath.count(Path), 1u) << Path;
        ASSERT_EQ(Sums.count(Path), 1u) << Path;
        ++PerCluster[ByPath.at(Path).FileInfo.FirstCluster / 64];
    }
    ASSERT_GE(PerCluster.size(), 3u) << "files of several inode clusters";
    ASSERT_GE(std::max_element(PerCluster.begin(), PerCluster.end(),
                               [](const auto& A, const auto& B) { return A.second < B.second; })
                  ->second,
              5)
        << "files that share a cluster";
    const auto Read = [&](const std::string& APath, int64_t APiece) {
        const TFile& File = ByPath.at(APath);
        TBytes Result;
        for (int64_t At = 0; At < File.FileInfo.aSize; At += APiece) {
            TBytes Piece;
            XFS->GetFileData(Volume, Piece, File, At, APiece, 0);
            Result.insert(Result.end(), Piece.begin(), Piece.end());
        }
        return HexSha256(Result);
    };
    std::vector<std::string> Backward(Paths.rbegin(), Paths.rend());
    // Each file after one of another cluster, and again after the next file.
    std::vector<std::string> Returning;
    for (size_t I = 0; I + 1 < Paths.size(); ++I)
        Returning.insert(Returning.end(), {Paths[I], Paths[Paths.size() - 1 - I % 4], Paths[I + 1], Paths[I]});
    struct TOrder
    {
        const char* Name;
        const std::vector<std::string>& Order;
        int64_t Piece;
    };
    const TOrder Orders[] = {{"in turn, whole", Paths, 4 << 20},
                             {"backwards, in pieces of 3,000 bytes", Backward, 3000},
                             {"coming back", Returning, 4 << 20},
                             {"coming back, in pieces of 70,000 bytes", Returning, 70000}};
    for (const TOrder& Order : Orders) {
        SCOPED_TRACE(Order.Name);
        for (const std::string& Path : Order.Order)
            EXPECT_EQ(Read(Path, Order.Piece), Sums.at(Path)) << Path;
    }
}

// The files of a volume whose drive record took the place of another volume's (the drives after
// a deleted one move down the drive list) read their own bytes, not the other volume's: both
// images hold the same files under the same inode numbers, in blocks of their own.
TEST_F(TXFSImageTest, AVolumeInTheDriveRecordOfAnotherReadsItsOwnBytes)
{
    VELMORA_NEED_FIXTURE_IMAGE(First, "xfs-v5");
    VELMORA_NEED_FIXTURE_IMAGE(Second, "xfs-v4");
    const std::map<std::string, std::string> Sums = ManifestSums(SecondFixture.Manifest);
    const int32_t FirstVolume = MountVolume(First);
    ASSERT_GE(FirstVolume, 0);
    const auto FirstFiles = FilesByPath(Listed(FirstVolume, true));
    const int32_t SecondVolume = MountVolume(Second);
    ASSERT_GE(SecondVolume, 0);
    const auto SecondFiles = FilesByPath(Listed(SecondVolume, true));
    const std::vector<std::string> Paths = {"a.txt", "big.bin", "six.bin"};
    for (const std::string& Path : Paths) {
        ASSERT_EQ(FirstFiles.count(Path), 1u);
        ASSERT_EQ(SecondFiles.count(Path), 1u);
        ASSERT_EQ(FirstFiles.at(Path).FileInfo.FirstCluster, SecondFiles.at(Path).FileInfo.FirstCluster) << Path;
    }
    const PDriveInfo Slot = &Drives->List[static_cast<size_t>(FirstVolume)];
    TBytes Data;
    XFS->GetFileData(Slot, Data, FirstFiles.at(Paths.front()), 0, 1 << 24, 0);
    const std::string SecondDevice = Drives->List[static_cast<size_t>(SecondVolume)].Drive;
    Drives->Delete(FirstVolume);
    ASSERT_LT(static_cast<size_t>(FirstVolume), Drives->List.size());
    ASSERT_EQ(Slot->Drive, SecondDevice) << "the second volume's record is where the first's was";
    for (const std::string& Path : Paths) {
        SCOPED_TRACE(Path);
        TFile File = SecondFiles.at(Path);
        File.FileInfo.aDriveNumber = FirstVolume;
        XFS->GetFileData(Slot, Data, File, 0, 1 << 24, 0);
        EXPECT_EQ(HexSha256(Data), Sums.at(Path));
    }
}

// A file-data read that fails midway, after the device gave the file's first piece (the result
// cannot grow for the next one, as on a machine out of memory), hands on no data: neither the
// piece read so far nor zeros pass for the file.
TEST_F(TXFSImageTest, AFileDataReadThatFailsMidwayHandsOnNoData)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "xfs-v5");
    const int32_t Drive = MountVolume(Image);
    ASSERT_GE(Drive, 0);
    const auto ByPath = FilesByPath(Listed(Drive, true));
    ASSERT_EQ(ByPath.count("big.bin"), 1u);
    const TFile Big = ByPath.at("big.bin");
    ASSERT_EQ(Big.FileInfo.aSize, 3000000);
    PDriveInfo Volume = &Drives->List[static_cast<size_t>(Drive)];
    TFileFragments Fragments;
    XFS->GetFileFragments(Big, Fragments);
    ASSERT_FALSE(Fragments.empty());
    const int64_t DataStart = (Volume->FirstSector + Fragments.front().FirstSectorInDrive) * 512;

    // The file's data is read in pieces of 1 MiB: the result's room for the second piece is the
    // first allocation of 2 MiB.
    std::atomic<int64_t> DataBytesRead{0};
    General->SetDeviceHooks({nullptr, [&](const std::string&, int64_t AOffset, int64_t ALength) {
                                 if (AOffset + ALength > DataStart && AOffset < DataStart + Big.FileInfo.aSize)
                                     DataBytesRead += ALength;
                                 return true;
                             }});
    TBytes Data(16, 0xEE);
    {
        const largest_allocation::TRefusal Refusal(size_t(2) << 20);
        XFS->GetFileData(Volume, Data, Big, 0, Big.FileInfo.aSize, 0);
        EXPECT_GT(largest_allocation::TRefusal::Count(), 0) << "the read did not fail";
    }
    General->SetDeviceHooks({});
    EXPECT_GE(DataBytesRead.load(), int64_t(1) << 20) << "the failure came before the first piece was read";
    EXPECT_TRUE(Data.empty()) << Data.size() << " bytes handed on";

    // Without the failure the same read hands on the whole file.
    XFS->GetFileData(Volume, Data, Big, 0, Big.FileInfo.aSize, 0);
    EXPECT_EQ(Data.size(), 3000000u);
}

TEST_F(TXFSImageTest, RootOnlyAndCanBreak)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "xfs-v5");
    const int32_t Drive = MountVolume(Image);
    ASSERT_GE(Drive, 0);
    const TFileArray Root = Listed(Drive, true);
    std::set<std::string> Names;
    for (const TFile& File : Root) {
        EXPECT_EQ(File.ParentCluster, cRootCluster);
        Names.insert(File.FileInfo.strName);
        if (File.FileInfo.strName == "big.bin") {
            EXPECT_EQ(File.FileInfo.aSize, 3000000);
            EXPECT_GT(File.FileInfo.TimeStamp.dtModified, EncodeDateTime(2023, 1, 1));
        }
    }
    EXPECT_EQ(Names,
              (std::set<std::string>{"a.txt", "a:b|c.txt", "big.bin", "d2000", "d20000", "d5", "d50", "empty.dat",
                                     "link", "six.bin", "sub", "\u00dcn\u00efc\u00f6d\u00e9-na\u00efve.txt"}));

    // A callback that breaks at d5 (the root's folders come in directory order) stops every
    // descent; the root's remaining entries are still read and passed on.
    std::vector<std::string> Seen;
    const TFileArray Broken = Listed(Drive, false, [&](PDriveInfo, const TFileArray& AFiles, bool& CanBreak) {
        ASSERT_EQ(AFiles.size(), 1u);
        Seen.push_back(AFiles[0].FileInfo.strName);
        if (AFiles[0].FileInfo.strName == "d2000")
            CanBreak = true;
    });
    EXPECT_EQ(Broken.size(), Seen.size());
    std::set<std::string> BrokenNames(Seen.begin(), Seen.end());
    EXPECT_TRUE(std::includes(BrokenNames.begin(), BrokenNames.end(), Names.begin(), Names.end()));
    EXPECT_EQ(std::count_if(Broken.begin(), Broken.end(),
                            [](const TFile& F) { return F.FileInfo.strName == "file_number_1999.dat"; }),
              0)
        << "d2000 was not descended into";
}

TEST_F(TXFSImageTest, ADirectoryLoopIsListedOnceAndNotWalked)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "xfs-cycle");
    const int32_t Drive = MountVolume(Image);
    ASSERT_GE(Drive, 0);
    const int64_t Root = Drives->List[static_cast<size_t>(Drive)].XFSInfo.RootInode;
    for (const bool Analyse : {true, false}) {
        SCOPED_TRACE(Analyse ? "AnalyseSystem" : "GetFiles");
        const TFileArray Found = Analyse ? Analysed(Drive) : Listed(Drive);
        const auto ByPath = FilesByPath(Found);
        EXPECT_EQ(ByPath.size(), 7u) << "top.txt, d5 and its five entries";
        ASSERT_EQ(ByPath.count("d5/file_number_0.dat"), 1u);
        const TFile& Loop = ByPath.at("d5/file_number_0.dat");
        EXPECT_TRUE(Loop.FileInfo.blnFolder);
        EXPECT_EQ(Loop.FileInfo.FirstCluster, Root);
        EXPECT_EQ(
            std::count_if(Found.begin(), Found.end(), [](const TFile& F) { return F.FileInfo.strName == "top.txt"; }),
            1);
        if (Analyse) {
            EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].Analysed, aiFull);
        }
    }
}

TEST_F(TXFSImageTest, KernelWrittenFiles)
{
    VELMORA_NEED_TOOL("xfs_db");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "xfs-mount");
    const int32_t Drive = MountVolume(Image);
    ASSERT_GE(Drive, 0);
    const TFileArray Found = Analysed(Drive);
    const auto ByPath = FilesByPath(Found);
    PDriveInfo Info = &Drives->List[static_cast<size_t>(Drive)];
    const auto Read = [&](const char* APath) {
        TFile File = ByPath.at(APath);
        TBytes Result;
        XFS->GetFileData(Info, Result, File, 0, File.FileInfo.aSize, 0);
        return Result;
    };

    // The B-tree data fork: every piece of 0x42 with zeros between, and one fragment per extent
    // as xfs_db's bmap gives them.
    ASSERT_EQ(ByPath.count("frag.bin"), 1u);
    TBytes Expected(299 * 8192 + 4096, 0);
    for (size_t I = 0; I < 300; ++I)
        std::fill_n(Expected.begin() + static_cast<std::ptrdiff_t>(I * 8192), 4096, uint8_t(0x42));
    EXPECT_TRUE(Read("frag.bin") == Expected);
    TFileFragments Fragments;
    XFS->GetFileFragments(ByPath.at("frag.bin"), Fragments);
    const std::string Map = XfsDb(Image, {"path /frag.bin", "bmap"});
    // Lines "data offset O startblock B (AG/B) count C flag F".
    std::vector<TFileFragment> Theirs;
    for (size_t At = 0;;) {
        const int64_t FileOffset = NumberAfter(Map, "data offset ", At, &At);
        if (FileOffset < 0)
            break;
        const int64_t First = NumberAfter(Map, "startblock ", At, &At);
        const int64_t Count = NumberAfter(Map, "count ", At, &At);
        int64_t Sector = 0;
        ASSERT_TRUE(XFS->BlockNumberToSectorNumber(Info, First, Sector));
        Theirs.push_back({Sector, FileOffset * 8, Count * 8});
    }
    ASSERT_EQ(Theirs.size(), 589u);
    std::vector<TFileFragment> Ours;
    for (const TFileFragment& Fragment : Fragments) {
        if (Fragment.FirstSectorInDrive >= 0)
            Ours.push_back(Fragment);
    }
    ASSERT_EQ(Ours.size(), Theirs.size());
    for (size_t I = 0; I < Ours.size(); ++I) {
        EXPECT_EQ(Ours[I].FirstSectorInDrive, Theirs[I].FirstSectorInDrive) << I;
        EXPECT_EQ(Ours[I].FirstSectorInFile, Theirs[I].FirstSectorInFile) << I;
        EXPECT_EQ(Ours[I].SectorCount, Theirs[I].SectorCount) << I;
    }

    EXPECT_TRUE(Read("new.bin") == TBytes(1048576, 0)) << "0x5A in unwritten blocks reads as zeros";
    TBytes Tail(1048576, 0);
    std::fill_n(Tail.begin(), 4096, uint8_t(0x61));
    EXPECT_TRUE(Read("tail.bin") == Tail);
    TBytes Middle(41947136, 0);
    std::fill_n(Middle.begin() + 41943040, 4096, uint8_t(0x62));
    EXPECT_TRUE(Read("mid.bin") == Middle);

    // The removed entry is listed deleted, with the inode its free region holds.
    std::ifstream Facts(Image.string() + ".facts");
    std::string Word;
    int64_t Deleted = 0;
    Facts >> Word >> Deleted;
    ASSERT_EQ(Word, "deleted-inode");
    ASSERT_EQ(ByPath.count("d50/file_number_7.dat"), 1u);
    const TFile& Removed = ByPath.at("d50/file_number_7.dat");
    EXPECT_TRUE(Removed.FileInfo.blnDeleted);
    EXPECT_EQ(Removed.FileInfo.FirstCluster, Deleted & 0xFFFFFFFF);
    EXPECT_FALSE(ByPath.at("d50/file_number_8.dat").FileInfo.blnDeleted);
}

// Damaged copies of the v5 image: each case patches bytes found with xfs_db; every walk and data
// read ends with a neutral result.
TEST_F(TXFSImageTest, DamagedImagesGiveNeutralResults)
{
    VELMORA_NEED_TOOL("xfs_db");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "xfs-v5");
    const auto Number = [&](const std::vector<std::string>& ACommands, const std::string& AField) {
        return XfsDbNumber(XfsDb(Image, ACommands), AField);
    };
    // "convert ... byte" prints "0x10800 (67584)".
    const auto Byte = [&](const std::string& AConvert) {
        return NumberAfter(XfsDb(Image, {"convert " + AConvert + " byte"}), "(");
    };
    const int64_t BigInode = XfsDbInode(Image, "/big.bin");
    const int64_t TreeInode = XfsDbInode(Image, "/d20000");
    const int64_t TreeRootChild = Number({"path /d20000", "print u3.bmbt.ptrs[1]"}, "u3.bmbt.ptrs[1]");
    ASSERT_GT(BigInode, 0);
    ASSERT_GT(TreeRootChild, 0);
    const int64_t BigAt = Byte("inode " + std::to_string(BigInode));
    const int64_t TreeAt = Byte("inode " + std::to_string(TreeInode));
    const int64_t ChildAt = Byte("fsblock " + std::to_string(TreeRootChild));
    const int64_t D50Block = NumberAfter(XfsDb(Image, {"path /d50", "bmap"}), "startblock ");
    ASSERT_GT(D50Block, 0);
    const int64_t D50At = Byte("fsblock " + std::to_string(D50Block));
    ASSERT_GT(BigAt, 0);
    ASSERT_GT(ChildAt, 0);

    struct TPatch
    {
        int64_t Offset;
        TBytes Bytes;
    };
    const auto BE = [](uint64_t AValue, int ACount) {
        TBytes B;
        PutBE(B, 0, AValue, ACount);
        return B;
    };
    struct TCase
    {
        const char* Name;
        std::vector<TPatch> Patches;
        int64_t CutAt;
        bool Recognised;
    };
    const TCase Cases[] = {
        {"block size 0", {{4, BE(0, 4)}}, 0, false},
        {"block size 2^20", {{4, BE(1u << 20, 4)}}, 0, false},
        {"group count 0", {{88, BE(0, 4)}}, 0, false},
        {"an extent count of 2^32 - 1", {{BigAt + 76, BE(0xFFFFFFFF, 4)}}, 0, true},
        // The B-tree root claims level 2; its child, now level 1, points at itself.
        {"a B-tree child pointing at itself",
         {{TreeAt + 176, BE(2, 2)},
          {ChildAt + 4, BE(1, 2)},
          {ChildAt + 6, BE(1, 2)},
          {ChildAt + 72 + ((4096 - 72) / 16) * 8, BE(static_cast<uint64_t>(TreeRootChild), 8)}},
         0,
         true},
        {"a garbage directory block", {{D50At + 64, TBytes(4096 - 64, 0xFF)}}, 0, true},
        {"an image cut at half", {}, 150 * 1048576, true},
    };
    TTempDir Folder;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TearDown();
        SetUp();
        const std::filesystem::path Copy = Folder.Path() / "damaged.img";
        std::filesystem::remove(Copy);
        ASSERT_EQ(RunCommand("cp --sparse=always '" + Image.string() + "' '" + Copy.string() + "'"), 0);
        for (const TPatch& Patch : Case.Patches) {
            std::fstream File(Copy, std::ios::in | std::ios::out | std::ios::binary);
            File.seekp(Patch.Offset);
            File.write(reinterpret_cast<const char*>(Patch.Bytes.data()),
                       static_cast<std::streamsize>(Patch.Bytes.size()));
        }
        if (Case.CutAt > 0)
            std::filesystem::resize_file(Copy, static_cast<uintmax_t>(Case.CutAt));
        std::vector<TMountedVolume> Volumes;
        ASSERT_GE(MountImageVolumes(Copy.string(), Volumes), 0);
        if (!Case.Recognised && Volumes.empty())
            continue; // not taken for a volume at all
        ASSERT_EQ(Volumes.size(), 1u);
        const int32_t Drive = Volumes[0].DriveNumber;
        PDriveInfo Info = &Drives->List[static_cast<size_t>(Drive)];
        if (!Case.Recognised) {
            // Taken for XFS by its signature at most; its information cannot be read.
            EXPECT_FALSE(XFS->GetDriveInfo(Info));
            XFS->AnalyseSystem(Drive);
            EXPECT_NE(Drives->List[static_cast<size_t>(Drive)].Analysed, aiFull);
            continue;
        }
        // However its structures loop, a damaged volume costs reads in proportion to its size:
        // counted by the device layer, not timed.
        std::atomic<int64_t> Requested{0};
        General->SetDeviceHooks(
            {.OnOpen = {}, .OnRead = {}, .OnRequest = [&](const std::string&, int64_t, int64_t ALength) {
                 Requested += ALength;
             }});
        const TFileArray Found = Analysed(Drive);
        EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].Analysed, aiFull);
        EXPECT_GT(Found.size(), 0u);
        for (size_t I = 0; I < Found.size() && I < 2000; ++I) {
            const TFile& File = Found[I];
            if (File.FileInfo.blnFolder)
                continue;
            TBytes Data;
            TFile Copied = File;
            XFS->GetFileData(&Drives->List[static_cast<size_t>(Drive)], Data, Copied, 0, 131072, 0);
            EXPECT_LE(static_cast<int64_t>(Data.size()), std::min<int64_t>(131072, File.FileInfo.aSize));
        }
        TFileArray Listing = Listed(Drive);
        EXPECT_GT(Listing.size(), 0u);
        General->SetDeviceHooks({});
        EXPECT_LE(Requested.load(), 4 * static_cast<int64_t>(std::filesystem::file_size(Image)));
    }
}

} // namespace

// The reader's log routines and what its log pass visited.
struct TXFSTestAccess
{
    using TTrace = TXFS::TLogTrace;
    static void SetLogTrace(TTrace* ATrace) { XFS->FLogTrace = ATrace; }
    static void AnalyseTree(int32_t ADriveNumber) { XFS->AnalyseTree(ADriveNumber, false); }
    static bool ReadLogOperation(PDriveInfo ADriveInfo, const TBytes& AData, int64_t& AOffset, TByteOrder AOrder,
                                 TXFS::TDirectoryEntries& AEntries)
    {
        return XFS->ReadLogOperation(ADriveInfo, AData, AOffset, AOrder, AEntries);
    }
    static bool ReadLogRecordHeader(PDriveInfo ADriveInfo, int64_t APosition, int64_t& AHeaderSize,
                                    int64_t& ADataLength, TByteOrder& AOrder, TBytes& ASavedWords)
    {
        return XFS->ReadLogRecordHeader(ADriveInfo, APosition, AHeaderSize, ADataLength, AOrder, ASavedWords);
    }
    static bool ReadLogRecord(PDriveInfo ADriveInfo, TBytes& AData, int64_t& APosition, TByteOrder& AOrder)
    {
        return XFS->ReadLogRecord(ADriveInfo, AData, APosition, AOrder);
    }
    static void AnalyseFoundDrive(int32_t ADriveNumber) { XFS->AnalyseFoundDrive(ADriveNumber); }
    static const TXFS::TPartRecInfo& PartRecInfo() { return XFS->FPartRecInfo; }
};

namespace {

// Every found file by path, duplicates kept.
std::multimap<std::string, TFile> AllFilesByPath(const TFileArray& AFiles)
{
    std::map<int64_t, const TFile*> Folders;
    for (const TFile& File : AFiles) {
        if (File.FileInfo.blnFolder && !File.FileInfo.blnDeleted)
            Folders[File.FileInfo.FirstCluster] = &File;
    }
    for (const TFile& File : AFiles) {
        if (File.FileInfo.blnFolder)
            Folders.emplace(File.FileInfo.FirstCluster, &File);
    }
    std::multimap<std::string, TFile> Result;
    for (const TFile& File : AFiles) {
        std::string Path = File.FileInfo.strName;
        int64_t Parent = File.ParentCluster;
        for (int Depth = 0; Parent != cRootCluster && Depth < 64; ++Depth) {
            const auto Found = Folders.find(Parent);
            if (Found == Folders.end()) {
                Path = "?/" + Path;
                break;
            }
            Path = Found->second->FileInfo.strName + "/" + Path;
            Parent = Found->second->ParentCluster;
        }
        Result.emplace(Path, File);
    }
    return Result;
}

std::vector<std::string> ReadLines(const std::filesystem::path& APath)
{
    std::ifstream Input(APath);
    std::vector<std::string> Lines;
    for (std::string Line; std::getline(Input, Line);)
        Lines.push_back(Line);
    return Lines;
}

// The kernel's changes to the log fixture: the live tree against xfs_db, the removed and the
// never-checkpointed entries once each under their folders, and the records and items visited
// against xfs_logprint.
TEST_F(TXFSImageTest, LogPassFindsRemovedAndUncheckpointedEntries)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "xfs-log");
    const std::string Base = Image.string();
    const int32_t Drive = MountVolume(Image);
    ASSERT_GE(Drive, 0);
    TXFSTestAccess::TTrace Trace;
    TXFSTestAccess::SetLogTrace(&Trace);
    const TFileArray Found = Analysed(Drive);
    TXFSTestAccess::SetLogTrace(nullptr);
    EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].Analysed, aiFull);
    const auto ByPath = AllFilesByPath(Found);
    for (auto At = ByPath.begin(); At != ByPath.end(); At = ByPath.upper_bound(At->first))
        EXPECT_EQ(ByPath.count(At->first), 1u) << At->first;

    // "folder /d5" and then xfs_db's lines "offset inode type hash length name (good)".
    std::set<std::string> Live;
    std::string Folder;
    for (const std::string& Line : ReadLines(Base + ".live")) {
        if (Line.rfind("folder ", 0) == 0) {
            Folder = Line.substr(8);
            continue;
        }
        std::istringstream Fields(Line);
        std::string Offset, Inode, Type, Hash, Length, Name;
        Fields >> Offset >> Inode >> Type >> Hash >> Length >> Name;
        if (Name != "." && Name != ".." && !Name.empty())
            Live.insert(Folder.empty() ? Name : Folder + "/" + Name);
    }
    ASSERT_EQ(Live.count("d5/short_1.txt"), 1u);
    std::set<std::string> OursLive;
    std::set<std::string> OursDeleted;
    for (const auto& [Path, File] : ByPath)
        (File.FileInfo.blnDeleted ? OursDeleted : OursLive).insert(Path);
    EXPECT_EQ(OursLive, Live);

    // The dirty tail's names are those a replaying mount shows beyond the live tree.
    std::set<std::string> Replayed;
    for (const std::string& Line : ReadLines(Base + ".replayed")) {
        if (Line.size() > 2 && Live.count(Line.substr(2)) == 0)
            Replayed.insert(Line.substr(2));
    }
    EXPECT_EQ(Replayed, (std::set<std::string>{"d5/later.txt", "late", "late/z.txt"}));
    std::set<std::string> Expected = Replayed;
    Expected.insert({"d5/short_3.txt", "d50/block_entry_7.dat"});
    EXPECT_EQ(OursDeleted, Expected);
    const auto Late = ByPath.find("late");
    ASSERT_NE(Late, ByPath.end());
    EXPECT_TRUE(Late->second.FileInfo.blnFolder);

    // xfs_logprint -t -s 0 as "REC block", "INODE number", "BUF sector".
    std::vector<int64_t> Records, Inodes, Buffers;
    for (const std::string& Line : ReadLines(Base + ".logprint")) {
        std::istringstream Fields(Line);
        std::string Kind;
        int64_t Value = 0;
        Fields >> Kind >> Value;
        (Kind == "REC" ? Records : Kind == "INODE" ? Inodes : Buffers).push_back(Value);
    }
    ASSERT_GE(Records.size(), 4u);
    EXPECT_EQ(Trace.Records, Records);
    EXPECT_EQ(Trace.InodeItems, Inodes);
    EXPECT_EQ(Trace.BufferItems, Buffers);
}

// A volume that mkfs made and nothing changed: its log adds nothing to the tree walk.
TEST_F(TXFSImageTest, AFreshLogAddsNothing)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "xfs-v5");
    const int32_t Drive = MountVolume(Image);
    ASSERT_GE(Drive, 0);
    PDriveInfo Info = &Drives->List[static_cast<size_t>(Drive)];
    ASSERT_TRUE(XFS->GetDriveInfo(Info));
    XFS->DoBeforeAnalyse(Info);
    TXFSTestAccess::AnalyseTree(Drive);
    const size_t Walked = Files->List.size();
    TXFSTestAccess::TTrace Trace;
    TXFSTestAccess::SetLogTrace(&Trace);
    XFS->AnalyseLog(Drive, false);
    TXFSTestAccess::SetLogTrace(nullptr);
    XFS->DoAfterAnalyse(Info);
    EXPECT_GT(Walked, 10u);
    EXPECT_EQ(Files->List.size(), Walked);
    EXPECT_LE(Trace.Records.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Log records made by hand, written into the log of a crafted volume
// ---------------------------------------------------------------------------------------------

void PutOrdered(TBytes& ABuffer, size_t AOffset, uint64_t AValue, int ACount, bool ALittle)
{
    if (!ALittle) {
        PutBE(ABuffer, AOffset, AValue, ACount);
        return;
    }
    if (ABuffer.size() < AOffset + ACount)
        ABuffer.resize(AOffset + ACount);
    for (int I = 0; I < ACount; ++I, AValue >>= 8)
        ABuffer[AOffset + I] = static_cast<uint8_t>(AValue & 0xFF);
}

void Append(TBytes& ATo, const TBytes& AFrom)
{
    ATo.insert(ATo.end(), AFrom.begin(), AFrom.end());
}

// An operation: its 12-byte header (always big-endian) and its data; ALength overrides the
// announced length.
TBytes LogOperation(const TBytes& AData, int64_t ALength = -1)
{
    TBytes B(12, 0);
    PutBE(B, 0, 0x1234, 4);                                                       // transaction
    PutBE(B, 4, ALength >= 0 ? static_cast<uint64_t>(ALength) : AData.size(), 4); // length
    B[8] = 0x69;                                                                  // client
    Append(B, AData);
    return B;
}

// A v5 directory data block (header of 64 bytes) with a "." entry naming AOwner when asked,
// then (name, inode) entries of regular files.
TBytes DirectoryDataBlock(uint64_t AOwner, bool ADot, const std::vector<std::pair<std::string, uint64_t>>& AEntries)
{
    TBytes B(64, 0);
    PutText(B, 0, "XDD3");
    const auto Entry = [&](const std::string& AName, uint64_t AInode, uint8_t AType) {
        const size_t At = B.size();
        const size_t Length = (8 + 1 + AName.size() + 1 + 2 + 7) / 8 * 8;
        B.resize(At + Length, 0);
        PutBE(B, At, AInode, 8);                        // inode
        B[At + 8] = static_cast<uint8_t>(AName.size()); // name length
        PutText(B, At + 9, AName);
        B[At + 9 + AName.size()] = AType; // file type
        PutBE(B, At + Length - 2, At, 2); // tag
    };
    if (ADot)
        Entry(".", AOwner, 2);
    for (const auto& [Name, Inode] : AEntries)
        Entry(Name, Inode, 1);
    B.resize(B.size() + 64, 0);
    return B;
}

// A buffer item: its format operation and one region per block piece.
TBytes BufferItem(bool ALittle, const std::vector<TBytes>& ARegions)
{
    TBytes Format(24, 0);
    PutOrdered(Format, 0, 0x123C, 2, ALittle);              // item type
    PutOrdered(Format, 2, ARegions.size() + 1, 2, ALittle); // regions with the format
    PutOrdered(Format, 8, 4096, 8, ALittle);                // first sector of the block
    TBytes B = LogOperation(Format);
    for (const TBytes& Region : ARegions)
        Append(B, LogOperation(Region));
    return B;
}

// An inode item of a short-form folder: format, core (in the item's order) and local data.
TBytes ShortFormInodeItem(bool ALittle, uint64_t AInode, const std::vector<std::pair<std::string, uint32_t>>& AEntries)
{
    TBytes Format(56, 0);
    PutOrdered(Format, 0, 0x123B, 2, ALittle); // item type
    PutOrdered(Format, 2, 3, 2, ALittle);      // regions with the format
    PutOrdered(Format, 4, 0x3, 4, ALittle);    // core and local data
    PutOrdered(Format, 16, AInode, 8, ALittle);
    TBytes Core(176, 0);
    PutOrdered(Core, 0, 0x494E, 2, ALittle); // signature
    PutOrdered(Core, 2, 040755, 2, ALittle); // mode
    Core[4] = 3;                             // version
    Core[5] = 1;                             // local data fork
    PutOrdered(Core, 152, AInode, 8, ALittle);
    TBytes Local;
    Local.push_back(static_cast<uint8_t>(AEntries.size())); // count
    Local.push_back(0);                                     // 4-byte inode numbers
    PutBE(Local, 2, 8, 4);                                  // parent
    for (const auto& [Name, Number] : AEntries) {
        const size_t At = Local.size();
        Local.push_back(static_cast<uint8_t>(Name.size())); // name length
        PutBE(Local, At + 1, 0x60, 2);                      // offset
        PutText(Local, At + 3, Name);
        Local.push_back(1); // file type
        PutBE(Local, Local.size(), Number, 4);
    }
    TBytes B = LogOperation(Format);
    Append(B, LogOperation(Core));
    Append(B, LogOperation(Local));
    return B;
}

// A whole record: header sectors (with the extended ones for more than 64 data sectors) and
// the data, whose sectors start with a cycle word; the words they replaced are in the header.
TBytes LogRecord(TBytes AData, bool ALittle)
{
    const size_t B = 512;
    const size_t W = (B - 4) / 4;
    AData.resize((AData.size() + B - 1) / B * B, 0);
    const size_t N = AData.size() / B;
    const size_t Extra = N > 64 ? (N - 64 + W - 1) / W : 0;
    TBytes Record((1 + Extra) * B, 0);
    PutBE(Record, 0, 0xFEEDBABE, 4);    // signature
    PutBE(Record, 4, 1, 4);             // cycle
    PutBE(Record, 8, 2, 4);             // version
    PutBE(Record, 12, AData.size(), 4); // data length
    PutBE(Record, 300, ALittle ? 1 : 2, 4);
    for (size_t I = 0; I < N; ++I) {
        const size_t At = I < 64 ? 44 + I * 4 : ((I - 64) / W + 1) * B + 4 + (I - 64) % W * 4;
        std::copy_n(AData.begin() + static_cast<std::ptrdiff_t>(I * B), 4,
                    Record.begin() + static_cast<std::ptrdiff_t>(At));
        PutBE(AData, I * B, 0xC1C1C1C1, 4);
    }
    Append(Record, AData);
    return Record;
}

// The crafted volume's log starts at block 65542.
constexpr int64_t cCraftedLogByte = 65542 * 4096;

TEST_F(TXFSTest, LogRecordHeadersAndRestoredCycleWords)
{
    TTempDir Folder;
    TCraftedVolume Volume(Folder.Path() / "crafted.img");
    const int32_t DriveNumber = Volume.Image().Add();
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(DriveNumber)];
    ASSERT_TRUE(XFS->GetDriveInfo(Drive));
    struct TCase
    {
        size_t Sectors;
        int64_t HeaderSectors;
    };
    for (const TCase& Case : std::vector<TCase>{{1, 1}, {64, 1}, {65, 2}, {80, 2}, {191, 2}, {192, 3}, {256, 3}}) {
        SCOPED_TRACE(Case.Sectors);
        TBytes Data(Case.Sectors * 512, 0);
        for (size_t I = 0; I < Case.Sectors; ++I)
            PutBE(Data, I * 512, 0x5A000000 + I, 4);
        Volume.Image().Write(cCraftedLogByte, LogRecord(Data, false));
        int64_t HeaderSize = 0;
        int64_t Length = 0;
        TByteOrder Order = boLittleEndian;
        TBytes Words;
        ASSERT_TRUE(TXFSTestAccess::ReadLogRecordHeader(Drive, 0, HeaderSize, Length, Order, Words));
        EXPECT_EQ(HeaderSize, Case.HeaderSectors * 512);
        EXPECT_EQ(Length, static_cast<int64_t>(Data.size()));
        EXPECT_EQ(Order, boBigEndian);
        int64_t Position = 0;
        TBytes Read;
        ASSERT_TRUE(TXFSTestAccess::ReadLogRecord(Drive, Read, Position, Order));
        EXPECT_EQ(Position, HeaderSize + Length);
        EXPECT_TRUE(Read == Data) << "every sector's first word put back";
    }
    // A length of 2^31: the first 128 KiB are read and the whole length is passed over.
    TBytes Huge = LogRecord(TBytes(512, 0), false);
    PutBE(Huge, 12, uint64_t(1) << 31, 4);
    Volume.Image().Write(cCraftedLogByte, Huge);
    {
        int64_t Position = 0;
        TByteOrder Order = boBigEndian;
        TBytes Read;
        ASSERT_TRUE(TXFSTestAccess::ReadLogRecord(Drive, Read, Position, Order));
        EXPECT_EQ(Read.size(), 131072u);
        EXPECT_GT(Position, int64_t(16384) * 4096) << "past the log's end";
        XFS->AnalyseSystem(DriveNumber);
        EXPECT_EQ(Drive->Analysed, aiFull);
    }
    // A cleared header (length 0) and a foreign signature end the walk.
    TBytes Cleared = LogRecord(TBytes(512, 0), false);
    PutBE(Cleared, 12, 0, 4);
    Volume.Image().Write(cCraftedLogByte, Cleared);
    int64_t Position = 0;
    TByteOrder Order = boBigEndian;
    TBytes Read;
    EXPECT_FALSE(TXFSTestAccess::ReadLogRecord(Drive, Read, Position, Order));
    Volume.Image().Write(cCraftedLogByte, TBytes(512, 0x41));
    EXPECT_FALSE(TXFSTestAccess::ReadLogRecord(Drive, Read, Position, Order));
    EXPECT_EQ(Position, 0);
}

TEST_F(TXFSTest, LogOperationsAndTheirEntries)
{
    const TDriveInfo Info = InfoOf(TSuperBlock{});
    TDriveInfo Drive = Info;
    const TBytes Block = DirectoryDataBlock(300, true, {{"gone.txt", 301}, {"kept.txt", 302}});
    struct TCase
    {
        const char* Name;
        TBytes Data;
        bool Little;
        bool Answer;
        int64_t Owner;
        std::vector<std::string> Names;
    };
    TBytes Overlong = BufferItem(false, {Block});
    PutBE(Overlong, Overlong.size() - Block.size() - 8, Block.size() + 1, 4);
    TBytes Followed = BufferItem(false, {Block});
    Append(Followed, LogOperation({}));
    TBytes Reserved = BufferItem(false, {Block});
    Reserved[10] = 1;
    TBytes Many = BufferItem(false, {Block});
    PutBE(Many, 12 + 2, 65535, 2);
    const std::vector<TCase> Cases = {
        {"a block region ending at the record's end",
         BufferItem(false, {Block}),
         false,
         true,
         300,
         {"gone.txt", "kept.txt"}},
        {"a block region followed by more", Followed, false, true, 300, {"gone.txt", "kept.txt"}},
        {"little-endian item, big-endian block", BufferItem(true, {Block}), true, true, 300, {"gone.txt", "kept.txt"}},
        {"little-endian item read big-endian", BufferItem(true, {Block}), false, true, 0, {}},
        {"a data block without \".\"",
         BufferItem(false, {DirectoryDataBlock(300, false, {{"gone.txt", 301}})}),
         false,
         true,
         0,
         {}},
        {"a region longer than the rest of the record", Overlong, false, false, 0, {}},
        {"reserved bytes set", Reserved, false, false, 0, {}},
        {"a short-form inode, little-endian",
         ShortFormInodeItem(true, 0x1234, {{"a.txt", 40}, {".", 41}}),
         true,
         true,
         0x1234,
         {"a.txt"}},
        {"a short-form inode, big-endian",
         ShortFormInodeItem(false, 0x77, {{"b.txt", 42}}),
         false,
         true,
         0x77,
         {"b.txt"}},
        {"an unknown item", LogOperation(TBytes(40, 0x11)), false, true, 0, {}},
        {"a header cut short", TBytes(11, 0), false, false, 0, {}},
        {"65,535 regions announced", Many, false, false, 0, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        int64_t Offset = 0;
        TXFS::TDirectoryEntries Entries;
        EXPECT_EQ(TXFSTestAccess::ReadLogOperation(&Drive, Case.Data, Offset,
                                                   Case.Little ? boLittleEndian : boBigEndian, Entries),
                  Case.Answer);
        // A False answer ends the record, and its caller drops what the operation gathered.
        if (!Case.Answer)
            continue;
        EXPECT_LE(Offset, static_cast<int64_t>(Case.Data.size()));
        std::vector<std::string> Names;
        for (const TXFS::TDirectoryEntry& Entry : Entries) {
            EXPECT_EQ(Entry.Inode, Case.Owner);
            for (const TXFS::TFileEntry& File : Entry.FileEntries)
                Names.push_back(File.FileName);
        }
        EXPECT_EQ(Names, Case.Names);
    }
}

// Whole records in the log of a crafted volume, through the analysis: an entry is listed,
// deleted and under its folder, when its operation is the record's last one too.
TEST_F(TXFSTest, LogRecordsThroughTheAnalysis)
{
    struct TCase
    {
        const char* Name;
        bool Little;
        bool Overlong;
        bool Listed;
    };
    for (const TCase& Case : std::vector<TCase>{{"last operation", false, false, true},
                                                {"little-endian items", true, false, true},
                                                {"an operation past the record", false, true, false}}) {
        SCOPED_TRACE(Case.Name);
        TTempDir Folder;
        TCraftedVolume Volume(Folder.Path() / "crafted.img");
        const int64_t Kept = Volume.AddFile(5, {});
        Volume.SetRoot({{"kept.txt", static_cast<uint32_t>(Kept)}});
        const TBytes Block = DirectoryDataBlock(8, true, {{"kept.txt", uint64_t(Kept)}, {"gone.txt", 77}});
        TBytes Item = BufferItem(Case.Little, {Block});
        // A filler operation first, so that the block's region ends exactly at the data's end.
        const size_t Rest = 512 - (Item.size() + 12) % 512;
        TBytes Data = LogOperation(TBytes(Rest, 0));
        Append(Data, Item);
        ASSERT_EQ(Data.size() % 512, 0u);
        if (Case.Overlong)
            PutBE(Data, Data.size() - Block.size() - 8, Block.size() + 1, 4);
        Volume.Image().Write(cCraftedLogByte, LogRecord(Data, Case.Little));
        const int32_t DriveNumber = Volume.Image().Add();
        XFS->AnalyseSystem(DriveNumber);
        std::vector<std::pair<std::string, bool>> Names;
        for (const TFile& File : Files->List) {
            if (File.FileInfo.aDriveNumber == DriveNumber && File.ParentCluster == cRootCluster)
                Names.emplace_back(File.FileInfo.strName, File.FileInfo.blnDeleted);
        }
        std::sort(Names.begin(), Names.end());
        std::vector<std::pair<std::string, bool>> Expected = {{"kept.txt", false}};
        if (Case.Listed)
            Expected.insert(Expected.begin(), {"gone.txt", true});
        EXPECT_EQ(Names, Expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Partition search
// ---------------------------------------------------------------------------------------------

// "inode path" lines of the search fixture's listings.
std::map<std::string, int64_t> InodesByPath(const std::filesystem::path& APath)
{
    std::map<std::string, int64_t> Result;
    for (const std::string& Line : ReadLines(APath)) {
        const size_t Space = Line.find(' ');
        if (Space != std::string::npos)
            Result[Line.substr(Space + 1)] = std::stoll(Line.substr(0, Space));
    }
    return Result;
}

// The disk whose table and first superblock are gone: the volume is found from group 1's copy,
// its tree listed, and the removed entries come back deleted, under the right folders. The
// scanned drive starts at the disk's start and at sector 1024: found positions stay the same.
TEST_F(TXFSImageTest, SearchFindsTheVolumeFromASuperblockCopy)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "xfs-search");
    const std::string Base = Image.string();
    const auto Before = InodesByPath(Base + ".before");
    const auto After = InodesByPath(Base + ".after");
    ASSERT_EQ(Before.count("d50/file_number_7.dat"), 1u);
    // On the disk: group 0's superblock is gone; group 1's copy and its XAGF follow each other.
    // Groups are 204,800 sectors (25,600 blocks of 4 KiB), the volume starts at 2048.
    std::ifstream Disk(Image, std::ios::binary);
    const auto SectorAt = [&Disk](int64_t ASector) {
        TBytes Sector(512, 0);
        Disk.seekg(ASector * 512);
        Disk.read(reinterpret_cast<char*>(Sector.data()), 512);
        return Sector;
    };
    EXPECT_NE(GetUIntFromBytes(SectorAt(2048), 0, 4, boBigEndian), 0x58465342u); // "XFSB"
    EXPECT_EQ(GetUIntFromBytes(SectorAt(206848), 0, 4, boBigEndian), 0x58465342u);
    EXPECT_EQ(GetUIntFromBytes(SectorAt(206849), 0, 4, boBigEndian), 0x58414746u); // "XAGF"
    EXPECT_EQ(GetUIntFromBytes(SectorAt(206849), 8, 4, boBigEndian), 1u);          // its group
    for (const int64_t First : {int64_t(0), int64_t(1024)}) {
        SCOPED_TRACE(First);
        TEngineTest::TearDown();
        TEngineTest::SetUp();
        ContinueAnalyse = true;
        ASSERT_TRUE(Drives->RegisterImagePath(Base));
        TDriveInfo Disk;
        Disk.Drive = Base;
        Disk.DriveTypes = {dtMounted};
        Disk.BytesPerSector = 512;
        Disk.FirstSector = First;
        Disk.SectorsCount = static_cast<int64_t>(std::filesystem::file_size(Image) / 512) - First;
        const int32_t Drive = Drives->Add(Disk, false);
        ASSERT_GE(Drive, 0);
        PartRecAnalyseInfo.FullAnalyse = true;
        PartRecAnalyseInfo.AnalyseTypes = {atXFS};
        General->AnalyseSystem(Drive);
        PartRecAnalyseInfo.FullAnalyse = false;
        const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(Drive)].SubDrives;
        ASSERT_EQ(SubDrives.size(), 1u);
        const TDriveInfo& Sub = Drives->List[static_cast<size_t>(SubDrives[0])];
        EXPECT_EQ(Sub.FileSystem, fsXFS);
        EXPECT_EQ(Sub.FirstSector, 2048);
        EXPECT_EQ(Sub.SectorsCount, 819200);
        // Placed by group 1's copy (206848) and the XAGF after it; not by the copies of groups
        // 2 and 3 (411648, 616448), which are the only other superblocks left.
        EXPECT_EQ(Sub.FirstSector + Sub.XFSInfo.SuperBlockSector, 206848);
        TFileArray Found;
        for (const TFile& File : Files->List) {
            if (File.FileInfo.aDriveNumber == SubDrives[0] && File.ParentCluster != cPseudoEntryParent)
                Found.push_back(File);
        }
        const auto ByPath = AllFilesByPath(Found);
        std::map<std::string, int64_t> Live;
        std::map<std::string, int64_t> Deleted;
        for (const auto& [Path, File] : ByPath) {
            EXPECT_EQ(ByPath.count(Path), 1u) << Path;
            (File.FileInfo.blnDeleted ? Deleted : Live)[Path] = File.FileInfo.FirstCluster;
        }
        EXPECT_EQ(Live, After);
        std::map<std::string, int64_t> Removed;
        for (const auto& [Path, Inode] : Before) {
            if (After.count(Path) == 0)
                Removed[Path] = Inode;
        }
        EXPECT_EQ(Deleted, Removed);
        // The two removed files are matched to their freed cores (the inodes of the listing made
        // before the removals). A freed core counts no extents, but its fork still holds the
        // file's one extent record, which the validated read of an uncounted list takes: the
        // size is the file's blocks (7,000 and 8,000 bytes: two blocks of 4 KiB each).
        const std::pair<const char*, int64_t> FreedFiles[] = {{"d50/file_number_7.dat", 2 * 4096},
                                                              {"d50/file_number_8.dat", 2 * 4096}};
        for (const auto& [Path, Size] : FreedFiles) {
            SCOPED_TRACE(Path);
            const auto Entry = ByPath.find(Path);
            ASSERT_NE(Entry, ByPath.end());
            EXPECT_TRUE(Entry->second.FileInfo.blnDeleted);
            EXPECT_EQ(Entry->second.FileInfo.FirstCluster, Before.at(Path));
            EXPECT_EQ(Entry->second.FileInfo.aSize, Size);
        }
    }
}

// The search's hooks on hand-made sectors: a crafted volume (inode N at its sector N, root 8)
// inside a scanned drive, opened as a sub-drive when asked.
class TXFSSearchTest : public TXFSTest
{
protected:
    void SetUp() override
    {
        TXFSTest::SetUp();
        FVolume = std::make_unique<TCraftedVolume>(FFolder.Path() / "disk.img");
        ASSERT_TRUE(Drives->RegisterImagePath((FFolder.Path() / "disk.img").string()));
        TDriveInfo Disk;
        Disk.Drive = (FFolder.Path() / "disk.img").string();
        Disk.DriveTypes = {dtMounted};
        Disk.BytesPerSector = 512;
        Disk.SectorsCount = int64_t(1) << 25;
        FParent = Drives->Add(Disk, false);
        ASSERT_GE(FParent, 0);
        PartRecAnalyseInfo.FullAnalyse = true;
        PartRecAnalyseInfo.AnalyseTypes = {atXFS};
        Drives->PartRecClearInfo(FParent);
        XFS->PartRecDoBeforeAnalyse();
    }
    void TearDown() override
    {
        PartRecAnalyseInfo.FullAnalyse = false;
        TXFSTest::TearDown();
    }
    // The volume as an open sub-drive of the scanned drive.
    int32_t OpenVolume()
    {
        const int32_t Sub = Drives->PartRecAddSubdrive(FParent, fsXFS);
        EXPECT_GE(Sub, 0);
        PDriveInfo Drive = &Drives->List[static_cast<size_t>(Sub)];
        Drive->BytesPerSector = 512;
        Drive->FirstSector = 0;
        Drive->SectorsCount = int64_t(1) << 25;
        EXPECT_TRUE(XFS->GetDriveInfo(Drive));
        return Sub;
    }
    // A version-3 core of inode AInode (mode AMode) with its extents.
    static TBytes Core(uint64_t AInode, uint32_t AMode, uint64_t ASize, uint32_t AExtentCount,
                       const std::vector<std::array<uint64_t, 3>>& AExtents = {})
    {
        TBytes B = TCraftedVolume::Inode(AMode, 2, static_cast<int64_t>(ASize), AExtentCount);
        PutBE(B, 40, 1600000000, 4); // modified
        PutBE(B, 152, AInode, 8);    // inode number
        for (size_t I = 0; I < AExtents.size(); ++I)
            PutExtent(B, 176 + I * 16, AExtents[I][0], AExtents[I][1], AExtents[I][2]);
        return B;
    }
    // One block of the search holding ABytes at its start.
    void Offer(int64_t ASector, const TBytes& ABytes)
    {
        TBytes Block(256 * 512, 0);
        std::copy(ABytes.begin(), ABytes.end(), Block.begin());
        XFS->PartRecAnalyseSectors(Block, FParent, ASector);
    }
    // (name, deleted, folder, size) of the files of a drive under the root.
    std::vector<std::tuple<std::string, bool, bool, int64_t>> RootFiles(int32_t ADrive) const
    {
        std::vector<std::tuple<std::string, bool, bool, int64_t>> Result;
        for (const TFile& File : Files->List) {
            if (File.FileInfo.aDriveNumber == ADrive && File.ParentCluster == cRootCluster)
                Result.emplace_back(File.FileInfo.strName, File.FileInfo.blnDeleted, File.FileInfo.blnFolder,
                                    File.FileInfo.aSize);
        }
        std::sort(Result.begin(), Result.end());
        return Result;
    }

    TTempDir FFolder;
    std::unique_ptr<TCraftedVolume> FVolume;
    int32_t FParent = -1;
};

TEST_F(TXFSSearchTest, CoresMatchEntriesWhereTheirVolumePutsThem)
{
    using TFiles3 = std::vector<std::tuple<std::string, bool, bool, int64_t>>;
    struct TCase
    {
        const char* Name;
        int64_t CoreSector;
        TBytes CoreBytes;
        bool VolumeFirst;
        TFiles3 Expected;
        // Before the end of the search, when the entry waits for it.
        bool Waits = false;
    };
    const std::vector<TCase> Cases = {
        {"a core before its superblock", 40, Core(40, 0100644, 123, 0), false, {{"early.txt", true, false, 123}}},
        {"a core after its superblock", 40, Core(40, 0100644, 123, 0), true, {{"early.txt", true, false, 123}}},
        // Not matched on the volume; only the end of the search adds the entry, without the check.
        {"a core at the wrong place", 41, Core(40, 0100644, 123, 0), false, {{"early.txt", true, false, 123}}, true},
        {"a freed core: its counted extents",
         40,
         Core(40, 0, 0, 1, {{0, 500, 3}}),
         false,
         {{"early.txt", true, false, 3 * 4096}}},
        {"a freed core counting no extents",
         40,
         Core(40, 0, 0, 0, {{0, 500, 3}}),
         false,
         {{"early.txt", true, false, 0}}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TearDown();
        SetUp();
        // What the search meets lies on the disk too: a block met before its volume is read again,
        // and a freed core for its extents.
        const TBytes Block = DirectoryDataBlock(8, true, {{"early.txt", 40}});
        FVolume->Image().Write(40 * 512, Case.CoreBytes);
        FVolume->Image().Write(1000 * 512, Block);
        int32_t Sub = Case.VolumeFirst ? OpenVolume() : -1;
        Offer(Case.CoreSector, Case.CoreBytes);
        Offer(1000, Block);
        if (!Case.VolumeFirst) {
            Sub = OpenVolume();
            TXFSTestAccess::AnalyseFoundDrive(Sub);
        }
        EXPECT_EQ(RootFiles(Sub).empty(), Case.Waits);
        XFS->PartRecDoAfterAnalyse(FParent);
        EXPECT_EQ(RootFiles(Sub), Case.Expected);
    }
}

TEST_F(TXFSSearchTest, LostEntriesBlocksFoundTwiceAndACancel)
{
    const TBytes Block = DirectoryDataBlock(8, true, {{"noext", 50}, {"a.toolong", 51}, {"b.txt", 52}});
    // Before any volume a block is only noted by its sector.
    Offer(1000, Block);
    EXPECT_TRUE(TXFSTestAccess::PartRecInfo().DirectoryEntries.empty());
    EXPECT_EQ(TXFSTestAccess::PartRecInfo().DirectorySectors, std::vector<int64_t>{1000});
    // One block met twice at one sector is stored once; at another sector it is stored again.
    const int32_t Sub = OpenVolume();
    Offer(1000, Block);
    Offer(1000, Block);
    Offer(2000, Block);
    const auto& Stored = TXFSTestAccess::PartRecInfo().DirectoryEntries;
    ASSERT_EQ(Stored.size(), 2u);
    EXPECT_EQ(Stored[0].FileEntries.size(), 3u);
    EXPECT_EQ(Stored[0].SectorNumber, 1000);
    EXPECT_EQ(Stored[1].SectorNumber, 2000);
    XFS->PartRecDoAfterAnalyse(FParent);
    // No core: each name once, a folder unless its extension (dot included) has 1 to 4 characters.
    EXPECT_EQ(RootFiles(Sub), (std::vector<std::tuple<std::string, bool, bool, int64_t>>{
                                  {"a.toolong", true, true, 0}, {"b.txt", true, false, 0}, {"noext", true, true, 0}}));
    EXPECT_TRUE(TXFSTestAccess::PartRecInfo().DirectoryEntries.empty());

    // A cancelled search adds no lost entries and still clears its lists.
    TearDown();
    SetUp();
    const int32_t Cancelled = OpenVolume();
    Offer(1000, Block);
    ContinueAnalyse = false;
    XFS->PartRecDoAfterAnalyse(FParent);
    ContinueAnalyse = true;
    EXPECT_TRUE(RootFiles(Cancelled).empty());
    EXPECT_TRUE(TXFSTestAccess::PartRecInfo().DirectoryEntries.empty());
}

TEST_F(TXFSSearchTest, EntriesWithoutAVolumeGetASubDriveOfTheirOwn)
{
    // The short-form folder of a found core, with no volume found at all.
    TBytes Folder = TCraftedVolume::Inode(040755, 1, 6);
    PutBE(Folder, 152, 60, 8); // inode number
    size_t At = 176;
    Folder[At++] = 1; // count
    Folder[At++] = 0; // 4-byte inode numbers
    PutBE(Folder, At, 8, 4);
    At += 4;
    Folder[At++] = 6; // name length
    PutBE(Folder, At, 0x60, 2);
    At += 2;
    PutText(Folder, At, "orphan");
    At += 6;
    Folder[At++] = 2; // folder
    PutBE(Folder, At, 61, 4);
    Offer(60, Folder);
    ASSERT_TRUE(Drives->List[static_cast<size_t>(FParent)].SubDrives.empty());
    XFS->PartRecDoAfterAnalyse(FParent);
    const std::vector<int32_t>& SubDrives = Drives->List[static_cast<size_t>(FParent)].SubDrives;
    ASSERT_EQ(SubDrives.size(), 1u);
    EXPECT_EQ(Drives->List[static_cast<size_t>(SubDrives[0])].FileSystem, fsXFS);
    int32_t Listed = 0;
    for (const TFile& File : Files->List) {
        if (File.FileInfo.aDriveNumber == SubDrives[0] && File.FileInfo.strName == "orphan") {
            ++Listed;
            EXPECT_TRUE(File.FileInfo.blnDeleted);
            EXPECT_TRUE(File.FileInfo.blnFolder);
            EXPECT_EQ(File.ParentCluster, 60);
            EXPECT_EQ(File.FileInfo.FirstCluster, 61);
        }
    }
    EXPECT_EQ(Listed, 1);
}

// Look-alike sectors in bulk and at the disk's end: bounded work and lists, nothing listed twice.
TEST_F(TXFSSearchTest, ManyCopiesAndBlocksAtTheEnd)
{
    const int32_t Sub = OpenVolume();
    // 100,000 copies of one core: one stored.
    const TBytes Copy = Core(40, 0100644, 123, 0);
    TBytes Block(256 * 512, 0);
    for (size_t I = 0; I < 256; ++I)
        std::copy(Copy.begin(), Copy.end(), Block.begin() + static_cast<std::ptrdiff_t>(I * 512));
    for (int64_t Sector = 0; Sector < 100000; Sector += 256)
        XFS->PartRecAnalyseSectors(Block, FParent, 100000 + Sector);
    EXPECT_EQ(TXFSTestAccess::PartRecInfo().InodeCores.size(), 1u);
    // A block of XD2B sectors, the last one at the disk's last sector: the block-form parse of
    // each stays inside what was read.
    TBytes Directory(256 * 512, 0);
    for (size_t I = 0; I < 256; ++I)
        PutText(Directory, I * 512, "XD2B");
    const int64_t Last = (int64_t(1) << 25) - 256;
    XFS->PartRecAnalyseSectors(Directory, FParent, Last);
    EXPECT_EQ(TXFSTestAccess::PartRecInfo().DirectorySectors.size(), 256u);
    XFS->PartRecDoAfterAnalyse(FParent);
    EXPECT_TRUE(RootFiles(Sub).empty());
}

// A directory block that starts in the last sector of a search block is read on from the disk.
TEST_F(TXFSSearchTest, ADirectoryBlockPastTheSearchBlockIsReadOn)
{
    const int32_t Sub = OpenVolume();
    std::vector<std::pair<std::string, uint64_t>> Entries;
    for (uint64_t I = 0; I < 40; ++I)
        Entries.emplace_back("entry_" + std::to_string(I) + ".txt", 100 + I);
    const TBytes Directory = DirectoryDataBlock(8, true, Entries);
    ASSERT_GT(Directory.size(), 1024u);
    FVolume->Image().Write(1255 * 512, Directory);
    TBytes Block(256 * 512, 0);
    std::copy_n(Directory.begin(), 512, Block.begin() + 255 * 512);
    XFS->PartRecAnalyseSectors(Block, FParent, 1000);
    const auto& Stored = TXFSTestAccess::PartRecInfo().DirectoryEntries;
    ASSERT_EQ(Stored.size(), 1u);
    EXPECT_EQ(Stored[0].SectorNumber, 1255);
    EXPECT_EQ(Stored[0].FileEntries.size(), 40u);
    XFS->PartRecDoAfterAnalyse(FParent);
    EXPECT_EQ(RootFiles(Sub).size(), 40u);
}

// A disk of 4 MiB full of XD2B blocks and no volume: a block of entries in every 4 KiB and the
// magic alone in every sector between them. The full search of it stays neutral: it ends, lists
// nothing, and reads the disk in its search blocks plus at most the read-on of the blocks that
// start in the last sectors of each.
TEST_F(TXFSTest, ADiskFullOfBlockDirectoriesStaysNeutral)
{
    TTempDir Folder;
    const std::filesystem::path Path = Folder.Path() / "xd2b.img";
    TBytes Block = DirectoryDataBlock(8, true, {{"a.txt", 100}, {"b.txt", 101}, {"c", 102}});
    PutText(Block, 0, "XD2B");
    Block.resize(4096, 0);
    for (size_t Sector = 1; Sector < 8; ++Sector)
        PutText(Block, Sector * 512, "XD2B");
    const int64_t Sectors = 8192;
    {
        std::ofstream Out(Path, std::ios::binary);
        for (int64_t At = 0; At < Sectors; At += 8)
            Out.write(reinterpret_cast<const char*>(Block.data()), static_cast<std::streamsize>(Block.size()));
    }
    ASSERT_EQ(std::filesystem::file_size(Path), static_cast<uintmax_t>(Sectors * 512));
    std::mutex Lock;
    int64_t Reads = 0;
    int64_t BytesRead = 0;
    General->SetDeviceHooks({nullptr, [&](const std::string&, int64_t, int64_t ALength) {
                                 std::lock_guard<std::mutex> Guard(Lock);
                                 ++Reads;
                                 BytesRead += ALength;
                                 return true;
                             }});
    ASSERT_TRUE(Drives->RegisterImagePath(Path.string()));
    TDriveInfo Disk;
    Disk.Drive = Path.string();
    Disk.DriveTypes = {dtMounted};
    Disk.BytesPerSector = 512;
    Disk.SectorsCount = Sectors;
    const int32_t Drive = Drives->Add(Disk, false);
    ASSERT_GE(Drive, 0);
    PartRecAnalyseInfo.FullAnalyse = true;
    PartRecAnalyseInfo.AnalyseTypes = {atXFS};
    General->AnalyseSystem(Drive);
    PartRecAnalyseInfo.FullAnalyse = false;
    General->SetDeviceHooks({});
    EXPECT_TRUE(Drives->List[static_cast<size_t>(Drive)].SubDrives.empty());
    for (const TFile& File : Files->List)
        EXPECT_NE(File.FileInfo.aDriveNumber, Drive) << File.FileInfo.strName;
    EXPECT_TRUE(TXFSTestAccess::PartRecInfo().DirectoryEntries.empty());
    // The whole disk in its 32 search blocks of 256 sectors, and at most one read-on for each.
    EXPECT_GE(BytesRead, Sectors * 512);
    EXPECT_LE(Reads, 2 * 32);
    EXPECT_LE(BytesRead, 2 * Sectors * 512);

    // The same blocks through the block hook: every sector is noted once by its number, and no
    // entry is stored while no volume is open; the end of the search adds nothing.
    Drives->PartRecClearInfo(Drive);
    PartRecAnalyseInfo.FullAnalyse = true;
    XFS->PartRecDoBeforeAnalyse();
    TBytes Search(256 * 512, 0);
    for (size_t At = 0; At < Search.size(); At += Block.size())
        std::copy(Block.begin(), Block.end(), Search.begin() + static_cast<std::ptrdiff_t>(At));
    for (int64_t Sector = 0; Sector < Sectors; Sector += 256)
        XFS->PartRecAnalyseSectors(Search, Drive, Sector);
    EXPECT_EQ(TXFSTestAccess::PartRecInfo().DirectorySectors.size(), static_cast<size_t>(Sectors));
    EXPECT_TRUE(TXFSTestAccess::PartRecInfo().DirectoryEntries.empty());
    XFS->PartRecDoAfterAnalyse(Drive);
    PartRecAnalyseInfo.FullAnalyse = false;
    EXPECT_TRUE(Drives->List[static_cast<size_t>(Drive)].SubDrives.empty());
}

} // namespace
