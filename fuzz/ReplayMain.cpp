// fuzz-replay TARGET PATH...: runs each file given (every file of a folder given) through the fuzz
// target TARGET as the fuzzer runs an input, and says what it came to, so that the inputs that
// once failed are run by the tests of every build (and a seed can be seen to reach the reader). Exit 0 when every input
// ran, 1 on bad arguments or a missing file; a crash or a sanitizer report ends the process as it would end the fuzzer.
#include "FuzzSupport.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TARGET PATH...\n", argv[0]);
        return 1;
    }
    const TFuzzTarget* Target = FindFuzzTarget(argv[1]);
    if (Target == nullptr) {
        std::fprintf(stderr, "fuzz-replay: no target %s\n", argv[1]);
        return 1;
    }
    std::vector<std::filesystem::path> Inputs;
    for (int I = 2; I < argc; ++I) {
        const std::filesystem::path Path = argv[I];
        std::error_code Error;
        if (std::filesystem::is_directory(Path, Error)) {
            for (const auto& Entry : std::filesystem::directory_iterator(Path))
                if (Entry.is_regular_file())
                    Inputs.push_back(Entry.path());
        } else if (std::filesystem::is_regular_file(Path, Error)) {
            Inputs.push_back(Path);
        } else {
            std::fprintf(stderr, "fuzz-replay: no file %s\n", argv[I]);
            return 1;
        }
    }
    std::sort(Inputs.begin(), Inputs.end());
    for (const std::filesystem::path& Input : Inputs) {
        std::ifstream Stream(Input, std::ios::binary);
        const std::vector<uint8_t> Data((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
        std::printf("fuzz-replay %s: %s (%zu bytes)\n", Target->Name.c_str(), Input.string().c_str(), Data.size());
        std::fflush(stdout);
        const TFuzzOutcome Outcome = RunFuzzInput(*Target, Data.data(), Data.size());
        std::printf("  %d volumes recognised, %d partitions, %d arrays, %d logical volumes, %lld files found, %lld "
                    "bytes of data read\n",
                    Outcome.Volumes, Outcome.Partitions, Outcome.Arrays, Outcome.LogicalVolumes,
                    static_cast<long long>(Outcome.FoundFiles), static_cast<long long>(Outcome.DataBytes));
    }
    std::printf("fuzz-replay %s: %zu inputs ran\n", Target->Name.c_str(), Inputs.size());
    return 0;
}
