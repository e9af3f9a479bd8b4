// Tests of the virtual tree: the window of rows, the key table, presses on the expand glyph,
// selection across expanding and collapsing, span cells, the last column's autosize, cut-text
// tool-tips, the painted colours, and a million children under one root.
#include "uVirtualTree.h"

#include "UiTestSupport.h"

#include <QApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QToolTip>

#include <map>
#include <memory>
#include <set>

namespace {

// Delivers the event at once through sendEvent, so its effects are in place when the call returns.
// AButton is the button that changed and AButtons the buttons held after the change: a left press
// passes left for both, a move passes no button with left held, and a left release passes left
// with none held.
void SendMouse(QWidget* AWidget, QEvent::Type AType, const QPointF& APoint, Qt::MouseButton AButton,
               Qt::MouseButtons AButtons, Qt::KeyboardModifiers AModifiers = Qt::NoModifier)
{
    QMouseEvent Event(AType, APoint, AWidget->mapToGlobal(APoint), AButton, AButtons, AModifiers);
    QApplication::sendEvent(AWidget, &Event);
}

// Presses at AFrom, moves in four equal steps and releases at ATo. With y going from 20 to 420 the
// moves land at 120, 220, 320 and 420, so the last move has already reached the target when the
// button goes up. ATo may lie outside the widget, which is how the million-row test pulls a slider
// past either end of its bar.
void Drag(QWidget* AWidget, const QPointF& AFrom, const QPointF& ATo)
{
    SendMouse(AWidget, QEvent::MouseButtonPress, AFrom, Qt::LeftButton, Qt::LeftButton);
    for (int Step = 1; Step <= 4; ++Step)
        SendMouse(AWidget, QEvent::MouseMove, AFrom + (ATo - AFrom) * Step / 4, Qt::NoButton, Qt::LeftButton);
    SendMouse(AWidget, QEvent::MouseButtonRelease, ATo, Qt::LeftButton, Qt::NoButton);
}

// Asks the style where a part of the bar lies, in the bar's own coordinates. The option is filled
// by hand from the bar's public getters because QScrollBar's own initStyleOption is protected. The
// slider's rectangle follows the current position and range, so it must be fetched again after the
// bar has moved.
QRect ScrollBarPart(QScrollBar* ABar, QStyle::SubControl APart)
{
    QStyleOptionSlider Option;
    Option.initFrom(ABar);
    Option.orientation = ABar->orientation();
    Option.minimum = ABar->minimum();
    Option.maximum = ABar->maximum();
    Option.sliderPosition = ABar->sliderPosition();
    Option.sliderValue = ABar->value();
    Option.singleStep = ABar->singleStep();
    Option.pageStep = ABar->pageStep();
    Option.upsideDown = false;
    Option.subControls = QStyle::SC_All;
    return ABar->style()->subControlRect(QStyle::CC_ScrollBar, &Option, APart, ABar);
}

// A tree on a shown window with fixed rows of 20 pixels and a viewport of the given height.
class TVirtualTreeTest : public TUiTest
{
protected:
    // The tree starts without nodes or columns; each test adds its own. The fixed height of 20
    // lets the tests turn a row into pixels by plain multiplication, and WindowOfRows is the one
    // test that changes it.
    void SetUp() override
    {
        TUiTest::SetUp();
        FTree = std::make_unique<TVirtualTree>();
        FTree->SetNodeHeight(20);
        // Plays the owner of the nodes and records which columns the paint asked for. A node
        // missing from FTexts keeps the empty text it was handed, and a text goes to column 0
        // alone. A node in FSpans turns its first cell into a span, which ends the row's columns.
        FTree->OnGetNodeData = [this](TVirtualNode* ANode, int32_t AColumn, bool, QString& AText, bool& ASpan, QRgb&) {
            FAsked[ANode].insert(AColumn);
            auto Text = FTexts.find(ANode);
            if (Text != FTexts.end() && AColumn == 0)
                AText = Text->second;
            ASpan = AColumn == 0 && FSpans.count(ANode) > 0;
        };
        // Counts the selection signals from here on, those of a test's own setup included. Tests
        // that check a count therefore clear the spy just before the step they measure.
        FSpy = std::make_unique<QSignalSpy>(FTree.get(), &TVirtualTree::OnSelectionChanged);
    }
    // Undoes SetUp in reverse: the spy goes before the tree it listens to, and the base fixture is
    // torn down last.
    void TearDown() override
    {
        FSpy.reset();
        FTree.reset();
        TUiTest::TearDown();
    }
    // Shows the tree with a viewport of that height and lets the deferred relayout run.
    void Show(int AViewportHeight, int AWidth = 300)
    {
        // The two extra pixels are the frame, one above and one below the viewport. The check at
        // the end of this method confirms that the viewport came out at the requested height, on
        // which the tests' row arithmetic rests.
        FTree->resize(AWidth, AViewportHeight + 2);
        FTree->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(FTree.get()));
        Settle();
        ASSERT_EQ(FTree->viewport()->height(), AViewportHeight);
    }
    // The wait runs the event loop for a few milliseconds so that short timers can fire, and the
    // second call handles events still pending after it. Use it after a resize, before reading
    // bars, sizes or painted rows.
    void Settle()
    {
        QTest::qWait(5);
        QCoreApplication::processEvents();
    }
    // Root 0 with 30 children (expanded), root 1 with 5 children (collapsed), root 2 a leaf:
    // rows 0 .. 32.
    void BuildThreeRoots()
    {
        FTree->BeginUpdate();
        FTree->AddColumn(200);
        for (int I = 0; I < 3; ++I)
            FRoots.push_back(FTree->AddNode(nullptr));
        FTree->AddNodes(FRoots[0], 30);
        FTree->AddNodes(FRoots[1], 5);
        FTree->EndUpdate();
        FRoots[0]->SetIsExpanded(true);
        Settle();
        ASSERT_EQ(FTree->RowCount(), 33);
    }
    // Paints the tree once and gives the rows whose cells were asked for.
    std::set<int64_t> PaintedRows()
    {
        // Emptied first for two reasons: earlier paints also filled it, and its keys may be nodes
        // freed since then, which must not reach RowOfNode. The grab paints synchronously and so
        // fills it again through OnGetNodeData. The tree needs at least one column, or no cell is
        // asked for and no row is seen. FAsked stays filled for callers that want the columns.
        FAsked.clear();
        FTree->viewport()->grab();
        std::set<int64_t> Rows;
        for (const auto& [Node, Columns] : FAsked)
            Rows.insert(FTree->RowOfNode(Node));
        return Rows;
    }
    // Reaches an exact top row by scrolling down from row 0, where a row below the window comes to
    // rest on its last line. For a top of 16 in a window of 10 it scrolls to row 25. Coming from
    // further down, the same call could leave another top, hence the first scroll. ATop can be at
    // most the row count less the window, 23 for 33 rows.
    void SetTop(int64_t ATop)
    {
        FTree->ScrollToRow(0);
        if (ATop > 0)
            FTree->ScrollToRow(ATop + FTree->WindowRowCount() - 1);
        ASSERT_EQ(FTree->TopRow(), ATop);
    }

    std::unique_ptr<TVirtualTree> FTree;
    std::unique_ptr<QSignalSpy> FSpy;
    // Borrowed pointers: the tree owns the nodes, so an entry is dead once its node is deleted or
    // the tree is cleared.
    std::vector<TVirtualNode*> FRoots;
    // The columns asked for per node since the last clearing, filled by any paint and not just by
    // the one in PaintedRows.
    std::map<TVirtualNode*, std::set<int32_t>> FAsked;
    std::map<TVirtualNode*, QString> FTexts;
    std::set<TVirtualNode*> FSpans;
};

} // namespace

// The window counts whole rows, the paint also counts a partly visible one, and the bar appears
// when there are more nodes than whole rows. A viewport of 105 with rows of 20 gives 5 whole rows
// and 6 painted ones. With 6 nodes the sixth is cut, so the bar shows; with 5 it does not. Rows of
// 80 in a viewport of 50 still count as a window of 1.
TEST_F(TVirtualTreeTest, WindowOfRows)
{
    struct TCase
    {
        float NodeHeight;
        int ViewportHeight;
        int32_t Nodes;
        int64_t WindowRows;
        size_t PaintedRows;
        bool VerticalBar;
    };
    const TCase Cases[] = {
        {20, 105, 50, 5, 6, true}, {20, 100, 50, 5, 5, true}, {80, 400, 10, 5, 5, true}, {20, 105, 3, 5, 3, false},
        {20, 105, 5, 5, 5, false}, {20, 105, 6, 5, 6, true},  {80, 50, 3, 1, 1, true},
    };
    FTree->AddColumn(200);
    Show(105);
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.NodeHeight) + " in " + std::to_string(Case.ViewportHeight) + ", " +
                     std::to_string(Case.Nodes) + " rows");
        // The tree is reused, so each case replaces the nodes, the row height and the size before
        // it settles. The size has to be settled before the viewport is measured and the rows are
        // counted.
        FTree->ClearNodes();
        FTree->SetNodeHeight(Case.NodeHeight);
        FTree->resize(300, Case.ViewportHeight + 2);
        FTree->AddNodes(nullptr, Case.Nodes);
        Settle();
        ASSERT_EQ(FTree->viewport()->height(), Case.ViewportHeight);
        EXPECT_EQ(FTree->RowHeight(), Case.NodeHeight);
        EXPECT_EQ(FTree->WindowRowCount(), Case.WindowRows);
        EXPECT_EQ(PaintedRows().size(), Case.PaintedRows);
        EXPECT_EQ(FTree->verticalScrollBar()->isVisible(), Case.VerticalBar);
        // Selecting the last row scrolls only when the rows do not all fit.
        FTree->SelectRow(Case.Nodes - 1);
        // For 50 nodes and a window of 5 the top becomes 45; for 3 nodes the difference is
        // negative and the top stays 0. The painted rows are counted before this selection,
        // because from top 45 just rows 45 to 49 are left, five instead of six.
        EXPECT_EQ(FTree->TopRow(), std::max<int64_t>(0, Case.Nodes - Case.WindowRows));
        EXPECT_TRUE(FTree->CheckInvariants());
    }
    // The default height follows the font.
    FTree->SetNodeHeight(TVirtualTree::DefaultNodeHeight());
    // With the fixed height removed, a row is the height of the tree's font plus 4 pixels.
    EXPECT_FLOAT_EQ(FTree->RowHeight(), float(QFontMetricsF(FTree->font()).height() + 4));
}

// Each case sets its own selection and top row but inherits the expansion left by the cases before
// it, so the order of the table matters. Collapsing root 0 takes the tree from 33 rows to 3, and
// expanding root 1 then makes it 8; the later cases count on those numbers.
TEST_F(TVirtualTreeTest, KeyTable)
{
    BuildThreeRoots();
    Show(200); // R = 10, N = 33
    ASSERT_EQ(FTree->WindowRowCount(), 10);
    struct TCase
    {
        const char* Name;
        int64_t Selected;
        int64_t Top;
        Qt::Key Key;
        Qt::KeyboardModifiers Modifiers;
        int64_t NewSelected;
        int64_t NewTop;
        int64_t NewRows;
    };
    // A page is the window's 10 rows, and results are clamped to the tree. Page Up from 25 gives
    // 15, which lies above top 16 and pulls the top to 15. Page Down from 30 would give 40 and
    // stops at 32. With Ctrl the selection stays and the top moves: from 20 a page down would give
    // 30 and stops at 33 - 10 = 23.
    const TCase Cases[] = {
        {"Page Up from 3", 3, 0, Qt::Key_PageUp, Qt::NoModifier, 0, 0, 33},
        {"Page Up from 25", 25, 16, Qt::Key_PageUp, Qt::NoModifier, 15, 15, 33},
        {"Page Up without selection", -1, 5, Qt::Key_PageUp, Qt::NoModifier, -1, 5, 33},
        {"Page Down from N - 3", 30, 23, Qt::Key_PageDown, Qt::NoModifier, 32, 23, 33},
        {"Page Down from 0", 0, 0, Qt::Key_PageDown, Qt::NoModifier, 10, 1, 33},
        {"Up on row 0", 0, 0, Qt::Key_Up, Qt::NoModifier, 0, 0, 33},
        {"Up above the window", 12, 12, Qt::Key_Up, Qt::NoModifier, 11, 11, 33},
        {"Down without selection", -1, 0, Qt::Key_Down, Qt::NoModifier, 0, 0, 33},
        {"Down below the window", 9, 0, Qt::Key_Down, Qt::NoModifier, 10, 1, 33},
        {"Down on the last row", 32, 23, Qt::Key_Down, Qt::NoModifier, 32, 23, 33},
        {"End", 4, 0, Qt::Key_End, Qt::NoModifier, 32, 23, 33},
        {"Home", 30, 23, Qt::Key_Home, Qt::NoModifier, 0, 0, 33},
        {"Ctrl+Page Down", 4, 0, Qt::Key_PageDown, Qt::ControlModifier, 4, 10, 33},
        {"Ctrl+Page Down at the end", 4, 20, Qt::Key_PageDown, Qt::ControlModifier, 4, 23, 33},
        {"Ctrl+Page Up", 4, 20, Qt::Key_PageUp, Qt::ControlModifier, 4, 10, 33},
        {"Ctrl+Down", 4, 0, Qt::Key_Down, Qt::ControlModifier, 4, 1, 33},
        {"Ctrl+Up", 4, 7, Qt::Key_Up, Qt::ControlModifier, 4, 6, 33},
        {"Ctrl+End", 4, 0, Qt::Key_End, Qt::ControlModifier, 4, 23, 33},
        {"Ctrl+Home", 4, 20, Qt::Key_Home, Qt::ControlModifier, 4, 0, 33},
        {"Left on a child selects its parent", 7, 0, Qt::Key_Left, Qt::NoModifier, 0, 0, 33},
        {"Left on an expanded root collapses it", 0, 0, Qt::Key_Left, Qt::NoModifier, 0, 0, 3},
        {"Left on a collapsed root", 1, 0, Qt::Key_Left, Qt::NoModifier, 1, 0, 3},
        {"Right expands", 1, 0, Qt::Key_Right, Qt::NoModifier, 1, 0, 8},
        {"Right on an expanded node selects its first child", 1, 0, Qt::Key_Right, Qt::NoModifier, 2, 0, 8},
        {"Right on a leaf", 2, 0, Qt::Key_Right, Qt::NoModifier, 2, 0, 8},
        {"Alt is ignored", 2, 0, Qt::Key_Down, Qt::AltModifier, 2, 0, 8},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Selecting comes before setting the top because it scrolls the row into view. In the
        // other order a case such as selection 4 with top 20 could not be set up.
        FTree->SelectRow(Case.Selected);
        SetTop(Case.Top);
        ASSERT_EQ(FTree->SelectedRow(), Case.Selected);
        // Drops the signal that selecting the starting row may have sent, so that the count below
        // belongs to the key alone.
        FSpy->clear();
        QTest::keyClick(FTree.get(), Case.Key, Case.Modifiers);
        EXPECT_EQ(FTree->SelectedRow(), Case.NewSelected);
        EXPECT_EQ(FTree->TopRow(), Case.NewTop);
        EXPECT_EQ(FTree->RowCount(), Case.NewRows);
        // One signal when the selected row changes and none when it stays, even if the key
        // scrolled the tree or collapsed a node.
        EXPECT_EQ(FSpy->count(), Case.NewSelected != Case.Selected ? 1 : 0);
        EXPECT_TRUE(FTree->CheckInvariants());
    }
}

TEST_F(TVirtualTreeTest, ScrollBarButtonsAndAKeyThatPumps)
{
    BuildThreeRoots();
    Show(200);
    QScrollBar* Bar = FTree->verticalScrollBar();
    ASSERT_TRUE(Bar->isVisible());
    // Both buttons stay where they are while the bar scrolls, so their rectangles can be taken
    // once. The check below guards against a style that draws no such buttons, where the clicks
    // would have nothing to hit.
    const QRect Down = ScrollBarPart(Bar, QStyle::SC_ScrollBarAddLine);
    const QRect Up = ScrollBarPart(Bar, QStyle::SC_ScrollBarSubLine);
    ASSERT_TRUE(Down.isValid() && Up.isValid());
    SetTop(5);
    SendClick(Bar, Down.center());
    EXPECT_EQ(FTree->TopRow(), 6);
    SendClick(Bar, Up.center());
    SendClick(Bar, Up.center());
    EXPECT_EQ(FTree->TopRow(), 4);

    // A key handled while a callback handles the next key does not run twice.
    FTree->SelectRow(3);
    int Calls = 0;
    // The outer key moves the selection from 3 to 4 and the signal arrives while that key is still
    // being handled. The handler then sends a second Down, which must be dropped: if it were
    // handled, the selection would end on 5 with two calls. Sending it on the first call alone
    // keeps a failure from recursing.
    QObject::connect(FTree.get(), &TVirtualTree::OnSelectionChanged, [&] {
        if (++Calls == 1)
            QTest::keyClick(FTree.get(), Qt::Key_Down);
    });
    QTest::keyClick(FTree.get(), Qt::Key_Down);
    EXPECT_EQ(FTree->SelectedRow(), 4);
    EXPECT_EQ(Calls, 1);
}

// The cases run on one tree, and each starts from the selection and expansion the previous one
// left. That is why the ignored Alt press still expects row 1, which the case before it selected.
TEST_F(TVirtualTreeTest, PressesAndDoubleClicks)
{
    BuildThreeRoots();
    Show(200);
    struct TCase
    {
        const char* Name;
        int64_t Row;
        double X;
        bool Double;
        Qt::KeyboardModifiers Modifiers;
        int64_t NewSelected;
        bool Root0Expanded;
    };
    // Row 0 is root 0 (expanded, 30 children), row 1 its first child (a leaf).
    const TCase Cases[] = {
        {"glyph zone collapses without selecting", 0, 8, false, Qt::NoModifier, -1, false},
        {"glyph zone expands again", 0, 16, false, Qt::NoModifier, -1, true},
        {"text of a parent selects it", 0, 40, false, Qt::NoModifier, 0, true},
        {"glyph zone of a leaf selects it", 1, 4, false, Qt::NoModifier, 1, true},
        {"Alt press is ignored", 2, 40, false, Qt::AltModifier, 1, true},
        {"double click on the selected parent toggles it", 0, 40, true, Qt::NoModifier, 0, false},
        {"and back", 0, 40, true, Qt::NoModifier, 0, true},
        {"below the rows", 40, 40, false, Qt::NoModifier, 0, true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The vertical middle of the row, which holds while the top row is 0. Row 40 gives y =
        // 810, below the end of the 33 rows at 660, so that press must leave the selection alone.
        const QPointF Point(Case.X, Case.Row * 20 + 10);
        if (Case.Double)
            SendDoubleClick(FTree->viewport(), Point.toPoint());
        else
            SendClick(FTree->viewport(), Point.toPoint(), Qt::LeftButton, Case.Modifiers);
        EXPECT_EQ(FTree->SelectedRow(), Case.NewSelected);
        EXPECT_EQ(FRoots[0]->IsExpanded(), Case.Root0Expanded);
    }
}

TEST_F(TVirtualTreeTest, SelectionAcrossExpandingAndCollapsing)
{
    BuildThreeRoots();
    Show(200);
    // Child 24 sits on row 25 because the root takes row 0. Selecting it scrolls just far enough
    // to put it last in the window of 10, so the top is 16.
    TVirtualNode* Child = FRoots[0]->Children()[24];
    FTree->SetSelectedNode(Child);
    ASSERT_EQ(FTree->SelectedRow(), 25);
    ASSERT_EQ(FTree->TopRow(), 16);

    // A node above that collapses and expands keeps the same node selected on its new row.
    FRoots[1]->SetIsExpanded(true);
    TVirtualNode* Inner = FRoots[1]->Children()[3];
    // Root 1 is on row 31 and its children on 32 to 36, so child 3 is on row 35. Collapsing root 0
    // takes 30 rows away above it and leaves it on row 5.
    FTree->SetSelectedNode(Inner);
    const int64_t InnerRow = FTree->SelectedRow();
    ASSERT_EQ(InnerRow, 35);
    FSpy->clear();
    FRoots[0]->SetIsExpanded(false);
    EXPECT_EQ(FTree->SelectedNode(), Inner);
    EXPECT_EQ(FTree->SelectedRow(), 5);
    FRoots[0]->SetIsExpanded(true);
    EXPECT_EQ(FTree->SelectedNode(), Inner);
    EXPECT_EQ(FTree->SelectedRow(), InnerRow);
    // The signal reports a change of row, not of node: the same node stays selected, yet going
    // from 35 to 5 and back sends it twice.
    EXPECT_EQ(FSpy->count(), 2) << "the row changed twice";

    // Collapsing the selected node's parent clears the selection and scrolls to the top, once.
    FTree->SetSelectedNode(Child);
    // Without a top above 0 here, the later check that the collapse scrolls to the top would prove
    // nothing.
    ASSERT_GT(FTree->TopRow(), 0);
    FSpy->clear();
    FRoots[0]->SetIsExpanded(false);
    EXPECT_EQ(FTree->SelectedRow(), -1);
    EXPECT_EQ(FTree->SelectedNode(), nullptr);
    EXPECT_EQ(FTree->TopRow(), 0);
    EXPECT_EQ(FSpy->count(), 1);
    // A hidden node cannot be selected.
    FTree->SetSelectedNode(Child);
    EXPECT_EQ(FTree->SelectedRow(), -1);
    // Inside an update the selection changes silently.
    FSpy->clear();
    // The count is read after the update has closed, so the test also shows that closing it does
    // not send the signal late.
    FTree->BeginUpdate();
    FTree->SelectRow(2);
    FTree->EndUpdate();
    EXPECT_EQ(FTree->SelectedRow(), 2);
    EXPECT_EQ(FSpy->count(), 0);
}

// The cases build on each other. The rows go from 33 to 32 with the deleted leaf, back to 33 with
// a child of the expanded root, and to 37 once four grandchildren show. Deleting root 0 then
// removes 35 rows, itself, 30 children and 4 grandchildren, and leaves 2. From there on FRoots[0]
// is dead, so a new case that uses it belongs before that one.
TEST_F(TVirtualTreeTest, NodesAddedAndDeleted)
{
    BuildThreeRoots();
    Show(200);
    struct TCase
    {
        const char* Name;
        // Runs inside the loop, not when the table is built, so an expression such as the root's
        // third child is looked up in the tree as the earlier cases left it.
        std::function<void()> Change;
        int64_t Rows;
        int32_t RootCount;
    };
    const TCase Cases[] = {
        {"a leaf in the middle", [&] { FRoots[0]->Children()[10]->Delete(); }, 32, 3},
        {"a child under a collapsed node", [&] { FTree->AddNode(FRoots[1]); }, 32, 3},
        {"a child under an expanded node", [&] { FTree->AddNode(FRoots[0]); }, 33, 3},
        {"grandchildren", [&] { FTree->AddNodes(FRoots[0]->Children()[2], 4); }, 33, 3},
        {"expanding them", [&] { FRoots[0]->Children()[2]->SetIsExpanded(true); }, 37, 3},
        {"a subtree", [&] { FRoots[0]->Delete(); }, 2, 2},
        {"no count", [&] { FTree->AddNodes(nullptr, 0); }, 2, 2},
        {"a negative count", [&] { FTree->AddNodes(nullptr, -5); }, 2, 2},
        {"everything", [&] { FTree->ClearNodes(); }, 0, 0},
        {"a root again", [&] { FTree->AddNode(nullptr); }, 1, 1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Case.Change();
        EXPECT_EQ(FTree->RowCount(), Case.Rows);
        EXPECT_EQ(FTree->RootNodeCount(), Case.RootCount);
        EXPECT_TRUE(FTree->CheckInvariants());
        // Positions must stay gapless after a deletion from the middle, because siblings behind
        // the deleted node move up by one. This walk covers roots and their children; for the
        // grandchildren the test relies on CheckInvariants.
        for (int32_t I = 0; I < FTree->RootNodeCount(); ++I) {
            TVirtualNode* Root = FTree->RootNodes()[size_t(I)];
            EXPECT_EQ(Root->GetIndex(), I);
            EXPECT_EQ(Root->ParentNode(), nullptr);
            EXPECT_EQ(Root->GetLevel(), 0);
            for (int32_t J = 0; J < Root->GetChildCount(); ++J) {
                EXPECT_EQ(Root->Children()[size_t(J)]->GetIndex(), J);
                EXPECT_EQ(Root->Children()[size_t(J)]->ParentNode(), Root);
                EXPECT_EQ(Root->Children()[size_t(J)]->GetLevel(), 1);
            }
        }
    }
    EXPECT_EQ(FTree->FirstChild(), FTree->RootNodes()[0]);
    FTree->ClearNodes();
    EXPECT_EQ(FTree->FirstChild(), nullptr);
    EXPECT_EQ(FTree->SurfaceRect(), QRectF());
    EXPECT_EQ(FTree->RowAtPoint(QPointF(5, 5)), -1);
}

TEST_F(TVirtualTreeTest, SpanCellsAndCutTexts)
{
    FTree->BeginUpdate();
    FTree->AddColumn(80);
    FTree->AddColumn(80);
    FTree->AddColumn(80);
    TVirtualNode* Spanning = FTree->AddNode(nullptr);
    TVirtualNode* Plain = FTree->AddNode(nullptr);
    TVirtualNode* Short = FTree->AddNode(nullptr);
    FTree->EndUpdate();
    const QString Long = QStringLiteral("A rather long name of a structure");
    FTexts[Spanning] = Long;
    FTexts[Plain] = Long;
    FTexts[Short] = QStringLiteral("ab");
    FSpans.insert(Spanning);
    // A width of 280 leaves 278 for the viewport, more than the three columns' 240, so the columns
    // fit without a horizontal bar.
    Show(200, 280);
    // Preconditions on the font: the text must be wider than one cell less the 16 pixels of the
    // glyph (64) and narrower than the whole row less the same (224). Just then is it cut in the
    // plain row and whole in the spanning one.
    ASSERT_GT(FTree->TextLayout().TextWidth(Long), 80 - 16);
    ASSERT_LT(FTree->TextLayout().TextWidth(Long), 240 - 16);
    // Called for its paint, which fills FAsked for the next two checks; the returned rows are not
    // needed.
    PaintedRows();
    EXPECT_EQ(FAsked[Spanning], (std::set<int32_t>{0})) << "a span cell asks no further column";
    EXPECT_EQ(FAsked[Plain], (std::set<int32_t>{0, 1, 2}));

    struct TCase
    {
        const char* Name;
        int64_t Row;
        QString Hint;
    };
    const TCase Cases[] = {
        {"a span cell wide enough", 0, QString()},
        {"a cut cell", 1, Long},
        {"a short text", 2, QString()},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const QPoint Point(40, int(Case.Row) * 20 + 10);
        EXPECT_EQ(FTree->CellHintAt(Point), Case.Hint);
        QHelpEvent Help(QEvent::ToolTip, Point, FTree->viewport()->mapToGlobal(Point));
        QApplication::sendEvent(FTree->viewport(), &Help);
        if (Case.Hint.isEmpty()) {
            QCoreApplication::processEvents();
            EXPECT_FALSE(QToolTip::isVisible());
        } else {
            EXPECT_TRUE(WaitUntil([] { return QToolTip::isVisible(); }));
            EXPECT_EQ(QToolTip::text(), Case.Hint);
        }
        // A tool-tip goes after a short delay.
        QToolTip::hideText();
        // Waiting matters for the case that follows: the short text expects no tool-tip, and one
        // still fading from the cut cell would fail it.
        ASSERT_TRUE(WaitUntil([] { return !QToolTip::isVisible(); }));
    }
}

// With autosize the second column gets what the first leaves of the viewport: 298 - 100 = 198 at a
// width of 300. At a width of 200 the first column's 400 leaves less than nothing, so the second
// is 0, and still no horizontal bar appears. Without autosize the same widths do bring up the bar.
TEST_F(TVirtualTreeTest, LastColumnTakesTheRest)
{
    struct TCase
    {
        bool Autosize;
        int Width;
        float FirstColumn;
        bool HorizontalBar;
    };
    const TCase Cases[] = {
        {true, 300, 100, false},  {true, 500, 100, false}, {true, 200, 400, false},
        {false, 300, 100, false}, {false, 200, 400, true},
    };
    FTree->AddNodes(nullptr, 3);
    Show(200);
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Autosize) + " " + std::to_string(Case.Width));
        FTree->SetAutosizeLastCol(Case.Autosize);
        FTree->BeginUpdate();
        FTree->DeleteColumns();
        FTree->AddColumn(Case.FirstColumn);
        // Added with width 0, so a larger width read back later can come from the autosize alone.
        FTree->AddColumn(0);
        FTree->EndUpdate();
        FTree->resize(Case.Width, 202);
        Settle();
        EXPECT_EQ(FTree->horizontalScrollBar()->isVisible(), Case.HorizontalBar);
        if (Case.Autosize)
            EXPECT_FLOAT_EQ(FTree->ColumnWidth(1), std::max(0.f, FTree->viewport()->width() - Case.FirstColumn));
        else
            EXPECT_FLOAT_EQ(FTree->ColumnWidth(1), 0);
    }
}

TEST_F(TVirtualTreeTest, PaintedColours)
{
    BuildThreeRoots();
    FTree->SetAutosizeLastCol(true);
    Show(200);
    FTree->SelectRow(3);
    struct TCase
    {
        const char* Name;
        bool Focused;
        QPoint Point;
        QRgb Color;
    };
    // Row 3 is selected and covers y 60 to 79; a row's line is its last pixel, so 19 belongs to
    // row 0, 59 to row 2 and 199 to row 9. The lines at 59 and 79 touch the selection and must be
    // missing. At x = 100 neither a glyph nor text gets in the way, as these nodes have no texts.
    const TCase Cases[] = {
        {"selection with the focus", true, {100, 70}, TVirtualTree::cSelectColor},
        {"selection without the focus", false, {100, 70}, TVirtualTree::cSelectUnfocusedColor},
        {"row line", false, {100, 19}, TVirtualTree::cRowLineColor},
        {"no line above the selection", false, {100, 59}, TVirtualTree::cBackgroundColor},
        {"no line under the selection", false, {100, 79}, TVirtualTree::cSelectUnfocusedColor},
        {"row ground", false, {100, 10}, TVirtualTree::cBackgroundColor},
        {"line of the last row in the window", false, {100, 19 + 20 * 9}, TVirtualTree::cRowLineColor},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        if (Case.Focused) {
            // Activation and focus depend on the window system and may arrive later, so the test
            // waits for the state before it takes the picture.
            FTree->activateWindow();
            FTree->setFocus();
            ASSERT_TRUE(WaitUntil([&] { return FTree->IsFocused(); }));
        } else {
            FTree->clearFocus();
            ASSERT_TRUE(WaitUntil([&] { return !FTree->IsFocused(); }));
        }
        const QImage Picture = FTree->viewport()->grab().toImage();
        // The names hold red, green and blue without alpha, so opaque and translucent forms of a
        // colour would compare equal here.
        EXPECT_EQ(QColor(Picture.pixel(Case.Point)).name(), QColor::fromRgba(Case.Color).name());
    }
    // The glyphs of an expanded and a collapsed node, and none on a leaf.
    const QImage Picture = FTree->viewport()->grab().toImage();
    // Counts the dark pixels in the 16-pixel glyph zone of a root's row, leaving out the row's
    // last line. The limit of 200 lies between the glyph colours, with greys of 27 and 139, and
    // the grounds: white is 255 and the lighter selection colours are 225 and 217.
    const auto DarkPixels = [&](int ARow) {
        int Count = 0;
        for (int Y = ARow * 20; Y < ARow * 20 + 19; ++Y)
            for (int X = 0; X < 16; ++X)
                Count += qGray(Picture.pixel(X, Y)) < 200 ? 1 : 0;
        return Count;
    };
    EXPECT_GT(DarkPixels(0), 3) << "expanded root";
    EXPECT_EQ(DarkPixels(1), 0) << "leaf";
    // The frame.
    const QImage Whole = FTree->grab().toImage();
    EXPECT_EQ(QColor(Whole.pixel(0, 50)).name(), QColor::fromRgba(TVirtualTree::cBorderColor).name());
    FTree->SetShowBorder(false);
    Settle();
    EXPECT_EQ(FTree->viewport()->geometry().topLeft(), QPoint(0, 0));
}

// The root is row 0, its children are rows 1 to 1000000 and Other is row 1000001, which makes N =
// 1000002 while Other's three children are hidden. With a window of 20 the last top row is 999982.
TEST_F(TVirtualTreeTest, AMillionChildrenUnderOneRoot)
{
    constexpr int64_t cChildren = 1000000;
    FTree->AddColumn(200);
    TVirtualNode* Root = FTree->AddNode(nullptr);
    TVirtualNode* Other = FTree->AddNode(nullptr);
    FTree->AddNodes(Other, 3);
    FTree->AddNodes(Root, cChildren);
    Root->SetIsExpanded(true);
    Show(400); // R = 20
    const int64_t N = cChildren + 2;
    ASSERT_EQ(FTree->RowCount(), N);
    const int64_t R = FTree->WindowRowCount();
    ASSERT_EQ(R, 20);
    TVirtualNode* Last = Root->Children()[cChildren - 1];
    EXPECT_EQ(Last->GetIndex(), cChildren - 1);
    EXPECT_EQ(FTree->RowOfNode(Last), cChildren);

    // Ctrl+End shows the last row at the bottom of the window.
    QTest::keyClick(FTree.get(), Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(FTree->TopRow(), N - R);
    EXPECT_EQ(FTree->NodeAtRow(FTree->TopRow() + R - 1), Other);
    EXPECT_EQ(FTree->verticalScrollBar()->value(), FTree->verticalScrollBar()->maximum());
    EXPECT_EQ(PaintedRows().count(N - 1), 1u);
    // The bottom edge of the last row, measured from the top of the window: 20 rows of 20 pixels
    // are exactly the viewport's 400, so the row is whole and not cut.
    EXPECT_LE((FTree->RowOfNode(Other) - FTree->TopRow() + 1) * 20, FTree->viewport()->height());

    // Dragging the bar's slider to the end reaches the end too.
    FTree->ScrollToRow(0);
    ASSERT_EQ(FTree->TopRow(), 0);
    QScrollBar* Bar = FTree->verticalScrollBar();
    // The bar has at most 10000 units for some 999982 top rows, so one unit stands for about 100
    // rows. The exact last row can therefore not come from a fixed step per unit; the bar's
    // maximum has to land on N - R itself.
    ASSERT_LE(Bar->maximum(), TVirtualTree::cMaxScrollRange);
    const QRect Slider = ScrollBarPart(Bar, QStyle::SC_ScrollBarSlider);
    Drag(Bar, Slider.center(), QPointF(Slider.center().x(), Bar->height() + 50));
    EXPECT_EQ(Bar->value(), Bar->maximum());
    EXPECT_EQ(FTree->TopRow(), N - R);
    // And back to the start.
    const QRect Back = ScrollBarPart(Bar, QStyle::SC_ScrollBarSlider);
    Drag(Bar, Back.center(), QPointF(Back.center().x(), -50));
    EXPECT_EQ(FTree->TopRow(), 0);

    // A selected child stays selected while the node above it collapses and expands again.
    TVirtualNode* Middle = Root->Children()[500000];
    FTree->SetSelectedNode(Middle);
    EXPECT_EQ(FTree->SelectedRow(), 500001);
    Other->SetIsExpanded(true);
    // Other is now expanded as well. Collapsing Root hides the selected last child and so clears
    // the selection, while Root itself, selected next, keeps row 0 through collapsing and
    // expanding.
    FTree->SetSelectedNode(Root->Children()[cChildren - 1]);
    Root->SetIsExpanded(false);
    EXPECT_EQ(FTree->SelectedRow(), -1);
    FTree->SetSelectedNode(Root);
    Root->SetIsExpanded(true);
    EXPECT_EQ(FTree->SelectedNode(), Root);
    Root->SetIsExpanded(false);
    Root->SetIsExpanded(true);
    EXPECT_EQ(FTree->SelectedNode(), Root);
    FTree->SetSelectedNode(Middle);
    // Other lies below Middle, so its three rows come and go without moving the selected row. It
    // ends expanded, which accounts for the N + 3 rows checked below.
    Other->SetIsExpanded(false);
    EXPECT_EQ(FTree->SelectedNode(), Middle);
    Other->SetIsExpanded(true);
    EXPECT_EQ(FTree->SelectedNode(), Middle);
    EXPECT_EQ(FTree->RowCount(), N + 3);
    EXPECT_TRUE(FTree->CheckInvariants());
}

TEST_F(TVirtualTreeTest, ChildrenAddedWhenANodeFirstOpens)
{
    FTree->BeginUpdate();
    FTree->AddColumn(200);
    TVirtualNode* Lazy = FTree->AddNode(nullptr);
    TVirtualNode* Empty = FTree->AddNode(nullptr);
    Lazy->SetChildrenToCome(true);
    Empty->SetChildrenToCome(true);
    FTree->EndUpdate();
    int Calls = 0;
    // Called when a marked node opens, with the mark already cleared, and before the key handling
    // returns. Adding children here is allowed; Empty is left without any to cover an owner that
    // has nothing to add.
    FTree->OnExpanding = [&](TVirtualNode* ANode) {
        ++Calls;
        EXPECT_FALSE(ANode->ChildrenToCome());
        if (ANode == Lazy)
            FTree->AddNodes(ANode, 1000);
    };
    Show(200);
    EXPECT_EQ(FTree->RowCount(), 2);
    EXPECT_TRUE(Lazy->HasChildren());
    EXPECT_EQ(Lazy->ChildCount(), 0) << "nothing before the node opens";

    // The Right key opens the selected node; its children arrive then, once.
    FTree->SelectRow(0);
    QTest::keyClick(FTree.get(), Qt::Key_Right);
    EXPECT_EQ(Calls, 1);
    EXPECT_EQ(Lazy->ChildCount(), 1000);
    // The two roots plus the 1000 children that arrived while the node was opening, so the rows
    // were counted after the callback had run.
    EXPECT_EQ(FTree->RowCount(), 1002);
    Lazy->SetIsExpanded(false);
    Lazy->SetIsExpanded(true);
    // The mark was cleared by the first opening, so closing and opening again asks the owner for
    // nothing and the 1000 children are not added twice.
    EXPECT_EQ(Calls, 1);
    EXPECT_TRUE(FTree->CheckInvariants());

    // A node whose owner adds nothing opens empty; Right on it again does nothing.
    Lazy->SetIsExpanded(false);
    // Collapsing Lazy brings Empty back to row 1; while it was open, row 1 was its first child.
    FTree->SelectRow(1);
    QTest::keyClick(FTree.get(), Qt::Key_Right);
    EXPECT_EQ(Calls, 2);
    EXPECT_TRUE(Empty->IsExpanded());
    EXPECT_FALSE(Empty->HasChildren());
    // Empty is expanded but has no first child to move to, so the selection must stay on row 1 and
    // the row count at 2.
    QTest::keyClick(FTree.get(), Qt::Key_Right);
    EXPECT_EQ(FTree->SelectedRow(), 1);
    EXPECT_EQ(FTree->RowCount(), 2);
    EXPECT_TRUE(FTree->CheckInvariants());
}
