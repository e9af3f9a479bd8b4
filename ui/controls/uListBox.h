// The program's list box and its item: a white field with a thin frame that can be switched off,
// a selection fill that follows the focus, a hover highlight, 24-pixel rows, and items whose
// picture and text keep a little more room at their edges.
#pragma once

#include <QListWidget>

#include <cstdint>

class TListBoxItem : public QListWidgetItem
{
public:
    static constexpr int cType = QListWidgetItem::UserType + 2;
    // The extra room of the picture on its left and of the text on both sides.
    static constexpr int32_t cExtraMargin = 4;

    explicit TListBoxItem(const QString& AText = QString(), QListWidget* AListBox = nullptr)
        : QListWidgetItem(AText, AListBox, cType)
    {}
};

class TListBox : public QListWidget
{
    Q_OBJECT

public:
    static constexpr int32_t cItemHeight = 24;
    static constexpr QRgb cBackgroundColor = 0xFFFFFFFF;
    static constexpr QRgb cBorderColor = 0xFFC3CAD5;
    static constexpr QRgb cSelectionColor = 0xFFCCE8FF;
    static constexpr QRgb cSelectionUnfocusedColor = 0xFFD9D9D9;
    static constexpr QRgb cHighlightColor = 0x80CCE8FF;
    static constexpr qreal cCornerRadius = 2;

    explicit TListBox(QWidget* AParent = nullptr);

    bool Border() const { return FBorder; }
    void SetBorder(bool AValue);
    // Whether the look has a hover highlight; without one the list shows no hover.
    bool HasHighlight() const { return FHasHighlight; }
    void SetHasHighlight(bool AValue);
    // The item under the mouse, none while the mouse is elsewhere.
    QListWidgetItem* HighlightedItem() const { return FHighlightedItem; }
    // The fill of the selection now: the focused or the unfocused colour.
    QColor SelectionColor() const;

protected:
    void mouseMoveEvent(QMouseEvent* AEvent) override;
    bool viewportEvent(QEvent* AEvent) override;
    void focusInEvent(QFocusEvent* AEvent) override;
    void focusOutEvent(QFocusEvent* AEvent) override;

private:
    void SetHighlightedItem(QListWidgetItem* AItem);

    bool FBorder = true;
    bool FHasHighlight = true;
    QListWidgetItem* FHighlightedItem = nullptr;
};
