/*
 * Drives the tree control with synthetic mouse, key, enter and leave events and reads back its
 * selection, expansion, highlight, button opacity and painted pixels. The fixture builds a fresh
 * tree for each test and hands it a clock that reads a member, so a test crosses the double-click
 * guard or a fade by adding to a number instead of waiting. Mouse points are computed from an
 * item's current rectangle, so they have to be taken after the layout or expansion they depend on.
 * Handlers and signal spies record what the tree reports, and many checks compare that record as
 * well as the final state.
 */
#include "uTreeView.h"

#include "UiTestSupport.h"
#include "uFunctions.h"

#include <QApplication>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>

#include <map>
#include <memory>

namespace {

// A tree shown offscreen with a clock the test moves:
//   A
//   B (children B1, B2; B1 has child B1a)
//   --- separator
//   C (children C1)
//   --- separator
//   D
//   --- separator (last: hidden)
class TreeTest : public TUiTest
{
protected:
    // The order of the calls is the order of the rows, since each item is appended. No node is
    // expanded here, so a test that needs B1, B1a, B2 or C1 as a row opens the parents itself.
    void SetUp() override
    {
        TUiTest::SetUp();
        Tree = std::make_unique<TTreeView>();
        Tree->resize(300, 400);
        // The clock reads the fixture's member at each call, so the tree has to be gone before the
        // fixture is.
        Tree->SetClock([this] { return Now; });
        A = Tree->AddItem(nullptr, "A");
        B = Tree->AddItem(nullptr, "B");
        B1 = Tree->AddItem(B, "B1");
        B1a = Tree->AddItem(B1, "B1a");
        B2 = Tree->AddItem(B, "B2");
        Separator1 = Separator();
        C = Tree->AddItem(nullptr, "C");
        C1 = Tree->AddItem(C, "C1");
        Separator2 = Separator();
        D = Tree->AddItem(nullptr, "D");
        Separator3 = Separator();
        Tree->show();
        // Lets the show and layout events run, so that the rectangles the point helpers ask for
        // are real ones.
        QCoreApplication::processEvents();
    }
    // Undoes SetUp in reverse. The tree owns its items, so every item pointer of the fixture
    // dangles after the reset.
    void TearDown() override
    {
        Tree.reset();
        TUiTest::TearDown();
    }

    // The item enters the tree with an empty caption and the default tag 0, and becomes a
    // separator only when the tag is set.
    TTreeViewItem* Separator()
    {
        TTreeViewItem* Item = Tree->AddItem(nullptr, QString());
        Item->SetTag(-1);
        return Item;
    }
    // Works for an item that is laid out as a row; under a collapsed parent there is no rectangle
    // to take the centre of.
    QPoint TextPoint(TTreeViewItem* AItem) const { return Tree->visualItemRect(AItem).center(); }
    // The cell begins to the right of the item's own indentation step, where the expand button is
    // drawn. Half a step to its left is the middle of that button: with a step of 20 and a cell
    // starting at 40, x is 30.
    QPoint ButtonPoint(TTreeViewItem* AItem) const
    {
        const QRect Cell = Tree->visualItemRect(AItem);
        return QPoint(Cell.left() - Tree->indentation() / 2, Cell.center().y());
    }
    // Sends the key straight to the tree and returns when it has been handled, so the tree needs
    // no keyboard focus and the result can be checked on the next line.
    void Key(int AKey, Qt::KeyboardModifiers AModifiers = Qt::NoModifier)
    {
        QKeyEvent Event(QEvent::KeyPress, AKey, AModifiers);
        QApplication::sendEvent(Tree.get(), &Event);
    }
    QWidget* Viewport() const { return Tree->viewport(); }

public:
    // Milliseconds. The tree's time of the last expansion starts at 0, so a start at 1000000 puts
    // the first double click far outside the 500 ms guard.
    int64_t Now = 1000000;
    std::unique_ptr<TTreeView> Tree;
    // Public because the tables below name these as &TreeTest::B, and a test class derived from
    // the fixture may not form such a pointer to a protected member. The tree owns the items, so a
    // test that deletes one must not use its pointer again.
    TTreeViewItem *A, *B, *B1, *B1a, *B2, *C, *C1, *D;
    TTreeViewItem *Separator1, *Separator2, *Separator3;
};

} // namespace

TEST_F(TreeTest, ExpandButtonTogglesWithoutSelectingAndTextSelectsOnRelease)
{
    Tree->SetSelected(A);
    // Created after A is selected, so that selection is not in the count.
    QSignalSpy Changes(Tree.get(), &TTreeView::Change);
    SendClick(Viewport(), ButtonPoint(B));
    EXPECT_TRUE(B->IsExpanded());
    EXPECT_EQ(Tree->Selected(), A) << "the expand button keeps the selection";
    EXPECT_EQ(Changes.count(), 0);
    SendClick(Viewport(), ButtonPoint(B));
    EXPECT_FALSE(B->IsExpanded());

    const QPoint Point = TextPoint(C);
    // Press and release are sent apart, because a whole click would hide the state between them.
    QMouseEvent Press(QEvent::MouseButtonPress, QPointF(Point), QPointF(Viewport()->mapToGlobal(Point)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(Viewport(), &Press);
    EXPECT_EQ(Tree->Selected(), A) << "nothing changes on the press";
    // The buttons argument holds what is still down after the event, hence NoButton for the
    // release of the only one.
    QMouseEvent Release(QEvent::MouseButtonRelease, QPointF(Point), QPointF(Viewport()->mapToGlobal(Point)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(Viewport(), &Release);
    EXPECT_EQ(Tree->Selected(), C);
    EXPECT_EQ(Changes.count(), 1);
    EXPECT_FALSE(C->IsExpanded()) << "a single click does not expand";
}

TEST_F(TreeTest, DoubleClickTogglesExceptRightAfterAMouseExpansion)
{
    // Double click on the text long after any expansion: toggles.
    SendDoubleClick(Viewport(), TextPoint(C));
    EXPECT_TRUE(C->IsExpanded());
    // 600 ms is more than the 500 ms of cDoubleClickGuardMs, so the expansion just made cannot
    // hold back the next double click.
    Now += 600;
    SendDoubleClick(Viewport(), TextPoint(C));
    EXPECT_FALSE(C->IsExpanded());

    // The first click of the pair hit the expand button: the double click that follows within
    // 500 ms does not toggle again.
    Now += 600;
    SendClick(Viewport(), ButtonPoint(B));
    EXPECT_TRUE(B->IsExpanded());
    // 300 ms after the click on the button is still inside the guard, so B keeps the state the
    // click gave it.
    Now += 300;
    SendDoubleClick(Viewport(), TextPoint(B));
    EXPECT_TRUE(B->IsExpanded());
    // Now 801 ms after the click on the button and 501 ms after the double click that was ignored,
    // so the guard is over counted from either.
    Now += 501;
    SendDoubleClick(Viewport(), TextPoint(B));
    EXPECT_FALSE(B->IsExpanded()) << "more than 500 ms later it toggles";

    // A double click on the expand button itself toggles twice.
    Now += 600;
    // C was left collapsed by the second double click above, so two toggles, open and closed,
    // bring it back to collapsed.
    SendDoubleClick(Viewport(), ButtonPoint(C));
    EXPECT_FALSE(C->IsExpanded());
}

TEST_F(TreeTest, ExpandOnSelectionExpandsAndTheFollowingDoubleClickKeepsItOpen)
{
    Tree->SetExpandOnSelection(true);
    SendClick(Viewport(), TextPoint(C));
    EXPECT_EQ(Tree->Selected(), C);
    EXPECT_TRUE(C->IsExpanded());
    // An expansion by selection has to count for the guard like one by the button. Otherwise this
    // double click, 200 ms later, would close the node that its first click opened.
    Now += 200;
    SendDoubleClick(Viewport(), TextPoint(C));
    EXPECT_TRUE(C->IsExpanded());
}

TEST_F(TreeTest, KeyboardSkipsSeparators)
{
    struct TCase
    {
        const char* Name;
        TTreeViewItem* TreeTest::*From;
        int Key;
        TTreeViewItem* TreeTest::*Expected;
    };
    // All nodes are collapsed while these run, so the rows are A, B, separator, C, separator, D
    // and the hidden separator. Each case sets its own starting selection and does not depend on
    // the one before.
    const TCase Cases[] = {
        {"Down from the item above a separator", &TreeTest::B, Qt::Key_Down, &TreeTest::C},
        {"Up from the item below a separator", &TreeTest::C, Qt::Key_Up, &TreeTest::B},
        {"Up below the second separator", &TreeTest::D, Qt::Key_Up, &TreeTest::C},
        {"End with a separator last", &TreeTest::A, Qt::Key_End, &TreeTest::D},
        {"Down with only a separator after", &TreeTest::D, Qt::Key_Down, &TreeTest::D},
        {"Down without separator", &TreeTest::A, Qt::Key_Down, &TreeTest::B},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Tree->SetSelected(this->*Case.From);
        Key(Case.Key);
        EXPECT_EQ(Tree->Selected(), this->*Case.Expected);
    }
    Tree->SetSelected(nullptr);
    Key(Qt::Key_Down);
    EXPECT_EQ(Tree->Selected(), A) << "Down without a selection selects the first item";

    // Into an expanded item's children and out again.
    C->SetExpanded(true);
    // B is still collapsed, so Down goes over its children and Separator1 to C, then into C1, and
    // from there over Separator2 to D.
    Tree->SetSelected(B);
    Key(Qt::Key_Down);
    EXPECT_EQ(Tree->Selected(), C);
    Key(Qt::Key_Down);
    EXPECT_EQ(Tree->Selected(), C1);
    Key(Qt::Key_Down);
    EXPECT_EQ(Tree->Selected(), D) << "the separator after C1 is skipped";
}

TEST_F(TreeTest, SeparatorIsNeverSelected)
{
    QSignalSpy Changes(Tree.get(), &TTreeView::Change);
    Tree->SetSelected(B);
    ASSERT_EQ(Changes.count(), 1);
    Tree->SetSelected(Separator1);
    EXPECT_EQ(Tree->Selected(), B) << "the previous selection stays";
    EXPECT_EQ(Changes.count(), 1) << "without a notification";

    SendClick(Viewport(), TextPoint(Separator2));
    EXPECT_EQ(Tree->Selected(), B) << "a click on a separator selects nothing";

    // The count goes from 1 to 2 here, which also shows that the click on Separator2 notified
    // nothing.
    Tree->SetSelected(nullptr);
    EXPECT_EQ(Changes.count(), 2);
    // The selection is empty before and after, yet the count rises to 3, so a listener cannot take
    // Change to mean that the selected item is a different one.
    Tree->SetSelected(Separator1);
    EXPECT_EQ(Tree->Selected(), nullptr);
    EXPECT_EQ(Changes.count(), 3) << "with no previous selection the empty selection is notified";
}

TEST_F(TreeTest, DeletedSelectionIsForgotten)
{
    Tree->SetSelected(B1);
    B->SetExpanded(true);
    // Frees B1 while the tree remembers it as the last selected item. That pointer has to be
    // cleared, because refusing a separator goes back to the previous selection and would
    // otherwise reach a freed item.
    B->DeleteChildren();
    EXPECT_EQ(Tree->LastSelectedItem(), nullptr);
    Tree->SetSelected(Separator1);
    EXPECT_EQ(Tree->Selected(), nullptr);
}

TEST_F(TreeTest, ExpansionCanBeVetoed)
{
    std::vector<std::string> Events;
    Tree->OnExpanding = [&](TTreeView* Sender, TTreeViewItem* Item, bool& Allow) {
        EXPECT_EQ(Sender, Tree.get());
        Events.push_back("expanding " + Item->Text().toStdString());
        Allow = false;
    };
    Tree->OnExpanded = [&](TTreeView*, TTreeViewItem* Item) {
        Events.push_back("expanded " + Item->Text().toStdString());
    };
    QSignalSpy Changes(Tree.get(), &TTreeView::Change);
    Tree->SetSelected(B);
    // Drops the notification of selecting B. The keys in the table act on the selected item, so B
    // has to be selected before the routes run.
    Changes.clear();

    struct TRoute
    {
        const char* Name;
        std::function<void()> Run;
    };
    const TRoute Routes[] = {
        {"SetExpanded", [&] { B->SetExpanded(true); }},
        {"expand button", [&] { SendClick(Viewport(), ButtonPoint(B)); }},
        {"Right key", [&] { Key(Qt::Key_Right); }},
        {"plus key", [&] { Key(Qt::Key_Plus, Qt::KeypadModifier); }},
        {"asterisk key", [&] { Key(Qt::Key_Asterisk, Qt::KeypadModifier); }},
        {"double click",
         [&] {
             // A second later the guard is over, so the double click really asks for the expansion
             // and B stays closed because of the veto alone.
             Now += 1000;
             SendDoubleClick(Viewport(), TextPoint(B));
         }},
    };
    for (const TRoute& Route : Routes) {
        SCOPED_TRACE(Route.Name);
        Events.clear();
        Route.Run();
        EXPECT_FALSE(B->IsExpanded());
        // Exactly one entry means that the veto was asked once and no expanded event followed. For
        // the asterisk key, which in Qt opens a whole subtree, it also means that B1 was not asked
        // about once B was refused.
        EXPECT_EQ(Events, std::vector<std::string>{"expanding B"});
    }
    EXPECT_EQ(Changes.count(), 0);

    // Leaves Allow untouched and the expansion still goes through: Allow arrives as true, and a
    // handler writes to it only to refuse.
    Tree->OnExpanding = [&](TTreeView*, TTreeViewItem* Item, bool&) {
        Events.push_back("expanding " + Item->Text().toStdString());
    };
    Events.clear();
    B->SetExpanded(true);
    EXPECT_TRUE(B->IsExpanded());
    EXPECT_EQ(Events, (std::vector<std::string>{"expanding B", "expanded B"}));
    Events.clear();
    B->SetExpanded(true);
    EXPECT_TRUE(Events.empty()) << "asking for the state an item has fires nothing";

    // An item's own handlers take the place of the tree's.
    bool ItemVeto = false;
    // The tree's handler is still set and would record "expanding C", so the empty list below
    // shows that it was not called as well.
    C->Events().OnExpanding = [&](TTreeViewItem* Sender, bool& Allow) {
        EXPECT_EQ(Sender, C);
        ItemVeto = true;
        Allow = false;
    };
    Events.clear();
    C->SetExpanded(true);
    EXPECT_TRUE(ItemVeto);
    EXPECT_FALSE(C->IsExpanded());
    EXPECT_TRUE(Events.empty());
}

TEST_F(TreeTest, APendingPlaceholderShowsTheButtonAndIsMadeWhenTheChildrenAreAskedFor)
{
    // Appends after Separator3 and lets the layout run, so that ButtonPoint can be asked for the
    // new item straight away.
    auto Pending = [&](const char* AText) {
        TTreeViewItem* Item = Tree->AddItem(nullptr, AText);
        Item->DeferPlaceholder();
        QCoreApplication::processEvents();
        return Item;
    };
    auto ExpectPlaceholderFirst = [](TTreeViewItem* AItem, int32_t ACount) {
        EXPECT_FALSE(AItem->HasDeferredPlaceholder());
        // A failed ASSERT leaves only this lambda, which has to return void for it. It keeps the
        // next lines from using child(0) when there is no child.
        ASSERT_EQ(AItem->childCount(), ACount);
        EXPECT_EQ(static_cast<TTreeViewItem*>(AItem->child(0))->Tag(), cNodePlaceholder);
        EXPECT_EQ(AItem->child(0)->text(0), QString());
    };

    TTreeViewItem* E = Pending("E");
    // Qt's own childCount is asked, because Count would make the placeholder and change what is
    // being checked.
    EXPECT_EQ(E->childCount(), 0) << "no item yet";
    EXPECT_TRUE(E->PointInButton(ButtonPoint(E))) << "the button shows without a child";

    // Each way of asking for the children makes the placeholder, once, as the first child.
    struct TAsk
    {
        const char* Name;
        std::function<void(TTreeViewItem*)> Ask;
        int32_t Children;
    };
    // Adding a child gives 2: the placeholder is made first and takes index 0, and the new child
    // follows it.
    const TAsk Asks[] = {
        {"Count", [](TTreeViewItem* AItem) { EXPECT_EQ(AItem->Count(), 1); }, 1},
        {"first child", [](TTreeViewItem* AItem) { EXPECT_NE(AItem->GetFirstChild(), nullptr); }, 1},
        {"last child",
         [](TTreeViewItem* AItem) {
             const TTreeViewItem* Last = AItem->GetLastChild();
             EXPECT_EQ(Last, AItem->child(0));
         },
         1},
        {"a child added", [&](TTreeViewItem* AItem) { Tree->AddItem(AItem, "child"); }, 2},
        {"expanded", [](TTreeViewItem* AItem) { AItem->SetExpanded(true); }, 1},
    };
    for (const TAsk& Case : Asks) {
        SCOPED_TRACE(Case.Name);
        // Each case needs an item of its own, since a placeholder once made is no longer pending.
        TTreeViewItem* Item = Pending(Case.Name);
        Case.Ask(Item);
        ExpectPlaceholderFirst(Item, Case.Children);
        // Count is one of the calls that make the placeholder, so a flag left set would show here
        // as one child too many.
        EXPECT_EQ(Item->Count(), Case.Children) << "made once";
    }

    // A refused expansion leaves it pending; dropping it or deleting the children takes the button away.
    Tree->OnExpanding = [](TTreeView*, TTreeViewItem*, bool& Allow) { Allow = false; };
    // The placeholder is made only for an expansion that is allowed, so a refused one costs no
    // item and the button stays.
    E->SetExpanded(true);
    EXPECT_TRUE(E->HasDeferredPlaceholder());
    EXPECT_EQ(E->childCount(), 0);
    Tree->OnExpanding = nullptr;
    E->DropDeferredPlaceholder();
    EXPECT_FALSE(E->PointInButton(ButtonPoint(E)));
    EXPECT_EQ(E->Count(), 0);
    TTreeViewItem* F = Pending("F");
    // Deleting the children of a pending node forgets the placeholder, so the Count that follows
    // finds nothing left to make.
    F->DeleteChildren();
    EXPECT_EQ(F->Count(), 0);
    EXPECT_FALSE(F->PointInButton(ButtonPoint(F)));
}

TEST_F(TreeTest, ChildByTagFindsTheFirstChildWithTheTagAsTheChildrenChange)
{
    B1->SetTag(10);
    B2->SetTag(20);
    TTreeViewItem* B3 = Tree->AddItem(B, "B3");
    B3->SetTag(20);
    C->SetTag(30);
    EXPECT_EQ(Tree->ChildByTag(B, 10), B1);
    EXPECT_EQ(Tree->ChildByTag(B, 20), B2) << "the first of equal tags";
    EXPECT_EQ(Tree->ChildByTag(B, 30), nullptr) << "only the parent's own children";
    EXPECT_EQ(Tree->ChildByTag(nullptr, 30), C);
    EXPECT_EQ(Tree->ChildByTag(B, 10), B1) << "asked again after another parent";

    struct TChange
    {
        const char* Name;
        std::function<void()> Change;
        int64_t Tag;
        // A function, so that the expected item is read after the change has run; B4 is still null
        // while the table is built.
        std::function<TTreeViewItem*()> Expected;
    };
    TTreeViewItem* B4 = nullptr;
    // The rows build on each other and have to keep their order. B1's tag goes from 10 to 11
    // before 10 is looked up, B2 is deleted so that B3 becomes the first with tag 20, and B4 is
    // added before it is taken out.
    const TChange Changes[] = {
        {"a tag changed", [&] { B1->SetTag(11); }, 11, [&] { return B1; }},
        {"the old tag is gone", [] {}, 10, [] { return nullptr; }},
        {"the first of two deleted", [&] { B2->Delete(); }, 20, [&] { return B3; }},
        {"a child added", [&] { (B4 = Tree->AddItem(B, "B4"))->SetTag(40); }, 40, [&] { return B4; }},
        {"a child taken out", [&] { B->removeChild(B4); }, 40, [] { return nullptr; }},
        {"all deleted", [&] { B->DeleteChildren(); }, 11, [] { return nullptr; }},
    };
    for (const TChange& Case : Changes) {
        SCOPED_TRACE(Case.Name);
        // The answer is ignored. The lookup makes the index for B's children before the change, so
        // an index not renewed by that change would give a wrong result below.
        Tree->ChildByTag(B, 0);
        Case.Change();
        EXPECT_EQ(Tree->ChildByTag(B, Case.Tag), Case.Expected());
    }
    // Taking a child out of its parent hands it to the caller, so deleting B's children did not
    // free B4.
    delete B4;
}

TEST_F(TreeTest, CollapsingCanBeVetoedToo)
{
    // B has to be open and selected, because Left and minus act on the current item and collapse
    // it only while it is open.
    B->SetExpanded(true);
    Tree->SetSelected(B);
    Tree->OnCollapsing = [](TTreeView*, TTreeViewItem*, bool& Allow) { Allow = false; };
    Key(Qt::Key_Left);
    Key(Qt::Key_Minus, Qt::KeypadModifier);
    SendClick(Viewport(), ButtonPoint(B));
    EXPECT_TRUE(B->IsExpanded());
}

TEST_F(TreeTest, LastSeparatorIsHiddenAndTheOthersDrawn)
{
    EXPECT_FALSE(Separator1->isHidden());
    EXPECT_FALSE(Separator2->isHidden());
    EXPECT_TRUE(Separator3->isHidden());
    // Separator2 is last only when both D and Separator3 are gone. The update groups the two
    // deletions, and the check comes after it closes.
    Tree->BeginUpdate();
    D->Delete();
    Separator3->Delete();
    Tree->EndUpdate();
    EXPECT_TRUE(Separator2->isHidden()) << "the separator now last is hidden after the update";
    EXPECT_FALSE(Separator1->isHidden());
}

TEST_F(TreeTest, NavigationHelpers)
{
    B->SetExpanded(true);
    B1->SetExpanded(true);
    struct TCase
    {
        TTreeViewItem* TreeTest::*Item;
        TTreeViewItem* TreeTest::*Next;
        TTreeViewItem* TreeTest::*Previous;
    };
    // With B and B1 open the rows run A, B, B1, B1a, B2, Separator1, C, Separator2, D, Separator3.
    // The step after B1a leaves B1 for B2, and the one after B2 leaves B for the root. Separators
    // count as rows here, unlike for the arrow keys.
    const TCase Cases[] = {
        {&TreeTest::A, &TreeTest::B, nullptr},
        {&TreeTest::B, &TreeTest::B1, &TreeTest::A},
        {&TreeTest::B1a, &TreeTest::B2, &TreeTest::B1},
        {&TreeTest::B2, &TreeTest::Separator1, &TreeTest::B1a},
        {&TreeTest::C, &TreeTest::Separator2, &TreeTest::Separator1}, // C is collapsed
        {&TreeTest::Separator3, nullptr, &TreeTest::D},
    };
    for (const TCase& Case : Cases) {
        TTreeViewItem* Item = this->*Case.Item;
        SCOPED_TRACE(Item->Text().toStdString());
        // A null member pointer stands for no item and has to be tested first, since applying it
        // to the fixture is undefined.
        EXPECT_EQ(Item->GetNextVisible(), Case.Next ? this->*Case.Next : nullptr);
        EXPECT_EQ(Item->GetPrevVisible(), Case.Previous ? this->*Case.Previous : nullptr);
    }
    EXPECT_EQ(B->GetFirstChild(), B1);
    EXPECT_EQ(B->GetLastChild(), B2);
    EXPECT_EQ(B2->GetPrevSibling(), B1);
    EXPECT_EQ(B2->GetNextSibling(), nullptr);
    EXPECT_EQ(B1a->ParentItem(), B1);
    EXPECT_EQ(A->ParentItem(), nullptr);
    C->SetExpanded(false);
    // Called on the leaf, it works upwards: C1 has nothing to open, but its parent C does.
    C1->FullExpand();
    EXPECT_TRUE(C->IsExpanded());
}

TEST_F(TreeTest, SortsInNaturalOrderOrByTheHandler)
{
    TTreeView Sorted;
    TTreeViewItem* Root = Sorted.AddItem(nullptr, "root");
    for (const char* Name : {"file10", "File2", "file1", "a"})
        Sorted.AddItem(Root, Name);
    TTreeViewItem* Inner = Sorted.AddItem(Root, "b");
    for (const char* Name : {"z", "y"})
        Sorted.AddItem(Inner, Name);
    auto Names = [](const TTreeViewItem* AItem) {
        std::vector<std::string> Result;
        for (int I = 0; I < AItem->Count(); ++I)
            Result.push_back(AItem->CustomItemByIndex(I)->Text().toStdString());
        return Result;
    };
    Root->AlphaSort(false);
    // Digits compare as numbers and case is ignored, so the order is 1, 2, 10. A plain text
    // comparison would put file10 before file2.
    EXPECT_EQ(Names(Root), (std::vector<std::string>{"a", "b", "file1", "File2", "file10"}));
    EXPECT_EQ(Names(Inner), (std::vector<std::string>{"z", "y"})) << "not recursive";
    Sorted.AlphaSort(true);
    EXPECT_EQ(Names(Inner), (std::vector<std::string>{"y", "z"}));
    // Negating the result turns the order round. Setting the handler sorts nothing by itself, so
    // AlphaSort has to be called again.
    Sorted.OnCompare = [](TTreeViewItem* AFirst, TTreeViewItem* ASecond) {
        return -CompareNatural(AFirst->Text().toStdString(), ASecond->Text().toStdString());
    };
    Root->AlphaSort(false);
    EXPECT_EQ(Names(Root), (std::vector<std::string>{"file10", "File2", "file1", "b", "a"}));
}

TEST_F(TreeTest, DeleteChildrenFreesDeepestFirstAndTheLastChildFirst)
{
    // Static, because a member function of a local class cannot use the test's automatic
    // variables, and because the root item is freed, and logged, only in TearDown, after the test
    // body has ended.
    static std::vector<std::string> Freed;
    struct TLoggingItem : TTreeViewItem
    {
        using TTreeViewItem::TTreeViewItem;
        // Runs before the base destructor, which is the one that frees remaining children. A
        // parent deleted with children still in it would therefore appear in the log ahead of
        // them.
        ~TLoggingItem() override { Freed.push_back(Text().toStdString()); }
    };
    // The list outlives a run of the test, so a repeated run would start with the old names.
    Freed.clear();
    auto* Root = new TLoggingItem("root");
    Tree->addTopLevelItem(Root);
    auto* First = new TLoggingItem("1");
    Root->addChild(First);
    First->addChild(new TLoggingItem("1a"));
    First->addChild(new TLoggingItem("1b"));
    Root->addChild(new TLoggingItem("2"));
    Root->DeleteChildren();
    // From the last child of the root: "2" has no children and goes at once, then "1" is emptied
    // from its end, "1b" and "1a", before it goes itself.
    EXPECT_EQ(Freed, (std::vector<std::string>{"2", "1b", "1a", "1"}));
    EXPECT_EQ(Root->Count(), 0);
    // An update left open would keep selection notifications silent from then on.
    EXPECT_FALSE(Tree->IsUpdating());
}

TEST_F(TreeTest, ButtonsFadeInAndOutWithHideArrowsOnExit)
{
    // Focus and hover each keep the buttons shown, and the shown window may have either, so both
    // are taken away first.
    Tree->clearFocus();
    Tree->setAttribute(Qt::WA_UnderMouse, false);
    ASSERT_FALSE(Tree->hasFocus());
    Tree->SetHideArrowsOnExit(true);
    EXPECT_EQ(B->ButtonOpacity(), 0.0f) << "neither hovered nor focused";
    QEvent Enter(QEvent::Enter);
    QApplication::sendEvent(Tree.get(), &Enter);
    struct TStep
    {
        int64_t After;
        float Opacity;
    };
    // The fade in lasts 400 ms, so 200 ms gives 200 / 400 = 0.5. The opacity follows from the
    // clock alone, and putting the clock back after each step keeps all offsets counted from the
    // start of the fade.
    for (const TStep& Step : {TStep{0, 0.0f}, TStep{200, 0.5f}, TStep{400, 1.0f}}) {
        SCOPED_TRACE(Step.After);
        const int64_t Saved = Now;
        Now += Step.After;
        EXPECT_NEAR(B->ButtonOpacity(), Step.Opacity, 0.01);
        Now = Saved;
    }
    // Completes the fade in, so that the fade out starts from 1 and its values can be told in
    // advance.
    Now += 400;
    QEvent Leave(QEvent::Leave);
    QApplication::sendEvent(Tree.get(), &Leave);
    // The fade out takes 800 ms, twice as long, so the half is reached at 400 ms.
    for (const TStep& Step : {TStep{0, 1.0f}, TStep{400, 0.5f}, TStep{800, 0.0f}}) {
        SCOPED_TRACE(Step.After);
        const int64_t Saved = Now;
        Now += Step.After;
        EXPECT_NEAR(B->ButtonOpacity(), Step.Opacity, 0.01);
        Now = Saved;
    }
    Now += 800;
    Tree->SetHideArrowsOnExit(false);
    EXPECT_EQ(B->ButtonOpacity(), 1.0f);
}

TEST_F(TreeTest, HoverFollowsSelectableItemsWithItsCursor)
{
    Tree->SetHighlightCursor(crHandPoint);
    SendMouseMove(Viewport(), TextPoint(C));
    EXPECT_EQ(Tree->HighlightedItem(), C);
    EXPECT_EQ(Viewport()->cursor().shape(), Qt::PointingHandCursor);
    SendMouseMove(Viewport(), TextPoint(Separator1));
    EXPECT_EQ(Tree->HighlightedItem(), nullptr) << "a separator counts as no item";
    EXPECT_EQ(Viewport()->cursor().shape(), Qt::ArrowCursor);
    SendMouseMove(Viewport(), TextPoint(D));
    // The hover on D has already asked for the hand, so dropping the forced cursor has to bring
    // the hand back without another mouse move.
    SetCursor(crHourGlass);
    EXPECT_EQ(CursorService.GetCursor(Viewport()), crHourGlass) << "a forced cursor wins";
    SetCursor(crDefault);
    EXPECT_EQ(CursorService.GetCursor(Viewport()), crHandPoint);
    // Sent to the viewport, where the mouse moves arrive. The button fades react to enter and
    // leave of the tree widget itself.
    QEvent Leave(QEvent::Leave);
    QApplication::sendEvent(Viewport(), &Leave);
    EXPECT_EQ(Tree->HighlightedItem(), nullptr);
}

TEST_F(TreeTest, SelectionColoursFollowTheFocus)
{
    Tree->SetSelected(A);
    // Near the right edge, far from the short caption, and 3 pixels below the middle, still well
    // inside the 24-pixel row, so the pixel shows the row's fill.
    const QPoint Point(Tree->width() - 30, Tree->visualItemRect(A).center().y() + 3);
    auto Pixel = [&] { return Tree->grab().toImage().pixelColor(Point).rgb(); };
    Tree->clearFocus();
    ASSERT_FALSE(Tree->hasFocus());
    EXPECT_EQ(Pixel(), QColor::fromRgba(TTreeView::cSelectUnfocusedColor).rgb());
    Tree->activateWindow();
    Tree->setFocus();
    // Focus comes with the activation of the window, which may need the event loop to run, so it
    // is waited for.
    ASSERT_TRUE(WaitUntil([&] { return Tree->hasFocus(); }));
    EXPECT_EQ(Pixel(), QColor::fromRgba(TTreeView::cSelectColor).rgb());
    EXPECT_EQ(Tree->grab().toImage().pixelColor(0, 0).rgb(), QColor::fromRgba(TTreeView::cBorderColor).rgb());
    Tree->SetBorder(false);
    EXPECT_NE(Tree->grab().toImage().pixelColor(0, 0).rgb(), QColor::fromRgba(TTreeView::cBorderColor).rgb());
    EXPECT_EQ(Tree->visualItemRect(A).height(), TTreeView::cRowHeight);
}

TEST_F(TreeTest, CheckBoxesToggleBySpaceAndClickWithoutSelecting)
{
    Tree->SetShowCheckboxes(true);
    Tree->SetSelected(A);
    Key(Qt::Key_Space);
    EXPECT_TRUE(A->IsChecked());
    Key(Qt::Key_Space, Qt::AltModifier);
    EXPECT_TRUE(A->IsChecked()) << "Alt+Space leaves the check box";
    Key(Qt::Key_Space);
    EXPECT_FALSE(A->IsChecked());

    // The place of the box is searched for along D's row, not computed. X + 2 is never 0, so the
    // first hit makes Box non-null and ends the loop, and it lands a little inside the left edge.
    QPoint Box;
    for (int X = 0; X < Tree->viewport()->width() && Box.isNull(); ++X)
        if (D->PointInCheckBox(QPoint(X, TextPoint(D).y())))
            Box = QPoint(X + 2, TextPoint(D).y());
    ASSERT_FALSE(Box.isNull()) << "the check box lies in D's row";
    SendClick(Viewport(), Box);
    EXPECT_TRUE(D->IsChecked());
    EXPECT_EQ(Tree->Selected(), A) << "a click on the check box selects nothing";
}

TEST_F(TreeTest, RightButtonSelectsOnPressWhenAsked)
{
    Tree->SetSelected(A);
    const QPoint Point = TextPoint(D);
    // No release follows: with the option on, the right button selects on the press, while the
    // left one waits for the release.
    QMouseEvent Press(QEvent::MouseButtonPress, QPointF(Point), QPointF(Viewport()->mapToGlobal(Point)),
                      Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(Viewport(), &Press);
    EXPECT_EQ(Tree->Selected(), A);
    Tree->SetSelectWithRightButton(true);
    QApplication::sendEvent(Viewport(), &Press);
    EXPECT_EQ(Tree->Selected(), D);
}

TEST_F(TreeTest, ItemsOfATreeWithoutArrowsHaveNoButton)
{
    TTreeView Plain;
    // Has to come before the items are added, since an item takes its lack of a button from the
    // tree at the moment it is put in.
    Plain.SetShowArrows(false);
    TTreeViewItem* Parent = Plain.AddItem(nullptr, "parent");
    Plain.AddItem(Parent, "child");
    EXPECT_FALSE(Parent->HasButton());
    EXPECT_TRUE(B->HasButton());
}
