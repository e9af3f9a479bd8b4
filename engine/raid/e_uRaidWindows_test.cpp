/*
 * Checks that the detection of Windows dynamic-disk volumes finds what a script wrote into LDM
 * disk images. A test lets a Python script make the images, mounts them as drives, runs the
 * detection and compares the arrays found with the layouts it asked for. In the first two tests
 * ldmtool reads the same images too, as an independent witness that the script wrote valid ones.
 * The sector read keeps files open, so CloseReadSectorInfo has to come between a change to an
 * image and the next detection. The last test patches the database bytes and expects damaged
 * volumes to drop out while intact ones stay.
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

// The stripe unit in bytes. It has to agree with the 128 sectors that the striped and RAID 5
// volumes below are declared with: 128 * 512 = 65536.
constexpr int32_t cChunk = 65536;
// mkldm.py's MBR disks of 16 MiB: the LDM area in the last 2048 sectors, its VMDB 17 sectors in.
constexpr int64_t cDiskSectors = 16 * cMiB / cSector;
// With 512-byte sectors a disk has 32768 of them, so the VMDB lies at sector 32768 - 2048 + 17 =
// 30737, byte 15737344. The damage cases add their patch positions to this.
constexpr int64_t cVmdb = (cDiskSectors - 2048 + 17) * cSector;
// The disk group's identifier as ldmtool expects it on its command line. It has to be the one the
// script writes, or Show gets no volume back.
constexpr const char* cGroup = "11111111-2222-3333-4444-000000000001";

// Gives each test a folder named after it, so images of one test cannot be taken for those of
// another.
class WindowsTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        FWork = BuildDir() / "test-fixtures" / "raid-windows" /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The error code overload keeps a folder that cannot be removed from throwing; a leftover
        // of an earlier run must not mix with the new images.
        std::error_code Ignored;
        std::filesystem::remove_all(FWork, Ignored);
        std::filesystem::create_directories(FWork);
    }
    void TearDown() override
    {
        // Comes first, while the engine still stands and before the folder goes, because the
        // sector read may hold the images open.
        General->CloseReadSectorInfo();
        TEngineTest::TearDown();
        std::error_code Ignored;
        std::filesystem::remove_all(FWork, Ignored);
    }
    // A fresh engine in the middle of a test. It calls the base class versions directly, so the
    // work folder and its images survive.
    void Restart()
    {
        General->CloseReadSectorInfo();
        TEngineTest::TearDown();
        TEngineTest::SetUp();
    }
    // mkldm.py: the disk files, empty when it failed.
    std::vector<std::filesystem::path> Make(const std::string& AOptions, const std::string& APrefix,
                                            const std::string& AVolumes, int32_t ADisks)
    {
        std::vector<std::filesystem::path> Files;
        const std::string Said = Shell(Python(VELMORA_LDM_MAKER) + " --disks " + std::to_string(ADisks) + " " +
                                       AOptions + " " + Quoted(FWork / APrefix) + " " + AVolumes);
        // An EXPECT, since gtest's ASSERT macros need a function returning void. The empty list
        // returned instead stops the caller at its own check of the size.
        EXPECT_EQ(Said, "");
        if (!Said.empty())
            return Files;
        for (int32_t D = 0; D < ADisks; ++D)
            Files.push_back(FWork / (APrefix + std::to_string(D) + ".img"));
        return Files;
    }
    // The volume as ldmtool shows it: "type", "size", "chunk-size" and the partitions in order.
    std::map<std::string, std::string> Show(const std::vector<std::filesystem::path>& AFiles, const std::string& AName)
    {
        // Runs ldmtool over all images at once and turns its JSON-like lines into key and value
        // pairs by plain text cutting. A volume it does not know leaves the map empty, which then
        // fails the comparisons.
        std::string Command = Quoted(FindTool("ldmtool"));
        for (const std::filesystem::path& File : AFiles)
            Command += " -d " + Quoted(File);
        std::string Output;
        RunCommand(Command + " show volume " + cGroup + " " + AName + " 2>/dev/null", &Output);
        std::map<std::string, std::string> Result;
        std::istringstream Lines(Output);
        std::string Line;
        bool InPartitions = false;
        while (std::getline(Lines, Line)) {
            const std::string Text = TrimText(Line);
            if (InPartitions) {
                if (Text.rfind("]", 0) == 0) {
                    InPartitions = false;
                    continue;
                }
                // Keeps the disk's name without the partition's number: from "Disk1-01", the inner
                // text is Disk1-01 and the cut before the dash leaves Disk1. The names are joined
                // with spaces in listing order.
                Result["partitions"] += (Result["partitions"].empty() ? "" : " ") +
                                        Text.substr(1, Text.find('"', 1) - 1).substr(0, Text.find('-') - 1);
                continue;
            }
            const size_t Colon = Text.find(" : ");
            if (Colon == std::string::npos)
                continue;
            // For a line such as "size" : 6144, the colon's match starts at the blank after the
            // closing quote, so Colon - 2 is the length of the key between its quotes.
            std::string Key = Text.substr(1, Colon - 2);
            std::string Value = Text.substr(Colon + 3);
            if (Key == "partitions") {
                InPartitions = true;
                continue;
            }
            // The comma goes before the quotes are looked at, since a quoted value may end in one.
            // Numbers carry no quotes and stay as they are.
            if (!Value.empty() && Value.back() == ',')
                Value.pop_back();
            if (!Value.empty() && Value.front() == '"')
                Value = Value.substr(1, Value.size() - 2);
            Result[Key] = Value;
        }
        return Result;
    }
    std::filesystem::path FWork;
};

// One expected volume, used twice: the text fields and sizes against ldmtool, the rest against the
// detected layout.
struct TVolumeWant
{
    const char* Name;
    const char* Kind;       // ldmtool's type
    const char* Partitions; // ldmtool's partitions by disk ("Disk1 Disk2")
    int64_t Sectors;
    // In sectors, 0 for volumes without stripe units; the detected BlockSize must be this times
    // the sector size.
    int32_t Chunk;
    TRaidType Type;
    TRaidBlockOrder Order;
    int32_t DisksInGroup;
    // Indexes of the image files in member order, not drive numbers; DriveOf translates them.
    std::vector<int32_t> Disks;
    std::vector<int64_t> Starts; // in the data area, sectors
};

// Five volumes over three MBR dynamic disks, one record in two blocks, a database longer than
// 64 sectors: ldmtool lists what the writer meant, and the detection finds the same volumes and
// reads back the data written into their partitions.
TEST_F(WindowsTest, LdmtoolSeesWhatWeAssemble)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("ldmtool");
    // A 3 MiB source of fixed random bytes, cut into the members of each layout.
    TBytes Source(3 * cMiB);
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 Random(42);
    for (uint8_t& Byte : Source)
        Byte = static_cast<uint8_t>(Random());
    // Named as member 0 of a layout called "simple", because the simple volume takes the whole
    // source as its single partition through the same prefix rule.
    const std::filesystem::path SourceFile = FWork / "simple_0.img";
    // The stream is a temporary that is closed at the end of the statement, so the complete file
    // is on disk before the script reads it.
    std::ofstream(SourceFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(Source.data()), static_cast<std::streamsize>(Source.size()));
    for (const auto& [Name, Mode, Members] : {std::tuple{"span", "md:-1:0", 2}, std::tuple{"stripe", "md:0:0", 3},
                                              std::tuple{"mirror", "md:1:0", 2}, std::tuple{"parity", "md:5:2", 3}}) {
        ASSERT_EQ(Shell(Python(VELMORA_RAID_IMAGE_MAKER) + " " + Quoted(FWork) + " " + Name + " " + Mode + " -n " +
                        std::to_string(Members) + " -c " + std::to_string(cChunk) + " --rows 0 --image " +
                        Quoted(SourceFile)),
                  "");
    }
    const auto Sectors = [&](const char* AFile) {
        return static_cast<int64_t>(std::filesystem::file_size(FWork / AFile)) / cSector;
    };
    // The partition lengths in Volumes rest on these sizes: 6144 source sectors make 2048 on each
    // of 3 stripe members and 3072 on each of 3 RAID 5 members, whose rows hold 2 data units.
    ASSERT_EQ(Sectors("stripe_0.img"), 2048);
    ASSERT_EQ(Sectors("parity_0.img"), 3072);
    ASSERT_EQ(Sectors("span_0.img") + Sectors("span_1.img"), 6144);
    // Where the spanned volume is cut is the script's choice, so the two lengths are read from its
    // files.
    const int64_t Span0 = Sectors("span_0.img"), Span1 = Sectors("span_1.img");
    const std::string S = std::to_string(Span0), T = std::to_string(Span1);
    // Name, kind, unit in sectors, then disk.start.length for each partition; a slash parts the
    // mirror's copies. Partitions on one disk must not overlap: on disk 2 they run from 0, 2048
    // and 5120 sectors.
    const std::string Volumes = "s1:simple:0:0.0.6144 sp:spanned:0:0.6144." + S + ",1.0." + T +
                                " st:striped:128:0.12288.2048,1.4096.2048,2.0.2048"
                                " mi:mirror:0:1.8192.6144/2.5120.6144"
                                " r5:raid5:128:0.14336.3072,1.14336.3072,2.2048.3072";
    std::string Data;
    for (const auto& [Volume, Prefix] :
         {std::pair{"s1", "simple_"}, std::pair{"sp", "span_"}, std::pair{"st", "stripe_"}, std::pair{"mi", "mirror_"},
          std::pair{"r5", "parity_"}})
        Data += std::string(" --data ") + Volume + "=" + Quoted(FWork / Prefix);
    const std::vector<std::filesystem::path> Files = Make("--pad 300 --fragment st" + Data, "w_", Volumes, 3);
    ASSERT_EQ(Files.size(), 3u);

    // In the order in which Volumes declares them, since the arrays found are compared by
    // position.
    const TVolumeWant Wants[] = {
        {"s1", "simple", "Disk1", 6144, 0, rtJbod, rboNone, 1, {0}, {0}},
        {"sp", "spanned", "Disk1 Disk2", 6144, 0, rtJbod, rboNone, 2, {0, 1}, {6144, 0}},
        {"st", "striped", "Disk1 Disk2 Disk3", 6144, 128, rt0, rboNone, 3, {0, 1, 2}, {12288, 4096, 0}},
        {"mi", "mirrored", "Disk2 Disk3", 6144, 0, rt1, rboNone, 1, {1, 2}, {8192, 5120}},
        {"r5", "RAID5", "Disk1 Disk2 Disk3", 6144, 128, rt5, rboLeftSynchronous, 3, {0, 1, 2}, {14336, 14336, 2048}},
    };
    for (const TVolumeWant& Want : Wants) {
        SCOPED_TRACE(Want.Name);
        const std::map<std::string, std::string> Seen = Show(Files, Want.Name);
        EXPECT_EQ(Value(Seen, "type"), Want.Kind);
        EXPECT_EQ(Value(Seen, "size"), std::to_string(Want.Sectors));
        EXPECT_EQ(Value(Seen, "chunk-size"), std::to_string(Want.Chunk));
        EXPECT_EQ(Value(Seen, "partitions"), Want.Partitions);
    }

    // Mounted out of order, so drive numbers differ from disk order and a detection that relied on
    // mount order would name wrong members. DriveOf[i] is the drive of Files[i]: Files[0] was
    // mounted second, hence Mounted[1].
    const std::vector<int32_t> Mounted = MountFiles({Files[2], Files[0], Files[1]});
    const int32_t DriveOf[] = {Mounted[1], Mounted[2], Mounted[0]};
    const std::vector<int32_t> Arrays = AutodetectedArrays();
    ASSERT_EQ(Arrays.size(), std::size(Wants));
    for (size_t V = 0; V < std::size(Wants); ++V) {
        const TVolumeWant& Want = Wants[V];
        SCOPED_TRACE(Want.Name);
        const TRaidInfo& Info = Drives->List[static_cast<size_t>(Arrays[V])].RaidInfo;
        EXPECT_EQ(Info.Manufacturer, rmWindows);
        EXPECT_EQ(Info.Name, Want.Name);
        EXPECT_EQ(Info.RaidType, Want.Type);
        EXPECT_EQ(Info.BlockOrder, Want.Order);
        EXPECT_EQ(Info.BlockSize, Want.Chunk * cSector);
        EXPECT_EQ(Info.DisksInGroup, Want.DisksInGroup);
        EXPECT_EQ(Info.Size, Want.Sectors * cSector);
        EXPECT_EQ(Info.Status, rsGood);
        ASSERT_EQ(Info.Disks.size(), Want.Disks.size());
        for (size_t M = 0; M < Want.Disks.size(); ++M) {
            EXPECT_EQ(Info.Disks[M].DriveNumber, DriveOf[Want.Disks[M]]) << M;
            // The data area of these MBR disks begins at sector 63. The RAID 5 partition on the
            // third disk therefore starts at (63 + 2048) * 512 = 1080832 bytes.
            EXPECT_EQ(Info.Disks[M].Offset, (63 + Want.Starts[M]) * cSector) << M;
        }
        EXPECT_EQ(CompareDrive(Arrays[V], Source), "");
    }
    // One entry per array, in the same order: entry 2 is the striped volume and entry 4 the RAID 5
    // one.
    ASSERT_EQ(RaidAutodetect->EngineerItems().size(), std::size(Wants));
    EXPECT_EQ(RaidAutodetect->EngineerItems()[2].ReceivedFunction, "Windows");
    EXPECT_EQ(RaidAutodetect->EngineerItems()[2].OndiskRaidType, "1");
    EXPECT_EQ(RaidAutodetect->EngineerItems()[4].OndiskRaidType, "3");
}

// GPT dynamic disks keep the database in the LDM metadata partition.
TEST_F(WindowsTest, GptDisksCarryTheDatabaseInTheirMetadataPartition)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("ldmtool");
    VELMORA_NEED_TOOL("sgdisk");
    const std::vector<std::filesystem::path> Files =
        Make("--gpt", "g_", "s1:simple:0:0.0.2048 st:striped:256:0.2048.1024,1.0.1024", 2);
    ASSERT_EQ(Files.size(), 2u);
    EXPECT_EQ(Value(Show(Files, "st"), "type"), "striped");
    // Swapped on purpose: Mounted[1] is the drive of disk 0, which the member checks below rely
    // on.
    const std::vector<int32_t> Mounted = MountQuietly({Files[1], Files[0]});
    TRaidsInfo Found;
    ASSERT_TRUE(RaidAutodetect->DetectWindows(*Drives, Found, -1));
    ASSERT_EQ(Found.size(), 2u);
    EXPECT_EQ(Found[0].RaidType, rtJbod);
    EXPECT_EQ(Found[1].RaidType, rt0);
    EXPECT_EQ(Found[1].BlockSize, 256 * cSector);
    ASSERT_EQ(Found[1].Disks.size(), 2u);
    EXPECT_EQ(Found[1].Disks[0].DriveNumber, Mounted[1]);
    EXPECT_EQ(Found[1].Disks[0].Offset, (4096 + 2048) * cSector) << "the data partition's start plus the offset";
    EXPECT_EQ(Found[1].Disks[1].DriveNumber, Mounted[0]);
    EXPECT_EQ(Found[1].Disks[1].Offset, 4096 * cSector);
}

// Damaged databases: a record that lacks a fragment, a fragment index past the count, block
// sizes of 0 and 2^31, random bytes in the blocks. Each gives a neutral result.
TEST_F(WindowsTest, DamagedDatabasesGiveNeutralResults)
{
    VELMORA_NEED_TOOL("python3");
    const std::string Volumes = "s1:simple:0:0.0.2048 st:striped:128:0.2048.1024,1.0.1024";
    struct TCase
    {
        const char* Name;
        std::string Options;
        int64_t PatchAt; // -1 for none
        TBytes Patch;
        std::vector<std::string> Names;
    };
    // The striped volume's record is the 4th record (group, 2 disks, s1 and its component and
    // partition come first): blocks 0-5 are single, 6 and 7 its two fragments.
    const int64_t Block7 = cVmdb + 512 + 7 * 128;
    // The patches at cVmdb + 4, 8 and 12 hit the big-endian last block number, block size and
    // first block offset. A broken fragment costs one volume, a broken block size or first offset
    // costs both, and a huge last block number costs none.
    const TCase Cases[] = {
        {"intact", "--fragment st", -1, {}, {"s1", "st"}},
        {"missing-fragment", "--fragment st --drop-fragment", -1, {}, {"s1"}},
        {"index-past-count", "--fragment st", Block7 + 12, {0x00, 0x05}, {"s1"}},
        {"count-zero", "--fragment st", Block7 + 14, {0x00, 0x00}, {"s1"}},
        {"block-size-0", "", cVmdb + 8, {0, 0, 0, 0}, {}},
        {"block-size-2^31", "", cVmdb + 8, {0x80, 0, 0, 0}, {}},
        {"first-block-past-end", "", cVmdb + 12, {0x7F, 0xFF, 0xFF, 0xFF}, {}},
        {"last-block-huge", "", cVmdb + 4, {0xFF, 0xFF, 0xFF, 0xFF}, {"s1", "st"}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Without it the drives of the previous case would still be mounted and its files, which
        // are about to be rewritten under the same names, still open.
        Restart();
        const std::vector<std::filesystem::path> Files = Make(Case.Options, "d_", Volumes, 2);
        ASSERT_EQ(Files.size(), 2u);
        if (Case.PatchAt >= 0) {
            // Both disks carry a copy of the database, so an unpatched one could hide the damage.
            for (const std::filesystem::path& File : Files)
                WriteAt(File, Case.PatchAt, Case.Patch);
        }
        MountQuietly(Files);
        TRaidsInfo Found;
        RaidAutodetect->DetectWindows(*Drives, Found, -1);
        std::vector<std::string> Names;
        for (const TRaidInfo& Info : Found)
            Names.push_back(Info.Name);
        EXPECT_EQ(Names, Case.Names);
    }

    // Random bytes behind the VBLK signatures of every block.
    Restart();
    const std::vector<std::filesystem::path> Files = Make("--pad 8", "r_", Volumes, 1);
    ASSERT_EQ(Files.size(), 1u);
    const int32_t Number = MountQuietly(Files)[0];
    std::mt19937 Random(3);
    for (int32_t Round = 0; Round < 100; ++Round) {
        SCOPED_TRACE(Round);
        TBytes Blocks(20 * 128);
        for (size_t I = 0; I < Blocks.size(); ++I) {
            Blocks[I] = static_cast<uint8_t>(Random());
            if (I % 128 < 4)
                Blocks[I] = static_cast<uint8_t>("VBLK"[I % 128]);
            // In even rounds the fragment index is 0 and the count 0 to 3, so more blocks get past
            // the fragment check and their random contents are parsed as records.
            if (Round % 2 == 0 && I % 128 >= 12 && I % 128 < 16)
                Blocks[I] = static_cast<uint8_t>(I % 128 == 15 ? Random() % 4 : 0);
        }
        WriteAt(Files[0], cVmdb + 512, Blocks);
        // Lets the next detection open the changed image anew.
        General->CloseReadSectorInfo();
        TRaidsInfo Found;
        RaidAutodetect->DetectWindows(*Drives, Found, Number);
        for (const TRaidInfo& Info : Found) {
            // A member needs at least one byte of the database, so a count taken from damaged
            // bytes must not exceed the size of the blocks.
            EXPECT_LE(Info.Disks.size(), 20u * 128u);
            for (const TRaidDisk& Disk : Info.Disks) {
                EXPECT_GE(Disk.Offset, 0);
                EXPECT_GE(Disk.Size, 0);
            }
        }
    }
}

} // namespace
