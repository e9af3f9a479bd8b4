// The main window.
#include "uMain.h"
#include "uMainPrivate.h"
#include "uProgram.h"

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

// Builds the main window and joins its parts: folder tree, file list, preview, recovery list and
// status bar, all working on the services given to the constructor. A change in the tree restarts
// a short timer; then DoFoldersChange refills the file list for the selected node and updates
// actions and status. Commands are QActions whose states UpdateActions derives from one snapshot.
// Dialogs are bracketed by BeforeModalForm and AfterModalForm, which pause and resume preview
// work. View kind, panel switches and settings are shared globals. During construction the first
// fill must end before ConnectEvents lets outside commands and device changes in.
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

// A splitter that tells its owner after the standard handling of every resize.
class TRegionSplitter : public QSplitter
{
public:
    TRegionSplitter(Qt::Orientation AOrientation, QWidget* AParent) : QSplitter(AOrientation, AParent) {}
    // Empty while CreateRegions is still adding panes, so no layout pass runs on a half-built
    // splitter. It is assigned after the panes, their minimum sizes and their stretch factors are
    // in place.
    std::function<void()> OnResized;

protected:
    void resizeEvent(QResizeEvent* AEvent) override
    {
        // The base class distributes the new size among the panes first. The owner's handler then
        // reads the final width, and its own setSizes call has the last word.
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
    // A command equal to the bare prefix has no argument and is refused: with a prefix of 6
    // characters, a command of 6 fails and one of 7 gives an argument of one character. AArgument
    // is left untouched on failure.
    if (ACommand.empty() || ACommand.size() <= Prefix.size())
        return false;
    if (LowerCaseAscii(ACommand.substr(0, Prefix.size())) != LowerCaseAscii(Prefix))
        return false;
    // Only the compared part was lowered. The argument is cut from the command as it came, because
    // file names on Unix file systems are usually case-sensitive.
    AArgument = ACommand.substr(Prefix.size());
    return true;
}

// Stands for "no item to select" in RefreshFolderAndSelect and ShowDrivesAndSelect. Zero would not
// do, because it is a valid index into the file list, and negative numbers are already used as
// tags of the tree's group nodes.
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
    // The hooks are set before anything is built and can be replaced later, which changes a
    // dialog, a link handler or a folder prompt without touching the commands that use it. The
    // commands test a hook before calling it, so an empty one just leaves that step out.
    OnShowCloseDialog = ShowCloseDialog;
    OnOpenURL = OpenURL;
    OnBrowseForFolder = BrowseForFolder;
    // The path goes to the tree, which selects the matching node, and the focus then moves to the
    // list. Both pointers are tested because the hook exists before the panels do and the
    // destructor clears the tree first.
    OnOpenPath = Guarded([this](const std::string& APath) {
        if (FFolderList)
            FFolderList->SetNavPath(APath);
        if (FFileList)
            FFileList->SetFocus();
    });
    // RefreshFolder comes here with cNoItem, so RefreshFolderAndSelect refills the list and
    // returns before its selection step.
    OnRefreshFolder = Guarded([this] { RefreshFolderAndSelect(cNoItem); });
    OnFoldersChange = Guarded([this] { DoFoldersChange(); });
    // The order of these calls matters. Actions are attached to the regions, so the regions come
    // first; FormCreate hands menus to the panels, inserts widgets into the button bar and ends by
    // updating actions, buttons and menus, so it needs everything above it.
    CreateRegions();
    CreateActions();
    CreateMenus();
    CreateButtons();
    CreateToolbar();
    CreateTimers();
    FormCreate();
}

TfMain::~TfMain()
{
    Guarded([&] {
        // The timers stop before anything is freed, because their handlers use the tree, the file
        // list and the services through fields that are cleared below.
        tmrOnShow->stop();
        tmrFormPos->stop();
        tmrDeviceInserted->stop();
        tmrFolderListChange->stop();
        tmrShowWhere->stop();
        tmrEngineChanged->stop();
        // The engine outlives the window: its events reach the window no more.
        DisconnectEngineEvents();
        // The panels go first, then the language menu.
        OnApplicationMouseDown = nullptr;
        // The window's event filter still sees the events of a panel being freed: the fields no
        // longer point at it meanwhile.
        delete std::exchange(FBreadcrumbs, nullptr);
        // CreateFolderList installed the window as event filter on the tree's viewport. It is
        // taken off while the tree still exists, so the events of its destruction do not pass
        // through a window that is itself being torn down.
        if (FFolderList)
            FFolderList->viewport()->removeEventFilter(this);
        delete std::exchange(FFolderList, nullptr);
        frmPreview.reset();
        // The pointer used by the commands goes first, so a handler that runs while the panel is
        // being deleted finds no recovery list instead of a half-destroyed one.
        frmRecoveryList = nullptr;
        // FOwnRecoveryList is the panel FormCreate made, and only that one is freed here;
        // frmRecoveryList may have been set to another frame since. The dynamic_cast goes from the
        // frame's interface to the widget behind it and gives null, which delete accepts, when
        // there is none.
        delete dynamic_cast<QWidget*>(FOwnRecoveryList);
        FOwnRecoveryList = nullptr;
        Language.DestroyItems();
        // ConnectEvents set both to lambdas that capture this window. They are cleared so that
        // neither is called after the window is gone.
        OnCommandReceived = nullptr;
        OnDeviceChanged = nullptr;
        // The registration is withdrawn only when it is this window's own; another window
        // registered as the main form in the meantime stays registered.
        if (GetMainForm() == this)
            SetMainForm(nullptr);
    })();
}

QWidget* TfMain::AddRegion(QWidget* AParent, const char* AName)
{
    // A region is an empty widget with a vertical layout without margins, so a panel added to its
    // layout fills it completely. Callers use layout() without a test and rely on it being set
    // here. The region belongs to AParent, which frees it.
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
    // From top to bottom the client holds the toolbar, the button bar, a gap, the columns, another
    // gap and the status bar. Only the columns are added with stretch 1, so extra height of the
    // window goes to them and the bars keep theirs.
    auto* ClientLayout = new QVBoxLayout(Client);
    ClientLayout->setContentsMargins(0, 0, 0, 0);
    ClientLayout->setSpacing(0);
    setCentralWidget(Client);

    laToolbar = AddRegion(Client, "laToolbar");
    ClientLayout->addWidget(laToolbar);

    pnButtons = new QWidget(Client);
    pnButtons->setObjectName("pnButtons");
    pnButtons->setFixedHeight(cButtonsHeight);
    // The bar's buttons never hold the window wider than its own minimum.
    pnButtons->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    pnButtonsLayout = new QHBoxLayout(pnButtons);
    pnButtonsLayout->setContentsMargins(cButtonsPaddingH, cButtonsPaddingV, cButtonsPaddingH, cButtonsPaddingV);
    pnButtonsLayout->setSpacing(0);
    ClientLayout->addWidget(pnButtons);
    ClientLayout->addSpacing(cButtonsBottomMargin);

    pnMain = new QWidget(Client);
    pnMain->setObjectName("pnMain");
    // Without this flag a child widget does not paint its palette's window colour, and the grey of
    // the parent would show through the white set below.
    pnMain->setAutoFillBackground(true);
    QPalette White = pnMain->palette();
    White.setColor(QPalette::Window, Qt::white);
    pnMain->setPalette(White);
    auto* MainLayout = new QHBoxLayout(pnMain);
    MainLayout->setContentsMargins(0, 0, 0, 0);
    MainLayout->setSpacing(0);
    ClientLayout->addWidget(pnMain, 1);

    // The derived pointer is kept in a local because OnResized, set further down, is a member that
    // QSplitter does not have.
    auto* Columns = new TRegionSplitter(Qt::Horizontal, pnMain);
    spColumns = Columns;
    spColumns->setObjectName("spColumns");
    // A column cannot be dragged down to nothing: the minimum width set below is the limit for the
    // mouse. A column disappears only through its visibility, which UpdateRightColumn sets.
    spColumns->setChildrenCollapsible(false);
    spColumns->setHandleWidth(cSplitterSize);
    spColumns->setStyleSheet(cSplitterStyle);
    laLeft = AddRegion(spColumns, "laLeft");
    laMain = AddRegion(spColumns, "laMain");
    laRight = AddRegion(spColumns, "laRight");
    // The columns are added in the order left, main, right, and the code depends on it: the
    // stretch factors, the handles, setSizes and SplitterMoved all address them as 0, 1 and 2.
    for (QWidget* Column : {laLeft, laMain, laRight}) {
        spColumns->addWidget(Column);
        Column->setMinimumWidth(cSplitterMinSize);
    }
    // With factors 0, 1 and 0 a change of the window's width goes to the middle column. The side
    // columns give way only when pnMainResize finds the middle one too narrow.
    spColumns->setStretchFactor(0, 0);
    spColumns->setStretchFactor(1, 1);
    spColumns->setStretchFactor(2, 0);
    // QSplitter numbers a handle by the pane that follows it, and handle 0 is hidden. Handle 1
    // therefore lies between left and main, and handle 2 between main and right.
    spLeft = spColumns->handle(1);
    spRight = spColumns->handle(2);
    spLeft->setObjectName("spLeft");
    spRight->setObjectName("spRight");
    MainLayout->addWidget(spColumns);
    Columns->OnResized = Guarded([this] { pnMainResize(); });
    // splitterMoved is emitted when a handle is dragged, not when setSizes runs. So FLeftWidth and
    // FRightWidth take over what the user chose, while the layout's own passes do not come back
    // through this signal.
    connect(spColumns, &QSplitter::splitterMoved, this, Guarded([this] { SplitterMoved(); }));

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
    // Extra height of the right column goes to the preview, and the recovery list keeps its
    // height. laRightResize relies on the same order of panes: preview first, recovery list
    // second.
    spRightPanels->setStretchFactor(0, 1);
    spRightPanels->setStretchFactor(1, 0);
    spRecoveryList = spRightPanels->handle(1);
    spRecoveryList->setObjectName("spRecoveryList");
    laRight->layout()->addWidget(spRightPanels);
    RightPanels->OnResized = Guarded([this] { laRightResize(); });
    // The end of a drag stores the recovery list's height as the wanted one. laRightResize starts
    // from that value on each later resize.
    connect(spRightPanels, &QSplitter::splitterMoved, this, Guarded([this] { spRecoveryListMouseUp(); }));

    ClientLayout->addSpacing(cStatusBarTopMargin);
    laStatusBar = AddRegion(Client, "laStatusBar");
    ClientLayout->addWidget(laStatusBar);
}

void TfMain::CreateActions()
{
    auto Make = [this](const char* AName, const char* AText, const char* ACategory, bool ACheckable = false) {
        // The window owns each action made here. addAction also registers it on the window itself,
        // so its shortcut works even when no open menu or visible button holds it.
        auto* Action = new QAction(QString::fromUtf8(AText), this);
        Action->setObjectName(AName);
        Action->setCheckable(ACheckable);
        Action->setProperty("Category", QString::fromLatin1(ACategory));
        addAction(Action);
        return Action;
    };
    actRaidConstructor = Make("actRaidConstructor", "RAID Constructor", "Main");
    actMaster = Make("actMaster", "Master", "Main");
    actRecovery = Make("actRecovery", "Recovery", "Main");
    // Several commands exist twice under the same text. The plain one, such as actRecovery, works
    // on the file list's selection, and the one with Folders in its name on the selected tree
    // node, so each can have its own visibility and enabled state.
    actFoldersRecovery = Make("actFoldersRecovery", "Recovery", "Main");
    actAddToRecoveryList = Make("actAddToRecoveryList", "Add to Recovery list", "Main");
    actRecoveryFromList = Make("actRecoveryFromList", "Recovery from list", "Main");
    actOpen = Make("actOpen", "Open", "Main");
    actReopen = Make("actReopen", "Reopen", "Main");
    actFoldersReopen = Make("actFoldersReopen", "Reopen", "Main");
    actSaveAnalysisInfo = Make("actSaveAnalysisInfo", "Save Analysis Information", "Main");
    actLoadAnalysisInfo = Make("actLoadAnalysisInfo", "Load Analysis Information", "Main");
    actFindFile = Make("actFindFile", "Find File", "Edit");
    actFindFileLocation = Make("actFindFileLocation", "File Location", "Edit");
    actChangeFirstCluster = Make("actChangeFirstCluster", "Change First Cluster", "Edit");
    actCreateImage = Make("actCreateImage", "Create Image", "Image");
    actMountImage = Make("actMountImage", "Mount Image", "Image");
    actUnmountImage = Make("actUnmountImage", "Unmount Image", "Image");
    actFoldersCreateImage = Make("actFoldersCreateImage", "Create Image", "Image");
    actFoldersMountImage = Make("actFoldersMountImage", "Mount Image", "Image");
    actHelp = Make("actHelp", "Content", "Help");
    actFeedback = Make("actFeedback", "Feedback", "Help");
    actCommunity = Make("actCommunity", "Our Community", "Help");
    actWhere = Make("actWhere", "Where Are My Files", "Help");
    actAbout = Make("actAbout", "About Velmora Undelix", "Help");
    actFindPartitions = Make("actFindPartitions", "Find Partitions", "Disk");
    actFoldersFindPartitions = Make("actFoldersFindPartitions", "Find Partitions", "Disk");
    actCreateVirtualPartition = Make("actCreateVirtualPartition", "Create Virtual Partition", "Disk");
    actFoldersCreateVirtualPartition = Make("actFoldersCreateVirtualPartition", "Create Virtual Partition", "Disk");
    actCloseDisk = Make("actCloseDisk", "Close disk", "Disk");
    actFoldersCloseDisk = Make("actFoldersCloseDisk", "Close disk", "Disk");
    actExpand = Make("actExpand", "Expand", "Others");
    actAddCustomFolder = Make("actAddCustomFolder", "Add Custom Folder", "Others");
    actPreviewFullScreen = Make("actPreviewFullScreen", "Preview in full screen", "Others");
    actHexViewer = Make("actHexViewer", "Hex Viewer", "Others");
    actFoldersHexViewer = Make("actFoldersHexViewer", "Hex Viewer", "Others");
    actProperties = Make("actProperties", "Properties", "Others");
    actFoldersProperties = Make("actFoldersProperties", "Properties", "Others");
    actSettings = Make("actSettings", "Program Settings", "Others");
    actExit = Make("actExit", "Exit", "Others");
    actEngineerRaidWriteBlocks = Make("actEngineerRaidWriteBlocks", "Write blocks to RAID", "Engineer");
    actEngineerRaidReadBlocks = Make("actEngineerRaidReadBlocks", "Read blocks from RAID", "Engineer");
    actEngineerRaidsInfo = Make("actEngineerRaidsInfo", "Show RAIDs info", "Engineer");
    // These panel switches are checkable, and Qt flips the mark before it emits triggered. The
    // handlers of the three bars use the new state from the signal; actPreview and actRecoveryList
    // ignore it, flip their own global flag and set the mark from that.
    actImageBar = Make("actImageBar", "Image Bar", "Panels", true);
    actFindFileBar = Make("actFindFileBar", "Find File", "Panels", true);
    actWhereBar = Make("actWhereBar", "Where My Files", "Panels", true);
    actPreview = Make("actPreview", "Preview", "Panels", true);
    actRecoveryList = Make("actRecoveryList", "Recovery List", "Panels", true);

    actHelp->setToolTip(QStringLiteral("Documentation"));
    actHelp->setIcon(dmResources.ButtonImage(11));
    actFeedback->setIcon(dmResources.ButtonImage(12));
    actCommunity->setIcon(dmResources.ButtonImage(13));

    // Window-wide keys.
    const std::pair<QAction*, QKeySequence> WindowKeys[] = {
        {actMaster, QKeySequence(Qt::CTRL | Qt::Key_M)},
        {actRecovery, QKeySequence(Qt::CTRL | Qt::Key_R)},
        {actFindFile, QKeySequence(Qt::CTRL | Qt::Key_F)},
        {actHelp, QKeySequence(Qt::Key_F1)},
        {actCreateVirtualPartition, QKeySequence(Qt::CTRL | Qt::Key_N)},
        {actPreviewFullScreen, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Return)}};
    for (const auto& [Action, Key] : WindowKeys) {
        // With WindowShortcut the key works whichever child of the window has the focus, so a key
        // listed here must not be claimed by a panel for itself.
        Action->setShortcut(Key);
        Action->setShortcutContext(Qt::WindowShortcut);
    }
    // Window managers keep Alt+F4 for themselves; the desktop's quit key closes as well.
    QList<QKeySequence> ExitKeys{QKeySequence(Qt::ALT | Qt::Key_F4)};
    // The platform's list can be empty or can already contain Ctrl+Q. The test below therefore
    // adds that key at most once.
    ExitKeys += QKeySequence::keyBindings(QKeySequence::Quit);
    // Ctrl+Q where the platform names no quit key of its own.
    if (!ExitKeys.contains(QKeySequence(Qt::CTRL | Qt::Key_Q)))
        ExitKeys << QKeySequence(Qt::CTRL | Qt::Key_Q);
    actExit->setShortcuts(ExitKeys);
    actExit->setShortcutContext(Qt::WindowShortcut);
    // The recovery list has commands of its own on these keys: the window's work everywhere but
    // there (two commands on one key where both apply would both be dead).
    const std::pair<QAction*, QKeySequence> PanelKeys[] = {
        {actRecoveryFromList, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R)},
        {actHexViewer, QKeySequence(Qt::CTRL | Qt::Key_H)},
        {actProperties, QKeySequence(Qt::ALT | Qt::Key_Return)}};
    for (const auto& [Action, Key] : PanelKeys) {
        // Make registered the action on the window. It is taken off again because
        // WidgetWithChildrenShortcut on the window would cover all its children, the recovery list
        // among them, and the key would be ambiguous there.
        removeAction(Action);
        Action->setShortcut(Key);
        Action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        // laRecoveryList is left out on purpose, and so is laRight, which contains it; that is why
        // laPreview is named by itself. A new region of the window needs to be added here, or
        // these keys stay dead in it.
        for (QWidget* Region : {laToolbar, pnButtons, laLeft, laMain, laPreview, laStatusBar})
            Region->addAction(Action);
    }
    // Ctrl+P belongs to both drive-search commands; one key routed by the focus.
    scFindPartitions = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_P), this);
    scFindPartitions->setObjectName("scFindPartitions");
    scFindPartitions->setContext(Qt::WindowShortcut);
    connect(scFindPartitions, &QShortcut::activated, this, Guarded([this] {
                Guarded([&] {
                    // With the focus in the tree the key runs the tree's command, but only while
                    // that command is visible for the selected node. In the other cases it falls
                    // back to the list's command.
                    const bool InTree = FFolderList && FFolderList->hasFocus();
                    if (InTree && actFoldersFindPartitions->isVisible())
                        actFoldersFindPartitions->trigger();
                    else
                        actFindPartitions->trigger();
                })();
            }));

    connect(actRaidConstructor, &QAction::triggered, this, Guarded([this] { actRaidConstructorExecute(); }));
    connect(actMaster, &QAction::triggered, this, Guarded([this] { actMasterExecute(); }));
    connect(actRecovery, &QAction::triggered, this, Guarded([this] { actRecoveryExecute(); }));
    connect(actFoldersRecovery, &QAction::triggered, this, Guarded([this] { actFoldersRecoveryExecute(); }));
    connect(actAddToRecoveryList, &QAction::triggered, this, Guarded([this] { actAddToRecoveryListExecute(); }));
    connect(actRecoveryFromList, &QAction::triggered, this, Guarded([this] { actRecoveryFromListExecute(); }));
    connect(actOpen, &QAction::triggered, this, Guarded([this] { actOpenExecute(); }));
    connect(actHexViewer, &QAction::triggered, this, Guarded([this] { actHexViewerExecute(); }));
    connect(actFoldersHexViewer, &QAction::triggered, this, Guarded([this] { actFoldersHexViewerExecute(); }));
    connect(actProperties, &QAction::triggered, this, Guarded([this] { actPropertiesExecute(); }));
    connect(actFoldersProperties, &QAction::triggered, this, Guarded([this] { actFoldersPropertiesExecute(); }));
    connect(actReopen, &QAction::triggered, this, Guarded([this] { actReopenExecute(); }));
    connect(actFoldersReopen, &QAction::triggered, this, Guarded([this] { actFoldersReopenExecute(); }));
    connect(actSaveAnalysisInfo, &QAction::triggered, this, Guarded([this] { actSaveAnalysisInfoExecute(); }));
    connect(actLoadAnalysisInfo, &QAction::triggered, this, Guarded([this] { actLoadAnalysisInfoExecute(); }));
    connect(actExit, &QAction::triggered, this, Guarded([this] { actExitExecute(); }));
    connect(actExpand, &QAction::triggered, this, Guarded([this] {
                Guarded([&] {
                    // The same command expands and collapses, depending on the node's present
                    // state. GetExpandActionState picks the matching caption when the tree's menu
                    // opens.
                    if (TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr)
                        Node->SetExpanded(!Node->IsExpanded());
                })();
            }));
    // Handlers without arguments are connected through this table; the check state that triggered
    // carries is dropped. Commands whose handler needs that state are connected one by one below.
    const std::pair<QAction*, void (TfMain::*)()> Commands[] = {
        {actAbout, &TfMain::actAboutExecute},
        {actCommunity, &TfMain::actCommunityExecute},
        {actHelp, &TfMain::actHelpExecute},
        {actFeedback, &TfMain::actFeedbackExecute},
        {actWhere, &TfMain::actWhereExecute},
        {actCreateImage, &TfMain::actCreateImageExecute},
        {actFoldersCreateImage, &TfMain::actFoldersCreateImageExecute},
        {actMountImage, &TfMain::actMountImageExecute},
        {actFoldersMountImage, &TfMain::actFoldersMountImageExecute},
        {actUnmountImage, &TfMain::actUnmountImageExecute},
        {actCloseDisk, &TfMain::actCloseDiskExecute},
        {actFoldersCloseDisk, &TfMain::actFoldersCloseDiskExecute},
        {actFindPartitions, &TfMain::actFindPartitionsExecute},
        {actFoldersFindPartitions, &TfMain::actFoldersFindPartitionsExecute},
        {actCreateVirtualPartition, &TfMain::actCreateVirtualPartitionExecute},
        {actFoldersCreateVirtualPartition, &TfMain::actFoldersCreateVirtualPartitionExecute},
        {actPreviewFullScreen, &TfMain::actPreviewFullScreenExecute},
        {actChangeFirstCluster, &TfMain::actChangeFirstClusterExecute},
        {actFindFileLocation, &TfMain::actFindFileLocationExecute},
        {actAddCustomFolder, &TfMain::actAddCustomFolderExecute},
        {actEngineerRaidWriteBlocks, &TfMain::actEngineerRaidWriteBlocksExecute},
        {actEngineerRaidReadBlocks, &TfMain::actEngineerRaidReadBlocksExecute},
        {actEngineerRaidsInfo, &TfMain::actEngineerRaidsInfoExecute},
        {actFindFile, &TfMain::actFindFileExecute},
        {actSettings, &TfMain::actSettingsExecute}};
    // The init-capture copies the member pointer into the lambda. A structured binding cannot be
    // captured by its plain name in C++17, and a reference into the local table would dangle once
    // this method returns.
    for (const auto& [Action, Handler] : Commands)
        connect(Action, &QAction::triggered, this, Guarded([this, Handler = Handler] { (this->*Handler)(); }));

    connect(actFindFileBar, &QAction::triggered, this,
            Guarded([this](bool AChecked) { actFindFileBarExecute(AChecked); }));
    connect(actImageBar, &QAction::triggered, this, Guarded([this](bool AChecked) { actImageBarExecute(AChecked); }));
    connect(actWhereBar, &QAction::triggered, this, Guarded([this](bool AChecked) { actWhereBarExecute(AChecked); }));
    connect(actPreview, &QAction::triggered, this, Guarded([this] { actPreviewExecute(); }));
    connect(actRecoveryList, &QAction::triggered, this, Guarded([this] { actRecoveryListExecute(); }));
    CreateViewActions();
    // A view action's data is its TViewStyle, and the same number selects its button image.
    // ViewStyleChanged uses the same mapping for the icon of the View button.
    for (QAction* View : agView->actions())
        View->setIcon(dmResources.ButtonImage(View->data().toInt()));
    actRefresh->setIcon(dmResources.ButtonImage(1));
}

void TfMain::CreateViewActions()
{
    // ATag is stored as the action's data: actViewExecute reads it as the view style and
    // actSortExecute as the sort index. Actions without a group pass 0, which their handlers do
    // not read.
    auto Make = [this](const char* AName, const char* AText, int32_t ATag, const char* ACategory,
                       QActionGroup* AGroup) {
        auto* Action = new QAction(QString::fromLatin1(AText), this);
        Action->setObjectName(AName);
        Action->setData(ATag);
        Action->setProperty("Category", QString::fromLatin1(ACategory));
        // QActionGroup is exclusive by default, so at most one action of a group is checked and
        // checking one clears the others. That is why ViewStyleChanged and FileListSortChanged
        // only ever check, and never uncheck.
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
    // The numbers 3 and 4 occur twice in this group: as free size and file system for drives, and
    // as status and modified for files. FileListSortChanged tells the two apart by which action is
    // visible, and ViewCategoryChanged sets that visibility.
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
    // The filters are checkable but in no group, because several can be on together.
    // ApplyFileFilter sets their marks from FFileFilter after each change.
    for (QAction* Filter : {actFilterExisting, actFilterDeleted, actFilterAllFiles, actFilterArchive, actFilterAudio,
                            actFilterDatabase, actFilterDocument, actFilterImage, actFilterVideo})
        Filter->setCheckable(true);
    actSelectAll = Make("actSelectAll", "Select All", 0, "Edit", nullptr);
    actInvertSelection = Make("actInvertSelection", "Invert Selection", 0, "Edit", nullptr);
    actClearSelection = Make("actClearSelection", "Clear Selection", 0, "Edit", nullptr);

    for (QAction* View : agView->actions())
        connect(View, &QAction::triggered, this, Guarded([this, View] { actViewExecute(View); }));
    // The pointer is captured by value, so each connection keeps its own action after the loop
    // variable is gone.
    for (QAction* Sort : agSort->actions())
        connect(Sort, &QAction::triggered, this, Guarded([this, Sort] { actSortExecute(Sort); }));
    connect(actSortAscending, &QAction::triggered, this, Guarded([this] { actSortAscendingExecute(); }));
    connect(actSortDescending, &QAction::triggered, this, Guarded([this] { actSortDescendingExecute(); }));
    connect(actRefresh, &QAction::triggered, this, Guarded([this] { actRefreshExecute(); }));
    connect(actFilterExisting, &QAction::triggered, this, Guarded([this] { actFilterExistingExecute(); }));
    connect(actFilterDeleted, &QAction::triggered, this, Guarded([this] { actFilterDeletedExecute(); }));
    connect(actFilterAllFiles, &QAction::triggered, this, Guarded([this] { actFilterAllFilesExecute(); }));
    connect(actFilterArchive, &QAction::triggered, this, Guarded([this] { actFilterArchiveExecute(); }));
    connect(actFilterAudio, &QAction::triggered, this, Guarded([this] { actFilterAudioExecute(); }));
    connect(actFilterDatabase, &QAction::triggered, this, Guarded([this] { actFilterDatabaseExecute(); }));
    connect(actFilterDocument, &QAction::triggered, this, Guarded([this] { actFilterDocumentExecute(); }));
    connect(actFilterImage, &QAction::triggered, this, Guarded([this] { actFilterImageExecute(); }));
    connect(actFilterVideo, &QAction::triggered, this, Guarded([this] { actFilterVideoExecute(); }));
    connect(actSelectAll, &QAction::triggered, this, Guarded([this] { actSelectAllExecute(); }));
    connect(actInvertSelection, &QAction::triggered, this, Guarded([this] { actInvertSelectionExecute(); }));
    connect(actClearSelection, &QAction::triggered, this, Guarded([this] { actClearSelectionExecute(); }));
}

void TfMain::CreateTimers()
{
    auto Make = [this](const char* AName, int32_t AInterval, void (TfMain::*AHandler)()) {
        // The timers are created stopped. A QTimer repeats, so a handler that should act once
        // stops its timer itself; tmrDeviceInsertedTimer uses the repetition to wait until the
        // drive list is free.
        auto* Timer = new QTimer(this);
        Timer->setObjectName(AName);
        Timer->setInterval(AInterval);
        Timer->setTimerType(Qt::PreciseTimer);
        connect(Timer, &QTimer::timeout, this, Guarded([this, AHandler] { (this->*AHandler)(); }));
        return Timer;
    };
    tmrOnShow = Make("tmrOnShow", cOnShowInterval, &TfMain::tmrOnShowTimer);
    tmrFormPos = Make("tmrFormPos", cFormPosInterval, &TfMain::tmrFormPosTimer);
    tmrDeviceInserted = Make("tmrDeviceInserted", cDeviceInsertedInterval, &TfMain::tmrDeviceInsertedTimer);
    tmrFolderListChange = Make("tmrFolderListChange", cFolderListChangeInterval, &TfMain::tmrFolderListChangeTimer);
    tmrShowWhere = Make("tmrShowWhere", cShowWhereInterval, &TfMain::tmrShowWhereTimer);
    // Deferral: what an engine event leaves for after the engine's change has ended.
    tmrEngineChanged = Make("tmrEngineChanged", 1, &TfMain::tmrEngineChangedTimer);
}

void TfMain::FormCreate()
{
    // While FLoading is set, ChangeLanguage shows no wait cursor and does not refill the list, and
    // EndUpdate leaves the root unsorted. The one sort further down then covers all the drives
    // found at startup.
    FLoading = true;
    FUpdating = false;
    FRefreshing = false;
    if (FServices.DriveModel) {
        // The three flags live in the drive model, not in the window, so they are reset before
        // first use. One left at true would make IsDriveListBusy hold back device refreshes from
        // the start.
        FServices.DriveModel->SetIsAnalysing(false);
        FServices.DriveModel->SetIsRecovering(false);
        FServices.DriveModel->SetIsSearching(false);
    }
    FFileFilter = TFileFilter();
    // Existing and deleted files of all types are shown at first. ApplyFileFilter treats exactly
    // this combination as the default state of the Filter button.
    FFileFilter.Existing = true;
    FFileFilter.Deleted = true;
    FFileFilter.AllFiles = true;
    // setChecked emits no triggered signal, so the marks are set without running handlers.
    // Triggering actFilterExisting instead would flip the flag just set and hide the existing
    // files.
    for (QAction* Action : {actSortByName, actSortAscending, actFilterExisting, actFilterDeleted, actFilterAllFiles})
        Action->setChecked(true);
    // One guard spans the whole build: a step that fails skips the rest, but FLoading is still
    // cleared and the splash still hidden afterwards.
    Guarded([&] {
        if (FServices.Preview) {
            frmPreview = FServices.Preview->CreatePreviewPane(laPreview);
            if (frmPreview && frmPreview->Widget()) {
                laPreview->layout()->addWidget(frmPreview->Widget());
                // Closing the pane runs the same command as the menu entry, so PreviewIsOn, the
                // check mark and the width of the column change together.
                frmPreview->SetOnClose(Guarded([this] { actPreview->trigger(); }));
                frmPreview->SetOnGetFileLocation(Guarded([this](int32_t AFile) { return GetFileLocation(AFile); }));
            }
        }
        CreateFolderList();
        CreateFileList();
        CreateStatusBar();
        SetRecoveryList(new TfrmRecoveryList(FServices, laRecoveryList));
        // Remembers which panel belongs to the window. frmRecoveryList can be replaced through
        // SetRecoveryList, and the destructor must still free the one made here.
        FOwnRecoveryList = frmRecoveryList;
        // The stored layout is applied by triggering the panel actions, whose handlers reach into
        // the preview, the lists and the regions. It therefore has to follow the creation of the
        // panels above.
        ApplySettings(true);
        if (frmRecoveryList)
            frmRecoveryList->ApplySettings(true);
        ShowWhereBar(false);
        Language.CreateItems([this](const std::string& ALanguage) { return ChangeLanguage(ALanguage); });
        GetSystemInfo(SystemInfo);
        if (SystemIcons)
            SystemIcons->PrepareInfo();
        // The events are connected before Fill runs, so that none raised while the drives are
        // being enumerated is lost.
        ConnectEngineEvents();
        if (FServices.DriveModel)
            FServices.DriveModel->Drives().Fill();
        // The drives came without sorting the root: it is sorted once now.
        if (FRootUnsorted && FFolderList) {
            FRootUnsorted = false;
            FFolderList->SortRoot();
        }
        // The first view: the computer's drives, else the physical drives.
        if (!ShowDrivesAndSelect(-1) && !ShowPhysicalDrives())
            UpdateActions();
        // Commands and device changes reach the window only now: the enumeration above pumps
        // messages, and a mount or a refresh must not run in the middle of it.
        ConnectEvents();
    })();
    // Cleared outside the guard, so that a failed step cannot leave the window in its loading
    // state, in which language changes and root sorting are cut short.
    FLoading = false;
    HideSplash(this);
}

void TfMain::CreateFolderList()
{
    FFolderList = new TFolderList(FServices, laLeft);
    FFolderList->setAccessibleName(QStringLiteral("Folders"));
    FFolderList->setAccessibleDescription(
        QStringLiteral("The drives with their partitions, and the folders found on the analysed ones"));
    laLeft->layout()->addWidget(FFolderList);
    frmNavigation = new TfrmNavigation(pnButtons);
    // The navigation buttons and the path bar are inserted at positions 0 and 1, in front of what
    // the button bar already holds. Only the path bar gets stretch 1, so it takes the spare width.
    pnButtonsLayout->insertWidget(0, frmNavigation);
    frmNavigation->OnGetUpEnabled = Guarded([this](std::string& AName) { return GetUpEnabled(AName); });
    frmNavigation->OnGoToItem = Guarded([this](TTreeViewItem* AItem) { GoToItem(AItem); });
    frmNavigation->OnGoUp = Guarded([this] { GoUp(); });
    frmNavigation->SetMainMenuItem(miNavigation);
    frmNavigation->ChangeLanguage();
    FBreadcrumbs = new TBreadcrumbs(pnButtons);
    FBreadcrumbs->setMinimumHeight(30);
    pnButtonsLayout->insertWidget(1, FBreadcrumbs, 1);
    FBreadcrumbs->OnGoToItem = Guarded([this](TTreeViewItem* AItem) { GoToItem(AItem); });
    FBreadcrumbs->OnGoToPath = Guarded([this](const std::string& APath) { OpenPath(APath); });
    OnApplicationMouseDown = Guarded([this](int32_t AButton) {
        if (FBreadcrumbs)
            FBreadcrumbs->AppMouseDown(AButton);
    });
    // No history and no path element outlives its node.
    FFolderList->OnItemDeleting = Guarded([this](TTreeViewItem* AItem) {
        // DoFoldersChange compares this pointer with the new node and reads its tag to choose what
        // to select. A node that has been deleted must therefore not stay in it.
        if (FSelectedFolder == AItem)
            FSelectedFolder = nullptr;
        if (frmNavigation)
            frmNavigation->DeleteItem(AItem);
        if (FBreadcrumbs)
            FBreadcrumbs->DeleteItem(AItem);
    });
    // The tree asks for opening and analysing through this callback and passes its flags on
    // unchanged, so a request from the tree takes the same path as actOpen and actReopen.
    FFolderList->OnAnalyse = Guarded(
        [this](int64_t AFileIndex, bool AIsReopen, bool ACanSelect, bool ACanExpand, TTreeViewItem* AItem,
               bool ACanSelectFull) { Analyse(AFileIndex, AIsReopen, ACanSelect, ACanExpand, AItem, ACanSelectFull); });
    FFolderList->OnFoldersChange = Guarded([this](bool) { FoldersChange(); });
    FFolderList->OnChangeAnalysingStatus =
        Guarded([this](int32_t ADrive, bool AStatus) { ChangeAnalysingStatus(ADrive, AStatus); });
    connect(FFolderList, &TTreeView::Change, this, Guarded([this] { FolderListChange(); }));
    // Mouse events of a Qt item view arrive at its viewport and not at the view itself, so the
    // filter has to sit there.
    FFolderList->viewport()->installEventFilter(this);
}

TFoldersService* TfMain::FoldersService() const
{
    // Null without a drive model, and possibly null with one, so callers test the result before
    // use.
    return FServices.DriveModel ? FServices.DriveModel->Folders() : nullptr;
}

void TfMain::CreateFileList()
{
    frmFileList = new TfrmFileList(FServices, laMain);
    laMain->layout()->addWidget(frmFileList);
    // FFileList starts out as this frame, yet the two fields are separate. Code that needs
    // something only the frame offers uses frmFileList, and actAddToRecoveryListExecute first
    // checks that both still mean the same list.
    FFileList = frmFileList;
    // The list fetches the filter when it needs it instead of being handed each change. A changed
    // FFileFilter therefore shows only after a refill, which ApplyFileFilter brings about.
    frmFileList->OnGetFileFilter = Guarded([this](TFileFilter& AFilter) { AFilter = FFileFilter; });
    frmFileList->SetPopupMenus(pmFiles, pmDisks);
    frmFileList->OnViewCategoryChanged = Guarded([this](TViewCategory ACategory) { ViewCategoryChanged(ACategory); });
    frmFileList->OnViewStyleChanged = Guarded([this](TViewStyle AStyle) { ViewStyleChanged(AStyle); });
    frmFileList->OnSortChanged =
        Guarded([this](int32_t AColumn, int32_t ADirection) { FileListSortChanged(AColumn, ADirection); });
    frmFileList->OnEnter = Guarded([this](QObject*) { FileListEnter(); });
    frmFileList->OnDelete = Guarded([this](QObject*) { FileListDelete(); });
    frmFileList->OnBack = Guarded([this](QObject*) {
        if (frmNavigation)
            frmNavigation->BackClicked();
    });
    // The pane is told before the selection changes as well as after it, the latter through
    // FileListSelChanged. The early call is skipped while the preview is switched off.
    frmFileList->OnSelChanging = Guarded([this](QObject*) {
        if (PreviewIsOn && frmPreview)
            frmPreview->SelChanging();
    });
    frmFileList->OnSelChanged = Guarded([this](QObject*) { FileListSelChanged(); });
    frmFileList->OnDragDrop = Guarded([this](QObject*, const TDragObject& AData, const QPointF&) {
        // Items dropped on the recovery list are queued there.
        if (frmRecoveryList && AData.Source && AData.Source == frmRecoveryList->DragDestControl() &&
            actAddToRecoveryList->isEnabled())
            actAddToRecoveryList->trigger();
    });
}

void TfMain::ConnectEvents()
{
    OnCommandReceived = Guarded([this](const std::string& ACommand) { CommandReceived(ACommand); });
    OnDeviceChanged = Guarded([this](bool AInserted) { DeviceChanged(AInserted); });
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
            // Painting stops while the captions of many panels change, so no half-translated
            // window appears. FUpdating also keeps DoFoldersChange from marking the previously
            // selected folder during the refill below.
            BeginUpdate();
            if (TDriveModelService* Model = FServices.DriveModel) {
                Model->Drives().UpdateLanguage();
                Model->Files().UpdateLanguage();
                if (TFoldersService* Folders = Model->Folders())
                    Folders->UpdateLanguage();
            }
            UpdateTitle();
            ApplyCaptions();
            if (FFolderList)
                FFolderList->ChangeLanguage();
            if (frmNavigation)
                frmNavigation->ChangeLanguage();
            if (frmPreview)
                frmPreview->ChangeLanguage();
            if (frmRecoveryList)
                frmRecoveryList->ChangeLanguage();
            if (!FLoading) {
                // The refill empties the list and its selection with it, so the selected items are
                // read first and set again afterwards. At startup there is nothing to keep, and
                // FormCreate does the first fill itself.
                const std::vector<int64_t> Selected = FFileList ? FFileList->SelectedItems() : std::vector<int64_t>();
                FoldersChange();
                if (FFileList && !Selected.empty())
                    FFileList->SetSelectedItems(Selected);
                UpdateStatusBar();
            }
            EndUpdate();
        }
    } catch (...) {
        FUpdating = false;
    }
    if (Busy)
        SetCursor(crDefault);
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Showing, activation, timers
// ---------------------------------------------------------------------------------------------

void TfMain::showEvent(QShowEvent* AEvent)
{
    QMainWindow::showEvent(AEvent);
    // A spontaneous show event comes from the window system, for example when a minimized window
    // is restored. Only a show that the program asked for runs FormShow and emits FormShown.
    if (!AEvent->spontaneous()) {
        Guarded([this] { FormShow(); })();
        emit FormShown();
    }
}

void TfMain::changeEvent(QEvent* AEvent)
{
    QMainWindow::changeEvent(AEvent);
    if (AEvent->type() == QEvent::ActivationChange)
        Guarded([this] {
            // The same event reports both gaining and losing activation, so the current state
            // decides which of the two it was.
            if (isActiveWindow())
                FormActivate();
            else
                FormDeactivate();
        })();
}

void TfMain::FormShow()
{
    Guarded([&] {
        // Both passes run again now that the window is visible. Before that pnMainResize does not
        // correct or store widths, and laRightResize does nothing at all.
        pnMainResize();
        laRightResize();
        laMain->setFocus();
        // Command line and startup wizard wait for this timer, so showEvent can return before a
        // modal dialog starts its own event loop.
        tmrOnShow->start();
    })();
}

void TfMain::FormActivate()
{
    // The bounds are collected only while the window is active. FormDeactivate stops the timer,
    // and closing collects them one last time through ApplySettings(false).
    tmrFormPos->start();
}

void TfMain::FormDeactivate()
{
    tmrFormPos->stop();
}

void TfMain::tmrOnShowTimer()
{
    tmrOnShow->stop();
    Guarded([&] {
        // An argument on the command line suppresses the startup wizard, even when CheckCommand
        // refuses the argument.
        if (ParamCount() > 0) {
            std::error_code Error;
            // The error_code form does not throw when the working directory cannot be read, for
            // example because it was deleted. PrepareCommand then gets an empty folder.
            const std::string Folder = std::filesystem::current_path(Error).string();
            std::string Checked;
            if (CheckCommand(PrepareCommand(ParamStr(1), Error ? std::string() : Folder), Checked))
                ProcessCommand(Checked);
        } else if (MasterShowOnStartup && FServices.RaidMaster) {
            BeforeModalForm();
            // The inner guard keeps a failing wizard from skipping AfterModalForm, without which
            // the preview and the thumbnails would stay paused.
            Guarded([&] { FServices.RaidMaster->ShowRaidMaster(-1); })();
            AfterModalForm();
            ShowWhereBar(true);
        }
    })();
}

void TfMain::tmrFormPosTimer()
{
    // Stopped for the time of the save and started again at the end, so that the interval counts
    // from the end of one save to the start of the next.
    tmrFormPos->stop();
    Guarded([&] {
        // The locals start from the stored values. Whatever SaveFormBounds leaves untouched is
        // thus written back unchanged.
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
    })();
    tmrFormPos->start();
}

void TfMain::tmrDeviceInsertedTimer()
{
    try {
        // Returning here leaves the timer running, so the test is repeated at each tick until no
        // job and no modal window is in the way.
        if (IsDriveListBusy())
            return;
        tmrDeviceInserted->stop();
        // Stopped before the refresh, so a tick that arrives while the drives are being read
        // cannot start a second refresh.
        RefreshDrives();
    } catch (...) {
        // A failure ends the retries too; otherwise the same failing refresh would come back with
        // each tick.
        tmrDeviceInserted->stop();
    }
}

void TfMain::tmrFolderListChangeTimer()
{
    tmrFolderListChange->stop();
    Guarded([&] {
        // Waiting events are handled before the fill. If one of them changes the selection and
        // restarts this timer, DoFoldersChange stops it again, because it fills the list for the
        // node that is selected by then.
        ProcessMessages(true);
        FoldersChange();
    })();
}

void TfMain::tmrShowWhereTimer()
{
    tmrShowWhere->stop();
    Guarded([&] {
        // The mark is set to the opposite of the wanted state because trigger flips it. With
        // MainWhereBar true the mark becomes false, trigger makes it true, and
        // actWhereBarExecute(true) shows the panel. Setting the mark alone would run no handler.
        actWhereBar->setChecked(!MainWhereBar);
        actWhereBar->trigger();
    })();
}

void TfMain::FolderListChange()
{
    // Each change starts the wait anew, so moving quickly through the tree with an arrow key fills
    // the list once, for the node where the movement ends.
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
    // The prefix as typed is replaced by the constant's own spelling before parsing, and the path
    // is taken from the parsed result and not from the typed text. AChecked is therefore in one
    // fixed form; it is written only on success.
    const TCommand Command = ParseCommand(std::string(Prefix) + Argument);
    if (Command.Kind == ckNone)
        return false;
    AChecked = std::string(Prefix) + Command.Path;
    return true;
}

void TfMain::CommandReceived(const std::string& ACommand)
{
    Guarded([&] {
        // The window comes forward even when the command turns out to be refused, so a second
        // start of the program with a bad argument still shows the running one.
        BringToFront();
        std::string Checked;
        if (CheckCommand(ACommand, Checked))
            ProcessCommand(Checked);
    })();
}

void TfMain::ProcessCommand(const std::string& ACommand)
{
    Guarded([&] {
        std::string Argument;
        if (MatchPrefix(ACommand, cMountImageCommand, Argument)) {
            if (FServices.DriveModel)
                FServices.DriveModel->Drives().Mount(Argument, true);
        } else if (MatchPrefix(ACommand, cOpenFolderCommand, Argument)) {
            // Opening a path moves the selection in the tree, which an open wizard reads through
            // GetMasterSelectedItem. The command is dropped in that case and not kept for later;
            // mounting an image has no such restriction.
            if (!IsMasterShowing())
                OpenPath(Argument);
        }
    })();
}

bool TfMain::IsMasterShowing()
{
    try {
        // Only the analysis and recovery wizards count here. The deep analysis wizard is not
        // included, so DoFoldersChange and IsDriveListBusy ask for it separately.
        return FServices.Wizards &&
               (FServices.Wizards->IsAnalyseMasterVisible() || FServices.Wizards->IsRecoveryMasterVisible());
    } catch (...) {
        return false;
    }
}

void TfMain::OpenPath(const std::string& APath)
{
    // OpenPath, RefreshFolder and FoldersChange go through hooks that the constructor fills. Code
    // that calls them gets whatever the hook holds at that time, and nothing happens when it is
    // empty.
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
    Guarded([&] {
        FoldersChange();
        // An empty list gets neither a selection nor the focus. That is the case, for example,
        // when the filter hides everything in the folder.
        if (AItem == cNoItem || !FFileList || FFileList->IsEmpty())
            return;
        FFileList->SetSelectedItems({AItem});
        FFileList->SetFocus();
    })();
}

void TfMain::DoFoldersChange()
{
    // Handling events further down can bring another change in here. A nested fill would clear the
    // list that the outer one is filling, so it is refused; the guard resets the flag on every way
    // out, including an exception.
    if (FInFoldersChange || !FFolderList || !FServices.DriveModel)
        return;
    TFlagGuard Guard(FInFoldersChange);
    Guarded([&] {
        TDriveModelService& Model = *FServices.DriveModel;
        // The call is dropped, not queued, while the drives are being updated, a progress window
        // is shown or a wizard is open. Whoever ends that work has to ask for a refresh again, as
        // OpenAnalyseMaster does after its wizard closes.
        if (Model.Drives().IsUpdating() || IsProgressShowing() || IsMasterShowing() ||
            (FServices.Wizards && FServices.Wizards->IsDeepAnalyseMasterVisible()))
            return;
        // The list is filled for the node selected now: a fill that the tree's change timer still
        // waits for would only empty it again, and with it what the user chose in it meanwhile.
        tmrFolderListChange->stop();
        TTreeViewItem* Node = FFolderList->Selected();
        if (frmNavigation)
            frmNavigation->SetPath(Node);
        if (FBreadcrumbs)
            FBreadcrumbs->SetPath(Node);
        // Without a selected node the list keeps what it shows. Only the actions and the icon,
        // which depend on the selection, are brought up to date.
        if (!Node) {
            UpdateActions();
            UpdateStatusIcon();
            return;
        }
        if (Model.IsSearching()) {
            Model.SetIsSearching(false);
            ProcessMessages();
            // The events handled above give a running search the chance to see its cleared flag,
            // but they can also change the tree. The node is read again, because the old pointer
            // may no longer be the selected one or may not exist any more.
            Node = FFolderList->Selected();
            if (!Node)
                return;
        }
        // A tag of 0 or more is an index into the file list. Negative tags mark group nodes, such
        // as cGroupCustomFolders or cGroupMyComputer, which have no file record.
        const int64_t Tag = Node->Tag();
        TFilesService& Files = Model.Files();
        const TFile* File = Tag >= 0 ? Files.File(Tag) : nullptr;
        // The current drive follows the selected node and stays as it was for group nodes.
        // Commands outside the drive list, such as GetListDriveTargets and StatusBarCase, rely on
        // this.
        if (File)
            Model.Drives().SetCurrent(File->FileInfo.aDriveNumber);
        int64_t SelectIndex = -1;
        // When the node changes, the folder just left is passed on as the item to select. Going up
        // from a folder with tag 120 passes 120, so that the parent's list can mark it. A refill
        // for the same node, or during an update, passes -1.
        if (Node != FSelectedFolder) {
            if (!FUpdating && FSelectedFolder)
                SelectIndex = FSelectedFolder->Tag();
            FSelectedFolder = Node;
        }
        if (FFileList) {
            FFileList->Clear();
            // The custom folders group also has a negative tag, so it must be tested before the
            // general case of Tag < 0, which lists drives. In each branch the view category is set
            // before the items are added and the matching menu after that.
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
                // Whether the folder itself is deleted is read from its tree icon. The same test
                // appears wherever a parent's deleted state is needed, so the icon must not be
                // changed without regard to it.
                FFileList->AddFiles(Tag, SelectIndex, Node->ImageIndex() == StandardIcons.FolderDeleted);
                FFileList->PopupMenu(flmFiles);
            }
        }
        UpdateActions();
        // While a job runs, the status bar belongs to that job, and opening another folder does
        // not touch it.
        if (!Model.IsAnalysing() && !Model.IsRecovering() && !Model.IsSearching())
            UpdateStatusBar();
        UpdateStatusIcon();
    })();
}

void TfMain::Analyse(int64_t FileIndex, bool IsReopen, bool CanSelectNode, bool CanExpandNode, TTreeViewItem* Item,
                     bool CanSelectFullAnalyse)
{
    Guarded([&] {
        TFoldersService* Folders = FoldersService();
        if (!FFolderList || !Folders || !FServices.DriveModel)
            return;
        TDriveModelService& Model = *FServices.DriveModel;
        // Without a node from the caller the tree is asked first, and then the folder service's
        // list is searched for the same id. A folder that has no node yet cannot be opened here,
        // which is why actOpenExecute fills the children of the current node beforehand.
        if (!Item && !FFolderList->GetSelectedChildByFileIndex(FileIndex, Item)) {
            for (const TFolder& Folder : Folders->List())
                if (Folder.Id == FileIndex && Folder.Item) {
                    Item = Folder.Item;
                    break;
                }
        }
        if (!Item)
            return;
        // Two records are checked. FileIndex has to be a folder, while the drive number and the
        // first cluster used below come from the record behind the node.
        const TFile* File = Model.Files().File(FileIndex);
        if (!File || !File->FileInfo.blnFolder)
            return;
        const TFile* ItemFile = Item->Tag() >= 0 ? Model.Files().File(Item->Tag()) : nullptr;
        if (!ItemFile)
            return;
        const int32_t Drive = ItemFile->FileInfo.aDriveNumber;
        TDrivesService& Drives = Model.Drives();
        // The number is tested before it is used as an index into the drive list below. Drives
        // that the program may not read yet are left alone without a message here.
        if (Drives.IsWrongNumber(Drive) || Drives.NeedsFullDiskAccess(Drive))
            return;
        // When nothing is left to analyse, the folder is simply opened: its node is selected if
        // allowed and its children are filled in. A reopen skips this branch and goes on to the
        // analysis.
        if (!IsReopen && !Folders->NodeCanBeAnalysed(Item)) {
            // Group nodes and top-level nodes have no folder contents to fill in, so they are left
            // out.
            if (Item->ParentItem() && Item->Tag() >= 0) {
                if (CanSelectNode)
                    FFolderList->SetSelected(Item);
                Folders->FillNodes(Item);
            }
            ShowWhereBar(true);
            return;
        }
        const TDriveInfo& Info = Drives.List()[static_cast<size_t>(Drive)];
        // An array whose parameters are not all known cannot be analysed. The user is told so,
        // unless that message was switched off, and is led to the RAID constructor for this drive
        // instead.
        if (Drives.IsRaid(Drive) && FServices.Raid && FServices.Raid->HasUndetectedFields(Info.RaidInfo)) {
            if (!MainDontWarnRaid && OnShowCloseDialog) {
                // The dialog changes Flag in place. The setting is taken over only when the box
                // was ticked and the answer was OK, so closing the message in another way forgets
                // the tick.
                bool Flag = MainDontWarnRaid;
                if (OnShowCloseDialog(this, mtInformation, mbOK, Lang::Message[4], Lang::e_Message[17], Flag) == mrOk &&
                    Flag)
                    MainDontWarnRaid = true;
            }
            if (FServices.RaidMaster) {
                BeforeModalForm(true, true);
                // The scope guard runs AfterModalForm on any way out of the block, an exception
                // included, so that the preview does not stay paused.
                TScopeGuard After([this] { AfterModalForm(); });
                FServices.RaidMaster->ShowRaidMaster(Drive);
            }
            return;
        }
        bool Done = false;
        // The deep analysis entry of a drive is recognised by its special first cluster and has a
        // wizard of its own. That wizard reports start and end through ChangeAnalysingStatus.
        if (ItemFile->FileInfo.FirstCluster == cDeepAnalyseCluster) {
            if (FServices.Wizards)
                Done = FServices.Wizards->ShowDeepAnalyseMaster(
                    Drive, [this](int32_t ADrive, bool AStatus) { ChangeAnalysingStatus(ADrive, AStatus); });
        } else {
            Done = OpenAnalyseMaster(Item, CanSelectFullAnalyse);
        }
        if (Done) {
            // Selecting a node that is already selected raises no change, so the list is refreshed
            // directly in that case. Otherwise the new selection causes the fill.
            if (FFolderList->Selected() == Item)
                RefreshFolder();
            else if (CanSelectNode)
                FFolderList->SetSelected(Item);
            if (CanExpandNode)
                Item->SetExpanded(true);
        }
        ShowWhereBar(true);
    })();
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
            // The inner block ends the bracket as soon as the wizard closes, so the preview works
            // again before the tree and the list are brought up to date.
            BeforeModalForm(true, true);
            TScopeGuard After([this] { AfterModalForm(); });
            Result = FServices.Wizards->ShowAnalyseMaster(
                Item, Chosen, nullptr, [this] { MasterSelectMyComputer(); },
                [this] { return static_cast<int32_t>(GetMasterSelectedItem()); }, [this] { MasterMountImage(); },
                CanSelectFullAnalyse);
        }
        TFoldersService* Folders = FoldersService();
        // Only when the wizard was opened without a node does its own choice decide what to
        // select. With a node given, Analyse handles the selection after this method returns.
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
        // DoFoldersChange drops its work while the wizard is visible, so the list is filled now,
        // even after Cancel. Of several selected items only the first is selected again.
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
        // Outside the drive list only a custom folder counts as a choice: first a single selected
        // one in the list, then the tree's node. In the drive list a single selected drive counts;
        // otherwise the search below takes the first root that matches.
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
        // The last resort is the root entry of the current drive. The loop condition contains
        // Result < 0, so the search ends with the first match; -1 remains when the drive has no
        // root entry.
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
    Guarded([&] {
        if (ViewCategory == vcDrives)
            return;
        ShowDrivesAndSelect(-1);
        if (FFileList)
            FFileList->Clear();
    })();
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
        // DriveInfo points into the drive list itself, so that list must not change while the
        // dialog is open. A device that arrives meanwhile has to wait, because IsDriveListBusy
        // counts any modal window as busy.
        if (!DriveList.IsWrongNumber(DriveNumber))
            Info.DriveInfo = &DriveList.List()[static_cast<size_t>(DriveNumber)];
        // The record decides what is described. Without one, as for the -1 that
        // actFoldersPropertiesExecute passes for a group node, it is the system; a root entry
        // stands for its drive, and anything else is a file or folder.
        if (File == nullptr) {
            Info.PropertiesObject = poSystem;
        } else if (FileList.IsRootDir(AFileIndex)) {
            Info.PropertiesObject = poDrive;
        } else {
            Info.PropertiesObject = poFile;
            Info.FileNumber = static_cast<int32_t>(AFileIndex);
            Info.IsFileDeleted = AIsFileDeleted;
            Info.Location = GetFileRecordLocation(*File);
        }
        BeforeModalForm();
        TScopeGuard After([this] { AfterModalForm(); });
        return FServices.DiskTools->ShowProperties(Info, true);
    } catch (...) {
        return false;
    }
}

void TfMain::MasterMountImage()
{
    Guarded([&] {
        if (!FServices.DiskTools || !FServices.DriveModel)
            return;
        // No modal bracket is opened here, because this runs as a callback of the analysis wizard,
        // inside the bracket of OpenAnalyseMaster. Closing a second bracket would resume the
        // preview while the wizard is still on the screen.
        std::vector<std::string> Names = FServices.DiskTools->ShowMountImage();
        if (Names.empty())
            return;
        SetCursor(crHourGlass);
        TScopeGuard Cursor([] { SetCursor(crDefault); });
        bool Added = false;
        {
            // The block ends the update before the list is refreshed, so the refresh runs with
            // painting switched on and FUpdating cleared.
            BeginUpdate();
            TScopeGuard End([this] { EndUpdate(); });
            Added = FServices.DriveModel->Drives().Mount(Names);
        }
        if (Added) {
            RefreshFolder();
            UpdateActions();
        }
    })();
}

namespace {

// The tree's group node of that code, selected; False without one. Selecting the node that is
// selected already fills the list again.
bool SelectGroupNode(TfMain& AForm, TFoldersService* AFolders, int64_t ACode)
{
    TFolderList* Tree = AForm.FolderList();
    TTreeViewItem* Group = AFolders && Tree ? AFolders->GetRootGroupNode(ACode) : nullptr;
    // False tells the caller to try something else: FormCreate goes on to the physical drives and,
    // failing that, only updates the actions.
    if (!Group)
        return false;
    if (Tree->Selected() == Group)
        AForm.RefreshFolder();
    else
        Tree->SetSelected(Group);
    ProcessMessages(true);
    return true;
}

} // namespace

bool TfMain::ShowDrivesAndSelect(int64_t AItem)
{
    try {
        int64_t Item = AItem < 0 ? cNoItem : AItem;
        if (Item != cNoItem && FFileList)
            if (const std::vector<int64_t> Selected = FFileList->SelectedItems(); !Selected.empty())
                Item = Selected.front();
        // Selecting the group starts the tree's change timer, or refreshes the list at once when
        // the group is selected already. The part below has to deal with both cases before it can
        // select an item.
        if (!SelectGroupNode(*this, FoldersService(), cGroupMyComputer))
            return false;
        if (Item != cNoItem && FFileList) {
            // The drives are listed now, not when the tree's change timer fires.
            if (tmrFolderListChange->isActive()) {
                tmrFolderListChange->stop();
                FoldersChange();
            }
            if (!FFileList->IsEmpty()) {
                FFileList->SetSelectedItems({Item});
                FFileList->SetFocus();
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool TfMain::ShowPhysicalDrives()
{
    try {
        return SelectGroupNode(*this, FoldersService(), cGroupPhysicalDrives);
    } catch (...) {
        return false;
    }
}

void TfMain::actSettingsExecute()
{
    Guarded([&] {
        BeforeModalForm();
        TScopeGuard After([this] { AfterModalForm(); });
        if (!ShowSettings())
            return;
        if (frmFileList && frmFileList->FileView())
            frmFileList->FileView()->Repaint();
        UpdatePreview();
        UpdateActions();
    })();
}

void TfMain::GoToItem(TTreeViewItem* AItem)
{
    // A second jump is ignored while the first one runs. ProcessMessages below can deliver another
    // click on the navigation or the path bar, which would select a different node in the middle
    // of this one.
    if (!AItem || !FFolderList || FInGoToItem)
        return;
    TFlagGuard Guard(FInGoToItem);
    Guarded([&] {
        if (frmPreview)
            frmPreview->SelChanging();
        // For the node that is selected already, its path is set again, because selecting it would
        // raise no change. Another node is selected, gets its children and is then opened through
        // Analyse.
        if (FFolderList->Selected() == AItem) {
            FFolderList->SetNavPath(GetTreeItemPath(AItem, false));
        } else {
            FFolderList->SetSelected(AItem);
            ProcessMessages(true);
            if (AItem->ParentItem() && AItem->Tag() >= 0)
                if (TFoldersService* Folders = FoldersService())
                    Folders->FillNodes(AItem);
            // Analyse opens an analysed folder at once and offers the analysis for one that is
            // not. The flags say: no reopen, the node may be selected, it is not expanded, and no
            // full analysis is preselected.
            Analyse(AItem->Tag(), false, true, false, AItem, false);
        }
        if (FFileList)
            FFileList->SetFocus();
    })();
}

bool TfMain::GetUpEnabled(std::string& AName)
{
    // AName is the parent's caption when going up is possible and empty when it is not, so a
    // caption from an earlier call cannot stay behind.
    AName.clear();
    TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr;
    if (!Node || !Node->ParentItem())
        return false;
    AName = Node->ParentItem()->Text().toStdString();
    return true;
}

void TfMain::GoUp()
{
    Guarded([&] {
        TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr;
        if (Node && Node->ParentItem())
            FFolderList->SetSelected(Node->ParentItem());
    })();
}

void TfMain::GetExpandActionState(TTreeViewItem* ASelected, bool& AEnabled, std::string& ACaption)
{
    // A node without children gives a disabled command with caption 0. With children, caption 1 is
    // used while the node is expanded and caption 0 while it is collapsed, matching what a click
    // would do.
    AEnabled = ASelected && ASelected->Count() > 0;
    ACaption = AEnabled && ASelected->IsExpanded() ? Lang::Main[1] : Lang::Main[0];
}

void TfMain::pmFoldersPopup()
{
    Guarded([&] {
        auto* actExpand = findChild<QAction*>("actExpand");
        if (!actExpand || !FFolderList)
            return;
        bool Enabled = false;
        std::string Caption;
        GetExpandActionState(FFolderList->Selected(), Enabled, Caption);
        actExpand->setEnabled(Enabled);
        actExpand->setText(ToQString(Caption));
    })();
}

// ---------------------------------------------------------------------------------------------
// Device arrival
// ---------------------------------------------------------------------------------------------

bool TfMain::IsDriveListBusy()
{
    try {
        // Busy means that something may hold drive numbers or pointers into the drive list. A
        // refresh at that moment would change the list underneath it, so DeviceChanged waits
        // instead.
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
        // When the state cannot be determined it counts as busy. Waiting only delays the refresh,
        // while a refresh in the middle of a job could disturb it.
        return true;
    }
}

void TfMain::DeviceChanged(bool AInserted)
{
    Guarded([&] {
        // A removal alone leaves the list as it is.
        if (!AInserted)
            return;
        if (IsDriveListBusy()) {
            // A further arrival during the wait needs no second timer: the one refresh at the end
            // finds all the devices that have been added by then.
            if (!tmrDeviceInserted->isActive())
                tmrDeviceInserted->start();
            return;
        }
        RefreshDrives();
    })();
}

void TfMain::RefreshDrives()
{
    if (!FServices.DriveModel)
        return;
    // The drive list is read again whatever the window shows. The file list is refilled only if it
    // shows drives, so an arriving device does not disturb a folder the user is working in.
    FServices.DriveModel->Drives().DeviceInserted();
    if (ViewCategory == vcDrives)
        RefreshFolder();
}

// ---------------------------------------------------------------------------------------------
// Window layout
// ---------------------------------------------------------------------------------------------

void TfMain::ApplySettings(bool ToForm)
{
    Guarded([&] {
        if (ToForm) {
            RestoreFormBounds(this, static_cast<float>(MainLeft), static_cast<float>(MainTop),
                              static_cast<float>(MainWidth), static_cast<float>(MainHeight), MainMaximize);
            // The mark is set to the opposite of the saved value, because trigger flips it and
            // then calls the handler with the result. A saved true thus goes from false back to
            // true and shows the bar.
            actFindFileBar->setChecked(!MainFindFileBar);
            actFindFileBar->trigger();
            actImageBar->setChecked(!MainImageBar);
            actImageBar->trigger();
            // Both widths have to be set before the panel actions are triggered, since their
            // handlers call pnMainResize, which lays the columns out from these fields.
            FLeftWidth = MainTreeWidth;
            FRightWidth = std::max<double>(MainRightPanelsWidth, cSplitterMinSize);
            // The flag is inverted because the handler flips it back. A saved true becomes false
            // here and true again in actPreviewExecute, which also sets the mark and shows the
            // panel. The recovery list below works in the same way.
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
            // A hidden column has no useful width of its own, so the remembered one is saved. The
            // column then comes back at its old width after a restart.
            MainRightPanelsWidth = laRight->isHidden() ? FRightWidth : laRight->width();
            MainFindFileBar = actFindFileBar->isChecked();
            MainImageBar = actImageBar->isChecked();
        }
    })();
}

TColumnWidths TfMain::pnMainResize(double AWidth, double ALeft, double ARight, double ALeftMinSize,
                                   double ARightMinSize)
{
    // Pure arithmetic without any widget. The middle column gets what the sides leave over and is
    // kept at ALeftMinSize or more, at the cost of first the right and then the left column.
    TColumnWidths Result{ALeft, AWidth - ALeft - ARight, ARight};
    if (Result.Main >= ALeftMinSize)
        return Result;
    const double Missing = ALeftMinSize - Result.Main;
    // The right column gives way first. With a width of 900, left 300, right 500 and both minimums
    // 150, the middle has 100 and misses 50; right becomes 450, left stays 300 and the middle gets
    // its 150.
    if (ARight - Missing > ARightMinSize) {
        Result.Right = ARight - Missing;
    } else {
        // When the right column cannot give enough it stops at its minimum and the left one covers
        // the rest. With a width of 500, left 300, right 200 and minimums of 150, the middle
        // misses 150: right gives 50, left gives 100, and the result is 200, 150, 150.
        Result.Right = ARightMinSize;
        Result.Left = ALeft - (Missing - (ARight - ARightMinSize));
    }
    Result.Main = AWidth - Result.Left - Result.Right;
    return Result;
}

double TfMain::laRightResize(double AColumnHeight, double AWantedHeight, double ASplitterHeight, double AMinSize)
{
    double Height = AWantedHeight;
    // The preview above the list keeps its minimum first. With a column of 600, a wanted 500, a
    // splitter of 5 and a minimum of 150 the list gets 445. In a column of 250 only 95 would be
    // left, so the list stays at its own minimum of 150.
    if (AColumnHeight - Height - ASplitterHeight < AMinSize)
        Height = std::max(AColumnHeight - ASplitterHeight - AMinSize, AMinSize);
    return Height;
}

void TfMain::pnMainResize()
{
    // A pass that is entered again while it runs, for instance through a resize it has caused
    // itself, returns at once. The flag is cleared after the guarded part, so a failure cannot
    // block later passes.
    if (FLayingOut)
        return;
    FLayingOut = true;
    Guarded([&] {
        const bool RightShown = !laRight->isHidden();
        // The visible handles take their share of the splitter's width: two with the right column
        // shown, one without it. Width is what remains for the columns themselves.
        const double Width = spColumns->width() - spColumns->handleWidth() * (RightShown ? 2 : 1);
        TColumnWidths Columns{FLeftWidth, 0, RightShown ? FRightWidth : 0};
        Columns.Main = Width - Columns.Left - Columns.Right;
        // Before the window is shown the splitter does not have its final width. The saved widths
        // are then used as they are; squeezing them now would lose the user's values.
        if (isVisible()) {
            if (RightShown) {
                Columns = pnMainResize(Width, FLeftWidth, FRightWidth, cSplitterMinSize, cSplitterMinSize);
            } else if (Columns.Main < cSplitterMinSize) {
                // Without the right column only the left one can give way. With a width of 400,
                // left 300 and a minimum of 150, the middle would get 100; left becomes 250 and
                // the middle 150.
                Columns.Left -= cSplitterMinSize - Columns.Main;
                Columns.Main = cSplitterMinSize;
            }
        }
        const int Left = static_cast<int>(std::lround(Columns.Left));
        const int Right = static_cast<int>(std::lround(Columns.Right));
        // Only the two sides are rounded on their own. The middle column is the rounded total
        // minus both, so the three whole numbers add up to the width; the lower bound of 0 covers
        // a splitter that has no room yet.
        spColumns->setSizes({Left, std::max(0, static_cast<int>(std::lround(Width)) - Left - Right), Right});
        // The corrected widths become the wanted ones from now on. A column that was squeezed by a
        // narrow window therefore does not grow back by itself when the window widens.
        if (isVisible()) {
            FLeftWidth = Columns.Left;
            if (RightShown)
                FRightWidth = Columns.Right;
        }
    })();
    FLayingOut = false;
}

void TfMain::laRightResize()
{
    Guarded([&] {
        // The height has to be divided only when the preview and the list are both shown. A pane
        // that is alone fills the column without help.
        if (!isVisible() || laPreview->isHidden() || laRecoveryList->isHidden())
            return;
        const double ColumnHeight = spRightPanels->height();
        const double Splitter = spRightPanels->handleWidth();
        // The height is computed from the wanted RecoveryListHeight, which is not overwritten
        // here. Unlike the column widths, a list squeezed by a low window returns to its old
        // height when the window grows.
        const int Height =
            static_cast<int>(std::lround(laRightResize(ColumnHeight, RecoveryListHeight, Splitter, cSplitterMinSize)));
        // The sizes are set only when the height really differs, so a pass that has nothing to
        // change causes no further layout.
        if (laRecoveryList->height() != Height)
            spRightPanels->setSizes({static_cast<int>(std::lround(ColumnHeight - Splitter)) - Height, Height});
    })();
}

void TfMain::SplitterMoved()
{
    const QList<int> Sizes = spColumns->sizes();
    if (Sizes.size() < 3)
        return;
    FLeftWidth = Sizes[0];
    // QSplitter reports 0 for a hidden pane. Storing that would bring the column back without a
    // width, so the old value is kept.
    if (!laRight->isHidden())
        FRightWidth = Sizes[2];
}

void TfMain::spRecoveryListMouseUp()
{
    RecoveryListHeight = laRecoveryList->height();
}

void TfMain::ShowWhereBar(bool AShow)
{
    Guarded([&] {
        if (AShow) {
            // Once the command is visible there is nothing left to do, so callers can ask for the
            // bar after each opening or analysis without restarting the timer.
            if (actWhereBar->isVisible() || !FServices.DriveModel)
                return;
            TDrivesService& Drives = FServices.DriveModel->Drives();
            const int32_t Current = Drives.Current();
            if (Drives.IsWrongNumber(Current))
                return;
            const TDriveInfo& Drive = Drives.List()[static_cast<size_t>(Current)];
            // The hint appears only when the current drive has been analysed, in the simple or the
            // full way. Earlier calls end here without effect.
            if (Drive.Analysed == aiNone && Drive.FullAnalysed == aiNone)
                return;
            actWhere->setVisible(true);
            actWhereBar->setVisible(true);
            // An empty text in the language file leaves the caption as it is, so the command does
            // not lose its name.
            if (const std::string Text = Lang::Menu[66]; !Text.empty())
                actWhere->setText(ToQString(Text));
            // Only the command becomes visible here. The panel follows with the timer, in the
            // state that MainWhereBar holds.
            tmrShowWhere->start();
        } else {
            actWhereBar->setVisible(false);
            actWhere->setVisible(false);
            // The panel is hidden directly and not through actWhereBar, because that handler would
            // store false in MainWhereBar and lose the user's setting.
            SetToolbarPanelVisible(TToolbarPanel::ptWhere, false);
        }
    })();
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
    // This bar stores its setting at once, since the timer and actWhereExecute read it back during
    // the session. The find and image bars are saved from their check marks when the window
    // closes.
    MainWhereBar = AChecked;
}

void TfMain::UpdateRightColumn()
{
    // The recovery list sits below the preview, or fills the column alone; the column and its
    // splitter are there while either is, the splitter between them only while both are.
    laPreview->setVisible(PreviewIsOn);
    laRecoveryList->setVisible(RecoveryListIsOn);
    laRight->setVisible(PreviewIsOn || RecoveryListIsOn);
    spRight->setVisible(PreviewIsOn || RecoveryListIsOn);
    spRecoveryList->setVisible(PreviewIsOn && RecoveryListIsOn);
}

void TfMain::actPreviewExecute()
{
    Guarded([&] {
        // The flag is flipped here and the mark set from it, so the flag decides and not the
        // toggle that Qt made before calling. That is why ApplySettings and the preview pane can
        // simply trigger the action.
        PreviewIsOn = !PreviewIsOn;
        actPreview->setChecked(PreviewIsOn);
        UpdateRightColumn();
        if (PreviewIsOn) {
            // SetRecoveryListPreview loads its file first and then triggers this action. A preview
            // that comes from the recovery list is left alone here, or the file list's selection
            // would replace it at once.
            if (!(frmPreview && frmPreview->IsRecoveryListPreview()))
                UpdatePreview();
        } else {
            ShowPreviewFile(-1, false);
        }
        // Showing or hiding the pane can change both the columns and the division of the right
        // column, so both passes run.
        pnMainResize();
        laRightResize();
    })();
}

void TfMain::actRecoveryListExecute()
{
    Guarded([&] {
        RecoveryListIsOn = !RecoveryListIsOn;
        actRecoveryList->setChecked(RecoveryListIsOn);
        UpdateRightColumn();
        // The tooltip names what the next click does or has done for this state: text 30 goes with
        // the list shown, text 29 with the list hidden.
        actRecoveryList->setToolTip(ToQString(Lang::Menu[RecoveryListIsOn ? 30 : 29]));
        // Recovering from the list is offered only while the list can be seen;
        // actRecoveryFromListExecute tests the same flag again, because its shortcut is separate
        // from the menu.
        actRecoveryFromList->setVisible(RecoveryListIsOn);
        pnMainResize();
    })();
}

// ---------------------------------------------------------------------------------------------
// Modal bracket and updates
// ---------------------------------------------------------------------------------------------

void TfMain::BeforeModalForm(bool APreview, bool AThumbnails)
{
    Guarded([&] {
        if (TPreviewService* Preview = FServices.Preview) {
            // The caller chooses what to pause. Full-screen preview, for example, pauses the
            // thumbnails only, since the preview has to go on working there.
            if (APreview)
                Preview->PausePreview();
            if (AThumbnails)
                Preview->PauseThumbnails();
        }
        if (frmPreview)
            frmPreview->DoBeforeModalForm();
    })();
}

void TfMain::AfterModalForm()
{
    Guarded([&] {
        if (TPreviewService* Preview = FServices.Preview) {
            // Both kinds are resumed whichever of them was paused, so a caller does not have to
            // remember the arguments it gave to BeforeModalForm.
            Preview->ResumePreview();
            Preview->ResumeThumbnails();
        }
    })();
}

void TfMain::BeginUpdate()
{
    // This is a plain switch and not a counter: the first EndUpdate turns painting on again. Pairs
    // must therefore not be nested.
    setUpdatesEnabled(false);
    FUpdating = true;
}

void TfMain::EndUpdate()
{
    setUpdatesEnabled(true);
    FUpdating = false;
    Guarded([&] {
        // Sorting the root is put off during an update and done once at its end. The flag is
        // cleared before the sort, so an event or a failure inside it does not lead to a second
        // one. During loading FormCreate does this itself.
        if (FRootUnsorted && FFolderList && !FLoading) {
            FRootUnsorted = false;
            FFolderList->SortRoot();
        }
    })();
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
    // The dialog works on a copy of the setting, so a tick that is followed by Cancel changes
    // nothing.
    bool Flag = MainDontAskOnClose;
    // 0 is neither OK nor Cancel. It stays when there is no dialog or when the dialog fails, and
    // the last line of the method then lets the window close.
    int32_t Result = 0;
    try {
        Result = OnShowCloseDialog ? OnShowCloseDialog(this, mtConfirmation, mbOKCancel, Lang::e_Message[16],
                                                       Lang::e_Message[17], Flag)
                                   : 0;
    } catch (...) {
        Result = 0;
    }
    // The choice not to be asked again is stored only together with a yes, and FormClose writes it
    // out with the other settings.
    if (Result == mrOk) {
        MainDontAskOnClose = Flag;
        return true;
    }
    // Cancel keeps the window; a dialog that failed must not trap the user in the program.
    return Result != mrCancel;
}

void TfMain::FormClose()
{
    Guarded([&] {
        // The window's state goes into the settings globals first and is saved from there. In the
        // opposite order the last changes to size and columns would be lost.
        ApplySettings(false);
        SaveSettings();
    })();
}

void TfMain::closeEvent(QCloseEvent* AEvent)
{
    if (!Guarded([this] { return FormCloseQuery(); })()) {
        AEvent->ignore();
        return;
    }
    // The state is read before the event is accepted, while the window is still visible and its
    // columns have their real sizes.
    Guarded([this] { FormClose(); })();
    // No further bounds are collected from a window that is on its way out.
    tmrFormPos->stop();
    AEvent->accept();
}

// ---------------------------------------------------------------------------------------------
// View, sort, filter and selection actions
// ---------------------------------------------------------------------------------------------

void TfMain::actViewExecute(QObject* Sender)
{
    auto* Action = qobject_cast<QAction*>(Sender);
    if (!Action || !frmFileList)
        return;
    frmFileList->SetViewStyle(static_cast<TViewStyle>(Action->data().toInt()));
}

void TfMain::actSortExecute(QObject* Sender)
{
    auto* Action = qobject_cast<QAction*>(Sender);
    if (!Action || !frmFileList)
        return;
    frmFileList->SetSortIndex(Action->data().toInt());
}

void TfMain::actSortAscendingExecute()
{
    // The sign gives the direction: 1 is ascending and -1 descending. The list reports the change
    // back through FileListSortChanged, which reads a negative direction as descending.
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
    // Both the user's command and the end of an analysis come here, and events handled during the
    // refill could start it a second time.
    if (FRefreshing)
        return;
    // Search results: the last search runs again.
    if (ViewCategory == vcSearchResults) {
        RunFindFile();
        return;
    }
    TFlagGuard Guard(FRefreshing);
    Guarded([&] {
        // The refill empties the selection, so it is read before and set again after.
        const std::vector<int64_t> Selected = FFileList ? FFileList->SelectedItems() : std::vector<int64_t>();
        FoldersChange();
        if (FFileList)
            FFileList->SetSelectedItems(Selected);
    })();
}

void TfMain::actFilterExistingExecute()
{
    // The flags in FFileFilter are what counts, and the check marks follow them in
    // ApplyFileFilter. The toggle that Qt made on the action is simply overwritten there. The
    // other filter commands work in the same way.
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
    // Only the file types are cleared; the choice between existing and deleted files stays as it
    // is. ApplyFileFilter derives AllFiles from the types once more and arrives at the same value.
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
    // AllFiles is derived and never chosen on its own. Switching on Audio makes it false;
    // switching Audio off again, with no other type chosen, makes it true. A new type has to be
    // added to this expression, or choosing it alone would still count as all files.
    F.AllFiles = !(F.Archive || F.Audio || F.Database || F.Document || F.Image || F.Video);
    const std::pair<QAction*, bool> Checks[] = {
        {actFilterExisting, F.Existing}, {actFilterDeleted, F.Deleted}, {actFilterAllFiles, F.AllFiles},
        {actFilterArchive, F.Archive},   {actFilterAudio, F.Audio},     {actFilterDatabase, F.Database},
        {actFilterDocument, F.Document}, {actFilterImage, F.Image},     {actFilterVideo, F.Video}};
    for (const auto& [Action, Checked] : Checks)
        Action->setChecked(Checked);
    // The Filter button looks pressed and changes its picture when the filter differs from the
    // default that FormCreate sets: existing, deleted and all types.
    const bool Default = F.Existing && F.Deleted && F.AllFiles;
    SetFilterButton(!Default, Default ? 7 : 8);
    // The selection is saved before the refill. Refilling and restoring run in separate guards, so
    // a failing refresh does not prevent the attempt to restore the selection.
    std::vector<int64_t> Selected;
    Guarded([&] {
        if (FFileList)
            Selected = FFileList->SelectedItems();
        RefreshFolder();
    })();
    Guarded([&] {
        if (FFileList)
            FFileList->SetSelectedItems(Selected);
    })();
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

// ---------------------------------------------------------------------------------------------
// Action states
// ---------------------------------------------------------------------------------------------

TActionsSnapshot TfMain::GetActionsSnapshot()
{
    // The state that the rules need is read once, so all groups of actions are decided from the
    // same values. Without a service the matching fields keep their defaults, which the rules have
    // to allow for.
    TActionsSnapshot S;
    if (TDriveModelService* Model = FServices.DriveModel) {
        S.Drives = &Model->Drives();
        S.Files = &Model->Files();
        S.Folders = Model->Folders();
        S.IsAnalysing = Model->IsAnalysing();
        S.IsRecovering = Model->IsRecovering();
    }
    S.DiskTools = FServices.DiskTools;
    if (FServices.Wizards)
        S.AnalyseMasterVisible = FServices.Wizards->IsAnalyseMasterVisible();
    S.ProgressShowing = IsProgressShowing();
    S.ListKind = ViewCategory;
    if (FFileList)
        S.Selected = FFileList->SelectedItems();
    S.ListCount = FFileList ? FFileList->Count() : 0;
    if (FFolderList) {
        S.TreeHasNodes = FFolderList->topLevelItemCount() > 0;
        S.Node = FFolderList->Selected();
        // Without a selected node the tag is 0, which is also a valid index. S.Node therefore has
        // to be tested before the tag means anything.
        S.NodeTag = S.Node ? S.Node->Tag() : 0;
        S.NodeDeleted = S.Node && S.Node->ImageIndex() == StandardIcons.FolderDeleted;
    }
    S.RecoveryListOn = RecoveryListIsOn;
    S.RecoveryListCount = frmRecoveryList ? frmRecoveryList->Count() : 0;
    S.EngineerMode = MainEngineerMode;
    S.Windows11 = IsWindows11();
    std::vector<int64_t> StartFolders;
    // Only whether there are such folders is of interest here; the list itself is thrown away.
    GetFindStartFolders(StartFolders, true);
    S.HasFindStartFolders = !StartFolders.empty();
    return S;
}

namespace {

void SetEnabled(QAction* AAction, bool AValue)
{
    // An action marked with the property "Unbuilt" stays disabled whatever the rules say. A
    // property that was never set converts to false and changes nothing.
    AAction->setEnabled(AValue && !AAction->property("Unbuilt").toBool());
}

} // namespace

void TfMain::UpdateActions()
{
    Guarded([&] {
        // The rules compute plain states from the snapshot, and this method carries them over to
        // the widgets. Where a command also needs a service or a tool window, that condition is
        // added here with &&.
        const TActionsSnapshot S = GetActionsSnapshot();

        const TMainActionStates M = UpdateMainActions(S);
        actOpen->setVisible(M.actOpenVisible);
        actReopen->setVisible(M.actReopenVisible);
        actRaidConstructor->setVisible(M.actRaidConstructorVisible);
        // Visibility and enabled state are separate: a command can be shown greyed out because its
        // service is missing, although the rules alone would allow it.
        SetEnabled(actRaidConstructor, M.actRaidConstructorEnabled && FServices.RaidMaster);
        SetEnabled(actMaster, M.actMasterEnabled && FServices.Wizards);
        const bool CanRecover = FServices.Wizards && FServices.Wizards->HasRecoveryMaster();
        SetEnabled(actRecovery, M.actRecoveryEnabled && CanRecover);
        SetEnabled(actFoldersRecovery, M.actRecoveryEnabled && CanRecover);
        actAddToRecoveryList->setVisible(M.actAddToRecoveryListVisible);
        SetEnabled(actAddToRecoveryList, frmRecoveryList != nullptr);
        SetEnabled(actRecoveryFromList, M.actRecoveryFromListEnabled && CanRecover);
        SetEnabled(actSaveAnalysisInfo, M.actSaveAnalysisInfoEnabled && AnalysisService());
        SetEnabled(actLoadAnalysisInfo, AnalysisService() != nullptr);
        // Items can be dragged to the recovery list only while the rules allow it and the list
        // offers a target. Otherwise an empty set takes back the target of an earlier call.
        if (frmFileList)
            frmFileList->SetDragDestControls(M.DragToRecoveryList && frmRecoveryList &&
                                                     frmRecoveryList->DragDestControl()
                                                 ? TControlArray{frmRecoveryList->DragDestControl()}
                                                 : TControlArray{});

        const TDiskActionStates D = UpdateDiskActions(S);
        actFoldersFindPartitions->setVisible(D.actFoldersFindPartitionsVisible);
        // A tool whose window does not exist yet leaves its commands disabled.
        auto Tool = [this](TDiskToolKind AKind) { return FServices.DiskTools && FServices.DiskTools->HasTool(AKind); };
        SetEnabled(actFindPartitions, D.actFindPartitionsEnabled && Tool(tkFindPartitions));
        SetEnabled(actFoldersFindPartitions, Tool(tkFindPartitions));
        SetEnabled(actCreateVirtualPartition, D.actCreateVirtualPartitionEnabled && Tool(tkVirtualPartition));
        actCreateVirtualPartition->setVisible(D.actCreateVirtualPartitionVisible);
        SetEnabled(actFoldersCreateVirtualPartition,
                   D.actFoldersCreateVirtualPartitionEnabled && Tool(tkVirtualPartition));
        actFoldersCreateVirtualPartition->setVisible(D.actFoldersCreateVirtualPartitionVisible);
        actCloseDisk->setVisible(D.actCloseDiskVisible);
        actFoldersCloseDisk->setVisible(D.actFoldersCloseDiskVisible);

        const TImageActionStates I = UpdateImageActions(S);
        SetEnabled(actCreateImage, I.actCreateImageEnabled && Tool(tkSaveImage));
        SetEnabled(actFoldersCreateImage, Tool(tkSaveImage));
        actFoldersCreateImage->setVisible(I.actFoldersCreateImageVisible);
        SetEnabled(actMountImage, I.actMountImageEnabled && Tool(tkMountImage));
        SetEnabled(actFoldersMountImage, Tool(tkMountImage));
        actFoldersMountImage->setVisible(I.actFoldersMountImageVisible);
        SetEnabled(actUnmountImage, I.actUnmountImageEnabled);

        const TListActionStates L = UpdateListActions(S);
        if (frmFileList)
            frmFileList->setVisible(L.FileListVisible);
        for (QWidget* Control : {static_cast<QWidget*>(btnView), static_cast<QWidget*>(btnSort)})
            Control->setEnabled(L.ViewControlsEnabled);
        miSort->menuAction()->setEnabled(L.ViewControlsEnabled);
        miNavigation->menuAction()->setEnabled(L.ViewControlsEnabled);
        if (L.ShowEmptyTree) {
            // The global is set before the call, since ViewCategoryChanged reads it for the sort
            // and view entries. With an empty tree the window falls back to the look of an empty
            // drive list with large icons.
            ViewCategory = vcDrives;
            ViewCategoryChanged(vcDrives);
            ViewStyleChanged(vsLargeIcons);
        }
        SetEnabled(actSelectAll, L.actSelectAllEnabled);
        SetEnabled(actClearSelection, L.actClearSelectionEnabled);
        SetEnabled(actInvertSelection, L.actInvertSelectionEnabled);
        for (QAction* Action : agSort->actions())
            SetEnabled(Action, L.SortEnabled);
        SetEnabled(actSortAscending, L.SortEnabled);
        SetEnabled(actSortDescending, L.SortEnabled);
        SetEnabled(actViewThumbnails, L.actViewThumbnailsEnabled);
        for (QAction* Action :
             {actViewDisks, actViewLargeIcons, actViewIcons, actViewList, actViewDetails, actViewTiles})
            SetEnabled(Action, L.ViewEnabled);

        const TFolderActionStates F = UpdateFolderActions(S);
        // Kept for later: whether the selected node has a popup menu is decided together with the
        // action states and not when the mouse button goes down.
        FFolderPopup = F.HasPopupMenu;
        actFoldersReopen->setVisible(F.actFoldersReopenVisible);

        const TToolActionStates T = UpdateToolActions(S);
        SetEnabled(actProperties, T.actPropertiesEnabled);
        SetEnabled(actFoldersProperties, T.actFoldersPropertiesEnabled);
        SetEnabled(actFindFile, T.actFindFileEnabled);
        actChangeFirstCluster->setVisible(T.actChangeFirstClusterVisible);
        SetEnabled(actChangeFirstCluster, T.actChangeFirstClusterEnabled);
        actAddCustomFolder->setVisible(T.actAddCustomFolderVisible);
        SetEnabled(actAddCustomFolder, T.actAddCustomFolderEnabled);
        SetEnabled(actHexViewer, T.actHexViewerEnabled);
        actFoldersHexViewer->setVisible(T.actFoldersHexViewerVisible);
        actFindFileLocation->setVisible(T.actFindFileLocationVisible);
        if (T.actFindFileLocationVisible) {
            // The number of the text is remembered and not only the text itself, because the
            // caption depends on the selection and has to be found again in another language.
            FFindFileLocationText = T.FindFileLocationText;
            if (const std::string Text = Lang::Menu[FFindFileLocationText]; !Text.empty())
                actFindFileLocation->setText(ToQString(Text));
        }
        actPreview->setVisible(T.actPreviewVisible);
        actPreviewFullScreen->setVisible(T.actPreviewFullScreenVisible);
        actEngineerRaidWriteBlocks->setVisible(T.actEngineerRaidWriteBlocksVisible);
        actEngineerRaidReadBlocks->setVisible(T.actEngineerRaidReadBlocksVisible);
        actEngineerRaidsInfo->setVisible(T.actEngineerRaidsInfoVisible);
        // The engineer's commands need the engineer mode's service (writing: its stride choices).
        SetEnabled(actEngineerRaidWriteBlocks, miEngineerRaidWriteBlocks != nullptr);
        SetEnabled(actEngineerRaidReadBlocks, FServices.RaidMaster != nullptr);
        SetEnabled(actEngineerRaidsInfo, FServices.RaidMaster != nullptr);

        // This comes last in the block, since the separators follow the visibility that has just
        // been set.
        UpdateMenuSeparators();
    })();
    // The observer is called after the guarded part, so it runs even when a step above has failed.
    if (OnUpdateActions)
        OnUpdateActions();
}

void TfMain::UpdateMenuSeparators()
{
    // isVisible of a QAction is the action's own setting and does not depend on whether its menu
    // is open, so this works at any time. A separator is shown only when its group has something
    // to separate.
    miFileSeparator1->setVisible(actOpen->isVisible() || actReopen->isVisible());
    miFileSeparator5->setVisible(actExit->isVisible());
    miServiceSeparator1->setVisible(actRaidConstructor->isVisible());
    miServiceSeparator3->setVisible(actAddCustomFolder->isVisible());
}

void TfMain::ViewCategoryChanged(TViewCategory ACategory)
{
    // The sort and view entries follow the global ViewCategory and not the argument, so the global
    // must hold the new kind before this is called.
    const TViewCategoryStates R = ViewCategoryStates(ViewCategory, IsWindows11());
    actSortByFreeSize->setVisible(R.DriveSortVisible);
    actSortByFileSystem->setVisible(R.DriveSortVisible);
    actSortByStatus->setVisible(R.FileSortVisible);
    actSortByModified->setVisible(R.FileSortVisible);
    actSortByCreated->setVisible(R.FileSortVisible);
    actViewList->setVisible(R.actViewListVisible);
    actViewThumbnails->setVisible(R.actViewThumbnailsVisible);
    actViewDisks->setVisible(R.actViewDisksVisible);
    // The Filter button and menu follow the kind passed in.
    const bool Filter = ViewCategoryStates(ACategory, IsWindows11()).FilterVisible;
    btnFilter->setVisible(Filter);
    miFilter->menuAction()->setVisible(Filter);
}

void TfMain::ViewStyleChanged(TViewStyle AStyle)
{
    // The ordinal of the style is used three times: as image of the button, as data of the
    // matching action and as offset into the texts. The order of TViewStyle must therefore not
    // change alone.
    const int32_t Ordinal = static_cast<int32_t>(AStyle);
    btnView->setIcon(dmResources.ButtonImage(Ordinal));
    btnView->setProperty("ImageIndex", Ordinal);
    // The names of the styles begin at text 26, so style 3 takes text 29. It is put into the
    // pattern of text 25.
    btnView->setToolTip(ToQString(FormatText(Lang::e_General[25], {TFormatArgument(Lang::e_General[26 + Ordinal])})));
    // setChecked emits no triggered signal, so marking the action does not call SetViewStyle
    // again. The exclusive group clears the mark of the former style.
    for (QAction* Action : agView->actions())
        if (Action->data().toInt() == Ordinal)
            Action->setChecked(true);
}

void TfMain::FileListSortChanged(int32_t AColumn, int32_t ADirection)
{
    struct TSortRow
    {
        int32_t Column;
        QAction* Action;
        const TLanguageSection& Section;
        int32_t Index;
    };
    // A column number alone is not enough: 3 and 4 appear once for drives and once for files. For
    // column 4 the first visible row wins, which is the file system in a drive list and the
    // modification date when only the file sorts are visible. The last two fields locate the
    // caption.
    const TSortRow Rows[] = {{0, actSortByName, Lang::e_Files, 11},        {1, actSortByType, Lang::e_Files, 12},
                             {2, actSortBySize, Lang::e_Files, 13},        {3, actSortByFreeSize, Lang::e_Drives, 28},
                             {4, actSortByFileSystem, Lang::e_Drives, 29}, {3, actSortByStatus, Lang::e_Files, 14},
                             {4, actSortByModified, Lang::e_Files, 15},    {5, actSortByCreated, Lang::e_Files, 16}};
    std::string Caption;
    bool Found = false;
    for (const TSortRow& Row : Rows)
        if (Row.Column == AColumn && Row.Action->isVisible()) {
            Row.Action->setChecked(true);
            Caption = Row.Section[Row.Index];
            Found = true;
            break;
        }
    (ADirection < 0 ? actSortDescending : actSortAscending)->setChecked(true);
    // A column without a visible sort action leaves the tooltip as it was. The direction has been
    // marked all the same.
    if (Found)
        btnSort->setToolTip(ToQString(FormatText(Lang::e_General[34], {TFormatArgument(Caption)})));
}

void TfMain::FileListEnter()
{
    if (!FFileList || !FServices.DriveModel)
        return;
    // Enter works on exactly one item: a folder is opened and a file goes to recovery. With
    // several items selected nothing happens.
    const std::vector<int64_t> Selected = FFileList->SelectedItems();
    if (Selected.size() != 1)
        return;
    TFilesService& Files = FServices.DriveModel->Files();
    const TFile* File = Files.IsWrongNumber(Selected.front()) ? nullptr : Files.File(Selected.front());
    if (!File)
        return;
    (File->FileInfo.blnFolder ? actOpen : actRecovery)->trigger();
}

void TfMain::FileListDelete()
{
    // The Delete key closes a disk and does not delete files. trigger goes to the command itself,
    // so the same checks apply as from the menu.
    if (actCloseDisk->isVisible())
        actCloseDisk->trigger();
}

void TfMain::FileListSelChanged()
{
    UpdatePreview();
    UpdateStatusIcon();
    UpdateStatusBar();
    UpdateActions();
}

// ---------------------------------------------------------------------------------------------
// Recovery files
// ---------------------------------------------------------------------------------------------

void TfMain::AddRecoveryFile(int64_t AFileNumber, bool AParentDeleted, bool AUseFilter, TRecoveryFiles& AFiles)
{
    // Starts with an empty record of visited entries. Callers that add several items use the other
    // overload with one shared record, so that no file is listed twice.
    TRecoveryVisited Visited;
    AddRecoveryFile(AFileNumber, AParentDeleted, AUseFilter, AFiles, Visited);
}

void TfMain::AddRecoveryFile(int64_t AFileNumber, bool AParentDeleted, bool AUseFilter, TRecoveryFiles& AFiles,
                             TRecoveryVisited& AVisited)
{
    Guarded([&] {
        if (!FServices.DriveModel)
            return;
        TDriveModelService& Model = *FServices.DriveModel;
        TFilesService& Files = Model.Files();
        const int64_t Count = Files.FileCount();
        // Besides being valid, the index must fit into the 32-bit FileNumber of TRecoveryFile, or
        // the casts below would cut it off.
        if (Files.IsWrongNumber(AFileNumber) || AFileNumber > INT32_MAX || Count <= 0)
            return;
        // One bit per entry of the list, so that a folder that lists itself or an ancestor ends.
        if (static_cast<int64_t>(AVisited.size()) < Count)
            AVisited.resize(static_cast<size_t>(Count), false);
        // With a shared record an item that is already listed is not added again. If folder A
        // comes first and then its file x, x appears only below A; if x comes first, it stays a
        // top-level entry and A is listed without it.
        if (AVisited[static_cast<size_t>(AFileNumber)])
            return;
        const TFile* Top = Files.File(AFileNumber);
        if (!Top)
            return;
        AVisited[static_cast<size_t>(AFileNumber)] = true;
        TRecoveryFile Entry;
        Entry.FileNumber = static_cast<int32_t>(AFileNumber);
        // An entry counts as deleted when its own record says so or when the caller found its
        // parent deleted. The second part matters for files whose own flag is not set.
        Entry.Deleted = AParentDeleted || Top->FileInfo.blnDeleted;
        AFiles.push_back(std::move(Entry));
        if (!Top->FileInfo.blnFolder)
            return;
        // The folders whose children are still to be listed. A folder's children are put into its
        // array all at once and the array never grows afterwards, so the entries held here stay.
        std::vector<TRecoveryFile*> Pending{&AFiles.back()};
        std::vector<int64_t> Accepted;
        // The folders are worked off from a list of their own and not by recursion, so deeply
        // nested folders cannot use up the call stack.
        while (!Pending.empty()) {
            TRecoveryFile* Folder = Pending.back();
            Pending.pop_back();
            const TFile* FolderFile = Files.File(Folder->FileNumber);
            if (!FolderFile)
                continue;
            // Children are found through the drive and the folder's first cluster, not through
            // names. Damaged data can therefore give strange links, which the checks below have to
            // sort out.
            const std::vector<int64_t> Children =
                Model.Drives().GetParentClusters(FolderFile->FileInfo.aDriveNumber, FolderFile->FileInfo.FirstCluster);
            Accepted.clear();
            for (const int64_t Child : Children) {
                // The order of the tests matters: the range is checked before the index is used in
                // AVisited. An entry seen before is left out, which ends loops between folders.
                if (Child < 0 || Child >= Count || Child > INT32_MAX || AVisited[static_cast<size_t>(Child)])
                    continue;
                // The window's filter applies to what lies inside a folder. The item the caller
                // started with is added without this test, so a selected file is kept whatever the
                // filter says.
                if (AUseFilter && !Files.IsFiltered(Child, AParentDeleted, FFileFilter))
                    continue;
                if (!Files.File(Child))
                    continue;
                // Marked as soon as it is accepted, so a child that is named twice in the same
                // folder is taken once.
                AVisited[static_cast<size_t>(Child)] = true;
                Accepted.push_back(Child);
            }
            if (Accepted.empty())
                continue;
            // The array is filled completely before pointers to its elements go into Pending.
            // Adding to it later could move the elements and leave those pointers dangling.
            Folder->Children.reserve(Accepted.size());
            for (const int64_t Child : Accepted) {
                const TFile* File = Files.File(Child);
                TRecoveryFile Item;
                Item.FileNumber = static_cast<int32_t>(Child);
                Item.Deleted = AParentDeleted || File->FileInfo.blnDeleted;
                Folder->Children.push_back(std::move(Item));
            }
            // The first child's folder is listed first, as the folder order goes.
            for (size_t I = Folder->Children.size(); I-- > 0;)
                if (const TFile* File = Files.File(Folder->Children[I].FileNumber); File && File->FileInfo.blnFolder)
                    Pending.push_back(&Folder->Children[I]);
        }
    })();
}

TRecoveryFiles TfMain::GetSelectedRecoveryFiles()
{
    TRecoveryFiles Result;
    Guarded([&] {
        TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr;
        const std::vector<int64_t> Selected = FFileList ? FFileList->SelectedItems() : std::vector<int64_t>();
        TRecoveryVisited Visited;
        // A selection in the list has priority, and all its items share one record of visited
        // entries. With nothing selected the folder of the tree is taken as a whole.
        if (!Selected.empty()) {
            // The list shows the contents of the selected node, so that node's deleted state
            // applies to all selected items.
            const bool Deleted = Node && Node->ImageIndex() == StandardIcons.FolderDeleted;
            for (const int64_t Item : Selected)
                AddRecoveryFile(Item, Deleted, true, Result, Visited);
        } else if (Node) {
            AddRecoveryFile(Node->Tag(), false, true, Result, Visited);
        }
    })();
    return Result;
}

TRecoveryFiles TfMain::GetFolderRecoveryFiles()
{
    TRecoveryFiles Result;
    Guarded([&] {
        if (TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr)
            AddRecoveryFile(Node->Tag(), Node->ImageIndex() == StandardIcons.FolderDeleted, true, Result);
    })();
    return Result;
}

TRecoveryFiles TfMain::GetRecoveryListFiles()
{
    TRecoveryFiles Result;
    Guarded([&] {
        // The entries were put on the list one by one, so the filter is switched off and each
        // brings its own deleted state. The shared record keeps a file from being recovered twice
        // when its folder is on the list as well.
        TRecoveryVisited Visited;
        if (frmRecoveryList)
            for (const TRecoveryListFrame::TItem& Item : frmRecoveryList->Items())
                AddRecoveryFile(Item.FileNumber, Item.Deleted, false, Result, Visited);
    })();
    return Result;
}

void TfMain::SetRecovering(bool AValue)
{
    Guarded([&] {
        // The change is dropped while a wizard is visible. RunRecovery therefore sets the flag
        // before it opens the wizard and takes it back after the wizard has returned.
        if (IsMasterShowing() || !FServices.DriveModel)
            return;
        // The flag is changed before the updates, since the action states, the icon and the status
        // text are all derived from it.
        FServices.DriveModel->SetIsRecovering(AValue);
        UpdateActions();
        UpdateStatusIcon();
        UpdateStatusBar();
        ProcessMessages(true);
    })();
}

void TfMain::SetSearching(bool AValue)
{
    Guarded([&] {
        if (FServices.DriveModel)
            FServices.DriveModel->SetIsSearching(AValue);
    })();
}

// ---------------------------------------------------------------------------------------------
// State refresh
// ---------------------------------------------------------------------------------------------

void TfMain::ChangeAnalysingStatus(int32_t ADriveNumber, bool AStatus)
{
    Guarded([&] {
        if (!FServices.DriveModel)
            return;
        TDriveModelService& Model = *FServices.DriveModel;
        // The drive is remembered for the status bar, which otherwise shows the current drive; the
        // two differ when the user moves to another drive during the analysis. -1 means that no
        // analysis is running.
        FAnalysingDriveNumber = AStatus ? ADriveNumber : -1;
        Model.SetIsAnalysing(AStatus);
        const bool MasterShowing = IsMasterShowing();
        if (AStatus) {
            // The counters start from zero for the new analysis, in the file list as well as in
            // the folder service.
            Model.Files().SetFoundCount(0);
            if (TFoldersService* Folders = FoldersService())
                Folders->SetFoundCount(0);
        } else if (!MasterShowing) {
            // The end of an analysis shows its results by a refresh. With a wizard still open
            // DoFoldersChange would drop it, and OpenAnalyseMaster refreshes the list after
            // closing.
            actRefreshExecute();
        }
        if (!MasterShowing) {
            UpdateActions();
            UpdateStatusIcon();
            UpdateStatusBar();
        }
        ProcessMessages(true);
    })();
}

void TfMain::ShowPreviewFile(int32_t AFileIndex, bool ARecoveryList)
{
    Guarded([&] {
        // The request is remembered even when there is no preview pane. -1 means that nothing is
        // shown, and it also resets the mark for the recovery list.
        FPreviewFile = AFileIndex;
        FPreviewRecoveryList = AFileIndex >= 0 && ARecoveryList;
        if (!frmPreview)
            return;
        if (AFileIndex >= 0)
            frmPreview->PreviewFile(AFileIndex, ARecoveryList);
        else
            frmPreview->ClearPreview();
    })();
}

void TfMain::UpdatePreview()
{
    Guarded([&] {
        bool Shown = false;
        if (PreviewIsOn && frmPreview && FFileList && FServices.DriveModel) {
            const std::vector<int64_t> Selected = FFileList->SelectedItems();
            TFilesService& Files = FServices.DriveModel->Files();
            // The preview shows exactly one file and no folder, and its index has to fit into 32
            // bits for ShowPreviewFile. Everything else leaves Shown false and clears the pane.
            if (Selected.size() == 1 && !Files.IsWrongNumber(Selected.front()) && Selected.front() <= INT32_MAX)
                if (const TFile* File = Files.File(Selected.front()); File && !File->FileInfo.blnFolder) {
                    ShowPreviewFile(static_cast<int32_t>(Selected.front()), false);
                    Shown = true;
                    ProcessMessages(true);
                }
        }
        if (!Shown)
            ShowPreviewFile(-1, false);
    })();
    if (OnUpdatePreview)
        OnUpdatePreview();
}

void TfMain::FirstClusterChanged()
{
    // The full-screen preview covers the window's own pane, so it alone is updated while it is
    // open.
    if (FServices.Preview && FServices.Preview->IsPreviewFullScreenVisible()) {
        FServices.Preview->UpdatePreviewFullScreen();
        return;
    }
    // The pane is emptied first, because the same file number now stands for different data and
    // the old content must not remain.
    ShowPreviewFile(-1, false);
    UpdatePreview();
}

void TfMain::CreateStatusBar()
{
    frmStatusBar = new TfrmStatusBar(FServices, laStatusBar);
    laStatusBar->layout()->addWidget(frmStatusBar);
    // The bar gets a pointer to the global, which FormCreate fills only later through
    // GetSystemInfo. The global lives longer than the window, so the pointer stays valid.
    frmStatusBar->SetSystemInfo(&SystemInfo);
    frmStatusBar->OnGetFileFolderPath = Guarded([this](const TFile& AFile) { return GetFileRecordLocation(AFile); });
}

void TfMain::UpdateStatusIcon()
{
    Guarded([&] {
        TDriveModelService* Model = FServices.DriveModel;
        // During an analysis or a recovery the icon is left as it is; the job's own display owns
        // the bar then.
        if (frmStatusBar && !(Model && (Model->IsAnalysing() || Model->IsRecovering()))) {
            const std::vector<int64_t> Selected = FFileList ? FFileList->SelectedItems() : std::vector<int64_t>();
            TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr;
            // The first match decides: a single selected item, then the search icon over search
            // results, then the icon of the tree's node. With three files selected in a folder the
            // folder's icon appears; -1 is passed when nothing fits.
            int32_t Icon = -1;
            if (Selected.size() == 1 && FFileList && Selected.front() >= 0 && Selected.front() <= INT32_MAX)
                Icon = FFileList->GetImageIndex(static_cast<int32_t>(Selected.front()));
            else if (ViewCategory == vcSearchResults)
                Icon = StandardIcons.Search;
            else if (Node)
                Icon = Node->ImageIndex();
            frmStatusBar->ChangeIcon(Icon);
        }
    })();
    if (OnUpdateStatusIcon)
        OnUpdateStatusIcon();
}

TStatusBarSnapshot TfMain::GetStatusBarSnapshot()
{
    // What the status bar depends on is collected here, and StatusBarCase decides from these
    // values without asking the window. The choice can thus be followed, and tried out, with a
    // snapshot alone.
    TStatusBarSnapshot S;
    if (TDriveModelService* Model = FServices.DriveModel) {
        S.Files = &Model->Files();
        S.IsAnalysing = Model->IsAnalysing();
        S.IsRecovering = Model->IsRecovering();
        S.CurrentDrive = Model->Drives().Current();
    }
    S.ListKind = ViewCategory;
    if (FFileList) {
        S.Selected = FFileList->SelectedItems();
        S.ListCount = FFileList->Count();
    }
    if (TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr) {
        S.HasNode = true;
        S.NodeTag = Node->Tag();
        S.NodeCaption = Node->Text().toStdString();
        S.NodeChildCount = Node->Count();
        S.NodeDeleted = Node->ImageIndex() == StandardIcons.FolderDeleted;
    }
    S.SearchText = FSearchText;
    S.AnalysingDrive = FAnalysingDriveNumber;
    return S;
}

TStatusBarCase TfMain::StatusBarCase(const TStatusBarSnapshot& S)
{
    TStatusBarCase Result;
    // The order of the tests is the order of importance: a recovery hides everything else, an
    // analysis everything but search results, then come the selection and last the tree's node.
    if (S.IsRecovering) {
        Result.Fill = sfRecovering;
        return Result;
    }
    const bool Search = S.ListKind == vcSearchResults;
    if (S.IsAnalysing && !Search) {
        Result.Fill = sfAnalysing;
        // The drive being analysed is preferred, since the user may have moved to another one. The
        // current drive is used when no number was recorded.
        Result.Drives = {S.AnalysingDrive >= 0 ? S.AnalysingDrive : S.CurrentDrive};
        return Result;
    }
    // Search results without a selection show the search text and the number of hits. As soon as
    // something is selected, the cases below describe the selection.
    if (Search && S.Selected.empty()) {
        Result.Fill = sfSearchResults;
        Result.Text = S.SearchText;
        Result.Count = S.ListCount;
        return Result;
    }
    if (!S.Selected.empty()) {
        // Below a group node other than the custom folders the selected items are root entries, so
        // they are translated into drive numbers. Search results are excluded, because the tree's
        // node says nothing about what they contain.
        if (S.HasNode && S.NodeTag < 0 && S.NodeTag != cGroupCustomFolders && !Search) {
            Result.Fill = sfDrives;
            for (const int64_t Item : S.Selected)
                if (S.Files && !S.Files->IsWrongNumber(Item))
                    if (const TFile* File = S.Files->File(Item))
                        Result.Drives.push_back(File->FileInfo.aDriveNumber);
        } else if (S.Selected.size() >= 2 && S.ListCount > TfrmStatusBar::cFullSummaryLimit) {
            // In a long list only the number of selected items is given, and no summary of them.
            // The limit is compared with the length of the whole list and not with the selection,
            // and a single item still gets its full description.
            Result.Fill = sfSelectedCount;
            Result.Count = static_cast<int64_t>(S.Selected.size());
        } else if (S.ListKind == vcSubDrives) {
            Result.Fill = sfSubDrives;
            Result.Files = S.Selected;
        } else {
            Result.Fill = sfFiles;
            Result.Files = S.Selected;
            Result.ParentDeleted = S.NodeDeleted;
        }
        return Result;
    }
    // With neither a selection nor a node the result keeps its default, and ApplyStatusBarCase
    // then leaves the bar empty.
    if (!S.HasNode)
        return Result;
    if (S.NodeTag < 0) {
        // The computer's group has a text of its own kind. Other groups show their caption with
        // the number of nodes below them.
        Result.Fill = S.NodeTag == cGroupMyComputer ? sfMyComputer : sfRootElement;
        Result.Text = S.NodeCaption;
        if (Result.Fill == sfRootElement)
            Result.Count = S.NodeChildCount;
    } else if (S.Files && S.Files->IsRootDir(S.NodeTag)) {
        // The current drive is used, because DoFoldersChange set it from this node when the folder
        // was opened.
        Result.Fill = sfDrives;
        Result.Drives = {S.CurrentDrive};
    } else {
        Result.Fill = sfFiles;
        Result.Files = {S.NodeTag};
        Result.ParentDeleted = S.NodeDeleted;
        // The length of the list is passed on only here, where the folder itself is described. For
        // a selection Count keeps its default.
        Result.Count = S.ListCount;
    }
    return Result;
}

void TfMain::ApplyStatusBarCase(const TStatusBarCase& ACase)
{
    // The bar must exist at this point; UpdateStatusBar tests the pointer before it calls.
    TfrmStatusBar& Bar = *frmStatusBar;
    // These three cases return before ClearItems: their fill methods are called on the bar as it
    // stands. The remaining cases start from an emptied bar, and a case without a fill leaves it
    // empty.
    switch (ACase.Fill) {
    case sfRecovering:
        Bar.FillRecovering();
        return;
    case sfAnalysing:
        Bar.FillAnalysing(ACase.Drives.empty() ? -1 : ACase.Drives.front());
        return;
    case sfSearchResults:
        Bar.FillSearchResults(ACase.Text, ACase.Count);
        return;
    default:
        break;
    }
    Bar.ClearItems();
    switch (ACase.Fill) {
    case sfDrives:
        Bar.FillDrives(ACase.Drives);
        break;
    case sfSelectedCount:
        // This overload takes only a number, for selections that are not summarised. The case
        // sfFiles passes the files themselves.
        Bar.FillFiles(ACase.Count);
        break;
    case sfSubDrives:
        Bar.FillSubDrives(ACase.Files);
        break;
    case sfFiles:
        Bar.FillFiles(ACase.Files, ACase.ParentDeleted, ACase.Count);
        break;
    case sfMyComputer:
        Bar.FillMyComputer(ACase.Text);
        break;
    case sfRootElement:
        Bar.FillRootElement(ACase.Text, ACase.Count);
        break;
    default:
        break;
    }
}

void TfMain::UpdateStatusBar()
{
    Guarded([&] {
        if (frmStatusBar)
            ApplyStatusBarCase(StatusBarCase(GetStatusBarSnapshot()));
    })();
    if (OnUpdateStatusBar)
        OnUpdateStatusBar();
}

// ---------------------------------------------------------------------------------------------
// The commands of the category "Main"
// ---------------------------------------------------------------------------------------------

namespace {

// The modal bracket: the preview's work resumes however the dialog ends.
class TModalBracket
{
public:
    TModalBracket(TfMain& AForm, bool APreview = true, bool AThumbnails = true) : FForm(AForm)
    {
        FForm.BeforeModalForm(APreview, AThumbnails);
    }
    ~TModalBracket() { FForm.AfterModalForm(); }
    // A copy would run AfterModalForm a second time and resume the preview while the dialog is
    // still open.
    TModalBracket(const TModalBracket&) = delete;
    TModalBracket& operator=(const TModalBracket&) = delete;

private:
    TfMain& FForm;
};

} // namespace

std::string TfMain::GetFileRecordLocation(const TFile& AFile)
{
    try {
        TFoldersService* Folders = FoldersService();
        if (!FServices.DriveModel || !Folders)
            return {};
        TFilesService& Files = FServices.DriveModel->Files();
        const int32_t Drive = AFile.FileInfo.aDriveNumber;
        // The path begins with the drive's node in the tree. A drive without a node gives an empty
        // result, which the callers test before they navigate.
        TTreeViewItem* Root = Folders->GetDriveRootItem(Drive);
        if (!Root)
            return {};
        // The names of the folders above the file, up to its drive's root; a walk no longer than
        // the list, so that a loop in the parent links ends.
        std::vector<std::string> Names;
        // Folders are linked by cluster numbers: a file's ParentCluster equals the FirstCluster of
        // the folder it lies in. With parent 40 the walk finds folder b with first cluster 40 and
        // parent 12, then folder a with first cluster 12, and so on up to cRootCluster.
        int64_t Parent = AFile.ParentCluster;
        const int64_t Count = Files.FileCount();
        for (int64_t Step = 0; Step < Count && Parent != cRootCluster; ++Step) {
            const TFile* Found = nullptr;
            // The whole list is searched for each level, so the cost grows with the depth times
            // the number of files. The drive is compared too, since cluster numbers repeat between
            // drives, and the root entry is left out because the tree's path already stands for
            // it.
            for (int64_t I = 0; I < Count && !Found; ++I)
                if (const TFile* File = Files.File(I); File && File->FileInfo.blnFolder &&
                                                       File->FileInfo.aDriveNumber == Drive &&
                                                       File->FileInfo.FirstCluster == Parent && !Files.IsRootDir(I))
                    Found = File;
            // A missing parent ends the walk. The folders found so far are then placed directly
            // below the drive's root.
            if (!Found)
                break;
            Names.push_back(Found->FileInfo.strName);
            Parent = Found->ParentCluster;
        }
        std::filesystem::path Path(GetTreeItemPath(Root, false));
        // The names were gathered from the file upwards and are appended in reverse: b, a becomes
        // root/a/b. The file's own name is not included, so actOpenExecute adds it.
        for (auto Name = Names.rbegin(); Name != Names.rend(); ++Name)
            Path /= *Name;
        return Path.string();
    } catch (...) {
        return {};
    }
}

TAnalysisService* TfMain::AnalysisService() const
{
    return FServices.DriveModel ? FServices.DriveModel->Analysis() : nullptr;
}

void TfMain::actMasterExecute()
{
    // Without a node the wizard lets the user choose a drive or a folder, and OpenAnalyseMaster
    // selects that choice in the tree afterwards.
    OpenAnalyseMaster(nullptr, false);
    ShowWhereBar(true);
}

void TfMain::actRaidConstructorExecute()
{
    if (!FServices.RaidMaster)
        return;
    {
        // The block ends the bracket before the action states are worked out, so that they
        // describe the window after the dialog.
        TModalBracket Bracket(*this);
        FServices.RaidMaster->ShowRaidMaster(-1);
    }
    UpdateActions();
}

// The files are passed as a function and not as a finished list, so the tree of files is put
// together when the wizard asks for it. The function captures the window, which has to outlive the
// wizard.
void TfMain::RunRecovery(TOnGetRecoveryFiles AOnGetFiles, bool AUpdateActions)
{
    if (!FServices.Wizards)
        return;
    SetRecovering(true);
    // Locals are undone in reverse order: the bracket closes first and the preview resumes, then
    // the recovering flag is cleared, which updates actions, icon and status bar again.
    TScopeGuard Recovering([this] { SetRecovering(false); });
    TModalBracket Bracket(*this);
    // A failing wizard ends the command quietly; the brackets close either way.
    Guarded([&] { FServices.Wizards->ShowRecoveryMaster(std::move(AOnGetFiles)); })();
    if (AUpdateActions)
        UpdateActions();
}

void TfMain::actRecoveryExecute()
{
    RunRecovery([this] { return GetSelectedRecoveryFiles(); }, true);
}

void TfMain::actFoldersRecoveryExecute()
{
    RunRecovery([this] { return GetFolderRecoveryFiles(); }, false);
}

void TfMain::actRecoveryFromListExecute()
{
    // The command has a shortcut, so it tests for itself that the list is shown before it recovers
    // files the user cannot see.
    if (!RecoveryListIsOn)
        return;
    RunRecovery([this] { return GetRecoveryListFiles(); }, false);
}

void TfMain::actAddToRecoveryListExecute()
{
    if (!FFileList || !frmRecoveryList)
        return;
    const std::vector<int64_t> Selected = FFileList->SelectedItems();
    if (Selected.empty())
        return;
    std::vector<int32_t> Files;
    Files.reserve(Selected.size());
    // The recovery list takes 32-bit numbers, so items outside that range are left out instead of
    // being cut off.
    for (const int64_t Item : Selected)
        if (Item >= 0 && Item <= INT32_MAX)
            Files.push_back(static_cast<int32_t>(Item));
    // Whether all items are deleted is known only to the window's own list frame. When another
    // list is in use, the files are added as not deleted.
    frmRecoveryList->AddFiles(Files, frmFileList && FFileList == frmFileList && frmFileList->AllDeleted());
    // Adding files opens the list when it is hidden, by the same command as the menu, so the user
    // sees where they went.
    if (!RecoveryListIsOn)
        actRecoveryList->trigger();
    UpdateActions();
}

void TfMain::actOpenExecute()
{
    if (!FFileList || !FServices.DriveModel || !FFolderList)
        return;
    const std::vector<int64_t> Selected = FFileList->SelectedItems();
    if (Selected.empty())
        return;
    TFilesService& Files = FServices.DriveModel->Files();
    // With several items selected only the first one is opened, and only if it is a folder.
    const int64_t Item = Selected.front();
    const TFile* File = Files.IsWrongNumber(Item) ? nullptr : Files.File(Item);
    if (!File || !File->FileInfo.blnFolder)
        return;
    // A folder among search results can lie anywhere and need not have a node in the tree yet. It
    // is therefore reached by its path, made of its location and its name.
    if (ViewCategory == vcSearchResults) {
        const std::string Location = GetFileRecordLocation(*File);
        if (!Location.empty())
            FFolderList->SetNavPath(
                (std::filesystem::path(Location) / std::filesystem::path(File->FileInfo.strName)).string());
        return;
    }
    TTreeViewItem* Node = FFolderList->Selected();
    // The children of the current node are filled in first, since Analyse can only open a folder
    // that has a node, and the item in the list is one of these children.
    if (Node && Node->ParentItem() && Node->Tag() >= 0)
        if (TFoldersService* Folders = FoldersService())
            Folders->FillNodes(Node);
    Analyse(Item, false, true, false, nullptr, false);
}

void TfMain::actReopenExecute()
{
    if (!FServices.DriveModel || FServices.DriveModel->IsAnalysing() || FServices.DriveModel->IsRecovering())
        return;
    const std::vector<int64_t> Selected = FFileList ? FFileList->SelectedItems() : std::vector<int64_t>();
    // A single selected item is reopened, or the tree's node when nothing is selected. With
    // several items Target stays -1 and nothing happens; group nodes have negative tags and are
    // refused as well.
    int64_t Target = -1;
    if (Selected.size() == 1)
        Target = Selected.front();
    else if (Selected.empty())
        if (TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr)
            Target = Node->Tag();
    if (Target < 0 || FServices.DriveModel->Files().IsWrongNumber(Target))
        return;
    Analyse(Target, true, true, false, nullptr, false);
}

bool TfMain::RecoveryListHasFocus() const
{
    // isAncestorOf covers the widgets inside the region at any depth, so the focus may sit in a
    // child of the list.
    const QWidget* Focus = QApplication::focusWidget();
    return Focus && laRecoveryList && laRecoveryList->isAncestorOf(Focus);
}

// A file counts as deleted for its properties when it is, or when it lies in the deleted folder
// that the folder tree shows.
bool TfMain::IsShownDeleted(const TFile& AFile) const
{
    if (AFile.FileInfo.blnDeleted)
        return true;
    const TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr;
    return Node && Node->ImageIndex() == StandardIcons.FolderDeleted;
}

void TfMain::actHexViewerExecute()
{
    // The recovery list uses the same key for a command of its own, so the window's command does
    // nothing while the focus is in there. actPropertiesExecute has the same test.
    if (!FServices.DriveModel || !FServices.DiskTools || RecoveryListHasFocus())
        return;
    const std::vector<int64_t> Selected = FFileList ? FFileList->SelectedItems() : std::vector<int64_t>();
    // With nothing selected in the list, the command describes the node of the tree.
    if (Selected.empty()) {
        actFoldersHexViewerExecute();
        return;
    }
    TDrivesService& Drives = FServices.DriveModel->Drives();
    TFilesService& Files = FServices.DriveModel->Files();
    const int64_t Item = Selected.front();
    const TFile* File = Files.IsWrongNumber(Item) ? nullptr : Files.File(Item);
    if (!File)
        return;
    const int32_t Drive = File->FileInfo.aDriveNumber;
    if (Drives.IsWrongNumber(Drive) || Drives.NeedsFullDiskAccess(Drive))
        return;
    THexViewerInfo Info;
    Info.DriveInfo = &Drives.List()[static_cast<size_t>(Drive)];
    // A root entry stands for its drive, so the test for it comes before the one for folders.
    // Other folders have no hex view, and a file is passed with its record and location.
    if (Files.IsRootDir(Item)) {
        Info.HexViewerObject = hvoDrive;
    } else if (File->FileInfo.blnFolder) {
        return;
    } else {
        Info.HexViewerObject = hvoFile;
        Info.aFile = *File;
        Info.Location = GetFileRecordLocation(*File);
    }
    BeforeModalForm();
    TScopeGuard After([this] { AfterModalForm(); });
    FServices.DiskTools->ShowHexViewer(Info, 0);
}

void TfMain::actFoldersHexViewerExecute()
{
    if (!FServices.DriveModel || !FServices.DiskTools)
        return;
    TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr;
    TDrivesService& Drives = FServices.DriveModel->Drives();
    TFilesService& Files = FServices.DriveModel->Files();
    // The tree offers a hex view for drives only, so the node has to be the root of one.
    if (!Node || Files.IsWrongNumber(Node->Tag()) || !Files.IsRootDir(Node->Tag()))
        return;
    // The drive comes from the model's current drive, which DoFoldersChange has set from the
    // selected node.
    const int32_t Drive = Drives.Current();
    if (Drives.IsWrongNumber(Drive) || Drives.NeedsFullDiskAccess(Drive))
        return;
    THexViewerInfo Info;
    Info.HexViewerObject = hvoDrive;
    Info.DriveInfo = &Drives.List()[static_cast<size_t>(Drive)];
    BeforeModalForm();
    TScopeGuard After([this] { AfterModalForm(); });
    FServices.DiskTools->ShowHexViewer(Info, 0);
}

void TfMain::actPropertiesExecute()
{
    if (!FServices.DriveModel || RecoveryListHasFocus())
        return;
    const std::vector<int64_t> Selected = FFileList ? FFileList->SelectedItems() : std::vector<int64_t>();
    if (Selected.empty()) {
        actFoldersPropertiesExecute();
        return;
    }
    if (Selected.size() != 1)
        return;
    TDriveModelService& Model = *FServices.DriveModel;
    const int64_t Item = Selected.front();
    const TFile* File = Model.Files().IsWrongNumber(Item) ? nullptr : Model.Files().File(Item);
    if (!File || Model.Drives().IsWrongNumber(File->FileInfo.aDriveNumber))
        return;
    // False means that the dialog did not ask for an update or could not be shown, and the list is
    // left as it is.
    if (!ShowItemProperties(Item, IsShownDeleted(*File)))
        return;
    // During a job the bar is left alone, except over search results, where StatusBarCase does not
    // let the analysis text take over.
    if (ViewCategory == vcSearchResults || !(Model.IsAnalysing() || Model.IsRecovering() || Model.IsSearching()))
        UpdateStatusBar();
    RefreshFolderAndSelect(Item);
}

void TfMain::actFoldersPropertiesExecute()
{
    if (!FServices.DriveModel)
        return;
    TDriveModelService& Model = *FServices.DriveModel;
    TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr;
    if (!Node || Model.Drives().IsWrongNumber(Model.Drives().Current()))
        return;
    const int64_t Tag = Node->Tag();
    const TFile* File = Model.Files().IsWrongNumber(Tag) ? nullptr : Model.Files().File(Tag);
    // A node without a file record, such as a group, is passed as -1, and ShowItemProperties then
    // describes the system.
    if (!ShowItemProperties(File ? Tag : -1, File && IsShownDeleted(*File)))
        return;
    if (!(Model.IsAnalysing() || Model.IsRecovering() || Model.IsSearching()))
        UpdateStatusBar();
}

void TfMain::actFoldersReopenExecute()
{
    if (!FServices.DriveModel || FServices.DriveModel->IsAnalysing() || FServices.DriveModel->IsRecovering())
        return;
    TTreeViewItem* Node = FFolderList ? FFolderList->Selected() : nullptr;
    if (!Node || Node->Tag() < 0 || FServices.DriveModel->Files().IsWrongNumber(Node->Tag()))
        return;
    // The node's present state is passed as permission to expand, so a branch that was open is
    // open again after the new analysis and a closed one stays closed.
    Analyse(Node->Tag(), true, true, Node->IsExpanded(), Node, false);
}

bool TfMain::ExecAnalysisInfoDialog(bool ASave, std::string& AFileName)
{
    TAnalysisService* Analysis = AnalysisService();
    if (!Analysis)
        return false;
    QFileDialog Dialog(this);
    Dialog.setObjectName(ASave ? "sdAnalysisInfo" : "odAnalysisInfo");
    Dialog.setAcceptMode(ASave ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    Dialog.setFileMode(ASave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    Dialog.setSizeGripEnabled(true);
    QFileDialog::Options Options;
    // Run for another user through sudo or pkexec: Qt's own dialog in that user's home, never the
    // desktop portal of the session.
    uint32_t UserId = 0;
    uint32_t GroupId = 0;
    if (GetInvokingUser(UserId, GroupId)) {
        Options |= QFileDialog::DontUseNativeDialog;
        // getpwuid returns a pointer into static storage that the next call may overwrite, so the
        // home folder is copied out at once. Without an entry the dialog keeps its default folder.
        if (const passwd* Entry = getpwuid(UserId); Entry && Entry->pw_dir)
            Dialog.setDirectory(QString::fromLocal8Bit(Entry->pw_dir));
    }
    Dialog.setOptions(Options);
    const std::string Filter = ASave ? FSaveAnalysisFilter : FOpenAnalysisFilter;
    // A filter of the language files is "Text|*.ext|Text|*.*": Qt wants "Text (*.ext)" lines.
    QStringList Filters;
    // The parts are taken in pairs. "Info|*.dai|All|*.*" has four parts and gives "Info (*.dai)"
    // and "All (*.*)"; a last part without a partner is ignored.
    const QStringList Parts = ToQString(Filter).split(QLatin1Char('|'));
    for (qsizetype I = 0; I + 1 < Parts.size(); I += 2)
        Filters << QStringLiteral("%1 (%2)").arg(Parts[I], Parts[I + 1]);
    Dialog.setNameFilters(Filters);
    if (ASave) {
        // Qt appends this suffix when the user types a name without one, so the saved file also
        // matches the filter for opening.
        Dialog.setDefaultSuffix(QStringLiteral("dai"));
        Dialog.selectFile(ToQString(Analysis->GetDefaultFileName("dai")));
    }
    // The hook takes the place of exec and receives the dialog completely set up. An empty file
    // name counts as Cancel even when the hook reports success.
    if (OnExecFileDialog)
        return OnExecFileDialog(Dialog, AFileName) && !AFileName.empty();
    if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty())
        return false;
    AFileName = Dialog.selectedFiles().first().toStdString();
    return !AFileName.empty();
}

void TfMain::actSaveAnalysisInfoExecute()
{
    TAnalysisService* Analysis = AnalysisService();
    if (!Analysis)
        return;
    std::string FileName;
    bool Chosen = false;
    {
        // The bracket covers the choice of the file only; saving begins after the preview has
        // resumed.
        TModalBracket Bracket(*this);
        Chosen = ExecAnalysisInfoDialog(true, FileName);
    }
    if (Chosen)
        Analysis->Save(FileName, false);
}

void TfMain::actLoadAnalysisInfoExecute()
{
    TAnalysisService* Analysis = AnalysisService();
    if (!Analysis)
        return;
    std::string FileName;
    bool Chosen = false;
    {
        TModalBracket Bracket(*this);
        Chosen = ExecAnalysisInfoDialog(false, FileName);
    }
    // Loading brings in folders and files that the window does not show yet, so the list and the
    // actions are renewed. A cancelled or failed load changes nothing.
    if (Chosen && Analysis->Load(FileName, false)) {
        RefreshFolder();
        UpdateActions();
    }
}

void TfMain::actExitExecute()
{
    // close sends a close event, so Exit asks the same question and saves the same settings as the
    // window's own close button.
    close();
}

// ---------------------------------------------------------------------------------------------
// Disk, image and tool actions
// ---------------------------------------------------------------------------------------------

std::vector<int32_t> TfMain::GetListDriveTargets()
{
    std::vector<int32_t> Result;
    if (!FServices.DriveModel)
        return Result;
    TDriveModelService& Model = *FServices.DriveModel;
    // Outside the drive list the commands mean the current drive, whatever files are selected. In
    // the drive list they mean each selected drive; the result is empty when none is valid.
    if (ViewCategory != vcDrives) {
        if (!Model.Drives().IsWrongNumber(Model.Drives().Current()))
            Result.push_back(Model.Drives().Current());
        return Result;
    }
    for (const int64_t Item : FFileList ? FFileList->SelectedItems() : std::vector<int64_t>()) {
        const TFile* File = Model.Files().IsWrongNumber(Item) ? nullptr : Model.Files().File(Item);
        if (File && !Model.Drives().IsWrongNumber(File->FileInfo.aDriveNumber))
            Result.push_back(File->FileInfo.aDriveNumber);
    }
    return Result;
}

namespace {

// The drive of the selected folder-tree node; -1 without a node or for a node that is no file.
int32_t NodeDrive(TServices& AServices, TFolderList* AFolderList)
{
    TTreeViewItem* Node = AFolderList ? AFolderList->Selected() : nullptr;
    if (!Node || !AServices.DriveModel)
        return -1;
    TFilesService& Files = AServices.DriveModel->Files();
    const TFile* File = Files.IsWrongNumber(Node->Tag()) ? nullptr : Files.File(Node->Tag());
    return File ? File->FileInfo.aDriveNumber : -1;
}

} // namespace

void TfMain::ShowDrivesWith(int32_t ADriveNumber)
{
    Guarded([&] {
        TFoldersService* Folders = FoldersService();
        if (!Folders || !FFolderList)
            return;
        // The computer's drives; on a computer without system volumes, the group that holds the
        // drive, so that it is shown all the same.
        TTreeViewItem* Group = Folders->GetRootGroupNode(cGroupMyComputer);
        // Climbs from the drive's own node to its topmost ancestor. If the drive has no node the
        // loop does not run, and the physical drives are tried next.
        if (!Group)
            for (Group = Folders->GetDriveRootItem(ADriveNumber); Group && Group->ParentItem();)
                Group = Group->ParentItem();
        if (!Group)
            Group = Folders->GetRootGroupNode(cGroupPhysicalDrives);
        if (!Group)
            return;
        if (FFolderList->Selected() != Group)
            FFolderList->SetSelected(Group);
        // The list shows the drives before one of them is selected.
        tmrFolderListChange->stop();
        // The change timer that the selection may have started was stopped just above, so this
        // fill takes its place and the drive can be selected right after it.
        FoldersChange();
        if (FFileList)
            FFileList->SelectDrive(ADriveNumber);
    })();
}

void TfMain::actCreateImageExecute()
{
    if (!FServices.DriveModel || !FServices.DiskTools)
        return;
    const std::vector<int32_t> Drives = GetListDriveTargets();
    // One drive that may not be read yet cancels the command for the whole selection; no image is
    // made of the remaining ones.
    for (const int32_t Drive : Drives)
        if (FServices.DriveModel->Drives().NeedsFullDiskAccess(Drive))
            return;
    if (Drives.empty())
        return;
    TModalBracket Bracket(*this);
    FServices.DiskTools->ShowSaveImage(Drives);
}

void TfMain::actFoldersCreateImageExecute()
{
    const int32_t Drive = NodeDrive(FServices, FFolderList);
    // NodeDrive gives -1 when there is no drive model. Drive < 0 must therefore be tested before
    // the model is used in the same condition.
    if (!FServices.DiskTools || Drive < 0 || FServices.DriveModel->Drives().IsWrongNumber(Drive) ||
        FServices.DriveModel->Drives().NeedsFullDiskAccess(Drive))
        return;
    TModalBracket Bracket(*this);
    FServices.DiskTools->ShowSaveImage({Drive});
}

void TfMain::actMountImageExecute()
{
    if (!FServices.DriveModel || !FServices.DiskTools)
        return;
    std::vector<std::string> Names;
    {
        TModalBracket Bracket(*this);
        Names = FServices.DiskTools->ShowMountImage();
    }
    if (Names.empty())
        return;
    TDrivesService& Drives = FServices.DriveModel->Drives();
    // New drives are added at the end, so those mounted now have numbers from First upwards. The
    // search below looks only at these.
    const int32_t First = Drives.Count();
    SetCursor(crHourGlass);
    BeginUpdate();
    // Declared before the mount, so that a refused mount, too, turns painting on again and
    // restores the cursor.
    TScopeGuard End([this] {
        EndUpdate();
        SetCursor(crDefault);
    });
    if (!Drives.Mount(Names))
        return;
    // The drive added last: the last image mounted, not one of the partitions that follow it.
    int32_t Added = -1;
    // Goes backwards through the new drives and takes the first that is no part of another. If an
    // image becomes drive 4 with volumes 5 and 6, then 6 and 5 are found in the volumes of 4 and
    // passed over, and 4 is chosen. With a second image 7 it is 7.
    for (int32_t Drive = Drives.Count() - 1; Drive >= First && Added < 0; --Drive) {
        bool OfAnother = false;
        for (int32_t Other = First; Other < Drives.Count() && !OfAnother; ++Other) {
            const TDriveInfo& Info = Drives.List()[size_t(Other)];
            OfAnother = Other != Drive &&
                        (std::find(Info.Volumes.begin(), Info.Volumes.end(), Drive) != Info.Volumes.end() ||
                         std::find(Info.SubDrives.begin(), Info.SubDrives.end(), Drive) != Info.SubDrives.end());
        }
        if (!OfAnother)
            Added = Drive;
    }
    // Should each new drive belong to another one, the last drive of the list is shown instead.
    ShowDrivesWith(Added >= 0 ? Added : Drives.Count() - 1);
    UpdateActions();
    if (FFileList)
        FFileList->SetFocus();
}

void TfMain::actFoldersMountImageExecute()
{
    actMountImage->trigger();
}

namespace {

// Closes the drives through the drive list, which asks first; the tree repaints once.
void CloseDrives(TDrivesService& ADrives, TFolderList* AFolderList, std::vector<int32_t> ADriveNumbers)
{
    if (AFolderList)
        AFolderList->BeginUpdate();
    // The guard stands between BeginUpdate and EndUpdate, so a failure while closing cannot leave
    // the tree without repainting.
    Guarded([&] { ADrives.CloseDisks(ADriveNumbers); })();
    if (AFolderList)
        AFolderList->EndUpdate();
}

} // namespace

void TfMain::actUnmountImageExecute()
{
    if (!FServices.DriveModel)
        return;
    TDrivesService& Drives = FServices.DriveModel->Drives();
    // In the drive list nothing is closed without a selection. Elsewhere the command applies to
    // the current drive, as GetListDriveTargets defines it.
    if (ViewCategory == vcDrives && (!FFileList || FFileList->SelectedItems().empty()))
        return;
    std::vector<int32_t> Mounted;
    // Selected drives that are not mounted images are passed over without a message, and the
    // others are still unmounted.
    for (const int32_t Drive : GetListDriveTargets())
        if (Drives.IsMounted(Drive))
            Mounted.push_back(Drive);
    CloseDrives(Drives, FFolderList, Mounted);
}

void TfMain::actCloseDiskExecute()
{
    if (!FServices.DriveModel)
        return;
    TDrivesService& Drives = FServices.DriveModel->Drives();
    if (ViewCategory == vcDrives && (!FFileList || FFileList->SelectedItems().empty()))
        return;
    std::vector<int32_t> Closable;
    // Drives that cannot be closed are dropped from the selection, so a mixed selection closes
    // what it can.
    for (const int32_t Drive : GetListDriveTargets())
        if (Drives.CanCloseDisk(Drive))
            Closable.push_back(Drive);
    CloseDrives(Drives, FFolderList, Closable);
}

void TfMain::actFoldersCloseDiskExecute()
{
    const int32_t Drive = NodeDrive(FServices, FFolderList);
    // A drive number of 0 or more also proves that the drive model exists, since NodeDrive returns
    // -1 without it.
    if (Drive < 0 || !FServices.DriveModel->Drives().CanCloseDisk(Drive))
        return;
    CloseDrives(FServices.DriveModel->Drives(), FFolderList, {Drive});
}

namespace {

// The drive a partition command works on from the list: the current drive outside drive lists;
// in a drive list the first selected drive, or -1 (no drive) when nothing is selected.
int32_t PartitionCommandDrive(TfMain& AForm, TServices& AServices)
{
    if (ViewCategory != vcDrives)
        return AServices.DriveModel->Drives().Current();
    const std::vector<int32_t> Drives = AForm.GetListDriveTargets();
    return Drives.empty() ? -1 : Drives.front();
}

} // namespace

void TfMain::actFindPartitionsExecute()
{
    if (!FServices.DriveModel || !FServices.DiskTools)
        return;
    const int32_t Drive = PartitionCommandDrive(*this, FServices);
    int32_t Found = -1;
    // The block closes the bracket before the tree and the list are changed. A drive that cannot
    // be read yet skips the search, and Found keeps its -1.
    if (!FServices.DriveModel->Drives().NeedsFullDiskAccess(Drive)) {
        TModalBracket Bracket(*this);
        Found = FServices.DiskTools->ShowFindPartitions(Drive);
    }
    // A valid number is the drive to show. The -1 from the start is a wrong number, so a drive
    // that was refused ends in the plain refresh too.
    if (!FServices.DriveModel->Drives().IsWrongNumber(Found)) {
        ShowDrivesWith(Found);
    } else {
        RefreshFolder();
    }
}

void TfMain::actFoldersFindPartitionsExecute()
{
    if (!FServices.DriveModel || !FServices.DiskTools)
        return;
    const int32_t Drive = NodeDrive(FServices, FFolderList);
    if (Drive < 0)
        return;
    int32_t Found = -1;
    if (!FServices.DriveModel->Drives().NeedsFullDiskAccess(Drive)) {
        TModalBracket Bracket(*this);
        Found = FServices.DiskTools->ShowFindPartitions(Drive);
    }
    if (!FServices.DriveModel->Drives().IsWrongNumber(Found)) {
        ShowDrivesWith(Found);
    } else {
        RefreshFolder();
    }
}

void TfMain::actCreateVirtualPartitionExecute()
{
    if (!FServices.DriveModel || !FServices.DiskTools)
        return;
    const int32_t Drive = PartitionCommandDrive(*this, FServices);
    if (FServices.DriveModel->Drives().NeedsFullDiskAccess(Drive))
        return;
    int32_t Created = -1;
    {
        TModalBracket Bracket(*this);
        Created = FServices.DiskTools->ShowCreateVirtualPartition(Drive);
    }
    // When no partition was created, the tree and the list are left untouched.
    if (FServices.DriveModel->Drives().IsWrongNumber(Created))
        return;
    ShowDrivesWith(Created);
}

void TfMain::actFoldersCreateVirtualPartitionExecute()
{
    if (!FServices.DriveModel || !FServices.DiskTools)
        return;
    const int32_t Drive = NodeDrive(FServices, FFolderList);
    if (Drive < 0 || FServices.DriveModel->Drives().NeedsFullDiskAccess(Drive))
        return;
    int32_t Created = -1;
    {
        TModalBracket Bracket(*this);
        Created = FServices.DiskTools->ShowCreateVirtualPartition(Drive);
    }
    if (FServices.DriveModel->Drives().IsWrongNumber(Created))
        return;
    ShowDrivesWith(Created);
}

void TfMain::actPreviewFullScreenExecute()
{
    // Full screen is for the files of a folder: search results and drive lists have other
    // categories and are refused here.
    if (ViewCategory != vcFiles || !FServices.DriveModel || !FServices.Preview || !FFileList)
        return;
    const std::vector<int64_t> Selected = FFileList->SelectedItems();
    if (Selected.size() != 1)
        return;
    TFilesService& Files = FServices.DriveModel->Files();
    const TFile* File = Files.IsWrongNumber(Selected.front()) ? nullptr : Files.File(Selected.front());
    if (!File || File->FileInfo.blnFolder)
        return;
    // The first flag is false, because the preview itself must go on working in full screen; only
    // the thumbnails are paused.
    TModalBracket Bracket(*this, false, true);
    FServices.Preview->ShowPreviewFullScreen(static_cast<int32_t>(Selected.front()),
                                             [this](int32_t AFileNumber) { return GetFileLocation(AFileNumber); });
}

void TfMain::actChangeFirstClusterExecute()
{
    if (!FServices.DriveModel || !FServices.DiskTools || !FFileList)
        return;
    const std::vector<int64_t> Selected = FFileList->SelectedItems();
    if (Selected.size() != 1)
        return;
    TFilesService& Files = FServices.DriveModel->Files();
    TFile* File = Files.IsWrongNumber(Selected.front()) ? nullptr : Files.File(Selected.front());
    if (!File)
        return;
    // The dialog tells the window itself when it changed the cluster and the preview follows.
    FServices.DiskTools->ShowChangeFirstCluster(*File, false, PreviewIsOn);
}

void TfMain::actFindFileLocationExecute()
{
    if (ViewCategory != vcSearchResults || !FFileList || !FFolderList || !FServices.DriveModel)
        return;
    const std::vector<int64_t> Selected = FFileList->SelectedItems();
    if (Selected.empty())
        return;
    TFilesService& Files = FServices.DriveModel->Files();
    const int64_t Item = Selected.front();
    const TFile* File = Files.IsWrongNumber(Item) ? nullptr : Files.File(Item);
    if (!File)
        return;
    // The location is worked out while the record is at hand, before the navigation refills the
    // list. An empty one means that the drive has no node to go to.
    const std::string Location = GetFileRecordLocation(*File);
    if (Location.empty())
        return;
    FFolderList->SetNavPath(Location);
    FFileList->SetSelectedItems({Item});
    FFileList->SetFocus();
}

// ---------------------------------------------------------------------------------------------
// Help, engineer and other actions
// ---------------------------------------------------------------------------------------------

void TfMain::OpenLink(const std::string& AURL)
{
    Guarded([&] {
        // Help, feedback, the community window and the About box open their links here, so the
        // test of the address and the trimming are in one place. A refused address is ignored
        // without a message.
        if (OnOpenURL && IsOpenableURL(AURL))
            OnOpenURL(TrimText(AURL));
    })();
}

void TfMain::actHelpExecute()
{
    OpenLink(GetHelpURL(""));
}

void TfMain::actFeedbackExecute()
{
    OpenLink(GetSupportURL());
}

void TfMain::actCommunityExecute()
{
    TModalBracket Bracket(*this);
    ShowCommunity([this](const std::string& AURL) { OpenLink(AURL); });
}

void TfMain::actAboutExecute()
{
    // The preview keeps working behind the About box.
    ShowAbout([this](const std::string& AURL) { OpenLink(AURL); });
}

TTreeViewItem* TfMain::GetLostAndFoundNode()
{
    // The two searches differ only in the test they apply, which is passed as a pointer to a
    // method of the file service.
    return GetSpecialFolderNode(&TFilesService::IsLostAndFound);
}

TTreeViewItem* TfMain::GetDeepAnalyseNode()
{
    return GetSpecialFolderNode(&TFilesService::IsDeepAnalyse);
}

TTreeViewItem* TfMain::GetSpecialFolderNode(bool (TFilesService::*AIsSpecial)(int64_t))
{
    return Guarded([&]() -> TTreeViewItem* {
        TFoldersService* Folders = FoldersService();
        if (!Folders || !FServices.DriveModel)
            return nullptr;
        TDrivesService& Drives = FServices.DriveModel->Drives();
        TFilesService& Files = FServices.DriveModel->Files();
        auto Find = [&](int32_t ADrive) -> TTreeViewItem* {
            // Only the direct children of a drive's root are looked at, since the special folders
            // are expected there. A drive without a node gives null.
            TTreeViewItem* Root = Folders->GetDriveRootItem(ADrive);
            for (TTreeViewItem* Child = Root ? Root->GetFirstChild() : nullptr; Child; Child = Child->GetNextSibling())
                if (Child->Tag() >= 0 && (Files.*AIsSpecial)(Child->Tag()))
                    return Child;
            return nullptr;
        };
        const int32_t Current = Drives.Current();
        if (TTreeViewItem* Node = Find(Current))
            return Node;
        // If the current drive has been analysed and has no such folder, the answer is null. The
        // folder of another drive would mislead the user here; other drives are searched only
        // while the current one has no analysis.
        if (!Drives.IsWrongNumber(Current) && Drives.List()[size_t(Current)].Analysed != aiNone)
            return nullptr;
        for (int32_t Drive = 0; Drive < Drives.Count(); ++Drive)
            if (Drive != Current)
                if (TTreeViewItem* Node = Find(Drive))
                    return Node;
        return nullptr;
    })();
}

void TfMain::actWhereExecute()
{
    // The starting value has no case of its own below, so closing the dialog without a choice does
    // nothing further.
    TWhereType Choice = wtFolders;
    {
        TModalBracket Bracket(*this);
        const bool Searching = FServices.DriveModel && FServices.DriveModel->IsSearching();
        Choice = ShowWhere(GetLostAndFoundNode() != nullptr, true, false, actFindFile->isEnabled() && !Searching);
    }
    // The dialog's box may have changed the setting: the bar follows it.
    actWhereBar->setChecked(!MainWhereBar);
    actWhereBar->trigger();
    switch (Choice) {
    case wtLostAndFound:
        // The node is looked up again and not kept from before the dialog, because the tree may
        // have changed while the dialog was open.
        if (TTreeViewItem* Node = GetLostAndFoundNode()) {
            FFolderList->SetSelected(Node);
            ProcessMessages(true);
        }
        break;
    case wtFullAnalyse: {
        if (!FServices.DriveModel || !FFolderList)
            break;
        TFoldersService* Folders = FoldersService();
        TDrivesService& Drives = FServices.DriveModel->Drives();
        const int32_t Current = Drives.Current();
        TTreeViewItem* Root = Folders ? Folders->GetDriveRootItem(Current) : nullptr;
        // The current drive's root is preferred. Another drive is taken only when the current one
        // is not valid or not analysed, and then it is the first that has a node.
        if (!Root && Folders && (Drives.IsWrongNumber(Current) || Drives.List()[size_t(Current)].Analysed == aiNone))
            for (int32_t Drive = 0; Drive < Drives.Count() && !Root; ++Drive)
                if (Drive != Current)
                    Root = Folders->GetDriveRootItem(Drive);
        if (!Root)
            break;
        FFolderList->SetSelected(Root);
        ProcessMessages(true);
        TDriveModelService& Model = *FServices.DriveModel;
        // The selection is read again after the events have been handled, as they can have moved
        // it or removed the node.
        TTreeViewItem* Selected = FFolderList->Selected();
        // The drive is opened anew with the full analysis offered. Without the reopen flag Analyse
        // would stop at a drive that needs no further analysis and just show its contents.
        if (!Model.IsAnalysing() && !Model.IsRecovering() && Selected && !Model.Files().IsWrongNumber(Selected->Tag()))
            Analyse(Selected->Tag(), true, true, false, nullptr, true);
        break;
    }
    case wtFindFile:
        actFindFile->trigger();
        break;
    default:
        break;
    }
}

int32_t TfMain::AddCustomFolderNode(const std::string& APath)
{
    try {
        TFoldersService* Folders = FoldersService();
        TTreeViewItem* Group = Folders ? Folders->GetRootGroupNode(cGroupCustomFolders) : nullptr;
        if (!Group)
            return -1;
        const int32_t Result = Folders->AddCustomFolder(Group, APath, cftFolder, -1, "", -1);
        // The group lists its folders in the file list, so a new entry needs a refill only when
        // the group is the selected node.
        if (FFolderList && FFolderList->Selected() == Group)
            RefreshFolder();
        return Result;
    } catch (...) {
        return -1;
    }
}

void TfMain::actAddCustomFolderExecute()
{
    const std::string Path = OnBrowseForFolder ? OnBrowseForFolder() : std::string();
    if (Path.empty())
        return;
    // -1 stands for a missing group or a failure, and the test below then ends the command before
    // the list is touched.
    const int32_t Index = AddCustomFolderNode(Path);
    TFoldersService* Folders = FoldersService();
    if (!Folders || Index < 0 || size_t(Index) >= Folders->CustomFolders().size())
        return;
    TTreeViewItem* Group = Folders->GetRootGroupNode(cGroupCustomFolders);
    if (Group && FFolderList) {
        if (FFolderList->Selected() == Group)
            RefreshFolder();
        else
            FFolderList->SetSelected(Group);
    }
    ProcessMessages(true);
    // The list is filled at once and not after the timer's delay; otherwise the new folder would
    // not be there yet when it is selected below.
    tmrFolderListChange->stop();
    FoldersChange();
    if (FFileList) {
        FFileList->SetSelectedItems({Folders->CustomFolders()[size_t(Index)].FileIndex});
        FFileList->SetFocus();
    }
}

void TfMain::actEngineerRaidWriteBlocksExecute()
{
    // The entry only opens its stride choices (miEngineerRaidWriteBlocks): the command itself
    // writes nothing.
}

void TfMain::actEngineerRaidReadBlocksExecute()
{
    if (FServices.RaidMaster)
        FServices.RaidMaster->RaidReadBlocks(GetSelectedDrive());
}

void TfMain::actEngineerRaidsInfoExecute()
{
    if (FServices.RaidMaster)
        FServices.RaidMaster->RaidShowInfo();
}

// ---------------------------------------------------------------------------------------------
// The recovery list's preview
// ---------------------------------------------------------------------------------------------

void TfMain::SetRecoveryListPreview(int32_t AFileNumber)
{
    if (!frmPreview)
        return;
    if (FServices.DriveModel && !FServices.DriveModel->Files().IsWrongNumber(AFileNumber)) {
        // The file is loaded before the panel is switched on. actPreviewExecute then finds a
        // preview of the recovery list and leaves it in place.
        frmPreview->PreviewFile(AFileNumber, true);
        if (!PreviewIsOn)
            actPreview->trigger();
    } else if (frmPreview->IsRecoveryListPreview()) {
        // Without a valid file the pane is emptied only if it shows a file of the recovery list. A
        // preview that belongs to the file list stays.
        frmPreview->ClearPreview();
    }
}

std::unique_ptr<QMainWindow> CreateMainForm(std::function<void()> AOnShown)
{
    auto Form = std::make_unique<TfMain>();
    // The window is also the context of the connection, which therefore ends with it. FormShown
    // comes with each show the program asks for, so the function can run again when a hidden
    // window is shown once more.
    if (AOnShown)
        QObject::connect(Form.get(), &TfMain::FormShown, Form.get(), std::move(AOnShown));
    return Form;
}
