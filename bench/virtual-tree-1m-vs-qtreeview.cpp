// A million children under one root, made, expanded, scrolled to the end with Ctrl+End and
// painted in the virtual tree, against a QTreeView over a lazy model with the same rows expanded,
// scrolled to the end and painted, in the same run, alternating, best of several. The ratio is
// ours over theirs for the time (lower is better).
#include "uVirtualTree.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTreeView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

namespace {

constexpr int cChildren = 1000000;
constexpr int cRuns = 5;

// One root with cChildren children whose texts are made when asked.
class TLazyModel : public QAbstractItemModel
{
public:
    // The internal id holds the level: 0 for the root, 1 for its children. With the row kept in
    // the index itself, no node has to be stored for any of the million rows.
    QModelIndex index(int ARow, int AColumn, const QModelIndex& AParent) const override
    {
        if (AColumn != 0)
            return {};
        if (!AParent.isValid())
            return ARow == 0 ? createIndex(0, 0, quintptr(0)) : QModelIndex();
        if (AParent.internalId() == 0 && ARow >= 0 && ARow < cChildren)
            return createIndex(ARow, 0, quintptr(1));
        return {};
    }
    // Must agree with index(): a child of any row leads back to the root's index, and the root to
    // an invalid one, which ends the climb.
    QModelIndex parent(const QModelIndex& AChild) const override
    {
        return AChild.isValid() && AChild.internalId() == 1 ? createIndex(0, 0, quintptr(0)) : QModelIndex();
    }
    // The invalid index stands for the invisible top, which has one row. The root reports
    // cChildren and a child 0, so the view finds no third level.
    int rowCount(const QModelIndex& AParent) const override
    {
        if (!AParent.isValid())
            return 1;
        return AParent.internalId() == 0 ? cChildren : 0;
    }
    int columnCount(const QModelIndex&) const override { return 1; }
    // Builds the text on each request, so only the rows the view asks about cost anything.
    QVariant data(const QModelIndex& AIndex, int ARole) const override
    {
        if (ARole != Qt::DisplayRole || !AIndex.isValid())
            return {};
        return AIndex.internalId() == 0 ? QStringLiteral("Root") : QStringLiteral("Row %1").arg(AIndex.row());
    }
};

double Milliseconds(std::chrono::steady_clock::time_point AStart)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - AStart).count();
}

// -1 when the tree did not end with its last row at the bottom of the window.
double RunVirtualTree(TVirtualTree& ATree)
{
    // Emptying the tree and handling the events left from the former round happen before the clock
    // starts.
    ATree.ClearNodes();
    QCoreApplication::processEvents();
    const auto Start = std::chrono::steady_clock::now();
    TVirtualNode* Root = ATree.AddNode(nullptr);
    ATree.AddNodes(Root, cChildren);
    Root->SetIsExpanded(true);
    QKeyEvent End(QEvent::KeyPress, Qt::Key_End, Qt::ControlModifier);
    // sendEvent delivers the key at once, so the scroll is done before the repaint. It does not
    // take ownership, which is why the event can live on the stack.
    QApplication::sendEvent(&ATree, &End);
    // repaint() paints immediately, whereas update() would only queue the painting and leave it
    // out of the time.
    ATree.viewport()->repaint();
    const double Result = Milliseconds(Start);
    // The root counts as a row too, making 1,000,001. With a window of 30 rows the top row must
    // then be 999,971.
    const int64_t Rows = int64_t(cChildren) + 1;
    return ATree.TopRow() == Rows - ATree.WindowRowCount() ? Result : -1;
}

double RunTreeView(QTreeView& AView)
{
    AView.setModel(nullptr);
    QCoreApplication::processEvents();
    // A new model each round keeps the view from reusing anything tied to the last one. It is made
    // before the clock starts, as it holds no rows.
    auto Model = std::make_unique<TLazyModel>();
    const auto Start = std::chrono::steady_clock::now();
    AView.setModel(Model.get());
    AView.expand(Model->index(0, 0, QModelIndex()));
    AView.scrollToBottom();
    AView.viewport()->repaint();
    const double Result = Milliseconds(Start);
    // A maximum above 0 is required as well, because a scroll bar with no range would pass the
    // first test even if the root had not expanded.
    const bool AtEnd = AView.verticalScrollBar()->value() == AView.verticalScrollBar()->maximum() &&
                       AView.verticalScrollBar()->maximum() > 0;
    // The view does not own the model, so it lets go of it before the model is destroyed on
    // return.
    AView.setModel(nullptr);
    return AtEnd ? Result : -1;
}

} // namespace

int main(int argc, char** argv)
{
    // Has to come before the QApplication, which picks its platform when constructed. A value
    // already set by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication Application(argc, argv);

    TVirtualTree Tree;
    Tree.AddColumn(300);
    Tree.SetNodeHeight(20);
    // Gives the same texts as TLazyModel, so both views draw equal rows; the node without a parent
    // is the root.
    Tree.OnGetNodeData = [](TVirtualNode* ANode, int32_t, bool, QString& AText, bool&, QRgb&) {
        AText = ANode->ParentNode() ? QStringLiteral("Row %1").arg(ANode->GetIndex()) : QStringLiteral("Root");
    };
    Tree.resize(320, 600);
    Tree.show();
    QTreeView View;
    // Lets the view take one row's height for all rows instead of measuring each, as the virtual
    // tree has a fixed height too.
    View.setUniformRowHeights(true);
    View.setHeaderHidden(true);
    View.resize(320, 600);
    View.show();
    // Handles the events from showing both windows now, so that they do not fall into the first
    // round.
    QCoreApplication::processEvents();

    double BestOurs = 1e300;
    double BestTheirs = 1e300;
    for (int Run = 0; Run < cRuns; ++Run) {
        const double Ours = RunVirtualTree(Tree);
        const double Theirs = RunTreeView(View);
        // A view that did not reach its end returns -1, which would win the minimum below, so the
        // whole run stops here.
        if (Ours < 0 || Theirs < 0) {
            std::fprintf(stderr, "virtual-tree-1m-vs-qtreeview: a view did not reach its last row\n");
            return 1;
        }
        BestOurs = std::min(BestOurs, Ours);
        BestTheirs = std::min(BestTheirs, Theirs);
    }
    std::printf("virtual-tree-1m-ms: %.1f ms (AddNodes of %d under one root, expand, Ctrl+End, paint; best of %d)\n",
                BestOurs, cChildren, cRuns);
    std::printf("qtreeview-1m-ms: %.1f ms (lazy model, expand, scrollToBottom, paint; best of %d)\n", BestTheirs,
                cRuns);
    std::printf("virtual-tree-1m-vs-qtreeview: %.2f ratio (target <= 1.0)\n", BestOurs / BestTheirs);
    return 0;
}
