// Tests of the program's popup menu: where it opens beside its control, the guard against the
// click that closed it, the pressed look of a speed button meanwhile, the superfluous separators
// hidden while it is shown and back afterwards, and item styles given in bulk.
#include "uPopupMenu.h"

#include "UiTestSupport.h"
#include "uSpeedButton.h"

#include <QScreen>
#include <QSignalSpy>
#include <QTimer>

namespace {

// Placement is checked with plain numbers, the rest on real menus. Popup and ShowUnderControl
// return only when the menu has closed, so a test arms CloseWhenShown before such a call. Its
// timer then runs inside the menu's event loop, lets the test look at the open menu, and closes
// it, which lets the call return. What was seen while the menu was open is kept in local variables
// and compared after the call. The reopen guard reads a clock the test sets, so no test waits for
// real time to pass.
class PopupMenuTest : public TUiTest
{
protected:
    // Closes the menu once it is shown, after ACheck has looked at it.
    static void CloseWhenShown(TPopupMenu& AMenu, std::function<void()> ACheck = {})
    {
        // The timer belongs to the menu, so it goes with the menu if it never gets to close it.
        auto* Timer = new QTimer(&AMenu);
        // ACheck is captured by value because this function has returned long before the timer
        // fires.
        QObject::connect(Timer, &QTimer::timeout, &AMenu, [&AMenu, Timer, ACheck] {
            // A tick that comes before the menu is on screen does nothing; the next one, 10 ms
            // later, looks again.
            if (!AMenu.isVisible())
                return;
            Timer->stop();
            // The timer is still emitting its signal here, so it may only be deleted once control
            // is back in the event loop.
            Timer->deleteLater();
            if (ACheck)
                ACheck();
            // Closing comes after ACheck, which needs the menu still open; it also ends the call
            // the test is blocked in.
            AMenu.close();
        });
        Timer->start(10);
    }

    static std::vector<std::string> VisibleTexts(const TPopupMenu& AMenu)
    {
        std::vector<std::string> Result;
        // A real separator gives "|", while an item captioned "-" gives its own text, so the two
        // kinds can be told apart in the expected lists.
        for (const QAction* Item : AMenu.actions())
            if (Item->isVisible())
                Result.push_back(Item->isSeparator() ? "|" : Item->text().toStdString());
        return Result;
    }
};

} // namespace

TEST_F(PopupMenuTest, TheMenuOpensBelowOrAboveItsControl)
{
    // The control is 30 high in each case. Below, y is control + 30 + bottom margin: 100 + 30 + 2
    // = 132. Above, y is control - menu height - top margin: 900 - 200 - 6 = 694.
    const QRect WorkArea(0, 0, 1280, 1000);
    struct
    {
        const char* Name;
        QPoint Control;
        int MenuHeight;
        float MarginBottom;
        float MarginTop;
        // The limit is met exactly by "just fits": 768 + 30 + 2 + 200 = 1000, the height of the
        // area. One pixel lower ends at 1001, so the menu goes above, to 769 - 200 - 2 = 567. A
        // menu of height 0 still goes above when its top alone is past the area: 990 + 30 + 2 =
        // 1022 gives 990 - 0 - 2 = 988.
        QPoint Expected;
    } const Cases[] = {
        {"below", QPoint(100, 100), 200, 2, 2, QPoint(100, 132)},
        {"x 3 becomes 8", QPoint(3, 100), 200, 4, 2, QPoint(8, 134)},
        {"x 1 becomes 8", QPoint(1, 100), 200, 2, 2, QPoint(8, 132)},
        {"x 7 becomes 8", QPoint(7, 100), 200, 2, 2, QPoint(8, 132)},
        {"x 8 stays", QPoint(8, 100), 200, 2, 2, QPoint(8, 132)},
        {"x 0 stays", QPoint(0, 100), 200, 2, 2, QPoint(0, 132)},
        {"x below 0 stays", QPoint(-20, 100), 200, 2, 2, QPoint(-20, 132)},
        {"just fits", QPoint(100, 768), 200, 2, 2, QPoint(100, 800)},
        {"one pixel too low", QPoint(100, 769), 200, 2, 2, QPoint(100, 567)},
        {"above, margin top", QPoint(100, 900), 200, 4, 6, QPoint(100, 694)},
        {"no items below even low", QPoint(100, 960), 0, 2, 2, QPoint(100, 992)},
        {"a control reaching below the area", QPoint(100, 990), 0, 2, 2, QPoint(100, 988)},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(TPopupMenu::Placement(Case.Control, 30, Case.MenuHeight, Case.MarginBottom, Case.MarginTop, WorkArea),
                  Case.Expected);
    }
}

TEST_F(PopupMenuTest, SuperfluousSeparatorsAreHiddenOnlyWhileTheMenuIsShown)
{
    TPopupMenu Menu;
    QAction* First = Menu.addAction("-");
    Menu.addAction("A");
    Menu.addSeparator();
    Menu.addAction("-");
    Menu.addAction("B");
    Menu.addAction("");
    std::vector<std::string> WhileShown;
    // Armed before Popup, which does not return until this closer has run.
    CloseWhenShown(Menu, [&] { WhileShown = VisibleTexts(Menu); });
    Menu.Popup(100, 100);
    // Of "-", A, separator, "-", B and "", the first goes as the top, the second "-" because it
    // follows a separator, and "" as the bottom. The real separator stays as the first of its run.
    EXPECT_EQ(WhileShown, (std::vector<std::string>{"A", "|", "B"}));
    ASSERT_EQ(Menu.actions().size(), 6);
    // All six items are visible again, in their old order, once Popup has returned.
    EXPECT_EQ(VisibleTexts(Menu), (std::vector<std::string>{"-", "A", "|", "-", "B", ""}));
    EXPECT_FALSE(First->isSeparator()) << "an item captioned \"-\" keeps its own kind";

    // Hidden items stay out of the count.
    const std::vector<QAction*> Hidden = Menu.HideSuperfluousSeparators();
    // The three are the leading "-", the "-" after the real separator and the trailing "". The
    // returned list is what RestoreItems needs to show exactly these again.
    EXPECT_EQ(Hidden.size(), 3u);
    TPopupMenu::RestoreItems(Hidden);
    EXPECT_EQ(VisibleTexts(Menu).size(), 6u);
}

TEST_F(PopupMenuTest, AMenuOfSeparatorsOnlyHasNoHeightAndOpensBelow)
{
    TPopupMenu Menu;
    Menu.addSeparator();
    Menu.addAction("-");
    // Both items count as separators, so none is left visible to give the menu a height.
    EXPECT_EQ(Menu.HeightEstimate(), 0);
    TPopupMenu Empty;
    EXPECT_EQ(Empty.HeightEstimate(), 0);
    TPopupMenu Items;
    Items.addAction("A");
    EXPECT_GT(Items.HeightEstimate(), 0);
}

TEST_F(PopupMenuTest, TheClickThatClosedTheMenuDoesNotOpenItAgain)
{
    QWidget Form;
    Form.setGeometry(100, 100, 300, 200);
    auto* Button = new TSpeedButton(&Form);
    Button->setGeometry(20, 20, 60, 30);
    Form.show();
    TPopupMenu Menu;
    Menu.addAction("A");
    int64_t Clock = 10000;
    // The menu reads Clock by reference, so adding to it moves the menu's time.
    Menu.SetClock([&] { return Clock; });
    QSignalSpy Shown(&Menu, &QMenu::aboutToShow);

    // After is counted from the previous step. The menu opens and closes at 10000; 10500 is 500 ms
    // later and refused; 10501 is 501 ms later and opens; 11002 opens again, 501 ms after that;
    // 11102 is only 100 ms later and refused. The third step also shows that a refused request
    // does not restart the guard, or 1 ms would not be enough.
    struct
    {
        int64_t After;
        bool Opens;
    } const Steps[] = {{0, true}, {500, false}, {1, true}, {501, true}, {100, false}};
    for (const auto& Step : Steps) {
        SCOPED_TRACE(Step.After);
        Clock += Step.After;
        const int Before = Shown.count();
        bool WasPopup = false;
        CloseWhenShown(Menu, [&] { WasPopup = Menu.IsPopup(); });
        Menu.ShowUnderControl(Button, 2, 2);
        // The signal counts real openings, so a refused request adds nothing.
        EXPECT_EQ(Shown.count() - Before, Step.Opens ? 1 : 0);
        EXPECT_EQ(WasPopup, Step.Opens);
        EXPECT_FALSE(Menu.IsPopup());
        if (Step.Opens) {
            // The clock stands still while the menu is open, so the closing time equals the time
            // of the request.
            EXPECT_EQ(Menu.LastClosedTime(), Clock);
        }
    }
    // The menu that did not open left its closer behind; it must not close a later one.
    QCoreApplication::processEvents();
}

TEST_F(PopupMenuTest, ASpeedButtonLooksPressedWhileItsMenuIsOpen)
{
    struct
    {
        bool StaysPressed;
        // The button's own flags before the menu opens; the pressed look must appear from each of
        // these states.
        bool IsPressed;
    } const Cases[] = {{false, false}, {true, false}, {true, true}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.StaysPressed) + std::to_string(Case.IsPressed));
        QWidget Form;
        Form.setGeometry(100, 100, 300, 200);
        auto* Button = new TSpeedButton(&Form);
        Button->setGeometry(20, 20, 60, 30);
        Button->SetStaysPressed(Case.StaysPressed);
        Button->SetIsPressed(Case.IsPressed);
        Form.show();
        TPopupMenu Menu;
        Menu.addAction("A");
        bool PressedWhileOpen = false;
        QPoint MenuPosition;
        CloseWhenShown(Menu, [&] {
            // PressedLook needs both flags of the button, so even a button that does not stay
            // pressed must have them set while the menu is open. This can only be seen from inside
            // the call.
            PressedWhileOpen = Button->PressedLook();
            MenuPosition = Menu.pos();
        });
        Menu.ShowUnderControl(Button, 2, 2);
        EXPECT_TRUE(PressedWhileOpen);
        // The y of 32 is the button's height of 30 plus the bottom margin of 2.
        EXPECT_EQ(MenuPosition, Button->mapToGlobal(QPoint(0, 32)));
        // Both flags must be back as they were, or a plain button would start to toggle with each
        // click.
        EXPECT_EQ(Button->StaysPressed(), Case.StaysPressed);
        EXPECT_EQ(Button->IsPressed(), Case.IsPressed);
    }
}

TEST_F(PopupMenuTest, AControlNearTheBottomGetsItsMenuAbove)
{
    QWidget Form;
    const QRect Area = Form.screen()->availableGeometry();
    Form.setWindowFlag(Qt::FramelessWindowHint);
    // The button starts 10 below the form's top and is 30 high, so it ends about 20 pixels above
    // the bottom of the work area, too little room for four items.
    Form.setGeometry(Area.left() + 50, Area.bottom() - 60, 200, 50);
    auto* Button = new TSpeedButton(&Form);
    Button->setGeometry(10, 10, 60, 30);
    Form.show();
    TPopupMenu Menu;
    for (const char* Text : {"A", "B", "C", "D"})
        Menu.addAction(Text);
    // Taken before the menu opens, as the placement needs the height in advance; the position
    // expected below rests on it.
    const int Height = Menu.HeightEstimate();
    ASSERT_GT(Height, 0);
    QPoint MenuPosition;
    CloseWhenShown(Menu, [&] { MenuPosition = Menu.pos(); });
    Menu.ShowUnderControl(Button, 2, 4);
    const QPoint Top = Button->mapToGlobal(QPoint(0, 0));
    // The margins differ (2 below, 4 above), so using the wrong one would show.
    EXPECT_EQ(MenuPosition, QPoint(Top.x(), Top.y() - Height - 4));
}

TEST_F(PopupMenuTest, ItemStylesGoOnlyToItemsWithoutOne)
{
    TPopupMenu Menu;
    QAction* Plain = Menu.addAction("Name");
    QAction* Own = Menu.addAction("Size");
    TPopupMenu::SetItemStyle(Own, "menuitem_glyph");
    // The submenu's own item, its menuAction, is a top-level item of Menu and is styled with the
    // others.
    QMenu* Sub = Menu.addMenu("Sort");
    QAction* SubPlain = Sub->addAction("Ascending");
    QAction* SubOwn = Sub->addAction("Descending");
    TPopupMenu::SetItemStyle(SubOwn, "menuitem_glyph_check");

    Menu.ChangeItemsStyle("menuitem_check");
    EXPECT_EQ(TPopupMenu::ItemStyle(Plain), "menuitem_check");
    EXPECT_EQ(TPopupMenu::ItemStyle(Own), "menuitem_glyph");
    EXPECT_EQ(TPopupMenu::ItemStyle(Sub->menuAction()), "menuitem_check");
    EXPECT_EQ(TPopupMenu::ItemStyle(SubPlain), "") << "children are left to ChangeSubitemsStyle";

    // Only the direct children are reached, and the one with a style of its own keeps it.
    TPopupMenu::ChangeSubitemsStyle(Sub->menuAction(), "menuitem_check");
    EXPECT_EQ(TPopupMenu::ItemStyle(SubPlain), "menuitem_check");
    EXPECT_EQ(TPopupMenu::ItemStyle(SubOwn), "menuitem_glyph_check");
}
