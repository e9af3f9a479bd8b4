// What the file-view benchmarks share: a fake owner of a file view with found-file names like
// "file123456-42.docx" (every 50th a folder), compared folders first and then in natural order,
// the offscreen application, and the clock and memory readings.
#pragma once

#include "uFunctions.h"

#include <QApplication>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

class TFakeOwner
{
public:
    explicit TFakeOwner(int32_t ACount)
    {
        static const char* const cExtensions[] = {".docx", ".jpg", ".txt", ".pdf", ".xlsx", ".mp4", ".zip"};
        Names.reserve(static_cast<size_t>(ACount));
        Folders.reserve(static_cast<size_t>(ACount));
        uint64_t State = 0x9E3779B97F4A7C15ull;
        for (int32_t I = 0; I < ACount; ++I) {
            State = State * 6364136223846793005ull + 1442695040888963407ull;
            const uint32_t Random = static_cast<uint32_t>(State >> 33);
            char Name[40];
            std::snprintf(Name, sizeof(Name), "file%06u-%02u%s", Random % 1000000, (Random >> 20) % 100,
                          cExtensions[Random % 7]);
            Names.emplace_back(Name);
            Folders.push_back(I % 50 == 0);
        }
    }
    std::vector<int32_t> Tags(int32_t ACount) const
    {
        std::vector<int32_t> Result(static_cast<size_t>(ACount));
        for (int32_t I = 0; I < ACount; ++I)
            Result[static_cast<size_t>(I)] = I;
        return Result;
    }
    // Above 0 when A belongs after B: folders first, then the natural order of the names.
    int32_t Compare(int32_t A, int32_t B) const
    {
        const bool FolderA = Folders[static_cast<size_t>(A)];
        const bool FolderB = Folders[static_cast<size_t>(B)];
        if (FolderA != FolderB)
            return FolderA ? -1 : 1;
        return CompareNatural(Names[static_cast<size_t>(A)], Names[static_cast<size_t>(B)]);
    }

    std::vector<std::string> Names;
    std::vector<bool> Folders;
};

inline double MillisecondsSince(std::chrono::steady_clock::time_point AStart)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - AStart).count();
}

// The peak resident bytes of the process so far.
inline int64_t PeakResidentBytes()
{
    struct rusage Usage
    {};
    getrusage(RUSAGE_SELF, &Usage);
    return static_cast<int64_t>(Usage.ru_maxrss) * 1024;
}

// A view needs the application object; without a display the offscreen platform serves.
inline void UseOffscreenPlatform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}
