// fuzz-seeds FIXTURES OUTPUT: the seed corpus of every fuzz target, OUTPUT/TARGET/NAME, made from
// the fixture images of the reader tests in FIXTURES (FuzzSeeds.h says what a seed keeps), and
// the decompressors' streams. Images that are not there are left out and named; the exit status
// is 1 only when a target gets no seed at all.
#include "FuzzSeeds.h"
#include "FuzzSupport.h"

#include <lzo/lzo1x.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;

bool WriteSeed(const fs::path& AFolder, const std::string& AName, const std::vector<uint8_t>& ABytes)
{
    fs::create_directories(AFolder);
    std::ofstream Out(AFolder / AName, std::ios::binary);
    Out.write(reinterpret_cast<const char*>(ABytes.data()), static_cast<std::streamsize>(ABytes.size()));
    return bool(Out);
}

// Compressed streams for the decompressors: a method byte, the decoded size in KiB less one (two
// bytes), the stream.
std::vector<std::vector<uint8_t>> DecompressSeeds()
{
    std::vector<uint8_t> Text;
    const char* Words[] = {"sector ", "cluster ", "extent ", "grain ", "stripe ", "parity "};
    for (int I = 0; Text.size() < 16384; ++I)
        Text.insert(Text.end(), Words[(I * 7) % 6], Words[(I * 7) % 6] + std::strlen(Words[(I * 7) % 6]));
    Text.resize(16384);
    std::vector<std::vector<uint8_t>> Result;
    auto Seed = [&](uint8_t AMethod, const std::vector<uint8_t>& AStream) {
        std::vector<uint8_t> Bytes = {AMethod, 15, 0};
        Bytes.insert(Bytes.end(), AStream.begin(), AStream.end());
        Result.push_back(std::move(Bytes));
    };
    // LZO1X by liblzo2: bare, and in the frame of a Btrfs extent (total length, then a length
    // before each 4 KiB page's stream).
    if (lzo_init() == LZO_E_OK) {
        std::vector<uint8_t> Work(LZO1X_1_MEM_COMPRESS);
        auto Compress = [&](const uint8_t* AData, size_t ASize) {
            std::vector<uint8_t> Out(ASize + ASize / 16 + 64 + 3);
            lzo_uint Length = Out.size();
            lzo1x_1_compress(AData, ASize, Out.data(), &Length, Work.data());
            Out.resize(Length);
            return Out;
        };
        Seed(2, Compress(Text.data(), Text.size()));
        std::vector<uint8_t> Frame(4, 0);
        for (size_t Page = 0; Page < Text.size(); Page += 4096) {
            const std::vector<uint8_t> Stream = Compress(Text.data() + Page, 4096);
            for (int Shift = 0; Shift < 32; Shift += 8)
                Frame.push_back(uint8_t(Stream.size() >> Shift));
            Frame.insert(Frame.end(), Stream.begin(), Stream.end());
        }
        for (int Shift = 0; Shift < 32; Shift += 8)
            Frame[size_t(Shift / 8)] = uint8_t(Frame.size() >> Shift);
        Seed(1, Frame);
    }
    // No tool writes the others alone; each seed is the smallest stream that has both a literal
    // and a copy.
    // LZNT1: one compressed chunk (compressed flag, signature 3, 9 bytes less 3), a flag byte
    // whose bit 4 marks a copy, four literals, then the copy of 3 bytes 4 back (offset 4 - 1 in
    // the top 4 bits, length 3 - 3 in the low 12, the split at the chunk's start).
    Seed(0, {0x06, 0xB0, 0x10, 'a', 'b', 'c', 'd', 0x00, 0x30});
    // LZJB: a copy map whose bit 4 marks a copy, four literals, then a copy of 3 bytes 4 back.
    Seed(3, {0x10, 'a', 'b', 'c', 'd', 0x00, 0x04});
    // ZLE: a run of 4 literals (count 3), then 8 zeros (64 + 7).
    Seed(4, {0x03, 'a', 'b', 'c', 'd', 0x47});
    return Result;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FIXTURES OUTPUT\n", argv[0]);
        return 1;
    }
    const fs::path Fixtures = argv[1];
    const fs::path Output = argv[2];
    std::map<std::string, int> Made;
    std::vector<std::string> Missing;
    for (const TFuzzTarget& Target : FuzzTargets())
        Made[Target.Name] = 0;
    auto Count = [&](const std::string& ATarget, bool AMade, const std::string& AWhat) {
        if (AMade)
            ++Made[ATarget];
        else
            Missing.push_back(ATarget + ": " + AWhat);
    };

    std::vector<TFuzzSeed> Absent;
    for (const TFuzzSeed& Seed : FixtureSeeds(Fixtures, Absent))
        Count(Seed.Target, WriteSeed(Output / Seed.Target, Seed.Name, Seed.Bytes), Seed.Name);
    for (const TFuzzSeed& Seed : Absent)
        Count(Seed.Target, false, Seed.Name);
    int Index = 0;
    for (const std::vector<uint8_t>& Seed : DecompressSeeds())
        Count("decompress", WriteSeed(Output / "decompress", "stream-" + std::to_string(Index++), Seed), "stream");

    for (const std::string& Line : Missing)
        std::fprintf(stderr, "fuzz-seeds: no seed %s (the fixture image is not there)\n", Line.c_str());
    int Result = 0;
    for (const auto& [Target, Seeds] : Made) {
        std::printf("fuzz-seeds: %s: %d seeds\n", Target.c_str(), Seeds);
        if (Seeds == 0)
            Result = 1;
    }
    return Result;
}
