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

class ThreeWareTest : public TMetadataSetTest
{};

constexpr int64_t cZeroMember = 65536 * int64_t(cSector);

TEST_F(ThreeWareTest, SetsGiveTheirLayouts)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Source, "raid-source");
    VELMORA_NEED_FIXTURE_IMAGE(Sets, "raid-vendors-a");
    const TSetCase Cases[] = {
        // Level 0 over four members: mirrored pairs, striped.
        {"fixture-raid10-of-4",
         "3ware",
         "",
         4,
         "",
         {},
         {1, 3, 0, 2},
         "0",
         {rt10, rboNone, 65536, 2, {0, 1, 2, 3}, {32 * cMiB}, rsGood, 0, 64 * cMiB, "3ware r10"},
         true},
        // The configuration only in the second window, 10236 sectors before the end.
        {"raid5-in-the-second-window",
         nullptr,
         "md:5:1",
         3,
         "--level 5 --window second",
         {},
         {2, 1, 0},
         "5",
         {rt5, rboRightAsynchronous, 65536, 3, {0, 1, 2}, {32 * cMiB}, rsGood, 0, 64 * cMiB, "3ware"},
         true},
        {"raid1-of-2",
         nullptr,
         "",
         2,
         "--level 2",
         {},
         {},
         "2",
         {rt1, rboNone, 65536, 2, {0, 1}, {cZeroMember}, rsGood, 0, cZeroMember},
         false},
        {"raid0-of-2",
         nullptr,
         "",
         2,
         "--level 0",
         {},
         {},
         "0",
         {rt0, rboNone, 65536, 2, {0, 1}, {cZeroMember}, rsGood, 0, 2 * cZeroMember},
         false},
        {"raid6-of-4",
         nullptr,
         "",
         4,
         "--level 6",
         {},
         {},
         "6",
         {rt6, rboRightAsynchronous, 65536, 4, {0, 1, 2, 3}, {cZeroMember}, rsGood, 0, 2 * cZeroMember},
         false},
        // Entries of another kind before every member are no members.
        {"other-kinds-skipped",
         nullptr,
         "",
         3,
         "--other-kind 13 --dig 2",
         {},
         {},
         "0",
         {rt10, rboNone, 65536, 2, {0, 1, 2}, {cZeroMember}, rsGood},
         false},
        {"level-code-3",
         nullptr,
         "",
         2,
         "--level 3",
         {},
         {},
         "3",
         {rtAuto, rboNone, 65536, 2, {0, 1}, {cZeroMember}, rsGood},
         false},
        {"no-name-takes-the-serial",
         nullptr,
         "",
         2,
         "--name ''",
         {},
         {},
         "0",
         {rt0, rboNone, 65536, 2, {0, 1}, {cZeroMember}, rsGood, 0, -1, "3W-SERIAL-0001"},
         false},
        {"blank-name-takes-the-serial",
         nullptr,
         "",
         2,
         "--name '   '",
         {},
         {},
         "0",
         {rt0, rboNone, 65536, 2, {0, 1}, {cZeroMember}, rsGood, 0, -1, "3W-SERIAL-0001"},
         false},
        // A member on no disk keeps its table size.
        {"member-not-there",
         nullptr,
         "",
         3,
         "--level 5",
         {1},
         {},
         "5",
         {rt5, rboRightAsynchronous, 65536, 3, {0, -1, 2}, {cZeroMember}, rsRecoverable, 0, 2 * cZeroMember},
         false},
        // Two disks of one position: the first met is the member.
        {"one-position-twice",
         nullptr,
         "",
         2,
         "--level 2 --positions 0,0",
         {},
         {1, 0},
         "2",
         {rt1, rboNone, 65536, 2, {1, -1}, {cZeroMember}, rsRecoverable},
         false},
        {"stripe-exponent-12",
         nullptr,
         "",
         2,
         "--shift 12",
         {},
         {},
         "0",
         {rt0, rboNone, 2097152, 2, {0, 1}, {cZeroMember}, rsGood},
         false},
        {"stripe-exponent-13",
         nullptr,
         "",
         2,
         "--shift 13",
         {},
         {},
         "0",
         {rt0, rboNone, 0, 2, {0, 1}, {cZeroMember}, rsGood},
         false},
    };
    for (const TSetCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Restart();
        const std::vector<std::filesystem::path> Files =
            SetFiles(Source, Sets, Case.Name, Case.FixtureSet, Case.Mode, Case.Members, VELMORA_3WARE_WRITER,
                     Case.Options, Case.Absent);
        ASSERT_EQ(Files.size(), static_cast<size_t>(Case.Members));
        const std::vector<int32_t> Mounted = MountSet(Files, Case.Order);
        TRaidsInfo Found;
        ASSERT_TRUE(RaidAutodetect->Detect3Ware(*Drives, Found, -1));
        ASSERT_EQ(Found.size(), 1u);
        ExpectLayout(Found[0], rm3Ware, Case.Want, Mounted);
        ASSERT_EQ(RaidAutodetect->EngineerItems().size(), 1u);
        ExpectEngineerItem(RaidAutodetect->EngineerItems()[0], "3Ware", boLittleEndian, Case.Level);
        if (Case.ReadsBack)
            ExpectArrayReadsBackTheSource(rm3Ware, Source, FWork);
    }
}

// Damage in the window: each case gives a neutral result and reads the two windows at most; a
// drive without the configuration costs both.
TEST_F(ThreeWareTest, DamagedMetadataGivesNeutralResults)
{
    VELMORA_NEED_TOOL("python3");
    const std::vector<std::filesystem::path> Files = Write(VELMORA_3WARE_WRITER, "d.", "--level 5", {"zeros"});
    ASSERT_EQ(Files.size(), 1u);
    const int64_t Window = (static_cast<int64_t>(std::filesystem::file_size(Files[0])) / cSector - 1020) * cSector;
    const int64_t Base = Window + 2048;
    TBytes Signature(8 * cSector, 0);
    const char Text[] = "3WareDCB";
    std::copy(Text, Text + 8, Signature.begin() + 8);
    // Name entries of the array's key, 255 bytes of text each, past the 512 bytes of names.
    TBytes Names(3 * 260, 'n');
    for (size_t Q = 0; Q < Names.size(); Q += 260) {
        Names[Q] = 0x21;
        Names[Q + 2] = 0x11;
        Names[Q + 3] = 255;
    }
    // Member entries of kind 12 to the window's end, the last one cut by it.
    TBytes Members(8 * cSector - 2048 - 0x34C, 0);
    for (size_t M = 0; M < Members.size(); M += 20) {
        Members[M] = 1;
        if (M + 1 < Members.size())
            Members[M + 1] = 0x0C;
    }
    TDamageRun Run;
    Run.File = Files[0];
    Run.Number = MountSet(Files)[0];
    Run.Keep = Window;
    Run.Damages = {
        {"no configuration", Window, TBytes(8 * cSector, 0)},
        {"signature only", Window, Signature},
        {"names of 255 bytes", Base + 26, Names},
        {"members to the end of the window", Base + 0x34C, Members},
        {"sizes of 2^64-1 sectors", Base + 0x34C + 8, TBytes(8, 0xFF)},
        {"stripe exponent 255", Base + 0x33A, {255}},
    };
    Run.RandomRanges = {{Window + 16, 8 * cSector - 16}, {Base, 1024}, {Base + 0x34C, 8 * cSector - 2048 - 0x34C}};
    Run.Detect = [&](TRaidsInfo& AFound) { return RaidAutodetect->Detect3Ware(*Drives, AFound, Run.Number); };
    Run.MaxSectors = 16;
    Run.MaxDisks = (8 * cSector - 2048 - 0x34C) / 20;
    Run.BlankSectors = 16;
    ExpectNeutralResults(Run);
}

} // namespace
