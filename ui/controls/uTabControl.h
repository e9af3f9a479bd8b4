// The program's tab control, the page control of every wizard: one page at a time, without tab
// headers once the tabs are hidden, and then without page switching by Ctrl+Tab.
#pragma once

#include <QStackedWidget>

#include <functional>

class TTabControl : public QStackedWidget
{
    Q_OBJECT

public:
    // Raised first for every dialog key that reaches the control; the handler may change the key
    // or clear it (0).
    using TDialogKeyEvent = std::function<void(int& AKey, Qt::KeyboardModifiers AShift)>;

    explicit TTabControl(QWidget* AParent = nullptr);

    // No tab headers, nothing drawn of its own, the pages out of the tab order. Stays on.
    void SetHiddenTabs();
    bool HiddenTabs() const { return FHiddenTabs; }

    TDialogKeyEvent OnDialogKey;

protected:
    void keyPressEvent(QKeyEvent* AEvent) override;

private:
    // The standard keys of a tab control: Ctrl+Tab and Ctrl+Shift+Tab go to the next or the
    // previous page; other keys go on to the parent.
    bool StandardDialogKey(int AKey, Qt::KeyboardModifiers AShift);

    bool FHiddenTabs = false;
};
