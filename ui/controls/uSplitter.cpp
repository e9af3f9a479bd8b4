// The splitter of the RAID pages.
#include "uSplitter.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <cmath>

namespace {

// A QSplitter whose bars handle the mouse themselves. The align picks the orientation and which
// side of a bar is resized. A press on a bar asks the splitter for the neighbour and its largest
// size; each move turns the pointer's position into a wanted size, limits it, lets OnCanResize
// refuse it, and moves the bar to match. The release ends the drag. The bars read look, grip and
// minimum size from the splitter whenever they need them.
const QString cClearLook = QStringLiteral("_clear");
// Fills the bar with its colour under the grip; other looks, apart from the clear one, draw only
// the grip.
const QString cBarLook = QStringLiteral("hsplitter");

// An align in neither this group nor the vertical one leaves the orientation alone and gives the
// bars no neighbour, so they cannot be dragged.
bool IsHorizontalAlign(TSplitterAlign AAlign)
{
    return AAlign == TSplitterAlign::Left || AAlign == TSplitterAlign::Right || AAlign == TSplitterAlign::MostLeft ||
           AAlign == TSplitterAlign::MostRight;
}

bool IsVerticalAlign(TSplitterAlign AAlign)
{
    return AAlign == TSplitterAlign::Top || AAlign == TSplitterAlign::Bottom || AAlign == TSplitterAlign::MostTop ||
           AAlign == TSplitterAlign::MostBottom;
}

// The bar resizes the pane before it (its near edge stays) rather than the pane after it.
bool ResizesPaneBefore(TSplitterAlign AAlign)
{
    // For other aligns the pane after the bar is resized: its far edge stays, and the pointer's
    // offset counts with the opposite sign.
    return AAlign == TSplitterAlign::Left || AAlign == TSplitterAlign::MostLeft || AAlign == TSplitterAlign::Top ||
           AAlign == TSplitterAlign::MostTop;
}

// One bar of the splitter: it finds its neighbour and its largest size at a press and resizes the
// neighbour while it is dragged.
class TSplitterHandle : public QSplitterHandle
{
public:
    TSplitterHandle(Qt::Orientation AOrientation, TSplitter* AParent) : QSplitterHandle(AOrientation, AParent) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        const TSplitter* Owner = Splitter();
        if (Owner->StyleLookup() == cClearLook)
            return;
        QPainter Painter(this);
        if (Owner->StyleLookup() == cBarLook)
            Painter.fillRect(rect(), QColor::fromRgba(TSplitter::cBarColor));
        if (!Owner->GripShown())
            return;
        // Three dots across the middle of the bar.
        const QPointF Middle = QRectF(rect()).center();
        const bool Horizontal = orientation() == Qt::Horizontal;
        for (int Dot = -1; Dot <= 1; ++Dot) {
            // The dots follow the length of the bar, which stands upright in a horizontal
            // splitter. With the middle at (3, 50) their centres are at y 45, 50 and 55, and each
            // is a square of 2 by 2.
            const QPointF Centre = Horizontal ? Middle + QPointF(0, Dot * 5) : Middle + QPointF(Dot * 5, 0);
            Painter.fillRect(QRectF(Centre - QPointF(1, 1), QSizeF(2, 2)), QColor::fromRgba(TSplitter::cGripColor));
        }
    }
    void mousePressEvent(QMouseEvent* AEvent) override
    {
        if (AEvent->button() != Qt::LeftButton)
            return;
        TSplitter* Owner = Splitter();
        if (Owner->contentsRect().width() <= 0 || Owner->contentsRect().height() <= 0)
            return;
        FPressed = true;
        FDownPos = AEvent->position();
        const int Index = Owner->indexOf(this);
        // Found once per press and kept for the whole drag. Without a neighbour the moves that
        // follow do nothing.
        FControl = Owner->Neighbour(Index);
        if (!FControl)
            return;
        // Also fixed at the press, so it does not follow a window resize in the middle of a drag.
        FMaxSize = Owner->MaxSize(Index);
        FNewSize = WantedSize(AEvent->position());
    }
    void mouseMoveEvent(QMouseEvent* AEvent) override
    {
        // The pane may be hidden or destroyed during the drag; in the second case the QPointer has
        // become null.
        if (!FPressed || !FControl || FControl->isHidden())
            return;
        TSplitter* Owner = Splitter();
        const float MinSize = Owner->MinSize();
        float NewSize = WantedSize(AEvent->position());
        if (NewSize < MinSize)
            NewSize = MinSize;
        else if (NewSize > FMaxSize)
            NewSize = FMaxSize;
        // The minimum wins when there is not enough room: with a minimum of 50 and a largest size
        // of 30, a wanted 80 is first cut to 30 and then raised to 50.
        if (MinSize >= NewSize)
            NewSize = MinSize;
        bool Accept = true;
        // Asked after the limits are applied, and also for moves that will not change the size. A
        // refusal leaves the bar and the last accepted size as they are.
        if (Owner->OnCanResize)
            Owner->OnCanResize(NewSize, Accept);
        if (!Accept)
            return;
        FNewSize = NewSize;
        // Compared with the neighbour's size as it is now rather than with the size last applied,
        // so that a size the pane got in between (a window resize) cannot swallow the drag.
        const int Size = static_cast<int>(std::lround(FNewSize));
        if (Size != NeighbourSize())
            Apply(Size);
        FOldSize = FNewSize;
    }
    void mouseReleaseEvent(QMouseEvent* AEvent) override
    {
        // Releasing another button does not end a drag with the left one.
        if (AEvent->button() != Qt::LeftButton)
            return;
        FPressed = false;
        FControl = nullptr;
    }

private:
    TSplitter* Splitter() const { return static_cast<TSplitter*>(splitter()); }
    bool Horizontal() const { return Splitter()->IsHorizontal(); }
    int NeighbourSize() const { return Horizontal() ? FControl->width() : FControl->height(); }
    // The size the neighbour would get for the pointer at that point of the bar.
    float WantedSize(const QPointF& APoint) const
    {
        if (!FControl)
            return 0;
        // Positions are relative to the bar, which moves along, so the offset is only the distance
        // still to go and is added to the pane's present size. Pressed at x 2 with a pane of 200,
        // a pointer at x 12 wants 210. Once the bar has moved 10 pixels, the same screen point is
        // x 2 again and still wants 210.
        const float Offset = static_cast<float>(Horizontal() ? APoint.x() - FDownPos.x() : APoint.y() - FDownPos.y());
        return ResizesPaneBefore(Splitter()->Align()) ? NeighbourSize() + Offset : NeighbourSize() - Offset;
    }
    void Apply(int ASize)
    {
        const QRect Pane = FControl->geometry();
        if (ResizesPaneBefore(Splitter()->Align())) {
            // moveSplitter takes the bar's near edge, measured from the splitter's left or top, so
            // the pane's start plus its new size is the place.
            moveSplitter((Horizontal() ? Pane.left() : Pane.top()) + ASize);
        } else {
            // The far edge stays, and the bar's thickness lies between its near edge and the pane.
            // With the far edge at 500, a size of 190 and a bar of 5, the bar goes to 500 - 190 -
            // 5 = 305 and the pane starts at 310.
            const int FarEdge = Horizontal() ? Pane.left() + Pane.width() : Pane.top() + Pane.height();
            moveSplitter(FarEdge - ASize - Splitter()->handleWidth());
        }
    }

    bool FPressed = false;
    // A QPointer, so that a pane destroyed during a drag is noticed and not used.
    QPointer<QWidget> FControl;
    // In the bar's own coordinates and not changed during the drag; WantedSize depends on both.
    QPointF FDownPos;
    float FMaxSize = 0;
    float FNewSize = 0;
    float FOldSize = 0;
};

} // namespace

TSplitter::TSplitter(QWidget* AParent) : QSplitter(Qt::Horizontal, AParent)
{
    // Otherwise a pane could be collapsed to nothing by dragging its bar.
    setChildrenCollapsible(false);
    setOpaqueResize(true);
    setHandleWidth(cThickness);
}

// QSplitter calls this for the bars it needs. The parent passed here is what lets the bar cast its
// splitter to TSplitter without a check.
QSplitterHandle* TSplitter::createHandle()
{
    return new TSplitterHandle(orientation(), this);
}

void TSplitter::SetShowGrip(bool AValue)
{
    if (AValue == FShowGrip)
        return;
    FShowGrip = AValue;
    for (int I = 0; I < count(); ++I)
        handle(I)->update();
}

void TSplitter::SetStyleLookup(const QString& AValue)
{
    FStyleLookup = AValue;
    for (int I = 0; I < count(); ++I)
        handle(I)->update();
}

bool TSplitter::GripShown() const
{
    return FShowGrip && FStyleLookup != cClearLook;
}

// A change between the two groups turns the splitter round; a change within a group, such as Left
// to Right, only switches the side that is resized.
void TSplitter::SetAlign(TSplitterAlign AValue)
{
    FAlign = AValue;
    if (IsHorizontalAlign(AValue))
        setOrientation(Qt::Horizontal);
    else if (IsVerticalAlign(AValue))
        setOrientation(Qt::Vertical);
}

bool TSplitter::IsHorizontal() const
{
    return orientation() == Qt::Horizontal;
}

QWidget* TSplitter::Neighbour(int AHandleIndex) const
{
    if (AHandleIndex <= 0 || AHandleIndex >= count() || !(IsHorizontalAlign(FAlign) || IsVerticalAlign(FAlign)))
        return nullptr;
    if (ResizesPaneBefore(FAlign)) {
        // Hidden panes are passed over: with pane 1 of three hidden and the align Left, bar 2
        // resizes pane 0.
        for (int I = AHandleIndex - 1; I >= 0; --I) {
            if (!widget(I)->isHidden())
                return widget(I);
        }
    } else {
        for (int I = AHandleIndex; I < count(); ++I) {
            if (!widget(I)->isHidden())
                return widget(I);
        }
    }
    return nullptr;
}

// The largest size leaves FMinSize for the pane that takes the rest and the present size for the
// other panes. With the align Left, a content of 600, panes of 200 and 395, a bar of 5 and a
// minimum of 50, Taken is 205 and the result 600 - 50 - 205 + 200 = 545.
float TSplitter::MaxSize(int AHandleIndex) const
{
    QWidget* Control = Neighbour(AHandleIndex);
    if (!Control)
        return 0;
    const bool Horizontal = IsHorizontal();
    const auto Length = [Horizontal](const QWidget* AWidget) {
        return Horizontal ? AWidget->width() : AWidget->height();
    };
    // The pane that takes the rest: the last shown one for left and top, the first for right and bottom.
    int Client = -1;
    for (int I = 0; I < count(); ++I) {
        if (!widget(I)->isHidden()) {
            // For left and top each shown pane replaces the one before, so the last remains;
            // otherwise the first is kept.
            if (Client < 0 || ResizesPaneBefore(FAlign))
                Client = I;
        }
    }
    float Taken = 0;
    for (int I = 0; I < count(); ++I) {
        if (widget(I)->isHidden())
            continue;
        // The client's length is left out because it is the space the neighbour may grow into.
        if (I != Client)
            Taken += Length(widget(I));
        // Bar 0 takes no room, and neither does a bar that is hidden.
        if (I > 0 && !handle(I)->isHidden())
            Taken += handleWidth();
    }
    const float Content = static_cast<float>(Horizontal ? contentsRect().width() : contentsRect().height());
    // The neighbour's own length is in Taken and is added back, as it is the size being chosen. In
    // a narrow splitter the result can fall below the minimum or below 0; the drag then settles on
    // the minimum.
    return Content - FMinSize - Taken + Length(Control);
}
