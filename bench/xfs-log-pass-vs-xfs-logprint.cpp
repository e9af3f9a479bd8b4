// bench-xfs-log-pass-vs-xfs-logprint FOLDER: the XFS reader's log pass alone (after an untimed
// tree walk of the same analysis) over a 1200 MiB volume whose log holds some hundreds of
// records from position 0, against `xfs_logprint -t -s 0`, which walks the same records. Best
// of three, alternating; the ratio is our time over xfs_logprint's. The ratio against plain
// `xfs_logprint -t` (the records from tail to head only) is printed for information.
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uXFS.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

// The reader's walk and log pass, called apart.
struct TXFSTestAccess
{
    static void Walk(int32_t ADriveNumber)
    {
        XFS->DoBeforeAnalyse(&Drives->List[static_cast<size_t>(ADriveNumber)]);
        XFS->AnalyseTree(ADriveNumber, false);
    }
    static void Log(int32_t ADriveNumber)
    {
        XFS->AnalyseLog(ADriveNumber, false);
        XFS->DoAfterAnalyse(&Drives->List[static_cast<size_t>(ADriveNumber)]);
    }
};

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
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string Folder = argv[1];
    const std::string Image = Folder + "/xfs-log-bench.img";
    if (!Run("bash " + Quote(VELMORA_SOURCE_DIR "/tests/fixtures/xfs/make-xfs-log-bench.sh") + " " + Quote(Image) +
             " >/dev/null 2>" + Quote(Folder + "/make.err")) ||
        !std::ifstream(Image)) {
        std::fprintf(stderr, "bench-xfs-log-pass-vs-xfs-logprint: the image could not be made\n");
        return 1;
    }
    CreateEngine();
    Drives->RegisterImagePath(Image);
    TDriveInfo Drive;
    Drive.Caption = "bench";
    Drive.Drive = Image;
    Drive.DriveTypes = {dtMounted};
    Drive.BytesPerSector = 512;
    Drive.SectorsCount = static_cast<int64_t>(std::filesystem::file_size(Image)) / 512;
    Drive.FileSystem = fsXFS;
    const int32_t Number = Drives->Add(Drive, false);
    if (Number < 0 || !XFS->GetDriveInfo(&Drives->List[static_cast<size_t>(Number)])) {
        std::fprintf(stderr, "bench-xfs-log-pass-vs-xfs-logprint: the volume was not recognised\n");
        return 1;
    }
    const std::string Logprint = "xfs_logprint -t -s 0 " + Quote(Image) + " >/dev/null 2>&1";
    const std::string Tail = "xfs_logprint -t " + Quote(Image) + " >/dev/null 2>&1";
    Run("cat " + Quote(Image) + " >/dev/null");
    double Ours = 1e9;
    double Theirs = 1e9;
    double TailOnly = 1e9;
    size_t Walked = 0;
    size_t Total = 0;
    for (int32_t Round = 0; Round < 3; ++Round) {
        ContinueAnalyse = true;
        TXFSTestAccess::Walk(Number);
        Walked = Files->List.size();
        const auto Start = std::chrono::steady_clock::now();
        TXFSTestAccess::Log(Number);
        Ours = std::min(Ours, Seconds(Start));
        Total = Files->List.size();
        const double Peer = TimeCommand(Logprint);
        const double Short = TimeCommand(Tail);
        if (Peer <= 0 || Short <= 0) {
            std::fprintf(stderr, "bench-xfs-log-pass-vs-xfs-logprint: xfs_logprint failed\n");
            return 1;
        }
        Theirs = std::min(Theirs, Peer);
        TailOnly = std::min(TailOnly, Short);
    }
    std::printf("xfs-log-pass: %zu files from the walk, %zu after the log pass; log pass %.3f s, "
                "xfs_logprint -t -s 0 %.3f s, xfs_logprint -t %.3f s\n",
                Walked, Total, Ours, Theirs, TailOnly);
    std::printf("xfs-log-pass-vs-xfs-logprint-tail: %.2f ratio (for information)\n", Ours / TailOnly);
    std::printf("xfs-log-pass-vs-xfs-logprint: %.2f ratio (target <= 0.7)\n", Ours / Theirs);
    FreeEngine();
    return 0;
}
