// Tests of the recovery list over the fake found-file list: adding without duplicates, removing,
// the drives' clear events and renumbering, the order of its three columns (the fast sort against
// the per-pair comparison, in several locales), the commands' targets, the keys that act only in
// the list, dragging onto the preview, settings and texts.
#include "uRecoveryList.h"

#include "UiTestSupport.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uPopupMenu.h"
#include "uServiceFakes.h"
#include "uSystemIcons.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <QToolTip>

#include <algorithm>
#include <climits>
#include <random>
#include <set>

namespace {

// Runs each test against a real TfrmRecoveryList whose files and drives come from fakes held by
// the fixture. SetUp prepares texts, settings and two drives. A test then registers files with
// Add, lists them through AddFiles and reads the result back. Numbers gives the entries in
// insertion order, while Shown follows the view, whose tags are positions in Items(). No list
// exists until MakeList or ShowInWindow is called, so a test can change settings first.
// ReferenceOrder sorts with the list's own per-pair comparison, against which the fast sort is
// checked.
class RecoveryListTest : public TUiTest
{
protected:
    // The texts and settings are reset before any list exists, because MakeList reads both. The
    // drive list is emptied first so that the two drives get the indexes 0 and 1, which the tests
    // pass to Add and to the clear calls.
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        ResetSettings();
        Fakes = std::make_unique<TFakeServices>();
        Drives().Drives.clear();
        Drives().AddDrive("Disk A", {dtPhysical});
        Drives().AddDrive("Disk B", {dtPhysical});
    }
    // The order matters. ShowInWindow puts the list into a layout, which makes the window its
    // parent, so the list must be destroyed first: it then leaves its parent, and the window does
    // not delete it a second time. The fakes go last, after the list that works on their files.
    // The default locale is global to the process and is put back for the next test.
    void TearDown() override
    {
        List.reset();
        Window.reset();
        Fakes.reset();
        QLocale::setDefault(QLocale::c());
        TUiTest::TearDown();
    }

    // Shows the list in a window, beside another control that can take the focus (returned) and
    // the extra widget given.
    QLineEdit* ShowInWindow(QWidget* AExtra = nullptr, Qt::Orientation AOrientation = Qt::Vertical)
    {
        // The returned line edit, the list and the extra widget all become children of this window
        // through the layout. The list is created here only if the test has not made one, so a
        // list set up beforehand is kept.
        Window = std::make_unique<QWidget>();
        auto* Layout = new QBoxLayout(AOrientation == Qt::Vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight,
                                      Window.get());
        auto* Other = new QLineEdit(Window.get());
        Layout->addWidget(Other);
        if (!List)
            MakeList();
        Layout->addWidget(List.get());
        if (AExtra)
            Layout->addWidget(AExtra);
        Window->resize(700, 400);
        Window->show();
        // Focus arrives asynchronously after activateWindow, so the tests that depend on it wait
        // for hasFocus or IsFocused before they send a key.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(Window.get()));
        Window->activateWindow();
        return Other;
    }

    // Builds a list in the state a running window gives it: settings first, then texts. The
    // settings are read from the RecoveryList globals, so a test that wants other values must set
    // them before this call. A list that already exists is replaced.
    TfrmRecoveryList& MakeList()
    {
        List = std::make_unique<TfrmRecoveryList>(Services);
        List->ApplySettings(true);
        List->ChangeLanguage();
        return *List;
    }
    TFakeFiles& Files() { return Fakes->DriveModel.FakeFiles; }
    TFakeDrives& Drives() { return Fakes->DriveModel.FakeDrives; }
    // Registers a file with the fake found-file list only; it appears in the recovery list once
    // its returned index is passed to AddFiles. That index is the file's position in
    // Files().Files, valid until a test inserts or erases there.
    int32_t Add(const std::string& AName, int32_t ADrive = 0, bool AFolder = false, int64_t ASize = 0,
                bool ADeleted = false, int32_t AIcon = 3)
    {
        // The value 100 plus the present file count differs from file to file while files are only
        // added: 100 for the first, 101 for the second.
        const int64_t Index =
            Files().AddFile(AName, ADrive, cRootCluster, AFolder, 100 + Files().FileCount(), ASize, ADeleted);
        // The icon is set on the stored record before the file is listed, since the entry's
        // ImageIndex is expected to equal it.
        Files().Files[size_t(Index)].FileInfo.IconIndex = AIcon;
        return static_cast<int32_t>(Index);
    }
    // The names in the view's order.
    std::vector<std::string> Shown()
    {
        std::vector<std::string> Result;
        for (const int32_t Tag : List->fvMain->Items())
            Result.push_back(List->GetItemData(Tag, 0));
        return Result;
    }
    // File numbers in insertion order, whatever the view's sorting. Comparing this with Shown
    // tells a wrong entry list from a wrong view order.
    std::vector<int32_t> Numbers()
    {
        std::vector<int32_t> Result;
        for (const TRecoveryListFrame::TItem& Item : List->Items())
            Result.push_back(Item.FileNumber);
        return Result;
    }
    // Sorted by name, so that an expectation depends neither on the view's order nor on the order
    // in which the entries were selected.
    std::vector<std::string> SelectedNames()
    {
        std::vector<std::string> Result;
        for (const int32_t Tag : List->fvMain->SelectedItems())
            Result.push_back(List->GetItemData(Tag, 0));
        std::sort(Result.begin(), Result.end());
        return Result;
    }
    // Replaces the selection with every entry whose name is in the set. Names that are not listed
    // are ignored, and entries sharing a name are all selected.
    void SelectNames(const std::set<std::string>& ANames)
    {
        std::vector<int32_t> Tags;
        for (const int32_t Tag : List->fvMain->Items())
            if (ANames.count(List->GetItemData(Tag, 0)))
                Tags.push_back(Tag);
        List->fvMain->SetSelectedItems(Tags);
    }
    // The order the per-pair comparison gives the view's tags, starting from AFrom.
    std::vector<int32_t> ReferenceOrder(std::vector<int32_t> AFrom)
    {
        // CompareItems(B, A) > 0 means that B belongs after A, so it serves as the "A before B"
        // test. Entries that compare equal return false both ways and the stable sort leaves them
        // as they stand in AFrom. The caller must therefore pass the order the view had before the
        // sort under test.
        std::stable_sort(AFrom.begin(), AFrom.end(),
                         [this](int32_t A, int32_t B) { return List->CompareItems(B, A) > 0; });
        return AFrom;
    }

    std::unique_ptr<TFakeServices> Fakes;
    std::unique_ptr<TfrmRecoveryList> List;
    std::unique_ptr<QWidget> Window;
};

TEST_F(RecoveryListTest, AnEntryIsListedOnceWithTheFlagsOfItsFirstAddition)
{
    MakeList();
    const int32_t A = Add("a.txt", 0, false, 10, false, 7);
    const int32_t B = Add("b.txt", 0, false, 10, true, 8);
    const int32_t C = Add("c.txt", 1, false, 10, false, 9);
    // B is flagged although the call passes false, because its own file is deleted. An entry
    // counts as deleted if either the call or the file says so.
    List->AddFiles({A, B}, false);
    ASSERT_EQ(Numbers(), (std::vector<int32_t>{A, B}));
    EXPECT_EQ(List->Items()[0].ImageIndex, 7);
    EXPECT_FALSE(List->Items()[0].Deleted);
    EXPECT_TRUE(List->Items()[1].Deleted) << "a deleted file is listed as deleted";
    SelectNames({"b.txt"});
    int Sorts = 0;
    auto Sort = List->fvMain->OnCompareFast;
    // Wraps the view's sort callback to count the calls while still sorting. It is installed after
    // the first AddFiles, so that the count starts at zero for the cases below.
    List->fvMain->OnCompareFast = [&](std::vector<int32_t>& ATags) {
        ++Sorts;
        Sort(ATags);
    };
    // Created after SelectNames, so the signal caused by the test's own selection is not counted.
    QSignalSpy Changed(List->fvMain, &TFileView::SelChanged);
    struct TCase
    {
        const char* Name;
        std::vector<int32_t> Files;
        bool AllDeleted;
    };
    // Calls that bring no new valid file must change nothing. The second case passes AllDeleted
    // for A, which was first added as not deleted, and A's flag must stay false. The indexes -1,
    // 99 and 1000000 lie outside the three files present and are skipped.
    const TCase Untouched[] = {
        {"a listed file again", {A}, false},
        {"a listed file again, all deleted", {A, B}, true},
        {"indexes that do not exist", {-1, 99, 1000000}, false},
        {"a listed file twice with wrong ones", {B, -5, B}, true},
        {"nothing", {}, true},
    };
    for (const TCase& Case : Untouched) {
        SCOPED_TRACE(Case.Name);
        List->AddFiles(Case.Files, Case.AllDeleted);
        EXPECT_EQ(Numbers(), (std::vector<int32_t>{A, B}));
        EXPECT_EQ(List->Items()[0].ImageIndex, 7);
        EXPECT_FALSE(List->Items()[0].Deleted) << "the first addition's flag stays";
        EXPECT_EQ(Shown(), (std::vector<std::string>{"a.txt", "b.txt"}));
        EXPECT_EQ(SelectedNames(), (std::vector<std::string>{"b.txt"}));
        EXPECT_EQ(Sorts, 0) << "the view is not even sorted again";
        EXPECT_EQ(Changed.count(), 0);
    }
    // A new one among listed ones: added once, flagged by the call, the selection kept.
    List->AddFiles({C, A, C}, true);
    // C comes twice in the call and is added once, at position 2. Its file is not deleted, so its
    // flag comes from AllDeleted alone. One sort is enough for the whole call.
    EXPECT_EQ(Numbers(), (std::vector<int32_t>{A, B, C}));
    EXPECT_TRUE(List->Items()[2].Deleted);
    EXPECT_EQ(Sorts, 1);
    EXPECT_EQ(SelectedNames(), (std::vector<std::string>{"b.txt"}));
    EXPECT_EQ(List->Count(), 3);
}

TEST_F(RecoveryListTest, TheNumberSetHoldsWhatAnOrderedSetHolds)
{
    TFileNumberSet Set;
    std::set<int32_t> Oracle;
    // A fixed seed makes a failure repeatable.
    std::mt19937 Random(59);
    for (int I = 0; I < 20000; ++I) {
        // Gives numbers from -10 to 29989. With 20000 draws from 30000 values many repeat, so both
        // new and known numbers are tried.
        const int32_t Number = static_cast<int32_t>(Random() % 30000) - 10;
        // Insert must return true only for a number that is new and not negative. The && keeps
        // negative numbers out of the oracle, so both sets stay comparable in size and content.
        EXPECT_EQ(Set.Insert(Number), Number >= 0 && Oracle.insert(Number).second) << Number;
    }
    EXPECT_EQ(Set.Size(), Oracle.size());
    // Runs past both ends of the drawn range, so that numbers never inserted, negative ones
    // included, are looked up too. A lookup that went wrong after the table had grown would show
    // here.
    for (int32_t Number = -3; Number < 30010; ++Number)
        ASSERT_EQ(Set.Contains(Number), Oracle.count(Number) > 0) << Number;
    // At most seven of ten slots used, a power of two of them.
    EXPECT_GE(Set.Capacity() * 7, Set.Size() * 10);
    // A power of two has a single bit set, so clearing its lowest set bit leaves 0: 32768 & 32767
    // is 0. With about 14600 numbers held, the check above asks for at least 20858 slots, and the
    // next power of two is 32768.
    EXPECT_EQ(Set.Capacity() & (Set.Capacity() - 1), 0u);
}

TEST_F(RecoveryListTest, DeleteKeepsTheInsertionOrderOfTheRestAndSelectsNothing)
{
    QLineEdit* Other = ShowInWindow();
    int32_t PreviewAsked = 0;
    // Counts only the calls with -1, by which the list says that it no longer shows what may be
    // previewed. Calls with a real file leave the count alone.
    List->OnSetPreview = [&](int32_t AFile) { PreviewAsked = AFile == -1 ? PreviewAsked + 1 : PreviewAsked; };
    // Added in reverse name order, so that insertion order and view order differ: e has tag 0 and
    // a has tag 4, yet a is shown first. A deletion that mixed up tags and rows would remove the
    // wrong entries.
    const std::vector<int32_t> Added = {Add("e"), Add("d"), Add("c"), Add("b"), Add("a")};
    List->AddFiles(Added, false);
    ASSERT_EQ(Shown(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    SelectNames({"b", "d"});
    // Del in another control of the window leaves the list as it is.
    Other->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return Other->hasFocus(); }));
    QTest::keyClick(Other, Qt::Key_Delete);
    // Calls the command directly, without the key, and still expects nothing to happen: the
    // command itself checks for the focus.
    List->actDeleteExecute();
    EXPECT_EQ(List->Count(), 5);
    List->fvMain->SetFocus();
    ASSERT_TRUE(WaitUntil([&] { return List->IsFocused(); }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
    // The selected b and d had the tags 3 and 1. The entries 0, 2 and 4 remain and close up to the
    // positions 0, 1 and 2.
    EXPECT_EQ(Numbers(), (std::vector<int32_t>{Added[0], Added[2], Added[4]})) << "insertion order";
    EXPECT_EQ(Shown(), (std::vector<std::string>{"a", "c", "e"}));
    EXPECT_EQ(List->fvMain->SelCount(), 0);
    // Two entries were removed, but the preview is told once for the whole command.
    EXPECT_EQ(PreviewAsked, 1);
    EXPECT_FALSE(List->actDelete->isEnabled());
    // The tags are the positions again: each shows its own entry.
    for (const int32_t Tag : List->fvMain->Items())
        EXPECT_EQ(List->GetItemData(Tag, 0),
                  Files().Files[size_t(List->Items()[size_t(Tag)].FileNumber)].FileInfo.strName);
    // The removed ones may come back.
    List->AddFiles({Added[1]}, false);
    EXPECT_EQ(List->Count(), 4);
    List->actClearExecute();
    EXPECT_EQ(List->Count(), 0);
    EXPECT_TRUE(List->Items().empty());
    EXPECT_EQ(PreviewAsked, 2);
    EXPECT_FALSE(List->actRecovery->isEnabled());
    // After the clear the same file must be accepted again. If its number were still remembered as
    // listed, AddFiles would skip it as a duplicate and the count would stay 0.
    List->AddFiles({Added[1]}, false);
    EXPECT_EQ(List->Count(), 1);
}

TEST_F(RecoveryListTest, ClearingADrivesFilesKeepsTheOthersAndTheirSelection)
{
    MakeList();
    const int32_t A1 = Add("a1", 0);
    const int32_t B1 = Add("b1", 1);
    const int32_t A2 = Add("a2", 0);
    const int32_t B2 = Add("b2", 1);
    const int32_t A3 = Add("a3", 0);
    // One found-by-signature file is put on each drive. ClearDeepFiles(1) must then look at both
    // the flag and the drive: a3 has the flag but lies on drive 0 and stays.
    Files().Files[size_t(A3)].FileInfo.aDeepAnalyse = true;
    const int32_t B3 = Add("b3", 1);
    Files().Files[size_t(B3)].FileInfo.aDeepAnalyse = true;
    List->AddFiles({A1, B1, A2, B2, A3, B3}, false);
    SelectNames({"a2", "b2", "b3"});
    struct TCase
    {
        const char* Name;
        std::function<void()> Clear;
        std::vector<int32_t> Left;
        std::vector<std::string> Selected;
    };
    // The cases build on each other, each starting from what the one before left. The last one
    // clears drive 0 completely, so a3 goes there together with a1 and a2, and a2 is lost from the
    // selection.
    const TCase Cases[] = {
        {"the signature-search files of drive 1",
         [this] { List->ClearDeepFiles(1); },
         {A1, B1, A2, B2, A3},
         {"a2", "b2"}},
        {"a drive without entries", [this] { List->ClearFiles(5); }, {A1, B1, A2, B2, A3}, {"a2", "b2"}},
        {"the files of drive 0", [this] { List->ClearFiles(0); }, {B1, B2}, {"b2"}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Case.Clear();
        EXPECT_EQ(Numbers(), Case.Left);
        EXPECT_EQ(SelectedNames(), Case.Selected);
        EXPECT_EQ(List->Count(), static_cast<int32_t>(Case.Left.size()));
    }
}

TEST_F(RecoveryListTest, RenumberingFollowsEachFileAndDropsTheGoneOnes)
{
    MakeList();
    std::vector<int32_t> Added;
    for (const char* Name : {"f0", "f1", "f2", "f3", "f4", "f5"})
        Added.push_back(Add(Name));
    List->AddFiles({Added[5], Added[1], Added[3], Added[0]}, false);
    // The list starts sorted by name ascending, so asking for the same column again turns the
    // direction round.
    List->SortByColumn(0); // Name, descending
    ASSERT_EQ(Shown(), (std::vector<std::string>{"f5", "f3", "f1", "f0"}));
    SelectNames({"f5", "f1"});
    // Entries 1 and 2 of the found-file list went: the later ones moved down by two.
    auto Remap = [](int64_t AOld) -> int64_t { return AOld == 1 || AOld == 2 ? -1 : (AOld > 2 ? AOld - 2 : AOld); };
    // The fake list is changed before RemapFiles, because the entries' names are read through
    // their file numbers, which must fit the new list afterwards.
    Files().Files.erase(Files().Files.begin() + 1, Files().Files.begin() + 3);
    List->RemapFiles(Remap);
    // The entries held the files 5, 1, 3 and 0. File 1 maps to -1 and its entry is dropped, 5
    // becomes 3, 3 becomes 1 and 0 stays. The selected f1 leaves the selection with its entry.
    EXPECT_EQ(Numbers(), (std::vector<int32_t>{3, 1, 0}));
    EXPECT_EQ(Shown(), (std::vector<std::string>{"f5", "f3", "f0"}));
    EXPECT_EQ(SelectedNames(), (std::vector<std::string>{"f5"}));
    // A shift alone changes no place: two entries came in front.
    Files().Files.insert(Files().Files.begin(), 2, Files().Files.front());
    List->RemapFiles([](int64_t AOld) -> int64_t { return AOld + 2; });
    // Each number grows by two: 3, 1, 0 become 5, 3, 2. The files at these positions are still f5,
    // f3 and f0, so rows and selection must not move.
    EXPECT_EQ(Numbers(), (std::vector<int32_t>{5, 3, 2}));
    EXPECT_EQ(Shown(), (std::vector<std::string>{"f5", "f3", "f0"}));
    EXPECT_EQ(SelectedNames(), (std::vector<std::string>{"f5"}));
    // A renumbered entry is still found listed; its old number is free.
    List->AddFiles({5}, true);
    // The set of listed numbers has to follow the renumbering. Number 5 now belongs to f5 and is
    // refused as listed. Number 1, which f3 held after the first renumbering, is free and is
    // accepted below.
    EXPECT_EQ(List->Count(), 3);
    List->AddFiles({1}, true);
    EXPECT_EQ(List->Count(), 4);
}

TEST_F(RecoveryListTest, TheColumnsSortAsTheHeaderAndTheMenuSay)
{
    MakeList();
    List->AddFiles({Add("b.txt", 0, false, 300), Add("Zeta", 0, true), Add("a.txt", 0, false, 100),
                    Add("alpha", 0, true), Add("c.jpg", 0, false, 200)},
                   false);
    // Folders come first, then names without regard to case: by character codes "Zeta" would stand
    // before "alpha".
    EXPECT_EQ(Shown(), (std::vector<std::string>{"alpha", "Zeta", "a.txt", "b.txt", "c.jpg"}));
    // Name from the Sort menu while it is the sort column: descending, folders after files.
    List->actSortByName->trigger();
    EXPECT_EQ(List->SortDirection(), -1);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"c.jpg", "b.txt", "a.txt", "Zeta", "alpha"}));
    EXPECT_TRUE(List->actSortDescending->isChecked());
    EXPECT_EQ(RecoveryListSortReverse, -1);
    // The Size header twice: ascending, then descending.
    List->fvMain->OnColumnClick(2);
    // A newly chosen column starts ascending, although the name order before it was descending.
    // The two folders come out as alpha, Zeta and not in their former order, so entries of equal
    // size are ordered by name.
    EXPECT_EQ(Shown(), (std::vector<std::string>{"alpha", "Zeta", "a.txt", "c.jpg", "b.txt"}));
    EXPECT_TRUE(List->actSortBySize->isChecked());
    EXPECT_EQ(RecoveryListSortIndex, 2);
    List->fvMain->OnColumnClick(2);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"b.txt", "c.jpg", "a.txt", "Zeta", "alpha"}));
    // Type: the descriptions in order, folders first; Ascending from its command.
    List->actSortByType->trigger();
    List->actSortAscending->trigger();
    const std::string Jpg = GetFileTypeName("c.jpg");
    const std::string Txt = GetFileTypeName("a.txt");
    // The type descriptions depend on the system, so the expected order is computed instead of
    // written down. The two txt files share a type and fall back to their names. Should both
    // descriptions be equal, JpgFirst is false and the plain name order a, b, c is expected.
    const bool JpgFirst = QString::fromStdString(Jpg).compare(QString::fromStdString(Txt), Qt::CaseInsensitive) < 0;
    EXPECT_EQ(Shown(), JpgFirst ? (std::vector<std::string>{"alpha", "Zeta", "c.jpg", "a.txt", "b.txt"})
                                : (std::vector<std::string>{"alpha", "Zeta", "a.txt", "b.txt", "c.jpg"}))
        << Jpg << " / " << Txt;
    EXPECT_EQ(List->btnSort->toolTip().isEmpty(), false);
}

// Names that meet the ranked path and the collator's: case variants, punctuation, digits, names
// that are prefixes of others, long common beginnings, letters with marks, other scripts, an
// invisible character and an empty name.
std::vector<std::string> MixedNames(std::mt19937& ARandom, size_t ACount)
{
    // These 30 names stand at the front of the result, so the first part that the sorting test
    // adds contains all of them. They are returned in full even if ACount is smaller.
    const std::vector<std::string> Fixed = {"a",
                                            "A",
                                            "a.txt",
                                            "A.TXT",
                                            "ab",
                                            "a-b",
                                            "a b",
                                            "a_b",
                                            "file10",
                                            "file9",
                                            "File2",
                                            "report-2024-03-v2.docx",
                                            "report-2024-03-v3.docx",
                                            "Report-2024-03-v2.docx",
                                            "\xc3\x84rger",
                                            "aerger",
                                            "\xc3\xa9t\xc3\xa9",
                                            "ete",
                                            "\xce\xb1\xce\xb2",
                                            "\xd0\xb6\xd1\x83\xd0\xba",
                                            "ab\xe2\x80\x8b",
                                            "",
                                            "~tmp",
                                            "!bang",
                                            "x007",
                                            "x7",
                                            "ZZZ",
                                            "zzz1",
                                            "IMG_0001.JPG",
                                            "img_0001.jpg"};
    std::vector<std::string> Result = Fixed;
    const std::string Alphabet = "abcXYZ019 -_.()!~";
    while (Result.size() < ACount) {
        std::string Name;
        // Random names have 1 to 14 characters from a small alphabet, which makes common
        // beginnings and even repeated names likely.
        const size_t Length = 1 + ARandom() % 14;
        for (size_t I = 0; I < Length; ++I)
            Name += Alphabet[ARandom() % Alphabet.size()];
        // About one name in nine ends in a letter outside ASCII, so such names are spread among
        // the plain ones in every part that gets merged.
        if (ARandom() % 9 == 0)
            Name += "\xc3\xb6";
        Result.push_back(Name);
    }
    return Result;
}

TEST_F(RecoveryListTest, TheFastSortGivesThePerPairOrderInEveryLocale)
{
    std::mt19937 Random(20261215);
    // 160 names at first, then six parts of 40 more.
    const std::vector<std::string> Names = MixedNames(Random, 400);
    for (const char* Locale : {"C", "en_US", "de_DE", "sv_SE", "cs_CZ", "da_DK"}) {
        SCOPED_TRACE(Locale);
        // The default locale is set before the list is built, so that nothing the list prepares
        // for comparing names can stem from the locale before it.
        QLocale::setDefault(QLocale(QString::fromLatin1(Locale)));
        // The old list goes before the fakes it works on. With new fakes the file indexes start at
        // 0 again, so index, position in Names and later tag are the same number.
        List.reset();
        Fakes.reset();
        Fakes = std::make_unique<TFakeServices>();
        Drives().AddDrive("Disk A", {dtPhysical});
        MakeList();
        std::vector<int32_t> Indexes;
        // Every seventh entry is a folder and sizes run only from 0 to 4, so that many entries tie
        // on size and the order among equals is tested as well.
        for (size_t I = 0; I < Names.size(); ++I)
            Indexes.push_back(Add(Names[I], 0, I % 7 == 0, int64_t(Random() % 5), false));
        // Added in three parts, so that the later ones are merged in.
        List->AddFiles(std::vector<int32_t>(Indexes.begin(), Indexes.begin() + 100), false);
        // A part with a single entry is the smallest merge there is: 100, then 1, then 59 entries
        // make the 160 checked below.
        List->AddFiles(std::vector<int32_t>(Indexes.begin() + 100, Indexes.begin() + 101), false);
        List->AddFiles(std::vector<int32_t>(Indexes.begin() + 101, Indexes.begin() + 160), false);
        ASSERT_EQ(List->Count(), 160);
        std::vector<int32_t> Insertion(List->Items().size());
        for (size_t I = 0; I < Insertion.size(); ++I)
            Insertion[I] = int32_t(I);
        // The tags 0 to 159 in insertion order are the starting point. The settings are not reset
        // between the locales, so a later locale begins with size descending, as the last step of
        // the one before left them. Only the first begins with name ascending.
        EXPECT_EQ(List->fvMain->Items(), ReferenceOrder(Insertion)) << "after the additions";
        // A repeated column turns the direction round and a changed one starts ascending. The
        // steps are thus type, size and name ascending, name descending, then size and type
        // ascending, each starting from the order the previous one left.
        for (const int32_t Column : {1, 2, 0, 0, 2, 1}) {
            SCOPED_TRACE(Column);
            const std::vector<int32_t> Before = List->fvMain->Items();
            List->SortByColumn(Column);
            EXPECT_EQ(List->fvMain->Items(), ReferenceOrder(Before))
                << "column " << Column << " direction " << List->SortDirection();
        }
        // Each column in each direction takes a further part merged in (descending, ascending, ...).
        size_t Next = 160;
        // The loop above ended with type ascending, so the first step turns it to descending. The
        // six steps are type descending and ascending, size ascending and descending, name
        // ascending and descending.
        for (const int32_t Column : {1, 1, 2, 2, 0, 0}) {
            SCOPED_TRACE(Column);
            List->SortByColumn(Column);
            std::vector<int32_t> Expected = List->fvMain->Items();
            const size_t Last = Next + 40;
            List->AddFiles(std::vector<int32_t>(Indexes.begin() + ptrdiff_t(Next), Indexes.begin() + ptrdiff_t(Last)),
                           false);
            // New entries get the next tags and are put behind the present order. Among equal
            // entries the old ones must therefore stay before the new ones, and the new ones in
            // the order they were added.
            for (size_t Tag = Next; Tag < Last; ++Tag)
                Expected.push_back(int32_t(Tag));
            EXPECT_EQ(List->fvMain->Items(), ReferenceOrder(Expected))
                << "column " << Column << " direction " << List->SortDirection();
            Next = Last;
        }
        // 160 and six times 40 make 400. The check fails if the number of names and the parts no
        // longer fit together, which would leave names untested.
        ASSERT_EQ(Next, Names.size());
        // Type or size straight after the names' order in the same direction, as the settings can
        // ask it, descending too.
        for (const int32_t Column : {1, 2})
            for (const int32_t Direction : {1, -1}) {
                // The product tells the four combinations apart in a failure message: 1, -1, 2 and
                // -2.
                SCOPED_TRACE(Column * Direction);
                // Goes through the settings because SortByColumn starts a new column ascending and
                // could not go from names descending straight to sizes descending. First the
                // names' order is set up, then the column alone changes.
                RecoveryListSortIndex = 0;
                RecoveryListSortReverse = Direction;
                List->ApplySettings(true);
                const std::vector<int32_t> Before = List->fvMain->Items();
                RecoveryListSortIndex = Column;
                List->ApplySettings(true);
                EXPECT_EQ(List->fvMain->Items(), ReferenceOrder(Before));
            }
    }
}

TEST_F(RecoveryListTest, ItsKeysActOnlyWhileTheListHasTheFocus)
{
    QLineEdit* Other = ShowInWindow();
    List->AddFiles({Add("one.bin", 0, false, 10), Add("two.bin", 0, false, 10)}, false);
    SelectNames({"one.bin"});
    TCallLog& Tools = Fakes->DiskTools.Log;
    struct TKey
    {
        Qt::Key Key;
        Qt::KeyboardModifiers Modifiers;
        const char* Line;
    };
    const TKey Keys[] = {{Qt::Key_H, Qt::ControlModifier, "ShowHexViewer"},
                         {Qt::Key_Return, Qt::AltModifier, "ShowProperties"}};
    for (const TKey& Key : Keys) {
        SCOPED_TRACE(Key.Line);
        Tools.Clear();
        Other->setFocus();
        ASSERT_TRUE(WaitUntil([&] { return Other->hasFocus(); }));
        // The same key is sent twice in this loop, first to the line edit, where the tool log must
        // stay empty, then to the list, where exactly one call must be logged.
        QTest::keyClick(Other, Key.Key, Key.Modifiers);
        // The commands themselves ask for the focus too.
        List->actHexViewerExecute();
        List->actPropertiesExecute();
        EXPECT_TRUE(Tools.Lines().empty());
        List->fvMain->SetFocus();
        ASSERT_TRUE(WaitUntil([&] { return List->IsFocused(); }));
        // The key goes to whatever widget inside the list really holds the focus, as the view's
        // inner control has it and not the frame.
        QTest::keyClick(QApplication::focusWidget(), Key.Key, Key.Modifiers);
        EXPECT_EQ(Tools.Count(Key.Line), 1u);
    }
    // Del is the list's, and only there.
    Other->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return Other->hasFocus(); }));
    QTest::keyClick(Other, Qt::Key_Delete);
    EXPECT_EQ(List->Count(), 2);
    List->fvMain->SetFocus();
    ASSERT_TRUE(WaitUntil([&] { return List->IsFocused(); }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
    EXPECT_EQ(List->Count(), 1);
}

TEST_F(RecoveryListTest, TheToolsGetTheEntryAsTheListHoldsIt)
{
    ShowInWindow();
    List->OnGetFileLocation = [](const TFile& AFile) { return "/disk/" + AFile.FileInfo.strName; };
    const int32_t File = Add("photo.jpg", 1, false, 5000, false, 11);
    const int32_t Folder = Add("docs", 1, true);
    // Only the drives 0 and 1 exist, so drive 7 cannot be found. Both tools need the drive and do
    // nothing for this entry, while the preview command stays enabled.
    const int32_t Lost = Add("gone.bin", 7, false, 1);
    // Listed from a deleted folder: the entry is deleted and shows the deleted icon.
    List->AddFiles({File}, true);
    List->AddFiles({Folder, Lost}, false);
    List->Items();
    List->fvMain->SetFocus();
    ASSERT_TRUE(WaitUntil([&] { return List->IsFocused(); }));
    TFakeDiskTools& Tools = Fakes->DiskTools;
    struct TCase
    {
        const char* Name;
        int32_t File;
        bool Viewer;
        bool Properties;
        bool Preview;
    };
    const TCase Cases[] = {{"a file", File, true, true, true},
                           {"a folder: properties only", Folder, false, true, false},
                           {"a file of a drive that is gone", Lost, false, false, true}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Selects by file number and not by position, since the test must not depend on how tags
        // and rows relate.
        for (size_t Tag = 0; Tag < List->Items().size(); ++Tag)
            if (List->Items()[Tag].FileNumber == Case.File)
                List->fvMain->SetSelectedItems({int32_t(Tag)});
        Tools.Log.Clear();
        List->actHexViewerExecute();
        List->actPropertiesExecute();
        EXPECT_EQ(Tools.Log.Count("ShowHexViewer"), Case.Viewer ? 1u : 0u);
        EXPECT_EQ(Tools.Log.Count("ShowProperties 2 1"), Case.Properties ? 1u : 0u);
        EXPECT_EQ(List->actPreview->isEnabled(), Case.Preview);
    }
    // The viewer's copy of the record carries the entry's flag and icon, the file list's its own.
    EXPECT_EQ(Tools.LastHexViewer.HexViewerObject, hvoFile);
    EXPECT_TRUE(Tools.LastHexViewer.aFile.FileInfo.blnDeleted);
    EXPECT_EQ(Tools.LastHexViewer.aFile.FileInfo.IconIndex, List->Items()[0].ImageIndex);
    // The viewer got a changed copy: the deleted flag comes from the entry, which was added with
    // AllDeleted, and the record in the found-file list must not be touched.
    EXPECT_FALSE(Files().Files[size_t(File)].FileInfo.blnDeleted);
    EXPECT_EQ(Tools.LastHexViewer.aFile.FileInfo.strName, "photo.jpg");
    EXPECT_EQ(Tools.LastHexViewer.Location, "/disk/photo.jpg");
    // Compares addresses: the viewer is handed the drive from the drive list itself.
    EXPECT_EQ(Tools.LastHexViewer.DriveInfo, &Drives().Drives[1]);
    EXPECT_EQ(Tools.LastProperties.FileNumber, Folder);
    EXPECT_FALSE(Tools.LastProperties.IsFileDeleted);
    // Two selected: neither tool, nor the preview.
    List->fvMain->SelectAll();
    Tools.Log.Clear();
    List->actPropertiesExecute();
    List->actHexViewerExecute();
    EXPECT_EQ(Tools.Log.Count("ShowProperties"), 1u) << "the first selected entry";
    EXPECT_FALSE(List->actPreview->isEnabled());
    EXPECT_FALSE(List->actProperties->isEnabled());
}

TEST_F(RecoveryListTest, ItemsDraggedOntoThePreviewArePreviewed)
{
    auto* Preview = new QWidget;
    Preview->setMinimumSize(150, 150);
    ShowInWindow(Preview, Qt::Horizontal);
    std::vector<int32_t> Previewed;
    List->OnSetPreview = [&](int32_t AFile) { Previewed.push_back(AFile); };
    List->OnGetPreviewControls = [Preview] { return TControlArray{Preview}; };
    const int32_t File = Add("clip.mp4", 0, false, 100);
    List->AddFiles({File, Add("folder", 0, true)}, false);
    List->SetViewStyle(vsDetails);
    // The folder comes first; the file is the second row.
    for (size_t Tag = 0; Tag < List->Items().size(); ++Tag)
        if (List->Items()[Tag].FileNumber == File)
            List->fvMain->SetSelectedItems({int32_t(Tag)});
    ASSERT_TRUE(List->actPreview->isEnabled());
    QWidget* Rows = List->fvMain->CurrentView()->Control();
    // A scroll area receives its mouse events through the viewport, so the events have to be sent
    // there and in its coordinates.
    if (auto* Area = qobject_cast<QAbstractScrollArea*>(Rows))
        Rows = Area->viewport();
    QPoint Press;
    // Tries one pixel row after the other until a press leaves just the file selected. On success
    // the loop ends without a release, because the drag below must start from a button still held
    // down. A press that hit something else is released before the next try.
    for (int Y = 1; Y < Rows->height() && Press.isNull(); ++Y) {
        const QPoint Point(30, Y);
        // The row whose press keeps the file selected is the file's.
        QMouseEvent Down(QEvent::MouseButtonPress, QPointF(Point), QPointF(Rows->mapToGlobal(Point)), Qt::LeftButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(Rows, &Down);
        QMouseEvent Up(QEvent::MouseButtonRelease, QPointF(Point), QPointF(Rows->mapToGlobal(Point)), Qt::LeftButton,
                       Qt::NoButton, Qt::NoModifier);
        if (List->fvMain->SelectedItems().size() == 1 &&
            List->Items()[size_t(List->fvMain->SelectedItems().front())].FileNumber == File) {
            Press = Point;
            break;
        }
        QApplication::sendEvent(Rows, &Up);
    }
    ASSERT_FALSE(Press.isNull()) << "the file's row was found";
    // Beyond the drag threshold on the selected row, then over the preview.
    const QPoint Near = Press + QPoint(4, 3);
    QMouseEvent Start(QEvent::MouseMove, QPointF(Near), QPointF(Rows->mapToGlobal(Near)), Qt::NoButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(Rows, &Start);
    const QPoint Target = Preview->rect().center();
    const QPoint Global = Preview->mapToGlobal(Target);
    // The move goes to the list's viewport although the pointer is over the preview, because Qt
    // sends mouse events to the widget where the button was pressed until it is released. The
    // local position is therefore mapped back from the global one and lies outside the viewport. A
    // move names no button of its own and gives the held one separately.
    QMouseEvent Move(QEvent::MouseMove, QPointF(Rows->mapFromGlobal(Global)), QPointF(Global), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(Rows, &Move);
    QMouseEvent Release(QEvent::MouseButtonRelease, QPointF(Rows->mapFromGlobal(Global)), QPointF(Global),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(Rows, &Release);
    EXPECT_EQ(Previewed, (std::vector<int32_t>{File}));
    // A double click previews too; without a preview control nothing is dragged there.
    List->ViewDblClick();
    EXPECT_EQ(Previewed.size(), 2u);
    // The handler is optional. Without it the command must stay enabled, as it depends on the
    // selected file and not on a place to drop it.
    List->OnGetPreviewControls = nullptr;
    List->CheckActionsEnabled();
    EXPECT_TRUE(List->actPreview->isEnabled());
}

TEST_F(RecoveryListTest, SettingsAreStoredAtOnceAndTakenBack)
{
    // Set before MakeList, which takes them over. The values differ from the defaults that the
    // other tests see, so a setting that was not read would be noticed.
    RecoveryListMenu = false;
    RecoveryListViewStyle = vsTiles;
    RecoveryListSortIndex = 2;
    RecoveryListSortReverse = -1;
    RecoveryListColumns = {210, 80, 70};
    MakeList();
    // The list has not been shown, so isVisible would be false for each of its children.
    // isVisibleTo asks whether the panel would be visible once the list is.
    EXPECT_FALSE(List->laButtons->isVisibleTo(List.get()));
    EXPECT_FALSE(List->actMenu->isChecked());
    EXPECT_EQ(List->fvMain->ViewStyle(), vsTiles);
    EXPECT_TRUE(List->actViewTiles->isChecked());
    EXPECT_TRUE(List->actSortBySize->isChecked());
    EXPECT_TRUE(List->actSortDescending->isChecked());
    EXPECT_EQ(List->btnView->property("ImageIndex").toInt(), 4);
    // No ApplySettings follows: the command itself must write the new value to the global setting
    // and show the buttons.
    List->actMenu->trigger();
    EXPECT_TRUE(RecoveryListMenu);
    EXPECT_TRUE(List->laButtons->isVisibleTo(List.get()));
    List->actViewIcons->trigger();
    EXPECT_EQ(RecoveryListViewStyle, vsIcons);
    EXPECT_EQ(List->fvMain->ViewStyle(), vsIcons);
    // Only the three columns' widths are kept.
    List->ColumnResized(1, 144);
    List->ColumnResized(3, 500);
    List->ColumnResized(-1, 500);
    // Only the indexes 0 to 2 have a stored width. Index 1 changes from 80 to 144, while 3 and -1
    // are ignored and must not write outside the array.
    EXPECT_EQ(RecoveryListColumns, (std::array<double, 3>{210, 144, 70}));
    // A style outside the offered five is the nearest offered one.
    List->SetViewStyle(vsDisks);
    EXPECT_EQ(List->fvMain->ViewStyle(), vsLargeIcons);
}

TEST_F(RecoveryListTest, TextsComeFromTheLanguageAndHintsShowThemAsTheyAre)
{
    MakeList();
    EXPECT_EQ(List->lblHeader->text().toStdString(), Lang::RecoveryList[0]);
    EXPECT_EQ(List->actRecovery->text().toStdString(), Lang::RecoveryList[1]);
    EXPECT_EQ(List->actHexViewer->text().toStdString(), Lang::Menu[36]);
    EXPECT_EQ(List->miSort->title().toStdString(), Lang::e_General[33]);
    EXPECT_EQ(List->actSortBySize->text().toStdString(), Lang::e_Files[13]);
    EXPECT_EQ(List->btnRecovery->text().toStdString(), Lang::RecoveryList[1]);
    // A text with marks is shown as written in a hint.
    Lang::e_General.Set(34, "<b>Sort</b> & %s");
    List->ChangeLanguage();
    // Tooltips that look like HTML are rendered as such, so the hint has to carry the text
    // escaped. Converting it back gives what the user sees. Unescaped, the tags would vanish here
    // and the comparison would fail.
    const QString Hint = QTextDocumentFragment::fromHtml(List->btnSort->toolTip()).toPlainText();
    EXPECT_EQ(Hint.toStdString(), "<b>Sort</b> & " + Lang::e_Files[11]);
    EXPECT_EQ(List->lblHeader->textFormat(), Qt::PlainText);
}

// A paint device that keeps the texts painted on it, as the painter hands them to its engine.
class TTextRecorder : public QPaintDevice
{
public:
    explicit TTextRecorder(QSize ASize) : FSize(ASize) {}
    // The function is const but must return a pointer through which the painter can change the
    // engine, which is why FEngine is mutable.
    QPaintEngine* paintEngine() const override { return &FEngine; }
    // All texts painted, one after the other.
    QString Joined() const { return FEngine.Texts.join(QString()); }

protected:
    // The painter and the widgets ask the device for these values while they render. The size in
    // pixels and the resolution must agree with the size in millimetres.
    int metric(PaintDeviceMetric AMetric) const override
    {
        switch (AMetric) {
        case PdmWidth:
            return FSize.width();
        case PdmHeight:
            return FSize.height();
        case PdmWidthMM:
            // Converts pixels at 96 dots an inch to millimetres in whole numbers: 25.4 / 96 is 254
            // / 960. A width of 700 gives 177800 / 960, that is 185.
            return FSize.width() * 254 / 960;
        case PdmHeightMM:
            return FSize.height() * 254 / 960;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDepth:
            return 32;
        case PdmNumColors:
            return INT_MAX;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            // Qt expects this ratio as a whole number multiplied by a fixed scale, so a ratio of 1
            // is the scale itself.
            return int(QPaintDevice::devicePixelRatioFScale());
        default:
            return 0;
        }
    }

private:
    class TEngine : public QPaintEngine
    {
    public:
        // Claiming every feature keeps the painter from emulating operations that an engine lacks,
        // so that text arrives as text items.
        TEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
        // Must return true, otherwise the painter does not become active and nothing is recorded.
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawPath(const QPainterPath&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        // One drawn string may arrive as several items, for instance where the font changes. That
        // is why Joined puts the pieces together without a separator before a name is searched in
        // them.
        void drawTextItem(const QPointF&, const QTextItem& AItem) override { Texts.append(AItem.text()); }
        Type type() const override { return QPaintEngine::User; }
        QStringList Texts;
    };
    QSize FSize;
    mutable TEngine FEngine;
};

// Names from a disk are painted in the rows as they are written, markup and entities included,
// in details and in tiles; a hint over a row never reads a name as markup.
TEST_F(RecoveryListTest, NamesArePaintedAsWrittenAndNeverReadAsMarkup)
{
    MakeList();
    // Each name would look different if read as markup: tags would disappear, "&amp;" would shrink
    // to "&" and "<br>" would break the line. Finding the names unchanged proves that they were
    // drawn as plain text.
    const std::vector<std::string> Names = {"<b>bold</b> & co.txt", "a &amp; b.doc", "<i>x</i><br>y.jpg"};
    std::vector<int32_t> Added;
    for (const std::string& Name : Names)
        Added.push_back(Add(Name, 0, false, 1000));
    Added.push_back(Add("<u>folder</u>", 1, true));
    List->AddFiles(Added, false);
    List->resize(700, 400);
    List->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(List.get()));
    for (const TViewStyle Style : {vsDetails, vsTiles}) {
        SCOPED_TRACE(int(Style));
        List->SetViewStyle(Style);
        // Lets the view finish the change of style and its layout before it is rendered.
        QCoreApplication::processEvents();
        TTextRecorder Recorder(List->size());
        List->render(&Recorder);
        const QString Painted = Recorder.Joined();
        for (const std::string& Name : {Names[0], Names[1], Names[2], std::string("<u>folder</u>")})
            EXPECT_TRUE(Painted.contains(QString::fromStdString(Name))) << Name << " in " << Painted.toStdString();
        // The view's hints, if any, over every row.
        auto* View = qobject_cast<QAbstractScrollArea*>(
            (Style == vsDetails ? List->fvMain->DetailView : List->fvMain->IconView)->Control());
        ASSERT_NE(View, nullptr);
        QWidget* Port = View->viewport();
        for (int Y = 2; Y < Port->height(); Y += 8) {
            const QPoint Point(40, Y);
            // Sends the event that Qt would send after the pointer has rested there, which avoids
            // waiting. Steps of 8 pixels touch the rows one after the other.
            QHelpEvent Help(QEvent::ToolTip, Point, Port->mapToGlobal(Point));
            QApplication::sendEvent(Port, &Help);
            const QString Tip = QToolTip::text();
            if (Tip.isEmpty())
                continue;
            // A tip that Qt would take for rich text is converted to the text it would display. A
            // raw name with tags would lose them here and no longer match, while an escaped one
            // comes back whole.
            const QString Shown = Qt::mightBeRichText(Tip) ? QTextDocumentFragment::fromHtml(Tip).toPlainText() : Tip;
            EXPECT_TRUE(std::any_of(Names.begin(), Names.end(), [&](const std::string& AName) {
                return Shown.contains(QString::fromStdString(AName));
            })) << Tip.toStdString();
            // Takes the tip away, so that the next point is not judged by the text of this one.
            QToolTip::hideText();
        }
    }
}

} // namespace

namespace {

TEST_F(RecoveryListTest, ThePicturesOfTheListInDetailsAndTiles)
{
    // The icons of the program's own cache, as the window has them.
    CreateSystemIcons();
    // Frees the icons when the test body ends, also when a failed ASSERT leaves it early.
    struct TFreeIcons
    {
        ~TFreeIcons() { FreeSystemIcons(); }
    } FreeIcons;
    auto Icon = [](const std::string& AName, bool ADeleted) { return SystemIcons->GetFileIcon(AName, ADeleted); };
    MakeList();
    // The literal is split because a hex escape takes every hex digit that follows: without the
    // split the "be" after \x9c would be read as part of it.
    const std::string Overview = "\xc3\x9c"
                                 "bersicht.xlsx";
    // The files take in a folder, a deleted file, a name with markup characters and a second
    // drive, so that one picture shows each kind of entry.
    List->AddFiles(
        {Add("Holiday 2024", 0, true, 0, false, StandardIcons.FolderNormal),
         Add("IMG_0042.JPG", 0, false, 3145728, false, Icon("IMG_0042.JPG", false)),
         Add("report <draft> & notes.docx", 0, false, 52000, true, Icon("report <draft> & notes.docx", true)),
         Add("clip.mp4", 1, false, 80000000, false, Icon("clip.mp4", false)),
         Add(Overview, 1, false, 12000, false, Icon(Overview, false)),
         Add("readme.txt", 0, false, 12, false, Icon("readme.txt", false))},
        false);
    List->resize(420, 320);
    List->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(List.get()));
    SelectNames({"IMG_0042.JPG"});
    // Without this variable the folder is empty and no picture is written, but all the checks
    // still run.
    const QString Folder = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    for (const auto& [Style, Name] : {std::pair<TViewStyle, const char*>{vsDetails, "recovery-list-details"},
                                      std::pair<TViewStyle, const char*>{vsTiles, "recovery-list-tiles"}}) {
        SCOPED_TRACE(Name);
        List->SetViewStyle(Style);
        QCoreApplication::processEvents();
        const QImage Picture = List->grab().toImage();
        ASSERT_FALSE(Picture.isNull());
        if (Style == vsDetails) {
            // Only the details style has the columns' header, so it is looked for there alone.
            auto* Header = List->fvMain->DetailView->Control()->findChild<QHeaderView*>();
            ASSERT_NE(Header, nullptr);
            EXPECT_TRUE(Header->isVisibleTo(List.get())) << "the columns' header is shown";
        }
        // The view draws its entries: the selected one's fill is there (its unfocused grey where
        // the window system has not made the window active).
        bool Selected = false;
        for (int Y = 0; Y < Picture.height() && !Selected; ++Y)
            for (int X = 0; X < Picture.width() && !Selected; ++X) {
                const QColor Pixel = Picture.pixelColor(X, Y);
                // The colours are compared exactly, and one matching pixel is enough. Either of
                // the two fills will do, since a test cannot rely on its window being active.
                Selected = Pixel == QColor(0xCC, 0xE8, 0xFF) || Pixel == QColor(0xD9, 0xD9, 0xD9);
            }
        EXPECT_TRUE(Selected);
        if (!Folder.isEmpty())
            Picture.save(Folder + QLatin1Char('/') + QLatin1String(Name) + QStringLiteral(".png"));
    }
}

} // namespace
