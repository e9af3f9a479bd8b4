// The selection rules that the list, details and icon views share, apart from any widget: cells
// held as runs of consecutive cells, the range, step and keep-block rules of keyboard and mouse,
// the report of a changed selection, the map from item tags to cells, the pointer rules (the
// double-click guard, the drag threshold, the right button) and the type-ahead text.
// No Qt here: the rules run and are tested without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Milliseconds of a monotonic clock. The views take one so that tests can set the time.
using TViewClock = std::function<int64_t()>;
int64_t SteadyClockMs();

// A set of cells (flat item indexes, or grid rows) kept as sorted runs of consecutive cells, so
// that selecting a million cells or a range costs one run, and every change costs O(runs).
class TCellSet
{
public:
    struct TRun
    {
        int32_t First = 0;
        int32_t Last = 0;
        bool operator==(const TRun&) const = default;
    };

    bool Empty() const { return FRuns.empty(); }
    int64_t Count() const { return FCount; }
    bool Contains(int32_t ACell) const;
    // The run that holds the cell; False when the cell is not in the set.
    bool RunOf(int32_t ACell, TRun& ARun) const;
    void Clear();
    void Add(int32_t ACell) { AddRange(ACell, ACell); }
    void Remove(int32_t ACell) { RemoveRange(ACell, ACell); }
    // Both ends included; nothing when AFirst > ALast.
    void AddRange(int32_t AFirst, int32_t ALast);
    void RemoveRange(int32_t AFirst, int32_t ALast);
    // The set becomes exactly the cells given, in any order, duplicates allowed.
    void Assign(std::vector<int32_t> ACells);
    // The lowest and highest cell; only for a set that is not empty.
    int32_t First() const { return FRuns.front().First; }
    int32_t Last() const { return FRuns.back().Last; }
    const std::vector<TRun>& Runs() const { return FRuns; }
    // Every cell, ascending.
    std::vector<int32_t> Cells() const;
    bool operator==(const TCellSet& AOther) const { return FRuns == AOther.FRuns; }

private:
    // The first run that ends at or after ACell.
    size_t FirstRunEndingFrom(int64_t ACell) const;
    // The first run that starts after ACell.
    size_t FirstRunStartingAfter(int64_t ACell) const;

    std::vector<TRun> FRuns;
    int64_t FCount = 0;
};

// Which rows of a view hold items. Rows that hold none (the two header rows of a group in the
// details view) never join the selection, but a block of selected rows runs on across them.
class TViewRows
{
public:
    virtual ~TViewRows() = default;
    virtual int32_t RowCount() const = 0;
    // The first item row at or after ARow, -1 when there is none.
    virtual int32_t NextItemRow(int32_t ARow) const = 0;
    // The last item row at or before ARow, -1 when there is none.
    virtual int32_t PrevItemRow(int32_t ARow) const = 0;
    // The last row of the run of consecutive item rows that holds item row ARow.
    virtual int32_t ItemRunEnd(int32_t ARow) const = 0;
    bool IsItemRow(int32_t ARow) const { return ARow >= 0 && NextItemRow(ARow) == ARow; }
};

// Rows that are all items: the cells 0 .. count - 1 of the list and icon views.
class TFlatRows : public TViewRows
{
public:
    explicit TFlatRows(int32_t ACount = 0) : FCount(ACount < 0 ? 0 : ACount) {}
    void SetCount(int32_t ACount) { FCount = ACount < 0 ? 0 : ACount; }
    int32_t RowCount() const override { return FCount; }
    int32_t NextItemRow(int32_t ARow) const override;
    int32_t PrevItemRow(int32_t ARow) const override;
    int32_t ItemRunEnd(int32_t ARow) const override;

private:
    int32_t FCount;
};

// Rows of groups, each shown group taking some header rows before its items: the row model of
// the details view (two header rows per group while groups are shown; empty groups shown only
// when asked).
class TGroupRows : public TViewRows
{
public:
    // The item count of every group in order.
    void SetGroups(const std::vector<int32_t>& AItemCounts, int32_t AHeaderRows, bool AShowEmptyGroups);
    int32_t RowCount() const override { return FRowCount; }
    int32_t NextItemRow(int32_t ARow) const override;
    int32_t PrevItemRow(int32_t ARow) const override;
    int32_t ItemRunEnd(int32_t ARow) const override;
    // The flat item index of an item row (its position among all items), -1 for other rows.
    int32_t FlatIndex(int32_t ARow) const;
    // The row of a flat item index, -1 outside the items.
    int32_t RowOfFlatIndex(int32_t AIndex) const;

private:
    struct TShownGroup
    {
        int32_t FirstRow = 0;  // its first header row
        int32_t FirstItem = 0; // the flat index of its first item
        int32_t Items = 0;
    };
    // The shown group whose rows hold ARow (the last one starting at or before it), -1 for none.
    int32_t GroupOfRow(int32_t ARow) const;

    std::vector<TShownGroup> FGroups;
    int32_t FHeaderRows = 0;
    int32_t FRowCount = 0;
};

// The Shift and Ctrl keys as the selection rules read them.
struct TSelectionShift
{
    bool Shift = false;
    bool Ctrl = false;
};

// The selected, checked and focused cells of one view, and the rules that change them.
class TViewSelection
{
public:
    // The rows stay the caller's and must outlive the selection.
    explicit TViewSelection(const TViewRows& ARows) : FRows(&ARows) {}

    const TCellSet& Selected() const { return FSelected; }
    TCellSet& Selected() { return FSelected; }
    const TCellSet& Checked() const { return FChecked; }
    TCellSet& Checked() { return FChecked; }
    int32_t Focused() const { return FFocused; }
    void SetFocused(int32_t ACell) { FFocused = ACell; }
    bool Multiselect() const { return FMultiselect; }
    // A change empties the selection and drops the focus; True when the value changed.
    bool SetMultiselect(bool AValue);

    // Adds an item row; in single selection it replaces the selection.
    void Select(int32_t ARow);
    void Unselect(int32_t ARow) { FSelected.Remove(ARow); }
    // Adds the item rows of AFirst .. ALast; in single selection only the first of them, alone.
    void SelectRange(int32_t AFirst, int32_t ALast);
    // The selection becomes the one item row (empty for any other row).
    void SelectOnly(int32_t ARow);
    void Toggle(int32_t ARow);
    // Every item row; only in multiple selection.
    void SelectAll();
    // Nothing selected, nothing focused.
    void ClearSelection();

    // The ends of the block of selected rows next to ARow: from ARow the walk goes up (down)
    // while the next item row is selected, passing over rows without items.
    int32_t BlockStart(int32_t ARow) const;
    int32_t BlockEnd(int32_t ARow) const;
    // Unselects every selected row outside the block around ARow.
    void KeepBlock(int32_t ARow);

    // Moving the focus to ATarget (Page keys, Home, End, Shift+click): with Shift in multiple
    // selection the block grows or shrinks from its far end (the anchor) to the target; with Ctrl
    // alone the selection stays; otherwise the target alone. False (nothing changed) when the
    // target is not an item row.
    bool MoveFocus(int32_t ATarget, TSelectionShift AShift);
    // Stepping the focus to a neighbour (arrow keys): with Shift in multiple selection the
    // focused row leaves a block that shrinks, or joins one that grows, with the target.
    bool StepFocus(int32_t ATarget, TSelectionShift AShift);

    // True when the selection differs from the one last reported; the report copy is renewed.
    bool TakeReport();
    // The owner set the selection itself and knows it: later reports compare with it.
    void MarkReported() { FReported = FSelected; }

private:
    const TViewRows* FRows;
    TCellSet FSelected;
    TCellSet FChecked;
    TCellSet FReported;
    int32_t FFocused = -1;
    bool FMultiselect = false;
};

// A flat hash from item tags to an integer (the first cell that shows the tag, or a count):
// 8 bytes a slot and about 1.3 slots an entry, built once per operation instead of a linear
// search per tag.
class TTagIndex
{
public:
    static constexpr int32_t cEmptyValue = INT32_MIN; // never stored as a value

    void Clear();
    void Reserve(size_t ACount);
    size_t Size() const { return FSize; }
    // Stores the value unless the tag is present; the stored value either way.
    int32_t& Insert(int32_t ATag, int32_t AValue);
    // The stored value, nullptr when the tag is absent.
    const int32_t* Find(int32_t ATag) const;
    int32_t* Find(int32_t ATag);
    // Maps every tag of the sequence to the cell of its first occurrence, the first tag being
    // cell AFirstCell.
    void AddFirstCells(const std::vector<int32_t>& ATags, int32_t AFirstCell);
    // The bytes the slots take.
    size_t Bytes() const { return FSlots.capacity() * sizeof(TSlot); }

private:
    struct TSlot
    {
        int32_t Tag;
        int32_t Value;
    };
    size_t SlotOf(int32_t ATag) const;
    void Grow(size_t ACapacity);

    std::vector<TSlot> FSlots;
    size_t FSize = 0;
};

// The mouse buttons as the pointer rules read them.
enum TPointerButton : uint8_t
{
    pbLeft,
    pbRight,
    pbMiddle
};

// The pointer rules of the item views: a press or release within 200 ms after a double click
// changes neither selection nor focus; the right button never changes the selection; a drag out
// starts once the pointer has moved more than 1 pixel from the press both across and down.
class TPointerRules
{
public:
    static constexpr int64_t cDoubleClickGuardMs = 200;
    static constexpr double cDragThreshold = 1;

    void SetClock(TViewClock AClock) { FClock = std::move(AClock); }
    int64_t Now() const { return FClock ? FClock() : SteadyClockMs(); }

    // A double click happened now.
    void DoubleClicked();
    bool InDoubleClickGuard() const;
    // Whether a press or release of this button may change selection and focus now.
    bool Accepts(TPointerButton AButton) const { return AButton != pbRight && !InDoubleClickGuard(); }

    static bool BeyondDragThreshold(double ADeltaX, double ADeltaY);
    // A press that may become a drag.
    void Arm(double AX, double AY);
    void Disarm() { FArmed = false; }
    bool IsArmed() const { return FArmed; }
    // For an armed press: True when the pointer has left the threshold; the press is disarmed
    // then, whether a drag starts or not.
    bool LeavesThreshold(double AX, double AY);
    void StartDrag() { FDragging = true; }
    // Ends a drag; True when one was in progress.
    bool EndDrag();
    bool IsDragging() const { return FDragging; }

private:
    TViewClock FClock;
    int64_t FDoubleClickTime = 0;
    bool FDoubleClicked = false;
    bool FArmed = false;
    bool FDragging = false;
    double FPressX = 0;
    double FPressY = 0;
};

// The type-ahead search text: characters typed within 1000 ms of each other make one text;
// the same single character typed again starts over, so that it steps through the matches.
class TTypeAhead
{
public:
    static constexpr int64_t cPauseMs = 1000;

    void SetClock(TViewClock AClock) { FClock = std::move(AClock); }
    int64_t Now() const { return FClock ? FClock() : SteadyClockMs(); }

    // A key: its character lower-cased, as UTF-8 (empty for a key without a character). A space
    // or no character ends the text (the next character starts a new one) and answers False;
    // otherwise the text grows or starts over and the answer is True: search for Text().
    bool Key(const std::string& ALowerChar);
    // After the search of a key: the pause counts from now.
    void Searched();
    void Reset();
    const std::string& Text() const { return FText; }
    // The first index, walking from AFocused (+1 when the text is one character, never below 0)
    // to the end and then from the start, for which AMatches holds; -1 when none does.
    int32_t Find(int32_t ACount, int32_t AFocused, const std::function<bool(int32_t AIndex)>& AMatches) const;

private:
    bool IsSingleCharacter() const;

    TViewClock FClock;
    std::string FText;
    int64_t FLastTime = 0;
    bool FHasLast = false;
};
