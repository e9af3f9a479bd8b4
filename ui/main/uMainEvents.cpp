// The main window's handlers of the engine's events, connected once while the window is built.
#include "uMain.h"
#include "uMainPrivate.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uAbout.h"
#include "uBreadcrumbs.h"
#include "uCloseDialog.h"
#include "uCommunity.h"
#include "uFileList.h"
#include "uFind.h"
#include "uFolderList.h"
#include "uFunctions.h"
#include "uNavigation.h"
#include "uPopupMenu.h"
#include "uProgramInstance.h"
#include "uProgress.h"
#include "uRecoveryList.h"
#include "uResources.h"
#include "uSearchProgress.h"
#include "uSettings.h"
#include "uSplash.h"
#include "uStatusBar.h"
#include "uSystemIcons.h"
#include "uWhere.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <utility>

// ---------------------------------------------------------------------------------------------
// Engine events
// ---------------------------------------------------------------------------------------------

void TfMain::ConnectEngineEvents()
{
    // Without a drive model nothing is connected at all, not even the RAID, disk tool or icon
    // handlers further down. The other services are tested one by one and left out when absent.
    TDriveModelService* Model = FServices.DriveModel;
    if (!Model)
        return;
    TDrivesService& Drives = Model->Drives();
    Drives.SetOnAdded(Guarded([this](int32_t ADrive) { DrivesAdded(ADrive); }));
    Drives.SetOnBeforeDeleted(Guarded([this](int32_t ADrive) { DrivesBeforeDeleted(ADrive); }));
    Drives.SetOnDeleted(Guarded([this](int32_t ADrive) { DrivesDeleted(ADrive); }));
    Drives.SetOnShowMounted(Guarded([this](int32_t ADrive) { DrivesShowMounted(ADrive); }));
    Drives.SetOnChangedToPhysical(Guarded([this](int32_t ADrive) { DrivesChangedToPhysical(ADrive); }));
    Drives.SetOnCaptionChanged(Guarded([this](int32_t ADrive, const std::string& AName) {
        // The inner Guarded wraps a second lambda, and the trailing parentheses run it on the
        // spot.
        Guarded([&] {
            if (TFoldersService* Folders = FoldersService())
                Folders->ChangeDriveCaption(ADrive, AName);
        })();
    }));
    if (FServices.Raid) {
        FServices.Raid->SetOnBeforeAddRaids(Guarded([this] { BeforeAddRaids(); }));
        FServices.Raid->SetOnRaidsAdded(Guarded([this](int32_t ADrive) { RaidsAdded(ADrive); }));
    }
    TFilesService& Files = Model->Files();
    Files.SetOnBeforeCleared(Guarded([this](int32_t ADrive) { FilesBeforeCleared(ADrive); }));
    Files.SetOnRefreshFileList(Guarded([this] { Guarded([&] { RefreshFolder(); })(); }));
    Files.SetOnBeforeDeepCleared(Guarded([this](int32_t ADrive) { FilesBeforeDeepCleared(ADrive); }));
    // This event is registered by handle rather than set, so DisconnectEngineEvents has to give
    // the handle back to remove it. The lambda goes in without Guarded because FilesCompacted
    // guards each of its steps itself.
    FCompactedHandle =
        Files.AddCompactedHandler([this](const TFileCompaction& ACompaction) { FilesCompacted(ACompaction); });
    if (TFoldersService* Folders = FoldersService()) {
        Folders->SetOnBeforeItemDeleted(Guarded([this](TTreeViewItem* AItem) { FoldersBeforeItemDeleted(AItem); }));
        // This handler answers the engine with a value, so IsAnalyseProgressShowing catches its
        // own exceptions and decides what a failure returns.
        Folders->SetOnGetIsAnalyseProgressShowing(Guarded([this] { return IsAnalyseProgressShowing(); }));
        Folders->SetOnShowAnalyseProgress(Guarded([this](int32_t ADrive) { ShowAnalyseProgress(ADrive); }));
    }
    if (TAnalysisService* Analysis = AnalysisService()) {
        Analysis->SetAnalysingStatusCallback(
            Guarded([this](int32_t ADrive, bool AStarted) { ChangeAnalysingStatus(ADrive, AStarted); }));
        Analysis->SetOnLoaded(Guarded([this](const std::vector<int32_t>& ADrives) { AnalysisInfoLoaded(ADrives); }));
    }
    if (FServices.DiskTools) {
        FServices.DiskTools->SetFirstClusterChangedCallback(Guarded([this] { FirstClusterChanged(); }));
        FServices.DiskTools->SetFileLocationCallback(
            Guarded([this](const TFile& AFile) { return GetFileRecordLocation(AFile); }));
    }
    if (SystemIcons)
        SystemIcons->OnRefreshNeeded = Guarded([this](TSystemIcons*) { SystemIconsRefreshNeeded(); });
    if (FServices.RaidMaster)
        FServices.RaidMaster->SetEngineerOnGetSelectedDrive(Guarded([this] { return GetSelectedDrive(); }));
}

// The handlers capture this window, so they have to be taken out while both the window and the
// services still exist. A handler newly set in ConnectEngineEvents needs its counterpart here, or
// the engine would keep calling into a destroyed window.
void TfMain::DisconnectEngineEvents()
{
    Guarded([&] {
        if (TDriveModelService* Model = FServices.DriveModel) {
            TDrivesService& Drives = Model->Drives();
            Drives.SetOnAdded(nullptr);
            Drives.SetOnBeforeDeleted(nullptr);
            Drives.SetOnDeleted(nullptr);
            Drives.SetOnShowMounted(nullptr);
            Drives.SetOnChangedToPhysical(nullptr);
            Drives.SetOnCaptionChanged(nullptr);
            TFilesService& Files = Model->Files();
            Files.SetOnBeforeCleared(nullptr);
            Files.SetOnRefreshFileList(nullptr);
            Files.SetOnBeforeDeepCleared(nullptr);
            Files.RemoveCompactedHandler(FCompactedHandle);
            FCompactedHandle = 0;
            if (TFoldersService* Folders = FoldersService()) {
                Folders->SetOnBeforeItemDeleted(nullptr);
                Folders->SetOnGetIsAnalyseProgressShowing(nullptr);
                Folders->SetOnShowAnalyseProgress(nullptr);
            }
            if (TAnalysisService* Analysis = AnalysisService()) {
                Analysis->SetAnalysingStatusCallback(nullptr);
                // This one is not set in ConnectEngineEvents but by ShowAnalyseProgress, each time
                // an analysis is about to start.
                Analysis->SetAnalyseProgressCallback(nullptr);
                Analysis->SetOnLoaded(nullptr);
            }
        }
        if (FServices.Raid) {
            FServices.Raid->SetOnBeforeAddRaids(nullptr);
            FServices.Raid->SetOnRaidsAdded(nullptr);
        }
        if (FServices.DiskTools) {
            FServices.DiskTools->SetFirstClusterChangedCallback(nullptr);
            FServices.DiskTools->SetFileLocationCallback(nullptr);
        }
        if (SystemIcons)
            SystemIcons->OnRefreshNeeded = nullptr;
        if (FServices.RaidMaster) {
            FServices.RaidMaster->SetEngineerOnGetSelectedDrive(nullptr);
            // The menu exists only if it was created, so the item is tested before RaidMaster is
            // asked to destroy what hangs on it.
            if (miEngineerRaidWriteBlocks)
                FServices.RaidMaster->RaidWriteBlocksDestroyMenu(miEngineerRaidWriteBlocks);
        }
    })();
}

// The folder list does the insertion and reports back through SelectMyComputer and SelectItemTag,
// which decide whether the view moves. Wrong and hidden numbers are dropped before anything,
// including the wizards, hears of them.
void TfMain::DrivesAdded(int32_t ADriveNumber)
{
    if (!FServices.DriveModel)
        return;
    TDriveModelService& Model = *FServices.DriveModel;
    if (Model.Drives().IsWrongNumber(ADriveNumber) || Model.Drives().IsHidden(ADriveNumber))
        return;
    // While the window is being built or updated the drives come in a burst: the root is sorted
    // once afterwards, and nothing is selected.
    const bool Sort = !FLoading && !FUpdating;
    bool SelectMyComputer = false;
    int64_t SelectItemTag = 0;
    if (FFolderList) {
        FFolderList->DriveAdded(ADriveNumber, Sort, SelectMyComputer, SelectItemTag);
        // The flag is only ever raised here, never lowered: one unsorted addition in a burst keeps
        // it set even if a later drive is added with sorting.
        FRootUnsorted = FRootUnsorted || (!Sort && SelectMyComputer);
    }
    // During an analysis or while the master is showing, the view is only refreshed in place, so
    // the user is not moved to another folder by a drive that turns up meanwhile.
    if (SelectMyComputer && !FLoading && !FUpdating) {
        if (!Model.IsAnalysing() && !IsMasterShowing())
            ShowDrivesAndSelect(SelectItemTag);
        else
            RefreshFolder();
    }
    // This is told regardless of loading, updating or selection, since it does not depend on what
    // the main window shows.
    if (FServices.Wizards)
        FServices.Wizards->AnalyseMasterDriveAdded(ADriveNumber);
}

// Tells whether reading ADriveNumber also touches AOther, by walking from the first drive over
// every link to the drives beneath it. Example: volume 5 lies on RAID 3, whose disks are 0 and 1.
// Asked about 1, the walk takes 5, finds 3 as its holder, queues 0 and 1, takes 1 and returns
// true.
bool TfMain::DriveReadsThrough(int32_t ADriveNumber, int32_t AOther)
{
    try {
        if (!FServices.DriveModel)
            return false;
        TDrivesService& Drives = FServices.DriveModel->Drives();
        const int32_t Count = Drives.Count();
        // A drive does not count as reading through itself, so the caller has to compare the two
        // numbers on its own, as DrivesBeforeDeleted does.
        if (Drives.IsWrongNumber(ADriveNumber) || Drives.IsWrongNumber(AOther) || ADriveNumber == AOther)
            return false;
        // Each drive is looked at once, so the walk ends whatever the links hold.
        std::vector<bool> Seen(static_cast<size_t>(Count), false);
        std::vector<int32_t> Pending{ADriveNumber};
        Seen[static_cast<size_t>(ADriveNumber)] = true;
        // Links may hold negative numbers or numbers past the end, so the range is tested before
        // Seen is indexed. Marking happens on queueing, not on taking, which keeps a drive reached
        // by two paths from being queued twice.
        auto Reach = [&](int32_t ANumber) {
            if (ANumber < 0 || ANumber >= Count || Seen[static_cast<size_t>(ANumber)])
                return;
            Seen[static_cast<size_t>(ANumber)] = true;
            Pending.push_back(ANumber);
        };
        auto ReachMembers = [&](const TRaidInfo& ARaid) {
            for (const TRaidDisk& Disk : ARaid.Disks)
                if (!Disk.IsParentDrive)
                    Reach(Disk.DriveNumber);
        };
        const TDrivesInfo& List = Drives.List();
        while (!Pending.empty()) {
            // Taking from the back makes this a depth-first walk. The order does not affect the
            // answer, only how soon a match is met.
            const int32_t Drive = Pending.back();
            Pending.pop_back();
            if (Drive == AOther)
                return true;
            // The index is in range because the start passed IsWrongNumber and Reach queues
            // nothing outside 0 to Count - 1.
            const TDriveInfo& Info = List[static_cast<size_t>(Drive)];
            // A drive can be assembled in several ways, so the members of a plain RAID, of WSS
            // segments and of LVM segments are all followed. An LVM segment can also name a stripe
            // drive and a thin drive outside its member list.
            ReachMembers(Info.RaidInfo);
            for (const TWSSSegment& Segment : Info.WSSInfo.Segments)
                ReachMembers(Segment.Raid);
            for (const TLVMSegment& Segment : Info.LVMInfo.Segments) {
                Reach(Segment.Stripe.DriveNumber);
                Reach(Segment.Thin.DriveNumber);
                ReachMembers(Segment.Raid);
            }
            for (const int32_t Parent : Drives.GetParentPhysicalDrives(Drive))
                Reach(Parent);
            // The drives that hold it as a volume or a partition found on them.
            for (int32_t Holder = 0; Holder < Count; ++Holder) {
                // Volumes and SubDrives are stored on the holder and point downwards, so finding
                // who holds this drive means searching the whole list for each drive taken.
                const TDriveInfo& Other = List[static_cast<size_t>(Holder)];
                if (std::find(Other.Volumes.begin(), Other.Volumes.end(), Drive) != Other.Volumes.end() ||
                    std::find(Other.SubDrives.begin(), Other.SubDrives.end(), Drive) != Other.SubDrives.end())
                    Reach(Holder);
            }
        }
        return false;
    } catch (...) {
        // Not knowing counts as reading through it: the analysis stops rather than read a freed drive.
        return true;
    }
}

// Clearing the flag is what asks the analysis to end. The actions and the status bar are not
// updated here, because this is reached while a drive is being deleted; FStatePending leaves that
// to tmrEngineChangedTimer.
void TfMain::StopAnalysis()
{
    Guarded([&] {
        if (FServices.DriveModel)
            FServices.DriveModel->SetIsAnalysing(false);
        FStatePending = true;
        tmrEngineChanged->start();
    })();
}

// Has to run while the drive is still in the list, since DriveReadsThrough follows its links. The
// renumbering comes last because the test before it needs the old numbers: with drive 4 being
// analysed and drive 2 deleted, the test asks about 4 and 2, and only then does 4 become 3.
void TfMain::DrivesBeforeDeleted(int32_t ADriveNumber)
{
    if (!FServices.DriveModel)
        return;
    TDriveModelService& Model = *FServices.DriveModel;
    if (Model.IsAnalysing()) {
        // The analysis stops when the drive it reads goes, or a drive it reads through; a partition
        // found on it may go while it runs.
        bool Stop = false;
        // When the analysed drive is known, the links decide. Otherwise the current drive stands
        // in for it, and a partition found on another drive does not stop the run.
        if (FAnalysingDriveNumber >= 0)
            Stop = ADriveNumber == FAnalysingDriveNumber || DriveReadsThrough(FAnalysingDriveNumber, ADriveNumber);
        else
            Stop = ADriveNumber == Model.Drives().Current() && !Model.Drives().IsSubDrive(ADriveNumber);
        if (Stop)
            StopAnalysis();
    }
    // The drives after it move down by one.
    RenumberDriveReference(FAnalysingDriveNumber, ADriveNumber);
}

void TfMain::DrivesDeleted(int32_t ADriveNumber)
{
    // In the middle of a bulk change of the drive list, the view and the wizards are left alone
    // rather than refreshed for each deletion.
    if (!FServices.DriveModel || FServices.DriveModel->Drives().IsUpdating())
        return;
    if (!FFolderList || !FFolderList->Selected()) {
        // The deleted drive may have taken the selected folder with it; with nothing selected the
        // window falls back to the list of drives.
        ShowDrivesAndSelect(-1);
    } else if (ViewCategory == vcDrives) {
        // The selection is read before the refresh refills the list, and only its first item is
        // selected again. In categories other than the drives nothing is refreshed.
        const std::vector<int64_t> Selected = FFileList ? FFileList->SelectedItems() : std::vector<int64_t>();
        if (!Selected.empty())
            RefreshFolderAndSelect(Selected.front());
        else
            RefreshFolder();
    }
    if (FServices.Wizards)
        FServices.Wizards->AnalyseMasterDriveDeleted(ADriveNumber);
}

// Finds the folder that is the root directory of the drive and selects it among the drives. A root
// counts only if its tree item hangs under a parent item; without a match the view stays as it is.
void TfMain::DrivesShowMounted(int32_t ADriveNumber)
{
    TFoldersService* Folders = FoldersService();
    if (!Folders || !FServices.DriveModel)
        return;
    TFilesService& Files = FServices.DriveModel->Files();
    for (const TFolder& Folder : Folders->List()) {
        const TFile* File = Files.IsWrongNumber(Folder.Id) ? nullptr : Files.File(Folder.Id);
        if (File && File->FileInfo.aDriveNumber == ADriveNumber && Files.IsRootDir(Folder.Id) && Folder.Item &&
            Folder.Item->ParentItem()) {
            // The search ends with this call, so the folder list is not walked any further once
            // the view has changed.
            ShowDrivesAndSelect(Folder.Id);
            return;
        }
    }
}

// Puts the drive's root item under the group of physical drives. A drive without a root item, or
// whose item cannot be analysed, stays where it is.
void TfMain::DrivesChangedToPhysical(int32_t ADriveNumber)
{
    TFoldersService* Folders = FoldersService();
    if (!Folders || !FServices.DriveModel || FServices.DriveModel->Drives().IsWrongNumber(ADriveNumber))
        return;
    TTreeViewItem* Root = Folders->GetDriveRootItem(ADriveNumber);
    if (!Root || !Folders->NodeCanBeAnalysed(Root))
        return;
    const TDriveInfo& Drive = FServices.DriveModel->Drives().List()[static_cast<size_t>(ADriveNumber)];
    // The group has to exist before the item can be moved, so it is obtained first and expanded
    // last, when it has the drive in it.
    TTreeViewItem* Group = Folders->AddPhysicalDrives();
    if (!Group)
        return;
    Folders->UpdateParent(Drive.Caption, ADriveNumber, Drive.DriveIcon, Group);
    Group->SetExpanded(true);
}

// Opens a bracket that RaidsAdded closes. FRaidsAdding lets repeated calls open it only once, so
// that one BeginUpdate is matched by one EndUpdate.
void TfMain::BeforeAddRaids()
{
    if (FRaidsAdding)
        return;
    FRaidsAdding = true;
    SetCursor(crHourGlass);
    BeginUpdate();
}

void TfMain::RaidsAdded(int32_t ADriveNumber)
{
    // The bracket closes first, whatever the steps after it do.
    if (FRaidsAdding) {
        // The flag is lowered before EndUpdate, so a failure there cannot lead to a second
        // EndUpdate later. The scope guard restores the cursor in that case too.
        FRaidsAdding = false;
        TScopeGuard Cursor([] { SetCursor(crDefault); });
        EndUpdate();
    }
    FoldersChange();
    TDriveModelService* Model = FServices.DriveModel;
    // A running analysis or recovery keeps its view; the folders have been brought up to date by
    // then, but the selection does not move.
    if (!Model || Model->IsAnalysing() || Model->IsRecovering())
        return;
    ShowDrivesAndSelect(-1);
    // SelectDrive comes after ShowDrivesAndSelect, because the drive has to be in the shown list
    // before it can be selected there.
    if (frmFileList && !Model->Drives().IsWrongNumber(ADriveNumber))
        frmFileList->SelectDrive(ADriveNumber);
}

// The recovery list can hold files of several drives and is cleared for the given one, while the
// main list is emptied only when that drive is the current one. Both let go of the files before
// the engine clears them.
void TfMain::FilesBeforeCleared(int32_t ADriveNumber)
{
    if (frmRecoveryList)
        frmRecoveryList->ClearFiles(ADriveNumber);
    if (FServices.DriveModel && ADriveNumber == FServices.DriveModel->Drives().Current() && FFileList)
        FFileList->Clear();
    UpdateActions();
}

// Unlike FilesBeforeCleared, this leaves the main file list untouched and only drops the deep
// files from the recovery list.
void TfMain::FilesBeforeDeepCleared(int32_t ADriveNumber)
{
    if (frmRecoveryList)
        frmRecoveryList->ClearDeepFiles(ADriveNumber);
    UpdateActions();
}

// Each holder of file indexes is remapped in its own Guarded step, so a failure in one does not
// leave the others with old numbers. Any new member that stores a file index needs a step here as
// well.
void TfMain::FilesCompacted(const TFileCompaction& ACompaction)
{
    // Inside the engine's change: indexes are remapped here, and nothing pumps messages; the rest
    // waits for the deferral timer.
    Guarded([&] {
        if (frmRecoveryList)
            frmRecoveryList->FilesCompacted(ACompaction);
    })();
    Guarded([&] {
        std::vector<int32_t> Results;
        Results.reserve(FSearchResults.size());
        // Remap gives a negative number for an entry that is gone. If 3 stays 3, 7 is removed and
        // 9 becomes 8, the results 3, 7, 9 turn into 3, 8, in the same order.
        for (const int32_t Index : FSearchResults)
            if (const int64_t Now = ACompaction.Remap(Index); Now >= 0)
                Results.push_back(static_cast<int32_t>(Now));
        FSearchResults.swap(Results);
        // A running search goes on with the entries that remain.
        if (FFindWalk)
            FFindWalk->FilesCompacted(ACompaction);
    })();
    Guarded([&] {
        // A negative FPreviewFile means there is nothing to remap. If the previewed file was
        // removed, the negative result is stored and handed to ShowPreviewFile by the timer.
        if (FPreviewFile >= 0) {
            const int64_t Now = ACompaction.Remap(FPreviewFile);
            if (Now != FPreviewFile) {
                FPreviewFile = static_cast<int32_t>(Now);
                FPreviewPending = true;
            }
        }
    })();
    Guarded([&] {
        if (FFileList) {
            // The shown items are indexes of the old numbering: the list is emptied now and filled
            // again afterwards with the selection that remains.
            std::vector<int64_t> Selection = FRefillPending ? FRefillSelection : FFileList->SelectedItems();
            // A second compaction can arrive before the timer has refilled the list. The list is
            // empty by then, so the selection is taken from FRefillSelection, already in the
            // numbering left by the first compaction, and remapped once more.
            std::vector<int64_t> Kept;
            for (const int64_t Item : Selection)
                if (const int64_t Now = ACompaction.Remap(Item); Now >= 0)
                    Kept.push_back(Now);
            FRefillSelection.swap(Kept);
            FRefillPending = true;
            FFileList->FilesCompacted(ACompaction);
        }
        tmrEngineChanged->start();
    })();
}

// Does the work that the engine's handlers put off, each part under its own pending flag. Stopping
// the timer first makes it fire once per start, and a start made during this work is not undone.
void TfMain::tmrEngineChangedTimer()
{
    tmrEngineChanged->stop();
    Guarded([&] {
        TDriveModelService* Model = FServices.DriveModel;
        // An analysis refreshes the list when it ends; a drive list being changed, when it is done.
        const bool Busy = !Model || Model->IsAnalysing() || Model->Drives().IsUpdating();
        // While the engine is busy, the flag and the stored selection are kept, so a later run can
        // still refill and a further compaction can still remap them.
        if (FRefillPending && !Busy) {
            FRefillPending = false;
            // The flag and the selection are taken out before the refill, so a compaction raised
            // meanwhile can store its own. The clear is needed because a moved-from vector has no
            // guaranteed content.
            const std::vector<int64_t> Selection = std::move(FRefillSelection);
            FRefillSelection.clear();
            if (FFileList) {
                // Search results do not belong to a folder that could be read again, so they are
                // filled from FSearchResults, which FilesCompacted has already remapped.
                if (ViewCategory == vcSearchResults) {
                    FFileList->Clear();
                    FFileList->AddFindFiles(FSearchResults);
                } else {
                    RefreshFolder();
                }
                if (!Selection.empty() && !FFileList->IsEmpty())
                    FFileList->SetSelectedItems(Selection);
            }
        }
        if (FPreviewPending) {
            FPreviewPending = false;
            ShowPreviewFile(FPreviewFile, FPreviewRecoveryList);
        }
        if (FStatePending) {
            FStatePending = false;
            // While the master is showing, the request is dropped rather than kept, as the flag
            // has already been lowered.
            if (!IsMasterShowing()) {
                UpdateActions();
                UpdateStatusIcon();
                UpdateStatusBar();
            }
        }
    })();
}

// Three places may still hold this item's pointer: the selected folder, the navigation history and
// the breadcrumbs. All have to let go before the item is destroyed, or the next use would follow a
// dangling pointer.
void TfMain::FoldersBeforeItemDeleted(TTreeViewItem* AItem)
{
    if (FSelectedFolder == AItem)
        FSelectedFolder = nullptr;
    if (frmNavigation)
        frmNavigation->DeleteItem(AItem);
    if (FBreadcrumbs)
        FBreadcrumbs->DeleteItem(AItem);
}

// A failure counts as no progress showing, since the engine needs an answer and an exception must
// not travel into it.
bool TfMain::IsAnalyseProgressShowing()
{
    try {
        return IsProgressShowing();
    } catch (...) {
        return false;
    }
}

// Runs an analysis behind the progress dialog. The dialog gets three callbacks: one starts the
// analysis, one asks it to stop by clearing the analysing flag, and one supplies the text with the
// number of files found so far.
void TfMain::ShowAnalyseProgress(int32_t ADriveNumber)
{
    TAnalysisService* Analysis = AnalysisService();
    if (!Analysis || !FServices.DriveModel)
        return;
    // Stored before the dialog opens, because the start callback reads the member and not the
    // parameter, and DrivesBeforeDeleted may renumber it in between.
    FAnalysingDriveNumber = ADriveNumber;
    // Set before the analysis starts, so that its first reports already reach
    // AnalyseProgressChanged.
    Analysis->SetAnalyseProgressCallback(Guarded([this](double APosition) { AnalyseProgressChanged(APosition); }));
    // The scope guard pairs this with AfterModalForm even if ShowProgress throws.
    BeforeModalForm(true, true);
    TScopeGuard After([this] { AfterModalForm(); });
    ::ShowProgress(
        this, Lang::AnalyseProgress[0],
        [this] {
            // The number follows the renumbering of the drive list while the dialog opens.
            if (TAnalysisService* Service = AnalysisService(); Service && FAnalysingDriveNumber >= 0)
                Service->AnalyseSystem(FAnalysingDriveNumber);
        },
        [this] {
            if (FServices.DriveModel)
                FServices.DriveModel->SetIsAnalysing(false);
        },
        [this] {
            const int32_t Found = FServices.DriveModel ? FServices.DriveModel->Files().FoundCount() : 0;
            return FormatText(Lang::AnalyseProgress[1], {TFormatArgument(FormatNumber(Found))});
        });
}

// Reports that come while there is no progress dialog are dropped.
void TfMain::AnalyseProgressChanged(double APosition)
{
    TAnalysisService* Analysis = AnalysisService();
    TfProgress* Dialog = GetProgressDialog();
    if (!Analysis || !Dialog)
        return;
    // Maps a phase's position onto its share of the whole bar. With an offset of 0.5 and a scale
    // of 0.25, position 0.4 gives 0.6; position 3 gives 1.25, which is cut to 1.0. The clamp alone
    // would let a NaN through, since each comparison with it is false.
    const double Value = Analysis->AnalyseProgressOffset() + APosition * Analysis->AnalyseProgressScale();
    // A phase's own mapping may overshoot the bar; a value that is no number is left out.
    if (std::isfinite(Value))
        Dialog->SetProgressValue(std::clamp(Value, 0.0, 1.0));
}

// Several drives can be loaded at once, but the view is refreshed only if the current one is among
// them.
void TfMain::AnalysisInfoLoaded(const std::vector<int32_t>& ADriveNumbers)
{
    if (!FServices.DriveModel)
        return;
    const int32_t Current = FServices.DriveModel->Drives().Current();
    if (std::find(ADriveNumbers.begin(), ADriveNumbers.end(), Current) != ADriveNumbers.end())
        RefreshFolder();
}

// Only repaints are asked for; no list is reloaded, so selections and scroll positions are not
// disturbed. Each window that may show icons is tested first, as it can be absent or hidden.
void TfMain::SystemIconsRefreshNeeded()
{
    if (ViewCategory == vcDrives && FFolderList)
        FFolderList->viewport()->update();
    if (frmFileList)
        frmFileList->update();
    if (frmPreview && frmPreview->Widget())
        frmPreview->Widget()->update();
    if (FServices.Preview)
        FServices.Preview->RefreshPreviewFullScreenIcons();
    if (FServices.DiskTools && FServices.DiskTools->IsSaveImageVisible())
        FServices.DiskTools->SaveImageSystemIconsRefresh();
    if (FServices.Wizards && FServices.Wizards->IsRecoveryMasterVisible())
        FServices.Wizards->RecoveryMasterSystemIconsRefresh();
}

// Gives the drive of the first selected item, even if the selection spans several drives, and -1
// when there is no selection, the item is not a valid file number or something throws.
int32_t TfMain::GetSelectedDrive()
{
    try {
        if (!FFileList || !FServices.DriveModel)
            return -1;
        const std::vector<int64_t> Selected = FFileList->SelectedItems();
        TFilesService& Files = FServices.DriveModel->Files();
        if (Selected.empty() || Files.IsWrongNumber(Selected.front()))
            return -1;
        const TFile* File = Files.File(Selected.front());
        return File ? File->FileInfo.aDriveNumber : -1;
    } catch (...) {
        return -1;
    }
}

// Looks the record up by its number and leaves the text to GetFileRecordLocation. An unknown
// number or an exception gives an empty string.
std::string TfMain::GetFileLocation(int32_t AFileNumber)
{
    try {
        if (!FServices.DriveModel || FServices.DriveModel->Files().IsWrongNumber(AFileNumber))
            return {};
        const TFile* File = FServices.DriveModel->Files().File(AFileNumber);
        return File ? GetFileRecordLocation(*File) : std::string();
    } catch (...) {
        return {};
    }
}

TControlArray TfMain::GetPreviewControls()
{
    if (frmPreview && frmPreview->Widget())
        return {frmPreview->Widget()};
    return {};
}

// The results are copied and have to be in the current file numbering. From then on FilesCompacted
// keeps the copy in step, and the timer refills the list of results from it.
void TfMain::SetSearchResults(const std::string& AText, const std::vector<int32_t>& AFiles)
{
    FSearchText = AText;
    FSearchResults = AFiles;
}
