// Tests of the file view, offscreen: content operations, routing to the view of the style, the
// style switch, deletions, sorting, type-ahead, and the disk-map content through a test view.
#include "uFileView.h"

#include "uFunctions.h"
#include "uListView.h"

#include "UiTestSupport.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace {

// A view that keeps the contract of the item views over the same selection rules as the real
// ones, numbering its positions in rows with AHeaderRows header rows before each group's items
// (2 like the details view, 0 like the icon view), or disk by disk over the disk groups.
class TTestView : public QWidget, public TItemView
{
public:
    // FSelection is built over FRows and asks it which rows are items, so both must describe the
    // same layout. ADisks makes the view read the disk groups in place of the file groups and
    // drops the header rows.
    explicit TTestView(int32_t AHeaderRows, bool ADisks = false)
        : FHeaderRows(AHeaderRows), FDisks(ADisks), FSelection(FRows)
    {
        // A plain QWidget has the policy NoFocus and takes the keyboard neither by click nor by
        // Tab. The tests of the style switch need a view that can hold the focus as a real one
        // does.
        setFocusPolicy(Qt::StrongFocus);
    }

    QWidget* Control() override { return this; }
    void SetGroups(PFileViewGroups AGroups) override { FGroups = AGroups; }
    void SetDiskGroups(PDiskViewGroups AGroups) override { FDiskGroups = AGroups; }
    // Only the row table is rebuilt. FSelection still holds the old row numbers, which may now
    // name other items, so whoever changes the content has to write selection and checks back by
    // tag afterwards.
    void ContentChanged() override
    {
        ++Calls["ContentChanged"];
        Rebuild();
    }
    // Does the same work as ContentChanged but counts under its own name, so a test can tell a
    // relayout from a mere notice of new content.
    void Realign() override
    {
        ++Calls["Realign"];
        Rebuild();
    }
    std::vector<int32_t> SelectedItems() const override { return TagsOf(FSelection.Selected()); }
    // Replaces the selection with the rows of the tags that are shown. It raises no event: telling
    // the owner about a selection written by the program is left to the file view.
    void SetSelectedItems(const std::vector<int32_t>& ATags) override
    {
        ++Calls["SetSelectedItems"];
        // Without multiselect only the last tag found survives: {21, 10, 99} with 99 unknown
        // selects 10 alone.
        FSelection.Selected().Assign(RowsOf(ATags, !FSelection.Multiselect()));
        // Marks the new state as already told, so that a later Report stays silent unless the
        // selection has changed again since this write.
        FSelection.MarkReported();
        // An empty list clears the selection but leaves the focus where it was. A list whose tags
        // are all unknown moves the focus to -1, and any other list moves it to the first selected
        // row.
        if (!ATags.empty())
            FSelection.SetFocused(FSelection.Selected().Empty() ? -1 : FSelection.Selected().First());
    }
    int32_t SelCount() const override { return static_cast<int32_t>(FSelection.Selected().Count()); }
    void ClearSelection() override
    {
        FSelection.ClearSelection();
        Report();
    }
    void SelectAll() override
    {
        FSelection.SelectAll();
        Report();
    }
    // Goes through SetSelectedItems, so it moves the focus as well and raises nothing. With no
    // items the call changes nothing.
    void SelectFirstItem() override
    {
        const std::vector<int32_t> Tags = Flat();
        if (!Tags.empty())
            SetSelectedItems({Tags.front()});
    }
    // Any negative position clears both selection and focus. Unlike ClearSelection and SelectAll
    // it does not call Report.
    void SelectAndFocus(int32_t APosition) override
    {
        FSelection.SelectOnly(APosition);
        FSelection.SetFocused(APosition < 0 ? -1 : APosition);
    }
    // The walk goes backwards from the last row to find an item row. With two header rows and
    // groups of 2 and 3 items there are 9 rows, and the answer is row 8.
    int32_t LastPosition() const override { return FRows.PrevItemRow(FRows.RowCount() - 1); }
    int32_t FocusedPosition() const override { return FSelection.Focused(); }
    void SetFocusedPosition(int32_t APosition) override { FSelection.SetFocused(APosition); }
    // Takes the header rows out of the focused position. Type-ahead needs this number, because it
    // steps through the flat sequence of tags and not through rows.
    int32_t FocusedFlatIndex() const override { return FRows.FlatIndex(FSelection.Focused()); }
    void ScrollToTop() override { ++Calls["ScrollToTop"]; }
    std::vector<int32_t> CheckedItems() const override { return TagsOf(FSelection.Checked()); }
    // Replaces all checks at once. Passing false keeps every tag found, since check boxes do not
    // depend on multiselect.
    void SetCheckedItems(const std::vector<int32_t>& ATags) override
    {
        ++Calls["SetCheckedItems"];
        FSelection.Checked().Assign(RowsOf(ATags, false));
    }
    int32_t CheckedCount() const override { return static_cast<int32_t>(FSelection.Checked().Count()); }
    // A tag that is not shown counts as unchecked. For a doubled tag the first occurrence decides,
    // the same one that SetChecked writes.
    bool IsChecked(int32_t ATag) const override
    {
        const std::vector<int32_t> Rows = RowsOf({ATag}, false);
        return !Rows.empty() && FSelection.Checked().Contains(Rows.front());
    }
    // RowsOf gives at most one row for one tag, so the loop runs once or, for an unknown tag, not
    // at all. No event is raised, as OnCheckedChanged is kept for checks toggled by the user.
    void SetChecked(int32_t ATag, bool AValue) override
    {
        ++Calls["SetChecked"];
        for (const int32_t Row : RowsOf({ATag}, false))
            AValue ? FSelection.Checked().Add(Row) : FSelection.Checked().Remove(Row);
    }
    void SetBorder(bool AValue) override { Set("Border", AValue); }
    void SetMultiselect(bool AValue) override
    {
        Set("Multiselect", AValue);
        // Besides being recorded, the value must reach the selection rules, because
        // SetSelectedItems asks them whether it may keep more than one row.
        FSelection.SetMultiselect(AValue);
    }
    void SetShowGroups(bool AValue) override { Set("ShowGroups", AValue); }
    void SetShowEmptyGroups(bool AValue) override { Set("ShowEmptyGroups", AValue); }
    void SetShowCheckboxes(bool AValue) override { Set("ShowCheckboxes", AValue); }
    void SetShowIcons(bool AValue) override { Set("ShowIcons", AValue); }
    void SetShowHeader(bool AValue) override { Set("ShowHeader", AValue); }
    void SetSortIndex(int32_t AValue) override { Set("SortIndex", AValue); }
    void SetSortReverse(int32_t AValue) override { Set("SortReverse", AValue); }
    void SetViewStyle(TViewStyle AStyle) override { Set("ViewStyle", AStyle); }
    // Values holds whole numbers, so the width alone stands for the size; a change of height would
    // not show in it.
    void SetThumbnailSize(const QSizeF& ASize) override { Set("ThumbnailSize", static_cast<int>(ASize.width())); }
    void ScrollToItem(int32_t ATag) override { Set("ScrollToItem", ATag); }

    // What the user's click on a row does: the row alone, focused, reported.
    void UserSelects(int32_t ARow)
    {
        FSelection.MoveFocus(ARow, TSelectionShift{});
        Report();
    }
    int32_t RowOfTag(int32_t ATag) const
    {
        const std::vector<int32_t> Rows = RowsOf({ATag}, false);
        return Rows.empty() ? -1 : Rows.front();
    }

    // How often each recorded call arrived. Reading a name that was never counted inserts it and
    // gives 0, so a misspelt name in a test reads as "not called" and raises no error.
    std::map<std::string, int> Calls;
    // The last value each recorded setter received, with booleans as 0 and 1. A setter that was
    // never called also reads as 0, so a test for false should look at Calls too.
    std::map<std::string, int> Values;

protected:
    // Hands the key straight to the file view's handler. Key and Char are local copies because the
    // handler takes them by reference and may set them to 0. The base class is not called, since
    // its handler would ignore the event and let it travel on to the parent.
    void keyPressEvent(QKeyEvent* AEvent) override
    {
        int32_t Key = AEvent->key();
        // Converting to UCS-4 gives one whole character even where UTF-16 needs two units. A key
        // without text, such as Shift, yields 0, which makes the file view start a new type-ahead
        // text.
        char32_t Char = AEvent->text().isEmpty() ? 0 : AEvent->text().toUcs4().front();
        if (OnKeyDown)
            OnKeyDown(this, Key, Char, AEvent->modifiers());
    }

private:
    void Set(const std::string& AName, int AValue)
    {
        ++Calls[AName];
        Values[AName] = AValue;
    }
    // Builds the tags in the order of the positions on every call, reading the live content
    // through the pointers. Each disk is followed by its volumes: disk 100 with volumes 101 and
    // 102, then disk 200, gives 100, 101, 102, 200.
    std::vector<int32_t> Flat() const
    {
        std::vector<int32_t> Tags;
        if (FDisks && FDiskGroups) {
            for (const TDiskViewGroup& Group : *FDiskGroups)
                for (const TDiskViewItem& Disk : Group.Items) {
                    Tags.push_back(Disk.Tag);
                    for (const TDiskViewVolume& Volume : Disk.Volumes)
                        Tags.push_back(Volume.Tag);
                }
        } else if (FGroups) {
            for (const TFileViewGroup& Group : *FGroups)
                Tags.insert(Tags.end(), Group.Items.begin(), Group.Items.end());
        }
        return Tags;
    }
    // Lays out rows from the sizes of the groups. Sizes 2 and 3 with two header rows put the items
    // on rows 2, 3, 6, 7 and 8. The disk map is passed as one group without header rows, so there
    // a position equals the flat index.
    void Rebuild()
    {
        std::vector<int32_t> Sizes;
        if (FDisks)
            Sizes.push_back(static_cast<int32_t>(Flat().size()));
        else if (FGroups)
            for (const TFileViewGroup& Group : *FGroups)
                Sizes.push_back(static_cast<int32_t>(Group.Items.size()));
        FRows.SetGroups(Sizes, FDisks ? 0 : FHeaderRows, false);
    }
    // Turns rows into tags, in the order in which the set lists its rows.
    std::vector<int32_t> TagsOf(const TCellSet& ARows) const
    {
        const std::vector<int32_t> Tags = Flat();
        std::vector<int32_t> Result;
        for (const int32_t Row : ARows.Cells()) {
            const int32_t Index = FRows.FlatIndex(Row);
            // The content may already have shrunk while FRows still has the old sizes, because
            // Flat reads it live. The check drops rows that no longer answer to an item, as well
            // as rows that are no item at all.
            if (Index >= 0 && Index < static_cast<int32_t>(Tags.size()))
                Result.push_back(Tags[static_cast<size_t>(Index)]);
        }
        return Result;
    }
    // Turns tags into rows, skipping unknown ones. The rows come in the order of ATags, not of the
    // positions, and a tag that occurs twice in the content gives the row of its first occurrence.
    std::vector<int32_t> RowsOf(const std::vector<int32_t>& ATags, bool AOnlyLast) const
    {
        const std::vector<int32_t> Tags = Flat();
        std::vector<int32_t> Rows;
        for (const int32_t Tag : ATags) {
            const auto It = std::find(Tags.begin(), Tags.end(), Tag);
            if (It == Tags.end())
                continue;
            const int32_t Row = FRows.RowOfFlatIndex(static_cast<int32_t>(It - Tags.begin()));
            if (AOnlyLast)
                Rows.assign(1, Row);
            else
                Rows.push_back(Row);
        }
        return Rows;
    }
    void Report()
    {
        // TakeReport stands first so that the change is taken as reported even when no handler is
        // set. In the other order a handler set later would be told of an old change.
        if (FSelection.TakeReport() && OnSelChanged)
            OnSelChanged(this);
    }

    int32_t FHeaderRows;
    bool FDisks;
    PFileViewGroups FGroups = nullptr;
    PDiskViewGroups FDiskGroups = nullptr;
    // Must stay declared before FSelection: members are built in the order of their declaration,
    // and the constructor passes this one to the selection.
    TGroupRows FRows;
    TViewSelection FSelection;
};

// Gives each test a fresh file view with a clock set by hand and a count of its selection events.
// Tests replace single item views by a TTestView to see which calls get through to them.
class FileViewTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        View = std::make_unique<TFileView>();
        View->resize(600, 300);
        // The clock reads Now each time it is asked, so a test moves time by assigning the field.
        // A test that makes its own TFileView loses this clock and the handler below.
        View->SetClock([this] { return Now; });
        View->OnSelChanged = [this](QObject* Sender) {
            // The item view reports itself as the sender, so this holds only if the file view
            // passes its own address on to the owner.
            EXPECT_EQ(Sender, View.get());
            ++SelChanges;
        };
    }
    void TearDown() override
    {
        // Destroys the file view, and with it the installed test views, before the base class
        // tears down. Pointers returned by Install are dangling from here on.
        View.reset();
        TUiTest::TearDown();
    }
    // The address is taken before the pointer is moved into the file view, which owns the view
    // from then on. It stays valid until another view is installed in the same slot or the file
    // view is destroyed.
    TTestView* Install(TViewStyle AStyle, int32_t AHeaderRows, bool ADisks = false)
    {
        auto Test = std::make_unique<TTestView>(AHeaderRows, ADisks);
        TTestView* Result = Test.get();
        View->InstallView(AStyle, std::move(Test));
        return Result;
    }
    // Names shown in column 0, by tag.
    void Names(const std::map<int32_t, std::string>& ANames)
    {
        FNames = ANames;
        // Looks the tag up at the time of the call, so later changes to FNames take effect. The
        // column is ignored, and an unknown tag has an empty text.
        View->OnGetData = [this](int32_t ATag, int32_t, bool&) -> std::string {
            const auto It = FNames.find(ATag);
            return It == FNames.end() ? std::string() : It->second;
        };
    }
    // AAt is a point on the clock, not a delay. The event is sent directly to the target and
    // handled before the call returns, so the window need not be shown or focused.
    void Type(QWidget* ATarget, const QString& AText, int64_t AAt)
    {
        Now = AAt;
        QKeyEvent Event(QEvent::KeyPress, 0, Qt::NoModifier, AText);
        QApplication::sendEvent(ATarget, &Event);
    }
    static std::vector<int32_t> Tags(const TFileViewGroups& AGroups)
    {
        std::vector<int32_t> Result;
        for (const TFileViewGroup& Group : AGroups)
            Result.insert(Result.end(), Group.Items.begin(), Group.Items.end());
        return Result;
    }

    int64_t Now = 1000000;
    int SelChanges = 0;
    std::map<int32_t, std::string> FNames;
    std::unique_ptr<TFileView> View;
};

} // namespace

// The field initialisers of the class say vsList and false where this test expects vsDetails and
// true, so these values have to come from the constructor. A default dropped there shows up here.
TEST_F(FileViewTest, ANewViewShowsTheDetailsWithItsDefaults)
{
    EXPECT_EQ(View->ViewStyle(), vsDetails);
    EXPECT_TRUE(View->Multiselect());
    EXPECT_TRUE(View->ShowGroups());
    EXPECT_TRUE(View->ShowEmptyGroups());
    EXPECT_TRUE(View->ShowIcons());
    EXPECT_TRUE(View->ShowHeader());
    EXPECT_TRUE(View->ColumnClick());
    EXPECT_TRUE(View->ColumnResize());
    EXPECT_FALSE(View->AutoSizeLastColumn());
    EXPECT_FALSE(View->ShowCheckboxes());
    ASSERT_NE(View->ListView, nullptr);
    EXPECT_TRUE(View->ListView->Multiselect());
    EXPECT_FALSE(View->ListView->isVisible());
    EXPECT_EQ(View->Count(), 0);
    // The details view built in takes them too: its header is shown.
    ASSERT_NE(View->DetailView, nullptr);
    auto* Header = View->DetailView->Control()->findChild<QHeaderView*>();
    ASSERT_NE(Header, nullptr);
    View->show();
    // Until the window is exposed the layout may not have run, and the height of the header would
    // mean nothing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(View.get()));
    EXPECT_TRUE(Header->isVisibleTo(View.get()));
    EXPECT_GT(Header->height(), 0);
    View->hide();

    // A view installed later gets the values the others have.
    TTestView* Details = Install(vsDetails, 2);
    // The new view serves the current style, so it becomes the current view at once. Header
    // belonged to the view it replaced and must not be used from here on.
    EXPECT_EQ(View->CurrentView(), Details);
    EXPECT_EQ(Details->Values["Multiselect"], 1);
    EXPECT_EQ(Details->Values["ShowGroups"], 1);
    EXPECT_EQ(Details->Values["ShowEmptyGroups"], 1);
    EXPECT_EQ(Details->Values["ShowIcons"], 1);
    EXPECT_EQ(Details->Values["ShowHeader"], 1);
}

TEST_F(FileViewTest, GroupsAndItems)
{
    View->AddGroup(1, "one");
    View->AddGroup(2, "two");
    // A group tag that exists is left alone: group 1 keeps the text "one". The same goes for
    // inserting group 2 again below.
    View->AddGroup(1, "again");
    // Inserting puts the group in front of the others, while adding puts it at the end.
    View->InsertGroup(0, "zero");
    View->InsertGroup(2, "not again");
    View->AddItem(10, 1);
    // There is no group 3 yet, so adding the item creates it at the end with an empty text.
    View->AddItem(30, 3);
    View->AddItems({20, 21}, 2);
    // Positions are clamped to the group. Starting from {10}, position -4 becomes 0 and gives {11,
    // 10}, position 99 becomes the end and gives {11, 10, 12}, and position 1 gives {11, 13, 10,
    // 12}.
    View->InsertItem(11, -4, 1);
    View->InsertItem(12, 99, 1);
    View->InsertItem(13, 1, 1);
    View->AddItem(40, 4);
    // Takes item 40 away together with its group, so neither appears in the expected content.
    View->DeleteGroup(4);
    View->RenameGroup(2, "renamed");
    // Renaming a tag that no group has creates nothing.
    View->RenameGroup(77, "nobody");
    struct TGroup
    {
        int32_t Tag;
        std::string Text;
        std::vector<int32_t> Items;
    };
    const std::vector<TGroup> Expected = {
        {0, "zero", {}}, {1, "one", {11, 13, 10, 12}}, {2, "renamed", {20, 21}}, {3, "", {30}}};
    ASSERT_EQ(View->Groups().size(), Expected.size());
    for (size_t I = 0; I < Expected.size(); ++I) {
        SCOPED_TRACE(I);
        EXPECT_EQ(View->Groups()[I].Tag, Expected[I].Tag);
        EXPECT_EQ(View->Groups()[I].Text, Expected[I].Text);
        EXPECT_EQ(View->Groups()[I].Items, Expected[I].Items);
    }
    EXPECT_EQ(View->Count(), 7);
    EXPECT_EQ(View->Items(), (std::vector<int32_t>{11, 13, 10, 12, 20, 21, 30}));

    // Disk groups: group 6 files its disks in group 4; volumes go to the last disk of the tag.
    View->AddDiskGroup(4, "disks");
    View->AddDiskGroup(4, "again");
    View->AddDiskItem(100, 0, "disk 0", 6);
    View->AddDiskItem(200, 1, "disk 1", 8);
    View->AddDiskItem(100, 2, "disk 2 with a doubled tag", 8);
    // Disk 100 exists twice, in group 4 and in group 8. The volume goes to the one added last, so
    // the first one stays without volumes.
    View->AddDiskVolume(101, 100, 5);
    // No disk has the tag 12345, so this volume is dropped.
    View->AddDiskVolume(999, 12345, 6);
    View->RenameDiskGroup(8, "found");
    ASSERT_EQ(View->DiskGroups().size(), 2u);
    EXPECT_EQ(View->DiskGroups()[0].Tag, 4);
    EXPECT_EQ(View->DiskGroups()[0].Text, "disks");
    ASSERT_EQ(View->DiskGroups()[0].Items.size(), 1u);
    EXPECT_TRUE(View->DiskGroups()[0].Items[0].Volumes.empty());
    EXPECT_EQ(View->DiskGroups()[1].Tag, 8);
    EXPECT_EQ(View->DiskGroups()[1].Text, "found");
    ASSERT_EQ(View->DiskGroups()[1].Items.size(), 2u);
    ASSERT_EQ(View->DiskGroups()[1].Items[1].Volumes.size(), 1u);
    EXPECT_EQ(View->DiskGroups()[1].Items[1].Volumes[0].Tag, 101);
    EXPECT_EQ(View->DiskGroups()[1].Items[1].Volumes[0].DriveNumber, 5);

    View->DeleteGroups();
    EXPECT_TRUE(View->Groups().empty());
    EXPECT_TRUE(View->DiskGroups().empty());

    // The drive groups of the interface helpers come through the same operations.
    AddDriveGroups(*View);
    std::vector<int32_t> GroupTags, DiskGroupTags;
    for (const TFileViewGroup& Group : View->Groups())
        GroupTags.push_back(Group.Tag);
    for (const TDiskViewGroup& Group : View->DiskGroups())
        DiskGroupTags.push_back(Group.Tag);
    EXPECT_EQ(GroupTags, (std::vector<int32_t>{3, 1, 2, 4, 5, 6, 7, 8}));
    // Group 6 is missing here because its disks are filed in group 4. The order is the one in
    // which the groups are shown, not that of the numbers.
    EXPECT_EQ(DiskGroupTags, (std::vector<int32_t>{1, 2, 7, 4, 8}));
}

TEST_F(FileViewTest, DeletingItemsKeepsSelectionChecksAndFocusOfTheRest)
{
    struct TCase
    {
        const char* Name;
        TViewStyle Style;
        std::vector<int32_t> Items;
        std::vector<int32_t> Selected, Checked;
        int32_t Focus; // -1: the one the selection gives
        std::vector<int32_t> Deleted;
        std::vector<int32_t> Left, SelectedAfter, CheckedAfter;
        int32_t FocusAfter; // -2: not checked
    };
    // In the first two cases tag 2 stands at two places, but selecting and checking by tag touches
    // the first. Deleting it removes both and leaves {1, 3, 4} with the focus on tag 1: position 0
    // in the list, but row 2 below two header rows.
    const TCase Cases[] = {
        {"a doubled tag goes twice, the rest keep their state",
         vsList,
         {1, 2, 3, 2, 4},
         {1, 2, 3},
         {2, 4},
         -1,
         {2},
         {1, 3, 4},
         {1, 3},
         {4},
         0},
        {"the same in a view with header rows",
         vsDetails,
         {1, 2, 3, 2, 4},
         {1, 2, 3},
         {2, 4},
         -1,
         {2},
         {1, 3, 4},
         {1, 3},
         {4},
         2},
        {"a focus past the end moves to the last item",
         vsList,
         {1, 2, 3, 4, 5},
         {},
         {},
         4,
         {4, 5},
         {1, 2, 3},
         {},
         {},
         2},
        {"unknown tags change nothing", vsList, {1, 2, 3}, {2}, {3}, -1, {9}, {1, 2, 3}, {2}, {3}, 1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Each case starts from a new file view so that no selection or focus is left from the one
        // before. The handler set in SetUp went with the old view and has to be set again.
        View = std::make_unique<TFileView>();
        View->OnSelChanged = [this](QObject*) { ++SelChanges; };
        Install(vsDetails, 2);
        View->SetViewStyle(Case.Style);
        View->SetShowCheckboxes(true);
        View->AddItems(Case.Items, 1);
        View->SetSelectedItems(Case.Selected);
        View->SetCheckedItems(Case.Checked);
        if (Case.Focus >= 0)
            View->SetFocusedRow(Case.Focus);
        // Set up after the selection has been written, since that write raises the event itself.
        // From here on only the deletion could be counted.
        QSignalSpy Spy(View.get(), &TFileView::SelChanged);
        SelChanges = 0;
        View->DeleteItems(Case.Deleted);
        EXPECT_EQ(View->Items(), Case.Left);
        EXPECT_EQ(View->SelectedItems(), Case.SelectedAfter);
        EXPECT_EQ(View->CheckedItems(), Case.CheckedAfter);
        EXPECT_EQ(View->FocusedRow(), Case.FocusAfter);
        // Even where a selected tag has been deleted the file view raises nothing; an owner that
        // depends on the selection has to look again after its own call.
        EXPECT_EQ(SelChanges, 0);
        EXPECT_EQ(Spy.count(), 0);
    }
}

TEST_F(FileViewTest, ClearingItemsKeepsTheGroups)
{
    View->SetViewStyle(vsList);
    View->SetShowCheckboxes(true);
    View->AddGroup(1, "one");
    View->AddGroup(2, "two");
    View->AddItems({1, 2}, 1);
    View->AddItems({3}, 2);
    View->AddDiskItem(7, 0, "disk", 4);
    View->SetSelectedItems({2, 3});
    View->SetCheckedItems({1});
    View->ClearItems();
    ASSERT_EQ(View->Groups().size(), 2u);
    EXPECT_EQ(View->Groups()[0].Text, "one");
    EXPECT_EQ(View->Groups()[1].Text, "two");
    EXPECT_EQ(View->Count(), 0);
    EXPECT_EQ(View->SelCount(), 0);
    EXPECT_EQ(View->CheckedCount(), 0);
    // The disk group was created by adding the disk and outlives it, just as the file groups
    // outlive their items.
    ASSERT_EQ(View->DiskGroups().size(), 1u);
    EXPECT_TRUE(View->DiskGroups()[0].Items.empty());
}

TEST_F(FileViewTest, TheStyleSwitchCarriesSelectionAndChecksAndRaisesNothing)
{
    struct TCase
    {
        const char* Name;
        bool Checkboxes;
        bool Focused;
    };
    const TCase Cases[] = {{"checks kept with check boxes, focus follows", true, true},
                           {"checks not carried without check boxes, no focus taken", false, false}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        View = std::make_unique<TFileView>();
        View->OnSelChanged = [this](QObject*) { ++SelChanges; };
        TTestView* Icons = Install(vsIcons, 0);
        View->resize(600, 300);
        View->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(View.get()));
        View->SetViewStyle(vsList);
        View->SetShowCheckboxes(Case.Checkboxes);
        View->AddItems({10, 11, 12, 13, 14}, 1);
        View->SetSelectedItems({11, 13});
        // The checks are written into each view directly, past the file view, so that the two
        // differ. Afterwards 12 shows that the checks were carried over and 14 that the icon view
        // kept its own.
        View->ListView->SetCheckedItems({12});
        Icons->SetCheckedItems({14});
        View->activateWindow();
        if (Case.Focused) {
            View->SetFocus();
            // The focus may arrive only once the window has become active, which happens through
            // events, so the test waits for it and does not ask just once.
            ASSERT_TRUE(WaitUntil([&] { return View->ListView->hasFocus(); }));
        } else if (QWidget* Focus = QApplication::focusWidget()) {
            // Showing the window may already have given one of its children the focus. It is taken
            // away so that this case really starts without it.
            Focus->clearFocus();
            ASSERT_FALSE(View->ListView->hasFocus());
        }
        SelChanges = 0;
        QSignalSpy Spy(View.get(), &TFileView::SelChanged);
        // Installing and filling the view may have laid it out before, so the test compares with
        // this number and not with zero.
        const int Realigns = Icons->Calls["Realign"];
        View->SetViewStyle(vsIcons);
        EXPECT_EQ(View->CurrentView(), Icons);
        EXPECT_EQ(Icons->Values["ViewStyle"], vsIcons);
        EXPECT_EQ(Icons->Calls["Realign"], Realigns + 1);
        EXPECT_EQ(View->SelectedItems(), (std::vector<int32_t>{11, 13}));
        EXPECT_EQ(View->CheckedItems(), Case.Checkboxes ? std::vector<int32_t>{12} : std::vector<int32_t>{14})
            << "without check boxes the icon view keeps its own";
        EXPECT_TRUE(Icons->isVisible());
        EXPECT_FALSE(View->ListView->isVisible());
        if (Case.Focused)
            EXPECT_TRUE(WaitUntil([&] { return Icons->hasFocus(); }));
        else
            EXPECT_FALSE(Icons->hasFocus());
        EXPECT_EQ(SelChanges, 0);
        EXPECT_EQ(Spy.count(), 0);

        // The same style again does nothing; another icon style reaches the icon view.
        View->SetViewStyle(vsIcons);
        EXPECT_EQ(Icons->Calls["Realign"], Realigns + 1);
        View->SetViewStyle(vsTiles);
        // Tiles and icons are served by the same slot, so the view stays and only learns its new
        // style.
        EXPECT_EQ(Icons->Values["ViewStyle"], vsTiles);
        EXPECT_EQ(View->CurrentView(), Icons);
        View->hide();
    }
}

TEST_F(FileViewTest, SelectionCallsGoToTheViewOfTheStyle)
{
    TTestView* Details = Install(vsDetails, 2);
    View->AddGroup(1, "one");
    View->AddGroup(2, "two");
    View->AddItems({10, 11}, 1);
    View->AddItems({20, 21, 22}, 2);

    // Writing the selection raises OnSelChanged once, but not inside an update.
    View->SetSelectedItems({21, 10, 99});
    // Tags come back in the order of the positions, not as they were written, and the unknown 99
    // is left out.
    EXPECT_EQ(View->SelectedItems(), (std::vector<int32_t>{10, 21}));
    EXPECT_EQ(View->FocusedRow(), 2) << "the details view counts two header rows per group";
    EXPECT_EQ(View->FirstSelectedItem(), 10);
    EXPECT_EQ(SelChanges, 1);
    View->BeginUpdate();
    EXPECT_TRUE(View->IsUpdating());
    View->SetSelectedItems({22});
    View->EndUpdate();
    EXPECT_FALSE(View->IsUpdating());
    // The event is dropped during an update, not put off: ending the update does not raise it
    // either.
    EXPECT_EQ(SelChanges, 1);
    EXPECT_EQ(View->ListView->SelCount(), 0) << "the hidden view keeps its own selection";

    // A user's change in the view reaches the owner; the same selection again does not.
    Details->UserSelects(Details->RowOfTag(11));
    // The second click finds the same selection, so the view has nothing new to report. The count
    // is 2: one for the write above and one for the first click.
    Details->UserSelects(Details->RowOfTag(11));
    EXPECT_EQ(SelChanges, 2);

    // Clamped focus rows: past the end the last item, below 0 nothing at all.
    struct TCase
    {
        int32_t Row;
        std::vector<int32_t> Selected;
        int32_t Focused;
    };
    // The items stand on rows 2, 3, 6, 7 and 8. Row 99 is therefore cut to 8, which is tag 22,
    // while row 3 is tag 11, and -5 becomes -1, which selects nothing.
    const TCase Cases[] = {{-5, {}, -1}, {99, {22}, 8}, {3, {11}, 3}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Row);
        View->SelectAndFocusRow(Case.Row);
        EXPECT_EQ(View->SelectedItems(), Case.Selected);
        EXPECT_EQ(View->SelCount(), static_cast<int32_t>(Case.Selected.size()));
        EXPECT_EQ(View->FocusedRow(), Case.Focused);
    }
    View->SetViewStyle(vsList);
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::string("list ") + std::to_string(Case.Row));
        View->SelectAndFocusRow(Case.Row);
        EXPECT_EQ(View->SelCount(), static_cast<int32_t>(Case.Selected.size()));
        // In the list the same numbers are flat indexes from 0 to 4: 99 is cut to 4, and 3 is now
        // tag 21 and not 11. That is why the tags are not compared here.
        EXPECT_EQ(View->FocusedRow(), Case.Row < 0 ? -1 : std::min(Case.Row, 4));
    }
    View->SetFocusedRow(-9);
    EXPECT_EQ(View->FocusedRow(), -1);
    EXPECT_EQ(View->SelCount(), 1) << "writing the focus leaves the selection";

    // Inverting: with nothing selected everything, and the owner hears of it.
    View->ClearSelection();
    // Clearing the selection may raise the event itself, so the count starts again after it.
    SelChanges = 0;
    View->InvertSelection();
    EXPECT_EQ(View->SelectedItems(), (std::vector<int32_t>{10, 11, 20, 21, 22}));
    EXPECT_EQ(SelChanges, 1);
    View->SetSelectedItems({11, 21});
    View->InvertSelection();
    EXPECT_EQ(View->SelectedItems(), (std::vector<int32_t>{10, 20, 22}));

    View->ScrollToItem(21);
    // The current style is the list, yet the call goes to the details view.
    EXPECT_EQ(Details->Values["ScrollToItem"], 21) << "always the details view";
}

TEST_F(FileViewTest, LooksReachTheViewsThatHaveThem)
{
    TTestView* Details = Install(vsDetails, 2);
    TTestView* Icons = Install(vsIcons, 0);
    TTestView* Disks = Install(vsDisks, 0, true);
    struct TCase
    {
        const char* Name;
        std::function<void()> Set;
        const char* Property;
        std::vector<TTestView*> Reached;
    };
    // The cases run in this order and build on each other: the second repeats the value the first
    // has set and so must reach no view. Border and SortIndex are passed on even when the value is
    // the same.
    const TCase Cases[] = {
        {"ShowGroups", [&] { View->SetShowGroups(false); }, "ShowGroups", {Details, Icons, Disks}},
        {"ShowGroups unchanged", [&] { View->SetShowGroups(false); }, "ShowGroups", {}},
        {"ShowEmptyGroups", [&] { View->SetShowEmptyGroups(false); }, "ShowEmptyGroups", {Details, Disks}},
        {"ShowCheckboxes", [&] { View->SetShowCheckboxes(true); }, "ShowCheckboxes", {Details, Icons}},
        {"Multiselect", [&] { View->SetMultiselect(false); }, "Multiselect", {Details, Icons, Disks}},
        {"Border every time", [&] { View->SetBorder(true); }, "Border", {Details, Icons, Disks}},
        {"ShowIcons", [&] { View->SetShowIcons(false); }, "ShowIcons", {Details}},
        {"SortIndex every time", [&] { View->SetSortIndex(0); }, "SortIndex", {Details}},
        {"ThumbnailSize", [&] { View->SetThumbnailSize(QSizeF(96, 96)); }, "ThumbnailSize", {Icons}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::map<TTestView*, int> Before;
        for (TTestView* Test : {Details, Icons, Disks})
            Before[Test] = Test->Calls[Case.Property];
        Case.Set();
        for (TTestView* Test : {Details, Icons, Disks}) {
            const bool Reached = std::count(Case.Reached.begin(), Case.Reached.end(), Test) > 0;
            // Installing the views has already passed values to them, so only the difference
            // counts. One call means the view was reached once and not, for instance, a second
            // time by way of the current style.
            EXPECT_EQ(Test->Calls[Case.Property] - Before[Test], Reached ? 1 : 0);
        }
    }
    // The list is a real view without call counts, so its state is read after the loop.
    EXPECT_FALSE(View->ListView->Multiselect());
    EXPECT_TRUE(View->ListView->ShowCheckboxes());
}

TEST_F(FileViewTest, TheDiskMapCountsDisksAndVolumesAndHasNoChecks)
{
    TTestView* Disks = Install(vsDisks, 0, true);
    // Check boxes are switched on so that it is the disk map, not this setting, that keeps the
    // checks empty below.
    View->SetShowCheckboxes(true);
    View->AddItems({1, 2}, 1);
    View->AddDiskGroup(4, "disks");
    View->AddDiskItem(100, 0, "disk 0", 4);
    View->AddDiskVolume(101, 100, 1);
    View->AddDiskVolume(102, 100, 2);
    View->AddDiskItem(200, 3, "disk 1", 6);
    View->SetViewStyle(vsDisks);
    // Two disks and two volumes make 4; the file items 1 and 2 do not count in this style.
    EXPECT_EQ(View->Count(), 4);
    EXPECT_EQ(View->Items(), (std::vector<int32_t>{100, 101, 102, 200}));
    View->SetSelectedItems({102, 200});
    EXPECT_EQ(View->SelectedItems(), (std::vector<int32_t>{102, 200}));
    EXPECT_EQ(Disks->SelCount(), 2);
    View->SetCheckedItems({100});
    View->SetChecked(101, true);
    EXPECT_EQ(View->CheckedCount(), 0);
    EXPECT_TRUE(View->CheckedItems().empty());
    EXPECT_FALSE(View->IsChecked(100));
    // The file view stops the calls itself, so the disk map does not even have to ignore them.
    EXPECT_EQ(Disks->Calls["SetCheckedItems"], 0);
    EXPECT_EQ(Disks->Calls["SetChecked"], 0);
    View->SetViewStyle(vsList);
    EXPECT_EQ(View->Count(), 2) << "the file styles count the items of the groups";
}

TEST_F(FileViewTest, SortingKeepsSelectionAndTheOrderOfEqualItems)
{
    View->SetViewStyle(vsList);
    View->SetShowCheckboxes(true);
    Names({{1, "b2"}, {2, "a1"}, {3, "b1"}, {4, "a2"}, {5, "c"}, {6, "a3"}});
    View->AddItems({1, 2, 3, 4, 5, 6}, 1);
    View->AddItems({9}, 2);
    View->AddGroup(3, "empty");
    // Only the first letter counts: items of one letter are equal and keep their order.
    int Comparisons = 0;
    View->OnCompare = [&](int32_t A, int32_t B, bool ADisk) {
        EXPECT_FALSE(ADisk);
        ++Comparisons;
        // The difference of the first letters gives the sign the file view asks for: "b2" against
        // "a1" is 1, so the first belongs after the second. "b2" against "b1" is 0, which must
        // leave 1 before 3.
        return static_cast<int32_t>(FNames[A][0]) - static_cast<int32_t>(FNames[B][0]);
    };
    View->SetSelectedItems({3, 5});
    View->SetCheckedItems({4});
    SelChanges = 0;
    View->Sort(true);
    EXPECT_EQ(View->Groups()[0].Items, (std::vector<int32_t>{2, 4, 6, 1, 3, 5}));
    EXPECT_EQ(View->SelectedItems(), (std::vector<int32_t>{3, 5}));
    EXPECT_EQ(View->CheckedItems(), (std::vector<int32_t>{4}));
    // The selected tags have moved, but they are the same tags, so the owner is told nothing.
    EXPECT_EQ(SelChanges, 0);
    EXPECT_GT(Comparisons, 0);

    View->Sort(false);
    EXPECT_EQ(View->SelCount(), 0) << "without saving, nothing stays selected";
    EXPECT_EQ(SelChanges, 1) << "and the owner heard of it";

    // Without OnCompare only a relayout; without OnCompareFast nothing at all.
    View->OnCompare = nullptr;
    // Puts 7 at the front, where it can stay only if the next two calls compare nothing.
    View->InsertItem(7, 0, 1);
    View->Sort(true);
    EXPECT_EQ(View->Groups()[0].Items.front(), 7);
    View->SortFast(true);
    EXPECT_EQ(View->Groups()[0].Items.front(), 7);

    // SortFast hands every group to the owner once, empty and one-item groups too.
    std::vector<size_t> Handed;
    View->OnCompareFast = [&Handed](std::vector<int32_t>& AItems) {
        Handed.push_back(AItems.size());
        std::sort(AItems.begin(), AItems.end());
    };
    View->SetSelectedItems({7});
    View->SortFast(true);
    // Group 1 has its six items and the inserted 7, group 2 has one and group 3 none. The owner's
    // function must therefore cope with an empty list.
    EXPECT_EQ(Handed, (std::vector<size_t>{7, 1, 0}));
    EXPECT_EQ(View->Groups()[0].Items, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
    // Item 7 went from the first place to the last, so the selection followed the tag and not the
    // position.
    EXPECT_EQ(View->SelectedItems(), (std::vector<int32_t>{7}));
}

TEST_F(FileViewTest, DisksSortWithTheirVolumes)
{
    View->AddDiskGroup(4, "disks");
    View->AddDiskItem(300, 0, "c", 4);
    View->AddDiskVolume(301, 300, 0);
    View->AddDiskItem(100, 1, "a", 4);
    View->AddDiskVolume(102, 100, 1);
    View->AddDiskVolume(101, 100, 1);
    View->AddDiskItem(200, 2, "b", 4);
    std::vector<bool> DiskFlags;
    View->OnCompare = [&DiskFlags](int32_t A, int32_t B, bool ADisk) {
        DiskFlags.push_back(ADisk);
        return A - B;
    };
    // The style is still the details view: the disks are sorted whatever style is shown. There are
    // no file groups, so each comparison here must be one of disks.
    View->Sort(false);
    const TDiskViewItems& Disks = View->DiskGroups()[0].Items;
    ASSERT_EQ(Disks.size(), 3u);
    EXPECT_EQ(Disks[0].Tag, 100);
    EXPECT_EQ(Disks[1].Tag, 200);
    EXPECT_EQ(Disks[2].Tag, 300);
    ASSERT_EQ(Disks[0].Volumes.size(), 2u);
    // The volumes move along with their disk but are not sorted themselves: 102 was added before
    // 101 and stays in front.
    EXPECT_EQ(Disks[0].Volumes[0].Tag, 102) << "the volumes keep their order";
    EXPECT_EQ(Disks[2].Volumes[0].Tag, 301);
    EXPECT_FALSE(DiskFlags.empty());
    EXPECT_TRUE(std::all_of(DiskFlags.begin(), DiskFlags.end(), [](bool AFlag) { return AFlag; }));
}

// With std::sort a comparison that breaks its rules is undefined behaviour and may read past the
// end of the array. An owner's comparison can do that, so the sort has to end and keep each tag
// whatever the answers are.
TEST_F(FileViewTest, AComparisonThatContradictsItselfNeverLeavesTheArray)
{
    View->SetViewStyle(vsList);
    constexpr int32_t cCount = 10000;
    std::vector<int32_t> Items(cCount);
    // The tags rise in steps of 7 from 3 and do not repeat, so the sorted content can later be
    // compared with this very array.
    for (int32_t I = 0; I < cCount; ++I)
        Items[static_cast<size_t>(I)] = I * 7 + 3;
    // The fixed seed gives the same table on each run, so a failure can be repeated.
    std::mt19937 Random(20261215);
    std::vector<int8_t> Table(1 << 16);
    for (int8_t& Answer : Table)
        Answer = static_cast<int8_t>(static_cast<int>(Random() % 3) - 1);
    // The first two calls of a sort compare the same two items both ways: say "before" and
    // then "after".
    Table[0] = -1;
    Table[1] = 1;
    // Answers from a fixed random table: by the pair (A against B and B against A say anything),
    // or by the number of the call (the same pair gets another answer each time it is asked).
    struct TCase
    {
        const char* Name;
        bool ByCall;
    };
    for (const TCase Case : {TCase{"by pair", false}, TCase{"by call", true}}) {
        SCOPED_TRACE(Case.Name);
        View->DeleteGroups();
        View->AddItems(Items, 1);
        uint32_t Calls = 0;
        View->OnCompare = [&](int32_t A, int32_t B, bool) {
            // By pair, the product mixes only A, so swapping the two usually leads to another
            // entry and to an unrelated answer. By call, the entries are read one after the other,
            // and the mask below starts over after 65536 calls.
            const uint32_t Key =
                Case.ByCall ? Calls : (static_cast<uint32_t>(A) * 2654435761u ^ static_cast<uint32_t>(B)) >> 8;
            ++Calls;
            return static_cast<int32_t>(Table[Key & 0xFFFF]);
        };
        View->SetSelectedItems({Items[17], Items[9000]});
        View->Sort(true);
        std::vector<int32_t> Sorted = View->Groups()[0].Items;
        // Has to be checked before the copy is sorted below, as the order is lost then.
        EXPECT_NE(Sorted, Items) << "the table did reorder";
        std::sort(Sorted.begin(), Sorted.end());
        EXPECT_EQ(Sorted, Items) << "every tag is still there once";
        EXPECT_GT(Calls, static_cast<uint32_t>(cCount));
        EXPECT_EQ(View->SelectedItems().size(), 2u);
    }
}

TEST_F(FileViewTest, TypeAheadStepsThroughTheMatches)
{
    View->SetViewStyle(vsList);
    Names({{1, "alpha"}, {2, "Beta"}, {3, "bob"}, {4, "cat"}, {5, "bravo"}, {6, "b\xc3\xa4r"}});
    View->AddItems({1, 2, 3, 4, 5, 6}, 1);
    std::vector<int32_t> Keys;
    View->OnKeyDown = [&Keys](QObject*, int32_t& AKey, char32_t& AChar, Qt::KeyboardModifiers) {
        // Only the number of entries is used later. A consumed key arrives with the code 0, so the
        // character is added in to give the entry some content.
        Keys.push_back(static_cast<int32_t>(AChar) + AKey);
    };
    struct TStep
    {
        int64_t At;
        const char* Text;
        int32_t Selected; // -1: nothing selected
    };
    // The times are points on the clock, and what counts is the gap to the key before. From 2100
    // to 3200 is 1100 ms and starts a new text, while 1700 to 1900 is 200 ms and makes "b" into
    // "br".
    const TStep Steps[] = {
        {0, "b", 2},           // from no focus: the first match, case ignored
        {500, "b", 3},         // the same letter again: the next match
        {900, "b", 5},         //
        {1300, "b", 6},        //
        {1700, "b", 2},        // wrapping to the first
        {1900, "r", 5},        // "br" from the focused one on
        {2100, "a", 5},        // "bra" still that one
        {3200, "c", 4},        // a pause of a second starts a new text
        {3300, "z", 4},        // no match changes nothing
        {5000, "B", 5},        // a new text from the focused one: "b" steps on from cat
        {5200, "\xc3\x84", 6}, // "bä": lower case beyond ASCII
        {6500, "b", 2},        //
        {6700, "o", 3},        // "bo" from the focused one on
    };
    for (const TStep& Step : Steps) {
        SCOPED_TRACE(std::to_string(Step.At) + " " + Step.Text);
        Type(View->ListView, QString::fromUtf8(Step.Text), Step.At);
        EXPECT_EQ(View->SelectedItems(),
                  Step.Selected < 0 ? std::vector<int32_t>() : std::vector<int32_t>{Step.Selected});
    }
    EXPECT_EQ(Keys.size(), std::size(Steps)) << "every key reaches the owner";

    // A key without a character starts a new text at once.
    Type(View->ListView, "b", 8000);
    EXPECT_EQ(View->SelectedItems(), std::vector<int32_t>{5});
    QKeyEvent Shift(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier);
    // Shift carries no character, so the "b" typed before is forgotten although only 100 ms pass.
    // Otherwise "bo" would have matched "bob" and moved the selection to 3.
    QApplication::sendEvent(View->ListView, &Shift);
    Type(View->ListView, "o", 8100);
    EXPECT_EQ(View->SelectedItems(), std::vector<int32_t>{5}) << "\"o\" alone matches nothing";

    // Without OnGetData nothing is searched, but the key still reaches the owner.
    View->OnGetData = nullptr;
    View->ClearSelection();
    Keys.clear();
    Type(View->ListView, "b", 9000);
    EXPECT_EQ(View->SelCount(), 0);
    EXPECT_EQ(Keys.size(), 1u);
}

TEST_F(FileViewTest, TypeAheadStartsAtTheFocusedItemInViewsWithHeaderRows)
{
    TTestView* Details = Install(vsDetails, 2);
    Names({{1, "alpha"}, {2, "beta"}, {3, "bob"}, {4, "cat"}, {5, "bravo"}});
    View->AddGroup(1, "first");
    View->AddGroup(2, "second");
    View->AddItems({1, 2}, 1);
    View->AddItems({3, 4, 5}, 2);
    struct TStep
    {
        int64_t At;
        const char* Text;
        int32_t Selected;
    };
    // beta is row 3 (two header rows), but the flat index 1: the next "b" is bob, not bravo.
    const TStep Steps[] = {{0, "b", 2}, {400, "b", 3}, {800, "b", 5}, {1200, "b", 2}};
    for (const TStep& Step : Steps) {
        SCOPED_TRACE(Step.At);
        Type(Details, Step.Text, Step.At);
        EXPECT_EQ(View->SelectedItems(), std::vector<int32_t>{Step.Selected});
    }
    // The match found by flat index 1 has to be turned back into a position of the view: two
    // header rows, then alpha on row 2 and beta on row 3.
    EXPECT_EQ(View->FocusedRow(), 3) << "the focus in the view's own rows";
}
