// The file view: the one control through which the program shows every list of drives, files
// and rows. It holds the content (groups of integer tags, or disk groups for the disk map), shows
// one of four item views by style and routes every call to it, keeps selection, checks and
// focus across a change of style, sorts through the owner's comparisons and adds type-ahead
// search. Tags mean nothing to it: every text, icon and picture is asked of the owner.
#pragma once

#include "e_uTypes.h"
#include "uInterfaceFunc.h"
#include "uViewSelection.h"

#include <QImage>
#include <QPixmap>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QMenu;
class QPainter;
class QStackedLayout;
class TDetailColumn;
class TListView;

// ---------------------------------------------------------------------------------------------
// Events of the file view and its item views
// ---------------------------------------------------------------------------------------------

using TNotifyEvent = std::function<void(QObject* Sender)>;
// Text of a cell (tag, column: 0 is the first); set ABold to draw it bold.
using TOnFileViewGetData = std::function<std::string(int32_t ATag, int32_t AColumn, bool& ABold)>;
// Index of the item's icon in the system icon cache, -1 for none.
using TOnFileViewGetImageIndex = std::function<int32_t(int32_t ATag)>;
// A picture (a null one for none) for a cell, or (-1, True) for the first column's header.
using TOnFileViewGetImage = std::function<QPixmap(int32_t ATag, bool AHeader)>;
// The item's thumbnail (a null picture for none). The picture stays the owner's; it may wrap the
// owner's own pixels without a copy, since the view only draws it before the call returns.
using TOnFileViewGetThumbnail = std::function<QImage(int32_t ATag, bool& ADeleted, bool& APasswordProtected)>;
// The two tile lines and a value (0 or more: a free-space fraction drawn as a usage bar).
using TOnFileViewGetInfo =
    std::function<void(int32_t ATag, std::string& AFirstLine, std::string& ASecondLine, float& AValue)>;
// Greater than 0 when the first tag belongs after the second; ADisk for disks of the disk map.
using TOnFileViewCompare = std::function<int32_t(int32_t AFirst, int32_t ASecond, bool ADisk)>;
// Puts one group's tags in order in place.
using TOnFileViewCompareFast = std::function<void(std::vector<int32_t>& AItems)>;
using TOnFileViewColumnClick = std::function<void(int32_t AColumn)>;
using TOnFileViewColumnResized = std::function<void(int32_t AColumn, float AWidth)>;
using TOnFileViewEditClick = std::function<void(int32_t AColumn, int32_t ARow)>;
using TOnFileViewEditingDone = std::function<void(int32_t AColumn, int32_t ARow, const std::string& AText)>;
using TOnFileViewBeforeDrawItem =
    std::function<void(QWidget* AView, QPainter& ACanvas, const QRectF& ARect, int32_t ATag)>;
// The row state of a painted details cell.
enum TGridDrawState : uint8_t
{
    gdSelected = 1,
    gdFocused = 2
};
using TGridDrawStates = uint8_t;
using TOnFileViewDrawCell = std::function<void(QWidget* AView, QPainter& ACanvas, const QRectF& ARect, int32_t AColumn,
                                               int32_t ARow, TGridDrawStates AState)>;
using TPositionChangeEvent = std::function<void(QObject* Sender, const QPointF& AOldPosition,
                                                const QPointF& ANewPosition, bool AContentSizeChanged)>;
using TDrawColumnHeaderEvent =
    std::function<void(QObject* Sender, QPainter& ACanvas, int32_t AColumn, const QRectF& ABounds)>;
// A key: its code (0 once a view consumed it), its character (0 for none) and the modifiers.
using TFileViewKeyEvent =
    std::function<void(QObject* Sender, int32_t& AKey, char32_t& AKeyChar, Qt::KeyboardModifiers AShift)>;
// What a drop of items dragged out of a view carries: the destination control as its source.
struct TDragObject
{
    QWidget* Source = nullptr;
};
// A drop of dragged items: the view, the drag object, the pointer in screen coordinates.
using TFileViewDragDropEvent = std::function<void(QObject* Sender, const TDragObject& AData, const QPointF& APoint)>;

// ---------------------------------------------------------------------------------------------
// The contract of the item views
// ---------------------------------------------------------------------------------------------

// What each of the four views (list, details, icons, disk map) does for the file view. A view
// reads the content through the pointer it is given and never changes it; it numbers its focused
// position as it shows its items (the list and icon views by flat index, the details view by
// grid row with two header rows per shown group, the disk map disk by disk); it answers and takes
// tags in the order of its positions, ignoring tags it does not show; it raises OnSelChanged only
// when its selection really changed since it last reported one, and OnCheckedChanged only for a
// check toggled by the user; it runs its own key handling first and then raises OnKeyDown.
// Operations a view does not have keep their defaults.
class TItemView
{
public:
    virtual ~TItemView() = default;
    // The control that shows the view.
    virtual QWidget* Control() = 0;

    // Content.
    virtual void SetGroups(PFileViewGroups AGroups) { (void)AGroups; }
    virtual void SetDiskGroups(PDiskViewGroups AGroups) { (void)AGroups; }
    // The content changed (items added, removed, reordered, or their texts): what the view
    // derived from it is stale.
    virtual void ContentChanged() {}
    // Lays the content out again (the disk map recreates its items).
    virtual void Realign() = 0;
    virtual void Repaint();

    // Selection and focus, in the view's own positions.
    virtual std::vector<int32_t> SelectedItems() const = 0;
    // Selects exactly the given tags that the view shows, focuses the lowest and scrolls to it.
    virtual void SetSelectedItems(const std::vector<int32_t>& ATags) = 0;
    virtual int32_t SelCount() const = 0;
    virtual void ClearSelection() = 0;
    virtual void SelectAll() = 0;
    virtual void SelectFirstItem() = 0;
    // Selects the one position, focuses it and scrolls to it; -1: nothing selected, nothing
    // focused.
    virtual void SelectAndFocus(int32_t APosition) = 0;
    // The position of the last item, -1 when there is none.
    virtual int32_t LastPosition() const = 0;
    virtual int32_t FocusedPosition() const = 0;
    virtual void SetFocusedPosition(int32_t APosition) = 0;
    // The flat index of the focused item, -1 when no item is focused.
    virtual int32_t FocusedFlatIndex() const = 0;
    virtual bool IsFocused() const;
    virtual void ScrollToTop() = 0;

    // Check boxes.
    virtual std::vector<int32_t> CheckedItems() const { return {}; }
    virtual void SetCheckedItems(const std::vector<int32_t>& ATags) { (void)ATags; }
    virtual int32_t CheckedCount() const { return 0; }
    virtual bool IsChecked(int32_t ATag) const { return (void)ATag, false; }
    virtual void SetChecked(int32_t ATag, bool AValue) { (void)ATag, (void)AValue; }

    // Looks and behaviour.
    virtual void SetBorder(bool AValue) { (void)AValue; }
    virtual void SetMultiselect(bool AValue) { (void)AValue; }
    virtual void SetShowGroups(bool AValue) { (void)AValue; }
    virtual void SetShowEmptyGroups(bool AValue) { (void)AValue; }
    virtual void SetShowCheckboxes(bool AValue) { (void)AValue; }
    virtual void SetPopupMenu(QMenu* AMenu) { (void)AMenu; }
    virtual void SetDragDestControls(const TControlArray& AControls) { (void)AControls; }
    virtual void SetClock(TViewClock AClock) { (void)AClock; }

    // The icon view's.
    virtual void SetViewStyle(TViewStyle AStyle) { (void)AStyle; }
    virtual void SetThumbnailSize(const QSizeF& ASize) { (void)ASize; }
    virtual void SetThumbnailShadow(bool AValue) { (void)AValue; }
    virtual void SetCellSpace(const QSizeF& ASpace) { (void)ASpace; }
    virtual void SetOnBeforeDrawItem(const TOnFileViewBeforeDrawItem& AEvent) { (void)AEvent; }

    // The details view's.
    virtual TDetailColumn* AddColumn(float AWidth, Qt::Alignment AHorzAlign, const std::string& AText);
    virtual void DeleteColumns() {}
    virtual void RenameColumn(int32_t AIndex, const std::string& ANewName) { (void)AIndex, (void)ANewName; }
    virtual void ResizeColumn(int32_t AIndex, float ANewWidth) { (void)AIndex, (void)ANewWidth; }
    virtual void EditCell(int32_t AColumn) { (void)AColumn; }
    virtual void ScrollToItem(int32_t ATag) { (void)ATag; }
    virtual void SetShowHeader(bool AValue) { (void)AValue; }
    virtual void SetColumnClick(bool AValue) { (void)AValue; }
    virtual void SetColumnResize(bool AValue) { (void)AValue; }
    virtual void SetAutoSizeLastColumn(bool AValue) { (void)AValue; }
    virtual void SetShowIcons(bool AValue) { (void)AValue; }
    virtual void SetFirstColumnOffset(float AValue) { (void)AValue; }
    virtual void SetSortIndex(int32_t AValue) { (void)AValue; }
    virtual void SetSortReverse(int32_t AValue) { (void)AValue; }
    virtual void SetBgColor(uint32_t AColor) { (void)AColor; }
    virtual void SetOnGetImage(const TOnFileViewGetImage& AEvent) { (void)AEvent; }
    virtual void SetOnDrawCell(const TOnFileViewDrawCell& AEvent) { (void)AEvent; }
    virtual void SetOnDrawColumnHeader(const TDrawColumnHeaderEvent& AEvent) { (void)AEvent; }
    virtual void ResetFontCanvas(const QFont& AFont) { (void)AFont; }

    // Events the view raises; the file view sets them.
    TNotifyEvent OnSelChanged;
    TNotifyEvent OnCheckedChanged;
    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;
    TFileViewKeyEvent OnKeyDown;
    TFileViewDragDropEvent OnDragDrop;
    TOnFileViewGetData OnGetData;
    TOnFileViewGetImageIndex OnGetImageIndex;
    TOnFileViewGetInfo OnGetInfo;
    TOnFileViewGetThumbnail OnGetThumbnail;
    TOnFileViewColumnClick OnHeaderClick;
    TOnFileViewColumnResized OnColumnResized;
    TOnFileViewEditClick OnEditClick;
    TOnFileViewEditingDone OnEditingDone;
    TPositionChangeEvent OnViewportPositionChange;
};

// ---------------------------------------------------------------------------------------------
// The file view
// ---------------------------------------------------------------------------------------------

class TFileView : public QWidget, public TFileViewGrouping
{
    Q_OBJECT

public:
    // The disk items of this group tag are filed in the disk group below.
    static constexpr int32_t cDiskGroupMovedFrom = 6;
    static constexpr int32_t cDiskGroupMovedTo = 4;

    explicit TFileView(QWidget* AOwner = nullptr);
    ~TFileView() override;

    // The four views, owned by the file view. The details, icon and disk-map views come with
    // their own units through InstallView; an empty slot shows nothing and answers every call
    // routed to it neutrally.
    TListView* ListView = nullptr;
    TItemView* DetailView = nullptr;
    TItemView* IconView = nullptr;
    TItemView* DiskView = nullptr;
    // Puts a view into the slot that serves the style (vsDisks: the disk map, vsList, vsDetails,
    // any other: the icon view), in place of the one there, gives it the content and wires its
    // events.
    void InstallView(TViewStyle AStyle, std::unique_ptr<TItemView> AView);
    // The view of the current style (nullptr for an empty slot).
    TItemView* CurrentView() const { return ViewOfStyle(FViewStyle); }

    // Groups and items. Adding one by one does no relayout: call Update when done.
    void AddGroup(int32_t ATag, const std::string& AText) override;
    void InsertGroup(int32_t ATag, const std::string& AText);
    void AddItem(int32_t ATag, int32_t AGroupTag);
    void AddItems(const std::vector<int32_t>& ATags, int32_t AGroupTag);
    void InsertItem(int32_t ATag, int32_t APos, int32_t AGroupTag);
    // Removes every occurrence of each tag, keeping selection, checks and focus of the rest.
    void DeleteItems(const std::vector<int32_t>& ATags);
    void ClearItems();
    void DeleteGroup(int32_t ATag);
    void DeleteGroups() override;
    void RenameGroup(int32_t ATag, const std::string& AText);
    void AddDiskGroup(int32_t ATag, const std::string& AText) override;
    void AddDiskItem(int32_t ATag, int32_t ADriveNumber, const std::string& AHeader, int32_t AGroupTag);
    void AddDiskVolume(int32_t ATag, int32_t AParentTag, int32_t ADriveNumber);
    void RenameDiskGroup(int32_t ATag, const std::string& AText);
    // Relayout, then repaint.
    void Update();
    // Repaints (for the icon cache's notice of new icons).
    void RefreshNeeded(QObject* Sender);
    void Repaint();
    const TFileViewGroups& Groups() const { return FGroups; }
    const TDiskViewGroups& DiskGroups() const { return FDiskGroups; }

    // The number of items, and the flat sequence of their tags (in the disk map each disk's tag
    // followed by its volumes').
    int32_t Count() const;
    std::vector<int32_t> Items() const;

    // Selection and focus, routed to the view of the current style.
    std::vector<int32_t> SelectedItems() const;
    void SetSelectedItems(const std::vector<int32_t>& ATags);
    int32_t SelCount() const;
    int32_t FirstSelectedItem() const;
    void ClearSelection();
    void SelectAll();
    void SelectFirstItem();
    void InvertSelection();
    void SelectAndFocusRow(int32_t Value);
    int32_t FocusedRow() const;
    void SetFocusedRow(int32_t Value);
    bool IsFocused() const;
    void SetFocus();
    void ScrollToTop();
    void ScrollToItem(int32_t ATag);

    // Check boxes (none in the disk map).
    bool ShowCheckboxes() const { return FShowCheckboxes; }
    void SetShowCheckboxes(bool AValue);
    // The name and description that screen readers give the view, and each of its views.
    void SetAccessibleTexts(const QString& AName, const QString& ADescription);
    std::vector<int32_t> CheckedItems() const;
    void SetCheckedItems(const std::vector<int32_t>& ATags);
    int32_t CheckedCount() const;
    bool IsChecked(int32_t ATag) const;
    void SetChecked(int32_t ATag, bool Value);

    // Columns and header of the details view, whatever the current style.
    TDetailColumn* AddColumn(float AWidth, Qt::Alignment AHorzAlign, const std::string& AText);
    void DeleteColumns();
    void RenameColumn(int32_t Index, const std::string& NewName);
    void ResizeColumn(int32_t Index, float NewWidth);
    void EditCell(int32_t ACol);
    bool ShowHeader() const { return FShowHeader; }
    void SetShowHeader(bool AValue);
    bool ColumnClick() const { return FColumnClick; }
    void SetColumnClick(bool AValue);
    bool ColumnResize() const { return FColumnResize; }
    void SetColumnResize(bool AValue);
    bool AutoSizeLastColumn() const { return FAutoSizeLastColumn; }
    void SetAutoSizeLastColumn(bool AValue);
    bool ShowIcons() const { return FShowIcons; }
    void SetShowIcons(bool AValue);
    void SetFirstColumnOffset(float AValue);
    void SetSortIndex(int32_t AValue);
    void SetSortReverse(int32_t AValue);
    void SetBgColor(uint32_t AColor);
    void SetOnGetImage(const TOnFileViewGetImage& AEvent);
    void SetOnDrawCell(const TOnFileViewDrawCell& AEvent);
    void SetOnDrawColumnHeader(const TDrawColumnHeaderEvent& AEvent);
    void ResetFontCanvas();

    // Looks and behaviour passed to the views.
    bool Border() const { return FBorder; }
    void SetBorder(bool AValue);
    bool Multiselect() const { return FMultiselect; }
    void SetMultiselect(bool AValue);
    bool ShowGroups() const { return FShowGroups; }
    void SetShowGroups(bool AValue);
    bool ShowEmptyGroups() const { return FShowEmptyGroups; }
    void SetShowEmptyGroups(bool AValue);
    QMenu* PopupMenu() const { return FPopupMenu; }
    void SetPopupMenu(QMenu* AMenu);
    void SetDragDestControls(const TControlArray& AControls);
    QSizeF ThumbnailSize() const { return FThumbnailSize; }
    void SetThumbnailSize(const QSizeF& ASize);
    bool ThumbnailShadow() const { return FThumbnailShadow; }
    void SetThumbnailShadow(bool AValue);
    void SetCellSpace(const QSizeF& ASpace);
    void SetOnBeforeDrawItem(const TOnFileViewBeforeDrawItem& AEvent);

    TViewStyle ViewStyle() const { return FViewStyle; }
    void SetViewStyle(TViewStyle AValue);

    // Sorting of every group through OnCompare (SortFast: OnCompareFast), the disks of the disk
    // map through OnCompare; with ASaveSelection the selected and checked tags stay selected and
    // checked.
    void Sort(bool SaveSelection);
    void SortFast(bool SaveSelection);

    // A batch of changes: the selection writes raise no OnSelChanged meanwhile, and check writes
    // do not repaint.
    void BeginUpdate();
    void EndUpdate();
    bool IsUpdating() const { return FUpdateCount > 0; }

    // The clock of type-ahead and of the views' pointer rules (tests set one).
    void SetClock(TViewClock AClock);

    // Events of the file view.
    TOnFileViewGetData OnGetData;
    TOnFileViewGetImageIndex OnGetImageIndex;
    TOnFileViewGetThumbnail OnGetThumbnail;
    TOnFileViewGetInfo OnGetInfo;
    TOnFileViewCompare OnCompare;
    TOnFileViewCompareFast OnCompareFast;
    TOnFileViewColumnClick OnColumnClick;
    TOnFileViewColumnResized OnColumnResized;
    TOnFileViewEditClick OnEditClick;
    TOnFileViewEditingDone OnEditingDone;
    TNotifyEvent OnSelChanged;
    TNotifyEvent OnCheckedChanged;
    TPositionChangeEvent OnViewportPositionChange;
    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;
    TFileViewDragDropEvent OnDragDrop;
    TFileViewKeyEvent OnKeyDown;

signals:
    // Raised together with OnSelChanged and OnCheckedChanged.
    void SelChanged();
    void CheckedChanged();

private:
    enum TSlot
    {
        slList,
        slDetails,
        slIcons,
        slDisks,
        slCount
    };
    static TSlot SlotOfStyle(TViewStyle AStyle);
    TItemView* ViewOfStyle(TViewStyle AStyle) const { return FViews[SlotOfStyle(AStyle)].get(); }
    void WireView(TSlot ASlot, TItemView* AView);
    TFileViewGroup& GroupForItems(int32_t AGroupTag);
    // Tells every view that the content changed.
    void ContentChanged();
    // The facade's own layout, then the current view's.
    void Relayout();
    void RaiseSelChanged();
    void ViewSelChanged();
    void ViewKeyDown(QObject* Sender, int32_t& AKey, char32_t& AKeyChar, Qt::KeyboardModifiers AShift);
    std::string GetData(int32_t ATag, int32_t AColumn, bool& ABold) const;
    void RestoreSelection(const std::vector<int32_t>& ASelected, const std::vector<int32_t>& AChecked);
    int32_t ClampRow(int32_t Value) const;
    template <class TSortGroups>
    void SortWith(bool SaveSelection, TSortGroups ASortGroups);
    void SortDisks();

    std::unique_ptr<TItemView> FViews[slCount];
    QStackedLayout* FStack = nullptr;
    QWidget* FEmptyPage = nullptr;

    TFileViewGroups FGroups;
    TDiskViewGroups FDiskGroups;
    TViewStyle FViewStyle = vsList;
    bool FBorder = true;
    bool FThumbnailShadow = true;
    QSizeF FThumbnailSize{120, 120};
    bool FShowIcons = false;
    bool FShowGroups = false;
    bool FShowEmptyGroups = false;
    bool FShowCheckboxes = false;
    bool FShowHeader = false;
    bool FColumnClick = false;
    bool FColumnResize = false;
    bool FAutoSizeLastColumn = false;
    bool FMultiselect = false;
    TControlArray FDragDestControls;
    QMenu* FPopupMenu = nullptr;
    bool FUpdating = false;
    int32_t FUpdateCount = 0;
    TTypeAhead FTypeAhead;
    TViewClock FClock;
};
