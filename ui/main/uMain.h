// The main window: its regions (the button bar, the folder-tree, file-list, preview and
// recovery-list columns with their splitters, the toolbar and status-bar places), the five timers,
// the commands of the command line and of a second start, the refresh on device arrival, the
// window-layout settings, the modal bracket and the closing sequence.
#pragma once

#include "e_uTypes.h"
#include "uFileListFrame.h"
#include "uInterfaceFunc.h"
#include "uMainRules.h"
#include "uRecoveryListFrame.h"
#include "uServices.h"
#include "uSystemInfo.h"
#include "uToolbar.h"

#include <QMainWindow>

#include <functional>
#include <memory>
#include <string>

class QAction;
class QIcon;
class QActionGroup;
class QHBoxLayout;
class QSplitter;
class QSplitterHandle;
class QTimer;
class QVBoxLayout;
class TFolderList;
class TfrmFileList;
class TfrmStatusBar;
class TfrmNavigation;
class TBreadcrumbs;
class TFindWalk;
class TTreeViewItem;

// The computer the program runs on, filled when the main window is built.
extern TSystemInfo SystemInfo;

class QMenu;
class QMenuBar;
class QShortcut;
class QToolButton;
class QFileDialog;
class TPopupMenu;

// One text of the window from the language tables: a target (an action, a menu's entry, a button,
// a dialog's filter) gets entry AIndex of ASection as its text, and AHintIndex (-1: none) of the
// same section as its hint.
struct TCaptionRow
{
    const char* Target;
    const char* Section;
    int32_t Index;
    int32_t HintIndex;
};

// What the status bar's content is chosen from, read once per refresh.
struct TStatusBarSnapshot
{
    // The found-file list the selection is looked up in (null: none).
    TFilesService* Files = nullptr;
    bool IsAnalysing = false;
    bool IsRecovering = false;
    TViewCategory ListKind = vcFiles;
    // The file list's selection in list order, and how many items it holds.
    std::vector<int64_t> Selected;
    int64_t ListCount = 0;
    // The folder tree's selected node: its tag, caption, number of child nodes and whether it shows
    // the deleted-folder icon.
    bool HasNode = false;
    int64_t NodeTag = 0;
    std::string NodeCaption;
    int64_t NodeChildCount = 0;
    bool NodeDeleted = false;
    // The text of the last file search, the drive being analysed and the current drive.
    std::string SearchText;
    int32_t AnalysingDrive = -1;
    int32_t CurrentDrive = -1;
};

// Which fill routine of the status bar a snapshot asks for, with its arguments.
enum TStatusBarFill : uint8_t
{
    sfCleared,
    sfRecovering,
    sfAnalysing,
    sfSearchResults,
    sfDrives,
    sfSelectedCount,
    sfSubDrives,
    sfFiles,
    sfMyComputer,
    sfRootElement
};

struct TStatusBarCase
{
    TStatusBarFill Fill = sfCleared;
    // sfDrives: the drives; sfAnalysing: the drive analysed.
    std::vector<int32_t> Drives;
    // sfSubDrives, sfFiles: the file indexes.
    std::vector<int64_t> Files;
    bool ParentDeleted = false;
    // sfSelectedCount: the selection's size; sfFiles: the list's item count (-1: none); sfRootElement:
    // the node's child count; sfSearchResults: the files found.
    int64_t Count = -1;
    // sfMyComputer, sfRootElement: the node's caption; sfSearchResults: the search text.
    std::string Text;
    bool operator==(const TStatusBarCase&) const = default;
};

// The widths of the three columns of the main window, without the splitters between them.
struct TColumnWidths
{
    double Left = 0;
    double Main = 0;
    double Right = 0;
};

class TfMain : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int32_t cClientWidth = 960;
    static constexpr int32_t cClientHeight = 620;
    static constexpr int32_t cMinimumWidth = 800;
    static constexpr int32_t cMinimumHeight = 600;
    static constexpr int32_t cButtonsHeight = 48;
    // The MinSize of every splitter: no column and no pane of the right column gets narrower.
    static constexpr int32_t cSplitterMinSize = 150;
    static constexpr int32_t cSplitterSize = 4;
    static constexpr int32_t cOnShowInterval = 300;
    static constexpr int32_t cFormPosInterval = 2000;
    static constexpr int32_t cDeviceInsertedInterval = 300;
    static constexpr int32_t cFolderListChangeInterval = 50;
    static constexpr int32_t cShowWhereInterval = 1000;

    // Builds the window on the given services (the program's: Services).
    explicit TfMain(const TServices& AServices = Services, QWidget* AParent = nullptr);
    ~TfMain() override;

    // ---- Regions. Each region is an empty container with a vertical layout without margins;
    // the panels put themselves into it.
    QWidget* laToolbar;
    // The button bar: the navigation at its left, the breadcrumbs in the middle, the drop-down
    // buttons at its right, in its horizontal layout pnButtonsLayout.
    QWidget* pnButtons;
    QHBoxLayout* pnButtonsLayout;
    QWidget* pnMain;
    QSplitter* spColumns;
    QWidget* laLeft;
    QWidget* laMain;
    QWidget* laRight;
    QSplitter* spRightPanels;
    QWidget* laPreview;
    QWidget* laRecoveryList;
    QWidget* laStatusBar;
    // The splitters between the columns, and between the preview and the recovery list.
    QSplitterHandle* spLeft;
    QSplitterHandle* spRight;
    QSplitterHandle* spRecoveryList;

    // ---- The commands of the window: category "Main"
    QAction* actRaidConstructor;
    QAction* actMaster;
    QAction* actRecovery;
    QAction* actFoldersRecovery;
    QAction* actAddToRecoveryList;
    QAction* actRecoveryFromList;
    QAction* actOpen;
    QAction* actReopen;
    QAction* actFoldersReopen;
    QAction* actSaveAnalysisInfo;
    QAction* actLoadAnalysisInfo;
    // "Edit" (besides the selection commands below)
    QAction* actFindFile;
    QAction* actFindFileLocation;
    QAction* actChangeFirstCluster;
    // "Image"
    QAction* actCreateImage;
    QAction* actMountImage;
    QAction* actUnmountImage;
    QAction* actFoldersCreateImage;
    QAction* actFoldersMountImage;
    // "Help"
    QAction* actHelp;
    QAction* actFeedback;
    QAction* actCommunity;
    QAction* actAbout;
    // "Disk"
    QAction* actFindPartitions;
    QAction* actFoldersFindPartitions;
    QAction* actCreateVirtualPartition;
    QAction* actFoldersCreateVirtualPartition;
    QAction* actCloseDisk;
    QAction* actFoldersCloseDisk;
    // "Others"
    QAction* actExpand;
    QAction* actAddCustomFolder;
    QAction* actPreviewFullScreen;
    QAction* actHexViewer;
    QAction* actFoldersHexViewer;
    QAction* actProperties;
    QAction* actFoldersProperties;
    QAction* actSettings;
    QAction* actExit;
    // "Engineer"
    QAction* actEngineerRaidWriteBlocks;
    QAction* actEngineerRaidReadBlocks;
    QAction* actEngineerRaidsInfo;
    // Ctrl+P: the folder tree's twin while the tree has the focus and the twin is shown, else the
    // list's command.
    QShortcut* scFindPartitions;

    // ---- Actions of the panel switches and of "Where Are My Files".
    QAction* actFindFileBar;
    QAction* actImageBar;
    QAction* actWhereBar;
    QAction* actWhere;
    QAction* actPreview;
    QAction* actRecoveryList;

    // ---- View, sort, filter and selection actions; a view action's tag (its data) is its style,
    // a sort action's the column of the list kind shown.
    QAction* actViewDisks;
    QAction* actViewThumbnails;
    QAction* actViewLargeIcons;
    QAction* actViewIcons;
    QAction* actViewList;
    QAction* actViewDetails;
    QAction* actViewTiles;
    QAction* actRefresh;
    QAction* actSortByName;
    QAction* actSortByType;
    QAction* actSortBySize;
    QAction* actSortByFreeSize;
    QAction* actSortByFileSystem;
    QAction* actSortByStatus;
    QAction* actSortByModified;
    QAction* actSortByCreated;
    QAction* actSortAscending;
    QAction* actSortDescending;
    QAction* actFilterExisting;
    QAction* actFilterDeleted;
    QAction* actFilterAllFiles;
    QAction* actFilterArchive;
    QAction* actFilterAudio;
    QAction* actFilterDatabase;
    QAction* actFilterDocument;
    QAction* actFilterImage;
    QAction* actFilterVideo;
    QAction* actSelectAll;
    QAction* actInvertSelection;
    QAction* actClearSelection;
    // Groups 3 (view), 4 (sort column) and 5 (direction).
    QActionGroup* agView;
    QActionGroup* agSort;
    QActionGroup* agSortDirection;

    // ---- Menus and buttons
    QMenuBar* mmMain;
    QMenu* miFile;
    QMenu* miEdit;
    QMenu* miView;
    QMenu* miPanels;
    QMenu* miSort;
    QMenu* miNavigation;
    QMenu* miFilter;
    QMenu* miLanguage;
    QMenu* miService;
    QMenu* miHelp;
    QAction* miFileSeparator1;
    QAction* miFileSeparator5;
    QAction* miServiceSeparator1;
    QAction* miServiceSeparator3;
    TPopupMenu* pmView;
    TPopupMenu* pmSort;
    TPopupMenu* pmFilter;
    TPopupMenu* pmHelp;
    TPopupMenu* pmPanels;
    TPopupMenu* pmFolders;
    TPopupMenu* pmDisks;
    TPopupMenu* pmFiles;
    QMenu* miDisksView;
    QMenu* miDisksSort;
    // The stride choices of "Write blocks to RAID", from the engineer service (null without it).
    QMenu* miEngineerRaidWriteBlocks = nullptr;
    QMenu* miFilesView;
    QMenu* miFilesSort;
    QToolButton* btnFilter;
    QToolButton* btnSort;
    QToolButton* btnView;
    QToolButton* btnHelp;
    TfrmToolbar* frmToolbar = nullptr;

    // ---- Timers
    QTimer* tmrOnShow;
    QTimer* tmrFormPos;
    QTimer* tmrDeviceInserted;
    QTimer* tmrFolderListChange;
    QTimer* tmrShowWhere;

    // ---- Panels
    std::unique_ptr<TPreviewPane> frmPreview;
    // The folder tree in the left column.
    TFolderList* FolderList() const { return FFolderList; }
    // The navigation bar at the left of the button bar.
    TfrmNavigation* frmNavigation = nullptr;
    // The path bar in the middle of the button bar.
    TBreadcrumbs* FBreadcrumbs = nullptr;
    // The file list in the main column.
    TfrmFileList* frmFileList = nullptr;
    // The file list frame the window fills: frmFileList unless another is given (not owned).
    void SetFileList(TFileListFrame* AFileList) { FFileList = AFileList; }
    TFileListFrame* FileList() const { return FFileList; }
    // The recovery list (not owned); its panel goes into the recovery-list region.
    void SetRecoveryList(TRecoveryListFrame* ARecoveryList);
    // The drives a list command works on: the selected drives while the list shows drives, else
    // the current drive.
    std::vector<int32_t> GetListDriveTargets();
    // Opens an address when IsOpenableURL accepts it.
    void OpenLink(const std::string& AURL);
    // Shows the drives of the computer (or, without a node for them, the group that holds the
    // drive) and selects the drive in the list.
    void ShowDrivesWith(int32_t ADriveNumber);
    TRecoveryListFrame* frmRecoveryList = nullptr;

    // ---- Action states: the snapshot of the window; UpdateActions puts the rules in force.
    TActionsSnapshot GetActionsSnapshot();
    // Every text of the window by its language entry.
    static const std::vector<TCaptionRow>& CaptionTable();
    // Recomputes every action state from one snapshot.
    void UpdateActions();
    void UpdateMenuSeparators();
    // The file list's kind, view style and sort changed.
    void ViewCategoryChanged(TViewCategory ACategory);
    void ViewStyleChanged(TViewStyle AStyle);
    void FileListSortChanged(int32_t AColumn, int32_t ADirection);
    void FileListEnter();
    void FileListDelete();
    void FileListSelChanged();
    void UpdateTitle();
    // The file dialogs of the analysis-state file are shown through this (tests answer them):
    // True with the chosen file when accepted.
    std::function<bool(QFileDialog& ADialog, std::string& AFileName)> OnExecFileDialog;

    // ---- Recovery files
    // The file indexes already put into a forest: each index goes into a forest once.
    using TRecoveryVisited = std::vector<bool>;
    // Appends the file's tree to AFiles: a folder with its children (the filtered ones only with
    // AUseFilter), walked with an explicit stack; a file or folder reached a second time (a loop in
    // the parent links of a damaged disk) is left out.
    void AddRecoveryFile(int64_t AFileNumber, bool AParentDeleted, bool AUseFilter, TRecoveryFiles& AFiles);
    void AddRecoveryFile(int64_t AFileNumber, bool AParentDeleted, bool AUseFilter, TRecoveryFiles& AFiles,
                         TRecoveryVisited& AVisited);
    TRecoveryFiles GetSelectedRecoveryFiles();
    TRecoveryFiles GetFolderRecoveryFiles();
    TRecoveryFiles GetRecoveryListFiles();
    void SetRecovering(bool AValue);
    void SetSearching(bool AValue);

    // ---- Engine events (connected once while the window is built)
    void DrivesAdded(int32_t ADriveNumber);
    void DrivesBeforeDeleted(int32_t ADriveNumber);
    void DrivesDeleted(int32_t ADriveNumber);
    void DrivesShowMounted(int32_t ADriveNumber);
    void DrivesChangedToPhysical(int32_t ADriveNumber);
    void BeforeAddRaids();
    void RaidsAdded(int32_t ADriveNumber);
    void FilesBeforeCleared(int32_t ADriveNumber);
    void FilesBeforeDeepCleared(int32_t ADriveNumber);
    // Every holder of file indexes in the window follows a compaction of the found-file list; the
    // file list is filled again once the change is over.
    void FilesCompacted(const TFileCompaction& ACompaction);
    void FoldersBeforeItemDeleted(TTreeViewItem* AItem);
    bool IsAnalyseProgressShowing();
    // The folder model analyses a drive inside the progress dialog.
    void ShowAnalyseProgress(int32_t ADriveNumber);
    void AnalyseProgressChanged(double APosition);
    void AnalysisInfoLoaded(const std::vector<int32_t>& ADriveNumbers);
    void SystemIconsRefreshNeeded();
    // The drive of the first selected item of the file list, -1 for none.
    int32_t GetSelectedDrive();
    // The folder path of a file index for the preview pane.
    std::string GetFileLocation(int32_t AFileNumber);
    // The controls that take items dragged out of the recovery list: the preview pane.
    TControlArray GetPreviewControls();
    void FirstClusterChanged();
    // The drive the running analysis reads (-1: none): it follows the renumbering of the drive list.
    int32_t AnalysingDriveNumber() const { return FAnalysingDriveNumber; }
    // True when reading ADriveNumber reads AOther too: a member of its array or volume group, or a
    // disk or drive it lies on, at any depth.
    bool DriveReadsThrough(int32_t ADriveNumber, int32_t AOther);
    // The last file search: its text and the file indexes it found.
    void SetSearchResults(const std::string& AText, const std::vector<int32_t>& AFiles);
    const std::vector<int32_t>& SearchResults() const { return FSearchResults; }

    // ---- State refresh
    // The preview pane follows the file list's selection.
    void UpdatePreview();
    void UpdateStatusBar();
    void UpdateStatusIcon();
    TStatusBarSnapshot GetStatusBarSnapshot();
    static TStatusBarCase StatusBarCase(const TStatusBarSnapshot& S);
    TfrmStatusBar* frmStatusBar = nullptr;

    // ---- Operations
    // Moves the window layout between the settings variables and the form.
    void ApplySettings(bool ToForm);
    // A command forwarded by a second start: brings the window to the front, then, when the text
    // is one of the two commands and its path passes the checks of the single-instance channel,
    // handles it.
    void CommandReceived(const std::string& ACommand);
    // Handles one command: "dsk_file " mounts the rest, "path_" opens the rest in the folder tree
    // unless a wizard is shown; each prefix in any letter case and followed by at least one
    // character; anything else is ignored.
    void ProcessCommand(const std::string& ACommand);
    // A device arrived (True) or went (False), reported after the last change of a burst.
    void DeviceChanged(bool AInserted);
    void ShowWhereBar(bool AShow);
    // True while the analysis or the recovery wizard is visible.
    bool IsMasterShowing();
    // True while the drive list must not be renumbered: an analysis, a recovery or a file search
    // runs, the progress dialog, a wizard or any other modal window is shown.
    bool IsDriveListBusy();
    // Around every modal dialog or wizard the window opens: pauses the preview's work as asked and
    // prepares the preview pane; AfterModalForm resumes both.
    void BeforeModalForm(bool APreview = true, bool AThumbnails = true);
    void AfterModalForm();
    void BeginUpdate();
    void EndUpdate();
    bool IsUpdating() const { return FUpdating; }
    bool IsLoading() const { return FLoading; }
    // Loads the interface language and re-captions the window; False, with nothing changed, when
    // it cannot be loaded.
    bool ChangeLanguage(const std::string& ALanguage);
    // The folder tree's selection changed: the file list follows once the changes settle.
    void FolderListChange();
    // Selects a folder in the folder tree and focuses the file list; re-fills the file list; shows
    // the selected node. The folder tree does these (the hooks below).
    void OpenPath(const std::string& APath);
    void RefreshFolder();
    void FoldersChange();
    // The properties dialog for an entry of the found-file list: a drive's root record shows the
    // drive, a wrong index the computer. True when it closed with OK; the views are refreshed then.
    bool ShowItemProperties(int64_t AFileIndex, bool AIsFileDeleted);
    // Re-fills the file list, then selects AItem in it (MaxInt: nothing) and focuses it.
    void RefreshFolderAndSelect(int64_t AItem);
    // Opens a node: fills it when it was read, else analyses its drive through the wizards.
    void Analyse(int64_t FileIndex, bool IsReopen, bool CanSelectNode, bool CanExpandNode, TTreeViewItem* Item,
                 bool CanSelectFullAnalyse);
    // The analysis wizard for the item (nullptr: the wizard's own choice); True when it analysed.
    bool OpenAnalyseMaster(TTreeViewItem* Item, bool CanSelectFullAnalyse);
    // Shows a node chosen in the navigation history or the breadcrumb bar.
    void GoToItem(TTreeViewItem* AItem);
    // Up: possible when the selected node has a parent, whose caption AName then is.
    bool GetUpEnabled(std::string& AName);
    void GoUp();
    // The wizard's callbacks.
    int64_t GetMasterSelectedItem();
    void MasterSelectMyComputer();
    void MasterMountImage();
    // Selects the my-computer group node (the list is filled again when it is selected already),
    // then AItem in the file list, which gets the focus; INT64_MAX or a negative AItem selects
    // nothing. An item is replaced by the first one selected in the list before. False when there
    // is no such node.
    bool ShowDrivesAndSelect(int64_t AItem);
    // The same for the physical-drives group node, without an item.
    bool ShowPhysicalDrives();

    // ---- File search
    // The caption of the selected folder-tree node; the computer's text with no node or a group
    // node.
    std::string GetFindLocation();
    // Runs a search with the active criteria from the selected node, under the search progress
    // window; while one runs (from inside its message pump), only stops it.
    void RunFindFile();
    // The search itself, inside the progress window: the hits go to the file list, also after a
    // cancel.
    void SearchFiles();
    void CancelSearch();
    // The contents of the folders a search from the selected node starts with. AQuick only tells
    // whether a search would have something to look at (the command's enabled state): a folder
    // node of an analysed drive gives itself, the other nodes the contents of the first of their
    // folders that has any.
    void GetFindStartFolders(std::vector<int64_t>& AFolders, bool AQuick);
    // Appends the folder's contents and pumps the messages.
    void AddFolderChildren(int64_t AFileIndex, std::vector<int64_t>& AList);
    bool IsFindRunning() const { return FFindRunning; }
    // A running analysis is stopped (AStatus False) or reported to have started.
    void ChangeAnalysingStatus(int32_t ADriveNumber, bool AStatus);
    // The expand command of the tree's popup menu for the selected node: enabled when the node
    // has children; "Collapse" (Main 1) when it is enabled and expanded, else "Expand" (Main 0).
    static void GetExpandActionState(TTreeViewItem* ASelected, bool& AEnabled, std::string& ACaption);
    // The tree's popup menu opens: the state of actExpand, when the window has one.
    void pmFoldersPopup();

    // The layout rules of the columns. pnMainResize: when the file list's column would be narrower
    // than ALeftMinSize, the missing width comes from the right column while it stays wider than
    // ARightMinSize, else the right column shrinks to ARightMinSize and the rest comes from the
    // folder tree's column. AWidth is the width of the three columns together.
    static TColumnWidths pnMainResize(double AWidth, double ALeft, double ARight, double ALeftMinSize,
                                      double ARightMinSize);
    // laRightResize: the height of the recovery list in a right column of AColumnHeight, when
    // AWantedHeight is wanted: the preview keeps at least AMinSize, the list too.
    static double laRightResize(double AColumnHeight, double AWantedHeight, double ASplitterHeight, double AMinSize);
    // The rules applied to the window (on resize, and when the panes change).
    void pnMainResize();
    void laRightResize();
    // The user moved the splitter of the recovery list: its height is kept.
    void spRecoveryListMouseUp();

    // ---- What other panels do for the window; each is empty until its panel exists.
    std::function<void(const std::string& APath)> OnOpenPath;
    std::function<void()> OnRefreshFolder;
    std::function<void()> OnFoldersChange;
    std::function<void(TToolbarPanel APanel, bool AVisible)> OnSetToolbarPanelVisible;
    std::function<void()> OnUpdatePreview;
    // The action states, the status bar and its busy icon (the window's state refresh).
    std::function<void()> OnUpdateActions;
    std::function<void()> OnUpdateStatusBar;
    std::function<void()> OnUpdateStatusIcon;
    // The close confirmation; ShowCloseDialog unless replaced.
    std::function<int32_t(QWidget* AOwner, TMsgDlgType ADlgType, TMsgDlgButtons AButtons, const std::string& AText,
                          const std::string& ACheckBoxText, bool& AFlag)>
        OnShowCloseDialog;

    // ---- Handlers
    void FormShow();
    void FormActivate();
    void FormDeactivate();
    // True when the window may close.
    bool FormCloseQuery();
    void FormClose();
    void tmrOnShowTimer();
    void tmrFormPosTimer();
    void tmrDeviceInsertedTimer();
    void tmrFolderListChangeTimer();
    void tmrShowWhereTimer();
    void actRaidConstructorExecute();
    void actMasterExecute();
    void actRecoveryExecute();
    void actFoldersRecoveryExecute();
    void actRecoveryFromListExecute();
    void actAddToRecoveryListExecute();
    void actOpenExecute();
    void actReopenExecute();
    void actFoldersReopenExecute();
    void actHexViewerExecute();
    void actFoldersHexViewerExecute();
    void actPropertiesExecute();
    void actFoldersPropertiesExecute();
    bool RecoveryListHasFocus() const;
    bool IsShownDeleted(const TFile& AFile) const;
    // Disk, image and tool commands.
    void actCreateImageExecute();
    void actFoldersCreateImageExecute();
    void actMountImageExecute();
    void actFoldersMountImageExecute();
    void actUnmountImageExecute();
    void actCloseDiskExecute();
    void actFoldersCloseDiskExecute();
    void actFindPartitionsExecute();
    void actFoldersFindPartitionsExecute();
    void actCreateVirtualPartitionExecute();
    void actFoldersCreateVirtualPartitionExecute();
    void actPreviewFullScreenExecute();
    void actChangeFirstClusterExecute();
    void actFindFileLocationExecute();
    // Help, engineer and other commands.
    void actHelpExecute();
    void actFeedbackExecute();
    void actCommunityExecute();
    void actAboutExecute();
    void actWhereExecute();
    void actAddCustomFolderExecute();
    void actEngineerRaidWriteBlocksExecute();
    void actEngineerRaidReadBlocksExecute();
    void actEngineerRaidsInfoExecute();
    // Adds a folder of the computer under the custom-folders group: its index in the custom
    // folders, -1 when there is no group or it fails.
    int32_t AddCustomFolderNode(const std::string& APath);
    // The lost-and-found folder's node of the current drive (of the first other drive with one
    // while the current drive is not analysed); null when there is none.
    TTreeViewItem* GetLostAndFoundNode();
    // The same for the signature-search results folder.
    TTreeViewItem* GetDeepAnalyseNode();
    // The recovery list asks for a preview: a file in the pane (switched on when off), or -1: the
    // pane forgets a file it showed from the list.
    void SetRecoveryListPreview(int32_t AFileNumber);
    // Links open through this; OpenURL unless replaced. Only addresses IsOpenableURL accepts reach
    // it.
    std::function<void(const std::string& AURL)> OnOpenURL;
    // The folder chooser of Add Custom Folder; BrowseForFolder unless replaced.
    std::function<std::string()> OnBrowseForFolder;
    void actSaveAnalysisInfoExecute();
    void actLoadAnalysisInfoExecute();
    void actExitExecute();
    void actFindFileExecute();
    void actSettingsExecute();
    void btnFilterMouseDown(Qt::MouseButton AButton);
    void btnSortMouseDown(Qt::MouseButton AButton);
    void btnViewMouseDown(Qt::MouseButton AButton);
    void btnHelpMouseDown(Qt::MouseButton AButton);
    void actFindFileBarExecute(bool AChecked);
    void actImageBarExecute(bool AChecked);
    void actWhereBarExecute(bool AChecked);
    void actPreviewExecute();
    void actRecoveryListExecute();
    void actViewExecute(QObject* Sender);
    void actSortExecute(QObject* Sender);
    void actSortAscendingExecute();
    void actSortDescendingExecute();
    void actRefreshExecute();
    void actFilterExistingExecute();
    void actFilterDeletedExecute();
    void actFilterAllFilesExecute();
    void actFilterArchiveExecute();
    void actFilterAudioExecute();
    void actFilterDatabaseExecute();
    void actFilterDocumentExecute();
    void actFilterImageExecute();
    void actFilterVideoExecute();
    void actSelectAllExecute();
    void actInvertSelectionExecute();
    void actClearSelectionExecute();
    // AllFiles follows the six kinds, the filter actions are checked by the switches, the Filter
    // button shows whether a filter is active, and the list is re-filled keeping its selection.
    void ApplyFileFilter();
    const TFileFilter& FileFilter() const { return FFileFilter; }
    bool IsRefreshing() const { return FRefreshing; }
    // The Filter button's look: pressed (and StaysPressed) while a filter other than the default
    // is active, with its image (7 "Filter", 8 "Filter selected"); set by the toolbar's owner.
    std::function<void(bool APressed, int32_t AImageIndex)> OnSetFilterButton;

    const TServices& GetServices() const { return FServices; }
    // The widths the columns keep while the window is resized.
    double LeftColumnWidth() const { return FLeftWidth; }
    double RightColumnWidth() const { return FRightWidth; }

signals:
    // The window was shown (after FormShow).
    void FormShown();

protected:
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
    void showEvent(QShowEvent* AEvent) override;
    void closeEvent(QCloseEvent* AEvent) override;
    void changeEvent(QEvent* AEvent) override;

private:
    // The child of a drive root node that the test picks, searched as GetLostAndFoundNode searches.
    TTreeViewItem* GetSpecialFolderNode(bool (TFilesService::*AIsSpecial)(int64_t));
    void FormCreate();
    void CreateRegions();
    void CreateActions();
    void CreateTimers();
    void ConnectEvents();
    void UpdateRightColumn();
    void SetToolbarPanelVisible(TToolbarPanel APanel, bool AVisible);
    void RefreshDrives();
    void CreateFolderList();
    void CreateFileList();
    void CreateViewActions();
    void CreateMenus();
    void CreateButtons();
    void CreateToolbar();
    void InitMenuStyles();
    void ApplyCaptions();
    void SetFilterButton(bool APressed, int32_t AImageIndex);
    void RunRecovery(TOnGetRecoveryFiles AOnGetFiles, bool AUpdateActions);
    // Opens one of the analysis-state file dialogs; the chosen file when accepted.
    bool ExecAnalysisInfoDialog(bool ASave, std::string& AFileName);
    void DoFoldersChange();
    TAnalysisService* AnalysisService() const;
    // The folder path of a found file through the folder tree; empty when it has none.
    std::string GetFileRecordLocation(const TFile& AFile);
    TFoldersService* FoldersService() const;
    void ConnectEngineEvents();
    void DisconnectEngineEvents();
    void CreateStatusBar();
    void ApplyStatusBarCase(const TStatusBarCase& ACase);
    // Stops the running analysis from inside a change of the drive list: the continue flag only;
    // the window catches up once the change is over.
    void StopAnalysis();
    void tmrEngineChangedTimer();
    // The preview pane shows the file (-1: it is cleared); the window remembers which.
    void ShowPreviewFile(int32_t AFileIndex, bool ARecoveryList);
    // The command with its path checked as the single-instance channel checks it; False when it
    // is not one of the two commands or the path does not pass.
    bool CheckCommand(const std::string& ACommand, std::string& AChecked) const;
    void SplitterMoved();
    QWidget* AddRegion(QWidget* AParent, const char* AName);

    TServices FServices;
    bool FLoading = false;
    bool FUpdating = false;
    bool FRefreshing = false;
    bool FLayingOut = false;
    std::vector<int32_t> FSearchResults;
    // The walk of the running search (null: none), which follows compactions of the found-file list.
    TFindWalk* FFindWalk = nullptr;
    bool FFindRunning = false;
    std::string FSearchText;
    int32_t FAnalysingDriveNumber = -1;
    // The drive list took nodes without sorting the root (while loading or updating).
    bool FRootUnsorted = false;
    bool FRaidsAdding = false;
    int32_t FCompactedHandle = 0;
    // Work left for after a change of the engine's lists (deferral timer): the file list is filled
    // again with this selection, the preview follows its file, the state is refreshed.
    QTimer* tmrEngineChanged = nullptr;
    bool FRefillPending = false;
    std::vector<int64_t> FRefillSelection;
    bool FPreviewPending = false;
    bool FStatePending = false;
    int32_t FPreviewFile = -1;
    bool FPreviewRecoveryList = false;
    TFileFilter FFileFilter;
    // The folder tree has its popup menu (it holds nodes).
    bool FFolderPopup = false;
    std::string FSaveAnalysisFilter = "Data Analysis Information|*.dai";
    std::string FOpenAnalysisFilter = "Data Analysis Information|*.dai|All Files|*.*";
    int32_t FFindFileLocationText = 48;
    TTreeViewItem* FSelectedFolder = nullptr;
    TFolderList* FFolderList = nullptr;
    TFileListFrame* FFileList = nullptr;
    // The recovery list the window made (frmRecoveryList unless another was given).
    TRecoveryListFrame* FOwnRecoveryList = nullptr;
    // A nested call from inside a message pump is dropped.
    bool FInFoldersChange = false;
    bool FInGoToItem = false;
    double FLeftWidth = 280;
    double FRightWidth = 300;
};
