/*
 * Checks DetectPromise against member files whose Promise block lies 63 sectors before the end. A
 * table of sets covers levels, member positions and stripe exponents, a second test mounts several
 * arrays at once, and a third damages one disk's block. In the first two, files are written or
 * taken from fixtures, mounted, detected, and the found layouts compared with expected ones.
 * Expected disks are indices into the list of files, which the drive numbers returned by MountSet
 * translate, so mount order can change without touching the expectations.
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

class PromiseTest : public TMetadataSetTest
{};

// The data area of a member: its sectors less the 131072 at its end.
constexpr int64_t cZeroMember = 32 * cMiB;
// The mirror case puts the whole 64 MiB array on each member, whereas the RAID 0 fixture and the
// RAID 5 set spread the same 64 MiB as 32 MiB per member.
constexpr int64_t cMirror = 64 * cMiB;

TEST_F(PromiseTest, SetsGiveTheirLayouts)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("blkid");
    VELMORA_NEED_TOOL("wipefs");
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Source, "raid-source");
    VELMORA_NEED_FIXTURE_IMAGE(Sets, "raid-vendors-a");
    // An empty Level marks a set in which nothing may be found. In "more-disks-than-the-array"
    // files 0, 1 and 2 hold positions 2, 1 and 0; sorting by position gives files 2, 1, 0 and the
    // total of 2 cuts the last, hence disks {2, 1}. The usual block size of 65536 is 512 << 7.
    const TSetCase Cases[] = {
        {"fixture-raid0-of-2",
         "promise",
         "",
         2,
         "",
         {},
         {1, 0},
         "0",
         {rt0, rboNone, 65536, 2, {0, 1}, {32 * cMiB}, rsGood, 0, 64 * cMiB, "promise r0"},
         true},
        {"raid1-of-2",
         nullptr,
         "md:1:0",
         2,
         "--level 1",
         {},
         {},
         "1",
         {rt1, rboNone, 65536, 2, {0, 1}, {cMirror}, rsGood, 0, cMirror, "promise"},
         true},
        // Member 1 is on no disk: missing, of size 0, rebuilt from the others.
        {"raid5-member-not-there",
         nullptr,
         "md:5:0",
         3,
         "--level 4",
         {1},
         {2, 0},
         "4",
         {rt5, rboLeftAsynchronous, 65536, 3, {0, -1, 2}, {32 * cMiB, 0, 32 * cMiB}, rsRecoverable, 0, 64 * cMiB},
         true},
        {"raid01-of-4",
         nullptr,
         "",
         4,
         "--level 1 --dig 2",
         {},
         {},
         "1",
         {rt01, rboNone, 65536, 2, {0, 1, 2, 3}, {cZeroMember}, rsGood, 0, 2 * cZeroMember},
         false},
        {"positions-reversed",
         nullptr,
         "",
         2,
         "--positions 1,0",
         {},
         {},
         "0",
         {rt0, rboNone, 65536, 2, {1, 0}, {cZeroMember}, rsGood, 0, 2 * cZeroMember},
         false},
        // Two disks of one position: the first met is the member, position 1 is missing.
        {"one-position-twice",
         nullptr,
         "",
         2,
         "--positions 0,0",
         {},
         {1, 0},
         "0",
         {rt0, rboNone, 65536, 2, {1, -1}, {cZeroMember, 0}, rsBroken, 0, 2 * cZeroMember},
         false},
        {"more-disks-than-the-array",
         nullptr,
         "",
         3,
         "--total 2 --positions 2,1,0",
         {},
         {},
         "0",
         {rt0, rboNone, 65536, 2, {2, 1}, {cZeroMember}, rsGood, 0, 2 * cZeroMember},
         false},
        // The stripe is 2^b sectors: b 0 is one sector, 12 is 2 MiB, 13 is too large.
        {"stripe-exponent-0",
         nullptr,
         "",
         2,
         "--shift 0",
         {},
         {},
         "0",
         {rt0, rboNone, 512, 2, {0, 1}, {cZeroMember}, rsGood},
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
        {"stripe-exponent-255",
         nullptr,
         "",
         2,
         "--shift 255",
         {},
         {},
         "0",
         {rt0, rboNone, 0, 2, {0, 1}, {cZeroMember}, rsGood},
         false},
        {"no-name", nullptr, "", 2, "--name ''", {}, {}, "", {}, false},
        {"level-code-2", nullptr, "", 2, "--level 2", {}, {}, "", {}, false},
    };
    for (const TSetCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The check for exactly one engineer item below holds only if no item of an earlier case
        // is left.
        Restart();
        const std::vector<std::filesystem::path> Files =
            SetFiles(Source, Sets, Case.Name, Case.FixtureSet, Case.Mode, Case.Members, VELMORA_PROMISE_WRITER,
                     Case.Options, Case.Absent);
        // An absent member keeps its slot as an empty path, so the RAID 5 set of three with member
        // 1 absent still has three entries.
        ASSERT_EQ(Files.size(), static_cast<size_t>(Case.Members));
        // blkid places the block 63 sectors before the end.
        for (const std::filesystem::path& File : Files) {
            // An absent member has no file, and file_size would throw on its empty path.
            if (!File.empty())
                ExpectBlkidPlaces(File, "promise_fasttrack_raid_member",
                                  (static_cast<int64_t>(std::filesystem::file_size(File)) / cSector - 63) * cSector);
        }
        const std::vector<int32_t> Mounted = MountSet(Files, Case.Order);
        TRaidsInfo Found;
        EXPECT_EQ(RaidAutodetect->DetectPromise(*Drives, Found, -1), !Case.Level.empty());
        // The two empty cases fail at different steps: a block without a name is refused by the
        // parser, while level code 2 parses and yields a member but records no array for it to
        // join.
        if (Case.Level.empty()) {
            EXPECT_TRUE(Found.empty());
            EXPECT_TRUE(RaidAutodetect->EngineerItems().empty());
            continue;
        }
        ASSERT_EQ(Found.size(), 1u);
        ExpectLayout(Found[0], rmPromise, Case.Want, Mounted);
        ASSERT_EQ(RaidAutodetect->EngineerItems().size(), 1u);
        ExpectEngineerItem(RaidAutodetect->EngineerItems()[0], "Promise", boLittleEndian, Case.Level);
        // Set only where the members carry the source image; the other sets have no contents to
        // compare.
        if (Case.ReadsBack)
            ExpectArrayReadsBackTheSource(rmPromise, Source, FWork);
    }
}

// Three arrays by name on six disks, mounted mixed: each gets its own members. A disk of a level
// the format does not map records no array, yet holds its position in the array of its name when
// another disk of that name records it.
TEST_F(PromiseTest, ArraysByName)
{
    VELMORA_NEED_TOOL("python3");
    const std::vector<std::filesystem::path> A =
        Write(VELMORA_PROMISE_WRITER, "a.", "--name first", {"zeros", "zeros"});
    const std::vector<std::filesystem::path> B =
        Write(VELMORA_PROMISE_WRITER, "b.", "--name second --level 1", {"zeros", "zeros"});
    // Level 2 maps to no RAID type, so this block alone would give no array.
    const std::vector<std::filesystem::path> C =
        Write(VELMORA_PROMISE_WRITER, "c.", "--name third --level 2", {"zeros"});
    // This block supplies the level and the total of 2 for "third", and claims only position 1.
    const std::vector<std::filesystem::path> D =
        Write(VELMORA_PROMISE_WRITER, "d.", "--name third --positions 1 --total 2", {"zeros"});
    ASSERT_EQ(A.size() + B.size() + C.size() + D.size(), 6u);
    // Arrays are reported in the order in which their first recording disk is met: "second" from
    // slot 0, "first" from slot 1, and "third" only from slot 5, because slot 2 records nothing.
    const std::vector<int32_t> Mounted = MountSet({B[1], A[0], C[0], B[0], A[1], D[0]});
    TRaidsInfo Found;
    ASSERT_TRUE(RaidAutodetect->DetectPromise(*Drives, Found, -1));
    ASSERT_EQ(Found.size(), 3u);
    EXPECT_EQ(Found[0].Name, "second");
    // Position 0 of "second" is B[0] in slot 3 and position 1 is B[1] in slot 0, so the disks
    // follow their positions and not the mount order.
    ExpectLayout(Found[0], rmPromise, {rt1, rboNone, 65536, 2, {3, 0}, {cZeroMember}, rsGood, 0, cZeroMember}, Mounted);
    EXPECT_EQ(Found[1].Name, "first");
    ExpectLayout(Found[1], rmPromise, {rt0, rboNone, 65536, 2, {1, 4}, {cZeroMember}, rsGood, 0, 2 * cZeroMember},
                 Mounted);
    // The disk of level 2 holds position 0 of "third": the array has it, though no array came of
    // that disk's own block.
    EXPECT_EQ(Found[2].Name, "third");
    ExpectLayout(Found[2], rmPromise, {rt0, rboNone, 65536, 2, {2, 5}, {cZeroMember}, rsGood, 0, 2 * cZeroMember},
                 Mounted);
}

// Damage behind the signature: each case gives a neutral result, reading the 4 sectors of the
// block and nothing more.
TEST_F(PromiseTest, DamagedMetadataGivesNeutralResults)
{
    VELMORA_NEED_TOOL("python3");
    const std::vector<std::filesystem::path> Files = Write(VELMORA_PROMISE_WRITER, "d.", "", {"zeros"});
    ASSERT_EQ(Files.size(), 1u);
    const int64_t Block = (static_cast<int64_t>(std::filesystem::file_size(Files[0])) / cSector - 63) * cSector;
    TBytes Signature(4 * cSector, 0);
    const char Text[] = "Promise Technology, Inc.";
    // Copies the 24 characters without the terminator; the parser compares the first 16 of them.
    std::copy(Text, Text + 24, Signature.begin());
    TDamageRun Run;
    Run.File = Files[0];
    Run.Number = MountSet(Files)[0];
    Run.Keep = Block;
    // The last damage fills everything from the name field to the end of the block, so no
    // terminator follows; the parser takes at most 64 bytes of it.
    Run.Damages = {
        {"no block", Block, TBytes(4 * cSector, 0)},
        {"signature only", Block, Signature},
        {"255 disks", Block + 0x220, {255}},
        {"position 255 of 255", Block + 0x20E, {255}},
        {"name without an end", Block + 0x294, TBytes(4 * cSector - 0x294, 'x')},
    };
    // The first range starts behind the 16 compared signature bytes, so random contents still
    // reach the field parsing. The second covers 0x20E to 0x22D, which holds the position, stripe
    // exponent, level and both disk counts.
    Run.RandomRanges = {{Block + 16, 4 * cSector - 16}, {Block + 0x20E, 0x20}};
    Run.Detect = [&](TRaidsInfo& AFound) { return RaidAutodetect->DetectPromise(*Drives, AFound, Run.Number); };
    Run.MaxSectors = 4;
    // The total is read from one byte, so even damaged metadata cannot ask for more than 255
    // members.
    Run.MaxDisks = 255;
    Run.BlankSectors = 4;
    ExpectNeutralResults(Run);
}

} // namespace
