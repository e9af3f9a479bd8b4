// bench-find-vs-testdisk FOLDER: the lost-partition search of a sector range (TDrives::Find over
// every sector, every file system) on the 2 GiB disk of three lost partitions, against testdisk's
// search of the same disk, the disk warm in the page cache, alternating, best of three. The figure
// is our time over testdisk's (lower is better).
//
// The peer is `testdisk /log /cmd DISK partition_gpt,analyze,search`: `analyze` runs its quick
// search, which only tests the places a partition table tool would put a partition and skips past
// each volume it finds (a few hundredths of a second, reading almost nothing), and `search` its
// deeper search, which reads the whole disk and tests every sector as Find does (the quick search
// alone is no peer for a search of every sector). The table type is the one the disk had before
// its tables were wiped; testdisk's time with `partition_none` is printed as well.
#include "FsListingBench.h"
#include "PartitionSearchBench.h"
#include "e_uEngine.h"

#include <algorithm>
#include <limits>
#include <sstream>

using namespace PartitionSearchBench;

namespace {

constexpr const char* cName = "find-vs-testdisk";
constexpr int32_t cRuns = 3;

// One Find over the whole disk in a fresh engine: its seconds (-1 when the disk could not be
// mounted) and the found volumes (start, size) by start.
double FindAll(const TDisk& ADisk, std::vector<std::pair<int64_t, int64_t>>& AFound)
{
    AFound.clear();
    const int32_t Drive = MountDisk(ADisk);
    if (Drive < 0)
        return -1;
    const int64_t Sectors = Drives->List[static_cast<size_t>(Drive)].SectorsCount;
    const auto Start = std::chrono::steady_clock::now();
    Drives->Find(Drive, 0, Sectors, {});
    const double Result = Seconds(Start);
    for (const TDriveInfo& Info : Drives->List) {
        if (Info.DriveTypes.Contains(dtFound))
            AFound.emplace_back(Info.FirstSector, Info.SectorsCount);
    }
    std::sort(AFound.begin(), AFound.end());
    FreeEngine();
    return Result;
}

// testdisk's run in AFolder (where it writes testdisk.log): its seconds, -1 when it failed.
double Testdisk(const TDisk& ADisk, const std::string& AFolder, const std::string& ATableType)
{
    std::filesystem::remove(std::filesystem::path(AFolder) / "testdisk.log");
    const TCommandRun Run = RunCommand({"sh", "-c",
                                        "cd " + Quote(AFolder) + " && exec testdisk /log /cmd " + Quote(ADisk.Image) +
                                            " " + ATableType + ",analyze,search"},
                                       "/dev/null", AFolder + "/testdisk.err");
    return Run.Status == 0 ? Run.Seconds : -1;
}

// The volumes of testdisk's quick search in its log (the first table after "interface_write()":
// " N P TYPE START END SIZE [LABEL]" in sectors, for a GPT).
std::vector<std::pair<int64_t, int64_t>> TestdiskVolumes(const std::string& AFolder)
{
    std::vector<std::pair<int64_t, int64_t>> Result;
    std::ifstream Log(std::filesystem::path(AFolder) / "testdisk.log");
    bool Table = false;
    for (std::string Line; std::getline(Log, Line);) {
        if (Line == "interface_write()") {
            if (Table)
                break;
            Table = true;
            continue;
        }
        std::istringstream Fields(Line);
        std::string Number, Kind;
        if (!Table || !(Fields >> Number >> Kind) || Kind != "P")
            continue;
        // The type may be several words: the three numbers before the label (or the end) count.
        std::vector<std::string> Words;
        for (std::string Word; Fields >> Word && Word.front() != '[';)
            Words.push_back(Word);
        if (Words.size() >= 3)
            Result.emplace_back(std::atoll(Words[Words.size() - 3].c_str()), std::atoll(Words.back().c_str()));
    }
    std::sort(Result.begin(), Result.end());
    return Result;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    if (!Run("command -v testdisk >/dev/null 2>&1")) {
        std::fprintf(stderr, "%s: testdisk is missing\n", cName);
        return 1;
    }
    TDisk Disk;
    if (!MakeDisk(cName, argv[1], Disk))
        return 1;
    const std::string Folder = (std::filesystem::path(argv[1]) / "testdisk").string();
    std::filesystem::create_directories(Folder);

    double Ours = std::numeric_limits<double>::infinity(), Theirs = Ours, TheirsNone = Ours;
    // Round 0 warms the cache and checks what both found.
    for (int32_t Round = 0; Round <= cRuns; ++Round) {
        std::vector<std::pair<int64_t, int64_t>> Found;
        const double Find = FindAll(Disk, Found);
        const double Peer = Testdisk(Disk, Folder, "partition_gpt");
        if (Find < 0 || Peer < 0) {
            std::fprintf(stderr, "%s: %s failed\n", cName, Find < 0 ? "mounting the disk" : "testdisk");
            return 1;
        }
        if (Round == 0) {
            const bool OursRight = SameVolumes(cName, Disk, Found, "Find");
            SameVolumes(cName, Disk, TestdiskVolumes(Folder), "testdisk");
            if (!OursRight && Found.empty())
                return 1;
        } else {
            Ours = std::min(Ours, Find);
            Theirs = std::min(Theirs, Peer);
            TheirsNone = std::min(TheirsNone, Testdisk(Disk, Folder, "partition_none"));
        }
    }
    std::printf("find-vs-testdisk-ours: %.3f s (best of %d)\n", Ours, cRuns);
    std::printf("find-vs-testdisk-peer: %.3f s (best of %d, partition_gpt)\n", Theirs, cRuns);
    if (TheirsNone > 0)
        std::printf("find-vs-testdisk-peer-none: %.3f s (printed, best of %d, partition_none)\n", TheirsNone, cRuns);
    std::printf("find-vs-testdisk: %.2f ratio (target < 1.0)\n", Ours / Theirs);
    return 0;
}
