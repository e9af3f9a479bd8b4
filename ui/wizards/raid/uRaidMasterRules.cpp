/*
 * Turns what the user chose in the wizard into rows for the layout search, where a row holds one
 * RAID level and lists of alternative values to try for it. Automatic rows, and manual rows with
 * an undecided level, are built whole by LevelRow; vendor rows arrive partly filled and only their
 * gaps are closed. The functions keep no state of their own but query the global Raid, and without
 * it the row builders return an empty list.
 */
#include "uRaidMasterRules.h"

#include "e_uRaid.h"

#include <algorithm>

// Dereferences Raid unchecked, so callers test it first. A sector size of -1 expands to 512 and
// 4096, while 4096 stays the single choice.
TRaidVendorType TRaidMasterRules::LevelRow(TRaidType ALevel, int32_t ABytesPerSector, TRaidByteOrder AByteOrder)
{
    TRaidVendorType Row;
    Row.RaidType = ALevel;
    Row.BlockOrders = Raid->GetBlockOrders(ALevel, rboNone, true);
    Row.BlockSizes = Raid->GetAllBlockSizes(ALevel, false, -1);
    if (Row.BlockSizes.empty())
        Row.BlockSizes = {-1};
    Row.ParityGroupOffsets = Raid->GetAllParityGroupOffsets(ALevel);
    Row.BytesPerSector = Raid->GetBytesPerSector(ABytesPerSector);
    Row.ByteOrders = Raid->GetByteOrders(AByteOrder);
    return Row;
}

TRaidVendorTypes TRaidMasterRules::AutomaticRows(const TRaidDisks& ADisks)
{
    TRaidVendorTypes Rows;
    if (Raid == nullptr)
        return Rows;
    for (TRaidType Level : Raid->FindRaidsGetRaidVariants(rtAuto, ADisks))
        Rows.push_back(LevelRow(Level, -1, rboStandard));
    return Rows;
}

TRaidVendorTypes TRaidMasterRules::VendorRows(TRaidVendorTypes ARows, const TRaidDisks& ADisks)
{
    if (Raid == nullptr)
        return {};
    const int64_t Members = static_cast<int64_t>(ADisks.size());
    // Dropped before the filling below: with four members a RAID 60 row goes, since it needs
    // eight.
    std::erase_if(ARows,
                  [Members](const TRaidVendorType& ARow) { return Raid->GetMinimumDisks(ARow.RaidType) > Members; });
    for (TRaidVendorType& Row : ARows) {
        // The vendor table names no sector sizes and byte orders, and no block size for a level
        // without them: a row lacking any of the three would never be tried.
        if (Row.BytesPerSector.empty())
            Row.BytesPerSector = Raid->GetBytesPerSector(-1);
        if (Row.ByteOrders.Empty())
            Row.ByteOrders = Raid->GetByteOrders(rboStandard);
        // A level that does use block sizes is left with its empty list.
        if (Row.BlockSizes.empty() && !Raid->HasBlockSizes(Row.RaidType))
            Row.BlockSizes = {-1};
        if (Row.ParityGroupOffsets.empty())
            Row.ParityGroupOffsets = Raid->GetAllParityGroupOffsets(Row.RaidType);
        if (Row.BlockOrders.Empty())
            Row.BlockOrders = Raid->GetBlockOrders(Row.RaidType, rboNone, true);
    }
    return ARows;
}

TRaidVendorTypes TRaidMasterRules::ManualRows(const TRaidsInfo& ALayouts, bool ADetectParityGroupOffset)
{
    TRaidVendorTypes Rows;
    if (Raid == nullptr)
        return Rows;
    for (const TRaidInfo& Layout : ALayouts) {
        // Of the layout's own values, only members, sector size and byte order count here; the
        // rest comes from each level.
        if (Layout.RaidType == rtAuto) {
            for (TRaidType Level : Raid->FindRaidsGetRaidVariants(rtAuto, Layout.Disks))
                Rows.push_back(LevelRow(Level, Layout.BytesPerSector, Layout.ByteOrder));
            continue;
        }
        TRaidVendorType Row;
        Row.RaidType = Layout.RaidType;
        if (Layout.BlockOrder == rboNone)
            Row.BlockOrders = Raid->GetBlockOrders(Layout.RaidType, rboNone, true);
        else
            Row.BlockOrders.Include(Layout.BlockOrder);
        // Any negative size means undecided: -1 gives the level's full list, 65536 gives just
        // {65536}.
        if (Layout.BlockSize < 0)
            Row.BlockSizes = Raid->GetAllBlockSizes(Layout.RaidType, false, -1);
        else
            Row.BlockSizes = {Layout.BlockSize};
        if (Row.BlockSizes.empty())
            Row.BlockSizes = {-1};
        // When detection is on, the layout's own offset flag is ignored.
        if (ADetectParityGroupOffset)
            Row.ParityGroupOffsets = Raid->GetAllParityGroupOffsets(Layout.RaidType);
        else
            Row.ParityGroupOffsets = {Layout.ParityGroupOffset};
        Row.BytesPerSector = Raid->GetBytesPerSector(Layout.BytesPerSector);
        Row.RotateParity = Layout.RotateParity;
        Row.RotateFirstParity = Layout.RotateFirstParity;
        Row.ByteOrders = Raid->GetByteOrders(Layout.ByteOrder);
        Rows.push_back(Row);
    }
    return Rows;
}

int32_t TRaidMasterRules::ManualDisksInGroup(const TRaidsInfo& ALayouts)
{
    // The empty test must come first, as front() on an empty vector is undefined. A negative width
    // becomes 0.
    return ALayouts.empty() ? 0 : std::max(ALayouts.front().DisksInGroup, 0);
}
