/*
 * Exercises Dawicontrol detection at two levels. Hand-filled sectors go straight to
 * ParseDawicontrolSector, which checks the decoding and the size arithmetic alone. Member files
 * made with the metadata writer are mounted as drives and passed to DetectDawicontrol, whose
 * layouts, engineer items and read counts are then compared with the expected ones. The last test
 * damages such a file field by field and at random, and bounds what detection may read and return.
 */
#include "e_uRaidAutodetect.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uRaid.h"

#include "RaidSetTestSupport.h"
#include "TestSupport.h"
#include "uFunctions.h"

#include <gtest/gtest.h>

#include <set>

using namespace RaidTest;

namespace {

// Adds nothing to its base; it gives these tests a suite name of their own.
class DawicontrolTest : public TMetadataSetTest
{};

// Member files of zeros: 32 MiB of data.
constexpr int64_t cZeroMember = 32 * cMiB;

// Runs every kind of set through the whole detection, from member files to the finished layout.
// Some cases mount the files out of order, so the expected disk order has to come from the
// metadata and not from the drive numbers.
TEST_F(DawicontrolTest, SetsGiveTheirLayouts)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Source, "raid-source");
    VELMORA_NEED_FIXTURE_IMAGE(Sets, "raid-vendors-b");
    // The expected sizes follow the parser's divisors: three RAID 5 members of 32 MiB hold 64 MiB,
    // and four RAID 0+1 members of 32 MiB also hold 64 MiB. An unknown level divides by 1, so its
    // array is expected to be as large as one member.
    const TSetCase Cases[] = {
        {"fixture-raid5-right-asymmetric",
         "dawicontrol",
         "",
         3,
         "",
         {},
         {2, 0, 1},
         "1",
         {rt5, rboRightAsynchronous, 65536, 3, {0, 1, 2}, {32 * cMiB}, rsGood, 0, 64 * cMiB},
         true},
        // The metadata sector at each of its four places.
        {"sector-1-before-the-end",
         nullptr,
         "md:0:0",
         2,
         "--level 0 --back 1",
         {},
         {},
         "0",
         {rt0, rboNone, 65536, 2, {0, 1}, {32 * cMiB}, rsGood, 0, 64 * cMiB},
         true},
        {"sector-513-before-the-end",
         nullptr,
         "",
         2,
         "--level 0 --back 513",
         {},
         {},
         "0",
         {rt0, rboNone, 65536, 2, {0, 1}, {cZeroMember}, rsGood, 0, 2 * cZeroMember},
         false},
        {"sector-1025-before-the-end",
         nullptr,
         "",
         2,
         "--level 0 --back 1025",
         {},
         {},
         "0",
         {rt0, rboNone, 65536, 2, {0, 1}, {cZeroMember}, rsGood, 0, 2 * cZeroMember},
         false},
        {"sector-1537-before-the-end",
         nullptr,
         "",
         2,
         "--level 0 --back 1537,513",
         {},
         {},
         "0",
         {rt0, rboNone, 65536, 2, {0, 1}, {cZeroMember}, rsGood, 0, 2 * cZeroMember},
         false},
        // RAID 0+1: two groups of two, ordered group by group.
        {"raid01-of-2-by-2",
         nullptr,
         "grid:01:x",
         4,
         "--level 2",
         {},
         {3, 1, 2, 0},
         "2",
         {rt01, rboNone, 65536, 2, {0, 1, 2, 3}, {32 * cMiB}, rsGood, 0, 64 * cMiB},
         true,
         true,
         "--dig 2"},
        {"mirror-of-2",
         nullptr,
         "md:1:0",
         2,
         "--level 2 --mirror",
         {},
         {},
         "2",
         {rt1, rboNone, 65536, 2, {0, 1}, {64 * cMiB}, rsGood, 0, 64 * cMiB},
         true},
        // A disk in state 2 is no member: parity stands in for it.
        {"disk-in-state-2",
         nullptr,
         "md:5:1",
         3,
         "--level 1 --states 0,2,0",
         {},
         {},
         "1",
         {rt5, rboRightAsynchronous, 65536, 3, {0, -1, 2}, {32 * cMiB, 0, 32 * cMiB}, rsRecoverable, 0, 64 * cMiB},
         true},
        // A span: every member as large as its own disk's array size, the span their sum.
        {"span",
         nullptr,
         "",
         2,
         "--level 1 --block 0",
         {},
         {},
         "1",
         {rtJbod, rboNone, 0, 2, {0, 1}, {cZeroMember}, rsGood, 0, 2 * cZeroMember},
         false},
        {"level-code-7",
         nullptr,
         "",
         2,
         "--level 7",
         {},
         {},
         "7",
         {rtAuto, rboNone, 65536, 2, {0, 1}, {cZeroMember}, rsGood, 0, cZeroMember},
         false},
    };
    for (const TSetCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Each case expects exactly one engineer item below, so none may be left from the case
        // before.
        Restart();
        const std::vector<std::filesystem::path> Files =
            SetFiles(Source, Sets, Case.Name, Case.FixtureSet, Case.Mode, Case.Members, VELMORA_DAWICONTROL_WRITER,
                     Case.Options, Case.Absent, Case.Extra);
        // A failed ASSERT leaves the whole test, so the cases after it do not run either.
        ASSERT_EQ(Files.size(), static_cast<size_t>(Case.Members));
        const std::vector<int32_t> Mounted = MountSet(Files, Case.Order);
        TRaidsInfo Found;
        // Here -1 stands in place of a single drive number, because the expected layouts need the
        // sectors of several drives.
        ASSERT_TRUE(RaidAutodetect->DetectDawicontrol(*Drives, Found, -1));
        ASSERT_EQ(Found.size(), 1u);
        ExpectLayout(Found[0], rmDawicontrol, Case.Want, Mounted);
        ASSERT_EQ(RaidAutodetect->EngineerItems().size(), 1u);
        ExpectEngineerItem(RaidAutodetect->EngineerItems()[0], "Dawicontrol", boLittleEndian, Case.Level);
        // The sets of zero-filled members carry no source data, so there is nothing to compare for
        // them.
        if (Case.ReadsBack)
            ExpectArrayReadsBackTheSource(rmDawicontrol, Source, FWork);
    }
}

// The first place that carries the signature ends the search: a sector 513 before the end costs
// the two sectors looked at, a drive without the metadata all four.
TEST_F(DawicontrolTest, TheFirstPlaceWithTheSignatureEndsTheSearch)
{
    VELMORA_NEED_TOOL("python3");
    // Two members are written, but only the first is examined below. The array is still found,
    // since one valid sector defines it and the other position stays without a drive.
    const std::vector<std::filesystem::path> Files =
        Write(VELMORA_DAWICONTROL_WRITER, "p.", "--level 0 --back 513", {"zeros", "zeros"});
    ASSERT_EQ(Files.size(), 2u);
    const std::vector<int32_t> Mounted = MountSet(Files);
    // Created after mounting, so that the count is about the detection.
    TReadCounter Reads;
    TRaidsInfo Found;
    EXPECT_TRUE(RaidAutodetect->DetectDawicontrol(*Drives, Found, Mounted[0]));
    // The sectors 1 and 513 before the end are read one at a time, which makes two sectors in two
    // requests.
    EXPECT_EQ(Reads.Sectors(), 2);
    EXPECT_EQ(Reads.Requests(), 2);
}

// Feeds one sector to the parser again and again, changing only the bytes that choose level and
// disk count, so the differences in member size come from the divisor alone.
TEST_F(DawicontrolTest, SectorDecodes)
{
    TBytes Sector(512, 0);
    // The signature 0x10C837 with its lowest byte first; the zeros at 7 to 11 belong to the
    // compared value too.
    Sector[4] = 0x37;
    Sector[5] = 0xC8;
    Sector[6] = 0x10;
    Sector[108] = 0x00;
    Sector[109] = 0x30; // 12288 units: 6 MiB
    Sector[268] = 7;
    // 128 units of 512 bytes are the 65536 expected below. Being nonzero, it also keeps level 1 a
    // RAID 5 and not a span.
    Sector[274] = 128;
    Sector[278] = 1;
    Sector[281] = 255;
    Sector[297] = 1;
    struct TCase
    {
        const char* Name;
        uint8_t DisksPerGroup;
        uint8_t MirrorDisks;
        uint8_t Level;
        bool ArrayValid;
        TRaidType Type;
        int32_t Groups;
        int32_t DisksInGroup;
        // Zero goes with an invalid array, because the parser then skips the division.
        int64_t MemberSize;
    };
    // From 6 MiB, RAID 5 of 4 divides by 3 and RAID 0+1 of 3 per group divides by 3, both giving 2
    // MiB. A mirror divides by 1 whatever its count, so even the mirror of 0 disks counts as valid
    // and keeps 6 MiB.
    const TCase Cases[] = {
        {"raid5-of-4", 4, 0, 1, true, rt5, 1, 4, 2 * cMiB},
        // The member size would divide by no disks: no array, the disk of size 0.
        {"raid5-of-1", 1, 0, 1, false, rt5, 1, 1, 0},
        {"raid0-of-0", 0, 0, 0, false, rt0, 1, 0, 0},
        {"raid01-of-3", 3, 0, 2, true, rt01, 2, 3, 2 * cMiB},
        {"mirror-of-3", 255, 3, 2, true, rt1, 1, 3, 6 * cMiB},
        {"mirror-of-0", 255, 0, 2, true, rt1, 1, 0, 6 * cMiB},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The sector is shared by all cases, so each one sets all three bytes and inherits nothing
        // from the last.
        Sector[280] = Case.DisksPerGroup;
        Sector[282] = Case.MirrorDisks;
        Sector[297] = Case.Level;
        TRaidAutodetect::TDawicontrolRaid Raid;
        TRaidAutodetect::TDawicontrolDisk Disk;
        // Both flags start opposite to the expected result, so a parser that did not write them
        // would fail the checks.
        bool ArrayValid = !Case.ArrayValid, Member = false;
        ASSERT_TRUE(TRaidAutodetect::ParseDawicontrolSector(Sector, Raid, ArrayValid, Disk, Member));
        EXPECT_EQ(ArrayValid, Case.ArrayValid);
        EXPECT_TRUE(Member);
        EXPECT_EQ(Raid.ID, 7u);
        EXPECT_EQ(Raid.RaidType, Case.Type);
        EXPECT_EQ(Raid.GroupCount, Case.Groups);
        EXPECT_EQ(Raid.DisksInGroup, Case.DisksInGroup);
        EXPECT_EQ(Raid.BlockSize, 65536);
        EXPECT_EQ(Raid.Size, 6 * cMiB);
        EXPECT_EQ(Disk.Size, Case.MemberSize);
        EXPECT_EQ(Disk.PosInGroup, 1);
        EXPECT_EQ(Disk.GroupNumber, 0) << "group 255 is group 0";
        EXPECT_EQ(Disk.RaidID, 7u);
    }
    // The state byte changes only the membership: the sector still parses and returns true.
    Sector[296] = 2;
    TRaidAutodetect::TDawicontrolRaid Raid;
    TRaidAutodetect::TDawicontrolDisk Disk;
    bool ArrayValid = false, Member = true;
    ASSERT_TRUE(TRaidAutodetect::ParseDawicontrolSector(Sector, Raid, ArrayValid, Disk, Member));
    EXPECT_FALSE(Member) << "state 2";
    // One changed signature byte is enough for the parser to refuse the sector.
    Sector[4] = 0x38;
    EXPECT_FALSE(TRaidAutodetect::ParseDawicontrolSector(Sector, Raid, ArrayValid, Disk, Member));
}

// Damage in the metadata sector: each case gives a neutral result and reads the four places at
// most, which a drive without the metadata costs.
TEST_F(DawicontrolTest, DamagedMetadataGivesNeutralResults)
{
    VELMORA_NEED_TOOL("python3");
    const std::vector<std::filesystem::path> Files = Write(VELMORA_DAWICONTROL_WRITER, "d.", "--level 1", {"zeros"});
    ASSERT_EQ(Files.size(), 1u);
    const int64_t End = static_cast<int64_t>(std::filesystem::file_size(Files[0]));
    // Byte offset of the last sector, the first place examined; the damages below add field
    // offsets to it.
    const int64_t Last = End - cSector;
    // The bytes from 280 to the level at 297: disks per group, group, mirror disks, level.
    const auto Group = [](uint8_t ADisks, uint8_t AGroup, uint8_t AMirrorDisks, uint8_t ALevel) {
        // Eighteen bytes cover 280 to 297 inclusive, so index 17 is the level. The zeros between
        // also reset the state at 296, which leaves the disk a member.
        TBytes Bytes(18, 0);
        Bytes[0] = ADisks;
        Bytes[1] = AGroup;
        Bytes[2] = AMirrorDisks;
        Bytes[17] = ALevel;
        return Bytes;
    };
    TDamageRun Run;
    Run.File = Files[0];
    Run.Number = MountSet(Files)[0];
    // The farthest of the four places begins at this offset.
    Run.Keep = End - 1537 * cSector;
    Run.Damages = {
        {"no metadata", Last, TBytes(cSector, 0)},
        {"no disks per group", Last + 280, Group(0, 0, 0, 0)},
        {"RAID 5 of one disk", Last + 280, Group(1, 0, 0, 1)},
        {"RAID 0+1 of 2 x 254 disks", Last + 280, Group(254, 1, 0, 2)},
        {"mirror of 255 disks", Last + 280, Group(255, 0, 255, 2)},
        {"array size of all ones", Last + 108, TBytes(8, 0xFF)},
        {"block size 65535", Last + 274, {255, 255}},
        {"position and group 255", Last + 278, {255, 0, 1, 255}},
    };
    // The first range starts at 12, right after the eight signature bytes at 4 to 11, so random
    // damage still reaches the field decoding. The second covers 268 to 299, from the array
    // identifier to the level.
    Run.RandomRanges = {{Last + 12, cSector - 12}, {Last + 268, 32}};
    Run.Detect = [&](TRaidsInfo& AFound) { return RaidAutodetect->DetectDawicontrol(*Drives, AFound, Run.Number); };
    Run.MaxSectors = 4;
    // The largest layout is RAID 0+1 with 2 x 254 = 508 positions, as 255 disks per group means a
    // mirror; 510 bounds both.
    Run.MaxDisks = 2 * 255;
    // Without a signature no place ends the search, so all four are read, one sector per request.
    Run.BlankSectors = 4;
    Run.BlankRequests = 4;
    ExpectNeutralResults(Run);
}

} // namespace
