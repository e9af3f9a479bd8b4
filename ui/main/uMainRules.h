// The rules of the main window's action states apart from its widgets: what they are computed
// from (one snapshot of the services, the file list and the folder tree) and the states of each
// group of commands.
#pragma once

#include "e_uTypes.h"
#include "uServices.h"

#include <cstdint>
#include <vector>

class TTreeViewItem;

// What the action states are computed from, read once per update.
struct TActionsSnapshot
{
    // Services asked for the drive and file facts (null: none).
    TDrivesService* Drives = nullptr;
    TFilesService* Files = nullptr;
    TFoldersService* Folders = nullptr;
    TDiskToolsService* DiskTools = nullptr;
    bool IsAnalysing = false;
    bool IsRecovering = false;
    bool AnalyseMasterVisible = false;
    bool ProgressShowing = false;
    TViewCategory ListKind = vcFiles;
    // The file list's selection in list order, and how many items it holds.
    std::vector<int64_t> Selected;
    int64_t ListCount = 0;
    // The folder tree: whether it holds nodes, the selected node (null: none) and its tag.
    bool TreeHasNodes = false;
    TTreeViewItem* Node = nullptr;
    int64_t NodeTag = 0;
    // The node shows the deleted-folder icon.
    bool NodeDeleted = false;
    bool RecoveryListOn = false;
    int32_t RecoveryListCount = 0;
    bool EngineerMode = false;
    bool Windows11 = true;
    // A file search from the node would have a folder to start from.
    bool HasFindStartFolders = false;

    bool Idle() const { return !IsAnalysing && !IsRecovering; }
};

struct TMainActionStates
{
    bool actOpenVisible = false;
    bool actReopenVisible = false;
    bool actRaidConstructorVisible = true;
    bool actRaidConstructorEnabled = false;
    bool actMasterEnabled = false;
    bool actRecoveryEnabled = false;
    bool actAddToRecoveryListVisible = false;
    bool actRecoveryFromListEnabled = false;
    bool actSaveAnalysisInfoEnabled = false;
    // The selection may be dragged into the recovery list.
    bool DragToRecoveryList = false;
};

struct TDiskActionStates
{
    bool actFindPartitionsEnabled = false;
    bool actFoldersFindPartitionsVisible = false;
    bool actCreateVirtualPartitionEnabled = false;
    bool actCreateVirtualPartitionVisible = false;
    bool actFoldersCreateVirtualPartitionEnabled = false;
    bool actFoldersCreateVirtualPartitionVisible = false;
    bool actCloseDiskVisible = false;
    bool actFoldersCloseDiskVisible = false;
};

struct TImageActionStates
{
    bool actCreateImageEnabled = false;
    bool actFoldersCreateImageVisible = false;
    bool actMountImageEnabled = false;
    bool actFoldersMountImageVisible = false;
    bool actUnmountImageEnabled = false;
};

struct TListActionStates
{
    // The file list frame, btnView, btnSort, miSort and miNavigation.
    bool FileListVisible = false;
    bool ViewControlsEnabled = false;
    bool actSelectAllEnabled = false;
    bool actClearSelectionEnabled = false;
    bool actInvertSelectionEnabled = false;
    // The eight sort-column actions and the two directions.
    bool SortEnabled = false;
    bool actViewThumbnailsEnabled = false;
    // The six other view actions.
    bool ViewEnabled = false;
    // No node: the drive list's sets with large icons are put in force.
    bool ShowEmptyTree = false;
};

struct TFolderActionStates
{
    bool HasPopupMenu = false;
    bool actFoldersReopenVisible = false;
};

struct TToolActionStates
{
    bool actPropertiesEnabled = false;
    bool actFoldersPropertiesEnabled = false;
    bool actFindFileEnabled = false;
    bool actChangeFirstClusterVisible = false;
    bool actChangeFirstClusterEnabled = true;
    bool actAddCustomFolderVisible = false;
    bool actAddCustomFolderEnabled = false;
    bool actHexViewerEnabled = false;
    bool actFoldersHexViewerVisible = false;
    bool actFindFileLocationVisible = false;
    // The text of actFindFileLocation: Menu 47 for a folder, else Menu 48.
    int32_t FindFileLocationText = 48;
    bool actPreviewVisible = false;
    bool actPreviewFullScreenVisible = false;
    bool actEngineerRaidWriteBlocksVisible = false;
    bool actEngineerRaidReadBlocksVisible = false;
    bool actEngineerRaidsInfoVisible = false;
};

// The sort and view sets of a list kind.
struct TViewCategoryStates
{
    bool DriveSortVisible = false;
    bool FileSortVisible = false;
    bool actViewListVisible = false;
    bool actViewThumbnailsVisible = false;
    bool actViewDisksVisible = false;
    bool FilterVisible = false;
};

// The seven parts of the action states, each from the one snapshot.
TMainActionStates UpdateMainActions(const TActionsSnapshot& S);
TDiskActionStates UpdateDiskActions(const TActionsSnapshot& S);
TImageActionStates UpdateImageActions(const TActionsSnapshot& S);
TListActionStates UpdateListActions(const TActionsSnapshot& S);
TFolderActionStates UpdateFolderActions(const TActionsSnapshot& S);
TToolActionStates UpdateToolActions(const TActionsSnapshot& S);
TViewCategoryStates ViewCategoryStates(TViewCategory ACategory, bool AWindows11);
// Custom folders of the computer are not offered.
inline bool CanAddCustomFolders()
{
    return false;
}
