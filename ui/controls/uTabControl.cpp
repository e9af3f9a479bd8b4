// The program's tab control.
#include "uTabControl.h"

#include <QApplication>
#include <QKeyEvent>

namespace {

// Passes each key press that reaches the control to OnDialogKey first, then swallows it, switches
// the page or lets the parent have it. The handler's version of the key decides from there on.
// Ctrl+Tab turns the page while tabs are shown and ends here without effect once FHiddenTabs is
// set.
bool IsCtrlTab(int AKey, Qt::KeyboardModifiers AShift)
{
    return (AKey == Qt::Key_Tab || AKey == Qt::Key_Backtab) && (AShift & Qt::ControlModifier);
}

} // namespace

TTabControl::TTabControl(QWidget* AParent) : QStackedWidget(AParent) {}

void TTabControl::SetHiddenTabs()
{
    FHiddenTabs = true;
    setProperty("StyleLookup", QStringLiteral("_clear"));
    setAttribute(Qt::WA_NoSystemBackground, true);
    setFocusPolicy(Qt::NoFocus);
    for (int I = 0; I < count(); ++I)
        if (QWidget* Page = widget(I))
            Page->setFocusPolicy(Qt::NoFocus);
}

bool TTabControl::StandardDialogKey(int AKey, Qt::KeyboardModifiers AShift)
{
    if (!IsCtrlTab(AKey, AShift) || count() == 0)
        return false;
    const bool Back = AKey == Qt::Key_Backtab || (AShift & Qt::ShiftModifier);
    // Going back adds count() - 1 instead of subtracting 1, so the modulo never sees a negative
    // number: from page 0 of 3, (0 + 2) % 3 gives 2.
    setCurrentIndex((currentIndex() + (Back ? count() - 1 : 1)) % count());
    return true;
}

void TTabControl::keyPressEvent(QKeyEvent* AEvent)
{
    int Key = AEvent->key();
    const Qt::KeyboardModifiers Shift = AEvent->modifiers();
    if (OnDialogKey)
        OnDialogKey(Key, Shift);
    if (Key == 0) {
        AEvent->accept();
        return;
    }
    // Must stay before StandardDialogKey, which does not look at FHiddenTabs and would switch the
    // page.
    if (FHiddenTabs && IsCtrlTab(Key, Shift)) {
        AEvent->accept();
        return;
    }
    if (StandardDialogKey(Key, Shift)) {
        AEvent->accept();
        return;
    }
    if (Key != AEvent->key()) {
        // The handler changed the key: the parent gets the changed one.
        AEvent->accept();
        if (QWidget* Parent = parentWidget()) {
            QKeyEvent Changed(QEvent::KeyPress, Key, Shift);
            QApplication::sendEvent(Parent, &Changed);
        }
        return;
    }
    QStackedWidget::keyPressEvent(AEvent);
}
