// bench-raid-detect-vs-mdadm FOLDER: RAID metadata detection over 16 sparse member images of
// 1 GiB (four Linux md RAID 5 arrays, one per superblock version 0.90, 1.0, 1.1, 1.2) against
// `mdadm --examine` of the same 16 files, alternating, best of several runs, everything in the
// page cache. The ratio is our time over mdadm's (lower is better).
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uRaidAutodetect.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int32_t cRuns = 9;
constexpr int32_t cMembers = 4;
// Each version names its files and goes to the maker as an argument; the length of this list is
// also the number of arrays the detection must find, so an added version needs no other change
// there.
const char* const cVersions[] = {"0.90", "1.0", "1.1", "1.2"};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::filesystem::path Folder = argv[1];
    if (std::system("command -v mdadm >/dev/null 2>&1 || test -x /sbin/mdadm || test -x /usr/sbin/mdadm") != 0) {
        std::fprintf(stderr, "mdadm is missing\n");
        return 1;
    }
    std::vector<std::string> Files;
    for (size_t V = 0; V < std::size(cVersions); ++V) {
        const std::string Prefix = (Folder / (std::string("md") + cVersions[V] + ".")).string();
        // The last digit of the first UUID group is V + 1, 00000001 to 00000004, which keeps the
        // four arrays apart; the group stays at eight digits for up to nine versions.
        std::string Command = std::string("python3 ") + Quote(VELMORA_MD_SUPERBLOCK_MAKER) +
                              " --data-size 1073741824 --uuid 0000000" + std::to_string(V + 1) +
                              ":11111111:22222222:33333333 " + cVersions[V] + " 5 2 524288 " +
                              std::to_string(cMembers) + " " + Quote(Prefix);
        for (int32_t M = 0; M < cMembers; ++M) {
            Command += " zeros:" + std::to_string(M);
            // The paths follow the maker's naming and must match it for the mount below: version
            // 0.90, member 2 gives md0.90.2.img.
            Files.push_back(Prefix + std::to_string(M) + ".img");
        }
        if (std::system(Command.c_str()) != 0) {
            std::fprintf(stderr, "the superblock maker failed: %s\n", Command.c_str());
            return 1;
        }
    }
    // One command examines all files, so the start of the shell and of mdadm enters the time once
    // per pass and not once per file. The sbin folders are added because the test above accepts an
    // mdadm found only there.
    std::string Examine = "PATH=\"$PATH:/sbin:/usr/sbin\" mdadm --examine";
    for (const std::string& File : Files)
        Examine += " " + Quote(File);
    Examine += " >/dev/null 2>&1";

    CreateEngine();
    for (const std::string& File : Files) {
        if (Drives->Mount(File, false) < 0) {
            std::fprintf(stderr, "cannot mount %s\n", File.c_str());
            return 1;
        }
    }
    // Each pass fills a fresh list. The clock stops before the count is checked, and any count
    // other than four gives -1 in place of a time.
    const auto Detect = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        TRaidsInfo Found;
        RaidAutodetect->DetectRaids(*Drives, Found, false, -1);
        const double Time = Seconds(Start);
        return Found.size() == std::size(cVersions) ? Time : -1.0;
    };
    const auto Mdadm = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        const int Status = std::system(Examine.c_str());
        return Status == 0 ? Seconds(Start) : -1.0;
    };
    // The first passes bring the superblocks into the page cache.
    if (Detect() < 0 || Mdadm() < 0) {
        std::fprintf(stderr, "the detection missed an array, or mdadm failed\n");
        return 1;
    }
    double BestOurs = 1e9, BestMdadm = 1e9;
    for (int32_t Run = 0; Run < cRuns; ++Run) {
        const double Ours = Detect();
        const double Theirs = Mdadm();
        // Must come before the minimum, where a -1 would win over every real time.
        if (Ours < 0 || Theirs < 0) {
            std::fprintf(stderr, "a run failed\n");
            return 1;
        }
        // The minima are kept apart, so the two best times may come from different passes.
        BestOurs = std::min(BestOurs, Ours);
        BestMdadm = std::min(BestMdadm, Theirs);
    }
    FreeEngine();
    std::printf("raid-detect-ms: %.2f ms (16 members of 1 GiB, four md arrays, best of %d)\n", BestOurs * 1000, cRuns);
    std::printf("raid-detect-mdadm-examine-ms: %.2f ms\n", BestMdadm * 1000);
    std::printf("raid-detect-vs-mdadm: %.3f ratio (target < 1.0)\n", BestOurs / BestMdadm);
    return 0;
}
