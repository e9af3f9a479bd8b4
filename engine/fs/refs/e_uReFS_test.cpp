// Tests of the ReFS reader: page, node and row parsers on hand-made bytes, damaged trees and
// headers on small hand-made volumes, and the volumes of tests/fixtures/refs/build-refs.py
// (nothing on Linux makes or reads ReFS) against the facts its manifest records.
#include "e_uReFS.h"

#include "MountedVolumes.h"
#include "TestSupport.h"

#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

// Checks the reader at three depths: its page, node and row parsers on byte buffers, its tree
// walks on sparse images with hand-placed pages, and its mounting, fallbacks and listing on
// fixture images compared with manifest facts. Row and Node build pages out of PutLE writes, and
// PagesDrive places them in an image and adds it as a drive; whole volumes come in through
// MountFixture or a patched CopyOf. This view forwards to private steps of the reader. A device
// hook logs reads, so tests can bound or locate them. The engine's globals are shared between
// tests, so the fixture resets the ones changed here.
struct TReFSTestView
{
    static bool ReadCheckpoint(TReFS& R, PDriveInfo D, int64_t S) { return R.ReadCheckpoint(D, S); }
    static void LoadObjectIDTable(TReFS& R, PDriveInfo D) { R.LoadObjectIDTable(D); }
    static void InsertObjectID(std::vector<TReFSObjectIDValue>& T, const TReFSObjectIDValue& V)
    {
        TReFS::InsertObjectID(T, V);
    }
};

namespace {

constexpr int64_t cMiB = 1 << 20;

// Stores the low ACount bytes of AValue, lowest first, so 0x510 in two bytes becomes 10 05. Higher
// bytes are dropped.
void PutLE(TBytes& AData, size_t AOffset, uint64_t AValue, int ACount)
{
    // Growing fills the gap with zeros and a longer buffer keeps its size. This lets Bytes64 start
    // from an empty buffer, but it also means that a write past a page's end lengthens the page
    // instead of failing.
    if (AData.size() < AOffset + ACount)
        AData.resize(AOffset + ACount);
    for (int I = 0; I < ACount; ++I) {
        AData[AOffset + I] = static_cast<uint8_t>(AValue);
        AValue >>= 8;
    }
}

// A row: header (size, key offset 0x10, key length, value offset, value length), key, value.
TBytes Row(const TBytes& AKey, const TBytes& AValue)
{
    // Rounds up to a multiple of 8. An 8-byte key ends at 0x18, which is already aligned, so the
    // value starts there; a 9-byte key would move it to 0x20.
    const size_t ValueOffset = (0x10 + AKey.size() + 7) & ~size_t(7);
    // The size includes the padding after the value, so rows laid end to end stay aligned. A row
    // with an 8-byte key and an 8-byte value takes 0x20 bytes.
    const size_t Size = (ValueOffset + AValue.size() + 7) & ~size_t(7);
    // The zero fill also covers the header bytes at 8 and 0x0E, which are not set below, and the
    // padding.
    TBytes R(Size, 0);
    PutLE(R, 0, Size, 4);
    PutLE(R, 4, 0x10, 2);
    PutLE(R, 6, AKey.size(), 2);
    PutLE(R, 0x0A, ValueOffset, 2);
    PutLE(R, 0x0C, AValue.size(), 2);
    std::memcpy(R.data() + 0x10, AKey.data(), AKey.size());
    std::memcpy(R.data() + ValueOffset, AValue.data(), AValue.size());
    return R;
}

// Serves both as a row key and as a row value; in an inner node the value is the block number of
// the child.
TBytes Bytes64(uint64_t AValue)
{
    TBytes B;
    PutLE(B, 0, AValue, 8);
    return B;
}

// A version 3 tree page: 80-byte header, index root of 0x28, index header; live rows listed in
// the key index, ACopies times each.
TBytes Node(size_t APageSize, int64_t ASelf, int64_t ATable, uint8_t ALevel, const std::vector<TBytes>& ARows,
            size_t ACopies = 1, const std::vector<TBytes>& ADeleted = {})
{
    TBytes Page(APageSize, 0);
    std::memcpy(Page.data(), "MSB+", 4);
    // CheckPageHeader hands this number back as the identity's Block and the one at 0x48 as its
    // TableID.
    PutLE(Page, 0x20, ASelf, 8);
    PutLE(Page, 0x48, ATable, 8);
    PutLE(Page, 80, 0x28, 4);
    // The index header lies behind the page header and the 0x28-byte index root, at 120. The row
    // offsets and the key index start stored below count from here, not from the page's start.
    const size_t P = 80 + 0x28;
    // The first row begins behind the index header, whose last field written here ends at 0x18.
    size_t Position = 0x20;
    std::vector<uint32_t> Offsets;
    for (const TBytes& R : ARows) {
        std::memcpy(Page.data() + P + Position, R.data(), R.size());
        // The row's bytes are stored once and just its offset is repeated, so a node can name one
        // child 1,000 times at a cost of 4 bytes a time.
        for (size_t C = 0; C < ACopies; ++C)
            Offsets.push_back(uint32_t(Position));
        Position += R.size();
    }
    // Deleted rows lie in the free space after the live ones, behind a few zeros.
    for (const TBytes& R : ADeleted) {
        // The gap makes the reader step over zeros before it meets the row. With one live row at
        // 0x20..0x40, the first deleted row lies at 0x48. It gets no entry in Offsets, which is
        // what makes it deleted.
        Position += 8;
        std::memcpy(Page.data() + P + Position, R.data(), R.size());
        Position += R.size();
    }
    const size_t KeyIndex = Position + 0x10;
    // Checks that the key index fits. With 1,000 copies of one 0x20-byte row the index starts at
    // 0x50, and 120 + 80 + 4,000 = 4,200 bytes are needed, well inside a 64 KiB page.
    EXPECT_LE(P + KeyIndex + 4 * Offsets.size(), APageSize);
    PutLE(Page, P, 0x20, 4);
    PutLE(Page, P + 4, Position, 4);
    // The level steers the walk: a child counts only when its level is below its parent's, and the
    // children of a level 1 node are the leaf pages.
    Page[P + 0x0C] = ALevel;
    // The key index start also bounds the space searched for deleted rows, so it must lie behind
    // the last one.
    PutLE(Page, P + 0x10, KeyIndex, 4);
    PutLE(Page, P + 0x14, Offsets.size(), 4);
    for (size_t I = 0; I < Offsets.size(); ++I)
        PutLE(Page, P + KeyIndex + 4 * I, Offsets[I], 4);
    return Page;
}

// Fills the fields that the header tests vary and leaves the rest zero. Recognition depends on
// some of those zeros, such as the byte at 0x0B.
TBytes VolumeHeader(uint64_t ASectors, uint32_t ABytesPerSector, uint32_t ASectorsPerCluster, uint8_t AMajor)
{
    TBytes H(512, 0);
    // Copies eight bytes, the name and four zeros; a nonzero byte at 7 makes IsPartition refuse
    // the header.
    std::memcpy(H.data() + 3, "ReFS\0\0\0\0", 8);
    std::memcpy(H.data() + 0x10, "FSRS", 4);
    PutLE(H, 0x18, ASectors, 8);
    PutLE(H, 0x20, ABytesPerSector, 4);
    PutLE(H, 0x24, ASectorsPerCluster, 4);
    H[0x28] = AMajor;
    return H;
}

// The "# refs<TAB>NAME<TAB>VALUE" facts of a builder manifest.
std::map<std::string, std::string> Facts(const std::filesystem::path& AManifest)
{
    // Stays empty when the manifest cannot be opened; a name that occurs twice keeps its last
    // value.
    std::map<std::string, std::string> Result;
    std::ifstream In(AManifest);
    std::string Line;
    while (std::getline(In, Line)) {
        if (Line.rfind("# refs\t", 0) != 0)
            continue;
        // The prefix is 7 characters long, so the search starts at the name and finds the tab
        // behind it. For a name of 7 letters, such as "sectors", that tab is at 14 and the value
        // starts at 15.
        const size_t Tab = Line.find('\t', 7);
        Result[Line.substr(7, Tab - 7)] = Line.substr(Tab + 1);
    }
    return Result;
}

// A missing name gives -1, which no count or size equals, so the comparison fails with a message
// instead of throwing. A value that is not a number still throws from stoll.
int64_t Fact(const std::map<std::string, std::string>& AFacts, const std::string& AName)
{
    const auto It = AFacts.find(AName);
    return It == AFacts.end() ? -1 : std::stoll(It->second);
}

// Gives a test its own folder for images and a log of the device accesses made while it runs.
class TReFSTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        // The cancelling test clears this global, and an analysis started with it false would stop
        // early.
        ContinueAnalyse = true;
        // The second hook receives a byte offset and a length and returns true after logging them.
        // It runs inside the reader's calls, so a test must not hold FLock while it calls the
        // reader.
        General->SetDeviceHooks({nullptr, [this](const std::string&, int64_t AOffset, int64_t ALength) {
                                     std::lock_guard<std::mutex> Lock(FLock);
                                     ++FReads;
                                     FRanges.emplace_back(AOffset, ALength);
                                     return true;
                                 }});
    }
    void TearDown() override
    {
        // The flag is global and makes CheckPageHeader stricter for version 1 pages, so it is
        // cleared here even when a test ends before its own reset.
        PartRecAnalyseInfo.FullAnalyse = false;
        TEngineTest::TearDown();
    }
    // Counts from SetUp on, with mounting included; take the difference of two calls to measure
    // one step.
    int64_t Reads()
    {
        std::lock_guard<std::mutex> Lock(FLock);
        return FReads;
    }
    // A sparse image file with the pages at their byte offsets.
    std::filesystem::path WriteImage(int64_t ASize, const std::vector<std::pair<int64_t, TBytes>>& APieces)
    {
        // The counter is shared with CopyOf, so a test that makes several images gets a new path
        // for each one.
        const std::filesystem::path Path = FFolder.Path() / ("image" + std::to_string(FImages++) + ".img");
        {
            // Creates the file, because opening a stream for both reading and writing further down
            // requires that it exists.
            std::ofstream Out(Path, std::ios::binary);
        }
        // Extends the empty file to its full size; ranges not written afterwards read as zeros,
        // which the reader does not take for pages.
        std::filesystem::resize_file(Path, uint64_t(ASize));
        std::fstream Out(Path, std::ios::binary | std::ios::in | std::ios::out);
        // Pieces are written in list order, so a later one wins where two overlap.
        for (const auto& [Offset, Data] : APieces) {
            Out.seekp(Offset);
            Out.write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
        }
        return Path;
    }
    // Adds the image as a ReFS drive without parsing it, so ReFSInfo keeps its defaults until a
    // test fills it or calls GetDriveInfo. The result is the drive's index in Drives->List.
    int32_t AddDrive(const std::filesystem::path& APath, int32_t ABytesPerSector = 512)
    {
        EXPECT_TRUE(Drives->RegisterImagePath(APath.string()));
        TDriveInfo Drive;
        Drive.Drive = APath.string();
        Drive.DriveTypes = {dtMounted};
        Drive.FileSystem = fsReFS;
        Drive.BytesPerSector = ABytesPerSector;
        Drive.SectorsCount = int64_t(std::filesystem::file_size(APath)) / ABytesPerSector;
        return Drives->Add(Drive, false);
    }
    // A drive of version 3 with 4 KiB clusters over the pages, for the table walks.
    PDriveInfo PagesDrive(int64_t AClusterBytes, const std::vector<std::pair<int64_t, TBytes>>& ABlocks)
    {
        std::vector<std::pair<int64_t, TBytes>> Pieces;
        // Block numbers become byte offsets here: block 100 with 4,096-byte clusters lies at
        // 409,600.
        for (const auto& [Block, Page] : ABlocks)
            Pieces.emplace_back(Block * AClusterBytes, Page);
        // 64 MiB hold 1,024 clusters of 64 KiB or 16,384 of 4 KiB, so the block numbers used by
        // the tests lie inside the image.
        const int32_t Number = AddDrive(WriteImage(64 << 20, Pieces));
        // Points into the list's storage, so fetch it again after adding another drive.
        PDriveInfo Drive = &Drives->List[size_t(Number)];
        // Set by hand because the image has no volume header. The container table stays empty, so
        // block numbers are used untranslated.
        Drive->ReFSInfo.FSMajorVersion = 3;
        // 4,096-byte clusters give 8 sectors and 65,536-byte clusters give 128, for the 512-byte
        // sectors that AddDrive assumes by default.
        Drive->ReFSInfo.SectorsPerCluster = int32_t(AClusterBytes / 512);
        return Drive;
    }
    // Returns the first ReFS volume of the image, or nullptr when mounting gave none; callers
    // check this before they use it.
    PDriveInfo MountFixture(const std::filesystem::path& AImage)
    {
        std::vector<TMountedVolume> Volumes;
        MountImageVolumes(AImage.string(), Volumes);
        for (const TMountedVolume& Volume : Volumes) {
            if (Drives->List[size_t(Volume.DriveNumber)].FileSystem == fsReFS)
                return &Drives->List[size_t(Volume.DriveNumber)];
        }
        return nullptr;
    }
    // Tests that damage a volume work on a copy, so the shared fixture stays intact for the
    // others. Sparse copying keeps the empty ranges from taking disk space.
    std::filesystem::path CopyOf(const std::filesystem::path& AImage)
    {
        const std::filesystem::path Path = FFolder.Path() / ("copy" + std::to_string(FImages++) + ".img");
        std::string Command = "cp --sparse=always '" + AImage.string() + "' '" + Path.string() + "'";
        EXPECT_EQ(RunCommand(Command), 0);
        return Path;
    }
    static void Patch(const std::filesystem::path& APath, int64_t AOffset, const TBytes& AData)
    {
        // Opening with both in and out keeps the existing contents; out alone would empty the file
        // first.
        std::fstream Out(APath, std::ios::binary | std::ios::in | std::ios::out);
        Out.seekp(AOffset);
        Out.write(reinterpret_cast<const char*>(AData.data()), std::streamsize(AData.size()));
    }

    TTempDir FFolder;
    int32_t FImages = 0;
    // Guards FReads and FRanges, which the device hook writes.
    std::mutex FLock;
    int64_t FReads = 0;
    // Byte offset and length of the logged accesses, in the order they came.
    std::vector<std::pair<int64_t, int64_t>> FRanges;
};

// ---------------------------------------------------------------------------------------------
// Pages, nodes and rows
// ---------------------------------------------------------------------------------------------

TEST_F(TReFSTest, TranslateBlockMapsBandsThroughTheContainerTable)
{
    TDriveInfo Drive;
    // Without a container table the block number comes back unchanged.
    EXPECT_EQ(TReFS::TranslateBlock(&Drive, 0x1C010), 0x1C010);
    Drive.ReFSInfo.ContainerTable.BandSize = 0x4000;
    // The key is the band number halved. Block 0x1C010 is band 7 plus 0x10, so it takes key 3 and
    // becomes 0x100000 + 0x10.
    Drive.ReFSInfo.ContainerTable.Values = {{1, 0x50000}, {3, 0x100000}};
    // Band 7, key 3.
    EXPECT_EQ(TReFS::TranslateBlock(&Drive, 0x1C010), 0x100010);
    EXPECT_EQ(TReFS::TranslateBlock(&Drive, 0x4005), 0x4005);  // key 0: not in the table
    EXPECT_EQ(TReFS::TranslateBlock(&Drive, 0x8001), 0x50001); // band 2, key 1
    Drive.ReFSInfo.FSMajorVersion = 3;
    Drive.ReFSInfo.SectorsPerCluster = 8;
    EXPECT_EQ(TReFS::BlockToSector(&Drive, 0x1C010, false), 0x100010 * 8);
    // The raw form skips the table, so just the factor of 8 sectors per cluster applies.
    EXPECT_EQ(TReFS::BlockToSector(&Drive, 0x1C010, true), 0x1C010 * 8);
    // Multiplying this block by 8 would overflow 64 bits; the result is then sector 0 instead of a
    // wrapped number.
    EXPECT_EQ(TReFS::BlockToSector(&Drive, std::numeric_limits<int64_t>::max() / 2, true), 0);
}

TEST_F(TReFSTest, MetadataBlockSizeAndHeaderSizeFollowTheLayout)
{
    TDriveInfo Drive;
    Drive.BytesPerSector = 512;
    Drive.ReFSInfo.SectorsPerCluster = 128;
    Drive.ReFSInfo.FSMajorVersion = 1;
    // Version 1 pages stay at 16 KiB although 128 sectors of 512 bytes make a 64 KiB cluster;
    // version 3 follows the cluster size.
    EXPECT_EQ(TReFS::GetMetadataBlockSize(&Drive), 16384);
    Drive.ReFSInfo.FSMajorVersion = 3;
    EXPECT_EQ(TReFS::GetMetadataBlockSize(&Drive), 65536);
    Drive.ReFSInfo.SectorsPerCluster = 8;
    // A 4 KiB cluster is smaller than a page, so the 16 KiB minimum applies and a page spans four
    // clusters.
    EXPECT_EQ(TReFS::GetMetadataBlockSize(&Drive), 16384);
    EXPECT_EQ(TReFS::GetPageHeaderSize(0), 48);
    EXPECT_EQ(TReFS::GetPageHeaderSize(1), 48);
    EXPECT_EQ(TReFS::GetPageHeaderSize(2), 80);
}

TEST_F(TReFSTest, PageHeaderTestsOfBothLayouts)
{
    TBytes V1(48, 0);
    TReFS::TPageIdentity Identity;
    // A zeroed version 1 header is refused; this layout has no signature to test, so its fields
    // have to tell.
    EXPECT_FALSE(TReFS::CheckPageHeader(1, V1, 0, TReFS::cSignatureTree, Identity));
    PutLE(V1, 0, 5, 8);
    PutLE(V1, 0x10, 7, 8);
    PutLE(V1, 0x18, 0x600, 8);
    ASSERT_TRUE(TReFS::CheckPageHeader(1, V1, 0, TReFS::cSignatureTree, Identity));
    EXPECT_EQ(Identity.Block, 5);
    EXPECT_EQ(Identity.TableID, 0x600);
    PartRecAnalyseInfo.FullAnalyse = true;
    // The same header that was just accepted fails under full analysis. It passes again once the
    // field at 0x10 is 0 and the one at 0x20 is 1.
    EXPECT_FALSE(TReFS::CheckPageHeader(1, V1, 0, TReFS::cSignatureTree, Identity));
    PutLE(V1, 0x10, 0, 8);
    PutLE(V1, 0x20, 1, 8);
    EXPECT_TRUE(TReFS::CheckPageHeader(1, V1, 0, TReFS::cSignatureTree, Identity));
    PartRecAnalyseInfo.FullAnalyse = false;

    TBytes V3 = Node(16384, 44, 0x701, 0, {});
    ASSERT_TRUE(TReFS::CheckPageHeader(3, V3, 0, TReFS::cSignatureTree, Identity));
    EXPECT_EQ(Identity.Block, 44);
    EXPECT_EQ(Identity.TableID, 0x701);
    // The expected signature is part of the test, so a tree page does not pass for a checkpoint.
    EXPECT_FALSE(TReFS::CheckPageHeader(3, V3, 0, TReFS::cSignatureCheckpoint, Identity));
    // A nonzero byte at 8 is enough to refuse a version 3 header; the garbage checkpoints further
    // down clear this place for that reason.
    V3[0x08] = 1;
    EXPECT_FALSE(TReFS::CheckPageHeader(3, V3, 0, TReFS::cSignatureTree, Identity));
    // A header cut by the buffer's end.
    EXPECT_FALSE(TReFS::CheckPageHeader(3, TBytes(V3.begin(), V3.begin() + 60), 0, TReFS::cSignatureTree, Identity));
}

TEST_F(TReFSTest, RowsAreLiveInKeyOrderThenDeletedFromTheFreeRanges)
{
    // Rows of 0x40 bytes at 0x40 and 0x80, data area 0x20..0x200.
    TBytes Page(0x400, 0);
    // A start other than zero shows that the offsets in the index header and key index are
    // relative to it.
    const int64_t P = 0x10;
    PutLE(Page, P, 0x20, 4);
    // The field at P + 4 stays 0, yet the row at 0x110 is still found: the search for deleted rows
    // runs up to the key index.
    PutLE(Page, P + 0x10, 0x200, 4);
    PutLE(Page, P + 0x14, 2, 4);
    PutLE(Page, P + 0x200, 0x80, 4); // key order: the row at 0x80 first
    PutLE(Page, P + 0x204, 0x40, 4);
    PutLE(Page, P + 0x40, 0x40, 4);
    PutLE(Page, P + 0x80, 0x40, 4);
    // Tags the row in the byte just behind its 4-byte size, so the result can be told apart by
    // Data[4].
    Page[P + 0x44] = 'A';
    Page[P + 0x84] = 'B';
    // Free range 0x20..0x40: a size of 8 (skipped), then a 12-byte row at 0x28.
    PutLE(Page, P + 0x20, 8, 4);
    // Twelve bytes is the smallest size in this test that is taken as a row; 8 and 11 are stepped
    // over.
    PutLE(Page, P + 0x28, 12, 4);
    Page[P + 0x2C] = 'C';
    // Free range 0xC0..0x200: zeros, an 11-byte size (skipped), then a row of 0x20 at 0x110.
    PutLE(Page, P + 0x100, 11, 4);
    PutLE(Page, P + 0x10B, 0, 4);
    PutLE(Page, P + 0x110, 0x20, 4);
    Page[P + 0x114] = 'D';
    TReFS::TIndexHeader Header;
    ASSERT_TRUE(TReFS::ReadIndexHeader(Page, P, Header));
    TReFS::TAnalysedValues Rows;
    TReFS::ReadEntries(Page, P, Header, Rows, -1);
    ASSERT_EQ(Rows.size(), 4u);
    // Live rows come in key-index order, B before A, although A lies first in the page. The
    // deleted ones follow by position.
    const std::vector<std::pair<bool, char>> Expected = {{false, 'B'}, {false, 'A'}, {true, 'C'}, {true, 'D'}};
    for (size_t I = 0; I < Rows.size(); ++I) {
        EXPECT_EQ(Rows[I].Deleted, Expected[I].first) << I;
        EXPECT_EQ(char(Rows[I].Data[4]), Expected[I].second) << I;
    }
    EXPECT_EQ(Rows[2].Data.size(), 12u);

    TReFS::TAnalysedRecords Covered;
    TReFS::AddAnalysedRecord(Covered, 0x40, 0x40);
    TReFS::AddAnalysedRecord(Covered, 0x80, 0x40);
    // 0x40..0x80 and 0x80..0xC0 share just their border and still become one range of 0x80 bytes.
    ASSERT_EQ(Covered.size(), 1u); // touching ranges merge
    const TReFS::TAnalysedRecords Free = TReFS::GetFreeRanges(Covered, 0x20, 0x200);
    ASSERT_EQ(Free.size(), 2u);
    EXPECT_EQ(Free[0].Start, 0x20);
    EXPECT_EQ(Free[0].Size, 0x20);
    EXPECT_EQ(Free[1].Start, 0xC0);
    // The range runs from 0xC0, the end of the covered part, to 0x200, which is 0x140 bytes.
    EXPECT_EQ(Free[1].Size, 0x140);
}

TEST_F(TReFSTest, DamagedNodesGiveBoundedResults)
{
    struct TCase
    {
        const char* Name;
        uint32_t KeyIndexStart;
        uint32_t KeyCount;
        uint32_t RowSize;
        // An upper bound, not an exact count. Between 0x100 and the end of a 16,384-byte page
        // there is room for 4,032 index entries, so even a count of 2^32-1 stays below 4,096.
        size_t MaxRows;
    };
    const TCase Cases[] = {
        {"key count 2^32-1", 0x100, 0xFFFFFFFF, 0x20, 4096},
        {"row size 0xFFFFFFFF", 0x100, 4, 0xFFFFFFFF, 0},
        // Only the free range's row at 0x20 is read.
        {"key index past the page", 0x10000, 4, 0x20, 1},
    };
    for (const TCase& Case : Cases) {
        TBytes Page(16384, 0);
        PutLE(Page, 0, 0x20, 4);
        PutLE(Page, 0x10, Case.KeyIndexStart, 4);
        PutLE(Page, 0x14, Case.KeyCount, 4);
        PutLE(Page, 0x20, Case.RowSize, 4);
        // The second condition keeps PutLE from enlarging the page when the key index lies behind
        // its end; that would undo the damage under test.
        for (size_t I = 0; I < 4 && Case.KeyIndexStart + 4 * I + 4 <= Page.size(); ++I)
            PutLE(Page, Case.KeyIndexStart + 4 * I, 0x20, 4);
        TReFS::TIndexHeader Header;
        // The header is accepted despite the damaged values, so it is ReadEntries that has to
        // bound them.
        ASSERT_TRUE(TReFS::ReadIndexHeader(Page, 0, Header));
        TReFS::TAnalysedValues Rows;
        TReFS::ReadEntries(Page, 0, Header, Rows, -1);
        EXPECT_LE(Rows.size(), Case.MaxRows) << Case.Name;
        for (const TReFS::TAnalysedValue& R : Rows)
            EXPECT_LE(R.Data.size(), Page.size()) << Case.Name;
    }
    TReFS::TIndexHeader Header;
    EXPECT_FALSE(TReFS::ReadIndexHeader(TBytes(24, 0), 0, Header));
    EXPECT_FALSE(TReFS::ReadIndexHeader(TBytes(100, 0), -1, Header));
    // Eight bytes remain behind position 8 and an entry takes four, so two of the requested
    // entries are returned.
    EXPECT_TRUE(TReFS::ReadKeyIndex(TBytes(16, 0), 8, 0xFFFFFFFF).size() == 2);
}

TEST_F(TReFSTest, LeafPagesOfInnerNodesCarryTheDeletedFlag)
{
    // A 16 KiB page covers four of these clusters, so the block numbers of neighbouring pages are
    // four apart.
    constexpr int64_t C = 4096;
    // Root (level 2) at 100 -> live child 104 (level 1) and, through a deleted row, 108 (level 1).
    const TBytes Root = Node(16384, 100, 0x600, 2, {Row(Bytes64(0), Bytes64(104))}, 1, {Row(Bytes64(1), Bytes64(108))});
    const TBytes Inner1 = Node(16384, 104, 0x600, 1, {Row(Bytes64(0), Bytes64(200)), Row(Bytes64(0), Bytes64(204))});
    const TBytes Inner2 = Node(16384, 108, 0x600, 1, {Row(Bytes64(0), Bytes64(208))});
    // A child whose level is not below its parent's contributes nothing.
    const TBytes Loop = Node(16384, 112, 0x600, 2, {Row(Bytes64(0), Bytes64(112))});
    PDriveInfo Drive = PagesDrive(C, {{100, Root}, {104, Inner1}, {108, Inner2}, {112, Loop}});
    TReFS::TPointers Pointers;
    ReFS->GetLeafPages(Drive, 100, true, false, Pointers);
    // Blocks 200, 204 and 208 hold no pages in the image, yet they are listed: the walk reports
    // the children of level 1 nodes without reading them.
    ASSERT_EQ(Pointers.size(), 3u);
    EXPECT_EQ(Pointers[0].Block, 200);
    EXPECT_FALSE(Pointers[0].Deleted);
    EXPECT_EQ(Pointers[1].Block, 204);
    EXPECT_EQ(Pointers[2].Block, 208);
    // The row for 208 is live in its own node; the flag is inherited from the deleted row that led
    // to block 108.
    EXPECT_TRUE(Pointers[2].Deleted);
    Pointers.clear();
    // The node at 112 names itself, and level 2 is not below level 2, so the walk ends without a
    // result.
    ReFS->GetLeafPages(Drive, 112, true, false, Pointers);
    EXPECT_TRUE(Pointers.empty());
    Pointers.clear();
    ReFS->GetLeafPages(Drive, 999, true, false, Pointers); // no page there
    EXPECT_TRUE(Pointers.empty());
}

TEST_F(TReFSTest, RepeatedAndDeepChildrenAreReadOnce)
{
    // Eight levels, each node naming the next 1,000 times (64 KiB pages): every page is read once.
    constexpr int64_t C = 65536;
    std::vector<std::pair<int64_t, TBytes>> Blocks;
    for (int Level = 7; Level >= 1; --Level) {
        // Level 7 lies at block 10 and level 1 at block 16, which names 17, the one leaf expected.
        const int64_t Self = 10 + (7 - Level);
        Blocks.emplace_back(Self, Node(C, Self, 0x600, uint8_t(Level), {Row(Bytes64(0), Bytes64(Self + 1))}, 1000));
    }
    // A level-255 node, and a chain that names itself.
    Blocks.emplace_back(40, Node(C, 40, 0x600, 255, {Row(Bytes64(0), Bytes64(41))}));
    // The child of a level 254 node is the node itself, so the chain from 40 ends here although
    // 1,000 entries ask for it.
    Blocks.emplace_back(41, Node(C, 41, 0x600, 254, {Row(Bytes64(0), Bytes64(41))}, 1000));
    PDriveInfo Drive = PagesDrive(C, Blocks);
    const int64_t Before = Reads();
    TReFS::TPointers Pointers;
    ReFS->GetLeafPages(Drive, 10, true, false, Pointers);
    ASSERT_EQ(Pointers.size(), 1u);
    EXPECT_EQ(Pointers[0].Block, 17);
    // Seven pages with at most 16 reads per page. Without a record of visited pages, the level 1
    // node would be reached 1,000^6 times.
    EXPECT_LE(Reads() - Before, 7 * 16);
    Pointers.clear();
    ReFS->GetLeafPages(Drive, 40, true, false, Pointers);
    ReFS->GetLeafPages(Drive, 41, true, false, Pointers);
    EXPECT_TRUE(Pointers.empty());
}

// ---------------------------------------------------------------------------------------------
// The volume header
// ---------------------------------------------------------------------------------------------

TEST_F(TReFSTest, VolumeHeaderRecognitionAndSizes)
{
    struct TCase
    {
        const char* Name;
        uint32_t BytesPerSector;
        uint32_t SectorsPerCluster;
        uint8_t Major;
        bool Valid;
        // The value left in the drive, checked for refused headers too: parsing stores the sizes
        // even when it returns false.
        int32_t ExpectedSPC;
    };
    // Version 1 ignores the header's field and divides 16,384 by the sector size: 4,096 gives 4,
    // and 1,536 gives 10 after rounding down, which is then refused. Version 3 keeps the header's
    // number as it stands.
    const TCase Cases[] = {
        {"version 1, 4096-byte sectors", 4096, 0, 1, true, 4},
        {"version 3, 8 sectors", 512, 8, 3, true, 8},
        {"version 3, 3 sectors", 512, 3, 3, false, 3},
        {"version 3, 1 sector of 4096", 4096, 1, 3, true, 1},
        {"version 3, 64 KiB clusters", 512, 128, 3, true, 128},
        {"version 3, 0x7FFFFFFE sectors", 512, 0x7FFFFFFE, 3, false, 0x7FFFFFFE},
        {"version 3, 2 sectors (1 KiB clusters)", 512, 2, 3, false, 2},
        {"520-byte sectors", 520, 8, 3, false, 8},
        {"8192-byte sectors", 8192, 8, 3, false, 8},
        {"version 1, 1536-byte sectors", 1536, 0, 1, false, 10},
    };
    for (const TCase& Case : Cases) {
        const TBytes H = VolumeHeader(1000000, Case.BytesPerSector, Case.SectorsPerCluster, Case.Major);
        TDriveInfo Drive;
        // The checkpoint is not looked for: the header alone is under test.
        TDriveInfo* Tmp = &Drive;
        // Recognition is not pinned down for sector sizes that are not a multiple of 512; the
        // 520-byte case passes either way.
        EXPECT_TRUE(ReFS->IsPartition(H, 0) || Case.BytesPerSector % 512 != 0) << Case.Name;
        TReFS Reader;
        EXPECT_EQ(Reader.GetDriveInfo(Tmp, H, 0) && Tmp->ReFSInfo.SectorsPerCluster > 0, Case.Valid) << Case.Name;
        EXPECT_EQ(Drive.ReFSInfo.SectorsPerCluster, Case.ExpectedSPC) << Case.Name;
        EXPECT_EQ(Drive.SectorsCount, 1000000) << Case.Name;
    }
    TBytes H = VolumeHeader(1000, 512, 8, 3);
    EXPECT_TRUE(ReFS->IsPartition(H, 0));
    // One byte is changed at a time and restored before the next, so a refusal can be traced to a
    // single field.
    H[7] = 1;
    EXPECT_FALSE(ReFS->IsPartition(H, 0));
    H[7] = 0;
    H[0x0B] = 1;
    EXPECT_FALSE(ReFS->IsPartition(H, 0));
    H[0x0B] = 0;
    PutLE(H, 0x18, 0, 8);
    EXPECT_FALSE(ReFS->IsPartition(H, 0));
    EXPECT_FALSE(ReFS->IsPartition(TBytes(20, 0), 0));
}

TEST_F(TReFSTest, HeaderCopyPlacesTheVolume)
{
    // A copy at sector 2,000,000 of a volume of 1,000,000 sectors: the volume starts at 1,000,001.
    const TBytes H = VolumeHeader(1000000, 512, 8, 3);
    // The copy lies in the volume's last sector, so the start is 2,000,000 - 1,000,000 + 1. The
    // image holds a header at just that sector.
    const int32_t Number = AddDrive(WriteImage(int64_t(2000001) * 512, {{int64_t(1000001) * 512, H}}));
    PDriveInfo Parent = &Drives->List[size_t(Number)];
    TDriveInfo Found;
    Found.SectorsCount = 1000000;
    // An arbitrary start value that shows whether the call changed it.
    Found.FirstSector = 7;
    ReFS->GetFirstSector(Parent, &Found, 2000000);
    EXPECT_EQ(Found.FirstSector, 1000001);
    // Another sector count there, or a candidate before the disk, changes nothing.
    Found.FirstSector = 7;
    // With this count the candidate is sector 1,000,002, which is empty, so the drive keeps its
    // start.
    Found.SectorsCount = 999999;
    ReFS->GetFirstSector(Parent, &Found, 2000000);
    EXPECT_EQ(Found.FirstSector, 7);
    // The candidate would be 2,000,000 - 3,000,000 + 1, a negative sector.
    Found.SectorsCount = 3000000;
    ReFS->GetFirstSector(Parent, &Found, 2000000);
    EXPECT_EQ(Found.FirstSector, 7);
}

TEST_F(TReFSTest, CheckpointReadsAtMostThirteenPointers)
{
    constexpr int64_t C = 4096;
    TBytes Page(16384, 0);
    std::memcpy(Page.data(), "CHKP", 4);
    // Behind the 80-byte page header and 0x40 more bytes come the pointer count and then a list of
    // 4-byte offsets, which count from the page's start.
    const size_t Base = 80 + 0x40;
    // The second count has its top bit set, so it would be negative if taken as a signed 32-bit
    // number.
    for (uint32_t Count : {20u, 0x80000000u}) {
        PutLE(Page, Base, Count, 4);
        for (size_t I = 0; I < 20; ++I) {
            PutLE(Page, Base + 4 + 4 * I, 0x400 + 8 * I, 4);
            PutLE(Page, 0x400 + 8 * I, 1000 + I, 8);
        }
        PDriveInfo Drive = PagesDrive(C, {{50, Page}});
        // Cleared first, so the values compared below must come from the page.
        Drive->ReFSInfo.Checkpoint.Pointers.fill(0);
        // The step takes a sector, not a block: block 50 times 8 sectors per cluster.
        ASSERT_TRUE(TReFSTestView::ReadCheckpoint(*ReFS, Drive, 50 * 8));
        for (size_t I = 0; I < 13; ++I)
            EXPECT_EQ(Drive->ReFSInfo.Checkpoint.Pointers[I], int64_t(1000 + I));
    }
    // An offset past the page keeps the pointer's old value.
    PutLE(Page, Base, 2, 4);
    // This leaves 8 bytes to the page's end, as many as the block number itself takes, and the
    // offset is still refused. The second pointer is read regardless.
    PutLE(Page, Base + 4, 16384 - 8, 4);
    PDriveInfo Drive = PagesDrive(C, {{50, Page}});
    Drive->ReFSInfo.Checkpoint.Pointers.fill(5);
    EXPECT_TRUE(TReFSTestView::ReadCheckpoint(*ReFS, Drive, 50 * 8));
    EXPECT_EQ(Drive->ReFSInfo.Checkpoint.Pointers[0], 5);
    EXPECT_EQ(Drive->ReFSInfo.Checkpoint.Pointers[1], 1001);
}

TEST_F(TReFSTest, ObjectIDInsertionKeepsOrderAndDropsRepeats)
{
    std::vector<TReFSObjectIDValue> Table;
    TReFSTestView::InsertObjectID(Table, {false, 0x700, 10});
    TReFSTestView::InsertObjectID(Table, {false, 0x600, 20});
    // Same identifier and block as the first entry, so it is dropped and the live entry keeps its
    // state.
    TReFSTestView::InsertObjectID(Table, {true, 0x700, 10});
    // The same identifier with another block is a separate entry and goes behind the first.
    TReFSTestView::InsertObjectID(Table, {true, 0x700, 11});
    ASSERT_EQ(Table.size(), 3u);
    EXPECT_EQ(Table[0].ID, 0x600);
    EXPECT_EQ(Table[1].Block, 10);
    EXPECT_FALSE(Table[1].Deleted);
    EXPECT_EQ(Table[2].Block, 11);
    TDriveInfo Drive;
    Drive.ReFSInfo.ObjectIDTable = Table;
    int64_t Block = 0;
    EXPECT_TRUE(ReFS->FindObjectBlock(&Drive, 0x700, Block));
    // Two entries share identifier 0x700; the look-up gives the live one, which stands first.
    EXPECT_EQ(Block, 10);
    EXPECT_FALSE(ReFS->FindObjectBlock(&Drive, 0x701, Block));
}

// ---------------------------------------------------------------------------------------------
// Builder volumes
// ---------------------------------------------------------------------------------------------

struct TVolumeCase
{
    const char* Fixture;
    int32_t BytesPerSector;
};
const TVolumeCase cVolumes[] = {{"refs-v3", 512}, {"refs-v3-64k", 512}, {"refs-v1", 512}};

TEST_F(TReFSTest, BuilderVolumesGiveTheirFacts)
{
    for (const TVolumeCase& Case : cVolumes) {
        const TFixtureImage Fixture = FindFixtureImage(Case.Fixture);
        ASSERT_TRUE(Fixture.Error.empty()) << Fixture.Error;
        const auto F = Facts(Fixture.Manifest);
        PDriveInfo Drive = MountFixture(Fixture.Image);
        ASSERT_NE(Drive, nullptr) << Case.Fixture;
        const TReFSInfo& Info = Drive->ReFSInfo;
        EXPECT_EQ(Drive->SectorsCount, Fact(F, "sectors")) << Case.Fixture;
        EXPECT_EQ(Info.SectorsPerCluster, Fact(F, "spc")) << Case.Fixture;
        EXPECT_EQ(Info.FSMajorVersion, Fact(F, "major")) << Case.Fixture;
        EXPECT_FALSE(Info.IsVolumeHeaderCopy);
        // Version 1 volumes have 6 checkpoint pointers to compare, later ones 13.
        for (int I = 0; I < (Info.FSMajorVersion >= 2 ? 13 : 6); ++I)
            EXPECT_EQ(Info.Checkpoint.Pointers[size_t(I)], Fact(F, "pointer" + std::to_string(I))) << I;
        EXPECT_EQ(Info.ContainerTable.BandSize, Fact(F, "bandsize")) << Case.Fixture;
        EXPECT_EQ(int64_t(Info.ContainerTable.Values.size()), Fact(F, "bands")) << Case.Fixture;
        EXPECT_EQ(int64_t(Info.ObjectIDTable.size()), Fact(F, "objects")) << Case.Fixture;
        int64_t Live = 0;
        for (const TReFSObjectIDValue& V : Info.ObjectIDTable)
            Live += !V.Deleted;
        EXPECT_EQ(Live, Fact(F, "live-objects")) << Case.Fixture;
        EXPECT_EQ(Drive->VolumeName, F.at("label")) << Case.Fixture;
        EXPECT_EQ(Drive->aFreeSize, Fact(F, "free")) << Case.Fixture;
    }
}

TEST_F(TReFSTest, FallbacksToTheCopies)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "refs-v3");
    const auto F = Facts(Image.string() + ".manifest");
    const int64_t Sectors = Fact(F, "sectors");
    const int64_t SPC = Fact(F, "spc");
    const TBytes Zeros(4096, 0);
    {
        // A zeroed header: the copy in the last sector.
        const std::filesystem::path Copy = CopyOf(Image);
        // Clears the first sector alone; the superblock, checkpoints and tables stay readable.
        Patch(Copy, 0, TBytes(512, 0));
        const int32_t Number = AddDrive(Copy);
        PDriveInfo Drive = &Drives->List[size_t(Number)];
        ASSERT_TRUE(ReFS->GetDriveInfo(Drive));
        EXPECT_TRUE(Drive->ReFSInfo.IsVolumeHeaderCopy);
        EXPECT_EQ(int64_t(Drive->ReFSInfo.ObjectIDTable.size()), Fact(F, "objects"));
        // Loading the same drive again must find the copy again and must not double the tables or
        // lose the flag.
        ASSERT_TRUE(ReFS->GetDriveInfo(Drive));
        EXPECT_TRUE(Drive->ReFSInfo.IsVolumeHeaderCopy);
    }
    for (int Zeroed : {1, 2}) {
        // The superblock at cluster 30 zeroed (and the one at -3 clusters): the next copy.
        const std::filesystem::path Copy = CopyOf(Image);
        // Clusters become bytes through the sectors per cluster and 512 bytes per sector.
        Patch(Copy, 30 * SPC * 512, Zeros);
        if (Zeroed == 2)
            Patch(Copy, (Sectors - 3 * SPC) * 512, Zeros);
        const int32_t Number = AddDrive(Copy);
        PDriveInfo Drive = &Drives->List[size_t(Number)];
        ASSERT_TRUE(ReFS->GetDriveInfo(Drive));
        EXPECT_EQ(Drive->ReFSInfo.Checkpoint.Pointers[0], Fact(F, "pointer0")) << Zeroed;
        EXPECT_EQ(int64_t(Drive->ReFSInfo.ObjectIDTable.size()), Fact(F, "objects")) << Zeroed;
    }
    {
        // A volume-information table without a label row: no label, whatever the drive showed.
        const std::filesystem::path Copy = CopyOf(Image);
        std::ifstream In(Copy, std::ios::binary);
        const std::string Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
        std::string Label;
        // The volume stores the label as UTF-16, low byte first; adding a zero byte to each
        // character gives that form for plain ASCII letters.
        for (char Ch : F.at("label"))
            Label += std::string{Ch, '\0'};
        const size_t At = Bytes.find(Label);
        ASSERT_NE(At, std::string::npos);
        // The row's 64-bit key (0x510) lies just before its value.
        ASSERT_EQ(
            GetUIntFromBytes(reinterpret_cast<const uint8_t*>(Bytes.data()), int64_t(Bytes.size()), int64_t(At) - 8, 8),
            0x510u);
        // Turns key 0x510 into 0x511, so the row stays well formed but is no longer the label's.
        Patch(Copy, int64_t(At) - 8, {0x11, 0x05});
        const int32_t Number = AddDrive(Copy);
        PDriveInfo Drive = &Drives->List[size_t(Number)];
        // A leftover name would show that the reader had skipped the assignment instead of
        // clearing it.
        Drive->VolumeName = "before";
        ASSERT_TRUE(ReFS->GetDriveInfo(Drive));
        EXPECT_EQ(Drive->VolumeName, "");
    }
    {
        // An empty main container root: the copy.
        const std::filesystem::path Copy = CopyOf(Image);
        // Pointer 7 leads to the main container root. Clearing the start of that page removes its
        // header, so the reader has to turn to the other root.
        Patch(Copy, Fact(F, "pointer7") * SPC * 512, Zeros);
        const int32_t Number = AddDrive(Copy);
        PDriveInfo Drive = &Drives->List[size_t(Number)];
        ASSERT_TRUE(ReFS->GetDriveInfo(Drive));
        EXPECT_EQ(int64_t(Drive->ReFSInfo.ContainerTable.Values.size()), Fact(F, "bands"));
        EXPECT_EQ(Drive->VolumeName, F.at("label"));
    }
}

TEST_F(TReFSTest, DamagedVolumesStayNeutral)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "refs-v3");
    const auto F = Facts(Image.string() + ".manifest");
    const int64_t SPC = Fact(F, "spc");
    struct TCase
    {
        const char* Name;
        // Receives the path of a fresh copy and damages it in place, before the image is added as
        // a drive.
        std::function<void(const std::filesystem::path&)> Damage;
    };
    const TCase Cases[] = {
        {"image cut in half",
         [](const std::filesystem::path& P) { std::filesystem::resize_file(P, std::filesystem::file_size(P) / 2); }},
        {"0x7FFFFFFE sectors per cluster",
         [](const std::filesystem::path& P) {
             // 0x7FFFFFFE, low byte first, at the field for the sectors per cluster.
             Patch(P, 0x24, {0xFE, 0xFF, 0xFF, 0x7F});
         }},
        {"garbage checkpoints",
         [&](const std::filesystem::path& P) {
             TBytes Garbage(16384);
             for (size_t I = 0; I < Garbage.size(); ++I)
                 Garbage[I] = uint8_t(I * 7 + 3);
             std::memcpy(Garbage.data(), "CHKP", 4);
             // Keeps the signature and clears the bytes at 8, where the pattern would give a
             // nonzero value. Otherwise the page would be refused at its header and the garbage
             // pointers would not be tried.
             std::memset(Garbage.data() + 8, 0, 4);
             for (const std::string Name : {"0", "1"}) {
                 // The fact holds two cluster numbers separated by a blank; both checkpoints are
                 // overwritten, so neither can stand in for the other.
                 std::istringstream In(F.at("checkpoints"));
                 int64_t A = 0, B = 0;
                 In >> A >> B;
                 Patch(P, (Name == "0" ? A : B) * SPC * 512, Garbage);
             }
         }},
    };
    for (const TCase& Case : Cases) {
        const std::filesystem::path Copy = CopyOf(Image);
        Case.Damage(Copy);
        const int32_t Number = AddDrive(Copy);
        // The result is ignored on purpose: the volume may or may not load, and the analysis and
        // listing must end with a bounded list in both cases.
        ReFS->GetDriveInfo(&Drives->List[size_t(Number)]);
        General->AnalyseSystem(Number);
        TFileArray Result;
        ReFS->GetFiles(&Drives->List[size_t(Number)], Result, false, {});
        EXPECT_LE(Files->List.size(), 20000u) << Case.Name;
    }
}

TEST_F(TReFSTest, RootOnlyListingTakesTheRootTables)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "refs-v3");
    // The manifest's top-level names, without those of the scan and of the removed folder's
    // table, which only the whole walk reaches.
    std::set<std::string> Expected;
    std::ifstream In(Image.string() + ".manifest");
    std::string Line;
    while (std::getline(In, Line)) {
        if (Line.empty() || Line[0] == '#')
            continue;
        // The path is the last tab-separated field of a manifest line; one without a slash is a
        // top-level name.
        const std::string Path = Line.substr(Line.rfind('\t') + 1);
        if (Path.find('/') == std::string::npos && Path != "orphan" && Path != "removed")
            Expected.insert(Path);
    }
    PDriveInfo Drive = MountFixture(Image);
    ASSERT_NE(Drive, nullptr);
    TFileArray Result;
    int32_t Handed = 0;
    ReFS->GetFiles(Drive, Result, true,
                   [&Handed](PDriveInfo, const TFileArray& AFiles, bool&) { Handed += int32_t(AFiles.size()); });
    std::set<std::string> Names;
    for (const TFile& File : Result) {
        EXPECT_EQ(File.ParentCluster, cRootCluster) << File.FileInfo.strName;
        Names.insert(File.FileInfo.strName);
    }
    EXPECT_EQ(Names, Expected);
    EXPECT_EQ(Handed, int32_t(Result.size()));
    // The callback's break ends the hand-over.
    Result.clear();
    ReFS->GetFiles(Drive, Result, true, [](PDriveInfo, const TFileArray&, bool& CanBreak) { CanBreak = true; });
    // The files are handed over one at a time, and the one passed when the break is set remains in
    // the result.
    EXPECT_EQ(Result.size(), 1u);
}

TEST_F(TReFSTest, CancellingLeavesThePartialAnalysis)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "refs-v3");
    PDriveInfo Drive = MountFixture(Image);
    ASSERT_NE(Drive, nullptr);
    // The list is contiguous, so the pointer's distance from its start is the drive number.
    const int32_t Number = int32_t(Drive - Drives->List.data());
    // Cancelled during the first pass: nothing reaches the found-file list.
    OnAnalyseProgressChanged = [](double APosition) {
        // Cancels at the first report strictly between 0 and 0.9, while the first pass is still
        // running.
        if (APosition > 0 && APosition < 0.9)
            ContinueAnalyse = false;
    };
    const size_t Before = Files->List.size();
    ReFS->AnalyseSystem(Number);
    // Must be removed before the second run, or it would cancel that one too.
    OnAnalyseProgressChanged = nullptr;
    EXPECT_EQ(Drives->List[size_t(Number)].Analysed, aiPartial);
    EXPECT_EQ(Files->List.size(), Before);
    ContinueAnalyse = true;
    ReFS->AnalyseSystem(Number);
    EXPECT_EQ(Drives->List[size_t(Number)].Analysed, aiFull);
    // The same drive can be analysed in full after a cancelled run; the partial state does not
    // block it.
    EXPECT_GT(Files->List.size(), Before + 1000);
}

TEST_F(TReFSTest, ScanTriesEveryFourthBlockAndStopsAfterARunOfMisses)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "refs-v3");
    const auto F = Facts(Image.string() + ".manifest");
    // The last page before the copies at the volume's end.
    int64_t LastPage = 0;
    std::ifstream In(Image.string() + ".manifest");
    std::string Line;
    while (std::getline(In, Line)) {
        if (Line.rfind("# metadata\t", 0) != 0)
            continue;
        // The prefix is 11 characters long; stoll reads the number behind it and stops at the
        // first character that is not a digit.
        const int64_t Start = std::stoll(Line.substr(11));
        if (Start < 32 * cMiB)
            LastPage = std::max(LastPage, Start);
    }
    PDriveInfo Drive = MountFixture(Image);
    ASSERT_NE(Drive, nullptr);
    const int32_t Number = int32_t(Drive - Drives->List.data());
    {
        // The inner scope releases the lock before AnalyseSystem, whose reads take it in the hook;
        // holding it there would deadlock. Clearing drops the reads made while mounting.
        std::lock_guard<std::mutex> Lock(FLock);
        FRanges.clear();
    }
    ReFS->AnalyseSystem(Number);
    ASSERT_EQ(Drives->List[size_t(Number)].Analysed, aiFull);
    // With 8 sectors per cluster this is byte 122,880, or 7.5 pages of 16 KiB, so it is exempted
    // from the alignment check below.
    const int64_t Superblock = 30 * Fact(F, "spc") * 512;
    int64_t Last = 0;
    std::lock_guard<std::mutex> Lock(FLock);
    for (const auto& [Offset, Length] : FRanges) {
        // Reads of another length are not page reads, and those from 32 MiB on belong to the
        // copies near the volume's end.
        if (Length != 16384 || Offset == Superblock || Offset >= 32 * cMiB)
            continue;
        // Pages start at block 40 (a multiple of four 4 KiB clusters) and the scan steps by four.
        EXPECT_EQ(Offset % 16384, 0) << Offset;
        Last = std::max(Last, Offset);
    }
    // A run of 1,025 unproductive blocks ends the scan: it counts from the last directory page
    // found, a few pages (tables, checkpoints) before the last page written.
    EXPECT_GE(Last, LastPage + 1000 * 16384);
    // The scan steps by one 16 KiB page, so 1,025 misses after the last directory page reach at
    // most this far. The lower bound allows for the pages that lie between that one and LastPage.
    EXPECT_LE(Last, LastPage + 1025 * 16384);
}

} // namespace
