// Tests of the status bar: where entries go, the header, the usage bar and its hint, cut labels,
// the fill routines over the fake model, the main window's choice of routine, the computer's facts
// against the system's own tools and a real partition's facts against partx and blkid.
#include "uStatusBar.h"

#include "MountedVolumes.h"
#include "UiTestSupport.h"
#include "e_uDrives.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uEngineServices.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uMain.h"
#include "uServiceFakes.h"

#include <QApplication>
#include <QImage>

#include <cmath>
#include <fstream>
#include <sstream>

namespace {

// Common ground of the tests below: a bar over the fake model, built anew for each test, with
// helpers that turn its rows into strings. The bar is never shown on screen, so tests ask
// isHidden(), which reports an explicit hide, where isVisible() would be false for all its labels.
class StatusBarTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        // Expected texts are taken from the Lang tables at run time, so the language has to be set
        // before the bar writes anything.
        UseEnglishTexts();
        // The fakes come before the bar: TfrmStatusBar keeps its services in a value member, so
        // what Services holds at construction is what counts.
        Fakes = std::make_unique<TFakeServices>();
        Bar = std::make_unique<TfrmStatusBar>(Services);
        Bar->resize(1200, 56);
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the bar goes first, while the model it reads from still exists.
        Bar.reset();
        Fakes.reset();
        TUiTest::TearDown();
    }

    // Inside the tests this name hides the global Drives of the engine, which is why the last test
    // writes ::Drives.
    TFakeDrives& Drives() { return Fakes->DriveModel.FakeDrives; }
    TFakeFiles& Files() { return Fakes->DriveModel.FakeFiles; }

    // The shown entries as "caption|value" (a bar as "caption|value|free"), up to the last written.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> Result;
        // ItemsCount also counts entries past the twelfth, for which Entry returns nullptr; the
        // bound of 2 * 6 = 12 keeps the dereference below valid.
        for (int32_t I = 0; I < std::min(Bar->ItemsCount(), 2 * TfrmStatusBar::cItemCount); ++I) {
            const TStatusBarItem::TItem* Row = Bar->Entry(I);
            std::string Line = Row->Caption + "|" + Row->Value;
            // A negative fraction means no bar, while 0 is a real one (nothing free) and still
            // adds its part to the line.
            if (Row->FreeSize >= 0) {
                char Free[32];
                // Three decimals make the fraction comparable as text: 5 of 100 gives "|0.050".
                std::snprintf(Free, sizeof(Free), "|%.3f", Row->FreeSize);
                Line += Free;
            }
            Result.push_back(Line);
        }
        return Result;
    }
    // The value of the first entry with that caption, or "(none)".
    std::string ValueOf(const std::string& ACaption) const
    {
        for (int32_t I = 0; I < std::min(Bar->ItemsCount(), 2 * TfrmStatusBar::cItemCount); ++I)
            if (Bar->Entry(I)->Caption == ACaption)
                return Bar->Entry(I)->Value;
        return "(none)";
    }

    std::unique_ptr<TFakeServices> Fakes;
    std::unique_ptr<TfrmStatusBar> Bar;
};

// QLabel paints its text with the WindowText role. rgba() has the form 0xAARRGGBB, the same as the
// colour constants of TStatusBarItem, so the two compare directly.
uint32_t ColorOf(const QWidget* AWidget)
{
    return AWidget->palette().color(QPalette::WindowText).rgba();
}

// 64-bit, because products such as 100 * cGiB do not fit into 32 bits. Drive sizes are passed in
// sectors, hence the division by 512 in the calls: 100 * cGiB / 512 is 209,715,200.
constexpr int64_t cGiB = int64_t(1) << 30;

} // namespace

// Entry N belongs in control N / 2, row N % 2. Entry 11, the count of "n5", is therefore the lower
// row of control 5, and entries 12 and 13 from the seventh call fall outside.
TEST_F(StatusBarTest, EntriesFillTheItemsColumnByColumnAndATheThirteenthIsDropped)
{
    // Two entries per call: the node's name and its count.
    for (int32_t I = 0; I < 7; ++I)
        Bar->FillRootElement("n" + std::to_string(I), I);
    // The count goes on past the last place: 7 calls with 2 entries each give 14, although only 12
    // are shown.
    EXPECT_EQ(Bar->ItemsCount(), 14);
    const std::string Items = Lang::StatusBar[29];
    // Entry 1 is the lower row of the first control, entry 2 the upper row of the second.
    EXPECT_EQ(Bar->Item(0)->Row(0).Caption, "n0");
    EXPECT_TRUE(Bar->Item(0)->Row(0).IsHeader);
    EXPECT_EQ(Bar->Item(0)->Row(1).Caption, Items);
    EXPECT_EQ(Bar->Item(0)->Row(1).Value, "0");
    EXPECT_EQ(Bar->Item(1)->Row(0).Caption, "n1");
    // Only entry 0 is a header; a name added later by the same routine is an ordinary caption.
    EXPECT_FALSE(Bar->Item(1)->Row(0).IsHeader);
    EXPECT_EQ(Bar->Item(5)->Row(1).Value, "5");
    // The thirteenth and fourteenth have no place and change nothing.
    EXPECT_EQ(Bar->Entry(12), nullptr);
    // Had entry 12 wrapped round to the start, control 0 would now read "n6" instead of "n0".
    for (int32_t I = 0; I < TfrmStatusBar::cItemCount; ++I)
        EXPECT_EQ(Bar->Item(I)->Row(0).Caption, "n" + std::to_string(I));

    // An empty entry keeps the later ones where they would be: nothing found yet.
    Drives().AddDrive("Vol", {dtVolume});
    // No ClearItems is needed before this call, as FillAnalysing clears by itself; its entries
    // count from 0 again.
    Bar->FillAnalysing(0);
    // Entry 1 is written with an empty caption and still takes its place, so the following text is
    // entry 2, the upper row of control 1.
    EXPECT_EQ(Bar->Item(0)->Row(1).Caption, "");
    EXPECT_EQ(Bar->Item(1)->Row(0).Caption, Lang::StatusBar[11]);
    // A cleared bar starts again at entry 0.
    Bar->ClearItems();
    EXPECT_EQ(Bar->ItemsCount(), 0);
    EXPECT_EQ(Bar->Item(0)->Row(0).Caption, "");
}

// Covers the two looks of a row: the header, which has only its caption label, and an ordinary
// entry, whose caption and value labels have separate colours.
TEST_F(StatusBarTest, TheHeaderJoinsCaptionAndValueInBlackAndTheRestHaveTheirColours)
{
    Bar->FillRootElement("Computer", 3);
    const TStatusBarItem::TItem& Header = Bar->Item(0)->Row(0);
    EXPECT_EQ(Header.Caption, "Computer");
    EXPECT_EQ(Header.Value, "");
    EXPECT_TRUE(Header.lblValue->isHidden());
    EXPECT_EQ(ColorOf(Header.lblCaption), TStatusBarItem::cHeaderColor);
    const TStatusBarItem::TItem& Count = Bar->Item(0)->Row(1);
    EXPECT_EQ(ColorOf(Count.lblCaption), TStatusBarItem::cCaptionColor);
    EXPECT_EQ(ColorOf(Count.lblValue), TStatusBarItem::cValueColor);
    // A header made of caption and value is one trimmed caption.
    Bar->ClearItems();
    Bar->FillFiles(int64_t(2));
    EXPECT_EQ(Bar->Item(0)->Row(0).Caption, FormatText(Lang::StatusBar[30], {TFormatArgument(std::string("2"))}));
}

// The bar stores the free fraction, but the hint gives the used share: 5 / 100 = 0.05 free, so 1 -
// 0.05 = 95%. The second drive shows that an unknown free space drops both the bar and the
// free-space entry and leaves the total size.
TEST_F(StatusBarTest, AVolumeNearlyFullShowsARedBarWithItsUsedShareAsHint)
{
    // 100 GB with 5 GB free; and one whose free space is not known.
    const int32_t Known = Drives().AddDrive("Full", {dtVolume}, 100 * cGiB / 512);
    Drives().Drives[size_t(Known)].aFreeSize = 5 * cGiB;
    const int32_t Unknown = Drives().AddDrive("Unknown", {dtVolume}, 100 * cGiB / 512);
    Bar->FillDrives({Known});
    const std::vector<std::string> Shown = Entries();
    // The "|" after the caption makes the search match this caption alone and not a longer one
    // that begins with the same words.
    const auto Row = std::find_if(Shown.begin(), Shown.end(),
                                  [](const std::string& A) { return A.rfind(Lang::StatusBar[13] + "|", 0) == 0; });
    ASSERT_NE(Row, Shown.end());
    // The value between the two separators is empty: a bar entry has no value text.
    EXPECT_EQ(*Row, Lang::StatusBar[13] + "||0.050");
    EXPECT_EQ(ValueOf(Lang::StatusBar[14]), GetSizeCaption(5 * cGiB));
    // Entries() adds one line per entry from 0 on, so the position of the line is also the entry's
    // number.
    const TStatusBarItem::TItem* BarRow = Bar->Entry(int32_t(Row - Shown.begin()));
    EXPECT_FALSE(BarRow->laSize->isHidden());
    EXPECT_EQ(BarRow->laSize->toolTip().toStdString(), "95%");
    EXPECT_EQ(BarRow->laSize->width(), TStatusBarItem::cSizeWidth);
    // Drawn red: less than a tenth is free.
    const QImage Picture = BarRow->laSize->grab().toImage();
    // With 95% used, the centre lies well within the filled part. The size is taken from the
    // picture itself, so the point holds at other pixel ratios as well.
    EXPECT_EQ(Picture.pixel(Picture.width() / 2, Picture.height() / 2), QColor::fromRgba(cUsageBarLowColor).rgb());

    Bar->ClearItems();
    Bar->FillDrives({Unknown});
    // A line without a bar has exactly one separator; a second one would begin the fraction.
    for (const std::string& Line : Entries())
        EXPECT_EQ(Line.find('|', Line.find('|') + 1), std::string::npos) << "no bar: " << Line;
    EXPECT_EQ(ValueOf(Lang::StatusBar[13]), "(none)");
    EXPECT_EQ(ValueOf(Lang::StatusBar[14]), "(none)");
    EXPECT_EQ(ValueOf(Lang::StatusBar[12]), GetSizeCaption(100 * cGiB));
}

// Follows a text from label to control: the control stops at 280 pixels, the label keeps its whole
// text, and the hint appears only while something is cut.
TEST_F(StatusBarTest, ALongNameIsCutAtTheItemsWidthAndShownWholeAsAPlainHint)
{
    // Far too wide for 280 pixels, and with markup characters, so that one name tests both the
    // cutting and the escaping.
    const std::string Name = "<b>not bold</b> & " + std::string(200, 'x');
    Bar->FillRootElement(Name, 1);
    TStatusBarItem* Item = Bar->Item(0);
    EXPECT_EQ(Item->width(), TStatusBarItem::cMaxRowWidth);
    const TStatusBarLabel* Label = Item->Row(0).lblCaption;
    EXPECT_LE(Label->x() + Label->width(), TStatusBarItem::cMaxRowWidth);
    EXPECT_EQ(Label->textFormat(), Qt::PlainText);
    // The ellipsis belongs to painting only; text() must still return the full name.
    EXPECT_EQ(Label->text().toStdString(), Name);
    // The hint holds the whole text, escaped, never read as markup.
    const QString Hint = Label->toolTip();
    // Qt shows a tooltip as rich text when it looks like markup, so an unescaped name would turn
    // up in bold without its tags.
    EXPECT_TRUE(Hint.contains("&lt;b&gt;not bold&lt;/b&gt; &amp; xxx")) << Hint.toStdString();
    // A label that fits has no hint.
    EXPECT_TRUE(Item->Row(1).lblCaption->toolTip().isEmpty());
    // Short texts again: the control narrows to its wider row.
    Bar->ClearItems();
    Bar->FillRootElement("short", 1);
    EXPECT_LT(Item->width(), TStatusBarItem::cMaxRowWidth);
    // The header's value label is hidden and goes in as -1, not as 0. The control then takes the
    // wider of its two rows.
    EXPECT_EQ(Item->width(), std::max(TStatusBarItem::RowWidth(Item->Row(0).lblCaption->width(), -1, false),
                                      TStatusBarItem::RowWidth(Item->Row(1).lblCaption->width(),
                                                               Item->Row(1).lblValue->width(), false)));
    EXPECT_TRUE(Item->Row(0).lblCaption->toolTip().isEmpty());
    // A row written again counts with its new text, the other one with its own.
    TStatusBarItem Alone;
    Alone.SetItem(true, false, std::string(300, 'w'), "", -1);
    Alone.SetItem(false, false, "x", "", -1);
    EXPECT_EQ(Alone.width(), TStatusBarItem::cMaxRowWidth);
    // Only the upper row is rewritten, yet the control must shrink: the width comes from the
    // current widths of both rows, so the earlier 280 must not linger.
    Alone.SetItem(true, false, "y", "", -1);
    EXPECT_LT(Alone.width(), 40);
    // The row's width rule: the base and the shown elements with their margins.
    EXPECT_EQ(TStatusBarItem::RowWidth(-1, -1, false), 8);
    EXPECT_EQ(TStatusBarItem::RowWidth(40, 30, false), 8 + 40 + 6 + 30);
    EXPECT_EQ(TStatusBarItem::RowWidth(40, -1, true), 8 + 40 + 6 + 2 + 100);
    // Uncapped this would be 8 + 400 + 6 + 30 + 2 + 100 = 546, so the limit of 280 applies.
    EXPECT_EQ(TStatusBarItem::RowWidth(400, 30, true), 280);
}

// The status text is entry 23 only when neither the file nor its parent folder is deleted; either
// flag alone is enough for 24.
TEST_F(StatusBarTest, OneFileShowsItsStatusByItsOwnFlagAndItsFolders)
{
    struct
    {
        bool Deleted;
        bool ParentDeleted;
        int32_t Status;
    } const Cases[] = {{false, false, 23}, {true, false, 24}, {false, true, 24}, {true, true, 24}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Deleted) + std::to_string(Case.ParentDeleted));
        Files().Files.clear();
        const int64_t File = Files().AddFile("photo.jpg", 0, cRootCluster, false, 10, 3000, Case.Deleted);
        // Only the modification time is set. The creation time stays unknown, and its entry must
        // be missing instead of showing an empty date.
        Files().Files[size_t(File)].FileInfo.TimeStamp.dtModified = EncodeDateTime(2024, 5, 6, 7, 8, 10);
        // FillFiles adds to what is there; without this, entry 0 would still be the file of the
        // previous round.
        Bar->ClearItems();
        Bar->FillFiles(std::vector<int64_t>{File}, Case.ParentDeleted, 7);
        EXPECT_EQ(Bar->Entry(0)->Caption, "photo.jpg");
        EXPECT_EQ(Bar->Entry(1)->Caption, GetFileTypeName("photo.jpg"));
        EXPECT_EQ(ValueOf(Lang::StatusBar[20]), DateTimeToCaption(EncodeDateTime(2024, 5, 6, 7, 8, 10), "ddddd t"));
        EXPECT_EQ(ValueOf(Lang::StatusBar[21]), "(none)") << "an unknown time is left out";
        EXPECT_EQ(ValueOf(Lang::StatusBar[31]), GetSizeCaption(3000));
        EXPECT_EQ(ValueOf(Lang::StatusBar[22]), Lang::StatusBar[Case.Status]);
        EXPECT_EQ(ValueOf(Lang::StatusBar[29]), "7");
    }
}

// Sizes are summed only over plain files (1000 + 2000 = 3000), while dates are joined for folders
// too. A range runs from the earliest to the latest time and shrinks to one date when both are
// equal.
TEST_F(StatusBarTest, SeveralFilesShowATotalOnlyWithoutFoldersAndTheirDateRanges)
{
    const TDateTime Early = EncodeDateTime(2020, 1, 2, 3, 4, 6);
    const TDateTime Late = EncodeDateTime(2023, 7, 8, 9, 10, 12);
    const int64_t A = Files().AddFile("a.txt", 0, cRootCluster, false, 10, 1000);
    const int64_t B = Files().AddFile("b.txt", 0, cRootCluster, false, 11, 2000);
    const int64_t F = Files().AddFile("folder", 0, cRootCluster, true, 12);
    Files().Files[size_t(A)].FileInfo.TimeStamp.dtModified = Early;
    Files().Files[size_t(B)].FileInfo.TimeStamp.dtModified = Late;
    Files().Files[size_t(F)].FileInfo.TimeStamp.dtModified = Late;
    Files().Files[size_t(A)].FileInfo.TimeStamp.dtCreated = Early;
    Files().Files[size_t(B)].FileInfo.TimeStamp.dtCreated = Early;
    const std::string Range = DateTimeToCaption(Early, "ddddd t") + " - " + DateTimeToCaption(Late, "ddddd t");

    Bar->FillFiles(std::vector<int64_t>{A, B}, false, -1);
    // The total is part of the caption here, so ValueOf would not find it under the plain caption;
    // the test reads entry 1 directly.
    EXPECT_EQ(Bar->Entry(1)->Caption, Lang::StatusBar[32] + " " + GetSizeCaption(3000));
    EXPECT_EQ(ValueOf(Lang::StatusBar[20]), Range);
    EXPECT_EQ(ValueOf(Lang::StatusBar[21]), DateTimeToCaption(Early, "ddddd t")) << "equal times give one date";

    Bar->ClearItems();
    // The folder has the same late time as b.txt, so the range stays as before and only the total
    // disappears. Its entry remains, empty, and keeps the later ones in place.
    Bar->FillFiles(std::vector<int64_t>{A, B, F}, false, -1);
    EXPECT_EQ(Bar->Entry(0)->Caption, FormatText(Lang::StatusBar[30], {TFormatArgument(std::string("3"))}));
    EXPECT_EQ(Bar->Entry(1)->Caption, "") << "no total with a folder among them";
    EXPECT_EQ(ValueOf(Lang::StatusBar[20]), Range);
}

// Adding a disk to a volume that may lie on it would give a meaningless sum, so mixed kinds show
// no totals and an empty kind entry. Two volumes give 10 + 30 = 40 GB in total and 4 + 4 = 8 GB
// free, a bar of 8 / 40 = 0.200.
TEST_F(StatusBarTest, SeveralDrivesShowTotalsOnlyWhenTheyAreOfOneKind)
{
    const int32_t Disk = Drives().AddDrive("Disk", {dtPhysical}, 200 * cGiB / 512);
    const int32_t V1 = Drives().AddDrive("V1", {dtVolume}, 10 * cGiB / 512);
    const int32_t V2 = Drives().AddDrive("V2", {dtVolume}, 30 * cGiB / 512);
    Drives().DriveTypeCaptions = {{Disk, "Disk kind"}, {V1, "Volume kind"}, {V2, "Volume kind"}};
    for (const int32_t V : {V1, V2}) {
        Drives().Drives[size_t(V)].FileSystem = fsNTFS;
        Drives().Drives[size_t(V)].aFreeSize = 4 * cGiB;
    }
    Bar->FillDrives({Disk, V1});
    EXPECT_EQ(ValueOf(Lang::StatusBar[32]), "(none)");
    EXPECT_EQ(ValueOf(Lang::StatusBar[33]), "(none)");
    EXPECT_EQ(ValueOf(Lang::StatusBar[34]), "(none)");
    EXPECT_EQ(ValueOf(Lang::StatusBar[16]), "(none)");
    EXPECT_EQ(Bar->Entry(1)->Caption, "") << "kinds differ";
    Bar->ClearItems();
    Bar->FillDrives({V1, V2});
    EXPECT_EQ(Bar->Entry(1)->Caption, "Volume kind");

    // The two fills above have logged their own GetInfo calls; the log must be empty for the count
    // of 2, one per drive, to describe just the next fill.
    Fakes->DriveModel.Log.Clear();
    Bar->ClearItems();
    Bar->FillDrives({V1, V2});
    EXPECT_EQ(Fakes->DriveModel.Log.Count("GetInfo"), 2u) << "each drive's facts are read once";
    EXPECT_EQ(ValueOf(Lang::StatusBar[32]), GetSizeCaption(40 * cGiB));
    EXPECT_EQ(ValueOf(Lang::StatusBar[34]), GetSizeCaption(8 * cGiB));
    EXPECT_EQ(ValueOf(Lang::StatusBar[16]), "NTFS");
    const std::vector<std::string> Shown = Entries();
    EXPECT_NE(std::find(Shown.begin(), Shown.end(), Lang::StatusBar[33] + "||0.200"), Shown.end());
}

// The search text is trimmed before it is judged, so blanks alone count as no text, and a real
// pattern appears in the header without its outer blanks.
TEST_F(StatusBarTest, SearchResultsWithABlankTextUseTheGeneralHeader)
{
    struct
    {
        const char* Text;
        std::string Header;
    } const Cases[] = {
        {"   ", Lang::StatusBar[6]},
        {"", Lang::StatusBar[6]},
        {"  IMG_0?1*.jpg ", FormatText(Lang::StatusBar[7], {TFormatArgument(std::string("IMG_0?1*.jpg"))})},
    };
    for (const auto& Case : Cases) {
        // Leaves two entries behind. Without the clearing in FillSearchResults the count below
        // would be 4, not 2.
        Bar->FillRootElement("left over", 1);
        Bar->FillSearchResults(Case.Text, 1234);
        EXPECT_EQ(Bar->ItemsCount(), 2) << "cleared first";
        EXPECT_EQ(Bar->Entry(0)->Caption, Case.Header);
        EXPECT_EQ(Bar->Entry(1)->Caption, FormatText(Lang::StatusBar[8], {TFormatArgument(FormatNumber(1234))}));
    }
    Bar->FillRecovering();
    EXPECT_EQ(Entries(), (std::vector<std::string>{Lang::StatusBar[3] + "|"}));
}

// The choice is a static function from a snapshot to a case, so no window is needed. The table
// also fixes the precedence: recovering beats analysing, a list of search results beats analysing,
// and a selection beats the tree node.
TEST_F(StatusBarTest, TheWindowChoosesTheFillFromItsState)
{
    TFakeFiles& List = Files();
    // An entry whose parent is cPseudoEntryParent stands for the root of its drive; selecting or
    // opening it leads to the drive routines with that drive's number.
    const int64_t Root0 = List.AddFile("root 0", 0, cPseudoEntryParent, true, cRootCluster);
    const int64_t Root1 = List.AddFile("root 1", 1, cPseudoEntryParent, true, cRootCluster);
    const int64_t Folder = List.AddFile("folder", 1, cRootCluster, true, 50);
    const int64_t File = List.AddFile("file", 1, 50, false, 51);
    // The starting state of each case: a folder is open in the tree, one item is listed and
    // nothing is selected or running. A case changes only the fields it is about.
    TStatusBarSnapshot Base;
    Base.Files = &List;
    Base.CurrentDrive = 1;
    Base.HasNode = true;
    Base.NodeTag = Folder;
    Base.NodeCaption = "folder";
    Base.ListCount = 1;
    struct TCase
    {
        const char* Name;
        std::function<void(TStatusBarSnapshot&)> Change;
        TStatusBarCase Expected;
    };
    // The count is -1 wherever the chosen routine gets none; 0 would be a real number of items.
    auto Case = [](TStatusBarFill AFill, std::vector<int32_t> ADrives, std::vector<int64_t> AFiles, bool ADeleted,
                   int64_t ACount, std::string AText) {
        return TStatusBarCase{AFill, std::move(ADrives), std::move(AFiles), ADeleted, ACount, std::move(AText)};
    };
    // When an analysis does not say which drive it runs on, the expected drive is CurrentDrive,
    // here 1.
    const TCase Cases[] = {
        {"recovering", [](auto& S) { S.IsRecovering = S.IsAnalysing = true; },
         Case(sfRecovering, {}, {}, false, -1, "")},
        {"analysing", [](auto& S) { S.IsAnalysing = true, S.AnalysingDrive = 3; },
         Case(sfAnalysing, {3}, {}, false, -1, "")},
        {"analysing, drive unknown", [](auto& S) { S.IsAnalysing = true; }, Case(sfAnalysing, {1}, {}, false, -1, "")},
        {"search results while analysing",
         [](auto& S) { S.IsAnalysing = true, S.ListKind = vcSearchResults, S.SearchText = "x", S.ListCount = 9; },
         Case(sfSearchResults, {}, {}, false, 9, "x")},
        {"two of 1,025",
         [&](auto& S) {
             // 1,025 is just above cFullSummaryLimit, so the result holds only the number 2 and no
             // file indices. A single selected file in the same list is still described in full.
             S.Selected = {File, Folder}, S.ListCount = 1025;
         },
         Case(sfSelectedCount, {}, {}, false, 2, "")},
        {"two of 1,024",
         [&](auto& S) {
             // The limit itself still gives the full summary. NodeDeleted travels along as the
             // parent folder's deleted state.
             S.Selected = {File, Folder}, S.ListCount = 1024, S.NodeDeleted = true;
         },
         Case(sfFiles, {}, {File, Folder}, true, -1, "")},
        {"one of 1,025", [&](auto& S) { S.Selected = {File}, S.ListCount = 1025; },
         Case(sfFiles, {}, {File}, false, -1, "")},
        {"drives selected under a group",
         [&](auto& S) {
             // Root entries are translated to their drive numbers in the order of selection, which
             // gives 1, 0. Index 99 is beyond the file list and is skipped.
             S.NodeTag = cGroupMyComputer, S.Selected = {Root1, 99, Root0}, S.ListKind = vcDrives;
         },
         Case(sfDrives, {1, 0}, {}, false, -1, "")},
        {"custom folders are no drive list", [&](auto& S) { S.NodeTag = cGroupCustomFolders, S.Selected = {File}; },
         Case(sfFiles, {}, {File}, false, -1, "")},
        {"sub-drives", [&](auto& S) { S.NodeTag = Root1, S.ListKind = vcSubDrives, S.Selected = {Folder}; },
         Case(sfSubDrives, {}, {Folder}, false, -1, "")},
        {"the computer", [](auto& S) { S.NodeTag = cGroupMyComputer, S.NodeCaption = "PC"; },
         Case(sfMyComputer, {}, {}, false, -1, "PC")},
        {"another group",
         [](auto& S) { S.NodeTag = cGroupPhysicalDrives, S.NodeCaption = "Disks", S.NodeChildCount = 4; },
         Case(sfRootElement, {}, {}, false, 4, "Disks")},
        {"a drive's root", [&](auto& S) { S.NodeTag = Root1; }, Case(sfDrives, {1}, {}, false, -1, "")},
        {"a folder", [](auto& S) { S.ListCount = 12; }, Case(sfFiles, {}, {Folder}, false, 12, "")},
        {"no node", [](auto& S) { S.HasNode = false; }, Case(sfCleared, {}, {}, false, -1, "")},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // A fresh copy per case, so that changes do not carry over to the next one.
        TStatusBarSnapshot S = Base;
        C.Change(S);
        EXPECT_TRUE(TfMain::StatusBarCase(S) == C.Expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Real facts
// ---------------------------------------------------------------------------------------------

namespace {

// Trimmed output of a shell command, as the tools end theirs with a line break. A failed command
// gives an empty string, so a caller that needs a result has to check for it.
std::string Output(const std::string& ACommand)
{
    std::string Text;
    if (RunCommand(ACommand, &Text) != 0)
        return {};
    return TrimText(Text);
}

} // namespace

TEST_F(StatusBarTest, TheComputerIsDescribedAsTheSystemsOwnToolsDescribeIt)
{
    VELMORA_NEED_TOOL("hostname");
    VELMORA_NEED_TOOL("lscpu");
    TSystemInfo Info;
    GetSystemInfo(Info);
    // The bar keeps only the pointer, so Info has to live as long as FillMyComputer is called.
    Bar->SetSystemInfo(&Info);
    Bar->FillMyComputer("This computer");
    EXPECT_EQ(Bar->Entry(0)->Caption, "This computer");
    EXPECT_EQ(Bar->Entry(1)->Caption, Output("hostname"));
    EXPECT_EQ(ValueOf(Lang::StatusBar[9]), Output("id -un"));
    EXPECT_EQ(ValueOf(Lang::StatusBar[10]), Output(". /etc/os-release && printf '%s' \"$PRETTY_NAME\""));
    // Not every system reports a model name through lscpu; the comparison is made only where there
    // is one.
    if (const std::string Cpu = Output("lscpu | sed -n 's/^Model name: *//p' | head -n 1"); !Cpu.empty()) {
        EXPECT_EQ(ValueOf(Lang::StatusBar[40]), Cpu);
    }
    // MemTotal, in whole units of 1024 as the size captions count.
    double Memory = std::stod(Output("sed -n 's/^MemTotal: *\\([0-9]*\\) kB/\\1/p' /proc/meminfo")) * 1024;
    int32_t Unit = 0;
    // Example: 16,384,000 kB are 16,777,216,000 bytes; three divisions give 15.625 with Unit 3,
    // shown as 16 of that unit. Unit 4 is the largest, whatever the amount.
    while (Memory >= 1024 && Unit < 4) {
        Memory /= 1024;
        ++Unit;
    }
    EXPECT_EQ(ValueOf(Lang::StatusBar[41]), std::to_string(std::lround(Memory)) + " " + Lang::e_General[Unit]);
    // Without physical disks no disk counts; with one, the disks and the other real drives.
    EXPECT_EQ(ValueOf(Lang::s_Properties[30]), "(none)");
    // Of the four drives only two count: the disk itself, and "Vol" as the one other real drive.
    // "Found" is left out for its dtFound type, "Gap" because it stands for unallocated space.
    Drives().AddDrive("Disk", {dtPhysical});
    Drives().AddDrive("Vol", {dtVolume});
    Drives().AddDrive("Found", {dtVolume, dtFound});
    Drives().AddDrive("Gap", {dtVolume});
    Drives().Drives.back().ReceivedType = rtByUnallocatedSpace;
    Bar->ClearItems();
    Bar->FillMyComputer("This computer");
    EXPECT_EQ(ValueOf(Lang::s_Properties[30]), "1");
    EXPECT_EQ(ValueOf(Lang::s_Properties[20]), "1");
}

// Runs the bar on the real engine instead of the fakes: partx gives the partition's place in the
// image, blkid its file system, and the bar must agree with both.
TEST_F(StatusBarTest, APartitionIsDescribedAsPartxAndBlkidDescribeIt)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "disk-map");
    VELMORA_NEED_TOOL("partx");
    VELMORA_NEED_TOOL("blkid");
    const std::string Quoted = "'" + Image.string() + "'";
    std::istringstream Partition(Output("partx -g -o START,SECTORS -n 1 " + Quoted));
    int64_t Start = 0;
    int64_t Sectors = 0;
    Partition >> Start >> Sectors;
    // If partx fails, its output is empty and Sectors ends up 0; stopping here avoids comparing
    // against nothing.
    ASSERT_GT(Sectors, 0);
    std::map<std::string, std::string> Blkid;
    // partx counts in sectors of 512 bytes, blkid -O expects bytes. The -p option probes the image
    // directly instead of asking the cache.
    std::istringstream Lines(Output("blkid -p -O " + std::to_string(Start * 512) + " -o export " + Quoted));
    for (std::string Line; std::getline(Lines, Line);)
        if (const size_t Equal = Line.find('='); Equal != std::string::npos)
            Blkid[Line.substr(0, Equal)] = Line.substr(Equal + 1);
    ASSERT_EQ(Blkid["TYPE"], "vfat");

    // The bar from SetUp was built on the fake services, so it is dropped before the engine's are
    // bound and a new one is created afterwards.
    Bar.reset();
    BindEngineServices();
    // A failed ASSERT leaves the function at once; the destructor makes sure the engine services
    // are unbound on that way out too.
    struct TUnbind
    {
        ~TUnbind() { UnbindEngineServices(); }
    } Unbind;
    Bar = std::make_unique<TfrmStatusBar>(Services);
    std::vector<TMountedVolume> Volumes;
    ASSERT_GE(MountImageVolumes(Image.string(), Volumes), 0);
    ASSERT_GE(Volumes.size(), 1u);
    const int32_t Drive = Volumes.front().DriveNumber;
    Bar->FillDrives({Drive});
    EXPECT_EQ(Bar->Entry(0)->Caption, ::Drives->List[size_t(Drive)].Caption);
    EXPECT_EQ(ValueOf(Lang::StatusBar[17]), FormatNumber(Start));
    EXPECT_EQ(ValueOf(Lang::StatusBar[18]), FormatNumber(Sectors));
    EXPECT_EQ(ValueOf(Lang::StatusBar[12]), GetSizeCaption(Sectors * 512));
    // The bar names the precise variant, which blkid reports as VERSION; TYPE is just "vfat" for
    // the whole family.
    EXPECT_EQ(ValueOf(Lang::StatusBar[16]), Blkid["VERSION"]);
    // Unbind runs at the end of this function, before TearDown, so the bar is released here while
    // the engine services are still bound.
    Bar.reset();
}
