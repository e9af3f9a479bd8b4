// Tests of the HFS+ reader: parsers on hand-made records, small hand-made volumes where no tool
// makes the structure (a 4 KiB-block volume, an index node that lists itself, a catalog in the
// extents-overflow file), and xorriso's volumes checked against sleuthkit (fsstat, icat, istat).
#include "e_uHFS.h"

#include "LargestAllocation.h"

#include "MountedVolumes.h"
#include "TestSupport.h"

#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace std::string_literals;

namespace {

// ---------------------------------------------------------------------------------------------
// Hand-made bytes (big-endian, as HFS+ keeps them)
// ---------------------------------------------------------------------------------------------

void PutBE(TBytes& AData, size_t AOffset, uint64_t AValue, int ACount)
{
    if (AData.size() < AOffset + ACount)
        AData.resize(AOffset + ACount);
    for (int I = ACount - 1; I >= 0; --I) {
        AData[AOffset + I] = static_cast<uint8_t>(AValue);
        AValue >>= 8;
    }
}

void Append(TBytes& AData, const TBytes& AMore)
{
    AData.insert(AData.end(), AMore.begin(), AMore.end());
}

// A catalog key: key length (2 bytes), parent ID, name length, UTF-16BE name.
TBytes CatalogKey(uint32_t AParent, const std::u16string& AName)
{
    TBytes Result;
    PutBE(Result, 0, 6 + 2 * AName.size(), 2);
    PutBE(Result, 2, AParent, 4);
    PutBE(Result, 6, AName.size(), 2);
    for (size_t I = 0; I < AName.size(); ++I)
        PutBE(Result, 8 + 2 * I, AName[I], 2);
    return Result;
}

constexpr uint32_t cModifiedSeconds = 3703129690u; // 2021-05-06 07:08:10 UTC, seconds since 1904

TBytes FolderRecord(uint32_t AID, uint16_t AMode)
{
    TBytes Result(88, 0);
    PutBE(Result, 0, 1, 2);
    PutBE(Result, 8, AID, 4);
    PutBE(Result, 16, cModifiedSeconds, 4);
    PutBE(Result, 42, AMode, 2);
    return Result;
}

struct TExtent
{
    uint32_t Start;
    uint32_t Count;
};

TBytes FileRecord(uint32_t AID, uint16_t AMode, uint64_t ASize, const std::vector<TExtent>& AExtents,
                  uint32_t ATotalBlocks = 0)
{
    TBytes Result(248, 0);
    PutBE(Result, 0, 2, 2);
    PutBE(Result, 8, AID, 4);
    PutBE(Result, 16, cModifiedSeconds, 4);
    PutBE(Result, 42, AMode, 2);
    PutBE(Result, 88, ASize, 8);
    uint32_t Total = 0;
    for (size_t I = 0; I < AExtents.size() && I < 8; ++I) {
        PutBE(Result, 88 + 16 + 8 * I, AExtents[I].Start, 4);
        PutBE(Result, 88 + 20 + 8 * I, AExtents[I].Count, 4);
        Total += AExtents[I].Count;
    }
    PutBE(Result, 88 + 12, ATotalBlocks != 0 ? ATotalBlocks : Total, 4);
    return Result;
}

TBytes ThreadRecord(bool AFolder, uint32_t AParent, const std::u16string& AName)
{
    TBytes Result(10 + 2 * AName.size(), 0);
    PutBE(Result, 0, AFolder ? 3 : 4, 2);
    PutBE(Result, 4, AParent, 4);
    PutBE(Result, 8, AName.size(), 2);
    for (size_t I = 0; I < AName.size(); ++I)
        PutBE(Result, 10 + 2 * I, AName[I], 2);
    return Result;
}

TBytes Record(const TBytes& AKey, const TBytes& AData)
{
    TBytes Result = AKey;
    Append(Result, AData);
    return Result;
}

// A node: descriptor (kind, height, ALiveCount), the records one after another from 14 and the
// offset table at the end (live records and the free-space offset). Records past ALiveCount lie
// in the free space.
TBytes Node(uint32_t ASize, uint8_t AKind, uint8_t AHeight, const std::vector<TBytes>& ARecords, int ALiveCount = -1)
{
    const size_t Live = ALiveCount < 0 ? ARecords.size() : size_t(ALiveCount);
    TBytes Result(ASize, 0);
    Result[8] = AKind;
    Result[9] = AHeight;
    PutBE(Result, 10, Live, 2);
    size_t Position = 14;
    std::vector<size_t> Offsets;
    for (const TBytes& Item : ARecords) {
        Offsets.push_back(Position);
        std::memcpy(Result.data() + Position, Item.data(), Item.size());
        Position += Item.size();
    }
    Offsets.push_back(Position);
    for (size_t I = 0; I <= Live && I < Offsets.size(); ++I)
        PutBE(Result, ASize - 2 * (I + 1), I == Live ? (Live < ARecords.size() ? Offsets[Live] : Position) : Offsets[I],
              2);
    return Result;
}

// An index record of the catalog: key, child node.
TBytes IndexRecord(uint32_t AParent, const std::u16string& AName, uint32_t AChild)
{
    TBytes Result = CatalogKey(AParent, AName);
    TBytes Child;
    PutBE(Child, 0, AChild, 4);
    Append(Result, Child);
    return Result;
}

TBytes HeaderNode(uint32_t ASize, uint16_t ADepth, uint32_t ARoot, bool ABigKeys = true, int32_t ANodeSize = -1)
{
    TBytes Result(ASize, 0);
    Result[8] = 1;
    PutBE(Result, 10, 3, 2);
    PutBE(Result, 14 + 0, ADepth, 2);
    PutBE(Result, 14 + 2, ARoot, 4);
    PutBE(Result, 14 + 18, ANodeSize >= 0 ? uint32_t(ANodeSize) : ASize, 2);
    PutBE(Result, 14 + 20, 516, 2);
    PutBE(Result, 14 + 38, ABigKeys ? 6 : 0, 4);
    return Result;
}

// An extents-overflow leaf record: key (fork 0, file ID, first block), eight descriptors.
TBytes OverflowRecord(uint32_t AFileID, uint32_t AStartBlock, const std::vector<TExtent>& AExtents)
{
    TBytes Result(12 + 64, 0);
    PutBE(Result, 0, 10, 2);
    PutBE(Result, 4, AFileID, 4);
    PutBE(Result, 8, AStartBlock, 4);
    for (size_t I = 0; I < AExtents.size(); ++I) {
        PutBE(Result, 12 + 8 * I, AExtents[I].Start, 4);
        PutBE(Result, 16 + 8 * I, AExtents[I].Count, 4);
    }
    return Result;
}

// A hand-made volume of 4 KiB blocks on 512-byte sectors.
struct TVolumeImage
{
    static constexpr uint32_t cBlock = 4096;
    TBytes Data;
    explicit TVolumeImage(uint32_t ABlocks) : Data(size_t(ABlocks) * cBlock, 0)
    {
        PutBE(Data, 1024, 0x482B, 2);
        PutBE(Data, 1024 + 2, 4, 2);
        PutBE(Data, 1024 + 40, cBlock, 4);
        PutBE(Data, 1024 + 44, ABlocks, 4);
    }
    void Fork(int64_t AHeaderField, uint64_t ASize, const std::vector<TExtent>& AExtents, uint32_t ATotal = 0)
    {
        const size_t Offset = 1024 + AHeaderField;
        PutBE(Data, Offset, ASize, 8);
        uint32_t Total = 0;
        for (size_t I = 0; I < AExtents.size(); ++I) {
            PutBE(Data, Offset + 16 + 8 * I, AExtents[I].Start, 4);
            PutBE(Data, Offset + 20 + 8 * I, AExtents[I].Count, 4);
            Total += AExtents[I].Count;
        }
        PutBE(Data, Offset + 12, ATotal != 0 ? ATotal : Total, 4);
    }
    void Put(uint32_t ABlock, const TBytes& ABytes, size_t AOffset = 0)
    {
        std::memcpy(Data.data() + size_t(ABlock) * cBlock + AOffset, ABytes.data(), ABytes.size());
    }
    // The main header copied to the alternate place.
    void Finish() { std::memcpy(Data.data() + Data.size() - 1024, Data.data() + 1024, 512); }
};

constexpr int64_t cExtentsForkField = 192;
constexpr int64_t cCatalogForkField = 272;

// Counts the bytes and requests that reach the device.
struct TReadCounter
{
    std::atomic<int64_t> Requests{0};
    std::atomic<int64_t> Bytes{0};
    std::mutex Lock;
    std::vector<std::pair<int64_t, int64_t>> Ranges;
};

class THFSTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        ContinueAnalyse = true;
        General->SetDeviceHooks({nullptr, [this](const std::string&, int64_t AOffset, int64_t ALength) {
                                     ++FReads.Requests;
                                     FReads.Bytes += ALength;
                                     std::lock_guard<std::mutex> Lock(FReads.Lock);
                                     FReads.Ranges.emplace_back(AOffset, ALength);
                                     return true;
                                 }});
    }
    void ResetReads()
    {
        FReads.Requests = 0;
        FReads.Bytes = 0;
        std::lock_guard<std::mutex> Lock(FReads.Lock);
        FReads.Ranges.clear();
    }
    int64_t ReadsTouching(int64_t AOffset, int64_t ALength)
    {
        std::lock_guard<std::mutex> Lock(FReads.Lock);
        int64_t Result = 0;
        for (const auto& [Offset, Length] : FReads.Ranges)
            Result += Offset < AOffset + ALength && AOffset < Offset + Length;
        return Result;
    }
    // A drive over the bytes, written to a file of the scratch folder.
    int32_t AddDrive(const TBytes& AData, int32_t ABytesPerSector = 512, int64_t ASectorsCount = 0)
    {
        const std::filesystem::path Path = FFolder.Path() / ("image" + std::to_string(FImages++) + ".img");
        std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(AData.data()), AData.size());
        EXPECT_TRUE(Drives->RegisterImagePath(Path.string()));
        TDriveInfo Drive;
        Drive.Drive = Path.string();
        Drive.DriveTypes = {dtMounted};
        Drive.FileSystem = fsHFS;
        Drive.BytesPerSector = ABytesPerSector;
        Drive.SectorsCount = ASectorsCount != 0 ? ASectorsCount : int64_t(AData.size()) / ABytesPerSector;
        return Drives->Add(Drive, false);
    }
    // A drive of ASectors 512-byte sectors written a MiB at a time, each sector filled by
    // AFill(its bytes, its number): disks larger than the test should hold in memory.
    int32_t AddGeneratedDrive(int64_t ASectors, const std::function<void(uint8_t*, int64_t)>& AFill)
    {
        const std::filesystem::path Path = FFolder.Path() / ("image" + std::to_string(FImages++) + ".img");
        {
            std::ofstream Out(Path, std::ios::binary);
            TBytes Chunk(2048 * 512);
            for (int64_t First = 0; First < ASectors; First += 2048) {
                const int64_t Count = std::min<int64_t>(2048, ASectors - First);
                std::fill(Chunk.begin(), Chunk.end(), uint8_t(0));
                for (int64_t K = 0; K < Count; ++K)
                    AFill(Chunk.data() + K * 512, First + K);
                Out.write(reinterpret_cast<const char*>(Chunk.data()), Count * 512);
            }
        }
        EXPECT_TRUE(Drives->RegisterImagePath(Path.string()));
        TDriveInfo Drive;
        Drive.Drive = Path.string();
        Drive.DriveTypes = {dtMounted};
        Drive.FileSystem = fsHFS;
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = ASectors;
        return Drives->Add(Drive, false);
    }
    PDriveInfo Drive(int32_t ANumber) { return &Drives->List[static_cast<size_t>(ANumber)]; }
    // The drive's files after an analysis: path -> file number.
    std::map<std::string, int64_t> Analyse(int32_t ADriveNumber)
    {
        General->AnalyseSystem(ADriveNumber);
        return Paths(ADriveNumber);
    }
    std::map<std::string, int64_t> Paths(int32_t ADriveNumber)
    {
        std::map<std::string, int64_t> Result;
        std::map<int64_t, std::pair<int64_t, std::string>> Folders;
        for (size_t I = 0; I < Files->List.size(); ++I) {
            const TFile& File = Files->List[I];
            if (File.FileInfo.aDriveNumber == ADriveNumber && File.FileInfo.blnFolder)
                Folders[File.FileInfo.FirstCluster] = {File.ParentCluster, File.FileInfo.strName};
        }
        for (size_t I = 0; I < Files->List.size(); ++I) {
            const TFile& File = Files->List[I];
            if (File.FileInfo.aDriveNumber != ADriveNumber || File.ParentCluster == cPseudoEntryParent)
                continue;
            std::string Path = File.FileInfo.strName;
            int64_t Parent = File.ParentCluster;
            for (int Depth = 0; Parent != cRootCluster && Folders.count(Parent) && Depth < 64; ++Depth) {
                Path = Folders[Parent].second + "/" + Path;
                Parent = Folders[Parent].first;
            }
            Result[Path] = static_cast<int64_t>(I);
        }
        return Result;
    }
    TBytes FileData(int64_t AFileNumber, int64_t AStart = 0, int64_t ASize = -1)
    {
        TFile& File = Files->List[static_cast<size_t>(AFileNumber)];
        TBytes Result;
        if (ASize >= 0) {
            General->GetFileData(Result, File, AStart, ASize, -1);
            return Result;
        }
        for (int64_t Position = 0;; Position += 131072) {
            TBytes Piece;
            General->GetFileData(Piece, File, Position, 131072, -1);
            Append(Result, Piece);
            if (Piece.size() < 131072)
                return Result;
        }
    }
    int32_t MountFixture(const std::filesystem::path& AImage)
    {
        std::vector<TMountedVolume> Volumes;
        MountImageVolumes(AImage.string(), Volumes);
        return Volumes.size() == 1 ? Volumes[0].DriveNumber : -1;
    }
    std::filesystem::path Copy(const std::filesystem::path& AImage)
    {
        const std::filesystem::path Result = FFolder.Path() / ("copy" + std::to_string(FImages++) + ".img");
        std::filesystem::copy_file(AImage, Result);
        return Result;
    }

    TTempDir FFolder;
    TReadCounter FReads;
    int32_t FImages = 0;
};

std::string Tool(const std::string& ACommand)
{
    std::string Output;
    RunCommand(ACommand + " 2>/dev/null", &Output);
    return Output;
}

// A small volume: a catalog of one leaf holding a folder "docs" (ID 16) with a file "a.txt"
// (ID 17, 10,000 bytes in blocks 20-22), the threads, and the root folder "VOL".
TVolumeImage SmallVolume(uint32_t AFileMode = 0x81A4, uint32_t ABlocks = 64)
{
    TVolumeImage Volume(ABlocks);
    Volume.Fork(cExtentsForkField, 4096, {{2, 1}});
    Volume.Put(2, HeaderNode(4096, 0, 0));
    Volume.Fork(cCatalogForkField, 8192, {{4, 2}});
    Volume.Put(4, HeaderNode(4096, 1, 1));
    Volume.Put(5, Node(4096, 0xFF, 1,
                       {Record(CatalogKey(1, u"VOL"), FolderRecord(2, 0x41ED)),
                        Record(CatalogKey(2, u""), ThreadRecord(true, 1, u"VOL")),
                        Record(CatalogKey(2, u"docs"), FolderRecord(16, 0x41ED)),
                        Record(CatalogKey(16, u""), ThreadRecord(true, 2, u"docs")),
                        Record(CatalogKey(16, u"a.txt"), FileRecord(17, AFileMode, 10000, {{20, 3}})),
                        Record(CatalogKey(17, u""), ThreadRecord(false, 16, u"a.txt"))}));
    TBytes Content(3 * 4096);
    for (size_t I = 0; I < Content.size(); ++I)
        Content[I] = static_cast<uint8_t>(I * 7 + I / 4096);
    Volume.Put(20, Content);
    Volume.Finish();
    return Volume;
}

// The small volume with a journal: the info block at block 30, the journal in blocks 31-34 (its
// header at 31), created at ACreated (seconds since 1904).
TVolumeImage JournalledVolume(uint32_t ABlocks, uint32_t ACreated)
{
    TVolumeImage Volume = SmallVolume(0x81A4, ABlocks);
    PutBE(Volume.Data, 1024 + 16, ACreated, 4);
    PutBE(Volume.Data, 1024 + 12, 30, 4);
    TBytes Info(512, 0);
    PutBE(Info, 0, 1, 4);
    PutBE(Info, 36, 31 * 4096, 8);
    PutBE(Info, 44, 4 * 4096, 8);
    Volume.Put(30, Info);
    TBytes Header(512, 0);
    const uint8_t Signature[] = {0x78, 0x4C, 0x4E, 0x4A, 0x78, 0x56, 0x34, 0x12};
    std::memcpy(Header.data(), Signature, sizeof(Signature));
    Header[24 + 1] = 0x40; // journal size 4 x 4096, little-endian
    Header[40 + 1] = 0x10; // header size 4096
    Volume.Put(31, Header);
    Volume.Finish();
    return Volume;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

TEST_F(THFSTest, HeaderRecordAcceptsNodeSizesInStepsOf512UpTo32768)
{
    const struct
    {
        uint16_t NodeSize;
        bool Valid;
    } Cases[] = {{4096, true}, {8192, true},   {1536, true},  {512, true}, {32768, true},
                 {256, false}, {33280, false}, {4100, false}, {0, false}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.NodeSize);
        const TBytes Node = HeaderNode(512, 2, 7, true, Case.NodeSize);
        uint16_t Depth = 0;
        uint32_t Root = 0;
        uint16_t NodeSize = 0;
        bool BigKeys = false;
        EXPECT_EQ(THFS::ReadHeaderRecord(Node, 14, Depth, Root, NodeSize, BigKeys), Case.Valid);
        EXPECT_EQ(Depth, 2);
        EXPECT_EQ(Root, 7u);
        EXPECT_TRUE(BigKeys);
    }
}

TEST_F(THFSTest, NamesEndAtAZeroUnitOnlyInLiveRecords)
{
    const struct
    {
        std::u16string Units;
        int64_t Length; // -1: all units
        bool Strict;
        std::string Name;
    } Cases[] = {
        {u"x"s, -1, false, "x"},
        {u"ab\0cd"s, -1, false, "ab"},
        {u"ab\0cd"s, -1, true, ""},
        {u"\0\0\0\0HFS+ Private Data"s, -1, true, "HFS+ Private Data"},
        {u"  padded\x01"s, -1, false, "padded"},
        {u"a/b:c"s, -1, true, "a/b:c"},
        // NFD as stored: u + combining diaeresis.
        {u"u\u0308n"s, -1, true, "u\xcc\x88n"},
        {u"x"s, 1, false, ""},
        {u"   "s, -1, false, ""},
        // More units than a name has, as a damaged record can claim.
        {std::u16string(300, u'n') + u" "s, -1, true, std::string(300, 'n')},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name.substr(0, 20));
        TBytes Buffer(2 * Case.Units.size() + 4, 0);
        for (size_t I = 0; I < Case.Units.size(); ++I)
            PutBE(Buffer, 2 + 2 * I, Case.Units[I], 2);
        const int64_t Length = Case.Length < 0 ? int64_t(2 * Case.Units.size()) : Case.Length;
        EXPECT_EQ(THFS::ReadName(Buffer, 2, Length, Case.Strict), Case.Name);
    }
    // A name that reaches the buffer's end is not read.
    const TBytes Exact = {0, 'a', 0, 'b'};
    EXPECT_EQ(THFS::ReadName(Exact, 0, 4, false), "");
}

TEST_F(THFSTest, RecordsAreListedByTheirTypeUnlessTheModeNamesASpecialFile)
{
    // A symbolic link is a file record (its data fork holds the target); as a folder it is special.
    const struct
    {
        uint16_t Mode;
        bool Listed;
        bool ListedAsFolder;
    } Cases[] = {
        {0x81A4, true, true},   {0x41ED, true, true},   {0, true, true},        {0x01A4, true, true},
        {0xA1ED, true, false},  {0x2000, false, false}, {0x6000, false, false}, {0x1000, false, false},
        {0xC000, false, false}, {0xE000, false, false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Mode);
        for (const bool Folder : {true, false}) {
            const TBytes Leaf = Node(4096, 0xFF, 1,
                                     {Record(CatalogKey(2, u"item"), Folder ? FolderRecord(30, Case.Mode)
                                                                            : FileRecord(30, Case.Mode, 5, {{9, 1}}))});
            THFS::TCatalogItems Items;
            THFS::ReadLeafRecords(1, Leaf, 14, 4096 - 2 - 14, 1, true, Items, false);
            const bool Listed = Folder ? Case.ListedAsFolder : Case.Listed;
            ASSERT_EQ(Items.Files.size(), Listed ? 1u : 0u);
            if (Listed) {
                EXPECT_EQ(Items.Files[0].FileInfo.blnFolder, Folder);
                EXPECT_EQ(Items.Files[0].FileInfo.strName, "item");
                EXPECT_EQ(Items.Files[0].FileInfo.FirstCluster, 30);
            }
        }
    }
    EXPECT_EQ(THFS::FileModeToType(0xA1ED), 6);
    EXPECT_EQ(THFS::FileModeToType(0x81A4), 5);
    EXPECT_EQ(THFS::FileModeToType(0x41ED), 3);
    EXPECT_EQ(THFS::FileModeToType(0), 0);
}

TEST_F(THFSTest, RecordsInTheFreeSpaceAreStaleAndChecked)
{
    const auto File = [](uint32_t AID, const char16_t* AName) {
        return Record(CatalogKey(16, AName), FileRecord(AID, 0x81A4, 100, {{9, 1}}));
    };
    const struct
    {
        const char* Name;
        uint32_t Reserved; // the field at 84 of the fourth record
        size_t Listed;
    } Cases[] = {{"well formed", 0, 4}, {"reserved field set", 1, 3}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Fourth = File(33, u"d");
        PutBE(Fourth, CatalogKey(16, u"d").size() + 84, Case.Reserved, 4);
        const TBytes Leaf = Node(4096, 0xFF, 1, {File(30, u"a"), File(31, u"b"), File(32, u"c"), Fourth}, 3);
        THFS::TCatalogItems Items;
        THFS::ReadLeafRecords(5, Leaf, 14, 4096 - 2 * 3 - 14, 3, true, Items, false);
        ASSERT_EQ(Items.Files.size(), Case.Listed);
        for (size_t I = 0; I < Items.Files.size(); ++I) {
            EXPECT_EQ(Items.Files[I].FileInfo.blnDeleted, I == 3);
            EXPECT_EQ(Items.Files[I].FileInfo.FirstClusters, std::vector<int64_t>{5});
        }
    }
}

TEST_F(THFSTest, ThreadRecordsNameTheirFilesOrWaitOnce)
{
    // The thread after its file record names it; one read before its file waits, once.
    const TBytes Leaf = Node(4096, 0xFF, 1,
                             {Record(CatalogKey(40, u""), ThreadRecord(false, 16, u"early")),
                              Record(CatalogKey(40, u""), ThreadRecord(false, 16, u"early")),
                              Record(CatalogKey(16, u"late"), FileRecord(41, 0x81A4, 1, {{9, 1}})),
                              Record(CatalogKey(41, u""), ThreadRecord(false, 16, u"renamed")),
                              Record(CatalogKey(16, u"early"), FileRecord(40, 0x81A4, 1, {{9, 1}}))});
    THFS::TCatalogItems Items;
    THFS::ReadLeafRecords(1, Leaf, 14, 4096 - 10 - 14, 5, true, Items, false);
    ASSERT_EQ(Items.Files.size(), 2u);
    EXPECT_EQ(Items.Files[0].FileInfo.strName, "renamed");
    ASSERT_EQ(Items.Threads.size(), 1u);
    EXPECT_EQ(Items.Threads[0].ID, 40u);
    EXPECT_EQ(Items.Threads[0].ParentID, 16u);
    EXPECT_EQ(Items.Threads[0].Name, "early");
}

TEST_F(THFSTest, TheKeyIndexKeepsEveryKeyThroughGrowthAndClearing)
{
    // Keys as the catalog makes them (parent << 32 | ID), 0 among them, spread and in runs.
    THFS::TKeyIndex Index;
    for (int Round = 0; Round < 2; ++Round) {
        std::map<uint64_t, uint64_t> Expected;
        for (uint64_t I = 0; I < 5000; ++I) {
            // The second round makes room for all of them halfway.
            if (Round == 1 && I == 2500)
                Index.Reserve(5000);
            const uint64_t Key = (I % 7) << 32 | (I * 2654435761u % 100003);
            const auto [Value, New] = Index.Insert(Key, I);
            const auto [Kept, Fresh] = Expected.try_emplace(Key, I);
            ASSERT_EQ(New, Fresh) << Key;
            ASSERT_EQ(*Value, Kept->second) << Key;
            *Value += Round;
            Kept->second += Round;
        }
        ASSERT_EQ(Index.Size(), Expected.size());
        for (const auto& [Key, Value] : Expected) {
            const uint64_t* Found = std::as_const(Index).Find(Key);
            ASSERT_NE(Found, nullptr) << Key;
            EXPECT_EQ(*Found, Value) << Key;
        }
        EXPECT_EQ(Index.Find(uint64_t(9) << 32), nullptr);
        Index.Clear();
        EXPECT_EQ(Index.Size(), 0u);
        EXPECT_EQ(Index.Find(0), nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// The volume header
// ---------------------------------------------------------------------------------------------

TEST_F(THFSTest, VolumeHeaderAcceptance)
{
    const struct
    {
        const char* Name;
        uint16_t Signature;
        uint16_t Version;
        uint32_t BlockSize;
        uint32_t TotalBlocks;
        int32_t BytesPerSector;
        bool FullSearch;
        bool Accepted;
    } Cases[] = {
        {"HFS Plus", 0x482B, 4, 4096, 100, 512, false, true},
        {"HFSX", 0x4858, 5, 4096, 100, 512, false, true},
        {"any version", 0x482B, 9, 4096, 100, 512, false, true},
        {"classic HFS", 0x4244, 4, 4096, 100, 512, false, false},
        {"4 KiB blocks on 4 KiB sectors", 0x482B, 4, 4096, 100, 4096, false, true},
        {"2 KiB blocks on 4 KiB sectors", 0x482B, 4, 2048, 100, 4096, false, false},
        {"12288-byte blocks", 0x482B, 4, 12288, 100, 512, false, true},
        {"12288-byte blocks in a full search", 0x482B, 4, 12288, 100, 512, true, false},
        {"2^28 MiB in a full search", 0x482B, 4, 131072, 0x80000000u, 512, true, true},
        {"2^28 MiB and a block in a full search", 0x482B, 4, 131072, 0x80000001u, 512, true, false},
        {"blocks of 2 GiB", 0x482B, 4, 0x80000000u, 100, 512, false, false},
        {"blocks of 2 MiB", 0x482B, 4, 2097152, 100, 512, false, false},
        {"no blocks", 0x482B, 4, 4096, 0, 512, false, false},
        {"block size 0", 0x482B, 4, 0, 100, 512, false, false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        PartRecAnalyseInfo.FullAnalyse = Case.FullSearch;
        TBytes Buffer(2048, 0);
        PutBE(Buffer, 1024, Case.Signature, 2);
        PutBE(Buffer, 1026, Case.Version, 2);
        PutBE(Buffer, 1024 + 40, Case.BlockSize, 4);
        PutBE(Buffer, 1024 + 44, Case.TotalBlocks, 4);
        TDriveInfo Drive;
        Drive.BytesPerSector = Case.BytesPerSector;
        Drive.SectorsCount = 1000;
        EXPECT_EQ(HFS->GetDriveInfo(&Drive, Buffer, 0), Case.Accepted);
        if (Case.BytesPerSector == 512) {
            EXPECT_EQ(HFS->IsPartition(Buffer, 0), Case.Accepted);
        }
    }
    PartRecAnalyseInfo.FullAnalyse = false;
}

TEST_F(THFSTest, VolumeHeaderFields)
{
    TScopedTimeZone Zone("Europe/Berlin");
    TBytes Buffer(4096, 0);
    PutBE(Buffer, 1024, 0x482B, 2);
    PutBE(Buffer, 1024 + 16, cModifiedSeconds, 4);
    PutBE(Buffer, 1024 + 32, 7, 4);
    PutBE(Buffer, 1024 + 36, 5, 4);
    PutBE(Buffer, 1024 + 40, 4096, 4);
    PutBE(Buffer, 1024 + 44, 100, 4);
    PutBE(Buffer, 1024 + 48, 101, 4);     // more free blocks than blocks
    PutBE(Buffer, 1024 + 272 + 16, 0, 4); // the catalog's first extent starts at block 0
    PutBE(Buffer, 1024 + 272 + 20, 5, 4);
    PutBE(Buffer, 1024 + 192 + 16, 3, 4); // extents file: blocks 3-4
    PutBE(Buffer, 1024 + 192 + 20, 2, 4);
    PutBE(Buffer, 1024 + 112 + 16, 98, 4); // allocation file past the volume's 800 sectors
    PutBE(Buffer, 1024 + 112 + 20, 3, 4);
    TDriveInfo Drive;
    Drive.aFreeSize = 12345;
    ASSERT_TRUE(HFS->GetDriveInfo(&Drive, Buffer, 0));
    EXPECT_EQ(Drive.BytesPerSector, 512);
    EXPECT_EQ(Drive.SectorsCount, 800);
    EXPECT_EQ(Drive.aFreeSize, 12345);
    EXPECT_EQ(Drive.HFSInfo.FilesCount, 7u);
    EXPECT_EQ(Drive.HFSInfo.FoldersCount, 5u);
    EXPECT_TRUE(Drive.HFSInfo.SystemFiles.Catalog.empty());
    ASSERT_EQ(Drive.HFSInfo.SystemFiles.Extents.size(), 1u);
    EXPECT_EQ(Drive.HFSInfo.SystemFiles.Extents[0].Start, 3u);
    EXPECT_TRUE(Drive.HFSInfo.SystemFiles.Allocation.empty());
    // The creation date is local time on the disk: taken as it is, not shifted by the zone.
    EXPECT_NEAR(Drive.HFSInfo.CreateDate, EncodeDateTime(2021, 5, 6, 7, 8, 10), 1e-6);
    // File dates are UTC and are shown in local time (Berlin is 2 hours ahead in May).
    EXPECT_NEAR(THFS::HFSDateToDateTime(Buffer, 1024 + 16), EncodeDateTime(2021, 5, 6, 9, 8, 10), 1e-6);

    const struct
    {
        uint32_t Seconds;
        int Year;
    } Dates[] = {{0, 0}, {0xFFFFFFFFu, 2040}, {1, 1904}};
    for (const auto& Date : Dates) {
        TBytes Field;
        PutBE(Field, 0, Date.Seconds, 4);
        const TDateTime Value = THFS::HFSLocalDateToDateTime(Field, 0);
        if (Date.Year == 0) {
            EXPECT_EQ(Value, 0);
        } else {
            EXPECT_GE(Value, EncodeDateTime(Date.Year, 1, 1));
            EXPECT_LT(Value, EncodeDateTime(Date.Year + 1, 1, 1));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Fork data, fragments and size on disk
// ---------------------------------------------------------------------------------------------

TEST_F(THFSTest, ForkDataReadsWholeExtentsInRequestsOfAtMostOneMiB)
{
    TBytes Image(700 * 4096);
    for (size_t I = 0; I < Image.size(); ++I)
        Image[I] = static_cast<uint8_t>(I % 251);
    const int32_t Number = AddDrive(Image);
    PDriveInfo D = Drive(Number);
    D->HFSInfo.BlockSize = 4096;
    D->HFSInfo.TotalBlocks = 700;
    const auto Expected = [&](int64_t AVolumeByte, int64_t ACount) {
        return TBytes(Image.begin() + AVolumeByte, Image.begin() + AVolumeByte + ACount);
    };
    const struct
    {
        const char* Name;
        THFSFileExtents Extents;
        int64_t Start;
        int64_t Count;
        TBytes Data;
        int64_t Requests;
    } Cases[] = {
        // Byte 5000 lies in block index 1 at 904.
        {"5,000 and 100 bytes", {{10, 3}}, 5000, 100, Expected(11 * 4096 + 904, 100), 1},
        {"across two extents",
         {{10, 1}, {30, 2}},
         4000,
         200,
         [&] {
             TBytes Result = Expected(10 * 4096 + 4000, 96);
             Append(Result, Expected(30 * 4096, 104));
             return Result;
         }(),
         2},
        {"600 blocks in three requests", {{50, 600}}, 0, 600 * 4096, Expected(50 * 4096, 600 * 4096), 3},
        {"an extent at block 0 reads as zeros",
         {{0, 1}, {10, 1}},
         4090,
         12,
         [&] {
             TBytes Result(6, 0);
             Append(Result, Expected(10 * 4096, 6));
             return Result;
         }(),
         1},
        {"shorter where the extents end", {{10, 2}}, 8000, 1000, Expected(10 * 4096 + 8000, 192), 1},
        {"past the extents", {{10, 2}}, 8192, 10, {}, 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        ResetReads();
        TBytes Result;
        HFS->ReadForkData(D, Case.Extents, Case.Start, Case.Count, Result, 0);
        EXPECT_EQ(Result, Case.Data);
        EXPECT_EQ(FReads.Requests, Case.Requests);
        EXPECT_LE(FReads.Bytes, 3 * 1048576);
    }
}

TEST_F(THFSTest, DataFragmentsAndSizeOnDiskOfASmallFile)
{
    const TVolumeImage Volume = SmallVolume();
    const int32_t Number = AddDrive(Volume.Data);
    const auto Items = Analyse(Number);
    ASSERT_EQ(Items.size(), 2u);
    EXPECT_EQ(Drive(Number)->VolumeName, "VOL");
    EXPECT_EQ(Drive(Number)->Analysed, aiFull);
    ASSERT_TRUE(Items.count("docs/a.txt"));
    const int64_t File = Items.at("docs/a.txt");
    EXPECT_EQ(Files->List[File].FileInfo.aSize, 10000);
    EXPECT_EQ(Files->List[File].FileInfo.FirstClusters, std::vector<int64_t>{1});

    ResetReads();
    // The catalog node is read once for the file, however often the file is asked for.
    const TBytes Head = FileData(File, 0, 10000);
    EXPECT_EQ(Head, TBytes(Volume.Data.begin() + 20 * 4096, Volume.Data.begin() + 20 * 4096 + 10000));
    // The data ends at the file's size: the slack of the last block is not returned.
    EXPECT_TRUE(FileData(File, 10000, 2288).empty());
    EXPECT_EQ(FileData(File, 9990, 100).size(), 10u);
    TFileFragments Fragments;
    bool Resident = true;
    General->GetFileFragments(Files->List[File], Fragments, Resident, -1);
    EXPECT_FALSE(Resident);
    ASSERT_EQ(Fragments.size(), 1u);
    EXPECT_EQ(Fragments[0].FirstSectorInDrive, 160);
    EXPECT_EQ(Fragments[0].FirstSectorInFile, 0);
    EXPECT_EQ(Fragments[0].SectorCount, 20);
    EXPECT_EQ(Files->GetSizeOnDisk(Files->List[File]), 12288);
    EXPECT_EQ(ReadsTouching(5 * 4096, 4096), 1);
}

TEST_F(THFSTest, SizeOnDiskOfAFourGiBExtent)
{
    TVolumeImage Volume = SmallVolume();
    Volume.Put(5, Node(4096, 0xFF, 1,
                       {Record(CatalogKey(1, u"VOL"), FolderRecord(2, 0x41ED)),
                        Record(CatalogKey(2, u"huge"), FileRecord(18, 0x81A4, 4294967296ull, {{20, 1048576}}))}));
    PutBE(Volume.Data, 1024 + 44, 1048600, 4);
    Volume.Finish();
    const int32_t Number = AddDrive(Volume.Data, 512, int64_t(1048600) * 8);
    const auto Items = Analyse(Number);
    ASSERT_TRUE(Items.count("huge"));
    EXPECT_EQ(Files->GetSizeOnDisk(Files->List[Items.at("huge")]), 4294967296ll);
}

// ---------------------------------------------------------------------------------------------
// Trees: loops and the extents-overflow file
// ---------------------------------------------------------------------------------------------

TEST_F(THFSTest, AnIndexNodeThatListsItselfOrAChildAgainIsReadOnce)
{
    TVolumeImage Volume = SmallVolume();
    Volume.Fork(cCatalogForkField, 4 * 4096, {{4, 4}});
    Volume.Put(4, HeaderNode(4096, 2, 1));
    const TBytes Leaf = Node(4096, 0xFF, 1,
                             {Record(CatalogKey(1, u"VOL"), FolderRecord(2, 0x41ED)),
                              Record(CatalogKey(2, u"one"), FileRecord(20, 0x81A4, 1, {{20, 1}}))});
    // The last child claims height 2 under an index of height 2: skipped with what it holds.
    const TBytes Index = Node(4096, 0, 2,
                              {IndexRecord(1, u"VOL", 1), IndexRecord(1, u"VOL", 2), IndexRecord(2, u"one", 2),
                               IndexRecord(2, u"one", 2), IndexRecord(2, u"zz", 3)});
    Volume.Put(5, Index);
    Volume.Put(6, Leaf);
    Volume.Put(7, Node(4096, 0xFF, 2, {Record(CatalogKey(2, u"zz"), FileRecord(21, 0x81A4, 1, {{20, 1}}))}));
    Volume.Finish();
    const int32_t Number = AddDrive(Volume.Data);
    ResetReads();
    const auto Items = Analyse(Number);
    EXPECT_EQ(Items.size(), 1u);
    EXPECT_TRUE(Items.count("one"));
    EXPECT_EQ(Drive(Number)->Analysed, aiFull);
    EXPECT_EQ(ReadsTouching(6 * 4096, 4096), 1);
}

TEST_F(THFSTest, ACatalogOfNineExtentsIsFoundThroughTheOverflowFile)
{
    // Nine one-block extents of the catalog: eight in the header, the ninth (node 8, the only
    // leaf) in an extents-overflow record of the catalog's ID 4.
    TVolumeImage Volume = SmallVolume();
    std::vector<TExtent> Extents;
    for (uint32_t I = 0; I < 8; ++I)
        Extents.push_back({4 + 2 * I, 1});
    Volume.Fork(cCatalogForkField, 9 * 4096, Extents, 9);
    Volume.Put(4, HeaderNode(4096, 1, 8));
    Volume.Fork(cExtentsForkField, 2 * 4096, {{2, 2}});
    Volume.Put(2, HeaderNode(4096, 1, 1, true));
    Volume.Put(3, Node(4096, 0xFF, 1, {OverflowRecord(4, 8, {{40, 1}})}));
    Volume.Put(40, Node(4096, 0xFF, 1,
                        {Record(CatalogKey(1, u"VOL"), FolderRecord(2, 0x41ED)),
                         Record(CatalogKey(2, u"ninth"), FileRecord(20, 0x81A4, 3, {{20, 1}}))}));
    Volume.Finish();
    const int32_t Number = AddDrive(Volume.Data);
    const auto Items = Analyse(Number);
    ASSERT_EQ(Drive(Number)->HFSInfo.SystemFiles.Catalog.size(), 9u);
    EXPECT_EQ(Drive(Number)->HFSInfo.SystemFiles.Catalog[8].Start, 40u);
    EXPECT_TRUE(Items.count("ninth"));
    EXPECT_EQ(Drive(Number)->VolumeName, "VOL");
}

// ---------------------------------------------------------------------------------------------
// Journal
// ---------------------------------------------------------------------------------------------

TEST_F(THFSTest, JournalHeaderIsTakenOnlyLittleEndianAndInsideTheVolume)
{
    const struct
    {
        const char* Name;
        bool BigEndian;
        uint64_t Offset;
        uint64_t Size;
        int64_t Start;
        int64_t Kept;
    } Cases[] = {
        {"little-endian", false, 40 * 4096, 65536, 40 * 4096, 65536},
        {"big-endian", true, 40 * 4096, 65536, 0, 0},
        {"a size of 2^62", false, 40 * 4096, uint64_t(1) << 62, 40 * 4096, 24 * 4096},
        {"past the volume", false, 64 * 4096, 65536, 0, 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TVolumeImage Volume = SmallVolume();
        PutBE(Volume.Data, 1024 + 12, 30, 4);
        PutBE(Volume.Data, 30 * 4096 + 36, Case.Offset, 8);
        PutBE(Volume.Data, 30 * 4096 + 44, 65536, 8);
        if (Case.Offset < Volume.Data.size()) {
            TBytes Header;
            const auto Put = [&](size_t AOffset, uint64_t AValue, int ACount) {
                PutBE(Header, AOffset, AValue, ACount);
                if (!Case.BigEndian)
                    std::reverse(Header.begin() + AOffset, Header.begin() + AOffset + ACount);
            };
            Put(0, 0x4A4E4C78, 4);
            Put(4, 0x12345678, 4);
            Put(24, Case.Size, 8);
            Volume.Put(static_cast<uint32_t>(Case.Offset / 4096), Header);
        }
        Volume.Finish();
        const int32_t Number = AddDrive(Volume.Data);
        ASSERT_TRUE(HFS->GetDriveInfo(Drive(Number)));
        EXPECT_EQ(Drive(Number)->HFSInfo.Journal.Info, 30u);
        EXPECT_EQ(Drive(Number)->HFSInfo.Journal.Start, Case.Start);
        EXPECT_EQ(Drive(Number)->HFSInfo.Journal.Size, Case.Kept);
        ResetReads();
        Analyse(Number);
        EXPECT_EQ(Drive(Number)->Analysed, aiFull);
        EXPECT_LE(FReads.Bytes, int64_t(Volume.Data.size()));
    }
}

TEST_F(THFSTest, AFileOnlyInAJournalCopyIsListedOnceDeletedAndReadFromTheCopy)
{
    // The live leaf lost "gone" (ID 21, 5,000 bytes in blocks 30-31); the journal (blocks 40-47)
    // holds two copies of the old leaf, and a copy of a leaf with "a.txt", which still exists.
    TVolumeImage Volume = SmallVolume();
    const TBytes OldLeaf = Node(4096, 0xFF, 1,
                                {Record(CatalogKey(16, u"a.txt"), FileRecord(17, 0x81A4, 10000, {{20, 3}})),
                                 Record(CatalogKey(16, u"gone"), FileRecord(21, 0x81A4, 5000, {{30, 2}})),
                                 Record(CatalogKey(21, u""), ThreadRecord(false, 16, u"gone"))});
    PutBE(Volume.Data, 1024 + 12, 39, 4);
    PutBE(Volume.Data, 39 * 4096 + 36, 40 * 4096, 8);
    TBytes Header;
    for (const auto& [Offset, Value, Count] :
         std::vector<std::tuple<size_t, uint64_t, int>>{{0, 0x4A4E4C78, 4}, {4, 0x12345678, 4}, {24, 8 * 4096, 8}}) {
        PutBE(Header, Offset, Value, Count);
        std::reverse(Header.begin() + Offset, Header.begin() + Offset + Count);
    }
    Volume.Put(40, Header);
    Volume.Put(40, OldLeaf, 1024);
    Volume.Put(42, OldLeaf, 512);
    TBytes Gone(2 * 4096);
    for (size_t I = 0; I < Gone.size(); ++I)
        Gone[I] = static_cast<uint8_t>(I * 13);
    Volume.Put(30, Gone);
    Volume.Finish();
    const int32_t Number = AddDrive(Volume.Data);
    std::vector<double> Progress;
    OnAnalyseProgressChanged = [&](double APosition) { Progress.push_back(APosition); };
    const auto Items = Analyse(Number);
    OnAnalyseProgressChanged = nullptr;
    EXPECT_EQ(Items.size(), 3u);
    ASSERT_TRUE(Items.count("docs/gone"));
    const TFileInfo& Info = Files->List[Items.at("docs/gone")].FileInfo;
    EXPECT_TRUE(Info.blnDeleted);
    EXPECT_EQ(Info.aSize, 5000);
    // The later copy gives the location: 42 blocks of 8 sectors and one sector into the block.
    EXPECT_EQ(Info.JournalPosition, 42 * 8 + 1);
    EXPECT_TRUE(Info.FirstClusters.empty());
    EXPECT_EQ(FileData(Items.at("docs/gone")), TBytes(Gone.begin(), Gone.begin() + 5000));
    EXPECT_FALSE(Files->List[Items.at("docs/a.txt")].FileInfo.blnDeleted);
    // GetFiles gives the same; a callback that asks to stop ends it before the journal pass.
    for (const bool Break : {false, true}) {
        SCOPED_TRACE(Break);
        TFileArray Result;
        General->GetFiles(Drive(Number), Result, false,
                          [&](PDriveInfo, const TFileArray&, bool& CanBreak) { CanBreak = CanBreak || Break; });
        std::set<std::string> Names;
        for (const TFile& Entry : Result)
            Names.insert(Entry.FileInfo.strName + (Entry.FileInfo.blnDeleted ? " (deleted)" : ""));
        const std::set<std::string> Expected =
            Break ? std::set<std::string>{"docs", "a.txt"} : std::set<std::string>{"docs", "a.txt", "gone (deleted)"};
        EXPECT_EQ(Names, Expected);
    }
    // 0 first, 0.6 when the journal pass begins, 1 when both passes ran (the dispatcher then
    // resets the bar to 0).
    ASSERT_GE(Progress.size(), 3u);
    EXPECT_EQ(Progress.front(), 0);
    const auto Journal = std::find(Progress.begin(), Progress.end(), 0.6);
    EXPECT_NE(Journal, Progress.end());
    EXPECT_NE(std::find(Journal, Progress.end(), 1.0), Progress.end());
    for (double Value : Progress)
        EXPECT_TRUE(Value >= 0 && Value <= 1);
}

TEST_F(THFSTest, CatalogNodesPastFourGiBAreReadAtTheirOwnOffset)
{
    // The root leaf is node 1,048,577 of a 4 KiB-node catalog: byte 4 GiB + 4 KiB of the
    // catalog, in its third extent (block 40). Cut to 32 bits the offset would name node 1.
    TVolumeImage Volume = SmallVolume();
    Volume.Fork(cCatalogForkField, (uint64_t(1048576) + 2) * 4096, {{4, 1}, {5, 1048576}, {40, 1}});
    Volume.Put(4, HeaderNode(4096, 1, 1048577));
    Volume.Put(5, Node(4096, 0xFF, 1,
                       {Record(CatalogKey(1, u"VOL"), FolderRecord(2, 0x41ED)),
                        Record(CatalogKey(2, u"near"), FileRecord(20, 0x81A4, 1, {{20, 1}}))}));
    Volume.Put(40, Node(4096, 0xFF, 1,
                        {Record(CatalogKey(1, u"VOL"), FolderRecord(2, 0x41ED)),
                         Record(CatalogKey(2, u"far"), FileRecord(21, 0x81A4, 1, {{20, 1}}))}));
    PutBE(Volume.Data, 1024 + 44, 1048700, 4);
    Volume.Finish();
    const int32_t Number = AddDrive(Volume.Data, 512, int64_t(1048700) * 8);
    const auto Items = Analyse(Number);
    EXPECT_EQ(Items.size(), 1u);
    ASSERT_TRUE(Items.count("far"));
    EXPECT_EQ(Files->List[Items.at("far")].FileInfo.FirstClusters, std::vector<int64_t>{1048577});
    EXPECT_EQ(FileData(Items.at("far")).size(), 1u);
}

TEST_F(THFSTest, TheAlternateHeaderIsFoundOnFourKiBSectors)
{
    TVolumeImage Volume = SmallVolume();
    std::fill(Volume.Data.begin() + 1024, Volume.Data.begin() + 1536, uint8_t(0));
    const int32_t Number = AddDrive(Volume.Data, 4096);
    const auto Items = Analyse(Number);
    EXPECT_TRUE(Drive(Number)->HFSInfo.IsVolumeHeaderCopy);
    EXPECT_EQ(Items.size(), 2u);
    EXPECT_TRUE(Items.count("docs/a.txt"));
    THFSStructure Structure;
    HFS->FillStructure(Drive(Number), Structure);
    EXPECT_EQ(Structure.VolumeHeaders, (std::vector<int64_t>{0, 63}));
}

TEST_F(THFSTest, GetDriveFirstSectorFindsTheVolumeFromEitherHeader)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hfs");
    std::ifstream In(Image, std::ios::binary);
    TBytes Disk(100 * 512, 0);
    const TBytes Volume((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    Append(Disk, Volume);
    Disk.resize(Disk.size() + 50 * 512);
    const int32_t Number = AddDrive(Disk);
    const int64_t Sectors = int64_t(Volume.size()) / 512;
    const struct
    {
        const char* Name;
        int64_t Sector;
        bool Copy;
    } Cases[] = {
        {"the main header", 100, false},
        {"the alternate header", 100 + Sectors - 4, true},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TBytes Buffer(Disk.begin() + Case.Sector * 512, Disk.begin() + (Case.Sector + 3) * 512);
        TDriveInfo Found;
        Found.Drive = Drive(Number)->Drive;
        Found.DriveTypes = {dtMounted};
        Found.BytesPerSector = 512;
        ASSERT_TRUE(HFS->GetDriveInfo(&Found, Buffer, 0));
        EXPECT_EQ(Found.SectorsCount, Sectors);
        EXPECT_TRUE(HFS->GetDriveFirstSector(&Found, Case.Sector));
        EXPECT_EQ(Found.FirstSector, 100);
        EXPECT_EQ(Found.HFSInfo.IsVolumeHeaderCopy, Case.Copy);
    }
    // A header read where its catalog is not: not found.
    const TBytes Buffer(Disk.begin() + 100 * 512, Disk.begin() + 103 * 512);
    TDriveInfo Found;
    Found.Drive = Drive(Number)->Drive;
    Found.DriveTypes = {dtMounted};
    Found.BytesPerSector = 512;
    ASSERT_TRUE(HFS->GetDriveInfo(&Found, Buffer, 0));
    EXPECT_FALSE(HFS->GetDriveFirstSector(&Found, 20));
}

TEST_F(THFSTest, ThePreviewThreadAndTheMainThreadReadFilesAtOnce)
{
    TVolumeImage Volume = SmallVolume();
    Volume.Put(5, Node(4096, 0xFF, 1,
                       {Record(CatalogKey(1, u"VOL"), FolderRecord(2, 0x41ED)),
                        Record(CatalogKey(2, u"a"), FileRecord(17, 0x81A4, 10000, {{20, 3}})),
                        Record(CatalogKey(2, u"b"), FileRecord(18, 0x81A4, 8000, {{30, 1}, {32, 1}}))}));
    for (size_t I = 30 * 4096; I < 33 * 4096; ++I)
        Volume.Data[I] = static_cast<uint8_t>(I / 3);
    Volume.Finish();
    const int32_t Number = AddDrive(Volume.Data);
    const auto Items = Analyse(Number);
    ASSERT_EQ(Items.size(), 2u);
    TBytes B(Volume.Data.begin() + 30 * 4096, Volume.Data.begin() + 31 * 4096);
    B.insert(B.end(), Volume.Data.begin() + 32 * 4096, Volume.Data.begin() + 32 * 4096 + (8000 - 4096));
    const TBytes A(Volume.Data.begin() + 20 * 4096, Volume.Data.begin() + 20 * 4096 + 10000);
    std::atomic<int32_t> Wrong{0};
    const auto Reader = [&](int64_t AFile, const TBytes& AExpected) {
        for (int I = 0; I < 300; ++I) {
            TBytes Data;
            TFile File = Files->List[AFile];
            General->GetFileData(Data, File, 0, 1 << 20, -1);
            Wrong += Data != AExpected;
        }
    };
    std::thread Preview(Reader, Items.at("b"), B);
    Reader(Items.at("a"), A);
    Preview.join();
    EXPECT_EQ(Wrong, 0);
}

// ---------------------------------------------------------------------------------------------
// The structure map
// ---------------------------------------------------------------------------------------------

TEST_F(THFSTest, StructureMapFollowsTheDiskLayout)
{
    const struct
    {
        int32_t BytesPerSector;
        std::vector<int64_t> Headers;
    } Cases[] = {{512, {2, 998}}, {4096, {0, 999}}, {2048, {0, 999}}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.BytesPerSector);
        TDriveInfo Drive;
        Drive.BytesPerSector = Case.BytesPerSector;
        Drive.SectorsCount = 1000;
        Drive.HFSInfo.BlockSize = 4096;
        Drive.HFSInfo.SystemFiles.Catalog = {{7, 4}};
        Drive.HFSInfo.SystemFiles.Extents = {{3, 1}};
        Drive.HFSInfo.SystemFiles.Allocation = {{1, 1}};
        Drive.HFSInfo.SystemFiles.Attributes = {{7, 2}};
        Drive.HFSInfo.Journal.Start = 5 * 4096;
        THFSStructure Structure;
        HFS->FillStructure(&Drive, Structure);
        EXPECT_EQ(Structure.VolumeHeaders, Case.Headers);
        std::vector<std::pair<int64_t, uint32_t>> Order;
        for (const THFSSystemFileOffset& Entry : Structure.SystemFiles)
            Order.emplace_back(Entry.ID, Entry.Block);
        EXPECT_EQ(Order, (std::vector<std::pair<int64_t, uint32_t>>{{6, 1}, {3, 3}, {17, 5}, {4, 7}, {8, 7}}));
    }
    // Without a journal and an attributes file: no entries 17 and 8.
    TDriveInfo Bare;
    Bare.BytesPerSector = 512;
    Bare.SectorsCount = 100;
    Bare.HFSInfo.BlockSize = 4096;
    Bare.HFSInfo.SystemFiles.Catalog = {{2, 1}};
    Bare.HFSInfo.SystemFiles.Extents = {{1, 1}};
    THFSStructure Structure;
    HFS->FillStructure(&Bare, Structure);
    ASSERT_EQ(Structure.SystemFiles.size(), 2u);
    EXPECT_EQ(Structure.SystemFiles[0].ID, 3);
    EXPECT_EQ(Structure.SystemFiles[1].ID, 4);
}

// ---------------------------------------------------------------------------------------------
// xorriso's volumes against sleuthkit
// ---------------------------------------------------------------------------------------------

TEST_F(THFSTest, VolumeInformationEqualsFsstat)
{
    for (const char* Name : {"hfs", "hfs512"}) {
        SCOPED_TRACE(Name);
        VELMORA_NEED_TOOL("fsstat");
        VELMORA_NEED_FIXTURE_IMAGE(Image, Name);
        const int32_t Number = MountFixture(Image);
        ASSERT_GE(Number, 0);
        const PDriveInfo D = Drive(Number);
        EXPECT_EQ(D->FileSystem, fsHFS);
        const std::string Stat = Tool("fsstat -f hfs '" + Image.string() + "'");
        std::smatch Match;
        ASSERT_TRUE(std::regex_search(Stat, Match, std::regex("Volume Name: (.*)\n")));
        EXPECT_EQ(D->VolumeName, Match[1].str());
        ASSERT_TRUE(std::regex_search(Stat, Match, std::regex("Number of files: (\\d+)")));
        EXPECT_EQ(D->HFSInfo.FilesCount, std::stoul(Match[1].str()));
        ASSERT_TRUE(std::regex_search(Stat, Match, std::regex("Number of folders: (\\d+)")));
        EXPECT_EQ(D->HFSInfo.FoldersCount, std::stoul(Match[1].str()));
        ASSERT_TRUE(std::regex_search(Stat, Match, std::regex("Allocation Block Size: (\\d+)")));
        const uint32_t BlockSize = std::stoul(Match[1].str());
        EXPECT_EQ(D->HFSInfo.BlockSize, BlockSize);
        ASSERT_TRUE(std::regex_search(Stat, Match, std::regex("Number of Free Blocks: (\\d+)")));
        EXPECT_EQ(D->aFreeSize, int64_t(std::stoul(Match[1].str())) * BlockSize);
        ASSERT_TRUE(std::regex_search(Stat, Match, std::regex("Block Range: \\d+ - (\\d+)")));
        EXPECT_EQ(D->HFSInfo.TotalBlocks, std::stoul(Match[1].str()) + 1);
        // The structure map: the two headers, then the special files by their first block.
        TFileSystemStructure Structure;
        General->FillStructure(D, Structure);
        ASSERT_TRUE(std::holds_alternative<THFSStructure>(Structure));
        const THFSStructure& Map = std::get<THFSStructure>(Structure);
        EXPECT_EQ(Map.VolumeHeaders, (std::vector<int64_t>{2, D->SectorsCount - 2}));
        for (size_t I = 1; I < Map.SystemFiles.size(); ++I)
            EXPECT_LE(Map.SystemFiles[I - 1].Block, Map.SystemFiles[I].Block);
    }
}

TEST_F(THFSTest, TheAlternateHeaderGivesTheSameListing)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hfs");
    int32_t Number = -1;
    const auto Listing = [&](const std::filesystem::path& APath) {
        Number = MountFixture(APath);
        EXPECT_GE(Number, 0);
        std::map<std::string, std::tuple<int64_t, int64_t, bool>> Result;
        if (Number < 0)
            return Result;
        for (const auto& [Path, File] : Analyse(Number)) {
            const TFileInfo& Info = Files->List[File].FileInfo;
            Result[Path] = {Info.FirstCluster, Info.aSize, Info.blnDeleted};
        }
        return Result;
    };
    const auto Intact = Listing(Image);
    EXPECT_EQ(Intact.size(), 12u) << "the tree's folders and files, its link among them";
    const std::filesystem::path Zeroed = Copy(Image);
    {
        std::fstream File(Zeroed, std::ios::in | std::ios::out | std::ios::binary);
        const std::string Zeros(512, '\0');
        File.seekp(1024);
        File.write(Zeros.data(), Zeros.size());
    }
    EXPECT_EQ(Listing(Zeroed), Intact);
    ASSERT_GE(Number, 0);
    EXPECT_TRUE(Drive(Number)->HFSInfo.IsVolumeHeaderCopy);
}

TEST_F(THFSTest, TwoKiBBlocksOnAFourKiBSectorDriveAreRefused)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hfs");
    const int32_t Number = MountFixture(Image);
    ASSERT_GE(Number, 0);
    PDriveInfo D = Drive(Number);
    ASSERT_TRUE(HFS->GetDriveInfo(D));
    D->BytesPerSector = 4096;
    D->SectorsCount /= 8;
    D->HFSInfo = THFSInfo{};
    EXPECT_FALSE(HFS->GetDriveInfo(D));
}

TEST_F(THFSTest, AFileInElevenExtentsReadsEqualToIcat)
{
    VELMORA_NEED_TOOL("icat");
    VELMORA_NEED_TOOL("istat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hfs-frag");
    const int32_t Number = MountFixture(Image);
    ASSERT_GE(Number, 0);
    const auto Items = Analyse(Number);
    ASSERT_TRUE(Items.count("big.bin"));
    const int64_t File = Items.at("big.bin");
    const TFileInfo& Info = Files->List[File].FileInfo;
    const std::string Icat = Tool("icat -f hfs '" + Image.string() + "' " + std::to_string(Info.FirstCluster));
    ASSERT_EQ(Icat.size(), 3000000u);
    const TBytes Data = FileData(File);
    ASSERT_EQ(Data.size(), Icat.size());
    EXPECT_TRUE(std::memcmp(Data.data(), Icat.data(), Icat.size()) == 0);

    // istat's block list ("9 8 11 10 ... 18-1472") in order, one fragment per run.
    const std::string Stat = Tool("istat -f hfs '" + Image.string() + "' " + std::to_string(Info.FirstCluster));
    const size_t Start = Stat.find("Data Fork Blocks:");
    ASSERT_NE(Start, std::string::npos);
    std::vector<std::pair<int64_t, int64_t>> Runs;
    std::istringstream Blocks(Stat.substr(Start + 17));
    for (std::string Word; Blocks >> Word && std::isdigit(static_cast<unsigned char>(Word[0]));) {
        const size_t Dash = Word.find('-');
        const int64_t First = std::stoll(Word.substr(0, Dash));
        const int64_t Last = Dash == std::string::npos ? First : std::stoll(Word.substr(Dash + 1));
        Runs.emplace_back(First, Last - First + 1);
    }
    ASSERT_EQ(Runs.size(), 11u);
    TFileFragments Fragments;
    bool Resident = false;
    General->GetFileFragments(Files->List[File], Fragments, Resident, -1);
    ASSERT_EQ(Fragments.size(), Runs.size());
    int64_t InFile = 0;
    for (size_t I = 0; I < Runs.size(); ++I) {
        SCOPED_TRACE(I);
        EXPECT_EQ(Fragments[I].FirstSectorInDrive, Runs[I].first * 4);
        EXPECT_EQ(Fragments[I].FirstSectorInFile, InFile);
        InFile += Fragments[I].SectorCount;
    }
    EXPECT_EQ(InFile, (3000000 + 511) / 512);
    EXPECT_EQ(Files->GetSizeOnDisk(Files->List[File]), 1465 * 2048);
}

// A file-data read that fails midway hands on no data: in big.bin's eleven extents the read's
// buffer grows to 1 MiB for the last one, after ten were read, and that allocation fails (as on a
// machine out of memory). The result was sized for the whole file at the start; its zeros are
// not the file's data.
TEST_F(THFSTest, AFileDataReadThatFailsMidwayHandsOnNoData)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hfs-frag");
    const int32_t Number = MountFixture(Image);
    ASSERT_GE(Number, 0);
    const auto Items = Analyse(Number);
    ASSERT_TRUE(Items.count("big.bin"));
    const int64_t File = Items.at("big.bin");
    ASSERT_EQ(Files->List[static_cast<size_t>(File)].FileInfo.aSize, 3000000);
    TBytes Data(16, 0xEE);
    {
        // The first allocation of 1 MiB or more is the result's own.
        const largest_allocation::TRefusal Refusal(size_t(1) << 20, 1);
        ResetReads();
        General->GetFileData(Data, Files->List[static_cast<size_t>(File)], 0, 3000000, -1);
        EXPECT_GT(largest_allocation::TRefusal::Count(), 0) << "the read did not fail";
        EXPECT_GE(FReads.Requests, 10) << "the failure came before the first extents were read";
    }
    EXPECT_TRUE(Data.empty()) << Data.size() << " bytes handed on";
    General->GetFileData(Data, Files->List[static_cast<size_t>(File)], 0, 3000000, -1);
    EXPECT_EQ(Data.size(), 3000000u) << "without the failure the read is whole";
}

TEST_F(THFSTest, ADroppedLeafRecordIsListedOnceDeleted)
{
    const struct
    {
        const char* Image;
        bool FromJournal;
    } Cases[] = {{"hfs-drop", false}, {"hfs-journal", false}, {"hfs-journal-wipe", true}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Image);
        VELMORA_NEED_FIXTURE_IMAGE(Image, Case.Image);
        const int32_t Number = MountFixture(Image);
        ASSERT_GE(Number, 0);
        const auto Items = Analyse(Number);
        EXPECT_EQ(Drive(Number)->Analysed, aiFull);
        EXPECT_EQ(Items.size(), 401u);
        int32_t Deleted = 0;
        for (const auto& [Path, File] : Items)
            Deleted += Files->List[File].FileInfo.blnDeleted;
        EXPECT_EQ(Deleted, 1);
        ASSERT_TRUE(Items.count("d/f0012.dat"));
        const TFileInfo& Info = Files->List[Items.at("d/f0012.dat")].FileInfo;
        EXPECT_TRUE(Info.blnDeleted);
        EXPECT_EQ(Info.aSize, 445);
        EXPECT_EQ(Info.JournalPosition > 0, Case.FromJournal);
        EXPECT_EQ(Info.FirstClusters.empty(), Case.FromJournal);
        EXPECT_EQ(FileData(Items.at("d/f0012.dat")), TBytes(445, 'A' + 12));
    }
}

TEST_F(THFSTest, GetFilesListsWhatTheAnalysisLists)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hfs");
    const int32_t Number = MountFixture(Image);
    ASSERT_GE(Number, 0);
    const auto Items = Analyse(Number);
    std::set<std::pair<int64_t, std::string>> Analysed;
    std::set<std::pair<int64_t, std::string>> Root;
    for (const auto& [Path, File] : Items) {
        const TFile& Entry = Files->List[File];
        Analysed.insert({Entry.FileInfo.FirstCluster, Entry.FileInfo.strName});
        if (Entry.ParentCluster == cRootCluster)
            Root.insert({Entry.FileInfo.FirstCluster, Entry.FileInfo.strName});
    }
    for (const bool RootOnly : {false, true}) {
        SCOPED_TRACE(RootOnly);
        TFileArray Result;
        int32_t Calls = 0;
        General->GetFiles(Drive(Number), Result, RootOnly, [&](PDriveInfo, const TFileArray& AFiles, bool&) {
            Calls += static_cast<int32_t>(AFiles.size());
        });
        std::set<std::pair<int64_t, std::string>> Listed;
        for (const TFile& Entry : Result) {
            Listed.insert({Entry.FileInfo.FirstCluster, Entry.FileInfo.strName});
            EXPECT_EQ(Entry.FileInfo.aDriveNumber, -1);
        }
        EXPECT_EQ(Listed, RootOnly ? Root : Analysed);
        EXPECT_EQ(Calls, static_cast<int32_t>(Result.size()));
    }
    // A callback that asks to stop ends the listing after the catalog's items.
    TFileArray Result;
    General->GetFiles(Drive(Number), Result, false,
                      [](PDriveInfo, const TFileArray&, bool& CanBreak) { CanBreak = true; });
    EXPECT_EQ(Result.size(), Analysed.size());
}

TEST_F(THFSTest, DamagedVolumesGiveNeutralResults)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hfs-journal");
    // Offsets in the volume: the header at 1024, the catalog in block 1 onwards (2 KiB blocks,
    // 4 KiB nodes: the root index node is node 1 at byte 2048 + 4096), the journal's header at
    // the offset its info block names.
    const auto ReadBE = [](const std::vector<char>& AData, size_t AOffset, int ACount) {
        uint64_t Value = 0;
        for (int I = 0; I < ACount; ++I)
            Value = (Value << 8) | static_cast<uint8_t>(AData[AOffset + I]);
        return Value;
    };
    const auto PatchBE = [](std::vector<char>& AData, size_t AOffset, uint64_t AValue, int ACount) {
        for (int I = ACount - 1; I >= 0; --I, AValue >>= 8)
            AData[AOffset + I] = static_cast<char>(AValue);
    };
    const struct
    {
        const char* Name;
        std::function<void(std::vector<char>&)> Patch;
    } Cases[] = {
        {"block size 0x80000000", [&](std::vector<char>& A) { PatchBE(A, 1024 + 40, 0x80000000u, 4); }},
        {"node size 0",
         [&](std::vector<char>& A) {
             const size_t Catalog = ReadBE(A, 1024 + 272 + 16, 4) * 2048;
             PatchBE(A, Catalog + 14 + 18, 0, 2);
         }},
        {"an index node pointing at itself",
         [&](std::vector<char>& A) {
             const size_t Catalog = ReadBE(A, 1024 + 272 + 16, 4) * 2048;
             const size_t Root = Catalog + ReadBE(A, Catalog + 14 + 2, 4) * 4096;
             const size_t Key = ReadBE(A, Root + 14, 2);
             PatchBE(A, Root + 14 + 2 + Key, ReadBE(A, Catalog + 14 + 2, 4), 4);
         }},
        {"a catalog extent past the volume", [&](std::vector<char>& A) { PatchBE(A, 1024 + 272 + 16, 0x7FFFFFF0, 4); }},
        {"a journal size of 2^62",
         [&](std::vector<char>& A) {
             const size_t Info = ReadBE(A, 1024 + 12, 4) * 2048;
             const size_t Journal = ReadBE(A, Info + 36, 8);
             for (int I = 0; I < 8; ++I)
                 A[Journal + 24 + I] = I == 7 ? char(0x40) : char(0);
         }},
    };
    std::ifstream In(Image, std::ios::binary);
    const std::vector<char> Original((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::vector<char> Data = Original;
        Case.Patch(Data);
        ResetReads();
        const int32_t Number = AddDrive(TBytes(Data.begin(), Data.end()));
        const auto Items = Analyse(Number);
        for (const auto& [Path, File] : Items)
            FileData(File);
        EXPECT_LE(FReads.Bytes, 8 * int64_t(Data.size()));
        EXPECT_NE(Drive(Number)->Analysed, aiNone);
    }
}

// ---------------------------------------------------------------------------------------------
// Partition search
// ---------------------------------------------------------------------------------------------

namespace {

TBytes ReadFileBytes(const std::filesystem::path& APath)
{
    std::ifstream In(APath, std::ios::binary);
    return TBytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

// The search's state for a scan of drive ANumber.
void BeginSearch(int32_t ANumber)
{
    Drives->PartRecClearInfo(ANumber);
    HFS->PartRecDoBeforeAnalyse();
}

// The drive's sectors [AFirst, AFirst + ACount) given to the block hook in blocks of 256 sectors
// counted from sector 0, as the search reads them.
void ScanBlocks(int32_t ANumber, int64_t AFirst, int64_t ACount)
{
    const int64_t Sector = Drives->GetBytesPerSector(&Drives->List[static_cast<size_t>(ANumber)]);
    for (int64_t Block = AFirst / 256 * 256; Block < AFirst + ACount; Block += 256) {
        // Taken again for each block: a sub-drive found may grow the drive list.
        PDriveInfo Drive = &Drives->List[static_cast<size_t>(ANumber)];
        TBytes Buffer(static_cast<size_t>(256 * Sector), 0);
        const int64_t Count = std::min<int64_t>(256, Drive->SectorsCount - Block);
        if (Count <= 0)
            break;
        General->ReadSectors(Drive, Block, Count, Buffer.data(), true);
        HFS->PartRecAnalyseSectors(Buffer, ANumber, Block);
    }
}

// ScanBlocks with each call of the block hook watched: the largest allocation made in one (0:
// none made through operator new at all).
size_t ScanBlocksWatchingTheHook(int32_t ANumber, int64_t AFirst, int64_t ACount)
{
    const int64_t Sector = Drives->GetBytesPerSector(&Drives->List[static_cast<size_t>(ANumber)]);
    TBytes Buffer(static_cast<size_t>(256 * Sector), 0);
    size_t Result = 0;
    for (int64_t Block = AFirst / 256 * 256; Block < AFirst + ACount; Block += 256) {
        PDriveInfo Drive = &Drives->List[static_cast<size_t>(ANumber)];
        const int64_t Count = std::min<int64_t>(256, Drive->SectorsCount - Block);
        if (Count <= 0)
            break;
        std::fill(Buffer.begin(), Buffer.end(), uint8_t(0));
        General->ReadSectors(Drive, Block, Count, Buffer.data(), true);
        largest_allocation::TWatch Watch;
        HFS->PartRecAnalyseSectors(Buffer, ANumber, Block);
        Result = std::max(Result, largest_allocation::TWatch::Bytes());
    }
    return Result;
}

// A few sectors of the drive as a stand-in block of their own.
void ScanStandIn(int32_t ANumber, int64_t AFirst, int64_t ACount)
{
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ANumber)];
    TBytes Buffer(static_cast<size_t>(ACount * Drives->GetBytesPerSector(Drive)), 0);
    General->ReadSectors(Drive, AFirst, ACount, Buffer.data(), true);
    HFS->PartRecAnalyseSectors(Buffer, ANumber, AFirst);
}

std::vector<int32_t> HFSSubDrives(int32_t ANumber)
{
    std::vector<int32_t> Result;
    for (const int32_t Sub : Drives->List[static_cast<size_t>(ANumber)].SubDrives) {
        if (!Drives->IsWrongNumber(Sub) && Drives->List[static_cast<size_t>(Sub)].FileSystem == fsHFS)
            Result.push_back(Sub);
    }
    return Result;
}

std::pair<size_t, size_t> ExistingAndDeleted(int32_t ADriveNumber)
{
    std::pair<size_t, size_t> Result{0, 0};
    for (const TFile& File : Files->List) {
        if (File.FileInfo.aDriveNumber != ADriveNumber || File.ParentCluster == cPseudoEntryParent ||
            File.FileInfo.strName.empty())
            continue;
        ++(File.FileInfo.blnDeleted ? Result.second : Result.first);
    }
    return Result;
}

} // namespace

TEST_F(THFSTest, JournalInfoBlocksAreTakenOnlyWithFlagOneAndAZeroDeviceSignature)
{
    const struct
    {
        const char* Name;
        uint32_t Flags;
        int SignatureByte;
        uint64_t Offset;
        size_t Stored;
    } Cases[] = {
        {"the journal in the volume", 1, -1, 1048576, 1},
        {"the journal on another device (flags 3)", 3, -1, 1048576, 0},
        {"a device signature that is not zero", 1, 17, 1048576, 0},
        {"an offset of no whole sectors", 1, -1, 1048576 + 100, 0},
        {"no offset", 1, -1, 0, 0},
    };
    const int32_t Number = AddDrive(TBytes(64 * 512, 0));
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        BeginSearch(Number);
        TBytes Block(256 * 512, 0);
        const size_t At = 7 * 512;
        PutBE(Block, At, Case.Flags, 4);
        if (Case.SignatureByte >= 0)
            Block[At + 4 + size_t(Case.SignatureByte)] = 0x5A;
        PutBE(Block, At + 36, Case.Offset, 8);
        PutBE(Block, At + 44, 1048576, 8);
        HFS->PartRecAnalyseSectors(Block, Number, 1000);
        ASSERT_EQ(HFS->PartRec().JournalInfos.size(), Case.Stored);
        if (Case.Stored != 0) {
            EXPECT_EQ(HFS->PartRec().JournalInfos[0].Sector, 1007);
        }
    }
}

TEST_F(THFSTest, AStrayNodeInAVolumesJournalGoesToThatVolumeAlone)
{
    // Two journalled volumes, the small one lying in free blocks of the larger (a disk image kept
    // on it), each found through its three journal pieces; then a stray leaf of one file.
    TVolumeImage Outer = JournalledVolume(256, 3703129690u);
    const TVolumeImage Inner = JournalledVolume(64, 3703129999u);
    constexpr uint32_t cInnerBlock = 100;
    Outer.Put(cInnerBlock, Inner.Data);
    const int64_t OuterStart = 128;
    const int64_t InnerStart = OuterStart + cInnerBlock * 8;
    const int64_t OuterEnd = OuterStart + int64_t(Outer.Data.size()) / 512;
    const int64_t InnerEnd = InnerStart + int64_t(Inner.Data.size()) / 512;
    const TBytes Stray =
        Node(4096, 0xFF, 1, {Record(CatalogKey(16, u"stray.txt"), FileRecord(50, 0x81A4, 10, {{40, 1}}))});
    const struct
    {
        const char* Name;
        int64_t Sector;
        bool InOuter;
        bool InInner;
    } Cases[] = {
        {"in the inner volume's journal", InnerStart + 32 * 8, false, true},
        {"in the outer volume's journal", OuterStart + 32 * 8, true, false},
        {"in the inner volume past its journal", InnerStart + 40 * 8, true, true},
        {"in the outer volume past both journals", OuterStart + 60 * 8, true, false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Disk(size_t(OuterStart) * 512, 0);
        Append(Disk, Outer.Data);
        Disk.resize(Disk.size() + 65536);
        std::memcpy(Disk.data() + Case.Sector * 512, Stray.data(), Stray.size());
        const int32_t Number = AddDrive(Disk);
        BeginSearch(Number);
        for (const auto& [Start, End] : {std::pair{OuterStart, OuterEnd}, std::pair{InnerStart, InnerEnd}}) {
            ScanStandIn(Number, Start + 30 * 8, 1);
            ScanStandIn(Number, Start + 31 * 8, 1);
            ScanStandIn(Number, End - 4, 3);
        }
        const std::vector<int32_t> Volumes = HFSSubDrives(Number);
        ASSERT_EQ(Volumes.size(), 2u);
        ASSERT_EQ(Drive(Volumes[0])->FirstSector, OuterStart);
        ASSERT_EQ(Drive(Volumes[1])->FirstSector, InnerStart);
        ScanStandIn(Number, Case.Sector, 8);
        HFS->PartRecDoAfterAnalyse(Number);
        ASSERT_EQ(HFSSubDrives(Number).size(), 2u);
        for (const auto& [Volume, Holds] : {std::pair{Volumes[0], Case.InOuter}, std::pair{Volumes[1], Case.InInner}}) {
            SCOPED_TRACE(testing::Message() << "the volume at " << Drive(Volume)->FirstSector);
            const auto Items = Paths(Volume);
            EXPECT_EQ(Items.count("docs/a.txt"), 1u);
            ASSERT_EQ(Items.count("docs/stray.txt"), Holds ? 1u : 0u);
            EXPECT_EQ(ExistingAndDeleted(Volume), (std::pair<size_t, size_t>{2, Holds ? 1 : 0}));
            if (Holds) {
                const TFileInfo& Found = Files->List[static_cast<size_t>(Items.at("docs/stray.txt"))].FileInfo;
                EXPECT_TRUE(Found.blnDeleted);
                // The node counted from the volume's start: the file's extents are read from it.
                EXPECT_EQ(Found.JournalPosition, Case.Sector - Drive(Volume)->FirstSector);
            }
        }
    }
}

TEST_F(THFSTest, TheThreeJournalPiecesMakeOneVolumeInEveryScanOrder)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hfs-search-journal");
    const int32_t Number = AddDrive(ReadFileBytes(Image));
    // The journal info block, the journal header and the alternate volume header (at +1024).
    std::vector<std::pair<int64_t, int64_t>> Pieces = {{5360, 1}, {5364, 1}, {7412, 3}};
    std::sort(Pieces.begin(), Pieces.end());
    int Orders = 0;
    do {
        SCOPED_TRACE(testing::Message() << "order " << Pieces[0].first << " " << Pieces[1].first << " "
                                        << Pieces[2].first);
        for (const int32_t Sub : HFSSubDrives(Number))
            Drives->Delete(Sub);
        BeginSearch(Number);
        for (const auto& [First, Count] : Pieces)
            ScanStandIn(Number, First, Count);
        const std::vector<int32_t> Volumes = HFSSubDrives(Number);
        ASSERT_EQ(Volumes.size(), 1u);
        EXPECT_EQ(Drive(Volumes[0])->FirstSector, 2048);
        EXPECT_EQ(Drive(Volumes[0])->SectorsCount, 5368);
        EXPECT_EQ(ExistingAndDeleted(Volumes[0]).first, 405u);
        EXPECT_TRUE(HFS->PartRec().JournalInfos.empty());
        EXPECT_TRUE(HFS->PartRec().JournalHeaders.empty());
        ++Orders;
    } while (std::next_permutation(Pieces.begin(), Pieces.end()));
    EXPECT_EQ(Orders, 6);
}

TEST_F(THFSTest, AFoundVolumeThatHoldsEveryStrayNodeGivesItsStartSizeAndStructures)
{
    // The intact disk seen by the block hook alone: its header is a found volume, its leaves
    // stray nodes, and the volume built at the end is that volume, its catalog listed.
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hfs-search-intact");
    const int32_t Number = AddDrive(ReadFileBytes(Image));
    BeginSearch(Number);
    ScanBlocks(Number, 0, Drive(Number)->SectorsCount);
    // The main header and the alternate one.
    ASSERT_EQ(HFS->PartRec().FoundVolumes.size(), 2u);
    EXPECT_EQ(HFS->PartRec().FoundVolumes[0].FirstSector, 2048);
    EXPECT_EQ(HFS->PartRec().Nodes.size(), 33u);
    HFS->PartRecDoAfterAnalyse(Number);
    const std::vector<int32_t> Volumes = HFSSubDrives(Number);
    ASSERT_EQ(Volumes.size(), 1u);
    EXPECT_EQ(Drive(Volumes[0])->FirstSector, 2048);
    EXPECT_EQ(Drive(Volumes[0])->SectorsCount, 3312);
    EXPECT_EQ(Drive(Volumes[0])->HFSInfo.BlockSize, 2048u);
    // The live catalog's leaves add no deleted copies.
    EXPECT_EQ(ExistingAndDeleted(Volumes[0]), (std::pair<size_t, size_t>{405, 0}));
    EXPECT_TRUE(HFS->PartRec().Nodes.empty());
}

TEST_F(THFSTest, ACancelledSearchStillBuildsTheVolumeOfItsStrayNodesAndStaysCancelled)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hfs-search-noheaders");
    const int32_t Number = AddDrive(ReadFileBytes(Image));
    BeginSearch(Number);
    ScanBlocks(Number, 0, Drive(Number)->SectorsCount);
    // Every leaf, also the one across the edge of the blocks at 2304 (disk sectors 2300-2307).
    EXPECT_EQ(HFS->PartRec().Nodes.size(), 33u);
    bool AcrossTheEdge = false;
    for (const THFS::TPartRecNode& Node : HFS->PartRec().Nodes)
        AcrossTheEdge = AcrossTheEdge || (Node.Sector == 2300 && Node.ThreadRecords.size() > 100);
    EXPECT_TRUE(AcrossTheEdge);
    ContinueAnalyse = false;
    HFS->PartRecDoAfterAnalyse(Number);
    EXPECT_FALSE(ContinueAnalyse);
    ContinueAnalyse = true;
    const std::vector<int32_t> Volumes = HFSSubDrives(Number);
    ASSERT_EQ(Volumes.size(), 1u);
    const PDriveInfo Volume = Drive(Volumes[0]);
    EXPECT_EQ(Volume->HFSInfo.BlockSize, 4096u);
    EXPECT_EQ(Volume->VolumeName, "ISOIMAGE");
    EXPECT_EQ(ExistingAndDeleted(Volumes[0]), (std::pair<size_t, size_t>{0, 405}));
    const auto Items = Paths(Volumes[0]);
    EXPECT_TRUE(Items.count("docs/hello.txt"));
    EXPECT_TRUE(Items.count("many/d/f0399.dat"));
}

TEST_F(THFSTest, AStrayRecordTakesAThreadNameOnlyWhenTheThreadsNameExtendsIt)
{
    // Two leaf nodes on a bare drive: a folder and two files, then their threads elsewhere.
    TBytes Disk(64 * 512, 0);
    const TBytes Records = Node(4096, 0xFF, 1,
                                {Record(CatalogKey(2, u"docs"), FolderRecord(16, 0x41ED)),
                                 Record(CatalogKey(16, u"ab"), FileRecord(40, 0x81A4, 10, {})),
                                 Record(CatalogKey(16, u"cd"), FileRecord(41, 0x81A4, 10, {}))});
    const TBytes Threads = Node(4096, 0xFF, 1,
                                {Record(CatalogKey(40, u""), ThreadRecord(false, 16, u"abc")),
                                 Record(CatalogKey(41, u""), ThreadRecord(false, 16, u"xyz"))});
    std::memcpy(Disk.data() + 8 * 512, Records.data(), Records.size());
    std::memcpy(Disk.data() + 40 * 512, Threads.data(), Threads.size());
    const int32_t Number = AddDrive(Disk);
    BeginSearch(Number);
    ScanBlocks(Number, 0, 64);
    ASSERT_EQ(HFS->PartRec().Nodes.size(), 2u);
    HFS->PartRecDoAfterAnalyse(Number);
    const std::vector<int32_t> Volumes = HFSSubDrives(Number);
    ASSERT_EQ(Volumes.size(), 1u);
    const auto Items = Paths(Volumes[0]);
    EXPECT_TRUE(Items.count("docs/abc"));
    EXPECT_FALSE(Items.count("docs/ab"));
    // "xyz" does not extend "cd": the file keeps its name, the thread is an item of its own.
    EXPECT_TRUE(Items.count("docs/cd"));
    EXPECT_TRUE(Items.count("docs/xyz"));
}

TEST_F(THFSTest, GarbageGivesTheSearchNothingToBuild)
{
    // Each disk is scanned and built with no sub-drive, no kept node or volume, and no allocation
    // above a few MiB; the block hook refuses the sectors that pass its first tests without any
    // allocation at all. Each case counts those sectors in the bytes it writes.
    uint64_t State = 48;
    const struct
    {
        const char* Name;
        int64_t Sectors;
        std::function<void(uint8_t*, int64_t)> Fill;
        int64_t HeaderHits;
        int64_t LeafHits;
    } Cases[] = {
        {"leaf descriptors with 0xFFFF records", 16384,
         [](uint8_t* ASector, int64_t) {
             ASector[8] = 0xFF;
             ASector[9] = 1;
             ASector[10] = 0xFF;
             ASector[11] = 0xFF;
         },
         0, 16384},
        // The header lies 1024 bytes (two sectors) past its volume's start.
        {"a volume header of 2^31-byte blocks every 1,000 sectors", 16384,
         [](uint8_t* ASector, int64_t ANumber) {
             if (ANumber % 1000 != 2)
                 return;
             ASector[0] = 'H';
             ASector[1] = '+';
             ASector[40] = 0x80;
             ASector[44 + 2] = 0x03;
             ASector[44 + 3] = 0xE8;
         },
         17, 0},
        // Of the 2^21 sectors, about one in 32,768 holds "H+" or "HX" where a volume header's
        // signature lies, and one in 65,536 a leaf's descriptor bytes.
        {"1 GiB of random bytes", int64_t(1) << 21,
         [&State](uint8_t* ASector, int64_t) {
             for (int I = 0; I < 512; I += 8) {
                 State ^= State << 13;
                 State ^= State >> 7;
                 State ^= State << 17;
                 std::memcpy(ASector + I, &State, 8);
             }
         },
         55, 19},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The sectors written that pass the block hook's first tests for a volume header ("H+"
        // or "HX" at +1024, the sector two before) and for a leaf (0xFF, 1 and a record count
        // other than 0 at +8).
        int64_t HeaderHits = 0;
        int64_t LeafHits = 0;
        const int32_t Number = AddGeneratedDrive(Case.Sectors, [&](uint8_t* ASector, int64_t ANumber) {
            Case.Fill(ASector, ANumber);
            HeaderHits += ANumber >= 2 && ASector[0] == 'H' && (ASector[1] == '+' || ASector[1] == 'X');
            LeafHits += ASector[8] == 0xFF && ASector[9] == 1 && (ASector[10] | ASector[11]) != 0;
        });
        EXPECT_EQ(HeaderHits, Case.HeaderHits);
        EXPECT_EQ(LeafHits, Case.LeafHits);
        size_t Largest = 0;
        {
            largest_allocation::TWatch Watch;
            BeginSearch(Number);
            Largest = largest_allocation::TWatch::Bytes();
        }
        const size_t InTheHook = ScanBlocksWatchingTheHook(Number, 0, Case.Sectors);
        EXPECT_EQ(InTheHook, 0u);
        EXPECT_TRUE(HFS->PartRec().Nodes.empty());
        EXPECT_TRUE(HFS->PartRec().FoundVolumes.empty());
        {
            largest_allocation::TWatch Watch;
            HFS->PartRecDoAfterAnalyse(Number);
            Largest = std::max({Largest, InTheHook, largest_allocation::TWatch::Bytes()});
        }
        EXPECT_TRUE(HFSSubDrives(Number).empty());
        EXPECT_LT(Largest, size_t(4) << 20);
    }
}

TEST_F(THFSTest, TheDriveListFindsAVolumeByItsAlternateHeaderOnEverySectorSize)
{
    // The volume found through the journal (2 KiB blocks), and the small 4 KiB-block volume that
    // a drive of 4096-byte sectors can hold; each with its main header zeroed.
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hfs-search-journal");
    const struct
    {
        TBytes Volume;
        int32_t Sector;
        size_t Items;
    } Cases[] = {
        {ReadFileBytes(Image.string() + ".volume"), 512, 405},
        {SmallVolume().Data, 512, 2},
        {SmallVolume().Data, 4096, 2},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(testing::Message() << Case.Volume.size() << " bytes on " << Case.Sector << "-byte sectors");
        TBytes Volume = Case.Volume;
        ASSERT_GT(Volume.size(), 4096u);
        std::fill(Volume.begin() + 1024, Volume.begin() + 1536, uint8_t(0));
        const int32_t Number = AddDrive(Volume, Case.Sector);
        Drive(Number)->FileSystem = fsUnknown;
        Drives->GetInfo(Drive(Number), true, false);
        EXPECT_EQ(Drive(Number)->FileSystem, fsHFS);
        Analyse(Number);
        EXPECT_TRUE(Drive(Number)->HFSInfo.IsVolumeHeaderCopy);
        EXPECT_EQ(ExistingAndDeleted(Number).first, Case.Items);
    }
}

TEST_F(THFSTest, AJournalPlacesItsVolumeInTheSectorsOfTheSearchedDrive)
{
    // The small volume with a journal (info block at block 30, its header at block 31), 64 KiB
    // into a drive, its main header zeroed: the info block, the journal header and the alternate
    // header, which on 4096-byte sectors begins 3072 bytes into the volume's last sector.
    TVolumeImage Volume = JournalledVolume(64, 3703129690u);
    std::fill(Volume.Data.begin() + 1024, Volume.Data.begin() + 1536, uint8_t(0));
    TBytes Disk(65536, 0);
    Append(Disk, Volume.Data);
    Disk.resize(Disk.size() + 65536);
    for (const int64_t Sector : {512, 4096}) {
        SCOPED_TRACE(testing::Message() << Sector << "-byte sectors");
        const int32_t Number = AddDrive(Disk, static_cast<int32_t>(Sector));
        const int64_t Start = 65536 / Sector;
        const int64_t End = Start + int64_t(Volume.Data.size()) / Sector;
        BeginSearch(Number);
        ScanStandIn(Number, Start + 30 * 4096 / Sector, 1);
        ScanStandIn(Number, Start + 31 * 4096 / Sector, 1);
        EXPECT_EQ(HFS->PartRec().JournalInfos.size(), 1u);
        EXPECT_EQ(HFS->PartRec().JournalHeaders.size(), 1u);
        ScanStandIn(Number, End - (Sector == 512 ? 4 : 1), Sector == 512 ? 3 : 1);
        const std::vector<int32_t> Volumes = HFSSubDrives(Number);
        ASSERT_EQ(Volumes.size(), 1u);
        EXPECT_EQ(Drive(Volumes[0])->FirstSector, Start);
        EXPECT_EQ(Drive(Volumes[0])->SectorsCount, End - Start);
        EXPECT_EQ(Drive(Volumes[0])->HFSInfo.Journal.Start, 31 * 4096);
        EXPECT_EQ(Paths(Volumes[0]).count("docs/a.txt"), 1u);
    }
}

TEST_F(THFSTest, CopiesOfOneLeafPastAFewAreNotKept)
{
    // 100,000 copies of one leaf node: a handful is kept, the volume built for them lists the
    // leaf's items once, and no allocation goes above a few MiB.
    const TBytes Leaf = Node(4096, 0xFF, 1,
                             {Record(CatalogKey(2, u"docs"), FolderRecord(16, 0x41ED)),
                              Record(CatalogKey(16, u"a.txt"), FileRecord(17, 0x81A4, 10, {}))});
    const int64_t Sectors = 100000 * int64_t(Leaf.size()) / 512;
    const int32_t Number = AddGeneratedDrive(Sectors, [&Leaf](uint8_t* ASector, int64_t ANumber) {
        std::memcpy(ASector, Leaf.data() + ANumber % 8 * 512, 512);
    });
    std::optional<largest_allocation::TWatch> Watch(std::in_place);
    BeginSearch(Number);
    ScanBlocks(Number, 0, Sectors);
    EXPECT_LE(HFS->PartRec().Nodes.size(), 8u);
    HFS->PartRecDoAfterAnalyse(Number);
    Watch.reset();
    EXPECT_LT(largest_allocation::TWatch::Bytes(), size_t(4) << 20);
    const std::vector<int32_t> Volumes = HFSSubDrives(Number);
    ASSERT_EQ(Volumes.size(), 1u);
    EXPECT_EQ(ExistingAndDeleted(Volumes[0]), (std::pair<size_t, size_t>{0, 2}));
    EXPECT_TRUE(Paths(Volumes[0]).count("docs/a.txt"));
}

TEST_F(THFSTest, ManyVersionsOfOneRecordAndItsThreadCostWorkInProportionToTheirNumber)
{
    // 2,000 versions of a leaf holding one file record (and a record of its own, so that no two
    // are copies), and 2,000 versions of a leaf holding the file's thread: the first version of
    // the file named takes every thread of its key, and the others find none left to walk.
    constexpr int64_t cVersions = 2000;
    const auto FileLeaf = [](int64_t AVersion) {
        return Node(4096, 0xFF, 1,
                    {Record(CatalogKey(16, u"a.txt"), FileRecord(17, 0x81A4, 10, {})),
                     Record(CatalogKey(16, u"v"), FolderRecord(uint32_t(1000 + AVersion), 0x41ED))});
    };
    const auto ThreadLeaf = [](int64_t AVersion) {
        return Node(4096, 0xFF, 1,
                    {Record(CatalogKey(17, u""), ThreadRecord(false, 16, u"a.txt")),
                     Record(CatalogKey(uint32_t(5000 + AVersion), u""), ThreadRecord(true, 2, u"t"))});
    };
    constexpr int64_t cLeafSectors = 4096 / 512;
    const int64_t Sectors = 2 * cVersions * cLeafSectors;
    TBytes Leaf;
    int64_t Made = -1;
    const int32_t Number = AddGeneratedDrive(Sectors, [&](uint8_t* ASector, int64_t ANumber) {
        const int64_t Version = ANumber / cLeafSectors;
        if (Version != Made) {
            Leaf = Version < cVersions ? FileLeaf(Version) : ThreadLeaf(Version - cVersions);
            Made = Version;
        }
        std::memcpy(ASector, Leaf.data() + ANumber % cLeafSectors * 512, 512);
    });
    BeginSearch(Number);
    ScanBlocks(Number, 0, Sectors);
    EXPECT_EQ(HFS->PartRec().Nodes.size(), size_t(2 * cVersions));
    HFS->PartRecDoAfterAnalyse(Number);
    // Walking every thread left for every version would be 2,000 x 2,000 steps.
    EXPECT_LE(HFS->PartRecThreadSteps(), uint64_t(4 * cVersions));
    const std::vector<int32_t> Volumes = HFSSubDrives(Number);
    ASSERT_EQ(Volumes.size(), 1u);
    EXPECT_TRUE(Paths(Volumes[0]).count("a.txt"));
}

TEST_F(THFSTest, AHeaderPastTheEndOfItsVolumesBlockIsFoundInTheNextBlockOrReadOn)
{
    // The journalled volume starting on one of a block's last sectors, so that its header (at
    // +1024) lies in the next block: met there when the scan goes on to it, read on from the
    // drive when it does not (a gap, or the scan's end). Its journal pieces, given first, make a
    // sub-drive of it once the header is met.
    const TVolumeImage Volume = JournalledVolume(64, 3703129690u);
    const struct
    {
        const char* Name;
        int64_t Start;
        bool NextBlock;
    } Cases[] = {
        {"a header inside the block", 256 + 253, true},
        {"on the block's last sector but one, the next block scanned", 256 + 254, true},
        {"on the block's last sector, the next block scanned", 256 + 255, true},
        {"on the block's last sector but one, read on at the scan's end", 256 + 254, false},
        {"on the block's last sector, read on at the scan's end", 256 + 255, false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Disk(static_cast<size_t>(Case.Start * 512), 0);
        Append(Disk, Volume.Data);
        Disk.resize(Disk.size() + 256 * 512);
        const int32_t Number = AddDrive(Disk);
        BeginSearch(Number);
        ScanStandIn(Number, Case.Start + 30 * 8, 1);
        ScanStandIn(Number, Case.Start + 31 * 8, 1);
        ScanBlocks(Number, 256, Case.NextBlock ? 512 : 256);
        HFS->PartRecDoAfterAnalyse(Number);
        const std::vector<int32_t> Volumes = HFSSubDrives(Number);
        ASSERT_EQ(Volumes.size(), 1u);
        EXPECT_EQ(Drive(Volumes[0])->FirstSector, Case.Start);
        EXPECT_EQ(Drive(Volumes[0])->SectorsCount, int64_t(Volume.Data.size()) / 512);
        EXPECT_EQ(Paths(Volumes[0]).count("docs/a.txt"), 1u);
    }
}

TEST_F(THFSTest, AHeaderCutShortByTheDrivesEndIsReadOnUpToIt)
{
    // A volume header on the drive's last sector, its volume starting two sectors before, on a
    // block's last sector but one: the read-on of the header asks for a sector past the drive's
    // end and still gives the header; so does the next block of a single sector.
    TVolumeImage Volume = SmallVolume();
    const int64_t Start = 256 + 254;
    for (const bool NextBlock : {false, true}) {
        SCOPED_TRACE(NextBlock ? "the one-sector block scanned" : "read on at a gap");
        TBytes Disk(static_cast<size_t>(Start * 512), 0);
        Disk.insert(Disk.end(), Volume.Data.begin(), Volume.Data.begin() + 1536);
        const int32_t Number = AddDrive(Disk);
        ASSERT_EQ(Drive(Number)->SectorsCount, Start + 3);
        BeginSearch(Number);
        ScanBlocks(Number, 256, NextBlock ? 257 : 256);
        EXPECT_TRUE(HFS->PartRec().FoundVolumes.empty() || NextBlock);
        // A block elsewhere: the scan did not go on to the header's block.
        ScanStandIn(Number, 0, 1);
        ASSERT_EQ(HFS->PartRec().FoundVolumes.size(), 1u);
        EXPECT_EQ(HFS->PartRec().FoundVolumes[0].FirstSector, Start);
        EXPECT_EQ(HFS->PartRec().FoundVolumes[0].HFSInfo.TotalBlocks, 64u);
    }
}

namespace {

// The journalled xorriso volume of the search disks (IMAGE.volume, both headers kept), and the
// sectors, from its start, of its journal info block and journal header (from its headers).
struct TXorrisoVolume
{
    TBytes Data;
    int64_t InfoSector = 0;
    int64_t JournalSector = 0;
    uint32_t BlockSize = 0;
};

uint64_t GetBE(const TBytes& AData, size_t AOffset, int ACount)
{
    uint64_t Result = 0;
    for (int I = 0; I < ACount; ++I)
        Result = Result << 8 | AData.at(AOffset + size_t(I));
    return Result;
}

TXorrisoVolume XorrisoVolume(const std::filesystem::path& AImage)
{
    TXorrisoVolume Result;
    Result.Data = ReadFileBytes(AImage.string() + ".volume");
    Result.BlockSize = static_cast<uint32_t>(GetBE(Result.Data, 1024 + 40, 4));
    const uint64_t Info = GetBE(Result.Data, 1024 + 12, 4) * Result.BlockSize;
    Result.InfoSector = static_cast<int64_t>(Info / 512);
    Result.JournalSector = static_cast<int64_t>(GetBE(Result.Data, size_t(Info) + 36, 8) / 512);
    return Result;
}

} // namespace

TEST_F(THFSTest, AnXorrisoVolumeStartingOnABlocksLastSectorsIsFoundByReadingOnIntoTheNextBlock)
{
    // The journalled xorriso volume starting on a block's last sectors, its alternate header
    // zeroed: only its main header (at +1024) can place it, and it lies in the next block. Met
    // there when the scan goes on to it, read on from the drive when the scan goes elsewhere or
    // ends. The journal pieces, given first, make a sub-drive of it once the header is met.
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hfs-search-journal");
    TXorrisoVolume Volume = XorrisoVolume(Image);
    ASSERT_EQ(Volume.BlockSize, 2048u);
    ASSERT_GT(Volume.InfoSector, 0);
    std::fill(Volume.Data.end() - 1024, Volume.Data.end() - 512, uint8_t(0));
    const int64_t Sectors = int64_t(Volume.Data.size()) / 512;
    enum TThen
    {
        NextBlock,
        Elsewhere,
        ScanEnd
    };
    const struct
    {
        int64_t Start;
        TThen Then;
    } Cases[] = {
        {512 + 253, NextBlock}, // the header inside the block
        {512 + 254, NextBlock}, {512 + 255, NextBlock}, {512 + 254, Elsewhere},
        {512 + 255, Elsewhere}, {512 + 254, ScanEnd},   {512 + 255, ScanEnd},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(testing::Message() << "start " << Case.Start << ", then "
                                        << (Case.Then == NextBlock   ? "the next block"
                                            : Case.Then == Elsewhere ? "a block elsewhere"
                                                                     : "the scan's end"));
        TBytes Disk(static_cast<size_t>(Case.Start * 512), 0);
        Append(Disk, Volume.Data);
        Disk.resize(Disk.size() + 256 * 512);
        const int32_t Number = AddDrive(Disk);
        BeginSearch(Number);
        ScanStandIn(Number, Case.Start + Volume.InfoSector, 1);
        ScanStandIn(Number, Case.Start + Volume.JournalSector, 1);
        ScanBlocks(Number, 512, 256);
        if (Case.Then == NextBlock)
            ScanBlocks(Number, 768, 256);
        if (Case.Then == Elsewhere)
            ScanStandIn(Number, 0, 1);
        if (Case.Then != ScanEnd) {
            EXPECT_EQ(HFSSubDrives(Number).size(), 1u);
        }
        HFS->PartRecDoAfterAnalyse(Number);
        const std::vector<int32_t> Volumes = HFSSubDrives(Number);
        ASSERT_EQ(Volumes.size(), 1u);
        EXPECT_EQ(Drive(Volumes[0])->FirstSector, Case.Start);
        EXPECT_EQ(Drive(Volumes[0])->SectorsCount, Sectors);
        EXPECT_EQ(Drive(Volumes[0])->HFSInfo.BlockSize, 2048u);
        EXPECT_EQ(ExistingAndDeleted(Volumes[0]).first, 405u);
        EXPECT_TRUE(Paths(Volumes[0]).count("docs/hello.txt"));
    }
}

TEST_F(THFSTest, AnXorrisoVolumeHeaderCutShortByTheDrivesEndIsReadOnUpToItAndNoFurther)
{
    // The xorriso volume's first three sectors at the end of a drive, the volume starting on a
    // block's last sector but one or last sector: the header, the drive's last sector, lies in
    // the next block, and reading it on asks for sectors past the drive's end. The header is
    // still found, met in the short next block or read on; a drive that ends just before the
    // header's sector gives nothing.
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hfs-search-journal");
    const TXorrisoVolume Volume = XorrisoVolume(Image);
    const uint32_t TotalBlocks = static_cast<uint32_t>(Volume.Data.size() / Volume.BlockSize);
    const struct
    {
        int64_t Start;
        int64_t Kept;
        bool NextBlock;
    } Cases[] = {
        {512 + 254, 3, true},  {512 + 255, 3, true}, {512 + 254, 3, false},
        {512 + 255, 3, false}, {512 + 254, 2, true}, {512 + 255, 2, false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(testing::Message() << "start " << Case.Start << ", " << Case.Kept << " sectors kept, "
                                        << (Case.NextBlock ? "the short block scanned" : "read on at a gap"));
        TBytes Disk(static_cast<size_t>(Case.Start * 512), 0);
        Disk.insert(Disk.end(), Volume.Data.begin(), Volume.Data.begin() + Case.Kept * 512);
        const int32_t Number = AddDrive(Disk);
        ASSERT_EQ(Drive(Number)->SectorsCount, Case.Start + Case.Kept);
        BeginSearch(Number);
        ScanBlocks(Number, 512, Case.NextBlock ? 512 : 256);
        // A block elsewhere: the headers still waiting are read on.
        ScanStandIn(Number, 0, 1);
        if (Case.Kept < 3) {
            EXPECT_TRUE(HFS->PartRec().FoundVolumes.empty());
            continue;
        }
        ASSERT_EQ(HFS->PartRec().FoundVolumes.size(), 1u);
        const TDriveInfo& Found = HFS->PartRec().FoundVolumes[0];
        EXPECT_EQ(Found.FirstSector, Case.Start);
        EXPECT_EQ(Found.HFSInfo.BlockSize, Volume.BlockSize);
        EXPECT_EQ(Found.HFSInfo.TotalBlocks, TotalBlocks);
        EXPECT_EQ(Found.HFSInfo.Journal.Info, uint32_t(Volume.InfoSector * 512 / Volume.BlockSize));
    }
}

TEST_F(THFSTest, AVolumeTheDriveListPlacedByItsAlternateHeaderIsNotAddedAgainByItsJournal)
{
    // The journal disk the other way round: the drive list's probe of the alternate header
    // places the volume first (its candidate made a sub-drive by the found-volume hook), then the
    // block hook meets the three journal pieces, in every order, which alone make the volume
    // (TheThreeJournalPiecesMakeOneVolumeInEveryScanOrder). The header's creation date
    // names the sub-drive held: one sub-drive, its items once.
    VELMORA_NEED_FIXTURE_IMAGE(Image, "hfs-search-journal");
    const int32_t Number = AddDrive(ReadFileBytes(Image));
    // The journal info block, the journal header and the alternate volume header (at +1024).
    std::vector<std::pair<int64_t, int64_t>> Pieces = {{5360, 1}, {5364, 1}, {7412, 3}};
    int Orders = 0;
    do {
        SCOPED_TRACE(testing::Message() << "order " << Pieces[0].first << " " << Pieces[1].first << " "
                                        << Pieces[2].first);
        for (const int32_t Sub : HFSSubDrives(Number))
            Drives->Delete(Sub);
        BeginSearch(Number);
        // The drive list's candidate: placed by the reader from the alternate header, and kept
        // as the drive list keeps those of 10 MiB or more (this volume is smaller).
        TBytes Probe(4 * 512, 0);
        General->ReadSectors(Drive(Number), 7412, 4, Probe.data(), true);
        TDriveInfo Candidate;
        Candidate.Drive = Drive(Number)->Drive;
        Candidate.DriveTypes = {dtMounted, dtVolume};
        Candidate.FileSystem = fsHFS;
        Candidate.DefaultSystem = fsHFS;
        Candidate.BytesPerSector = 512;
        Candidate.FirstSector = 7412;
        ASSERT_TRUE(HFS->PartRecReadCandidate(Candidate, Probe, 0));
        EXPECT_EQ(Candidate.FirstSector, 2048);
        EXPECT_TRUE(Candidate.HFSInfo.IsVolumeHeaderCopy);
        Drives->PartRecInfo.FoundDrives.push_back(Candidate);
        HFS->PartRecAnalyseForNewDrive(Number, 7412);
        ASSERT_EQ(HFSSubDrives(Number).size(), 1u);
        for (const auto& [First, Count] : Pieces)
            ScanStandIn(Number, First, Count);
        HFS->PartRecDoAfterAnalyse(Number);
        const std::vector<int32_t> Volumes = HFSSubDrives(Number);
        ASSERT_EQ(Volumes.size(), 1u);
        EXPECT_EQ(Drive(Volumes[0])->FirstSector, 2048);
        EXPECT_EQ(Drive(Volumes[0])->SectorsCount, 5368);
        EXPECT_EQ(ExistingAndDeleted(Volumes[0]), (std::pair<size_t, size_t>{405, 0}));
        ++Orders;
    } while (std::next_permutation(Pieces.begin(), Pieces.end()));
    EXPECT_EQ(Orders, 6);
}
