// Tests of the main window's engine events over the fake services and over the engine with real
// FAT volumes: drives added while the window loads, updates or analyses, the analysed drive that
// goes or is renumbered, the RAID bracket, the compactions of the found-file list followed by every
// holder of file indexes, the recovery forests (loops in the parent links, the filter, the oracle
// fls) and the analysis inside the progress dialog.
#include "uMain.h"

#include "FakeMachine.h"
#include "MountedVolumes.h"
#include "UiTestSupport.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uEngineServices.h"
#include "uFileList.h"
#include "uFileView.h"
#include "uFolderList.h"
#include "uFunctions.h"
#include "uNavigation.h"
#include "uPreview.h"
#include "uProgress.h"
#include "uServiceFakes.h"
#include "uStatusBar.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace {

class MainEventsTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        std::filesystem::create_directory_symlink(BuildDir() / "Language", FRoot.Path() / "Language");
        SetProgramFolder(FRoot.Path().string());
        ResetSettings();
        MainLanguage = "English";
        LoadInterfaceLanguage("English");
        MainDontAskOnClose = true;
        PreviewIsOn = false;
        Fakes = std::make_unique<TFakeServices>();
    }

    void TearDown() override
    {
        Form.reset();
        Fakes.reset();
        TUiTest::TearDown();
    }

    TfMain& MakeForm()
    {
        Form = std::make_unique<TfMain>(Services);
        Form->OnRefreshFolder = [this] { Log().Add("RefreshFolder"); };
        Form->OnFoldersChange = [this] { Log().Add("FoldersChange"); };
        return *Form;
    }

    TCallLog& Log() { return Fakes->DriveModel.Log; }
    TFakeDrives& Drives() { return Fakes->DriveModel.FakeDrives; }
    TFakeFiles& Files() { return Fakes->DriveModel.FakeFiles; }

    // The tags of the folder tree's top-level nodes, top to bottom.
    std::vector<int64_t> RootOrder() const
    {
        std::vector<int64_t> Result;
        TFolderList* Tree = Form->FolderList();
        for (int32_t I = 0; I < Tree->Count(); ++I)
            Result.push_back(Tree->CustomItemByIndex(I)->Tag());
        return Result;
    }

    TTempDir FRoot;
    std::unique_ptr<TFakeServices> Fakes;
    std::unique_ptr<TfMain> Form;
};

// Every index of a forest, depth first.
void CollectIndexes(const TRecoveryFiles& AFiles, std::vector<int32_t>& AResult)
{
    for (const TRecoveryFile& File : AFiles) {
        AResult.push_back(File.FileNumber);
        CollectIndexes(File.Children, AResult);
    }
}

// The forest as text: "name(child,child)" with the names of the fake's entries.
std::string ForestText(const TRecoveryFiles& AFiles, TFilesService& AList)
{
    std::string Result;
    for (const TRecoveryFile& File : AFiles) {
        if (!Result.empty())
            Result += ",";
        Result += AList.File(File.FileNumber)->FileInfo.strName;
        if (!File.Children.empty())
            Result += "(" + ForestText(File.Children, AList) + ")";
    }
    return Result;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Drives
// ---------------------------------------------------------------------------------------------

TEST_F(MainEventsTest, ADriveAddedWhileLoadingOrUpdatingIsNeitherSortedNorSelected)
{
    // A physical disk makes the group that goes last, a RAID volume the one that goes first.
    auto AddTwo = [this] {
        Drives().RaiseAdded(Drives().AddDrive("Disk", {dtPhysical}));
        Drives().RaiseAdded(Drives().AddDrive("Array volume", {dtVolume, dtRaid}));
    };
    const std::vector<int64_t> Unsorted = {cGroupPhysicalDrives, cGroupRaidVolumes};
    const std::vector<int64_t> Sorted = {cGroupRaidVolumes, cGroupPhysicalDrives};

    // While the window is built: the drive list's fill.
    std::vector<int64_t> DuringFill;
    TTreeViewItem* SelectedDuringFill = reinterpret_cast<TTreeViewItem*>(1);
    Drives().FillAction = [&] {
        AddTwo();
        // The form is not assigned yet: the tree is the folder model's.
        TTreeView* Tree = Fakes->DriveModel.FakeFolders.Tree;
        for (int32_t I = 0; I < Tree->Count(); ++I)
            DuringFill.push_back(Tree->CustomItemByIndex(I)->Tag());
        SelectedDuringFill = Tree->Selected();
    };
    MakeForm();
    EXPECT_EQ(DuringFill, Unsorted);
    EXPECT_EQ(SelectedDuringFill, nullptr);
    EXPECT_EQ(RootOrder(), Sorted) << "sorted once the drives are in";
    // Then the first view: without a computer's group, the physical drives.
    ASSERT_NE(Form->FolderList()->Selected(), nullptr);
    EXPECT_EQ(Form->FolderList()->Selected()->Tag(), cGroupPhysicalDrives);
    EXPECT_EQ(Log().Count("RefreshFolder"), 0u);
    EXPECT_EQ(Fakes->Wizards.Log.Count("AnalyseMasterDriveAdded"), 2u);

    // Between BeginUpdate and EndUpdate.
    Form.reset();
    Fakes.reset();
    Fakes = std::make_unique<TFakeServices>();
    MakeForm();
    Form->BeginUpdate();
    AddTwo();
    EXPECT_EQ(RootOrder(), Unsorted);
    EXPECT_EQ(Form->FolderList()->Selected(), nullptr);
    Form->EndUpdate();
    EXPECT_EQ(RootOrder(), Sorted);
    EXPECT_EQ(Form->FolderList()->Selected(), nullptr);

    // While an analysis runs the drive gets its node and the list is only re-filled.
    Fakes->DriveModel.Analysing = true;
    Log().Clear();
    auto AddSystemVolume = [this](const std::string& ACaption) {
        const int32_t Number = Drives().AddDrive(ACaption, {dtVolume});
        Drives().Drives[size_t(Number)].ReceivedType = rtBySystem;
        Drives().RaiseAdded(Number);
    };
    AddSystemVolume("System volume");
    EXPECT_NE(Fakes->DriveModel.FakeFolders.GetRootGroupNode(cGroupMyComputer), nullptr);
    EXPECT_EQ(Form->FolderList()->Selected(), nullptr);
    EXPECT_EQ(Log().Count("RefreshFolder"), 1u);

    // Idle, the drives are shown with the new one's group selected.
    Fakes->DriveModel.Analysing = false;
    Log().Clear();
    AddSystemVolume("Second volume");
    ASSERT_NE(Form->FolderList()->Selected(), nullptr);
    EXPECT_EQ(Form->FolderList()->Selected()->Tag(), cGroupMyComputer);
    EXPECT_EQ(Log().Count("RefreshFolder"), 0u);
    // A hidden drive gets nothing.
    const size_t Nodes = Fakes->DriveModel.Log.Count("Folders.AddParent");
    Drives().RaiseAdded(Drives().AddDrive("Hidden", {dtVolume, dtHidden}));
    EXPECT_EQ(Fakes->DriveModel.Log.Count("Folders.AddParent"), Nodes);
}

TEST_F(MainEventsTest, TheAnalysisStopsWhenTheDriveItReadsGoesAndFollowsTheRenumbering)
{
    // 0 a disk holding volume 3; 1 the current volume; 2 a member of 3's array; 3 the volume being
    // analysed, with the partition 4 found on it; 5 a drive after it.
    struct
    {
        int32_t Deleted;
        bool Stops;
        int32_t AnalysedAfter;
    } const Cases[] = {
        {3, true, -1}, // the analysed drive, though it is not the current one
        {1, false, 2}, // a lower drive: the analysis keeps its record under its new number
        {4, false, 3}, // a partition found on it
        {0, true, 2},  // the disk it lies on (the drive is read until its reader returns)
        {2, true, 2},  // a member of its array
        {5, false, 3}, // a later drive
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE("deleting " + std::to_string(Case.Deleted));
        Form.reset();
        Fakes.reset();
        Fakes = std::make_unique<TFakeServices>();
        Drives().AddDrive("Disk 0", {dtPhysical});
        Drives().AddDrive("Current", {dtVolume});
        Drives().AddDrive("Member", {dtPhysical});
        Drives().AddDrive("Analysed", {dtVolume, dtRaid});
        Drives().AddDrive("Found on it", {dtVolume, dtFound});
        Drives().AddDrive("Later", {dtVolume});
        Drives().Drives[0].Volumes = {3};
        TRaidDisk Member;
        Member.DriveNumber = 2;
        Drives().Drives[3].RaidInfo.Disks = {Member};
        Drives().Drives[3].SubDrives = {4};
        Drives().Drives[4].IsSubDrive = true;
        Drives().CurrentDrive = 1;
        MakeForm();
        Form->ChangeAnalysingStatus(3, true);
        ASSERT_TRUE(Fakes->DriveModel.Analysing);
        std::vector<int32_t> Deleted = {Case.Deleted};
        Drives().CloseDisks(Deleted);
        QCoreApplication::processEvents();
        EXPECT_EQ(Fakes->DriveModel.Analysing, !Case.Stops);
        EXPECT_EQ(Form->AnalysingDriveNumber(), Case.AnalysedAfter);
        EXPECT_EQ(Fakes->Wizards.Log.Count("AnalyseMasterDriveDeleted " + std::to_string(Case.Deleted)), 1u)
            << "the open analysis wizard's drive list follows";
        if (Case.Stops)
            continue;
        // The status bar names the drive being read, under whatever number it has now.
        Form->UpdateStatusBar();
        const TStatusBarItem::TItem* Header = Form->frmStatusBar->Entry(0);
        ASSERT_NE(Header, nullptr);
        EXPECT_EQ(Header->Caption, FormatText(Lang::StatusBar[1], {TFormatArgument(std::string("Analysed"))}));
    }
}

TEST_F(MainEventsTest, TheOtherDriveEventsReachTheirTargets)
{
    TRecordingFileList FileList;
    const int32_t Volume = Drives().AddDrive("Volume", {dtVolume});
    Drives().Drives[size_t(Volume)].ReceivedType = rtBySystem;
    const int32_t Other = Drives().AddDrive("Other", {dtVolume});
    const int64_t OnOther = Files().AddFile("x.bin", Other, cRootCluster, false, 100);
    Drives().CurrentDrive = Other;
    MakeForm();
    Form->SetFileList(&FileList);
    Drives().RaiseAdded(Volume);

    // A loaded analysis state that brought the current drive back refreshes the list.
    ASSERT_TRUE(Fakes->DriveModel.FakeAnalysis.OnLoaded);
    Log().Clear();
    Fakes->DriveModel.FakeAnalysis.OnLoaded({Volume});
    EXPECT_EQ(Log().Count("RefreshFolder"), 0u);
    Fakes->DriveModel.FakeAnalysis.OnLoaded({Volume, Other});
    EXPECT_EQ(Log().Count("RefreshFolder"), 1u);

    // The engineer commands work on the drive of the first selected item.
    ASSERT_TRUE(Fakes->RaidMaster.OnGetSelectedDrive);
    EXPECT_EQ(Fakes->RaidMaster.OnGetSelectedDrive(), -1);
    FileList.Empty = false;
    FileList.Selected = {OnOther};
    EXPECT_EQ(Fakes->RaidMaster.OnGetSelectedDrive(), Other);
    FileList.Selected = {99};
    EXPECT_EQ(Fakes->RaidMaster.OnGetSelectedDrive(), -1);

    // A drive that turned out to be a disk moves under the physical drives while it is unread.
    Log().Clear();
    Drives().OnChangedToPhysical(Volume);
    EXPECT_EQ(Log().Count("Folders.UpdateParent " + std::to_string(Volume)), 1u);
    TTreeViewItem* Disks = Fakes->DriveModel.FakeFolders.GetRootGroupNode(cGroupPhysicalDrives);
    ASSERT_NE(Disks, nullptr);
    EXPECT_TRUE(Disks->IsExpanded());
    // A new caption goes to the folder model.
    Log().Clear();
    Drives().OnCaptionChanged(Volume, "Renamed");
    EXPECT_EQ(Log().Count("Folders.ChangeDriveCaption"), 1u);
    // A wrong number changes nothing.
    Log().Clear();
    Drives().OnChangedToPhysical(77);
    Drives().OnAdded(77);
    EXPECT_TRUE(Log().Lines().empty());
}

TEST_F(MainEventsTest, TheRaidBracketStaysBalancedWhateverFollowsIt)
{
    MakeForm();
    Form->OnFoldersChange = [] { throw std::runtime_error("the folder tree failed"); };
    ASSERT_TRUE(Fakes->Raid.OnBeforeAddRaids);
    Fakes->Raid.OnBeforeAddRaids();
    EXPECT_TRUE(Form->IsUpdating());
    EXPECT_EQ(GetCursor(), crHourGlass);
    // The RAID engine found nothing it could add: the end comes with -1.
    Fakes->Raid.OnRaidsAdded(-1);
    EXPECT_FALSE(Form->IsUpdating());
    EXPECT_EQ(GetCursor(), crDefault);
    // An end without a beginning leaves an update of someone else alone.
    Form->BeginUpdate();
    Fakes->Raid.OnRaidsAdded(-1);
    EXPECT_TRUE(Form->IsUpdating());
    Form->EndUpdate();
}

// ---------------------------------------------------------------------------------------------
// Compactions of the found-file list
// ---------------------------------------------------------------------------------------------

TEST_F(MainEventsTest, EveryHolderFollowsACompactionOfTheFoundFileList)
{
    TRecordingRecoveryList RecoveryList;
    TRecordingFileList FileList;
    // Files of drive 0 and of drive 1, interleaved.
    std::vector<int64_t> Entries;
    for (int32_t I = 0; I < 6; ++I)
        Entries.push_back(Files().AddFile("f" + std::to_string(I), I % 2, cRootCluster, false, 100 + I));
    Drives().AddDrive("A", {dtVolume});
    Drives().AddDrive("B", {dtVolume});
    Drives().CurrentDrive = 1;
    MakeForm();
    Form->SetRecoveryList(&RecoveryList);
    Form->SetFileList(&FileList);
    // Filling the list shows items again.
    Form->OnRefreshFolder = [&] {
        Log().Add("RefreshFolder");
        FileList.Empty = false;
    };
    RecoveryList.AddFiles({0, 1, 4, 5}, false);
    Form->SetSearchResults("f", {5, 2, 3});
    FileList.Empty = false;
    FileList.Selected = {3, 5};
    auto Names = [this](const std::vector<int32_t>& AIndexes) {
        std::vector<std::string> Result;
        for (const int32_t Index : AIndexes)
            Result.push_back(Files().File(Index)->FileInfo.strName);
        return Result;
    };
    auto ListNames = [&] {
        std::vector<int32_t> Indexes;
        for (const auto& Item : RecoveryList.Entries)
            Indexes.push_back(Item.FileNumber);
        return Names(Indexes);
    };
    ASSERT_EQ(Fakes->DriveModel.FakeFiles.CompactedHandlerCount(), 1u);

    Files().ClearDrive(0);
    // Inside the change: the recovery list dropped drive 0's entries and the rest follow.
    EXPECT_EQ(ListNames(), (std::vector<std::string>{"f1", "f5"}));
    EXPECT_EQ(Names(Form->SearchResults()), (std::vector<std::string>{"f5", "f3"}));
    EXPECT_EQ(FileList.Log.Count("FilesCompacted"), 1u);
    EXPECT_EQ(FileList.Log.Count("Clear"), 0u) << "the drive cleared is not the one shown";
    // Afterwards the file list is filled again with what remains of its selection.
    FileList.Log.Clear();
    ASSERT_TRUE(WaitUntil([this] { return Log().Count("RefreshFolder") > 0; }));
    EXPECT_EQ(FileList.Log.Lines().back(), "SetSelectedItems 1 2");
    EXPECT_EQ(Names({1, 2}), (std::vector<std::string>{"f3", "f5"}));

    // Search results shown: the list is filled with the remapped results.
    Log().Clear();
    FileList.Log.Clear();
    ViewCategory = vcSearchResults;
    Files().Compact({{0, 1}});
    EXPECT_EQ(ListNames(), (std::vector<std::string>{"f5"}));
    EXPECT_EQ(Names(Form->SearchResults()), (std::vector<std::string>{"f5", "f3"}));
    ASSERT_TRUE(WaitUntil([&] { return FileList.Log.Count("AddFindFiles") > 0; }));
    EXPECT_EQ(FileList.Log.Count("AddFindFiles 1,0"), 1u);
    EXPECT_EQ(Log().Count("RefreshFolder"), 0u);

    // The window that goes ends its subscription.
    Form.reset();
    EXPECT_EQ(Fakes->DriveModel.FakeFiles.CompactedHandlerCount(), 0u);
}

TEST_F(MainEventsTest, ThePreviewedFileIsShownAgainUnderItsNewIndex)
{
    TRecordingFileList FileList;
    for (int32_t I = 0; I < 4; ++I)
        Files().AddFile("p" + std::to_string(I) + ".jpg", I < 2 ? 0 : 1, cRootCluster, false, 100 + I);
    PreviewIsOn = true;
    MakeForm();
    Form->SetFileList(&FileList);
    FileList.Empty = false;
    FileList.Selected = {3};
    Form->FileListSelChanged();
    ASSERT_EQ(Fakes->Preview.Log.Count("Pane.PreviewFile 3"), 1u);
    Fakes->Preview.Log.Clear();
    Files().Compact({{0, 2}});
    ASSERT_TRUE(WaitUntil([this] { return Fakes->Preview.Log.Count("Pane.PreviewFile") > 0; }));
    EXPECT_EQ(Fakes->Preview.Log.Count("Pane.PreviewFile 1"), 1u);
    // Its file removed, the pane is cleared.
    Fakes->Preview.Log.Clear();
    Files().Compact({{1, 1}});
    ASSERT_TRUE(WaitUntil([this] { return Fakes->Preview.Log.Count("Pane.ClearPreview") > 0; }));
    EXPECT_EQ(Fakes->Preview.Log.Count("Pane.PreviewFile"), 0u);
}

TEST_F(MainEventsTest, ThePreviewFollowsTheSelectionAndAChangedFirstCluster)
{
    TRecordingFileList FileList;
    const int64_t Folder = Files().AddFile("folder", 0, cRootCluster, true, 100);
    const int64_t File = Files().AddFile("a.txt", 0, 100, false, 101);
    PreviewIsOn = true;
    MakeForm();
    Form->SetFileList(&FileList);
    FileList.Empty = false;
    struct
    {
        std::vector<int64_t> Selected;
        bool PreviewOn;
        const char* Expected;
    } const Cases[] = {
        {{File}, true, "Pane.PreviewFile 1 0"},      {{Folder}, true, "Pane.ClearPreview"},
        {{File, Folder}, true, "Pane.ClearPreview"}, {{}, true, "Pane.ClearPreview"},
        {{File}, false, "Pane.ClearPreview"},
    };
    for (const auto& Case : Cases) {
        FileList.Selected = Case.Selected;
        PreviewIsOn = Case.PreviewOn;
        Fakes->Preview.Log.Clear();
        Form->FileListSelChanged();
        EXPECT_EQ(Fakes->Preview.Log.Lines(), std::vector<std::string>{Case.Expected});
    }
    // A new first cluster: the file is read again from it, or the full-screen window re-reads it.
    PreviewIsOn = true;
    FileList.Selected = {File};
    Fakes->Preview.Log.Clear();
    ASSERT_TRUE(Fakes->DiskTools.FirstClusterChangedCallback);
    Fakes->DiskTools.FirstClusterChangedCallback();
    EXPECT_EQ(Fakes->Preview.Log.Lines(), (std::vector<std::string>{"Pane.ClearPreview", "Pane.PreviewFile 1 0"}));
    Fakes->Preview.FullScreenVisible = true;
    Fakes->Preview.Log.Clear();
    Fakes->DiskTools.FirstClusterChangedCallback();
    EXPECT_EQ(Fakes->Preview.Log.Lines(), std::vector<std::string>{"UpdatePreviewFullScreen"});
}

TEST_F(MainEventsTest, TheEndOfAnAnalysisRefreshesTheWindowUnlessAWizardIsShown)
{
    MakeForm();
    for (const bool Wizard : {false, true}) {
        SCOPED_TRACE(Wizard ? "wizard shown" : "no wizard");
        Fakes->Wizards.AnalyseMasterVisible = Wizard;
        Files().Found = 7;
        Fakes->DriveModel.FakeFolders.Found = 5;
        ASSERT_TRUE(Fakes->DriveModel.FakeAnalysis.AnalysingStatusCallback);
        Fakes->DriveModel.FakeAnalysis.AnalysingStatusCallback(0, true);
        EXPECT_TRUE(Fakes->DriveModel.Analysing);
        EXPECT_EQ(Files().Found, 0);
        EXPECT_EQ(Fakes->DriveModel.FakeFolders.Found, 0);
        Log().Clear();
        Fakes->DriveModel.FakeAnalysis.AnalysingStatusCallback(0, false);
        EXPECT_FALSE(Fakes->DriveModel.Analysing);
        EXPECT_EQ(Log().Count("FoldersChange"), Wizard ? 0u : 1u) << "the shown folder is read again";
    }
    // The recovery flag is left alone while a wizard is shown.
    Fakes->Wizards.RecoveryMasterVisible = true;
    Form->SetRecovering(true);
    EXPECT_FALSE(Fakes->DriveModel.Recovering);
    Fakes->Wizards.RecoveryMasterVisible = false;
    Fakes->Wizards.AnalyseMasterVisible = false;
    Form->SetRecovering(true);
    EXPECT_TRUE(Fakes->DriveModel.Recovering);
    EXPECT_EQ(Form->frmStatusBar->Entry(0)->Caption, Lang::StatusBar[3]);
}

// ---------------------------------------------------------------------------------------------
// Recovery forests over the fake list
// ---------------------------------------------------------------------------------------------

TEST_F(MainEventsTest, LoopsInTheParentLinksGiveFiniteForestsWithEachIndexOnce)
{
    struct TCase
    {
        const char* Name;
        // Folders (drive 0) by first cluster with the names of their children.
        std::vector<std::pair<int64_t, std::vector<std::string>>> Children;
        std::string Forest;
    };
    const TCase Cases[] = {
        {"a folder that is its own child", {{100, {"A", "x"}}}, "A(x)"},
        {"two folders parenting each other", {{100, {"B", "y"}}, {200, {"A", "z"}}}, "A(B(z),y)"},
        {"a grandchild that leads back", {{100, {"B"}}, {200, {"C"}}, {300, {"A", "B", "w"}}}, "A(B(C(w)))"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Form.reset();
        Fakes.reset();
        Fakes = std::make_unique<TFakeServices>();
        std::map<std::string, int64_t> Index;
        Index["A"] = Files().AddFile("A", 0, cRootCluster, true, 100);
        Index["B"] = Files().AddFile("B", 0, 100, true, 200);
        Index["C"] = Files().AddFile("C", 0, 200, true, 300);
        for (const char* Name : {"x", "y", "z", "w"})
            Index[Name] = Files().AddFile(Name, 0, 100, false, 400);
        for (const auto& [Cluster, Names] : Case.Children)
            for (const std::string& Name : Names)
                Drives().Children[{0, Cluster}].push_back(Index[Name]);
        MakeForm();
        for (const bool UseFilter : {false, true}) {
            TRecoveryFiles Forest;
            Form->AddRecoveryFile(Index["A"], false, UseFilter, Forest);
            EXPECT_EQ(ForestText(Forest, Files()), Case.Forest);
            std::vector<int32_t> All;
            CollectIndexes(Forest, All);
            EXPECT_EQ(std::set<int32_t>(All.begin(), All.end()).size(), All.size());
        }
    }
    // One forest from several trees holds each index once: the second tree is inside the first.
    TRecordingFileList FileList;
    Form->SetFileList(&FileList);
    FileList.Empty = false;
    FileList.Selected = {0, 1};
    std::vector<int32_t> All;
    CollectIndexes(Form->GetSelectedRecoveryFiles(), All);
    EXPECT_EQ(std::set<int32_t>(All.begin(), All.end()).size(), All.size());
    EXPECT_EQ(All.front(), 0);
}

// ---------------------------------------------------------------------------------------------
// The engine with real FAT volumes
// ---------------------------------------------------------------------------------------------

namespace {

class MainEventsEngineTest : public MainEventsTest
{
protected:
    void SetUp() override
    {
        MainEventsTest::SetUp();
        BindEngineServices();
        // The wizards and the RAID constructor stay fakes: no window of theirs opens.
        Services.Wizards = &Fakes->Wizards;
        Services.RaidMaster = &Fakes->RaidMaster;
    }
    void TearDown() override
    {
        Form.reset();
        UnbindEngineServices();
        MainEventsTest::TearDown();
    }

    // Mounts a bare volume as the user does (with its node in the folder tree) and analyses it;
    // its drive number.
    int32_t MountAndAnalyse(const std::filesystem::path& AImage)
    {
        const int32_t Mounted = ::Drives->Mount(AImage.string(), true);
        std::vector<TMountedVolume> Volumes;
        if (Mounted < 0)
            return -1;
        ImageVolumes(Mounted, Volumes);
        if (Volumes.size() != 1)
            return -1;
        const int32_t Drive = Volumes.front().DriveNumber;
        General->AnalyseSystem(Drive);
        QCoreApplication::processEvents();
        return Drive;
    }
    // The path of an entry through the folders above it in the found-file list.
    static std::string PathOf(int32_t AIndex)
    {
        const TFile* File = &::Files->List[size_t(AIndex)];
        std::string Path = File->FileInfo.strName;
        const int32_t Drive = File->FileInfo.aDriveNumber;
        for (int32_t Step = 0; Step < 64 && File->ParentCluster != cRootCluster; ++Step) {
            const TFile* Parent = nullptr;
            for (size_t I = 0; I < ::Files->List.size() && !Parent; ++I) {
                const TFile& Other = ::Files->List[I];
                if (Other.FileInfo.blnFolder && Other.FileInfo.aDriveNumber == Drive &&
                    Other.FileInfo.FirstCluster == File->ParentCluster && !::Files->IsRootDir(int64_t(I)))
                    Parent = &Other;
            }
            if (!Parent)
                break;
            Path = Parent->FileInfo.strName + "/" + Path;
            File = Parent;
        }
        return Path;
    }
    static int64_t RootOf(int32_t ADrive)
    {
        for (size_t I = 0; I < ::Files->List.size(); ++I)
            if (::Files->List[I].FileInfo.aDriveNumber == ADrive && ::Files->IsRootDir(int64_t(I)))
                return int64_t(I);
        return -1;
    }
    // The entry of a path below the drive's root ("docs/d1.txt"), -1 when there is none.
    static int64_t EntryOf(int32_t ADrive, const std::string& APath)
    {
        int64_t Parent = cRootCluster;
        int64_t Result = -1;
        std::istringstream Parts(APath);
        for (std::string Part; std::getline(Parts, Part, '/');) {
            Result = -1;
            for (size_t I = 0; I < ::Files->List.size() && Result < 0; ++I) {
                const TFile& File = ::Files->List[I];
                if (File.FileInfo.aDriveNumber == ADrive && File.ParentCluster == Parent &&
                    LowerCaseAscii(File.FileInfo.strName) == Part && !::Files->IsRootDir(int64_t(I)))
                    Result = int64_t(I);
            }
            if (Result < 0)
                return -1;
            Parent = ::Files->List[size_t(Result)].FileInfo.FirstCluster;
        }
        return Result;
    }
};

// A path with the test kit's rule for deleted FAT entries: the first character of every component
// of a deleted entry's path is not known, and compares as "_".
std::string KitPath(const std::string& APath, bool ADeleted)
{
    std::string Result = LowerCaseAscii(APath);
    if (!ADeleted)
        return Result;
    for (size_t I = 0; I < Result.size(); ++I)
        if (I == 0 || Result[I - 1] == '/')
            Result[I] = '_';
    return Result;
}

// The files and folders of a volume as fls -r -p lists them, without its pseudo entries: path and
// deleted flag, by the kit's rule.
std::multiset<std::string> FlsListing(const std::filesystem::path& AImage, int& AStatus)
{
    std::string Output;
    AStatus = RunCommand("fls -r -p '" + AImage.string() + "'", &Output);
    std::multiset<std::string> Result;
    std::istringstream Lines(Output);
    for (std::string Line; std::getline(Lines, Line);) {
        const size_t Colon = Line.find(":\t");
        if (Colon == std::string::npos)
            continue;
        const std::string Path = Line.substr(Colon + 2);
        if (Path.rfind('$', 0) == 0 || Path.find("(Volume Label Entry)") != std::string::npos)
            continue;
        const bool Deleted = Line.substr(0, Colon).find('*') != std::string::npos;
        Result.insert(KitPath(Path, Deleted) + (Deleted ? " *" : ""));
    }
    return Result;
}

// The entries of a forest below its top entries, as FlsListing gives them.
void ForestListing(const TRecoveryFiles& AFiles, const std::string& APrefix, std::multiset<std::string>& AResult)
{
    for (const TRecoveryFile& Entry : AFiles) {
        const std::string Path = APrefix + ::Files->List[size_t(Entry.FileNumber)].FileInfo.strName;
        AResult.insert(KitPath(Path, Entry.Deleted) + (Entry.Deleted ? " *" : ""));
        ForestListing(Entry.Children, Path + "/", AResult);
    }
}

std::multiset<std::string> ForestListing(const TRecoveryFiles& AForest)
{
    std::multiset<std::string> Result;
    for (const TRecoveryFile& Top : AForest)
        ForestListing(Top.Children, "", Result);
    return Result;
}

} // namespace

TEST_F(MainEventsEngineTest, TheWindowOpensOnTheComputersGroupWithItsDrivesListed)
{
    VELMORA_NEED_TOOL("sfdisk");
    VELMORA_NEED_TOOL("mkfs.fat");
    // A machine of one disk that holds a FAT32 volume the system knows.
    TFakeMachine Machine;
    const std::string Disk = Machine.Image("sdx.img");
    ASSERT_EQ(RunCommand("export TZ=UTC LC_ALL=C; truncate -s 16M '" + Disk +
                         "' && printf 'label: dos\\nlabel-id: 0x0badcafe\\nstart=2048, size=20480, type=c\\n' | "
                         "sfdisk -q '" +
                         Disk + "' && mkfs.fat -F 32 -i 0badcafe -n SYSVOL --offset=2048 '" + Disk +
                         "' 10240 >/dev/null 2>&1"),
              0);
    Machine.AddDisk("sdx", Disk, "SERIAL-X", false, {{"sdx1", 1, 2048, 20480, true}});

    Form = std::make_unique<TfMain>(Services);
    TFolderList* Tree = Form->FolderList();
    ASSERT_NE(Tree->Selected(), nullptr);
    EXPECT_EQ(Tree->Selected()->Tag(), cGroupMyComputer);
    // Its one drive is the volume; the list, filled once the tree's change has been handled, shows
    // every drive (the volume and its disk) as its root entry.
    TTreeViewItem* Volume = Tree->Selected()->GetFirstChild();
    ASSERT_NE(Volume, nullptr);
    EXPECT_EQ(Volume->GetNextSibling(), nullptr);
    ASSERT_GE(Volume->Tag(), 0);
    const int32_t VolumeDrive = ::Files->List[static_cast<size_t>(Volume->Tag())].FileInfo.aDriveNumber;
    EXPECT_NE(::Drives->List[static_cast<size_t>(VolumeDrive)].Caption.find("SYSVOL"), std::string::npos);
    ASSERT_EQ(::Drives->Count(), 2);
    ASSERT_NE(Form->frmFileList, nullptr);
    ASSERT_TRUE(WaitUntil([this] { return Form->frmFileList->Count() == 2; }));
    EXPECT_EQ(ViewCategory, vcDrives);
    std::set<int32_t> ListedDrives;
    for (const int32_t Item : Form->frmFileList->FileView()->Items()) {
        ASSERT_TRUE(::Files->IsRootDir(Item)) << Item;
        ListedDrives.insert(::Files->List[static_cast<size_t>(Item)].FileInfo.aDriveNumber);
    }
    EXPECT_EQ(ListedDrives, (std::set<int32_t>{0, 1}));
    EXPECT_EQ(ListedDrives.count(VolumeDrive), 1u);
}

TEST_F(MainEventsEngineTest, TheRootsForestHoldsWhatFlsListsAndTheFilterChoosesWhatTheFileListQueues)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat16-reclist");
    VELMORA_NEED_TOOL("fls");
    int Status = 0;
    const std::multiset<std::string> Fls = FlsListing(Image, Status);
    ASSERT_EQ(Status, 0);
    ASSERT_EQ(Fls.count("docs/_2.txt *"), 0u) << "every component of a deleted path compares as '_'";
    ASSERT_EQ(Fls.count("_ocs/_2.txt *"), 1u);

    TRecordingRecoveryList RecoveryList;
    MakeForm();
    Form->SetRecoveryList(&RecoveryList);
    const int32_t Drive = MountAndAnalyse(Image);
    ASSERT_GE(Drive, 0);
    const int64_t Root = RootOf(Drive);
    ASSERT_GE(Root, 0);

    TRecoveryFiles Forest;
    Form->AddRecoveryFile(Root, false, false, Forest);
    ASSERT_EQ(Forest.size(), 1u);
    EXPECT_EQ(ForestListing(Forest), Fls);

    // Only images: queued from the file list a folder carries its images; from the recovery list
    // it carries everything.
    Form->actFilterImageExecute();
    ASSERT_TRUE(Form->FileFilter().Image && !Form->FileFilter().AllFiles);
    TRecordingFileList FileList;
    Form->SetFileList(&FileList);
    FileList.Empty = false;
    FileList.Selected = {EntryOf(Drive, "docs"), EntryOf(Drive, "pics")};
    ASSERT_GE(FileList.Selected[0], 0);
    ASSERT_GE(FileList.Selected[1], 0);
    std::multiset<std::string> Queued;
    for (const TRecoveryFile& Top : Form->GetSelectedRecoveryFiles())
        ForestListing(Top.Children, ::Files->List[size_t(Top.FileNumber)].FileInfo.strName + "/", Queued);
    std::multiset<std::string> Images;
    std::multiset<std::string> Everything;
    // What lies inside docs and pics.
    for (const std::string& Line : Fls) {
        const bool Folder = Line.find('.') == std::string::npos;
        const bool Image = Line.find(".jpg") != std::string::npos || Line.find(".png") != std::string::npos;
        if (Line.find('/') == std::string::npos)
            continue;
        Everything.insert(Line);
        if (Folder || Image)
            Images.insert(Line);
    }
    EXPECT_EQ(Queued, Images);
    RecoveryList.AddFiles({int32_t(FileList.Selected[0]), int32_t(FileList.Selected[1])}, false);
    std::multiset<std::string> Listed;
    for (const TRecoveryFile& Top : Form->GetRecoveryListFiles())
        ForestListing(Top.Children, ::Files->List[size_t(Top.FileNumber)].FileInfo.strName + "/", Listed);
    EXPECT_EQ(Listed, Everything);
}

TEST_F(MainEventsEngineTest, AFolderThatLeadsBackToItsGrandparentGivesAFiniteForest)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat16-cycle");
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_TOOL("fsck.fat");
    // The loop as independent tools see it: fsck.fat names it, and fls ends.
    std::string Fsck;
    RunCommand("fsck.fat -n '" + Image.string() + "' 2>&1", &Fsck);
    EXPECT_NE(Fsck.find("Start does point to containing directory's parent"), std::string::npos) << Fsck;
    int Status = 1;
    const std::multiset<std::string> Fls = FlsListing(Image, Status);
    EXPECT_EQ(Status, 0);
    EXPECT_EQ(Fls.count("docs/loop/inner/d1.txt"), 1u);

    MakeForm();
    const int32_t Drive = MountAndAnalyse(Image);
    ASSERT_GE(Drive, 0);
    const int64_t Docs = EntryOf(Drive, "docs");
    ASSERT_GE(Docs, 0);
    for (const bool UseFilter : {false, true}) {
        TRecoveryFiles Forest;
        Form->AddRecoveryFile(Docs, false, UseFilter, Forest);
        std::vector<int32_t> All;
        CollectIndexes(Forest, All);
        EXPECT_EQ(std::set<int32_t>(All.begin(), All.end()).size(), All.size());
        // docs with its files, loop and inner (whose own files the loop hides, as from fls).
        std::set<std::string> Names;
        for (const int32_t Index : All)
            Names.insert(KitPath(::Files->List[size_t(Index)].FileInfo.strName,
                                 ::Files->List[size_t(Index)].FileInfo.blnDeleted));
        for (const char* Name : {"docs", "d1.txt", "d3.txt", "loop", "inner"})
            EXPECT_EQ(Names.count(Name), 1u) << Name;
    }
}

TEST_F(MainEventsEngineTest, AReanalysedDriveLeavesTheOtherDrivesEntriesOnTheirFiles)
{
    VELMORA_NEED_FIXTURE_IMAGE(First, "fat16-reclist");
    VELMORA_NEED_FIXTURE_IMAGE(Second, "fat16-tree");
    TRecordingRecoveryList RecoveryList;
    MakeForm();
    Form->SetRecoveryList(&RecoveryList);
    const int32_t A = MountAndAnalyse(First);
    const int32_t B = MountAndAnalyse(Second);
    ASSERT_GE(A, 0);
    ASSERT_GE(B, 0);

    // Files of both drives in the recovery list, the hit list and the thumbnail queue.
    std::vector<int32_t> Picked;
    for (size_t I = 0; I < ::Files->List.size(); ++I) {
        const TFile& File = ::Files->List[I];
        if (!File.FileInfo.blnFolder && !::Files->IsRootDir(int64_t(I)))
            Picked.push_back(int32_t(I));
    }
    ASSERT_GT(Picked.size(), 10u);
    RecoveryList.AddFiles(Picked, false);
    Form->SetSearchResults("*", Picked);
    ASSERT_NE(PreviewHolder, nullptr);
    PreviewHolder->PauseThumbnails();
    PreviewHolder->AddThumbnails(Picked, false);
    // The drive, the path through the found-file list and the folder the window names.
    auto Describe = [this](int32_t AIndex) {
        return std::to_string(::Files->List[size_t(AIndex)].FileInfo.aDriveNumber) + " " + PathOf(AIndex) + " in " +
               Form->GetFileLocation(AIndex);
    };
    std::vector<std::string> Expected;
    for (const int32_t Index : Picked)
        if (::Files->List[size_t(Index)].FileInfo.aDriveNumber == B)
            Expected.push_back(Describe(Index));
    ASSERT_FALSE(Expected.empty());
    ASSERT_EQ(PreviewHolder->Thumbnails().size(), Picked.size());
    EXPECT_NE(Form->GetFileLocation(Picked.back()), "");

    // The first drive's files are cleared and found again: the second drive's entries move down.
    General->AnalyseSystem(A);
    QCoreApplication::processEvents();
    auto Described = [&](const std::vector<int32_t>& AIndexes) {
        std::vector<std::string> Result;
        for (const int32_t Index : AIndexes)
            Result.push_back(Describe(Index));
        return Result;
    };
    std::vector<int32_t> Listed;
    for (const auto& Item : RecoveryList.Entries)
        Listed.push_back(Item.FileNumber);
    EXPECT_EQ(Described(Listed), Expected);
    EXPECT_EQ(Described(Form->SearchResults()), Expected);
    EXPECT_EQ(Described(PreviewHolder->Thumbnails()), Expected);
    PreviewHolder->ResumeThumbnails();
}

TEST_F(MainEventsEngineTest, TheProgressDialogMapsAPhaseOntoItsBarAndCancelStopsTheCount)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat16-tree");
    // The analysis service, watched: the bar after every progress report, and Cancel pressed at
    // the report asked for.
    struct TWatchedAnalysis : TAnalysisService
    {
        TAnalysisService* Inner = nullptr;
        std::vector<double> Bar;
        int32_t CancelAt = -1;
        int32_t FoundAtCancel = -1;
        void AnalyseSystem(int32_t ADrive) override { Inner->AnalyseSystem(ADrive); }
        void SetAnalysingStatusCallback(std::function<void(int32_t, bool)> AHandler) override
        {
            Inner->SetAnalysingStatusCallback(std::move(AHandler));
        }
        void SetAnalyseProgressCallback(std::function<void(double)> AHandler) override
        {
            if (!AHandler) {
                Inner->SetAnalyseProgressCallback(nullptr);
                return;
            }
            Inner->SetAnalyseProgressCallback([this, AHandler](double APosition) {
                AHandler(APosition);
                TfProgress* Dialog = GetProgressDialog();
                if (!Dialog || !ContinueAnalyse)
                    return;
                Bar.push_back(Dialog->ProgressValue());
                if (int32_t(Bar.size()) == CancelAt) {
                    FoundAtCancel = ::Files->FoundCount;
                    Dialog->btnCancelClick();
                }
            });
        }
        double AnalyseProgressOffset() override { return Inner->AnalyseProgressOffset(); }
        void SetAnalyseProgressOffset(double AValue) override { Inner->SetAnalyseProgressOffset(AValue); }
        double AnalyseProgressScale() override { return Inner->AnalyseProgressScale(); }
        void SetAnalyseProgressScale(double AValue) override { Inner->SetAnalyseProgressScale(AValue); }
        bool Save(const std::string& AName, bool AThumbnails) override { return Inner->Save(AName, AThumbnails); }
        bool Load(const std::string& AName, bool AThumbnails) override { return Inner->Load(AName, AThumbnails); }
        void SetOnLoaded(std::function<void(const std::vector<int32_t>&)> AHandler) override
        {
            Inner->SetOnLoaded(std::move(AHandler));
        }
        std::string GetDefaultFileName(const std::string& AExtension) override
        {
            return Inner->GetDefaultFileName(AExtension);
        }
    };
    struct TWatchedModel : TDriveModelService
    {
        TDriveModelService* Inner = nullptr;
        TWatchedAnalysis Watched;
        TDrivesService& Drives() override { return Inner->Drives(); }
        TFilesService& Files() override { return Inner->Files(); }
        TFoldersService* Folders() override { return Inner->Folders(); }
        TAnalysisService* Analysis() override { return &Watched; }
        bool IsAnalysing() const override { return Inner->IsAnalysing(); }
        void SetIsAnalysing(bool AValue) override { Inner->SetIsAnalysing(AValue); }
        bool IsRecovering() const override { return Inner->IsRecovering(); }
        void SetIsRecovering(bool AValue) override { Inner->SetIsRecovering(AValue); }
        bool IsSearching() const override { return Inner->IsSearching(); }
        void SetIsSearching(bool AValue) override { Inner->SetIsSearching(AValue); }
    };
    TWatchedModel Model;
    Model.Inner = Services.DriveModel;
    Model.Watched.Inner = Services.DriveModel->Analysis();
    Services.DriveModel = &Model;
    MakeForm();
    std::vector<TMountedVolume> Volumes;
    ASSERT_GE(MountImageVolumes(Image.string(), Volumes), 0);
    ASSERT_EQ(Volumes.size(), 1u);
    const int32_t Drive = Volumes.front().DriveNumber;

    // A phase in the second half of the bar.
    Model.Watched.SetAnalyseProgressOffset(0.5);
    Model.Watched.SetAnalyseProgressScale(0.5);
    Form->ShowAnalyseProgress(Drive);
    const std::vector<double> Bar = Model.Watched.Bar;
    ASSERT_GE(Bar.size(), 3u);
    EXPECT_DOUBLE_EQ(Bar.front(), 0.5);
    EXPECT_DOUBLE_EQ(Bar.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(Bar.begin(), Bar.end()));
    const int32_t Full = ::Files->FoundCount;
    EXPECT_GT(Full, 1000);
    EXPECT_FALSE(IsProgressShowing());

    // Cancel (confirmed) while the folders are walked: nothing is found after it.
    TMessageAnswers Answers({true});
    Model.Watched.Bar.clear();
    Model.Watched.CancelAt = 2;
    Form->ShowAnalyseProgress(Drive);
    EXPECT_EQ(Answers.Answered(), 1u);
    ASSERT_GE(Model.Watched.FoundAtCancel, 0);
    EXPECT_EQ(::Files->FoundCount, Model.Watched.FoundAtCancel);
    EXPECT_LT(::Files->FoundCount, Full);
    Form.reset();
    Services.DriveModel = Model.Inner;
}
