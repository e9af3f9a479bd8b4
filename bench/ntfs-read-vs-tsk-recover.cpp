// bench-ntfs-read-vs-tsk-recover FOLDER: the NTFS file-data read on a 1 GiB volume (4 KiB clusters)
// of about 50,000 files, 2,000 of them compressed text in one folder
// (tests/fixtures/ntfs/make-ntfs-bench.sh, through ntfs-3g), in the page cache. Two figures, each
// a time of ours over the peer tool's, measured in the same run, alternating, best of several runs
// (lower is better):
//   - the analysis, then every existing file read through GetFileData in pieces of 131,072 bytes
//     (as the recovery reads) and written into a tmpfs folder, against `tsk_recover -a` into a
//     tmpfs folder (the metadata files left out on both sides);
//   - the 2,000 compressed files alone, read and written the same way from the listing an analysis
//     made before (as a recovery of one folder of the file view does), against
//     `tsk_recover -a -d` on their folder.
// VELMORA_NTFS_BENCH_IMAGE names an image made before.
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
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int32_t cRuns = 3;
constexpr int64_t cPiece = 131072;

// Seconds the command took, -1 when it failed.
double TimeCommand(const std::string& ACommand)
{
    const auto Start = std::chrono::steady_clock::now();
    if (!Run(ACommand))
        return -1;
    return Seconds(Start);
}

// The bytes of the regular files below AFolder.
int64_t TreeBytes(const std::string& AFolder)
{
    int64_t Result = 0;
    std::error_code Error;
    for (auto It = std::filesystem::recursive_directory_iterator(AFolder, Error);
         !Error && It != std::filesystem::recursive_directory_iterator(); It.increment(Error)) {
        if (It->is_regular_file(Error))
            Result += static_cast<int64_t>(It->file_size(Error));
    }
    return Result;
}

// The existing files of the volume; like tsk_recover, without the metadata files ($MFT, $LogFile
// and the rest, in the system folder).
bool Wanted(const TFile& AFile, int32_t ADrive, int64_t AParent)
{
    return AFile.FileInfo.aDriveNumber == ADrive && !AFile.FileInfo.blnFolder && !AFile.FileInfo.blnDeleted &&
           AFile.ParentCluster != cPseudoEntryParent && AFile.ParentCluster != cSystemDataCluster &&
           (AParent < 0 || AFile.ParentCluster == AParent);
}

// Every wanted file of the found-file list read in pieces into AOutput/<parent record>/<name>;
// ABytes counts what was written, AFiles the files.
bool ReadInto(int32_t ADrive, int64_t AParent, const std::string& AOutput, int64_t& ABytes, int64_t& AFiles)
{
    ABytes = 0;
    AFiles = 0;
    TBytes Piece;
    std::string Folder;
    int64_t FolderParent = -2;
    for (size_t I = 0; I < Files->List.size(); ++I) {
        TFile& File = Files->List[I];
        if (!Wanted(File, ADrive, AParent))
            continue;
        if (File.ParentCluster != FolderParent) {
            FolderParent = File.ParentCluster;
            Folder = AOutput + "/" + std::to_string(FolderParent);
            mkdir(Folder.c_str(), 0755);
        }
        const std::string Path = Folder + "/" + File.FileInfo.strName;
        const int Output = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (Output < 0)
            return false;
        for (int64_t Offset = 0; Offset < File.FileInfo.aSize; Offset += cPiece) {
            General->GetFileData(Piece, File, Offset, std::min(cPiece, File.FileInfo.aSize - Offset), -1);
            if (!Piece.empty() && write(Output, Piece.data(), Piece.size()) != static_cast<ssize_t>(Piece.size())) {
                close(Output);
                return false;
            }
            ABytes += static_cast<int64_t>(Piece.size());
            if (static_cast<int64_t>(Piece.size()) < std::min(cPiece, File.FileInfo.aSize - Offset))
                break;
        }
        close(Output);
        ++AFiles;
    }
    return true;
}

// The analysis, then every existing file into AOutput.
double AnalyseAndRecover(int32_t ADrive, const std::string& AOutput, int64_t& ABytes, int64_t& AFiles)
{
    Files->Clear(ADrive, false);
    const auto Start = std::chrono::steady_clock::now();
    General->AnalyseSystem(ADrive);
    if (!ReadInto(ADrive, -1, AOutput, ABytes, AFiles))
        return -1;
    return Seconds(Start);
}

// The record of the root's folder AName after an analysis, -1 when there is none.
int64_t RootFolder(int32_t ADrive, const std::string& AName)
{
    for (const TFile& File : Files->List) {
        if (File.FileInfo.aDriveNumber == ADrive && File.FileInfo.blnFolder && !File.FileInfo.blnDeleted &&
            File.ParentCluster == cRootCluster && File.FileInfo.strName == AName)
            return File.FileInfo.FirstCluster;
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    if (!Run("command -v tsk_recover >/dev/null 2>&1")) {
        std::fprintf(stderr, "ntfs-read-vs-tsk-recover: tsk_recover is missing\n");
        return 1;
    }
    std::string Image = std::getenv("VELMORA_NTFS_BENCH_IMAGE") ? std::getenv("VELMORA_NTFS_BENCH_IMAGE") : "";
    if (Image.empty()) {
        Image = (std::filesystem::path(argv[1]) / "ntfs-bench.img").string();
        const std::string Maker = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/ntfs/make-ntfs-bench.sh";
        if (!Run("PATH=\"$PATH:/usr/sbin:/sbin\" bash " + Quote(Maker) + " " + Quote(Image) + " >/dev/null 2>&1") ||
            !std::filesystem::exists(Image)) {
            std::fprintf(stderr, "ntfs-read-vs-tsk-recover: the benchmark image could not be made (needs /dev/fuse, "
                                 "mkntfs, ntfs-3g)\n");
            return 1;
        }
    }
    Run("cat " + Quote(Image) + " > /dev/null");
    const std::string Shm = "/dev/shm/velmora-bench-ntfs-" + std::to_string(getpid());

    CreateEngine();
    OnAnalyseStateChanged = [](int32_t, bool AStarted) { ContinueAnalyse = AStarted; };
    int32_t Drive = -1;
    if (Drives->RegisterImagePath(Image)) {
        TDriveInfo Record;
        Record.Caption = "ntfs-bench";
        Record.Drive = Image;
        Record.DriveTypes = {dtMounted};
        Drive = Drives->Add(Record, false);
    }
    if (Drive < 0 || !Drives->GetInfo(&Drives->List[static_cast<size_t>(Drive)], true, false) ||
        Drives->List[static_cast<size_t>(Drive)].FileSystem != fsNTFS) {
        std::fprintf(stderr, "ntfs-read-vs-tsk-recover: the volume is not recognised\n");
        FreeEngine();
        return 1;
    }

    double OursAll = 1e9, TskAll = 1e9, OursComp = 1e9, TskComp = 1e9;
    int64_t Bytes = 0, Count = 0, CompBytes = 0, CompCount = 0, TskBytes = 0, TskCompBytes = 0;
    bool Failed = false;
    // One untimed round warms the page cache.
    for (int32_t Round = 0; Round <= cRuns && !Failed; ++Round) {
        Run("rm -rf " + Quote(Shm) + " && mkdir -p " + Quote(Shm));
        const double All = AnalyseAndRecover(Drive, Shm, Bytes, Count);
        Run("rm -rf " + Quote(Shm));
        const double Tsk = TimeCommand("tsk_recover -a -f ntfs " + Quote(Image) + " " + Quote(Shm) + " >/dev/null");
        TskBytes = TreeBytes(Shm);
        Run("rm -rf " + Quote(Shm) + " && mkdir -p " + Quote(Shm));

        const int64_t Comp = RootFolder(Drive, "comp");
        const auto Start = std::chrono::steady_clock::now();
        const bool Read = Comp >= 0 && ReadInto(Drive, Comp, Shm, CompBytes, CompCount);
        const double CompSeconds = Seconds(Start);
        Run("rm -rf " + Quote(Shm));
        // Without -a, tsk_recover takes the deleted files alone.
        const double TskD = TimeCommand("tsk_recover -a -d " + std::to_string(Comp) + " -f ntfs " + Quote(Image) + " " +
                                        Quote(Shm) + " >/dev/null");
        TskCompBytes = TreeBytes(Shm);
        Run("rm -rf " + Quote(Shm));
        Failed = All < 0 || Tsk < 0 || !Read || TskD < 0;
        if (Round > 0) {
            OursAll = std::min(OursAll, All);
            TskAll = std::min(TskAll, Tsk);
            OursComp = std::min(OursComp, CompSeconds);
            TskComp = std::min(TskComp, TskD);
        }
    }
    FreeEngine();
    if (Failed || Count < 50000 || TskBytes != Bytes || TskCompBytes != CompBytes || CompCount != 2000) {
        std::fprintf(stderr,
                     "ntfs-read-vs-tsk-recover: a run failed, or the two sides differ: %lld files, %lld bytes "
                     "(tsk_recover %lld), %lld compressed files, %lld bytes (tsk_recover %lld)\n",
                     static_cast<long long>(Count), static_cast<long long>(Bytes), static_cast<long long>(TskBytes),
                     static_cast<long long>(CompCount), static_cast<long long>(CompBytes),
                     static_cast<long long>(TskCompBytes));
        return 1;
    }
    std::printf("ntfs-read-all-ours: %.3f s for %lld files, %lld bytes (best of %d)\n", OursAll,
                static_cast<long long>(Count), static_cast<long long>(Bytes), cRuns);
    std::printf("ntfs-read-all-tsk-recover: %.3f s for %lld bytes (best of %d)\n", TskAll,
                static_cast<long long>(TskBytes), cRuns);
    std::printf("ntfs-read-all-vs-tsk-recover: %.2f ratio (target < 1.0)\n", OursAll / TskAll);
    std::printf("ntfs-read-compressed-ours: %.3f s for %lld files, %lld bytes (best of %d)\n", OursComp,
                static_cast<long long>(CompCount), static_cast<long long>(CompBytes), cRuns);
    std::printf("ntfs-read-compressed-tsk-recover: %.3f s for %lld bytes (best of %d)\n", TskComp,
                static_cast<long long>(TskCompBytes), cRuns);
    std::printf("ntfs-read-compressed-vs-tsk-recover: %.2f ratio (target < 1.0)\n", OursComp / TskComp);
    return 0;
}
