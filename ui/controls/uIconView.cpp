// The icon view: cell geometry by style, the layout of the shown groups in rows of cells,
// painting of the rows in the window, thumbnails, tiles and wrapped texts, keyboard, mouse,
// hover and dragging out.
#include "uIconView.h"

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
#include <QTextLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// The band above a thumbnail's text in which the thumbnail box is centred.
constexpr qreal cThumbnailBand = 120;
// The check box's place, and how far the icon keeps from the cell's left with a check box.
constexpr qreal cCheckboxLeft = 4;
// The least left edge of icon and thumbnail box beside a check box. Icons that start further
// right, at 23 or 41, stay where they are; see UpdateCellLayout.
constexpr qreal cIconLeftWithCheckbox = 21;
// Tiles move the icon by this much, from 4 to 21, and the text's left edge from 56 to 73. The
// text's right edge stays at 242, so the text loses width and the cell keeps its size.
constexpr qreal cTileCheckboxShift = 17;
constexpr int32_t cPadlockSize = 48;
constexpr qreal cPadlockInset = 6;
constexpr qreal cPadlockOpacity = 0.4;
constexpr int32_t cDeletedSize = 80;

// Keeps just Shift and Ctrl. Alt and the other modifiers are dropped, so keyPressEvent tests Alt
// itself before it acts on a key.
TSelectionShift ShiftOf(Qt::KeyboardModifiers AModifiers)
{
    return TSelectionShift{AModifiers.testFlag(Qt::ShiftModifier), AModifiers.testFlag(Qt::ControlModifier)};
}

// Buttons other than the right and middle ones count as the left one here. Code that must react to
// the real left button compares with Qt::LeftButton, as the click and double-click handlers do.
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

// Takes edges, not a size: Rect(41, 22, 121, 102) is 80 by 80. QRectF's own constructor with four
// numbers takes width and height, and both forms appear in UpdateCellLayout.
QRectF Rect(qreal ALeft, qreal ATop, qreal ARight, qreal ABottom)
{
    return QRectF(QPointF(ALeft, ATop), QPointF(ARight, ABottom));
}

} // namespace

TIconView::TIconView(QWidget* AOwner) : QAbstractScrollArea(AOwner), FSelection(FRows)
{
    setFrameStyle(QFrame::Box | QFrame::Plain);
    // The frame width serves as the padding around the cells. contentsRect() leaves it out, which
    // is why LayOut measures that and not rect().
    setLineWidth(cPadding);
    setFocusPolicy(Qt::StrongFocus);
    // LayOut alone decides about the vertical bar and switches this policy between off and on.
    // Left to Qt, the bar could appear without the columns being counted for the narrower width.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without tracking, moves arrive only while a button is down and there would be no hover.
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    // Tells Qt that paintEvent covers each pixel of the viewport, so nothing is erased beforehand.
    // paintEvent must therefore fill the whole window before it may return early.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // Moves of the bar by the user become content offsets. The bar holds the offset divided by
    // FBarScale, so when the view itself sets the bar, FApplyingScroll must block this handler, or
    // the exact offset would be replaced by one rounded down to a multiple of the scale.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int AValue) {
        if (!FApplyingScroll)
            SetScroll(int64_t(AValue) * FBarScale);
    });
}

TIconView::~TIconView()
{
    // The drag cursor is set outside this widget, and a view destroyed in the middle of a drag
    // gets no release that would put it back.
    if (FPointer.IsDragging())
        ::SetCursor(crDefault);
}

// ---------------------------------------------------------------------------------------------
// Content
// ---------------------------------------------------------------------------------------------

void TIconView::SetGroups(PFileViewGroups AGroups)
{
    // Only stores the groups and marks the rows stale. Cell numbers are rebuilt at the next query,
    // while columns, scroll bar and picture follow with the next Realign.
    FGroups = AGroups;
    ContentChanged();
}

// Has to be called after the groups are edited in place too: FShown keeps item counts and first
// cells copied from them, and FindCell and paintEvent walk the item lists by those counts.
void TIconView::ContentChanged()
{
    FFlatStale = true;
}

// Numbers the items of the shown groups through as flat cells. With groups of 3, 0 and 5 items the
// shown groups start at cells 0 and 3; if empty groups are shown, the middle one also starts at 3,
// with no items. It is const because queries trigger it through ItemCount, hence the casts below.
void TIconView::RebuildFlat() const
{
    FShown.clear();
    int64_t Cell = 0;
    if (FGroups) {
        for (size_t I = 0; I < FGroups->size(); ++I) {
            const int64_t Size = static_cast<int64_t>((*FGroups)[I].Items.size());
            // Cells are 32-bit numbers. Once the total reaches INT32_MAX the remaining items are
            // cut off, so Shown.Items can be smaller than the group's list and is the count to
            // walk by.
            const int32_t Items = static_cast<int32_t>(std::min<int64_t>(Size, INT32_MAX - Cell));
            if (Items == 0 && !FShowEmptyGroups)
                continue;
            FShown.push_back(TShownGroup{static_cast<int32_t>(I), static_cast<int32_t>(Cell), Items, 0, 0});
            Cell += Items;
        }
    }
    FItemCount = static_cast<int32_t>(Cell);
    // The selection works on FRows, so its row count has to follow the cells before anything is
    // selected.
    const_cast<TFlatRows&>(FRows).SetCount(FItemCount);
    FFlatStale = false;
    const_cast<TIconView*>(this)->ComputeHeights();
}

// Besides returning the count this brings FShown, FRows and the heights up to date. Several
// methods call it for that effect alone and drop the result.
int32_t TIconView::ItemCount() const
{
    if (FFlatStale)
        RebuildFlat();
    return FItemCount;
}

// Stacks the shown groups from top to bottom. Tops grow from group to group, which the binary
// searches in CellAtPoint and paintEvent rely on. It needs the current column count, so LayOut
// runs it again after each count of the columns.
void TIconView::ComputeHeights()
{
    const int64_t RowHeight = static_cast<int64_t>(FLayout.Cell.height() + FLayout.Space.height());
    // At least 1, as this can run before the first layout has counted the columns.
    const int32_t Columns = std::max(FColCount, 1);
    int64_t Top = 0;
    for (TShownGroup& Group : FShown) {
        Group.Top = Top;
        // Rounds up to whole rows: 10 items in 4 columns give (10 + 3) / 4 = 3 rows.
        const int64_t Rows = (int64_t(Group.Items) + Columns - 1) / Columns;
        Group.Height = (FHasLayout ? Rows * RowHeight : 0) + (FShowGroups && FHasLayout ? cGroupHeight : 0);
        Top += Group.Height;
    }
    FContentHeight = Top;
}

// Binary search for the group that holds a cell, or null for a cell out of range. An empty group
// ends where it begins and is passed over: with groups starting at 0 (3 items), 3 (none) and 3 (5
// items), cell 3 lands in the third. The pointer goes into FShown and dies with the next rebuild.
const TIconView::TShownGroup* TIconView::ShownOfCell(int32_t ACell) const
{
    if (ACell < 0 || ACell >= ItemCount())
        return nullptr;
    const auto It = std::partition_point(FShown.begin(), FShown.end(), [ACell](const TShownGroup& AGroup) {
        return int64_t(AGroup.FirstCell) + AGroup.Items <= ACell;
    });
    return It == FShown.end() ? nullptr : &*It;
}

// Turns an index into FGroups into one into FShown, or -1 for a group that is not shown. It does
// not refresh FShown, so callers must have gone through ItemCount before.
int32_t TIconView::ShownIndexOfGroup(int32_t AGroup) const
{
    for (size_t I = 0; I < FShown.size(); ++I)
        if (FShown[I].Group == AGroup)
            return static_cast<int32_t>(I);
    return -1;
}

int32_t TIconView::GroupOfCell(int32_t ACell) const
{
    const TShownGroup* Shown = ShownOfCell(ACell);
    return Shown ? Shown->Group : -1;
}

int32_t TIconView::TagOfCell(int32_t ACell) const
{
    const TShownGroup* Shown = ShownOfCell(ACell);
    if (!Shown || !FGroups)
        return -1;
    const std::vector<int32_t>& Items = (*FGroups)[static_cast<size_t>(Shown->Group)].Items;
    const size_t Index = static_cast<size_t>(ACell - Shown->FirstCell);
    // Checked against the list as it is now, which may have become shorter since the cells were
    // numbered.
    return Index < Items.size() ? Items[Index] : -1;
}

// Linear walk over the shown items. A tag that occurs more than once is found at its first cell,
// and one in a group that is not shown gives -1.
int32_t TIconView::FindCell(int32_t ATag) const
{
    ItemCount();
    if (!FGroups)
        return -1;
    for (const TShownGroup& Shown : FShown) {
        const std::vector<int32_t>& Items = (*FGroups)[static_cast<size_t>(Shown.Group)].Items;
        const auto End = Items.begin() + Shown.Items;
        // The search ends at the counted items, so that a list cut off by the cell limit cannot
        // yield a cell number beyond the range.
        const auto It = std::find(Items.begin(), End, ATag);
        if (It != End)
            return Shown.FirstCell + static_cast<int32_t>(It - Items.begin());
    }
    return -1;
}

// Replaces the contents of a cell set by the cells of the given tags. Tags that are not shown are
// dropped silently, and an empty list just clears the set. AOnlyLast is the form for single
// selection.
void TIconView::AssignTags(TCellSet& ACells, const std::vector<int32_t>& ATags, bool AOnlyLast) const
{
    ACells.Clear();
    ItemCount();
    if (ATags.empty() || !FGroups)
        return;
    // One tag needs no map; a plain search is enough.
    if (ATags.size() == 1) {
        const int32_t Cell = FindCell(ATags.front());
        if (Cell >= 0)
            ACells.Add(Cell);
        return;
    }
    // One map of the wanted tags for the whole write and one walk over the items: the first cell
    // of each wanted tag joins (single selection: the tag given last).
    TTagIndex Wanted;
    Wanted.Reserve(ATags.size());
    for (size_t I = 0; I < ATags.size(); ++I) {
        // Keeps the last position of a repeated tag: for the tags 7, 9, 7 the map holds 2 for 7
        // and 1 for 9. With AOnlyLast tag 7 then wins, wherever its cell lies.
        int32_t& Position = Wanted.Insert(ATags[I], 0);
        Position = std::max(Position, static_cast<int32_t>(std::min<size_t>(I, INT32_MAX)));
    }
    // Marks a tag whose first cell has been seen. Positions are 0 or more, so -1 cannot be
    // mistaken for one, and later cells with the same tag are skipped.
    constexpr int32_t cTaken = -1;
    int32_t BestPosition = -1;
    int32_t BestCell = -1;
    for (const TShownGroup& Shown : FShown) {
        const std::vector<int32_t>& Items = (*FGroups)[static_cast<size_t>(Shown.Group)].Items;
        for (int32_t I = 0; I < Shown.Items; ++I) {
            int32_t* Position = Wanted.Find(Items[static_cast<size_t>(I)]);
            if (!Position || *Position == cTaken)
                continue;
            if (!AOnlyLast) {
                ACells.Add(Shown.FirstCell + I);
            } else if (*Position > BestPosition) {
                BestPosition = *Position;
                BestCell = Shown.FirstCell + I;
            }
            *Position = cTaken;
        }
    }
    if (AOnlyLast && BestCell >= 0)
        ACells.Add(BestCell);
}

// Calls AVisit with cell and tag for the cells of a set, in the order of its runs. Group only
// moves forward, so the runs must ascend; in return the groups are walked once instead of being
// searched for each cell.
template <class TVisit>
void TIconView::ForEachTag(const TCellSet& ACells, TVisit AVisit) const
{
    const int32_t Count = ItemCount();
    if (!FGroups || Count == 0)
        return;
    size_t Group = 0;
    for (const TCellSet::TRun& Run : ACells.Runs()) {
        // A set may still hold cells from before the content shrank, since only Realign trims it.
        // The run is cut to the existing cells here.
        const int64_t First = std::max<int64_t>(Run.First, 0);
        const int64_t Last = std::min<int64_t>(Run.Last, Count - 1);
        for (int64_t Cell = First; Cell <= Last; ++Cell) {
            while (Group < FShown.size() && Cell >= int64_t(FShown[Group].FirstCell) + FShown[Group].Items)
                ++Group;
            if (Group >= FShown.size())
                return;
            const std::vector<int32_t>& Items = (*FGroups)[static_cast<size_t>(FShown[Group].Group)].Items;
            const size_t Index = static_cast<size_t>(Cell - FShown[Group].FirstCell);
            if (Index < Items.size())
                AVisit(static_cast<int32_t>(Cell), Items[Index]);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Cell geometry and layout
// ---------------------------------------------------------------------------------------------

void TIconView::UpdateCellLayout()
{
    // Writes the geometry of one cell, relative to its top left corner, for the current style.
    // Icon, text and thumbnail are set anew for a style shown here, so the shifts for check boxes
    // below do not add up over repeated calls. The style's own gaps are written too and replace
    // those from SetCellSpace. Columns and scroll range are left to LayOut.
    TCellLayout& L = FLayout;
    switch (FViewStyle) {
    case vsThumbnails: {
        L.Cell = QSizeF(162, 148);
        L.Space = QSizeF(4, 16);
        L.Icon = Rect(41, 22, 121, 102);
        L.Text = Rect(4, 124, 158, 146);
        L.HAlign = Qt::AlignHCenter;
        L.VAlign = Qt::AlignVCenter;
        L.WordWrap = false;
        const qreal TW = FThumbnailSize.width();
        const qreal TH = FThumbnailSize.height();
        const qreal T = L.Text.top();
        // Centres the box across the cell and in the band that ends at the text. For a size of 100
        // by 100 and text at 124 it runs from 124 - 110 = 14 down to 124 - 10 = 114, and from 31
        // to 131 across.
        L.Thumbnail = Rect((L.Cell.width() - TW) / 2, T - (TH + cThumbnailBand) / 2, (L.Cell.width() + TW) / 2,
                           T - (cThumbnailBand - TH) / 2);
        break;
    }
    case vsLargeIcons:
        L.Cell = QSizeF(94, 92);
        L.Space = QSizeF(2, 4);
        L.Icon = Rect(23, 4, 71, 52);
        L.Text = Rect(4, 56, 90, 90);
        L.HAlign = Qt::AlignHCenter;
        L.VAlign = Qt::AlignTop;
        L.WordWrap = true;
        break;
    case vsIcons:
        L.Cell = QSizeF(78, 76);
        L.Space = QSizeF(2, 4);
        L.Icon = Rect(23, 4, 55, 36);
        L.Text = Rect(4, 40, 74, 74);
        L.HAlign = Qt::AlignHCenter;
        L.VAlign = Qt::AlignTop;
        L.WordWrap = true;
        break;
    case vsTiles:
        L.Cell = QSizeF(250, 58);
        L.Space = QSizeF(8, 8);
        L.Icon = Rect(4, 4, 52, 52);
        L.Text = Rect(56, 12, 242, 45);
        L.HAlign = Qt::AlignLeft;
        L.VAlign = Qt::AlignVCenter;
        L.WordWrap = false;
        break;
    default:
        // The other styles are not shown by this view: the geometry stays as it was.
        return;
    }
    FHasLayout = true;
    if (FShowCheckboxes) {
        // Thumbnails have the check box in the cell's top left corner; the other styles centre it
        // on the icon's height.
        if (FViewStyle == vsThumbnails)
            L.Checkbox = Rect(cCheckboxLeft, 4, cCheckboxLeft + cCheckboxSize, 4 + cCheckboxSize);
        else
            L.Checkbox = QRectF(cCheckboxLeft, L.Icon.top() + (L.Icon.height() - cCheckboxSize) / 2, cCheckboxSize,
                                cCheckboxSize);
        if (FViewStyle == vsTiles) {
            L.Icon.translate(cTileCheckboxShift, 0);
            L.Text.setLeft(L.Text.left() + cTileCheckboxShift);
        } else {
            // Moves right only as far as needed and keeps the size. A thumbnail box 130 wide
            // starts at (162 - 130) / 2 = 16, so it moves by 5; one 100 wide starts at 31 and
            // stays.
            L.Icon.translate(std::max<qreal>(0, cIconLeftWithCheckbox - L.Icon.left()), 0);
            if (FViewStyle == vsThumbnails)
                L.Thumbnail.translate(std::max<qreal>(0, cIconLeftWithCheckbox - L.Thumbnail.left()), 0);
        }
    } else {
        // The empty rectangle also makes InCheckBox answer false.
        L.Checkbox = QRectF();
    }
}

// Counts the cells that fit side by side, with a gap between neighbours. The result is at least 1,
// even when the window is narrower than a cell.
int32_t TIconView::ColumnsFor(float AContentWidth, float ACellWidth, float AGapX)
{
    // Written as a negated comparison so that a width that is not a number gives one column as
    // well.
    if (ACellWidth + AGapX <= 0 || !(AContentWidth > 0))
        return 1;
    const double Slots = std::floor(double(AContentWidth) / (double(ACellWidth) + AGapX));
    // The upper limit leaves room for the increment below. With cells of 94 and gaps of 2, a width
    // of 574 gives 574 / 96 = 5 full slots, yet six cells and five gaps take exactly 564 + 10 =
    // 574, so the count becomes 6.
    int32_t Columns = static_cast<int32_t>(std::clamp(Slots, 1.0, double(INT32_MAX - 1)));
    // The last column needs no gap after it.
    if (double(AContentWidth) >= double(ACellWidth) * (Columns + 1) + double(AGapX) * Columns)
        ++Columns;
    return Columns;
}

// Fixes columns, heights, scroll bar and offset for the present size. It measures the width
// without the bar first and repeats with the narrower width only if the content is too high. Fewer
// columns cannot make the content lower, so the bar is still needed after the second pass.
void TIconView::LayOut()
{
    // Showing or hiding the bar resizes the viewport, which calls resizeEvent from within this
    // method. The flag makes that call return at once.
    FLayingOut = true;
    ItemCount();
    // The area inside the frame, bar included. The viewport's width would already depend on
    // whether the bar is showing.
    const QRect Area = contentsRect();
    const float Layout = static_cast<float>(Area.height());
    const auto Compute = [this](float AWidth) {
        FContentWidth = std::max(AWidth, 0.0f);
        FColCount = FHasLayout ? ColumnsFor(FContentWidth, static_cast<float>(FLayout.Cell.width()),
                                            static_cast<float>(FLayout.Space.width()))
                               : 1;
        ComputeHeights();
    };
    Compute(static_cast<float>(Area.width()));
    QScrollBar* Bar = verticalScrollBar();
    const bool NeedBar = FContentHeight > Layout;
    if (NeedBar)
        Compute(static_cast<float>(Area.width() - Bar->sizeHint().width()));
    setVerticalScrollBarPolicy(NeedBar ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    // A new range can push the bar's value and fire valueChanged, which would overwrite FScrollY.
    // The offset is set once at the end instead.
    FApplyingScroll = true;
    if (NeedBar) {
        const int64_t Max = std::max<int64_t>(0, FContentHeight - static_cast<int64_t>(Layout));
        // QScrollBar counts in int while the content height is 64-bit, so the bar works in units
        // of FBarScale pixels, rounded up. A range of 3000 gives scale 1; one of 3,000,000,000
        // gives 3, and the bar runs to 1,000,000,000.
        FBarScale = std::max<int64_t>(1, (Max + INT32_MAX / 2 - 1) / (INT32_MAX / 2));
        const int64_t Row = static_cast<int64_t>(FLayout.Cell.height() + FLayout.Space.height());
        // The whole rows that fit, at least one: a height of 500 with rows of 96 gives 5 * 96 =
        // 480.
        const int64_t Page = std::max<int64_t>(1, static_cast<int64_t>(Layout) / std::max<int64_t>(Row, 1)) * Row;
        Bar->setRange(0, static_cast<int>(Max / FBarScale));
        Bar->setSingleStep(static_cast<int>(std::max<int64_t>(1, Row / FBarScale)));
        // A press on the track pages by whole rows.
        Bar->setPageStep(static_cast<int>(std::max<int64_t>(1, Page / FBarScale)));
    } else {
        FBarScale = 1;
        Bar->setRange(0, 0);
    }
    FApplyingScroll = false;
    // Must come after the heights and FBarScale are final, since SetScroll uses both. It pulls an
    // offset that now lies past the end back into range.
    SetScroll(NeedBar ? FScrollY : 0);
    FLayingOut = false;
}

// Brings the view up to date after content or options have changed: rows first, then the cell
// sets, then the layout, and last what lies under the pointer. Selection and checks are kept by
// cell number, not by tag, so after a reordering a kept cell can stand for another item.
void TIconView::Realign()
{
    if (FFlatStale)
        RebuildFlat();
    // The selection and the checks hold cells of items only.
    if (FItemCount < INT32_MAX) {
        FSelection.Selected().RemoveRange(FItemCount, INT32_MAX);
        FSelection.Checked().RemoveRange(FItemCount, INT32_MAX);
    }
    LayOut();
    RefreshHighlight();
    viewport()->update();
}

void TIconView::resizeEvent(QResizeEvent* AEvent)
{
    QAbstractScrollArea::resizeEvent(AEvent);
    if (FLayingOut)
        return;
    LayOut();
    // Another number of columns moves the cells to other rows; this keeps the focused one in view.
    // Without focus the cell has no rectangle and nothing scrolls.
    ScrollToCell(FocusedCell());
    RefreshHighlight();
}

// The cell's place in content coordinates, before scrolling; empty for an unknown cell or before
// there is a geometry. In icon style with 4 columns and slots of 80 by 80, the seventh item of a
// group (J = 6) stands at x = 160, one row of 80 below the group's first.
QRectF TIconView::CellRect(int32_t ACell) const
{
    const TShownGroup* Shown = ShownOfCell(ACell);
    if (!Shown || !FHasLayout)
        return {};
    const int32_t J = ACell - Shown->FirstCell;
    const double Y = static_cast<double>(Shown->Top + (FShowGroups ? cGroupHeight : 0));
    const double X = (J % FColCount) * (FLayout.Cell.width() + FLayout.Space.width());
    const double Top = Y + double(J / FColCount) * (FLayout.Cell.height() + FLayout.Space.height());
    return QRectF(X, Top, FLayout.Cell.width(), FLayout.Cell.height());
}

// The reverse of CellRect. A point inside a group fills in the group; the header band sets Header,
// and Cell is set only when the point is on a cell itself, not in the gaps or in the blank slots
// after the last item.
TIconView::THit TIconView::CellAtPoint(const QPointF& AContentPoint) const
{
    ItemCount();
    if (AContentPoint.y() < 0 || !FHasLayout)
        return {};
    const double Y = AContentPoint.y();
    // Groups without height end at their own top and are passed over.
    const auto It = std::partition_point(FShown.begin(), FShown.end(), [Y](const TShownGroup& AGroup) {
        return double(AGroup.Top + AGroup.Height) <= Y;
    });
    if (It == FShown.end() || double(It->Top) > Y)
        return {};
    THit Hit;
    Hit.Group = It->Group;
    double PY = Y - double(It->Top);
    if (FShowGroups)
        PY -= cGroupHeight;
    if (PY < 0) {
        Hit.Header = true;
        return Hit;
    }
    const double SlotW = FLayout.Cell.width() + FLayout.Space.width();
    const double SlotH = FLayout.Cell.height() + FLayout.Space.height();
    // Slightly negative x values truncate to column 0, so it is the test of InX below that rejects
    // them. For x = -5, C is 0 and InX is -5.
    const double C = std::trunc(AContentPoint.x() / SlotW);
    const double R = std::trunc(PY / SlotH);
    if (C < 0 || C >= FColCount)
        return Hit;
    // Stays in double until it has been compared with the item count, so the cast below cannot
    // overflow.
    const double Index = R * FColCount + C;
    if (Index >= It->Items)
        return Hit;
    const double InX = AContentPoint.x() - C * SlotW;
    const double InY = PY - R * SlotH;
    if (InX >= 0 && InX < FLayout.Cell.width() && InY >= 0 && InY < FLayout.Cell.height())
        Hit.Cell = It->FirstCell + static_cast<int32_t>(Index);
    return Hit;
}

// Fits a picture into the thumbnail box with its proportions kept, never enlarged, and relative to
// the cell. In a box of 100 by 100 a picture of 400 by 200 gets scale 0.25 and lies centred at 100
// by 50.
QRectF TIconView::ThumbnailRect(const QSizeF& APicture) const
{
    const QRectF Box = FLayout.Thumbnail;
    if (APicture.isEmpty() || Box.isEmpty())
        return {};
    const qreal Scale = std::min({qreal(1), Box.width() / APicture.width(), Box.height() / APicture.height()});
    const QSizeF Size = APicture * Scale;
    return QRectF(Box.center().x() - Size.width() / 2, Box.center().y() - Size.height() / 2, Size.width(),
                  Size.height());
}

// ---------------------------------------------------------------------------------------------
// Scrolling
// ---------------------------------------------------------------------------------------------

int64_t TIconView::MaxScroll() const
{
    return std::max<int64_t>(0, FContentHeight - contentsRect().height());
}

void TIconView::SetScroll(int64_t AOffset)
{
    // FScrollY holds the exact offset and the bar a coarser copy of it. Other methods scroll
    // through here, so that clamping, bar, hover and repaint stay together.
    const int64_t Offset = std::clamp<int64_t>(AOffset, 0, MaxScroll());
    FApplyingScroll = true;
    // Done before the test for a change, as LayOut may have given the bar a new range or scale
    // while the offset stayed the same.
    verticalScrollBar()->setValue(static_cast<int>(Offset / FBarScale));
    FApplyingScroll = false;
    if (Offset == FScrollY)
        return;
    FScrollY = Offset;
    // The content moves under a pointer that stands still, so another cell may now lie beneath it.
    RefreshHighlight();
    viewport()->update();
}

void TIconView::scrollContentsBy(int, int)
{
    // Painting starts from the scroll offset; nothing to move.
}

// Only y is shifted, as the view does not scroll sideways.
QPointF TIconView::ContentPoint(const QPointF& AViewportPoint) const
{
    return QPointF(AViewportPoint.x(), AViewportPoint.y() + static_cast<double>(FScrollY));
}

// The centre of the cell as the window shows it now. It lies outside the window if the cell is
// scrolled away, so a caller that wants it visible scrolls first.
QPointF TIconView::ViewportPointOfCell(int32_t ACell) const
{
    return CellRect(ACell).center() - QPointF(0, static_cast<double>(FScrollY));
}

// Scrolls by the least amount that shows the cell. In a window 200 high at offset 0, a cell from
// 300 to 376 gives offset 176, with its bottom at the window's edge. A cell above the window is
// brought to its top.
void TIconView::ScrollToCell(int32_t ACell)
{
    const QRectF R = CellRect(ACell);
    if (R.isEmpty())
        return;
    const int64_t Top = static_cast<int64_t>(std::floor(R.top()));
    const int64_t Bottom = static_cast<int64_t>(std::ceil(R.bottom()));
    const int64_t Layout = viewport()->height();
    if (FScrollY > Top)
        SetScroll(Top);
    else if (Bottom > FScrollY + Layout)
        SetScroll(Bottom - Layout);
}

void TIconView::ScrollToTop()
{
    SetScroll(0);
}

int32_t TIconView::RowStep() const
{
    return static_cast<int32_t>(FLayout.Cell.height() + FLayout.Space.height());
}

void TIconView::wheelEvent(QWheelEvent* AEvent)
{
    // Accepted even when there is nothing to scroll, so that a surrounding widget does not scroll
    // instead.
    AEvent->accept();
    if (verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOn)
        return;
    // The sideways delta stands in when there is no vertical one. Whatever the size of the delta,
    // one event moves by one row; a positive one goes up.
    const int Delta = AEvent->angleDelta().y() != 0 ? AEvent->angleDelta().y() : AEvent->angleDelta().x();
    SetScroll(FScrollY + (Delta <= 0 ? RowStep() : -RowStep()));
}

// ---------------------------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------------------------

void TIconView::SetViewStyle(TViewStyle AStyle)
{
    if (AStyle == FViewStyle)
        return;
    FViewStyle = AStyle;
    UpdateCellLayout();
    // Uses the new cell height with the old number of columns. Columns, bar and repaint follow
    // with the next Realign.
    ComputeHeights();
}

void TIconView::SetThumbnailSize(const QSizeF& ASize)
{
    FThumbnailSize = ASize;
    // The cell of the thumbnail style is 162 by 148 whatever the thumbnail's size, so only the box
    // within it moves and the cells need no new layout.
    if (FViewStyle == vsThumbnails)
        UpdateCellLayout();
    viewport()->update();
}

void TIconView::SetThumbnailShadow(bool AValue)
{
    FThumbnailShadow = AValue;
    viewport()->update();
}

void TIconView::SetCellSpace(const QSizeF& ASpace)
{
    // Holds until UpdateCellLayout next sets a style's own gaps.
    FLayout.Space = ASpace;
    Realign();
}

void TIconView::SetBorder(bool AValue)
{
    FBorder = AValue;
    setLineWidth(AValue ? cPadding : 0);
    // The padding is part of the content width.
    if (FHasLayout)
        Realign();
    // The border is drawn on the widget itself in event(), outside the viewport, so repainting the
    // viewport alone would leave the old one.
    update();
}

void TIconView::SetMultiselect(bool AValue)
{
    // The owner makes this change and knows of it, so it is marked as reported and raises no
    // SelChanged.
    if (FSelection.SetMultiselect(AValue))
        FSelection.MarkReported();
}

void TIconView::SetShowGroups(bool AValue)
{
    if (AValue == FShowGroups)
        return;
    FShowGroups = AValue;
    Realign();
}

void TIconView::SetShowEmptyGroups(bool AValue)
{
    if (AValue == FShowEmptyGroups)
        return;
    FShowEmptyGroups = AValue;
    // Empty groups enter or leave FShown itself, so the rows must be rebuilt. SetShowGroups
    // changes just the heights and does without.
    FFlatStale = true;
    Realign();
}

void TIconView::SetShowCheckboxes(bool AValue)
{
    if (AValue == FShowCheckboxes)
        return;
    FShowCheckboxes = AValue;
    UpdateCellLayout();
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Selection, checks, focus
// ---------------------------------------------------------------------------------------------

void TIconView::NotifySelChanged()
{
    // Lets through only a selection that differs from the one last reported. Callers can thus call
    // this after an action without checking whether it changed something.
    if (!FSelection.TakeReport())
        return;
    emit SelChanged();
    if (OnSelChanged)
        OnSelChanged(this);
}

void TIconView::Repaint()
{
    viewport()->update();
}

// Tags in the order of the cells, not in the order in which they were selected.
std::vector<int32_t> TIconView::SelectedItems() const
{
    std::vector<int32_t> Tags;
    Tags.reserve(static_cast<size_t>(FSelection.Selected().Count()));
    ForEachTag(FSelection.Selected(), [&Tags](int32_t, int32_t ATag) { Tags.push_back(ATag); });
    return Tags;
}

// Replaces the selection without raising SelChanged. The focus goes to the first selected cell, or
// to none when no tag was found; in single selection the tag given last is the one that counts.
void TIconView::SetSelectedItems(const std::vector<int32_t>& ATags)
{
    AssignTags(FSelection.Selected(), ATags, !Multiselect());
    FSelection.SetFocused(FSelection.Selected().Empty() ? -1 : FSelection.Selected().First());
    ScrollToCell(FocusedCell());
    // Written by the owner, who knows it: later reports compare with this selection.
    FSelection.MarkReported();
    viewport()->update();
}

void TIconView::ClearSelection()
{
    FSelection.ClearSelection();
    NotifySelChanged();
    viewport()->update();
}

void TIconView::SelectAll()
{
    if (!Multiselect())
        return;
    // Brings FRows to the present number of cells, or the selection would take in the rows of the
    // old content.
    ItemCount();
    FSelection.SelectAll();
    NotifySelChanged();
    viewport()->update();
}

// Takes the first item of the first group that has one. With no items at all, the selection stays
// as it is.
void TIconView::SelectFirstItem()
{
    if (!FGroups)
        return;
    for (const TFileViewGroup& Group : *FGroups)
        if (!Group.Items.empty()) {
            SetSelectedItems({Group.Items.front()});
            return;
        }
}

// A cell out of range clears selection and focus. Either way the owner asked for it, so no
// SelChanged follows.
void TIconView::SelectAndFocusCell(int32_t Value)
{
    if (Value >= 0 && Value < ItemCount()) {
        FSelection.SetFocused(Value);
        FSelection.SelectOnly(Value);
        ScrollToCell(Value);
    } else {
        FSelection.Selected().Clear();
        FSelection.SetFocused(-1);
    }
    FSelection.MarkReported();
    viewport()->update();
}

// Realign trims selection and checks but not the focus, so after the content has shrunk the
// focused cell can lie past the end; -1 is returned then.
int32_t TIconView::FocusedFlatIndex() const
{
    const int32_t Cell = FocusedCell();
    return Cell >= 0 && Cell < ItemCount() ? Cell : -1;
}

std::vector<int32_t> TIconView::CheckedItems() const
{
    std::vector<int32_t> Tags;
    Tags.reserve(static_cast<size_t>(FSelection.Checked().Count()));
    ForEachTag(FSelection.Checked(), [&Tags](int32_t, int32_t ATag) { Tags.push_back(ATag); });
    return Tags;
}

// Silent, like SetChecked: CheckedChanged is raised by ToggleCheck, which serves the key and the
// mouse.
void TIconView::SetCheckedItems(const std::vector<int32_t>& ATags)
{
    AssignTags(FSelection.Checked(), ATags, false);
    viewport()->update();
}

// A tag that occurs several times is judged by its first cell, the same one that SetChecked
// changes.
bool TIconView::IsChecked(int32_t ATag) const
{
    const int32_t Cell = FindCell(ATag);
    return Cell >= 0 && FSelection.Checked().Contains(Cell);
}

void TIconView::SetChecked(int32_t ATag, bool AValue)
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

void TIconView::ToggleCheck(int32_t ACell)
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

// Moves the focus and adjusts the selection by the modifiers. Targets out of range are ignored, so
// callers may pass -1 for a click beside the cells or for End in an empty view.
void TIconView::MoveTo(int32_t ATarget, TSelectionShift AShift)
{
    if (ATarget < 0 || ATarget >= ItemCount() || !FSelection.MoveFocus(ATarget, AShift))
        return;
    ScrollToCell(ATarget);
    NotifySelChanged();
    viewport()->update();
}

// The counterpart of MoveTo for single steps, through StepFocus: Left, Right, and Down when there
// is no focus yet. It ignores targets out of range too, so Left on cell 0 does nothing.
void TIconView::StepTo(int32_t ATarget, TSelectionShift AShift)
{
    if (ATarget < 0 || ATarget >= ItemCount() || !FSelection.StepFocus(ATarget, AShift))
        return;
    ScrollToCell(ATarget);
    NotifySelChanged();
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Keyboard
// ---------------------------------------------------------------------------------------------

int32_t TIconView::PageCells() const
{
    // One row fewer than the window holds, so that a row stays in sight as a reference, but at
    // least one. A height of 500 with rows of 96 holds 5 rows; with 5 columns a page is 4 * 5 = 20
    // cells.
    const int32_t Rows = RowStep() > 0 ? viewport()->height() / RowStep() : 0;
    return static_cast<int32_t>(std::min<int64_t>(int64_t(FColCount) * std::max(1, Rows - 1), INT32_MAX));
}

// The view handles its own keys first and then calls OnKeyDown in any case, with Key set to 0 if
// the key was used. An owner that handles a key itself sets Key to 0; a key used by neither is
// ignored and travels on to the parent.
void TIconView::keyPressEvent(QKeyEvent* AEvent)
{
    const Qt::KeyboardModifiers Modifiers = AEvent->modifiers();
    const TSelectionShift Shift = ShiftOf(Modifiers);
    const QString Text = AEvent->text();
    char32_t KeyChar = 0;
    if (!Text.isEmpty()) {
        const QList<uint> CodePoints = Text.toUcs4();
        // Control characters are no text: Ctrl+A arrives as character 1 and leaves KeyChar at 0.
        if (!CodePoints.isEmpty() && CodePoints.front() >= 0x20 && CodePoints.front() != 0x7F)
            KeyChar = CodePoints.front();
    }
    int32_t Key = AEvent->key();
    bool Consumed = false;
    if (!Modifiers.testFlag(Qt::AltModifier)) {
        const int32_t F = FocusedCell();
        const int32_t N = ItemCount();
        const bool Space = Key == Qt::Key_Space || (Key == 0 && KeyChar == U' ');
        // Taken as used from here on; the branches that do not want the key take it back.
        Consumed = true;
        if (Space) {
            const bool FocusedSelected = F >= 0 && FSelection.Selected().Contains(F);
            // Space on a focused, selected cell toggles its check box if those are shown;
            // Ctrl+Space unselects it. Otherwise the focused cell is selected, or cell 0 when
            // nothing has the focus.
            if (FShowCheckboxes && FocusedSelected && !Shift.Ctrl) {
                ToggleCheck(F);
            } else if (FocusedSelected && Shift.Ctrl) {
                FSelection.Unselect(F);
                NotifySelChanged();
            } else if (N > 0) {
                FSelection.SetFocused(std::max(F, 0));
                FSelection.Select(FocusedCell());
                NotifySelChanged();
            }
            viewport()->update();
        } else {
            switch (Key) {
            case Qt::Key_PageUp:
                // Without focus F is -1 and the target becomes 0. Page Down in an empty view gives
                // min(-1, ...) and MoveTo rejects it.
                MoveTo(static_cast<int32_t>(std::max<int64_t>(0, int64_t(F) - PageCells())), Shift);
                break;
            case Qt::Key_PageDown:
                MoveTo(static_cast<int32_t>(std::min<int64_t>(N - 1, int64_t(F) + PageCells())), Shift);
                break;
            case Qt::Key_End:
                MoveTo(N - 1, Shift);
                break;
            case Qt::Key_Home:
                MoveTo(0, Shift);
                break;
            case Qt::Key_Left:
                StepTo(F - 1, Shift);
                break;
            case Qt::Key_Right:
                StepTo(F + 1, Shift);
                break;
            case Qt::Key_Up: {
                // Without focus there is no row to go up from, and the key is left to the owner.
                if (F < 0) {
                    Consumed = false;
                    break;
                }
                // One row up is F - FColCount only inside a group, as each group starts a new row.
                // With 4 columns, group A in cells 0 to 5 and B from 6, Up on cell 7 computes 3,
                // which lies in A, and goes to A's last cell, 5.
                int32_t Target = std::max(0, F - FColCount);
                const int32_t Group = GroupOfCell(F);
                if (GroupOfCell(Target) != Group) {
                    // The last cell of the shown group before the focused one's.
                    const int32_t Index = ShownIndexOfGroup(Group);
                    Target = -1;
                    for (int32_t I = Index - 1; I >= 0 && Target < 0; --I)
                        if (FShown[static_cast<size_t>(I)].Items > 0)
                            Target =
                                FShown[static_cast<size_t>(I)].FirstCell + FShown[static_cast<size_t>(I)].Items - 1;
                } else if (F < FColCount) {
                    // The top row of the first group: the key counts as used but the focus stays.
                    break;
                }
                MoveTo(Target, Shift);
                break;
            }
            case Qt::Key_Down: {
                if (F < 0) {
                    StepTo(0, Shift);
                    break;
                }
                const QRectF R = CellRect(F);
                // True while something lies below the focused row. For the last row the content
                // ends exactly at the cell's bottom plus the gap, and the focus stays.
                if (!R.isEmpty() && double(FContentHeight) > R.bottom() + FLayout.Space.height()) {
                    // A short last row is reached at its end: with 10 items in 4 columns, Down on
                    // cell 7 computes 11 and goes to 9. If the target falls into another group,
                    // the first cell of the next group with items is taken instead.
                    int32_t Target = static_cast<int32_t>(std::min<int64_t>(N - 1, int64_t(F) + FColCount));
                    const int32_t Group = GroupOfCell(F);
                    if (GroupOfCell(Target) != Group) {
                        // The first cell of the shown group after the focused one's.
                        const int32_t Index = ShownIndexOfGroup(Group);
                        for (size_t I = static_cast<size_t>(Index) + 1; I < FShown.size(); ++I)
                            if (FShown[I].Items > 0) {
                                Target = FShown[I].FirstCell;
                                break;
                            }
                    }
                    MoveTo(Target, Shift);
                }
                break;
            }
            case Qt::Key_A:
                // Without Ctrl, or with Shift as well, the letter is not a command and goes on to
                // the owner.
                Consumed = Shift.Ctrl && !Shift.Shift;
                if (Consumed)
                    SelectAll();
                break;
            case Qt::Key_D:
                Consumed = Shift.Ctrl && !Shift.Shift;
                if (Consumed)
                    ClearSelection();
                break;
            default:
                Consumed = false;
                break;
            }
        }
    }
    // KeyChar keeps its value, so an owner sees by Key that the key was used, not by the
    // character.
    if (Consumed)
        Key = 0;
    if (OnKeyDown)
        OnKeyDown(this, Key, KeyChar, Modifiers);
    if (Consumed || Key == 0)
        AEvent->accept();
    else
        AEvent->ignore();
}

// ---------------------------------------------------------------------------------------------
// Mouse
// ---------------------------------------------------------------------------------------------

bool TIconView::InCheckBox(int32_t ACell, const QPointF& AContentPoint) const
{
    const QRectF Cell = CellRect(ACell);
    if (Cell.isEmpty() || FLayout.Checkbox.isEmpty())
        return false;
    // Both rectangle and point are in content coordinates. A margin of 2 pixels around the box
    // makes it easier to hit.
    return FLayout.Checkbox.translated(Cell.topLeft()).adjusted(-2, -2, 2, 2).contains(AContentPoint);
}

// Order matters here: a check box takes the press before the pointer is armed, so it starts no
// drag and leaves the selection alone. After that the modifiers decide about the selection, and
// the focus goes to the pressed cell at the end.
void TIconView::mousePressEvent(QMouseEvent* AEvent)
{
    setFocus(Qt::MouseFocusReason);
    AEvent->accept();
    const QPointF Point = AEvent->position();
    if (!FPointer.Accepts(ButtonOf(AEvent->button())) || !viewport()->rect().contains(Point.toPoint()))
        return;
    const QPointF Content = ContentPoint(Point);
    const THit Hit = CellAtPoint(Content);
    if (FShowCheckboxes && Hit.Cell >= 0 && InCheckBox(Hit.Cell, Content)) {
        ToggleCheck(Hit.Cell);
        return;
    }
    FPointer.Arm(Point.x(), Point.y());
    const TSelectionShift Shift = ShiftOf(AEvent->modifiers());
    if (Hit.Header) {
        // Equal flags mean neither key or both: the group replaces the selection. With only one of
        // them held it is added to what is selected.
        if (Shift.Shift == Shift.Ctrl)
            FSelection.Selected().Clear();
        const int32_t Index = ShownIndexOfGroup(Hit.Group);
        const TShownGroup* Shown = Index >= 0 ? &FShown[static_cast<size_t>(Index)] : nullptr;
        if (Shown && Shown->Items > 0) {
            const QRectF Bounds(0, 0, FContentWidth, static_cast<double>(FContentHeight));
            // Only a press on the part of the header that GroupHeaderContains accepts selects the
            // group's cells. Elsewhere in the header the press just clears, if the modifiers say
            // so.
            if (GroupHeaderContains(Bounds, Content,
                                    QString::fromStdString((*FGroups)[static_cast<size_t>(Shown->Group)].Text), font()))
                FSelection.SelectRange(Shown->FirstCell, Shown->FirstCell + Shown->Items - 1);
        }
        NotifySelChanged();
        if (Shown && Shown->Items > 0)
            FSelection.SetFocused(Shown->FirstCell);
    } else if (Shift.Shift && !Shift.Ctrl) {
        // A press beside the cells passes a negative cell, which MoveTo ignores, so the selection
        // survives.
        MoveTo(Hit.Cell, Shift);
    } else if (Shift.Ctrl && !Shift.Shift) {
        if (Hit.Cell >= 0) {
            FSelection.Toggle(Hit.Cell);
            ScrollToCell(Hit.Cell);
            NotifySelChanged();
        }
    } else {
        // A press on a selected cell keeps the selection, so that all of it can be dragged; the
        // release narrows it.
        if (Hit.Cell < 0) {
            FSelection.Selected().Clear();
        } else if (!FSelection.Selected().Contains(Hit.Cell)) {
            FSelection.SelectOnly(Hit.Cell);
            ScrollToCell(Hit.Cell);
        }
        NotifySelChanged();
    }
    if (Hit.Cell >= 0)
        FSelection.SetFocused(Hit.Cell);
    viewport()->update();
}

// The first visible control of the list under the point, in list order. The point is global
// because the controls have their own coordinates.
QWidget* TIconView::DestinationAt(const QPointF& AGlobalPoint) const
{
    for (QWidget* Control : FDragDestControls)
        if (Control && Control->isVisible() && Control->rect().contains(Control->mapFromGlobal(AGlobalPoint).toPoint()))
            return Control;
    return nullptr;
}

void TIconView::mouseMoveEvent(QMouseEvent* AEvent)
{
    const QPointF Point = AEvent->position();
    // A drag needs possible destinations, a pointer that has left the threshold around the press,
    // and a selected cell under it. Failing one of these, the move is treated as hover.
    if (!FDragDestControls.empty() && FPointer.LeavesThreshold(Point.x(), Point.y())) {
        const int32_t Cell = CellAtPoint(ContentPoint(Point)).Cell;
        if (Cell >= 0 && FSelection.Selected().Contains(Cell)) {
            FPointer.StartDrag();
            ::SetCursor(crNo);
            HideHover();
            return;
        }
    }
    if (FPointer.IsDragging()) {
        const bool OverDestination = DestinationAt(AEvent->globalPosition()) != nullptr;
        // Switches only between the two drag cursors, so a cursor set by other code during the
        // drag is left in place.
        const TCursor Cursor = ::GetCursor();
        if (OverDestination && Cursor == crNo)
            ::SetCursor(crDrag);
        else if (!OverDestination && Cursor == crDrag)
            ::SetCursor(crNo);
        return;
    }
    UpdateHover(Point);
}

void TIconView::mouseReleaseEvent(QMouseEvent* AEvent)
{
    AEvent->accept();
    FPointer.Disarm();
    // The release that ends a drag is a drop or nothing: it neither narrows the selection nor
    // counts as a click.
    if (FPointer.EndDrag()) {
        ::SetCursor(crDefault);
        QWidget* Destination = DestinationAt(AEvent->globalPosition());
        if (Destination && OnDragDrop)
            OnDragDrop(this, TDragObject{Destination}, AEvent->globalPosition());
        return;
    }
    const QPointF Point = AEvent->position();
    const bool Inside = viewport()->rect().contains(Point.toPoint());
    const TSelectionShift Shift = ShiftOf(AEvent->modifiers());
    // The counterpart of the press on a selected cell: with no drag in between, the selection is
    // narrowed to that cell. Shift or Ctrl alone already did its work at the press, and a release
    // on a check box must not touch the selection.
    if (FPointer.Accepts(ButtonOf(AEvent->button())) && Inside && Shift.Shift == Shift.Ctrl) {
        const QPointF Content = ContentPoint(Point);
        const THit Hit = CellAtPoint(Content);
        const bool OnCheckBox = FShowCheckboxes && Hit.Cell >= 0 && InCheckBox(Hit.Cell, Content);
        if (Hit.Cell >= 0 && !OnCheckBox && FSelection.Selected().Contains(Hit.Cell)) {
            FSelection.SelectOnly(Hit.Cell);
            ScrollToCell(Hit.Cell);
            NotifySelChanged();
            FSelection.SetFocused(Hit.Cell);
            viewport()->update();
        }
    }
    // Raised for a left release inside the window, also beside the cells and on check boxes, after
    // the selection has been brought up to date.
    if (Inside && AEvent->button() == Qt::LeftButton && OnClick)
        OnClick(this);
}

void TIconView::mouseDoubleClickEvent(QMouseEvent* AEvent)
{
    // The second press of a double click: the double click itself, and then nothing for 200 ms.
    AEvent->accept();
    if (AEvent->button() != Qt::LeftButton)
        return;
    if (OnDblClick)
        OnDblClick(this);
    FPointer.DoubleClicked();
}

void TIconView::contextMenuEvent(QContextMenuEvent* AEvent)
{
    if (FPopupMenu) {
        FPopupMenu->popup(AEvent->globalPos());
        AEvent->accept();
    } else {
        // Ignored so that the parent widget can offer its own menu.
        AEvent->ignore();
    }
}

void TIconView::focusInEvent(QFocusEvent* AEvent)
{
    QAbstractScrollArea::focusInEvent(AEvent);
    // Selection colour, text colour and focus frame depend on the keyboard focus.
    viewport()->update();
}

void TIconView::focusOutEvent(QFocusEvent* AEvent)
{
    QAbstractScrollArea::focusOutEvent(AEvent);
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Hover
// ---------------------------------------------------------------------------------------------

void TIconView::UpdateHover(const QPointF& AViewportPoint)
{
    // During a drag or outside the window the hover is left as it is; clearing it is the work of
    // HideHover.
    if (FPointer.IsDragging() || !viewport()->rect().contains(AViewportPoint.toPoint()))
        return;
    const int32_t Cell = CellAtPoint(ContentPoint(AViewportPoint)).Cell;
    // Mouse moves inside the same cell cost no repaint.
    if (Cell == FHighlightedCell)
        return;
    FHighlightedCell = Cell;
    viewport()->update();
}

void TIconView::HideHover()
{
    if (FHighlightedCell < 0)
        return;
    FHighlightedCell = -1;
    viewport()->update();
}

// For changes without a mouse move, such as scrolling or a new layout: looks up what now lies
// under the pointer.
void TIconView::RefreshHighlight()
{
    if (viewport()->underMouse())
        UpdateHover(viewport()->mapFromGlobal(QCursor::pos()));
    else
        HideHover();
}

bool TIconView::viewportEvent(QEvent* AEvent)
{
    // Leave goes to the viewport when the pointer leaves the cells' area, and no move follows that
    // could end the hover.
    if (AEvent->type() == QEvent::Leave)
        HideHover();
    return QAbstractScrollArea::viewportEvent(AEvent);
}

// ---------------------------------------------------------------------------------------------
// Painting
// ---------------------------------------------------------------------------------------------

bool TIconView::event(QEvent* AEvent)
{
    switch (AEvent->type()) {
    // Paints the frame area itself and skips the base class, which would draw the style's frame.
    // The rows are painted separately in paintEvent, on the viewport.
    case QEvent::Paint: {
        QPainter Painter(this);
        Painter.fillRect(rect(), Qt::white);
        if (FBorder) {
            Painter.setPen(QPen(QColor::fromRgba(cBorderColor), 0));
            // Half a pixel inwards centres the one-pixel line on the outermost pixels, which keeps
            // it sharp and unclipped.
            Painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        }
        return true;
    }
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
        // Both pictures come from the style and the palette. Emptied here, they are drawn anew by
        // MakeCheckPictures at the next painting.
        FBitmapChecked = QPixmap();
        FBitmapUnchecked = QPixmap();
        break;
    default:
        break;
    }
    return QAbstractScrollArea::event(AEvent);
}

void TIconView::MakeCheckPictures()
{
    // Both pictures are made in one go, so testing one of them is enough.
    if (!FBitmapChecked.isNull())
        return;
    const qreal Ratio = devicePixelRatioF();
    for (const bool Checked : {true, false}) {
        // Made in device pixels and labelled with the ratio, so drawing goes on in logical units
        // and the box is sharp on scaled screens.
        QPixmap Picture(QSize(cCheckboxSize, cCheckboxSize) * Ratio);
        Picture.setDevicePixelRatio(Ratio);
        Picture.fill(Qt::transparent);
        QPainter Painter(&Picture);
        QStyleOptionButton Option;
        Option.initFrom(this);
        Option.rect = QRect(0, 0, cCheckboxSize, cCheckboxSize);
        Option.state = QStyle::State_Enabled | (Checked ? QStyle::State_On : QStyle::State_Off);
        style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &Option, &Painter, this);
        // The painter must let go of the picture before it is handed over.
        Painter.end();
        (Checked ? FBitmapChecked : FBitmapUnchecked) = Picture;
    }
}

void TIconView::DrawIcon(QPainter& APainter, const QRectF& ARect, int32_t ATag) const
{
    if (!OnGetImageIndex || !SystemIcons || ARect.isEmpty())
        return;
    int32_t Index = -1;
    // The callback runs inside a paint event, and an exception must not travel through Qt. A
    // failed item is shown without an icon.
    try {
        Index = OnGetImageIndex(ATag);
    } catch (...) {
        return;
    }
    if (Index < 0)
        return;
    const QPixmap Picture = SystemIcons->GetBitmap(Index, static_cast<float>(ARect.width()));
    if (Picture.isNull())
        return;
    const QSizeF Size = Picture.deviceIndependentSize();
    if (Size.isEmpty())
        return;
    // Never enlarged.
    const qreal Scale = std::min({qreal(1), ARect.width() / Size.width(), ARect.height() / Size.height()});
    const QSizeF Shown = Size * Scale;
    const QRectF Target(ARect.center().x() - Shown.width() / 2, ARect.center().y() - Shown.height() / 2, Shown.width(),
                        Shown.height());
    // The target is in logical units while the source rectangle is in the picture's own pixels, so
    // the full size() is right here.
    APainter.drawPixmap(Target, Picture, QRectF(QPointF(0, 0), Picture.size()));
}

void TIconView::DrawThumbnailShadow(QPainter& APainter, const QRectF& ARect) const
{
    // The layers of the shadow are the same for every thumbnail of a size: they are composed
    // once per size (and screen scale) into a picture that is then only copied, since
    // translucent rounded fills are by far the dearest part of a thumbnail.
    constexpr qreal cRadius = 3;
    constexpr size_t cKeptShadows = 8;
    const qreal Ratio = APainter.device() ? APainter.device()->devicePixelRatioF() : 1;
    // The ratio belongs to the key: after a move to a screen with another scale, a picture kept
    // for the old one would be blurred.
    const auto Found = std::find_if(FShadows.begin(), FShadows.end(), [&](const TShadow& AShadow) {
        return AShadow.Size == ARect.size() && AShadow.Ratio == Ratio;
    });
    const QImage* Picture = Found != FShadows.end() ? &Found->Picture : nullptr;
    if (!Picture) {
        // From 1 left of and above the rectangle to 4 right of and below it.
        const QSizeF Extent = ARect.size() + QSizeF(5, 5);
        // One pixel more each way makes up for the rounding to whole pixels.
        QImage Image((Extent * Ratio).toSize() + QSize(1, 1), QImage::Format_ARGB32_Premultiplied);
        Image.setDevicePixelRatio(Ratio);
        Image.fill(Qt::transparent);
        QPainter Layers(&Image);
        Layers.setRenderHint(QPainter::Antialiasing, true);
        const QRectF Rect(QPointF(1, 1), ARect.size());
        Layers.setPen(Qt::NoPen);
        Layers.setBrush(QColor::fromRgba(0x08000000));
        Layers.drawRoundedRect(Rect.adjusted(-1, -1, 1, 1), cRadius, cRadius);
        // The layer furthest out is drawn first and is the faintest: offsets 4, 3, 2, 1 with alpha
        // 8, 16, 24, 32. As they overlap, the shadow darkens towards the picture.
        const QRgb Colours[] = {0x08000000, 0x10000000, 0x18000000, 0x20000000};
        for (int I = 0; I < 4; ++I) {
            const qreal Offset = 4 - I;
            Layers.setBrush(QColor::fromRgba(Colours[I]));
            Layers.drawRoundedRect(Rect.translated(Offset, Offset), cRadius, cRadius);
        }
        // The picture lies on white.
        Layers.fillRect(Rect, Qt::white);
        Layers.end();
        // The picture kept longest goes first, whether or not it was used lately.
        if (FShadows.size() >= cKeptShadows)
            FShadows.erase(FShadows.begin());
        FShadows.push_back(TShadow{ARect.size(), Ratio, std::move(Image)});
        // Taken after the insertion, since erasing and adding move the entries and invalidate
        // pointers to them.
        Picture = &FShadows.back().Picture;
    }
    APainter.drawImage(ARect.topLeft() - QPointF(1, 1), *Picture);
}

// Chooses between four outcomes: no thumbnail source or no picture gives the icon, a protected
// item gives a coloured box with icon and padlock even if a picture came back, and otherwise the
// picture is shown, with a mark on deleted items.
void TIconView::DrawThumbnail(QPainter& APainter, const QRectF& ACell, int32_t ATag) const
{
    const QRectF IconRect = FLayout.Icon.translated(ACell.topLeft());
    if (!OnGetThumbnail) {
        DrawIcon(APainter, IconRect, ATag);
        return;
    }
    bool Deleted = false;
    bool PasswordProtected = false;
    QImage Picture;
    try {
        // If this throws, the picture counts as absent, but a flag that was set before stays and
        // still steers the drawing.
        Picture = OnGetThumbnail(ATag, Deleted, PasswordProtected);
    } catch (...) {
        Picture = QImage();
    }
    const QRectF Box = FLayout.Thumbnail.translated(ACell.topLeft());
    if (PasswordProtected) {
        DrawThumbnailShadow(APainter, Box);
        APainter.fillRect(Box, QColor::fromRgba(cPasswordBoxColor));
        DrawIcon(APainter, IconRect, ATag);
        if (SystemIcons) {
            const QPixmap Padlock = SystemIcons->GetBitmap(StandardIcons.Padlock, cPadlockSize);
            if (!Padlock.isNull()) {
                const qreal Opacity = APainter.opacity();
                // Multiplied with the painter's present opacity and put back afterwards, so that
                // later drawing is not faded.
                APainter.setOpacity(Opacity * cPadlockOpacity);
                APainter.drawPixmap(QRectF(Box.right() - cPadlockSize - cPadlockInset,
                                           Box.bottom() - cPadlockSize - cPadlockInset, cPadlockSize, cPadlockSize),
                                    Padlock, QRectF(QPointF(0, 0), Padlock.size()));
                APainter.setOpacity(Opacity);
            }
        }
        return;
    }
    if (Picture.isNull()) {
        DrawIcon(APainter, IconRect, ATag);
        return;
    }
    // Pixel size divided by the picture's ratio gives logical units, so a picture made for a
    // scaled screen is not shown too large.
    const QRectF Shown = ThumbnailRect(QSizeF(Picture.size()) / Picture.devicePixelRatio()).translated(ACell.topLeft());
    if (FThumbnailShadow)
        DrawThumbnailShadow(APainter, Shown);
    // Scaled at paint time from the owner's pixels; the view keeps no copy.
    APainter.drawImage(Shown, Picture);
    // Placed by the box and not by the picture shown, so that the mark has the same place in its
    // cell whatever the picture's proportions.
    if (Deleted && SystemIcons) {
        const QPixmap Overlay = SystemIcons->GetBitmap(StandardIcons.Deleted, cDeletedSize);
        if (!Overlay.isNull())
            APainter.drawPixmap(QRectF(Box.left() - 10, Box.bottom() - 4 - cDeletedSize, cDeletedSize, cDeletedSize),
                                Overlay, QRectF(QPointF(0, 0), Overlay.size()));
    }
}

// Wrapping at word boundaries cannot break a long word, so a first word wider than the line gets a
// space where it stops fitting. If five letters fit, "abcdefgh ij" becomes "abcde fgh ij". Later
// words are left as they are; texts that fit come back unchanged.
QString TIconView::BreakFirstWord(const QString& AText, qreal AMaxWidth, const QFont& AFont) const
{
    if (!FLayout.WordWrap || AText.size() <= 2)
        return AText;
    const QFontMetricsF Metrics(AFont);
    if (Metrics.horizontalAdvance(AText) <= AMaxWidth)
        return AText;
    const qsizetype Space = AText.indexOf(QLatin1Char(' '));
    QString Part = Space < 0 ? AText : AText.left(Space);
    const qsizetype Word = Part.size();
    // Stops at one character, so a very narrow line still makes progress.
    while (Part.size() >= 2 && Metrics.horizontalAdvance(Part) > AMaxWidth)
        Part.chop(1);
    // A first word that fits is left to the wrapping.
    if (Part.size() == Word)
        return AText;
    return Part + QLatin1Char(' ') + AText.mid(Part.size());
}

void TIconView::DrawOneText(QPainter& APainter, const QRectF& ARect, const QString& AText, bool ABold, QRgb AColour,
                            Qt::Alignment AHAlign, Qt::Alignment AVAlign, bool AWrap) const
{
    if (AText.isEmpty() || ARect.width() <= 0)
        return;
    QFont Font = font();
    Font.setBold(ABold);
    APainter.setFont(Font);
    APainter.setPen(QColor::fromRgba(AColour));
    const QFontMetricsF Metrics(Font);
    if (!AWrap) {
        const QString Shown = Metrics.elidedText(AText, Qt::ElideRight, ARect.width());
        APainter.drawText(ARect, static_cast<int>(AHAlign | AVAlign | Qt::TextSingleLine), Shown);
        return;
    }
    // Wrapped at word boundaries into as many lines as the height takes; the last line shown
    // ends in an ellipsis when text is left over.
    const QString Text = BreakFirstWord(AText, ARect.width(), Font);
    QTextLayout Layout(Text, Font);
    QTextOption Option;
    Option.setWrapMode(QTextOption::WordWrap);
    Layout.setTextOption(Option);
    std::vector<QTextLine> Lines;
    bool Overflow = false;
    qreal Height = 0;
    Layout.beginLayout();
    for (;;) {
        QTextLine Line = Layout.createLine();
        if (!Line.isValid())
            break;
        Line.setLineWidth(ARect.width());
        // The first line is kept even if it is higher than the rectangle, so the text does not
        // vanish. In a box 34 high, lines of 15 give 15 and 30; a third would need 45 and is left
        // out.
        if (!Lines.empty() && Height + Line.height() > ARect.height()) {
            Overflow = true;
            break;
        }
        Line.setPosition(QPointF(0, Height));
        Height += Line.height();
        Lines.push_back(Line);
    }
    Layout.endLayout();
    qreal Top = ARect.top();
    // Height is that of the lines kept, so the block is aligned by what is really shown.
    if (AVAlign & Qt::AlignVCenter)
        Top += (ARect.height() - Height) / 2;
    else if (AVAlign & Qt::AlignBottom)
        Top += ARect.height() - Height;
    for (size_t I = 0; I < Lines.size(); ++I) {
        const QTextLine& Line = Lines[I];
        QString Piece = Text.mid(Line.textStart(), Line.textLength());
        // The last line shown takes the whole rest of the text and is cut with an ellipsis. The
        // width test covers a word too long to wrap, which has no lines left over after it.
        if (I + 1 == Lines.size() && (Overflow || Line.naturalTextWidth() > ARect.width()))
            Piece = Metrics.elidedText(Text.mid(Line.textStart()).simplified(), Qt::ElideRight, ARect.width());
        // The space at which a line was wrapped would push centred or right-aligned text off its
        // place.
        const QString Trimmed = Piece.trimmed();
        const qreal Width = Metrics.horizontalAdvance(Trimmed);
        qreal Left = ARect.left();
        if (AHAlign & Qt::AlignHCenter)
            Left += (ARect.width() - Width) / 2;
        else if (AHAlign & Qt::AlignRight)
            Left += ARect.width() - Width;
        // Drawing at a point sets the baseline, hence the ascent on top of the line's upper edge.
        APainter.drawText(QPointF(Left, Top + Line.y() + Line.ascent()), Trimmed);
    }
}

// Draws the name alone in the style's text rectangle, or in tiles with further information as a
// stack of strips. If a callback throws, the texts it should have given are left out and the rest
// is drawn.
void TIconView::DrawItemTexts(QPainter& APainter, const QRectF& ACell, int32_t ATag, bool ASelected,
                              bool AFocused) const
{
    bool Bold = false;
    QString Main;
    if (OnGetData) {
        try {
            Main = QString::fromStdString(OnGetData(ATag, 0, Bold));
        } catch (...) {
            Main.clear();
        }
    }
    std::string First;
    std::string Second;
    // Below zero means that there is no usage bar. The tests ask for Value >= 0, so a value that
    // is not a number counts as none too.
    float Value = -1;
    if (FViewStyle == vsTiles && OnGetInfo) {
        try {
            OnGetInfo(ATag, First, Second, Value);
        } catch (...) {
            First.clear();
            Second.clear();
            Value = -1;
        }
    }
    const QRgb MainColour = ASelected && !AFocused ? cTextUnfocusedColor : cTextColor;
    const QRectF Text = FLayout.Text.translated(ACell.topLeft());
    if (First.empty() && Second.empty() && !(Value >= 0)) {
        DrawOneText(APainter, Text, Main, Bold, MainColour, FLayout.HAlign, FLayout.VAlign, FLayout.WordWrap);
        return;
    }
    // Lines stacked in 17-pixel strips, centred in the cell as a whole.
    const int Strips = 1 + (First.empty() ? 0 : 1) + (!Second.empty() || Value >= 0 ? 1 : 0);
    // In a tile 58 high, three strips take 51 and start 3.5 below the cell's top; two take 34 and
    // start at 12.
    const qreal Top = ACell.top() + (ACell.height() - Strips * cTileLineHeight) / 2;
    const auto Strip = [&](int AIndex) {
        return QRectF(Text.left(), Top + AIndex * cTileLineHeight, Text.width(), cTileLineHeight);
    };
    DrawOneText(APainter, Strip(0), Main, Bold, MainColour, FLayout.HAlign, Qt::AlignVCenter, false);
    // The bar takes the place under the name and First moves below it. Second is not drawn in this
    // case.
    if (Value >= 0) {
        DrawUsageBar(APainter, Strip(1), Value);
        DrawOneText(APainter, Strip(2), QString::fromStdString(First), false, cSecondaryTextColor, FLayout.HAlign,
                    Qt::AlignVCenter, false);
    } else {
        DrawOneText(APainter, Strip(1), QString::fromStdString(First), false, cSecondaryTextColor, FLayout.HAlign,
                    Qt::AlignVCenter, false);
        DrawOneText(APainter, Strip(2), QString::fromStdString(Second), false, cSecondaryTextColor, FLayout.HAlign,
                    Qt::AlignVCenter, false);
    }
}

// Draws from back to front: selection, the owner's own drawing, check box, picture, texts, and the
// focus frame on top. The hover is already there, painted by paintEvent before the cells.
void TIconView::PaintCell(QPainter& APainter, const QRectF& ARect, int32_t ACell, int32_t ATag, bool AFocused)
{
    const bool Selected = FSelection.Selected().Contains(ACell);
    if (Selected) {
        APainter.setPen(Qt::NoPen);
        APainter.setBrush(QColor::fromRgba(AFocused ? cSelectColor : cSelectUnfocusedColor));
        APainter.drawRoundedRect(ARect, 2, 2);
    }
    if (OnBeforeDrawItem) {
        // The owner may change pen, clip or transformation; saving keeps that from reaching the
        // rest of the cell and the cells after it.
        APainter.save();
        OnBeforeDrawItem(this, APainter, ARect, ATag);
        APainter.restore();
    }
    if (FShowCheckboxes) {
        MakeCheckPictures();
        const QPixmap& Picture = FSelection.Checked().Contains(ACell) ? FBitmapChecked : FBitmapUnchecked;
        if (!Picture.isNull())
            APainter.drawPixmap(FLayout.Checkbox.translated(ARect.topLeft()), Picture,
                                QRectF(QPointF(0, 0), Picture.size()));
    }
    if (FViewStyle == vsThumbnails)
        DrawThumbnail(APainter, ARect, ATag);
    else
        DrawIcon(APainter, FLayout.Icon.translated(ARect.topLeft()), ATag);
    DrawItemTexts(APainter, ARect, ATag, Selected, AFocused);
    if (ACell == FocusedCell() && AFocused) {
        // One device pixel in logical units, 0.5 at ratio 2. Inset by one and a half of them, the
        // line exactly covers the second pixel from the cell's edge.
        const qreal Pixel = 1 / APainter.device()->devicePixelRatioF();
        APainter.setPen(QPen(QColor::fromRgba(cFocusFrameColor), Pixel));
        APainter.setBrush(Qt::NoBrush);
        APainter.drawRoundedRect(ARect.adjusted(Pixel * 1.5, Pixel * 1.5, -Pixel * 1.5, -Pixel * 1.5), 2, 2);
    }
}

// Paints the rows that meet the window, in viewport coordinates, which are content coordinates
// minus O. Groups and rows above the window are skipped by calculation, so the cost depends on the
// window and not on the number of items.
void TIconView::paintEvent(QPaintEvent*)
{
    QPainter Painter(viewport());
    // Comes before the early return below, because the viewport is declared opaque and an empty
    // view must still be cleared.
    Painter.fillRect(viewport()->rect(), Qt::white);
    if (!FHasLayout || !FGroups || (ItemCount() == 0 && !FShowEmptyGroups))
        return;
    Painter.setRenderHint(QPainter::Antialiasing, true);
    Painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    const int64_t O = FScrollY;
    const int64_t L = viewport()->height();
    const bool Focused = hasFocus();
    const int64_t SlotH = static_cast<int64_t>(FLayout.Cell.height() + FLayout.Space.height());
    const double SlotW = FLayout.Cell.width() + FLayout.Space.width();
    // The hover under the cell's contents, so that its texts stay crisp.
    if (FHighlightedCell >= 0 && !FPointer.IsDragging()) {
        const QRectF Cell = CellRect(FHighlightedCell);
        if (!Cell.isEmpty()) {
            Painter.setPen(Qt::NoPen);
            Painter.setBrush(QColor::fromRgba(cHighlightColor));
            Painter.drawRoundedRect(Cell.translated(0, -static_cast<double>(O)), 2, 2);
        }
    }
    // From the first group that reaches into the window to the first one below it.
    auto It = std::partition_point(FShown.begin(), FShown.end(),
                                   [O](const TShownGroup& AGroup) { return AGroup.Top + AGroup.Height <= O; });
    for (; It != FShown.end() && It->Top < O + L; ++It) {
        int64_t Y = It->Top;
        if (FShowGroups) {
            DrawGroupHeader(Painter, QRectF(0, static_cast<double>(Y - O), FContentWidth, cGroupHeight),
                            QString::fromStdString((*FGroups)[static_cast<size_t>(It->Group)].Text), Qt::white, font());
            Y += cGroupHeight;
        }
        // An empty group shows just its header.
        if (SlotH <= 0 || It->Items == 0)
            continue;
        const int64_t Rows = (int64_t(It->Items) + FColCount - 1) / FColCount;
        // Jumps to the first row that reaches into the window: at offset 1000, with rows starting
        // at 24 and slots of 80, 976 / 80 gives row 12, which runs from 984 to 1064. A group that
        // starts inside the window gives a value below zero or 0 and starts at its first row.
        const int64_t FirstRow = std::max<int64_t>(0, (O - Y) / SlotH);
        const std::vector<int32_t>& Items = (*FGroups)[static_cast<size_t>(It->Group)].Items;
        for (int64_t Row = FirstRow; Row < Rows; ++Row) {
            const int64_t RowTop = Y + Row * SlotH;
            if (RowTop >= O + L)
                break;
            if (RowTop + SlotH <= O)
                continue;
            const int64_t First = Row * FColCount;
            // The last row of a group may be shorter than the others.
            const int64_t Last = std::min<int64_t>(First + FColCount, It->Items);
            for (int64_t J = First; J < Last; ++J) {
                const QRectF Cell(double(J - First) * SlotW, static_cast<double>(RowTop - O), FLayout.Cell.width(),
                                  FLayout.Cell.height());
                PaintCell(Painter, Cell, It->FirstCell + static_cast<int32_t>(J), Items[static_cast<size_t>(J)],
                          Focused);
            }
        }
    }
}
