// The selection rules shared by the item views.
#include "uViewSelection.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// Slots per entry of the tag index at most, before it grows.
constexpr double cTagIndexLoad = 0.77;
// Just above 1 / 0.77 = 1.299, so a table sized by Reserve takes the announced entries without
// growing again: 10 entries get 13 + 1 slots, and 14 * 0.77 = 10.78.
constexpr double cTagIndexSlotsPerEntry = 1.3;

// Negative tags are fine: the cast and the product wrap modulo 2^32.
uint32_t HashTag(int32_t ATag)
{
    // Multiplicative hashing; the range reduction below uses the high bits of the product.
    return static_cast<uint32_t>(ATag) * 0x9E3779B1u;
}

int32_t ClampToInt32(int64_t AValue)
{
    return static_cast<int32_t>(std::clamp<int64_t>(AValue, INT32_MIN, INT32_MAX));
}

} // namespace

// For measuring intervals only: the steady clock does not follow changes of the system time, and
// its zero point has no meaning.
int64_t SteadyClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------------------------------------
// TCellSet
// ---------------------------------------------------------------------------------------------

size_t TCellSet::FirstRunEndingFrom(int64_t ACell) const
{
    // The binary search needs the runs sorted and disjoint. The result is FRuns.size() when no run
    // ends at ACell or later. ACell has 64 bits so that callers may pass one below or above the
    // int32 range.
    return std::partition_point(FRuns.begin(), FRuns.end(), [ACell](const TRun& ARun) { return ARun.Last < ACell; }) -
           FRuns.begin();
}

size_t TCellSet::FirstRunStartingAfter(int64_t ACell) const
{
    // Together with FirstRunEndingFrom this gives a half-open index range [Begin, End) of the runs
    // that meet an interval.
    return std::partition_point(FRuns.begin(), FRuns.end(), [ACell](const TRun& ARun) { return ARun.First <= ACell; }) -
           FRuns.begin();
}

bool TCellSet::Contains(int32_t ACell) const
{
    TRun Run;
    return RunOf(ACell, Run);
}

bool TCellSet::RunOf(int32_t ACell, TRun& ARun) const
{
    const size_t Index = FirstRunEndingFrom(ACell);
    // The first run ending at or after the cell is the only one that can hold it; if it starts
    // later, the cell lies in a gap. ARun is left untouched then.
    if (Index >= FRuns.size() || FRuns[Index].First > ACell)
        return false;
    ARun = FRuns[Index];
    return true;
}

void TCellSet::Clear()
{
    FRuns.clear();
    FCount = 0;
}

void TCellSet::AddRange(int32_t AFirst, int32_t ALast)
{
    if (AFirst > ALast)
        return;
    // Runs that overlap or touch the range merge with it.
    const size_t Begin = FirstRunEndingFrom(int64_t(AFirst) - 1);
    // Both searches reach one cell beyond the range, so no two runs are ever left adjacent and
    // equal sets have equal runs. Adding 4-6 to the runs 1-3 and 7-9 gives the single run 1-9.
    const size_t End = FirstRunStartingAfter(int64_t(ALast) + 1);
    TRun Merged{AFirst, ALast};
    // The lengths of the absorbed runs are taken off and the merged length is added afterwards, so
    // cells that were already in the set are not counted twice.
    for (size_t I = Begin; I < End; ++I) {
        Merged.First = std::min(Merged.First, FRuns[I].First);
        Merged.Last = std::max(Merged.Last, FRuns[I].Last);
        FCount -= int64_t(FRuns[I].Last) - FRuns[I].First + 1;
    }
    FCount += int64_t(Merged.Last) - Merged.First + 1;
    if (Begin < End) {
        FRuns[Begin] = Merged;
        FRuns.erase(FRuns.begin() + static_cast<ptrdiff_t>(Begin) + 1, FRuns.begin() + static_cast<ptrdiff_t>(End));
    } else {
        FRuns.insert(FRuns.begin() + static_cast<ptrdiff_t>(Begin), Merged);
    }
}

void TCellSet::RemoveRange(int32_t AFirst, int32_t ALast)
{
    if (AFirst > ALast)
        return;
    // Unlike in AddRange the range is not widened: runs that merely touch it stay as they are.
    const size_t Begin = FirstRunEndingFrom(AFirst);
    const size_t End = FirstRunStartingAfter(ALast);
    if (Begin >= End)
        return;
    // At most two remainders survive: the front of the first run and the tail of the last. AFirst
    // - 1 and ALast + 1 cannot overflow, because a run reaches beyond them.
    TRun Pieces[2];
    size_t PieceCount = 0;
    if (FRuns[Begin].First < AFirst)
        Pieces[PieceCount++] = TRun{FRuns[Begin].First, AFirst - 1};
    if (FRuns[End - 1].Last > ALast)
        Pieces[PieceCount++] = TRun{ALast + 1, FRuns[End - 1].Last};
    for (size_t I = Begin; I < End; ++I)
        FCount -= int64_t(FRuns[I].Last) - FRuns[I].First + 1;
    for (size_t I = 0; I < PieceCount; ++I)
        FCount += int64_t(Pieces[I].Last) - Pieces[I].First + 1;
    const auto First = FRuns.begin() + static_cast<ptrdiff_t>(Begin);
    const size_t Removed = End - Begin;
    // The remainders overwrite the first affected runs and the surplus is erased. Removing 4-6
    // from the single run 1-9 leaves 1-3 and 7-9, more pieces than runs, and takes the other
    // branch.
    if (Removed >= PieceCount) {
        std::copy(Pieces, Pieces + PieceCount, First);
        FRuns.erase(First + static_cast<ptrdiff_t>(PieceCount), First + static_cast<ptrdiff_t>(Removed));
    } else {
        // One run split in two.
        *First = Pieces[0];
        FRuns.insert(First + 1, Pieces[1]);
    }
}

// Takes the cells by value because it sorts them. After that each cell repeats the last run's end,
// extends it or opens a new run: 5, 3, 4, 4, 8 become the runs 3-5 and 8 with a count of 4.
void TCellSet::Assign(std::vector<int32_t> ACells)
{
    Clear();
    std::sort(ACells.begin(), ACells.end());
    for (const int32_t Cell : ACells) {
        // Compared in 64 bits, since a run may end at INT32_MAX.
        if (!FRuns.empty() && int64_t(Cell) <= int64_t(FRuns.back().Last) + 1) {
            if (Cell > FRuns.back().Last) {
                FRuns.back().Last = Cell;
                ++FCount;
            }
            continue;
        }
        FRuns.push_back(TRun{Cell, Cell});
        ++FCount;
    }
}

std::vector<int32_t> TCellSet::Cells() const
{
    std::vector<int32_t> Result;
    Result.reserve(static_cast<size_t>(FCount));
    // The inner counter has 64 bits: with 32 it would overflow after a run that ends at INT32_MAX.
    for (const TRun& Run : FRuns)
        for (int64_t Cell = Run.First; Cell <= Run.Last; ++Cell)
            Result.push_back(static_cast<int32_t>(Cell));
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------------------------

int32_t TFlatRows::NextItemRow(int32_t ARow) const
{
    if (ARow >= FCount)
        return -1;
    // Each row is an item here, so a valid row is its own answer and a negative one leads to row
    // 0, or to -1 in an empty view.
    return ARow < 0 ? (FCount > 0 ? 0 : -1) : ARow;
}

int32_t TFlatRows::PrevItemRow(int32_t ARow) const
{
    if (ARow < 0 || FCount == 0)
        return -1;
    // A row beyond the end falls back to the last one.
    return std::min(ARow, FCount - 1);
}

int32_t TFlatRows::ItemRunEnd(int32_t) const
{
    // All rows form one run, whatever row is asked for; an empty view gives -1.
    return FCount - 1;
}

// Lays the groups out one after another, header rows first. Counts 2, 0 and 3 with one header row
// and empty groups hidden give groups at rows 0 and 3 with first items 0 and 2, seven rows in all.
void TGroupRows::SetGroups(const std::vector<int32_t>& AItemCounts, int32_t AHeaderRows, bool AShowEmptyGroups)
{
    FGroups.clear();
    FHeaderRows = std::max(AHeaderRows, 0);
    int64_t Row = 0;
    int64_t Item = 0;
    for (const int32_t Count : AItemCounts) {
        const int32_t Items = std::max(Count, 0);
        // A skipped group gets no entry, so indexes into FGroups count shown groups, not positions
        // in AItemCounts.
        if (Items == 0 && !AShowEmptyGroups)
            continue;
        // Stops before the group that would take the row count past INT32_MAX, which keeps the
        // narrowing casts below exact.
        if (Row + FHeaderRows + Items > INT32_MAX)
            break;
        FGroups.push_back(TShownGroup{static_cast<int32_t>(Row), static_cast<int32_t>(Item), Items});
        Row += FHeaderRows + Items;
        Item += Items;
    }
    FRowCount = static_cast<int32_t>(Row);
}

int32_t TGroupRows::GroupOfRow(int32_t ARow) const
{
    if (ARow < 0 || ARow >= FRowCount)
        return -1;
    // The search finds the first group starting after the row; the one before it owns the row.
    // Without header rows an empty group shares its first row with the next group, and taking the
    // last match picks the one that has items.
    const auto It = std::partition_point(FGroups.begin(), FGroups.end(),
                                         [ARow](const TShownGroup& AGroup) { return AGroup.FirstRow <= ARow; });
    return static_cast<int32_t>(It - FGroups.begin()) - 1;
}

int32_t TGroupRows::NextItemRow(int32_t ARow) const
{
    int32_t Group = GroupOfRow(std::max(ARow, 0));
    if (Group < 0)
        return -1;
    // A header row leads to the first item below it, and a group without items is passed over.
    // With groups at rows 0 and 3 and one header row, row 3 gives 4 and row 2 gives itself.
    for (; Group < static_cast<int32_t>(FGroups.size()); ++Group) {
        const TShownGroup& Shown = FGroups[static_cast<size_t>(Group)];
        const int32_t FirstItemRow = Shown.FirstRow + FHeaderRows;
        const int32_t LastItemRow = FirstItemRow + Shown.Items - 1;
        const int32_t Candidate = std::max(ARow, FirstItemRow);
        if (Shown.Items > 0 && Candidate <= LastItemRow)
            return Candidate;
    }
    return -1;
}

int32_t TGroupRows::PrevItemRow(int32_t ARow) const
{
    if (ARow < 0 || FRowCount == 0)
        return -1;
    int32_t Group = GroupOfRow(std::min(ARow, FRowCount - 1));
    // The mirror of NextItemRow: a header row falls back to the last item of an earlier group, so
    // in the same layout row 3 gives 2.
    for (; Group >= 0; --Group) {
        const TShownGroup& Shown = FGroups[static_cast<size_t>(Group)];
        const int32_t FirstItemRow = Shown.FirstRow + FHeaderRows;
        const int32_t LastItemRow = FirstItemRow + Shown.Items - 1;
        const int32_t Candidate = std::min(ARow, LastItemRow);
        if (Shown.Items > 0 && Candidate >= FirstItemRow)
            return Candidate;
    }
    return -1;
}

int32_t TGroupRows::ItemRunEnd(int32_t ARow) const
{
    const int32_t Group = GroupOfRow(ARow);
    if (Group < 0)
        return -1;
    const TShownGroup& Shown = FGroups[static_cast<size_t>(Group)];
    // A header row gives the end of the items below it. In an empty group the result lies before
    // the first item row, so callers must compare it with their own row.
    return Shown.FirstRow + FHeaderRows + Shown.Items - 1;
}

int32_t TGroupRows::FlatIndex(int32_t ARow) const
{
    const int32_t Group = GroupOfRow(ARow);
    if (Group < 0)
        return -1;
    const TShownGroup& Shown = FGroups[static_cast<size_t>(Group)];
    const int32_t Offset = ARow - Shown.FirstRow - FHeaderRows;
    // Header rows give a negative offset and so -1. In a group starting at row 3 with first item 2
    // and one header row, row 5 has offset 1 and index 3.
    return Offset < 0 || Offset >= Shown.Items ? -1 : Shown.FirstItem + Offset;
}

int32_t TGroupRows::RowOfFlatIndex(int32_t AIndex) const
{
    if (AIndex < 0)
        return -1;
    // Skips the groups whose items all come before the index. Empty groups end where they start,
    // so they are never chosen.
    const auto It = std::partition_point(FGroups.begin(), FGroups.end(), [AIndex](const TShownGroup& AGroup) {
        return AGroup.FirstItem + AGroup.Items <= AIndex;
    });
    if (It == FGroups.end())
        return -1;
    return It->FirstRow + FHeaderRows + (AIndex - It->FirstItem);
}

// ---------------------------------------------------------------------------------------------
// TViewSelection
// ---------------------------------------------------------------------------------------------

bool TViewSelection::SetMultiselect(bool AValue)
{
    if (AValue == FMultiselect)
        return false;
    FMultiselect = AValue;
    // Neither selection nor focus survives a change of mode.
    FSelected.Clear();
    FFocused = -1;
    return true;
}

void TViewSelection::Select(int32_t ARow)
{
    // Header rows and rows out of range are refused before anything is cleared, so such a call
    // keeps the selection.
    if (!FRows->IsItemRow(ARow))
        return;
    if (!FMultiselect)
        FSelected.Clear();
    FSelected.Add(ARow);
}

void TViewSelection::SelectRange(int32_t AFirst, int32_t ALast)
{
    int32_t Row = FRows->NextItemRow(AFirst);
    // Single selection takes the first item row in the range; a range without one changes nothing.
    if (!FMultiselect) {
        if (Row >= 0 && Row <= ALast)
            SelectOnly(Row);
        return;
    }
    while (Row >= 0 && Row <= ALast) {
        // Adds a whole run of items at a time and lets NextItemRow jump over the headers, so the
        // work grows with the groups and not with the rows.
        const int32_t End = std::min(FRows->ItemRunEnd(Row), ALast);
        if (End < Row)
            break;
        FSelected.AddRange(Row, End);
        // End + 1 would overflow.
        if (End == INT32_MAX)
            break;
        Row = FRows->NextItemRow(End + 1);
    }
}

void TViewSelection::SelectOnly(int32_t ARow)
{
    // Cleared before the check: a row that is not an item leaves the selection empty.
    FSelected.Clear();
    if (FRows->IsItemRow(ARow))
        FSelected.Add(ARow);
}

void TViewSelection::Toggle(int32_t ARow)
{
    if (FSelected.Contains(ARow))
        FSelected.Remove(ARow);
    else
        Select(ARow);
}

void TViewSelection::SelectAll()
{
    if (!FMultiselect)
        return;
    FSelected.Clear();
    // In an empty view the range is 0 to -1 and selects nothing.
    SelectRange(0, FRows->RowCount() - 1);
}

void TViewSelection::ClearSelection()
{
    FSelected.Clear();
    FFocused = -1;
}

// A block is a stretch of selected items interrupted by nothing but header rows. With 1-2 and 4-5
// selected around a header at row 3, the block of row 5 starts at 1. The row itself need not be
// selected.
int32_t TViewSelection::BlockStart(int32_t ARow) const
{
    int32_t Start = ARow;
    TCellSet::TRun Run;
    if (FSelected.RunOf(ARow, Run))
        Start = Run.First;
    while (Start > INT32_MIN) {
        const int32_t Previous = FRows->PrevItemRow(Start - 1);
        if (Previous < 0 || !FSelected.RunOf(Previous, Run))
            break;
        Start = Run.First;
    }
    return Start;
}

// Mirrors BlockStart downwards, a run at a time.
int32_t TViewSelection::BlockEnd(int32_t ARow) const
{
    int32_t End = ARow;
    TCellSet::TRun Run;
    if (FSelected.RunOf(ARow, Run))
        End = Run.Last;
    while (End < INT32_MAX) {
        const int32_t Next = FRows->NextItemRow(End + 1);
        if (Next < 0 || !FSelected.RunOf(Next, Run))
            break;
        End = Run.Last;
    }
    return End;
}

void TViewSelection::KeepBlock(int32_t ARow)
{
    if (FSelected.Empty())
        return;
    // Both ends are found before anything is removed, since the search reads the selection that is
    // about to be cut.
    const int32_t Start = BlockStart(ARow);
    const int32_t End = BlockEnd(ARow);
    if (Start > INT32_MIN)
        FSelected.RemoveRange(INT32_MIN, Start - 1);
    if (End < INT32_MAX)
        FSelected.RemoveRange(End + 1, INT32_MAX);
}

bool TViewSelection::MoveFocus(int32_t ATarget, TSelectionShift AShift)
{
    if (!FRows->IsItemRow(ATarget))
        return false;
    if (AShift.Shift && FMultiselect) {
        const int32_t Focus = FFocused;
        // No anchor is stored; the block shows it. A selected item above the focus means that the
        // focus is the lower end, so moving down extends the block. Otherwise the focus is the
        // upper end and moving down shrinks it.
        if (ATarget > Focus) {
            const int32_t Before = Focus > INT32_MIN ? FRows->PrevItemRow(Focus - 1) : -1;
            if (Before >= 0 && FSelected.Contains(Before)) {
                SelectRange(Focus, ATarget);
            } else {
                // Middle is the target, or the block's lower end if the target lies beyond it.
                // With 3-6 selected and the focus on 3, target 5 leaves 5-6, while target 8 turns
                // the selection over to 6-8.
                const int32_t Middle = std::min(ATarget, BlockEnd(Focus));
                FSelected.RemoveRange(Focus, Middle);
                SelectRange(Middle, ATarget);
            }
        } else {
            // The same upwards. A target equal to the focus also comes here and ends up selected.
            const int32_t After = Focus < INT32_MAX ? FRows->NextItemRow(Focus + 1) : -1;
            if (After >= 0 && FSelected.Contains(After)) {
                SelectRange(ATarget, Focus);
            } else {
                const int32_t Middle = std::max(ATarget, BlockStart(Focus));
                FSelected.RemoveRange(Middle, Focus);
                SelectRange(ATarget, Middle);
            }
        }
        // Drops selected rows that are not connected with the target.
        KeepBlock(ATarget);
    } else if (AShift.Shift || !AShift.Ctrl) {
        SelectOnly(ATarget);
    }
    // With Ctrl alone neither branch above runs: the focus moves and the selection stays.
    FFocused = ATarget;
    return true;
}

bool TViewSelection::StepFocus(int32_t ATarget, TSelectionShift AShift)
{
    if (!FRows->IsItemRow(ATarget))
        return false;
    if (AShift.Shift && FMultiselect) {
        // A selected target means a step back into the block, so the row being left is dropped;
        // otherwise both rows are selected. Rows in between are not filled in, so the target
        // should be the item next to the focus.
        if (FSelected.Contains(ATarget)) {
            FSelected.Remove(FFocused);
        } else {
            Select(FFocused);
            Select(ATarget);
        }
        KeepBlock(ATarget);
    } else if (AShift.Shift || !AShift.Ctrl) {
        SelectOnly(ATarget);
    }
    FFocused = ATarget;
    return true;
}

bool TViewSelection::TakeReport()
{
    // Compares with the selection last reported, so changes that cancel each other out give no
    // report, and a second call without a change returns false.
    if (FSelected == FReported)
        return false;
    FReported = FSelected;
    return true;
}

// ---------------------------------------------------------------------------------------------
// TTagIndex
// ---------------------------------------------------------------------------------------------

void TTagIndex::Clear()
{
    FSlots.clear();
    // clear() alone would keep the memory.
    FSlots.shrink_to_fit();
    FSize = 0;
}

void TTagIndex::Grow(size_t ACapacity)
{
    std::vector<TSlot> Old;
    Old.swap(FSlots);
    FSlots.assign(std::max<size_t>(ACapacity, 8), TSlot{0, cEmptyValue});
    // Entries must be placed again one by one, because a tag's home slot depends on the capacity.
    for (const TSlot& Slot : Old) {
        if (Slot.Value == cEmptyValue)
            continue;
        FSlots[SlotOf(Slot.Tag)] = Slot;
    }
}

void TTagIndex::Reserve(size_t ACount)
{
    const size_t Wanted = static_cast<size_t>(std::ceil(static_cast<double>(ACount) * cTagIndexSlotsPerEntry)) + 1;
    if (Wanted > FSlots.size())
        Grow(Wanted);
}

size_t TTagIndex::SlotOf(int32_t ATag) const
{
    // The home slot by range reduction, then linear probing to the tag or an empty slot.
    const size_t Capacity = FSlots.size();
    // Scales the 32-bit hash to 0..Capacity - 1 without a division: 0x80000000 with 8 slots gives
    // slot 4. The table must not be empty, and it needs a free slot for the probing to end on an
    // absent tag.
    size_t Slot = static_cast<size_t>((uint64_t(HashTag(ATag)) * Capacity) >> 32);
    while (FSlots[Slot].Value != cEmptyValue && FSlots[Slot].Tag != ATag)
        Slot = Slot + 1 == Capacity ? 0 : Slot + 1;
    return Slot;
}

int32_t& TTagIndex::Insert(int32_t ATag, int32_t AValue)
{
    // Growth comes before the slot is looked up, since it moves every entry. For the same reason
    // the returned reference holds only until the table next grows.
    if (FSlots.empty() || static_cast<double>(FSize + 1) > static_cast<double>(FSlots.size()) * cTagIndexLoad)
        Grow(std::max<size_t>(FSlots.size() * 2, 8));
    TSlot& Slot = FSlots[SlotOf(ATag)];
    // A tag already present keeps its value, and AValue is ignored.
    if (Slot.Value == cEmptyValue) {
        Slot.Tag = ATag;
        // The marker value itself cannot be stored, as the slot would count as empty; it is
        // replaced by the next higher value.
        Slot.Value = AValue == cEmptyValue ? cEmptyValue + 1 : AValue;
        ++FSize;
    }
    return Slot.Value;
}

const int32_t* TTagIndex::Find(int32_t ATag) const
{
    // SlotOf would read outside a table without slots.
    if (FSlots.empty())
        return nullptr;
    const TSlot& Slot = FSlots[SlotOf(ATag)];
    return Slot.Value == cEmptyValue ? nullptr : &Slot.Value;
}

int32_t* TTagIndex::Find(int32_t ATag)
{
    return const_cast<int32_t*>(static_cast<const TTagIndex*>(this)->Find(ATag));
}

void TTagIndex::AddFirstCells(const std::vector<int32_t>& ATags, int32_t AFirstCell)
{
    Reserve(FSize + ATags.size());
    int64_t Cell = AFirstCell;
    // Cells are numbered on through repeated tags, while Insert keeps the first: tags 7, 9, 7 from
    // cell 10 give 7 at 10 and 9 at 11.
    for (const int32_t Tag : ATags) {
        if (Cell > INT32_MAX)
            break;
        Insert(Tag, static_cast<int32_t>(Cell));
        ++Cell;
    }
}

// ---------------------------------------------------------------------------------------------
// TPointerRules
// ---------------------------------------------------------------------------------------------

void TPointerRules::DoubleClicked()
{
    FDoubleClickTime = Now();
    FDoubleClicked = true;
}

bool TPointerRules::InDoubleClickGuard() const
{
    // The flag keeps the guard off until there has been a double click to measure from.
    return FDoubleClicked && Now() - FDoubleClickTime < cDoubleClickGuardMs;
}

bool TPointerRules::BeyondDragThreshold(double ADeltaX, double ADeltaY)
{
    return std::abs(ADeltaX) > cDragThreshold && std::abs(ADeltaY) > cDragThreshold;
}

void TPointerRules::Arm(double AX, double AY)
{
    FArmed = true;
    FPressX = AX;
    FPressY = AY;
}

bool TPointerRules::LeavesThreshold(double AX, double AY)
{
    if (!FArmed || !BeyondDragThreshold(AX - FPressX, AY - FPressY))
        return false;
    // Disarmed on success, so one press reports at most one crossing; Arm is needed before the
    // next.
    FArmed = false;
    return true;
}

bool TPointerRules::EndDrag()
{
    // Tells the caller whether a drag was really under way; a repeated call returns false.
    const bool Was = FDragging;
    FDragging = false;
    return Was;
}

// ---------------------------------------------------------------------------------------------
// TTypeAhead
// ---------------------------------------------------------------------------------------------

bool TTypeAhead::IsSingleCharacter() const
{
    // One UTF-8 sequence: a lead byte and its continuation bytes only.
    if (FText.empty())
        return false;
    // Continuation bytes have the top bits 10, so a letter of two bytes counts as one character,
    // while "ab" does not.
    for (size_t I = 1; I < FText.size(); ++I)
        if ((static_cast<uint8_t>(FText[I]) & 0xC0) != 0x80)
            return false;
    return true;
}

bool TTypeAhead::Key(const std::string& ALowerChar)
{
    if (ALowerChar.empty() || ALowerChar == " ") {
        // A space or an empty key ends the typing: the next character starts a new text.
        FHasLast = false;
        return false;
    }
    // The pause counts from the last Searched call, so the caller must report each search or every
    // key starts afresh. Within the pause "a" then "b" gives "ab", but "a" then "a" stays "a",
    // which lets Find go on to the next match.
    const bool Recent = FHasLast && Now() - FLastTime < cPauseMs;
    if (Recent && FText != ALowerChar)
        FText += ALowerChar;
    else
        FText = ALowerChar;
    return true;
}

void TTypeAhead::Searched()
{
    FLastTime = Now();
    FHasLast = true;
}

void TTypeAhead::Reset()
{
    FText.clear();
    FHasLast = false;
}

int32_t TTypeAhead::Find(int32_t ACount, int32_t AFocused, const std::function<bool(int32_t AIndex)>& AMatches) const
{
    if (ACount <= 0 || !AMatches)
        return -1;
    // A single character starts after the focused entry, so repeating it walks through the
    // matches; a longer text starts at the focused entry, which may still match. With 5 entries
    // and focus 2, one character tries 3, 4, 0, 1, 2. No focus (-1) starts at 0.
    const int32_t Start = ClampToInt32(std::max<int64_t>(int64_t(AFocused) + (IsSingleCharacter() ? 1 : 0), 0));
    for (int32_t I = Start; I < ACount; ++I)
        if (AMatches(I))
            return I;
    for (int32_t I = 0; I < std::min(Start, ACount); ++I)
        if (AMatches(I))
            return I;
    return -1;
}
