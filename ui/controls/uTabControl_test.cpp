// Tests of the program's tab control: Ctrl+Tab switches pages only while the tabs are shown, plain
// Tab still moves the focus, and the dialog-key event sees and may change every key first.
#include "uTabControl.h"

#include "UiTestSupport.h"

#include <QDialog>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

namespace {

// A dialog with a tab control of three pages, two edit boxes on the first.
class TWizard : public QDialog
{
public:
    TWizard()
    {
        auto* Layout = new QVBoxLayout(this);
        Pages = new TTabControl(this);
        Layout->addWidget(Pages);
        for (int I = 0; I < 3; ++I) {
            auto* Page = new QWidget(Pages);
            auto* PageLayout = new QVBoxLayout(Page);
            auto* First = new QLineEdit(Page);
            auto* Second = new QLineEdit(Page);
            PageLayout->addWidget(First);
            PageLayout->addWidget(Second);
            // Filled in page order, so Edits[0] holds the boxes of the page shown at the start.
            Edits.push_back({First, Second});
            // QStackedWidget makes the first page added the current one, so each test begins at
            // page 0.
            Pages->addWidget(Page);
        }
    }

    // Records what the tab control lets through: a key that the edit box and Pages leave
    // unaccepted travels up to the dialog, so an empty Keys means that it was consumed on the way.
    void keyPressEvent(QKeyEvent* AEvent) override
    {
        if (!IsModifier(AEvent->key()))
            Keys.push_back(AEvent->key());
        QDialog::keyPressEvent(AEvent);
    }

    // QTest::keyClick with modifiers also sends presses of Control and Shift themselves; without
    // this filter they would show up among the recorded keys.
    static bool IsModifier(int AKey) { return AKey == Qt::Key_Control || AKey == Qt::Key_Shift; }

    TTabControl* Pages;
    std::vector<std::pair<QLineEdit*, QLineEdit*>> Edits;
    std::vector<int> Keys;
};

class TabControlTest : public TUiTest
{};

} // namespace

// From page 0 of 3, forward leads to page 1 and backward wraps round to page 2; with hidden tabs
// both stay at 0. In all four cases the dialog must not see the key.
TEST_F(TabControlTest, CtrlTabSwitchesPagesOnlyWhileTheTabsAreShown)
{
    struct
    {
        bool Hidden;
        Qt::Key Key;
        Qt::KeyboardModifiers Modifiers;
        int Page;
    } const Cases[] = {
        {false, Qt::Key_Tab, Qt::ControlModifier, 1},
        {false, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 2},
        {true, Qt::Key_Tab, Qt::ControlModifier, 0},
        {true, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::string(Case.Hidden ? "hidden tabs, " : "tabs, ") + std::to_string(Case.Key));
        // A new dialog for each case, so that page, focus and recorded keys start afresh.
        TWizard Wizard;
        if (Case.Hidden)
            Wizard.Pages->SetHiddenTabs();
        Wizard.show();
        QLineEdit* First = Wizard.Edits[0].first;
        First->setFocus();
        // Focus arrives only once the window is active, which may take some turns of the event
        // loop.
        ASSERT_TRUE(WaitUntil([&] { return First->hasFocus(); }));
        QTest::keyClick(First, Case.Key, Case.Modifiers);
        EXPECT_EQ(Wizard.Pages->currentIndex(), Case.Page);
        EXPECT_TRUE(Wizard.Keys.empty()) << "the key stays with the tab control";
    }
}

// Qt moves the focus on a plain Tab in the edit box itself, before the key could travel up to the
// tab control, so hiding the tabs must not disturb it.
TEST_F(TabControlTest, PlainTabStillMovesTheFocusWithHiddenTabs)
{
    TWizard Wizard;
    Wizard.Pages->SetHiddenTabs();
    EXPECT_TRUE(Wizard.Pages->HiddenTabs());
    Wizard.show();
    QLineEdit* First = Wizard.Edits[0].first;
    First->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return First->hasFocus(); }));
    QTest::keyClick(First, Qt::Key_Tab);
    EXPECT_TRUE(WaitUntil([&] { return Wizard.Edits[0].second->hasFocus(); }));
    EXPECT_EQ(Wizard.Pages->currentIndex(), 0);
    EXPECT_EQ(Wizard.Pages->focusPolicy(), Qt::NoFocus);
}

// Left alone, Ctrl+Tab still switches to page 1. Cleared to 0, it neither switches nor reaches the
// dialog. Changed to F5, it is no longer a page key, so the page stays and the dialog receives F5
// in place of Tab.
TEST_F(TabControlTest, TheDialogKeyEventComesFirstAndMayClearOrChangeTheKey)
{
    struct
    {
        const char* Name;
        int Replacement; // -1 leaves the key as it is
        int Page;
        std::vector<int> ParentKeys;
    } const Cases[] = {
        {"seen and left", -1, 1, {}},
        {"cleared", 0, 0, {}},
        {"changed", Qt::Key_F5, 0, {Qt::Key_F5}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TWizard Wizard;
        std::vector<int> Seen;
        Wizard.Pages->OnDialogKey = [&](int& AKey, Qt::KeyboardModifiers) {
            // The presses of the modifiers pass through the handler too. They are left unchanged
            // and unrecorded, so that Seen holds the Tab alone.
            if (TWizard::IsModifier(AKey))
                return;
            Seen.push_back(AKey);
            if (Case.Replacement >= 0)
                AKey = Case.Replacement;
        };
        Wizard.show();
        QLineEdit* First = Wizard.Edits[0].first;
        First->setFocus();
        ASSERT_TRUE(WaitUntil([&] { return First->hasFocus(); }));
        QTest::keyClick(First, Qt::Key_Tab, Qt::ControlModifier);
        EXPECT_EQ(Seen, std::vector<int>{Qt::Key_Tab});
        EXPECT_EQ(Wizard.Pages->currentIndex(), Case.Page);
        EXPECT_EQ(Wizard.Keys, Case.ParentKeys);
    }
}
