// The main window.
#include "uMain.h"

#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uBreadcrumbs.h"
#include "uCloseDialog.h"
#include "uFileList.h"
#include "uFolderList.h"
#include "uFunctions.h"
#include "uNavigation.h"
#include "uProgramInstance.h"
#include "uSplash.h"
#include "uSystemIcons.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>

TViewCategory ViewCategory = vcFiles;
TSystemInfo SystemInfo;

namespace {

// The button bar: padding 8, 7, 8, 7 and 2 pixels below it.
constexpr int32_t cButtonsPaddingH = 8;
constexpr int32_t cButtonsPaddingV = 7;
constexpr int32_t cButtonsBottomMargin = 2;
// The status bar keeps 2 pixels above it.
constexpr int32_t cStatusBarTopMargin = 2;
// The splitters are thin bars of the frame colour between the white columns.
const char* const cSplitterStyle = "QSplitter::handle { background-color: #E3E6EB; }";

QString ToQString(const std::string& AText)
{
    return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

// A splitter that tells its owner after the standard handling of every resize.
class TRegionSplitter : public QSplitter
{
public:
    TRegionSplitter(Qt::Orientation AOrientation, QWidget* AParent) : QSplitter(AOrientation, AParent) {}
    std::function<void()> OnResized;

protected:
    void resizeEvent(QResizeEvent* AEvent) override
    {
        QSplitter::resizeEvent(AEvent);
        if (OnResized)
            OnResized();
    }
};

// The argument after a command's prefix: the prefix matches in any letter case when the command
// is longer than it; the rest is taken as it is.
bool MatchPrefix(const std::string& ACommand, const char* APrefix, std::string& AArgument)
{
    const std::string Prefix = APrefix;
    if (ACommand.empty() || ACommand.size() <= Prefix.size())
        return false;
    if (LowerCaseAscii(ACommand.substr(0, Prefix.size())) != LowerCaseAscii(Prefix))
        return false;
    AArgument = ACommand.substr(Prefix.size());
    return true;
}

// Runs the end of a bracket however the block it closes is left.
class TScopeGuard
{
public:
    explicit TScopeGuard(std::function<void()> AOnExit) : FOnExit(std::move(AOnExit)) {}
    ~TScopeGuard()
    {
        try {
            if (FOnExit)
                FOnExit();
        } catch (...) {
        }
    }
    TScopeGuard(const TScopeGuard&) = delete;
    TScopeGuard& operator=(const TScopeGuard&) = delete;

private:
    std::function<void()> FOnExit;
};

// Sets a flag for the time of a block.
class TFlagGuard
{
public:
    explicit TFlagGuard(bool& AFlag) : FFlag(AFlag) { FFlag = true; }
    ~TFlagGuard() { FFlag = false; }
    TFlagGuard(const TFlagGuard&) = delete;
    TFlagGuard& operator=(const TFlagGuard&) = delete;

private:
    bool& FFlag;
};

constexpr int64_t cNoItem = INT64_MAX;

} // namespace

// ---------------------------------------------------------------------------------------------
// Building the window
// ---------------------------------------------------------------------------------------------

TfMain::TfMain(const TServices& AServices, QWidget* AParent) : QMainWindow(AParent), FServices(AServices)
{
    setObjectName("fMain");
    setWindowTitle("Velmora Undelix");
    setMinimumSize(cMinimumWidth, cMinimumHeight);
    resize(cClientWidth, cClientHeight);
    OnShowCloseDialog = ShowCloseDialog;
    OnOpenPath = [this](const std::string& APath) {
        if (FFolderList)
            FFolderList->SetNavPath(APath);
        if (FFileList)
            FFileList->SetFocus();
    };
    OnRefreshFolder = [this] { RefreshFolderAndSelect(cNoItem); };
    OnFoldersChange = [this] { DoFoldersChange(); };
    CreateRegions();
    CreateActions();
    CreateTimers();
    FormCreate();
}

TfMain::~TfMain()
{
    try {
        tmrOnShow->stop();
        tmrFormPos->stop();
        tmrDeviceInserted->stop();
        tmrFolderListChange->stop();
        tmrShowWhere->stop();
        // The panels go first, then the language menu.
        if (TFoldersService* Folders = FoldersService())
            Folders->SetOnBeforeItemDeleted(nullptr);
        OnApplicationMouseDown = nullptr;
        delete FBreadcrumbs;
        FBreadcrumbs = nullptr;
        delete FFolderList;
        FFolderList = nullptr;
        frmPreview.reset();
        Language.DestroyItems();
        OnCommandReceived = nullptr;
        OnDeviceChanged = nullptr;
        if (GetMainForm() == this)
            SetMainForm(nullptr);
    } catch (...) {
    }
}

QWidget* TfMain::AddRegion(QWidget* AParent, const char* AName)
{
    auto* Region = new QWidget(AParent);
    Region->setObjectName(AName);
    auto* Layout = new QVBoxLayout(Region);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);
    return Region;
}

void TfMain::CreateRegions()
{
    auto* Client = new QWidget(this);
    Client->setObjectName("fMainClient");
    auto* ClientLayout = new QVBoxLayout(Client);
    ClientLayout->setContentsMargins(0, 0, 0, 0);
    ClientLayout->setSpacing(0);
    setCentralWidget(Client);

    laToolbar = AddRegion(Client, "laToolbar");
    ClientLayout->addWidget(laToolbar);

    pnButtons = new QWidget(Client);
    pnButtons->setObjectName("pnButtons");
    pnButtons->setFixedHeight(cButtonsHeight);
    pnButtonsLayout = new QHBoxLayout(pnButtons);
    pnButtonsLayout->setContentsMargins(cButtonsPaddingH, cButtonsPaddingV, cButtonsPaddingH, cButtonsPaddingV);
    pnButtonsLayout->setSpacing(0);
    ClientLayout->addWidget(pnButtons);
    ClientLayout->addSpacing(cButtonsBottomMargin);

    pnMain = new QWidget(Client);
    pnMain->setObjectName("pnMain");
    pnMain->setAutoFillBackground(true);
    QPalette White = pnMain->palette();
    White.setColor(QPalette::Window, Qt::white);
    pnMain->setPalette(White);
    auto* MainLayout = new QHBoxLayout(pnMain);
    MainLayout->setContentsMargins(0, 0, 0, 0);
    MainLayout->setSpacing(0);
    ClientLayout->addWidget(pnMain, 1);

    auto* Columns = new TRegionSplitter(Qt::Horizontal, pnMain);
    spColumns = Columns;
    spColumns->setObjectName("spColumns");
    spColumns->setChildrenCollapsible(false);
    spColumns->setHandleWidth(cSplitterSize);
    spColumns->setStyleSheet(cSplitterStyle);
    laLeft = AddRegion(spColumns, "laLeft");
    laMain = AddRegion(spColumns, "laMain");
    laRight = AddRegion(spColumns, "laRight");
    for (QWidget* Column : {laLeft, laMain, laRight}) {
        spColumns->addWidget(Column);
        Column->setMinimumWidth(cSplitterMinSize);
    }
    spColumns->setStretchFactor(0, 0);
    spColumns->setStretchFactor(1, 1);
    spColumns->setStretchFactor(2, 0);
    spLeft = spColumns->handle(1);
    spRight = spColumns->handle(2);
    spLeft->setObjectName("spLeft");
    spRight->setObjectName("spRight");
    MainLayout->addWidget(spColumns);
    Columns->OnResized = [this] { pnMainResize(); };
    connect(spColumns, &QSplitter::splitterMoved, this, [this] { SplitterMoved(); });

    auto* RightPanels = new TRegionSplitter(Qt::Vertical, laRight);
    spRightPanels = RightPanels;
    spRightPanels->setObjectName("spRightPanels");
    spRightPanels->setChildrenCollapsible(false);
    spRightPanels->setHandleWidth(cSplitterSize);
    spRightPanels->setStyleSheet(cSplitterStyle);
    laPreview = AddRegion(spRightPanels, "laPreview");
    laRecoveryList = AddRegion(spRightPanels, "laRecoveryList");
    for (QWidget* Pane : {laPreview, laRecoveryList}) {
        spRightPanels->addWidget(Pane);
        Pane->setMinimumHeight(cSplitterMinSize);
    }
    spRightPanels->setStretchFactor(0, 1);
    spRightPanels->setStretchFactor(1, 0);
    spRecoveryList = spRightPanels->handle(1);
    spRecoveryList->setObjectName("spRecoveryList");
    laRight->layout()->addWidget(spRightPanels);
    RightPanels->OnResized = [this] { laRightResize(); };
    connect(spRightPanels, &QSplitter::splitterMoved, this, [this] { spRecoveryListMouseUp(); });

    ClientLayout->addSpacing(cStatusBarTopMargin);
    laStatusBar = AddRegion(Client, "laStatusBar");
    ClientLayout->addWidget(laStatusBar);
}

void TfMain::CreateActions()
{
    auto Make = [this](const char* AName, const char* AText, bool ACheckable) {
        auto* Action = new QAction(QString::fromLatin1(AText), this);
        Action->setObjectName(AName);
        Action->setCheckable(ACheckable);
        addAction(Action);
        return Action;
    };
    actImageBar = Make("actImageBar", "Image Bar", true);
    actFindFileBar = Make("actFindFileBar", "Find File", true);
    actWhereBar = Make("actWhereBar", "Where My Files", true);
    actPreview = Make("actPreview", "Preview", true);
    actRecoveryList = Make("actRecoveryList", "Recovery List", true);
    actWhere = Make("actWhere", "Where Are My Files", false);
    connect(actFindFileBar, &QAction::triggered, this, [this](bool AChecked) { actFindFileBarExecute(AChecked); });
    connect(actImageBar, &QAction::triggered, this, [this](bool AChecked) { actImageBarExecute(AChecked); });
    connect(actWhereBar, &QAction::triggered, this, [this](bool AChecked) { actWhereBarExecute(AChecked); });
    connect(actPreview, &QAction::triggered, this, [this] { actPreviewExecute(); });
    connect(actRecoveryList, &QAction::triggered, this, [this] { actRecoveryListExecute(); });
    CreateViewActions();
}

void TfMain::CreateViewActions()
{
    auto Make = [this](const char* AName, const char* AText, int32_t ATag, const char* ACategory,
                       QActionGroup* AGroup) {
        auto* Action = new QAction(QString::fromLatin1(AText), this);
        Action->setObjectName(AName);
        Action->setData(ATag);
        Action->setProperty("Category", QString::fromLatin1(ACategory));
        if (AGroup) {
            Action->setCheckable(true);
            AGroup->addAction(Action);
        }
        addAction(Action);
        return Action;
    };
    agView = new QActionGroup(this);
    agSort = new QActionGroup(this);
    agSortDirection = new QActionGroup(this);
    actViewDisks = Make("actViewDisks", "Disk management", vsDisks, "View", agView);
    actViewThumbnails = Make("actViewThumbnails", "Thumbnails", vsThumbnails, "View", agView);
    actViewLargeIcons = Make("actViewLargeIcons", "Large icons", vsLargeIcons, "View", agView);
    actViewIcons = Make("actViewIcons", "Icons", vsIcons, "View", agView);
    actViewList = Make("actViewList", "List", vsList, "View", agView);
    actViewDetails = Make("actViewDetails", "Details", vsDetails, "View", agView);
    actViewTiles = Make("actViewTiles", "Tiles", vsTiles, "View", agView);
    actRefresh = Make("actRefresh", "Refresh", 0, "View", nullptr);
    actRefresh->setShortcut(QKeySequence(Qt::Key_F5));
    actRefresh->setShortcutContext(Qt::WindowShortcut);
    actSortByName = Make("actSortByName", "Name", 0, "Sort", agSort);
    actSortByType = Make("actSortByType", "Type", 1, "Sort", agSort);
    actSortBySize = Make("actSortBySize", "Size", 2, "Sort", agSort);
    actSortByFreeSize = Make("actSortByFreeSize", "Free size", 3, "Sort", agSort);
    actSortByFileSystem = Make("actSortByFileSystem", "File system", 4, "Sort", agSort);
    actSortByStatus = Make("actSortByStatus", "Status", 3, "Sort", agSort);
    actSortByModified = Make("actSortByModified", "Modified", 4, "Sort", agSort);
    actSortByCreated = Make("actSortByCreated", "Created", 5, "Sort", agSort);
    actSortAscending = Make("actSortAscending", "Ascending", 0, "Sort", agSortDirection);
    actSortDescending = Make("actSortDescending", "Descending", 0, "Sort", agSortDirection);
    actFilterExisting = Make("actFilterExisting", "Show existing files", 0, "Filter", nullptr);
    actFilterDeleted = Make("actFilterDeleted", "Show deleted files", 0, "Filter", nullptr);
    actFilterAllFiles = Make("actFilterAllFiles", "All files", 0, "Filter", nullptr);
    actFilterArchive = Make("actFilterArchive", "Archives", 0, "Filter", nullptr);
    actFilterAudio = Make("actFilterAudio", "Audio files", 0, "Filter", nullptr);
    actFilterDatabase = Make("actFilterDatabase", "Databases", 0, "Filter", nullptr);
    actFilterDocument = Make("actFilterDocument", "Documents", 0, "Filter", nullptr);
    actFilterImage = Make("actFilterImage", "Images", 0, "Filter", nullptr);
    actFilterVideo = Make("actFilterVideo", "Videos", 0, "Filter", nullptr);
    for (QAction* Filter : {actFilterExisting, actFilterDeleted, actFilterAllFiles, actFilterArchive, actFilterAudio,
                            actFilterDatabase, actFilterDocument, actFilterImage, actFilterVideo})
        Filter->setCheckable(true);
    actSelectAll = Make("actSelectAll", "Select All", 0, "Edit", nullptr);
    actInvertSelection = Make("actInvertSelection", "Invert Selection", 0, "Edit", nullptr);
    actClearSelection = Make("actClearSelection", "Clear Selection", 0, "Edit", nullptr);

    for (QAction* View : agView->actions())
        connect(View, &QAction::triggered, this, [this, View] { actViewExecute(View); });
    for (QAction* Sort : agSort->actions())
        connect(Sort, &QAction::triggered, this, [this, Sort] { actSortExecute(Sort); });
    connect(actSortAscending, &QAction::triggered, this, [this] { actSortAscendingExecute(); });
    connect(actSortDescending, &QAction::triggered, this, [this] { actSortDescendingExecute(); });
    connect(actRefresh, &QAction::triggered, this, [this] { actRefreshExecute(); });
    connect(actFilterExisting, &QAction::triggered, this, [this] { actFilterExistingExecute(); });
    connect(actFilterDeleted, &QAction::triggered, this, [this] { actFilterDeletedExecute(); });
    connect(actFilterAllFiles, &QAction::triggered, this, [this] { actFilterAllFilesExecute(); });
    connect(actFilterArchive, &QAction::triggered, this, [this] { actFilterArchiveExecute(); });
    connect(actFilterAudio, &QAction::triggered, this, [this] { actFilterAudioExecute(); });
    connect(actFilterDatabase, &QAction::triggered, this, [this] { actFilterDatabaseExecute(); });
    connect(actFilterDocument, &QAction::triggered, this, [this] { actFilterDocumentExecute(); });
    connect(actFilterImage, &QAction::triggered, this, [this] { actFilterImageExecute(); });
    connect(actFilterVideo, &QAction::triggered, this, [this] { actFilterVideoExecute(); });
    connect(actSelectAll, &QAction::triggered, this, [this] { actSelectAllExecute(); });
    connect(actInvertSelection, &QAction::triggered, this, [this] { actInvertSelectionExecute(); });
    connect(actClearSelection, &QAction::triggered, this, [this] { actClearSelectionExecute(); });
}

void TfMain::CreateTimers()
{
    auto Make = [this](const char* AName, int32_t AInterval, void (TfMain::*AHandler)()) {
        auto* Timer = new QTimer(this);
        Timer->setObjectName(AName);
        Timer->setInterval(AInterval);
        Timer->setTimerType(Qt::PreciseTimer);
        connect(Timer, &QTimer::timeout, this, AHandler);
        return Timer;
    };
    tmrOnShow = Make("tmrOnShow", cOnShowInterval, &TfMain::tmrOnShowTimer);
    tmrFormPos = Make("tmrFormPos", cFormPosInterval, &TfMain::tmrFormPosTimer);
    tmrDeviceInserted = Make("tmrDeviceInserted", cDeviceInsertedInterval, &TfMain::tmrDeviceInsertedTimer);
    tmrFolderListChange = Make("tmrFolderListChange", cFolderListChangeInterval, &TfMain::tmrFolderListChangeTimer);
    tmrShowWhere = Make("tmrShowWhere", cShowWhereInterval, &TfMain::tmrShowWhereTimer);
}

void TfMain::FormCreate()
{
    FLoading = true;
    FUpdating = false;
    FRefreshing = false;
    if (FServices.DriveModel) {
        FServices.DriveModel->SetIsAnalysing(false);
        FServices.DriveModel->SetIsRecovering(false);
        FServices.DriveModel->SetIsSearching(false);
    }
    FFileFilter = TFileFilter();
    FFileFilter.Existing = true;
    FFileFilter.Deleted = true;
    FFileFilter.AllFiles = true;
    for (QAction* Action : {actFilterExisting, actFilterDeleted, actFilterAllFiles})
        Action->setChecked(true);
    try {
        if (FServices.Preview) {
            frmPreview = FServices.Preview->CreatePreviewPane(laPreview);
            if (frmPreview && frmPreview->Widget()) {
                laPreview->layout()->addWidget(frmPreview->Widget());
                frmPreview->SetOnClose([this] { actPreview->trigger(); });
            }
        }
        CreateFolderList();
        CreateFileList();
        ApplySettings(true);
        ShowWhereBar(false);
        Language.CreateItems([this](const std::string& ALanguage) { return ChangeLanguage(ALanguage); });
        GetSystemInfo(SystemInfo);
        if (SystemIcons)
            SystemIcons->PrepareInfo();
        if (FServices.DriveModel)
            FServices.DriveModel->Drives().Fill();
        // Commands and device changes reach the window only now: the enumeration above pumps
        // messages, and a mount or a refresh must not run in the middle of it.
        ConnectEvents();
    } catch (...) {
        // The window opens with what was built.
    }
    FLoading = false;
    HideSplash(this);
}

void TfMain::CreateFolderList()
{
    FFolderList = new TFolderList(FServices, laLeft);
    laLeft->layout()->addWidget(FFolderList);
    frmNavigation = new TfrmNavigation(pnButtons);
    pnButtonsLayout->addWidget(frmNavigation);
    frmNavigation->OnGetUpEnabled = [this](std::string& AName) { return GetUpEnabled(AName); };
    frmNavigation->OnGoToItem = [this](TTreeViewItem* AItem) { GoToItem(AItem); };
    frmNavigation->OnGoUp = [this] { GoUp(); };
    frmNavigation->ChangeLanguage();
    FBreadcrumbs = new TBreadcrumbs(pnButtons);
    FBreadcrumbs->setMinimumHeight(30);
    pnButtonsLayout->addWidget(FBreadcrumbs, 1);
    FBreadcrumbs->OnGoToItem = [this](TTreeViewItem* AItem) { GoToItem(AItem); };
    FBreadcrumbs->OnGoToPath = [this](const std::string& APath) { OpenPath(APath); };
    OnApplicationMouseDown = [this](int32_t AButton) {
        if (FBreadcrumbs)
            FBreadcrumbs->AppMouseDown(AButton);
    };
    // No history and no path element outlives its node.
    FFolderList->OnItemDeleting = [this](TTreeViewItem* AItem) {
        if (FSelectedFolder == AItem)
            FSelectedFolder = nullptr;
        if (frmNavigation)
            frmNavigation->DeleteItem(AItem);
        if (FBreadcrumbs)
            FBreadcrumbs->DeleteItem(AItem);
    };
    FFolderList->OnAnalyse = [this](int64_t AFileIndex, bool AIsReopen, bool ACanSelect, bool ACanExpand,
                                    TTreeViewItem* AItem, bool ACanSelectFull) {
        Analyse(AFileIndex, AIsReopen, ACanSelect, ACanExpand, AItem, ACanSelectFull);
    };
    FFolderList->OnFoldersChange = [this](bool) { FoldersChange(); };
    FFolderList->OnChangeAnalysingStatus = [this](int32_t ADrive, bool AStatus) {
        ChangeAnalysingStatus(ADrive, AStatus);
    };
    connect(FFolderList, &TTreeView::Change, this, [this] { FolderListChange(); });
    if (!FServices.DriveModel)
        return;
    // Every drive the list announces gets its node.
    FServices.DriveModel->Drives().SetOnAdded([this](int32_t ADriveNumber) {
        bool SelectMyComputer = false;
        int64_t SelectItemTag = 0;
        if (FFolderList)
            FFolderList->DriveAdded(ADriveNumber, true, SelectMyComputer, SelectItemTag);
    });
    if (TFoldersService* Folders = FoldersService())
        Folders->SetOnBeforeItemDeleted([this](TTreeViewItem* AItem) {
            if (FSelectedFolder == AItem)
                FSelectedFolder = nullptr;
            if (frmNavigation)
                frmNavigation->DeleteItem(AItem);
            if (FBreadcrumbs)
                FBreadcrumbs->DeleteItem(AItem);
        });
}

TFoldersService* TfMain::FoldersService() const
{
    return FServices.DriveModel ? FServices.DriveModel->Folders() : nullptr;
}

void TfMain::CreateFileList()
{
    frmFileList = new TfrmFileList(FServices, laMain);
    laMain->layout()->addWidget(frmFileList);
    FFileList = frmFileList;
    frmFileList->OnGetFileFilter = [this](TFileFilter& AFilter) { AFilter = FFileFilter; };
}

void TfMain::ConnectEvents()
{
    OnCommandReceived = [this](const std::string& ACommand) { CommandReceived(ACommand); };
    OnDeviceChanged = [this](bool AInserted) { DeviceChanged(AInserted); };
}

// ---------------------------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------------------------

bool TfMain::ChangeLanguage(const std::string& ALanguage)
{
    const bool Busy = !FLoading;
    if (Busy)
        SetCursor(crHourGlass);
    bool Result = false;
    try {
        Result = LoadInterfaceLanguage(ALanguage);
        if (Result) {
            BeginUpdate();
            if (TDriveModelService* Model = FServices.DriveModel) {
                Model->Drives().UpdateLanguage();
                Model->Files().UpdateLanguage();
                if (TFoldersService* Folders = Model->Folders())
                    Folders->UpdateLanguage();
            }
            UpdateTexts();
            if (FFolderList)
                FFolderList->ChangeLanguage();
            if (frmNavigation)
                frmNavigation->ChangeLanguage();
            if (frmPreview)
                frmPreview->ChangeLanguage();
            EndUpdate();
        }
    } catch (...) {
        FUpdating = false;
    }
    if (Busy)
        SetCursor(crDefault);
    return Result;
}

void TfMain::UpdateTexts()
{
    setWindowTitle(ToQString(GetProductTitle()));
    const std::pair<QAction*, int32_t> Texts[] = {
        {actFindFileBar, 18}, {actImageBar, 25}, {actPreview, 26}, {actRecoveryList, 28}, {actWhereBar, 66}};
    for (const auto& [Action, Index] : Texts)
        if (const std::string Text = Lang::Menu[Index]; !Text.empty())
            Action->setText(ToQString(Text));
    if (actWhere->isVisible() && !Lang::Menu[66].empty())
        actWhere->setText(ToQString(Lang::Menu[66]));
    actPreview->setToolTip(ToQString(Lang::Menu[27]));
    actRecoveryList->setToolTip(ToQString(Lang::Menu[RecoveryListIsOn ? 30 : 29]));
}

// ---------------------------------------------------------------------------------------------
// Showing, activation, timers
// ---------------------------------------------------------------------------------------------

void TfMain::showEvent(QShowEvent* AEvent)
{
    QMainWindow::showEvent(AEvent);
    if (!AEvent->spontaneous()) {
        FormShow();
        emit FormShown();
    }
}

void TfMain::changeEvent(QEvent* AEvent)
{
    QMainWindow::changeEvent(AEvent);
    if (AEvent->type() == QEvent::ActivationChange) {
        if (isActiveWindow())
            FormActivate();
        else
            FormDeactivate();
    }
}

void TfMain::FormShow()
{
    try {
        pnMainResize();
        laRightResize();
        laMain->setFocus();
        tmrOnShow->start();
    } catch (...) {
    }
}

void TfMain::FormActivate()
{
    tmrFormPos->start();
}

void TfMain::FormDeactivate()
{
    tmrFormPos->stop();
}

void TfMain::tmrOnShowTimer()
{
    tmrOnShow->stop();
    try {
        if (ParamCount() > 0) {
            std::error_code Error;
            const std::string Folder = std::filesystem::current_path(Error).string();
            std::string Checked;
            if (CheckCommand(PrepareCommand(ParamStr(1), Error ? std::string() : Folder), Checked))
                ProcessCommand(Checked);
        } else if (MasterShowOnStartup && FServices.RaidMaster) {
            BeforeModalForm();
            try {
                FServices.RaidMaster->ShowRaidMaster(-1);
            } catch (...) {
            }
            AfterModalForm();
            ShowWhereBar(true);
        }
    } catch (...) {
    }
}

void TfMain::tmrFormPosTimer()
{
    tmrFormPos->stop();
    try {
        float Left = static_cast<float>(MainLeft);
        float Top = static_cast<float>(MainTop);
        float Width = static_cast<float>(MainWidth);
        float Height = static_cast<float>(MainHeight);
        bool Maximize = MainMaximize;
        SaveFormBounds(this, Left, Top, Width, Height, Maximize);
        MainLeft = Left;
        MainTop = Top;
        MainWidth = Width;
        MainHeight = Height;
        MainMaximize = Maximize;
    } catch (...) {
    }
    tmrFormPos->start();
}

void TfMain::tmrDeviceInsertedTimer()
{
    try {
        if (IsDriveListBusy())
            return;
        tmrDeviceInserted->stop();
        RefreshDrives();
    } catch (...) {
        tmrDeviceInserted->stop();
    }
}

void TfMain::tmrFolderListChangeTimer()
{
    tmrFolderListChange->stop();
    try {
        ProcessMessages(true);
        FoldersChange();
    } catch (...) {
    }
}

void TfMain::tmrShowWhereTimer()
{
    tmrShowWhere->stop();
    try {
        actWhereBar->setChecked(!MainWhereBar);
        actWhereBar->trigger();
    } catch (...) {
    }
}

void TfMain::FolderListChange()
{
    tmrFolderListChange->stop();
    tmrFolderListChange->start();
}

// ---------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------

bool TfMain::CheckCommand(const std::string& ACommand, std::string& AChecked) const
{
    std::string Argument;
    const char* Prefix = nullptr;
    if (MatchPrefix(ACommand, cMountImageCommand, Argument))
        Prefix = cMountImageCommand;
    else if (MatchPrefix(ACommand, cOpenFolderCommand, Argument))
        Prefix = cOpenFolderCommand;
    else
        return false;
    const TCommand Command = ParseCommand(std::string(Prefix) + Argument);
    if (Command.Kind == ckNone)
        return false;
    AChecked = std::string(Prefix) + Command.Path;
    return true;
}

void TfMain::CommandReceived(const std::string& ACommand)
{
    try {
        BringToFront();
        std::string Checked;
        if (CheckCommand(ACommand, Checked))
            ProcessCommand(Checked);
    } catch (...) {
    }
}

void TfMain::ProcessCommand(const std::string& ACommand)
{
    try {
        std::string Argument;
        if (MatchPrefix(ACommand, cMountImageCommand, Argument)) {
            if (FServices.DriveModel)
                FServices.DriveModel->Drives().Mount(Argument, true);
        } else if (MatchPrefix(ACommand, cOpenFolderCommand, Argument)) {
            if (!IsMasterShowing())
                OpenPath(Argument);
        }
    } catch (...) {
    }
}

bool TfMain::IsMasterShowing()
{
    try {
        return FServices.Wizards &&
               (FServices.Wizards->IsAnalyseMasterVisible() || FServices.Wizards->IsRecoveryMasterVisible());
    } catch (...) {
        return false;
    }
}

void TfMain::OpenPath(const std::string& APath)
{
    if (OnOpenPath)
        OnOpenPath(APath);
}

void TfMain::RefreshFolder()
{
    if (OnRefreshFolder)
        OnRefreshFolder();
}

void TfMain::FoldersChange()
{
    if (OnFoldersChange)
        OnFoldersChange();
}

void TfMain::RefreshFolderAndSelect(int64_t AItem)
{
    try {
        FoldersChange();
        if (AItem == cNoItem || !FFileList || FFileList->IsEmpty())
            return;
        FFileList->SetSelectedItems({AItem});
        FFileList->SetFocus();
    } catch (...) {
    }
}

void TfMain::UpdateActions()
{
    if (OnUpdateActions)
        OnUpdateActions();
}

void TfMain::UpdateStatusBar()
{
    if (OnUpdateStatusBar)
        OnUpdateStatusBar();
}

void TfMain::UpdateStatusIcon()
{
    if (OnUpdateStatusIcon)
        OnUpdateStatusIcon();
}

void TfMain::DoFoldersChange()
{
    if (FInFoldersChange || !FFolderList || !FServices.DriveModel)
        return;
    TFlagGuard Guard(FInFoldersChange);
    try {
        TDriveModelService& Model = *FServices.DriveModel;
        if (Model.Drives().IsUpdating() || IsProgressShowing() || IsMasterShowing() ||
            (FServices.Wizards && FServices.Wizards->IsDeepAnalyseMasterVisible()))
            return;
        TTreeViewItem* Node = FFolderList->Selected();
        if (frmNavigation)
            frmNavigation->SetPath(Node);
        if (FBreadcrumbs)
            FBreadcrumbs->SetPath(Node);
        if (!Node) {
            UpdateActions();
            UpdateStatusIcon();
            return;
        }
        if (Model.IsSearching()) {
            Model.SetIsSearching(false);
            ProcessMessages();
            Node = FFolderList->Selected();
            if (!Node)
                return;
        }
        const int64_t Tag = Node->Tag();
        TFilesService& Files = Model.Files();
        const TFile* File = Tag >= 0 ? Files.File(Tag) : nullptr;
        if (File)
            Model.Drives().SetCurrent(File->FileInfo.aDriveNumber);
        int64_t SelectIndex = -1;
        if (Node != FSelectedFolder) {
            if (!FUpdating && FSelectedFolder)
                SelectIndex = FSelectedFolder->Tag();
            FSelectedFolder = Node;
        }
        if (FFileList) {
            FFileList->Clear();
            if (Tag == cGroupCustomFolders) {
                FFileList->SetViewCategory(vcFiles);
                FFileList->AddCustomFolders();
                FFileList->PopupMenu(flmFiles);
            } else if (Tag < 0) {
                FFileList->SetViewCategory(vcDrives);
                FFileList->AddDrives(SelectIndex);
                FFileList->PopupMenu(flmDisks);
            } else if (File && Files.IsRootDir(Tag) && Model.Drives().HasSubDrives(File->FileInfo.aDriveNumber)) {
                FFileList->SetViewCategory(vcSubDrives);
                FFileList->AddSubDrives(Tag, SelectIndex);
                FFileList->PopupMenu(flmDisks);
            } else {
                FFileList->SetViewCategory(vcFiles);
                FFileList->AddFiles(Tag, SelectIndex, Node->ImageIndex() == StandardIcons.FolderDeleted);
                FFileList->PopupMenu(flmFiles);
            }
        }
        UpdateActions();
        if (!Model.IsAnalysing() && !Model.IsRecovering() && !Model.IsSearching())
            UpdateStatusBar();
        UpdateStatusIcon();
    } catch (...) {
    }
}

void TfMain::Analyse(int64_t FileIndex, bool IsReopen, bool CanSelectNode, bool CanExpandNode, TTreeViewItem* Item,
                     bool CanSelectFullAnalyse)
{
    try {
        TFoldersService* Folders = FoldersService();
        if (!FFolderList || !Folders || !FServices.DriveModel)
            return;
        TDriveModelService& Model = *FServices.DriveModel;
        if (!Item && !FFolderList->GetSelectedChildByFileIndex(FileIndex, Item)) {
            for (const TFolder& Folder : Folders->List())
                if (Folder.Id == FileIndex && Folder.Item) {
                    Item = Folder.Item;
                    break;
                }
        }
        if (!Item)
            return;
        const TFile* File = Model.Files().File(FileIndex);
        if (!File || !File->FileInfo.blnFolder)
            return;
        const TFile* ItemFile = Item->Tag() >= 0 ? Model.Files().File(Item->Tag()) : nullptr;
        if (!ItemFile)
            return;
        const int32_t Drive = ItemFile->FileInfo.aDriveNumber;
        TDrivesService& Drives = Model.Drives();
        if (Drives.IsWrongNumber(Drive) || Drives.NeedsFullDiskAccess(Drive))
            return;
        if (!IsReopen && !Folders->NodeCanBeAnalysed(Item)) {
            if (Item->ParentItem() && Item->Tag() >= 0) {
                if (CanSelectNode)
                    FFolderList->SetSelected(Item);
                Folders->FillNodes(Item);
            }
            ShowWhereBar(true);
            return;
        }
        const TDriveInfo& Info = Drives.List()[static_cast<size_t>(Drive)];
        if (Drives.IsRaid(Drive) && FServices.Raid && FServices.Raid->HasUndetectedFields(Info.RaidInfo)) {
            if (!MainDontWarnRaid && OnShowCloseDialog) {
                bool Flag = MainDontWarnRaid;
                if (OnShowCloseDialog(this, mtInformation, mbOK, Lang::Message[4], Lang::e_Message[17], Flag) == mrOk &&
                    Flag)
                    MainDontWarnRaid = true;
            }
            if (FServices.RaidMaster) {
                BeforeModalForm(true, true);
                TScopeGuard After([this] { AfterModalForm(); });
                FServices.RaidMaster->ShowRaidMaster(Drive);
            }
            return;
        }
        bool Done = false;
        if (ItemFile->FileInfo.FirstCluster == cDeepAnalyseCluster) {
            if (FServices.Wizards)
                Done = FServices.Wizards->ShowDeepAnalyseMaster(
                    Drive, [this](int32_t ADrive, bool AStatus) { ChangeAnalysingStatus(ADrive, AStatus); });
        } else {
            Done = OpenAnalyseMaster(Item, CanSelectFullAnalyse);
        }
        if (Done) {
            if (FFolderList->Selected() == Item)
                RefreshFolder();
            else if (CanSelectNode)
                FFolderList->SetSelected(Item);
            if (CanExpandNode)
                Item->SetExpanded(true);
        }
        ShowWhereBar(true);
    } catch (...) {
    }
}

bool TfMain::OpenAnalyseMaster(TTreeViewItem* Item, bool CanSelectFullAnalyse)
{
    try {
        if (!FServices.Wizards || !FServices.DriveModel)
            return false;
        TDriveModelService& Model = *FServices.DriveModel;
        if (Item && Item->Tag() >= 0)
            if (const TFile* File = Model.Files().File(Item->Tag());
                File && Model.Drives().NeedsFullDiskAccess(File->FileInfo.aDriveNumber))
                return false;
        TAnalyseChosenObject Chosen;
        bool Result = false;
        {
            BeforeModalForm(true, true);
            TScopeGuard After([this] { AfterModalForm(); });
            Result = FServices.Wizards->ShowAnalyseMaster(
                Item, Chosen, nullptr, [this] { MasterSelectMyComputer(); },
                [this] { return static_cast<int32_t>(GetMasterSelectedItem()); }, [this] { MasterMountImage(); },
                CanSelectFullAnalyse);
        }
        TFoldersService* Folders = FoldersService();
        if (Result && !Item && Folders && FFolderList) {
            if (Chosen.aType == actDrive) {
                if (TTreeViewItem* Root = Folders->GetRootNode(Chosen.DriveNumber)) {
                    FFolderList->SetSelected(Root);
                    Root->SetExpanded(true);
                }
            } else if (Chosen.CustomFolderNumber >= 0 &&
                       Chosen.CustomFolderNumber < static_cast<int32_t>(Folders->CustomFolders().size())) {
                if (TTreeViewItem* Node = Folders->CustomFolders()[static_cast<size_t>(Chosen.CustomFolderNumber)].Item)
                    FFolderList->SetSelected(Node);
            }
        }
        if (FFolderList && !FFolderList->IsUpdating()) {
            const std::vector<int64_t> Selected = FFileList ? FFileList->SelectedItems() : std::vector<int64_t>();
            if (!Selected.empty())
                RefreshFolderAndSelect(Selected.front());
            else
                RefreshFolder();
        }
        return Result;
    } catch (...) {
        return false;
    }
}

int64_t TfMain::GetMasterSelectedItem()
{
    try {
        if (!FServices.DriveModel)
            return -1;
        TDriveModelService& Model = *FServices.DriveModel;
        TFilesService& Files = Model.Files();
        const std::vector<int64_t> Selected = FFileList ? FFileList->SelectedItems() : std::vector<int64_t>();
        int64_t Result = -1;
        if (ViewCategory != vcDrives) {
            if (Selected.size() == 1 && Files.IsCustomFolder(Selected[0]))
                Result = Selected[0];
            else if (TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr;
                     Node && Node->Tag() >= 0 && Files.IsCustomFolder(Node->Tag()))
                Result = Node->Tag();
        } else if (Selected.size() == 1) {
            Result = Selected[0];
        } else {
            for (int64_t I = 0; I < Files.FileCount() && Result < 0; ++I)
                if (const TFile* File = Files.File(I);
                    File && Files.IsRootDir(I) && Model.Drives().GetViewGroup(File->FileInfo.aDriveNumber) == 4)
                    Result = I;
        }
        const int32_t Current = Model.Drives().Current();
        if (Result < 0 && Current >= 0)
            for (int64_t I = 0; I < Files.FileCount() && Result < 0; ++I)
                if (const TFile* File = Files.File(I);
                    File && Files.IsRootDir(I) && File->FileInfo.aDriveNumber == Current)
                    Result = I;
        return Result;
    } catch (...) {
        return -1;
    }
}

void TfMain::MasterSelectMyComputer()
{
    try {
        if (ViewCategory == vcDrives)
            return;
        ShowDrivesAndSelect(-1);
        if (FFileList)
            FFileList->Clear();
    } catch (...) {
    }
}

bool TfMain::ShowItemProperties(int64_t AFileIndex, bool AIsFileDeleted)
{
    try {
        if (!FServices.DiskTools || !FServices.DriveModel)
            return false;
        TDrivesService& DriveList = FServices.DriveModel->Drives();
        TFilesService& FileList = FServices.DriveModel->Files();
        TFile* File = FileList.IsWrongNumber(AFileIndex) ? nullptr : FileList.File(AFileIndex);
        const int32_t DriveNumber = File != nullptr ? File->FileInfo.aDriveNumber : DriveList.Current();
        TPropertiesInfo Info;
        if (!DriveList.IsWrongNumber(DriveNumber))
            Info.DriveInfo = &DriveList.List()[static_cast<size_t>(DriveNumber)];
        if (File == nullptr) {
            Info.PropertiesObject = poSystem;
        } else if (FileList.IsRootDir(AFileIndex)) {
            Info.PropertiesObject = poDrive;
        } else {
            Info.PropertiesObject = poFile;
            Info.FileNumber = static_cast<int32_t>(AFileIndex);
            Info.IsFileDeleted = AIsFileDeleted;
            if (OnGetFilePath)
                Info.Location = OnGetFilePath(static_cast<int32_t>(AFileIndex));
        }
        BeforeModalForm();
        TScopeGuard After([this] { AfterModalForm(); });
        const bool Result = FServices.DiskTools->ShowProperties(Info, true);
        if (Result)
            RefreshFolder();
        return Result;
    } catch (...) {
        return false;
    }
}

void TfMain::MasterMountImage()
{
    try {
        if (!FServices.DiskTools || !FServices.DriveModel)
            return;
        std::vector<std::string> Names = FServices.DiskTools->ShowMountImage();
        if (Names.empty())
            return;
        SetCursor(crHourGlass);
        TScopeGuard Cursor([] { SetCursor(crDefault); });
        bool Added = false;
        {
            BeginUpdate();
            TScopeGuard End([this] { EndUpdate(); });
            Added = FServices.DriveModel->Drives().Mount(Names);
        }
        if (Added) {
            RefreshFolder();
            UpdateActions();
        }
    } catch (...) {
    }
}

void TfMain::ShowDrivesAndSelect(int64_t AItem)
{
    try {
        TFoldersService* Folders = FoldersService();
        TTreeViewItem* Group = Folders ? Folders->GetRootGroupNode(cGroupMyComputer) : nullptr;
        if (Group && FFolderList)
            FFolderList->SetSelected(Group);
        if (AItem >= 0 && FFileList && !FFileList->IsEmpty())
            FFileList->SetSelectedItems({AItem});
    } catch (...) {
    }
}

void TfMain::ShowPhysicalDrives()
{
    try {
        TFoldersService* Folders = FoldersService();
        if (TTreeViewItem* Group = Folders ? Folders->GetRootGroupNode(cGroupPhysicalDrives) : nullptr)
            FFolderList->SetSelected(Group);
    } catch (...) {
    }
}

void TfMain::ChangeAnalysingStatus(int32_t ADriveNumber, bool AStatus)
{
    try {
        if (!FServices.DriveModel)
            return;
        FAnalysingDriveNumber = AStatus ? ADriveNumber : -1;
        FServices.DriveModel->SetIsAnalysing(AStatus);
    } catch (...) {
    }
}

void TfMain::GoToItem(TTreeViewItem* AItem)
{
    if (!AItem || !FFolderList || FInGoToItem)
        return;
    TFlagGuard Guard(FInGoToItem);
    try {
        if (frmPreview)
            frmPreview->SelChanging();
        if (FFolderList->Selected() == AItem) {
            FFolderList->SetNavPath(GetTreeItemPath(AItem, false));
        } else {
            FFolderList->SetSelected(AItem);
            ProcessMessages(true);
            if (AItem->ParentItem() && AItem->Tag() >= 0)
                if (TFoldersService* Folders = FoldersService())
                    Folders->FillNodes(AItem);
            Analyse(AItem->Tag(), false, true, false, AItem, false);
        }
        if (FFileList)
            FFileList->SetFocus();
    } catch (...) {
    }
}

bool TfMain::GetUpEnabled(std::string& AName)
{
    AName.clear();
    TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr;
    if (!Node || !Node->ParentItem())
        return false;
    AName = Node->ParentItem()->Text().toStdString();
    return true;
}

void TfMain::GoUp()
{
    try {
        TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr;
        if (Node && Node->ParentItem())
            FFolderList->SetSelected(Node->ParentItem());
    } catch (...) {
    }
}

void TfMain::GetExpandActionState(TTreeViewItem* ASelected, bool& AEnabled, std::string& ACaption)
{
    AEnabled = ASelected && ASelected->Count() > 0;
    ACaption = AEnabled && ASelected->IsExpanded() ? Lang::Main[1] : Lang::Main[0];
}

void TfMain::pmFoldersPopup()
{
    try {
        auto* actExpand = findChild<QAction*>("actExpand");
        if (!actExpand || !FFolderList)
            return;
        bool Enabled = false;
        std::string Caption;
        GetExpandActionState(FFolderList->Selected(), Enabled, Caption);
        actExpand->setEnabled(Enabled);
        actExpand->setText(ToQString(Caption));
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Device arrival
// ---------------------------------------------------------------------------------------------

bool TfMain::IsDriveListBusy()
{
    try {
        if (TDriveModelService* Model = FServices.DriveModel)
            if (Model->IsAnalysing() || Model->IsRecovering() || Model->IsSearching())
                return true;
        if (IsProgressShowing())
            return true;
        if (TWizardsService* Wizards = FServices.Wizards)
            if (Wizards->IsAnalyseMasterVisible() || Wizards->IsDeepAnalyseMasterVisible() ||
                Wizards->IsRecoveryMasterVisible())
                return true;
        if (FServices.RaidMaster && FServices.RaidMaster->IsRaidMasterVisible())
            return true;
        if (FServices.DiskTools && FServices.DiskTools->IsSaveImageVisible())
            return true;
        // Any other modal window: a tool of the disk or a message of a running job.
        return QApplication::activeModalWidget() != nullptr;
    } catch (...) {
        return true;
    }
}

void TfMain::DeviceChanged(bool AInserted)
{
    try {
        // A removal alone leaves the list as it is.
        if (!AInserted)
            return;
        if (IsDriveListBusy()) {
            if (!tmrDeviceInserted->isActive())
                tmrDeviceInserted->start();
            return;
        }
        RefreshDrives();
    } catch (...) {
    }
}

void TfMain::RefreshDrives()
{
    if (!FServices.DriveModel)
        return;
    FServices.DriveModel->Drives().DeviceInserted();
    if (ViewCategory == vcDrives)
        RefreshFolder();
}

// ---------------------------------------------------------------------------------------------
// Window layout
// ---------------------------------------------------------------------------------------------

void TfMain::ApplySettings(bool ToForm)
{
    try {
        if (ToForm) {
            RestoreFormBounds(this, static_cast<float>(MainLeft), static_cast<float>(MainTop),
                              static_cast<float>(MainWidth), static_cast<float>(MainHeight), MainMaximize);
            actFindFileBar->setChecked(!MainFindFileBar);
            actFindFileBar->trigger();
            actImageBar->setChecked(!MainImageBar);
            actImageBar->trigger();
            FLeftWidth = MainTreeWidth;
            FRightWidth = std::max<double>(MainRightPanelsWidth, cSplitterMinSize);
            PreviewIsOn = !PreviewIsOn;
            actPreview->trigger();
            RecoveryListIsOn = !RecoveryListIsOn;
            actRecoveryList->trigger();
            pnMainResize();
        } else {
            float Left = static_cast<float>(MainLeft);
            float Top = static_cast<float>(MainTop);
            float Width = static_cast<float>(MainWidth);
            float Height = static_cast<float>(MainHeight);
            bool Maximize = MainMaximize;
            SaveFormBounds(this, Left, Top, Width, Height, Maximize);
            MainLeft = Left;
            MainTop = Top;
            MainWidth = Width;
            MainHeight = Height;
            MainMaximize = Maximize;
            MainTreeWidth = laLeft->width();
            MainRightPanelsWidth = laRight->isHidden() ? FRightWidth : laRight->width();
            MainFindFileBar = actFindFileBar->isChecked();
            MainImageBar = actImageBar->isChecked();
        }
    } catch (...) {
    }
}

TColumnWidths TfMain::pnMainResize(double AWidth, double ALeft, double ARight, double ALeftMinSize,
                                   double ARightMinSize)
{
    TColumnWidths Result{ALeft, AWidth - ALeft - ARight, ARight};
    if (Result.Main >= ALeftMinSize)
        return Result;
    const double Missing = ALeftMinSize - Result.Main;
    if (ARight - Missing > ARightMinSize) {
        Result.Right = ARight - Missing;
    } else {
        Result.Right = ARightMinSize;
        Result.Left = ALeft - (Missing - (ARight - ARightMinSize));
    }
    Result.Main = AWidth - Result.Left - Result.Right;
    return Result;
}

double TfMain::laRightResize(double AColumnHeight, double AWantedHeight, double ASplitterHeight, double AMinSize)
{
    double Height = AWantedHeight;
    if (AColumnHeight - Height - ASplitterHeight < AMinSize)
        Height = std::max(AColumnHeight - ASplitterHeight - AMinSize, AMinSize);
    return Height;
}

void TfMain::pnMainResize()
{
    if (FLayingOut)
        return;
    FLayingOut = true;
    try {
        const bool RightShown = !laRight->isHidden();
        const double Width = spColumns->width() - spColumns->handleWidth() * (RightShown ? 2 : 1);
        TColumnWidths Columns{FLeftWidth, 0, RightShown ? FRightWidth : 0};
        Columns.Main = Width - Columns.Left - Columns.Right;
        if (isVisible()) {
            if (RightShown) {
                Columns = pnMainResize(Width, FLeftWidth, FRightWidth, cSplitterMinSize, cSplitterMinSize);
            } else if (Columns.Main < cSplitterMinSize) {
                Columns.Left -= cSplitterMinSize - Columns.Main;
                Columns.Main = cSplitterMinSize;
            }
        }
        const int Left = static_cast<int>(std::lround(Columns.Left));
        const int Right = static_cast<int>(std::lround(Columns.Right));
        spColumns->setSizes({Left, std::max(0, static_cast<int>(std::lround(Width)) - Left - Right), Right});
        if (isVisible()) {
            FLeftWidth = Columns.Left;
            if (RightShown)
                FRightWidth = Columns.Right;
        }
    } catch (...) {
    }
    FLayingOut = false;
}

void TfMain::laRightResize()
{
    try {
        if (!isVisible() || laPreview->isHidden() || laRecoveryList->isHidden())
            return;
        const double ColumnHeight = spRightPanels->height();
        const double Splitter = spRightPanels->handleWidth();
        const int Height =
            static_cast<int>(std::lround(laRightResize(ColumnHeight, RecoveryListHeight, Splitter, cSplitterMinSize)));
        if (laRecoveryList->height() != Height)
            spRightPanels->setSizes({static_cast<int>(std::lround(ColumnHeight - Splitter)) - Height, Height});
    } catch (...) {
    }
}

void TfMain::SplitterMoved()
{
    const QList<int> Sizes = spColumns->sizes();
    if (Sizes.size() < 3)
        return;
    FLeftWidth = Sizes[0];
    if (!laRight->isHidden())
        FRightWidth = Sizes[2];
}

void TfMain::spRecoveryListMouseUp()
{
    RecoveryListHeight = laRecoveryList->height();
}

void TfMain::ShowWhereBar(bool AShow)
{
    try {
        if (AShow) {
            if (actWhereBar->isVisible() || !FServices.DriveModel)
                return;
            TDrivesService& Drives = FServices.DriveModel->Drives();
            const int32_t Current = Drives.Current();
            if (Drives.IsWrongNumber(Current))
                return;
            const TDriveInfo& Drive = Drives.List()[static_cast<size_t>(Current)];
            if (Drive.Analysed == aiNone && Drive.FullAnalysed == aiNone)
                return;
            actWhere->setVisible(true);
            actWhereBar->setVisible(true);
            if (const std::string Text = Lang::Menu[66]; !Text.empty())
                actWhere->setText(ToQString(Text));
            tmrShowWhere->start();
        } else {
            actWhereBar->setVisible(false);
            actWhere->setVisible(false);
            SetToolbarPanelVisible(TToolbarPanel::ptWhere, false);
        }
    } catch (...) {
    }
}

void TfMain::SetToolbarPanelVisible(TToolbarPanel APanel, bool AVisible)
{
    if (OnSetToolbarPanelVisible)
        OnSetToolbarPanelVisible(APanel, AVisible);
}

// ---------------------------------------------------------------------------------------------
// Panel switches
// ---------------------------------------------------------------------------------------------

void TfMain::actFindFileBarExecute(bool AChecked)
{
    SetToolbarPanelVisible(TToolbarPanel::ptFindFile, AChecked);
}

void TfMain::actImageBarExecute(bool AChecked)
{
    SetToolbarPanelVisible(TToolbarPanel::ptImage, AChecked);
}

void TfMain::actWhereBarExecute(bool AChecked)
{
    SetToolbarPanelVisible(TToolbarPanel::ptWhere, AChecked);
    MainWhereBar = AChecked;
}

void TfMain::UpdateRightColumn()
{
    laPreview->setVisible(PreviewIsOn);
    laRecoveryList->setVisible(RecoveryListIsOn);
    laRight->setVisible(PreviewIsOn || RecoveryListIsOn);
}

void TfMain::actPreviewExecute()
{
    try {
        PreviewIsOn = !PreviewIsOn;
        actPreview->setChecked(PreviewIsOn);
        UpdateRightColumn();
        if (PreviewIsOn) {
            if (!(frmPreview && frmPreview->IsRecoveryListPreview()) && OnUpdatePreview)
                OnUpdatePreview();
        } else if (frmPreview) {
            frmPreview->ClearPreview();
        }
        pnMainResize();
        laRightResize();
    } catch (...) {
    }
}

void TfMain::actRecoveryListExecute()
{
    try {
        RecoveryListIsOn = !RecoveryListIsOn;
        actRecoveryList->setChecked(RecoveryListIsOn);
        UpdateRightColumn();
        actRecoveryList->setToolTip(ToQString(Lang::Menu[RecoveryListIsOn ? 30 : 29]));
        pnMainResize();
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Modal bracket and updates
// ---------------------------------------------------------------------------------------------

void TfMain::BeforeModalForm(bool APreview, bool AThumbnails)
{
    try {
        if (TPreviewService* Preview = FServices.Preview) {
            if (APreview)
                Preview->PausePreview();
            if (AThumbnails)
                Preview->PauseThumbnails();
        }
        if (frmPreview)
            frmPreview->DoBeforeModalForm();
    } catch (...) {
    }
}

void TfMain::AfterModalForm()
{
    try {
        if (TPreviewService* Preview = FServices.Preview) {
            Preview->ResumePreview();
            Preview->ResumeThumbnails();
        }
    } catch (...) {
    }
}

void TfMain::BeginUpdate()
{
    setUpdatesEnabled(false);
    FUpdating = true;
}

void TfMain::EndUpdate()
{
    setUpdatesEnabled(true);
    FUpdating = false;
}

// ---------------------------------------------------------------------------------------------
// Closing
// ---------------------------------------------------------------------------------------------

bool TfMain::FormCloseQuery()
{
    if (MainDontAskOnClose)
        return true;
    // A second request while the question is open is not a second question.
    if (IsCloseDialogShowing())
        return false;
    bool Flag = MainDontAskOnClose;
    int32_t Result = 0;
    try {
        Result = OnShowCloseDialog ? OnShowCloseDialog(this, mtConfirmation, mbOKCancel, Lang::e_Message[16],
                                                       Lang::e_Message[17], Flag)
                                   : 0;
    } catch (...) {
        Result = 0;
    }
    if (Result == mrOk) {
        MainDontAskOnClose = Flag;
        return true;
    }
    // Cancel keeps the window; a dialog that failed must not trap the user in the program.
    return Result != mrCancel;
}

void TfMain::FormClose()
{
    try {
        ApplySettings(false);
        SaveSettings();
    } catch (...) {
    }
}

void TfMain::closeEvent(QCloseEvent* AEvent)
{
    if (!FormCloseQuery()) {
        AEvent->ignore();
        return;
    }
    FormClose();
    tmrFormPos->stop();
    AEvent->accept();
}

// ---------------------------------------------------------------------------------------------
// View, sort, filter and selection actions
// ---------------------------------------------------------------------------------------------

void TfMain::actViewExecute(QObject* Sender)
try {
    auto* Action = qobject_cast<QAction*>(Sender);
    if (!Action || !frmFileList)
        return;
    frmFileList->SetViewStyle(static_cast<TViewStyle>(Action->data().toInt()));
} catch (...) {
}

void TfMain::actSortExecute(QObject* Sender)
try {
    auto* Action = qobject_cast<QAction*>(Sender);
    if (!Action || !frmFileList)
        return;
    frmFileList->SetSortIndex(Action->data().toInt());
} catch (...) {
}

void TfMain::actSortAscendingExecute()
{
    if (frmFileList)
        frmFileList->SetSortReverse(1);
}

void TfMain::actSortDescendingExecute()
{
    if (frmFileList)
        frmFileList->SetSortReverse(-1);
}

void TfMain::actRefreshExecute()
{
    if (FRefreshing)
        return;
    // Repeating the last search belongs to the file search, which this window does not have yet:
    // a search-result list stays as it is.
    if (ViewCategory == vcSearchResults)
        return;
    TFlagGuard Guard(FRefreshing);
    try {
        const std::vector<int64_t> Selected = FFileList ? FFileList->SelectedItems() : std::vector<int64_t>();
        FoldersChange();
        if (FFileList)
            FFileList->SetSelectedItems(Selected);
    } catch (...) {
    }
}

void TfMain::actFilterExistingExecute()
{
    FFileFilter.Existing = !FFileFilter.Existing;
    ApplyFileFilter();
}

void TfMain::actFilterDeletedExecute()
{
    FFileFilter.Deleted = !FFileFilter.Deleted;
    ApplyFileFilter();
}

void TfMain::actFilterAllFilesExecute()
{
    FFileFilter.AllFiles = true;
    FFileFilter.Archive = false;
    FFileFilter.Audio = false;
    FFileFilter.Database = false;
    FFileFilter.Document = false;
    FFileFilter.Image = false;
    FFileFilter.Video = false;
    ApplyFileFilter();
}

void TfMain::actFilterArchiveExecute()
{
    FFileFilter.Archive = !FFileFilter.Archive;
    ApplyFileFilter();
}

void TfMain::actFilterAudioExecute()
{
    FFileFilter.Audio = !FFileFilter.Audio;
    ApplyFileFilter();
}

void TfMain::actFilterDatabaseExecute()
{
    FFileFilter.Database = !FFileFilter.Database;
    ApplyFileFilter();
}

void TfMain::actFilterDocumentExecute()
{
    FFileFilter.Document = !FFileFilter.Document;
    ApplyFileFilter();
}

void TfMain::actFilterImageExecute()
{
    FFileFilter.Image = !FFileFilter.Image;
    ApplyFileFilter();
}

void TfMain::actFilterVideoExecute()
{
    FFileFilter.Video = !FFileFilter.Video;
    ApplyFileFilter();
}

void TfMain::ApplyFileFilter()
{
    TFileFilter& F = FFileFilter;
    F.AllFiles = !(F.Archive || F.Audio || F.Database || F.Document || F.Image || F.Video);
    const std::pair<QAction*, bool> Checks[] = {
        {actFilterExisting, F.Existing}, {actFilterDeleted, F.Deleted}, {actFilterAllFiles, F.AllFiles},
        {actFilterArchive, F.Archive},   {actFilterAudio, F.Audio},     {actFilterDatabase, F.Database},
        {actFilterDocument, F.Document}, {actFilterImage, F.Image},     {actFilterVideo, F.Video}};
    for (const auto& [Action, Checked] : Checks)
        Action->setChecked(Checked);
    const bool Default = F.Existing && F.Deleted && F.AllFiles;
    if (OnSetFilterButton)
        OnSetFilterButton(!Default, Default ? 7 : 8);
    std::vector<int64_t> Selected;
    try {
        if (FFileList)
            Selected = FFileList->SelectedItems();
        RefreshFolder();
    } catch (...) {
    }
    try {
        if (FFileList)
            FFileList->SetSelectedItems(Selected);
    } catch (...) {
    }
    ProcessMessages(true);
}

void TfMain::actSelectAllExecute()
{
    if (!frmFileList)
        return;
    frmFileList->SelectAll();
    frmFileList->SetFocus();
}

void TfMain::actInvertSelectionExecute()
{
    if (!frmFileList)
        return;
    frmFileList->InvertSelection();
    frmFileList->SetFocus();
}

void TfMain::actClearSelectionExecute()
{
    if (frmFileList)
        frmFileList->ClearSelection();
}
