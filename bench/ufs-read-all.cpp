// bench-ufs-read-all FOLDER: every file of a UFS2 volume of 50,000 files (881 MB) read through
// GetFileData in pieces of 1 MiB and hashed, against `tsk_recover -a` writing every file into a
// RAM folder (it skips the empty files). Prints the ratio, ours over tsk_recover (target below 1.0).
#include "UFSBench.h"
#include "e_uEngine.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

using namespace UFSBench;

namespace {

constexpr int64_t cPiece = 1048576;

// A cheap 64-bit checksum of the bytes, so that every byte read is looked at.
uint64_t Mix(uint64_t AHash, const TBytes& ABytes)
{
    size_t I = 0;
    for (; I + 8 <= ABytes.size(); I += 8) {
        uint64_t Word = 0;
        std::memcpy(&Word, ABytes.data() + I, 8);
        AHash = (AHash ^ Word) * 0x100000001B3ull;
    }
    for (; I < ABytes.size(); ++I)
        AHash = (AHash ^ ABytes[I]) * 0x100000001B3ull;
    return AHash;
}

double ReadAll(int32_t ADrive, int64_t& ABytes, uint64_t& AHash)
{
    const auto Start = std::chrono::steady_clock::now();
    ABytes = 0;
    AHash = 0xCBF29CE484222325ull;
    TBytes Piece;
    for (size_t I = 0; I < Files->List.size(); ++I) {
        TFile& File = Files->List[I];
        if (File.FileInfo.aDriveNumber != ADrive || File.FileInfo.blnFolder || File.ParentCluster == cPseudoEntryParent)
            continue;
        for (int64_t Offset = 0; Offset < File.FileInfo.aSize; Offset += cPiece) {
            General->GetFileData(Piece, File, Offset, std::min(cPiece, File.FileInfo.aSize - Offset), -1);
            ABytes += static_cast<int64_t>(Piece.size());
            AHash = Mix(AHash, Piece);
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
    std::string Image;
    const int32_t Drive = MakeAndMount("ufs-read-all", argv[1], Image);
    if (Drive < 0)
        return 1;
    int64_t Found = 0;
    Analyse(Drive, Found);
    const std::string Shm = "/dev/shm/velmora-bench-ufs-" + std::to_string(getpid());
    double Ours = 1e9, Tsk = 1e9;
    int64_t Bytes = 0;
    uint64_t Hash = 0;
    bool Failed = false;
    for (int32_t Round = 0; Round <= cRuns && !Failed; ++Round) {
        const double Read = ReadAll(Drive, Bytes, Hash);
        Run("rm -rf " + Quote(Shm));
        const double Peer = TimeCommand("tsk_recover -a -f ufs2 " + Quote(Image) + " " + Quote(Shm) + " >/dev/null");
        Run("rm -rf " + Quote(Shm));
        Failed = Peer < 0;
        if (Round > 0) {
            Ours = std::min(Ours, Read);
            Tsk = std::min(Tsk, Peer);
        }
    }
    FreeEngine();
    std::filesystem::remove(Image);
    if (Failed || Bytes < 800000000) {
        std::fprintf(stderr, "ufs-read-all: tsk_recover failed, or %lld bytes were read\n",
                     static_cast<long long>(Bytes));
        return 1;
    }
    std::printf("ufs-read-all-ours: %.3f s for %lld bytes, checksum %016llx (best of %d)\n", Ours,
                static_cast<long long>(Bytes), static_cast<unsigned long long>(Hash), cRuns);
    std::printf("ufs-read-all-tsk-recover: %.3f s (best of %d)\n", Tsk, cRuns);
    std::printf("ufs-read-all: %.2f ratio (target < 1.0)\n", Ours / Tsk);
    return 0;
}
