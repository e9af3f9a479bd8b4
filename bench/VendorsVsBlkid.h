// What the benchmarks of the controller-metadata readers against blkid share: member sets of
// sparse 1 GiB images written by the tests' writers, the RAID metadata detection (every reader)
// over all of them against `blkid -p` of the same files in one process, alternating, best of
// several runs, everything in the page cache. The ratio is our time over blkid's (lower is
// better); the sectors the detection reads per drive are printed beside it.
#pragma once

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

// One set: its writer, the writer's options, and the image files it leaves from its prefix on.
struct TVendorSet
{
    const char* Writer;
    std::string Options;
    int32_t Files;
};

// The figures AName-detect-ms, AName-blkid-ms, AName-sectors-per-drive and AName-vs-blkid for the
// sets written into AFolder, one array each; ADescription says what the sets are.
inline int VendorsVsBlkid(const std::filesystem::path& AFolder, const std::string& AName,
                          const std::vector<TVendorSet>& ASets, const std::string& ADescription)
{
    constexpr int32_t cRuns = 15;
    if (!Run("command -v blkid >/dev/null 2>&1 || test -x /sbin/blkid || test -x /usr/sbin/blkid")) {
        std::fprintf(stderr, "blkid is missing\n");
        return 1;
    }
    std::vector<std::string> Files;
    std::string Makers = "true";
    for (size_t W = 0; W < ASets.size(); ++W) {
        const std::string Prefix = (AFolder / ("set" + std::to_string(W) + ".")).string();
        Makers += " && python3 " + Quote(ASets[W].Writer) + " " + ASets[W].Options + " " + Quote(Prefix) +
                  " zeros zeros zeros zeros";
        for (int32_t M = 0; M < ASets[W].Files; ++M)
            Files.push_back(Prefix + std::to_string(M) + ".img");
    }
    if (!Run(Makers)) {
        std::fprintf(stderr, "a writer failed: %s\n", Makers.c_str());
        return 1;
    }
    // blkid answers for every file; its time counts whatever its status.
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
        return Found.size() == ASets.size() ? Time : -1.0;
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
        std::fprintf(stderr, "the detection did not find the %zu arrays\n", ASets.size());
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
    std::printf("%s-detect-ms: %.2f ms (%zu members of 1 GiB: %s, best of %d)\n", AName.c_str(), BestOurs * 1000,
                Files.size(), ADescription.c_str(), cRuns);
    std::printf("%s-blkid-ms: %.2f ms\n", AName.c_str(), BestBlkid * 1000);
    std::printf("%s-sectors-per-drive: %.1f sectors (every reader, one run)\n", AName.c_str(),
                double(Bytes) / 512 / double(Files.size()));
    std::printf("%s-vs-blkid: %.3f ratio (target <= 0.25)\n", AName.c_str(), BestOurs / BestBlkid);
    return 0;
}
