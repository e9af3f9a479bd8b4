// The file-types page of the deep-analysis wizard.
#include "uMasterFileTypes.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "e_uSignatures.h"
#include "uInterfaceFunc.h"
#include "uResources.h"
#include "uSystemIcons.h"

#include <QAction>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QRadioButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Lets the user choose between all files and a ticked set of file types, and hands that choice
// over as a TMasterFile. PrepareInfo builds a two-level tree from the global type tables; each
// item keeps its table index under this role, and GetFileTypes uses it to find the extensions
// again. A changed tick goes through PropagateCheck, which brings the group and its types into
// line. FUpdating is a nesting counter that mutes this handler while the code changes items
// itself. UpdateActions then derives the actions and the Next button from the tree.
constexpr int cTagRole = Qt::UserRole;
constexpr int cIconSize = 16;

// Items sort by their text, locale-aware and without regard to letter case.
class TFileTypeItem : public QTreeWidgetItem
{
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    // The tree's sortItems orders items through this operator, so it decides the order of both
    // groups and types.
    bool operator<(const QTreeWidgetItem& AOther) const override
    {
        return text(0).toLower().localeAwareCompare(AOther.text(0).toLower()) < 0;
    }
};

// A partly checked group counts as checked, so toggling or inverting it starts from the checked
// side.
bool IsChecked(const QTreeWidgetItem* AItem)
{
    return AItem->checkState(0) != Qt::Unchecked;
}

// A negative index means no icon; FillTree passes -1 when there are no system icons.
QIcon IconOf(int32_t AIndex)
{
    if (SystemIcons == nullptr || AIndex < 0)
        return {};
    return QIcon(SystemIcons->GetBitmap(AIndex, cIconSize));
}

// The group's look after its children changed: checked when all are, partly when some are.
void UpdateGroupState(QTreeWidgetItem* AGroup)
{
    int Checked = 0;
    for (int I = 0; I < AGroup->childCount(); ++I)
        Checked += IsChecked(AGroup->child(I)) ? 1 : 0;
    // Zero is tested first so that a group without children ends up unchecked, not checked because
    // 0 equals its child count. With three children, two ticks give a partial mark and three a
    // full one.
    if (Checked == 0)
        AGroup->setCheckState(0, Qt::Unchecked);
    else
        AGroup->setCheckState(0, Checked == AGroup->childCount() ? Qt::Checked : Qt::PartiallyChecked);
}

} // namespace

// Builds the widgets and connections only; the captions and the tree are empty until PrepareInfo.
// Widgets and actions are children of the page, so Qt deletes them with it.
TfrmMasterFileTypes::TfrmMasterFileTypes(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("frmMasterFileTypes");
    // The wizard's picture at the left, as on the welcome page; the choice beside it.
    auto* Frame = new QHBoxLayout(this);
    Frame->setContentsMargins(0, 12, 0, 0);
    imgMain = new QLabel(this);
    imgMain->setObjectName("imgMain");
    imgMain->setFixedWidth(165);
    imgMain->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    imgMain->setPixmap(dmResources.GetBitmap(TdmResources::bnMaster));
    Frame->addWidget(imgMain);
    auto* Layout = new QVBoxLayout();
    Layout->setContentsMargins(24, 0, 24, 8);
    Frame->addLayout(Layout, 1);
    auto* Group = new QButtonGroup(this);
    rbAllFiles = new QRadioButton(this);
    rbAllFiles->setObjectName("rbAllFiles");
    rbFileTypes = new QRadioButton(this);
    rbFileTypes->setObjectName("rbFileTypes");
    Group->addButton(rbAllFiles);
    Group->addButton(rbFileTypes);
    // Set before the signals are connected, because UpdateActions uses the tree and the actions,
    // which do not exist yet.
    rbAllFiles->setChecked(true);
    Layout->addWidget(rbAllFiles);
    Layout->addWidget(rbFileTypes);
    tvMain = new QTreeWidget(this);
    tvMain->setObjectName("tvMain");
    tvMain->setHeaderHidden(true);
    tvMain->setContextMenuPolicy(Qt::CustomContextMenu);
    Layout->addWidget(tvMain, 1);

    auto* Small = new QHBoxLayout();
    Small->setContentsMargins(0, 0, 0, 0);
    auto NewAction = [this](const char* AName, void (TfrmMasterFileTypes::*AHandler)()) {
        auto* Action = new QAction(this);
        Action->setObjectName(AName);
        connect(Action, &QAction::triggered, this,
                Guarded([this, AHandler] { Guarded([&] { (this->*AHandler)(); })(); }));
        return Action;
    };
    actSelect = NewAction("actSelect", &TfrmMasterFileTypes::actSelectExecute);
    actSelectAll = NewAction("actSelectAll", &TfrmMasterFileTypes::actSelectAllExecute);
    actClearSelection = NewAction("actClearSelection", &TfrmMasterFileTypes::actClearSelectionExecute);
    actInvertSelection = NewAction("actInvertSelection", &TfrmMasterFileTypes::actInvertSelectionExecute);
    actExpandAll = NewAction("actExpandAll", &TfrmMasterFileTypes::actExpandAllExecute);
    actCollapseAll = NewAction("actCollapseAll", &TfrmMasterFileTypes::actCollapseAllExecute);
    // A button takes its text and enabled state from its default action, so ChangeLanguage and
    // UpdateActions need to touch only the actions.
    auto NewButton = [this, Small](QAction* AAction) {
        auto* Button = new QToolButton(this);
        Button->setDefaultAction(AAction);
        Button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        Small->addWidget(Button);
        return Button;
    };
    btnSelectAll = NewButton(actSelectAll);
    btnClearSelection = NewButton(actClearSelection);
    btnInvertSelection = NewButton(actInvertSelection);
    Small->addStretch(1);
    Layout->addLayout(Small);

    pmMain = new QMenu(this);
    pmMain->addAction(actSelect);
    pmMain->addSeparator();
    pmMain->addAction(actSelectAll);
    pmMain->addAction(actClearSelection);
    pmMain->addAction(actInvertSelection);
    pmMain->addSeparator();
    pmMain->addAction(actExpandAll);
    pmMain->addAction(actCollapseAll);
    connect(tvMain, &QTreeWidget::customContextMenuRequested, this, Guarded([this](const QPoint& APoint) {
                // The clicked item becomes current first, so that actSelect in the menu works on
                // it. A click on empty space keeps the current item.
                if (QTreeWidgetItem* Item = tvMain->itemAt(APoint))
                    tvMain->setCurrentItem(Item);
                UpdateActions();
                pmMain->popup(tvMain->viewport()->mapToGlobal(APoint));
            }));
    // One button is enough to watch: the two exclude each other, so rbFileTypes toggles whenever
    // the choice changes.
    connect(rbFileTypes, &QRadioButton::toggled, this, Guarded([this] { UpdateActions(); }));
    connect(tvMain, &QTreeWidget::currentItemChanged, this, Guarded([this] { UpdateActions(); }));
    connect(tvMain, &QTreeWidget::itemExpanded, this, Guarded([this] { UpdateActions(); }));
    connect(tvMain, &QTreeWidget::itemCollapsed, this, Guarded([this] { UpdateActions(); }));
    // Qt sends itemChanged for text and icon changes too, not just for ticks, which is why code
    // that edits items raises FUpdating first.
    connect(tvMain, &QTreeWidget::itemChanged, this,
            Guarded([this](QTreeWidgetItem* AItem, int) { Guarded([&] { PropagateCheck(AItem); })(); }));
}

// The caption of actSelect is not set here, since it depends on the current item; UpdateActions
// sets it.
void TfrmMasterFileTypes::ChangeLanguage()
{
    rbAllFiles->setText(QString::fromStdString(Lang::MasterFileTypes[2]));
    rbFileTypes->setText(QString::fromStdString(Lang::MasterFileTypes[4]));
    actSelectAll->setText(QString::fromStdString(Lang::e_Controls[27]));
    actClearSelection->setText(QString::fromStdString(Lang::e_Controls[28]));
    actInvertSelection->setText(QString::fromStdString(Lang::e_Controls[26]));
    actExpandAll->setText(QString::fromStdString(Lang::e_Controls[29]));
    actCollapseAll->setText(QString::fromStdString(Lang::e_Controls[30]));
}

void TfrmMasterFileTypes::PrepareInfo()
{
    Guarded([&] {
        // Rebuilding the tree drops all earlier ticks, so each call starts again with nothing
        // ticked and "all files" chosen.
        FillTree();
        ChangeLanguage();
        rbAllFiles->setChecked(true);
        tvMain->collapseAll();
        ++FUpdating;
        for (int I = 0; I < tvMain->topLevelItemCount(); ++I) {
            QTreeWidgetItem* Group = tvMain->topLevelItem(I);
            const int Index = Group->data(0, cTagRole).toInt();
            if (Index >= 0 && static_cast<size_t>(Index) < DeepSearchFileTypeGroups.size())
                Group->setText(0, QString::fromStdString(Lang::MasterFileTypes[DeepSearchFileTypeGroups[Index]]));
        }
        // Sorting waits until the group texts are final. It moves the items away from table order,
        // but their stored indexes go with them.
        tvMain->sortItems(0, Qt::AscendingOrder);
        --FUpdating;
        UpdateActions();
    })();
}

void TfrmMasterFileTypes::FillTree()
{
    ++FUpdating;
    tvMain->clear();
    // Groups is filled in the order of DeepSearchFileTypeGroups, so a type's Group number can
    // index it directly.
    std::vector<QTreeWidgetItem*> Groups;
    const int32_t FolderIcon = SystemIcons != nullptr ? SystemIcons->GetStandardIcon(itFolder, false) : -1;
    for (size_t I = 0; I < DeepSearchFileTypeGroups.size(); ++I) {
        auto* Group = new TFileTypeItem(tvMain);
        Group->setText(0, QString::fromStdString(Lang::MasterFileTypes[DeepSearchFileTypeGroups[I]]));
        // For a group this is an index into DeepSearchFileTypeGroups, for a type one into
        // DeepSearchFileTypes; the item's level tells which table applies.
        Group->setData(0, cTagRole, static_cast<int>(I));
        Group->setIcon(0, IconOf(FolderIcon));
        Group->setFlags(Group->flags() | Qt::ItemIsUserCheckable);
        // Qt draws a check box only for an item that has a check state, so the state is set even
        // though it is unchecked.
        Group->setCheckState(0, Qt::Unchecked);
        Groups.push_back(Group);
    }
    for (size_t I = 0; I < DeepSearchFileTypes.size(); ++I) {
        const TMasterFileType& Type = DeepSearchFileTypes[I];
        // A type whose group number lies outside the table is left out of the tree and so cannot
        // be chosen.
        if (Type.Group < 0 || static_cast<size_t>(Type.Group) >= Groups.size())
            continue;
        auto* Item = new TFileTypeItem(Groups[static_cast<size_t>(Type.Group)]);
        Item->setText(0, QString::fromStdString(Type.Caption));
        Item->setData(0, cTagRole, static_cast<int>(I));
        // Ext holds the extension without its dot, so the dot is added for the icon lookup.
        if (SystemIcons != nullptr)
            Item->setIcon(0, IconOf(SystemIcons->GetFileIcon("." + Type.Ext, false)));
        Item->setFlags(Item->flags() | Qt::ItemIsUserCheckable);
        Item->setCheckState(0, Qt::Unchecked);
    }
    --FUpdating;
}

void TfrmMasterFileTypes::PropagateCheck(QTreeWidgetItem* AItem)
{
    // The setCheckState calls below send itemChanged again; the counter makes those nested calls
    // return here instead of recursing.
    if (FUpdating > 0 || AItem == nullptr)
        return;
    ++FUpdating;
    // Children get only a full or an empty tick; a partial state is passed down as checked.
    const Qt::CheckState State = AItem->checkState(0) == Qt::Unchecked ? Qt::Unchecked : Qt::Checked;
    for (int I = 0; I < AItem->childCount(); ++I)
        AItem->child(I)->setCheckState(0, State);
    if (AItem->childCount() > 0)
        AItem->setCheckState(0, State);
    // Parents are recomputed after the children are settled. Ticking one of a group's three types
    // leaves the group partly checked.
    for (QTreeWidgetItem* Parent = AItem->parent(); Parent != nullptr; Parent = Parent->parent())
        UpdateGroupState(Parent);
    --FUpdating;
    UpdateActions();
}

void TfrmMasterFileTypes::UpdateActions()
{
    Guarded([&] {
        const bool Enabled = rbFileTypes->isChecked();
        tvMain->setEnabled(Enabled);
        QTreeWidgetItem* Current = tvMain->currentItem();
        actSelect->setText(QString::fromStdString(Current != nullptr && IsChecked(Current) ? Lang::e_Controls[25]
                                                                                           : Lang::e_Controls[24]));
        actSelect->setEnabled(Enabled && Current != nullptr);
        // All four stay false when the tree is disabled or empty, which switches off the four
        // actions that depend on them.
        bool AnyUnchecked = false, AnyChecked = false, AnyCollapsed = false, AnyExpanded = false;
        const bool NotEmpty = tvMain->topLevelItemCount() > 0;
        if (Enabled && NotEmpty)
            for (QTreeWidgetItemIterator It(tvMain); *It; ++It) {
                QTreeWidgetItem* Item = *It;
                (IsChecked(Item) ? AnyChecked : AnyUnchecked) = true;
                // Only items with children can be expanded, so the types do not count here.
                if (Item->childCount() > 0)
                    (Item->isExpanded() ? AnyExpanded : AnyCollapsed) = true;
                // Once all four are true, further items cannot change the result.
                if (AnyUnchecked && AnyChecked && AnyCollapsed && AnyExpanded)
                    break;
            }
        actSelectAll->setEnabled(AnyUnchecked);
        actClearSelection->setEnabled(AnyChecked);
        actInvertSelection->setEnabled(Enabled && NotEmpty);
        actExpandAll->setEnabled(AnyCollapsed);
        actCollapseAll->setEnabled(AnyExpanded);
        if (OnSetNextEnabled) {
            // Needs its own walk, since the one above is skipped while "all files" is chosen and
            // may stop early.
            bool AnyType = false;
            for (QTreeWidgetItemIterator It(tvMain); *It && !AnyType; ++It)
                AnyType = IsChecked(*It);
            OnSetNextEnabled(rbAllFiles->isChecked() || AnyType);
        }
    })();
}

void TfrmMasterFileTypes::actSelectExecute()
{
    QTreeWidgetItem* Item = tvMain->currentItem();
    if (Item == nullptr)
        return;
    // The change is made muted so that the propagation runs once, through the direct call below.
    // That call must follow the decrement, or PropagateCheck would return at once. A partly
    // checked group is cleared, together with its types.
    ++FUpdating;
    Item->setCheckState(0, IsChecked(Item) ? Qt::Unchecked : Qt::Checked);
    --FUpdating;
    PropagateCheck(Item);
}

// Groups and types are all set to the same state, so nothing has to be propagated; muting avoids a
// propagation and a refresh for each item.
void TfrmMasterFileTypes::SetAllChecks(bool AChecked)
{
    ++FUpdating;
    for (QTreeWidgetItemIterator It(tvMain); *It; ++It)
        (*It)->setCheckState(0, AChecked ? Qt::Checked : Qt::Unchecked);
    --FUpdating;
    UpdateActions();
}

void TfrmMasterFileTypes::actSelectAllExecute()
{
    SetAllChecks(true);
}

void TfrmMasterFileTypes::actClearSelectionExecute()
{
    SetAllChecks(false);
}

void TfrmMasterFileTypes::actInvertSelectionExecute()
{
    ++FUpdating;
    for (int I = 0; I < tvMain->topLevelItemCount(); ++I) {
        QTreeWidgetItem* Group = tvMain->topLevelItem(I);
        const bool WasChecked = IsChecked(Group);
        bool AnyChild = false;
        for (int J = 0; J < Group->childCount(); ++J) {
            QTreeWidgetItem* Type = Group->child(J);
            Type->setCheckState(0, IsChecked(Type) ? Qt::Unchecked : Qt::Checked);
            // True once a type is ticked after the inversion, not merely when the group has
            // children.
            AnyChild = AnyChild || IsChecked(Type);
        }
        // With two of three types ticked, inverting leaves one and the group becomes partly
        // checked. If all three were ticked, none remains and the other branch clears the group.
        // That branch also flips a group without children.
        if (AnyChild)
            UpdateGroupState(Group);
        else
            Group->setCheckState(0, WasChecked ? Qt::Unchecked : Qt::Checked);
    }
    --FUpdating;
    UpdateActions();
}

void TfrmMasterFileTypes::actExpandAllExecute()
{
    tvMain->expandAll();
    // Expanding moves the rows, so the current item is brought back into view.
    if (QTreeWidgetItem* Current = tvMain->currentItem())
        tvMain->scrollToItem(Current);
    UpdateActions();
}

void TfrmMasterFileTypes::actCollapseAllExecute()
{
    // Refreshed afterwards because actExpandAll and actCollapseAll are enabled by what is
    // expanded.
    tvMain->collapseAll();
    UpdateActions();
}

TMasterFile TfrmMasterFileTypes::GetFileTypes() const
{
    TMasterFile Result;
    Result.FileChoice = rbAllFiles->isChecked() ? fcAll : fcTypes;
    // With "all files" the ticks in the tree are ignored and the list of types stays empty.
    if (Result.FileChoice == fcAll)
        return Result;
    // Only types are collected, as a group's tick just sums up its children. Extensions come in
    // display order, and one shared by two ticked types appears twice.
    for (int I = 0; I < tvMain->topLevelItemCount(); ++I) {
        const QTreeWidgetItem* Group = tvMain->topLevelItem(I);
        for (int J = 0; J < Group->childCount(); ++J) {
            const QTreeWidgetItem* Type = Group->child(J);
            const int Index = Type->data(0, cTagRole).toInt();
            if (IsChecked(Type) && Index >= 0 && static_cast<size_t>(Index) < DeepSearchFileTypes.size())
                Result.FileTypes.push_back(DeepSearchFileTypes[static_cast<size_t>(Index)].Ext);
        }
    }
    return Result;
}
