// The cells of the layout grid: the layouts' own edge cases as tables, and the cells against member
// images that raid-md.py cuts with the Linux md formulas (every array sector carrying its number).
#include "uRaidGraphicsTable.h"

#include "RaidTestSupport.h"
#include "TestSupport.h"

#include "e_uRaid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class TRaidGraphicsTableTest : public TEngineTest
{};

// Builds the record that the table tests share. Each member gets drive number -1 and its own
// offset (1000, 2000, 3000 and so on), so an offset read back from the table shows which member it
// came from: 5000 can only be member 4, counted from 0.
TRaidInfo Layout(TRaidType AType, TRaidBlockOrder AOrder, int32_t AMembers, int32_t ADisksInGroup = 0,
                 int32_t ARotate = 0)
{
    TRaidInfo Info;
    Raid->ClearInfo(Info);
    Info.RaidType = AType;
    Info.BlockOrder = AOrder;
    Info.BlockSize = 65536;
    Info.DisksInGroup = ADisksInGroup;
    Info.RotateParity = ARotate;
    for (int32_t I = 0; I < AMembers; ++I) {
        TRaidDisk Disk;
        Disk.DriveNumber = -1;
        Disk.Offset = 1000 * (I + 1);
        Info.Disks.push_back(Disk);
    }
    return Info;
}

// A row as text: the cells' labels, "~" for a spare, "." for a cell without text, "|" between
// groups.
std::string RowText(const TRaidGraphicsTable& ATable, int32_t ARow)
{
    const TRaidGraphicsTable::TRaidStructure& S = ATable.Structure();
    std::string Text;
    const TRaidGraphicsTable::TElements& Row = S.Rows.at(static_cast<size_t>(ARow));
    for (size_t I = 0; I < Row.size(); ++I) {
        // The separator goes in front of a cell, so the first cell gets none. With three disks in
        // a group, cell 3 gets " | " because 3 % 3 is 0, and cells 1 and 2 get a blank. The test
        // for a width above 0 comes first, because ungrouped layouts have width 0 and the
        // remainder would divide by it.
        if (I > 0)
            Text += S.DisksInGroup > 0 && I % static_cast<size_t>(S.DisksInGroup) == 0 ? " | " : " ";
        const TRaidGraphicsTable::TElement& Cell = Row[I];
        // A spare is recognised by its type before its text is looked at, so it reads "~" whatever
        // text the cell carries.
        if (Cell.ElementType == TRaidGraphicsTable::etSpare)
            Text += "~";
        else
            Text += Cell.Text.empty() ? "." : Cell.Text;
    }
    return Text;
}

// One layout with the rows it must give. Members, DisksInGroup and Rotate go straight to Layout(),
// where 0 stands for no groups and no delayed rotation.
struct TRowsCase
{
    const char* Name;
    TRaidType Type;
    TRaidBlockOrder Order;
    int32_t Members;
    int32_t DisksInGroup;
    int32_t Rotate;
    int32_t RowCount; // 0: the table's own row count for a box of no height
    // Expected text of the first body rows. The list may be shorter than the table; the rows after
    // it are built but not compared.
    std::vector<std::string> Rows;
};

TEST_F(TRaidGraphicsTableTest, RowsOfEveryLevel)
{
    // In the left orders parity starts in the last column and moves one column left per row.
    // Asymmetric rows number their data from the left (B1 B2 Bp B3); symmetric rows start after
    // the parity and wrap (B2 B3 Bp B1). Rotation 2 keeps the parity in place for two rows. RAID
    // 5E turns the last two rows into spares, so nine rows hold seven of data. Far RAID 1E shows
    // the originals and then the shifted copies: five rows split after two and seven after four,
    // which matches 2.5 and 3.5 rounded to the even number.
    const TRowsCase Cases[] = {
        {"raid5 left-asymmetric on 4",
         rt5,
         rboLeftAsynchronous,
         4,
         0,
         0,
         0,
         {"A1 A2 A3 Ap", "B1 B2 Bp B3", "C1 Cp C2 C3", "Dp D1 D2 D3", "E1 E2 E3 Ep"}},
        {"raid5 left-symmetric on 4",
         rt5,
         rboLeftSynchronous,
         4,
         0,
         0,
         0,
         {"A1 A2 A3 Ap", "B2 B3 Bp B1", "C3 Cp C1 C2", "Dp D1 D2 D3", "E1 E2 E3 Ep"}},
        {"raid5 right-asymmetric on 3", rt5, rboRightAsynchronous, 3, 0, 0, 0, {"Ap A1 A2", "B1 Bp B2", "C1 C2 Cp"}},
        {"raid5 rotation 2", rt5, rboLeftAsynchronous, 3, 0, 2, 0, {"A1 A2 Ap", "B1 B2 Bp", "C1 Cp C2", "D1 Dp D2"}},
        {"raid6 parity left, Q right",
         rt6,
         rboPLeft_QRight,
         5,
         0,
         0,
         0,
         {"Ap A1 A2 A3 Aq", "Bp B1 B2 B3 Bq", "Cp C1 C2 C3 Cq", "Dp D1 D2 D3 Dq", "Ep E1 E2 E3 Eq"}},
        {"raid6 left-symmetric", rt6, rboLeftSynchronous, 4, 0, 0, 0, {"A1 A2 Ap Aq", "B2 Bp Bq B1"}},
        {"raid5e spares",
         rt5e,
         rboLeftSynchronous,
         4,
         0,
         0,
         0,
         {"A1 A2 A3 Ap", "B2 B3 Bp B1", "C3 Cp C1 C2", "Dp D1 D2 D3", "~ ~ ~ ~", "~ ~ ~ ~"}},
        {"raid5e spares of a longer table",
         rt5e,
         rboLeftAsynchronous,
         3,
         0,
         0,
         9,
         {"A1 A2 Ap", "B1 Bp B2", "Cp C1 C2", "D1 D2 Dp", "E1 Ep E2", "Fp F1 F2", "G1 G2 Gp", "~ ~ ~", "~ ~ ~"}},
        {"raid5ee left-symmetric", rt5ee, rboLeftSynchronous, 4, 0, 0, 0, {"A1 A2 ~ Ap", "B2 ~ Bp B1"}},
        {"raid50 six members in groups of three",
         rt50,
         rboLeftAsynchronous,
         6,
         3,
         0,
         0,
         {"A1 A2 Ap | A3 A4 Ap", "B1 Bp B2 | B3 Bp B4", "Cp C1 C2 | Cp C3 C4"}},
        {"raid10 with five members", rt10, rboNone, 5, 2, 0, 0, {"A1 A1 | A2 A2", "B1 B1 | B2 B2"}},
        {"raid01", rt01, rboNone, 4, 2, 0, 0, {"A1 A2 | A1 A2"}},
        {"raid0", rt0, rboNone, 3, 0, 0, 0, {"A1 A2 A3", "B1 B2 B3"}},
        {"raid1", rt1, rboNone, 2, 0, 0, 0, {"A1 A1", "A2 A2", "A3 A3"}},
        {"raid4 left parity", rt4, rboLeftParity, 3, 0, 0, 0, {"Ap A1 A2", "Bp B1 B2"}},
        {"raid4 right parity", rt4, rboRightParity, 3, 0, 0, 0, {"A1 A2 Ap", "B1 B2 Bp"}},
        {"raid1e near", rt1e, rboNear, 3, 0, 0, 0, {"A1 A1 A2", "A2 A3 A3", "B1 B1 B2"}},
        {"raid1e interleaved", rt1e, rboInterleaved, 3, 0, 0, 0, {"A1 A2 A3", "A3 A1 A2", "B1 B2 B3"}},
        {"raid1e far over 5 rows",
         rt1e,
         rboFar,
         3,
         0,
         0,
         0,
         {"A1 A2 A3", "B1 B2 B3", "A3 A1 A2", "B3 B1 B2", "A3 A1 A2"}},
        {"raid1e far over 7 rows",
         rt1e,
         rboFar,
         3,
         0,
         0,
         7,
         {"A1 A2 A3", "B1 B2 B3", "C1 C2 C3", "D1 D2 D3", "A3 A1 A2", "B3 B1 B2", "C3 C1 C2"}},
        {"unraid", rtUnraid, rboNone, 3, 0, 0, 0, {"P1 A1 B1", "P2 A2 B2"}},
        {"unraid dual parity", rtUnraidDP, rboNone, 4, 0, 0, 0, {"P1 Q1 A1 B1", "P2 Q2 A2 B2"}},
        {"jbod", rtJbod, rboNone, 3, 0, 0, 0, {"A1 B1 C1", "A2 B2 C2"}},
        {"raidz has no rule", rtRaidz, rboNone, 3, 0, 0, 0, {". . .", ". . ."}},
        // Q to the right with two members leaves one column for the P rotation (mod 1).
        {"raid6 q-right on two", rt6, rboLeftSynchronous_QRight, 2, 0, 0, 0, {"Ap Aq", "Bp Bq"}},
        // With one member the Q-right rule would divide by zero: the engine refuses, no text.
        {"raid6 q-right on one", rt6, rboLeftSynchronous_QRight, 1, 0, 0, 0, {".", "."}},
        {"raid6 order without a rule", rt6, rboNear, 4, 0, 0, 0, {". . . .", ". . . ."}},
        {"raid5 order without a rule", rt5, rboNear, 3, 0, 0, 0, {"Ap . .", "Bp . ."}},
    };
    for (const TRowsCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRaidGraphicsTable Table;
        Table.SetStructure(Layout(Case.Type, Case.Order, Case.Members, Case.DisksInGroup, Case.Rotate));
        ASSERT_TRUE(Table.Structure().CanShowTable);
        // A case without a row count takes the table's answer for height 0, so the minimum, the
        // parity turn and the spare rows set the length.
        const int32_t Rows = Case.RowCount > 0 ? Case.RowCount : Table.GetRowCount(0);
        Table.BuildRows(Rows);
        // This has to be an ASSERT: RowText reads rows with at(), which throws when the table is
        // shorter than the expected list.
        ASSERT_EQ(static_cast<int32_t>(Table.Structure().Rows.size()), Rows);
        for (size_t Row = 0; Row < Case.Rows.size(); ++Row)
            EXPECT_EQ(RowText(Table, static_cast<int32_t>(Row)), Case.Rows[Row]) << "row " << Row;
    }
}

// A layout that cannot be drawn must still answer every query with a neutral value: no rows, 0
// columns, member -1 and no widths. Callers can then ask without testing CanShowTable first.
TEST_F(TRaidGraphicsTableTest, LayoutsThatShowNoTable)
{
    struct TCase
    {
        const char* Name;
        TRaidInfo Info;
    };
    TRaidInfo NoMembers = Layout(rt5, rboLeftSynchronous, 0);
    const TCase Cases[] = {
        {"detect automatically", Layout(rtAuto, rboNone, 4)},
        {"no member", NoMembers},
        {"raid5 without an order", Layout(rt5, rboNone, 4)},
        {"raid10 without a group width", Layout(rt10, rboNone, 4, 0)},
        {"raid60 group wider than the members", Layout(rt60, rboLeftSynchronous, 6, 8)},
        // Fewer members than one group: nothing to divide the members by.
        {"raid50 two members three per group", Layout(rt50, rboLeftSynchronous, 2, 3)},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRaidGraphicsTable Table;
        Table.SetStructure(Case.Info);
        EXPECT_FALSE(Table.Structure().CanShowTable);
        // The height of 1000 asks for a real number of rows, so the empty result comes from the
        // layout and not from a row count of nothing.
        Table.BuildRows(Table.GetRowCount(1000));
        EXPECT_TRUE(Table.Structure().Rows.empty());
        EXPECT_EQ(Table.ColumnCount(), 0);
        EXPECT_EQ(Table.MemberOfColumn(1), -1);
        EXPECT_TRUE(Table.LayoutColumns(500, 240, 16, 16).Widths.empty());
    }
    // Two members in groups of three make 2 / 3 = 0 whole groups. The table is expected to set the
    // group width to 0 as well, so that no later step counts groups with a width that does not
    // fit.
    TRaidGraphicsTable Table;
    Table.SetStructure(Layout(rt50, rboLeftSynchronous, 2, 3));
    EXPECT_EQ(Table.Structure().GroupCount, 0);
    EXPECT_EQ(Table.Structure().DisksInGroup, 0);
}

TEST_F(TRaidGraphicsTableTest, RowCounts)
{
    struct TCase
    {
        const char* Name;
        TRaidInfo Info;
        double Height;
        int32_t Rows;
    };
    // Without height the count is one turn of the parity, members times delay: 6 for six members,
    // 4 x 3 = 12 with delay 3, and at least 5 for three members. RAID 5E on four adds two spare
    // rows, 4 + 2 = 6. A box of 36 x 12 + 20 = 452 pixels holds 12 whole rows of 36, and the
    // header takes one, which leaves 11. The product 128 x 100000 and the height 1e9 both end at
    // the limit of 1024.
    const TCase Cases[] = {
        {"at least five", Layout(rt5, rboLeftSynchronous, 3), 0, 5},
        {"a turn of the parity", Layout(rt5, rboLeftSynchronous, 6), 0, 6},
        {"a delayed turn", Layout(rt5, rboLeftSynchronous, 4, 0, 3), 0, 12},
        {"two spare rows more", Layout(rt5e, rboLeftSynchronous, 4), 0, 6},
        {"the box's rows less the header", Layout(rt5, rboLeftSynchronous, 3), 36 * 12 + 20, 11},
        {"never more than 1024", Layout(rt5, rboLeftSynchronous, 128, 0, 100000), 0, 1024},
        {"a tall box", Layout(rt0, rboNone, 2), 1e9, 1024},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRaidGraphicsTable Table;
        Table.SetStructure(Case.Info);
        EXPECT_EQ(Table.GetRowCount(Case.Height), Case.Rows);
    }
}

TEST_F(TRaidGraphicsTableTest, ColumnsGapsWidthsLabelsAndOffsets)
{
    TRaidGraphicsTable Table;
    Table.SetStructure(Layout(rt50, rboLeftAsynchronous, 6, 3));
    Table.BuildRows(30);
    // Label, three members, a gap, three members.
    ASSERT_EQ(Table.ColumnCount(), 8);
    // Columns are table columns and not members: the label column and the gap between the groups
    // answer -1, and the members after the gap are shifted by two.
    const int32_t Members[] = {-1, 0, 1, 2, -1, 3, 4, 5};
    for (int32_t Column = 0; Column < 8; ++Column)
        EXPECT_EQ(Table.MemberOfColumn(Column), Members[Column]) << Column;
    // CellAt takes a table column and a body row counted from 0. The label column and the gap have
    // no cell, so they give a null pointer; column 5 is member 3, whose first block is A3.
    EXPECT_EQ(Table.CellAt(0, 0), nullptr);
    EXPECT_EQ(Table.CellAt(4, 0), nullptr);
    ASSERT_NE(Table.CellAt(5, 0), nullptr);
    EXPECT_EQ(Table.CellAt(5, 0)->Text, "A3");

    // 30 + 35 + 6 x 50 fit into 500: one cell width for all, no horizontal bar; 31 rows of 36 do
    // not fit into 240, so the vertical bar takes its width.
    const TRaidGraphicsTable::TColumnLayout Wide = Table.LayoutColumns(500, 240, 16, 16);
    EXPECT_FALSE(Wide.HorizontalBar);
    EXPECT_TRUE(Wide.VerticalBar);
    // 500 - 4 - 16 - 30 - 35 leaves 415 pixels, and 415 / 6 is 69 for each cell. The division
    // drops the remainder, so one pixel stays unused.
    const int32_t Cell = (500 - 4 - 16 - 30 - 35) / 6;
    EXPECT_EQ(Wide.Widths, (std::vector<int32_t>{30, Cell, Cell, Cell, 35, Cell, Cell, Cell}));
    EXPECT_EQ(Wide.Height, 31 * 36);
    // At the smallest cell width the columns need 30 + 35 + 300 = 365 pixels, more than the 200
    // offered, so the cells stay at the minimum and the table scrolls sideways. The 1116 pixels of
    // height fit into 2000, so no vertical bar is needed.
    const TRaidGraphicsTable::TColumnLayout Narrow = Table.LayoutColumns(200, 2000, 16, 16);
    EXPECT_TRUE(Narrow.HorizontalBar);
    EXPECT_FALSE(Narrow.VerticalBar);
    EXPECT_EQ(Narrow.Widths[1], TRaidGraphicsTable::cMinCellWidth);
    EXPECT_EQ(Narrow.Width, 30 + 35 + 6 * 50);
    // An even share of 5000 pixels would be more than 800 for each cell; the upper limit holds the
    // cells back and leaves the rest of the box empty.
    const TRaidGraphicsTable::TColumnLayout Huge = Table.LayoutColumns(5000, 2000, 16, 16);
    EXPECT_EQ(Huge.Widths[1], TRaidGraphicsTable::cMaxCellWidth);

    // Letters run A to Z and start again; the mirror and the spans count rows.
    EXPECT_EQ(Table.RowLabel(1), "A");
    EXPECT_EQ(Table.RowLabel(26), "Z");
    EXPECT_EQ(Table.RowLabel(27), "A");
    // RowLabel counts the header as row 0, while CellAt starts at the first body row, so index 26
    // is the row labelled 27, which is A again. The parity has turned 26 % 3 = 2 steps by then,
    // which gives the pattern "Cp C1 C2", and member 1 holds number 1.
    EXPECT_EQ(Table.CellAt(2, 26)->Text, "A1");
    TRaidGraphicsTable Mirror;
    Mirror.SetStructure(Layout(rt1, rboNone, 2));
    EXPECT_EQ(Mirror.RowLabel(27), "27");

    // The offset behind a cell: the member's own, one block per body row above.
    EXPECT_EQ(Table.PopupOffset(4, 0), 0);
    EXPECT_EQ(Table.PopupOffset(4, 1), 5000);
    EXPECT_EQ(Table.PopupOffset(4, 3), 5000 + 2 * 65536);
    // Members count from 0 here, so 6 lies one past the last of the six and has no offset. Row 0
    // is the header, which answers 0, and row 3 lies two blocks after the member's start: 5000 +
    // 131072.
    EXPECT_EQ(Table.PopupOffset(6, 3), -1);
}

// ---------------------------------------------------------------------------------------------
// Against the md formulas
// ---------------------------------------------------------------------------------------------

constexpr int32_t cChunk = 4096;
// 4096 / 512 gives 8 sectors for each chunk, the factor between a chunk number and the array
// sector it starts with.
constexpr int32_t cChunkSectors = cChunk / 512;

// What the first sector of a member's block holds: an array sector's label (its number), or
// something else (parity).
struct TSectorLabel
{
    bool IsLabel = false;
    uint64_t Sector = 0;
};

// Tells a data sector from parity by its first 16 bytes: a number, and a check value worked out
// from that number with 64-bit wrap-around. A sector of zeros is not taken for array sector 0,
// because the check value for 0 is the added constant and not 0. The number is returned even when
// the check fails, so IsLabel has to be tested before Sector is used.
TSectorLabel ReadLabel(const TBytes& ASector)
{
    uint64_t Number = 0, Check = 0;
    std::memcpy(&Number, ASector.data(), 8);
    std::memcpy(&Check, ASector.data() + 8, 8);
    const uint64_t Expected = Number * 0x9E3779B97F4A7C15ULL + 0x0123456789ABCDEFULL;
    return {Check == Expected, Number};
}

// Pairs an md mode, passed on to the script as its text, with the type and order that must draw
// the same layout. Rows is both the number of rows made in the images and the number built in the
// table.
struct TMdCase
{
    const char* Mode;
    int32_t Members;
    int32_t Rows;
    TRaidType Type;
    TRaidBlockOrder Order;
    // The array chunk that data label ANumber of body row ARow names.
    std::function<int64_t(int32_t ARow, int64_t ANumber)> Chunk;
};

// For every mode the script writes one image per member. The first sector of each member's block
// is then held against the grid cell of the same row and member: data cells must name the chunk
// found there, other cells must hold no label, and P must equal the XOR of the row's data.
TEST_F(TRaidGraphicsTableTest, CellsNameTheChunksThatMdPuts)
{
    VELMORA_NEED_TOOL("python3");
    // With AData data blocks in a row, label N of row R is chunk R x AData + N - 1: number 3 of
    // row 2 with three data blocks is chunk 8. AData is captured by value because the returned
    // function outlives this call.
    const auto Striped = [](int32_t AData) {
        return [AData](int32_t ARow, int64_t ANumber) { return int64_t(ARow) * AData + ANumber - 1; };
    };
    // Near and interleaved RAID 1E use two rows for one letter, so the row is halved before it is
    // multiplied: number 2 in row 3 of three members is chunk 1 x 3 + 1 = 4.
    const auto Paired = [](int32_t AMembers) {
        return [AMembers](int32_t ARow, int64_t ANumber) { return int64_t(ARow / 2) * AMembers + ANumber - 1; };
    };
    // Striped takes the data blocks of a row and not the members: 4 - 1 for RAID 4 and 5, 5 - 2
    // for RAID 6, and all three for RAID 0. The far case takes the row modulo 3, because its six
    // rows are three of originals followed by three of copies that name the same chunks.
    const TMdCase Cases[] = {
        {"md:5:0", 4, 8, rt5, rboLeftAsynchronous, Striped(3)},
        {"md:5:1", 4, 8, rt5, rboRightAsynchronous, Striped(3)},
        {"md:5:2", 4, 8, rt5, rboLeftSynchronous, Striped(3)},
        {"md:5:3", 4, 8, rt5, rboRightSynchronous, Striped(3)},
        {"md:6:2", 5, 10, rt6, rboLeftSynchronousP_Q, Striped(3)},
        {"md:6:16", 5, 8, rt6, rboLeftAsynchronous_QRight, Striped(3)},
        {"md:6:17", 5, 8, rt6, rboRightAsynchronous_QRight, Striped(3)},
        {"md:6:18", 5, 8, rt6, rboLeftSynchronous_QRight, Striped(3)},
        {"md:6:19", 5, 8, rt6, rboRightSynchronous_QRight, Striped(3)},
        {"md:6:20", 5, 8, rt6, rboPLeft_QRight, Striped(3)},
        {"md:5:4", 4, 6, rt4, rboLeftParity, Striped(3)},
        {"md:5:5", 4, 6, rt4, rboRightParity, Striped(3)},
        {"md:0", 3, 6, rt0, rboNone, Striped(3)},
        {"md:10:n2", 3, 6, rt1e, rboNear, Paired(3)},
        {"md:10:o2", 3, 6, rt1e, rboInterleaved, Paired(3)},
        {"md:10:f2", 3, 6, rt1e, rboFar,
         [](int32_t ARow, int64_t ANumber) { return int64_t(ARow % 3) * 3 + ANumber - 1; }},
    };
    const fs::path Maker = SourceDir() / "tests" / "fixtures" / "raid-md.py";
    for (const TMdCase& Case : Cases) {
        SCOPED_TRACE(Case.Mode);
        TTempDir Folder;
        const std::string Made = RaidTest::Shell(
            RaidTest::Python(Maker.c_str()) + " " + RaidTest::Quoted(Folder.Path()) + " m " + Case.Mode + " -n " +
            std::to_string(Case.Members) + " -c " + std::to_string(cChunk) + " --rows " + std::to_string(Case.Rows));
        // The script is expected to print nothing. Any text it returns ends the test here and is
        // shown in the message, before missing images can cause less clear failures.
        ASSERT_EQ(Made, "");
        std::vector<TBytes> Images;
        for (int32_t Member = 0; Member < Case.Members; ++Member)
            Images.push_back(RaidTest::ReadWhole(Folder.Path() / ("m_" + std::to_string(Member) + ".img")));

        TRaidGraphicsTable Table;
        Table.SetStructure(Layout(Case.Type, Case.Order, Case.Members));
        Table.BuildRows(Case.Rows);
        for (int32_t Row = 0; Row < Case.Rows; ++Row) {
            TBytes Xor(512, 0);
            std::vector<TBytes> Sectors;
            for (int32_t Member = 0; Member < Case.Members; ++Member) {
                const TBytes& Image = Images[static_cast<size_t>(Member)];
                // Row R of a member starts R x 4096 bytes into its image, with no data offset
                // before it. Just the first 512 bytes of the block are read, since its first
                // sector is enough to name the chunk.
                const size_t At = size_t(Row) * cChunk;
                ASSERT_GE(Image.size(), At + 512);
                Sectors.emplace_back(Image.begin() + At, Image.begin() + At + 512);
            }
            const TRaidGraphicsTable::TElements& Cells = Table.Structure().Rows[static_cast<size_t>(Row)];
            for (int32_t Member = 0; Member < Case.Members; ++Member) {
                SCOPED_TRACE("row " + std::to_string(Row) + ", member " + std::to_string(Member) + ": " +
                             RowText(Table, Row));
                const TRaidGraphicsTable::TElement& Cell = Cells[static_cast<size_t>(Member)];
                const TSectorLabel Label = ReadLabel(Sectors[static_cast<size_t>(Member)]);
                // Parity must not look like a labelled sector. Leaving here also keeps the parity
                // out of Xor, which has to be the sum of the data blocks alone.
                if (Cell.ElementType != TRaidGraphicsTable::etData) {
                    EXPECT_FALSE(Label.IsLabel) << "parity cell holds array sector " << Label.Sector;
                    continue;
                }
                ASSERT_TRUE(Label.IsLabel) << "the member holds parity where the grid shows " << Cell.Text;
                ASSERT_GE(Cell.Text.size(), 2u);
                // The letter follows the stripe and not the row: near and interleaved rows share
                // it in pairs, far rows start again after three, and the other layouts take a new
                // letter in every row.
                const char Expected = Case.Type == rt1e && Case.Order != rboFar ? char('A' + (Row / 2) % 26)
                                      : Case.Type == rt1e                       ? char('A' + (Row % 3) % 26)
                                                                                : char('A' + Row % 26);
                EXPECT_EQ(Cell.Text[0], Expected);
                const int64_t Number = std::stoll(Cell.Text.substr(1));
                // The label counts sectors and the cell counts chunks: number 3 of row 2 in a
                // stripe of three is chunk 8, so the sector must carry 8 x 8 = 64.
                EXPECT_EQ(Label.Sector, uint64_t(Case.Chunk(Row, Number)) * cChunkSectors);
                for (size_t I = 0; I < 512; ++I)
                    Xor[I] ^= Sectors[static_cast<size_t>(Member)][I];
            }
            // P is the sum of the row's data blocks.
            for (int32_t Member = 0; Member < Case.Members; ++Member) {
                // The parity is compared in a second pass because P can stand to the left of data
                // cells; Xor is complete only after the whole row has been read. Q is a weighted
                // sum, so it must differ from the plain XOR, and a grid with P and Q exchanged
                // fails both checks.
                const TRaidGraphicsTable::TElementType Type = Cells[static_cast<size_t>(Member)].ElementType;
                if (Type == TRaidGraphicsTable::etP) {
                    EXPECT_EQ(Sectors[static_cast<size_t>(Member)], Xor) << "P of row " << Row;
                } else if (Type == TRaidGraphicsTable::etQ) {
                    EXPECT_NE(Sectors[static_cast<size_t>(Member)], Xor) << "Q of row " << Row;
                }
            }
        }
    }
}

} // namespace
