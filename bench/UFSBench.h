// The UFS benchmarks' volume: makefs's UFS2 of 1,200 MiB (64 KiB blocks, 8 KiB fragments) with
// 50,000 files in 500 folders, made in the scratch folder by the fixture maker, mounted into the
// engine. Times are the best of three rounds after one untimed round that warms the page cache;
// the peer tool runs in the same rounds.
#pragma once

#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace UFSBench {

constexpr int32_t cRuns = 3;

inline double TimeCommand(const std::string& ACommand)
{
    const auto Start = std::chrono::steady_clock::now();
    if (!Run(ACommand))
        return -1;
    return Seconds(Start);
}

// Makes the volume in AFolder and mounts it: the drive number, -1 on failure (with a message).
inline int32_t MakeAndMount(const char* AName, const std::string& AFolder, std::string& AImage)
{
    for (const char* Tool : {"fls", "tsk_recover", "makefs"}) {
        if (!Run(std::string("PATH=\"$PATH:/usr/sbin:/sbin\" command -v ") + Tool + " >/dev/null 2>&1")) {
            std::fprintf(stderr, "%s: %s is missing\n", AName, Tool);
            return -1;
        }
    }
    AImage = (std::filesystem::path(AFolder) / "ufs-bench.img").string();
    const std::string Maker = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/ufs/make-ufs.sh";
    if (!Run("PATH=\"$PATH:/usr/sbin:/sbin\" bash " + Quote(Maker) + " " + Quote(AImage) + " bench") ||
        !std::filesystem::exists(AImage)) {
        std::fprintf(stderr, "%s: the UFS2 volume could not be made\n", AName);
        return -1;
    }
    CreateEngine();
    OnAnalyseStateChanged = [](int32_t, bool AStarted) { ContinueAnalyse = AStarted; };
    int32_t Drive = -1;
    if (Drives->RegisterImagePath(AImage)) {
        TDriveInfo Record;
        Record.Caption = "ufs-bench";
        Record.Drive = AImage;
        Record.DriveTypes = {dtMounted};
        Drive = Drives->Add(Record, false);
    }
    if (Drive < 0 || !Drives->GetInfo(&Drives->List[static_cast<size_t>(Drive)], true, false) ||
        Drives->List[static_cast<size_t>(Drive)].FileSystem != fsUFS2) {
        std::fprintf(stderr, "%s: the volume is not recognised\n", AName);
        FreeEngine();
        return -1;
    }
    return Drive;
}

// The analysis (tree walk and free-space scan); AFiles counts the entries found.
inline double Analyse(int32_t ADrive, int64_t& AFiles)
{
    Files->Clear(ADrive, false);
    const auto Start = std::chrono::steady_clock::now();
    General->AnalyseSystem(ADrive);
    const double Result = Seconds(Start);
    AFiles = 0;
    for (const TFile& File : Files->List)
        AFiles += File.FileInfo.aDriveNumber == ADrive && File.ParentCluster != cPseudoEntryParent;
    return Result;
}

} // namespace UFSBench
