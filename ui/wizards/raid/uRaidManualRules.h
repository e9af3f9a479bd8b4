// The rules of the manual RAID editor apart from its widgets: the items of each parameter box with
// their engine values and the item chosen, the state of the boxes as the records read it, whether
// anything is left to detection, the layout records the editor delivers, and the moving of
// selected members up and down.
#pragma once

#include "e_uTypes.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One item of a parameter box: its text, the engine value it carries and whether it can be
// chosen (separator lines cannot).
struct TRaidChoice
{
    std::string Text;
    int64_t Value = 0;
    bool Selectable = true;
};

// The items of a box, the item chosen (-1 for none) and whether the box's row is enabled.
struct TRaidChoiceList
{
    std::vector<TRaidChoice> Items;
    int32_t ItemIndex = -1;
    bool Enabled = false;

    // The value of the chosen item, ADefault when none is chosen.
    int64_t Value(int64_t ADefault) const;
    // Chooses the first selectable item with the value; False (nothing chosen) when none has it.
    bool Select(int64_t AValue);
};

// The parameter boxes as they read: the value chosen in each (or none), whether the first item
// ("Detect automatically", or the one not-applicable item) is the one chosen, and whether the
// row is enabled.
struct TRaidManualBox
{
    bool HasSelection = false;
    int64_t Value = 0;
    bool FirstItem = true;
    bool Enabled = false;
};

struct TRaidManualState
{
    TRaidManualBox RaidType;
    TRaidManualBox BlockOrder;
    TRaidManualBox BlockSize;
    TRaidManualBox DisksInGroup;
    TRaidManualBox ParityGroupOffset;
    TRaidManualBox BytesPerSector;
    TRaidManualBox ByteOrder;
    bool RotateEnabled = false;
    int32_t RotateParity = 0;
    // The disk-order block: enabled with more than one member.
    bool DiskOrderEnabled = false;
    bool DetectDisksOrder = false;
    TRaidDisks Disks;
};

class TRaidManualRules
{
public:
    // Whether a member's drive is an LVM volume (its Q parity then counts members absolutely).
    using TIsLVM = std::function<bool(int32_t ADriveNumber)>;

    // The items of the boxes for the level chosen, with the wanted value chosen when it is there
    // and the box's fallback item otherwise.
    static TRaidChoiceList RaidTypes(TRaidType AWanted);
    static TRaidChoiceList BlockOrders(TRaidType ALevel, TRaidBlockOrder AWanted);
    static TRaidChoiceList BlockSizes(TRaidType ALevel, int32_t AWanted);
    // The group widths for the level and member count. A wanted width below 1 keeps ACurrent when
    // the member count is still ALastMembers (the count of the last fill) and ACurrent is still a
    // candidate; otherwise the first item is chosen.
    static TRaidChoiceList DisksInGroup(TRaidType ALevel, int32_t AMembers, int32_t AWanted, int32_t ACurrent,
                                        int32_t ALastMembers);
    // AWanted: 0 for the "no" item, 1 for the "yes" item, -1 for "Detect automatically".
    static TRaidChoiceList ParityGroupOffset(TRaidType ALevel, int32_t AWanted);
    static TRaidChoiceList BytesPerSector(int32_t AWanted);
    static TRaidChoiceList ByteOrders(TRaidByteOrder AWanted);
    static bool RotateEnabled(TRaidType ALevel);

    // Whether a box with these items and this choice reads as the state says.
    static TRaidManualBox Box(const TRaidChoiceList& AList, bool AEnabled);

    // True while an applicable parameter, or the order of several members, is left to detection.
    static bool HasAutomaticMode(const TRaidManualState& AState);
    // The layout records: one, or one per data disk for the Unraid levels. An undecided group
    // width stays 0 in the records (the search then tries every width), and the members are then
    // padded to the level's minimum only.
    static TRaidsInfo GetRaidsInfo(const TRaidManualState& AState, bool& ADetectDisksOrder,
                                   bool& ADetectParityGroupOffset, const TIsLVM& AIsLVM);

    // The same layouts, field by field and member by member.
    static bool SameLayouts(const TRaidsInfo& A, const TRaidsInfo& B);

    // Moves the selected entries (indexes in ascending order) one place up or down as a block:
    // they end next to each other in their old order, starting one place above the first (or
    // ending one place below the last) selected entry. Answers the new indexes of the moved
    // entries; nothing moves (and the answer is the selection) when the first selected is the first
    // entry (up) or the last selected the last entry (down).
    static std::vector<int32_t> MoveUp(TRaidDisks& ADisks, std::vector<int32_t> ASelected);
    static std::vector<int32_t> MoveDown(TRaidDisks& ADisks, std::vector<int32_t> ASelected);
};
