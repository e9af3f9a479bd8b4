// The rules of the main window's action states.
#include "uMainRules.h"

#include "e_uDrives.h"
#include "e_uFiles.h"

#include <algorithm>

namespace {

// Turns an index into its record or null, so callers need not test the service or the range
// themselves. Group nodes of the tree carry negative tags and end here as null, as does an index
// the files service calls wrong.
const TFile* FileOf(const TActionsSnapshot& S, int64_t AFileIndex)
{
    if (!S.Files || AFileIndex < 0 || S.Files->IsWrongNumber(AFileIndex))
        return nullptr;
    return S.Files->File(AFileIndex);
}

bool IsFolderItem(const TActionsSnapshot& S, int64_t AFileIndex)
{
    const TFile* File = FileOf(S, AFileIndex);
    return File && File->FileInfo.blnFolder;
}

// Not the opposite of IsFolderItem: an index without a record answers false to both, so a command
// that needs a file stays off for it.
bool IsFileItem(const TActionsSnapshot& S, int64_t AFileIndex)
{
    const TFile* File = FileOf(S, AFileIndex);
    return File && !File->FileInfo.blnFolder;
}

// Gives -1 for an index without a record. ValidDrive refuses that number, so the rules that go
// through it answer no instead of reading a drive.
int32_t DriveOf(const TActionsSnapshot& S, int64_t AFileIndex)
{
    const TFile* File = FileOf(S, AFileIndex);
    return File ? File->FileInfo.aDriveNumber : -1;
}

bool ValidDrive(const TActionsSnapshot& S, int32_t ADriveNumber)
{
    return S.Drives && ADriveNumber >= 0 && !S.Drives->IsWrongNumber(ADriveNumber);
}

bool IsRootItem(const TActionsSnapshot& S, int64_t AFileIndex)
{
    // The record is looked up first: a result that is not null also proves that the files service
    // is there, which the second call relies on.
    return FileOf(S, AFileIndex) && S.Files->IsRootDir(AFileIndex);
}

// In a drive list the drive of the first item (none without a selection), else the current drive.
int32_t DriveTarget(const TActionsSnapshot& S)
{
    if (S.ListKind == vcDrives)
        return S.Selected.empty() ? -1 : DriveOf(S, S.Selected.front());
    return S.Drives ? S.Drives->Current() : -1;
}

bool IsRootNode(const TActionsSnapshot& S)
{
    // The node is tested as well as its tag, because a snapshot without a node keeps the tag 0,
    // which is a legal file index.
    return S.Node && S.NodeTag >= 0 && IsRootItem(S, S.NodeTag);
}

int32_t NodeDrive(const TActionsSnapshot& S)
{
    return IsRootNode(S) ? DriveOf(S, S.NodeTag) : -1;
}

bool IsAnalysedDrive(const TActionsSnapshot& S, int32_t ADriveNumber)
{
    // The number is also compared with the length of the list, since the list is indexed with it
    // below.
    if (!ValidDrive(S, ADriveNumber) || ADriveNumber >= static_cast<int32_t>(S.Drives->List().size()))
        return false;
    const TDriveInfo& Drive = S.Drives->List()[static_cast<size_t>(ADriveNumber)];
    return Drive.Analysed != aiNone || Drive.FullAnalysed != aiNone;
}

// A drive's root folder of an analysed drive that is not a sub-drive, or the signature-search
// folder of a drive whose full analysis ran.
bool CanReopen(const TActionsSnapshot& S, int64_t AFileIndex)
{
    if (!FileOf(S, AFileIndex))
        return false;
    const int32_t Drive = DriveOf(S, AFileIndex);
    // A root goes by either kind of analysis, the signature-search folder by the full one alone. A
    // drive with Analysed set and FullAnalysed at aiNone can be reopened at its root but not at
    // that folder.
    if (S.Files->IsRootDir(AFileIndex))
        return !S.Drives->IsSubDrive(Drive) && IsAnalysedDrive(S, Drive);
    if (S.Files->IsDeepAnalyse(AFileIndex) && ValidDrive(S, Drive) &&
        Drive < static_cast<int32_t>(S.Drives->List().size()))
        return S.Drives->List()[static_cast<size_t>(Drive)].FullAnalysed != aiNone;
    return false;
}

bool IsCustomFolderNode(const TActionsSnapshot& S)
{
    if (!S.Folders || !S.Node)
        return false;
    // The item is compared, not the tag: such a node can carry a file index as its tag, just as an
    // ordinary folder node does.
    for (const TCustomFolder& Folder : S.Folders->CustomFolders())
        if (Folder.Item == S.Node)
            return true;
    return false;
}

// With a selection the one refusal is a group node (negative tag) whose list is not search
// results. Without a selection the node decides: a root needs a drive that is not physical and a
// list with items, a custom folder must have been read already, and another folder passes even
// with an empty list.
bool RecoveryRule(const TActionsSnapshot& S)
{
    if (!S.Selected.empty())
        return !(S.Node && S.NodeTag < 0 && S.ListKind != vcSearchResults);
    if (!S.Node || S.NodeTag < 0)
        return false;
    if (IsRootItem(S, S.NodeTag))
        return !S.Drives->IsPhysical(DriveOf(S, S.NodeTag)) && S.ListCount > 0;
    if (IsCustomFolderNode(S))
        return !S.Folders->NodeCanBeAnalysed(S.Node);
    return true;
}

bool NotVirtualLvmOrRaidZ(const TActionsSnapshot& S, int32_t ADriveNumber)
{
    return ValidDrive(S, ADriveNumber) && !S.Drives->IsVirtual(ADriveNumber) && !S.Drives->IsLVM(ADriveNumber) &&
           !S.Drives->IsRaidZ(ADriveNumber);
}

// A drive command of the list needs a target: in a drive list, a first item that is a file index.
bool HasListTarget(const TActionsSnapshot& S)
{
    if (S.ListKind == vcDrives)
        return !S.Selected.empty() && FileOf(S, S.Selected.front()) != nullptr;
    return true;
}

} // namespace

TMainActionStates UpdateMainActions(const TActionsSnapshot& S)
{
    TMainActionStates R;
    const size_t Count = S.Selected.size();
    R.actOpenVisible = Count == 1 && IsFolderItem(S, S.Selected.front());
    // The target stays -1 with two or more items selected, so reopening is hidden then and does
    // not fall back to the node.
    int64_t Target = -1;
    if (Count == 1)
        Target = S.Selected.front();
    else if (Count == 0 && S.Node)
        Target = S.NodeTag;
    R.actReopenVisible = S.Idle() && Target >= 0 && CanReopen(S, Target);
    const bool HasDrives = S.Drives && S.Drives->Count() > 0;
    const bool WizardShown = S.AnalyseMasterVisible || S.ProgressShowing;
    R.actRaidConstructorVisible = true;
    // Both commands stay enabled during an analysis while its wizard or the progress dialog shows.
    // They differ without drives: a shown wizard still enables actMaster, but not the constructor.
    R.actRaidConstructorEnabled = HasDrives && (!S.IsAnalysing || WizardShown);
    R.actMasterEnabled = (HasDrives && !S.IsAnalysing) || WizardShown;
    R.actRecoveryEnabled = RecoveryRule(S);
    R.actAddToRecoveryListVisible = R.actRecoveryEnabled && Count > 0;
    R.actRecoveryFromListEnabled = S.RecoveryListOn && S.RecoveryListCount > 0;
    R.actSaveAnalysisInfoEnabled = false;
    if (S.Drives)
        for (int32_t I = 0; I < S.Drives->Count() && !R.actSaveAnalysisInfoEnabled; ++I)
            R.actSaveAnalysisInfoEnabled = IsAnalysedDrive(S, I);
    R.DragToRecoveryList = Count > 0 && R.actRecoveryEnabled;
    return R;
}

TDiskActionStates UpdateDiskActions(const TActionsSnapshot& S)
{
    TDiskActionStates R;
    // Without a drives service the states keep their defaults, which are all false.
    if (!S.Drives)
        return R;
    const bool Idle = S.Idle();
    const int32_t Target = DriveTarget(S);
    const int32_t Node = NodeDrive(S);
    const bool RootNode = IsRootNode(S);
    R.actFindPartitionsEnabled = Idle && S.Node && S.Drives->CanFindPartitions(Target);
    R.actFoldersFindPartitionsVisible = Idle && RootNode && S.Drives->CanFindPartitions(Node);
    R.actCreateVirtualPartitionEnabled = Idle && S.Node;
    R.actCreateVirtualPartitionVisible = Idle && NotVirtualLvmOrRaidZ(S, Target);
    R.actFoldersCreateVirtualPartitionEnabled = Idle;
    R.actFoldersCreateVirtualPartitionVisible = Idle && RootNode && NotVirtualLvmOrRaidZ(S, Node);
    R.actCloseDiskVisible = Idle && S.Node && HasListTarget(S) && S.Drives->CanCloseDisk(Target);
    R.actFoldersCloseDiskVisible = Idle && RootNode && S.Drives->CanCloseDisk(Node);
    return R;
}

TImageActionStates UpdateImageActions(const TActionsSnapshot& S)
{
    TImageActionStates R;
    if (!S.Drives)
        return R;
    const bool Idle = S.Idle();
    bool CanSave = false;
    if (S.ListKind == vcDrives) {
        // A drive list needs a selection, and the first drive that refuses settles the answer. An
        // item without a record is passed over and changes nothing. With one volume that can be
        // saved and one that cannot, the second turns the answer to no.
        CanSave = !S.Selected.empty();
        // Each drive is asked once, however many of its items are selected.
        std::vector<int32_t> Asked;
        for (const int64_t Item : S.Selected) {
            if (!FileOf(S, Item))
                continue;
            const int32_t Drive = DriveOf(S, Item);
            if (std::find(Asked.begin(), Asked.end(), Drive) != Asked.end())
                continue;
            if (!S.Drives->CanBeSaved(Drive)) {
                CanSave = false;
                break;
            }
            Asked.push_back(Drive);
        }
    } else {
        CanSave = S.Drives->CanBeSaved(S.Drives->Current());
    }
    R.actCreateImageEnabled = Idle && S.Node && CanSave;
    R.actFoldersCreateImageVisible = Idle && IsRootNode(S) && !S.Drives->IsRaidZ(NodeDrive(S));
    R.actMountImageEnabled = Idle;
    // Takes the group tags from cGroupPhysicalDrives to cGroupMyComputer, both included.
    R.actFoldersMountImageVisible =
        Idle && S.Node && S.NodeTag >= cGroupPhysicalDrives && S.NodeTag <= cGroupMyComputer;
    R.actUnmountImageEnabled = Idle && S.Node && HasListTarget(S) && S.Drives->IsMounted(DriveTarget(S));
    return R;
}

TListActionStates UpdateListActions(const TActionsSnapshot& S)
{
    TListActionStates R;
    const bool H = S.TreeHasNodes;
    const auto Count = static_cast<int64_t>(S.Selected.size());
    R.FileListVisible = H;
    R.ViewControlsEnabled = H;
    R.ShowEmptyTree = !H;
    // Compares counts only: 2 selected of 2 leaves nothing to add, 2 of 10 does.
    R.actSelectAllEnabled = Count < S.ListCount;
    R.actClearSelectionEnabled = Count > 0;
    R.actInvertSelectionEnabled = S.ListCount > 0;
    R.SortEnabled = H;
    R.actViewThumbnailsEnabled = H && S.Windows11;
    R.ViewEnabled = H;
    return R;
}

TFolderActionStates UpdateFolderActions(const TActionsSnapshot& S)
{
    TFolderActionStates R;
    R.HasPopupMenu = S.TreeHasNodes;
    R.actFoldersReopenVisible = S.Idle() && S.Node && S.NodeTag >= 0 && CanReopen(S, S.NodeTag);
    return R;
}

TToolActionStates UpdateToolActions(const TActionsSnapshot& S)
{
    TToolActionStates R;
    const size_t Count = S.Selected.size();
    // First is -1 without a selection; the uses below stand behind One or Count > 0.
    const int64_t First = Count > 0 ? S.Selected.front() : -1;
    const bool Idle = S.Idle();
    const bool One = Count == 1;
    R.actPropertiesEnabled = Count == 0 ? S.Node != nullptr : One;
    R.actFoldersPropertiesEnabled = R.actPropertiesEnabled;
    R.actFindFileEnabled = S.HasFindStartFolders;
    R.actChangeFirstClusterVisible = (S.ListKind == vcFiles || S.ListKind == vcSearchResults) && One && S.DiskTools &&
                                     S.DiskTools->CanChangeFirstCluster(static_cast<int32_t>(First));
    R.actChangeFirstClusterEnabled = true;
    R.actAddCustomFolderVisible = CanAddCustomFolders();
    R.actAddCustomFolderEnabled = S.Drives && S.Drives->Count() > 0 && !S.IsAnalysing;
    const int32_t Node = NodeDrive(S);
    const bool NodeHex = IsRootNode(S) && S.Drives && !S.Drives->IsRaidZ(Node);
    if (Count > 0) {
        const bool RootHex = IsRootItem(S, First) && !S.Drives->IsRaidZ(DriveOf(S, First));
        // A selection takes the place of the node here, while the folder twin below still follows
        // the node.
        R.actHexViewerEnabled = Idle && S.Node && One && (RootHex || IsFileItem(S, First));
    } else {
        R.actHexViewerEnabled = Idle && S.Node && NodeHex;
    }
    R.actFoldersHexViewerVisible = Idle && NodeHex;
    R.actFindFileLocationVisible = S.ListKind == vcSearchResults && One;
    R.FindFileLocationText = One && IsFolderItem(S, First) ? 47 : 48;
    R.actPreviewVisible = S.Windows11;
    R.actPreviewFullScreenVisible = S.ListKind == vcFiles && One && IsFileItem(S, First);
    bool EngineerDrive = false;
    bool EngineerRaid = false;
    if (S.EngineerMode && One && FileOf(S, First)) {
        const int32_t Drive = DriveOf(S, First);
        EngineerDrive = ValidDrive(S, Drive) && S.Drives->IsPhysical(Drive);
        EngineerRaid = EngineerDrive && S.Drives->IsRaid(Drive);
    }
    R.actEngineerRaidWriteBlocksVisible = EngineerDrive && !EngineerRaid;
    R.actEngineerRaidReadBlocksVisible = EngineerRaid;
    // Needs an empty selection where the two above need exactly one item, so it is never offered
    // together with them.
    R.actEngineerRaidsInfoVisible = S.EngineerMode && Count == 0;
    return R;
}

TViewCategoryStates ViewCategoryStates(TViewCategory ACategory, bool AWindows11)
{
    TViewCategoryStates R;
    const bool Files = ACategory == vcFiles || ACategory == vcSearchResults;
    R.DriveSortVisible = ACategory == vcDrives || ACategory == vcSubDrives;
    R.FileSortVisible = Files;
    R.actViewListVisible = Files;
    R.actViewThumbnailsVisible = Files && AWindows11;
    R.actViewDisksVisible = ACategory == vcDrives;
    R.FilterVisible = ACategory != vcDrives;
    return R;
}
