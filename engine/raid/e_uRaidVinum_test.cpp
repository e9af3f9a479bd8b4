/*
 * Tests the detection of Vinum sets from generated or fixture drive images, and the parser for
 * their configuration text. Most tests write images, mount them, call DetectVinum and compare the
 * layout it returns with literal values; some then read the array's data back, which shows that
 * offsets and member order really fit. One test feeds ParseVinumConfiguration a buffer directly,
 * with no drive involved. Files have to be mounted before detection, because expected members are
 * indexes into the file list and are resolved through the mounted numbers. The last tests count
 * sectors and requests, so they also fix how much a detection may read.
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

class VinumTest : public TMetadataSetTest
{
protected:
    // Gives just the characters, with no terminating zero, so text written over a configuration
    // copy is followed by whatever bytes the copy already held.
    static TBytes Text(const std::string& AText) { return TBytes(AText.begin(), AText.end()); }
};

// Data starts 265 sectors into every drive, past the header and the two copies of 64 KiB.
constexpr int64_t cDriveOffset = 135680;
// 32 MiB is 64 whole rows of 512 KiB, so a striped plex of two such members is exactly 64 MiB with
// no partial row.
constexpr int64_t cZeroMember = 32 * cMiB;
// The fixture's striped plex: 43 rows of 512 KiB a drive hold the 64 MiB disk.
constexpr int64_t cStriped = 43 * 524288;

// Runs one table of sets through the same steps: build the files, mount them in the case's order,
// detect, compare. The member lists in the expected layouts index the files, not the mount order,
// so a shuffled order such as {1, 2, 0} shows that members are placed by the configuration and not
// by drive number.
TEST_F(VinumTest, PlexesGiveTheirLayouts)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Source, "raid-source");
    VELMORA_NEED_FIXTURE_IMAGE(Sets, "raid-vendors-b");
    // The expected numbers follow from the options. For raid5-of-3, a stripe of 128 sectors is
    // 65536 bytes, and three members of 32 MiB leave (3 - 1) * 32 = 64 MiB of data. For
    // mirror-plex-of-4, four subdisks form two mirrored columns, so the size is 2 * 32 MiB and the
    // group is 2.
    const TSetCase Cases[] = {
        {"fixture-striped-512k",
         "vinum",
         "",
         3,
         "",
         {},
         {1, 2, 0},
         "2",
         {rt0, rboNone, 524288, 3, {0, 1, 2}, {cStriped}, rsGood, 0, 3 * cStriped, "vinum0", {cDriveOffset}},
         true},
        {"raid5-of-3",
         nullptr,
         "md:5:0",
         3,
         "--org raid5 --stripe 128",
         {},
         {2, 1, 0},
         "4",
         {rt5, rboLeftAsynchronous, 65536, 3, {0, 1, 2}, {32 * cMiB}, rsGood, 0, 64 * cMiB, "vol0", {cDriveOffset}},
         true},
        // Subdisks of one offset in a mirror plex all count, the last line first.
        {"mirror-plex-of-2",
         nullptr,
         "md:1:0",
         2,
         "--org mirror",
         {},
         {},
         "1",
         {rt1, rboNone, 0, 2, {1, 0}, {64 * cMiB}, rsGood, 0, 64 * cMiB, "vol0", {cDriveOffset}},
         true},
        {"mirror-plex-of-4",
         nullptr,
         "",
         4,
         "--org mirror",
         {},
         {},
         "1",
         {rt10, rboNone, 0, 2, {3, 2, 1, 0}, {cZeroMember}, rsGood, 0, 2 * cZeroMember, "vol0", {cDriveOffset}},
         false},
        // A concatenation of two; without a volume the array takes the plex's name.
        {"concat-without-volume",
         nullptr,
         "md:-1:0",
         2,
         "--org concat --volume ''",
         {},
         {1, 0},
         "1",
         {rtJbod, rboNone, 0, 2, {0, 1}, {32 * cMiB}, rsGood, 0, 64 * cMiB, "plex.p0", {cDriveOffset}},
         true},
        // A subdisk on a drive that is not there: missing, offset and size 0.
        {"drive-not-there",
         nullptr,
         "",
         2,
         "--org striped",
         {1},
         {},
         "2",
         {rt0, rboNone, 524288, 2, {0, -1}, {cZeroMember, 0}, rsBroken, 0, -1, "vol0", {cDriveOffset, 0}},
         false},
    };
    for (const TSetCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Restart();
        // The last argument is the block size but at least 64 KiB: the striped cases pass 524288,
        // while mirrors and concatenations, whose block size is 0, pass 65536.
        const std::vector<std::filesystem::path> Files =
            SetFiles(Source, Sets, Case.Name, Case.FixtureSet, Case.Mode, Case.Members, VELMORA_VINUM_WRITER,
                     Case.Options, Case.Absent, "", Case.Want.BlockSize > 65536 ? Case.Want.BlockSize : 65536);
        // Checked before mounting, since the order and the expected members index this list.
        ASSERT_EQ(Files.size(), static_cast<size_t>(Case.Members));
        const std::vector<int32_t> Mounted = MountSet(Files, Case.Order);
        TRaidsInfo Found;
        ASSERT_TRUE(RaidAutodetect->DetectVinum(*Drives, Found, -1));
        ASSERT_EQ(Found.size(), 1u);
        ExpectLayout(Found[0], rmVinum, Case.Want, Mounted);
        // One array must leave exactly one engineer item; its level is the on-disk organisation
        // number as text, for example "4" for raid5 and "2" for striped.
        ASSERT_EQ(RaidAutodetect->EngineerItems().size(), 1u);
        ExpectEngineerItem(RaidAutodetect->EngineerItems()[0], "GEOM Vinum", boBigEndian, Case.Level);
        // The missing-drive case cannot be read back, as half of its stripes have no member. The
        // four-way mirror is checked by layout alone.
        if (Case.ReadsBack)
            ExpectArrayReadsBackTheSource(rmVinum, Source, FWork);
    }
}

// A volume mirrored over two plexes: one array per plex, both named after the volume, both
// reading back the disk.
TEST_F(VinumTest, EveryPlexOfAMirroredVolumeIsAnArray)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Source, "raid-source");
    const std::vector<std::filesystem::path> Files =
        SetFiles(Source, {}, "two-plexes", nullptr, "md:1:0", 2, VELMORA_VINUM_WRITER, "--org concat --plexes 2");
    ASSERT_EQ(Files.size(), 2u);
    // Mounted in reverse, so plex P has to find its subdisk by configuration: the expected member
    // of plex P is file P whichever drive number it received.
    const std::vector<int32_t> Mounted = MountSet(Files, {1, 0});
    TRaidsInfo Found;
    ASSERT_TRUE(RaidAutodetect->DetectVinum(*Drives, Found, -1));
    ASSERT_EQ(Found.size(), 2u);
    for (size_t P = 0; P < 2; ++P) {
        SCOPED_TRACE("plex " + std::to_string(P));
        // Each plex is a concatenation of a single subdisk, hence rtJbod with one member and the
        // full 64 MiB, not a mirror of two.
        ExpectLayout(Found[P], rmVinum,
                     {rtJbod, rboNone, 0, 1, {int32_t(P)}, {64 * cMiB}, rsGood, 0, 64 * cMiB, "vol0", {cDriveOffset}},
                     Mounted);
    }
    ExpectArrayReadsBackTheSource(rmVinum, Source, FWork, 2);
}

// A concatenation of three subdisks of almost 3 GiB each: the later plex offsets pass 2^31 and
// 2^32 bytes, and the array still reads each drive's data where its plex offset puts it.
TEST_F(VinumTest, LargePlexOffsetsKeepTheirOrder)
{
    VELMORA_NEED_TOOL("python3");
    // With the 265 sectors before it, a subdisk ends 7 sectors before the 3 GiB.
    constexpr int64_t cLength = 6291456 - 265 - 7;
    // A length of 6291184 sectors puts the second subdisk at plex byte 3221086208, between 2^31
    // and 2^32, and the third at 6442172416, past 2^32. An offset cut to 32 bits, signed or not,
    // would therefore sort or map wrongly.
    const std::vector<std::filesystem::path> Files =
        Write(VELMORA_VINUM_WRITER, "big.", "--org concat --sd-sectors " + std::to_string(cLength),
              {"zeros", "zeros", "zeros"});
    ASSERT_EQ(Files.size(), 3u);
    for (size_t M = 0; M < Files.size(); ++M) {
        EXPECT_EQ(std::filesystem::file_size(Files[M]), uint64_t(3) << 30);
        // A different text at the start of each data area makes a swapped member visible, since
        // the rest of the drives is the same.
        WriteAt(Files[M], cDriveOffset, Text("data of drive " + std::to_string(M)));
    }
    const std::vector<int32_t> Mounted = MountSet(Files, {2, 0, 1});
    TRaidsInfo Found;
    ASSERT_TRUE(RaidAutodetect->DetectVinum(*Drives, Found, -1));
    ASSERT_EQ(Found.size(), 1u);
    ExpectLayout(Found[0], rmVinum,
                 {rtJbod,
                  rboNone,
                  0,
                  3,
                  {0, 1, 2},
                  {cLength * cSector},
                  rsGood,
                  0,
                  3 * cLength * cSector,
                  "vol0",
                  {cDriveOffset}},
                 Mounted);
    // DetectVinum only returned a layout; reading needs the array in the drive list, which this
    // second run puts there.
    RaidAutodetect->Autodetect(*Drives, false);
    const std::vector<int32_t> Arrays = AutodetectedArrays();
    ASSERT_EQ(Arrays.size(), 1u);
    TDriveInfo& Array = Drives->List[static_cast<size_t>(Arrays[0])];
    for (int64_t M = 0; M < 3; ++M) {
        SCOPED_TRACE(M);
        TBytes Sector(cSector);
        // Sector M * cLength is the first one of subdisk M, so one sector per member is enough to
        // tell which drive answered.
        ASSERT_EQ(General->ReadSectors(&Array, M * cLength, 1, Sector.data(), true), cSector);
        const std::string Want = "data of drive " + std::to_string(M);
        EXPECT_EQ(std::string(Sector.begin(), Sector.begin() + static_cast<std::ptrdiff_t>(Want.size())), Want);
    }
}

// The second copy of the configuration stands in for a first one that is gone; a drive without
// the header costs that one sector.
TEST_F(VinumTest, TheSecondCopyStandsInForTheFirst)
{
    VELMORA_NEED_TOOL("python3");
    const std::vector<std::filesystem::path> Files = Write(VELMORA_VINUM_WRITER, "c.", "", {"zeros", "zeros"});
    ASSERT_EQ(Files.size(), 2u);
    // The first copy begins at 4608, right after the header sector at 4096, and is 65536 bytes
    // long. This overwrites all of it and stops where the second copy begins, at 70144.
    for (const std::filesystem::path& File : Files)
        WriteAt(File, 4608, TBytes(65536, 0xA5));
    const std::vector<int32_t> Mounted = MountSet(Files);
    TRaidsInfo Found;
    ASSERT_TRUE(RaidAutodetect->DetectVinum(*Drives, Found, -1));
    ASSERT_EQ(Found.size(), 1u);
    ExpectLayout(Found[0], rmVinum,
                 {rt0, rboNone, 524288, 2, {0, 1}, {cZeroMember}, rsGood, 0, 2 * cZeroMember, "vol0", {cDriveOffset}},
                 Mounted);
    General->CloseReadSectorInfo();
    TReadCounter Reads;
    Found.clear();
    // Detecting on one drive gives the cost per drive: 1 header sector and 2 * 128 sectors of
    // configuration, 257 in three requests.
    EXPECT_TRUE(RaidAutodetect->DetectVinum(*Drives, Found, Mounted[0]));
    EXPECT_EQ(Reads.Requests(), 3) << "a header and two copies";
    EXPECT_EQ(Reads.Sectors(), 1 + 2 * 128);

    // With the header sector zeroed, detection must stop before it asks for the copies, although
    // the second one is still intact on this drive.
    WriteAt(Files[1], 4096, TBytes(cSector, 0));
    General->CloseReadSectorInfo();
    Reads.Reset();
    Found.clear();
    EXPECT_FALSE(RaidAutodetect->DetectVinum(*Drives, Found, Mounted[1]));
    EXPECT_EQ(Reads.Requests(), 1);
    EXPECT_EQ(Reads.Sectors(), 1);
}

// Configuration lines as the parser reads them.
TEST_F(VinumTest, ConfigurationLinesParse)
{
    const std::string Lines =
        "volume vol0 state up\n"
        "plex name vol0.p0 org striped 512s vol vol0\r\n"
        "  sd name vol0.p0.s1 drive d1 len 2048000s driveoffset 265s plex vol0.p0 plexoffset 512s\r"
        "PLEX NAME Big ORG CONCAT VOL Home\n"
        "plex name r org raid5 1024s\n"
        "plex name x org concatenated\n"
        "plex org concat\n"
        "sd name lone plex vol0.p0 len 8s\n"
        "sd name neg drive d0 len -100s driveoffset -265s plex Big plexoffset -1s\n"
        "sd name far drive d0 len 99999999999999999999s plex Big plexoffset 8589934592s\n"
        "sd name vol0.p0.s1 drive d9 len 8s plex other\n"
        "plex name vol0.p0 org concat\n";
    // Three filler bytes precede the text, which shows that parsing begins at the given offset.
    // The zero byte ends the text: plex z after it must not appear.
    TBytes Buffer(3, 'x');
    Buffer.insert(Buffer.end(), Lines.begin(), Lines.end());
    Buffer.push_back(0);
    Buffer.insert(Buffer.end(), {'p', 'l', 'e', 'x', ' ', 'n', 'a', 'm', 'e', ' ', 'z', ' ', 'o', 'r', 'g', ' ', 'c'});
    TRaidAutodetect::TVinumPlexes Plexes;
    TRaidAutodetect::TVinumSubDisks SubDisks;
    TRaidAutodetect::ParseVinumConfiguration(Buffer, 3, Plexes, SubDisks);
    ASSERT_EQ(Plexes.size(), 3u);
    EXPECT_EQ(Plexes[0].Name, "vol0.p0");
    EXPECT_EQ(Plexes[0].Volume, "vol0");
    EXPECT_EQ(Plexes[0].RaidType, rt0);
    EXPECT_EQ(Plexes[0].OndiskRaidType, 2);
    // Counts with the suffix s are sectors of 512 bytes: 512s becomes 262144 here, and 2048000s
    // becomes 1048576000 for the subdisk's size.
    EXPECT_EQ(Plexes[0].BlockSize, 262144);
    EXPECT_EQ(Plexes[1].Name, "Big") << "keywords in any case, values as written";
    EXPECT_EQ(Plexes[1].Volume, "Home");
    EXPECT_EQ(Plexes[1].RaidType, rtJbod);
    EXPECT_EQ(Plexes[1].OndiskRaidType, 1);
    EXPECT_EQ(Plexes[2].RaidType, rt5);
    EXPECT_EQ(Plexes[2].BlockOrder, rboLeftAsynchronous);
    EXPECT_EQ(Plexes[2].BlockSize, 524288);
    EXPECT_EQ(Plexes[2].OndiskRaidType, 4);
    ASSERT_EQ(SubDisks.size(), 3u);
    EXPECT_EQ(SubDisks[0].Name, "vol0.p0.s1");
    EXPECT_EQ(SubDisks[0].Drive, "d1");
    EXPECT_EQ(SubDisks[0].Plex, "vol0.p0");
    EXPECT_EQ(SubDisks[0].Offset, 135680);
    EXPECT_EQ(SubDisks[0].Size, 1048576000);
    EXPECT_EQ(SubDisks[0].PlexOffset, 262144);
    // Negative counts and counts past 64 bits are none.
    EXPECT_EQ(SubDisks[1].Offset, 0);
    EXPECT_EQ(SubDisks[1].Size, 0);
    EXPECT_EQ(SubDisks[1].PlexOffset, 0);
    EXPECT_EQ(SubDisks[2].Size, 0);
    // 2^33 sectors are 2^42 bytes, so both the count and the product need 64 bits.
    EXPECT_EQ(SubDisks[2].PlexOffset, int64_t(8589934592) * 512);

    // A second copy adds only names not seen.
    TRaidAutodetect::ParseVinumConfiguration(Buffer, 3, Plexes, SubDisks);
    EXPECT_EQ(Plexes.size(), 3u);
    EXPECT_EQ(SubDisks.size(), 3u);
}

// Damaged drives: a header and configurations of 1024 sectors. Each case gives a neutral result
// and reads the header and the two copies at most.
TEST_F(VinumTest, DamagedConfigurationsGiveNeutralResults)
{
    VELMORA_NEED_TOOL("python3");
    // A configuration length of 524288 bytes is 1024 sectors a copy, so header and copies end at
    // sector 2057, well inside the 4096 sectors of the drive.
    const std::vector<std::filesystem::path> Files =
        Write(VELMORA_VINUM_WRITER, "d.", "--config-length 524288 --data-sectors 8 --sectors 4096", {"zeros"});
    ASSERT_EQ(Files.size(), 1u);
    std::string Long = "plex name long org concat vol ";
    Long.append(100 * 1024, 'v');
    Long += "\nsd name s drive d0 plex long len ";
    Long.append(100 * 1024, '9');
    std::string Many = "plex name many org striped 8s\n";
    // Stopping 64 bytes short leaves room for the line that crosses the limit: with five-digit
    // numbers a line has 51 bytes, so the text still fits in one copy.
    for (int32_t I = 0; Many.size() < 524288 - 64; ++I)
        Many += "sd name " + std::to_string(I) + " drive d0 plex many plexoffset " + std::to_string(I) + "s\n";
    TDamageRun Run;
    Run.File = Files[0];
    Run.Number = MountSet(Files)[0];
    Run.Keep = 4096;
    // The length is an eight-byte big-endian number 8 bytes into the header, so {0, ..., 1} means
    // 1. The values sit at the ends of the signed and unsigned ranges, where an addition or
    // rounding would overflow. The last case fills a whole copy, so no zero byte ends its text.
    Run.Damages = {
        {"no header", 4096, TBytes(cSector, 0)},
        {"configuration length 2^63-1", 4096 + 8, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"configuration length 2^64-1", 4096 + 8, TBytes(8, 0xFF)},
        {"configuration length 0", 4096 + 8, TBytes(8, 0)},
        {"configuration length 1", 4096 + 8, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"lines of 100 KiB", 4608, Text(Long)},
        {"sd lines to the end of the copy", 4608, Text(Many)},
        {"negative numbers", 4608,
         Text("plex name vol0.p0 org raid5 -8s vol vol0\n"
              "sd name vol0.p0.s0 drive d0 len -100s driveoffset -265s plex vol0.p0 plexoffset -1s\n"
              "sd name vol0.p0.s1 drive d0 len -9223372036854775808s plex vol0.p0 plexoffset -2s\n")},
        {"no end of text", 4608, TBytes(524288, 'p')},
    };
    // Random damage goes to the header fields after the first 8 bytes, to the first sector of the
    // first copy, and to a stretch inside that sector's text.
    Run.RandomRanges = {{4096 + 8, 56}, {4608, 512}, {4608 + 200, 100}};
    Run.Detect = [&](TRaidsInfo& AFound) { return RaidAutodetect->DetectVinum(*Drives, AFound, Run.Number); };
    // One header sector, then two copies with one spare sector each for rounding: 2051 sectors at
    // most.
    Run.MaxSectors = 1 + 2 * (1024 + 1);
    // The shortest subdisk line in Many has 43 bytes, so dividing by 40 gives a bound above the
    // number of subdisks the text can name.
    Run.MaxDisks = Many.size() / 40;
    Run.BlankSectors = 1;
    Run.BlankRequests = 1;
    ExpectNeutralResults(Run);
}

} // namespace
