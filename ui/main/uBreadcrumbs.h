// The path bar above the file list: the selected folder-tree node as a row of path elements (each
// goes to its node or drops down its children), the leading part that does not fit behind an
// ellipsis, an arrow that lists the top-level nodes, and, on a click on the free part, an edit box
// for a typed path with a drop-down history of the last 32 nodes shown. During a file search it
// shows the search's description. It only shows and asks: the owner navigates.
#pragma once

#include <QWidget>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class QPropertyAnimation;
class QTimer;
class TPopupMenu;
class TTreeViewItem;

using TOnGoToItem = std::function<void(TTreeViewItem* AItem)>;
using TOnGoToPath = std::function<void(const std::string& APath)>;
using TTreeViewItems = std::vector<TTreeViewItem*>;

enum TBreadcrumbsButtonType : uint8_t
{
    bbtArrow,
    bbtEllipsis,
    bbtTextArrow,
    bbtText
};

// ---- Fitting the path into the row

constexpr double cBreadcrumbsMaxWidth = 280;
constexpr double cBreadcrumbsArrowWidth = 24;
constexpr double cBreadcrumbsEllipsisWidth = 31;
constexpr double cBreadcrumbsPadding = 16;

// The width of an element of the type whose text is ATextWidth wide (uncapped).
double BreadcrumbsButtonWidth(TBreadcrumbsButtonType AType, double ATextWidth);

struct TBreadcrumbsFit
{
    // Indexes into the path (a tail of it, top level first) and their widths.
    std::vector<int32_t> Fitted;
    std::vector<double> Widths;
    // The path item at which the fitting stopped (shown behind the ellipsis); -1 for none.
    int32_t Hidden = -1;
};

// Fits a path whose elements are AWidths wide (uncapped, the top level first) into a row of
// AWidth, with room for the leading arrow when AHasArrow.
TBreadcrumbsFit FitBreadcrumbs(double AWidth, const std::vector<double>& AWidths, bool AHasArrow);

// ---- One path element

class TBreadcrumbsButton : public QWidget
{
    Q_OBJECT

public:
    TBreadcrumbsButton(QWidget* AOwner, TTreeViewItem* AItem, TBreadcrumbsButtonType AType, TOnGoToItem AOnGoToItem);
    ~TBreadcrumbsButton() override;

    static double GetWidth(const QFontMetricsF& AMetrics, TBreadcrumbsButtonType AType, const QString& AText);
    // The drop-down's entries; False when there is none.
    bool FillPopup();
    void ShowPopup();
    // Goes to the item (text) or opens the drop-down (arrow), as a click does.
    void Click();
    bool IsFocused() const { return FFocused; }
    void SetIsFocused(bool AValue);
    // An inert element takes no clicks, is not activated from the keyboard and opens no menu.
    void SetInert(bool AValue) { FInert = AValue; }
    bool IsInert() const { return FInert; }
    TBreadcrumbsButtonType Type() const { return FType; }
    TTreeViewItem* Item() const { return FItem; }
    QString Text() const { return FText; }
    TPopupMenu* PopupMenu() const { return FPopupMenu; }
    // The entries of the drop-down: their items, in order.
    const TTreeViewItems& PopupItems() const { return FPopupItems; }
    bool PopupItemsHold(TTreeViewItem* AItem) const
    {
        return std::find(FPopupItems.begin(), FPopupItems.end(), AItem) != FPopupItems.end();
    }
    // The part of the element a press at APoint goes to: True for the arrow half.
    bool IsArrowPoint(const QPoint& APoint) const;

protected:
    void paintEvent(QPaintEvent* AEvent) override;
    void mousePressEvent(QMouseEvent* AEvent) override;
    void enterEvent(QEnterEvent* AEvent) override;
    void leaveEvent(QEvent* AEvent) override;

private:
    TPopupMenu* FPopupMenu;
    TTreeViewItem* FItem;
    TBreadcrumbsButtonType FType;
    QString FText;
    TTreeViewItems FPopupItems;
    bool FFocused = false;
    bool FHover = false;
    bool FInert = false;
    TOnGoToItem OnGoToItem;
};

// ---- The row of elements

class TBreadcrumbsButtons : public QWidget
{
    Q_OBJECT

public:
    explicit TBreadcrumbsButtons(QWidget* AOwner = nullptr);
    ~TBreadcrumbsButtons() override;

    void SetPath(TTreeViewItem* AItem);
    void SetSearchPath(const QString& APath);
    void ParentEnabledChanged(bool Value);
    // Forgets a node that is going to be freed: no element keeps it.
    void DeleteItem(TTreeViewItem* AItem);
    const std::vector<TBreadcrumbsButton*>& Buttons() const { return FButtons; }
    int32_t FocusedButton() const { return FFocusedButton; }
    bool IsSearch() const { return FSearch; }
    // The picture at the row's left: "image_linux" for a path, "image_search" in search mode.
    QString ImageName() const;
    double IconOpacity() const { return FParentEnabled ? 1.0 : 0.4; }
    // The width the elements are fitted into.
    int32_t ContentWidth() const;

    std::function<void()> OnEditClick;
    TOnGoToItem OnGoToItem;

protected:
    void paintEvent(QPaintEvent* AEvent) override;
    void resizeEvent(QResizeEvent* AEvent) override;
    void mousePressEvent(QMouseEvent* AEvent) override;
    void keyPressEvent(QKeyEvent* AEvent) override;
    void focusInEvent(QFocusEvent* AEvent) override;
    void focusOutEvent(QFocusEvent* AEvent) override;

private:
    void FreeButtons();
    void Build(TTreeViewItem* AItem, bool ASearch);
    void Layout();
    void UpdateFocus();

    TTreeViewItem* FPCItem = nullptr;
    bool FParentEnabled = true;
    bool FSearch = false;
    QString FSearchPath;
    int32_t FFocusedButton = -1;
    TTreeViewItem* FPathItem = nullptr;
    std::vector<TBreadcrumbsButton*> FButtons;
    std::vector<double> FWidths;
    bool FBuilding = false;
};

// ---- The typed-path edit box

class TBreadcrumbsEdit : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int DropDownHeight READ DropDownHeight WRITE SetDropDownHeight)

public:
    static constexpr int32_t cHistoryCount = 32;
    static constexpr int32_t cVisibleEntries = 14;
    static constexpr int32_t cAnimationMs = 150;
    static constexpr int32_t cDropDownTimerMs = 10;

    struct THistoryItem
    {
        std::string Path;
        TTreeViewItem* Item = nullptr;
    };
    using THistoryItems = std::vector<THistoryItem>;

    explicit TBreadcrumbsEdit(QWidget* AOwner = nullptr);
    ~TBreadcrumbsEdit() override;

    void SetPath(TTreeViewItem* AItem);
    void SetSearchPath(const QString& AText);
    void DeleteItem(TTreeViewItem* AItem);
    // A press anywhere in the application at AGlobalPos.
    void AppMouseDown(int32_t AButton, const QPoint& AGlobalPos);
    void SetFocus();
    void OpenDropDown();
    void CloseDropDown(bool ARestore);
    bool IsDropDownShowing() const { return FDropDownShowing; }
    const THistoryItems& HistoryItems() const { return FHistoryItems; }
    QLineEdit* Edit() const { return FEdit; }
    QListWidget* ListBox() const { return FListBox; }
    QPropertyAnimation* Animation() const { return FAnimation; }
    QTimer* TimerDropDown() const { return FTimerDropDown; }
    int DropDownHeight() const { return FDropDownHeight; }
    void SetDropDownHeight(int AValue);

    std::function<void()> OnEnter;
    std::function<void()> OnExit;
    std::function<void()> OnSetFocusToButtons;
    TOnGoToItem OnGoToItem;
    TOnGoToPath OnGoToPath;

protected:
    bool eventFilter(QObject* AObject, QEvent* AEvent) override;

private:
    void RebuildList();
    void ShowEntry(int32_t ARow);
    void EditFocusLost();
    void ListFocusLost();
    void GoToEntry(int32_t ARow);
    bool EditKey(int AKey);
    bool ListKey(int AKey);

    QLabel* FGlyph;
    QLineEdit* FEdit;
    QListWidget* FListBox;
    QPropertyAnimation* FAnimation;
    QTimer* FTimerDropDown;
    bool FDropDownShowing = false;
    std::string FPath;
    int32_t FImageIndex = -1;
    THistoryItems FHistoryItems;
    int FDropDownHeight = 0;
    int32_t FListUpdating = 0;
    int32_t FEditUpdating = 0;
};

// ---- The bar

class TBreadcrumbs : public QWidget
{
    Q_OBJECT

public:
    explicit TBreadcrumbs(QWidget* AOwner = nullptr);
    ~TBreadcrumbs() override;

    void SetPath(TTreeViewItem* AItem);
    void SetSearchPath(const QString& AText);
    void DeleteItem(TTreeViewItem* AItem);
    void AppMouseDown(int32_t AButton);
    TBreadcrumbsEdit* EditBox() const { return FEdit; }
    TBreadcrumbsButtons* Row() const { return FButtons; }
    bool IsUpdating() const { return FUpdateCount > 0; }

    TOnGoToItem OnGoToItem;
    TOnGoToPath OnGoToPath;

protected:
    void resizeEvent(QResizeEvent* AEvent) override;
    void changeEvent(QEvent* AEvent) override;

private:
    void GoToItem(TTreeViewItem* AItem);

    TBreadcrumbsEdit* FEdit;
    TBreadcrumbsButtons* FButtons;
    int32_t FUpdateCount = 0;
};
