// bench-apfs-tree-walk-vs-fls FOLDER: the APFS reader's walk of a volume's file-system tree (the
// object map, then every node once) over a 1 GiB container holding 50,000 files in 100 folders
// (a tree of three levels, a map of two), made by tests/fixtures/apfs/make-apfs.sh, against
// `fls -P apfs -B 20002 -r -p` of the same image, the image in the page cache. Best of three,
// alternating; the ratio is our time over fls's. fsapfsinfo -H is timed as a second peer.
#include "BenchSupport.h"
#include "e_uAPFS.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace {

double TimeCommand(const std::string& ACommand)
{
    const auto Start = std::chrono::steady_clock::now();
    if (!Run(ACommand))
        return -1;
    return Seconds(Start);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-apfs-tree-walk-vs-fls FOLDER\n");
        return 1;
    }
    const std::filesystem::path Image = std::filesystem::path(argv[1]) / "big.img";
    if (!Run("bash " + Quote(VELMORA_SOURCE_DIR "/tests/fixtures/apfs/make-apfs.sh") + " " + Quote(Image.string()) +
             " big >/dev/null") ||
        !std::filesystem::exists(Image)) {
        std::fprintf(stderr, "bench-apfs-tree-walk-vs-fls: the container could not be made\n");
        return 1;
    }
    CreateEngine();
    Drives->RegisterImagePath(Image.string());
    TDriveInfo Record;
    Record.Caption = "bench";
    Record.Drive = Image.string();
    Record.DriveTypes = {dtMounted};
    Record.BytesPerSector = 512;
    Record.SectorsCount = static_cast<int64_t>(std::filesystem::file_size(Image)) / 512;
    Record.FileSystem = fsAPFS;
    const int32_t Number = Drives->Add(Record, false);
    PDriveInfo Drive = Number >= 0 ? &Drives->List[static_cast<size_t>(Number)] : nullptr;
    if (Drive == nullptr || !APFS->GetDriveInfo(Drive) || Drive->APFSInfo.Volumes.empty()) {
        std::fprintf(stderr, "bench-apfs-tree-walk-vs-fls: the container was not recognised\n");
        return 1;
    }
    const std::string Fls = "fls -P apfs -B 20002 -r -p " + Quote(Image.string()) + " >/dev/null";
    const std::string Hierarchy = "fsapfsinfo -H " + Quote(Image.string()) + " >/dev/null";
    Run("cat " + Quote(Image.string()) + " >/dev/null");
    TAPFS::TTreeWalk Walk;
    double Ours = 1e9;
    double Theirs = 1e9;
    double Second = 1e9;
    for (int32_t Round = 0; Round < 3; ++Round) {
        const auto Start = std::chrono::steady_clock::now();
        {
            TContinueAnalyseScope Continue;
            APFS->ClearAnalysedBlocks();
            APFS->WalkVolume(Drive, 0, false, Walk);
        }
        Ours = std::min(Ours, Seconds(Start));
        const double FlsTime = TimeCommand(Fls);
        const double HierarchyTime = TimeCommand(Hierarchy);
        if (FlsTime <= 0) {
            std::fprintf(stderr, "bench-apfs-tree-walk-vs-fls: fls failed\n");
            return 1;
        }
        Theirs = std::min(Theirs, FlsTime);
        if (HierarchyTime > 0)
            Second = std::min(Second, HierarchyTime);
    }
    if (Walk.Files.size() < 50100) {
        std::fprintf(stderr, "bench-apfs-tree-walk-vs-fls: %zu inodes found\n", Walk.Files.size());
        return 1;
    }
    std::printf("apfs-tree-walk: %zu inodes, %zu directory records; walk %.3f s, fls %.3f s, fsapfsinfo -H %.3f s\n",
                Walk.Files.size(), Walk.DirEntries.size(), Ours, Theirs, Second);
    std::printf("apfs-tree-walk-vs-fsapfsinfo: %.2f ratio\n", Ours / Second);
    std::printf("apfs-tree-walk-vs-fls: %.2f ratio (target <= 0.5)\n", Ours / Theirs);
    FreeEngine();
    return 0;
}
