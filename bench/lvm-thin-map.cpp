// bench-lvm-thin-map-vs-thin-dump FOLDER and bench-lvm-thin-map-bytes-per-mapping FOLDER: a thin
// device of 1,000,000 mappings, each block of the volume mapped to a data block of the pool in
// shuffled order (so that no two merge), its metadata written by thin_restore. The first builds
// the device's map (TLVM::ReadThinMap) against thin_dump of the same metadata, alternating, best
// of 3, in the page cache: the time ratio, ours over thin_dump's (lower is better). The second
// gives the peak resident bytes that building the map adds, per mapping.
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uLVM.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t cRuns = 3;
constexpr int64_t cMappings = 1000000;
// 128 sectors of 512 bytes make a block of 64 KiB.
constexpr int64_t cBlockSectors = 128;

#ifdef VELMORA_THIN_PEAK
// The highest resident size so far. VmHWM is preferred and is in KiB, hence the 1024; stoll skips
// the blanks after the label and stops at the unit. If the line is missing, getrusage gives the
// figure, also in KiB on Linux.
int64_t PeakResidentBytes()
{
    std::ifstream Status("/proc/self/status");
    for (std::string Line; std::getline(Status, Line);)
        if (Line.rfind("VmHWM:", 0) == 0)
            return std::stoll(Line.substr(6)) * 1024;
    rusage Usage{};
    getrusage(RUSAGE_SELF, &Usage);
    return int64_t(Usage.ru_maxrss) * 1024;
}

// The second field of statm is the resident size in pages, so it is multiplied by the page size.
int64_t ResidentBytes()
{
    std::ifstream Statm("/proc/self/statm");
    int64_t Size = 0, Resident = 0;
    Statm >> Size >> Resident;
    return Resident * sysconf(_SC_PAGESIZE);
}

// Writing 5 sets VmHWM back to the current resident size. Without it the peak of the earlier
// builds would still be reported.
void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}
#endif

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::filesystem::path Folder = argv[1];
    const std::string Meta = (Folder / "meta.img").string();
    const std::string Xml = (Folder / "map.xml").string();
    {
        // A permutation of all block numbers, so each data block is used exactly once and the pool
        // needs as many blocks as there are mappings. The fixed seed gives the same order in each
        // run of the same build.
        std::vector<int64_t> Map(cMappings);
        std::iota(Map.begin(), Map.end(), 0);
        std::shuffle(Map.begin(), Map.end(), std::mt19937_64(43));
        FILE* Text = std::fopen(Xml.c_str(), "w");
        if (Text == nullptr)
            return 1;
        std::fprintf(Text,
                     "<superblock uuid=\"\" time=\"0\" transaction=\"1\" flags=\"0\" version=\"2\" "
                     "data_block_size=\"%lld\" nr_data_blocks=\"%lld\">\n <device dev_id=\"1\" mapped_blocks=\"%lld\" "
                     "transaction=\"0\" creation_time=\"0\" snap_time=\"0\">\n",
                     static_cast<long long>(cBlockSectors), static_cast<long long>(cMappings),
                     static_cast<long long>(cMappings));
        for (int64_t Block = 0; Block < cMappings; ++Block)
            std::fprintf(Text, "  <single_mapping origin_block=\"%lld\" data_block=\"%lld\" time=\"0\"/>\n",
                         static_cast<long long>(Block), static_cast<long long>(Map[static_cast<size_t>(Block)]));
        std::fprintf(Text, " </device>\n</superblock>\n");
        // Much of the text may still be buffered, so a full disk can show up only here. The file
        // must also be closed before thin_restore reads it.
        if (std::fclose(Text) != 0)
            return 1;
    }
    // The metadata file is made first, as a sparse one of 256 MiB, to give thin_restore room to
    // write into. If truncate fails, thin_restore is not started.
    if (!Run("truncate -s 256M " + Quote(Meta) + " && thin_restore -q -i " + Quote(Xml) + " -o " + Quote(Meta))) {
        std::fprintf(stderr, "thin_restore failed\n");
        return 1;
    }
    std::filesystem::remove(Xml);
    CreateEngine();
    const int32_t MetaDrive = Drives->Mount(Meta, false);
    if (MetaDrive < 0) {
        std::fprintf(stderr, "cannot mount the metadata\n");
        return 1;
    }
    // 1,000,000 * 128 = 128,000,000 sectors, the whole device.
    constexpr int64_t cSectors = cMappings * cBlockSectors;
    const auto Ours = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        const std::vector<TLVMThinItem> Items = TLVM::ReadThinMap(*Drives, MetaDrive, 1, cSectors, cMappings + 1);
        const double Time = Seconds(Start);
        // Checked after the clock has stopped, so it costs no measured time. Runs with a negative
        // first sector are not mapped and add nothing; since every block was mapped, the sum must
        // be the whole device, or the build gives -1.
        int64_t Mapped = 0;
        for (const TLVMThinItem& Item : Items)
            Mapped += Item.FirstSector >= 0 ? Item.SectorCount : 0;
        return Mapped == cSectors ? Time : -1.0;
    };
    const std::string Dump = "thin_dump " + Quote(Meta) + " >/dev/null";
    const auto Theirs = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        // The command runs first and the clock is read after it, so the time includes starting the
        // process and the whole dump. A failure gives -1.
        return Run(Dump) ? Seconds(Start) : -1.0;
    };
    // An uncounted round that checks both sides and leaves the metadata in the page cache.
    if (Ours() < 0 || Theirs() < 0) {
        std::fprintf(stderr, "the map or thin_dump failed\n");
        return 1;
    }
#ifdef VELMORA_THIN_PEAK
    // The peak that one more build adds, its map held until the end.
    const int64_t Before = ResidentBytes();
    ResetPeak();
    size_t Runs = 0;
    {
        const std::vector<TLVMThinItem> Items = TLVM::ReadThinMap(*Drives, MetaDrive, 1, cSectors, cMappings + 1);
        Runs = Items.size();
        // Taken while Items is still alive. The peak covers both the finished map and whatever the
        // build needed in passing; a growth of 40,000,000 bytes would be 40 per mapping.
        const double Bytes = static_cast<double>(PeakResidentBytes() - Before) / static_cast<double>(cMappings);
        std::printf("lvm-thin-map-runs: %zu runs of %lld mappings\n", Runs, static_cast<long long>(cMappings));
        std::printf("lvm-thin-map-bytes-per-mapping: %.1f bytes (target <= 40)\n", Bytes);
    }
#else
    // The start values are far above any real time, so the first round replaces them.
    double BestOurs = 1e9, BestTheirs = 1e9;
    for (int32_t Round = 0; Round < cRuns; ++Round) {
        BestOurs = BestTime(BestOurs, Ours(), "the map");
        BestTheirs = BestTime(BestTheirs, Theirs(), "thin_dump");
    }
    std::printf("lvm-thin-map-ms: %.2f ms (1,000,000 mappings, best of %d)\n", BestOurs * 1000, cRuns);
    std::printf("lvm-thin-dump-ms: %.2f ms\n", BestTheirs * 1000);
    // Ours is on top: 100 ms against 200 ms for thin_dump gives 0.5, just on target.
    std::printf("lvm-thin-map-vs-thin-dump: %.3f ratio (target <= 0.5)\n", BestOurs / BestTheirs);
#endif
    FreeEngine();
    // Removed after the engine is freed, since the file was mounted in it.
    std::filesystem::remove(Meta);
    return 0;
}
