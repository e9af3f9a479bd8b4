// The seeds cut from the fixture images reach what their target is there to reach: a seed that
// no longer holds the structures its reader looks for (an image that changed, a seed table or a
// cut that stopped matching) would leave the fuzzer testing only the first refusal.
#include "FuzzSeeds.h"
#include "FuzzSupport.h"
#include "e_uEngine.h"

#include "TestSupport.h"
#include "e_uGeneral.h"
#include "e_uTypes.h"

#include <algorithm>
#include <map>
#include <set>

namespace {

// What every seed of a target must come to, the first thing its reader has to find: a volume of
// one of these file systems (none: a volume of any kind), a partition from a table, an array, a
// logical volume, or found files.
struct TReach
{
    std::set<TFileSystem> FileSystems;
    bool Volume = true;
    bool Partition = false;
    bool Array = false;
    bool LogicalVolume = false;
    bool Files = false;
};

const std::map<std::string, TReach>& Reaches()
{
    static const std::map<std::string, TReach> Table = {
        {"fat", {{fsFAT12, fsFAT16, fsFAT32}}},
        {"exfat", {{fsExFAT}}},
        {"ntfs", {{fsNTFS}}},
        {"ext", {{fsExt2, fsExt3, fsExt4}}},
        {"xfs", {{fsXFS}}},
        {"hfs", {{fsHFS}}},
        {"apfs", {{fsAPFS}}},
        {"refs", {{fsReFS}}},
        {"ufs", {{fsUFS1, fsUFS2}}},
        {"reiserfs", {{fsReiserFS}}},
        {"btrfs", {{fsBtrfs}}},
        {"partitions", {{}, false, true}},
        // The search finds the volume that lies at sector 2048 without a table.
        {"partition-search", {}},
        {"raid", {{}, false, false, true}},
        {"lvm", {{}, false, false, false, true}},
        {"wss", {{}, false, false, true}},
        {"vmdk", {}},
        {"vdi", {}},
        {"vhd", {}},
        {"vhdx", {}},
        {"hdd", {}},
        {"qcow", {}},
        {"qcow2", {}},
        {"state", {{}, true, false, false, false, true}},
    };
    return Table;
}

// The seeds known not to come to what their target's row says, and why. Each must still fall
// short: one that reaches its reader again leaves this list.
const std::map<std::string, std::string>& Shortfalls()
{
    static const std::map<std::string, std::string> Table = {
        {"partitions/xfs-search", "a disk for the partition search: no table"},
        {"ufs/ufs2-le-5g", "the volume is 5 GiB, the target's file at most 128 MiB: the reader refuses a volume "
                           "larger than its drive"},
        {"raid/xraid", "X-RAID is found by the layout search, not by the detection of a mount"},
        {"partition-search/fat12-tree", "the search finds no volume in the seed"},
        {"partition-search/hfs", "the search finds no volume in the seed"},
        {"partition-search/apfs-tree", "the search finds no volume in the seed"},
        {"partition-search/ufs2-be", "the search finds no volume in the seed"},
        {"partition-search/btrfs-rootdir", "the search finds no volume in the seed"},
    };
    return Table;
}

bool Reaches(const TReach& AWant, const TFuzzOutcome& AOutcome)
{
    const bool Kind = AWant.FileSystems.empty() ||
                      std::any_of(AOutcome.FileSystems.begin(), AOutcome.FileSystems.end(), [&](uint8_t AKind) {
                          return AWant.FileSystems.count(static_cast<TFileSystem>(AKind)) != 0;
                      });
    return Kind && (!AWant.Volume || AOutcome.Volumes >= 1) && (!AWant.Partition || AOutcome.Partitions >= 1) &&
           (!AWant.Array || AOutcome.Arrays >= 1) && (!AWant.LogicalVolume || AOutcome.LogicalVolumes >= 1) &&
           (!AWant.Files || AOutcome.FoundFiles >= 1);
}

std::string Describe(const TFuzzOutcome& AOutcome)
{
    std::string Kinds;
    for (const uint8_t Kind : AOutcome.FileSystems)
        Kinds += (Kinds.empty() ? "" : ",") + std::to_string(Kind);
    return std::to_string(AOutcome.Volumes) + " volumes (file systems " + (Kinds.empty() ? "none" : Kinds) + "), " +
           std::to_string(AOutcome.Partitions) + " partitions, " + std::to_string(AOutcome.LogicalVolumes) +
           " logical volumes, " + std::to_string(AOutcome.Arrays) + " arrays, " + std::to_string(AOutcome.FoundFiles) +
           " files";
}

} // namespace

// Every seed of every target but the decompressors' (whose streams are no fixture's) runs
// through its target, and comes to what the table says.
TEST(FuzzSeedsTest, EverySeedReachesTheReaderOfItsTarget)
{
    std::vector<TFuzzSeed> Missing;
    const std::vector<TFuzzSeed> Seeds = FixtureSeeds(FixtureImageDir(), Missing);
    std::vector<std::string> Skipped;
    for (const TFuzzSeed& Seed : Missing) {
        const TFixtureImage Fixture = FindFixtureImage(Seed.Fixture);
        if (!Fixture.SkipReason.empty())
            Skipped.push_back(Seed.Target + "/" + Seed.Name + ": " + Fixture.SkipReason);
        else
            ADD_FAILURE() << "no seed " << Seed.Target << "/" << Seed.Name << ": the fixture image " << Seed.Fixture
                          << " is not there (a fixture of this test?) " << Fixture.Error;
    }
    std::map<std::string, int> Count;
    for (const TFuzzSeed& Seed : Seeds) {
        SCOPED_TRACE(Seed.Target + "/" + Seed.Name);
        ++Count[Seed.Target];
        const TFuzzTarget* Target = FindFuzzTarget(Seed.Target);
        ASSERT_NE(Target, nullptr);
        const auto Reach = Reaches().find(Seed.Target);
        ASSERT_NE(Reach, Reaches().end()) << "the target is not in this test's table";
        const TFuzzOutcome Outcome = RunFuzzInput(*Target, Seed.Bytes.data(), Seed.Bytes.size());
        const std::string Key = Seed.Target + "/" + Seed.Name;
        const auto Shortfall = Shortfalls().find(Key);
        if (Shortfall == Shortfalls().end()) {
            EXPECT_TRUE(Reaches(Reach->second, Outcome)) << Describe(Outcome);
        } else {
            EXPECT_FALSE(Reaches(Reach->second, Outcome))
                << "reaches its reader now (" << Describe(Outcome) << "): take it off the shortfalls ("
                << Shortfall->second << ")";
        }
    }
    FreeEngine();
    // Every target of the table has seeds (the decompressors' are made apart), and the table
    // knows no target that is gone.
    for (const TFuzzTarget& Target : FuzzTargets()) {
        if (Target.Action == faDecompress)
            continue;
        const bool Absent = std::any_of(Missing.begin(), Missing.end(),
                                        [&](const TFuzzSeed& ASeed) { return ASeed.Target == Target.Name; });
        EXPECT_TRUE(Count[Target.Name] > 0 || Absent) << Target.Name << " gets no seed from the fixture images";
    }
    for (const auto& [Name, Reach] : Reaches())
        EXPECT_NE(FindFuzzTarget(Name), nullptr) << Name;
    if (!Skipped.empty()) {
        std::string Reasons;
        for (const std::string& Line : Skipped)
            Reasons += "\n  " + Line;
        GTEST_SKIP() << "seeds of skipped fixture images not checked:" << Reasons;
    }
}
