/*
 * Works out what the manual RAID editor's boxes offer and turns their state into RAID layouts. The
 * lists that depend on the level ask Raid what that level supports and fall back to an empty or
 * single-entry list when the pointer is null. A finished list is condensed by Box into a small
 * record, and HasAutomaticMode and GetRaidsInfo read those records instead of the lists. They must
 * agree on what counts as undecided, above all for the group width. MoveUp and MoveDown reorder
 * the members and return the indexes that keep the same entries selected.
 */
#include "uRaidManualRules.h"

#include "e_uLanguage.h"
#include "e_uRaid.h"
#include "uFunctions.h"

#include <algorithm>

namespace {

// A language text, or the built-in English one while no language is loaded.
std::string Text(const TLanguageSection& ASection, int64_t AIndex, const char* ADefault)
{
    std::string Entry = ASection[AIndex];
    return Entry.empty() ? std::string(ADefault) : Entry;
}

std::string DetectText()
{
    return Text(Lang::e_Raid, 10, "Detect automatically");
}

std::string NoneText()
{
    return Text(Lang::e_Raid, 8, "None");
}

// Chooses the wanted value, else the fallback item.
void Choose(TRaidChoiceList& AList, int64_t AWanted, int32_t AFallback)
{
    // A successful Select has already set ItemIndex. Otherwise the fallback is clamped to the last
    // item, and an empty list gets -1.
    if (!AList.Select(AWanted))
        AList.ItemIndex = AList.Items.empty() ? -1 : std::min<int32_t>(AFallback, int32_t(AList.Items.size()) - 1);
}

} // namespace

int64_t TRaidChoiceList::Value(int64_t ADefault) const
{
    if (ItemIndex < 0 || ItemIndex >= static_cast<int32_t>(Items.size()))
        return ADefault;
    return Items[static_cast<size_t>(ItemIndex)].Value;
}

// The first selectable match wins. On failure ItemIndex stays as it was, so the caller has to set
// a fallback itself.
bool TRaidChoiceList::Select(int64_t AValue)
{
    for (size_t I = 0; I < Items.size(); ++I) {
        if (Items[I].Selectable && Items[I].Value == AValue) {
            ItemIndex = static_cast<int32_t>(I);
            return true;
        }
    }
    return false;
}

TRaidChoiceList TRaidManualRules::RaidTypes(TRaidType AWanted)
{
    TRaidChoiceList List;
    List.Enabled = true;
    if (Raid == nullptr)
        return List;
    for (TRaidType Type : Raid->GetTypes(rt0)) {
        const std::string Name = Type == rtAuto ? DetectText() : Raid->GetType(Type, false, true);
        List.Items.push_back({Name, Type, true});
    }
    Choose(List, AWanted, 0);
    return List;
}

TRaidChoiceList TRaidManualRules::BlockOrders(TRaidType ALevel, TRaidBlockOrder AWanted)
{
    TRaidChoiceList List;
    if (Raid == nullptr)
        return List;
    // Unlike the other lists, the selection comes from FillBlockOrders and not from Choose,
    // because that call already receives AWanted.
    const TRaidBlockOrders Orders = Raid->GetBlockOrders(ALevel, AWanted, false);
    const TRaid::TBlockOrderItems Items = Raid->FillBlockOrders(Orders, AWanted, false, true);
    for (size_t I = 0; I < Items.Items.size(); ++I) {
        const TRaid::TBlockOrderItem& Item = Items.Items[I];
        std::string Name = Item.Text;
        // The first item of a level with orders is "Detect automatically".
        if (I == 0 && !Orders.Empty() && Item.Value == rboNone)
            Name = DetectText();
        else if (Orders.Empty() && Item.Value == rboNone)
            Name = NoneText();
        // Items with a negative value are kept but cannot be selected. Dropping them would shift
        // the positions, and the ItemIndex copied below counts every item.
        List.Items.push_back({Name, Item.Value, Item.Value >= 0});
    }
    List.ItemIndex = Items.ItemIndex;
    List.Enabled = !Orders.Empty();
    return List;
}

TRaidChoiceList TRaidManualRules::BlockSizes(TRaidType ALevel, int32_t AWanted)
{
    TRaidChoiceList List;
    const std::vector<int32_t> Sizes =
        Raid != nullptr ? Raid->GetAllBlockSizes(ALevel, true, AWanted) : std::vector<int32_t>();
    // A level without block sizes still gets one entry, with the value -1 that also means
    // detection. The disabled box is what tells the two apart, since HasAutomaticMode ignores
    // disabled boxes.
    if (Sizes.empty()) {
        List.Items.push_back({NoneText(), -1, true});
    } else {
        List.Items.push_back({DetectText(), -1, true});
        for (int32_t Size : Sizes)
            List.Items.push_back({GetSizeCaption(Size, 0), Size, true});
    }
    List.Enabled = !Sizes.empty();
    Choose(List, AWanted, 0);
    return List;
}

TRaidChoiceList TRaidManualRules::DisksInGroup(TRaidType ALevel, int32_t AMembers, int32_t AWanted, int32_t ACurrent,
                                               int32_t ALastMembers)
{
    TRaidChoiceList List;
    const bool HasGroups = Raid != nullptr && Raid->HasDisksInGroup(ALevel);
    if (!HasGroups) {
        List.Items.push_back({NoneText(), 0, true});
        List.ItemIndex = 0;
        return List;
    }
    List.Enabled = true;
    const std::vector<int32_t> Widths = Raid->GetDisksInGroup(ALevel, AMembers);
    // Detection is offered only when there is a choice. With a single width, that width becomes
    // item 0 and the fallback below selects it, so the box is decided at once.
    if (Widths.size() > 1)
        List.Items.push_back({DetectText(), 0, true});
    for (int32_t Width : Widths)
        List.Items.push_back({std::to_string(Width), Width, true});
    int64_t Wanted = AWanted;
    // Without an explicit wish the current width survives only if the member count is unchanged
    // and the width is still a candidate. Otherwise -1 matches no detection entry (its value is 0)
    // and the fallback takes item 0. With widths 3 and 6 and a current width of 6, the 6 stays
    // while the count is the same; after a member is added the box returns to detection.
    if (AWanted < 1) {
        const bool Candidate = std::find(Widths.begin(), Widths.end(), ACurrent) != Widths.end();
        Wanted = AMembers == ALastMembers && Candidate ? ACurrent : -1;
    }
    Choose(List, Wanted, 0);
    return List;
}

TRaidChoiceList TRaidManualRules::ParityGroupOffset(TRaidType ALevel, int32_t AWanted)
{
    TRaidChoiceList List;
    if (Raid == nullptr || !Raid->HasParityGroupOffset(ALevel)) {
        List.Items.push_back({NoneText(), 0, true});
        List.ItemIndex = 0;
        return List;
    }
    List.Enabled = true;
    List.Items.push_back({DetectText(), -1, true});
    List.Items.push_back({Text(Lang::e_General, 22, "No"), 0, true});
    List.Items.push_back({Text(Lang::e_General, 21, "Yes"), 1, true});
    Choose(List, AWanted, 0);
    return List;
}

TRaidChoiceList TRaidManualRules::BytesPerSector(int32_t AWanted)
{
    TRaidChoiceList List;
    List.Items.push_back({DetectText(), -1, true});
    List.Items.push_back({FormatNumber(512), 512, true});
    List.Items.push_back({FormatNumber(4096), 4096, true});
    // The fallback is item 1, so an unknown wanted size gives 512, while -1 still selects
    // detection.
    Choose(List, AWanted, 1);
    return List;
}

TRaidChoiceList TRaidManualRules::ByteOrders(TRaidByteOrder AWanted)
{
    TRaidChoiceList List;
    for (TRaidByteOrder Order : {rboAuto, rboStandard, rbo4ByteReverse}) {
        std::string Name = Raid != nullptr ? Raid->GetByteOrder(Order) : std::string();
        if (Order == rboAuto)
            Name = DetectText();
        List.Items.push_back({Name, Order, true});
    }
    // Item 1 is rboStandard, so an order missing from the list ends up as standard and not as
    // detection.
    Choose(List, AWanted, 1);
    return List;
}

bool TRaidManualRules::RotateEnabled(TRaidType ALevel)
{
    return Raid != nullptr && Raid->HasRotateParity(ALevel);
}

TRaidManualBox TRaidManualRules::Box(const TRaidChoiceList& AList, bool AEnabled)
{
    TRaidManualBox Box;
    Box.HasSelection = AList.ItemIndex >= 0 && AList.ItemIndex < static_cast<int32_t>(AList.Items.size());
    Box.Value = AList.Value(0);
    // Also true when nothing is selected, because the index is then -1. Readers that need a real
    // choice must test HasSelection too.
    Box.FirstItem = AList.ItemIndex <= 0;
    Box.Enabled = AEnabled;
    return Box;
}

bool TRaidManualRules::HasAutomaticMode(const TRaidManualState& AState)
{
    // In the lists tested this way item 0 is the detection entry whenever the box is enabled. The
    // group width is tested by value instead: with a single width of 4, item 0 is a real choice
    // and its value 4 counts as decided.
    const auto Undecided = [](const TRaidManualBox& ABox) {
        return ABox.Enabled && (!ABox.HasSelection || ABox.FirstItem);
    };
    return !AState.RaidType.HasSelection || AState.RaidType.FirstItem || Undecided(AState.BlockOrder) ||
           Undecided(AState.BlockSize) ||
           (AState.DisksInGroup.Enabled && (!AState.DisksInGroup.HasSelection || AState.DisksInGroup.Value <= 0)) ||
           Undecided(AState.ParityGroupOffset) || Undecided(AState.BytesPerSector) || Undecided(AState.ByteOrder) ||
           (AState.DiskOrderEnabled && AState.DetectDisksOrder);
}

TRaidsInfo TRaidManualRules::GetRaidsInfo(const TRaidManualState& AState, bool& ADetectDisksOrder,
                                          bool& ADetectParityGroupOffset, const TIsLVM& AIsLVM)
{
    // Both output flags are written only at the end of the try block. With a null Raid or after an
    // exception they keep the caller's values, so initialise them before the call.
    TRaidsInfo Result;
    if (Raid == nullptr)
        return Result;
    try {
        TRaidInfo Info;
        Raid->ClearInfo(Info);
        Info.RaidType = static_cast<TRaidType>(AState.RaidType.HasSelection ? AState.RaidType.Value : int64_t(rtAuto));
        Info.BlockOrder = static_cast<TRaidBlockOrder>(AState.BlockOrder.HasSelection ? AState.BlockOrder.Value : 0);
        Info.BlockSize = static_cast<int32_t>(AState.BlockSize.HasSelection ? AState.BlockSize.Value : -1);
        Info.ByteOrder =
            static_cast<TRaidByteOrder>(AState.ByteOrder.HasSelection ? AState.ByteOrder.Value : int64_t(rboStandard));
        Info.RotateParity = AState.RotateEnabled && AState.RotateParity >= 0 ? AState.RotateParity : 0;
        // Without a selection the value left by ClearInfo stays.
        if (AState.BytesPerSector.HasSelection)
            Info.BytesPerSector = static_cast<int32_t>(AState.BytesPerSector.Value);
        Info.Disks = AState.Disks;
        // One LVM member is enough to switch the whole layout to absolute disk numbers. The
        // callback may be empty, and it is not asked about entries with a negative drive number.
        for (TRaidDisk& Disk : Info.Disks) {
            Disk.IsParentDrive = false;
            if (AIsLVM && Disk.DriveNumber >= 0 && AIsLVM(Disk.DriveNumber))
                Info.ParityQAbsoluteDiskNumbers = true;
        }
        const bool WidthUndecided =
            AState.DisksInGroup.Enabled && (!AState.DisksInGroup.HasSelection || AState.DisksInGroup.Value <= 0);
        Info.DisksInGroup =
            AState.DisksInGroup.Enabled && !WidthUndecided ? static_cast<int32_t>(AState.DisksInGroup.Value) : 0;
        // While the width is open, the list is only padded with empty entries (drive number -1) up
        // to the level's minimum: two members with a minimum of 3 get one empty entry. Once the
        // width is known, UpdateDisksCount adjusts the list from Info, so DisksInGroup has to be
        // set before this point.
        if (WidthUndecided) {
            TRaidDisk Empty;
            Empty.DriveNumber = -1;
            const size_t Minimum = static_cast<size_t>(std::max(Raid->GetMinimumDisks(Info.RaidType), 0));
            if (Info.Disks.size() < Minimum)
                Info.Disks.resize(Minimum, Empty);
        } else {
            Raid->UpdateDisksCount(Info);
        }
        // Only an explicit "Yes" sets the offset. Detection gives false here and is reported
        // through ADetectParityGroupOffset.
        Info.ParityGroupOffset = AState.ParityGroupOffset.Enabled && !AState.ParityGroupOffset.FirstItem &&
                                 AState.ParityGroupOffset.HasSelection && AState.ParityGroupOffset.Value == 1;
        const int32_t Members = static_cast<int32_t>(Info.Disks.size());
        // These two levels give one layout per disk instead of one for the array, skipping the
        // first one or two positions. Four members give disks 1, 2 and 3 for rtUnraid, and 2 and 3
        // for rtUnraidDP. Members is counted after the padding above, so empty entries get a
        // layout too.
        if (Info.RaidType == rtUnraid || Info.RaidType == rtUnraidDP) {
            for (int32_t Disk = Info.RaidType == rtUnraid ? 1 : 2; Disk < Members; ++Disk) {
                Result.push_back(Info);
                Result.back().UnraidDiskNumber = Disk;
            }
        } else {
            Result.push_back(Info);
        }
        ADetectDisksOrder = AState.DiskOrderEnabled && AState.DetectDisksOrder;
        ADetectParityGroupOffset = AState.ParityGroupOffset.Enabled && AState.ParityGroupOffset.HasSelection &&
                                   AState.ParityGroupOffset.FirstItem;
    } catch (...) {
        return Result;
    }
    return Result;
}

// Order matters, for the layouts as well as for their disks, and the four-iterator std::equal also
// makes differing lengths unequal. A field that is not compared here does not count as a change,
// so extend both lambdas along with the structures.
bool TRaidManualRules::SameLayouts(const TRaidsInfo& A, const TRaidsInfo& B)
{
    const auto SameDisk = [](const TRaidDisk& X, const TRaidDisk& Y) {
        return X.IsParentDrive == Y.IsParentDrive && X.DriveNumber == Y.DriveNumber && X.Offset == Y.Offset &&
               X.Size == Y.Size;
    };
    const auto Same = [&SameDisk](const TRaidInfo& X, const TRaidInfo& Y) {
        return X.Manufacturer == Y.Manufacturer && X.Status == Y.Status && X.RaidType == Y.RaidType &&
               X.BlockOrder == Y.BlockOrder && X.BlockSize == Y.BlockSize && X.DisksInGroup == Y.DisksInGroup &&
               X.ParityGroupOffset == Y.ParityGroupOffset && X.RotateParity == Y.RotateParity &&
               X.RotateFirstParity == Y.RotateFirstParity &&
               X.ParityQAbsoluteDiskNumbers == Y.ParityQAbsoluteDiskNumbers &&
               X.UnraidDiskNumber == Y.UnraidDiskNumber && X.BytesPerSector == Y.BytesPerSector &&
               X.ByteOrder == Y.ByteOrder && X.Name == Y.Name && X.Size == Y.Size &&
               std::equal(X.Disks.begin(), X.Disks.end(), Y.Disks.begin(), Y.Disks.end(), SameDisk);
    };
    return std::equal(A.begin(), A.end(), B.begin(), B.end(), Same);
}

namespace {

// Takes the entry at AFrom out and puts it back at ATo (an index of the shortened list).
void Move(TRaidDisks& ADisks, int32_t AFrom, int32_t ATo)
{
    // The entry is copied first because erase destroys it. ATo may equal the length of the
    // shortened list, which appends the entry.
    const TRaidDisk Disk = ADisks[static_cast<size_t>(AFrom)];
    ADisks.erase(ADisks.begin() + AFrom);
    ADisks.insert(ADisks.begin() + ATo, Disk);
}

// The selection sorted, without duplicates and indexes outside the list.
std::vector<int32_t> Clean(std::vector<int32_t> ASelected, size_t ACount)
{
    // Sorting has to come first, since std::unique removes only neighbouring duplicates. Both move
    // methods also rely on the ascending order.
    std::sort(ASelected.begin(), ASelected.end());
    ASelected.erase(std::unique(ASelected.begin(), ASelected.end()), ASelected.end());
    std::erase_if(ASelected, [ACount](int32_t AIndex) { return AIndex < 0 || size_t(AIndex) >= ACount; });
    return ASelected;
}

} // namespace

// Gathers a scattered selection into one block that starts one place above its first entry. With A
// B C D E and 1 and 3 selected, B goes to 0 and D to 1, giving B D A C E and the new selection 0,
// 1. Going upwards through the indexes keeps the later ones valid, because each move shifts only
// entries before them. A selection that already touches the top changes nothing.
std::vector<int32_t> TRaidManualRules::MoveUp(TRaidDisks& ADisks, std::vector<int32_t> ASelected)
{
    const std::vector<int32_t> Selected = Clean(std::move(ASelected), ADisks.size());
    if (Selected.empty() || Selected.front() == 0)
        return Selected;
    int32_t Target = Selected.front() - 1;
    std::vector<int32_t> Result;
    for (int32_t Index : Selected) {
        Move(ADisks, Index, Target);
        Result.push_back(Target++);
    }
    return Result;
}

// The mirror of MoveUp: the block ends one place below the last selected entry. With A B C D E and
// 1 and 3 selected, D goes to 4 and B to 3, giving A C E B D and the selection 3, 4. The indexes
// are taken from the back so that the smaller ones stay valid, and inserting at the front keeps
// the result ascending.
std::vector<int32_t> TRaidManualRules::MoveDown(TRaidDisks& ADisks, std::vector<int32_t> ASelected)
{
    const std::vector<int32_t> Selected = Clean(std::move(ASelected), ADisks.size());
    if (Selected.empty() || Selected.back() == static_cast<int32_t>(ADisks.size()) - 1)
        return Selected;
    int32_t Target = Selected.back() + 1;
    std::vector<int32_t> Result;
    for (auto Index = Selected.rbegin(); Index != Selected.rend(); ++Index) {
        Move(ADisks, *Index, Target);
        Result.insert(Result.begin(), Target--);
    }
    return Result;
}
