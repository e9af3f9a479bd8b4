// The details view with 1,000,000 items in three columns over a fake owner, scrolled 200 times to
// places across the list with a repaint after each, against a QTableView over a model of the same
// texts in a window of the same size, in the same run, alternating, best of several. The ratio is
// ours over theirs for the time (lower is better).
#include "file-view-owner.h"
#include "uDetailView.h"
#include "uFileView.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int32_t cCount = 1000000;
constexpr int cSteps = 200;
constexpr int cRuns = 4;
constexpr int cWidth = 900;
constexpr int cHeight = 700;

// The three texts of an item as the owner answers them: its name, its size and its kind.
std::string OwnerText(const TFakeOwner& AOwner, int32_t ATag, int32_t AColumn)
{
    if (ATag < 0 || ATag >= cCount)
        return {};
    switch (AColumn) {
    case 0:
        return AOwner.Names[static_cast<size_t>(ATag)];
    case 1:
        return FormatNumber(int64_t(ATag) * 7919 % 100000000) + " B";
    default:
        return AOwner.Folders[static_cast<size_t>(ATag)] ? "File folder" : "Document";
    }
}

class TOwnerModel : public QAbstractTableModel
{
public:
    explicit TOwnerModel(const TFakeOwner& AOwner) : FOwner(AOwner) {}
    int rowCount(const QModelIndex& AParent) const override { return AParent.isValid() ? 0 : cCount; }
    int columnCount(const QModelIndex& AParent) const override { return AParent.isValid() ? 0 : 3; }
    QVariant data(const QModelIndex& AIndex, int ARole) const override
    {
        if (ARole != Qt::DisplayRole || !AIndex.isValid())
            return {};
        return QString::fromStdString(OwnerText(FOwner, AIndex.row(), AIndex.column()));
    }

private:
    const TFakeOwner& FOwner;
};

// The row shown at the top for each step: jumps across the whole list.
int32_t StepRow(int AStep, int32_t AMaxTop)
{
    return static_cast<int32_t>((int64_t(AStep) * 4999 + int64_t(AStep) * AStep * 7) % (int64_t(AMaxTop) + 1));
}

double RunOurs(TDetailView& AView)
{
    const int32_t MaxTop = static_cast<int32_t>(AView.MaxScrollY() / TDetailView::cRowHeight);
    const auto Start = std::chrono::steady_clock::now();
    for (int Step = 0; Step < cSteps; ++Step) {
        AView.SetScrollPosition(QPointF(0, double(StepRow(Step, MaxTop)) * TDetailView::cRowHeight));
        AView.viewport()->repaint();
    }
    return MillisecondsSince(Start);
}

double RunTheirs(QTableView& AView)
{
    QScrollBar* Bar = AView.verticalScrollBar();
    const auto Start = std::chrono::steady_clock::now();
    for (int Step = 0; Step < cSteps; ++Step) {
        Bar->setValue(StepRow(Step, Bar->maximum()));
        AView.viewport()->repaint();
    }
    return MillisecondsSince(Start);
}

} // namespace

int main(int argc, char** argv)
{
    UseOffscreenPlatform();
    QApplication Application(argc, argv);
    TDetailView::SetScrollAnimation(false);
    const TFakeOwner Owner(cCount);

    TFileView Files;
    Files.resize(cWidth, cHeight);
    Files.SetShowGroups(false);
    Files.OnGetData = [&Owner](int32_t ATag, int32_t AColumn, bool&) { return OwnerText(Owner, ATag, AColumn); };
    Files.AddColumn(300, Qt::AlignLeft, "Name");
    Files.AddColumn(150, Qt::AlignRight, "Size");
    Files.AddColumn(150, Qt::AlignLeft, "Type");
    Files.AddItems(Owner.Tags(cCount), 1);
    Files.show();
    auto* Details = dynamic_cast<TDetailView*>(Files.DetailView);

    TOwnerModel Model(Owner);
    QTableView Table;
    Table.resize(cWidth, cHeight);
    Table.verticalHeader()->hide();
    Table.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    Table.verticalHeader()->setDefaultSectionSize(TDetailView::cRowHeight);
    Table.setModel(&Model);
    Table.setColumnWidth(0, 300);
    Table.setColumnWidth(1, 150);
    Table.setColumnWidth(2, 150);
    Table.show();
    QCoreApplication::processEvents();
    if (!Details || Details->RowCount() != cCount || Details->MaxScrollY() <= 0) {
        std::fprintf(stderr, "details-view-scroll-vs-qtableview: the details view does not show the items\n");
        return 1;
    }

    double BestOurs = 1e300;
    double BestTheirs = 1e300;
    for (int Run = 0; Run < cRuns; ++Run) {
        BestOurs = std::min(BestOurs, RunOurs(*Details));
        BestTheirs = std::min(BestTheirs, RunTheirs(Table));
    }
    std::printf("details-view-scroll-ms-per-frame: %.2f ms (QTableView %.2f ms)\n", BestOurs / cSteps,
                BestTheirs / cSteps);
    std::printf("details-view-scroll-vs-qtableview: %.2f ratio (target <= 1.0)\n", BestOurs / BestTheirs);
    return 0;
}
