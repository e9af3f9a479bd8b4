// The program's list box.
#include "uListBox.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>

namespace {

// Offsets along a row in pixels. A TListBoxItem adds its margin of 4, so its picture starts at 2 +
// 4 = 6 and its text at 6 + 16 + 4 + 4 = 30; any other item has them at 2 and 22. Without a
// picture the 16 drop out and the text moves left.
constexpr int32_t cPictureSize = 16;
constexpr int32_t cPictureLeft = 2;
constexpr int32_t cTextGap = 4;

void FillRounded(QPainter& APainter, const QRectF& ARect, const QColor& AColor)
{
    QPainterPath Path;
    Path.addRoundedRect(ARect, TListBox::cCornerRadius, TListBox::cCornerRadius);
    APainter.fillPath(Path, AColor);
}

// Draws the whole row itself and does not call the base paint, so the style's own selection and
// focus marks do not appear. The row's state comes from the list box: the selection colour and the
// highlighted item.
class TListBoxDelegate : public QStyledItemDelegate
{
public:
    explicit TListBoxDelegate(TListBox* AListBox) : QStyledItemDelegate(AListBox), FListBox(AListBox) {}

    void paint(QPainter* APainter, const QStyleOptionViewItem& AOption, const QModelIndex& AIndex) const override
    {
        // The view paints its rows with one painter, so the pen and the render hint set here must
        // not leak into the next row.
        APainter->save();
        APainter->setRenderHint(QPainter::Antialiasing, true);
        const QRectF Row = AOption.rect;
        QListWidgetItem* Item = FListBox->item(AIndex.row());
        if (AOption.state & QStyle::State_Selected)
            FillRounded(*APainter, Row, FListBox->SelectionColor());
        // Drawn after the selection: the colour is half transparent (alpha 0x80), so a row that is
        // both selected and hovered shows both fills.
        if (Item && Item == FListBox->HighlightedItem())
            FillRounded(*APainter, Row, QColor::fromRgba(TListBox::cHighlightColor));
        const int32_t Extra = Item && Item->type() == TListBoxItem::cType ? TListBoxItem::cExtraMargin : 0;
        int32_t Left = AOption.rect.left() + cPictureLeft + Extra;
        const QIcon Icon = qvariant_cast<QIcon>(AIndex.data(Qt::DecorationRole));
        if (!Icon.isNull()) {
            const QRect Picture(Left, AOption.rect.top() + (AOption.rect.height() - cPictureSize) / 2, cPictureSize,
                                cPictureSize);
            Icon.paint(APainter, Picture);
            Left += cPictureSize;
        }
        Left += cTextGap + Extra;
        // The width is held at zero or more, because in a very narrow list the text would start
        // beyond the right edge.
        const QRect TextRect(Left, AOption.rect.top(), std::max(0, AOption.rect.right() - Extra - Left),
                             AOption.rect.height());
        const QString Text =
            AOption.fontMetrics.elidedText(AIndex.data(Qt::DisplayRole).toString(), Qt::ElideRight, TextRect.width());
        APainter->setPen(AOption.palette.color(QPalette::Text));
        APainter->drawText(TextRect, Qt::AlignLeft | Qt::AlignVCenter, Text);
        APainter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& AOption, const QModelIndex& AIndex) const override
    {
        return QSize(QStyledItemDelegate::sizeHint(AOption, AIndex).width(), TListBox::cItemHeight);
    }

private:
    TListBox* FListBox;
};

} // namespace

TListBox::TListBox(QWidget* AParent) : QListWidget(AParent)
{
    // The view does not take ownership of a delegate; the list box as its parent deletes it.
    setItemDelegate(new TListBoxDelegate(this));
    setUniformItemSizes(true);
    // Without tracking, move events come only while a button is held, and there would be no hover.
    setMouseTracking(true);
    QPalette Colours = palette();
    Colours.setColor(QPalette::Base, QColor::fromRgba(cBackgroundColor));
    Colours.setColor(QPalette::Window, QColor::fromRgba(cBackgroundColor));
    Colours.setColor(QPalette::WindowText, QColor::fromRgba(cBorderColor));
    Colours.setColor(QPalette::Text, Qt::black);
    setPalette(Colours);
    SetBorder(true);
}

void TListBox::SetBorder(bool AValue)
{
    FBorder = AValue;
    setFrameStyle(AValue ? (QFrame::Box | QFrame::Plain) : QFrame::NoFrame);
    setLineWidth(1);
}

void TListBox::SetHasHighlight(bool AValue)
{
    FHasHighlight = AValue;
    if (!AValue)
        SetHighlightedItem(nullptr);
}

QColor TListBox::SelectionColor() const
{
    return QColor::fromRgba(hasFocus() ? cSelectionColor : cSelectionUnfocusedColor);
}

void TListBox::SetHighlightedItem(QListWidgetItem* AItem)
{
    // Mouse moves within one row end here and cause no repaint.
    if (AItem == FHighlightedItem)
        return;
    FHighlightedItem = AItem;
    viewport()->update();
}

void TListBox::mouseMoveEvent(QMouseEvent* AEvent)
{
    QListWidget::mouseMoveEvent(AEvent);
    if (FHasHighlight)
        SetHighlightedItem(itemAt(AEvent->position().toPoint()));
}

bool TListBox::viewportEvent(QEvent* AEvent)
{
    if (AEvent->type() == QEvent::Leave)
        SetHighlightedItem(nullptr);
    return QListWidget::viewportEvent(AEvent);
}

void TListBox::focusInEvent(QFocusEvent* AEvent)
{
    // SelectionColor depends on the focus, so selected rows must be repainted when it comes or
    // goes.
    QListWidget::focusInEvent(AEvent);
    viewport()->update();
}

void TListBox::focusOutEvent(QFocusEvent* AEvent)
{
    QListWidget::focusOutEvent(AEvent);
    viewport()->update();
}
