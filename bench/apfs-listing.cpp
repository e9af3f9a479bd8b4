// bench-apfs-listing FOLDER: the APFS reader over a 1 GiB container of 50,000 files in 100
// folders (tests/fixtures/apfs/make-apfs.sh big), the image in the page cache. The listing
// (TGeneral.GetFiles) against `fls -P apfs -B 20002 -r -p` and against `fsapfsinfo -H`; the full
// analysis with its scan for orphaned leaves against the same fls plus a pread of the 512 MiB
// window the scan reads (fls reads none of it); the analysis's peak resident bytes per found
// file. Ours runs in a child process per run, so that its memory is its own; best of three,
// alternating with the peers. Times are ratios, ours over theirs. VELMORA_APFS_BENCH_IMAGE names
// a container made before.
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include <algorithm>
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
// The scan's window: 2048 blocks before the lowest node of the walk (the container's object
// map at block 20000 of mkapfs's layout), 131,072 blocks of 4 KiB.
constexpr int64_t cWindowStart = (20000 - 2048) * int64_t(4096);
constexpr int64_t cWindowBytes = 131072 * int64_t(4096);

// The outcome of one run of ours. Negative Seconds marks a run that failed, and in main also a
// best result not yet set.
struct TRun
{
    double Seconds = -1;
    int64_t Files = 0;
    int64_t PeakBytes = 0;
};

// The body of the forked child: sets up an engine, times one listing or analysis and sends the
// seconds and the entry count through ADescriptor. It never returns: _exit ends the child without
// running the exit handlers or flushing the stdio buffers it inherited from the parent. Status 2
// means the result could not be written, 3 that the analysis did not finish in full.
void InChild(const std::string& AImage, bool AAnalyse, int ADescriptor)
{
    CreateEngine();
    Drives->RegisterImagePath(AImage);
    TDriveInfo Drive;
    Drives->ClearInfo(Drive);
    Drive.Drive = AImage;
    Drive.DriveTypes = {dtMounted};
    Drive.FileSystem = fsAPFS;
    Drive.BytesPerSector = 512;
    // Whole sectors only: 1 GiB gives 2,097,152, and a partial one at the end is dropped.
    Drive.SectorsCount = static_cast<int64_t>(std::filesystem::file_size(AImage)) / 512;
    const int32_t Number = Drives->Add(Drive, false);
    OnAnalyseStateChanged = [](int32_t, bool AStarted) { ContinueAnalyse = AStarted; };
    double Shown = 0;
    OnAnalyseProgressChanged = [&Shown](double APosition) { Shown = ProgressBase + APosition * ProgressShare; };
    ContinueAnalyse = true;
    int64_t Count = 0;
    // The clock starts once the engine and the drive record are ready, so their setup is not part
    // of our time.
    const auto Start = std::chrono::steady_clock::now();
    if (AAnalyse) {
        General->AnalyseSystem(Number);
        Count = static_cast<int64_t>(Files->List.size());
    } else {
        TFileArray Listed;
        General->GetFiles(&Drives->List[static_cast<size_t>(Number)], Listed, false, nullptr);
        Count = static_cast<int64_t>(Listed.size());
    }
    const double Result[2] = {Seconds(Start), static_cast<double>(Count)};
    // Sixteen bytes fit into an empty pipe, so the child can write them and exit without waiting
    // for the parent to read.
    if (write(ADescriptor, Result, sizeof(Result)) != static_cast<ssize_t>(sizeof(Result)))
        _exit(2);
    _exit(!AAnalyse || Drives->List[static_cast<size_t>(Number)].Analysed == aiFull ? 0 : 3);
}

// Runs InChild in a new process and collects its result from the pipe and its peak memory from
// wait4. Every failure, from the pipe to a nonzero exit status, leaves Seconds at -1.
TRun Ours(const std::string& AImage, bool AAnalyse)
{
    TRun Result;
    int Pipe[2];
    if (pipe(Pipe) != 0)
        return Result;
    const pid_t Child = fork();
    if (Child == 0) {
        close(Pipe[0]);
        InChild(AImage, AAnalyse, Pipe[1]);
    }
    // The parent must close its own writing end before it reads: otherwise a child that died
    // without writing would leave read waiting forever instead of meeting the end of the pipe.
    close(Pipe[1]);
    double Values[2] = {-1, 0};
    const bool Read = read(Pipe[0], Values, sizeof(Values)) == static_cast<ssize_t>(sizeof(Values));
    close(Pipe[0]);
    int Status = 0;
    rusage Usage{};
    // A failed fork is tested first, since wait4 with -1 would wait for any child. The exit status
    // counts even when the values arrived, because the child writes them before it reports an
    // incomplete analysis.
    if (Child < 0 || wait4(Child, &Status, 0, &Usage) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0 ||
        !Read)
        return Result;
    Result.Seconds = Values[0];
    Result.Files = static_cast<int64_t>(Values[1]);
    // Linux gives ru_maxrss in KiB: 51,200 becomes 52,428,800 bytes.
    Result.PeakBytes = static_cast<int64_t>(Usage.ru_maxrss) * 1024;
    return Result;
}

// The time includes starting the shell and the tool; a nonzero exit status gives -1.
double TimeCommand(const std::string& ACommand)
{
    const auto Start = std::chrono::steady_clock::now();
    return Run(ACommand) ? Seconds(Start) : -1;
}

// Times reading the scan's window in 4 MiB pieces, 128 of them for 512 MiB. This is added to the
// time of fls, which does not read that area.
double TimeWindowRead(const std::string& AImage)
{
    const int Descriptor = open(AImage.c_str(), O_RDONLY);
    if (Descriptor < 0)
        return -1;
    // Allocated and zeroed before the clock starts, so that only the reads are timed.
    std::vector<char> Buffer(4 << 20);
    const auto Start = std::chrono::steady_clock::now();
    for (int64_t Offset = 0; Offset < cWindowBytes; Offset += int64_t(Buffer.size()))
        if (pread(Descriptor, Buffer.data(), Buffer.size(), cWindowStart + Offset) <= 0)
            break;
    const double Result = Seconds(Start);
    close(Descriptor);
    return Result;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    for (const char* Tool : {"fls", "fsapfsinfo"})
        if (!Run(std::string("command -v ") + Tool + " >/dev/null 2>&1")) {
            std::fprintf(stderr, "missing tool: %s (tools/install-deps.sh installs it)\n", Tool);
            return 1;
        }
    // A container named here is used as it is and not made again. It must have the maker's layout,
    // because the window's offset and the block passed to fls are fixed.
    const char* Given = std::getenv("VELMORA_APFS_BENCH_IMAGE");
    const std::string Image = Given != nullptr ? Given : (std::filesystem::path(argv[1]) / "big.img").string();
    if (Given == nullptr && !Run("bash " + Quote(VELMORA_SOURCE_DIR "/tests/fixtures/apfs/make-apfs.sh") + " " +
                                 Quote(Image) + " big >/dev/null")) {
        std::fprintf(stderr, "the container could not be made\n");
        return 1;
    }
    if (!std::filesystem::exists(Image)) {
        std::fprintf(stderr, "the container could not be made\n");
        return 1;
    }
    // Brings the image into the page cache, so that the first timed run does not pay for the disk.
    Run("cat " + Quote(Image) + " >/dev/null");
    const std::string Fls = "fls -P apfs -B 20002 -r -p " + Quote(Image) + " >/dev/null";
    const std::string Hierarchy = "fsapfsinfo -H " + Quote(Image) + " >/dev/null";
    TRun Listing;
    TRun Analysis;
    double FlsTime = 1e9;
    double HierarchyTime = 1e9;
    double WindowTime = 1e9;
    // Each round runs ours and the peers in turn, so that a slow spell of the machine does not
    // fall on one side alone. One failed run ends the benchmark without figures.
    for (int32_t I = 0; I < cRuns; ++I) {
        const TRun A = Ours(Image, false);
        const double B = TimeCommand(Fls);
        const double C = TimeCommand(Hierarchy);
        const TRun D = Ours(Image, true);
        const double E = TimeWindowRead(Image);
        if (A.Seconds < 0 || B < 0 || C < 0 || D.Seconds < 0 || E < 0) {
            std::fprintf(stderr, "a run failed (listing %.3f s, fls %.3f s, fsapfsinfo %.3f s, analysis %.3f s)\n",
                         A.Seconds, B, C, D.Seconds);
            return 1;
        }
        // The whole record of the fastest run is kept, so the count and peak memory belong to the
        // time printed. With 0.9, 0.7 and 0.8 s, the second run's record stays.
        if (Listing.Seconds < 0 || A.Seconds < Listing.Seconds)
            Listing = A;
        if (Analysis.Seconds < 0 || D.Seconds < Analysis.Seconds)
            Analysis = D;
        FlsTime = std::min(FlsTime, B);
        HierarchyTime = std::min(HierarchyTime, C);
        WindowTime = std::min(WindowTime, E);
    }
    // The 50,000 files and their 100 folders: a run that found fewer did less work, and its time
    // would make the ratio look better than it is.
    if (Listing.Files < 50100 || Analysis.Files < 50100) {
        std::fprintf(stderr, "too few files: listed %lld, analysed %lld\n", static_cast<long long>(Listing.Files),
                     static_cast<long long>(Analysis.Files));
        return 1;
    }
    std::printf("apfs-listing: %lld entries %.3f s; analysis %lld files %.3f s; fls %.3f s, fsapfsinfo -H %.3f s, "
                "window pread %.3f s\n",
                static_cast<long long>(Listing.Files), Listing.Seconds, static_cast<long long>(Analysis.Files),
                Analysis.Seconds, FlsTime, HierarchyTime, WindowTime);
    std::printf("apfs-listing-vs-fls: %.2f ratio (target <= 0.7)\n", Listing.Seconds / FlsTime);
    // With fls at 2.0 s, the window at 0.1 s and the analysis at 1.89 s, this prints 0.90.
    std::printf("apfs-analyse-vs-fls-and-read: %.2f ratio (target <= 1.0)\n",
                Analysis.Seconds / (FlsTime + WindowTime));
    std::printf("apfs-listing-vs-fsapfsinfo: %.2f ratio (target <= 0.35)\n", Listing.Seconds / HierarchyTime);
    // The peak covers the whole child process, engine included: 52,428,800 bytes over 50,100 files
    // print as 1046.
    std::printf("apfs-analyse-bytes-per-file: %.0f bytes\n",
                double(Analysis.PeakBytes) / double(std::max<int64_t>(1, Analysis.Files)));
    return 0;
}
