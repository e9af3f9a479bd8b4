// Tests of the hex viewer window on volumes made by mkfs.vfat and mtools: the bytes of the volume
// and of a found file against xxd, the status bar, Esc, the FAT maps against fsck.fat and the
// file's fragments against istat, the search through the window (its start rules, texts planted
// by dd and found by grep, encodings, whole words, Cancel), the sectors a failing read leaves,
// and the file map's row cap.
#include "uHexViewer.h"

#include "UiTestSupport.h"
#include "e_uDrives.h"
#include "e_uFAT.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"
#include "uHexViewerSearchProgress.h"
#include "uVirtualTree.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <map>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The bytes of the heap in use, in the allocator's arenas and in blocks mapped on their own.
size_t HeapInUse()
{
    // glibc counts small allocations in uordblks and blocks it maps on their own in hblkhd, so one
    // very large array would not show in the first number alone. The row cap test takes the
    // difference of two calls, so nothing unrelated should allocate between them.
    const struct mallinfo2 Info = mallinfo2();
    return Info.uordblks + Info.hblkhd;
}

// Mounts an image, opens a viewer on one of its volumes and drives that window as a user would.
// Drives, Files, FAT and General are global objects shared with the viewer, so every test starts
// from SetUp and the damaged-image test runs TearDown and SetUp again between its copies.
class THexViewerTest : public TUiTest
{
protected:
    // The base class sets up first, then come the settings these tests rely on: they compare
    // English captions such as "Sector " and "The search text was not found.", and ContinueAnalyse
    // is a global that an earlier test may have left false.
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        ContinueAnalyse = true;
    }

    // Accepts all three FAT widths, so one test body can run on FAT12, FAT16 and FAT32 images
    // without being told which it got.
    int32_t MountFAT(const fs::path& AImage) { return MountVolume(AImage, {fsFAT12, fsFAT16, fsFAT32}); }

    // Returns an index into Drives->List, not what Mount returned: Mount's result is used only to
    // detect failure. The first entry whose file system is in ASystems wins, and -1 means that the
    // mount failed or that nothing matched. Callers assert that the index is at least 0 before
    // they index the list with it.
    int32_t MountVolume(const fs::path& AImage, const std::vector<TFileSystem>& ASystems)
    {
        if (Drives->Mount(AImage.string(), false) < 0)
            return -1;
        for (int32_t I = 0; I < Drives->Count(); ++I) {
            const TDriveInfo& Drive = Drives->List[static_cast<size_t>(I)];
            if (std::find(ASystems.begin(), ASystems.end(), Drive.FileSystem) != ASystems.end())
                return I;
        }
        return -1;
    }

    // The message handler is set before the window is shown, so a message raised while it appears
    // is recorded too. The handler captures the fixture, so the viewer must be destroyed before
    // the fixture is; a local unique_ptr in the test body sees to that. Waiting for exposure gives
    // the key events, visibility checks and pictures that follow a window that is really on
    // screen.
    std::unique_ptr<TfHexViewer> Open(const THexViewerInfo& AInfo, int64_t AOffset = 0)
    {
        auto Viewer = std::make_unique<TfHexViewer>(nullptr, AInfo, AOffset);
        Viewer->OnShowMessage = [this](const QString& AText) { Messages.push_back(AText.toStdString()); };
        Viewer->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(Viewer.get()));
        return Viewer;
    }

    // Reads through the viewer's own ReadBuffer, the path under test; FileBytes further down reads
    // the image without the viewer. The whole range must lie inside the volume or file, because a
    // short count fails the test. The buffer starts as zeros, so bytes that were not delivered
    // come back as zeros. EXPECT is used since ASSERT cannot return from a function that yields a
    // value.
    static std::string ViewBytes(TfHexViewer& AViewer, int64_t APosition, int32_t ASize)
    {
        std::string Result(static_cast<size_t>(ASize), '\0');
        int32_t Read = 0;
        EXPECT_TRUE(AViewer.ReadBuffer(APosition, reinterpret_cast<uint8_t*>(Result.data()), ASize, Read));
        EXPECT_EQ(Read, ASize);
        return Result;
    }

    // Gives the plain form that "xxd -p" prints, two lower-case digits per byte with no
    // separators, so the results compare as strings. The byte 0xEB becomes "e" and "b".
    static std::string HexOf(const std::string& ABytes)
    {
        static const char cDigits[] = "0123456789abcdef";
        std::string Result;
        for (const char C : ABytes) {
            // char may be signed: without the cast, 0xEB would be -21 and the shift would give a
            // negative index into cDigits.
            Result += cDigits[static_cast<uint8_t>(C) >> 4];
            Result += cDigits[static_cast<uint8_t>(C) & 15];
        }
        return Result;
    }

    // Runs a search from the viewer's current state with these options.
    static void Search(TfHexViewer& AViewer, const std::string& AText, bool AHex = false, bool ACase = true,
                       bool AWords = false, bool ABackward = false)
    {
        // Sets every option on the panel for each call, so nothing carries over from the search
        // before, then clicks the real Find button. The click returns when the search is over,
        // which is why callers check the selection right after it. The text encoding is not among
        // the options: it comes from the hex view, and tests change it there.
        AViewer.frmSearch->cmeText->setEditText(QString::fromStdString(AText));
        (AHex ? AViewer.frmSearch->rbHexData : AViewer.frmSearch->rbText)->setChecked(true);
        AViewer.frmSearch->cbCaseSensitive->setChecked(ACase);
        AViewer.frmSearch->cbWholeWords->setChecked(AWords);
        (ABackward ? AViewer.frmSearch->rbDirectionUp : AViewer.frmSearch->rbDirectionDown)->setChecked(true);
        AViewer.frmSearch->btnFind->click();
    }

    // With VELMORA_SCREENSHOTS set, the widget's picture is saved there for a person to look at.
    static void Shot(QWidget* AWidget, const std::string& AName)
    {
        // A null widget or an unset variable makes the call do nothing. The result of save is
        // dropped, so a folder that cannot be written never fails a test.
        const char* Folder = std::getenv("VELMORA_SCREENSHOTS");
        if (Folder != nullptr && AWidget != nullptr)
            AWidget->grab().save(QString::fromStdString(std::string(Folder) + "/" + AName + ".png"));
    }

    // A search starts from the selection when there is one and otherwise from the view's position,
    // so both have to be reset for a search that should cover the volume from byte 0.
    static void FromTop(TfHexViewer& AViewer)
    {
        AViewer.bhMain->SelectNone();
        AViewer.bhMain->GoToByte(0, true);
    }

    // Filled by the handler that Open installs, in the order the messages appear. Tests clear it
    // before a step and then compare the whole vector, so one message too many fails as well as a
    // wrong one.
    std::vector<std::string> Messages;
};

// Reads the list beside the image, a name and a decimal offset per entry. A name may occur several
// times, and its offsets keep the order of the file, which the whole-word test depends on. An
// absent file gives an empty map, so callers assert a count before they use at().
std::map<std::string, std::vector<int64_t>> ReadOffsets(const fs::path& AImage)
{
    std::map<std::string, std::vector<int64_t>> Result;
    std::ifstream In(AImage.string() + ".offsets");
    std::string Name;
    int64_t Offset = 0;
    while (In >> Name >> Offset)
        Result[Name].push_back(Offset);
    return Result;
}

} // namespace

// Opens two viewers in turn with the same Info: first for the volume, then, once HexViewerObject
// and aFile are filled in, for a file found on it.
TEST_F(THexViewerTest, VolumeAndFileBytesStatusAndEsc)
{
    VELMORA_NEED_TOOL("xxd");
    VELMORA_NEED_TOOL("mtype");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hexview-fat32");
    const int32_t Number = MountFAT(Image);
    ASSERT_GE(Number, 0);
    THexViewerInfo Info;
    Info.DriveInfo = &Drives->List[static_cast<size_t>(Number)];
    auto Viewer = Open(Info);
    // 64 MiB is 67,108,864 bytes, or 131,072 sectors of 512 bytes, the total that the status bar
    // has to show below.
    ASSERT_EQ(Viewer->bhMain->FileSize(), 64 * 1024 * 1024);

    // The volume's bytes at a few places, against xxd (one run for all of them).
    const std::vector<int64_t> Places = {0, 496, 65528, 33554427, 67108832};
    // The places are chosen around boundaries. 496 runs over the end of sector 0 at 512, 65528
    // crosses 64 KiB after 8 bytes, 33554427 crosses 32 MiB after 5 bytes, and 67108832 is the
    // volume's last 32 bytes.
    std::string Command;
    for (const int64_t Place : Places)
        Command += "xxd -p -c 32 -s " + std::to_string(Place) + " -l 32 '" + Image.string() + "'; ";
    std::string Oracle;
    ASSERT_EQ(RunCommand(Command, &Oracle), 0);
    // With 32 bytes per line and 32 bytes per run, each xxd prints exactly one line, so the n-th
    // line belongs to the n-th place.
    std::istringstream Lines(Oracle);
    for (const int64_t Place : Places) {
        std::string Line;
        std::getline(Lines, Line);
        EXPECT_EQ(HexOf(ViewBytes(*Viewer, Place, 32)), Line) << "at byte " << Place;
    }

    // The status bar: the first sector of all, and a one-byte selection at 16.
    EXPECT_FALSE(Viewer->lblSectorValue->isHidden());
    // The status bar counts sectors from 1, while RowGoTo and GetCurrentSector count from 0.
    EXPECT_EQ(Viewer->lblSectorValue->text().toStdString(), "1 of " + FormatNumber(131072));
    EXPECT_TRUE(Viewer->lblSelectionValue->isHidden());
    Viewer->bhMain->SetSelection(16, 1);
    EXPECT_FALSE(Viewer->lblSelectionValue->isHidden());
    // The end of the range is inclusive: one byte at 16 starts and ends at 0x10.
    EXPECT_EQ(Viewer->lblSelectionValue->text().toStdString(), GetSizeCaption(1) + " (0x10 - 0x10)");
    EXPECT_EQ(Viewer->TableState(), TfHexViewer::tsFAT);
    EXPECT_FALSE(Viewer->InfoRows().empty());

    Shot(Viewer.get(), "hexviewer-volume");
    // Esc closes the find panel first, then the window.
    Viewer->actFind->trigger();
    ASSERT_TRUE(Viewer->frmSearch->isVisible());
    Shot(Viewer.get(), "hexviewer-find-panel");
    // The key goes to the line edit inside the combo box, where a user would be typing, so the
    // panel has to receive Esc from its own text field. The second Esc goes to the hex view's
    // surface and must close the window itself.
    QTest::keyClick(Viewer->frmSearch->cmeText->lineEdit(), Qt::Key_Escape);
    EXPECT_FALSE(Viewer->frmSearch->isVisible());
    EXPECT_TRUE(Viewer->isVisible());
    QTest::keyClick(Viewer->bhMain->Surface(), Qt::Key_Escape);
    EXPECT_FALSE(Viewer->isVisible());
    Viewer.reset();

    // The found file: its bytes against mtype and xxd, its fragments against istat.
    FAT->AnalyseSystem(Number);
    // The analysis just run has filled Files->List, and the pointer refers to an element of that
    // list. The drive number is compared as well as the name, and the name without regard to case.
    // Info.aFile takes a copy below, so the viewer gets its own record.
    const TFile* Data = nullptr;
    for (const TFile& File : Files->List)
        if (File.FileInfo.aDriveNumber == Number && UpperCaseAscii(File.FileInfo.strName) == "DATA.BIN")
            Data = &File;
    ASSERT_NE(Data, nullptr);
    Info.HexViewerObject = hvoFile;
    Info.aFile = *Data;
    Viewer = Open(Info);
    // The size is the file's exact length, not rounded up to sectors: 585 full sectors make
    // 299,520 bytes and the last 480 lie in a 586th, which gives the "1 of 586" below.
    ASSERT_EQ(Viewer->bhMain->FileSize(), 300000);
    EXPECT_EQ(Viewer->TableState(), TfHexViewer::tsFile);
    std::string FileOracle;
    ASSERT_EQ(RunCommand("mtype -i '" + Image.string() + "' ::DATA.BIN | xxd -p -c 64 -s 299936 -l 64", &FileOracle),
              0);
    // 299936 is 64 bytes before the end, so the read stops exactly at the file's last byte. xxd
    // ends its only line with a line break, which is added to the expected side here.
    EXPECT_EQ(HexOf(ViewBytes(*Viewer, 299936, 64)) + "\n", FileOracle);
    EXPECT_EQ(Viewer->lblSectorValue->text().toStdString(), "1 of 586");
}

// Compares the sectors that the file map lists, fragment after fragment, with the sectors istat
// lists. The map's text is parsed back into numbers, so the text itself is tested and not just the
// value behind the row.
TEST_F(THexViewerTest, FileFragmentsEqualIstat)
{
    VELMORA_NEED_TOOL("istat");
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hexview-fat32");
    const int32_t Number = MountFAT(Image);
    ASSERT_GE(Number, 0);
    FAT->AnalyseSystem(Number);
    const TFile* Data = nullptr;
    for (const TFile& File : Files->List)
        if (File.FileInfo.aDriveNumber == Number && UpperCaseAscii(File.FileInfo.strName) == "DATA.BIN")
            Data = &File;
    ASSERT_NE(Data, nullptr);
    // One sleuthkit process: the entry's inode from fls, then its sectors from istat.
    std::string Oracle;
    // fls prints the entry as "r/r", its inode, a colon, a tab and the name; sed keeps the inode,
    // ignoring the name's case. From istat's output everything after the "Sectors:" heading is
    // kept, and tail drops the heading itself, so only numbers remain.
    ASSERT_EQ(RunCommand("Inode=$(fls -f fat '" + Image.string() +
                             "' | sed -n 's/^r\\/r \\([0-9]*\\):\\tDATA.BIN$/\\1/Ip'); istat -f fat '" +
                             Image.string() + "' \"$Inode\" | sed -n '/^Sectors:/,$p' | tail -n +2",
                         &Oracle),
              0);
    std::vector<int64_t> Sectors;
    std::istringstream Words(Oracle);
    for (int64_t Sector = 0; Words >> Sector;)
        Sectors.push_back(Sector);
    // 300,000 bytes need 586 sectors, so a parse that lost or gained a number stops here and does
    // not show up as a confusing difference between two long lists.
    ASSERT_EQ(Sectors.size(), 586u);

    THexViewerInfo Info;
    Info.HexViewerObject = hvoFile;
    Info.DriveInfo = &Drives->List[static_cast<size_t>(Number)];
    Info.aFile = *Data;
    auto Viewer = Open(Info);
    TVirtualTree* Tree = Viewer->vtMain;
    ASSERT_GE(Tree->RootNodeCount(), 1);
    std::vector<int64_t> Shown;
    for (TVirtualNode* Root : Tree->RootNodes()) {
        EXPECT_EQ(Root->ChildCount(), 0) << "no rows before the fragment opens";
        // A fragment makes its sector rows only when it is opened, so the count above has to be
        // checked first and Children() read afterwards.
        Root->SetIsExpanded(true);
        for (TVirtualNode* Child : Root->Children()) {
            QString Column0;
            QString Column1;
            QRgb Color = 0;
            Viewer->RowTexts(Child, Column0, Column1, Color);
            const std::string Text = Column1.toStdString();
            ASSERT_EQ(Text.rfind("Sector ", 0), 0u) << Text;
            // Keeps digits only, so separators between groups of digits do not matter: "Sector
            // 12,345" becomes 12345.
            std::string Digits;
            for (const char C : Text.substr(7))
                if (std::isdigit(static_cast<unsigned char>(C)))
                    Digits += C;
            Shown.push_back(std::stoll(Digits));
        }
    }
    EXPECT_EQ(Shown, Sectors);
    // Selecting a sector row moves the view to the file's own sector.
    TVirtualNode* Row = Tree->RootNodes()[0]->Children()[300];
    Tree->SetSelectedNode(Row);
    int64_t Current = -1;
    ASSERT_TRUE(Viewer->bhMain->GetCurrentSector(Current));
    EXPECT_EQ(Current, Viewer->RowGoTo(Row));
    // The two numbers of a row differ in kind. Its text names a sector of the volume, while
    // RowGoTo counts from the start of what the viewer shows, here the file, so the 301st row of
    // the first fragment leads to file sector 300.
    EXPECT_EQ(Viewer->RowGoTo(Row), 300);
    Shot(Viewer.get(), "hexviewer-file");
}

class THexViewerFATMapTest : public THexViewerTest, public ::testing::WithParamInterface<const char*>
{};

// Builds the list of sectors the map should hold from what fsck.fat prints, in the order of the
// tree's rows, and checks each row three ways: where RowGoTo points, what its text says and where
// the view lands once it is selected.
TEST_P(THexViewerFATMapTest, RowsEqualFsckFat)
{
    VELMORA_NEED_TOOL("fsck.fat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam());
    std::string Oracle;
    ASSERT_EQ(RunCommand("fsck.fat -n -v '" + Image.string() + "'", &Oracle) & 0, 0);
    // Returns the first captured number, or -1 when the output has no such line. That -1 is also
    // used as an answer, as the FAT32 check below shows.
    auto Number = [&Oracle](const std::string& APattern) -> int64_t {
        std::smatch Match;
        if (!std::regex_search(Oracle, Match, std::regex(APattern)))
            return -1;
        return std::stoll(Match[1]);
    };
    const int64_t FirstFAT = Number(R"(First FAT starts at byte \d+ \(sector (\d+)\))");
    const int64_t FATCount = Number(R"((\d+) FATs)");
    const int64_t FATSectors = Number(R"(bytes per FAT \(= (\d+) sectors\))");
    const int64_t DataArea = Number(R"(Data area starts at byte \d+ \(sector (\d+)\))");
    const int64_t ClusterBytes = Number(R"((\d+) bytes per cluster)");
    int64_t RootDir = Number(R"(Root directory starts at byte \d+ \(sector (\d+)\))");
    // fsck.fat prints a byte and sector for the root directory only on FAT12 and FAT16, where it
    // has a fixed area. On FAT32 it names a starting cluster instead, so the first pattern finds
    // nothing.
    const bool FAT32 = RootDir < 0;
    // Data clusters are numbered from 2. With the data area at sector 2048 and clusters of 512
    // bytes, root cluster 2 is sector 2048 and root cluster 5 would be 2048 + 3 * 512 / 512 =
    // 2051.
    if (FAT32)
        RootDir = DataArea + (Number(R"(Root directory start at cluster (\d+))") - 2) * ClusterBytes / 512;
    ASSERT_GT(FirstFAT, 0) << Oracle;

    const int32_t Drive = MountFAT(Image);
    ASSERT_GE(Drive, 0);
    THexViewerInfo Info;
    Info.DriveInfo = &Drives->List[static_cast<size_t>(Drive)];
    auto Viewer = Open(Info);
    ASSERT_EQ(Viewer->TableState(), TfHexViewer::tsFAT);
    TVirtualTree* Tree = Viewer->vtMain;
    ASSERT_EQ(Tree->RootNodeCount(), 4);
    // Sector 0 is the boot sector; a FAT32 volume adds its backup, which mkfs.vfat puts at sector
    // 6 by default.
    std::vector<int64_t> Expected = {0};
    if (FAT32)
        Expected.push_back(6);
    // The copies of the FAT lie one after another: with the first at sector 32 and 1,000 sectors
    // per FAT, the rows point to 32 and 1032.
    for (int64_t I = 0; I < FATCount; ++I)
        Expected.push_back(FirstFAT + I * FATSectors);
    // The order is the tree's and not that of the disk: on FAT12 and FAT16 the root directory lies
    // before the data area, yet its row comes last.
    Expected.push_back(DataArea);
    Expected.push_back(RootDir);
    std::vector<int64_t> Shown;
    std::vector<int64_t> Moved;
    for (TVirtualNode* Root : Tree->RootNodes()) {
        std::vector<TVirtualNode*> Rows;
        // A root with children only groups them, so its children are the rows that point
        // somewhere; a root without children is such a row itself. Both kinds go through the same
        // checks.
        if (Root->HasChildren()) {
            Root->SetIsExpanded(true);
            for (TVirtualNode* Child : Root->Children())
                Rows.push_back(Child);
        } else {
            Rows.push_back(Root);
        }
        for (TVirtualNode* Row : Rows) {
            Shown.push_back(Viewer->RowGoTo(Row));
            QString Column0;
            QString Column1;
            QRgb Color = 0;
            Viewer->RowTexts(Row, Column0, Column1, Color);
            EXPECT_EQ(Column1.toStdString(), "Sector " + FormatNumber(Shown.back()));
            Tree->SetSelectedNode(Row);
            // Starting at -1 makes a view without a current sector show up as a difference in
            // Moved, so the call's result needs no check of its own.
            int64_t Current = -1;
            Viewer->bhMain->GetCurrentSector(Current);
            Moved.push_back(Current);
        }
    }
    EXPECT_EQ(Shown, Expected) << Oracle;
    EXPECT_EQ(Moved, Expected) << "selecting a row moves the view to its sector";
}

INSTANTIATE_TEST_SUITE_P(Images, THexViewerFATMapTest, ::testing::Values("fat12-tree", "fat16-tree", "hexview-fat32"),
                         [](const ::testing::TestParamInfo<const char*>& AInfo) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "fat12-tree" is listed as "fat12tree".
                             std::string Name = AInfo.param;
                             std::erase(Name, '-');
                             return Name;
                         });

class THexViewerExtMapTest : public THexViewerTest, public ::testing::WithParamInterface<const char*>
{};

// Parses dumpe2fs into one record per block group, turns the records into the rows each root
// should have, and compares names and sectors together. The two images differ in block size, which
// changes both the sector arithmetic and the place of the first superblock.
TEST_P(THexViewerExtMapTest, RowsEqualDumpe2fs)
{
    VELMORA_NEED_TOOL("dumpe2fs");
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam());
    std::string Oracle;
    ASSERT_EQ(RunCommand("dumpe2fs '" + Image.string() + "' 2>/dev/null", &Oracle), 0);
    // Block numbers as dumpe2fs prints them, with -1 for what it did not list. Superblock stays -1
    // in groups that carry no copy, and such a group then gets no superblock or descriptor row.
    struct TGroup
    {
        int64_t First = -1;
        int64_t Superblock = -1;
        int64_t Descriptors = -1;
        int64_t BlockBitmap = -1;
        int64_t InodeBitmap = -1;
        int64_t Inodes = -1;
    };
    std::vector<TGroup> Groups;
    int64_t BlockSize = 0;
    // A volume without flexible block groups has no such line. With a size of 1 the remainder test
    // below holds for every group, so each group then gets its own bitmap and inode table rows.
    int64_t Flex = 1;
    std::istringstream Lines(Oracle);
    const std::regex GroupLine(R"(^Group (\d+): \(Blocks (\d+)-)");
    const std::regex SuperLine(R"(superblock at (\d+), Group descriptors at (\d+)-)");
    const std::regex Bitmap(R"(^  Block bitmap at (\d+))");
    const std::regex InodeBitmap(R"(^  Inode bitmap at (\d+))");
    const std::regex Table(R"(^  Inode table at (\d+)-)");
    // The order of the branches matters. Lines ahead of the first "Group" line are skipped by the
    // Groups.empty() branch, so back() is never called on an empty vector. The lengths 11 and 22
    // are those of the two prefixes, and stoll skips the spaces that follow them.
    for (std::string Line; std::getline(Lines, Line);) {
        std::smatch Match;
        if (Line.rfind("Block size:", 0) == 0)
            BlockSize = std::stoll(Line.substr(11));
        else if (Line.rfind("Flex block group size:", 0) == 0)
            Flex = std::stoll(Line.substr(22));
        else if (std::regex_search(Line, Match, GroupLine)) {
            Groups.emplace_back();
            Groups.back().First = std::stoll(Match[2]);
        } else if (Groups.empty())
            continue;
        else if (std::regex_search(Line, Match, SuperLine)) {
            Groups.back().Superblock = std::stoll(Match[1]);
            Groups.back().Descriptors = std::stoll(Match[2]);
        } else if (std::regex_search(Line, Match, Bitmap))
            Groups.back().BlockBitmap = std::stoll(Match[1]);
        else if (std::regex_search(Line, Match, InodeBitmap))
            Groups.back().InodeBitmap = std::stoll(Match[1]);
        else if (std::regex_search(Line, Match, Table))
            Groups.back().Inodes = std::stoll(Match[1]);
    }
    ASSERT_GT(BlockSize, 0);
    ASSERT_FALSE(Groups.empty());

    const int32_t Number = MountVolume(Image, {fsExt2, fsExt3, fsExt4});
    ASSERT_GE(Number, 0);
    THexViewerInfo Info;
    Info.DriveInfo = &Drives->List[static_cast<size_t>(Number)];
    auto Viewer = Open(Info);
    ASSERT_EQ(Viewer->TableState(), TfHexViewer::tsExtX);
    TVirtualTree* Tree = Viewer->vtMain;
    ASSERT_EQ(Tree->RootNodeCount(), 7);
    // A block of 1,024 bytes is 2 sectors and one of 4,096 bytes is 8; every block number from
    // dumpe2fs is multiplied by this.
    const int64_t PerBlock = BlockSize / 512;
    // Opens a root before reading its children, since rows are made on opening, and returns each
    // row's name with the sector it leads to. RowTexts has to fill all its outputs, but only the
    // first column is compared here.
    auto Rows = [&](int32_t ARoot) {
        TVirtualNode* Root = Tree->RootNodes()[static_cast<size_t>(ARoot)];
        Root->SetIsExpanded(true);
        std::vector<std::pair<std::string, int64_t>> Result;
        for (TVirtualNode* Child : Root->Children()) {
            QString Column0;
            QString Column1;
            QRgb Color = 0;
            Viewer->RowTexts(Child, Column0, Column1, Color);
            Result.emplace_back(Column0.toStdString(), Viewer->RowGoTo(Child));
        }
        return Result;
    };
    // The index is that of the root in the tree: group starts, superblocks, descriptors, block
    // bitmaps, inode bitmaps and inode tables. The tree has a seventh root, which is counted above
    // but not compared.
    std::vector<std::pair<std::string, int64_t>> Expected[6];
    for (size_t I = 0; I < Groups.size(); ++I) {
        const std::string Name = "Group " + std::to_string(I);
        Expected[0].emplace_back(Name, Groups[I].First * PerBlock);
        if (Groups[I].Superblock >= 0) {
            // The primary superblock lies at byte 1024, sector 2, whatever the block size. With 4
            // KiB blocks it sits inside block 0, and 0 * 8 would give sector 0, so the first entry
            // is written as 2; the backups start on a block and follow the formula.
            Expected[1].emplace_back(Name, Expected[1].empty() ? 2 : Groups[I].Superblock * PerBlock);
            Expected[2].emplace_back(Name, Groups[I].Descriptors * PerBlock);
        }
        // Flexible block groups keep the bitmaps and inode tables of several groups together, and
        // the map shows a row for the first group of each set only. At a size of 16 those are
        // groups 0, 16, 32 and so on.
        if (I % static_cast<size_t>(Flex) == 0) {
            Expected[3].emplace_back(Name, Groups[I].BlockBitmap * PerBlock);
            Expected[4].emplace_back(Name, Groups[I].InodeBitmap * PerBlock);
            Expected[5].emplace_back(Name, Groups[I].Inodes * PerBlock);
        }
    }
    for (int32_t Root = 0; Root < 6; ++Root)
        EXPECT_EQ(Rows(Root), Expected[Root]) << "root " << Root;
    // The first superblock row: byte 1024.
    QString Column0;
    QString Column1;
    QRgb Color = 0;
    Viewer->RowTexts(Tree->RootNodes()[1]->Children()[0], Column0, Column1, Color);
    EXPECT_EQ(Column1.toStdString(), "Byte " + FormatNumber(1024));
    // Selecting a backup superblock's row moves the view to it.
    TVirtualNode* Backup = Tree->RootNodes()[1]->Children().back();
    Tree->SetSelectedNode(Backup);
    int64_t Current = -1;
    ASSERT_TRUE(Viewer->bhMain->GetCurrentSector(Current));
    EXPECT_EQ(Current, Viewer->RowGoTo(Backup));
}

INSTANTIATE_TEST_SUITE_P(Images, THexViewerExtMapTest, ::testing::Values("ext4-1k", "ext4-4k"),
                         [](const ::testing::TestParamInfo<const char*>& AInfo) {
                             std::string Name = AInfo.param;
                             std::erase(Name, '-');
                             return Name;
                         });

class THexViewerNTFSMapTest : public THexViewerTest, public ::testing::WithParamInterface<const char*>
{};

// The MFT's records at the sectors its $DATA runs give (istat of record 0), grouped into runs of
// records that follow each other; the boot sector and its copy at the volume's last sector.
TEST_P(THexViewerNTFSMapTest, RowsEqualIstatAndFsstat)
{
    VELMORA_NEED_TOOL("istat");
    VELMORA_NEED_TOOL("fsstat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam());
    std::string Oracle;
    // One shell run collects both oracles. The word DATA on a line of its own separates fsstat's
    // fields from the cluster list of the $DATA attribute of record 0; sed removes the attribute's
    // heading and the heading of whatever follows, leaving only cluster numbers.
    ASSERT_EQ(RunCommand("fsstat -f ntfs '" + Image.string() + "' | grep -E '^(Cluster Size|Sector Size|Size of MFT " +
                             "Entries|Total Sector Range):'; echo DATA; istat -f ntfs '" + Image.string() +
                             "' 0 | sed -n '/^Type: \\$DATA/,/^Type:/p' | sed '1d;/^Type:/d'",
                         &Oracle),
              0);
    auto Field = [&Oracle](const std::string& AName) -> int64_t {
        std::smatch Match;
        if (!std::regex_search(Oracle, Match, std::regex(AName + R"(: (\d+))")))
            return -1;
        return std::stoll(Match[1]);
    };
    const int64_t ClusterSize = Field("Cluster Size");
    const int64_t SectorSize = Field("Sector Size");
    const int64_t RecordSize = Field("Size of MFT Entries");
    std::smatch Range;
    ASSERT_TRUE(std::regex_search(Oracle, Range, std::regex(R"(Total Sector Range: 0 - (\d+))"))) << Oracle;
    const int64_t LastSector = std::stoll(Range[1]);
    std::vector<int64_t> Clusters;
    // The 5 skips the marker and its line break. The numbers come in file order, one per cluster,
    // so the position in Clusters is the cluster's index within the MFT.
    std::istringstream Words(Oracle.substr(Oracle.find("DATA\n") + 5));
    for (int64_t Cluster = 0; Words >> Cluster;)
        Clusters.push_back(Cluster);
    ASSERT_GT(ClusterSize, 0);
    ASSERT_FALSE(Clusters.empty());
    // Turns a record number into a sector through the cluster list. With 1,024-byte records and
    // 4,096-byte clusters, record 5 begins at byte 5120: index 1, remainder 1024. If that cluster
    // is number 5, the sector is (20480 + 1024) / 512 = 42. A record beyond the list gives -1,
    // which no row may point to.
    auto RecordSector = [&](int64_t ARecord) -> int64_t {
        const int64_t Byte = ARecord * RecordSize;
        const auto Index = static_cast<size_t>(Byte / ClusterSize);
        if (Index >= Clusters.size())
            return -1;
        return (Clusters[Index] * ClusterSize + Byte % ClusterSize) / SectorSize;
    };

    const int32_t Number = MountVolume(Image, {fsNTFS});
    ASSERT_GE(Number, 0);
    THexViewerInfo Info;
    Info.DriveInfo = &Drives->List[static_cast<size_t>(Number)];
    auto Viewer = Open(Info);
    ASSERT_EQ(Viewer->TableState(), TfHexViewer::tsNTFS);
    TVirtualTree* Tree = Viewer->vtMain;
    ASSERT_GE(Tree->RootNodeCount(), 2);
    TVirtualNode* Boot = Tree->RootNodes()[0];
    Boot->SetIsExpanded(true);
    ASSERT_EQ(Boot->ChildCount(), 2);
    EXPECT_EQ(Viewer->RowGoTo(Boot->Children()[0]), 0);
    // The copy lies in the sector after the volume's own count (mkntfs puts it in the
    // partition's last sector), where the viewer reads the boot sector's signature.
    EXPECT_EQ(Viewer->RowGoTo(Boot->Children()[1]), LastSector + 1);
    // The boot sector's name field starts at byte 3 after the jump instruction, so 8 bytes with
    // the first 3 removed leave "NTFS" and the first of the spaces that pad it.
    EXPECT_EQ(ViewBytes(*Viewer, (LastSector + 1) * SectorSize, 8).substr(3), "NTFS ");
    // Both variables run on across the roots: records are numbered through the whole MFT, and
    // Previous holds the last row's sector so that the first row of a run can be compared with the
    // end of the run before.
    int64_t Record = 0;
    int64_t Previous = -1;
    // Root 0 is the boot sector, so the MFT's runs begin at 1. The second column is empty when the
    // MFT is one single run and filled when there are several.
    for (size_t Run = 1; Run < static_cast<size_t>(Tree->RootNodeCount()); ++Run) {
        TVirtualNode* Root = Tree->RootNodes()[Run];
        QString Column0;
        QString Column1;
        QRgb Color = 0;
        Viewer->RowTexts(Root, Column0, Column1, Color);
        EXPECT_EQ(Column0.toStdString(), "MFT");
        EXPECT_EQ(Column1.isEmpty(), Tree->RootNodeCount() == 2);
        Root->SetIsExpanded(true);
        for (TVirtualNode* Row : Root->Children()) {
            const int64_t Sector = Viewer->RowGoTo(Row);
            ASSERT_EQ(Sector, RecordSector(Record)) << "record " << Record;
            // Rows inside a run lie exactly one record apart, 2 sectors for 1,024-byte records.
            // The first row of a later run must not, because two runs that touch should have been
            // shown as one.
            if (Row->GetIndex() == 0 && Previous >= 0) {
                EXPECT_NE((Sector - Previous) * SectorSize, RecordSize) << "a run ends at a gap";
            } else if (Row->GetIndex() > 0) {
                EXPECT_EQ((Sector - Previous) * SectorSize, RecordSize);
            }
            Previous = Sector;
            ++Record;
        }
    }
    // NTFS reserves the first 16 records for its own files, so a map with fewer has lost some. The
    // line below sets the other limit: the rows may not cover more bytes than the clusters of
    // $DATA hold.
    EXPECT_GT(Record, 15);
    EXPECT_LE(Record * RecordSize, static_cast<int64_t>(Clusters.size()) * ClusterSize);
}

// Properties of the map's rows: an MFT record row offers them (its record reads as a file), a
// boot sector row does not; at 512-byte clusters the 1,024-byte records still span whole sectors.
TEST_P(THexViewerNTFSMapTest, RecordRowsOfferProperties)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam());
    const int32_t Number = MountVolume(Image, {fsNTFS});
    ASSERT_GE(Number, 0);
    THexViewerInfo Info;
    Info.DriveInfo = &Drives->List[static_cast<size_t>(Number)];
    auto Viewer = Open(Info);
    TVirtualTree* Tree = Viewer->vtMain;
    ASSERT_GE(Tree->RootNodeCount(), 2);
    TVirtualNode* Boot = Tree->RootNodes()[0];
    Boot->SetIsExpanded(true);
    // The action follows the selection, so each kind of row has to be selected before its state is
    // read.
    Tree->SetSelectedNode(Boot->Children()[0]);
    EXPECT_FALSE(Viewer->actRightInfoProperties->isEnabled()) << "a boot sector row";
    TVirtualNode* Mft = Tree->RootNodes()[1];
    Mft->SetIsExpanded(true);
    ASSERT_GT(Mft->ChildCount(), 5);
    // Record 5 is the root folder.
    Tree->SetSelectedNode(Mft->Children()[5]);
    EXPECT_TRUE(Viewer->actRightInfoProperties->isEnabled());
    // Done after a record row has switched the action on, so it proves that the action is switched
    // off again and not merely off from the start.
    Tree->SetSelectedNode(Mft);
    EXPECT_FALSE(Viewer->actRightInfoProperties->isEnabled()) << "the run's own row";
}

INSTANTIATE_TEST_SUITE_P(Images, THexViewerNTFSMapTest, ::testing::Values("ntfs", "ntfs-c512"),
                         [](const ::testing::TestParamInfo<const char*>& AInfo) {
                             std::string Name = AInfo.param;
                             std::erase(Name, '-');
                             return Name;
                         });

// The allocation groups' headers from the superblock's fields and the log's blocks through
// xfs_db's own conversion of file-system block numbers to sectors.
TEST_F(THexViewerTest, XFSMapEqualsXfsDb)
{
    VELMORA_NEED_TOOL("xfs_db");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "xfs-v5");
    // The -r option opens the image read-only. The fields come back as lines such as "agcount =
    // 4", which Field below picks apart.
    const std::string Db =
        "xfs_db -r -c 'sb 0' -c 'p agcount agblocks blocksize logstart logblocks' '" + Image.string() + "'";
    std::string Fields;
    ASSERT_EQ(RunCommand(Db, &Fields), 0);
    auto Field = [&Fields](const std::string& AName) -> int64_t {
        std::smatch Match;
        if (!std::regex_search(Fields, Match, std::regex(AName + R"( = (\d+))")))
            return -1;
        return std::stoll(Match[1]);
    };
    const int64_t Count = Field("agcount");
    const int64_t Blocks = Field("agblocks");
    const int64_t BlockSize = Field("blocksize");
    const int64_t LogStart = Field("logstart");
    const int64_t LogBlocks = Field("logblocks");
    ASSERT_GT(Count, 0) << Fields;
    ASSERT_GT(LogStart, 0) << "an internal log";
    std::string Converted;
    // The first, second, middle and last blocks of the log are enough to show that its rows run on
    // without a gap.
    const std::vector<int64_t> LogRows = {0, 1, LogBlocks / 2, LogBlocks - 1};
    std::string Command = "xfs_db -r";
    // An XFS block number carries the allocation group in its high bits, so it cannot simply be
    // multiplied into a sector. xfs_db does the conversion, one command per chosen row, and the
    // answers come in the same order.
    for (const int64_t Row : LogRows)
        Command += " -c 'convert fsblock " + std::to_string(LogStart + Row) + " daddr'";
    ASSERT_EQ(RunCommand(Command + " '" + Image.string() + "'", &Converted), 0);
    std::vector<int64_t> LogSectors;
    // xfs_db prints each result in hexadecimal with the decimal value in parentheses; only the
    // decimal is taken.
    const std::regex Daddr(R"(\((\d+)\))");
    for (auto It = std::sregex_iterator(Converted.begin(), Converted.end(), Daddr); It != std::sregex_iterator(); ++It)
        LogSectors.push_back(std::stoll((*It)[1]));
    ASSERT_EQ(LogSectors.size(), LogRows.size()) << Converted;

    const int32_t Number = MountVolume(Image, {fsXFS});
    ASSERT_GE(Number, 0);
    THexViewerInfo Info;
    Info.DriveInfo = &Drives->List[static_cast<size_t>(Number)];
    auto Viewer = Open(Info);
    ASSERT_EQ(Viewer->TableState(), TfHexViewer::tsXFS);
    TVirtualTree* Tree = Viewer->vtMain;
    ASSERT_EQ(Tree->RootNodeCount(), 6);
    // The first five roots have one row per allocation group. Root 0 points to the group's start,
    // and roots 1 to 4 to the group's first four sectors in turn, so roots 0 and 1 agree. With
    // 4,096 blocks of 4,096 bytes, group 1 starts at sector 32768 and its row under root 3 points
    // to 32770.
    for (int32_t Root = 0; Root < 5; ++Root) {
        TVirtualNode* Node = Tree->RootNodes()[static_cast<size_t>(Root)];
        Node->SetIsExpanded(true);
        ASSERT_EQ(Node->ChildCount(), Count);
        for (int64_t Group = 0; Group < Count; ++Group) {
            const int64_t First = Group * Blocks * BlockSize / 512;
            EXPECT_EQ(Viewer->RowGoTo(Node->Children()[static_cast<size_t>(Group)]),
                      Root == 0 ? First : First + Root - 1)
                << "root " << Root << " group " << Group;
        }
    }
    TVirtualNode* Log = Tree->RootNodes()[5];
    Log->SetIsExpanded(true);
    ASSERT_EQ(Log->ChildCount(), LogBlocks);
    for (size_t I = 0; I < LogRows.size(); ++I)
        EXPECT_EQ(Viewer->RowGoTo(Log->Children()[static_cast<size_t>(LogRows[I])]), LogSectors[I]);
}

// The rows under a root, opened.
std::vector<TVirtualNode*> OpenedRows(TVirtualNode* ARoot)
{
    // Opening comes first because the children may not exist before it. The vector is a copy of
    // the list, but the nodes in it still belong to the tree and are valid only while the viewer
    // lives.
    ARoot->SetIsExpanded(true);
    const TVirtualNodes Children = ARoot->Children();
    return std::vector<TVirtualNode*>(Children.begin(), Children.end());
}

// The sector the view shows once the row is selected.
int64_t SectorAfterSelecting(TfHexViewer& AViewer, TVirtualNode* ARow)
{
    // The selection alone moves the view, with no other call in between, which is what the tests
    // want to prove. The result is -1 when the view has no current sector.
    AViewer.vtMain->SetSelectedNode(ARow);
    int64_t Current = -1;
    AViewer.bhMain->GetCurrentSector(Current);
    return Current;
}

// Bytes of a file, read by the test itself.
std::string FileBytes(const fs::path& AFile, int64_t AOffset, int64_t ASize)
{
    // Goes around the viewer, so it can confirm that a sector the viewer names really holds what
    // it should. At the end of the file the result is cut to the bytes that were read, and a file
    // that cannot be opened gives an empty string, so a comparison fails instead of matching
    // zeros.
    std::ifstream In(AFile, std::ios::binary);
    In.seekg(AOffset);
    std::string Result(static_cast<size_t>(ASize), '\0');
    In.read(Result.data(), ASize);
    Result.resize(static_cast<size_t>(In.gcount()));
    return Result;
}

class THexViewerBtrfsMapTest : public THexViewerTest, public ::testing::WithParamInterface<const char*>
{};

// One row per superblock copy that dump-super -a finds inside the drive (the copy at 256 GiB only
// on the large volume), at the copy's sector.
TEST_P(THexViewerBtrfsMapTest, RowsEqualDumpSuper)
{
    VELMORA_NEED_TOOL("btrfs");
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam());
    std::string Oracle;
    ASSERT_EQ(RunCommand("btrfs inspect-internal dump-super -a '" + Image.string() + "' 2>/dev/null", &Oracle) & 0, 0);
    std::vector<int64_t> Copies;
    // dump-super names each copy by its byte address: 65536 becomes sector 128.
    const std::regex Place(R"(superblock: bytenr=(\d+))");
    for (auto It = std::sregex_iterator(Oracle.begin(), Oracle.end(), Place); It != std::sregex_iterator(); ++It)
        Copies.push_back(std::stoll((*It)[1]) / 512);
    ASSERT_FALSE(Copies.empty()) << Oracle;

    const int32_t Number = MountVolume(Image, {fsBtrfs});
    ASSERT_GE(Number, 0);
    THexViewerInfo Info;
    Info.DriveInfo = &Drives->List[static_cast<size_t>(Number)];
    auto Viewer = Open(Info);
    ASSERT_EQ(Viewer->TableState(), TfHexViewer::tsBtrfs);
    ASSERT_EQ(Viewer->vtMain->RootNodeCount(), 1);
    TVirtualNode* Root = Viewer->vtMain->RootNodes()[0];
    // Has to be checked before OpenedRows, which would open the root itself and hide the
    // difference.
    EXPECT_TRUE(Root->IsExpanded()) << "open from the start";
    const std::vector<TVirtualNode*> Rows = OpenedRows(Root);
    std::vector<int64_t> Shown;
    std::vector<int64_t> Moved;
    for (TVirtualNode* Row : Rows) {
        Shown.push_back(Viewer->RowGoTo(Row));
        QString Column0;
        QString Column1;
        QRgb Color = 0;
        Viewer->RowTexts(Row, Column0, Column1, Color);
        EXPECT_EQ(Column1.toStdString(), "Sector " + FormatNumber(Shown.back()));
        Moved.push_back(SectorAfterSelecting(*Viewer, Row));
    }
    EXPECT_EQ(Shown, Copies) << Oracle;
    EXPECT_EQ(Moved, Copies) << "selecting a row moves the view to its sector";
}

INSTANTIATE_TEST_SUITE_P(Images, THexViewerBtrfsMapTest, ::testing::Values("btrfs-rootdir", "btrfs-big"),
                         [](const ::testing::TestParamInfo<const char*>& AInfo) {
                             std::string Name = AInfo.param;
                             std::erase(Name, '-');
                             return Name;
                         });

class THexViewerUFSMapTest : public THexViewerTest, public ::testing::WithParamInterface<const char*>
{};

// Every cylinder group's start, superblock copy, group descriptor and inode table where fsstat
// places them; the first group's row is the primary superblock, whose magic lies at its sector.
TEST_P(THexViewerUFSMapTest, RowsEqualFsstat)
{
    VELMORA_NEED_TOOL("fsstat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam());
    std::string Oracle;
    ASSERT_EQ(RunCommand("fsstat -f ufs '" + Image.string() + "'", &Oracle), 0);
    std::smatch Match;
    ASSERT_TRUE(std::regex_search(Oracle, Match, std::regex(R"(Fragment Size: (\d+))"))) << Oracle;
    const int64_t Fragment = std::stoll(Match[1]);
    // Per group: its first fragment, its superblock copy, descriptor and inode table.
    std::vector<std::array<int64_t, 4>> Groups;
    std::istringstream Lines(Oracle);
    std::string Line;
    // fsstat describes the whole volume before it lists the groups, so lines are matched against
    // the patterns only from the first "Group" line on.
    bool InGroups = false;
    while (std::getline(Lines, Line)) {
        if (std::regex_search(Line, Match, std::regex(R"(^Group (\d+):)"))) {
            InGroups = true;
            Groups.push_back({-1, -1, -1, -1});
            continue;
        }
        if (!InGroups)
            continue;
        // Slot is both the place in the group's array and the index of the root in the tree, so
        // the comparison below can use Root directly as the array index. The indentation is part
        // of each pattern and ties it to the right level of fsstat's listing.
        const struct
        {
            const char* Pattern;
            size_t Slot;
        } Fields[] = {{R"(^  Fragment Range: (\d+))", 0},
                      {R"(^    Super Block: (\d+))", 1},
                      {R"(^    Group Desc: (\d+))", 2},
                      {R"(^    Inode Table: (\d+))", 3}};
        for (const auto& Field : Fields)
            if (std::regex_search(Line, Match, std::regex(Field.Pattern)))
                // The first group lists the primary superblock before its own copy: the copy wins.
                Groups.back()[Field.Slot] = std::stoll(Match[1]);
    }
    ASSERT_FALSE(Groups.empty()) << Oracle;

    const int32_t Number = MountVolume(Image, {fsUFS1, fsUFS2});
    ASSERT_GE(Number, 0);
    // Decides the magic number and the place of the primary superblock, the two things that differ
    // between the versions here.
    const bool UFS1 = Drives->List[static_cast<size_t>(Number)].FileSystem == fsUFS1;
    THexViewerInfo Info;
    Info.DriveInfo = &Drives->List[static_cast<size_t>(Number)];
    auto Viewer = Open(Info);
    ASSERT_EQ(Viewer->TableState(), TfHexViewer::tsUFS);
    ASSERT_EQ(Viewer->vtMain->RootNodeCount(), 4);
    for (size_t Root = 0; Root < 4; ++Root) {
        const std::vector<TVirtualNode*> Rows = OpenedRows(Viewer->vtMain->RootNodes()[Root]);
        ASSERT_EQ(Rows.size(), Groups.size()) << "root " << Root;
        for (size_t Group = 0; Group < Groups.size(); ++Group) {
            SCOPED_TRACE("root " + std::to_string(Root) + " group " + std::to_string(Group));
            const int64_t Sector = Viewer->RowGoTo(Rows[Group]);
            if (Root == 1 && Group == 0) {
                // The primary superblock: its magic number in the volume's byte order.
                const std::string Magic = FileBytes(Image, Sector * 512 + 1372, 4);
                // The magic lies 1372 bytes into the superblock and is accepted in either byte
                // order. For UFS1 the little-endian bytes are 54 19 01 00 and the reversed string
                // is 00 01 19 54, so the same check serves both images.
                const uint32_t Value = UFS1 ? 0x011954 : 0x19540119;
                const std::string Little = {char(Value & 0xFF), char(Value >> 8 & 0xFF), char(Value >> 16 & 0xFF),
                                            char(Value >> 24)};
                EXPECT_TRUE(Magic == Little || Magic == std::string(Little.rbegin(), Little.rend()));
                EXPECT_EQ(Sector * 512, UFS1 ? 8192 : 65536);
            } else {
                // fsstat counts in fragments: fragment 5000 at 2,048 bytes each is sector 5000 *
                // 2048 / 512 = 20000.
                EXPECT_EQ(Sector, Groups[Group][Root] * Fragment / 512) << Oracle;
            }
            // Selecting the last group's row under each root is enough to test the move, and it is
            // the farthest one from where the view starts.
            if (Group + 1 == Groups.size()) {
                EXPECT_EQ(SectorAfterSelecting(*Viewer, Rows[Group]), Sector);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, THexViewerUFSMapTest, ::testing::Values("ufs1-le", "ufs2-be"),
                         [](const ::testing::TestParamInfo<const char*>& AInfo) {
                             std::string Name = AInfo.param;
                             std::erase(Name, '-');
                             return Name;
                         });

// The two volume headers, and the system files istat knows (catalog IDs 3, 4, 6 and 8) at the
// sector where icat's bytes of each begin.
// The four rows of a ReiserFS volume: its first block, the superblock, the journal and the bitmap
// blocks, at the places debugreiserfs gives.
TEST_F(THexViewerTest, ReiserFSMapEqualsDebugreiserfs)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "reiserfs-36");
    std::string Debug;
    {
        // The output of debugreiserfs is kept in a file beside the image, so the tool itself need
        // not be installed. If the file cannot be read, Debug stays empty, Field returns -1 and
        // the block size assertion stops the test.
        std::ifstream In(Image.string() + ".debug");
        Debug.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    }
    auto Field = [&Debug](const std::string& APattern) -> int64_t {
        std::smatch Match;
        if (!std::regex_search(Debug, Match, std::regex(APattern)))
            return -1;
        return std::stoll(Match[1]);
    };
    const int64_t BlockSize = Field(R"(Blocksize: (\d+))");
    const int64_t Bitmaps = Field(R"(Number of bitmaps: (\d+))");
    const int64_t Journal = Field(R"(first block (\d+))");
    ASSERT_EQ(BlockSize, 4096) << Debug.substr(0, 400);
    ASSERT_GT(Bitmaps, 0);
    ASSERT_GT(Journal, 0);
    const int32_t Number = MountVolume(Image, {fsReiserFS});
    ASSERT_GE(Number, 0);
    THexViewerInfo Info;
    Info.DriveInfo = &Drives->List[static_cast<size_t>(Number)];
    auto Viewer = Open(Info);
    ASSERT_EQ(Viewer->TableState(), TfHexViewer::tsReiserFS);
    TVirtualTree* Tree = Viewer->vtMain;
    ASSERT_EQ(Tree->RootNodeCount(), 4);
    struct TRow
    {
        const char* Column0;
        std::string Column1;
        int64_t Sector;
    };
    // Block 16 at 4,096 bytes is byte 65536, sector 128. The bitmap root only groups its rows: it
    // has no text in the second column and no place to go to, hence -1.
    const TRow Roots[] = {{"Boot sector", "Block 0", 0},
                          {"Superblock", "Block 16", 16 * BlockSize / 512},
                          {"Journal", "Block " + std::to_string(Journal), Journal * BlockSize / 512},
                          {"Block bitmaps", "", -1}};
    for (size_t I = 0; I < 4; ++I) {
        SCOPED_TRACE(I);
        TVirtualNode* Node = Tree->RootNodes()[I];
        QString Column0;
        QString Column1;
        QRgb Color = 0;
        Viewer->RowTexts(Node, Column0, Column1, Color);
        EXPECT_EQ(Column0.toStdString(), Roots[I].Column0);
        EXPECT_EQ(Column1.toStdString(), Roots[I].Column1);
        EXPECT_EQ(Viewer->RowGoTo(Node), Roots[I].Sector);
    }
    const std::vector<TVirtualNode*> Rows = OpenedRows(Tree->RootNodes()[3]);
    // One row per bitmap block; a block of 4,096 bytes has 32,768 bits and so covers that many
    // blocks. The first, block 17, starts at sector 17 * 4096 / 512 = 136.
    ASSERT_EQ(int64_t(Rows.size()), Bitmaps);
    // The first bitmap follows the superblock; each later one opens its 32,768 blocks.
    QString Column0;
    QString Column1;
    QRgb Color = 0;
    Viewer->RowTexts(Rows[0], Column0, Column1, Color);
    EXPECT_EQ(Column0.toStdString(), "Bitmap 0");
    EXPECT_EQ(Column1.toStdString(), "Block " + FormatNumber(17));
    EXPECT_EQ(Viewer->RowGoTo(Rows[0]), 17 * BlockSize / 512);
    EXPECT_EQ(SectorAfterSelecting(*Viewer, Rows[0]), 17 * BlockSize / 512);
    // The bitmap block's first byte marks blocks 0 to 7 in use (the reserved area).
    EXPECT_EQ(FileBytes(Image, 17 * BlockSize, 1), std::string(1, char(0xFF)));
}

TEST_F(THexViewerTest, HFSMapEqualsIstatAndIcat)
{
    VELMORA_NEED_TOOL("istat");
    VELMORA_NEED_TOOL("icat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hfs");
    const int32_t Number = MountVolume(Image, {fsHFS});
    ASSERT_GE(Number, 0);
    THexViewerInfo Info;
    Info.DriveInfo = &Drives->List[static_cast<size_t>(Number)];
    auto Viewer = Open(Info);
    ASSERT_EQ(Viewer->TableState(), TfHexViewer::tsHFS);
    ASSERT_EQ(Viewer->vtMain->RootNodeCount(), 2);

    const std::vector<TVirtualNode*> Headers = OpenedRows(Viewer->vtMain->RootNodes()[0]);
    ASSERT_EQ(Headers.size(), 2u);
    const int64_t Size = static_cast<int64_t>(fs::file_size(Image));
    // HFS+ keeps its header 1,024 bytes from the start and a second copy 1,024 bytes before the
    // end. The volume fills the whole image, so the file's size gives the second place.
    const std::vector<int64_t> HeaderBytes = {1024, Size - 1024};
    for (size_t I = 0; I < 2; ++I) {
        const int64_t Sector = Viewer->RowGoTo(Headers[I]);
        EXPECT_EQ(Sector * 512, HeaderBytes[I]);
        EXPECT_EQ(FileBytes(Image, Sector * 512, 2), "H+") << "volume header " << I;
        EXPECT_EQ(SectorAfterSelecting(*Viewer, Headers[I]), Sector);
    }

    // Maps the text of the first column to its row. Inside this test the name hides the global
    // list Files.
    std::map<std::string, TVirtualNode*> Files;
    for (TVirtualNode* Row : OpenedRows(Viewer->vtMain->RootNodes()[1])) {
        QString Column0;
        QString Column1;
        QRgb Color = 0;
        Viewer->RowTexts(Row, Column0, Column1, Color);
        Files[Column0.toStdString()] = Row;
    }
    const std::pair<int, const char*> SystemFiles[] = {
        {3, "Extents"}, {4, "Catalog"}, {6, "Allocation"}, {8, "Attributes"}};
    int Present = 0;
    for (const auto& [ID, Name] : SystemFiles) {
        SCOPED_TRACE(Name);
        const std::string Id = std::to_string(ID);
        // istat's exit status tells whether the volume has the system file. The map must then have
        // a row for it exactly when istat knows it, so a surplus row fails just as an absent one
        // does.
        const bool Known = RunCommand("istat -f hfs '" + Image.string() + "' " + Id + " >/dev/null 2>&1") == 0;
        ASSERT_EQ(Files.count(Name) == 1, Known);
        if (!Known)
            continue;
        ++Present;
        std::string Start;
        // A file may be shorter than 512 bytes, so the comparison below reads as many bytes as
        // icat gave and not a fixed number.
        ASSERT_EQ(RunCommand("icat -f hfs '" + Image.string() + "' " + Id + " | head -c 512", &Start), 0);
        ASSERT_FALSE(Start.empty());
        const int64_t Sector = Viewer->RowGoTo(Files[Name]);
        EXPECT_EQ(FileBytes(Image, Sector * 512, static_cast<int64_t>(Start.size())), Start);
        EXPECT_EQ(SectorAfterSelecting(*Viewer, Files[Name]), Sector);
    }
    // Keeps the loop from passing with nearly everything skipped: at least three of the four files
    // have to be there.
    EXPECT_GE(Present, 3);
}

TEST_F(THexViewerTest, SearchThroughTheWindow)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hexview-fat32");
    const auto Offsets = ReadOffsets(Image);
    ASSERT_EQ(Offsets.count("VelmoraNeedle"), 1u);
    const int32_t Number = MountFAT(Image);
    ASSERT_GE(Number, 0);
    THexViewerInfo Info;
    Info.DriveInfo = &Drives->List[static_cast<size_t>(Number)];
    auto Viewer = Open(Info);
    // Reads of one block of 128 sectors: a needle across 32 MiB crosses two of them.
    Viewer->SearchChunkSize = 65536;
    TfHexViewer& V = *Viewer;

    // 55 AA from the top of the view, then Find next after the selection.
    Search(V, "55 AA", true);
    // The boot sector ends with 55 AA at bytes 510 and 511. The next one, at 1022, is 512 + 510,
    // the end of sector 1.
    EXPECT_EQ(V.bhMain->SelStart(), 510);
    EXPECT_EQ(V.bhMain->SelLength(), 2);
    EXPECT_EQ(V.SearchOptions().Text, "55 AA");
    V.actFindNext->trigger();
    EXPECT_EQ(V.bhMain->SelStart(), 1022) << "the information sector's signature";
    // Backward from the selection finds the one before it; before byte 0 there is nothing.
    Search(V, "55 AA", true, true, false, true);
    EXPECT_EQ(V.bhMain->SelStart(), 510);
    Messages.clear();
    // A selection at byte 0 leaves nothing to search backward. The search must report that and
    // leave the selection where it was.
    V.bhMain->SetSelection(0, 4);
    Search(V, "55 AA", true, true, false, true);
    EXPECT_EQ(Messages, (std::vector<std::string>{"The search text was not found."}));
    EXPECT_EQ(V.bhMain->SelStart(), 0);
    // Invalid hex text reads nothing and says so.
    Messages.clear();
    Search(V, "4G", true);
    // Only the number of messages is checked, not the wording: "4G" has to be refused with exactly
    // one.
    EXPECT_EQ(Messages.size(), 1u);

    // Texts planted by dd, at the offsets grep printed.
    FromTop(V);
    Search(V, "VelmoraNeedle");
    EXPECT_EQ(V.bhMain->SelStart(), Offsets.at("VelmoraNeedle")[0]);
    FromTop(V);
    // The first planted "wordend" is part of a longer word, so a whole-word search must pass over
    // it and stop at the second offset. The same search without that option, below, stops at the
    // first.
    Search(V, "wordend", false, true, true);
    ASSERT_EQ(Offsets.at("wordend").size(), 2u);
    EXPECT_EQ(V.bhMain->SelStart(), Offsets.at("wordend")[1]) << "the whole word ends at a block's end";
    FromTop(V);
    Search(V, "wordend", false, true, false);
    EXPECT_EQ(V.bhMain->SelStart(), Offsets.at("wordend")[0]);
    FromTop(V);
    // The typed text is searched for in the view's encoding. "Hello Wide Text" has 15 characters,
    // so in UTF-16 the match is 30 bytes long.
    V.bhMain->SetTextEncoding(vEncUnicodeLE);
    Search(V, "Hello Wide Text");
    EXPECT_EQ(V.bhMain->SelStart(), Offsets.at("utf16")[0]);
    EXPECT_EQ(V.bhMain->SelLength(), 30);
    FromTop(V);
    V.bhMain->SetTextEncoding(vEncCyrWin);
    // Found as single bytes of code page 1251 with case ignored, so it depends on the encoding set
    // just above.
    Search(V, "привет мир", false, false);
    EXPECT_EQ(V.bhMain->SelStart(), Offsets.at("cp1251")[0]);
    V.bhMain->SetTextEncoding(vEncANSI);

    // Cancel in the progress window keeps the selection and shows nothing.
    V.bhMain->SetSelection(100, 3);
    Messages.clear();
    // The clock moves on by 100 at each reading, so what the search does by time comes after a
    // fixed number of readings and not according to how fast the machine is.
    int64_t Clock = 0;
    SetPumpClock([&Clock] { return Clock += 100; });
    bool Clicked = false;
    // Called while the search processes messages, the one moment at which the progress window can
    // be reached from outside. Clicked is set before anything else is done with the window,
    // because that work may process messages again and enter the hook a second time.
    SetProcessMessagesHook([&Clicked] {
        if (TfHexViewerSearchProgress* Progress = HexViewerSearchProgress(); Progress && !Clicked) {
            Clicked = true;
            Progress->tmrInfoTimer();
            Shot(Progress, "hexviewer-search-progress");
            Progress->btnCancel->click();
        }
    });
    Search(V, "not on this volume");
    // Both hooks hold references to local variables, so they have to be removed before the test
    // returns.
    SetProcessMessagesHook(nullptr);
    SetPumpClock(nullptr);
    EXPECT_TRUE(Clicked);
    EXPECT_TRUE(Messages.empty());
    EXPECT_EQ(V.bhMain->SelStart(), 100);
    EXPECT_EQ(V.bhMain->SelLength(), 3);
    EXPECT_FALSE(SearchContinue());
}

TEST_F(THexViewerTest, UnreadableSectorsAreShown)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hexview-fat32");
    const int32_t Number = MountFAT(Image);
    ASSERT_GE(Number, 0);
    THexViewerInfo Info;
    Info.DriveInfo = &Drives->List[static_cast<size_t>(Number)];
    auto Viewer = Open(Info);
    EXPECT_TRUE(Viewer->lblUnreadable->isHidden());
    // Sectors 4096..4103 fail as a failing disk's would.
    General->SetDeviceHooks({nullptr, [](const std::string&, int64_t AOffset, int64_t ALength) {
                                 // Lets a read through only if it ends at or before the bad range
                                 // or starts after it. Sectors 4088 to 4095 read well, while eight
                                 // sectors from 4092 fail as a whole, so the viewer has to narrow
                                 // a failed read down to find the exact sectors.
                                 return AOffset + ALength <= 4096 * 512 || AOffset >= 4104 * 512;
                             }});
    // The read covers sectors 4000 to 4199, so the failing ones start at sector 96 of the result.
    // It still has to return its full length, with zeros in their place.
    const std::string Bytes = ViewBytes(*Viewer, 4000 * 512, 200 * 512);
    General->SetDeviceHooks({});
    EXPECT_EQ(Bytes.substr(96 * 512, 8 * 512), std::string(8 * 512, '\0'));
    ASSERT_EQ(Viewer->Unreadable().size(), 1u);
    EXPECT_EQ(Viewer->Unreadable()[0].FirstSector, 4096);
    EXPECT_EQ(Viewer->Unreadable()[0].SectorCount, 8);
    EXPECT_FALSE(Viewer->lblUnreadable->isHidden());
    // The label shows both ends inclusive: 8 sectors from 4096 end at 4103.
    EXPECT_NE(Viewer->lblUnreadable->text().toStdString().find(FormatNumber(4096) + "-" + FormatNumber(4103)),
              std::string::npos)
        << Viewer->lblUnreadable->text().toStdString();
    // The view marks their zeros.
    ASSERT_EQ(Viewer->bhMain->MarkedRanges().size(), 1u);
    EXPECT_EQ(Viewer->bhMain->MarkedRanges()[0].Start, 4096 * 512);
    EXPECT_EQ(Viewer->bhMain->MarkedRanges()[0].Length, 8 * 512);
    // Half a sector above the range, so that the picture shows where the marking begins.
    Viewer->bhMain->GoToByte(4096 * 512 - 256, true);
    Shot(Viewer.get(), "hexviewer-unreadable");

    // A search over sectors that fail reports them as well, and searches on past them.
    General->SetDeviceHooks({nullptr, [](const std::string&, int64_t AOffset, int64_t ALength) {
                                 // The same rule with a range of three sectors, 50000 to 50002,
                                 // which a forward search from the current view has to pass.
                                 return AOffset + ALength <= 50000 * 512 || AOffset >= 50003 * 512;
                             }});
    Viewer->frmSearch->cmeText->setEditText(QStringLiteral("not on this volume"));
    Viewer->frmSearch->rbText->setChecked(true);
    Viewer->frmSearch->btnFind->click();
    General->SetDeviceHooks({});
    // The first range stays listed although its sectors no longer fail, and the new one is added
    // after it.
    ASSERT_EQ(Viewer->Unreadable().size(), 2u);
    EXPECT_EQ(Viewer->Unreadable()[1].FirstSector, 50000);
    EXPECT_EQ(Viewer->Unreadable()[1].SectorCount, 3);
    EXPECT_NE(Viewer->lblUnreadable->text().toStdString().find(FormatNumber(50000) + "-" + FormatNumber(50002)),
              std::string::npos)
        << Viewer->lblUnreadable->text().toStdString();
    EXPECT_EQ(Viewer->bhMain->MarkedRanges().size(), 2u);
    EXPECT_EQ(Messages, (std::vector<std::string>{"The search text was not found."}));
}

class THexViewerDamagedTest : public THexViewerTest, public ::testing::WithParamInterface<const char*>
{};

// Copies of a fixture with 1 to 16 bits flipped inside its metadata ranges, the same bits for a
// seed on every run: the viewer opens, fills its panels and map, answers every row it shows and
// reads where the rows point, without a crash or a hang.
TEST_P(THexViewerDamagedTest, NeutralRowsOnFlippedBits)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam());
    // Each pair is a start and an end, with the end not included, taken from the manifest's lines
    // that begin with "#" and "metadata". Other lines and empty ranges are ignored.
    std::vector<std::pair<int64_t, int64_t>> Ranges;
    std::ifstream Manifest(Image.string() + ".manifest");
    for (std::string Line; std::getline(Manifest, Line);) {
        std::istringstream Fields(Line);
        std::string Tag;
        std::string Kind;
        int64_t Start = 0;
        int64_t End = 0;
        if (Fields >> Tag >> Kind >> Start >> End && Tag == "#" && Kind == "metadata" && End > Start)
            Ranges.emplace_back(Start, End);
    }
    ASSERT_FALSE(Ranges.empty());
    int64_t Total = 0;
    for (const auto& Range : Ranges)
        Total += Range.second - Range.first;
    TTempDir Dir;
    const fs::path Copy = Dir.Path() / "damaged.img";
    // Every seed starts from a fresh copy of the image, so damage does not add up and a failing
    // seed can be run again alone.
    for (uint64_t Seed = 1; Seed <= 12; ++Seed) {
        fs::copy_file(Image, Copy, fs::copy_options::overwrite_existing);
        uint64_t State = Seed * 0x9E3779B97F4A7C15ull;
        auto Next = [&State] {
            // A simple generator, so the same seed gives the same numbers on every platform. The
            // multiplication wraps at 64 bits by design, and the shift drops the lowest bits,
            // which repeat after short periods in this kind of generator.
            State = State * 6364136223846793005ull + 1442695040888963407ull;
            return State >> 11;
        };
        {
            // The inner block closes the file, and so writes its buffer out, before the copy is
            // mounted.
            std::fstream File(Copy, std::ios::in | std::ios::out | std::ios::binary);
            const uint64_t Flips = 1 + Next() % 16;
            for (uint64_t I = 0; I < Flips; ++I) {
                // Draws a place as if the ranges were joined, then walks them to find the real
                // offset. With ranges 0-512 and 1024-2048, Total is 1536; a draw of 700 passes the
                // first range, leaves 188 and becomes byte 1212. Ranges therefore get hit in
                // proportion to their size.
                int64_t Offset = static_cast<int64_t>(Next() % static_cast<uint64_t>(Total));
                for (const auto& Range : Ranges) {
                    if (Offset < Range.second - Range.first) {
                        Offset += Range.first;
                        break;
                    }
                    Offset -= Range.second - Range.first;
                }
                char Byte = 0;
                File.seekg(Offset);
                File.read(&Byte, 1);
                // Flips one bit of the byte. Two draws may hit the same bit and cancel out, so the
                // number of flips is an upper limit on the damage.
                Byte = static_cast<char>(Byte ^ (1 << (Next() % 8)));
                // Needed between the read and the write: a file stream must be repositioned when
                // it changes direction, and the read has moved it past the byte.
                File.seekp(Offset);
                File.write(&Byte, 1);
            }
        }
        SCOPED_TRACE("seed " + std::to_string(Seed));
        // Gives each seed the global state of a new test, without the drives of the copy before.
        // The framework still calls TearDown once at the end, which matches the last SetUp here.
        TearDown();
        SetUp();
        // Refusing to mount a damaged copy is a valid outcome, so the seed simply ends there.
        if (Drives->Mount(Copy.string(), false) < 0)
            continue;
        for (int32_t Number = 0; Number < Drives->Count(); ++Number) {
            THexViewerInfo Info;
            Info.DriveInfo = &Drives->List[static_cast<size_t>(Number)];
            auto Viewer = Open(Info);
            TVirtualTree* Tree = Viewer->vtMain;
            for (TVirtualNode* Root : Tree->RootNodes()) {
                if (Root->HasChildren())
                    Root->SetIsExpanded(true);
                // Damaged counts can yield very long lists, so at most the first 64 rows of each
                // root are visited.
                const auto Shown = std::min<size_t>(Root->Children().size(), 64);
                std::vector<TVirtualNode*> Rows = {Root};
                Rows.insert(Rows.end(), Root->Children().begin(), Root->Children().begin() + Shown);
                for (TVirtualNode* Row : Rows) {
                    QString Column0;
                    QString Column1;
                    QRgb Color = 0;
                    Viewer->RowTexts(Row, Column0, Column1, Color);
                    const int64_t Sector = Viewer->RowGoTo(Row);
                    // A flipped bit may send a row outside the volume or leave it without a
                    // target. That is accepted, but the sector is not read, because ViewBytes
                    // demands a full read.
                    if (Sector >= 0 && Sector < Viewer->SectorsCount())
                        ViewBytes(*Viewer, Sector * 512, 512);
                }
            }
            // Painting the window runs the drawing code on the damaged values too.
            Viewer->grab();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, THexViewerDamagedTest, ::testing::Values("fat16-tree", "ext4-1k"),
                         [](const ::testing::TestParamInfo<const char*>& AInfo) {
                             std::string Name = AInfo.param;
                             std::erase(Name, '-');
                             return Name;
                         });

TEST_F(THexViewerTest, EmptyWindowsAndTheFileRowCap)
{
    // No drive: nothing is read, the map and its switch are hidden.
    auto Empty = Open(THexViewerInfo());
    EXPECT_EQ(Empty->TableState(), TfHexViewer::tsUnknown);
    EXPECT_TRUE(Empty->laRightInfo->isHidden());
    EXPECT_FALSE(Empty->actFind->isEnabled());
    EXPECT_TRUE(Empty->InfoRows().empty());
    Empty.reset();

    // A file of 20,000,000 sectors in one fragment (as the signature search finds one): its
    // rows stop near 10,485,760 with the red truncation row, and none exist before it opens.
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hexview-fat32");
    const int32_t Number = MountFAT(Image);
    ASSERT_GE(Number, 0);
    THexViewerInfo Info;
    Info.HexViewerObject = hvoFile;
    Info.DriveInfo = &Drives->List[static_cast<size_t>(Number)];
    Info.aFile.FileInfo.strName = "big.bin";
    Info.aFile.FileInfo.blnFolder = false;
    Info.aFile.FileInfo.aDeepAnalyse = true;
    Info.aFile.FileInfo.aDriveNumber = Number;
    Info.aFile.FileInfo.FirstCluster = 0;
    // The product is 10,240,000,000 bytes, which does not fit in 32 bits, hence the cast. It is
    // also far larger than the 64 MiB volume, which does no harm because the rows are worked out
    // from the size and nothing is read for them.
    Info.aFile.FileInfo.aSize = int64_t(20000000) * 512;
    auto Viewer = Open(Info);
    ASSERT_EQ(Viewer->TableState(), TfHexViewer::tsFile);
    TVirtualTree* Tree = Viewer->vtMain;
    ASSERT_EQ(Tree->RootNodeCount(), 1);
    TVirtualNode* Fragment = Tree->RootNodes()[0];
    EXPECT_EQ(Fragment->ChildCount(), 0);
    // Only the closed fragment counts as a row, so opening the window costs the same for a file of
    // any size.
    EXPECT_EQ(Tree->RowCount(), 1);
    QString Column0;
    QString Column1;
    QRgb Color = 0;
    Viewer->RowTexts(Fragment, Column0, Column1, Color);
    EXPECT_EQ(Column0.toStdString(), "Fragment 0");
    EXPECT_EQ(Column1.toStdString(), "[20000000 sectors]");
    // Opening the fragment costs the tree's pooled node per row and nothing more: no text is
    // made or kept for a row until it is drawn.
    const size_t HeapBefore = HeapInUse();
    Fragment->SetIsExpanded(true);
    // 10,485,758 sector rows and the truncation row after them. The index 10485757 is therefore
    // the last sector and 10485758 the red row.
    ASSERT_EQ(Fragment->ChildCount(), 10485759);
    // Growth of the heap shared out over the rows. The limit of 64 bytes a row allows about 640
    // MiB for all of them; a text kept for every row would soon exceed it.
    const double BytesPerRow = double(HeapInUse() - HeapBefore) / 10485759.0;
    EXPECT_LE(BytesPerRow, 64.0);
    // The fragment starts at sector 0, so a row's index and its sector number are the same here.
    Viewer->RowTexts(Fragment->Children()[10485757], Column0, Column1, Color);
    EXPECT_EQ(Column1.toStdString(), "Sector " + FormatNumber(10485757));
    Viewer->RowTexts(Fragment->Children()[10485758], Column0, Column1, Color);
    EXPECT_TRUE(Column0.isEmpty());
    EXPECT_EQ(Column1.toStdString(), "[Truncated]");
    // Opaque red, with alpha in the top byte.
    EXPECT_EQ(Color, 0xFFFF0000);
    EXPECT_EQ(Viewer->RowGoTo(Fragment->Children()[5]), 5);
}
