// bench-raid-layout-search FOLDER: the layout search of a RAID 5 of four 1 GiB members (left-
// symmetric, 64 KiB blocks) split from a 3 GiB GPT disk with ext4 and NTFS, made by the test
// fixture's maker into FOLDER. The members are read once with cat in 1 MiB requests (one pass,
// the page cache warm), then the search of 576 variants (four orders, 16 KiB to 512 KiB, every
// member order) runs, best of 3; the figure is the search's time in member passes. Also: the
// variants, the time per variant and the peak resident bytes.
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uRaid.h"
#include "e_uRaidAutodetect.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr int32_t cRuns = 3;

int64_t PeakBytes()
{
    rusage Usage{};
    getrusage(RUSAGE_SELF, &Usage);
    return static_cast<int64_t>(Usage.ru_maxrss) * 1024;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::filesystem::path Folder = argv[1];
    const std::filesystem::path Image = Folder / "search.img";
    if (!Run("bash " + Quote(VELMORA_RAID_SEARCH_MAKER) + " " + Quote(Image.string()) + " 512 >/dev/null") ||
        !std::filesystem::exists(Image)) {
        std::fprintf(stderr, "cannot make the members\n");
        return 1;
    }
    std::vector<std::string> Files{Image.string()};
    for (int32_t I = 1; I < 4; ++I)
        Files.push_back(Image.string() + "." + std::to_string(I));
    std::string Cat = "cat";
    for (const std::string& File : Files)
        Cat += " " + Quote(File);
    Cat += " >/dev/null";
    // 1 MiB requests, as cat reads a regular file here; the first pass brings the members in.
    Run(Cat);
    auto Start = std::chrono::steady_clock::now();
    if (!Run(Cat))
        return 1;
    const double Pass = Seconds(Start);

    CreateEngine();
    const int64_t Member = static_cast<int64_t>(std::filesystem::file_size(Files[0]));
    std::vector<int32_t> Numbers;
    for (const std::string& File : Files) {
        Drives->RegisterImagePath(File);
        TDriveInfo Drive;
        Drives->ClearInfo(Drive);
        Drive.Drive = File;
        Drive.DriveTypes = {dtPhysical};
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = Member / 512;
        Numbers.push_back(Drives->Add(Drive, false));
    }
    TRaidDisks Given;
    for (const int32_t Index : {2, 0, 3, 1}) {
        TRaidDisk Disk;
        Disk.DriveNumber = Numbers[static_cast<size_t>(Index)];
        Disk.Size = Member;
        Given.push_back(Disk);
    }
    TRaidVendorType Row;
    Row.RaidType = rt5;
    Row.BlockOrders = {rboLeftAsynchronous, rboLeftSynchronous, rboRightAsynchronous, rboRightSynchronous};
    Row.BlockSizes = {16384, 32768, 65536, 131072, 262144, 524288};
    Row.BytesPerSector = {512};
    Row.ByteOrders = {rboStandard};

    double Best = -1;
    double BestScore = 0;
    for (int32_t Attempt = 0; Attempt < cRuns; ++Attempt) {
        ContinueAnalyse = true;
        double Score = 0;
        Start = std::chrono::steady_clock::now();
        Raid->FindRaids(
            {Row}, Given, 0, true,
            [&](const TRaidsFound& AFound) { Score = std::max(Score, AFound[0].Recoverability); }, nullptr);
        const double Time = Seconds(Start);
        if (Best < 0 || Time < Best)
            Best = Time;
        BestScore = Score;
    }
    const int64_t Variants = Raid->FindRaidsInfo().TotalVariants;
    std::printf("raid-layout-search-member-pass: %.3f s\n", Pass);
    std::printf("raid-layout-search-best-score: %.3f\n", BestScore);
    std::printf("raid-layout-search-variants: %lld\n", static_cast<long long>(Variants));
    std::printf("raid-layout-search-per-variant: %.3f ms\n", Variants > 0 ? Best * 1000 / Variants : 0.0);
    std::printf("raid-layout-search-peak-bytes: %.0f MB (target <= 400)\n", PeakBytes() / 1e6);
    std::printf("raid-layout-search: %.2f passes (target <= 3.0)\n", Pass > 0 ? Best / Pass : 0.0);
    return 0;
}
