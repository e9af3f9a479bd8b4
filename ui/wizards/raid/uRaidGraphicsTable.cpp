/*
 * Turns a RAID description into a grid of labelled cells and works out the geometry to draw it.
 * SetStructure comes first: it stores the layout, drops the old rows and decides whether the grid
 * can be shown. GetRowCount and BuildRows then fill FStructure.Rows through GetElement, which
 * picks a rule by RAID level and asks the Raid engine where parity sits on rotating levels. The
 * column methods, CellAt, LayoutColumns and PopupOffset read that stored state, so LayoutColumns
 * gives the right height only after BuildRows. Body rows count from 0 and grid rows from 1, as
 * grid row 0 is the header.
 */
#include "uRaidGraphicsTable.h"

#include "e_uRaid.h"

#include <algorithm>
#include <cmath>

namespace {

// The non-negative remainder; callers check that the divisor is above 0.
int64_t Mod(int64_t A, int64_t N)
{
    // The remainder of a negative number is zero or negative in C++, so -1 % 5 gives -1 and is
    // moved up to 4; the column formulas rely on this wrap.
    const int64_t R = A % N;
    return R < 0 ? R + N : R;
}

char Letter(int64_t AIndex)
{
    // Letters repeat after 26 rows or members: index 26 is 'A' again.
    return static_cast<char>('A' + Mod(AIndex, 26));
}

// A letter followed by a 1-based number, the way every block is named.
std::string Label(char ALetter, int64_t ANumber)
{
    std::string Text(1, ALetter);
    Text += std::to_string(ANumber);
    return Text;
}

// The orders Raid5EE has a spare position and a numbering for; with others it leaves the cell
// blank.
bool IsLeftOrRight5(TRaidBlockOrder AOrder)
{
    return AOrder == rboLeftSynchronous || AOrder == rboLeftAsynchronous || AOrder == rboRightSynchronous ||
           AOrder == rboRightAsynchronous;
}

} // namespace

// Copies the layout and reduces it to GroupCount groups of DisksInGroup members. Later divisions
// rely on both being 0 or more, with CanShowTable false whenever either is 0.
void TRaidGraphicsTable::SetStructure(const TRaidInfo& ARaidInfo)
{
    TRaidStructure& S = FStructure;
    // Resetting before the engine check means a missing engine leaves an empty, unshowable layout
    // instead of the previous one.
    S = TRaidStructure();
    if (Raid == nullptr)
        return;
    const int64_t Members = static_cast<int64_t>(ARaidInfo.Disks.size());
    const bool HasGroups = Raid->HasDisksInGroup(ARaidInfo.RaidType);
    // A level that has block orders needs one chosen, and a grouped level needs its group size;
    // until then there is no rule to place blocks by.
    S.CanShowTable = Members >= 1 && ARaidInfo.RaidType != rtAuto &&
                     (ARaidInfo.BlockOrder != rboNone || !Raid->HasBlockOrders(ARaidInfo.RaidType)) &&
                     (ARaidInfo.DisksInGroup > 0 || !HasGroups);
    S.RaidType = ARaidInfo.RaidType;
    S.BlockOrder = ARaidInfo.BlockOrder;
    S.ParityGroupOffset = ARaidInfo.ParityGroupOffset;
    S.RotateParity = ARaidInfo.RotateParity;
    S.RotateFirstParity = ARaidInfo.RotateFirstParity;
    // A negative block size becomes 0, so PopupOffset never steps backwards from the member's
    // offset.
    S.BlockSize = std::max(ARaidInfo.BlockSize, 0);
    // Levels without groups count as one group of all members. For a grouped level, 8 members in
    // groups of 4 give 2 groups, while 2 members in groups of 4 give 0 and the branch below hides
    // the table.
    int64_t Groups = 1;
    if (HasGroups && ARaidInfo.DisksInGroup > 0)
        Groups = Members / ARaidInfo.DisksInGroup;
    // Members that do not fill one group leave nothing to draw (and nothing to divide by).
    if (Groups <= 0) {
        S.CanShowTable = false;
        S.GroupCount = 0;
        S.DisksInGroup = 0;
    } else {
        S.GroupCount = static_cast<int32_t>(Groups);
        S.DisksInGroup = static_cast<int32_t>(Members / Groups);
    }
    // Catches an empty member list, where the single default group has 0 members.
    if (S.DisksInGroup <= 0)
        S.CanShowTable = false;
    S.Disks = ARaidInfo.Disks;
}

// Takes the largest of the wanted row counts and caps it last, so the cap wins over both the
// parity turn and the window height. The product is formed in 64 bits so that a large RotateParity
// can't overflow.
int32_t TRaidGraphicsTable::GetRowCount(double AVisibleHeight) const
{
    int64_t Rows = int64_t(std::max(1, FStructure.RotateParity)) * std::max(0, FStructure.DisksInGroup);
    if (FStructure.RaidType == rt5e)
        Rows += 2;
    Rows = std::max<int64_t>(Rows, cMinRows);
    // One row is taken off for the header: 1000 pixels hold 27 full rows of 36, so 26 body rows.
    // Limiting the quotient to 1e6 before the cast keeps the conversion to an integer in range.
    if (AVisibleHeight > 0 && std::isfinite(AVisibleHeight))
        Rows = std::max<int64_t>(Rows, static_cast<int64_t>(std::min(AVisibleHeight / cRowHeight, 1e6)) - 1);
    return static_cast<int32_t>(std::min<int64_t>(Rows, cMaxRows));
}

// Clears the old rows first, so a layout that can't be shown ends up with none.
void TRaidGraphicsTable::BuildRows(int32_t ARowCount)
{
    TRaidStructure& S = FStructure;
    S.Rows.clear();
    if (!S.CanShowTable || ARowCount <= 0)
        return;
    const int32_t Count = std::min(ARowCount, cMaxRows);
    const int32_t Cells = S.GroupCount * S.DisksInGroup;
    S.Rows.resize(static_cast<size_t>(Count));
    for (int32_t Row = 0; Row < Count; ++Row) {
        TElements& Elements = S.Rows[static_cast<size_t>(Row)];
        Elements.reserve(static_cast<size_t>(Cells));
        // The capped count is passed on, not the requested one, because RAID 5E and the far order
        // of RAID 1E place cells relative to the last row. A different row count therefore needs a
        // full rebuild, not just added rows.
        for (int32_t Column = 0; Column < Cells; ++Column)
            Elements.push_back(GetElement(Column, Row, Count));
    }
}

// ABlock is 0-based within the row: row 2, block 3 is labelled "C4".
TRaidGraphicsTable::TElement TRaidGraphicsTable::Data(int32_t ARow, int64_t ABlock) const
{
    return {etData, Label(Letter(ARow), ABlock + 1)};
}

TRaidGraphicsTable::TElement TRaidGraphicsTable::Parity(TElementType AType, int32_t ARow) const
{
    std::string Text(1, Letter(ARow));
    Text += AType == etQ ? 'q' : 'p';
    return {AType, std::move(Text)};
}

TRaidGraphicsTable::TElement TRaidGraphicsTable::GetElement(int32_t AColumn, int32_t ARow, int32_t ARowCount) const
{
    const TRaidStructure& S = FStructure;
    const int64_t N = S.DisksInGroup;
    // Besides rejecting bad indexes, this protects the divisions by N here and in the helpers it
    // calls.
    if (N <= 0 || AColumn < 0 || ARow < 0)
        return {};
    // G is the group and L the position inside it. RAID 01 labels by L, so every group shows the
    // same blocks; RAID 10 labels by G, so all members of a group show the same block.
    const int64_t G = AColumn / N;
    const int64_t L = AColumn % N;
    switch (S.RaidType) {
    case rt0:
        return Data(ARow, AColumn);
    case rt1:
        return {etData, Label('A', int64_t(ARow) + 1)};
    case rt01:
        return Data(ARow, L);
    case rt10:
        return Data(ARow, G);
    case rt4:
        if (S.BlockOrder == rboLeftParity)
            return AColumn == 0 ? Parity(etP, ARow) : Data(ARow, AColumn - 1);
        if (S.BlockOrder == rboRightParity)
            return AColumn == N - 1 ? Parity(etP, ARow) : Data(ARow, AColumn);
        return {};
    case rt5:
    case rt50:
        return Raid5(AColumn, ARow, ARowCount);
    case rt5e:
        // The last two rows are spare, matching the two GetRowCount adds: 5 members with
        // RotateParity 1 give 7 rows, of which rows 5 and 6 are spare.
        if (ARow > ARowCount - 3)
            return {etSpare, {}};
        return Raid5(AColumn, ARow, ARowCount);
    case rt5ee:
        return Raid5EE(AColumn, ARow);
    case rt6:
    case rt60:
        return Raid6(AColumn, ARow);
    case rt1e:
        return Raid1E(AColumn, ARow, ARowCount);
    case rtUnraid:
        if (AColumn == 0)
            return {etP, Label('P', int64_t(ARow) + 1)};
        return {etData, Label(Letter(AColumn - 1), int64_t(ARow) + 1)};
    case rtUnraidDP:
        if (AColumn == 0)
            return {etP, Label('P', int64_t(ARow) + 1)};
        if (AColumn == 1)
            return {etQ, Label('Q', int64_t(ARow) + 1)};
        return {etData, Label(Letter(AColumn - 2), int64_t(ARow) + 1)};
    case rtJbod:
        return {etData, Label(Letter(AColumn), int64_t(ARow) + 1)};
    default:
        return {};
    }
}

TRaidGraphicsTable::TElement TRaidGraphicsTable::Raid5(int32_t AColumn, int32_t ARow, int32_t) const
{
    const TRaidStructure& S = FStructure;
    const int64_t N = S.DisksInGroup;
    const int64_t G = AColumn / N;
    const int64_t L = AColumn % N;
    const int32_t P =
        Raid->GetParityCol50(ARow, S.BlockOrder, S.GroupCount, static_cast<int32_t>(G), static_cast<int32_t>(N),
                             S.RotateParity, S.RotateFirstParity, S.ParityGroupOffset);
    // The engine answers -1 where its rule has no column.
    if (P < 0 || P >= N)
        return {};
    if (L == P)
        return Parity(etP, ARow);
    switch (S.BlockOrder) {
    case rboLeftSynchronous:
    case rboRightSynchronous:
        // Synchronous numbering starts just after the parity column and wraps. With N = 4, P = 2
        // and G = 0, columns 3, 0, 1 hold blocks 0, 1, 2. Each group carries N - 1 data blocks per
        // row, so group 1 continues at block 3.
        return Data(ARow, (N - 1) * G + Mod(N + L - P - 1, N));
    case rboLeftAsynchronous:
    case rboRightAsynchronous:
    case rboHP:
        // Asynchronous numbering runs left to right and skips parity: with N = 4 and P = 2, column
        // 1 keeps block 1 and column 3 holds block 2.
        return Data(ARow, (N - 1) * G + L - (L >= P ? 1 : 0));
    default:
        return {};
    }
}

// Treats the members as one group and gives up two columns per row, parity and a neighbouring
// spare, leaving N - 2 data blocks numbered from 0.
TRaidGraphicsTable::TElement TRaidGraphicsTable::Raid5EE(int32_t AColumn, int32_t ARow) const
{
    const TRaidStructure& S = FStructure;
    const int64_t N = S.DisksInGroup;
    if (!IsLeftOrRight5(S.BlockOrder))
        return {};
    const int32_t P = Raid->GetParityCol50(ARow, S.BlockOrder, 1, 0, static_cast<int32_t>(N), S.RotateParity,
                                           S.RotateFirstParity, S.ParityGroupOffset);
    if (P < 0 || P >= N)
        return {};
    const bool Left = S.BlockOrder == rboLeftSynchronous || S.BlockOrder == rboLeftAsynchronous;
    // The spare sits just before parity for left orders and just after it for right ones, wrapping
    // at the edge: left with N = 5 and P = 0 puts it in column 4.
    const int64_t Spare = Left ? Mod(P + N - 1, N) : Mod(P + 1, N);
    const int64_t C = AColumn % N;
    if (C == P)
        return Parity(etP, ARow);
    if (C == Spare)
        return {etSpare, {}};
    int64_t K = 0;
    switch (S.BlockOrder) {
    case rboLeftSynchronous:
        // Counting starts after parity, and the spare before it comes last in the circle, so data
        // gets 0 to N - 3. With N = 5 and P = 2, columns 3, 4, 0 hold blocks 0, 1, 2.
        K = Mod(N + C - P - 1, N);
        break;
    case rboRightSynchronous:
        // Here the spare follows parity, so counting starts after the spare and parity falls last.
        K = Mod(N + C - Spare - 1, N);
        break;
    default:
        // Skips both special columns. Comparing the already reduced K with Spare still works,
        // since a column right of the spare drops by at most one and stays at or above it. With P
        // = 2 and Spare = 1, column 3 goes 3, 2, 1.
        K = C;
        if (K >= P)
            --K;
        if (K >= Spare)
            --K;
        break;
    }
    return Data(ARow, K);
}

// Finds both parity columns through the engine, then numbers the N - 2 data blocks of the row by
// block order; Base continues the numbering across groups.
TRaidGraphicsTable::TElement TRaidGraphicsTable::Raid6(int32_t AColumn, int32_t ARow) const
{
    const TRaidStructure& S = FStructure;
    const int64_t N = S.DisksInGroup;
    const int64_t G = AColumn / N;
    const int64_t L = AColumn % N;
    int32_t P = -1;
    int32_t Q = -1;
    if (!Raid->GetParityCol60(ARow, S.BlockOrder, S.GroupCount, static_cast<int32_t>(G), static_cast<int32_t>(N),
                              S.RotateParity, S.RotateFirstParity, S.ParityGroupOffset, P, Q))
        return {};
    // Parity is tested before the range check below, so a row with only one usable parity column
    // still shows that cell while its data cells stay blank.
    if (P >= 0 && L == P)
        return Parity(etP, ARow);
    if (Q >= 0 && L == Q)
        return Parity(etQ, ARow);
    if (P < 0 || Q < 0 || P >= N || Q >= N)
        return {};
    const int64_t Base = (N - 2) * G;
    switch (S.BlockOrder) {
    case rboLeftSynchronous:
    case rboRightSynchronous:
    case rboLeftSynchronousP_Q:
    case rboAreca:
        // Counts from the column after Q: with N = 6, P = 3 and Q = 4, columns 5, 0, 1, 2 hold
        // blocks 0 to 3. The QP orders below count from the column after P instead.
        return Data(ARow, Base + Mod(N + L - Q - 1, N));
    case rboLeftSynchronousQP:
    case rboRightSynchronousQP:
        return Data(ARow, Base + Mod(N + L - P - 1, N));
    case rboLeftSynchronous_QRight:
    case rboRightSynchronous_QRight:
    case rboPLeft_QRight:
        // Mod needs a divisor above 0, which a single-member group would not give.
        if (N - 1 <= 0)
            return {};
        // Wraps over N - 1 columns, leaving out the last. With N = 6, P = 2 and Q = 5, columns 3,
        // 4, 0, 1 hold blocks 0 to 3.
        return Data(ARow, Base + Mod(N + L - P - 2, N - 1));
    case rboLeftAsynchronous:
    case rboRightAsynchronous:
    case rboLeftAsynchronousQP:
    case rboRightAsynchronousQP:
    case rboLeftAsynchronousP_Q:
    case rboLeftAsynchronous_QRight:
    case rboRightAsynchronous_QRight:
    case rboHP:
        // Both tests use the original L, so it doesn't matter which parity column comes first:
        // with P = 2 and Q = 3, column 4 holds block 2.
        return Data(ARow, Base + L - (L >= P ? 1 : 0) - (L >= Q ? 1 : 0));
    default:
        return {};
    }
}

TRaidGraphicsTable::TElement TRaidGraphicsTable::Raid1E(int32_t AColumn, int32_t ARow, int32_t ARowCount) const
{
    const TRaidStructure& S = FStructure;
    const int64_t N = S.DisksInGroup;
    const int64_t C = AColumn;
    const bool Even = ARow % 2 == 0;
    switch (S.BlockOrder) {
    case rboNear: {
        // Two rows form one run of 2N cells in which each block fills two neighbours. With N = 5
        // the first row reads 1 1 2 2 3 and the second 3 4 4 5 5, all under the same letter.
        const int64_t V = Even ? C : N + C;
        return {etData, Label(Letter(ARow / 2), V / 2 + 1)};
    }
    case rboInterleaved: {
        // The odd row repeats the even row above it, shifted one member to the right: with N = 5
        // it reads 5 1 2 3 4.
        const int64_t V = Even ? C : Mod(N + C - 1, N);
        return {etData, Label(Letter(ARow / 2), V + 1)};
    }
    case rboFar: {
        // Half the rows, a half going to the even neighbour (5 rows: 2, 7 rows: 4).
        int64_t Half = ARowCount / 2;
        if (ARowCount % 2 != 0 && Half % 2 != 0)
            ++Half;
        // A single row gives a half of 0, which would be a zero divisor in the letter below.
        if (Half <= 0)
            return {};
        // The upper part holds the blocks in order and the lower part their copies, shifted one
        // member right. With 7 rows, Half is 4 and row 4 carries the letter of row 0.
        const int64_t V = ARow < Half ? C : Mod(N + C - 1, N);
        return {etData, Label(Letter(ARow % Half), V + 1)};
    }
    default:
        return {};
    }
}

int32_t TRaidGraphicsTable::ColumnCount() const
{
    if (!FStructure.CanShowTable)
        return 0;
    // Each group has one extra column in front of it: the row labels for the first group, a gap
    // for the others.
    return (FStructure.DisksInGroup + 1) * FStructure.GroupCount;
}

// Inverts that column arrangement: with 2 groups of 3 members, grid column 6 is group 1, position
// 1, so member 4, while column 4 is the gap.
int32_t TRaidGraphicsTable::MemberOfColumn(int32_t AGridColumn) const
{
    const int32_t N = FStructure.DisksInGroup;
    if (N <= 0 || AGridColumn < 0 || AGridColumn >= ColumnCount())
        return -1;
    const int32_t Group = AGridColumn / (N + 1);
    const int32_t Position = AGridColumn % (N + 1) - 1;
    return Position < 0 ? -1 : N * Group + Position;
}

// The pointer refers into the stored rows and is valid only until the next SetStructure or
// BuildRows.
const TRaidGraphicsTable::TElement* TRaidGraphicsTable::CellAt(int32_t AGridColumn, int32_t ABodyRow) const
{
    const int32_t Member = MemberOfColumn(AGridColumn);
    if (Member < 0 || ABodyRow < 0 || ABodyRow >= static_cast<int32_t>(FStructure.Rows.size()))
        return nullptr;
    const TElements& Row = FStructure.Rows[static_cast<size_t>(ABodyRow)];
    return Member < static_cast<int32_t>(Row.size()) ? &Row[static_cast<size_t>(Member)] : nullptr;
}

std::string TRaidGraphicsTable::RowLabel(int32_t ARow) const
{
    switch (FStructure.RaidType) {
    case rt1:
    case rtUnraid:
    case rtUnraidDP:
    case rtJbod:
        return std::to_string(ARow);
    default:
        // Grid row 1 is body row 0, hence the 1 taken off to get 'A'.
        return std::string(1, Letter(int64_t(ARow) - 1));
    }
}

// Measures with the narrowest cells allowed: 2 groups of 4 members need 30 + 35 + 8 * 50 = 465
// pixels.
bool TRaidGraphicsTable::NeedsHorizontalBar(int32_t ABoxWidth) const
{
    const int64_t G = FStructure.GroupCount;
    const int64_t Need = cLabelWidth + cGapWidth * (G - 1) + int64_t(cMinCellWidth) * G * FStructure.DisksInGroup;
    return ColumnCount() > 0 && Need > ABoxWidth;
}

TRaidGraphicsTable::TColumnLayout TRaidGraphicsTable::LayoutColumns(int32_t ABoxWidth, int32_t ABoxHeight,
                                                                    int32_t AHorizontalBarHeight,
                                                                    int32_t AVerticalBarWidth) const
{
    TColumnLayout Layout;
    const int32_t Columns = ColumnCount();
    // Also guards the division by G * N and the write to the first width below.
    if (Columns <= 0)
        return Layout;
    const int64_t G = FStructure.GroupCount;
    const int64_t N = FStructure.DisksInGroup;
    int64_t W = int64_t(ABoxWidth) - 4;
    Layout.HorizontalBar = NeedsHorizontalBar(ABoxWidth);
    const int64_t Height = int64_t(GridRowCount()) * cRowHeight;
    // The horizontal bar is settled first because it takes height from the rows; a vertical bar
    // then takes width from the cells.
    Layout.VerticalBar = Height > int64_t(ABoxHeight) - (Layout.HorizontalBar ? AHorizontalBarHeight : 0);
    if (Layout.VerticalBar)
        W -= AVerticalBarWidth;
    // Shares the remaining width equally, within the cell limits: a box of 804 pixels with one
    // group of 4 and no vertical bar gives (800 - 30) / 4 = 192. The rounding remainder stays
    // unused.
    const int64_t Cell =
        std::clamp<int64_t>((W - cLabelWidth - cGapWidth * (G - 1)) / (G * N), cMinCellWidth, cMaxCellWidth);
    Layout.Widths.assign(static_cast<size_t>(Columns), static_cast<int32_t>(Cell));
    Layout.Widths[0] = cLabelWidth;
    // Column (N + 1) * J is the one in front of group J.
    for (int64_t J = 1; J < G; ++J)
        Layout.Widths[static_cast<size_t>((N + 1) * J)] = cGapWidth;
    int64_t Sum = 0;
    for (int32_t Width : Layout.Widths)
        Sum += Width;
    Layout.Width = static_cast<int32_t>(std::min<int64_t>(Sum, INT32_MAX));
    Layout.Height = static_cast<int32_t>(Height);
    return Layout;
}

// ARow is a grid row, so the first body row, 1, maps to the member's own offset. With offset
// 1048576 and 65536-byte blocks, row 3 gives 1048576 + 2 * 65536 = 1179648.
int64_t TRaidGraphicsTable::PopupOffset(int32_t AMember, int32_t ARow) const
{
    if (AMember < 0 || AMember >= static_cast<int32_t>(FStructure.Disks.size()))
        return -1;
    const int64_t Offset = FStructure.Disks[static_cast<size_t>(AMember)].Offset;
    if (ARow <= 0)
        return 0;
    // Widening before the multiplication keeps large block sizes from overflowing 32 bits.
    return Offset + int64_t(ARow - 1) * FStructure.BlockSize;
}
