// bench-ddf-scan-vs-pread FOLDER: the DDF scan of one unclaimed 1 GiB image (a DDF member whose
// anchor is wiped) against a plain pread loop over the same 13 windows of 4096 sectors at the
// end of the file, alternating, best of several runs, in the page cache. The ratio is our time
// over the loop's (lower is better).
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uRaidAutodetect.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t cRuns = 15;
constexpr int64_t cWindows = 13;
// One window is 4096 sectors of 512 bytes, 2 MiB, so the 13 windows cover the last 26 MiB of the
// image.
constexpr int64_t cWindowBytes = 4096 * 512;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    // The prefix ends in a dot because the image mounted below is this string with 0.img added:
    // scan.0.img in the given folder.
    const std::string Prefix = (std::filesystem::path(argv[1]) / "scan.").string();
    if (!Run("python3 " + Quote(VELMORA_DDF_MAKER) + " --size-mib 1024 --wipe-anchor " + Quote(Prefix) + " zeros")) {
        std::fprintf(stderr, "the DDF maker failed\n");
        return 1;
    }
    const std::string File = Prefix + "0.img";
    const int64_t Size = static_cast<int64_t>(std::filesystem::file_size(File));
    CreateEngine();
    const int32_t Number = Drives->Mount(File, false);
    if (Number < 0) {
        std::fprintf(stderr, "cannot mount %s\n", File.c_str());
        return 1;
    }
    const auto Scan = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        // A fresh result for each call, so no run starts with what an earlier one found. The time
        // is taken while it is still alive, which keeps its destruction out of the figure.
        TRaidsInfo Found;
        const bool Any = RaidAutodetect->DetectDDF(*Drives, Found, Number);
        const double Time = Seconds(Start);
        return Any ? Time : -1.0;
    };
    std::vector<char> Buffer(static_cast<size_t>(cWindowBytes));
    const auto Loop = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        const int Handle = open(File.c_str(), O_RDONLY | O_CLOEXEC);
        if (Handle < 0)
            return -1.0;
        int64_t Total = 0;
        // The windows go backwards: K = 0 reads the last 2 MiB and K = 12 starts 26 MiB before the
        // end. Opening and closing the file count in the time too.
        for (int64_t K = 0; K < cWindows; ++K)
            Total += pread(Handle, Buffer.data(), Buffer.size(), Size - cWindowBytes * (K + 1));
        close(Handle);
        const double Time = Seconds(Start);
        // A short pread lowers the total and a failed one adds -1, so either makes the sum miss 26
        // MiB and the run count as failed.
        return Total == cWindows * cWindowBytes ? Time : -1.0;
    };
    // One untimed call of each comes first: it shows that both work and brings the pages they read
    // into the page cache before any run counts.
    if (Scan() < 0 || Loop() < 0) {
        std::fprintf(stderr, "the scan found no array, or the loop read short\n");
        return 1;
    }
    double BestOurs = 1e9, BestLoop = 1e9;
    for (int32_t R = 0; R < cRuns; ++R) {
        const double Ours = Scan();
        const double Theirs = Loop();
        if (Ours < 0 || Theirs < 0) {
            std::fprintf(stderr, "a run failed\n");
            return 1;
        }
        BestOurs = std::min(BestOurs, Ours);
        BestLoop = std::min(BestLoop, Theirs);
    }
    FreeEngine();
    std::printf("ddf-scan-ms: %.2f ms (13 windows of 4096 sectors, best of %d)\n", BestOurs * 1000, cRuns);
    std::printf("ddf-scan-pread-loop-ms: %.2f ms\n", BestLoop * 1000);
    std::printf("ddf-scan-vs-pread: %.3f ratio (target <= 1.2)\n", BestOurs / BestLoop);
    return 0;
}
