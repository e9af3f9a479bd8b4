// The navigation bar offscreen: what the history records, Back and Forward through it, the
// drop-down lists in either direction, removing a node, Backspace, the hints and the main-menu
// entries.
#include "uNavigation.h"

#include "UiTestSupport.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uMain.h"
#include "uTreeView.h"

#include <QAction>
#include <QLayout>
#include <QMenu>
#include <QToolButton>

#include <map>
#include <memory>

namespace {

// Drives a bar without a main window: five named nodes stand for the folder tree, and the
// OnGoToItem handler plays the main window by noting the node in Shown and passing it back to
// SetPath. The tests move through the history by triggering the actions, then compare it as a
// string such as A[B]C, where the brackets mark the current entry. The tests with case tables make
// a new bar for each case, so no history carries over, while the nodes are shared.
class NavigationTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        // The texts must be loaded before ChangeLanguage copies them into the actions and hints.
        UseEnglishTexts();
        Nav = std::make_unique<TfrmNavigation>();
        Nav->ChangeLanguage();
        // The main window shows the node, which records it unless the bar is updating.
        Nav->OnGoToItem = [this](TTreeViewItem* AItem) {
            Shown.push_back(AItem);
            Nav->SetPath(AItem);
        };
        for (const char* Name : {"A", "B", "C", "D", "E"})
            Nodes[Name] = std::make_unique<TTreeViewItem>(QString::fromLatin1(Name));
    }
    void TearDown() override
    {
        // The bar holds plain pointers to the nodes. As a member declared before them it would be
        // destroyed after them, so it is ended here first.
        Nav.reset();
        TUiTest::TearDown();
    }
    // A name other than A to E gives null, since the map then makes an empty entry.
    TTreeViewItem* N(const char* AName) { return Nodes[AName].get(); }
    // The history as names, the current one in brackets.
    std::string History() const
    {
        std::string Result;
        for (size_t I = 0; I < Nav->Items().size(); ++I) {
            const std::string Name = Nav->Items()[I]->Text().toStdString();
            Result += static_cast<int32_t>(I) == Nav->Current() ? "[" + Name + "]" : Name;
        }
        return Result;
    }
    std::vector<std::string> MenuTexts(bool ABack)
    {
        // The popup is only filled, not shown, so no menu loop runs. A checked entry gets a star;
        // as neither list holds the current entry, the expected texts have none.
        Nav->pmMainPopup(ABack);
        std::vector<std::string> Result;
        for (QAction* Entry : Nav->pmMain->actions())
            Result.push_back(Entry->text().toStdString() + (Entry->isChecked() ? "*" : ""));
        return Result;
    }

    std::unique_ptr<TfrmNavigation> Nav;
    std::map<std::string, std::unique_ptr<TTreeViewItem>> Nodes;
    std::vector<TTreeViewItem*> Shown;
};

TEST_F(NavigationTest, TheHistoryRecordsShownNodesAndANewWayForwardReplacesTheOld)
{
    struct
    {
        const char* Steps; // a letter shows that node, < is Back, > is Forward
        // In ABC<<D the two steps back reach A, and D then replaces B and C. In ABC<B the node is
        // already current, so C stays ahead. ABA keeps both A entries, as only neighbours may not
        // be equal.
        const char* History;
    } const Cases[] = {
        {"ABC<<D", "A[D]"}, {"AAB", "A[B]"},  {"ABB", "A[B]"}, {"ABC<", "A[B]C"}, {"ABC<<>", "A[B]C"},
        {"ABC<B", "A[B]C"}, {"AB<<", "[A]B"}, {"", ""},        {"A>", "[A]"},     {"ABA", "AB[A]"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Steps);
        Nav = std::make_unique<TfrmNavigation>();
        // The handler calls SetPath in the middle of a Back or Forward step, so these cases also
        // check that such a call leaves the history as it is.
        Nav->OnGoToItem = [this](TTreeViewItem* AItem) { Nav->SetPath(AItem); };
        for (const char* Step = Case.Steps; *Step; ++Step) {
            // Triggering a disabled action does nothing, which is why AB<< stops at A and A> stays
            // there.
            if (*Step == '<')
                Nav->actBack->trigger();
            else if (*Step == '>')
                Nav->actForward->trigger();
            else
                Nav->SetPath(N(std::string(1, *Step).c_str()));
        }
        EXPECT_EQ(History(), Case.History);
        EXPECT_EQ(Nav->actBack->isEnabled(), Nav->Current() > 0);
        EXPECT_EQ(Nav->actForward->isEnabled(), Nav->Current() + 1 < static_cast<int32_t>(Nav->Items().size()));
    }
    // The bar of the last case is still in use, so its history must come through a null node
    // unchanged.
    Nav->SetPath(nullptr);
    EXPECT_EQ(History(), "AB[A]");
}

TEST_F(NavigationTest, DeletingANodeJoinsItsNeighboursAndKeepsTheCurrentEntry)
{
    struct
    {
        const char* Shown;
        // How many steps back are made before the node is deleted, so that the current entry need
        // not be the last.
        int32_t Backs;
        const char* Deleted;
        const char* History;
    } const Cases[] = {
        {"ABAC", 0, "B", "A[C]"}, {"ABAC", 0, "A", "B[C]"}, {"ABAC", 0, "C", "AB[A]"}, {"ABCB", 2, "B", "[A]C"},
        {"A", 0, "A", ""},        {"ABAB", 0, "A", "[B]"},  {"ABC", 1, "E", "A[B]C"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::string(Case.Shown) + " -" + Case.Deleted);
        Nav = std::make_unique<TfrmNavigation>();
        Nav->OnGoToItem = [this](TTreeViewItem* AItem) { Nav->SetPath(AItem); };
        for (const char* Step = Case.Shown; *Step; ++Step)
            Nav->SetPath(N(std::string(1, *Step).c_str()));
        for (int32_t I = 0; I < Case.Backs; ++I)
            Nav->actBack->trigger();
        // For ABAB without A: the second A goes, the two B become neighbours and one of them goes,
        // then the first A goes, leaving B at position 0. For ABCB two steps back, the current B
        // itself is deleted and the position falls to A.
        Nav->DeleteItem(N(Case.Deleted));
        EXPECT_EQ(History(), Case.History);
        // A pointer left behind would dangle once the tree freed the node.
        for (TTreeViewItem* Item : Nav->Items())
            EXPECT_NE(Item, N(Case.Deleted));
    }
}

TEST_F(NavigationTest, BackDuringSearchResultsStaysAndTheDropDownsListOutwards)
{
    for (const char* Name : {"A", "B", "C", "D"})
        Nav->SetPath(N(Name));
    ViewCategory = vcSearchResults;
    // The position is 3 and stays 3: D is shown again, with nothing cut from the history.
    Nav->actBack->trigger();
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_EQ(Shown[0], N("D")) << "back from the results to the folder they were searched in";
    EXPECT_EQ(History(), "ABC[D]");
    ViewCategory = vcFiles;
    Nav->actBack->trigger();
    Nav->actBack->trigger();
    EXPECT_EQ(History(), "A[B]CD");
    EXPECT_EQ(MenuTexts(false), (std::vector<std::string>{"D", "C"})) << "the farthest first";
    EXPECT_EQ(MenuTexts(true), (std::vector<std::string>{"A"}));
    Nav->actBack->trigger();
    // At the first entry nothing is behind, and the bar shows no popup for an empty list.
    EXPECT_EQ(MenuTexts(true), (std::vector<std::string>{}));
    EXPECT_EQ(MenuTexts(false), (std::vector<std::string>{"D", "C", "B"}));
    // A menu entry goes to its entry.
    Nav->pmMain->actions()[1]->trigger();
    // The list was D, C, B, so its second entry is C. Jumping there keeps D ahead.
    EXPECT_EQ(History(), "AB[C]D");
    EXPECT_EQ(MenuTexts(true), (std::vector<std::string>{"B", "A"}));
}

TEST_F(NavigationTest, BackspaceGoesUpWhenNothingIsBehind)
{
    int32_t Ups = 0;
    bool CanGoUp = true;
    Nav->OnGoUp = [&] { ++Ups; };
    Nav->OnGetUpEnabled = [&](std::string& AName) {
        AName = CanGoUp ? "parent" : "";
        return CanGoUp;
    };
    // This first recorded node also refreshes the states: the handler was set after the bar was
    // built, so Up had been disabled until now.
    Nav->SetPath(N("A"));
    Nav->BackClicked();
    EXPECT_EQ(Ups, 1);
    EXPECT_TRUE(Shown.empty());
    Nav->SetPath(N("B"));
    // A is now behind B, so Back is enabled and goes before Up, although Up is enabled as well.
    Nav->BackClicked();
    EXPECT_EQ(Ups, 1);
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_EQ(Shown[0], N("A"));
    CanGoUp = false;
    // The bar asks about the parent only in UpdateState, so the changed answer has no effect
    // before this call.
    Nav->UpdateState();
    Nav->BackClicked();
    EXPECT_EQ(Ups, 1) << "nothing behind and no parent";
    EXPECT_EQ(Shown.size(), 1u);
}

TEST_F(NavigationTest, HintsNameTheNeighboursAsPlainTextAndMenusDoubleTheAmpersand)
{
    std::string UpName = " ";
    Nav->OnGetUpEnabled = [&](std::string& AName) {
        AName = UpName;
        return true;
    };
    // This node ends with the test body, before TearDown ends the bar, whose destructor drops the
    // pointers without reading the nodes.
    TTreeViewItem Odd(QString::fromUtf8("R&D <b>x</b>"));
    Nav->SetPath(&Odd);
    EXPECT_EQ(Nav->actBack->toolTip(), PlainHint(QString::fromStdString(Lang::Menu[38])));
    EXPECT_EQ(Nav->actForward->toolTip(), PlainHint(QString::fromStdString(Lang::Menu[40])));
    EXPECT_EQ(Nav->actUp->toolTip(), PlainHint(QString::fromStdString(Lang::Menu[42]))) << "a blank name is no name";
    Nav->SetPath(N("A"));
    EXPECT_EQ(Nav->actBack->toolTip(), PlainHint(QString::fromUtf8("Back to R&D <b>x</b>")));
    // The comparison above uses PlainHint on both sides, so this one checks the escaping itself.
    EXPECT_TRUE(Nav->actBack->toolTip().contains("R&amp;D &lt;b&gt;x&lt;/b&gt;"));
    UpName = "Computer";
    Nav->OnGoToItem = [this](TTreeViewItem* AItem) { Nav->SetPath(AItem); };
    // The step back also runs UpdateState, which picks up the new parent name.
    Nav->actBack->trigger();
    EXPECT_EQ(Nav->actForward->toolTip(), PlainHint("Forward to A"));
    EXPECT_EQ(Nav->actUp->toolTip(), PlainHint("Up to Computer"));
    Nav->actForward->trigger();
    // In the menu only the ampersand is changed: the angle brackets stay, unlike in the hint.
    EXPECT_EQ(MenuTexts(true), (std::vector<std::string>{"R&&D <b>x</b>"}));
    EXPECT_EQ(MenuCaption("a&&b"), "a&&&&b");
}

TEST_F(NavigationTest, TheMainMenuGetsTheThreeCommands)
{
    QMenu First;
    QMenu Second;
    // Declared after its parent menu, this action is destroyed first and leaves the menu. The
    // other way round the menu would delete an object on the stack.
    QAction Other("other", &First);
    First.addAction(&Other);
    Nav->SetMainMenuItem(&First);
    ASSERT_EQ(First.actions().size(), 4);
    EXPECT_EQ(First.actions()[1], Nav->actBack);
    EXPECT_EQ(First.actions()[2], Nav->actForward);
    EXPECT_EQ(First.actions()[3], Nav->actUp);
    Nav->SetMainMenuItem(&Second);
    // Only the foreign entry stays: the three commands have moved to the second menu.
    EXPECT_EQ(First.actions().size(), 1);
    EXPECT_EQ(Second.actions().size(), 3);
    EXPECT_EQ(Nav->actBack->shortcut(), QKeySequence(Qt::ALT | Qt::Key_Left));
    EXPECT_EQ(Nav->actForward->shortcut(), QKeySequence(Qt::ALT | Qt::Key_Right));
    EXPECT_EQ(Nav->actUp->shortcut(), QKeySequence(Qt::ALT | Qt::Key_Up));
    EXPECT_EQ(Nav->actBack->text(), "Back");
    // The bar is never shown, so the layout must be made to place the buttons before their
    // positions are read.
    Nav->layout()->activate();
    // QRect's right edge is the left plus the width less one, hence the 1. Up starts at 96 and
    // ends at 127, so 127 + 1 + 16 = 144.
    EXPECT_EQ(Nav->width(), Nav->btnUp->geometry().right() + 1 + TfrmNavigation::cButtonMarginRight);
    Nav.reset();
    EXPECT_TRUE(Second.actions().isEmpty());
}

} // namespace

// The three buttons show pictures only: each has an arrow, so that no text is cut to their width.
TEST_F(NavigationTest, TheButtonsShowArrowsNotCutTexts)
{
    // The icons are set once in the constructor. The language change in SetUp replaces texts and
    // hints only, so they must still be there.
    for (QAction* Action : {Nav->actBack, Nav->actForward, Nav->actUp}) {
        SCOPED_TRACE(Action->objectName().toStdString());
        EXPECT_FALSE(Action->icon().isNull());
    }
    for (QToolButton* Button : {Nav->btnBack, Nav->btnForward, Nav->btnUp})
        EXPECT_EQ(Button->toolButtonStyle(), Qt::ToolButtonIconOnly);
}
