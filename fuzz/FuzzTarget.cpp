// One libFuzzer target: the build names it (VELMORA_FUZZ_TARGET), the table of FuzzSupport.cpp
// says what it runs.
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>

namespace {

const TFuzzTarget& Target()
{
    static const TFuzzTarget* Found = FindFuzzTarget(VELMORA_FUZZ_TARGET);
    if (Found == nullptr) {
        std::fprintf(stderr, "no fuzz target %s\n", VELMORA_FUZZ_TARGET);
        std::abort();
    }
    return *Found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize)
{
    RunFuzzInput(Target(), AData, ASize);
    return 0;
}
