/*
 * Offers RAID layouts by manufacturer as a tree of check boxes with three levels: manufacturer,
 * RAID type and block size. FillTree loads the vendor table into FRaidAutodetect and AddVendor
 * builds the nodes, which carry indexes into that table; GetCheckedRaids uses these indexes to
 * turn ticks back into rows. A clicked box goes through PropagateChecks, which brings its branch
 * and its parents into step. FUpdating is a nesting counter: while it is above 0, the tree's
 * change signals start no propagation and PropagateChecks leaves the button refresh to the outer
 * caller.
 */
#include "uRaidVendor.h"

#include "e_uLanguage.h"
#include "e_uRaid.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uRaidPageTools.h"
#include "uTreeView.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Where a node points into the vendor table: the vendor, the row (-1 for the vendor node) and the
// block size of a size node (0 for the others).
constexpr int cVendorRole = Qt::UserRole + 50;
constexpr int cRowRole = Qt::UserRole + 51;
constexpr int cSizeRole = Qt::UserRole + 52;

// A role that was never set reads as 0, because an invalid QVariant converts to 0; so only size
// nodes need cSizeRole.
int32_t Role(const TTreeViewItem* AItem, int ARole)
{
    return AItem->data(0, ARole).toInt();
}

// Calls AVisit for the item and every item below it, depth first; stops when it answers False.
bool Walk(TTreeViewItem* AItem, const std::function<bool(TTreeViewItem*)>& AVisit)
{
    if (!AVisit(AItem))
        return false;
    // A False from deep down is handed up through each level, so it ends the whole walk and not
    // just one branch.
    for (int32_t I = 0; I < AItem->Count(); ++I)
        if (!Walk(AItem->CustomItemByIndex(I), AVisit))
            return false;
    return true;
}

} // namespace

TfrmRaidVendor::TfrmRaidVendor(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName(QStringLiteral("frmRaidVendor"));
    resize(876, 540);
    auto* Root = new QVBoxLayout(this);
    Root->setContentsMargins(0, 0, 0, 0);
    tvMain = new TTreeView(this);
    tvMain->setObjectName(QStringLiteral("tvMain"));
    tvMain->SetShowCheckboxes(true);
    tvMain->SetSelectWithRightButton(true);
    Root->addWidget(tvMain, 1);
    auto* Buttons = new QHBoxLayout();
    Buttons->setContentsMargins(0, 6, 0, 0);
    Buttons->addStretch(1);
    const auto Make = [this](const char* AText) { return new QAction(QString::fromLatin1(AText), this); };
    actSelect = Make("Select");
    actSelectAll = Make("Select All");
    actClearSelection = Make("Clear Selection");
    actInvertSelection = Make("Invert Selection");
    actExpandAll = Make("Expand All");
    actCollapseAll = Make("Collapse All");
    // Each button shares its action with the menu, so a new text or enabled state reaches both
    // places at once.
    btnSelectAll = new QToolButton(this);
    btnClearSelection = new QToolButton(this);
    btnInvertSelection = new QToolButton(this);
    btnSelectAll->setDefaultAction(actSelectAll);
    btnClearSelection->setDefaultAction(actClearSelection);
    btnInvertSelection->setDefaultAction(actInvertSelection);
    for (QToolButton* Button : {btnSelectAll, btnClearSelection, btnInvertSelection}) {
        Button->setFixedHeight(24);
        Buttons->addSpacing(8);
        Buttons->addWidget(Button);
    }
    Root->addLayout(Buttons);
    pmMain = new QMenu(this);
    pmMain->addAction(actSelect);
    pmMain->addSeparator();
    pmMain->addAction(actSelectAll);
    pmMain->addAction(actClearSelection);
    pmMain->addAction(actInvertSelection);
    pmMain->addSeparator();
    pmMain->addAction(actExpandAll);
    pmMain->addAction(actCollapseAll);
    tvMain->setContextMenuPolicy(Qt::CustomContextMenu);
    // The point arrives in viewport coordinates, so it must be mapped from the viewport and not
    // from the tree widget.
    connect(tvMain, &QWidget::customContextMenuRequested, this,
            Guarded([this](const QPoint& APoint) { pmMain->popup(tvMain->viewport()->mapToGlobal(APoint)); }));
    connect(actSelect, &QAction::triggered, this, Guarded([this] { actSelectExecute(); }));
    connect(actSelectAll, &QAction::triggered, this, Guarded([this] { actSelectAllExecute(); }));
    connect(actClearSelection, &QAction::triggered, this, Guarded([this] { actClearSelectionExecute(); }));
    connect(actInvertSelection, &QAction::triggered, this, Guarded([this] { actInvertSelectionExecute(); }));
    connect(actExpandAll, &QAction::triggered, this, Guarded([this] { actExpandAllExecute(); }));
    connect(actCollapseAll, &QAction::triggered, this, Guarded([this] { actCollapseAllExecute(); }));
    connect(tvMain, &TTreeView::Change, this, Guarded([this] { UpdateActions(); }));
    tvMain->OnCollapsed = Guarded([this](TTreeView*, TTreeViewItem*) { UpdateActions(); });
    tvMain->OnExpanded = Guarded([this](TTreeView*, TTreeViewItem*) { UpdateActions(); });
    // A box the user clicks: the branch follows, and the nodes above.
    connect(tvMain, &QTreeWidget::itemChanged, this, Guarded([this](QTreeWidgetItem* AItem, int) {
                // itemChanged also fires when code sets a check, a text or a role. Without the
                // counter, each SetChecked inside a propagation would start another one.
                if (FUpdating == 0)
                    PropagateChecks(static_cast<TTreeViewItem*>(AItem));
            }));
}

void TfrmRaidVendor::ChangeLanguage()
{
    actSelectAll->setText(LangText(Lang::e_Controls, 27, "Select All"));
    actClearSelection->setText(LangText(Lang::e_Controls, 28, "Clear Selection"));
    actInvertSelection->setText(LangText(Lang::e_Controls, 26, "Invert Selection"));
    actExpandAll->setText(LangText(Lang::e_Controls, 29, "Expand All"));
    actCollapseAll->setText(LangText(Lang::e_Controls, 30, "Collapse All"));
    for (QToolButton* Button : {btnSelectAll, btnClearSelection, btnInvertSelection})
        FitControlWidth(Button, 8, 0);
}

void TfrmRaidVendor::PrepareInfo()
{
    try {
        ChangeLanguage();
        // The counter mutes change signals while the tree is emptied. The nodes go before the
        // table, because they hold indexes into it.
        ++FUpdating;
        tvMain->clear();
        FRaidAutodetect.clear();
        --FUpdating;
        FillTree();
    } catch (...) {
        // An exception can leave the counter raised, and clicks would then no longer reach the
        // branch or the parents.
        FUpdating = 0;
    }
}

void TfrmRaidVendor::PostInfo()
{
    UpdateActions();
}

void TfrmRaidVendor::FillTree()
{
    if (RaidAutodetect == nullptr)
        return;
    RaidAutodetect->FillVendors(FRaidAutodetect);
    // The manufacturers stand sorted by name; the nodes below keep the table's order.
    std::vector<size_t> Order(FRaidAutodetect.size());
    // Only indexes are sorted, so FRaidAutodetect keeps its order and the numbers stored in the
    // nodes stay valid. For a table of C, A, B the order becomes 1, 2, 0, and the first node shown
    // carries vendor index 1.
    for (size_t I = 0; I < Order.size(); ++I)
        Order[I] = I;
    // Names that differ only in case compare as equal, and the stable sort leaves them in table
    // order.
    std::stable_sort(Order.begin(), Order.end(), [this](size_t A, size_t B) {
        return QString::compare(QString::fromStdString(RaidAutodetect->GetName(FRaidAutodetect[A].Manufacturer)),
                                QString::fromStdString(RaidAutodetect->GetName(FRaidAutodetect[B].Manufacturer)),
                                Qt::CaseInsensitive) < 0;
    });
    // With the counter raised, the SetNodeChecked call for each vendor skips UpdateActions, which
    // walks the tree; it runs once at the end instead.
    ++FUpdating;
    tvMain->BeginUpdate();
    for (size_t Vendor : Order)
        AddVendor(Vendor);
    tvMain->EndUpdate();
    --FUpdating;
    UpdateActions();
}

void TfrmRaidVendor::AddVendor(size_t AVendor)
{
    // The vendor's tick is set last, once its types and sizes exist, because the value spreads
    // only to nodes already in the tree.
    const TRaidVendorInfo& Info = FRaidAutodetect[AVendor];
    TTreeViewItem* Node = tvMain->AddItem(nullptr, QString::fromStdString(RaidAutodetect->GetName(Info.Manufacturer)));
    Node->setData(0, cVendorRole, static_cast<int>(AVendor));
    Node->setData(0, cRowRole, -1);
    Node->SetImageIndex(-1);
    for (size_t Row = 0; Row < Info.Raids.size(); ++Row) {
        const TRaidVendorType& Layout = Info.Raids[Row];
        TTreeViewItem* Level =
            tvMain->AddItem(Node, QString::fromStdString(Raid->GetType(Layout.RaidType, true, true)));
        Level->setData(0, cVendorRole, static_cast<int>(AVendor));
        Level->setData(0, cRowRole, static_cast<int>(Row));
        Level->SetImageIndex(-1);
        for (int32_t Size : Layout.BlockSizes) {
            TTreeViewItem* SizeNode = tvMain->AddItem(Level, QString::fromStdString(GetSizeCaption(Size, 0)));
            SizeNode->setData(0, cVendorRole, static_cast<int>(AVendor));
            SizeNode->setData(0, cRowRole, static_cast<int>(Row));
            SizeNode->setData(0, cSizeRole, Size);
            SizeNode->SetImageIndex(-1);
        }
    }
    // A detected manufacturer starts with everything ticked, every other one with nothing.
    SetNodeChecked(Node, RaidAutodetect->AutodetectedVendors().Contains(Info.Manufacturer));
}

void TfrmRaidVendor::SetNodeChecked(TTreeViewItem* AItem, bool AValue)
{
    if (AItem == nullptr)
        return;
    // The signal from SetChecked is muted and the propagation called directly, so it runs once
    // even when the box already had this value and no signal would come.
    ++FUpdating;
    AItem->SetChecked(AValue);
    --FUpdating;
    PropagateChecks(AItem);
}

void TfrmRaidVendor::PropagateChecks(TTreeViewItem* AItem)
{
    if (AItem == nullptr)
        return;
    ++FUpdating;
    const bool Value = AItem->IsChecked();
    // Down: the branch takes the node's tick.
    Walk(AItem, [Value](TTreeViewItem* AItem) {
        AItem->SetChecked(Value);
        return true;
    });
    // Up: a node is ticked while any of its children is.
    for (TTreeViewItem* Parent = AItem->ParentItem(); Parent != nullptr; Parent = Parent->ParentItem()) {
        // Parents are worked out from the nearest up, since each depends on the level below.
        // Unticking the last ticked size clears its type, and then the manufacturer if no other
        // type is ticked. Ticking one size ticks both but leaves the other sizes alone.
        bool Any = false;
        for (int32_t I = 0; I < Parent->Count() && !Any; ++I)
            Any = Parent->CustomItemByIndex(I)->IsChecked();
        Parent->SetChecked(Any);
    }
    --FUpdating;
    if (FUpdating == 0)
        UpdateActions();
}

TRaidVendorTypes TfrmRaidVendor::GetCheckedRaids() const
{
    TRaidVendorTypes Result;
    Guarded([&] {
        for (int32_t V = 0; V < tvMain->Count(); ++V) {
            TTreeViewItem* Vendor = tvMain->CustomItemByIndex(V);
            for (int32_t L = 0; L < Vendor->Count(); ++L) {
                TTreeViewItem* Level = Vendor->CustomItemByIndex(L);
                if (!Level->IsChecked())
                    continue;
                const size_t VendorIndex = static_cast<size_t>(Role(Level, cVendorRole));
                const size_t RowIndex = static_cast<size_t>(Role(Level, cRowRole));
                // A negative role turns into a huge size_t, so this test covers both ends of the
                // range.
                if (VendorIndex >= FRaidAutodetect.size() || RowIndex >= FRaidAutodetect[VendorIndex].Raids.size())
                    continue;
                // The row is copied, so trimming its sizes leaves the table whole. With sizes of
                // 64, 128 and 256 KB and 128 unticked, the result holds 64 and 256; a type without
                // size nodes comes back with an empty list.
                TRaidVendorType Row = FRaidAutodetect[VendorIndex].Raids[RowIndex];
                Row.BlockSizes.clear();
                for (int32_t S = 0; S < Level->Count(); ++S)
                    if (Level->CustomItemByIndex(S)->IsChecked())
                        Row.BlockSizes.push_back(Role(Level->CustomItemByIndex(S), cSizeRole));
                Result.push_back(Row);
            }
        }
    })();
    return Result;
}

void TfrmRaidVendor::actSelectExecute()
{
    // With no node selected this does nothing, so UpdateActions can leave the action enabled.
    if (TTreeViewItem* Item = tvMain->Selected())
        SetNodeChecked(Item, !Item->IsChecked());
}

void TfrmRaidVendor::actSelectAllExecute()
{
    ++FUpdating;
    for (int32_t I = 0; I < tvMain->Count(); ++I)
        SetNodeChecked(tvMain->CustomItemByIndex(I), true);
    --FUpdating;
    UpdateActions();
}

void TfrmRaidVendor::actClearSelectionExecute()
{
    ++FUpdating;
    for (int32_t I = 0; I < tvMain->Count(); ++I)
        SetNodeChecked(tvMain->CustomItemByIndex(I), false);
    --FUpdating;
    UpdateActions();
}

bool TfrmRaidVendor::Invert(TTreeViewItem* AItem)
{
    // Only leaves are flipped; a node with children is worked out from their new state. Sizes on,
    // on, off become off, off, on, so their type stays ticked, while a type with all sizes ticked
    // ends unticked.
    bool Value = !AItem->IsChecked();
    if (AItem->Count() > 0) {
        Value = false;
        // Invert must stand before || Value: the other way round, the first ticked child would
        // keep the later ones from being inverted.
        for (int32_t I = 0; I < AItem->Count(); ++I)
            Value = Invert(AItem->CustomItemByIndex(I)) || Value;
    }
    AItem->SetChecked(Value);
    return Value;
}

void TfrmRaidVendor::actInvertSelectionExecute()
{
    // Propagation must stay muted here, as it would push a parent's new value down over the
    // inverted children.
    ++FUpdating;
    for (int32_t I = 0; I < tvMain->Count(); ++I)
        Invert(tvMain->CustomItemByIndex(I));
    --FUpdating;
    UpdateActions();
}

void TfrmRaidVendor::actExpandAllExecute()
{
    tvMain->BeginUpdate();
    tvMain->expandAll();
    tvMain->EndUpdate();
    // Expanding moves the rows, so the selected node is brought back into view.
    if (TTreeViewItem* Item = tvMain->Selected())
        tvMain->scrollToItem(Item);
    UpdateActions();
}

void TfrmRaidVendor::actCollapseAllExecute()
{
    tvMain->BeginUpdate();
    tvMain->collapseAll();
    tvMain->EndUpdate();
    UpdateActions();
}

void TfrmRaidVendor::UpdateActions()
{
    Guarded([&] {
        TTreeViewItem* Selected = tvMain->Selected();
        actSelect->setText(Selected != nullptr && Selected->IsChecked() ? LangText(Lang::e_Controls, 25, "Unselect")
                                                                        : LangText(Lang::e_Controls, 24, "Select"));
        // Four facts decide the buttons: with everything ticked and expanded, Select All and
        // Expand All are disabled. An empty tree leaves all four false, so Next is reported as
        // unavailable.
        bool Unticked = false, Ticked = false, Collapsed = false, Expanded = false;
        for (int32_t I = 0; I < tvMain->Count(); ++I) {
            Walk(tvMain->CustomItemByIndex(I), [&](TTreeViewItem* AItem) {
                (AItem->IsChecked() ? Ticked : Unticked) = true;
                if (AItem->Count() > 0)
                    (AItem->IsExpanded() ? Expanded : Collapsed) = true;
                // Once all four are true the walk ends; for later manufacturers only the top node
                // is then visited.
                return !(Unticked && Ticked && Collapsed && Expanded);
            });
        }
        actSelectAll->setEnabled(Unticked);
        actClearSelection->setEnabled(Ticked);
        actInvertSelection->setEnabled(tvMain->Count() > 0);
        actExpandAll->setEnabled(Collapsed);
        actCollapseAll->setEnabled(Expanded);
        actSelect->setEnabled(true);
        if (OnSetNextEnabled)
            OnSetNextEnabled(this, Ticked);
    })();
}
