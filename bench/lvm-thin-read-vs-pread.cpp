// bench-lvm-thin-read-vs-pread FOLDER: a thin volume of 1 GiB with 64 KiB blocks, every one of its
// 16,384 blocks mapped to a data block of the pool in shuffled order (the metadata written by
// thin_restore), read through the sector read in 1 MiB requests, against a plain pread loop that
// reads the pool's data blocks in the map's order; alternating, best of 3, in the page cache. The
// ratio is the loop's time over ours (higher is better).
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uLVM.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t cRuns = 3;
// Blocks are 128 sectors of 512 bytes, which the pool's XML states as data_block_size="128";
// change the two together.
constexpr int64_t cBlockBytes = 65536;
constexpr int64_t cBlocks = 16384;
// Has to stay a multiple of cBlockBytes: the pread loop divides the buffer into cRequest /
// cBlockBytes = 16 block slots.
constexpr int64_t cRequest = 1048576;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::filesystem::path Folder = argv[1];
    const std::string Data = (Folder / "data.img").string();
    const std::string Meta = (Folder / "meta.img").string();
    const std::string Xml = (Folder / "map.xml").string();
    std::vector<int64_t> Map(cBlocks);
    std::iota(Map.begin(), Map.end(), 0);
    // The fixed seed gives the same shuffle on every run, so results from different runs compare
    // the same map.
    std::shuffle(Map.begin(), Map.end(), std::mt19937_64(43));
    {
        // Every data block holds its number in each of its 8-byte words.
        std::vector<int64_t> Words(static_cast<size_t>(cBlockBytes / 8));
        // Both streams live in this inner scope, so they are flushed and closed before
        // thin_restore opens the XML.
        std::ofstream Out(Data, std::ios::binary | std::ios::trunc);
        for (int64_t Block = 0; Block < cBlocks; ++Block) {
            std::fill(Words.begin(), Words.end(), Block);
            Out.write(reinterpret_cast<const char*>(Words.data()), cBlockBytes);
        }
        std::ofstream Text(Xml, std::ios::trunc);
        Text << "<superblock uuid=\"\" time=\"0\" transaction=\"1\" flags=\"0\" version=\"2\" data_block_size=\"128\" "
             << "nr_data_blocks=\"" << cBlocks << "\">\n <device dev_id=\"1\" mapped_blocks=\"" << cBlocks
             << "\" transaction=\"0\" creation_time=\"0\" snap_time=\"0\">\n";
        // The map is a permutation of 0 to 16,383, so each data block is used exactly once and no
        // two volume blocks share one.
        for (int64_t Block = 0; Block < cBlocks; ++Block)
            Text << "  <single_mapping origin_block=\"" << Block << "\" data_block=\""
                 << Map[static_cast<size_t>(Block)] << "\" time=\"0\"/>\n";
        Text << " </device>\n</superblock>\n";
        if (!Out.good() || !Text.good()) {
            std::fprintf(stderr, "cannot write the pool's files\n");
            return 1;
        }
    }
    // The metadata file gets its size first, as thin_restore writes into an existing file or
    // device and does not grow it.
    if (!Run("truncate -s 16M " + Quote(Meta) + " && thin_restore -q -i " + Quote(Xml) + " -o " + Quote(Meta))) {
        std::fprintf(stderr, "thin_restore failed\n");
        return 1;
    }
    CreateEngine();
    const int32_t MetaDrive = Drives->Mount(Meta, false);
    const int32_t DataDrive = Drives->Mount(Data, false);
    if (MetaDrive < 0 || DataDrive < 0) {
        std::fprintf(stderr, "cannot mount the pool's files\n");
        return 1;
    }
    // The volume as the LVM pass builds one: a thin piece over the pool's data with its map.
    TDriveInfo Volume;
    Drives->ClearInfo(Volume);
    Volume.Caption = "vg.thin";
    Volume.DriveTypes = {dtVolume, dtLVM};
    Volume.BytesPerSector = 512;
    TLVMSegment Piece;
    Piece.Stripe.DriveNumber = -1;
    Piece.Thin.DriveNumber = DataDrive;
    Piece.Size = cBlocks * cBlockBytes / 512;
    // The 1 is the dev_id written to the XML above. Piece.Size is 16,384 * 65,536 / 512 =
    // 2,097,152 sectors.
    Piece.Thin.Items = TLVM::ReadThinMap(*Drives, MetaDrive, 1, Piece.Size, cBlocks + 1);
    // Items with a negative FirstSector count as unmapped. The sum has to reach the whole volume,
    // or our side would read fewer data blocks than the loop and the ratio would mean nothing.
    int64_t Mapped = 0;
    for (const TLVMThinItem& Item : Piece.Thin.Items)
        Mapped += Item.FirstSector >= 0 ? Item.SectorCount : 0;
    if (Mapped != Piece.Size) {
        std::fprintf(stderr, "the map covers %lld of %lld sectors\n", static_cast<long long>(Mapped),
                     static_cast<long long>(Piece.Size));
        return 1;
    }
    Volume.SectorsCount = Piece.Size;
    Volume.LVMInfo.Segments.push_back(Piece);
    Drives->List.push_back(Volume);
    // Taken after the push, since adding to the list can move its elements. Both the check and the
    // timed lambda use this reference, so add no drive between here and the last read.
    TDriveInfo& Drive = Drives->List.back();
    std::vector<char> Buffer(static_cast<size_t>(cRequest));
    {
        // Block 5 of the volume holds its data block's number.
        General->ReadSectors(&Drive, 5 * cBlockBytes / 512, cBlockBytes / 512, Buffer.data(), true);
        // No block has the number -1, so the start value cannot pass for a match.
        int64_t Word = -1;
        // Every word of a block holds the same number, so any offset that is a multiple of 8 would
        // do. Block 5 starts at sector 5 * 65,536 / 512 = 640.
        std::memcpy(&Word, Buffer.data() + 4096, 8);
        if (Word != Map[5]) {
            std::fprintf(stderr, "the volume reads the wrong block\n");
            return 1;
        }
    }
    // Reads the volume from start to end in 1,024 requests of 2,048 sectors and adds up the bytes
    // returned. Any total other than 1 GiB gives -1 in place of a time.
    const auto Ours = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        int64_t Total = 0;
        for (int64_t Sector = 0; Sector < Drive.SectorsCount; Sector += cRequest / 512)
            Total += General->ReadSectors(&Drive, Sector, cRequest / 512, Buffer.data(), true);
        const double Time = Seconds(Start);
        return Total == cBlocks * cBlockBytes ? Time : -1.0;
    };
    // The same bytes in the same order without the engine: the lookup in Map stands in for the
    // thin map. Opening and closing the file is part of the time, and a failed open gives -1.
    const auto Loop = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        int64_t Total = 0;
        const int Handle = open(Data.c_str(), O_RDONLY | O_CLOEXEC);
        if (Handle < 0)
            return -1.0;
        // Blocks take turns in the 16 slots of the buffer, so the loop fills the same 1 MiB of
        // memory as our requests do. Block 17 goes to slot 1, at byte 65,536.
        for (int64_t Block = 0; Block < cBlocks; ++Block)
            Total += pread(Handle, Buffer.data() + (Block % (cRequest / cBlockBytes)) * cBlockBytes, cBlockBytes,
                           Map[static_cast<size_t>(Block)] * cBlockBytes);
        close(Handle);
        const double Time = Seconds(Start);
        return Total == cBlocks * cBlockBytes ? Time : -1.0;
    };
    // This first round is not timed for the result: it brings the data into the page cache and
    // proves that both sides deliver the full 1 GiB.
    if (Ours() < 0 || Loop() < 0) {
        std::fprintf(stderr, "a read came back short\n");
        return 1;
    }
    double BestOurs = 1e9, BestLoop = 1e9;
    for (int32_t Round = 0; Round < cRuns; ++Round) {
        // The sides take turns within a round, so a slow spell of the machine is likely to touch
        // both.
        BestOurs = BestTime(BestOurs, Ours(), "a read of the thin volume");
        BestLoop = BestTime(BestLoop, Loop(), "the pread loop");
    }
    std::printf("lvm-thin-read-ms: %.2f ms (1 GiB in 1 MiB requests, %lld runs, best of %d)\n", BestOurs * 1000,
                static_cast<long long>(Piece.Thin.Items.size()), cRuns);
    std::printf("lvm-thin-pread-loop-ms: %.2f ms\n", BestLoop * 1000);
    // With the loop at 80 ms and ours at 100 ms this prints 0.800, just on the target.
    std::printf("lvm-thin-read-vs-pread: %.3f ratio (target >= 0.8)\n", BestLoop / BestOurs);
    FreeEngine();
    for (const std::string& File : {Data, Meta, Xml})
        std::filesystem::remove(File);
    return 0;
}
