// The disk map apart from any widget: the groups, disk rows and volume boxes of the map as
// numbered cells, the lines that overlapping volumes take, row heights and box widths, the
// file-system colours and the legend, the row walk of the keyboard, and the selection rules of
// keys and pointer presses. The drive facts each cell shows are read once, when the map is built.
// No Qt here: the map runs and is tested without a display.
#pragma once

#include "e_uTypes.h"
#include "uViewSelection.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What the map shows of one drive, as the drive list gave it when the map was built.
struct TDiskMapFacts
{
    bool Valid = false; // the drive number names a drive of the list
    std::string Caption;
    int32_t DriveIcon = 0;
    int64_t FirstSector = 0;
    int64_t SectorsCount = 0;
    int32_t BytesPerSector = 0;
    int64_t Size = 0; // bytes, as the drive list sizes the drive
    TFileSystem FileSystem = fsUnknown;
    TReceivedType ReceivedType = rtUnknown;
    bool Physical = false;
    bool Raid = false;
    std::string PartitionStyle; // of a physical drive
    std::string SystemName;     // the file system's name, empty for an unknown one
    std::string SystemNameWithUnknown;
    std::string DriveTypeCaption;
    std::string PartitionTypeCaption;
};
// The facts of a drive by its number.
using TDiskMapFactsSource = std::function<TDiskMapFacts(int32_t ADriveNumber)>;

// The texts of the language tables that the map shows.
struct TDiskMapTexts
{
    std::string Unallocated;      // the legend entry of unallocated space, and its hint
    std::string Unknown;          // the legend entry of an unknown file system
    std::string SystemHintFormat; // the swatch's hint, "%s" standing for the file system's name
};

// One entry of the legend.
struct TDiskLegendEntry
{
    std::string Text;
    uint32_t Color = 0;
    TFileSystems FileSystems;
};

class TDiskMap
{
public:
    // Sizes in device-independent pixels.
    static constexpr int32_t cRowBaseHeight = 22;
    static constexpr int32_t cLineHeight = 62;
    static constexpr int32_t cLineGap = 8;
    static constexpr int32_t cScrollStep = cRowBaseHeight + cLineHeight;
    static constexpr int32_t cHeaderHeight = 32;
    static constexpr int32_t cHeaderGap = 8;
    static constexpr double cRowMarginX = 6;
    static constexpr double cRowMarginY = 5;
    static constexpr double cDataWidth = 156;
    static constexpr double cItemsMargin = 6;
    static constexpr double cBoxGap = 5;
    static constexpr double cBoxPlacedWidth = 150;

    static constexpr uint32_t cUnallocatedColor = 0xFFAAAAAA;
    static constexpr uint32_t cUnknownColor = 0xFFFF0000;
    // The swatch of a cell whose drive is not in the list.
    static constexpr uint32_t cNoDriveColor = 0xFFD9D9D9;

    // A disk row or a volume box.
    struct TCell
    {
        int32_t Tag = 0;
        int32_t DriveNumber = 0;
        int32_t Row = 0;  // its disk row
        int32_t Box = -1; // its box in the row (cell order), -1 for the disk's own cell
        TDiskMapFacts Facts;
        // What it shows.
        std::string Header;
        std::string Info;
        std::string SizeText;
        std::string TypeText;
        std::string SystemHint;
        bool ShowSwatch = false;
        uint32_t Color = cNoDriveColor;
    };
    struct TBox
    {
        int32_t Cell = 0;
        int32_t Line = 0;
        // Across the row's items area: from its left edge, in pixels.
        double Left = 0;
        double Width = cBoxPlacedWidth;
    };
    struct TRow
    {
        int32_t Cell = 0;
        int32_t CellCount = 1;
        int32_t Group = 0;
        int32_t Lines = 1;
        int64_t Top = 0; // in content pixels
        int32_t Height = cRowBaseHeight + cLineHeight;
        std::vector<TBox> Boxes;                     // in cell order
        std::vector<std::vector<int32_t>> LineBoxes; // indexes into Boxes, left to right, per line
    };
    struct TGroup
    {
        int32_t Tag = 0;
        std::string Text;
        int32_t FirstCell = -1; // -1 without disks
        int32_t CellCount = 0;
        int32_t FirstRow = 0;
        int32_t RowCount = 0;
        bool HasHeader = false;
        int64_t Top = 0;
        int32_t HeaderTop = 0; // the header's top below the group's top
        int64_t Height = 0;
    };
    // What lies at a point of the content: a shown group (its index), whether on its header, and
    // the cell (-1 for none).
    struct THit
    {
        int32_t Group = -1;
        bool Header = false;
        int32_t Cell = -1;
    };
    // The keys the map handles.
    enum TKey : uint8_t
    {
        kSpace,
        kPageUp,
        kPageDown,
        kEnd,
        kHome,
        kLeft,
        kRight,
        kUp,
        kDown,
        kSelectAll, // Ctrl+A
        kClear,     // Ctrl+D
        kOther
    };

    TDiskMap();
    TDiskMap(const TDiskMap&) = delete;
    TDiskMap& operator=(const TDiskMap&) = delete;

    // Building: every group, row, box and legend entry anew from the groups and the facts, each
    // drive's facts asked once. The selection and focus stay as numbers, less the cells that no
    // longer exist.
    void Build(const TDiskViewGroups& AGroups, bool AShowGroups, bool AShowEmptyGroups,
               const TDiskMapFactsSource& AFacts, const TDiskMapTexts& ATexts);
    void Clear();
    // The box widths and the content width for a content width in pixels.
    void Layout(double AContentWidth);
    double ContentWidth() const { return FContentWidth; }
    int64_t ContentHeight() const { return FContentHeight; }

    int32_t CellCount() const { return static_cast<int32_t>(FCells.size()); }
    const std::vector<TCell>& Cells() const { return FCells; }
    const std::vector<TRow>& Rows() const { return FRows; }
    const std::vector<TGroup>& Groups() const { return FGroups; }
    const std::vector<TDiskLegendEntry>& Legend() const { return FLegend; }
    const TCell* Cell(int32_t ACell) const;
    // The row of a cell, -1 outside the cells.
    int32_t RowOfCell(int32_t ACell) const;
    int32_t TagOfCell(int32_t ACell) const;
    // The first cell that shows the tag, -1 for none.
    int32_t CellOfTag(int32_t ATag) const;

    // Geometry in content pixels: a row, its items area, a box, a group's header.
    struct TRectD
    {
        double Left = 0;
        double Top = 0;
        double Width = 0;
        double Height = 0;
        bool Empty() const { return Width <= 0 || Height <= 0; }
        bool Contains(double AX, double AY) const
        {
            return AX >= Left && AX < Left + Width && AY >= Top && AY < Top + Height;
        }
    };
    TRectD RowRect(int32_t ARow) const;
    TRectD ItemsRect(int32_t ARow) const;
    // The header texts' area: the left part of a row, the whole row for one without volumes.
    TRectD DataRect(int32_t ARow) const;
    TRectD BoxRect(int32_t ARow, int32_t ABox) const;
    TRectD CellRect(int32_t ACell) const;
    TRectD HeaderRect(int32_t AGroup) const;
    // The first row whose bottom lies below the offset (rows.size() when none).
    size_t FirstRowBelow(int64_t AOffset) const;
    THit HitTest(double AX, double AY) const;
    // The scroll offset that shows the row of the cell, from the current one.
    int64_t ScrollValueFor(int32_t ACell, int64_t AOffset, int64_t AWindowHeight) const;
    static int32_t PageRows(double AWindowHeight);

    // Colours and the legend tests.
    static uint32_t GetFileSystemColor(const TDiskMapFacts& AFacts);
    // Whether a drive brings the legend entry of the set into the legend.
    static bool StandsFor(const TDiskMapFacts& AFacts, TFileSystems ASystems);
    // Whether a drive matches a legend entry when it is hovered or clicked.
    static bool IsDriveOfSystems(const TDiskMapFacts& AFacts, TFileSystems ASystems);
    // The sixteen rows the legend draws from, in order.
    static std::vector<TDiskLegendEntry> LegendRows(const TDiskMapTexts& ATexts);

    // The row walk.
    int32_t NextRow(int32_t ACell) const;
    int32_t PreviousRow(int32_t ACell) const;
    int32_t ForwardRows(int32_t ACell, int32_t ACount) const;
    int32_t BackRows(int32_t ACell, int32_t ACount) const;
    int32_t LastRow() const;

    // Selection and focus.
    const TViewSelection& Selection() const { return FSelection; }
    int32_t SelCount() const { return static_cast<int32_t>(FSelection.Selected().Count()); }
    bool IsSelected(int32_t ACell) const { return FSelection.Selected().Contains(ACell); }
    int32_t FocusedCell() const { return FSelection.Focused(); }
    // Only the field.
    void SetFocusedCell(int32_t ACell) { FSelection.SetFocused(ACell); }
    bool Multiselect() const { return FSelection.Multiselect(); }
    void SetMultiselect(bool AValue) { FSelection.SetMultiselect(AValue); }
    // The tags of the selected cells in cell order.
    std::vector<int32_t> SelectedTags() const;
    // Selects the cells of the tags shown, focuses the lowest and asks to scroll to it.
    void SetSelectedTags(const std::vector<int32_t>& ATags);
    void ClearSelection();
    void SelectAll();
    // The one cell selected and focused, and scrolled to; a cell outside the map leaves nothing
    // selected and nothing focused. The change is not announced.
    void SelectAndFocusCell(int32_t ACell);
    // Moving (rows, Home, End, Page keys, Shift+click) and stepping (Left, Right).
    bool MoveTo(int32_t ACell, TSelectionShift AShift);
    bool StepTo(int32_t ACell, TSelectionShift AShift);
    // A key; True when the map handled (consumed) it. APageRows: rows of one page.
    bool KeyDown(TKey AKey, TSelectionShift AShift, bool AAlt, int32_t APageRows);
    // A press on a cell (-1: on empty space) or on a group's header (on its caption or not).
    void PressCell(int32_t ACell, TSelectionShift AShift);
    void PressHeader(int32_t AGroup, bool AOnCaption, TSelectionShift AShift);
    // A click on a legend entry: only with Multiselect, the cells of the entry's drives.
    void ClickLegend(int32_t AEntry);
    // Whether a cell matches the legend entry (False for -1 or a wrong entry).
    bool MatchesLegend(int32_t ACell, int32_t AEntry) const;

    // True when the selection differs from the one last announced (the copy is renewed).
    bool TakeReport() { return FSelection.TakeReport(); }
    // The cell to scroll into view after the last operation, -1 for none; asked once.
    int32_t TakeScrollRequest();

private:
    void BuildRow(const TDiskViewItem& ADisk, int32_t AGroup, const TDiskMapFactsSource& AFacts,
                  const TDiskMapTexts& ATexts);
    const TDiskMapFacts& FactsOf(int32_t ADriveNumber, const TDiskMapFactsSource& AFacts);
    void FillCellTexts(TCell& ACell, bool ADisk, const TDiskMapTexts& ATexts) const;
    void LayoutRow(TRow& ARow);
    int32_t GroupOfCell(int32_t ACell) const;
    void DropMissingCells();

    std::vector<TGroup> FGroups;
    std::vector<TRow> FRows;
    std::vector<TCell> FCells;
    std::vector<TDiskLegendEntry> FLegend;
    TTagIndex FTagCells;
    // The facts read while building, by drive number.
    std::vector<std::pair<int32_t, TDiskMapFacts>> FFactsRead;
    TTagIndex FFactsIndex;
    double FContentWidth = 0;
    int64_t FContentHeight = 0;
    TFlatRows FSelectionRows;
    TViewSelection FSelection;
    int32_t FScrollRequest = -1;
};
