// bench-ntfs-logfile-pass-vs-ntfsrecover FOLDER: the NTFS reader's $LogFile pass over a 64 MiB log
// of index-add records (tests/fixtures/ntfs/make-ntfs-logfile-fixture.sh IMAGE 4096 16G --bulk: a
// 16 GiB sparse volume, one folder that the log fills with numbered names) against
// `ntfsrecover -f -n -v` (which decodes every record and applies nothing), on the same image in
// the page cache, alternating, best of 3. Ours runs in a child process: the volume and its MFT
// are read first, then the pass alone is timed. The memory figure is the pass's peak resident
// bytes beyond what the found-file list keeps afterwards, over the files the log gave.
// VELMORA_NTFS_LOG_BENCH_IMAGE names an image made before.
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uNTFS.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int32_t cRuns = 3;

struct TRun
{
    double Seconds = -1;
    double Files = 0;
    double BytesPerFile = 0;
};

// The resident bytes of this process now (VmRSS).
int64_t ResidentBytes()
{
    std::ifstream Status("/proc/self/status");
    std::string Word;
    while (Status >> Word) {
        if (Word == "VmRSS:") {
            int64_t KiB = 0;
            Status >> KiB;
            return KiB * 1024;
        }
    }
    return 0;
}

void PassInChild(const std::string& AImage, int ADescriptor)
{
    CreateEngine();
    Drives->RegisterImagePath(AImage);
    TDriveInfo Drive;
    Drives->ClearInfo(Drive);
    Drive.Drive = AImage;
    Drive.DriveTypes = {dtMounted};
    Drive.FileSystem = fsNTFS;
    Drive.BytesPerSector = 512;
    Drive.SectorsCount = static_cast<int64_t>(std::filesystem::file_size(AImage)) / 512;
    const int32_t Number = Drives->Add(Drive, false);
    ContinueAnalyse = true;
    if (!NTFS->GetDriveInfo(&Drives->List[static_cast<size_t>(Number)], false, false))
        _exit(3);
    NTFS->AnalyseMFTRecords(Number, false);
    const size_t Before = Files->List.size();
    malloc_trim(0);
    const int64_t Resident = ResidentBytes();
    const auto Start = std::chrono::steady_clock::now();
    NTFS->AnalyseLogFile(Number);
    const double Elapsed = Seconds(Start);
    rusage Usage{};
    getrusage(RUSAGE_SELF, &Usage);
    malloc_trim(0);
    // What stays after the pass is the found-file list's.
    const int64_t Kept = ResidentBytes();
    const int64_t Peak = static_cast<int64_t>(Usage.ru_maxrss) * 1024;
    const double Found = static_cast<double>(Files->List.size() - Before);
    const double Result[3] = {Elapsed, Found, Found > 0 ? double(Peak - std::max(Kept, Resident)) / Found : 0.0};
    if (write(ADescriptor, Result, sizeof(Result)) != static_cast<ssize_t>(sizeof(Result)))
        _exit(2);
    _exit(0);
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
        PassInChild(AImage, Pipe[1]);
    }
    close(Pipe[1]);
    double Values[3] = {-1, 0, 0};
    const bool Read = read(Pipe[0], Values, sizeof(Values)) == static_cast<ssize_t>(sizeof(Values));
    close(Pipe[0]);
    int Status = 0;
    if (Child < 0 || waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0 || !Read)
        return Result;
    return {Values[0], Values[1], Values[2]};
}

double Ntfsrecover(const std::string& AImage)
{
    const auto Start = std::chrono::steady_clock::now();
    const pid_t Child = fork();
    if (Child == 0) {
        const int Null = open("/dev/null", O_WRONLY);
        dup2(Null, 1);
        dup2(Null, 2);
        execlp("ntfsrecover", "ntfsrecover", "-f", "-n", "-v", AImage.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int Status = 0;
    // It ends with status 1 at the first page that is not a record page.
    if (Child < 0 || waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) > 1)
        return -1;
    return Seconds(Start);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    if (!Run("command -v ntfsrecover >/dev/null 2>&1")) {
        std::fprintf(stderr, "missing tool: ntfsrecover (tools/install-deps.sh installs ntfs-3g)\n");
        return 1;
    }
    const char* Given = std::getenv("VELMORA_NTFS_LOG_BENCH_IMAGE");
    std::string Image = Given != nullptr ? Given : "";
    if (Image.empty()) {
        Image = (std::filesystem::path(argv[1]) / "ntfs-log-bench.img").string();
        const std::filesystem::path Script =
            std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "fixtures" / "ntfs" / "make-ntfs-logfile-fixture.sh";
        if (!Run("bash " + Quote(Script.string()) + " " + Quote(Image) + " 4096 16G --bulk >/dev/null 2>&1") ||
            !std::filesystem::exists(Image)) {
            std::fprintf(stderr, "the benchmark image could not be made (needs root, /dev/fuse, mkntfs, ntfs-3g)\n");
            return 1;
        }
    }
    Run("cat " + Quote(Image) + " > /dev/null");
    TRun Best;
    double BestPeer = -1;
    for (int32_t I = 0; I < cRuns; ++I) {
        const TRun A = Ours(Image);
        const double B = Ntfsrecover(Image);
        if (A.Seconds < 0 || B < 0) {
            std::fprintf(stderr, "a pass did not run (ours %.3f s, ntfsrecover %.3f s)\n", A.Seconds, B);
            return 1;
        }
        if (Best.Seconds < 0 || A.Seconds < Best.Seconds)
            Best = A;
        if (BestPeer < 0 || B < BestPeer)
            BestPeer = B;
    }
    std::printf("ntfs-logfile-pass-seconds: %.3f s (%.0f files listed from the log)\n", Best.Seconds, Best.Files);
    std::printf("ntfsrecover-seconds: %.3f s\n", BestPeer);
    std::printf("ntfs-logfile-bytes-per-record: %.0f bytes (target <= 256)\n", Best.BytesPerFile);
    std::printf("ntfs-logfile-pass-vs-ntfsrecover: %.3f ratio (target <= 0.3)\n", Best.Seconds / BestPeer);
    return 0;
}
