// bench-btrfs-read-logical FOLDER: Btrfs logical reads in the page cache against a plain pread loop
// over the same member bytes. A RAID5 data / RAID1 metadata volume over three sparse 1 GiB members
// (mkfs.btrfs; with a loop mount it gets 1,200 MiB of file data, without one only mkfs's first data
// chunk is there): every RAID5 data chunk is read with ReadLogical in 1 MiB requests, and the
// members' extents of those chunks with pread in 1 MiB requests, alternating, best of several
// runs. The ratio is logical bytes per second over member bytes per second; degraded: member 2
// left out, against pread of the surviving members' extents.
#include "BenchSupport.h"
#include "e_uBtrfs.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t cMiB = 1048576;
constexpr int32_t cRuns = 5;

// Makes the members; True when they hold the file data (a loop mount was allowed).
bool MakeVolume(const std::vector<std::string>& AMembers, const std::string& AFolder, bool& AFilled)
{
    std::string Files;
    for (const std::string& Member : AMembers)
        Files += " '" + Member + "'";
    std::string Command = "set -e; for f in" + Files + "; do rm -f \"$f\"; truncate -s 1G \"$f\"; done; " +
                          "mkfs.btrfs -q -f -d raid5 -m raid1 -U 5b1e0c2a-0000-4000-8000-0000000000b5" + Files +
                          " >/dev/null 2>&1";
    if (std::system(Command.c_str()) != 0)
        return false;
    // The file data goes in through a loop mount, where the kernel allows one.
    const std::string Script = AFolder + "/fill.sh";
    FILE* Out = std::fopen(Script.c_str(), "w");
    if (Out == nullptr)
        return false;
    std::fprintf(Out,
                 "set -e\n"
                 "loops=()\n"
                 "cleanup() { umount '%s/mnt' 2>/dev/null || true; btrfs device scan --forget \"${loops[@]}\" "
                 "2>/dev/null || true; for l in \"${loops[@]}\"; do losetup -d \"$l\"; done; }\n"
                 "trap cleanup EXIT\n"
                 "for f in%s; do loops+=($(losetup -f --show \"$f\")); done\n"
                 "btrfs device scan \"${loops[@]}\" >/dev/null 2>&1 || true\n"
                 "mkdir -p '%s/mnt'\n"
                 "mount -t btrfs \"${loops[0]}\" '%s/mnt'\n"
                 "head -c 1200M /dev/urandom > '%s/mnt/big.bin'\n"
                 "sync\n",
                 AFolder.c_str(), Files.c_str(), AFolder.c_str(), AFolder.c_str(), AFolder.c_str());
    std::fclose(Out);
    AFilled = std::system(("bash '" + Script + "' >/dev/null 2>&1").c_str()) == 0;
    return true;
}

struct TExtent
{
    int32_t Member;
    int64_t Offset;
    int64_t Length;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::string Folder = argv[1];
    std::vector<std::string> Members;
    for (int I = 1; I <= 3; ++I)
        Members.push_back(Folder + "/b5." + std::to_string(I) + ".img");
    bool Filled = false;
    if (!MakeVolume(Members, Folder, Filled)) {
        std::fprintf(stderr, "mkfs.btrfs could not make the volume\n");
        return 1;
    }
    if (!Filled)
        std::fprintf(stderr, "no loop mount: only mkfs's data chunk is read (zeros)\n");

    CreateEngine();
    ContinueAnalyse = true;
    std::vector<int32_t> Numbers;
    for (const std::string& Member : Members)
        Numbers.push_back(Drives->Mount(Member, false));
    for (const int32_t Number : Numbers)
        if (Number < 0 || Drives->List[static_cast<size_t>(Number)].FileSystem != fsBtrfs) {
            std::fprintf(stderr, "a member was not recognised\n");
            return 1;
        }
    const auto Prepare = [](PDriveInfo ADrive) {
        Btrfs->ReadChunkTree(ADrive, ADrive->BtrfsInfo.Chunck, -1);
        return ADrive->BtrfsInfo.Chunks;
    };
    PDriveInfo Whole = &Drives->List[static_cast<size_t>(Numbers[0])];
    const std::vector<TBtrfsChunk> Chunks = Prepare(Whole);

    // The data chunks and, per member, the extents that hold them.
    std::vector<const TBtrfsChunk*> Data;
    std::vector<TExtent> Extents;
    int64_t LogicalBytes = 0;
    for (const TBtrfsChunk& Chunk : Chunks) {
        if (Chunk.RaidType != rt5 || Chunk.Items.size() < 2)
            continue;
        Data.push_back(&Chunk);
        LogicalBytes += Chunk.Size;
        const int64_t PerMember = Chunk.Size / static_cast<int64_t>(Chunk.Items.size() - 1);
        for (const TBtrfsChunkItem& Stripe : Chunk.Items)
            Extents.push_back({static_cast<int32_t>(Stripe.DeviceID), Stripe.Offset, PerMember});
    }
    if (Data.empty()) {
        std::fprintf(stderr, "no RAID5 data chunk\n");
        return 1;
    }

    std::vector<int> Descriptors;
    for (const std::string& Member : Members)
        Descriptors.push_back(open(Member.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<uint8_t> Buffer(cMiB);
    uint64_t Check = 0;
    // Seconds and bytes of the pread loop over the extents of the members not left out.
    const auto Plain = [&](int32_t AWithout, int64_t& ABytes) {
        ABytes = 0;
        const auto Start = std::chrono::steady_clock::now();
        for (const TExtent& Extent : Extents) {
            if (Extent.Member == AWithout)
                continue;
            for (int64_t Done = 0; Done < Extent.Length; Done += cMiB) {
                const int64_t Count = std::min(cMiB, Extent.Length - Done);
                if (pread(Descriptors[static_cast<size_t>(Extent.Member - 1)], Buffer.data(),
                          static_cast<size_t>(Count), Extent.Offset + Done) != Count)
                    return -1.0;
                Check += Buffer[0];
                ABytes += Count;
            }
        }
        return Seconds(Start);
    };
    const auto Logical = [&](PDriveInfo ADrive) {
        const auto Start = std::chrono::steady_clock::now();
        for (const TBtrfsChunk* Chunk : Data) {
            for (int64_t Done = 0; Done < Chunk->Size; Done += cMiB) {
                const int64_t Count = std::min(cMiB, Chunk->Size - Done);
                if (Btrfs->ReadLogical(ADrive, Chunk->AddressVirtual + Done, Count, Buffer.data()) != Count)
                    return -1.0;
                Check += Buffer[0];
            }
        }
        return Seconds(Start);
    };

    // The degraded volume: a second engine state with member 2 left out would renumber the drives,
    // so the member's drive is made unrecognisable instead, as a missing disk.
    int64_t PlainBytes = 0;
    int64_t SurvivingBytes = 0;
    if (Plain(0, PlainBytes) < 0 || Logical(Whole) < 0) {
        std::fprintf(stderr, "a read failed\n");
        return 1;
    }
    double BestPlain = 1e9, BestLogical = 1e9, BestSurviving = 1e9, BestDegraded = 1e9;
    for (int32_t Run = 0; Run < cRuns; ++Run) {
        BestPlain = BestTime(BestPlain, Plain(0, PlainBytes), "the pread loop");
        BestLogical = BestTime(BestLogical, Logical(Whole), "a logical read");
    }
    TDriveInfo& Second = Drives->List[static_cast<size_t>(Numbers[1])];
    Second.FileSystem = fsUnknown;
    Logical(Whole);
    for (int32_t Run = 0; Run < cRuns; ++Run) {
        BestSurviving = BestTime(BestSurviving, Plain(2, SurvivingBytes), "the pread loop of the surviving members");
        BestDegraded = BestTime(BestDegraded, Logical(Whole), "a logical read of the degraded volume");
    }
    for (const int Descriptor : Descriptors)
        close(Descriptor);
    const double Healthy =
        (static_cast<double>(LogicalBytes) / BestLogical) / (static_cast<double>(PlainBytes) / BestPlain);
    const double Degraded =
        (static_cast<double>(LogicalBytes) / BestDegraded) / (static_cast<double>(SurvivingBytes) / BestSurviving);
    std::printf("btrfs-read-logical logical bytes: %lld in %zu data chunks%s (check %llu)\n",
                static_cast<long long>(LogicalBytes), Data.size(), Filled ? "" : ", not filled",
                static_cast<unsigned long long>(Check));
    std::printf("btrfs-read-logical-mib-per-second: %.0f MiB/s; pread of the members %.0f MiB/s\n",
                static_cast<double>(LogicalBytes) / cMiB / BestLogical,
                static_cast<double>(PlainBytes) / cMiB / BestPlain);
    const double MiB = static_cast<double>(cMiB);
    std::printf("btrfs-read-logical-degraded-vs-pread: %.2f ratio (target >= 0.7%s)\n", Degraded,
                SpeedFacts("pread", static_cast<double>(SurvivingBytes) / MiB / BestSurviving,
                           static_cast<double>(LogicalBytes) / MiB / BestDegraded)
                    .c_str());
    std::printf("btrfs-read-logical-vs-pread: %.2f ratio (target >= 0.9%s)\n", Healthy,
                SpeedFacts("pread", static_cast<double>(PlainBytes) / MiB / BestPlain,
                           static_cast<double>(LogicalBytes) / MiB / BestLogical)
                    .c_str());
    FreeEngine();
    return 0;
}
