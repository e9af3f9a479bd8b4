// bench-ntfs-analyse-vs-fls FOLDER: the analysis of a 1 GiB NTFS volume of about 50,000 files
// (tests/fixtures/ntfs/make-ntfs-bench.sh, through ntfs-3g) by the engine's analysis, with the
// progress event assigned as the wizard assigns it, against `fls -r -p` on the same image in the
// page cache. Each side runs in a child process of its own, so that its peak memory is its own;
// the two alternate, best of several runs. VELMORA_NTFS_BENCH_IMAGE names an image made before.
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t cRuns = 3;

// One measured run of either side. Seconds stays -1 when the run failed, which main tests; Files
// stays 0 for fls, whose output is not counted.
struct TRun
{
    double Seconds = -1;
    int64_t PeakBytes = 0;
    int64_t Files = 0;
};

// Our analysis in this (child) process: seconds and the files listed, written to ADescriptor.
void AnalyseInChild(const std::string& AImage, int ADescriptor)
{
    // The engine is created after the fork, so the parent never holds one and its memory does not
    // enter the figures.
    CreateEngine();
    Drives->RegisterImagePath(AImage);
    TDriveInfo Drive;
    Drives->ClearInfo(Drive);
    Drive.Drive = AImage;
    Drive.DriveTypes = {dtMounted};
    Drive.FileSystem = fsNTFS;
    Drive.BytesPerSector = 512;
    // Whole sectors only: the division drops a tail shorter than 512 bytes. An image of exactly 1
    // GiB gives 2,097,152 sectors.
    Drive.SectorsCount = static_cast<int64_t>(std::filesystem::file_size(AImage)) / 512;
    const int32_t Number = Drives->Add(Drive, false);
    // What the main window and the wizard's progress page do with the analysis events.
    OnAnalyseStateChanged = [](int32_t, bool AStarted) { ContinueAnalyse = AStarted; };
    // Captured by reference by the progress handler, which is valid because the process ends
    // before this function's frame does.
    double Shown = 0;
    OnAnalyseProgressChanged = [&Shown](double APosition) { Shown = ProgressBase + APosition * ProgressShare; };
    const auto Start = std::chrono::steady_clock::now();
    General->AnalyseSystem(Number);
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    const int64_t Count = static_cast<int64_t>(Files->List.size());
    // Both values travel as doubles in one 16-byte write, which a pipe delivers whole. The file
    // count stays exact up to 2^53.
    const double Result[2] = {Seconds, static_cast<double>(Count)};
    // This function must end in _exit on every path: the caller has no exit of its own after it,
    // and a normal exit would also flush stdio buffers copied from the parent.
    if (write(ADescriptor, Result, sizeof(Result)) != static_cast<ssize_t>(sizeof(Result)))
        _exit(2);
    // Only a full analysis ends with 0. The parent rejects every other status, so a partial
    // listing cannot count as a fast run.
    _exit(Drives->List[static_cast<size_t>(Number)].Analysed == aiFull ? 0 : 3);
}

TRun Ours(const std::string& AImage)
{
    TRun Result;
    int Pipe[2];
    if (pipe(Pipe) != 0)
        return Result;
    const pid_t Child = fork();
    if (Child == 0) {
        close(Pipe[0]);
        AnalyseInChild(AImage, Pipe[1]);
    }
    // The parent has to close its copy of the write end before reading. Otherwise a child that
    // died without writing would leave the read waiting forever; now it returns 0 bytes and the
    // run is rejected.
    close(Pipe[1]);
    double Values[2] = {-1, 0};
    const bool Read = read(Pipe[0], Values, sizeof(Values)) == static_cast<ssize_t>(sizeof(Values));
    close(Pipe[0]);
    int Status = 0;
    // wait4 reports the usage of this one child, whereas RUSAGE_CHILDREN would give the largest
    // peak among all children waited for so far.
    rusage Usage{};
    if (Child < 0 || wait4(Child, &Status, 0, &Usage) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0 ||
        !Read)
        return Result;
    Result.Seconds = Values[0];
    Result.Files = static_cast<int64_t>(Values[1]);
    // Linux gives ru_maxrss in KiB.
    Result.PeakBytes = static_cast<int64_t>(Usage.ru_maxrss) * 1024;
    return Result;
}

TRun Fls(const std::string& AImage)
{
    TRun Result;
    // The clock covers the fork, the start of fls and its whole run; ours starts inside the child,
    // right before the analysis.
    const auto Start = std::chrono::steady_clock::now();
    const pid_t Child = fork();
    if (Child == 0) {
        // The listing is still produced but goes to /dev/null, so no terminal or file slows fls
        // down.
        const int Null = open("/dev/null", O_WRONLY);
        dup2(Null, 1);
        dup2(Null, 2);
        execlp("fls", "fls", "-f", "ntfs", "-r", "-p", AImage.c_str(), static_cast<char*>(nullptr));
        // Reached only when fls could not be started; the nonzero status leaves Seconds at -1.
        _exit(127);
    }
    int Status = 0;
    rusage Usage{};
    if (Child < 0 || wait4(Child, &Status, 0, &Usage) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        return Result;
    Result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    Result.PeakBytes = static_cast<int64_t>(Usage.ru_maxrss) * 1024;
    return Result;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    if (!Run("command -v fls >/dev/null 2>&1")) {
        std::fprintf(stderr, "missing tool: fls (tools/install-deps.sh installs it)\n");
        return 1;
    }
    // A variable that is set but empty counts as not given, and the image is then made in FOLDER.
    std::string Image = std::getenv("VELMORA_NTFS_BENCH_IMAGE") ? std::getenv("VELMORA_NTFS_BENCH_IMAGE") : "";
    if (Image.empty()) {
        Image = (std::filesystem::path(argv[1]) / "ntfs-bench.img").string();
        const std::filesystem::path Script =
            std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "fixtures" / "ntfs" / "make-ntfs-bench.sh";
        if (!Run("bash " + Quote(Script.string()) + " " + Quote(Image) + " >/dev/null 2>&1") ||
            !std::filesystem::exists(Image)) {
            std::fprintf(stderr, "the benchmark image could not be made (needs root, /dev/fuse, mkntfs, ntfs-3g)\n");
            return 1;
        }
    }
    // Reads the whole image once so that the first timed run does not pay for the disk.
    Run("cat " + Quote(Image) + " > /dev/null");
    TRun BestOurs;
    TRun BestFls;
    for (int32_t I = 0; I < cRuns; ++I) {
        const TRun A = Ours(Image);
        const TRun B = Fls(Image);
        if (A.Seconds < 0 || B.Seconds < 0) {
            std::fprintf(stderr, "a listing did not run (ours %.3f s, fls %.3f s)\n", A.Seconds, B.Seconds);
            return 1;
        }
        // The whole run is copied, so the peak memory and file count printed belong to the fastest
        // run, not to the lowest peak seen.
        if (BestOurs.Seconds < 0 || A.Seconds < BestOurs.Seconds)
            BestOurs = A;
        if (BestFls.Seconds < 0 || B.Seconds < BestFls.Seconds)
            BestFls = B;
    }
    std::printf("ntfs-analyse-seconds: %.3f s (%lld files listed)\n", BestOurs.Seconds,
                static_cast<long long>(BestOurs.Files));
    std::printf("fls-seconds: %.3f s\n", BestFls.Seconds);
    // Decimal megabytes: a peak of 102,400 KiB prints as 104.9 MB.
    std::printf("ntfs-analyse-peak-memory: %.1f MB\n", double(BestOurs.PeakBytes) / 1e6);
    std::printf("fls-peak-memory: %.1f MB\n", double(BestFls.PeakBytes) / 1e6);
    // 0.5 s against 1.0 s prints 0.50; below 1 our analysis is the faster one.
    std::printf("ntfs-analyse-time-vs-fls: %.2f ratio (target < 1.0)\n", BestOurs.Seconds / BestFls.Seconds);
    return 0;
}
