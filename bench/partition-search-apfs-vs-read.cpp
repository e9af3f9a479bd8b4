// bench-partition-search-apfs-vs-read FOLDER: the partition search with the APFS reader's hooks
// alone over the 2 GiB disk of the partition-search benchmarks (make-partsearch-image.sh) with
// make-apfs.sh's container of 50,000 files in 100 folders written in at sector 2048 (its non-zero
// blocks only, over the old data) and its container superblocks (blocks 0 and 2) zeroed, so that
// the container is placed from its anchors; against a plain loop of 256-sector (128 KiB) pread
// calls over the same disk, in this process, the disk warm in the page cache, alternating, best of
// three. The figure is the pread time over the search's time (higher is better); the search must
// list all 50,000 files. The share of the search's time spent on the sectors that pass the first
// test (type words and signature) is printed beside it.
#include "PartitionSearchBench.h"
#include "e_uAPFS.h"
#include "e_uEngine.h"
#include "e_uFiles.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

using namespace PartitionSearchBench;

namespace {

constexpr const char* cName = "partition-search-apfs-vs-read";
constexpr int32_t cRuns = 3;
constexpr size_t cBlockBytes = 256 * 512;
constexpr int64_t cContainerStart = 2048;
constexpr size_t cFiles = 50000;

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

bool MakeApfsDisk(const std::string& AFolder, std::string& AImage)
{
    AImage = AFolder + "/apfs-search.img";
    if (std::filesystem::exists(AImage))
        return true;
    TDisk Disk;
    if (!MakeDisk(cName, AFolder, Disk))
        return false;
    const std::string Container = AFolder + "/apfs-50000.img";
    const std::string Part = AImage + ".part";
    const std::string Maker = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/apfs/make-apfs.sh";
    if (!Run("bash " + Quote(Maker) + " " + Quote(Container) + " big") || !std::filesystem::exists(Container))
        return false;
    // The container's superblock and its checkpoint copy go; the rest is written block by block,
    // leaving the old data where the container holds zeros.
    return Run("cp " + Quote(Disk.Image) + " " + Quote(Part) + " && dd if=/dev/zero of=" + Quote(Container) +
               " bs=4096 seek=0 count=1 conv=notrunc status=none && dd if=/dev/zero of=" + Quote(Container) +
               " bs=4096 seek=2 count=1 conv=notrunc status=none && dd if=" + Quote(Container) + " of=" + Quote(Part) +
               " bs=4096 seek=" + std::to_string(cContainerStart / 8) + " conv=notrunc,sparse status=none && mv " +
               Quote(Part) + " " + Quote(AImage));
}

struct TSearchRun
{
    double Seconds = -1;
    double ObjectSeconds = 0;
    size_t Containers = 0;
    size_t Files = 0;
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
    Result.ObjectSeconds = APFS != nullptr ? APFS->PartRecObjectSeconds() : 0;
    for (const int32_t Sub : Drives->List[static_cast<size_t>(Drive)].SubDrives) {
        if (Drives->List[static_cast<size_t>(Sub)].FileSystem != fsAPFS)
            continue;
        ++Result.Containers;
        Result.Files +=
            static_cast<size_t>(std::count_if(Files->List.begin(), Files->List.end(), [Sub](const TFile& F) {
                return F.FileInfo.aDriveNumber == Sub && !F.FileInfo.blnFolder && F.ParentCluster != cPseudoEntryParent;
            }));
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
    if (!MakeApfsDisk(argv[1], Image)) {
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
    double Share = 0;
    size_t Found = 0;
    // Round 0 warms the cache.
    for (int32_t Round = 0; Round <= cRuns; ++Round) {
        const double Read = PreadSeconds(Descriptor, Buffer);
        const TSearchRun Run = Search(Image, {atAPFS});
        if (Read < 0 || Run.Seconds < 0) {
            std::fprintf(stderr, "%s: a read of the disk or the search failed\n", cName);
            return 1;
        }
        if (Round == 0) {
            std::fprintf(stderr, "%s: the search made %zu APFS containers listing %zu files (%zu went in)\n", cName,
                         Run.Containers, Run.Files, cFiles);
            if (Run.Containers != 1 || Run.Files < cFiles)
                return 1;
            continue;
        }
        BestPread = std::min(BestPread, Read);
        if (Run.Seconds < BestSearch) {
            BestSearch = Run.Seconds;
            Found = Run.Files;
            Share = Run.Seconds > 0 ? Run.ObjectSeconds / Run.Seconds : 0;
        }
    }
    close(Descriptor);
    std::printf("partition-search-apfs-pread: %.3f s (best of %d)\n", BestPread, cRuns);
    std::printf("partition-search-apfs: %.3f s (best of %d)\n", BestSearch, cRuns);
    std::printf("partition-search-apfs-files: %zu files (target >= %zu)\n", Found, cFiles);
    std::printf("partition-search-apfs-past-first-test: %.2f share of the search's time\n", Share);
    std::printf("%s: %.2f ratio (target >= 0.5)\n", cName, BestPread / BestSearch);
    return 0;
}
