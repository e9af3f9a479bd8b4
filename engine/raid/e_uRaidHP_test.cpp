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

class HPTest : public TMetadataSetTest
{};

// A member set: from the fixture (FixtureSet) or written here around data cut from the source
// disk (Mode, Extra and Chunk for raid-md.py; "" for members without data), mounted in Order.
// Want holds one layout per logical drive.
struct THPCase
{
    const char* Name;
    const char* FixtureSet;
    const char* Mode;
    std::string Extra;
    int32_t Chunk;
    int32_t Members;
    std::string Options;
    std::vector<size_t> Order;
    std::vector<std::string> Levels;
    std::vector<TWantLayout> Want;
    bool ReadsBack;
};

constexpr int64_t cZeroMember = 65536 * int64_t(cSector);
constexpr int64_t cMirror = 64 * cMiB;
// The source disk striped: 1024 chunks of 64 KiB over the data columns of each layout.
constexpr int64_t cHalf = 32 * cMiB;
constexpr int64_t cQuarter = 16 * cMiB;
constexpr int64_t cThird = 342 * 65536;

TEST_F(HPTest, SetsGiveTheirLayouts)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Source, "raid-source");
    VELMORA_NEED_FIXTURE_IMAGE(Sets, "raid-vendors-a");
    const THPCase Cases[] = {
        {"fixture-raid5-of-4",
         "hp",
         "",
         "",
         65536,
         4,
         "",
         {3, 1, 0, 2},
         {"3"},
         {{rt5, rboHP, 65536, 4, {0, 1, 2, 3}, {cThird}, rsGood, 16, 3 * cThird}},
         true},
        {"raid1-of-2",
         nullptr,
         "md:1:0",
         "",
         65536,
         2,
         "--drive 2:0:0",
         {1, 0},
         {"2"},
         {{rt1, rboHP, 65536, 2, {0, 1}, {cMirror}, rsGood, 0, cMirror}},
         true},
        {"raid01-of-4",
         nullptr,
         "grid:01:x",
         "--dig 2",
         65536,
         4,
         "--drive 2:0:0",
         {2, 3, 0, 1},
         {"2"},
         {{rt01, rboHP, 65536, 2, {0, 1, 2, 3}, {cHalf}, rsGood, 0, 2 * cHalf}},
         true},
        // The signature and the table at their second places.
        {"raid5-of-5-second-place",
         nullptr,
         "grid:5:HP",
         "--rot 16",
         65536,
         5,
         "--second --drive 3:0:0",
         {},
         {"3"},
         {{rt5, rboHP, 65536, 5, {0, 1, 2, 3, 4}, {cQuarter}, rsGood, 16, 4 * cQuarter}},
         true},
        {"raid50-of-6",
         nullptr,
         "grid:50:HP",
         "--dig 3 --rot 16",
         131072,
         6,
         "--drive 3:2:1",
         {5, 4, 3, 2, 1, 0},
         {"3"},
         {{rt50, rboHP, 131072, 3, {0, 1, 2, 3, 4, 5}, {cQuarter}, rsGood, 16, 4 * cQuarter}},
         true},
        // Two logical drives on the same disks: each disk's table lists both, the first disk's
        // entries define them.
        {"two-logical-drives",
         nullptr,
         "",
         "",
         0,
         4,
         "--drive 0:0:0 --drive 3:0:2",
         {},
         {"0", "3"},
         {{rt0, rboHP, 65536, 4, {0, 1, 2, 3}, {cZeroMember}, rsGood, 0, 4 * cZeroMember},
          {rt5, rboHP, 262144, 4, {0, 1, 2, 3}, {cZeroMember}, rsGood, 16, 3 * cZeroMember}},
         false},
        {"raid6-and-raid60",
         nullptr,
         "",
         "",
         0,
         8,
         "--drive 5:0:8:0,1,2,3 --drive 5:2:0",
         {},
         {"5", "5"},
         {{rt6, rboHP, 1048576, 4, {0, 1, 2, 3}, {cZeroMember}, rsGood, 16, 2 * cZeroMember},
          {rt60, rboHP, 65536, 4, {0, 1, 2, 3, 4, 5, 6, 7}, {cZeroMember}, rsGood, 16, 4 * cZeroMember}},
         false},
        // Slots other than the disks' order; slot 9 is on no disk: missing, the table's size.
        {"slots",
         nullptr,
         "",
         "",
         0,
         3,
         "--slots 4,1,0 --drive 0:0:16:0,1,4,9",
         {},
         {"0"},
         {{rt0, rboHP, 65536, 4, {2, 1, 0, -1}, {cZeroMember}, rsBroken, 0, 4 * cZeroMember}},
         false},
        {"level-code-7",
         nullptr,
         "",
         "",
         0,
         2,
         "--drive 7:0:0",
         {},
         {"7"},
         {{rtAuto, rboHP, 65536, 2, {0, 1}, {cZeroMember}, rsGood, 0, 2 * cZeroMember}},
         false},
        // A disk too small for the first places: the second is read.
        {"drive-of-63300-sectors",
         nullptr,
         "",
         "",
         0,
         2,
         "--second --sectors 63300 --data-sectors 64 --drive 0:0:0",
         {},
         {"0"},
         {{rt0, rboHP, 65536, 2, {0, 1}, {64 * cSector}, rsGood, 0, 128 * cSector}},
         false},
        // The signature without a table: nothing found, and the reader says so.
        {"garbage-table", nullptr, "", "", 0, 2, "--garbage-table", {}, {}, {}, false},
    };
    for (const THPCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Restart();
        const std::vector<std::filesystem::path> Files =
            SetFiles(Source, Sets, Case.Name, Case.FixtureSet, Case.Mode, Case.Members, VELMORA_HP_WRITER, Case.Options,
                     {}, Case.Extra, Case.Chunk);
        ASSERT_EQ(Files.size(), static_cast<size_t>(Case.Members));
        const std::vector<int32_t> Mounted = MountSet(Files, Case.Order);
        TRaidsInfo Found;
        EXPECT_EQ(RaidAutodetect->DetectHP(*Drives, Found, -1), !Case.Want.empty());
        ASSERT_EQ(Found.size(), Case.Want.size());
        ASSERT_EQ(RaidAutodetect->EngineerItems().size(), Case.Want.size());
        for (size_t L = 0; L < Found.size(); ++L) {
            SCOPED_TRACE("logical drive " + std::to_string(L));
            ExpectLayout(Found[L], rmHP, Case.Want[L], Mounted);
            ExpectEngineerItem(RaidAutodetect->EngineerItems()[L], "HP", boLittleEndian, Case.Levels[L]);
        }
        if (Case.ReadsBack)
            ExpectArrayReadsBackTheSource(rmHP, Source, FWork);
    }
}

// A table of 65 logical drives is read to its end, in one request for its 264 sectors.
TEST_F(HPTest, SixtyFiveLogicalDrivesInOneRead)
{
    VELMORA_NEED_TOOL("python3");
    std::string Options;
    for (int32_t I = 0; I < 65; ++I)
        Options += " --drive 0:0:0:0";
    const std::vector<std::filesystem::path> Files = Write(VELMORA_HP_WRITER, "t.", Options, {"zeros"});
    ASSERT_EQ(Files.size(), 1u);
    const int32_t Number = MountSet(Files)[0];
    TReadCounter Reads;
    TRaidsInfo Found;
    ASSERT_TRUE(RaidAutodetect->DetectHP(*Drives, Found, Number));
    EXPECT_EQ(Found.size(), 65u);
    EXPECT_EQ(Reads.Sectors(), 1 + 264);
    EXPECT_EQ(Reads.Requests(), 2);
}

// Damage: each case gives a neutral result and reads the signature places and the table at its
// two places at most. A drive without the signature costs its two places.
TEST_F(HPTest, DamagedMetadataGivesNeutralResults)
{
    VELMORA_NEED_TOOL("python3");
    const std::vector<std::filesystem::path> Files = Write(VELMORA_HP_WRITER, "d.", "--drive 3:0:0:0,1,2,3", {"zeros"});
    ASSERT_EQ(Files.size(), 1u);
    const int64_t Sectors = static_cast<int64_t>(std::filesystem::file_size(Files[0])) / cSector;
    const int64_t Signature = (Sectors - 0xF800) * cSector;
    const int64_t Table = (Sectors - 0xF7C8) * cSector;
    TBytes Slots(128, 0);
    for (size_t I = 0; I < Slots.size(); ++I)
        Slots[I] = static_cast<uint8_t>(I);
    TDamageRun Run;
    Run.File = Files[0];
    Run.Number = MountSet(Files)[0];
    Run.Keep = Signature;
    Run.Damages = {
        {"no signature", Signature, TBytes(cSector, 0)},
        {"signature only", Table, TBytes(264 * cSector, 0)},
        {"member count 255", Table + 145, {255}},
        {"member count 255 with 128 slots", Table + 145,
         [&] {
             TBytes Bytes(7 + 128, 0);
             Bytes[0] = 255;
             std::copy(Slots.begin(), Slots.end(), Bytes.begin() + 7);
             return Bytes;
         }()},
        {"parity groups 255", Table + 612, {255}},
        {"sizes of 2^64-1", Table + 616, TBytes(32, 0xFF)},
    };
    Run.RandomRanges = {{Table, 2080}, {Table + 8, 8}, {Table + 145, 8}, {Table, 264 * cSector}};
    Run.Detect = [&](TRaidsInfo& AFound) { return RaidAutodetect->DetectHP(*Drives, AFound, Run.Number); };
    Run.MaxSectors = 2 + 2 * 264;
    Run.MaxDisks = 128;
    Run.BlankSectors = 2;
    ExpectNeutralResults(Run);
}

} // namespace
