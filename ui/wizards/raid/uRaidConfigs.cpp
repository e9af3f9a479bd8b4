/*
 * Keeps the reports of a RAID layout search, one per variant, and turns a flat listing of root
 * entries into a sorted tree. Store looks for an equal report with FindEqual, lets IsBetter
 * compare the first RAIDs of both, and lists files after that decision, so a dropped report costs
 * no listing. ListItems and GetBestConfigs refer to a configuration by its index in FConfigs,
 * which a replacement leaves unchanged. Build passes the entries to a builder that groups them by
 * parent cluster and descends from the root, with limits on depth and entry count.
 */
#include "uRaidConfigs.h"

#include "e_uGlobals.h"

#include <QString>

#include <algorithm>
#include <map>

bool TRaidConfigStore::SameFoundRaid(const TRaidFound& AStored, const TRaidFound& ANew)
{
    const TRaidInfo& A = AStored.Info;
    const TRaidInfo& B = ANew.Info;
    // The block size is left out on purpose of this test: a variant with 4096 bytes and one with
    // 65536 count as the same, and IsBetter then picks between them.
    if (A.RaidType != B.RaidType || A.UnraidDiskNumber != B.UnraidDiskNumber || A.Disks.size() != B.Disks.size())
        return false;
    for (size_t I = 0; I < A.Disks.size(); ++I) {
        if (A.Disks[I].IsParentDrive != B.Disks[I].IsParentDrive || A.Disks[I].DriveNumber != B.Disks[I].DriveNumber)
            return false;
    }
    return true;
}

bool TRaidConfigStore::IsBetter(const TRaidFound& ANew, const TRaidFound& AStored)
{
    // Without the global Raid object both sides count as broken, so files and score alone decide.
    const bool NewBroken = Raid == nullptr || Raid->IsRaidBroken(ANew.Info);
    const bool StoredBroken = Raid == nullptr || Raid->IsRaidBroken(AStored.Info);
    // The state outweighs the numbers: a broken variant with 30 files loses to a sound one with
    // 10.
    if (NewBroken != StoredBroken)
        return !NewBroken;
    if (ANew.FilesFound != AStored.FilesFound)
        return ANew.FilesFound > AStored.FilesFound;
    // Strictly greater, so on a full tie the variant stored first stays.
    return ANew.Recoverability > AStored.Recoverability;
}

// RAIDs are compared position by position, so the same RAIDs in another order form another
// configuration. Two reports without RAIDs are equal, because the inner loop never runs and Same
// stays true.
int32_t TRaidConfigStore::FindEqual(const TRaidsFound& ARaids) const
{
    for (size_t I = 0; I < FConfigs.size(); ++I) {
        const TRaidsFound& Stored = FConfigs[I].Raids;
        if (Stored.size() != ARaids.size())
            continue;
        bool Same = true;
        for (size_t J = 0; J < Stored.size() && Same; ++J)
            Same = SameFoundRaid(Stored[J], ARaids[J]);
        if (Same)
            return static_cast<int32_t>(I);
    }
    return -1;
}

TRaidConfigStore::TStoreResult TRaidConfigStore::Store(const TRaidsFound& ARaids, const TFileTripleArray& AFiles,
                                                       const TListRootFiles& AListRootFiles)
{
    const int32_t Equal = FindEqual(ARaids);
    if (Equal >= 0) {
        const TRaidsFound& Stored = FConfigs[static_cast<size_t>(Equal)].Raids;
        // A report without RAIDs is never better than another one.
        if (ARaids.empty() || Stored.empty() || !IsBetter(ARaids.front(), Stored.front()))
            return srDropped;
    }
    TRaidConfig Config;
    // The report is copied first because AListRootFiles gets its volumes by non-const reference; a
    // changed caption lands in the stored copy, not in the caller's report.
    Config.Raids = ARaids;
    Config.Files.resize(Config.Raids.size());
    for (size_t I = 0; I < Config.Raids.size(); ++I) {
        // An entry in AFiles counts even when it is empty. With two RAIDs and one entry, RAID 0
        // takes that entry and RAID 1 goes on to be listed.
        if (I < AFiles.size()) {
            Config.Files[I] = AFiles[I];
            continue;
        }
        if (!AListRootFiles)
            continue;
        for (TDriveInfo& Volume : Config.Raids[I].Drives)
            Config.Files[I].push_back(AListRootFiles(Volume));
    }
    if (Equal >= 0) {
        // The whole configuration is exchanged, with its later RAIDs and their files, although
        // only the first RAIDs were compared. Its index stays the same.
        FConfigs[static_cast<size_t>(Equal)] = std::move(Config);
        return srReplaced;
    }
    FConfigs.push_back(std::move(Config));
    return srAdded;
}

const TRaidConfig* TRaidConfigStore::Config(int32_t AIndex) const
{
    if (AIndex < 0 || AIndex >= Count())
        return nullptr;
    // The pointer leads into the vector, so a Store that appends or a Clear can make it invalid.
    return &FConfigs[static_cast<size_t>(AIndex)];
}

std::vector<int32_t> TRaidConfigStore::GetBestConfigs() const
{
    int32_t BestFiles = 0;
    for (const TRaidConfig& Config : FConfigs) {
        if (!Config.Raids.empty())
            BestFiles = std::max(BestFiles, Config.Raids.front().FilesFound);
    }
    // The score needs a pass of its own because it counts only among those with the most files: 5
    // files at 1.0 lose to 10 files at 0.9.
    double BestScore = 0;
    for (const TRaidConfig& Config : FConfigs) {
        if (!Config.Raids.empty() && Config.Raids.front().FilesFound == BestFiles)
            BestScore = std::max(BestScore, Config.Raids.front().Recoverability);
    }
    std::vector<int32_t> Result;
    for (size_t I = 0; I < FConfigs.size(); ++I) {
        const TRaidsFound& Raids = FConfigs[I].Raids;
        // Comparing doubles with == works here because BestScore is taken over without arithmetic.
        // Neither CanShow nor the state is asked, so hidden and broken configurations can be in
        // the result.
        if (!Raids.empty() && Raids.front().FilesFound == BestFiles && Raids.front().Recoverability == BestScore)
            Result.push_back(static_cast<int32_t>(I));
    }
    return Result;
}

int32_t TRaidConfigStore::CountShownConfigs() const
{
    return static_cast<int32_t>(std::count_if(FConfigs.begin(), FConfigs.end(), [](const TRaidConfig& AConfig) {
        return !AConfig.Raids.empty() && AConfig.Raids.front().CanShow;
    }));
}

bool TRaidConfigStore::HasHiddenConfigs() const
{
    return std::any_of(FConfigs.begin(), FConfigs.end(), [](const TRaidConfig& AConfig) {
        return !AConfig.Raids.empty() && !AConfig.Raids.front().CanShow;
    });
}

bool TRaidConfigStore::AllHidden() const
{
    // Looks at every RAID, not just the first as CountShownConfigs does. An empty store gives
    // true.
    for (const TRaidConfig& Config : FConfigs) {
        for (const TRaidFound& Found : Config.Raids) {
            if (Found.CanShow)
                return false;
        }
    }
    return true;
}

std::vector<TRaidConfigItem> TRaidConfigStore::ListItems(
    bool AShowAll, const std::function<std::string(int32_t APosition, const TRaidFound& ARaid)>& AItemText) const
{
    const std::vector<int32_t> Best = GetBestConfigs();
    std::vector<TRaidConfigItem> Items;
    for (size_t I = 0; I < FConfigs.size(); ++I) {
        const TRaidsFound& Raids = FConfigs[I].Raids;
        if (Raids.empty() || (!Raids.front().CanShow && !AShowAll))
            continue;
        TRaidConfigItem Item;
        Item.Config = static_cast<int32_t>(I);
        // The position counts listed items while Item.Config is the storage index: if index 3 is
        // hidden, index 4 still gets position 4.
        Item.Text = AItemText ? AItemText(static_cast<int32_t>(Items.size()) + 1, Raids.front()) : std::string();
        Item.Checked = std::find(Best.begin(), Best.end(), Item.Config) != Best.end();
        Item.Broken = Raid == nullptr || Raid->IsRaidBroken(Raids.front().Info);
        Items.push_back(std::move(Item));
    }
    return Items;
}

// ---------------------------------------------------------------------------------------------
// Root entries
// ---------------------------------------------------------------------------------------------

namespace {

// Groups the listing once by parent cluster, so Fill finds the children of a cluster without
// searching all entries again. It keeps a reference to the listing, which must outlive the
// builder.
class TRootEntryBuilder
{
public:
    explicit TRootEntryBuilder(const TFileArray& AEntries) : FEntries(AEntries)
    {
        for (size_t I = 0; I < AEntries.size(); ++I)
            FByParent[AEntries[I].ParentCluster].push_back(I);
    }

    std::vector<TRootEntryNode> Fill(int64_t ACluster, bool AFolder, int32_t ADepth)
    {
        std::vector<TRootEntryNode> Result;
        const auto Found = FByParent.find(ACluster);
        // At the depth limit the children are not looked up, but a folder still gets its
        // placeholder below and looks like an empty one.
        if (Found != FByParent.end() && ADepth < TRootEntryTree::cMaxDepth) {
            for (size_t Index : Found->second) {
                // The count runs over the whole tree, not per folder. Once it is reached, the
                // levels still open are sorted and returned with what they have; placeholders are
                // not counted.
                if (FNodes >= TRootEntryTree::cMaxNodes)
                    break;
                const TFileInfo& Info = FEntries[Index].FileInfo;
                // An entry that leads back to a cluster on its own path would open that folder
                // again below itself, without end.
                if (std::find(FPath.begin(), FPath.end(), Info.FirstCluster) != FPath.end())
                    continue;
                ++FNodes;
                TRootEntryNode Node;
                Node.Name = Info.strName;
                Node.IconIndex = Info.IconIndex;
                Node.Folder = Info.blnFolder;
                // The cluster is on the path only while its own children are filled. Without the
                // pop, a sibling with the same first cluster would be taken for a loop.
                FPath.push_back(Info.FirstCluster);
                Node.Children = Fill(Info.FirstCluster, Info.blnFolder, ADepth + 1);
                FPath.pop_back();
                Result.push_back(std::move(Node));
            }
        }
        // A stable sort keeps entries that compare equal, such as names differing only in case, in
        // listing order.
        std::stable_sort(Result.begin(), Result.end(), [](const TRootEntryNode& A, const TRootEntryNode& B) {
            return TRootEntryTree::Compare(A.Name, A.IconIndex, B.Name, B.IconIndex) < 0;
        });
        if (Result.empty() && AFolder) {
            TRootEntryNode Placeholder;
            Placeholder.Placeholder = true;
            Result.push_back(std::move(Placeholder));
        }
        return Result;
    }

    // Starting with the root's cluster makes an entry that leads back to the root count as a loop
    // too.
    std::vector<int64_t> FPath{TRootEntryTree::cRootParentCluster};

private:
    const TFileArray& FEntries;
    std::map<int64_t, std::vector<size_t>> FByParent;
    int64_t FNodes = 0;
};

} // namespace

std::vector<TRootEntryNode> TRootEntryTree::Build(const TFileArray& AEntries)
{
    try {
        TRootEntryBuilder Builder(AEntries);
        // The volume itself is not a folder: an empty root gets no placeholder.
        return Builder.Fill(cRootParentCluster, false, 0);
    } catch (...) {
        return {};
    }
}

bool TRootEntryTree::IsFolderIcon(int32_t AIcon)
{
    // The icon decides here, not the folder flag, so a folder with some other icon is sorted among
    // the files.
    return AIcon == StandardIcons.FolderNormal || AIcon == StandardIcons.FolderDeleted ||
           AIcon == StandardIcons.RecycleBin;
}

int32_t TRootEntryTree::Compare(const std::string& AName1, int32_t AIcon1, const std::string& AName2, int32_t AIcon2)
{
    const bool Folder1 = IsFolderIcon(AIcon1);
    const bool Folder2 = IsFolderIcon(AIcon2);
    if (Folder1 != Folder2)
        return Folder1 ? -1 : 1;
    return QString::compare(QString::fromStdString(AName1), QString::fromStdString(AName2), Qt::CaseInsensitive);
}
