// bench-lvm-striped-read-vs-pread FOLDER: an LVM2 striped volume over three physical volumes of
// 256 MiB with 64 KiB stripes, read through the sector read in 1 MiB requests, against a plain
// pread loop over the same bytes of the three files in 1 MiB requests; alternating, best of 3,
// in the page cache. The ratio is the loop's time over ours (higher is better).
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uLVM.h"
#include "e_uRaid.h"

#include <algorithm>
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
// A whole number of requests, 256 per file, so the loops below end exactly at the end of each
// file.
constexpr int64_t cVolumeBytes = 256 * 1048576;
constexpr int64_t cRequest = 1048576;
constexpr int32_t cStripes = 3;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    std::vector<std::string> Files;
    std::vector<char> Buffer(static_cast<size_t>(cRequest));
    for (int32_t I = 0; I < cStripes; ++I) {
        Files.push_back((std::filesystem::path(argv[1]) / ("pv" + std::to_string(I) + ".img")).string());
        std::ofstream Out(Files.back(), std::ios::binary | std::ios::trunc);
        for (int64_t At = 0; At < cVolumeBytes; At += cRequest) {
            // Every eighth byte gets a value from the request, the offset and the file; the others
            // stay 0. In file 1, request 2, offset 8 it is 2 + 8 + 1 = 11. Really writing the
            // blocks keeps the files from being sparse.
            for (size_t K = 0; K < Buffer.size(); K += 8)
                Buffer[K] = static_cast<char>(At / cRequest + K + I);
            Out.write(Buffer.data(), cRequest);
        }
    }
    CreateEngine();
    // The volume as the LVM pass builds one: a RAID 0 piece over the three physical volumes.
    TDriveInfo Volume;
    Drives->ClearInfo(Volume);
    Volume.Caption = "vg.st";
    Volume.DriveTypes = {dtVolume, dtLVM};
    Volume.BytesPerSector = 512;
    TLVMSegment Piece;
    // List indexes start at 0, so -1 names no drive in these two parts and leaves the RAID layout
    // as the piece's source.
    Piece.Stripe.DriveNumber = -1;
    Piece.Thin.DriveNumber = -1;
    // In sectors: 3 * 268435456 / 512 = 1572864.
    Piece.Size = cStripes * cVolumeBytes / 512;
    TRaidInfo& Layout = Piece.Raid;
    Layout.Manufacturer = rmLinux;
    Layout.RaidType = rt0;
    // In bytes, unlike the sizes in sectors around it. A request of 1 MiB spans 16 such blocks, so
    // it takes five or six from each of the three volumes.
    Layout.BlockSize = 65536;
    Layout.DisksInGroup = cStripes;
    Layout.BytesPerSector = 512;
    Layout.ByteOrder = rboStandard;
    for (const std::string& File : Files) {
        TRaidDisk Disk;
        Disk.DriveNumber = Drives->Mount(File, false);
        Disk.Size = cVolumeBytes;
        if (Disk.DriveNumber < 0) {
            std::fprintf(stderr, "cannot mount %s\n", File.c_str());
            return 1;
        }
        Layout.Disks.push_back(Disk);
    }
    // Computed once the layout is complete, with all three disks in it.
    Layout.Size = Raid->GetSize(Layout);
    Volume.SectorsCount = Piece.Size;
    Volume.LVMInfo.Segments.push_back(Piece);
    Drives->List.push_back(Volume);
    // Taken after the last entry is added, as adding to the list could move its elements. The list
    // holds a copy, so later changes to Volume would not reach it.
    TDriveInfo& Drive = Drives->List.back();
    // Asks for 2048 sectors at a time, 768 calls in all, and adds up what they return. Any total
    // other than the full 768 MiB gives -1 in place of a time.
    const auto Ours = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        int64_t Total = 0;
        for (int64_t Sector = 0; Sector < Drive.SectorsCount; Sector += cRequest / 512)
            Total += General->ReadSectors(&Drive, Sector, cRequest / 512, Buffer.data(), true);
        const double Time = Seconds(Start);
        return Total == cStripes * cVolumeBytes ? Time : -1.0;
    };
    // Reads the files one after another, not interleaved by stripe, but the same number of bytes
    // in requests of the same size. Opening and closing are timed too. A short or failed pread
    // makes the total differ and gives -1.
    const auto Loop = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        int64_t Total = 0;
        for (const std::string& File : Files) {
            const int Handle = open(File.c_str(), O_RDONLY | O_CLOEXEC);
            if (Handle < 0)
                return -1.0;
            for (int64_t At = 0; At < cVolumeBytes; At += cRequest)
                Total += pread(Handle, Buffer.data(), Buffer.size(), At);
            close(Handle);
        }
        const double Time = Seconds(Start);
        return Total == cStripes * cVolumeBytes ? Time : -1.0;
    };
    {
        // Reads the first request with a status, so a layout that cannot supply its sectors stops
        // the bench before anything is timed.
        TReadStatus Status;
        General->ReadSectors(&Drive, 0, cRequest / 512, Buffer.data(), true, &Status);
        if (Status.UnreadableCount() != 0) {
            std::fprintf(stderr, "the volume lacks sectors\n");
            return 1;
        }
    }
    // One round that is not counted: it warms the page cache for both sides and shows that each
    // reads the full length.
    if (Ours() < 0 || Loop() < 0) {
        std::fprintf(stderr, "a read came back short\n");
        return 1;
    }
    double BestOurs = 1e9, BestLoop = 1e9;
    for (int32_t Run = 0; Run < cRuns; ++Run) {
        BestOurs = BestTime(BestOurs, Ours(), "a read of the striped volume");
        BestLoop = BestTime(BestLoop, Loop(), "the pread loop");
    }
    std::printf("lvm-striped-read-ms: %.2f ms (768 MiB in 1 MiB requests, best of %d)\n", BestOurs * 1000, cRuns);
    std::printf("lvm-striped-pread-loop-ms: %.2f ms\n", BestLoop * 1000);
    // The loop's time is on top, so 90 ms for the loop and 100 ms for the volume give 0.9.
    std::printf("lvm-striped-read-vs-pread: %.3f ratio (target >= 0.9)\n", BestLoop / BestOurs);
    FreeEngine();
    // The files go only after the engine that mounted them has been freed.
    for (const std::string& File : Files)
        std::filesystem::remove(File);
    return 0;
}
