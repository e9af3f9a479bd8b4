// bench-vm-read FOLDER: a 2 GiB monolithic sparse VMDK and a 2 GiB QCOW2, half full (1 MiB of
// random data at every even MiB, made by qemu-img from a raw disk), each mounted through the drive
// list and read whole by the one sector read in requests of 2048 sectors, against `qemu-img bench
// -f FORMAT -c 2048 -d 1 -s 1M -S 1M` (the same 2 GiB through qemu's block layer, sequential
// 1 MiB reads, queue depth 1), alternating, best of several runs, in the page cache. Figures: the
// grains of each map, and our time over qemu's (lower is better).
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uVM.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t cMiB = 1048576;
constexpr int64_t cDiskBytes = 2048 * cMiB;
constexpr int32_t cRuns = 3;

bool MakeRaw(const std::string& APath)
{
    const int Descriptor = open(APath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Descriptor < 0)
        return false;
    bool Ok = ftruncate(Descriptor, cDiskBytes) == 0;
    std::mt19937_64 Random(25);
    std::vector<uint64_t> Block(cMiB / 8);
    for (int64_t Position = 0; Ok && Position < cDiskBytes; Position += 2 * cMiB) {
        for (uint64_t& Word : Block)
            Word = Random();
        Ok = pwrite(Descriptor, Block.data(), cMiB, Position) == cMiB;
    }
    close(Descriptor);
    return Ok;
}

// Converts the raw disk into AFormat, mounts it and times the whole read against qemu-img bench;
// false when a step fails.
bool Measure(const std::filesystem::path& AFolder, const std::string& ARaw, const std::string& AFormat,
             TVMType AMachine, const std::string& AName)
{
    const std::filesystem::path Folder = AFolder / AFormat;
    std::filesystem::create_directories(Folder);
    const std::string Disk = (Folder / ("half." + AFormat)).string();
    if (std::system(("qemu-img convert -f raw -O " + AFormat + " " + Quote(ARaw) + " " + Quote(Disk)).c_str()) != 0) {
        std::fprintf(stderr, "cannot make the %s disk (qemu-img)\n", AFormat.c_str());
        return false;
    }
    CreateEngine();
    VM->GetFiles(Folder.string(), AMachine);
    const int32_t Number = Drives->Mount(Disk, false);
    if (Number < 0 || !Drives->List[static_cast<size_t>(Number)].DriveTypes.Contains(dtVM)) {
        std::fprintf(stderr, "the %s disk did not mount as a virtual disk\n", AFormat.c_str());
        FreeEngine();
        return false;
    }
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(Number)];
    size_t Grains = 0;
    for (const TVMFile& File : Drive->VMInfo.Snapshots[0].Files)
        Grains += File.Grains.size();

    std::vector<uint8_t> Buffer(2048 * 512);
    uint64_t Check = 0;
    const auto Ours = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        for (int64_t Sector = 0; Sector < Drive->SectorsCount; Sector += 2048) {
            if (General->ReadSectors(Drive, Sector, 2048, Buffer.data(), true) != 2048 * 512)
                return -1.0;
            Check += Buffer[0];
        }
        return Seconds(Start);
    };
    const std::string Peer =
        "qemu-img bench -f " + AFormat + " -c 2048 -d 1 -s 1M -S 1M " + Quote(Disk) + " >/dev/null";
    const auto Theirs = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        if (std::system(Peer.c_str()) != 0)
            return -1.0;
        return Seconds(Start);
    };
    // One untimed run of each brings the file into the page cache.
    if (Ours() < 0 || Theirs() < 0) {
        std::fprintf(stderr, "a read of the %s disk failed\n", AFormat.c_str());
        FreeEngine();
        return false;
    }
    double BestOurs = 1e9, BestTheirs = 1e9;
    for (int32_t Run = 0; Run < cRuns; ++Run) {
        BestOurs = BestTime(BestOurs, Ours(), "a read of the " + AFormat + " disk");
        BestTheirs = BestTime(BestTheirs, Theirs(), "qemu-img bench of the " + AFormat + " disk");
    }
    FreeEngine();
    std::filesystem::remove_all(Folder);
    std::printf("%s ours: %.3f s, qemu-img bench: %.3f s (check %llu)\n", AName.c_str(), BestOurs, BestTheirs,
                static_cast<unsigned long long>(Check));
    std::printf("%s-grains: %zu grains (target > 0)\n", AName.c_str(), Grains);
    std::printf("%s-time-vs-qemu-img: %.2f ratio (target <= 1.0)\n", AName.c_str(), BestOurs / BestTheirs);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::filesystem::path Folder = std::filesystem::path(argv[1]) / "vm";
    std::filesystem::create_directories(Folder);
    const std::string Raw = (std::filesystem::path(argv[1]) / "half.raw").string();
    if (!MakeRaw(Raw)) {
        std::fprintf(stderr, "cannot make the raw disk\n");
        return 1;
    }
    const bool Good =
        Measure(Folder, Raw, "vmdk", vtVMware, "vm-read") && Measure(Folder, Raw, "qcow2", vtQemu, "vm-read-qcow2");
    std::filesystem::remove(Raw);
    std::filesystem::remove_all(Folder);
    return Good ? 0 : 1;
}
