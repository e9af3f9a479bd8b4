// What the partition-search benchmarks share: the 2 GiB disk of three lost partitions (FAT32, exFAT,
// ext4 of 10,000 files each over old random data, tables wiped; bench/make-partsearch-image.sh),
// made once per benchmark program in its scratch folder, the disk mounted through the drive list in
// a fresh engine, and the timing helpers.
#pragma once

#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace PartitionSearchBench {

// The volumes that went onto the disk: start and size as each file system gives them (mkfs.fat
// rounds the FAT32 volume down to whole FAT sectors: fsstat's "Total Range").
struct TVolume
{
    const char* Name;
    int64_t FirstSector;
    int64_t SectorsCount;
};
inline constexpr TVolume cFAT32 = {"FAT32", 2048, 1228752};
inline constexpr TVolume cExFAT = {"exFAT", 1230848, 1228800};
inline constexpr TVolume cExt4 = {"ext4", 2459648, 1732608};
// What the maker puts on each volume: 10,000 files in 20 folders under 4 (ext4 adds lost+found).
inline constexpr size_t cEntriesPerVolume = 10024;

struct TDisk
{
    std::string Image;
    // Empty when the exFAT partition went in; else why it was left out (it then holds noise).
    std::string ExFATLeftOut;
    std::vector<TVolume> Volumes;
};

// Makes the disk in AScratch; false (with a message) when it could not be made. A disk that an
// earlier run left there is used again (the maker puts a disk in place only once it is whole), so
// that a benchmark run by hand on one folder, as for profiling, makes it once.
inline bool MakeDisk(const std::string& AName, const std::string& AScratch, TDisk& ADisk)
{
    ADisk.Image = (std::filesystem::path(AScratch) / "partsearch.img").string();
    const std::string Maker = std::string(VELMORA_SOURCE_DIR) + "/bench/make-partsearch-image.sh";
    const auto Start = std::chrono::steady_clock::now();
    if (std::filesystem::exists(ADisk.Image)) {
        std::fprintf(stderr, "%s: using the disk an earlier run made in %s\n", AName.c_str(), AScratch.c_str());
    } else if (!Run("PATH=\"$PATH:/usr/sbin:/sbin\" bash " + Quote(Maker) + " " + Quote(ADisk.Image)) ||
               !std::filesystem::exists(ADisk.Image)) {
        std::fprintf(stderr, "%s: the benchmark disk could not be made\n", AName.c_str());
        return false;
    } else {
        std::fprintf(stderr, "%s: made the 2 GiB disk in %.1f s\n", AName.c_str(), Seconds(Start));
    }
    std::ifstream Reason(ADisk.Image + ".no-exfat");
    if (Reason)
        ADisk.ExFATLeftOut.assign(std::istreambuf_iterator<char>(Reason), std::istreambuf_iterator<char>());
    while (!ADisk.ExFATLeftOut.empty() && ADisk.ExFATLeftOut.back() == '\n')
        ADisk.ExFATLeftOut.pop_back();
    ADisk.Volumes = {cFAT32, cExt4};
    if (ADisk.ExFATLeftOut.empty())
        ADisk.Volumes.insert(ADisk.Volumes.begin() + 1, cExFAT);
    else
        std::printf("%s: exFAT was left out (%s); the figures cover FAT32 and ext4\n", AName.c_str(),
                    ADisk.ExFATLeftOut.c_str());
    return true;
}

// A fresh engine with the disk mounted through the drive list; the disk's drive number, -1 when it
// could not be mounted (the engine is then freed).
inline int32_t MountDisk(const TDisk& ADisk)
{
    CreateEngine();
    // As the main window does: the continue flag follows the analysis.
    OnAnalyseStateChanged = [](int32_t, bool AStarted) { ContinueAnalyse = AStarted; };
    const int32_t Result = Drives->Mount(ADisk.Image, false);
    if (Result < 0)
        FreeEngine();
    return Result;
}

// Whether AFound (start, size) holds exactly the disk's volumes; each find is printed to stderr.
inline bool SameVolumes(const std::string& AName, const TDisk& ADisk,
                        const std::vector<std::pair<int64_t, int64_t>>& AFound, const char* AWho)
{
    for (const auto& [Start, Size] : AFound)
        std::fprintf(stderr, "%s: %s found a volume at sector %lld of %lld sectors\n", AName.c_str(), AWho,
                     static_cast<long long>(Start), static_cast<long long>(Size));
    bool Result = AFound.size() == ADisk.Volumes.size();
    for (size_t I = 0; Result && I < AFound.size(); ++I)
        Result = AFound[I].first == ADisk.Volumes[I].FirstSector && AFound[I].second == ADisk.Volumes[I].SectorsCount;
    if (!Result) {
        std::fprintf(stderr, "%s: %s did not find the disk's volumes:", AName.c_str(), AWho);
        for (const TVolume& Volume : ADisk.Volumes)
            std::fprintf(stderr, " %s at %lld of %lld", Volume.Name, static_cast<long long>(Volume.FirstSector),
                         static_cast<long long>(Volume.SectorsCount));
        std::fprintf(stderr, "\n");
    }
    return Result;
}

} // namespace PartitionSearchBench
