// bench-recovery-time-vs-cp FOLDER: recovers a file of 1 GiB, read through the sector-access path
// from an image in the page cache by a stand-in reader (the file lies in one run from the image's
// first sector, and the reader names that run as the ext readers do, so the copy may go inside the
// kernel), into a file of the same file system; and copies the image with cp. The two
// alternate, best of several runs, each starting without dirty pages. The ratio is our time over
// cp's (lower is better).
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t cImageBytes = int64_t(1) << 30;
constexpr int32_t cRuns = 5;

bool MakeImage(const std::string& APath)
{
    const int Descriptor = open(APath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Descriptor < 0)
        return false;
    std::vector<uint8_t> Block(1 << 20);
    bool Ok = true;
    for (int64_t Position = 0; Ok && Position < cImageBytes; Position += Block.size()) {
        for (size_t I = 0; I < Block.size(); I += 512)
            std::memset(Block.data() + I, static_cast<int>((Position + I) / 512 % 251), 512);
        Ok = pwrite(Descriptor, Block.data(), Block.size(), Position) == static_cast<ssize_t>(Block.size());
    }
    close(Descriptor);
    return Ok;
}

// Reads the whole file once, so that it sits in the page cache.
bool ReadAll(const std::string& APath)
{
    const int Descriptor = open(APath.c_str(), O_RDONLY | O_CLOEXEC);
    if (Descriptor < 0)
        return false;
    std::vector<uint8_t> Block(1 << 20);
    ssize_t Got = 0;
    while ((Got = read(Descriptor, Block.data(), Block.size())) > 0) {
    }
    close(Descriptor);
    return Got == 0;
}

int64_t FileSize(const std::string& APath)
{
    struct stat Status
    {};
    return stat(APath.c_str(), &Status) == 0 ? static_cast<int64_t>(Status.st_size) : -1;
}

double TimeCp(const std::string& ASource, const std::string& ATarget)
{
    const auto Start = std::chrono::steady_clock::now();
    const pid_t Child = fork();
    if (Child < 0)
        return -1;
    if (Child == 0) {
        execlp("cp", "cp", ASource.c_str(), ATarget.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int Status = 0;
    if (waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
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
    const std::filesystem::path Folder = argv[1];
    const std::string Image = (Folder / "image.bin").string();
    const std::string OursTarget = (Folder / "recovered.bin").string();
    const std::string CpTarget = (Folder / "copied.bin").string();
    if (!MakeImage(Image) || !ReadAll(Image)) {
        std::fprintf(stderr, "cannot write %s\n", Image.c_str());
        return 1;
    }
    CreateEngine();
    if (!Drives->RegisterImagePath(Image)) {
        std::fprintf(stderr, "cannot register %s\n", Image.c_str());
        return 1;
    }
    TDriveInfo Drive;
    Drive.Drive = Image;
    Drive.DriveTypes = {dtMounted};
    Drive.FileSystem = fsExt4;
    Drive.BytesPerSector = 512;
    Drive.SectorsCount = cImageBytes / 512;
    const int32_t DriveNumber = Drives->Add(Drive, false);
    // The stand-in reader: the file's bytes are the image's from its first sector on.
    Drives->ReaderHooks[fsExt4].GetFileData = [](PDriveInfo ADrive, TBytes& AResult, TFile& AFile, int64_t AStart,
                                                 int64_t ASize, int32_t, int32_t) {
        const int64_t Size = std::min(ASize, AFile.FileInfo.aSize - AStart);
        if (Size <= 0)
            return;
        const int64_t Sectors = (Size + 511) / 512;
        AResult.resize(static_cast<size_t>(Sectors * 512));
        if (General->ReadSectors(ADrive, ADrive->FirstSector + AStart / 512, Sectors, AResult.data(), true) <= 0)
            AResult.clear();
        else
            AResult.resize(static_cast<size_t>(Size));
    };
    Drives->ReaderHooks[fsExt4].GetFileFragments = [](TFile& AFile, TFileFragments& AResult, bool& AResident, int32_t) {
        AResult = {{0, 0, (AFile.FileInfo.aSize + 511) / 512}};
        AResident = false;
    };
    TFile File;
    Files->ClearInfo(File.FileInfo, DriveNumber);
    File.FileInfo.blnFolder = false;
    File.FileInfo.aSize = cImageBytes;

    auto TimeOurs = [&]() {
        ContinueRecovery = true;
        const auto Start = std::chrono::steady_clock::now();
        const TRecoveryResult Result = General->Recovery(File, OursTarget);
        const double Elapsed = Seconds(Start);
        return Result.Status == rsWhole && FileSize(OursTarget) == cImageBytes ? Elapsed : -1.0;
    };

    double BestOurs = 1e9;
    double BestCp = 1e9;
    for (int32_t Run = 0; Run < cRuns; ++Run) {
        std::filesystem::remove(OursTarget);
        std::filesystem::remove(CpTarget);
        sync();
        const double Ours = TimeOurs();
        std::filesystem::remove(OursTarget);
        sync();
        const double Cp = TimeCp(Image, CpTarget);
        if (Ours < 0 || Cp < 0 || FileSize(CpTarget) != cImageBytes) {
            std::fprintf(stderr, "a run failed\n");
            return 1;
        }
        BestOurs = std::min(BestOurs, Ours);
        BestCp = std::min(BestCp, Cp);
    }
    std::filesystem::remove(OursTarget);
    std::filesystem::remove(CpTarget);
    FreeEngine();
    std::printf("recovery-seconds: %.3f s (1 GiB, best of %d)\n", BestOurs, cRuns);
    std::printf("cp-seconds: %.3f s (1 GiB, best of %d)\n", BestCp, cRuns);
    const double MiB = static_cast<double>(cImageBytes) / 1048576.0;
    std::printf("recovery-time-vs-cp: %.2f ratio (target <= 1.1%s)\n", BestOurs / BestCp,
                SpeedFacts("cp", MiB / BestCp, MiB / BestOurs).c_str());
    return 0;
}
