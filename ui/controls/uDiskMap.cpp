// The disk map's cells, lines, sizes, legend, row walk and selection rules.
#include "uDiskMap.h"

#include "uFunctions.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

// One legend line, in the order the legend lists them. An empty FileSystems stands for unallocated
// space, a meaning that StandsFor and IsDriveOfSystems both rely on.
struct TLegendRow
{
    const char* Text; // nullptr: from the language tables
    uint32_t Color;
    TFileSystems FileSystems;
};

const TLegendRow cLegendRows[] = {
    {"FAT", 0xFF579D1C, {fsFAT12, fsFAT16, fsFAT32}},
    {"exFAT", 0xFFAECF00, {fsExFAT}},
    {"NTFS", 0xFF0083FF, {fsNTFS}},
    {"ReFS", 0xFF63B3FF, {fsReFS}},
    {"APFS", 0xFF305610, {fsAPFS}},
    {"HFS+", 0xFFFF7800, {fsHFS}},
    {"Ext2/3/4", 0xFF7C3CB0, {fsExt2, fsExt3, fsExt4}},
    {"XFS", 0xFFFF00FF, {fsXFS}},
    {"Btrfs", 0xFF9F9FE7, {fsBtrfs}},
    {"ReiserFS", 0xFF0014AD, {fsReiserFS}},
    {"ZFS", 0xFFF2CD00, {fsZFS}},
    {"UFS", 0xFF87049A, {fsUFS1, fsUFS2}},
    {"VMFS", 0xFF8B0000, {fsVMFS}},
    {"HikvisionFS", 0xFFE79F9F, {fsHikvisionFS}},
    {nullptr, TDiskMap::cUnallocatedColor, {}},
    {nullptr, TDiskMap::cUnknownColor, {fsUnknown}},
};
// Index of the unallocated row in cLegendRows. The named file systems must all stand before it,
// because GetFileSystemColor searches rows 0 to 13 and stops here; a row added above it moves this
// number too.
constexpr size_t cUnallocatedRow = 14;

const TFileSystems cUnknownOnly{fsUnknown};

// The end of a drive's sectors; a sum past the largest number counts as the largest.
int64_t EndSector(const TDiskMapFacts& AFacts)
{
    int64_t End = 0;
    // The end is exclusive: a drive at sector 100 with 50 sectors ends at 150, so one starting at
    // 150 doesn't overlap it.
    if (__builtin_add_overflow(AFacts.FirstSector, AFacts.SectorsCount, &End))
        return INT64_MAX;
    return End;
}

double Bytes(const TDiskMapFacts& AFacts)
{
    // Both factors are converted before multiplying, so a huge sector count can't overflow an
    // integer. The result serves only as a proportion in LayoutRow.
    return double(AFacts.BytesPerSector) * double(AFacts.SectorsCount);
}

// Replaces the first %s and leaves the rest of the format as it is. The value is inserted as plain
// text, so a percent sign inside it has no effect; a format without %s comes back unchanged.
std::string FormatOne(const std::string& AFormat, const std::string& AValue)
{
    const size_t At = AFormat.find("%s");
    if (At == std::string::npos)
        return AFormat;
    return AFormat.substr(0, At) + AValue + AFormat.substr(At + 2);
}

} // namespace

// The selection is built over FSelectionRows, whose count Clear sets to 0 and Build sets to the
// number of cells.
TDiskMap::TDiskMap() : FSelection(FSelectionRows) {}

// ---------------------------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------------------------

void TDiskMap::Clear()
{
    FGroups.clear();
    FRows.clear();
    FCells.clear();
    FLegend.clear();
    FTagCells.Clear();
    FFactsRead.clear();
    FFactsIndex.Clear();
    FContentHeight = 0;
    FSelectionRows.SetCount(0);
}

// Asks the source about a drive once per build and serves later requests from FFactsRead, with
// FFactsIndex mapping the drive number to a position there. The reference returned holds only
// until the next call that adds a drive, since the vector may then move its elements.
const TDiskMapFacts& TDiskMap::FactsOf(int32_t ADriveNumber, const TDiskMapFactsSource& AFacts)
{
    if (const int32_t* Found = FFactsIndex.Find(ADriveNumber))
        return FFactsRead[static_cast<size_t>(*Found)].second;
    TDiskMapFacts Facts;
    if (AFacts) {
        try {
            Facts = AFacts(ADriveNumber);
        } catch (...) {
            // A source that throws costs this drive its facts, not the whole build. The default
            // facts are stored like any others, so the drive isn't asked about again until Clear
            // empties the store.
            Facts = TDiskMapFacts();
        }
    }
    // The index must be taken before the element is added: the size now is the position the new
    // facts will get.
    FFactsIndex.Insert(ADriveNumber, static_cast<int32_t>(FFactsRead.size()));
    FFactsRead.emplace_back(ADriveNumber, std::move(Facts));
    return FFactsRead.back().second;
}

// Derives a cell's texts and colour from its Facts, which BuildRow must have set beforehand. ADisk
// tells a row's own cell from a volume's box; a row's own drive need not be physical, and then it
// gets a swatch and a file system name as a volume does.
void TDiskMap::FillCellTexts(TCell& ACell, bool ADisk, const TDiskMapTexts& ATexts) const
{
    const TDiskMapFacts& Facts = ACell.Facts;
    if (!Facts.Valid) {
        // Also drops the header that BuildRow took from the view item, so a drive without valid
        // facts shows no caption.
        ACell.Header.clear();
        ACell.ShowSwatch = true;
        ACell.Color = cNoDriveColor;
        return;
    }
    // A disk's Header was already filled from the view item, so its caption goes to Info instead,
    // and for a RAID the partition style takes that place. A volume has no header yet and gets its
    // caption there.
    if (ADisk) {
        if (Facts.Physical)
            ACell.Info = Facts.Raid ? Facts.PartitionStyle : Facts.Caption;
    } else {
        ACell.Header = Facts.Caption;
    }
    ACell.SizeText = GetShortSizeCaption(Facts.Size);
    if ((!ADisk || !Facts.Physical) && !Facts.SystemName.empty())
        ACell.SizeText = ACell.SizeText + " [" + Facts.SystemName + "]";
    ACell.TypeText = ADisk ? Facts.DriveTypeCaption : Facts.PartitionTypeCaption;
    ACell.ShowSwatch = !ADisk || !Facts.Physical;
    if (ACell.ShowSwatch)
        ACell.SystemHint = Facts.ReceivedType == rtByUnallocatedSpace
                               ? ATexts.Unallocated
                               : FormatOne(ATexts.SystemHintFormat, Facts.SystemNameWithUnknown);
    ACell.Color = GetFileSystemColor(Facts);
}

// Appends one row: the disk's own cell, then its volumes' cells in order of first sector, so a
// row's cells are contiguous in FCells. Row.Top stays unset here, because only Build knows how
// much height lies above.
void TDiskMap::BuildRow(const TDiskViewItem& ADisk, int32_t AGroup, const TDiskMapFactsSource& AFacts,
                        const TDiskMapTexts& ATexts)
{
    TRow Row;
    Row.Cell = static_cast<int32_t>(FCells.size());
    Row.Group = AGroup;
    const int32_t RowIndex = static_cast<int32_t>(FRows.size());

    TCell Own;
    Own.Tag = ADisk.Tag;
    Own.DriveNumber = ADisk.DriveNumber;
    Own.Row = RowIndex;
    Own.Facts = FactsOf(ADisk.DriveNumber, AFacts);
    Own.Header = ADisk.Header;
    FillCellTexts(Own, true, ATexts);
    FCells.push_back(std::move(Own));

    // The boxes go in ascending order of first sector; equal starts keep the order given.
    std::vector<const TDiskMapFacts*> VolumeFacts;
    // This first pass is needed for its side effect: it brings each volume's facts into the store,
    // so that the lookups below can't make it grow and the addresses they take stay good for the
    // rest of the method.
    VolumeFacts.reserve(ADisk.Volumes.size());
    for (const TDiskViewVolume& Volume : ADisk.Volumes)
        VolumeFacts.push_back(&FactsOf(Volume.DriveNumber, AFacts));
    // FactsOf may have grown its store: take the addresses again.
    for (size_t I = 0; I < ADisk.Volumes.size(); ++I)
        VolumeFacts[I] = &FFactsRead[static_cast<size_t>(*FFactsIndex.Find(ADisk.Volumes[I].DriveNumber))].second;
    // The positions are sorted rather than the volumes, so Order[I] still leads to both the volume
    // and its facts.
    std::vector<size_t> Order(ADisk.Volumes.size());
    std::iota(Order.begin(), Order.end(), size_t(0));
    std::stable_sort(Order.begin(), Order.end(), [&VolumeFacts](size_t A, size_t B) {
        return VolumeFacts[A]->FirstSector < VolumeFacts[B]->FirstSector;
    });

    // LineEnds[L] is the end sector of the last box put on line L. Boxes arrive by ascending
    // start, so comparing with that one end is enough to find an overlap.
    std::vector<int64_t> LineEnds;
    for (size_t I = 0; I < Order.size(); ++I) {
        const TDiskViewVolume& Volume = ADisk.Volumes[Order[I]];
        const TDiskMapFacts& Facts = *VolumeFacts[Order[I]];
        TCell Cell;
        Cell.Tag = Volume.Tag;
        Cell.DriveNumber = Volume.DriveNumber;
        Cell.Row = RowIndex;
        // The position in Row.Boxes, which grows by one box per pass and so equals I. The disk's
        // own cell is never given one, and CellRect takes a negative Box as the sign of it.
        Cell.Box = static_cast<int32_t>(I);
        Cell.Facts = Facts;
        FillCellTexts(Cell, false, ATexts);

        TBox Box;
        Box.Cell = static_cast<int32_t>(FCells.size());
        size_t Line = 0;
        while (Line < LineEnds.size() && Facts.FirstSector < LineEnds[Line])
            ++Line;
        if (Line == LineEnds.size()) {
            // The 0 is a placeholder, overwritten just below. LineEnds and Row.LineBoxes must grow
            // together, as both are indexed by the same line number.
            LineEnds.push_back(0);
            Row.LineBoxes.emplace_back();
        }
        LineEnds[Line] = EndSector(Facts);
        Box.Line = static_cast<int32_t>(Line);
        Row.LineBoxes[Line].push_back(static_cast<int32_t>(Row.Boxes.size()));
        Row.Boxes.push_back(Box);
        FCells.push_back(std::move(Cell));
    }
    // A disk without volumes still gets the height of one line. Three lines give the base height
    // plus three line heights and two gaps.
    Row.Lines = std::max<int32_t>(1, static_cast<int32_t>(Row.LineBoxes.size()));
    Row.CellCount = 1 + static_cast<int32_t>(Row.Boxes.size());
    Row.Height = cRowBaseHeight + cLineHeight * Row.Lines + cLineGap * (Row.Lines - 1);

    // A tag names the disk first, then its volumes line by line, left to right.
    FTagCells.Insert(ADisk.Tag, Row.Cell);
    for (const std::vector<int32_t>& Line : Row.LineBoxes)
        for (const int32_t Box : Line)
            FTagCells.Insert(FCells[static_cast<size_t>(Row.Boxes[static_cast<size_t>(Box)].Cell)].Tag,
                             Row.Boxes[static_cast<size_t>(Box)].Cell);
    FRows.push_back(std::move(Row));
}

// Rebuilds the whole map from the view's groups, stacking groups and rows from top to bottom. Cell
// numbers are handed out afresh in display order, while the tags stay those the caller supplied.
void TDiskMap::Build(const TDiskViewGroups& AGroups, bool AShowGroups, bool AShowEmptyGroups,
                     const TDiskMapFactsSource& AFacts, const TDiskMapTexts& ATexts)
{
    Clear();
    int64_t Top = 0;
    for (const TDiskViewGroup& Record : AGroups) {
        if (!AShowEmptyGroups && Record.Items.empty())
            continue;
        TGroup Group;
        Group.Tag = Record.Tag;
        Group.Text = Record.Text;
        Group.Top = Top;
        // Cell number that the group's first row is about to receive; -1 marks a group without
        // disks, which has no cell to focus.
        Group.FirstCell = Record.Items.empty() ? -1 : static_cast<int32_t>(FCells.size());
        Group.FirstRow = static_cast<int32_t>(FRows.size());
        if (AShowGroups) {
            Group.HasHeader = true;
            // The group holding cell 0 puts its header flush with its top. The other groups, empty
            // ones included, leave a gap above theirs; that gap belongs to the group's own height.
            Group.HeaderTop = Group.FirstCell == 0 ? 0 : cHeaderGap;
            Group.Height = Group.HeaderTop + cHeaderHeight;
        }
        const int32_t GroupIndex = static_cast<int32_t>(FGroups.size());
        const size_t FirstCell = FCells.size();
        for (const TDiskViewItem& Disk : Record.Items) {
            BuildRow(Disk, GroupIndex, AFacts, ATexts);
            // BuildRow may have reallocated FRows, so the row is fetched anew each time.
            // Group.Height at this point covers the header and the rows before this one, which
            // makes it the row's offset within the group.
            TRow& Row = FRows.back();
            Row.Top = Top + Group.Height;
            Group.Height += Row.Height;
        }
        Group.RowCount = static_cast<int32_t>(FRows.size()) - Group.FirstRow;
        Group.CellCount = static_cast<int32_t>(FCells.size() - FirstCell);
        // Each group starts exactly where the one before it ended, so HitTest finds no holes
        // between groups.
        Top += Group.Height;
        FGroups.push_back(std::move(Group));
    }
    FContentHeight = Top;

    // Keeps the table's order but drops entries that no cell stands for; one matching cell is
    // enough, hence the break. Entry numbers used by MatchesLegend and ClickLegend are positions
    // in this shortened list, not in cLegendRows.
    for (const TDiskLegendEntry& Entry : LegendRows(ATexts))
        for (const TCell& Cell : FCells)
            if (StandsFor(Cell.Facts, Entry.FileSystems)) {
                FLegend.push_back(Entry);
                break;
            }

    // The count must be current before cells are dropped and sizes computed. Layout reuses the
    // last known width, so a rebuild needs no new resize to place its boxes.
    FSelectionRows.SetCount(CellCount());
    DropMissingCells();
    Layout(FContentWidth);
}

// Trims the selection and focus to the cells that now exist. After a rebuild from 12 cells to 9,
// selected cells 9 and up go and a focus on 10 becomes -1. Lower numbers are kept, though they may
// now stand for other drives.
void TDiskMap::DropMissingCells()
{
    TCellSet& Selected = FSelection.Selected();
    if (!Selected.Empty())
        Selected.RemoveRange(CellCount(), INT32_MAX);
    if (FSelection.Focused() >= CellCount())
        FSelection.SetFocused(-1);
}

// ---------------------------------------------------------------------------------------------
// Sizes
// ---------------------------------------------------------------------------------------------

void TDiskMap::Layout(double AContentWidth)
{
    FContentWidth = std::max(0.0, AContentWidth);
    for (TRow& Row : FRows)
        LayoutRow(Row);
}

// Shares out the width of each line among its boxes. ARow must be an element of FRows, since its
// index is worked out from its address, and its Height and FContentWidth must already be set for
// ItemsRect.
void TDiskMap::LayoutRow(TRow& ARow)
{
    const double ItemsWidth = std::max(0.0, ItemsRect(static_cast<int32_t>(&ARow - FRows.data())).Width);
    const TDiskMapFacts& Disk = FCells[static_cast<size_t>(ARow.Cell)].Facts;
    const double D = Bytes(Disk);
    for (const std::vector<int32_t>& Line : ARow.LineBoxes) {
        const size_t K = Line.size();
        if (K == 0)
            continue;
        if (K < 2) {
            // A box alone on its line takes the full width, whatever share of the disk it covers.
            TBox& Box = ARow.Boxes[static_cast<size_t>(Line[0])];
            Box.Left = 0;
            Box.Width = ItemsWidth;
            continue;
        }
        const double Gaps = cBoxGap * double(K - 1);
        const double Available = std::max(0.0, ItemsWidth - Gaps);
        std::vector<double> Weights(K);
        double Sum = 0;
        for (size_t I = 0; I < K; ++I) {
            const TBox& Box = ARow.Boxes[static_cast<size_t>(Line[I])];
            const double V = Bytes(FCells[static_cast<size_t>(Box.Cell)].Facts);
            // Averages the volume's true share of the disk with a fixed 2/K, which keeps small
            // volumes visible. Volumes of 25% and 75% on one line get (0.25 + 1) / 2 = 0.625 and
            // (0.75 + 1) / 2 = 0.875; scaled by their sum 1.5, an available width of 300 splits
            // into 125 and 175. A disk of unknown size gives equal weights.
            Weights[I] = D >= 1 ? (V / D + 2.0 / double(K)) / 2 : 0.5 / double(K);
            // A single infinite, NaN or negative weight would spoil the sum and with it the widths
            // of the whole line.
            if (!std::isfinite(Weights[I]) || Weights[I] < 0)
                Weights[I] = 0;
            Sum += Weights[I];
        }
        // The weights needn't add up to 1, as lines may cover just part of the disk or repeat
        // sectors. If all are 0, the factor 1 avoids a division by zero and the last box takes the
        // width.
        const double Factor = Sum > 0 ? 1 / Sum : 1;
        double Left = 0;
        double Used = 0;
        for (size_t I = 0; I < K; ++I) {
            TBox& Box = ARow.Boxes[static_cast<size_t>(Line[I])];
            Box.Left = Left;
            if (I + 1 < K)
                Box.Width = double(static_cast<float>(Available * Factor * Weights[I]));
            else
                Box.Width = std::max(0.0, ItemsWidth - Gaps - Used);
            Used += Box.Width;
            Left += Box.Width + cBoxGap;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Cells and geometry
// ---------------------------------------------------------------------------------------------

const TDiskMap::TCell* TDiskMap::Cell(int32_t ACell) const
{
    return ACell >= 0 && ACell < CellCount() ? &FCells[static_cast<size_t>(ACell)] : nullptr;
}

int32_t TDiskMap::RowOfCell(int32_t ACell) const
{
    const TCell* Found = Cell(ACell);
    return Found ? Found->Row : -1;
}

int32_t TDiskMap::TagOfCell(int32_t ACell) const
{
    const TCell* Found = Cell(ACell);
    return Found ? Found->Tag : -1;
}

// Accepts a tag that no cell carries and answers -1; the inverse of TagOfCell for tags that occur
// once.
int32_t TDiskMap::CellOfTag(int32_t ATag) const
{
    const int32_t* Found = FTagCells.Find(ATag);
    return Found ? *Found : -1;
}

TDiskMap::TRectD TDiskMap::RowRect(int32_t ARow) const
{
    if (ARow < 0 || ARow >= static_cast<int32_t>(FRows.size()))
        return {};
    const TRow& Row = FRows[static_cast<size_t>(ARow)];
    return TRectD{0, double(Row.Top), FContentWidth, double(Row.Height)};
}

TDiskMap::TRectD TDiskMap::ItemsRect(int32_t ARow) const
{
    const TRectD Row = RowRect(ARow);
    // A row of zero width still has its top and height and passes through; an index out of range
    // gives zero height and ends here.
    if (Row.Empty() && Row.Height <= 0)
        return {};
    return TRectD{cRowMarginX + cDataWidth, Row.Top + cRowMarginY + cItemsMargin,
                  std::max(0.0, Row.Width - 2 * cRowMarginX - cDataWidth - cItemsMargin),
                  Row.Height - 2 * cRowMarginY - 2 * cItemsMargin};
}

TDiskMap::TRectD TDiskMap::DataRect(int32_t ARow) const
{
    const TRectD Row = RowRect(ARow);
    if (Row.Height <= 0)
        return {};
    const bool HasBoxes = !FRows[static_cast<size_t>(ARow)].Boxes.empty();
    // With no boxes to its right, the data area spreads over the row instead of keeping its fixed
    // column.
    const double Width = HasBoxes ? cDataWidth : std::max(0.0, Row.Width - 2 * cRowMarginX - cItemsMargin);
    return TRectD{cRowMarginX, Row.Top + cRowMarginY, Width, Row.Height - 2 * cRowMarginY};
}

TDiskMap::TRectD TDiskMap::BoxRect(int32_t ARow, int32_t ABox) const
{
    if (ARow < 0 || ARow >= static_cast<int32_t>(FRows.size()))
        return {};
    const TRow& Row = FRows[static_cast<size_t>(ARow)];
    if (ABox < 0 || ABox >= static_cast<int32_t>(Row.Boxes.size()))
        return {};
    const TBox& Box = Row.Boxes[static_cast<size_t>(ABox)];
    const TRectD Items = ItemsRect(ARow);
    // Box.Left is relative to the items area and changes with the width, while Box.Line is fixed
    // when the row is built. That is why Layout must run again after a width change but not after
    // scrolling.
    return TRectD{Items.Left + Box.Left, Items.Top + double(Box.Line) * (cLineHeight + cLineGap), Box.Width,
                  double(cLineHeight)};
}

TDiskMap::TRectD TDiskMap::CellRect(int32_t ACell) const
{
    const TCell* Found = Cell(ACell);
    if (!Found)
        return {};
    // The disk's own cell covers the whole row inside its margins, boxes included, so its
    // rectangle overlaps those of its volumes.
    if (Found->Box < 0) {
        TRectD Row = RowRect(Found->Row);
        return TRectD{Row.Left + cRowMarginX, Row.Top + cRowMarginY, std::max(0.0, Row.Width - 2 * cRowMarginX),
                      Row.Height - 2 * cRowMarginY};
    }
    return BoxRect(Found->Row, Found->Box);
}

TDiskMap::TRectD TDiskMap::HeaderRect(int32_t AGroup) const
{
    if (AGroup < 0 || AGroup >= static_cast<int32_t>(FGroups.size()))
        return {};
    const TGroup& Group = FGroups[static_cast<size_t>(AGroup)];
    if (!Group.HasHeader)
        return {};
    return TRectD{0, double(Group.Top + Group.HeaderTop), FContentWidth, double(cHeaderHeight)};
}

// Index of the first row whose bottom lies below the offset, or the row count if there is none.
// The binary search relies on Build placing rows in ascending order. With rows at 0-50 and 50-100,
// offset 50 gives row 1, since a bottom edge is exclusive.
size_t TDiskMap::FirstRowBelow(int64_t AOffset) const
{
    const auto It = std::upper_bound(FRows.begin(), FRows.end(), AOffset,
                                     [](int64_t AValue, const TRow& ARow) { return AValue < ARow.Top + ARow.Height; });
    return static_cast<size_t>(It - FRows.begin());
}

// Finds what lies under a point given in content coordinates, so the scroll offset must already be
// added. Group is set even when the point hits neither a header nor a cell.
TDiskMap::THit TDiskMap::HitTest(double AX, double AY) const
{
    THit Hit;
    if (AY < 0 || AX < 0 || AX >= FContentWidth)
        return Hit;
    for (size_t G = 0; G < FGroups.size(); ++G) {
        const TGroup& Group = FGroups[G];
        if (AY >= double(Group.Top) && AY < double(Group.Top + Group.Height)) {
            Hit.Group = static_cast<int32_t>(G);
            break;
        }
    }
    if (Hit.Group < 0)
        return Hit;
    if (HeaderRect(Hit.Group).Contains(AX, AY)) {
        Hit.Header = true;
        return Hit;
    }
    // In the gap above a header this gives the next row down, but the rectangle tests below then
    // fail and no cell is reported.
    const size_t R = FirstRowBelow(static_cast<int64_t>(std::floor(AY)));
    if (R >= FRows.size())
        return Hit;
    const int32_t RowIndex = static_cast<int32_t>(R);
    const TRow& Row = FRows[R];
    // Boxes must be tried before the disk's own cell, whose rectangle contains them; the other way
    // round no volume could be hit.
    for (size_t B = 0; B < Row.Boxes.size(); ++B)
        if (BoxRect(RowIndex, static_cast<int32_t>(B)).Contains(AX, AY)) {
            Hit.Cell = Row.Boxes[B].Cell;
            return Hit;
        }
    if (CellRect(Row.Cell).Contains(AX, AY))
        Hit.Cell = Row.Cell;
    return Hit;
}

// Returns the scroll offset that brings the cell's row into view, moving as little as possible.
// For a row at 300-380 and a window of 200, offset 0 becomes 180 and offset 350 becomes 300; at
// 250 nothing changes. A cell that doesn't exist leaves the offset alone.
int64_t TDiskMap::ScrollValueFor(int32_t ACell, int64_t AOffset, int64_t AWindowHeight) const
{
    const TRectD Row = RowRect(RowOfCell(ACell));
    if (Row.Height <= 0)
        return AOffset;
    const int64_t Top = static_cast<int64_t>(Row.Top);
    const int64_t Bottom = Top + static_cast<int64_t>(Row.Height);
    if (AOffset > Top)
        return Top;
    if (Bottom > AOffset + AWindowHeight)
        return Bottom - AWindowHeight;
    return AOffset;
}

int32_t TDiskMap::PageRows(double AWindowHeight)
{
    // One step less than fits, so a page move keeps some context: a window of 5.5 steps gives 4
    // rows. Small windows still move by one row, and the upper bound keeps the cast within range.
    const double Rows = std::trunc(AWindowHeight / cScrollStep - 1);
    return Rows >= 1 ? static_cast<int32_t>(std::min(Rows, double(INT32_MAX))) : 1;
}

// ---------------------------------------------------------------------------------------------
// Colours and the legend
// ---------------------------------------------------------------------------------------------

uint32_t TDiskMap::GetFileSystemColor(const TDiskMapFacts& AFacts)
{
    // Tested before the table, so unallocated space gets its own colour whatever FileSystem holds.
    if (AFacts.ReceivedType == rtByUnallocatedSpace)
        return cUnallocatedColor;
    for (size_t I = 0; I < cUnallocatedRow; ++I)
        if (cLegendRows[I].FileSystems.Contains(AFacts.FileSystem))
            return cLegendRows[I].Color;
    return cUnknownColor;
}

// Decides whether a cell puts an entry into the legend. Physical disks don't count here, unlike in
// IsDriveOfSystems, which picks the cells that belong to an entry already shown.
bool TDiskMap::StandsFor(const TDiskMapFacts& AFacts, TFileSystems ASystems)
{
    if (!AFacts.Valid || AFacts.Physical)
        return false;
    const bool Unallocated = AFacts.ReceivedType == rtByUnallocatedSpace;
    if (ASystems.Empty())
        return Unallocated;
    // Unallocated space may also carry fsUnknown, so it is kept out here and left to its own
    // entry.
    if (ASystems == cUnknownOnly)
        return AFacts.FileSystem == fsUnknown && !Unallocated;
    return ASystems.Contains(AFacts.FileSystem);
}

bool TDiskMap::IsDriveOfSystems(const TDiskMapFacts& AFacts, TFileSystems ASystems)
{
    if (!AFacts.Valid)
        return false;
    const bool Unallocated = AFacts.ReceivedType == rtByUnallocatedSpace;
    if (ASystems.Empty())
        return Unallocated;
    if (!ASystems.Contains(AFacts.FileSystem))
        return false;
    // Physical disks are refused just for the unknown entry; for other sets a physical disk whose
    // FileSystem is in the set matches.
    if (ASystems == cUnknownOnly)
        return !Unallocated && !AFacts.Physical;
    return true;
}

std::vector<TDiskLegendEntry> TDiskMap::LegendRows(const TDiskMapTexts& ATexts)
{
    std::vector<TDiskLegendEntry> Result;
    for (size_t I = 0; I < std::size(cLegendRows); ++I) {
        const TLegendRow& Row = cLegendRows[I];
        // The two rows without a fixed name are told apart by index: cUnallocatedRow takes the
        // unallocated text, the other one the unknown text.
        std::string Text = Row.Text               ? std::string(Row.Text)
                           : I == cUnallocatedRow ? ATexts.Unallocated
                                                  : ATexts.Unknown;
        Result.push_back(TDiskLegendEntry{std::move(Text), Row.Color, Row.FileSystems});
    }
    return Result;
}

bool TDiskMap::MatchesLegend(int32_t ACell, int32_t AEntry) const
{
    const TCell* Found = Cell(ACell);
    if (!Found || AEntry < 0 || AEntry >= static_cast<int32_t>(FLegend.size()))
        return false;
    return IsDriveOfSystems(Found->Facts, FLegend[static_cast<size_t>(AEntry)].FileSystems);
}

// ---------------------------------------------------------------------------------------------
// The row walk
// ---------------------------------------------------------------------------------------------

int32_t TDiskMap::GroupOfCell(int32_t ACell) const
{
    const TCell* Found = Cell(ACell);
    return Found ? FRows[static_cast<size_t>(Found->Row)].Group : -1;
}

// Gives the disk cell of the row below, even when starting from a volume's box. A negative cell
// means no position yet and leads to the first row of the map; -1 comes back when there is no row
// below.
int32_t TDiskMap::NextRow(int32_t ACell) const
{
    if (ACell < 0) {
        for (const TGroup& Group : FGroups)
            if (Group.RowCount > 0)
                return Group.FirstCell;
        return -1;
    }
    const int32_t G = GroupOfCell(ACell);
    if (G < 0)
        return -1;
    const TGroup& Group = FGroups[static_cast<size_t>(G)];
    const int32_t R = RowOfCell(ACell);
    if (R + 1 < Group.FirstRow + Group.RowCount)
        return FRows[static_cast<size_t>(R + 1)].Cell;
    // Groups without disks have no rows to land on.
    for (size_t Next = static_cast<size_t>(G) + 1; Next < FGroups.size(); ++Next)
        if (FGroups[Next].RowCount > 0)
            return FGroups[Next].FirstCell;
    return -1;
}

// Not the mirror of NextRow: from a volume's box it goes to the disk cell of the same row, and
// only from there to the row above.
int32_t TDiskMap::PreviousRow(int32_t ACell) const
{
    const int32_t G = GroupOfCell(ACell);
    if (G < 0)
        return -1;
    const TGroup& Group = FGroups[static_cast<size_t>(G)];
    const TCell& Found = FCells[static_cast<size_t>(ACell)];
    if (Found.Box >= 0)
        return FRows[static_cast<size_t>(Found.Row)].Cell;
    if (Found.Row > Group.FirstRow)
        return FRows[static_cast<size_t>(Found.Row - 1)].Cell;
    for (int32_t Previous = G - 1; Previous >= 0; --Previous) {
        const TGroup& Other = FGroups[static_cast<size_t>(Previous)];
        if (Other.RowCount > 0)
            return FRows[static_cast<size_t>(Other.FirstRow + Other.RowCount - 1)].Cell;
    }
    return -1;
}

int32_t TDiskMap::LastRow() const
{
    return FRows.empty() ? -1 : FRows.back().Cell;
}

// Stops at the last row when the steps run out, so a page down near the end still lands on a disk.
// An empty map gives -1.
int32_t TDiskMap::ForwardRows(int32_t ACell, int32_t ACount) const
{
    int32_t Result = ACell;
    for (int32_t I = 0; I < ACount; ++I) {
        Result = NextRow(Result);
        if (Result < 0)
            break;
    }
    return Result < 0 ? LastRow() : Result;
}

// Going past the top gives -1, which KeyDown turns into cell 0. Starting from a volume's box, the
// first step is spent on reaching its own disk.
int32_t TDiskMap::BackRows(int32_t ACell, int32_t ACount) const
{
    int32_t Result = ACell;
    for (int32_t I = 0; I < ACount; ++I) {
        Result = PreviousRow(Result);
        if (Result < 0)
            break;
    }
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Selection
// ---------------------------------------------------------------------------------------------

int32_t TDiskMap::TakeScrollRequest()
{
    const int32_t Result = FScrollRequest;
    FScrollRequest = -1;
    return Result;
}

std::vector<int32_t> TDiskMap::SelectedTags() const
{
    std::vector<int32_t> Result;
    Result.reserve(static_cast<size_t>(SelCount()));
    // The tags come out in cell order, not in the order of selecting. The 64-bit counter lets the
    // loop end even if a run reaches INT32_MAX.
    for (const TCellSet::TRun& Run : FSelection.Selected().Runs())
        for (int64_t C = Run.First; C <= Run.Last; ++C)
            if (const TCell* Found = Cell(static_cast<int32_t>(C)))
                Result.push_back(Found->Tag);
    return Result;
}

void TDiskMap::SetSelectedTags(const std::vector<int32_t>& ATags)
{
    FSelection.Selected().Clear();
    for (const int32_t Tag : ATags)
        FSelection.Select(CellOfTag(Tag));
    // Focus and scrolling go to the topmost selected cell, whatever the order of the tags. With
    // nothing selected both become -1, which also cancels an earlier scroll request.
    const int32_t Lowest = FSelection.Selected().Empty() ? -1 : FSelection.Selected().First();
    FSelection.SetFocused(Lowest);
    FScrollRequest = Lowest;
}

void TDiskMap::ClearSelection()
{
    FSelection.ClearSelection();
}

void TDiskMap::SelectAll()
{
    FSelection.SelectAll();
}

void TDiskMap::SelectAndFocusCell(int32_t ACell)
{
    if (ACell < 0 || ACell >= CellCount()) {
        FSelection.ClearSelection();
    } else {
        FSelection.SelectOnly(ACell);
        FSelection.SetFocused(ACell);
        FScrollRequest = ACell;
    }
    FSelection.MarkReported();
}

bool TDiskMap::MoveTo(int32_t ACell, TSelectionShift AShift)
{
    // A refused move must not leave a scroll request behind, so the request is set after the
    // check.
    if (!FSelection.MoveFocus(ACell, AShift))
        return false;
    FScrollRequest = ACell;
    return true;
}

bool TDiskMap::StepTo(int32_t ACell, TSelectionShift AShift)
{
    if (!FSelection.StepFocus(ACell, AShift))
        return false;
    FScrollRequest = ACell;
    return true;
}

// Returns whether the key was taken, not whether anything changed: a move that fails still counts
// as taken. With Alt held, no key is.
bool TDiskMap::KeyDown(TKey AKey, TSelectionShift AShift, bool AAlt, int32_t APageRows)
{
    if (AAlt)
        return false;
    const int32_t F = FocusedCell();
    const int32_t N = CellCount();
    switch (AKey) {
    case kSpace:
        if (AShift.Ctrl && IsSelected(F)) {
            FSelection.Unselect(F);
        } else if (std::max(F, 0) < N) {
            // An empty map has no cell to add.
            FSelection.SetFocused(std::max(F, 0));
            // Focus has just moved, so F may be out of date; without a focus, F was -1 and cell 0
            // is selected.
            FSelection.Select(FocusedCell());
        }
        return true;
    case kPageUp: {
        const int32_t Target = BackRows(F, APageRows);
        // Cell 0 is the first disk, so paging up beyond the top ends there.
        MoveTo(Target < 0 ? 0 : Target, AShift);
        return true;
    }
    case kPageDown:
        MoveTo(std::min(ForwardRows(F, APageRows), N - 1), AShift);
        return true;
    case kEnd:
        MoveTo(N - 1, AShift);
        return true;
    case kHome:
        MoveTo(0, AShift);
        return true;
    case kLeft:
        // Left and Right walk the cell numbers, passing from a disk through its volumes and on
        // into the next row.
        StepTo(F - 1, AShift);
        return true;
    case kRight:
        // Guards the addition below against signed overflow.
        if (F < INT32_MAX)
            StepTo(F + 1, AShift);
        return true;
    case kUp: {
        const int32_t Target = PreviousRow(F);
        MoveTo(Target < 0 ? 0 : Target, AShift);
        return true;
    }
    case kDown:
        MoveTo(std::min(NextRow(F), N - 1), AShift);
        return true;
    case kSelectAll:
        // Returning false leaves other key combinations to the caller.
        if (!AShift.Ctrl || AShift.Shift)
            return false;
        SelectAll();
        return true;
    case kClear:
        if (!AShift.Ctrl || AShift.Shift)
            return false;
        ClearSelection();
        return true;
    case kOther:
        break;
    }
    return false;
}

// Shift alone moves the focus with the shift state, Ctrl alone toggles the cell, and both together
// act like a plain press. A plain press outside the cells clears the selection but keeps the
// focus; with Ctrl it changes nothing.
void TDiskMap::PressCell(int32_t ACell, TSelectionShift AShift)
{
    const bool Exists = ACell >= 0 && ACell < CellCount();
    if (AShift.Shift && !AShift.Ctrl) {
        MoveTo(ACell, AShift);
    } else if (AShift.Ctrl && !AShift.Shift) {
        if (!Exists)
            return;
        FSelection.Toggle(ACell);
        FSelection.SetFocused(ACell);
        FScrollRequest = ACell;
    } else if (Exists) {
        FSelection.SelectOnly(ACell);
        FSelection.SetFocused(ACell);
        FScrollRequest = ACell;
    } else {
        FSelection.Selected().Clear();
    }
}

void TDiskMap::PressHeader(int32_t AGroup, bool AOnCaption, TSelectionShift AShift)
{
    if (AGroup < 0 || AGroup >= static_cast<int32_t>(FGroups.size()))
        return;
    // True when neither or both keys are held. With exactly one of them the existing selection
    // stays and the group's disks are added to it. This comes before the row check, so pressing an
    // empty group's header clears too.
    if (AShift.Shift == AShift.Ctrl)
        FSelection.Selected().Clear();
    const TGroup& Group = FGroups[static_cast<size_t>(AGroup)];
    if (Group.RowCount == 0)
        return;
    if (AOnCaption) {
        // Selects the disks' own cells, not their volumes. Without multiple selection the range
        // shrinks to the group's first row.
        const int32_t Last = Multiselect() ? Group.FirstRow + Group.RowCount : Group.FirstRow + 1;
        for (int32_t R = Group.FirstRow; R < Last; ++R)
            FSelection.Select(FRows[static_cast<size_t>(R)].Cell);
    }
    FSelection.SetFocused(Group.FirstCell);
}

// Replaces the selection with the cells matching the legend entry, physical disks included where
// their facts match. Focus and scroll position stay as they were.
void TDiskMap::ClickLegend(int32_t AEntry)
{
    if (!Multiselect() || AEntry < 0 || AEntry >= static_cast<int32_t>(FLegend.size()))
        return;
    FSelection.Selected().Clear();
    for (int32_t C = 0; C < CellCount(); ++C)
        if (MatchesLegend(C, AEntry))
            FSelection.Select(C);
}
