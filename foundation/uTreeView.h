// The program's tree control and its items, over Qt's tree widget: separator items that can never
// be selected, a hover highlight, selection on release, a double click that toggles expansion with
// a guard after expand-button clicks, vetoable expanding and collapsing, expand buttons that can
// fade out while the tree is neither hovered nor focused, a 24-pixel row, its own selection
// colours, natural sorting, navigation helpers and subtree deletion.
//
// Item data is a tag: a file index (0 or more), -1 for a separator, -2 for the placeholder child of
// a node not filled yet, -3 to -9 for root groups. Every tree of the program's forms is one of these.
#pragma once

#include "uInterfaceFunc.h"

#include <QHash>
#include <QTreeWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

class QTimer;
class TSystemIcons;
class TTreeView;

class TTreeViewItem : public QTreeWidgetItem
{
public:
    using TTVExpandedEvent = std::function<void(TTreeViewItem* Sender)>;
    using TTVExpandingEvent = std::function<void(TTreeViewItem* Sender, bool& Allow)>;

    static constexpr int cType = QTreeWidgetItem::UserType + 1;
    static constexpr int64_t cSeparatorTag = -1;

    TTreeViewItem();
    explicit TTreeViewItem(const QString& AText);
    ~TTreeViewItem() override;

    int64_t Tag() const { return FTag; }
    // A tag of -1 makes the item a separator.
    void SetTag(int64_t ATag);
    bool IsSeparator() const { return FTag == cSeparatorTag; }
    // The caption (column 0's text), kept by the item for the sort and measuring.
    const QString& Text() const { return FText; }
    void SetText(const QString& AText) { setText(0, AText); }
    // The index of the item's picture in the tree's image list, -1 for none.
    int32_t ImageIndex() const { return FImageIndex; }
    void SetImageIndex(int32_t AIndex);
    bool IsExpanded() const { return isExpanded(); }
    // Expands or collapses through the item's and the tree's events, which may veto the change.
    void SetExpanded(bool AValue);
    bool IsChecked() const { return checkState(0) == Qt::Checked; }
    void SetChecked(bool AValue);
    // The children, the deferred placeholder included (it is made here when still pending).
    int32_t Count() const
    {
        MakeDeferredPlaceholder();
        return childCount();
    }

    // A node not listed yet, of a childless item with the usual indicator rule: it shows its
    // expand button at once, and its placeholder child (tag -2) is made only when its children are
    // first asked for (Count, CustomItemByIndex, the first or last child, a child added, an
    // expansion). A folder of many sub-folders saves an item per sub-folder that is never opened.
    void DeferPlaceholder();
    bool HasDeferredPlaceholder() const { return FDeferredPlaceholder; }
    // Forgets the pending placeholder without making it (the node turned out to have no children).
    void DropDeferredPlaceholder();
    // Makes the pending placeholder child now, as the first child; nothing without one.
    void MakeDeferredPlaceholder() const
    {
        if (FDeferredPlaceholder)
            const_cast<TTreeViewItem*>(this)->MakePlaceholderNow();
    }

    TTreeView* TreeView() const;
    void AlphaSort(bool Recurcive);
    // Expands the item and every ancestor up to the root.
    void FullExpand();
    TTreeViewItem* CustomItemByIndex(int32_t Idx) const;
    TTreeViewItem* ParentItem() const;
    TTreeViewItem* GetFirstChild() const;
    TTreeViewItem* GetLastChild() const;
    TTreeViewItem* GetNextSibling() const;
    TTreeViewItem* GetPrevSibling() const;
    TTreeViewItem* GetNextVisible() const;
    TTreeViewItem* GetPrevVisible() const;

    // Shows or hides the expand button, at once or fading in over 0.4 s and out over 0.8 s.
    void ShowButton(bool AShow, bool Animation);
    // The opacity the expand button has now (during a fade, between its start and end).
    float ButtonOpacity() const;
    // False for an item put into a tree that shows no expand buttons.
    bool HasButton() const { return !FNoButton; }
    // Points in the tree's viewport.
    bool PointInButton(const QPoint& APoint) const;
    bool PointInCheckBox(const QPoint& APoint) const;
    // Repaints a separator's line across the visible width.
    void UpdateSeparator();

    // Frees the item with its subtree.
    void Delete();
    // Frees every child with its subtree, the last child first and children before their parent.
    void DeleteChildren();

    // The item's own expansion events; where one is empty the tree's applies. Kept apart and
    // made on first use: few items have any, and a folder of many sub-folders has many items.
    struct TEvents
    {
        TTVExpandedEvent OnCollapsed;
        TTVExpandingEvent OnCollapsing;
        TTVExpandedEvent OnExpanded;
        TTVExpandingEvent OnExpanding;
    };
    TEvents& Events();

    bool operator<(const QTreeWidgetItem& AOther) const override;
    QVariant data(int AColumn, int ARole) const override;
    void setData(int AColumn, int ARole, const QVariant& AValue) override;

private:
    friend class TTreeView;
    void MakePlaceholderNow();
    // Column 0's caption is kept here only, not in the base item's per-column data.
    QString FText;
    std::unique_ptr<TEvents> FEvents;
    int64_t FTag = 0;
    int32_t FImageIndex = -1;
    bool FNoButton = false;
    bool FHasText = false;
    bool FDeferredPlaceholder = false;
    float FButtonOpacity = 1;
    float FButtonFrom = 1;
    int64_t FButtonStart = 0;
    int32_t FButtonDuration = 0;
};

class TTreeView : public QTreeWidget
{
    Q_OBJECT

public:
    using TTVExpandedEvent = std::function<void(TTreeView* Sender, TTreeViewItem* Item)>;
    using TTVExpandingEvent = std::function<void(TTreeView* Sender, TTreeViewItem* Item, bool& Allow)>;
    // Negative when A sorts before B.
    using TTVCompareEvent = std::function<int32_t(TTreeViewItem* A, TTreeViewItem* B)>;

    static constexpr int32_t cRowHeight = 24;
    static constexpr QRgb cSelectColor = 0xFFCCE8FF;
    static constexpr QRgb cSelectUnfocusedColor = 0xFFD9D9D9;
    static constexpr QRgb cSelectedTextColor = 0xFF000000;
    static constexpr QRgb cSelectedTextUnfocusedColor = 0xFF010101;
    static constexpr QRgb cHighlightColor = 0xFFE5F3FF;
    static constexpr QRgb cBorderColor = 0xFFC3CAD5;
    static constexpr QRgb cSeparatorColor = 0xFFC3CAD5;
    static constexpr int32_t cDoubleClickGuardMs = 500;

    explicit TTreeView(QWidget* AParent = nullptr);
    ~TTreeView() override;

    // Appends a new item under the parent item, or at the root without one.
    TTreeViewItem* AddItem(TTreeViewItem* AParentItem, const QString& AText);
    void AlphaSort(bool Recurcive);
    // Puts the hover highlight on the item's row (none: hides it).
    void HighlightItem(TTreeViewItem* Value);
    TTreeViewItem* HighlightedItem() const { return FHighlightedItem; }
    TTreeViewItem* GetFirstItem() const;
    TTreeViewItem* CustomItemByIndex(int32_t Idx) const;
    int32_t Count() const { return topLevelItemCount(); }
    TTreeViewItem* ItemAt(const QPoint& APoint) const;
    // The first child of AParent (of the root for nullptr) with the tag, nullptr for none. An
    // index of the children of the parent asked last answers, made again after the children or
    // their tags change, so that a node of many children is not scanned for every lookup.
    TTreeViewItem* ChildByTag(TTreeViewItem* AParent, int64_t ATag) const;
    // The row of an item in viewport coordinates, across the whole content width; empty for none.
    QRect GetItemRect(const TTreeViewItem* Item) const;

    TTreeViewItem* Selected() const;
    void SetSelected(TTreeViewItem* AItem);
    TTreeViewItem* LastSelectedItem() const { return FLastSelectedItem; }

    // Bulk changes: no selection notifications while an update is open, and one repaint after it.
    void BeginUpdate();
    void EndUpdate();
    bool IsUpdating() const { return FUpdateCount > 0; }

    bool SelectWithRightButton() const { return FSelectWithRightButton; }
    void SetSelectWithRightButton(bool AValue) { FSelectWithRightButton = AValue; }
    bool ExpandOnSelection() const { return FExpandOnSelection; }
    void SetExpandOnSelection(bool AValue) { FExpandOnSelection = AValue; }
    TCursor HighlightCursor() const { return FHighlightCursor; }
    void SetHighlightCursor(TCursor AValue) { FHighlightCursor = AValue; }
    bool Border() const { return FBorder; }
    void SetBorder(bool AValue);
    bool ShowArrows() const { return FShowArrows; }
    void SetShowArrows(bool AValue) { FShowArrows = AValue; }
    bool HideArrowsOnExit() const { return FHideArrowsOnExit; }
    void SetHideArrowsOnExit(bool AValue);
    bool ShowCheckboxes() const { return FShowCheckboxes; }
    void SetShowCheckboxes(bool AValue);

    // The image list whose pictures the items show.
    void SetImages(TSystemIcons* AImages);
    TSystemIcons* Images() const { return FImages; }

    // The index of the only child measured while an expansion runs; -1 outside an expansion.
    int32_t InflateItem() const { return FInflateItem; }
    // The clock of the double-click guard and of the button fades (milliseconds); tests set one.
    void SetClock(std::function<int64_t()> AClock);
    int64_t Now() const;

    TTVExpandedEvent OnCollapsed;
    TTVExpandingEvent OnCollapsing;
    TTVExpandedEvent OnExpanded;
    TTVExpandingEvent OnExpanding;
    TTVCompareEvent OnCompare;

    // Compares two items as the sort does.
    int32_t CompareItems(const TTreeViewItem* A, const TTreeViewItem* B) const;
    void ShowButtons(bool AShow, bool Animation);
    void UpdateButtons(bool Animation);
    void UpdateSeparators();

signals:
    // The selection changed (never while an update is open, never for a refused separator).
    void Change();

protected:
    void mousePressEvent(QMouseEvent* AEvent) override;
    void mouseMoveEvent(QMouseEvent* AEvent) override;
    void mouseReleaseEvent(QMouseEvent* AEvent) override;
    void mouseDoubleClickEvent(QMouseEvent* AEvent) override;
    void keyPressEvent(QKeyEvent* AEvent) override;
    void contextMenuEvent(QContextMenuEvent* AEvent) override;
    void focusInEvent(QFocusEvent* AEvent) override;
    void focusOutEvent(QFocusEvent* AEvent) override;
    void enterEvent(QEnterEvent* AEvent) override;
    void leaveEvent(QEvent* AEvent) override;
    void resizeEvent(QResizeEvent* AEvent) override;
    void changeEvent(QEvent* AEvent) override;
    void scrollContentsBy(int ADx, int ADy) override;
    void selectionChanged(const QItemSelection& ASelected, const QItemSelection& ADeselected) override;
    void drawRow(QPainter* APainter, const QStyleOptionViewItem& AOption, const QModelIndex& AIndex) const override;
    void drawBranches(QPainter* APainter, const QRect& ARect, const QModelIndex& AIndex) const override;
    void updateGeometries() override;
    bool viewportEvent(QEvent* AEvent) override;
    bool event(QEvent* AEvent) override;

private:
    friend class TTreeViewItem;
    friend class TTreeViewDelegate;
    static bool IsSelectable(const TTreeViewItem* Item);
    TTreeViewItem* ItemFromIndex(const QModelIndex& AIndex) const;
    void HandleMouseMove(const QPoint& APoint);
    void HandleMouseLeave();
    void UpdateSelection();
    void UpdateHighlight();
    void ItemsInserted(const QModelIndex& AParent, int AFirst, int ALast);
    void ItemsAboutToBeRemoved(const QModelIndex& AParent, int AFirst, int ALast);
    void PrepareNewItem(TTreeViewItem* Item);
    void MeasureItem(const TTreeViewItem* Item);
    // A text's width from the advances of its characters (measured as a whole when not ASCII);
    // PrepareQuickWidths first.
    qreal QuickTextWidth(const QString& AText) const;
    void PrepareQuickWidths() const;
    // The child among AFirst..ALast whose text is widest, -1 for none.
    int32_t WidestChild(const QTreeWidgetItem* AParent, int32_t AFirst, int32_t ALast) const;
    void UpdateColumnWidth();
    void StartButtonFade(int64_t AEnd);
    void SelectionNotified();
    bool ToggleCheck(TTreeViewItem* Item);

    void ForgetTagIndex() const;

    int32_t FInflateItem = -1;
    // ChildByTag's index: the tags of the children of one parent, the first child per tag.
    mutable const QTreeWidgetItem* FTagIndexParent = nullptr;
    mutable QHash<int64_t, TTreeViewItem*> FTagIndex;
    mutable std::array<qreal, 128> FCharWidths{};
    mutable QFont FCharWidthsFont;
    mutable bool FCharWidthsValid = false;
    TTreeViewItem* FLastSelectedItem = nullptr;
    TTreeViewItem* FHighlightedItem = nullptr;
    bool FDblClick = false;
    int64_t FLastExpanded = 0;
    bool FSelectWithRightButton = false;
    bool FExpandOnSelection = false;
    TCursor FHighlightCursor = crDefault;
    bool FBorder = true;
    bool FShowArrows = true;
    bool FHideArrowsOnExit = false;
    bool FShowCheckboxes = false;
    bool FButtonsShown = true;
    int32_t FUpdateCount = 0;
    int32_t FContentWidth = 0;
    bool FFixingSelection = false;
    TSystemIcons* FImages = nullptr;
    std::function<int64_t()> FClock;
    QTimer* FFadeTimer;
    int64_t FFadeEnd = 0;
};
