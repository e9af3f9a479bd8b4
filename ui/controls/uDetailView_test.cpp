// Tests of the details view, offscreen: the row model with group header rows, keyboard and
// mouse selection, the edit click and the in-place editor, the column header (clicks, resizing,
// the sort arrow, the caption of the top group), the automatic last column, the looks of the
// rows, and deletions under an open editor, an armed drag and a hover through the file view.
#include "uDetailView.h"

#include "UiTestSupport.h"
#include "uEdit.h"
#include "uFileView.h"
#include "uSystemIcons.h"

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

namespace {

// Tags are 100 + the item's flat index, so that tags, rows and indexes never pass for each other.
constexpr int32_t cTagBase = 100;

// Drives a real TDetailView with synthetic Qt events and compares its rows, tags, reports and
// painted pixels with numbers worked out by hand. The fixture owns the groups and gives the view
// their address; Fill rewrites them and tells the view, while Mouse, Click and Key send the input.
// Two clocks are in play: the pointer rules read the member Now, which a test moves by hand, but
// the view's timers need real waiting. Tests that need focus or a drop target put the view into a
// local window and take it out before that window is destroyed.
class DetailViewTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        // The switch is static, so it holds for every details view in the process. With it off a
        // scroll has landed when the call returns, and a test can read a cell's rectangle right
        // after a call that scrolls.
        TDetailView::SetScrollAnimation(false);
        View = std::make_unique<TDetailView>();
        // The view gets the address of the still empty vector, not its content. Fill later changes
        // that same vector in place, so this call is needed only once.
        View->SetGroups(&Groups);
        View->SetMultiselect(true);
        View->SetShowGroups(true);
        // The lambda reads Now at each call, so adding to Now moves the view's time on without any
        // waiting.
        View->SetClock([this] { return Now; });
        // The text names both the tag and the column, as in "item 103 col 1", so that a test can
        // tell from the text alone which cell was asked for. An entry in Names replaces the text
        // of column 0 only.
        View->OnGetData = [this](int32_t ATag, int32_t AColumn, bool& ABold) -> std::string {
            ABold = Bold.count(ATag) > 0;
            const auto It = Names.find(ATag);
            if (AColumn == 0 && It != Names.end())
                return It->second;
            return "item " + std::to_string(ATag) + " col " + std::to_string(AColumn);
        };
        // The handler expects this view as the sender, so it must not be given to a second view;
        // the painting test copies only OnGetData for that reason.
        View->OnSelChanged = [this](QObject* Sender) {
            EXPECT_EQ(Sender, static_cast<QObject*>(View.get()));
            ++SelChanges;
        };
        // ColumnCount is read before the new column exists, which gives the captions "column 0" to
        // "column 2". The columns start at 0, 150 and 270 and end at 370, so in the 600 pixels of
        // the view there is free space to the right of them for the click at x 500.
        for (const float Width : {150.0f, 120.0f, 100.0f})
            View->AddColumn(Width, Qt::AlignLeft, "column " + std::to_string(View->ColumnCount()));
        View->resize(600, 400);
    }
    void TearDown() override
    {
        // The view goes before the base class tears down, and while Groups, whose address it was
        // given, is still alive.
        View.reset();
        // Switched back on because the static setting would otherwise carry over into tests that
        // run later in the same process.
        TDetailView::SetScrollAnimation(true);
        TUiTest::TearDown();
    }
    // Alpha with 8 items (rows 2..9), Beta with 3 (rows 12..14), an empty Gamma, Delta with 2
    // (rows 17..18 while Gamma is not shown).
    void Fill(const std::vector<int32_t>& ASizes = {8, 3, 0, 2})
    {
        static const char* const cNames[] = {"Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta"};
        Groups.clear();
        // Tags run on across the groups without a gap: with the default sizes Alpha has 100 to
        // 107, Beta 108 to 110 and Delta 111 and 112. Gamma uses none.
        int32_t Tag = cTagBase;
        for (size_t I = 0; I < ASizes.size(); ++I) {
            // Group ids start at 1 while the position in the vector starts at 0. The name repeats
            // after six groups.
            Groups.push_back(TFileViewGroup{static_cast<int32_t>(I + 1), cNames[I % 6], {}});
            for (int32_t J = 0; J < ASizes[I]; ++J)
                Groups.back().Items.push_back(Tag++);
        }
        // The vector was changed behind the view's back, and the view caches how rows map to
        // groups. Without this call it would go on with the numbering of the former content.
        View->ContentChanged();
        View->Realign();
    }
    QWidget* Port() const { return View->viewport(); }
    // The result is in viewport pixels and depends on the current scroll position, so it has to be
    // taken after scrolling and not kept across it. Column 1 is the default because a click in
    // column 0 could land on a check box.
    QPoint At(int32_t ARow, int32_t AColumn = 1) const { return View->CellRect(AColumn, ARow).center().toPoint(); }
    // Sends one event straight to the viewport and returns when it has been handled. A move with a
    // button down needs that button in AHeld, since a move carries no button of its own.
    void Mouse(QEvent::Type AType, const QPoint& APoint, Qt::MouseButton AButton = Qt::LeftButton,
               Qt::KeyboardModifiers AModifiers = Qt::NoModifier, Qt::MouseButtons AHeld = Qt::NoButton)
    {
        // Qt counts the pressed button among the held ones during a press or double click, but no
        // longer during its release. A release therefore keeps AHeld, which is empty by default.
        Qt::MouseButtons Buttons = AHeld;
        if (AType == QEvent::MouseButtonPress || AType == QEvent::MouseButtonDblClick)
            Buttons = AButton;
        QMouseEvent Event(AType, QPointF(APoint), QPointF(Port()->mapToGlobal(APoint)),
                          AType == QEvent::MouseMove ? Qt::NoButton : AButton, Buttons, AModifiers);
        QApplication::sendEvent(Port(), &Event);
    }
    // A full click, because the selection may change at either half: a press on a row of a
    // multiple selection keeps it, and only the release narrows it to that row.
    void Click(int32_t ARow, Qt::KeyboardModifiers AModifiers = Qt::NoModifier)
    {
        Mouse(QEvent::MouseButtonPress, At(ARow), Qt::LeftButton, AModifiers);
        Mouse(QEvent::MouseButtonRelease, At(ARow), Qt::LeftButton, AModifiers);
    }
    void Key(int AKey, Qt::KeyboardModifiers AModifiers = Qt::NoModifier, const QString& AText = {})
    {
        // Only the key press is sent, and directly to the view, so the view needs neither a
        // visible window nor the focus to receive it.
        QKeyEvent Event(QEvent::KeyPress, AKey, AModifiers, AText);
        QApplication::sendEvent(View.get(), &Event);
    }
    // Turns the selected tags back into rows, in the order in which SelectedItems gives them.
    // Comparisons with it therefore also check that the order is ascending. Tags must be unique,
    // as RowOfTag finds the first item with a tag.
    std::vector<int32_t> SelectedRows() const
    {
        std::vector<int32_t> Rows;
        for (const int32_t Tag : View->SelectedItems())
            Rows.push_back(View->RowOfTag(Tag));
        return Rows;
    }
    // Both ends are included: Range(4, 6) gives 4, 5, 6. It does not skip header rows, so the span
    // has to lie within one group.
    static std::vector<int32_t> Range(int32_t AFirst, int32_t ALast)
    {
        std::vector<int32_t> Result;
        for (int32_t I = AFirst; I <= ALast; ++I)
            Result.push_back(I);
        return Result;
    }

    // Milliseconds for the view's pointer rules. It stands still unless a test adds to it, so two
    // clicks in a row happen at the same moment for the view.
    int64_t Now = 1000000;
    // Counts up over the whole test and is not reset by the fixture. Tests compare differences, or
    // the total where no earlier step may have reported.
    int SelChanges = 0;
    // The view works on this vector through its address, so it must live at least as long as View.
    // Being declared earlier, it is destroyed later.
    TFileViewGroups Groups;
    std::map<int32_t, std::string> Names;
    std::set<int32_t> Bold;
    std::unique_ptr<TDetailView> View;
};

} // namespace

// Checks the row model from both sides, by asking for each row what it is and by letting End and
// Home find the last and first item row.
TEST_F(DetailViewTest, RowsCountTwoHeaderRowsPerShownGroup)
{
    struct TCase
    {
        const char* Name;
        bool ShowGroups, ShowEmptyGroups;
        std::vector<int32_t> Sizes;
        int32_t Rows, FirstItem, LastItem;
        std::vector<int32_t> HeaderRows;
        std::map<int32_t, int32_t> TagsOfRows; // row -> tag, -1 for a header row or none
    };
    // The row count is the items plus two per shown group. The first case has 13 items in three
    // shown groups, 13 + 6 = 19; with the empty group shown it is 13 + 8 = 21, where rows 19 and
    // 20 are headers and the last item stays at 18. Without groups the option for empty groups
    // adds nothing, so 13 rows remain.
    const TCase Cases[] = {
        {"with groups the first item is row 2",
         true,
         false,
         {8, 3, 0, 2},
         19,
         2,
         18,
         {0, 1, 10, 11, 15, 16},
         {{2, 100}, {9, 107}, {10, -1}, {12, 108}, {17, 111}, {18, 112}, {19, -1}}},
        {"an empty group shown takes two header rows and End skips those at the end",
         true,
         true,
         {8, 3, 2, 0},
         21,
         2,
         18,
         {0, 1, 10, 11, 15, 16, 19, 20},
         {{17, 111}, {18, 112}, {19, -1}, {20, -1}}},
        {"without groups rows are items",
         false,
         true,
         {8, 3, 0, 2},
         13,
         0,
         12,
         {},
         {{0, 100}, {8, 108}, {12, 112}, {13, -1}}},
        {"no groups, no rows", true, false, {}, 0, -1, -1, {}, {{0, -1}}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        View->SetShowGroups(Case.ShowGroups);
        View->SetShowEmptyGroups(Case.ShowEmptyGroups);
        Fill(Case.Sizes);
        EXPECT_EQ(View->RowCount(), Case.Rows);
        EXPECT_EQ(View->FirstItemRow(), Case.FirstItem);
        EXPECT_EQ(View->LastItemRow(), Case.LastItem);
        // Every row must be exactly one of the two kinds, so a row that is neither or both fails
        // here.
        for (int32_t Row = 0; Row < View->RowCount(); ++Row) {
            const bool Header = std::find(Case.HeaderRows.begin(), Case.HeaderRows.end(), Row) != Case.HeaderRows.end();
            EXPECT_EQ(View->IsHeaderRow(Row), Header) << "row " << Row;
            EXPECT_EQ(View->IsItemRow(Row), !Header) << "row " << Row;
        }
        for (const auto& [Row, Tag] : Case.TagsOfRows)
            EXPECT_EQ(View->TagOfRow(Row), Tag) << "row " << Row;
        // End starts without a focused row and must still find its target. In the case without
        // rows both keys leave the focus at -1.
        View->SetFocusedRow(-1);
        Key(Qt::Key_End);
        EXPECT_EQ(View->FocusedRow(), Case.LastItem);
        Key(Qt::Key_Home);
        EXPECT_EQ(View->FocusedRow(), Case.FirstItem);
    }
}

// Each case is a chain: a step starts from the selection and focus the step before it left. That
// matters for Shift, whose result depends on the block around the focused row and not only on the
// key.
TEST_F(DetailViewTest, KeyboardMovesAndBlocksOverHeaderRows)
{
    Fill();
    struct TStep
    {
        int Key;
        Qt::KeyboardModifiers Modifiers;
        std::vector<int32_t> Rows; // selected afterwards
        int32_t Focus;
    };
    struct TCase
    {
        const char* Name;
        std::vector<int32_t> Selected; // selected rows before, focus on the last
        std::vector<TStep> Steps;
    };
    const Qt::KeyboardModifiers Shift = Qt::ShiftModifier;
    const Qt::KeyboardModifiers Ctrl = Qt::ControlModifier;
    // The end of the block away from the focus stays put. From row 12, Shift+End reaches 18 and
    // selects 12, 13, 14, 17, 18; Shift+Home then turns around row 12 and gives 2 to 9 and 12. In
    // the Ctrl case the focus walks from 8 to 5 without selecting, so the next Shift+Down extends
    // the block 3 to 5 to row 6 and drops row 8.
    const TCase Cases[] = {
        {"Shift+Down grows the block, Shift+Up shrinks it back",
         {3, 4, 5},
         {{Qt::Key_Down, Shift, {3, 4, 5, 6}, 6}, {Qt::Key_Up, Shift, {3, 4, 5}, 5}}},
        {"a block across two groups stays one block over their header rows",
         {8, 9},
         {{Qt::Key_Down, Shift, {8, 9, 12}, 12},
          {Qt::Key_Down, Shift, {8, 9, 12, 13}, 13},
          {Qt::Key_Up, Shift, {8, 9, 12}, 12},
          {Qt::Key_Up, Shift, {8, 9}, 9}}},
        {"a row selected with Ctrl outside the block goes at the next Shift move",
         {3, 4, 5, 8},
         {{Qt::Key_Up, Ctrl, {3, 4, 5, 8}, 7},
          {Qt::Key_Up, Ctrl, {3, 4, 5, 8}, 6},
          {Qt::Key_Up, Ctrl, {3, 4, 5, 8}, 5},
          {Qt::Key_Down, Shift, {3, 4, 5, 6}, 6}}},
        {"Down steps over the header rows, Up at the first item stays",
         {9},
         {{Qt::Key_Down, {}, {12}, 12},
          {Qt::Key_Up, {}, {9}, 9},
          {Qt::Key_Home, {}, {2}, 2},
          {Qt::Key_Up, {}, {2}, 2}}},
        {"Shift+End selects to the last item, Shift+Home from the far end",
         {12},
         {{Qt::Key_End, Shift, {12, 13, 14, 17, 18}, 18}, {Qt::Key_Home, Shift, {2, 3, 4, 5, 6, 7, 8, 9, 12}, 2}}},
        {"Ctrl+Space unselects the focused row, Space selects it again",
         {4, 5},
         {{Qt::Key_Space, Ctrl, {4}, 5}, {Qt::Key_Space, {}, {4, 5}, 5}}},
        {"Ctrl+D clears, Ctrl+A selects every item row",
         {4},
         {{Qt::Key_D, Ctrl, {}, -1}, {Qt::Key_A, Ctrl, {2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14, 17, 18}, -1}}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::vector<int32_t> Tags;
        // The cases are written in rows, but the view's selection is set by tags.
        for (const int32_t Row : Case.Selected)
            Tags.push_back(View->TagOfRow(Row));
        View->SetSelectedItems(Tags);
        // This writes the focus field alone, so the selection set just before stays as it is.
        View->SetFocusedRow(Case.Selected.back());
        for (const TStep& Step : Case.Steps) {
            SCOPED_TRACE(Step.Key);
            // Both values are taken before the key so that the step can be judged by its own
            // effect. A step such as Ctrl+Up, which moves only the focus, must add no report.
            const int Before = SelChanges;
            const std::vector<int32_t> Old = SelectedRows();
            // Space is sent with its character, as a keyboard would deliver it; the other keys
            // carry no text.
            Key(Step.Key, Step.Modifiers, Step.Key == Qt::Key_Space ? QStringLiteral(" ") : QString());
            EXPECT_EQ(SelectedRows(), Step.Rows);
            EXPECT_EQ(View->FocusedRow(), Step.Focus);
            EXPECT_EQ(View->SelCount(), static_cast<int32_t>(Step.Rows.size()));
            EXPECT_EQ(SelChanges - Before, Old != Step.Rows ? 1 : 0) << "reported once, only when it changed";
        }
    }
}

TEST_F(DetailViewTest, SelectAndFocusRowSelectsOnlyItemRows)
{
    Fill();
    struct TCase
    {
        const char* Name;
        int32_t Row;
        int32_t Focus;
        std::vector<int32_t> Tags;
    };
    // With the default filling, row 12 is Beta's first item with tag 108, row 10 is Beta's first
    // header row, and 40 lies beyond the 19 rows.
    const TCase Cases[] = {
        {"an item row", 12, 12, {108}},
        {"-1 selects nothing", -1, -1, {}},
        {"a header row selects nothing", 10, -1, {}},
        {"past the rows selects nothing", 40, -1, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Two rows are selected before each call, so a call that merely added to the selection, or
        // ignored a row that names no item, would leave tags behind.
        View->SetSelectedItems({101, 102});
        const int Before = SelChanges;
        View->SelectAndFocusRow(Case.Row);
        EXPECT_EQ(View->FocusedRow(), Case.Focus);
        EXPECT_EQ(View->SelectedItems(), Case.Tags);
        // SelCount counts the view's own set of rows, while SelectedItems hands out tags. Checking
        // both makes sure that no row without an item is counted.
        EXPECT_EQ(View->SelCount(), static_cast<int32_t>(Case.Tags.size())) << "the count names items only";
        EXPECT_EQ(SelChanges, Before) << "the owner's own write is not reported";
    }
    // The next user change is measured against what the owner wrote.
    View->SelectAndFocusRow(-1);
    // The total is compared here, so this also shows that none of the writes above was reported.
    Click(12);
    EXPECT_EQ(SelChanges, 1);
}

TEST_F(DetailViewTest, PointerRulesOnRowsGroupCaptionsAndCheckBoxes)
{
    View->SetShowCheckboxes(true);
    Fill();
    int CheckChanges = 0;
    View->OnCheckedChanged = [&CheckChanges](QObject*) { ++CheckChanges; };
    // The two header rows are taken as one band of 48 pixels. Unscrolled, rows 10 and 11 reach
    // from y 240 to 288, so the caption is clicked at y 272.
    const QRectF BetaHeader = View->RowRect(10).united(View->RowRect(11));
    const QPoint OnCaption(12, static_cast<int>(BetaHeader.bottom()) - 16);
    const QPoint RightOfCaption(300, OnCaption.y());
    // Eight pixels into the first cell hits the box of row 4 rather than its text. The focus
    // stands on row 5, so a toggle that followed the focus instead of the pointer would show.
    const QPoint CheckBox(static_cast<int>(View->CellRect(0, 4).left()) + 8, At(4).y());
    struct TCase
    {
        const char* Name;
        bool Multiselect;
        QPoint Point;
        Qt::MouseButton Button;
        Qt::KeyboardModifiers Modifiers;
        std::vector<int32_t> Rows;
        int32_t Focus;
        int Checks;
    };
    // Every case starts with the focus on row 5 and rows 4 and 5 selected, or row 5 alone in
    // single selection. Emptying the selection treats the focus in two ways: right of a caption it
    // moves to the group's first item, row 12, but right of the columns, at x 500 past their end
    // at 370, it stays on 5. With Shift the block 4 to 5 has its far end at 4, so a click on 8
    // gives 4 to 8.
    const TCase Cases[] = {
        {"a click on a group caption selects its items", true, OnCaption, Qt::LeftButton, {}, {12, 13, 14}, 12, 0},
        {"in single selection the caption selects the first item", false, OnCaption, Qt::LeftButton, {}, {12}, 12, 0},
        {"right of the caption the selection is emptied", true, RightOfCaption, Qt::LeftButton, {}, {}, 12, 0},
        {"right of the last column the selection is emptied",
         true,
         QPoint(500, At(4).y()),
         Qt::LeftButton,
         {},
         {},
         5,
         0},
        {"the check box toggles without touching the selection", true, CheckBox, Qt::LeftButton, {}, {4, 5}, 5, 1},
        {"the right button changes nothing", true, At(8), Qt::RightButton, {}, {4, 5}, 5, 0},
        {"Ctrl adds a row", true, At(8), Qt::LeftButton, Qt::ControlModifier, {4, 5, 8}, 8, 0},
        {"Shift selects from the block's far end", true, At(8), Qt::LeftButton, Qt::ShiftModifier, Range(4, 8), 8, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The mode is set before the selection, and in single selection only one tag is given, so
        // the start state fits the mode.
        View->SetMultiselect(Case.Multiselect);
        View->SetSelectedItems(Case.Multiselect ? std::vector<int32_t>{102, 103} : std::vector<int32_t>{103});
        View->SetFocusedRow(5);
        // Undoes the check of the check box case. The view must not report this write, as the case
        // after it still expects no check changes.
        View->SetCheckedItems({});
        Mouse(QEvent::MouseButtonPress, Case.Point, Case.Button, Case.Modifiers);
        Mouse(QEvent::MouseButtonRelease, Case.Point, Case.Button, Case.Modifiers);
        EXPECT_EQ(SelectedRows(), Case.Rows);
        EXPECT_EQ(View->FocusedRow(), Case.Focus);
        EXPECT_EQ(CheckChanges, Case.Checks);
        EXPECT_EQ(View->IsChecked(View->TagOfRow(4)), Case.Checks == 1);
        CheckChanges = 0;
    }
    View->SetMultiselect(true);

    // A press on a row of a multiple selection keeps it, so that it can be dragged; the release
    // makes that row the only one.
    View->SetSelectedItems({102, 103, 104});
    Mouse(QEvent::MouseButtonPress, At(5));
    EXPECT_EQ(SelectedRows(), Range(4, 6));
    Mouse(QEvent::MouseButtonRelease, At(5));
    EXPECT_EQ(SelectedRows(), std::vector<int32_t>{5});

    // Within 200 ms after a double click neither press nor release changes anything.
    SendDoubleClick(Port(), At(8));
    ASSERT_EQ(SelectedRows(), std::vector<int32_t>{8});
    // The double click happened at the old value of Now. At 150 ms the click on row 12 is ignored;
    // the next 100 ms make 250, past the 200, and the same click selects the row.
    Now += 150;
    Click(12);
    EXPECT_EQ(SelectedRows(), std::vector<int32_t>{8});
    Now += 100;
    Click(12);
    EXPECT_EQ(SelectedRows(), std::vector<int32_t>{12});
}

TEST_F(DetailViewTest, ASecondClickOnTheOnlySelectedRowAsksForEditing)
{
    Fill();
    std::vector<std::pair<int32_t, int32_t>> Asked;
    // Collects the cell of each request, so that a second request for one click would show as
    // well.
    View->OnEditClick = [&Asked](int32_t AColumn, int32_t ARow) { Asked.emplace_back(AColumn, ARow); };
    struct TCase
    {
        const char* Name;
        int32_t Row;
        bool SelectFirst; // the row is the only selected one before
        bool DoubleClick; // the second click becomes a double click
        bool Asks;
    };
    const TCase Cases[] = {
        {"a slow second click asks 200 ms after its release", 4, true, false, true},
        {"a double click stops it", 5, true, true, false},
        {"the first click on a row does not ask", 6, false, false, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Asked.clear();
        // Carries the view's time past the 200 ms in which it ignores clicks after a double click,
        // so no case is affected by the one before it.
        Now += 1000;
        if (Case.SelectFirst)
            View->SetSelectedItems({View->TagOfRow(Case.Row)});
        else
            View->SetSelectedItems({View->TagOfRow(Case.Row + 1)});
        if (Case.DoubleClick)
            SendDoubleClick(Port(), At(Case.Row, 2));
        else
            Click(Case.Row);
        EXPECT_TRUE(Asked.empty()) << "not before the 200 ms";
        // The delay runs on a timer in real time, which Now does not move. The wait is the 200 ms
        // of cEditClickMs with 60 ms to spare.
        QTest::qWait(260);
        if (Case.Asks) {
            ASSERT_EQ(Asked.size(), 1u);
            EXPECT_EQ(Asked[0], std::make_pair(1, Case.Row)) << "the cell under the release";
        } else {
            EXPECT_TRUE(Asked.empty());
        }
    }
}

TEST_F(DetailViewTest, TheEditorConfirmsWithEnterAndCancelsOtherwise)
{
    QWidget Window;
    // Keyboard focus exists only inside an active window, so the view needs a shown parent here.
    // It is put in before Window.show and appears together with the window.
    View->setParent(&Window);
    auto* Other = new QWidget(&Window);
    Other->setFocusPolicy(Qt::StrongFocus);
    Other->setGeometry(620, 0, 50, 50);
    Window.resize(700, 320);
    Window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
    Window.activateWindow();
    // The 47 rows of 24 pixels are 1128 pixels high, far more than the view, so it can scroll. Tag
    // 103 is in row 5 and tag 135 in row 37.
    Fill({40, 3});
    std::vector<std::tuple<int32_t, int32_t, std::string>> Done;
    View->OnEditingDone = [&Done](int32_t AColumn, int32_t ARow, const std::string& AText) {
        Done.emplace_back(AColumn, ARow, AText);
    };
    enum TEnd
    {
        eEnter,
        eEscape,
        eScroll,
        eFocusLoss
    };
    struct TCase
    {
        const char* Name;
        TEnd End;
        bool Reported;
    };
    const TCase Cases[] = {{"Enter confirms with the text", eEnter, true},
                           {"Escape cancels", eEscape, false},
                           {"a scroll cancels", eScroll, false},
                           {"leaving the editor cancels", eFocusLoss, false}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Done.clear();
        // Undoes the scroll of the scrolling case, so that each case edits the cell from the same
        // position.
        View->SetScrollPosition(QPointF(0, 0));
        View->SetSelectedItems({103});
        View->EditCell(1);
        ASSERT_TRUE(View->IsEditing());
        TEdit* Editor = View->Editor();
        ASSERT_TRUE(Editor->isVisible());
        // The focus must really be in the editor first; otherwise moving it to the other widget
        // would not be a loss of focus for the editor.
        ASSERT_TRUE(WaitUntil([&] { return Editor->hasFocus(); }));
        EXPECT_EQ(Editor->text().toStdString(), "item 103 col 1") << "the cell's text to start with";
        const QRectF Cell = View->CellRect(1, 5);
        // Only the left edge moves in by one pixel. The aligned rectangle rounds outwards to whole
        // pixels, as a widget's geometry is made of integers.
        EXPECT_EQ(Editor->geometry(), Cell.adjusted(1, 0, 0, 0).toAlignedRect()) << "one pixel into the cell";
        // The text differs from the cell's own, so a report after Enter shows that the typed text
        // was passed on, and a report from one of the cancelling cases would be noticed.
        Editor->setText(QStringLiteral("renamed"));
        switch (Case.End) {
        case eEnter:
            QTest::keyClick(Editor, Qt::Key_Return);
            break;
        case eEscape:
            QTest::keyClick(Editor, Qt::Key_Escape);
            break;
        case eScroll:
            // One row down is enough to end the edit.
            View->SetScrollPosition(QPointF(0, 24));
            break;
        case eFocusLoss:
            Other->setFocus();
            ASSERT_TRUE(WaitUntil([&] { return Other->hasFocus(); }));
            break;
        }
        // The editor is hidden and kept, not deleted, which is why the pointer taken before the
        // end may still be asked here.
        EXPECT_FALSE(View->IsEditing());
        EXPECT_FALSE(Editor->isVisible());
        if (Case.Reported) {
            ASSERT_EQ(Done.size(), 1u);
            EXPECT_EQ(Done[0], std::make_tuple(1, 5, std::string("renamed")));
            EXPECT_TRUE(View->hasFocus()) << "the view takes the focus back";
        } else {
            EXPECT_TRUE(Done.empty());
        }
    }

    // With icons the editor of the first column starts past the icon; an empty selection edits
    // nothing.
    View->SetShowIcons(true);
    View->SetSelectedItems({103});
    View->EditCell(0);
    EXPECT_EQ(View->Editor()->geometry().left(), static_cast<int>(View->CellRect(0, 5).left()) + 25);
    View->CancelEdit();
    View->SetSelectedItems({});
    View->EditCell(0);
    EXPECT_FALSE(View->IsEditing());

    // A cell further down while the view is scrolled sideways: only the rows scroll, so the
    // editor lies over the cell where it is shown.
    View->ResizeColumn(0, 300);
    // The columns are now 300 + 120 + 600 = 1020 pixels wide, more than the view, so the
    // horizontal position 200 used next can be reached.
    View->ResizeColumn(2, 600);
    View->SetSelectedItems({135});
    View->SetScrollPosition(QPointF(200, 0));
    // Row 37 starts at y 888, below the visible part, so opening the editor has to scroll down
    // first. Column 1 stays in view, starting at 300 - 200 = 100, and the horizontal position must
    // not change.
    View->EditCell(1);
    ASSERT_TRUE(View->IsEditing());
    EXPECT_EQ(View->ScrollX(), 200);
    const QRectF Cell = View->CellRect(1, View->RowOfTag(135));
    EXPECT_GE(Cell.top(), 0);
    EXPECT_LE(Cell.bottom(), View->viewport()->height());
    EXPECT_EQ(View->Editor()->geometry(), Cell.adjusted(1, 0, 0, 0).toAlignedRect());
    View->CancelEdit();
    // The window would delete its children when it goes out of scope at the end of the test, and
    // the fixture's unique_ptr would then delete the view a second time. Each test that puts the
    // view into a local window ends by taking it out.
    View->setParent(nullptr);
}

TEST_F(DetailViewTest, HeaderClicksResizesAndTheSortArrow)
{
    QWidget Window;
    View->setParent(&Window);
    Window.resize(620, 320);
    Window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
    Fill();
    for (int32_t I = 0; I < 3; ++I)
        View->RenameColumn(I, "");
    std::vector<int32_t> Clicks;
    View->OnHeaderClick = [&Clicks](int32_t AColumn) { Clicks.push_back(AColumn); };
    std::vector<std::pair<int32_t, float>> Resized;
    View->OnColumnResized = [&Resized](int32_t AColumn, float AWidth) { Resized.emplace_back(AColumn, AWidth); };
    QHeaderView* Header = View->Header();
    ASSERT_TRUE(Header->isVisible());
    EXPECT_EQ(Header->height(), TDetailView::cHeaderHeight);
    // Listens to Qt's own signal, so a missing column click can be told apart from a mouse click
    // that never reached the section.
    QSignalSpy Sections(Header, &QHeaderView::sectionClicked);
    // The click lands 20 pixels into the section, away from its border, where a press would start
    // resizing instead.
    const auto ClickSection = [&](int AIndex) {
        const QPoint Point(Header->sectionViewportPosition(AIndex) + 20, 10);
        QTest::mouseClick(Header->viewport(), Qt::LeftButton, {}, Point);
    };
    ClickSection(2);
    EXPECT_EQ(Sections.count(), 1);
    EXPECT_EQ(Clicks, std::vector<int32_t>{2});
    View->SetColumnClick(false);
    ClickSection(1);
    EXPECT_EQ(Clicks, std::vector<int32_t>{2}) << "no column clicks while they are off";
    View->SetColumnClick(true);

    // The user's resize is reported once with the new width; a width already reported is not.
    Header->resizeSection(1, 177);
    ASSERT_EQ(Resized.size(), 1u);
    EXPECT_EQ(Resized[0], std::make_pair(1, 177.0f));
    EXPECT_EQ(View->Column(1)->TagFloat, 177.0f);
    // Column 2 begins where the two before it end, at 150 + 177 = 327, so the new width has
    // reached the geometry of the cells too.
    EXPECT_EQ(View->ColumnLeft(2), 150 + 177);
    // The same width again is no change, and there is no column 7; neither call may add a report.
    View->ResizeColumn(1, 177);
    View->ResizeColumn(7, 10);
    EXPECT_EQ(Resized.size(), 1u);

    // The arrow: dark pixels in the top band of the SortIndex section only, and only with column
    // clicks; pointing up for ascending, down for descending.
    const auto Arrow = [&](int AIndex, int ADy) {
        // Paints the header afresh at each call, so the picture shows the sort options set just
        // before.
        const QImage Image = Header->viewport()->grab().toImage();
        // The arrow is centred in its section, so one pixel column through the middle is enough to
        // find it.
        const int Centre = Header->sectionViewportPosition(AIndex) + Header->sectionSize(AIndex) / 2;
        // Exact equality is wanted: a pixel merely blended towards the header text colour does not
        // count as the arrow.
        return QColor(Image.pixel(Centre, ADy)).rgb() == QColor::fromRgba(TDetailView::cHeaderTextColor).rgb();
    };
    struct TCase
    {
        const char* Name;
        bool ColumnClick;
        int32_t SortIndex, SortReverse;
        bool Arrows[3];
        int ApexDy;
    };
    // ApexDy is the line, counted from the top of the header, on which the tip of the arrow meets
    // the middle of the section: 2 when it points up and 5 when it points down.
    const TCase Cases[] = {
        {"on the sort column, ascending", true, 1, 1, {false, true, false}, 2},
        {"descending points down", true, 1, -1, {false, true, false}, 5},
        {"another column", true, 2, 1, {false, false, true}, 2},
        {"no arrow without column clicks", false, 1, 1, {false, false, false}, 2},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        View->SetColumnClick(Case.ColumnClick);
        View->SetSortIndex(Case.SortIndex);
        View->SetSortReverse(Case.SortReverse);
        for (int I = 0; I < 3; ++I)
            EXPECT_EQ(Arrow(I, Case.ApexDy), Case.Arrows[I]) << "section " << I;
        // SortIndex also picks the entry that says whether an arrow is expected at all. 7 - ApexDy
        // mirrors the line, 2 to 5 and 5 to 2, and the middle must be free there, which tells an
        // arrow up from an arrow down.
        if (Case.Arrows[Case.SortIndex]) {
            EXPECT_FALSE(Arrow(Case.SortIndex, 7 - Case.ApexDy)) << "the apex is on the other side";
        }
    }
    View->setParent(nullptr);
}

TEST_F(DetailViewTest, TheFirstCaptionFollowsTheGroupAtTheTop)
{
    // Each group takes 22 rows: Alpha 0 to 21, Beta 22 to 43 and Gamma 44 to 65. That leaves
    // enough rows below row 46 for it to be scrolled to the top.
    Fill({20, 20, 20});
    EXPECT_EQ(View->Column(0)->Header(), "column 0") << "the first group's header rows at the top";
    struct TCase
    {
        int32_t TopRow;
        const char* Caption;
    };
    // Only the header rows of the first group give the column its own caption. Row 22 is a header
    // row as well, yet it already shows "Beta". The step back to row 1 comes last to check that
    // the caption also returns after group names were shown.
    const TCase Cases[] = {{2, "Alpha"}, {22, "Beta"}, {25, "Beta"}, {46, "Gamma"}, {1, "column 0"}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.TopRow);
        View->SetScrollPosition(QPointF(0, Case.TopRow * TDetailView::cRowHeight));
        // Makes sure the scroll was not cut short; otherwise the caption would be compared for the
        // wrong row.
        ASSERT_EQ(View->TopRow(), Case.TopRow);
        EXPECT_EQ(View->Column(0)->Header(), Case.Caption);
    }
    // Row 30 belongs to Beta, so the caption is a group name at the moment the groups are switched
    // off.
    View->SetScrollPosition(QPointF(0, 30 * TDetailView::cRowHeight));
    View->SetShowGroups(false);
    EXPECT_EQ(View->Column(0)->Header(), "column 0") << "switching groups off puts the own caption back";
    EXPECT_EQ(View->SelCount(), 0);
    EXPECT_EQ(View->FocusedRow(), -1);
}

TEST_F(DetailViewTest, ChecksStayOnTheirItemsWhenGroupsAreSwitched)
{
    View->SetShowCheckboxes(true);
    Fill();
    // The checks must be carried over by item, since the rows change: tags 101, 109 and 112 are in
    // rows 3, 13 and 18 now, in rows 1, 9 and 12 without groups, and in rows 3, 13 and 20 once the
    // empty Gamma is shown too.
    View->SetCheckedItems({101, 109, 112});
    View->SetShowGroups(false);
    EXPECT_EQ(View->CheckedItems(), (std::vector<int32_t>{101, 109, 112}));
    EXPECT_TRUE(View->IsChecked(109));
    View->SetShowEmptyGroups(true);
    View->SetShowGroups(true);
    EXPECT_EQ(View->CheckedItems(), (std::vector<int32_t>{101, 109, 112}));
    EXPECT_EQ(View->CheckedCount(), 3);
}

TEST_F(DetailViewTest, TheLastColumnCanEndAtTheRightEdge)
{
    QWidget Window;
    View->setParent(&Window);
    Window.resize(620, 320);
    Window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
    // The 42 rows need 1008 pixels in a view 300 high, so the vertical bar takes part of the
    // width. The last column has to end at the viewport's edge, not at the view's.
    Fill({40});
    struct TCase
    {
        const char* Name;
        int Width;
        float FirstWidth;
    };
    const TCase Cases[] = {{"wider than the columns", 600, 150},
                           {"narrower than the columns", 300, 150},
                           {"a first column wider than the view", 250, 400}};
    View->SetAutoSizeLastColumn(true);
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        View->ResizeColumn(0, Case.FirstWidth);
        View->resize(Case.Width, 300);
        QCoreApplication::processEvents();
        const float Right = View->ColumnLeft(2) + View->Column(2)->Width();
        // The last column gets what the others leave and never less than zero. With a first column
        // of 400 the third starts at 520, beyond a view of 250, so its width is 0 and its right
        // edge stays at 520.
        EXPECT_EQ(Right, std::max<float>(View->viewport()->width(), View->ColumnLeft(2)));
        EXPECT_FALSE(View->horizontalScrollBar()->isVisible());
        EXPECT_TRUE(View->verticalScrollBar()->isVisible()) << "40 items need the vertical bar";
    }
    View->SetAutoSizeLastColumn(false);
    // The automatic width has overwritten the column's own, so it is set again: 400 + 120 + 100 =
    // 620 pixels in a view of 300 need the horizontal bar.
    View->ResizeColumn(2, 100);
    View->resize(300, 300);
    QCoreApplication::processEvents();
    EXPECT_TRUE(View->horizontalScrollBar()->isVisible()) << "without it the columns scroll";
    View->setParent(nullptr);
}

TEST_F(DetailViewTest, PaintsSelectionSeparatorsAndFocus)
{
    QWidget Window;
    Window.setWindowTitle(QStringLiteral("Details view"));
    // A second view on the same groups stays without the focus, so the focused and the unfocused
    // look can be compared in one window.
    auto Other = std::make_unique<TDetailView>();
    Other->SetGroups(&Groups);
    Other->SetMultiselect(true);
    Other->SetShowGroups(true);
    Other->OnGetData = View->OnGetData;
    for (const float Width : {150.0f, 120.0f, 100.0f})
        Other->AddColumn(Width, Qt::AlignLeft, "column");
    View->setParent(&Window);
    Other->setParent(&Window);
    Other->setGeometry(620, 0, 600, 300);
    // The standard icons have to exist before a view paints, as the image handler below returns
    // their indexes. They are freed at the end of the test.
    CreateSystemIcons();
    for (TDetailView* Each : {View.get(), Other.get()}) {
        Each->SetShowCheckboxes(true);
        Each->SetShowIcons(true);
        Each->OnGetImageIndex = [](int32_t ATag) {
            return ATag % 3 == 0 ? StandardIcons.FolderNormal : StandardIcons.FileNormal;
        };
    }
    Window.resize(1240, 420);
    Window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
    Fill();
    // Fill informs only the fixture's view. The other one shares the groups and has to be told by
    // hand.
    Other->ContentChanged();
    Other->Realign();
    for (TDetailView* Each : {View.get(), Other.get()}) {
        // These are rows 3, 4 and 5, with the check on row 4. Row 7 is left for the hover and rows
        // 6 and 8 for the plain look.
        Each->SetSelectedItems({101, 102, 103});
        Each->SetCheckedItems({102});
    }
    Window.activateWindow();
    View->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return View->hasFocus(); }));
    SendMouseMove(Port(), At(7));
    ASSERT_EQ(View->HighlightedRow(), 7);
    // A refresh still pending from the fill (the scroll timer) may drop the hover of a pointer the
    // offscreen platform does not track: the picture is taken once the hover holds through it.
    QImage Focused;
    ASSERT_TRUE(WaitUntil([&] {
        if (View->HighlightedRow() != 7)
            SendMouseMove(Port(), At(7));
        QCoreApplication::processEvents();
        // The hover is asked before the picture is taken and once more after it, so a picture is
        // accepted only if the hover held throughout.
        const bool Hovered = View->HighlightedRow() == 7;
        Focused = View->viewport()->grab().toImage();
        return Hovered && View->HighlightedRow() == 7;
    }));
    const QImage Unfocused = Other->viewport()->grab().toImage();
    const int X = 262; // in the second column, right of its text
    const auto Top = [&](int32_t ARow) { return static_cast<int>(View->RowRect(ARow).top()); };
    // Going through QColor makes the alpha opaque on both sides, so that only the colour is
    // compared.
    const auto Colour = [](const QImage& AImage, int AX, int AY) { return QColor(AImage.pixel(AX, AY)).rgb(); };
    const QRgb Select = QColor::fromRgba(TDetailView::cSelectColor).rgb();
    const QRgb SelectGrey = QColor::fromRgba(TDetailView::cSelectUnfocusedColor).rgb();
    EXPECT_EQ(Colour(Focused, X, Top(4) + 12), Select);
    EXPECT_EQ(Colour(Unfocused, X, Top(4) + 12), SelectGrey);
    EXPECT_EQ(Colour(Focused, X, Top(6) + 12), QColor(Qt::white).rgb()) << "a row neither selected nor hovered";
    // Between two selected rows a separator, except next to the focused row while focused.
    EXPECT_EQ(Colour(Focused, X, Top(5)), QColor::fromRgba(TDetailView::cSeparatorColor).rgb());
    // A separator lies on the top pixel line of the lower of two selected rows. Row 4 has the
    // focused row above it and shows the plain selection colour there, while the unfocused view
    // draws the line.
    EXPECT_EQ(Colour(Focused, X, Top(4)), Select) << "the focused row (3) has no separator below it";
    EXPECT_EQ(Colour(Unfocused, X, Top(4)), QColor::fromRgba(TDetailView::cSeparatorUnfocusedColor).rgb());
    EXPECT_EQ(Colour(Unfocused, X, Top(5)), QColor::fromRgba(TDetailView::cSeparatorUnfocusedColor).rgb());
    // The focus frame one pixel inside the focused row.
    EXPECT_LT(QColor(Focused.pixel(X, Top(3) + 1)).red(), 0xC0);
    // The hover tint over white.
    const QColor Hover = QColor(Focused.pixel(X, Top(7) + 12));
    // The tint is half transparent: its alpha 0x80 is 128 of 255, so red becomes 255 - 51 * 128 /
    // 255, about 229 or 0xE5. Blue is full in the tint and in white, so it stays 0xFF.
    EXPECT_NEAR(Hover.red(), 0xE5, 2);
    EXPECT_EQ(Hover.blue(), 0xFF);
    // The group header's accent line over the whole width.
    const int HeaderLine = static_cast<int>(View->RowRect(11).bottom()) - 5;
    EXPECT_EQ(Colour(Focused, 300, HeaderLine), QColor::fromRgba(cGroupHeaderColor).rgb());
    // Check boxes and icons of item rows: the checked box has more dark pixels.
    const auto Dark = [&](int32_t ARow) {
        // Counts dark pixels in a square around the box. Rows 4 and 5 are both selected and not
        // focused, so their backgrounds are alike and the difference comes from the check mark.
        int Count = 0;
        for (int Y = Top(ARow) + 5; Y < Top(ARow) + 19; ++Y)
            for (int XX = 5; XX < 18; ++XX)
                Count += QColor(Focused.pixel(XX, Y)).value() < 110;
        return Count;
    };
    EXPECT_GT(Dark(4), Dark(5) + 5);
    // Row 8 is neither selected nor hovered, so its background is white and any other colour in
    // the 16 by 16 square comes from the icon.
    int Coloured = 0;
    for (int Y = Top(8) + 4; Y < Top(8) + 20; ++Y)
        for (int XX = 24; XX < 40; ++XX)
            Coloured += Focused.pixel(XX, Y) != QColor(Qt::white).rgb();
    EXPECT_GT(Coloured, 20) << "the icon after the check box";

    // The sort arrow and the open editor are set up for the optional screenshot, which is saved
    // only when the environment variable names a file.
    View->SetSortIndex(1);
    View->SetSortReverse(-1);
    View->SetSelectedItems({104});
    View->EditCell(0);
    if (const char* File = std::getenv("VELMORA_SCREENSHOT")) {
        QCoreApplication::processEvents();
        EXPECT_TRUE(Window.grab().save(QString::fromLocal8Bit(File)));
    }
    View->CancelEdit();
    View->setParent(nullptr);
    Other->setParent(nullptr);
    FreeSystemIcons();
}

// Deleting items and groups through the file view while the editor is open, a drag is armed and
// the hover sits on the last row; run under AddressSanitizer too.
TEST_F(DetailViewTest, DeletionsUnderAnOpenEditorADragAndTheHover)
{
    QWidget Window;
    // The window owns the file view and the destination and deletes both at the end of the test,
    // so plain pointers are enough here.
    auto* Files = new TFileView(&Window);
    auto* Destination = new QWidget(&Window);
    Destination->setGeometry(620, 0, 100, 100);
    Files->setGeometry(0, 0, 600, 400);
    Window.resize(740, 420);
    Window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
    Window.activateWindow();
    auto* Details = dynamic_cast<TDetailView*>(Files->DetailView);
    ASSERT_NE(Details, nullptr) << "the file view has its details view";
    Files->SetClock([this] { return Now; });
    Files->OnGetData = [](int32_t ATag, int32_t AColumn, bool&) {
        return "file " + std::to_string(ATag) + "/" + std::to_string(AColumn);
    };
    for (int I = 0; I < 3; ++I)
        Files->AddColumn(150, Qt::AlignLeft, "c" + std::to_string(I));
    Files->SetDragDestControls({Destination});
    Files->SetShowCheckboxes(true);
    for (const int Pass : {0, 1}) {
        SCOPED_TRACE(Pass == 0 ? "DeleteItems" : "DeleteGroups");
        // Each pass starts from nothing. The first one leaves items behind, and adding the groups
        // again on top of them would shift the rows.
        Files->DeleteGroups();
        Files->AddGroup(1, "one");
        Files->AddGroup(2, "two");
        Files->AddItems({10, 11, 12, 13}, 1);
        Files->AddItems({20, 21, 22}, 2);
        Files->SetCheckedItems({12, 22});
        QWidget* Rows = Details->viewport();
        const int32_t LastRow = Details->LastItemRow();
        // Two header rows, four items, two header rows and three items make rows 0 to 10.
        ASSERT_EQ(LastRow, 10);
        const QPoint Last = Details->CellRect(1, LastRow).center().toPoint();
        // The hover on the last row, as the cursor sits there.
        Rows->setAttribute(Qt::WA_UnderMouse, true);
        // The real cursor is moved along with the event, so a later refresh of the hover that asks
        // for the cursor's position finds the same place.
        QCursor::setPos(Rows->mapToGlobal(Last));
        SendMouseMove(Rows, Last);
        ASSERT_EQ(Details->HighlightedRow(), LastRow);
        // A drag armed on a selected row, then the editor opened on the same row.
        Files->SetSelectedItems({21});
        const QPoint Press = Details->CellRect(1, Details->RowOfTag(21)).center().toPoint();
        // Built by hand because the fixture's Mouse sends to its own view, not to the one inside
        // the file view. The button stays down until the release near the end of the pass.
        QMouseEvent Down(QEvent::MouseButtonPress, QPointF(Press), QPointF(Rows->mapToGlobal(Press)), Qt::LeftButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(Rows, &Down);
        Files->EditCell(1);
        ASSERT_TRUE(Details->IsEditing());

        if (Pass == 0)
            Files->DeleteItems({21, 22, 13});
        else
            Files->DeleteGroups();
        EXPECT_FALSE(Details->IsEditing()) << "the rows are numbered anew";
        EXPECT_FALSE(Details->Editor()->isVisible());
        // After the first pass 10, 11, 12 and 20 are left in rows 0 to 7, so the old hover row 10
        // no longer exists. The hover must be gone or on an existing row; the maximum with 1 keeps
        // the bound usable when there are no rows.
        EXPECT_LT(Details->HighlightedRow(), std::max(Details->RowCount(), 1));
        EXPECT_EQ(Details->SelCount(), static_cast<int32_t>(Files->SelectedItems().size()));
        EXPECT_EQ(Details->CheckedCount(), static_cast<int32_t>(Files->CheckedItems().size()));
        EXPECT_EQ(Files->CheckedItems(), Pass == 0 ? std::vector<int32_t>{12} : std::vector<int32_t>{});
        // The armed drag moves on over what is left, and the release ends it.
        const QPoint Moved = Press + QPoint(5, 5);
        // Five pixels both ways is more than a drag needs to start, and the item it was pressed on
        // is gone by now.
        QMouseEvent Move(QEvent::MouseMove, QPointF(Moved), QPointF(Rows->mapToGlobal(Moved)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(Rows, &Move);
        QMouseEvent Up(QEvent::MouseButtonRelease, QPointF(Moved), QPointF(Rows->mapToGlobal(Moved)), Qt::LeftButton,
                       Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(Rows, &Up);
        EXPECT_EQ(GetCursor(), crDefault);
        // Painting, and then a move to the place where the last row used to be, make the view use
        // its row numbers once more after the deletion.
        Rows->grab();
        SendMouseMove(Rows, Last);
        Rows->setAttribute(Qt::WA_UnderMouse, false);
        Now += 1000;
    }
}

// The file view's focus rows count the details view's own rows: a read, a change of the items
// and a write-back land on the same item.
TEST_F(DetailViewTest, FocusRowsOfTheFileViewCountHeaderRows)
{
    TFileView Files;
    Files.resize(600, 400);
    Files.AddColumn(200, Qt::AlignLeft, "name");
    Files.AddGroup(1, "one");
    Files.AddGroup(2, "two");
    Files.AddItems({10, 11, 12, 13}, 1);
    Files.AddItems({20, 21, 22}, 2);
    ASSERT_EQ(Files.ViewStyle(), vsDetails);
    Files.SetSelectedItems({22});
    const int32_t Row = Files.FocusedRow();
    EXPECT_EQ(Row, 10) << "two header rows per group";
    // Without 20 the tags 21 and 22 move up to rows 8 and 9, and the new 23 takes row 10. Writing
    // back the row read before must therefore select 23, although there are only seven items.
    Files.DeleteItems({20});
    Files.AddItems({23}, 2);
    Files.SelectAndFocusRow(Row);
    EXPECT_EQ(Files.SelectedItems(), std::vector<int32_t>{23}) << "the same row, past the item count";
    struct TCase
    {
        int32_t Row;
        std::vector<int32_t> Tags;
        int32_t Focus;
    };
    // A row past the end counts as the last one here, so 100 gives row 10, whereas the details
    // view's own SelectAndFocusRow selects nothing for it. Negative rows and row 6, a header row
    // of the second group, select nothing.
    const TCase Cases[] = {{100, {23}, 10}, {-5, {}, -1}, {-1, {}, -1}, {6, {}, -1}, {2, {10}, 2}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Row);
        Files.SelectAndFocusRow(Case.Row);
        EXPECT_EQ(Files.SelectedItems(), Case.Tags);
        EXPECT_EQ(Files.SelCount(), static_cast<int32_t>(Case.Tags.size()));
        EXPECT_EQ(Files.FocusedRow(), Case.Focus);
    }
}

TEST_F(DetailViewTest, TheHoverComesBack300MsAfterTheLastScroll)
{
    QWidget Window;
    View->setParent(&Window);
    Window.resize(620, 420);
    Window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
    Fill({60});
    const QPoint Point = At(4);
    Port()->setAttribute(Qt::WA_UnderMouse, true);
    QCursor::setPos(Port()->mapToGlobal(Point));
    SendMouseMove(Port(), Point);
    ASSERT_EQ(View->HighlightedRow(), 4);
    // Scrolling by two rows puts row 6 under the resting pointer, yet no row may be highlighted
    // until the scrolling has paused.
    View->SetScrollPosition(QPointF(0, 2 * TDetailView::cRowHeight));
    EXPECT_EQ(View->HighlightedRow(), -1) << "hidden while scrolling";
    QTest::qWait(150);
    // The second scroll restarts the 300 ms. After the next wait 350 ms have passed since the
    // first scroll but only 200 since this one, so a timer that did not restart would already show
    // the hover.
    View->SetScrollPosition(QPointF(0, 3 * TDetailView::cRowHeight));
    QTest::qWait(200);
    EXPECT_EQ(View->HighlightedRow(), -1) << "counted from the last scroll";
    // The pointer stood on row 4 and the content moved up by three rows, which makes it row 7.
    EXPECT_TRUE(WaitUntil([&] { return View->HighlightedRow() == 7; }, 400)) << "the row now under the pointer";
    Port()->setAttribute(Qt::WA_UnderMouse, false);
    View->setParent(nullptr);
}

TEST_F(DetailViewTest, DragsSelectedRowsOntoADestination)
{
    QWidget Window;
    View->setParent(&Window);
    auto* Destination = new QWidget(&Window);
    Destination->setGeometry(620, 0, 200, 200);
    Window.resize(840, 420);
    Window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
    Fill();
    View->SetDragDestControls({Destination});
    std::vector<QWidget*> Drops;
    View->OnDragDrop = [&Drops](QObject*, const TDragObject& AData, const QPointF&) { Drops.push_back(AData.Source); };
    struct TCase
    {
        const char* Name;
        QPoint Move;
        bool Drags;
    };
    // A drag starts only when the pointer has moved more than one pixel in both directions, so 30
    // pixels straight along one axis are not enough.
    const TCase Cases[] = {{"straight across", {30, 0}, false},
                           {"straight down", {0, 30}, false},
                           {"one pixel both ways", {1, 1}, false},
                           {"two pixels both ways", {2, 2}, true}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Selected anew for each case, because a release without a drag can narrow the selection.
        View->SetSelectedItems({102, 103});
        const QPoint Press = At(4);
        Mouse(QEvent::MouseButtonPress, Press);
        Mouse(QEvent::MouseMove, Press + Case.Move, Qt::NoButton, {}, Qt::LeftButton);
        // Once the drag has begun, the pointer is still over the view and not over a destination,
        // so the cursor forbids dropping.
        EXPECT_EQ(GetCursor() == crNo, Case.Drags);
        if (!Case.Drags) {
            Mouse(QEvent::MouseButtonRelease, Press + Case.Move);
            EXPECT_EQ(Drops.size(), 0u);
            continue;
        }
        // The widget that got the press goes on receiving the moves, so the point over the
        // destination is given in the viewport's coordinates, where it lies outside the viewport.
        const QPoint Over = Port()->mapFromGlobal(Destination->mapToGlobal(QPoint(50, 50)));
        Mouse(QEvent::MouseMove, Over, Qt::NoButton, {}, Qt::LeftButton);
        EXPECT_EQ(GetCursor(), crDrag);
        Mouse(QEvent::MouseButtonRelease, Over);
        EXPECT_EQ(GetCursor(), crDefault);
        EXPECT_EQ(Drops, std::vector<QWidget*>{Destination}) << "the destination is the drag's source";
        EXPECT_EQ(SelectedRows(), (std::vector<int32_t>{4, 5})) << "a drag keeps the selection";
    }
    View->setParent(nullptr);
}
