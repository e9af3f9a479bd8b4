// bench-fat-list-read FOLDER: the FAT reader on a 1 GiB FAT32 image (4 KiB clusters) with 50,000
// files in 500 folders, made by mkfs.fat and mtools, and on a 512 MiB FAT32 image holding one file
// of 256 MiB; each figure is the best of several runs, ours and the peer's alternating, with the
// images in the page cache. Ratios are our time over the peer's (lower is better):
//   fat-list-vs-fls: fs-listing (mount, analysis and the listing printed), against `fls -r -p`;
//   fat-read-all-vs-tsk-recover: the same plus every file read in 131,072-byte pieces, against
//       `tsk_recover -a` into /dev/shm;
//   fat-big-file-vs-icat: the 256 MiB file read in 131,072-byte pieces, against `icat`.
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFAT.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int32_t cRuns = 3;
constexpr int64_t cPiece = 131072;

double TimeCommand(const std::string& ACommand)
{
    const auto Start = std::chrono::steady_clock::now();
    if (!Run(ACommand))
        return -1;
    return Seconds(Start);
}

// The tree: 500 folders of 100 files each, sizes 0..32000 bytes, slices of one random blob.
const char* const cMakeTree = R"(import os, random, sys
root = sys.argv[1]
rng = random.Random(42)
blob = rng.randbytes(4 << 20)
for folder in range(500):
    path = os.path.join(root, "dir%03d" % folder, "Folder number %04d" % folder)
    os.makedirs(path)
    for number in range(100):
        size = rng.randint(0, 32000)
        start = rng.randint(0, len(blob) - size)
        with open(os.path.join(path, "f%05d data file.bin" % (folder * 100 + number)), "wb") as handle:
            handle.write(blob[start:start + size])
)";

// A fresh engine with the image mounted and analysed.
int32_t MountAndAnalyse(const std::string& AImage)
{
    FreeEngine();
    CreateEngine();
    ContinueAnalyse = true;
    ContinueRecovery = true;
    const int32_t Drive = Drives->Mount(AImage, false);
    if (Drive < 0)
        return -1;
    FAT->AnalyseSystem(Drive);
    return Drive;
}

int64_t ReadAll(int32_t ADrive)
{
    int64_t Total = 0;
    TBytes Piece;
    for (TFile& File : Files->List) {
        if (File.FileInfo.aDriveNumber != ADrive || File.FileInfo.blnFolder || File.ParentCluster < cRootCluster)
            continue;
        for (int64_t Offset = 0; Offset < File.FileInfo.aSize; Offset += cPiece) {
            General->GetFileData(Piece, File, Offset, cPiece, -1);
            Total += static_cast<int64_t>(Piece.size());
        }
    }
    return Total;
}

void Figure(const char* AName, double AOurs, double ATheirs, const char* ATarget)
{
    if (AOurs < 0 || ATheirs <= 0) {
        std::printf("%s: could not be measured\n", AName);
        return;
    }
    std::printf("%s: %.2f ratio (target %s) [ours %.3f s, theirs %.3f s]\n", AName, AOurs / ATheirs, ATarget, AOurs,
                ATheirs);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const fs::path Folder = argv[1];
    const std::string Big = (Folder / "big32.img").string();
    const std::string Single = (Folder / "single32.img").string();
    const std::string Tree = (Folder / "big").string();
    const std::string Env = "PATH=$PATH:/usr/sbin:/sbin TZ=UTC LC_ALL=C ";
    const fs::path Maker = Folder / "mktree.py";
    std::ofstream(Maker) << cMakeTree;
    if (!Run("python3 " + Maker.string() + " " + Tree) ||
        !Run(Env + "mkfs.fat -F 32 -S 512 -s 8 -n BIGVOL -C " + Big + " 1048576 >/dev/null") ||
        !Run(Env + "mcopy -i " + Big + " -s -m " + Tree + "/* ::") ||
        !Run("head -c 268435456 /dev/urandom > " + (Folder / "huge.bin").string()) ||
        !Run(Env + "mkfs.fat -F 32 -S 512 -s 8 -n ONEVOL -C " + Single + " 524288 >/dev/null") ||
        !Run(Env + "mcopy -i " + Single + " " + (Folder / "huge.bin").string() + " ::HUGE.BIN")) {
        std::fprintf(stderr, "cannot make the images (mkfs.fat, mcopy, python3)\n");
        return 1;
    }
    fs::remove_all(Tree);
    fs::remove(Folder / "huge.bin");
    const std::string Shm = "/dev/shm/velmora-bench-tsk-" + std::to_string(getpid());

    double OursList = 1e9, TheirsList = 1e9, OursAll = 1e9, TheirsAll = 1e9, OursBig = 1e9, TheirsBig = 1e9;
    int64_t Files = 0;
    for (int32_t Run = 0; Run < cRuns; ++Run) {
        OursList =
            BestTime(OursList, TimeCommand(std::string(VELMORA_FS_LISTING) + " " + Big + " > /dev/null"), "fs-listing");
        TheirsList = BestTime(TheirsList, TimeCommand("fls -r -p -f fat32 " + Big + " > /dev/null"), "fls");

        auto Start = std::chrono::steady_clock::now();
        int32_t Drive = MountAndAnalyse(Big);
        if (Drive < 0)
            return 1;
        Files = static_cast<int64_t>(::Files->List.size());
        ReadAll(Drive);
        OursAll = std::min(OursAll, Seconds(Start));
        std::filesystem::remove_all(Shm);
        TheirsAll = BestTime(TheirsAll, TimeCommand("tsk_recover -a -f fat32 " + Big + " " + Shm + " > /dev/null"),
                             "tsk_recover");
        std::filesystem::remove_all(Shm);

        Drive = MountAndAnalyse(Single);
        TFile* Huge = nullptr;
        for (TFile& File : ::Files->List) {
            if (File.FileInfo.aSize == 268435456)
                Huge = &File;
        }
        if (Huge == nullptr)
            return 1;
        TBytes Piece;
        Start = std::chrono::steady_clock::now();
        int64_t Read = 0;
        for (int64_t Offset = 0; Offset < Huge->FileInfo.aSize; Offset += cPiece) {
            General->GetFileData(Piece, *Huge, Offset, cPiece, -1);
            Read += static_cast<int64_t>(Piece.size());
        }
        OursBig = std::min(OursBig, Seconds(Start));
        if (Read != Huge->FileInfo.aSize)
            return 1;
        TheirsBig = BestTime(TheirsBig, TimeCommand("icat -f fat32 " + Single + " 4 > /dev/null"), "icat");
    }
    FreeEngine();
    std::printf("fat-list-read: %lld entries listed\n", static_cast<long long>(Files));
    Figure("fat-list-vs-fls", OursList, TheirsList, "< 1.0");
    Figure("fat-read-all-vs-tsk-recover", OursAll, TheirsAll, "< 1.0");
    Figure("fat-big-file-vs-icat", OursBig, TheirsBig, "<= 1.0");
    return 0;
}
