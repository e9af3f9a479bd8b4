// Tests of the list view, offscreen: layout in columns, widths, snapping scrolling, keyboard,
// the pointer rules, check boxes, dragging out and the looks of its cells.
#include "uListView.h"

#include "UiTestSupport.h"
#include "uSystemIcons.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

namespace {

// Tags are 100 + the cell, so that tags and cells never pass for each other.
constexpr int32_t cTagBase = 100;

// Fixture that drives one real view through its public methods and synthetic events. The view
// reads its items from Groups and its texts from Names and Bold through the callback, and takes
// its time from Now, so a test changes these members and then lets Fill() or ContentChanged() with
// Realign() bring the view up to date.
class ListViewTest : public TUiTest
{
protected:
    // The view gets the address of Groups, so later edits need no second SetGroups(), only a
    // ContentChanged().
    void SetUp() override
    {
        TUiTest::SetUp();
        View = std::make_unique<TListView>();
        View->SetGroups(&Groups);
        View->SetMultiselect(true);
        // Time stands still unless a test moves Now, so the time limit after a double click can be
        // tested to the millisecond without waiting.
        View->SetClock([this] { return Now; });
        // Answers every text request of the view and counts it, which lets a test tell measuring
        // and painting apart from plain layout. A tag without an entry in Names gets a default, so
        // 107 reads "item 107"; a negative tag stands for an empty cell and has no text.
        View->OnGetData = [this](int32_t ATag, int32_t AColumn, bool& ABold) -> std::string {
            ++DataCalls;
            EXPECT_EQ(AColumn, 0);
            ABold = Bold.count(ATag) > 0;
            const auto It = Names.find(ATag);
            if (It != Names.end())
                return It->second;
            return ATag < 0 ? std::string() : "item " + std::to_string(ATag);
        };
    }
    void TearDown() override
    {
        // The view goes before the base fixture is torn down; it also points into Groups and its
        // callbacks use this object.
        View.reset();
        TUiTest::TearDown();
    }
    // Items in two groups (so that flat indexes cross a group border), then a layout whose
    // available area is AWidth x AHeight.
    void Fill(int32_t ACount, int AWidth = 800, int AHeight = 120)
    {
        Groups.clear();
        Groups.push_back(TFileViewGroup{1, "first", {}});
        Groups.push_back(TFileViewGroup{2, "second", {}});
        // The first group takes the lower half, rounded down: 25 items split into 12 and 13, so
        // cell 12 opens the second group. With one item the first group stays empty, which the
        // flat index has to cope with as well.
        for (int32_t I = 0; I < ACount; ++I)
            Groups[I < ACount / 2 ? 0 : 1].Items.push_back(cTagBase + I);
        // The order matters: ContentChanged() marks the texts for measuring, the size is set next,
        // and Realign() then measures and lays out for that final size.
        View->ContentChanged();
        Resize(AWidth, AHeight);
        View->Realign();
    }
    void Resize(int AWidth, int AHeight)
    {
        // A border takes 2 pixels on each side, so an area of 800 x 120 needs a widget of 804 x
        // 124. Without this the row counts the tests expect would be off at exact multiples of 24.
        const int Padding = View->Border() ? 2 * TListView::cPadding : 0;
        View->resize(AWidth + Padding, AHeight + Padding);
    }
    QWidget* Port() const { return View->viewport(); }
    QPoint At(int32_t ACell) const { return View->ViewportPointOfCell(ACell).toPoint(); }
    // The centre of a cell's check box, in viewport pixels.
    QPoint CheckBoxOf(int32_t ACell) const
    {
        const QRectF Cell = View->CellRect(ACell);
        // The box is 13 pixels wide and begins 5 pixels into the cell, so its middle is at 5 +
        // 6.5. CellRect() gives content pixels; taking off LeftColumnStart() turns them into
        // viewport pixels.
        return QPointF(Cell.left() + 5 + 6.5 - View->LeftColumnStart(), Cell.top() + 11.5).toPoint();
    }
    void Mouse(QEvent::Type AType, const QPoint& APoint, Qt::MouseButton AButton = Qt::LeftButton,
               Qt::KeyboardModifiers AModifiers = Qt::NoModifier)
    {
        // Follows Qt's convention for mouse events: a release no longer lists its button among the
        // held ones, and a move names no button of its own but does list the held one. A MouseMove
        // sent from here is therefore a move with AButton pressed.
        const Qt::MouseButtons Buttons =
            AType == QEvent::MouseButtonRelease ? Qt::MouseButtons() : Qt::MouseButtons(AButton);
        QMouseEvent Event(AType, QPointF(APoint), QPointF(Port()->mapToGlobal(APoint)),
                          AType == QEvent::MouseMove ? Qt::NoButton : AButton, Buttons, AModifiers);
        // Sent to the viewport, as real mouse input is; the scroll area passes it on to its own
        // handlers. sendEvent() returns after the handling, so results can be checked at once.
        QApplication::sendEvent(Port(), &Event);
    }
    void Click(int32_t ACell, Qt::KeyboardModifiers AModifiers = Qt::NoModifier)
    {
        // Both halves are needed: a plain click on one of several selected items takes effect only
        // at the release.
        Mouse(QEvent::MouseButtonPress, At(ACell), Qt::LeftButton, AModifiers);
        Mouse(QEvent::MouseButtonRelease, At(ACell), Qt::LeftButton, AModifiers);
    }
    void Key(int AKey, Qt::KeyboardModifiers AModifiers = Qt::NoModifier, const QString& AText = {})
    {
        // Keys go to the view itself and not to its viewport, because the scroll area is what
        // holds the keyboard focus.
        QKeyEvent Event(QEvent::KeyPress, AKey, AModifiers, AText);
        QApplication::sendEvent(View.get(), &Event);
    }
    std::vector<int32_t> Tags(const std::vector<int32_t>& ACells) const
    {
        // Keeps the order given. SelectedItems() and CheckedItems() are compared with the result
        // as whole lists and come back in cell order, so expected cells have to be listed
        // ascending.
        std::vector<int32_t> Result;
        for (const int32_t Cell : ACells)
            Result.push_back(cTagBase + Cell);
        return Result;
    }
    std::vector<int32_t> TagRange(int32_t AFirst, int32_t ALast) const
    {
        // Both ends belong to the range: 3 and 5 give the tags 103, 104 and 105.
        std::vector<int32_t> Result;
        for (int32_t Cell = AFirst; Cell <= ALast; ++Cell)
            Result.push_back(cTagBase + Cell);
        return Result;
    }

    // The view's clock in milliseconds.
    int64_t Now = 1000000;
    int DataCalls = 0;
    // The view keeps a pointer to this list, so it has to outlive the view.
    TFileViewGroups Groups;
    // Texts by tag that replace the default ones; Fill() leaves them alone, so they have to be set
    // before it measures.
    std::map<int32_t, std::string> Names;
    std::set<int32_t> Bold;
    std::unique_ptr<TListView> View;
};

} // namespace

TEST_F(ListViewTest, LaysItemsOutInColumnsAsHighAsTheView)
{
    // The height of the scroll bar depends on the style, so the expected rows are computed from it
    // instead of being fixed.
    const int BarHeight = View->horizontalScrollBar()->sizeHint().height();
    struct TCase
    {
        const char* Name;
        int32_t Items;
        int Width, Height;
        int32_t Rows, Cols;
        bool Bar;
    };
    // In the second case the columns do not fit into 300 pixels, so a bar appears and costs rows.
    // With a bar of 16 pixels, 104 / 24 leaves 4 rows, and 25 items rounded up to whole columns
    // make (25 + 3) / 4 = 7. A view without items still reports the rows its height allows.
    const TCase Cases[] = {
        {"120 pixels give 5 rows, 25 items 5 columns", 25, 800, 120, 5, 5, false},
        {"the scroll bar takes its height from the rows", 25, 300, 120, (120 - BarHeight) / 24,
         (25 + (120 - BarHeight) / 24 - 1) / ((120 - BarHeight) / 24), true},
        {"a view lower than one row has one row per column", 3, 800, 10, 1, 3, false},
        {"no items, no columns", 0, 800, 120, 5, 0, false},
        {"one short column", 3, 800, 120, 5, 1, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Fill(Case.Items, Case.Width, Case.Height);
        EXPECT_EQ(View->RowCount(), Case.Rows);
        EXPECT_EQ(View->ColCount(), Case.Cols);
        // The policy is asked and not the bar's visibility, since this view is never shown and its
        // bar could not be visible either way.
        EXPECT_EQ(View->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOn, Case.Bar);
        if (Case.Bar) {
            EXPECT_EQ(View->horizontalScrollBar()->maximum(), static_cast<int>(View->ColStart(Case.Cols - 1)))
                << "the last column can be scrolled to the left edge";
        } else {
            EXPECT_EQ(View->horizontalScrollBar()->value(), 0);
        }
    }
    // Back to 5 rows and 5 columns, as the last case left only three items. Cells count down each
    // column first, so a cell is column * 5 + row.
    Fill(25);
    EXPECT_EQ(View->CellRect(7), QRectF(View->ColStart(1), 2 * 24, View->ColWidth(1), 24)) << "item 7: column 1, row 2";
    EXPECT_EQ(View->ColStart(1), View->ColWidth(0) + TListView::cColumnGap);
    EXPECT_EQ(View->CellAtViewport(At(7)), 7);
    EXPECT_EQ(View->CellAtViewport(QPointF(View->ColWidth(0) + 10, 5)), -1) << "the gap between columns";
    // Column 4, row 4 is the very last item: 4 * 5 + 4 = 24.
    EXPECT_EQ(View->CellAtViewport(QPointF(View->ColStart(4) + 5, 24 * 4 + 5)), 24);
    EXPECT_EQ(View->TagOfCell(12), cTagBase + 12) << "across the group border";
}

TEST_F(ListViewTest, ColumnWidthsAreCappedAndLongTextsEndInAnEllipsis)
{
    // Has to be wider than every cap below, or the columns would not be cut at all; the assertion
    // checks that the font in use really makes it so.
    const QString Long(400, QLatin1Char('W'));
    ASSERT_GT(QFontMetricsF(View->font()).horizontalAdvance(Long), 1200);
    struct TCase
    {
        const char* Name;
        int Width;
        bool Checkboxes;
        float Column;
    };
    // The smaller of two caps wins. At 1100 pixels the layout width less the 32-pixel gap is 1068,
    // so the fixed 1000 applies; at 500 it is 468. With check boxes the column stays at 1000 and
    // the text gives up the 18 pixels instead.
    const TCase Cases[] = {
        {"at most 1000", 1100, false, 1000},
        {"at most the layout width - 32", 500, false, 468},
        {"check boxes do not widen a capped column", 1100, true, 1000},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Names = {{cTagBase + 0, Long.toStdString()}, {cTagBase + 1, "b"}};
        // The setter only stores the flag, so it comes before Fill(), whose Realign() puts it into
        // the widths.
        View->SetShowCheckboxes(Case.Checkboxes);
        Fill(2, Case.Width, 120);
        EXPECT_EQ(View->ColWidth(0), Case.Column);
        QRectF Room;
        const QString Shown = View->ShownText(0, &Room);
        EXPECT_TRUE(Shown.endsWith(QChar(0x2026))) << Shown.toStdString();
        EXPECT_LE(QFontMetricsF(View->font()).horizontalAdvance(Shown), Room.width());
        // Column 0 starts at content pixel 0, so the right edge of the text room can be compared
        // with the column width directly; the 4 pixels are the right text margin.
        EXPECT_LE(Room.right(), View->ColWidth(0) - 4);
        EXPECT_EQ(View->ShownText(1), QStringLiteral("b")) << "a short text is whole";
    }

    // The base of an item: 30 beside the text, 48 with a check box; bold texts are measured bold.
    Names = {{cTagBase + 0, "abc"}};
    Bold = {cTagBase + 0};
    View->SetShowCheckboxes(false);
    Fill(1);
    QFont BoldFont = View->font();
    BoldFont.setBold(true);
    // Column widths are rounded up to whole pixels, so a fraction of a pixel cannot cost the text
    // its last letter.
    EXPECT_EQ(View->ColWidth(0), std::ceil(30 + QFontMetricsF(BoldFont).horizontalAdvance("abc")));
    View->SetShowCheckboxes(true);
    // No ContentChanged() here: the measured text width stays valid and only the base grows, from
    // 30 to 48.
    View->Realign();
    EXPECT_EQ(View->ColWidth(0), std::ceil(48 + QFontMetricsF(BoldFont).horizontalAdvance("abc")));
}

TEST_F(ListViewTest, ItemsAreMeasuredOncePerContentChangeNotPerResize)
{
    // Shown, so that the resizes below arrive as real events and the view runs its own delayed
    // layout.
    View->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(View.get()));
    Fill(50, 300, 120);
    // The counter has not been reset since the start of the test, so this also demands that
    // showing the view without items asks for no item texts.
    EXPECT_EQ(DataCalls, 50 + 1) << "every item once, and the empty cells as tag -1";
    // No painting meanwhile: painting asks for the visible texts.
    View->setUpdatesEnabled(false);
    DataCalls = 0;
    const int32_t RowsBefore = View->RowCount();
    for (int Height = 130; Height <= 250; Height += 30)
        Resize(300, Height);
    // Lets the layout that the five resizes left pending run before anything is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(DataCalls, 0) << "a resize takes the column maxima again without asking for texts";
    EXPECT_GT(View->RowCount(), RowsBefore);
    // With a bar of 16 pixels this is 234 / 24 = 9 rows. A layout made for one of the earlier
    // heights would give fewer.
    EXPECT_EQ(View->RowCount(), (250 - View->horizontalScrollBar()->sizeHint().height()) / 24)
        << "the burst was laid out for its last size";
    View->ContentChanged();
    View->Realign();
    EXPECT_EQ(DataCalls, 50 + 1) << "a content change measures again";

    // Painting asks for the texts of the visible cells only.
    View->setUpdatesEnabled(true);
    DataCalls = 0;
    // Renders the viewport at once, so the counter holds the requests of painting without waiting
    // for a paint event.
    View->viewport()->grab();
    // An upper bound: a column counts with all its rows even if the last one is only partly
    // filled. The walk starts at the leftmost column and ends with the first one that, with its
    // gap, reaches past the layout width.
    int32_t Visible = 0;
    for (int32_t Col = View->LeftCol(); Col < View->ColCount(); ++Col) {
        Visible += View->RowCount();
        if (View->ColStart(Col) + View->ColWidth(Col) + TListView::cColumnGap - View->LeftColumnStart() >
            View->LayoutWidth())
            break;
    }
    EXPECT_GT(DataCalls, 0);
    EXPECT_LE(DataCalls, Visible);
    // Keeps the bound above meaningful; if all 50 items were visible, a view that asks for every
    // text would pass too.
    EXPECT_LT(Visible, 50);
}

TEST_F(ListViewTest, ScrollingSnapsToColumnStarts)
{
    // Lengths run from 3 to 27 letters in a cycle of 7, which makes columns of different widths.
    // With 4 rows the longest texts of the first two columns have 15 and 27 letters, so a snap
    // that reckoned with one fixed column width would miss the starts.
    for (int32_t I = 0; I < 60; ++I)
        Names[cTagBase + I] = std::string(static_cast<size_t>(3 + I % 7 * 4), 'n');
    Fill(60, 300, 120);
    QScrollBar* Bar = View->horizontalScrollBar();
    ASSERT_TRUE(View->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOn);
    ASSERT_GE(View->ColCount(), 6);
    struct TCase
    {
        const char* Name;
        int Position;
        int32_t LeftCol;
    };
    // A position between two starts goes up to the next one: one pixel past the start of column 2
    // already gives column 3, and so does a point in the 32-pixel gap before column 3. The maximum
    // is the start of the last column.
    const TCase Cases[] = {
        {"a column start", static_cast<int>(View->ColStart(2)), 2},
        {"inside a column snaps to the next", static_cast<int>(View->ColStart(2)) + 1, 3},
        {"in the gap before a column", static_cast<int>(View->ColStart(3)) - 5, 3},
        {"the start", 0, 0},
        {"the end", Bar->maximum(), View->ColCount() - 1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Bar->setValue(Case.Position);
        EXPECT_EQ(View->LeftCol(), Case.LeftCol);
    }

    Bar->setValue(0);
    // Slider actions are what clicks on the bar's arrows and trough trigger. They have to move by
    // columns, not by the bar's pixel steps.
    Bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(View->LeftCol(), 1) << "an arrow moves one column";
    Bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    EXPECT_EQ(View->LeftCol(), 0);
    Bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_GE(View->LeftCol(), 1) << "a page moves at least one column";
    // A page may not jump past columns that were never shown: the new left column starts at most
    // one layout width and one gap further on.
    EXPECT_LE(View->ColStart(View->LeftCol()) - View->ColStart(0), View->LayoutWidth() + TListView::cColumnGap);

    Bar->setValue(static_cast<int>(View->ColStart(2)));
    // An angle of 120 is one notch of an ordinary wheel. One notch down leads from column 2 to 3,
    // and the two notches up that follow lead back to 1.
    QWheelEvent Down(QPointF(10, 10), QPointF(Port()->mapToGlobal(QPoint(10, 10))), QPoint(), QPoint(0, -120),
                     Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(Port(), &Down);
    EXPECT_EQ(View->LeftCol(), 3) << "the wheel turned towards the user moves forward";
    QWheelEvent Up(QPointF(10, 10), QPointF(Port()->mapToGlobal(QPoint(10, 10))), QPoint(), QPoint(0, 120),
                   Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(Port(), &Up);
    QApplication::sendEvent(Port(), &Up);
    EXPECT_EQ(View->LeftCol(), 1);

    // Focusing a cell far right shows its column at the right edge with whole columns before it.
    View->SelectAndFocusCell(59);
    // Whole division gives the column, so with 4 rows cell 59 is in column 14. The two checks
    // together demand that the column is visible over its full width.
    const int32_t Col = 59 / View->RowCount();
    EXPECT_LE(View->ColStart(Col) + View->ColWidth(Col), View->LeftColumnStart() + View->LayoutWidth());
    EXPECT_GE(View->ColStart(Col), View->LeftColumnStart());
    View->SelectAndFocusCell(0);
    EXPECT_EQ(View->LeftCol(), 0) << "a cell left of the view scrolls to its column";
}

TEST_F(ListViewTest, KeyboardRules)
{
    struct TKey
    {
        int Key;
        Qt::KeyboardModifiers Modifiers;
    };
    // One run of keys and the state expected after it. The owner's callback gets the key code by
    // reference: 0 means that the view used the key itself, the real code that it left the key to
    // the owner.
    struct TCase
    {
        const char* Name;
        bool Checkboxes;
        std::vector<int32_t> Start; // selected cells before the keys
        int32_t Focus;
        std::vector<TKey> Keys;
        std::vector<int32_t> Selected;
        int32_t Focused;
        int LastKeyToOwner; // the key code the owner saw for the last key
        std::vector<int32_t> Checked;
    };
    const Qt::KeyboardModifiers None = Qt::NoModifier;
    // The grid has 5 rows and 5 columns, so Left and Right move by 5 cells and 22 is already in
    // the last column. Page Down from 1 ends on the last cell, 24, and not on 21, the last cell of
    // the same row. In the first Space case Ctrl+Down moves only the focus from 3 to 4, and Space
    // then adds 4 to the selection. The Ctrl+A case lists the state after the extra steps in the
    // loop below.
    const TCase Cases[] = {
        {"Shift+Down three times from 4",
         false,
         {4},
         4,
         {{Qt::Key_Down, Qt::ShiftModifier}, {Qt::Key_Down, Qt::ShiftModifier}, {Qt::Key_Down, Qt::ShiftModifier}},
         {4, 5, 6, 7},
         7,
         0,
         {}},
        {"then Shift+Up",
         false,
         {4},
         4,
         {{Qt::Key_Down, Qt::ShiftModifier},
          {Qt::Key_Down, Qt::ShiftModifier},
          {Qt::Key_Down, Qt::ShiftModifier},
          {Qt::Key_Up, Qt::ShiftModifier}},
         {4, 5, 6},
         6,
         0,
         {}},
        {"Down with no focused cell selects cell 0", false, {}, -1, {{Qt::Key_Down, None}}, {0}, 0, 0, {}},
        {"Up on cell 0 does nothing", false, {0}, 0, {{Qt::Key_Up, None}}, {0}, 0, 0, {}},
        {"Left in the first column goes to the owner", false, {2}, 2, {{Qt::Key_Left, None}}, {2}, 2, Qt::Key_Left, {}},
        {"Right moves a column", false, {2}, 2, {{Qt::Key_Right, None}}, {7}, 7, 0, {}},
        {"Right in the last column goes to the owner",
         false,
         {22},
         22,
         {{Qt::Key_Right, None}},
         {22},
         22,
         Qt::Key_Right,
         {}},
        {"Left moves a column back", false, {7}, 7, {{Qt::Key_Left, None}}, {2}, 2, 0, {}},
        {"Shift+End from 20", false, {20}, 20, {{Qt::Key_End, Qt::ShiftModifier}}, {20, 21, 22, 23, 24}, 24, 0, {}},
        {"Home", false, {20}, 20, {{Qt::Key_Home, None}}, {0}, 0, 0, {}},
        {"Page Down moves by the whole columns that fit", false, {1}, 1, {{Qt::Key_PageDown, None}}, {24}, 24, 0, {}},
        {"Ctrl+A and Ctrl+D", false, {3}, 3, {{Qt::Key_A, Qt::ControlModifier}}, {}, 3, 0, {}},
        {"Space adds the focused cell",
         false,
         {3},
         3,
         {{Qt::Key_Down, Qt::ControlModifier}, {Qt::Key_Space, None}},
         {3, 4},
         4,
         0,
         {}},
        {"Ctrl+Space removes it", false, {3, 4}, 4, {{Qt::Key_Space, Qt::ControlModifier}}, {3}, 4, 0, {}},
        {"Space toggles the check with check boxes", true, {3}, 3, {{Qt::Key_Space, None}}, {3}, 3, 0, {3}},
        {"Alt keys are the owner's", false, {3}, 3, {{Qt::Key_Down, Qt::AltModifier}}, {3}, 3, Qt::Key_Down, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        View->SetShowCheckboxes(Case.Checkboxes);
        Fill(25, 800, 120);
        View->SetSelectedItems(Tags(Case.Start));
        // Starts without checks, whatever the case before has left.
        View->SetCheckedItems({});
        // Has to follow the selection: writing one moves the focus to its lowest cell, which would
        // be 3 instead of 4 for the cells 3 and 4, and writing an empty one keeps the focus of the
        // case before.
        View->SetFocusedCell(Case.Focus);
        // Stays -1 if the callback is never called, which differs from the 0 of a key the view
        // used.
        int LastKey = -1;
        View->OnKeyDown = [&LastKey](QObject*, int32_t& AKey, char32_t&, Qt::KeyboardModifiers) { LastKey = AKey; };
        for (const TKey& Pressed : Case.Keys)
            Key(Pressed.Key, Pressed.Modifiers, Pressed.Key == Qt::Key_Space ? QStringLiteral(" ") : QString());
        // Two steps in one case: Ctrl+A has to select all 25 cells, then Ctrl+D empties the
        // selection and drops the focus. The focus is put back to 3 so that the common checks
        // below hold.
        if (std::string(Case.Name) == "Ctrl+A and Ctrl+D") {
            EXPECT_EQ(View->SelCount(), 25);
            Key(Qt::Key_D, Qt::ControlModifier);
            EXPECT_EQ(View->FocusedCell(), -1) << "Ctrl+D clears the focus too";
            View->SetFocusedCell(3);
        }
        EXPECT_EQ(View->SelectedItems(), Tags(Case.Selected));
        EXPECT_EQ(View->FocusedCell(), Case.Focused);
        EXPECT_EQ(LastKey, Case.LastKeyToOwner);
        EXPECT_EQ(View->CheckedItems(), Tags(Case.Checked));
        // The callback refers to LastKey, which ends with this pass of the loop.
        View->OnKeyDown = nullptr;
    }
}

TEST_F(ListViewTest, PointerRulesOfPressAndRelease)
{
    Fill(25);
    QSignalSpy Changes(View.get(), &TListView::SelChanged);

    // The right button changes neither the selection nor the focus.
    Click(4);
    // Press and release together make one report, not one each.
    ASSERT_EQ(Changes.count(), 1);
    Mouse(QEvent::MouseButtonPress, At(9), Qt::RightButton);
    Mouse(QEvent::MouseButtonRelease, At(9), Qt::RightButton);
    EXPECT_EQ(View->SelectedItems(), Tags({4}));
    EXPECT_EQ(View->FocusedCell(), 4);
    EXPECT_EQ(Changes.count(), 1);

    // A double click: a click, then the double-click event (Qt sends no press for the second
    // one) and its release, here over the next cell; within 200 ms neither changes anything.
    int DoubleClicks = 0;
    View->OnDblClick = [&DoubleClicks](QObject*) { ++DoubleClicks; };
    Click(5);
    ASSERT_EQ(View->SelectedItems(), Tags({5}));
    const int AfterClick = Changes.count();
    QTest::mouseDClick(Port(), Qt::LeftButton, Qt::NoModifier, At(6));
    Mouse(QEvent::MouseButtonRelease, At(6));
    EXPECT_EQ(DoubleClicks, 1);
    EXPECT_EQ(View->SelectedItems(), Tags({5}));
    EXPECT_EQ(View->FocusedCell(), 5);
    // The limit counts from the double click and 200 ms itself is already outside it. The ignored
    // click at 199 ms does not start a new wait, or the next one, a millisecond later, would be
    // ignored too.
    Now += 199;
    Click(7);
    EXPECT_EQ(View->SelectedItems(), Tags({5})) << "199 ms after the double click";
    EXPECT_EQ(Changes.count(), AfterClick);
    Now += 1;
    Click(7);
    EXPECT_EQ(View->SelectedItems(), Tags({7})) << "200 ms after it";
    EXPECT_EQ(Changes.count(), AfterClick + 1);

    // A plain click on one of several selected items narrows only on release.
    Click(9, Qt::ShiftModifier);
    // The range runs from the last plainly clicked cell, 7, to the one clicked with Shift.
    ASSERT_EQ(View->SelectedItems(), TagRange(7, 9));
    const int BeforePress = Changes.count();
    Mouse(QEvent::MouseButtonPress, At(8));
    EXPECT_EQ(View->SelectedItems(), TagRange(7, 9)) << "the press keeps the selection for a drag";
    // Only the narrowing waits for the release; the focus moves with the press.
    EXPECT_EQ(View->FocusedCell(), 8);
    EXPECT_EQ(Changes.count(), BeforePress);
    Mouse(QEvent::MouseButtonRelease, At(8));
    EXPECT_EQ(View->SelectedItems(), Tags({8}));
    EXPECT_EQ(Changes.count(), BeforePress + 1);

    // Ctrl+click toggles one item and keeps the others; a release with Ctrl alone narrows nothing.
    Click(3, Qt::ControlModifier);
    Click(10, Qt::ControlModifier);
    EXPECT_EQ(View->SelectedItems(), Tags({3, 8, 10}));
    Click(8, Qt::ControlModifier);
    EXPECT_EQ(View->SelectedItems(), Tags({3, 10}));

    // A click beside the items empties the selection.
    Mouse(QEvent::MouseButtonPress, QPoint(static_cast<int>(View->ColWidth(0)) + 10, 5));
    Mouse(QEvent::MouseButtonRelease, QPoint(static_cast<int>(View->ColWidth(0)) + 10, 5));
    EXPECT_TRUE(View->SelectedItems().empty());
    EXPECT_EQ(View->FocusedCell(), 8) << "the focus stays where it was";
}

TEST_F(ListViewTest, ACheckBoxClickTogglesWithoutTouchingTheSelection)
{
    View->SetShowCheckboxes(true);
    Fill(25);
    Click(2);
    QSignalSpy Changes(View.get(), &TListView::SelChanged);
    QSignalSpy Checks(View.get(), &TListView::CheckedChanged);
    // Cell 6 is toggled twice and ends unchecked, cell 2 once and stays checked, with a report for
    // each of the three. Cell 2 is also the selected one, so a box click has to leave alone even
    // the selection of its own item.
    for (const int32_t Cell : {6, 2, 6}) {
        Mouse(QEvent::MouseButtonPress, CheckBoxOf(Cell));
        Mouse(QEvent::MouseButtonRelease, CheckBoxOf(Cell));
    }
    EXPECT_EQ(Checks.count(), 3);
    EXPECT_EQ(View->CheckedItems(), Tags({2}));
    EXPECT_TRUE(View->IsChecked(cTagBase + 2));
    EXPECT_FALSE(View->IsChecked(cTagBase + 6));
    EXPECT_EQ(Changes.count(), 0);
    EXPECT_EQ(View->SelectedItems(), Tags({2}));
    EXPECT_EQ(View->FocusedCell(), 2);

    // The hit area is the box (5 .. 18 from the cell's left) grown by 2 on every side; beside it
    // a press selects.
    struct TCase
    {
        double X;
        bool Toggles;
    };
    // The grown area runs from 3 to 20. The point is rounded to whole pixels, so 19.5 becomes 20
    // and tests the right edge itself, while 2 and 21 fall just outside.
    const TCase Cases[] = {{2, false}, {4, true}, {11, true}, {19.5, true}, {21, false}};
    int32_t Cell = 10;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.X);
        // Each case takes a new cell, 11 to 15, so that no check or selection of an earlier case
        // can pass for its result.
        const QRectF Rect = View->CellRect(++Cell);
        const int Before = Checks.count();
        const QPoint Point = QPointF(Rect.left() + Case.X - View->LeftColumnStart(), Rect.top() + 11.5).toPoint();
        Mouse(QEvent::MouseButtonPress, Point);
        Mouse(QEvent::MouseButtonRelease, Point);
        EXPECT_EQ(Checks.count() - Before, Case.Toggles ? 1 : 0);
        EXPECT_EQ(View->IsChecked(cTagBase + Cell), Case.Toggles);
        // A press that toggles leaves the selection on an earlier cell; one beside the box selects
        // exactly this cell.
        EXPECT_EQ(View->SelectedItems() == Tags({Cell}), !Case.Toggles);
    }
}

TEST_F(ListViewTest, SelectionWritesAndModes)
{
    Fill(25);
    QSignalSpy Changes(View.get(), &TListView::SelChanged);
    // Neither sorted nor complete: 999 belongs to no item and is skipped, and the selection is
    // read back in cell order, not in the order written.
    View->SetSelectedItems({cTagBase + 9, cTagBase + 3, 999, cTagBase + 20});
    EXPECT_EQ(View->SelectedItems(), Tags({3, 9, 20}));
    EXPECT_EQ(View->FocusedCell(), 3) << "the lowest selected cell";
    View->SetSelectedItems({});
    EXPECT_TRUE(View->SelectedItems().empty());
    EXPECT_EQ(View->FocusedCell(), 3) << "an empty write keeps the focus";
    EXPECT_EQ(Changes.count(), 0) << "writes are not reported";

    View->SetSelectedItems({cTagBase + 5});
    View->SetMultiselect(false);
    EXPECT_EQ(View->SelCount(), 0) << "changing the mode empties the selection";
    EXPECT_EQ(View->FocusedCell(), -1);
    // With single selection the order given decides: 20 stays because it comes last in the list.
    View->SetSelectedItems({cTagBase + 9, cTagBase + 3, cTagBase + 20});
    EXPECT_EQ(View->SelectedItems(), Tags({20})) << "single selection keeps the last one given";
    View->SelectAll();
    EXPECT_EQ(View->SelCount(), 1) << "Select All only in multiple selection";

    View->SelectAndFocusCell(-1);
    EXPECT_EQ(View->SelCount(), 0);
    EXPECT_EQ(View->FocusedCell(), -1);

    // Doubled tags: a write selects the first occurrence.
    Groups[1].Items.push_back(cTagBase + 2);
    View->ContentChanged();
    View->Realign();
    View->SetMultiselect(true);
    View->SetSelectedItems({cTagBase + 2, cTagBase + 4});
    EXPECT_EQ(View->SelCount(), 2);
    View->SetCheckedItems({cTagBase + 2});
    EXPECT_EQ(View->CheckedCount(), 1);
    View->SetChecked(cTagBase + 2, false);
    EXPECT_EQ(View->CheckedCount(), 0);

    // What the owner wrote it knows: later changes are measured against it, so that a return
    // to an earlier selection, or clearing a written one, is still reported.
    Click(5);
    const int Before = Changes.count();
    View->SelectAndFocusCell(8);
    // Cell 5 was the last selection reported, but 8 has been written since. The click is compared
    // with 8, so it counts as a change.
    Click(5);
    EXPECT_EQ(Changes.count(), Before + 1);
    View->SetSelectedItems({cTagBase + 3});
    View->ClearSelection();
    EXPECT_EQ(Changes.count(), Before + 2);
}

TEST_F(ListViewTest, DragsSelectedItemsOntoADestination)
{
    QWidget Window;
    View->setParent(&Window);
    auto* Destination = new QWidget(&Window);
    // To the right of the view, which is 804 pixels wide with its border, so the two do not
    // overlap.
    Destination->setGeometry(850, 0, 200, 200);
    Window.resize(1100, 300);
    Window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
    Fill(25, 800, 120);
    View->SetDragDestControls({Destination});
    Click(3);
    Click(5, Qt::ShiftModifier);
    ASSERT_EQ(View->SelectedItems(), TagRange(3, 5));

    std::vector<std::pair<QWidget*, QPointF>> Drops;
    // Collects the drops instead of checking them here, so that a drop which should not happen is
    // noticed as well.
    View->OnDragDrop = [this, &Drops](QObject* Sender, const TDragObject& AData, const QPointF& APoint) {
        EXPECT_EQ(Sender, static_cast<QObject*>(View.get()));
        Drops.emplace_back(AData.Source, APoint);
    };
    struct TCase
    {
        const char* Name;
        QPoint Move;
        bool Drags;
    };
    // A drag needs movement along both axes, so even 30 pixels straight across or down start none.
    // One pixel each way is too little, two are enough.
    const TCase Cases[] = {{"straight across", {30, 0}, false},
                           {"straight down", {0, 30}, false},
                           {"one pixel both ways", {1, 1}, false},
                           {"two pixels both ways", {2, 2}, true}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Cell 4 is inside the selection of 3 to 5, so the press keeps all three for a possible
        // drag.
        const QPoint Press = At(4);
        Mouse(QEvent::MouseButtonPress, Press);
        QMouseEvent Move(QEvent::MouseMove, QPointF(Press + Case.Move), QPointF(Port()->mapToGlobal(Press + Case.Move)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(Port(), &Move);
        EXPECT_EQ(GetCursor() == crNo, Case.Drags);
        if (!Case.Drags) {
            // Going 30 pixels down from cell 4, the last row, leaves the items, and a release
            // there keeps the whole selection. The other two short moves stay near the press, and
            // if they end on a cell the selection narrows to that cell.
            const int32_t Under = View->CellAtViewport(Press + Case.Move);
            Mouse(QEvent::MouseButtonRelease, Press + Case.Move);
            EXPECT_EQ(View->SelectedItems(), Under >= 0 ? Tags({Under}) : TagRange(3, 5))
                << "no drag: a release on a selected item narrows to it";
            // The release may have narrowed the selection, so it is built up again for the next
            // case.
            Click(3);
            Click(5, Qt::ShiftModifier);
            continue;
        }
        // Over the destination the drag cursor, back over the view the no-entry cursor.
        const QPoint Over = Port()->mapFromGlobal(Destination->mapToGlobal(QPoint(50, 50)));
        QMouseEvent ToDestination(QEvent::MouseMove, QPointF(Over), QPointF(Destination->mapToGlobal(QPoint(50, 50))),
                                  Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(Port(), &ToDestination);
        EXPECT_EQ(GetCursor(), crDrag);
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::DragMoveCursor);
        // Back over the view and out again: the cursor has to follow the place under the pointer
        // in both directions, and the drag has to survive the return.
        QApplication::sendEvent(Port(), &Move);
        EXPECT_EQ(GetCursor(), crNo);
        QApplication::sendEvent(Port(), &ToDestination);
        QMouseEvent Release(QEvent::MouseButtonRelease, QPointF(Over),
                            QPointF(Destination->mapToGlobal(QPoint(50, 50))), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(Port(), &Release);
        EXPECT_EQ(GetCursor(), crDefault);
        ASSERT_EQ(Drops.size(), 1u);
        EXPECT_EQ(Drops[0].first, Destination) << "the destination is the drag's source";
        EXPECT_EQ(Drops[0].second, QPointF(Destination->mapToGlobal(QPoint(50, 50))));
        EXPECT_EQ(View->SelectedItems(), TagRange(3, 5)) << "a drag keeps the selection";
    }
    EXPECT_EQ(Drops.size(), 1u);
    // The view is owned by the fixture's unique pointer. It leaves the window before the window is
    // destroyed, which would otherwise delete it as a child a second time.
    View->setParent(nullptr);
}

// The looks: selection focused and not, check boxes, hover, focus frame. With VELMORA_SCREENSHOT
// set to a file name, the window is also saved there (run under xvfb-run to see the real thing).
TEST_F(ListViewTest, PaintsSelectionChecksAndHover)
{
    QWidget Window;
    Window.setWindowTitle(QStringLiteral("List view"));
    // A second view of the same groups. Only one widget can have the focus, so the pair shows both
    // selection colours at the same time.
    auto Other = std::make_unique<TListView>();
    for (TListView* Each : {View.get(), Other.get()}) {
        Each->setParent(&Window);
        Each->SetGroups(&Groups);
        Each->SetMultiselect(true);
        Each->SetShowCheckboxes(true);
        Each->OnGetData = View->OnGetData;
    }
    Names = {{cTagBase + 0, "a much longer name of a file.docx"}};
    // The icons have to exist before the first cell is painted, as the callback below reads their
    // indexes from StandardIcons at each call.
    CreateSystemIcons();
    for (TListView* Each : {View.get(), Other.get()})
        Each->OnGetImageIndex = [](int32_t ATag) {
            return ATag % 3 == 0 ? StandardIcons.FolderNormal : StandardIcons.FileNormal;
        };
    Window.resize(1000, 160);
    Window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
    Fill(12, 480, 120);
    // Fill() sizes and lays out only the fixture's view, so the second one gets the same steps by
    // hand.
    Other->move(500, 0);
    Other->resize(View->size());
    Other->ContentChanged();
    Other->Realign();
    for (TListView* Each : {View.get(), Other.get()}) {
        // With the checks below this gives the looks separate cells: 1 is selected and focused, 2
        // selected and checked, 3 only checked, 4 is hovered later and 5 stays plain.
        Each->SetSelectedItems({cTagBase + 1, cTagBase + 2});
        Each->SetCheckedItems({cTagBase + 2, cTagBase + 3});
    }
    Window.activateWindow();
    View->setFocus();
    // Window activation arrives with later events, so the focus is waited for before any colour
    // depends on it.
    ASSERT_TRUE(WaitUntil([&] { return View->hasFocus(); }));
    SendMouseMove(Port(), At(4));
    ASSERT_EQ(View->HighlightedCell(), 4);
    QCoreApplication::processEvents();

    const QImage Focused = View->viewport()->grab().toImage();
    const QImage Unfocused = Other->viewport()->grab().toImage();
    // A point in the right margin of each cell, beside its text.
    const auto Sample = [&](int32_t ACell) {
        // Three pixels from the right edge is inside the 4-pixel text margin, so no letter can
        // cover the sample. Content pixels serve as image pixels here, which holds only while the
        // view is not scrolled.
        const QRectF Cell = View->CellRect(ACell);
        return QPoint(static_cast<int>(Cell.right()) - 3, static_cast<int>(Cell.center().y()));
    };
    EXPECT_EQ(Focused.pixelColor(Sample(1)).rgb(), QColor::fromRgba(TListView::cSelectColor).rgb());
    EXPECT_EQ(Unfocused.pixelColor(Sample(1)).rgb(), QColor::fromRgba(TListView::cSelectUnfocusedColor).rgb());
    EXPECT_EQ(Focused.pixelColor(Sample(5)).rgb(), QColor(Qt::white).rgb()) << "an item neither selected nor hovered";
    const QColor Hover = Focused.pixelColor(Sample(4));
    // The tint has an alpha of 0x80, about one half: red is 204 * 0.5 + 255 * 0.5, near 229 or
    // 0xE5, and green 232 likewise gives about 243 or 0xF3. The tolerance of 2 allows for rounding
    // in the blending.
    EXPECT_NEAR(Hover.red(), 0xE5, 2);
    EXPECT_NEAR(Hover.green(), 0xF3, 2);
    EXPECT_EQ(Hover.blue(), 0xFF) << "the hover tint over white";
    // The focus frame sits one pixel inside the focused cell (the lowest selected one).
    const QRectF FocusCell = View->CellRect(1);
    const QColor Frame = Focused.pixelColor(
        QPoint(static_cast<int>(FocusCell.center().x()) + 20, static_cast<int>(FocusCell.top()) + 1));
    // The limit lies between the red of the frame, 0x7A, and that of the selection, 0xCC, so a
    // plain selection pixel fails.
    EXPECT_LT(Frame.red(), 0xC0) << "the frame is darker than the selection";
    // A checked box has more dark pixels than an unchecked one.
    const auto DarkPixels = [&](int32_t ACell) {
        const QRectF Cell = View->CellRect(ACell);
        int Dark = 0;
        for (int Y = static_cast<int>(Cell.top()) + 5; Y < static_cast<int>(Cell.top()) + 19; ++Y)
            for (int X = static_cast<int>(Cell.left()) + 5; X < static_cast<int>(Cell.left()) + 18; ++X)
                Dark += QColor(Focused.pixel(X, Y)).value() < 110;
        return Dark;
    };
    // Cells 3 and 5 are both neither selected nor hovered, so the check mark is what makes the
    // difference between their boxes.
    EXPECT_GT(DarkPixels(3), DarkPixels(5) + 5);
    // Every item has its icon in the 16 x 16 box after the check box.
    for (const int32_t Cell : {0, 5, 7}) {
        SCOPED_TRACE(Cell);
        const QRectF Box = View->CellRect(Cell);
        int Coloured = 0;
        for (int Y = static_cast<int>(Box.top()) + 4; Y < static_cast<int>(Box.top()) + 20; ++Y)
            for (int X = static_cast<int>(Box.left()) + 24; X < static_cast<int>(Box.left()) + 40; ++X)
                Coloured += Focused.pixel(X, Y) != QColor(Qt::white).rgb();
        EXPECT_GT(Coloured, 20);
    }
    if (const char* File = std::getenv("VELMORA_SCREENSHOT")) {
        EXPECT_TRUE(Window.grab().save(QString::fromLocal8Bit(File)));
    }
    // Both views belong to unique pointers, so they leave the window before it is destroyed
    // together with its children.
    for (TListView* Each : {View.get(), Other.get()})
        Each->setParent(nullptr);
    FreeSystemIcons();
}
