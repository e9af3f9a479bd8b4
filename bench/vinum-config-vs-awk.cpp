// bench-vinum-config-vs-awk FOLDER: the GEOM Vinum configuration parser over a configuration of
// 1015 sectors (a plex line and 5,000 sd lines as geom_vinum writes them) against
// `awk '{print $1, $2}'` over the same text (a process, as gawk is run), alternating, best of 20.
// The ratio is our time over awk's (lower is better).
#include "BenchSupport.h"
#include "e_uRaidAutodetect.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr int32_t cRuns = 20;
constexpr int32_t cSubDisks = 5000;
// The size of the buffer given to the parser: 1015 * 512 = 519,680 bytes.
constexpr int64_t cSectors = 1015;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    if (!Run("command -v awk >/dev/null 2>&1")) {
        std::fprintf(stderr, "awk is missing\n");
        return 1;
    }
    std::string Text = "volume v state up\nplex name v.p0 state up org concat vol v\n";
    // Subdisk 17 is named v.p0.s17, lies on drive d1 (17 % 16) and has plexoffset 34816000s. The
    // product is taken in 64 bits because the last offset, 4999 * 2048000, does not fit 32.
    for (int32_t I = 0; I < cSubDisks; ++I)
        Text += "sd name v.p0.s" + std::to_string(I) + " drive d" + std::to_string(I % 16) +
                " len 2048000s driveoffset 265s state up plex v.p0 plexoffset " + std::to_string(int64_t(I) * 2048000) +
                "s\n";
    // Without this check the resize below would cut off the last lines of a longer text.
    if (static_cast<int64_t>(Text.size()) > cSectors * 512) {
        std::fprintf(stderr, "the configuration does not fit %lld sectors\n", static_cast<long long>(cSectors));
        return 1;
    }
    TBytes Buffer(Text.begin(), Text.end());
    // Zero bytes fill the rest of the sectors. Only the parser gets them; awk reads the bare text.
    Buffer.resize(static_cast<size_t>(cSectors * 512), 0);
    const std::filesystem::path File = std::filesystem::path(argv[1]) / "vinum.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before awk opens it.
    std::ofstream(File, std::ios::binary) << Text;
    const std::string Awk = "awk '{print $1, $2}' " + Quote(File.string()) + " >/dev/null";

    // Each call starts with empty lists, so the counts tested are those of this parse alone. They
    // are compared after the clock is read; a wrong count gives -1.
    const auto Parse = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        TRaidAutodetect::TVinumPlexes Plexes;
        TRaidAutodetect::TVinumSubDisks SubDisks;
        TRaidAutodetect::ParseVinumConfiguration(Buffer, 0, Plexes, SubDisks);
        const double Time = Seconds(Start);
        return Plexes.size() == 1 && SubDisks.size() == size_t(cSubDisks) ? Time : -1.0;
    };
    // Includes starting the shell command, not just awk's work on the text.
    const auto Peer = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        Run(Awk);
        return Seconds(Start);
    };
    // An untimed first parse checks the result and warms the caches; the call of Peer below does
    // the same warming for awk.
    if (Parse() < 0) {
        std::fprintf(stderr, "the parser did not take the plex and its %d subdisks\n", cSubDisks);
        return 1;
    }
    Peer();
    double BestOurs = 1e9, BestAwk = 1e9;
    for (int32_t R = 0; R < cRuns; ++R) {
        // Parse may return -1, so its time goes through BestTime with a label; Peer has no such
        // value and needs only a plain minimum.
        BestOurs = BestTime(BestOurs, Parse(), "a parse");
        BestAwk = std::min(BestAwk, Peer());
    }
    std::printf("vinum-config-parse-ms: %.2f ms (%zu bytes, %d sd lines, best of %d)\n", BestOurs * 1000, Text.size(),
                cSubDisks, cRuns);
    std::printf("vinum-config-awk-ms: %.2f ms\n", BestAwk * 1000);
    std::printf("vinum-config-vs-awk: %.3f ratio (target <= 0.5)\n", BestOurs / BestAwk);
    return 0;
}
