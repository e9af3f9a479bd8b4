// The cells of the RAID layout grid apart from any widget: for one layout, which block of the array
// each member holds at each row (or parity P, parity Q, a spare), the row labels, the member columns
// with the gaps between groups, the column widths for a given box, and the drive offset behind a
// cell. The cells are worked out once per layout and row count; painting only reads them.
#pragma once

#include "e_uTypes.h"

#include <cstdint>
#include <string>
#include <vector>

class TRaidGraphicsTable
{
public:
    enum TElementType : uint8_t
    {
        etData,
        etP,
        etQ,
        etSpare
    };

    // One cell: its kind and its block label (empty for a spare and for cells without a rule).
    struct TElement
    {
        TElementType ElementType = etData;
        std::string Text;
    };
    using TElements = std::vector<TElement>;

    // The layout as the grid holds it; every row holds GroupCount x DisksInGroup cells.
    struct TRaidStructure
    {
        bool CanShowTable = false;
        TRaidType RaidType = rtAuto;
        TRaidBlockOrder BlockOrder = rboNone;
        int32_t BlockSize = 0;
        bool ParityGroupOffset = false;
        int32_t RotateParity = 0;
        int32_t RotateFirstParity = 0;
        int32_t GroupCount = 0;
        int32_t DisksInGroup = 0;
        std::vector<TElements> Rows;
        TRaidDisks Disks;
    };

    // Sizes in pixels.
    static constexpr int32_t cRowHeight = 36;
    static constexpr int32_t cLabelWidth = 30;
    static constexpr int32_t cGapWidth = 35;
    static constexpr int32_t cMinCellWidth = 50;
    static constexpr int32_t cMaxCellWidth = 360;
    static constexpr int32_t cMinRows = 5;
    static constexpr int32_t cMaxRows = 1024;

    // Where the columns of the grid go in a box of a given size, and which scroll bars it needs.
    struct TColumnLayout
    {
        std::vector<int32_t> Widths; // one per grid column
        int32_t Width = 0;           // their sum
        int32_t Height = 0;          // grid rows x the row height
        bool HorizontalBar = false;
        bool VerticalBar = false;
    };

    // Takes over the layout: whether it can be shown, the groups and the members. Drops the rows.
    void SetStructure(const TRaidInfo& ARaidInfo);
    const TRaidStructure& Structure() const { return FStructure; }

    // The number of body rows: enough for one full turn of the parity (two more for the spares of
    // RAID 5E), at least 5, at least what fills AVisibleHeight pixels, at most 1024.
    int32_t GetRowCount(double AVisibleHeight) const;
    // Computes ARowCount rows of cells (nothing while the table cannot be shown).
    void BuildRows(int32_t ARowCount);
    // The cell of member column AColumn (0 .. GroupCount x DisksInGroup - 1) in body row ARow of a
    // table of ARowCount rows.
    TElement GetElement(int32_t AColumn, int32_t ARow, int32_t ARowCount) const;

    // Grid columns: the row-label column, then per group its members, a gap column before every
    // group after the first. 0 while the table cannot be shown.
    int32_t ColumnCount() const;
    // The member index of a grid column, -1 for the label and gap columns (and outside the grid).
    int32_t MemberOfColumn(int32_t AGridColumn) const;
    // Grid rows: the header, then the body rows built.
    int32_t GridRowCount() const { return static_cast<int32_t>(FStructure.Rows.size()) + 1; }
    // The cell shown at a grid column and body row, nullptr where there is none.
    const TElement* CellAt(int32_t AGridColumn, int32_t ABodyRow) const;
    // The label of grid row ARow >= 1: its number for the levels without stripes, else its letter.
    std::string RowLabel(int32_t ARow) const;
    // The widths of the columns in a box of ABoxWidth x ABoxHeight whose scroll bars take these
    // sizes when shown.
    TColumnLayout LayoutColumns(int32_t ABoxWidth, int32_t ABoxHeight, int32_t AHorizontalBarHeight,
                                int32_t AVerticalBarWidth) const;
    // Whether the columns need more than the box's width (the horizontal bar is then shown).
    bool NeedsHorizontalBar(int32_t ABoxWidth) const;
    // The byte offset on member AMember's drive that grid row ARow stands for: the member's offset
    // plus one block per body row above it; -1 for a member outside the list.
    int64_t PopupOffset(int32_t AMember, int32_t ARow) const;

private:
    TElement Data(int32_t ARow, int64_t ABlock) const;
    TElement Parity(TElementType AType, int32_t ARow) const;
    TElement Raid5(int32_t AColumn, int32_t ARow, int32_t ARowCount) const;
    TElement Raid5EE(int32_t AColumn, int32_t ARow) const;
    TElement Raid6(int32_t AColumn, int32_t ARow) const;
    TElement Raid1E(int32_t AColumn, int32_t ARow, int32_t ARowCount) const;

    TRaidStructure FStructure;
};
