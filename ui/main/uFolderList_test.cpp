// The folder tree over the engine's folder model, offscreen: where each kind of drive goes, the
// fixed order of the groups, the order of siblings, the natural order against an independent
// sorter, opening an unread node, and paths with names that differ in letter case only.
#include "uFolderList.h"

#include "UiTestSupport.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uEngineServices.h"
#include "uFunctions.h"

#include <QCoreApplication>

#include <cstdio>
#include <memory>
#include <random>

namespace {

// Fills the engine's global drive and file lists by hand, lets a real folder tree build its nodes
// from them, and reads the tree back to check placement, order, navigation and expansion. A drive
// gets its node from DriveAdded. Folders go into the file list first and become nodes when
// FillDriveNodes runs, so a test has to keep that order. A node's tag is the index of its entry in
// the file list, which is how the tests get from a node to its drive number. Requests for an
// analysis are recorded in Analysed instead of being carried out.
class FolderListTest : public TUiTest
{
protected:
    // The services are bound before the tree is made because the tree's constructor takes them.
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        BindEngineServices();
        Tree = std::make_unique<TFolderList>(Services);
        Tree->resize(300, 400);
        // Stands in for the analysis: it notes the file index, the expand flag and the node, and
        // drops the other three flags. Nothing is read from a drive, so a test can count the
        // requests one by one.
        Tree->OnAnalyse = [this](int64_t AFileIndex, bool, bool, bool ACanExpand, TTreeViewItem* AItem, bool) {
            Analysed.push_back({AFileIndex, ACanExpand, AItem});
        };
        Tree->show();
        QCoreApplication::processEvents();
    }
    void TearDown() override
    {
        // An empty text means the model is consistent. The check has to come before the tree is
        // freed, because the model's nodes are items of that tree.
        EXPECT_EQ(Folders->CheckInvariants(), "");
        // The reverse of SetUp: the tree goes while the services it was given are still bound.
        Tree.reset();
        UnbindEngineServices();
        TUiTest::TearDown();
    }

    // Puts a drive of 2048 sectors of 512 bytes (1 MiB) into the drive list. No node appears until
    // the test passes the returned number to DriveAdded.
    static int32_t AddDrive(const std::string& ACaption, TDriveTypes ATypes, TReceivedType AReceived = rtBySystem)
    {
        TDriveInfo Drive;
        Drive.Caption = ACaption;
        Drive.DriveTypes = ATypes;
        Drive.ReceivedType = AReceived;
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = 2048;
        Drives->List.push_back(Drive);
        // A drive's number is its position in the list: the first drive added to an empty list
        // gets 0.
        return static_cast<int32_t>(Drives->List.size()) - 1;
    }
    // AParent is the first cluster of the parent folder, not its index: cRootCluster puts the
    // folder directly below the drive's root, 10 puts it into the folder that starts at cluster
    // 10, and -1 goes with a root folder itself. The result is the new entry's index, usable as a
    // node's tag.
    static int32_t AddFolder(const std::string& AName, int32_t ADrive, int64_t AFirstCluster, int64_t AParent)
    {
        TFileInfo Info;
        Files->ClearInfo(Info, ADrive);
        Info.blnFolder = true;
        Info.FirstCluster = AFirstCluster;
        Info.strName = AName;
        return Files->Add(Info, AParent, true);
    }
    // The drive's node, with the folders below its root read.
    TTreeViewItem* AddReadDrive(const std::string& ACaption)
    {
        // These types place the drive among the mounted images, under cGroupMountedDisks.
        const int32_t Drive = AddDrive(ACaption, {dtVolume, dtMounted});
        bool SelectMyComputer = false;
        int64_t SelectTag = 0;
        Tree->DriveAdded(Drive, true, SelectMyComputer, SelectTag);
        // DriveAdded returns nothing, so the node is fetched from the model. It can be null, which
        // is why the callers assert it before use.
        return Folders->GetRootNode(Drive);
    }
    static QStringList Texts(TTreeViewItem* AParent)
    {
        QStringList Result;
        for (int32_t I = 0; I < AParent->Count(); ++I)
            Result << AParent->CustomItemByIndex(I)->Text();
        return Result;
    }

    // The members stand in the order in which the handler in SetUp fills them with braces. Item
    // points to a node owned by the tree and is good only while that node lives.
    struct TAnalyseCall
    {
        int64_t FileIndex;
        bool CanExpand;
        TTreeViewItem* Item;
    };
    // Freed by TearDown rather than by the fixture's destructor, which would run after the
    // services were unbound.
    std::unique_ptr<TFolderList> Tree;
    std::vector<TAnalyseCall> Analysed;
};

// Runs one drive of each kind through DriveAdded and checks its parent node and both output
// values. The disk is added before the table is run, because the last case needs its node as a
// parent.
TEST_F(FolderListTest, EachKindOfDriveGoesUnderItsGroup)
{
    const int32_t Disk = AddDrive("disk", {dtPhysical});
    // Some rows differ in one property to show which one decides. A physical drive that is also
    // dtRaid goes to the RAID disks, not the physical drives. A plain volume goes to the found
    // partitions when received by rtByMBR, but to the computer's group with rtBySystemAndMBR.
    struct
    {
        const char* Caption;
        TDriveTypes Types;
        TReceivedType Received;
        int64_t Group; // 0: under the disk's own node
        bool SelectsMyComputer;
        bool SelectsItself;
    } const Cases[] = {
        {"raid volume", {dtVolume, dtRaid}, rtBySystem, cGroupRaidVolumes, true, false},
        {"raid member", {dtPhysical, dtRaid}, rtBySystem, cGroupRaidDisks, true, false},
        {"image", {dtVolume, dtMounted}, rtBySystem, cGroupMountedDisks, true, true},
        {"found", {dtVolume, dtFound}, rtBySystem, cGroupFoundPartitions, true, false},
        {"from MBR", {dtVolume}, rtByMBR, cGroupFoundPartitions, true, false},
        {"system volume", {dtVolume}, rtBySystemAndMBR, cGroupMyComputer, true, false},
        {"physical", {dtPhysical}, rtUnknown, cGroupPhysicalDrives, true, false},
        {"partition", {dtVolume}, rtBySystem, 0, false, false},
    };
    bool SelectMyComputer = false;
    int64_t SelectTag = 0;
    Tree->DriveAdded(Disk, true, SelectMyComputer, SelectTag);
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Caption);
        const int32_t Number = AddDrive(Case.Caption, Case.Types, Case.Received);
        // A sub-drive is linked from both sides before it is added: its own flag, and its number
        // in the disk's SubDrives.
        if (Case.Group == 0) {
            Drives->List[static_cast<size_t>(Number)].IsSubDrive = true;
            Drives->List[static_cast<size_t>(Disk)].SubDrives.push_back(Number);
        }
        // Both outputs start with values the case does not expect, the opposite flag and the tag
        // -100, so a call that leaves either one untouched fails the checks below.
        SelectMyComputer = !Case.SelectsMyComputer;
        SelectTag = -100;
        Tree->DriveAdded(Number, true, SelectMyComputer, SelectTag);
        TTreeViewItem* Node = Folders->GetRootNode(Number);
        ASSERT_NE(Node, nullptr);
        ASSERT_NE(Node->ParentItem(), nullptr);
        if (Case.Group == 0)
            EXPECT_EQ(Node->ParentItem(), Folders->GetRootNode(Disk));
        else
            EXPECT_EQ(Node->ParentItem()->Tag(), Case.Group);
        // A group has to stand open after it takes a drive; the disk's own node may stay closed
        // over its partition.
        EXPECT_TRUE(Node->ParentItem()->IsExpanded() || Case.Group == 0);
        EXPECT_EQ(SelectMyComputer, Case.SelectsMyComputer);
        EXPECT_EQ(SelectTag, Case.SelectsItself ? Node->Tag() : 0);
        EXPECT_EQ(Node->Text().toStdString(), Case.Caption);
    }
    // A sub-drive whose drive has no node is not shown.
    const int32_t Orphan = AddDrive("orphan", {dtVolume});
    // Just the flag is set here. No drive lists this one in its SubDrives, so there is no parent
    // to put it under.
    Drives->List[static_cast<size_t>(Orphan)].IsSubDrive = true;
    Tree->DriveAdded(Orphan, true, SelectMyComputer, SelectTag);
    EXPECT_EQ(Folders->GetRootNode(Orphan), nullptr);
}

// The seven groups and their spacers make 14 root items, with the groups at the even positions and
// a spacer tagged -1 after each.
TEST_F(FolderListTest, TheGroupsKeepTheirFixedOrderWithTheirSpacers)
{
    // Every group with its spacer, made in a scrambled order, then shuffled further.
    Folders->AddMountedPartitions();
    Folders->AddPhysicalDrives();
    Folders->AddFoundPartitions();
    Folders->AddMyComputer();
    Folders->AddCustomFoldersRoot();
    Folders->AddRaidVolumes();
    Folders->AddRaidPhysicalDrives();
    TFolderTreeAdapter Adapter(Tree.get());
    // A fixed seed gives the same shuffles on each run, so a failure can be repeated.
    std::mt19937 Random(55);
    for (int32_t Round = 0; Round < 5; ++Round) {
        for (int32_t I = 0; I < 20; ++I) {
            // Pairs of group and spacer move together, as they stand in a tree the model made.
            const int32_t From = static_cast<int32_t>(Random() % 7) * 2;
            // Both nodes are fetched before either moves, since a move shifts the positions of the
            // others.
            TTreeViewItem* Group = Tree->CustomItemByIndex(From);
            TTreeViewItem* Spacer = Tree->CustomItemByIndex(From + 1);
            // The spacer goes first so that the group lands above it. With From at 4, the spacer
            // moves from 5 to 0, which pushes the group from 4 to 5; the group then moves to 0 and
            // the spacer ends at 1. The other order would leave the spacer on top.
            Adapter.Move(Spacer, 0);
            Adapter.Move(Group, 0);
        }
        Tree->SortRoot();
        std::vector<int64_t> Tags;
        for (int32_t I = 0; I < Tree->Count(); ++I)
            Tags.push_back(Tree->CustomItemByIndex(I)->Tag());
        // The numbers are written out rather than taken from cRootOrder, so a change to that order
        // or to the group constants has to be made here too.
        EXPECT_EQ(Tags, (std::vector<int64_t>{-5, -1, -8, -1, -3, -1, -4, -1, -6, -1, -9, -1, -7, -1}));
    }
    // An absent group is skipped.
    Folders->DeleteRootGroupNode(cGroupRaidVolumes);
    Tree->SortRoot();
    // The group's spacer has to go with it: the RAID disks stand at 0, their spacer at 1, and the
    // custom folders move up to 2.
    EXPECT_EQ(Tree->CustomItemByIndex(2)->Tag(), cGroupCustomFolders);
}

TEST_F(FolderListTest, SiblingsPutTheSpecialFoldersFirstAndVolumesByLetter)
{
    const int32_t Drive = AddDrive("disk", {dtVolume});
    // The captions run against the letters: "zeta" gets C and "alpha" gets D, so sorting by
    // caption would give the opposite result. Likewise "vol10" comes before "vol9" in plain text
    // order but after it in natural order.
    const int32_t C = AddDrive("zeta", {dtVolume});
    const int32_t D = AddDrive("alpha", {dtVolume});
    const int32_t NoLetter1 = AddDrive("vol10", {dtVolume});
    const int32_t NoLetter2 = AddDrive("vol9", {dtVolume});
    Drives->List[static_cast<size_t>(C)].DriveLetter = "C";
    Drives->List[static_cast<size_t>(D)].DriveLetter = "D";
    struct TNode
    {
        const char* Name;
        int64_t Tag;
    };
    // The checks below pick nodes by position in this list (0 is "b", 8 is "zeta", 11 is the
    // group), so a new entry belongs at the end. The AddFolder calls run from top to bottom as the
    // list is built, and each result becomes the tag.
    std::vector<TNode> Nodes = {
        {"b", AddFolder("b", Drive, 40, cRootCluster)},
        {"a10", AddFolder("a10", Drive, 41, cRootCluster)},
        {"Lost", AddFolder("Lost", Drive, cLostAndFoundCluster, cRootCluster)},
        {"a9", AddFolder("a9", Drive, 42, cRootCluster)},
        {"Deep", AddFolder("Deep", Drive, cDeepAnalyseCluster, cRootCluster)},
        {"lost 30", AddFolder("lost 30", Drive, 30, cLostAndFoundCluster)},
        {"lost 20", AddFolder("lost 20", Drive, 20, cLostAndFoundCluster)},
        {"vol9", AddFolder("vol9", NoLetter2, cRootCluster, -1)},
        {"zeta", AddFolder("zeta", C, cRootCluster, -1)},
        {"vol10", AddFolder("vol10", NoLetter1, cRootCluster, -1)},
        {"alpha", AddFolder("alpha", D, cRootCluster, -1)},
        {"group", cGroupMyComputer},
    };
    // These nodes are never put into the tree, so they need an owner here. The plain pointers in
    // Items stay good while Owned grows, because the nodes themselves do not move.
    std::vector<std::unique_ptr<TTreeViewItem>> Owned;
    std::vector<TTreeViewItem*> Items;
    for (const TNode& Node : Nodes) {
        Owned.push_back(std::make_unique<TTreeViewItem>(QString::fromUtf8(Node.Name)));
        Owned.back()->SetTag(Node.Tag);
        Items.push_back(Owned.back().get());
    }
    // Takes the list by value, so sorting leaves Items as it was and the positions used below
    // still hold.
    auto Sorted = [&](std::vector<TTreeViewItem*> AItems) {
        std::stable_sort(AItems.begin(), AItems.end(),
                         [&](TTreeViewItem* A, TTreeViewItem* B) { return Tree->CompareNodes(A, B) < 0; });
        QStringList Result;
        for (TTreeViewItem* Item : AItems)
            Result << Item->Text();
        return Result;
    };
    // Folders of one drive.
    EXPECT_EQ(Sorted({Items[0], Items[1], Items[2], Items[3], Items[4]}),
              (QStringList{"Deep", "Lost", "a9", "a10", "b"}));
    // Inside lost and found by first cluster, whatever the names.
    EXPECT_EQ(Sorted({Items[5], Items[6]}), (QStringList{"lost 20", "lost 30"}));
    // Volumes: by letter (C is "zeta", D is "alpha"), then the unlettered ones by caption.
    EXPECT_EQ(Sorted({Items[7], Items[8], Items[9], Items[10]}), (QStringList{"zeta", "alpha", "vol9", "vol10"}));
    // A group node has no file: its caption decides.
    EXPECT_GT(Tree->CompareNodes(Items[11], Items[0]), 0);
    // The volume's letter plays no part against a group: "group" would come after "C", yet it has
    // to come before "zeta".
    EXPECT_LT(Tree->CompareNodes(Items[11], Items[8]), 0);
}

// The keys the sort makes in advance order ASCII names exactly as the natural comparison does.
TEST_F(FolderListTest, NaturalKeysOrderAsTheNaturalComparison)
{
    // The list gathers edge cases: leading zeros, names that are the beginning of others, the
    // empty name, punctuation against letters, and numbers too large for 32 bits (4294967296) and
    // for 64 bits (twenty nines).
    std::vector<std::string> Names = {"file10.txt",  "file9.txt",
                                      "File2.txt",   "file1.txt",
                                      "a-b.txt",     "ab.txt",
                                      "IMG (2).jpg", "IMG (10).jpg",
                                      "x007",        "x7",
                                      "x08",         "Zeta",
                                      "alpha",       "_under",
                                      ".hidden",     "a",
                                      "A",           "a0",
                                      "a00",         "0",
                                      "00",          "",
                                      "a.b",         "a_b",
                                      "a~",          "a1b2",
                                      "a01b2",       "a1b02",
                                      "4294967296",  "99999999999999999999"};
    std::mt19937 Random(7);
    const std::string Alphabet = "ab0123._- (";
    // Adds 300 names of 0 to 7 characters. The small alphabet makes equal names and names with a
    // long common beginning frequent, which is where a key could go wrong.
    for (int32_t I = 0; I < 300; ++I) {
        std::string Name;
        for (uint32_t J = Random() % 8; J > 0; --J)
            Name.push_back(Alphabet[Random() % Alphabet.size()]);
        Names.push_back(Name);
    }
    // The two comparisons may return different magnitudes for the same order, so just the signs
    // are compared.
    auto Sign = [](int32_t AValue) { return AValue < 0 ? -1 : (AValue > 0 ? 1 : 0); };
    // Each name meets each name, itself included, in both directions, so equality and the reversed
    // order are checked as well.
    for (const std::string& A : Names)
        for (const std::string& B : Names)
            ASSERT_EQ(Sign(NaturalKey(A).compare(NaturalKey(B))), Sign(CompareNatural(A, B)))
                << "\"" << A << "\" against \"" << B << "\"";
    EXPECT_TRUE(NaturalKey("Ärger").empty()) << "names with other characters are compared in full";
}

// The order of the tree's sort against natsort's case-insensitive natural order.
TEST_F(FolderListTest, TheNaturalOrderAgreesWithNatsort)
{
    const std::vector<std::string> Names = {
        "file10.txt", "file9.txt", "File2.txt", "file1.txt", "a-b.txt", "ab.txt", "IMG (2).jpg",  "IMG (10).jpg",
        "x007",       "x7",        "x08",       "Zeta",      "alpha",   "_under", "\xC3\x84rger", "aerger"};
    // Each name is written with a line end, so splitting leaves an empty last piece, which [:-1]
    // drops.
    const char* Script = "import sys\n"
                         "from natsort import natsorted, ns\n"
                         "names = sys.stdin.read().split('\\n')[:-1]\n"
                         "print('\\n'.join(natsorted(names, alg=ns.IGNORECASE)))\n";
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char Dir[] = "/tmp/folderlist-XXXXXX";
    ASSERT_NE(mkdtemp(Dir), nullptr);
    const std::string In = std::string(Dir) + "/names", Py = std::string(Dir) + "/sort.py";
    {
        FILE* F = fopen(In.c_str(), "w");
        for (const std::string& Name : Names)
            fprintf(F, "%s\n", Name.c_str());
        fclose(F);
        F = fopen(Py.c_str(), "w");
        fputs(Script, F);
        fclose(F);
    }
    const std::string Command = "/usr/bin/python3 " + Py + " < " + In + " 2>/dev/null";
    std::string Output;
    if (FILE* Pipe = popen(Command.c_str(), "r")) {
        char Buffer[256];
        while (fgets(Buffer, sizeof(Buffer), Pipe))
            Output += Buffer;
        // If Python or natsort is missing, the command ends with an error; clearing the output
        // sends the test to the skip below instead of comparing a partial list.
        if (pclose(Pipe) != 0)
            Output.clear();
    }
    // The files go first because rmdir removes empty folders only, and all of it happens before
    // the test can skip or fail below.
    std::remove(In.c_str());
    std::remove(Py.c_str());
    rmdir(Dir);
    if (Output.empty()) {
        // Where the CI variable is set, a missing natsort is a failure, so the comparison cannot
        // drop out unnoticed there.
        if (std::getenv("CI"))
            FAIL() << "python3-natsort is missing";
        GTEST_SKIP() << "python3-natsort (/usr/bin/python3 natsort) is missing";
    }
    std::vector<std::string> Oracle = SplitLines(Output);
    // Known difference: natsort places "Ärger" among the a's (it folds the accent away), while the
    // natural comparison takes "Ä" as a letter beyond "z". Ties of equal numbers ("x007", "x7")
    // agree here: natsort keeps the input order, ours puts more leading zeros first.
    TTreeViewItem* Root = AddReadDrive("names");
    ASSERT_NE(Root, nullptr);
    // The root node's tag leads to its file entry, and that entry holds the drive number AddFolder
    // needs.
    const int32_t Drive = Files->List[static_cast<size_t>(Root->Tag())].FileInfo.aDriveNumber;
    int64_t Cluster = 100;
    for (const std::string& Name : Names)
        AddFolder(Name, Drive, Cluster++, cRootCluster);
    // AddFolder changed just the file list; this call makes the nodes, and their order in the tree
    // is what gets compared.
    Folders->FillDriveNodes(Root);
    std::vector<std::string> Ours;
    for (int32_t I = 0; I < Root->Count(); ++I)
        Ours.push_back(Root->CustomItemByIndex(I)->Text().toStdString());
    ASSERT_EQ(Ours.size(), Names.size());
    // The accented name has to come last here. It is then taken out of both lists, so that the
    // remaining names can be compared one to one.
    EXPECT_EQ(Ours.back(), "\xC3\x84rger");
    std::erase(Ours, "\xC3\x84rger");
    std::erase(Oracle, "\xC3\x84rger");
    EXPECT_EQ(Ours, Oracle);
}

TEST_F(FolderListTest, AFolderOfManySubfoldersGoesInAtOnceInSiblingOrder)
{
    struct TCase
    {
        const char* Name;
        const char* Extra; // one more name among the generated ones
    };
    // In the first case each name has a natural key. In the second, one name has an empty key and
    // needs the full comparison, and the order must hold across the mixture.
    const TCase Cases[] = {{"plain ASCII names", "zeta 7"}, {"a name of other characters among them", "\xC3\x84rger"}};
    std::mt19937 Random(55);
    int64_t Cluster = 1000;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TTreeViewItem* Root = AddReadDrive(Case.Name);
        ASSERT_NE(Root, nullptr);
        const int32_t Drive = Files->List[static_cast<size_t>(Root->Tag())].FileInfo.aDriveNumber;
        // This number is both the holder's first cluster and the parent given for the 300 folders,
        // which is what puts them inside it.
        const int64_t HolderCluster = Cluster++;
        AddFolder("holder", Drive, HolderCluster, cRootCluster);
        const char* const Words[] = {"IMG_", "img", "Report-", "a-b", "ab", "File", "file"};
        constexpr int32_t cCount = 300;
        // 299 generated names and the extra one make 300. Seven words with 200 numbers give 1400
        // possible names, so duplicates are likely.
        for (int32_t I = 0; I < cCount - 1; ++I)
            AddFolder(std::string(Words[Random() % std::size(Words)]) + std::to_string(Random() % 200), Drive,
                      Cluster++, HolderCluster);
        AddFolder(Case.Extra, Drive, Cluster++, HolderCluster);

        std::vector<int> Inserted;
        // Notes the size of each insertion below the node called "holder" and ignores the rest of
        // the tree. One insertion of 300 rows gives {300}, while adding them singly would give 300
        // entries of 1.
        const auto Connection = QObject::connect(Tree->model(), &QAbstractItemModel::rowsInserted,
                                                 [&](const QModelIndex& AParent, int AFirst, int ALast) {
                                                     if (AParent.isValid() && AParent.data().toString() == "holder")
                                                         Inserted.push_back(ALast - AFirst + 1);
                                                 });
        Folders->FillDriveNodes(Root);
        // The handler refers to the local Inserted, so it has to be cut off before that vector
        // goes out of scope.
        QObject::disconnect(Connection);

        ASSERT_EQ(Root->Count(), 1);
        TTreeViewItem* Holder = Root->CustomItemByIndex(0);
        ASSERT_EQ(Holder->Count(), cCount);
        EXPECT_EQ(Inserted, std::vector<int>{cCount}) << "one insertion of all the sub-folders";
        for (int32_t I = 0; I < cCount; ++I) {
            TTreeViewItem* Child = Holder->CustomItemByIndex(I);
            // Each folder holds one placeholder node, although none of them has sub-folders.
            ASSERT_EQ(Child->Count(), 1);
            EXPECT_EQ(Child->CustomItemByIndex(0)->Tag(), cNodePlaceholder);
            if (I > 0) {
                // Equal neighbours are allowed because of the duplicate names.
                ASSERT_LE(Tree->CompareNodes(Holder->CustomItemByIndex(I - 1), Child), 0)
                    << Holder->CustomItemByIndex(I - 1)->Text().toStdString() << " before "
                    << Child->Text().toStdString();
            }
        }
    }
}

TEST_F(FolderListTest, ExpandingAnUnreadDriveAnalysesInsteadAndAnotherDriveAsksFirst)
{
    TTreeViewItem* First = AddReadDrive("first");
    TTreeViewItem* Second = AddReadDrive("second");
    ASSERT_TRUE(First && Second);
    // Expanding is turned into an analysis just for a node in this state, so the checks below
    // would mean nothing without it.
    ASSERT_TRUE(Folders->NodeCanBeAnalysed(First));
    // Drops whatever was recorded while the drives were added, so the count below belongs to the
    // expansion alone.
    Analysed.clear();
    First->SetExpanded(true);
    EXPECT_FALSE(First->IsExpanded()) << "the expansion itself is refused";
    ASSERT_EQ(Analysed.size(), 1u);
    EXPECT_EQ(Analysed[0].Item, First);
    EXPECT_EQ(Analysed[0].FileIndex, First->Tag());
    EXPECT_TRUE(Analysed[0].CanExpand);

    // An analysis of the first drive runs: opening the second asks, and Cancel keeps it.
    Analysed.clear();
    std::vector<std::pair<int32_t, bool>> Stopped;
    Tree->OnChangeAnalysingStatus = [&](int32_t ADrive, bool AStatus) { Stopped.push_back({ADrive, AStatus}); };
    // No analysis really runs: naming the first drive as current and raising the flag is enough
    // for the tree to treat the second drive as a different one.
    Drives->Current = Files->List[static_cast<size_t>(First->Tag())].FileInfo.aDriveNumber;
    Services.DriveModel->SetIsAnalysing(true);
    {
        // The prepared answer false stands for Cancel. The block ends its life before the next one
        // prepares its own.
        TMessageAnswers Answers({false});
        Second->SetExpanded(true);
        EXPECT_EQ(Answers.Answered(), 1u);
        ASSERT_EQ(Answers.Texts().size(), 1u);
        EXPECT_EQ(Answers.Texts()[0], Lang::Message[2]);
    }
    EXPECT_TRUE(Analysed.empty());
    EXPECT_TRUE(Stopped.empty());
    EXPECT_TRUE(Services.DriveModel->IsAnalysing());
    EXPECT_FALSE(Second->IsExpanded());
    {
        TMessageAnswers Answers({true});
        Second->SetExpanded(true);
        EXPECT_EQ(Answers.Answered(), 1u);
    }
    ASSERT_EQ(Stopped.size(), 1u);
    // The stop is reported for the drive being analysed, Drives->Current, not for the one being
    // opened.
    EXPECT_EQ(Stopped[0], std::make_pair(Drives->Current, false));
    ASSERT_EQ(Analysed.size(), 1u);
    EXPECT_EQ(Analysed[0].Item, Second);
    // The flag was raised by hand, so it is lowered by hand before the shared teardown.
    Services.DriveModel->SetIsAnalysing(false);
}

TEST_F(FolderListTest, PathsPreferTheExactLetterCaseAndAMissingFolderIsReported)
{
    TTreeViewItem* Root = AddReadDrive("disk1");
    ASSERT_NE(Root, nullptr);
    const int32_t Drive = Files->List[static_cast<size_t>(Root->Tag())].FileInfo.aDriveNumber;
    // The two names differ in the case of one letter. "inner" has parent cluster 10, so it lies in
    // "docs" and not in "Docs".
    AddFolder("docs", Drive, 10, cRootCluster);
    AddFolder("Docs", Drive, 11, cRootCluster);
    AddFolder("inner", Drive, 12, 10);
    Folders->FillDriveNodes(Root);
    ASSERT_EQ(Texts(Root), (QStringList{"docs", "Docs"})) << "equal names keep the order they were found in";
    TTreeViewItem* Lower = Root->CustomItemByIndex(0);
    TTreeViewItem* Upper = Root->CustomItemByIndex(1);
    // "disk1/DOCS" matches neither name exactly and takes the first sibling, "docs".
    // "disk1/Docs/inner" gives null: the exact match settles on "Docs", and the search does not go
    // back to "docs", which does hold "inner". A path that fails at its last part gives null
    // rather than the deepest folder reached.
    struct
    {
        const char* Path;
        TTreeViewItem* Expected;
    } const Cases[] = {
        {"disk1/docs", Lower},
        {"disk1/Docs", Upper},
        {"disk1/DOCS", Lower},
        {"DISK1/docs", Lower},
        {"disk1/docs/", Lower},
        {"disk1", Root},
        {"disk1/nope", nullptr},
        {"nodisk/docs", nullptr},
        {"disk1/docs/inner/x", nullptr},
        {"disk1/Docs/inner", nullptr},
        {"", nullptr},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Path);
        EXPECT_EQ(Tree->FindItemByPath(Case.Path), Case.Expected);
    }
    EXPECT_EQ(Tree->FindItemByPath("disk1/docs/inner"), Lower->CustomItemByIndex(0));

    // Navigating selects; a missing folder shows the message with the path as plain text.
    int32_t Changes = 0;
    // Counts the notifications: the successful navigation makes it 1, and the failed one has to
    // leave it there.
    Tree->OnFoldersChange = [&](bool) { ++Changes; };
    Tree->SetNavPath("disk1/docs");
    EXPECT_EQ(Tree->Selected(), Lower);
    EXPECT_EQ(Changes, 1);
    {
        TMessageAnswers Answers({true});
        Tree->SetNavPath("disk1/<b>nope</b>");
        ASSERT_EQ(Answers.Texts().size(), 1u);
        EXPECT_EQ(Answers.Texts()[0], FormatText(Lang::Message[3], {"disk1/<b>nope</b>"}));
    }
    EXPECT_EQ(Tree->Selected(), Lower) << "nothing else is selected";
    EXPECT_EQ(Changes, 1);
}

} // namespace
