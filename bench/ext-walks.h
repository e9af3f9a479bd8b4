// What bench-ext-list and bench-ext-analyse share: the 50,000-file tree of bench-ext-read-all
// (50 folders of 5 sub-folders of 200 files of 0 to 65000 bytes), an ext4 volume made of it by
// mke2fs -d, the volume as a drive of the engine, and timing of commands and calls.
#pragma once

#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uExtX.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ExtBench {

inline double TimeCommand(const std::string& ACommand)
{
    const auto Start = std::chrono::steady_clock::now();
    if (!Run(ACommand))
        return -1;
    return Seconds(Start);
}

// The tree in AFolder/src and the volume of ASize made of it in AImage.
inline bool MakeVolume(const std::filesystem::path& AFolder, const std::filesystem::path& AImage,
                       const std::string& ASize)
{
    const std::filesystem::path Root = AFolder / "src";
    const std::string Script = R"(
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
blob = rng.randbytes(1 << 20)
sizes = [0, 100, 700, 3000, 9000, 20000, 40000, 65000]
for d in range(50):
    for k in range(5):
        folder = os.path.join(root, "dir%02d" % d, "sub%d" % k)
        os.makedirs(folder)
        for n in range(200):
            size = rng.choice(sizes)
            at = rng.randrange(0, len(blob) - size + 1)
            with open(os.path.join(folder, "f%03d.bin" % n), "wb") as out:
                out.write(blob[at:at + size])
)";
    const std::filesystem::path Maker = AFolder / "maketree.py";
    std::ofstream(Maker) << Script;
    std::filesystem::remove_all(Root);
    setenv("TZ", "UTC", 1);
    setenv("LC_ALL", "C", 1);
    setenv("E2FSPROGS_FAKE_TIME", "1678000000", 1);
    return Run("python3 '" + Maker.string() + "' '" + Root.string() + "'") &&
           Run("PATH=$PATH:/sbin:/usr/sbin mkfs.ext4 -q -F -b 4096 -U 0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9 -d '" +
               Root.string() + "' '" + AImage.string() + "' " + ASize + " >/dev/null 2>&1");
}

// The image as a drive of a new engine; -1 when it is not read as ext4.
inline int32_t OpenVolume(const std::filesystem::path& AImage)
{
    CreateEngine();
    Drives->RegisterImagePath(AImage.string());
    TDriveInfo Drive;
    Drive.Caption = "bench";
    Drive.Drive = AImage.string();
    Drive.DriveTypes = {dtMounted};
    Drive.BytesPerSector = 512;
    Drive.SectorsCount = static_cast<int64_t>(std::filesystem::file_size(AImage)) / 512;
    Drive.FileSystem = fsExt4;
    const int32_t Number = Drives->Add(Drive, false);
    if (Number < 0 || !ExtX->GetDriveInfo(&Drives->List[static_cast<size_t>(Number)], true, false))
        return -1;
    return Number;
}

} // namespace ExtBench
