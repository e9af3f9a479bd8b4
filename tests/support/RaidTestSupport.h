// What the tests of the RAID metadata readers share: shell runs of the fixture makers, mounting
// member files, the autodetected arrays and a read-back of an array against an image.
#pragma once

#include "TestSupport.h"
#include "uFunctions.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uRaidAutodetect.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace RaidTest {

constexpr int32_t cSector = 512;
constexpr int64_t cMiB = 1048576;

inline std::string Quoted(const std::filesystem::path& APath)
{
    return "'" + APath.string() + "'";
}

// Runs a shell command: empty when it succeeded, else what it said.
inline std::string Shell(const std::string& ACommand, std::string* AOutput = nullptr)
{
    std::string Output;
    const int Status = RunCommand(ACommand + " 2>&1", &Output);
    if (AOutput != nullptr)
        *AOutput = Output;
    return Status == 0 ? std::string() : "exit " + std::to_string(Status) + ": " + ACommand + "\n" + Output;
}

inline std::string Python(const char* AScript)
{
    return Quoted(FindTool("python3")) + " " + Quoted(AScript);
}

inline TBytes ReadWhole(const std::filesystem::path& APath)
{
    std::ifstream File(APath, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

inline void WriteAt(const std::filesystem::path& APath, int64_t AOffset, const TBytes& ABytes)
{
    std::fstream File(APath, std::ios::binary | std::ios::in | std::ios::out);
    File.seekp(AOffset);
    File.write(reinterpret_cast<const char*>(ABytes.data()), static_cast<std::streamsize>(ABytes.size()));
}

// "Key : value" lines of a tool's report, keys and values trimmed.
inline std::map<std::string, std::string> KeyValues(const std::string& AOutput)
{
    std::map<std::string, std::string> Result;
    std::istringstream Lines(AOutput);
    std::string Line;
    while (std::getline(Lines, Line)) {
        const size_t Colon = Line.find(" : ");
        if (Colon != std::string::npos)
            Result[TrimText(Line.substr(0, Colon))] = TrimText(Line.substr(Colon + 3));
    }
    return Result;
}

inline std::string Value(const std::map<std::string, std::string>& AFields, const std::string& AKey)
{
    const auto Found = AFields.find(AKey);
    return Found == AFields.end() ? std::string() : Found->second;
}

// The drives of the files, mounted in the given order as the user does: the detection runs on
// the mounted set.
inline std::vector<int32_t> MountFiles(const std::vector<std::filesystem::path>& AFiles)
{
    std::vector<std::string> Names;
    for (const std::filesystem::path& File : AFiles)
        Names.push_back(File.string());
    Drives->Mount(Names);
    std::vector<int32_t> Numbers;
    for (const std::filesystem::path& File : AFiles)
        Numbers.push_back(Drives->GetDriveOfFile(std::filesystem::canonical(File).string()));
    return Numbers;
}

// Mounts files one by one, without the detection that a mount of several files runs.
inline std::vector<int32_t> MountQuietly(const std::vector<std::filesystem::path>& AFiles)
{
    std::vector<int32_t> Numbers;
    for (const std::filesystem::path& File : AFiles)
        Numbers.push_back(Drives->Mount(File.string(), false));
    return Numbers;
}

inline std::vector<int32_t> AutodetectedArrays()
{
    std::vector<int32_t> Result;
    for (int32_t I = 0; I < Drives->Count(); ++I) {
        if (Drives->IsRaidPhysical(I) && Drives->List[static_cast<size_t>(I)].ReceivedType == rtAutodetected)
            Result.push_back(I);
    }
    return Result;
}

// Reads ASectors sectors of the drive from AFirst in 1 MiB requests and compares them with
// AExpected from AExpectedFirst; the first difference as text, empty when all agree.
inline std::string CompareDrive(int32_t ADrive, const TBytes& AExpected, int64_t AExpectedFirst = 0, int64_t AFirst = 0,
                                int64_t ASectors = -1)
{
    TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADrive)];
    const int64_t Sectors =
        ASectors >= 0 ? ASectors : static_cast<int64_t>(AExpected.size()) / cSector - AExpectedFirst;
    if (Drive.SectorsCount < AFirst + Sectors)
        return "the drive holds " + std::to_string(Drive.SectorsCount) + " sectors";
    if ((AExpectedFirst + Sectors) * cSector > static_cast<int64_t>(AExpected.size()))
        return "the expected bytes are short";
    TBytes Buffer(static_cast<size_t>(cMiB));
    for (int64_t Done = 0; Done < Sectors; Done += cMiB / cSector) {
        const int64_t Count = std::min<int64_t>(cMiB / cSector, Sectors - Done);
        if (General->ReadSectors(&Drive, AFirst + Done, Count, Buffer.data(), true) != Count * cSector)
            return "request " + std::to_string(Done) + " read short";
        const uint8_t* Want = AExpected.data() + (AExpectedFirst + Done) * cSector;
        if (std::memcmp(Buffer.data(), Want, static_cast<size_t>(Count * cSector)) != 0) {
            int64_t Sector = 0;
            while (std::memcmp(Buffer.data() + Sector * cSector, Want + Sector * cSector, cSector) == 0)
                ++Sector;
            return "sector " + std::to_string(Done + Sector) + " differs";
        }
    }
    return {};
}

} // namespace RaidTest
