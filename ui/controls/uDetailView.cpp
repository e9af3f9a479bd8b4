// The details view: the row model over the groups, the column header, scrolling with 64-bit
// positions, painting of the visible rows, keyboard, mouse, in-place editing, hover and dragging
// out.
#include "uDetailView.h"

#include "uEdit.h"
#include "uSystemIcons.h"

#include <QContextMenuEvent>
#include <QCursor>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyleOptionButton>
#include <QStyleOptionHeader>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Milliseconds one smooth scroll takes; a new ScrollTo stops the running one and starts the full
// time again.
constexpr int32_t cScrollAnimationMs = 150;
// The check box: 13 x 13 two pixels right of the inset cell's left edge, then a gap of 2; the
// icon: 16 x 16 four pixels further, then a gap of 4.
constexpr qreal cCheckboxLeft = 2;
// The rooms are what PaintCell moves the cell's free left edge by: 2 + 13 + 2 = 17 for the check
// box and 4 + 16 + 4 = 24 for the icon. Change them together with the sizes and gaps they sum up.
constexpr qreal cCheckboxRoom = 17;
constexpr qreal cIconLeft = 4;
constexpr qreal cIconRoom = 24;
// The editor's left edge: one pixel into the cell, past the icon in the first column.
constexpr qreal cEditorLeft = 1;
// The plain inset plus the icon's room: 1 + 24 = 25.
constexpr qreal cEditorLeftWithIcon = 25;
// Pixels per step of the horizontal bar; the Left and Right keys read the same step back from the
// bar.
constexpr int cHorizontalStep = 24;

// One switch shared by all detail views of the process; ScrollTo reads it when a scroll starts, so
// a scroll already running is not affected.
bool GScrollAnimation = true;

TSelectionShift ShiftOf(Qt::KeyboardModifiers AModifiers)
{
    return TSelectionShift{AModifiers.testFlag(Qt::ShiftModifier), AModifiers.testFlag(Qt::ControlModifier)};
}

// Anything but right and middle counts as left here, the extra buttons included. Code that needs
// the real left button compares the event's own button, as the release and double-click handlers
// do.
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

// A rectangle with corners of radius 2 at the top, the bottom, both or neither.
QPainterPath RowBackground(const QRectF& ARect, bool ARoundTop, bool ARoundBottom)
{
    constexpr qreal cRadius = 2;
    QPainterPath Path;
    if (!ARoundTop && !ARoundBottom) {
        Path.addRect(ARect);
        return Path;
    }
    if (ARoundTop && ARoundBottom) {
        Path.addRoundedRect(ARect, cRadius, cRadius);
        return Path;
    }
    // arcTo takes the box of the whole circle, so a corner of radius 2 needs a 4 x 4 box.
    const qreal D = 2 * cRadius;
    if (ARoundTop) {
        // Clockwise from the bottom left. Qt measures angles counter-clockwise from three o'clock,
        // so 180 with a sweep of -90 runs from the circle's left point to its top, and 90 with -90
        // from its top to its right point.
        Path.moveTo(ARect.left(), ARect.bottom());
        Path.lineTo(ARect.left(), ARect.top() + cRadius);
        Path.arcTo(QRectF(ARect.left(), ARect.top(), D, D), 180, -90);
        Path.lineTo(ARect.right() - cRadius, ARect.top());
        Path.arcTo(QRectF(ARect.right() - D, ARect.top(), D, D), 90, -90);
        Path.lineTo(ARect.right(), ARect.bottom());
    } else {
        // The same walk for the bottom corners, from the top left: 0 to 270 degrees rounds the
        // lower right corner, 270 to 180 the lower left one. closeSubpath then draws the left
        // edge.
        Path.moveTo(ARect.left(), ARect.top());
        Path.lineTo(ARect.right(), ARect.top());
        Path.lineTo(ARect.right(), ARect.bottom() - cRadius);
        Path.arcTo(QRectF(ARect.right() - D, ARect.bottom() - D, D, D), 0, -90);
        Path.lineTo(ARect.left() + cRadius, ARect.bottom());
        Path.arcTo(QRectF(ARect.left(), ARect.bottom() - D, D, D), 270, -90);
    }
    Path.closeSubpath();
    return Path;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TDetailColumn and the header
// ---------------------------------------------------------------------------------------------

void TDetailColumn::SetWidth(float AWidth)
{
    // A column has a view from AddColumn on; without one the call does nothing. The width is
    // stored by ResizeColumn, so that the header, the bars and the listeners learn of it too.
    if (FView)
        FView->ResizeColumn(FIndex, AWidth);
}

// The header is a plain QHeaderView with the features the view handles itself switched off: the
// sort mark is painted by PaintHeaderSection, and the last column is stretched by
// UpdateLastColumn. Turning Qt's versions on as well would have two parties drawing or sizing the
// same section.
TDetailHeader::TDetailHeader(TDetailView* AView) : QHeaderView(Qt::Horizontal, AView), FView(AView)
{
    setSectionsClickable(true);
    setHighlightSections(false);
    setSortIndicatorShown(false);
    setStretchLastSection(false);
    setCascadingSectionResizes(false);
    // Lets the user drag a column down to one pixel instead of stopping at the style's minimum
    // width.
    setMinimumSectionSize(1);
    setSectionResizeMode(QHeaderView::Interactive);
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A click on the header leaves the keyboard focus where it is, so the rows keep their focused
    // look.
    setFocusPolicy(Qt::NoFocus);
}

// Replaces the base painting completely; what a section looks like is decided by the view, which
// also knows the background colour and the sort column.
void TDetailHeader::paintSection(QPainter* APainter, const QRect& ARect, int ALogicalIndex) const
{
    if (APainter && ARect.isValid())
        FView->PaintHeaderSection(*APainter, ARect, ALogicalIndex);
}

// ---------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------

void TDetailView::SetScrollAnimation(bool AOn)
{
    GScrollAnimation = AOn;
}

bool TDetailView::ScrollAnimation()
{
    return GScrollAnimation;
}

// The selection is built over the row model, so the model has to be up to date before the
// selection is asked to walk rows; SelectAll calls Rows() first for that reason.
TDetailView::TDetailView(QWidget* AOwner) : QAbstractScrollArea(AOwner), FSelection(FRowModel)
{
    // The frame is the padding around the header, the rows and the scroll bars; event() paints it.
    setFrameStyle(QFrame::Box | QFrame::Plain);
    // The line width is what makes room for the padding. SetBorder sets it to 0, which takes the
    // padding away together with the line.
    setLineWidth(cPadding);
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Without tracking, move events come only while a button is held, and the hover would not
    // follow the pointer.
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    // Promises Qt that the viewport is painted in full, so it is not erased beforehand. paintEvent
    // must therefore fill the whole rectangle before any early return, or old pixels stay on the
    // screen.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);

    // The model serves the header with the number of sections and their captions; the rows are not
    // in it.
    FHeaderModel = new QStandardItemModel(0, 0, this);
    FHeader = new TDetailHeader(this);
    FHeader->setModel(FHeaderModel);
    connect(FHeader, &QHeaderView::sectionClicked, this, [this](int AIndex) {
        if (FColumnClick && OnHeaderClick)
            OnHeaderClick(AIndex);
    });
    // Reached when the user drags a section edge. Sizes set by the view itself are kept out by
    // FSettingSections: a width of 80.4 is shown as 80 pixels, and without the guard that 80 would
    // come back and overwrite the exact value.
    connect(FHeader, &QHeaderView::sectionResized, this, [this](int AIndex, int, int ANewSize) {
        if (FSettingSections || AIndex < 0 || AIndex >= ColumnCount())
            return;
        FColumns[static_cast<size_t>(AIndex)]->FWidth = static_cast<float>(ANewSize);
        ColumnResized(FColumns[static_cast<size_t>(AIndex)].get());
    });

    // A child of the viewport, so the rectangles of CellRect can be used for its geometry without
    // conversion.
    FEdit = new TEdit(viewport());
    FEdit->setFrame(false);
    FEdit->hide();
    // Return, Enter, Escape and the loss of focus are handled in eventFilter, not in the editor.
    FEdit->installEventFilter(this);

    // Restarted by each change of the scroll position, so the hover comes back once the view has
    // rested for the whole interval.
    FTimerScrolled = new QTimer(this);
    FTimerScrolled->setSingleShot(true);
    FTimerScrolled->setInterval(cScrolledMs);
    connect(FTimerScrolled, &QTimer::timeout, this, [this] { RefreshHighlight(); });
    // Delays the edit click, to leave time for the second press of a double click to stop it.
    FTimerEditClick = new QTimer(this);
    FTimerEditClick->setSingleShot(true);
    FTimerEditClick->setInterval(cEditClickMs);
    connect(FTimerEditClick, &QTimer::timeout, this, [this] {
        if (OnEditClick)
            OnEditClick(FEditClickCol, FEditClickRow);
    });

    // Drives the scroll position as a point, so both directions move in one animation. The code
    // steps in through SetScrollPosition and reads the end value in ScrollToRow.
    FScrollAnimation = new QPropertyAnimation(this, "scrollPosition", this);
    FScrollAnimation->setDuration(cScrollAnimationMs);
    FScrollAnimation->setEasingCurve(QEasingCurve::OutCubic);

    // Handles bar moves made by the user. ApplyScroll and UpdateScrollBars also change the bar and
    // set FApplyingScroll meanwhile; without that check the first step of an animation would stop
    // the animation itself.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int AValue) {
        if (FApplyingScroll)
            return;
        FScrollAnimation->stop();
        // In row mode the bar's last value may lie past the end, since its range is rounded up,
        // hence the limit. A position set by a wheel or a drag of the bar then falls on a row's
        // top, except at the very end.
        const int64_t Y = FBarCountsRows ? std::min(int64_t(AValue) * cRowHeight, MaxScrollY()) : int64_t(AValue);
        ApplyScroll(FScrollX, Y);
    });
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int AValue) {
        if (FApplyingScroll)
            return;
        FScrollAnimation->stop();
        ApplyScroll(AValue, FScrollY);
    });
    // Comes after the header is built: SetBgColor ends in Repaint, and UpdateGeometries places the
    // header, so both need FHeader.
    SetBgColor(FBgColor);
    UpdateGeometries();
}

TDetailView::~TDetailView()
{
    // The drag cursor is set outside this widget and would stay after it, so a view destroyed in
    // the middle of a drag puts the default back.
    if (FPointer.IsDragging())
        ::SetCursor(crDefault);
    // The child objects live on until the base class deletes them, after this body. The animation
    // and the editor are cut off first, so neither calls into a view whose members are gone.
    FScrollAnimation->stop();
    FEdit->removeEventFilter(this);
}

// ---------------------------------------------------------------------------------------------
// The row model
// ---------------------------------------------------------------------------------------------

void TDetailView::SetGroups(PFileViewGroups AGroups)
{
    // A null pointer is allowed: the next rebuild then gives a model without rows.
    FGroups = AGroups;
    ContentChanged();
}

// To be called after the items behind the groups changed. It only marks the row model as old; the
// next call of Rows() builds it. The scroll bar ranges are not touched here, that is the work of
// Realign.
void TDetailView::ContentChanged()
{
    FRowsStale = true;
    // A row of the old numbering may name another item now.
    FTimerEditClick->stop();
    CancelEdit();
}

// The gate to the row model: code that reads FRowModel or FShown directly has to call this first,
// or it may see the old numbering. The reference is to the member itself, so a later rebuild
// changes what it shows.
const TGroupRows& TDetailView::Rows() const
{
    if (FRowsStale)
        RebuildRows();
    return FRowModel;
}

// Numbers the rows of the shown groups: header rows first, then the items. With 2 header rows and
// groups of 3, 0 and 4 items, empty groups hidden, FShown gets group 0 at row 0 and group 2 at row
// 5, and there are 5 + 2 + 4 = 11 rows. FRowModel is given the same counts and must arrive at the
// same numbers.
void TDetailView::RebuildRows() const
{
    std::vector<int32_t> Counts;
    FShown.clear();
    const int32_t Header = HeaderRows();
    if (FGroups) {
        Counts.reserve(FGroups->size());
        int64_t Row = 0;
        for (size_t I = 0; I < FGroups->size(); ++I) {
            const int64_t Size = static_cast<int64_t>((*FGroups)[I].Items.size());
            // Limited before the cast, so that a huge list cannot turn into a negative count.
            const int32_t Items = static_cast<int32_t>(std::min<int64_t>(Size, INT32_MAX));
            // Added before the skip below, so that a place in Counts remains the group's index
            // even when an empty group is not shown.
            Counts.push_back(Items);
            if (Items == 0 && !FShowEmptyGroups)
                continue;
            // The same cut as the row model's: rows past the 32-bit range are not shown.
            if (Row + Header + Items > INT32_MAX)
                break;
            FShown.push_back(TShownGroup{static_cast<int32_t>(I), static_cast<int32_t>(Row), Items});
            Row += Header + Items;
        }
    }
    FRowModel.SetGroups(Counts, Header, FShowEmptyGroups);
    FRowsStale = false;
    // The selection and the checks only ever hold item rows.
    auto& Self = const_cast<TDetailView&>(*this);
    // A reader with a const view can set off the rebuild, but the sets must be trimmed at once,
    // hence the cast. Both ends of RemoveRange belong to the range: first the rows past the new
    // end go, then the header rows. Rows are trimmed by number, not followed by item;
    // RowModelChanging does that for the checks.
    for (TCellSet* Cells : {&Self.FSelection.Selected(), &Self.FSelection.Checked()}) {
        if (Cells->Empty())
            continue;
        if (FRowModel.RowCount() < INT32_MAX)
            Cells->RemoveRange(FRowModel.RowCount(), INT32_MAX);
        if (Header > 0)
            for (const TShownGroup& Group : FShown)
                Cells->RemoveRange(Group.FirstRow, Group.FirstRow + Header - 1);
    }
}

int32_t TDetailView::RowCount() const
{
    return Rows().RowCount();
}

bool TDetailView::IsItemRow(int32_t ARow) const
{
    return Rows().IsItemRow(ARow);
}

bool TDetailView::IsHeaderRow(int32_t ARow) const
{
    // A row outside the model has no group, so the group is tested as well as the header flag.
    const TRowInfo Info = GetRowInfo(ARow);
    return Info.Group >= 0 && Info.Header;
}

// Finds the shown group a row belongs to by binary search over the first rows, which ascend. With
// groups starting at 0, 5 and 11, row 7 stops the search at 11 and the entry before it, 5, is the
// answer. The result is null outside the rows, and the pointer holds until the next rebuild.
const TDetailView::TShownGroup* TDetailView::ShownOfRow(int32_t ARow) const
{
    Rows();
    if (ARow < 0 || ARow >= FRowModel.RowCount() || FShown.empty())
        return nullptr;
    const auto It = std::partition_point(FShown.begin(), FShown.end(),
                                         [ARow](const TShownGroup& AGroup) { return AGroup.FirstRow <= ARow; });
    return It == FShown.begin() ? nullptr : &*(It - 1);
}

TDetailView::TRowInfo TDetailView::GetRowInfo(int32_t ARow) const
{
    const TShownGroup* Found = ShownOfRow(ARow);
    if (!Found)
        return {};
    const TShownGroup& Shown = *Found;
    // With 2 header rows and a group that starts at row 5, row 6 has offset 1 and is a header row,
    // while row 8 has offset 3 and is item 1.
    const int32_t Offset = ARow - Shown.FirstRow;
    if (Offset < HeaderRows())
        return TRowInfo{Shown.Group, true, -1};
    const int32_t Item = Offset - HeaderRows();
    if (Item >= Shown.Items)
        return {};
    return TRowInfo{Shown.Group, false, Item};
}

int32_t TDetailView::GroupOfRow(int32_t ARow) const
{
    return GetRowInfo(ARow).Group;
}

int32_t TDetailView::TagOfRow(int32_t ARow) const
{
    const TRowInfo Info = GetRowInfo(ARow);
    // The tags are read from the groups themselves, not from the row model, so the group and the
    // item are checked against the real list sizes. Header rows and rows outside the model give
    // -1.
    if (Info.Item < 0 || !FGroups || Info.Group >= static_cast<int32_t>(FGroups->size()))
        return -1;
    const std::vector<int32_t>& Items = (*FGroups)[static_cast<size_t>(Info.Group)].Items;
    return Info.Item < static_cast<int32_t>(Items.size()) ? Items[static_cast<size_t>(Info.Item)] : -1;
}

// Searches the shown groups in order, one item after another. A tag that occurs in several groups
// gives its first row, and one in a hidden or cut-off part gives -1. The cost grows with the
// number of items, so for many tags AssignTags is the better way.
int32_t TDetailView::RowOfTag(int32_t ATag) const
{
    Rows();
    if (!FGroups)
        return -1;
    for (const TShownGroup& Shown : FShown) {
        const std::vector<int32_t>& Items = (*FGroups)[static_cast<size_t>(Shown.Group)].Items;
        const auto End = Items.begin() + Shown.Items;
        const auto It = std::find(Items.begin(), End, ATag);
        if (It != End)
            return Shown.FirstRow + HeaderRows() + static_cast<int32_t>(It - Items.begin());
    }
    return -1;
}

int32_t TDetailView::LastItemRow() const
{
    const int32_t Count = RowCount();
    return Count > 0 ? Rows().PrevItemRow(Count - 1) : -1;
}

// Finds the row for a step down, or -1 when there is none. A distance above 1 jumps first and then
// goes back to the nearest item: with items in rows 2 to 4 and headers in rows 5 and 6, row 3 with
// distance 3 lands on 6 and gives 4. A start of -1, no focus, works as the place before the first
// row.
int32_t TDetailView::NextItemRowAt(int32_t ARow, int32_t ADistance) const
{
    const int32_t Count = RowCount();
    // RowsPerPage is 0 in a view lower than one row; a page step still has to move by one.
    const int32_t Distance = std::max(ADistance, 1);
    if (ARow >= Count - 1)
        return -1;
    if (Distance == 1)
        return Rows().NextItemRow(ARow + 1);
    // The sum is made in 64 bits, since a row near the end plus the distance can pass the 32-bit
    // range.
    const int32_t Last = static_cast<int32_t>(std::min<int64_t>(int64_t(ARow) + Distance, Count - 1));
    const int32_t Found = Rows().PrevItemRow(Last);
    // Going back may end at or before the start, which would turn a step down into a step up.
    return Found > ARow ? Found : -1;
}

// The mirror of NextItemRowAt: the jump goes up and the search for an item then goes down. From
// row 8 with distance 3 it lands on header row 5 and gives row 7, the first item of that group.
int32_t TDetailView::PrevItemRowAt(int32_t ARow, int32_t ADistance) const
{
    const int32_t Distance = std::max(ADistance, 1);
    if (ARow <= 0)
        return -1;
    if (Distance == 1)
        return Rows().PrevItemRow(ARow - 1);
    const int32_t First = static_cast<int32_t>(std::max<int64_t>(int64_t(ARow) - Distance, 0));
    const int32_t Found = Rows().NextItemRow(First);
    return Found >= 0 && Found < ARow ? Found : -1;
}

int32_t TDetailView::RowsPerPage() const
{
    // Counts whole rows; a row cut off at the bottom edge does not belong to the page.
    return std::max(0, viewport()->height() / cRowHeight);
}

// Replaces the set by the rows of the given tags. Tags without a shown row are dropped without
// notice. With AOnlyLast one row at most joins: that of the tag given last among those that are
// shown.
void TDetailView::AssignTags(TCellSet& ARows, const std::vector<int32_t>& ATags, bool AOnlyLast) const
{
    ARows.Clear();
    Rows();
    if (ATags.empty() || !FGroups)
        return;
    // A single tag needs no map; the search of RowOfTag is enough.
    if (ATags.size() == 1) {
        const int32_t Row = RowOfTag(ATags.front());
        if (Row >= 0)
            ARows.Add(Row);
        return;
    }
    // One map of the wanted tags for the whole write and one walk over the shown items: the first
    // row of each wanted tag joins (single selection: the tag given last).
    TTagIndex Wanted;
    Wanted.Reserve(ATags.size());
    for (size_t I = 0; I < ATags.size(); ++I) {
        // Keeps the last place of a repeated tag. For 5, 9, 5 the map holds 2 for tag 5 and 1 for
        // tag 9, so with single selection tag 5 wins.
        int32_t& Position = Wanted.Insert(ATags[I], 0);
        Position = std::max(Position, static_cast<int32_t>(std::min<size_t>(I, INT32_MAX)));
    }
    constexpr int32_t cTaken = -1;
    int32_t BestPosition = -1;
    int32_t BestRow = -1;
    for (const TShownGroup& Shown : FShown) {
        const std::vector<int32_t>& Items = (*FGroups)[static_cast<size_t>(Shown.Group)].Items;
        const int32_t First = Shown.FirstRow + HeaderRows();
        for (int32_t I = 0; I < Shown.Items; ++I) {
            int32_t* Position = Wanted.Find(Items[static_cast<size_t>(I)]);
            // A tag that already gave a row is passed over, so an item listed in two groups is
            // marked in the first one only.
            if (!Position || *Position == cTaken)
                continue;
            if (!AOnlyLast) {
                ARows.Add(First + I);
            } else if (*Position > BestPosition) {
                // The walk goes by rows, but the order of the given tags decides, so the best
                // place so far is remembered and the row is added after the walk.
                BestPosition = *Position;
                BestRow = First + I;
            }
            *Position = cTaken;
        }
    }
    if (AOnlyLast && BestRow >= 0)
        ARows.Add(BestRow);
}

// Gives the tags in row order, not in the order they were selected or written in.
std::vector<int32_t> TDetailView::TagsOfRows(const TCellSet& ARows) const
{
    std::vector<int32_t> Tags;
    Rows();
    if (!FGroups)
        return Tags;
    // The room set aside in advance is capped at 1 << 24, about 16.8 million entries; a larger set
    // lets the vector grow as it fills.
    Tags.reserve(static_cast<size_t>(std::min<int64_t>(ARows.Count(), 1 << 24)));
    for (const TCellSet::TRun& Run : ARows.Runs()) {
        // 64 bits wide, so that the step past a run ending at the highest 32-bit row still ends
        // the loop.
        int64_t Row = std::max(Run.First, 0);
        while (Row <= Run.Last) {
            const TRowInfo Info = GetRowInfo(static_cast<int32_t>(Row));
            if (Info.Group < 0)
                break;
            // A run can cross header rows; they have no tag and are stepped over.
            if (Info.Item < 0) {
                ++Row;
                continue;
            }
            // The rest of the run inside this group's items, at once.
            const std::vector<int32_t>& Items = (*FGroups)[static_cast<size_t>(Info.Group)].Items;
            // The last row of this group, from the current row and the items still to come: item 1
            // of 4 in row 8 gives 8 + 3 - 1 = 10. This spares a search for each row of a long run.
            const int64_t GroupEnd = Row + (static_cast<int64_t>(Items.size()) - Info.Item) - 1;
            const int64_t End = std::min<int64_t>(Run.Last, GroupEnd);
            for (int64_t I = Info.Item; Row <= End; ++Row, ++I)
                Tags.push_back(Items[static_cast<size_t>(I)]);
        }
    }
    return Tags;
}

// Turns the checked rows into item numbers that do not count header rows. It reads FRowModel
// without calling Rows(), so the caller must have the model up to date.
std::vector<int32_t> TDetailView::CheckedFlat() const
{
    std::vector<int32_t> Flat;
    for (const TCellSet::TRun& Run : FSelection.Checked().Runs())
        for (int64_t Row = Run.First; Row <= Run.Last; ++Row) {
            const int32_t Index = FRowModel.FlatIndex(static_cast<int32_t>(Row));
            if (Index >= 0)
                Flat.push_back(Index);
        }
    return Flat;
}

// The way back from CheckedFlat, to be called when the new rows are built. Numbers that no longer
// have a row are left out.
void TDetailView::RestoreCheckedFlat(const std::vector<int32_t>& AFlat)
{
    std::vector<int32_t> Checked;
    Checked.reserve(AFlat.size());
    for (const int32_t Index : AFlat) {
        const int32_t Row = FRowModel.RowOfFlatIndex(Index);
        if (Row >= 0)
            Checked.push_back(Row);
    }
    FSelection.Checked().Assign(std::move(Checked));
}

void TDetailView::RowModelChanging(const std::function<void()>& AChange)
{
    // Checks are held by row: carried over by item, since the rows are numbered anew.
    Rows();
    // Has to be taken before AChange runs, while the rows still have their old numbers.
    const std::vector<int32_t> Checked = CheckedFlat();
    CancelEdit();
    AChange();
    FSelection.Selected().Clear();
    FSelection.SetFocused(-1);
    // The selection was dropped by the change of an option; marking it as reported means that this
    // alone sends no SelChanged.
    FSelection.MarkReported();
    // Called directly, because nothing has marked the model as old here and Rows() would return
    // the previous numbering.
    RebuildRows();
    RestoreCheckedFlat(Checked);
    UpdateScrollBars();
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Selection, checks, focus
// ---------------------------------------------------------------------------------------------

void TDetailView::NotifySelChanged()
{
    // Asks the selection whether there is something new to report, so the callers can call this
    // after any action, changed or not. The signal goes out first, then the callback.
    if (!FSelection.TakeReport())
        return;
    emit SelChanged();
    if (OnSelChanged)
        OnSelChanged(this);
}

void TDetailView::Realign()
{
    // The rebuild comes first: the bar ranges and the row under the pointer both depend on the new
    // row count.
    Rows();
    UpdateScrollBars();
    RefreshHighlight();
    UpdateLastColumn();
    viewport()->update();
}

void TDetailView::Repaint()
{
    viewport()->update();
    FHeader->viewport()->update();
}

std::vector<int32_t> TDetailView::SelectedItems() const
{
    return TagsOfRows(FSelection.Selected());
}

void TDetailView::SetSelectedItems(const std::vector<int32_t>& ATags)
{
    // With single selection the tag given last is taken.
    AssignTags(FSelection.Selected(), ATags, !Multiselect());
    // An empty list clears the selection but leaves the focus and the scroll position as they are.
    // Otherwise the focus goes to the topmost selected row, whatever the order of the tags; when
    // none of them is shown, it is -1 and nothing scrolls.
    if (!ATags.empty()) {
        FSelection.SetFocused(FSelection.Selected().Empty() ? -1 : FSelection.Selected().First());
        ScrollToRow(FocusedRow(), true);
    }
    // Written by the owner, who knows it: later reports compare with this selection.
    FSelection.MarkReported();
    viewport()->update();
}

void TDetailView::ClearSelection()
{
    FSelection.ClearSelection();
    NotifySelChanged();
    viewport()->update();
}

void TDetailView::SelectAll()
{
    if (!Multiselect())
        return;
    Rows();
    FSelection.SelectAll();
    NotifySelChanged();
    viewport()->update();
}

void TDetailView::SelectFirstItem()
{
    if (!FGroups)
        return;
    // Empty groups are passed over. The choice goes through SetSelectedItems, so it scrolls to the
    // row and sends no SelChanged.
    for (const TFileViewGroup& Group : *FGroups)
        if (!Group.Items.empty()) {
            SetSelectedItems({Group.Items.front()});
            return;
        }
}

void TDetailView::SelectAndFocusRow(int32_t Value)
{
    // A header row or a row outside the model clears both the selection and the focus. In either
    // case the result is marked as reported, so the caller gets no SelChanged for its own action.
    if (IsItemRow(Value)) {
        FSelection.SetFocused(Value);
        FSelection.SelectOnly(Value);
        ScrollToRow(Value, true);
    } else {
        FSelection.Selected().Clear();
        FSelection.SetFocused(-1);
    }
    FSelection.MarkReported();
    viewport()->update();
}

int32_t TDetailView::FocusedFlatIndex() const
{
    Rows();
    return FRowModel.FlatIndex(FocusedRow());
}

bool TDetailView::IsFocused() const
{
    // The in-place editor counts as part of the view. paintEvent asks for hasFocus() alone, so the
    // rows are drawn in their unfocused colours while a cell is edited.
    return hasFocus() || FEdit->hasFocus();
}

std::vector<int32_t> TDetailView::CheckedItems() const
{
    return TagsOfRows(FSelection.Checked());
}

void TDetailView::SetCheckedItems(const std::vector<int32_t>& ATags)
{
    AssignTags(FSelection.Checked(), ATags, false);
    viewport()->update();
}

bool TDetailView::IsChecked(int32_t ATag) const
{
    const int32_t Row = RowOfTag(ATag);
    return Row >= 0 && FSelection.Checked().Contains(Row);
}

void TDetailView::SetChecked(int32_t ATag, bool AValue)
{
    // Sends no CheckedChanged, and neither does SetCheckedItems; that signal comes from
    // ToggleCheck, which serves the mouse and the Space key.
    const int32_t Row = RowOfTag(ATag);
    if (Row < 0)
        return;
    if (AValue)
        FSelection.Checked().Add(Row);
    else
        FSelection.Checked().Remove(Row);
    viewport()->update();
}

void TDetailView::ToggleCheck(int32_t ARow)
{
    if (FSelection.Checked().Contains(ARow))
        FSelection.Checked().Remove(ARow);
    else
        FSelection.Checked().Add(ARow);
    viewport()->update();
    emit CheckedChanged();
    if (OnCheckedChanged)
        OnCheckedChanged(this);
}

// For jumps by page, Home, End and Shift clicks. The row finders give -1 when there is nowhere to
// go, so the view scrolls and reports only after the selection has accepted the move.
void TDetailView::MoveTo(int32_t ATarget, TSelectionShift AShift)
{
    if (!FSelection.MoveFocus(ATarget, AShift))
        return;
    ScrollToRow(ATarget, true);
    NotifySelChanged();
    viewport()->update();
}

// The same course as MoveTo for the Up and Down keys, which have their own rule in the selection.
void TDetailView::StepTo(int32_t ATarget, TSelectionShift AShift)
{
    if (!FSelection.StepFocus(ATarget, AShift))
        return;
    ScrollToRow(ATarget, true);
    NotifySelChanged();
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------------------------

void TDetailView::SetBorder(bool AValue)
{
    FBorder = AValue;
    setLineWidth(AValue ? cPadding : 0);
    UpdateGeometries();
    update();
}

void TDetailView::SetMultiselect(bool AValue)
{
    if (FSelection.SetMultiselect(AValue))
        FSelection.MarkReported();
}

void TDetailView::SetShowGroups(bool AValue)
{
    if (AValue == FShowGroups)
        return;
    RowModelChanging([this, AValue] { FShowGroups = AValue; });
    // The position has not moved, so old and new are equal here. The call is made for its other
    // effects: the first column's caption follows the top group, and the position callback runs.
    // With groups off nothing would follow any more, so the column gets its own caption back.
    if (AValue)
        ViewportChanged(ScrollPosition());
    else
        RestoreFirstCaption();
}

void TDetailView::SetShowEmptyGroups(bool AValue)
{
    if (AValue == FShowEmptyGroups)
        return;
    RowModelChanging([this, AValue] { FShowEmptyGroups = AValue; });
    if (AValue)
        ViewportChanged(ScrollPosition());
}

void TDetailView::SetShowCheckboxes(bool AValue)
{
    FShowCheckboxes = AValue;
    viewport()->update();
}

void TDetailView::SetShowIcons(bool AValue)
{
    FShowIcons = AValue;
    viewport()->update();
}

void TDetailView::SetFirstColumnOffset(float AValue)
{
    FFirstColumnOffset = AValue;
    viewport()->update();
}

void TDetailView::SetShowHeader(bool AValue)
{
    if (AValue == FShowHeader)
        return;
    FShowHeader = AValue;
    UpdateGeometries();
}

void TDetailView::SetColumnClick(bool AValue)
{
    if (AValue == FColumnClick)
        return;
    FColumnClick = AValue;
    FHeader->setSectionsClickable(AValue);
    FHeader->viewport()->update();
}

void TDetailView::SetColumnResize(bool AValue)
{
    if (AValue == FColumnResize)
        return;
    FColumnResize = AValue;
    FHeader->setSectionResizeMode(AValue ? QHeaderView::Interactive : QHeaderView::Fixed);
}

void TDetailView::SetAutoSizeLastColumn(bool AValue)
{
    if (AValue == FAutoSizeLastColumn)
        return;
    FAutoSizeLastColumn = AValue;
    // The last column is fitted before the bar range is worked out from the widths. When the
    // option goes off, UpdateScrollBars brings the horizontal bar back.
    UpdateLastColumn();
    UpdateScrollBars();
}

void TDetailView::SetSortIndex(int32_t AValue)
{
    if (AValue == FSortIndex)
        return;
    FSortIndex = AValue;
    Repaint();
}

void TDetailView::SetSortReverse(int32_t AValue)
{
    FSortReverse = AValue;
    FHeader->viewport()->update();
}

void TDetailView::SetBgColor(uint32_t AColor)
{
    FBgColor = AColor;
    QPalette Palette = viewport()->palette();
    Palette.setColor(QPalette::Base, QColor::fromRgba(AColor));
    Palette.setColor(QPalette::Window, QColor::fromRgba(AColor));
    viewport()->setPalette(Palette);
    // Repaints the frame, which takes the same colour; Repaint covers the rows and the header.
    update();
    Repaint();
}

void TDetailView::ResetFontCanvas(const QFont& AFont)
{
    setFont(AFont);
    viewport()->setFont(AFont);
    FHeader->setFont(AFont);
    Repaint();
}

// ---------------------------------------------------------------------------------------------
// Columns
// ---------------------------------------------------------------------------------------------

TDetailColumn* TDetailView::Column(int32_t AIndex) const
{
    // Null for an index outside the columns. ResizeColumn, RenameColumn, CellRect and EditCell
    // rely on this as their range check.
    return AIndex >= 0 && AIndex < ColumnCount() ? FColumns[static_cast<size_t>(AIndex)].get() : nullptr;
}

// The left edge within the content, before scrolling. The index one past the last column is
// allowed and gives the total width, which is how ColumnsWidth works.
float TDetailView::ColumnLeft(int32_t AIndex) const
{
    float Left = 0;
    for (int32_t I = 0; I < AIndex && I < ColumnCount(); ++I)
        Left += FColumns[static_cast<size_t>(I)]->FWidth;
    return Left;
}

float TDetailView::ColumnsWidth() const
{
    return ColumnLeft(ColumnCount());
}

void TDetailView::UpdateHeaderSections()
{
    // Tells the sectionResized handler that the sizes below come from the view and are not to be
    // read back.
    FSettingSections = true;
    FHeaderModel->setColumnCount(ColumnCount());
    for (int32_t I = 0; I < ColumnCount(); ++I) {
        const TDetailColumn& Column = *FColumns[static_cast<size_t>(I)];
        FHeaderModel->setHeaderData(I, Qt::Horizontal, QString::fromStdString(Column.FHeader));
        // The header works in whole pixels while FWidth keeps its fraction: 80.6 is shown as 81
        // and stays 80.6. A negative width is shown as 0.
        FHeader->resizeSection(I, std::max(0, static_cast<int>(std::lround(Column.FWidth))));
    }
    FSettingSections = false;
    FHeader->setOffset(FScrollX);
    FHeader->viewport()->update();
}

TDetailColumn* TDetailView::AddColumn(float AWidth, Qt::Alignment AHorzAlign, const std::string& AText)
{
    auto Column = std::make_unique<TDetailColumn>();
    Column->FView = this;
    // Taken before the column is added, so it is the place the column is about to get.
    Column->FIndex = ColumnCount();
    Column->FWidth = AWidth;
    // TagFloat is the width last reported; starting equal, it keeps ColumnResized from reporting
    // the new column.
    Column->TagFloat = AWidth;
    // The column's own caption. FHeader is the one shown, which FollowTopGroupCaption may replace
    // by a group's name; TagString is what it returns to.
    Column->TagString = AText;
    Column->FHeader = AText;
    // Vertical bits are dropped, since PaintCell adds its own vertical centring; with no
    // horizontal bit left the column is aligned to the left.
    Column->FHorzAlign = AHorzAlign & Qt::AlignHorizontal_Mask;
    if (!Column->FHorzAlign)
        Column->FHorzAlign = Qt::AlignLeft;
    // Decided once, from the background at this moment: opaque white gives the style's header, any
    // other colour the flat one. A background set later does not change columns that exist
    // already.
    Column->FFlatHeader = FBgColor != 0xFFFFFFFF;
    // The view owns the column, so the plain pointer is taken before ownership moves into the
    // list. It is valid until DeleteColumns.
    TDetailColumn* Result = Column.get();
    FColumns.push_back(std::move(Column));
    UpdateHeaderSections();
    UpdateLastColumn();
    UpdateScrollBars();
    viewport()->update();
    return Result;
}

void TDetailView::DeleteColumns()
{
    CancelEdit();
    while (!FColumns.empty())
        FColumns.pop_back();
    UpdateHeaderSections();
    UpdateScrollBars();
    viewport()->update();
}

void TDetailView::RenameColumn(int32_t AIndex, const std::string& ANewName)
{
    TDetailColumn* Target = Column(AIndex);
    if (!Target)
        return;
    // Both captions are set. If the first column was showing a group's name, the new name stands
    // there until the next change of the scroll position.
    Target->FHeader = ANewName;
    Target->TagString = ANewName;
    FHeaderModel->setHeaderData(AIndex, Qt::Horizontal, QString::fromStdString(ANewName));
    FHeader->viewport()->update();
}

void TDetailView::ResizeColumn(int32_t AIndex, float ANewWidth)
{
    TDetailColumn* Target = Column(AIndex);
    if (!Target)
        return;
    Target->FWidth = ANewWidth;
    // The section sizes set here are kept from the handler, so ColumnResized is called by hand; a
    // drag by the user arrives at the same method through the signal.
    UpdateHeaderSections();
    ColumnResized(Target);
    // ColumnResized leaves early when the width equals the one last reported, so the last column
    // is fitted here as well.
    UpdateLastColumn();
}

void TDetailView::ColumnResized(TDetailColumn* AColumn)
{
    CancelEdit();
    UpdateScrollBars();
    viewport()->update();
    // Compares with the width last reported, so repeated calls with the same width are reported
    // once.
    if (AColumn->FWidth == AColumn->TagFloat)
        return;
    // Stored before the last column is fitted, because that comes back to this method. In a view
    // 300 wide with columns of 100 and 200, widening the first to 120 shrinks the last to 180. The
    // inner call reports column 1 first, its own fitting finds nothing more to do, and then column
    // 0 is reported.
    AColumn->TagFloat = AColumn->FWidth;
    UpdateLastColumn();
    if (OnColumnResized)
        OnColumnResized(AColumn->FIndex, AColumn->FWidth);
}

void TDetailView::UpdateLastColumn()
{
    if (!FAutoSizeLastColumn)
        return;
    if (!FColumns.empty()) {
        TDetailColumn* Last = FColumns.back().get();
        // What the columns before it leave free, or 0 when they already fill the view. Equal
        // widths end the chain of calls between this method and ColumnResized.
        const float Width = std::max(0.0f, static_cast<float>(viewport()->width()) - ColumnLeft(Last->FIndex));
        if (Width != Last->FWidth) {
            Last->FWidth = Width;
            UpdateHeaderSections();
            ColumnResized(Last);
        }
    }
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

// ---------------------------------------------------------------------------------------------
// Geometry and scrolling
// ---------------------------------------------------------------------------------------------

void TDetailView::UpdateGeometries()
{
    // The margin keeps a strip free above the viewport, and the header is laid into it. The
    // viewport's rectangle is therefore read after the margin is set.
    setViewportMargins(0, FShowHeader ? cHeaderHeight : 0, 0, 0);
    const QRect Port = viewport()->geometry();
    FHeader->setGeometry(Port.left(), Port.top() - cHeaderHeight, Port.width(), cHeaderHeight);
    FHeader->setVisible(FShowHeader);
}

int64_t TDetailView::MaxScrollY() const
{
    // Multiplied in 64 bits, as rows times height can pass the 32-bit range. When the rows fit
    // into the view the result is 0.
    return std::max<int64_t>(0, int64_t(RowCount()) * cRowHeight - viewport()->height());
}

void TDetailView::UpdateScrollBars()
{
    const int64_t MaxY = MaxScrollY();
    const int32_t Page = RowsPerPage();
    // Past the bar's 32-bit range the bar counts rows instead of pixels.
    FBarCountsRows = int64_t(RowCount()) * cRowHeight > INT32_MAX;
    // A new range can push the bar's value and send valueChanged, which would be taken for a
    // scroll by the user.
    FApplyingScroll = true;
    QScrollBar* Vertical = verticalScrollBar();
    if (FBarCountsRows) {
        // Rounded up, so that the last value reaches the end. In small numbers, with rows of 20
        // pixels and a MaxY of 1010, this gives 51; 51 x 20 = 1020 is then cut to 1010 by the
        // bar's handler.
        Vertical->setRange(0, static_cast<int>((MaxY + cRowHeight - 1) / cRowHeight));
        Vertical->setSingleStep(1);
        Vertical->setPageStep(std::max(1, Page));
    } else {
        Vertical->setRange(0, static_cast<int>(MaxY));
        Vertical->setSingleStep(cRowHeight);
        // A press on the track pages by whole rows.
        Vertical->setPageStep(std::max(cRowHeight, Page * cRowHeight));
    }
    QScrollBar* Horizontal = horizontalScrollBar();
    const int MaxX = std::max(0, static_cast<int>(std::ceil(ColumnsWidth())) - viewport()->width());
    if (FAutoSizeLastColumn) {
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        Horizontal->setRange(0, 0);
    } else {
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        Horizontal->setRange(0, MaxX);
        Horizontal->setSingleStep(cHorizontalStep);
        Horizontal->setPageStep(std::max(1, viewport()->width()));
    }
    FApplyingScroll = false;
    // Pulls a position that lies past the new ends back into range. The flag is cleared before,
    // because ApplyScroll sets and clears it itself.
    ApplyScroll(std::min(FScrollX, FAutoSizeLastColumn ? 0 : MaxX), std::min(FScrollY, MaxY));
}

// The one place in this code that writes the scroll position. Bars, keys and animation steps all
// end here, so the limits, the header's offset and the notice of the change hold for each of them.
void TDetailView::ApplyScroll(int32_t AX, int64_t AY)
{
    const int32_t MaxX = horizontalScrollBar()->maximum();
    const int32_t X = std::clamp(AX, 0, std::max(MaxX, 0));
    const int64_t Y = std::clamp<int64_t>(AY, 0, MaxScrollY());
    FApplyingScroll = true;
    // The bars are set even when the position stays the same, since UpdateScrollBars may have
    // changed the bar's unit. In row mode the division drops the pixels within a row; FScrollY
    // keeps them.
    verticalScrollBar()->setValue(static_cast<int>(FBarCountsRows ? Y / cRowHeight : Y));
    horizontalScrollBar()->setValue(X);
    FApplyingScroll = false;
    // No repaint, no callback and no cancelled edit without a real move.
    if (X == FScrollX && Y == FScrollY)
        return;
    const QPointF Old = ScrollPosition();
    FScrollX = X;
    FScrollY = Y;
    FHeader->setOffset(FScrollX);
    viewport()->update();
    ViewportChanged(Old);
}

void TDetailView::SetScrollPosition(const QPointF& APosition)
{
    ApplyScroll(static_cast<int32_t>(std::lround(APosition.x())), std::llround(APosition.y()));
}

void TDetailView::ScrollTo(int32_t AX, int64_t AY, bool AAnimated)
{
    // Limited before the animation starts, so that the easing ends at a position that can be
    // reached.
    const int32_t X = std::clamp(AX, 0, std::max(horizontalScrollBar()->maximum(), 0));
    const int64_t Y = std::clamp<int64_t>(AY, 0, MaxScrollY());
    // A running animation would go on writing its own positions over the new one.
    FScrollAnimation->stop();
    // A hidden view, the switch being off or a target already reached leads to a direct move.
    if (AAnimated && GScrollAnimation && isVisible() && (X != FScrollX || Y != FScrollY)) {
        FScrollAnimation->setStartValue(ScrollPosition());
        FScrollAnimation->setEndValue(QPointF(X, static_cast<double>(Y)));
        FScrollAnimation->start();
        return;
    }
    ApplyScroll(X, Y);
}

void TDetailView::scrollContentsBy(int, int)
{
    // Painting starts from the scroll position; nothing to move.
}

int32_t TDetailView::TopRow() const
{
    // A row that shows only its lower part counts: with rows of 20 pixels and a position of 30
    // this is row 1. Without rows it is -1.
    return RowCount() == 0 ? -1 : static_cast<int32_t>(std::min<int64_t>(FScrollY / cRowHeight, RowCount() - 1));
}

QRectF TDetailView::RowRect(int32_t ARow) const
{
    if (ARow < 0 || ARow >= RowCount() || FColumns.empty())
        return {};
    // In viewport coordinates. The difference is taken in 64-bit whole numbers and only then made
    // a double, so large positions lose no pixels.
    return QRectF(-FScrollX, static_cast<double>(int64_t(ARow) * cRowHeight - FScrollY), ColumnsWidth(), cRowHeight);
}

QRectF TDetailView::CellRect(int32_t AColumn, int32_t ARow) const
{
    const TDetailColumn* Target = Column(AColumn);
    if (!Target || ARow < 0 || ARow >= RowCount())
        return {};
    return QRectF(ColumnLeft(AColumn) - FScrollX, static_cast<double>(int64_t(ARow) * cRowHeight - FScrollY),
                  Target->FWidth, cRowHeight);
}

int32_t TDetailView::RowAt(const QPointF& APoint) const
{
    // Without this a point above the viewport would name a row scrolled out of it: y = -5 at
    // position 40, with rows of 20 pixels, would give row 1.
    if (APoint.y() < 0)
        return -1;
    const int64_t Row = static_cast<int64_t>(std::floor((APoint.y() + static_cast<double>(FScrollY)) / cRowHeight));
    return Row < RowCount() ? static_cast<int32_t>(Row) : -1;
}

int32_t TDetailView::ColumnAt(const QPointF& APoint) const
{
    const double X = APoint.x() + FScrollX;
    if (X < 0)
        return -1;
    double Left = 0;
    for (int32_t I = 0; I < ColumnCount(); ++I) {
        const double Width = FColumns[static_cast<size_t>(I)]->FWidth;
        // A column of width 0 cannot be hit, since the point would have to lie left of its own
        // left edge.
        if (X < Left + Width)
            return I;
        Left += Width;
    }
    return -1;
}

bool TDetailView::InRowsArea(const QPointF& APoint) const
{
    // True where rows and columns really are; the space below the last row and right of the last
    // column is outside. The right and bottom edges of the viewport are not tested, so the release
    // handler checks them itself.
    return APoint.x() >= 0 && APoint.y() >= 0 && APoint.x() + FScrollX < ColumnsWidth() &&
           APoint.y() + static_cast<double>(FScrollY) < static_cast<double>(int64_t(RowCount()) * cRowHeight);
}

void TDetailView::ScrollToRow(int32_t ARow, bool AAnimated)
{
    if (FColumns.empty() || ARow < 0 || ARow >= RowCount())
        return;
    // Measured from where a running scroll ends, so that quick steps do not lag behind.
    const int64_t Current = FScrollAnimation->state() == QAbstractAnimation::Running
                                ? std::llround(FScrollAnimation->endValue().toPointF().y())
                                : FScrollY;
    // Moves as little as possible: a row above goes to the top edge, one below to the bottom edge,
    // and a row in full view moves nothing. With rows of 20 pixels, a height of 100 and position
    // 0, row 6 ends at 140 and the view scrolls to 40.
    const int64_t Top = int64_t(ARow) * cRowHeight;
    const int64_t Bottom = Top + cRowHeight;
    const int64_t Height = viewport()->height();
    // Only the vertical position moves: the columns the user scrolled to stay in view.
    if (Current > Top)
        ScrollTo(FScrollX, Top, AAnimated);
    else if (Bottom > Current + Height)
        ScrollTo(FScrollX, Bottom - Height, AAnimated);
}

void TDetailView::ScrollToColumn(int32_t AColumn, bool AAnimated)
{
    const TDetailColumn* Target = Column(AColumn);
    if (!Target || RowCount() == 0)
        return;
    // Rounded outwards, so that a column with a fractional width comes into view completely.
    const int32_t Left = static_cast<int32_t>(std::floor(ColumnLeft(AColumn)));
    const int32_t Right = static_cast<int32_t>(std::ceil(ColumnLeft(AColumn) + Target->FWidth));
    const int32_t Width = viewport()->width();
    if (FScrollX > Left) {
        ScrollTo(Left, FScrollY, AAnimated);
    } else if (Right > FScrollX + Width) {
        // A column wider than the view shows its left part: from 50 to 450 in a view of 300 the
        // right edge would ask for 150, and the smaller value, 50, is taken.
        ScrollTo(std::min(Right - Width, Left), FScrollY, AAnimated);
    }
}

void TDetailView::ScrollToItem(int32_t ATag)
{
    ScrollToRow(RowOfTag(ATag), false);
}

void TDetailView::ScrollToTop()
{
    ScrollTo(0, 0, true);
}

void TDetailView::ViewportChanged(const QPointF& AOld)
{
    // Starting a running timer begins its interval anew. The hover goes away at once, because
    // another row is now under a pointer that has not moved, and RefreshHighlight looks again when
    // the scrolling rests.
    FTimerScrolled->start();
    HideHover();
    // The editor stays at its place in the viewport and does not follow the rows, so a scroll ends
    // the edit.
    CancelEdit();
    FollowTopGroupCaption();
    if (OnViewportPositionChange)
        OnViewportPositionChange(this, AOld, ScrollPosition(), false);
}

void TDetailView::FollowTopGroupCaption()
{
    if (!FShowGroups || FColumns.empty() || !FGroups)
        return;
    TDetailColumn& First = *FColumns.front();
    const TRowInfo Info = GetRowInfo(TopRow());
    std::string Caption = First.TagString;
    // At the very top, where the first group's header can be seen, the column keeps its own
    // caption. From that group's items on it shows the name of the group the top row belongs to,
    // the headers of later groups included.
    if (Info.Group >= 0 && !(Info.Header && !FShown.empty() && Info.Group == FShown.front().Group))
        Caption = (*FGroups)[static_cast<size_t>(Info.Group)].Text;
    if (Caption == First.FHeader)
        return;
    // FHeader alone changes. PaintHeaderSection reads it, so the header model needs no update, and
    // TagString keeps the way back.
    First.FHeader = Caption;
    FHeader->viewport()->update();
}

void TDetailView::RestoreFirstCaption()
{
    if (FColumns.empty())
        return;
    FColumns.front()->FHeader = FColumns.front()->TagString;
    FHeader->viewport()->update();
}

void TDetailView::resizeEvent(QResizeEvent* AEvent)
{
    QAbstractScrollArea::resizeEvent(AEvent);
    UpdateGeometries();
}

bool TDetailView::viewportEvent(QEvent* AEvent)
{
    switch (AEvent->type()) {
    case QEvent::Resize:
        // Showing or hiding a scroll bar resizes the viewport again from inside this; two levels
        // settle it.
        if (FLayoutDepth < 2) {
            // Setting the margins or the bars can resize the viewport while this runs; the counter
            // lets that nested event through once and stops the next.
            ++FLayoutDepth;
            // The order matters: the header follows the new width, the last column takes what is
            // left, and the bars are computed from the final column widths.
            UpdateGeometries();
            CancelEdit();
            UpdateLastColumn();
            UpdateScrollBars();
            --FLayoutDepth;
        }
        break;
    case QEvent::Leave:
        HideHover();
        break;
    default:
        break;
    }
    return QAbstractScrollArea::viewportEvent(AEvent);
}

// ---------------------------------------------------------------------------------------------
// In-place editing
// ---------------------------------------------------------------------------------------------

void TDetailView::EditCell(int32_t AColumn)
{
    if (FSelection.Selected().Empty() || !Column(AColumn))
        return;
    // The edit goes to the topmost selected row, not to the focused one.
    const int32_t Row = FSelection.Selected().First();
    // Scrolling cancels an edit, so both scrolls come first and without animation; the cell's
    // rectangle below is then final.
    ScrollToColumn(AColumn, false);
    ScrollToRow(Row, false);
    QRectF Rect = CellRect(AColumn, Row);
    // The editor ends at the right edge of the view when the column goes on past it. If nothing is
    // left after the indent, no edit starts.
    Rect.setRight(std::min<qreal>(Rect.right(), viewport()->width()));
    Rect.setLeft(Rect.left() + (FShowIcons && AColumn == 0 ? cEditorLeftWithIcon : cEditorLeft));
    if (Rect.isEmpty())
        return;
    // From here on PaintCell leaves out this cell's text and PaintRow the row's selection, so
    // neither shows around the editor.
    FEditingCol = AColumn;
    FEditingRow = Row;
    FEdit->clear();
    // Without a data callback the editor opens empty.
    if (IsItemRow(Row) && OnGetData) {
        bool Bold = false;
        FEdit->setText(CellText(TagOfRow(Row), AColumn, Bold));
    }
    viewport()->update();
    FEdit->setGeometry(Rect.toAlignedRect());
    FEdit->raise();
    FEdit->show();
    FEdit->setFocus(Qt::OtherFocusReason);
}

void TDetailView::FinishEdit()
{
    if (FEditingRow < 0)
        return;
    // Text and cell are copied before CancelEdit clears them. The callback comes last, with the
    // edit closed, so it can change the items or start another edit.
    const std::string Text = FEdit->text().toStdString();
    const int32_t Col = FEditingCol;
    const int32_t Row = FEditingRow;
    CancelEdit();
    if (OnEditingDone)
        OnEditingDone(Col, Row, Text);
}

void TDetailView::CancelEdit()
{
    // Moving the focus and hiding the editor both cause a FocusOut, which calls this method again
    // through eventFilter; the flag stops that. isHidden() is false for an editor that is merely
    // covered by a hidden view, so such an edit is cancelled as well.
    if (FCancelling || (FEdit->isHidden() && FEditingRow < 0))
        return;
    FCancelling = true;
    FEditingCol = -1;
    FEditingRow = -1;
    // The focus is handed to the view before the editor is hidden; otherwise Qt would choose the
    // next widget itself.
    if (FEdit->hasFocus())
        setFocus(Qt::OtherFocusReason);
    FEdit->hide();
    FEdit->clear();
    FCancelling = false;
    viewport()->update();
}

bool TDetailView::EditClickPending() const
{
    return FTimerEditClick->isActive();
}

bool TDetailView::eventFilter(QObject* AWatched, QEvent* AEvent)
{
    if (AWatched == FEdit) {
        if (AEvent->type() == QEvent::KeyPress) {
            const int Key = static_cast<QKeyEvent*>(AEvent)->key();
            if (Key == Qt::Key_Return || Key == Qt::Key_Enter) {
                // Returning true keeps the key from the editor and from a dialog's default button.
                FinishEdit();
                return true;
            }
            if (Key == Qt::Key_Escape) {
                CancelEdit();
                return true;
            }
        } else if (AEvent->type() == QEvent::FocusOut) {
            // Leaving the editor drops the typed text; Return or Enter is needed to keep it.
            CancelEdit();
        }
    }
    return QAbstractScrollArea::eventFilter(AWatched, AEvent);
}

// ---------------------------------------------------------------------------------------------
// Keyboard
// ---------------------------------------------------------------------------------------------

void TDetailView::keyPressEvent(QKeyEvent* AEvent)
{
    const Qt::KeyboardModifiers Modifiers = AEvent->modifiers();
    const TSelectionShift Shift = ShiftOf(Modifiers);
    const QString Text = AEvent->text();
    char32_t KeyChar = 0;
    if (!Text.isEmpty()) {
        // Whole code points, so that a character made of two UTF-16 units arrives as one. Control
        // codes are left out: Ctrl+A carries U+0001 as its text and gives 0 here.
        const QList<uint> CodePoints = Text.toUcs4();
        if (!CodePoints.isEmpty() && CodePoints.front() >= 0x20 && CodePoints.front() != 0x7F)
            KeyChar = CodePoints.front();
    }
    int32_t Key = AEvent->key();
    bool Consumed = false;
    // Combinations with Alt do nothing in the view itself but still reach OnKeyDown.
    if (!Modifiers.testFlag(Qt::AltModifier)) {
        const int32_t Focused = FocusedRow();
        const bool Space = Key == Qt::Key_Space || (Key == 0 && KeyChar == U' ');
        if (Space) {
            const bool FocusedSelected = Focused >= 0 && FSelection.Selected().Contains(Focused);
            // Space toggles the check of a focused row that is selected. On a focused row that is
            // not selected it first selects the row, and with Ctrl it takes a selected row out of
            // the selection.
            if (FShowCheckboxes && FocusedSelected && !Shift.Ctrl) {
                ToggleCheck(Focused);
            } else if (FocusedSelected && Shift.Ctrl) {
                FSelection.Unselect(Focused);
                NotifySelChanged();
            } else {
                if (Focused < 0)
                    FSelection.SetFocused(FirstItemRow());
                FSelection.Select(FocusedRow());
                NotifySelChanged();
            }
            viewport()->update();
            Consumed = true;
        } else {
            // Assumed for the keys listed; the default case and the letter keys without plain Ctrl
            // take it back.
            Consumed = true;
            switch (Key) {
            case Qt::Key_PageUp:
                MoveTo(PrevItemRowAt(Focused, RowsPerPage()), Shift);
                break;
            case Qt::Key_PageDown:
                MoveTo(NextItemRowAt(Focused, RowsPerPage()), Shift);
                break;
            case Qt::Key_End:
                MoveTo(LastItemRow(), Shift);
                break;
            case Qt::Key_Home:
                MoveTo(FirstItemRow(), Shift);
                break;
            case Qt::Key_Left:
                // ScrollTo brings the target into range, so no check for the edges is needed here.
                ScrollTo(FScrollX - horizontalScrollBar()->singleStep(), FScrollY, true);
                break;
            case Qt::Key_Right:
                ScrollTo(FScrollX + horizontalScrollBar()->singleStep(), FScrollY, true);
                break;
            case Qt::Key_Up:
                StepTo(PrevItemRowAt(Focused, 1), Shift);
                break;
            case Qt::Key_Down:
                StepTo(NextItemRowAt(Focused, 1), Shift);
                break;
            case Qt::Key_A:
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
    // A key the view has used is passed to the callback as 0, so that it is not acted on twice;
    // the character is still passed.
    if (Consumed)
        Key = 0;
    if (OnKeyDown)
        OnKeyDown(this, Key, KeyChar, Modifiers);
    // Key is looked at again after the callback. An event that is not accepted goes on to the
    // parent widget.
    if (Consumed || Key == 0)
        AEvent->accept();
    else
        AEvent->ignore();
}

// ---------------------------------------------------------------------------------------------
// Mouse
// ---------------------------------------------------------------------------------------------

float TDetailView::EffectiveFirstColumnOffset() const
{
    if (FColumns.empty())
        return FFirstColumnOffset;
    // Limited to the first column, so that a large indent cannot start the row's background or its
    // hover inside the second one.
    return std::min(FFirstColumnOffset, FColumns.front()->FWidth);
}

bool TDetailView::InCheckBoxHit(int32_t ARow, const QPointF& APoint) const
{
    // The square as the hit test takes it: from the first column's own left edge, without the
    // inset and the indent of the painting, grown by 2 on every side.
    const QRectF Cell = CellRect(0, ARow);
    if (Cell.isEmpty())
        return false;
    const QRectF Box(Cell.left() + cCheckboxLeft, Cell.top() + (Cell.height() - cCheckboxSize) / 2, cCheckboxSize,
                     cCheckboxSize);
    return Box.adjusted(-2, -2, 2, 2).contains(APoint);
}

void TDetailView::mousePressEvent(QMouseEvent* AEvent)
{
    // Both flags belong to one press and its release, so they are reset before any way out of this
    // method.
    FCanEdit = false;
    FReleaseOfDoubleClick = false;
    setFocus(Qt::MouseFocusReason);
    AEvent->accept();
    if (!FPointer.Accepts(ButtonOf(AEvent->button())))
        return;
    const QPointF Point = AEvent->position();
    const TSelectionShift Shift = ShiftOf(AEvent->modifiers());
    // Shift and Ctrl together are treated like a click without modifiers.
    const bool OneModifier = Shift.Shift != Shift.Ctrl;
    if (!InRowsArea(Point)) {
        // A plain press on empty ground clears the selection; one with Shift or Ctrl alone leaves
        // it.
        if (!OneModifier) {
            FSelection.Selected().Clear();
            NotifySelChanged();
        }
        viewport()->update();
        return;
    }
    const int32_t Row = RowAt(Point);
    const TRowInfo Info = GetRowInfo(Row);
    // A press on the check box changes neither selection nor focus. It returns before Arm, so no
    // drag can start from it.
    if (FShowCheckboxes && Info.Item >= 0 && InCheckBoxHit(Row, Point)) {
        ToggleCheck(Row);
        return;
    }
    FPointer.Arm(Point.x(), Point.y());
    int32_t Focus = Row;
    if (Info.Header) {
        if (!OneModifier)
            FSelection.Selected().Clear();
        // A press on the header's own parts selects the items of its group, with Shift or Ctrl
        // alone in addition to what is selected. The focus goes to the group's first item, or to
        // none when the group is empty, as a header row cannot hold it.
        const TShownGroup* Shown = ShownOfRow(Row);
        const TFileViewGroup& Group = (*FGroups)[static_cast<size_t>(Info.Group)];
        const bool HasItems = Shown && Shown->Items > 0;
        const int32_t FirstItem = HasItems ? Shown->FirstRow + HeaderRows() : -1;
        if (HasItems &&
            GroupHeaderContains(QRectF(viewport()->rect()), Point, QString::fromStdString(Group.Text), font()))
            FSelection.SelectRange(FirstItem, FirstItem + Shown->Items - 1);
        NotifySelChanged();
        Focus = FirstItem;
    } else if (Shift.Shift && !Shift.Ctrl) {
        MoveTo(Row, Shift);
    } else if (Shift.Ctrl && !Shift.Shift) {
        FSelection.Toggle(Row);
        ScrollToRow(Row, true);
        NotifySelChanged();
    } else {
        const TCellSet& Selected = FSelection.Selected();
        // Read before the selection changes: a click may start an edit only when the row was
        // already the single selected one. The first click on a row selects it, the next one
        // edits.
        FCanEdit = Selected.Count() == 1 && Selected.Contains(Row);
        // A press on a selected row keeps the other selected rows, since it may be the start of a
        // drag. If no drag follows, the release reduces the selection to this row.
        if (!Selected.Contains(Row)) {
            FSelection.SelectOnly(Row);
            ScrollToRow(Row, true);
        }
        NotifySelChanged();
    }
    FSelection.SetFocused(Focus);
    viewport()->update();
}

QWidget* TDetailView::DestinationAt(const QPointF& AGlobalPoint) const
{
    // The first visible control in list order under the point; null when there is none.
    for (QWidget* Control : FDragDestControls)
        if (Control && Control->isVisible() && Control->rect().contains(Control->mapFromGlobal(AGlobalPoint).toPoint()))
            return Control;
    return nullptr;
}

void TDetailView::mouseMoveEvent(QMouseEvent* AEvent)
{
    const QPointF Point = AEvent->position();
    // A drag needs at least one destination, a move past the threshold and a selected row under
    // the pointer; otherwise the move only updates the hover.
    if (!FDragDestControls.empty() && FPointer.LeavesThreshold(Point.x(), Point.y())) {
        const int32_t Row = RowAt(Point);
        if (viewport()->rect().contains(Point.toPoint()) && Row >= 0 && FSelection.Selected().Contains(Row)) {
            FPointer.StartDrag();
            ::SetCursor(crNo);
            HideHover();
            return;
        }
    }
    if (FPointer.IsDragging()) {
        const bool OverDestination = DestinationAt(AEvent->globalPosition()) != nullptr;
        const TCursor Cursor = ::GetCursor();
        // Switches between the two drag cursors and leaves any other cursor alone.
        if (OverDestination && Cursor == crNo)
            ::SetCursor(crDrag);
        else if (!OverDestination && Cursor == crDrag)
            ::SetCursor(crNo);
        return;
    }
    UpdateHover(Point);
}

void TDetailView::mouseReleaseEvent(QMouseEvent* AEvent)
{
    AEvent->accept();
    FPointer.Disarm();
    // Read and cleared before the drag's early return, so that it cannot carry over to a later
    // release.
    const bool OfDoubleClick = FReleaseOfDoubleClick;
    FReleaseOfDoubleClick = false;
    // A release that ends a drag is no click: it does not touch the selection, start an edit or
    // call OnClick. The drop is reported only over a destination.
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
    if (FPointer.Accepts(ButtonOf(AEvent->button())) && Shift.Shift == Shift.Ctrl && Inside && InRowsArea(Point)) {
        const int32_t Row = RowAt(Point);
        const bool OnCheckBox = FShowCheckboxes && InCheckBoxHit(Row, Point);
        // Makes up for the press, which left a selection of several rows as it was.
        if (IsItemRow(Row) && !OnCheckBox && FSelection.Selected().Contains(Row)) {
            FSelection.SelectOnly(Row);
            ScrollToRow(Row, true);
            NotifySelChanged();
            FSelection.SetFocused(Row);
            viewport()->update();
        }
    }
    if (OfDoubleClick) {
        // This release belongs to the second press of a double click, so a waiting edit must not
        // start.
        FTimerEditClick->stop();
    } else if (FCanEdit && OnEditClick && AEvent->button() == Qt::LeftButton) {
        const int32_t Row = RowAt(Point);
        const int32_t Col = ColumnAt(Point);
        if (Inside && Row >= 0 && Col >= 0 && FSelection.Selected().Contains(Row)) {
            // Cell and row are kept as numbers until the timer fires, which is why ContentChanged
            // stops it.
            FEditClickCol = Col;
            FEditClickRow = Row;
            FTimerEditClick->start();
        }
    }
    if (Inside && AEvent->button() == Qt::LeftButton && OnClick)
        OnClick(this);
}

void TDetailView::mouseDoubleClickEvent(QMouseEvent* AEvent)
{
    // The second press of a double click: the double click itself, and then nothing for 200 ms.
    AEvent->accept();
    if (AEvent->button() != Qt::LeftButton)
        return;
    FTimerEditClick->stop();
    // Qt sends this event in place of a second press, so mousePressEvent has not reset the flags.
    FCanEdit = false;
    FReleaseOfDoubleClick = true;
    if (OnDblClick)
        OnDblClick(this);
    FPointer.DoubleClicked();
}

void TDetailView::contextMenuEvent(QContextMenuEvent* AEvent)
{
    if (FPopupMenu) {
        FPopupMenu->popup(AEvent->globalPos());
        AEvent->accept();
    } else {
        // Without a menu of its own the view lets the parent widget answer.
        AEvent->ignore();
    }
}

void TDetailView::focusInEvent(QFocusEvent* AEvent)
{
    QAbstractScrollArea::focusInEvent(AEvent);
    // The selection colours and the focus frame depend on the focus, so the rows are drawn again;
    // focusOutEvent does the same.
    viewport()->update();
}

void TDetailView::focusOutEvent(QFocusEvent* AEvent)
{
    QAbstractScrollArea::focusOutEvent(AEvent);
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Hover
// ---------------------------------------------------------------------------------------------

void TDetailView::UpdateHover(const QPointF& APoint)
{
    if (FPointer.IsDragging())
        return;
    int32_t Row = -1;
    if (viewport()->rect().contains(APoint.toPoint())) {
        Row = RowAt(APoint);
        // Group headers are not highlighted.
        if (!IsItemRow(Row))
            Row = -1;
    }
    // Mouse moves within one row cause no repaint.
    if (Row == FHighlightedRow)
        return;
    FHighlightedRow = Row;
    viewport()->update();
}

void TDetailView::HideHover()
{
    if (FHighlightedRow < 0)
        return;
    FHighlightedRow = -1;
    viewport()->update();
}

void TDetailView::RefreshHighlight()
{
    // Looks up the pointer itself, because Qt sends no move event when the rows change or scroll
    // under a pointer at rest.
    if (viewport()->underMouse())
        UpdateHover(viewport()->mapFromGlobal(QCursor::pos()));
    else
        HideHover();
}

// ---------------------------------------------------------------------------------------------
// Painting
// ---------------------------------------------------------------------------------------------

bool TDetailView::event(QEvent* AEvent)
{
    switch (AEvent->type()) {
    // Paint events of the frame come here, those of the viewport go to paintEvent. Returning
    // without the base class keeps QFrame from drawing its own thick frame over the padding.
    case QEvent::Paint: {
        // The frame around the header and the rows: the background, with a one-pixel line while
        // the border is on.
        QPainter Painter(this);
        Painter.fillRect(rect(), QColor::fromRgba(FBgColor));
        if (FBorder) {
            Painter.setPen(QPen(QColor::fromRgba(cBorderColor), 0));
            // Half a pixel inwards, so that the line runs through the middle of the outermost
            // pixels and is not cut off.
            Painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        }
        return true;
    }
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
        // Empty pictures make MakeCheckPictures draw them anew, in the new style, at the next
        // painting.
        FBitmapChecked = QPixmap();
        FBitmapUnchecked = QPixmap();
        break;
    case QEvent::Hide:
        CancelEdit();
        break;
    default:
        break;
    }
    return QAbstractScrollArea::event(AEvent);
}

void TDetailView::MakeCheckPictures()
{
    // Both pictures are made together, so one test stands for the two.
    if (!FBitmapChecked.isNull())
        return;
    // Drawn at the screen's own resolution: with a ratio of 2 a 13 x 13 box becomes 26 x 26
    // pixels. As the picture knows its ratio, the code below still works in 13 x 13.
    const qreal Ratio = devicePixelRatioF();
    for (const bool Checked : {true, false}) {
        QPixmap Picture(QSize(cCheckboxSize, cCheckboxSize) * Ratio);
        Picture.setDevicePixelRatio(Ratio);
        Picture.fill(Qt::transparent);
        QPainter Painter(&Picture);
        QStyleOptionButton Option;
        Option.initFrom(this);
        Option.rect = QRect(0, 0, cCheckboxSize, cCheckboxSize);
        Option.state = QStyle::State_Enabled | (Checked ? QStyle::State_On : QStyle::State_Off);
        style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &Option, &Painter, this);
        // The painter has to let go of the picture before it is copied into the member.
        Painter.end();
        (Checked ? FBitmapChecked : FBitmapUnchecked) = Picture;
    }
}

QString TDetailView::CellText(int32_t ATag, int32_t AColumn, bool& ABold) const
{
    ABold = false;
    if (!OnGetData)
        return {};
    // Called while painting, and Qt does not support exceptions passing through its event
    // handling. A failed callback gives an empty text.
    try {
        return QString::fromStdString(OnGetData(ATag, AColumn, ABold));
    } catch (...) {
        return {};
    }
}

QPixmap TDetailView::ItemPicture(int32_t ATag, bool AHeader) const
{
    try {
        if (OnGetImage) {
            QPixmap Picture = OnGetImage(ATag, AHeader);
            // An empty picture for an item falls through to the system icon by index; for the
            // header it is the final answer.
            if (!Picture.isNull() || AHeader)
                return Picture;
        }
        if (AHeader || !OnGetImageIndex || !SystemIcons)
            return {};
        const int32_t Index = OnGetImageIndex(ATag);
        return Index >= 0 ? SystemIcons->GetBitmap(Index, cIconSize) : QPixmap();
    } catch (...) {
        return {};
    }
}

void TDetailView::PaintCell(QPainter& APainter, int32_t AColumn, int32_t ARow, int32_t ATag, bool AItem, bool ASelected,
                            bool AFocused)
{
    const QRectF Cell = CellRect(AColumn, ARow);
    APainter.save();
    APainter.setClipRect(Cell, Qt::IntersectClip);
    // Room is what is still free for the text. Indent, check box and icon each move its left edge
    // to the right, in this order.
    QRectF Room = Cell.adjusted(cCellInset, cCellInset, -cCellInset, -cCellInset);
    const bool Item = AItem;
    if (AColumn == 0) {
        Room.setLeft(Room.left() + EffectiveFirstColumnOffset());
        if (FShowCheckboxes && Item) {
            MakeCheckPictures();
            const QPixmap& Picture = FSelection.Checked().Contains(ARow) ? FBitmapChecked : FBitmapUnchecked;
            const QRectF Box(Room.left() + cCheckboxLeft, Room.top() + (Room.height() - cCheckboxSize) / 2,
                             cCheckboxSize, cCheckboxSize);
            if (!Picture.isNull())
                APainter.drawPixmap(Box, Picture, QRectF(QPointF(0, 0), Picture.size()));
            Room.setLeft(Room.left() + cCheckboxRoom);
        }
        if (FShowIcons && Item) {
            const QPixmap Icon = ItemPicture(ATag, false);
            if (!Icon.isNull()) {
                const QRectF Box(Room.left() + cIconLeft, Room.top() + (Room.height() - cIconSize) / 2, cIconSize,
                                 cIconSize);
                APainter.drawPixmap(Box, Icon, QRectF(QPointF(0, 0), Icon.size()));
            }
            // Moved even when the item has no picture, so that the captions of the rows stay in
            // line.
            Room.setLeft(Room.left() + cIconRoom);
        }
    }
    // The cell being edited shows no text, as the editor lies over it. Header rows come through
    // here too and get neither text nor pictures.
    if (Item && !(AColumn == FEditingCol && ARow == FEditingRow) && Room.width() > 0) {
        bool Bold = false;
        const QString Text = CellText(ATag, AColumn, Bold);
        if (!Text.isEmpty()) {
            QFont Font = font();
            Font.setBold(Bold);
            APainter.setFont(Font);
            QRgb Colour = cSecondaryTextColor;
            if (AColumn == 0)
                Colour = ASelected && !AFocused ? cTextUnfocusedColor : cTextColor;
            APainter.setPen(QColor::fromRgba(Colour));
            // Measured with the same font, bold or not, that draws the text; otherwise the cut
            // would be in the wrong place.
            const QString Shown = QFontMetricsF(Font).elidedText(Text, Qt::ElideRight, Room.width());
            const Qt::Alignment Align = FColumns[static_cast<size_t>(AColumn)]->FHorzAlign | Qt::AlignVCenter;
            APainter.drawText(Room, static_cast<int>(Align | Qt::TextSingleLine), Shown);
        }
    }
    APainter.restore();
}

void TDetailView::PaintRow(QPainter& APainter, int32_t ARow, bool AFocused, int32_t AFirstCol, int32_t ALastCol)
{
    const QRectF Row = RowRect(ARow);
    const TCellSet& Selected = FSelection.Selected();
    const bool IsSelected = Selected.Contains(ARow);
    const float Offset = EffectiveFirstColumnOffset();
    // One device pixel in logical units, 0.5 on a screen with a ratio of 2, for lines that stay
    // thin at any scale.
    const qreal Pixel = 1 / APainter.device()->devicePixelRatioF();
    if (IsSelected && ARow != FEditingRow) {
        // Neighbouring selected rows form one block: of rows 3, 4 and 5, row 3 is rounded at the
        // top, row 5 at the bottom and row 4 not at all.
        const bool PreviousSelected = ARow > 0 && Selected.Contains(ARow - 1);
        const bool NextSelected = ARow < INT32_MAX && Selected.Contains(ARow + 1);
        const QRectF Back = Row.adjusted(Offset, 0, 0, 0);
        APainter.setPen(Qt::NoPen);
        APainter.setBrush(QColor::fromRgba(AFocused ? cSelectColor : cSelectUnfocusedColor));
        APainter.drawPath(RowBackground(Back, !PreviousSelected, !NextSelected));
        const int32_t Focus = FocusedRow();
        // A thin line parts two selected rows. It is left out where it would touch the focus frame
        // of this row or of the one above.
        if (PreviousSelected && !(AFocused && (ARow - 1 == Focus || ARow == Focus)))
            APainter.fillRect(QRectF(Back.left() + 3, Back.top(), Back.width() - 6, Pixel),
                              QColor::fromRgba(AFocused ? cSeparatorColor : cSeparatorUnfocusedColor));
    }
    const TRowInfo Info = GetRowInfo(ARow);
    const bool Item = Info.Item >= 0;
    const int32_t Tag = Item ? TagOfRow(ARow) : -1;
    const TGridDrawStates State = (IsSelected ? gdSelected : 0) | (AFocused && ARow == FocusedRow() ? gdFocused : 0);
    for (int32_t Col = AFirstCol; Col <= ALastCol; ++Col) {
        PaintCell(APainter, Col, ARow, Tag, Item, IsSelected, AFocused);
        // Called after the cell's own painting, so the callback draws on top. It is called for
        // header rows as well.
        if (OnDrawCell)
            OnDrawCell(this, APainter, CellRect(Col, ARow), Col, ARow, State);
    }
    // Drawn after the cells, so that none of them covers the frame.
    if (AFocused && ARow == FocusedRow()) {
        APainter.setPen(QPen(QColor::fromRgba(cFocusFrameColor), Pixel));
        APainter.setBrush(Qt::NoBrush);
        APainter.drawRoundedRect(
            Row.adjusted(Offset, 0, 0, 0).adjusted(Pixel * 1.5, Pixel * 1.5, -Pixel * 1.5, -Pixel * 1.5), 2, 2);
    }
}

void TDetailView::paintEvent(QPaintEvent*)
{
    QPainter Painter(viewport());
    // Fills the whole viewport first, as the opaque attribute set in the constructor requires,
    // even when there are no columns or rows.
    Painter.fillRect(viewport()->rect(), QColor::fromRgba(FBgColor));
    if (FColumns.empty() || RowCount() == 0)
        return;
    Painter.setRenderHint(QPainter::Antialiasing, true);
    Painter.setFont(font());
    const int Width = viewport()->width();
    const int Height = viewport()->height();
    // The visible columns.
    int32_t FirstCol = -1;
    int32_t LastCol = -1;
    float Left = 0;
    for (int32_t Col = 0; Col < ColumnCount(); ++Col) {
        const float Right = Left + FColumns[static_cast<size_t>(Col)]->FWidth;
        // Columns that share at least a part of a pixel with the view; being side by side, they
        // form one range from first to last.
        if (Right > FScrollX && Left < FScrollX + Width) {
            if (FirstCol < 0)
                FirstCol = Col;
            LastCol = Col;
        }
        Left = Right;
    }
    const int32_t TopRowIndex = TopRow();
    // The row of the lowest visible pixel: at position 30 with a height of 100 and rows of 20
    // pixels, (30 + 99) / 20 gives row 6. The result is limited to the last row.
    const int32_t BottomRow = static_cast<int32_t>(
        std::min<int64_t>((FScrollY + std::max(Height, 1) - 1) / cRowHeight, int64_t(RowCount()) - 1));
    // The group headers that meet the rows shown.
    if (FShowGroups && FGroups) {
        // Finds the first group whose header is not wholly above the top row. A header of 2 rows
        // starting at row 5 is skipped when the top row is 7 and kept when it is 6, because its
        // second row still shows.
        const auto Start = std::partition_point(FShown.begin(), FShown.end(), [TopRowIndex](const TShownGroup& AGroup) {
            return AGroup.FirstRow + cGroupHeaderRows <= TopRowIndex;
        });
        for (auto It = Start; It != FShown.end() && It->FirstRow <= BottomRow; ++It) {
            // The header is drawn as one picture over its rows and may begin above the viewport.
            // It reaches at least to the right edge of the view when the columns are narrower.
            const QRectF Header(-FScrollX, static_cast<double>(int64_t(It->FirstRow) * cRowHeight - FScrollY),
                                std::max<double>(Width, ColumnsWidth()), cGroupHeaderRows * cRowHeight);
            if (!Header.intersects(QRectF(viewport()->rect())))
                continue;
            DrawGroupHeader(Painter, Header, QString::fromStdString((*FGroups)[static_cast<size_t>(It->Group)].Text),
                            QColor::fromRgba(FBgColor), font());
        }
    }
    // The hover under the rows' contents, so that their texts stay crisp.
    if (FHighlightedRow >= 0 && FHighlightedRow < RowCount() && !FPointer.IsDragging()) {
        const float Offset = EffectiveFirstColumnOffset();
        const double Top = static_cast<double>(int64_t(FHighlightedRow) * cRowHeight - FScrollY);
        // Starts at the indent and reaches the right end of the columns or of the view, whichever
        // lies further; one pixel is left free above and below.
        const QRectF Highlight(Offset - FScrollX, Top + 1, std::max<double>(Width + FScrollX, ColumnsWidth()) - Offset,
                               cRowHeight - 2);
        Painter.setPen(Qt::NoPen);
        Painter.setBrush(QColor::fromRgba(cHighlightColor));
        Painter.drawRoundedRect(Highlight, 2, 2);
    }
    const bool Focused = hasFocus();
    if (FirstCol >= 0)
        for (int32_t Row = std::max(TopRowIndex, 0); Row <= BottomRow; ++Row)
            PaintRow(Painter, Row, Focused, FirstCol, LastCol);
}

void TDetailView::PaintHeaderSection(QPainter& APainter, const QRect& ARect, int32_t AIndex) const
{
    const TDetailColumn* Target = Column(AIndex);
    if (!Target)
        return;
    APainter.save();
    APainter.setClipRect(ARect, Qt::IntersectClip);
    if (Target->FFlatHeader) {
        APainter.fillRect(ARect, QColor::fromRgba(FBgColor));
        APainter.fillRect(QRect(ARect.right(), ARect.top(), 1, ARect.height()), QColor::fromRgba(cHeaderLineColor));
        APainter.fillRect(QRect(ARect.left(), ARect.bottom(), ARect.width(), 1), QColor::fromRgba(cHeaderBottomColor));
    } else {
        QStyleOptionHeader Option;
        Option.initFrom(FHeader);
        Option.rect = ARect;
        Option.section = AIndex;
        Option.orientation = Qt::Horizontal;
        Option.sortIndicator = QStyleOptionHeader::None;
        // One position for all sections, so the style draws them alike, without special ends for
        // the first and the last.
        Option.position = QStyleOptionHeader::Middle;
        FHeader->style()->drawControl(QStyle::CE_HeaderSection, &Option, &APainter, FHeader);
    }
    const QRectF Caption = QRectF(ARect).adjusted(5, 1, -5, -1);
    APainter.setFont(FHeader->font());
    APainter.setPen(QColor::fromRgba(cHeaderTextColor));
    const QString Text = QFontMetricsF(FHeader->font())
                             .elidedText(QString::fromStdString(Target->FHeader), Qt::ElideRight, Caption.width());
    APainter.drawText(Caption, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, Text);
    if (AIndex == 0) {
        // The header has no item, so the picture is asked for with tag -1 and the header flag.
        const QPixmap Picture = ItemPicture(-1, true);
        if (!Picture.isNull())
            APainter.drawPixmap(QRectF(ARect.left() + cIconLeft, ARect.top() + (ARect.height() - cIconSize) / 2.0,
                                       cIconSize, cIconSize),
                                Picture, QRectF(QPointF(0, 0), Picture.size()));
    }
    if (FColumnClick && AIndex == FSortIndex) {
        // Two one-pixel lines from an apex at the centre: up for ascending, down for descending.
        const qreal Pixel = 1 / APainter.device()->devicePixelRatioF();
        // Snapped to the middle of a device pixel; together with antialiasing switched off this
        // keeps both lines sharp and equally long.
        const qreal Centre = std::floor(ARect.left() + ARect.width() / 2.0) + Pixel / 2;
        const qreal Top = ARect.top() + Pixel / 2;
        // Smaller values lie higher. For a sort value of 0 or more the apex is at 2 and the ends
        // at 5, so the mark points up; a negative value swaps them.
        const qreal Apex = FSortReverse >= 0 ? Top + 2 : Top + 5;
        const qreal Ends = FSortReverse >= 0 ? Top + 5 : Top + 2;
        APainter.setRenderHint(QPainter::Antialiasing, false);
        APainter.setPen(QPen(QColor::fromRgba(cHeaderTextColor), Pixel));
        APainter.drawLine(QPointF(Centre, Apex), QPointF(Centre - 3, Ends));
        APainter.drawLine(QPointF(Centre, Apex), QPointF(Centre + 3, Ends));
    }
    APainter.restore();
    // Runs after restore, so the callback gets the painter without this method's clip, font and
    // pen. The cast is needed because Qt's paintSection is const.
    if (OnDrawColumnHeader)
        OnDrawColumnHeader(const_cast<TDetailView*>(this), APainter, AIndex, QRectF(ARect));
}
