// bench-raid-vendors-a-vs-blkid FOLDER: the RAID metadata detection (every reader) over 16 sparse
// member images of 1 GiB (an older Adaptec, an HP Smart Array, a Promise and a 3Ware array of 4
// members each, written by the tests' writers) against `blkid -p` of the same 16 files in one
// process, alternating, best of several runs, everything in the page cache. The ratio is our time
// over blkid's (lower is better); the sectors the detection reads per drive are printed beside it.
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

constexpr int32_t cRuns = 15;
constexpr size_t cArrays = 4;
constexpr int64_t cMemberSectors = 2097152;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::filesystem::path Folder = argv[1];
    if (!Run("command -v blkid >/dev/null 2>&1 || test -x /sbin/blkid || test -x /usr/sbin/blkid")) {
        std::fprintf(stderr, "blkid is missing\n");
        return 1;
    }
    const char* const Writers[] = {VELMORA_ADAPTEC_WRITER, VELMORA_HP_WRITER, VELMORA_PROMISE_WRITER,
                                   VELMORA_3WARE_WRITER};
    const char* const Options[] = {"", "--drive 3:0:0", "--level 4", "--level 5"};
    std::vector<std::string> Files;
    std::string Makers = "true";
    for (size_t W = 0; W < std::size(Writers); ++W) {
        const std::string Prefix = (Folder / ("set" + std::to_string(W) + ".")).string();
        Makers += " && python3 " + Quote(Writers[W]) + " --sectors " + std::to_string(cMemberSectors) + " " +
                  Options[W] + " " + Quote(Prefix) + " zeros zeros zeros zeros";
        for (int32_t M = 0; M < 4; ++M)
            Files.push_back(Prefix + std::to_string(M) + ".img");
    }
    if (!Run(Makers)) {
        std::fprintf(stderr, "a writer failed: %s\n", Makers.c_str());
        return 1;
    }
    // blkid answers for every file (it knows the Adaptec and Promise members); its time counts
    // whatever its status.
    std::string Probe = "PATH=\"$PATH:/sbin:/usr/sbin\" blkid -p";
    for (const std::string& File : Files)
        Probe += " " + Quote(File);
    Probe += " >/dev/null 2>&1";

    CreateEngine();
    for (const std::string& File : Files) {
        if (Drives->Mount(File, false) < 0) {
            std::fprintf(stderr, "cannot mount %s\n", File.c_str());
            return 1;
        }
    }
    const auto Detect = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        TRaidsInfo Found;
        RaidAutodetect->DetectRaids(*Drives, Found, false, -1);
        const double Time = Seconds(Start);
        return Found.size() == cArrays ? Time : -1.0;
    };
    const auto Blkid = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        Run(Probe);
        return Seconds(Start);
    };
    // One run counted by the device: the sectors every drive costs.
    int64_t Bytes = 0;
    General->SetDeviceHooks({.OnOpen = {}, .OnRead = [&Bytes](const std::string&, int64_t, int64_t ALength) {
                                 Bytes += ALength;
                                 return true;
                             }});
    if (Detect() < 0) {
        std::fprintf(stderr, "the detection did not find the four arrays\n");
        return 1;
    }
    General->SetDeviceHooks({});
    Blkid();
    double BestOurs = 1e9, BestBlkid = 1e9;
    for (int32_t R = 0; R < cRuns; ++R) {
        BestOurs = BestTime(BestOurs, Detect(), "a detection");
        BestBlkid = std::min(BestBlkid, Blkid());
    }
    FreeEngine();
    std::printf("raid-vendors-a-detect-ms: %.2f ms (16 members of 1 GiB: Adaptec, HP, Promise, 3Ware, best of %d)\n",
                BestOurs * 1000, cRuns);
    std::printf("raid-vendors-a-blkid-ms: %.2f ms\n", BestBlkid * 1000);
    std::printf("raid-vendors-a-sectors-per-drive: %.1f sectors (every reader, one run)\n",
                double(Bytes) / 512 / double(Files.size()));
    std::printf("raid-vendors-a-vs-blkid: %.3f ratio (target <= 0.25)\n", BestOurs / BestBlkid);
    return 0;
}
