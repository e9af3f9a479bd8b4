// bench-partition-search-vs-read FOLDER: the full partition search of a 2 GiB disk of three lost
// partitions (FAT32, exFAT, ext4 of 10,000 files each over random data) against a plain loop of
// 256-sector (128 KiB) pread calls over the same disk, in this process, the disk warm in the page
// cache, alternating, best of three. Figures, each the pread time over the search's time (higher
// is better):
//   - the search with no reader and no signature search on: what the driver itself costs;
//   - the search with the FAT, exFAT and ext readers on, which also lists the found volumes.
// Then the disk's pages are evicted before each run, and the search's cold time with and without
// its read-ahead is printed (the device's speed on a shared machine is too noisy for a target).
#include "PartitionSearchBench.h"
#include "e_uEngine.h"
#include "e_uFiles.h"

#include <algorithm>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>

using namespace PartitionSearchBench;

namespace {

constexpr const char* cName = "partition-search-vs-read";
constexpr int32_t cRuns = 3;
constexpr size_t cBlockBytes = 256 * 512;

// Seconds for reading the whole image in 128 KiB preads; -1 when a read fails.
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

struct TSearchRun
{
    double Seconds = -1;
    // The found sub-drives (start, size) by start, and the entries found on each.
    std::vector<std::pair<int64_t, int64_t>> Found;
    std::vector<size_t> Files;
};

// One full partition search of the disk in a fresh engine.
TSearchRun Search(const TDisk& ADisk, TPartRecAnalyseTypes ATypes, bool AReadAhead)
{
    TSearchRun Result;
    const int32_t Drive = MountDisk(ADisk);
    if (Drive < 0)
        return Result;
    General->PartRecReadAhead = AReadAhead;
    PartRecAnalyseInfo.FullAnalyse = true;
    PartRecAnalyseInfo.AnalyseTypes = ATypes;
    const auto Start = std::chrono::steady_clock::now();
    General->AnalyseSystem(Drive);
    Result.Seconds = Seconds(Start);
    std::vector<std::pair<std::pair<int64_t, int64_t>, int32_t>> Subs;
    for (const int32_t Sub : Drives->List[static_cast<size_t>(Drive)].SubDrives) {
        const TDriveInfo& Info = Drives->List[static_cast<size_t>(Sub)];
        Subs.push_back({{Info.FirstSector, Info.SectorsCount}, Sub});
    }
    std::sort(Subs.begin(), Subs.end());
    for (const auto& [Place, Sub] : Subs) {
        Result.Found.push_back(Place);
        Result.Files.push_back(
            static_cast<size_t>(std::count_if(Files->List.begin(), Files->List.end(), [Sub](const TFile& AFile) {
                return AFile.FileInfo.aDriveNumber == Sub && AFile.ParentCluster != cPseudoEntryParent;
            })));
    }
    PartRecAnalyseInfo = {};
    FreeEngine();
    return Result;
}

// Drops the image's pages from the page cache; the share of them still resident afterwards.
double Evict(int ADescriptor, size_t ABytes)
{
    fsync(ADescriptor);
    posix_fadvise(ADescriptor, 0, 0, POSIX_FADV_DONTNEED);
    void* Map = mmap(nullptr, ABytes, PROT_READ, MAP_SHARED, ADescriptor, 0);
    if (Map == MAP_FAILED)
        return 0;
    const size_t Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> Resident((ABytes + Page - 1) / Page);
    size_t Count = 0;
    if (mincore(Map, ABytes, Resident.data()) == 0)
        Count =
            static_cast<size_t>(std::count_if(Resident.begin(), Resident.end(), [](unsigned char C) { return C & 1; }));
    munmap(Map, ABytes);
    return Resident.empty() ? 0 : double(Count) / double(Resident.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    TDisk Disk;
    if (!MakeDisk(cName, argv[1], Disk))
        return 1;
    const int Descriptor = open(Disk.Image.c_str(), O_RDONLY | O_CLOEXEC);
    if (Descriptor < 0) {
        std::fprintf(stderr, "%s: %s cannot be opened\n", cName, Disk.Image.c_str());
        return 1;
    }
    const size_t ImageBytes = static_cast<size_t>(std::filesystem::file_size(Disk.Image));
    std::vector<uint8_t> Buffer(cBlockBytes);
    const TPartRecAnalyseTypes Readers = {atFAT, atExFAT, atExtX};

    double BestPread = std::numeric_limits<double>::infinity();
    double BestOff = BestPread, BestOn = BestPread;
    TSearchRun Last;
    // Round 0 warms the cache.
    for (int32_t Round = 0; Round <= cRuns; ++Round) {
        const double Read = PreadSeconds(Descriptor, Buffer);
        const TSearchRun Off = Search(Disk, {}, true);
        const TSearchRun On = Search(Disk, Readers, true);
        if (Read < 0 || Off.Seconds < 0 || On.Seconds < 0) {
            std::fprintf(stderr, "%s: a read of the disk or a search failed\n", cName);
            return 1;
        }
        if (!Off.Found.empty()) {
            std::fprintf(stderr, "%s: the search with no reader on found %zu volumes\n", cName, Off.Found.size());
            return 1;
        }
        // A miss is shown; a search that found nothing cannot be measured.
        if (Round == 0 && !SameVolumes(cName, Disk, On.Found, "the search") && On.Found.empty())
            return 1;
        if (Round > 0) {
            BestPread = std::min(BestPread, Read);
            BestOff = std::min(BestOff, Off.Seconds);
            BestOn = std::min(BestOn, On.Seconds);
        }
        Last = On;
    }
    for (size_t I = 0; I < Last.Found.size(); ++I)
        std::fprintf(stderr, "%s: the search listed %zu files and folders on the volume at %lld (%zu went in)\n", cName,
                     Last.Files[I], static_cast<long long>(Last.Found[I].first), cEntriesPerVolume);
    std::printf("partition-search-pread: %.3f s (best of %d)\n", BestPread, cRuns);
    std::printf("partition-search-readers-off: %.3f s (best of %d)\n", BestOff, cRuns);
    std::printf("partition-search-readers-on: %.3f s (best of %d)\n", BestOn, cRuns);

    // Cold runs, alternating with and without the read-ahead.
    double ColdOn = std::numeric_limits<double>::infinity(), ColdOff = ColdOn, ColdRead = ColdOn;
    double Left = 0;
    for (int32_t Round = 0; Round < cRuns; ++Round) {
        Left = std::max(Left, Evict(Descriptor, ImageBytes));
        const double Read = PreadSeconds(Descriptor, Buffer);
        Left = std::max(Left, Evict(Descriptor, ImageBytes));
        const double On = Search(Disk, Readers, true).Seconds;
        Left = std::max(Left, Evict(Descriptor, ImageBytes));
        const double Off = Search(Disk, Readers, false).Seconds;
        if (Read < 0 || On < 0 || Off < 0) {
            std::fprintf(stderr, "%s: a cold read of the disk or a cold search failed\n", cName);
            return 1;
        }
        ColdRead = std::min(ColdRead, Read);
        ColdOn = std::min(ColdOn, On);
        ColdOff = std::min(ColdOff, Off);
    }
    close(Descriptor);
    if (Left > 0.05)
        std::fprintf(stderr,
                     "%s: %.0f%% of the disk stayed in the page cache after eviction: the cold figures are warm\n",
                     cName, Left * 100);
    std::printf("partition-search-cold-pread: %.3f s (printed, best of %d)\n", ColdRead, cRuns);
    std::printf("partition-search-cold-read-ahead: %.3f s (printed, best of %d)\n", ColdOn, cRuns);
    std::printf("partition-search-cold-no-read-ahead: %.3f s (printed, best of %d)\n", ColdOff, cRuns);
    // The disk's MiB over each time: the plain read's speed and the search's.
    const auto MiBPerSecond = [ImageBytes](double ASeconds) { return double(ImageBytes) / 1048576.0 / ASeconds; };
    std::printf("partition-search-vs-read-readers-off: %.2f ratio (target >= 0.9%s)\n", BestPread / BestOff,
                SpeedFacts("pread", MiBPerSecond(BestPread), MiBPerSecond(BestOff)).c_str());
    std::printf("partition-search-vs-read: %.2f ratio (target >= 0.6%s)\n", BestPread / BestOn,
                SpeedFacts("pread", MiBPerSecond(BestPread), MiBPerSecond(BestOn)).c_str());
    return 0;
}
