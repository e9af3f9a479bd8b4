// Sector access: reads through both forms against dd, the 1 GiB limit, the end-of-drive retry,
// the fast refusal, routing by drive kind, the unreadable-sector reports, and LZNT1 expansion
// checked against data that ntfs-3g compressed.
#include "TestSupport.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string Quote(const std::string& AText)
{
    std::string Result = "'";
    for (char C : AText)
        Result += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Result + "'";
}

TBytes ReadFile(const std::filesystem::path& APath)
{
    std::ifstream Stream(APath, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
}

// A file of ASize pseudo-random bytes.
void WriteImage(const std::filesystem::path& APath, int64_t ASize, uint64_t ASeed)
{
    std::mt19937_64 Random(ASeed);
    TBytes Data(static_cast<size_t>(ASize));
    for (uint8_t& Byte : Data)
        Byte = static_cast<uint8_t>(Random() >> 56);
    std::ofstream(APath, std::ios::binary).write(reinterpret_cast<const char*>(Data.data()), ASize);
}

bool AllZero(const uint8_t* AData, int64_t ALength)
{
    return ALength <= 0 || (AData[0] == 0 && std::memcmp(AData, AData + 1, static_cast<size_t>(ALength - 1)) == 0);
}

TDriveInfo MountedDrive(const std::string& APath, int32_t ABytesPerSector, int64_t ASectorsCount)
{
    TDriveInfo Drive;
    Drive.Drive = APath;
    Drive.DriveTypes = {dtMounted};
    Drive.BytesPerSector = ABytesPerSector;
    Drive.SectorsCount = ASectorsCount;
    return Drive;
}

class TSectorReadTest : public TEngineTest
{
protected:
    TTempDir FFolder;
};

// ---------------------------------------------------------------------------------------------
// Reads against dd
// ---------------------------------------------------------------------------------------------

TEST_F(TSectorReadTest, BothFormsEqualDdForAlignedAndUnalignedRanges)
{
    VELMORA_NEED_TOOL("dd");
    // 1,000,000 bytes: 1953 whole sectors of 512 bytes and 64 bytes of a last one; 244 whole
    // sectors of 4096 bytes and 576 bytes of a last one.
    const std::filesystem::path Image = FFolder.Path() / "image.bin";
    const int64_t ImageSize = 1000000;
    WriteImage(Image, ImageSize, 1);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));

    struct TCase
    {
        const char* Name;
        int32_t BytesPerSector;
        int64_t StartingSector;
        int64_t SectorCount;
    };
    const TCase Cases[] = {
        {"start, aligned", 512, 0, 8},         {"start, one sector", 512, 0, 1},
        {"start, unaligned", 512, 3, 5},       {"middle, aligned", 512, 1024, 256},
        {"middle, unaligned", 512, 777, 33},   {"end, last whole sectors", 512, 1945, 8},
        {"end, past the end", 512, 1950, 10},  {"end, partial last sector", 512, 1953, 1},
        {"4096, start", 4096, 0, 2},           {"4096, middle unaligned", 4096, 101, 7},
        {"4096, past the end", 4096, 240, 10}, {"4096, whole image", 4096, 0, 245},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::string Expected;
        ASSERT_EQ(RunCommand("dd if=" + Quote(Image.string()) + " bs=" + std::to_string(Case.BytesPerSector) +
                                 " skip=" + std::to_string(Case.StartingSector) +
                                 " count=" + std::to_string(Case.SectorCount) + " status=none",
                             &Expected),
                  0);
        const int64_t Length = Case.SectorCount * Case.BytesPerSector;
        ASSERT_LE(static_cast<int64_t>(Expected.size()), Length);

        TBytes ByKey(static_cast<size_t>(Length), 0xAA);
        const int32_t KeyResult = General->ReadSectors(Image.string(), Case.StartingSector, Case.SectorCount,
                                                       ByKey.data(), Case.BytesPerSector);
        TDriveInfo Drive = MountedDrive(Image.string(), Case.BytesPerSector, ImageSize / Case.BytesPerSector);
        TBytes ByDrive(static_cast<size_t>(Length), 0xAA);
        const int32_t DriveResult =
            General->ReadSectors(&Drive, Case.StartingSector, Case.SectorCount, ByDrive.data(), true);

        for (const auto& [Result, Buffer] : {std::pair{KeyResult, &ByKey}, std::pair{DriveResult, &ByDrive}}) {
            EXPECT_EQ(Result, static_cast<int32_t>(Expected.size()));
            EXPECT_EQ(std::memcmp(Buffer->data(), Expected.data(), Expected.size()), 0);
            EXPECT_TRUE(AllZero(Buffer->data() + Expected.size(), Length - static_cast<int64_t>(Expected.size())))
                << "the part past the end of the image is not zero";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The 1 GiB limit and the end of a drive
// ---------------------------------------------------------------------------------------------

TEST_F(TSectorReadTest, OneGibibyteIsReadAndOneSectorMoreIsRefusedWithoutReading)
{
    // A sparse image of 1 GiB and one sector, with marks in its first, last-but-one and last sector.
    const std::filesystem::path Image = FFolder.Path() / "big.bin";
    const int64_t OneGiB = 1073741824;
    {
        std::ofstream Stream(Image, std::ios::binary);
        const std::string Mark(512, 'M');
        Stream.write(Mark.data(), 512);
        Stream.seekp(OneGiB - 512);
        Stream.write(std::string(512, 'L').data(), 512);
        Stream.write(std::string(512, 'X').data(), 512);
    }
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    int64_t DeviceReads = 0;
    General->SetDeviceHooks({nullptr, [&](const std::string&, int64_t, int64_t) {
                                 ++DeviceReads;
                                 return true;
                             }});

    std::unique_ptr<uint8_t[]> Buffer(new uint8_t[OneGiB + 512]);
    std::memset(Buffer.get(), 0xAA, OneGiB + 512);
    EXPECT_EQ(General->ReadSectors(Image.string(), 0, 2097153, Buffer.get(), 512), 0);
    EXPECT_EQ(DeviceReads, 0);
    EXPECT_TRUE(AllZero(Buffer.get(), OneGiB + 512)) << "a refused request leaves zeros";

    EXPECT_EQ(General->ReadSectors(Image.string(), 0, 2097152, Buffer.get(), 512), OneGiB);
    EXPECT_GT(DeviceReads, 0);
    EXPECT_EQ(Buffer[0], 'M');
    EXPECT_EQ(Buffer[OneGiB - 1], 'L');

    // A drive of 1000 sectors read from sector 990 for more than 1 GiB: the device refuses, and
    // the ten sectors inside the drive are read again on their own.
    TDriveInfo Drive = MountedDrive(Image.string(), 512, 1000);
    std::memset(Buffer.get(), 0xAA, OneGiB + 512);
    TReadStatus Status;
    EXPECT_EQ(General->ReadSectors(&Drive, 990, 2097153, Buffer.get(), true, &Status), 10 * 512);
    EXPECT_TRUE(AllZero(Buffer.get(), OneGiB + 512)) << "sectors 990..999 of the image are zeros";
    EXPECT_EQ(Status.Unreadable, (std::vector<TSectorRange>{{1000, 2097143}}));
}

TEST_F(TSectorReadTest, ReadPastTheEndOfADriveDeliversTheSectorsInside)
{
    // The image has 1010 sectors, the drive 1000; the device fails every request that reaches
    // past sector 999, as a disk does past its end.
    const std::filesystem::path Image = FFolder.Path() / "image.bin";
    WriteImage(Image, 1010 * 512, 2);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    const TBytes Data = ReadFile(Image);
    std::vector<std::pair<int64_t, int64_t>> Requests;
    General->SetDeviceHooks({nullptr, [&](const std::string&, int64_t AOffset, int64_t ALength) {
                                 Requests.emplace_back(AOffset / 512, ALength / 512);
                                 return AOffset + ALength <= 1000 * 512;
                             }});
    TDriveInfo Drive = MountedDrive(Image.string(), 512, 1000);
    TBytes Buffer(20 * 512, 0xAA);
    TReadStatus Status;
    EXPECT_EQ(General->ReadSectors(&Drive, 990, 20, Buffer.data(), true, &Status), 10 * 512);
    EXPECT_EQ(std::memcmp(Buffer.data(), Data.data() + 990 * 512, 10 * 512), 0);
    EXPECT_TRUE(AllZero(Buffer.data() + 10 * 512, 10 * 512));
    EXPECT_EQ(Status.Unreadable, (std::vector<TSectorRange>{{1000, 10}}));
    EXPECT_NE(std::find(Requests.begin(), Requests.end(), std::pair<int64_t, int64_t>{990, 10}), Requests.end())
        << "sectors 990..999 were never asked for on their own";
}

// ---------------------------------------------------------------------------------------------
// Fast refusal
// ---------------------------------------------------------------------------------------------

TEST_F(TSectorReadTest, AReadPastTheEndAfterAFailureIsRefusedAtOnceWithZeros)
{
    // Drive D has 4000 sectors on an image of 4096; its read at sector 5000 fails.
    const std::filesystem::path Image = FFolder.Path() / "image.bin";
    WriteImage(Image, 4096 * 512, 3);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    const TBytes Data = ReadFile(Image);
    int64_t DeviceReads = 0;
    General->SetDeviceHooks({nullptr, [&](const std::string&, int64_t, int64_t) {
                                 ++DeviceReads;
                                 return true;
                             }});
    TDriveInfo D = MountedDrive(Image.string(), 512, 4000);
    TDriveInfo Other = D;
    TBytes Buffer(8 * 512, 0xAA);
    ASSERT_EQ(General->ReadSectors(&D, 5000, 8, Buffer.data(), true), 0);
    ASSERT_GT(DeviceReads, 0);

    struct TCase
    {
        const char* Name;
        TDriveInfo* Drive;
        int64_t StartingSector;
        bool Refused;
        int32_t Expected;
    };
    const TCase Cases[] = {
        {"past the end, after the failed sector", &D, 6000, true, 0},   {"at the failed sector", &D, 5000, true, 0},
        {"past the end, before the failed sector", &D, 4500, false, 0}, {"inside the drive", &D, 100, false, 8 * 512},
        {"another drive record, past the end", &Other, 6000, false, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Every case but the last read of D fails again at its own sector; restore the failure.
        General->ReadSectors(&D, 5000, 8, Buffer.data(), true);
        DeviceReads = 0;
        std::fill(Buffer.begin(), Buffer.end(), 0xAA);
        EXPECT_EQ(General->ReadSectors(Case.Drive, Case.StartingSector, 8, Buffer.data(), true), Case.Expected);
        EXPECT_EQ(DeviceReads == 0, Case.Refused);
        if (Case.Expected > 0) {
            EXPECT_EQ(std::memcmp(Buffer.data(), Data.data() + Case.StartingSector * 512, 8 * 512), 0);
        } else {
            EXPECT_TRUE(AllZero(Buffer.data(), 8 * 512)) << "a failed read leaves zeros";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Routing by drive kind
// ---------------------------------------------------------------------------------------------

TEST_F(TSectorReadTest, DrivesOfContainerKindsGoToTheirLayers)
{
    // The layers cannot assemble anything yet, so a read that reaches one fails; a read that
    // reaches the device delivers the image's sectors.
    const std::filesystem::path Image = FFolder.Path() / "image.bin";
    WriteImage(Image, 64 * 512, 4);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    const TBytes Data = ReadFile(Image);

    struct TCase
    {
        const char* Name;
        TDriveTypes Types;
        bool VMOnLVM;
        bool CheckSystem;
        bool ReachesDevice;
    };
    const TCase Cases[] = {
        {"plain drive", {}, false, true, true},
        {"physical", {dtPhysical}, false, true, true},
        {"mounted image", {dtMounted}, false, true, true},
        {"RAID-Z member", {dtRaidZ, dtPhysical}, false, true, true},
        {"RAID", {dtRaid, dtPhysical}, false, true, false},
        {"RAID, own sectors", {dtRaid, dtPhysical}, false, false, true},
        {"X-RAID", {dtXRaid}, false, true, false},
        {"X-RAID, own sectors", {dtXRaid}, false, false, true},
        {"Storage Spaces", {dtWSS}, false, true, false},
        {"Storage Spaces, own sectors", {dtWSS}, false, false, true},
        {"LVM", {dtLVM}, false, true, false},
        {"LVM, own sectors", {dtLVM}, false, false, true},
        {"LVM holding a VM disk, not yet a VM drive", {dtLVM}, true, true, true},
        {"LVM holding a VM disk", {dtLVM, dtVM}, true, true, false},
        {"VM disk, own sectors", {dtVM}, false, false, false},
        {"X-RAID before RAID", {dtXRaid, dtRaid}, false, true, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TDriveInfo Drive = MountedDrive(Image.string(), 512, 64);
        Drive.DriveTypes = Case.Types;
        Drive.LVMInfo.IsVMOnLVM = Case.VMOnLVM;
        TBytes Buffer(4 * 512, 0xAA);
        TReadStatus Status;
        const int32_t Result = General->ReadSectors(&Drive, 8, 4, Buffer.data(), Case.CheckSystem, &Status);
        if (Case.ReachesDevice) {
            EXPECT_EQ(Result, 4 * 512);
            EXPECT_EQ(std::memcmp(Buffer.data(), Data.data() + 8 * 512, 4 * 512), 0);
            EXPECT_TRUE(Status.Unreadable.empty());
        } else {
            EXPECT_LE(Result, 0);
            EXPECT_TRUE(AllZero(Buffer.data(), 4 * 512));
            EXPECT_EQ(Status.Unreadable, (std::vector<TSectorRange>{{8, 4}}));
        }
    }
}

TEST_F(TSectorReadTest, SectorSizeOfAVolumeComesFromItsDisk)
{
    // A volume without a sector size of its own reads in the sectors of the disk that lists it.
    const std::filesystem::path Image = FFolder.Path() / "image.bin";
    WriteImage(Image, 64 * 4096, 5);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    const TBytes Data = ReadFile(Image);
    TDriveInfo Disk = MountedDrive(Image.string(), 4096, 64);
    Disk.DriveTypes = {dtPhysical};
    Disk.Volumes = {1};
    TDriveInfo Volume = MountedDrive(Image.string(), 0, 64);
    Volume.DriveTypes = {dtVolume};
    Drives->List = {Disk, Volume};
    TBytes Buffer(2 * 4096, 0xAA);
    EXPECT_EQ(General->ReadSectors(&Drives->List[1], 3, 2, Buffer.data(), true), 2 * 4096);
    EXPECT_EQ(std::memcmp(Buffer.data(), Data.data() + 3 * 4096, 2 * 4096), 0);
}

// ---------------------------------------------------------------------------------------------
// Unreadable sectors reach the outermost caller
// ---------------------------------------------------------------------------------------------

TEST_F(TSectorReadTest, AScopeSeesWhatEachOutermostReadLeftUnread)
{
    const std::filesystem::path Image = FFolder.Path() / "image.bin";
    WriteImage(Image, 64 * 512, 6);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.string()));
    // Sectors 20 and 21 cannot be read.
    General->SetDeviceHooks({nullptr, [](const std::string&, int64_t AOffset, int64_t ALength) {
                                 return AOffset + ALength <= 20 * 512 || AOffset >= 22 * 512;
                             }});
    TDriveInfo Mounted = MountedDrive(Image.string(), 512, 64);
    TDriveInfo Array = MountedDrive("RAID 5", 512, 64);
    Array.DriveTypes = {dtRaid, dtPhysical};
    TBytes Buffer(32 * 512);

    TReadErrorScope Outer;
    {
        TReadErrorScope Inner;
        EXPECT_EQ(General->ReadSectors(&Mounted, 16, 16, Buffer.data(), true), 14 * 512);
        EXPECT_EQ(Inner.Entries().size(), 1u) << "the device read inside the drive read is not reported again";
        EXPECT_EQ(Inner.UnreadableCount(), 2);
    }
    EXPECT_EQ(General->ReadSectors(Image.string(), 0, 8, Buffer.data(), 512), 8 * 512);
    EXPECT_EQ(General->ReadSectors(&Array, 0, 4, Buffer.data(), true), 0);

    ASSERT_EQ(Outer.Entries().size(), 2u);
    EXPECT_EQ(Outer.Entries()[0].Drive, Image.string());
    EXPECT_EQ(Outer.Entries()[0].Range, (TSectorRange{20, 2}));
    EXPECT_EQ(Outer.Entries()[1].Drive, "RAID 5");
    EXPECT_EQ(Outer.Entries()[1].Range, (TSectorRange{0, 4}));
}

// ---------------------------------------------------------------------------------------------
// LZNT1
// ---------------------------------------------------------------------------------------------

class TDecompressTest : public TEngineTest
{};

TBytes Bytes(std::initializer_list<int> AValues)
{
    TBytes Result;
    for (int Value : AValues)
        Result.push_back(static_cast<uint8_t>(Value));
    return Result;
}

TBytes Text(const std::string& AText)
{
    return TBytes(AText.begin(), AText.end());
}

TBytes Concat(std::initializer_list<TBytes> AParts)
{
    TBytes Result;
    for (const TBytes& Part : AParts)
        Result.insert(Result.end(), Part.begin(), Part.end());
    return Result;
}

TEST_F(TDecompressTest, HandMadeStreams)
{
    // The example of the LZNT1 description ([MS-XCA] 3.3): one compressed chunk of 59 bytes
    // holding a 142-byte text with its terminating zero.
    const TBytes Example =
        Bytes({0x38, 0xb0, 0x88, 0x46, 0x23, 0x20, 0x00, 0x20, 0x47, 0x20, 0x41, 0x00, 0x10, 0xa2, 0x47,
               0x01, 0xa0, 0x45, 0x20, 0x44, 0x00, 0x08, 0x45, 0x01, 0x50, 0x79, 0x00, 0xc0, 0x45, 0x20,
               0x05, 0x24, 0x13, 0x88, 0x05, 0xb4, 0x02, 0x4a, 0x44, 0xef, 0x03, 0x58, 0x02, 0x8c, 0x09,
               0x16, 0x01, 0x48, 0x45, 0x00, 0xbe, 0x00, 0x9e, 0x00, 0x04, 0x01, 0x18, 0x90, 0x00});
    TBytes ExampleText = Text("F# F# G A A G F# E D D E F# F# E E F# F# G A A G F# E D D E F# E D D E E F# D E "
                              "F# G F# D E F# G F# E D E A F# F# G A A G F# E D D E F# E D D");
    ExampleText.push_back(0);
    // An uncompressed chunk (header 0x3000 | length - 1) of ten bytes.
    const TBytes Plain = Concat({Bytes({0x09, 0x30}), Text("0123456789")});
    // A compressed chunk: flag 0b10, literal 'x', then a back-reference of displacement 1 and
    // length 10 (token 0x0007: 4 displacement bits, 12 length bits) that copies its own output.
    const TBytes Run = Bytes({0x03, 0xB0, 0x02, 'x', 0x07, 0x00});

    struct TCase
    {
        const char* Name;
        TBytes Input;
        uint32_t UnitSize;
        bool Expanded;
        TBytes Output;
    };
    const TCase Cases[] = {
        {"the published example", Example, 4096, true, ExampleText},
        {"an uncompressed chunk", Plain, 4096, true, Text("0123456789")},
        {"a back-reference into its own output", Run, 4096, true, Text("xxxxxxxxxxx")},
        {"zeros after the data end it", Concat({Run, Bytes({0, 0, 0x41, 0x42})}), 4096, true, Text("xxxxxxxxxxx")},
        {"a short chunk before another ends in zeros", Concat({Plain, Run}), 8192, true,
         Concat({Text("0123456789"), TBytes(4086, 0), Text("xxxxxxxxxxx")})},
        {"chunks after a full unit are slack", Concat({Plain, Run}), 4096, true,
         Concat({Text("0123456789"), TBytes(4086, 0)})},
        {"a chunk that does not fit the unit", Concat({Plain, Run}), 4100, false, {}},
        {"a back-reference as the first token", Bytes({0x02, 0xB0, 0x01, 0x07, 0x00}), 4096, false, {}},
        {"a back-reference before the start", Bytes({0x03, 0xB0, 0x02, 'x', 0x07, 0x10}), 4096, false, {}},
        {"a back-reference cut in half", Bytes({0x02, 0xB0, 0x02, 'x', 0x07}), 4096, false, {}},
        {"a chunk longer than the data", Bytes({0x10, 0xB0, 0x00, 'a', 'b'}), 4096, false, {}},
        {"output larger than the unit", Run, 8, false, {}},
        {"a zero header first: no data", Concat({Bytes({0, 0}), Run}), 4096, false, {}},
        {"a single byte", Bytes({0x41}), 4096, false, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        uint32_t Size = static_cast<uint32_t>(Case.Input.size());
        const TBytes Result = General->DecompressMemory(Case.Input.data(), Size, Case.UnitSize);
        if (Case.Expanded) {
            EXPECT_EQ(Result, Case.Output);
            EXPECT_EQ(Size, Case.Output.size());
        } else {
            EXPECT_TRUE(Result.empty());
            EXPECT_EQ(Size, Case.Input.size()) << "a failed expansion leaves the size alone";
        }
    }
}

// One non-resident $DATA of a file on the fixture image: its size, its compression unit in
// clusters and the cluster of each of its virtual clusters (-1 for a hole).
struct TCompressedFile
{
    std::string Name;
    std::string Record;
    int64_t Size = 0;
    int64_t UnitClusters = 0;
    std::vector<int64_t> Clusters;
};

// The images are made once per program, for clusters of 4096 and of 512 bytes.
struct TNTFSFixture
{
    std::filesystem::path Image;
    std::filesystem::path Source;
    int64_t ClusterSize = 0;
    std::vector<TCompressedFile> Files;
    std::string SkipReason;
};

// The decimal number that follows ALabel in AText, 0 when there is none.
int64_t NumberAfter(const std::string& AText, const std::string& ALabel)
{
    const size_t Found = AText.find(ALabel);
    if (Found == std::string::npos)
        return 0;
    std::istringstream Stream(AText.substr(Found + ALabel.size()));
    int64_t Value = 0;
    Stream >> Value;
    return Value;
}

TNTFSFixture MakeFixture(int32_t ACluster)
{
    TNTFSFixture Fixture;
    const std::filesystem::path Folder = BuildDir() / "fixtures" / ("ntfs-compressed-" + std::to_string(ACluster));
    std::filesystem::create_directories(Folder);
    Fixture.Image = Folder / "comp.img";
    Fixture.Source = Folder / "src";
    const std::filesystem::path Script = SourceDir() / "tests" / "fixtures" / "ntfs-compressed.sh";
    // Test programs run in parallel: one makes the image, the others wait and use it. The stamp
    // holds the script that made it.
    const int Lock = open((Folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (Lock < 0 || flock(Lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock the fixture folder");
    const TBytes Stamp = ReadFile(Script);
    if (ReadFile(Folder / "stamp") != Stamp || !std::filesystem::exists(Fixture.Image)) {
        std::filesystem::remove(Folder / "stamp");
        std::string Output;
        const int Status = RunCommand(Quote(Script.string()) + " " + Quote(Fixture.Image.string()) + " " +
                                          Quote(Fixture.Source.string()) + " " + std::to_string(ACluster) + " 2>&1",
                                      &Output);
        if (Status == 77) {
            close(Lock);
            Fixture.SkipReason = Output;
            return Fixture;
        }
        if (Status != 0) {
            close(Lock);
            throw std::runtime_error("the fixture script failed: " + Output);
        }
        std::ofstream(Folder / "stamp", std::ios::binary)
            .write(reinterpret_cast<const char*>(Stamp.data()), static_cast<std::streamsize>(Stamp.size()));
    }
    close(Lock);

    std::string Info;
    RunCommand("ntfsinfo -m " + Quote(Fixture.Image.string()), &Info);
    Fixture.ClusterSize = NumberAfter(Info, "Cluster Size:");

    std::string Listing;
    RunCommand("fls -f ntfs -r -p " + Quote(Fixture.Image.string()), &Listing);
    std::istringstream Lines(Listing);
    std::string Line;
    while (std::getline(Lines, Line)) {
        // r/r 65-128-2:<TAB>comp/a.bin
        const size_t Tab = Line.find('\t');
        const size_t Dash = Line.find('-');
        if (Line.rfind("r/r ", 0) != 0 || Tab == std::string::npos || Line.compare(Tab + 1, 5, "comp/") != 0 ||
            Line.compare(Dash, 5, "-128-") != 0)
            continue;
        TCompressedFile File;
        File.Name = Line.substr(Tab + 6);
        File.Record = Line.substr(4, Dash - 4);
        std::string Dump;
        RunCommand("ntfsinfo -i " + File.Record + " -v " + Quote(Fixture.Image.string()), &Dump);
        const size_t Begin = Dump.find("Dumping attribute $DATA");
        const std::string Data = Dump.substr(Begin, Dump.find("Total runs", Begin) - Begin);
        File.Size = NumberAfter(Data, "Data size:");
        File.UnitClusters = int64_t(1) << NumberAfter(Data, "Compression unit:");
        // Run lines: VCN, LCN or <HOLE>, length, in hexadecimal.
        std::istringstream Runs(Data.substr(Data.find("Runlist:")));
        std::string RunLine;
        std::getline(Runs, RunLine);
        while (std::getline(Runs, RunLine)) {
            std::istringstream Fields(RunLine);
            std::string Vcn, Lcn, Length;
            if (!(Fields >> Vcn >> Lcn >> Length) || Vcn.rfind("0x", 0) != 0)
                continue;
            const bool Hole = Lcn == "<HOLE>";
            const int64_t First = Hole ? -1 : std::stoll(Lcn, nullptr, 16);
            for (int64_t J = 0; J < std::stoll(Length, nullptr, 16); ++J)
                File.Clusters.push_back(Hole ? -1 : First + J);
        }
        Fixture.Files.push_back(File);
    }
    return Fixture;
}

const TNTFSFixture& Fixture(int32_t ACluster)
{
    static std::map<int32_t, TNTFSFixture> Made;
    if (Made.count(ACluster) == 0)
        Made[ACluster] = MakeFixture(ACluster);
    return Made[ACluster];
}

#define VELMORA_NEED_NTFS_FIXTURE(Cluster, Name)                                                                       \
    VELMORA_NEED_TOOL("mkntfs");                                                                                       \
    VELMORA_NEED_TOOL("ntfs-3g");                                                                                      \
    VELMORA_NEED_TOOL("setfattr");                                                                                     \
    VELMORA_NEED_TOOL("ntfsinfo");                                                                                     \
    VELMORA_NEED_TOOL("fls");                                                                                          \
    VELMORA_NEED_TOOL("icat");                                                                                         \
    const TNTFSFixture& Name = Fixture(Cluster);                                                                       \
    if (!Name.SkipReason.empty())                                                                                      \
    GTEST_SKIP() << Name.SkipReason

// The bytes of the clusters, read through the device read.
TBytes ReadClusters(const TNTFSFixture& AFixture, const std::vector<int64_t>& AClusters)
{
    const int64_t SectorsPerCluster = AFixture.ClusterSize / 512;
    TBytes Result(AClusters.size() * AFixture.ClusterSize);
    for (size_t J = 0; J < AClusters.size(); ++J) {
        EXPECT_EQ(General->ReadSectors(AFixture.Image.string(), AClusters[J] * SectorsPerCluster, SectorsPerCluster,
                                       Result.data() + J * AFixture.ClusterSize, 512),
                  AFixture.ClusterSize);
    }
    return Result;
}

// The compressed clusters of unit AUnit: its allocated clusters when a hole ends it, else empty.
std::vector<int64_t> CompressedUnit(const TCompressedFile& AFile, size_t AUnit)
{
    const size_t First = AUnit * AFile.UnitClusters;
    const size_t Last = std::min(AFile.Clusters.size(), First + AFile.UnitClusters) - 1;
    if (AFile.Clusters[First] < 0 || AFile.Clusters[Last] >= 0)
        return {};
    std::vector<int64_t> Result;
    for (size_t J = First; J <= Last && AFile.Clusters[J] >= 0; ++J)
        Result.push_back(AFile.Clusters[J]);
    return Result;
}

class TNTFSCompressedTest : public TEngineTest, public ::testing::WithParamInterface<int32_t>
{};

TEST_P(TNTFSCompressedTest, UnitsThatNtfs3gCompressedExpandToTheFilesThatWentIn)
{
    VELMORA_NEED_NTFS_FIXTURE(GetParam(), Image);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.Image.string()));
    ASSERT_GT(Image.ClusterSize, 0);
    ASSERT_EQ(Image.Files.size(), 6u);
    int32_t CompressedUnits = 0;
    for (const TCompressedFile& File : Image.Files) {
        SCOPED_TRACE(File.Name);
        ASSERT_GT(File.UnitClusters, 1);
        const int64_t UnitSize = File.UnitClusters * Image.ClusterSize;
        const size_t Units = (File.Clusters.size() + File.UnitClusters - 1) / File.UnitClusters;
        TBytes Stream;
        for (size_t Unit = 0; Unit < Units; ++Unit) {
            const std::vector<int64_t> Compressed = CompressedUnit(File, Unit);
            if (Compressed.empty()) {
                // A unit stored as it is, or a hole of zeros.
                for (size_t J = Unit * File.UnitClusters;
                     J < std::min(File.Clusters.size(), (Unit + 1) * File.UnitClusters); ++J) {
                    const TBytes Cluster =
                        File.Clusters[J] < 0 ? TBytes(Image.ClusterSize, 0) : ReadClusters(Image, {File.Clusters[J]});
                    Stream.insert(Stream.end(), Cluster.begin(), Cluster.end());
                }
                continue;
            }
            const TBytes Packed = ReadClusters(Image, Compressed);
            uint32_t Size = static_cast<uint32_t>(Packed.size());
            const TBytes Expanded = General->DecompressMemory(Packed.data(), Size, static_cast<uint32_t>(UnitSize));
            ASSERT_FALSE(Expanded.empty()) << "unit " << Unit;
            EXPECT_EQ(Size, Expanded.size());
            if (Unit + 1 < Units) {
                EXPECT_EQ(static_cast<int64_t>(Expanded.size()), UnitSize) << "a unit inside the file is whole";
            }
            Stream.insert(Stream.end(), Expanded.begin(), Expanded.end());
            ++CompressedUnits;
        }
        ASSERT_GE(static_cast<int64_t>(Stream.size()), File.Size);
        Stream.resize(File.Size);
        EXPECT_EQ(Stream, ReadFile(Image.Source / File.Name));
        std::string ByIcat;
        EXPECT_EQ(RunCommand("icat -f ntfs " + Quote(Image.Image.string()) + " " + File.Record, &ByIcat), 0);
        EXPECT_TRUE(TBytes(ByIcat.begin(), ByIcat.end()) == Stream) << "sleuthkit reads it differently";
    }
    // text, runs of 'A', the last unit of the random data, the text units of the mix, the small file.
    EXPECT_GE(CompressedUnits, 8);
}

TEST_P(TNTFSCompressedTest, ACorruptedUnitIsRejected)
{
    VELMORA_NEED_NTFS_FIXTURE(GetParam(), Image);
    ASSERT_TRUE(Drives->RegisterImagePath(Image.Image.string()));
    const auto Text = std::find_if(Image.Files.begin(), Image.Files.end(),
                                   [](const TCompressedFile& F) { return F.Name == "text.txt"; });
    ASSERT_NE(Text, Image.Files.end());
    const std::vector<int64_t> Compressed = CompressedUnit(*Text, 0);
    ASSERT_FALSE(Compressed.empty()) << "the first unit of the text is compressed";
    const TBytes Good = ReadClusters(Image, Compressed);
    const uint32_t UnitSize = static_cast<uint32_t>(Text->UnitClusters * Image.ClusterSize);
    const TBytes Source = ReadFile(Image.Source / "text.txt");

    struct TCase
    {
        const char* Name;
        std::function<void(TBytes&)> Damage;
        uint32_t UnitSize;
    };
    const TCase Cases[] = {
        {"all ones over the first chunk header", [](TBytes& B) { B[0] = B[1] = 0xFF; }, UnitSize},
        {"zeros over the first chunk header", [](TBytes& B) { B[0] = B[1] = 0; }, UnitSize},
        {"cut inside the first chunk", [](TBytes& B) { B.resize(1000); }, UnitSize},
        {"the first token a back-reference", [](TBytes& B) { B[2] = 0xFF; }, UnitSize},
        {"a unit too small for its chunks", [](TBytes&) {}, 4096 + 512},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Damaged = Good;
        Case.Damage(Damaged);
        uint32_t Size = static_cast<uint32_t>(Damaged.size());
        EXPECT_TRUE(General->DecompressMemory(Damaged.data(), Size, Case.UnitSize).empty());
    }
    // The same unit undamaged.
    uint32_t Size = static_cast<uint32_t>(Good.size());
    const TBytes Expanded = General->DecompressMemory(Good.data(), Size, UnitSize);
    ASSERT_EQ(Expanded.size(), UnitSize);
    EXPECT_TRUE(std::equal(Expanded.begin(), Expanded.end(), Source.begin()));
}

INSTANTIATE_TEST_SUITE_P(Clusters, TNTFSCompressedTest, ::testing::Values(4096, 512),
                         [](const ::testing::TestParamInfo<int32_t>& AInfo) {
                             return "Cluster" + std::to_string(AInfo.param);
                         });

} // namespace
