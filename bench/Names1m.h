// The names of the benchmarks over a million found files: six kinds over twelve extensions
// (numbered pictures, numbered files, dated report versions, camera copies, words with umlauts,
// sharp s, blanks and hyphens, and temporary files), drawn from one seeded sequence.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

class TNames1m
{
public:
    // The next name of the sequence.
    std::string Next()
    {
        static const char* const Extensions[] = {"jpg", "png", "txt", "doc", "pdf", "mp3",
                                                 "mov", "zip", "db",  "xls", "tmp", "mp4"};
        static const char* const Letters[] = {"a",        "b",        "e",        "k",        "m", "r", "s", "t",
                                              "\xC3\xA4", "\xC3\xB6", "\xC3\xBC", "\xC3\x9F", " ", "-", "A", "Z"};
        const int32_t I = FIndex++;
        char Text[128];
        const char* Extension = Extensions[FRandom() % 12];
        switch (FRandom() % 6) {
        case 0:
            std::snprintf(Text, sizeof(Text), "IMG_%05d.%s", I % 100000, Extension);
            break;
        case 1:
            std::snprintf(Text, sizeof(Text), "file%d.%s", I, Extension);
            break;
        case 2:
            std::snprintf(Text, sizeof(Text), "Report-%04u-%02u-v%u.%s", 2000 + unsigned(FRandom() % 25),
                          1 + unsigned(FRandom() % 12), 1 + unsigned(FRandom() % 9), Extension);
            break;
        case 3:
            std::snprintf(Text, sizeof(Text), "DSC%04d (%u).%s", I % 10000, 1 + unsigned(FRandom() % 5), Extension);
            break;
        case 4: {
            std::string Word;
            const uint32_t Length = 3 + FRandom() % 10;
            for (uint32_t J = 0; J < Length; ++J)
                Word += Letters[FRandom() % 16];
            std::snprintf(Text, sizeof(Text), "%s%d.%s", Word.c_str(), I, Extension);
            break;
        }
        default:
            std::snprintf(Text, sizeof(Text), "_%d.tmp", I);
            break;
        }
        return Text;
    }

private:
    std::mt19937 FRandom{20261215};
    int32_t FIndex = 0;
};

// The first ACount names of the sequence (some of them repeat).
inline std::vector<std::string> MakeNames1m(int32_t ACount)
{
    TNames1m Sequence;
    std::vector<std::string> Names;
    Names.reserve(size_t(ACount));
    for (int32_t I = 0; I < ACount; ++I)
        Names.push_back(Sequence.Next());
    return Names;
}

// ACount different names: the sequence with the names it repeats left out, as the files of one
// folder of a file system.
inline std::vector<std::string> MakeUniqueNames1m(int32_t ACount)
{
    TNames1m Sequence;
    std::unordered_set<std::string> Seen;
    std::vector<std::string> Names;
    Names.reserve(size_t(ACount));
    while (Names.size() < size_t(ACount)) {
        std::string Name = Sequence.Next();
        if (Seen.insert(Name).second)
            Names.push_back(std::move(Name));
    }
    return Names;
}
