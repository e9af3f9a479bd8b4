// The RAID layout grid at its largest, 1,024 rows by 128 members (RAID 6 with a parity rotation
// of 8), taken over and painted once offscreen in a 1000 x 700 window: the time a change of a field
// of the manual RAID editor costs. Against it, in the same run, alternating, best of several, a
// QTableView over a QStandardItemModel of the same cell texts (header, row labels, blocks) filled
// and painted once in a window of the same size. The ratio is ours over theirs for the time
// (lower is better).
#include "e_uEngine.h"
#include "file-view-owner.h"
#include "uRaidGraphics.h"

#include "e_uGeneral.h"
#include "e_uRaid.h"

#include <QApplication>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTableView>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

constexpr int cMembers = 128;
constexpr int cRotate = 8;
constexpr int cRuns = 7;
constexpr int cWidth = 1000;
constexpr int cHeight = 700;

TRaidInfo LargestLayout(int32_t ABlockSize)
{
    TRaidInfo Info;
    Raid->ClearInfo(Info);
    Info.RaidType = rt6;
    Info.BlockOrder = rboLeftSynchronous;
    Info.BlockSize = ABlockSize;
    Info.RotateParity = cRotate;
    for (int I = 0; I < cMembers; ++I)
        Info.Disks.push_back({false, -1, 0, 0});
    return Info;
}

double RunOurs(TfrmRaidGraphics& AFrame, int32_t ABlockSize)
{
    const TRaidInfo Info = LargestLayout(ABlockSize);
    const auto Start = std::chrono::steady_clock::now();
    AFrame.UpdateTable(&Info);
    AFrame.sbMain->viewport()->repaint();
    return MillisecondsSince(Start);
}

double RunTheirs(QTableView& AView, const TRaidGraphicsTable& ATable)
{
    const auto Start = std::chrono::steady_clock::now();
    const int Rows = ATable.GridRowCount();
    const int Columns = ATable.ColumnCount();
    auto* Model = new QStandardItemModel(Rows, Columns, &AView);
    for (int Column = 1; Column < Columns; ++Column)
        Model->setItem(0, Column, new QStandardItem(QStringLiteral("Drive %1").arg(Column - 1)));
    for (int Row = 1; Row < Rows; ++Row) {
        Model->setItem(Row, 0, new QStandardItem(QString::fromStdString(ATable.RowLabel(Row))));
        for (int Column = 1; Column < Columns; ++Column) {
            const TRaidGraphicsTable::TElement* Cell = ATable.CellAt(Column, Row - 1);
            auto* Item = new QStandardItem(Cell != nullptr ? QString::fromStdString(Cell->Text) : QString());
            Item->setBackground(QColor::fromRgba(
                TRaidGraphicsGrid::FillColor(Cell != nullptr ? Cell->ElementType : TRaidGraphicsTable::etData)));
            Model->setItem(Row, Column, Item);
        }
    }
    QAbstractItemModel* Old = AView.model();
    AView.setModel(Model);
    AView.viewport()->repaint();
    const double Elapsed = MillisecondsSince(Start);
    delete Old;
    return Elapsed;
}

} // namespace

int main(int argc, char** argv)
{
    UseOffscreenPlatform();
    QApplication Application(argc, argv);
    CreateEngine();

    TfrmRaidGraphics Frame;
    Frame.resize(cWidth, cHeight);
    Frame.show();
    QTableView Table;
    Table.resize(cWidth, cHeight);
    Table.horizontalHeader()->hide();
    Table.verticalHeader()->hide();
    Table.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    Table.verticalHeader()->setDefaultSectionSize(TRaidGraphicsTable::cRowHeight);
    Table.horizontalHeader()->setDefaultSectionSize(TRaidGraphicsTable::cMinCellWidth);
    Table.setShowGrid(false);
    Table.show();
    QCoreApplication::processEvents();

    // Each run of ours takes over a layout that differs from the one before (the block size), as
    // an edit of a field does.
    RunOurs(Frame, 32768);
    if (Frame.Structure().Rows.size() != TRaidGraphicsTable::cMaxRows || Frame.Table().ColumnCount() != cMembers + 1 ||
        Frame.sbMain->PaintedCells() == 0) {
        std::fprintf(stderr, "raid-grid-paint: the grid does not show the largest layout\n");
        FreeEngine();
        return 1;
    }
    double BestOurs = 1e300;
    double BestTheirs = 1e300;
    for (int Run = 0; Run < cRuns; ++Run) {
        BestOurs = std::min(BestOurs, RunOurs(Frame, Run % 2 == 0 ? 65536 : 32768));
        BestTheirs = std::min(BestTheirs, RunTheirs(Table, Frame.Table()));
    }
    std::printf("raid-grid-cells-painted: %lld cells (of %d)\n", static_cast<long long>(Frame.sbMain->PaintedCells()),
                (cMembers + 1) * (TRaidGraphicsTable::cMaxRows + 1));
    std::printf("raid-grid-qtableview: %.2f ms\n", BestTheirs);
    std::printf("raid-grid-paint: %.2f ms (target <= 50)\n", BestOurs);
    std::printf("raid-grid-time-vs-qtableview: %.3f ratio (target <= 1.0)\n", BestOurs / BestTheirs);
    FreeEngine();
    return 0;
}
