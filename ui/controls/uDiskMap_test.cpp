// Tests of the disk map's cells, sizes, legend, row walk and selection rules over drives held in
// a table: no display, no Qt.
#include "uDiskMap.h"

#include "uFunctions.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>

namespace {

// The two flags are Shift first, then Ctrl, as the three constants here show; a combined press is
// written out in full, as {true, true} is for Ctrl+Shift+A further down.
constexpr TSelectionShift cNone{false, false};
constexpr TSelectionShift cShift{true, false};
constexpr TSelectionShift cCtrl{false, true};

// The values fill the struct in its member order: unallocated, unknown, hint format. The expected
// legends and hints below spell these texts out literally, so a change here must be repeated
// there.
const TDiskMapTexts cTexts{"Unallocated space", "Unknown", "File system: %s"};

// A drive of the table: where it lies, what it holds.
TDiskMapFacts Drive(int64_t AFirst, int64_t ASectors, TFileSystem ASystem = fsNTFS, bool APhysical = false,
                    TReceivedType AReceived = rtByMBR)
{
    // Fields that are not set below keep their defaults, so the result is a valid, non-RAID drive
    // without a partition style. Only AFirst, ASectors, ASystem, APhysical and AReceived vary
    // between drives.
    TDiskMapFacts Facts;
    Facts.Valid = true;
    Facts.Caption = "drive";
    Facts.FirstSector = AFirst;
    Facts.SectorsCount = ASectors;
    Facts.BytesPerSector = 512;
    // The byte size is derived from the sector count, so the two agree: 2048 sectors give 1048576
    // bytes. A count of 0 gives a drive of size 0, which the box width cases rely on.
    Facts.Size = ASectors * 512;
    Facts.FileSystem = ASystem;
    Facts.ReceivedType = AReceived;
    Facts.Physical = APhysical;
    // Only systems whose names some case compares need an entry. Any other one, such as fsExt2,
    // fsHFS or fsUnknown, gets an empty SystemName and "Unknown" as its name with unknown.
    static const std::map<TFileSystem, std::string> cNames{
        {fsFAT32, "FAT32"}, {fsNTFS, "NTFS"}, {fsExt4, "Ext4"}, {fsFAT16, "FAT16"}, {fsExFAT, "exFAT"}};
    const auto Name = cNames.find(ASystem);
    Facts.SystemName = Name == cNames.end() ? std::string() : Name->second;
    Facts.SystemNameWithUnknown = Facts.SystemName.empty() ? "Unknown" : Facts.SystemName;
    Facts.DriveTypeCaption = APhysical ? "Physical disk" : "Volume";
    Facts.PartitionTypeCaption = "Primary";
    return Facts;
}

// The drive list of a test, and a count of the facts asked.
struct TFakeDriveTable
{
    // The index of an entry is its drive number. Entries are only appended, so numbers already
    // handed out stay valid while more drives are added.
    std::vector<TDiskMapFacts> Drives;
    // How often each drive number was asked for. The counts add up over repeated builds from the
    // same table, so checking for exactly one request needs a table that was used for a single
    // build.
    std::map<int32_t, int32_t> Asked;

    int32_t Add(const TDiskMapFacts& AFacts)
    {
        Drives.push_back(AFacts);
        return static_cast<int32_t>(Drives.size()) - 1;
    }
    TDiskMapFactsSource Source()
    {
        // The lambda keeps a pointer to this table and reads Drives only when it is called. The
        // table must therefore outlive the build, and Source() may be evaluated before or after
        // the Add calls that stand in the same argument list.
        return [this](int32_t ADriveNumber) {
            // Counted before the range check, so that a request for a number outside the table,
            // such as 999, is recorded too. Such a number gets default facts, whose Valid is
            // false.
            ++Asked[ADriveNumber];
            if (ADriveNumber < 0 || ADriveNumber >= static_cast<int32_t>(Drives.size()))
                return TDiskMapFacts();
            return Drives[static_cast<size_t>(ADriveNumber)];
        };
    }
};

// One disk of sectors with volumes at (first, count), tags from 100 on for the volumes.
TDiskViewGroups OneDisk(TFakeDriveTable& ATable, int64_t ADiskSectors,
                        const std::vector<std::pair<int64_t, int64_t>>& AVolumes)
{
    // The disk is added before its volumes, so on a fresh table it is drive 0 and the volumes are
    // drives 1, 2 and so on in the order given. Its tag 1 stays clear of the volume tags, which
    // start at 100.
    TDiskViewItem Disk{1, ATable.Add(Drive(0, ADiskSectors, fsUnknown, true)), "Disk 1", {}};
    int32_t Tag = 100;
    for (const auto& [First, Count] : AVolumes)
        Disk.Volumes.push_back(TDiskViewVolume{Tag++, ATable.Add(Drive(First, Count))});
    return {TDiskViewGroup{0, "Disks", {Disk}}};
}

// Groups of disks, each disk given by its number of volumes; disk tags 1, 2, ... and volume tags
// from 100 on, all in group order.
TDiskViewGroups Disks(TFakeDriveTable& ATable, const std::vector<std::vector<int32_t>>& AGroups)
{
    TDiskViewGroups Result;
    // Both counters run on across the groups, so tags stay unique over the whole map as long as
    // there are fewer than 100 disks.
    int32_t DiskTag = 1;
    int32_t VolumeTag = 100;
    for (size_t G = 0; G < AGroups.size(); ++G) {
        TDiskViewGroup Group{static_cast<int32_t>(G), "Group " + std::to_string(G), {}};
        for (const int32_t Volumes : AGroups[G]) {
            TDiskViewItem Disk{DiskTag++, ATable.Add(Drive(0, 1000, fsUnknown, true)), "Disk", {}};
            // Volume V covers the sectors from V * 100 up to V * 100 + 99, so the volumes of a
            // disk touch but never overlap and their row needs one line, 84 pixels high. Their
            // order by first sector is also the order of their tags.
            for (int32_t V = 0; V < Volumes; ++V)
                Disk.Volumes.push_back(TDiskViewVolume{VolumeTag++, ATable.Add(Drive(V * 100, 100))});
            Group.Items.push_back(std::move(Disk));
        }
        Result.push_back(std::move(Group));
    }
    return Result;
}

std::vector<int32_t> Range(int32_t AFirst, int32_t ALast)
{
    // Both ends are included: Range(3, 5) gives 3, 4, 5. ALast must not be less than AFirst - 1,
    // because the size is converted to an unsigned type and a negative one would become huge.
    std::vector<int32_t> Result(static_cast<size_t>(ALast - AFirst + 1));
    std::iota(Result.begin(), Result.end(), AFirst);
    return Result;
}

std::vector<int32_t> Selected(const TDiskMap& AMap)
{
    // Gives cell numbers, not tags. The expected lists are written in ascending order, whatever
    // the order in which the cells were pressed.
    return AMap.Selection().Selected().Cells();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Lines and heights
// ---------------------------------------------------------------------------------------------

TEST(DiskMapTest, RowsTakeOneLineForEachSetOfOverlappingVolumes)
{
    struct TCase
    {
        const char* Name;
        std::vector<std::pair<int64_t, int64_t>> Volumes;
        int32_t Height;
        std::vector<int32_t> LinesInCellOrder;
    };
    const TCase Cases[] = {
        {"no volumes", {}, 84, {}},
        {"one volume", {{0, 100}}, 84, {0}},
        {"side by side", {{0, 100}, {100, 100}}, 84, {0, 0}},
        {"second starts inside the first", {{0, 100}, {50, 100}}, 154, {0, 1}},
        {"third after the first goes back to line 1", {{0, 100}, {50, 100}, {100, 100}}, 154, {0, 1, 0}},
        {"three deep", {{0, 300}, {10, 300}, {20, 300}}, 22 + 3 * 62 + 2 * 8, {0, 1, 2}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TFakeDriveTable Table;
        TDiskMap Map;
        Map.Build(OneDisk(Table, 1000, Case.Volumes), false, false, Table.Source(), cTexts);
        ASSERT_EQ(Map.Rows().size(), 1u);
        const TDiskMap::TRow& Row = Map.Rows()[0];
        EXPECT_EQ(Row.Height, Case.Height);
        // With one disk and no group header, the content is exactly as high as the row.
        EXPECT_EQ(Map.ContentHeight(), Case.Height);
        std::vector<int32_t> Lines;
        for (const TDiskMap::TBox& Box : Row.Boxes)
            Lines.push_back(Box.Line);
        EXPECT_EQ(Lines, Case.LinesInCellOrder);
        // The one extra cell is the disk's own, which comes before its volumes.
        EXPECT_EQ(Map.CellCount(), 1 + static_cast<int32_t>(Case.Volumes.size()));
    }
}

TEST(DiskMapTest, GroupsStackHeadersAndRows)
{
    TFakeDriveTable Table;
    // The cells are disk 0, disk 1 with volumes 2 and 3, then, after the empty group, disk 4 with
    // volume 5. That makes three rows, the last of which is row 2.
    TDiskViewGroups Groups = Disks(Table, {{0, 2}, {}, {1}});
    TDiskMap Map;
    Map.Build(Groups, true, true, Table.Source(), cTexts);
    ASSERT_EQ(Map.Groups().size(), 3u);
    // The first group starts at cell 0: its header has no gap above it.
    EXPECT_EQ(Map.Groups()[0].HeaderTop, 0);
    // A header of 32 and two rows of 84 make 200. The two volumes of the second disk lie side by
    // side and add no line.
    EXPECT_EQ(Map.Groups()[0].Height, 32 + 84 + 84);
    EXPECT_EQ(Map.Groups()[1].FirstCell, -1);
    // A group without disks still takes up the gap of 8 and its header of 32 when empty groups are
    // shown, and its first cell is -1.
    EXPECT_EQ(Map.Groups()[1].Height, 8 + 32);
    EXPECT_EQ(Map.Groups()[2].FirstCell, 4);
    // The first group takes 200 and the empty one 40. The third group then begins with its own gap
    // and header, 8 + 32, so its row starts at 280.
    EXPECT_EQ(Map.Rows()[2].Top, 200 + 40 + 40);
    // The last group adds 8 + 32 + 84 = 124, which gives 364 in all.
    EXPECT_EQ(Map.ContentHeight(), 200 + 40 + 124);

    // Empty groups are left out unless asked for; no headers unless asked for.
    Map.Build(Groups, false, false, Table.Source(), cTexts);
    ASSERT_EQ(Map.Groups().size(), 2u);
    // Without headers the gaps above them go as well, leaving only the three rows.
    EXPECT_EQ(Map.ContentHeight(), 84 * 3);
}

// ---------------------------------------------------------------------------------------------
// Box widths
// ---------------------------------------------------------------------------------------------

TEST(DiskMapTest, BoxWidthsShareTheLineByBytesAndAnEqualBase)
{
    // The items area of a row is the content width less 174; 505 leaves 500 for two boxes.
    constexpr double cContentWidth = 174 + 505;
    struct TCase
    {
        const char* Name;
        int64_t DiskSectors;
        std::vector<std::pair<int64_t, int64_t>> Volumes;
        double ContentWidth;
        std::vector<double> Widths;
    };
    // The expected values give each box a weight of 0.5 plus half its volume's share of the disk,
    // and divide the 500 pixels by these weights. For 900 and 100 of 1000 the weights are 0.95 and
    // 0.55, with a sum of 1.5. On a disk of 10 sectors the shares are 90 and 10, so the weights
    // are 45.5 and 5.5 and the sum is 51. Dividing by the sum keeps the line exactly full even
    // when the volumes exceed the disk.
    const TCase Cases[] = {
        {"900 and 100 of 1000", 1000, {{0, 900}, {900, 100}}, cContentWidth, {500 * 0.95 / 1.5, 500 * 0.55 / 1.5}},
        {"a disk of size 0 gives equal widths", 0, {{0, 900}, {900, 100}}, cContentWidth, {250, 250}},
        {"a single volume fills its line", 1000, {{0, 10}}, cContentWidth, {505}},
        {"volumes larger than the disk", 10, {{0, 900}, {900, 100}}, cContentWidth, {500 * 45.5 / 51, 500 * 5.5 / 51}},
        {"a narrow view gives no negative width", 1000, {{0, 900}, {900, 100}, {1000, 1}}, 100, {0, 0, 0}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TFakeDriveTable Table;
        TDiskMap Map;
        Map.Build(OneDisk(Table, Case.DiskSectors, Case.Volumes), false, false, Table.Source(), cTexts);
        // The widths depend on the content width, so they are read only after this call; until a
        // layout sets it, a box carries the default width of 150.
        Map.Layout(Case.ContentWidth);
        const TDiskMap::TRow& Row = Map.Rows()[0];
        ASSERT_EQ(Row.Boxes.size(), Case.Widths.size());
        double Sum = 0;
        for (size_t I = 0; I < Case.Widths.size(); ++I) {
            EXPECT_NEAR(Row.Boxes[I].Width, Case.Widths[I], 1e-3) << "box " << I;
            EXPECT_GE(Row.Boxes[I].Width, 0) << "box " << I;
            Sum += Row.Boxes[I].Width;
        }
        // The boxes and the gaps of 5 between them must fill the items area: two boxes give 500 +
        // 5, a single one 505 + 0. The narrow case is left out because 100 is less than the 174
        // the rest of a row needs, which leaves no area to fill.
        if (Case.ContentWidth == cContentWidth) {
            EXPECT_NEAR(Sum + 5 * double(Case.Widths.size() - 1), 505, 1e-3);
        }
    }
    // The shares of the first case, as a user sees them.
    TFakeDriveTable Table;
    TDiskMap Map;
    Map.Build(OneDisk(Table, 1000, {{0, 900}, {900, 100}}), false, false, Table.Source(), cTexts);
    Map.Layout(cContentWidth);
    // 0.95 / 1.5 is about 0.633 and 0.55 / 1.5 about 0.367, so the volume with a ninth of the
    // other's bytes still gets more than a third of the width.
    EXPECT_NEAR(Map.Rows()[0].Boxes[0].Width / 500, 0.633, 5e-4);
    EXPECT_NEAR(Map.Rows()[0].Boxes[1].Width / 500, 0.367, 5e-4);
    // Left counts from the edge of the items area, not of the row, so the second box starts at the
    // width of the first plus the gap of 5.
    EXPECT_DOUBLE_EQ(Map.Rows()[0].Boxes[1].Left, Map.Rows()[0].Boxes[0].Width + 5);
}

TEST(DiskMapTest, CellsFollowTheFirstSectorAndEqualStartsKeepTheirOrder)
{
    TFakeDriveTable Table;
    // Tags 100 .. 103 at sectors 500, 0, 500, 0.
    TDiskMap Map;
    Map.Build(OneDisk(Table, 1000, {{500, 10}, {0, 10}, {500, 10}, {0, 10}}), false, false, Table.Source(), cTexts);
    std::vector<int32_t> Tags;
    for (int32_t C = 0; C < Map.CellCount(); ++C)
        Tags.push_back(Map.TagOfCell(C));
    EXPECT_EQ(Tags, (std::vector<int32_t>{1, 101, 103, 100, 102}));
    // The way from cell to tag and back holds only because the tags here are unique: for a
    // repeated tag CellOfTag gives the first cell that shows it.
    for (int32_t C = 0; C < Map.CellCount(); ++C)
        EXPECT_EQ(Map.CellOfTag(Map.TagOfCell(C)), C);
}

// ---------------------------------------------------------------------------------------------
// Texts, colours and the legend
// ---------------------------------------------------------------------------------------------

TEST(DiskMapTest, CellsShowSizesWithTheFileSystemAndItsHint)
{
    TFakeDriveTable Table;
    TDiskMapFacts Physical = Drive(0, 2048, fsFAT32, true);
    Physical.Caption = "QEMU HARDDISK";
    // The file system is set along with the unallocated type so that both show: the size text
    // still names NTFS, while the colour and the hint are those of unallocated space.
    TDiskMapFacts Unallocated = Drive(100, 2048, fsNTFS, false, rtByUnallocatedSpace);
    TDiskViewItem Disk{1, Table.Add(Physical), "Disk 1", {}};
    // The missing drive lies at sector 0 for the order of the boxes.
    Disk.Volumes = {{100, Table.Add(Drive(0, 2048, fsFAT32))},
                    {101, Table.Add(Drive(50, 2048, fsUnknown))},
                    {102, Table.Add(Unallocated)},
                    {103, 999}};
    // A non-physical drive placed directly in a group gets a row of its own. Its cell takes the
    // header from the item's text, as a physical disk does, but shows the swatch and the file
    // system like a volume box.
    TDiskViewItem Volume{2, Table.Add(Drive(0, 4096, fsExt4)), "A volume", {}};
    TDiskMap Map;
    Map.Build({TDiskViewGroup{0, "", {Disk, Volume}}}, false, false, Table.Source(), cTexts);
    // The expected sizes come from the function that formats sizes, so these checks do not depend
    // on how it words them.
    const std::string Size1M = GetShortSizeCaption(2048 * 512);
    struct TExpected
    {
        std::string Header, Info, Size, Hint;
        bool Swatch;
        uint32_t Color;
    };
    // The rows are in cell order, not in the order the volumes were added. Drive 999 has first
    // sector 0, the same as tag 100, and was added later, so it is cell 2, ahead of the volumes at
    // sectors 50 and 100. The physical disk has a colour although its swatch is hidden.
    const TExpected Expected[] = {
        {"Disk 1", "QEMU HARDDISK", Size1M, "", false, 0xFF579D1C},
        {"drive", "", Size1M + " [FAT32]", "File system: FAT32", true, 0xFF579D1C},
        {"", "", "", "", true, TDiskMap::cNoDriveColor},
        {"drive", "", Size1M, "File system: Unknown", true, 0xFFFF0000},
        {"drive", "", Size1M + " [NTFS]", "Unallocated space", true, 0xFFAAAAAA},
        {"A volume", "", GetShortSizeCaption(4096 * 512) + " [Ext4]", "File system: Ext4", true, 0xFF7C3CB0},
    };
    ASSERT_EQ(Map.CellCount(), 6);
    for (int32_t C = 0; C < Map.CellCount(); ++C) {
        SCOPED_TRACE(C);
        const TDiskMap::TCell& Cell = *Map.Cell(C);
        const TExpected& E = Expected[C];
        EXPECT_EQ(Cell.Header, E.Header);
        EXPECT_EQ(Cell.Info, E.Info);
        EXPECT_EQ(Cell.SizeText, E.Size);
        EXPECT_EQ(Cell.SystemHint, E.Hint);
        EXPECT_EQ(Cell.ShowSwatch, E.Swatch);
        EXPECT_EQ(Cell.Color, E.Color);
    }
    // Each drive was asked once, the missing one too.
    for (const auto& [Number, Count] : Table.Asked)
        EXPECT_EQ(Count, 1) << "drive " << Number;
}

TEST(DiskMapTest, TheLegendHoldsTheSystemsOfNonPhysicalDrivesInTableOrder)
{
    struct TCase
    {
        const char* Name;
        std::vector<TDiskMapFacts> Volumes;
        std::vector<std::string> Legend;
    };
    // In the second case FAT comes first although its drive was added fourth, and the Ext4 and
    // Ext2 volumes share a single entry.
    const TCase Cases[] = {
        {"a physical drive brings nothing", {}, {}},
        {"table order, not drive order",
         {Drive(0, 1, fsUnknown), Drive(0, 1, fsExt4), Drive(0, 1, fsNTFS), Drive(0, 1, fsFAT16), Drive(0, 1, fsExt2)},
         {"FAT", "NTFS", "Ext2/3/4", "Unknown"}},
        {"unallocated space, not unknown",
         {Drive(0, 1, fsUnknown, false, rtByUnallocatedSpace)},
         {"Unallocated space"}},
        {"a drive not in the list brings nothing", {TDiskMapFacts()}, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TFakeDriveTable Table;
        // The disk is physical and holds a system that none of the volumes has, so if physical
        // drives were counted, an additional entry would turn up in each case.
        TDiskViewItem Disk{1, Table.Add(Drive(0, 100, fsHFS, true)), "Disk", {}};
        for (const TDiskMapFacts& Facts : Case.Volumes)
            Disk.Volumes.push_back({2, Table.Add(Facts)});
        TDiskMap Map;
        // A group that is not shown still counts.
        Map.Build({TDiskViewGroup{0, "", {Disk}}}, false, false, Table.Source(), cTexts);
        std::vector<std::string> Texts;
        for (const TDiskLegendEntry& Entry : Map.Legend())
            Texts.push_back(Entry.Text);
        EXPECT_EQ(Texts, Case.Legend);
    }
    // The full table has its sixteen rows whatever drives there are; a map's legend holds only
    // those that its drives bring in.
    EXPECT_EQ(TDiskMap::LegendRows(cTexts).size(), 16u);
}

TEST(DiskMapTest, LegendTestsOfHoverAndClick)
{
    struct TCase
    {
        const char* Name;
        TDiskMapFacts Facts;
        TFileSystems Set;
        bool Stands;
        bool Matches;
    };
    // An empty set is the entry of unallocated space, and {fsUnknown} that of unknown systems on
    // allocated drives. The two functions part only for a physical drive with a known system: it
    // brings no entry into the legend, but matches one that is there.
    const TCase Cases[] = {
        {"unallocated stands for the empty set", Drive(0, 1, fsExt4, false, rtByUnallocatedSpace), {}, true, true},
        {"allocated does not", Drive(0, 1, fsExt4), {}, false, false},
        {"unknown", Drive(0, 1, fsUnknown), {fsUnknown}, true, true},
        {"unallocated is not unknown", Drive(0, 1, fsUnknown, false, rtByUnallocatedSpace), {fsUnknown}, false, false},
        {"a physical unknown drive", Drive(0, 1, fsUnknown, true), {fsUnknown}, false, false},
        {"a physical FAT drive matches on hover", Drive(0, 1, fsFAT32, true), {fsFAT12, fsFAT16, fsFAT32}, false, true},
        {"another system", Drive(0, 1, fsNTFS), {fsFAT12, fsFAT16, fsFAT32}, false, false},
        {"a drive not in the list", TDiskMapFacts(), {fsUnknown}, false, false},
    };
    for (const TCase& Case : Cases) {
        // Both functions are static and look only at the facts and the set, so no map has to be
        // built.
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(TDiskMap::StandsFor(Case.Facts, Case.Set), Case.Stands);
        EXPECT_EQ(TDiskMap::IsDriveOfSystems(Case.Facts, Case.Set), Case.Matches);
    }
}

TEST(DiskMapTest, ALegendClickSelectsItsDrivesOnlyWithMultiselect)
{
    TFakeDriveTable Table;
    TDiskViewItem Disk{1, Table.Add(Drive(0, 100, fsNTFS, true)), "Disk", {}};
    Disk.Volumes = {{100, Table.Add(Drive(0, 10, fsNTFS))},
                    {101, Table.Add(Drive(10, 10, fsFAT32))},
                    {102, Table.Add(Drive(20, 10, fsNTFS))}};
    TDiskMap Map;
    Map.Build({TDiskViewGroup{0, "", {Disk}}}, false, false, Table.Source(), cTexts);
    // The cells are the disk at 0, NTFS at 1, FAT32 at 2 and NTFS at 3. In table order the FAT
    // entry is 0 and the NTFS entry 1.
    ASSERT_EQ(Map.Legend().size(), 2u);
    ASSERT_EQ(Map.Legend()[1].Text, "NTFS");
    Map.SelectAndFocusCell(2);
    // Without Multiselect the click changes nothing, so the FAT32 cell selected before stays.
    Map.ClickLegend(1);
    EXPECT_EQ(Selected(Map), (std::vector<int32_t>{2}));
    Map.SetMultiselect(true);
    // The focus is set again after the mode switch, so that the last check has a known starting
    // value.
    Map.SetFocusedCell(2);
    Map.ClickLegend(1);
    // The physical NTFS disk matches as well; the focus stays.
    EXPECT_EQ(Selected(Map), (std::vector<int32_t>{0, 1, 3}));
    EXPECT_EQ(Map.FocusedCell(), 2);
}

// ---------------------------------------------------------------------------------------------
// Keys, rows and selection
// ---------------------------------------------------------------------------------------------

TEST(DiskMapTest, KeysMoveStepAndExtendTheSelection)
{
    struct TKeyStep
    {
        TDiskMap::TKey Key;
        TSelectionShift Shift;
    };
    // Selected and Focused describe the state before the keys. They are given separately because
    // the focus may lie outside the selection, as in the case where Space adds the focused cell.
    struct TCase
    {
        const char* Name;
        std::vector<std::vector<int32_t>> Groups; // volumes of each disk
        bool Multiselect;
        std::vector<int32_t> Selected;
        int32_t Focused;
        std::vector<TKeyStep> Keys;
        std::vector<int32_t> ExpectSelected;
        int32_t ExpectFocused;
    };
    // {{9}}: one disk (cell 0) with the volumes 1 .. 9. {{1, 0}, {2}}: disks at 0 and 2, then 3.
    const TCase Cases[] = {
        {"Shift+Right extends", {{9}}, true, Range(3, 5), 5, {{TDiskMap::kRight, cShift}}, Range(3, 6), 6},
        {"and Shift+Left takes it back",
         {{9}},
         true,
         Range(3, 5),
         5,
         {{TDiskMap::kRight, cShift}, {TDiskMap::kLeft, cShift}},
         Range(3, 5),
         5},
        {"Shift+Home anchors at the far end", {{9}}, true, Range(5, 8), 5, {{TDiskMap::kHome, cShift}}, Range(0, 8), 0},
        {"Ctrl+Right moves only the focus", {{9}}, true, {2}, 2, {{TDiskMap::kRight, cCtrl}}, {2}, 3},
        {"Ctrl+End moves only the focus", {{9}}, true, {2}, 2, {{TDiskMap::kEnd, cCtrl}}, {2}, 9},
        {"Ctrl+A without Multiselect changes nothing", {{9}}, false, {4}, 4, {{TDiskMap::kSelectAll, cCtrl}}, {4}, 4},
        {"Ctrl+A with Multiselect", {{2}}, true, {1}, 1, {{TDiskMap::kSelectAll, cCtrl}}, Range(0, 2), 1},
        {"Ctrl+D", {{2}}, true, {1, 2}, 1, {{TDiskMap::kClear, cCtrl}}, {}, -1},
        {"Up from a group's first disk lands on the previous group's last disk",
         {{1, 0}, {2}},
         false,
         {3},
         3,
         {{TDiskMap::kUp, cNone}},
         {2},
         2},
        {"Up from a volume lands on its disk", {{1, 0}, {2}}, false, {4}, 4, {{TDiskMap::kUp, cNone}}, {3}, 3},
        {"Up from the first disk stays on cell 0", {{1, 0}, {2}}, false, {0}, 0, {{TDiskMap::kUp, cNone}}, {0}, 0},
        {"Page Up near the top lands on cell 0", {{1, 0}, {2}}, false, {3}, 3, {{TDiskMap::kPageUp, cNone}}, {0}, 0},
        {"Down from the last disk stays", {{1, 0}, {2}}, false, {3}, 3, {{TDiskMap::kDown, cNone}}, {3}, 3},
        {"Down from a volume goes to the next disk", {{1, 0}, {2}}, false, {1}, 1, {{TDiskMap::kDown, cNone}}, {2}, 2},
        {"Page Down past the end lands on the last disk",
         {{1, 0}, {2}},
         false,
         {0},
         0,
         {{TDiskMap::kPageDown, cNone}},
         {3},
         3},
        {"Left from a disk goes to the previous disk's last volume",
         {{1, 0}, {2}},
         false,
         {3},
         3,
         {{TDiskMap::kLeft, cNone}},
         {2},
         2},
        {"Left from cell 0 is ignored", {{1}}, false, {0}, 0, {{TDiskMap::kLeft, cNone}}, {0}, 0},
        {"Right past the end is ignored", {{1}}, false, {1}, 1, {{TDiskMap::kRight, cNone}}, {1}, 1},
        {"Space adds the focused cell", {{3}}, true, {1}, 2, {{TDiskMap::kSpace, cNone}}, {1, 2}, 2},
        {"Ctrl+Space removes it", {{3}}, true, {1, 2}, 2, {{TDiskMap::kSpace, cCtrl}}, {1}, 2},
        {"Space without a focus adds cell 0", {{3}}, true, {}, -1, {{TDiskMap::kSpace, cNone}}, {0}, 0},
        {"Down walks over a group without disks", {{0}, {}, {0}}, false, {0}, 0, {{TDiskMap::kDown, cNone}}, {1}, 1},
        {"Up walks over a group without disks", {{0}, {}, {0}}, false, {1}, 1, {{TDiskMap::kUp, cNone}}, {0}, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TFakeDriveTable Table;
        TDiskMap Map;
        // Headers are off but empty groups are on, so that the cases with a group without disks
        // really have it between the two others.
        Map.Build(Disks(Table, Case.Groups), false, true, Table.Source(), cTexts);
        Map.SetMultiselect(Case.Multiselect);
        // With Multiselect each Ctrl press adds one cell to the selection, which allows any
        // starting set; without it a plain press selects the single cell.
        for (const int32_t Cell : Case.Selected)
            Map.PressCell(Cell, Case.Multiselect ? cCtrl : cNone);
        // Set after the presses, because these move the focus too. Where the focus lies in a
        // selected run decides which end Shift keeps: with 5 to 8 selected and the focus on 5, the
        // far end 8 is kept, so Shift+Home selects 0 to 8. With 3 to 5 selected and the focus on
        // 5, cell 3 is kept and Shift+Right gives 3 to 6.
        Map.SetFocusedCell(Case.Focused);
        // Each key counts as handled, even one that moves nothing, such as Left on cell 0 or
        // Ctrl+A without Multiselect. A page of 10 rows is more than any of these maps has, so
        // Page Up and Page Down reach the first and the last disk.
        for (const TKeyStep& Step : Case.Keys)
            EXPECT_TRUE(Map.KeyDown(Step.Key, Step.Shift, false, 10));
        EXPECT_EQ(Selected(Map), Case.ExpectSelected);
        EXPECT_EQ(Map.FocusedCell(), Case.ExpectFocused);
    }
}

TEST(DiskMapTest, AltKeysAndCtrlShiftAAreNotHandled)
{
    TFakeDriveTable Table;
    TDiskMap Map;
    Map.Build(Disks(Table, {{2}}), false, false, Table.Source(), cTexts);
    // Multiselect is on so that a refused Ctrl+Shift+A is due to the extra Shift and not to the
    // mode, which alone would keep Ctrl+A from selecting.
    Map.SetMultiselect(true);
    EXPECT_FALSE(Map.KeyDown(TDiskMap::kHome, cNone, true, 1));
    EXPECT_FALSE(Map.KeyDown(TDiskMap::kSelectAll, TSelectionShift{true, true}, false, 1));
    EXPECT_EQ(Map.SelCount(), 0);
    EXPECT_EQ(Map.FocusedCell(), -1);
}

TEST(DiskMapTest, APageIsTheWindowInRowsLessOne)
{
    // A page is the number of whole steps of 84 pixels in the window less one, but at least 1. 167
    // holds one whole step, which would leave 0 and so gives 1; 500 holds five and gives 4; 1000
    // holds eleven and gives 10.
    const std::pair<double, int32_t> Cases[] = {{0, 1}, {84, 1}, {167, 1}, {252, 2}, {500, 4}, {1000, 10}};
    for (const auto& [Height, Rows] : Cases)
        EXPECT_EQ(TDiskMap::PageRows(Height), Rows) << Height;

    // Page Down by two rows of five disks.
    TFakeDriveTable Table;
    TDiskMap Map;
    // The second disk has a volume at cell 2, so the disks are at cells 0, 1, 3, 4 and 5. Two rows
    // down from cell 0 is therefore cell 3, not cell 2: paging counts disks, not cells.
    Map.Build(Disks(Table, {{0, 1, 0, 0, 0}}), false, false, Table.Source(), cTexts);
    Map.SelectAndFocusCell(0);
    Map.KeyDown(TDiskMap::kPageDown, cNone, false, TDiskMap::PageRows(252));
    EXPECT_EQ(Map.FocusedCell(), 3);
    Map.KeyDown(TDiskMap::kPageUp, cNone, false, TDiskMap::PageRows(252));
    EXPECT_EQ(Map.FocusedCell(), 0);
}

TEST(DiskMapTest, PressesOnCellsAndGroupHeaders)
{
    TFakeDriveTable Table;
    // Group 0: disks at cells 0 and 2 (with a volume at 1); group 1: the disk at 3.
    const TDiskViewGroups Groups = Disks(Table, {{1, 0}, {0}});
    TDiskMap Map;
    Map.Build(Groups, true, false, Table.Source(), cTexts);
    Map.SetMultiselect(true);

    // The plain press sets the start of the range that the Shift press then extends from cell 1 to
    // cell 3.
    Map.PressCell(1, cNone);
    Map.PressCell(3, cShift);
    EXPECT_EQ(Selected(Map), Range(1, 3));
    // Ctrl toggles: cell 2 is in the selection and is taken out, while cell 0, pressed next, is
    // not and is added.
    Map.PressCell(2, cCtrl);
    EXPECT_EQ(Selected(Map), (std::vector<int32_t>{1, 3}));
    Map.PressCell(0, cCtrl);
    EXPECT_EQ(Selected(Map), (std::vector<int32_t>{0, 1, 3}));
    Map.PressCell(3, cNone);
    EXPECT_EQ(Selected(Map), (std::vector<int32_t>{3}));
    EXPECT_EQ(Map.FocusedCell(), 3);
    // Empty space: nothing selected, the focus kept.
    Map.PressCell(-1, cNone);
    EXPECT_EQ(Map.SelCount(), 0);
    EXPECT_EQ(Map.FocusedCell(), 3);

    // A header's caption selects the group's disks; beside it only the focus moves.
    Map.PressHeader(0, true, cNone);
    EXPECT_EQ(Selected(Map), (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(Map.FocusedCell(), 0);
    // Ctrl adds the disks of this group to those already selected; the plain press before it
    // replaced the selection. The volume at cell 1 stays out in both cases, since a caption stands
    // for disks only.
    Map.PressHeader(1, true, cCtrl);
    EXPECT_EQ(Selected(Map), (std::vector<int32_t>{0, 2, 3}));
    Map.PressHeader(0, false, cNone);
    EXPECT_EQ(Map.SelCount(), 0);
    EXPECT_EQ(Map.FocusedCell(), 0);
    // Without Multiselect only the first disk.
    Map.SetMultiselect(false);
    Map.PressHeader(0, true, cNone);
    EXPECT_EQ(Selected(Map), (std::vector<int32_t>{0}));
}

TEST(DiskMapTest, HitsFindHeadersBoxesAndRows)
{
    TFakeDriveTable Table;
    TDiskMap Map;
    Map.Build(OneDisk(Table, 1000, {{0, 500}, {500, 500}}), true, false, Table.Source(), cTexts);
    // With 505 pixels for two volumes of equal size, each box is 250 wide. The items area starts
    // at 6 + 156 + 6 = 168, so the boxes span 168 to 418 and 423 to 673.
    Map.Layout(174 + 505);
    struct TCase
    {
        double X, Y;
        int32_t Group;
        bool Header;
        int32_t Cell;
    };
    // The header is 0 .. 32, the row 32 .. 116 with its content from 37 and its boxes from 43.
    const TCase Cases[] = {
        {10, 10, 0, true, -1}, {10, 50, 0, false, 0},  {170, 60, 0, false, 1},   {170 + 300, 60, 0, false, 2},
        {3, 50, 0, false, -1}, {10, 34, 0, false, -1}, {10, 500, -1, false, -1},
    };
    // A point in the margins of a row, such as x = 3 or y = 34, still belongs to the group but
    // hits no cell. Below the content, which ends at 116, there is no group either.
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.X) + "," + std::to_string(Case.Y));
        const TDiskMap::THit Hit = Map.HitTest(Case.X, Case.Y);
        EXPECT_EQ(Hit.Group, Case.Group);
        EXPECT_EQ(Hit.Header, Case.Header);
        EXPECT_EQ(Hit.Cell, Case.Cell);
    }
    // Scrolling a cell into view shows its whole row.
    EXPECT_EQ(Map.ScrollValueFor(2, 0, 50), 116 - 50);
    EXPECT_EQ(Map.ScrollValueFor(2, 100, 50), 32);
    EXPECT_EQ(Map.ScrollValueFor(2, 20, 100), 20);
}

TEST(DiskMapTest, TagsInAndOut)
{
    TFakeDriveTable Table;
    const TDiskViewGroups Groups = Disks(Table, {{2, 1}});
    TDiskMap Map;
    Map.Build(Groups, false, false, Table.Source(), cTexts);
    Map.SetMultiselect(true);
    // Disk tags 1, 2, volume tags 100, 101, 102; cells 0 1 2 | 3 4.
    Map.SetSelectedTags({102, 7777, 1});
    EXPECT_EQ(Selected(Map), (std::vector<int32_t>{0, 4}));
    EXPECT_EQ(Map.FocusedCell(), 0);
    EXPECT_EQ(Map.SelectedTags(), (std::vector<int32_t>{1, 102}));
    // The request names a cell, not a tag: the focused cell 0, whose tag is 1.
    EXPECT_EQ(Map.TakeScrollRequest(), 0);
    // The first call reports the changed selection and renews the announced copy, so the second
    // finds no difference.
    EXPECT_TRUE(Map.TakeReport());
    EXPECT_FALSE(Map.TakeReport());
}

// A cell outside the map never stands in the selection, so that the count of selected
// cells is always the count of tags they give.
TEST(DiskMapTest, CellsOutsideTheMapNeverJoinTheSelection)
{
    TFakeDriveTable Table;
    TDiskMap Map;
    // With Multiselect on, Space may add the focused cell to the selection, which is the way a
    // cell that does not exist could get in.
    Map.SetMultiselect(true);
    Map.Build({}, false, false, Table.Source(), cTexts);
    struct TCase
    {
        const char* Name;
        std::function<void(TDiskMap&)> Act;
    };
    // The cases run one after another on the same empty map. The checks after each one confirm
    // that it left nothing selected or focused, so the next starts from the same state.
    const TCase Cases[] = {
        {"Space on an empty map", [](TDiskMap& M) { M.KeyDown(TDiskMap::kSpace, cNone, false, 1); }},
        {"Home on an empty map", [](TDiskMap& M) { M.KeyDown(TDiskMap::kHome, cNone, false, 1); }},
        {"Page Up on an empty map", [](TDiskMap& M) { M.KeyDown(TDiskMap::kPageUp, cNone, false, 1); }},
        {"SelectAndFocusCell(-1)", [](TDiskMap& M) { M.SelectAndFocusCell(-1); }},
        {"SelectAndFocusCell past the end", [](TDiskMap& M) { M.SelectAndFocusCell(5); }},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Case.Act(Map);
        EXPECT_EQ(Map.SelCount(), 0);
        // SelectedTags can give tags only for existing cells, so a stray cell number in the
        // selection would make the two counts differ.
        EXPECT_EQ(Map.SelCount(), static_cast<int32_t>(Map.SelectedTags().size()));
        EXPECT_EQ(Map.FocusedCell(), -1);
    }

    // A map that shrinks drops the cells that went.
    Map.Build(Disks(Table, {{3}}), false, false, Table.Source(), cTexts);
    // The map has cells 0 to 3, and all four are selected before it shrinks.
    Map.SelectAll();
    Map.SetFocusedCell(3);
    // The new map has only cells 0 and 1. The selection is kept by cell number, so these two stay
    // selected, while cells 2 and 3 are dropped and the focus on 3 becomes -1.
    Map.Build(Disks(Table, {{1}}), false, false, Table.Source(), cTexts);
    EXPECT_EQ(Map.SelCount(), 2);
    EXPECT_EQ(Map.SelCount(), static_cast<int32_t>(Map.SelectedTags().size()));
    EXPECT_EQ(Map.FocusedCell(), -1);
    // Selecting one cell outside the map empties the selection and drops the focus.
    Map.SelectAndFocusCell(1);
    // Cell 2 is the first number past the end of this map. The valid cell 1 is selected just
    // before, so the empty result shows that the call clears an existing selection rather than
    // ignoring the bad number.
    Map.SelectAndFocusCell(2);
    EXPECT_EQ(Map.SelCount(), 0);
    EXPECT_EQ(Map.FocusedCell(), -1);
}
