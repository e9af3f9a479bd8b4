/*
 * Pins down properties of the shared types that could change without a compile error: the numbers
 * behind selected enumerators, the bit each set member takes, the values a fresh record starts
 * with, the reserved cluster numbers and the independence of copies. Expected values are written
 * as literals, so a reordered enumeration or a changed default fails here instead of agreeing with
 * itself. Each test builds its own objects, so the tests share no state and need no particular
 * order.
 */
#include "e_uTypes.h"

#include <gtest/gtest.h>

// A new enumerator put in front of a listed one shifts it. With one more value before fsNTFS, for
// example, its ordinal becomes 6 and the row fails.
TEST(TypesTest, OrdinalsFollowTheDeclaredOrder)
{
    struct
    {
        const char* Name;
        // Plain int lets enumerators of many different types stand in one table.
        int Actual;
        int Expected;
    } const Cases[] = {
        {"dtHidden", dtHidden, 13},
        {"dtNeedsAccess", dtNeedsAccess, 11},
        {"ptAppleRaid", ptAppleRaid, 8},
        {"rtAutodetected", rtAutodetected, 5},
        {"fsNTFS", fsNTFS, 5},
        {"fsXFS", fsXFS, 12},
        {"fsHikvisionFS", fsHikvisionFS, 19},
        {"rmLinux", rmLinux, 12},
        {"rmZFS", rmZFS, 25},
        {"rt5", rt5, 4},
        {"rtJbod", rtJbod, 18},
        {"rboRightAsynchronous", rboRightAsynchronous, 9},
        {"rboAreca", rboAreca, 22},
        {"rbo4ByteReverse", rbo4ByteReverse, 2},
        {"fciSector", fciSector, 2},
        {"ptHex", ptHex, 13},
        {"ptThumbnail", ptThumbnail, 2},
        {"vsTiles", vsTiles, 6},
        {"rtUploadFTP", rtUploadFTP, 2},
        {"cftFolder", cftFolder, 6},
        {"atDeep", atDeep, 14},
        {"boLittleEndian", boLittleEndian, 1},
    };
    for (const auto& Case : Cases) {
        // The comparison only sees two numbers, so without the trace a failure would not tell
        // which enumerator moved.
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(Case.Actual, Case.Expected);
    }
}

// A member with ordinal n takes bit 1 << n: atFAT is 0, atNTFS is 2 and atDeep is 14, so the three
// together give 0x4005.
TEST(TypesTest, SetsUseTheOrdinalAsBit)
{
    TPartRecAnalyseTypes Types{atFAT, atNTFS, atDeep};
    EXPECT_EQ(Types.Bits, 0x0001 | 0x0004 | 0x4000);
    EXPECT_TRUE(Types.Contains(atNTFS));
    EXPECT_FALSE(Types.Contains(atExFAT));
    Types.Exclude(atNTFS);
    EXPECT_FALSE(Types.Contains(atNTFS));

    TFileSystems Systems{fsHikvisionFS};
    // Ordinal 19 does not fit into 16 bits, so this set needs wider storage.
    EXPECT_EQ(Systems.Bits, 1u << 19);
    TRaidBlockOrders Orders{rboAreca, rboNone};
    // rboNone has ordinal 0 and still takes a bit, so a set holding it differs from an empty set.
    EXPECT_EQ(Orders.Bits, (1u << 22) | 1u);
    EXPECT_TRUE((TDriveTypes{dtRaid, dtVolume} & TDriveTypes{dtRaid}).Contains(dtRaid));
    EXPECT_TRUE(TDriveTypes().Empty());
}

TEST(TypesTest, ClearedDriveRecord)
{
    // Nothing is assigned after construction, so the values checked below are the ones the type
    // itself sets.
    const TDriveInfo Drive;
    EXPECT_EQ(Drive.NTFSInfo.MFTRecordSize, 1024);
    EXPECT_TRUE(Drive.NTFSInfo.CanBeTruncated);
    // Record number 0 exists on NTFS, so -1 is the start value that cannot be mistaken for a real
    // one.
    EXPECT_EQ(Drive.NTFSInfo.LastMFTNumber, -1);
    EXPECT_EQ(Drive.aFreeSize, -1);
    EXPECT_TRUE(Drive.CanBeAnalysed);
    EXPECT_FALSE(Drive.IsSubDrive);
    EXPECT_TRUE(Drive.DriveTypes.Empty());
    EXPECT_EQ(Drive.FileSystem, fsUnknown);
    EXPECT_EQ(Drive.Analysed, aiNone);
    EXPECT_EQ(Drive.FirstSector, 0);
    EXPECT_EQ(Drive.BytesPerSector, 0);
    EXPECT_EQ(Drive.FATInfo.SectorsPerCluster, 0);
    EXPECT_TRUE(Drive.FATInfo.FATTable.empty());
    EXPECT_EQ(Drive.NTFSInfo.SectorsPerCluster, 0);
    EXPECT_TRUE(Drive.NTFSInfo.MFTStructure.empty());
    // Element 12 needs an array of at least 13 entries and shows that zeroing reaches beyond the
    // first ones.
    EXPECT_EQ(Drive.ReFSInfo.Checkpoint.Pointers[12], 0);
    EXPECT_TRUE(Drive.WSSInfo.Segments.empty());
    EXPECT_TRUE(Drive.LVMInfo.Segments.empty());
    EXPECT_TRUE(Drive.VMInfo.Snapshots.empty());
    EXPECT_TRUE(Drive.RaidInfo.Disks.empty());
    EXPECT_EQ(Drive.ZFSInfo.Pool.VdevChildren, 0);
}

TEST(TypesTest, ClearedFileRecord)
{
    const TFileInfo File;
    // A fresh record counts as a folder, so code that fills one in for a file has to clear this
    // flag.
    EXPECT_TRUE(File.blnFolder);
    EXPECT_FALSE(File.blnDeleted);
    EXPECT_EQ(File.InnerDriveNumber, -1);
    // The start value is -1 here, while FirstSector of a drive record starts at 0.
    EXPECT_EQ(File.FirstSector, -1);
    EXPECT_EQ(File.FirstClusterInfo, fciNormal);
    EXPECT_TRUE(File.FirstClusters.empty());
    EXPECT_EQ(File.DataStartingSector, -1);
    EXPECT_EQ(File.IconIndex, -1);
    EXPECT_EQ(File.Thumbnail.Image, nullptr);
    EXPECT_EQ(File.aSize, 0);
    EXPECT_EQ(File.TimeStamp.dtModified, 0);
}

// The deep-analysis kinds count downwards from -100, so kind 7 becomes -100 - 7 = -107, clear of
// the root and lost-and-found values.
TEST(TypesTest, SpecialClusterValues)
{
    EXPECT_EQ(DeepAnalyseKindCluster(0), -100);
    EXPECT_EQ(DeepAnalyseKindCluster(7), -107);
    EXPECT_EQ(cRootCluster, -8);
    EXPECT_EQ(cLostAndFoundCluster, -10);
}

// Fills arrays at several depths, copies the record, changes the copy and expects the original to
// keep its values. Storage shared at any of these depths would let a change show through.
TEST(TypesTest, CopyingADriveRecordCopiesItsArrays)
{
    TDriveInfo Original;
    Original.FATInfo.FATTable = {0, 0, 3, 0x0FFFFFFF};
    Original.RaidInfo.Disks = {TRaidDisk{false, 1, 0, 100}, TRaidDisk{false, -1, 0, 100}};
    Original.Volumes = {4, 5};
    Original.NTFSInfo.LogMFTs = {TBytes{1, 2, 3}};
    Original.ExtXInfo.Groups.resize(1);
    Original.ExtXInfo.Groups[0].DataBitmap = {0xFF};
    Original.ZFSInfo.DataSets.resize(1);
    Original.ZFSInfo.DataSets[0].BlkPtrs.resize(1);
    Original.ZFSInfo.DataSets[0].BlkPtrs[0].BlkPtr.EmbededData = {9};
    Original.LVMInfo.Segments.resize(1);
    Original.LVMInfo.Segments[0].Raid.Disks = {TRaidDisk{false, 2, 0, 0}};
    Original.VMInfo.Snapshots.resize(1);
    Original.VMInfo.Snapshots[0].Files.resize(1);
    Original.VMInfo.Snapshots[0].Files[0].Grains = {TVMGrain{0, 1, 2}};

    TDriveInfo Copy = Original;
    Copy.FATInfo.FATTable[2] = 7;
    Copy.RaidInfo.Disks[0].DriveNumber = 9;
    Copy.Volumes.push_back(6);
    Copy.NTFSInfo.LogMFTs[0][0] = 42;
    Copy.ExtXInfo.Groups[0].DataBitmap[0] = 0;
    Copy.ZFSInfo.DataSets[0].BlkPtrs[0].BlkPtr.EmbededData[0] = 0;
    Copy.LVMInfo.Segments[0].Raid.Disks[0].DriveNumber = 3;
    Copy.VMInfo.Snapshots[0].Files[0].Grains[0].OffsetSector = 99;

    EXPECT_EQ(Original.FATInfo.FATTable[2], 3u);
    EXPECT_EQ(Original.RaidInfo.Disks[0].DriveNumber, 1);
    EXPECT_EQ(Original.Volumes.size(), 2u);
    EXPECT_EQ(Original.NTFSInfo.LogMFTs[0][0], 1);
    EXPECT_EQ(Original.ExtXInfo.Groups[0].DataBitmap[0], 0xFF);
    EXPECT_EQ(Original.ZFSInfo.DataSets[0].BlkPtrs[0].BlkPtr.EmbededData[0], 9);
    EXPECT_EQ(Original.LVMInfo.Segments[0].Raid.Disks[0].DriveNumber, 2);
    EXPECT_EQ(Original.VMInfo.Snapshots[0].Files[0].Grains[0].OffsetSector, 1);
}

TEST(TypesTest, CopyingAFileRecordCopiesItsCandidates)
{
    TFileInfo Original;
    Original.FirstClusters = {5, 6};
    TFileInfo Copy = Original;
    Copy.FirstClusters[0] = 8;
    EXPECT_EQ(Original.FirstClusters[0], 5);
}

// The third case matters most: number 0 is a real member, so presence must test for a negative
// number, not for zero. The flag alone also makes a member present.
TEST(TypesTest, RaidMemberPresence)
{
    EXPECT_FALSE((TRaidDisk{false, -1, 0, 0}).IsPresent());
    EXPECT_TRUE((TRaidDisk{true, -1, 0, 0}).IsPresent());
    EXPECT_TRUE((TRaidDisk{false, 0, 0, 0}).IsPresent());
}
