// bench-exfat-list-read FOLDER: the exFAT reader on a 1 GiB volume (4 KiB clusters) holding 50,000
// files in 500 folders, copied through exfat-fuse, in the page cache. Two figures, each a time of
// ours over the peer tool's, measured in the same run, alternating, best of several runs (lower is
// better):
//   - fs-listing (mount, analysis, listing) against `fls -r -p`;
//   - the analysis and every file read in pieces of 131,072 bytes (as the recovery reads), in this
//     process, against `tsk_recover -a` writing every file into a tmpfs folder.
#include "BenchSupport.h"
#include "FsListingBench.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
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

double Analyse(int32_t ADrive, int64_t& AFiles)
{
    Files->Clear(ADrive, false);
    const auto Start = std::chrono::steady_clock::now();
    General->AnalyseSystem(ADrive);
    const double Result = Seconds(Start);
    AFiles = 0;
    for (const TFile& File : Files->List)
        AFiles += File.FileInfo.aDriveNumber == ADrive && File.ParentCluster != cPseudoEntryParent;
    return Result;
}

// The analysis, then every file's data in pieces; ABytes counts what came back.
double AnalyseAndRead(int32_t ADrive, int64_t& ABytes)
{
    Files->Clear(ADrive, false);
    const auto Start = std::chrono::steady_clock::now();
    General->AnalyseSystem(ADrive);
    ABytes = 0;
    TBytes Piece;
    for (size_t I = 0; I < Files->List.size(); ++I) {
        TFile& File = Files->List[I];
        if (File.FileInfo.aDriveNumber != ADrive || File.FileInfo.blnFolder || File.ParentCluster == cPseudoEntryParent)
            continue;
        for (int64_t Offset = 0; Offset < File.FileInfo.aSize; Offset += cPiece) {
            General->GetFileData(Piece, File, Offset, std::min(cPiece, File.FileInfo.aSize - Offset), -1);
            ABytes += static_cast<int64_t>(Piece.size());
        }
    }
    return Seconds(Start);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    for (const char* Tool : {"fls", "tsk_recover"}) {
        if (!Run(std::string("command -v ") + Tool + " >/dev/null 2>&1")) {
            std::fprintf(stderr, "exfat-list-read: %s is missing\n", Tool);
            return 1;
        }
    }
    const std::string Image = (std::filesystem::path(argv[1]) / "bigex.img").string();
    const std::string Maker = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/exfat/make-exfat-big.sh";
    if (!Run("PATH=\"$PATH:/usr/sbin:/sbin\" bash " + Quote(Maker) + " " + Quote(Image)) ||
        !std::filesystem::exists(Image)) {
        std::fprintf(stderr, "exfat-list-read: the 1 GiB exFAT volume could not be made (loop device and FUSE "
                             "are needed)\n");
        return 1;
    }
    const std::string Shm = "/dev/shm/velmora-bench-exfat-" + std::to_string(getpid());
    if (!CompareWithPeer("exfat-listing-vs-fls", {VELMORA_FS_LISTING, Image}, {"fls", "-r", "-p", "-f", "exfat", Image},
                         1.0, argv[1]))
        return 1;

    CreateEngine();
    OnAnalyseStateChanged = [](int32_t, bool AStarted) { ContinueAnalyse = AStarted; };
    int32_t Drive = -1;
    if (Drives->RegisterImagePath(Image)) {
        TDriveInfo Record;
        Record.Caption = "bigex";
        Record.Drive = Image;
        Record.DriveTypes = {dtMounted};
        Drive = Drives->Add(Record, false);
    }
    if (Drive < 0 || !Drives->GetInfo(&Drives->List[static_cast<size_t>(Drive)], true, false) ||
        Drives->List[static_cast<size_t>(Drive)].FileSystem != fsExFAT) {
        std::fprintf(stderr, "exfat-list-read: the volume is not recognised\n");
        FreeEngine();
        return 1;
    }

    double OursList = 1e9, OursRead = 1e9, TskRecover = 1e9;
    int64_t Found = 0, Bytes = 0;
    bool Failed = false;
    // One untimed round warms the page cache.
    for (int32_t Round = 0; Round <= cRuns && !Failed; ++Round) {
        const double List = Analyse(Drive, Found);
        const double Read = AnalyseAndRead(Drive, Bytes);
        Run("rm -rf " + Quote(Shm));
        const double Tsk = TimeCommand("tsk_recover -a -f exfat " + Quote(Image) + " " + Quote(Shm) + " >/dev/null");
        Run("rm -rf " + Quote(Shm));
        Failed = Tsk < 0;
        if (Round > 0) {
            OursList = BestTime(OursList, List, "the analysis");
            OursRead = BestTime(OursRead, Read, "the analysis and read");
            TskRecover = std::min(TskRecover, Tsk);
        }
    }
    FreeEngine();
    if (Failed || Found < 50000) {
        std::fprintf(stderr, "exfat-list-read: tsk_recover failed, or the analysis found %lld entries\n",
                     static_cast<long long>(Found));
        return 1;
    }
    std::printf("exfat-analysis: %.3f s for %lld entries (best of %d)\n", OursList, static_cast<long long>(Found),
                cRuns);
    std::printf("exfat-read-vs-tsk-recover-ours: %.3f s for %lld bytes (best of %d)\n", OursRead,
                static_cast<long long>(Bytes), cRuns);
    std::printf("exfat-read-vs-tsk-recover-peer: %.3f s (best of %d)\n", TskRecover, cRuns);
    std::printf("exfat-read-vs-tsk-recover: %.2f ratio (target < 1.0)\n", OursRead / TskRecover);
    return 0;
}
