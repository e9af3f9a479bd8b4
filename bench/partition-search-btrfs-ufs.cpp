// bench-partition-search-btrfs-ufs FOLDER: the partition search with the Btrfs and UFS readers'
// hooks over a 2 GiB disk of random bytes holding a Btrfs volume and a UFS2 volume of 10,000
// files each (make-partsearch-btrfs-ufs.sh), against a plain loop of 256-sector (128 KiB) pread
// calls over the same disk, in this process, the disk warm in the page cache, alternating, best
// of three. The figures are the pread time over the search's time (higher is better), with both
// hooks on (the search must find both volumes and list their files) and with both off (what the
// driver itself costs).
#include "PartitionSearchBench.h"
#include "e_uEngine.h"
#include "e_uFiles.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

using namespace PartitionSearchBench;

namespace {

constexpr const char* cName = "partition-search-btrfs-ufs";
constexpr int32_t cRuns = 3;
constexpr size_t cBlockBytes = 256 * 512;
constexpr size_t cFiles = 10000;

double PreadSeconds(int ADescriptor, std::vector<uint8_t>& ABuffer)
{
    const auto Start = std::chrono::steady_clock::now();
    for (off_t Offset = 0;;) {
        const ssize_t Got = pread(ADescriptor, ABuffer.data(), ABuffer.size(), Offset);
        if (Got < 0)
            return -1;
        if (Got == 0)
            break;
        Offset += Got;
    }
    return Seconds(Start);
}

bool MakeDisk(const std::string& AFolder, std::string& AImage)
{
    AImage = AFolder + "/btrfs-ufs-search.img";
    if (std::filesystem::exists(AImage))
        return true;
    return Run("bash " + Quote(std::string(VELMORA_SOURCE_DIR) + "/bench/make-partsearch-btrfs-ufs.sh") + " " +
               Quote(AImage)) &&
           std::filesystem::exists(AImage);
}

struct TSearchRun
{
    double Seconds = -1;
    size_t BtrfsFiles = 0;
    size_t UFSFiles = 0;
};

TSearchRun Search(const std::string& AImage, TPartRecAnalyseTypes ATypes)
{
    TSearchRun Result;
    CreateEngine();
    OnAnalyseStateChanged = [](int32_t, bool AStarted) { ContinueAnalyse = AStarted; };
    const int32_t Drive = Drives->Mount(AImage, false);
    if (Drive < 0) {
        FreeEngine();
        return Result;
    }
    PartRecAnalyseInfo.FullAnalyse = true;
    PartRecAnalyseInfo.AnalyseTypes = ATypes;
    const auto Start = std::chrono::steady_clock::now();
    General->AnalyseSystem(Drive);
    Result.Seconds = Seconds(Start);
    std::vector<int32_t> Volumes = Drives->List[static_cast<size_t>(Drive)].SubDrives;
    if (Volumes.empty())
        Volumes.push_back(Drive);
    for (const int32_t Sub : Volumes) {
        const TFileSystem System = Drives->List[static_cast<size_t>(Sub)].FileSystem;
        const size_t Count =
            static_cast<size_t>(std::count_if(Files->List.begin(), Files->List.end(), [Sub](const TFile& F) {
                return F.FileInfo.aDriveNumber == Sub && !F.FileInfo.blnFolder && F.ParentCluster != cPseudoEntryParent;
            }));
        if (System == fsBtrfs)
            Result.BtrfsFiles += Count;
        else if (System == fsUFS2)
            Result.UFSFiles += Count;
    }
    PartRecAnalyseInfo = {};
    FreeEngine();
    return Result;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    std::string Image;
    if (!MakeDisk(argv[1], Image)) {
        std::fprintf(stderr, "%s: the benchmark disk could not be made\n", cName);
        return 1;
    }
    const int Descriptor = open(Image.c_str(), O_RDONLY | O_CLOEXEC);
    if (Descriptor < 0) {
        std::fprintf(stderr, "%s: %s cannot be opened\n", cName, Image.c_str());
        return 1;
    }
    std::vector<uint8_t> Buffer(cBlockBytes);
    double BestPread = std::numeric_limits<double>::infinity();
    double BestSearch = BestPread;
    double BestOff = BestPread;
    // Round 0 warms the cache.
    for (int32_t Round = 0; Round <= cRuns; ++Round) {
        const double Read = PreadSeconds(Descriptor, Buffer);
        const TSearchRun Off = Search(Image, {});
        const TSearchRun Run = Search(Image, {atBtrfs, atUFS});
        if (Read < 0 || Run.Seconds < 0 || Off.Seconds < 0) {
            std::fprintf(stderr, "%s: a read of the disk or the search failed\n", cName);
            return 1;
        }
        if (Round == 0) {
            std::fprintf(stderr, "%s: the search listed %zu Btrfs and %zu UFS files (%zu went into each)\n", cName,
                         Run.BtrfsFiles, Run.UFSFiles, cFiles);
            if (Run.BtrfsFiles < cFiles || Run.UFSFiles < cFiles)
                return 1;
            continue;
        }
        BestPread = std::min(BestPread, Read);
        BestSearch = std::min(BestSearch, Run.Seconds);
        BestOff = std::min(BestOff, Off.Seconds);
    }
    close(Descriptor);
    std::printf("partition-search-btrfs-ufs-pread: %.3f s (best of %d)\n", BestPread, cRuns);
    std::printf("partition-search-btrfs-ufs-off: %.3f s (best of %d)\n", BestOff, cRuns);
    std::printf("partition-search-btrfs-ufs: %.3f s (best of %d)\n", BestSearch, cRuns);
    std::printf("partition-search-btrfs-ufs-off-vs-read: %.2f ratio (target >= 1.0)\n", BestPread / BestOff);
    std::printf("partition-search-btrfs-ufs-vs-read: %.2f ratio (target >= 0.6)\n", BestPread / BestSearch);
    return 0;
}
