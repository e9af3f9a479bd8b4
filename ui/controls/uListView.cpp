// The list view: layout in columns, painting of the visible cells, snapping scrolling, keyboard,
// mouse, hover and dragging out.
#include "uListView.h"

#include "uInterfaceFunc.h"
#include "uSystemIcons.h"

#include <QContextMenuEvent>
#include <QCursor>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// The box of a cell's check box, in the cell's coordinates: 13 x 13 at 5 from the left, centred
// in the cell shortened by one pixel at the bottom.
QRectF CheckBoxRect(const QRectF& ACell)
{
    const QRectF Cell = ACell.adjusted(0, 0, 0, -1);
    return QRectF(Cell.left() + 5, Cell.top() + (Cell.height() - TListView::cCheckboxSize) / 2,
                  TListView::cCheckboxSize, TListView::cCheckboxSize);
}

// Keeps just Shift and Ctrl; Alt and the other modifiers have no part in selecting.
TSelectionShift ShiftOf(Qt::KeyboardModifiers AModifiers)
{
    return TSelectionShift{AModifiers.testFlag(Qt::ShiftModifier), AModifiers.testFlag(Qt::ControlModifier)};
}

// Buttons other than the right and the middle one count as pbLeft, side buttons included. Code
// that means the left button alone tests the Qt button itself, as mouseReleaseEvent does before
// OnClick.
TPointerButton ButtonOf(Qt::MouseButton AButton)
{
    switch (AButton) {
    case Qt::RightButton:
        return pbRight;
    case Qt::MiddleButton:
        return pbMiddle;
    default:
        return pbLeft;
    }
}

} // namespace

TListView::TListView(QWidget* AOwner) : QAbstractScrollArea(AOwner), FSelection(FRows)
{
    // The frame is the padding around the viewport and the scroll bar; event() paints it.
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(cPadding);
    // The view decides itself when the horizontal bar shows: LayOut switches its policy between
    // off and on, because the bar takes height and so changes the number of rows.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setMouseTracking(true);
    QPalette Palette = viewport()->palette();
    Palette.setColor(QPalette::Base, Qt::white);
    Palette.setColor(QPalette::Window, Qt::white);
    viewport()->setPalette(Palette);
    viewport()->setAutoFillBackground(true);

    QScrollBar* Bar = horizontalScrollBar();
    Bar->setRange(0, 0);
    connect(Bar, &QScrollBar::valueChanged, this, Guarded([this](int AValue) { ApplyPosition(AValue); }));
    connect(Bar, &QScrollBar::actionTriggered, this, Guarded([this](int AAction) { ScrollActionTriggered(AAction); }));

    // Bursts of resizes become one relayout.
    FResizeTimer = new QTimer(this);
    FResizeTimer->setSingleShot(true);
    // A zero interval fires once the waiting events are handled, so several resizes in a row
    // restart the timer and end in one ResizeRelayout.
    FResizeTimer->setInterval(0);
    connect(FResizeTimer, &QTimer::timeout, this, Guarded([this] { ResizeRelayout(); }));
}

TListView::~TListView()
{
    // A view destroyed in the middle of a drag gets no mouse release, which is where the drag
    // cursor is otherwise put back.
    if (FPointer.IsDragging())
        ::SetCursor(crDefault);
}

// ---------------------------------------------------------------------------------------------
// Content
// ---------------------------------------------------------------------------------------------

void TListView::SetGroups(PFileViewGroups AGroups)
{
    // Stores the groups and marks the caches stale, no more. The columns and the picture follow
    // when Realign is called.
    FGroups = AGroups;
    ContentChanged();
}

void TListView::ContentChanged()
{
    // Two flags, because the two caches differ in cost. The flat index is rebuilt on the next
    // ItemCount, while the text widths need a call of OnGetData for each item and wait for
    // Realign.
    FFlatStale = true;
    FWidthsStale = true;
}

// Builds the first cell of each group, with the total as one more entry at the end. Groups of 3, 0
// and 2 items give 0, 3, 3, 5. The row count that FSelection works on is set here too, so index
// and selection agree on the number of cells.
void TListView::RebuildFlatIndex() const
{
    FGroupStarts.clear();
    int64_t Start = 0;
    if (FGroups) {
        FGroupStarts.reserve(FGroups->size() + 1);
        for (const TFileViewGroup& Group : *FGroups) {
            FGroupStarts.push_back(Start);
            // Cells are 32-bit numbers, so the running total stops at INT32_MAX instead of
            // overflowing.
            Start = std::min<int64_t>(Start + static_cast<int64_t>(Group.Items.size()), INT32_MAX);
        }
    }
    FGroupStarts.push_back(Start);
    const_cast<TFlatRows&>(FRows).SetCount(static_cast<int32_t>(Start));
    FFlatStale = false;
}

int32_t TListView::ItemCount() const
{
    if (FFlatStale)
        RebuildFlatIndex();
    // The rebuild pushes the total even without groups, so there is a last entry to read.
    return static_cast<int32_t>(FGroupStarts.back());
}

int32_t TListView::TagOfCell(int32_t ACell) const
{
    if (ACell < 0 || ACell >= ItemCount() || !FGroups)
        return -1;
    // Finds the last group that starts at or before the cell; the total at the end is left out of
    // the search. With starts 0, 3, 3 and the total 5, cell 3 gives group 2, index 0, so the empty
    // group 1 is passed over.
    const auto It = std::upper_bound(FGroupStarts.begin(), FGroupStarts.end() - 1, int64_t(ACell));
    const size_t Group = static_cast<size_t>(It - FGroupStarts.begin()) - 1;
    const size_t Index = static_cast<size_t>(ACell - FGroupStarts[Group]);
    // If the groups have shrunk since the index was built, the cell has no item and the answer is
    // -1.
    if (Group >= FGroups->size() || Index >= (*FGroups)[Group].Items.size())
        return -1;
    return (*FGroups)[Group].Items[Index];
}

// Calls AVisit with the cell and the tag of each item in ACells. The group index moves forward
// only, which saves a search per cell but relies on the runs coming in ascending order. Cells
// outside 0 to Count - 1 are cut off first.
template <class TVisit>
void TListView::ForEachTag(const TCellSet& ACells, TVisit AVisit) const
{
    const int32_t Count = ItemCount();
    if (!FGroups || Count == 0)
        return;
    size_t Group = 0;
    for (const TCellSet::TRun& Run : ACells.Runs()) {
        const int64_t First = std::max<int64_t>(Run.First, 0);
        const int64_t Last = std::min<int64_t>(Run.Last, Count - 1);
        for (int64_t Cell = First; Cell <= Last; ++Cell) {
            // A loop and not a single step, because empty groups share their start with the next
            // group. The bound keeps the total at the end from being taken for a group.
            while (Group + 1 < FGroupStarts.size() - 1 && Cell >= FGroupStarts[Group + 1])
                ++Group;
            if (Group >= FGroups->size())
                return;
            const std::vector<int32_t>& Items = (*FGroups)[Group].Items;
            const size_t Index = static_cast<size_t>(Cell - FGroupStarts[Group]);
            if (Index < Items.size())
                AVisit(static_cast<int32_t>(Cell), Items[Index]);
        }
    }
}

// Walks the groups from the start, so the cost grows with the number of items. A tag that occurs
// more than once gives its first cell, a tag that does not occur gives -1.
int32_t TListView::FindCell(int32_t ATag) const
{
    if (!FGroups)
        return -1;
    int64_t Cell = 0;
    for (const TFileViewGroup& Group : *FGroups) {
        const auto It = std::find(Group.Items.begin(), Group.Items.end(), ATag);
        if (It != Group.Items.end())
            return static_cast<int32_t>(std::min<int64_t>(Cell + (It - Group.Items.begin()), INT32_MAX));
        Cell += static_cast<int64_t>(Group.Items.size());
    }
    return -1;
}

// Replaces the set with the cells of the given tags; tags without an item are skipped. AOnlyLast
// is for single selection and leaves at most one cell.
void TListView::AssignTags(TCellSet& ACells, const std::vector<int32_t>& ATags, bool AOnlyLast) const
{
    ACells.Clear();
    if (ATags.empty() || !FGroups)
        return;
    // One tag needs no map; a plain search is enough and gives the same first cell.
    if (ATags.size() == 1) {
        const int32_t Cell = FindCell(ATags.front());
        if (Cell >= 0)
            ACells.Add(Cell);
        return;
    }
    // One map of the wanted tags for the whole write, and one walk over the items: the first
    // cell of each wanted tag joins, in ascending order (single selection: the tag given last).
    TTagIndex Wanted;
    Wanted.Reserve(ATags.size());
    for (size_t I = 0; I < ATags.size(); ++I) {
        // A tag given twice keeps its later position. For the tags 5, 8, 5 the map holds 2 for tag
        // 5 and 1 for tag 8, so single selection picks tag 5.
        int32_t& Position = Wanted.Insert(ATags[I], 0);
        Position = std::max(Position, static_cast<int32_t>(std::min<size_t>(I, INT32_MAX)));
    }
    // Marks a wanted tag whose first cell has been found, so that further items with the same tag
    // do not join.
    constexpr int32_t cTaken = -1;
    int32_t BestPosition = -1;
    int32_t BestCell = -1;
    int64_t Cell = 0;
    for (const TFileViewGroup& Group : *FGroups)
        for (const int32_t Tag : Group.Items) {
            // Leaves the inner loop only, but Cell stays above the limit, so the groups after this
            // one end at once too.
            if (Cell > INT32_MAX)
                break;
            int32_t* Position = Wanted.Find(Tag);
            if (Position && *Position != cTaken) {
                if (!AOnlyLast)
                    ACells.Add(static_cast<int32_t>(Cell));
                else if (*Position > BestPosition) {
                    BestPosition = *Position;
                    BestCell = static_cast<int32_t>(Cell);
                }
                *Position = cTaken;
            }
            ++Cell;
        }
    if (AOnlyLast && BestCell >= 0)
        ACells.Add(BestCell);
}

// ---------------------------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------------------------

float TListView::LayoutWidth() const
{
    // The width inside the frame. The horizontal bar takes height and not width, so this value is
    // the same in both passes of LayOut.
    return static_cast<float>(contentsRect().width());
}

float TListView::ColWidth(int32_t ACol) const
{
    // A column outside the layout has width 0, so callers need no check of their own; ColStart
    // follows the same rule.
    return ACol >= 0 && ACol < FColCount ? FColWidths[static_cast<size_t>(ACol)] : 0;
}

float TListView::ColStart(int32_t ACol) const
{
    return ACol >= 0 && ACol < FColCount ? FColStarts[static_cast<size_t>(ACol)] : 0;
}

// An exception from the owner's OnGetData ends here as an empty text. Measuring and painting both
// go through this method, so one failing item does not stop the others.
QString TListView::CellText(int32_t ATag, bool& ABold) const
{
    ABold = false;
    if (!OnGetData)
        return {};
    try {
        return QString::fromStdString(OnGetData(ATag, 0, ABold));
    } catch (...) {
        return {};
    }
}

// Asks for the text of each item once and keeps its width. ComputeColumns works from these widths
// alone, so a new layout after a resize needs no further calls of OnGetData.
void TListView::MeasureItems()
{
    RebuildFlatIndex();
    const int32_t Count = ItemCount();
    // Sized from the fresh count and filled with zeros, so without OnGetData the columns get just
    // their base width.
    FTextWidths.assign(static_cast<size_t>(Count), 0);
    FEmptyCellTextWidth = 0;
    if (OnGetData && FGroups) {
        QFont BoldFont = font();
        BoldFont.setBold(true);
        const QFontMetricsF Normal(font());
        const QFontMetricsF Bold(BoldFont);
        const auto Measure = [&](int32_t ATag) {
            bool IsBold = false;
            const QString Text = CellText(ATag, IsBold);
            const qreal Width = Text.isEmpty() ? 0 : (IsBold ? Bold : Normal).horizontalAdvance(Text);
            return static_cast<float>(std::min<qreal>(Width, cMaxColumnWidth));
        };
        size_t Cell = 0;
        for (const TFileViewGroup& Group : *FGroups)
            for (const int32_t Tag : Group.Items) {
                // The count may have been cut at INT32_MAX, so the groups can hold more items than
                // there are widths.
                if (Cell >= FTextWidths.size())
                    break;
                FTextWidths[Cell++] = Measure(Tag);
            }
        // The empty cells under the last item are measured as the tag -1, which owners answer
        // with an empty text.
        FEmptyCellTextWidth = Measure(-1);
    }
    // Cleared after the measuring. The trimming below drops cells past the new end, left over from
    // a longer list.
    FWidthsStale = false;
    // The selection and the checks hold cells of items only.
    if (Count < INT32_MAX) {
        FSelection.Selected().RemoveRange(Count, INT32_MAX);
        FSelection.Checked().RemoveRange(Count, INT32_MAX);
    }
}

// The width the cell would like: base, check box and text. Unlike a column's width it is neither
// rounded up nor capped. Cells without a measured text use the width for empty cells.
float TListView::ItemWidth(int32_t ACell) const
{
    const float Base = cItemBaseWidth + (FShowCheckboxes ? cCheckboxWidth : 0);
    const float Text = ACell >= 0 && static_cast<size_t>(ACell) < FTextWidths.size()
                           ? FTextWidths[static_cast<size_t>(ACell)]
                           : FEmptyCellTextWidth;
    return Base + Text;
}

void TListView::ComputeColumns(int32_t AAvailableHeight)
{
    const int32_t Count = ItemCount();
    // A view lower than one row still shows one row per column.
    FRowCount = std::max(1, AAvailableHeight / cRowHeight);
    // Rounds up, so a started column counts: 25 items in 10 rows give (25 + 9) / 10 = 3 columns.
    // The sum is made in 64 bits because a count near INT32_MAX would overflow.
    FColCount = Count == 0 ? 0 : static_cast<int32_t>((int64_t(Count) + FRowCount - 1) / FRowCount);
    FColWidths.assign(static_cast<size_t>(FColCount), 0);
    FColStarts.assign(static_cast<size_t>(FColCount), 0);
    // A column stays narrower than the view by the gap, so that a single long name cannot make a
    // column wider than what can be shown.
    const float Cap = std::max(0.0f, std::min<float>(LayoutWidth() - cColumnGap, cMaxColumnWidth));
    const float Base = cItemBaseWidth + (FShowCheckboxes ? cCheckboxWidth : 0);
    const size_t Known = FTextWidths.size();
    float Start = 0;
    for (int32_t Col = 0; Col < FColCount; ++Col) {
        const int64_t First = int64_t(Col) * FRowCount;
        const int64_t End = std::min<int64_t>(First + FRowCount, Count);
        float Widest = 0;
        // ResizeRelayout may come here while the widths are stale and fewer than the items. Cells
        // beyond the measured ones then add no text width.
        const int64_t KnownEnd = std::min<int64_t>(End, static_cast<int64_t>(Known));
        if (First < KnownEnd)
            Widest = *std::max_element(FTextWidths.begin() + First, FTextWidths.begin() + KnownEnd);
        // The last column may have empty cells under its items, and those take part in its width.
        // With 25 items in 10 rows this is column 2, which has 5 items.
        if (End - First < FRowCount)
            Widest = std::max(Widest, FEmptyCellTextWidth);
        // Whole pixels, so that column starts are exact scroll positions.
        const float Width = std::min(Cap, std::ceil(Base + Widest));
        FColWidths[static_cast<size_t>(Col)] = Width;
        FColStarts[static_cast<size_t>(Col)] = Start;
        Start += Width + cColumnGap;
    }
}

void TListView::LayOut()
{
    // Showing or hiding the scroll bar resizes the viewport at once, and that arrives in
    // resizeEvent. The flag keeps it from starting another relayout.
    FLayingOut = true;
    const QRect Area = contentsRect();
    const float Width = static_cast<float>(Area.width());
    // The first pass uses the full height, as if no bar were needed; only when the columns do not
    // fit is the height of the bar taken away.
    ComputeColumns(Area.height());
    float Sum = 0;
    for (int32_t Col = 0; Col < FColCount; ++Col)
        Sum += ColWidth(Col) + (Col > 0 ? cColumnGap : 0);
    FContentWidth = std::max(Width, Sum);
    QScrollBar* Bar = horizontalScrollBar();
    const bool NeedBar = FContentWidth > Width;
    if (NeedBar) {
        // Second pass with the scroll bar; the content reaches so far that the last column can
        // be scrolled to the left edge.
        ComputeColumns(Area.height() - Bar->sizeHint().height());
        // The view's width plus every column but the last. With a view of 300 and three columns of
        // 200 with gaps of 10, this is 300 + 210 + 210 = 720. The bar then ranges from 0 to 420,
        // exactly the start of the last column.
        FContentWidth = Width;
        for (int32_t Col = 0; Col + 1 < FColCount; ++Col)
            FContentWidth += ColWidth(Col) + cColumnGap;
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        Bar->setRange(0, static_cast<int>(std::ceil(FContentWidth - Width)));
        Bar->setPageStep(std::max(1, static_cast<int>(Width)));
        Bar->setSingleStep(std::max(1, static_cast<int>(ColWidth(0) + cColumnGap)));
    } else {
        Bar->setValue(0);
        Bar->setRange(0, 0);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    // resizeEvent compares with this size to tell a real change from a resize caused by the bar.
    FLaidOutSize = Area.size();
    FLayingOut = false;
}

void TListView::Realign()
{
    // Must come before LayOut, which reads the flat index and the widths. When neither is stale,
    // the owner is not asked for texts again.
    if (FWidthsStale || FFlatStale)
        MeasureItems();
    LayOut();
    // ApplyPosition returns early when the left column is unchanged. After a new layout the same
    // number can stand for other cells, so -1 forces it to act.
    FLeftCol = -1;
    ApplyPosition(horizontalScrollBar()->value());
    RefreshHover();
    viewport()->update();
}

// The texts do not change with the size, so this skips the measuring that Realign may do. The
// number of rows does change and moves cells to other columns, hence the scrolling that brings the
// focused cell back into view.
void TListView::ResizeRelayout()
{
    if (FFlatStale)
        RebuildFlatIndex();
    FLeftCol = -1;
    LayOut();
    ApplyPosition(horizontalScrollBar()->value());
    ScrollToCell(FocusedCell());
    ApplyPosition(horizontalScrollBar()->value());
    RefreshHover();
    viewport()->update();
}

// FLaidOutSize is invalid until the first LayOut, so resizes before that start nothing.
void TListView::resizeEvent(QResizeEvent* AEvent)
{
    QAbstractScrollArea::resizeEvent(AEvent);
    // The viewport's own resizes (the scroll bar shown or hidden) come here too; only a change
    // of the area relayouts, and a burst of them only once.
    if (FLayingOut || !FLaidOutSize.isValid() || contentsRect().size() == FLaidOutSize)
        return;
    FResizeTimer->start();
}

// The cell's place in content coordinates. Cells run down a column and then on to the next: with
// 10 rows, cell 23 is column 2, row 3. The item count is not checked, so an empty cell in the last
// column has a rectangle too.
QRectF TListView::CellRect(int32_t ACell) const
{
    if (ACell < 0 || FRowCount <= 0)
        return {};
    const int32_t Col = ACell / FRowCount;
    if (Col >= FColCount)
        return {};
    const int32_t Row = ACell % FRowCount;
    return QRectF(ColStart(Col), Row * cRowHeight, ColWidth(Col), cRowHeight);
}

// The left column is painted at x = 0 of the viewport, so the two coordinate systems differ by its
// start. ViewportPointOfCell goes the opposite way.
QPointF TListView::ContentPoint(const QPointF& AViewportPoint) const
{
    return AViewportPoint + QPointF(LeftColumnStart(), 0);
}

QPointF TListView::ViewportPointOfCell(int32_t ACell) const
{
    return CellRect(ACell).center() - QPointF(LeftColumnStart(), 0);
}

int32_t TListView::CellAtViewport(const QPointF& APoint) const
{
    // The test for a negative y must come before the division, because the cast cuts towards zero
    // and would turn a point just above the view into row 0.
    if (FColCount == 0 || APoint.y() < 0)
        return -1;
    const QPointF Point = ContentPoint(APoint);
    const int32_t Row = static_cast<int32_t>(Point.y() / cRowHeight);
    if (Row >= FRowCount)
        return -1;
    // Takes the last column that starts at or before the point. With starts 0 and 210 and a width
    // of 200, x = 205 finds column 0 but lies in the gap after it, so the result is -1.
    const auto It = std::upper_bound(FColStarts.begin(), FColStarts.end(), static_cast<float>(Point.x()));
    if (It == FColStarts.begin())
        return -1;
    const int32_t Col = static_cast<int32_t>(It - FColStarts.begin()) - 1;
    if (Point.x() >= ColStart(Col) + ColWidth(Col))
        return -1;
    const int64_t Cell = int64_t(Col) * FRowCount + Row;
    // The last column may end before its last row; the empty places there are no cells to click or
    // hover.
    return Cell < ItemCount() ? static_cast<int32_t>(Cell) : -1;
}

// ---------------------------------------------------------------------------------------------
// Scrolling: always to a column start
// ---------------------------------------------------------------------------------------------

void TListView::ApplyPosition(int32_t APosition)
{
    int32_t Left = 0;
    // Picks the first column that starts at or after the position, so a value between two starts
    // goes to the right one. With starts 0, 210 and 420, position 100 gives column 1. With fewer
    // than two columns the result stays 0.
    if (FColCount >= 2) {
        const auto It = std::lower_bound(FColStarts.begin(), FColStarts.end(), static_cast<float>(APosition));
        Left = std::min(static_cast<int32_t>(It - FColStarts.begin()), FColCount - 1);
    }
    if (Left == FLeftCol)
        return;
    FLeftCol = Left;
    viewport()->update();
    // The cells have moved under a mouse that may be standing still.
    RefreshHover();
}

// Counts the columns that fit whole, ACol included. The gap is added after the test, so it need
// not fit behind the last one: three columns of 200 with gaps of 10 in a view of 450 reach 200,
// 410 and 620, which gives 2. The result is at least 1, so a page key still moves in a narrow
// view.
int32_t TListView::WholeColumnsFrom(int32_t ACol, bool ALeftwards) const
{
    const float Width = LayoutWidth();
    float Sum = 0;
    int32_t Columns = 0;
    // Without a focused cell and with one row, the caller's column is -1; it then counts from
    // column 0.
    for (int32_t Col = std::max(ACol, 0); Col >= 0 && Col < FColCount; Col += ALeftwards ? -1 : 1) {
        Sum += ColWidth(Col);
        if (Sum > Width)
            break;
        ++Columns;
        Sum += cColumnGap;
    }
    return std::max(Columns, 1);
}

// The length of a page in pixels. With columns of 200, gaps of 10 and a view of 450, a page
// forward from column 0 is 420, the start of column 2. Backwards from column 1 it is also 420,
// more than there is to the left; the caller clamps the position.
int32_t TListView::PageStep(bool AForward) const
{
    const float Width = LayoutWidth();
    if (FLeftCol < 0 || FLeftCol >= FColCount || (!AForward && FLeftCol == 0))
        return 0;
    float Sum = ColWidth(FLeftCol) + cColumnGap;
    for (int32_t Col = FLeftCol + (AForward ? 1 : -1); Col >= 0 && Col < FColCount; Col += AForward ? 1 : -1) {
        if (Sum + ColWidth(Col) > Width)
            break;
        Sum += ColWidth(Col) + cColumnGap;
    }
    return static_cast<int32_t>(Sum);
}

// The bar sends actionTriggered after it has moved its slider position but before it takes that as
// its value. Changing the slider position here therefore replaces Qt's step by a step to a column.
// Other actions, such as dragging the slider, keep Qt's position, and ApplyPosition snaps it.
void TListView::ScrollActionTriggered(int AAction)
{
    QScrollBar* Bar = horizontalScrollBar();
    const int32_t Start = static_cast<int32_t>(LeftColumnStart());
    int32_t Position;
    switch (AAction) {
    case QAbstractSlider::SliderSingleStepAdd:
        Position = FLeftCol + 1 < FColCount ? static_cast<int32_t>(ColStart(FLeftCol + 1)) : Start;
        break;
    case QAbstractSlider::SliderSingleStepSub:
        Position = FLeftCol > 0 ? static_cast<int32_t>(ColStart(FLeftCol - 1)) : Start;
        break;
    case QAbstractSlider::SliderPageStepAdd:
        Position = Start + PageStep(true);
        break;
    case QAbstractSlider::SliderPageStepSub:
        Position = Start - PageStep(false);
        break;
    default:
        return;
    }
    Bar->setSliderPosition(std::clamp(Position, Bar->minimum(), Bar->maximum()));
}

// Sets the bar to the exact start of the neighbour column, and its valueChanged leads to
// ApplyPosition. At either end nothing happens.
void TListView::StepColumn(bool AForward)
{
    QScrollBar* Bar = horizontalScrollBar();
    if (AForward && FLeftCol + 1 < FColCount)
        Bar->setValue(static_cast<int>(ColStart(FLeftCol + 1)));
    else if (!AForward && FLeftCol > 0)
        Bar->setValue(static_cast<int>(ColStart(FLeftCol - 1)));
}

// Scrolls no further than needed. A column left of the view goes to the left edge, one that sticks
// out at the right goes as far right as whole columns allow, and a column fully in view moves
// nothing.
void TListView::ScrollToCell(int32_t ACell)
{
    if (ACell < 0 || FRowCount <= 0)
        return;
    const int32_t Col = ACell / FRowCount;
    if (Col >= FColCount)
        return;
    const float Width = LayoutWidth();
    const float Visible = LeftColumnStart();
    const float Start = ColStart(Col);
    float Position;
    if (Start < Visible) {
        Position = Start;
    } else if (Start + ColWidth(Col) > Visible + Width) {
        // The cell's column at the right, with as many whole columns before it as fit.
        float Before = 0;
        // With columns of 200, gaps of 10 and a view of 450, column 3 starts at 630. One column
        // before it fits (410), a second does not (620), so the position is 630 - 210 = 420 and
        // columns 2 and 3 show.
        for (int32_t Previous = Col - 1; Previous >= 0; --Previous) {
            if (ColWidth(Col) + Before + ColWidth(Previous) + cColumnGap > Width)
                break;
            Before += ColWidth(Previous) + cColumnGap;
        }
        Position = Start - Before;
    } else {
        return;
    }
    QScrollBar* Bar = horizontalScrollBar();
    Bar->setValue(static_cast<int>(Position));
    // The bar sends valueChanged just when its value changes; the direct call keeps FLeftCol right
    // in the other case too.
    ApplyPosition(Bar->value());
}

void TListView::ScrollToTop()
{
    horizontalScrollBar()->setValue(0);
}

void TListView::scrollContentsBy(int, int)
{
    // The content is painted from the left column on; nothing to move.
}

void TListView::wheelEvent(QWheelEvent* AEvent)
{
    // Accepted even when there is nothing to scroll, so that a surrounding scroll area does not
    // move instead.
    AEvent->accept();
    if (horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOn)
        return;
    // A wheel that turns sideways counts when there is no vertical part. The size of the turn does
    // not matter: one event moves at most one column.
    const int Delta = AEvent->angleDelta().y() != 0 ? AEvent->angleDelta().y() : AEvent->angleDelta().x();
    StepColumn(Delta <= 0);
}

// ---------------------------------------------------------------------------------------------
// Selection, checks, focus
// ---------------------------------------------------------------------------------------------

void TListView::Report()
{
    // The single place that tells the owner about a changed selection. Writes that end in
    // MarkReported set the state the next report is compared with, so they stay silent.
    if (!FSelection.TakeReport())
        return;
    emit SelChanged();
    if (OnSelChanged)
        OnSelChanged(this);
}

// The tags come in the order of the cells, not in the order in which they were selected.
std::vector<int32_t> TListView::SelectedItems() const
{
    std::vector<int32_t> Tags;
    Tags.reserve(static_cast<size_t>(FSelection.Selected().Count()));
    ForEachTag(FSelection.Selected(), [&Tags](int32_t, int32_t ATag) { Tags.push_back(ATag); });
    return Tags;
}

void TListView::SetSelectedItems(const std::vector<int32_t>& ATags)
{
    // Written by the owner, who knows it: the next report compares with this selection.
    AssignTags(FSelection.Selected(), ATags, !Multiselect());
    FSelection.MarkReported();
    if (ATags.empty())
        return;
    // The focus goes to the first selected cell, or to none when no tag was found. An empty ATags
    // has returned before this and leaves the focus where it was.
    FSelection.SetFocused(FSelection.Selected().Empty() ? -1 : FSelection.Selected().First());
    ScrollToCell(FocusedCell());
    viewport()->update();
}

// Unlike SetSelectedItems with an empty list, this reports the change to the owner.
void TListView::ClearSelection()
{
    FSelection.ClearSelection();
    Report();
    viewport()->update();
}

void TListView::SelectAll()
{
    if (!Multiselect())
        return;
    FSelection.SelectAll();
    Report();
    viewport()->update();
}

void TListView::SelectFirstItem()
{
    if (!FGroups)
        return;
    // Leading empty groups are skipped. The selection goes through SetSelectedItems and so sends
    // no SelChanged.
    for (const TFileViewGroup& Group : *FGroups)
        if (!Group.Items.empty()) {
            SetSelectedItems({Group.Items.front()});
            return;
        }
}

// For the owner: selects and focuses by cell, not by tag, and marks the result as reported, so no
// SelChanged follows. A negative value clears both selection and focus.
void TListView::SelectAndFocusCell(int32_t Value)
{
    if (Value < 0) {
        FSelection.Selected().Clear();
        FSelection.SetFocused(-1);
    } else {
        FSelection.SetFocused(Value);
        FSelection.SelectOnly(Value);
        ScrollToCell(Value);
    }
    FSelection.MarkReported();
    viewport()->update();
}

// MeasureItems trims the selection and the checks to the items but not the focus. A focused cell
// past the end is therefore answered with -1 here.
int32_t TListView::FocusedFlatIndex() const
{
    const int32_t Cell = FocusedCell();
    return Cell >= 0 && Cell < ItemCount() ? Cell : -1;
}

std::vector<int32_t> TListView::CheckedItems() const
{
    std::vector<int32_t> Tags;
    Tags.reserve(static_cast<size_t>(FSelection.Checked().Count()));
    ForEachTag(FSelection.Checked(), [&Tags](int32_t, int32_t ATag) { Tags.push_back(ATag); });
    return Tags;
}

void TListView::SetCheckedItems(const std::vector<int32_t>& ATags)
{
    AssignTags(FSelection.Checked(), ATags, false);
    if (!ATags.empty())
        viewport()->update();
}

bool TListView::IsChecked(int32_t ATag) const
{
    const int32_t Cell = FindCell(ATag);
    return Cell >= 0 && FSelection.Checked().Contains(Cell);
}

// Writes by the owner send no notice; ToggleCheck, which serves the mouse and the space key, does.
// A tag without an item is ignored.
void TListView::SetChecked(int32_t ATag, bool AValue)
{
    const int32_t Cell = FindCell(ATag);
    if (Cell < 0)
        return;
    if (AValue)
        FSelection.Checked().Add(Cell);
    else
        FSelection.Checked().Remove(Cell);
    viewport()->update();
}

void TListView::ToggleCheck(int32_t ACell)
{
    if (FSelection.Checked().Contains(ACell))
        FSelection.Checked().Remove(ACell);
    else
        FSelection.Checked().Add(ACell);
    viewport()->update();
    emit CheckedChanged();
    if (OnCheckedChanged)
        OnCheckedChanged(this);
}

void TListView::SetBorder(bool AValue)
{
    FBorder = AValue;
    // The line width is the padding around the viewport, so without a border the viewport gets
    // that room as well. The frame lies outside the viewport, hence update() on the view itself.
    setLineWidth(AValue ? cPadding : 0);
    update();
}

void TListView::SetMultiselect(bool AValue)
{
    // Whatever the switch does to the selection counts as reported, because the owner asked for
    // it.
    if (FSelection.SetMultiselect(AValue))
        FSelection.MarkReported();
}

void TListView::Repaint()
{
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Keyboard
// ---------------------------------------------------------------------------------------------

void TListView::MoveTo(int32_t ATarget, TSelectionShift AShift)
{
    // FSelection rules on the target, which may lie outside the list: End in an empty list and a
    // Shift press on empty space both pass -1. When it refuses, there is no scrolling and no
    // report.
    if (!FSelection.MoveFocus(ATarget, AShift))
        return;
    ScrollToCell(ATarget);
    Report();
    viewport()->update();
}

// The same course as MoveTo, but through StepFocus, for the Up and Down keys. Up on the first cell
// passes -1 and Up without a focus -2.
void TListView::StepTo(int32_t ATarget, TSelectionShift AShift)
{
    if (!FSelection.StepFocus(ATarget, AShift))
        return;
    ScrollToCell(ATarget);
    Report();
    viewport()->update();
}

void TListView::keyPressEvent(QKeyEvent* AEvent)
{
    const Qt::KeyboardModifiers Modifiers = AEvent->modifiers();
    const TSelectionShift Shift = ShiftOf(Modifiers);
    const QString Text = AEvent->text();
    char32_t KeyChar = 0;
    if (!Text.isEmpty()) {
        // Converted to whole code points, so a character made of two UTF-16 units arrives as one.
        // Control characters count as no character: the text of Ctrl+A is U+0001 and leaves
        // KeyChar at 0.
        const QList<uint> CodePoints = Text.toUcs4();
        if (!CodePoints.isEmpty() && CodePoints.front() >= 0x20 && CodePoints.front() != 0x7F)
            KeyChar = CodePoints.front();
    }
    int32_t Key = AEvent->key();
    bool Consumed = false;
    // With Alt held the list handles no key itself; the key goes on to OnKeyDown unchanged.
    if (!Modifiers.testFlag(Qt::AltModifier)) {
        const int32_t Focused = FocusedCell();
        const int32_t Last = ItemCount() - 1;
        const int32_t Col = FRowCount > 0 ? Focused / FRowCount : 0;
        const bool Space = Key == Qt::Key_Space || (Key == 0 && KeyChar == U' ');
        if (Space) {
            const bool FocusedSelected = Focused >= 0 && FSelection.Selected().Contains(Focused);
            // Space has three uses. On a selected focused cell it toggles the check box, if there
            // are any; with Ctrl it unselects that cell. Otherwise it selects the focused cell,
            // after giving the focus to the first item if there was none.
            if (FShowCheckboxes && FocusedSelected && !Shift.Ctrl) {
                ToggleCheck(Focused);
            } else if (FocusedSelected && Shift.Ctrl) {
                FSelection.Unselect(Focused);
                Report();
            } else {
                if (Focused < 0 && Last >= 0)
                    FSelection.SetFocused(0);
                FSelection.Select(FocusedCell());
                Report();
            }
            viewport()->update();
            Consumed = true;
        } else {
            switch (Key) {
            case Qt::Key_PageUp:
                // Moves by whole columns and so keeps the row. With 10 rows and two whole columns
                // in view, cell 35 goes to 35 - 20 = 15; a result below 0 becomes the first cell.
                MoveTo(std::max(0, Focused - FRowCount * WholeColumnsFrom(Col, true)), Shift);
                Consumed = true;
                break;
            case Qt::Key_PageDown:
                MoveTo(static_cast<int32_t>(std::min<int64_t>(
                           Last, int64_t(Focused) + int64_t(FRowCount) * WholeColumnsFrom(Col, false))),
                       Shift);
                Consumed = true;
                break;
            case Qt::Key_Home:
                MoveTo(0, Shift);
                Consumed = true;
                break;
            case Qt::Key_End:
                MoveTo(Last, Shift);
                Consumed = true;
                break;
            case Qt::Key_Left:
                // In the first column the key is not consumed. It stays visible to OnKeyDown and
                // can go on to the parent; Right in the last column behaves the same way.
                if (Focused >= FRowCount) {
                    MoveTo(std::max(0, Focused - FRowCount), Shift);
                    Consumed = true;
                }
                break;
            case Qt::Key_Right:
                if (Col < FColCount - 1) {
                    // The next column may be shorter. With 10 rows and 22 items, Right on cell 15
                    // aims at 25 and lands on the last cell, 21.
                    MoveTo(static_cast<int32_t>(std::min<int64_t>(Last, int64_t(Focused) + FRowCount)), Shift);
                    Consumed = true;
                }
                break;
            case Qt::Key_Up:
                StepTo(Focused - 1, Shift);
                Consumed = true;
                break;
            case Qt::Key_Down:
                StepTo(Focused + 1, Shift);
                Consumed = true;
                break;
            case Qt::Key_A:
                if (Shift.Ctrl && !Shift.Shift) {
                    // Consumed in single selection too, although SelectAll then does nothing.
                    SelectAll();
                    Consumed = true;
                }
                break;
            case Qt::Key_D:
                if (Shift.Ctrl && !Shift.Shift) {
                    ClearSelection();
                    Consumed = true;
                }
                break;
            default:
                break;
            }
        }
    }
    // OnKeyDown is called for consumed keys as well, but with Key 0, so that the owner does not
    // act on them a second time. KeyChar and the modifiers keep their values.
    if (Consumed)
        Key = 0;
    if (OnKeyDown)
        OnKeyDown(this, Key, KeyChar, Modifiers);
    // An ignored key event goes on to the parent widget.
    if (Consumed || Key == 0)
        AEvent->accept();
    else
        AEvent->ignore();
}

// ---------------------------------------------------------------------------------------------
// Mouse
// ---------------------------------------------------------------------------------------------

bool TListView::InCheckBox(int32_t ACell, const QPointF& AContentPoint) const
{
    // Gives the box two more pixels on each side, so the 13 x 13 box reacts on 17 x 17. Both
    // rectangle and point are in content coordinates, which is why callers convert with
    // ContentPoint first.
    return CheckBoxRect(CellRect(ACell)).adjusted(-2, -2, 2, 2).contains(AContentPoint);
}

void TListView::mousePressEvent(QMouseEvent* AEvent)
{
    setFocus(Qt::MouseFocusReason);
    AEvent->accept();
    if (!FPointer.Accepts(ButtonOf(AEvent->button())))
        return;
    const QPointF Point = AEvent->position();
    const int32_t Cell = CellAtViewport(Point);
    // A press on the check box changes the check alone. It returns before Arm and the selection
    // code, so it neither starts a drag nor selects.
    if (FShowCheckboxes && Cell >= 0 && InCheckBox(Cell, ContentPoint(Point))) {
        ToggleCheck(Cell);
        return;
    }
    // Remembers where the press was; mouseMoveEvent measures the drag threshold from this point.
    FPointer.Arm(Point.x(), Point.y());
    const TSelectionShift Shift = ShiftOf(AEvent->modifiers());
    // Shift alone extends, Ctrl alone toggles. Both together fall to the last branch and act like
    // a plain press, and the release uses the same rule with Shift.Shift == Shift.Ctrl.
    if (Shift.Shift && !Shift.Ctrl) {
        MoveTo(Cell, Shift);
    } else if (Shift.Ctrl && !Shift.Shift) {
        if (Cell >= 0) {
            if (Multiselect())
                FSelection.Toggle(Cell);
            else
                FSelection.SelectOnly(Cell);
            ScrollToCell(Cell);
            Report();
        }
    } else {
        // A press on a selected item keeps the selection, so that all of it can be dragged; the
        // release narrows it.
        if (Cell < 0) {
            FSelection.Selected().Clear();
        } else if (!FSelection.Selected().Contains(Cell)) {
            FSelection.SelectOnly(Cell);
            ScrollToCell(Cell);
        }
        Report();
    }
    // Needed for a press on a cell that was already selected, where the branches above leave the
    // focus alone.
    if (Cell >= 0)
        FSelection.SetFocused(Cell);
    viewport()->update();
}

QWidget* TListView::DestinationAt(const QPointF& AGlobalPoint) const
{
    // The first visible control in list order wins when several lie under the point. Each control
    // gets the global point in its own coordinates, since the controls may have different parents.
    for (QWidget* Control : FDragDestControls)
        if (Control && Control->isVisible() && Control->rect().contains(Control->mapFromGlobal(AGlobalPoint).toPoint()))
            return Control;
    return nullptr;
}

void TListView::mouseMoveEvent(QMouseEvent* AEvent)
{
    const QPointF Point = AEvent->position();
    // A drag needs at least one possible destination, enough distance from the press and a
    // selected cell under the mouse at this moment. Otherwise the move is treated as hovering.
    if (!FDragDestControls.empty() && FPointer.LeavesThreshold(Point.x(), Point.y())) {
        const int32_t Cell = CellAtViewport(Point);
        if (Cell >= 0 && FSelection.Selected().Contains(Cell)) {
            FPointer.StartDrag();
            ::SetCursor(crNo);
            // Has to be called here, because UpdateHover does nothing during a drag and the old
            // highlight would remain.
            HideHover();
            return;
        }
    }
    if (FPointer.IsDragging()) {
        const bool OverDestination = DestinationAt(AEvent->globalPosition()) != nullptr;
        const TCursor Cursor = ::GetCursor();
        // Switches between the two drag cursors only; if another cursor has been set meanwhile, it
        // is left alone.
        if (OverDestination && Cursor == crNo)
            ::SetCursor(crDrag);
        else if (!OverDestination && Cursor == crDrag)
            ::SetCursor(crNo);
        return;
    }
    UpdateHover(Point);
}

void TListView::mouseReleaseEvent(QMouseEvent* AEvent)
{
    AEvent->accept();
    FPointer.Disarm();
    if (FPointer.EndDrag()) {
        ::SetCursor(crDefault);
        // The release of a drag ends here, dropped or not: it neither narrows the selection nor
        // counts as a click.
        QWidget* Destination = DestinationAt(AEvent->globalPosition());
        if (Destination && OnDragDrop)
            OnDragDrop(this, TDragObject{Destination}, AEvent->globalPosition());
        return;
    }
    const QPointF Point = AEvent->position();
    const bool Inside = viewport()->rect().contains(Point.toPoint());
    const TSelectionShift Shift = ShiftOf(AEvent->modifiers());
    // The second half of the plain press. With three cells selected, press and release on one of
    // them without a drag leaves just that one selected.
    if (FPointer.Accepts(ButtonOf(AEvent->button())) && Inside && Shift.Shift == Shift.Ctrl) {
        const int32_t Cell = CellAtViewport(Point);
        // The press on a check box left the selection alone, so its release must not narrow it.
        const bool OnCheckBox = FShowCheckboxes && Cell >= 0 && InCheckBox(Cell, ContentPoint(Point));
        if (Cell >= 0 && !OnCheckBox && FSelection.Selected().Contains(Cell)) {
            FSelection.SelectOnly(Cell);
            ScrollToCell(Cell);
            Report();
            FSelection.SetFocused(Cell);
            viewport()->update();
        }
    }
    // A click also counts on empty space and on a check box. A release outside the viewport does
    // not.
    if (Inside && AEvent->button() == Qt::LeftButton && OnClick)
        OnClick(this);
}

void TListView::mouseDoubleClickEvent(QMouseEvent* AEvent)
{
    // The second press of a double click: the double click itself, and then nothing for 200 ms.
    AEvent->accept();
    if (AEvent->button() != Qt::LeftButton)
        return;
    if (OnDblClick)
        OnDblClick(this);
    FPointer.DoubleClicked();
}

void TListView::contextMenuEvent(QContextMenuEvent* AEvent)
{
    if (FPopupMenu) {
        FPopupMenu->popup(AEvent->globalPos());
        AEvent->accept();
    } else {
        // Without a menu of its own the view lets its parent answer the event.
        AEvent->ignore();
    }
}

// ---------------------------------------------------------------------------------------------
// Hover
// ---------------------------------------------------------------------------------------------

void TListView::UpdateHover(const QPointF& AViewportPoint)
{
    if (FPointer.IsDragging())
        return;
    const int32_t Cell = CellAtViewport(AViewportPoint);
    // The mouse moves far more often than it changes cells; equal cells need no repaint.
    if (Cell == FHighlightedCell)
        return;
    FHighlightedCell = Cell;
    viewport()->update();
}

void TListView::HideHover()
{
    if (FHighlightedCell < 0)
        return;
    FHighlightedCell = -1;
    viewport()->update();
}

// Scrolling and a new layout put other cells under a mouse that does not move, and no mouse event
// tells of it. So the place is read from the cursor itself.
void TListView::RefreshHover()
{
    if (viewport()->underMouse())
        UpdateHover(viewport()->mapFromGlobal(QCursor::pos()));
    else
        HideHover();
}

bool TListView::viewportEvent(QEvent* AEvent)
{
    if (AEvent->type() == QEvent::Leave)
        HideHover();
    return QAbstractScrollArea::viewportEvent(AEvent);
}

// The selection fill, the text colour of selected cells and the focus frame all depend on the
// focus.
void TListView::focusInEvent(QFocusEvent* AEvent)
{
    QAbstractScrollArea::focusInEvent(AEvent);
    viewport()->update();
}

void TListView::focusOutEvent(QFocusEvent* AEvent)
{
    QAbstractScrollArea::focusOutEvent(AEvent);
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Painting
// ---------------------------------------------------------------------------------------------

bool TListView::event(QEvent* AEvent)
{
    switch (AEvent->type()) {
    case QEvent::Paint: {
        // The frame around the viewport: white, with a one-pixel line while the border is on.
        QPainter Painter(this);
        Painter.fillRect(rect(), Qt::white);
        if (FBorder) {
            Painter.setPen(QPen(QColor::fromRgba(cBorderColor), 0));
            // Half a pixel inwards puts the centre of the line on the centres of the outermost
            // pixels, so the line is sharp and not cut off at the edge.
            Painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        }
        // Returns without the base class, which would paint the QFrame frame over this. The
        // viewport is a widget of its own and is painted in paintEvent.
        return true;
    }
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
        // The pictures are drawn by the style with the palette; emptied here, they are made anew
        // at the next paint.
        FBitmapChecked = QPixmap();
        FBitmapUnchecked = QPixmap();
        break;
    default:
        break;
    }
    return QAbstractScrollArea::event(AEvent);
}

void TListView::MakeCheckPictures()
{
    // Both pictures are made together, so testing one is enough.
    if (!FBitmapChecked.isNull())
        return;
    const qreal Ratio = devicePixelRatioF();
    for (const bool Checked : {true, false}) {
        // The picture has the screen's real pixels: at a ratio of 2 it is 26 x 26 and still counts
        // as 13 x 13 when drawn.
        QPixmap Picture(QSize(cCheckboxSize, cCheckboxSize) * Ratio);
        Picture.setDevicePixelRatio(Ratio);
        Picture.fill(Qt::transparent);
        QPainter Painter(&Picture);
        QStyleOptionButton Option;
        Option.initFrom(this);
        Option.rect = QRect(0, 0, cCheckboxSize, cCheckboxSize);
        Option.state = QStyle::State_Enabled | (Checked ? QStyle::State_On : QStyle::State_Off);
        style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &Option, &Painter, this);
        // The painter must let go of the pixmap before it is copied into the member.
        Painter.end();
        (Checked ? FBitmapChecked : FBitmapUnchecked) = Picture;
    }
}

qreal TListView::TextLeft(const QRectF& ACell) const
{
    // The 22 are the 6 pixels before the icon and its width of 16, as PaintCell draws it. The two
    // must change together.
    return ACell.left() + (FShowCheckboxes ? cCheckboxWidth : 0) + (OnGetImageIndex ? 22 : 0);
}

// Gives the text as it is shown, shortened with an ellipsis if needed, and its place in content
// coordinates. Both output pointers may be null, and they are filled even when no text is shown.
QString TListView::ShownText(int32_t ACell, QRectF* ARect, bool* ABold) const
{
    const QRectF Cell = CellRect(ACell).adjusted(0, 0, 0, -1);
    bool Bold = false;
    const QString Text = Cell.isEmpty() ? QString() : CellText(TagOfCell(ACell), Bold);
    const qreal Left = TextLeft(Cell);
    // Leaves 4 pixels on each side. In a cell 200 wide with icons and no check boxes, the text
    // starts at 26, may be 200 - 22 - 8 = 170 wide and ends at 196.
    const qreal Width = Cell.right() - Left - 8;
    if (ARect)
        *ARect = QRectF(Left + 4, Cell.top(), std::max<qreal>(Width, 0), cRowHeight);
    if (ABold)
        *ABold = Bold;
    if (Text.isEmpty() || Width <= 0)
        return {};
    QFont Font = font();
    // Bold text is wider, so it must be shortened with the font it is painted in.
    Font.setBold(Bold);
    return QFontMetricsF(Font).elidedText(Text, Qt::ElideRight, Width);
}

void TListView::PaintCell(QPainter& APainter, int32_t ACell, int32_t ATag, float AOffset)
{
    // AOffset turns content into viewport coordinates. The bottom pixel is left out, so the fills
    // of two selected rows do not touch.
    const QRectF Cell = CellRect(ACell).translated(-AOffset, 0).adjusted(0, 0, 0, -1);
    const bool Selected = FSelection.Selected().Contains(ACell);
    const bool Focused = hasFocus();
    if (Selected) {
        APainter.setPen(Qt::NoPen);
        APainter.setBrush(QColor::fromRgba(Focused ? cSelectColor : cSelectUnfocusedColor));
        APainter.drawRoundedRect(Cell, 2, 2);
    }
    qreal Left = Cell.left();
    if (FShowCheckboxes) {
        MakeCheckPictures();
        const QPixmap& Picture = FSelection.Checked().Contains(ACell) ? FBitmapChecked : FBitmapUnchecked;
        if (!Picture.isNull())
            APainter.drawPixmap(CheckBoxRect(Cell.adjusted(0, 0, 0, 1)), Picture,
                                QRectF(QPointF(0, 0), Picture.size()));
        Left += cCheckboxWidth;
    }
    if (OnGetImageIndex) {
        int32_t Index = -1;
        Guarded([&] { Index = OnGetImageIndex(ATag); })();
        if (SystemIcons && Index >= 0) {
            const QPixmap Icon = SystemIcons->GetBitmap(Index, 16);
            if (!Icon.isNull())
                APainter.drawPixmap(QRectF(Left + 6, Cell.top() + (Cell.height() - 16) / 2, 16, 16), Icon,
                                    QRectF(QPointF(0, 0), Icon.size()));
        }
    }
    if (OnGetData) {
        QRectF TextRect;
        bool Bold = false;
        const QString Shown = ShownText(ACell, &TextRect, &Bold);
        if (!Shown.isEmpty()) {
            QFont Font = font();
            Font.setBold(Bold);
            APainter.setFont(Font);
            APainter.setPen(QColor::fromRgba(Selected && !Focused ? cTextUnfocusedColor : cTextColor));
            // ShownText answers in content coordinates, while the painter works in those of the
            // viewport.
            APainter.drawText(TextRect.translated(-AOffset, 0), Qt::AlignLeft | Qt::AlignVCenter, Shown);
        }
    }
    if (ACell == FocusedCell() && Focused) {
        // One pixel of the screen: at a ratio of 2 this is 0.5, and the frame is drawn 0.75 inside
        // the cell.
        const qreal Pixel = 1 / APainter.device()->devicePixelRatioF();
        APainter.setPen(QPen(QColor::fromRgba(cFocusFrameColor), Pixel));
        APainter.setBrush(Qt::NoBrush);
        APainter.drawRoundedRect(Cell.adjusted(Pixel * 1.5, Pixel * 1.5, -Pixel * 1.5, -Pixel * 1.5), 2, 2);
    }
}

void TListView::paintEvent(QPaintEvent*)
{
    QPainter Painter(viewport());
    Painter.fillRect(viewport()->rect(), Qt::white);
    // Before the first layout the left column is -1, and an empty list has no columns. Both show a
    // plain white field.
    if (FLeftCol < 0 || FLeftCol >= FColCount)
        return;
    Painter.setRenderHint(QPainter::Antialiasing, true);
    const int32_t Count = ItemCount();
    const float Offset = LeftColumnStart();
    const float Width = static_cast<float>(viewport()->width());
    float Painted = 0;
    // Column after column from the left one; a partly visible last column is painted too.
    for (int32_t Col = FLeftCol; Col < FColCount; ++Col) {
        for (int32_t Row = 0; Row < FRowCount; ++Row) {
            // The product is made in 64 bits, since the empty places of the last column can lie
            // beyond the largest 32-bit cell.
            const int64_t Cell = int64_t(Col) * FRowCount + Row;
            if (Cell >= Count)
                break;
            PaintCell(Painter, static_cast<int32_t>(Cell), TagOfCell(static_cast<int32_t>(Cell)), Offset);
        }
        Painted += ColWidth(Col) + cColumnGap;
        if (Painted > Width)
            break;
    }
    // Painted after the cells, so it lies on top of a selection fill and the text.
    if (FHighlightedCell >= 0 && !FPointer.IsDragging()) {
        Painter.setPen(Qt::NoPen);
        Painter.setBrush(QColor::fromRgba(cHighlightColor));
        Painter.drawRoundedRect(CellRect(FHighlightedCell).translated(-Offset, 0), 2, 2);
    }
}
