// The engineer mode: the stamps and where they go, the read-back texts, the refusals, the stamps
// written into a copy of the GPT disk (checked with xxd and sgdisk) and read back through RAID 5
// layouts over members that raid-md.py cut from it, a mounted loop device refused, and the info
// window over md superblocks that md-superblock.py wrote.
#include "uEngineerMode.h"

#include "RaidTestSupport.h"
#include "UiTestSupport.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uRaid.h"
#include "e_uRaidAutodetect.h"
#include "uFunctions.h"
#include "uMemo.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTabWidget>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Fixture for the engineer tools: it switches the engineer mode on and answers the tool's messages
// from code, so no modal box can stop a run. Tests read Messages for what was shown and set
// Confirm to choose the answer to the next question.
class TEngineerModeTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        MainEngineerMode = true;
        // Confirm answers confirmations; plain notices always get true. The lambda keeps a pointer
        // to the fixture, which is fine because Mode is a member and goes away with it.
        Mode.OnShowMessage = [this](const std::string& AText, bool AConfirmation) {
            Messages.push_back(AText);
            return AConfirmation ? Confirm : true;
        };
    }
    void TearDown() override
    {
        // The flag is a global, so it is reset here; otherwise later tests in the same process
        // would start with the engineer mode on.
        MainEngineerMode = false;
        TUiTest::TearDown();
    }

    // Despite the name, the result is the raw text and not hex digits: the first xxd dumps eight
    // bytes as plain hex and the second turns them back into bytes. At offset 65536 of a stamped
    // disk this gives "Block001".
    static std::string Hex8(const fs::path& AFile, int64_t AOffset)
    {
        std::string Output;
        RunCommand("xxd -s " + std::to_string(AOffset) + " -l 8 -p '" + AFile.string() + "' | xxd -r -p", &Output);
        return Output;
    }

    // A copy of the GPT disk, mounted as a disk.
    int32_t MountCopy(const fs::path& AImage, const fs::path& ACopy, int64_t ASize = 0)
    {
        // The copy gets its final size before it is mounted, so the drive is listed with the
        // enlarged size. An ASize of 0 keeps the size of the image.
        fs::copy_file(AImage, ACopy, fs::copy_options::overwrite_existing);
        if (ASize > 0)
            fs::resize_file(ACopy, static_cast<uintmax_t>(ASize));
        return Drives->Mount(ACopy.string(), false);
    }

    TEngineerMode Mode;
    std::vector<std::string> Messages;
    bool Confirm = true;
    TTempDir Folder;
};

TEST_F(TEngineerModeTest, StampsStridesAndTexts)
{
    // A stamp is exactly eight bytes with no terminating zero, so the string is built from the
    // iterators and not from a pointer.
    const auto Text = [](const std::array<uint8_t, 8>& AStamp) { return std::string(AStamp.begin(), AStamp.end()); };
    EXPECT_EQ(Text(TEngineerMode::GetBlockStamp(0)), "Block000");
    EXPECT_EQ(Text(TEngineerMode::GetBlockStamp(7)), "Block007");
    EXPECT_EQ(Text(TEngineerMode::GetBlockStamp(511)), "Block511");

    TDriveInfo Disk;
    Disk.BytesPerSector = 512;
    // 1000204886016 bytes hold 14 whole units of 64 GiB (14.55 before rounding down), so the
    // stride is 14 x 134217728 = 1879048192 bytes.
    Disk.SectorsCount = 1000204886016 / 512;
    EXPECT_EQ(TEngineerMode::GetJbodStride(Disk), 14 * 134217728LL);
    // One sector short of 64 GiB: the integer division gives 0, and so does the stride.
    Disk.SectorsCount = (int64_t(64) << 30) / 512 - 1;
    EXPECT_EQ(TEngineerMode::GetJbodStride(Disk), 0) << "below 64 GiB";
    EXPECT_EQ(TEngineerMode::GetJbodStride(-1), 0);

    struct TCase
    {
        const char* Name;
        int32_t Sector;
        int64_t Sectors;
        int64_t Stride;
        bool Ok;
        int64_t Block3;
    };
    // A 64 KB stride is 128 sectors of 512 bytes or 16 of 4096, which puts stamp 3 at 384 or 48.
    // With 1000 sectors stamp 7 still fits at 896, but stamp 8 would need sector 1024. With 510 *
    // 128 + 1 = 65281 sectors the last one is 65280, already taken by stamp 510, so stamp 511 has
    // no sector of its own.
    const TCase Cases[] = {
        {"64 KB on 512-byte sectors", 512, 131072, 65536, true, 384},
        {"64 KB on 4096-byte sectors", 4096, 16384, 65536, true, 48},
        {"a stride below a sector", 512, 131072, 256, false, 0},
        {"stamps beyond the end", 512, 1000, 65536, false, 0},
        {"the last stamp in the sector of block 510", 512, 510 * 128 + 1, 65536, false, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TDriveInfo Drive;
        Drive.BytesPerSector = Case.Sector;
        Drive.SectorsCount = Case.Sectors;
        std::vector<int64_t> Sectors;
        std::string Reason;
        EXPECT_EQ(TEngineerMode::GetStampSectors(Drive, Case.Stride, Sectors, Reason), Case.Ok) << Reason;
        if (!Case.Ok) {
            // A failure may leave the list partly filled, so callers have to go by the return
            // value and not by an empty list.
            EXPECT_TRUE(Sectors.empty() || Sectors.size() < 512u);
            EXPECT_FALSE(Reason.empty());
            continue;
        }
        ASSERT_EQ(Sectors.size(), 512u);
        EXPECT_EQ(Sectors[3], Case.Block3);
        // Stamp 511 does not follow the stride: it goes into the drive's last sector, which lets a
        // read check notice a wrong array size. In the first case that is sector 131071, not 511 x
        // 128 = 65408.
        EXPECT_EQ(Sectors.back(), Case.Sectors - 1);
    }

    struct TMatch
    {
        int32_t Hits;
        bool SizeOk;
        const char* Text;
        bool Good;
    };
    // The share is taken of the 511 stamps that follow the stride, 0 to 510; the last stamp counts
    // as the separate size check. 510 x 100 / 511 gives 99 and 255 x 100 / 511 gives 49.
    const TMatch Matches[] = {
        {511, true, "The RAID is good!", true},
        // Rounded down: one block of 511 missing never reads as a full match.
        {510, true, "The RAID is broken (99% match)", false},
        {255, false, "The RAID is broken (49% match)\r\n\r\nAttention! The size is different", false},
        {0, true, "The RAID is broken (0% match)", false},
    };
    for (const TMatch& Match : Matches) {
        SCOPED_TRACE(Match.Hits);
        // Starts as the opposite of the expected value, so a MatchText that left AGood untouched
        // would fail.
        bool Good = !Match.Good;
        EXPECT_EQ(TEngineerMode::MatchText(Match.Hits, Match.SizeOk, Good), Match.Text);
        EXPECT_EQ(Good, Match.Good);
    }
}

TEST_F(TEngineerModeTest, StampsWrittenToADiskAndReadThroughLayouts)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("xxd");
    VELMORA_NEED_TOOL("sgdisk");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    const fs::path Copy = Folder.Path() / "disk.img";
    const int32_t Disk = MountCopy(Image, Copy);
    ASSERT_GE(Disk, 0);
    ASSERT_EQ(TEngineerMode::RefusalReason(Disk), "");
    // Cancel and a program without the engineer mode write nothing.
    Confirm = false;
    EXPECT_FALSE(Mode.RaidWriteBlocks(Disk, 65536));
    ASSERT_FALSE(Messages.empty());
    EXPECT_NE(Messages.back().find(Copy.string()), std::string::npos) << Messages.back();
    EXPECT_NE(Messages.back().find("sector 0"), std::string::npos);
    EXPECT_NE(Messages.back().find("last sector"), std::string::npos);
    Confirm = true;
    MainEngineerMode = false;
    EXPECT_FALSE(Mode.RaidWriteBlocks(Disk, 65536));
    MainEngineerMode = true;
    // Compared after both attempts, the cancelled one and the one with the mode off, so a single
    // changed byte from either would show.
    EXPECT_EQ(RunCommand("cmp -s '" + Image.string() + "' '" + Copy.string() + "'"), 0);
    // The JBOD choice on a disk below 64 GiB.
    EXPECT_FALSE(Mode.RaidWriteBlocks(Disk, TEngineerMode::cStrideJbod));
    // The test disk is below 64 GiB, so its JBOD stride is 0. That has to end in a message, since
    // a stride of 0 would put the stamps on top of each other.
    EXPECT_EQ(Messages.back(), "Unknown error: block size <= 0");

    ASSERT_TRUE(Mode.RaidWriteBlocks(Disk, 65536)) << Messages.back();
    EXPECT_NE(Messages.back().find("has been successfully updated"), std::string::npos);
    // Samples of the stamps that follow the stride, from sector 0 up to stamp 510 at byte
    // 33423360.
    for (const int Block : {0, 1, 7, 255, 510}) {
        char Expected[16];
        std::snprintf(Expected, sizeof(Expected), "Block%03d", Block);
        EXPECT_EQ(Hex8(Copy, int64_t(65536) * Block), Expected);
    }
    EXPECT_EQ(Hex8(Copy, int64_t(fs::file_size(Copy)) - 512), "Block511");
    std::string Verify;
    RunCommand("sgdisk -v '" + Copy.string() + "' 2>&1", &Verify);
    // The backup GPT header lives in the last sector, where Block511 now stands, so sgdisk has to
    // complain. The primary header in sector 1 is not hit, because stamp 1 goes to sector 128.
    EXPECT_NE(Verify.find("invalid backup GPT header"), std::string::npos) << Verify;

    // The same stamps on a copy extended to whole stripes, split into RAID 5 members and read
    // back through three layouts.
    const fs::path Striped = Folder.Path() / "striped.img";
    // 67239936 bytes are 1026 blocks of 64 KB, or 342 full rows of the three data blocks that a
    // four-disk RAID 5 has per row. The last sector, with stamp 511, therefore lies in a complete
    // row.
    const int32_t Whole = MountCopy(Image, Striped, 67239936);
    ASSERT_GE(Whole, 0);
    ASSERT_TRUE(Mode.RaidWriteBlocks(Whole, 65536)) << Messages.back();
    // Layout 2 of md is left-symmetric, which corresponds to rboLeftSynchronous below. The script
    // is silent on success, so any output counts as a failure.
    const std::string Made = RaidTest::Shell(
        RaidTest::Python((SourceDir() / "tests" / "fixtures" / "raid-md.py").c_str()) + " --image " +
        RaidTest::Quoted(Striped) + " " + RaidTest::Quoted(Folder.Path()) + " m md:5:2 -n 4 -c 65536 --rows 0");
    ASSERT_EQ(Made, "");
    std::vector<fs::path> Files;
    for (int32_t I = 0; I < 4; ++I)
        Files.push_back(Folder.Path() / ("m_" + std::to_string(I) + ".img"));
    const std::vector<int32_t> Members = RaidTest::MountQuietly(Files);
    struct TLayout
    {
        TRaidBlockOrder Order;
        const char* Text;
    };
    // Left asynchronous places the data like left synchronous in rows 0 and 3 of every four, and
    // nowhere else. Of the stamps 0 to 510 that leaves 42 x 6 + 3 = 255 hits, or 49%. The last
    // block, 1025, is in row 341, a row of the differing kind (341 mod 4 = 1), hence the size
    // warning. Right synchronous puts no data block on the same member, so nothing matches.
    const TLayout Layouts[] = {
        {rboLeftSynchronous, "The RAID is good!"},
        {rboLeftAsynchronous, "The RAID is broken (49% match)\r\n\r\nAttention! The size is different"},
        {rboRightSynchronous, "The RAID is broken (0% match)"},
    };
    for (const TLayout& Layout : Layouts) {
        SCOPED_TRACE(Raid->GetBlockOrder(Layout.Order));
        TRaidInfo Info;
        Raid->ClearInfo(Info);
        Info.RaidType = rt5;
        Info.BlockOrder = Layout.Order;
        Info.BlockSize = 65536;
        for (int32_t Member : Members)
            Info.Disks.push_back({false, Member, 0, static_cast<int64_t>(fs::file_size(Files[0]))});
        const int32_t Array = Drives->CreateRaidPhysical(Info, false);
        ASSERT_GE(Array, 0);
        Mode.RaidReadBlocks(Array);
        // Compares just the beginning of the message, so the rows above need not spell out what
        // follows, such as the size warning after 0%.
        EXPECT_EQ(Messages.back().substr(0, std::string(Layout.Text).size()), Layout.Text);
    }
    // A layout with undecided parameters is not read.
    TRaidInfo Open;
    // Beyond the type and one member nothing is filled in after ClearInfo; block size and block
    // order stay open, and the check has to stop with a message instead of counting stamps.
    Raid->ClearInfo(Open);
    Open.RaidType = rt5;
    Open.Disks.push_back({false, Members[0], 0, 0});
    Mode.RaidReadBlocks(Drives->CreateRaidPhysical(Open, false));
    EXPECT_EQ(Messages.back(), "The selected RAID has unknown parameters!");
}

TEST_F(TEngineerModeTest, TheStrideMenuWritesOnTheSelectedDrive)
{
    VELMORA_NEED_TOOL("xxd");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    QMenu Menu;
    Mode.RaidWriteBlocksCreateMenu(&Menu);
    std::vector<std::pair<std::string, int32_t>> Entries;
    // A separator carries no data, and an empty QVariant converts to 0, which gives the pair "-"
    // and 0 expected below.
    for (const QAction* Item : Menu.actions())
        Entries.emplace_back(Item->isSeparator() ? "-" : Item->text().toStdString(), Item->data().toInt());
    std::vector<std::pair<std::string, int32_t>> Expected;
    for (const int32_t Size : {512, 2048, 4096, 8192, 16384, 32768, 65536, 131072, 262144, 524288, 1048576, 2097152})
        Expected.emplace_back(GetSizeCaption(Size), Size);
    Expected.insert(Expected.end(),
                    {{"-", 0}, {"RAID 1", TEngineerMode::cStrideRaid1}, {"JBOD", TEngineerMode::cStrideJbod}});
    EXPECT_EQ(Entries, Expected);
    // Triggers the entry as a click would. The signal is delivered directly, so the messages are
    // already recorded when Choose returns.
    const auto Choose = [&Menu](const char* AText) {
        for (QAction* Item : Menu.actions())
            if (Item->text() == QLatin1String(AText))
                Item->trigger();
    };
    // Without the main window's drive nothing is asked or written.
    Choose("RAID 1");
    EXPECT_TRUE(Messages.empty());

    const fs::path Copy = Folder.Path() / "disk.img";
    const int32_t Disk = MountCopy(Image, Copy);
    ASSERT_GE(Disk, 0);
    Mode.OnGetSelectedDrive = [Disk] { return Disk; };
    Choose("JBOD");
    ASSERT_FALSE(Messages.empty());
    EXPECT_EQ(Messages.back(), "Unknown error: block size <= 0");
    EXPECT_EQ(RunCommand("cmp -s '" + Image.string() + "' '" + Copy.string() + "'"), 0);
    // "RAID 1" writes with a 64 KB stride, after the question that names the disk.
    Choose("RAID 1");
    // Three messages by now: the JBOD error, the question and the success notice. The question is
    // therefore the last but one.
    ASSERT_GE(Messages.size(), 3u);
    EXPECT_NE(Messages[Messages.size() - 2].find(Copy.string()), std::string::npos) << Messages[Messages.size() - 2];
    EXPECT_NE(Messages.back().find("has been successfully updated"), std::string::npos) << Messages.back();
    EXPECT_EQ(Hex8(Copy, int64_t(65536) * 3), "Block003");
    EXPECT_EQ(Hex8(Copy, int64_t(fs::file_size(Copy)) - 512), "Block511");

    Mode.RaidWriteBlocksDestroyMenu(&Menu);
    EXPECT_TRUE(Menu.actions().isEmpty());
    // Taking an entry out of the menu would not delete it, as it could live on as a child of the
    // menu. The children are searched for that reason; the menu's own menuAction is a child too
    // and has to stay.
    for (const QAction* Child : Menu.findChildren<QAction*>(Qt::FindDirectChildrenOnly))
        EXPECT_EQ(Child, Menu.menuAction()) << "the entries are freed";
}

TEST_F(TEngineerModeTest, ADiskReplacedByALinkIsNotWritten)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    const fs::path Copy = Folder.Path() / "disk.img";
    const int32_t Disk = MountCopy(Image, Copy);
    ASSERT_GE(Disk, 0);
    // Between the listing and the writing the file becomes a link to another one.
    const fs::path Victim = Folder.Path() / "victim.img";
    // The link target has the same content as the fixture image, so comparing it with the image
    // reveals any write that went through the link.
    fs::copy_file(Image, Victim);
    fs::remove(Copy);
    fs::create_symlink(Victim, Copy);
    EXPECT_FALSE(Mode.RaidWriteBlocks(Disk, 65536));
    EXPECT_EQ(RunCommand("cmp -s '" + Image.string() + "' '" + Victim.string() + "'"), 0)
        << "the link's target changed";
    // The sector write itself refuses to follow a link too.
    TBytes Sector(512, 0xEE);
    // Calls the sector write directly, past the checks of RaidWriteBlocks. The 0xEE filling would
    // differ from the image's first sector if it got through, and 0 means nothing was written.
    EXPECT_EQ(General->WriteSectors(Drives->List[size_t(Disk)].Drive, 0, 1, Sector.data(), 512), 0);
    General->CloseWriteSectorInfo();
    EXPECT_EQ(RunCommand("cmp -s '" + Image.string() + "' '" + Victim.string() + "'"), 0);
}

TEST_F(TEngineerModeTest, AMountedLoopDeviceIsRefused)
{
    VELMORA_NEED_TOOL("losetup");
    VELMORA_NEED_TOOL("mkfs.ext4");
    if (geteuid() != 0)
        GTEST_SKIP() << "attaching and mounting a loop device needs root";
    const fs::path File = Folder.Path() / "fs.img";
    const fs::path Mount = Folder.Path() / "mnt";
    fs::create_directory(Mount);
    ASSERT_EQ(RunCommand("truncate -s 32M '" + File.string() + "' && mkfs.ext4 -q -F '" + File.string() + "'"), 0);
    std::string Device;
    if (RunCommand("losetup -f --show '" + File.string() + "' 2>/dev/null", &Device) != 0 || TrimText(Device).empty())
        GTEST_SKIP() << "no loop device could be attached";
    Device = TrimText(Device);
    // Undoes the mount and the attachment on every way out, including a skip or a failed ASSERT.
    // It unmounts first, since a mounted device cannot be detached properly, and it runs before
    // the fixture removes the folder with the image and the mount point.
    struct TCleanup
    {
        std::string Device, Mount;
        ~TCleanup() { RunCommand("umount '" + Mount + "' 2>/dev/null; losetup -d '" + Device + "' 2>/dev/null"); }
    } Cleanup{Device, Mount.string()};
    if (RunCommand("mount '" + Device + "' '" + Mount.string() + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "the loop device could not be mounted";
    TDriveInfo Drive;
    // The drive entry is filled by hand, so the test does not depend on the loop device being
    // detected. 65536 sectors of 512 bytes are the 32 MB of the file.
    Drives->ClearInfo(Drive);
    Drive.Caption = "Loop";
    Drive.Drive = Device;
    Drive.DriveTypes = {dtPhysical};
    Drive.BytesPerSector = 512;
    Drive.SectorsCount = 65536;
    const int32_t Number = Drives->Add(Drive, false);
    ASSERT_GE(Number, 0);
    EXPECT_EQ(TEngineerMode::RefusalReason(Number), "A volume of the disk is mounted or used for swapping.");
    EXPECT_FALSE(Mode.RaidWriteBlocks(Number, 65536));
    // The write path's own guard: a mounted device does not open for writing (EBUSY).
    TBytes Sector(512, 0);
    EXPECT_EQ(General->WriteSectors(Device, 0, 1, Sector.data(), 512), 0);
    General->CloseWriteSectorInfo();
}

TEST_F(TEngineerModeTest, InfoWindow)
{
    {
        // Checked before any array is mounted. The window has its own scope and is gone before the
        // second one is built, after the detection has found something.
        TfEngineerRaidInfo Window;
        EXPECT_FALSE(Window.lblNoItems->isHidden());
        EXPECT_EQ(Window.lblNoItems->text().toStdString(), "No RAIDs detected");
        EXPECT_EQ(Window.tcMain->count(), 0);
    }
    // Stands after the empty window on purpose: that part needs no tool and still runs where
    // python3 is absent.
    VELMORA_NEED_TOOL("python3");
    const fs::path Maker = SourceDir() / "tests" / "fixtures" / "raid" / "md-superblock.py";
    const std::string Made = RaidTest::Shell(RaidTest::Python(Maker.c_str()) + " --data-size 8388608 1.2 5 2 65536 3 " +
                                             RaidTest::Quoted(Folder.Path() / "md") + " zeros:0 zeros:1 zeros:2");
    ASSERT_EQ(Made, "");
    const std::vector<int32_t> Numbers =
        RaidTest::MountFiles({Folder.Path() / "md0.img", Folder.Path() / "md1.img", Folder.Path() / "md2.img"});
    // Mounting the three members is what fills the detection's list; without an array in it the
    // tab checks below would have nothing to look at.
    ASSERT_FALSE(RaidAutodetect->EngineerItems().empty()) << "the detection found no array";
    TfEngineerRaidInfo Window;
    EXPECT_TRUE(Window.lblNoItems->isHidden());
    ASSERT_EQ(Window.tcMain->count(), static_cast<int>(RaidAutodetect->EngineerItems().size()));
    EXPECT_EQ(Window.tcMain->tabText(0).toStdString(), "RAID Array 0");
    // The page of a tab is a TMemo; the cast is unchecked, so a change of the page's class has to
    // be followed here.
    const std::string Text = static_cast<TMemo*>(Window.tcMain->widget(0))->toPlainText().toStdString();
    EXPECT_NE(Text.find("Manufacturer: " + RaidAutodetect->GetName(rmLinux)), std::string::npos) << Text;
    EXPECT_NE(Text.find("Raid type: RAID 5"), std::string::npos) << Text;
    EXPECT_NE(Text.find("Block size: " + GetSizeCaption(65536, 0)), std::string::npos) << Text;
    EXPECT_NE(Text.find("On-disk structure:"), std::string::npos) << Text;
    // The raw number from the superblock, not a caption: the 2 is the layout handed to
    // md-superblock.py above.
    EXPECT_NE(Text.find("  Block order: 2"), std::string::npos) << Text;
    EXPECT_NE(Text.find("Disks:"), std::string::npos) << Text;
    // Saves a picture of the window when the variable names a folder; an ordinary run skips this.
    if (const char* Shots = std::getenv("VELMORA_SCREENSHOTS")) {
        Window.show();
        Window.grab().save(QString::fromStdString(std::string(Shots) + "/engineer-info.png"));
    }
}

} // namespace
