// bench-read-sectors-vs-pread FOLDER: sequential reads of a 1 GiB image in the page cache, in
// requests of 256 sectors, through the drive read of the sector-access path and through a plain
// pread loop of the same requests, alternating, best of several runs. The ratio is the speed of
// ours over the plain loop's (higher is better).
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGeneral.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// 2^30 bytes is 1 GiB, or 2,097,152 sectors of 512 bytes. It divides evenly into 8,192 requests of
// 131,072 bytes, so the read loops need no shorter last request; sizes that leave a remainder
// would break them.
constexpr int64_t cImageBytes = int64_t(1) << 30;
constexpr int64_t cSectorsPerRequest = 256;
constexpr int64_t cRequestBytes = cSectorsPerRequest * 512;
constexpr int32_t cRuns = 7;

bool MakeImage(const std::string& APath)
{
    const int Descriptor = open(APath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Descriptor < 0)
        return false;
    std::vector<uint8_t> Block(1 << 20);
    bool Ok = true;
    // A short write clears Ok and ends the loop, yet the descriptor is still closed below.
    for (int64_t Position = 0; Ok && Position < cImageBytes; Position += Block.size()) {
        // Each sector is filled with its own number modulo 251: at Position 1048576 and I 512 it
        // is sector 2049, filled with 41. Neighbouring sectors therefore differ.
        for (size_t I = 0; I < Block.size(); I += 512)
            std::memset(Block.data() + I, static_cast<int>((Position + I) / 512 % 251), 512);
        Ok = pwrite(Descriptor, Block.data(), Block.size(), Position) == static_cast<ssize_t>(Block.size());
    }
    close(Descriptor);
    return Ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const std::string Image = (std::filesystem::path(argv[1]) / "image.bin").string();
    if (!MakeImage(Image)) {
        std::fprintf(stderr, "cannot write %s\n", Image.c_str());
        return 1;
    }
    CreateEngine();
    if (!Drives->RegisterImagePath(Image)) {
        std::fprintf(stderr, "cannot register %s\n", Image.c_str());
        return 1;
    }
    TDriveInfo Drive;
    Drive.Drive = Image;
    Drive.DriveTypes = {dtMounted};
    Drive.SectorsCount = cImageBytes / 512;
    const int Descriptor = open(Image.c_str(), O_RDONLY | O_CLOEXEC);
    if (Descriptor < 0)
        return 1;
    std::vector<uint8_t> Buffer(cRequestBytes);

    // Both loops add the last byte of each request here and the sum is printed, which makes the
    // data read part of the program's output.
    uint64_t Check = 0;
    auto ByReadSectors = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        for (int64_t Sector = 0; Sector < Drive.SectorsCount; Sector += cSectorsPerRequest) {
            // The request is given in sectors but the result is compared in bytes, so a partial
            // read counts as a failure too.
            if (General->ReadSectors(&Drive, Sector, cSectorsPerRequest, Buffer.data(), true) != cRequestBytes)
                return -1.0;
            Check += Buffer[cRequestBytes - 1];
        }
        return Seconds(Start);
    };
    auto ByPread = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        for (int64_t Offset = 0; Offset < cImageBytes; Offset += cRequestBytes) {
            // The lambda's return type is deduced, so the failure value has to be a double like
            // the elapsed time.
            if (pread(Descriptor, Buffer.data(), cRequestBytes, Offset) != cRequestBytes)
                return -1.0;
            Check += Buffer[cRequestBytes - 1];
        }
        return Seconds(Start);
    };

    // The first pass brings the whole image into the page cache.
    if (ByPread() < 0)
        return 1;
    double BestOurs = 1e9;
    double BestPlain = 1e9;
    for (int32_t Run = 0; Run < cRuns; ++Run) {
        const double Ours = ByReadSectors();
        const double Plain = ByPread();
        // Failures are tested before the minimum is taken; otherwise -1 would become the best
        // time.
        if (Ours < 0 || Plain < 0) {
            std::fprintf(stderr, "a read failed\n");
            return 1;
        }
        BestOurs = std::min(BestOurs, Ours);
        BestPlain = std::min(BestPlain, Plain);
    }
    close(Descriptor);
    FreeEngine();
    std::printf("read-sectors-seconds: %.3f s (1 GiB, best of %d; checksum %llu)\n", BestOurs, cRuns,
                static_cast<unsigned long long>(Check % 1000));
    std::printf("pread-seconds: %.3f s (1 GiB, best of %d)\n", BestPlain, cRuns);
    // Both loops read the same bytes, so the speed ratio is the inverse of the time ratio: 0.09 s
    // plain against 0.10 s ours prints 0.90.
    std::printf("read-sectors-vs-pread: %.2f ratio (target >= 0.9)\n", BestPlain / BestOurs);
    return 0;
}
