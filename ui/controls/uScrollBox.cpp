// The program's scroll box.
#include "uScrollBox.h"

#include <QScrollBar>

// Each setter keeps its flag and turns it into the scroll bar policy of its direction, which
// decides whether Qt may show the bar; the size methods read the bars themselves and not the
// flags.
TScrollBox::TScrollBox(QWidget* AParent) : QScrollArea(AParent) {}

void TScrollBox::SetShowHScrollBar(bool AValue)
{
    FShowHScrollBar = AValue;
    setHorizontalScrollBarPolicy(AValue ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

void TScrollBox::SetShowVScrollBar(bool AValue)
{
    FShowVScrollBar = AValue;
    setVerticalScrollBarPolicy(AValue ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

float TScrollBox::ScrollBarHeight() const
{
    const QScrollBar* Bar = horizontalScrollBar();
    // isVisibleTo asks whether the bar would show if the box did, so a box not yet on screen can
    // still report a size.
    return Bar && Bar->isVisibleTo(this) ? static_cast<float>(Bar->height()) : 0;
}

float TScrollBox::ScrollBarWidth() const
{
    const QScrollBar* Bar = verticalScrollBar();
    return Bar && Bar->isVisibleTo(this) ? static_cast<float>(Bar->width()) : 0;
}
