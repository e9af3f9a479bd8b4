// The path bar of the main window.
#include "uBreadcrumbs.h"

#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "uInterfaceFunc.h"
#include "uNavigation.h"
#include "uPopupMenu.h"
#include "uSystemIcons.h"
#include "uTreeView.h"

#include <QApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTimer>
#include <optional>

#include <algorithm>
#include <cmath>

namespace {

// Shows the path of the current tree node as a row of clickable elements that can give way to an
// edit box with a history list. TBreadcrumbs lays both over each other and raises or lowers the
// row to choose which is seen. SetPath and SetSearchPath feed both; a click, a typed path or a
// history entry comes back through callbacks, and GoToItem then shows the new node. The row
// rebuilds its elements for a new path or size, with FitBreadcrumbs choosing what fits. Both parts
// keep raw node pointers, so DeleteItem must be told of a node that goes away.
constexpr QRgb cHoverColor = 0x80CCE8FF;
constexpr QRgb cFocusColor = 0xFF1E3287;
constexpr QRgb cFrameColor = 0xFFC3CAD5;
constexpr int32_t cIconWidth = 24;

QString ToQString(const std::string& AText)
{
    return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

// The node's children have been read and there are some.
bool HasReadChildren(TTreeViewItem* AItem)
{
    if (!AItem || AItem->Count() == 0)
        return false;
    // An unread node holds a placeholder as its first child, so a count above 0 isn't enough.
    const TTreeViewItem* First = AItem->GetFirstChild();
    return !(First && First->Tag() == cNodePlaceholder);
}

// Rounds down to a step of 40: 155.7 gives 120, and less than 40 gives 0.
double MultipleOf40(double AValue)
{
    return std::floor(std::trunc(AValue) / 40.0) * 40.0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Fitting
// ---------------------------------------------------------------------------------------------

double BreadcrumbsButtonWidth(TBreadcrumbsButtonType AType, double ATextWidth)
{
    switch (AType) {
    case bbtArrow:
        return cBreadcrumbsArrowWidth;
    case bbtEllipsis:
        return cBreadcrumbsEllipsisWidth;
    case bbtTextArrow:
        return ATextWidth + cBreadcrumbsPadding + cBreadcrumbsArrowWidth;
    case bbtText:
        return ATextWidth + cBreadcrumbsPadding;
    }
    return 0;
}

// Works from the current node, last in AWidths, back towards the root and stops at the first one
// that doesn't fit; its index becomes Hidden, and the nodes before it are hidden too. With 300
// left after arrow, padding and ellipsis, and widths 150, 120 and 160 below the cap, 160 leaves
// 140, 120 leaves 20, and 150 doesn't fit: Fitted is 1, 2 and Hidden is 0.
TBreadcrumbsFit FitBreadcrumbs(double AWidth, const std::vector<double>& AWidths, bool AHasArrow)
{
    TBreadcrumbsFit Result;
    std::vector<double> Capped(AWidths.size());
    double Sum = 0;
    for (size_t I = 0; I < AWidths.size(); ++I) {
        Capped[I] = std::min(AWidths[I], cBreadcrumbsMaxWidth);
        Sum += Capped[I];
    }
    // The arrow takes its room whether or not the path overflows, so it counts in the test too:
    // else a path that fits only without it loses an item behind an ellipsis it left no room for.
    const double Room = AWidth - cBreadcrumbsPadding - (AHasArrow ? cBreadcrumbsArrowWidth : 0);
    const bool Overflows = Sum > Room;
    double Available = Room - (Overflows ? cBreadcrumbsEllipsisWidth : 0);
    for (int32_t I = static_cast<int32_t>(AWidths.size()) - 1; I >= 0; --I) {
        double W = Capped[static_cast<size_t>(I)];
        // Only the current node is ever shortened, and only when a useful width is left for it.
        if (W > Available && Available > 100 && Result.Fitted.empty())
            W = MultipleOf40(Available);
        // After the shortening above W is at most Available, so a current node with more than 100
        // left is kept. With 150 left and a longer text it gets 120; with 90 left it is hidden as
        // well.
        if (W > Available) {
            Result.Hidden = I;
            break;
        }
        Result.Fitted.insert(Result.Fitted.begin(), I);
        Result.Widths.insert(Result.Widths.begin(), W);
        Available -= W;
    }
    // Elements that were capped get back what is left over.
    for (int32_t K = static_cast<int32_t>(Result.Fitted.size()) - 1; K >= 0; --K) {
        double& Width = Result.Widths[static_cast<size_t>(K)];
        if (Width != cBreadcrumbsMaxWidth || Available <= 40)
            continue;
        // Takes back the element's present share before trying its full width. With a cap of C, 90
        // left over and a full width of C + 50, the element gets C + 50 and 40 stay.
        Available += cBreadcrumbsMaxWidth;
        const double W = AWidths[static_cast<size_t>(Result.Fitted[static_cast<size_t>(K)])];
        if (W > Available) {
            // More than 40 was left over, so even rounded down the width stays above the cap. Less
            // than 40 remains after that, too little to widen another element.
            Width = MultipleOf40(Available);
            break;
        }
        Width = W;
        Available -= W;
    }
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Elements
// ---------------------------------------------------------------------------------------------

TBreadcrumbsButton::TBreadcrumbsButton(QWidget* AOwner, TTreeViewItem* AItem, TBreadcrumbsButtonType AType,
                                       TOnGoToItem AOnGoToItem)
    : QWidget(AOwner), FPopupMenu(new TPopupMenu(this)), FItem(AItem), FType(AType),
      FText(AItem ? AItem->Text() : QString()), OnGoToItem(std::move(AOnGoToItem))
{
    // FText is a copy of the node's text: painting doesn't read FItem, which matters for a search
    // text, whose node is gone once the row is built.
    setObjectName("BreadcrumbsButton");
    static const char* const Styles[] = {"breadcrumbs_button_arrow", "breadcrumbs_button_ellipsis",
                                         "breadcrumbs_button_ta", "breadcrumbs_button_text"};
    // AType is the index, so the names must stay in the order of TBreadcrumbsButtonType.
    setProperty("styleLookup", QString::fromLatin1(Styles[AType]));
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    // leaveEvent keeps the highlight while the menu is open, so closing the menu has to clear it.
    connect(FPopupMenu, &QMenu::aboutToHide, this, Guarded([this] {
                FHover = false;
                update();
            }));
}

TBreadcrumbsButton::~TBreadcrumbsButton() = default;

double TBreadcrumbsButton::GetWidth(const QFontMetricsF& AMetrics, TBreadcrumbsButtonType AType, const QString& AText)
{
    // Whole pixels, rounded up: the element is laid out and its text drawn in whole pixels, and a
    // text that lacks a fraction of a pixel is drawn cut.
    return BreadcrumbsButtonWidth(AType, std::ceil(AMetrics.horizontalAdvance(AText)));
}

void TBreadcrumbsButton::SetIsFocused(bool AValue)
{
    FFocused = AValue;
    update();
}

bool TBreadcrumbsButton::IsArrowPoint(const QPoint& APoint) const
{
    return FType != bbtText && (FType != bbtTextArrow || APoint.x() >= width() - cBreadcrumbsArrowWidth);
}

// Fills the menu anew at each opening, so it shows the tree as it is now, and returns false when
// there is nothing to show. An inert element leaves before FItem is touched: for a search text
// that pointer no longer leads to a live node.
bool TBreadcrumbsButton::FillPopup()
{
    FPopupMenu->clear();
    FPopupItems.clear();
    if (FInert || !FItem)
        return false;
    TTreeViewItems Items;
    switch (FType) {
    case bbtArrow:
        if (TTreeView* Tree = FItem->TreeView())
            for (int32_t I = 0; I < Tree->Count(); ++I)
                Items.push_back(Tree->CustomItemByIndex(I));
        break;
    case bbtEllipsis:
        // Starts at the nearest hidden node and climbs to the root, so the menu lists the path
        // upwards.
        for (TTreeViewItem* Item = FItem; Item; Item = Item->ParentItem())
            Items.push_back(Item);
        break;
    case bbtTextArrow:
        for (int32_t I = 0; I < FItem->Count(); ++I)
            Items.push_back(FItem->CustomItemByIndex(I));
        break;
    case bbtText:
        break;
    }
    for (TTreeViewItem* Item : Items) {
        if (!Item || Item->Tag() == TTreeViewItem::cSeparatorTag || Item->Tag() == cNodePlaceholder)
            continue;
        QAction* Entry = FPopupMenu->addAction(MenuCaption(Item->Text()));
        if (SystemIcons && Item->ImageIndex() >= 0)
            Entry->setIcon(QIcon(SystemIcons->GetBitmap(Item->ImageIndex(), 16)));
        // The entry holds the raw node pointer; FPopupItems records it so that the row can find an
        // element whose menu names a deleted node.
        connect(Entry, &QAction::triggered, this, Guarded([this, Item] {
                    if (OnGoToItem)
                        OnGoToItem(Item);
                }));
        FPopupItems.push_back(Item);
    }
    return !FPopupItems.empty();
}

void TBreadcrumbsButton::ShowPopup()
{
    Guarded([&] {
        if (FillPopup())
            FPopupMenu->ShowUnderControl(this, 4, 2);
    })();
}

// Serves the mouse and the row's Enter and Space keys: arrow and ellipsis open their menu, the
// text types go to their own node.
void TBreadcrumbsButton::Click()
{
    if (FInert)
        return;
    if (FType == bbtArrow || FType == bbtEllipsis)
        ShowPopup();
    else if (OnGoToItem)
        OnGoToItem(FItem);
}

void TBreadcrumbsButton::mousePressEvent(QMouseEvent* AEvent)
{
    if (AEvent->button() != Qt::LeftButton || FInert)
        return;
    if (FType == bbtTextArrow && IsArrowPoint(AEvent->position().toPoint()))
        ShowPopup();
    else
        Click();
}

void TBreadcrumbsButton::enterEvent(QEnterEvent*)
{
    FHover = !FInert;
    update();
}

void TBreadcrumbsButton::leaveEvent(QEvent*)
{
    if (!FPopupMenu->isVisible())
        FHover = false;
    update();
}

void TBreadcrumbsButton::paintEvent(QPaintEvent*)
{
    QPainter Painter(this);
    Painter.setRenderHint(QPainter::Antialiasing);
    // The half pixel puts the one-pixel frame on pixel centres, which keeps its straight edges
    // sharp under antialiasing.
    const QRectF Box = QRectF(rect()).adjusted(0.5, 2.5, -0.5, -2.5);
    if (FHover) {
        QPainterPath Path;
        Path.addRoundedRect(Box, 2, 2);
        Painter.fillPath(Path, QColor::fromRgba(cHoverColor));
    }
    if (FFocused) {
        Painter.setPen(QColor::fromRgba(cFocusColor));
        Painter.drawRoundedRect(Box, 2, 2);
    }
    Painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    // Draws one chevron pointing right, or two pointing left whose tips lie 4 pixels left and 1
    // pixel right of the centre, from 4 - 0 * 5 = 4 and 4 - 1 * 5 = -1.
    auto Chevron = [&](const QRectF& ARect, bool ADouble) {
        const QPointF C = ARect.center();
        QPen Pen(Painter.pen().color(), 1.2);
        Painter.setPen(Pen);
        for (int32_t I = 0; I < (ADouble ? 2 : 1); ++I) {
            const double X = C.x() - (ADouble ? 4 - I * 5 : 1);
            if (ADouble)
                Painter.drawPolyline(
                    QPolygonF({QPointF(X + 3, C.y() - 3.5), QPointF(X, C.y()), QPointF(X + 3, C.y() + 3.5)}));
            else
                Painter.drawPolyline(
                    QPolygonF({QPointF(X, C.y() - 3.5), QPointF(X + 3, C.y()), QPointF(X, C.y() + 3.5)}));
        }
    };
    switch (FType) {
    case bbtArrow:
        Chevron(rect(), false);
        break;
    case bbtEllipsis:
        Chevron(rect(), true);
        break;
    case bbtTextArrow:
    case bbtText: {
        const int32_t Arrow = FType == bbtTextArrow ? static_cast<int32_t>(cBreadcrumbsArrowWidth) : 0;
        // Half of the padding goes to each side, the reverse of BreadcrumbsButtonWidth, so an
        // element of full width has room for its whole text and a shortened one gets the dots.
        const QRect TextRect = rect().adjusted(static_cast<int>(cBreadcrumbsPadding / 2), 0,
                                               -Arrow - static_cast<int>(cBreadcrumbsPadding / 2), 0);
        Painter.drawText(TextRect, Qt::AlignCenter, fontMetrics().elidedText(FText, Qt::ElideRight, TextRect.width()));
        if (Arrow > 0 && !FInert)
            Chevron(QRect(width() - Arrow, 0, Arrow, height()), false);
        break;
    }
    }
}

// ---------------------------------------------------------------------------------------------
// The row
// ---------------------------------------------------------------------------------------------

TBreadcrumbsButtons::TBreadcrumbsButtons(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("BreadcrumbsButtons");
    setProperty("styleLookup", QString::fromLatin1("breadcrumbs_buttons"));
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(true);
}

TBreadcrumbsButtons::~TBreadcrumbsButtons()
{
    FreeButtons();
}

QString TBreadcrumbsButtons::ImageName() const
{
    return FSearch ? QStringLiteral("image_search") : QStringLiteral("image_linux");
}

int32_t TBreadcrumbsButtons::ContentWidth() const
{
    return std::max(0, width() - cIconWidth);
}

void TBreadcrumbsButtons::ParentEnabledChanged(bool Value)
{
    FParentEnabled = Value;
    update();
}

// Forgets a node that is going away. If the path, an element or an element's menu refers to it,
// the whole row is emptied, since the elements hold raw pointers; with FPathItem null a later
// resize doesn't build from the dead node.
void TBreadcrumbsButtons::DeleteItem(TTreeViewItem* AItem)
{
    if (!AItem)
        return;
    if (FPCItem == AItem)
        FPCItem = nullptr;
    bool Shown = FPathItem == AItem;
    for (TBreadcrumbsButton* Button : FButtons)
        Shown = Shown || Button->Item() == AItem || Button->PopupItemsHold(AItem);
    if (FPathItem == AItem)
        FPathItem = nullptr;
    if (Shown) {
        FPathItem = nullptr;
        FreeButtons();
        update();
    }
}

void TBreadcrumbsButtons::FreeButtons()
{
    for (TBreadcrumbsButton* Button : FButtons)
        delete Button;
    FButtons.clear();
    FWidths.clear();
    // The old index may lie beyond the new elements, so it starts again at the first one, or at
    // none without focus.
    FFocusedButton = hasFocus() ? 0 : -1;
}

void TBreadcrumbsButtons::SetPath(TTreeViewItem* AItem)
{
    FSearch = false;
    FSearchPath.clear();
    FPathItem = AItem;
    // The first node shown stays behind the leading arrow until DeleteItem clears it; the arrow's
    // menu needs it just to reach its tree.
    if (!FPCItem)
        FPCItem = AItem;
    Build(AItem, false);
    update();
}

void TBreadcrumbsButtons::SetSearchPath(const QString& APath)
{
    FSearch = true;
    FSearchPath = APath;
    FPathItem = nullptr;
    // This node lives only until the function returns, while the element made for it stays: that
    // element keeps a copy of the text, and Build makes it inert so that its FItem isn't followed.
    TTreeViewItem Temporary(APath);
    Build(&Temporary, true);
    update();
}

// Replaces the elements: collects the path from the root to AItem, measures it, asks
// FitBreadcrumbs what fits, then adds arrow, ellipsis and fitted nodes from left to right. A null
// AItem leaves the row empty. FBuilding drops a call that comes in while this one is at work,
// which would delete the elements being made.
void TBreadcrumbsButtons::Build(TTreeViewItem* AItem, bool ASearch)
{
    if (FBuilding)
        return;
    FBuilding = true;
    Guarded([&] {
        FreeButtons();
        if (AItem) {
            TTreeViewItems Path;
            for (TTreeViewItem* Item = AItem; Item; Item = Item->ParentItem())
                Path.insert(Path.begin(), Item);
            const bool LastHasChildren = !ASearch && HasReadChildren(AItem);
            const QFontMetricsF Metrics(font());
            // A node above the last one has at least the next path node as a child, so it gets an
            // arrow; the last gets one if its children have been read.
            auto TypeOf = [&](size_t I) { return I + 1 == Path.size() && !LastHasChildren ? bbtText : bbtTextArrow; };
            std::vector<double> Widths;
            for (size_t I = 0; I < Path.size(); ++I)
                Widths.push_back(TBreadcrumbsButton::GetWidth(Metrics, TypeOf(I), Path[I]->Text()));
            const TBreadcrumbsFit Fit = FitBreadcrumbs(ContentWidth(), Widths, FPCItem != nullptr);
            auto Add = [&](TTreeViewItem* AButtonItem, TBreadcrumbsButtonType AType, double AWidth) {
                auto* Button = new TBreadcrumbsButton(this, AButtonItem, AType, [this](TTreeViewItem* AGoTo) {
                    if (OnGoToItem)
                        OnGoToItem(AGoTo);
                });
                // FButtons and FWidths run in step: Layout pairs them by index.
                FButtons.push_back(Button);
                FWidths.push_back(AWidth);
                return Button;
            };
            if (FPCItem)
                Add(FPCItem, bbtArrow, cBreadcrumbsArrowWidth);
            // The ellipsis stands for the hidden node nearest to the visible ones; its menu
            // reaches the rest through the parents.
            if (Fit.Hidden >= 0)
                Add(Path[static_cast<size_t>(Fit.Hidden)], bbtEllipsis, cBreadcrumbsEllipsisWidth);
            for (size_t K = 0; K < Fit.Fitted.size(); ++K) {
                const auto Index = static_cast<size_t>(Fit.Fitted[K]);
                TBreadcrumbsButton* Button = Add(Path[Index], TypeOf(Index), Fit.Widths[K]);
                if (Fit.Widths[K] < Widths[Index])
                    Button->setToolTip(PlainHint(Path[Index]->Text()));
            }
            // The search text names no node: it takes no clicks.
            if (ASearch && !FButtons.empty() && FButtons.back()->Item() == AItem) {
                // Inert stops the keyboard and the menu; the mouse attribute lets presses through
                // to the row, which opens the edit box.
                FButtons.back()->SetInert(true);
                FButtons.back()->setAttribute(Qt::WA_TransparentForMouseEvents);
            }
            if (ASearch)
                for (TBreadcrumbsButton* Button : FButtons)
                    if (Button->Item() == AItem && Button->Type() == bbtEllipsis)
                        Button->SetInert(true);
        }
        Layout();
        UpdateFocus();
    })();
    FBuilding = false;
}

// Rounds the edges, not the widths, so that neighbours meet without gap or overlap: two widths of
// 30.4 after the icon give edges at 24, 54 and 85, that is 30 and 31 pixels.
void TBreadcrumbsButtons::Layout()
{
    double X = cIconWidth;
    for (size_t I = 0; I < FButtons.size(); ++I) {
        const int Left = static_cast<int>(std::lround(X));
        FButtons[I]->setGeometry(Left, 0, static_cast<int>(std::lround(X + FWidths[I])) - Left, height());
        FButtons[I]->show();
        X += FWidths[I];
    }
}

void TBreadcrumbsButtons::UpdateFocus()
{
    for (size_t I = 0; I < FButtons.size(); ++I)
        FButtons[I]->SetIsFocused(static_cast<int32_t>(I) == FFocusedButton);
}

void TBreadcrumbsButtons::resizeEvent(QResizeEvent* AEvent)
{
    QWidget::resizeEvent(AEvent);
    // The widths were fitted to the old size, so the row is built again from what it shows. For a
    // search that is the kept text, as FPathItem is null then.
    if (FSearch)
        SetSearchPath(FSearchPath);
    else if (FPathItem)
        SetPath(FPathItem);
}

void TBreadcrumbsButtons::mousePressEvent(QMouseEvent* AEvent)
{
    // Elements take their own presses; the free part of the row opens the edit box.
    if (AEvent->button() == Qt::LeftButton && OnEditClick)
        OnEditClick();
}

void TBreadcrumbsButtons::keyPressEvent(QKeyEvent* AEvent)
{
    const int32_t Last = static_cast<int32_t>(FButtons.size()) - 1;
    switch (AEvent->key()) {
    case Qt::Key_Left:
        FFocusedButton = std::max(0, FFocusedButton - 1);
        break;
    case Qt::Key_Right:
        // In an empty row Last is -1; the inner max keeps the index at 0.
        FFocusedButton = std::min(std::max(Last, 0), FFocusedButton + 1);
        break;
    case Qt::Key_Down:
        if (FFocusedButton >= 0 && FFocusedButton <= Last && !FButtons[static_cast<size_t>(FFocusedButton)]->IsInert())
            FButtons[static_cast<size_t>(FFocusedButton)]->ShowPopup();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (FFocusedButton >= 0 && FFocusedButton <= Last)
            FButtons[static_cast<size_t>(FFocusedButton)]->Click();
        break;
    default:
        QWidget::keyPressEvent(AEvent);
        return;
    }
    UpdateFocus();
}

void TBreadcrumbsButtons::focusInEvent(QFocusEvent* AEvent)
{
    QWidget::focusInEvent(AEvent);
    FFocusedButton = 0;
    UpdateFocus();
}

void TBreadcrumbsButtons::focusOutEvent(QFocusEvent* AEvent)
{
    QWidget::focusOutEvent(AEvent);
    FFocusedButton = -1;
    UpdateFocus();
}

void TBreadcrumbsButtons::paintEvent(QPaintEvent*)
{
    QPainter Painter(this);
    Painter.fillRect(rect(), Qt::white);
    Painter.setPen(QColor::fromRgba(cFrameColor));
    // drawRect with a one-pixel pen covers one pixel more than its size, so without the -1 the
    // right and bottom edges would fall outside the widget.
    Painter.drawRect(rect().adjusted(0, 0, -1, -1));
    Painter.setOpacity(IconOpacity());
    const QRect Icon(4, (height() - 16) / 2, 16, 16);
    if (FSearch) {
        // A magnifier.
        Painter.setRenderHint(QPainter::Antialiasing);
        Painter.setPen(QPen(QColor::fromRgba(cFocusColor), 1.6));
        Painter.drawEllipse(QRectF(Icon.left() + 1, Icon.top() + 1, 10, 10));
        Painter.drawLine(QPointF(Icon.left() + 10, Icon.top() + 10), QPointF(Icon.right() - 1, Icon.bottom() - 1));
    } else {
        // A small computer: the program runs on this machine.
        Painter.setPen(QColor::fromRgba(cFocusColor));
        Painter.drawRect(Icon.adjusted(1, 2, -2, -5));
        Painter.drawLine(Icon.left() + 5, Icon.bottom() - 1, Icon.right() - 5, Icon.bottom() - 1);
    }
}

// ---------------------------------------------------------------------------------------------
// The edit box
// ---------------------------------------------------------------------------------------------

TBreadcrumbsEdit::TBreadcrumbsEdit(QWidget* AOwner)
    : QWidget(AOwner), FGlyph(new QLabel(this)), FEdit(new QLineEdit(this)), FListBox(new QListWidget(this)),
      FAnimation(new QPropertyAnimation(this, "DropDownHeight", this)), FTimerDropDown(new QTimer(this))
{
    setObjectName("BreadcrumbsEdit");
    setProperty("styleLookup", QString::fromLatin1("breadcrumbs_edit"));
    auto* Row = new QHBoxLayout(this);
    Row->setContentsMargins(2, 0, 2, 0);
    Row->setSpacing(4);
    FGlyph->setFixedWidth(18);
    Row->addWidget(FGlyph);
    Row->addWidget(FEdit, 1);
    FEdit->setFrame(false);
    // The drop-down lies over what is below the bar: a child of the window, placed when it opens.
    FListBox->setParent(nullptr);
    // setParent above resets the window flags, so they are set after it. The list has no parent
    // now, and the destructor must delete it.
    FListBox->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint);
    FListBox->setFocusPolicy(Qt::StrongFocus);
    FListBox->setFrameShape(QFrame::Box);
    FListBox->hide();
    FAnimation->setDuration(cAnimationMs);
    FAnimation->setEasingCurve(QEasingCurve::OutQuad);
    // The signal comes after opening as well as closing, so FDropDownShowing tells which one
    // ended.
    connect(FAnimation, &QPropertyAnimation::finished, this, Guarded([this] {
                if (!FDropDownShowing)
                    FListBox->hide();
            }));
    FTimerDropDown->setSingleShot(true);
    FTimerDropDown->setInterval(cDropDownTimerMs);
    // Started when the list loses focus; the delay lets the focus settle. If it is in the edit or
    // the list by then, the drop-down stays or opens again, else editing ends.
    connect(FTimerDropDown, &QTimer::timeout, this, Guarded([this] {
                FTimerDropDown->stop();
                if (FEdit->hasFocus() || FListBox->hasFocus() || FListBox->isActiveWindow()) {
                    if (!FDropDownShowing)
                        OpenDropDown();
                } else {
                    CloseDropDown(true);
                    if (OnExit)
                        OnExit();
                }
            }));
    // Moving through the list previews the entry in the edit box; FListUpdating is raised where
    // the code itself changes the row or the entries.
    connect(FListBox, &QListWidget::currentRowChanged, this, Guarded([this](int ARow) {
                if (FListUpdating == 0)
                    ShowEntry(ARow);
            }));
    FEdit->installEventFilter(this);
    FListBox->installEventFilter(this);
    // Mouse events of a list arrive at its viewport, key and focus events at the list itself.
    FListBox->viewport()->installEventFilter(this);
}

TBreadcrumbsEdit::~TBreadcrumbsEdit()
{
    FTimerDropDown->stop();
    FAnimation->stop();
    // No event of the list's own destruction may reach the filter.
    FEdit->removeEventFilter(this);
    FListBox->viewport()->removeEventFilter(this);
    FListBox->removeEventFilter(this);
    delete FListBox;
    FListBox = nullptr;
}

// FDropDownHeight keeps the height reached, so that closing a half-open list starts from there.
void TBreadcrumbsEdit::SetDropDownHeight(int AValue)
{
    FDropDownHeight = AValue;
    FListBox->setFixedHeight(std::max(0, AValue));
}

// Besides the text it records the node in the history: an older entry of the same node goes, the
// new one comes first, and entries beyond cHistoryCount drop off at the end. FPath is what
// ShowEntry and CloseDropDown put back after a preview.
void TBreadcrumbsEdit::SetPath(TTreeViewItem* AItem)
{
    if (!AItem)
        return;
    FPath = GetTreeItemPath(AItem, false);
    if (FPath.empty())
        FPath = AItem->Text().toStdString();
    FImageIndex = AItem->ImageIndex();
    FEdit->setText(ToQString(FPath));
    std::erase_if(FHistoryItems, [AItem](const THistoryItem& AEntry) { return AEntry.Item == AItem; });
    FHistoryItems.insert(FHistoryItems.begin(), THistoryItem{FPath, AItem});
    if (FHistoryItems.size() > static_cast<size_t>(cHistoryCount))
        FHistoryItems.resize(cHistoryCount);
    RebuildList();
}

// A search has no node to return to, so it isn't put in the history.
void TBreadcrumbsEdit::SetSearchPath(const QString& AText)
{
    FPath = AText.toStdString();
    FImageIndex = StandardIcons.Search;
    FEdit->setText(AText);
}

void TBreadcrumbsEdit::DeleteItem(TTreeViewItem* AItem)
{
    // The list's entries name history entries by index: with one gone, the entries after it
    // would name their neighbours.
    if (std::erase_if(FHistoryItems, [AItem](const THistoryItem& AEntry) { return AEntry.Item == AItem; }) > 0)
        RebuildList();
}

void TBreadcrumbsEdit::RebuildList()
{
    // Clearing the list can change its current row, and the signal would overwrite the text in the
    // edit box.
    ++FListUpdating;
    FListBox->clear();
    for (size_t I = 0; I < FHistoryItems.size(); ++I) {
        auto* Entry = new QListWidgetItem(ToQString(FHistoryItems[I].Path), FListBox);
        Entry->setData(Qt::UserRole, static_cast<int>(I));
        if (SystemIcons && FHistoryItems[I].Item && FHistoryItems[I].Item->ImageIndex() >= 0)
            Entry->setIcon(QIcon(SystemIcons->GetBitmap(FHistoryItems[I].Item->ImageIndex(), 16)));
    }
    --FListUpdating;
}

void TBreadcrumbsEdit::ShowEntry(int32_t ARow)
{
    if (ARow < 0 || ARow >= FListBox->count()) {
        FEdit->setText(ToQString(FPath));
        return;
    }
    FEdit->setText(FListBox->item(ARow)->text());
}

void TBreadcrumbsEdit::SetFocus()
{
    FEdit->setFocus(Qt::OtherFocusReason);
}

void TBreadcrumbsEdit::OpenDropDown()
{
    if (FDropDownShowing || FHistoryItems.empty())
        return;
    ++FListUpdating;
    FListBox->setCurrentRow(-1);
    FListBox->clearSelection();
    --FListUpdating;
    FListBox->setVerticalScrollBarPolicy(FListBox->count() > cVisibleEntries ? Qt::ScrollBarAsNeeded
                                                                             : Qt::ScrollBarAlwaysOff);
    FListBox->setFixedWidth(width());
    // The list is a window of its own, so it needs screen coordinates: the lower left corner of
    // the edit.
    FListBox->move(mapToGlobal(QPoint(0, height())));
    SetDropDownHeight(0);
    FListBox->show();
    ProcessMessages(true);
    const int32_t Rows = std::min<int32_t>(FListBox->count(), cVisibleEntries);
    const int32_t RowHeight = FListBox->count() > 0 ? std::max(FListBox->sizeHintForRow(0), 1) : 0;
    FAnimation->stop();
    FAnimation->setStartValue(FDropDownHeight);
    // Five entries of 18 pixels with a frame of 1 give 5 * 18 + 2 = 92.
    FAnimation->setEndValue(Rows * RowHeight + 2 * FListBox->frameWidth());
    FAnimation->start();
    FDropDownShowing = true;
}

// ARestore puts the current path back over typed or previewed text; Enter in the edit box passes
// false, since the text is still needed for OnGoToPath. The list hides when the animation ends,
// not here.
void TBreadcrumbsEdit::CloseDropDown(bool ARestore)
{
    if (!FDropDownShowing)
        return;
    // Cleared before the animation starts, as its finished handler hides the list when this is
    // false.
    FDropDownShowing = false;
    ProcessMessages(true);
    FAnimation->stop();
    FAnimation->setStartValue(FDropDownHeight);
    FAnimation->setEndValue(0);
    FAnimation->start();
    if (ARestore)
        FEdit->setText(ToQString(FPath));
}

void TBreadcrumbsEdit::GoToEntry(int32_t ARow)
{
    if (ARow < 0 || ARow >= FListBox->count() || !OnGoToItem)
        return;
    const int Index = FListBox->item(ARow)->data(Qt::UserRole).toInt();
    if (Index >= 0 && Index < static_cast<int>(FHistoryItems.size()))
        OnGoToItem(FHistoryItems[static_cast<size_t>(Index)].Item);
}

void TBreadcrumbsEdit::EditFocusLost()
{
    CloseDropDown(true);
    if (OnExit)
        OnExit();
}

// Returns true for a key that is dealt with here and must not reach the edit box.
bool TBreadcrumbsEdit::EditKey(int AKey)
{
    switch (AKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        CloseDropDown(false);
        // While the count is up the filter ignores focus changes of the edit box, so the
        // navigation can't end or restart the editing; OnExit follows explicitly.
        ++FListUpdating;
        if (OnGoToPath)
            OnGoToPath(FEdit->text().toStdString());
        --FListUpdating;
        if (OnExit)
            OnExit();
        return true;
    }
    case Qt::Key_Escape:
        // Moving the focus is enough: the filter's focus-out branch then closes the list and
        // restores the path.
        if (OnSetFocusToButtons)
            OnSetFocusToButtons();
        return true;
    case Qt::Key_Up:
        // The caret goes to the start first, a selection with it (it then reaches the start, the
        // caret being one of its ends); the next Up clears it, the one after enters the history.
        if (FEdit->cursorPosition() > 0) {
            if (FEdit->hasSelectedText()) {
                const int End = FEdit->selectionEnd();
                // A negative length puts the caret at the front: with End 8 the characters 0 to 7
                // are selected and the caret is at 0.
                FEdit->setSelection(End, -End);
            } else {
                FEdit->setCursorPosition(0);
            }
        } else if (FEdit->hasSelectedText())
            FEdit->deselect();
        else if (!FHistoryItems.empty()) {
            OpenDropDown();
            ++FListUpdating;
            // Up enters at the oldest entry, the last row. The count silences both the row signal
            // and the edit's focus-out, so the text is set by ShowEntry below.
            FListBox->setCurrentRow(FListBox->count() - 1);
            FListBox->setFocus();
            --FListUpdating;
            ShowEntry(FListBox->currentRow());
        }
        return true;
    case Qt::Key_Down:
        // Down first takes the caret to the end, dropping a selection if the caret isn't there
        // yet. selectAll leaves the caret at the end, so just after entering the box Down goes
        // straight to the newest entry.
        if (FEdit->cursorPosition() < FEdit->text().size() && !FEdit->hasSelectedText())
            FEdit->setCursorPosition(static_cast<int>(FEdit->text().size()));
        else if (FEdit->hasSelectedText() && FEdit->cursorPosition() < FEdit->text().size())
            FEdit->end(false);
        else if (!FHistoryItems.empty()) {
            OpenDropDown();
            ++FListUpdating;
            FListBox->setCurrentRow(0);
            FListBox->setFocus();
            --FListUpdating;
            ShowEntry(FListBox->currentRow());
        }
        return true;
    default:
        return false;
    }
}

bool TBreadcrumbsEdit::ListKey(int AKey)
{
    const int Row = FListBox->currentRow();
    switch (AKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (Row >= 0 && OnGoToItem) {
            CloseDropDown(true);
            GoToEntry(Row);
        }
        return true;
    case Qt::Key_Escape:
        if (OnSetFocusToButtons)
            OnSetFocusToButtons();
        return true;
    case Qt::Key_Up:
    case Qt::Key_Down:
        // Leaving the list past either end returns to the edit box, with the current path in it
        // and the caret at the start for Up or at the end for Down.
        if ((AKey == Qt::Key_Up && Row == 0) || (AKey == Qt::Key_Down && Row == FListBox->count() - 1)) {
            ++FListUpdating;
            FListBox->setCurrentRow(-1);
            FListBox->clearSelection();
            --FListUpdating;
            ShowEntry(-1);
            // The filter would otherwise treat the returning focus as a new start and select the
            // whole text.
            ++FEditUpdating;
            FEdit->setFocus();
            --FEditUpdating;
            FEdit->deselect();
            FEdit->setCursorPosition(AKey == Qt::Key_Up ? 0 : static_cast<int>(FEdit->text().size()));
            return true;
        }
        return false;
    default:
        return false;
    }
}

bool TBreadcrumbsEdit::eventFilter(QObject* AObject, QEvent* AEvent)
{
    // A value decides whether the event is swallowed; nullopt hands it to the base class.
    const std::optional<bool> Taken = Guarded([&]() -> std::optional<bool> {
        if (!FListBox)
            return false;
        if (AObject == FEdit) {
            if (AEvent->type() == QEvent::FocusIn && FListUpdating == 0 && FEditUpdating == 0) {
                if (OnEnter)
                    OnEnter();
                // Delayed, because a mouse press that gives the focus is handled afterwards and
                // would set the caret and lose the selection.
                QTimer::singleShot(0, FEdit, Guarded([this] { FEdit->selectAll(); }));
                OpenDropDown();
            } else if (AEvent->type() == QEvent::FocusOut && FListUpdating == 0) {
                // The list is a window of its own: focus handed to it is not a leave.
                QTimer::singleShot(0, this, Guarded([this] {
                                       if (!FEdit->hasFocus() && !FListBox->hasFocus() && !FListBox->isActiveWindow())
                                           EditFocusLost();
                                   }));
            } else if (AEvent->type() == QEvent::KeyPress) {
                return EditKey(static_cast<QKeyEvent*>(AEvent)->key());
            }
        } else if (AObject == FListBox) {
            if (AEvent->type() == QEvent::KeyPress)
                return ListKey(static_cast<QKeyEvent*>(AEvent)->key());
            if (AEvent->type() == QEvent::FocusOut)
                FTimerDropDown->start();
        } else if (AObject == FListBox->viewport() && AEvent->type() == QEvent::MouseButtonRelease) {
            if (FListBox->currentRow() >= 0)
                GoToEntry(FListBox->currentRow());
        }
        return std::nullopt;
    })();
    return Taken ? *Taken : QWidget::eventFilter(AObject, AEvent);
}

void TBreadcrumbsEdit::AppMouseDown(int32_t, const QPoint& AGlobalPos)
{
    Guarded([&] {
        if (!FDropDownShowing)
            return;
        const QPoint Local = mapFromGlobal(AGlobalPos);
        // The list has no parent, so its geometry is in screen coordinates and the global point is
        // compared directly, unlike with the edit's own rect.
        const bool InList = FListBox->isVisible() && FListBox->geometry().contains(AGlobalPos);
        if (rect().contains(Local) || InList)
            return;
        CloseDropDown(true);
        // Losing the focus runs EditFocusLost through the filter; without focus no such event
        // comes, so it is called directly.
        if (FEdit->hasFocus())
            FEdit->clearFocus();
        else
            EditFocusLost();
    })();
}

// ---------------------------------------------------------------------------------------------
// The bar
// ---------------------------------------------------------------------------------------------

TBreadcrumbs::TBreadcrumbs(QWidget* AOwner)
    : QWidget(AOwner), FEdit(new TBreadcrumbsEdit(this)), FButtons(new TBreadcrumbsButtons(this))
{
    setObjectName("Breadcrumbs");
    setEnabled(false);
    FEdit->hide();
    // The row and the edit fill the same place: lowering the row shows the edit, raising it covers
    // the edit again.
    FEdit->OnEnter = Guarded([this] { FButtons->lower(); });
    FEdit->OnExit = Guarded([this] { FButtons->raise(); });
    FEdit->OnSetFocusToButtons = Guarded([this] {
        FButtons->raise();
        FButtons->setFocus();
    });
    FButtons->OnEditClick = Guarded([this] {
        FButtons->lower();
        FEdit->SetFocus();
    });
    FEdit->OnGoToItem = Guarded([this](TTreeViewItem* AItem) { GoToItem(AItem); });
    FButtons->OnGoToItem = Guarded([this](TTreeViewItem* AItem) { GoToItem(AItem); });
    FEdit->OnGoToPath = Guarded([this](const std::string& APath) {
        if (OnGoToPath)
            OnGoToPath(APath);
    });
}

TBreadcrumbs::~TBreadcrumbs()
{
    // The edit's callbacks use FButtons, so the edit goes while the row still exists.
    delete FEdit;
    FEdit = nullptr;
}

void TBreadcrumbs::GoToItem(TTreeViewItem* AItem)
{
    if (!OnGoToItem)
        return;
    // A SetPath made by the handler is dropped at IsUpdating while the count is up; the call below
    // then shows the target once.
    ++FUpdateCount;
    Guarded([&] { OnGoToItem(AItem); })();
    --FUpdateCount;
    SetPath(AItem);
}

void TBreadcrumbs::SetPath(TTreeViewItem* AItem)
{
    if (IsUpdating() || !AItem)
        return;
    setEnabled(true);
    FEdit->show();
    FEdit->SetPath(AItem);
    FButtons->SetPath(AItem);
}

void TBreadcrumbs::SetSearchPath(const QString& AText)
{
    if (IsUpdating())
        return;
    setEnabled(true);
    FEdit->show();
    FEdit->SetSearchPath(AText);
    FButtons->SetSearchPath(AText);
}

void TBreadcrumbs::DeleteItem(TTreeViewItem* AItem)
{
    FEdit->DeleteItem(AItem);
    FButtons->DeleteItem(AItem);
}

void TBreadcrumbs::AppMouseDown(int32_t AButton)
{
    FEdit->AppMouseDown(AButton, QCursor::pos());
}

void TBreadcrumbs::resizeEvent(QResizeEvent* AEvent)
{
    QWidget::resizeEvent(AEvent);
    FEdit->setGeometry(0, 0, width(), height());
    // The new size makes the row fit its elements again.
    FButtons->setGeometry(0, 0, width(), height());
}

void TBreadcrumbs::changeEvent(QEvent* AEvent)
{
    QWidget::changeEvent(AEvent);
    if (AEvent->type() == QEvent::EnabledChange && FButtons)
        FButtons->ParentEnabledChanged(isEnabled());
}
