// bench-partition-search-hfs-vs-read FOLDER: the partition search with the HFS+ reader's hooks
// alone over 1 GiB of random data holding, at sector 2048, xorriso's volume of 50,000 files in 100
// folders with both volume headers zeroed (so the volume is built from its catalog leaves at the
// end), against a plain loop of 256-sector (128 KiB) pread calls over the same disk, in this
// process, the disk warm in the page cache, alternating, best of three. The figure is the pread
// time over the search's time (higher is better); the search must list all 50,000 files. The
// search with no reader on (what the driver itself costs) is printed beside it, and so are the
// seconds the search spends in the reader's block hook (the scan's detectors) and in its end-of-scan
// build (the volume made from the catalog leaves). With a second argument "once" it runs the HFS+
// search a single time and prints its split, for a profiler (valgrind --tool=callgrind).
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

constexpr const char* cName = "partition-search-hfs-vs-read";
constexpr int32_t cRuns = 3;
constexpr size_t cBlockBytes = 256 * 512;
constexpr int64_t cDiskBytes = 1073741824;
constexpr int64_t cVolumeStart = 2048;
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

// The volume made by make-hfs.sh, written into seeded random data with its headers zeroed.
bool MakeDisk(const std::string& AFolder, std::string& AImage)
{
    AImage = AFolder + "/hfs-search.img";
    if (std::filesystem::exists(AImage))
        return true;
    const std::string Volume = AFolder + "/hfs-50000.img";
    if (!Run("bash " + Quote(std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/hfs/make-hfs.sh") + " " +
             Quote(Volume) + " bench") ||
        !std::filesystem::exists(Volume))
        return false;
    std::ifstream In(Volume, std::ios::binary);
    std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    if (Bytes.size() < 4096 || int64_t(Bytes.size()) > cDiskBytes - cVolumeStart * 512)
        return false;
    std::fill(Bytes.begin() + 1024, Bytes.begin() + 1536, char(0));
    std::fill(Bytes.end() - 1024, Bytes.end() - 512, char(0));
    const std::string Part = AImage + ".part";
    std::ofstream Out(Part, std::ios::binary);
    std::vector<char> Block(1 << 20);
    uint64_t State = 0x48484848;
    for (int64_t Written = 0; Written < cDiskBytes; Written += int64_t(Block.size())) {
        for (size_t I = 0; I < Block.size(); I += 8) {
            State ^= State << 13;
            State ^= State >> 7;
            State ^= State << 17;
            std::memcpy(Block.data() + I, &State, 8);
        }
        Out.write(Block.data(), static_cast<std::streamsize>(Block.size()));
    }
    Out.seekp(cVolumeStart * 512);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    Out.close();
    std::filesystem::rename(Part, AImage);
    return Out.good() || std::filesystem::exists(AImage);
}

struct TSearchRun
{
    double Seconds = -1;
    // Inside the reader's block hook, and inside its end-of-scan build.
    double ScanSeconds = 0;
    double BuildSeconds = 0;
    size_t Volumes = 0;
    size_t Files = 0;
};

// Wraps the HFS+ block hook and end-of-scan hook in timers that add to ARun.
void TimeHooks(TSearchRun& ARun)
{
    TPartRecHooks& Hooks = Drives->PartRecHooks[atHFS];
    if (Hooks.AnalyseSectors)
        Hooks.AnalyseSectors = [Inner = Hooks.AnalyseSectors, &ARun](const TBytes& buf, int32_t ADrive,
                                                                     int64_t ASector) {
            const auto Start = std::chrono::steady_clock::now();
            Inner(buf, ADrive, ASector);
            ARun.ScanSeconds += Seconds(Start);
        };
    if (Hooks.DoAfterAnalyse)
        Hooks.DoAfterAnalyse = [Inner = Hooks.DoAfterAnalyse, &ARun](int32_t ADrive) {
            const auto Start = std::chrono::steady_clock::now();
            Inner(ADrive);
            ARun.BuildSeconds += Seconds(Start);
        };
}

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
    TimeHooks(Result);
    const auto Start = std::chrono::steady_clock::now();
    General->AnalyseSystem(Drive);
    Result.Seconds = Seconds(Start);
    for (const int32_t Sub : Drives->List[static_cast<size_t>(Drive)].SubDrives) {
        if (Drives->List[static_cast<size_t>(Sub)].FileSystem != fsHFS)
            continue;
        ++Result.Volumes;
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
    if (!MakeDisk(argv[1], Image)) {
        std::fprintf(stderr, "%s: the benchmark disk could not be made\n", cName);
        return 1;
    }
    const int Descriptor = open(Image.c_str(), O_RDONLY | O_CLOEXEC);
    if (Descriptor < 0) {
        std::fprintf(stderr, "%s: %s cannot be opened\n", cName, Image.c_str());
        return 1;
    }
    if (argc > 2 && std::string(argv[2]) == "once") {
        close(Descriptor);
        const TSearchRun Run = Search(Image, {atHFS});
        std::printf("%s: %.3f s, block hook %.3f s, build %.3f s, %zu volumes, %zu files\n", cName, Run.Seconds,
                    Run.ScanSeconds, Run.BuildSeconds, Run.Volumes, Run.Files);
        return Run.Volumes == 1 && Run.Files >= cFiles ? 0 : 1;
    }
    std::vector<uint8_t> Buffer(cBlockBytes);
    double BestPread = std::numeric_limits<double>::infinity();
    double BestSearch = BestPread;
    double BestOff = BestPread;
    TSearchRun Best;
    // Round 0 warms the cache.
    for (int32_t Round = 0; Round <= cRuns; ++Round) {
        const double Read = PreadSeconds(Descriptor, Buffer);
        const TSearchRun Off = Search(Image, {});
        const TSearchRun Run = Search(Image, {atHFS});
        if (Read < 0 || Run.Seconds < 0 || Off.Seconds < 0) {
            std::fprintf(stderr, "%s: a read of the disk or the search failed\n", cName);
            return 1;
        }
        if (Round == 0) {
            std::fprintf(stderr, "%s: the search built %zu HFS+ volumes listing %zu files (%zu went in)\n", cName,
                         Run.Volumes, Run.Files, cFiles);
            if (Run.Volumes != 1 || Run.Files < cFiles)
                return 1;
            continue;
        }
        BestPread = std::min(BestPread, Read);
        if (Run.Seconds < BestSearch)
            Best = Run;
        BestSearch = std::min(BestSearch, Run.Seconds);
        BestOff = std::min(BestOff, Off.Seconds);
    }
    close(Descriptor);
    std::printf("partition-search-hfs-pread: %.3f s (best of %d)\n", BestPread, cRuns);
    std::printf("partition-search-hfs-readers-off: %.3f s (best of %d)\n", BestOff, cRuns);
    std::printf("partition-search-hfs: %.3f s (best of %d)\n", BestSearch, cRuns);
    std::printf("partition-search-hfs-block-hook: %.3f s (in the best run)\n", Best.ScanSeconds);
    std::printf("partition-search-hfs-build: %.3f s (in the best run)\n", Best.BuildSeconds);
    const auto MiBPerSecond = [](double ASeconds) { return double(cDiskBytes) / 1048576.0 / ASeconds; };
    std::printf("%s: %.2f ratio (target >= 0.6%s)\n", cName, BestPread / BestSearch,
                SpeedFacts("pread", MiBPerSecond(BestPread), MiBPerSecond(BestSearch)).c_str());
    return 0;
}
