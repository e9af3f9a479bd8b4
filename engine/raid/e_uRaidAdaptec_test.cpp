/*
 * Checks that Adaptec detection turns member disks into the layout their metadata describes. A
 * table of cases drives the main test: a set is written or taken from a fixture, mounted in a
 * chosen order, detected and compared with the wanted layout. Member numbers in a wanted layout
 * are positions in the list of files, and the list returned by mounting ties them to drives. Two
 * further tests detect through a single drive and put damaged reserved blocks and tables before
 * the detector, with a limit on what it may read.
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

class AdaptecTest : public TMetadataSetTest
{};

// The member size wanted for sets that are written without a source mode. The table stores it as
// 65536 sectors and the detector multiplies by the sector size.
constexpr int64_t cZeroMember = 65536 * int64_t(cSector);
// md:0:0 over 3 members of 64 KiB chunks: 342 rows a member; md:1:0 copies the 64 MiB disk.
constexpr int64_t cStripeOf3 = 342 * 65536;
// A mirror member holds all of the source, so its size needs no rounding. The stripe's does: 64
// MiB is 1024 chunks of 64 KiB, and 1024 / 3 rounds up to 342 rows.
constexpr int64_t cMirror = 64 * cMiB;

TEST_F(AdaptecTest, SetsGiveTheirLayouts)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("blkid");
    VELMORA_NEED_TOOL("wipefs");
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Source, "raid-source");
    VELMORA_NEED_FIXTURE_IMAGE(Sets, "raid-vendors-a");
    // The wanted members follow the order of the table, with -1 for an identifier that no drive
    // shows. The mount order is a separate list: {2, 0, 1} mounts the third file first and must
    // still give members {0, 1, 2}, because identifiers decide the place and not the order of the
    // walk.
    const TSetCase Cases[] = {
        {"fixture-raid0-of-3",
         "adaptec",
         "",
         3,
         "",
         {},
         {2, 0, 1},
         "0",
         {rt0, rboNone, 65536, 3, {0, 1, 2}, {cStripeOf3}, rsGood, 0, 3 * cStripeOf3},
         true},
        {"raid1-of-2",
         nullptr,
         "md:1:0",
         2,
         "--level 1 --name mirror",
         {},
         {1, 0},
         "1",
         {rt1, rboNone, 65536, 2, {0, 1}, {cMirror}, rsGood, 0, cMirror},
         true},
        // Member 0 points past its end: it is matched by its identifier, the others' table
        // describes the array.
        {"table-outside-the-drive",
         nullptr,
         "md:0:0",
         3,
         "--outside 0",
         {},
         {0, 1, 2},
         "0",
         {rt0, rboNone, 65536, 3, {0, 1, 2}, {cStripeOf3}, rsGood, 0, 3 * cStripeOf3},
         true},
        // Level code 5 is no level the format maps: the array is added without volumes.
        {"level-code-5",
         nullptr,
         "",
         3,
         "--level 5",
         {},
         {},
         "5",
         {rtAuto, rboNone, 65536, 3, {0, 1, 2}, {cZeroMember}, rsGood, 0, 3 * cZeroMember},
         false,
         false},
        {"member-not-there",
         nullptr,
         "",
         3,
         "",
         {1},
         {},
         "0",
         {rt0, rboNone, 65536, 3, {0, -1, 2}, {cZeroMember}, rsBroken},
         false},
        // Two disks with one identifier: the first visited is the member wherever it is listed.
        {"one-identifier-twice",
         nullptr,
         "",
         2,
         "--ids 0x77,0x77 --level 1",
         {},
         {1, 0},
         "1",
         {rt1, rboNone, 65536, 2, {1, 1}, {cZeroMember}, rsGood},
         false},
        // The 24-bit field is bytes: 1 MiB stays, a size that is no power of two is none.
        {"block-of-1-mib",
         nullptr,
         "",
         2,
         "--block 0x100000",
         {},
         {},
         "0",
         {rt0, rboNone, 1048576, 2, {0, 1}, {cZeroMember}, rsGood},
         false},
        {"block-not-a-power-of-two",
         nullptr,
         "",
         2,
         "--block 100000",
         {},
         {},
         "0",
         {rt0, rboNone, 0, 2, {0, 1}, {cZeroMember}, rsGood},
         false,
         false},
        {"block-below-a-sector",
         nullptr,
         "",
         2,
         "--block 256",
         {},
         {},
         "0",
         {rt0, rboNone, 0, 2, {0, 1}, {cZeroMember}, rsGood},
         false,
         false},
    };
    for (const TSetCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Restart();
        const std::vector<std::filesystem::path> Files =
            SetFiles(Source, Sets, Case.Name, Case.FixtureSet, Case.Mode, Case.Members, VELMORA_ADAPTEC_WRITER,
                     Case.Options, Case.Absent);
        ASSERT_EQ(Files.size(), static_cast<size_t>(Case.Members));
        for (const std::filesystem::path& File : Files) {
            // An absent member has an empty path in the list. It keeps its slot so that the
            // positions of the other files still match the wanted layout.
            if (!File.empty())
                ExpectBlkidPlaces(File, "adaptec_raid_member",
                                  static_cast<int64_t>(std::filesystem::file_size(File)) - cSector, "8");
        }
        const std::vector<int32_t> Mounted = MountSet(Files, Case.Order);
        TRaidsInfo Found;
        ASSERT_TRUE(RaidAutodetect->DetectAdaptec(*Drives, Found, -1));
        ASSERT_EQ(Found.size(), 1u);
        ExpectLayout(Found[0], rmAdaptec, Case.Want, Mounted);
        ASSERT_EQ(RaidAutodetect->EngineerItems().size(), 1u);
        ExpectEngineerItem(RaidAutodetect->EngineerItems()[0], "AdaptecOld", boBigEndian, Case.Level);
        // The read-back needs an array whose data came from the source. The other branch covers
        // tables whose level or block size gives no usable array, which must still be added as a
        // drive.
        if (Case.ReadsBack) {
            ExpectArrayReadsBackTheSource(rmAdaptec, Source, FWork);
        } else if (!Case.Volumes) {
            RaidAutodetect->Autodetect(*Drives, false);
            const std::vector<int32_t> Arrays = AutodetectedArrays();
            ASSERT_EQ(Arrays.size(), 1u);
            EXPECT_TRUE(Drives->List[static_cast<size_t>(Arrays[0])].Volumes.empty()) << "the user completes it";
        }
    }
}

// A drive given by number: that drive alone is read, so the members on the others are missing;
// an array drive is not examined.
TEST_F(AdaptecTest, OneDriveAlone)
{
    VELMORA_NEED_TOOL("python3");
    const std::vector<std::filesystem::path> Files = Write(VELMORA_ADAPTEC_WRITER, "a.", "", {"zeros", "zeros"});
    ASSERT_EQ(Files.size(), 2u);
    const std::vector<int32_t> Mounted = MountSet(Files);
    TRaidsInfo Found;
    // The table on this drive lists both identifiers, but the walk has seen just this one, so the
    // first member gets drive -1 and the stripe is broken.
    ASSERT_TRUE(RaidAutodetect->DetectAdaptec(*Drives, Found, Mounted[1]));
    ASSERT_EQ(Found.size(), 1u);
    ExpectLayout(Found[0], rmAdaptec, {rt0, rboNone, 65536, 2, {-1, 1}, {cZeroMember}, rsBroken}, Mounted);
    RaidAutodetect->Autodetect(*Drives, false);
    const std::vector<int32_t> Arrays = AutodetectedArrays();
    ASSERT_EQ(Arrays.size(), 1u);
    // Found still holds the first result here. The return value speaks for this call alone, which
    // skips the array because it is not physical and has parent drives.
    EXPECT_FALSE(RaidAutodetect->DetectAdaptec(*Drives, Found, Arrays[0]));
}

// Damage behind the signatures: each case gives a neutral result and reads the reserved block
// and at most the table's four sectors.
TEST_F(AdaptecTest, DamagedMetadataGivesNeutralResults)
{
    VELMORA_NEED_TOOL("python3");
    const std::vector<std::filesystem::path> Files = Write(VELMORA_ADAPTEC_WRITER, "d.", "", {"zeros"});
    ASSERT_EQ(Files.size(), 1u);
    const int64_t Size = static_cast<int64_t>(std::filesystem::file_size(Files[0]));
    const int64_t Block = Size - cSector;
    // The table's four sectors lie directly before the reserved block, so it starts five sectors
    // from the end.
    const int64_t Table = Size - 5 * cSector;
    // Twenty entries are four more than the parser's limit of 16, so its loop must end by the
    // count and not by an empty entry.
    TBytes Entries(20 * 64, 0);
    for (size_t I = 0; I < 20; ++I) {
        // Both fields are big-endian, so the low byte comes last: the identifier takes bytes 4 to
        // 7 of an entry and the sector count bytes 20 to 27.
        Entries[64 * I + 7] = static_cast<uint8_t>(I + 1); // identifier
        Entries[64 * I + 27] = 8;                          // 8 sectors
    }
    // With zeros behind the signature the block still parses: the table sector is 0, and the start
    // of the disk is read as a table.
    TBytes Signature(cSector, 0);
    Signature[0] = 0x37, Signature[1] = 0xFC, Signature[2] = 0x4D, Signature[3] = 0x1E;
    TDamageRun Run;
    Run.File = Files[0];
    Run.Number = MountSet(Files)[0];
    Run.Keep = Table;
    // The first two table sectors lie beyond the drive and must cost no table read. A table in the
    // last sector is cut to one sector, which is the reserved block itself and lacks the table's
    // signature.
    Run.Damages = {
        {"no reserved block", Block, TBytes(cSector, 0)},
        {"signature only", Block, Signature},
        {"table sector 2^63", Block + 48, BigEndian(uint64_t(1) << 63, 8)},
        {"table sector all ones", Block + 48, TBytes(8, 0xFF)},
        {"table in the last sector", Block + 48, BigEndian(uint64_t(Size / cSector - 1), 8)},
        {"twenty member entries", Table + 128, Entries},
        {"every byte 0x5A behind the header", Table + 128, TBytes(2048 - 128, 0x5A)},
        {"array size 2^64-1 sectors", Table + 84, TBytes(8, 0xFF)},
        {"member size 2^64-1 sectors", Table + 128 + 20, TBytes(8, 0xFF)},
    };
    // Both ranges start behind the four signature bytes, so random bytes get past the first check
    // and reach the field parsing.
    Run.RandomRanges = {{Block + 4, 60}, {Table + 4, 4 * cSector - 4}};
    Run.Detect = [&](TRaidsInfo& AFound) { return RaidAutodetect->DetectAdaptec(*Drives, AFound, Run.Number); };
    // One sector for the reserved block and four for the table. A disk without the block's
    // signature costs the first of these alone.
    Run.MaxSectors = 5;
    Run.MaxDisks = 16;
    Run.BlankSectors = 1;
    ExpectNeutralResults(Run);
}

} // namespace
