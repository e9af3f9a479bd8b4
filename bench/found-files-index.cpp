// The found-file list at the size of a large analysis: 1,000 folders and 1,000,000 files added
// to one drive the way a reader adds them (folder by folder, counting on), which also builds the
// drive's parent index. Prints the time the adds take and the peak resident bytes of the process
// per file.
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr int64_t cFolders = 1000;
constexpr int64_t cFilesPerFolder = 1000;
constexpr int64_t cFiles = cFolders * cFilesPerFolder;
// Folders take first clusters from here on, files after them.
constexpr int64_t cFirstFolderCluster = 100;

int64_t PeakResidentBytes()
{
    struct rusage Usage
    {};
    getrusage(RUSAGE_SELF, &Usage);
    return static_cast<int64_t>(Usage.ru_maxrss) * 1024;
}

} // namespace

int main(int, char**)
{
    CreateEngine();
    TDriveInfo Drive;
    Drives->ClearInfo(Drive);
    Drive.Caption = "bench";
    if (Drives->Add(Drive, false) != 0) {
        std::fprintf(stderr, "found-files-index: the drive cannot be added\n");
        return 1;
    }
    Files->DoBeforeAnalyse(0);

    TFileInfo Folder;
    Files->ClearInfo(Folder, 0);
    Folder.blnFolder = true;
    TFileInfo File;
    Files->ClearInfo(File, 0);
    File.blnFolder = false;
    File.aSize = 123456;

    // The names are made before the clock starts: formatting them is the work of the reader, not
    // of the list. Every folder holds the same names, such as "IMG_000123.JPG" (14 characters).
    std::vector<std::string> Names;
    Names.reserve(cFilesPerFolder);
    for (int64_t I = 0; I < cFilesPerFolder; ++I) {
        char Name[32];
        std::snprintf(Name, sizeof(Name), "IMG_%06lld.JPG", static_cast<long long>(I));
        Names.emplace_back(Name);
    }

    const auto Start = std::chrono::steady_clock::now();
    int64_t Added = 0;
    for (int64_t F = 0; F < cFolders; ++F) {
        Folder.FirstCluster = cFirstFolderCluster + F;
        Folder.strName = "folder " + std::to_string(F);
        if (Files->Add(Folder, cRootCluster, true) >= 0)
            ++Added;
        for (int64_t I = 0; I < cFilesPerFolder; ++I) {
            File.strName = Names[static_cast<size_t>(I)];
            File.FirstCluster = cFirstFolderCluster + cFolders + F * cFilesPerFolder + I;
            if (Files->Add(File, Folder.FirstCluster, true) >= 0)
                ++Added;
        }
    }
    const double Elapsed = Seconds(Start);

    const int64_t Indexed =
        static_cast<int64_t>(Drives->GetParentClusters(0, cFirstFolderCluster + cFolders / 2).size());
    if (Added != cFolders + cFiles || Indexed != cFilesPerFolder) {
        std::fprintf(stderr, "found-files-index: %lld entries added, %lld indexed under one folder\n",
                     static_cast<long long>(Added), static_cast<long long>(Indexed));
        return 1;
    }
    const double BytesPerFile = static_cast<double>(PeakResidentBytes()) / static_cast<double>(cFiles);
    std::printf("found-files-index: %lld files in %lld folders, %zu bytes per entry\n", static_cast<long long>(cFiles),
                static_cast<long long>(cFolders), sizeof(TFile));
    std::printf("found-files-index-seconds: %.3f s (target < 0.5; %.0f files per second, %s)\n", Elapsed,
                static_cast<double>(cFiles + cFolders) / Elapsed, CoreFacts().c_str());
    std::printf("found-files-bytes-per-file: %.0f bytes (target < 300)\n", BytesPerFile);
    FreeEngine();
    return 0;
}
