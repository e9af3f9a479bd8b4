// The found configurations apart from the widgets: storing reports once per variant with the better
// one kept, the pre-checked set, the list items, and the tree of root entries, also over a FAT
// listing whose folder leads back to itself.
#include "uRaidConfigs.h"

#include "TestSupport.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uRaid.h"
#include "uFunctions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

class TRaidConfigsTest : public TEngineTest
{};

// Describes one report by the values the store looks at. The defaults give a sound RAID 5 that may
// be shown, so a test sets only what it is about.
struct TReport
{
    TRaidType Type = rt5;
    std::vector<int32_t> Members{0, 1, 2, 3};
    int32_t BlockSize = 65536;
    TRaidStatus Status = rsGood;
    int32_t Files = 10;
    double Score = 1;
    bool CanShow = true;
    int32_t UnraidDisk = 0;
    int32_t Volumes = 1;
};

// Builds a report of ARaids RAIDs that differ only in their Unraid disk number, so no two of them
// are the same variant: UnraidDisk 1 with two RAIDs gives disks 1 and 2.
TRaidsFound Found(const TReport& AReport, int32_t ARaids = 1)
{
    TRaidsFound Result;
    for (int32_t R = 0; R < ARaids; ++R) {
        TRaidFound Raid;
        Raid.Info.RaidType = AReport.Type;
        Raid.Info.BlockSize = AReport.BlockSize;
        Raid.Info.Status = AReport.Status;
        Raid.Info.UnraidDiskNumber = AReport.UnraidDisk + R;
        for (int32_t Number : AReport.Members) {
            TRaidDisk Disk;
            Disk.DriveNumber = Number;
            Raid.Info.Disks.push_back(Disk);
        }
        Raid.FilesFound = AReport.Files;
        Raid.Recoverability = AReport.Score;
        Raid.CanShow = AReport.CanShow;
        for (int32_t V = 0; V < AReport.Volumes; ++V) {
            TDriveInfo Volume;
            // A known caption lets a test see whether the lister changed the stored volume.
            Volume.Caption = "Volume " + std::to_string(V);
            Raid.Drives.push_back(Volume);
        }
        Result.push_back(Raid);
    }
    return Result;
}

TEST_F(TRaidConfigsTest, OneVariantPerLevelAndMembersTheBetterOneKept)
{
    using S = TRaidConfigStore;
    // Each case stores First and then Second in a fresh store. BlockSize tells which of the two
    // survived, since the variants to be told apart differ in it.
    struct TCase
    {
        const char* Name;
        TReport First;
        TReport Second;
        S::TStoreResult Result;
        int32_t Stored;
        int32_t BlockSize; // of the first stored configuration afterwards
    };
    TReport Good;
    TReport WrongSize = Good;
    // Worse than Good in files and score but not broken, so the later comparisons of IsBetter have
    // to decide.
    WrongSize.BlockSize = 4096;
    WrongSize.Status = rsRecoverable;
    WrongSize.Files = 2;
    WrongSize.Score = 0.5;
    TReport BrokenSize = WrongSize;
    BrokenSize.Status = rsBroken;
    // More files than the 10 of Good, so this case fails if the file count is asked before the
    // state.
    BrokenSize.Files = 30;
    TReport Unknown = WrongSize;
    // An unknown state has to lose like a broken one, again in spite of 30 files.
    Unknown.Status = rsUnknown;
    Unknown.Files = 30;
    TReport FewerFiles = Good;
    FewerFiles.BlockSize = 32768;
    FewerFiles.Files = 5;
    TReport LowerScore = Good;
    LowerScore.BlockSize = 32768;
    LowerScore.Score = 0.9;
    TReport Same = Good;
    // A full tie with Good apart from the block size: the second report must be dropped and 65536
    // must remain.
    Same.BlockSize = 131072;
    TReport OtherOrder = Good;
    // The same four drives with the first two swapped. Member order is part of the variant, so
    // this is added and not compared for quality.
    OtherOrder.Members = {1, 0, 2, 3};
    TReport OtherLevel = Good;
    OtherLevel.Type = rt6;
    TReport OtherUnraid = Good;
    OtherUnraid.UnraidDisk = 1;
    const TCase Cases[] = {
        {"an equal one of other block size", Good, Same, S::srDropped, 1, 65536},
        // A wrong block size reported first no longer hides the right one.
        {"the right size after a wrong one", WrongSize, Good, S::srReplaced, 1, 65536},
        {"a sound one over a broken one", BrokenSize, Good, S::srReplaced, 1, 65536},
        {"a sound one over an unknown one", Unknown, Good, S::srReplaced, 1, 65536},
        {"never a broken one over a sound one", Good, BrokenSize, S::srDropped, 1, 65536},
        {"fewer files", Good, FewerFiles, S::srDropped, 1, 65536},
        {"more files", FewerFiles, Good, S::srReplaced, 1, 65536},
        {"a lower score", Good, LowerScore, S::srDropped, 1, 65536},
        {"a higher score", LowerScore, Good, S::srReplaced, 1, 65536},
        {"another member order", Good, OtherOrder, S::srAdded, 2, 65536},
        {"another level", Good, OtherLevel, S::srAdded, 2, 65536},
        {"another Unraid disk", Good, OtherUnraid, S::srAdded, 2, 65536},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRaidConfigStore Store;
        int32_t Listed = 0;
        // The lister counts its calls and changes the caption, which shows both how often Store
        // lists and which copy of the volume it passes on.
        const auto List = [&Listed](TDriveInfo& AVolume) {
            ++Listed;
            AVolume.Caption += " (DATA)";
            TFile Entry;
            Entry.ParentCluster = -8;
            Entry.FileInfo.strName = "a.txt";
            return TFileArray{Entry};
        };
        EXPECT_EQ(Store.Store(Found(Case.First), {}, List), S::srAdded);
        EXPECT_EQ(Listed, 1);
        EXPECT_EQ(Store.Store(Found(Case.Second), {}, List), Case.Result);
        // Only what is stored is listed.
        EXPECT_EQ(Listed, Case.Result == S::srDropped ? 1 : 2);
        ASSERT_EQ(Store.Count(), Case.Stored);
        const TRaidConfig& First = Store.Configs()[0];
        EXPECT_EQ(First.Raids[0].Info.BlockSize, Case.BlockSize);
        ASSERT_EQ(First.Files.size(), 1u);
        ASSERT_EQ(First.Files[0].size(), 1u);
        EXPECT_EQ(First.Files[0][0].size(), 1u);
        // The changed caption must be found in the stored copy, also after a replacement, where
        // the second report was listed anew.
        EXPECT_EQ(First.Raids[0].Drives[0].Caption, "Volume 0 (DATA)");
    }
}

TEST_F(TRaidConfigsTest, ReportsOfSeveralRaidsAndGivenFiles)
{
    TRaidConfigStore Store;
    TReport Unraid;
    Unraid.Type = rtUnraid;
    Unraid.Members = {0, 1, 2};
    Unraid.UnraidDisk = 1;
    Unraid.Volumes = 2;
    // Root entries given for the first RAID only: the second is listed.
    TFileTripleArray Files(1);
    // Two volumes with no entries: the files are given although they are empty, so the first RAID
    // must not be listed.
    Files[0].resize(2);
    int32_t Listed = 0;
    const auto List = [&Listed](TDriveInfo&) {
        ++Listed;
        // Three blank entries per volume tell a listed volume from a given one, which stays empty.
        return TFileArray(3);
    };
    EXPECT_EQ(Store.Store(Found(Unraid, 2), Files, List), TRaidConfigStore::srAdded);
    // Two calls, one for each volume of the second RAID.
    EXPECT_EQ(Listed, 2);
    const TRaidConfig& Config = Store.Configs()[0];
    ASSERT_EQ(Config.Files.size(), 2u);
    EXPECT_TRUE(Config.Files[0][0].empty());
    EXPECT_EQ(Config.Files[1][1].size(), 3u);
    // Equal in both RAIDs and no better in the first, so it is dropped.
    EXPECT_EQ(Store.Store(Found(Unraid, 2), {}, List), TRaidConfigStore::srDropped);
    // A report of one RAID is not equal to one of two.
    EXPECT_EQ(Store.Store(Found(Unraid, 1), {}, nullptr), TRaidConfigStore::srAdded);
    // A report without RAIDs is stored once. The second is equal to it and dropped before IsBetter
    // is reached, since there is no first RAID to compare.
    EXPECT_EQ(Store.Store({}, {}, nullptr), TRaidConfigStore::srAdded);
    EXPECT_EQ(Store.Store({}, {}, nullptr), TRaidConfigStore::srDropped);
}

TEST_F(TRaidConfigsTest, PreCheckedSetHiddenVariantsAndItems)
{
    struct TEntry
    {
        TRaidType Type;
        int32_t Files;
        double Score;
        TRaidStatus Status;
        bool CanShow;
    };
    // Every entry has its own level, so none replaces another and the index in the store is the
    // index in this table.
    const TEntry Entries[] = {
        {rt5, 5, 1.0, rsGood, true},    {rt6, 10, 0.5, rsGood, true},        {rt0, 10, 0.9, rsBroken, true},
        {rt10, 10, 0.9, rsGood, false}, {rt1, 10, 0.9, rsRecoverable, true}, {rt4, 3, 0.1, rsUnknown, false},
    };
    TRaidConfigStore Store;
    for (const TEntry& Entry : Entries) {
        TReport Report;
        Report.Type = Entry.Type;
        Report.Files = Entry.Files;
        Report.Score = Entry.Score;
        Report.Status = Entry.Status;
        Report.CanShow = Entry.CanShow;
        ASSERT_EQ(Store.Store(Found(Report), {}, nullptr), TRaidConfigStore::srAdded);
    }
    // The most files, then the best score; broken and hidden ones belong to the set too.
    EXPECT_EQ(Store.GetBestConfigs(), (std::vector<int32_t>{2, 3, 4}));
    // Six configurations less the hidden ones at 3 and 5.
    EXPECT_EQ(Store.CountShownConfigs(), 4);
    EXPECT_TRUE(Store.HasHiddenConfigs());
    EXPECT_FALSE(Store.AllHidden());

    // The text holds the position it was given, so the expected strings check the numbering as
    // well as the RAID passed in.
    const auto Text = [](int32_t APosition, const TRaidFound& ARaid) {
        return std::to_string(APosition) + ":" + Raid->GetType(ARaid.Info.RaidType, false, false);
    };
    struct TItem
    {
        int32_t Config;
        std::string Text;
        bool Checked;
        bool Broken;
    };
    const auto Items = [&](bool AShowAll) {
        std::vector<TItem> Result;
        for (const TRaidConfigItem& Item : Store.ListItems(AShowAll, Text))
            Result.push_back({Item.Config, Item.Text, Item.Checked, Item.Broken});
        return Result;
    };
    const std::vector<TItem> Shown = Items(false);
    // Index 3 is hidden and missing, yet the positions run on without a gap: index 4 is the fourth
    // item. Index 2 is both checked and broken, as the two marks do not depend on each other.
    const std::vector<TItem> ExpectedShown = {{0, "1:RAID 5", false, false},
                                              {1, "2:RAID 6", false, false},
                                              {2, "3:RAID 0", true, true},
                                              {4, "4:RAID 1", true, false}};
    ASSERT_EQ(Shown.size(), ExpectedShown.size());
    for (size_t I = 0; I < Shown.size(); ++I) {
        SCOPED_TRACE(I);
        EXPECT_EQ(Shown[I].Config, ExpectedShown[I].Config);
        EXPECT_EQ(Shown[I].Text, ExpectedShown[I].Text);
        EXPECT_EQ(Shown[I].Checked, ExpectedShown[I].Checked);
        EXPECT_EQ(Shown[I].Broken, ExpectedShown[I].Broken);
    }
    const std::vector<TItem> All = Items(true);
    ASSERT_EQ(All.size(), 6u);
    // With hidden ones included, index 3 moves in at position 4, and its check mark shows that
    // being hidden does not take it out of the best set.
    EXPECT_EQ(All[3].Text, "4:RAID 10");
    EXPECT_TRUE(All[3].Checked);
    EXPECT_TRUE(All[5].Broken) << "an unknown state counts as broken";

    TRaidConfigStore Hidden;
    TReport Report;
    Report.CanShow = false;
    Hidden.Store(Found(Report), {}, nullptr);
    EXPECT_TRUE(Hidden.AllHidden());
    EXPECT_EQ(Hidden.CountShownConfigs(), 0);
    // The configuration is stored all the same; it is left out of the list only because hidden
    // ones were not asked for.
    EXPECT_TRUE(Hidden.ListItems(false, Text).empty());
}

// ---------------------------------------------------------------------------------------------
// Root entries
// ---------------------------------------------------------------------------------------------

TFile Entry(int64_t AParent, int64_t ACluster, const std::string& AName, bool AFolder, int32_t AIcon = -1)
{
    TFile File;
    File.ParentCluster = AParent;
    File.FileInfo.FirstCluster = ACluster;
    File.FileInfo.strName = AName;
    File.FileInfo.blnFolder = AFolder;
    // A given icon wins over the flag, which is how the recycle bin and deleted folders are made.
    // Otherwise the icon follows from AFolder.
    File.FileInfo.IconIndex = AIcon >= 0 ? AIcon : (AFolder ? StandardIcons.FolderNormal : StandardIcons.FileNormal);
    return File;
}

// The tree as indented lines: "name" per entry, "()" for a placeholder.
void Lines(const std::vector<TRootEntryNode>& ANodes, int32_t ADepth, std::vector<std::string>& ALines)
{
    // Each parent comes directly before its children, with two more spaces per level, so one list
    // of strings checks order, nesting and placeholders together.
    for (const TRootEntryNode& Node : ANodes) {
        ALines.push_back(std::string(size_t(ADepth) * 2, ' ') + (Node.Placeholder ? "()" : Node.Name));
        Lines(Node.Children, ADepth + 1, ALines);
    }
}

std::vector<std::string> Lines(const std::vector<TRootEntryNode>& ANodes)
{
    std::vector<std::string> Result;
    Lines(ANodes, 0, Result);
    return Result;
}

TEST_F(TRaidConfigsTest, RootEntriesSortedWithPlaceholders)
{
    // The entries are out of order, and the last one at the root follows the children of cluster
    // 11, so both grouping and sorting have work to do.
    const TFileArray Listing = {
        Entry(-8, 10, "zeta.txt", false),
        Entry(-8, 11, "Beta", true),
        Entry(-8, 12, "alpha.bin", false),
        Entry(-8, 13, "$RECYCLE.BIN", true, StandardIcons.RecycleBin),
        Entry(-8, 14, "gamma", true, StandardIcons.FolderDeleted),
        Entry(11, 20, "inside.txt", false),
        Entry(11, 21, "Deeper", true),
        Entry(-8, 15, "Alpha", true),
    };
    // The four folders come first, the recycle bin and the deleted folder among them by name, then
    // the two files. Below Beta the folder Deeper precedes inside.txt by the same rule. Each
    // folder without entries shows its placeholder.
    EXPECT_EQ(Lines(TRootEntryTree::Build(Listing)),
              (std::vector<std::string>{"$RECYCLE.BIN", "  ()", "Alpha", "  ()", "Beta", "  Deeper", "    ()",
                                        "  inside.txt", "gamma", "  ()", "alpha.bin", "zeta.txt"}));
    // An empty volume: no placeholder, the volume is no folder.
    EXPECT_TRUE(TRootEntryTree::Build({}).empty());
    // The folder wins although its name sorts later. The next two checks have equal kinds, so
    // there the name decides without regard to case.
    EXPECT_LT(TRootEntryTree::Compare("b", StandardIcons.FolderNormal, "A", StandardIcons.FileNormal), 0);
    EXPECT_LT(TRootEntryTree::Compare("a", StandardIcons.FileNormal, "B", StandardIcons.FileNormal), 0);
    EXPECT_EQ(TRootEntryTree::Compare("Same", StandardIcons.FileNormal, "sAME", StandardIcons.FileNormal), 0);
}

TEST_F(TRaidConfigsTest, LoopsAndDepthEnd)
{
    struct TCase
    {
        const char* Name;
        TFileArray Listing;
        std::vector<std::string> Lines;
    };
    // A chain in which each folder holds the next: d0 lies at the root with cluster 100, d1 has
    // parent 100 and cluster 101, and so on up to d99.
    TFileArray Chain;
    for (int64_t Level = 0; Level < 100; ++Level)
        Chain.push_back(Entry(Level == 0 ? -8 : 100 + Level - 1, 100 + Level, "d" + std::to_string(Level), true));
    // In the ring the path is root, 5, 6 when the entry back to 5 turns up. That entry is skipped,
    // but c.txt beside it stays, so b gets no placeholder. In the first and third case the skipped
    // entry was the only one, which leaves the folder with a placeholder.
    const TCase Cases[] = {
        {"a folder that holds itself", {Entry(-8, 5, "self", true), Entry(5, 5, "self again", true)}, {"self", "  ()"}},
        {"two folders in a ring",
         {Entry(-8, 5, "a", true), Entry(5, 6, "b", true), Entry(6, 5, "back to a", true), Entry(6, 7, "c.txt", false)},
         {"a", "  b", "    c.txt"}},
        {"an entry that leads to the root", {Entry(-8, 5, "a", true), Entry(5, -8, "root", true)}, {"a", "  ()"}},
        // Siblings may share a cluster: only the path counts.
        {"cross-linked siblings",
         {Entry(-8, 5, "a", true), Entry(-8, 5, "b", true), Entry(5, 9, "x", false)},
         {"a", "  x", "b", "  x"}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(Lines(TRootEntryTree::Build(Case.Listing)), Case.Lines);
    }
    // A chain of a hundred folders is cut at the depth limit.
    const std::vector<std::string> Deep = Lines(TRootEntryTree::Build(Chain));
    // Depths 0 to 63 give 64 folder names. The call at depth 64 looks up no children and returns
    // the placeholder of d63, which is the extra line and is indented by 64 levels.
    ASSERT_EQ(Deep.size(), size_t(TRootEntryTree::cMaxDepth) + 1);
    EXPECT_EQ(Deep.back(), std::string(size_t(TRootEntryTree::cMaxDepth) * 2, ' ') + "()");
}

// Runs the tree over a listing read from a FAT image instead of entries made by hand. The steps
// before Build make sure that the image and its listing really contain the loop; without them the
// test could pass with nothing to cut.
TEST_F(TRaidConfigsTest, FatFolderPointingBackAtItselfListsOnce)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat-dirloop");
    // sleuthkit sees the loop: inner shows up twice, with the same address, below sub.
    std::string Fls;
    ASSERT_EQ(RunCommand("cat '" + Image.string() + ".fls'", &Fls), 0);
    // The plus signs of an fls listing give the depth, so two of them before d/d mean a directory
    // inside a directory of the root.
    EXPECT_NE(Fls.find("+ d/d"), std::string::npos) << Fls;
    EXPECT_NE(Fls.find("++ d/d"), std::string::npos) << Fls;
    ASSERT_GE(Drives->Mount(Image.string(), false), 0);
    // Stays -1 when no FAT12 volume was mounted, which the check after the loop reports before the
    // value is used as an index.
    int32_t Volume = -1;
    for (int32_t I = 0; I < Drives->Count(); ++I)
        if (Drives->List[static_cast<size_t>(I)].FileSystem == fsFAT12)
            Volume = I;
    ASSERT_GE(Volume, 0);
    TFileArray Listing;
    // The flag is raised just for the GetFiles call and lowered right after it.
    ContinueAnalyse = true;
    General->GetFiles(&Drives->List[static_cast<size_t>(Volume)], Listing, false, nullptr);
    ContinueAnalyse = false;
    // The cluster of sub is found in a loop of its own, because the entry leading back is
    // recognised by that number and may stand anywhere in the listing.
    int64_t Sub = -1;
    bool LeadsBack = false;
    for (const TFile& File : Listing) {
        if (File.ParentCluster == TRootEntryTree::cRootParentCluster && LowerCaseAscii(File.FileInfo.strName) == "sub")
            Sub = File.FileInfo.FirstCluster;
    }
    for (const TFile& File : Listing)
        LeadsBack = LeadsBack || (File.ParentCluster == Sub && File.FileInfo.FirstCluster == Sub);
    // Collects the whole listing as text for the failure message, so a missing sub can be judged
    // from the output.
    std::string Seen;
    for (const TFile& File : Listing)
        Seen += " [" + File.FileInfo.strName + " parent " + std::to_string(File.ParentCluster) + " first " +
                std::to_string(File.FileInfo.FirstCluster) + "]";
    ASSERT_GE(Sub, 0) << "the listing has no sub:" << Seen;
    ASSERT_TRUE(LeadsBack) << "the listing does not hold the entry that leads back";
    std::vector<std::string> Tree = Lines(TRootEntryTree::Build(Listing));
    // The names are compared in lower case, as above for sub, so the case in which the listing
    // gives them does not matter.
    for (std::string& Line : Tree)
        Line = LowerCaseAscii(Line);
    EXPECT_EQ(std::count(Tree.begin(), Tree.end(), "sub"), 1);
    const auto At = std::find(Tree.begin(), Tree.end(), "sub");
    ASSERT_NE(At, Tree.end());
    // Both iterators are checked against the end before the line after sub is read.
    ASSERT_NE(At + 1, Tree.end());
    // A placeholder appears only when nothing is left below a folder, so this line also shows that
    // sub has no other entry.
    EXPECT_EQ(*(At + 1), "  ()") << "inner leads back to sub and is left out";
}

} // namespace
