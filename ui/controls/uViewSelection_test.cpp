// Tests of the selection rules shared by the item views: no display, no Qt.
#include "uViewSelection.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <set>

namespace {

// Both ends are included, so Range(4, 7) holds four cells: 4, 5, 6 and 7. ALast may be at least
// AFirst - 1, which gives an empty vector; anything lower makes the count negative, and the cast
// to size_t turns that into a huge size.
std::vector<int32_t> Range(int32_t AFirst, int32_t ALast)
{
    std::vector<int32_t> Result(static_cast<size_t>(ALast - AFirst + 1));
    std::iota(Result.begin(), Result.end(), AFirst);
    return Result;
}

// Appends B to the copy of A without sorting. The results are compared with Cells(), which is
// ascending, so the lower rows must be passed first.
std::vector<int32_t> Join(std::vector<int32_t> A, const std::vector<int32_t>& B)
{
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

// The flags stand in the order of the fields of TSelectionShift: Shift first, then Ctrl.
constexpr TSelectionShift cNone{false, false};
constexpr TSelectionShift cShift{true, false};
constexpr TSelectionShift cCtrl{false, true};
constexpr TSelectionShift cShiftCtrl{true, true};

// One user step on a selection: a focus move (Page keys, Home, End, Shift+click), a focus step
// (arrow keys), a Ctrl toggle or a plain selection of one cell.
enum TStepKind
{
    skMove,
    skStep,
    // Also moves the focus to the toggled cell, so the next step starts from there.
    skToggle,
    // Target and Shift are ignored for this kind; the cases fill them with 0 and cNone.
    skClear
};
struct TStep
{
    TStepKind Kind;
    int32_t Target;
    TSelectionShift Shift;
};

// A start-to-end scenario: the steps run in order on a new selection, and only the state after the
// last one is compared. Selected must be listed in ascending order, as Cells() returns it.
struct TRuleCase
{
    const char* Name;
    int32_t Count;
    bool Multiselect;
    std::vector<TStep> Steps;
    std::vector<int32_t> Selected;
    int32_t Focused;
};

// The answers of MoveFocus and StepFocus are dropped here, so a refused target shows only as an
// unchanged selection and focus.
void Apply(TViewSelection& ASelection, const TStep& AStep)
{
    switch (AStep.Kind) {
    case skMove:
        ASelection.MoveFocus(AStep.Target, AStep.Shift);
        break;
    case skStep:
        ASelection.StepFocus(AStep.Target, AStep.Shift);
        break;
    case skToggle:
        ASelection.Toggle(AStep.Target);
        // Sets the focus in a separate call, as a view would do on Ctrl+click; the Shift and Ctrl
        // cases rely on the focus being on the toggled cell.
        ASelection.SetFocused(AStep.Target);
        break;
    case skClear:
        ASelection.ClearSelection();
        break;
    }
}

} // namespace

TEST(CellSet, RunsMergeSplitAndCount)
{
    struct TCase
    {
        const char* Name;
        // True calls AddRange and False calls RemoveRange, both with the two ends included.
        std::vector<std::pair<bool, std::pair<int32_t, int32_t>>> Changes; // add?, range
        std::vector<TCellSet::TRun> Runs;
    };
    // Runs merge when no cell lies between them: 0..4 and 5..9 become 0..9, while 0..4 and 6..9
    // stay apart because 5 is missing. The cases with INT32_MIN and INT32_MAX cover the ends where
    // a neighbour such as Last + 1 does not fit in 32 bits.
    const TCase Cases[] = {
        {"touching ranges merge", {{true, {0, 4}}, {true, {5, 9}}}, {{0, 9}}},
        {"apart ranges stay apart", {{true, {0, 4}}, {true, {6, 9}}}, {{0, 4}, {6, 9}}},
        {"a range bridges two runs", {{true, {0, 2}}, {true, {8, 9}}, {true, {3, 7}}}, {{0, 9}}},
        {"a range swallows runs", {{true, {3, 3}}, {true, {5, 6}}, {true, {0, 9}}}, {{0, 9}}},
        {"removal splits a run", {{true, {0, 9}}, {false, {4, 5}}}, {{0, 3}, {6, 9}}},
        {"removal cuts both ends", {{true, {0, 3}}, {true, {6, 9}}, {false, {2, 7}}}, {{0, 1}, {8, 9}}},
        {"removal outside changes nothing", {{true, {3, 5}}, {false, {6, 9}}, {false, {0, 2}}}, {{3, 5}}},
        {"removal of everything", {{true, {3, 5}}, {true, {7, 7}}, {false, {INT32_MIN, INT32_MAX}}}, {}},
        {"cells at the ends of the range",
         {{true, {INT32_MAX, INT32_MAX}}, {true, {INT32_MIN, INT32_MIN}}},
         {{INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}}},
        {"an empty range is nothing", {{true, {5, 4}}, {true, {1, 1}}, {false, {9, 0}}}, {{1, 1}}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TCellSet Set;
        for (const auto& [Add, Bounds] : Case.Changes) {
            if (Add)
                Set.AddRange(Bounds.first, Bounds.second);
            else
                Set.RemoveRange(Bounds.first, Bounds.second);
        }
        // Compares the runs and not just the cells: two touching runs left unmerged would hold the
        // right cells and still fail here.
        EXPECT_EQ(Set.Runs(), Case.Runs);
        // The count is worked out again from the expected runs, in 64 bits because the length of a
        // run can exceed int32_t. For 0..3 and 6..9 it is 4 + 4 = 8.
        int64_t Expected = 0;
        for (const TCellSet::TRun& Run : Case.Runs)
            Expected += int64_t(Run.Last) - Run.First + 1;
        EXPECT_EQ(Set.Count(), Expected);
    }
}

// Makes the same changes to a TCellSet and to a std::set that handles one cell at a time, so the
// run arithmetic is checked against a model that has no runs.
TEST(CellSet, AgreesWithAPlainSetOverRandomChanges)
{
    // The fixed seed gives the same sequence of changes on every run, so the round number in a
    // failure message can be reproduced.
    std::mt19937 Random(7);
    TCellSet Set;
    std::set<int32_t> Model;
    for (int Round = 0; Round < 3000; ++Round) {
        // Ranges start at 0..199 and hold 1 to 12 cells, so the highest possible cell is 210. The
        // small space makes changes overlap, touch and split runs often.
        const int32_t First = static_cast<int32_t>(Random() % 200);
        const int32_t Last = First + static_cast<int32_t>(Random() % 12);
        // About two changes in three add cells, so the set stays filled enough for the removals to
        // have runs to cut.
        const bool Add = Random() % 3 != 0;
        for (int32_t Cell = First; Cell <= Last; ++Cell)
            Add ? (void)Model.insert(Cell) : (void)Model.erase(Cell);
        Add ? Set.AddRange(First, Last) : Set.RemoveRange(First, Last);
        // The count is compared in every round and stops the test at the first difference; the
        // cells themselves are compared once, after the last round.
        ASSERT_EQ(Set.Count(), static_cast<int64_t>(Model.size())) << "round " << Round;
    }
    EXPECT_EQ(Set.Cells(), std::vector<int32_t>(Model.begin(), Model.end()));
    // Starts at 1 because each run is compared with the one before it. A run must start at least
    // two cells after the previous end, otherwise the two should have been one; the sum is taken
    // in 64 bits so that it cannot overflow.
    for (size_t I = 1; I < Set.Runs().size(); ++I)
        EXPECT_GT(int64_t(Set.Runs()[I].First), int64_t(Set.Runs()[I - 1].Last) + 1) << "runs are maximal";
    // Goes past both sides of the possible cells 0..210, so cells outside the outermost runs are
    // asked for as well.
    for (int32_t Cell = -1; Cell < 215; ++Cell)
        EXPECT_EQ(Set.Contains(Cell), Model.count(Cell) == 1) << Cell;

    TCellSet Assigned;
    std::vector<int32_t> Shuffled(Model.begin(), Model.end());
    // Every cell is now present twice, and the shuffle below also removes the ascending order of
    // the std::set.
    Shuffled.insert(Shuffled.end(), Model.begin(), Model.end());
    std::shuffle(Shuffled.begin(), Shuffled.end(), Random);
    Assigned.Assign(Shuffled);
    EXPECT_TRUE(Assigned == Set) << "Assign builds the same runs from cells in any order, with duplicates";
    // Checked separately because operator== compares only the runs and would not notice a wrong
    // cell count.
    EXPECT_EQ(Assigned.Count(), Set.Count());
}

TEST(ViewSelection, RangeStepAndToggleRules)
{
    // The anchor is not stored; it is the end of the selected block that lies away from the focus.
    // A move to 5 and Shift+click on 8 give 5..8 with the focus on 8, so the anchor is 5 and
    // Shift+click on 2 gives 2..5. In the Shift+End case the step from 6 to 5 leaves the focus at
    // the top of 5..6, so the anchor is 6 and the result is 6..9.
    const TRuleCase Cases[] = {
        {"Shift+Down three times from 4 selects 4..7",
         20,
         true,
         {{skMove, 4, cNone}, {skStep, 5, cShift}, {skStep, 6, cShift}, {skStep, 7, cShift}},
         Range(4, 7),
         7},
        {"then Shift+Up shrinks to 4..6",
         20,
         true,
         {{skMove, 4, cNone}, {skStep, 5, cShift}, {skStep, 6, cShift}, {skStep, 7, cShift}, {skStep, 6, cShift}},
         Range(4, 6),
         6},
        {"Shift+Up past the anchor grows upwards",
         20,
         true,
         {{skMove, 4, cNone}, {skStep, 5, cShift}, {skStep, 4, cShift}, {skStep, 3, cShift}, {skStep, 2, cShift}},
         Range(2, 4),
         2},
        {"Shift+click 8 from {5} selects 5..8", 20, true, {{skMove, 5, cNone}, {skMove, 8, cShift}}, Range(5, 8), 8},
        {"then Shift+click 2 selects 2..5",
         20,
         true,
         {{skMove, 5, cNone}, {skMove, 8, cShift}, {skMove, 2, cShift}},
         Range(2, 5),
         2},
        {"with no focus Shift+click 3 selects 0..3",
         20,
         true,
         {{skMove, 5, cNone}, {skClear, 0, cNone}, {skMove, 3, cShift}},
         Range(0, 3),
         3},
        {"Shift+Down with no focus selects cell 0 on", 20, true, {{skStep, 0, cShift}}, {0}, 0},
        {"Shift+End from the block's top end grows to the end",
         10,
         true,
         {{skMove, 6, cNone}, {skStep, 5, cShift}, {skMove, 9, cShift}},
         Range(6, 9),
         9},
        {"keep-run drops a Ctrl-selected cell outside the block (move)",
         20,
         true,
         {{skMove, 4, cNone}, {skToggle, 12, cCtrl}, {skMove, 4, cCtrl}, {skMove, 6, cShift}},
         Range(4, 6),
         6},
        {"keep-run drops a Ctrl-selected cell outside the block (step)",
         20,
         true,
         {{skMove, 10, cNone}, {skToggle, 2, cCtrl}, {skMove, 10, cCtrl}, {skStep, 11, cShift}},
         {10, 11},
         11},
        {"a Ctrl-selected cell joined to the block stays",
         20,
         true,
         {{skMove, 4, cNone}, {skToggle, 3, cCtrl}, {skMove, 4, cCtrl}, {skStep, 5, cShift}},
         Range(3, 5),
         5},
        {"Ctrl alone moves the focus and keeps the selection",
         20,
         true,
         {{skMove, 4, cNone}, {skStep, 5, cCtrl}, {skMove, 9, cCtrl}},
         {4},
         9},
        {"Shift with Ctrl moves like Shift", 20, true, {{skMove, 4, cNone}, {skMove, 6, cShiftCtrl}}, Range(4, 6), 6},
        {"a plain move selects the target alone",
         20,
         true,
         {{skMove, 4, cNone}, {skMove, 6, cShift}, {skMove, 9, cNone}},
         {9},
         9},
        {"single selection: Shift selects the target only",
         20,
         false,
         {{skMove, 4, cNone}, {skMove, 8, cShift}, {skStep, 9, cShift}},
         {9},
         9},
        {"single selection: a toggle selects alone", 20, false, {{skMove, 4, cNone}, {skToggle, 7, cCtrl}}, {7}, 7},
        {"a target outside the items changes nothing",
         10,
         true,
         {{skMove, 4, cNone}, {skMove, 10, cShift}, {skStep, -1, cShift}, {skMove, -1, cNone}},
         {4},
         4},
    };
    for (const TRuleCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Declared before the selection, which keeps a pointer to the rows and must not outlive
        // them.
        TFlatRows Rows(Case.Count);
        TViewSelection Selection(Rows);
        // Must come before the steps, since changing the mode empties the selection and drops the
        // focus.
        Selection.SetMultiselect(Case.Multiselect);
        for (const TStep& Step : Case.Steps)
            Apply(Selection, Step);
        EXPECT_EQ(Selection.Selected().Cells(), Case.Selected);
        EXPECT_EQ(Selection.Focused(), Case.Focused);
    }
}

TEST(ViewSelection, HeaderRowsJoinBlocksAndNeverJoinTheSelection)
{
    // Three groups of 3, 0 and 4 items with two header rows each, the empty one shown:
    // rows 0-1 header, 2-4 items, 5-6 header (empty group), 7-8 header, 9-12 items.
    TGroupRows Rows;
    // The row count is (2 + 3) + (2 + 0) + (2 + 4) = 13; the empty group adds only its two header
    // rows.
    Rows.SetGroups({3, 0, 4}, 2, true);
    ASSERT_EQ(Rows.RowCount(), 13);
    struct TCase
    {
        const char* Name;
        std::vector<TStep> Steps;
        std::vector<int32_t> Selected;
        int32_t Focused;
    };
    // The steps name the next item row themselves: from 4 the arrow goes to 9, as StepFocus takes
    // a target and not a direction. In the case from below, 10..12 has its focus on 12 and its
    // anchor on 10, so Shift+click on 3 covers rows 3..10, of which 3, 4, 9 and 10 hold items. In
    // the last case 9 stays because only header rows separate it from 4.
    const TCase Cases[] = {
        {"Shift+Down from the last item of a group crosses the headers",
         {{skMove, 3, cNone}, {skStep, 4, cShift}, {skStep, 9, cShift}, {skStep, 10, cShift}},
         {3, 4, 9, 10},
         10},
        {"and Shift+Up shrinks across them again",
         {{skMove, 3, cNone},
          {skStep, 4, cShift},
          {skStep, 9, cShift},
          {skStep, 10, cShift},
          {skStep, 9, cShift},
          {skStep, 4, cShift}},
         {3, 4},
         4},
        {"a range over headers selects the item rows only",
         {{skMove, 2, cNone}, {skMove, 11, cShift}},
         Join(Range(2, 4), Range(9, 11)),
         11},
        {"Shift+click back over the headers from a block below",
         {{skMove, 10, cNone}, {skMove, 12, cShift}, {skMove, 3, cShift}},
         Join({3, 4}, Range(9, 10)),
         3},
        {"keep-block keeps the part beyond the headers",
         {{skMove, 4, cNone}, {skToggle, 9, cCtrl}, {skMove, 4, cCtrl}, {skStep, 3, cShift}},
         {3, 4, 9},
         3},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TViewSelection Selection(Rows);
        Selection.SetMultiselect(true);
        for (const TStep& Step : Case.Steps)
            Apply(Selection, Step);
        EXPECT_EQ(Selection.Selected().Cells(), Case.Selected);
        EXPECT_EQ(Selection.Focused(), Case.Focused);
    }
    TViewSelection All(Rows);
    All.SetMultiselect(true);
    All.SelectAll();
    EXPECT_EQ(All.Selected().Cells(), Join(Range(2, 4), Range(9, 12)));
    // The walk up from 12 reaches 9, passes the header rows 8 to 5, goes on at 4 and ends at 2,
    // the first item row.
    EXPECT_EQ(All.BlockStart(12), 2) << "one block from the first item to the last";
    EXPECT_EQ(All.BlockEnd(2), 12);
    // Row 6 is the second header row of the empty group.
    EXPECT_FALSE(All.MoveFocus(6, cShift)) << "a header row is no target";
}

TEST(GroupRows, MapsRowsAndFlatIndexes)
{
    TGroupRows Rows;
    Rows.SetGroups({2, 0, 3}, 2, false); // rows 0-1 header, 2-3 items, 4-5 header, 6-8 items
    ASSERT_EQ(Rows.RowCount(), 9);
    // Indexed by row. The tenth entry is row 9, one past the last row, which must answer -1 like a
    // header row.
    const std::vector<int32_t> Flat = {-1, -1, 0, 1, -1, -1, 2, 3, 4, -1};
    for (int32_t Row = 0; Row < static_cast<int32_t>(Flat.size()); ++Row) {
        EXPECT_EQ(Rows.FlatIndex(Row), Flat[static_cast<size_t>(Row)]) << Row;
        if (Flat[static_cast<size_t>(Row)] >= 0) {
            EXPECT_EQ(Rows.RowOfFlatIndex(Flat[static_cast<size_t>(Row)]), Row);
        }
    }
    // The five items have the flat indexes 0..4, so 5 is the first one outside.
    EXPECT_EQ(Rows.RowOfFlatIndex(5), -1);
    // A start outside the rows is allowed when the search leads back into them: -3 finds the first
    // item row, and 40 further down finds the last one.
    EXPECT_EQ(Rows.NextItemRow(-3), 2);
    EXPECT_EQ(Rows.NextItemRow(4), 6);
    EXPECT_EQ(Rows.NextItemRow(9), -1);
    EXPECT_EQ(Rows.PrevItemRow(5), 3);
    EXPECT_EQ(Rows.PrevItemRow(1), -1);
    EXPECT_EQ(Rows.PrevItemRow(40), 8);
    EXPECT_EQ(Rows.ItemRunEnd(2), 3);
    // Asked from the middle of the run 6..8, the answer is still its end.
    EXPECT_EQ(Rows.ItemRunEnd(7), 8);

    // With no header rows an empty group takes no row even when shown, so rows and flat indexes
    // coincide: 2 + 0 + 3 = 5 rows.
    TGroupRows Flat0;
    Flat0.SetGroups({2, 0, 3}, 0, true);
    EXPECT_EQ(Flat0.RowCount(), 5) << "without headers the rows are the flat indexes";
    EXPECT_EQ(Flat0.RowOfFlatIndex(4), 4);
}

TEST(ViewSelection, AMillionCellsStayOneRun)
{
    constexpr int32_t cCount = 1000000;
    TFlatRows Rows(cCount);
    TViewSelection Selection(Rows);
    Selection.SetMultiselect(true);
    Selection.SelectAll();
    // Puts the focus on the bottom end of the block, so that the Shift step up gives that cell
    // back and leaves 0..999998.
    Selection.SetFocused(cCount - 1);
    ASSERT_EQ(Selection.Selected().Runs().size(), 1u);
    EXPECT_TRUE(Selection.StepFocus(cCount - 2, cShift));
    ASSERT_EQ(Selection.Selected().Runs().size(), 1u) << "Shift+Up shrinks the one run";
    EXPECT_EQ(Selection.Selected().Runs()[0], (TCellSet::TRun{0, cCount - 2}));
    EXPECT_EQ(Selection.Selected().Count(), cCount - 1);

    // Shift+Home from the bottom of a block that reaches down from the top: the anchor is cell 0.
    Selection.ClearSelection();
    Selection.MoveFocus(0, cNone);
    EXPECT_TRUE(Selection.MoveFocus(cCount - 1, cShift));
    EXPECT_EQ(Selection.Selected().Runs().size(), 1u);
    EXPECT_EQ(Selection.Selected().Count(), cCount);
    // The focus is on the last cell and the far end of the block is 0, so anchor and target are
    // the same cell and only that one remains.
    EXPECT_TRUE(Selection.MoveFocus(0, cShift));
    EXPECT_EQ(Selection.Selected().Cells(), std::vector<int32_t>{0});
}

TEST(ViewSelection, ReportsOnlyAChangedSelection)
{
    TFlatRows Rows(10);
    TViewSelection Selection(Rows);
    Selection.SetMultiselect(true);
    EXPECT_FALSE(Selection.TakeReport()) << "nothing selected, nothing reported yet";
    Selection.Select(3);
    EXPECT_TRUE(Selection.TakeReport());
    EXPECT_FALSE(Selection.TakeReport()) << "the same selection again";
    Selection.Unselect(3);
    Selection.Select(3);
    // The report compares contents and does not count changes, so removing and adding cell 3
    // between two reports leaves nothing to tell.
    EXPECT_FALSE(Selection.TakeReport()) << "changed and changed back";
    Selection.Select(4);
    EXPECT_TRUE(Selection.TakeReport());
    Selection.ClearSelection();
    // An emptied selection differs from the reported {3, 4} and is news too.
    EXPECT_TRUE(Selection.TakeReport());
    EXPECT_FALSE(Selection.TakeReport());
    EXPECT_TRUE(Selection.SetMultiselect(false));
    EXPECT_FALSE(Selection.SetMultiselect(false));
}

TEST(TagIndex, FirstOccurrencesAndGrowth)
{
    TTagIndex Index;
    // 7 and -3 occur twice, and the extreme values are ordinary tags: INT32_MIN is reserved among
    // the stored values only, not among the tags.
    const std::vector<int32_t> Tags = {7, -3, 7, 0, INT32_MIN, INT32_MAX, -3, 12};
    // Each tag maps to 100 plus its position. 7 stands at 0 and 2 and keeps 100; -3 stands at 1
    // and 6 and keeps 101.
    Index.AddFirstCells(Tags, 100);
    struct TCase
    {
        int32_t Tag;
        int32_t Cell; // -1: absent
    };
    const TCase Cases[] = {{7, 100}, {-3, 101}, {0, 103}, {INT32_MIN, 104}, {INT32_MAX, 105}, {12, 107}, {5, -1}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Tag);
        const int32_t* Cell = Index.Find(Case.Tag);
        if (Case.Cell < 0) {
            EXPECT_EQ(Cell, nullptr);
        } else {
            ASSERT_NE(Cell, nullptr);
            EXPECT_EQ(*Cell, Case.Cell);
        }
    }
    // Eight tags, of which two are repeats.
    EXPECT_EQ(Index.Size(), 6u);

    // A million tags in a scattered order: every one found at its first cell, about 10 bytes an
    // entry.
    constexpr int32_t cCount = 1000000;
    std::vector<int32_t> Many(cCount);
    // The product is taken in 64 bits, as it soon exceeds 32. The remainder is 0..1999992, so the
    // tags lie in -1000000..999992 and both signs occur.
    for (int32_t I = 0; I < cCount; ++I)
        Many[static_cast<size_t>(I)] = static_cast<int32_t>((int64_t(I) * 2654435761LL) % 1999993) - 1000000;
    TTagIndex Large;
    Large.AddFirstCells(Many, 0);
    std::set<int32_t> Seen;
    for (int32_t I = 0; I < cCount; ++I) {
        const int32_t Tag = Many[static_cast<size_t>(I)];
        const int32_t* Cell = Large.Find(Tag);
        ASSERT_NE(Cell, nullptr) << Tag;
        // Seen tells a first occurrence from a repeat: the first must map to its own position, a
        // repeat to an earlier one.
        if (Seen.insert(Tag).second) {
            ASSERT_EQ(*Cell, I) << Tag;
        } else {
            ASSERT_LT(*Cell, I) << Tag;
        }
    }
    EXPECT_EQ(Large.Size(), Seen.size());
    // A slot takes 8 bytes, so 12 bytes an entry allows at most 1.5 slots for each. Bytes() goes
    // by the capacity of the vector, so spare room left by growing counts too.
    EXPECT_LE(static_cast<double>(Large.Bytes()) / static_cast<double>(Large.Size()), 12.0);

    TTagIndex Counts;
    // Insert returns a reference to the stored value. The first round stores 0 and raises it to 1;
    // the later rounds find the tag present, ignore the 0 and raise the value to 2 and 3.
    for (int Round = 0; Round < 3; ++Round)
        ++Counts.Insert(42, 0);
    EXPECT_EQ(*Counts.Find(42), 3) << "values can be counted in place";
}

TEST(PointerRules, DoubleClickGuardDragThresholdAndRightButton)
{
    int64_t Now = 5000;
    TPointerRules Rules;
    // The clock reads Now by reference, so assigning to Now moves the time without waiting.
    Rules.SetClock([&Now] { return Now; });
    EXPECT_TRUE(Rules.Accepts(pbLeft)) << "no double click yet";
    Rules.DoubleClicked();
    struct TGuardCase
    {
        int64_t After;
        bool Accepted;
    };
    // The guard ends at exactly 200 ms: 199 is still refused and 200 is accepted. The double click
    // happened once at 5000, and each case sets the time relative to it.
    const TGuardCase GuardCases[] = {{0, false}, {199, false}, {200, true}, {5000, true}};
    for (const TGuardCase& Case : GuardCases) {
        SCOPED_TRACE(Case.After);
        Now = 5000 + Case.After;
        EXPECT_EQ(Rules.Accepts(pbLeft), Case.Accepted);
        EXPECT_FALSE(Rules.Accepts(pbRight)) << "the right button never selects";
        EXPECT_EQ(Rules.Accepts(pbMiddle), Case.Accepted);
    }

    struct TDragCase
    {
        double X, Y;
        bool Starts;
    };
    // Both distances must exceed 1, whatever their sign. (30, 0) fails for want of a vertical
    // move, and (1, 30) fails because 1 is not more than 1.
    const TDragCase DragCases[] = {{2, 2, true},   {30, 0, false},    {0, 30, false}, {1, 30, false},
                                   {-2, -2, true}, {1.5, -1.5, true}, {1, 1, false}};
    for (const TDragCase& Case : DragCases) {
        SCOPED_TRACE(std::to_string(Case.X) + "," + std::to_string(Case.Y));
        EXPECT_EQ(TPointerRules::BeyondDragThreshold(Case.X, Case.Y), Case.Starts);
        // Armed again for every case, since a case that leaves the threshold disarms the press.
        Rules.Arm(100, 100);
        EXPECT_EQ(Rules.LeavesThreshold(100 + Case.X, 100 + Case.Y), Case.Starts);
        EXPECT_EQ(Rules.IsArmed(), !Case.Starts) << "leaving the threshold disarms the press";
    }
    // The last case, (1, 1), stays within the threshold and leaves the press armed, so it has to
    // be disarmed before the check below.
    Rules.Disarm();
    EXPECT_FALSE(Rules.LeavesThreshold(200, 200)) << "an unarmed press never drags";
    Rules.StartDrag();
    EXPECT_TRUE(Rules.EndDrag());
    EXPECT_FALSE(Rules.EndDrag());
}

TEST(TypeAhead, TextsPausesAndTheWalk)
{
    int64_t Now = 0;
    TTypeAhead TypeAhead;
    TypeAhead.SetClock([&Now] { return Now; });
    struct TKey
    {
        int64_t At;
        const char* Char;
        bool Searches;
        const char* Text;
    };
    // At 1900 exactly 1000 ms have passed since the last search, which already starts a new text.
    // At 2000 the text is the single "b" and the same key keeps it so. The two bytes at 2100 are
    // one character. The empty key at 2200 and the space at 2400 leave Text() readable but end it,
    // so the next character replaces it.
    const TKey Keys[] = {
        {0, "b", true, "b"},
        {300, "o", true, "bo"},
        {600, "b", true, "bob"},
        {900, "b", true, "bobb"},
        {1900, "b", true, "b"},
        {2000, "b", true, "b"},
        {2100, "\xc3\xa4", true, "b\xc3\xa4"},
        {2200, "", false, "b\xc3\xa4"},
        {2300, "x", true, "x"},
        {2400, " ", false, "x"},
        {2500, "y", true, "y"},
    };
    for (const TKey& Key : Keys) {
        SCOPED_TRACE(Key.At);
        Now = Key.At;
        EXPECT_EQ(TypeAhead.Key(Key.Char), Key.Searches);
        EXPECT_EQ(TypeAhead.Text(), Key.Text);
        // Called only for a key that asked for a search, as a view would do; the pause before the
        // next key is measured from this call.
        if (Key.Searches)
            TypeAhead.Searched();
    }

    // The walk: from the focused index (+1 for one character) to the end, then from the start.
    const std::vector<std::string> Names = {"alpha", "beta", "bob", "cat", "bravo"};
    // Reads the current text through the reference on each call, so one lambda serves all cases.
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    const auto Matches = [&](int32_t AIndex) {
        return Names[static_cast<size_t>(AIndex)].rfind(TypeAhead.Text(), 0) == 0;
    };
    struct TFindCase
    {
        const char* Text;
        int32_t Focused;
        int32_t Found;
    };
    // "b" from 1 starts at 2 and finds "bob"; from 4 it starts past the end, wraps to 0 and finds
    // "beta" at 1. "bo" from 2 starts at 2 itself, so a longer text keeps the item it already
    // matches. "a" from 0 starts at 1 and comes back round to 0.
    const TFindCase FindCases[] = {{"b", -1, 1},  {"b", 1, 2},  {"b", 2, 4},  {"b", 4, 1}, {"bo", 2, 2},
                                   {"bo", -1, 2}, {"br", 4, 4}, {"z", 0, -1}, {"a", 0, 0}};
    for (const TFindCase& Case : FindCases) {
        SCOPED_TRACE(std::string(Case.Text) + " from " + std::to_string(Case.Focused));
        TypeAhead.Reset();
        Now += 5000;
        // Feeds the text one byte per key, which is enough here because the texts are plain ASCII.
        // The clock stands still meanwhile, so the characters join into one text.
        for (const char* C = Case.Text; *C; ++C) {
            TypeAhead.Key(std::string(1, *C));
            TypeAhead.Searched();
        }
        EXPECT_EQ(TypeAhead.Find(static_cast<int32_t>(Names.size()), Case.Focused, Matches), Case.Found);
    }
}
