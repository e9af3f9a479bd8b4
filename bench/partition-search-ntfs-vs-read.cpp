// bench-partition-search-ntfs-vs-read FOLDER: the partition search with the NTFS reader's hooks
// alone over the 2 GiB disk of make-ntfs-search-disk.sh (two volumes of 10,000 files in 100
// folders on old data, the table wiped, the second volume's boot sectors zeroed), against a plain
// loop of 256-sector (128 KiB) pread calls over the same disk, in this process, the disk warm in
// the page cache, alternating, best of three. The figure is the pread time over the search's time
// (higher is better). Every record of the second volume that fls lists must be found with fls's
// number. The search with no reader on (the driver and its pre-filter of each sector's first
// byte) is printed beside it, and the time the search spends beyond that.
#include "PartitionSearchBench.h"
#include "e_uEngine.h"
#include "e_uFiles.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <set>
#include <unistd.h>

using namespace PartitionSearchBench;

namespace {

constexpr const char* cName = "partition-search-ntfs-vs-read";
constexpr int32_t cRuns = 3;
constexpr size_t cBlockBytes = 256 * 512;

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
    // The record numbers listed on the sub-drive of records of no known boot sector (the second
    // volume), which the search opened at the device's start.
    std::set<int64_t> Numbers;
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
    for (const int32_t Sub : Drives->List[static_cast<size_t>(Drive)].SubDrives) {
        if (Drives->List[static_cast<size_t>(Sub)].FileSystem != fsNTFS ||
            Drives->List[static_cast<size_t>(Sub)].DefaultFirstSector != 0)
            continue;
        for (const TFile& F : Files->List) {
            if (F.FileInfo.aDriveNumber == Sub && F.FileInfo.FirstCluster >= 0)
                Result.Numbers.insert(F.FileInfo.FirstCluster);
        }
    }
    PartRecAnalyseInfo = {};
    FreeEngine();
    return Result;
}

// The record numbers of fls's listing of the volume at AStart (the names of the files under it).
bool FlsNumbers(const std::string& AImage, int64_t AStart, std::set<int64_t>& ANumbers)
{
    const std::string Command = "fls -r -p -o " + std::to_string(AStart) + " " + Quote(AImage);
    FILE* Pipe = popen(Command.c_str(), "r");
    if (Pipe == nullptr)
        return false;
    char Line[4096];
    while (std::fgets(Line, sizeof(Line), Pipe) != nullptr) {
        const std::string Text(Line);
        const size_t Space = Text.find(' ');
        if (Space == std::string::npos || Text.find("$OrphanFiles") != std::string::npos)
            continue;
        size_t Digits = Space + 1;
        while (Digits < Text.size() && (Text[Digits] == '*' || Text[Digits] == ' '))
            ++Digits;
        ANumbers.insert(std::atoll(Text.c_str() + Digits));
    }
    return pclose(Pipe) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::string Made = std::string(argv[1]) + "/ntfs-search-big.img";
    if (!std::filesystem::exists(Made + ".zeroed") &&
        (!Run("bash " + Quote(std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/ntfs/make-ntfs-search-disk.sh") + " " +
              Quote(Made) + " 2048 100 100 8000") ||
         !std::filesystem::exists(Made + ".zeroed"))) {
        std::fprintf(stderr, "%s: the benchmark disk could not be made\n", cName);
        return 1;
    }
    int64_t P1 = 0, P1Sectors = 0, P2 = 0, P2Sectors = 0;
    {
        std::ifstream Layout(Made + ".layout");
        Layout >> P1 >> P1Sectors >> P2 >> P2Sectors;
    }
    std::set<int64_t> Expected;
    if (P2 <= 0 || !FlsNumbers(Made, P2, Expected) || Expected.empty()) {
        std::fprintf(stderr, "%s: fls could not list the second volume of %s\n", cName, Made.c_str());
        return 1;
    }
    const std::string Image = Made + ".zeroed";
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
        const TSearchRun Run = Search(Image, {atNTFS});
        if (Read < 0 || Run.Seconds < 0 || Off.Seconds < 0) {
            std::fprintf(stderr, "%s: a read of the disk or the search failed\n", cName);
            return 1;
        }
        if (Round == 0) {
            size_t Missing = 0;
            for (const int64_t Number : Expected)
                Missing += Run.Numbers.count(Number) == 0 ? 1 : 0;
            std::fprintf(stderr, "%s: %zu of fls's %zu records of the second volume found with its number\n", cName,
                         Expected.size() - Missing, Expected.size());
            if (Missing != 0)
                return 1;
            continue;
        }
        BestPread = std::min(BestPread, Read);
        BestSearch = std::min(BestSearch, Run.Seconds);
        BestOff = std::min(BestOff, Off.Seconds);
    }
    close(Descriptor);
    std::printf("partition-search-ntfs-pread: %.3f s (best of %d)\n", BestPread, cRuns);
    std::printf("partition-search-ntfs-readers-off: %.3f s (best of %d)\n", BestOff, cRuns);
    std::printf("partition-search-ntfs-beyond-the-pre-filter: %.3f s\n", std::max(0.0, BestSearch - BestOff));
    std::printf("partition-search-ntfs: %.3f s (best of %d)\n", BestSearch, cRuns);
    std::printf("%s: %.2f ratio (target >= 0.6)\n", cName, BestPread / BestSearch);
    return 0;
}
