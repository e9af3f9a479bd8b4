// The memory a virtual tree takes per node: the peak resident bytes that a million children under
// one root add, made, expanded, scrolled to the end and painted.
#include "uVirtualTree.h"

#include <QApplication>
#include <QKeyEvent>

#include <cstdio>
#include <sys/resource.h>

namespace {

constexpr int cChildren = 1000000;

int64_t PeakResidentBytes()
{
    struct rusage Usage
    {};
    getrusage(RUSAGE_SELF, &Usage);
    return static_cast<int64_t>(Usage.ru_maxrss) * 1024;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication Application(argc, argv);

    TVirtualTree Tree;
    Tree.AddColumn(300);
    Tree.SetNodeHeight(20);
    Tree.OnGetNodeData = [](TVirtualNode* ANode, int32_t, bool, QString& AText, bool&, QRgb&) {
        AText = QStringLiteral("Row %1").arg(ANode->GetIndex());
    };
    Tree.resize(320, 600);
    Tree.show();
    // Everything but the nodes is in place before the first figure: a painted tree with one row.
    Tree.AddNode(nullptr);
    QCoreApplication::processEvents();
    Tree.viewport()->repaint();
    Tree.ClearNodes();
    QCoreApplication::processEvents();
    const int64_t Before = PeakResidentBytes();

    TVirtualNode* Root = Tree.AddNode(nullptr);
    Tree.AddNodes(Root, cChildren);
    Root->SetIsExpanded(true);
    QKeyEvent End(QEvent::KeyPress, Qt::Key_End, Qt::ControlModifier);
    QApplication::sendEvent(&Tree, &End);
    Tree.viewport()->repaint();
    QCoreApplication::processEvents();
    const int64_t After = PeakResidentBytes();
    if (Tree.RowCount() != int64_t(cChildren) + 1 || Tree.TopRow() != Tree.RowCount() - Tree.WindowRowCount()) {
        std::fprintf(stderr, "virtual-tree-bytes-per-node: the tree did not reach its last row\n");
        return 1;
    }
    std::printf("virtual-tree-node-size: %zu bytes (one node object)\n", sizeof(TVirtualNode));
    std::printf("virtual-tree-bytes-per-node: %.1f bytes (target <= 64)\n",
                static_cast<double>(After - Before) / cChildren);
    return 0;
}
