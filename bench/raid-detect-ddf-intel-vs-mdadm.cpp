// bench-raid-detect-ddf-intel-vs-mdadm FOLDER: the RAID metadata detection over 16 sparse member
// images of 1 GiB (a DDF RAID 5 of 4, an Intel RAID 5 of 4 with the serials its block names,
// two md RAID 5 arrays of 4: no drive is left for the DDF scan) against `mdadm --examine` of the
// same 16 files, alternating, best of several runs, everything in the page cache. The ratio is
// our time over mdadm's (lower is better).
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uRaidAutodetect.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int32_t cRuns = 9;
constexpr size_t cArrays = 4;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::filesystem::path Folder = argv[1];
    if (!Run("command -v mdadm >/dev/null 2>&1 || test -x /sbin/mdadm || test -x /usr/sbin/mdadm")) {
        std::fprintf(stderr, "mdadm is missing\n");
        return 1;
    }
    const std::string D = (Folder / "ddf.").string(), I = (Folder / "imsm.").string();
    std::vector<std::string> Files;
    std::vector<std::string> Serials;
    std::string Makers = "python3 " + Quote(VELMORA_DDF_MAKER) + " --size-mib 1024 --blocks 2000000 " + Quote(D) +
                         " zeros zeros zeros zeros && python3 " + Quote(VELMORA_IMSM_MAKER) + " 1024 4 " + Quote(I) +
                         " Vol5:5:0,1,2,3:0:2000000:128";
    for (int32_t M = 0; M < 4; ++M) {
        Files.push_back(D + std::to_string(M) + ".img");
        Serials.push_back("");
    }
    for (int32_t M = 0; M < 4; ++M) {
        Files.push_back(I + std::to_string(M) + ".img");
        Serials.push_back("SERIAL000" + std::to_string(M));
    }
    for (int32_t A = 0; A < 2; ++A) {
        const std::string Prefix = (Folder / ("md" + std::to_string(A) + ".")).string();
        Makers += " && python3 " + Quote(VELMORA_MD_SUPERBLOCK_MAKER) + " --data-size 1073741824 --uuid 0000000" +
                  std::to_string(A + 1) + ":11111111:22222222:33333333 1.2 5 2 524288 4 " + Quote(Prefix) +
                  " zeros:0 zeros:1 zeros:2 zeros:3";
        for (int32_t M = 0; M < 4; ++M) {
            Files.push_back(Prefix + std::to_string(M) + ".img");
            Serials.push_back("");
        }
    }
    if (!Run(Makers)) {
        std::fprintf(stderr, "a fixture maker failed: %s\n", Makers.c_str());
        return 1;
    }
    // mdadm answers for every file (it finds no Intel block in a plain file); its time counts
    // whatever its status.
    std::string Examine = "PATH=\"$PATH:/sbin:/usr/sbin\" mdadm --examine";
    for (const std::string& File : Files)
        Examine += " " + Quote(File);
    Examine += " >/dev/null 2>&1";

    CreateEngine();
    for (size_t F = 0; F < Files.size(); ++F) {
        const int32_t Number = Drives->Mount(Files[F], false);
        if (Number < 0) {
            std::fprintf(stderr, "cannot mount %s\n", Files[F].c_str());
            return 1;
        }
        Drives->List[static_cast<size_t>(Number)].Serial = Serials[F];
    }
    const auto Detect = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        TRaidsInfo Found;
        RaidAutodetect->DetectRaids(*Drives, Found, false, -1);
        const double Time = Seconds(Start);
        return Found.size() == cArrays ? Time : -1.0;
    };
    const auto Mdadm = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        Run(Examine);
        return Seconds(Start);
    };
    if (Detect() < 0) {
        std::fprintf(stderr, "the detection did not find the four arrays\n");
        return 1;
    }
    Mdadm();
    double BestOurs = 1e9, BestMdadm = 1e9;
    for (int32_t R = 0; R < cRuns; ++R) {
        const double Ours = Detect();
        const double Theirs = Mdadm();
        if (Ours < 0) {
            std::fprintf(stderr, "a run failed\n");
            return 1;
        }
        BestOurs = std::min(BestOurs, Ours);
        BestMdadm = std::min(BestMdadm, Theirs);
    }
    FreeEngine();
    std::printf("raid-detect-ddf-intel-ms: %.2f ms (16 members of 1 GiB: DDF, Intel, two md, best of %d)\n",
                BestOurs * 1000, cRuns);
    std::printf("raid-detect-ddf-intel-mdadm-examine-ms: %.2f ms\n", BestMdadm * 1000);
    std::printf("raid-detect-ddf-intel-vs-mdadm: %.3f ratio (target <= 0.2)\n", BestOurs / BestMdadm);
    return 0;
}
