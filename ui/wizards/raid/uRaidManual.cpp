/*
 * Lets the user put a RAID together by hand: parameter boxes, a list of members next to the
 * available drives, a drawn block grid and a tree of the volumes found. Boxes and members are read
 * into one state, which the rules turn into RAID records for the grid and for the search. A change
 * redraws the grid if needed, drops the old result and starts a timer, whose timeout runs the
 * search when automatic updating is on. The engine pumps messages while it reads, so a generation
 * counter decides whether a finished search still counts. PrepareInfo loads the page silently and
 * PostInfo asks for the first result.
 */
#include "uRaidManual.h"

#include "e_uDrives.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "e_uRaid.h"
#include "uComboBox.h"
#include "uFileView.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uRaidChoices.h"
#include "uRaidConfigs.h"
#include "uRaidGraphics.h"
#include "uRaidInfo.h"
#include "uRaidManualRules.h"
#include "uRaidPageTools.h"
#include "uSpinBox.h"
#include "uSplitter.h"
#include "uSystemIcons.h"
#include "uTreeView.h"

#include <QAction>
#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMenu>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The available list's sort while the program runs.
int32_t AvailableSortColumn = 0;
// The sort column and direction live outside the class, so a page created later shows the list as
// the user last sorted it.
int32_t AvailableSortDirection = 1;

QString Q(const std::string& AText)
{
    return QString::fromStdString(AText);
}

constexpr int32_t cLabelWidth = 140;
constexpr int32_t cBoxWidth = 210;
constexpr int32_t cBoxHeight = 22;
constexpr int32_t cRowSpacing = 6;
constexpr int32_t cButtonSize = 24;
// Name of the dynamic property in which the disks-in-group box keeps the member count of its last
// filling; see LoadDisksInGroup.
constexpr const char* cMembersTag = "MembersTag";

// The button takes its icon, tooltip, enabled state and click from the action, so UpdateActions
// needs to touch only the actions, and the buttons and menus follow.
QToolButton* MakeButton(QWidget* AParent, QAction* AAction)
{
    auto* Button = new QToolButton(AParent);
    Button->setDefaultAction(AAction);
    Button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    Button->setFixedSize(cButtonSize, cButtonSize);
    Button->setAutoRaise(true);
    return Button;
}

// A parameter row: its label and its box side by side.
QWidget* MakeRow(QWidget* AParent, QLabel*& ALabel, QWidget* ABox, const char* AName, const char* ACaption)
{
    // Label and box sit in a widget of their own so that a parameter can be disabled as a whole,
    // which greys the caption too. State() reads this row's enabled state to tell whether the
    // parameter applies.
    auto* Row = new QWidget(AParent);
    Row->setObjectName(QString::fromLatin1(AName));
    auto* Layout = new QHBoxLayout(Row);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);
    ALabel = new QLabel(QString::fromLatin1(ACaption), Row);
    ALabel->setFixedWidth(cLabelWidth);
    // The box is created with the page as its parent and moves into the row here, so it is
    // disabled and deleted together with the row.
    ABox->setParent(Row);
    ABox->setFixedSize(cBoxWidth, cBoxHeight);
    Layout->addWidget(ALabel);
    Layout->addWidget(ABox);
    Layout->addStretch(1);
    Row->setFixedHeight(cBoxHeight);
    return Row;
}

} // namespace

// Resets the stored values alone. A list already on the screen keeps its order until it is filled
// again or a column is clicked.
void ResetAvailableDisksSort()
{
    AvailableSortColumn = 0;
    AvailableSortDirection = 1;
}

// The order of the steps matters: buttons and menus need the actions, the lists need the menus and
// views from CreateControls, and ChangeLanguage renames columns that CreateLists has added. The
// timer exists before the boxes get their values, because a change may start it.
TfrmRaidManual::TfrmRaidManual(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName(QStringLiteral("frmRaidManual"));
    resize(876, 540);
    CreateActions();
    CreateControls();
    CreateLists();
    tmrUpdateResult = new QTimer(this);
    // Each start() begins the delay again, so a burst of changes, such as typing into the spin
    // box, leads to one update after the last of them.
    tmrUpdateResult->setSingleShot(true);
    tmrUpdateResult->setInterval(cResultDelayMs);
    connect(tmrUpdateResult, &QTimer::timeout, this, Guarded([this] { tmrUpdateResultTimer(); }));
    ChangeLanguage();
    FLoading = true;
    LoadDefaults();
    FLoading = false;
    UpdateActions();
}

// The RAID type goes first, because the lists of orders, block sizes, group widths and offsets are
// built from the type that its box shows at that moment.
void TfrmRaidManual::LoadDefaults()
{
    LoadRaidTypes(rtAuto);
    LoadBlockOrders(rboNone);
    LoadBlockSizes(-1);
    LoadDisksInGroup(0);
    LoadParityGroupOffset(false);
    LoadRotateParity(0);
    LoadBytesPerSector(512);
    LoadByteOrders(rboStandard);
}

// The timer is a child object and is deleted after this class's own members, so it is stopped
// while they still exist.
TfrmRaidManual::~TfrmRaidManual()
{
    tmrUpdateResult->stop();
}

void TfrmRaidManual::CreateActions()
{
    const auto Make = [this](const char* AText, QKeySequence AShortcut) {
        auto* Action = new QAction(QString::fromLatin1(AText), this);
        if (!AShortcut.isEmpty()) {
            Action->setShortcut(AShortcut);
            // With this context a shortcut works while the focus is in the widget that holds the
            // action, or in a child of it. That is how Ctrl+H and Alt+Return can each belong to
            // three actions without a conflict: each action is added to its own list or to the
            // tree.
            Action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        }
        return Action;
    };
    actSelectedAdd = Make("Add empty disk", QKeySequence(Qt::CTRL | Qt::Key_N));
    actSelectedRemove = Make("Remove disk", QKeySequence(Qt::Key_Delete));
    actSelectedEdit = Make("Edit disk offset/size", QKeySequence(Qt::CTRL | Qt::Key_O));
    actSelectedUp = Make("Move up", QKeySequence(Qt::ALT | Qt::Key_Up));
    actSelectedDown = Make("Move down", QKeySequence(Qt::ALT | Qt::Key_Down));
    actSelectedHexViewer = Make("Hex Viewer", QKeySequence(Qt::CTRL | Qt::Key_H));
    actSelectedProperties = Make("Properties", QKeySequence(Qt::ALT | Qt::Key_Return));
    actAvailableAdd = Make("Add disk", QKeySequence(Qt::ALT | Qt::Key_Left));
    actAvailableRemove = Make("Remove disk", QKeySequence(Qt::ALT | Qt::Key_Right));
    actAvailableHexViewer = Make("Hex Viewer", QKeySequence(Qt::CTRL | Qt::Key_H));
    actAvailableProperties = Make("Properties", QKeySequence(Qt::ALT | Qt::Key_Return));
    actResultUpdate = Make("Update", QKeySequence());
    actResultHexViewer = Make("Hex Viewer", QKeySequence(Qt::CTRL | Qt::Key_H));
    actResultProperties = Make("Properties", QKeySequence(Qt::ALT | Qt::Key_Return));
    QStyle* Style = style();
    actSelectedAdd->setIcon(Style->standardIcon(QStyle::SP_FileDialogNewFolder));
    actSelectedRemove->setIcon(Style->standardIcon(QStyle::SP_DialogDiscardButton));
    actSelectedEdit->setIcon(Style->standardIcon(QStyle::SP_FileDialogDetailedView));
    actSelectedUp->setIcon(Style->standardIcon(QStyle::SP_ArrowUp));
    actSelectedDown->setIcon(Style->standardIcon(QStyle::SP_ArrowDown));
    actAvailableAdd->setIcon(Style->standardIcon(QStyle::SP_ArrowLeft));
    actAvailableRemove->setIcon(Style->standardIcon(QStyle::SP_ArrowRight));
    actResultUpdate->setIcon(Style->standardIcon(QStyle::SP_BrowserReload));
    connect(actSelectedAdd, &QAction::triggered, this, Guarded([this] { actSelectedAddExecute(); }));
    connect(actSelectedRemove, &QAction::triggered, this, Guarded([this] { actSelectedRemoveExecute(); }));
    connect(actSelectedEdit, &QAction::triggered, this, Guarded([this] { actSelectedEditExecute(); }));
    connect(actSelectedUp, &QAction::triggered, this, Guarded([this] { actSelectedUpExecute(); }));
    connect(actSelectedDown, &QAction::triggered, this, Guarded([this] { actSelectedDownExecute(); }));
    connect(actSelectedHexViewer, &QAction::triggered, this, Guarded([this] { actSelectedHexViewerExecute(); }));
    connect(actSelectedProperties, &QAction::triggered, this, Guarded([this] { actSelectedPropertiesExecute(); }));
    connect(actAvailableAdd, &QAction::triggered, this, Guarded([this] { actAvailableAddExecute(); }));
    connect(actAvailableRemove, &QAction::triggered, this, Guarded([this] { actAvailableRemoveExecute(); }));
    connect(actAvailableHexViewer, &QAction::triggered, this, Guarded([this] { actAvailableHexViewerExecute(); }));
    connect(actAvailableProperties, &QAction::triggered, this, Guarded([this] { actAvailablePropertiesExecute(); }));
    connect(actResultUpdate, &QAction::triggered, this, Guarded([this] { actResultUpdateExecute(); }));
    connect(actResultHexViewer, &QAction::triggered, this, Guarded([this] { actResultHexViewerExecute(); }));
    connect(actResultProperties, &QAction::triggered, this, Guarded([this] { actResultPropertiesExecute(); }));
    // One shortcut serves the two lists and the tree: each of these acts where the focus is.
    for (QAction* Action :
         {actSelectedAdd, actSelectedEdit, actSelectedUp, actSelectedDown, actAvailableAdd, actAvailableRemove})
        addAction(Action);
}

// Builds the page from top to bottom: the parameter rows, a thin line, and a vertical splitter
// with the member lists above the result tree and the grid. Signals are connected at the end, so
// the starting values set on the way trigger nothing.
void TfrmRaidManual::CreateControls()
{
    auto* Root = new QVBoxLayout(this);
    Root->setContentsMargins(0, 0, 0, 0);
    Root->setSpacing(4);

    // Parameters: two columns of four rows.
    laTop = new QWidget(this);
    laTop->setObjectName(QStringLiteral("laTop"));
    laTop->setFixedHeight(108);
    auto* TopLayout = new QHBoxLayout(laTop);
    TopLayout->setContentsMargins(0, 0, 0, 0);
    auto* Left = new QVBoxLayout();
    auto* Right = new QVBoxLayout();
    Left->setSpacing(cRowSpacing);
    Right->setSpacing(cRowSpacing);
    cmbRaidType = new TComboBox(this);
    cmbBlockOrder = new TComboBox(this);
    cmbBlockSize = new TComboBox(this);
    cmbDisksInGroup = new TComboBox(this);
    cmbParityGroupOffset = new TComboBox(this);
    sbRotateParity = new TSpinBox(this);
    // LoadRotateParity clamps to the same range; the two have to be changed together.
    sbRotateParity->setRange(0, 100000);
    cmbBytesPerSector = new TComboBox(this);
    cmbByteOrder = new TComboBox(this);
    laRaidType = MakeRow(laTop, lblRaidType, cmbRaidType, "laRaidType", "RAID type:");
    laBlockOrder = MakeRow(laTop, lblBlockOrder, cmbBlockOrder, "laBlockOrder", "Block order:");
    laBlockSize = MakeRow(laTop, lblBlockSize, cmbBlockSize, "laBlockSize", "Block size:");
    laDisksInGroup = MakeRow(laTop, lblDisksInGroup, cmbDisksInGroup, "laDisksInGroup", "Disks in group:");
    laParityGroupOffset =
        MakeRow(laTop, lblParityGroupOffset, cmbParityGroupOffset, "laParityGroupOffset", "Parity group offset:");
    laRotateParity = MakeRow(laTop, lblRotateParity, sbRotateParity, "laRotateParity", "Rotate parity count:");
    laBytesPerSector = MakeRow(laTop, lblBytesPerSector, cmbBytesPerSector, "laBytesPerSector", "Bytes per sector:");
    laByteOrder = MakeRow(laTop, lblByteOrder, cmbByteOrder, "laByteOrder", "Byte order:");
    for (QWidget* Row : {laRaidType, laBlockOrder, laBlockSize, laDisksInGroup})
        Left->addWidget(Row);
    for (QWidget* Row : {laParityGroupOffset, laRotateParity, laBytesPerSector, laByteOrder})
        Right->addWidget(Row);
    Left->addStretch(1);
    Right->addStretch(1);
    TopLayout->addLayout(Left);
    TopLayout->addSpacing(24);
    TopLayout->addLayout(Right);
    TopLayout->addStretch(1);
    Root->addWidget(laTop);
    pnTop = new QFrame(this);
    pnTop->setFrameShape(QFrame::HLine);
    pnTop->setStyleSheet(QStringLiteral("color: #C3CAD5;"));
    pnTop->setAttribute(Qt::WA_TransparentForMouseEvents);
    Root->addWidget(pnTop);

    spBottom = new TSplitter(this);
    spBottom->setOrientation(Qt::Vertical);
    spBottom->SetAlign(TSplitterAlign::Bottom);
    spBottom->SetMinSize(100);
    spBottom->setHandleWidth(TSplitter::cThickness);
    Root->addWidget(spBottom, 1);

    // Members.
    auto* Disks = new QWidget(spBottom);
    auto* DisksLayout = new QVBoxLayout(Disks);
    DisksLayout->setContentsMargins(0, 0, 0, 0);
    lblRaidDisks = new QLabel(QStringLiteral("RAID disks:"), Disks);
    DisksLayout->addWidget(lblRaidDisks);
    spRaidDisks = new TSplitter(Disks);
    spRaidDisks->SetAlign(TSplitterAlign::Right);
    spRaidDisks->SetMinSize(200);
    spRaidDisks->setHandleWidth(TSplitter::cThickness);
    DisksLayout->addWidget(spRaidDisks, 1);

    auto* Selected = new QWidget(spRaidDisks);
    Selected->setObjectName(QStringLiteral("laSelected"));
    auto* SelectedLayout = new QVBoxLayout(Selected);
    SelectedLayout->setContentsMargins(0, 0, 0, 0);
    lblSelected = new QLabel(QStringLiteral("Selected disks"), Selected);
    SelectedLayout->addWidget(lblSelected);
    auto* SelectedRow = new QHBoxLayout();
    auto* SelectedButtons = new QVBoxLayout();
    SelectedButtons->setSpacing(2);
    btnSelectedAdd = MakeButton(Selected, actSelectedAdd);
    btnSelectedRemove = MakeButton(Selected, actSelectedRemove);
    btnSelectedEdit = MakeButton(Selected, actSelectedEdit);
    btnSelectedUp = MakeButton(Selected, actSelectedUp);
    btnSelectedDown = MakeButton(Selected, actSelectedDown);
    for (QToolButton* Button : {btnSelectedAdd, btnSelectedRemove, btnSelectedEdit, btnSelectedUp, btnSelectedDown})
        SelectedButtons->addWidget(Button);
    SelectedButtons->addStretch(1);
    SelectedRow->addLayout(SelectedButtons);
    fvSelected = new TFileView(Selected);
    fvSelected->setObjectName(QStringLiteral("fvSelected"));
    SelectedRow->addWidget(fvSelected, 1);
    SelectedLayout->addLayout(SelectedRow, 1);
    laSelectedOrder = new QWidget(Selected);
    auto* OrderLayout = new QHBoxLayout(laSelectedOrder);
    // 24 + 6 = 30 pixels on the left put the radio buttons under the list and not under the column
    // of tool buttons.
    OrderLayout->setContentsMargins(cButtonSize + 6, 0, 0, 0);
    rbOrderManual = new QRadioButton(QStringLiteral("Use the specified disks order"), laSelectedOrder);
    rbOrderAuto = new QRadioButton(QStringLiteral("Detect disks order automatically"), laSelectedOrder);
    // Checked before the toggled signal is connected further down, so building the page does not
    // count as a change of the layout.
    rbOrderManual->setChecked(true);
    OrderLayout->addWidget(rbOrderManual);
    OrderLayout->addWidget(rbOrderAuto);
    OrderLayout->addStretch(1);
    SelectedLayout->addWidget(laSelectedOrder);
    lblSelectedEmpty = new QLabel(QStringLiteral("Add your RAID disks here"), fvSelected);
    lblSelectedEmpty->setAlignment(Qt::AlignCenter);
    // The hint lies on top of the empty list and would swallow its clicks; this lets the mouse
    // through, so the list's popup menu still opens there.
    lblSelectedEmpty->setAttribute(Qt::WA_TransparentForMouseEvents);
    QPalette Grey = lblSelectedEmpty->palette();
    Grey.setColor(QPalette::WindowText, QColor::fromRgba(cEmptyTextColor));
    lblSelectedEmpty->setPalette(Grey);
    // The hint is a child of the list and belongs to no layout. The filter watches the list's
    // resizing and gives the label the same rectangle.
    fvSelected->installEventFilter(this);

    auto* Available = new QWidget(spRaidDisks);
    Available->setObjectName(QStringLiteral("laAvailable"));
    auto* AvailableLayout = new QVBoxLayout(Available);
    AvailableLayout->setContentsMargins(0, 0, 0, 0);
    lblAvailable = new QLabel(QStringLiteral("Available disks"), Available);
    AvailableLayout->addWidget(lblAvailable);
    auto* AvailableRow = new QHBoxLayout();
    auto* AvailableButtons = new QVBoxLayout();
    btnAvailableAdd = MakeButton(Available, actAvailableAdd);
    btnAvailableRemove = MakeButton(Available, actAvailableRemove);
    AvailableButtons->addStretch(1);
    AvailableButtons->addWidget(btnAvailableAdd);
    AvailableButtons->addWidget(btnAvailableRemove);
    AvailableButtons->addStretch(1);
    AvailableRow->addLayout(AvailableButtons);
    fvAvailable = new TFileView(Available);
    fvAvailable->setObjectName(QStringLiteral("fvAvailable"));
    AvailableRow->addWidget(fvAvailable, 1);
    AvailableLayout->addLayout(AvailableRow, 1);
    // The radio buttons' height below the member list: the available list ends with it.
    AvailableLayout->addSpacing(laSelectedOrder->sizeHint().height());
    spRaidDisks->addWidget(Selected);
    spRaidDisks->addWidget(Available);
    // QSplitter treats these numbers as weights when they do not add up to the real width, so the
    // two lists share the page at about 3 to 2.
    spRaidDisks->setSizes({520, 340});

    // Result and grid.
    laBottom = new QWidget(spBottom);
    laBottom->setObjectName(QStringLiteral("laBottom"));
    auto* BottomLayout = new QHBoxLayout(laBottom);
    BottomLayout->setContentsMargins(0, 0, 0, 0);
    spResult = new TSplitter(laBottom);
    spResult->SetAlign(TSplitterAlign::Right);
    spResult->SetMinSize(200);
    spResult->setHandleWidth(TSplitter::cThickness);
    BottomLayout->addWidget(spResult);
    auto* Result = new QWidget(spResult);
    Result->setObjectName(QStringLiteral("laResult"));
    auto* ResultLayout = new QVBoxLayout(Result);
    ResultLayout->setContentsMargins(0, 0, 0, 0);
    auto* Header = new QWidget(Result);
    auto* HeaderLayout = new QHBoxLayout(Header);
    HeaderLayout->setContentsMargins(0, 0, 0, 0);
    lblResult = new QLabel(QStringLiteral("Resulted RAID:"), Header);
    cbUpdate = new QCheckBox(QStringLiteral("Update automatically"), Header);
    btnUpdate = MakeButton(Header, actResultUpdate);
    HeaderLayout->addWidget(lblResult);
    HeaderLayout->addStretch(1);
    HeaderLayout->addWidget(cbUpdate);
    HeaderLayout->addWidget(btnUpdate);
    // The fixed height is one part of the grid's top margin further down, cButtonSize plus the
    // layout's spacing. With any other height here the grid and the tree no longer start on one
    // line.
    Header->setFixedHeight(cButtonSize);
    ResultLayout->addWidget(Header);
    tvResult = new TTreeView(Result);
    tvResult->setObjectName(QStringLiteral("tvResult"));
    tvResult->SetImages(SystemIcons);
    ResultLayout->addWidget(tvResult, 1);
    auto* Graphics = new QWidget(spResult);
    Graphics->setObjectName(QStringLiteral("laGraphics"));
    auto* GraphicsLayout = new QVBoxLayout(Graphics);
    // The grid starts at the height of the tree.
    GraphicsLayout->setContentsMargins(0, cButtonSize + ResultLayout->spacing(), 0, 0);
    frmRaidGraphics = new TfrmRaidGraphics(Graphics);
    GraphicsLayout->addWidget(frmRaidGraphics);
    spResult->addWidget(Result);
    spResult->addWidget(Graphics);
    spResult->setSizes({400, 460});
    spBottom->addWidget(Disks);
    spBottom->addWidget(laBottom);
    spBottom->setSizes({260, 140});

    // The menus hold the same actions as the tool buttons, so an entry is greyed together with its
    // button. They have to exist before CreateLists hands them to the lists.
    pmSelected = new QMenu(this);
    pmSelected->addAction(actSelectedAdd);
    pmSelected->addAction(actSelectedRemove);
    pmSelected->addAction(actSelectedEdit);
    pmSelected->addSeparator();
    pmSelected->addAction(actSelectedUp);
    pmSelected->addAction(actSelectedDown);
    pmSelected->addSeparator();
    pmSelected->addAction(actSelectedHexViewer);
    pmSelected->addAction(actSelectedProperties);
    pmAvailable = new QMenu(this);
    pmAvailable->addAction(actAvailableAdd);
    pmAvailable->addSeparator();
    pmAvailable->addAction(actAvailableHexViewer);
    pmAvailable->addAction(actAvailableProperties);
    pmResult = new QMenu(this);
    pmResult->addAction(actResultUpdate);
    pmResult->addSeparator();
    pmResult->addAction(actResultHexViewer);
    pmResult->addAction(actResultProperties);

    // The boxes' reactions; loading a box blocks its signals, so only the user's changes (and a
    // program's choice of a value) come here.
    connect(cmbRaidType, &TComboBox::Change, this, Guarded([this] { RaidTypeChange(); }));
    connect(cmbBlockOrder, &TComboBox::Change, this, Guarded([this] { BlockOrderChange(); }));
    for (TComboBox* Combo : {cmbBlockSize, cmbDisksInGroup, cmbParityGroupOffset})
        connect(Combo, &TComboBox::Change, this, Guarded([this] { LayoutChange(true); }));
    // Sector size and byte order do not move a block to another place, so these two boxes leave
    // the grid alone and ask for a new result only.
    for (TComboBox* Combo : {cmbBytesPerSector, cmbByteOrder})
        connect(Combo, &TComboBox::Change, this, Guarded([this] { LayoutChange(false); }));
    for (QRadioButton* Button : {rbOrderManual, rbOrderAuto})
        connect(Button, &QRadioButton::toggled, this, Guarded([this](bool AChecked) {
                    // Switching the pair fires toggled twice, once for the button going off and
                    // once for the one going on. Acting on the checked one alone makes that one
                    // change.
                    if (AChecked)
                        LayoutChange(false);
                }));
    // Only a change made in the box arrives here; LoadRotateParity blocks the signal while it sets
    // the value, and its callers do the refreshing themselves.
    connect(sbRotateParity, &QSpinBox::valueChanged, this, Guarded([this] {
                UpdateGraphics();
                StartUpdateResult();
            }));
    // Ticking the box asks for a result at once. Clearing it enables the Update button again and
    // does not start anything.
    connect(cbUpdate, &QCheckBox::toggled, this, Guarded([this](bool AChecked) {
                if (!FLoading)
                    UpdateActions();
                if (AChecked)
                    StartUpdateResult();
            }));

    connect(tvResult, &TTreeView::Change, this, Guarded([this] { UpdateActions(); }));
    tvResult->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tvResult, &QWidget::customContextMenuRequested, this,
            Guarded([this](const QPoint& APoint) { pmResult->popup(tvResult->viewport()->mapToGlobal(APoint)); }));
    // RAID items stay open; a folder opens only when it has entries.
    tvResult->OnCollapsing = Guarded([](TTreeView*, TTreeViewItem* AItem, bool& AAllow) {
        AAllow = AItem != nullptr && AItem->ParentItem() != nullptr;
    });
    tvResult->OnExpanding = Guarded([](TTreeView*, TTreeViewItem* AItem, bool& AAllow) {
        TTreeViewItem* First = AItem != nullptr ? AItem->GetFirstChild() : nullptr;
        // A first child without text counts as no entry, so such a folder stays closed.
        AAllow = First != nullptr && !First->Text().isEmpty();
    });
    tvResult->OnCompare = Guarded([](TTreeViewItem* A, TTreeViewItem* B) {
        return TRootEntryTree::Compare(A->Text().toStdString(), A->ImageIndex(), B->Text().toStdString(),
                                       B->ImageIndex());
    });
    for (QAction* Action : {actResultHexViewer, actResultProperties})
        tvResult->addAction(Action);
}

// An item's tag means something different in each list: in the selected list it is the member's
// index in FSelectedDisks, in the available list it is the drive number. Removing members shifts
// the indexes, so the selected list is rebuilt afterwards, while tags of the available list stay
// valid when it is filled again.
void TfrmRaidManual::CreateLists()
{
    for (TFileView* List : {fvSelected, fvAvailable}) {
        List->SetViewStyle(vsDetails);
        List->SetMultiselect(true);
        // The list's own flag may already read True while its details view hides the header:
        // going through False hands the setting on.
        List->SetShowHeader(false);
        List->SetShowHeader(true);
        List->SetShowIcons(true);
        List->SetShowGroups(false);
        List->SetShowEmptyGroups(false);
    }
    // The rows of the selected list are the members in RAID order, and sorting them by a column
    // would hide that order. The available list has no order of its own and may be sorted.
    fvSelected->SetColumnClick(false);
    fvAvailable->SetColumnClick(true);
    fvSelected->SetPopupMenu(pmSelected);
    fvAvailable->SetPopupMenu(pmAvailable);
    // The position of a column is its number in SelectedCellText and in ChangeLanguage's
    // RenameColumn calls, and the available list works the same way with AvailableCellText. A new
    // column must be added in all three places.
    fvSelected->AddColumn(260, Qt::AlignLeft, "Name");
    fvSelected->AddColumn(140, Qt::AlignLeft, "Serial number");
    fvSelected->AddColumn(100, Qt::AlignRight, "Offset (bytes)");
    fvSelected->AddColumn(120, Qt::AlignRight, "Size");
    fvAvailable->AddColumn(260, Qt::AlignLeft, "Name");
    fvAvailable->AddColumn(140, Qt::AlignLeft, "Serial number");
    fvAvailable->AddColumn(100, Qt::AlignRight, "Size");
    fvAvailable->AddColumn(80, Qt::AlignLeft, "Type");
    fvSelected->OnGetData =
        Guarded([this](int32_t ATag, int32_t AColumn, bool&) { return SelectedCellText(ATag, AColumn); });
    fvAvailable->OnGetData =
        Guarded([this](int32_t ATag, int32_t AColumn, bool&) { return AvailableCellText(ATag, AColumn); });
    fvSelected->OnGetImageIndex = Guarded([this](int32_t ATag) {
        // The list may ask for a tag that has no member any more, for instance between erasing
        // members and rebuilding the items. -1 stands for no image.
        if (ATag < 0 || ATag >= static_cast<int32_t>(FSelectedDisks.size()))
            return -1;
        const int32_t Drive = FSelectedDisks[static_cast<size_t>(ATag)].DriveNumber;
        // An empty member, or one whose drive is not in the list, gets the icon of a deleted disk
        // so that the gap in the RAID can be seen.
        return IsValidDrive(Drive) ? Drives->List[static_cast<size_t>(Drive)].DriveIcon : StandardIcons.DiskDeleted;
    });
    fvAvailable->OnGetImageIndex = Guarded(
        [this](int32_t ATag) { return IsValidDrive(ATag) ? Drives->List[static_cast<size_t>(ATag)].DriveIcon : -1; });
    fvAvailable->OnCompare = Guarded([this](int32_t A, int32_t B, bool) { return CompareAvailable(A, B); });
    fvAvailable->OnColumnClick = Guarded([this](int32_t AColumn) { AvailableColumnClick(AColumn); });
    fvSelected->OnSelChanged = Guarded([this](QObject*) { UpdateActions(); });
    fvAvailable->OnSelChanged = Guarded([this](QObject*) { UpdateActions(); });
    // Items dragged out of one list onto the other: the event comes to the list they left.
    fvAvailable->SetDragDestControls({fvSelected});
    fvSelected->SetDragDestControls({fvAvailable});
    fvAvailable->OnDragDrop = Guarded([this](QObject*, const TDragObject&, const QPointF&) { AddAvailableDisks(); });
    fvSelected->OnDragDrop = Guarded([this](QObject*, const TDragObject&, const QPointF&) { RemoveSelectedDisks(); });
    // The same remove action goes to both lists, so Delete takes the chosen members out even while
    // the focus is in the available list.
    for (QAction* Action : {actSelectedRemove, actSelectedHexViewer, actSelectedProperties})
        fvSelected->addAction(Action);
    for (QAction* Action : {actSelectedRemove, actAvailableHexViewer, actAvailableProperties})
        fvAvailable->addAction(Action);
}

// Sets every text again. It runs in the constructor and at each PrepareInfo, so a language changed
// in between shows when the page is prepared the next time.
void TfrmRaidManual::ChangeLanguage()
{
    // AHint is true for the actions that have a tool button: the buttons show an icon alone, and
    // the tooltip is where their name can be read. The viewer and properties actions appear in
    // menus, which show the text.
    const auto Caption = [](QAction* AAction, const QString& AText, bool AHint) {
        AAction->setText(AText);
        if (AHint)
            AAction->setToolTip(AText);
    };
    Caption(actSelectedAdd, LangText(Lang::RaidManual, 7, "Add empty disk"), true);
    Caption(actSelectedRemove, LangText(Lang::RaidManual, 8, "Remove disk"), true);
    Caption(actSelectedEdit, LangText(Lang::e_Raid, 27, "Edit disk offset/size"), true);
    Caption(actSelectedUp, LangText(Lang::e_Raid, 28, "Move up"), true);
    Caption(actSelectedDown, LangText(Lang::e_Raid, 29, "Move down"), true);
    Caption(actAvailableAdd, LangText(Lang::e_Controls, 35, "Add disk"), true);
    Caption(actAvailableRemove, LangText(Lang::RaidManual, 8, "Remove disk"), true);
    Caption(actResultUpdate, LangText(Lang::RaidManual, 11, "Update"), true);
    for (QAction* Action : {actSelectedHexViewer, actAvailableHexViewer, actResultHexViewer})
        Caption(Action, LangText(Lang::s_HexViewer, 0, "Hex Viewer"), false);
    for (QAction* Action : {actSelectedProperties, actAvailableProperties, actResultProperties})
        Caption(Action, LangText(Lang::e_Controls, 36, "Properties"), false);
    lblRaidType->setText(LangText(Lang::e_Raid, 17, "RAID type:"));
    lblBlockOrder->setText(LangText(Lang::e_Raid, 18, "Block order:"));
    lblBlockSize->setText(LangText(Lang::e_Raid, 19, "Block size:"));
    lblDisksInGroup->setText(LangText(Lang::e_Raid, 20, "Disks in group:"));
    lblParityGroupOffset->setText(LangText(Lang::e_Raid, 21, "Parity group offset:"));
    lblRotateParity->setText(LangText(Lang::e_Raid, 22, "Rotate parity count:"));
    lblByteOrder->setText(LangText(Lang::e_Raid, 31, "Byte order:"));
    lblBytesPerSector->setText(LangText(Lang::s_Properties, 18, "Bytes per sector:"));
    lblRaidDisks->setText(LangText(Lang::e_Raid, 24, "RAID disks:"));
    lblSelected->setText(LangText(Lang::RaidManual, 2, "Selected disks"));
    lblAvailable->setText(LangText(Lang::RaidManual, 3, "Available disks"));
    lblSelectedEmpty->setText(LangText(Lang::RaidManual, 4, "Add your RAID disks here"));
    rbOrderManual->setText(LangText(Lang::RaidManual, 5, "Use the specified disks order"));
    rbOrderAuto->setText(LangText(Lang::RaidManual, 6, "Detect disks order automatically"));
    lblResult->setText(LangText(Lang::RaidManual, 9, "Resulted RAID:"));
    cbUpdate->setText(LangText(Lang::RaidManual, 10, "Update automatically"));
    sbRotateParity->SetZeroText(LangText(Lang::e_Raid, 8, "None"));
    fvSelected->RenameColumn(0, LangPattern(Lang::s_Properties, 42, "Name"));
    fvSelected->RenameColumn(1, LangPattern(Lang::e_Raid, 25, "Serial number"));
    fvSelected->RenameColumn(
        2, FormatText("%s (%s)", {LangPattern(Lang::e_Raid, 26, "Offset"), LangPattern(Lang::e_General, 0, "bytes")}));
    fvSelected->RenameColumn(3, LangPattern(Lang::s_Properties, 43, "Size"));
    fvAvailable->RenameColumn(0, LangPattern(Lang::s_Properties, 42, "Name"));
    fvAvailable->RenameColumn(1, LangPattern(Lang::e_Raid, 25, "Serial number"));
    fvAvailable->RenameColumn(2, LangPattern(Lang::s_Properties, 43, "Size"));
    fvAvailable->RenameColumn(3, LangPattern(Lang::s_Properties, 44, "Type"));
    frmRaidGraphics->ChangeLanguage();
    // One label width for the eight parameters, the widest text's; the boxes keep theirs. The
    // radio buttons and the check box take their texts' widths through their layouts.
    int32_t Widest = 60;
    // The widest text plus 12 pixels decides, with 60 as the least: if the longest caption takes
    // 130 pixels, all eight labels become 142 wide and the boxes stay in line. This replaces the
    // width that MakeRow gave them.
    for (QLabel* Label : {lblRaidType, lblBlockOrder, lblBlockSize, lblDisksInGroup, lblParityGroupOffset,
                          lblRotateParity, lblBytesPerSector, lblByteOrder})
        Widest = std::max(Widest, Label->fontMetrics().horizontalAdvance(Label->text()) + 12);
    for (QLabel* Label : {lblRaidType, lblBlockOrder, lblBlockSize, lblDisksInGroup, lblParityGroupOffset,
                          lblRotateParity, lblBytesPerSector, lblByteOrder})
        Label->setFixedWidth(Widest);
    for (QWidget* Control : std::initializer_list<QWidget*>{rbOrderManual, rbOrderAuto, cbUpdate})
        Control->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Without a callback the page counts as active. Handlers that act on the lists or the tree ask
// this first, because a shortcut can arrive while the owner has the page switched off.
bool TfrmRaidManual::IsActive()
{
    return !OnGetIsActive || OnGetIsActive(this);
}

// Has to be asked before a member's number is used as an index into Drives->List: empty members
// carry -1, and the drive list itself may not exist.
bool TfrmRaidManual::IsValidDrive(int32_t ADriveNumber) const
{
    return Drives != nullptr && !Drives->IsWrongNumber(ADriveNumber);
}

// ---------------------------------------------------------------------------------------------
// Parameter boxes
// ---------------------------------------------------------------------------------------------

void TfrmRaidManual::FillCombo(TComboBox* ACombo, QWidget* ARow, const TRaidChoiceList& AList)
{
    // clear() and setCurrentIndex() would raise the box's change signal, and its handler would
    // reset other boxes in the middle of loading.
    const QSignalBlocker Blocker(ACombo);
    ACombo->clear();
    for (const TRaidChoice& Item : AList.Items) {
        // Only selectable entries carry a value; the others are lines of text that the user cannot
        // choose.
        if (Item.Selectable)
            AddComboValue(ACombo, Q(Item.Text), Item.Value);
        else
            ACombo->AddUnselectedItem(Q(Item.Text));
    }
    // The index counts the unselectable lines too, so it is set after all the entries are in. -1
    // leaves the box without a choice.
    ACombo->setCurrentIndex(AList.ItemIndex);
    // The sector size and byte order boxes pass no row, because UpdateActions enables those two
    // rows by the members and the type.
    if (ARow != nullptr)
        ARow->setEnabled(AList.Enabled);
}

TRaidType TfrmRaidManual::RaidType() const
{
    return static_cast<TRaidType>(ComboValue(cmbRaidType, rtAuto));
}

void TfrmRaidManual::LoadRaidTypes(TRaidType AWanted)
{
    FillCombo(cmbRaidType, laRaidType, TRaidManualRules::RaidTypes(AWanted));
}

void TfrmRaidManual::LoadBlockOrders(TRaidBlockOrder AWanted)
{
    FillCombo(cmbBlockOrder, laBlockOrder, TRaidManualRules::BlockOrders(RaidType(), AWanted));
}

void TfrmRaidManual::LoadBlockSizes(int32_t AWanted)
{
    FillCombo(cmbBlockSize, laBlockSize, TRaidManualRules::BlockSizes(RaidType(), AWanted));
}

// Fills the group widths that fit the present number of members. AWanted is a width to select, and
// 0 leaves the choice to the rules, which also get the width now shown and the member count of the
// last filling, so they can tell how the member count has changed.
void TfrmRaidManual::LoadDisksInGroup(int32_t AWanted)
{
    const TRaidType Type = RaidType();
    const bool HasGroups = Raid != nullptr && Raid->HasDisksInGroup(Type);
    laDisksInGroup->setEnabled(HasGroups);
    // Read before FillCombo empties the box. A type without groups passes 0, so a width left from
    // another type has no say.
    const int32_t Current = HasGroups ? static_cast<int32_t>(ComboValue(cmbDisksInGroup, 0)) : 0;
    // Before the first filling the property does not exist, and -1 says that no earlier member
    // count is known.
    const QVariant Tag = cmbDisksInGroup->property(cMembersTag);
    const int32_t LastMembers = Tag.isValid() ? Tag.toInt() : -1;
    const int32_t Members = static_cast<int32_t>(FSelectedDisks.size());
    FillCombo(cmbDisksInGroup, laDisksInGroup,
              TRaidManualRules::DisksInGroup(Type, Members, AWanted, Current, LastMembers));
    // Stored after the filling; stored earlier, it would replace the old count before the rules
    // could compare the two.
    cmbDisksInGroup->setProperty(cMembersTag, Members);
}

void TfrmRaidManual::LoadParityGroupOffset(bool AWanted)
{
    FillCombo(cmbParityGroupOffset, laParityGroupOffset,
              TRaidManualRules::ParityGroupOffset(RaidType(), AWanted ? 1 : 0));
}

void TfrmRaidManual::LoadRotateParity(int32_t AWanted)
{
    laRotateParity->setEnabled(TRaidManualRules::RotateEnabled(RaidType()));
    const QSignalBlocker Blocker(sbRotateParity);
    // A record may hold any number. It is brought into the spin box's range here, so 200000
    // becomes 100000 and a negative count becomes 0.
    sbRotateParity->setValue(std::clamp(AWanted, 0, 100000));
}

void TfrmRaidManual::LoadBytesPerSector(int32_t AWanted)
{
    FillCombo(cmbBytesPerSector, nullptr, TRaidManualRules::BytesPerSector(AWanted));
}

void TfrmRaidManual::LoadByteOrders(TRaidByteOrder AWanted)
{
    FillCombo(cmbByteOrder, nullptr, TRaidManualRules::ByteOrders(AWanted));
}

// Takes a snapshot of the boxes and the members, so that the rules work on plain values without
// touching a widget. The callers take a new one each time, and nothing has to be kept in step with
// the boxes.
TRaidManualState TfrmRaidManual::State() const
{
    const auto Box = [this](const QComboBox* ACombo, const QWidget* ARow) {
        TRaidManualBox Result;
        Result.HasSelection = ACombo->currentIndex() >= 0;
        Result.Value = ComboValue(ACombo, 0);
        // An index of -1 counts as the first item too, so a box without a choice gives FirstItem
        // true and HasSelection false.
        Result.FirstItem = ACombo->currentIndex() <= 0;
        // isEnabledTo(this) looks at the rows as if the page itself were enabled. With isEnabled()
        // a disabled page or window would make every parameter look as if it did not apply.
        Result.Enabled = ARow->isEnabledTo(this);
        return Result;
    };
    TRaidManualState State;
    State.RaidType = Box(cmbRaidType, laRaidType);
    State.BlockOrder = Box(cmbBlockOrder, laBlockOrder);
    State.BlockSize = Box(cmbBlockSize, laBlockSize);
    State.DisksInGroup = Box(cmbDisksInGroup, laDisksInGroup);
    State.ParityGroupOffset = Box(cmbParityGroupOffset, laParityGroupOffset);
    State.BytesPerSector = Box(cmbBytesPerSector, laBytesPerSector);
    State.ByteOrder = Box(cmbByteOrder, laByteOrder);
    State.RotateEnabled = laRotateParity->isEnabledTo(this);
    State.RotateParity = sbRotateParity->value();
    State.DiskOrderEnabled = laSelectedOrder->isEnabledTo(this);
    State.DetectDisksOrder = rbOrderAuto->isChecked();
    State.Disks = FSelectedDisks;
    return State;
}

// A failure counts as automatic mode. The button then says "Next" and UpdateResult does not
// search, so a state that cannot be judged is not treated as a complete layout.
bool TfrmRaidManual::HasAutomaticMode() const
{
    try {
        return TRaidManualRules::HasAutomaticMode(State());
    } catch (...) {
        return true;
    }
}

// Turns the snapshot into RAID records. The two flags report whether disk order and parity offset
// are left to detection. On an exception the result is empty, which UpdateGraphics takes as
// nothing new to draw.
TRaidsInfo TfrmRaidManual::GetRaidsInfo(bool& ADetectDisksOrder, bool& ADetectParityGroupOffset) const
{
    try {
        return TRaidManualRules::GetRaidsInfo(State(), ADetectDisksOrder, ADetectParityGroupOffset, [](int32_t ADrive) {
            return Drives != nullptr && Drives->IsLVM(ADrive);
        });
    } catch (...) {
        return {};
    }
}

// The choices in the other boxes depend on the type, so they are filled again with their defaults
// before anything reads the state. The button text, the grid and the result come after that and
// see the new type with matching parameters.
void TfrmRaidManual::RaidTypeChange()
{
    Guarded([&] {
        LoadBlockOrders(rboNone);
        LoadBlockSizes(-1);
        LoadDisksInGroup(0);
        LoadParityGroupOffset(false);
        LoadRotateParity(0);
        UpdateActions();
        UpdateNextEnabled();
        UpdateNextText();
        UpdateGraphics();
        StartUpdateResult();
    })();
}

void TfrmRaidManual::BlockOrderChange()
{
    try {
        // While this is set, StartUpdateResult does nothing, so the change of the rotation below
        // cannot start an update of its own. The catch block clears it as well; left set, it would
        // block all later results.
        FUpdating = true;
        // The HP order starts with a rotation of 16 and any other order with 0, which also removes
        // a 16 left over from a change away from HP.
        LoadRotateParity(ComboValue(cmbBlockOrder, rboNone) == rboHP ? 16 : 0);
        FUpdating = false;
        UpdateNextText();
        UpdateGraphics();
        StartUpdateResult();
    } catch (...) {
        FUpdating = false;
    }
}

// Common end of the changes that do not reset other boxes. AGraphics is false for parameters that
// leave the drawn blocks where they are.
void TfrmRaidManual::LayoutChange(bool AGraphics)
{
    Guarded([&] {
        UpdateNextText();
        if (AGraphics)
            UpdateGraphics();
        StartUpdateResult();
    })();
}

// One member with a drive is enough to go on. Empty members have number -1, so a list made of
// "Missing disk" entries alone keeps the button off.
void TfrmRaidManual::UpdateNextEnabled()
{
    const bool Enabled = std::any_of(FSelectedDisks.begin(), FSelectedDisks.end(),
                                     [](const TRaidDisk& ADisk) { return ADisk.DriveNumber >= 0; });
    if (OnSetNextEnabled)
        OnSetNextEnabled(this, Enabled);
}

// The text tells what the button will do: with something left to detect it leads on to another
// step, and with a complete layout it adds the RAID.
void TfrmRaidManual::UpdateNextText()
{
    if (!OnSetNextText)
        return;
    if (HasAutomaticMode())
        OnSetNextText(this, LangPattern(Lang::e_Controls, 18, "Next") + " >");
    else
        OnSetNextText(this, LangPattern(Lang::e_Controls, 35, "Add"));
}

// The grid shows the first record, even when the state gives several. If there is no record, the
// grid keeps its last drawing.
void TfrmRaidManual::UpdateGraphics()
{
    Guarded([&] {
        bool DetectOrder = false, DetectOffset = false;
        const TRaidsInfo Records = GetRaidsInfo(DetectOrder, DetectOffset);
        if (!Records.empty())
            frmRaidGraphics->UpdateTable(&Records.front());
    })();
}

// Works out every enabled state from the present lists, boxes and result, without remembering
// earlier ones. It can therefore be called at any time, and has to be called after each change of
// a selection, the members or the result.
void TfrmRaidManual::UpdateActions()
{
    Guarded([&] {
        const std::vector<int32_t> Selected = fvSelected->SelectedItems();
        // The selection need not come in row order, and the two move actions look at its lowest
        // and highest index. With four members and {3, 1} chosen, 1 > 0 allows moving up, while 3
        // < 3 fails and blocks moving down.
        std::vector<int32_t> Sorted = Selected;
        std::sort(Sorted.begin(), Sorted.end());
        const int32_t Members = static_cast<int32_t>(FSelectedDisks.size());
        const bool One = Selected.size() == 1;
        // The index is checked against the members before it is used, because the list's items and
        // FSelectedDisks are not changed in the same moment. A single empty member passes as One
        // but not as OneWithDrive: it can be edited but not opened.
        const bool OneWithDrive = One && Selected[0] >= 0 && Selected[0] < Members &&
                                  IsValidDrive(FSelectedDisks[static_cast<size_t>(Selected[0])].DriveNumber);
        actSelectedAdd->setEnabled(true);
        actSelectedRemove->setEnabled(!Selected.empty());
        actSelectedEdit->setEnabled(One);
        actSelectedUp->setEnabled(!Sorted.empty() && Sorted.front() > 0);
        actSelectedDown->setEnabled(!Sorted.empty() && Sorted.back() < Members - 1);
        actSelectedHexViewer->setEnabled(OneWithDrive);
        actSelectedProperties->setEnabled(OneWithDrive);
        const std::vector<int32_t> Available = fvAvailable->SelectedItems();
        actAvailableAdd->setEnabled(!Available.empty());
        // This button sits beside the available list but takes members out, so it follows the
        // selection of the other list.
        actAvailableRemove->setEnabled(!Selected.empty());
        const bool OneAvailable = Available.size() == 1 && IsValidDrive(Available[0]);
        actAvailableHexViewer->setEnabled(OneAvailable);
        actAvailableProperties->setEnabled(OneAvailable);
        // Update by hand makes sense only while automatic updating is off, and not during a
        // running search, which UpdateResult would refuse to start again.
        actResultUpdate->setEnabled(!cbUpdate->isChecked() && !FResultUpdating);
        int32_t R = -1, V = -1;
        const bool DriveItem = ResultItemTarget(tvResult->Selected(), R, V);
        actResultHexViewer->setEnabled(DriveItem);
        actResultProperties->setEnabled(DriveItem);
        lblSelectedEmpty->setVisible(Members == 0);
        laSelectedOrder->setEnabled(Members > 1);
        // The two rows open once there is a member or a type other than the first entry. On an
        // untouched page they stay grey.
        const bool Rows = Members > 0 || cmbRaidType->currentIndex() > 0;
        laBytesPerSector->setEnabled(Rows);
        laByteOrder->setEnabled(Rows);
    })();
}

void TfrmRaidManual::ApplyLayoutRule()
{
    // The bottom block leaves the member lists at least 250 pixels.
    const int32_t Limit = std::max(100, height() - laTop->height() - 250);
    // At a height of 540 with the 108 pixel parameter block this gives 540 - 108 - 250 = 182. On a
    // low page the result would shrink to nothing or go negative, so 100 is the least: at a height
    // of 400 it is 100 and not 42.
    laBottom->setMaximumHeight(Limit);
}

void TfrmRaidManual::resizeEvent(QResizeEvent* AEvent)
{
    QWidget::resizeEvent(AEvent);
    ApplyLayoutRule();
}

bool TfrmRaidManual::eventFilter(QObject* AWatched, QEvent* AEvent)
{
    if (AWatched == fvSelected && AEvent->type() == QEvent::Resize)
        lblSelectedEmpty->setGeometry(fvSelected->rect());
    // The event is passed on in either case; the filter only watches, and the list still has to
    // handle its own resizing.
    return QWidget::eventFilter(AWatched, AEvent);
}

void TfrmRaidManual::hideEvent(QHideEvent* AEvent)
{
    QWidget::hideEvent(AEvent);
    // Leaving the page drops the result; a minimised window keeps it.
    if (!AEvent->spontaneous()) {
        // StopResultUpdate does something only while a search runs, so ClearResult follows for a
        // result that is already finished. The actions come last, since the tree no longer has a
        // selected item.
        StopResultUpdate();
        ClearResult();
        UpdateActions();
    }
}

// ---------------------------------------------------------------------------------------------
// The page
// ---------------------------------------------------------------------------------------------

void TfrmRaidManual::PrepareInfo(const TRaidInfo* ARaidInfo)
{
    // An update that the pump let this call in on ends without touching what is cleared here.
    StopResultUpdate();
    // A copy is made before the lists are cleared, so the loading does not depend on what happens
    // to the caller's record meanwhile.
    const TRaidInfo Info = ARaidInfo != nullptr ? *ARaidInfo : TRaidInfo();
    // Holds back StartUpdateResult until the page is loaded; otherwise each added member would
    // clear the result and start the timer.
    FLoading = true;
    Guarded([&] {
        ChangeLanguage();
        ApplyLayoutRule();
        fvSelected->ClearItems();
        ClearResult();
        // Emptied before FillDisks, which leaves out drives that are already members. The other
        // way round, the old members would be missing from the available list.
        FSelectedDisks.clear();
        FillDisks();
        if (ARaidInfo != nullptr) {
            fvAvailable->BeginUpdate();
            // While the selected list is updating, AddDisk skips its own refresh, so the list and
            // the boxes are brought up to date once and not for every member.
            fvSelected->BeginUpdate();
            for (const TRaidDisk& Disk : Info.Disks) {
                // Read again for each disk, because a drive found here is deleted from the list
                // below. If a record names drive 2 twice, the first entry takes it and the second
                // no longer finds it, and becomes an empty member.
                const std::vector<int32_t> Offered = fvAvailable->Items();
                if (std::find(Offered.begin(), Offered.end(), Disk.DriveNumber) != Offered.end()) {
                    AddDisk(Disk.DriveNumber, Disk.Offset, Disk.Size);
                    fvAvailable->DeleteItems({Disk.DriveNumber});
                } else {
                    // Missing, not offered or named twice: an empty member that keeps its place.
                    AddDisk(-1, Disk.Offset, Disk.Size);
                }
            }
            fvSelected->EndUpdate();
            fvAvailable->EndUpdate();
            fvSelected->Update();
            fvAvailable->Update();
            // The members are in place and the type is set before the other boxes are loaded: the
            // group widths depend on both, the remaining lists on the type.
            LoadRaidTypes(Info.RaidType);
            LoadBlockOrders(Info.BlockOrder);
            LoadBlockSizes(Info.BlockSize);
            LoadDisksInGroup(Info.DisksInGroup);
            LoadParityGroupOffset(Info.ParityGroupOffset);
            LoadRotateParity(Info.RotateParity);
            LoadBytesPerSector(Info.BytesPerSector);
            LoadByteOrders(Info.ByteOrder);
        } else {
            fvSelected->Update();
            LoadDefaults();
        }
        {
            // Both buttons are blocked, because checking one unchecks the other, and each of them
            // would report the change.
            const QSignalBlocker Blocker(rbOrderManual);
            const QSignalBlocker AutoBlocker(rbOrderAuto);
            rbOrderManual->setChecked(true);
        }
        UpdateActions();
        UpdateGraphics();
    })();
    // Reset outside the guarded block, after its end, so that later changes start updates again.
    FLoading = false;
}

// Second half of the loading: PrepareInfo suppressed the result update and did not report to the
// owner, so the first update and the button's state and text are asked for here.
void TfrmRaidManual::PostInfo()
{
    StartUpdateResult();
    UpdateNextEnabled();
    UpdateNextText();
    UpdateGraphics();
}

// ---------------------------------------------------------------------------------------------
// Member lists
// ---------------------------------------------------------------------------------------------

std::string TfrmRaidManual::GetDiskCaption(int32_t ADriveNumber, bool ASelected) const
{
    // An empty member still needs a visible name in the selected list; in the available list a
    // number without a drive gets no text.
    if (!IsValidDrive(ADriveNumber))
        return ASelected ? LangPattern(Lang::e_Raid, 16, "Missing disk") : std::string();
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
    // Mounted images and LVM volumes show their own caption alone. Other drives get the "Drive %s"
    // part in front of it.
    if (Drives->IsMounted(ADriveNumber) || Drives->IsLVM(ADriveNumber))
        return Drive.Caption;
    // The caption and the device text are arguments, never patterns.
    return FormatText("%s %s", {FormatText(LangPattern(Lang::e_Drives, 21, "Drive %s"), {Drive.Drive}), Drive.Caption});
}

std::string TfrmRaidManual::SelectedCellText(int32_t ATag, int32_t AColumn) const
{
    // A tag past the end is answered with an empty text, since the list may ask before its items
    // are rebuilt.
    if (ATag < 0 || ATag >= static_cast<int32_t>(FSelectedDisks.size()))
        return {};
    const TRaidDisk& Disk = FSelectedDisks[static_cast<size_t>(ATag)];
    const bool Valid = IsValidDrive(Disk.DriveNumber);
    switch (AColumn) {
    case 0:
        return GetDiskCaption(Disk.DriveNumber, true);
    case 1:
        return Valid ? Drives->List[static_cast<size_t>(Disk.DriveNumber)].Serial : std::string();
    case 2:
        // An offset of 0 is the usual case and stays blank, so a member that starts elsewhere
        // stands out.
        return Valid && Disk.Offset != 0 ? FormatNumber(Disk.Offset) : std::string();
    case 3:
        // A known size is shown even for an empty member, as a record can carry one. Without a
        // size, a real drive shows "0" and an empty member shows nothing.
        if (Disk.Size > 0)
            return GetShortSizeCaption(Disk.Size);
        return Valid ? "0" : std::string();
    default:
        return {};
    }
}

std::string TfrmRaidManual::AvailableCellText(int32_t ATag, int32_t AColumn) const
{
    if (!IsValidDrive(ATag))
        return {};
    switch (AColumn) {
    case 0:
        return GetDiskCaption(ATag, false);
    case 1:
        return Drives->List[static_cast<size_t>(ATag)].Serial;
    case 2: {
        const int64_t Size = Drives->GetSize(ATag);
        // A size that is not positive is left blank here, unlike in the selected list, which
        // writes "0".
        return Size > 0 ? GetShortSizeCaption(Size) : std::string();
    }
    case 3:
        return Drives->GetPhysicalPartitionStyle(ATag);
    default:
        return {};
    }
}

// Compares with the same caption that the first column shows, so sorting by name agrees with what
// the user reads.
int32_t TfrmRaidManual::CompareAvailable(int32_t A, int32_t B) const
{
    return CompareDrives(A, B, AvailableSortColumn, AvailableSortDirection,
                         [this](int32_t ADrive) { return GetDiskCaption(ADrive, false); });
}

// ClickSortColumn works on the two stored values themselves, so the choice lasts beyond this page;
// the list then takes over the new column and direction before it sorts.
void TfrmRaidManual::AvailableColumnClick(int32_t AColumn)
{
    ClickSortColumn(AColumn, AvailableSortColumn, AvailableSortDirection);
    fvAvailable->SetSortIndex(AvailableSortColumn);
    fvAvailable->SetSortReverse(AvailableSortDirection);
    fvAvailable->Sort(true);
}

void TfrmRaidManual::FillDisks()
{
    Guarded([&] {
        if (Drives == nullptr)
            return;
        // Which drives can become members: a RAID cannot and an LVM volume can, even a hidden one,
        // because it is accepted before the hidden test. Any other drive must be visible, be
        // physical or a mounted image, and have no parent physical drive.
        const auto Eligible = [](int32_t ADrive) {
            if (Drives->IsRaid(ADrive))
                return false;
            if (Drives->IsLVM(ADrive))
                return true;
            return !Drives->IsHidden(ADrive) && (Drives->IsPhysical(ADrive) || Drives->IsMounted(ADrive)) &&
                   Drives->GetParentPhysicalDrives(ADrive).empty();
        };
        std::vector<int32_t> Offered;
        bool Groups = false;
        for (int32_t Drive = 0; Drive < Drives->Count(); ++Drive) {
            if (!Eligible(Drive))
                continue;
            // Counted before the members are left out. If the one mounted image becomes a member,
            // the groups stay and the list does not change its shape with every move.
            Groups = Groups || Drives->IsMounted(Drive) || Drives->IsLVM(Drive);
            const bool Member = std::any_of(FSelectedDisks.begin(), FSelectedDisks.end(),
                                            [Drive](const TRaidDisk& ADisk) { return ADisk.DriveNumber == Drive; });
            if (!Member)
                Offered.push_back(Drive);
        }
        fvAvailable->BeginUpdate();
        fvAvailable->ClearItems();
        fvAvailable->DeleteGroups();
        fvAvailable->SetShowGroups(Groups);
        if (Groups) {
            fvAvailable->AddGroup(cGroupDisks, LangPattern(Lang::e_Drives, 1, "Physical Disks"));
            fvAvailable->AddGroup(cGroupMounted, LangPattern(Lang::e_Drives, 3, "Mounted Images"));
            fvAvailable->AddGroup(cGroupLVM, LangPattern(Lang::e_Drives, 44, "LVM Volumes"));
        }
        for (int32_t Drive : Offered) {
            // -1 puts the item into no group, for a list of physical disks alone. A drive that is
            // both mounted and an LVM volume goes to the mounted images, as that is tested first.
            int32_t Group = -1;
            if (Groups)
                Group = Drives->IsMounted(Drive) ? cGroupMounted : (Drives->IsLVM(Drive) ? cGroupLVM : cGroupDisks);
            fvAvailable->AddItem(Drive, Group);
        }
        fvAvailable->SetSortIndex(AvailableSortColumn);
        fvAvailable->SetSortReverse(AvailableSortDirection);
        fvAvailable->EndUpdate();
        fvAvailable->Update();
        fvAvailable->Sort(false);
    })();
}

// Adds one member at the end, in the data and in the list. Drive number -1 makes an empty member
// that holds the place of a missing disk.
void TfrmRaidManual::AddDisk(int32_t ADriveNumber, int64_t AOffset, int64_t ASize)
{
    Guarded([&] {
        TRaidDisk Disk;
        Disk.IsParentDrive = false;
        Disk.DriveNumber = ADriveNumber;
        Disk.Offset = AOffset;
        // Size 0 means the whole drive, so the drive's size is filled in. A size that was given is
        // kept, and an empty member keeps its 0, as there is no drive to ask.
        Disk.Size = ASize != 0 || !IsValidDrive(ADriveNumber) ? ASize : Drives->GetSize(ADriveNumber);
        FSelectedDisks.push_back(Disk);
        // The tag is the index of the member just added, which is why the push comes first: the
        // third member gets tag 2.
        fvSelected->AddItem(static_cast<int32_t>(FSelectedDisks.size()) - 1, -1);
        // During a batch the caller has called BeginUpdate and does this once at its end;
        // otherwise every added disk would redraw the grid and clear the result.
        if (!fvSelected->IsUpdating()) {
            fvSelected->Update();
            AfterMembersChanged(true);
        }
    })();
}

// To be called after members are added or removed. The group widths come first, since the button
// text, the grid and the result all read that box through State().
void TfrmRaidManual::AfterMembersChanged(bool AWithActions)
{
    LoadDisksInGroup(0);
    if (AWithActions)
        UpdateActions();
    UpdateNextEnabled();
    UpdateNextText();
    UpdateGraphics();
    StartUpdateResult();
}

void TfrmRaidManual::AddAvailableDisks()
{
    Guarded([&] {
        // The drive numbers are copied before the items are deleted, as the selection goes away
        // with them.
        const std::vector<int32_t> Chosen = fvAvailable->SelectedItems();
        if (Chosen.empty())
            return;
        // The focused row is remembered so that the drive which moves up into it is selected next;
        // pressing the key again adds one drive after the other. If no row had the focus, the
        // first one is taken.
        const int32_t Row = fvAvailable->FocusedRow();
        fvAvailable->DeleteItems(Chosen);
        fvAvailable->Update();
        if (fvAvailable->Count() > 0)
            fvAvailable->SelectAndFocusRow(std::max(Row, 0));
        fvSelected->BeginUpdate();
        for (int32_t Drive : Chosen)
            AddDisk(Drive, 0, 0);
        fvSelected->EndUpdate();
        fvSelected->Update();
        AfterMembersChanged(true);
    })();
}

// Gives the items the tags 0 to n - 1 again after members were erased. Without this the old tags
// would point at the wrong member or past the end.
void TfrmRaidManual::RebuildSelected(int32_t AFocusedRow)
{
    std::vector<int32_t> Tags(FSelectedDisks.size());
    for (size_t I = 0; I < Tags.size(); ++I)
        Tags[I] = static_cast<int32_t>(I);
    fvSelected->BeginUpdate();
    fvSelected->ClearItems();
    fvSelected->AddItems(Tags, -1);
    fvSelected->EndUpdate();
    fvSelected->Update();
    // The focus stays on the same row or moves to the new last one: after row 3 of four is
    // removed, row 2 is selected. A negative row leaves the list without a selection.
    if (AFocusedRow >= 0 && !Tags.empty())
        fvSelected->SelectAndFocusRow(std::min<int32_t>(AFocusedRow, static_cast<int32_t>(Tags.size()) - 1));
}

// Serves the Delete key, the buttons and the drag out of the list. Removed drives return to the
// available list because FillDisks offers every eligible drive that is not a member.
void TfrmRaidManual::RemoveSelectedDisks()
{
    Guarded([&] {
        std::vector<int32_t> Chosen = fvSelected->SelectedItems();
        if (Chosen.empty())
            return;
        const int32_t Row = fvSelected->FocusedRow();
        // Erasing starts with the highest index, so the lower ones stay right: for {1, 3}, member
        // 3 goes first and 1 still means the same member. In rising order, the second erase would
        // hit the disk after the one meant.
        std::sort(Chosen.begin(), Chosen.end(), std::greater<>());
        for (int32_t Index : Chosen) {
            if (Index >= 0 && Index < static_cast<int32_t>(FSelectedDisks.size()))
                FSelectedDisks.erase(FSelectedDisks.begin() + Index);
        }
        RebuildSelected(Row);
        // FillDisks clears the list and its selection. The tags are drive numbers, so the kept
        // selection still names the same drives after the refill.
        const std::vector<int32_t> Kept = fvAvailable->SelectedItems();
        FillDisks();
        fvAvailable->SetSelectedItems(Kept);
        AfterMembersChanged(true);
    })();
}

// The members change places while the tags stay 0 to n - 1, so no rebuild is needed and only the
// selection moves along. The member count is unchanged, so the group widths are not filled again
// either.
void TfrmRaidManual::MoveSelected(bool AUp)
{
    std::vector<int32_t> Chosen = fvSelected->SelectedItems();
    std::sort(Chosen.begin(), Chosen.end());
    const std::vector<int32_t> Moved =
        AUp ? TRaidManualRules::MoveUp(FSelectedDisks, Chosen) : TRaidManualRules::MoveDown(FSelectedDisks, Chosen);
    // The rules return the new indexes of the chosen members. Equal lists mean that nothing moved,
    // as at the edge of the list, and the result shown can stay.
    if (Moved == Chosen)
        return;
    fvSelected->SetSelectedItems(Moved);
    fvSelected->Update();
    UpdateActions();
    UpdateGraphics();
    StartUpdateResult();
}

// Common end of the viewer and properties commands of both lists. An empty member has no drive, so
// the call does nothing; AOffset matters to the viewer alone.
void TfrmRaidManual::ShowMemberTool(int32_t ADriveNumber, bool AHexViewer, int64_t AOffset)
{
    if (!IsValidDrive(ADriveNumber))
        return;
    TDriveInfo* Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    if (AHexViewer)
        ShowDriveHexViewer(Drive, AOffset);
    else
        ShowDriveProperties(Drive, false);
}

// Adds a place for a missing disk. A RAID with a lost member needs it, because the position of the
// other members decides where their blocks lie.
void TfrmRaidManual::actSelectedAddExecute()
{
    if (IsActive())
        AddDisk(-1, 0, 0);
}

void TfrmRaidManual::actSelectedRemoveExecute()
{
    if (IsActive())
        RemoveSelectedDisks();
}

void TfrmRaidManual::actAvailableRemoveExecute()
{
    if (IsActive())
        RemoveSelectedDisks();
}

void TfrmRaidManual::actAvailableAddExecute()
{
    if (IsActive())
        AddAvailableDisks();
}

void TfrmRaidManual::actSelectedUpExecute()
{
    if (IsActive())
        MoveSelected(true);
}

void TfrmRaidManual::actSelectedDownExecute()
{
    if (IsActive())
        MoveSelected(false);
}

void TfrmRaidManual::actSelectedEditExecute()
{
    Guarded([&] {
        if (!IsActive())
            return;
        const std::vector<int32_t> Chosen = fvSelected->SelectedItems();
        if (Chosen.size() != 1 || Chosen[0] < 0 || Chosen[0] >= static_cast<int32_t>(FSelectedDisks.size()))
            return;
        TRaidDisk& Disk = FSelectedDisks[static_cast<size_t>(Chosen[0])];
        // The dialog works on copies, so cancelling it leaves the member as it was.
        int64_t Offset = Disk.Offset;
        int64_t Size = Disk.Size;
        // A callback takes the place of the built-in dialog when one is set; both report through
        // their return value whether the two numbers are to be taken over.
        const bool Changed = OnRaidDiskOptions ? OnRaidDiskOptions(Disk.DriveNumber, Offset, Size)
                                               : ShowRaidDiskOptions(Disk.DriveNumber, Offset, Size);
        if (!Changed)
            return;
        // The dialog may have run the pump: the member is looked up again.
        if (Chosen[0] >= static_cast<int32_t>(FSelectedDisks.size()))
            return;
        FSelectedDisks[static_cast<size_t>(Chosen[0])].Offset = Offset;
        FSelectedDisks[static_cast<size_t>(Chosen[0])].Size = Size;
        fvSelected->Repaint();
        StartUpdateResult();
    })();
}

// Opens at the member's own offset, where its RAID data begins, and not at the start of the drive.
// Of several chosen members, the first in the selection is used.
void TfrmRaidManual::actSelectedHexViewerExecute()
{
    if (!IsActive() || !fvSelected->IsFocused())
        return;
    const std::vector<int32_t> Chosen = fvSelected->SelectedItems();
    if (Chosen.empty() || Chosen[0] < 0 || Chosen[0] >= static_cast<int32_t>(FSelectedDisks.size()))
        return;
    const TRaidDisk& Disk = FSelectedDisks[static_cast<size_t>(Chosen[0])];
    ShowMemberTool(Disk.DriveNumber, true, Disk.Offset);
}

void TfrmRaidManual::actSelectedPropertiesExecute()
{
    if (!IsActive() || !fvSelected->IsFocused())
        return;
    const std::vector<int32_t> Chosen = fvSelected->SelectedItems();
    if (Chosen.size() != 1 || Chosen[0] < 0 || Chosen[0] >= static_cast<int32_t>(FSelectedDisks.size()))
        return;
    ShowMemberTool(FSelectedDisks[static_cast<size_t>(Chosen[0])].DriveNumber, false, 0);
}

// A drive that is not a member has no offset yet, so the viewer opens at its start.
void TfrmRaidManual::actAvailableHexViewerExecute()
{
    if (!IsActive() || !fvAvailable->IsFocused())
        return;
    const std::vector<int32_t> Chosen = fvAvailable->SelectedItems();
    if (!Chosen.empty())
        ShowMemberTool(Chosen[0], true, 0);
}

void TfrmRaidManual::actAvailablePropertiesExecute()
{
    if (!IsActive() || !fvAvailable->IsFocused())
        return;
    const std::vector<int32_t> Chosen = fvAvailable->SelectedItems();
    if (Chosen.size() == 1)
        ShowMemberTool(Chosen[0], false, 0);
}

// ---------------------------------------------------------------------------------------------
// The result
// ---------------------------------------------------------------------------------------------

bool TfrmRaidManual::ResultItemTarget(const TTreeViewItem* AItem, int32_t& ARaid, int32_t& AVolume) const
{
    // The numbers stored in the item are checked against the present result before they are used
    // as indexes, so an item that does not match the result gives false.
    if (!ItemTarget(AItem, ARaid, AVolume) || ARaid < 0 || ARaid >= static_cast<int32_t>(FResultDrives.size()))
        return false;
    // For a RAID item AVolume is -1 and must pass. The cast of the size to a signed type makes
    // this work: compared as unsigned, -1 would be the largest number and fail.
    return AVolume < static_cast<int32_t>(FResultDrives[static_cast<size_t>(ARaid)].Logicals.size());
}

// The pointer leads into FResultDrives and holds until the next ClearResult or finished update. It
// has to be used at once and not kept.
bool TfrmRaidManual::SelectedResultDrive(TDriveInfo*& ADrive)
{
    int32_t R = -1, V = -1;
    if (!ResultItemTarget(tvResult->Selected(), R, V))
        return false;
    TResultDrive& Entry = FResultDrives[static_cast<size_t>(R)];
    ADrive = V >= 0 ? &Entry.Logicals[static_cast<size_t>(V)] : &Entry.Physical;
    return true;
}

TDrivesInfo TfrmRaidManual::GetDrives(int32_t APhysicalNumber) const
{
    try {
        // A result that was stopped early or is still being made is not handed out; the caller
        // gets an empty list, as it does for a number outside the result.
        if (!FResultComplete || FResultUpdating || APhysicalNumber < 0 ||
            APhysicalNumber >= static_cast<int32_t>(FResultDrives.size()))
            return {};
        // The volumes belong to the layout they were found for, and to no other.
        bool DetectOrder = false, DetectOffset = false;
        // The layout is worked out from the boxes again and compared with the one that was
        // searched, so volumes found for other parameters do not get through.
        if (!TRaidManualRules::SameLayouts(GetRaidsInfo(DetectOrder, DetectOffset), FResultLayout))
            return {};
        return FResultDrives[static_cast<size_t>(APhysicalNumber)].Logicals;
    } catch (...) {
        return {};
    }
}

// Drops the result, and by raising the generation also tells a running search that its findings
// are no longer wanted. The tree is emptied together with FResultDrives, because its items hold
// indexes into it.
void TfrmRaidManual::ClearResult()
{
    ++FResultGeneration;
    FResultDrives.clear();
    FResultLayout.clear();
    FResultComplete = false;
    tvResult->clear();
}

// Called after every change of the layout. It also runs with automatic updating off: the old
// result disappears at once, and the timer then finds the box unticked and refreshes the actions
// without a search.
void TfrmRaidManual::StartUpdateResult()
{
    if (FLoading || FUpdating)
        return;
    // The shown result and the volumes it found belong to the layout before the change.
    ClearResult();
    tmrUpdateResult->start();
}

// Asks a running search to end. The search is further down the same call stack, inside the
// engine's message pump, so it cannot be waited for here; it sees the flag and the new generation
// when the engine returns.
void TfrmRaidManual::StopResultUpdate()
{
    if (!FResultUpdating)
        return;
    ContinueAnalyse = false;
    ClearResult();
}

void TfrmRaidManual::tmrUpdateResultTimer()
{
    Guarded([&] {
        tmrUpdateResult->stop();
        if (FResultUpdating) {
            // The running update stops early; the decision is made again a little later.
            ContinueAnalyse = false;
            // A new search cannot start inside the old one. The timer tries again until the
            // running search has returned and cleared FResultUpdating.
            tmrUpdateResult->start();
            return;
        }
        // With automatic updating off, the timer's job is limited to removing the outdated result
        // and bringing the actions up to date.
        if (!cbUpdate->isChecked()) {
            ClearResult();
            UpdateActions();
            return;
        }
        UpdateResult();
    })();
}

void TfrmRaidManual::actResultUpdateExecute()
{
    UpdateResult();
}

// Runs the search in three steps: find the volumes of each record, read the root files of each
// volume, then take everything over if no change came in between. The steps in the middle fill
// local lists alone, because messages handled by the engine can clear the page's own result at any
// point.
void TfrmRaidManual::UpdateResult()
{
    // The engine pumps messages, so the button or the timer can lead back here during a search;
    // the second call has to leave at once.
    if (FResultUpdating)
        return;
    try {
        // With a parameter still left to detection, or without members, there is no definite
        // layout to read.
        if (HasAutomaticMode() || FSelectedDisks.empty()) {
            ClearResult();
            UpdateActions();
            return;
        }
    } catch (...) {
        return;
    }
    FResultUpdating = true;
    actResultUpdate->setEnabled(false);
    SetCursor(crHourGlass);
    tvResult->BeginUpdate();
    ClearResult();
    // Read after ClearResult, which raises the counter itself. Taken before it, the number would
    // be out of date from the start and the finished search would be thrown away.
    const uint64_t Generation = FResultGeneration;
    ContinueAnalyse = true;
    // The engine pumps messages while it reads: the update works on its own copies, and a change,
    // a stop or a new preparation of the page meanwhile (a new generation) makes it drop them.
    const auto Going = [this, Generation] { return ContinueAnalyse && Generation == FResultGeneration; };
    TRaidsInfo Layout;
    TResultDrives Found;
    std::vector<std::vector<TFileArray>> Roots;
    bool Complete = false;
    try {
        bool DetectOrder = false, DetectOffset = false;
        Layout = GetRaidsInfo(DetectOrder, DetectOffset);
        for (const TRaidInfo& Record : Layout) {
            TResultDrive Entry;
            Entry.Physical = Raid->GetRaidPhysical(Record);
            Entry.Logicals = Raid->FindDrives(Record, false);
            Found.push_back(std::move(Entry));
            // Roots grows with Found, one entry for each RAID, so the same index fits both, even
            // when the loop ends early.
            Roots.emplace_back();
            if (!Going())
                break;
        }
        bool Listed = Going();
        for (size_t I = 0; I < Found.size() && Listed; ++I) {
            for (TDriveInfo& Volume : Found[I].Logicals) {
                Roots[I].push_back(Raid->FindRootFiles(&Volume));
                // The assignment inside the condition is meant: it keeps the answer for the outer
                // loop, so a stop between two volumes ends both loops.
                if (!(Listed = Going()))
                    break;
            }
        }
        // Complete needs every record searched and every root read without a stop. If the first
        // loop broke off, Found is shorter than Layout.
        Complete = Listed && Found.size() == Layout.size();
    } catch (...) {
        Complete = false;
    }
    Guarded([&] {
        // A different generation means that the page was changed or cleared, and the findings are
        // dropped. If the search was merely stopped or failed, the generation is still the same:
        // what was found is shown, but FResultComplete is false and GetDrives returns nothing.
        if (Generation == FResultGeneration) {
            FResultDrives = std::move(Found);
            FResultLayout = Layout;
            FResultComplete = Complete;
            AddResultItems(Roots);
        }
    })();
    ContinueAnalyse = false;
    tvResult->EndUpdate();
    SetCursor(crDefault);
    // Cleared before UpdateActions, which keeps the Update button disabled while this flag is set.
    FResultUpdating = false;
    UpdateActions();
}

// Fills the tree from FResultDrives, which must be set before the call. Every RAID and volume item
// gets its indexes as target, and ResultItemTarget finds the drive through them later.
void TfrmRaidManual::AddResultItems(const std::vector<std::vector<TFileArray>>& ARoots)
{
    const bool Several = FResultDrives.size() > 1;
    for (size_t I = 0; I < FResultDrives.size(); ++I) {
        const TRaidInfo& Record = I < FResultLayout.size() ? FResultLayout[I] : FResultDrives[I].Physical.RaidInfo;
        std::string Name = Raid->GetType(Record.RaidType, true, false);
        // With several RAIDs the index is added to the type's name to tell them apart, starting at
        // 0.
        if (Several)
            Name = FormatText("%s %d", {Name, static_cast<int64_t>(I)});
        const std::string Size =
            FormatText(LangPattern(Lang::e_Drives, 43, "Size: %s"), {GetSizeCaption(Raid->GetSize(Record), 0)});
        TTreeViewItem* RaidItem = tvResult->AddItem(nullptr, Q(FormatText("%s (%s)", {Name, Size})));
        RaidItem->SetImageIndex(StandardIcons.DiskNormal);
        // Volume -1 marks the RAID itself, for which SelectedResultDrive returns the physical
        // drive.
        SetItemTarget(RaidItem, static_cast<int32_t>(I), -1);
        const TDrivesInfo& Volumes = FResultDrives[I].Logicals;
        for (size_t V = 0; V < Volumes.size(); ++V) {
            // Added without text, because the caption includes the number of root entries, which
            // is known after they have been added below.
            TTreeViewItem* VolumeItem = tvResult->AddItem(RaidItem, QString());
            VolumeItem->SetImageIndex(StandardIcons.DiskNormal);
            SetItemTarget(VolumeItem, static_cast<int32_t>(I), static_cast<int32_t>(V));
            // After an early stop ARoots can be shorter than the volumes; such a volume is listed
            // without entries.
            if (I < ARoots.size() && V < ARoots[I].size())
                AddRootEntryItems(tvResult, VolumeItem, TRootEntryTree::Build(ARoots[I][V]));
            VolumeItem->SetText(Q(Raid->GetDriveCaption(Volumes[V], VolumeItem->Count())));
        }
        // Opened last, when the volumes have their captions: OnExpanding refuses an item whose
        // first child has no text.
        if (!Volumes.empty())
            RaidItem->SetExpanded(true);
    }
}

void TfrmRaidManual::actResultHexViewerExecute()
{
    // The RAID is not in the drive list: the viewer reads it through its record.
    TDriveInfo* Drive = nullptr;
    if (IsActive() && tvResult->hasFocus() && SelectedResultDrive(Drive))
        ShowDriveHexViewer(Drive, 0);
}

void TfrmRaidManual::actResultPropertiesExecute()
{
    TDriveInfo* Drive = nullptr;
    if (IsActive() && tvResult->hasFocus() && SelectedResultDrive(Drive))
        ShowDriveProperties(Drive, false);
}
