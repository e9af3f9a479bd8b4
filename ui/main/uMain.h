// The main window: its regions (the button bar, the folder-tree, file-list, preview and
// recovery-list columns with their splitters, the toolbar and status-bar places), the five timers,
// the commands of the command line and of a second start, the refresh on device arrival, the
// window-layout settings, the modal bracket and the closing sequence.
#pragma once

#include "e_uTypes.h"
#include "uFileListFrame.h"
#include "uInterfaceFunc.h"
#include "uServices.h"
#include "uSystemInfo.h"

#include <QMainWindow>

#include <functional>
#include <memory>
#include <string>

class QAction;
class QActionGroup;
class QHBoxLayout;
class QSplitter;
class QSplitterHandle;
class QTimer;
class QVBoxLayout;
class TFolderList;
class TfrmFileList;
class TfrmNavigation;
class TBreadcrumbs;
class TTreeViewItem;

// What the file list of the main window shows; written only by the file list.
extern TViewCategory ViewCategory;
// The computer the program runs on, filled when the main window is built.
extern TSystemInfo SystemInfo;

// The panels of the toolbar (the toolbar's TPanelType).
enum class TToolbarPanel : uint8_t
{
    ptRaid,
    ptGeneral,
    ptFindFile,
    ptImage,
    ptWhere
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
    // Selects the my-computer group, then AItem in the file list once it is filled (-1: none).
    void ShowDrivesAndSelect(int64_t AItem);
    void ShowPhysicalDrives();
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
    void showEvent(QShowEvent* AEvent) override;
    void closeEvent(QCloseEvent* AEvent) override;
    void changeEvent(QEvent* AEvent) override;

private:
    void FormCreate();
    void CreateRegions();
    void CreateActions();
    void CreateTimers();
    void ConnectEvents();
    void UpdateTexts();
    void UpdateRightColumn();
    void SetToolbarPanelVisible(TToolbarPanel APanel, bool AVisible);
    void RefreshDrives();
    void CreateFolderList();
    void CreateFileList();
    void CreateViewActions();
    void DoFoldersChange();
    void UpdateActions();
    void UpdateStatusBar();
    void UpdateStatusIcon();
    TFoldersService* FoldersService() const;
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
    int32_t FAnalysingDriveNumber = -1;
    TFileFilter FFileFilter;
    TTreeViewItem* FSelectedFolder = nullptr;
    TFolderList* FFolderList = nullptr;
    TFileListFrame* FFileList = nullptr;
    // A nested call from inside a message pump is dropped.
    bool FInFoldersChange = false;
    bool FInGoToItem = false;
    double FLeftWidth = 280;
    double FRightWidth = 300;
};
