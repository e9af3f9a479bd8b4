// The block map of an array read: 1 GiB of a RAID 6 of 8 members with 4 KiB blocks, read in
// 1 MiB requests into one reused list, healthy and with two members missing. Prints the time
// per block (one block per stripe unit), best of several passes.
#include "e_uRaid.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

namespace {

constexpr int32_t cSectorSize = 512;
constexpr int64_t cArraySectors = (int64_t(1) << 30) / cSectorSize;
constexpr int64_t cRequestSectors = (int64_t(1) << 20) / cSectorSize;
constexpr int cPasses = 7;

TRaidInfo Layout(const TRaid& ARaid, std::initializer_list<int32_t> AMissing)
{
    TRaidInfo Info;
    ARaid.ClearInfo(Info);
    Info.RaidType = rt6;
    Info.BlockOrder = rboLeftSynchronous;
    Info.BlockSize = 4096;
    Info.DisksInGroup = 8;
    for (int32_t I = 0; I < 8; ++I) {
        TRaidDisk Disk;
        Disk.DriveNumber = std::find(AMissing.begin(), AMissing.end(), I) != AMissing.end() ? -1 : I;
        Disk.Offset = 1048576;
        Disk.Size = int64_t(1) << 30;
        Info.Disks.push_back(Disk);
    }
    return Info;
}

// Nanoseconds per block of the best pass; ABlocks receives the blocks of one pass.
double Measure(const TRaid& ARaid, const TRaidInfo& AInfo, int64_t& ABlocks, int64_t& ACheck)
{
    TRaid::TRaidReadBlocks Blocks;
    double Best = 0;
    for (int Pass = 0; Pass < cPasses; ++Pass) {
        int64_t Count = 0;
        const auto Start = std::chrono::steady_clock::now();
        for (int64_t Sector = 0; Sector < cArraySectors; Sector += cRequestSectors) {
            ARaid.GetReadBlocks(AInfo, Sector, cRequestSectors, cSectorSize, Blocks);
            Count += static_cast<int64_t>(Blocks.size());
            ACheck += Blocks.back().StartingSector + static_cast<int64_t>(Blocks.back().ParityData.size());
        }
        const double Elapsed =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - Start).count();
        const double PerBlock = Count > 0 ? Elapsed / static_cast<double>(Count) : 0;
        if (Pass == 0 || PerBlock < Best)
            Best = PerBlock;
        ABlocks = Count;
    }
    return Best;
}

} // namespace

int main(int, char**)
{
    const auto Engine = std::make_unique<TRaid>();
    int64_t Check = 0;
    int64_t HealthyBlocks = 0;
    int64_t DegradedBlocks = 0;
    const double Healthy = Measure(*Engine, Layout(*Engine, {}), HealthyBlocks, Check);
    const double Degraded = Measure(*Engine, Layout(*Engine, {2, 5}), DegradedBlocks, Check);
    const int64_t Expected = cArraySectors / 8;
    if (HealthyBlocks != Expected || DegradedBlocks != Expected) {
        std::fprintf(stderr, "raid-read-blocks: %lld and %lld blocks, expected %lld\n",
                     static_cast<long long>(HealthyBlocks), static_cast<long long>(DegradedBlocks),
                     static_cast<long long>(Expected));
        return 1;
    }
    std::printf("raid-read-blocks: %lld blocks per pass, check %lld\n", static_cast<long long>(Expected),
                static_cast<long long>(Check));
    std::printf("raid-read-blocks-healthy-ns: %.1f ns (target <= 100)\n", Healthy);
    std::printf("raid-read-blocks-degraded-ns: %.1f ns (target <= 400)\n", Degraded);
    return 0;
}
