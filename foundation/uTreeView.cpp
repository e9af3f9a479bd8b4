// The program's tree control.
#include "uTreeView.h"

#include "uFunctions.h"
#include "uSystemIcons.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>
#include <vector>

// Paints an item's picture and text; the row's background is the tree's.
class TTreeViewDelegate : public QStyledItemDelegate
{
public:
    // The tree is the delegate's QObject parent, which deletes it, and also FTree, whose geometry
    // and icon size CheckBoxRect reads.
    explicit TTreeViewDelegate(TTreeView* ATree) : QStyledItemDelegate(ATree), FTree(ATree) {}

    QSize sizeHint(const QStyleOptionViewItem& AOption, const QModelIndex& AIndex) const override
    {
        QSize Size = QStyledItemDelegate::sizeHint(AOption, AIndex);
        // The same height for each row is what setUniformRowHeights in the tree's constructor
        // promises to Qt; the width stays the base's.
        Size.setHeight(TTreeView::cRowHeight);
        return Size;
    }

    void paint(QPainter* APainter, const QStyleOptionViewItem& AOption, const QModelIndex& AIndex) const override
    {
        QStyleOptionViewItem Option = AOption;
        // Without this flag the style draws no focus rectangle around the item.
        Option.state &= ~QStyle::State_HasFocus;
        QStyledItemDelegate::paint(APainter, Option, AIndex);
    }

    // The check box of an item in viewport coordinates.
    QRect CheckBoxRect(const TTreeViewItem* AItem) const
    {
        const QModelIndex Index = FTree->indexFromItem(AItem, 0);
        QStyleOptionViewItem Option;
        // initFrom sets the rectangle to the whole viewport, so the row's own has to be set after
        // it. initStyleOption then adds the text, picture and check state of the index, so the
        // style places the box where it does when painting.
        Option.initFrom(FTree->viewport());
        Option.rect = FTree->visualRect(Index);
        Option.decorationSize = FTree->iconSize();
        initStyleOption(&Option, Index);
        // An item without a check state has no box; the empty rectangle makes PointInCheckBox
        // answer false.
        if (!(Option.features & QStyleOptionViewItem::HasCheckIndicator))
            return {};
        return FTree->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &Option, FTree);
    }

private:
    TTreeView* FTree;
};

namespace {

int64_t SteadyMilliseconds()
{
    // One timer, started by the first call, serves every tree without a clock of its own. The
    // first value is about 100000.
    static QElapsedTimer Timer;
    if (!Timer.isValid())
        Timer.start();
    // Never 0, so that "no expansion yet" lies far enough in the past.
    return Timer.elapsed() + 100000;
}

TTreeViewDelegate* DelegateOf(const TTreeView* ATree)
{
    // The cast relies on the constructor having installed a TTreeViewDelegate. Giving the tree
    // another kind of delegate would break PointInCheckBox.
    return static_cast<TTreeViewDelegate*>(ATree->itemDelegate());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TTreeViewItem
// ---------------------------------------------------------------------------------------------

TTreeViewItem::TTreeViewItem() : QTreeWidgetItem(cType) {}

TTreeViewItem::TTreeViewItem(const QString& AText) : QTreeWidgetItem(cType)
{
    // Goes through setData, so the caption lands in FText and not in the base's lists.
    setText(0, AText);
}

TTreeViewItem::~TTreeViewItem() = default;

TTreeView* TTreeViewItem::TreeView() const
{
    return qobject_cast<TTreeView*>(treeWidget());
}

void TTreeViewItem::SetTag(int64_t ATag)
{
    // Taken before FTag changes: flags and separators need work only when the item becomes a
    // separator or stops being one.
    const bool WasSeparator = IsSeparator();
    // The tag index covers the children of one parent at a time, so it is dropped only when this
    // item is among them. Otherwise ChildByTag would go on finding the item under its old tag.
    if (ATag != FTag && treeWidget() != nullptr)
        if (TTreeView* Tree = TreeView();
            Tree && Tree->FTagIndexParent == (parent() ? parent() : Tree->invisibleRootItem()))
            Tree->ForgetTagIndex();
    FTag = ATag;
    if (IsSeparator() == WasSeparator)
        return;
    if (IsSeparator()) {
        // Out of keyboard and mouse selection.
        setFlags(Qt::NoItemFlags);
    } else {
        // The flags are built anew for an ordinary item; others it had before it became a
        // separator do not come back.
        Qt::ItemFlags Flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
        if (TTreeView* Tree = TreeView(); Tree && Tree->ShowCheckboxes())
            Flags |= Qt::ItemIsUserCheckable;
        setFlags(Flags);
    }
    if (TTreeView* Tree = TreeView())
        Tree->UpdateSeparators();
}

TTreeViewItem::TEvents& TTreeViewItem::Events()
{
    // Made at the first access, so an item without handlers of its own carries only a null
    // pointer. SetExpanded tests FEvents directly and so does not create it.
    if (!FEvents)
        FEvents = std::make_unique<TEvents>();
    return *FEvents;
}

void TTreeViewItem::SetImageIndex(int32_t AIndex)
{
    // The item keeps only the number. data() fetches the picture each time it is asked, and the
    // signal makes the view ask again.
    FImageIndex = AIndex;
    emitDataChanged();
}

void TTreeViewItem::SetChecked(bool AValue)
{
    setCheckState(0, AValue ? Qt::Checked : Qt::Unchecked);
}

QVariant TTreeViewItem::data(int AColumn, int ARole) const
{
    if (AColumn == 0 && FHasText && (ARole == Qt::DisplayRole || ARole == Qt::EditRole))
        return FText;
    // A negative index means no picture. A tree without images, or a null bitmap, falls through to
    // whatever the base class holds.
    if (ARole == Qt::DecorationRole && AColumn == 0 && FImageIndex >= 0) {
        if (const TTreeView* Tree = TreeView(); Tree && Tree->Images()) {
            const QPixmap Picture = Tree->Images()->GetBitmap(FImageIndex, 16);
            if (!Picture.isNull())
                return Picture;
        }
    }
    return QTreeWidgetItem::data(AColumn, ARole);
}

void TTreeViewItem::setData(int AColumn, int ARole, const QVariant& AValue)
{
    if (AColumn != 0 || (ARole != Qt::DisplayRole && ARole != Qt::EditRole)) {
        QTreeWidgetItem::setData(AColumn, ARole, AValue);
        return;
    }
    // The caption: two allocations fewer per item than the base's column lists, which count in
    // folders of many thousand sub-folders.
    QString Text = AValue.toString();
    // An unchanged caption sends no signal and so costs no repaint. FHasText is needed beside the
    // comparison: a new item's empty FText would otherwise look like a caption already set to "".
    if (FHasText && Text == FText)
        return;
    FText = std::move(Text);
    FHasText = true;
    emitDataChanged();
}

void TTreeViewItem::DeferPlaceholder()
{
    // Gives a childless node its expand arrow without creating a child item. The placeholder
    // itself is made when the children are first needed, for instance when the node opens or
    // CustomItemByIndex is called. A node that has children is left alone.
    if (FDeferredPlaceholder || childCount() > 0)
        return;
    FDeferredPlaceholder = true;
    setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
}

void TTreeViewItem::DropDeferredPlaceholder()
{
    if (!FDeferredPlaceholder)
        return;
    FDeferredPlaceholder = false;
    setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

void TTreeViewItem::MakePlaceholderNow()
{
    // The pending mark is cleared before the insertion, so code that runs on the insertion's
    // signals no longer sees the placeholder as pending. It goes in at row 0 and gets its tag
    // before it enters the tree.
    DropDeferredPlaceholder();
    auto* Placeholder = new TTreeViewItem();
    Placeholder->SetTag(cNodePlaceholder);
    insertChild(0, Placeholder);
}

bool TTreeViewItem::operator<(const QTreeWidgetItem& AOther) const
{
    // Qt's sorting calls this operator, which passes the order on to the tree's CompareItems.
    // Outside a TTreeView, or against another kind of item, nothing is less, so the items count as
    // equal.
    const auto* Other = dynamic_cast<const TTreeViewItem*>(&AOther);
    const TTreeView* Tree = TreeView();
    if (!Other || !Tree)
        return false;
    return Tree->CompareItems(this, Other) < 0;
}

void TTreeViewItem::SetExpanded(bool AValue)
{
    try {
        TTreeView* Tree = TreeView();
        // With nothing to change, or outside a tree, no events are raised and no veto is asked. A
        // pending placeholder is still made for a node that is to be open.
        if (AValue == isExpanded() || !Tree) {
            if (AValue)
                MakeDeferredPlaceholder();
            setExpanded(AValue);
            return;
        }
        // The bracket spans the handlers too, so children that OnExpanding adds and the opening
        // itself appear in one repaint. Selection changes made meanwhile send no Change.
        Tree->BeginUpdate();
        bool Allow = true;
        // An item's own handler replaces the tree's: the tree's OnExpanding or OnCollapsing runs
        // only when the item has none. The same holds for OnExpanded and OnCollapsed below.
        const TTVExpandingEvent* Vetoing =
            FEvents ? (AValue ? &FEvents->OnExpanding : &FEvents->OnCollapsing) : nullptr;
        if (Vetoing && *Vetoing) {
            (*Vetoing)(this, Allow);
        } else {
            TTreeView::TTVExpandingEvent& TreeVetoing = AValue ? Tree->OnExpanding : Tree->OnCollapsing;
            if (TreeVetoing)
                TreeVetoing(Tree, this, Allow);
        }
        if (!Allow) {
            Tree->EndUpdate();
            return;
        }
        // An opened node shows its placeholder when the events left it pending, as it would
        // with the placeholder made at once.
        if (AValue)
            MakeDeferredPlaceholder();
        // Only the widest child is measured for the tree's width.
        const int32_t Widest = Tree->WidestChild(this, 0, childCount() - 1);
        // FInflateItem names the row only while setExpanded runs and is reset even when that
        // throws. WidestChild gives -1 for a node without children, and then nothing is measured.
        Tree->FInflateItem = Widest;
        try {
            setExpanded(AValue);
            if (AValue && Widest >= 0)
                Tree->MeasureItem(CustomItemByIndex(Widest));
        } catch (...) {
        }
        Tree->FInflateItem = -1;
        // Called after the state has changed but before EndUpdate, so what these handlers alter is
        // still part of the same repaint.
        const TTVExpandedEvent* Done = FEvents ? (AValue ? &FEvents->OnExpanded : &FEvents->OnCollapsed) : nullptr;
        if (Done && *Done) {
            (*Done)(this);
        } else {
            TTreeView::TTVExpandedEvent& TreeDone = AValue ? Tree->OnExpanded : Tree->OnCollapsed;
            if (TreeDone)
                TreeDone(Tree, this);
        }
        Tree->EndUpdate();
    } catch (...) {
    }
}

void TTreeViewItem::AlphaSort(bool Recurcive)
{
    try {
        // Sorts through operator<, and so by the tree's OnCompare when there is one. The recursion
        // enters only children that have children themselves.
        sortChildren(0, Qt::AscendingOrder);
        if (Recurcive)
            for (int32_t I = 0; I < childCount(); ++I)
                if (TTreeViewItem* Child = CustomItemByIndex(I); Child && Child->childCount() > 0)
                    Child->AlphaSort(true);
    } catch (...) {
    }
}

void TTreeViewItem::FullExpand()
{
    // Opens this node and then each ancestor up to the top level; it does not go down into the
    // children. A veto on one level does not stop the walk.
    for (TTreeViewItem* Item = this; Item; Item = Item->ParentItem())
        Item->SetExpanded(true);
}

TTreeViewItem* TTreeViewItem::CustomItemByIndex(int32_t Idx) const
{
    // Must come before the range test: a node whose placeholder is pending has a childCount of 0,
    // and index 0 has to give the placeholder, not null.
    MakeDeferredPlaceholder();
    return Idx >= 0 && Idx < childCount() ? dynamic_cast<TTreeViewItem*>(child(Idx)) : nullptr;
}

TTreeViewItem* TTreeViewItem::ParentItem() const
{
    return dynamic_cast<TTreeViewItem*>(parent());
}

TTreeViewItem* TTreeViewItem::GetFirstChild() const
{
    return CustomItemByIndex(0);
}

TTreeViewItem* TTreeViewItem::GetLastChild() const
{
    // Without children the index is -1, for which CustomItemByIndex gives null.
    return CustomItemByIndex(Count() - 1);
}

TTreeViewItem* TTreeViewItem::GetNextSibling() const
{
    // child() gives null for a row past the end, so the last sibling needs no test of its own.
    // Top-level items have no parent() and are looked up through the tree instead.
    if (QTreeWidgetItem* Parent = parent())
        return dynamic_cast<TTreeViewItem*>(Parent->child(Parent->indexOfChild(const_cast<TTreeViewItem*>(this)) + 1));
    if (const TTreeView* Tree = TreeView())
        return Tree->CustomItemByIndex(Tree->indexOfTopLevelItem(const_cast<TTreeViewItem*>(this)) + 1);
    return nullptr;
}

TTreeViewItem* TTreeViewItem::GetPrevSibling() const
{
    if (QTreeWidgetItem* Parent = parent()) {
        const int Index = Parent->indexOfChild(const_cast<TTreeViewItem*>(this));
        return Index > 0 ? dynamic_cast<TTreeViewItem*>(Parent->child(Index - 1)) : nullptr;
    }
    if (const TTreeView* Tree = TreeView()) {
        const int Index = Tree->indexOfTopLevelItem(const_cast<TTreeViewItem*>(this));
        return Index > 0 ? Tree->CustomItemByIndex(Index - 1) : nullptr;
    }
    return nullptr;
}

TTreeViewItem* TTreeViewItem::GetNextVisible() const
{
    try {
        // An open node is followed by its first child, any other by the next sibling of itself or
        // of its nearest ancestor that has one. With A open over A1 and A2, and B after A: A is
        // followed by A1, and A2 by B.
        if (isExpanded() && Count() > 0)
            return GetFirstChild();
        for (const TTreeViewItem* Item = this; Item; Item = Item->ParentItem())
            if (TTreeViewItem* Next = Item->GetNextSibling())
                return Next;
    } catch (...) {
    }
    return nullptr;
}

TTreeViewItem* TTreeViewItem::GetPrevVisible() const
{
    try {
        TTreeViewItem* Item = GetPrevSibling();
        if (!Item)
            return ParentItem();
        // The reverse of GetNextVisible: from the previous sibling down through the last children
        // of open nodes. With A open over A1 and A2, the item before B is A2. A first child has no
        // previous sibling and gives its parent.
        while (Item->isExpanded() && Item->Count() > 0)
            Item = Item->GetLastChild();
        return Item;
    } catch (...) {
        return nullptr;
    }
}

void TTreeViewItem::ShowButton(bool AShow, bool Animation)
{
    const float Target = AShow ? 1.0F : 0.0F;
    TTreeView* Tree = TreeView();
    if (Animation && Tree) {
        // The current opacity is read before the other fade fields change, since ButtonOpacity
        // computes from them. A fade reversed halfway therefore goes on from where it is: hidden
        // for 400 of 800 ms, the arrow stands at 0.5 and is shown again from there.
        FButtonFrom = ButtonOpacity();
        FButtonStart = Tree->Now();
        FButtonDuration = AShow ? 400 : 800;
        FButtonOpacity = Target;
        Tree->StartButtonFade(FButtonStart + FButtonDuration);
    } else {
        // A duration of 0 marks the fade as finished, so ButtonOpacity gives the target at once.
        FButtonOpacity = Target;
        FButtonDuration = 0;
        if (Tree)
            Tree->viewport()->update();
    }
}

float TTreeViewItem::ButtonOpacity() const
{
    const TTreeView* Tree = TreeView();
    // FButtonOpacity holds the target, not the current value; while a fade runs, the value is
    // interpolated from FButtonFrom. From 0.5 to 1 over 400 ms, 100 ms in: 0.5 + 0.5 * 0.25 =
    // 0.625.
    if (FButtonDuration <= 0 || !Tree)
        return FButtonOpacity;
    const int64_t Elapsed = Tree->Now() - FButtonStart;
    if (Elapsed >= FButtonDuration)
        return FButtonOpacity;
    const float Part = static_cast<float>(std::max<int64_t>(0, Elapsed)) / static_cast<float>(FButtonDuration);
    return FButtonFrom + (FButtonOpacity - FButtonFrom) * Part;
}

bool TTreeViewItem::PointInButton(const QPoint& APoint) const
{
    const TTreeView* Tree = TreeView();
    if (!Tree || FNoButton || isHidden())
        return false;
    // A node with a pending placeholder has no children yet but does show an arrow, so the
    // indicator policy is asked as well. drawBranches uses the same test.
    if (childCount() == 0 && childIndicatorPolicy() != QTreeWidgetItem::ShowIndicator)
        return false;
    const QRect Cell = Tree->visualItemRect(this);
    if (!Cell.isValid())
        return false;
    // The arrow's strip is one indentation wide and ends where the item's cell begins: with a cell
    // starting at 36 and an indentation of 18, x from 18 to 35 hits it.
    const int Indent = Tree->indentation();
    return QRect(Cell.left() - Indent, Cell.top(), Indent, Cell.height()).contains(APoint);
}

bool TTreeViewItem::PointInCheckBox(const QPoint& APoint) const
{
    const TTreeView* Tree = TreeView();
    if (!Tree || !Tree->ShowCheckboxes() || isHidden())
        return false;
    const QRect Box = DelegateOf(Tree)->CheckBoxRect(this);
    return Box.isValid() && Box.contains(APoint);
}

void TTreeViewItem::UpdateSeparator()
{
    if (!IsSeparator())
        return;
    if (TTreeView* Tree = TreeView())
        Tree->viewport()->update(Tree->GetItemRect(this));
}

void TTreeViewItem::Delete()
{
    // The base destructor takes the item out of its tree and deletes its children. The caller's
    // pointer is dead afterwards.
    delete this;
}

void TTreeViewItem::DeleteChildren()
{
    try {
        TTreeView* Tree = TreeView();
        // Only the outermost call opens an update bracket; the recursive calls and a caller that
        // is already updating share the one that is open.
        const bool Bracket = Tree && !Tree->IsUpdating();
        if (Bracket)
            Tree->BeginUpdate();
        // A pending placeholder goes with the children.
        DropDeferredPlaceholder();
        // From the last row to the first, because each delete removes the row and would shift
        // those after it. Grandchildren go before their parent.
        for (int32_t I = childCount() - 1; I >= 0; --I) {
            QTreeWidgetItem* Child = child(I);
            if (auto* Item = dynamic_cast<TTreeViewItem*>(Child))
                Item->DeleteChildren();
            delete Child;
        }
        if (Bracket)
            Tree->EndUpdate();
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// TTreeView
// ---------------------------------------------------------------------------------------------

TTreeView::TTreeView(QWidget* AParent) : QTreeWidget(AParent)
{
    setColumnCount(1);
    setHeaderHidden(true);
    // The only column neither stretches nor can be dragged. Its width comes from UpdateColumnWidth
    // alone.
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(QHeaderView::Fixed);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // Lets Qt measure one row and use its height for all, which holds because the delegate gives
    // each row cRowHeight.
    setUniformRowHeights(true);
    // A double click opens or closes a node in mouseReleaseEvent, through SetExpanded and its
    // veto. Qt's own expansion would go past the events.
    setExpandsOnDoubleClick(false);
    setItemsExpandable(true);
    setRootIsDecorated(true);
    setAnimated(false);
    setMouseTracking(true);
    setIconSize(QSize(16, 16));
    setIndentation(18);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setItemDelegate(new TTreeViewDelegate(this));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    FClock = SteadyMilliseconds;
    FFadeTimer = new QTimer(this);
    FFadeTimer->setInterval(16);
    connect(FFadeTimer, &QTimer::timeout, this, [this] {
        // The repaint is asked for before the test for the end, so the tick that stops the timer
        // still leads to a painting with the arrows at their final opacity.
        viewport()->update();
        if (Now() >= FFadeEnd)
            FFadeTimer->stop();
    });
    // Items enter the tree in several ways (AddItem, insertChild, whole subtrees), and this signal
    // is the one place that prepares them all. It also drops the tag index, so the list below
    // leaves insertion out.
    connect(model(), &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex& AParent, int AFirst, int ALast) { ItemsInserted(AParent, AFirst, ALast); });
    // Any change of the children leaves ChildByTag's index behind.
    const auto Forget = [this] { ForgetTagIndex(); };
    connect(model(), &QAbstractItemModel::rowsAboutToBeRemoved, this, Forget);
    connect(model(), &QAbstractItemModel::rowsMoved, this, Forget);
    connect(model(), &QAbstractItemModel::layoutChanged, this, Forget);
    connect(model(), &QAbstractItemModel::modelReset, this, Forget);
    connect(
        model(), &QAbstractItemModel::rowsAboutToBeRemoved, this,
        [this](const QModelIndex& AParent, int AFirst, int ALast) { ItemsAboutToBeRemoved(AParent, AFirst, ALast); });
    SetBorder(true);
    UpdateSelection();
    UpdateButtons(false);
}

TTreeView::~TTreeView()
{
    // The model goes with the base class, after this class's members: its last signals are not ours.
    disconnect(model(), nullptr, this, nullptr);
    FLastSelectedItem = nullptr;
    FHighlightedItem = nullptr;
}

void TTreeView::SetClock(std::function<int64_t()> AClock)
{
    // An empty function brings back the default clock, so Now() can call FClock without a test.
    FClock = AClock ? std::move(AClock) : std::function<int64_t()>(SteadyMilliseconds);
}

int64_t TTreeView::Now() const
{
    return FClock();
}

bool TTreeView::IsSelectable(const TTreeViewItem* Item)
{
    // Null is answered with false, so callers can pass the result of ItemAt directly.
    return Item != nullptr && Item->Tag() != TTreeViewItem::cSeparatorTag;
}

TTreeViewItem* TTreeView::ItemFromIndex(const QModelIndex& AIndex) const
{
    return dynamic_cast<TTreeViewItem*>(itemFromIndex(AIndex));
}

TTreeViewItem* TTreeView::ItemAt(const QPoint& APoint) const
{
    return dynamic_cast<TTreeViewItem*>(itemAt(APoint));
}

TTreeViewItem* TTreeView::AddItem(TTreeViewItem* AParentItem, const QString& AText)
{
    auto* Item = new TTreeViewItem(AText);
    // Making the placeholder first matters: after addChild the new item would already be row 0.
    if (AParentItem) {
        // A pending placeholder stays the first child.
        AParentItem->MakeDeferredPlaceholder();
        AParentItem->addChild(Item);
    } else
        addTopLevelItem(Item);
    return Item;
}

void TTreeView::AlphaSort(bool Recurcive)
{
    BeginUpdate();
    try {
        invisibleRootItem()->sortChildren(0, Qt::AscendingOrder);
        if (Recurcive)
            for (int32_t I = 0; I < topLevelItemCount(); ++I)
                if (TTreeViewItem* Item = CustomItemByIndex(I))
                    Item->AlphaSort(true);
    } catch (...) {
    }
    EndUpdate();
}

int32_t TTreeView::CompareItems(const TTreeViewItem* A, const TTreeViewItem* B) const
{
    // A negative result puts A before B. OnCompare decides when it is set, otherwise the captions
    // are compared by CompareNatural.
    if (!A || !B)
        return 0;
    if (OnCompare)
        return OnCompare(const_cast<TTreeViewItem*>(A), const_cast<TTreeViewItem*>(B));
    return CompareNatural(A->text(0).toStdString(), B->text(0).toStdString());
}

TTreeViewItem* TTreeView::GetFirstItem() const
{
    return CustomItemByIndex(0);
}

TTreeViewItem* TTreeView::CustomItemByIndex(int32_t Idx) const
{
    return Idx >= 0 && Idx < topLevelItemCount() ? dynamic_cast<TTreeViewItem*>(topLevelItem(Idx)) : nullptr;
}

QRect TTreeView::GetItemRect(const TTreeViewItem* Item) const
{
    if (!Item)
        return {};
    const QRect Cell = visualItemRect(Item);
    if (!Cell.isValid())
        return {};
    // The rectangle covers the whole row, not just the caption. It starts at the scrolled
    // content's left edge and is at least as wide as the viewport, since drawRow fills rows from
    // edge to edge.
    const int Width = std::max(viewport()->width(), header()->length());
    return QRect(-horizontalOffset(), Cell.top(), Width, Cell.height());
}

TTreeViewItem* TTreeView::Selected() const
{
    const QList<QTreeWidgetItem*> Items = selectedItems();
    return Items.isEmpty() ? nullptr : dynamic_cast<TTreeViewItem*>(Items.first());
}

void TTreeView::SetSelected(TTreeViewItem* AItem)
{
    try {
        if (AItem && AItem->IsSeparator()) {
            // A separator is never selected: the last selectable selection stays, without a
            // notification; with none the selection is empty, and that is notified.
            if (IsUpdating())
                return;
            if (IsSelectable(FLastSelectedItem)) {
                // The bracket is what keeps this silent: selectionChanged sends nothing while an
                // update is open.
                BeginUpdate();
                if (Selected() != FLastSelectedItem)
                    setCurrentItem(FLastSelectedItem);
                EndUpdate();
            } else {
                FLastSelectedItem = nullptr;
                BeginUpdate();
                clearSelection();
                EndUpdate();
                emit Change();
            }
            UpdateSelection();
            return;
        }
        if (AItem)
            setCurrentItem(AItem);
        else {
            // Selection and current item are separate things in Qt, and both have to go. Otherwise
            // the keyboard would start from the old item.
            clearSelection();
            setCurrentItem(nullptr);
        }
    } catch (...) {
    }
}

void TTreeView::selectionChanged(const QItemSelection& ASelected, const QItemSelection& ADeselected)
{
    QTreeWidget::selectionChanged(ASelected, ADeselected);
    // Changes made inside BeginUpdate and EndUpdate neither emit Change nor move
    // FLastSelectedItem, and EndUpdate does not make up for it. FFixingSelection stops the
    // corrections in SelectionNotified from calling it again.
    if (IsUpdating() || FFixingSelection)
        return;
    SelectionNotified();
}

void TTreeView::SelectionNotified()
{
    // Settles what a selection change means. Nothing selected, or an ordinary item, is remembered
    // and notified. A separator is replaced by the last ordinary item without a notification,
    // because for the program nothing has changed; with no such item the selection is emptied and
    // that is notified.
    TTreeViewItem* Item = Selected();
    if (!Item) {
        FLastSelectedItem = nullptr;
        emit Change();
    } else if (IsSelectable(Item)) {
        FLastSelectedItem = Item;
        emit Change();
    } else if (IsSelectable(FLastSelectedItem)) {
        FFixingSelection = true;
        BeginUpdate();
        setCurrentItem(FLastSelectedItem);
        EndUpdate();
        FFixingSelection = false;
    } else {
        FLastSelectedItem = nullptr;
        FFixingSelection = true;
        clearSelection();
        FFixingSelection = false;
        emit Change();
    }
    UpdateSelection();
}

void TTreeView::BeginUpdate()
{
    // Calls nest, and only the first one stops painting. Each needs its own EndUpdate, or the tree
    // stays frozen.
    if (FUpdateCount++ == 0)
        setUpdatesEnabled(false);
}

void TTreeView::EndUpdate()
{
    // A surplus EndUpdate is ignored, so the count never falls below zero.
    if (FUpdateCount <= 0)
        return;
    if (--FUpdateCount == 0) {
        // The outermost call catches up on what was put off meanwhile: separators, column width
        // and painting.
        setUpdatesEnabled(true);
        UpdateSeparators();
        UpdateColumnWidth();
        viewport()->update();
    }
}

void TTreeView::UpdateSelection()
{
    // The selection's colours follow the tree's focus rather than the window's activation.
    QPalette Palette = palette();
    const QColor Fill = QColor::fromRgba(hasFocus() ? cSelectColor : cSelectUnfocusedColor);
    const QColor Text = QColor::fromRgba(hasFocus() ? cSelectedTextColor : cSelectedTextUnfocusedColor);
    // Both groups get the same colours. Otherwise Qt would change them when the window loses
    // activation, even though the tree's focus had not moved.
    for (const QPalette::ColorGroup Group : {QPalette::Active, QPalette::Inactive}) {
        Palette.setColor(Group, QPalette::Highlight, Fill);
        Palette.setColor(Group, QPalette::HighlightedText, Text);
    }
    setPalette(Palette);
    viewport()->update();
}

void TTreeView::SetBorder(bool AValue)
{
    FBorder = AValue;
    // A one-pixel line and a padding of 2 inside it.
    if (AValue) {
        setFrameStyle(QFrame::Box | QFrame::Plain);
        setLineWidth(1);
        setViewportMargins(2, 2, 2, 2);
    } else {
        setFrameStyle(QFrame::NoFrame);
        setViewportMargins(0, 0, 0, 0);
    }
    update();
}

bool TTreeView::event(QEvent* AEvent)
{
    if (AEvent->type() == QEvent::Paint && FBorder) {
        // The frame's line in the tree's own colour, over the padding's background.
        QPainter Painter(this);
        Painter.fillRect(rect(), palette().base());
        Painter.setPen(QColor::fromRgba(cBorderColor));
        // A one-pixel pen draws a rectangle one pixel wider and higher than its size, so the size
        // is reduced by one to keep the right and bottom lines inside the widget.
        Painter.drawRect(rect().adjusted(0, 0, -1, -1));
        // Handled here, so QFrame does not paint a frame of its own over this one. The rows are
        // not affected: they are painted by the viewport.
        return true;
    }
    return QTreeWidget::event(AEvent);
}

void TTreeView::SetHideArrowsOnExit(bool AValue)
{
    if (FHideArrowsOnExit == AValue)
        return;
    // Must run while the flag is still set, because ShowButtons does nothing without it and arrows
    // already faded out would stay hidden.
    if (!AValue)
        ShowButtons(true, false);
    FHideArrowsOnExit = AValue;
    UpdateButtons(false);
}

void TTreeView::SetShowCheckboxes(bool AValue)
{
    if (FShowCheckboxes == AValue)
        return;
    FShowCheckboxes = AValue;
    // Visits the whole tree, closed nodes included. Separators stay without a box.
    QTreeWidgetItemIterator It(this);
    for (; *It; ++It) {
        auto* Item = dynamic_cast<TTreeViewItem*>(*It);
        if (!Item || Item->IsSeparator())
            continue;
        if (AValue) {
            Item->setFlags(Item->flags() | Qt::ItemIsUserCheckable);
            Item->setCheckState(0, Qt::Unchecked);
        } else {
            Item->setFlags(Item->flags() & ~Qt::ItemIsUserCheckable);
            // An invalid value takes the check state away. Clearing the flag alone would leave the
            // box drawn but out of the user's reach.
            Item->setData(0, Qt::CheckStateRole, QVariant());
        }
    }
}

void TTreeView::SetImages(TSystemIcons* AImages)
{
    FImages = AImages;
    viewport()->update();
}

void TTreeView::PrepareQuickWidths() const
{
    // The widths of the 128 ASCII characters are kept until the tree's font changes.
    if (FCharWidthsValid && FCharWidthsFont == font())
        return;
    const QFontMetricsF Metrics(font());
    for (int C = 0; C < 128; ++C)
        FCharWidths[static_cast<size_t>(C)] = Metrics.horizontalAdvance(QChar(C));
    FCharWidthsFont = font();
    FCharWidthsValid = true;
}

qreal TTreeView::QuickTextWidth(const QString& AText) const
{
    qreal Width = 0;
    // Adds up the stored advances and so ignores kerning. One character from 128 upwards sends the
    // whole text to the font metrics instead. PrepareQuickWidths has to run first, as WidestChild
    // does.
    for (const QChar C : AText) {
        if (C.unicode() >= 128)
            return QFontMetricsF(font()).horizontalAdvance(AText);
        Width += FCharWidths[C.unicode()];
    }
    return Width;
}

int32_t TTreeView::WidestChild(const QTreeWidgetItem* AParent, int32_t AFirst, int32_t ALast) const
{
    if (!AParent || AFirst > ALast)
        return -1;
    // The advances of the characters rank the texts; the few that come within a kerning's reach
    // of the widest are measured as they are drawn, the first of equal widths winning.
    constexpr qreal cSlack = 2;
    constexpr size_t cMeasured = 16;
    // Two passes: the first ranks all texts cheaply, the second measures only those close to the
    // top. With quick widths 40, 98.5 and 100 the threshold is 98, so the last two are measured
    // and the wider one wins. At most cMeasured texts are measured, which bounds the work when
    // many are alike.
    std::vector<qreal> Widths(static_cast<size_t>(ALast - AFirst + 1));
    qreal Widest = -1;
    PrepareQuickWidths();
    for (int32_t I = AFirst; I <= ALast; ++I) {
        const QTreeWidgetItem* Child = AParent->child(I);
        const qreal Width = Child->type() == TTreeViewItem::cType
                                ? QuickTextWidth(static_cast<const TTreeViewItem*>(Child)->Text())
                                : QuickTextWidth(Child->text(0));
        Widths[static_cast<size_t>(I - AFirst)] = Width;
        Widest = std::max(Widest, Width);
    }
    const QFontMetricsF Metrics(font());
    int32_t Result = -1;
    qreal ResultWidth = -1;
    size_t Measured = 0;
    for (int32_t I = AFirst; I <= ALast && Measured < cMeasured; ++I) {
        if (Widths[static_cast<size_t>(I - AFirst)] < Widest - cSlack)
            continue;
        ++Measured;
        const qreal Width = Metrics.horizontalAdvance(AParent->child(I)->text(0));
        // A strict comparison, so of equal widths the first row stays.
        if (Width > ResultWidth) {
            ResultWidth = Width;
            Result = I;
        }
    }
    return Result;
}

void TTreeView::ForgetTagIndex() const
{
    // The index is only a cache, so dropping it costs nothing but a rebuild at the next
    // ChildByTag. Both members change in const methods.
    FTagIndexParent = nullptr;
    FTagIndex.clear();
}

TTreeViewItem* TTreeView::ChildByTag(TTreeViewItem* AParent, int64_t ATag) const
{
    const QTreeWidgetItem* Parent = AParent ? static_cast<const QTreeWidgetItem*>(AParent) : invisibleRootItem();
    // A pending placeholder is a child too.
    if (AParent)
        AParent->MakeDeferredPlaceholder();
    // The index is built for one parent and used until its children or a tag among them change, so
    // a series of lookups under one parent walks the children once. Of children with equal tags
    // the first is kept: with tags 7, 9, 7 a search for 7 gives row 0.
    if (FTagIndexParent != Parent) {
        ForgetTagIndex();
        FTagIndex.reserve(Parent->childCount());
        for (int I = 0; I < Parent->childCount(); ++I)
            if (auto* Child = dynamic_cast<TTreeViewItem*>(Parent->child(I));
                Child && !FTagIndex.contains(Child->Tag()))
                FTagIndex.insert(Child->Tag(), Child);
        // Set only after the index is complete, so a half-filled one is never taken for valid.
        FTagIndexParent = Parent;
    }
    return FTagIndex.value(ATag, nullptr);
}

void TTreeView::ItemsInserted(const QModelIndex& AParent, int AFirst, int ALast)
{
    ForgetTagIndex();
    // Many rows at once into an open node: only the widest of them can widen the tree.
    constexpr int cMeasureEach = 16;
    const QTreeWidgetItem* Parent = AParent.isValid() ? itemFromIndex(AParent) : invisibleRootItem();
    // Top-level rows count as shown at any time, others only when their parent is open. Children
    // of a closed node are left for SetExpanded to measure.
    const bool Shown = !AParent.isValid() || (Parent && Parent->isExpanded());
    // Up to 16 rows are measured one by one; from 17 on (ALast - AFirst is 16) WidestChild picks a
    // single row. -1 means there is no such choice.
    const int32_t Widest = Shown && ALast - AFirst >= cMeasureEach ? WidestChild(Parent, AFirst, ALast) : -1;
    // The program's items are told apart by their type, which is cheaper than a cast for
    // insertions of many rows.
    auto Own = [](QTreeWidgetItem* AItem) {
        return AItem && AItem->type() == TTreeViewItem::cType ? static_cast<TTreeViewItem*>(AItem) : nullptr;
    };
    std::vector<TTreeViewItem*> Stack;
    for (int Row = AFirst; Row <= ALast; ++Row) {
        TTreeViewItem* Item = Own(Parent ? Parent->child(Row) : nullptr);
        if (!Item)
            Item = ItemFromIndex(model()->index(Row, 0, AParent));
        if (!Item)
            continue;
        // The item and the subtree it brings along.
        Stack.assign(1, Item);
        // An explicit stack instead of recursion. The signal reports only the top row of an
        // inserted subtree, so its descendants have to be found here.
        while (!Stack.empty()) {
            TTreeViewItem* New = Stack.back();
            Stack.pop_back();
            PrepareNewItem(New);
            for (int32_t I = 0; I < New->childCount(); ++I) {
                QTreeWidgetItem* Child = New->child(I);
                if (TTreeViewItem* Mine = Own(Child))
                    Stack.push_back(Mine);
                else if (auto* Other = dynamic_cast<TTreeViewItem*>(Child))
                    Stack.push_back(Other);
            }
        }
        // Only the inserted row itself is measured, not the subtree below it.
        if (Shown && (Widest < 0 || Row == Widest))
            MeasureItem(Item);
    }
    if (!IsUpdating())
        UpdateSeparators();
}

void TTreeView::PrepareNewItem(TTreeViewItem* Item)
{
    if (!FShowArrows)
        Item->FNoButton = true;
    // An item added while the arrows are hidden starts hidden too, without a fade; otherwise it
    // would show the only arrow in the tree.
    if (FHideArrowsOnExit && !FButtonsShown)
        Item->ShowButton(false, false);
    if (FShowCheckboxes && !Item->IsSeparator()) {
        Item->setFlags(Item->flags() | Qt::ItemIsUserCheckable);
        // A state given to the item before it was inserted is kept.
        if (!Item->data(0, Qt::CheckStateRole).isValid())
            Item->setCheckState(0, Qt::Unchecked);
    }
}

void TTreeView::ItemsAboutToBeRemoved(const QModelIndex& AParent, int AFirst, int ALast)
{
    // An item leaves when it or any of its ancestors lies in the removed rows, so the walk goes up
    // to the top. Without this FLastSelectedItem and FHighlightedItem could point to deleted
    // items.
    auto Leaving = [&](const TTreeViewItem* AItem) {
        for (const QTreeWidgetItem* Item = AItem; Item; Item = Item->parent()) {
            const QModelIndex Index = indexFromItem(Item, 0);
            if (Index.parent() == AParent && Index.row() >= AFirst && Index.row() <= ALast)
                return true;
        }
        return false;
    };
    if (FLastSelectedItem && Leaving(FLastSelectedItem))
        FLastSelectedItem = nullptr;
    if (FHighlightedItem && Leaving(FHighlightedItem))
        FHighlightedItem = nullptr;
}

void TTreeView::MeasureItem(const TTreeViewItem* Item)
{
    if (!Item)
        return;
    int Depth = 0;
    for (const QTreeWidgetItem* Up = Item->parent(); Up; Up = Up->parent())
        ++Depth;
    const qreal Text = QFontMetricsF(font()).horizontalAdvance(Item->text(0));
    // One indentation per level and one for the arrow. With an indentation of 18 and icons of 16,
    // a caption 100 wide one level down gives 18 * 2 + 16 + 12 + 100 = 164.
    const int Width = static_cast<int>(indentation() * (Depth + 1) + iconSize().width() + 12 + Text);
    // The content width only grows here; it goes back to 0 in UpdateColumnWidth once the tree is
    // empty. During an update the column waits for EndUpdate.
    if (Width > FContentWidth) {
        FContentWidth = Width;
        if (!IsUpdating())
            UpdateColumnWidth();
    }
}

void TTreeView::UpdateColumnWidth()
{
    if (topLevelItemCount() == 0)
        FContentWidth = 0;
    // Never narrower than the viewport: in one of 200 pixels, content of 164 gives a column of
    // 200, and content of 260 gives 260 and horizontal scrolling.
    const int Width = std::max(viewport()->width(), FContentWidth);
    if (header()->sectionSize(0) != Width)
        header()->resizeSection(0, Width);
}

void TTreeView::updateGeometries()
{
    QTreeWidget::updateGeometries();
    // A wheel or arrow step scrolls by one row; a press beside the thumb by one page.
    verticalScrollBar()->setSingleStep(cRowHeight > 0 ? cRowHeight : 19);
}

void TTreeView::UpdateSeparators()
{
    bool Last = true;
    for (int32_t I = topLevelItemCount() - 1; I >= 0; --I) {
        TTreeViewItem* Item = CustomItemByIndex(I);
        if (IsSelectable(Item) || !Item)
            continue;
        // The separator nearest the end has nothing after it to separate.
        Item->setHidden(Last);
        if (!Last)
            Item->UpdateSeparator();
        Last = false;
    }
}

// ---------------------------------------------------------------------------------------------

void TTreeView::HighlightItem(TTreeViewItem* Value)
{
    // Two repaints: the old row before the pointer is replaced, the new row after it.
    if (FHighlightedItem)
        viewport()->update(GetItemRect(FHighlightedItem));
    FHighlightedItem = Value;
    if (FHighlightedItem)
        viewport()->update(GetItemRect(FHighlightedItem));
}

void TTreeView::HandleMouseMove(const QPoint& APoint)
{
    TTreeViewItem* Item = ItemAt(APoint);
    if (!IsSelectable(Item))
        Item = nullptr;
    // Most moves stay within one row and end here, without touching the cursor or repainting.
    if (Item == FHighlightedItem)
        return;
    CursorService.SetCursor(viewport(), Item ? FHighlightCursor : crDefault);
    HighlightItem(Item);
}

void TTreeView::HandleMouseLeave()
{
    HighlightItem(nullptr);
    CursorService.SetCursor(viewport(), crDefault);
}

void TTreeView::UpdateHighlight()
{
    // For changes under a resting mouse, such as scrolling or enabling the tree, which bring no
    // mouse event: the pointer's position is asked for and handled as a move or a leave.
    const QPoint Point = viewport()->mapFromGlobal(QCursor::pos());
    if (isEnabled() && isVisible() && viewport()->rect().contains(Point))
        HandleMouseMove(Point);
    else
        HandleMouseLeave();
}

void TTreeView::mousePressEvent(QMouseEvent* AEvent)
{
    // The selection changes on release; a press only selects with SelectWithRightButton.
    if (FSelectWithRightButton) {
        TTreeViewItem* Item = ItemAt(AEvent->position().toPoint());
        if (IsSelectable(Item) && !Item->isSelected())
            SetSelected(Item);
    }
    AEvent->accept();
}

void TTreeView::mouseDoubleClickEvent(QMouseEvent* AEvent)
{
    // Only noted here. The release that follows the double click acts on it and clears it.
    FDblClick = true;
    if (FSelectWithRightButton) {
        TTreeViewItem* Item = ItemAt(AEvent->position().toPoint());
        if (IsSelectable(Item) && !Item->isSelected())
            SetSelected(Item);
    }
    const QModelIndex Index = indexAt(AEvent->position().toPoint());
    // The base handler is not called, so the signal has to be sent from here.
    if (Index.isValid() && IsSelectable(ItemFromIndex(Index)))
        emit doubleClicked(Index);
    AEvent->accept();
}

void TTreeView::mouseReleaseEvent(QMouseEvent* AEvent)
{
    // Clears the double click on each way out of this method, early returns and exceptions
    // included. A mark left behind would make the next single click count as a double one.
    struct TClearDblClick
    {
        bool& Flag;
        ~TClearDblClick() { Flag = false; }
    } ClearDblClick{FDblClick};
    try {
        const QPoint Point = AEvent->position().toPoint();
        TTreeViewItem* Item = ItemAt(Point);
        // The arrow comes first, then the check box, and a hit on either ends here: opening a node
        // or ticking it does not select it.
        if (Item && Item->PointInButton(Point)) {
            Item->SetExpanded(!Item->isExpanded());
            FLastExpanded = Now();
            return;
        }
        if (Item && FShowCheckboxes && Item->PointInCheckBox(Point)) {
            ToggleCheck(Item);
            return;
        }
        // Qt's own press and release at the same place select the row; a point in the row's
        // indentation is moved onto its text so that Qt does not expand past the events.
        QPoint Target = Point;
        if (Item) {
            const QRect Cell = visualItemRect(Item);
            if (Target.x() < Cell.left())
                Target.setX(Cell.left() + 1);
        }
        const QPointF Global = AEvent->globalPosition();
        // The base class never saw the real press, so both events are made up now. The selection
        // change, with its Change signal, happens inside these calls.
        QMouseEvent Press(QEvent::MouseButtonPress, QPointF(Target), Global, AEvent->button(),
                          AEvent->buttons() | AEvent->button(), AEvent->modifiers());
        QTreeWidget::mousePressEvent(&Press);
        QMouseEvent Release(QEvent::MouseButtonRelease, QPointF(Target), Global, AEvent->button(), AEvent->buttons(),
                            AEvent->modifiers());
        QTreeWidget::mouseReleaseEvent(&Release);
        if (Item && Selected() == Item) {
            // Only when the click really selected this item: Qt or a handler of Change may have
            // left another one selected.
            if (FExpandOnSelection && !Item->isExpanded()) {
                Item->SetExpanded(true);
                FLastExpanded = Now();
                return;
            }
            // A double click ends in two releases. When the first has just opened the node, the
            // second comes within cDoubleClickGuardMs of FLastExpanded and must not close it
            // again.
            if (AEvent->button() == Qt::LeftButton && FDblClick && Now() - FLastExpanded > cDoubleClickGuardMs) {
                Item->SetExpanded(!Item->isExpanded());
                FLastExpanded = Now();
            }
        }
    } catch (...) {
    }
}

void TTreeView::mouseMoveEvent(QMouseEvent* AEvent)
{
    // With a button held Qt would select while dragging; selection waits for the release.
    if (AEvent->buttons() == Qt::NoButton)
        QTreeWidget::mouseMoveEvent(AEvent);
    // The highlight follows the mouse even with a button held; only the selection waits.
    HandleMouseMove(AEvent->position().toPoint());
}

bool TTreeView::ToggleCheck(TTreeViewItem* Item)
{
    if (!Item || Item->IsSeparator())
        return false;
    Item->SetChecked(!Item->IsChecked());
    return true;
}

void TTreeView::keyPressEvent(QKeyEvent* AEvent)
{
    try {
        TTreeViewItem* Current = Selected();
        const int Key = AEvent->key();
        if (Key == Qt::Key_Space) {
            // Qt's own handling would toggle the check box a second time.
            if (!(AEvent->modifiers() & Qt::AltModifier) && FShowCheckboxes && Current)
                ToggleCheck(Current);
            AEvent->accept();
            return;
        }
        if (Key == Qt::Key_End) {
            // Qt would go to the last item. When that is a separator, the item shown before it is
            // taken instead.
            TTreeViewItem* Last = CustomItemByIndex(topLevelItemCount() - 1);
            if (Last && Last->IsSeparator()) {
                if (TTreeViewItem* Before = Last->GetPrevVisible()) {
                    SetSelected(Before);
                    scrollToItem(Before);
                }
                AEvent->accept();
                return;
            }
        }
        if (Key == Qt::Key_Up && Current) {
            // Up and Down step over a separator to the item beyond it. If there is none, the key
            // is still consumed, so the selection stays. With no separator in the way Qt does the
            // move.
            TTreeViewItem* Previous = Current->GetPrevVisible();
            if (Previous && Previous->IsSeparator()) {
                if (TTreeViewItem* Before = Previous->GetPrevVisible()) {
                    SetSelected(Before);
                    scrollToItem(Before);
                }
                AEvent->accept();
                return;
            }
        }
        if (Key == Qt::Key_Down) {
            if (Current) {
                TTreeViewItem* Next = Current->GetNextVisible();
                if (Next && Next->IsSeparator()) {
                    if (TTreeViewItem* After = Next->GetNextVisible()) {
                        SetSelected(After);
                        scrollToItem(After);
                    }
                    AEvent->accept();
                    return;
                }
            } else if (TTreeViewItem* First = GetFirstItem(); IsSelectable(First)) {
                SetSelected(First);
                AEvent->accept();
                return;
            }
        }
        // Expanding and collapsing from the keyboard go through the vetoable expansion.
        if (Current) {
            // A pending placeholder makes a node expandable although it has no child yet.
            const bool Expandable =
                Current->childCount() > 0 || Current->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator;
            switch (Key) {
            case Qt::Key_Right:
                // A node that is already open, or cannot open, is left to Qt's own handling of the
                // key; so is Left on a closed one.
                if (Expandable && !Current->isExpanded()) {
                    Current->SetExpanded(true);
                    AEvent->accept();
                    return;
                }
                break;
            case Qt::Key_Left:
                if (Current->isExpanded()) {
                    Current->SetExpanded(false);
                    AEvent->accept();
                    return;
                }
                break;
            case Qt::Key_Plus:
                Current->SetExpanded(true);
                AEvent->accept();
                return;
            case Qt::Key_Minus:
                Current->SetExpanded(false);
                AEvent->accept();
                return;
            case Qt::Key_Asterisk: {
                // Opens the whole subtree with a stack of its own. Children are read only after
                // SetExpanded, because its events may have just created them, and a node whose
                // opening was vetoed is not entered.
                std::vector<TTreeViewItem*> Stack{Current};
                while (!Stack.empty()) {
                    TTreeViewItem* Item = Stack.back();
                    Stack.pop_back();
                    Item->SetExpanded(true);
                    if (Item->isExpanded())
                        for (int32_t I = 0; I < Item->childCount(); ++I)
                            if (TTreeViewItem* Child = Item->CustomItemByIndex(I))
                                Stack.push_back(Child);
                }
                AEvent->accept();
                return;
            }
            default:
                break;
            }
        }
    } catch (...) {
    }
    // Keys not consumed above end up here, also after an exception in a handler.
    QTreeWidget::keyPressEvent(AEvent);
}

void TTreeView::contextMenuEvent(QContextMenuEvent* AEvent)
{
    // Only for a menu opened by the mouse: one opened by the keyboard has no clicked item, so the
    // selection stays.
    if (FSelectWithRightButton && AEvent->reason() == QContextMenuEvent::Mouse) {
        TTreeViewItem* Item = ItemAt(viewport()->mapFromGlobal(AEvent->globalPos()));
        if (IsSelectable(Item) && !Item->isSelected())
            SetSelected(Item);
    }
    QTreeWidget::contextMenuEvent(AEvent);
}

void TTreeView::focusInEvent(QFocusEvent* AEvent)
{
    QTreeWidget::focusInEvent(AEvent);
    UpdateSelection();
    // The arrows show while the tree has the focus or the mouse is over it. Each of these four
    // handlers therefore acts only when the other condition does not hold: with the mouse already
    // over the tree, the arrows are there and need no new fade.
    if (isEnabled() && !underMouse())
        ShowButtons(true, true);
}

void TTreeView::focusOutEvent(QFocusEvent* AEvent)
{
    QTreeWidget::focusOutEvent(AEvent);
    UpdateSelection();
    if (isEnabled() && !underMouse())
        ShowButtons(false, true);
}

void TTreeView::enterEvent(QEnterEvent* AEvent)
{
    QTreeWidget::enterEvent(AEvent);
    if (isEnabled() && !hasFocus())
        ShowButtons(true, true);
}

void TTreeView::leaveEvent(QEvent* AEvent)
{
    QTreeWidget::leaveEvent(AEvent);
    HandleMouseLeave();
    // With the focus still in the tree the arrows stay after the mouse has left.
    if (isEnabled() && !hasFocus())
        ShowButtons(false, true);
}

bool TTreeView::viewportEvent(QEvent* AEvent)
{
    if (AEvent->type() == QEvent::Leave)
        HandleMouseLeave();
    return QTreeWidget::viewportEvent(AEvent);
}

void TTreeView::resizeEvent(QResizeEvent* AEvent)
{
    QTreeWidget::resizeEvent(AEvent);
    // The column is at least as wide as the viewport, so it has to follow the new size.
    UpdateColumnWidth();
    UpdateButtons(true);
}

void TTreeView::changeEvent(QEvent* AEvent)
{
    QTreeWidget::changeEvent(AEvent);
    if (AEvent->type() == QEvent::EnabledChange) {
        // A disabled tree shows neither highlight nor fading arrows, so both are worked out again.
        UpdateHighlight();
        UpdateButtons(true);
    }
}

void TTreeView::scrollContentsBy(int ADx, int ADy)
{
    QTreeWidget::scrollContentsBy(ADx, ADy);
    UpdateSelection();
    // Scrolling moves other rows under a mouse that has not moved, so the highlighted item is
    // looked up again.
    UpdateHighlight();
    UpdateSeparators();
}

void TTreeView::ShowButtons(bool AShow, bool Animation)
{
    if (!FHideArrowsOnExit || topLevelItemCount() == 0)
        return;
    // Kept for items added later, whose arrows PrepareNewItem hides while this is false.
    FButtonsShown = AShow;
    std::vector<TTreeViewItem*> Stack;
    for (int32_t I = topLevelItemCount() - 1; I >= 0; --I)
        if (TTreeViewItem* Item = CustomItemByIndex(I))
            Stack.push_back(Item);
    while (!Stack.empty()) {
        TTreeViewItem* Item = Stack.back();
        Stack.pop_back();
        Item->ShowButton(AShow, Animation);
        // Only open nodes are entered, since the arrows below a closed one are not on screen.
        if (Item->isExpanded())
            for (int32_t I = Item->childCount() - 1; I >= 0; --I)
                if (TTreeViewItem* Child = Item->CustomItemByIndex(I))
                    Stack.push_back(Child);
    }
}

void TTreeView::UpdateButtons(bool Animation)
{
    ShowButtons(isEnabled() && (hasFocus() || underMouse()), Animation);
}

void TTreeView::StartButtonFade(int64_t AEnd)
{
    // One timer serves all running fades, so the latest end counts: with fades ending at 1400 and
    // 1800 it runs until 1800.
    FFadeEnd = std::max(FFadeEnd, AEnd);
    if (!FFadeTimer->isActive())
        FFadeTimer->start();
}

// ---------------------------------------------------------------------------------------------

void TTreeView::drawRow(QPainter* APainter, const QStyleOptionViewItem& AOption, const QModelIndex& AIndex) const
{
    const TTreeViewItem* Item = ItemFromIndex(AIndex);
    // Starts at the viewport's left edge, not at the scrolled column's, so the fill covers the
    // whole visible width.
    const QRect Row(0, AOption.rect.top(), viewport()->width(), AOption.rect.height());
    if (Item && Item->IsSeparator()) {
        // A line across the visible width, whatever the horizontal scroll position.
        APainter->fillRect(QRect(Row.left() + 6, Row.center().y(), Row.width() - 12, 1),
                           QColor::fromRgba(cSeparatorColor));
        return;
    }
    // The selection's fill wins over the highlight's. Both are painted before the base draws the
    // row, so the picture and caption lie on top.
    const bool IsSelected = selectionModel() && selectionModel()->isSelected(AIndex);
    if (IsSelected)
        APainter->fillRect(Row, QColor::fromRgba(hasFocus() ? cSelectColor : cSelectUnfocusedColor));
    else if (Item && Item == FHighlightedItem && isEnabled())
        APainter->fillRect(Row, QColor::fromRgba(cHighlightColor));
    QStyleOptionViewItem Option = AOption;
    // The row is filled above; the style paints no selection of its own.
    for (const QPalette::ColorGroup Group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        Option.palette.setBrush(Group, QPalette::Highlight, Qt::transparent);
    // Without this flag the style paints no hover effect over the highlight chosen above.
    Option.state &= ~QStyle::State_MouseOver;
    QTreeWidget::drawRow(APainter, Option, AIndex);
}

void TTreeView::drawBranches(QPainter* APainter, const QRect& ARect, const QModelIndex& AIndex) const
{
    const TTreeViewItem* Item = ItemFromIndex(AIndex);
    if (!Item || !Item->HasButton() || Item->IsSeparator())
        return;
    if (Item->childCount() == 0 && Item->childIndicatorPolicy() != QTreeWidgetItem::ShowIndicator)
        return;
    // Read anew at each painting; the fade timer only asks for repaints, and the clock gives the
    // progress.
    const float Opacity = Item->ButtonOpacity();
    if (Opacity <= 0)
        return;
    const int Indent = indentation();
    // The last indentation step of the branch area, the same strip PointInButton tests. right() is
    // the last pixel inside, hence the + 1: an area from 0 to 35 with an indentation of 18 gives
    // 18 to 35.
    const QRectF Button(ARect.right() + 1 - Indent, ARect.top(), Indent, ARect.height());
    const QPointF Center = Button.center();
    QPainterPath Arrow;
    if (Item->isExpanded()) {
        Arrow.moveTo(Center.x() - 4, Center.y() - 2);
        Arrow.lineTo(Center.x(), Center.y() + 2);
        Arrow.lineTo(Center.x() + 4, Center.y() - 2);
    } else {
        Arrow.moveTo(Center.x() - 2, Center.y() - 4);
        Arrow.lineTo(Center.x() + 2, Center.y());
        Arrow.lineTo(Center.x() - 2, Center.y() + 4);
    }
    // Saved and restored because Qt goes on with the same painter, and the opacity would otherwise
    // carry over to what is drawn next.
    APainter->save();
    APainter->setRenderHint(QPainter::Antialiasing);
    APainter->setOpacity(Opacity);
    const bool Hot = Item == FHighlightedItem;
    APainter->setPen(QPen(QColor(Hot ? 0x1E3287 : 0x6E7887), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    APainter->setBrush(Qt::NoBrush);
    APainter->drawPath(Arrow);
    APainter->restore();
}
