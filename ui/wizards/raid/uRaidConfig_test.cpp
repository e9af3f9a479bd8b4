// The list of found configurations on the result page and on the progress page, from made-up
// reports of the search: the stored and pre-checked sets, broken items in red, "Show all variants",
// a better variant taking a worse one's place, the selection commands and Finish, and the tree and
// properties of the selected configuration. With VELMORA_SCREENSHOTS set the page is saved there.
#include "uRaidConfig.h"

#include "RecordingDiskTools.h"
#include "UiTestSupport.h"

#include "e_uDrives.h"
#include "e_uGlobals.h"
#include "e_uRaid.h"
#include "uFunctions.h"
#include "uListBox.h"
#include "uTreeView.h"

#include <QAction>
#include <QCheckBox>
#include <QListWidget>

namespace {

// The input from which Config builds one made-up configuration. The defaults give a good RAID 5
// with three members numbered -1, which the member list shows as "Missing disk". Tests copy a
// report and change only the fields that matter to the case.
struct TReport
{
    TRaidType Type = rt5;
    TRaidStatus Status = rsGood;
    int32_t Files = 10;
    double Score = 1;
    bool CanShow = true;
    int32_t BlockSize = 65536;
    std::vector<int32_t> Members{-1, -1, -1};
    int32_t Raids = 1;
};

// Each pass of the loop adds one entry to Result.Raids and one to Result.Files, so index R names
// the same RAID in both. A report with Raids = 2 therefore gives one configuration holding two
// RAIDs, not two configurations.
TRaidConfig Config(const TReport& AReport)
{
    TRaidConfig Result;
    for (int32_t R = 0; R < AReport.Raids; ++R) {
        TRaidFound Found;
        // Comes before the assignments to Info, so that whatever it resets cannot overwrite them.
        Raid->ClearInfo(Found.Info);
        Found.Info.RaidType = AReport.Type;
        Found.Info.Status = AReport.Status;
        Found.Info.BlockOrder = rboLeftSynchronous;
        Found.Info.BlockSize = AReport.BlockSize;
        // Numbers the RAIDs from 1 when they are Unraid, so two RAIDs of one configuration get 1
        // and 2 and differ in this field; other types get 0.
        Found.Info.UnraidDiskNumber = AReport.Type == rtUnraid ? R + 1 : 0;
        for (int32_t Number : AReport.Members)
            Found.Info.Disks.push_back({false, Number, 0, 1048576});
        Found.FilesFound = AReport.Files;
        Found.Recoverability = AReport.Score;
        Found.CanShow = AReport.CanShow;
        TDriveInfo Volume;
        Volume.Caption = "Volume";
        Volume.FileSystem = fsFAT32;
        Volume.BytesPerSector = 512;
        // 2048 sectors of 512 bytes are 1048576 bytes, the volume size that the tree test expects
        // in the item text.
        Volume.SectorsCount = 2048;
        Found.Drives.push_back(Volume);
        Result.Raids.push_back(Found);
        TFile Folder;
        Folder.ParentCluster = -8;
        Folder.FileInfo.strName = "empty";
        Folder.FileInfo.blnFolder = true;
        Folder.FileInfo.FirstCluster = 5;
        Folder.FileInfo.IconIndex = StandardIcons.FolderNormal;
        // The file starts as a copy of the folder and so keeps its ParentCluster: both are entries
        // of the same parent.
        TFile File = Folder;
        File.FileInfo.strName = "a.txt";
        File.FileInfo.blnFolder = false;
        File.FileInfo.FirstCluster = 6;
        File.FileInfo.IconIndex = StandardIcons.FileNormal;
        // One volume with two root entries. The file is deliberately put before the folder, so the
        // tree test can tell that the tree shows folders first.
        Result.Files.push_back({TFileArray{File, Folder}});
    }
    return Result;
}

class TRaidConfigTest : public TUiTest
{
protected:
    // The expected texts in the tests are literals, so the English texts must be loaded before a
    // page is built. Pointing the services at FTools turns the hex viewer and properties actions
    // into log entries that a test can count.
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        Services.DiskTools = &FTools;
    }

    // Builds a result page with one configuration per report, in the given order. The order
    // matters, as the tests address list items by position.
    std::unique_ptr<TfrmRaidResult> Open(const std::vector<TReport>& AReports)
    {
        auto Page = std::make_unique<TfrmRaidResult>();
        // Set before PrepareInfo, so that the enabling done while the list is first filled is
        // recorded too. The handler writes to the fixture, so a page must not outlive it; the
        // tests hold their pages in local variables.
        Page->OnSetNextEnabled = [this](QObject* ASender, bool AEnabled) {
            FSender = ASender;
            FNextEnabled = AEnabled;
        };
        Page->resize(876, 540);
        TRaidConfigs Configs;
        for (const TReport& Report : AReports)
            Configs.push_back(Config(Report));
        Page->PrepareInfo(Configs);
        Page->show();
        return Page;
    }

    // What the user sees of one list item. Red stands for the broken colour, which items of
    // unknown status get as well.
    struct TItem
    {
        std::string Text;
        bool Checked;
        bool Red;
    };
    // Reads the list widget itself rather than the stored configurations, so a wrong text, check
    // mark or colour shows up even when the store is right.
    static std::vector<TItem> Items(const TfrmRaidConfig& AFrame)
    {
        std::vector<TItem> Result;
        for (int I = 0; I < AFrame.lbConfig->count(); ++I) {
            const QListWidgetItem* Item = AFrame.lbConfig->item(I);
            Result.push_back({Item->text().toStdString(), Item->checkState() == Qt::Checked,
                              Item->foreground().color().rgba() == TfrmRaidConfig::cBrokenColor});
        }
        return Result;
    }
    static void ExpectItems(const TfrmRaidConfig& AFrame, const std::vector<TItem>& AExpected)
    {
        const std::vector<TItem> Shown = Items(AFrame);
        // Stops before the loop can index past the shorter list. The assertion leaves only this
        // helper; the calling test goes on.
        ASSERT_EQ(Shown.size(), AExpected.size());
        for (size_t I = 0; I < Shown.size(); ++I) {
            SCOPED_TRACE(I);
            EXPECT_EQ(Shown[I].Text, AExpected[I].Text);
            EXPECT_EQ(Shown[I].Checked, AExpected[I].Checked);
            EXPECT_EQ(Shown[I].Red, AExpected[I].Red);
        }
    }

    // Made anew for each test, so the counted log entries come from that test alone.
    TRecordingDiskTools FTools;
    QObject* FSender = nullptr;
    // Holds the last value reported by whichever page called the handler; two pages opened in one
    // test share it.
    bool FNextEnabled = false;
};

// The four reports differ in RAID type, so none counts as a variant of another and all four are
// listed. The two with 10 files are checked at first, even the broken one, while the two with 3
// files are not: the first checks follow the result, not the status.
TEST_F(TRaidConfigTest, PreCheckedSetBrokenItemsAndFinish)
{
    TReport Best;
    TReport Broken = Best;
    Broken.Type = rt0;
    Broken.Status = rsBroken;
    TReport Fewer = Best;
    Fewer.Type = rt6;
    Fewer.Files = 3;
    TReport Unknown = Fewer;
    Unknown.Type = rt1;
    Unknown.Status = rsUnknown;
    auto Page = Open({Fewer, Best, Broken, Unknown});
    TfrmRaidConfig& Frame = *Page->frmRaidConfig;
    ExpectItems(Frame, {{"Configuration 1 (RAID 6)", false, false},
                        {"Configuration 2 (RAID 5)", true, false},
                        {"Configuration 3 (RAID 0)", true, true},
                        {"Configuration 4 (RAID 1)", false, true}});
    // No report has CanShow = false, so there are no variants to offer and the option is hidden.
    EXPECT_TRUE(Frame.laShowAll->isHidden());
    // The first checked configuration is selected; Finish is enabled by the page itself.
    EXPECT_EQ(Frame.SelectedConfig(), 1);
    EXPECT_TRUE(FNextEnabled);
    EXPECT_EQ(FSender, Page.get());
    TRaidsFound Raids = Page->GetRaids();
    ASSERT_EQ(Raids.size(), 2u);
    EXPECT_EQ(Raids[0].Info.RaidType, rt5);
    EXPECT_EQ(Raids[1].Info.RaidType, rt0);

    Frame.actClearSelectionExecute();
    EXPECT_FALSE(FNextEnabled);
    EXPECT_TRUE(Page->GetRaids().empty());
    // With nothing checked the command has nothing left to clear.
    EXPECT_FALSE(Frame.actClearSelection->isEnabled());
    Frame.actSelectNormalExecute();
    ExpectItems(Frame, {{"Configuration 1 (RAID 6)", true, false},
                        {"Configuration 2 (RAID 5)", true, false},
                        {"Configuration 3 (RAID 0)", false, true},
                        {"Configuration 4 (RAID 1)", false, true}});
    // The checks already equal the non-broken set, so repeating the command would change nothing.
    EXPECT_FALSE(Frame.actSelectNormal->isEnabled());
    // The text follows the check mark of the selected item, here still index 1, "Configuration 2".
    // Executing the action toggles that mark and the text changes with it.
    EXPECT_EQ(Frame.actSelect->text().toStdString(), "Unselect");
    Frame.actSelectExecute();
    EXPECT_EQ(Frame.actSelect->text().toStdString(), "Select");
    EXPECT_FALSE(Frame.lbConfig->item(1)->checkState() == Qt::Checked);
    Frame.actSelectAllExecute();
    // Select all includes the broken and unknown items. Each configuration has one RAID, so four
    // items give four RAIDs.
    EXPECT_EQ(Page->GetRaids().size(), 4u);
    EXPECT_FALSE(Frame.actSelectAll->isEnabled());
    if (const char* Folder = std::getenv("VELMORA_SCREENSHOTS"))
        Page->grab().save(QString::fromStdString(std::string(Folder) + "/raid-result.png"));

    // Every configuration broken: "Select non-broken" checks nothing.
    Broken.Type = rt4;
    // Again two different types, so both reports are stored as separate items.
    Unknown.Type = rt10;
    auto AllBroken = Open({Broken, Unknown});
    AllBroken->frmRaidConfig->actSelectNormalExecute();
    EXPECT_TRUE(AllBroken->GetRaids().empty());
    EXPECT_FALSE(FNextEnabled);
}

// The hidden report has 20 files against 10. The best is judged over all configurations, so the
// only listed item stays unchecked until the hidden one appears and takes the check mark.
TEST_F(TRaidConfigTest, ShowAllVariants)
{
    TReport Shown;
    TReport Hidden = Shown;
    Hidden.Type = rt6;
    Hidden.CanShow = false;
    Hidden.Files = 20;
    // Some hidden: the option shows unchecked and they stay out, though one is the best.
    auto Page = Open({Shown, Hidden});
    TfrmRaidConfig& Frame = *Page->frmRaidConfig;
    EXPECT_FALSE(Frame.laShowAll->isHidden());
    EXPECT_FALSE(Frame.cbShowAll->isChecked());
    ExpectItems(Frame, {{"Configuration 1 (RAID 5)", false, false}});
    // The count covers listed configurations only, whereas GetAllConfigs also returns the hidden
    // one.
    EXPECT_EQ(Frame.CountShownConfigs(), 1);
    EXPECT_EQ(Frame.GetAllConfigs().size(), 2u);
    // Toggling rebuilds the list with the pre-checked set; the user's checks are lost.
    Frame.actSelectAllExecute();
    Frame.cbShowAll->setChecked(true);
    ExpectItems(Frame, {{"Configuration 1 (RAID 5)", false, false}, {"Configuration 2 (RAID 6)", true, false}});
    EXPECT_EQ(Frame.SelectedConfig(), 1);

    // All hidden: the option shows checked and the list shows them all.
    Shown.CanShow = false;
    auto AllHidden = Open({Shown, Hidden});
    EXPECT_FALSE(AllHidden->frmRaidConfig->laShowAll->isHidden());
    EXPECT_TRUE(AllHidden->frmRaidConfig->cbShowAll->isChecked());
    EXPECT_EQ(AllHidden->frmRaidConfig->lbConfig->count(), 2);
}

// The three reports share type and members and differ in block size, so they compete for one item.
// The 4096 report (recoverable, 2 files) is stored first, the 65536 one (good, 10 files) replaces
// it, and the 131072 one (good, 1 file) is refused.
TEST_F(TRaidConfigTest, ProgressListKeepsTheBetterVariant)
{
    TfrmRaidConfig Frame;
    Frame.PrepareInfo();
    Frame.resize(876, 540);
    Frame.show();
    EXPECT_FALSE(Frame.CheckBoxMode());
    EXPECT_TRUE(Frame.laButtons->isHidden());
    TReport WrongSize;
    WrongSize.BlockSize = 4096;
    WrongSize.Status = rsRecoverable;
    WrongSize.Files = 2;
    TReport Right;
    TReport Worse = Right;
    Worse.BlockSize = 131072;
    Worse.Files = 1;
    EXPECT_TRUE(Frame.AddRaid(Config(WrongSize).Raids, Config(WrongSize).Files, true));
    // True although the list does not grow: replacing a worse variant also counts as storing.
    EXPECT_TRUE(Frame.AddRaid(Config(Right).Raids, Config(Right).Files, true));
    EXPECT_FALSE(Frame.AddRaid(Config(Worse).Raids, Config(Worse).Files, true));
    ASSERT_EQ(Frame.lbConfig->count(), 1);
    EXPECT_EQ(Frame.SelectedConfig(), 0);
    const auto Rows = Frame.PropertyRows();
    const auto Size =
        std::find_if(Rows.begin(), Rows.end(), [](const auto& ARow) { return ARow.first == "Block size"; });
    // Must hold before Size is dereferenced in the next check.
    ASSERT_NE(Size, Rows.end());
    EXPECT_EQ(Size->second, GetSizeCaption(65536, 0));
    // Without check boxes every listed configuration counts.
    EXPECT_EQ(Frame.GetCheckedRaids().size(), 1u);
    // The block size shows that the stored data was replaced too, not just the item kept.
    EXPECT_EQ(Frame.GetCheckedRaids()[0].Info.BlockSize, 65536);
}

// One configuration with two RAIDs gives two top-level tree items. Below each comes its volume,
// and below that the root entries.
TEST_F(TRaidConfigTest, TreeAndPropertiesOfTheSelection)
{
    TReport Unraid;
    Unraid.Type = rtUnraid;
    Unraid.Raids = 2;
    Unraid.Status = rsBroken;
    auto Page = Open({Unraid});
    TfrmRaidConfig& Frame = *Page->frmRaidConfig;
    // The loop fetches items by index, so a wrong count has to end the test here; the later count
    // assertions do the same for the levels below.
    ASSERT_EQ(Frame.tvFiles->Count(), 2);
    for (int32_t R = 0; R < 2; ++R) {
        SCOPED_TRACE(R);
        TTreeViewItem* RaidItem = Frame.tvFiles->CustomItemByIndex(R);
        EXPECT_EQ(RaidItem->Text().toStdString(), "Unraid " + std::to_string(R));
        EXPECT_TRUE(RaidItem->IsExpanded());
        ASSERT_EQ(RaidItem->Count(), 1);
        TTreeViewItem* Volume = RaidItem->CustomItemByIndex(0);
        EXPECT_EQ(Volume->Text().toStdString(),
                  FormatText("Volume FAT32 (Size: %s, files in the root folder: 2)", {GetSizeCaption(1048576, 0)}));
        ASSERT_EQ(Volume->Count(), 2);
        // The folder first; it has no entries, so it shows an expander that does not open.
        TTreeViewItem* Folder = Volume->CustomItemByIndex(0);
        EXPECT_EQ(Folder->Text().toStdString(), "empty");
        EXPECT_EQ(Volume->CustomItemByIndex(1)->Text().toStdString(), "a.txt");
        // The single child is only there to give the empty folder its expander.
        ASSERT_EQ(Folder->Count(), 1);
        Folder->SetExpanded(true);
        EXPECT_FALSE(Folder->IsExpanded());
        // RAID items refuse to collapse, so their volumes stay in view.
        RaidItem->SetExpanded(false);
        EXPECT_TRUE(RaidItem->IsExpanded());
    }
    // The properties of the first RAID only; its broken state in red.
    const auto Rows = Frame.PropertyRows();
    ASSERT_FALSE(Rows.empty());
    EXPECT_EQ(Rows.front(), (std::pair<std::string, std::string>{"RAID type", "Unraid (Single parity)"}));
    EXPECT_EQ(Rows.back(), (std::pair<std::string, std::string>{"Status", "Broken"}));
    EXPECT_EQ(Frame.MemberRows(), (std::vector<std::string>(3, "Missing disk")));
    // Hex viewer and properties on RAID and volume items, not on root entries.
    Frame.tvFiles->SetSelected(Frame.tvFiles->CustomItemByIndex(1)->CustomItemByIndex(0)->CustomItemByIndex(1));
    EXPECT_FALSE(Frame.actHexViewer->isEnabled());
    // Selecting an item is enough to refresh the actions; the test makes no separate update call.
    Frame.tvFiles->SetSelected(Frame.tvFiles->CustomItemByIndex(1));
    EXPECT_TRUE(Frame.actHexViewer->isEnabled());
    Frame.actPropertiesExecute();
    EXPECT_EQ(FTools.Log.Count("ShowProperties 1 0"), 1u);
    // Now the volume of the first RAID, so both kinds of item that stand for a drive are tried,
    // each with a different command.
    Frame.tvFiles->SetSelected(Frame.tvFiles->CustomItemByIndex(0)->CustomItemByIndex(0));
    Frame.actHexViewerExecute();
    EXPECT_EQ(FTools.Log.Count("ShowHexViewer 0 0"), 1u);
}

} // namespace
