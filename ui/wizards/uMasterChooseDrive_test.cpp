// Tests of the choose-drive page: which drives it lists, the order of kinds and the list's
// refresh on a drive's arrival, the chosen object and Next.
#include "uMasterChooseDrive.h"

#include "FolderTreeSupport.h"
#include "UiTestSupport.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uLanguage.h"
#include "e_uRaid.h"
#include "uFileView.h"
#include "uServiceFakes.h"

#include <QAction>

#include <set>

namespace {

// Runs the choose-drive page against the program's global drive and file lists, without the wizard
// around it. Each test adds its drives, builds a page, calls PrepareInfo with a callback that
// names the drive to select, and reads the result back through Items, CompareDrives or
// ChosenObject. Drives added later are announced through DriveAdded. The sort order outlives a
// page, so the fixture resets it on both sides of a test.
class TMasterChooseDriveTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        // The sort column and direction live outside the page object, so a test that calls
        // SortByColumn would otherwise hand its order to the next one.
        ResetChooseDriveSort();
        ::Folders->AssignTreeView(&Tree);
    }
    void TearDown() override
    {
        ::Folders->AssignTreeView(nullptr);
        ResetChooseDriveSort();
        TUiTest::TearDown();
    }

    // A drive with its root entry, as the drive list and the folder model make them.
    int32_t AddDrive(const std::string& ACaption, TDriveTypes ATypes, int64_t ASectors = 1000,
                     std::function<void(TDriveInfo&)> AEdit = {})
    {
        TDriveInfo Drive;
        Drive.Caption = ACaption;
        Drive.DriveTypes = ATypes;
        Drive.FileSystem = fsFAT32;
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = ASectors;
        // The edit runs after the defaults and before Add, so a test can override any field and
        // the list still receives a finished record. Unedited, a drive has 1000 sectors of 512
        // bytes, 512000 bytes in all.
        if (AEdit)
            AEdit(Drive);
        const int32_t Number = ::Drives->Add(Drive, false);
        ::Folders->AddParent(ACaption, Number, cRootCluster, 0, nullptr);
        return Number;
    }

    std::vector<std::string> Captions(const TfrmMasterChooseDrive& APage) const
    {
        std::vector<std::string> Result;
        // Items returns file indexes in display order, so the captions come out in the order the
        // list shows them.
        for (int32_t Item : APage.Items())
            Result.push_back(::Files->List[static_cast<size_t>(Item)].FileInfo.strName);
        return Result;
    }

    // A member rather than a local, so it is still alive when TearDown detaches it from the folder
    // model.
    TTestFolderTree Tree;
};

} // namespace

TEST_F(TMasterChooseDriveTest, ListsNoHiddenDriveNoSubDriveAndNoIncompleteRaid)
{
    AddDrive("Volume B", {dtVolume});
    AddDrive("Hidden", {dtVolume, dtHidden});
    const int32_t Disk = AddDrive("Disk", {dtPhysical});
    AddDrive("Sub", {dtVolume}, 500, [](TDriveInfo& AInfo) { AInfo.IsSubDrive = true; });
    AddDrive("Raid unknown", {dtRaid, dtVolume}, 1000, [](TDriveInfo& AInfo) { AInfo.RaidInfo.RaidType = rtAuto; });
    TRaidInfo Known;
    Known.RaidType = rt0;
    Known.BlockSize = 65536;
    // Checks the precondition first: were this record incomplete, "Raid 0" would be missing for a
    // reason this test is not about.
    ASSERT_FALSE(Raid->HasUndetectedFields(Known));
    AddDrive("Raid 0", {dtRaid, dtVolume}, 1000, [&](TDriveInfo& AInfo) { AInfo.RaidInfo = Known; });
    TfrmMasterChooseDrive Page;
    int32_t NextCalls = 0;
    // Starts as true, so the later check for false can pass only if the page really reported it.
    bool NextEnabled = true;
    Page.OnSetNextEnabled = [&](QObject*, bool AEnabled) {
        ++NextCalls;
        NextEnabled = AEnabled;
    };
    // The callback's -1 names no drive, which leaves the page without a selection until
    // SelectDrive.
    Page.PrepareInfo([] { return -1; });
    const std::vector<std::string> Shown = Captions(Page);
    EXPECT_EQ(std::count(Shown.begin(), Shown.end(), "Hidden"), 0) << ::testing::PrintToString(Shown);
    EXPECT_EQ(std::count(Shown.begin(), Shown.end(), "Sub"), 0);
    EXPECT_EQ(std::count(Shown.begin(), Shown.end(), "Raid unknown"), 0);
    EXPECT_EQ(std::count(Shown.begin(), Shown.end(), "Volume B"), 1);
    EXPECT_EQ(std::count(Shown.begin(), Shown.end(), "Disk"), 1);
    EXPECT_EQ(std::count(Shown.begin(), Shown.end(), "Raid 0"), 1);
    Page.PostInfo();
    EXPECT_GT(NextCalls, 0);
    EXPECT_FALSE(NextEnabled) << "nothing selected";
    EXPECT_FALSE(Page.actAddCustomFolder->isVisible()) << "the main window offers no custom folder";
    Page.SelectDrive(Disk);
    EXPECT_TRUE(NextEnabled);
    const TAnalyseChosenObject Chosen = Page.ChosenObject();
    EXPECT_EQ(Chosen.aType, actDrive);
    EXPECT_EQ(Chosen.DriveNumber, Disk);
}

// A drive that arrives while the page is shown joins the list in its place; after a deleted
// drive the first volume is selected.
TEST_F(TMasterChooseDriveTest, ADriveArrivalReordersTheList)
{
    AddDrive("Volume B", {dtVolume});
    AddDrive("Volume D", {dtVolume});
    TfrmMasterChooseDrive Page;
    Page.PrepareInfo([] { return -1; });
    EXPECT_EQ(Captions(Page), (std::vector<std::string>{"Volume B", "Volume D"}));
    // Added last but first by name, so it must move ahead of the two volumes already listed.
    const int32_t Arrived = AddDrive("Volume A", {dtVolume});
    Page.DriveAdded(Arrived);
    EXPECT_EQ(Captions(Page), (std::vector<std::string>{"Volume A", "Volume B", "Volume D"}));
    // The list is already sorted by column 0, so choosing that column again reverses it; the next
    // call turns it back.
    Page.SortByColumn(0);
    EXPECT_EQ(Captions(Page), (std::vector<std::string>{"Volume D", "Volume B", "Volume A"})) << "reversed";
    Page.SortByColumn(0);
    Page.DriveDeleted(Arrived);
    ASSERT_TRUE(Page.IsSelected());
    EXPECT_EQ(Page.ChosenObject().DriveNumber, 0) << "the first volume";
}

// By size, fixed volumes come before removable ones, before physical disks, before found
// partitions, before mounted images; descending reverses it.
TEST_F(TMasterChooseDriveTest, KindsRankBeforeTheSortColumn)
{
    // The drives are added in the reverse of the expected order, so the order of adding cannot
    // produce the result.
    const int32_t Mounted = AddDrive("Mounted", {dtMounted}, 9000);
    const int32_t Found = AddDrive("Found", {dtFound}, 8000);
    const int32_t Disk = AddDrive("Disk", {dtPhysical}, 7000);
    const int32_t Removable = AddDrive("Stick", {dtVolume, dtRemovable}, 6000);
    const int32_t Fixed = AddDrive("Fixed", {dtVolume}, 5000);
    TfrmMasterChooseDrive Page;
    Page.PrepareInfo([] { return -1; });
    Page.SortByColumn(2);
    const int32_t Order[] = {Fixed, Removable, Disk, Found, Mounted};
    // Five drives give four neighbouring pairs, and each pair is compared both ways to show that
    // the sign flips with the arguments.
    for (size_t I = 0; I + 1 < std::size(Order); ++I) {
        SCOPED_TRACE(I);
        EXPECT_LT(Page.CompareDrives(Order[I], Order[I + 1]), 0);
        EXPECT_GT(Page.CompareDrives(Order[I + 1], Order[I]), 0);
    }
    Page.SortByColumn(2);
    for (size_t I = 0; I + 1 < std::size(Order); ++I)
        EXPECT_GT(Page.CompareDrives(Order[I], Order[I + 1]), 0) << I;
    // No drive has the number 99; an unknown drive compares as equal.
    EXPECT_EQ(Page.CompareDrives(Fixed, 99), 0);
}

// The options' drive tools are enabled only while their windows exist; a tool that is not built
// is never called, even when its command is run by hand.
TEST_F(TMasterChooseDriveTest, DriveToolsAreEnabledOnlyWhileTheirWindowsExist)
{
    AddDrive("Volume B", {dtVolume});
    AddDrive("Volume C", {dtVolume});
    TFakeDiskTools Tools;
    Services.DiskTools = &Tools;
    TfrmMasterChooseDrive Page;
    // An empty handler is enough: mounting depends on this callback and stays enabled in both
    // cases, whichever tool windows are missing.
    Page.OnMountImage = [](QObject*) {};
    Page.PrepareInfo([] { return 0; });
    struct TCase
    {
        std::set<TDiskToolKind> Missing;
        bool Enabled;
    };
    // The case with all tools present comes last and the log is cleared on each pass, so the
    // counts after the loop see only that case's calls.
    for (const TCase& Case : {TCase{{tkSaveImage, tkFindPartitions, tkVirtualPartition}, false}, TCase{{}, true}}) {
        SCOPED_TRACE(Case.Enabled);
        Tools.Missing = Case.Missing;
        Tools.Log.Clear();
        // PostInfo refreshes the actions, so it has to follow the change to Missing.
        Page.PostInfo();
        ASSERT_TRUE(Page.IsSelected());
        EXPECT_EQ(Page.actCreateImage->isEnabled(), Case.Enabled);
        EXPECT_EQ(Page.actFindPartitions->isEnabled(), Case.Enabled);
        EXPECT_EQ(Page.actCreateVirtualPartition->isEnabled(), Case.Enabled);
        EXPECT_TRUE(Page.actMountImage->isEnabled());
        // Calling the handlers directly bypasses the disabled actions, so the handlers themselves
        // must hold back: no log lines in the first case, three in the second.
        Page.actCreateImageExecute();
        Page.actFindPartitionsExecute();
        Page.actCreateVirtualPartitionExecute();
        EXPECT_EQ(Tools.Log.Lines().size(), Case.Enabled ? 3u : 0u);
    }
    EXPECT_EQ(Tools.Log.Count("ShowSaveImage 0"), 1u);
    EXPECT_EQ(Tools.Log.Count("ShowFindPartitions 0"), 1u);
    EXPECT_EQ(Tools.Log.Count("ShowCreateVirtualPartition 0"), 1u);
    Services.DiskTools = nullptr;
}
