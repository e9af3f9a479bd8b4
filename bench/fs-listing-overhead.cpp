// bench-fs-listing-overhead FOLDER: what fs-listing adds to an analysis. A stand-in volume of
// 1,000,000 files in 1,000 folders is analysed by fs-listing (warm cache, best of three runs);
// the time and the peak memory of making the listing from the found-file list (paths, sort,
// lines) are set against the time of the analysis that filled it, measured in the same runs.
#include "FsListingBench.h"

#include <cstdio>
#include <regex>
#include <string>

namespace {

constexpr int cFolders = 1000;
constexpr int cFilesPerFolder = 1000;
constexpr int cRuns = 3;

struct TStats
{
    double Files = 0;
    double AnalysisSeconds = 0;
    double ListingSeconds = 0;
    double ListingPeakBytes = 0;
};

bool ParseStats(const std::string& AErrors, TStats& AStats)
{
    static const std::regex cLine("fs-listing stats: files=(\\d+) analysis-seconds=([\\d.]+) listing-seconds=([\\d.]+) "
                                  "listing-peak-bytes=(-?\\d+)");
    std::smatch Match;
    if (!std::regex_search(AErrors, Match, cLine))
        return false;
    AStats.Files = std::stod(Match[1]);
    AStats.AnalysisSeconds = std::stod(Match[2]);
    AStats.ListingSeconds = std::stod(Match[3]);
    AStats.ListingPeakBytes = std::stod(Match[4]);
    return AStats.Files > 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::string Folder = argv[1];
    const std::string Image = Folder + "/standin-1m.img";
    const std::string Errors = Folder + "/errors.txt";
    const TCommandRun Made =
        RunCommand({"python3", VELMORA_SOURCE_DIR "/tests/fixtures/standin/mkfs-stand-in", "--generate",
                    std::to_string(cFolders), std::to_string(cFilesPerFolder), Image},
                   "/dev/null", Errors);
    if (Made.Status != 0) {
        std::fprintf(stderr, "mkfs-stand-in failed: %s\n", Made.Errors.c_str());
        return 1;
    }
    const std::vector<std::string> Listing = {VELMORA_FS_LISTING, "--stand-in", "--stats", Image};
    TStats Best;
    Best.AnalysisSeconds = Best.ListingSeconds = Best.ListingPeakBytes = 1e300;
    // The first run warms the page cache.
    for (int Run = 0; Run <= cRuns; ++Run) {
        const TCommandRun Listed = RunCommand(Listing, Folder + "/standin-1m.listing", Errors);
        TStats Stats;
        if (Listed.Status != 0 || !ParseStats(Listed.Errors, Stats)) {
            std::fprintf(stderr, "fs-listing failed (status %d): %s\n", Listed.Status, Listed.Errors.c_str());
            return 1;
        }
        if (Run == 0)
            continue;
        Best.Files = Stats.Files;
        Best.AnalysisSeconds = std::min(Best.AnalysisSeconds, Stats.AnalysisSeconds);
        Best.ListingSeconds = std::min(Best.ListingSeconds, Stats.ListingSeconds);
        Best.ListingPeakBytes = std::min(Best.ListingPeakBytes, Stats.ListingPeakBytes);
    }
    std::printf("fs-listing-overhead-analysis: %.3f s (%.0f found files, best of %d)\n", Best.AnalysisSeconds,
                Best.Files, cRuns);
    std::printf("fs-listing-overhead-listing: %.3f s (best of %d)\n", Best.ListingSeconds, cRuns);
    std::printf("fs-listing-bytes-per-file: %.1f bytes (target < 100)\n", Best.ListingPeakBytes / Best.Files);
    std::printf("fs-listing-overhead: %.2f ratio (target <= 0.5)\n", Best.ListingSeconds / Best.AnalysisSeconds);
    return 0;
}
