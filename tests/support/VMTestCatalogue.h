// Test helpers shared by the tests of the disk-format readers: the oracle files that the fixture
// makers write beside each disk (size, SHA-256, data runs, second readers), hashing a mounted
// drive through the one sector read, the data runs of a grain-map chain, and hand-made bytes.
#pragma once

#include "TestSupport.h"
#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uVM.h"

#include <nettle/sha2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vmtest {

namespace fs = std::filesystem;

inline std::string Hex(const uint8_t* AData, size_t ALength)
{
    static const char cDigits[] = "0123456789abcdef";
    std::string Text;
    for (size_t I = 0; I < ALength; ++I) {
        Text += cDigits[AData[I] >> 4];
        Text += cDigits[AData[I] & 15];
    }
    return Text;
}

inline std::string Sha256(const uint8_t* AData, size_t ALength)
{
    sha256_ctx Context;
    sha256_init(&Context);
    sha256_update(&Context, ALength, AData);
    uint8_t Digest[SHA256_DIGEST_SIZE];
    sha256_digest(&Context, sizeof(Digest), Digest);
    return Hex(Digest, sizeof(Digest));
}

// What the oracle file beside a disk records: "size N", "sha256 H", "run START LENGTH" (bytes,
// qemu-img map's data runs) and "TOOL H" for second readers.
struct TOracle
{
    int64_t Size = 0;
    std::string Sha256;
    std::map<std::string, std::string> Mounted;
    std::vector<std::pair<int64_t, int64_t>> Runs;
};

inline TOracle LoadOracle(const fs::path& APath)
{
    TOracle Result;
    std::ifstream File(APath);
    std::string Line;
    while (std::getline(File, Line)) {
        std::istringstream Words(Line);
        std::string Kind;
        Words >> Kind;
        if (Kind == "size") {
            Words >> Result.Size;
        } else if (Kind == "sha256") {
            Words >> Result.Sha256;
        } else if (Kind == "run") {
            int64_t Start = 0, Length = 0;
            Words >> Start >> Length;
            // Merged, in sectors.
            if (!Result.Runs.empty() && Result.Runs.back().first + Result.Runs.back().second == Start / 512)
                Result.Runs.back().second += Length / 512;
            else
                Result.Runs.push_back({Start / 512, Length / 512});
        } else if (!Kind.empty()) {
            Words >> Result.Mounted[Kind];
        }
    }
    return Result;
}

// The SHA-256 of sectors of a drive read through the one sector read in requests of 2048 sectors.
inline std::string HashDrive(int32_t ADrive, int64_t AStart, int64_t ACount)
{
    sha256_ctx Context;
    sha256_init(&Context);
    std::vector<uint8_t> Buffer(2048 * 512);
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADrive)];
    for (int64_t Done = 0; Done < ACount;) {
        const int64_t Count = std::min<int64_t>(2048, ACount - Done);
        std::fill(Buffer.begin(), Buffer.end(), uint8_t(0xEE));
        General->ReadSectors(Drive, Drive->FirstSector + AStart + Done, Count, Buffer.data(), true);
        sha256_update(&Context, static_cast<size_t>(Count * 512), Buffer.data());
        Done += Count;
    }
    uint8_t Digest[SHA256_DIGEST_SIZE];
    sha256_digest(&Context, sizeof(Digest), Digest);
    return Hex(Digest, sizeof(Digest));
}

inline std::vector<uint8_t> ReadDrive(int32_t ADrive, int64_t ASector, int64_t ACount)
{
    std::vector<uint8_t> Buffer(static_cast<size_t>(ACount * 512), 0xEE);
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADrive)];
    General->ReadSectors(Drive, Drive->FirstSector + ASector, ACount, Buffer.data(), true);
    return Buffer;
}

// The stretches of a virtual disk that hold data in the chain, in sectors, merged.
inline void DataRuns(const TVMInfo& AInfo, int32_t ASnapshot, int64_t AStart, int64_t ACount,
                     std::vector<std::pair<int64_t, int64_t>>& AResult)
{
    if (ASnapshot < 0 || static_cast<size_t>(ASnapshot) >= AInfo.Snapshots.size())
        return;
    const TVMSnapshot& Snapshot = AInfo.Snapshots[static_cast<size_t>(ASnapshot)];
    for (const TVMFile& File : Snapshot.Files) {
        for (const TVMGrain& Grain : File.Grains) {
            const int64_t First = std::max(AStart, File.FirstSector + Grain.FirstSector);
            const int64_t End = std::min({AStart + ACount, File.FirstSector + Grain.FirstSector + Grain.SectorCount,
                                          File.FirstSector + File.SectorCount});
            if (First >= End)
                continue;
            if (Grain.OffsetSector >= 0 || Grain.OffsetSector == cVMGrainCompressed) {
                if (!AResult.empty() && AResult.back().first + AResult.back().second == First)
                    AResult.back().second += End - First;
                else
                    AResult.push_back({First, End - First});
            } else if (Grain.OffsetSector == cVMGrainUnallocated && Snapshot.ParentSnapshot > ASnapshot) {
                DataRuns(AInfo, Snapshot.ParentSnapshot, First, End - First, AResult);
            }
        }
    }
}

// Lists AFolder as a machine of type AType and mounts AFile through the drive list.
inline int32_t MountDisk(const fs::path& AFolder, const fs::path& AFile, TVMType AType)
{
    VM->GetFiles(AFolder.string(), AType);
    return Drives->Mount(AFile.string(), false);
}

// One catalogue disk: its folder/name and whether qemu-img map's runs are ours (qemu looks through
// a fixed disk's holes, and maps a VHDX as all data).
struct TCatalogueCase
{
    const char* Disk;
    TVMType Machine;
    bool CompareMap;
};

// Mounts a catalogue disk and compares it with its oracle.
inline void CheckCatalogueDisk(const fs::path& ARoot, const TCatalogueCase& ACase)
{
    const fs::path Disk = ARoot / ACase.Disk;
    const TOracle Oracle = LoadOracle(Disk.string() + ".oracle");
    ASSERT_GT(Oracle.Size, 0) << Disk;
    const int32_t Number = MountDisk(Disk.parent_path(), Disk, ACase.Machine);
    ASSERT_GE(Number, 0);
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Number)];
    ASSERT_TRUE(Drive.DriveTypes.Contains(dtVM));
    EXPECT_EQ(Drive.SectorsCount * 512, Oracle.Size);
    const std::string Ours = HashDrive(Number, 0, Oracle.Size / 512);
    EXPECT_EQ(Ours, Oracle.Sha256) << "against qemu-img convert";
    for (const auto& [Tool, Hash] : Oracle.Mounted)
        EXPECT_EQ(Ours, Hash) << "against " << Tool;
    if (ACase.CompareMap) {
        std::vector<std::pair<int64_t, int64_t>> Runs;
        DataRuns(Drive.VMInfo, 0, 0, Drive.SectorsCount, Runs);
        EXPECT_EQ(Runs, Oracle.Runs) << "data runs against qemu-img map";
    }
}

// Mounts a catalogue disk that no listing names (opened on its own, as from the command line) and
// compares it with its oracle; the last listing stays as it was.
inline void CheckDiskOpenedOnItsOwn(const fs::path& ADisk)
{
    const TOracle Oracle = LoadOracle(ADisk.string() + ".oracle");
    ASSERT_GT(Oracle.Size, 0) << ADisk;
    const size_t Listed = VM->MountFiles().size();
    const int32_t Number = Drives->Mount(ADisk.string(), false);
    ASSERT_GE(Number, 0);
    EXPECT_EQ(VM->MountFiles().size(), Listed);
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Number)];
    ASSERT_TRUE(Drive.DriveTypes.Contains(dtVM));
    EXPECT_EQ(Drive.SectorsCount * 512, Oracle.Size);
    EXPECT_EQ(HashDrive(Number, 0, Oracle.Size / 512), Oracle.Sha256) << "against qemu-img convert";
    Drives->Delete(Number);
}

inline std::string CaseName(const ::testing::TestParamInfo<TCatalogueCase>& AInfo)
{
    std::string Name;
    for (const char C : std::string(AInfo.param.Disk))
        Name += std::isalnum(static_cast<unsigned char>(C)) ? C : '_';
    return Name;
}

inline void Put(std::vector<uint8_t>& AData, size_t AOffset, uint64_t AValue, int AWidth, bool ABigEndian = false)
{
    if (AData.size() < AOffset + static_cast<size_t>(AWidth))
        AData.resize(AOffset + static_cast<size_t>(AWidth));
    for (int I = 0; I < AWidth; ++I)
        AData[AOffset + static_cast<size_t>(ABigEndian ? AWidth - 1 - I : I)] = static_cast<uint8_t>(AValue >> (8 * I));
}

inline std::string WriteFile(const fs::path& APath, const std::vector<uint8_t>& AData)
{
    fs::create_directories(APath.parent_path());
    std::ofstream(APath, std::ios::binary)
        .write(reinterpret_cast<const char*>(AData.data()), static_cast<std::streamsize>(AData.size()));
    return APath.string();
}

inline std::string WriteText(const fs::path& APath, const std::string& AText)
{
    fs::create_directories(APath.parent_path());
    std::ofstream(APath, std::ios::binary) << AText;
    return APath.string();
}

} // namespace vmtest
