/*
 * Draws the block layout of a RAID as a scrolled grid, one column per member, and offers a menu
 * for the drive under the mouse. UpdateTable puts a structure into the table, BuildRows makes as
 * many rows as fit, and LayoutGrid passes the column widths to the grid; a resize of the grid
 * repeats the last two steps. Grid row 0 is the header and column 0 holds the row labels, so grid
 * row 1 is row 0 of the table's cells. The menu actions work on the drive and offset that
 * SelectPopupCell left behind.
 */
#include "uRaidGraphics.h"

#include "e_uDrives.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uRaidPageTools.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>

namespace {

// In pixels, as the scroll ranges are.
constexpr int cScrollStep = 20;

} // namespace

// ---------------------------------------------------------------------------------------------
// The scrolled grid
// ---------------------------------------------------------------------------------------------

TRaidGraphicsGrid::TRaidGraphicsGrid(const TRaidGraphicsTable& ATable, QWidget* AParent)
    : QAbstractScrollArea(AParent), FTable(ATable)
{
    setObjectName(QStringLiteral("sbMain"));
    setFrameShape(QFrame::NoFrame);
    // Both bars start off and are switched by SetColumnLayout alone, so the table's layout decides
    // about them and not Qt's own as-needed rule.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    horizontalScrollBar()->setSingleStep(cScrollStep);
    verticalScrollBar()->setSingleStep(cScrollStep);
}

void TRaidGraphicsGrid::SetColumnLayout(const TRaidGraphicsTable::TColumnLayout& ALayout)
{
    FLayout = ALayout;
    // Holds the left edge of each column and, as its last entry, the total width, so it has one
    // entry more than there are columns. Widths of 40, 60 and 60 give 0, 40, 100, 160.
    FColumnLeft.assign(1, 0);
    for (int32_t Width : FLayout.Widths)
        FColumnLeft.push_back(FColumnLeft.back() + Width);
    setHorizontalScrollBarPolicy(FLayout.HorizontalBar ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(FLayout.VerticalBar ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    // Read after the policies are set, because a bar that is on takes its room from the viewport.
    const QSize View = viewport()->size();
    // The range is the part that does not fit: a layout 700 wide in a view of 500 scrolls from 0
    // to 200. A layout that fits gets 0, not a negative end.
    horizontalScrollBar()->setRange(0, std::max(0, FLayout.Width - View.width()));
    horizontalScrollBar()->setPageStep(std::max(1, View.width()));
    verticalScrollBar()->setRange(0, std::max(0, FLayout.Height - View.height()));
    verticalScrollBar()->setPageStep(std::max(1, View.height()));
    viewport()->update();
}

int32_t TRaidGraphicsGrid::ColumnAtX(int64_t AX) const
{
    // Fewer than two edges mean no column. The total width itself is already outside.
    if (FColumnLeft.size() < 2 || AX < 0 || AX >= FColumnLeft.back())
        return -1;
    // Finds the first edge beyond AX; the column is the one before it. With edges 0, 40, 100, 160
    // an AX of 40 finds 100 at index 2 and gives column 1, so a left edge belongs to its own
    // column.
    const auto Next = std::upper_bound(FColumnLeft.begin(), FColumnLeft.end(), AX);
    return static_cast<int32_t>(Next - FColumnLeft.begin()) - 1;
}

bool TRaidGraphicsGrid::CellAtPoint(const QPoint& APoint, int32_t& AColumn, int32_t& ARow) const
{
    // The point is relative to the viewport; adding the scroll positions gives the place in the
    // whole grid.
    const int64_t X = int64_t(APoint.x()) + horizontalScrollBar()->value();
    const int64_t Y = int64_t(APoint.y()) + verticalScrollBar()->value();
    AColumn = ColumnAtX(X);
    // A negative Y is caught here because integer division would round it towards 0 and report the
    // header row. Both results are written even when the method returns false, so they are to be
    // used only after true.
    ARow = Y < 0 ? -1 : static_cast<int32_t>(Y / TRaidGraphicsTable::cRowHeight);
    return AColumn >= 0 && ARow >= 0 && ARow < FTable.GridRowCount() && FTable.ColumnCount() > 0;
}

QRect TRaidGraphicsGrid::CellRect(int32_t AColumn, int32_t ARow) const
{
    if (AColumn < 0 || AColumn + 1 >= static_cast<int32_t>(FColumnLeft.size()))
        return {};
    // Reverses the step of CellAtPoint by taking the scroll position off. A cell scrolled partly
    // out gets a negative left or top, and the painter clips it.
    const int64_t Left = FColumnLeft[static_cast<size_t>(AColumn)] - horizontalScrollBar()->value();
    const int64_t Top = int64_t(ARow) * TRaidGraphicsTable::cRowHeight - verticalScrollBar()->value();
    return QRect(static_cast<int>(Left), static_cast<int>(Top), FLayout.Widths[static_cast<size_t>(AColumn)],
                 TRaidGraphicsTable::cRowHeight);
}

QString TRaidGraphicsGrid::HeaderText(int32_t AMember) const
{
    return QString::fromStdString(FormatText(LangPattern(Lang::e_Drives, 21, "Drive %s"), {std::to_string(AMember)}));
}

bool TRaidGraphicsGrid::IsLostMember(int32_t AMember) const
{
    const TRaidDisks& Disks = FTable.Structure().Disks;
    // A column without a disk in the structure counts as lost, and so does every disk while there
    // is no drive list.
    if (AMember < 0 || AMember >= static_cast<int32_t>(Disks.size()))
        return true;
    return Drives == nullptr || Drives->IsWrongNumber(Disks[static_cast<size_t>(AMember)].DriveNumber);
}

QRgb TRaidGraphicsGrid::FillColor(TRaidGraphicsTable::TElementType AType)
{
    switch (AType) {
    case TRaidGraphicsTable::etP:
        return cPColor;
    case TRaidGraphicsTable::etQ:
        return cQColor;
    case TRaidGraphicsTable::etSpare:
        return cSpareColor;
    default:
        return cDataColor;
    }
}

void TRaidGraphicsGrid::paintEvent(QPaintEvent*)
{
    // Reset before the early return, so the count belongs to this paint event even when nothing is
    // drawn.
    FPaintedCells = 0;
    QPainter Painter(viewport());
    const QSize View = viewport()->size();
    const int64_t ScrollX = horizontalScrollBar()->value();
    const int64_t ScrollY = verticalScrollBar()->value();
    const int32_t Columns = static_cast<int32_t>(FColumnLeft.size()) - 1;
    const int32_t Rows = FTable.GridRowCount();
    if (Columns <= 0 || FTable.ColumnCount() <= 0)
        return;
    const int32_t FirstColumn = std::max(0, ColumnAtX(ScrollX));
    int32_t LastColumn = ColumnAtX(ScrollX + View.width() - 1);
    // The right end of the view lies beyond the last column when the grid is narrower than the
    // view; then painting goes up to the last one.
    if (LastColumn < 0)
        LastColumn = Columns - 1;
    const int32_t FirstRow = static_cast<int32_t>(ScrollY / TRaidGraphicsTable::cRowHeight);
    // The last visible pixel is one less than the height, so a row that would start exactly at the
    // lower edge is not painted. The row count limits it when the grid is shorter than the view.
    const int32_t LastRow = std::min<int64_t>(Rows - 1, (ScrollY + View.height() - 1) / TRaidGraphicsTable::cRowHeight);
    Painter.setRenderHint(QPainter::Antialiasing, true);
    for (int32_t Row = FirstRow; Row <= LastRow; ++Row) {
        for (int32_t Column = FirstColumn; Column <= LastColumn; ++Column) {
            const QRect Cell = CellRect(Column, Row);
            const int32_t Member = FTable.MemberOfColumn(Column);
            if (Row == 0) {
                // A column that stands for no member has no header and is not counted.
                if (Member < 0)
                    continue;
                Painter.setPen(QColor::fromRgba(IsLostMember(Member) ? cLostHeaderColor : cHeaderColor));
                Painter.drawText(Cell, Qt::AlignCenter | Qt::TextSingleLine, HeaderText(Member));
                ++FPaintedCells;
                continue;
            }
            if (Column == 0) {
                Painter.setPen(QColor::fromRgba(cLabelColor));
                Painter.drawText(Cell, Qt::AlignCenter | Qt::TextSingleLine,
                                 QString::fromStdString(FTable.RowLabel(Row)));
                ++FPaintedCells;
                continue;
            }
            // The header takes grid row 0, so the table's cells are one row behind. A null result
            // leaves the place blank.
            const TRaidGraphicsTable::TElement* Element = FTable.CellAt(Column, Row - 1);
            if (Element == nullptr)
                continue;
            // Two pixels free on each side keep neighbouring boxes four pixels apart.
            const QRectF Box = QRectF(Cell).adjusted(2, 2, -2, -2);
            Painter.setPen(QColor::fromRgba(cOutlineColor));
            Painter.setBrush(QColor::fromRgba(FillColor(Element->ElementType)));
            Painter.drawRoundedRect(Box, 2, 2);
            if (!Element->Text.empty()) {
                Painter.setPen(QColor::fromRgba(cTextColor));
                Painter.drawText(Cell, Qt::AlignCenter | Qt::TextSingleLine, QString::fromStdString(Element->Text));
            }
            ++FPaintedCells;
        }
    }
}

void TRaidGraphicsGrid::resizeEvent(QResizeEvent* AEvent)
{
    QAbstractScrollArea::resizeEvent(AEvent);
    // Called after the base class has handled the event; the frame uses it to fit rows and columns
    // to the new size.
    if (OnResize)
        OnResize();
}

void TRaidGraphicsGrid::mousePressEvent(QMouseEvent* AEvent)
{
    if (AEvent->button() == Qt::RightButton && OnRightButton) {
        // The first point is in viewport coordinates, as CellAtPoint needs it, the second in
        // screen coordinates for placing the menu.
        OnRightButton(AEvent->position().toPoint(), AEvent->globalPosition().toPoint());
        AEvent->accept();
        return;
    }
    QAbstractScrollArea::mousePressEvent(AEvent);
}

// ---------------------------------------------------------------------------------------------
// The frame
// ---------------------------------------------------------------------------------------------

TfrmRaidGraphics::TfrmRaidGraphics(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName(QStringLiteral("frmRaidGraphics"));
    resize(500, 240);
    // The grid gets the frame's own table and reads it whenever it paints or looks up a cell, so
    // the table has to be filled before the grid's layout is set.
    sbMain = new TRaidGraphicsGrid(FTable, this);
    sbMain->OnResize = Guarded([this] { sbMainResize(); });
    sbMain->OnRightButton =
        Guarded([this](const QPoint& APoint, const QPoint& AGlobal) { RightButton(APoint, AGlobal); });
    lblEmpty = new QLabel(QStringLiteral("Please specify all RAID parameters"), this);
    lblEmpty->setObjectName(QStringLiteral("lblEmpty"));
    lblEmpty->setAlignment(Qt::AlignCenter);
    lblEmpty->setWordWrap(true);
    lblEmpty->setTextFormat(Qt::PlainText);
    QPalette Palette = lblEmpty->palette();
    Palette.setColor(QPalette::WindowText, QColor::fromRgba(cEmptyTextColor));
    lblEmpty->setPalette(Palette);
    pmMain = new QMenu(this);
    actHexViewer = pmMain->addAction(QStringLiteral("Hex Viewer"));
    actProperties = pmMain->addAction(QStringLiteral("Properties"));
    connect(actHexViewer, &QAction::triggered, this, Guarded([this] { actHexViewerExecute(); }));
    connect(actProperties, &QAction::triggered, this, Guarded([this] { actPropertiesExecute(); }));
    // Both calls need the label, the grid and the actions created above. The first replaces their
    // English texts, the second starts the frame without a structure, which shows the label.
    ChangeLanguage();
    UpdateTable(nullptr);
}

void TfrmRaidGraphics::ChangeLanguage()
{
    lblEmpty->setText(LangText(Lang::RaidWizard, 1, "Please specify all RAID parameters"));
    actHexViewer->setText(LangText(Lang::s_HexViewer, 0, "Hex Viewer"));
    actProperties->setText(LangText(Lang::e_Controls, 36, "Properties"));
}

void TfrmRaidGraphics::paintEvent(QPaintEvent*)
{
    QPainter Painter(this);
    Painter.setPen(QColor::fromRgba(cBackgroundStroke));
    Painter.setBrush(Qt::NoBrush);
    // One pixel less in width and height, since the outline drawn by a one-pixel pen would
    // otherwise fall outside on the right and at the bottom.
    Painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void TfrmRaidGraphics::resizeEvent(QResizeEvent*)
{
    lblEmpty->setGeometry(rect().adjusted(8, 0, -8, 0));
    // The grid's own resize rebuilds the rows and the columns.
    sbMain->setGeometry(rect().adjusted(2, 2, -2, -2));
}

void TfrmRaidGraphics::UpdateTable(const TRaidInfo* ARaidInfo)
{
    Guarded([&] {
        setUpdatesEnabled(false);
        // A null pointer stands for a structure with default values.
        FTable.SetStructure(ARaidInfo != nullptr ? *ARaidInfo : TRaidInfo());
        // Forces BuildRows to run. If the new structure needed as many rows as the old one, the
        // comparison there would otherwise keep the old rows.
        FBuiltRows = -1;
        BuildRows();
        LayoutGrid();
    })();
    setUpdatesEnabled(true);
}

void TfrmRaidGraphics::sbMainResize()
{
    Guarded([&] {
        BuildRows();
        LayoutGrid();
    })();
}

void TfrmRaidGraphics::BuildRows()
{
    const int32_t Extent = sbMain->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, sbMain);
    // A horizontal bar takes height away from the rows: with a grid 240 high and a bar of 16, 224
    // remain.
    const double Height = sbMain->height() - (FTable.NeedsHorizontalBar(sbMain->width()) ? Extent : 0);
    const int32_t Rows = FTable.GetRowCount(Height);
    // A resize that leaves the row count as it was, such as a small change in width, does not
    // build the rows again.
    if (Rows == FBuiltRows)
        return;
    FTable.BuildRows(Rows);
    FBuiltRows = Rows;
}

void TfrmRaidGraphics::LayoutGrid()
{
    if (FTable.ColumnCount() <= 0) {
        sbMain->hide();
        lblEmpty->show();
        // The empty layout also clears the column edges, so the grid neither paints nor finds a
        // cell from the structure before.
        sbMain->SetColumnLayout({});
        return;
    }
    const int32_t Extent = sbMain->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, sbMain);
    sbMain->SetColumnLayout(FTable.LayoutColumns(sbMain->width(), sbMain->height(), Extent, Extent));
    sbMain->show();
    lblEmpty->hide();
}

bool TfrmRaidGraphics::IsValidDrive(int32_t ADriveNumber) const
{
    return Drives != nullptr && !Drives->IsWrongNumber(ADriveNumber);
}

bool TfrmRaidGraphics::SelectPopupCell(const QPoint& APoint)
{
    // Cleared first, so a click that hits no member does not leave the drive of an earlier click
    // behind.
    FPopupDrive = -1;
    FPopupOffset = 0;
    int32_t Column = -1;
    int32_t Row = -1;
    if (sbMain->isHidden() || !sbMain->CellAtPoint(APoint, Column, Row))
        return false;
    const int32_t Member = FTable.MemberOfColumn(Column);
    const TRaidDisks& Disks = FTable.Structure().Disks;
    if (Member < 0 || Member >= static_cast<int32_t>(Disks.size()))
        return false;
    FPopupDrive = Disks[static_cast<size_t>(Member)].DriveNumber;
    // An earlier popup may have put a block into the text, so the plain one is set again before
    // the cell is looked at.
    actHexViewer->setText(LangText(Lang::s_HexViewer, 0, "Hex Viewer"));
    if (IsValidDrive(FPopupDrive)) {
        FPopupOffset = FTable.PopupOffset(Member, Row);
        // The header row has no element, so a click there offers the viewer without a block.
        const TRaidGraphicsTable::TElement* Element = Row >= 1 ? FTable.CellAt(Column, Row - 1) : nullptr;
        if (FTable.Structure().BlockSize > 0 && Element != nullptr)
            actHexViewer->setText(QString::fromStdString(
                FormatText(LangPattern(Lang::RaidWizard, 2, "Hex Viewer (block %s)"), {Element->Text})));
    }
    // Also true for a member whose drive is not valid: the menu still opens, with both actions
    // disabled by RightButton.
    return true;
}

void TfrmRaidGraphics::RightButton(const QPoint& APoint, const QPoint& AGlobal)
{
    Guarded([&] {
        if (!SelectPopupCell(APoint))
            return;
        const bool Valid = IsValidDrive(FPopupDrive);
        actHexViewer->setEnabled(Valid);
        actProperties->setEnabled(Valid);
        // popup returns at once, so the actions run later and take the drive from FPopupDrive and
        // FPopupOffset.
        pmMain->popup(AGlobal);
    })();
}

void TfrmRaidGraphics::actHexViewerExecute()
{
    Guarded([&] {
        // Asked again because the drive list may have changed while the menu was open, and the
        // number is used as an index into it.
        if (IsValidDrive(FPopupDrive))
            ShowDriveHexViewer(&Drives->List[static_cast<size_t>(FPopupDrive)], FPopupOffset);
    })();
}

void TfrmRaidGraphics::actPropertiesExecute()
{
    Guarded([&] {
        if (IsValidDrive(FPopupDrive))
            ShowDriveProperties(&Drives->List[static_cast<size_t>(FPopupDrive)], true);
    })();
}
