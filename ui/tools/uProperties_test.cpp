// Tests of the properties dialog on volumes made by mkfs.ext4, mkfs.fat and mkntfs: the geometry
// against dumpe2fs, fsck.fat and ntfsinfo, OK and Reset on the records, the refusals (a job
// running, a range beyond the disk), the RAID page on members split from a disk image by the md
// formulas, the streams of an NTFS file saved to a file, and the details the preview delivers.
#include "uProperties.h"

#include "RaidTestSupport.h"
#include "UiTestSupport.h"
#include "e_uDrives.h"
#include "e_uFAT.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uRaid.h"
#include "uComboBox.h"
#include "uFunctions.h"
#include "uRaidChoices.h"
#include "uServiceFakes.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <fstream>
#include <regex>

namespace fs = std::filesystem;

namespace {

// Drives the properties dialog through its widgets and checks the records behind it. A test mounts
// an image, keeps a reference to an entry of the global Drives list, and opens a dialog on a
// request that points at the same entry, so whatever OK writes shows up in that reference. Choices
// and texts are set on the controls, the buttons are clicked, and hooks such as OnShowMessage and
// OnAskSaveName answer for the user. ContinueAnalyse, Drives, Files and Services are globals
// shared with the dialog, so their values have to be right before it opens and before OK is
// clicked.
class TPropertiesTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        // Some checks compare shown text word for word, such as "The data stream was saved.", so
        // the language has to be fixed before a dialog exists.
        UseEnglishTexts();
        // The flag is global and marks a running job. Left true by an earlier test, it would make
        // OK refuse the edits.
        ContinueAnalyse = false;
    }

    // Returns the index of the first entry whose file system is in ASystems, or -1 when the mount
    // fails or nothing matches. The scan covers the whole list, not just what this mount added, so
    // a test that mounts several images needs a different system for each, as the geometry cases
    // have with ext4, FAT32 and NTFS.
    static int32_t MountVolume(const fs::path& AImage, const std::vector<TFileSystem>& ASystems)
    {
        if (Drives->Mount(AImage.string(), false) < 0)
            return -1;
        for (int32_t I = 0; I < Drives->Count(); ++I)
            if (std::find(ASystems.begin(), ASystems.end(), Drives->List[static_cast<size_t>(I)].FileSystem) !=
                ASystems.end())
                return I;
        return -1;
    }

    // The request and the edit permission are set before PrepareInfo, and the dialog is shown
    // last. It has no Qt parent, so the returned pointer is its only owner. It is shown without a
    // modal loop, which lets the test go on working with it. A failed PrepareInfo is recorded, but
    // the dialog is still returned.
    static std::unique_ptr<TfProperties> Open(const TPropertiesInfo& AInfo, bool ACanEdit = true)
    {
        auto Dialog = std::make_unique<TfProperties>(nullptr);
        Dialog->SetPropertiesInfo(AInfo);
        Dialog->SetCanEdit(ACanEdit);
        EXPECT_TRUE(Dialog->PrepareInfo(false));
        Dialog->show();
        return Dialog;
    }

    // The request holds a pointer into Drives->List, not a copy, so a test sees what the dialog
    // writes. ANumber must be a valid index: -1 would turn into a huge size_t, which is why
    // callers assert it is at least 0 first.
    static TPropertiesInfo DriveRequest(int32_t ANumber)
    {
        TPropertiesInfo Info;
        Info.PropertiesObject = poDrive;
        Info.DriveInfo = &Drives->List[static_cast<size_t>(ANumber)];
        return Info;
    }

    // With VELMORA_SCREENSHOTS set, every tab of the dialog is saved there for a person to look at.
    static void Shots(TfProperties& ADialog, const std::string& AName)
    {
        const char* Folder = std::getenv("VELMORA_SCREENSHOTS");
        if (Folder == nullptr)
            return;
        for (int I = 0; I < ADialog.tcMain->count(); ++I) {
            ADialog.tcMain->setCurrentIndex(I);
            // The newly chosen tab gets its pending layout and paint events handled before the
            // picture is taken.
            QApplication::processEvents();
            ADialog.grab().save(QString::fromStdString(std::string(Folder) + "/properties-" + AName + "-" +
                                                       std::to_string(I) + ".png"));
        }
        // With screenshots on, the current tab is the first one afterwards; with them off it is
        // untouched. A test that depends on a certain page must therefore select it after this
        // call.
        ADialog.tcMain->setCurrentIndex(0);
    }

    // Gives the first capture group of the first match as a number, or -1 without a match. For
    // "Block size: 4096" and the ext4 cluster pattern it gives 4096. The caller asserts that each
    // value is above 0, so a report whose wording has changed fails with its text instead of
    // comparing against -1.
    static int64_t Field(const std::string& AText, const std::string& APattern)
    {
        std::smatch Match;
        if (!std::regex_search(AText, Match, std::regex(APattern)))
            return -1;
        return std::stoll(Match[1]);
    }
};

// A preview service that keeps the details handler and the requests.
class TDetailsPreview : public TFakePreview
{
public:
    // Keeping the handler lets the test deliver details itself, at a moment and for a file number
    // of its choice. An empty Handler later shows that the dialog took it back.
    void SetOnDetailsReceived(TOnDetailsReceived AHandler) override { Handler = std::move(AHandler); }
    // Only notes the request and answers nothing, so no details arrive until the test calls
    // Handler.
    void GetDetails(int32_t AFileIndex) override { Requests.push_back(AFileIndex); }
    TOnDetailsReceived Handler;
    std::vector<int32_t> Requests;
};

} // namespace

// Each case takes the sector size, cluster size and volume size from an independent tool and
// expects the logical drive page to show the same geometry.
TEST_F(TPropertiesTest, VolumeGeometryEqualsTheTools)
{
    struct TCase
    {
        const char* Image;
        std::vector<TFileSystem> Systems;
        const char* Tool;
        // The %s is replaced by the image path, and the quotes around it keep a path with spaces
        // in one piece.
        const char* Command;
        // Patterns of the tool's report: sector size, cluster size, the volume's size in clusters.
        const char* SectorPattern;
        const char* ClusterPattern;
        const char* CountPattern;
        // True when the tool counts sectors, which can be compared exactly. False when it counts
        // clusters, where only a range of sectors can be checked.
        bool CountInSectors;
    };
    const TCase Cases[] = {
        {"ext4-4k",
         {fsExt4},
         "dumpe2fs",
         "dumpe2fs -h '%s' 2>/dev/null",
         nullptr,
         R"(Block size:\s+(\d+))",
         R"(Block count:\s+(\d+))",
         false},
        {"fat32-tree",
         {fsFAT32},
         "fsck.fat",
         "fsck.fat -n -v '%s'",
         R"((\d+) bytes per logical sector)",
         R"((\d+) bytes per cluster)",
         R"((\d+) sectors total)",
         true},
        {"ntfs",
         {fsNTFS},
         "ntfsinfo",
         "ntfsinfo -m -f '%s'",
         R"(Sector Size: (\d+))",
         R"(Cluster Size: (\d+))",
         R"(Volume Size in Clusters: (\d+))",
         false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Image);
        // A missing tool skips just this case on a developer's machine but fails the test on CI,
        // where a silent skip would hide lost coverage.
        if (FindTool(Case.Tool).empty()) {
            if (IsCI())
                ADD_FAILURE() << Case.Tool << " is missing";
            continue;
        }
        const TFixtureImage Image = FindFixtureImage(Case.Image);
        // An image that could not be made because of an error fails everywhere; one that was
        // merely skipped fails only on CI.
        if (!Image.SkipReason.empty() || !Image.Error.empty() || Image.Image.empty()) {
            if (IsCI() || !Image.Error.empty())
                ADD_FAILURE() << Case.Image << ": " << Image.SkipReason << Image.Error;
            continue;
        }
        std::string Report;
        ASSERT_EQ(RunCommand(FormatText(Case.Command, {Image.Image.string()}), &Report), 0) << Report;
        // The dumpe2fs case has no sector pattern, so 512 is taken. With 4096-byte blocks the page
        // then has to show 4096 / 512 = 8 sectors per cluster.
        const int64_t Sector = Case.SectorPattern ? Field(Report, Case.SectorPattern) : 512;
        const int64_t Cluster = Field(Report, Case.ClusterPattern);
        const int64_t Count = Field(Report, Case.CountPattern);
        ASSERT_GT(Sector, 0) << Report;
        ASSERT_GT(Cluster, 0) << Report;
        ASSERT_GT(Count, 0) << Report;
        const int32_t Number = MountVolume(Image.Image, Case.Systems);
        ASSERT_GE(Number, 0);
        auto Dialog = Open(DriveRequest(Number));
        EXPECT_EQ(Dialog->tcMain->currentWidget(), Dialog->tiHardDrive);
        EXPECT_EQ(ComboValue(Dialog->cmbHardBytesPerSector, -1), Sector);
        EXPECT_EQ(ComboValue(Dialog->cmbHardSectorsPerCluster, -1), Cluster / Sector);
        // The image holds the bare volume without a partition table, so it starts at sector 0.
        EXPECT_EQ(Dialog->edHardFirstSector->text().toStdString(), FormatNumber(0));
        EXPECT_EQ(Dialog->edHardClusterSize->text().toStdString(), GetSizeWithBytesCaption(Cluster));
        int64_t Shown = 0;
        // Cuts the thousands separator out of a formatted 1000. "1,000" has 5 characters, so
        // substr(1, 1) gives ","; "1000" gives substr(1, 0), an empty string. A separator of
        // several bytes comes out whole, since only the leading "1" and the three zeros are left
        // off.
        const std::string Separator = FormatNumber(1000).substr(1, FormatNumber(1000).size() - 4);
        std::string Text = Dialog->edHardSectorsCount->text().toStdString();
        // An empty separator must not enter the loop: find would return 0 each time, erase would
        // remove nothing, and the loop would never end.
        if (!Separator.empty())
            for (size_t At = Text.find(Separator); At != std::string::npos; At = Text.find(Separator))
                Text.erase(At, Separator.size());
        Shown = std::stoll(Text);
        if (Case.CountInSectors) {
            EXPECT_EQ(Shown, Count);
        } else {
            // The volume's sectors hold its clusters; NTFS keeps the backup boot sector past them.
            EXPECT_GE(Shown, Count * (Cluster / Sector));
            // At most one cluster more than the tool's count is allowed. With 8 sectors per
            // cluster and 1,000 clusters, a count from 8,000 to 8,008 passes.
            EXPECT_LE(Shown, (Count + 1) * (Cluster / Sector));
        }
        Shots(*Dialog, Case.Image);
    }
}

// The page splits the ext4 block size into sector size times sectors per cluster, and OK stores
// the product. The test goes from 512 * 8 = 4096 to 4096 * 8 = 32768 and back through Reset.
TEST_F(TPropertiesTest, Ext4ClusterChoiceOkReopenAndReset)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ext4-4k");
    const int32_t Number = MountVolume(Image, {fsExt4});
    ASSERT_GE(Number, 0);
    TDriveInfo& Drive = Drives->List[static_cast<size_t>(Number)];
    // The starting values must differ from the ones chosen below, or the checks after OK would
    // pass without anything being written.
    ASSERT_EQ(Drive.ExtXInfo.BlockSize, 4096u);
    ASSERT_EQ(Drive.BytesPerSector, 512);
    {
        auto Dialog = Open(DriveRequest(Number));
        // Filling the controls while opening must not count as an edit.
        EXPECT_FALSE(Dialog->PropertiesChanged());
        ASSERT_TRUE(SelectComboValue(Dialog->cmbHardBytesPerSector, 4096));
        ASSERT_TRUE(SelectComboValue(Dialog->cmbHardSectorsPerCluster, 8));
        EXPECT_TRUE(Dialog->PropertiesChanged());
        // The size shown follows the two lists at once, before OK has stored anything: 4096 * 8 =
        // 32768.
        EXPECT_EQ(Dialog->edHardClusterSize->text().toStdString(), GetSizeWithBytesCaption(32768));
        Dialog->btnOk->click();
        EXPECT_EQ(Dialog->result(), QDialog::Accepted);
    }
    EXPECT_EQ(Drive.ExtXInfo.BlockSize, 32768u);
    EXPECT_EQ(Drive.BytesPerSector, 4096);
    {
        auto Dialog = Open(DriveRequest(Number));
        // The reopened page derives this from the record: 32768 / 4096 = 8.
        EXPECT_EQ(ComboValue(Dialog->cmbHardSectorsPerCluster, -1), 8);
        EXPECT_EQ(ComboValue(Dialog->cmbHardBytesPerSector, -1), 4096);
        Dialog->actResetExecute();
        // Reset shows the defaults and leaves the record alone; OK writes them.
        EXPECT_EQ(ComboValue(Dialog->cmbHardBytesPerSector, -1), 512);
        EXPECT_EQ(ComboValue(Dialog->cmbHardSectorsPerCluster, -1), 8);
        EXPECT_EQ(Drive.ExtXInfo.BlockSize, 32768u);
        Dialog->btnOk->click();
        EXPECT_EQ(Dialog->result(), QDialog::Accepted);
    }
    EXPECT_EQ(Drive.ExtXInfo.BlockSize, 4096u);
    EXPECT_EQ(Drive.BytesPerSector, 512);
}

// The ReiserFS block size is 16 bits wide: a product of sectors per block and sector size above
// 65,535 keeps the record's value; one that fits is stored.
TEST_F(TPropertiesTest, BlockSizesThatDoNotFitAreNotWritten)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ext4-4k");
    const int32_t Number = MountVolume(Image, {fsExt4});
    ASSERT_GE(Number, 0);
    TDriveInfo& Drive = Drives->List[static_cast<size_t>(Number)];
    struct TCase
    {
        int64_t BytesPerSector;
        int64_t SectorsPerBlock;
        uint16_t Stored;
    };
    // 4096 * 32 = 131072 and 4096 * 16 = 65536 are both above 65,535, so the 0 put into the record
    // beforehand stays. 4096 * 8 = 32768 fits and is stored.
    const TCase Cases[] = {{4096, 32, 0}, {4096, 16, 0}, {4096, 8, 32768}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.SectorsPerBlock);
        // OK in the previous round left ReiserFS and a 4096-byte sector in the record, so each
        // round starts again from the same state.
        Drive.FileSystem = fsExt4;
        Drive.BytesPerSector = 512;
        Drive.ReiserFSInfo.BlockSize = 0;
        auto Dialog = Open(DriveRequest(Number));
        ASSERT_TRUE(SelectComboValue(Dialog->cmbHardFileSystem, fsReiserFS));
        ASSERT_TRUE(SelectComboValue(Dialog->cmbHardBytesPerSector, Case.BytesPerSector));
        ASSERT_TRUE(SelectComboValue(Dialog->cmbHardSectorsPerCluster, Case.SectorsPerBlock));
        Dialog->btnOk->click();
        // The file system is taken over even when the block size is not: a size that does not fit
        // holds back only itself.
        EXPECT_EQ(Drive.FileSystem, fsReiserFS);
        EXPECT_EQ(Drive.ReiserFSInfo.BlockSize, Case.Stored);
    }
    Drive.FileSystem = fsExt4;
    Drive.BytesPerSector = 512;
}

// The two kinds of refusal differ. While a job runs, OK leaves the dialog unaccepted and shows one
// message. A sector range that does not fit the disk lets the dialog close without a message, but
// the record keeps its old first sector and count.
TEST_F(TPropertiesTest, EditsRefusedWhileAJobRunsAndGeometryBeyondTheDisk)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    const int32_t Disk = Drives->Mount(Image.string(), false);
    ASSERT_GE(Disk, 0);
    int32_t Number = -1;
    // There is no break, so the last FAT32 entry is the one used.
    for (int32_t I = 0; I < Drives->Count(); ++I)
        if (Drives->List[static_cast<size_t>(I)].FileSystem == fsFAT32)
            Number = I;
    ASSERT_GE(Number, 0) << "the FAT32 partition of the disk";
    TDriveInfo& Drive = Drives->List[static_cast<size_t>(Number)];
    // A copy, not a reference, because it has to keep the old values while the dialog works on the
    // record.
    const TDriveInfo Before = Drive;
    const int64_t DiskSectors = Drives->GetSize(Disk) / 512;
    struct TCase
    {
        const char* Name;
        bool Job;
        const char* FirstSector;
        const char* SectorsCount;
        bool Accepted;
    };
    // On a disk of 1,000 sectors with the volume starting at sector 100, 900 sectors fit (100 to
    // 999) and 901 is the first count too many. Both strings are named variables because the table
    // keeps a pointer to the text of Beyond, which must live as long as the table.
    const std::string Beyond = std::to_string(DiskSectors - Before.FirstSector + 1);
    const std::string Fits = std::to_string(DiskSectors - Before.FirstSector);
    const TCase Cases[] = {
        {"an edit while a job runs", true, nullptr, "100", false},
        {"a zero count", false, nullptr, "0", true},
        {"a count one sector beyond the disk", false, nullptr, Beyond.c_str(), true},
        {"a first sector beyond the disk", false, "999999999999", nullptr, true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        auto Dialog = Open(DriveRequest(Number));
        std::vector<QString> Messages;
        Dialog->OnShowMessage = [&Messages](const QString& AText) { Messages.push_back(AText); };
        // Raised only after the dialog is open and lowered right after the click, so just the
        // edits and OK meet a running job.
        ContinueAnalyse = Case.Job;
        if (Case.FirstSector)
            Dialog->edHardFirstSector->setText(QString::fromLatin1(Case.FirstSector));
        if (Case.SectorsCount)
            Dialog->edHardSectorsCount->setText(QString::fromLatin1(Case.SectorsCount));
        // Picking a file system is an edit too.
        ASSERT_TRUE(SelectComboValue(Dialog->cmbHardFileSystem, fsFAT16));
        Dialog->btnOk->click();
        ContinueAnalyse = false;
        EXPECT_EQ(Dialog->result() == QDialog::Accepted, Case.Accepted);
        // A refusal gives exactly one message; an accepted dialog gives none, even though the
        // range was not taken over.
        EXPECT_EQ(Messages.size(), Case.Accepted ? 0u : 1u);
        EXPECT_EQ(Drive.FirstSector, Before.FirstSector);
        EXPECT_EQ(Drive.SectorsCount, Before.SectorsCount);
        // An accepted dialog may have written the FAT16 picked above, so the next case gets the
        // original file system back.
        Drive.FileSystem = Before.FileSystem;
    }
    // The last sector of the disk is still inside it.
    auto Dialog = Open(DriveRequest(Number));
    Dialog->edHardSectorsCount->setText(QString::fromStdString(Fits));
    Dialog->btnOk->click();
    EXPECT_EQ(Drive.SectorsCount, DiskSectors - Before.FirstSector);
}

// Takes an array through a change of level, a change of member order and a change of member size,
// with Reset and OK after each. The record shows whether the layout was stored, and comparing the
// array's sectors with the source disk shows whether the layout is the right one.
TEST_F(TPropertiesTest, RaidPageLayoutMembersAndReset)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("cmp");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    TTempDir Folder;
    // Level 5, four members and 65536-byte blocks given here must agree with Layout below, or the
    // array would not read back as the source disk. Shell's result has to be empty for the split
    // to count as done.
    const std::string Made = RaidTest::Shell(
        RaidTest::Python((SourceDir() / "tests" / "fixtures" / "raid-md.py").c_str()) + " --image " +
        RaidTest::Quoted(Image) + " " + RaidTest::Quoted(Folder.Path()) + " m md:5:2 -n 4 -c 65536 --rows 0");
    ASSERT_EQ(Made, "");
    std::vector<fs::path> Files;
    int64_t MemberBytes = 0;
    {
        std::ifstream Manifest(Folder.Path() / "m.txt");
        std::string Word;
        int64_t Sectors = 0;
        // The word "sectors" is followed by one number. Any other first word starts a member entry
        // of index, file name, offset and size. MemberBytes keeps the size of the last entry and
        // is then used for all four members, so they are taken to be equally long.
        while (Manifest >> Word) {
            if (Word == "sectors") {
                Manifest >> Sectors;
                continue;
            }
            int32_t Index = 0;
            std::string File;
            int64_t Offset = 0;
            Manifest >> Index >> File >> Offset >> MemberBytes;
            Files.push_back(Folder.Path() / File);
        }
    }
    ASSERT_EQ(Files.size(), 4u);
    const std::vector<int32_t> Numbers = RaidTest::MountQuietly(Files);
    TRaidInfo Layout;
    Raid->ClearInfo(Layout);
    Layout.RaidType = rt5;
    Layout.BlockOrder = rboLeftSynchronous;
    Layout.BlockSize = 65536;
    // The order of this list is the order of the members in the array, so it has to follow the
    // manifest.
    for (const int32_t Number : Numbers)
        Layout.Disks.push_back({false, Number, 0, MemberBytes});
    const int32_t Array = Drives->CreateRaidPhysical(Layout, false);
    ASSERT_GE(Array, 0);
    TDriveInfo& Drive = Drives->List[static_cast<size_t>(Array)];
    // Reset takes its values from here, so the good layout is saved before the first dialog
    // changes RaidInfo.
    Drive.DefaultRaidInfo = Drive.RaidInfo;
    const fs::path Dump = Folder.Path() / "dump.img";
    // The first 8 MiB: the partition table and the start of the ext4 volume, many stripes.
    const int64_t SourceSectors = std::min<int64_t>(16384, static_cast<int64_t>(fs::file_size(Image)) / 512);
    // Reads through the array with whatever layout the record has at the moment of the call, so
    // the same lambda can check the state after each dialog.
    auto DumpEqualsSource = [&]() {
        TBytes Buffer(static_cast<size_t>(SourceSectors) * 512);
        General->ReadSectors(&Drive, 0, SourceSectors, Buffer.data(), true);
        // The stream is a temporary that is closed at the end of this statement, so the whole file
        // is on disk before cmp opens it.
        std::ofstream(Dump, std::ios::binary)
            .write(reinterpret_cast<const char*>(Buffer.data()), static_cast<std::streamsize>(Buffer.size()));
        return RunCommand("cmp -s -n " + std::to_string(SourceSectors * 512) + " " + RaidTest::Quoted(Dump) + " " +
                          RaidTest::Quoted(Image)) == 0;
    };
    ASSERT_TRUE(DumpEqualsSource()) << "the array reads the disk it was cut from";
    const int64_t Raid5Sectors = Drive.SectorsCount;

    {
        auto Dialog = Open(DriveRequest(Array));
        ASSERT_GE(Dialog->tcMain->indexOf(Dialog->tiRaid), 0);
        EXPECT_EQ(ComboValue(Dialog->cmbRaidType, -1), rt5);
        EXPECT_EQ(ComboValue(Dialog->cmbRaidBlockOrder, -1), rboLeftSynchronous);
        EXPECT_EQ(ComboValue(Dialog->cmbRaidBlockSize, -1), 65536);
        EXPECT_EQ(Dialog->fvRaidDrives->topLevelItemCount(), 4);
        Shots(*Dialog, "raid");
        ASSERT_TRUE(SelectComboValue(Dialog->cmbRaidType, rt0));
        Dialog->btnOk->click();
        ASSERT_EQ(Dialog->result(), QDialog::Accepted);
    }
    EXPECT_EQ(Drive.RaidInfo.RaidType, rt0);
    EXPECT_EQ(Drive.SectorsCount, Raid->GetSize(Drive.RaidInfo) / 512) << "the size follows the new level";
    // RAID 5 gives one member's worth of space to parity and RAID 0 gives none, so an unchanged
    // count would mean the size was not recalculated.
    EXPECT_NE(Drive.SectorsCount, Raid5Sectors);

    // Back to RAID 5 through Reset, then member 2 one place up.
    {
        auto Dialog = Open(DriveRequest(Array));
        Dialog->tcMain->setCurrentWidget(Dialog->tiRaid);
        Dialog->actResetExecute();
        // The record held RAID 0 when this dialog opened, so RAID 5 can only come from the saved
        // defaults.
        EXPECT_EQ(ComboValue(Dialog->cmbRaidType, -1), rt5);
        Dialog->fvRaidDrives->topLevelItem(2)->setSelected(true);
        ASSERT_TRUE(Dialog->actRaidUp->isEnabled());
        Dialog->actRaidUpExecute();
        // The order 0, 1, 2, 3 has become 0, 2, 1, 3, so the second place now holds the drive that
        // was third.
        EXPECT_EQ(Dialog->RaidDisks()[1].DriveNumber, Numbers[2]);
        Dialog->btnOk->click();
        ASSERT_EQ(Dialog->result(), QDialog::Accepted);
    }
    // Swapping equally long members leaves the size alone, so only the comparison of the contents
    // below can reveal the move.
    EXPECT_EQ(Drive.SectorsCount, Raid5Sectors);
    EXPECT_FALSE(DumpEqualsSource()) << "members out of order";
    {
        auto Dialog = Open(DriveRequest(Array));
        Dialog->tcMain->setCurrentWidget(Dialog->tiRaid);
        Dialog->actResetExecute();
        Dialog->btnOk->click();
        ASSERT_EQ(Dialog->result(), QDialog::Accepted);
    }
    EXPECT_TRUE(DumpEqualsSource());

    // A member's size edited through the member options shrinks the array; Reset and OK restore it.
    {
        auto Dialog = Open(DriveRequest(Array));
        // Answers in place of the member options window. It receives the member's current offset
        // and size by reference, changes the size, and returns true to have the change taken over.
        Dialog->OnRaidDiskOptions = [MemberBytes](int32_t, int64_t& AOffset, int64_t& ASize) {
            EXPECT_EQ(AOffset, 0);
            EXPECT_EQ(ASize, MemberBytes);
            ASize = MemberBytes / 2;
            return true;
        };
        Dialog->fvRaidDrives->topLevelItem(0)->setSelected(true);
        ASSERT_TRUE(Dialog->actRaidEdit->isEnabled());
        Dialog->actRaidEditExecute();
        EXPECT_TRUE(Dialog->PropertiesChanged());
        Dialog->btnOk->click();
    }
    EXPECT_EQ(Drive.RaidInfo.Disks[0].Size, MemberBytes / 2);
    EXPECT_EQ(Drive.SectorsCount, Raid->GetSize(Drive.RaidInfo) / 512);
    // Halving one member has to cost capacity even though the other three keep their full size.
    EXPECT_LT(Drive.SectorsCount, Raid5Sectors);
    {
        auto Dialog = Open(DriveRequest(Array));
        Dialog->tcMain->setCurrentWidget(Dialog->tiRaid);
        Dialog->actResetExecute();
        Dialog->btnOk->click();
    }
    EXPECT_EQ(Drive.SectorsCount, Raid5Sectors);
}

// Follows one file of an analysed NTFS volume through the dialog: its streams are listed, saved
// and sorted, its details arrive from a fake preview service, and its size is edited.
TEST_F(TPropertiesTest, NtfsStreamsSavedAndDetailsDelivered)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ntfs");
    const int32_t Number = MountVolume(Image, {fsNTFS});
    ASSERT_GE(Number, 0);
    // The flag is on only while the analysis fills Files->List. It has to be off again before the
    // dialog opens, or the dialog would see a running job.
    ContinueAnalyse = true;
    General->AnalyseSystem(Number);
    ContinueAnalyse = false;
    int32_t FileNumber = -1;
    for (int64_t I = 0; I < static_cast<int64_t>(Files->List.size()); ++I) {
        const TFile& File = Files->List[static_cast<size_t>(I)];
        // The name alone is not enough: a deleted file or a file of another drive may carry it
        // too. If several entries match, the last one is used.
        if (File.FileInfo.strName == "a.txt" && !File.FileInfo.blnDeleted && File.FileInfo.aDriveNumber == Number)
            FileNumber = static_cast<int32_t>(I);
    }
    ASSERT_GE(FileNumber, 0) << "docs/a.txt";
    // Declared before the dialog and so destroyed after it, because the dialog gives back its
    // handler when it goes away.
    TDetailsPreview Preview;
    // Set before Open, since the dialog registers its handler and asks for the details while it is
    // being opened.
    Services.Preview = &Preview;
    TPropertiesInfo Info;
    Info.PropertiesObject = poFile;
    Info.DriveInfo = &Drives->List[static_cast<size_t>(Number)];
    Info.FileNumber = FileNumber;
    Info.Location = "/docs";
    auto Dialog = Open(Info);
    ASSERT_GE(Dialog->tcMain->indexOf(Dialog->tiAds), 0) << "the Data Streams tab";
    QTreeWidgetItem* Secret = nullptr;
    for (int I = 0; I < Dialog->fvAds->topLevelItemCount(); ++I)
        if (Dialog->fvAds->topLevelItem(I)->text(1) == QStringLiteral("secret"))
            Secret = Dialog->fvAds->topLevelItem(I);
    ASSERT_NE(Secret, nullptr);
    Shots(*Dialog, "ntfs-file");

    // Save writes exactly the stream that went in.
    TTempDir Folder;
    const fs::path Target = Folder.Path() / "secret.dat";
    // Supplies the target path, so the save runs without a file window waiting for a user.
    Dialog->OnAskSaveName = [&Target] { return QString::fromStdString(Target.string()); };
    Dialog->tcMain->setCurrentWidget(Dialog->tiAds);
    Secret->setSelected(true);
    Dialog->activateWindow();
    Dialog->fvAds->setFocus();
    // A widget has the focus only once its window is active, which can take a few turns of the
    // event loop, so the test waits instead of checking once.
    ASSERT_TRUE(WaitUntil([&] { return Dialog->fvAds->hasFocus(); }));
    std::vector<QString> Messages;
    Dialog->OnShowMessage = [&Messages](const QString& AText) { Messages.push_back(AText); };
    Dialog->actAdsSaveExecute();
    EXPECT_EQ(Messages, std::vector<QString>{QStringLiteral("The data stream was saved.")});
    ASSERT_TRUE(fs::exists(Target));
    // The expected bytes lie beside the image in a folder with the suffix ".streams", in a file
    // named after the path and the stream.
    EXPECT_EQ(RaidTest::ReadWhole(Target),
              RaidTest::ReadWhole(fs::path(Image.string() + ".streams") / "docs_a.txt:secret"));

    // With the system attributes the list grows; a header click sorts by size, a second reverses.
    const int UserStreams = Dialog->fvAds->topLevelItemCount();
    Dialog->cbAdsSystem->setChecked(true);
    EXPECT_GT(Dialog->fvAds->topLevelItemCount(), UserStreams);
    // Collects the sizes in the order of the rows on screen. Each row carries its index into Ads()
    // in the user data of column 0, so the sizes stay right whatever order the rows are in.
    auto Sizes = [&Dialog] {
        std::vector<int64_t> Result;
        for (int I = 0; I < Dialog->fvAds->topLevelItemCount(); ++I)
            Result.push_back(Dialog->Ads()[Dialog->fvAds->topLevelItem(I)->data(0, Qt::UserRole).toInt()].aSize);
        return Result;
    };
    // Emitting the header's signal stands in for a mouse click on the size column.
    emit Dialog->fvAds->header()->sectionClicked(2);
    std::vector<int64_t> Ascending = Sizes();
    EXPECT_TRUE(std::is_sorted(Ascending.begin(), Ascending.end()));
    emit Dialog->fvAds->header()->sectionClicked(2);
    std::vector<int64_t> Descending = Sizes();
    // Sorted when read from the back means descending, and streams of equal size may stand next to
    // each other.
    EXPECT_TRUE(std::is_sorted(Descending.rbegin(), Descending.rend()));
    emit Dialog->fvAds->header()->sectionClicked(0);
    Dialog->cbAdsSystem->setChecked(false);
    EXPECT_EQ(Dialog->fvAds->topLevelItemCount(), UserStreams);

    // Details: the file's own group, the delivered groups before it; an older request's delivery
    // and one for another file change nothing.
    ASSERT_EQ(Preview.Requests, std::vector<int32_t>{FileNumber});
    ASSERT_TRUE(Preview.Handler);
    // A copy of the rows before any delivery, used below to recognise the file's own group after
    // the others are added.
    const TDetails Own = Dialog->DetailRows();
    ASSERT_EQ(Own.size(), 1u);
    EXPECT_EQ(Own[0].Items[0].Value, "a.txt");
    EXPECT_EQ(Own[0].Items[2].Value, "/docs");
    const TDetails Delivered = {{"Text", {{"Lines", "1"}}}};
    // A token one below the current one stands for an earlier request, so the delivery is dropped
    // even though the file number is right.
    Dialog->DetailsReceived(Dialog->DetailsToken() - 1, FileNumber, Delivered);
    // This one comes through the current handler but names another file. Had either delivery been
    // accepted, there would be two groups instead of one.
    Preview.Handler(FileNumber + 1, Delivered);
    EXPECT_EQ(Dialog->DetailRows().size(), 1u);
    Preview.Handler(FileNumber, Delivered);
    const TDetails Rows = Dialog->DetailRows();
    ASSERT_EQ(Rows.size(), 2u);
    EXPECT_EQ(Rows[0].Caption, "Text");
    EXPECT_EQ(Rows[1].Caption, Own[0].Caption);

    // A delivery after the dialog is gone reaches nothing.
    const TOnDetailsReceived Late = Preview.Handler;
    Dialog.reset();
    EXPECT_FALSE(Preview.Handler) << "the handler is taken back";
    Late(FileNumber, Delivered);

    // A size typed into the size editor, left with Escape, is written by OK.
    {
        auto Sized = Open(Info);
        ASSERT_TRUE(Sized->btnFileSize->isVisibleTo(Sized.get()));
        Sized->btnFileSize->click();
        ASSERT_TRUE(Sized->edFileSizeEdit->isVisibleTo(Sized.get()));
        Sized->edFileSizeEdit->setText(QStringLiteral("1234"));
        // A QDialog normally closes on Escape, so the editor has to handle the key itself. The
        // typed value must survive this, because OK is still to write it.
        QTest::keyClick(Sized->edFileSizeEdit, Qt::Key_Escape);
        EXPECT_FALSE(Sized->edFileSizeEdit->isVisibleTo(Sized.get()));
        EXPECT_TRUE(Sized->isVisible()) << "Escape leaves the editor, not the dialog";
        Sized->btnOk->click();
        EXPECT_EQ(Sized->result(), QDialog::Accepted);
    }
    EXPECT_EQ(Files->List[static_cast<size_t>(FileNumber)].FileInfo.aSize, 1234);
    // Preview is a local object, so the global pointer is cleared before it is destroyed.
    Services.Preview = nullptr;
}

// A stream that ntfscp wrote without a mount: listed by its name, and saved byte for byte as icat
// reads the attribute that fls names.
TEST_F(TPropertiesTest, StreamWrittenByNtfscpSavedAsIcatReadsIt)
{
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_TOOL("icat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ntfs-stream");
    std::string Listing;
    ASSERT_EQ(RunCommand("fls " + RaidTest::Quoted(Image), &Listing), 0) << Listing;
    std::smatch Match;
    // Picks the attribute address out of a line such as "r/r 64-128-3:", a tab and
    // "host.txt:secret", which gives "64-128-3". The last part tells this stream from the file's
    // other data attributes, so icat reads the named stream and not the main contents.
    ASSERT_TRUE(std::regex_search(Listing, Match, std::regex(R"(r/r (\d+-128-\d+):\thost\.txt:secret\n)"))) << Listing;
    TTempDir Folder;
    const fs::path Theirs = Folder.Path() / "icat.bin";
    ASSERT_EQ(RunCommand("icat " + RaidTest::Quoted(Image) + " " + Match[1].str() + " > " + RaidTest::Quoted(Theirs)),
              0);
    // Makes sure the reference is complete before it is used; two empty files would also compare
    // equal.
    ASSERT_EQ(fs::file_size(Theirs), 20000u);

    const int32_t Number = MountVolume(Image, {fsNTFS});
    ASSERT_GE(Number, 0);
    // Files->List is filled by the analysis, which needs the flag on; the dialog needs it off
    // again.
    ContinueAnalyse = true;
    General->AnalyseSystem(Number);
    ContinueAnalyse = false;
    int32_t FileNumber = -1;
    for (int64_t I = 0; I < static_cast<int64_t>(Files->List.size()); ++I) {
        const TFile& File = Files->List[static_cast<size_t>(I)];
        if (File.FileInfo.strName == "host.txt" && File.FileInfo.aDriveNumber == Number)
            FileNumber = static_cast<int32_t>(I);
    }
    ASSERT_GE(FileNumber, 0);
    TPropertiesInfo Info;
    Info.PropertiesObject = poFile;
    Info.DriveInfo = &Drives->List[static_cast<size_t>(Number)];
    Info.FileNumber = FileNumber;
    Info.Location = "/";
    auto Dialog = Open(Info);
    ASSERT_GE(Dialog->tcMain->indexOf(Dialog->tiAds), 0) << "the Data Streams tab";
    QTreeWidgetItem* Secret = nullptr;
    for (int I = 0; I < Dialog->fvAds->topLevelItemCount(); ++I)
        if (Dialog->fvAds->topLevelItem(I)->text(1) == QStringLiteral("secret"))
            Secret = Dialog->fvAds->topLevelItem(I);
    ASSERT_NE(Secret, nullptr);

    const fs::path Target = Folder.Path() / "secret.dat";
    Dialog->OnAskSaveName = [&Target] { return QString::fromStdString(Target.string()); };
    std::vector<QString> Messages;
    Dialog->OnShowMessage = [&Messages](const QString& AText) { Messages.push_back(AText); };
    Dialog->tcMain->setCurrentWidget(Dialog->tiAds);
    Secret->setSelected(true);
    Dialog->activateWindow();
    Dialog->fvAds->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return Dialog->fvAds->hasFocus(); }));
    Dialog->actAdsSaveExecute();
    EXPECT_EQ(Messages, std::vector<QString>{QStringLiteral("The data stream was saved.")});
    ASSERT_TRUE(fs::exists(Target));
    // Both sides were read from the same image, one by the dialog and one by icat, so they must
    // agree in every byte.
    EXPECT_EQ(RaidTest::ReadWhole(Target), RaidTest::ReadWhole(Theirs));
    Shots(*Dialog, "ntfscp-stream");
}

// Reset on the physical page shows the disk's defaults and leaves its record alone; OK writes
// what the page shows. On a volume's physical page Reset writes nothing either.
TEST_F(TPropertiesTest, PhysicalPageOkAndReset)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    const int32_t Disk = Drives->Mount(Image.string(), false);
    ASSERT_GE(Disk, 0);
    // The disk's own entry is used first; a volume on it follows in the second half.
    ASSERT_TRUE(Drives->IsPhysical(Disk));
    TDriveInfo& Record = Drives->List[static_cast<size_t>(Disk)];
    const int32_t DefaultSector = static_cast<int32_t>(Record.DefaultBytesPerSector);
    const int64_t DefaultCount = Record.DefaultSectorsCount;
    // The record has to start at its defaults. Otherwise the final comparison with them would not
    // show that Reset and OK brought them back.
    ASSERT_EQ(DefaultSector, 512);
    ASSERT_EQ(Record.BytesPerSector, DefaultSector);
    ASSERT_EQ(Record.SectorsCount, DefaultCount);
    {
        auto Dialog = Open(DriveRequest(Disk));
        ASSERT_EQ(Dialog->tcMain->currentWidget(), Dialog->tiPhysicalDrive);
        ASSERT_TRUE(Dialog->edPhysicalSectorsCount->isVisibleTo(Dialog.get()));
        Shots(*Dialog, "disk");
        ASSERT_TRUE(SelectComboValue(Dialog->cmbPhysicalBytesPerSector, 4096));
        Dialog->edPhysicalSectorsCount->setText(QStringLiteral("1000"));
        Dialog->btnOk->click();
        ASSERT_EQ(Dialog->result(), QDialog::Accepted);
    }
    EXPECT_EQ(Record.BytesPerSector, 4096);
    EXPECT_EQ(Record.SectorsCount, 1000);
    {
        auto Dialog = Open(DriveRequest(Disk));
        EXPECT_EQ(ComboValue(Dialog->cmbPhysicalBytesPerSector, -1), 4096);
        // The count was typed as plain "1000" but is shown formatted, so a reader of this field
        // has to cope with separators.
        EXPECT_EQ(Dialog->edPhysicalSectorsCount->text().toStdString(), FormatNumber(1000));
        Dialog->actResetExecute();
        EXPECT_EQ(Dialog->tcMain->currentWidget(), Dialog->tiPhysicalDrive);
        EXPECT_EQ(ComboValue(Dialog->cmbPhysicalBytesPerSector, -1), DefaultSector);
        EXPECT_EQ(Dialog->edPhysicalSectorsCount->text().toStdString(), FormatNumber(DefaultCount));
        // After Reset the page counts as unchanged although the record still holds 4096 and 1000.
        // OK must write the defaults all the same, as the checks after this dialog show, so this
        // result cannot decide whether OK has work to do.
        EXPECT_FALSE(Dialog->PropertiesChanged());
        EXPECT_EQ(Record.BytesPerSector, 4096) << "Reset alone writes nothing";
        EXPECT_EQ(Record.SectorsCount, 1000);
        Dialog->btnOk->click();
        ASSERT_EQ(Dialog->result(), QDialog::Accepted);
    }
    EXPECT_EQ(Record.BytesPerSector, DefaultSector);
    EXPECT_EQ(Record.SectorsCount, DefaultCount);

    // A volume of the disk: its physical page, Reset, Cancel.
    int32_t Volume = -1;
    for (int32_t I = 0; I < Drives->Count(); ++I)
        if (Drives->List[static_cast<size_t>(I)].FileSystem == fsFAT32)
            Volume = I;
    ASSERT_GE(Volume, 0);
    // One sector below the default makes the two distinguishable: Reset has to show the default
    // count while the record stays one lower.
    Record.SectorsCount = DefaultCount - 1;
    const TDriveInfo VolumeBefore = Drives->List[static_cast<size_t>(Volume)];
    {
        auto Dialog = Open(DriveRequest(Volume));
        ASSERT_GE(Dialog->tcMain->indexOf(Dialog->tiPhysicalDrive), 0);
        Shots(*Dialog, "disk-volume");
        Dialog->tcMain->setCurrentWidget(Dialog->tiPhysicalDrive);
        Dialog->actResetExecute();
        EXPECT_EQ(Dialog->edPhysicalSectorsCount->text().toStdString(), FormatNumber(DefaultCount));
        EXPECT_EQ(Record.SectorsCount, DefaultCount - 1);
        // Leaves the dialog as Cancel would, so neither the disk's record nor the volume's may
        // have changed afterwards.
        Dialog->reject();
    }
    EXPECT_EQ(Record.SectorsCount, DefaultCount - 1);
    EXPECT_EQ(Drives->List[static_cast<size_t>(Volume)].SectorsCount, VolumeBefore.SectorsCount);
    EXPECT_EQ(Drives->List[static_cast<size_t>(Volume)].FirstSector, VolumeBefore.FirstSector);
    Record.SectorsCount = DefaultCount;
}

// OK on the RAID page of a Storage Spaces drive and of an LVM volume: the segments' layouts take
// the new values; a Storage Spaces segment keeps its own members, LVM's first segment gets the
// whole new layout with members of its own, the further ones only the values.
TEST_F(TPropertiesTest, RaidPageCopiesTheLayoutIntoStorageSpacesAndLvmSegments)
{
    TTempDir Folder;
    std::vector<fs::path> Members;
    for (int I = 0; I < 4; ++I) {
        Members.push_back(Folder.Path() / ("member" + std::to_string(I) + ".img"));
        // Each member is 1,048,576 zero bytes. Only the layout records are checked here, so the
        // contents do not matter. The temporary string lives until the end of the statement, so
        // its data is valid for the whole write.
        std::ofstream(Members.back(), std::ios::binary).write(std::string(1 << 20, '\0').data(), 1 << 20);
    }
    const std::vector<int32_t> Numbers = RaidTest::MountQuietly(Members);
    TRaidInfo Layout;
    Raid->ClearInfo(Layout);
    Layout.RaidType = rt5;
    Layout.BlockOrder = rboLeftSynchronous;
    Layout.BlockSize = 65536;
    for (const int32_t Number : Numbers) {
        ASSERT_GE(Number, 0);
        Layout.Disks.push_back({false, Number, 0, 1 << 20});
    }
    for (const TDriveType Kind : {dtWSS, dtLVM}) {
        SCOPED_TRACE(Kind == dtWSS ? "Storage Spaces" : "LVM");
        // Each kind gets a fresh array over the same four mounted members, so nothing the first
        // round wrote reaches the second.
        const int32_t Array = Drives->CreateRaidPhysical(Layout, false);
        ASSERT_GE(Array, 0);
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(Array)];
        Drive.DefaultRaidInfo = Drive.RaidInfo;
        // Adding the type to an ordinary array is enough to make OK handle the segments of that
        // kind.
        Drive.DriveTypes.Include(Kind);
        TRaidInfo Segment = Layout;
        // Two members against the array's four: the length of a segment's list then tells whether
        // it was replaced.
        Segment.Disks.resize(2);
        if (Kind == dtWSS)
            Drive.WSSInfo.Segments = {{0, 1 << 20, Segment}, {1 << 20, 1 << 20, Segment}};
        else
            Drive.LVMInfo.Segments = {{0, 1 << 20, {}, Segment, {}}, {1 << 20, 1 << 20, {}, Segment, {}}};
        {
            auto Dialog = Open(DriveRequest(Array));
            Dialog->tcMain->setCurrentWidget(Dialog->tiRaid);
            ASSERT_TRUE(SelectComboValue(Dialog->cmbRaidBlockOrder, rboLeftAsynchronous));
            ASSERT_TRUE(SelectComboValue(Dialog->cmbRaidBlockSize, 32768));
            Dialog->btnOk->click();
            ASSERT_EQ(Dialog->result(), QDialog::Accepted);
        }
        EXPECT_EQ(Drive.RaidInfo.BlockOrder, rboLeftAsynchronous);
        EXPECT_EQ(Drive.RaidInfo.BlockSize, 32768);
        // Pointers to the layouts of either kind let one loop check both. They stay valid because
        // the segment lists are not changed any more.
        std::vector<TRaidInfo*> Layouts;
        if (Kind == dtWSS)
            for (TWSSSegment& Each : Drive.WSSInfo.Segments)
                Layouts.push_back(&Each.Raid);
        else
            for (TLVMSegment& Each : Drive.LVMInfo.Segments)
                Layouts.push_back(&Each.Raid);
        ASSERT_EQ(Layouts.size(), 2u);
        for (size_t I = 0; I < Layouts.size(); ++I) {
            SCOPED_TRACE(I);
            EXPECT_EQ(Layouts[I]->RaidType, rt5);
            EXPECT_EQ(Layouts[I]->BlockOrder, rboLeftAsynchronous);
            EXPECT_EQ(Layouts[I]->BlockSize, 32768);
            // For LVM, segment 0 has to end with 4 members and segment 1 with its former 2; for
            // Storage Spaces both keep 2.
            const bool Whole = Kind == dtLVM && I == 0;
            EXPECT_EQ(Layouts[I]->Disks.size(), Whole ? 4u : 2u);
            if (Whole) {
                // Different addresses mean separate storage, so a later change to the array's
                // members cannot reach into the segment.
                EXPECT_NE(Layouts[I]->Disks.data(), Drive.RaidInfo.Disks.data()) << "a list of its own";
            }
        }
        // Removes the array before the next kind creates its own; the member drives stay mounted
        // for it.
        Drives->Delete(Array);
    }
}
