/*
 * Builds disk images that carry DDF RAID metadata by running a Python script, mounts them as
 * drives and checks the arrays that RaidAutodetect reports. Two ways of detection are exercised:
 * DetectDDFPhysical, which starts from the anchor in a member's last sector, and the scan
 * DetectDDF, run directly or through DetectRaids, which also finds arrays whose anchors are wiped.
 * The tests share one path: Make writes the member files into FWork, a mount helper returns drive
 * numbers in the order the files were given, and Info.Disks is compared with those numbers by
 * member position. Where a test goes through several configurations, Restart renews the engine
 * between them and leaves the files on disk.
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

// In bytes, 128 sectors of 512. It is the block size expected when Make is given no --shift, and
// the chunk handed to the RAID image maker.
constexpr int32_t cChunk = 65536;
// mkddf.py's members: 34 MiB, the primary header 256 sectors before the end.
constexpr int64_t cMemberSectors = 34 * cMiB / cSector;
// With 512-byte sectors a member has 69632 of them, so the primary header is at sector 69376 and
// the last sector is 69631. The damage test derives its write positions from these two constants,
// so they must match the sizes the script uses.
constexpr int64_t cPrimary = cMemberSectors - 256;

// Fixture that adds a directory of its own for each test to the engine set up by TEngineTest.
// Directory and engine have separate lifetimes: SetUp and TearDown handle both, Restart only the
// engine.
class DdfTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        // The running test's name is part of the path, so tests of this suite do not overwrite
        // each other's images.
        FWork =
            BuildDir() / "test-fixtures" / "raid-ddf" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::error_code Ignored;
        // Clears what an interrupted run may have left. The error_code overload reports failure
        // without throwing, whereas create_directories below does throw, since no test can work
        // without the directory.
        std::filesystem::remove_all(FWork, Ignored);
        std::filesystem::create_directories(FWork);
    }
    void TearDown() override
    {
        // General is used before the base TearDown ends the engine, and the directory goes last,
        // when the engine no longer works with the images in it.
        General->CloseReadSectorInfo();
        TEngineTest::TearDown();
        std::error_code Ignored;
        std::filesystem::remove_all(FWork, Ignored);
    }
    // Gives a test a fresh engine halfway through. It calls the base class versions by name
    // because DdfTest's own TearDown would delete FWork, and with it files that a later pass still
    // mounts.
    void Restart()
    {
        General->CloseReadSectorInfo();
        TEngineTest::TearDown();
        TEngineTest::SetUp();
    }
    // mkddf.py with AOptions over AMembers members of zeros (or the given data): the member files.
    std::vector<std::filesystem::path> Make(const std::string& APrefix, const std::string& AOptions, int32_t AMembers,
                                            const std::vector<std::filesystem::path>& AData = {})
    {
        // The script takes its options, then the output prefix, then one data argument for each
        // member. Member M is written to the prefix followed by M and ".img", so "m." gives
        // m.0.img, m.1.img and so on.
        std::string Command = Python(VELMORA_DDF_MAKER) + " " + AOptions + " " + Quoted(FWork / APrefix);
        std::vector<std::filesystem::path> Files;
        for (int32_t M = 0; M < AMembers; ++M) {
            // AData is either empty, which makes every member "zeros", or holds at least AMembers
            // paths, since it is indexed without a check.
            Command += " " + (AData.empty() ? std::string("zeros") : Quoted(AData[static_cast<size_t>(M)]));
            Files.push_back(FWork / (APrefix + std::to_string(M) + ".img"));
        }
        const std::string Said = Shell(Command);
        // An ASSERT cannot be used in a function that returns a value. The failure is recorded
        // here and an empty vector returned, and callers stop on the size they check next.
        EXPECT_EQ(Said, "");
        return Said.empty() ? Files : std::vector<std::filesystem::path>();
    }
    std::filesystem::path FWork;
};

// ---------------------------------------------------------------------------------------------
// Decoding, case by case
// ---------------------------------------------------------------------------------------------

struct TDdfCase
{
    // Serves as the trace label, the file prefix and the array name written into the metadata, so
    // it must suit all three.
    const char* Name;
    std::string Options;
    int32_t Members;
    TRaidManufacturer Manufacturer;
    TRaidType Type;
    TRaidBlockOrder Order;
    int32_t DisksInGroup;
    // In bytes, from the exponent given with --shift: 4 gives 2^4 * 512 = 8192. The value -1 is
    // expected where the result does not fit, as with 22: 2^22 * 512 = 2^31, one more than int32_t
    // holds.
    int32_t BlockSize;
    // Rows that stop early take these defaults. A rotation is also given as an exponent: --rotate
    // 4 on level 0x23 gives 16, while 31 would be 2^31 and is expected as 0. On plain level 5 the
    // same option is expected to have no effect.
    int32_t RotateParity = 0;
    bool ParityGroupOffset = true;
    TByteOrder ByteOrder = boBigEndian;
};

// Every member is mounted and read by the anchor reader: one array with every member in place.
TEST_F(DdfTest, CasesGiveTheirLayouts)
{
    VELMORA_NEED_TOOL("python3");
    // Each row pairs script options with the layout they must decode to. In the vendor block row
    // the expected 131072 is 256 * 512, so the vendor block's value takes precedence over --shift
    // 12, which alone would give 2 MiB.
    const TDdfCase Cases[] = {
        {"lsi-raid10", "--vendor LSILOGIC --level 0x11 --rlq 0", 4, rmLSILogic, rt10, rboRightAsynchronous, 2, 65536},
        {"adaptec-1e", "--vendor ADAPTEC --level 0x11 --rlq 1", 3, rmAdaptec, rt1e, rboInterleaved, 3, 65536, 0, false},
        {"adaptec-1e-near", "--vendor ADAPTEC --level 0x11 --rlq 0", 3, rmAdaptec, rt1e, rboNear, 3, 65536, 0, false},
        {"raid50-two-records", "--vendor DELL --level 5 --rlq 2 --groups 2", 6, rmDell, rt50, rboLeftAsynchronous, 3,
         65536},
        {"strip-8k", "--vendor IBM --level 0 --shift 4", 3, rmIBM, rt0, rboLeftSynchronous, 3, 8192},
        {"rotate-16", "--vendor FSC --level 0x23 --rotate 4", 4, rmFujitsu, rt5, rboLeftSynchronous, 4, 65536, 16},
        {"rotate-31", "--vendor NEC --level 0x23 --rotate 31", 4, rmNEC, rt5, rboLeftSynchronous, 4, 65536, 0},
        {"raid5-no-rotation", "--vendor ORACLE --level 5 --rotate 4", 4, rmOracle, rt5, rboLeftSynchronous, 4, 65536},
        {"unknown-vendor", "--vendor VELMORA --level 6 --rlq 3", 5, rmUnknown, rt6, rboLeftSynchronous, 5, 65536},
        {"exponent-too-large", "--level 0 --shift 22", 2, rmLSILogic, rt0, rboLeftSynchronous, 2, -1},
        {"little-endian-vendor-block", "--little-endian --vendor-block 256 --shift 12", 4, rmLSILogic, rt5,
         rboLeftSynchronous, 4, 131072, 0, true, boLittleEndian},
        {"little-endian-exponent", "--little-endian --shift 5", 4, rmLSILogic, rt5, rboLeftSynchronous, 4, 16384, 0,
         true, boLittleEndian},
    };
    for (const TDdfCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Needed for each case because the checks below expect exactly one array and one engineer
        // item, which drives or results left from the previous case would upset.
        Restart();
        const std::vector<std::filesystem::path> Files =
            Make(std::string(Case.Name) + ".", Case.Options + " --name " + Case.Name, Case.Members);
        ASSERT_EQ(Files.size(), static_cast<size_t>(Case.Members));
        // Mounted last member first.
        std::vector<std::filesystem::path> Reversed(Files.rbegin(), Files.rend());
        // Mounting in reverse shows that a disk's place comes from its metadata and not from the
        // drive order. The numbers returned follow Reversed, not Files.
        const std::vector<int32_t> Mounted = MountQuietly(Reversed);
        TRaidsInfo Found;
        ASSERT_TRUE(RaidAutodetect->DetectDDFPhysical(*Drives, Found, -1));
        ASSERT_EQ(Found.size(), 1u) << "one array from all members";
        const TRaidInfo& Info = Found[0];
        EXPECT_EQ(Info.Manufacturer, Case.Manufacturer);
        EXPECT_EQ(Info.RaidType, Case.Type);
        EXPECT_EQ(Info.BlockOrder, Case.Order);
        EXPECT_EQ(Info.DisksInGroup, Case.DisksInGroup);
        EXPECT_EQ(Info.BlockSize, Case.BlockSize);
        EXPECT_EQ(Info.RotateParity, Case.RotateParity);
        EXPECT_EQ(Info.ParityGroupOffset, Case.ParityGroupOffset);
        // Longer case names are expected cut: "little-endian-vendor-block" is read back as
        // "little-endian-ve".
        EXPECT_EQ(Info.Name, std::string(Case.Name).substr(0, 16)) << "a name holds 16 bytes";
        EXPECT_EQ(Info.Status, rsGood);
        ASSERT_EQ(Info.Disks.size(), static_cast<size_t>(Case.Members));
        for (int32_t M = 0; M < Case.Members; ++M) {
            // Undoes the reversal: with four members, member 0 was mounted last and has
            // Mounted[3], member 3 has Mounted[0].
            EXPECT_EQ(Info.Disks[static_cast<size_t>(M)].DriveNumber,
                      Mounted[static_cast<size_t>(Case.Members - 1 - M)])
                << M;
            EXPECT_EQ(Info.Disks[static_cast<size_t>(M)].Offset, 0);
            // This is the data size from the metadata, 20 MiB, not the 34 MiB of the member file.
            EXPECT_EQ(Info.Disks[static_cast<size_t>(M)].Size, 40960 * cSector);
        }
        ASSERT_EQ(RaidAutodetect->EngineerItems().size(), 1u);
        const TRaidAutodetect::TEngineerItem& Item = RaidAutodetect->EngineerItems()[0];
        EXPECT_EQ(Item.ReceivedFunction, "DDF");
        EXPECT_EQ(Item.ByteOrder, Case.ByteOrder);
        EXPECT_EQ(Item.Version, "01.02.00");
    }
}

// A member that no drive carries is missing, with the record's size; the array is still one.
TEST_F(DdfTest, AbsentMemberIsMissing)
{
    VELMORA_NEED_TOOL("python3");
    const std::vector<std::filesystem::path> Files = Make("m.", "--level 5", 4);
    ASSERT_EQ(Files.size(), 4u);
    // Member 2 is left out, so the numbers no longer line up with the members: Mounted[2] belongs
    // to member 3. The checks below make sure that member 3 keeps slot 3 and does not move up into
    // the gap.
    const std::vector<int32_t> Mounted = MountQuietly({Files[0], Files[1], Files[3]});
    TRaidsInfo Found;
    ASSERT_TRUE(RaidAutodetect->DetectDDFPhysical(*Drives, Found, -1));
    ASSERT_EQ(Found.size(), 1u);
    ASSERT_EQ(Found[0].Disks.size(), 4u);
    EXPECT_EQ(Found[0].Disks[2].DriveNumber, -1);
    EXPECT_EQ(Found[0].Disks[2].Size, 40960 * cSector);
    EXPECT_EQ(Found[0].Disks[3].DriveNumber, Mounted[2]);
    // RAID 5 can rebuild one missing member from the others, hence recoverable and not good.
    EXPECT_EQ(Found[0].Status, rsRecoverable);
}

// ---------------------------------------------------------------------------------------------
// A RAID 5 that mdadm reads, assembled and read back
// ---------------------------------------------------------------------------------------------

TEST_F(DdfTest, MdadmSeesWhatWeAssemble)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("mdadm");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    // Splits the source image into four RAID 5 members in md's layout 2, left-symmetric. The DDF
    // metadata added below must describe the same layout, which there is qualifier 3, or the array
    // would not read back as the image.
    ASSERT_EQ(Shell(Python(VELMORA_RAID_IMAGE_MAKER) + " " + Quoted(FWork) + " m md:5:2 -n 4 -c " +
                    std::to_string(cChunk) + " --rows 0 --image " + Quoted(Image)),
              "");
    std::vector<std::filesystem::path> Data;
    for (int32_t M = 0; M < 4; ++M)
        Data.push_back(FWork / ("m_" + std::to_string(M) + ".img"));
    // Rounds the member's sector count down to whole chunks of 128 sectors: 1000 sectors would
    // become 7 * 128 = 896. The metadata then describes only complete chunks, and the halving into
    // KiB below is exact.
    const int64_t Blocks = static_cast<int64_t>(std::filesystem::file_size(Data[0])) / cSector / 128 * 128;
    const std::vector<std::filesystem::path> Files = Make(
        "d.", "--vendor LSILOGIC --level 5 --rlq 3 --shift 7 --name lsi5 --blocks " + std::to_string(Blocks), 4, Data);
    ASSERT_EQ(Files.size(), 4u);

    std::string Output;
    // mdadm acts as an independent reader of the images. It has to agree with the intended layout
    // before the engine's result is compared with its figures.
    ASSERT_EQ(Shell(Quoted(FindTool("mdadm")) + " --examine " + Quoted(Files[1]), &Output), "");
    const std::map<std::string, std::string> Fields = KeyValues(Output);
    EXPECT_EQ(Value(Fields, "Version"), "01.02.00");
    EXPECT_EQ(Value(Fields, "Name[0]"), "lsi5");
    EXPECT_EQ(Value(Fields, "Raid Devices[0]"), "4 (0@0K 1@0K 2@0K 3@0K)");
    EXPECT_EQ(Value(Fields, "Chunk Size[0]"), "128 sectors");
    EXPECT_EQ(Value(Fields, "Raid Level[0]"), "RAID5");
    EXPECT_EQ(Value(Fields, "Device Size[0]"), std::to_string(Blocks / 2));
    // mdadm prints sizes in KiB, two sectors each. One member's worth of space in four goes to
    // parity, so the array has 3 * Blocks sectors; with Blocks at 40960 the device is 20480 and
    // the array 61440.
    EXPECT_EQ(Value(Fields, "Array Size[0]"), std::to_string(3 * Blocks / 2));

    // The shuffled order again separates drive order from member order. No detect method is called
    // in this test: the array has to turn up as a mounted drive with its RaidInfo filled in.
    const std::vector<int32_t> Mounted = MountFiles({Files[2], Files[0], Files[3], Files[1]});
    const std::vector<int32_t> Arrays = AutodetectedArrays();
    ASSERT_EQ(Arrays.size(), 1u);
    const TDriveInfo& Array = Drives->List[static_cast<size_t>(Arrays[0])];
    const TRaidInfo& Info = Array.RaidInfo;
    EXPECT_EQ(Info.Manufacturer, rmLSILogic);
    EXPECT_EQ(Info.RaidType, rt5);
    EXPECT_EQ(Info.BlockOrder, rboLeftSynchronous) << "qualifier 3 is md's left-symmetric";
    EXPECT_EQ(Info.BlockSize, 128 * cSector);
    EXPECT_EQ(Info.Name, "lsi5");
    EXPECT_EQ(Info.Status, rsGood);
    ASSERT_EQ(Info.Disks.size(), 4u);
    // Indexed by member: Files[0] was mounted second, so member 0 has Mounted[1], and Files[1] was
    // mounted last, so member 1 has Mounted[3].
    const int32_t Expected[] = {Mounted[1], Mounted[3], Mounted[0], Mounted[2]};
    for (size_t M = 0; M < 4; ++M) {
        EXPECT_EQ(Info.Disks[M].DriveNumber, Expected[M]);
        EXPECT_EQ(Info.Disks[M].Offset, 0);
        EXPECT_EQ(Info.Disks[M].Size, std::stoll(Value(Fields, "Device Size[0]")) * 1024);
    }
    // Compared with the size mdadm printed, converted from KiB to bytes, and not with a figure
    // computed here.
    EXPECT_EQ(Raid->GetSize(Info), std::stoll(Value(Fields, "Array Size[0]")) * 1024);
    EXPECT_EQ(Array.Volumes.size(), 2u);
    // Reads the data back through the assembled array. Wrong member order, chunk size or parity
    // rotation would show up here even if the fields above looked plausible.
    EXPECT_EQ(CompareDrive(Arrays[0], ReadWhole(Image)), "");
    EXPECT_TRUE(RaidAutodetect->AutodetectedVendors().Contains(rmLSILogic));
}

// ---------------------------------------------------------------------------------------------
// The scan of the drives' ends
// ---------------------------------------------------------------------------------------------

// With the anchors wiped only the scan sees the array, also when an md array on other drives is
// found in the same run; the md members are not scanned, and the scan's layout has no version.
TEST_F(DdfTest, ScanFindsTheArrayBesideAnMdArray)
{
    VELMORA_NEED_TOOL("python3");
    // Made once for both passes; Restart leaves FWork alone, so the second pass mounts the same
    // files.
    const std::vector<std::filesystem::path> Files = Make("w.", "--wipe-anchor --level 5 --name scanned", 4);
    ASSERT_EQ(Files.size(), 4u);
    for (const bool WithMd : {false, true}) {
        SCOPED_TRACE(WithMd);
        Restart();
        std::vector<std::filesystem::path> All = Files;
        if (WithMd) {
            // 33554432 bytes are 65536 sectors, more than the 53248 the scan needs, so the md
            // members cannot be passed over merely for being too small.
            ASSERT_EQ(Shell(Python(VELMORA_MD_SUPERBLOCK_MAKER) + " --data-size 33554432 1.2 1 0 0 2 " +
                            Quoted(FWork / "md.") + " zeros:0 zeros:1"),
                      "");
            All.push_back(FWork / "md.0.img");
            All.push_back(FWork / "md.1.img");
        }
        const std::vector<int32_t> Mounted = MountQuietly(All);
        std::map<std::string, int32_t> Reads;
        // Counts reads by file name. The hook is set after mounting, so reads made by the mount
        // itself are not included; returning true lets the read go ahead.
        General->SetDeviceHooks({.OnOpen = {}, .OnRead = [&Reads](const std::string& APath, int64_t, int64_t) {
                                     ++Reads[std::filesystem::path(APath).filename().string()];
                                     return true;
                                 }});
        TRaidsInfo Found;
        EXPECT_FALSE(RaidAutodetect->DetectDDFPhysical(*Drives, Found, -1)) << "no anchor";
        ASSERT_TRUE(RaidAutodetect->DetectRaids(*Drives, Found, false, -1));
        // Ends the count and drops the lambda's reference to Reads, which is local to this pass.
        General->SetDeviceHooks({});
        ASSERT_EQ(Found.size(), WithMd ? 2u : 1u);
        // The md array is expected first and the scanned DDF array last, so back() is the DDF one
        // in both passes.
        const TRaidInfo& Info = Found.back();
        EXPECT_EQ(Info.RaidType, rt5);
        EXPECT_EQ(Info.BlockOrder, rboLeftSynchronous);
        EXPECT_EQ(Info.BlockSize, cChunk);
        EXPECT_EQ(Info.Name, "scanned");
        ASSERT_EQ(Info.Disks.size(), 4u);
        for (size_t M = 0; M < 4; ++M)
            EXPECT_EQ(Info.Disks[M].DriveNumber, Mounted[M]);
        EXPECT_EQ(Info.Status, rsGood);
        const TRaidAutodetect::TEngineerItem& Item = RaidAutodetect->EngineerItems().back();
        EXPECT_EQ(Item.ReceivedFunction, "DDF");
        EXPECT_EQ(Item.Version, "");
        if (WithMd) {
            EXPECT_EQ(Found[0].Manufacturer, rmLinux);
            // The md members are read by the other readers, a few windows each, never by the 13
            // windows of the scan: the same reads without the scan read them as often, the DDF
            // members 13 windows less.
            std::map<std::string, int32_t> WithoutScan;
            const TRaidAutodetect::TMetadataReader Scan = RaidAutodetect->Readers[TRaidAutodetect::rsDetectDDF];
            // An empty reader in this slot takes the scan out of DetectRaids while the other
            // readers still run. The saved one is put back below, after the second count.
            RaidAutodetect->Readers[TRaidAutodetect::rsDetectDDF] = {};
            General->CloseReadSectorInfo();
            General->SetDeviceHooks(
                {.OnOpen = {}, .OnRead = [&WithoutScan](const std::string& APath, int64_t, int64_t) {
                     ++WithoutScan[std::filesystem::path(APath).filename().string()];
                     return true;
                 }});
            TRaidsInfo Others;
            // Repeats both detect calls of the first run, so the two counts differ only by the
            // scan. Leaving one out would change the numbers for reasons other than the scan.
            RaidAutodetect->DetectDDFPhysical(*Drives, Others, -1);
            RaidAutodetect->DetectRaids(*Drives, Others, false, -1);
            General->SetDeviceHooks({});
            RaidAutodetect->Readers[TRaidAutodetect::rsDetectDDF] = Scan;
            // Equal counts show that the scan did not touch the md member, whatever the other
            // readers needed.
            EXPECT_EQ(Reads["md.0.img"], WithoutScan["md.0.img"]);
            EXPECT_GE(Reads["w.0.img"] - WithoutScan["w.0.img"], 13);
        }
    }
}

// A drive below 13 x 4096 sectors is not scanned.
TEST_F(DdfTest, ScanNeedsTheWholeStretch)
{
    VELMORA_NEED_TOOL("python3");
    // The two sizes sit on either side of the limit: 13 * 4096 = 53248, and one sector less. Only
    // the larger may give an array. With the anchors wiped, a find cannot come from the anchor.
    for (const int64_t Sectors : {int64_t(53247), int64_t(53248)}) {
        SCOPED_TRACE(Sectors);
        Restart();
        const std::vector<std::filesystem::path> Files =
            Make("s.", "--wipe-anchor --level 1 --sectors " + std::to_string(Sectors), 2);
        ASSERT_EQ(Files.size(), 2u);
        MountQuietly(Files);
        TRaidsInfo Found;
        EXPECT_EQ(RaidAutodetect->DetectDDF(*Drives, Found, -1), Sectors == 53248);
    }
}

// ---------------------------------------------------------------------------------------------
// Damage
// ---------------------------------------------------------------------------------------------

// Random bytes behind the signatures of the header and of the configuration record, an absurd
// maximum of entries: the readers answer without faults, nothing sized by those bytes.
TEST_F(DdfTest, DamagedMetadataGivesNeutralResults)
{
    VELMORA_NEED_TOOL("python3");
    {
        const std::vector<std::filesystem::path> Files = Make("x.", "--max-primary 0xFFFF --level 5", 2);
        ASSERT_EQ(Files.size(), 2u);
        MountQuietly(Files);
        TRaidsInfo Found;
        ASSERT_TRUE(RaidAutodetect->DetectDDFPhysical(*Drives, Found, -1));
        ASSERT_EQ(Found.size(), 1u);
        ASSERT_EQ(Found[0].Disks.size(), 2u) << "the references stay where they are";
        for (const TRaidDisk& Disk : Found[0].Disks)
            EXPECT_EQ(Disk.Offset, 0) << "the offsets are read at 256 entries and are all ones";
    }
    Restart();
    const std::vector<std::filesystem::path> Files = Make("r.", "--level 5", 1);
    ASSERT_EQ(Files.size(), 1u);
    const int32_t Number = MountQuietly(Files)[0];
    // With a fixed seed mt19937 gives the same sequence on every platform, and each round draws
    // the same number of values, so a failing round number can be reproduced.
    std::mt19937 Random(42);
    // Runs parallel to Magics: Places[i] is the byte offset where the signature Magics[i] is
    // written. An entry added to one needs its partner in the other, and the % 4 below must
    // follow.
    const int64_t Places[] = {(cMemberSectors - 1) * cSector, cPrimary * cSector, (cPrimary + 8) * cSector,
                              (cPrimary + 4) * cSector};
    const uint32_t Magics[] = {0xDE11DE11, 0xDE11DE11, 0xEEEEEEEE, 0xDDDDDDDD};
    for (int32_t Round = 0; Round < 200; ++Round) {
        SCOPED_TRACE(Round);
        const size_t Place = static_cast<size_t>(Round % 4);
        // At place 0 only one sector is left before the end of the file, so the read stops short
        // and the second half stays zero. That half is not written back either. The inner block
        // closes the stream before the file is changed.
        TBytes Saved(2 * cSector);
        {
            std::ifstream In(Files[0], std::ios::binary);
            In.seekg(Places[Place]);
            In.read(reinterpret_cast<char*>(Saved.data()), static_cast<std::streamsize>(Saved.size()));
        }
        TBytes Bytes(2 * cSector);
        for (uint8_t& Byte : Bytes)
            Byte = static_cast<uint8_t>(Random());
        // Puts the signature in big-endian order over the first random bytes: 0xDE11DE11 becomes
        // DE 11 DE 11. Without it a reader could reject the block at once and the random fields
        // behind it would go untested.
        for (size_t K = 0; K < 4; ++K)
            Bytes[K] = static_cast<uint8_t>(Magics[Place] >> (24 - 8 * K));
        // Place 0 is the member's last sector, so only one sector is written there; a second would
        // make the file longer and move its end, from which the metadata is located.
        WriteAt(Files[0], Places[Place], TBytes(Bytes.begin(), Bytes.begin() + (Place == 0 ? cSector : 2 * cSector)));
        // The drive stays mounted while its file changes underneath, so General must let go of
        // what it holds from the last round before the new bytes are read.
        General->CloseReadSectorInfo();
        TRaidsInfo Found;
        RaidAutodetect->DetectDDFPhysical(*Drives, Found, Number);
        // The scan joins in every fifth round only. As 4 and 5 share no factor, its 40 runs still
        // cover all four places, ten times each.
        if (Round % 5 == 0)
            RaidAutodetect->DetectDDF(*Drives, Found, Number);
        // Finding nothing is an acceptable answer to random bytes, so no count is asserted. What
        // is reported must have a bounded disk list and no negative offset or size, which a large
        // unsigned field could become when taken as signed.
        for (const TRaidInfo& Info : Found) {
            EXPECT_LE(Info.Disks.size(), 65536u);
            for (const TRaidDisk& Disk : Info.Disks) {
                EXPECT_GE(Disk.Offset, 0);
                EXPECT_GE(Disk.Size, 0);
            }
        }
        // Restores the original bytes, so each round damages one place in an otherwise intact
        // member and damage does not add up.
        WriteAt(Files[0], Places[Place], TBytes(Saved.begin(), Saved.begin() + (Place == 0 ? cSector : 2 * cSector)));
    }
}

} // namespace
