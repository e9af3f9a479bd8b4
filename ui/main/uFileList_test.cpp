// The file list of the main window: the orders of files and drives over the fake model, the disk
// map's headers, the per-list settings, the empty-folder texts, the view, sort, filter and
// selection commands of the main window, and a real ext4 folder of 2,960 files against find, fls,
// natsort and a C-locale sort of the fast keys.
#include "uFileList.h"

#include "MountedVolumes.h"
#include "UiTestSupport.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uDetailView.h"
#include "uEngineServices.h"
#include "uFolderList.h"
#include "uFunctions.h"
#include "uMain.h"
#include "uServiceFakes.h"

#include <QAction>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHeaderView>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <clocale>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

class FileListTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        ResetSettings();
        Fakes = std::make_unique<TFakeServices>();
    }
    void TearDown() override
    {
        Frame.reset();
        Fakes.reset();
        TUiTest::TearDown();
    }

    TFakeDrives& FakeDrives() { return Fakes->DriveModel.FakeDrives; }
    TFakeFiles& FakeFiles() { return Fakes->DriveModel.FakeFiles; }

    TfrmFileList& MakeFrame()
    {
        Frame = std::make_unique<TfrmFileList>(Services);
        Frame->resize(640, 480);
        return *Frame;
    }

    // A volume with its root entry; the entry's index.
    int64_t AddVolume(const std::string& ACaption, const std::string& ALetter, int64_t AFree, TFileSystem ASystem)
    {
        const int32_t Drive = FakeDrives().AddDrive(ACaption, {dtVolume});
        TDriveInfo& Info = FakeDrives().Drives.back();
        Info.DriveLetter = ALetter;
        Info.aFreeSize = AFree;
        Info.FileSystem = ASystem;
        Info.Analysed = aiFull;
        return FakeFiles().AddFile(ACaption, Drive, cPseudoEntryParent, true, cRootCluster);
    }

    std::vector<std::string> Names(const std::vector<int32_t>& ATags)
    {
        std::vector<std::string> Result;
        for (const int32_t Tag : ATags)
            Result.push_back(FakeFiles().Files[size_t(Tag)].FileInfo.strName);
        return Result;
    }

    std::unique_ptr<TFakeServices> Fakes;
    std::unique_ptr<TfrmFileList> Frame;
};

// A folder of one analysed volume whose children the test adds in the parent index's order.
class FileListFolderTest : public FileListTest
{
protected:
    void SetUp() override
    {
        FileListTest::SetUp();
        Root = AddVolume("vol", "C", 100, fsExt4);
        FakeDrives().CurrentDrive = 0;
        Folder = FakeFiles().AddFile("folder", 0, cRootCluster, true, 50);
    }
    int64_t Child(const std::string& AName, bool AFolder, int64_t ASize = 0, int64_t AFirstCluster = 0,
                  bool ADeleted = false, double AModified = 0)
    {
        const int64_t Index = FakeFiles().AddFile(AName, 0, 50, AFolder, AFirstCluster, ASize, ADeleted);
        FakeFiles().Files.back().FileInfo.TimeStamp.dtModified = AModified;
        FakeDrives().Children[{0, 50}].push_back(Index);
        return Index;
    }
    std::vector<std::string> Shown() { return Names(Frame->FileView()->Items()); }
    // The opacity the view is painted with.
    qreal ViewOpacity() const
    {
        const auto* Effect = qobject_cast<QGraphicsOpacityEffect*>(Frame->FileView()->graphicsEffect());
        return Effect && Effect->isEnabled() ? Effect->opacity() : 1;
    }
    std::vector<std::string> Fast()
    {
        std::vector<int32_t> Items;
        for (const int64_t Index : FakeDrives().Children[{0, 50}])
            Items.push_back(int32_t(Index));
        Frame->CompareFast(Items);
        return Names(Items);
    }

    int64_t Root = -1;
    int64_t Folder = -1;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Orders
// ---------------------------------------------------------------------------------------------

// The per-pair order and the fast order of one folder, by each file-list column and direction.
TEST_F(FileListFolderTest, ThePerPairAndTheFastOrderFollowTheirOwnRules)
{
    const std::string Long(64, 'x');
    Child("deep", true, 0, cDeepAnalyseCluster);
    Child("sub10", true);
    Child("file10.txt", false, 5, 0, true, 3);
    Child("ab.txt", false, 1, 0, false, 2);
    Child("a-b.txt", false, 1, 0, false, 2);
    Child("lost", true, 0, cLostAndFoundCluster);
    Child("file9.txt", false, 5, 0, false, 1);
    Child(Long + "b", false, 7, 0, false, 9);
    Child(Long + "a", false, 7, 0, false, 9);
    Child("sub9", true);
    struct TCase
    {
        int32_t SortIndex;
        int32_t Reverse;
        std::vector<std::string> PerPair;
        std::vector<std::string> Fast;
    };
    const std::string A = Long + "a", B = Long + "b";
    const TCase Cases[] = {
        // Natural order against the C order of names without hyphens, cut to 64 units (ties keep
        // the parent index's order).
        {0,
         1,
         {"deep", "lost", "sub9", "sub10", "a-b.txt", "ab.txt", "file9.txt", "file10.txt", A, B},
         {"deep", "lost", "sub10", "sub9", "ab.txt", "a-b.txt", "file10.txt", "file9.txt", B, A}},
        // Descending: the exact reverse group order; the fast order flips every field and keeps
        // full ties in their order.
        {0,
         -1,
         {B, A, "file10.txt", "file9.txt", "ab.txt", "a-b.txt", "sub10", "sub9", "lost", "deep"},
         {B, A, "file9.txt", "file10.txt", "ab.txt", "a-b.txt", "sub9", "sub10", "lost", "deep"}},
        // Size: equal sizes by natural name, or by caption in the fast order.
        {2,
         1,
         {"deep", "lost", "sub9", "sub10", "a-b.txt", "ab.txt", "file9.txt", "file10.txt", A, B},
         {"deep", "lost", "sub10", "sub9", "ab.txt", "a-b.txt", "file10.txt", "file9.txt", B, A}},
        // Status: "Deleted" before "Existing".
        {3,
         1,
         {"deep", "lost", "sub9", "sub10", "file10.txt", "a-b.txt", "ab.txt", "file9.txt", A, B},
         {"deep", "lost", "sub10", "sub9", "file10.txt", "ab.txt", "a-b.txt", "file9.txt", B, A}},
        // Modified time.
        {4,
         1,
         {"deep", "lost", "sub9", "sub10", "file9.txt", "a-b.txt", "ab.txt", "file10.txt", A, B},
         {"deep", "lost", "sub10", "sub9", "file9.txt", "ab.txt", "a-b.txt", "file10.txt", B, A}},
    };
    MakeFrame();
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.SortIndex) + " " + std::to_string(Case.Reverse));
        FileListSortIndex = Case.SortIndex;
        FileListSortReverse = Case.Reverse;
        Frame->Clear();
        Frame->SetViewCategory(vcFiles);
        Frame->AddFiles(Folder, -1, false);
        EXPECT_EQ(Shown(), Case.PerPair);
        EXPECT_EQ(Fast(), Case.Fast);
    }
}

// Entries of the lost-and-found folder: by first cluster per pair, by the column in the fast order.
TEST_F(FileListTest, LostAndFoundEntriesGoByFirstClusterPerPairOnly)
{
    AddVolume("vol", "C", 100, fsExt4);
    FakeDrives().CurrentDrive = 0;
    const int64_t Lost = FakeFiles().AddFile("lost", 0, cRootCluster, true, cLostAndFoundCluster);
    const int64_t First = FakeFiles().AddFile("a", 0, cLostAndFoundCluster, false, 90);
    const int64_t Second = FakeFiles().AddFile("b", 0, cLostAndFoundCluster, false, 30);
    FakeDrives().Children[{0, cLostAndFoundCluster}] = {First, Second};
    MakeFrame().SetViewCategory(vcFiles);
    Frame->AddFiles(Lost, -1, false);
    EXPECT_EQ(Names(Frame->FileView()->Items()), (std::vector<std::string>{"b", "a"}));
    std::vector<int32_t> Items = {int32_t(First), int32_t(Second)};
    Frame->CompareFast(Items);
    EXPECT_EQ(Names(Items), (std::vector<std::string>{"a", "b"}));
}

// The fast order is the order of UTF-16 units, not of UTF-8 bytes: a character beyond the 16-bit
// plane (two surrogate units from 0xD800) comes before U+FF21, whose UTF-8 bytes are lower.
TEST_F(FileListFolderTest, TheFastOrderComparesUtf16Units)
{
    const std::string Fullwidth = "\xEF\xBC\xA1";
    const std::string Emoji = "\xF0\x9F\x98\x80";
    Child(Fullwidth + "1", false);
    Child(Emoji + "2", false);
    Child("b", false);
    Child(Emoji + "1", false);
    MakeFrame().SetViewCategory(vcFiles);
    FileListSortIndex = 0;
    FileListSortReverse = 1;
    EXPECT_EQ(Fast(), (std::vector<std::string>{"b", Emoji + "1", Emoji + "2", Fullwidth + "1"}));
    FileListSortReverse = -1;
    EXPECT_EQ(Fast(), (std::vector<std::string>{Fullwidth + "1", Emoji + "2", Emoji + "1", "b"}));
}

// The key fields of the fast order (type descriptions, status texts) keep their hyphens, unlike
// the caption: "X-Y" comes before "XA" in both orders, where "XY" would come after. The captions
// alone would give the other order.
TEST_F(FileListFolderTest, TheFastOrdersKeyFieldsKeepTheirHyphens)
{
    Lang::e_Files.Set(0, "XA");
    Lang::e_Files.Set(1, "X-Y");
    ASSERT_EQ(GetFileTypeName("z.x-y"), FormatText(Lang::e_General[7], {"X-Y"}));
    ASSERT_EQ(GetFileTypeName("b.xa"), FormatText(Lang::e_General[7], {"XA"}));
    Child("b.xa", false, 1, 0, false);
    Child("z.x-y", false, 1, 0, true);
    struct TCase
    {
        int32_t SortIndex;
        int32_t Reverse;
        std::vector<std::string> Order;
    };
    const TCase Cases[] = {
        {1, 1, {"z.x-y", "b.xa"}},
        {1, -1, {"b.xa", "z.x-y"}},
        {3, 1, {"z.x-y", "b.xa"}},
        {3, -1, {"b.xa", "z.x-y"}},
        // The caption drops them: "zx.y" after "b.xa".
        {0, 1, {"b.xa", "z.x-y"}},
    };
    MakeFrame();
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.SortIndex) + " " + std::to_string(Case.Reverse));
        FileListSortIndex = Case.SortIndex;
        FileListSortReverse = Case.Reverse;
        Frame->Clear();
        Frame->SetViewCategory(vcFiles);
        Frame->AddFiles(Folder, -1, false);
        EXPECT_EQ(Shown(), Case.Order);
        EXPECT_EQ(Fast(), Case.Order);
    }
}

// By type (column 1) entries of one type keep their order per pair and go by caption in the fast
// order; by creation time (column 5, not the modification time) equal times go by natural name per
// pair and by caption in the fast order.
TEST_F(FileListFolderTest, TypeAndCreationTimeOrders)
{
    ASSERT_EQ(GetFileTypeName("x.zza"), FormatText(Lang::e_General[7], {"ZZA"}));
    ASSERT_EQ(GetFileTypeName("x.zzb"), FormatText(Lang::e_General[7], {"ZZB"}));
    struct TChild
    {
        std::string Name;
        bool Folder;
        double Created;
        double Modified;
    };
    const TChild Children[] = {
        {"n10.zzb", false, 5, 0}, {"n9.zza", false, 5, 9}, {"sub", true, 9, 0},
        {"a.zzb", false, 1, 8},   {"b.zza", false, 7, 1},
    };
    for (const TChild& Entry : Children) {
        const int64_t Index = Child(Entry.Name, Entry.Folder, 0, 0, false, Entry.Modified);
        FakeFiles().Files[size_t(Index)].FileInfo.TimeStamp.dtCreated = Entry.Created;
    }
    struct TCase
    {
        int32_t SortIndex;
        int32_t Reverse;
        std::vector<std::string> PerPair;
        std::vector<std::string> Fast;
    };
    const TCase Cases[] = {
        {1, 1, {"sub", "n9.zza", "b.zza", "n10.zzb", "a.zzb"}, {"sub", "b.zza", "n9.zza", "a.zzb", "n10.zzb"}},
        {1, -1, {"n10.zzb", "a.zzb", "n9.zza", "b.zza", "sub"}, {"n10.zzb", "a.zzb", "n9.zza", "b.zza", "sub"}},
        {5, 1, {"sub", "a.zzb", "n9.zza", "n10.zzb", "b.zza"}, {"sub", "a.zzb", "n10.zzb", "n9.zza", "b.zza"}},
        {5, -1, {"b.zza", "n10.zzb", "n9.zza", "a.zzb", "sub"}, {"b.zza", "n9.zza", "n10.zzb", "a.zzb", "sub"}},
    };
    MakeFrame();
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.SortIndex) + " " + std::to_string(Case.Reverse));
        FileListSortIndex = Case.SortIndex;
        FileListSortReverse = Case.Reverse;
        Frame->Clear();
        Frame->SetViewCategory(vcFiles);
        Frame->AddFiles(Folder, -1, false);
        EXPECT_EQ(Shown(), Case.PerPair);
        EXPECT_EQ(Fast(), Case.Fast);
    }
}

// The deep-analysis and lost-and-found folders: the name in bold, the folder text, nothing else;
// bold is never set for another entry or another column.
TEST_F(FileListFolderTest, DeepAnalysisAndLostAndFoundRowsAreBoldNamesOnly)
{
    const int64_t Deep = Child("deep", true, 0, cDeepAnalyseCluster);
    const int64_t Lost = Child("lost", true, 0, cLostAndFoundCluster);
    const int64_t Sub = Child("sub", true, 0, 70, false, 45000);
    const int64_t File = Child("f.txt", false, 2048, 0, false, 45000);
    MakeFrame().SetViewCategory(vcFiles);
    Frame->AddFiles(Folder, -1, false);
    ASSERT_EQ(Frame->Count(), 4);
    for (const int64_t Special : {Deep, Lost}) {
        SCOPED_TRACE(Special);
        for (int32_t Column = 0; Column < 6; ++Column) {
            bool Bold = Column != 0;
            const std::string Text = Frame->GetData(int32_t(Special), Column, Bold);
            EXPECT_EQ(Bold, Column == 0) << Column;
            if (Column == 0) {
                EXPECT_EQ(Text, FakeFiles().Files[size_t(Special)].FileInfo.strName);
            } else if (Column == 1) {
                EXPECT_EQ(Text, Lang::e_General[6]);
            } else {
                EXPECT_EQ(Text, "") << Column;
            }
        }
    }
    for (const int64_t Plain : {Sub, File}) {
        SCOPED_TRACE(Plain);
        for (int32_t Column = 0; Column < 6; ++Column) {
            bool Bold = true;
            const std::string Text = Frame->GetData(int32_t(Plain), Column, Bold);
            EXPECT_FALSE(Bold) << Column;
            if (Column == 3 || Column == 4 || (Column == 2 && Plain == File)) {
                EXPECT_NE(Text, "") << Column;
            }
        }
    }
}

// Drives by each drive-list column: volumes by letter with unlettered ones after in natural order
// of captions, unknown free space first when ascending, file-system names.
TEST_F(FileListTest, DrivesSortByLetterFreeSpaceAndFileSystem)
{
    AddVolume("Zeta", "", 300, fsNTFS);
    AddVolume("dee", "D", -1, fsExt4);
    AddVolume("alpha10", "", 100, fsFAT32);
    AddVolume("cee", "c", 200, fsBtrfs);
    AddVolume("alpha9", "", -1, fsAPFS);
    FileListDisksViewStyle = vsDetails;
    struct TCase
    {
        int32_t SortIndex;
        int32_t Reverse;
        std::vector<std::string> Order;
    };
    const TCase Cases[] = {
        {0, 1, {"cee", "dee", "alpha9", "alpha10", "Zeta"}},
        {0, -1, {"Zeta", "alpha10", "alpha9", "dee", "cee"}},
        // Equal free space (unknown) falls back to the letters.
        {3, 1, {"dee", "alpha9", "alpha10", "cee", "Zeta"}},
        {3, -1, {"Zeta", "cee", "alpha10", "alpha9", "dee"}},
        {4, 1, {"alpha9", "cee", "dee", "alpha10", "Zeta"}},
    };
    MakeFrame();
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.SortIndex) + " " + std::to_string(Case.Reverse));
        FileListDisksSortIndex = Case.SortIndex;
        FileListDisksSortReverse = Case.Reverse;
        Frame->Clear();
        Frame->SetViewCategory(vcDrives);
        Frame->AddDrives(-1);
        EXPECT_EQ(Names(Frame->FileView()->Items()), Case.Order);
    }
}

namespace {

// The fake drive list counting, per drive, the reads of the facts a drive sort may look at.
class TCountingDrives : public TFakeDrives
{
public:
    using TFakeDrives::GetSystemNameBySystem;
    using TFakeDrives::TFakeDrives;

    // Reads by fact ("size", "type", "system") and drive number.
    std::map<std::pair<std::string, int32_t>, int32_t> Reads;

    int64_t GetSize(int32_t ADriveNumber) override
    {
        ++Reads[{"size", ADriveNumber}];
        return TFakeDrives::GetSize(ADriveNumber);
    }
    std::string GetDriveTypeCaption(int32_t ADriveNumber) override
    {
        ++Reads[{"type", ADriveNumber}];
        return TFakeDrives::GetDriveTypeCaption(ADriveNumber);
    }
    std::string GetSystemNameBySystem(int32_t ADriveNumber, bool AUseUnknown) override
    {
        ++Reads[{"system", ADriveNumber}];
        return TFakeDrives::GetSystemNameBySystem(ADriveNumber, AUseUnknown);
    }
};

class TCountingDriveModel : public TFakeDriveModel
{
public:
    TCountingDriveModel() { FakeFiles.Drives = &Counting; }
    TCountingDrives Counting{Log};
    TDrivesService& Drives() override { return Counting; }
};

} // namespace

// A sort of drives reads each drive's fact of the sort column once, whatever the number of
// comparisons (the size may be read from the disk), and no fact of another column.
TEST_F(FileListTest, ASortOfDrivesReadsTheColumnsFactOncePerDrive)
{
    TCountingDriveModel Model;
    const TFileSystem Systems[] = {fsNTFS, fsExt4, fsFAT32, fsBtrfs, fsAPFS, fsXFS};
    const int32_t Count = 12;
    for (int32_t I = 0; I < Count; ++I) {
        const std::string Caption = "vol" + std::to_string(I);
        // Sizes, types and file systems in another order than the drive numbers.
        const int32_t Drive = Model.Counting.AddDrive(Caption, {dtVolume}, 2048 + (I * 7) % Count);
        Model.Counting.Drives.back().FileSystem = Systems[size_t(I) % std::size(Systems)];
        Model.Counting.DriveTypeCaptions[Drive] = "type" + std::to_string((I * 5) % Count);
        Model.FakeFiles.AddFile(Caption, Drive, cPseudoEntryParent, true, cRootCluster);
    }
    TServices Own = Services;
    Own.DriveModel = &Model;
    FileListDisksViewStyle = vsDetails;
    TfrmFileList List(Own);
    struct TCase
    {
        int32_t SortIndex;
        std::string Fact;
    };
    const TCase Cases[] = {{2, "size"}, {1, "type"}, {4, "system"}, {3, ""}, {0, ""}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.SortIndex);
        std::map<std::pair<std::string, int32_t>, int32_t> Once;
        if (!Case.Fact.empty())
            for (int32_t Drive = 0; Drive < Count; ++Drive)
                Once[{Case.Fact, Drive}] = 1;
        FileListDisksSortIndex = Case.SortIndex;
        FileListDisksSortReverse = 1;
        List.Clear();
        List.SetViewCategory(vcDrives);
        Model.Counting.Reads.clear();
        List.AddDrives(-1);
        ASSERT_EQ(List.Count(), Count);
        EXPECT_EQ(Model.Counting.Reads, Once) << "the fill's sort";
        // The same column again: the re-sort, descending, reads them once more.
        Model.Counting.Reads.clear();
        List.SetSortIndex(Case.SortIndex);
        ASSERT_EQ(List.CurrentSortReverse(), -1);
        EXPECT_EQ(Model.Counting.Reads, Once) << "the header click's sort";
        if (Case.SortIndex == 2) {
            // The sizes read once still put the drives in descending order of size.
            std::vector<int64_t> Sectors;
            for (const int32_t Tag : List.FileView()->Items())
                Sectors.push_back(
                    Model.Counting.Drives[size_t(Model.FakeFiles.Files[size_t(Tag)].FileInfo.aDriveNumber)]
                        .SectorsCount);
            EXPECT_TRUE(std::is_sorted(Sectors.rbegin(), Sectors.rend()));
            EXPECT_EQ(std::set<int64_t>(Sectors.begin(), Sectors.end()).size(), size_t(Count));
        }
    }
}

// SelectDrive selects the one root entry of the drive, in the drive list only: a wrong number
// clears the selection, a drive without an entry in the list leaves it.
TEST_F(FileListTest, SelectDriveSelectsTheDrivesRootInTheDriveListOnly)
{
    AddVolume("a", "A", 1, fsExt4);
    const int64_t B = AddVolume("b", "B", 1, fsExt4);
    const int64_t C = AddVolume("c", "C", 1, fsExt4);
    const int32_t Bare = FakeDrives().AddDrive("bare", {dtVolume});
    FileListDisksViewStyle = vsDetails;
    MakeFrame().SetViewCategory(vcDrives);
    Frame->AddDrives(-1);
    ASSERT_EQ(Frame->Count(), 3);
    Frame->SelectDrive(1);
    EXPECT_EQ(Frame->SelectedItems(), std::vector<int64_t>{B});
    Frame->SelectDrive(2);
    EXPECT_EQ(Frame->SelectedItems(), std::vector<int64_t>{C}) << "the only one selected";
    Frame->SelectDrive(Bare);
    EXPECT_EQ(Frame->SelectedItems(), std::vector<int64_t>{C}) << "no root entry of the drive";
    Frame->SelectDrive(99);
    EXPECT_TRUE(Frame->SelectedItems().empty());
    Frame->SelectDrive(2);
    Frame->SelectDrive(-1);
    EXPECT_TRUE(Frame->SelectedItems().empty());
    // The same items in a search-result list: nothing is selected by drive.
    Frame->Clear();
    Frame->SetViewCategory(vcSearchResults);
    Frame->AddFindFiles({int32_t(B), int32_t(C)});
    ASSERT_EQ(Frame->Count(), 2);
    Frame->SelectDrive(1);
    EXPECT_TRUE(Frame->SelectedItems().empty());
    Frame->SetSelectedItems({C});
    Frame->SelectDrive(99);
    EXPECT_EQ(Frame->SelectedItems(), std::vector<int64_t>{C});
}

// The sub-drive list of a disk: its deep-analysis folder first, then the found partitions that
// the disk names, by drive number whatever the column; other drives' entries stay out.
TEST_F(FileListTest, SubDrivesAreTheDisksOwnByDriveNumber)
{
    const int32_t Disk = FakeDrives().AddDrive("sda", {dtPhysical});
    const int32_t First = FakeDrives().AddDrive("zeta", {dtVolume, dtFound}, 4096);
    const int32_t Second = FakeDrives().AddDrive("alpha", {dtVolume, dtFound}, 1024);
    const int32_t Foreign = FakeDrives().AddDrive("other", {dtVolume, dtFound});
    const int32_t OtherDisk = FakeDrives().AddDrive("sdb", {dtPhysical});
    for (const int32_t Drive : {First, Second, Foreign})
        FakeDrives().Drives[size_t(Drive)].IsSubDrive = true;
    FakeDrives().Drives[size_t(Disk)].SubDrives = {Second, First};
    FakeDrives().Drives[size_t(OtherDisk)].SubDrives = {Foreign};
    std::map<int32_t, int64_t> Roots;
    for (int32_t Drive = 0; Drive < FakeDrives().Count(); ++Drive)
        Roots[Drive] = FakeFiles().AddFile(FakeDrives().Drives[size_t(Drive)].Caption, Drive, cPseudoEntryParent, true,
                                           cRootCluster);
    const int64_t Deep = FakeFiles().AddFile("Deep", Disk, cRootCluster, true, cDeepAnalyseCluster);
    FakeFiles().AddFile("Deep", OtherDisk, cRootCluster, true, cDeepAnalyseCluster);
    FileListDisksSubDrivesViewStyle = vsDetails;
    MakeFrame();
    struct TCase
    {
        int32_t SortIndex;
        int32_t Reverse;
        std::vector<int64_t> Order;
    };
    const TCase Cases[] = {
        {0, 1, {Deep, Roots[First], Roots[Second]}},
        {2, 1, {Deep, Roots[First], Roots[Second]}},
        {0, -1, {Roots[Second], Roots[First], Deep}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.SortIndex) + " " + std::to_string(Case.Reverse));
        FileListDisksSortIndex = Case.SortIndex;
        FileListDisksSortReverse = Case.Reverse;
        Frame->Clear();
        Frame->SetViewCategory(vcSubDrives);
        Frame->AddSubDrives(Roots[Disk], Roots[Second]);
        const std::vector<int32_t> Items = Frame->FileView()->Items();
        EXPECT_EQ(std::vector<int64_t>(Items.begin(), Items.end()), Case.Order);
        EXPECT_EQ(Frame->SelectedItems(), std::vector<int64_t>{Roots[Second]});
    }
    // The disk's deep-analysis folder in a drive list: its name in bold and the folder text.
    bool Bold = false;
    EXPECT_EQ(Frame->GetData(int32_t(Deep), 0, Bold), "Deep");
    EXPECT_TRUE(Bold);
    EXPECT_EQ(Frame->GetData(int32_t(Deep), 1, Bold), Lang::e_General[6]);
    EXPECT_FALSE(Bold);
    EXPECT_EQ(Frame->GetData(int32_t(Deep), 2, Bold), "");
    // A wrong entry, or an entry of a wrong drive, adds nothing.
    const int64_t Stray = FakeFiles().AddFile("stray", 42, cPseudoEntryParent, true, cRootCluster);
    for (const int64_t Wrong : {int64_t(9999), Stray}) {
        Frame->Clear();
        Frame->AddSubDrives(Wrong, -1);
        EXPECT_EQ(Frame->Count(), 0);
    }
}

// The custom folders: the list is cleared first, then holds the folders' entries in the order of
// the column; an entry without a file index stays out, and so does everything without a folder model.
TEST_F(FileListTest, CustomFoldersReplaceTheListAndAreSorted)
{
    AddVolume("vol", "C", 100, fsExt4);
    FakeDrives().CurrentDrive = 0;
    const int64_t Docs10 = FakeFiles().AddFile("Documents10", 0, cRootCluster, true, 70);
    const int64_t Desktop = FakeFiles().AddFile("Desktop", 0, cRootCluster, true, 71);
    const int64_t Docs9 = FakeFiles().AddFile("Documents9", 0, cRootCluster, true, 72);
    const int64_t Other = FakeFiles().AddFile("other", 0, 70, false, 0, 5, true);
    FakeDrives().Children[{0, 70}] = {Other};
    for (const int64_t Index : {Docs10, int64_t(-1), Desktop, Docs9}) {
        TCustomFolder Custom;
        Custom.FileIndex = int32_t(Index);
        Fakes->DriveModel.FakeFolders.Custom.push_back(Custom);
    }
    MakeFrame().SetViewCategory(vcFiles);
    for (const int32_t Reverse : {1, -1}) {
        SCOPED_TRACE(Reverse);
        FileListSortIndex = 0;
        FileListSortReverse = Reverse;
        Frame->Clear();
        Frame->AddFiles(Docs10, -1, true);
        ASSERT_EQ(Frame->Count(), 1);
        ASSERT_TRUE(Frame->AllDeleted());
        Frame->AddCustomFolders();
        EXPECT_FALSE(Frame->AllDeleted()) << "cleared first";
        std::vector<std::string> Expected = {"Desktop", "Documents9", "Documents10"};
        if (Reverse < 0)
            std::reverse(Expected.begin(), Expected.end());
        EXPECT_EQ(Names(Frame->FileView()->Items()), Expected);
    }
    Fakes->DriveModel.HasFolders = false;
    Frame->AddCustomFolders();
    EXPECT_EQ(Frame->Count(), 0);
}

// The disk map: mounted images numbered from 0 in drive-list order, a RAID disk's header without
// the partition style, volumes under their disk.
TEST_F(FileListTest, TheDiskMapNumbersMountedImagesAndLeavesRaidHeadersPlain)
{
    const int32_t Disk = FakeDrives().AddDrive("sda", {dtPhysical});
    const int32_t Image0 = FakeDrives().AddDrive("first.img", {dtPhysical, dtMounted});
    const int32_t Raid = FakeDrives().AddDrive("Array", {dtPhysical, dtRaid});
    const int32_t Image1 = FakeDrives().AddDrive("second.img", {dtPhysical, dtMounted});
    const int32_t Volume = FakeDrives().AddDrive("vol", {dtVolume});
    FakeDrives().Drives[size_t(Disk)].Volumes = {Volume};
    for (int32_t Drive = 0; Drive < FakeDrives().Count(); ++Drive)
        FakeFiles().AddFile(FakeDrives().Drives[size_t(Drive)].Caption, Drive, cPseudoEntryParent, true, cRootCluster);
    FileListDisksViewStyle = vsDisks;
    MakeFrame().SetViewCategory(vcDrives);
    Frame->AddDrives(-1);
    std::map<int32_t, std::string> Headers;
    std::map<int32_t, size_t> Volumes;
    for (const TDiskViewGroup& Group : Frame->FileView()->DiskGroups())
        for (const TDiskViewItem& Item : Group.Items) {
            Headers[Item.DriveNumber] = Item.Header;
            Volumes[Item.DriveNumber] = Item.Volumes.size();
        }
    EXPECT_EQ(Headers[Image0], "Disk Image 0 (MBR)");
    EXPECT_EQ(Headers[Image1], "Disk Image 1 (MBR)");
    EXPECT_EQ(Headers[Raid], "Array");
    EXPECT_EQ(Headers[Disk], "Disk sda (MBR)");
    EXPECT_EQ(Headers.count(Volume), 0u) << "a volume of a disk is drawn inside it";
    EXPECT_EQ(Volumes[Disk], 1u);
}

// Styles and widths are kept per list kind.
TEST_F(FileListTest, StylesAndWidthsAreKeptPerListKind)
{
    MakeFrame();
    std::vector<TViewStyle> Reported;
    Frame->OnViewStyleChanged = [&](TViewStyle AStyle) { Reported.push_back(AStyle); };
    FileListDisksSubDrivesViewStyle = vsIcons;
    Frame->SetViewCategory(vcSubDrives);
    EXPECT_EQ(Frame->FileView()->ViewStyle(), vsIcons);
    Frame->SetViewStyle(vsDisks);
    EXPECT_EQ(FileListDisksViewStyle, vsDisks);
    EXPECT_EQ(FileListDisksSubDrivesViewStyle, vsIcons);
    Frame->SetViewStyle(vsTiles);
    EXPECT_EQ(FileListDisksViewStyle, vsTiles);
    EXPECT_EQ(FileListDisksSubDrivesViewStyle, vsTiles);
    EXPECT_EQ(FileListViewStyle, vsDetails);
    EXPECT_EQ(Reported, (std::vector<TViewStyle>{vsIcons, vsDisks, vsTiles}));

    const auto FileWidths = FileListColumns;
    Frame->ColumnResized(4, 77);
    Frame->ColumnResized(5, 66);
    EXPECT_EQ(FileListDisksColumns[4], 77);
    EXPECT_EQ(FileListColumns, FileWidths) << "a drive list has five columns, and its own widths";
    Frame->SetViewCategory(vcFiles);
    Frame->ColumnResized(5, 55);
    Frame->ColumnResized(6, 44);
    EXPECT_EQ(FileListColumns[5], 55);
    EXPECT_EQ(FileListDisksColumns[4], 77);
}

// The three texts of an empty list, which stands in for the view (made fully transparent); Clear
// hides the message and brings the view back.
TEST_F(FileListFolderTest, AnEmptyListSaysWhy)
{
    const int64_t Empty = FakeFiles().AddFile("empty", 0, cRootCluster, true, 60);
    Child("kept.txt", false, 3);
    MakeFrame().SetViewCategory(vcFiles);
    Frame->OnGetFileFilter = [](TFileFilter& AFilter) {
        AFilter = TFileFilter();
        AFilter.Deleted = true;
        AFilter.AllFiles = true;
    };
    struct TCase
    {
        TAnalyseInformation Analysed;
        int64_t Folder;
        std::string Text;
    };
    const TCase Cases[] = {
        {aiFull, Empty, Lang::Main[5]},
        {aiFull, Folder, Lang::Main[5] + "\r\n" + FormatText(Lang::Main[6], {Lang::Main[2], Lang::Menu[44]})},
        {aiNone, Empty, Lang::Main[13] + "\r\n" + Lang::Main[14]},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        FakeDrives().Drives[0].Analysed = Case.Analysed;
        Frame->Clear();
        EXPECT_FALSE(Frame->EmptyFolderShown());
        EXPECT_EQ(ViewOpacity(), 1);
        Frame->AddFiles(Case.Folder, -1, false);
        EXPECT_TRUE(Frame->EmptyFolderShown());
        EXPECT_EQ(ViewOpacity(), 0);
        EXPECT_EQ(Frame->lblEmptyFolder->text().toStdString(), Case.Text);
    }
    Frame->Clear();
    EXPECT_EQ(ViewOpacity(), 1);
    Frame->OnGetFileFilter = nullptr;
    Frame->AddFiles(Folder, -1, false);
    EXPECT_FALSE(Frame->EmptyFolderShown());
    EXPECT_EQ(ViewOpacity(), 1);
    EXPECT_EQ(Frame->Count(), 1);
    // Search results: none hide the view, some show it (the check runs after every fill).
    Frame->Clear();
    Frame->SetViewCategory(vcSearchResults);
    Frame->AddFindFiles({});
    EXPECT_TRUE(Frame->EmptyFolderShown());
    EXPECT_EQ(ViewOpacity(), 0);
    Frame->AddFindFiles({int32_t(Folder)});
    EXPECT_FALSE(Frame->EmptyFolderShown());
    EXPECT_EQ(ViewOpacity(), 1);
}

// A name from the disk that reads as markup is drawn as its characters in the list, the details
// and the icon view: no red letters, no bold ones.
TEST_F(FileListFolderTest, NamesThatLookLikeMarkupArePlainTextInEveryView)
{
    const std::string Markup = "<font color=\"#ff0000\"><b>RRRRRRRRRRRRRRRR</b></font>";
    Child(Markup, false, 1);
    MakeFrame().SetViewCategory(vcFiles);
    Frame->FileView()->SetShowIcons(false);
    Frame->AddFiles(Folder, -1, false);
    Frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Frame.get()));
    for (const TViewStyle Style : {vsList, vsDetails, vsIcons}) {
        SCOPED_TRACE(int(Style));
        Frame->SetViewStyle(Style);
        QApplication::processEvents();
        const QImage Image = Frame->FileView()->CurrentView()->Control()->grab().toImage();
        int64_t Red = 0;
        int64_t Text = 0;
        for (int Y = 0; Y < Image.height(); ++Y)
            for (int X = 0; X < Image.width(); ++X) {
                const QColor Pixel = Image.pixelColor(X, Y);
                Red += Pixel.red() > 160 && Pixel.green() < 100 && Pixel.blue() < 100;
                Text += qGray(Pixel.rgb()) < 160;
            }
        EXPECT_GT(Text, 0) << "the name is drawn";
        EXPECT_EQ(Red, 0) << "the name's markup is not applied";
    }
    bool Bold = true;
    EXPECT_EQ(Frame->GetData(Frame->FileView()->Items().front(), 0, Bold), Markup);
    EXPECT_FALSE(Bold);
}

// ---------------------------------------------------------------------------------------------
// The commands of the main window
// ---------------------------------------------------------------------------------------------

namespace {

class FileListActionsTest : public FileListFolderTest
{
protected:
    void SetUp() override
    {
        FileListFolderTest::SetUp();
        std::filesystem::create_directory_symlink(BuildDir() / "Language", FRoot.Path() / "Language");
        SetProgramFolder(FRoot.Path().string());
        MainDontAskOnClose = true;
        for (const char* Name : {"c.jpg", "a.txt", "b.png"})
            Child(Name, false, 10);
        Form = std::make_unique<TfMain>(Services);
        Form->OnFoldersChange = [this] {
            ++Fills;
            if (OnFill)
                OnFill();
            Form->frmFileList->Clear();
            Form->frmFileList->SetViewCategory(vcFiles);
            Form->frmFileList->AddFiles(Folder, -1, false);
        };
        Form->OnRefreshFolder = Form->OnFoldersChange;
        Form->show();
        QApplication::setActiveWindow(Form.get());
        ASSERT_TRUE(WaitUntil([this] { return Form->isVisible(); }));
        Form->FoldersChange();
        // The window opened empty; with the folder's node in the tree the commands follow the list.
        Form->FolderList()->AddItem(nullptr, QStringLiteral("folder"))->SetTag(Folder);
        Form->UpdateActions();
        Fills = 0;
    }
    void TearDown() override
    {
        Form.reset();
        FileListFolderTest::TearDown();
    }
    std::vector<std::string> Shown() { return Names(Form->frmFileList->FileView()->Items()); }

    TTempDir FRoot;
    std::unique_ptr<TfMain> Form;
    int32_t Fills = 0;
    std::function<void()> OnFill;
};

} // namespace

TEST_F(FileListActionsTest, RefreshFromInsideItsOwnPumpDoesNothing)
{
    OnFill = [this] { Form->actRefresh->trigger(); };
    EXPECT_EQ(Form->actRefresh->shortcut(), QKeySequence(Qt::Key_F5));
    Form->actRefresh->trigger();
    EXPECT_EQ(Fills, 1);
    EXPECT_FALSE(Form->IsRefreshing());
    OnFill = nullptr;
    Form->actRefresh->trigger();
    EXPECT_EQ(Fills, 2);
}

// F5 pressed while a refresh's fill runs a message pump of its own reaches the command, which
// does nothing; the refresh then ends as usual.
TEST_F(FileListActionsTest, F5FromANestedMessagePumpDuringTheFillDoesNothing)
{
    int32_t Triggered = 0;
    QObject::connect(Form->actRefresh, &QAction::triggered, Form.get(), [&Triggered] { ++Triggered; });
    bool Pressed = false;
    OnFill = [this, &Pressed] {
        if (Pressed)
            return;
        Pressed = true;
        QTimer::singleShot(0, Form.get(), [this] { QTest::keyClick(Form.get(), Qt::Key_F5); });
        QApplication::processEvents();
        EXPECT_TRUE(Form->IsRefreshing());
    };
    QTest::keyClick(Form.get(), Qt::Key_F5);
    EXPECT_EQ(Triggered, 2) << "both presses reached the command";
    EXPECT_EQ(Fills, 1);
    EXPECT_FALSE(Form->IsRefreshing());
    EXPECT_EQ(Shown(), (std::vector<std::string>{"a.txt", "b.png", "c.jpg"}));
    QTest::keyClick(Form.get(), Qt::Key_F5);
    EXPECT_EQ(Triggered, 3);
    EXPECT_EQ(Fills, 2);
}

TEST_F(FileListActionsTest, TheSortColumnAgainReversesAndKeepsTheSelection)
{
    EXPECT_EQ(Shown(), (std::vector<std::string>{"a.txt", "b.png", "c.jpg"}));
    std::vector<int32_t> Directions;
    Form->frmFileList->OnSortChanged = [&](int32_t, int32_t AReverse) { Directions.push_back(AReverse); };
    const std::vector<int32_t> Items = Form->frmFileList->FileView()->Items();
    Form->frmFileList->FileView()->SetSelectedItems({Items[1]});
    Form->actSortByName->trigger();
    EXPECT_EQ(Shown(), (std::vector<std::string>{"c.jpg", "b.png", "a.txt"}));
    EXPECT_EQ(FileListSortReverse, -1);
    EXPECT_EQ(Form->frmFileList->FileView()->SelectedItems(), std::vector<int32_t>{Items[1]});
    // Tag 3 is the status column of a file list, the free space of a drive list.
    Form->actSortByStatus->trigger();
    EXPECT_EQ(FileListSortIndex, 3);
    EXPECT_EQ(FileListDisksSortIndex, 0);
    Form->actSortDescending->trigger();
    Form->actSortAscending->trigger();
    EXPECT_EQ(Directions, (std::vector<int32_t>{-1, 1, -1, 1}));
    EXPECT_EQ(Fills, 0) << "sorting re-sorts the items shown, it does not re-fill";
}

TEST_F(FileListActionsTest, KindSwitchesToggleAllFilesAndAllFilesKeepsExistingAndDeleted)
{
    std::vector<std::pair<bool, int32_t>> Button;
    Form->OnSetFilterButton = [&](bool APressed, int32_t AImage) { Button.push_back({APressed, AImage}); };
    EXPECT_TRUE(Form->actFilterAllFiles->isChecked());
    Form->actFilterImage->trigger();
    EXPECT_FALSE(Form->FileFilter().AllFiles);
    EXPECT_TRUE(Form->FileFilter().Image);
    EXPECT_FALSE(Form->actFilterAllFiles->isChecked());
    EXPECT_EQ(Fills, 1);
    Form->actFilterImage->trigger();
    EXPECT_TRUE(Form->FileFilter().AllFiles);
    Form->actFilterExisting->trigger();
    Form->actFilterVideo->trigger();
    Form->actFilterAllFiles->trigger();
    const TFileFilter& Filter = Form->FileFilter();
    EXPECT_FALSE(Filter.Existing);
    EXPECT_TRUE(Filter.Deleted);
    EXPECT_TRUE(Filter.AllFiles);
    EXPECT_FALSE(Filter.Video);
    EXPECT_FALSE(Form->actFilterExisting->isChecked());
    EXPECT_EQ(Button, (std::vector<std::pair<bool, int32_t>>{{true, 8}, {false, 7}, {true, 8}, {true, 8}, {true, 8}}));
    EXPECT_EQ(Form->frmFileList->Count(), 0) << "no existing files are shown";
}

TEST_F(FileListActionsTest, ClearSelectionKeepsTheFocusAndSelectAllMovesIt)
{
    QWidget* Other = Form->FolderList();
    Other->setFocus();
    ASSERT_TRUE(WaitUntil([Other] { return Other->hasFocus(); }));
    Form->actSelectAll->trigger();
    EXPECT_EQ(Form->frmFileList->SelCount(), 3);
    ASSERT_TRUE(WaitUntil([this] { return Form->frmFileList->FileView()->IsFocused(); }));
    Other->setFocus();
    ASSERT_TRUE(WaitUntil([Other] { return Other->hasFocus(); }));
    // The commands follow the new selection.
    Form->UpdateActions();
    Form->actClearSelection->trigger();
    EXPECT_EQ(Form->frmFileList->SelCount(), 0);
    QApplication::processEvents();
    EXPECT_TRUE(Other->hasFocus());
}

// Invert Selection selects exactly the others and, like Select All, moves the focus to the list.
TEST_F(FileListActionsTest, InvertSelectionSelectsTheOthersAndMovesTheFocus)
{
    const std::vector<int32_t> Items = Form->frmFileList->FileView()->Items();
    ASSERT_EQ(Items.size(), 3u);
    QWidget* Other = Form->FolderList();
    Other->setFocus();
    ASSERT_TRUE(WaitUntil([Other] { return Other->hasFocus(); }));
    Form->frmFileList->SetSelectedItems({Items[1]});
    Form->actInvertSelection->trigger();
    std::vector<int64_t> Selected = Form->frmFileList->SelectedItems();
    std::sort(Selected.begin(), Selected.end());
    std::vector<int64_t> Expected = {Items[0], Items[2]};
    std::sort(Expected.begin(), Expected.end());
    EXPECT_EQ(Selected, Expected);
    ASSERT_TRUE(WaitUntil([this] { return Form->frmFileList->FileView()->IsFocused(); }));
    Form->actInvertSelection->trigger();
    EXPECT_EQ(Form->frmFileList->SelectedItems(), std::vector<int64_t>{Items[1]});
}

// The thumbnails are queued 300 ms after the switch by the frame's clock, which the fake preview
// engine reads too: the timer firing early finds the time not yet come and waits for the rest.
TEST_F(FileListActionsTest, ThumbnailsAreQueuedByTheTimerAfterTheSwitch)
{
    TCallLog& Log = Fakes->Preview.Log;
    Log.Clear();
    int64_t Now = 5000;
    Form->frmFileList->SetClock([&Now] { return Now; });
    Fakes->Preview.Clock = [&Now] { return Now; };
    Form->actViewThumbnails->trigger();
    EXPECT_TRUE(Form->actViewThumbnails->isChecked());
    QTimer* Timer = Form->frmFileList->tmrMakeThumbnails;
    EXPECT_EQ(Timer->interval(), 300);
    EXPECT_TRUE(Timer->isSingleShot());
    EXPECT_TRUE(Timer->isActive());
    EXPECT_EQ(Log.Count("AddThumbnails"), 0u) << "nothing is queued before the timer fires";
    // 299 ms after the switch the timer, once it fires, waits for the last millisecond.
    Now = 5299;
    ASSERT_TRUE(WaitUntil([Timer] { return Timer->isActive() && Timer->interval() == 1; }));
    EXPECT_EQ(Log.Count("AddThumbnails"), 0u) << "299 ms after the switch";
    Now = 5300;
    ASSERT_TRUE(WaitUntil([&Log] { return Log.Count("AddThumbnails") == 1; }));
    EXPECT_EQ(Fakes->Preview.AddThumbnailsTimes, std::vector<int64_t>{5300});
    std::string Expected = "AddThumbnails 0";
    for (const int32_t Tag : Form->frmFileList->FileView()->Items())
        Expected += " " + std::to_string(Tag);
    // The window may pause and resume the thumbnails meanwhile (a busy machine delivers its
    // activation late): what matters is the one queueing call.
    const auto Queued = std::find_if(Log.Lines().begin(), Log.Lines().end(),
                                     [](const std::string& ALine) { return ALine.rfind("AddThumbnails", 0) == 0; });
    ASSERT_NE(Queued, Log.Lines().end());
    EXPECT_EQ(*Queued, Expected);
    EXPECT_EQ(Log.Count("ClearThumbnails"), 0u);
    Form->actViewDetails->trigger();
    EXPECT_EQ(Log.Count("ClearThumbnails"), 1u);
}

// ---------------------------------------------------------------------------------------------
// A real ext4 folder
// ---------------------------------------------------------------------------------------------

namespace {

struct TFindRow
{
    int64_t Size = 0;
    double Modified = 0;
};

std::map<std::string, TFindRow> ReadFindListing(const std::string& AFileName)
{
    std::map<std::string, TFindRow> Rows;
    std::ifstream In(AFileName);
    std::string Line;
    while (std::getline(In, Line)) {
        std::istringstream Fields(Line);
        std::string Name, Size, Time;
        std::getline(Fields, Name, '\t');
        std::getline(Fields, Size, '\t');
        std::getline(Fields, Time, '\t');
        Rows[Name] = {std::stoll(Size), std::stod(Time)};
    }
    return Rows;
}

// Runs a shell command (a pipeline: its first command) with the lines as its input; its output lines.
std::vector<std::string> Filter(const std::string& ACommand, const std::vector<std::string>& ALines,
                                const std::filesystem::path& AFolder)
{
    const std::filesystem::path In = AFolder / "in";
    {
        std::ofstream Out(In);
        for (const std::string& Line : ALines)
            Out << Line << '\n';
    }
    std::string Output;
    if (RunCommand("< '" + In.string() + "' " + ACommand, &Output) != 0)
        return {};
    return SplitLines(Output);
}

// The C locale's texts in UTC for one test: the dates and sizes of the cells as the oracles write
// them.
class TScopedCLocale
{
public:
    TScopedCLocale() : FSaved(std::setlocale(LC_ALL, nullptr))
    {
        std::setlocale(LC_ALL, "C");
        ReadLocaleSettings();
    }
    ~TScopedCLocale()
    {
        std::setlocale(LC_ALL, FSaved.c_str());
        ReadLocaleSettings();
    }

private:
    std::string FSaved;
};

// The first column's header of the details view, clicked with the mouse.
void ClickNameHeader(TfrmFileList& AFrame)
{
    auto* Details = dynamic_cast<TDetailView*>(AFrame.FileView()->CurrentView());
    ASSERT_NE(Details, nullptr);
    QHeaderView* Header = Details->Header();
    ASSERT_TRUE(Header->isVisible());
    QTest::mouseClick(Header->viewport(), Qt::LeftButton, {}, QPoint(Header->sectionViewportPosition(0) + 20, 10));
}

} // namespace

TEST_F(FileListTest, ARealFolderListsAndSortsAsFindFlsNatsortAndCSortSay)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ext4-file-list");
    TScopedTimeZone Utc("UTC");
    TScopedCLocale CLocale;
    Fakes.reset();
    BindEngineServices();
    struct TUnbind
    {
        ~TUnbind() { UnbindEngineServices(); }
    } Unbind;
    std::vector<TMountedVolume> Volumes;
    ASSERT_GE(MountImageVolumes(Image.string(), Volumes), 0);
    ASSERT_EQ(Volumes.size(), 1u);
    const int32_t Drive = Volumes.front().DriveNumber;
    Services.DriveModel->Drives().SetCurrent(Drive);

    TFileFilter Wanted;
    Wanted.Existing = true;
    Wanted.Deleted = true;
    Wanted.AllFiles = true;
    FileListViewStyle = vsDetails;
    MakeFrame().OnGetFileFilter = [&Wanted](TFileFilter& AFilter) { AFilter = Wanted; };
    Frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Frame.get()));
    auto Fill = [this](int64_t AFolder) {
        Frame->Clear();
        Frame->SetViewCategory(vcFiles);
        Frame->AddFiles(AFolder, -1, false);
        QApplication::processEvents();
        return Frame->FileView()->Items();
    };
    auto NameOf = [](int32_t ATag) { return ::Files->List[size_t(ATag)].FileInfo.strName; };
    auto ShownNames = [&] {
        std::vector<std::string> Result;
        for (const int32_t Tag : Frame->FileView()->Items())
            Result.push_back(NameOf(Tag));
        return Result;
    };

    // Before the analysis the drive's root says that it is not analysed. The drive's root entry is
    // the folder model's, made with the drive's node.
    TFolderList Tree(Services);
    bool SelectMyComputer = false;
    int64_t SelectTag = 0;
    Tree.DriveAdded(Drive, true, SelectMyComputer, SelectTag);
    ASSERT_NE(::Folders->GetRootNode(Drive), nullptr);
    EXPECT_TRUE(Fill(::Folders->GetRootNode(Drive)->Tag()).empty());
    EXPECT_TRUE(Frame->EmptyFolderShown());
    EXPECT_EQ(Frame->lblEmptyFolder->text().toStdString(), Lang::Main[13] + "\r\n" + Lang::Main[14]);

    ContinueAnalyse = true;
    General->AnalyseSystem(Drive);
    auto FolderOf = [Drive](const std::string& AName) {
        for (size_t I = 0; I < ::Files->List.size(); ++I) {
            const TFile& File = ::Files->List[I];
            if (File.FileInfo.aDriveNumber == Drive && File.FileInfo.blnFolder &&
                File.ParentCluster != cPseudoEntryParent && File.FileInfo.strName == AName &&
                !::Files->IsRootDir(int64_t(I)))
                return int64_t(I);
        }
        return int64_t(-1);
    };
    const int64_t Big = FolderOf("big");
    ASSERT_GE(Big, 0);
    const std::map<std::string, TFindRow> Find = ReadFindListing(Image.string() + ".find");
    ASSERT_EQ(Find.size(), 2957u);

    // Existing files: name, size and mtime as find gives them.
    Wanted.Deleted = false;
    std::vector<int32_t> Shown = Fill(Big);
    std::map<std::string, TFindRow> Ours;
    for (const int32_t Tag : Shown) {
        const TFileInfo& Info = ::Files->List[size_t(Tag)].FileInfo;
        Ours[Info.strName] = {Info.aSize, DateTimeToUnixTime(Info.TimeStamp.dtModified)};
    }
    ASSERT_EQ(Ours.size(), Find.size());
    for (const auto& [Name, Row] : Find) {
        SCOPED_TRACE(Name);
        ASSERT_EQ(Ours.count(Name), 1u);
        EXPECT_EQ(Ours[Name].Size, Row.Size);
        EXPECT_NEAR(Ours[Name].Modified, Row.Modified, 0.001);
    }

    // The rows' texts as the details view paints them: the name, the size in whole KB rounded
    // half up, the modified time as the C locale's short date and time, each row as python3 writes
    // find's listing.
    TTempDir Scratch;
    const std::string FindListing = Image.string() + ".find";
    std::vector<std::string> Lines;
    {
        std::ifstream In(FindListing);
        for (std::string Line; std::getline(In, Line);)
            Lines.push_back(Line);
    }
    const std::vector<std::string> ExpectedRows =
        Filter("python3 -c \"import sys, time\n"
               "for l in sys.stdin.read().split('\\n')[:-1]:\n"
               "  n, s, t = l.split('\\t')\n"
               "  print('%s\\t%d " +
                   Lang::e_General[1] +
                   "\\t%s' % (n, (int(s) * 2 + 1024) // 2048,"
                   " time.strftime('%m/%d/%y %H:%M', time.gmtime(float(t)))))\" | LC_ALL=C sort",
               Lines, Scratch.Path());
    std::vector<std::string> Rows;
    for (const int32_t Tag : Shown) {
        bool Bold = false;
        Rows.push_back(Frame->GetData(Tag, 0, Bold) + "\t" + Frame->GetData(Tag, 2, Bold) + "\t" +
                       Frame->GetData(Tag, 4, Bold));
    }
    std::sort(Rows.begin(), Rows.end());
    ASSERT_EQ(ExpectedRows.size(), Find.size());
    EXPECT_EQ(Rows, ExpectedRows);

    // More than 1,024 entries: the fast order is the order of a C-locale stable sort of keys
    // python3 makes from find's listing (the type, then the name without hyphens cut to 64 UTF-16
    // units, as hexadecimal UTF-16 so that the byte order is the units' order). Entries of equal
    // keys keep the order the parent index gave them.
    const std::string Keys = "python3 -c \"import sys\n"
                             "for l in sys.stdin.read().split('\\n')[:-1]:\n"
                             "  t, n = l.split('\\t')\n"
                             "  u = n.replace('-', '').encode('utf-16-be')[:128]\n"
                             "  if len(u) == 128 and 0xD8 <= u[126] <= 0xDB: u = u[:126]\n"
                             "  print(t + (u.hex() or '0020') + '\\t' + n)\"";
    auto FastOracle = [&](const std::vector<std::string>& ATypedNames, std::map<std::string, std::string>& AKeys) {
        std::vector<std::string> Sorted;
        for (const std::string& Line :
             Filter(Keys + " | LC_ALL=C sort -s -t \"$(printf '\\t')\" -k1,1", ATypedNames, Scratch.Path())) {
            const size_t Tab = Line.find('\t');
            AKeys[Line.substr(Tab + 1)] = Line.substr(0, Tab);
            Sorted.push_back(Line.substr(0, Tab));
        }
        return Sorted;
    };
    std::vector<std::string> TypedNames;
    for (const auto& [Name, Row] : Find)
        TypedNames.push_back("3\t" + Name);
    std::map<std::string, std::string> KeyOf;
    const std::vector<std::string> SortedKeys = FastOracle(TypedNames, KeyOf);
    ASSERT_EQ(SortedKeys.size(), Find.size());
    std::vector<std::string> OurKeys;
    for (const int32_t Tag : Shown)
        OurKeys.push_back(KeyOf[NameOf(Tag)]);
    EXPECT_EQ(OurKeys, SortedKeys);
    std::map<int32_t, size_t> EnginePosition;
    for (const int64_t Child : ::Drives->GetParentClusters(Drive, ::Files->List[size_t(Big)].FileInfo.FirstCluster))
        EnginePosition.emplace(int32_t(Child), EnginePosition.size());
    size_t Ties = 0;
    for (size_t I = 1; I < Shown.size(); ++I)
        if (OurKeys[I - 1] == OurKeys[I]) {
            ++Ties;
            EXPECT_LT(EnginePosition[Shown[I - 1]], EnginePosition[Shown[I]]) << NameOf(Shown[I]);
        }
    EXPECT_GT(Ties, 0u) << "names that differ only by hyphens";

    // A click on the Name header sorts per pair: descending first (Name is the sort column), then
    // ascending again, each the natural order of natsort, the selection kept.
    const int32_t Kept = Shown[100];
    Frame->FileView()->SetSelectedItems({Kept});
    std::vector<std::string> FindNames;
    for (const auto& [Name, Row] : Find)
        FindNames.push_back(Name);
    std::vector<std::string> Natural =
        Filter("/usr/bin/python3 -c \"import sys\nfrom natsort import natsorted, ns\n"
               "print('\\n'.join(natsorted(sys.stdin.read().split('\\n')[:-1], alg=ns.IGNORECASE)))\" 2>/dev/null",
               FindNames, Scratch.Path());
    ClickNameHeader(*Frame);
    EXPECT_EQ(FileListSortReverse, -1);
    const std::vector<std::string> Descending = ShownNames();
    ClickNameHeader(*Frame);
    EXPECT_EQ(FileListSortReverse, 1);
    const std::vector<std::string> Ascending = ShownNames();
    EXPECT_EQ(std::vector<std::string>(Descending.rbegin(), Descending.rend()), Ascending);
    EXPECT_EQ(Frame->FileView()->SelectedItems(), std::vector<int32_t>{Kept});
    if (Natural.empty()) {
        if (std::getenv("CI"))
            FAIL() << "python3-natsort is missing";
    } else {
        EXPECT_EQ(Ascending, Natural);
    }

    // The root, with folders and a file: Docs and docs both, folders before files by a click on
    // the header too, descending the exact reverse, the selection kept.
    TTreeViewItem* RootNode = ::Folders->GetRootNode(Drive);
    ASSERT_NE(RootNode, nullptr);
    const std::vector<int32_t> Top = Fill(RootNode->Tag());
    std::set<std::string> TopNames;
    for (const int32_t Tag : Top)
        TopNames.insert(NameOf(Tag));
    for (const char* Name : {"Docs", "docs", "empty", "big", "aaa.txt"})
        EXPECT_EQ(TopNames.count(Name), 1u) << Name;
    auto FoldersFirst = [](const std::vector<int32_t>& ATags, bool AFoldersFirst) {
        std::vector<bool> Kinds;
        for (const int32_t Tag : ATags)
            Kinds.push_back(::Files->List[size_t(Tag)].FileInfo.blnFolder != AFoldersFirst);
        return std::is_sorted(Kinds.begin(), Kinds.end()) && Kinds.front() != Kinds.back();
    };
    EXPECT_TRUE(FoldersFirst(Top, true));
    // The root's fast order, its keys from the source tree (lost+found is mkfs's).
    std::vector<std::string> TopTyped = {"2\tlost+found"};
    {
        std::ifstream In(Image.string() + ".src");
        for (std::string Line; std::getline(In, Line);) {
            std::istringstream Fields(Line);
            std::string Kind, Size, Path;
            std::getline(Fields, Kind, '\t');
            std::getline(Fields, Size, '\t');
            std::getline(Fields, Path);
            if (!Path.empty() && Path.find('/') == std::string::npos)
                TopTyped.push_back((Kind == "d" ? "2\t" : "3\t") + Path);
        }
    }
    std::map<std::string, std::string> TopKeyOf;
    const std::vector<std::string> TopSorted = FastOracle(TopTyped, TopKeyOf);
    std::vector<int32_t> TopFast = Top;
    Frame->CompareFast(TopFast);
    std::vector<std::string> TopFastKeys;
    for (const int32_t Tag : TopFast)
        TopFastKeys.push_back(TopKeyOf[NameOf(Tag)]);
    EXPECT_EQ(TopFastKeys, TopSorted);

    Frame->FileView()->SetSelectedItems({Top.back()});
    ClickNameHeader(*Frame);
    const std::vector<int32_t> TopDescending = Frame->FileView()->Items();
    // The reverse order of the runs of equal entries, each run as it was (Docs and docs are equal
    // in the natural order, which ignores case).
    std::vector<std::vector<int32_t>> Runs;
    auto Folded = [&NameOf](int32_t ATag) { return QString::fromStdString(NameOf(ATag)).toCaseFolded(); };
    for (const int32_t Tag : Top)
        if (!Runs.empty() && Folded(Runs.back().back()) == Folded(Tag))
            Runs.back().push_back(Tag);
        else
            Runs.push_back({Tag});
    ASSERT_LT(Runs.size(), Top.size()) << "Docs and docs";
    std::vector<int32_t> ReverseRuns;
    for (auto Run = Runs.rbegin(); Run != Runs.rend(); ++Run)
        ReverseRuns.insert(ReverseRuns.end(), Run->begin(), Run->end());
    EXPECT_EQ(TopDescending, ReverseRuns);
    EXPECT_TRUE(FoldersFirst(TopDescending, false));
    ClickNameHeader(*Frame);
    EXPECT_EQ(Frame->FileView()->Items(), Top);
    EXPECT_EQ(Frame->FileView()->SelectedItems(), std::vector<int32_t>{Top.back()});

    // The empty folder says so; a folder whose files the filter leaves out says how to show them.
    Fill(FolderOf("empty"));
    EXPECT_TRUE(Frame->EmptyFolderShown());
    EXPECT_EQ(Frame->lblEmptyFolder->text().toStdString(), Lang::Main[5]);
    Wanted.AllFiles = false;
    Wanted.Image = true;
    EXPECT_TRUE(Fill(FolderOf("Docs")).empty());
    EXPECT_TRUE(Frame->EmptyFolderShown());
    EXPECT_EQ(Frame->lblEmptyFolder->text().toStdString(),
              Lang::Main[5] + "\r\n" + FormatText(Lang::Main[6], {Lang::Main[2], Lang::Menu[44]}));
    EXPECT_FALSE(Fill(Big).empty()) << "big/ has pictures";
    EXPECT_FALSE(Frame->EmptyFolderShown());
    Wanted.AllFiles = true;
    Wanted.Image = false;

    // Existing files off: the three fls lists as removed.
    Wanted.Existing = false;
    Wanted.Deleted = true;
    std::set<std::string> Deleted;
    for (const int32_t Tag : Fill(Big))
        Deleted.insert("big/" + NameOf(Tag));
    std::set<std::string> Fls;
    std::ifstream FlsListing(Image.string() + ".fls-deleted");
    for (std::string Line; std::getline(FlsListing, Line);)
        if (Line.find("\tbig/") != std::string::npos)
            Fls.insert(Line.substr(Line.find('\t') + 1));
    ASSERT_EQ(Fls.size(), 3u);
    EXPECT_EQ(Deleted, Fls);
}

// Keys of the view: Enter and a double click open the selection once the event is over, Alt+Enter
// nothing, Backspace and Delete whatever is selected.
TEST_F(FileListFolderTest, EnterOpensOnlyASelectionAndBackspaceAndDeleteAlwaysReport)
{
    Child("a.txt", false, 1);
    MakeFrame().SetViewCategory(vcFiles);
    Frame->AddFiles(Folder, -1, false);
    Frame->show();
    std::vector<std::string> Events;
    Frame->OnEnter = [&](QObject*) { Events.push_back("Enter"); };
    Frame->OnBack = [&](QObject*) { Events.push_back("Back"); };
    Frame->OnDelete = [&](QObject*) { Events.push_back("Delete"); };
    QWidget* View = Frame->FileView()->CurrentView()->Control();
    struct TCase
    {
        bool Selected;
        Qt::Key Key;
        Qt::KeyboardModifiers Modifiers;
        std::vector<std::string> Expected;
    };
    const TCase Cases[] = {
        {false, Qt::Key_Return, Qt::NoModifier, {}},         {true, Qt::Key_Return, Qt::NoModifier, {"Enter"}},
        {true, Qt::Key_Return, Qt::AltModifier, {}},         {false, Qt::Key_Backspace, Qt::NoModifier, {"Back"}},
        {false, Qt::Key_Delete, Qt::NoModifier, {"Delete"}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Key) + (Case.Selected ? " selected" : ""));
        if (Case.Selected)
            Frame->FileView()->SelectAll();
        else
            Frame->ClearSelection();
        Events.clear();
        QTest::keyClick(View, Case.Key, Case.Modifiers);
        if (Case.Expected == std::vector<std::string>{"Enter"}) {
            EXPECT_TRUE(Events.empty()) << "the activation waits until the key event has returned";
        }
        WaitUntil([&] { return !Frame->tmrEnter->isActive(); });
        EXPECT_EQ(Events, Case.Expected);
    }
}
