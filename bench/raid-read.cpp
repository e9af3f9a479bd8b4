// bench-raid-read FOLDER: array reads in the page cache against a plain pread loop. RAID 5 of 4
// members of 256 MiB, 64 KiB blocks, left-symmetric: a pread loop over all member bytes in 1 MiB
// requests, then the array read in 1 MiB requests, healthy and with one member missing; then
// RAID 6 of 5 members with two data members missing. Each run goes through the disks in
// sixteen slices, each slice read by the loop and then by each array in turn, so that what
// else the machine does falls on all of them alike; best of several runs. The ratios are the
// array's MiB/s over the loop's; RAID 6 gives the array's MiB/s.
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"
#include "e_uRaid.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t cMiB = 1048576;
constexpr int64_t cMemberBytes = 256 * cMiB;
constexpr int32_t cBlock = 65536;
constexpr int32_t cRuns = 5;
constexpr int64_t cSlices = 16;

bool MakeMember(const std::string& APath, uint32_t ASeed)
{
    const int Descriptor = open(APath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Descriptor < 0)
        return false;
    std::mt19937_64 Random(ASeed);
    std::vector<uint64_t> Block(cMiB / 8);
    bool Ok = true;
    for (int64_t Position = 0; Ok && Position < cMemberBytes; Position += cMiB) {
        for (uint64_t& Word : Block)
            Word = Random();
        Ok = pwrite(Descriptor, Block.data(), cMiB, Position) == cMiB;
    }
    close(Descriptor);
    return Ok;
}

// Adds the member files as drives; their drive numbers.
std::vector<int32_t> AddMembers(const std::vector<std::string>& AFiles)
{
    std::vector<int32_t> Result;
    for (const std::string& File : AFiles) {
        Drives->RegisterImagePath(File);
        TDriveInfo Drive;
        Drives->ClearInfo(Drive);
        Drive.Drive = File;
        Drive.DriveTypes = {dtPhysical};
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = cMemberBytes / 512;
        Result.push_back(Drives->Add(Drive, false));
    }
    return Result;
}

TDriveInfo Array(TRaidType AType, const std::vector<int32_t>& AMembers, std::initializer_list<int32_t> AMissing)
{
    TRaidInfo Info;
    Raid->ClearInfo(Info);
    Info.RaidType = AType;
    Info.BlockOrder = rboLeftSynchronous;
    Info.BlockSize = cBlock;
    Info.DisksInGroup = static_cast<int32_t>(AMembers.size());
    for (size_t I = 0; I < AMembers.size(); ++I) {
        TRaidDisk Disk;
        Disk.DriveNumber =
            std::find(AMissing.begin(), AMissing.end(), static_cast<int32_t>(I)) != AMissing.end() ? -1 : AMembers[I];
        Disk.Size = cMemberBytes;
        Info.Disks.push_back(Disk);
    }
    return Raid->GetRaidPhysical(Info);
}

// Seconds for slice ASlice of cSlices of the array (all of it for -1) in 1 MiB requests; -1 when
// a read failed or lacked data.
double ReadArray(TDriveInfo& AArray, std::vector<uint8_t>& ABuffer, uint64_t& ACheck, int64_t ASlice = -1)
{
    const int64_t Sectors = cMiB / 512;
    const int64_t Whole = AArray.SectorsCount / Sectors * Sectors;
    const int64_t First = ASlice < 0 ? 0 : Whole / cSlices * ASlice;
    const int64_t End = ASlice < 0 || ASlice == cSlices - 1 ? Whole : Whole / cSlices * (ASlice + 1);
    const auto Start = std::chrono::steady_clock::now();
    for (int64_t Sector = First; Sector + Sectors <= End; Sector += Sectors) {
        if (General->ReadSectors(&AArray, Sector, Sectors, ABuffer.data(), true) != cMiB || Raid->LastDriveNil())
            return -1;
        ACheck += ABuffer[cMiB - 1];
    }
    return Seconds(Start);
}

double MiBPerSecond(int64_t ABytes, double ASeconds)
{
    return static_cast<double>(ABytes) / cMiB / ASeconds;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::filesystem::path Folder = argv[1];
    std::vector<std::string> Files;
    for (uint32_t I = 0; I < 5; ++I) {
        Files.push_back((Folder / ("member" + std::to_string(I))).string());
        if (!MakeMember(Files.back(), I + 1)) {
            std::fprintf(stderr, "cannot write %s\n", Files.back().c_str());
            return 1;
        }
    }
    CreateEngine();
    const std::vector<int32_t> Members = AddMembers(Files);
    const std::vector<int32_t> Four(Members.begin(), Members.begin() + 4);
    TDriveInfo Healthy = Array(rt5, Four, {});
    TDriveInfo Degraded = Array(rt5, Four, {3});
    TDriveInfo Dual = Array(rt6, Members, {1, 2});

    std::vector<int> Descriptors;
    for (size_t I = 0; I < 4; ++I)
        Descriptors.push_back(open(Files[I].c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<uint8_t> Buffer(cMiB);
    uint64_t Check = 0;
    // Seconds for slice ASlice of every member (all of them for -1).
    const auto Plain = [&](int64_t ASlice = -1) {
        const int64_t First = ASlice < 0 ? 0 : cMemberBytes / cSlices * ASlice;
        const int64_t End = ASlice < 0 ? cMemberBytes : First + cMemberBytes / cSlices;
        const auto Start = std::chrono::steady_clock::now();
        for (int Descriptor : Descriptors) {
            for (int64_t Offset = First; Offset < End; Offset += cMiB) {
                if (pread(Descriptor, Buffer.data(), cMiB, Offset) != cMiB)
                    return -1.0;
                Check += Buffer[cMiB - 1];
            }
        }
        return Seconds(Start);
    };
    // The first passes bring every member into the page cache.
    ReadArray(Dual, Buffer, Check);
    if (Plain() < 0) {
        std::fprintf(stderr, "a plain read failed\n");
        return 1;
    }
    double BestPlain = 1e9, BestHealthy = 1e9, BestDegraded = 1e9, BestDual = 1e9;
    for (int32_t Run = 0; Run < cRuns; ++Run) {
        double PlainTime = 0, HealthyTime = 0, DegradedTime = 0, DualTime = 0;
        for (int64_t Slice = 0; Slice < cSlices; ++Slice) {
            const double Times[] = {Plain(Slice), ReadArray(Healthy, Buffer, Check, Slice),
                                    ReadArray(Degraded, Buffer, Check, Slice), ReadArray(Dual, Buffer, Check, Slice)};
            if (*std::min_element(std::begin(Times), std::end(Times)) < 0) {
                std::fprintf(stderr, "an array read failed or lacked data\n");
                return 1;
            }
            PlainTime += Times[0];
            HealthyTime += Times[1];
            DegradedTime += Times[2];
            DualTime += Times[3];
        }
        BestPlain = std::min(BestPlain, PlainTime);
        BestHealthy = std::min(BestHealthy, HealthyTime);
        BestDegraded = std::min(BestDegraded, DegradedTime);
        BestDual = std::min(BestDual, DualTime);
    }
    for (int Descriptor : Descriptors)
        close(Descriptor);
    const int64_t ArrayBytes = Healthy.SectorsCount * 512;
    const double PlainSpeed = MiBPerSecond(4 * cMemberBytes, BestPlain);
    const double HealthySpeed = MiBPerSecond(ArrayBytes, BestHealthy);
    const double DegradedSpeed = MiBPerSecond(ArrayBytes, BestDegraded);
    const double DualSpeed = MiBPerSecond(Dual.SectorsCount * 512, BestDual);
    FreeEngine();
    std::printf("raid-read-pread-mibps: %.0f MiB/s (4 x 256 MiB, best of %d, %s; checksum %llu)\n", PlainSpeed, cRuns,
                CoreFacts().c_str(), static_cast<unsigned long long>(Check % 1000));
    std::printf("raid-read-raid5-healthy-mibps: %.0f MiB/s\n", HealthySpeed);
    std::printf("raid-read-raid5-degraded-mibps: %.0f MiB/s\n", DegradedSpeed);
    std::printf("raid-read-raid6-two-lost: %.0f MiB/s (target >= 300)\n", DualSpeed);
    std::printf("raid-read-raid5-healthy-vs-pread: %.2f ratio (target >= 0.9%s)\n", HealthySpeed / PlainSpeed,
                SpeedFacts("pread", PlainSpeed, HealthySpeed).c_str());
    std::printf("raid-read-raid5-degraded-vs-pread: %.2f ratio (target >= 0.6%s)\n", DegradedSpeed / PlainSpeed,
                SpeedFacts("pread", PlainSpeed, DegradedSpeed).c_str());
    return 0;
}
