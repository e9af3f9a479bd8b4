// The seed corpus of the fuzz targets, cut from the fixture images of the reader tests (which the
// tests' setup steps made). A seed keeps of an image only the sectors that hold its structures:
// its first and last sectors, the metadata ranges of its manifest, then its first sectors that
// are not zeros, and no sector of zeros, at most 1 MiB of one image; a last empty piece gives the
// file the image's size. The decompressors' seeds are no images' and are not made here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct TFuzzSeed
{
    std::string Target;
    // The seed's file name in the target's folder of the corpus.
    std::string Name;
    // The fixture image the seed was cut from (its name, without ".img").
    std::string Fixture;
    // The input, as the target reads it.
    std::vector<uint8_t> Bytes;
};

// The seeds of every target of the table but the decompressors', cut from the fixture images in
// AFixtures, in a fixed order. A seed whose image is not there (or was skipped) is left out and
// goes into AMissing, with its Bytes empty.
std::vector<TFuzzSeed> FixtureSeeds(const std::filesystem::path& AFixtures, std::vector<TFuzzSeed>& AMissing);
