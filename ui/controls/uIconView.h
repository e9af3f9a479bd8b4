// The icon view of the file view, for thumbnails, large icons, icons and tiles: the items of the
// owner's groups as a grid of equal cells, row by row under optional 32-pixel group headers, each
// cell with its selection, check box, icon or thumbnail and one to three lines of text. Painted
// by hand: only the rows that meet the window are drawn, every text and picture is asked of the
// owner at paint time, and nothing is kept per item.
#pragma once

#include "uFileView.h"
#include "uViewSelection.h"

#include <QAbstractScrollArea>
#include <QImage>
#include <QPixmap>

#include <cstdint>
#include <vector>

class TIconView : public QAbstractScrollArea, public TItemView
{
    Q_OBJECT

public:
    static constexpr int32_t cGroupHeight = 32;
    static constexpr int32_t cPadding = 2;
    static constexpr int32_t cCheckboxSize = 13;
    static constexpr float cTileLineHeight = 17;
    static constexpr QRgb cSelectColor = 0xFFCCE8FF;
    static constexpr QRgb cSelectUnfocusedColor = 0xFFD9D9D9;
    static constexpr QRgb cHighlightColor = 0x80CCE8FF;
    static constexpr QRgb cFocusFrameColor = 0xFF7AC3FF;
    static constexpr QRgb cTextColor = 0xFF000000;
    static constexpr QRgb cTextUnfocusedColor = 0xFF010101;
    static constexpr QRgb cSecondaryTextColor = 0xFF6D6D6D;
    static constexpr QRgb cPasswordBoxColor = 0xFFF9F9F9;
    static constexpr QRgb cBorderColor = 0xFFC3CAD5;

    // The places inside a cell (relative to its top-left corner) for the current style.
    struct TCellLayout
    {
        QSizeF Cell;
        QSizeF Space; // the gap after a cell, across and down
        QRectF Checkbox;
        QRectF Icon;
        QRectF Thumbnail;
        QRectF Text;
        Qt::Alignment HAlign = Qt::AlignHCenter;
        Qt::Alignment VAlign = Qt::AlignVCenter;
        bool WordWrap = false;
    };
    // What lies under a point: the shown group (its index in the groups), whether the point is on
    // its header, and the cell (-1 for none).
    struct THit
    {
        int32_t Group = -1;
        bool Header = false;
        int32_t Cell = -1;
    };

    explicit TIconView(QWidget* AOwner = nullptr);
    ~TIconView() override;

    // The contract of the item views; positions are cells (flat item indexes).
    QWidget* Control() override { return this; }
    void SetGroups(PFileViewGroups AGroups) override;
    void ContentChanged() override;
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
    void SetShowGroups(bool AValue) override;
    void SetShowEmptyGroups(bool AValue) override;
    void SetShowCheckboxes(bool AValue) override;
    void SetPopupMenu(QMenu* AMenu) override { FPopupMenu = AMenu; }
    void SetDragDestControls(const TControlArray& AControls) override { FDragDestControls = AControls; }
    void SetClock(TViewClock AClock) override { FPointer.SetClock(std::move(AClock)); }
    void SetViewStyle(TViewStyle AStyle) override;
    void SetThumbnailSize(const QSizeF& ASize) override;
    void SetThumbnailShadow(bool AValue) override;
    void SetCellSpace(const QSizeF& ASpace) override;
    void SetOnBeforeDrawItem(const TOnFileViewBeforeDrawItem& AEvent) override { OnBeforeDrawItem = AEvent; }

    // Focuses the cell, makes it the only selected one and scrolls it into view, without a
    // report; a value outside the items leaves nothing selected and nothing focused.
    void SelectAndFocusCell(int32_t Value);
    int32_t FocusedCell() const { return FSelection.Focused(); }
    // Only the field: no selection change, no scrolling, no repaint.
    void SetFocusedCell(int32_t Value) { FSelection.SetFocused(Value); }

    TViewStyle ViewStyle() const { return FViewStyle; }
    QSizeF ThumbnailSize() const { return FThumbnailSize; }
    bool ThumbnailShadow() const { return FThumbnailShadow; }
    bool Border() const { return FBorder; }
    bool Multiselect() const { return FSelection.Multiselect(); }
    bool ShowGroups() const { return FShowGroups; }
    bool ShowCheckboxes() const { return FShowCheckboxes; }
    const TCellLayout& CellLayout() const { return FLayout; }

    // The columns for a content width: as many cells with their gaps as fit, and one more when
    // it fits without the gap after it; at least 1.
    static int32_t ColumnsFor(float AContentWidth, float ACellWidth, float AGapX);
    int32_t ColCount() const { return FColCount; }
    float ContentWidth() const { return FContentWidth; }
    int64_t ContentHeight() const { return FContentHeight; }
    int32_t ItemCount() const;
    int32_t TagOfCell(int32_t ACell) const;
    // The index in the groups of the group that holds the cell, -1 for none.
    int32_t GroupOfCell(int32_t ACell) const;
    // A cell's rectangle in content pixels (the content scrolls up by ScrollOffset()); empty for
    // a cell outside the items.
    QRectF CellRect(int32_t ACell) const;
    THit CellAtPoint(const QPointF& AContentPoint) const;
    int64_t ScrollOffset() const { return FScrollY; }
    QPointF ViewportPointOfCell(int32_t ACell) const;
    void ScrollToCell(int32_t ACell);
    int32_t HighlightedCell() const { return FHighlightedCell; }
    // Where a thumbnail of that size is drawn in a cell at 0, 0: scaled into the thumbnail box
    // (never enlarged) and centred in it.
    QRectF ThumbnailRect(const QSizeF& APicture) const;
    // An over-long first word of a wrapped text, broken where it no longer fits the width, so
    // that wrapping breaks it instead of the ellipsis cutting it.
    QString BreakFirstWord(const QString& AText, qreal AMaxWidth, const QFont& AFont) const;

    // Events of the icon view beside the contract's.
    TOnFileViewBeforeDrawItem OnBeforeDrawItem;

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
    struct TShownGroup
    {
        int32_t Group = 0;     // index in the groups
        int32_t FirstCell = 0; // flat index of its first item
        int32_t Items = 0;
        int64_t Top = 0;    // content pixels
        int64_t Height = 0; // header and rows
    };

    void RebuildFlat() const;
    void LayOut();
    // The shown groups' tops and heights for the current columns.
    void ComputeHeights();
    const TShownGroup* ShownOfCell(int32_t ACell) const;
    int32_t ShownIndexOfGroup(int32_t AGroup) const;
    void UpdateCellLayout();
    void AssignTags(TCellSet& ACells, const std::vector<int32_t>& ATags, bool AOnlyLast) const;
    int32_t FindCell(int32_t ATag) const;
    template <class TVisit>
    void ForEachTag(const TCellSet& ACells, TVisit AVisit) const;

    void NotifySelChanged();
    void MoveTo(int32_t ATarget, TSelectionShift AShift);
    void StepTo(int32_t ATarget, TSelectionShift AShift);
    void ToggleCheck(int32_t ACell);
    bool InCheckBox(int32_t ACell, const QPointF& AContentPoint) const;
    int32_t PageCells() const;
    int32_t RowStep() const;

    void SetScroll(int64_t AOffset);
    int64_t MaxScroll() const;
    QPointF ContentPoint(const QPointF& AViewportPoint) const;
    QWidget* DestinationAt(const QPointF& AGlobalPoint) const;
    void UpdateHover(const QPointF& AViewportPoint);
    void RefreshHighlight();
    void HideHover();

    void MakeCheckPictures();
    void PaintCell(QPainter& APainter, const QRectF& ARect, int32_t ACell, int32_t ATag, bool AFocused);
    void DrawIcon(QPainter& APainter, const QRectF& ARect, int32_t ATag) const;
    void DrawThumbnail(QPainter& APainter, const QRectF& ACell, int32_t ATag) const;
    void DrawThumbnailShadow(QPainter& APainter, const QRectF& ARect) const;
    void DrawItemTexts(QPainter& APainter, const QRectF& ACell, int32_t ATag, bool ASelected, bool AFocused) const;
    void DrawOneText(QPainter& APainter, const QRectF& ARect, const QString& AText, bool ABold, QRgb AColour,
                     Qt::Alignment AHAlign, Qt::Alignment AVAlign, bool AWrap) const;

    PFileViewGroups FGroups = nullptr;
    mutable std::vector<TShownGroup> FShown;
    mutable int32_t FItemCount = 0;
    mutable bool FFlatStale = true;
    TFlatRows FRows;
    TViewSelection FSelection;
    TPointerRules FPointer;
    TControlArray FDragDestControls;
    QMenu* FPopupMenu = nullptr;

    TCellLayout FLayout;
    bool FHasLayout = false;
    TViewStyle FViewStyle = vsDisks;
    QSizeF FThumbnailSize{120, 120};
    bool FThumbnailShadow = true;
    bool FBorder = true;
    bool FShowGroups = false;
    bool FShowEmptyGroups = false;
    bool FShowCheckboxes = false;

    int32_t FColCount = 1;
    float FContentWidth = 0;
    int64_t FContentHeight = 0;
    int64_t FScrollY = 0;
    // Content pixels per step of the bar (1 unless the content passes the bar's 32-bit range).
    int64_t FBarScale = 1;
    bool FApplyingScroll = false;
    bool FLayingOut = false;
    int32_t FHighlightedCell = -1;
    QPixmap FBitmapChecked;
    QPixmap FBitmapUnchecked;
    // Thumbnail shadows composed once per size.
    struct TShadow
    {
        QSizeF Size;
        qreal Ratio = 1;
        QImage Picture;
    };
    mutable std::vector<TShadow> FShadows;
};
