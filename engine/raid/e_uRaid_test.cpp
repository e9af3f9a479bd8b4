/*
 * Tests the RAID engine from plain facts about levels up to reads of whole arrays. The first part
 * feeds hand-made layouts to Raid and checks its answers: capacities, states, parity columns and
 * above all the map that GetReadBlocks makes from array sectors to member pieces. The second part
 * lets a Python script write member images, then proves the map by sector labels and by rebuilding
 * missing members with a Galois field of its own. The third part adds member files as drives and
 * reads arrays through General->ReadSectors, healthy, degraded, with refused sectors and from two
 * threads. Hooks and replaced presence tests are engine state, so a test that sets one with
 * references to its locals has to have it cleared before they are gone.
 */
#include "e_uRaid.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include "TestSupport.h"
#include "uFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace {

using TRaidReadBlock = TRaid::TRaidReadBlock;
using TRaidReadBlocks = TRaid::TRaidReadBlocks;
using TRaidReadPiece = TRaid::TRaidReadPiece;

// The sector size passed to the map in nearly all tests. A block of 4096 bytes is thus 8 sectors,
// which is the factor behind most sector numbers below.
constexpr int32_t cSector = 512;

// Every test starts with a fresh engine whose drive list holds drives 0 to 63, so a member
// counts as present when its drive number names one of them, unless a test binds its own test.
class RaidTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        // The tests compare display texts with English literals.
        UseEnglishTexts();
        // The entries are empty; the layout tests need them just to make the drive numbers 0 to 63
        // count as present.
        Drives->List.resize(64);
    }
};

// A size of 0 stands for an unknown one: the map then knows no end of the member, and the capacity
// leaves it out. Tests that care about either pass a size.
TRaidDisk Member(int32_t ADriveNumber, int64_t ASize = 0, int64_t AOffset = 0)
{
    TRaidDisk Disk;
    Disk.DriveNumber = ADriveNumber;
    Disk.Size = ASize;
    Disk.Offset = AOffset;
    return Disk;
}

// A layout whose member i is drive i, or missing (drive -1) when listed in AMissing.
TRaidInfo Layout(TRaidType AType, TRaidBlockOrder AOrder, int32_t ABlockSize, int32_t AMembers,
                 int32_t ADisksInGroup = 0, const std::set<int32_t>& AMissing = {}, int64_t AMemberSize = 0)
{
    TRaidInfo Info;
    // ClearInfo sets the fields that the arguments do not cover, such as 512 bytes per sector and
    // the standard byte order, to the engine's defaults.
    Raid->ClearInfo(Info);
    Info.RaidType = AType;
    Info.BlockOrder = AOrder;
    Info.BlockSize = ABlockSize;
    // Without a width the whole array is one group. An argument of 0 or below therefore cannot
    // produce a zero width; tests that need one set the field afterwards.
    Info.DisksInGroup = ADisksInGroup > 0 ? ADisksInGroup : AMembers;
    // A missing member keeps its place and its size and loses just its drive number, so the
    // columns of the others do not shift.
    for (int32_t I = 0; I < AMembers; ++I)
        Info.Disks.push_back(Member(AMissing.count(I) != 0 ? -1 : I, AMemberSize));
    return Info;
}

// Puts the separator between the parts, so an empty list gives an empty text and one part stands
// alone.
std::string Join(const std::vector<std::string>& AParts, const char* ASeparator = " ")
{
    std::string Result;
    for (size_t I = 0; I < AParts.size(); ++I)
        Result += (I > 0 ? ASeparator : "") + AParts[I];
    return Result;
}

// Names the place of a block in failure messages.
std::string Describe(const TRaidReadBlock& ABlock)
{
    std::ostringstream Text;
    Text << "drive " << ABlock.DriveNumber << " offset " << ABlock.Offset << " from " << ABlock.StartingSector
         << " for " << ABlock.SectorCount;
    return Text.str();
}

// Drive numbers of the listed pieces in list order, with -1 for a missing member. The order
// matters to the callers, because the position in the list is the data block's number. There are
// two overloads because data sources and parity sources are kept in different list types.
std::vector<int32_t> MemberDrives(const TRaid::TRaidReadPieces& APieces)
{
    std::vector<int32_t> Result;
    for (const TRaidReadPiece& Piece : APieces)
        Result.push_back(Piece.DriveNumber);
    return Result;
}

std::vector<int32_t> MemberDrives(const TRaid::TRaidParityPiece& APieces)
{
    std::vector<int32_t> Result;
    for (const TRaidReadPiece& Piece : APieces)
        Result.push_back(Piece.DriveNumber);
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Level facts, texts and the block-order chooser
// ---------------------------------------------------------------------------------------------

TEST_F(RaidTest, ClearedLayoutHasDefaultsAndLacksFields)
{
    // The fields are filled first, so that a ClearInfo that skipped one would be noticed.
    TRaidInfo Info;
    Info.Name = "old";
    Info.RaidType = rt5;
    Info.BlockSize = 65536;
    Info.Disks.push_back(Member(1, 100));
    Raid->ClearInfo(Info);
    EXPECT_EQ(Info.BytesPerSector, 512);
    EXPECT_EQ(Info.ByteOrder, rboStandard);
    EXPECT_EQ(Info.RaidType, rtAuto);
    EXPECT_EQ(Info.BlockOrder, rboNone);
    EXPECT_EQ(Info.Manufacturer, rmUnknown);
    EXPECT_EQ(Info.Status, rsUnknown);
    EXPECT_EQ(Info.BlockSize, 0);
    EXPECT_TRUE(Info.Name.empty());
    EXPECT_TRUE(Info.Disks.empty());
    // An automatic level alone is enough to make a layout incomplete.
    EXPECT_TRUE(Raid->HasUndetectedFields(Info));
}

TEST_F(RaidTest, LevelFacts)
{
    struct
    {
        TRaidType Type;
        const char* Text; // GetType without unknown, with the description
        int32_t MinimumDisks;
        // Bit n stands for the order with the enumeration value n. RAID 1E's 0xE is bits 1 to 3,
        // near, interleaved and far; RAID 5's 0x2003C0 is bits 6 to 9 for the four left and right
        // orders plus bit 21 for Hewlett Packard.
        uint32_t Orders;
        bool BlockSizes, Groups, GroupOffset, Rotate;
    } const Cases[] = {
        {rtAuto, "Detect automatically", 2, 0, false, false, false, false},
        {rt0, "RAID 0 (Stripe)", 2, 0, true, false, false, false},
        {rt1, "RAID 1 (Mirror)", 2, 0, false, false, false, false},
        {rt4, "RAID 4", 3, 0x30, true, false, false, false},
        {rt5, "RAID 5 (Parity)", 3, 0x2003C0, true, false, false, true},
        {rt6, "RAID 6 (Dual parity)", 4, 0x7FCFC0, true, false, false, true},
        {rt1e, "RAID 1E", 3, 0xE, true, false, false, false},
        {rt5e, "RAID 5E", 4, 0x3C0, true, false, false, true},
        {rt5ee, "RAID 5EE", 4, 0x3C0, true, false, false, true},
        {rt01, "RAID 01 (Mirror of stripes)", 4, 0, true, true, false, false},
        {rt10, "RAID 10 (Stripe of mirrors)", 4, 0, true, true, false, false},
        {rt50, "RAID 50 (Stripe of RAID 5)", 6, 0x2003C0, true, true, true, true},
        {rt60, "RAID 60 (Stripe of RAID 6)", 8, 0x200BC0, true, true, true, true},
        {rtRaidz, "RAIDZ (ZFS RAID)", 3, 0, false, false, false, false},
        {rtRaidz2, "RAIDZ2 (ZFS RAID)", 4, 0, false, false, false, false},
        {rtRaidz3, "RAIDZ3 (ZFS RAID)", 5, 0, false, false, false, false},
        {rtUnraid, "Unraid (Single parity)", 2, 0, false, false, false, false},
        {rtUnraidDP, "Unraid (Dual parity)", 4, 0, false, false, false, false},
        {rtJbod, "JBOD (Spanned volume)", 1, 0, false, false, false, false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        EXPECT_EQ(Raid->GetType(Case.Type, false, true), Case.Text);
        EXPECT_EQ(Raid->GetMinimumDisks(Case.Type), Case.MinimumDisks);
        // The arguments ask for the bare set: no extra order to include, and no "none" entry for
        // levels without orders. The set is then empty exactly where HasBlockOrders says no.
        EXPECT_EQ(Raid->GetBlockOrders(Case.Type, rboNone, false).Bits, Case.Orders);
        EXPECT_EQ(Raid->HasBlockOrders(Case.Type), Case.Orders != 0);
        EXPECT_EQ(Raid->HasBlockSizes(Case.Type), Case.BlockSizes);
        EXPECT_EQ(Raid->HasDisksInGroup(Case.Type), Case.Groups);
        EXPECT_EQ(Raid->HasParityGroupOffset(Case.Type), Case.GroupOffset);
        // A level with a parity-group offset offers both settings to a search, the others just the
        // one.
        EXPECT_EQ(Raid->GetAllParityGroupOffsets(Case.Type).size(), Case.GroupOffset ? 2u : 1u);
        EXPECT_EQ(Raid->HasRotateParity(Case.Type), Case.Rotate);
    }
    // A value outside the enumeration, as damaged metadata may give, gets neutral answers instead
    // of a lookup past a table.
    EXPECT_EQ(Raid->GetMinimumDisks(static_cast<TRaidType>(40)), 0);
    EXPECT_TRUE(Raid->GetType(static_cast<TRaidType>(40), true, true).empty());
}

TEST_F(RaidTest, LevelNamesAndTypeLists)
{
    // The second argument chooses between the two names of the automatic level: "Unknown" when
    // showing a result, "Detect automatically" when offering a choice. The third adds the
    // description in brackets, which RAID 4 does not have.
    EXPECT_EQ(Raid->GetType(rtAuto, true, false), "Unknown");
    EXPECT_EQ(Raid->GetType(rtAuto, false, false), "Detect automatically");
    EXPECT_EQ(Raid->GetType(rtUnraidDP, false, false), "Unraid");
    EXPECT_EQ(Raid->GetType(rt4, false, true), "RAID 4");

    const TRaidTypes Raid5 = Raid->GetTypes(rt5);
    // The 19 levels less the three RAIDZ ones, which are not offered for choice.
    ASSERT_EQ(Raid5.size(), 16u);
    EXPECT_EQ(Raid5.front(), rtAuto);
    EXPECT_EQ(Raid5.back(), rtJbod);
    for (TRaidType Hidden : {rtRaidz, rtRaidz2, rtRaidz3})
        EXPECT_EQ(std::count(Raid5.begin(), Raid5.end(), Hidden), 0);
    // A RAIDZ level is listed when it is the one already set, so that the current value can be
    // shown. It comes last, and the other two RAIDZ levels stay hidden, which makes 17.
    const TRaidTypes Raidz2 = Raid->GetTypes(rtRaidz2);
    ASSERT_EQ(Raidz2.size(), 17u);
    EXPECT_EQ(Raidz2.back(), rtRaidz2);
}

TEST_F(RaidTest, BlockSizeLists)
{
    // The common sizes, which the list offers unless the rare ones are asked for. RAID 50 starts
    // higher: at 16384, or at 8192 with the rare sizes.
    const std::vector<int32_t> Plain = {512, 16384, 32768, 65536, 131072, 262144, 524288, 1048576};
    const std::vector<int32_t> Rare = {512,   2048,   4096,   8192,   16384,   32768,
                                       65536, 131072, 262144, 524288, 1048576, 2097152};
    struct
    {
        const char* Name;
        TRaidType Type;
        bool IncludeRare;
        // A size to include even when the list lacks it, 0 for none. It goes to the front when it
        // is below the first entry and otherwise to the end, without sorting: 1024 added to a list
        // that starts with 512 comes after 1048576. A size that is already there is not repeated.
        int32_t AddSize;
        std::vector<int32_t> Expected;
    } const Cases[] = {
        {"RAID 5", rt5, false, 0, Plain},
        {"RAID 5 with rare sizes", rt5, true, 0, Rare},
        {"RAID 50 with rare sizes",
         rt50,
         true,
         0,
         {8192, 16384, 32768, 65536, 131072, 262144, 524288, 1048576, 2097152}},
        {"RAID 1 has none, even with a size to add", rt1, true, 65536, {}},
        {"JBOD has none", rtJbod, true, 0, {}},
        {"a smaller size goes in front",
         rt50,
         false,
         4096,
         {4096, 16384, 32768, 65536, 131072, 262144, 524288, 1048576}},
        {"a larger size goes at the end",
         rt50,
         false,
         3000000,
         {16384, 32768, 65536, 131072, 262144, 524288, 1048576, 3000000}},
        {"a size already offered adds nothing",
         rt50,
         false,
         65536,
         {16384, 32768, 65536, 131072, 262144, 524288, 1048576}},
        {"1024 between 512 and 16384 goes at the end",
         rt0,
         false,
         1024,
         {512, 16384, 32768, 65536, 131072, 262144, 524288, 1048576, 1024}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(Raid->GetAllBlockSizes(Case.Type, Case.IncludeRare, Case.AddSize), Case.Expected);
    }
}

TEST_F(RaidTest, BlockOrderSets)
{
    // The last argument adds rboNone for a level that has no orders, so a caller that loops over
    // the set still gets one round.
    EXPECT_EQ(Raid->GetBlockOrders(rt0, rboNone, true), TRaidBlockOrders{rboNone});
    EXPECT_TRUE(Raid->GetBlockOrders(rt0, rboNone, false).Empty());
    const TRaidBlockOrders Raid5 = Raid->GetBlockOrders(rt5, rboLeftParity, false);
    // RAID 5's own five orders and the extra one passed in. The extra order is accepted although
    // it belongs to RAID 4, which keeps a layout's present value selectable.
    EXPECT_EQ(__builtin_popcount(Raid5.Bits), 6);
    EXPECT_TRUE(Raid5.Contains(rboLeftParity));
    // Hewlett Packard is already in RAID 5's set and the set is not empty, so neither argument
    // changes it.
    EXPECT_EQ(Raid->GetBlockOrders(rt5, rboHP, true), Raid->GetBlockOrders(rt5, rboNone, false));
    const TRaidBlockOrders Raid6 = Raid->GetBlockOrders(rt6, rboNone, false);
    // The two right QP orders are the gap at bits 12 and 13 of RAID 6's mask; the 15 others are
    // offered.
    EXPECT_FALSE(Raid6.Contains(rboRightSynchronousQP));
    EXPECT_FALSE(Raid6.Contains(rboRightAsynchronousQP));
    EXPECT_EQ(__builtin_popcount(Raid6.Bits), 15);
}

TEST_F(RaidTest, GroupWidthsAndCounts)
{
    // The widths that split the members into two or more equal groups, each wide enough for its
    // level: 12 members of RAID 50 go in 3s, 4s or 6s. When none fits, one width is still given,
    // such as 3 for a RAID 10 of 5. Levels without groups give the member count.
    struct
    {
        TRaidType Type;
        int32_t Disks;
        std::vector<int32_t> Expected;
    } const Cases[] = {
        {rt10, 8, {2, 4}}, {rt50, 12, {3, 4, 6}}, {rt10, 5, {3}}, {rt60, 8, {4}},
        {rt01, 4, {2}},    {rt60, 5, {4}},        {rt5, 7, {7}},  {rt0, 0, {0}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Raid->GetType(Case.Type, false, false) + " of " + std::to_string(Case.Disks));
        EXPECT_EQ(Raid->GetDisksInGroup(Case.Type, Case.Disks), Case.Expected);
    }
    EXPECT_EQ(Raid->GetGroupCount(6, 2), 3);
    // The count is rounded up, so 7 members in groups of 3 make 3 groups, the last one incomplete.
    // A width of 0 gives the member count instead of a division by zero.
    EXPECT_EQ(Raid->GetGroupCount(7, 3), 3);
    EXPECT_EQ(Raid->GetGroupCount(7, 0), 7);

    // For RAID 50 the layout's own width counts. The same fields read as RAID 10 give all 6
    // members, so a caller must not take this overload for the mirror width.
    TRaidInfo Info = Layout(rt50, rboLeftSynchronous, 65536, 6, 3);
    EXPECT_EQ(Raid->GetDisksInGroup(Info), 3);
    Info.RaidType = rt10;
    EXPECT_EQ(Raid->GetDisksInGroup(Info), 6);
}

TEST_F(RaidTest, SearchChoicesAndSectorSizes)
{
    // Unraid members have two usual places for their data to begin, and a search has to try both;
    // the other levels start at 0.
    EXPECT_EQ(Raid->GetDiskOffsets(rtUnraid), (std::vector<int32_t>{64, 2048}));
    EXPECT_EQ(Raid->GetDiskOffsets(rtUnraidDP), (std::vector<int32_t>{64, 2048}));
    EXPECT_EQ(Raid->GetDiskOffsets(rt5), (std::vector<int32_t>{0}));
    EXPECT_EQ(Raid->GetBytesPerSector(4096), (std::vector<int32_t>{4096}));
    // A known sector size leaves one choice, while 0 means unknown and gives both sizes to try.
    // The byte orders below follow the same rule with rboAuto.
    EXPECT_EQ(Raid->GetBytesPerSector(0), (std::vector<int32_t>{512, 4096}));
    EXPECT_EQ(Raid->GetByteOrders(rboAuto), (TRaidByteOrders{rboStandard, rbo4ByteReverse}));
    EXPECT_EQ(Raid->GetByteOrders(rbo4ByteReverse), TRaidByteOrders{rbo4ByteReverse});

    TRaidInfo Info = Layout(rt5, rboLeftSynchronous, 65536, 3);
    EXPECT_EQ(Raid->GetMaximumBytesPerSector(Info), 512);
    // Drives 0 and 1 exist with 4096- and 512-byte sectors; drive 2 lies beyond the list.
    Raid->SetIsWrongNumber([](int32_t ADrive) { return ADrive < 0 || ADrive >= 2; });
    // Drive 2 claims 8192 bytes, but the presence test rejects its number, so its size must not be
    // taken for the largest.
    Raid->SetDriveBytesPerSector([](int32_t ADrive) { return ADrive == 0 ? 4096 : (ADrive == 2 ? 8192 : 512); });
    EXPECT_EQ(Raid->GetMaximumBytesPerSector(Info), 4096);
    // Without members the answer falls back to 512, never to 0, which callers could not divide by.
    Info.Disks.clear();
    EXPECT_EQ(Raid->GetMaximumBytesPerSector(Info), 512);
}

TEST_F(RaidTest, DisplayTexts)
{
    EXPECT_EQ(Raid->GetBlockOrder(rboNone), "None");
    EXPECT_EQ(Raid->GetBlockOrder(rboNear), "Near");
    EXPECT_EQ(Raid->GetBlockOrder(rboLeftSynchronousP_Q), "Left Synchronous P+Q");
    EXPECT_EQ(Raid->GetBlockOrder(rboPLeft_QRight), "P-Left Q-Right");
    EXPECT_EQ(Raid->GetBlockOrder(rboAreca), "Areca");
    // The same value reads differently by level: where orders exist, none means that it was not
    // found; where there are none, it is simply the fact.
    EXPECT_EQ(Raid->GetBlockOrderForProperties(rt5, rboNone), "Unknown");
    EXPECT_EQ(Raid->GetBlockOrderForProperties(rt0, rboNone), "None");
    EXPECT_EQ(Raid->GetBlockOrderForProperties(rt5, rboHP), "Hewlett Packard");

    TRaidInfo Info;
    Info.BlockSize = 65536;
    EXPECT_EQ(Raid->GetBlockSize(Info, true), "64 KB");
    // 1536 / 1024 = 1.5, so fractions of a kilobyte are shown, while sizes below one are given in
    // bytes. A size of 0 stands for not detected and -1 for a level that has no block size.
    Info.BlockSize = 1536;
    EXPECT_EQ(Raid->GetBlockSize(Info, true), "1.5 KB");
    Info.BlockSize = 512;
    EXPECT_EQ(Raid->GetBlockSize(Info, true), "512 bytes");
    Info.BlockSize = 0;
    EXPECT_EQ(Raid->GetBlockSize(Info, true), "Unknown");
    Info.BlockSize = -1;
    EXPECT_EQ(Raid->GetBlockSize(Info, false), "None");

    EXPECT_EQ(Raid->GetByteOrder(rboAuto), "Detect automatically");
    EXPECT_EQ(Raid->GetByteOrder(rboStandard), "Standard");
    EXPECT_EQ(Raid->GetByteOrder(rbo4ByteReverse), "Reversed in 4-byte words");
    EXPECT_EQ(Raid->GetStatus(rsGood), "Good");
    EXPECT_EQ(Raid->GetStatus(rsRecoverable), "Recoverable");
    EXPECT_EQ(Raid->GetStatus(rsBroken), "Broken");
    // An unknown state shows as nothing, not as a word.
    EXPECT_EQ(Raid->GetStatus(rsUnknown), "");
}

// Flattens the chooser to its texts and turns separators, known by their value of -1, into a short
// "-", so that a whole list fits into one literal.
std::vector<std::string> Texts(const TRaid::TBlockOrderItems& AItems)
{
    std::vector<std::string> Result;
    for (const auto& Item : AItems.Items)
        Result.push_back(Item.Value == -1 ? "-" : Item.Text);
    return Result;
}

TEST_F(RaidTest, BlockOrderChooser)
{
    // A separator is drawn as 20 dashes; its value of -1 is what tells it from an order.
    const std::string Separator(20, '-');
    const TRaidBlockOrders Raid6 = Raid->GetBlockOrders(rt6, rboNone, false);
    TRaid::TBlockOrderItems Items = Raid->FillBlockOrders(Raid6, rboAreca, false, true);
    // The heading, 4 separators and the 15 orders of RAID 6.
    ASSERT_EQ(Items.Items.size(), 20u);
    EXPECT_EQ(Join(Texts(Items), "|"), "Detect automatically|-|Left Synchronous|Left Asynchronous|Right Synchronous|"
                                       "Right Asynchronous|-|Left Synchronous QP|Left Asynchronous QP|"
                                       "Left Synchronous P+Q|Left Asynchronous P+Q|-|Left Synchronous Q-Right|"
                                       "Left Asynchronous Q-Right|Right Synchronous Q-Right|"
                                       "Right Asynchronous Q-Right|P-Left Q-Right|-|Hewlett Packard|Areca");
    for (const auto& Item : Items.Items) {
        if (Item.Value == -1) {
            EXPECT_EQ(Item.Text, Separator);
        }
    }
    // The heading carries rboNone, so picking it means that no order is set.
    EXPECT_EQ(Items.Items[0].Value, rboNone);
    EXPECT_EQ(Items.Items[2].Value, rboLeftSynchronous);
    EXPECT_EQ(Items.ItemIndex, 19);
    // Picking a separator keeps the choice; picking an order takes it.
    Items.Choose(17);
    EXPECT_EQ(Items.ItemIndex, 19);
    Items.Choose(3);
    EXPECT_EQ(Items.ItemIndex, 3);
    Items.Choose(1);
    Items.Choose(40);
    EXPECT_EQ(Items.ItemIndex, 3);

    struct
    {
        const char* Name;
        TRaidBlockOrders Orders;
        TRaidBlockOrder Select;
        // With both flags set the "Unknown" heading wins. With an empty set the list is a single
        // line, "None" unless the unknown heading is asked for.
        bool AddUnknown, AddDetect;
        const char* Expected;
        int32_t ItemIndex;
    } const Cases[] = {
        {"unknown first", Raid->GetBlockOrders(rt4, rboNone, false), rboRightParity, true, true,
         "Unknown|-|Left Parity|Right Parity", 3},
        {"no heading", Raid->GetBlockOrders(rt1e, rboNone, false), rboFar, false, false, "Near|Interleaved|Far", 2},
        {"an order not in the list selects the first item", Raid->GetBlockOrders(rt5, rboNone, false), rboNear, false,
         true,
         "Detect automatically|-|Left Synchronous|Left Asynchronous|Right Synchronous|Right Asynchronous|-|"
         "Hewlett Packard",
         0},
        {"empty set", TRaidBlockOrders(), rboNone, false, true, "None", 0},
        {"empty set with unknown", TRaidBlockOrders(), rboNone, true, false, "Unknown", 0},
    };
    // An order that the list lacks selects index 0, so ItemIndex points at an existing line in
    // each case.
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TRaid::TBlockOrderItems Filled =
            Raid->FillBlockOrders(Case.Orders, Case.Select, Case.AddUnknown, Case.AddDetect);
        EXPECT_EQ(Join(Texts(Filled), "|"), Case.Expected);
        EXPECT_EQ(Filled.ItemIndex, Case.ItemIndex);
    }
}

// ---------------------------------------------------------------------------------------------
// Capacity, member size and state
// ---------------------------------------------------------------------------------------------

TRaidInfo Sized(TRaidType AType, std::vector<TRaidDisk> ADisks, int32_t ADisksInGroup = 0, int32_t AUnraidData = 0)
{
    // Unlike Layout it takes the members as they are and leaves a width of 0 alone, so sizes,
    // drive numbers and widths can be set freely. The order and the block size are just plausible
    // values for the levels that need them.
    TRaidInfo Info;
    Raid->ClearInfo(Info);
    Info.RaidType = AType;
    Info.BlockOrder = rboLeftSynchronous;
    Info.BlockSize = 65536;
    Info.DisksInGroup = ADisksInGroup;
    Info.UnraidDiskNumber = AUnraidData;
    Info.Disks = std::move(ADisks);
    return Info;
}

TEST_F(RaidTest, Capacity)
{
    const int64_t S = 1000;
    // All six are drive 0: the capacity asks whether a member is present and how large it is, not
    // whether the drives differ.
    const std::vector<TRaidDisk> Six(6, Member(0, S));
    struct
    {
        const char* Name;
        TRaidInfo Info;
        // Striped levels take the smallest known size times the number of data members: sizes 100,
        // 120, unknown and 110 in RAID 5 give 3 * 100 = 300. A width that does not divide the
        // members rounds the groups up, so six RAID 10 members in 4s hold two. RAID 60 in groups
        // of 1 would come out negative and gives 0, as do four members of 2^62 bytes, whose 2^64
        // does not fit.
        int64_t Expected;
    } const Cases[] = {
        {"RAID 5 uses the smallest known member size",
         Sized(rt5, {Member(0, 100), Member(1, 120), Member(2, 0), Member(3, 110)}), 300},
        {"RAID 1 takes the first member's size, not the smaller", Sized(rt1, {Member(0, 200), Member(1, 100)}), 200},
        {"RAID 1 with the first member missing", Sized(rt1, {Member(-1, 200), Member(1, 100)}), 100},
        {"RAID 1 with no member present", Sized(rt1, {Member(-1, 0), Member(-1, 0)}), 0},
        {"RAID 1 without members", Sized(rt1, {}), 0},
        {"RAID 0", Sized(rt0, {Member(0, 300), Member(1, 200)}), 400},
        {"a missing member's size does not count", Sized(rt0, {Member(-1, 50), Member(1, 200)}), 400},
        {"a parent drive counts", Sized(rt0, {TRaidDisk{true, -1, 0, 50}, Member(1, 200)}), 100},
        {"RAID 4", Sized(rt4, {Member(0, S), Member(1, S), Member(2, S)}), 2 * S},
        {"RAID 6", Sized(rt6, std::vector<TRaidDisk>(5, Member(0, S))), 3 * S},
        {"RAID 5EE", Sized(rt5ee, std::vector<TRaidDisk>(5, Member(0, S))), 3 * S},
        {"RAID 1E", Sized(rt1e, std::vector<TRaidDisk>(3, Member(0, S))), 3 * S / 2},
        {"RAID 10 in groups of 2", Sized(rt10, Six, 2), 3 * S},
        {"RAID 10 in groups of 4 has 2 groups", Sized(rt10, Six, 4), 2 * S},
        {"RAID 01", Sized(rt01, Six, 3), 3 * S},
        {"RAID 50", Sized(rt50, Six, 3), 4 * S},
        {"RAID 60", Sized(rt60, std::vector<TRaidDisk>(8, Member(0, S)), 4), 4 * S},
        {"RAID 60 that cannot hold its parity", Sized(rt60, Six, 1), 0},
        {"JBOD adds every size above 0", Sized(rtJbod, {Member(0, 10), Member(-1, 0), Member(2, 30)}), 40},
        {"JBOD counts a missing member's size", Sized(rtJbod, {Member(0, 10), Member(-1, 5)}), 15},
        {"Unraid: the data member's size", Sized(rtUnraid, {Member(0, 50), Member(1, 70)}, 0, 1), 70},
        {"Unraid: member 0 when the data member's is unknown", Sized(rtUnraid, {Member(0, 50), Member(1, 0)}, 0, 1),
         50},
        {"Unraid: a data member outside the list", Sized(rtUnraid, {Member(0, 50), Member(1, 70)}, 0, 2), 0},
        {"Unraid dual parity falls back to member 1",
         Sized(rtUnraidDP, {Member(0, 0), Member(1, 60), Member(2, 0), Member(3, 80)}, 0, 2), 60},
        {"RAIDZ", Sized(rtRaidz, std::vector<TRaidDisk>(3, Member(0, S))), 0},
        {"a size that does not fit 64 bits", Sized(rt0, std::vector<TRaidDisk>(4, Member(0, int64_t(1) << 62))), 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The expected values include that a mirror takes the first present member and not the
        // smallest, while the striped levels never look at the first in particular. Code that
        // treats RAID 1 like the others would change what is readable at the end of an array.
        EXPECT_EQ(Raid->GetSize(Case.Info), Case.Expected);
    }
}

TEST_F(RaidTest, MemberSizeFromArraySize)
{
    // The members get no size of their own, so the result can come from the array size alone.
    auto WithSize = [](TRaidType AType, int32_t AMembers, int32_t ADisksInGroup, int64_t ASize) {
        TRaidInfo Info = Sized(AType, std::vector<TRaidDisk>(static_cast<size_t>(AMembers), Member(0)), ADisksInGroup);
        Info.Size = ASize;
        return Info;
    };
    struct
    {
        const char* Name;
        TRaidInfo Info;
        // The inverse of the capacity: a RAID 1E of 3 members and 3000 bytes holds 6000 with its
        // copies, so 2000 on each member. Where the divisor would be zero or less, as for a RAID 4
        // of one member, the answer is 0 and there is no division.
        int64_t Expected;
    } const Cases[] = {
        {"RAID 0", WithSize(rt0, 4, 0, 4000), 1000},
        {"RAID 1", WithSize(rt1, 2, 0, 4000), 4000},
        {"RAID 5", WithSize(rt5, 5, 0, 4000), 1000},
        {"RAID 6", WithSize(rt6, 6, 0, 4000), 1000},
        {"RAID 1E", WithSize(rt1e, 3, 0, 3000), 2000},
        {"RAID 01", WithSize(rt01, 6, 3, 3000), 1000},
        {"RAID 10", WithSize(rt10, 6, 2, 3000), 1000},
        {"RAID 50", WithSize(rt50, 6, 3, 4000), 1000},
        {"RAID 60", WithSize(rt60, 8, 4, 4000), 1000},
        {"Unraid", WithSize(rtUnraid, 3, 0, 4000), 4000},
        {"JBOD has no member size", WithSize(rtJbod, 2, 0, 4000), 0},
        {"RAID 4 of one member", WithSize(rt4, 1, 0, 4000), 0},
        {"RAID 6 of one member", WithSize(rt6, 1, 0, 4000), 0},
        {"RAID 01 with no group width", WithSize(rt01, 4, 0, 4000), 0},
        {"no array size", WithSize(rt5, 4, 0, 0), 0},
        {"no members", WithSize(rt5, 0, 0, 4000), 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // JBOD gives 0 because its members may differ in size and the total does not say how it is
        // shared out.
        EXPECT_EQ(Raid->GetDiskSize(Case.Info), Case.Expected);
    }
}

// RAID 5E keeps one member row free after every N rows: the capacity counts the rows whose data
// lies inside the smallest member, and the map agrees with it at the array's end.
TEST_F(RaidTest, Raid5eCapacityAgreesWithTheMap)
{
    struct
    {
        int32_t Members;
        int64_t MemberBlocks;
        // The rows of a member that hold data. With 4 members rows 4 and 9 are free, so 10 blocks
        // leave 8 data rows; with 5 members rows 5 and 11 are free, so 13 blocks leave 11.
        int64_t DataRows;
    } const Cases[] = {{4, 10, 8}, {4, 5, 4}, {4, 4, 4}, {5, 13, 11}, {5, 12, 10}, {4, 1, 1}};
    const int32_t BlockSize = 16384;
    // 16384 / 512 = 32 sectors per block.
    const int64_t C = BlockSize / cSector;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Members) + " members of " + std::to_string(Case.MemberBlocks) + " blocks");
        const TRaidInfo Info =
            Layout(rt5e, rboLeftSynchronous, BlockSize, Case.Members, 0, {}, Case.MemberBlocks * BlockSize);
        const int64_t Capacity = Raid->GetSize(Info);
        // One block per row is parity: 8 rows of 4 members hold 8 * 3 * 16384 = 393216 bytes.
        EXPECT_EQ(Capacity, Case.DataRows * (Case.Members - 1) * BlockSize);
        const int64_t Sectors = Capacity / cSector;
        if (Sectors > 0) {
            // The last array sector must lie inside the member. If the capacity forgot the free
            // rows, the map would point past the end here.
            const TRaidReadBlocks Last = Raid->GetReadBlocks(Info, Sectors - 1, 1, cSector);
            ASSERT_EQ(Last.size(), 1u);
            EXPECT_GE(Last[0].StartingSector, 0) << Describe(Last[0]);
            EXPECT_LT(Last[0].StartingSector, Case.MemberBlocks * C);
        }
        // The next sector still gives a block, but with a start of -1, which is the map's way of
        // saying that the place lies beyond the member.
        const TRaidReadBlocks Beyond = Raid->GetReadBlocks(Info, Sectors, 1, cSector);
        ASSERT_EQ(Beyond.size(), 1u);
        EXPECT_EQ(Beyond[0].StartingSector, -1) << Describe(Beyond[0]);

        TRaidInfo Sized = Info;
        Sized.Size = Capacity;
        const int64_t MemberSize = Raid->GetDiskSize(Sized);
        // The member size worked back from the capacity may be smaller than the real one, because
        // a free row at the very end is not needed: 8 data rows of 4 members take 9 of the 10
        // blocks. What has to hold is that members of that size give the same capacity again.
        EXPECT_LE(MemberSize, Case.MemberBlocks * BlockSize);
        Sized.Disks.assign(Sized.Disks.size(), Member(0, MemberSize));
        EXPECT_EQ(Raid->GetSize(Sized), Capacity);
    }
}

TEST_F(RaidTest, StatusFromMissingMembers)
{
    // Takes the layout by value and returns the copy with the Unraid data member set, so it can
    // wrap a Layout call in the table.
    auto With = [](TRaidInfo AInfo, int32_t AUnraidData) {
        AInfo.UnraidDiskNumber = AUnraidData;
        return AInfo;
    };
    struct
    {
        const char* Name;
        TRaidInfo Info;
        // Worked from what each level can lose. RAID 01 in groups of 2 has the copy sets {0, 1}
        // and {2, 3}: without 0 and 3 each position still has a copy, without 0 and 2 the first
        // has none. RAID 10 instead needs one member left in each group. RAID 5 ignores a wrong
        // group width and counts over all members. Unraid is judged for the one data member that
        // the array shows, so two other losses leave it recoverable.
        TRaidStatus Expected;
    } const Cases[] = {
        {"no members", Layout(rt5, rboLeftSynchronous, 65536, 0), rsUnknown},
        {"RAID 5 complete", Layout(rt5, rboLeftSynchronous, 65536, 4), rsGood},
        {"RAID 5 with one missing", Layout(rt5, rboLeftSynchronous, 65536, 4, 0, {2}), rsRecoverable},
        {"RAID 5 with two missing", Layout(rt5, rboLeftSynchronous, 65536, 4, 0, {0, 2}), rsBroken},
        {"RAID 5 whose group width says otherwise", Layout(rt5, rboLeftSynchronous, 65536, 4, 2, {0, 2}), rsBroken},
        {"RAID 50 with one missing in each group", Layout(rt50, rboLeftSynchronous, 65536, 6, 3, {1, 5}),
         rsRecoverable},
        {"RAID 50 with two missing in one group", Layout(rt50, rboLeftSynchronous, 65536, 6, 3, {1, 2}), rsBroken},
        {"RAID 6 with two missing", Layout(rt6, rboLeftSynchronous, 65536, 5, 0, {0, 4}), rsRecoverable},
        {"RAID 6 with three missing", Layout(rt6, rboLeftSynchronous, 65536, 5, 0, {0, 1, 4}), rsBroken},
        {"RAID 60 with two missing in each group", Layout(rt60, rboLeftSynchronous, 65536, 8, 4, {0, 1, 6, 7}),
         rsRecoverable},
        {"RAID 01 with a copy of every position", Layout(rt01, rboNone, 65536, 4, 2, {0, 3}), rsRecoverable},
        {"RAID 01 with both copies of a position missing", Layout(rt01, rboNone, 65536, 4, 2, {0, 2}), rsBroken},
        {"RAID 10 keeping a member in every group", Layout(rt10, rboNone, 65536, 6, 3, {0, 1, 5}), rsRecoverable},
        {"RAID 10 with a whole group missing", Layout(rt10, rboNone, 65536, 4, 2, {2, 3}), rsBroken},
        {"RAID 1 with one member left", Layout(rt1, rboNone, 0, 3, 0, {0, 2}), rsRecoverable},
        {"RAID 1 with none left", Layout(rt1, rboNone, 0, 2, 0, {0, 1}), rsBroken},
        {"RAID 0 with one missing", Layout(rt0, rboNone, 65536, 3, 0, {1}), rsBroken},
        {"JBOD with one missing", Layout(rtJbod, rboNone, 0, 3, 0, {1}), rsBroken},
        {"RAID 1E near with neighbours missing", Layout(rt1e, rboNear, 65536, 4, 0, {0, 1}), rsBroken},
        {"RAID 1E near with every other missing", Layout(rt1e, rboNear, 65536, 4, 0, {0, 2}), rsRecoverable},
        {"RAID 1E without a block size", Layout(rt1e, rboNear, 0, 4, 0, {0, 1}), rsRecoverable},
        {"RAIDZ2 with two missing", Layout(rtRaidz2, rboNone, 0, 5, 0, {0, 1}), rsRecoverable},
        {"RAIDZ with two missing", Layout(rtRaidz, rboNone, 0, 5, 0, {0, 1}), rsBroken},
        {"Unraid with the data member present and two missing", With(Layout(rtUnraid, rboNone, 0, 4, 0, {0, 3}), 1),
         rsRecoverable},
        {"Unraid with the data member and another missing", With(Layout(rtUnraid, rboNone, 0, 4, 0, {1, 3}), 1),
         rsBroken},
        {"Unraid dual parity with the data member and another missing",
         With(Layout(rtUnraidDP, rboNone, 0, 5, 0, {2, 3}), 2), rsRecoverable},
        {"level still unknown", Layout(rtAuto, rboNone, 0, 3, 0, {1}), rsBroken},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // A layout without members is unknown and not good: there is nothing that could be
        // missing.
        EXPECT_EQ(Raid->GetStatus(Case.Info), Case.Expected);
    }

    TRaidInfo Info;
    Info.Status = rsUnknown;
    // Unknown counts as broken, so a caller may open an array only after its state has been worked
    // out.
    EXPECT_TRUE(Raid->IsRaidBroken(Info));
    Info.Status = rsRecoverable;
    EXPECT_FALSE(Raid->IsRaidBroken(Info));
    Info.Status = rsBroken;
    EXPECT_TRUE(Raid->IsRaidBroken(Info));
}

TEST_F(RaidTest, PresenceIsTheDriveListsTest)
{
    // Drives 0 to 2 exist: drive 5 is a member that no drive carries any more.
    Raid->SetIsWrongNumber([](int32_t ADrive) { return ADrive < 0 || ADrive > 2; });
    TRaidInfo Info = Sized(rt5, {Member(0, 100), Member(1, 100), Member(5, 50)});
    // The member has a valid looking number, 5, yet no drive carries it. Presence follows the
    // installed test and not the sign of the number.
    EXPECT_FALSE(Raid->IsPresent(Info.Disks[2]));
    EXPECT_EQ(Raid->GetStatus(Info), rsRecoverable);
    // The smallest member size still counts a drive number beyond the list.
    EXPECT_EQ(Raid->GetSize(Info), 100);
    // A parent drive counts as present whatever its number says.
    Info.Disks[2].IsParentDrive = true;
    EXPECT_TRUE(Raid->IsPresent(Info.Disks[2]));
    EXPECT_EQ(Raid->GetStatus(Info), rsGood);

    // A block on the member beyond the list is a block of a missing member.
    Info.Disks[2].IsParentDrive = false;
    // With 8 sectors a block, sector 16 is stripe 2, the first of row 1. The parity of that row is
    // on member 1 and left synchronous data starts after it, so the stripe lies on member 2, the
    // absent one.
    Info.BlockSize = 4096;
    const TRaidReadBlocks Blocks = Raid->GetReadBlocks(Info, 16, 8, cSector);
    ASSERT_EQ(Blocks.size(), 1u);
    EXPECT_EQ(Blocks[0].DriveNumber, 5);
    // The sources start with the column after the parity, member 2 and then member 0, and keep the
    // number 5 of the absent drive. One present source and the parity are enough for the rebuild.
    EXPECT_EQ(MemberDrives(Blocks[0].ParityData), (std::vector<int32_t>{5, 0}));
    EXPECT_EQ(MemberDrives(Blocks[0].ParityP), (std::vector<int32_t>{1}));
    EXPECT_EQ(Raid->GetPresentParityDataCount(Blocks[0]), 1);

    // An empty function brings back the drive list's own test, for which drive 5 is one of the 64
    // entries.
    Raid->SetIsWrongNumber(nullptr);
    EXPECT_TRUE(Raid->IsPresent(Info.Disks[2]));
}

TEST_F(RaidTest, UndetectedFields)
{
    // Builds a layout from the four fields that decide whether a detection is complete; the rest
    // stays at its defaults.
    auto Info = [](TRaidManufacturer AMaker, TRaidType AType, TRaidBlockOrder AOrder, int32_t ABlockSize) {
        TRaidInfo Result;
        Raid->ClearInfo(Result);
        Result.Manufacturer = AMaker;
        Result.RaidType = AType;
        Result.BlockOrder = AOrder;
        Result.BlockSize = ABlockSize;
        return Result;
    };
    struct
    {
        const char* Name;
        TRaidInfo Layout;
        // The level decides which fields are needed: an order is asked for where the level has
        // orders, a block size where it has block sizes. RAID 1 may thus carry -1. A ZFS pool is
        // complete even without a level.
        bool Expected;
    } const Cases[] = {
        {"a ZFS pool is complete", Info(rmZFS, rtAuto, rboNone, 0), false},
        {"no level", Info(rmLinux, rtAuto, rboLeftSynchronous, 65536), true},
        {"no order for a level with orders", Info(rmLinux, rt5, rboNone, 65536), true},
        {"no block size", Info(rmLinux, rt5, rboLeftSynchronous, 0), true},
        {"RAID 0 needs no order", Info(rmLinux, rt0, rboNone, 65536), false},
        {"RAID 1 needs no block size", Info(rmLinux, rt1, rboNone, -1), false},
        {"complete RAID 6", Info(rmLinux, rt6, rboAreca, 65536), false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(Raid->HasUndetectedFields(Case.Layout), Case.Expected);
    }
}

TEST_F(RaidTest, SameComparesTheLayoutFields)
{
    // The offsets and sizes are not zero, so that the changes below that write zeros or other
    // values do alter something.
    TRaidInfo Base = Sized(rt50, {Member(0, 100, 0), Member(1, 100, 512), Member(2, 100, 1024)}, 3);
    Base.Name = "Array";
    Base.Size = 200;
    struct
    {
        const char* Name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*Change)(TRaidInfo&);
        // The last five rows pin down the fields that are left out of the comparison. Two layouts
        // that differ just there are the same array to the engine, so they must not be told apart
        // by this call.
        bool Same;
    } const Cases[] = {
        {"nothing", [](TRaidInfo&) {}, true},
        {"manufacturer", [](TRaidInfo& A) { A.Manufacturer = rmIntel; }, false},
        {"status", [](TRaidInfo& A) { A.Status = rsGood; }, false},
        {"level", [](TRaidInfo& A) { A.RaidType = rt60; }, false},
        {"order", [](TRaidInfo& A) { A.BlockOrder = rboHP; }, false},
        {"block size", [](TRaidInfo& A) { A.BlockSize = 4096; }, false},
        {"group width", [](TRaidInfo& A) { A.DisksInGroup = 2; }, false},
        {"group offset", [](TRaidInfo& A) { A.ParityGroupOffset = true; }, false},
        {"rotation", [](TRaidInfo& A) { A.RotateParity = 16; }, false},
        {"first rotation", [](TRaidInfo& A) { A.RotateFirstParity = 1; }, false},
        {"name case", [](TRaidInfo& A) { A.Name = "array"; }, false},
        {"size", [](TRaidInfo& A) { A.Size = 300; }, false},
        {"member count", [](TRaidInfo& A) { A.Disks.pop_back(); }, false},
        {"member drive", [](TRaidInfo& A) { A.Disks[1].DriveNumber = 7; }, false},
        {"member offset", [](TRaidInfo& A) { A.Disks[2].Offset = 0; }, false},
        {"member size", [](TRaidInfo& A) { A.Disks[0].Size = 1; }, false},
        {"absolute Q numbers", [](TRaidInfo& A) { A.ParityQAbsoluteDiskNumbers = true; }, true},
        {"Unraid data member", [](TRaidInfo& A) { A.UnraidDiskNumber = 2; }, true},
        {"sector size", [](TRaidInfo& A) { A.BytesPerSector = 4096; }, true},
        {"byte order", [](TRaidInfo& A) { A.ByteOrder = rbo4ByteReverse; }, true},
        {"parent drive flag", [](TRaidInfo& A) { A.Disks[0].IsParentDrive = true; }, true},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRaidInfo Changed = Base;
        Case.Change(Changed);
        EXPECT_EQ(Raid->Same(Base, Changed), Case.Same);
        // The comparison has to be symmetric, also when the member lists differ in length.
        EXPECT_EQ(Raid->Same(Changed, Base), Case.Same);
    }
}

TEST_F(RaidTest, UpdateDisksCountPadsTheMemberList)
{
    struct
    {
        const char* Name;
        TRaidType Type;
        int32_t Members;
        int32_t DisksInGroup;
        bool Added;
        // Members are added up to the level's minimum and then to whole groups: 5 members of RAID
        // 60 become 8 in groups of 4, 7 of RAID 50 in groups of 3 become 9. A width of 1000000000
        // is larger than the member count and must not pad, or the list would grow to that size.
        size_t ResultMembers;
        int32_t ResultDisksInGroup;
    } const Cases[] = {
        {"RAID 60 below its minimum", rt60, 5, 0, true, 8, 4},
        {"RAID 50 to a whole number of groups", rt50, 7, 3, true, 9, 3},
        {"RAID 5 gets its member count as width", rt5, 3, 0, false, 3, 3},
        {"RAID 5 below its minimum", rt5, 1, 0, true, 3, 3},
        {"RAID 10 of 6", rt10, 6, 0, false, 6, 2},
        {"RAID 10 of 5 pads to its width", rt10, 5, 0, true, 6, 3},
        {"JBOD of none", rtJbod, 0, 0, true, 1, 1},
        {"a width from damaged metadata pads nothing", rt50, 6, 1000000000, false, 6, 1000000000},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRaidInfo Info = Layout(Case.Type, rboLeftSynchronous, 65536, Case.Members);
        // Set here because Layout would replace a width of 0 by the member count.
        Info.DisksInGroup = Case.DisksInGroup;
        EXPECT_EQ(Raid->UpdateDisksCount(Info), Case.Added);
        ASSERT_EQ(Info.Disks.size(), Case.ResultMembers);
        EXPECT_EQ(Info.DisksInGroup, Case.ResultDisksInGroup);
        // What was added has to be plain missing members, with no offset or size that could enter
        // a calculation. The old entries are skipped.
        for (size_t I = static_cast<size_t>(Case.Members); I < Info.Disks.size(); ++I) {
            EXPECT_FALSE(Info.Disks[I].IsParentDrive);
            EXPECT_EQ(Info.Disks[I].DriveNumber, -1);
            EXPECT_EQ(Info.Disks[I].Offset, 0);
            EXPECT_EQ(Info.Disks[I].Size, 0);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Parity placement
// ---------------------------------------------------------------------------------------------

TEST_F(RaidTest, SingleParityColumns)
{
    struct
    {
        const char* Name;
        TRaidBlockOrder Order;
        // Rotate is how many rows keep the same parity column, and RotateFirst how many the first
        // run has. Right synchronous with 2 and 1 gives column 0 once, then 1, 1, 2, 2, 3, 3. A
        // rotation of 1 moves in each row and ignores the first run.
        int32_t Groups, Group, Width, Rotate, RotateFirst;
        // With the offset the groups take turns, as if the row were row * groups + group. For two
        // groups of 3 with a left order, row 1 of group 0 counts as row 2 and has its parity in
        // column 2 - 2 = 0; row 1 of group 1 counts as 3 and is back at column 2.
        bool GroupOffset;
        std::vector<int32_t> Columns; // rows 0, 1, 2, ...
    } const Cases[] = {
        {"left, 4 wide", rboLeftSynchronous, 1, 0, 4, 0, 0, false, {3, 2, 1, 0, 3}},
        {"left asynchronous", rboLeftAsynchronous, 1, 0, 4, 0, 0, false, {3, 2, 1, 0, 3}},
        {"Hewlett Packard", rboHP, 1, 0, 4, 0, 0, false, {3, 2, 1, 0, 3}},
        {"right, 4 wide", rboRightSynchronous, 1, 0, 4, 0, 0, false, {0, 1, 2, 3, 0}},
        {"right asynchronous", rboRightAsynchronous, 1, 0, 4, 0, 0, false, {0, 1, 2, 3, 0}},
        {"rotation 1 is no delay", rboLeftSynchronous, 1, 0, 4, 1, 5, false, {3, 2, 1, 0, 3}},
        {"rotation 2, first 1", rboRightSynchronous, 1, 0, 4, 2, 1, false, {0, 1, 1, 2, 2, 3, 3, 0}},
        {"group 0 of 2 with offset", rboLeftSynchronous, 2, 0, 3, 0, 0, true, {2, 0, 1, 2}},
        {"group 1 of 2 with offset", rboLeftSynchronous, 2, 1, 3, 0, 0, true, {1, 2, 0, 1}},
        {"group 1 of 2 without offset", rboLeftSynchronous, 2, 1, 3, 0, 0, false, {2, 1, 0, 2}},
        {"one group with offset adds nothing", rboLeftSynchronous, 1, 0, 4, 0, 0, true, {3, 2, 1, 0, 3}},
        {"an order without a single-parity rule", rboLeftSynchronousQP, 1, 0, 4, 0, 0, false, {0, 0, 0}},
        {"no order", rboNone, 1, 0, 4, 0, 0, false, {0, 0}},
        {"near", rboNear, 1, 0, 4, 0, 0, false, {0, 0}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::vector<int32_t> Columns;
        for (size_t Row = 0; Row < Case.Columns.size(); ++Row)
            Columns.push_back(Raid->GetParityCol50(static_cast<int64_t>(Row), Case.Order, Case.Groups, Case.Group,
                                                   Case.Width, Case.Rotate, Case.RotateFirst, Case.GroupOffset));
        // An order without a rule for single parity gives column 0 in each row, not an error.
        EXPECT_EQ(Columns, Case.Columns);
    }

    // Rotation 16: rows 0 to 15 keep the place of row 0, rows 16 to 31 that of row 1.
    for (int64_t Row = 0; Row < 40; ++Row) {
        SCOPED_TRACE("row " + std::to_string(Row));
        const int32_t Expected = Row < 16 ? 3 : (Row < 32 ? 2 : 1);
        EXPECT_EQ(Raid->GetParityCol50(Row, rboLeftSynchronous, 1, 0, 4, 16, 0, false), Expected);
    }
    // Rows far beyond 32 bits.
    EXPECT_EQ(Raid->GetParityCol50((int64_t(1) << 40) + 1, rboRightSynchronous, 1, 0, 5, 0, 0, false),
              static_cast<int32_t>(((int64_t(1) << 40) + 1) % 5));
    // The largest row times the 4 groups does not fit 64 bits, and the call reports failure
    // instead of a wrapped column.
    EXPECT_EQ(Raid->GetParityCol50(std::numeric_limits<int64_t>::max(), rboLeftSynchronous, 4, 3, 5, 0, 0, true), -1);
}

TEST_F(RaidTest, DualParityColumns)
{
    struct
    {
        const char* Name;
        TRaidBlockOrder Order;
        int64_t Row;
        // Columns in a group of 5. In the plain orders Q follows P and wraps to column 0 when P is
        // last; the QP orders swap the two. In the Q-right orders Q stays in column 4 and P moves
        // over the 4 columns before it, so left row 4 is back at column 3.
        int32_t P, Q;
    } const Cases[] = {
        {"left row 0", rboLeftSynchronous, 0, 3, 4},
        {"left row 4", rboLeftSynchronous, 4, 4, 0},
        {"right row 4", rboRightSynchronous, 4, 4, 0},
        {"right row 1", rboRightAsynchronous, 1, 1, 2},
        {"left QP row 0", rboLeftSynchronousQP, 0, 4, 3},
        {"right QP row 1", rboRightAsynchronousQP, 1, 2, 1},
        {"left P+Q row 4", rboLeftAsynchronousP_Q, 4, 0, 1},
        {"Areca row 1", rboAreca, 1, 1, 2},
        {"Areca row 2", rboAreca, 2, 4, 0},
        {"left Q-right row 3", rboLeftSynchronous_QRight, 3, 0, 4},
        {"left Q-right row 4", rboLeftSynchronous_QRight, 4, 3, 4},
        {"right Q-right row 5", rboRightAsynchronous_QRight, 5, 1, 4},
        {"P-left Q-right", rboPLeft_QRight, 7, 0, 4},
        {"Hewlett Packard row 1", rboHP, 1, 2, 3},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Values that no rule gives, so a P or Q that was not written is seen.
        int32_t P = -7, Q = -7;
        EXPECT_TRUE(Raid->GetParityCol60(Case.Row, Case.Order, 1, 0, 5, 0, 0, false, P, Q));
        EXPECT_EQ(P, Case.P);
        EXPECT_EQ(Q, Case.Q);
    }
    // Orders without a dual-parity rule are no failure: the call returns true and leaves both
    // numbers as the caller set them. A caller therefore has to put meaningful values in before
    // the call.
    for (TRaidBlockOrder Order : {rboNone, rboNear, rboLeftParity}) {
        int32_t P = 11, Q = 12;
        EXPECT_TRUE(Raid->GetParityCol60(3, Order, 1, 0, 5, 0, 0, false, P, Q));
        EXPECT_EQ(P, 11);
        EXPECT_EQ(Q, 12);
    }
}

// A width that the rule would divide by ends the call with a failure, never with a column.
TEST_F(RaidTest, ParityPlacementFailsForZeroDivisors)
{
    EXPECT_EQ(Raid->GetParityCol50(3, rboLeftSynchronous, 1, 0, 0, 0, 0, false), -1);
    EXPECT_EQ(Raid->GetParityCol50(3, rboRightAsynchronous, 1, 0, 0, 0, 0, false), -1);
    EXPECT_EQ(Raid->GetParityCol50(3, rboLeftSynchronous, 2, 1, 0, 0, 0, true), -1);
    // A negative row is refused too; its remainder would be negative and give a column left of the
    // group.
    EXPECT_EQ(Raid->GetParityCol50(-1, rboLeftSynchronous, 1, 0, 4, 0, 0, false), -1);
    struct
    {
        const char* Name;
        TRaidBlockOrder Order;
        // The plain orders divide by the width, the Q-right orders by the width less one, since Q
        // keeps the last column. That is why 0 is the critical width for the former and 1 for the
        // latter.
        int32_t Width;
        bool GroupOffset;
    } const Cases[] = {
        {"left, width 0", rboLeftSynchronous, 0, false},
        {"right, width 0", rboRightSynchronous, 0, false},
        {"Areca, width 0", rboAreca, 0, false},
        {"QP, width 0", rboLeftAsynchronousQP, 0, false},
        {"Q-right, width 1", rboLeftSynchronous_QRight, 1, false},
        {"right Q-right, width 1", rboRightSynchronous_QRight, 1, false},
        {"group offset, width 0", rboPLeft_QRight, 0, true},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // On failure P and Q must keep their values, so a caller cannot take half a result for a
        // place.
        int32_t P = 9, Q = 9;
        EXPECT_FALSE(Raid->GetParityCol60(2, Case.Order, 2, 1, Case.Width, 0, 0, Case.GroupOffset, P, Q));
        EXPECT_EQ(P, 9);
        EXPECT_EQ(Q, 9);
    }
}

// ---------------------------------------------------------------------------------------------
// Block mapping: the worked grids
// ---------------------------------------------------------------------------------------------

// The grid of a layout as the map draws it: "D<s>" where stripe s lands, "P" and "Q" where the
// map names the parity of the stripe's row when its member is missing, "S" for a cell that holds
// neither (a spare), "?" for a cell claimed twice.
std::vector<std::string> MapGrid(const TRaidInfo& AInfo, int64_t AStripes)
{
    const int64_t C = AInfo.BlockSize / cSector;
    const size_t Members = AInfo.Disks.size();
    std::vector<std::vector<std::string>> Cells;
    // Finds the cell of a member sector and adds rows as they are first needed. The reference is
    // good until the next call, which may enlarge the grid, so it is used at once.
    auto Cell = [&](int64_t AStartingSector, int32_t AMember) -> std::string& {
        const size_t Row = static_cast<size_t>(AStartingSector / C);
        if (Cells.size() <= Row)
            Cells.resize(Row + 1, std::vector<std::string>(Members));
        return Cells[Row][static_cast<size_t>(AMember)];
    };
    // One sector at the start of each stripe is enough to place the whole unit. The drive number
    // serves as the column, which works because Layout gives member i the drive i.
    for (int64_t Stripe = 0; Stripe < AStripes; ++Stripe) {
        const TRaidReadBlocks Blocks = Raid->GetReadBlocks(AInfo, Stripe * C, 1, cSector);
        if (Blocks.size() != 1 || Blocks[0].DriveNumber < 0 || Blocks[0].StartingSector < 0)
            return {"stripe " + std::to_string(Stripe) + " unmapped"};
        std::string& Data = Cell(Blocks[0].StartingSector, Blocks[0].DriveNumber);
        // A second stripe in the same cell would mean that two parts of the array share one place.
        Data = Data.empty() ? "D" + std::to_string(Stripe) : "?";

        // A healthy block names no parity place. Taking away the member that holds the stripe
        // makes the map list the parity columns of that row.
        TRaidInfo Degraded = AInfo;
        Degraded.Disks[static_cast<size_t>(Blocks[0].DriveNumber)].DriveNumber = -1;
        const TRaidReadBlocks Rebuilt = Raid->GetReadBlocks(Degraded, Stripe * C, 1, cSector);
        // Losing a member must not change where its data belongs, or the pieces read for the
        // rebuild would come from another row.
        if (Rebuilt.size() != 1 || Rebuilt[0].StartingSector != Blocks[0].StartingSector)
            return {"stripe " + std::to_string(Stripe) + " moves when its member is missing"};
        // Each stripe of a row writes the same mark again. A stripe that named a different column
        // would leave a P or Q over a data cell or beside the right one, and the grid would not
        // match.
        if (Rebuilt[0].DrivePosParityP >= 0)
            Cell(Blocks[0].StartingSector, Rebuilt[0].DrivePosParityP) = "P";
        if (Rebuilt[0].DrivePosParityQ >= 0)
            Cell(Blocks[0].StartingSector, Rebuilt[0].DrivePosParityQ) = "Q";
    }
    std::vector<std::string> Result;
    // Cells that neither data nor parity claimed are the spares, as in RAID 5EE.
    for (auto& Row : Cells) {
        for (std::string& Text : Row) {
            if (Text.empty())
                Text = "S";
        }
        Result.push_back(Join(Row));
    }
    return Result;
}

// The grids of the layouts the documentation of every block order draws.
TEST_F(RaidTest, WorkedGrids)
{
    // Takes a copy of the layout and sets the parity rotation, so the table can hold finished
    // layouts.
    auto Rotated = [](TRaidInfo AInfo, int32_t ARotate, int32_t AFirst) {
        AInfo.RotateParity = ARotate;
        AInfo.RotateFirstParity = AFirst;
        return AInfo;
    };
    auto GroupOffset = [](TRaidInfo AInfo) {
        AInfo.ParityGroupOffset = true;
        return AInfo;
    };
    struct
    {
        const char* Name;
        TRaidInfo Info;
        int64_t Stripes;
        // One text per member row, columns from member 0. In left synchronous RAID 5 the data goes
        // on after the parity: row 1 has P in column 2, so D3 is in column 3 and D4 wraps to
        // column 0. The asynchronous rows count from column 0 and skip P, which gives D3 D4 P D5.
        std::vector<std::string> Grid;
    } const Cases[] = {
        {"RAID 5, 4 members, left synchronous",
         Layout(rt5, rboLeftSynchronous, 4096, 4),
         12,
         {"D0 D1 D2 P", "D4 D5 P D3", "D8 P D6 D7", "P D9 D10 D11"}},
        {"RAID 5, 4 members, left asynchronous",
         Layout(rt5, rboLeftAsynchronous, 4096, 4),
         12,
         {"D0 D1 D2 P", "D3 D4 P D5", "D6 P D7 D8", "P D9 D10 D11"}},
        {"RAID 5, 4 members, Hewlett Packard",
         Layout(rt5, rboHP, 4096, 4),
         12,
         {"D0 D1 D2 P", "D3 D4 P D5", "D6 P D7 D8", "P D9 D10 D11"}},
        {"RAID 5, 4 members, right synchronous",
         Layout(rt5, rboRightSynchronous, 4096, 4),
         12,
         {"P D0 D1 D2", "D5 P D3 D4", "D7 D8 P D6", "D9 D10 D11 P"}},
        {"RAID 5, 4 members, right asynchronous",
         Layout(rt5, rboRightAsynchronous, 4096, 4),
         12,
         {"P D0 D1 D2", "D3 P D4 D5", "D6 D7 P D8", "D9 D10 D11 P"}},
        {"RAID 5, 4 members, left synchronous, rotation 2 after 1",
         Rotated(Layout(rt5, rboLeftSynchronous, 4096, 4), 2, 1),
         15,
         {"D0 D1 D2 P", "D4 D5 P D3", "D7 D8 P D6", "D11 P D9 D10", "D14 P D12 D13"}},
        {"RAID 6, 5 members, left synchronous",
         Layout(rt6, rboLeftSynchronous, 4096, 5),
         15,
         {"D0 D1 D2 P Q", "D4 D5 P Q D3", "D8 P Q D6 D7", "P Q D9 D10 D11", "Q D12 D13 D14 P"}},
        {"RAID 6, 5 members, left synchronous Q-right",
         Layout(rt6, rboLeftSynchronous_QRight, 4096, 5),
         15,
         {"D0 D1 D2 P Q", "D4 D5 P D3 Q", "D8 P D6 D7 Q", "P D9 D10 D11 Q", "D12 D13 D14 P Q"}},
        {"RAID 6, 5 members, Areca",
         Layout(rt6, rboAreca, 4096, 5),
         15,
         {"D0 D1 D2 P Q", "D5 P Q D3 D4", "Q D6 D7 D8 P", "D10 D11 P Q D9", "P Q D12 D13 D14"}},
        {"RAID 5EE, 5 members, left synchronous",
         Layout(rt5ee, rboLeftSynchronous, 4096, 5),
         15,
         {"D0 D1 D2 S P", "D4 D5 S P D3", "D8 S P D6 D7", "S P D9 D10 D11", "P D12 D13 D14 S"}},
        {"RAID 5EE, 5 members, right asynchronous",
         Layout(rt5ee, rboRightAsynchronous, 4096, 5),
         15,
         {"P S D0 D1 D2", "D3 P S D4 D5", "D6 D7 P S D8", "D9 D10 D11 P S", "S D12 D13 D14 P"}},
        {"RAID 50, 6 members in groups of 3, left synchronous",
         Layout(rt50, rboLeftSynchronous, 4096, 6, 3),
         16,
         {"D0 D1 P D2 D3 P", "D5 P D4 D7 P D6", "P D8 D9 P D10 D11", "D12 D13 P D14 D15 P"}},
        {"RAID 50, 6 members in groups of 3, left synchronous, parity-group offset",
         GroupOffset(Layout(rt50, rboLeftSynchronous, 4096, 6, 3)),
         16,
         {"D0 D1 P D3 P D2", "P D4 D5 D6 D7 P", "D9 P D8 P D10 D11", "D12 D13 P D15 P D14"}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The number of stripes is chosen to fill whole rows; a row cut short would show S where
        // data belongs.
        EXPECT_EQ(MapGrid(Case.Info, Case.Stripes), Case.Grid);
    }
}

// RAID 1E: the primary place of each block, and its copy when the primary member is missing.
TEST_F(RaidTest, WorkedGridsOfRaid1e)
{
    struct
    {
        const char* Name;
        TRaidBlockOrder Order;
        std::vector<std::string> Grid; // rows of member cells, D<s>' for a copy
    } const Cases[] = {
        {"near", rboNear, {"D0 D0' D1", "D1' D2 D2'", "D3 D3' D4", "D4' D5 D5'"}},
        {"interleaved", rboInterleaved, {"D0 D1 D2", "D2' D0' D1'", "D3 D4 D5", "D5' D3' D4'"}},
        {"far", rboFar, {"D0 D1 D2", "D3 D4 D5", "D6 D7 D8", "D9 D10 D11", "D2' D0' D1'", "D5' D3' D4'"}},
    };
    const int32_t BlockSize = 4096;
    const int64_t C = BlockSize / cSector;
    const int64_t MemberBlocks = 8; // far copies start at block 4 of each member
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::vector<std::vector<std::string>> Cells;
        // Adds a mapped block to the grid. It returns void, as the ASSERT inside requires.
        auto Put = [&](const TRaidReadBlocks& ABlocks, const std::string& AText) {
            ASSERT_EQ(ABlocks.size(), 1u);
            // A far copy is given through the member offset and not through the sector, so both
            // parts are needed for the row. The copy of D0 has the offset 4 * 4096 and sector 0,
            // which makes row 4.
            const int64_t Row = (ABlocks[0].Offset / BlockSize) + ABlocks[0].StartingSector / C;
            if (Cells.size() <= static_cast<size_t>(Row))
                Cells.resize(static_cast<size_t>(Row) + 1, std::vector<std::string>(3, "."));
            Cells[static_cast<size_t>(Row)][static_cast<size_t>(ABlocks[0].DriveNumber)] = AText;
        };
        // Six stripes and their copies fill four rows of 3 members. For the far order twelve
        // stripes fill rows 0 to 3, the first half of the 8-block members, and the copies of the
        // first six are enough to show how the second half is shifted.
        for (int64_t Stripe = 0; Stripe < (Case.Order == rboFar ? 12 : 6); ++Stripe) {
            const TRaidInfo Info = Layout(rt1e, Case.Order, BlockSize, 3, 0, {}, MemberBlocks * BlockSize);
            const TRaidReadBlocks Primary = Raid->GetReadBlocks(Info, Stripe * C, C, cSector);
            Put(Primary, "D" + std::to_string(Stripe));
            if (Case.Order == rboFar && Stripe >= 6)
                continue;
            // The copy comes to light when the primary member is taken away.
            TRaidInfo Degraded = Info;
            Degraded.Disks[static_cast<size_t>(Primary[0].DriveNumber)].DriveNumber = -1;
            Put(Raid->GetReadBlocks(Degraded, Stripe * C, C, cSector), "D" + std::to_string(Stripe) + "'");
        }
        std::vector<std::string> Grid;
        for (const auto& Row : Cells) {
            if (Join(Row) != ". . .")
                Grid.push_back(Join(Row));
        }
        EXPECT_EQ(Grid, Case.Grid);
    }
}

TEST_F(RaidTest, MirroredStripes)
{
    struct
    {
        const char* Name;
        TRaidType Type;
        // In pairs {0, 1} and {2, 3} RAID 10 puts stripe 1 on member 2, the first of the second
        // mirror. In the copy sets {0, 1} and {2, 3} RAID 01 puts it on member 1. Both start a new
        // row with stripe 2.
        std::vector<std::pair<int32_t, int64_t>> Places; // member and member row of stripes 0, 1, 2, 3
    } const Cases[] = {
        {"RAID 10 stripes over the first member of each mirror pair", rt10, {{0, 0}, {2, 0}, {0, 1}, {2, 1}}},
        {"RAID 01 stripes over the first copy set", rt01, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TRaidInfo Info = Layout(Case.Type, rboNone, 4096, 4, 2);
        // 32 sectors are four units of 8, so the request must come back as four blocks in array
        // order.
        const TRaidReadBlocks Blocks = Raid->GetReadBlocks(Info, 0, 32, cSector);
        ASSERT_EQ(Blocks.size(), 4u);
        for (size_t I = 0; I < 4; ++I) {
            EXPECT_EQ(Blocks[I].DriveNumber, Case.Places[I].first) << "stripe " << I;
            EXPECT_EQ(Blocks[I].StartingSector, Case.Places[I].second * 8) << "stripe " << I;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Block mapping: requests, members' ends, missing members
// ---------------------------------------------------------------------------------------------

TEST_F(RaidTest, RequestsThatMapToNothing)
{
    // Sets the order on a copy after the layout is made; the next helper does the same for the
    // Unraid data member.
    auto WithOrder = [](TRaidInfo AInfo, TRaidBlockOrder AOrder) {
        AInfo.BlockOrder = AOrder;
        return AInfo;
    };
    auto WithData = [](TRaidInfo AInfo, int32_t AData) {
        AInfo.UnraidDiskNumber = AData;
        return AInfo;
    };
    struct
    {
        const char* Name;
        TRaidInfo Info;
        // Three kinds of request give nothing: ranges that are empty, negative or would pass the
        // largest sector number, levels whose places cannot be computed here, such as RAIDZ, and
        // fields that do not go together, such as a dual-parity order on RAID 5.
        int64_t Start, Count;
        int32_t SectorSize;
    } const Cases[] = {
        {"a request of 0 sectors", Layout(rt5, rboLeftSynchronous, 4096, 4), 0, 0, cSector},
        {"a negative count", Layout(rt0, rboNone, 4096, 4), 0, -8, cSector},
        {"a negative start", Layout(rt0, rboNone, 4096, 4), -1, 8, cSector},
        {"a request past the largest sector", Layout(rt0, rboNone, 4096, 4), std::numeric_limits<int64_t>::max(), 2,
         cSector},
        {"no members", Layout(rt5, rboLeftSynchronous, 4096, 0), 0, 8, cSector},
        {"level unknown", Layout(rtAuto, rboLeftSynchronous, 4096, 4), 0, 8, cSector},
        {"RAIDZ", Layout(rtRaidz, rboNone, 4096, 4), 0, 8, cSector},
        {"RAIDZ2", Layout(rtRaidz2, rboNone, 4096, 4), 0, 8, cSector},
        {"RAIDZ3", Layout(rtRaidz3, rboNone, 4096, 5), 0, 8, cSector},
        {"a level outside the enumeration", Layout(static_cast<TRaidType>(60), rboNone, 4096, 4), 0, 8, cSector},
        {"RAID 5 with a RAID 6 order", Layout(rt5, rboLeftSynchronousQP, 4096, 4), 0, 8, cSector},
        {"RAID 5E with Hewlett Packard", Layout(rt5e, rboHP, 4096, 4), 0, 8, cSector},
        {"RAID 1E with a parity order", WithOrder(Layout(rt1e, rboNear, 4096, 3), rboLeftSynchronous), 0, 8, cSector},
        {"RAID 4 with a RAID 5 order", Layout(rt4, rboLeftSynchronous, 4096, 3), 0, 8, cSector},
        {"RAID 60 with Areca", Layout(rt60, rboAreca, 4096, 8, 4), 0, 8, cSector},
        {"RAID 60 with a Q-right order", Layout(rt60, rboLeftSynchronous_QRight, 4096, 8, 4), 0, 8, cSector},
        {"a block smaller than a sector", Layout(rt0, rboNone, 256, 4), 0, 8, cSector},
        {"no block size", Layout(rt5, rboLeftSynchronous, 0, 4), 0, 8, cSector},
        {"a sector size of 0", Layout(rt0, rboNone, 4096, 4), 0, 8, 0},
        {"a negative sector size", Layout(rt5, rboLeftSynchronous, 4096, 4), 0, 8, -512},
        {"JBOD with a sector size of 0", Layout(rtJbod, rboNone, 0, 2, 0, {}, 4096), 0, 8, 0},
        {"Unraid whose data member is the member count", WithData(Layout(rtUnraid, rboNone, 0, 3), 3), 0, 8, cSector},
        {"Unraid with a negative data member", WithData(Layout(rtUnraidDP, rboNone, 0, 4), -1), 0, 8, cSector},
        {"Unraid with a request of 0 sectors", WithData(Layout(rtUnraid, rboNone, 0, 3), 1), 0, 0, cSector},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The call answers with an empty list, so a reader that gets no blocks has to treat the
        // whole request as lacking.
        EXPECT_TRUE(Raid->GetReadBlocks(Case.Info, Case.Start, Case.Count, Case.SectorSize).empty());
    }
}

// A layout whose level would divide by a zero count ends the list: no block, and no undefined
// arithmetic (these cases also run in the sanitizer build).
TEST_F(RaidTest, ZeroDivisorLayoutsEndTheList)
{
    // Writes the width after Layout has run, because Layout puts the member count in place of a
    // width of 0 or below.
    auto Quirk = [](TRaidInfo AInfo, int32_t ADisksInGroup) {
        AInfo.DisksInGroup = ADisksInGroup;
        return AInfo;
    };
    struct
    {
        const char* Name;
        // Each row makes a divisor zero or negative: RAID 5 of one member and RAID 6 of two have
        // no data column, a RAID 50 of 6 in groups of 7 has no whole group, and a block of 511
        // bytes has 511 / 512 = 0 sectors.
        TRaidInfo Info;
    } const Cases[] = {
        {"RAID 5 with one member", Layout(rt5, rboLeftSynchronous, 4096, 1)},
        {"RAID 5E with one member", Layout(rt5e, rboLeftSynchronous, 4096, 1)},
        {"RAID 4 with one member", Layout(rt4, rboLeftParity, 4096, 1)},
        {"RAID 5EE with two members", Layout(rt5ee, rboLeftSynchronous, 4096, 2)},
        {"RAID 6 with two members", Layout(rt6, rboLeftSynchronous, 4096, 2)},
        {"RAID 6 Q-right with two members", Layout(rt6, rboRightSynchronous_QRight, 4096, 2)},
        {"RAID 01 with group width 0", Quirk(Layout(rt01, rboNone, 4096, 4), 0)},
        {"RAID 10 with group width 0", Quirk(Layout(rt10, rboNone, 4096, 4), 0)},
        {"RAID 10 with fewer members than a group", Quirk(Layout(rt10, rboNone, 4096, 3), 4)},
        {"RAID 50 with group width 0", Quirk(Layout(rt50, rboLeftSynchronous, 4096, 6), 0)},
        {"RAID 50 with group width 1", Quirk(Layout(rt50, rboLeftSynchronous, 4096, 6), 1)},
        {"RAID 50 with fewer members than a group", Quirk(Layout(rt50, rboLeftSynchronous, 4096, 6), 7)},
        {"RAID 60 with group width 0", Quirk(Layout(rt60, rboLeftSynchronous, 4096, 8), 0)},
        {"RAID 60 with group width 2", Quirk(Layout(rt60, rboLeftSynchronous, 4096, 8), 2)},
        {"RAID 60 with a negative group width", Quirk(Layout(rt60, rboLeftSynchronous, 4096, 8), -4)},
        {"RAID 0 with stripe units below one sector", Layout(rt0, rboNone, 511, 4)},
        {"RAID 50 with stripe units below one sector", Layout(rt50, rboLeftSynchronous, 100, 6, 3)},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRaidReadBlocks Blocks;
        // Tried at the start of the array and far inside it, with the same list, so the refusal
        // does not depend on the row being 0.
        Raid->GetReadBlocks(Case.Info, 0, 1024, cSector, Blocks);
        EXPECT_TRUE(Blocks.empty());
        Raid->GetReadBlocks(Case.Info, 1000000, 1024, cSector, Blocks);
        EXPECT_TRUE(Blocks.empty());
    }
    EXPECT_EQ(Raid->GetParityCol50(5, rboHP, 1, 0, 0, 0, 0, false), -1);
    int32_t P = 0, Q = 0;
    EXPECT_FALSE(Raid->GetParityCol60(5, rboRightAsynchronous_QRight, 1, 0, 1, 0, 0, false, P, Q));
}

TEST_F(RaidTest, RequestSplitsIntoStripeUnits)
{
    // RAID 5, 4 members, left synchronous, 8 sectors a block: sector 28 is stripe 3, row 1, parity
    // in column 2, so the data is on member 3 at sector 12 of it.
    const TRaidInfo Info = Layout(rt5, rboLeftSynchronous, 4096, 4);
    const TRaidReadBlocks One = Raid->GetReadBlocks(Info, 28, 1, cSector);
    ASSERT_EQ(One.size(), 1u);
    EXPECT_EQ(One[0].DriveNumber, 3);
    EXPECT_EQ(One[0].StartingSector, 12);
    EXPECT_EQ(One[0].SectorCount, 1);
    // Sector 28 is the fifth of its unit, so 4 sectors remain. A longer request does not make the
    // first piece longer than that.
    EXPECT_EQ(Raid->GetReadBlocks(Info, 28, 100, cSector)[0].SectorCount, 4);

    const TRaidReadBlocks Blocks = Raid->GetReadBlocks(Info, 28, 20, cSector);
    std::vector<std::string> Pieces;
    for (const TRaidReadBlock& Block : Blocks)
        Pieces.push_back(std::to_string(Block.DriveNumber) + "@" + std::to_string(Block.StartingSector) + "+" +
                         std::to_string(Block.SectorCount));
    // Stripes 3, 4 and 5 all lie in row 1, which starts at member sector 8. The first piece starts
    // 4 sectors into its unit and ends with it, the two others are whole units: 4 + 8 + 8 = 20.
    EXPECT_EQ(Join(Pieces), "3@12+4 0@8+8 1@8+8");
    // A block on a present member has no sources. Its parity positions are 0 and not -1, so they
    // mean something just for a missing member.
    for (const TRaidReadBlock& Block : Blocks) {
        EXPECT_EQ(Block.DataBlockNumber, 0);
        EXPECT_EQ(Block.DrivePosParityP, 0);
        EXPECT_EQ(Block.DrivePosParityQ, 0);
        EXPECT_TRUE(Block.ParityData.empty());
    }

    // Sectors beyond 32 bits of stripe units keep 64-bit rows.
    const int64_t Far = (int64_t(1) << 40) * 3 * 8 + 5; // stripe 3 * 2^40, row 2^40
    const TRaidReadBlocks High = Raid->GetReadBlocks(Info, Far, 1, cSector);
    ASSERT_EQ(High.size(), 1u);
    EXPECT_EQ(High[0].StartingSector, (int64_t(1) << 40) * 8 + 5);
    // In a left synchronous row the first data unit follows the parity, and stripe 3 * 2^40 is the
    // first of its row.
    EXPECT_EQ(High[0].DriveNumber,
              (Raid->GetParityCol50(int64_t(1) << 40, rboLeftSynchronous, 1, 0, 4, 0, 0, false) + 1) % 4);
}

// A list kept by the caller is reused: nothing of an earlier mapping stays in it.
TEST_F(RaidTest, ReusedListHoldsOnlyTheLatestMapping)
{
    TRaidReadBlocks Blocks;
    const TRaidInfo Degraded = Layout(rt6, rboLeftSynchronous, 4096, 20, 0, {0});
    // 40 units are more than two rows of 18, so the list grows well beyond what the later requests
    // need.
    Raid->GetReadBlocks(Degraded, 0, 8 * 40, cSector, Blocks);
    ASSERT_EQ(Blocks.size(), 40u);
    EXPECT_EQ(Blocks[0].DriveNumber, -1);
    EXPECT_EQ(Blocks[0].ParityData.size(), 18u); // wider than the inline part of the list
    // Row 0 has P on member 18 and Q on member 19, and the data runs from member 0, the missing
    // one, to 17.
    std::vector<int32_t> Expected = {-1};
    for (int32_t Member = 1; Member < 18; ++Member)
        Expected.push_back(Member);
    EXPECT_EQ(MemberDrives(Blocks[0].ParityData), Expected);
    EXPECT_EQ(MemberDrives(Blocks[0].ParityP), (std::vector<int32_t>{18}));
    EXPECT_EQ(MemberDrives(Blocks[0].ParityQ), (std::vector<int32_t>{19}));

    const TRaidInfo Healthy = Layout(rt6, rboLeftSynchronous, 4096, 20);
    // The same list now receives 3 healthy blocks. Sources or parity places left over from the
    // entries that were used before would make a reader rebuild data it can read.
    Raid->GetReadBlocks(Healthy, 0, 8 * 3, cSector, Blocks);
    ASSERT_EQ(Blocks.size(), 3u);
    for (const TRaidReadBlock& Block : Blocks) {
        EXPECT_GE(Block.DriveNumber, 0);
        EXPECT_TRUE(Block.ParityData.empty());
        EXPECT_TRUE(Block.ParityP.empty());
        EXPECT_TRUE(Block.ParityQ.empty());
        EXPECT_EQ(Block.DrivePosParityP, 0);
    }
    // An empty request must also clear the list, not leave the last answer in it.
    Raid->GetReadBlocks(Healthy, 0, 0, cSector, Blocks);
    EXPECT_TRUE(Blocks.empty());
}

TEST_F(RaidTest, EndOfMember)
{
    struct
    {
        const char* Name;
        TRaidInfo Info;
        int64_t Sector;
        int32_t Drive;
        // The start on the member, or -1 when the piece begins at or beyond the member's end. With
        // two members of one block, sector 16 is stripe 2 and would start at member sector 8,
        // exactly the size. A size of 0 means no known end, and sector 40 then maps to member
        // sector 16.
        int64_t StartingSector;
    } const Cases[] = {
        // RAID 0 of two 4096-byte members, 8 sectors a block.
        {"inside the member", Layout(rt0, rboNone, 4096, 2, 0, {}, 4096), 7, 0, 7},
        {"a piece that starts at the member's size lies beyond it", Layout(rt0, rboNone, 4096, 2, 0, {}, 4096), 16, 0,
         -1},
        {"far beyond", Layout(rt0, rboNone, 4096, 2, 0, {}, 4096), 32, 0, -1},
        {"on the second member", Layout(rt0, rboNone, 4096, 2, 0, {}, 4096), 40, 1, -1},
        {"a member of unknown size has no end", Layout(rt0, rboNone, 4096, 2, 0, {}, 0), 40, 1, 16},
        {"a missing RAID 0 member is tested too", Layout(rt0, rboNone, 4096, 2, 0, {1}, 4096), 24, -1, -1},
        {"a present RAID 5 member", Layout(rt5, rboLeftSynchronous, 4096, 3, 0, {}, 4096), 16, 2, -1},
        {"a missing RAID 5 member is not tested", Layout(rt5, rboLeftSynchronous, 4096, 3, 0, {2}, 4096), 16, -1, 8},
        {"RAID 10", Layout(rt10, rboNone, 4096, 4, 2, {}, 4096), 16, 0, -1},
        {"RAID 1E", Layout(rt1e, rboNear, 4096, 3, 0, {}, 4096), 24, 0, -1},
        {"a sector past the 64-bit byte range", Layout(rt0, rboNone, 4096, 2, 0, {}, 4096),
         std::numeric_limits<int64_t>::max() / 2, 1, -1},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TRaidReadBlocks Blocks = Raid->GetReadBlocks(Case.Info, Case.Sector, 1, cSector);
        ASSERT_EQ(Blocks.size(), 1u);
        EXPECT_EQ(Blocks[0].DriveNumber, Case.Drive);
        // A missing RAID 5 member keeps its start, as it is needed to read the same rows of the
        // other members for the rebuild. RAID 0 has nothing to rebuild from, so there the end
        // counts for a missing member as well.
        EXPECT_EQ(Blocks[0].StartingSector, Case.StartingSector);
        EXPECT_EQ(Blocks[0].SectorCount, 1);
    }
}

TEST_F(RaidTest, SpannedVolume)
{
    TRaidInfo Info = Layout(rtJbod, rboNone, 0, 3);
    // 100 sectors on drive 0, nothing on drive 1 and 50 on a missing member, 150 in all. The
    // member of size 0 takes up no array sectors and must not stop the walk.
    Info.Disks = {Member(0, 51200, 1024), Member(1, 0), Member(-1, 25600)};
    struct
    {
        int64_t Start, Count;
        // From 90, ten sectors remain on the first member and the other 20 start the third. From
        // 140 just 10 of the 20 asked for exist, and the list ends there without a block for the
        // rest.
        const char* Pieces; // drive@start+count
    } const Cases[] = {
        {90, 30, "0@90+10 -1@0+20"},
        {150, 1, ""},
        {140, 20, "-1@40+10"},
        {0, 150, "0@0+100 -1@0+50"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Start) + " for " + std::to_string(Case.Count));
        std::vector<std::string> Pieces;
        for (const TRaidReadBlock& Block : Raid->GetReadBlocks(Info, Case.Start, Case.Count, cSector)) {
            Pieces.push_back(std::to_string(Block.DriveNumber) + "@" + std::to_string(Block.StartingSector) + "+" +
                             std::to_string(Block.SectorCount));
            EXPECT_TRUE(Block.ParityData.empty());
        }
        EXPECT_EQ(Join(Pieces), Case.Pieces);
    }
    const TRaidReadBlocks First = Raid->GetReadBlocks(Info, 0, 1, cSector);
    ASSERT_EQ(First.size(), 1u);
    // The member's own offset is passed on separately and is not added to the starting sector.
    EXPECT_EQ(First[0].Offset, 1024);
}

TEST_F(RaidTest, MirrorReadsTheFirstPresentMember)
{
    const TRaidInfo Info = Layout(rt1, rboNone, 0, 3, 0, {0});
    TRaidInfo WithOffset = Info;
    WithOffset.Disks[1].Offset = 4096;
    // A mirror needs no splitting, so 77 sectors from 1000 stay one block at the same member
    // sector. Member 0 is missing, so the first present one is member 1, and DataBlockNumber says
    // which it was.
    const TRaidReadBlocks Blocks = Raid->GetReadBlocks(WithOffset, 1000, 77, cSector);
    ASSERT_EQ(Blocks.size(), 1u);
    EXPECT_EQ(Blocks[0].DataBlockNumber, 1);
    EXPECT_EQ(Blocks[0].DriveNumber, 1);
    EXPECT_EQ(Blocks[0].Offset, 4096);
    EXPECT_EQ(Blocks[0].StartingSector, 1000);
    EXPECT_EQ(Blocks[0].SectorCount, 77);

    // Unlike the striped levels, a mirror answers an empty request with one block of 0 sectors.
    // LackOfDataIsReportedPerRead relies on this difference: such a read does not count as lacking
    // data.
    const TRaidReadBlocks Empty = Raid->GetReadBlocks(Layout(rt1, rboNone, 0, 2), 5, 0, cSector);
    ASSERT_EQ(Empty.size(), 1u);
    EXPECT_EQ(Empty[0].SectorCount, 0);
    // With no member present there is no block at all, not one with a drive of -1.
    EXPECT_TRUE(Raid->GetReadBlocks(Layout(rt1, rboNone, 0, 2, 0, {0, 1}), 0, 8, cSector).empty());
    EXPECT_TRUE(Raid->GetReadBlocks(Layout(rt1, rboNone, 0, 0), 0, 8, cSector).empty());
}

TEST_F(RaidTest, MirrorGroupsFallBackToAPresentCopy)
{
    struct
    {
        const char* Name;
        TRaidInfo Info;
        int64_t Stripe;
        // The drive that serves the stripe. RAID 10 looks for another member in the same group, so
        // stripe 1 of pairs goes from member 2 to 3. RAID 01 looks at the same position of the
        // next copy set: in sets of 2, position 1 is on members 1, 3 and 5.
        int32_t Drive;
    } const Cases[] = {
        {"RAID 10: stripe 1 on the mirror of member 2", Layout(rt10, rboNone, 4096, 4, 2, {2}), 1, 3},
        {"RAID 10: both mirrors missing keeps the mirror's block", Layout(rt10, rboNone, 4096, 4, 2, {2, 3}), 1, -1},
        {"RAID 10: a three-way mirror with two missing reads the third", Layout(rt10, rboNone, 4096, 6, 3, {3, 4}), 1,
         5},
        {"RAID 10: a three-way mirror with the first missing", Layout(rt10, rboNone, 4096, 6, 3, {0}), 2, 1},
        {"RAID 01: the copy set's member", Layout(rt01, rboNone, 4096, 4, 2, {1}), 1, 3},
        {"RAID 01: three copy sets, two copies missing", Layout(rt01, rboNone, 4096, 6, 2, {1, 3}), 1, 5},
        {"RAID 01: no copy present", Layout(rt01, rboNone, 4096, 6, 2, {1, 3, 5}), 1, -1},
        {"RAID 1E near: the copy's member", Layout(rt1e, rboNear, 4096, 3, 0, {2}), 1, 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TRaidReadBlocks Blocks = Raid->GetReadBlocks(Case.Info, Case.Stripe * 8, 8, cSector);
        ASSERT_EQ(Blocks.size(), 1u);
        EXPECT_EQ(Blocks[0].DriveNumber, Case.Drive) << Describe(Blocks[0]);
        // Mirrors are read from a copy, so no parity sources may be listed even when no copy is
        // left.
        EXPECT_TRUE(Blocks[0].ParityData.empty());
    }
    // With every copy missing the block is the documented member's: RAID 10 takes the second
    // member of the group, RAID 01 the next copy set's.
    TRaidInfo Info = Layout(rt10, rboNone, 4096, 4, 2, {2, 3});
    // The drive number is -1 whichever member is chosen, so a distinctive offset shows whose block
    // came back.
    Info.Disks[3].Offset = 777;
    EXPECT_EQ(Raid->GetReadBlocks(Info, 8, 8, cSector)[0].Offset, 777);
    Info = Layout(rt01, rboNone, 4096, 6, 2, {1, 3, 5});
    Info.Disks[3].Offset = 555;
    EXPECT_EQ(Raid->GetReadBlocks(Info, 8, 8, cSector)[0].Offset, 555);
}

// md's far copies start after half of each member's whole blocks, so a member with an odd block
// count does not put its copies in the middle of a block.
TEST_F(RaidTest, FarCopiesStartAtHalfTheMembersBlocks)
{
    struct
    {
        int64_t MemberSize;
        // Half of the whole blocks, rounded down: 61 blocks give 30 and the 100 odd bytes do not
        // count. A member of a single block, or of unknown size, gives 0.
        int64_t CopyOffset;
    } const Cases[] = {
        {61 * 4096, 30 * 4096}, {60 * 4096, 30 * 4096}, {61 * 4096 + 100, 30 * 4096}, {1 * 4096, 0}, {0, 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE("member size " + std::to_string(Case.MemberSize));
        // Member 0 is missing, so the request for the first unit has to go to its copy on member
        // 1.
        TRaidInfo Info = Layout(rt1e, rboFar, 4096, 3, 0, {0}, Case.MemberSize);
        Info.Disks[1].Offset = 1048576;
        const TRaidReadBlocks Blocks = Raid->GetReadBlocks(Info, 3, 2, cSector);
        ASSERT_EQ(Blocks.size(), 1u);
        EXPECT_EQ(Blocks[0].DriveNumber, 1);
        // The place of the copies adds to the member's own offset of 1 MiB, and the sector stays
        // the one inside the unit.
        EXPECT_EQ(Blocks[0].Offset, 1048576 + Case.CopyOffset);
        EXPECT_EQ(Blocks[0].StartingSector, 3);
    }
}

TEST_F(RaidTest, ParitySourcesOfAMissingMember)
{
    struct
    {
        const char* Name;
        TRaidInfo Info;
        int64_t Stripe;
        // Member indexes of the parity of the row, with -1 for Q on levels with single parity.
        // They are given even when the sources are empty.
        int32_t ParityP, ParityQ;
        // The data members of the row in data order, with -1 for each missing one. The list is
        // empty when the row lost more than its parity can replace.
        std::vector<int32_t> Data;
        // The position of the wanted block in that list, not a member number: in RAID 50 member 4
        // is the second of its group's data, so it is 1.
        int32_t DataBlockNumber;
        // The parity members that can be read. A missing one is left out, so with P gone a RAID 6
        // row lists Q alone.
        std::vector<int32_t> P, Q;
    } const Cases[] = {
        {"RAID 5 of 3, member 1 missing",
         Layout(rt5, rboLeftSynchronous, 4096, 3, 0, {1}),
         1,
         2,
         -1,
         {0, -1},
         1,
         {2},
         {}},
        {"RAID 5 of 3, members 1 and 2 missing",
         Layout(rt5, rboLeftSynchronous, 4096, 3, 0, {1, 2}),
         1,
         2,
         -1,
         {},
         1,
         {},
         {}},
        {"RAID 4 with the parity first", Layout(rt4, rboLeftParity, 4096, 4, 0, {2}), 1, 0, -1, {1, -1, 3}, 1, {0}, {}},
        {"RAID 6, P and a data member missing",
         Layout(rt6, rboLeftSynchronous, 4096, 5, 0, {0, 3}),
         0,
         3,
         4,
         {-1, 1, 2},
         0,
         {},
         {4}},
        {"RAID 6, Q and a data member missing",
         Layout(rt6, rboLeftSynchronous, 4096, 5, 0, {0, 4}),
         0,
         3,
         4,
         {-1, 1, 2},
         0,
         {3},
         {}},
        {"RAID 6, two data members missing",
         Layout(rt6, rboLeftSynchronous, 4096, 5, 0, {0, 2}),
         0,
         3,
         4,
         {-1, 1, -1},
         0,
         {3},
         {4}},
        {"RAID 6, P, Q and a data member missing",
         Layout(rt6, rboLeftSynchronous, 4096, 5, 0, {0, 3, 4}),
         0,
         3,
         4,
         {},
         0,
         {},
         {}},
        {"RAID 5EE leaves the spare out",
         Layout(rt5ee, rboLeftSynchronous, 4096, 5, 0, {1, 3}),
         1,
         4,
         -1,
         {0, -1, 2},
         1,
         {4},
         {}},
        {"RAID 50 lists the group's members",
         Layout(rt50, rboLeftSynchronous, 4096, 6, 3, {4}),
         3,
         5,
         -1,
         {3, -1},
         1,
         {5},
         {}},
        {"RAID 50, a loss in another group does not count",
         Layout(rt50, rboLeftSynchronous, 4096, 6, 3, {0, 4}),
         3,
         5,
         -1,
         {3, -1},
         1,
         {5},
         {}},
        {"RAID 60 lists the group's members",
         Layout(rt60, rboLeftSynchronous, 4096, 8, 4, {4, 6}),
         2,
         6,
         7,
         {-1, 5},
         0,
         {},
         {7}},
    };
    // The spare of RAID 5EE is not part of the sum: in row 0 it is on member 3, whose loss leaves
    // the data block on member 1 recoverable.
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Starts 2 sectors into the unit and asks for 3, so a source that began at the unit's
        // start or took the whole unit would be noticed.
        const TRaidReadBlocks Blocks = Raid->GetReadBlocks(Case.Info, Case.Stripe * 8 + 2, 3, cSector);
        ASSERT_EQ(Blocks.size(), 1u);
        const TRaidReadBlock& Block = Blocks[0];
        EXPECT_EQ(Block.DriveNumber, -1);
        EXPECT_EQ(Block.DrivePosParityP, Case.ParityP);
        EXPECT_EQ(Block.DrivePosParityQ, Case.ParityQ);
        EXPECT_EQ(MemberDrives(Block.ParityData), Case.Data);
        EXPECT_EQ(Block.DataBlockNumber, Case.DataBlockNumber);
        EXPECT_EQ(MemberDrives(Block.ParityP), Case.P);
        EXPECT_EQ(MemberDrives(Block.ParityQ), Case.Q);
        for (const TRaidReadPiece& Piece : Block.ParityData) {
            // The bytes are combined one against one, so each source has to cover the same sectors
            // of its member as the missing block.
            EXPECT_EQ(Piece.StartingSector, Block.StartingSector);
            EXPECT_EQ(Piece.SectorCount, 3);
        }
    }
}

TEST_F(RaidTest, UnraidMapsTheWholeRequestToTheDataMember)
{
    TRaidInfo Info = Layout(rtUnraid, rboNone, 0, 4);
    Info.UnraidDiskNumber = 2;
    // 100 sectors. The end is tested for the start of a piece and not for its length, so the
    // request from 40 keeps its 1000 sectors while one that starts at 100 gets -1.
    Info.Disks[2].Size = 512 * 100;
    TRaidReadBlocks Blocks = Raid->GetReadBlocks(Info, 40, 1000, cSector);
    ASSERT_EQ(Blocks.size(), 1u);
    EXPECT_EQ(Blocks[0].DriveNumber, 2);
    EXPECT_EQ(Blocks[0].StartingSector, 40);
    EXPECT_EQ(Blocks[0].SectorCount, 1000);
    EXPECT_EQ(Raid->GetReadBlocks(Info, 100, 1, cSector)[0].StartingSector, -1);

    // Once the member is missing its size no longer matters, and the same start of 100 is kept for
    // the sources.
    Info.Disks[2].DriveNumber = -1;
    Blocks = Raid->GetReadBlocks(Info, 100, 8, cSector);
    ASSERT_EQ(Blocks.size(), 1u);
    EXPECT_EQ(Blocks[0].StartingSector, 100);
    // With single parity member 0 is the parity and members 1 to 3 are data, so data member 2 is
    // block 1 of the list.
    EXPECT_EQ(MemberDrives(Blocks[0].ParityData), (std::vector<int32_t>{1, -1, 3}));
    EXPECT_EQ(Blocks[0].DataBlockNumber, 1);
    EXPECT_EQ(MemberDrives(Blocks[0].ParityP), (std::vector<int32_t>{0}));
    EXPECT_EQ(Blocks[0].DrivePosParityQ, -1);

    // Dual parity takes members 0 and 1 as P and Q. The data list then begins with member 2, which
    // changes its block number from 1 to 0, and that number sets the weight in Q.
    Info.RaidType = rtUnraidDP;
    Blocks = Raid->GetReadBlocks(Info, 100, 8, cSector);
    ASSERT_EQ(Blocks.size(), 1u);
    EXPECT_EQ(MemberDrives(Blocks[0].ParityData), (std::vector<int32_t>{-1, 3}));
    EXPECT_EQ(Blocks[0].DataBlockNumber, 0);
    EXPECT_EQ(MemberDrives(Blocks[0].ParityQ), (std::vector<int32_t>{1}));
    EXPECT_EQ(Blocks[0].DrivePosParityQ, 1);
}

// ---------------------------------------------------------------------------------------------
// The state agrees with the map
// ---------------------------------------------------------------------------------------------

// Whether every stripe unit of the first N x N rows maps to a present member or to parity
// sources (the map empties the sources of a row that lost more than its parity can bear).
bool MapReadsEverything(const TRaidInfo& AInfo)
{
    const int64_t N = static_cast<int64_t>(AInfo.Disks.size());
    // A layout without a block size is counted in single sectors.
    const int64_t C = AInfo.BlockSize > 0 ? AInfo.BlockSize / cSector : 1;
    // A row holds at most N units, so N * N * N units cover at least N * N rows. That is enough
    // for each parity column to meet each group and row position.
    const int64_t Sectors = N * N * N * C;
    const TRaidReadBlocks Blocks = Raid->GetReadBlocks(AInfo, 0, Sectors, cSector);
    if (Blocks.empty())
        return false;
    int64_t Mapped = 0;
    for (const TRaidReadBlock& Block : Blocks) {
        // The pieces are summed because the map may end early: a shortened list would otherwise
        // pass as readable.
        Mapped += Block.SectorCount;
        // A missing block with no source in any of the three lists cannot be rebuilt. One that has
        // sources counts as readable without looking at bytes; the image tests below do that.
        if (!Raid->IsPresent(Block) && Block.ParityData.empty() && Block.ParityP.empty() && Block.ParityQ.empty())
            return false;
    }
    return Mapped == Sectors;
}

TEST_F(RaidTest, StatusAgreesWithTheMapForEveryMissingSet)
{
    // The levels for which the map can compute places. RAIDZ is absent since it maps to nothing.
    const TRaidType Types[] = {rt0,  rt1,  rt4,  rt5,  rt6,      rt1e,       rt5e,  rt5ee,
                               rt01, rt10, rt50, rt60, rtUnraid, rtUnraidDP, rtJbod};
    int64_t Layouts = 0;
    for (TRaidType Type : Types) {
        for (int32_t N = 3; N <= 8; ++N) {
            if (N < Raid->GetMinimumDisks(Type))
                continue;
            std::vector<TRaidBlockOrder> Orders;
            // The last argument puts rboNone into the set for levels without orders, so that these
            // get one round as well.
            const TRaidBlockOrders Set = Raid->GetBlockOrders(Type, rboNone, true);
            for (int32_t Order = 0; Order <= rboAreca; ++Order) {
                if (Set.Contains(static_cast<TRaidBlockOrder>(Order)))
                    Orders.push_back(static_cast<TRaidBlockOrder>(Order));
            }
            std::vector<int32_t> Widths = {N};
            if (Raid->HasDisksInGroup(Type)) {
                Widths.clear();
                for (int32_t Width : Raid->GetDisksInGroup(Type, N)) {
                    // For a member count that no width divides, the engine still offers one. Such
                    // an incomplete group has no full map, so it is skipped.
                    if (N % Width == 0)
                        Widths.push_back(Width);
                }
            }
            std::vector<int32_t> DataMembers = {0};
            if (Type == rtUnraid || Type == rtUnraidDP) {
                DataMembers.clear();
                // Members below 1, or 2 with dual parity, hold parity and cannot be the data
                // member.
                for (int32_t Data = Type == rtUnraid ? 1 : 2; Data < N; ++Data)
                    DataMembers.push_back(Data);
            }
            for (TRaidBlockOrder Order : Orders) {
                for (int32_t Width : Widths) {
                    for (int32_t Data : DataMembers) {
                        ++Layouts;
                        // Each bit of the mask takes one member away, from none to all of them.
                        // With 8 members this makes 256 sets per layout.
                        for (uint32_t Mask = 0; Mask < (1u << N); ++Mask) {
                            TRaidInfo Info = Layout(Type, Order, 4096, N, Width);
                            Info.UnraidDiskNumber = Data;
                            for (int32_t I = 0; I < N; ++I) {
                                if ((Mask >> I) & 1u)
                                    Info.Disks[static_cast<size_t>(I)].DriveNumber = -1;
                                // Members hold just the stripe units looked at.
                                if (Type == rtJbod)
                                    Info.Disks[static_cast<size_t>(I)].Size = int64_t(N) * N * 4096;
                                else if (Type == rt1 || Type == rtUnraid || Type == rtUnraidDP)
                                    Info.Disks[static_cast<size_t>(I)].Size = int64_t(N) * N * N * 4096;
                            }
                            const TRaidStatus Status = Raid->GetStatus(Info);
                            const bool Readable = MapReadsEverything(Info);
                            if (Mask == 0) {
                                EXPECT_EQ(Status, rsGood);
                                EXPECT_TRUE(Readable) << Raid->GetType(Type, false, false) << " of " << N;
                            } else if ((Status == rsRecoverable) != Readable) {
                                ADD_FAILURE() << Raid->GetType(Type, false, false) << " " << Raid->GetBlockOrder(Order)
                                              << " of " << N << " in groups of " << Width << ", data member " << Data
                                              << ", missing mask " << Mask << ": state " << Raid->GetStatus(Status)
                                              << ", map reads everything " << Readable;
                            }
                        }
                    }
                }
            }
        }
    }
    // Guards against the filters above: if they skipped nearly everything, the loops would pass
    // without having checked anything.
    EXPECT_GT(Layouts, 200);
}

// ---------------------------------------------------------------------------------------------
// Member images made at test time: placement against Linux md's formulas and the documented
// grids, and the rebuild of missing members from the parity sources the map lists
// ---------------------------------------------------------------------------------------------

// How the Q parity of a row weighs its data blocks: by position in the map's listing, by md's
// syndrome order (from the column after Q), or by column number (md's DDF layouts).
enum class TQWeights
{
    // The first data block of the listing has the exponent 0, the next one 1, and so on.
    Listing,
    Md,
    Ddf
};

// One array that the fixture maker can write, together with the layout by which the engine has to
// read it. The fields are set by name, and what a case leaves out keeps the default. The same
// cases serve the small labelled images and the splits of a disk image further down.
struct TImageCase
{
    const char* Name;
    // Tells the maker the family, the level and its layout: "md:5:2" is md's RAID 5 with layout
    // number 2, "grid:50:LS" a documented grid.
    const char* Mode; // of the fixture maker
    int32_t Members;
    TRaidType Type;
    TRaidBlockOrder Order = rboNone;
    int32_t Rows = 24; // blocks per member
    // 0 means that the level has no groups; the layout then gets the member count as its width.
    int32_t DisksInGroup = 0;
    int32_t Rotate = 0;
    int32_t RotateFirst = 0;
    bool GroupOffset = false;
    int32_t Data = 0; // Unraid data member
    TQWeights Weights = TQWeights::Listing;
    int32_t Offset = 0; // bytes before each member's data
    const char* Extra = "";
    // False for the RAID 1E cases with an odd number of rows, where the engine may count more than
    // the maker filled.
    bool ExactSize = true; // the engine's capacity is the image's
};

// gtest finds this by its name and signature and prints it for a failing parameter, instead of the
// raw bytes of the structure.
void PrintTo(const TImageCase& ACase, std::ostream* AStream)
{
    *AStream << ACase.Name << " (" << ACase.Mode << ")";
}

constexpr int32_t cImageBlock = 4096;

// The members of one array in memory, with index i for member i in the three lists.
struct TImages
{
    // The number of array sectors that carry labels, which the checks walk through.
    int64_t Sectors = 0;
    std::vector<TBytes> Files;
    std::vector<int64_t> Offsets;
    std::vector<int64_t> Sizes;
};

uint64_t CheckWord(uint64_t ASector)
{
    // The second word of a sector's label. It is not zero for sector 0, so a block of zeros cannot
    // pass for the array's first sector. The product wraps, which is well defined for unsigned
    // numbers.
    return ASector * 0x9E3779B97F4A7C15ull + 0x0123456789ABCDEFull;
}

bool ReadFile(const std::filesystem::path& APath, TBytes& AData)
{
    // False means that the file could not be opened. The iterators then take the whole file into
    // memory, which suits the small member images here.
    std::ifstream File(APath, std::ios::binary);
    if (!File)
        return false;
    AData.assign(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
    return true;
}

std::string MakeImages(const TImageCase& ACase, const std::filesystem::path& AFolder, TImages& AImages)
{
    // The options are added when a case sets them, so the maker's own defaults apply otherwise.
    // The paths are quoted for the shell and must not contain a single quote.
    std::ostringstream Command;
    Command << "'" << FindTool("python3") << "' '" << VELMORA_RAID_IMAGE_MAKER << "' '" << AFolder.string() << "' "
            << ACase.Name << " " << ACase.Mode << " -n " << ACase.Members << " -c " << cImageBlock << " --rows "
            << ACase.Rows;
    if (ACase.DisksInGroup > 0)
        Command << " --dig " << ACase.DisksInGroup;
    if (ACase.Rotate > 0)
        Command << " --rot " << ACase.Rotate << " --rotf " << ACase.RotateFirst;
    if (ACase.GroupOffset)
        Command << " --pgo";
    if (ACase.Data > 0)
        Command << " --data " << ACase.Data;
    if (ACase.Offset > 0)
        Command << " --offset " << ACase.Offset;
    Command << " " << ACase.Extra;
    // A nonzero status is returned as text with the whole command, so the failing step can be
    // repeated by hand.
    if (std::system(Command.str().c_str()) != 0)
        return "the fixture maker failed: " + Command.str();
    std::ifstream Manifest(AFolder / (std::string(ACase.Name) + ".txt"));
    std::string Word;
    // The manifest has one line with the word "sectors" and a count, and one line for each member:
    // a word, the index, the file, the offset and the size.
    while (Manifest >> Word) {
        if (Word == "sectors") {
            Manifest >> AImages.Sectors;
            continue;
        }
        int32_t Index = 0;
        std::string File;
        int64_t Offset = 0, Size = 0;
        Manifest >> Index >> File >> Offset >> Size;
        // The entry is added before the file is looked at, so a member without a file, written as
        // "-", keeps its place with empty contents.
        AImages.Files.emplace_back();
        if (File != "-" && !ReadFile(AFolder / File, AImages.Files.back()))
            return "cannot read " + File;
        AImages.Offsets.push_back(Offset);
        AImages.Sizes.push_back(Size);
    }
    // Catches a manifest that is missing or cut short; without it the checks would loop over
    // nothing and pass.
    if (AImages.Sectors <= 0 || AImages.Files.size() != static_cast<size_t>(ACase.Members))
        return "the manifest does not describe the array";
    return {};
}

TRaidInfo ImageLayout(const TImageCase& ACase, const TImages& AImages)
{
    // Puts the case's geometry together with the sizes and offsets from the manifest. Member i is
    // drive i, which TImageCheck uses as an index into the files.
    TRaidInfo Info;
    Raid->ClearInfo(Info);
    Info.RaidType = ACase.Type;
    Info.BlockOrder = ACase.Order;
    Info.BlockSize = cImageBlock;
    Info.DisksInGroup = ACase.DisksInGroup > 0 ? ACase.DisksInGroup : ACase.Members;
    Info.RotateParity = ACase.Rotate;
    Info.RotateFirstParity = ACase.RotateFirst;
    Info.ParityGroupOffset = ACase.GroupOffset;
    Info.UnraidDiskNumber = ACase.Data;
    for (int32_t I = 0; I < ACase.Members; ++I)
        Info.Disks.push_back(Member(I, AImages.Sizes[static_cast<size_t>(I)], AImages.Offsets[static_cast<size_t>(I)]));
    return Info;
}

// GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1, as RAID 6 Q parity uses it.
struct TGalois
{
    // Twice as long as the 255 powers, so that the sum of two logarithms, at most 508, can be used
    // as an index without a remainder.
    uint8_t Exp[512] = {};
    uint8_t Log[256] = {};
    // Walks through the powers of 2: doubling is a shift, and when bit 8 appears the polynomial
    // 0x11D is subtracted by XOR. From 0x80 the next power is 0x100 ^ 0x11D = 0x1D. The field has
    // 255 nonzero elements, so the table repeats from index 255.
    TGalois()
    {
        uint32_t Value = 1;
        for (int I = 0; I < 255; ++I) {
            Exp[I] = Exp[I + 255] = static_cast<uint8_t>(Value);
            Log[Value] = static_cast<uint8_t>(I);
            Value <<= 1;
            if (Value & 0x100)
                Value ^= 0x11D;
        }
    }
    // Zero has no logarithm, so it is handled apart. Otherwise logarithms add: 0x80 * 2 is 7 + 1 =
    // 8, and Exp[8] is 0x1D.
    uint8_t Mul(uint8_t A, uint8_t B) const { return (A == 0 || B == 0) ? 0 : Exp[Log[A] + Log[B]]; }
    // Adding 255 keeps the index from going below 0 when the divisor has the larger logarithm. B
    // must not be 0.
    uint8_t Div(uint8_t A, uint8_t B) const { return A == 0 ? 0 : Exp[Log[A] + 255 - Log[B]]; }
    // The weight of the data block with this exponent in Q; the powers repeat after 255. The
    // exponent must not be negative.
    uint8_t Power(int32_t AExponent) const { return Exp[AExponent % 255]; }
};
// A field of the tests' own, so the rebuild here does not lean on the engine's GaloisMult and
// GaloisDiv.
const TGalois Galois;

// Checks the map against real member bytes without the engine's read path: it takes the pieces
// that GetReadBlocks names straight from the images. It keeps references, so the case, the images
// and the layout have to outlive it.
class TImageCheck
{
public:
    TImageCheck(const TImageCase& ACase, const TImages& AImages, const TRaidInfo& AInfo)
        : FCase(ACase), FImages(AImages), FInfo(AInfo)
    {}

    // Maps the whole array in requests of ARequest sectors and checks every sector: a present
    // member's piece must hold the sector's label; a missing member's piece, rebuilt from the
    // sources the map lists, must equal the missing member's own bytes and hold the labels.
    std::string Check(int64_t ARequest) const
    {
        // One list for all requests, which also exercises its reuse.
        TRaidReadBlocks Blocks;
        for (int64_t First = 0; First < FImages.Sectors; First += ARequest) {
            const int64_t Count = std::min(ARequest, FImages.Sectors - First);
            Raid->GetReadBlocks(FInfo, First, Count, cSector, Blocks);
            int64_t Current = First;
            for (const TRaidReadBlock& Block : Blocks) {
                const std::string Where = "sector " + std::to_string(Current) + ", " + Describe(Block) + ": ";
                // The missing members of these tests keep their numbers and are hidden by the
                // presence test. Their bytes can therefore still be looked up here and serve as
                // the truth for the rebuild.
                const uint8_t* Own = Piece(Block.DriveNumber, Block.Offset, Block.StartingSector, Block.SectorCount);
                if (Own == nullptr)
                    return Where + "the piece is not on the member";
                const uint8_t* Data = Own;
                TBytes Rebuilt;
                if (!Raid->IsPresent(Block)) {
                    std::string Error = Rebuild(Block, Rebuilt);
                    if (!Error.empty())
                        return Where + Error;
                    // Compares with the member's bytes before the labels are looked at, so a wrong
                    // rebuild is told apart from a block mapped to a wrong place.
                    if (!std::equal(Rebuilt.begin(), Rebuilt.end(), Own))
                        return Where + "the rebuilt piece differs from the missing member's";
                    Data = Rebuilt.data();
                }
                for (int64_t J = 0; J < Block.SectorCount; ++J) {
                    const uint8_t* Sector = Data + J * cSector;
                    const uint64_t Expected = static_cast<uint64_t>(Current + J);
                    // The first 8 bytes of a sector are its array number and the next 8 the check
                    // word. Both must fit the array sector that the walk has reached, so pieces in
                    // a wrong order fail too.
                    if (GetUIntFromBytes(Sector, cSector, 0, 8) != Expected ||
                        GetUIntFromBytes(Sector, cSector, 8, 8) != CheckWord(Expected))
                        return Where + "sector " + std::to_string(Current + J) + " holds another label";
                }
                Current += Block.SectorCount;
            }
            // The pieces must cover the request exactly, with none missing and none beyond its
            // end.
            if (Current != First + Count)
                return "the request from " + std::to_string(First) + " maps " + std::to_string(Current - First) +
                       " of " + std::to_string(Count) + " sectors";
        }
        return {};
    }

private:
    const uint8_t* Piece(int32_t AMember, int64_t AOffset, int64_t AStartingSector, int64_t ASectorCount) const
    {
        // Null stands for a place outside the member: an unknown number, a start of -1, or a range
        // that leaves the file. The callers turn it into an error text.
        if (AMember < 0 || AMember >= FCase.Members || AStartingSector < 0)
            return nullptr;
        const TBytes& File = FImages.Files[static_cast<size_t>(AMember)];
        const int64_t Begin = AOffset + AStartingSector * cSector;
        if (Begin < 0 || Begin + ASectorCount * cSector > static_cast<int64_t>(File.size()))
            return nullptr;
        return File.data() + Begin;
    }

    const uint8_t* Piece(const TRaidReadPiece& APiece) const
    {
        return Piece(APiece.DriveNumber, APiece.Offset, APiece.StartingSector, APiece.SectorCount);
    }

    // The exponent of the Q weight of a data piece.
    int32_t Weight(const TRaidReadBlock& ABlock, size_t APosition) const
    {
        // Leaves before the divisions below, so the levels with single parity, which have no Q
        // position, do not get there.
        if (FCase.Weights == TQWeights::Listing)
            return static_cast<int32_t>(APosition);
        const int32_t Width = FInfo.RaidType == rt60 ? FInfo.DisksInGroup : FCase.Members;
        // The first member of the group. With width 4 and Q on member 7 it is (7 / 4) * 4 = 4, and
        // member 5 then is column 1.
        const int32_t Base = (ABlock.DrivePosParityQ / Width) * Width;
        const int32_t Column = ABlock.ParityData[APosition].DriveNumber - Base;
        if (FCase.Weights == TQWeights::Ddf)
            return Column;
        const int32_t P = ABlock.DrivePosParityP - Base;
        const int32_t Q = ABlock.DrivePosParityQ - Base;
        // Counts the data columns from the one after Q up to the wanted one, passing over P and Q.
        // With 5 members, P in 3 and Q in 4, column 2 comes after 0 and 1 and has the exponent 2.
        // With P in 0 and Q in 1 the same column is the first and has 0. The walk ends because
        // Column lies inside the group.
        int32_t Slot = 0;
        for (int32_t Walk = (Q + 1) % Width; Walk != Column; Walk = (Walk + 1) % Width)
            Slot += (Walk != P && Walk != Q) ? 1 : 0;
        return Slot;
    }

    std::string Rebuild(const TRaidReadBlock& ABlock, TBytes& AResult) const
    {
        const size_t Size = static_cast<size_t>(ABlock.SectorCount * cSector);
        // Positions in the data list, not member numbers, since the weights and the wanted block
        // are given by position.
        std::vector<size_t> Lost;
        for (size_t I = 0; I < ABlock.ParityData.size(); ++I) {
            if (!Raid->IsPresent(ABlock.ParityData[I]))
                Lost.push_back(I);
        }
        const size_t X = static_cast<size_t>(ABlock.DataBlockNumber);
        // The wanted block itself has to be among the lost ones. If it is not, the map's list and
        // its block number contradict each other.
        if (ABlock.ParityData.empty() || X >= ABlock.ParityData.size() || Lost.empty() || Lost[0] > X ||
            std::find(Lost.begin(), Lost.end(), X) == Lost.end())
            return "the sources do not list the missing piece";
        // Pxy: P and the present data; Qxy: Q and the weighted present data.
        TBytes Pxy(Size, 0), Qxy(Size, 0);
        // Collects both sums in one pass. Q's sum is needed just for some of the cases below, but
        // costs little on images of this size.
        for (size_t I = 0; I < ABlock.ParityData.size(); ++I) {
            if (std::find(Lost.begin(), Lost.end(), I) != Lost.end())
                continue;
            const uint8_t* Data = Piece(ABlock.ParityData[I]);
            if (Data == nullptr)
                return "a source lies outside its member";
            const uint8_t Coefficient = Galois.Power(Weight(ABlock, I));
            for (size_t J = 0; J < Size; ++J) {
                Pxy[J] ^= Data[J];
                Qxy[J] ^= Galois.Mul(Coefficient, Data[J]);
            }
        }
        // An empty list means that this parity is missing or that the level has none.
        const uint8_t* P = ABlock.ParityP.empty() ? nullptr : Piece(ABlock.ParityP.front());
        const uint8_t* Q = ABlock.ParityQ.empty() ? nullptr : Piece(ABlock.ParityQ.front());
        AResult.assign(Size, 0);
        const uint8_t Gx = Galois.Power(Weight(ABlock, X));
        // One block lost and P at hand: P is the XOR of the data, so what remains after the
        // present blocks are taken out is the lost one.
        if (Lost.size() == 1 && P != nullptr) {
            for (size_t J = 0; J < Size; ++J)
                AResult[J] = Pxy[J] ^ P[J];
        } else if (Lost.size() == 1 && Q != nullptr) {
            // Without P, Q gives the lost block times its weight, and dividing by the weight frees
            // it.
            for (size_t J = 0; J < Size; ++J)
                AResult[J] = Galois.Div(Qxy[J] ^ Q[J], Gx);
        } else if (Lost.size() == 2 && P != nullptr && Q != nullptr) {
            const size_t Y = Lost[0] == X ? Lost[1] : Lost[0];
            const uint8_t Gy = Galois.Power(Weight(ABlock, Y));
            // Dx ^ Dy = P ^ Pxy and Gx Dx ^ Gy Dy = Q ^ Qxy.
            for (size_t J = 0; J < Size; ++J) {
                const uint8_t Sum = Pxy[J] ^ P[J];
                // From the two equations above, Dy = Sum ^ Dx, which leaves (Gx ^ Gy) Dx = Q ^ Qxy
                // ^ Gy Sum. The divisor is not zero because two blocks of a row have different
                // weights.
                AResult[J] = Galois.Div(Qxy[J] ^ Q[J] ^ Galois.Mul(Gy, Sum), Gx ^ Gy);
            }
        } else {
            return "the sources cannot rebuild the piece (" + std::to_string(Lost.size()) + " lost)";
        }
        return {};
    }

    const TImageCase& FCase;
    const TImages& FImages;
    const TRaidInfo& FInfo;
};

// Adds the parameter to the layout fixture, whose 64 drive entries make the members 0, 1, ...
// present without any drive being opened.
class RaidImageTest : public RaidTest, public ::testing::WithParamInterface<TImageCase>
{};

// Sets of missing members to try on a layout: every member alone, every pair, and for groups
// one and two members of every group.
std::vector<std::set<int32_t>> MissingSets(const TImageCase& ACase)
{
    std::vector<std::set<int32_t>> Result;
    // Neither level has redundancy, so there is no loss it could be tried on.
    if (ACase.Type == rt0 || ACase.Type == rtJbod)
        return Result;
    for (int32_t A = 0; A < ACase.Members; ++A) {
        Result.push_back({A});
        for (int32_t B = A + 1; B < ACase.Members; ++B)
            Result.push_back({A, B});
    }
    if (ACase.DisksInGroup > 0) {
        // Spreads the losses over the groups. For 6 members in groups of 3 and Pick 2, One is {2,
        // 5}, a loss that RAID 50 bears, and Two is {0, 2, 3, 5}, two in each group, for the
        // dual-parity levels.
        for (int32_t Pick = 0; Pick < ACase.DisksInGroup; ++Pick) {
            std::set<int32_t> One, Two;
            for (int32_t First = 0; First < ACase.Members; First += ACase.DisksInGroup) {
                One.insert(First + Pick);
                Two.insert(First + Pick);
                Two.insert(First + (Pick + 1) % ACase.DisksInGroup);
            }
            Result.push_back(One);
            Result.push_back(Two);
        }
    }
    return Result;
}

TEST_P(RaidImageTest, MapsEverySectorAndRebuildsMissingMembers)
{
    VELMORA_NEED_TOOL("python3");
    const TImageCase& Case = GetParam();
    const std::filesystem::path Folder = BuildDir() / "test-fixtures" / "raid-md" / Case.Name;
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
    std::filesystem::create_directories(Folder);
    TImages Images;
    const std::string Error = MakeImages(Case, Folder, Images);
    // The images are in memory by now. Removing the folder before the assertion leaves nothing
    // behind when the maker failed.
    std::filesystem::remove_all(Folder, Ignored);
    ASSERT_EQ(Error, "");

    const TRaidInfo Info = ImageLayout(Case, Images);
    if (Case.ExactSize)
        EXPECT_EQ(Raid->GetSize(Info), Images.Sectors * cSector);
    else
        EXPECT_GE(Raid->GetSize(Info), Images.Sectors * cSector);
    EXPECT_EQ(Raid->GetStatus(Info), rsGood);
    const TImageCheck Check(Case, Images, Info);
    // The whole array in one request, then in steps of 13 sectors. The units have 8 sectors, so
    // these requests begin and end at changing places inside a unit and often cross its end.
    EXPECT_EQ(Check.Check(Images.Sectors), "");
    EXPECT_EQ(Check.Check(13), "") << "in requests of 13 sectors";

    int32_t Recoverable = 0;
    for (const std::set<int32_t>& Missing : MissingSets(Case)) {
        // Hides the members by number instead of setting -1, so that TImageCheck can still find
        // their bytes.
        Raid->SetIsWrongNumber([&Missing](int32_t ADrive) { return ADrive < 0 || Missing.count(ADrive) != 0; });
        // The sets include losses that the level cannot bear; those are passed over, as the map
        // lists no sources for them.
        if (Raid->GetStatus(Info) != rsRecoverable)
            continue;
        ++Recoverable;
        std::vector<std::string> Names;
        for (int32_t Member : Missing)
            Names.push_back(std::to_string(Member));
        EXPECT_EQ(Check.Check(Images.Sectors), "") << "members " << Join(Names, ", ") << " missing";
    }
    // The installed test refers to a set that ended with the loop, so it has to be replaced before
    // presence is asked again.
    Raid->SetIsWrongNumber(nullptr);
    if (!MissingSets(Case).empty()) {
        // A level with redundancy has to bear the loss of each single member, so fewer recoverable
        // sets than members would mean that the state is wrong.
        EXPECT_GE(Recoverable, Case.Members);
    }
}

// The names also become folder, manifest and test names, so they have to be unique and made of
// letters, digits and underscores. Several members per layout show errors that a single width
// hides, such as a rotation that happens to fit 5 members but not 6.
const TImageCase cImageCases[] = {
    // Linux md RAID 5 layouts 0 to 5, and the layouts that are RAID 4 in the engine's terms.
    {.Name = "md5_la_5", .Mode = "md:5:0", .Members = 5, .Type = rt5, .Order = rboLeftAsynchronous},
    {.Name = "md5_ra_5", .Mode = "md:5:1", .Members = 5, .Type = rt5, .Order = rboRightAsynchronous},
    {.Name = "md5_ls_5", .Mode = "md:5:2", .Members = 5, .Type = rt5, .Order = rboLeftSynchronous, .Offset = 8192},
    {.Name = "md5_rs_5", .Mode = "md:5:3", .Members = 5, .Type = rt5, .Order = rboRightSynchronous},
    {.Name = "md5_p0_5", .Mode = "md:5:4", .Members = 5, .Type = rt4, .Order = rboLeftParity},
    {.Name = "md5_pn_5", .Mode = "md:5:5", .Members = 5, .Type = rt4, .Order = rboRightParity},
    {.Name = "md5_la_6", .Mode = "md:5:0", .Members = 6, .Type = rt5, .Order = rboLeftAsynchronous},
    {.Name = "md5_ra_6", .Mode = "md:5:1", .Members = 6, .Type = rt5, .Order = rboRightAsynchronous},
    {.Name = "md5_ls_6", .Mode = "md:5:2", .Members = 6, .Type = rt5, .Order = rboLeftSynchronous},
    {.Name = "md5_rs_6", .Mode = "md:5:3", .Members = 6, .Type = rt5, .Order = rboRightSynchronous},
    {.Name = "md5_p0_6", .Mode = "md:5:4", .Members = 6, .Type = rt4, .Order = rboLeftParity},
    {.Name = "md5_pn_6", .Mode = "md:5:5", .Members = 6, .Type = rt4, .Order = rboRightParity},
    {.Name = "md4_4", .Mode = "md:4:0", .Members = 4, .Type = rt4, .Order = rboRightParity},
    // Linux md RAID 6 layouts as the md reader names them; Q in md's syndrome order.
    {.Name = "md6_0_5",
     .Mode = "md:6:0",
     .Members = 5,
     .Type = rt6,
     .Order = rboLeftAsynchronousP_Q,
     .Weights = TQWeights::Md},
    {.Name = "md6_1_5",
     .Mode = "md:6:1",
     .Members = 5,
     .Type = rt6,
     .Order = rboRightAsynchronous,
     .Weights = TQWeights::Md},
    {.Name = "md6_2_5",
     .Mode = "md:6:2",
     .Members = 5,
     .Type = rt6,
     .Order = rboLeftSynchronousP_Q,
     .Weights = TQWeights::Md},
    {.Name = "md6_3_5",
     .Mode = "md:6:3",
     .Members = 5,
     .Type = rt6,
     .Order = rboRightSynchronous,
     .Weights = TQWeights::Md},
    {.Name = "md6_8_5",
     .Mode = "md:6:8",
     .Members = 5,
     .Type = rt6,
     .Order = rboRightAsynchronous,
     .Weights = TQWeights::Ddf},
    {.Name = "md6_9_5",
     .Mode = "md:6:9",
     .Members = 5,
     .Type = rt6,
     .Order = rboLeftAsynchronous,
     .Weights = TQWeights::Ddf},
    {.Name = "md6_10_5",
     .Mode = "md:6:10",
     .Members = 5,
     .Type = rt6,
     .Order = rboLeftSynchronousQP,
     .Weights = TQWeights::Ddf},
    {.Name = "md6_16_5",
     .Mode = "md:6:16",
     .Members = 5,
     .Type = rt6,
     .Order = rboLeftAsynchronous_QRight,
     .Weights = TQWeights::Md},
    {.Name = "md6_17_5",
     .Mode = "md:6:17",
     .Members = 5,
     .Type = rt6,
     .Order = rboRightAsynchronous_QRight,
     .Weights = TQWeights::Md},
    {.Name = "md6_18_5",
     .Mode = "md:6:18",
     .Members = 5,
     .Type = rt6,
     .Order = rboLeftSynchronous_QRight,
     .Weights = TQWeights::Md},
    {.Name = "md6_19_5",
     .Mode = "md:6:19",
     .Members = 5,
     .Type = rt6,
     .Order = rboRightSynchronous_QRight,
     .Weights = TQWeights::Md},
    {.Name = "md6_20_5",
     .Mode = "md:6:20",
     .Members = 5,
     .Type = rt6,
     .Order = rboPLeft_QRight,
     .Weights = TQWeights::Md},
    {.Name = "md6_0_6",
     .Mode = "md:6:0",
     .Members = 6,
     .Type = rt6,
     .Order = rboLeftAsynchronousP_Q,
     .Weights = TQWeights::Md},
    {.Name = "md6_1_6",
     .Mode = "md:6:1",
     .Members = 6,
     .Type = rt6,
     .Order = rboRightAsynchronous,
     .Weights = TQWeights::Md},
    {.Name = "md6_2_6",
     .Mode = "md:6:2",
     .Members = 6,
     .Type = rt6,
     .Order = rboLeftSynchronousP_Q,
     .Weights = TQWeights::Md,
     .Offset = 4096},
    {.Name = "md6_3_6",
     .Mode = "md:6:3",
     .Members = 6,
     .Type = rt6,
     .Order = rboRightSynchronous,
     .Weights = TQWeights::Md},
    {.Name = "md6_8_6",
     .Mode = "md:6:8",
     .Members = 6,
     .Type = rt6,
     .Order = rboRightAsynchronous,
     .Weights = TQWeights::Ddf},
    {.Name = "md6_9_6",
     .Mode = "md:6:9",
     .Members = 6,
     .Type = rt6,
     .Order = rboLeftAsynchronous,
     .Weights = TQWeights::Ddf},
    {.Name = "md6_10_6",
     .Mode = "md:6:10",
     .Members = 6,
     .Type = rt6,
     .Order = rboLeftSynchronousQP,
     .Weights = TQWeights::Ddf},
    {.Name = "md6_16_6",
     .Mode = "md:6:16",
     .Members = 6,
     .Type = rt6,
     .Order = rboLeftAsynchronous_QRight,
     .Weights = TQWeights::Md},
    {.Name = "md6_17_6",
     .Mode = "md:6:17",
     .Members = 6,
     .Type = rt6,
     .Order = rboRightAsynchronous_QRight,
     .Weights = TQWeights::Md},
    {.Name = "md6_18_6",
     .Mode = "md:6:18",
     .Members = 6,
     .Type = rt6,
     .Order = rboLeftSynchronous_QRight,
     .Weights = TQWeights::Md},
    {.Name = "md6_19_6",
     .Mode = "md:6:19",
     .Members = 6,
     .Type = rt6,
     .Order = rboRightSynchronous_QRight,
     .Weights = TQWeights::Md},
    {.Name = "md6_20_6",
     .Mode = "md:6:20",
     .Members = 6,
     .Type = rt6,
     .Order = rboPLeft_QRight,
     .Weights = TQWeights::Md},
    // Linux md RAID 10 with two copies: near on 4 members is RAID 10, otherwise RAID 1E.
    {.Name = "md10_n2_4", .Mode = "md:10:n2", .Members = 4, .Type = rt10, .DisksInGroup = 2},
    {.Name = "md10_n2_3", .Mode = "md:10:n2", .Members = 3, .Type = rt1e, .Order = rboNear},
    {.Name = "md10_n2_6", .Mode = "md:10:n2", .Members = 6, .Type = rt1e, .Order = rboNear, .Offset = 4096},
    {.Name = "md10_f2_3_even", .Mode = "md:10:f2", .Members = 3, .Type = rt1e, .Order = rboFar},
    {.Name = "md10_f2_3_odd",
     .Mode = "md:10:f2",
     .Members = 3,
     .Type = rt1e,
     .Order = rboFar,
     .Rows = 25,
     .ExactSize = false},
    {.Name = "md10_f2_4_odd",
     .Mode = "md:10:f2",
     .Members = 4,
     .Type = rt1e,
     .Order = rboFar,
     .Rows = 61,
     .Offset = 8192,
     .ExactSize = false},
    {.Name = "md10_o2_3", .Mode = "md:10:o2", .Members = 3, .Type = rt1e, .Order = rboInterleaved},
    {.Name = "md10_o2_4", .Mode = "md:10:o2", .Members = 4, .Type = rt1e, .Order = rboInterleaved},
    {.Name = "md10_o2_5_odd",
     .Mode = "md:10:o2",
     .Members = 5,
     .Type = rt1e,
     .Order = rboInterleaved,
     .Rows = 25,
     .ExactSize = false},
    // Linux md RAID 0, RAID 1 and linear.
    {.Name = "md0_3", .Mode = "md:0:0", .Members = 3, .Type = rt0},
    {.Name = "md1_3", .Mode = "md:1:0", .Members = 3, .Type = rt1},
    {.Name = "mdlinear_2", .Mode = "md:-1:0", .Members = 2, .Type = rtJbod},
    // The documented grids.
    {.Name = "grid5_ls_rot16",
     .Mode = "grid:5:LS",
     .Members = 4,
     .Type = rt5,
     .Order = rboLeftSynchronous,
     .Rows = 48,
     .Rotate = 16},
    {.Name = "grid5_ra_rot2_1",
     .Mode = "grid:5:RA",
     .Members = 5,
     .Type = rt5,
     .Order = rboRightAsynchronous,
     .Rotate = 2,
     .RotateFirst = 1},
    {.Name = "grid5_hp", .Mode = "grid:5:HP", .Members = 5, .Type = rt5, .Order = rboHP},
    {.Name = "grid5e_ls_4", .Mode = "grid:5e:LS", .Members = 4, .Type = rt5e, .Order = rboLeftSynchronous, .Rows = 27},
    {.Name = "grid5e_ra_5", .Mode = "grid:5e:RA", .Members = 5, .Type = rt5e, .Order = rboRightAsynchronous},
    {.Name = "grid5e_rs_rot2_5",
     .Mode = "grid:5e:RS",
     .Members = 5,
     .Type = rt5e,
     .Order = rboRightSynchronous,
     .Rotate = 2},
    {.Name = "grid5ee_ls_5", .Mode = "grid:5ee:LS", .Members = 5, .Type = rt5ee, .Order = rboLeftSynchronous},
    {.Name = "grid5ee_ra_5", .Mode = "grid:5ee:RA", .Members = 5, .Type = rt5ee, .Order = rboRightAsynchronous},
    {.Name = "grid5ee_la_6", .Mode = "grid:5ee:LA", .Members = 6, .Type = rt5ee, .Order = rboLeftAsynchronous},
    {.Name = "grid5ee_rs_6", .Mode = "grid:5ee:RS", .Members = 6, .Type = rt5ee, .Order = rboRightSynchronous},
    {.Name = "grid6_hp_5", .Mode = "grid:6:HP", .Members = 5, .Type = rt6, .Order = rboHP},
    {.Name = "grid6_areca_5", .Mode = "grid:6:ARECA", .Members = 5, .Type = rt6, .Order = rboAreca},
    {.Name = "grid6_areca_6", .Mode = "grid:6:ARECA", .Members = 6, .Type = rt6, .Order = rboAreca, .Rotate = 3},
    {.Name = "grid6_lsqp_6", .Mode = "grid:6:LSQP", .Members = 6, .Type = rt6, .Order = rboLeftSynchronousQP},
    {.Name = "grid6_raqp_6", .Mode = "grid:6:RAQP", .Members = 6, .Type = rt6, .Order = rboRightAsynchronousQP},
    {.Name = "grid6_lsqr_6", .Mode = "grid:6:LSQR", .Members = 6, .Type = rt6, .Order = rboLeftSynchronous_QRight},
    {.Name = "grid50_ls_6",
     .Mode = "grid:50:LS",
     .Members = 6,
     .Type = rt50,
     .Order = rboLeftSynchronous,
     .DisksInGroup = 3},
    {.Name = "grid50_ls_6_pgo",
     .Mode = "grid:50:LS",
     .Members = 6,
     .Type = rt50,
     .Order = rboLeftSynchronous,
     .DisksInGroup = 3,
     .GroupOffset = true},
    {.Name = "grid50_ra_9_pgo",
     .Mode = "grid:50:RA",
     .Members = 9,
     .Type = rt50,
     .Order = rboRightAsynchronous,
     .DisksInGroup = 3,
     .GroupOffset = true},
    {.Name = "grid50_hp_8_rot",
     .Mode = "grid:50:HP",
     .Members = 8,
     .Type = rt50,
     .Order = rboHP,
     .DisksInGroup = 4,
     .Rotate = 2,
     .GroupOffset = true},
    {.Name = "grid60_ls_8",
     .Mode = "grid:60:LS",
     .Members = 8,
     .Type = rt60,
     .Order = rboLeftSynchronous,
     .DisksInGroup = 4},
    {.Name = "grid60_ls_8_pgo",
     .Mode = "grid:60:LS",
     .Members = 8,
     .Type = rt60,
     .Order = rboLeftSynchronous,
     .DisksInGroup = 4,
     .GroupOffset = true},
    {.Name = "grid60_laqp_8_pgo",
     .Mode = "grid:60:LAQP",
     .Members = 8,
     .Type = rt60,
     .Order = rboLeftAsynchronousQP,
     .DisksInGroup = 4,
     .GroupOffset = true},
    {.Name = "grid60_rs_10",
     .Mode = "grid:60:RS",
     .Members = 10,
     .Type = rt60,
     .Order = rboRightSynchronous,
     .DisksInGroup = 5},
    {.Name = "grid60_hp_8", .Mode = "grid:60:HP", .Members = 8, .Type = rt60, .Order = rboHP, .DisksInGroup = 4},
    {.Name = "grid1e_near_5", .Mode = "grid:1e:near", .Members = 5, .Type = rt1e, .Order = rboNear},
    {.Name = "grid01_2x2", .Mode = "grid:01:x", .Members = 4, .Type = rt01, .DisksInGroup = 2},
    {.Name = "grid01_3x2", .Mode = "grid:01:x", .Members = 6, .Type = rt01, .DisksInGroup = 2},
    {.Name = "grid01_2x3", .Mode = "grid:01:x", .Members = 6, .Type = rt01, .DisksInGroup = 3},
    {.Name = "grid10_2x2", .Mode = "grid:10:x", .Members = 4, .Type = rt10, .DisksInGroup = 2},
    {.Name = "grid10_2x3", .Mode = "grid:10:x", .Members = 6, .Type = rt10, .DisksInGroup = 3},
    {.Name = "gridjbod", .Mode = "grid:jbod:x", .Members = 3, .Type = rtJbod, .Extra = "--sizes 64,0,40"},
    {.Name = "gridunraid", .Mode = "grid:unraid:x", .Members = 4, .Type = rtUnraid, .Rows = 8, .Data = 2},
    {.Name = "gridunraiddp", .Mode = "grid:unraiddp:x", .Members = 5, .Type = rtUnraidDP, .Rows = 8, .Data = 3},
};

INSTANTIATE_TEST_SUITE_P(Images, RaidImageTest, ::testing::ValuesIn(cImageCases),
                         [](const ::testing::TestParamInfo<TImageCase>& AInfo) { return AInfo.param.Name; });

// ---------------------------------------------------------------------------------------------
// Array reads over the member sets of a real disk image
// ---------------------------------------------------------------------------------------------

constexpr int32_t cSplitBlock = 65536;
// In 512-byte sectors this is 2048, the length of the large requests below.
constexpr int64_t cMiB = 1048576;

// Wraps a path for the shell. It does not escape, so the path must not contain a single quote.
std::string Quoted(const std::filesystem::path& APath)
{
    return "'" + APath.string() + "'";
}

// The member files of an image split by the fixture maker, added to the drive list as drives 0,
// 1, ... in member order.
struct TSplit
{
    int64_t Sectors = 0; // the array sectors the maker filled (the image, then zeros)
    // An empty path stands for a member without a file, such as the JBOD member of size 0.
    std::vector<std::filesystem::path> Files;
    // Bytes before the data of each member, and with Sizes the length of that data, as the
    // manifest gives them.
    std::vector<int64_t> Offsets;
    std::vector<int64_t> Sizes;
};

std::string SplitImage(const std::filesystem::path& AImage, const std::filesystem::path& AFolder, const char* AMode,
                       int32_t AMembers, const std::string& AExtra, TSplit& ASplit)
{
    // The sector read keeps its files open: the files of an earlier split are gone.
    General->CloseReadSectorInfo();
    std::error_code Ignored;
    std::filesystem::remove_all(AFolder, Ignored);
    std::filesystem::create_directories(AFolder);
    // The layout is called "m", which gives the manifest its name m.txt below. The unit is 64 KiB
    // here, while the labelled images use 4096 bytes.
    const std::string Command = Quoted(FindTool("python3")) + " " + Quoted(VELMORA_RAID_IMAGE_MAKER) + " " +
                                Quoted(AFolder) + " m " + AMode + " -n " + std::to_string(AMembers) + " -c " +
                                std::to_string(cSplitBlock) + " --rows 0 --image " + Quoted(AImage) + " " + AExtra;
    std::string Output;
    // Error output is joined to the normal output, so the reason of a failure gets into the
    // returned text.
    const int Status = RunCommand(Command + " 2>&1", &Output);
    // Status 77 asks for a skip. It is honoured outside CI; there it falls through to the failure
    // below, so a missing requirement cannot go unnoticed. Callers recognize the "skip: " in
    // front.
    if (Status == 77 && !IsCI())
        return "skip: " + Output;
    if (Status != 0)
        return "the fixture maker failed (" + std::to_string(Status) + "): " + Command + "\n" + Output;
    std::ifstream Manifest(AFolder / "m.txt");
    std::string Word;
    while (Manifest >> Word) {
        if (Word == "sectors") {
            Manifest >> ASplit.Sectors;
            continue;
        }
        int32_t Index = 0;
        std::string File;
        int64_t Offset = 0, Size = 0;
        Manifest >> Index >> File >> Offset >> Size;
        ASplit.Files.push_back(File == "-" ? std::filesystem::path() : AFolder / File);
        ASplit.Offsets.push_back(Offset);
        ASplit.Sizes.push_back(Size);
    }
    // Also holds when the manifest could not be opened, since nothing was read then.
    if (ASplit.Sectors <= 0 || ASplit.Files.size() != static_cast<size_t>(AMembers))
        return "the manifest does not describe the array";
    return {};
}

// Appends the member files to the drive list (drive i = member i); the first drive's number.
int32_t AddMemberDrives(const TSplit& ASplit)
{
    // Members are numbered from here on, so the caller adds the member index to the returned
    // number.
    const int32_t First = Drives->Count();
    for (const std::filesystem::path& File : ASplit.Files) {
        TDriveInfo Drive;
        Drives->ClearInfo(Drive);
        Drive.DriveTypes = {dtPhysical};
        Drive.BytesPerSector = cSector;
        // A member without a file still gets a drive entry. Leaving it out would shift the numbers
        // of the members after it.
        if (!File.empty()) {
            // Has to come before the first read, so that the path is known as an image and not
            // taken for a device.
            Drives->RegisterImagePath(File.string());
            Drive.Drive = File.string();
            Drive.SectorsCount = static_cast<int64_t>(std::filesystem::file_size(File)) / cSector;
        }
        Drives->List.push_back(Drive);
    }
    return First;
}

// The layout of a split; the members named in AMissing are missing (drive -1).
TRaidInfo SplitLayout(const TImageCase& ACase, const TSplit& ASplit, int32_t AFirstDrive,
                      const std::set<int32_t>& AMissing = {})
{
    TRaidInfo Info;
    Raid->ClearInfo(Info);
    Info.RaidType = ACase.Type;
    Info.BlockOrder = ACase.Order;
    Info.BlockSize = cSplitBlock;
    Info.DisksInGroup = ACase.DisksInGroup > 0 ? ACase.DisksInGroup : ACase.Members;
    // Copies the rotation and the group offset as the maker was told to use them; a difference in
    // one of them would move the parity and show as wrong data.
    Info.RotateParity = ACase.Rotate;
    Info.RotateFirstParity = ACase.RotateFirst;
    Info.ParityGroupOffset = ACase.GroupOffset;
    Info.UnraidDiskNumber = ACase.Data;
    // md's RAID 6 keeps its own Q order; its DDF layouts weigh every column by its number.
    if (ACase.Weights != TQWeights::Listing)
        Info.Manufacturer = rmLinux;
    Info.ParityQAbsoluteDiskNumbers = ACase.Weights == TQWeights::Ddf;
    for (int32_t I = 0; I < ACase.Members; ++I)
        Info.Disks.push_back(Member(AMissing.count(I) != 0 ? -1 : AFirstDrive + I, ASplit.Sizes[static_cast<size_t>(I)],
                                    ASplit.Offsets[static_cast<size_t>(I)]));
    return Info;
}

// What the array holds: the image, then zeros up to the maker's capacity.
TBytes ExpectedArray(const std::filesystem::path& AImage, int64_t ASectors)
{
    TBytes Data;
    ReadFile(AImage, Data);
    // Grows with zeros when the array is larger than the image, which the maker filled up in the
    // same way.
    Data.resize(static_cast<size_t>(ASectors * cSector), 0);
    return Data;
}

// Reads the array drive in requests of the given sizes (cycled) and compares with AExpected; the
// first difference, a lack of data or a status entry as text, empty when all agree.
std::string CompareArray(TDriveInfo& AArray, const TBytes& AExpected, const std::vector<int64_t>& ARequests)
{
    const int64_t Sectors = static_cast<int64_t>(AExpected.size()) / cSector;
    TBytes Buffer;
    size_t Next = 0;
    for (int64_t First = 0; First < Sectors;) {
        // Takes the sizes in turn and cuts the last request at the end of the expected data.
        const int64_t Count = std::min(ARequests[Next++ % ARequests.size()], Sectors - First);
        // A filler that is neither zero nor data: sectors that the read leaves out then show up in
        // the comparison, also where the array holds zeros.
        Buffer.assign(static_cast<size_t>(Count * cSector), 0xEE);
        TReadStatus Status;
        const int32_t Result = General->ReadSectors(&AArray, First, Count, Buffer.data(), true, &Status);
        const std::string Where = "request " + std::to_string(First) + "+" + std::to_string(Count) + ": ";
        // The read returns the number of bytes, so a short read is told apart from wrong contents.
        if (Result != Count * cSector)
            return Where + "read " + std::to_string(Result) + " bytes";
        if (!Status.Unreadable.empty())
            return Where + "reports " + std::to_string(Status.UnreadableCount()) + " unreadable sectors from " +
                   std::to_string(Status.Unreadable.front().StartingSector);
        // Asked in addition to the status, so that the two ways of reporting a lack cannot
        // disagree without being seen.
        if (Raid->LastDriveNil())
            return Where + "lacked data";
        if (std::memcmp(Buffer.data(), AExpected.data() + First * cSector, Buffer.size()) != 0) {
            int64_t Sector = 0;
            // Finds the first sector that differs for the message. The loop ends inside the buffer
            // because the comparison above has already failed.
            while (std::memcmp(Buffer.data() + Sector * cSector, AExpected.data() + (First + Sector) * cSector,
                               cSector) == 0)
                ++Sector;
            return Where + "sector " + std::to_string(First + Sector) + " differs from the image";
        }
        First += Count;
    }
    return {};
}

// Requests of 2048 sectors cover 16 units of 128, so one request brings pieces from all members
// together.
const std::vector<int64_t> cMiBRequests{cMiB / cSector};
// Odd, unaligned requests: every stripe unit is cut at a different place.
const std::vector<int64_t> cOddRequests{13, 777, 1, 2049, 129, 4097, 31};

// The fixture of the tests that read through drives. It starts with the engine's own drive list
// instead of the 64 empty entries, because member numbers come from AddMemberDrives.
class RaidReadTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        UseEnglishTexts();
    }
    void TearDown() override
    {
        // The hooks refer to locals of the test body, which are gone by now; they must not be
        // called while the engine is taken down.
        General->SetDeviceHooks({});
        TEngineTest::TearDown();
    }
    // A folder per name, so tests that run side by side do not overwrite each other's members.
    std::filesystem::path Folder(const std::string& AName) const
    {
        return BuildDir() / "test-fixtures" / "raid-read" / AName;
    }
};

// Uses the same cases as RaidImageTest. There the map was checked with the tests' own arithmetic,
// here the engine's complete read and rebuild has to give the bytes.
class RaidSplitTest : public RaidReadTest, public ::testing::WithParamInterface<TImageCase>
{};

// Every level and order of the geometry, split from the disk image: the array reads back the
// image healthy, with each member missing, and (where the level bears it) with every pair and
// one or two members of every group missing.
TEST_P(RaidSplitTest, ArrayReadsBackTheImage)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    const TImageCase& Case = GetParam();
    // Builds the options again because the command differs from the one for labelled images: the
    // row count of a case is not passed on, as the image decides how long the members are.
    std::string Extra = Case.Extra;
    if (Case.DisksInGroup > 0)
        Extra += " --dig " + std::to_string(Case.DisksInGroup);
    if (Case.Rotate > 0)
        Extra += " --rot " + std::to_string(Case.Rotate) + " --rotf " + std::to_string(Case.RotateFirst);
    if (Case.GroupOffset)
        Extra += " --pgo";
    if (Case.Data > 0)
        Extra += " --data " + std::to_string(Case.Data);
    if (Case.Offset > 0)
        Extra += " --offset " + std::to_string(Case.Offset);
    // Replaces the sizes in the table, which are made for the small labelled images, by larger
    // ones. The member of size 0 in the middle stays.
    if (Case.Type == rtJbod && std::string(Case.Mode) == "grid:jbod:x")
        Extra = "--sizes 61440,0,100000";
    // md's RAID 6 members are checked against ISA-L's P and Q first.
    if (Case.Type == rt6 && std::string(Case.Mode).rfind("md:", 0) == 0)
        Extra += " --isal-check";
    TSplit Split;
    const std::string Error = SplitImage(Image, Folder(Case.Name), Case.Mode, Case.Members, Extra, Split);
    // A skip has to be raised here, in the test body, which is why SplitImage returns it as text.
    if (Error.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << Error;
    ASSERT_EQ(Error, "");
    const int32_t First = AddMemberDrives(Split);
    const TBytes Expected = ExpectedArray(Image, Split.Sectors);

    TDriveInfo Array = Raid->GetRaidPhysical(SplitLayout(Case, Split, First));
    // The array may be larger than what the maker filled, as for RAID 1E with an odd row count,
    // but not smaller.
    ASSERT_GE(Array.SectorsCount, Split.Sectors);
    EXPECT_EQ(CompareArray(Array, Expected, cMiBRequests), "") << "healthy, 1 MiB requests";
    // The odd sizes cut units at changing places, so partial pieces are read; the large requests
    // go over whole units.
    EXPECT_EQ(CompareArray(Array, Expected, cOddRequests), "") << "healthy, odd requests";

    int32_t Recoverable = 0;
    for (const std::set<int32_t>& Missing : MissingSets(Case)) {
        // The missing members get the drive number -1 here, unlike in the labelled images, so the
        // engine has no way to reach their files.
        const TRaidInfo Info = SplitLayout(Case, Split, First, Missing);
        if (Raid->GetStatus(Info) != rsRecoverable)
            continue;
        ++Recoverable;
        std::vector<std::string> Names;
        for (int32_t Member : Missing)
            Names.push_back(std::to_string(Member));
        TDriveInfo Degraded = Raid->GetRaidPhysical(Info);
        EXPECT_EQ(CompareArray(Degraded, Expected, cMiBRequests), "") << "members " << Join(Names, ", ") << " missing";
        // One lost member is read with the odd requests too, which makes the rebuild start and end
        // inside a unit. Doing this for each set would repeat the same paths.
        if (Missing.size() == 1 && *Missing.begin() == 0) {
            EXPECT_EQ(CompareArray(Degraded, Expected, cOddRequests), "") << "member 0 missing, odd requests";
        }
    }
    if (!MissingSets(Case).empty()) {
        EXPECT_GE(Recoverable, Case.Members);
    }
    std::error_code Ignored;
    std::filesystem::remove_all(Folder(Case.Name), Ignored);
}

// Names the tests after the cases, so one layout can be run on its own.
INSTANTIATE_TEST_SUITE_P(Splits, RaidSplitTest, ::testing::ValuesIn(cImageCases),
                         [](const ::testing::TestParamInfo<TImageCase>& AInfo) { return AInfo.param.Name; });

// md's RAID 6 layouts whose data columns count from the column after Q read back only with md's
// order: with the listing order the Q rebuild of P and a data member gives other bytes.
struct TMdOrderCase
{
    // One md RAID 6 layout, with the order under which the engine reads it and the way its Q is
    // weighed.
    const char* Name;
    const char* Mode;
    TRaidBlockOrder Order;
    // True for the layout whose Q weighs each column by its number, false for those that count
    // from the column after Q.
    bool Absolute;
};

void PrintTo(const TMdOrderCase& ACase, std::ostream* AOut)
{
    *AOut << ACase.Mode;
}

// Shows that the md setting of the layout matters, which the split tests alone would not prove.
class RaidMdOrderTest : public RaidReadTest, public ::testing::WithParamInterface<TMdOrderCase>
{};

TEST_P(RaidMdOrderTest, MdDualParityNeedsMdQOrder)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    const TMdOrderCase& Case = GetParam();
    TSplit Split;
    const std::string Error =
        SplitImage(Image, Folder(std::string("md6-order-") + Case.Name), Case.Mode, 5, "--isal-check", Split);
    if (Error.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << Error;
    ASSERT_EQ(Error, "");
    const int32_t First = AddMemberDrives(Split);
    const TBytes Expected = ExpectedArray(Image, Split.Sectors);
    // Name and Mode play no part in SplitLayout; level, order, member count and weights do.
    TImageCase Layout{.Name = "", .Mode = Case.Mode, .Members = 5, .Type = rt6, .Order = Case.Order};
    Layout.Weights = Case.Absolute ? TQWeights::Ddf : TQWeights::Md;
    // Members 0 and 1: in some rows P and a data block, in others two data blocks.
    for (const std::set<int32_t>& Missing : {std::set<int32_t>{0, 1}, std::set<int32_t>{2, 4}}) {
        TDriveInfo Md = Raid->GetRaidPhysical(SplitLayout(Layout, Split, First, Missing));
        EXPECT_EQ(CompareArray(Md, Expected, cMiBRequests), "");
        // Members 2 and 4 of md 18 include Q: no Q rebuild, no difference.
        if (!Case.Absolute && Missing.count(0) != 0) {
            TRaidInfo Listing = SplitLayout(Layout, Split, First, Missing);
            // Without the manufacturer the engine weighs by the listing. The bytes must then
            // differ: were they equal, the first comparison would say nothing about the order of
            // Q.
            Listing.Manufacturer = rmUnknown;
            TDriveInfo Other = Raid->GetRaidPhysical(Listing);
            EXPECT_NE(CompareArray(Other, Expected, cMiBRequests), "") << "the listing order gave md's data";
        }
    }
}

// Three layouts in md's own syndrome order and one that weighs by column number. The counter-check
// runs for the first three.
const TMdOrderCase cMdOrderCases[] = {
    {"LeftAsymmetric", "md:6:0", rboLeftAsynchronousP_Q, false},
    {"RightAsymmetric", "md:6:1", rboRightAsynchronous, false},
    {"LeftSymmetric6", "md:6:18", rboLeftSynchronous_QRight, false},
    {"DdfNContinue", "md:6:10", rboLeftSynchronousQP, true},
};
INSTANTIATE_TEST_SUITE_P(Layouts, RaidMdOrderTest, ::testing::ValuesIn(cMdOrderCases),
                         [](const ::testing::TestParamInfo<TMdOrderCase>& AInfo) { return AInfo.param.Name; });

// A member whose sectors the device refuses: the levels with redundancy rebuild them and report
// nothing (RAID 6 also with another member missing); RAID 0 leaves exactly those sectors as
// zeros and reports them.
struct TUnreadableCase
{
    // The array, the members that are missing in addition to the refused sectors, and whether the
    // level can make up for both.
    TImageCase Layout;
    std::set<int32_t> Missing;
    bool Rebuilt;
};

void PrintTo(const TUnreadableCase& ACase, std::ostream* AOut)
{
    *AOut << ACase.Layout.Mode;
}

// Here the member is present and its drive is known; the failure shows up during the read, so the
// rebuild has to start from a failed piece and not from the map's list of missing members.
class RaidUnreadableTest : public RaidReadTest, public ::testing::WithParamInterface<TUnreadableCase>
{};

TEST_P(RaidUnreadableTest, UnreadableMemberSectorsAreRebuilt)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    // Member 1's sectors 4050 to 4149: across the end of one 128-sector stripe unit.
    constexpr int64_t cBadFirst = 4050;
    // Unit 31 of the member ends at sector 31 * 128 + 127 = 4095, so 46 bad sectors lie in it and
    // 54 in the next one.
    constexpr int64_t cBadCount = 100;
    const TUnreadableCase& Case = GetParam();
    TSplit Split;
    std::string Extra = Case.Layout.DisksInGroup > 0 ? "--dig " + std::to_string(Case.Layout.DisksInGroup) : "";
    ASSERT_EQ(SplitImage(Image, Folder(std::string("fault-") + Case.Layout.Name), Case.Layout.Mode, Case.Layout.Members,
                         Extra, Split),
              "");
    const int32_t First = AddMemberDrives(Split);
    const std::string Bad = Split.Files[1].string();
    // Returning false refuses the read. The hook does so for requests to member 1's file that
    // overlap the bad range, and lets those pass that end before it or start at its end.
    General->SetDeviceHooks({.OnOpen = {}, .OnRead = [&](const std::string& APath, int64_t AOffset, int64_t ALength) {
                                 return APath != Bad || AOffset + ALength <= cBadFirst * cSector ||
                                        AOffset >= (cBadFirst + cBadCount) * cSector;
                             }});
    const TBytes Expected = ExpectedArray(Image, Split.Sectors);
    TDriveInfo Array = Raid->GetRaidPhysical(SplitLayout(Case.Layout, Split, First, Case.Missing));
    // The comparison also demands that no sector is reported unreadable and no lack of data
    // remains, so the refusal must not come through to the caller.
    if (Case.Rebuilt) {
        EXPECT_EQ(CompareArray(Array, Expected, cMiBRequests), "");
        EXPECT_EQ(CompareArray(Array, Expected, cOddRequests), "");
        return;
    }
    // RAID 0 of 3 members, 128 sectors per unit: member sector s is array sector
    // ((s / 128) * 3 + 1) * 128 + s % 128.
    std::vector<TSectorRange> Lost;
    for (int64_t S = cBadFirst; S < cBadFirst + cBadCount; ++S) {
        // Member 1 holds the second unit of each row of 3. Sector 4050 is 82 sectors into unit 31
        // and becomes (31 * 3 + 1) * 128 + 82 = 12114; sector 4096 starts unit 32 and becomes (32
        // * 3 + 1) * 128 = 12416.
        const int64_t A = ((S / 128) * 3 + 1) * 128 + S % 128;
        if (!Lost.empty() && Lost.back().StartingSector + Lost.back().SectorCount == A)
            ++Lost.back().SectorCount;
        else
            Lost.push_back({A, 1});
    }
    // Two ranges, 46 sectors from 12114 and 54 from 12416. They are apart in the array because the
    // units of two other members lie between them.
    ASSERT_EQ(Lost.size(), 2u);
    TBytes Buffer(static_cast<size_t>(Split.Sectors * cSector), 0xEE);
    TReadStatus Status;
    // The read still returns the full length: the lack is told through the status and
    // LastDriveNil, not through the count.
    EXPECT_EQ(General->ReadSectors(&Array, 0, Split.Sectors, Buffer.data(), true, &Status), Split.Sectors * cSector);
    EXPECT_TRUE(Raid->LastDriveNil());
    EXPECT_EQ(Status.Unreadable, Lost);
    // The reported sectors have to hold zeros and the rest the image's bytes. The buffer was
    // filled with 0xEE, so the zeros must have been written by the read.
    TBytes Want = Expected;
    for (const TSectorRange& Range : Lost)
        std::memset(Want.data() + Range.StartingSector * cSector, 0, static_cast<size_t>(Range.SectorCount * cSector));
    EXPECT_TRUE(Buffer == Want) << "RAID 0 differs outside the unreadable sectors, or they are not zeros";
}

// The single-parity, dual-parity and mirror levels must hide the fault. In "r6m" member 3 is
// missing as well, so a row with a refused sector has to do without two members.
const TUnreadableCase cUnreadableCases[] = {
    {{.Name = "r5", .Mode = "md:5:2", .Members = 4, .Type = rt5, .Order = rboLeftSynchronous}, {}, true},
    {{.Name = "r6", .Mode = "grid:6:LS", .Members = 5, .Type = rt6, .Order = rboLeftSynchronous}, {}, true},
    {{.Name = "r6m", .Mode = "grid:6:LS", .Members = 5, .Type = rt6, .Order = rboLeftSynchronous}, {3}, true},
    {{.Name = "r10", .Mode = "grid:10:x", .Members = 4, .Type = rt10, .DisksInGroup = 2}, {}, true},
    {{.Name = "r1e", .Mode = "grid:1e:near", .Members = 3, .Type = rt1e, .Order = rboNear}, {}, true},
    {{.Name = "r0", .Mode = "md:0:0", .Members = 3, .Type = rt0}, {}, false},
};
// The names of the layouts are short, so they differ from the folders of the split tests, which
// get the prefix "fault-" here.
INSTANTIATE_TEST_SUITE_P(Levels, RaidUnreadableTest, ::testing::ValuesIn(cUnreadableCases),
                         [](const ::testing::TestParamInfo<TUnreadableCase>& AInfo) {
                             return std::string(AInfo.param.Layout.Name);
                         });

// The partition table and file systems of the array, dumped through the array drive, as the
// independent readers see them: the same as on the image.
TEST_F(RaidReadTest, SleuthkitSeesTheImageOnTheArray)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("mmls");
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_TOOL("icat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    TSplit Split;
    ASSERT_EQ(SplitImage(Image, Folder("tsk"), "md:6:2", 5, "", Split), "");
    const int32_t First = AddMemberDrives(Split);
    TImageCase Layout{.Name = "", .Mode = "", .Members = 5, .Type = rt6, .Order = rboLeftSynchronousP_Q};
    Layout.Weights = TQWeights::Md;
    // Two of the five members are missing, so the dump rests on the dual-parity rebuild and not on
    // plain copies.
    TDriveInfo Array = Raid->GetRaidPhysical(SplitLayout(Layout, Split, First, {1, 3}));
    const std::filesystem::path Dump = Folder("tsk") / "array.dump";
    {
        // The inner block closes the stream at its end; the tools below would otherwise read a
        // file whose last bytes are still buffered.
        std::ofstream Out(Dump, std::ios::binary);
        TBytes Buffer(static_cast<size_t>(cMiB));
        // The image's size: the array goes on with zeros.
        const int64_t Sectors = static_cast<int64_t>(std::filesystem::file_size(Image)) / cSector;
        for (int64_t Sector = 0; Sector < Sectors; Sector += cMiB / cSector) {
            // The last request is cut to the image's size, so both files end at the same sector.
            const int64_t Count = std::min<int64_t>(cMiB / cSector, Sectors - Sector);
            ASSERT_GT(General->ReadSectors(&Array, Sector, Count, Buffer.data(), true), 0);
            Out.write(reinterpret_cast<const char*>(Buffer.data()), Count * cSector);
        }
    }
    // 2048 and 51200 are the first sectors of the two partitions. The commands read the partition
    // table, the file lists and the contents of single files as checksums.
    const std::string Commands[] = {"mmls %s",
                                    "fls -r -o 2048 %s",
                                    "fls -r -o 51200 %s",
                                    "icat -o 2048 %s 15 | sha256sum",
                                    "icat -o 2048 %s 13 | sha256sum",
                                    "icat -o 51200 %s 4 | sha256sum"};
    for (const std::string& Pattern : Commands) {
        SCOPED_TRACE(Pattern);
        // Runs one command with its placeholder replaced by a file, and returns what it printed.
        // Error output is dropped, as it may name the file and would then differ.
        const auto On = [&](const std::filesystem::path& AFile) {
            std::string Command = Pattern;
            Command.replace(Command.find("%s"), 2, Quoted(AFile));
            std::string Output;
            EXPECT_EQ(RunCommand(Command + " 2>/dev/null", &Output), 0);
            return Output;
        };
        const std::string OnImage = On(Image);
        // Two commands that both print nothing would agree, so the output on the image must not be
        // empty.
        EXPECT_FALSE(OnImage.empty());
        EXPECT_EQ(On(Dump), OnImage);
    }
    std::error_code Ignored;
    std::filesystem::remove_all(Folder("tsk"), Ignored);
}

// AddRaids: the array drive, its two partitions as volume drives and the space after them, between
// the two events, with the busy cursor and IsUpdating meanwhile; the volume drives read the
// image's partitions.
TEST_F(RaidReadTest, AddRaidsAddsTheArrayAndItsVolumes)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    TSplit Split;
    // 80 MiB of array: 16 MiB of it after the image's partitions.
    ASSERT_EQ(SplitImage(Image, Folder("add"), "md:5:2", 4, "--sectors 163840", Split), "");
    const int32_t First = AddMemberDrives(Split);
    TImageCase Layout{.Name = "", .Mode = "", .Members = 4, .Type = rt5, .Order = rboLeftSynchronous};
    TRaidFound Found;
    // Member 2 is missing, so what FindDrives reads, down to the partition table, may already need
    // a rebuild.
    Found.Info = SplitLayout(Layout, Split, First, {2});
    Found.Drives = Raid->FindDrives(Found.Info, false);
    ASSERT_EQ(Found.Drives.size(), 3u);
    // The first partition has 49152 sectors from 2048 and ends at 51200, where the second begins.
    // That one has 79839 and ends at 131039, where the unallocated space starts.
    EXPECT_EQ(Found.Drives[0].FirstSector, 2048);
    EXPECT_EQ(Found.Drives[0].SectorsCount, 49152);
    EXPECT_EQ(Found.Drives[1].FirstSector, 51200);
    EXPECT_EQ(Found.Drives[1].SectorsCount, 79839);
    EXPECT_EQ(Found.Drives[2].ReceivedType, rtByUnallocatedSpace);
    EXPECT_EQ(Found.Drives[2].FirstSector, 131039);

    std::vector<std::string> Events;
    Raid->OnBeforeAddRaids = [&] { Events.push_back("before"); };
    Raid->OnRaidsAdded = [&](int32_t ANumber) { Events.push_back("added " + std::to_string(ANumber)); };
    // Writes down whether IsUpdating was set at the moment each drive was added, so the order and
    // the flag are checked with one list.
    Drives->OnAdded = [&](int32_t ANumber) {
        Events.push_back(std::string(Drives->IsUpdating ? "updating " : "") + std::to_string(ANumber));
    };
    SetEngineCursorHook([&](bool ABusy) { Events.push_back(ABusy ? "busy" : "normal"); });
    // A second entry without a layout or drives is passed along. It must not disturb the first,
    // whose array number is the one returned.
    TRaidFound Broken;
    const int32_t Number = Raid->AddRaids({Found, Broken});
    // The four members come first in the list, so the array gets the number after them and its
    // volumes the next three.
    const int32_t A = First + 4;
    EXPECT_EQ(Number, A);
    const std::vector<std::string> Want{"before",
                                        "busy",
                                        "updating " + std::to_string(A),
                                        "updating " + std::to_string(A + 1),
                                        "updating " + std::to_string(A + 2),
                                        "updating " + std::to_string(A + 3),
                                        "updating " + std::to_string(A + 4),
                                        "normal",
                                        "added " + std::to_string(A)};
    // Compares as many events as expected and lets later ones pass. The shorter of the two lengths
    // keeps the range valid when too few arrived, and the whole list is printed on failure.
    EXPECT_EQ(Join(std::vector<std::string>(Events.begin(), Events.begin() + std::min(Events.size(), Want.size()))),
              Join(Want))
        << Join(Events);
    EXPECT_FALSE(Drives->IsUpdating);
    // The hook is global and refers to the local list of events, so it is removed before the test
    // ends.
    SetEngineCursorHook(nullptr);
    ASSERT_GE(Drives->Count(), A + 4);
    EXPECT_TRUE(Drives->IsRaidPhysical(A));
    EXPECT_EQ(Drives->List[static_cast<size_t>(A)].Volumes, (std::vector<int32_t>{A + 1, A + 2, A + 3}));

    // The volumes read the image's partitions, with member 2 rebuilt.
    TBytes Data;
    ASSERT_TRUE(ReadFile(Image, Data));
    // The first two volumes are the partitions; the third is the space after them, beyond the
    // image's file systems.
    for (int32_t Volume = A + 1; Volume <= A + 2; ++Volume) {
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(Volume)];
        SCOPED_TRACE(Drive.Caption);
        EXPECT_TRUE(Drives->IsRaidVolume(Volume));
        TBytes Buffer(static_cast<size_t>(cMiB));
        for (int64_t Sector = 0; Sector < 8 * cMiB / cSector; Sector += cMiB / cSector) {
            // A volume is read by the array's sector numbers, so its FirstSector is added, and the
            // same number finds the bytes in the image.
            ASSERT_EQ(General->ReadSectors(&Drive, Drive.FirstSector + Sector, cMiB / cSector, Buffer.data(), true),
                      cMiB);
            EXPECT_EQ(std::memcmp(Buffer.data(), Data.data() + (Drive.FirstSector + Sector) * cSector, cMiB), 0);
        }
    }
    std::error_code Ignored;
    std::filesystem::remove_all(Folder("add"), Ignored);
}

TEST_F(RaidReadTest, AddRaidsOfNothingStillFiresBothEvents)
{
    std::vector<std::string> Events;
    Raid->OnBeforeAddRaids = [&] { Events.push_back("before"); };
    Raid->OnRaidsAdded = [&](int32_t ANumber) { Events.push_back("added " + std::to_string(ANumber)); };
    // With nothing to add both events still come, so a caller that prepared its display in the
    // first can restore it in the second. The number is -1 because no array exists.
    EXPECT_EQ(Raid->AddRaids({}), -1);
    EXPECT_EQ(Join(Events, ", "), "before, added -1");
}

// Two threads read two degraded arrays at once: each gets its array's bytes and its own answer
// to whether its latest read lacked data.
TEST_F(RaidReadTest, ThreadsKeepTheirOwnLackOfData)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    TSplit Parity, Stripe;
    ASSERT_EQ(SplitImage(Image, Folder("threads-5"), "md:5:2", 4, "", Parity), "");
    ASSERT_EQ(SplitImage(Image, Folder("threads-0"), "md:0:0", 3, "", Stripe), "");
    const int32_t ParityFirst = AddMemberDrives(Parity);
    const int32_t StripeFirst = AddMemberDrives(Stripe);
    TImageCase Five{.Name = "", .Mode = "", .Members = 4, .Type = rt5, .Order = rboLeftSynchronous};
    TImageCase Zero{.Name = "", .Mode = "", .Members = 3, .Type = rt0};
    // One array that can rebuild its missing member and one that cannot. Shared state about the
    // last read would let the answer for one leak into the other.
    TDriveInfo Rebuilt = Raid->GetRaidPhysical(SplitLayout(Five, Parity, ParityFirst, {1}));
    TDriveInfo Holed = Raid->GetRaidPhysical(SplitLayout(Zero, Stripe, StripeFirst, {2}));
    const TBytes ParityData = ExpectedArray(Image, Parity.Sectors);
    const TBytes StripeData = ExpectedArray(Image, Stripe.Sectors);

    // Mismatches are counted in both threads and checked after the join, so one number sums up the
    // run.
    std::atomic<int32_t> Errors{0};
    const auto Reader = [&](TDriveInfo& AArray, const TBytes& AExpected, bool AHoles) {
        // Each thread holds the engine's read lock while it reads. The lock has to be shared
        // between readers, or the two would run one after the other.
        TEngineReadLock Lock;
        TBytes Buffer(128 * cSector);
        for (int32_t Pass = 0; Pass < 4; ++Pass) {
            // Whole units of 128 sectors, up to 40000 or the last one that fits the array, so a
            // request lies on one member and its answer is either complete or lacking.
            for (int64_t Sector = 0; Sector + 128 <= AArray.SectorsCount && Sector < 40000; Sector += 128) {
                General->ReadSectors(&AArray, Sector, 128, Buffer.data(), true);
                // RAID 0: every third unit of 128 sectors lies on the missing member.
                const bool Lacks = AHoles && (Sector / 128) % 3 == 2;
                // Asked right after the read, on the same thread, since the answer belongs to the
                // latest read of that thread.
                if (Raid->LastDriveNil() != Lacks)
                    ++Errors;
                if (!Lacks && std::memcmp(Buffer.data(), AExpected.data() + Sector * cSector, Buffer.size()) != 0)
                    ++Errors;
            }
        }
    };
    std::thread First([&] { Reader(Rebuilt, ParityData, false); });
    std::thread Second([&] { Reader(Holed, StripeData, true); });
    First.join();
    Second.join();
    EXPECT_EQ(Errors.load(), 0);
    std::error_code Ignored;
    std::filesystem::remove_all(Folder("threads-5"), Ignored);
    std::filesystem::remove_all(Folder("threads-0"), Ignored);
}

// ---------------------------------------------------------------------------------------------
// Array reads over small member files
// ---------------------------------------------------------------------------------------------

// Member files of labelled sectors: sector s of member m holds bytes (m, s mod 256, ...).
class RaidMemberFileTest : public RaidReadTest
{
protected:
    // Writes a member file, adds it as a drive and keeps a copy of its bytes; the result is the
    // drive number. The tests add members 0, 1, ... in order, so the number can be used in Layout
    // and as an index into FContents.
    int32_t AddMember(int64_t ASectors, uint8_t AMember, int32_t ASectorSize = cSector)
    {
        const std::filesystem::path Path = FFolder.Path() / ("member" + std::to_string(Drives->Count()));
        std::ofstream Out(Path, std::ios::binary);
        // The labels are written per 512 bytes even when the drive's sectors are larger, so a
        // 4096-byte sector carries eight of them.
        for (int64_t S = 0; S < ASectors * ASectorSize / cSector; ++S) {
            TBytes Sector(cSector, static_cast<uint8_t>(S * 7 + 3));
            Sector[0] = AMember;
            Sector[1] = static_cast<uint8_t>(S);
            Sector[2] = static_cast<uint8_t>(S >> 8);
            Out.write(reinterpret_cast<const char*>(Sector.data()), cSector);
        }
        // Closes the file before it is read back and registered; buffered bytes would otherwise be
        // missing from FContents.
        Out.close();
        Drives->RegisterImagePath(Path.string());
        TDriveInfo Drive;
        Drives->ClearInfo(Drive);
        Drive.Drive = Path.string();
        Drive.DriveTypes = {dtPhysical};
        Drive.BytesPerSector = ASectorSize;
        Drive.SectorsCount = ASectors;
        Drives->List.push_back(Drive);
        FContents.emplace_back();
        ReadFile(Path, FContents.back());
        return Drives->Count() - 1;
    }
    TTempDir FFolder;
    std::vector<TBytes> FContents;
};

// Faults of the layout: odd sector sizes, sizes that differ between the call and the layout,
// offsets inside a sector, absurd block sizes, offsets and counts. Every read stays inside the
// buffer and gives either the array's bytes or a neutral answer.
TEST_F(RaidMemberFileTest, CorruptLayoutsGiveNeutralResults)
{
    for (uint8_t M = 0; M < 3; ++M)
        AddMember(2048, M);
    struct TCase
    {
        const char* Name;
        TRaidType Type;
        int32_t LayoutSectorSize;
        int32_t CallSectorSize;
        int32_t BlockSize;
        int64_t Offset;
        int64_t Start;
        int64_t Count;
        // 0 marks a call that is refused. A full count with corrupt geometry means that the call
        // answered with data or zeros for the whole request.
        int32_t Result; // -1: count x the call's sector size
    };
    // Calls are refused when the range is negative, when a block is smaller than a sector, or when
    // the byte count, 2^22 * 512 = 2^31, no longer fits the signed 32-bit result. The other
    // faults, such as sector sizes that disagree or an offset near the largest number, still give
    // the requested length.
    const TCase Cases[] = {
        {"sector size 100", rt0, 100, 100, 4096, 0, 5, 50, -1},
        {"layout 512, call 4096", rt5, 512, 4096, 4096, 0, 3, 10, -1},
        {"layout 4096, call 512", rt5, 4096, 512, 4096, 0, 3, 10, -1},
        {"call sector size 0", rt5, 512, 0, 4096, 0, 0, 8, -1},
        {"offset 100", rt5, 512, 512, 4096, 100, 0, 64, -1},
        {"huge block size", rt5, 512, 512, INT32_MAX, 0, 7, 100, -1},
        {"offset past every member", rt0, 512, 512, 4096, INT64_MAX - 10, 0, 16, -1},
        {"block below one sector", rt5, 512, 512, 100, 0, 0, 8, 0},
        {"2 GiB in one call", rt0, 512, 512, 4096, 0, 0, int64_t(1) << 22, 0},
        {"negative start", rt0, 512, 512, 4096, 0, -5, 8, 0},
        {"negative count", rt0, 512, 512, 4096, 0, 0, -8, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRaidInfo Info = Layout(Case.Type, rboLeftSynchronous, Case.BlockSize, 3);
        Info.BytesPerSector = Case.LayoutSectorSize;
        for (TRaidDisk& Disk : Info.Disks)
            Disk.Offset = Case.Offset;
        // A sector size of 0 in the call counts as 512, and so does the length of its buffer.
        const int64_t S = Case.CallSectorSize > 0 ? Case.CallSectorSize : 512;
        // The buffer stops at 4096 sectors and a negative count gives none. For the 2 GiB case it
        // is far smaller than the request, so the call has to refuse before it writes.
        const int64_t Length = std::max<int64_t>(0, std::min<int64_t>(Case.Count, 4096) * S);
        // 64 guard bytes follow the part that may be written; a changed one shows a write past the
        // end.
        TBytes Buffer(static_cast<size_t>(Length + 64), 0xCD);
        TReadStatus Status;
        const int32_t Result =
            Case.Count > 4096
                ? Raid->ReadSectors(nullptr, Info, Case.Start, Case.Count, Buffer.data(), Case.CallSectorSize, &Status)
                : Raid->ReadSectors(nullptr, Info, Case.Start, Case.Count, Buffer.data(), Case.CallSectorSize, &Status);
        EXPECT_EQ(Result, Case.Result < 0 ? Length : Case.Result);
        EXPECT_TRUE(std::all_of(Buffer.end() - 64, Buffer.end(), [](uint8_t B) { return B == 0xCD; }))
            << "written past the buffer";
        // A refused call has to leave the caller's buffer alone and report the lack through
        // LastDriveNil, since a result of 0 does not say why.
        if (Case.Result == 0) {
            EXPECT_TRUE(Raid->LastDriveNil());
            EXPECT_TRUE(std::all_of(Buffer.begin(), Buffer.end(), [](uint8_t B) { return B == 0xCD; }))
                << "a refused read touched the buffer";
        }
    }
}

// A member offset inside a sector, and array sectors larger than the members': the pieces come
// from the right member bytes.
TEST_F(RaidMemberFileTest, PiecesComeFromTheMemberBytes)
{
    for (uint8_t M = 0; M < 3; ++M)
        AddMember(2048, M);
    struct TCase
    {
        const char* Name;
        int32_t SectorSize;
        int64_t Offset;
        int64_t Start;
        int64_t Count;
    };
    // Units are 8192 bytes. The second case covers array bytes 2560 to 12799 and changes from
    // member 0 to member 1 at 8192. In the third, 4096-byte sector 2 starts at byte 8192 and so
    // begins on member 1 at its offset.
    const TCase Cases[] = {
        {"offset 100", 512, 100, 0, 1},
        {"offset 100, across units", 512, 100, 5, 20},
        {"4096-byte array sectors, offset 1 MiB... of 512 KiB", 4096, 524288, 2, 1},
        {"4096-byte array sectors over many units", 4096, 0, 1, 9},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRaidInfo Info = Layout(rt0, rboNone, 8192, 3);
        Info.BytesPerSector = Case.SectorSize;
        for (TRaidDisk& Disk : Info.Disks)
            Disk.Offset = Case.Offset;
        // The length is counted in the array's sectors, which may be larger than the members' 512
        // bytes.
        TBytes Buffer(static_cast<size_t>(Case.Count * Case.SectorSize), 0xEE);
        ASSERT_EQ(Raid->ReadSectors(nullptr, Info, Case.Start, Case.Count, Buffer.data(), Case.SectorSize),
                  Case.Count * Case.SectorSize);
        EXPECT_FALSE(Raid->LastDriveNil());
        // RAID 0 of 3, units of 8192 bytes: array byte b lies on member (b / 8192) % 3 at
        // Offset + (b / 24576) * 8192 + b % 8192.
        for (int64_t J = 0; J < Case.Count * Case.SectorSize; ++J) {
            const int64_t B = Case.Start * Case.SectorSize + J;
            const TBytes& File = FContents[static_cast<size_t>((B / 8192) % 3)];
            // Compares with the bytes kept when the member was written. Array byte 24576 starts
            // the second row: member 0 at Offset + 8192.
            const int64_t At = Case.Offset + (B / 24576) * 8192 + B % 8192;
            ASSERT_EQ(Buffer[static_cast<size_t>(J)], File[static_cast<size_t>(At)]) << "array byte " << B;
        }
    }
}

// Missing members without redundancy, the byte order, and what every read reports.
TEST_F(RaidMemberFileTest, LackOfDataIsReportedPerRead)
{
    for (uint8_t M = 0; M < 3; ++M)
        AddMember(2048, M);
    struct TCase
    {
        const char* Name;
        TRaidType Type;
        std::set<int32_t> Missing;
        int64_t Start;
        int64_t Count;
        // Whether LastDriveNil is expected. A request of 0 sectors depends on the map: RAID 1
        // answers it with an empty block and lacks nothing, RAID 5 has no block at all and counts
        // as lacking.
        bool Lacks;
        // In array sectors. With 8 sectors a unit, missing member 1 of a RAID 0 takes sectors 8 to
        // 15. In a RAID 5 of 3 without members 0 and 1 both data units of row 0 are gone, sectors
        // 0 to 15.
        std::vector<TSectorRange> Unreadable;
    };
    const TCase Cases[] = {
        {"RAID 0, missing member's unit", rt0, {1}, 0, 24, true, {{8, 8}}},
        {"RAID 0, present units", rt0, {1}, 0, 8, false, {}},
        {"RAID 5, one missing", rt5, {1}, 0, 96, false, {}},
        {"RAID 5, two missing", rt5, {0, 1}, 0, 16, true, {{0, 16}}},
        {"RAID 1, no sectors", rt1, {}, 0, 0, false, {}},
        {"RAID 5, no sectors", rt5, {}, 0, 0, true, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TRaidInfo Info = Layout(Case.Type, rboLeftSynchronous, 4096, 3, 0, Case.Missing, 2048 * cSector);
        // One sector at least, so the empty requests still pass a valid address.
        TBytes Buffer(static_cast<size_t>(std::max<int64_t>(Case.Count, 1) * cSector), 0xEE);
        TReadStatus Status;
        Raid->ReadSectors(nullptr, Info, Case.Start, Case.Count, Buffer.data(), cSector, &Status);
        EXPECT_EQ(Raid->LastDriveNil(), Case.Lacks);
        if (Case.Count > 0) {
            EXPECT_EQ(Status.Unreadable, Case.Unreadable);
            // Sectors that are reported lacking have to be zeros, not the filler and not bytes of
            // another member.
            for (const TSectorRange& Range : Case.Unreadable)
                EXPECT_TRUE(std::all_of(Buffer.begin() + Range.StartingSector * cSector,
                                        Buffer.begin() + (Range.StartingSector + Range.SectorCount) * cSector,
                                        [](uint8_t B) { return B == 0; }));
        }
    }
    // Reversed 4-byte words: 01 02 03 04 05 06 07 08 read as 04 03 02 01 08 07 06 05.
    TRaidInfo Reversed = Layout(rt1, rboNone, 0, 3);
    TBytes Plain(cSector), Swapped(cSector);
    Raid->ReadSectors(nullptr, Reversed, 1, 1, Plain.data(), cSector);
    Reversed.ByteOrder = rbo4ByteReverse;
    Raid->ReadSectors(nullptr, Reversed, 1, 1, Swapped.data(), cSector);
    // Byte J comes from the mirrored place in its group of four: 0 from 3, 1 from 2, 4 from 7.
    for (size_t J = 0; J < Plain.size(); ++J)
        ASSERT_EQ(Swapped[J], Plain[(J / 4) * 4 + 3 - J % 4]) << "byte " << J;
}

// The pieces that follow each other on a member come in one request, and whatever way a read
// goes, it gives what reading every piece on its own gives: the same bytes, the same count and
// the same sectors reported lacking, also where a member file ends before its layout says and
// where a missing member is rebuilt from the rows around it.
TEST_F(RaidMemberFileTest, MemberPiecesReadTogetherGiveWhatSingleReadsGive)
{
    constexpr int64_t cMemberSectors = 2048;
    for (uint8_t M = 0; M < 4; ++M)
        AddMember(cMemberSectors, M);
    // Member 3's file ends 300 sectors early.
    std::filesystem::resize_file(Drives->List[3].Drive, (cMemberSectors - 300) * cSector);
    // Reads one member piece by itself through General. Installed for the thread, it takes the
    // place of the combined reads and so gives the result to compare with.
    const TRaid::TMemberRead Single = [](PDriveInfo AMember, int64_t AStartingSector, int64_t ASectorCount,
                                         void* ABuffer, TReadStatus& AStatus) {
        return General->ReadSectors(AMember, AStartingSector, ASectorCount, ABuffer, true, &AStatus);
    };
    struct TCase
    {
        const char* Name;
        TRaidType Type;
        int32_t Members;
        std::set<int32_t> Missing;
    };
    const TCase Cases[] = {
        {"RAID 5 of 3", rt5, 3, {}},
        {"RAID 5 of 3, one missing", rt5, 3, {1}},
        {"RAID 0 of 3", rt0, 3, {}},
        {"RAID 5 of 4, a member file short", rt5, 4, {}},
        {"RAID 5 of 4, one missing, another short", rt5, 4, {0}},
    };
    // Aligned and unaligned starts, and ranges long enough to matter: a RAID 5 of 3 has 2 * 2048 =
    // 4096 sectors, so the request from 4000 runs past its end. In the RAID 5 of 4 the same
    // request meets the part that member 3's file lacks.
    const std::pair<int64_t, int64_t> Requests[] = {{0, 256}, {3, 77}, {250, 1000}, {4000, 1900}, {0, 5800}};
    // Together through the submission ring, and with rings refused, one member read after another.
    for (const bool Rings : {true, false})
        for (const TCase& Case : Cases) {
            General->SubmissionRings = Rings;
            const TRaidInfo Info =
                Layout(Case.Type, rboLeftSynchronous, 4096, Case.Members, 0, Case.Missing, cMemberSectors * cSector);
            for (const auto& [Start, Count] : Requests) {
                SCOPED_TRACE(std::string(Case.Name) + (Rings ? "" : ", no rings") + ", from " + std::to_string(Start) +
                             " for " + std::to_string(Count));
                // Two different fillers: a byte that neither read writes differs between the
                // buffers and fails the comparison.
                TBytes Together(static_cast<size_t>(Count * cSector), 0xEE), Alone(Together.size(), 0xDD);
                TReadStatus StatusTogether, StatusAlone;
                const int32_t ResultTogether =
                    Raid->ReadSectors(nullptr, Info, Start, Count, Together.data(), cSector, &StatusTogether);
                // Kept now, because the second read replaces the answer.
                const bool NilTogether = Raid->LastDriveNil();
                // Takes the address of Single, which has to stay alive until the pointer is
                // cleared. That happens right after the read, so the next round starts with the
                // combined reads again.
                TRaid::SetThreadMemberRead(&Single);
                const int32_t ResultAlone =
                    Raid->ReadSectors(nullptr, Info, Start, Count, Alone.data(), cSector, &StatusAlone);
                const bool NilAlone = Raid->LastDriveNil();
                TRaid::SetThreadMemberRead(nullptr);
                EXPECT_EQ(ResultTogether, ResultAlone);
                EXPECT_EQ(NilTogether, NilAlone);
                EXPECT_EQ(StatusTogether.Unreadable, StatusAlone.Unreadable);
                EXPECT_TRUE(Together == Alone);
            }
        }

    // 1024 sectors in units of 8 sectors are 128 units. RAID 0 of 3: each member's units follow
    // each other; RAID 5 of 3 with a member missing: each present member's units and the parity
    // between them, which rebuilds the missing one, follow each other. One by one they take 128
    // requests and more; together, a request per member. The requests are counted as the device
    // layer hands them to the kernel, alone or through a submission ring.
    std::mutex Lock;
    std::map<std::string, int64_t> ByMember;
    // Counts the requests per file. The mutex guards the map, as the hook may be called from more
    // than one thread.
    General->SetDeviceHooks({.OnOpen = {}, .OnRead = {}, .OnRequest = [&](const std::string& APath, int64_t, int64_t) {
                                 std::lock_guard Guard(Lock);
                                 ++ByMember[APath];
                             }});
    for (const bool Rings : {true, false})
        for (const auto& [Type, Missing] :
             {std::pair{rt0, std::set<int32_t>{}}, std::pair{rt5, std::set<int32_t>{1}}}) {
            SCOPED_TRACE(std::string(Type == rt0 ? "RAID 0" : "RAID 5, one missing") + (Rings ? "" : ", no rings"));
            General->SubmissionRings = Rings;
            // Members of 2048 sectors are larger than the 342 or 512 or so sectors that this
            // request needs of them, so no end of a member splits the requests.
            const TRaidInfo Info = Layout(Type, rboLeftSynchronous, 4096, 3, 0, Missing, cMemberSectors * cSector);
            TBytes Buffer(1024 * cSector);
            ByMember.clear();
            ASSERT_EQ(Raid->ReadSectors(nullptr, Info, 0, 1024, Buffer.data(), cSector), 1024 * cSector);
            // A copy of the counts for this read, taken before the checks go through them.
            const std::map<std::string, int64_t> Seen = ByMember;
            for (int32_t M = 0; M < 3; ++M) {
                SCOPED_TRACE("member " + std::to_string(M));
                const auto Found = Seen.find(Drives->List[M].Drive);
                const int64_t OfMember = Found == Seen.end() ? 0 : Found->second;
                // A present member is asked at least once and the missing one not at all.
                EXPECT_EQ(OfMember > 0, Missing.count(M) == 0);
                // Allows one request more than the ideal. Reads piece by piece would need dozens
                // for each member.
                EXPECT_LE(OfMember, 2);
            }
            // No file besides those of the present members may have been read.
            EXPECT_EQ(Seen.size(), 3 - Missing.size());
        }
    // The hook refers to the mutex and the map in this function.
    General->SetDeviceHooks({});
}

// The Drive of an array drive is its name: with CheckSystem False the array is still read through
// its layer, and nothing of that name is opened.
TEST_F(RaidMemberFileTest, ArrayNamesAreNeverOpened)
{
    for (uint8_t M = 0; M < 2; ++M)
        AddMember(2048, M);
    TDriveInfo Array = Raid->GetRaidPhysical(Layout(rt1, rboNone, 0, 2));
    // The array gets the path of a file that really exists, so a read that went by the name would
    // succeed and bring back the decoy's contents.
    Array.Drive = (FFolder.Path() / "RAID 1").string();
    {
        std::ofstream Decoy(Array.Drive, std::ios::binary);
        Decoy << std::string(cSector * 4, 'X');
    }
    Drives->RegisterImagePath(Array.Drive);
    std::vector<std::string> Opened;
    // Records the paths that the device layer opens.
    General->SetDeviceHooks({.OnOpen = [&](const std::string& APath) { Opened.push_back(APath); }, .OnRead = {}});
    TBytes Buffer(cSector);
    EXPECT_EQ(General->ReadSectors(&Array, 1, 1, Buffer.data(), false), cSector);
    // Sector 1 of member 0 begins with the member number 0 and the sector number 1; the decoy
    // would give 'X' for both.
    EXPECT_EQ(Buffer[0], 0);
    EXPECT_EQ(Buffer[1], 1);
    EXPECT_EQ(std::count(Opened.begin(), Opened.end(), Array.Drive), 0);
}

// ---------------------------------------------------------------------------------------------
// GF(2^8)
// ---------------------------------------------------------------------------------------------

// The XOR of parity sources: with the widest words and with the portable ones, the bytes XOR one
// by one gives, over lengths around the word sizes, sources and target at odd addresses, and
// 1 to 6 sources; the bytes beyond the target are left alone.
TEST(RaidXorTest, WideAndPortableWordsGiveTheBytesOfAByteByByteXor)
{
    std::mt19937 Random(41);
    // Just below, at and above 32 and 64 bytes, where a loop over wide words hands over to its
    // tail, and lengths that mix whole words with a rest.
    const size_t Lengths[] = {0, 1, 7, 31, 32, 33, 63, 64, 65, 95, 1000, 4096, 4096 + 67};
    for (const size_t Length : Lengths) {
        for (size_t Sources = 1; Sources <= 6; ++Sources) {
            // How far the target lies from the start of its buffer. The sources get further
            // shifts, so their alignment differs from the target's and from each other's.
            for (const size_t Skew : {size_t(0), size_t(1), size_t(5), size_t(31)}) {
                SCOPED_TRACE(std::to_string(Length) + " bytes, " + std::to_string(Sources) + " sources, skew " +
                             std::to_string(Skew));
                // 64 spare bytes leave room for the shifts, which stay below 32.
                std::vector<TBytes> Data(Sources, TBytes(Length + 64));
                std::vector<const uint8_t*> From;
                for (size_t K = 0; K < Sources; ++K) {
                    std::generate(Data[K].begin(), Data[K].end(), [&] { return static_cast<uint8_t>(Random()); });
                    From.push_back(Data[K].data() + (Skew + 3 * K) % 32);
                }
                // Filled with a mark outside the target range. Since whole buffers are compared, a
                // write before or after the range is caught along with a wrong result.
                TBytes Expected(Length + 64, 0xA5);
                for (size_t J = 0; J < Length; ++J) {
                    uint8_t Value = 0;
                    for (const uint8_t* Source : From)
                        Value ^= Source[J];
                    Expected[Skew + J] = Value;
                }
                TBytes Wide(Length + 64, 0xA5), Portable(Length + 64, 0xA5);
                TRaid::XorBytes(Wide.data() + Skew, From.data(), Sources, Length);
                // The portable form is tested directly, because XorBytes may take a wider way on
                // the machine that runs the tests.
                TRaid::XorBytesPortable(Portable.data() + Skew, From.data(), Sources, Length);
                EXPECT_TRUE(Wide == Expected);
                EXPECT_TRUE(Portable == Expected);
            }
        }
    }
}

TEST_F(RaidTest, GaloisField)
{
    struct TCase
    {
        // The quotient is A / B. 0x80 * 2 is 0x100, which the polynomial 0x11D reduces to 0x1D. 1
        // / 2 is 0x8E, because 0x8E * 2 = 0x11C and 0x11C ^ 0x11D = 1. Dividing 5 by 0 gives -1,
        // while 0 by 0 gives 0.
        int32_t A, B, Product, Quotient;
    };
    const TCase Cases[] = {
        {2, 2, 4, 1}, {0x80, 2, 0x1D, 0x40}, {1, 2, 2, 0x8E}, {0x1D, 2, 0x3A, 0x80},
        {0, 7, 0, 0}, {5, 0, 0, -1},         {0, 0, 0, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.A) + ", " + std::to_string(Case.B));
        EXPECT_EQ(Raid->GaloisMult(Case.A, Case.B), Case.Product);
        EXPECT_EQ(Raid->GaloisDiv(Case.A, Case.B), Case.Quotient);
    }
    // For each nonzero divisor, dividing and multiplying again has to return the number. Together
    // with the fixed products above this ties the two functions to each other over the whole
    // field.
    for (int32_t A = 1; A < 256; ++A) {
        for (int32_t B = 0; B < 256; ++B)
            ASSERT_EQ(Raid->GaloisMult(A, Raid->GaloisDiv(B, A)), B) << A << ", " << B;
    }
}

// ---------------------------------------------------------------------------------------------
// Volume probes, captions, root files and deletion
// ---------------------------------------------------------------------------------------------

// A volume probe reads through the parent's own read path at its FirstSector plus the offset,
// keeps volumes of 8 MiB and more, finds VMFS 1 MiB on and lists unknown volumes only when asked.
TEST_F(RaidMemberFileTest, VolumeProbes)
{
    const int32_t Parent = AddMember(40000, 0);
    TDriveInfo& Drive = Drives->List[static_cast<size_t>(Parent)];
    // The parent starts at sector 100, so an offset of 16 has to be read at member sector 116. A
    // probe that forgot FirstSector would find other bytes.
    Drive.FirstSector = 100;
    Drive.RaidInfo = Layout(rt1, rboNone, 0, 1);
    // The test file systems: sector 1 (relative to AOffset) starts with "FAT!" or "VMFS" as the
    // member's sector numbers put them. The FAT family's stand-in replaces the real reader's
    // entries, the first of which would be the family's.
    for (TFileSystem Member : {fsFAT12, fsFAT16, fsFAT32})
        Drives->ReaderHooks[Member] = {};
    Drives->ReaderHooks[fsFAT32].IsPartition = [](const TBytes& ABuffer, int64_t AStart) {
        // Bytes 1 and 2 of a label hold the sector number, low byte first, so this recognizes the
        // sector by its number instead of by a real file system.
        return GetUIntFromBytes(ABuffer, AStart + 1, 2) == 100 + 16;
    };
    Drives->ReaderHooks[fsVMFS].IsPartition = [](const TBytes& ABuffer, int64_t AStart) {
        // The parent's start, the probe's offset of 2048 and the 2048 sectors of 1 MiB at which
        // VMFS is looked for.
        return GetUIntFromBytes(ABuffer, AStart + 1, 2) == 100 + 2048 + 2048;
    };
    struct TCase
    {
        const char* Name;
        int64_t Offset;
        int64_t Size;
        // When set, a place without a known file system is not listed; otherwise it is added as
        // unknown.
        bool PartitionOnly;
        bool Added;
        TFileSystem FileSystem;
    };
    // Member sector 116 begins with (0, 116, 0): the test FAT at offset 16 of a parent that begins at 100.
    const TCase Cases[] = {
        {"a file system at the offset", 16, 16384, true, true, fsFAT32},
        {"just under 8 MiB", 16, 16383, false, false, fsUnknown},
        {"nothing there, listed", 17, 16384, false, true, fsUnknown},
        {"nothing there, partitions only", 17, 16384, true, false, fsUnknown},
        {"VMFS 1 MiB on", 2048, 16384, true, true, fsVMFS},
        {"negative offset", -1, 16384, false, false, fsUnknown},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Two entries are there already, so the added volume is the third and its caption counts
        // from 0: "Drive 2".
        TDrivesInfo Result(2);
        EXPECT_EQ(Raid->AddSubDrive(&Drive, Case.Offset, Case.Size, Result, Case.PartitionOnly, " \t"), Case.Added);
        ASSERT_EQ(Result.size(), Case.Added ? 3u : 2u);
        if (!Case.Added)
            continue;
        const TDriveInfo& Volume = Result.back();
        EXPECT_EQ(Volume.FileSystem, Case.FileSystem);
        // Relative to the parent, as it was passed in. This also holds for VMFS: the volume begins
        // at the offset and not 1 MiB later, where its mark was found.
        EXPECT_EQ(Volume.FirstSector, Case.Offset);
        EXPECT_EQ(Volume.SectorsCount, Case.Size);
        EXPECT_EQ(Volume.Caption, "Drive 2");
        EXPECT_TRUE(Volume.DriveTypes.Contains(dtVolume) && Volume.DriveTypes.Contains(dtRaid));
        // The volume keeps the parent's layout as its default.
        EXPECT_EQ(Volume.DefaultRaidInfo.Disks.size(), 1u);
    }
}

TEST_F(RaidTest, CandidateCaptions)
{
    TDriveInfo Drive;
    Drive.Caption = "Drive 0";
    Drive.BytesPerSector = 512;
    Drive.SectorsCount = 2048;
    // 2048 sectors of 512 bytes. The size text is made by the same function, so the test does not
    // depend on how sizes are written.
    const std::string Size = GetSizeCaption(1048576, 0);
    // The number of root files is left out when the file system is unknown, and also when it is -1
    // for not counted. A count of 0 is a real answer and is shown.
    EXPECT_EQ(Raid->GetDriveCaption(Drive, 5), "Drive 0 (Size: " + Size + ")");
    Drive.FileSystem = fsNTFS;
    EXPECT_EQ(Raid->GetDriveCaption(Drive, -1), "Drive 0 NTFS (Size: " + Size + ")");
    EXPECT_EQ(Raid->GetDriveCaption(Drive, 1234),
              "Drive 0 NTFS (Size: " + Size + ", files in the root folder: " + FormatNumber(1234) + ")");
    // A caption with a pattern character is text, not a pattern.
    Drive.Caption = "%s %d";
    EXPECT_EQ(Raid->GetDriveCaption(Drive, 0), "%s %d NTFS (Size: " + Size + ", files in the root folder: 0)");
}

TEST_F(RaidTest, RootFilesGetTheirIcons)
{
    // Stands in for the FAT32 reader and hands over a file, a folder with a meaningless icon and
    // an entry that already has the disk icon. It also checks that just the root folder is asked
    // for.
    Drives->ReaderHooks[fsFAT32].GetFiles = [](PDriveInfo, TFileArray& AResult, bool ARootDirOnly,
                                               const TOnFilesGotten&) {
        EXPECT_TRUE(ARootDirOnly);
        TFile File;
        File.FileInfo.blnFolder = false;
        File.FileInfo.strName = "a.txt";
        AResult.push_back(File);
        TFile Folder;
        Folder.FileInfo.blnFolder = true;
        Folder.FileInfo.strName = "docs";
        Folder.FileInfo.IconIndex = 99;
        AResult.push_back(Folder);
        TFile Disk = Folder;
        Disk.FileInfo.IconIndex = StandardIcons.DiskNormal;
        AResult.push_back(Disk);
    };
    // The file's icon comes from this hook by name. The folder's 99 has to give way to the
    // standard folder icon, while the disk icon is kept.
    OnGetFileIcon = [](const std::string& AName, bool) { return AName == "a.txt" ? 42 : -1; };
    TDriveInfo Drive;
    Drive.FileSystem = fsFAT32;
    Drive.Caption = "Drive 0";
    Drive.VolumeName = "DATA";
    const TFileArray Files = Raid->FindRootFiles(&Drive);
    ASSERT_EQ(Files.size(), 3u);
    EXPECT_EQ(Files[0].FileInfo.IconIndex, 42);
    EXPECT_EQ(Files[1].FileInfo.IconIndex, StandardIcons.FolderNormal);
    EXPECT_EQ(Files[2].FileInfo.IconIndex, StandardIcons.DiskNormal);
    EXPECT_EQ(Drive.Caption, "Drive 0 (DATA)");
    // A second run must not add the volume name to the caption again.
    Raid->FindRootFiles(&Drive);
    EXPECT_EQ(Drive.Caption, "Drive 0 (DATA)");
    // The hook is a global one and would otherwise stay for the tests that follow.
    OnGetFileIcon = nullptr;
}

// Deleting drive 3: array drive 7 with members 3 and 5 gets -1 and 4 in its layout and in its
// defaults (which the drive returns to), and is reported as 6; array drive 2 with member 5
// gets 4 and is not reported.
TEST_F(RaidTest, DeletedMembersAreRenumberedInTheDefaultsToo)
{
    TRaidInfo Seven = Layout(rt1, rboNone, 0, 2);
    Seven.Disks[0].DriveNumber = 3;
    Seven.Disks[1].DriveNumber = 5;
    TRaidInfo Two = Layout(rt1, rboNone, 0, 1);
    Two.Disks[0].DriveNumber = 5;
    // Both the current and the default layout are set, as a drive that returns to its defaults
    // would otherwise bring back the old numbers.
    Drives->List[7].RaidInfo = Drives->List[7].DefaultRaidInfo = Seven;
    Drives->List[2].RaidInfo = Drives->List[2].DefaultRaidInfo = Two;
    std::vector<int32_t> Updated;
    Raid->DriveDeleted(3, Updated);
    // The array is reported by the number it has once drive 3 is out of the list. The entries are
    // still at their old places here, as DriveDeleted changes the numbers and not the list.
    EXPECT_EQ(Updated, std::vector<int32_t>{6});
    for (const TRaidInfo* Info : {&Drives->List[7].RaidInfo, &Drives->List[7].DefaultRaidInfo}) {
        EXPECT_EQ(Info->Disks[0].DriveNumber, -1);
        EXPECT_EQ(Info->Disks[1].DriveNumber, 4);
    }
    // Its member number 5 lies above the deleted 3 and moves down by one, although the array
    // itself, at 2, keeps its place.
    EXPECT_EQ(Drives->List[2].RaidInfo.Disks[0].DriveNumber, 4);
    EXPECT_EQ(Drives->List[2].DefaultRaidInfo.Disks[0].DriveNumber, 4);
}

} // namespace
