// The rows the wizard hands to the layout search: the automatic run, the vendors' layouts (filled so
// that every row yields variants) and the manual editor's layouts with their undecided values.
#include "uRaidMasterRules.h"

#include "TestSupport.h"

#include "e_uRaid.h"

#include <gtest/gtest.h>

namespace {

class TRaidMasterRulesTest : public TEngineTest
{};

TRaidDisks Members(int32_t ACount)
{
    TRaidDisks Disks;
    for (int32_t I = 0; I < ACount; ++I)
        Disks.push_back({false, I, 0, 1048576});
    return Disks;
}

std::vector<TRaidType> Levels(const TRaidVendorTypes& ARows)
{
    std::vector<TRaidType> Result;
    for (const TRaidVendorType& Row : ARows)
        Result.push_back(Row.RaidType);
    return Result;
}

TEST_F(TRaidMasterRulesTest, AutomaticRows)
{
    const TRaidVendorTypes Rows = TRaidMasterRules::AutomaticRows(Members(4));
    EXPECT_EQ(Levels(Rows), Raid->FindRaidsGetRaidVariants(rtAuto, Members(4)));
    ASSERT_FALSE(Rows.empty());
    for (const TRaidVendorType& Row : Rows) {
        SCOPED_TRACE(Raid->GetType(Row.RaidType, false, false));
        EXPECT_EQ(Row.BytesPerSector, (std::vector<int32_t>{512, 4096}));
        EXPECT_TRUE(Row.ByteOrders.Contains(rboStandard));
        EXPECT_FALSE(Row.ByteOrders.Contains(rbo4ByteReverse));
        EXPECT_FALSE(Row.BlockSizes.empty());
        EXPECT_FALSE(Row.BlockOrders.Empty());
        if (!Raid->HasBlockSizes(Row.RaidType))
            EXPECT_EQ(Row.BlockSizes, (std::vector<int32_t>{-1}));
        else
            EXPECT_EQ(Row.BlockSizes, Raid->GetAllBlockSizes(Row.RaidType, false, -1));
        EXPECT_EQ(Row.ParityGroupOffsets, Raid->GetAllParityGroupOffsets(Row.RaidType));
    }
}

TEST_F(TRaidMasterRulesTest, VendorRowsAreFilledAndTooLargeLevelsDropped)
{
    // As the vendor page gives them: no sector sizes, no byte orders, no block size for a level
    // without them.
    TRaidVendorType Raid5;
    Raid5.RaidType = rt5;
    Raid5.BlockOrders.Include(rboLeftSynchronous);
    Raid5.BlockSizes = {65536};
    Raid5.ParityGroupOffsets = {false};
    TRaidVendorType Mirror = Raid5;
    Mirror.RaidType = rt1;
    Mirror.BlockOrders = Raid->GetBlockOrders(rt1, rboNone, true);
    Mirror.BlockSizes.clear();
    TRaidVendorType Raid60 = Raid5;
    Raid60.RaidType = rt60;
    const TRaidVendorTypes Rows = TRaidMasterRules::VendorRows({Raid5, Raid60, Mirror}, Members(4));
    EXPECT_EQ(Levels(Rows), (std::vector<TRaidType>{rt5, rt1})) << "RAID 60 needs eight members";
    for (const TRaidVendorType& Row : Rows) {
        SCOPED_TRACE(Raid->GetType(Row.RaidType, false, false));
        EXPECT_EQ(Row.BytesPerSector, (std::vector<int32_t>{512, 4096}));
        EXPECT_TRUE(Row.ByteOrders.Contains(rboStandard));
        EXPECT_FALSE(Row.BlockSizes.empty());
    }
    EXPECT_EQ(Rows[0].BlockSizes, (std::vector<int32_t>{65536}));
    EXPECT_EQ(Rows[1].BlockSizes, (std::vector<int32_t>{-1}));
    // A ticked level keeps its own choice of sector sizes when it has one.
    Raid5.BytesPerSector = {4096};
    EXPECT_EQ(TRaidMasterRules::VendorRows({Raid5}, Members(4))[0].BytesPerSector, (std::vector<int32_t>{4096}));
    EXPECT_TRUE(TRaidMasterRules::VendorRows({Raid60}, Members(4)).empty());
}

TEST_F(TRaidMasterRulesTest, ManualRows)
{
    TRaidInfo Layout;
    Raid->ClearInfo(Layout);
    Layout.RaidType = rt5;
    Layout.BlockOrder = rboLeftSynchronous;
    Layout.BlockSize = 65536;
    Layout.BytesPerSector = 512;
    Layout.ByteOrder = rboStandard;
    Layout.RotateParity = 16;
    Layout.Disks = Members(4);
    Layout.DisksInGroup = 4;
    TRaidVendorTypes Rows = TRaidMasterRules::ManualRows({Layout}, false);
    ASSERT_EQ(Rows.size(), 1u);
    EXPECT_EQ(Rows[0].BlockOrders.Bits, TRaidBlockOrders{rboLeftSynchronous}.Bits);
    EXPECT_EQ(Rows[0].BlockSizes, (std::vector<int32_t>{65536}));
    EXPECT_EQ(Rows[0].BytesPerSector, (std::vector<int32_t>{512}));
    EXPECT_EQ(Rows[0].RotateParity, 16);
    EXPECT_EQ(Rows[0].ParityGroupOffsets, (std::vector<bool>{false}));
    EXPECT_EQ(TRaidMasterRules::ManualDisksInGroup({Layout}), 4);

    // Undecided order, size, sector size and byte order: everything the search knows.
    Layout.BlockOrder = rboNone;
    Layout.BlockSize = -1;
    Layout.BytesPerSector = -1;
    Layout.ByteOrder = rboAuto;
    Rows = TRaidMasterRules::ManualRows({Layout}, true);
    ASSERT_EQ(Rows.size(), 1u);
    EXPECT_EQ(Rows[0].BlockOrders.Bits, Raid->GetBlockOrders(rt5, rboNone, true).Bits);
    EXPECT_EQ(Rows[0].BlockSizes, Raid->GetAllBlockSizes(rt5, false, -1));
    EXPECT_EQ(Rows[0].BytesPerSector, (std::vector<int32_t>{512, 4096}));
    EXPECT_TRUE(Rows[0].ByteOrders.Contains(rbo4ByteReverse));
    EXPECT_EQ(Rows[0].ParityGroupOffsets, Raid->GetAllParityGroupOffsets(rt5));

    // An undecided group width reaches the search as 0: every candidate width is tried.
    Layout.RaidType = rt10;
    Layout.DisksInGroup = 0;
    EXPECT_EQ(TRaidMasterRules::ManualDisksInGroup({Layout}), 0);
    EXPECT_EQ(TRaidMasterRules::ManualRows({Layout}, false)[0].BlockSizes, Raid->GetAllBlockSizes(rt10, false, -1));

    // An undecided level: one row per level the members allow.
    Layout.RaidType = rtAuto;
    Layout.BytesPerSector = 4096;
    Rows = TRaidMasterRules::ManualRows({Layout}, false);
    EXPECT_EQ(Levels(Rows), Raid->FindRaidsGetRaidVariants(rtAuto, Layout.Disks));
    for (const TRaidVendorType& Row : Rows)
        EXPECT_EQ(Row.BytesPerSector, (std::vector<int32_t>{4096}));
    EXPECT_TRUE(TRaidMasterRules::ManualRows({}, false).empty());
    EXPECT_EQ(TRaidMasterRules::ManualDisksInGroup({}), 0);
}

} // namespace
