// The smaller pages of the RAID constructor wizard: the welcome option, the method page with
// autodetected RAIDs, the member page (ticks, count, order, mounted disks), the vendor tree's
// ticks and the progress page's list, count and clock.
#include "uRaidProgress.h"
#include "uRaidSelectDrives.h"
#include "uRaidVendor.h"
#include "uRaidWelcome.h"

#include "RaidTestSupport.h"
#include "UiTestSupport.h"

#include "e_uDrives.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "e_uRaid.h"
#include "e_uRaidAutodetect.h"
#include "uFileView.h"
#include "uFunctions.h"
#include "uListBox.h"
#include "uRaidConfig.h"
#include "uTreeView.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>

#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace fs = std::filesystem;

namespace {

class TRaidPagesTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        ResetSelectDrivesSort();
    }

    // Mounted image files of the given sizes (MiB).
    std::vector<int32_t> MountDrives(const std::vector<int32_t>& ASizes)
    {
        std::vector<fs::path> Files;
        for (size_t I = 0; I < ASizes.size(); ++I) {
            Files.push_back(FFolder.Path() / ("disk" + std::to_string(FMounted++) + ".img"));
            std::ofstream(Files.back(), std::ios::binary) << std::string(size_t(ASizes[I]) * 1048576, '\0');
        }
        return RaidTest::MountQuietly(Files);
    }

    TTempDir FFolder;
    int32_t FMounted = 0;
};

TEST_F(TRaidPagesTest, WelcomeOptionChangesTheSettingAtOnce)
{
    MasterShowOnStartup = true;
    TfrmRaidWelcome Page;
    Page.PrepareInfo();
    EXPECT_TRUE(Page.cbShowOnStartup->isChecked());
    EXPECT_EQ(Page.cbShowOnStartup->text().toStdString(), "Show this wizard when the program starts");
    Page.cbShowOnStartup->setChecked(false);
    EXPECT_FALSE(MasterShowOnStartup);
}

TEST_F(TRaidPagesTest, MethodPageWithAndWithoutAutodetectedRaids)
{
    TfrmRaidAnalyseType Page;
    Page.SetRaidAnalyseType(ratBuildManual);
    Page.PrepareInfo();
    EXPECT_TRUE(Page.rbAutodetected->isHidden());
    EXPECT_TRUE(Page.laAutodetected->isHidden());
    EXPECT_EQ(Page.RaidAnalyseType(), ratBuildManual) << "the method chosen before stays";
    EXPECT_EQ(Page.AutodetectedRaid(), nullptr);

    // An autodetected RAID of size 0 in an unknown state, and one with a volume.
    TRaidInfo Layout;
    Raid->ClearInfo(Layout);
    Layout.RaidType = rt5;
    const int32_t Bare = Drives->CreateRaidPhysical(Layout, false);
    ASSERT_GE(Bare, 0);
    Drives->List[size_t(Bare)].ReceivedType = rtAutodetected;
    Page.PrepareInfo();
    EXPECT_FALSE(Page.rbAutodetected->isHidden());
    EXPECT_TRUE(Page.rbAutodetected->isChecked());
    EXPECT_EQ(Page.RaidAnalyseType(), ratAutodetected);
    ASSERT_EQ(Page.lbAutodetected->count(), 1);
    EXPECT_EQ(Page.AutodetectedRaid(), &Drives->List[size_t(Bare)].RaidInfo);
    ASSERT_EQ(Page.tvAutodetected->Count(), 1);
    EXPECT_EQ(Page.tvAutodetected->CustomItemByIndex(0)->Text().toStdString(), "RAID 5 ()");
    EXPECT_EQ(Page.tvAutodetected->CustomItemByIndex(0)->Count(), 0);
    EXPECT_EQ(Page.lblInfo->text().toStdString(), FormatText(Lang::RaidAnalyseType[9], {Lang::e_Controls[18]}));
}

TEST_F(TRaidPagesTest, MemberPageTicksCountAndOrder)
{
    TfrmRaidSelectDrives Page;
    bool Next = true;
    std::vector<std::string> Messages;
    Page.OnSetNextEnabled = [&Next](QObject*, bool AEnabled) { Next = AEnabled; };
    Page.OnShowMessage = [&Messages](const std::string& AText) { Messages.push_back(AText); };
    Page.PrepareInfo();
    EXPECT_EQ(Page.fvDisks->Count(), 0);
    EXPECT_EQ(Page.sbCount->value(), 2);
    EXPECT_FALSE(Next);

    const std::vector<int32_t> Disks = MountDrives({5, 1, 4, 2, 3});
    Page.PrepareInfo();
    EXPECT_EQ(Page.fvDisks->CheckedItems(), Disks);
    EXPECT_EQ(Page.sbCount->value(), 5);
    EXPECT_TRUE(Next);
    Page.sbCount->setValue(4);
    EXPECT_FALSE(Page.CanGoNext());
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0], "More disks are ticked than the RAID has. Tick no more than 4 disks.");

    // Three ticked, four members: one lost member at the end.
    Page.fvDisks->SetCheckedItems({Disks[0], Disks[2], Disks[4]});
    EXPECT_TRUE(Page.CanGoNext());
    TRaidDisks Members = Page.GetCheckedDisks(true);
    ASSERT_EQ(Members.size(), 4u);
    EXPECT_EQ(Members[0].DriveNumber, Disks[0]);
    EXPECT_EQ(Members[0].Size, 5 * 1048576);
    EXPECT_EQ(Members[3].DriveNumber, -1);
    EXPECT_EQ(Page.GetCheckedDisks(false).size(), 3u);
    // Sorting by size, largest first, is the member order the search gets.
    Page.ColumnClick(2);
    Page.ColumnClick(2);
    Members = Page.GetCheckedDisks(false);
    EXPECT_EQ(Members[0].DriveNumber, Disks[0]);
    EXPECT_EQ(Members[1].DriveNumber, Disks[2]);
    EXPECT_EQ(Members[2].DriveNumber, Disks[4]);
    // Going back and forward again ticks the unused disks again, under the same sort.
    Page.PrepareInfo();
    EXPECT_EQ(Page.fvDisks->CheckedCount(), 5);
    EXPECT_EQ(Page.GetCheckedDisks(false).front().DriveNumber, Disks[0]);
    // A RAID drive is never offered.
    TRaidInfo Layout;
    Raid->ClearInfo(Layout);
    Layout.RaidType = rt0;
    const int32_t Array = Drives->CreateRaidPhysical(Layout, false);
    const std::vector<int32_t> Offered = Page.Candidates();
    EXPECT_EQ(std::find(Offered.begin(), Offered.end(), Array), Offered.end());
}

TEST_F(TRaidPagesTest, MemberPageLeavesMountedDisksUnticked)
{
    // A disk whose device the mount table names (the table is the test's own).
    struct stat Status
    {};
    if (stat("/dev/loop0", &Status) != 0 || !S_ISBLK(Status.st_mode))
        GTEST_SKIP() << "no block device /dev/loop0 to stand for a disk";
    const fs::path Table = FFolder.Path() / "mountinfo";
    std::ofstream(Table) << "36 25 " << major(Status.st_rdev) << ":" << minor(Status.st_rdev)
                         << " / /mnt rw,relatime shared:1 - ext4 /dev/loop0 rw\n";
    TDriveInfo Drive;
    Drives->ClearInfo(Drive);
    Drive.Caption = "Disk";
    Drive.Drive = "/dev/loop0";
    Drive.DriveTypes = {dtPhysical};
    Drive.BytesPerSector = 512;
    Drive.SectorsCount = 2048;
    const int32_t Disk = Drives->Add(Drive, false);
    const std::vector<int32_t> Free = MountDrives({1});
    TfrmRaidSelectDrives Page;
    Drives->SystemPaths.MountInfo = (FFolder.Path() / "none").string();
    EXPECT_TRUE(Page.IsDiskUnused(Disk));
    Drives->SystemPaths.MountInfo = Table.string();
    EXPECT_FALSE(Page.IsDiskUnused(Disk));
    Page.PrepareInfo();
    EXPECT_EQ(Page.fvDisks->CheckedItems(), Free);
    EXPECT_EQ(Page.fvDisks->Count(), 2);
}

TEST_F(TRaidPagesTest, VendorTreeTicks)
{
    TfrmRaidVendor Page;
    bool Next = true;
    Page.OnSetNextEnabled = [&Next](QObject*, bool AEnabled) { Next = AEnabled; };
    Page.PrepareInfo();
    Page.PostInfo();
    ASSERT_GT(Page.tvMain->Count(), 1);
    // Nothing detected: nothing ticked.
    EXPECT_FALSE(Next);
    EXPECT_TRUE(Page.actSelectAll->isEnabled());
    EXPECT_TRUE(Page.actInvertSelection->isEnabled());
    EXPECT_TRUE(Page.actExpandAll->isEnabled());
    EXPECT_FALSE(Page.actClearSelection->isEnabled());
    EXPECT_FALSE(Page.actCollapseAll->isEnabled());
    EXPECT_TRUE(Page.GetCheckedRaids().empty());
    // The manufacturers stand sorted by name.
    for (int32_t I = 1; I < Page.tvMain->Count(); ++I)
        EXPECT_LE(Page.tvMain->CustomItemByIndex(I - 1)->Text().compare(Page.tvMain->CustomItemByIndex(I)->Text(),
                                                                        Qt::CaseInsensitive),
                  0);

    // A level with several sizes.
    TTreeViewItem* Vendor = nullptr;
    TTreeViewItem* Level = nullptr;
    for (int32_t V = 0; V < Page.tvMain->Count() && !Level; ++V)
        for (int32_t L = 0; L < Page.tvMain->CustomItemByIndex(V)->Count() && !Level; ++L)
            if (Page.tvMain->CustomItemByIndex(V)->CustomItemByIndex(L)->Count() > 2) {
                Vendor = Page.tvMain->CustomItemByIndex(V);
                Level = Vendor->CustomItemByIndex(L);
            }
    ASSERT_NE(Level, nullptr);
    TTreeViewItem* Size64 = nullptr;
    for (int32_t S = 0; S < Level->Count(); ++S)
        if (Level->CustomItemByIndex(S)->Text().toStdString() == GetSizeCaption(65536, 0))
            Size64 = Level->CustomItemByIndex(S);
    ASSERT_NE(Size64, nullptr) << "no 64 KB size";
    // One size of an unticked manufacturer: the size, its level and the manufacturer, no sibling.
    Page.SetNodeChecked(Size64, true);
    EXPECT_TRUE(Level->IsChecked());
    EXPECT_TRUE(Vendor->IsChecked());
    for (int32_t S = 0; S < Level->Count(); ++S)
        EXPECT_EQ(Level->CustomItemByIndex(S)->IsChecked(), Level->CustomItemByIndex(S) == Size64);
    EXPECT_TRUE(Next);
    const TRaidVendorTypes Rows = Page.GetCheckedRaids();
    ASSERT_EQ(Rows.size(), 1u);
    EXPECT_EQ(Rows[0].BlockSizes, (std::vector<int32_t>{65536}));
    // Unticking the last ticked size unticks the level and the manufacturer.
    Page.SetNodeChecked(Size64, false);
    EXPECT_FALSE(Level->IsChecked());
    EXPECT_FALSE(Vendor->IsChecked());
    EXPECT_FALSE(Next);
    // A click on the box of the manufacturer ticks its whole branch; Invert unticks it again.
    Vendor->SetChecked(true);
    for (int32_t S = 0; S < Level->Count(); ++S)
        EXPECT_TRUE(Level->CustomItemByIndex(S)->IsChecked());
    Page.actInvertSelectionExecute();
    EXPECT_FALSE(Vendor->IsChecked());
    EXPECT_FALSE(Level->CustomItemByIndex(0)->IsChecked());
    EXPECT_TRUE(Page.tvMain->CustomItemByIndex(Vendor == Page.tvMain->CustomItemByIndex(0) ? 1 : 0)->IsChecked());
    Page.actClearSelectionExecute();
    EXPECT_TRUE(Page.GetCheckedRaids().empty());
    Page.actSelectAllExecute();
    EXPECT_FALSE(Page.actSelectAll->isEnabled());
}

TEST_F(TRaidPagesTest, ProgressListCountAndClock)
{
    TfrmRaidProgress Page;
    int64_t Clock = 1000000;
    Page.SetClock([&Clock] { return Clock; });
    std::string Comment;
    Page.OnSetComments = [&Comment](QObject*, const std::string& AText) { Comment = AText; };
    // The delays of the list and the comment (a second) are not what is tested here.
    Page.tmrShowResult->setInterval(0);
    Page.tmrSetComments->setInterval(0);
    Page.PrepareInfo();
    EXPECT_EQ(Page.lblProgress->text().toStdString(), "0%");
    EXPECT_EQ(Page.lblFound->text().toStdString(), "Configurations found: 0");
    EXPECT_TRUE(Page.frmRaidConfig->isHidden());

    // A hidden variant: stored, not counted, the list stays hidden.
    TRaidFound Hidden;
    Raid->ClearInfo(Hidden.Info);
    Hidden.Info.RaidType = rt5;
    Hidden.Info.Status = rsBroken;
    Hidden.Info.Disks = {{false, -1, 0, 0}};
    Hidden.CanShow = false;
    Page.RaidFound({Hidden});
    EXPECT_EQ(Page.lblFound->text().toStdString(), "Configurations found: 0");
    EXPECT_EQ(Page.GetAllConfigs().size(), 1u);
    EXPECT_FALSE(Page.tmrShowResult->isActive());
    // A sound one: the list shows a second later, the comment changes.
    TRaidFound Good = Hidden;
    Good.Info.RaidType = rt0;
    Good.Info.Status = rsGood;
    Good.CanShow = true;
    Page.RaidFound({Good});
    EXPECT_TRUE(Page.tmrShowResult->isActive());
    EXPECT_TRUE(Page.frmRaidConfig->isHidden());
    ASSERT_TRUE(WaitUntil([&] { return !Page.frmRaidConfig->isHidden() && !Comment.empty(); }));
    EXPECT_EQ(Page.lblFound->text().toStdString(), "Configurations found: 1");
    EXPECT_EQ(Comment, Lang::RaidProgress[2]);
    // An equal report changes nothing.
    Page.RaidFound({Good});
    EXPECT_EQ(Page.GetAllConfigs().size(), 2u);

    // The bar never goes back; above 1 is 100 %.
    Page.ProgressChanged(0.5);
    Page.ProgressChanged(0.25);
    EXPECT_EQ(Page.pbMain->value(), 50);
    Page.ProgressChanged(7);
    EXPECT_EQ(Page.lblProgress->text().toStdString(), "100%");

    // Ten seconds of a question do not count.
    Clock += 3000;
    EXPECT_EQ(Page.ElapsedSeconds(), 3);
    Page.TimePause();
    Clock += 10000;
    EXPECT_EQ(Page.ElapsedSeconds(), 3);
    Page.TimeContinue();
    Clock += 2000;
    EXPECT_EQ(Page.ElapsedSeconds(), 5);
    Page.CloseInfo();
    EXPECT_FALSE(Page.tmrTime->isActive());
}

} // namespace
