// The rules of the manual RAID editor: the items of its boxes for each level, whether a layout is
// left to detection, the records it delivers, and moving members.
#include "uRaidManualRules.h"

#include "TestSupport.h"

#include "e_uRaid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Exercises the editor's rules without opening a window: tables of cases compare the item lists,
// the automatic mode, the layout records and the moves of members with expected values. A TChoices
// holds what a user would have picked; State() sends it through the list functions and Box(), so
// the record cases run the path from list to box to record. Values() and Members() flatten lists
// and make numbered members, which keeps the expected results short and readable. The cases share
// no state, and each loop names its case with SCOPED_TRACE because the checks are the same lines
// for all of them.
class TRaidManualRulesTest : public TEngineTest
{};

// Separators become -100 because TRaidChoice::Value defaults to 0, and 0 is also a real item
// value, such as the undecided group width. Without the marker a separator and such an item would
// compare equal.
std::vector<int64_t> Values(const TRaidChoiceList& AList)
{
    std::vector<int64_t> Result;
    for (const TRaidChoice& Item : AList.Items)
        Result.push_back(Item.Selectable ? Item.Value : -100);
    return Result;
}

// The drive number equals the position, so a member can still be recognised after a move, and a
// padding member (-1) cannot be mistaken for one made here.
TRaidDisks Members(int32_t ACount)
{
    TRaidDisks Disks;
    for (int32_t I = 0; I < ACount; ++I) {
        TRaidDisk Disk;
        Disk.DriveNumber = I;
        Disk.Size = 1000000;
        Disks.push_back(Disk);
    }
    return Disks;
}

// The editor's boxes after the user chose a level (and the other values), as the editor builds
// them from the same lists.
struct TChoices
{
    // The cases fill this struct by position, for example {rt5, rboLeftSynchronous, 65536, 0, 0,
    // 512, rboStandard, 4}, so reordering the fields would change their meaning. Fields left out
    // at the end keep the defaults below.
    TRaidType Level = rtAuto;
    TRaidBlockOrder Order = rboNone;
    int32_t BlockSize = -1;
    // 0 asks for no particular width, so the first item of the list is taken: "undecided" for six
    // RAID 10 members (0, 2, 3), but 2 for four members, where it is the only item.
    int32_t DisksInGroup = 0;
    int32_t ParityGroupOffset = 0;
    int32_t BytesPerSector = 512;
    TRaidByteOrder ByteOrder = rboStandard;
    int32_t Members = 0;
    bool DetectOrder = false;
};

// Enabled comes from each list where the level decides it, and from the caller where it does not.
// RotateParity stays at its default of 0.
TRaidManualState State(const TChoices& AChoices)
{
    TRaidManualState State;
    State.Disks = Members(AChoices.Members);
    // The sector size and byte order lists take no level and come back disabled, so their rows are
    // enabled here, by a member or a chosen level.
    const bool Rows = AChoices.Members > 0 || AChoices.Level != rtAuto;
    const TRaidChoiceList Orders = TRaidManualRules::BlockOrders(AChoices.Level, AChoices.Order);
    const TRaidChoiceList Sizes = TRaidManualRules::BlockSizes(AChoices.Level, AChoices.BlockSize);
    // A current width of 0 and a last count of -1, which no member count equals, rule out keeping
    // a width from an earlier fill. The choice then depends on the wanted width alone.
    const TRaidChoiceList Widths =
        TRaidManualRules::DisksInGroup(AChoices.Level, AChoices.Members, AChoices.DisksInGroup, 0, -1);
    const TRaidChoiceList Offsets = TRaidManualRules::ParityGroupOffset(AChoices.Level, AChoices.ParityGroupOffset);
    State.RaidType = TRaidManualRules::Box(TRaidManualRules::RaidTypes(AChoices.Level), true);
    State.BlockOrder = TRaidManualRules::Box(Orders, Orders.Enabled);
    State.BlockSize = TRaidManualRules::Box(Sizes, Sizes.Enabled);
    State.DisksInGroup = TRaidManualRules::Box(Widths, Widths.Enabled);
    State.ParityGroupOffset = TRaidManualRules::Box(Offsets, Offsets.Enabled);
    State.BytesPerSector = TRaidManualRules::Box(TRaidManualRules::BytesPerSector(AChoices.BytesPerSector), Rows);
    State.ByteOrder = TRaidManualRules::Box(TRaidManualRules::ByteOrders(AChoices.ByteOrder), Rows);
    State.RotateEnabled = TRaidManualRules::RotateEnabled(AChoices.Level);
    // One member has no order to find. The case with a single RAID 0 member sets DetectOrder and
    // still expects neither automatic mode nor the detection flag.
    State.DiskOrderEnabled = AChoices.Members > 1;
    State.DetectDisksOrder = AChoices.DetectOrder;
    return State;
}

TEST_F(TRaidManualRulesTest, BoxesOfANewRaid)
{
    const TRaidChoiceList Types = TRaidManualRules::RaidTypes(rtAuto);
    // The order counts as well as the contents: the text check on Items[10] below relies on RAID
    // 10 being the eleventh entry.
    EXPECT_EQ(Values(Types), (std::vector<int64_t>{rtAuto, rt0, rt1, rt4, rt5, rt6, rt1e, rt5e, rt5ee, rt01, rt10, rt50,
                                                   rt60, rtUnraid, rtUnraidDP, rtJbod}));
    EXPECT_EQ(Types.ItemIndex, 0);
    EXPECT_EQ(Types.Items[0].Text, "Detect automatically");
    EXPECT_EQ(Types.Items[10].Text, "RAID 10 (Stripe of mirrors)");

    struct TCase
    {
        const char* Name;
        TRaidChoiceList List;
        std::vector<int64_t> Values;
        int32_t ItemIndex;
        bool Enabled;
    };
    // An unknown sector size of 777 falls back to 512 at index 1, not to the detection item at
    // index 0.
    const TCase Cases[] = {
        {"block order", TRaidManualRules::BlockOrders(rtAuto, rboNone), {rboNone}, 0, false},
        {"block size", TRaidManualRules::BlockSizes(rtAuto, -1), {-1}, 0, false},
        {"disks in group", TRaidManualRules::DisksInGroup(rtAuto, 0, 0, 0, 0), {0}, 0, false},
        {"parity group offset", TRaidManualRules::ParityGroupOffset(rtAuto, 0), {0}, 0, false},
        {"bytes per sector", TRaidManualRules::BytesPerSector(512), {-1, 512, 4096}, 1, false},
        {"byte order", TRaidManualRules::ByteOrders(rboStandard), {rboAuto, rboStandard, rbo4ByteReverse}, 1, false},
        {"bytes per sector absent", TRaidManualRules::BytesPerSector(777), {-1, 512, 4096}, 1, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(Values(Case.List), Case.Values);
        EXPECT_EQ(Case.List.ItemIndex, Case.ItemIndex);
        EXPECT_EQ(Case.List.Enabled, Case.Enabled);
    }
    EXPECT_EQ(TRaidManualRules::BlockOrders(rtAuto, rboNone).Items[0].Text, "None");
    EXPECT_FALSE(TRaidManualRules::RotateEnabled(rtAuto));

    // Nothing chosen yet: the layout is left to detection and has no member.
    EXPECT_TRUE(TRaidManualRules::HasAutomaticMode(State({})));
}

TEST_F(TRaidManualRulesTest, BoxesOfTheLevels)
{
    // Must equal the marker that Values() puts in place of a separator.
    const int64_t S = -100; // a separator line
    struct TCase
    {
        const char* Name;
        TRaidChoiceList List;
        std::vector<int64_t> Values;
        // A position in Items with separators counted: in {rboNone, S, rboLeftSynchronous} the
        // order is at index 2.
        int32_t ItemIndex;
        bool Enabled;
    };
    // Six RAID 10 members allow groups of 2 or 3, so the undecided item 0 comes first; four allow
    // only 2, and nothing is left to detect. A current width of 3 survives when the last count was
    // 6 (index 2), is dropped when it was 5 (index 0), and gives way to a wanted width of 2 (index
    // 1). A block size missing from the list, such as 1000, is inserted right after the detection
    // item and chosen.
    const TCase Cases[] = {
        {"raid 5 orders",
         TRaidManualRules::BlockOrders(rt5, rboNone),
         {rboNone, S, rboLeftSynchronous, rboLeftAsynchronous, rboRightSynchronous, rboRightAsynchronous, S, rboHP},
         0,
         true},
        {"raid 5 sizes",
         TRaidManualRules::BlockSizes(rt5, -1),
         {-1, 512, 2048, 4096, 8192, 16384, 32768, 65536, 131072, 262144, 524288, 1048576, 2097152},
         0,
         true},
        {"raid 5 with a size of its own",
         TRaidManualRules::BlockSizes(rt5ee, 1000),
         {-1, 1000, 8192, 16384, 32768, 65536, 131072, 262144, 524288, 1048576, 2097152},
         1,
         true},
        {"raid 1 sizes", TRaidManualRules::BlockSizes(rt1, -1), {-1}, 0, false},
        // A level without orders offers the order a record brings.
        {"raid 0 with an order",
         TRaidManualRules::BlockOrders(rt0, rboLeftSynchronous),
         {rboNone, S, rboLeftSynchronous},
         2,
         true},
        {"raid 10 with six members", TRaidManualRules::DisksInGroup(rt10, 6, 0, 0, 0), {0, 2, 3}, 0, true},
        {"raid 10 with four members", TRaidManualRules::DisksInGroup(rt10, 4, 0, 0, 0), {2}, 0, true},
        {"raid 10 keeps the width while the count stays",
         TRaidManualRules::DisksInGroup(rt10, 6, 0, 3, 6),
         {0, 2, 3},
         2,
         true},
        {"raid 10 drops the width when the count changed",
         TRaidManualRules::DisksInGroup(rt10, 6, 0, 3, 5),
         {0, 2, 3},
         0,
         true},
        {"raid 10 wanted width", TRaidManualRules::DisksInGroup(rt10, 6, 2, 3, 6), {0, 2, 3}, 1, true},
        {"raid 50 offsets", TRaidManualRules::ParityGroupOffset(rt50, 0), {-1, 0, 1}, 1, true},
        {"raid 60 offset on", TRaidManualRules::ParityGroupOffset(rt60, 1), {-1, 0, 1}, 2, true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(Values(Case.List), Case.Values);
        EXPECT_EQ(Case.List.ItemIndex, Case.ItemIndex);
        EXPECT_EQ(Case.List.Enabled, Case.Enabled);
    }
    EXPECT_TRUE(TRaidManualRules::RotateEnabled(rt5));
    EXPECT_FALSE(TRaidManualRules::RotateEnabled(rt10));
}

TEST_F(TRaidManualRulesTest, AutomaticModeAndRecords)
{
    const auto NoLVM = [](int32_t) { return false; };
    struct TCase
    {
        const char* Name;
        TChoices Choices;
        bool Automatic;
        // Its length is also the expected number of records. Levels other than Unraid give one
        // record with disk number 0.
        std::vector<int32_t> UnraidDisks; // one record each
        // Without a width to choose, the record carries the member count after padding: 4 for RAID
        // 5 of four, 2 for RAID 0 of one.
        int32_t DisksInGroup;
        // Counted after padding: five RAID 10 members in groups of 3 become 6, and three members
        // with Unraid dual parity become 4.
        size_t Members;
        bool DetectOrder;
        bool DetectOffset;
    };
    // Most RAID 5 cases undo one decision of the first case, so each shows that a single open
    // parameter is enough for automatic mode. RAID 1 and Unraid keep a block size of -1 and still
    // count as decided, because a box that does not apply is not considered.
    const TCase Cases[] = {
        {"raid 5 decided", {rt5, rboLeftSynchronous, 65536, 0, 0, 512, rboStandard, 4}, false, {0}, 4, 4, false, false},
        {"raid 5 order undecided", {rt5, rboNone, 65536, 0, 0, 512, rboStandard, 4}, true, {0}, 4, 4, false, false},
        {"raid 5 size undecided",
         {rt5, rboLeftSynchronous, -1, 0, 0, 512, rboStandard, 4},
         true,
         {0},
         4,
         4,
         false,
         false},
        {"raid 5 sector size undecided",
         {rt5, rboLeftSynchronous, 65536, 0, 0, -1, rboStandard, 4},
         true,
         {0},
         4,
         4,
         false,
         false},
        {"raid 5 byte order undecided",
         {rt5, rboLeftSynchronous, 65536, 0, 0, 512, rboAuto, 4},
         true,
         {0},
         4,
         4,
         false,
         false},
        {"raid 5 disk order undecided",
         {rt5, rboLeftSynchronous, 65536, 0, 0, 512, rboStandard, 4, true},
         true,
         {0},
         4,
         4,
         true,
         false},
        {"one member: the disk order does not count",
         {rt0, rboNone, 65536, 0, 0, 512, rboStandard, 1, true},
         false,
         {0},
         2,
         2,
         false,
         false},
        // The group width left to detection stays undecided in the record (0), not the smallest.
        {"raid 10 width undecided", {rt10, rboNone, 65536, 0, 0, 512, rboStandard, 6}, true, {0}, 0, 6, false, false},
        {"raid 10 width decided", {rt10, rboNone, 65536, 3, 0, 512, rboStandard, 6}, false, {0}, 3, 6, false, false},
        {"raid 10 of five padded to whole groups",
         {rt10, rboNone, 65536, 3, 0, 512, rboStandard, 5},
         false,
         {0},
         3,
         6,
         false,
         false},
        {"raid 50 offset undecided",
         {rt50, rboLeftSynchronous, 65536, 3, -1, 512, rboStandard, 6},
         true,
         {0},
         3,
         6,
         false,
         true},
        {"raid 1 needs no size", {rt1, rboNone, -1, 0, 0, 512, rboStandard, 2}, false, {0}, 2, 2, false, false},
        {"unraid of three", {rtUnraid, rboNone, -1, 0, 0, 512, rboStandard, 3}, false, {1, 2}, 3, 3, false, false},
        {"unraid dual parity of three, padded",
         {rtUnraidDP, rboNone, -1, 0, 0, 512, rboStandard, 3},
         false,
         {2, 3},
         4,
         4,
         false,
         false},
        {"level undecided", {rtAuto, rboNone, -1, 0, 0, 512, rboStandard, 3}, true, {0}, 3, 3, false, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TRaidManualState Boxes = State(Case.Choices);
        EXPECT_EQ(TRaidManualRules::HasAutomaticMode(Boxes), Case.Automatic);
        // Both flags start as the opposite of what is expected, so the check fails if GetRaidsInfo
        // leaves one unwritten.
        bool DetectOrder = !Case.DetectOrder;
        bool DetectOffset = !Case.DetectOffset;
        const TRaidsInfo Records = TRaidManualRules::GetRaidsInfo(Boxes, DetectOrder, DetectOffset, NoLVM);
        // Has to be an ASSERT: the loop indexes UnraidDisks by record and would read past its end
        // if there were more records than expected.
        ASSERT_EQ(Records.size(), Case.UnraidDisks.size());
        for (size_t I = 0; I < Records.size(); ++I) {
            const TRaidInfo& Record = Records[I];
            EXPECT_EQ(Record.RaidType, Case.Choices.Level);
            EXPECT_EQ(Record.UnraidDiskNumber, Case.UnraidDisks[I]);
            EXPECT_EQ(Record.DisksInGroup, Case.DisksInGroup);
            EXPECT_EQ(Record.Disks.size(), Case.Members);
            EXPECT_EQ(Record.BlockSize, Case.Choices.BlockSize);
            EXPECT_EQ(Record.BytesPerSector, Case.Choices.BytesPerSector);
            EXPECT_EQ(Record.ByteOrder, Case.Choices.ByteOrder);
            // An undecided offset (-1) gives False here, just like "no" (0). Only the detection
            // flag tells the two apart.
            EXPECT_EQ(Record.ParityGroupOffset, Case.Choices.ParityGroupOffset == 1);
            EXPECT_FALSE(Record.ParityQAbsoluteDiskNumbers);
            // Starts behind the real members, so it checks only what was added: member 5 for five
            // RAID 10 members in groups of 3, and nothing when no padding was needed.
            for (size_t Member = static_cast<size_t>(Case.Choices.Members); Member < Record.Disks.size(); ++Member)
                EXPECT_EQ(Record.Disks[Member].DriveNumber, -1) << "padding member " << Member;
        }
        EXPECT_EQ(DetectOrder, Case.DetectOrder);
        EXPECT_EQ(DetectOffset, Case.DetectOffset);
    }

    // An LVM member makes the Q parity count members absolutely; the offset yes-item reads True.
    TChoices Choices{rt60, rboLeftSynchronous, 65536, 4, 1, 512, rboStandard, 8};
    bool DetectOrder = false, DetectOffset = false;
    // Only drive 5 of the drives 0 to 7 answers as LVM, so one such member is enough to set the
    // flag for the whole record.
    const TRaidsInfo Records = TRaidManualRules::GetRaidsInfo(State(Choices), DetectOrder, DetectOffset,
                                                              [](int32_t ADrive) { return ADrive == 5; });
    ASSERT_EQ(Records.size(), 1u);
    EXPECT_TRUE(Records[0].ParityQAbsoluteDiskNumbers);
    EXPECT_TRUE(Records[0].ParityGroupOffset);
}

TEST_F(TRaidManualRulesTest, MovingMembers)
{
    struct TCase
    {
        const char* Name;
        bool Up;
        std::vector<int32_t> Selected;
        std::string Order;
        std::vector<int32_t> NewSelection;
    };
    // Up with {1, 3} starts the block one place above B, at 0: B D, then the rest in order, A C E.
    // Down ends it one place below D, at 4: A C E, then B D. A selection given as {3, 1} must give
    // the same result as {1, 3}. A selection that already touches the edge leaves both the order
    // and the selection as they were.
    const TCase Cases[] = {
        {"up", true, {1, 3}, "BDACE", {0, 1}},
        {"down", false, {1, 3}, "ACEBD", {3, 4}},
        {"up, unsorted selection", true, {3, 1}, "BDACE", {0, 1}},
        {"up a block", true, {2, 3}, "ACDBE", {1, 2}},
        {"down the first", false, {0}, "BACDE", {1}},
        {"up with the first selected", true, {0, 2}, "ABCDE", {0, 2}},
        {"down with the last selected", false, {2, 4}, "ABCDE", {2, 4}},
        {"nothing selected", true, {}, "ABCDE", {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRaidDisks Disks = Members(5);
        // The members are changed in place while the selection is passed by value, so the answer
        // is the only source of the new indexes.
        const std::vector<int32_t> Selection =
            Case.Up ? TRaidManualRules::MoveUp(Disks, Case.Selected) : TRaidManualRules::MoveDown(Disks, Case.Selected);
        std::string Order;
        // Turns drive numbers 0 to 4 back into A to E, which works because Members() numbers the
        // drives from 0.
        for (const TRaidDisk& Disk : Disks)
            Order += char('A' + Disk.DriveNumber);
        EXPECT_EQ(Order, Case.Order);
        EXPECT_EQ(Selection, Case.NewSelection);
    }
}

} // namespace
