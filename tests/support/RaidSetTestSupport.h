// What the tests of the controller-metadata readers share: a work folder per test, member sets
// written by a format's writer around data cut from the RAID source disk, blkid's view of a
// member, and sleuthkit's listing of an assembled array's volumes against the source disk's.
#pragma once

#include "RaidTestSupport.h"

#include <functional>
#include <map>
#include <random>
#include <set>

namespace RaidTest {

class TMetadataSetTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        const ::testing::TestInfo* Info = ::testing::UnitTest::GetInstance()->current_test_info();
        FWork = BuildDir() / "test-fixtures" / "raid-vendors" / Info->test_suite_name() / Info->name();
        std::error_code Ignored;
        std::filesystem::remove_all(FWork, Ignored);
        std::filesystem::create_directories(FWork);
    }
    void TearDown() override
    {
        General->SetDeviceHooks({});
        General->CloseReadSectorInfo();
        TEngineTest::TearDown();
        std::error_code Ignored;
        std::filesystem::remove_all(FWork, Ignored);
    }
    // A fresh engine (no drives) for the next case of a table.
    void Restart()
    {
        General->CloseReadSectorInfo();
        TEngineTest::TearDown();
        TEngineTest::SetUp();
    }
    // raid-md.py: ASource cut into AMembers members of AMode, AChunk bytes a chunk, as
    // FWork/AName/m_<i>.img; their paths, empty when the cut failed.
    std::vector<std::string> Cut(const std::filesystem::path& ASource, const std::string& AName,
                                 const std::string& AMode, int32_t AMembers, const std::string& AExtra = "",
                                 int32_t AChunk = 65536)
    {
        const std::string Said = Shell(Python(VELMORA_RAID_IMAGE_MAKER) + " " + Quoted(FWork / AName) + " m " + AMode +
                                       " -n " + std::to_string(AMembers) + " -c " + std::to_string(AChunk) +
                                       " --rows 0 --image " + Quoted(ASource) + " " + AExtra);
        EXPECT_EQ(Said, "");
        std::vector<std::string> Files;
        for (int32_t M = 0; Said.empty() && M < AMembers; ++M)
            Files.push_back((FWork / AName / ("m_" + std::to_string(M) + ".img")).string());
        return Files;
    }
    // A writer (AWriter AOptions FWork/APrefix DATA...): the member files, "" where DATA is "-"
    // (no file); empty when the writer failed.
    std::vector<std::filesystem::path> Write(const char* AWriter, const std::string& APrefix,
                                             const std::string& AOptions, const std::vector<std::string>& AData)
    {
        std::string Command = Python(AWriter) + " " + AOptions + " " + Quoted(FWork / APrefix);
        std::vector<std::filesystem::path> Files;
        for (size_t M = 0; M < AData.size(); ++M) {
            Command += " " + (AData[M] == "-" || AData[M] == "zeros" ? AData[M] : Quoted(AData[M]));
            Files.push_back(AData[M] == "-" ? std::filesystem::path() : FWork / (APrefix + std::to_string(M) + ".img"));
        }
        const std::string Said = Shell(Command);
        EXPECT_EQ(Said, "");
        return Said.empty() ? Files : std::vector<std::filesystem::path>();
    }
    // The files of a case's member set: set AFixtureSet of the fixture image ASets, or, without
    // one, written by AWriter with AOptions around ASource cut by AMode (AExtra and AChunk for
    // raid-md.py; "" for members of zeros), the members of AAbsent left out (""). Empty when a
    // maker failed.
    std::vector<std::filesystem::path> SetFiles(const std::filesystem::path& ASource,
                                                const std::filesystem::path& ASets, const char* AName,
                                                const char* AFixtureSet, const char* AMode, int32_t AMembers,
                                                const char* AWriter, const std::string& AOptions,
                                                const std::set<size_t>& AAbsent = {}, const std::string& AExtra = "",
                                                int32_t AChunk = 65536)
    {
        std::vector<std::filesystem::path> Files;
        if (AFixtureSet != nullptr) {
            for (int32_t M = 0; M < AMembers; ++M)
                Files.push_back(ASets.string() + "." + AFixtureSet + "." + std::to_string(M));
            return Files;
        }
        std::vector<std::string> Data(static_cast<size_t>(AMembers), "zeros");
        if (*AMode != '\0')
            Data = Cut(ASource, AName, AMode, AMembers, AExtra, AChunk);
        if (Data.size() != static_cast<size_t>(AMembers))
            return Files;
        for (const size_t Member : AAbsent)
            Data[Member] = "-";
        return Write(AWriter, std::string(AName) + ".", AOptions, Data);
    }
    // Mounts the files (without the detection of a multiple mount) in AOrder when given (indices
    // into AFiles), skipping those that are not there; the drive of each file, -1 for one not
    // mounted.
    static std::vector<int32_t> MountSet(const std::vector<std::filesystem::path>& AFiles,
                                         const std::vector<size_t>& AOrder = {})
    {
        std::vector<int32_t> Numbers(AFiles.size(), -1);
        const size_t Count = AOrder.empty() ? AFiles.size() : AOrder.size();
        for (size_t K = 0; K < Count; ++K) {
            const size_t I = AOrder.empty() ? K : AOrder[K];
            if (I < AFiles.size() && !AFiles[I].empty())
                Numbers[I] = Drives->Mount(AFiles[I].string(), false);
        }
        return Numbers;
    }
    std::filesystem::path FWork;
};

// blkid -p -o export of a file: "KEY=value" lines as a map, empty when blkid found nothing.
inline std::map<std::string, std::string> Blkid(const std::filesystem::path& AFile)
{
    std::map<std::string, std::string> Result;
    std::string Output;
    RunCommand(Quoted(FindTool("blkid")) + " -p -o export " + Quoted(AFile) + " 2>/dev/null", &Output);
    std::istringstream Lines(Output);
    std::string Line;
    while (std::getline(Lines, Line)) {
        const size_t Equals = Line.find('=');
        if (Equals != std::string::npos)
            Result[Line.substr(0, Equals)] = Line.substr(Equals + 1);
    }
    return Result;
}

// The output of sleuthkit's command (APattern with %s for the file) on the file; cached, so that
// each oracle runs once per image.
inline std::string Sleuthkit(const std::string& APattern, const std::filesystem::path& AFile)
{
    static std::map<std::string, std::string> Cache;
    std::string Command = APattern;
    Command.replace(Command.find("%s"), 2, Quoted(AFile));
    const auto Known = Cache.find(Command);
    if (Known != Cache.end())
        return Known->second;
    std::string Output;
    if (RunCommand(Command + " 2>/dev/null", &Output) != 0)
        Output = "(" + Command + " failed)";
    return Cache[Command] = Output;
}

// The volumes of an array drive that hold file systems, each dumped through the engine into
// AFolder and listed by fls -r, against fls -r -o START of the source disk: "" when every volume
// agrees and they start at AStarts.
inline std::string ArrayListsLikeTheSource(int32_t AArray, const std::filesystem::path& ASource,
                                           const std::filesystem::path& AFolder, const std::vector<int64_t>& AStarts)
{
    std::vector<int64_t> Starts;
    const std::vector<int32_t> Volumes = Drives->List[static_cast<size_t>(AArray)].Volumes;
    for (const int32_t Number : Volumes) {
        TDriveInfo& Volume = Drives->List[static_cast<size_t>(Number)];
        if (Volume.ReceivedType == rtByUnallocatedSpace)
            continue;
        Starts.push_back(Volume.FirstSector);
        const std::filesystem::path Dump = AFolder / ("volume-" + std::to_string(Volume.FirstSector) + ".dump");
        {
            std::ofstream Out(Dump, std::ios::binary);
            TBytes Buffer(static_cast<size_t>(cMiB));
            for (int64_t Sector = 0; Sector < Volume.SectorsCount; Sector += cMiB / cSector) {
                const int64_t Count = std::min<int64_t>(cMiB / cSector, Volume.SectorsCount - Sector);
                if (General->ReadSectors(&Volume, Volume.FirstSector + Sector, Count, Buffer.data(), true) <= 0)
                    return "volume at " + std::to_string(Volume.FirstSector) + " could not be read";
                Out.write(reinterpret_cast<const char*>(Buffer.data()), Count * cSector);
            }
        }
        std::string Ours;
        RunCommand(Quoted(FindTool("fls")) + " -r " + Quoted(Dump) + " 2>/dev/null", &Ours);
        std::error_code Ignored;
        std::filesystem::remove(Dump, Ignored);
        const std::string Theirs =
            Sleuthkit(Quoted(FindTool("fls")) + " -r -o " + std::to_string(Volume.FirstSector) + " %s", ASource);
        if (Theirs.empty() || Ours != Theirs)
            return "fls of the volume at " + std::to_string(Volume.FirstSector) + ":\n" + Ours + "\nof the source:\n" +
                   Theirs;
    }
    if (Starts != AStarts) {
        std::string Text;
        for (const int64_t Start : Starts)
            Text += " " + std::to_string(Start);
        return "the volumes start at" + Text;
    }
    return {};
}

// AFile's bytes from AOffset, ALength of them.
inline TBytes ReadAt(const std::filesystem::path& AFile, int64_t AOffset, int64_t ALength)
{
    TBytes Bytes(static_cast<size_t>(ALength));
    std::ifstream In(AFile, std::ios::binary);
    In.seekg(AOffset);
    In.read(reinterpret_cast<char*>(Bytes.data()), static_cast<std::streamsize>(ALength));
    return Bytes;
}

// One damage of a member: Bytes written at Offset.
struct TDamage
{
    const char* Name;
    int64_t Offset;
    TBytes Bytes;
};

// Sectors and requests read from the files while a detection runs, counted by the device.
class TReadCounter
{
public:
    TReadCounter()
    {
        General->SetDeviceHooks({.OnOpen = {}, .OnRead = [this](const std::string&, int64_t, int64_t ALength) {
                                     FBytes += ALength;
                                     ++FRequests;
                                     return true;
                                 }});
    }
    ~TReadCounter() { General->SetDeviceHooks({}); }
    TReadCounter(const TReadCounter&) = delete;
    TReadCounter& operator=(const TReadCounter&) = delete;
    int64_t Sectors() const { return FBytes / cSector; }
    int64_t Requests() const { return FRequests; }
    void Reset()
    {
        FBytes = 0;
        FRequests = 0;
    }

private:
    int64_t FBytes = 0;
    int64_t FRequests = 0;
};

// AValue as AWidth big-endian bytes.
inline TBytes BigEndian(uint64_t AValue, int32_t AWidth)
{
    TBytes Bytes(static_cast<size_t>(AWidth));
    for (int32_t I = AWidth - 1; I >= 0; --I, AValue >>= 8)
        Bytes[static_cast<size_t>(I)] = static_cast<uint8_t>(AValue);
    return Bytes;
}

// ACount random bytes of AGenerator.
inline TBytes RandomBytes(std::mt19937& AGenerator, size_t ACount)
{
    TBytes Bytes(ACount);
    for (uint8_t& Byte : Bytes)
        Byte = static_cast<uint8_t>(AGenerator());
    return Bytes;
}

// A member's damages, each applied alone to the metadata as the writer left it (the bytes from
// Keep on), then random bytes over each of RandomRanges in turn: the reader (Detect, on the
// member's drive alone) gives a neutral result every time: no fault, at most MaxDisks members
// per layout, each the member's drive or missing, no negative size, and at most MaxSectors
// sectors read. The first damage is the metadata wiped, which costs exactly BlankSectors.
struct TDamageRun
{
    std::filesystem::path File;
    int32_t Number = -1;
    int64_t Keep = 0;
    std::vector<TDamage> Damages;
    std::vector<std::pair<int64_t, int64_t>> RandomRanges;
    int32_t RandomRounds = 200;
    std::function<bool(TRaidsInfo&)> Detect;
    int64_t MaxSectors = 0;
    size_t MaxDisks = 0;
    int64_t BlankSectors = 0;
    // The read requests that the wiped metadata costs; -1: not checked.
    int64_t BlankRequests = -1;
};

inline void ExpectNeutralResults(const TDamageRun& ARun)
{
    const int64_t Size = static_cast<int64_t>(std::filesystem::file_size(ARun.File));
    const TBytes Original = ReadAt(ARun.File, ARun.Keep, Size - ARun.Keep);
    std::mt19937 Random(85);
    TReadCounter Reads;
    const int32_t Listed = static_cast<int32_t>(ARun.Damages.size());
    for (int32_t Round = 0; Round < Listed + ARun.RandomRounds; ++Round) {
        SCOPED_TRACE(Round < Listed ? std::string(ARun.Damages[size_t(Round)].Name)
                                    : "random " + std::to_string(Round));
        WriteAt(ARun.File, ARun.Keep, Original);
        if (Round < Listed) {
            WriteAt(ARun.File, ARun.Damages[size_t(Round)].Offset, ARun.Damages[size_t(Round)].Bytes);
        } else if (!ARun.RandomRanges.empty()) {
            const auto& [Offset, Length] = ARun.RandomRanges[size_t(Round) % ARun.RandomRanges.size()];
            WriteAt(ARun.File, Offset, RandomBytes(Random, static_cast<size_t>(Length)));
        }
        General->CloseReadSectorInfo();
        Reads.Reset();
        TRaidsInfo Found;
        ARun.Detect(Found);
        EXPECT_LE(Reads.Sectors(), ARun.MaxSectors);
        if (Round == 0) {
            EXPECT_EQ(Reads.Sectors(), ARun.BlankSectors) << "a drive without the metadata";
            if (ARun.BlankRequests >= 0) {
                EXPECT_EQ(Reads.Requests(), ARun.BlankRequests) << "a drive without the metadata";
            }
            EXPECT_TRUE(Found.empty());
        }
        for (const TRaidInfo& Info : Found) {
            EXPECT_LE(Info.Disks.size(), ARun.MaxDisks);
            EXPECT_FALSE(Info.Disks.empty()) << "an array without members";
            EXPECT_GE(Info.Size, 0);
            for (const TRaidDisk& Disk : Info.Disks) {
                EXPECT_TRUE(Disk.DriveNumber == -1 || Disk.DriveNumber == ARun.Number);
                EXPECT_GE(Disk.Offset, 0);
                EXPECT_GE(Disk.Size, 0);
            }
        }
    }
    WriteAt(ARun.File, ARun.Keep, Original);
}

// What a reader should make of a member set: the layout, and the members as indices of the
// set's files (-1: a member no file carries).
struct TWantLayout
{
    TRaidType Type = rtAuto;
    TRaidBlockOrder Order = rboNone;
    int32_t BlockSize = 0;
    int32_t DisksInGroup = 0;
    std::vector<int32_t> Members;
    // Bytes of each member, in member order (one value: every member).
    std::vector<int64_t> MemberSizes;
    TRaidStatus Status = rsGood;
    int32_t RotateParity = 0;
    int64_t Size = -1;          // -1: not checked
    const char* Name = nullptr; // nullptr: not checked
    // Byte offsets of the members on their drives, in member order (one value: every member;
    // none: 0).
    std::vector<int64_t> MemberOffsets = {};
};

inline void ExpectLayout(const TRaidInfo& AInfo, TRaidManufacturer AManufacturer, const TWantLayout& AWant,
                         const std::vector<int32_t>& ADrives)
{
    EXPECT_EQ(AInfo.Manufacturer, AManufacturer);
    EXPECT_EQ(AInfo.RaidType, AWant.Type);
    EXPECT_EQ(AInfo.BlockOrder, AWant.Order);
    EXPECT_EQ(AInfo.BlockSize, AWant.BlockSize);
    EXPECT_EQ(AInfo.DisksInGroup, AWant.DisksInGroup);
    EXPECT_EQ(AInfo.RotateParity, AWant.RotateParity);
    EXPECT_EQ(AInfo.Status, AWant.Status);
    if (AWant.Size >= 0) {
        EXPECT_EQ(AInfo.Size, AWant.Size);
    }
    if (AWant.Name != nullptr) {
        EXPECT_EQ(AInfo.Name, AWant.Name);
    }
    ASSERT_EQ(AInfo.Disks.size(), AWant.Members.size());
    for (size_t M = 0; M < AWant.Members.size(); ++M) {
        SCOPED_TRACE("member " + std::to_string(M));
        const int32_t File = AWant.Members[M];
        EXPECT_EQ(AInfo.Disks[M].DriveNumber, File < 0 ? -1 : ADrives[static_cast<size_t>(File)]);
        EXPECT_EQ(AInfo.Disks[M].Offset,
                  AWant.MemberOffsets.empty() ? 0 : AWant.MemberOffsets[std::min(M, AWant.MemberOffsets.size() - 1)]);
        EXPECT_FALSE(AInfo.Disks[M].IsParentDrive);
        if (!AWant.MemberSizes.empty()) {
            EXPECT_EQ(AInfo.Disks[M].Size, AWant.MemberSizes[std::min(M, AWant.MemberSizes.size() - 1)]);
        }
    }
}

// A case of a reader's table: its member set (see SetFiles), mounted in Order; the level code
// of its engineer item and its layout, or an empty Level for a set in which the reader finds
// nothing; whether the array reads back the source disk, and (when it does not) whether it has
// volumes.
struct TSetCase
{
    const char* Name;
    const char* FixtureSet;
    const char* Mode;
    int32_t Members;
    std::string Options;
    std::set<size_t> Absent;
    std::vector<size_t> Order;
    std::string Level;
    TWantLayout Want;
    bool ReadsBack;
    bool Volumes = true;
    // Options of raid-md.py for the cut.
    std::string Extra = "";
};

// The engineer item of an array: the reader's word, the metadata's byte order, no version, the
// level code as stored, no layout code.
inline void ExpectEngineerItem(const TRaidAutodetect::TEngineerItem& AItem, const char* AReceivedFunction,
                               TByteOrder AByteOrder, const std::string& AOndiskRaidType)
{
    EXPECT_EQ(AItem.ReceivedFunction, AReceivedFunction);
    EXPECT_EQ(AItem.ByteOrder, AByteOrder);
    EXPECT_EQ(AItem.Version, "");
    EXPECT_EQ(AItem.OndiskRaidType, AOndiskRaidType);
    EXPECT_EQ(AItem.OndiskBlockOrder, -1);
}

// blkid takes the file for a member of AType (of AVersion when given), and wipefs places that
// metadata at AOffset bytes.
inline void ExpectBlkidPlaces(const std::filesystem::path& AFile, const std::string& AType, int64_t AOffset,
                              const std::string& AVersion = "")
{
    SCOPED_TRACE(AFile.string());
    const std::map<std::string, std::string> Fields = Blkid(AFile);
    EXPECT_EQ(Fields.count("TYPE") ? Fields.at("TYPE") : "", AType);
    if (!AVersion.empty()) {
        EXPECT_EQ(Fields.count("VERSION") ? Fields.at("VERSION") : "", AVersion);
    }
    std::string Wiped;
    RunCommand(Quoted(FindTool("wipefs")) + " -n -p " + Quoted(AFile) + " 2>/dev/null", &Wiped);
    char Offset[32];
    std::snprintf(Offset, sizeof(Offset), "0x%llx,", static_cast<unsigned long long>(AOffset));
    EXPECT_NE(Wiped.find(std::string(Offset) + ",," + AType), std::string::npos) << Wiped;
}

// The source disk's bytes, read once.
inline const TBytes& SourceBytes(const std::filesystem::path& ASource)
{
    static std::map<std::string, TBytes> Cache;
    TBytes& Bytes = Cache[ASource.string()];
    if (Bytes.empty())
        Bytes = ReadWhole(ASource);
    return Bytes;
}

// The detection of the mounted drives as a mount of the set runs it: exactly AArrays
// autodetected arrays, of AManufacturer, each of which reads back the source disk (ext4 at 2048,
// FAT32 at 51200), and whose volumes sleuthkit lists as it lists the disk's partitions.
inline void ExpectArrayReadsBackTheSource(TRaidManufacturer AManufacturer, const std::filesystem::path& ASource,
                                          const std::filesystem::path& AFolder, size_t AArrays = 1)
{
    RaidAutodetect->Autodetect(*Drives, false);
    const std::vector<int32_t> Arrays = AutodetectedArrays();
    ASSERT_EQ(Arrays.size(), AArrays);
    for (const int32_t Array : Arrays) {
        SCOPED_TRACE("array drive " + std::to_string(Array));
        EXPECT_EQ(Drives->List[static_cast<size_t>(Array)].RaidInfo.Manufacturer, AManufacturer);
        EXPECT_EQ(CompareDrive(Array, SourceBytes(ASource)), "");
        EXPECT_EQ(ArrayListsLikeTheSource(Array, ASource, AFolder, {2048, 51200}), "");
    }
}

} // namespace RaidTest
