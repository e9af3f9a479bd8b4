/*
 * Checks Intel RAID detection against disk images built by a Python script and mounted as drives.
 * The fixture makes the images and assigns serials, because the detector ties disk table entries
 * to drives by serial number. The tests go from the serial form alone, through a full
 * autodetection with data read back and an optional cross-check by mdadm, to a table of special
 * blocks and finally random bytes. Where one test runs several sets, the engine is restarted
 * between them so that drives of an earlier set cannot match.
 */
#include "e_uRaidAutodetect.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uRaid.h"

#include "RaidTestSupport.h"
#include "TestSupport.h"
#include "uFunctions.h"

#include <gtest/gtest.h>

#include <random>

using namespace RaidTest;

namespace {

// Equals the strip of 128 sectors of 512 bytes that most volume arguments below ask for.
constexpr int32_t cChunk = 65536;

// Gives each test a work directory named after it, so that images of different tests never mix.
class IntelTest : public TEngineTest
{
protected:
    // The directory is cleared before use as well, since a run that was cut short may have left
    // images behind.
    void SetUp() override
    {
        TEngineTest::SetUp();
        FWork = BuildDir() / "test-fixtures" / "raid-intel" /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::error_code Ignored;
        std::filesystem::remove_all(FWork, Ignored);
        std::filesystem::create_directories(FWork);
    }
    // Open reads are closed first and the engine is taken down next; the image files are deleted
    // last, when nothing should be using them.
    void TearDown() override
    {
        General->CloseReadSectorInfo();
        TEngineTest::TearDown();
        std::error_code Ignored;
        std::filesystem::remove_all(FWork, Ignored);
    }
    // Calls the base class versions on purpose: the drive list starts afresh while FWork and the
    // images in it stay.
    void Restart()
    {
        General->CloseReadSectorInfo();
        TEngineTest::TearDown();
        TEngineTest::SetUp();
    }
    // mkimsm.py: the disk files, empty when it failed.
    std::vector<std::filesystem::path> Make(const std::string& AArguments, const std::string& APrefix, int32_t ADisks)
    {
        std::vector<std::filesystem::path> Files;
        const std::string Said = Shell(Python(VELMORA_IMSM_MAKER) + " " + AArguments);
        // The script is silent on success, so any text counts as failure. The empty list returned
        // then makes the caller's ASSERT on the file count stop the test.
        EXPECT_EQ(Said, "");
        if (!Said.empty())
            return Files;
        for (int32_t D = 0; D < ADisks; ++D)
            Files.push_back(FWork / (APrefix + std::to_string(D) + ".img"));
        return Files;
    }
    // Mounts the files and gives each drive the serial of APattern (printf form); "" leaves none.
    std::vector<int32_t> MountWithSerials(const std::vector<std::filesystem::path>& AFiles, const char* APattern)
    {
        const std::vector<int32_t> Numbers = MountQuietly(AFiles);
        for (size_t I = 0; I < Numbers.size(); ++I) {
            // A negative number marks a file that was not mounted; it has no entry in the drive
            // list to write to.
            if (Numbers[I] < 0 || std::string(APattern).empty())
                continue;
            char Serial[64];
            // The pattern gets the position in AFiles, not the drive number, so serials agree with
            // the script's disk numbers just when the files are passed in disk order.
            std::snprintf(Serial, sizeof(Serial), APattern, static_cast<int>(I));
            Drives->List[static_cast<size_t>(Numbers[I])].Serial = Serial;
        }
        return Numbers;
    }
    std::filesystem::path FWork;
};

// The second expectation matters because detection converts both sides: a serial already in stored
// form must come through unchanged.
TEST_F(IntelTest, SerialsInTheStoredForm)
{
    // In the longest case, 21 characters remain once the blanks are gone; the first 5 are cut and
    // the colon becomes a semicolon, leaving FGHIJ01;23456789. Cutting before removing blanks
    // would give another result.
    const std::pair<const char*, const char*> Cases[] = {
        {"SERIAL0000", "SERIAL0000"},
        {"  WD-WCC4N1234567  ", "WD-WCC4N1234567"},
        {"WD WCC4\tN12", "WDWCC4N12"},
        {"Z:1:2", "Z;1;2"},
        {"ABCDEFGHIJ0123456789", "EFGHIJ0123456789"},
        {"  ABCDEFGH IJ01:23456789 ", "FGHIJ01;23456789"},
        {"", ""},
    };
    for (const auto& [Raw, Stored] : Cases) {
        EXPECT_EQ(TRaidAutodetect::IntelSerial(Raw), Stored) << Raw;
        EXPECT_EQ(TRaidAutodetect::IntelSerial(Stored), Stored) << "the stored form is its own form";
    }
}

// Two volumes of one set (RAID 10 at 0, RAID 5 at sector 41984) as mdadm reads them from a loop
// device; the detection finds both with their offsets and reads back the data put into them.
TEST_F(IntelTest, BothVolumesOfASetAsMdadmSeesThem)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    // Splits the source image into member data twice, as RAID 10 under prefix a and as RAID 5
    // under prefix b; the next step places both on the same four disks.
    for (const auto& [Mode, Prefix] : {std::pair{"md:10:n2", "a"}, std::pair{"md:5:0", "b"}}) {
        ASSERT_EQ(Shell(Python(VELMORA_RAID_IMAGE_MAKER) + " " + Quoted(FWork) + " " + Prefix + " " + Mode +
                        " -n 4 -c " + std::to_string(cChunk) + " --rows 0 --image " + Quoted(Image)),
                  "");
    }
    // Each volume argument holds name, level, member order, first sector, sectors per member,
    // strip and data prefix. Vol5 starts at 41984, past the end of Vol10 at 40960, so the two do
    // not overlap.
    const std::vector<std::filesystem::path> Files =
        Make("64 4 " + Quoted(FWork / "d_") + " Vol10:1:0,1,2,3:0:40960:128:" + (FWork / "a_").string() +
                 " Vol5:5:0,1,2,3:41984:40960:128:" + (FWork / "b_").string(),
             "d_", 4);
    ASSERT_EQ(Files.size(), 4u);

    // mdadm reads IMSM only from a block device.
    if (!FindTool("mdadm").empty() && !FindTool("losetup").empty()) {
        std::string Loop;
        if (Shell(Quoted(FindTool("losetup")) + " -f --show " + Quoted(Files[0]), &Loop).empty()) {
            Loop = TrimText(Loop);
            std::string Output;
            // The two variables let mdadm work without Intel RAID firmware and take the device
            // name as serial, as a loop device has none of its own.
            const std::string Said =
                Shell("IMSM_NO_PLATFORM=1 IMSM_DEVNAME_AS_SERIAL=1 " + Quoted(FindTool("mdadm")) + " --examine " + Loop,
                      &Output);
            // Detached before the output is judged, whatever mdadm reported, so no loop device is
            // left behind.
            Shell(Quoted(FindTool("losetup")) + " -d " + Loop);
            EXPECT_EQ(Said, "");
            EXPECT_NE(Output.find("Checksum : "), std::string::npos) << Output;
            EXPECT_NE(Output.find(" correct"), std::string::npos) << Output;
            EXPECT_NE(Output.find("[Vol10]:"), std::string::npos);
            EXPECT_NE(Output.find("[Vol5]:"), std::string::npos);
            EXPECT_NE(Output.find("Sector Offset : 41984"), std::string::npos);
            EXPECT_NE(Output.find("Per Dev Size : 40960"), std::string::npos);
            EXPECT_NE(Output.find("Chunk Size : 64 KiB"), std::string::npos);
            EXPECT_NE(Output.find("RAID Level : 10"), std::string::npos);
        } else if (IsCI()) {
            // On CI a missing loop device is a failure, so the cross-check cannot drop out
            // unnoticed; elsewhere it is just reported as skipped.
            ADD_FAILURE() << "no loop device for mdadm --examine";
        } else {
            std::cout << "mdadm --examine skipped: no loop device\n";
        }
    }

    // The disks are mounted out of order, so a detector that took mount order for member order
    // would fail. No serials are set here, because the helper would number them by mount position.
    const std::vector<int32_t> Mounted = MountWithSerials({Files[2], Files[0], Files[3], Files[1]}, "");
    // Indexed by disk number: disk 0 was mounted second, hence Mounted[1], and disk 2 first, hence
    // Mounted[0].
    const int32_t DriveOf[] = {Mounted[1], Mounted[3], Mounted[0], Mounted[2]};
    for (int32_t D = 0; D < 4; ++D)
        Drives->List[static_cast<size_t>(DriveOf[D])].Serial = "SERIAL000" + std::to_string(D);
    RaidAutodetect->Autodetect(*Drives, false);
    const std::vector<int32_t> Arrays = AutodetectedArrays();
    ASSERT_EQ(Arrays.size(), 2u);
    const TBytes Expected = ReadWhole(Image);
    struct TWant
    {
        const char* Name;
        TRaidType Type;
        TRaidBlockOrder Order;
        int32_t DisksInGroup;
        int64_t Offset;
        int64_t Sectors;
    };
    // Sectors is the usable size: RAID 10 over four members of 40960 gives 2 * 40960 = 81920, RAID
    // 5 gives 3 * 40960 = 122880.
    const TWant Wants[] = {{"Vol10", rt10, rboNone, 2, 0, 81920},
                           {"Vol5", rt5, rboLeftAsynchronous, 4, 41984 * int64_t(cSector), 122880}};
    for (size_t V = 0; V < 2; ++V) {
        SCOPED_TRACE(Wants[V].Name);
        const TRaidInfo& Info = Drives->List[static_cast<size_t>(Arrays[V])].RaidInfo;
        EXPECT_EQ(Info.Manufacturer, rmIntel);
        EXPECT_EQ(Info.Name, Wants[V].Name);
        EXPECT_EQ(Info.RaidType, Wants[V].Type);
        EXPECT_EQ(Info.BlockOrder, Wants[V].Order);
        EXPECT_EQ(Info.DisksInGroup, Wants[V].DisksInGroup);
        EXPECT_EQ(Info.BlockSize, cChunk);
        EXPECT_EQ(Info.Size, Wants[V].Sectors * cSector);
        EXPECT_EQ(Info.Status, rsGood);
        ASSERT_EQ(Info.Disks.size(), 4u);
        for (size_t M = 0; M < 4; ++M) {
            EXPECT_EQ(Info.Disks[M].DriveNumber, DriveOf[M]);
            EXPECT_EQ(Info.Disks[M].Offset, Wants[V].Offset);
            EXPECT_EQ(Info.Disks[M].Size, 40960 * cSector);
        }
        // Reading through the array proves order, offset and strip together; a wrong member order
        // would return the wrong data even with matching sizes.
        EXPECT_EQ(CompareDrive(Arrays[V], Expected, 0, 0, Wants[V].Sectors), "");
    }
    ASSERT_EQ(RaidAutodetect->EngineerItems().size(), 2u);
    EXPECT_EQ(RaidAutodetect->EngineerItems()[0].ReceivedFunction, "Intel");
    // The block stores RAID 10 as level 1, so the raw value differs from the detected type rt10.
    EXPECT_EQ(RaidAutodetect->EngineerItems()[0].OndiskRaidType, "1");
    EXPECT_EQ(RaidAutodetect->EngineerItems()[1].OndiskRaidType, "5");
    EXPECT_EQ(RaidAutodetect->EngineerItems()[1].OndiskBlockOrder, -1);
}

// One run of the image script and the layouts expected from it. Options and Volumes go into its
// command line as they are, so quoting is up to the case.
struct TIntelCase
{
    const char* Name;
    std::string Volumes;
    int32_t Disks;
    std::string Options;
    const char* DriveSerials; // printf pattern of drive i's serial; "" for none
    // Per volume: type, members in order as disk numbers (-1 missing), offset in sectors, size.
    struct TVolume
    {
        TRaidType Type;
        int32_t DisksInGroup;
        int32_t BlockSize;
        // Disk numbers as the script counts them; the test translates them to drive numbers
        // through the mount result.
        std::vector<int32_t> Members;
        int64_t Offset;
    };
    std::vector<TVolume> Want;
};

TEST_F(IntelTest, CasesFromTheBlock)
{
    VELMORA_NEED_TOOL("python3");
    std::vector<int32_t> Twelve, Reversed12;
    for (int32_t I = 0; I < 12; ++I) {
        Twelve.push_back(I);
        // Inserting at the front yields 11 down to 0.
        Reversed12.insert(Reversed12.begin(), I);
    }
    // The first case needs three sectors: 216 + 12 * 48 bytes of disk table and two volumes of 208
    // bytes make 1208. A strip of 48 is no power of two and gives -1, while the mirror's strip of
    // 0 gives 0. In the twenty-character case the drive's serial loses its leading ABCD and then
    // equals the stored one.
    const TIntelCase Cases[] = {
        {"three-sector-block",
         "Big0:0:0,1,2,3,4,5,6,7,8,9,10,11:0:8192:128 Big5:5:11,10,9,8,7,6,5,4,3,2,1,0:9216:8192:128",
         12,
         "",
         "SERIAL%04d",
         {{rt0, 12, cChunk, Twelve, 0}, {rt5, 12, cChunk, Reversed12, 9216}}},
        {"reversed-order", "R5:5:3,2,1,0:2048:4096:128", 4, "", "SERIAL%04d", {{rt5, 4, cChunk, {3, 2, 1, 0}, 2048}}},
        {"raid1-of-four", "M:1:0,1,2,3:0:4096:128", 4, "", "SERIAL%04d", {{rt10, 2, cChunk, {0, 1, 2, 3}, 0}}},
        {"raid1-of-two", "M:1:0,1:0:4096:0", 2, "", "SERIAL%04d", {{rt1, 2, 0, {0, 1}, 0}}},
        {"strip-48", "S:0:0,1:0:4096:48", 2, "", "SERIAL%04d", {{rt0, 2, -1, {0, 1}, 0}}},
        {"colon-and-blanks", "S:0:0,1:0:4096:128", 2, "--serial 'Z;%04d'", "  Z:%04d ", {{rt0, 2, cChunk, {0, 1}, 0}}},
        {"twenty-characters",
         "S:0:0,1:0:4096:128",
         2,
         "--serial %04dEFGHIJKLMNOP",
         "ABCD%04dEFGHIJKLMNOP",
         {{rt0, 2, cChunk, {0, 1}, 0}}},
        {"no-serials", "S:0:0,1:0:4096:128", 2, "", "", {{rt0, 2, cChunk, {-1, -1}, 0}}},
        {"deleted-exact", "S:0:0,1:0:4096:128", 2, "--deleted", "SERIAL%04d", {{rt0, 2, cChunk, {0, 1}, 0}}},
        // A deleted block's serials also match by their first 8 characters; a live one's do not.
        {"deleted-prefix",
         "S:0:0,1:0:4096:128",
         2,
         "--deleted --serial %04dDISK-A",
         "%04dDISK-B",
         {{rt0, 2, cChunk, {0, 1}, 0}}},
        {"live-prefix", "S:0:0,1:0:4096:128", 2, "--serial %04dDISK-A", "%04dDISK-B", {{rt0, 2, cChunk, {-1, -1}, 0}}},
        {"mpb-size-absurd",
         "S:0:0,1:0:4096:128",
         2,
         "--mpb-size 0xFFFFFFFF",
         "SERIAL%04d",
         {{rt0, 2, cChunk, {0, 1}, 0}}},
    };
    for (const TIntelCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Several cases reuse serials such as SERIAL0000, and detection takes the first drive that
        // matches, so drives of the previous case must be gone.
        Restart();
        const std::string Prefix = std::string(Case.Name) + "_";
        const std::vector<std::filesystem::path> Files =
            Make(Case.Options + " 16 " + std::to_string(Case.Disks) + " " + Quoted(FWork / Prefix) + " " + Case.Volumes,
                 Prefix, Case.Disks);
        ASSERT_EQ(Files.size(), static_cast<size_t>(Case.Disks));
        const std::vector<int32_t> Mounted = MountWithSerials(Files, Case.DriveSerials);
        TRaidsInfo Found;
        EXPECT_TRUE(RaidAutodetect->DetectIntel(*Drives, Found, -1));
        ASSERT_EQ(Found.size(), Case.Want.size());
        for (size_t V = 0; V < Case.Want.size(); ++V) {
            SCOPED_TRACE(V);
            const TIntelCase::TVolume& Want = Case.Want[V];
            EXPECT_EQ(Found[V].RaidType, Want.Type);
            EXPECT_EQ(Found[V].DisksInGroup, Want.DisksInGroup);
            EXPECT_EQ(Found[V].BlockSize, Want.BlockSize);
            ASSERT_EQ(Found[V].Disks.size(), Want.Members.size());
            for (size_t M = 0; M < Want.Members.size(); ++M) {
                const int32_t Disk = Want.Members[M];
                // A member without a matching drive stays in the list as -1, so the positions of
                // the others do not shift.
                EXPECT_EQ(Found[V].Disks[M].DriveNumber, Disk < 0 ? -1 : Mounted[static_cast<size_t>(Disk)]) << M;
                EXPECT_EQ(Found[V].Disks[M].Offset, Want.Offset * cSector);
            }
        }
    }
}

// Random bytes behind the signature in the block's sectors: no fault, no member past the table,
// no negative size, and never more than the two reads a block of up to 128 sectors takes.
TEST_F(IntelTest, RandomBlocksAreHarmless)
{
    VELMORA_NEED_TOOL("python3");
    const std::vector<std::filesystem::path> Files =
        Make("16 1 " + Quoted(FWork / "r_") + " S:0:0:0:4096:128", "r_", 1);
    ASSERT_EQ(Files.size(), 1u);
    const int32_t Number = MountWithSerials(Files, "SERIAL%04d")[0];
    const int64_t Sectors = 16 * cMiB / cSector;
    int32_t Reads = 0;
    // Counts device reads; the lambda refers to the local Reads, so the hook must be removed
    // before the test returns.
    General->SetDeviceHooks({.OnOpen = {}, .OnRead = [&Reads](const std::string&, int64_t, int64_t) {
                                 ++Reads;
                                 return true;
                             }});
    // The fixed seed gives the same blocks on each run, so a failing round can be repeated.
    std::mt19937 Random(7);
    for (int32_t Round = 0; Round < 300; ++Round) {
        SCOPED_TRACE(Round);
        TBytes Bytes(static_cast<size_t>(cSector));
        for (uint8_t& Byte : Bytes)
            Byte = static_cast<uint8_t>(Random());
        const char Signature[] = "Intel Raid ISM Cfg Sig. ";
        // Copies 24 characters without the terminating zero, so byte 24 stays random.
        std::memcpy(Bytes.data(), Signature, 24);
        // Each third round takes the path for deleted blocks, since the first byte is no longer
        // 'I'.
        if (Round % 3 == 0)
            Bytes[0] = 0;
        // Small counts keep the volumes near the random bytes. With 100 disks the first volume
        // would start at 216 + 4800 = 5016, outside the one sector written here.
        if (Round % 2 == 0) {
            Bytes[56] = static_cast<uint8_t>(Random() % 8);
            Bytes[57] = static_cast<uint8_t>(Random() % 4);
        }
        WriteAt(Files[0], (Sectors - 2) * cSector, Bytes);
        // The file has just been changed outside the engine, so its read state is closed before
        // the next detection.
        General->CloseReadSectorInfo();
        Reads = 0;
        TRaidsInfo Found;
        RaidAutodetect->DetectIntel(*Drives, Found, Number);
        EXPECT_LE(Reads, 2 * 128) << "two windows at most";
        for (const TRaidInfo& Info : Found) {
            // The member count is a single byte in the map, which sets this limit.
            EXPECT_LE(Info.Disks.size(), 255u);
            // Sizes and offsets that do not fit into 64 bits become 0 rather than wrapping to a
            // negative number.
            EXPECT_GE(Info.Size, 0);
            for (const TRaidDisk& Disk : Info.Disks) {
                // With one disk mounted, a member is either that drive or missing, whatever index
                // the random order entry holds.
                EXPECT_TRUE(Disk.DriveNumber == -1 || Disk.DriveNumber == Number);
                EXPECT_GE(Disk.Offset, 0);
                EXPECT_GE(Disk.Size, 0);
            }
        }
    }
    General->SetDeviceHooks({});
}

} // namespace
