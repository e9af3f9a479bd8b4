// bench-xfs-read-all FOLDER: every file of a 1200 MiB XFS volume with 50,000 files (860 MB of
// data) read through TGeneral::GetFileData in pieces of 128 KiB, as the recovery reads, against
// cat of the whole image to /dev/null; and against the kernel reading every file (cat) from a
// fresh read-only loop mount of the image, when the machine allows one. Lower is better.
#include "BenchSupport.h"
#include "FsListingBench.h"
#include "MountedVolumes.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace {

constexpr int64_t cPiece = 131072;

double SecondsOf(const std::function<void()>& AWork)
{
    const auto Start = std::chrono::steady_clock::now();
    AWork();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string Folder = argv[1];
    const std::string Image = Folder + "/xfs-bench.img";
    const TCommandRun Made = RunCommand({"bash", VELMORA_SOURCE_DIR "/tests/fixtures/xfs/make-xfs-bench.sh", Image},
                                        "/dev/null", Folder + "/make.err");
    if (Made.Status != 0 || !std::ifstream(Image)) {
        std::fprintf(stderr, "bench-xfs-read-all: the image could not be made: %s\n", Made.Errors.c_str());
        return 1;
    }
    CreateEngine();
    ContinueAnalyse = true;
    std::vector<TMountedVolume> Volumes;
    if (MountImageVolumes(Image, Volumes) < 0 || Volumes.size() != 1) {
        std::fprintf(stderr, "bench-xfs-read-all: the image could not be mounted\n");
        return 1;
    }
    TFileArray Files;
    General->GetFiles(&Drives->List[static_cast<size_t>(Volumes[0].DriveNumber)], Files, false, {});
    int64_t Bytes = 0;
    const auto ReadAll = [&] {
        Bytes = 0;
        TBytes Data;
        for (TFile& File : Files) {
            if (File.FileInfo.blnFolder)
                continue;
            for (int64_t Position = 0; Position < File.FileInfo.aSize; Position += cPiece) {
                General->GetFileData(Data, File, Position, cPiece, -1);
                Bytes += static_cast<int64_t>(Data.size());
            }
        }
    };
    const std::string Errors = Folder + "/cat.err";
    const auto Cat = [&] { RunCommand({"cat", Image}, "/dev/null", Errors); };
    ReadAll();
    Cat();
    double Ours = std::numeric_limits<double>::infinity();
    double Theirs = Ours;
    for (int Round = 0; Round < 3; ++Round) {
        Ours = std::min(Ours, SecondsOf(ReadAll));
        Theirs = std::min(Theirs, SecondsOf(Cat));
    }
    std::printf("xfs-read-all-files: %zu files, %lld bytes\n", Files.size(), static_cast<long long>(Bytes));
    std::printf("xfs-read-all-ours: %.3f s (best of 3)\n", Ours);
    std::printf("xfs-read-all-cat: %.3f s (best of 3)\n", Theirs);

    // The kernel on a fresh read-only loop mount each round (its file cache starts empty; the
    // image itself stays in the page cache as for the other two).
    const std::string Mount = Folder + "/mnt";
    std::filesystem::create_directories(Mount);
    double Kernel = std::numeric_limits<double>::infinity();
    for (int Round = 0; Round <= 3; ++Round) {
        if (RunCommand({"mount", "-o", "ro,loop", Image, Mount}, "/dev/null", Errors).Status != 0) {
            std::fprintf(stderr, "bench-xfs-read-all: no loop mount here, no figure against the kernel\n");
            Kernel = -1;
            break;
        }
        const double Seconds = SecondsOf([&] {
            RunCommand({"sh", "-c", "find '" + Mount + "' -type f -exec cat {} + >/dev/null"}, "/dev/null", Errors);
        });
        RunCommand({"umount", Mount}, "/dev/null", Errors);
        if (Round > 0)
            Kernel = std::min(Kernel, Seconds);
    }
    if (Kernel > 0)
        std::printf("xfs-read-all-kernel: %.3f s (best of 3)\n", Kernel);
    if (Kernel > 0)
        std::printf("xfs-read-all-vs-kernel: %.2f ratio (no target)\n", Ours / Kernel);
    const double ImageMiB = static_cast<double>(std::filesystem::file_size(Image)) / 1048576.0;
    const double DataMiB = static_cast<double>(Bytes) / 1048576.0;
    std::printf("xfs-read-all-vs-cat: %.2f ratio (target <= 1.2%s)\n", Ours / Theirs,
                SpeedFacts("cat", ImageMiB / Theirs, DataMiB / Ours).c_str());
    FreeEngine();
    return 0;
}
