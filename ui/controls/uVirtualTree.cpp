// The program's owner-drawn tree with columns.
#include "uVirtualTree.h"

#include "uInterfaceFunc.h"

#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// Sets the flag for its lifetime and puts back the value it found.
class TFlagScope
{
public:
    // FOld takes the value before the body sets the flag, so scopes nest on one flag: an inner
    // scope puts back true, and the outermost one puts back what stood there first.
    explicit TFlagScope(bool& AFlag) : FFlag(AFlag), FOld(AFlag) { FFlag = true; }
    ~TFlagScope() { FFlag = FOld; }
    // A copy would restore the same flag a second time, possibly while the first scope still
    // relies on it being set.
    TFlagScope(const TFlagScope&) = delete;
    TFlagScope& operator=(const TFlagScope&) = delete;

private:
    bool& FFlag;
    bool FOld;
};

// A * B / C rounded to the nearest whole number, for non-negative operands and C above 0.
int64_t MulDivRound(int64_t A, int64_t B, int64_t C)
{
    // The product is formed in 128 bits because two 64-bit factors can exceed 64. Adding C to the
    // doubled product before dividing by 2 * C rounds halves up: 5 * 3 / 4 gives (30 + 4) / 8 = 4,
    // and 1 * 1 / 2 gives (2 + 2) / 4 = 1.
    const __int128 Product = static_cast<__int128>(A) * B;
    return static_cast<int64_t>((2 * Product + C) / (2 * static_cast<__int128>(C)));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TVirtualNodeList
// ---------------------------------------------------------------------------------------------

TVirtualNodeList::~TVirtualNodeList()
{
    // This frees the block of pointers but not the nodes they point to; the tree has to destroy
    // those through FreeSubtree.
    Clear();
}

// The pointers lie directly behind the header in the same allocation, so FBlock + 1 is the address
// of the first one. FBlock must not be null here.
TVirtualNode** TVirtualNodeList::Data() const
{
    return reinterpret_cast<TVirtualNode**>(FBlock + 1);
}

// The view points into the block, so a later Append that grows the list, or a RemoveAt that
// empties it, leaves the view dangling.
TVirtualNodes TVirtualNodeList::Items() const
{
    if (!FBlock)
        return {};
    return TVirtualNodes(Data(), static_cast<size_t>(FBlock->Count));
}

// Grows the block to exactly the given capacity and never shrinks it. The new block is allocated
// before the old one is touched, so a throwing allocation leaves the list as it was.
void TVirtualNodeList::Reserve(int64_t ACapacity)
{
    const int32_t Capacity = FBlock ? FBlock->Capacity : 0;
    if (ACapacity <= Capacity)
        return;
    if (ACapacity > cMaxCount)
        throw std::length_error("too many nodes");
    // The pointer array starts right after the header, so the header size must be a multiple of
    // the pointer alignment or the array would be misaligned.
    static_assert(sizeof(THeader) % alignof(TVirtualNode*) == 0);
    void* Memory = ::operator new(sizeof(THeader) + static_cast<size_t>(ACapacity) * sizeof(TVirtualNode*));
    auto* Block = static_cast<THeader*>(Memory);
    Block->Count = Count();
    Block->Capacity = static_cast<int32_t>(ACapacity);
    if (FBlock) {
        std::memcpy(reinterpret_cast<TVirtualNode**>(Block + 1), Data(),
                    static_cast<size_t>(FBlock->Count) * sizeof(TVirtualNode*));
        ::operator delete(FBlock);
    }
    FBlock = Block;
}

// Grows by about half each time, so a run of appends costs constant time per node on average. The
// caller must make sure that the count is below cMaxCount, as AddNode and AddNodes do, because
// Reserve is not asked to go beyond that limit.
void TVirtualNodeList::Append(TVirtualNode* ANode)
{
    const int32_t Capacity = FBlock ? FBlock->Capacity : 0;
    // Starting from an empty list, the capacities run 4, then 4 + 2 + 1 = 7, then 7 + 3 + 1 = 11.
    if (Count() == Capacity)
        Reserve(std::min<int64_t>(cMaxCount, std::max<int64_t>(4, int64_t(Capacity) + Capacity / 2 + 1)));
    Data()[FBlock->Count++] = ANode;
}

// Closes the gap by moving the later pointers down one place. It does not look into the nodes, so
// the removed one may already be destroyed, but the FIndex of those that moved is left for the
// caller to renumber.
void TVirtualNodeList::RemoveAt(int32_t AIndex)
{
    if (AIndex < 0 || AIndex >= Count())
        return;
    TVirtualNode** Items = Data();
    std::memmove(Items + AIndex, Items + AIndex + 1, static_cast<size_t>(FBlock->Count - AIndex - 1) * sizeof(*Items));
    // An empty list holds no block at all, so a node that loses its last child costs no more than
    // one that had none.
    if (--FBlock->Count == 0)
        Clear();
}

void TVirtualNodeList::Clear()
{
    ::operator delete(FBlock);
    FBlock = nullptr;
}

// ---------------------------------------------------------------------------------------------
// TVirtualNode
// ---------------------------------------------------------------------------------------------

int32_t TVirtualNode::GetLevel() const
{
    // Counts the ancestors, so a top-level node is at level 0 and its child at level 1. The cost
    // grows with the depth, and painting calls this once per painted row.
    int32_t Result = 0;
    for (const TVirtualNode* Node = FParentNode; Node; Node = Node->FParentNode)
        ++Result;
    return Result;
}

void TVirtualNode::SetIsExpanded(bool AValue)
{
    // The field is not written here: NodeExpandedChanged needs the old state while it counts rows
    // and stores the new value itself.
    if (AValue != FIsExpanded)
        FParent->NodeExpandedChanged(this, AValue);
}

void TVirtualNode::Delete()
{
    // The tree destroys this object during the call, so neither this method's caller nor anything
    // else may use the node afterwards.
    FParent->DeleteNode(this);
}

// ---------------------------------------------------------------------------------------------
// TVirtualTreeTextLayout
// ---------------------------------------------------------------------------------------------

double TVirtualTreeTextLayout::TextWidth(const QString& AText) const
{
    return QFontMetricsF(Font).horizontalAdvance(AText);
}

// Draws the text on one line inside the rectangle and returns whether it was too wide to fit.
// PaintRow uses the result to decide which cells get a tooltip with the full text.
bool TVirtualTreeTextLayout::Draw(QPainter& ACanvas, const QRectF& ARect, const QString& AText, QRgb AColor) const
{
    const QFontMetricsF Metrics(Font);
    // The width is compared before the early return, so text in a column without any room still
    // counts as cut even though nothing is drawn.
    const bool Cut = Metrics.horizontalAdvance(AText) > ARect.width();
    if (ARect.width() <= 0)
        return Cut;
    const QString Shown = Cut ? Metrics.elidedText(AText, Qt::ElideRight, ARect.width()) : AText;
    ACanvas.save();
    ACanvas.setFont(Font);
    ACanvas.setPen(QColor::fromRgba(AColor));
    // Intersecting keeps the clip that PaintNodes has set, so a cell cannot paint outside the
    // surface; restore() then drops the cell's own clip.
    ACanvas.setClipRect(ARect, Qt::IntersectClip);
    ACanvas.drawText(ARect, int(Alignment) | Qt::TextSingleLine, Shown);
    ACanvas.restore();
    return Cut;
}

// ---------------------------------------------------------------------------------------------
// The node pool: chunks of node-sized slots and a list of freed slots.
// ---------------------------------------------------------------------------------------------

class TVirtualTree::TNodePool
{
public:
    void* Allocate()
    {
        // Freed slots are reused first, the one freed last before the others, and a new chunk is
        // made once neither a freed slot nor an unused one is left.
        if (FFree) {
            TSlot* Slot = FFree;
            FFree = Slot->Next;
            return Slot->Storage;
        }
        if (FUsed == cChunkSlots) {
            FChunks.emplace_back(new TSlot[cChunkSlots]);
            FUsed = 0;
        }
        // Slots keep their address for as long as the chunk exists, since growing FChunks moves
        // the owning pointers and not the chunks. Nodes can therefore be held by plain pointer.
        return FChunks.back()[FUsed++].Storage;
    }
    // The caller must have run the node's destructor already, because the link to the next free
    // slot overwrites the start of its storage.
    void Release(void* AStorage)
    {
        auto* Slot = static_cast<TSlot*>(AStorage);
        Slot->Next = FFree;
        FFree = Slot;
    }
    // Drops every chunk; no node may live in them any more.
    void ReleaseAll()
    {
        FChunks.clear();
        // Marking the missing chunk as full makes the next Allocate create one instead of reading
        // the back of an empty vector.
        FUsed = cChunkSlots;
        FFree = nullptr;
    }

private:
    // A slot holds either a live node or, once freed, the link of the free list, so the list needs
    // no memory of its own.
    union TSlot
    {
        TSlot* Next;
        alignas(TVirtualNode) unsigned char Storage[sizeof(TVirtualNode)];
    };
    static constexpr size_t cChunkSlots = 4096;
    std::vector<std::unique_ptr<TSlot[]>> FChunks;
    // Starts at the full mark so that the first Allocate creates the first chunk.
    size_t FUsed = cChunkSlots;
    TSlot* FFree = nullptr;
};

// ---------------------------------------------------------------------------------------------
// TVirtualTree
// ---------------------------------------------------------------------------------------------

TVirtualTree::TVirtualTree(QWidget* AOwner) : QAbstractScrollArea(AOwner), FPool(std::make_unique<TNodePool>())
{
    // The frame keeps one pixel free on every side for the border, which the tree paints itself.
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(1);
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, move events would arrive only while a button is held, and the highlighted
    // row could not follow the mouse.
    viewport()->setMouseTracking(true);
    // Qt may skip clearing the viewport before painting, which holds because paintEvent fills the
    // whole of it first.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    FTextLayout.Font = font();

    FTimerResize = new QTimer(this);
    // LayoutSurface restarts this timer, so a burst of resizes or finished updates ends in a
    // single Update once the event loop gets round to it.
    FTimerResize->setSingleShot(true);
    FTimerResize->setInterval(1);
    connect(FTimerResize, &QTimer::timeout, this, Guarded([this] { Update(); }));
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
            Guarded([this](int AValue) { VerticalScrolled(AValue); }));
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this,
            Guarded([this](int AAction) { VerticalAction(AAction); }));
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this,
            Guarded([this](int AValue) { HorizontalScrolled(AValue); }));
    UpdateScrollBars();
}

TVirtualTree::~TVirtualTree()
{
    // The nodes live in raw pool storage, so their destructors have to be run by hand while FPool
    // still exists; dropping the chunks alone would leak the child lists.
    for (int32_t I = FNodes.Count() - 1; I >= 0; --I)
        FreeSubtree(FNodes.At(I));
    FNodes.Clear();
}

TVirtualNode* TVirtualTree::NewNode(TVirtualNode* AParentNode)
{
    // The pool supplies untyped storage and the node is constructed in place, so it must be ended
    // with a destructor call and Release, never with delete.
    return new (FPool->Allocate()) TVirtualNode(this, AParentNode);
}

// Frees the node and everything below it, the last child first and children before their parent,
// without recursion and without memory of its own. The node stays in its parent's list.
void TVirtualTree::FreeSubtree(TVirtualNode* ANode)
{
    TVirtualNode* Current = ANode;
    while (true) {
        // Goes down along the last children until a leaf is reached. Removing the last entry of a
        // list moves no other pointers, so freeing a long list stays linear.
        if (Current->FChildren.Count() > 0) {
            Current = Current->FChildren.At(Current->FChildren.Count() - 1);
            continue;
        }
        const bool Last = Current == ANode;
        // The parent has to be read now, since the node's storage is given up before the walk
        // climbs back to it.
        TVirtualNode* ParentNode = Current->FParentNode;
        if (!Last)
            ParentNode->FChildren.RemoveAt(ParentNode->FChildren.Count() - 1);
        Current->~TVirtualNode();
        FPool->Release(Current);
        if (Last)
            break;
        Current = ParentNode;
    }
}

void TVirtualTree::AddColumn(float AWidth)
{
    FColsWidths.push_back(AWidth);
    if (!IsUpdating())
        Update();
}

void TVirtualTree::DeleteColumns()
{
    FColsWidths.clear();
    if (!IsUpdating())
        Update();
}

float TVirtualTree::ColumnWidth(int32_t AColumn) const
{
    if (AColumn < 0 || AColumn >= ColumnCount())
        return 0;
    return FColsWidths[static_cast<size_t>(AColumn)];
}

// Appends one node and returns it, or returns null if the parent belongs to another tree, the list
// is full or memory runs out. In those cases the list and the row count are unchanged.
TVirtualNode* TVirtualTree::AddNode(TVirtualNode* AParent)
{
    if (AParent && AParent->FParent != this)
        return nullptr;
    TVirtualNodeList& List = AParent ? AParent->FChildren : FNodes;
    TVirtualNode* Node = nullptr;
    try {
        if (List.Count() >= TVirtualNodeList::cMaxCount)
            return nullptr;
        Node = NewNode(AParent);
        List.Append(Node);
    } catch (...) {
        // A node that was created but could not be appended is in no list, so nothing else would
        // ever destroy it.
        if (Node) {
            Node->~TVirtualNode();
            FPool->Release(Node);
        }
        return nullptr;
    }
    Node->FIndex = List.Count() - 1;
    // FVisibleCount counts the rows that could be scrolled to, not just those inside the window. A
    // node adds one if it is top-level or if its parent and all further ancestors are expanded.
    if (!AParent || (AParent->FIsExpanded && IsNodeShown(AParent)))
        ++FVisibleCount;
    FRowsIndexed = false;
    if (!IsUpdating())
        Update();
    return Node;
}

// Adds many nodes with one reservation and one layout at the end. The count is cut off at
// cMaxCount, and a count of zero or less does nothing.
void TVirtualTree::AddNodes(TVirtualNode* AParent, int64_t ACount)
{
    if (ACount <= 0 || (AParent && AParent->FParent != this))
        return;
    TVirtualNodeList& List = AParent ? AParent->FChildren : FNodes;
    // Worked out once, as adding children does not change whether the parent is expanded or shown.
    const bool Shown = !AParent || (AParent->FIsExpanded && IsNodeShown(AParent));
    BeginUpdate();
    Guarded([&] {
        const int64_t Wanted = std::min<int64_t>(TVirtualNodeList::cMaxCount, int64_t(List.Count()) + ACount);
        List.Reserve(Wanted);
        for (int64_t I = 0; I < ACount && List.Count() < TVirtualNodeList::cMaxCount; ++I) {
            // Creating the node is the step that may still throw. Index, list and row count are
            // brought up to date for each node in turn, so the nodes added before a failure remain
            // valid.
            TVirtualNode* Node = NewNode(AParent);
            Node->FIndex = List.Count();
            List.Append(Node); // within the reserved capacity: cannot fail
            if (Shown)
                ++FVisibleCount;
        }
    })();
    FRowsIndexed = false;
    EndUpdate();
}

void TVirtualTree::ClearNodes()
{
    BeginUpdate();
    // Cleared directly instead of through SelectRow, so OnSelectionChanged is not emitted for it.
    FSelectedRow = -1;
    for (int32_t I = FNodes.Count() - 1; I >= 0; --I) {
        FreeSubtree(FNodes.At(I));
        FNodes.RemoveAt(I);
    }
    FNodes.Clear();
    // Must come after all nodes have been destroyed, because it frees the memory they lived in.
    FPool->ReleaseAll();
    FVisibleCount = 0;
    FRows.clear();
    FRows.shrink_to_fit();
    // An empty index is the correct one for an empty tree, so there is nothing to rebuild.
    FRowsIndexed = true;
    FHintItems.clear();
    EndUpdate();
}

// Removes the node with everything below it. The node must belong to this tree, and the pointer is
// dead once the call returns.
void TVirtualTree::DeleteNode(TVirtualNode* ANode)
{
    TVirtualNodeList& List = ANode->FParentNode ? ANode->FParentNode->FChildren : FNodes;
    const int32_t Index = ANode->FIndex;
    // Confirms that the stored index really leads back to this node before anything is freed.
    if (Index < 0 || Index >= List.Count() || List.At(Index) != ANode)
        return;
    BeginUpdate();
    // Has to be counted while the subtree still exists. An expanded node with three shown
    // descendants takes 1 + 3 = 4 rows away, a collapsed one takes 1, and one under a collapsed
    // ancestor takes none.
    if (IsNodeShown(ANode))
        FVisibleCount -= 1 + (ANode->FIsExpanded ? CountShownDescendants(ANode) : 0);
    FreeSubtree(ANode);
    List.RemoveAt(Index);
    // The later siblings have moved down one place, so their indexes are renumbered; deleting near
    // the front of a long list costs time in proportion to its length.
    for (int32_t I = Index; I < List.Count(); ++I)
        List.At(I)->FIndex = I;
    FRowsIndexed = false;
    EndUpdate();
}

void TVirtualTree::NodeExpandedChanged(TVirtualNode* ANode, bool AValue)
{
    // The selection is stored as a row number, and the rows below this node are about to shift.
    // The node is remembered here and looked up again at the end: with row 10 selected, opening
    // row 2 with three children moves the selection to row 13.
    TVirtualNode* Selected = SelectedNode();
    // Children may be supplied on first opening. The mark is removed before the callback runs, so
    // the request is made once and not repeated if the callback comes back here.
    if (AValue && ANode->FChildrenToCome) {
        ANode->FChildrenToCome = false;
        if (OnExpanding)
            OnExpanding(ANode);
    }
    if (ANode->ChildCount() > 0 && IsNodeShown(ANode)) {
        // FIsExpanded still has its old value here. Children that OnExpanding added under a
        // collapsed node were therefore not counted by AddNode, and this adds all of them in one
        // go.
        const int64_t Below = CountShownDescendants(ANode);
        FVisibleCount += AValue ? Below : -Below;
    }
    ANode->FIsExpanded = AValue;
    FRowsIndexed = false;
    Update();
    SelectRow(RowOfNode(Selected));
}

bool TVirtualTree::IsNodeShown(const TVirtualNode* ANode) const
{
    // Looks at the ancestors alone: a collapsed node is itself still shown. Top-level nodes have
    // none and are always shown.
    for (const TVirtualNode* Node = ANode->FParentNode; Node; Node = Node->FParentNode) {
        if (!Node->FIsExpanded)
            return false;
    }
    return true;
}

// The rows below the node while it is expanded: its children and, through expanded children,
// theirs.
int64_t TVirtualTree::CountShownDescendants(const TVirtualNode* ANode) const
{
    int64_t Result = 0;
    // An explicit stack of nodes, each with the index of its next child, keeps deep trees from
    // exhausting the call stack. The starting node's own FIsExpanded is not tested, so the count
    // works both before opening and before closing it.
    std::vector<std::pair<const TVirtualNode*, int32_t>> Stack;
    Stack.emplace_back(ANode, 0);
    while (!Stack.empty()) {
        const TVirtualNode* Node = Stack.back().first;
        const int32_t Next = Stack.back().second;
        if (Next >= Node->ChildCount()) {
            Stack.pop_back();
            continue;
        }
        // The position is advanced before a child is pushed, because the push may reallocate the
        // stack. Three children, one of them expanded with two of its own, give 5.
        ++Stack.back().second;
        const TVirtualNode* Child = Node->FChildren.At(Next);
        ++Result;
        if (Child->FIsExpanded && Child->ChildCount() > 0)
            Stack.emplace_back(Child, 0);
    }
    return Result;
}

// Rebuilds the flat list of shown nodes in display order when a change has made it stale. Lookups
// by row and painting go through it, so a series of tree changes costs one rebuild at the next
// use.
void TVirtualTree::IndexRows()
{
    if (FRowsIndexed)
        return;
    try {
        FRows.clear();
        // Gives memory back after the tree has shrunk a lot. The fixed allowance avoids
        // reallocating over and over for small trees.
        if (FRows.capacity() > 2 * static_cast<size_t>(FVisibleCount) + 4096)
            std::vector<TVirtualNode*>().swap(FRows);
        FRows.reserve(static_cast<size_t>(FVisibleCount));
        std::vector<std::pair<const TVirtualNodeList*, int32_t>> Stack;
        Stack.emplace_back(&FNodes, 0);
        while (!Stack.empty()) {
            const TVirtualNodeList* List = Stack.back().first;
            const int32_t Next = Stack.back().second;
            if (Next >= List->Count()) {
                Stack.pop_back();
                continue;
            }
            ++Stack.back().second;
            TVirtualNode* Node = List->At(Next);
            // FRow is written for shown nodes only. A node that has since been hidden keeps an old
            // number, which is why RowOfNode checks it against FRows.
            Node->FRow = static_cast<int64_t>(FRows.size());
            FRows.push_back(Node);
            if (Node->FIsExpanded && Node->ChildCount() > 0)
                Stack.emplace_back(&Node->FChildren, 0);
        }
        FVisibleCount = static_cast<int64_t>(FRows.size());
        FRowsIndexed = true;
    } catch (...) {
        // Out of memory: no rows can be looked up until the next try.
        FRows.clear();
    }
}

// Returns null for any row outside the index, including -1, which stands for no selection.
TVirtualNode* TVirtualTree::NodeAtRow(int64_t ARow)
{
    IndexRows();
    if (ARow < 0 || ARow >= static_cast<int64_t>(FRows.size()))
        return nullptr;
    return FRows[static_cast<size_t>(ARow)];
}

int64_t TVirtualTree::RowOfNode(const TVirtualNode* ANode)
{
    if (!ANode || ANode->FParent != this)
        return -1;
    IndexRows();
    const int64_t Row = ANode->FRow;
    // The number may be left over from before the node was hidden, so it counts only if that row
    // really holds this node.
    if (Row < 0 || Row >= static_cast<int64_t>(FRows.size()) || FRows[static_cast<size_t>(Row)] != ANode)
        return -1;
    return Row;
}

float TVirtualTree::RowHeight() const
{
    // A fixed height below one pixel would leave no rows to count.
    if (FNodeHeight >= 1)
        return FNodeHeight;
    return static_cast<float>(QFontMetricsF(font()).height() + 4);
}

int64_t TVirtualTree::WindowRowCount() const
{
    // Counts whole rows: a viewport of 105 pixels with rows of 20 gives 5. The minimum of 1 keeps
    // paging and scrolling moving in a very low window.
    return std::max<int64_t>(1, static_cast<int64_t>(viewport()->height() / RowHeight()));
}

double TVirtualTree::SurfaceWidth() const
{
    double Result = 0;
    for (float Width : FColsWidths)
        Result += Width;
    return Result;
}

double TVirtualTree::SurfaceHeight() const
{
    // The surface ends with the last row if the rows do not fill the viewport, so the empty area
    // below them neither highlights nor selects.
    return std::min<double>(viewport()->height(), static_cast<double>(FVisibleCount) * RowHeight());
}

bool TVirtualTree::IsSurfaceShown() const
{
    return !FColsWidths.empty() && FNodes.Count() > 0;
}

QRectF TVirtualTree::SurfaceRect() const
{
    if (!IsSurfaceShown())
        return {};
    // In viewport coordinates, so scrolling to the right moves the left edge below zero.
    return QRectF(-horizontalScrollBar()->value(), 0, SurfaceWidth(), SurfaceHeight());
}

int64_t TVirtualTree::RowAtPoint(const QPointF& APoint) const
{
    if (!IsSurfaceShown())
        return -1;
    const double X = APoint.x() + horizontalScrollBar()->value();
    const double Y = APoint.y();
    if (X < 0 || X > SurfaceWidth() || Y < 0 || Y > SurfaceHeight())
        return -1;
    // With rows of 20 pixels and FTopRow at 10, a Y of 45 gives 2 + 10 = row 12.
    const int64_t Row = static_cast<int64_t>(Y / RowHeight()) + FTopRow;
    // A strip can remain under the last row. With 6 rows of 20 pixels in a viewport of 105 and
    // FTopRow at 1, a Y of 102 gives 5 + 1 = 6, which is no row.
    return Row < FVisibleCount ? Row : -1;
}

QString TVirtualTree::CellHintAt(const QPointF& APoint) const
{
    for (const THintCell& Cell : FHintItems) {
        if (Cell.Rect.contains(APoint))
            return Cell.Text;
    }
    return {};
}

// Brings everything that depends on rows, columns or viewport size up to date, then repaints.
// Callers skip it inside BeginUpdate and EndUpdate, where the closing layout arranges for it.
void TVirtualTree::Update()
{
    FRowHeight = RowHeight();
    if (FAutosizeLastCol && !FColsWidths.empty()) {
        // The last column gets what the others leave: in a viewport 300 wide with 220 taken it
        // becomes 80, and it drops to 0 when nothing is left.
        double Others = SurfaceWidth() - FColsWidths.back();
        FColsWidths.back() = static_cast<float>(std::max(0.0, viewport()->width() - Others));
    }
    // The top row is limited before the scroll bars are set, because the slider position is
    // derived from it. The outer maximum handles the negative result when all rows fit.
    FTopRow = std::max<int64_t>(0, std::min(FTopRow, FVisibleCount - WindowRowCount()));
    UpdateScrollBars();
    ResetHintItems();
    RefreshHover();
    viewport()->update();
}

void TVirtualTree::BeginUpdate()
{
    ++FUpdateCount;
}

void TVirtualTree::EndUpdate()
{
    // Nested updates count up and down, and the layout runs when the outermost one ends. A call
    // without a matching BeginUpdate is ignored.
    if (FUpdateCount > 0 && --FUpdateCount == 0)
        DoEndUpdate();
}

void TVirtualTree::DoEndUpdate()
{
    LayoutSurface();
    UpdateScrollBars();
}

// Does the cheap part of a layout at once and leaves limiting the top row, the hints and the hover
// to Update, which the timer runs shortly afterwards.
void TVirtualTree::LayoutSurface()
{
    FRowHeight = RowHeight();
    if (FAutosizeLastCol && !FColsWidths.empty()) {
        const double Others = SurfaceWidth() - FColsWidths.back();
        FColsWidths.back() = static_cast<float>(std::max(0.0, viewport()->width() - Others));
    }
    viewport()->update();
    FTimerResize->start();
}

int TVirtualTree::VerticalRange() const
{
    // The range is measured in pixels up to a cap, as a scroll bar holds an int and the rows may
    // go far beyond that. Below the cap, 100 rows of 20 pixels in a viewport of 400 give 2000 -
    // 400 = 1600.
    const double Maximum = std::min<double>(static_cast<double>(FVisibleCount) * RowHeight(), cMaxScrollRange);
    const int Range = static_cast<int>(std::lround(Maximum)) - viewport()->height();
    if (Range > 0)
        return Range;
    // A window taller than the capped range: one unit per row that lies beyond the window.
    return static_cast<int>(std::clamp<int64_t>(FVisibleCount - WindowRowCount(), 1, cMaxScrollRange));
}

// Places the slider according to FTopRow, the reverse of VerticalScrolled. With 1000 rows beyond
// the window and a maximum of 500, top row 100 gives 50.
void TVirtualTree::SetVerticalValue()
{
    const int64_t Hidden = FVisibleCount - WindowRowCount();
    if (Hidden <= 0)
        return;
    QScrollBar* Bar = verticalScrollBar();
    const int64_t Value =
        std::clamp<int64_t>(MulDivRound(std::max<int64_t>(0, FTopRow), Bar->maximum(), Hidden), 0, Bar->maximum());
    // setValue signals at once, and converting back would lose precision: with 1000 hidden rows
    // and a maximum of 500, top row 101 gives slider 51, which would return as row 102. The flag
    // keeps FTopRow as it is.
    TFlagScope Suspended(FScrollSuspended);
    Bar->setValue(static_cast<int>(Value));
}

void TVirtualTree::UpdateScrollBars()
{
    QScrollBar* Horizontal = horizontalScrollBar();
    const int ContentWidth = viewport()->width();
    const double Width = SurfaceWidth();
    if (!FAutosizeLastCol && Width > ContentWidth) {
        // Rounded up so that a fraction of a pixel can still be reached: a width of 300.4 in a
        // viewport of 200 gives a range of 101.
        Horizontal->setRange(0, static_cast<int>(std::ceil(Width)) - ContentWidth);
        Horizontal->setPageStep(ContentWidth);
        Horizontal->setSingleStep(std::max(1, ContentWidth / 5));
    } else {
        Horizontal->setValue(0);
        Horizontal->setRange(0, 0);
    }

    QScrollBar* Vertical = verticalScrollBar();
    // Changing the range can force the bar to a new value and send valueChanged. FTopRow is the
    // authority here, so those signals must not write to it.
    TFlagScope Suspended(FScrollSuspended);
    const int64_t Rows = WindowRowCount();
    if (Rows >= FVisibleCount) {
        Vertical->setValue(0);
        Vertical->setRange(0, 0);
        return;
    }
    const int Range = VerticalRange();
    // Repeats the test that VerticalRange uses to choose its unit, so that the page and single
    // steps are in the same unit as the range: pixels normally, rows in its fallback.
    const bool ByPixels =
        std::lround(std::min<double>(FVisibleCount * RowHeight(), cMaxScrollRange)) > viewport()->height();
    Vertical->setRange(0, Range);
    Vertical->setPageStep(ByPixels ? viewport()->height() : static_cast<int>(Rows));
    Vertical->setSingleStep(ByPixels ? std::max(1, viewport()->height() / 20) : 1);
    SetVerticalValue();
}

// Turns a slider position chosen by the user into a top row. The slider itself is not set again,
// so it stays where the user dragged it even when several positions mean the same row.
void TVirtualTree::VerticalScrolled(int AValue)
{
    const int64_t Hidden = FVisibleCount - WindowRowCount();
    if (FScrollSuspended || Hidden <= 0 || verticalScrollBar()->maximum() <= 0)
        return;
    FTopRow = std::clamp<int64_t>(MulDivRound(Hidden, std::max(0, AValue), verticalScrollBar()->maximum()), 0, Hidden);
    ResetHintItems();
    RefreshHover();
    viewport()->update();
}

void TVirtualTree::HorizontalScrolled(int)
{
    RefreshHover();
    viewport()->update();
}

void TVirtualTree::VerticalAction(int AAction)
{
    if (AAction != QAbstractSlider::SliderSingleStepAdd && AAction != QAbstractSlider::SliderSingleStepSub)
        return;
    // The arrow buttons move by whole rows, not by units of the bar.
    QScrollBar* Bar = verticalScrollBar();
    // Qt has already moved the slider position but has not yet taken it over as the value. Putting
    // it back cancels the bar's own step, and ScrollToRow sets the final one.
    Bar->setSliderPosition(Bar->value());
    // Going down asks for the first row below the window: with FTopRow at 10 and 5 rows, row 15
    // gives a new top of 15 + 1 - 5 = 11. On a capped bar the slider may not move at all although
    // the top row does.
    ScrollToRow(AAction == QAbstractSlider::SliderSingleStepSub ? FTopRow - 1 : FTopRow + WindowRowCount());
}

void TVirtualTree::scrollContentsBy(int, int)
{
    // The rows are painted from the top-row index; nothing is moved.
    viewport()->update();
}

// Scrolls by the least amount that brings the row into the window: a row above becomes the first,
// a row below becomes the last. Rows outside the tree are accepted, since the new top is limited
// to the valid range.
void TVirtualTree::ScrollToRow(int64_t ARow)
{
    const int64_t Rows = WindowRowCount();
    if (FTopRow <= ARow && ARow < FTopRow + Rows) {
        viewport()->update();
        return;
    }
    const int64_t Top = ARow < FTopRow ? ARow : ARow + 1 - Rows;
    FTopRow = std::max<int64_t>(0, std::min(Top, FVisibleCount - Rows));
    if (FVisibleCount > Rows)
        SetVerticalValue();
    QToolTip::hideText();
    // The hint rectangles are in viewport coordinates and belong to the old position; the next
    // paint collects new ones.
    ResetHintItems();
    RefreshHover();
    viewport()->update();
}

// Out-of-range rows are limited, so callers may pass Selected + 1 on the last row. A value of -1
// clears the selection, and it is also the result for an empty tree.
void TVirtualTree::SelectRow(int64_t ARow)
{
    ARow = std::clamp<int64_t>(ARow, -1, FVisibleCount - 1);
    if (ARow == FSelectedRow)
        return;
    FSelectedRow = ARow;
    ScrollToRow(ARow);
    // Within an update the selection changes without a signal, and none is sent later to make up
    // for it.
    if (!IsUpdating())
        emit OnSelectionChanged(this);
}

TVirtualNode* TVirtualTree::SelectedNode()
{
    return NodeAtRow(FSelectedRow);
}

void TVirtualTree::SetSelectedNode(TVirtualNode* AValue)
{
    SelectRow(RowOfNode(AValue));
}

bool TVirtualTree::IsFocused() const
{
    return hasFocus() || viewport()->hasFocus();
}

void TVirtualTree::SetShowBorder(bool AValue)
{
    if (AValue == FShowBorder)
        return;
    FShowBorder = AValue;
    setFrameStyle(AValue ? (QFrame::Box | QFrame::Plain) : QFrame::NoFrame);
    update();
}

void TVirtualTree::SetRowLines(bool AValue)
{
    FRowLines = AValue;
    viewport()->update();
}

void TVirtualTree::SetNodeHeight(float AValue)
{
    FNodeHeight = AValue;
    if (!IsUpdating())
        Update();
}

void TVirtualTree::SetAutosizeLastCol(bool AValue)
{
    if (AValue == FAutosizeLastCol)
        return;
    FAutosizeLastCol = AValue;
    // The column width has to be settled first, since the horizontal range is computed from it.
    LayoutSurface();
    UpdateScrollBars();
}

void TVirtualTree::ResetHintItems()
{
    FHintItems.clear();
}

void TVirtualTree::RefreshHover()
{
    // Works from the last known mouse position, because scrolling or changing the rows can put
    // another row under a mouse that does not move. The repaint is skipped if the row is the same.
    const int64_t Row = FMousePos ? RowAtPoint(*FMousePos) : -1;
    if (Row == FHighlightedRow)
        return;
    FHighlightedRow = Row;
    viewport()->update();
}

void TVirtualTree::ToggleNode(TVirtualNode* ANode)
{
    ANode->SetIsExpanded(!ANode->IsExpanded());
}

// ---------------------------------------------------------------------------------------------
// Painting
// ---------------------------------------------------------------------------------------------

bool TVirtualTree::event(QEvent* AEvent)
{
    // The base class goes first so that its frame is drawn before the border is painted over it.
    const bool Result = QAbstractScrollArea::event(AEvent);
    if (AEvent->type() == QEvent::Paint && FShowBorder) {
        QPainter Painter(this);
        Painter.setPen(QColor::fromRgba(cBorderColor));
        Painter.setBrush(Qt::NoBrush);
        // A one-pixel outline reaches one pixel beyond the rectangle on the right and at the
        // bottom, so the size is reduced to keep those edges inside the widget.
        Painter.drawRect(rect().adjusted(0, 0, -1, -1));
    } else if (AEvent->type() == QEvent::FontChange) {
        FTextLayout.Font = font();
        LayoutSurface();
    }
    return Result;
}

void TVirtualTree::paintEvent(QPaintEvent*)
{
    QPainter Painter(viewport());
    Painter.fillRect(viewport()->rect(), QColor::fromRgba(cBackgroundColor));
    // Each paint collects the cut cells afresh; keeping the old ones would show tooltips for text
    // that is no longer there.
    FHintItems.clear();
    if (IsSurfaceShown())
        PaintNodes(Painter);
}

void TVirtualTree::PaintNodes(QPainter& ACanvas)
{
    FRowHeight = RowHeight();
    FTextLayout.Font = font();
    IndexRows();
    const QRectF Surface = SurfaceRect();
    ACanvas.setClipRect(Surface);
    const int64_t Count = static_cast<int64_t>(FRows.size());
    // The highlight is painted before the rows so that the text lies on top of it. The selected
    // row is left out because PaintRow gives it its own background.
    if (FHighlightedRow >= FTopRow && FHighlightedRow < Count && FHighlightedRow != FSelectedRow) {
        ACanvas.save();
        ACanvas.setRenderHint(QPainter::Antialiasing);
        ACanvas.setPen(Qt::NoPen);
        ACanvas.setBrush(QColor::fromRgba(cHighlightColor));
        ACanvas.drawRoundedRect(
            QRectF(Surface.left(), double(FHighlightedRow - FTopRow) * FRowHeight, Surface.width(), FRowHeight), 2, 2);
        ACanvas.restore();
    }
    // Only the rows that reach into the window are painted.
    for (int64_t Row = FTopRow; Row < Count && double(Row - FTopRow) * FRowHeight < Surface.height(); ++Row) {
        TVirtualNode* Node = FRows[static_cast<size_t>(Row)];
        PaintRow(ACanvas, Node, Row, Node->GetLevel());
    }
}

// Paints back to front: selection, then cells, then whatever OnDrawNode adds, then the separating
// line.
void TVirtualTree::PaintRow(QPainter& ACanvas, TVirtualNode* ANode, int64_t ARow, int32_t ADepth)
{
    const double Left = -horizontalScrollBar()->value();
    const double Width = SurfaceWidth();
    const double Top = double(ARow - FTopRow) * FRowHeight;
    const double Bottom = Top + FRowHeight;
    const bool Selected = ARow == FSelectedRow;
    if (Selected) {
        ACanvas.save();
        ACanvas.setRenderHint(QPainter::Antialiasing);
        ACanvas.setPen(Qt::NoPen);
        ACanvas.setBrush(QColor::fromRgba(IsFocused() ? cSelectColor : cSelectUnfocusedColor));
        ACanvas.drawRoundedRect(QRectF(Left, Top, Width, FRowHeight), 2, 2);
        ACanvas.restore();
    }
    if (OnGetNodeData) {
        double ColumnLeft = 0;
        for (size_t Column = 0; Column < FColsWidths.size(); ++Column) {
            QString Text;
            bool Span = false;
            QRgb Color = cTextColor;
            // The callback fills in the text and may change the colour or ask for the cell to
            // span. The defaults are set anew for every column, so nothing carries over from the
            // one before.
            OnGetNodeData(ANode, static_cast<int32_t>(Column), Selected, Text, Span, Color);
            // A spanning cell reaches to the right edge of the surface, and the columns after it
            // are not asked for.
            const double CellRight = Span ? Width : ColumnLeft + FColsWidths[Column];
            QRectF Cell(QPointF(Left + ColumnLeft, Top), QPointF(Left + CellRight, Bottom));
            if (Column == 0) {
                // Only the first column is indented. Its text starts after the indent for the
                // level plus the width of the glyph, which is kept free even for nodes without
                // children so that siblings line up.
                Cell.setLeft(Cell.left() + ADepth * cLevelIndent);
                DrawExpandGlyph(ACanvas, ANode, Cell.left(), Top, Bottom);
                Cell.setLeft(Cell.left() + cGlyphWidth);
            }
            if (!Text.isEmpty() && FTextLayout.Draw(ACanvas, Cell, Text, Color))
                FHintItems.push_back({Cell, Text});
            if (Span)
                break;
            ColumnLeft += FColsWidths[Column];
        }
    }
    if (OnDrawNode) {
        // The saved state keeps pens, clips or transforms set by the callback from reaching the
        // rows painted afterwards.
        ACanvas.save();
        OnDrawNode(ACanvas, QRectF(Left, Top, Width, FRowHeight), ANode, Selected);
        ACanvas.restore();
    }
    // The selected row and the one just above it get no line, so the selection is not edged by
    // one.
    if (FRowLines && !Selected && ARow + 1 != FSelectedRow) {
        // One device pixel at the bottom of the row.
        const double Pixel = 1.0 / std::max(1.0, viewport()->devicePixelRatioF());
        ACanvas.save();
        ACanvas.setCompositionMode(QPainter::CompositionMode_Source);
        ACanvas.fillRect(QRectF(Left, Bottom - Pixel, Width, Pixel), QColor::fromRgba(cRowLineColor));
        ACanvas.restore();
    }
}

void TVirtualTree::DrawExpandGlyph(QPainter& ACanvas, const TVirtualNode* ANode, double ALeft, double ATop,
                                   double ABottom)
{
    if (!ANode->HasChildren())
        return;
    ACanvas.save();
    ACanvas.setRenderHint(QPainter::Antialiasing);
    ACanvas.setBrush(Qt::NoBrush);
    if (ANode->IsExpanded()) {
        // This is the top of the glyph, placed so that its 3-unit height is centred: a row from 0
        // to 20 gives 8.5, and the tip ends at 11.5.
        const double Middle = (ATop + ABottom - 3) / 2;
        ACanvas.setPen(QPen(QColor::fromRgba(cExpandedGlyphColor), 1));
        const QPointF Points[] = {{ALeft + 4.5, Middle}, {ALeft + 8, Middle + 3}, {ALeft + 11.5, Middle}};
        ACanvas.drawPolyline(Points, 3);
    } else {
        // The same centring for a glyph 7 units high: a row from 0 to 20 gives 6.5 to 13.5.
        const double Middle = (ATop + ABottom - 7) / 2;
        ACanvas.setPen(QPen(QColor::fromRgba(cCollapsedGlyphColor), 1));
        const QPointF Points[] = {{ALeft + 6.5, Middle}, {ALeft + 9.5, Middle + 3.5}, {ALeft + 6.5, Middle + 7}};
        ACanvas.drawPolyline(Points, 3);
    }
    ACanvas.restore();
}

// ---------------------------------------------------------------------------------------------
// Input
// ---------------------------------------------------------------------------------------------

bool TVirtualTree::viewportEvent(QEvent* AEvent)
{
    switch (AEvent->type()) {
    case QEvent::ToolTip: {
        auto* Help = static_cast<QHelpEvent*>(AEvent);
        // Searches the cells that the last paint found cut. The rectangle is passed on too, so Qt
        // hides the tooltip once the mouse leaves the cell.
        for (const THintCell& Cell : FHintItems) {
            if (Cell.Rect.contains(Help->pos())) {
                QToolTip::showText(Help->globalPos(), Cell.Text, viewport(), Cell.Rect.toAlignedRect());
                return true;
            }
        }
        QToolTip::hideText();
        AEvent->ignore();
        return true;
    }
    case QEvent::Leave:
        // Without a position RefreshHover finds no row, which removes the highlight.
        FMousePos.reset();
        RefreshHover();
        break;
    default:
        break;
    }
    return QAbstractScrollArea::viewportEvent(AEvent);
}

void TVirtualTree::resizeEvent(QResizeEvent* AEvent)
{
    QAbstractScrollArea::resizeEvent(AEvent);
    // The scroll bars and the top row follow when the timer fires, so dragging the window edge
    // does not recompute them at each step.
    LayoutSurface();
}

void TVirtualTree::mousePressEvent(QMouseEvent* AEvent)
{
    if (AEvent->modifiers() & Qt::AltModifier)
        return;
    const int64_t Row = RowAtPoint(AEvent->position());
    if (Row < 0)
        return;
    TVirtualNode* Node = NodeAtRow(Row);
    const double X = AEvent->position().x() + horizontalScrollBar()->value();
    if (Node && X >= 0 && X <= cGlyphWidth && Node->HasChildren())
        ToggleNode(Node);
    else
        SelectRow(Row);
}

void TVirtualTree::mouseDoubleClickEvent(QMouseEvent* AEvent)
{
    const int64_t Row = RowAtPoint(AEvent->position());
    // The first click of the pair has normally selected the row already; a double click on any
    // other row is ignored.
    if (Row < 0 || Row != FSelectedRow)
        return;
    TVirtualNode* Node = NodeAtRow(Row);
    const double X = AEvent->position().x() + horizontalScrollBar()->value();
    if (Node && X > cGlyphWidth && Node->HasChildren())
        ToggleNode(Node);
}

void TVirtualTree::mouseMoveEvent(QMouseEvent* AEvent)
{
    FMousePos = AEvent->position();
    RefreshHover();
}

void TVirtualTree::wheelEvent(QWheelEvent* AEvent)
{
    const QPoint Delta = AEvent->angleDelta();
    const bool Horizontal = Delta.y() == 0 && Delta.x() != 0;
    QScrollBar* Bar = Horizontal ? horizontalScrollBar() : verticalScrollBar();
    const int Steps = Horizontal ? Delta.x() : Delta.y();
    // One wheel notch is 120 units. With a single step of 30, a notch away from the user lowers
    // the value by 30, and the bar limits the result to its range.
    Bar->setValue(Bar->value() - Bar->singleStep() * Steps / 120);
    AEvent->accept();
}

void TVirtualTree::contextMenuEvent(QContextMenuEvent* AEvent)
{
    if (FPopupMenu)
        FPopupMenu->popup(AEvent->globalPos());
}

void TVirtualTree::focusInEvent(QFocusEvent* AEvent)
{
    QAbstractScrollArea::focusInEvent(AEvent);
    // The colour of the selected row depends on the focus, so it has to be repainted here and when
    // the focus is lost.
    viewport()->update();
}

void TVirtualTree::focusOutEvent(QFocusEvent* AEvent)
{
    QAbstractScrollArea::focusOutEvent(AEvent);
    viewport()->update();
}

// Plain keys move the selection, and with Ctrl they scroll without changing it. Row numbers are
// passed on unchecked in most cases, since SelectRow and ScrollToRow limit them.
void TVirtualTree::keyPressEvent(QKeyEvent* AEvent)
{
    // Keys that arrive while another is being handled, for example from an event loop started in a
    // callback, are passed on instead of being handled inside the first.
    if ((AEvent->modifiers() & Qt::AltModifier) || FKeyProcessing) {
        AEvent->ignore();
        return;
    }
    TFlagScope Processing(FKeyProcessing);
    const bool Ctrl = AEvent->modifiers() & Qt::ControlModifier;
    const int64_t Selected = FSelectedRow;
    const int64_t Rows = WindowRowCount();
    QScrollBar* Horizontal = horizontalScrollBar();
    const bool HorizontalShown = Horizontal->maximum() > 0;
    switch (AEvent->key()) {
    case Qt::Key_PageUp:
        if (Ctrl)
            ScrollToRow(FTopRow - Rows);
        else if (Selected >= 0)
            SelectRow(std::max<int64_t>(0, Selected - Rows));
        break;
    case Qt::Key_PageDown:
        // Names the last row of the next page: with FTopRow at 10 and 5 rows, row 19 makes the new
        // top 15, a full page further.
        if (Ctrl)
            ScrollToRow(FTopRow + 2 * Rows - 1);
        else
            SelectRow(Selected + Rows);
        break;
    case Qt::Key_End:
        if (Ctrl)
            ScrollToRow(FVisibleCount - 1);
        else
            SelectRow(FVisibleCount - 1);
        break;
    case Qt::Key_Home:
        if (Ctrl)
            ScrollToRow(0);
        else
            SelectRow(0);
        break;
    case Qt::Key_Left:
        if (Ctrl) {
            if (HorizontalShown && Horizontal->value() > 0) {
                Horizontal->setValue(Horizontal->value() - 50);
                QToolTip::hideText();
                RefreshHover();
            }
        } else if (TVirtualNode* Node = NodeAtRow(Selected)) {
            // The first press closes an open node, and the next one moves to its parent. With no
            // selection, NodeAtRow returns null and the key does nothing.
            if (Node->IsExpanded() && Node->ChildCount() > 0)
                Node->SetIsExpanded(false);
            else if (Node->ParentNode())
                SelectRow(RowOfNode(Node->ParentNode()));
        }
        break;
    case Qt::Key_Up:
        if (Ctrl)
            ScrollToRow(FTopRow - 1);
        else if (Selected > 0)
            SelectRow(Selected - 1);
        break;
    case Qt::Key_Right:
        if (Ctrl) {
            if (HorizontalShown && Horizontal->value() < Horizontal->maximum()) {
                Horizontal->setValue(Horizontal->value() + 50);
                QToolTip::hideText();
                RefreshHover();
            }
        } else if (TVirtualNode* Node = NodeAtRow(Selected); Node && Node->HasChildren()) {
            // The counterpart of the left key: a closed node is opened, and an open one passes the
            // selection to its first child.
            if (Node->IsExpanded()) {
                if (Node->ChildCount() > 0)
                    SelectRow(RowOfNode(Node->FChildren.At(0)));
            } else
                Node->SetIsExpanded(true);
        }
        break;
    case Qt::Key_Down:
        if (Ctrl)
            ScrollToRow(FTopRow + Rows);
        else
            SelectRow(Selected + 1);
        break;
    default:
        QAbstractScrollArea::keyPressEvent(AEvent);
        // Returns without accepting, so the base class decides whether the key travels on to the
        // parent widget.
        return;
    }
    AEvent->accept();
}

// Walks all nodes, hidden ones included, and compares the stored links, indexes, row count and row
// index with what the walk finds.
bool TVirtualTree::CheckInvariants()
{
    int64_t Shown = 0;
    std::vector<TVirtualNode*> Order;
    struct TLevel
    {
        const TVirtualNodeList* List;
        TVirtualNode* Owner;
        bool Shown;
    };
    std::vector<TLevel> Stack{{&FNodes, nullptr, true}};
    std::vector<int32_t> Next{0};
    while (!Stack.empty()) {
        TLevel& Level = Stack.back();
        const int32_t I = Next.back();
        if (I >= Level.List->Count()) {
            Stack.pop_back();
            Next.pop_back();
            continue;
        }
        ++Next.back();
        TVirtualNode* Node = Level.List->At(I);
        if (Node->FIndex != I || Node->FParentNode != Level.Owner || Node->FParent != this)
            return false;
        // Copied out because Level refers into Stack, and the push below may move its elements.
        const bool NodeShown = Level.Shown;
        if (NodeShown) {
            ++Shown;
            Order.push_back(Node);
        }
        const bool ChildrenShown = NodeShown && Node->FIsExpanded;
        if (Node->ChildCount() > 0) {
            Stack.push_back({&Node->FChildren, Node, ChildrenShown});
            Next.push_back(0);
        }
    }
    // Compared before IndexRows, which overwrites FVisibleCount with the number it finds and would
    // hide a difference.
    if (Shown != FVisibleCount)
        return false;
    IndexRows();
    return FRows == Order;
}
