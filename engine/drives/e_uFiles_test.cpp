// The found-file list: adding and duplicates, the lost-and-found pass, clearing a drive's files
// in one compaction that every holder of file indexes follows, the filter and its extension
// lists, the questions of the views, and the chunked store of the entries. The folder model over
// a tree held in memory, and the paths of found files and folder-tree items.
#include "FolderTreeSupport.h"
#include "TestSupport.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// Fixture over the global Files and Drives lists, set up with four drives captioned "drive 0" to
// "drive 3". Drive numbers 0 to 3 are thus valid and the 7 and 9 used by some tests are not. The
// static helpers return the list index that Files->Add gives, or -1 for a refused entry, so a
// test's expected indexes follow from the order of its adds.
class TFilesTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        // The tests compare pseudo folders and properties with English texts such as "Lost and
        // Found" and "Read-only", so the language is fixed before anything is added.
        UseEnglishTexts();
        Drives->List.resize(4);
        for (size_t I = 0; I < Drives->List.size(); ++I)
            Drives->List[I].Caption = "drive " + std::to_string(I);
    }

    // The drive number goes in through ClearInfo, and the other fields are set after it so that it
    // cannot overwrite them. The default first cluster 0 is shared by the plain files of a test,
    // which then differ only by name, parent or drive.
    static TFileInfo Entry(int32_t ADrive, const std::string& AName, bool AFolder = false, int64_t AFirstCluster = 0)
    {
        TFileInfo Info;
        Files->ClearInfo(Info, ADrive);
        Info.blnFolder = AFolder;
        Info.strName = AName;
        Info.FirstCluster = AFirstCluster;
        return Info;
    }

    // The true passed to Add makes the entry count in FoundCount. Tests that need an uncounted
    // entry call Files->Add with false themselves.
    static int32_t AddFile(int32_t ADrive, const std::string& AName, int64_t AParent = cRootCluster)
    {
        return Files->Add(Entry(ADrive, AName), AParent, true);
    }

    // The first cluster has no default here because it is the folder's identity on its drive: a
    // child belongs to the folder by naming this number as its parent, not by a list index.
    static int32_t AddFolder(int32_t ADrive, const std::string& AName, int64_t AFirstCluster,
                             int64_t AParent = cRootCluster)
    {
        return Files->Add(Entry(ADrive, AName, true, AFirstCluster), AParent, true);
    }

    // The names of the children of a parent on a drive, through the drive's index.
    static std::vector<std::string> Children(int32_t ADrive, int64_t AParent)
    {
        std::vector<std::string> Result;
        for (const int64_t Index : Drives->GetParentClusters(ADrive, AParent))
            Result.push_back(Files->List[static_cast<size_t>(Index)].FileInfo.strName);
        return Result;
    }

    // Gives the whole list in list order, over all drives, so that one comparison shows both which
    // entries a removal took and that the rest kept their order.
    static std::vector<std::string> Names()
    {
        std::vector<std::string> Result;
        for (const TFile& File : Files->List)
            Result.push_back(File.FileInfo.strName);
        return Result;
    }
};

// One sequence of adds to drive 1 whose indexes build on each other. A refused entry returns -1
// and uses up no index, so the accepted ones are numbered 0 to 3 although seven are offered.
TEST_F(TFilesTest, AddingAnEntry)
{
    std::vector<int32_t> Added;
    Files->OnAdded = [&Added](int32_t AIndex) { Added.push_back(AIndex); };
    int32_t FolderCounts = 0;
    std::vector<int32_t> DeepNodes;
    Files->Folders.IncFoundCount = [&FolderCounts] { ++FolderCounts; };
    Files->Folders.AddDeep = [&DeepNodes](int32_t AIndex) { DeepNodes.push_back(AIndex); };
    // Preparing the drive puts two entries, -8 and -9, into its FileFirstClusters. The clusters of
    // the folders found later are appended behind them, as the check near the end shows.
    Files->DoBeforeAnalyse(1);

    TFileInfo File = Entry(1, "a.txt");
    File.aSize = 1234;
    // A size that differs from aSize on purpose: Add takes DefaultSize over from aSize, so 1234
    // has to replace this 7.
    File.DefaultSize = 7;
    File.FirstClusters = {5, 6};
    EXPECT_EQ(Files->Add(File, 40, true), 0);
    File.FirstClusters.push_back(7);
    EXPECT_EQ(Files->List[0].FileInfo.FirstClusters, (std::vector<int64_t>{5, 6})) << "the entry has its own copy";
    EXPECT_EQ(Files->List[0].FileInfo.DefaultSize, 1234);
    EXPECT_EQ(Files->List[0].ParentCluster, 40);
    EXPECT_EQ(Files->List[0].FileInfo.IconIndex, -1) << "a file's icon is chosen by the views";

    // A folder whose first cluster equals its parent cluster would be listed as its own child, and
    // a walk through its parents would come back to it. A file with the same numbers closes no
    // such circle, because nothing names a file as its parent.
    EXPECT_EQ(Files->Add(Entry(1, "folder", true, 40), 40, true), -1) << "a folder cannot contain itself";
    EXPECT_EQ(Files->Add(Entry(1, "file with its parent's cluster", false, 40), 40, true), 1) << "a file can";
    EXPECT_EQ(AddFolder(1, "existing folder", 50), 2);
    TFileInfo Deleted = Entry(1, "deleted folder", true, 60);
    Deleted.blnDeleted = true;
    // Marked as found by the signature search as well, so that the same entry shows two separate
    // reactions: AddDeep is called with its index 3, while the false given to Add keeps it out of
    // both counts.
    Deleted.aDeepAnalyse = true;
    EXPECT_EQ(Files->Add(Deleted, cRootCluster, false), 3);
    EXPECT_EQ(Files->List[2].FileInfo.IconIndex, StandardIcons.FolderNormal);
    EXPECT_EQ(Files->List[3].FileInfo.IconIndex, StandardIcons.FolderDeleted);
    EXPECT_EQ(Files->Add(Entry(9, "on no drive"), cRootCluster, true), -1);

    // The veto is installed only now, after the other adds. An entry that it refuses gives -1,
    // just like one for a drive that does not exist, and OnAdded is not called for it.
    Files->OnCanBeAdded = [](const TFileInfo& AInfo) { return AInfo.strName != "vetoed"; };
    EXPECT_EQ(AddFile(1, "vetoed"), -1);

    EXPECT_EQ(Added, (std::vector<int32_t>{0, 1, 2, 3}));
    // Four entries are listed, but the deleted folder came in with false, which leaves 3. Of the
    // three that counted, one is a folder, hence the 1 for the folder count.
    EXPECT_EQ(Files->FoundCount, 3);
    EXPECT_EQ(FolderCounts, 1) << "the deleted folder was added without counting";
    EXPECT_EQ(DeepNodes, (std::vector<int32_t>{3}));
    // Only folders leave their first cluster here: 50 and 60 are present, while the 40 of the
    // accepted file is not. The pass for lost folders later compares parent clusters with this
    // list.
    EXPECT_EQ(Drives->List[1].FileFirstClusters, (std::vector<int64_t>{-8, -9, 50, 60}));
    EXPECT_EQ(Children(1, 40), (std::vector<std::string>{"a.txt", "file with its parent's cluster"}));
    EXPECT_EQ(Children(1, cRootCluster), (std::vector<std::string>{"existing folder", "deleted folder"}));
}

// Each case lists "report.doc" with cluster 12 and data sector 500 under parent 7, changes a copy
// of it and offers the copy again. The question IsAdded gets the same answer in both modes, and
// only Add makes its behaviour depend on FullAnalyse.
TEST_F(TFilesTest, DuplicatesAreFoundOnlyDuringAFullPartitionSearch)
{
    struct TCase
    {
        const char* Name;
        std::function<void(TFileInfo&)> Change;
        bool Duplicate;
    };
    const TCase Cases[] = {
        {"the same entry", [](TFileInfo&) {}, true},
        {"another first cluster, the same data sector",
         [](TFileInfo& A) {
             // Cluster 99 differs from the listed 12, but sector 500 is the listed one, and an
             // equal data sector is enough to call the data the same. The later case with 501
             // fails on both numbers.
             A.FirstCluster = 99;
             A.DataStartingSector = 500;
         },
         true},
        {"another first cluster, no data sector", [](TFileInfo& A) { A.FirstCluster = 99; }, false},
        {"another first cluster and data sector",
         [](TFileInfo& A) {
             A.FirstCluster = 99;
             A.DataStartingSector = 501;
         },
         false},
        {"a name in another letter case", [](TFileInfo& A) { A.strName = "REPORT.DOC"; }, false},
        {"a folder of the same name", [](TFileInfo& A) { A.blnFolder = true; }, false},
        {"another parent", [](TFileInfo&) {}, false},
    };
    for (const bool FullSearch : {true, false}) {
        for (const TCase& Case : Cases) {
            SCOPED_TRACE(std::string(Case.Name) + (FullSearch ? " in a full search" : " in an analysis"));
            // Empties the list before each case, so that the indexes 0, 1 and 2 expected below
            // hold for each round.
            Files->Clear(0, true);
            PartRecAnalyseInfo.FullAnalyse = FullSearch;
            TFileInfo First = Entry(0, "report.doc", false, 12);
            First.DataStartingSector = 500;
            // An entry that does not match comes first under the parent.
            ASSERT_EQ(Files->Add(Entry(0, "other.doc", false, 12), 7, false), 0);
            ASSERT_EQ(Files->Add(First, 7, false), 1);
            TFileInfo Second = First;
            // Takes the data sector away before the case's change. Unless the change sets a new
            // one, the copy can match by its first cluster only, since -1 stands for no sector and
            // matches nothing.
            Second.DataStartingSector = -1;
            Case.Change(Second);
            // The parent is an argument of Add and no field of the entry, so the function in the
            // table cannot change it. The case is recognised by its name here and gets parent 8 in
            // place of 7.
            const int64_t Parent = std::string(Case.Name) == "another parent" ? 8 : 7;
            EXPECT_EQ(Files->IsAdded(Second, Parent), Case.Duplicate);
            const int32_t Index = Files->Add(Second, Parent, false);
            // In a full search the duplicate is not appended and Add returns the index of the
            // listed entry, 1. In an ordinary analysis the same duplicate is appended as the third
            // entry with index 2.
            if (FullSearch && Case.Duplicate) {
                EXPECT_EQ(Index, 1);
                EXPECT_EQ(Files->List.size(), 2u);
            } else {
                EXPECT_EQ(Index, 2);
            }
        }
    }
}

// A reader that has just missed an entry by its name and first cluster adds it without the full
// search's second lookup; an entry with a data sector is still matched by it.
TEST_F(TFilesTest, AnEntryKnownUnlistedIsAddedOnceItsDataSectorIsNotListed)
{
    PartRecAnalyseInfo.FullAnalyse = true;
    TFileInfo First = Entry(0, "report.doc", false, 12);
    First.DataStartingSector = 500;
    ASSERT_EQ(Files->Add(First, 7, false), 0);
    const int64_t FoundBefore = Files->FoundCount;

    // Still carries sector 500 from First, so although cluster 99 is unlisted AddUnlisted finds
    // the listed entry by its sector and returns 0 without growing the list.
    TFileInfo SameSector = First;
    SameSector.FirstCluster = 99;
    EXPECT_EQ(Files->AddUnlisted(std::move(SameSector), 7, true), 0) << "the data sector is listed";
    EXPECT_EQ(Files->List.size(), 1u);

    TFileInfo Unlisted = First;
    Unlisted.FirstCluster = 99;
    // Without a data sector nothing is left to match by, so this entry is appended at index 1
    // despite the equal name and parent. The caller of AddUnlisted must have looked for the name
    // and first cluster already.
    Unlisted.DataStartingSector = -1;
    Unlisted.blnDeleted = true;
    EXPECT_EQ(Files->AddUnlisted(std::move(Unlisted), 7, true), 1);
    ASSERT_EQ(Files->List.size(), 2u);
    EXPECT_EQ(Files->List[1].FileInfo.FirstCluster, 99);
    EXPECT_TRUE(Files->List[1].FileInfo.blnDeleted);
    // The first entry was added with false and is not in FoundBefore. The true given to
    // AddUnlisted adds the one.
    EXPECT_EQ(Files->FoundCount, FoundBefore + 1);
    EXPECT_EQ(Children(0, 7), (std::vector<std::string>{"report.doc", "report.doc"}));
    // Both entries under parent 7 have the same name, so the predicate decides: the first has
    // cluster 12 and is passed over, and the second, with 99, gives index 1.
    EXPECT_EQ(Files->FindListed(0, 7, "report.doc", [](const TFileInfo& A) { return A.FirstCluster == 99; }), 1)
        << "the new entry is found by name under its parent";
}

// The duplicate test of a full search looks names up in an index of each parent's list; its
// answers must stay those of a walk of the list from its start, whatever changed the list.
TEST_F(TFilesTest, DuplicateLookupsAnswerAsAWalkOfTheParentsList)
{
    PartRecAnalyseInfo.FullAnalyse = true;
    // The reference answer: the first entry in the order of the parent's list that has the same
    // kind, the same name and the same data. It reads the list afresh on each call and keeps
    // nothing, so no change can leave it out of date.
    const auto Walk = [](const TFileInfo& AInfo, int64_t AParent) -> int64_t {
        for (const int64_t Index : Drives->GetParentClusters(AInfo.aDriveNumber, AParent)) {
            // Numbers outside the list are passed over, as they name no entry that could be
            // compared.
            if (Files->IsWrongNumber(Index))
                continue;
            const TFileInfo& Listed = Files->List[static_cast<size_t>(Index)].FileInfo;
            // The test for 0 or more keeps two entries without a sector, both -1, from counting as
            // the same data.
            const bool SameData =
                Listed.FirstCluster == AInfo.FirstCluster ||
                (AInfo.DataStartingSector >= 0 && AInfo.DataStartingSector == Listed.DataStartingSector);
            if (SameData && Listed.blnFolder == AInfo.blnFolder && Listed.strName == AInfo.strName)
                return Index;
        }
        return -1;
    };
    // A fixed seed lets a failing run be repeated. SCOPED_TRACE then names the step at which the
    // answers parted.
    std::mt19937 Random(41);
    // Gives a number from 0 to ACount - 1. ACount must be above zero, since it is the divisor,
    // which is why the branches below test the size of the list before they pick an entry.
    const auto Pick = [&Random](int32_t ACount) { return static_cast<int32_t>(Random() % uint32_t(ACount)); };
    // The ranges are small so that duplicates are frequent: 2 drives, 40 names, 6 first clusters,
    // one folder in about eight, and a data sector from 0 to 3 on about a third of the entries.
    const auto RandomEntry = [&]() {
        TFileInfo Info = Entry(Pick(2), "f" + std::to_string(Pick(40)), Pick(8) == 0, Pick(6));
        if (Pick(3) == 0)
            Info.DataStartingSector = Pick(4);
        return Info;
    };
    for (int32_t Step = 0; Step < 4000; ++Step) {
        // Of a hundred, 70 numbers add, 10 rename, 10 delete, 5 change the parent index directly
        // and 5 only ask. When the list is too short for the chosen branch, the tests fall
        // through, with an empty list down to the question at the end.
        const int32_t Kind = Pick(100);
        if (Kind < 70) {
            const TFileInfo Info = RandomEntry();
            // Parents are 7 to 9 while first clusters are 0 to 5, so no random folder is its own
            // parent. A refusal with -1, which the checks below do not allow for, cannot happen.
            const int64_t Parent = 7 + Pick(3);
            // The expected answer has to be taken before Add, because afterwards the new entry
            // itself would be found by the walk.
            const int64_t Expected = Walk(Info, Parent);
            SCOPED_TRACE("step " + std::to_string(Step));
            ASSERT_EQ(Files->GetAddedNumber(Info, Parent), Expected);
            const size_t Before = Files->List.size();
            const int32_t Index = Files->Add(Info, Parent, false);
            if (Expected >= 0) {
                ASSERT_EQ(Index, Expected);
                ASSERT_EQ(Files->List.size(), Before);
            } else {
                ASSERT_EQ(Index, static_cast<int32_t>(Before));
            }
        } else if (Kind < 80 && !Files->List.empty()) {
            // A reader renames an entry it listed; the entry is then found by its new name.
            TFile& File = Files->List[static_cast<size_t>(Pick(int32_t(Files->List.size())))];
            File.FileInfo.strName = "f" + std::to_string(Pick(40));
            // The rename writes straight into the stored entry, which the list cannot notice. This
            // call has to come before the next lookup, or names would still be looked up under the
            // old spelling.
            Files->ListedNamesChanged();
            ASSERT_EQ(Files->GetAddedNumber(File.FileInfo, File.ParentCluster),
                      Walk(File.FileInfo, File.ParentCluster));
        } else if (Kind < 90 && Files->List.size() > 4) {
            // Index is at most the size less 3 and the count is 1 or 2, so the run ends inside the
            // list. With 5 entries the last possible run is 2 and 3. A run that reached past the
            // end would be ignored and test nothing.
            const int64_t Index = Pick(int32_t(Files->List.size()) - 2);
            Files->DeleteFiles(Index, 1 + Pick(2));
        } else if (Kind < 95 && !Files->List.empty()) {
            // The index itself gains an entry that another list holds, or loses one.
            const int64_t Index = Pick(int32_t(Files->List.size()));
            const TFile& File = Files->List[static_cast<size_t>(Index)];
            TDriveInfo& Drive = Drives->List[static_cast<size_t>(File.FileInfo.aDriveNumber)];
            // Only the drive's index changes here, while the entry keeps its ParentCluster. From
            // then on the two may disagree, and lookups have to follow the index, as the walk
            // does.
            if (Pick(2) == 0)
                Drives->AddParentCluster(&Drive, 7 + Pick(3), Index);
            else
                Drives->DeleteParentCluster(&Drive, File.ParentCluster, Index);
        } else {
            const TFileInfo Info = RandomEntry();
            const int64_t Parent = 7 + Pick(3);
            ASSERT_EQ(Files->IsAdded(Info, Parent), Walk(Info, Parent) >= 0);
        }
    }
    // Guards the test itself: if deletions kept the list tiny, the lookups above would hardly ever
    // have had to choose among many names.
    EXPECT_GT(Files->List.size(), 100u);
}

// On drive 2 the clusters 7, 30 and 31 belong to listed folders, but 9 is named only as a parent.
// The pass has to make a folder for 9 and put it below a new "Lost and Found" folder, without
// touching drive 1, where parent 11 is unknown too.
TEST_F(TFilesTest, FoldersWhoseParentWasNeverFoundGoToLostAndFound)
{
    ContinueAnalyse = true;
    std::vector<double> Progress;
    OnAnalyseProgressChanged = [&Progress](double APosition) { Progress.push_back(APosition); };
    int32_t Building = 0;
    OnFileListBuilding = [&Building] { ++Building; };
    Files->DoBeforeAnalyse(2);
    AddFolder(2, "found folder", 7);
    AddFile(2, "in 7", 7);
    AddFile(2, "in 9 a", 9);
    AddFile(2, "in 9 b", 9);
    AddFolder(2, "$RECYCLE.BIN", 30);
    AddFolder(2, "RECYCLER", 31, 7);
    AddFile(1, "other drive", 11);
    Files->DoAfterAnalyse(2, true);

    const std::vector<int64_t> Top = Drives->GetParentClusters(2, cRootCluster);
    // The root holds "found folder", "$RECYCLE.BIN" and, appended last by the pass, "Lost and
    // Found", which is therefore Top[2].
    ASSERT_EQ(Top.size(), 3u);
    const TFile& LostAndFound = Files->List[static_cast<size_t>(Top[2])];
    EXPECT_EQ(LostAndFound.FileInfo.strName, "Lost and Found");
    EXPECT_EQ(LostAndFound.FileInfo.FirstCluster, cLostAndFoundCluster);
    EXPECT_TRUE(LostAndFound.FileInfo.blnFolder && LostAndFound.FileInfo.blnDeleted);
    EXPECT_EQ(LostAndFound.FileInfo.IconIndex, StandardIcons.FolderDeleted);
    EXPECT_TRUE(Files->IsFontBold(Top[2]));
    const std::vector<int64_t> Lost = Drives->GetParentClusters(2, cLostAndFoundCluster);
    // Two files name cluster 9 as their parent, yet one folder is made for it. The files keep
    // parent 9 and so appear inside the new folder without being changed.
    ASSERT_EQ(Lost.size(), 1u);
    const TFileInfo& LostFolder = Files->List[static_cast<size_t>(Lost[0])].FileInfo;
    EXPECT_EQ(LostFolder.strName, "Folder 9");
    EXPECT_EQ(LostFolder.FirstCluster, 9);
    EXPECT_TRUE(LostFolder.blnFolder && LostFolder.blnDeleted);
    EXPECT_GT(LostFolder.TimeStamp.dtCreated, 40000.0) << "stamped now";
    EXPECT_EQ(Children(2, 9), (std::vector<std::string>{"in 9 a", "in 9 b"}));
    EXPECT_TRUE(Drives->GetParentClusters(1, cLostAndFoundCluster).empty()) << "only the analysed drive";
    // Seven entries came through the counting helpers, six on drive 2 and one on drive 1. The two
    // folders made by the pass are listed but not counted.
    EXPECT_EQ(Files->FoundCount, 7) << "the pass adds without counting";

    // The recycle bin directly under the root gets its icon; the one deeper down does not.
    EXPECT_EQ(Files->List[4].FileInfo.IconIndex, StandardIcons.RecycleBin);
    EXPECT_EQ(Files->List[5].FileInfo.IconIndex, StandardIcons.FolderNormal);
    // The list of first clusters and the lost numbers serve one analysis only and are empty once
    // it has ended, so the next one starts without leftovers.
    EXPECT_TRUE(Drives->List[2].FileFirstClusters.empty());
    EXPECT_TRUE(Files->LostAndFoundNumbers.empty());
    EXPECT_TRUE(Progress.empty()) << "a small pass shows no progress";
    EXPECT_EQ(Building, 0);

    // A cancelled analysis adds no lost folders.
    Files->Clear(2, false);
    // The clear took drive 2's entries, so the drive is prepared again before the second analysis.
    // Its one file has the unknown parent 9 and would produce lost folders if the analysis were
    // not stopped.
    Files->DoBeforeAnalyse(2);
    AddFile(2, "in 9", 9);
    ContinueAnalyse = false;
    Files->DoAfterAnalyse(2, true);
    EXPECT_EQ(Names(), (std::vector<std::string>{"other drive", "in 9"}));
}

TEST_F(TFilesTest, ALongLostFolderPassShowsItsProgressAndCanBeStopped)
{
    ContinueAnalyse = true;
    // 60,000 parents against 50,002 found folders: above the 3,000,000,000 comparisons.
    const auto Prepare = [] {
        Files->Clear(0, true);
        Files->DoBeforeAnalyse(0);
        // Each entry has a parent of its own, from 1,000,000 to 1,059,999, because the pass counts
        // its work in parents, not in files.
        for (int64_t Parent = 0; Parent < 60000; ++Parent)
            Files->Add(Entry(0, "f"), 1000000 + Parent, false);
        // Found folders are written straight into the drive's list, which spares 50,000 entries.
        // This must follow DoBeforeAnalyse, whose two entries make 50,002. The pass then needs
        // 60,000 times 50,002, or 3,000,120,000 comparisons, just above the limit at which it
        // shows progress.
        for (int64_t Folder = 0; Folder < 50000; ++Folder)
            Drives->List[0].FileFirstClusters.push_back(1000000 + 2 * Folder);
    };
    Prepare();
    std::vector<double> Progress;
    OnAnalyseProgressChanged = [&Progress](double APosition) { Progress.push_back(APosition); };
    int32_t Building = 0;
    OnFileListBuilding = [&Building] { ++Building; };
    Files->DoAfterAnalyse(0, true);
    EXPECT_EQ(Building, 1);
    // The 602 values are 0.0 at the start, 1.0 at the end and 600 between them, on average one for
    // each 100 of the 60,000 parents. Reporting every parent would call the handler a hundred
    // times as often.
    ASSERT_EQ(Progress.size(), 602u);
    EXPECT_EQ(Progress.front(), 0.0);
    EXPECT_EQ(Progress[1], 1.0 / 60000);
    EXPECT_EQ(Progress.back(), 1.0);
    // The found folders are the even parents: the odd ones are lost.
    EXPECT_EQ(Drives->GetParentClusters(0, cLostAndFoundCluster).size(), 30000u);

    Prepare();
    Progress.clear();
    // The analysis is stopped from inside the first callback of the pass, which comes before the
    // first progress value. The handler above stays assigned, so an empty Progress shows that no
    // comparison was reported.
    OnFileListBuilding = [] { ContinueAnalyse = false; };
    Files->DoAfterAnalyse(0, true);
    EXPECT_TRUE(Progress.empty()) << "stopped while the list was being built";
    EXPECT_TRUE(Drives->GetParentClusters(0, cLostAndFoundCluster).empty());
    // The first clusters are released after a stopped pass too, not only after one that ran to its
    // end.
    EXPECT_TRUE(Drives->List[0].FileFirstClusters.empty());
}

// Clears drive 1 in the mild form, which keeps its root entry, and then drive 2 in the form used
// for deleting a drive, which also takes the root entry and lowers the numbers of later drives.
TEST_F(TFilesTest, ClearingADrivesFiles)
{
    std::vector<std::string> Cleared;
    Files->OnBeforeCleared = [&Cleared](int32_t ADrive, bool ADelete) {
        Cleared.push_back(std::to_string(ADrive) + (ADelete ? " deleted" : " files"));
    };
    int32_t Refreshes = 0;
    Files->OnRefreshFileList = [&Refreshes] { ++Refreshes; };
    std::vector<std::string> NodesDropped;
    Files->Folders.DeleteDriveNodes = [&NodesDropped](int32_t ADrive, bool ADeleteRoot) {
        NodesDropped.push_back(std::to_string(ADrive) + (ADeleteRoot ? " with root" : " below root"));
    };
    // Makes drive 2 the shown one. Clearing drive 1 must then leave the views alone, and clearing
    // drive 2 asks for one refresh.
    Drives->Current = 2;

    // A parent of cPseudoEntryParent marks the entry that stands for the drive itself. A clear
    // that only removes files recognises it and leaves it in the list.
    Files->Add(Entry(1, "root of 1", true, cRootCluster), cPseudoEntryParent, false);
    AddFile(1, "file of 1");
    AddFile(2, "file of 2");
    Files->Add(Entry(2, "root of 2", true, cRootCluster), cPseudoEntryParent, false);
    AddFile(3, "file of 3");
    Drives->List[1].Analysed = aiFull;
    Drives->List[1].FullAnalysed = aiPartial;

    Files->Clear(1, false);
    EXPECT_EQ(Names(), (std::vector<std::string>{"root of 1", "file of 2", "root of 2", "file of 3"}));
    EXPECT_EQ(Drives->List[1].Analysed, aiNone);
    EXPECT_EQ(Drives->List[1].FullAnalysed, aiNone);
    // The index is empty although "root of 1" is still listed: the pseudo entry is not held under
    // any parent cluster.
    EXPECT_TRUE(Drives->List[1].ParentClusters.empty());
    EXPECT_EQ(Refreshes, 0) << "drive 1 is not shown";

    Files->Clear(2, true);
    EXPECT_EQ(Names(), (std::vector<std::string>{"root of 1", "file of 3"}));
    // "file of 3" now says drive 2, since drive 2 is about to go. Drive 1 lies before it and keeps
    // its number.
    EXPECT_EQ(Files->List[1].FileInfo.aDriveNumber, 2) << "a later drive's entry is renumbered";
    EXPECT_EQ(Files->List[0].FileInfo.aDriveNumber, 1);
    EXPECT_EQ(Refreshes, 1);
    EXPECT_EQ(Cleared, (std::vector<std::string>{"1 files", "2 deleted"}));
    EXPECT_EQ(NodesDropped, (std::vector<std::string>{"1 below root", "2 with root"}));
    // Clear renumbers entries but does not take the drive out of Drives->List, so the index of the
    // last drive is still at position 3. Its stored file index has followed the compaction from 4
    // to 1.
    EXPECT_EQ(Children(3, cRootCluster), (std::vector<std::string>{"file of 3"}));
}

// A clear used to tell only the folder model and the drive list that later entries moved down,
// so any other holder of a file index (the recovery list, search results, the thumbnail queue,
// the preview's current file) then named another file.
TEST_F(TFilesTest, EveryHolderOfFileIndexesFollowsACompaction)
{
    for (int32_t I = 0; I < 6; ++I) {
        AddFile(0, "zero " + std::to_string(I));
        AddFile(1, "one " + std::to_string(I));
    }
    struct THolder
    {
        std::vector<int64_t> Indexes;
        int32_t Calls = 0;
    };
    // These indexes name "one 0", "one 1", "one 5" and "zero 1". After the clear the first three
    // become 0, 1 and 5 and the last is gone.
    THolder RecoveryList{{1, 3, 11, 2}};
    THolder Preview{{9}};
    std::vector<TFileIndexRun> Runs;
    const int32_t RecoveryHandle = Files->AddCompactedHandler([&](const TFileCompaction& ACompaction) {
        ++RecoveryList.Calls;
        Runs = ACompaction.Runs();
        std::vector<int64_t> Kept;
        for (const int64_t Index : RecoveryList.Indexes) {
            // A negative answer means that the entry was removed, and the holder has to drop its
            // index. Otherwise it would go on naming whichever entry moved into that place.
            const int64_t NewIndex = ACompaction.Remap(Index);
            if (NewIndex >= 0)
                Kept.push_back(NewIndex);
        }
        RecoveryList.Indexes = Kept;
    });
    Files->AddCompactedHandler([&](const TFileCompaction& ACompaction) {
        ++Preview.Calls;
        // This holder keeps one index and stores the answer as it is. Its 9, "one 4", becomes 4
        // after the clear and 2 after the later deletion of two entries.
        Preview.Indexes[0] = ACompaction.Remap(Preview.Indexes[0]);
    });
    Files->Clear(0, false);

    ASSERT_EQ(Runs.size(), 6u) << "one compaction with every run removed";
    // A run is a first index and a count, in the numbering from before the removal: 0, 2, 4 and so
    // on up to 10, not positions that shift as runs are taken out.
    EXPECT_EQ(Runs.front(), (TFileIndexRun{0, 1}));
    EXPECT_EQ(Runs.back(), (TFileIndexRun{10, 1}));
    std::vector<std::string> After;
    for (const int64_t Index : RecoveryList.Indexes)
        After.push_back(Files->List[static_cast<size_t>(Index)].FileInfo.strName);
    EXPECT_EQ(After, (std::vector<std::string>{"one 0", "one 1", "one 5"})) << "the entry of drive 0 was dropped";
    EXPECT_EQ(Files->List[static_cast<size_t>(Preview.Indexes[0])].FileInfo.strName, "one 4");

    // The handle returned on adding takes out this one handler. The next deletion then reaches
    // only the second holder, so the call counts end at 1 and 2.
    Files->RemoveCompactedHandler(RecoveryHandle);
    Files->DeleteFiles(0, 2);
    EXPECT_EQ(RecoveryList.Calls, 1);
    EXPECT_EQ(Preview.Calls, 2);
    EXPECT_EQ(Files->List[static_cast<size_t>(Preview.Indexes[0])].FileInfo.strName, "one 4");
    EXPECT_EQ(Children(1, cRootCluster), (std::vector<std::string>{"one 2", "one 3", "one 4", "one 5"}));
}

// Deleting a drive lowered the drive numbers of the entries but left their inner drive, so a
// file of the signature search run inside the partition search then read another drive.
TEST_F(TFilesTest, DeletingADriveRenumbersTheInnerDriveToo)
{
    struct TCase
    {
        int32_t Drive;
        int32_t InnerDrive;
        int32_t DriveAfter;
        int32_t InnerDriveAfter;
    };
    // Drive 1 is deleted. A number above 1 goes down by one, a number below it stays, an inner
    // drive of exactly 1 becomes -1 because it no longer exists, and an inner drive of -1 stays.
    // No case lies on drive 1 itself, as its entry would be removed and the table would lose step
    // with the list.
    const TCase Cases[] = {{3, 1, 2, -1}, {3, 2, 2, 1}, {3, 0, 2, 0}, {0, 3, 0, 2}, {0, -1, 0, -1}, {2, 2, 1, 1}};
    for (const TCase& Case : Cases) {
        TFileInfo Info = Entry(Case.Drive, "carved");
        Info.aDeepAnalyse = true;
        Info.InnerDriveNumber = Case.InnerDrive;
        Files->Add(Info, DeepAnalyseKindCluster(0), false);
    }
    Drives->Delete(1);
    ASSERT_EQ(Files->List.size(), std::size(Cases));
    for (size_t I = 0; I < std::size(Cases); ++I) {
        SCOPED_TRACE("entry " + std::to_string(I));
        EXPECT_EQ(Files->List[I].FileInfo.aDriveNumber, Cases[I].DriveAfter);
        EXPECT_EQ(Files->List[I].FileInfo.InnerDriveNumber, Cases[I].InnerDriveAfter);
    }
    // Takes the two entries on drive 0. The first two cases stay in front with their inner drives
    // -1 and 1: had this clear lowered numbers as a deletion does, the 1 would have changed.
    Files->Clear(0, false);
    EXPECT_EQ(Files->List[0].FileInfo.InnerDriveNumber, -1) << "a clear of files only renumbers nothing";
    EXPECT_EQ(Files->List[1].FileInfo.InnerDriveNumber, 1);
}

// What goes is decided by the drive number together with the aDeepAnalyse mark. "found.txt" lacks
// the mark, the second "carved.jpg" is on drive 2, and the search's own folder is spared by name
// of its cluster, so three of four entries stay.
TEST_F(TFilesTest, ClearingTheSignatureSearchKeepsItsFolder)
{
    int32_t DeepCleared = 0;
    // The drive numbers are added up, so the expected 1 means one call for drive 1. A second call
    // or another drive would give another sum.
    Files->OnBeforeDeepCleared = [&DeepCleared](int32_t ADrive) { DeepCleared += ADrive; };
    Files->AddDeepAnalyseDir(1, false);
    Files->AddDeepAnalyseDir(1, false);
    ASSERT_EQ(Files->List.size(), 1u) << "the folder is added once";
    EXPECT_EQ(Files->List[0].FileInfo.strName, "Deep Analysis");
    EXPECT_EQ(Files->List[0].FileInfo.IconIndex, StandardIcons.DeepAnalyse);
    EXPECT_TRUE(Files->IsFontBold(0));
    TFileInfo Carved = Entry(1, "carved.jpg");
    Carved.aDeepAnalyse = true;
    // The search groups its files by kind: the parent is a pseudo cluster computed from the kind
    // and not a cluster read from the drive. The same number is used on drive 2 below, since
    // parents belong to one drive.
    Files->Add(Carved, DeepAnalyseKindCluster(3), true);
    AddFile(1, "found.txt");
    Carved.aDriveNumber = 2;
    Files->Add(Carved, DeepAnalyseKindCluster(3), true);
    Drives->List[1].FullAnalysed = aiFull;
    Files->ClearDeep(1);
    EXPECT_EQ(Names(), (std::vector<std::string>{"Deep Analysis", "found.txt", "carved.jpg"}));
    EXPECT_EQ(Drives->List[1].FullAnalysed, aiNone);
    EXPECT_EQ(DeepCleared, 1);

    std::vector<std::pair<int32_t, bool>> Shown;
    // With the model saying that it shows no such folder yet, adding one must report it. The 3 in
    // the expected pair is the index of the new entry behind the three that were left, and it
    // equals the drive number by chance. The true is passed on unchanged.
    Files->Folders.HasDeepAnalyseDir = [](int32_t) { return false; };
    Files->Folders.DeepAnalyseDirAdded = [&Shown](int32_t AIndex, bool ACanAddNil) {
        Shown.push_back({AIndex, ACanAddNil});
    };
    Files->AddDeepAnalyseDir(3, true);
    EXPECT_EQ(Shown, (std::vector<std::pair<int32_t, bool>>{{3, true}}));
}

TEST_F(TFilesTest, DeletingRunsOfFiles)
{
    for (int32_t I = 0; I < 5; ++I)
        AddFile(0, std::to_string(I));
    struct TCase
    {
        int64_t Index;
        int64_t Count;
    };
    // Refused as a whole: no entries, a negative start, a run of 4 and 5 where 5 is past the end,
    // a negative count, and a start equal to the size. In the third case entry 4 exists but stays,
    // because a run is not cut to fit.
    for (const TCase& Case : {TCase{0, 0}, TCase{-1, 2}, TCase{4, 2}, TCase{2, -1}, TCase{5, 1}}) {
        Files->DeleteFiles(Case.Index, Case.Count);
        EXPECT_EQ(Files->List.size(), 5u) << Case.Index << " + " << Case.Count;
    }
    Files->DeleteFiles(1, 3);
    EXPECT_EQ(Names(), (std::vector<std::string>{"0", "4"}));
    EXPECT_EQ(Children(0, cRootCluster), (std::vector<std::string>{"0", "4"}));
}

// The entries get the indexes 0 to 8 in the order in which they are added, and the tables below
// speak of them by these numbers. Index 7 ends in a dot and index 4 has none, so neither has an
// extension that could match a list.
TEST_F(TFilesTest, TheFilterOfTheViews)
{
    AddFile(0, "photo.JPG");
    AddFile(0, "archive.7z");
    AddFolder(0, "folder.jpg", 5);
    TFileInfo Deleted = Entry(0, "gone.png");
    Deleted.blnDeleted = true;
    Files->Add(Deleted, cRootCluster, false);
    AddFile(0, "no extension");
    AddFile(0, "backup.001");
    AddFile(0, "icon.9.png");
    AddFile(0, "trailing.");
    Files->Add(Entry(0, "custom", true, cUnresolvedCustomFolder), cPseudoEntryParent, false);
    // Only index 8 is tied to a custom folder, number 0. The filter shows that entry whatever is
    // chosen, so 8 stands in each row of the table.
    Files->Folders.GetCustomFolder = [](int64_t AIndex) { return AIndex == 8 ? 0 : -1; };

    struct TCase
    {
        const char* Name;
        TFileFilter Filter;
        bool ParentDeleted;
        std::vector<int64_t> Shown;
    };
    TFileFilter Images;
    Images.Existing = Images.Deleted = Images.Image = true;
    TFileFilter ExistingImages = Images;
    ExistingImages.Deleted = false;
    TFileFilter ArchivesAndVideo;
    ArchivesAndVideo.Existing = ArchivesAndVideo.Archive = ArchivesAndVideo.Video = true;
    TFileFilter All;
    All.Existing = All.Deleted = All.AllFiles = true;
    TFileFilter DeletedOnly;
    DeletedOnly.Deleted = DeletedOnly.AllFiles = true;
    TFileFilter Nothing;
    // Folder 2 passes as soon as something is chosen, even the filter for deleted files. Index 5
    // passes for images and for archives because "001" is in both lists. "photo.JPG" passes
    // although the lists are in small letters, and "icon.9.png" goes by its last part. With a
    // deleted parent all entries count as deleted.
    const TCase Cases[] = {
        {"images", Images, false, {0, 2, 3, 5, 6, 8}},
        {"existing images", ExistingImages, false, {0, 2, 5, 6, 8}},
        {"archives and video", ArchivesAndVideo, false, {1, 2, 5, 8}},
        {"all files", All, false, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"deleted files", DeletedOnly, false, {2, 3, 8}},
        {"deleted files in a deleted folder", DeletedOnly, true, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"nothing chosen", Nothing, false, {8}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::vector<int64_t> Shown;
        // Starts one before the list and ends one behind it, so both wrong numbers are asked as
        // well and have to be answered with no.
        for (int64_t Index = -1; Index <= static_cast<int64_t>(Files->List.size()); ++Index) {
            if (Files->IsFiltered(Index, Case.ParentDeleted, Case.Filter))
                Shown.push_back(Index);
        }
        EXPECT_EQ(Shown, Case.Shown);
    }
    EXPECT_TRUE(Files->IsCustomFolder(8));
    EXPECT_EQ(Files->GetCustomFolder(8), 0);
    EXPECT_EQ(Files->GetCustomFolder(3), -1);
    EXPECT_EQ(Files->GetCustomFolder(99), -1);

    // The short form.
    EXPECT_TRUE(TFiles::IsFiltered(true, false, false, true));
    EXPECT_FALSE(TFiles::IsFiltered(false, true, true, false));
    EXPECT_TRUE(TFiles::IsFiltered(false, false, true, false));
    EXPECT_FALSE(TFiles::IsFiltered(false, false, false, true));
}

// Needs no fixture because the lists are fixed tables. The count and the first and last words
// catch an entry that was lost, added or moved to an end when a table is edited.
TEST(ExtensionListsTest, TheSixListsOfTheFilter)
{
    struct TCase
    {
        TExtensionList List;
        size_t Count;
        std::string_view First;
        std::string_view Last;
    };
    const TCase Cases[] = {
        {elArchive, 321, "0", "zz"},     {elAudio, 320, "3ga", "zvd"},  {elDatabase, 100, "$er", "zbd"},
        {elDocument, 371, "_doc", "zw"}, {elImage, 1038, "001", "zvi"}, {elVideo, 487, "264", "zmv"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.First);
        const std::span<const std::string_view> List = GetExtensionList(Case.List);
        ASSERT_EQ(List.size(), Case.Count);
        EXPECT_EQ(List.front(), Case.First);
        EXPECT_EQ(List.back(), Case.Last);
        // A set drops repeats, so its size equals the count only if no extension stands twice in
        // the same list. The same word in two different lists is allowed.
        std::set<std::string_view> Unique;
        for (const std::string_view Extension : List) {
            EXPECT_FALSE(Extension.empty());
            // Extensions of files are compared in small letters, so a table entry with a capital
            // letter could not be matched by a file. This check rejects such an entry.
            EXPECT_EQ(Extension.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._$-"), std::string_view::npos)
                << Extension;
            Unique.insert(Extension);
            // Asks the lookup for each word of its own table, so that the search inside
            // IsInExtensionList cannot disagree with the list that it searches.
            EXPECT_TRUE(IsInExtensionList(Case.List, Extension));
        }
        EXPECT_EQ(Unique.size(), Case.Count);
        EXPECT_FALSE(IsInExtensionList(Case.List, ""));
    }
    EXPECT_TRUE(IsInExtensionList(elArchive, "001"));
    EXPECT_TRUE(IsInExtensionList(elImage, "9.png")) << "in the list, though only the text after a dot is compared";
    EXPECT_TRUE(IsInExtensionList(elDatabase, "od4-9"));
    EXPECT_FALSE(IsInExtensionList(elImage, "JPG")) << "entries are compared exactly";
    EXPECT_TRUE(IsInExtensionList(elImage, "jpg"));
    EXPECT_TRUE(IsInExtensionList(elDocument, "docx"));
    EXPECT_TRUE(IsInExtensionList(elVideo, "mkv"));
    EXPECT_TRUE(IsInExtensionList(elAudio, "flac"));
    EXPECT_TRUE(IsInExtensionList(elAudio, "mbr") && IsInExtensionList(elArchive, "mbr")) << "in two lists";
}

TEST_F(TFilesTest, QuestionsAboutAnEntry)
{
    struct TNameCase
    {
        const char* Name;
        int32_t Position;
    };
    // The result is the position, counted from 1, of a character that a name may not hold, and 0
    // means that the name is fine. Positions count characters and not bytes: the bar after two
    // accented letters and a "t" is 4, not 6. When several are present it need not be the
    // leftmost: "a?b\c" gives 4, the backslash, not 2.
    const TNameCase NameCases[] = {{"a:b?c", 2}, {"ab", 0},   {"a?b\\c", 4}, {"<x>", 1}, {"\xC3\xA9t\xC3\xA9|", 4},
                                   {"", 0},      {"a\"b", 2}, {"a*", 2},     {"/x", 1}};
    for (const TNameCase& Case : NameCases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(TFiles::RightName(Case.Name), Case.Position);
    }

    struct TBinCase
    {
        const char* Name;
        bool Folder;
        int64_t Parent;
        bool RecycleBin;
    };
    // Three things must hold at once: it is a folder, it lies directly under the given root
    // cluster -8, and its name is one of the known forms. A lost first letter, as in "?ECYCLER",
    // is accepted. ".Trash-1000" counts with its number, while plain ".Trash" does not.
    const TBinCase BinCases[] = {
        {"$Recycle.Bin", true, -8, true}, {"RECYCLER", true, -8, true},    {"?ECYCLER", true, -8, true},
        {".Trashes", true, -8, true},     {".Trash-1000", true, -8, true}, {".Trash", true, -8, false},
        {"RECYCLER", false, -8, false},   {"RECYCLER", true, 5, false},    {"Recycled", true, -8, false},
    };
    for (const TBinCase& Case : BinCases) {
        SCOPED_TRACE(Case.Name);
        TFile File;
        File.ParentCluster = Case.Parent;
        File.FileInfo = Entry(0, Case.Name, Case.Folder, 3);
        EXPECT_EQ(Files->IsRecycleBin(File, -8), Case.RecycleBin);
    }

    TFile Attributes;
    Attributes.FileInfo.Atributes.blnReadOnly = true;
    Attributes.FileInfo.Atributes.blnArchive = true;
    Attributes.FileInfo.Atributes.blnEncrypted = true;
    // The texts come in a fixed order that does not depend on the order in which the attributes
    // were set, and GetPropertiesText joins the same texts with a comma and a space.
    EXPECT_EQ(Files->GetProperties(Attributes), (std::vector<std::string>{"Read-only", "Archive", "Encrypted"}));
    EXPECT_EQ(Files->GetPropertiesText(Attributes), "Read-only, Archive, Encrypted");
    EXPECT_EQ(Files->GetPropertiesText(TFile()), "");

    struct TMarkCase
    {
        int64_t FirstCluster;
        bool Root, LostAndFound, Deep, Unselected;
    };
    // The special clusters are written as plain numbers here, so the test also notices when one of
    // the constants changes its value. Being negative is not enough to be special: -12 and -99
    // answer no to all four questions.
    const TMarkCase Marks[] = {{-8, true, false, false, false},   {-10, false, true, false, false},
                               {-11, false, false, true, false},  {-1, false, false, false, true},
                               {-12, false, false, false, false}, {-99, false, false, false, false}};
    for (const TMarkCase& Case : Marks) {
        SCOPED_TRACE(Case.FirstCluster);
        // Parent 1000 differs from each first cluster in the table, so no folder is refused for
        // containing itself.
        const int32_t Index = Files->Add(Entry(1, "mark", true, Case.FirstCluster), 1000, false);
        ASSERT_GE(Index, 0);
        EXPECT_EQ(Files->IsRootDir(Index), Case.Root);
        EXPECT_EQ(Files->IsLostAndFound(Index), Case.LostAndFound);
        EXPECT_EQ(Files->IsDeepAnalyse(Index), Case.Deep);
        EXPECT_EQ(Files->IsUnselected(Index), Case.Unselected);
        EXPECT_EQ(Files->IsFontBold(Index), Case.LostAndFound || Case.Deep);
    }
    // An index outside the list is answered with no, so callers may pass one unchecked.
    // IsWrongNumber is the question that tells a wrong index from an ordinary entry.
    EXPECT_FALSE(Files->IsRootDir(-1) || Files->IsLostAndFound(1000) || Files->IsWrongNumber(0));
    EXPECT_TRUE(Files->IsWrongNumber(-1) && Files->IsWrongNumber(static_cast<int64_t>(Files->List.size())));
}

TEST_F(TFilesTest, SizesInKilobytes)
{
    // Numbers take the separators of the locale.
    const std::string Saved = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "en_US.UTF-8") == nullptr) {
        // On the build server a missing locale is a fault of the machine and fails the test.
        // Elsewhere the test is skipped, since a computer need not have this locale.
        if (IsCI())
            FAIL() << "missing locale: en_US.UTF-8";
        GTEST_SKIP() << "missing locale: en_US.UTF-8";
    }
    // The separators are read from the C locale into settings of the program, so changing the
    // locale has no effect on the texts before this call.
    ReadLocaleSettings();
    struct TSizeCase
    {
        int64_t Size;
        bool Folder;
        const char* Text;
    };
    // 1600 bytes are 1.56 KB and show as 2, 1023 show as 1, and 1,600,000,000 divide by 1024 to
    // exactly 1,562,500. A folder gets an empty text even though a size is stored for it.
    const TSizeCase SizeCases[] = {
        {1600, false, "2 KB"}, {0, false, "0 KB"}, {1023, false, "1 KB"}, {1600000000, false, "1,562,500 KB"},
        {1600, true, ""},
    };
    for (const TSizeCase& Case : SizeCases) {
        SCOPED_TRACE(Case.Size);
        TFileInfo Info = Entry(0, "f", Case.Folder, 77);
        Info.aSize = Case.Size;
        const int32_t Index = Files->Add(Info, cRootCluster, false);
        EXPECT_EQ(Files->GetSizeInKB(Index), Case.Text);
    }
    EXPECT_EQ(Files->GetSizeInKB(-1), "");
    // The locale belongs to the whole process, so it is put back together with the settings
    // derived from it. Otherwise tests that run later would get numbers with these separators.
    std::setlocale(LC_ALL, Saved.c_str());
    ReadLocaleSettings();
}

// Goes through the questions that a reader of a file system may answer by a hook. Each one has a
// fallback for a missing hook, an unknown file system and a drive number outside the list, so that
// an answer comes in these cases too.
TEST_F(TFilesTest, AnswersOfTheReaders)
{
    Drives->List[1].FileSystem = fsNTFS;
    Drives->List[2].FileSystem = fsZFS;
    Drives->List[3].FileSystem = fsVMFS;
    TFile File;
    File.FileInfo = Entry(1, "f.txt");
    File.FileInfo.aSize = 100;
    EXPECT_EQ(Files->GetSizeOnDisk(File), 100) << "without a reader the size itself";
    // Adds 3996 so that 100 becomes 4096, a value that cannot be mistaken for the plain size.
    Drives->ReaderHooks[fsNTFS].GetSizeOnDisk = [](const TFile& AFile) { return AFile.FileInfo.aSize + 3996; };
    EXPECT_EQ(Files->GetSizeOnDisk(File), 4096);
    // The mark of the signature search is looked at before the file system: the NTFS hook is
    // passed over, and as the search has no hook yet the plain size 100 comes back.
    File.FileInfo.aDeepAnalyse = true;
    EXPECT_EQ(Files->GetSizeOnDisk(File), 100);
    Drives->SignatureSearchHooks.GetSizeOnDisk = [](const TFile&) { return int64_t(512); };
    EXPECT_EQ(Files->GetSizeOnDisk(File), 512);
    File.FileInfo.aDeepAnalyse = false;
    File.FileInfo.aDriveNumber = 0;
    EXPECT_EQ(Files->GetSizeOnDisk(File), 100) << "an unknown file system";
    File.FileInfo.aDriveNumber = 7;
    EXPECT_EQ(Files->GetSizeOnDisk(File), 100) << "a wrong drive";

    EXPECT_EQ(Files->GetLostFolderName(2, 42, true), "Folder 42") << "without the ZFS reader";
    EXPECT_EQ(Files->GetLostFolderName(9, -5, true), "Folder -5");
    // The hook is found through the file system of the drive, so drive 2 gets the reader's name
    // while drive 1, on NTFS, keeps the general "Folder" with its number.
    Drives->ReaderHooks[fsZFS].GetLostAndFoundName = [](PDriveInfo ADrive, int64_t ANumber, bool) {
        return ADrive->Caption + " object " + std::to_string(ANumber);
    };
    EXPECT_EQ(Files->GetLostFolderName(2, 42, true), "drive 2 object 42");
    EXPECT_EQ(Files->GetLostFolderName(1, 42, true), "Folder 42");

    TFile Datastore;
    Datastore.FileInfo = Entry(3, "datastore", true, 5);
    // GetMountPath wants three things: the icon of a disk on the entry, a VMFS drive, and the
    // reader's hook. The steps below take them away in turn, and each time the answer is an empty
    // text.
    Datastore.FileInfo.IconIndex = StandardIcons.DiskNormal;
    EXPECT_EQ(Files->GetMountPath(Datastore), "");
    Drives->ReaderHooks[fsVMFS].GetDatastoreUUID = [](const TFile&) { return std::string("/vmfs/volumes/x"); };
    EXPECT_EQ(Files->GetMountPath(Datastore), "/vmfs/volumes/x");
    Datastore.FileInfo.IconIndex = StandardIcons.FolderNormal;
    EXPECT_EQ(Files->GetMountPath(Datastore), "") << "not a datastore folder";
    Datastore.FileInfo.IconIndex = StandardIcons.DiskDeleted;
    Datastore.FileInfo.aDriveNumber = 1;
    EXPECT_EQ(Files->GetMountPath(Datastore), "") << "not on a VMFS drive";

    TFileInfo Icon = Entry(0, "song.mp3");
    Files->UpdateIcon(Icon);
    EXPECT_EQ(Icon.IconIndex, StandardIcons.FileNormal) << "no icon cache";
    Icon.blnDeleted = true;
    // An icon index that did not come from the standard set, to tell keeping the old icon from
    // choosing the standard one. The first call started from no icon and therefore got FileNormal.
    Icon.IconIndex = 77;
    Files->UpdateIcon(Icon);
    EXPECT_EQ(Icon.IconIndex, 77) << "an icon is kept when the cache cannot say";
    OnGetFileIcon = [](const std::string& AName, bool ADeleted) { return AName == "song.mp3" && ADeleted ? 40 : -1; };
    Files->UpdateIcon(Icon);
    EXPECT_EQ(Icon.IconIndex, 40);
    TFileInfo Folder = Entry(0, "folder", true, 4);
    Folder.blnDeleted = true;
    // A folder gets its icon from its kind and its deleted state. The handler above knows only
    // "song.mp3" and does not affect it.
    Files->UpdateIcon(Folder);
    EXPECT_EQ(Folder.IconIndex, StandardIcons.FolderDeleted);
}

// Names are made again from the cluster that marks each special folder, so what was stored before,
// here "old", does not matter. A folder under "Lost and Found" gets its cluster number 12 put into
// the pattern. "plain" is an ordinary folder and keeps its name.
TEST_F(TFilesTest, PseudoFoldersTakeTheNamesOfTheLanguage)
{
    Files->Add(Entry(0, "old", true, cSystemDataCluster), cRootCluster, false);
    Files->AddLostAndFoundDir(0);
    Files->AddDeepAnalyseDir(0, false);
    Files->Add(Entry(0, "old", true, 12), cLostAndFoundCluster, false);
    Files->Add(Entry(0, "plain", true, 13), cRootCluster, false);
    Lang::e_General.Set(8, "Verzeichnis %s");
    Lang::e_General.Set(17, "Fundsachen");
    Lang::e_General.Set(18, "Tiefe Analyse");
    Lang::e_General.Set(19, "Systemdaten");
    Files->UpdateLanguage();
    EXPECT_EQ(Names(),
              (std::vector<std::string>{"$ Systemdaten", "Fundsachen", "Tiefe Analyse", "Verzeichnis 12", "plain"}));
}

// ---------------------------------------------------------------------------------------------
// The store of the entries
// ---------------------------------------------------------------------------------------------

TEST(FileListTest, GrowsWithoutMovingItsEntriesAndCompactsInOnePass)
{
    TFileList List;
    // The names alone in a plain vector serve as the model: each change is made to both, and the
    // store has to read the same as the vector afterwards.
    std::vector<std::string> Model;
    TFile Entry;
    // Three full chunks and 17 entries of a fourth, so that growth crosses chunk borders and the
    // last chunk is partly filled.
    const size_t Count = 3 * TFileList::cChunkSize + 17;
    const TFile* First = nullptr;
    for (size_t I = 0; I < Count; ++I) {
        Entry.FileInfo.strName = std::to_string(I);
        List.push_back(Entry);
        Model.push_back(Entry.FileInfo.strName);
        // The address is taken as soon as the entry exists, in the second chunk, while two more
        // chunks are still to come. If growth moved the entries, the comparison after the loop
        // would fail.
        if (I == TFileList::cChunkSize + 1)
            First = &List[TFileList::cChunkSize + 1];
    }
    EXPECT_EQ(First, &List[TFileList::cChunkSize + 1]) << "later growth leaves entries in place";
    ASSERT_EQ(List.size(), Count);

    std::mt19937 Random(7);
    for (int Round = 0; Round < 30 && !Model.empty(); ++Round) {
        SCOPED_TRACE(Round);
        std::vector<TFileIndexRun> Runs;
        int64_t Position = static_cast<int64_t>(Random() % 50);
        while (Position < static_cast<int64_t>(Model.size())) {
            // A length from 1 to 700, cut at the end of the list. A run past the end would make
            // Remove refuse the whole call.
            const int64_t Length = std::min<int64_t>(1 + Random() % 700, static_cast<int64_t>(Model.size()) - Position);
            Runs.push_back({Position, Length});
            // The step of at least one more than the length leaves an entry between two runs. The
            // runs are therefore ascending and do not touch or overlap, which is the form that
            // Remove accepts.
            Position += Length + 1 + Random() % 3000;
        }
        const TFileCompaction Compaction(Runs);
        std::vector<std::string> Expected;
        // Works out the survivors without using Remap. Run moves on once an index has passed the
        // end of the current run, so that one test against its start tells whether the index lies
        // inside it.
        for (size_t I = 0, Run = 0; I < Model.size(); ++I) {
            while (Run < Runs.size() && static_cast<int64_t>(I) >= Runs[Run].Index + Runs[Run].Count)
                ++Run;
            const bool Removed = Run < Runs.size() && static_cast<int64_t>(I) >= Runs[Run].Index;
            EXPECT_EQ(Compaction.Remap(static_cast<int64_t>(I)) < 0, Removed);
            if (!Removed) {
                // A kept entry's new index equals the number of entries kept before it, which is
                // the length of Expected at this moment.
                ASSERT_EQ(Compaction.Remap(static_cast<int64_t>(I)), static_cast<int64_t>(Expected.size()));
                Expected.push_back(Model[I]);
            }
        }
        List.Remove(Runs);
        Model = Expected;
        ASSERT_EQ(List.size(), Model.size());
        for (size_t I = 0; I < Model.size(); ++I)
            ASSERT_EQ(List[I].FileInfo.strName, Model[I]) << I;
        // Appends after each removal, because the shortened list may end in the middle of a chunk
        // and has to go on from exactly there.
        for (int I = 0; I < 500; ++I) {
            Entry.FileInfo.strName = "new " + std::to_string(Round) + "." + std::to_string(I);
            List.push_back(Entry);
            Model.push_back(Entry.FileInfo.strName);
        }
    }
    // Runs that are out of order or outside the list change nothing.
    const size_t Size = List.size();
    // The three calls offer runs in descending order, a run whose second entry is behind the end,
    // and a run without entries.
    List.Remove({{5, 2}, {3, 1}});
    List.Remove({{static_cast<int64_t>(Size) - 1, 2}});
    List.Remove({{0, 0}});
    EXPECT_EQ(List.size(), Size);
    // A negative number passes through unchanged, so a holder may store its own negative marks
    // among its indexes. The run 2 with length 3 covers the entries 2, 3 and 4.
    EXPECT_EQ(TFileCompaction({{2, 3}}).Remap(-7), -7) << "marks that are no file stay";
    EXPECT_EQ(TFileCompaction({{2, 3}}).RemovedCount(), 3);

    // The entries sort in place through the iterators, as a std::vector's do.
    std::sort(List.begin(), List.end(),
              [](const TFile& A, const TFile& B) { return A.FileInfo.strName < B.FileInfo.strName; });
    // The names are all different, so std::sort, which does not keep equal elements in order, can
    // give only one result for both lists.
    std::sort(Model.begin(), Model.end());
    for (size_t I = 0; I < Model.size(); ++I)
        ASSERT_EQ(List[I].FileInfo.strName, Model[I]);
    List.clear();
    EXPECT_TRUE(List.empty());
    EXPECT_EQ(List.begin(), List.end());
}

// ---------------------------------------------------------------------------------------------
// The folder model
// ---------------------------------------------------------------------------------------------

class TFoldersTest : public TFilesTest
{
protected:
    void SetUp() override
    {
        // The base makes the four drives first. The loop and the accesses to the drives 0 and 1
        // below need them.
        TFilesTest::SetUp();
        Folders->AssignTreeView(&Tree);
        for (TDriveInfo& Drive : Drives->List) {
            Drive.DriveTypes = {dtVolume};
            Drive.FileSystem = fsFAT32;
            Drive.BytesPerSector = 512;
            Drive.SectorsCount = 100000;
        }
        // Drive 0 counts as mounted, which the tests of the "Mounted Images" group use when the
        // drive is deleted. Drive 1 is the only one with a letter, so its paths begin with "E:"
        // and those of the others with a caption.
        Drives->List[0].DriveTypes = {dtMounted, dtVolume};
        Drives->List[1].DriveLetter = "E";
    }

    void TearDown() override
    {
        // Runs after each test of the folder model, so a test that leaves the model and the tree
        // out of step fails even if its own checks pass. It stands before the base's TearDown
        // because it still uses the model and the tree.
        EXPECT_EQ(Folders->CheckInvariants(), "");
        EXPECT_EQ(Tree.UpdateDepth(), 0) << "every update of the tree was ended";
        TFilesTest::TearDown();
    }

    // A drive's root node under its group, as the main window's tree adds it.
    TTreeViewItem* AddRoot(int32_t ADrive, TTreeViewItem* AGroup)
    {
        // AddParent also puts a pseudo entry for the drive into Files and stores its index in the
        // node's tag. Each root therefore takes one place in the found-file list, which the tests
        // with fixed indexes have to count.
        return Folders->AddParent(Drives->List[static_cast<size_t>(ADrive)].Caption, ADrive, cRootCluster,
                                  StandardIcons.DiskNormal, AGroup);
    }

    // Sets the deleted mark before adding, because the icon of the entry is chosen during Add.
    static int32_t AddDeletedFolder(int32_t ADrive, const std::string& AName, int64_t AFirstCluster, int64_t AParent)
    {
        TFileInfo Info = Entry(ADrive, AName, true, AFirstCluster);
        Info.blnDeleted = true;
        return Files->Add(Info, AParent, true);
    }

    // The folder model keeps a pointer to this tree. As a member it lives until the fixture is
    // destroyed, which is after TearDown.
    TTestFolderTree Tree;
};

TEST_F(TFoldersTest, EachGroupIsMadeOnceAndFollowedByASeparator)
{
    struct TCase
    {
        const char* Caption;
        std::function<TTreeViewItem*()> Add;
        int64_t Tag;
        int32_t Image;
    };
    // The functions are stored, not called, so the loop decides when a group is made and can call
    // the same one twice.
    const TCase Cases[] = {
        {"Computer", [] { return Folders->AddMyComputer(); }, cNodeMyComputer, StandardIcons.MyComputer},
        {"Physical Disks", [] { return Folders->AddPhysicalDrives(); }, cNodePhysicalDrives, StandardIcons.DiskNormal},
        {"Found Partitions", [] { return Folders->AddFoundPartitions(); }, cNodeFoundPartitions,
         StandardIcons.DiskNormal},
        {"Mounted Images", [] { return Folders->AddMountedPartitions(); }, cNodeMountedPartitions,
         StandardIcons.DiskMounted},
        {"RAID Disks", [] { return Folders->AddRaidPhysicalDrives(); }, cNodeRaidPhysicalDrives,
         StandardIcons.DiskNormal},
        {"RAID Volumes", [] { return Folders->AddRaidVolumes(); }, cNodeRaidVolumes, StandardIcons.DiskNormal},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Caption);
        TTreeViewItem* Group = Case.Add();
        ASSERT_NE(Group, nullptr);
        // The second call must find the group by its tag. Making another would also add a second
        // separator and break the list of captions below.
        EXPECT_EQ(Case.Add(), Group) << "a second call gives the same group";
        EXPECT_EQ(Tree.Text(Group), Case.Caption);
        EXPECT_EQ(Tree.Tag(Group), Case.Tag);
        EXPECT_EQ(Tree.ImageIndex(Group), Case.Image);
        EXPECT_EQ(Folders->GetRootGroupNode(Case.Tag), Group);
    }
    // The RAID groups went to the top, each with its separator; the others were appended.
    EXPECT_EQ(Tree.Captions(nullptr),
              (std::vector<std::string>{"RAID Volumes", "-", "RAID Disks", "-", "Computer", "-", "Physical Disks", "-",
                                        "Found Partitions", "-", "Mounted Images", "-"}));
    // The custom-folders group does not look for an existing one.
    TTreeViewItem* Custom = Folders->AddCustomFoldersRoot();
    // Two calls give two groups with their separators: the 12 top-level items become 16.
    EXPECT_NE(Folders->AddCustomFoldersRoot(), Custom);
    EXPECT_EQ(Tree.Text(Custom), "Folders");
    EXPECT_EQ(Tree.Tag(Custom), cNodeCustomFolders);
    EXPECT_EQ(Tree.Count(nullptr), 16);
    EXPECT_EQ(Folders->GetRootGroupNode(cNodeSeparator), Tree.Child(nullptr, 1));
    EXPECT_EQ(Folders->GetRootGroupNode(0), nullptr);

    // Without a tree the calls answer with nullptr, and AddParent stops before it adds a pseudo
    // entry that no node would ever show.
    Folders->AssignTreeView(nullptr);
    EXPECT_EQ(Folders->AddMyComputer(), nullptr);
    EXPECT_EQ(Folders->GetRootGroupNode(cNodeMyComputer), nullptr);
    EXPECT_EQ(Folders->AddParent("x", 0, cRootCluster, 0, nullptr), nullptr);
    EXPECT_TRUE(Files->List.empty()) << "without a tree no pseudo folder is added";
    Folders->AssignTreeView(&Tree);
    // Takes the last four top-level items, the two "Folders" groups and their separators. The tree
    // had to be assigned again first, as the checks in TearDown compare the model with it.
    for (int I = 0; I < 4; ++I)
        Tree.DeleteItem(Tree.Child(nullptr, Tree.Count(nullptr) - 1));
}

TEST_F(TFoldersTest, AnEmptyGroupGoesWithItsSeparator)
{
    std::vector<std::string> Deleted;
    Folders->OnBeforeItemDeleted = [this, &Deleted](TTreeViewItem* AItem) { Deleted.push_back(Tree.Text(AItem)); };
    Folders->AddMyComputer();
    TTreeViewItem* Mounted = Folders->AddMountedPartitions();
    Folders->AddPhysicalDrives();
    TTreeViewItem* Root = AddRoot(0, Mounted);

    // Drive 0 still has its root inside this group, so the call does nothing. Callers may ask for
    // the removal without looking whether the group is in use.
    Folders->DeleteRootGroupNode(cNodeMountedPartitions);
    EXPECT_EQ(Tree.Captions(nullptr),
              (std::vector<std::string>{"Computer", "-", "Mounted Images", "-", "Physical Disks", "-"}))
        << "a group with a drive in it stays";
    EXPECT_TRUE(Deleted.empty());

    Folders->DeleteRootGroupNode(cNodeMyComputer);
    EXPECT_EQ(Tree.Captions(nullptr), (std::vector<std::string>{"Mounted Images", "-", "Physical Disks", "-"}));
    // Only the group is reported before its deletion. Its separator goes with it unannounced.
    EXPECT_EQ(Deleted, (std::vector<std::string>{"Computer"}));
    Folders->DeleteRootGroupNode(cNodeFoundPartitions);
    EXPECT_EQ(Tree.Count(nullptr), 4) << "a group that does not exist changes nothing";

    // Deleting the mounted drive takes its root, then the group that it left empty.
    EXPECT_EQ(Tree.Text(Root), "drive 0");
    // One call has to reach through three places: the root node goes from the tree, the group it
    // leaves empty goes with its separator, and the drive's pseudo entry goes from Files.
    Drives->Delete(0);
    EXPECT_EQ(Tree.Captions(nullptr), (std::vector<std::string>{"Physical Disks", "-"}));
    EXPECT_TRUE(Folders->List.empty());
    EXPECT_TRUE(Files->List.empty());
}

TEST_F(TFoldersTest, FoldersAreListedOneLevelAheadOfWhatIsOpen)
{
    TTreeViewItem* Root = AddRoot(1, Folders->AddMyComputer());
    ASSERT_NE(Root, nullptr);
    // The "+" is a placeholder child. It gives the node its expand button and says that what lies
    // below has not been listed yet, which is what NodeCanBeAnalysed asks for.
    EXPECT_EQ(Tree.Captions(Root), (std::vector<std::string>{"+"}));
    EXPECT_TRUE(Folders->NodeCanBeAnalysed(Root));
    EXPECT_EQ(Folders->GetRootNode(1), Root);
    EXPECT_EQ(Folders->GetDriveRootItem(1), Root);
    EXPECT_EQ(Folders->GetDriveRootItem(0), nullptr);
    const TFile& Pseudo = Files->List[static_cast<size_t>(Tree.Tag(Root))];
    EXPECT_EQ(Pseudo.ParentCluster, cPseudoEntryParent);
    EXPECT_EQ(Pseudo.FileInfo.FirstCluster, cRootCluster);
    EXPECT_EQ(Pseudo.FileInfo.strName, "drive 1");
    EXPECT_TRUE(Pseudo.FileInfo.blnFolder);

    // The parents given here are first clusters: "x" lies in "a" through 10, "y" in "x" through 11
    // and "inside" in "gone" through 30. The entries are added out of order so that the sorting
    // has something to do.
    AddFolder(1, "b20", 20);
    AddFolder(1, "a", 10);
    AddFolder(1, "x", 11, 10);
    AddFolder(1, "y", 12, 11);
    AddFolder(1, "b3", 21);
    AddFile(1, "f.txt");
    AddDeletedFolder(1, "gone", 30, cRootCluster);
    AddFolder(1, "inside", 31, 30);
    AddFile(1, "on the other drive", cRootCluster);
    // Cluster 10 is also that of "a" on drive 1. A cluster number has a meaning only together with
    // its drive, so this folder must not turn up in the tree of drive 1.
    AddFolder(2, "other drive's folder", 10);
    Files->AddLostAndFoundDir(1);

    Folders->FillDriveNodes(Root);
    // Numbers inside names are compared by value, so "b3" comes before "b20", which a comparison
    // by characters would put first. The plain files of drive 1 are left out.
    EXPECT_EQ(Tree.Captions(Root), (std::vector<std::string>{"a", "b3", "b20", "gone", "Lost and Found"}))
        << "folders only, in natural order";
    // Filling the root also lists the children of its folders, and "x" gets a placeholder in place
    // of its own. "b20" was looked into and holds no folder, so it has none.
    EXPECT_EQ(Tree.Captions(Tree.Find("Computer/drive 1/a")), (std::vector<std::string>{"x"}));
    EXPECT_EQ(Tree.Captions(Tree.Find("Computer/drive 1/a/x")), (std::vector<std::string>{"+"}))
        << "one level ahead of what is open";
    EXPECT_TRUE(Tree.Captions(Tree.Find("Computer/drive 1/b20")).empty())
        << "a folder without sub-folders shows no expand button";
    EXPECT_FALSE(Folders->NodeCanBeAnalysed(Tree.Find("Computer/drive 1/b20")));
    TTreeViewItem* Inside = Tree.Find("Computer/drive 1/gone/inside");
    ASSERT_NE(Inside, nullptr);
    EXPECT_EQ(Tree.ImageIndex(Tree.Find("Computer/drive 1/gone")), StandardIcons.FolderDeleted);
    // "inside" is not marked as deleted itself. Its icon follows from the deleted folder above it.
    EXPECT_EQ(Tree.ImageIndex(Inside), StandardIcons.FolderDeleted) << "a folder inside a deleted one looks deleted";
    EXPECT_EQ(Tree.ImageIndex(Tree.Find("Computer/drive 1/a")), StandardIcons.FolderNormal);
    EXPECT_TRUE(Tree.Node(Tree.Find("Computer/drive 1/Lost and Found"))->Bold);
    EXPECT_FALSE(Tree.Node(Tree.Find("Computer/drive 1/a"))->Bold);
    EXPECT_EQ(Folders->CheckInvariants(), "");

    const size_t Entries = Folders->List.size();
    Folders->FillDriveNodes(Root);
    EXPECT_EQ(Folders->List.size(), Entries) << "a filled root gets no second copy of its folders";
    EXPECT_EQ(Tree.Captions(Root), (std::vector<std::string>{"a", "b3", "b20", "gone", "Lost and Found"}));

    // Opening a lists the next level below it.
    Folders->FillNodes(Tree.Find("Computer/drive 1/a"));
    EXPECT_EQ(Tree.Captions(Tree.Find("Computer/drive 1/a/x")), (std::vector<std::string>{"y"}));
    // "y" has a placeholder although nothing lies below it: the level that was just listed has not
    // been looked into yet, and its buttons are settled when the level above it is opened.
    EXPECT_EQ(Tree.Captions(Tree.Find("Computer/drive 1/a/x/y")), (std::vector<std::string>{"+"}));
    Folders->FillNodes(Tree.Find("Computer/drive 1/b20"));
    EXPECT_TRUE(Tree.Captions(Tree.Find("Computer/drive 1/b20")).empty());
}

TEST_F(TFoldersTest, TheSignatureSearchFolder)
{
    // The two drives stand in different groups, so a search folder added under the wrong root
    // would show at once.
    TTreeViewItem* Mounted = Folders->AddMountedPartitions();
    TTreeViewItem* Root0 = AddRoot(0, Mounted);
    TTreeViewItem* Root1 = AddRoot(1, Folders->AddMyComputer());
    Folders->FillDriveNodes(Root0);
    Folders->FillDriveNodes(Root1);

    Files->AddDeepAnalyseDir(1, true);
    Files->AddDeepAnalyseDir(0, true);
    Files->AddDeepAnalyseDir(0, true);
    TTreeViewItem* Deep0 = Tree.Find("Mounted Images/drive 0/Deep Analysis");
    TTreeViewItem* Deep1 = Tree.Find("Computer/drive 1/Deep Analysis");
    ASSERT_NE(Deep0, nullptr) << "a second drive's search folder goes under its own root";
    ASSERT_NE(Deep1, nullptr);
    EXPECT_EQ(Tree.Captions(Root0), (std::vector<std::string>{"Deep Analysis"})) << "once per drive";
    EXPECT_EQ(Tree.ImageIndex(Deep0), StandardIcons.DeepAnalyse);
    EXPECT_TRUE(Tree.Node(Deep0)->Bold);
    EXPECT_EQ(Tree.Captions(Deep0), (std::vector<std::string>{"+"}));

    // Opening the folder before the search has found anything must not use up the placeholder, or
    // the node would lose the sign by which the search can be started from it.
    Folders->FillChildren(Deep0);
    EXPECT_EQ(Tree.Captions(Deep0), (std::vector<std::string>{"+"})) << "kept while the search found nothing";
    EXPECT_TRUE(Folders->NodeCanBeAnalysed(Deep0));

    // What the search finds appears under its folder; a file does not.
    TFileInfo Kind = Entry(0, "Pictures", true, DeepAnalyseKindCluster(3));
    Kind.aDeepAnalyse = true;
    const int32_t KindIndex = Files->Add(Kind, cDeepAnalyseCluster, true);
    TFileInfo Found = Entry(0, "f00001.jpg", false, 0);
    Found.aDeepAnalyse = true;
    Files->Add(Found, DeepAnalyseKindCluster(3), true);
    // The new folder is shown as soon as it is added and goes behind the placeholder, which stays
    // while the search goes on. The picture is a file and gets no node.
    EXPECT_EQ(Tree.Captions(Deep0), (std::vector<std::string>{"+", "Pictures"}));
    EXPECT_EQ(Tree.Tag(Tree.Find("Mounted Images/drive 0/Deep Analysis/Pictures")), KindIndex);
    Folders->FillDriveNodes(Root0);
    EXPECT_EQ(Tree.Captions(Root0), (std::vector<std::string>{"Deep Analysis"}))
        << "filling the root shows the search folder once";

    // Clearing the search's results drops its folders and leaves its own folder.
    Files->ClearDeep(0);
    EXPECT_EQ(Tree.Find("Mounted Images/drive 0/Deep Analysis"), Deep0);
    // The placeholder goes together with "Pictures", while the search's own node is still the same
    // item as before. Drive 1 keeps its placeholder, since the clear concerns one drive.
    EXPECT_TRUE(Tree.Captions(Deep0).empty());
    EXPECT_EQ(Tree.Captions(Deep1), (std::vector<std::string>{"+"})) << "the other drive's stays as it was";
    EXPECT_TRUE(Folders->HasDeepFolder(0));
    EXPECT_FALSE(Folders->HasDeepFolder(2));
}

TEST_F(TFoldersTest, ReanalysingKeepsTheRootAndDeletingTheDriveDropsIt)
{
    std::vector<std::string> Cleared;
    Folders->OnBeforeCleared = [&Cleared](int32_t ADrive, bool ARoot) {
        Cleared.push_back(std::to_string(ADrive) + (ARoot ? " with root" : ""));
    };
    int32_t ItemsDeleted = 0;
    Folders->OnBeforeItemDeleted = [&ItemsDeleted](TTreeViewItem*) { ++ItemsDeleted; };
    // Both drives stand in one group, so the nodes of the wrong drive would be easy to take. The
    // cluster 10 is used on both for the same reason.
    TTreeViewItem* Mounted = Folders->AddMountedPartitions();
    TTreeViewItem* Root0 = AddRoot(0, Mounted);
    TTreeViewItem* Root2 = AddRoot(2, Mounted);
    AddFolder(0, "a", 10);
    AddFolder(0, "b", 11, 10);
    AddFolder(2, "kept", 10);
    Folders->FillDriveNodes(Root0);
    Folders->FillDriveNodes(Root2);
    ASSERT_NE(Tree.Find("Mounted Images/drive 0/a/b"), nullptr);

    // The form used before a drive is analysed again: "a" and "b" go from the tree and the list,
    // while the root node stays the same item. Its tag must still lead to the drive's pseudo entry
    // after the list was compacted.
    Files->Clear(0, false);
    EXPECT_EQ(Tree.Find("Mounted Images/drive 0"), Root0);
    EXPECT_TRUE(Tree.Captions(Root0).empty());
    EXPECT_EQ(Files->List[static_cast<size_t>(Tree.Tag(Root0))].FileInfo.strName, "drive 0");
    EXPECT_EQ(Tree.Captions(Tree.Find("Mounted Images/drive 2")), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(Cleared, (std::vector<std::string>{"0"}));
    EXPECT_EQ(ItemsDeleted, 2) << "a and b";

    Drives->Delete(0);
    EXPECT_EQ(Tree.Captions(Mounted), (std::vector<std::string>{"drive 2"}));
    EXPECT_EQ(Cleared, (std::vector<std::string>{"0", "0 with root"}));
    // The model stores drive numbers, so it has to lower those above the deleted drive. The
    // caption remains "drive 2" because it is text and not made from the number.
    EXPECT_EQ(Folders->GetDriveRootItem(1), Root2) << "drive 2 is drive 1 now";
    // The tag of "kept" was written before two compactions. It has to equal the index that the
    // renumbered drive now holds for its only folder.
    EXPECT_EQ(Tree.Tag(Tree.Find("Mounted Images/drive 2/kept")), Drives->GetParentClusters(1, cRootCluster).front());
}

TEST_F(TFoldersTest, StoredFileIndexesFollowTheRemovalOfEntries)
{
    TTreeViewItem* Root = AddRoot(1, Folders->AddMyComputer());
    // The root's pseudo entry has index 0, so the counter equals the index of the entry it adds:
    // "removed" is 12 and "kept" is 20. The files between them are on drive 2 and have no nodes.
    for (int32_t I = 1; I < 26; ++I) {
        if (I == 12)
            AddFolder(1, "removed", 12);
        else if (I == 20)
            AddFolder(1, "kept", 20);
        else
            AddFile(2, "file " + std::to_string(I));
    }
    Folders->FillDriveNodes(Root);
    ASSERT_EQ(Tree.Tag(Tree.Find("Computer/drive 1/kept")), 20);

    // Removes the entries 10 to 14. Index 12 lies inside, so its node goes, 20 becomes 15, and the
    // root's 0 lies before the run and stays.
    Files->DeleteFiles(10, 5);
    EXPECT_EQ(Tree.Tag(Tree.Find("Computer/drive 1/kept")), 15);
    EXPECT_EQ(Tree.Find("Computer/drive 1/removed"), nullptr) << "the node of a removed entry goes with it";
    EXPECT_EQ(Tree.Tag(Root), 0);
    std::vector<int32_t> Ids;
    for (const TFolder& Folder : Folders->List)
        Ids.push_back(Folder.Id);
    EXPECT_EQ(Ids, (std::vector<int32_t>{0, 15}));

    // The found-file list removed entries by itself and tells the model afterwards.
    Files->List.Remove({{2, 3}});
    Folders->FilesDeleted(2, 3);
    EXPECT_EQ(Tree.Tag(Tree.Find("Computer/drive 1/kept")), 12);
    EXPECT_EQ(Files->List[12].FileInfo.strName, "kept");
    Folders->FilesDeleted(0, 0);
    Folders->FilesDeleted(-1, 2);
    EXPECT_EQ(Tree.Tag(Tree.Find("Computer/drive 1/kept")), 12) << "an empty or wrong run changes nothing";
}

// AnalyseNode either runs the analysis itself or leaves it to the progress window, and fills the
// node afterwards. The table asks first for the items that must be refused, while the root still
// has its placeholder.
TEST_F(TFoldersTest, AnalysingANode)
{
    TTreeViewItem* Group = Folders->AddMyComputer();
    TTreeViewItem* Root = AddRoot(1, Group);
    Drives->List[1].FileSystem = fsFAT32;
    int32_t Analyses = 0;
    Drives->ReaderHooks[fsFAT32].AnalyseSystem = [&Analyses](int32_t ADrive) {
        ++Analyses;
        AddFolder(ADrive, "found", 10);
    };
    std::vector<int32_t> Shown;
    bool Showing = false;
    Folders->OnGetIsAnalyseProgressShowing = [&Showing] { return Showing; };
    Folders->OnShowAnalyseProgress = [&Shown](int32_t ADrive) {
        Shown.push_back(ADrive);
        // The window is expected to run the analysis before it returns, because AnalyseNode fills
        // the node right afterwards. A handler that only noted the drive would leave nothing to
        // list.
        General->AnalyseSystem(ADrive);
    };

    struct TCase
    {
        const char* Name;
        std::function<TTreeViewItem*()> Item;
        bool CanShowProgress;
        bool ProgressShowing;
        bool Result;
        int32_t Analyses;
        int32_t Shown;
    };
    // The order matters: the placeholder is looked up when its case runs, and a later case that
    // succeeds removes it. A progress window that is already open refuses the call only when the
    // caller allows a window, so the last row gives true in spite of it.
    const TCase Cases[] = {
        {"a group node", [Group] { return Group; }, false, false, false, 0, 0},
        {"the placeholder", [this, Root] { return Tree.Child(Root, 0); }, false, false, false, 0, 0},
        {"no item", [] { return nullptr; }, true, false, false, 0, 0},
        {"while the progress window is shown", [Root] { return Root; }, true, true, false, 0, 0},
        {"with the progress window", [Root] { return Root; }, true, false, true, 1, 1},
        {"without it", [Root] { return Root; }, false, true, true, 1, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Analyses = 0;
        Shown.clear();
        Showing = Case.ProgressShowing;
        EXPECT_EQ(Folders->AnalyseNode(Case.Item(), Case.CanShowProgress), Case.Result);
        EXPECT_EQ(Analyses, Case.Analyses);
        EXPECT_EQ(Shown.size(), static_cast<size_t>(Case.Shown));
        if (Case.Result) {
            // The last two cases both add "found", yet only one is shown: the results of the
            // earlier run have to be gone before the next one is listed.
            EXPECT_EQ(Tree.Captions(Root), (std::vector<std::string>{"found"})) << "the node is filled";
        }
    }

    // A full partition search collapses the node and takes its placeholder first.
    Files->Clear(1, false);
    // The clear left the root without children. The placeholder makes it a node that waits for its
    // analysis again, and it is then expanded so that there is something to collapse.
    Folders->AddNil(Root);
    Tree.SetExpanded(Root, true);
    PartRecAnalyseInfo.FullAnalyse = true;
    // With FullAnalyse set the work goes to this hook and not to the reader's AnalyseSystem, which
    // is why the folder is named "searched" and not "found".
    General->Hooks.PartRecAnalyseSystem = [](int32_t ADrive) { AddFolder(ADrive, "searched", 10); };
    bool WasFilled = true;
    Tree.OnExpanding = [this, &WasFilled](TTreeViewItem* AItem, bool AExpanded, bool&) {
        // Stays true only if the node is being collapsed while it still has its placeholder. The
        // opposite order would find the placeholder gone and set it to false.
        WasFilled = !AExpanded && Folders->NodeCanBeAnalysed(AItem);
    };
    EXPECT_TRUE(Folders->AnalyseNode(Root, false));
    EXPECT_TRUE(WasFilled) << "collapsed before the placeholder went";
    EXPECT_FALSE(Tree.IsExpanded(Root));
    EXPECT_EQ(Tree.Captions(Root), (std::vector<std::string>{"searched"}));
}

TEST_F(TFoldersTest, CaptionsLanguageAndMovedRoots)
{
    TTreeViewItem* Group = Folders->AddMyComputer();
    TTreeViewItem* Root = AddRoot(1, Group);
    Files->AddLostAndFoundDir(1);
    AddDeletedFolder(1, "Folder 77", 77, cLostAndFoundCluster);
    Files->AddDeepAnalyseDir(1, false);
    // The search's folder stands first, without a placeholder: the next level is listed all the same.
    Folders->FillDriveNodes(Root);

    // The caption is held in two places, the node and the pseudo entry of the drive, and paths are
    // made from the entry. Both have to change together.
    Drives->OnCaptionChanged(1, "Backup");
    EXPECT_EQ(Tree.Text(Root), "Backup");
    EXPECT_EQ(Files->List[static_cast<size_t>(Tree.Tag(Root))].FileInfo.strName, "Backup");

    // After the language tables changed, the special folders take their new names.
    Lang::e_General.Set(17, "Fundbüro");
    Lang::e_General.Set(18, "Tiefenanalyse");
    Lang::e_General.Set(8, "Ordner %s");
    Folders->UpdateLanguage();
    EXPECT_EQ(Tree.Captions(Root), (std::vector<std::string>{"Fundbüro", "Tiefenanalyse"}));
    EXPECT_EQ(Tree.Captions(Tree.Find("Computer/Backup/Fundbüro")), (std::vector<std::string>{"Ordner 77"}));

    // A root that moves to another group keeps its entry and its file.
    const int64_t Tag = Tree.Tag(Root);
    TTreeViewItem* Physical = Folders->AddPhysicalDrives();
    // The root is made anew under the other group with its old tag, so the pseudo entry stays
    // valid. The nodes below it are not carried over: a placeholder stands for them until the
    // drive is opened again.
    TTreeViewItem* Moved = Folders->UpdateParent("Disk 1", 1, StandardIcons.DiskRemovable, Physical);
    ASSERT_NE(Moved, nullptr);
    EXPECT_EQ(Tree.Find("Physical Disks/Disk 1"), Moved);
    EXPECT_EQ(Tree.Tag(Moved), Tag);
    EXPECT_EQ(Tree.ImageIndex(Moved), StandardIcons.DiskRemovable);
    EXPECT_EQ(Tree.Captions(Moved), (std::vector<std::string>{"+"}));
    EXPECT_TRUE(Tree.Captions(Group).empty());
    EXPECT_EQ(Folders->GetDriveRootItem(1), Moved);
    EXPECT_EQ(Folders->UpdateParent("none", 3, 0, Physical), nullptr) << "a drive without a root";
}

TEST_F(TFoldersTest, SubDrivesShowUnderTheDriveThatHoldsThem)
{
    // Both directions are set: the holding drive lists the partition, and the partition is marked
    // as held. GetSubDriveParentNode uses this to give the root of drive 1 for drive 3 and nothing
    // for drive 2.
    Drives->List[1].SubDrives = {3};
    Drives->List[3].IsSubDrive = true;
    TTreeViewItem* Root = AddRoot(1, Folders->AddMyComputer());
    ASSERT_EQ(Folders->GetSubDriveParentNode(3), Root);
    EXPECT_EQ(Folders->GetSubDriveParentNode(2), nullptr);
    TTreeViewItem* Sub = AddRoot(3, Folders->GetSubDriveParentNode(3));
    AddFolder(1, "on the volume", 10);
    AddFolder(3, "on the partition", 10);
    Folders->FillDriveNodes(Root);
    // A root that already has folders is taken as filled. The node of drive 3 is a child too, so
    // it has to be left out of that question, or the folders of drive 1 would not be listed.
    EXPECT_EQ(Tree.Captions(Root), (std::vector<std::string>{"drive 3", "on the volume"}))
        << "the sub-drive's root does not count as a listed folder";
    Folders->FillDriveNodes(Sub);
    EXPECT_EQ(Tree.Captions(Sub), (std::vector<std::string>{"on the partition"}));

    // Takes the nodes of drive 3 as well, since they hang below the root of drive 1. Leaving them
    // in the model would keep entries whose nodes are gone.
    Folders->FolderListCleared(1);
    EXPECT_TRUE(Folders->List.empty());
    EXPECT_TRUE(Tree.Captions(Tree.Find("Computer")).empty());
}

// A folder of this computer, shown as the folder of the drive that holds it: through the mount
// table to the drive of its device, then through the drive's found folders to the real folder.
// The table is a made-up one: the test's folder lies on a file system mounted from an image that
// drive 1 reads.
class TCustomFoldersTest : public TFoldersTest
{
protected:
    void SetUp() override
    {
        TFoldersTest::SetUp();
        // The path is made canonical because the temporary directory may be reached through a
        // symbolic link, and mount points in the table are compared with real paths.
        Folder = std::filesystem::canonical(FTemp.Path()) / "home" / "u";
        std::filesystem::create_directories(Folder / "Docs" / "Sub");
        const std::filesystem::path Image = FTemp.Path() / "volume.img";
        std::ofstream(Image) << "volume";
        Drives->List[1].Drive = std::filesystem::canonical(Image).string();
        struct stat Status
        {};
        // The device number comes from the real directory. A path is matched with a mount by its
        // device, so an invented number would leave the folder without a drive.
        ASSERT_EQ(stat(Folder.c_str(), &Status), 0);
        const std::filesystem::path Table = FTemp.Path() / "mountinfo";
        // One line in the form of the kernel's mountinfo: the mount and its parent, the device,
        // the root inside the file system, the mount point, options, and after the dash the type
        // and source. The mount point is the "home" directory and the source is the image that
        // drive 1 reads.
        std::ofstream(Table) << "29 1 " << major(Status.st_dev) << ":" << minor(Status.st_dev) << " / "
                             << Folder.parent_path().string() << " rw,relatime - ext4 " << Drives->List[1].Drive
                             << " rw\n";
        Drives->SystemPaths.MountInfo = Table.string();
        // What is left of the path below the mount point "home": these are the folders to follow
        // from the root of the file system on the drive.
        Names = {"u", "Docs"};
    }

    // The drive's found folders along the folder's names inside its file system, a sub-folder
    // and a file inside it, and a folder whose name differs in letter case only.
    void AddFoundFolders(int32_t ADrive)
    {
        int64_t Parent = cRootCluster;
        for (size_t I = 0; I < Names.size(); ++I) {
            // The variant in small letters is added before the real folder, with cluster 999. A
            // search that ignored letter case would meet it first and stop at the wrong folder.
            if (I + 1 == Names.size())
                AddFolder(ADrive, LowerCaseAscii(Names[I]), 999, Parent);
            AddFolder(ADrive, Names[I], 100 + static_cast<int64_t>(I), Parent);
            // Each folder becomes the parent of the next: "u" gets cluster 100 and "Docs" 101, and
            // after the loop "Sub" and "a.txt" go below 101.
            Parent = 100 + static_cast<int64_t>(I);
        }
        AddFolder(ADrive, "Sub", 200, Parent);
        AddFile(ADrive, "a.txt", Parent);
    }

    TTempDir FTemp;
    std::filesystem::path Folder;
    std::vector<std::string> Names;
};

TEST_F(TCustomFoldersTest, AFolderOfThisComputerShowsAsTheFolderOfItsDrive)
{
    Drives->List[1].Analysed = aiFull;
    AddFoundFolders(1);
    TTreeViewItem* Root = AddRoot(1, Folders->AddMyComputer());
    TTreeViewItem* Group = Folders->AddCustomFoldersRoot();
    const std::string Path = (Folder / "Docs").string();

    struct TRefused
    {
        const char* Name;
        TTreeViewItem* Group;
        std::string Path;
    };
    // Each refusal returns -1 and leaves nothing behind, as the first accepted folder after the
    // loop gets number 0. The last path exists but lies on a device that the made-up table does
    // not hold.
    const TRefused Refused[] = {
        {"no group", nullptr, Path},
        {"a blank path", Group, "  "},
        {"a path no drive holds", Group, "/proc/self"},
    };
    for (const TRefused& Case : Refused) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(Folders->AddCustomFolder(Case.Group, Case.Path, cftFolder, -1, "", -1), -1);
    }
    ASSERT_EQ(Folders->AddCustomFolder(Group, Path, cftFolder, -1, "", -1), 0);
    // A path that is already known returns the number of its folder, and the new caption is
    // ignored, so "Docs" stays and no second node appears.
    EXPECT_EQ(Folders->AddCustomFolder(Group, Path, cftFolder, -1, "other", -1), 0) << "the same path";
    ASSERT_EQ(Folders->CustomFolders.size(), 1u);
    const TCustomFolder& Custom = Folders->CustomFolders[0];
    EXPECT_EQ(Custom.Caption, "Docs") << "the path's last component";
    EXPECT_EQ(Custom.IconIndex, StandardIcons.FolderNormal);
    ASSERT_NE(Custom.Item, nullptr);
    EXPECT_EQ(Tree.Captions(Group), (std::vector<std::string>{"Docs"}));
    const TFile& Pseudo = Files->List[static_cast<size_t>(Custom.FileIndex)];
    // Two names give 100 + 2 - 1 = 101, the cluster of "Docs". The pseudo entry takes this number
    // over, so the children found for the real folder are listed below it.
    EXPECT_EQ(Pseudo.FileInfo.FirstCluster, 100 + static_cast<int64_t>(Names.size()) - 1)
        << "the real folder's, with the same letter case";
    EXPECT_EQ(Tree.Captions(Custom.Item), (std::vector<std::string>{"Sub"}));
    EXPECT_EQ(Folders->CustomFoldersInDrive(1), 1);
    EXPECT_EQ(Folders->CustomFoldersInDrive(0), 0);
    EXPECT_TRUE(Files->IsCustomFolder(Custom.FileIndex));

    // Its paths: the real folder's path, or its caption.
    TTreeViewItem* Sub = Tree.Child(Custom.Item, 0);
    // With true the path is the one on this computer, to which the names below the folder are
    // added. With false it starts at the caption, as the tree shows it.
    EXPECT_EQ(GetTreeItemPath(Sub, true), Path + "/Sub");
    EXPECT_EQ(GetTreeItemPath(Sub, false), "Docs/Sub");
    EXPECT_EQ(GetFolderPath(&Tree, Custom.FileIndex), Path);

    // Analysing the drive again: the custom folder's old sub-folders go, the new ones come.
    Drives->ReaderHooks[fsFAT32].AnalyseSystem = [this](int32_t ADrive) { AddFoundFolders(ADrive); };
    // The analysis removes the drive's entries and adds them again. The custom folder keeps its
    // node but has to find its real folder anew, and exactly one "Sub" shows that the old children
    // went.
    EXPECT_TRUE(Folders->AnalyseNode(Root, false));
    EXPECT_EQ(Tree.Captions(Folders->CustomFolders[0].Item), (std::vector<std::string>{"Sub"}));
    EXPECT_EQ(Folders->CheckInvariants(), "");
    // The node belongs to no drive root, so the drive to analyse comes from the custom folder's
    // own entry.
    EXPECT_TRUE(Folders->AnalyseNode(Folders->CustomFolders[0].Item, false)) << "from the custom folder's node";
    EXPECT_EQ(Tree.Captions(Folders->CustomFolders[0].Item), (std::vector<std::string>{"Sub"}));

    // When the partition search found the volume's file system again, the folder goes to it, and
    // comes back when that partition goes.
    Drives->List[1].SubDrives = {3};
    // Copying gives drive 3 the same source as drive 1, and three things must be put right: it
    // would otherwise hold itself as a sub-drive, would not be marked as one, and would keep file
    // indexes that belong to drive 1.
    Drives->List[3] = Drives->List[1];
    Drives->List[3].SubDrives.clear();
    Drives->List[3].IsSubDrive = true;
    Drives->List[3].ParentClusters.clear();
    AddFoundFolders(3);
    Folders->FillDriveNodes(Root);
    // Both drives read the same image now. The partition inside the volume is preferred over the
    // volume, and filling the root is what looks the folder up again.
    EXPECT_EQ(Files->List[static_cast<size_t>(Folders->CustomFolders[0].FileIndex)].FileInfo.aDriveNumber, 3);
    EXPECT_EQ(Tree.Captions(Folders->CustomFolders[0].Item), (std::vector<std::string>{"Sub"}));
    Drives->Delete(3);
    EXPECT_EQ(Files->List[static_cast<size_t>(Folders->CustomFolders[0].FileIndex)].FileInfo.aDriveNumber, 1);
    ASSERT_NE(Folders->CustomFolders[0].Item, nullptr);
    // The folder is tied to drive 1 again, but its children came from drive 3 and were removed
    // with it. Listing them anew needs another fill.
    EXPECT_TRUE(Tree.Captions(Folders->CustomFolders[0].Item).empty()) << "the partition's folders went";

    // The drive goes: so does the custom folder's node; the folder stays known.
    Drives->Delete(1);
    // The folder is remembered by its path, so it can be shown again when a drive that holds it
    // appears. Until then it has neither node nor entry, which the nullptr and the -1 stand for.
    EXPECT_EQ(Folders->CustomFolders.size(), 1u);
    EXPECT_EQ(Folders->CustomFolders[0].Item, nullptr);
    EXPECT_EQ(Folders->CustomFolders[0].FileIndex, -1);
    EXPECT_TRUE(Tree.Captions(Group).empty());
}

// The user's special folders: those that exist, under their captions in the interface language.
TEST_F(TCustomFoldersTest, TheUsersOwnFoldersUnderTheirCaptions)
{
    uint32_t User = 0;
    uint32_t Group = 0;
    if (GetInvokingUser(User, Group))
        GTEST_SKIP() << "run through sudo: the user's folders are the invoking user's";
    // Sets an environment variable for as long as the object lives. The destructor puts the old
    // state back also when an assertion leaves the test early, which matters as the environment is
    // shared by the whole process.
    struct TEnvironment
    {
        const char* Name;
        std::string Saved;
        bool Had;
        TEnvironment(const char* AName, const std::string& AValue) : Name(AName)
        {
            const char* Old = std::getenv(AName);
            // Tells a variable that was not set from one that was set to an empty text, because
            // the first has to be unset again and the second restored.
            Had = Old != nullptr;
            Saved = Had ? Old : "";
            setenv(AName, AValue.c_str(), 1);
        }
        ~TEnvironment()
        {
            if (Had)
                setenv(Name, Saved.c_str(), 1);
            else
                unsetenv(Name);
        }
    };
    const TEnvironment Home("HOME", Folder.string());
    const TEnvironment Config("XDG_CONFIG_HOME", (Folder / ".config").string());
    std::filesystem::create_directories(Folder / ".config");
    // Names the desktop and documents folders, with "$HOME" to be replaced by the home directory
    // set above. Music is not mentioned, so it has to be found by its usual name in the home
    // directory.
    std::ofstream(Folder / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n"
                                                            "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
    std::filesystem::create_directories(Folder / "Desk");
    std::filesystem::create_directories(Folder / "Music");

    // An ordinary folder has no fixed caption. AddCustomFolder takes the last part of its path
    // instead.
    EXPECT_EQ(Folders->GetCustomFolderCaption(cftFolder), "");
    TTreeViewItem* Root = Folders->AddCustomFolders();
    ASSERT_NE(Root, nullptr);
    EXPECT_EQ(Tree.Tag(Root), cNodeCustomFolders);
    EXPECT_EQ(Tree.Captions(Root), (std::vector<std::string>{"Desktop", "Documents", "Music"}))
        << "only the folders that exist";
    ASSERT_EQ(Folders->CustomFolders.size(), 3u);
    EXPECT_EQ(Folders->CustomFolders[0].FolderType, cftDesktop);
    EXPECT_EQ(Folders->CustomFolders[0].Path, (Folder / "Desk").string());
    EXPECT_EQ(Folders->CustomFolders[2].FolderType, cftMusic);
    // All three lie below the made-up mount point, so they belong to drive 1 although no folder
    // was found on it yet.
    EXPECT_EQ(Folders->CustomFoldersInDrive(1), 3);

    Lang::e_General.Set(9, "Schreibtisch");
    Lang::e_General.Set(13, "Audio");
    Folders->UpdateLanguage();
    // The nodes are sorted again by their new captions, so the desktop moves from the first place
    // to the last. The list of custom folders keeps its own order, and number 0 is still the
    // desktop.
    EXPECT_EQ(Tree.Captions(Root), (std::vector<std::string>{"Audio", "Documents", "Schreibtisch"}));
    EXPECT_EQ(Files->List[static_cast<size_t>(Folders->CustomFolders[0].FileIndex)].FileInfo.strName, "Schreibtisch");

    // No special folder exists: no group.
    for (const char* Name : {"Desk", "Docs", "Music"})
        std::filesystem::remove_all(Folder / Name);
    const size_t Count = Tree.Count(nullptr);
    EXPECT_EQ(Folders->AddCustomFolders(), nullptr);
    // The group is not made and then taken away again: with no folder to show, the number of
    // top-level items is the same, so no empty group and no separator stays behind.
    EXPECT_EQ(Tree.Count(nullptr), Count);
}

// ---------------------------------------------------------------------------------------------
// Paths of found files and folder-tree items
// ---------------------------------------------------------------------------------------------

class TPathsTest : public TFoldersTest
{
protected:
    void SetUp() override
    {
        TFoldersTest::SetUp();
        Root = AddRoot(1, Folders->AddMyComputer());
        A = AddFolder(1, "a", 10);
        B = AddFolder(1, "b", 11, 10);
        InB = AddFile(1, "f.txt", 11);
        InRoot = AddFile(1, "r.txt");
        // Two folders that name each other as parents, and a file inside one of them.
        AddFolder(1, "p", 40, 41);
        AddFolder(1, "q", 41, 40);
        InLoop = AddFile(1, "z", 40);
        // A folder whose parent is not known.
        AddFolder(1, "u", 50, cPseudoEntryParent);
        InUnknown = AddFile(1, "w", 50);
    }

    TTreeViewItem* Root = nullptr;
    // List indexes of the entries above, used by the tests in place of fixed numbers. They stay
    // valid as long as a test removes nothing from the list.
    int32_t A = -1, B = -1, InB = -1, InRoot = -1, InLoop = -1, InUnknown = -1;
};

TEST_F(TPathsTest, PathsOfFoundFiles)
{
    struct TCase
    {
        const char* Name;
        int32_t File;
        const char* Selected;
        const char* FilePath;
        const char* FolderPath;
    };
    // The first path has no delimiter at its end except for a drive root, "E:/", while the path
    // from the list alone ends in one. The selected node may serve as a short cut but must not
    // change the answer. Folders that parent each other give an empty text, and an unknown parent
    // gives the part that is known.
    const TCase Cases[] = {
        {"in the root, the root selected", InRoot, "Computer/drive 1", "E:/", "E:/"},
        {"in the root, nothing selected", InRoot, "", "E:/", "E:/"},
        {"two levels down, by the walk", InB, "", "E:/a/b", "E:/a/b/"},
        {"two levels down, its folder selected", InB, "Computer/drive 1/a/b", "E:/a/b", "E:/a/b/"},
        {"another folder selected", InB, "Computer/drive 1/a", "E:/a/b", "E:/a/b/"},
        {"folders that parent each other", InLoop, "", "", ""},
        {"below a folder of unknown parent", InUnknown, "", "u", "u/"},
    };
    // Both fills are needed before the nodes named in the table can be selected: the first lists
    // the root and the level below it, the second opens "a".
    Folders->FillDriveNodes(Root);
    Folders->FillNodes(Tree.Find("Computer/drive 1/a"));
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Tree.SetSelected(*Case.Selected ? Tree.Find(Case.Selected) : nullptr);
        const TFile& File = Files->List[static_cast<size_t>(Case.File)];
        EXPECT_EQ(GetFilePath(&Tree, File), Case.FilePath);
        EXPECT_EQ(GetFolderPath(&Tree, Case.File), Case.FilePath);
        EXPECT_EQ(GetFileFolderPath(Case.File), Case.FolderPath);
    }
    EXPECT_EQ(GetFileFolderPath(-1), "");
    EXPECT_EQ(GetFileFolderPath(static_cast<int64_t>(Files->List.size())), "");
}

TEST_F(TPathsTest, PathsWithoutTheTreeAndOfManyFilesAtOnce)
{
    // Nothing shown: the walks go through the found-file list alone.
    Folders->FillDriveNodes(Root);
    // Takes the drive's nodes out of the model and leaves the found-file list as it is, so the two
    // kinds of path can be told apart.
    Folders->DeleteDriveFolders(1, true);
    ASSERT_TRUE(Folders->List.empty());
    EXPECT_EQ(GetFilePath(&Tree, Files->List[static_cast<size_t>(InB)]), "") << "no folder list, no path";
    // Walks from 11 over 10 to the root in the found-file list. The first part is the name of the
    // pseudo entry, "drive 1", and not the letter "E:".
    EXPECT_EQ(GetFileFolderPath(InB), "drive 1/a/b/") << "up to the drive's pseudo folder";

    // Made once for a drive and then asked for many files, so a caller with a long list of files
    // keeps one object.
    const TFileFolderNames Names(1);
    struct TCase
    {
        int32_t File;
        bool Found;
        std::vector<std::string> Names;
    };
    // The names are those of the folders around an entry, without the entry itself: for "b" that
    // is "a" alone. A file in the root has none and still counts as found, so the result has to be
    // read from the return value, not from an empty list.
    const TCase Cases[] = {
        {InB, true, {"a", "b"}}, {B, true, {"a"}}, {InRoot, true, {}}, {InLoop, false, {}}, {InUnknown, false, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.File);
        // Starts with something in the vector, to show that Get replaces what was there even when
        // it returns false.
        std::vector<std::string> Got{"left over"};
        EXPECT_EQ(Names.Get(Case.File, Got), Case.Found);
        EXPECT_EQ(Got, Case.Names);
    }
    std::vector<std::string> Got;
    EXPECT_FALSE(TFileFolderNames(2).Get(InB, Got)) << "a file of another drive";
    EXPECT_FALSE(Names.Get(-3, Got));
}

TEST_F(TPathsTest, NamesAndPathsOfTreeItems)
{
    Drives->List[1].SubDrives = {3};
    Drives->List[3].IsSubDrive = true;
    // The partition's root hangs below the root of drive 1, so its paths have to pass through the
    // name of the drive that holds it.
    TTreeViewItem* Sub = AddRoot(3, Root);
    AddFolder(3, "c", 10);
    const int32_t InC = AddFile(3, "g", 10);
    Folders->FillDriveNodes(Root);

    bool IsFile = false;
    // IsFile is set on each call: true for a node that stands for an entry in the found-file list,
    // false for a group. The name is the drive letter with its colon, although the node shows
    // "drive 1".
    EXPECT_EQ(GetTreeItemName(Root, IsFile, false), "E:");
    EXPECT_TRUE(IsFile);
    EXPECT_EQ(GetTreeItemName(Tree.Find("Computer"), IsFile, false), "Computer");
    EXPECT_FALSE(IsFile);
    EXPECT_EQ(GetTreeItemPath(Root, false), "E:/") << "a drive root keeps its delimiter";
    EXPECT_EQ(GetTreeItemPath(Tree.Find("Computer/drive 1/a/b"), false), "E:/a/b");
    EXPECT_EQ(GetTreeItemPath(Tree.Find("Computer"), false), "Computer");
    EXPECT_EQ(GetTreeItemPath(nullptr, false), "");
    // Drive 3 has no letter and appears with its caption. The part in front of it comes from drive
    // 1, which has one.
    EXPECT_EQ(GetTreeItemPath(Sub, false), "E:/drive 3");
    EXPECT_EQ(GetFilePath(&Tree, Files->List[static_cast<size_t>(InC)]), "E:/drive 3/c")
        << "a sub-drive's path begins with the drive that holds it";

    // A volume without a letter shows its caption.
    Drives->List[1].DriveLetter.clear();
    EXPECT_EQ(GetTreeItemPath(Tree.Find("Computer/drive 1/a"), false), "drive 1/a");
}

TEST_F(TPathsTest, FindingAFileByItsPath)
{
    struct TCase
    {
        const char* Path;
        bool Found;
        // Points at the fixture's index, or at None for a path that must not be found, so the same
        // comparison covers both outcomes.
        int32_t* File;
    };
    int32_t None = -1;
    // The first part of the path stands for the drive and is not compared, since the drive is
    // given by number: "anything/a" finds "a". The rest is matched exactly, so "E:/A/b" fails. A
    // path with nothing behind the first part, or with a delimiter at its end, finds nothing.
    const TCase Cases[] = {
        {"E:/a/b", true, &B},     {"E:/a/b/f.txt", true, &InB}, {"E:/r.txt", true, &InRoot},
        {"anything/a", true, &A}, {"E:/A/b", false, &None},     {"E:/a/c", false, &None},
        {"E:", false, &None},     {"", false, &None},           {"E:/a/", false, &None},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Path);
        // A value that no entry has, to show that a failed search sets the index to -1 and does
        // not leave the caller's old number in place.
        int64_t Index = 99;
        EXPECT_EQ(FindFileByPath(1, Case.Path, Index), Case.Found);
        EXPECT_EQ(Index, *Case.File);
    }
    int64_t Index = 99;
    EXPECT_FALSE(FindFileByPath(7, "E:/a", Index)) << "a drive that does not exist";
    EXPECT_EQ(Index, -1);
    EXPECT_FALSE(FindFileByPath(2, "E:/a", Index)) << "another drive's files";

    // The folder of a custom folder is looked up exactly first and, only without an exact match,
    // without regard to letter case.
    AddFolder(1, "Docs", 60);
    const int32_t Lower = AddFolder(1, "docs", 61);
    const int32_t Upper = AddFolder(1, "PICS", 62);
    // "Docs" was added first and differs only in letter case, so a search that took the first
    // loose match would return it. This form gets the names below the root as a list, without a
    // part for the drive.
    EXPECT_TRUE(FindFileByPath(1, std::vector<std::string>{"docs"}, Index, true));
    EXPECT_EQ(Index, Lower);
    EXPECT_TRUE(FindFileByPath(1, std::vector<std::string>{"pics"}, Index, true));
    EXPECT_EQ(Index, Upper);
    // The last argument allows the loose comparison. Without it "pics" does not match "PICS", and
    // an empty list of names finds nothing even with it.
    EXPECT_FALSE(FindFileByPath(1, std::vector<std::string>{"pics"}, Index, false));
    EXPECT_FALSE(FindFileByPath(1, std::vector<std::string>{}, Index, true));
}

} // namespace
