// bench-btrfs-list FOLDER: the Btrfs analysis (the walk of the live trees, the scan of the
// metadata chunks for lost leaves, the found-file list) of a volume that mkfs.btrfs --rootdir made
// of 50,000 files in 500 folders, against `btrfs inspect-internal dump-tree IMAGE > /dev/null`,
// which reads and prints every tree of the volume. The image in the page cache, alternating, best
// of five; the ratio is our time over dump-tree's.
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr int cRuns = 5;

double TimeCommand(const std::string& ACommand)
{
    const auto Start = std::chrono::steady_clock::now();
    if (!Run(ACommand))
        return -1;
    return Seconds(Start);
}

// 500 folders d000..d499 of 100 files each, sized in a cycle of eight sizes from 0 to 60,000
// bytes, cut from one seeded 1 MiB blob; then the volume (mkfs grows the file beyond its size).
bool MakeVolume(const std::string& AFolder, const std::string& AImage)
{
    const std::string Source = AFolder + "/b50k";
    const std::string Script = "import os, random, sys\n"
                               "root = sys.argv[1]\n"
                               "blob = random.Random(50).randbytes(1 << 20)\n"
                               "sizes = (0, 100, 1500, 4000, 9000, 20000, 40000, 60000)\n"
                               "n = 0\n"
                               "for d in range(500):\n"
                               "    folder = os.path.join(root, 'd%03d' % d)\n"
                               "    os.makedirs(folder)\n"
                               "    for f in range(100):\n"
                               "        size = sizes[n % len(sizes)]\n"
                               "        start = (n * 7919) % ((1 << 20) - size)\n"
                               "        with open(os.path.join(folder, 'file_%03d.dat' % f), 'wb') as out:\n"
                               "            out.write(blob[start:start + size])\n"
                               "        n += 1\n";
    const std::string ScriptFile = AFolder + "/mk50k.py";
    FILE* Out = std::fopen(ScriptFile.c_str(), "w");
    if (Out == nullptr)
        return false;
    std::fputs(Script.c_str(), Out);
    std::fclose(Out);
    return Run("python3 " + Quote(ScriptFile) + " " + Quote(Source) + " && find " + Quote(Source) +
               " -exec touch -d '2024-03-01 12:00:00 UTC' {} + && truncate -s 2G " + Quote(AImage) +
               " && mkfs.btrfs -q -f -L b50k --rootdir " + Quote(Source) + " " + Quote(AImage) +
               " >/dev/null && rm -rf " + Quote(Source));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::string Folder = argv[1];
    const std::string Image = Folder + "/b50k.img";
    if (!MakeVolume(Folder, Image)) {
        std::fprintf(stderr, "bench-btrfs-list: the volume could not be made\n");
        return 1;
    }
    CreateEngine();
    const int32_t Number = Drives->Mount(Image, false);
    if (Number < 0 || Drives->List[static_cast<size_t>(Number)].FileSystem != fsBtrfs) {
        std::fprintf(stderr, "bench-btrfs-list: the volume was not recognised\n");
        return 1;
    }
    const std::string Peer = "btrfs inspect-internal dump-tree " + Quote(Image) + " >/dev/null";
    // Warm: the image's metadata in the page cache for both.
    Run(Peer);
    double Ours = 1e9;
    double DumpTree = 1e9;
    size_t Count = 0;
    for (int Run = 0; Run < cRuns; ++Run) {
        const auto Start = std::chrono::steady_clock::now();
        {
            TContinueAnalyseScope Continue;
            General->AnalyseSystem(Number);
        }
        Ours = std::min(Ours, Seconds(Start));
        Count = Files->List.size();
        DumpTree = BestTime(DumpTree, TimeCommand(Peer), "dump-tree");
    }
    if (Count < 50500 || Drives->List[static_cast<size_t>(Number)].Analysed != aiFull) {
        std::fprintf(stderr, "bench-btrfs-list: %zu files found, or the analysis failed\n", Count);
        return 1;
    }
    std::printf("# btrfs-list: %zu files, %s; AnalyseSystem %.3f s, dump-tree %.3f s\n", Count, CoreFacts().c_str(),
                Ours, DumpTree);
    std::printf("btrfs-list-vs-dump-tree: %.2f ratio (target < 1.0)\n", Ours / DumpTree);
    FreeEngine();
    return 0;
}
