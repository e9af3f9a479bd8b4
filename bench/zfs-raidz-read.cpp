// bench-zfs-raidz-read FOLDER: the ZFS block read of a degraded raidz1 pool in the page cache
// against a plain pread loop over the surviving members. make-zfs-raidz-pool.sh makes the pool
// (three 512 MiB sparse members, compression off, one 600 MiB file of random bytes); every data
// block of the file that zdb lists is read through ReadBlock with member 2 withheld (one column
// in three rebuilt from parity), and the members 1 and 3 over the range those blocks take with
// pread in 1 MiB requests, alternating, best of 3. The figure is the pread loop's time over ours.
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uZFS.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t cMiB = 1048576;
constexpr int32_t cRuns = 3;
constexpr int64_t cVdevDataStart = 4 * cMiB;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::string Folder = argv[1];
    const std::string Maker = std::string(VELMORA_SOURCE_DIR) + "/bench/make-zfs-raidz-pool.sh";
    if (std::system(("bash '" + Maker + "' '" + Folder + "' >'" + Folder + "/make.log' 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "zfs-fuse could not make the pool (%s/make.log)\n", Folder.c_str());
        return 1;
    }
    // The data blocks of big.bin as zdb lists them: offset and allocated size on the vdev.
    std::vector<TZFSBlkPtr> Blocks;
    {
        std::ifstream In(Folder + "/big.zdb");
        const std::regex Line(R"(^\s+[0-9a-f]+\s+L0 0:([0-9a-f]+):([0-9a-f]+) ([0-9a-f]+)L/([0-9a-f]+)P .*B=(\d+))");
        std::smatch Match;
        for (std::string Text; std::getline(In, Text);) {
            if (!std::regex_search(Text, Match, Line))
                continue;
            TZFSBlkPtr Ptr;
            Ptr.DVA[0].Offset = static_cast<int64_t>(std::stoull(Match[1], nullptr, 16) / 512);
            Ptr.DVA[0].ASize = static_cast<uint32_t>(std::stoull(Match[2], nullptr, 16) / 512);
            Ptr.LSize = static_cast<int32_t>(std::stoull(Match[3], nullptr, 16) / 512) - 1;
            Ptr.PSize = static_cast<int32_t>(std::stoull(Match[4], nullptr, 16) / 512) - 1;
            Ptr.Compression = 2;
            Ptr.aType = 19;
            Ptr.ByteOrder = boLittleEndian;
            Ptr.Birth = std::stoull(Match[5]);
            Blocks.push_back(Ptr);
        }
    }
    if (Blocks.size() < 4000) {
        std::fprintf(stderr, "zdb listed %zu data blocks\n", Blocks.size());
        return 1;
    }

    CreateEngine();
    std::vector<std::string> Members;
    std::vector<int32_t> Numbers;
    for (int I = 1; I <= 3; ++I) {
        Members.push_back(Folder + "/b" + std::to_string(I));
        Drives->RegisterImagePath(Members.back());
        TDriveInfo Drive;
        Drives->ClearInfo(Drive);
        Drive.Drive = Members.back();
        Drive.DriveTypes = {dtPhysical};
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = static_cast<int64_t>(std::filesystem::file_size(Members.back())) / 512;
        Numbers.push_back(Drives->Add(Drive, false));
    }
    TDriveInfo Pool;
    Drives->ClearInfo(Pool);
    TZFSVdev Vdev;
    Vdev.DriveNumber = -1;
    Vdev.aType = zvRaidz;
    Vdev.BlockSize = 4096;
    for (int32_t I = 0; I < 3; ++I)
        Vdev.Children.push_back(
            {I == 1 ? -1 : Numbers[static_cast<size_t>(I)], zvDisk, I, 0, Members[static_cast<size_t>(I)]});
    Pool.ZFSInfo.Pool.Vdevs.push_back(Vdev);

    // The member range the blocks take (rows of 4 KiB units over three children).
    int64_t First = INT64_MAX;
    int64_t Last = 0;
    int64_t LogicalBytes = 0;
    for (const TZFSBlkPtr& Ptr : Blocks) {
        const int64_t Unit = Ptr.DVA[0].Offset / 8;
        First = std::min(First, Unit / 3);
        Last = std::max(Last, (Unit + Ptr.DVA[0].ASize / 8) / 3 + 1);
        LogicalBytes += (int64_t(Ptr.LSize) + 1) * 512;
    }
    const int64_t RangeStart = cVdevDataStart + First * 4096;
    const int64_t RangeEnd = cVdevDataStart + Last * 4096;

    TZFS Zfs;
    uint64_t Check = 0;
    const auto Ours = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        for (const TZFSBlkPtr& Ptr : Blocks) {
            const TBytes Bytes = Zfs.ReadBlock(&Pool, Ptr, 0, 0);
            if (Bytes.empty())
                return -1.0;
            Check += Bytes[Bytes.size() / 2];
        }
        return Seconds(Start);
    };
    std::vector<int> Descriptors = {open(Members[0].c_str(), O_RDONLY | O_CLOEXEC),
                                    open(Members[2].c_str(), O_RDONLY | O_CLOEXEC)};
    std::vector<uint8_t> Buffer(cMiB);
    int64_t PlainBytes = 0;
    const auto Plain = [&]() {
        PlainBytes = 0;
        const auto Start = std::chrono::steady_clock::now();
        for (const int Descriptor : Descriptors)
            for (int64_t At = RangeStart; At < RangeEnd; At += cMiB) {
                const int64_t Count = std::min(cMiB, RangeEnd - At);
                if (pread(Descriptor, Buffer.data(), static_cast<size_t>(Count), At) != Count)
                    return -1.0;
                Check += Buffer[0];
                PlainBytes += Count;
            }
        return Seconds(Start);
    };
    // Warm both, then alternate.
    if (Ours() < 0 || Plain() < 0) {
        std::fprintf(stderr, "a read failed\n");
        return 1;
    }
    double BestOurs = 1e9, BestPlain = 1e9;
    for (int32_t Run = 0; Run < cRuns; ++Run) {
        Zfs.ClearCache();
        BestPlain = BestTime(BestPlain, Plain(), "the pread loop of the surviving members");
        BestOurs = BestTime(BestOurs, Ours(), "the degraded block reads");
    }
    for (const int Descriptor : Descriptors)
        close(Descriptor);
    const double MiB = static_cast<double>(cMiB);
    std::printf("zfs-raidz-read blocks: %zu, %lld logical bytes, %lld member bytes read by pread (check %llu)\n",
                Blocks.size(), static_cast<long long>(LogicalBytes), static_cast<long long>(PlainBytes),
                static_cast<unsigned long long>(Check));
    std::printf("zfs-raidz1-degraded-vs-pread: %.2f ratio (target >= 0.6%s)\n", BestPlain / BestOurs,
                SpeedFacts("pread", static_cast<double>(PlainBytes) / MiB / BestPlain,
                           static_cast<double>(LogicalBytes) / MiB / BestOurs)
                    .c_str());
    FreeEngine();
    return 0;
}
