// bench-wss-read-vs-pread FOLDER: a simple Storage Spaces volume of 2 columns over two members,
// each holding 1 GiB of it in four slabs, read through the sector read in 1 MiB requests, against
// a plain pread loop over the same slab bytes of the two files in 1 MiB requests; alternating,
// best of 3, in the page cache. The ratio is the loop's time over ours (higher is better).
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uRaid.h"
#include "e_uWSS.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t cRuns = 3;
constexpr int32_t cColumns = 2;
constexpr int32_t cRows = 4;
constexpr int64_t cSlab = TWSS::cSlabBytes;
constexpr int64_t cRequest = 1048576;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    // Each member: two slabs' room before slab 0, then its four slabs filled.
    std::vector<std::string> Files;
    std::vector<char> Buffer(static_cast<size_t>(cRequest));
    for (int32_t I = 0; I < cColumns; ++I) {
        Files.push_back((std::filesystem::path(argv[1]) / ("member" + std::to_string(I) + ".img")).string());
        std::ofstream Out(Files.back(), std::ios::binary | std::ios::trunc);
        Out.seekp(2 * cSlab);
        for (int64_t At = 0; At < cRows * cSlab; At += cRequest) {
            for (size_t K = 0; K < Buffer.size(); K += 8)
                Buffer[K] = static_cast<char>(At / cRequest + K + I);
            Out.write(Buffer.data(), cRequest);
        }
    }
    CreateEngine();
    // The pool as its database describes it: disk n holds column n of every row.
    TWSS::TPool Pool;
    Pool.BytesPerSector = 512;
    for (int32_t I = 0; I < cColumns; ++I) {
        TWSS::TPhysicalDisk Disk;
        Disk.DriveNumber = Drives->Mount(Files[static_cast<size_t>(I)], false);
        Disk.NumberInPool = I + 1;
        Disk.GUID = "disk" + std::to_string(I);
        if (Disk.DriveNumber < 0) {
            std::fprintf(stderr, "cannot mount %s\n", Files[static_cast<size_t>(I)].c_str());
            return 1;
        }
        Pool.PhysicalDisks.push_back(Disk);
    }
    TWSS::TVolume Volume;
    Volume.ID = 1;
    Volume.Name = "Space";
    Volume.GUID = "space";
    Volume.Size = uint64_t(cColumns) * cRows * cSlab;
    Volume.OnDiskRaidType = 1;
    Volume.RaidType = rt0;
    Volume.ColumnsCount = cColumns;
    Volume.CopiesCount = 1;
    for (int32_t Row = 0; Row < cRows; ++Row) {
        for (int32_t Column = 0; Column < cColumns; ++Column)
            Pool.Slabs.push_back({1, Column, Column + 1, 1, uint64_t(Row * cColumns), uint64_t(Row)});
    }
    Drives->List.push_back(TWSS::BuildVolumeDrive(*Drives, Pool, Volume));
    TDriveInfo& Drive = Drives->List.back();
    const int64_t VolumeBytes = int64_t(Volume.Size);
    const auto Ours = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        int64_t Total = 0;
        for (int64_t Sector = 0; Sector < Drive.SectorsCount; Sector += cRequest / 512)
            Total += General->ReadSectors(&Drive, Sector, cRequest / 512, Buffer.data(), true);
        const double Time = Seconds(Start);
        return Total == VolumeBytes ? Time : -1.0;
    };
    const auto Loop = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        int64_t Total = 0;
        for (const std::string& File : Files) {
            const int Handle = open(File.c_str(), O_RDONLY | O_CLOEXEC);
            if (Handle < 0)
                return -1.0;
            for (int64_t At = 2 * cSlab; At < (2 + cRows) * cSlab; At += cRequest)
                Total += pread(Handle, Buffer.data(), Buffer.size(), At);
            close(Handle);
        }
        const double Time = Seconds(Start);
        return Total == VolumeBytes ? Time : -1.0;
    };
    {
        TReadStatus Status;
        General->ReadSectors(&Drive, Drive.SectorsCount - cRequest / 512, cRequest / 512, Buffer.data(), true, &Status);
        if (Drive.WSSInfo.Segments.size() != size_t(cRows) || Status.UnreadableCount() != 0) {
            std::fprintf(stderr, "the volume lacks sectors\n");
            return 1;
        }
    }
    if (Ours() < 0 || Loop() < 0) {
        std::fprintf(stderr, "a read came back short\n");
        return 1;
    }
    double BestOurs = 1e9, BestLoop = 1e9;
    for (int32_t Run = 0; Run < cRuns; ++Run) {
        BestOurs = BestTime(BestOurs, Ours(), "a read of the space");
        BestLoop = BestTime(BestLoop, Loop(), "the pread loop");
    }
    std::printf("wss-read-ms: %.2f ms (2 GiB in 1 MiB requests, best of %d)\n", BestOurs * 1000, cRuns);
    std::printf("wss-pread-loop-ms: %.2f ms\n", BestLoop * 1000);
    std::printf("wss-read-vs-pread: %.3f ratio (target >= 0.9)\n", BestLoop / BestOurs);
    FreeEngine();
    for (const std::string& File : Files)
        std::filesystem::remove(File);
    return 0;
}
