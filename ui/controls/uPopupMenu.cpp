// The program's popup menu.
#include "uPopupMenu.h"

#include "uInterfaceFunc.h"
#include "uSpeedButton.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

namespace {

// The style is kept on the item as a dynamic property, so plain QAction objects can carry it.
const char* const cStyleProperty = "StyleLookup";

// Items captioned "-" that are shown as separators while the menu is open.
std::vector<QAction*> ShowDashesAsSeparators(const QList<QAction*>& AItems)
{
    // Real separators stay out of the result, because Popup later calls setSeparator(false) on all
    // it holds. Items with an empty caption are converted too.
    std::vector<QAction*> Result;
    for (QAction* Item : AItems)
        if (Item->isVisible() && !Item->isSeparator() && TPopupMenu::IsSeparatorItem(Item)) {
            Item->setSeparator(true);
            Result.push_back(Item);
        }
    return Result;
}

} // namespace

TPopupMenu::TPopupMenu(QWidget* AParent) : QMenu(AParent) {}

void TPopupMenu::SetClock(std::function<int64_t()> AClock)
{
    FClock = std::move(AClock);
}

int64_t TPopupMenu::Now() const
{
    // Milliseconds, from the clock passed to SetClock or, without one, from the system time.
    return FClock ? FClock() : QDateTime::currentMSecsSinceEpoch();
}

bool TPopupMenu::IsSeparatorItem(const QAction* AItem)
{
    return AItem && (AItem->isSeparator() || AItem->text().isEmpty() || AItem->text() == QLatin1String("-"));
}

// Returns just the items hidden here, so RestoreItems does not reveal those that were already
// invisible. With "-", Open, "-", "-", Close, "-", the first pass hides the first and fourth items
// and the second pass hides the last.
std::vector<QAction*> TPopupMenu::HideSuperfluousSeparators()
{
    std::vector<QAction*> Hidden;
    const QList<QAction*> Items = actions();
    // At the top, and every separator after another.
    bool AfterSeparator = true;
    for (QAction* Item : Items) {
        // Invisible items leave AfterSeparator unchanged, so two separators with only hidden items
        // between them count as neighbours.
        if (!Item->isVisible())
            continue;
        if (!IsSeparatorItem(Item)) {
            AfterSeparator = false;
        } else if (AfterSeparator) {
            Item->setVisible(false);
            Hidden.push_back(Item);
        } else {
            AfterSeparator = true;
        }
    }
    // At the bottom.
    for (auto Item = Items.rbegin(); Item != Items.rend(); ++Item) {
        if (!(*Item)->isVisible())
            continue;
        if (!IsSeparatorItem(*Item))
            break;
        (*Item)->setVisible(false);
        Hidden.push_back(*Item);
    }
    return Hidden;
}

void TPopupMenu::RestoreItems(const std::vector<QAction*>& AItems)
{
    for (QAction* Item : AItems)
        if (Item)
            Item->setVisible(true);
}

int32_t TPopupMenu::HeightEstimate()
{
    if (actions().isEmpty())
        return 0;
    // The separators are hidden as Popup will hide them, so they do not add to the height. A menu
    // of nothing but separators has no visible item left and gives 0.
    const std::vector<QAction*> Hidden = HideSuperfluousSeparators();
    int32_t Result = 0;
    for (const QAction* Item : actions())
        if (Item->isVisible()) {
            Result = sizeHint().height();
            break;
        }
    RestoreItems(Hidden);
    return Result;
}

QPoint TPopupMenu::Placement(const QPoint& AControlTopLeft, int32_t AControlHeight, int32_t AMenuHeight,
                             float AMarginBottom, float AMarginTop, const QRect& AWorkArea)
{
    int32_t X = AControlTopLeft.x();
    // Zero and negative positions are kept as they are.
    if (X > 0 && X < cMinimumLeft)
        X = cMinimumLeft;
    // With a control at y 700, height 20, both margins 2, a menu height of 200 and a work area
    // from 0 to 800, Below is 722 and the menu would end at 922, so it goes above, at 498. An
    // exact fit stays below.
    const double Below = AControlTopLeft.y() + AControlHeight + AMarginBottom;
    // The bottom of the work area as the position just past it.
    if (Below + AMenuHeight > AWorkArea.y() + AWorkArea.height())
        return QPoint(X, qRound(AControlTopLeft.y() - AMenuHeight - AMarginTop));
    return QPoint(X, qRound(Below));
}

void TPopupMenu::Popup(float X, float Y)
{
    const std::vector<QAction*> Hidden = HideSuperfluousSeparators();
    const std::vector<QAction*> Dashes = ShowDashesAsSeparators(actions());
    // exec returns only once the menu has closed, so the items keep their temporary state while it
    // is shown.
    exec(QPoint(qRound(X), qRound(Y)));
    for (QAction* Item : Dashes)
        Item->setSeparator(false);
    RestoreItems(Hidden);
}

void TPopupMenu::ShowUnderControl(QWidget* AControl, float AMarginBottom, float AMarginTop)
{
    if (!AControl)
        return;
    // A menu closed at most cReopenGuardMs ago is not opened again, so the click that closes it
    // can't reopen it at once. FClosedOnce keeps the initial closing time from blocking the first
    // opening.
    if (FClosedOnce && Now() - FLastClosedTime <= cReopenGuardMs)
        return;
    // Null for other controls. The menu runs its own event loop, in which the button may be
    // deleted; QPointer then turns null and the restoring below is skipped.
    QPointer<TSpeedButton> Button = qobject_cast<TSpeedButton*>(AControl);
    const bool SavedStaysPressed = Button ? Button->StaysPressed() : false;
    const bool SavedIsPressed = Button ? Button->IsPressed() : false;
    if (Button) {
        Button->SetStaysPressed(true);
        Button->SetIsPressed(true);
    }
    FIsPopup = true;
    bool Opened = false;
    Guarded([&] {
        const QPoint TopLeft = AControl->mapToGlobal(QPoint(0, 0));
        const QScreen* Screen = AControl->screen() ? AControl->screen() : QGuiApplication::primaryScreen();
        const QRect WorkArea = Screen ? Screen->availableGeometry() : QRect();
        const QPoint Where =
            Placement(TopLeft, AControl->height(), HeightEstimate(), AMarginBottom, AMarginTop, WorkArea);
        Popup(Where.x(), Where.y());
        Opened = true;
    })();
    FIsPopup = false;
    if (Opened) {
        // Taken after Popup has returned, so the guard interval counts from the closing of the
        // menu and not from its opening.
        FLastClosedTime = Now();
        FClosedOnce = true;
    }
    if (Button) {
        Button->SetStaysPressed(SavedStaysPressed);
        Button->SetIsPressed(SavedIsPressed);
    }
}

QString TPopupMenu::ItemStyle(const QAction* AItem)
{
    // An item without the property gives an empty string, the same as one with an empty style.
    return AItem ? AItem->property(cStyleProperty).toString() : QString();
}

void TPopupMenu::SetItemStyle(QAction* AItem, const QString& AStyle)
{
    if (AItem)
        AItem->setProperty(cStyleProperty, AStyle);
}

void TPopupMenu::ChangeItemsStyle(const QString& ANewStyle)
{
    Guarded([&] {
        // Only items without a style get the new one, so a second call with another style leaves
        // them alone. Submenu items are not reached from here.
        for (QAction* Item : actions())
            if (ItemStyle(Item).isEmpty())
                SetItemStyle(Item, ANewStyle);
    })();
}

void TPopupMenu::ChangeSubitemsStyle(QAction* AParentItem, const QString& ANewStyle)
{
    Guarded([&] {
        if (!AParentItem || !AParentItem->menu())
            return;
        for (QAction* Item : AParentItem->menu()->actions())
            if (ItemStyle(Item).isEmpty())
                SetItemStyle(Item, ANewStyle);
    })();
}
