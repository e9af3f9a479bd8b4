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

class ArecaTest : public TMetadataSetTest
{};

// A volume at offset field 0 starts 0x41000 bytes into every member.
constexpr int64_t cFirstVolume = 266240;
// Member files of zeros: 32 MiB of data, the file 1 MiB longer.
constexpr int64_t cZeroMember = 32 * cMiB;
constexpr int64_t cZeroFile = cZeroMember + cMiB;

TEST_F(ArecaTest, SetsGiveTheirLayouts)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Source, "raid-source");
    VELMORA_NEED_FIXTURE_IMAGE(Sets, "raid-vendors-b");
    const TSetCase Cases[] = {
        {"fixture-raid6-in-areca-order",
         "areca",
         "",
         4,
         "",
         {},
         {2, 0, 3, 1},
         "4",
         {rt6, rboAreca, 65536, 4, {0, 1, 2, 3}, {32 * cMiB}, rsGood, 0, 64 * cMiB, "areca r6", {cFirstVolume}},
         true},
        // A mirror of three members is RAID 1E, near copies.
        {"mirror-of-3",
         nullptr,
         "grid:1e:near",
         3,
         "--volume 1:128:0:m3",
         {},
         {},
         "1",
         {rt1e, rboNear, 65536, 3, {0, 1, 2}, {}, rsGood, 0, -1, "m3", {cFirstVolume}},
         true},
        {"mirror-of-2",
         nullptr,
         "md:1:0",
         2,
         "--volume 1:0:0:m2",
         {},
         {},
         "1",
         {rt1, rboNone, 0, 2, {0, 1}, {64 * cMiB}, rsGood, 0, 64 * cMiB, "m2", {cFirstVolume}},
         true},
        // The disk of position 2 is not there: its place is padded, and parity rebuilds it.
        {"raid5-member-out-of-position",
         nullptr,
         "md:5:2",
         4,
         "--volume 3:128:0:r5",
         {2},
         {3, 1, 0},
         "3",
         {rt5, rboLeftSynchronous, 65536, 4, {0, 1, -1, 3}, {}, rsRecoverable, 0, -1, "r5", {cFirstVolume}},
         true},
        // Offset field 3: 3 x 256 KiB further.
        {"raid0-at-offset-field-3",
         nullptr,
         "md:0:0",
         2,
         "--volume 0:128:3:r0",
         {},
         {},
         "0",
         {rt0, rboNone, 65536, 2, {0, 1}, {32 * cMiB}, rsGood, 0, 64 * cMiB, "r0", {3 * 262144 + cFirstVolume}},
         true},
        {"raid4",
         nullptr,
         "",
         3,
         "--volume 2:128:0:r4",
         {},
         {},
         "2",
         {rt4, rboRightParity, 65536, 3, {0, 1, 2}, {cZeroMember}, rsGood, 0, 2 * cZeroMember, "r4", {cFirstVolume}},
         false},
        // A level the format does not know: the members take the rest of their drives.
        {"level-code-9",
         nullptr,
         "",
         2,
         "--volume 9:128:0:x",
         {},
         {},
         "9",
         {rtAuto, rboNone, 65536, 2, {0, 1}, {cZeroFile - cFirstVolume}, rsGood, 0, -1, "x", {cFirstVolume}},
         false},
        // Two disks of one position: the first met is the member.
        {"one-position-twice",
         nullptr,
         "",
         2,
         "--volume 1:0:0:m --positions 0,0",
         {},
         {1, 0},
         "1",
         {rt1, rboNone, 0, 2, {1, -1}, {cZeroMember}, rsRecoverable, 0, -1, "m", {cFirstVolume}},
         false},
        // The first disk met has no volume entries and no set seen before it: it is no member, and
        // the set comes from the next disk, the first position padded.
        {"first-disk-without-volumes",
         nullptr,
         "",
         2,
         "--volume 1:0:0:m --blank-area 0",
         {},
         {0, 1},
         "1",
         {rt1, rboNone, 0, 2, {-1, 1}, {cZeroMember}, rsRecoverable, 0, -1, "m", {cFirstVolume}},
         false},
    };
    for (const TSetCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Restart();
        const std::vector<std::filesystem::path> Files =
            SetFiles(Source, Sets, Case.Name, Case.FixtureSet, Case.Mode, Case.Members, VELMORA_ARECA_WRITER,
                     Case.Options, Case.Absent);
        ASSERT_EQ(Files.size(), static_cast<size_t>(Case.Members));
        const std::vector<int32_t> Mounted = MountSet(Files, Case.Order);
        TRaidsInfo Found;
        ASSERT_TRUE(RaidAutodetect->DetectAreca(*Drives, Found, -1));
        ASSERT_EQ(Found.size(), 1u);
        ExpectLayout(Found[0], rmAreca, Case.Want, Mounted);
        ASSERT_EQ(RaidAutodetect->EngineerItems().size(), 1u);
        ExpectEngineerItem(RaidAutodetect->EngineerItems()[0], "Areca", boLittleEndian, Case.Level);
        if (Case.ReadsBack)
            ExpectArrayReadsBackTheSource(rmAreca, Source, FWork);
    }
}

// Two volumes of one set on three disks: two arrays over the same members, each from its own
// offset, each reading back the disk.
TEST_F(ArecaTest, EveryVolumeOfASetIsAnArray)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Source, "raid-source");
    const std::vector<std::filesystem::path> Files =
        SetFiles(Source, {}, "two", nullptr, "md:5:2", 3, VELMORA_ARECA_WRITER,
                 "--volume '3:128:0:first' --volume '3:128:next:second'");
    ASSERT_EQ(Files.size(), 3u);
    const std::vector<int32_t> Mounted = MountSet(Files, {1, 2, 0});
    TRaidsInfo Found;
    ASSERT_TRUE(RaidAutodetect->DetectAreca(*Drives, Found, -1));
    ASSERT_EQ(Found.size(), 2u);
    // 32 MiB of data a member: the second volume starts at the first 256 KiB unit past it.
    const int64_t Second = (32 * cMiB + 262143) / 262144 * 262144 + cFirstVolume;
    ExpectLayout(
        Found[0], rmAreca,
        {rt5, rboLeftSynchronous, 65536, 3, {0, 1, 2}, {32 * cMiB}, rsGood, 0, 64 * cMiB, "first", {cFirstVolume}},
        Mounted);
    ExpectLayout(Found[1], rmAreca,
                 {rt5, rboLeftSynchronous, 65536, 3, {0, 1, 2}, {32 * cMiB}, rsGood, 0, 64 * cMiB, "second", {Second}},
                 Mounted);
    ExpectArrayReadsBackTheSource(rmAreca, Source, FWork, 2);
}

// The decoder on the header and entries as the writer left them, and on the edges of the fields.
TEST_F(ArecaTest, HeaderAndVolumeEntriesDecode)
{
    TBytes Header(1024, 0);
    const auto Put = [](TBytes& ABuffer, size_t AOffset, const std::string& AText) {
        std::copy(AText.begin(), AText.end(), ABuffer.begin() + static_cast<std::ptrdiff_t>(AOffset));
    };
    Put(Header, 512, "$RAIDSD$");
    Header[520] = 3;
    Header[528] = 0x34;
    Header[529] = 0x12;
    Header[596] = 2;
    Put(Header, 616, "  Set A  ");
    TRaidAutodetect::TArecaSet Set;
    int32_t Position = -1;
    ASSERT_TRUE(TRaidAutodetect::ParseArecaHeader(Header, Set, Position)) << "the signature in any case";
    EXPECT_EQ(Set.TotalDisks, 3);
    EXPECT_EQ(Set.ID, 0x1234);
    EXPECT_EQ(Set.Name, "Set A");
    EXPECT_EQ(Position, 2);
    // Counts of 0 and above the 128 sectors of the volume area describe no set.
    for (const uint8_t Count : {0, 129, 255}) {
        SCOPED_TRACE(int(Count));
        Header[520] = Count;
        EXPECT_FALSE(TRaidAutodetect::ParseArecaHeader(Header, Set, Position));
    }
    Header[520] = 128;
    EXPECT_TRUE(TRaidAutodetect::ParseArecaHeader(Header, Set, Position));

    // Entry 0 a volume, entry 1 none, entry 511 the last one looked at, entry 512 past the 64 KiB.
    TBytes Area(128 * 512 + 512, 0);
    for (const size_t Entry : {0, 511, 512}) {
        Put(Area, 128 * Entry, "$Volume$");
        Area[128 * Entry + 8] = 0x00;
        Area[128 * Entry + 9] = 0x10; // 4096 units: 2 MiB
        Area[128 * Entry + 12] = 2;
        Area[128 * Entry + 40] = 0xFF;
        Area[128 * Entry + 41] = 0xFF; // a block of 65535 units: none
        Area[128 * Entry + 44] = static_cast<uint8_t>(Entry == 0 ? 1 : 3);
        Put(Area, 128 * Entry + 52, "vol");
    }
    TRaidAutodetect::TArecaRaids Raids;
    TRaidAutodetect::ParseArecaVolumes(Area, 3, Raids);
    ASSERT_EQ(Raids.size(), 2u);
    EXPECT_EQ(Raids[0].RaidType, rt1e);
    EXPECT_EQ(Raids[0].BlockOrder, rboNear);
    EXPECT_EQ(Raids[0].Size, 2 * cMiB);
    EXPECT_EQ(Raids[0].DiskOffset, 2 * 262144 + cFirstVolume);
    EXPECT_EQ(Raids[0].BlockSize, 0);
    EXPECT_EQ(Raids[0].Name, "vol");
    EXPECT_EQ(Raids[1].RaidType, rt5);
    EXPECT_EQ(Raids[1].BlockOrder, rboLeftSynchronous);
    Raids.clear();
    TRaidAutodetect::ParseArecaVolumes(Area, 2, Raids);
    ASSERT_EQ(Raids.size(), 2u);
    EXPECT_EQ(Raids[0].RaidType, rt1) << "a mirror of two";
}

// Damage in the header and the volume area: each case gives a neutral result and reads the two
// windows at most; a drive without the header costs its first two sectors, in one request.
TEST_F(ArecaTest, DamagedMetadataGivesNeutralResults)
{
    VELMORA_NEED_TOOL("python3");
    const std::vector<std::filesystem::path> Files =
        Write(VELMORA_ARECA_WRITER, "d.", "--data-sectors 8 --sectors 2048 --volume 3:128:0:v", {"zeros"});
    ASSERT_EQ(Files.size(), 1u);
    // Every entry of the area a volume of its own level, offset and size.
    TBytes Entries(65536, 0);
    for (size_t Entry = 0; Entry < Entries.size(); Entry += 128) {
        const char Text[] = "$volume$";
        std::copy(Text, Text + 8, Entries.begin() + static_cast<std::ptrdiff_t>(Entry));
        for (size_t Field = 8; Field < 128; ++Field)
            Entries[Entry + Field] = static_cast<uint8_t>(Entry / 128 + Field);
    }
    TDamageRun Run;
    Run.File = Files[0];
    Run.Number = MountSet(Files)[0];
    Run.Keep = 0;
    Run.Damages = {
        {"no header", 512, TBytes(512, 0)},
        {"member count 255", 520, {255, 0}},
        {"member count 65535", 520, {255, 255}},
        {"member count 128", 520, {128, 0}},
        {"position 65535", 596, {255, 255}},
        {"512 volumes", 1024, Entries},
        {"size, offset and block of all ones", 1024 + 8, TBytes(40, 0xFF)},
        {"level 255", 1024 + 44, {255}},
        {"names without an end", 616, TBytes(16, 'n')},
    };
    Run.RandomRanges = {{512, 512}, {1024, 128}, {1024, 65536}};
    Run.Detect = [&](TRaidsInfo& AFound) { return RaidAutodetect->DetectAreca(*Drives, AFound, Run.Number); };
    Run.MaxSectors = 2 + 128;
    Run.MaxDisks = 128;
    Run.BlankSectors = 2;
    Run.BlankRequests = 1;
    ExpectNeutralResults(Run);
}

} // namespace
