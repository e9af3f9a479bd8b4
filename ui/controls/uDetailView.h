// The details view of the file view: one 24-pixel row per item under a clickable, resizable
// column header with a sort arrow, two header rows before the items of every shown group, check
// boxes and icons in the first column, multi-selection by the shared rules, in-place editing of a
// cell and dragging the selection out. Painted by hand over the owner's groups: only the visible
// rows and columns ask the owner for their texts, and the view keeps nothing per item.
#pragma once

#include "uFileView.h"
#include "uViewSelection.h"

#include <QAbstractScrollArea>
#include <QHeaderView>
#include <QPixmap>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QPropertyAnimation;
class QStandardItemModel;
class QTimer;
class TDetailView;
class TEdit;

// One column of the details view. It keeps the caption it was created with in TagString and the
// last width it reported in TagFloat.
class TDetailColumn
{
public:
    int32_t Index() const { return FIndex; }
    float Width() const { return FWidth; }
    // As the view's ResizeColumn.
    void SetWidth(float AWidth);
    // The caption shown in the header.
    const std::string& Header() const { return FHeader; }
    Qt::Alignment HorzAlign() const { return FHorzAlign; }

    std::string TagString;
    float TagFloat = 0;

private:
    friend class TDetailView;
    TDetailView* FView = nullptr;
    int32_t FIndex = 0;
    float FWidth = 0;
    std::string FHeader;
    Qt::Alignment FHorzAlign = Qt::AlignLeft;
    // Created while the background was not white: the flat header look.
    bool FFlatHeader = false;
};

// The column header: sections are the columns; the view paints them.
class TDetailHeader : public QHeaderView
{
    Q_OBJECT

public:
    explicit TDetailHeader(TDetailView* AView);

protected:
    void paintSection(QPainter* APainter, const QRect& ARect, int ALogicalIndex) const override;

private:
    TDetailView* FView;
};

class TDetailView : public QAbstractScrollArea, public TItemView
{
    Q_OBJECT
    Q_PROPERTY(QPointF scrollPosition READ ScrollPosition WRITE SetScrollPosition)

public:
    static constexpr int32_t cRowHeight = 24;
    static constexpr int32_t cGroupHeaderRows = 2;
    static constexpr int32_t cHeaderHeight = 21;
    static constexpr int32_t cPadding = 2;
    static constexpr int32_t cCellInset = 3;
    static constexpr int32_t cCheckboxSize = 13;
    static constexpr int32_t cIconSize = 16;
    static constexpr QRgb cSelectColor = 0xFFCCE8FF;
    static constexpr QRgb cSelectUnfocusedColor = 0xFFD9D9D9;
    static constexpr QRgb cSeparatorColor = 0xFFA3D6FF;
    static constexpr QRgb cSeparatorUnfocusedColor = 0xFFB9B9B9;
    static constexpr QRgb cFocusFrameColor = 0xFF7AC3FF;
    static constexpr QRgb cHighlightColor = 0x80CCE8FF;
    static constexpr QRgb cTextColor = 0xFF000000;
    static constexpr QRgb cTextUnfocusedColor = 0xFF010101;
    static constexpr QRgb cSecondaryTextColor = 0xFF6D6D6D;
    static constexpr QRgb cHeaderTextColor = 0xFF4C607A;
    static constexpr QRgb cHeaderLineColor = 0xFFE5E5E5;
    static constexpr QRgb cHeaderBottomColor = 0xFFCCCCCC;
    static constexpr QRgb cBorderColor = 0xFFC3CAD5;
    static constexpr int32_t cEditClickMs = 200;
    static constexpr int32_t cScrolledMs = 300;

    // Animated scrolling of every details view (tests switch it off: scrolls land at once).
    static void SetScrollAnimation(bool AOn);
    static bool ScrollAnimation();

    explicit TDetailView(QWidget* AOwner = nullptr);
    ~TDetailView() override;

    // The contract of the item views; positions are grid rows.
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
    void SelectAndFocus(int32_t APosition) override { SelectAndFocusRow(APosition); }
    int32_t LastPosition() const override { return LastItemRow(); }
    int32_t FocusedPosition() const override { return FocusedRow(); }
    void SetFocusedPosition(int32_t APosition) override { SetFocusedRow(APosition); }
    int32_t FocusedFlatIndex() const override;
    bool IsFocused() const override;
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
    TDetailColumn* AddColumn(float AWidth, Qt::Alignment AHorzAlign, const std::string& AText) override;
    void DeleteColumns() override;
    void RenameColumn(int32_t AIndex, const std::string& ANewName) override;
    void ResizeColumn(int32_t AIndex, float ANewWidth) override;
    void EditCell(int32_t AColumn) override;
    void ScrollToItem(int32_t ATag) override;
    void SetShowHeader(bool AValue) override;
    void SetColumnClick(bool AValue) override;
    void SetColumnResize(bool AValue) override;
    void SetAutoSizeLastColumn(bool AValue) override;
    void SetShowIcons(bool AValue) override;
    void SetFirstColumnOffset(float AValue) override;
    void SetSortIndex(int32_t AValue) override;
    void SetSortReverse(int32_t AValue) override;
    void SetBgColor(uint32_t AColor) override;
    void SetOnGetImage(const TOnFileViewGetImage& AEvent) override { OnGetImage = AEvent; }
    void SetOnDrawCell(const TOnFileViewDrawCell& AEvent) override { OnDrawCell = AEvent; }
    void SetOnDrawColumnHeader(const TDrawColumnHeaderEvent& AEvent) override { OnDrawColumnHeader = AEvent; }
    void ResetFontCanvas(const QFont& AFont) override;

    // Selects the one item row, focuses it and scrolls it into view, without a report; a value
    // that names no item (-1, a header row, past the end) leaves nothing selected and nothing
    // focused.
    void SelectAndFocusRow(int32_t Value);
    int32_t FocusedRow() const { return FSelection.Focused(); }
    // Only the field: no selection change, no scrolling, no repaint.
    void SetFocusedRow(int32_t Value) { FSelection.SetFocused(Value); }

    // Options as set.
    bool Border() const { return FBorder; }
    bool Multiselect() const { return FSelection.Multiselect(); }
    bool ShowGroups() const { return FShowGroups; }
    bool ShowEmptyGroups() const { return FShowEmptyGroups; }
    bool ShowCheckboxes() const { return FShowCheckboxes; }
    bool ShowIcons() const { return FShowIcons; }
    bool ShowHeader() const { return FShowHeader; }
    bool ColumnClick() const { return FColumnClick; }
    bool ColumnResize() const { return FColumnResize; }
    bool AutoSizeLastColumn() const { return FAutoSizeLastColumn; }
    int32_t SortIndex() const { return FSortIndex; }
    int32_t SortReverse() const { return FSortReverse; }
    uint32_t BgColor() const { return FBgColor; }

    // Columns.
    int32_t ColumnCount() const { return static_cast<int32_t>(FColumns.size()); }
    TDetailColumn* Column(int32_t AIndex) const;
    // The left edge of a column and the width of all columns, in content pixels.
    float ColumnLeft(int32_t AIndex) const;
    float ColumnsWidth() const;
    TDetailHeader* Header() const { return FHeader; }

    // The row model.
    int32_t RowCount() const;
    bool IsItemRow(int32_t ARow) const;
    bool IsHeaderRow(int32_t ARow) const;
    // The tag of an item row, -1 for any other row.
    int32_t TagOfRow(int32_t ARow) const;
    // The row of the first item with the tag, -1 when none.
    int32_t RowOfTag(int32_t ATag) const;
    int32_t FirstItemRow() const { return Rows().NextItemRow(0); }
    int32_t LastItemRow() const;
    // The index in the groups of the group whose rows hold ARow, -1 for none.
    int32_t GroupOfRow(int32_t ARow) const;
    int32_t RowsPerPage() const;

    // Geometry: the scroll position (content pixels, 64-bit vertically), a row's and a cell's
    // rectangle in viewport pixels, the row and column under a viewport point (-1 for none).
    QPointF ScrollPosition() const { return QPointF(FScrollX, static_cast<double>(FScrollY)); }
    void SetScrollPosition(const QPointF& APosition);
    int64_t ScrollY() const { return FScrollY; }
    int32_t ScrollX() const { return FScrollX; }
    int64_t MaxScrollY() const;
    int32_t TopRow() const;
    QRectF RowRect(int32_t ARow) const;
    QRectF CellRect(int32_t AColumn, int32_t ARow) const;
    int32_t RowAt(const QPointF& APoint) const;
    int32_t ColumnAt(const QPointF& APoint) const;
    // Whether the vertical bar counts rows (the content is too tall for its pixel range).
    bool BarCountsRows() const { return FBarCountsRows; }
    // Scrolls so that the row is shown (animated when asked and switched on).
    void ScrollToRow(int32_t ARow, bool AAnimated);
    void ScrollToColumn(int32_t AColumn, bool AAnimated);

    // State for the owner and tests.
    int32_t HighlightedRow() const { return FHighlightedRow; }
    bool IsEditing() const { return FEditingRow >= 0; }
    int32_t EditingColumn() const { return FEditingCol; }
    int32_t EditingRow() const { return FEditingRow; }
    TEdit* Editor() const { return FEdit; }
    bool EditClickPending() const;
    void FinishEdit();
    void CancelEdit();

    // Events of the details view beside the contract's.
    TOnFileViewGetImage OnGetImage;
    TOnFileViewDrawCell OnDrawCell;
    TDrawColumnHeaderEvent OnDrawColumnHeader;

signals:
    void SelChanged();
    void CheckedChanged();

protected:
    bool event(QEvent* AEvent) override;
    bool viewportEvent(QEvent* AEvent) override;
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
    void paintEvent(QPaintEvent* AEvent) override;
    void resizeEvent(QResizeEvent* AEvent) override;
    void mousePressEvent(QMouseEvent* AEvent) override;
    void mouseMoveEvent(QMouseEvent* AEvent) override;
    void mouseReleaseEvent(QMouseEvent* AEvent) override;
    void mouseDoubleClickEvent(QMouseEvent* AEvent) override;
    void keyPressEvent(QKeyEvent* AEvent) override;
    void contextMenuEvent(QContextMenuEvent* AEvent) override;
    void focusInEvent(QFocusEvent* AEvent) override;
    void focusOutEvent(QFocusEvent* AEvent) override;
    void scrollContentsBy(int ADx, int ADy) override;

private:
    friend class TDetailHeader;
    friend class TDetailColumn;

    struct TShownGroup
    {
        int32_t Group = 0;    // index in the groups
        int32_t FirstRow = 0; // its first row (a header row while groups are shown)
        int32_t Items = 0;
    };
    // Where a row is: the group, whether it is a header row, the item's index in the group.
    struct TRowInfo
    {
        int32_t Group = -1;
        bool Header = false;
        int32_t Item = -1;
    };

    const TGroupRows& Rows() const;
    void RebuildRows() const;
    const TShownGroup* ShownOfRow(int32_t ARow) const;
    TRowInfo GetRowInfo(int32_t ARow) const;
    int32_t HeaderRows() const { return FShowGroups ? cGroupHeaderRows : 0; }
    int32_t NextItemRowAt(int32_t ARow, int32_t ADistance) const;
    int32_t PrevItemRowAt(int32_t ARow, int32_t ADistance) const;
    // Rows of the tags' first items (AOnlyLast: of the last tag given that is shown).
    void AssignTags(TCellSet& ARows, const std::vector<int32_t>& ATags, bool AOnlyLast) const;
    std::vector<int32_t> TagsOfRows(const TCellSet& ARows) const;
    // The checks by item, kept across a change of the row numbering.
    std::vector<int32_t> CheckedFlat() const;
    void RestoreCheckedFlat(const std::vector<int32_t>& AFlat);
    void RowModelChanging(const std::function<void()>& AChange);

    void NotifySelChanged();
    void MoveTo(int32_t ATarget, TSelectionShift AShift);
    void StepTo(int32_t ATarget, TSelectionShift AShift);
    void ToggleCheck(int32_t ARow);

    void UpdateGeometries();
    void UpdateScrollBars();
    void UpdateLastColumn();
    void UpdateHeaderSections();
    void ColumnResized(TDetailColumn* AColumn);
    void ScrollTo(int32_t AX, int64_t AY, bool AAnimated);
    void ApplyScroll(int32_t AX, int64_t AY);
    void ViewportChanged(const QPointF& AOld);
    void FollowTopGroupCaption();
    void RestoreFirstCaption();

    float EffectiveFirstColumnOffset() const;
    bool InCheckBoxHit(int32_t ARow, const QPointF& APoint) const;
    bool InRowsArea(const QPointF& APoint) const;
    QWidget* DestinationAt(const QPointF& AGlobalPoint) const;
    void UpdateHover(const QPointF& APoint);
    void RefreshHighlight();
    void HideHover();

    void MakeCheckPictures();
    void PaintRow(QPainter& APainter, int32_t ARow, bool AFocused, int32_t AFirstCol, int32_t ALastCol);
    void PaintCell(QPainter& APainter, int32_t AColumn, int32_t ARow, int32_t ATag, bool AItem, bool ASelected,
                   bool AFocused);
    void PaintHeaderSection(QPainter& APainter, const QRect& ARect, int32_t AIndex) const;
    QString CellText(int32_t ATag, int32_t AColumn, bool& ABold) const;
    QPixmap ItemPicture(int32_t ATag, bool AHeader) const;

    PFileViewGroups FGroups = nullptr;
    mutable std::vector<TShownGroup> FShown;
    mutable TGroupRows FRowModel;
    mutable bool FRowsStale = true;
    TViewSelection FSelection;
    TPointerRules FPointer;
    TControlArray FDragDestControls;
    QMenu* FPopupMenu = nullptr;

    std::vector<std::unique_ptr<TDetailColumn>> FColumns;
    TDetailHeader* FHeader = nullptr;
    QStandardItemModel* FHeaderModel = nullptr;
    bool FSettingSections = false;
    TEdit* FEdit = nullptr;
    QTimer* FTimerScrolled = nullptr;
    QTimer* FTimerEditClick = nullptr;
    QPropertyAnimation* FScrollAnimation = nullptr;

    bool FBorder = true;
    uint32_t FBgColor = 0xFFFFFFFF;
    bool FShowIcons = false;
    bool FShowGroups = false;
    bool FShowEmptyGroups = false;
    bool FShowCheckboxes = false;
    bool FShowHeader = true;
    float FFirstColumnOffset = 0;
    bool FColumnClick = true;
    bool FColumnResize = true;
    bool FAutoSizeLastColumn = false;
    int32_t FSortIndex = 0;
    int32_t FSortReverse = 0;

    int32_t FScrollX = 0;
    int64_t FScrollY = 0;
    bool FBarCountsRows = false;
    bool FApplyingScroll = false;
    int32_t FHighlightedRow = -1;
    bool FCanEdit = false;
    bool FReleaseOfDoubleClick = false;
    int32_t FEditClickCol = -1;
    int32_t FEditClickRow = -1;
    int32_t FEditingCol = -1;
    int32_t FEditingRow = -1;
    bool FCancelling = false;
    int32_t FLayoutDepth = 0;
    QPixmap FBitmapChecked;
    QPixmap FBitmapUnchecked;
};
