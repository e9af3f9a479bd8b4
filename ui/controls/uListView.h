// The list view of the file view: every item of every group, without headers, as a 24-pixel
// row with a check box, a small icon and a one-line text, flowing top to bottom in columns as
// high as the view, each column as wide as its widest item (at most 1000), scrolled sideways a
// whole column at a time. Painted by hand: only the visible cells ask the owner for their text.
#pragma once

#include "uFileView.h"
#include "uViewSelection.h"

#include <QAbstractScrollArea>
#include <QPixmap>

#include <cstdint>
#include <vector>

class QTimer;

class TListView : public QAbstractScrollArea, public TItemView
{
    Q_OBJECT

public:
    static constexpr int32_t cRowHeight = 24;
    static constexpr int32_t cColumnGap = 32;
    static constexpr int32_t cMaxColumnWidth = 1000;
    static constexpr int32_t cPadding = 2;
    // Widths of an item beside its text: icon 6 + 16, text margins 4 + 4; a check box 5 + 13.
    static constexpr int32_t cItemBaseWidth = 30;
    static constexpr int32_t cCheckboxWidth = 18;
    static constexpr int32_t cCheckboxSize = 13;
    static constexpr QRgb cSelectColor = 0xFFCCE8FF;
    static constexpr QRgb cSelectUnfocusedColor = 0xFFD9D9D9;
    static constexpr QRgb cHighlightColor = 0x80CCE8FF;
    static constexpr QRgb cFocusFrameColor = 0xFF7AC3FF;
    static constexpr QRgb cTextColor = 0xFF000000;
    static constexpr QRgb cTextUnfocusedColor = 0xFF010101;
    static constexpr QRgb cBorderColor = 0xFFC3CAD5;

    explicit TListView(QWidget* AOwner = nullptr);
    ~TListView() override;

    // The contract of the item views.
    QWidget* Control() override { return this; }
    void SetGroups(PFileViewGroups AGroups) override;
    void ContentChanged() override;
    // Measures the items again when the content changed, then lays them out.
    void Realign() override;
    void Repaint() override;
    std::vector<int32_t> SelectedItems() const override;
    void SetSelectedItems(const std::vector<int32_t>& ATags) override;
    int32_t SelCount() const override { return static_cast<int32_t>(FSelection.Selected().Count()); }
    void ClearSelection() override;
    void SelectAll() override;
    void SelectFirstItem() override;
    void SelectAndFocus(int32_t APosition) override { SelectAndFocusCell(APosition); }
    int32_t LastPosition() const override { return ItemCount() - 1; }
    int32_t FocusedPosition() const override { return FocusedCell(); }
    void SetFocusedPosition(int32_t APosition) override { SetFocusedCell(APosition); }
    int32_t FocusedFlatIndex() const override;
    bool IsFocused() const override { return hasFocus(); }
    void ScrollToTop() override;
    std::vector<int32_t> CheckedItems() const override;
    void SetCheckedItems(const std::vector<int32_t>& ATags) override;
    int32_t CheckedCount() const override { return static_cast<int32_t>(FSelection.Checked().Count()); }
    bool IsChecked(int32_t ATag) const override;
    void SetChecked(int32_t ATag, bool AValue) override;
    void SetBorder(bool AValue) override;
    void SetMultiselect(bool AValue) override;
    void SetShowCheckboxes(bool AValue) override { FShowCheckboxes = AValue; }
    void SetPopupMenu(QMenu* AMenu) override { FPopupMenu = AMenu; }
    void SetDragDestControls(const TControlArray& AControls) override { FDragDestControls = AControls; }
    void SetClock(TViewClock AClock) override { FPointer.SetClock(std::move(AClock)); }

    // Focuses the cell, makes it the only selected one and scrolls it into view, without a
    // report; a negative value leaves nothing selected and nothing focused.
    void SelectAndFocusCell(int32_t Value);
    int32_t FocusedCell() const { return FSelection.Focused(); }
    // Only the field: no selection change, no scrolling, no repaint.
    void SetFocusedCell(int32_t Value) { FSelection.SetFocused(Value); }
    bool Border() const { return FBorder; }
    bool Multiselect() const { return FSelection.Multiselect(); }
    bool ShowCheckboxes() const { return FShowCheckboxes; }

    // The layout, in content pixels (the content scrolls left by LeftColumnStart()).
    int32_t ItemCount() const;
    int32_t RowCount() const { return FRowCount; }
    int32_t ColCount() const { return FColCount; }
    float ColWidth(int32_t ACol) const;
    float ColStart(int32_t ACol) const;
    int32_t LeftCol() const { return FLeftCol; }
    float LeftColumnStart() const { return ColStart(FLeftCol); }
    float LayoutWidth() const;
    float ContentWidth() const { return FContentWidth; }
    // The cell rectangle in content pixels; empty for a cell outside the columns.
    QRectF CellRect(int32_t ACell) const;
    // The cell under a point of the viewport, -1 for none (a column gap, below the last item).
    int32_t CellAtViewport(const QPointF& APoint) const;
    QPointF ViewportPointOfCell(int32_t ACell) const;
    int32_t HighlightedCell() const { return FHighlightedCell; }
    // The tag of a cell, -1 outside the items.
    int32_t TagOfCell(int32_t ACell) const;
    // The item width of a cell as the columns take it (base and text).
    float ItemWidth(int32_t ACell) const;
    // Scrolls so that the cell's column is shown.
    void ScrollToCell(int32_t ACell);
    // The text a cell shows, cut with an ellipsis to its room, and where it is drawn (content
    // pixels).
    QString ShownText(int32_t ACell, QRectF* ARect = nullptr, bool* ABold = nullptr) const;

signals:
    void SelChanged();
    void CheckedChanged();

protected:
    bool event(QEvent* AEvent) override;
    bool viewportEvent(QEvent* AEvent) override;
    void paintEvent(QPaintEvent* AEvent) override;
    void resizeEvent(QResizeEvent* AEvent) override;
    void mousePressEvent(QMouseEvent* AEvent) override;
    void mouseMoveEvent(QMouseEvent* AEvent) override;
    void mouseReleaseEvent(QMouseEvent* AEvent) override;
    void mouseDoubleClickEvent(QMouseEvent* AEvent) override;
    void wheelEvent(QWheelEvent* AEvent) override;
    void keyPressEvent(QKeyEvent* AEvent) override;
    void contextMenuEvent(QContextMenuEvent* AEvent) override;
    void focusInEvent(QFocusEvent* AEvent) override;
    void focusOutEvent(QFocusEvent* AEvent) override;
    void scrollContentsBy(int ADx, int ADy) override;

private:
    // The flat sequence of the groups: the first flat index of every group.
    void RebuildFlatIndex() const;
    template <class TVisit>
    void ForEachTag(const TCellSet& ACells, TVisit AVisit) const;
    // The cells become those of the tags' first occurrences (AOnlyLast: of the last tag given
    // that is shown).
    void AssignTags(TCellSet& ACells, const std::vector<int32_t>& ATags, bool AOnlyLast) const;
    int32_t FindCell(int32_t ATag) const;
    void MeasureItems();
    // Rows, columns and widths for an available height.
    void ComputeColumns(int32_t AAvailableHeight);
    void LayOut();
    void ApplyPosition(int32_t APosition);
    void ScrollActionTriggered(int AAction);
    void StepColumn(bool AForward);
    int32_t PageStep(bool AForward) const;
    int32_t WholeColumnsFrom(int32_t ACol, bool ALeftwards) const;
    void ResizeRelayout();
    void Report();
    void ToggleCheck(int32_t ACell);
    bool InCheckBox(int32_t ACell, const QPointF& AContentPoint) const;
    QPointF ContentPoint(const QPointF& AViewportPoint) const;
    void MoveTo(int32_t ATarget, TSelectionShift AShift);
    void StepTo(int32_t ATarget, TSelectionShift AShift);
    void UpdateHover(const QPointF& AViewportPoint);
    void RefreshHover();
    void HideHover();
    QWidget* DestinationAt(const QPointF& AGlobalPoint) const;
    void MakeCheckPictures();
    void PaintCell(QPainter& APainter, int32_t ACell, int32_t ATag, float AOffset);
    // The left edge of a cell's text room: after the check box and the icon.
    qreal TextLeft(const QRectF& ACell) const;
    QString CellText(int32_t ATag, bool& ABold) const;

    PFileViewGroups FGroups = nullptr;
    mutable std::vector<int64_t> FGroupStarts; // flat index of each group's first item, then the count
    mutable bool FFlatStale = true;
    TFlatRows FRows;
    TViewSelection FSelection;
    TPointerRules FPointer;
    TControlArray FDragDestControls;
    QMenu* FPopupMenu = nullptr;
    bool FBorder = true;
    bool FShowCheckboxes = false;
    // Text widths of the items by flat index, measured once per content change.
    std::vector<float> FTextWidths;
    bool FWidthsStale = true;
    float FEmptyCellTextWidth = 0;
    int32_t FColCount = 0;
    int32_t FRowCount = 1;
    std::vector<float> FColWidths;
    std::vector<float> FColStarts;
    float FContentWidth = 0;
    int32_t FLeftCol = 0;
    int32_t FHighlightedCell = -1;
    QSize FLaidOutSize;
    bool FLayingOut = false;
    QTimer* FResizeTimer = nullptr;
    QPixmap FBitmapChecked;
    QPixmap FBitmapUnchecked;
};
