// The configurations a RAID layout search found, apart from any widget: each report of the search
// with the root entries of its volumes, stored once per level, Unraid disk and member order (a
// better variant of the same taking the place of a worse one), the set that is checked at first,
// the items of the list, and the tree of root entries that the result pages show under a volume.
#pragma once

#include "e_uRaid.h"
#include "e_uTypes.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Files[i][v] holds the root entries of volume v of RAID i of a configuration.
using TFileDoubleArray = std::vector<TFileArray>;
using TFileTripleArray = std::vector<TFileDoubleArray>;

// One configuration: the RAIDs of one report in the order reported (the first stands for the
// configuration) and their root entries; a missing inner entry: that RAID was never listed.
struct TRaidConfig
{
    TRaidsFound Raids;
    TFileTripleArray Files;
};
using TRaidConfigs = std::vector<TRaidConfig>;

// One item of the list of configurations.
struct TRaidConfigItem
{
    int32_t Config = -1; // index in the stored configurations
    std::string Text;
    bool Checked = false;
    bool Broken = false;
};

class TRaidConfigStore
{
public:
    // Lists the root entries of a volume (and may change its caption).
    using TListRootFiles = std::function<TFileArray(TDriveInfo& AVolume)>;

    enum TStoreResult
    {
        srDropped,  // an equal configuration, as good or better, is stored
        srAdded,    // appended
        srReplaced, // took the place of an equal but worse one
    };

    // Two RAIDs are the same variant when level, Unraid disk and members (parent flags and drive
    // numbers, position by position) agree.
    static bool SameFoundRaid(const TRaidFound& AStored, const TRaidFound& ANew);
    // Not broken before broken, then more files found, then a higher score.
    static bool IsBetter(const TRaidFound& ANew, const TRaidFound& AStored);

    // The stored configuration equal to the report, -1 when there is none.
    int32_t FindEqual(const TRaidsFound& ARaids) const;
    // Stores a report. The root entries come from AFiles where it has an entry for a RAID, else
    // every volume of that RAID is listed through AListRootFiles (when given).
    TStoreResult Store(const TRaidsFound& ARaids, const TFileTripleArray& AFiles, const TListRootFiles& AListRootFiles);

    void Clear() { FConfigs.clear(); }
    const TRaidConfigs& Configs() const { return FConfigs; }
    int32_t Count() const { return static_cast<int32_t>(FConfigs.size()); }
    const TRaidConfig* Config(int32_t AIndex) const;

    // The configurations checked at first: those whose first RAID has the highest files count and,
    // among them, the highest score.
    std::vector<int32_t> GetBestConfigs() const;
    // Stored configurations whose first RAID may be shown.
    int32_t CountShownConfigs() const;
    // Some stored configuration's first RAID may not be shown.
    bool HasHiddenConfigs() const;
    // No RAID of any stored configuration may be shown.
    bool AllHidden() const;
    // The list in storing order: configurations without RAIDs are left out, and hidden ones
    // unless AShowAll. AItemText makes an item's text from its 1-based position and its first RAID.
    std::vector<TRaidConfigItem>
    ListItems(bool AShowAll,
              const std::function<std::string(int32_t APosition, const TRaidFound& ARaid)>& AItemText) const;

private:
    TRaidConfigs FConfigs;
};

// One entry below a volume in the result trees: its name and icon, whether it is a folder, and
// its own entries. A folder without entries gets one empty placeholder entry, which never opens.
struct TRootEntryNode
{
    std::string Name;
    int32_t IconIndex = -1;
    bool Folder = false;
    bool Placeholder = false;
    std::vector<TRootEntryNode> Children;
};

class TRootEntryTree
{
public:
    // A listing deeper than this is cut there.
    static constexpr int32_t cMaxDepth = 64;
    // The tree holds at most this many entries; a damaged listing cannot make it grow further.
    static constexpr int64_t cMaxNodes = 200000;
    // The parent cluster of a volume's root entries.
    static constexpr int64_t cRootParentCluster = -8;

    // The entries below a volume, from a listing: the entries whose parent cluster is the root's,
    // then below each the entries whose parent cluster is its first cluster, and so on. An entry
    // that leads back to a cluster already on its path is left out, so a directory loop ends.
    // Entries below one parent are sorted as the trees sort them.
    static std::vector<TRootEntryNode> Build(const TFileArray& AEntries);
    // Folders, deleted folders and the recycle bin before everything else, then by name without
    // regard to case: negative, 0 or positive.
    static int32_t Compare(const std::string& AName1, int32_t AIcon1, const std::string& AName2, int32_t AIcon2);
    static bool IsFolderIcon(int32_t AIcon);
};
