/*
 * Tests the Storage Spaces reader at two levels. The static functions get hand-made blocks and
 * factors; the rest mounts member disk files, finds the resulting space by its caption and
 * compares what it reads with a source image or an expected layout. The member files come either
 * from the prepared fixture or from a JSON description that a Python script turns into disks in a
 * work folder. The tests share the global engine objects, so one that mounts several pools
 * restarts the engine in between, after which earlier drive numbers and references no longer hold.
 */
#include "e_uWSS.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uRaid.h"
#include "e_uRaidAutodetect.h"
#include "uFunctions.h"

#include "LargestAllocation.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>

namespace {

// The 64-bit type matters: 3072 * cMiB is 3221225472, which a 32-bit int could not hold.
constexpr int64_t cMiB = 1 << 20;
constexpr int64_t cSlab = TWSS::cSlabBytes;

// Wraps a path for the shell so that spaces and special characters stay literal. The path must not
// contain a single quote, which would end the quoting.
std::string Quoted(const std::filesystem::path& APath)
{
    return "'" + APath.string() + "'";
}

// The result has ALength bytes even when the file is shorter or cannot be opened: the buffer
// starts as zeros, and what is not read stays zero.
TBytes ReadFile(const std::filesystem::path& AFile, int64_t AOffset, int64_t ALength)
{
    TBytes Bytes(static_cast<size_t>(ALength), 0);
    std::ifstream In(AFile, std::ios::binary);
    In.seekg(AOffset);
    In.read(reinterpret_cast<char*>(Bytes.data()), static_cast<std::streamsize>(ALength));
    return Bytes;
}

// One hand-made block: "SDBB", position, chain, piece, count, 48 bytes of AFill.
void PutBlock(TBytes& AInto, int64_t AAt, uint32_t AChain, uint16_t APiece, uint16_t ACount, uint8_t AFill)
{
    // The caller must leave 64 bytes free from AAt on; 4 + 12 + 48 bytes are written without a
    // check.
    std::memcpy(AInto.data() + AAt, "SDBB", 4);
    // Numbers are stored high byte first: chain 7 becomes 0 0 0 7 and a count of 65535 becomes FF
    // FF. The position is 1 in every block, so records can only be told apart by their chain.
    const uint8_t Header[12] = {0,
                                0,
                                0,
                                1,
                                uint8_t(AChain >> 24),
                                uint8_t(AChain >> 16),
                                uint8_t(AChain >> 8),
                                uint8_t(AChain),
                                uint8_t(APiece >> 8),
                                uint8_t(APiece),
                                uint8_t(ACount >> 8),
                                uint8_t(ACount)};
    std::memcpy(AInto.data() + AAt + 4, Header, sizeof(Header));
    std::memset(AInto.data() + AAt + 16, AFill, 48);
}

// Runs each block list through CollectBlocks and then JoinBlocks. Every piece is filled with its
// own byte value, so the joined record shows which block was taken for which place.
TEST(WSSDatabase, BlocksJoinByChainAndPiece)
{
    struct TBlock
    {
        uint32_t Chain;
        uint16_t Piece;
        uint16_t Count;
        uint8_t Fill;
        // When false, the signature is spoiled after the block is written, leaving the rest of it
        // valid.
        bool Signed = true;
    };
    struct TCase
    {
        const char* Name;
        std::vector<TBlock> Blocks;
        // Each record as its pieces' fill bytes.
        std::vector<std::vector<uint8_t>> Records;
        int32_t Dropped;
    };
    // In the first case chain 7 arrives as pieces 2, 0 and 1 with chain 9 in between. Chain 7 was
    // met first, so its record comes first, with its pieces sorted to 0x10, 0x11, 0x12.
    const TCase Cases[] = {
        {"pieces out of order, records in the order of their first blocks",
         {{7, 2, 3, 0x12}, {9, 0, 1, 0x90}, {7, 0, 3, 0x10}, {7, 1, 3, 0x11}},
         {{0x10, 0x11, 0x12}, {0x90}},
         0},
        {"a duplicate piece: the first met is taken, pieces past the count are ignored",
         {{5, 0, 2, 0x50}, {5, 1, 2, 0x51}, {5, 0, 2, 0x5F}, {5, 2, 2, 0x52}},
         {{0x50, 0x51}},
         0},
        {"a missing middle piece drops its record and counts it",
         {{3, 0, 3, 0x30}, {3, 2, 3, 0x32}, {4, 0, 1, 0x40}},
         {{0x40}},
         1},
        {"a count of 65535 with one block present", {{6, 0, 65535, 0x60}, {8, 0, 1, 0x80}}, {{0x80}}, 1},
        {"free blocks and blocks without the signature are ignored",
         {{0, 0, 1, 0x01}, {2, 0, 1, 0x20, false}, {2, 0, 1, 0x21}},
         {{0x21}},
         0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Blocks are spaced wider than their 64 bytes, at 0, 96, 192 and so on. A scan that
        // stepped by the block size instead of R would miss the one at 96.
        constexpr uint32_t R = 96;
        // The extra 32 bytes leave a tail too short for a block: with four blocks the area is 416
        // bytes, and offset 384 is a multiple of R with only 32 bytes behind it.
        TBytes Area(Case.Blocks.size() * R + 32, 0);
        for (size_t I = 0; I < Case.Blocks.size(); ++I) {
            const TBlock& Block = Case.Blocks[I];
            PutBlock(Area, static_cast<int64_t>(I * R), Block.Chain, Block.Piece, Block.Count, Block.Fill);
            // Turns the signature into "XDBB". This has to follow PutBlock, which writes the
            // signature.
            if (!Block.Signed)
                Area[I * R] = 'X';
        }
        TWSS::TInnerSDBBs Blocks;
        TWSS::CollectBlocks(Area.data(), static_cast<int64_t>(Area.size()), R, Blocks);
        TWSS::TSDBBs Records;
        int32_t Dropped = 0;
        TWSS::JoinBlocks(Blocks, Records, Dropped);
        EXPECT_EQ(Dropped, Case.Dropped);
        ASSERT_EQ(Records.size(), Case.Records.size());
        for (size_t I = 0; I < Records.size(); ++I) {
            // Only the 48 data bytes of a block go into a record, so three pieces make 144 bytes.
            ASSERT_EQ(Records[I].size(), Case.Records[I].size() * 48);
            // Looks at the last byte of each piece, at 47, 95, 143, which is right only if the
            // piece was copied to its end and put in its place.
            for (size_t P = 0; P < Case.Records[I].size(); ++P)
                EXPECT_EQ(Records[I][P * 48 + 47], Case.Records[I][P]) << "record " << I << " piece " << P;
        }
    }
}

TEST(WSSDatabase, ReadCountCoversTheDatabaseWithinThePartition)
{
    struct TCase
    {
        uint32_t R;
        uint32_t F;
        int64_t SectorSize;
        // 0 means the size is unknown, which leaves only the cap on the database: 134217728 bytes
        // in reads of 131072 make 1024.
        int64_t DriveSectors;
        int64_t Reads;
    };
    // The count is R x F over the bytes of one read, rounded up. 64 x 4097 is 262208 bytes, 64
    // more than two reads of 131072 hold, so it takes three. With 4096-byte sectors a read is 1
    // MiB, and 262144 bytes fit in one.
    const TCase Cases[] = {
        {64, 1, 512, 1 << 20, 1},
        // 64 x 4096 bytes: two reads of 128 KiB.
        {64, 4096, 512, 1 << 20, 2},
        {64, 4097, 512, 1 << 20, 3},
        {64, 4096, 4096, 1 << 20, 1},
        {0, 5, 512, 1 << 20, 0},
        {64, 0, 512, 1 << 20, 0},
        // The partition holds only ten reads.
        {64, 1u << 30, 512, 2560, 10},
        // Absurd factors stop at the largest database read.
        {1u << 31, 1u << 31, 512, 0, TWSS::cMaxDatabaseBytes / (256 * 512)},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.R) + " x " + std::to_string(Case.F));
        EXPECT_EQ(TWSS::DatabaseReadCount(Case.R, Case.F, Case.SectorSize, Case.DriveSectors), Case.Reads);
    }
}

// The fixture's pools, mounted as the user mounts images.
class WSSTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        const ::testing::TestInfo* Info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The folder is named after the running test, so tests do not share files. A parameterized
        // test's name contains a slash, as in "VolumesReadAsTheSourceDisk/simple", which makes a
        // nested folder; create_directories builds both levels.
        FWork = BuildDir() / "test-fixtures" / "wss" / Info->name();
        std::error_code Ignored;
        // Leftovers of a run that ended before TearDown would otherwise mix with the new files.
        // The error code keeps a failed removal from throwing.
        std::filesystem::remove_all(FWork, Ignored);
        std::filesystem::create_directories(FWork);
    }
    // General is used before the base class takes the engine down, and the folder goes last, when
    // the files mounted from it are no longer needed.
    void TearDown() override
    {
        General->CloseReadSectorInfo();
        TEngineTest::TearDown();
        std::error_code Ignored;
        std::filesystem::remove_all(FWork, Ignored);
    }
    // Gives a test a fresh engine midway. It calls the base class's TearDown and SetUp on purpose:
    // this class's own would also delete FWork with the member files already written there.
    void Restart()
    {
        General->CloseReadSectorInfo();
        TEngineTest::TearDown();
        TEngineTest::SetUp();
    }
    // Member files are named after the image with the pool and a number from 0 appended, such as
    // "<image>.mirror3.0". The suffix is joined as text because it extends the file name rather
    // than adding a path component.
    static std::vector<std::filesystem::path> Members(const std::filesystem::path& AImage, const std::string& APool,
                                                      int32_t ACount)
    {
        std::vector<std::filesystem::path> Files;
        for (int32_t I = 0; I < ACount; ++I)
            Files.push_back(AImage.string() + "." + APool + "." + std::to_string(I));
        return Files;
    }
    static void MountAll(const std::vector<std::filesystem::path>& AFiles)
    {
        std::vector<std::string> Names;
        for (const std::filesystem::path& File : AFiles)
            Names.push_back(File.string());
        Drives->Mount(Names);
    }
    // The Storage Spaces drive of a volume, by its caption's start; -1 when none.
    static int32_t SpaceDrive(const std::string& AName)
    {
        for (int32_t I = 0; I < Drives->Count(); ++I) {
            const TDriveInfo& Drive = Drives->List[static_cast<size_t>(I)];
            // The volumes inside a space carry dtWSS too, so dtPhysical is what singles out the
            // space itself. rfind at position 0 is a prefix test: "Space mend" matches the caption
            // "Space mend (space)". It would also match a longer name, and the lowest drive number
            // wins, so tests mount one pool at a time.
            if (Drive.DriveTypes.Contains(dtWSS) && Drive.DriveTypes.Contains(dtPhysical) &&
                Drive.Caption.rfind(AName, 0) == 0)
                return I;
        }
        return -1;
    }
    // A pool written by wss-pool.py from AJson (a description as make-wss.sh writes it) into
    // FWork: the member files.
    std::vector<std::filesystem::path> WritePool(const std::string& AName, const std::string& AJson,
                                                 const std::string& APatch, int32_t AMembers,
                                                 const std::string& ADiskSize = "1G")
    {
        std::vector<std::filesystem::path> Files;
        for (int32_t I = 0; I < AMembers; ++I) {
            const std::filesystem::path File = FWork / (AName + "." + std::to_string(I));
            // Partition 1 starts at sector 2048 and takes 16 MiB, or 32768 sectors, so partition 2
            // starts at 34816, the number by which tests recognise the Storage Spaces partition.
            // Normal output is discarded, so any text in Said is an error.
            const std::string Said =
                Shell("truncate -s " + ADiskSize + " " + Quoted(File) + " && " + Quoted(FindTool("sgdisk")) +
                      " -o -n 1:2048:+16M -t 1:0c01 -n 2:0:0 -t 2:4202 " + Quoted(File) + " >/dev/null");
            // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot
            // be used in a function that returns one.
            EXPECT_EQ(Said, "");
            Files.push_back(File);
        }
        const std::filesystem::path Spec = FWork / (AName + ".json");
        // The stream is a temporary that closes at the end of the statement, so the text is
        // completely written before the script opens the file.
        std::ofstream(Spec) << AJson;
        const std::filesystem::path Patch = FWork / (AName + ".patch.json");
        // An empty patch is written as an empty JSON object, so the script still finds valid JSON.
        std::ofstream(Patch) << (APatch.empty() ? "{}" : APatch);
        EXPECT_EQ(Shell(Quoted(FindTool("python3")) + " " + Quoted(SourceDir() / "tests/fixtures/wss/wss-pool.py") +
                        " " + Quoted(Spec) + " " + Quoted(Patch)),
                  "");
        return Files;
    }
    // Returns what the command printed on either stream, or "exit N: ..." when it failed, so
    // comparing with "" demands both success and silence, and a mismatch shows the message. The
    // parentheses make the redirection cover a whole chain joined by "&&".
    static std::string Shell(const std::string& ACommand)
    {
        std::string Output;
        const int Status = RunCommand("(" + ACommand + ") 2>&1", &Output);
        return Status == 0 ? Output : "exit " + std::to_string(Status) + ": " + Output;
    }
    // Reads ACount sectors from ASector of the drive; the sectors left unread in AUnread.
    static TBytes ReadDrive(int32_t ADrive, int64_t ASector, int64_t ACount, int64_t* AUnread = nullptr)
    {
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADrive)];
        const int64_t S = Drives->GetBytesPerSector(&Drive);
        // The buffer starts as 0xEE so that sectors the reader never touched cannot pass for zeros
        // it wrote.
        TBytes Buffer(static_cast<size_t>(ACount * S), 0xEE);
        TReadStatus Status;
        // ASector counts from the start of the drive, while the engine is given a position that
        // includes the drive's FirstSector.
        General->ReadSectors(&Drive, Drive.FirstSector + ASector, ACount, Buffer.data(), true, &Status);
        if (AUnread != nullptr)
            *AUnread = Status.UnreadableCount();
        return Buffer;
    }
    // The volume against the source image over the byte ranges, in requests of ARequest sectors
    // at AStep sectors apart (ARequest when 0); the first difference as text.
    static std::string CompareRanges(int32_t ADrive, const std::filesystem::path& ASource,
                                     const std::vector<std::pair<int64_t, int64_t>>& ARanges, int64_t ARequest,
                                     int64_t AStep = 0)
    {
        const int64_t S = Drives->GetBytesPerSector(ADrive);
        for (const auto& [From, To] : ARanges) {
            // A step larger than the request samples the range. With 37 sectors at 1001 apart,
            // each start moves 489 sectors, or 23 back, within a 512-sector stripe unit. As 23 is
            // less than 37, requests cross unit boundaries at changing points instead of staying
            // aligned.
            for (int64_t Sector = From / S; Sector<To / S; Sector += AStep> 0 ? AStep : ARequest) {
                // Cuts the last request at the end of the range, so a request size that does not
                // divide it never compares bytes beyond it.
                const int64_t Count = std::min(ARequest, To / S - Sector);
                const TBytes Ours = ReadDrive(ADrive, Sector, Count);
                if (Ours != ReadFile(ASource, Sector * S, Count * S))
                    return "sectors " + std::to_string(Sector) + "+" + std::to_string(Count) + " differ";
            }
        }
        return {};
    }
    // The volume dumped sparse into AFile in requests of 1 MiB; False when a read failed.
    static bool Dump(int32_t ADrive, const std::filesystem::path& AFile)
    {
        const TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADrive)];
        const int64_t S = Drives->GetBytesPerSector(ADrive);
        // One MiB in sectors of the drive: 2048 of 512 bytes or 256 of 4096.
        const int64_t Step = cMiB / S;
        std::ofstream Out(AFile, std::ios::binary);
        const TBytes Zero(static_cast<size_t>(cMiB), 0);
        for (int64_t Sector = 0; Sector < Drive.SectorsCount; Sector += Step) {
            const TBytes Bytes = ReadDrive(ADrive, Sector, std::min(Step, Drive.SectorsCount - Sector));
            Out.seekp(Sector * S);
            // Pieces that are all zero are skipped, which leaves holes in the file. No piece is
            // longer than 1 MiB, so Zero is long enough for each comparison.
            if (std::memcmp(Bytes.data(), Zero.data(), Bytes.size()) != 0)
                Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
        }
        Out.close();
        // Zero pieces at the end were never written, so the file may be too short. Setting the
        // exact size restores them as a hole; without it cmp would report an early end of file.
        // The stream must be closed first so that its buffered data is out.
        std::filesystem::resize_file(AFile, static_cast<uintmax_t>(Drive.SectorsCount * S));
        return true;
    }
    std::filesystem::path FWork;
};

// The ranges where the source disk's data and the rows' boundaries lie.
const std::vector<std::pair<int64_t, int64_t>> cSourceRanges = {
    {0, 2 * cMiB},               // the GPT
    {252 * cMiB, 260 * cMiB},    // a boundary of rows of 256 MiB
    {500 * cMiB, 564 * cMiB},    // ext4, over a boundary of rows of 512 MiB
    {760 * cMiB, 790 * cMiB},    // FAT32, over a boundary of rows of 256 MiB
    {2040 * cMiB, 2060 * cMiB},  // the start of the rows without slabs
    {3068 * cMiB, 3072 * cMiB}}; // the backup GPT

// A pool of the fixture with the layout the engine should find in it.
struct TPoolCase
{
    // Used in the member file names, in the expected names "Pool ..." and "Space ...", and as the
    // name of the parameterized test, which googletest limits to letters, digits and underscores.
    const char* Pool;
    int32_t Members;
    TRaidType RaidType;
    int32_t Columns;
    int32_t BytesPerSector;
    // A member whose absence the volume survives (-1: none).
    int32_t Spare;
};

// The spare is an index into the member files and differs between the redundant pools, so the
// absent disk is not always in the same place. A simple pool has no copy or parity to fall back
// on, hence -1.
const TPoolCase cPools[] = {
    {"simple", 2, rt0, 2, 512, -1},   {"mirror3", 3, rt1e, 3, 512, 1}, {"mirror4", 4, rt10, 4, 512, 2},
    {"mirror11", 4, rt01, 4, 512, 3}, {"parity", 3, rt5, 3, 512, 0},
};

// Decodes the databases directly with ScanPools and compares the records field by field, without
// going through the drive made for the space.
TEST_F(WSSTest, PoolsOfEveryRecordVersionDecode)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_FIXTURE_IMAGE(Source, "wss");
    for (const TPoolCase& Case : cPools) {
        SCOPED_TRACE(Case.Pool);
        Restart();
        const std::vector<std::filesystem::path> Files = Members(Source, Case.Pool, Case.Members);
        for (const std::filesystem::path& File : Files)
            Drives->Mount(File.string(), false);
        TWSS::TPools Pools;
        ASSERT_TRUE(WSS->ScanPools(*Drives, Pools, -1));
        // Every member carries a copy of the database, and the copies must merge into one pool
        // rather than one per disk.
        ASSERT_EQ(Pools.size(), 1u);
        const TWSS::TPool& Pool = Pools[0];
        EXPECT_EQ(Pool.Name, std::string("Pool ") + Case.Pool);
        EXPECT_EQ(Pool.Description, "fixture pool");
        EXPECT_EQ(Pool.BytesPerSector, Case.BytesPerSector);
        ASSERT_EQ(Pool.PhysicalDisks.size(), static_cast<size_t>(Case.Members));
        for (const TWSS::TPhysicalDisk& Disk : Pool.PhysicalDisks) {
            // The expected name is built from the number in the record, so the test does not
            // depend on the order in which the disks were found.
            EXPECT_EQ(Disk.Name, "PhysicalDisk" + std::to_string(Disk.NumberInPool));
            EXPECT_EQ(Disk.Serial, "SN-" + Disk.Name);
            // The drive of the disk's Storage Spaces partition.
            ASSERT_FALSE(Drives->IsWrongNumber(Disk.DriveNumber));
            EXPECT_EQ(Drives->List[static_cast<size_t>(Disk.DriveNumber)].FirstSector, 34816);
        }
        ASSERT_EQ(Pool.Volumes.size(), 1u);
        const TWSS::TVolume& Volume = Pool.Volumes[0];
        EXPECT_EQ(Volume.Name, std::string("Space ") + Case.Pool);
        EXPECT_EQ(Volume.Description, "a space of the fixture");
        EXPECT_EQ(Volume.Size, uint64_t(3072) * cMiB);
        EXPECT_EQ(Volume.RaidType, Case.RaidType);
        EXPECT_EQ(Volume.ColumnsCount, Case.Columns);
        // Every row but the one without slabs, each column once: no copy added a slab twice.
        const int64_t Rows = Case.RaidType == rt1e ? 11 : 5;
        // 3072 MiB are 12 rows of 256 MiB for rt1e and 6 rows of 512 MiB for the other types.
        // Without the one empty row that leaves 11 and 5, so mirror3 must have 33 slabs and parity
        // 15.
        EXPECT_EQ(static_cast<int64_t>(Pool.Slabs.size()), Rows * Case.Columns);
        EXPECT_EQ(Pool.DroppedRecords, 0);
    }
}

// Makes every entry of cPools a test of its own, with its own engine and work folder.
class WSSPoolTest : public WSSTest, public ::testing::WithParamInterface<TPoolCase>
{};

// Mounts the members in a shuffled order, checks the layout, and compares the contents three ways:
// by ranges, by partition and file listings, and byte for byte. Pools with redundancy are then
// mounted again without one member.
TEST_P(WSSPoolTest, VolumesReadAsTheSourceDisk)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("mmls");
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Source, "wss");
    const std::string Mmls = Quoted(FindTool("mmls"));
    const std::string Fls = Quoted(FindTool("fls"));
    std::string SourceMmls;
    RunCommand(Mmls + " " + Quoted(Source), &SourceMmls);
    std::string SourceExt;
    // The two offsets are the partition starts in 512-byte sectors: 500 MiB x 2048 = 1024000 and
    // 760 MiB x 2048 = 1556480.
    RunCommand(Fls + " -r -o 1024000 " + Quoted(Source), &SourceExt);
    std::string SourceFat;
    RunCommand(Fls + " -r -o 1556480 " + Quoted(Source), &SourceFat);
    // If fls failed on the source, the later comparison could succeed with two empty listings, so
    // both must hold something.
    ASSERT_NE(SourceExt, "");
    ASSERT_NE(SourceFat, "");
    // The fixed seed gives the same member order on each run, so a failure can be repeated.
    std::mt19937 Shuffle(84);
    {
        const TPoolCase& Case = GetParam();
        std::vector<std::filesystem::path> Files = Members(Source, Case.Pool, Case.Members);
        std::shuffle(Files.begin(), Files.end(), Shuffle);
        MountAll(Files);
        const int32_t Space = SpaceDrive(std::string("Space ") + Case.Pool);
        ASSERT_GE(Space, 0);
        // This reference and Segments below point into the engine's list and must not be used
        // after the Restart further down.
        const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Space)];
        EXPECT_EQ(Drive.Drive, std::string("Space ") + Case.Pool);
        EXPECT_EQ(Drive.SectorsCount, 3072 * cMiB / 512);
        EXPECT_EQ(Drive.RaidInfo.Manufacturer, rmWindows);
        EXPECT_EQ(Drive.RaidInfo.RaidType, Case.RaidType);
        EXPECT_EQ(Drive.RaidInfo.BlockSize, 262144);
        EXPECT_EQ(Drive.RaidInfo.Status, rsGood);
        EXPECT_EQ(Drive.RaidInfo.Disks.size(), static_cast<size_t>(Case.Members));
        // Rows of 256 MiB x data columns; the last ends with the drive.
        const std::vector<TWSSSegment>& Segments = Drive.WSSInfo.Segments;
        ASSERT_FALSE(Segments.empty());
        EXPECT_EQ(Segments.back().Offset + Segments.back().Size, Drive.SectorsCount);
        EXPECT_TRUE(RaidAutodetect->AutodetectedVendors().Contains(rmWindows));
        // The two partitions of the source, as volumes of the space (beside its unallocated spaces).
        std::vector<int64_t> Starts;
        for (const int32_t Volume : Drive.Volumes) {
            const TDriveInfo& Found = Drives->List[static_cast<size_t>(Volume)];
            EXPECT_TRUE(Found.DriveTypes.Contains(dtWSS));
            // Unallocated spaces are listed as volumes too and would add starts that belong to no
            // partition.
            if (Found.ReceivedType != rtByUnallocatedSpace)
                Starts.push_back(Found.FirstSector);
        }
        EXPECT_EQ(Starts, (std::vector<int64_t>{1024000, 1556480}));
        EXPECT_EQ(CompareRanges(Space, Source, cSourceRanges, 2048), "");
        // Small unaligned requests around 256 MiB and 512 MiB, where rows meet, complement the
        // aligned 1 MiB requests above.
        EXPECT_EQ(CompareRanges(Space, Source, {{252 * cMiB, 260 * cMiB}, {508 * cMiB, 516 * cMiB}}, 37, 1001), "");
        // The whole volume equals the source, as sleuthkit sees it.
        const std::filesystem::path DumpFile = FWork / "space.dump";
        ASSERT_TRUE(Dump(Space, DumpFile));
        std::string OursMmls;
        RunCommand(Mmls + " " + Quoted(DumpFile), &OursMmls);
        EXPECT_EQ(OursMmls, SourceMmls);
        std::string OursExt;
        RunCommand(Fls + " -r -o 1024000 " + Quoted(DumpFile), &OursExt);
        EXPECT_EQ(OursExt, SourceExt);
        std::string OursFat;
        RunCommand(Fls + " -r -o 1556480 " + Quoted(DumpFile), &OursFat);
        EXPECT_EQ(OursFat, SourceFat);
        EXPECT_EQ(Shell("cmp " + Quoted(DumpFile) + " " + Quoted(Source)), "");
        std::filesystem::remove(DumpFile);
        // Redundancy stands in for an absent member.
        if (Case.Spare >= 0) {
            Restart();
            // The list is built anew because Files was shuffled; only in this order does the index
            // Spare pick the member with that number.
            std::vector<std::filesystem::path> Rest = Members(Source, Case.Pool, Case.Members);
            Rest.erase(Rest.begin() + Case.Spare);
            MountAll(Rest);
            const int32_t Degraded = SpaceDrive(std::string("Space ") + Case.Pool);
            ASSERT_GE(Degraded, 0);
            EXPECT_EQ(Drives->List[static_cast<size_t>(Degraded)].RaidInfo.Status, rsRecoverable);
            // The contents must still match in full: what lay on the absent member has to come
            // from a copy or from parity.
            EXPECT_EQ(CompareRanges(Degraded, Source, cSourceRanges, 2048), "");
            EXPECT_EQ(CompareRanges(Degraded, Source, {{508 * cMiB, 516 * cMiB}}, 37, 1001), "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pools, WSSPoolTest, ::testing::ValuesIn(cPools),
                         [](const ::testing::TestParamInfo<TPoolCase>& AInfo) {
                             // The pool's name becomes the suffix of the test name, in place of a
                             // plain index.
                             return std::string(AInfo.param.Pool);
                         });

// The space has 4096-byte sectors on disks partitioned in 512-byte ones, so a mix-up of the two
// units would shift offsets by a factor of 8.
TEST_F(WSSTest, PoolOfLargeSectorsOnSmallSectorDisks)
{
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Source, "wss");
    MountAll(Members(Source, "simple4k", 2));
    const int32_t Space = SpaceDrive("Space simple4k");
    ASSERT_GE(Space, 0);
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Space)];
    EXPECT_EQ(Drive.BytesPerSector, 4096);
    // 1 GiB in 4096-byte sectors is 262144, which two rows of 131072 fill exactly.
    EXPECT_EQ(Drive.SectorsCount, 1024 * cMiB / 4096);
    ASSERT_EQ(Drive.WSSInfo.Segments.size(), 2u);
    // A row of 512 MiB in sectors of 4096 bytes.
    EXPECT_EQ(Drive.WSSInfo.Segments[1].Offset, 131072);
    const std::filesystem::path Ext = Source.string() + ".4k";
    EXPECT_EQ(CompareRanges(Space, Ext, {{0, 4 * cMiB}, {508 * cMiB, 516 * cMiB}}, 256), "");
    EXPECT_EQ(CompareRanges(Space, Ext, {{510 * cMiB, 514 * cMiB}}, 3, 7), "");
    // The file system over the whole space is its one volume.
    ASSERT_EQ(Drive.Volumes.size(), 1u);
    const std::filesystem::path DumpFile = FWork / "space.dump";
    ASSERT_TRUE(Dump(Space, DumpFile));
    EXPECT_EQ(Shell("cmp " + Quoted(DumpFile) + " " + Quoted(Ext)), "");
}

// A simple space of 2 columns over two disks of 1 GiB, one row (512 MiB) unless a case says
// otherwise; DISK0 and DISK1 stand for the member files, NTFS for a file system image.
const char* const cMendPool = R"({"sector": 512,
 "pool": {"guid": "11112222-33334444-55556666-77778888", "name": "Pool mend", "serial": 5, "exponent": 9},
 "R": 64,
 "disks": [{"file": "DISK0", "guid": "d1d1d1d1-22223333-44445555-66667777", "number": 1, "name": "one"},
           {"file": "DISK1", "guid": "d2d2d2d2-22223333-44445555-66667777", "number": 2, "name": "two"}],
 "volumes": [{"id": 1, "guid": "a1a1a1a1-22223333-44445555-66667777", "name": "Space mend",
              "size": 536870912, "code": 1, "copies": 1, "columns": 2, "version": 6}],
 "slabs": [{"volume": 1, "row": 0, "column": 0, "disk": 1, "slab": 0, "serial": 10},
           {"volume": 1, "row": 0, "column": 1, "disk": 2, "slab": 0, "serial": 10}]})";

std::string Replaced(std::string AText, const std::string& AFrom, const std::string& ATo)
{
    // The search resumes behind the inserted text, so a replacement that contains AFrom is not
    // replaced again. AFrom must not be empty, as an empty text is found at any position and the
    // loop would not end.
    for (size_t At = AText.find(AFrom); At != std::string::npos; At = AText.find(AFrom, At + ATo.size()))
        AText.replace(At, AFrom.size(), ATo);
    return AText;
}

// Builds a fresh pool of two disks for each case, changed by the case's patch, mounts it and hands
// the result to the case's Check.
TEST_F(WSSTest, MendedCases)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("sgdisk");
    VELMORA_NEED_TOOL("mkntfs");
    const std::filesystem::path Ntfs = FWork / "ntfs.img";
    ASSERT_EQ(Shell("truncate -s 64M " + Quoted(Ntfs) + " && " + Quoted(FindTool("mkntfs")) + " -q -F -Q -L space " +
                    Quoted(Ntfs) + " >/dev/null 2>&1"),
              "");
    const std::string NtfsData = R"("data": [{"volume": 1, "source": "NTFS", "mode": "md:0:0", "members": 2,
        "align": [2, 1], "row_bytes": 536870912, "rows": [0]}])";
    // The size is three rows of 512 MiB, but only the first and the last have slabs. The row
    // number counts 256 MiB steps of the volume, so row 4 begins at 1024 MiB and the gap runs from
    // 512 to 1024 MiB. The last row also swaps the disks of its columns.
    const std::string TwoRows = R"("volumes": [{"id": 1, "guid": "a1a1a1a1-22223333-44445555-66667777",
        "name": "Space mend", "size": 1610612736, "code": 1, "copies": 1, "columns": 2, "version": 6}],
      "slabs": [{"volume": 1, "row": 0, "column": 0, "disk": 1, "slab": 0},
                {"volume": 1, "row": 0, "column": 1, "disk": 2, "slab": 0},
                {"volume": 1, "row": 4, "column": 0, "disk": 2, "slab": 1},
                {"volume": 1, "row": 4, "column": 1, "disk": 1, "slab": 1}])";
    struct TCase
    {
        const char* Name;
        std::string Patch;
        // Receives the space's drive number, -1 when there is none, and the drives of the Storage
        // Spaces partitions of DISK0 and DISK1 in that order.
        std::function<void(int32_t ASpace, const std::vector<int32_t>& APartitions)> Check;
    };
    const TCase Cases[] = {
        {"a database larger than one read is read whole",
         // The filler's blocks come first: a single read would miss the slabs.
         R"({"filler": 3000, "order": "kept"})",
         [](int32_t ASpace, const std::vector<int32_t>& APartitions) {
             ASSERT_GE(ASpace, 0);
             // One read of 256 sectors of 512 bytes holds 2048 blocks of 64 bytes, fewer than the
             // 3000 of the filler. A segment with both columns therefore shows that the reading
             // went on past the first request.
             const std::vector<TWSSSegment>& Segments = Drives->List[static_cast<size_t>(ASpace)].WSSInfo.Segments;
             ASSERT_EQ(Segments.size(), 1u);
             ASSERT_EQ(Segments[0].Raid.Disks.size(), 2u);
             EXPECT_EQ(Segments[0].Raid.Disks[0].DriveNumber, APartitions[0]);
             EXPECT_EQ(Segments[0].Raid.Disks[1].DriveNumber, APartitions[1]);
         }},
        {"a missing middle block drops that record and is counted",
         R"({"volumes": [{"id": 1, "guid": "a1a1a1a1-22223333-44445555-66667777", "name": "Space mend",
               "size": 536870912, "code": 1, "copies": 1, "columns": 2, "version": 6},
              {"id": 2, "guid": "a2a2a2a2-22223333-44445555-66667777", "name": "Space lost",
               "description": "a description long enough for three blocks of the record", "size": 536870912,
               "code": 1, "copies": 1, "columns": 2, "version": 6}],
             "damage": {"drop_piece": ["volume1", 1]}})",
         [](int32_t ASpace, const std::vector<int32_t>&) {
             ASSERT_GE(ASpace, 0);
             EXPECT_LT(SpaceDrive("Space lost"), 0);
             // The count of dropped records is not kept on the drive, so it is looked up in the
             // autodetection's item for Storage Spaces.
             const auto& Items = RaidAutodetect->EngineerItems();
             const auto Item = std::find_if(Items.begin(), Items.end(), [](const TRaidAutodetect::TEngineerItem& A) {
                 return A.ReceivedFunction == "Windows Storage Spaces";
             });
             ASSERT_NE(Item, Items.end());
             // One copy of the database on each disk lost the block.
             EXPECT_EQ(Item->DroppedRecords, 2);
         }},
        {"the copy with the higher command serial wins",
         R"({"copies": {"0": {"omit": [0], "extra": [{"volume": 1, "row": 0, "column": 0, "disk": 2, "slab": 3,
             "serial": 4}]}}})",
         [](int32_t ASpace, const std::vector<int32_t>& APartitions) {
             ASSERT_GE(ASpace, 0);
             const TRaidDisk& Column =
                 Drives->List[static_cast<size_t>(ASpace)].WSSInfo.Segments.at(0).Raid.Disks.at(0);
             // The copy on DISK0 places column 0 on disk 2 with serial 4, the copy on DISK1 places
             // it on disk 1 with serial 10. Serial 10 must win although the other copy belongs to
             // the first member.
             EXPECT_EQ(Column.DriveNumber, APartitions[0]);
             // Slab 0 lies two slabs, or 536870912 bytes, into the partition. This offset is in
             // bytes, unlike the offsets and sizes of segments, which are in sectors.
             EXPECT_EQ(Column.Offset, 2 * cSlab);
         }},
        {"a row without slabs reads as zeros, reported", "{" + TwoRows + "}",
         [](int32_t ASpace, const std::vector<int32_t>&) {
             ASSERT_GE(ASpace, 0);
             const TDriveInfo& Drive = Drives->List[static_cast<size_t>(ASpace)];
             // Three rows give two segments: the row without slabs has none and stays a gap
             // between them.
             ASSERT_EQ(Drive.WSSInfo.Segments.size(), 2u);
             EXPECT_EQ(Drive.WSSInfo.Segments[0].Size, 2 * cSlab / 512);
             int64_t Unread = 0;
             // Starts 2048 sectors before the end of the first row, at 1046528, and reads 4096, so
             // exactly the second half falls into the gap.
             const TBytes Bytes = ReadDrive(ASpace, 2 * cSlab / 512 - 2048, 4096, &Unread);
             EXPECT_EQ(Unread, 2048);
             // ReadDrive filled the buffer with 0xEE, so zeros here were put there by the reader.
             EXPECT_TRUE(std::all_of(Bytes.begin() + 2048 * 512, Bytes.end(), [](uint8_t B) { return B == 0; }));
             // Leaves the gap at its other end: 8 sectors before 1024 MiB are unread and the 8
             // after it come from the last row.
             ReadDrive(ASpace, 4 * cSlab / 512 - 8, 16, &Unread);
             EXPECT_EQ(Unread, 8);
         }},
        {"dual parity is an array without volumes",
         R"({"volumes": [{"id": 1, "guid": "a1a1a1a1-22223333-44445555-66667777", "name": "Space mend",
               "size": 536870912, "code": 3, "copies": 3, "columns": 4, "version": 6}],
             "slabs": [{"volume": 1, "row": 0, "column": 0, "disk": 1, "slab": 0},
                       {"volume": 1, "row": 0, "column": 1, "disk": 2, "slab": 0},
                       {"volume": 1, "row": 0, "column": 2, "disk": 1, "slab": 1},
                       {"volume": 1, "row": 0, "column": 3, "disk": 2, "slab": 1}]})",
         [](int32_t ASpace, const std::vector<int32_t>&) {
             ASSERT_GE(ASpace, 0);
             const TDriveInfo& Drive = Drives->List[static_cast<size_t>(ASpace)];
             // The space is still listed as a drive, but its type stays rtAuto and no volumes are
             // looked for inside it.
             EXPECT_EQ(Drive.RaidInfo.RaidType, rtAuto);
             EXPECT_TRUE(Drive.Volumes.empty());
         }},
        {"NTFS at sector 0 of a simple space is its volume", "{" + NtfsData + "}",
         [](int32_t ASpace, const std::vector<int32_t>&) {
             ASSERT_GE(ASpace, 0);
             const TDriveInfo& Drive = Drives->List[static_cast<size_t>(ASpace)];
             EXPECT_EQ(Drive.FileSystem, fsNTFS);
             // The part in parentheses is the label given to mkntfs with -L.
             EXPECT_EQ(Drive.Caption, "Space mend (space)");
         }},
        {"deleting a member names it -1 in every segment and reports the space and its volumes once",
         "{" + TwoRows + ", " + NtfsData + "}",
         [](int32_t ASpace, const std::vector<int32_t>& APartitions) {
             ASSERT_GE(ASpace, 0);
             // A copy, so that the expected numbers are worked out from the list as it was before
             // the call.
             const std::vector<int32_t> Volumes = Drives->List[static_cast<size_t>(ASpace)].Volumes;
             ASSERT_FALSE(Volumes.empty());
             std::vector<int32_t> Updated;
             WSS->DriveDeleted(APartitions[0], Updated);
             // The reported numbers are those valid after the removal: with drive 3 deleted, space
             // 5 is reported as 4, while a space numbered 2 keeps its number.
             std::vector<int32_t> Want{ASpace - (ASpace > APartitions[0] ? 1 : 0)};
             for (const int32_t Volume : Volumes)
                 Want.push_back(Volume - (Volume > APartitions[0] ? 1 : 0));
             // Sorting makes the order of the reports irrelevant, while comparing whole vectors
             // still catches a number reported twice.
             std::sort(Updated.begin(), Updated.end());
             std::sort(Want.begin(), Want.end());
             EXPECT_EQ(Updated, Want);
             // The list is indexed with the old number because DriveDeleted adjusts the layouts
             // but leaves the entry of the deleted drive in place.
             for (const TWSSSegment& Segment : Drives->List[static_cast<size_t>(ASpace)].WSSInfo.Segments) {
                 // Both rows use both disks, so no segment can be without the lost member.
                 const bool Lost = std::any_of(Segment.Raid.Disks.begin(), Segment.Raid.Disks.end(),
                                               [](const TRaidDisk& A) { return A.DriveNumber == -1; });
                 EXPECT_TRUE(Lost);
             }
         }},
    };
    int32_t Index = 0;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Restart();
        // Each case gets its own file names, mend0.0 and mend0.1, then mend1.0 and so on, so no
        // case reads the disks of an earlier one.
        const std::string Name = "mend" + std::to_string(Index++);
        std::string Json = Replaced(cMendPool, "DISK0", (FWork / (Name + ".0")).string());
        Json = Replaced(Json, "DISK1", (FWork / (Name + ".1")).string());
        const std::vector<std::filesystem::path> Files =
            WritePool(Name, Json, Replaced(Case.Patch, "NTFS", Ntfs.string()), 2);
        MountAll(Files);
        std::vector<int32_t> Partitions;
        for (const std::filesystem::path& File : Files) {
            // The drive is looked up by the canonical path, with symbolic links in the work folder
            // resolved.
            const int32_t Disk = Drives->GetDriveOfFile(std::filesystem::canonical(File).string());
            int32_t Pool = -1;
            for (const int32_t Part : Drives->GetPhysicalDriveVolumes(Disk, false)) {
                // Skips the small first partition. If none starts here, Pool stays -1 and the
                // place in the list is kept, so the indexes still match DISK0 and DISK1.
                if (Drives->List[static_cast<size_t>(Part)].FirstSector == 34816)
                    Pool = Part;
            }
            Partitions.push_back(Pool);
        }
        Case.Check(SpaceDrive("Space mend"), Partitions);
    }
}

// Damages the first member of a good pool in many ways and mounts it beside the intact second one.
// No particular result is required: a space may appear or not, but mounting and reading must
// finish without a large allocation.
TEST_F(WSSTest, DamagedDatabasesStayNeutral)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("sgdisk");
    std::string Json = Replaced(cMendPool, "DISK0", (FWork / "good.0").string());
    Json = Replaced(Json, "DISK1", (FWork / "good.1").string());
    const std::vector<std::filesystem::path> Good = WritePool("good", Json, "", 2);
    constexpr int64_t cPartition = 34816 * 512;
    // The SDBB blocks of the good member's database.
    const TBytes Area = ReadFile(Good[0], cPartition, cMiB);
    std::vector<int64_t> Blocks;
    // The step equals the R of 64 in cMendPool; with another R the blocks would lie elsewhere. The
    // stored positions are offsets in the member file, not in the partition.
    for (int64_t At = 0; At + 64 <= static_cast<int64_t>(Area.size()); At += 64) {
        if (std::memcmp(Area.data() + At, "SDBB", 4) == 0)
            Blocks.push_back(cPartition + At);
    }
    // Without blocks the patches that loop over them would change nothing and their cases would
    // pass for no reason.
    ASSERT_GT(Blocks.size(), 5u);
    using TPatch = std::function<void(std::fstream&, const std::filesystem::path&)>;
    const auto Put = [](std::fstream& AFile, int64_t AAt, std::vector<uint8_t> ABytes) {
        AFile.seekp(AAt);
        AFile.write(reinterpret_cast<const char*>(ABytes.data()), static_cast<std::streamsize>(ABytes.size()));
    };
    // R and F of the database header, at 36 and 40 of its second sector.
    const int64_t cR = cPartition + 512 + 36;
    const int64_t cF = cPartition + 512 + 40;
    struct TCase
    {
        const char* Name;
        TPatch Patch;
    };
    // One generator serves the random cases in turn, so adding or reordering cases before them
    // changes the bytes they write.
    std::mt19937 Random(84);
    const TCase Cases[] = {
        {"truncated inside the database",
         [&](std::fstream&, const std::filesystem::path& AFile) {
             // 9000 bytes are 17 sectors of 512 and 296 bytes more, so the file also ends in the
             // middle of a sector.
             std::filesystem::resize_file(AFile, cPartition + 9000);
         }},
        {"truncated before its slab",
         [&](std::fstream&, const std::filesystem::path& AFile) {
             // Keeps the database but ends one slab into the partition, while slab 0 only begins
             // after two.
             std::filesystem::resize_file(AFile, cPartition + cSlab);
         }},
        {"R of 0",
         [&](std::fstream& AFile, const std::filesystem::path&) {
             Put(AFile, cR, {0, 0, 0, 0});
         }},
        {"F of 0",
         [&](std::fstream& AFile, const std::filesystem::path&) {
             Put(AFile, cF, {0, 0, 0, 0});
         }},
        {"R of 2^31",
         [&](std::fstream& AFile, const std::filesystem::path&) {
             Put(AFile, cR, {0x80, 0, 0, 0});
         }},
        {"F of 2^31",
         [&](std::fstream& AFile, const std::filesystem::path&) {
             Put(AFile, cF, {0x80, 0, 0, 0});
         }},
        {"R and F of 2^31",
         [&](std::fstream& AFile, const std::filesystem::path&) {
             // The product is 2^62, which fits in 64 bits but would become 0 in 32-bit arithmetic.
             Put(AFile, cR, {0x80, 0, 0, 0});
             Put(AFile, cF, {0x80, 0, 0, 0});
         }},
        {"the header's shift at its largest",
         [&](std::fstream& AFile, const std::filesystem::path&) {
             Put(AFile, cPartition + 512 + 8, {0xFF, 0xFF});
         }},
        {"chain counts of 65535",
         [&](std::fstream& AFile, const std::filesystem::path&) {
             // The count of pieces is at byte 14 of a block, after the signature, position, chain
             // and piece number. With 65535 in it, no record of this copy can be complete.
             for (const int64_t Block : Blocks)
                 Put(AFile, Block + 14, {0xFF, 0xFF});
         }},
        {"random block bytes",
         [&](std::fstream& AFile, const std::filesystem::path&) {
             for (const int64_t Block : Blocks) {
                 std::vector<uint8_t> Bytes(60);
                 for (uint8_t& Byte : Bytes)
                     Byte = static_cast<uint8_t>(Random());
                 // Writing from byte 4 spares the signature, so the blocks are still collected,
                 // now with random chains and counts.
                 Put(AFile, Block + 4, Bytes);
             }
         }},
        {"random record bytes",
         [&](std::fstream& AFile, const std::filesystem::path&) {
             for (const int64_t Block : Blocks) {
                 std::vector<uint8_t> Bytes(48);
                 // Mixes in many FF bytes, so that fields read from the records often hold very
                 // large values.
                 for (uint8_t& Byte : Bytes)
                     Byte = static_cast<uint8_t>(Random() % 4 == 0 ? 0xFF : Random());
                 // Starting at byte 16 keeps the block headers intact, so the pieces still join
                 // and the random bytes get as far as the record decoding.
                 Put(AFile, Block + 16, Bytes);
             }
         }},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Restart();
        std::vector<std::filesystem::path> Files;
        for (size_t I = 0; I < Good.size(); ++I) {
            Files.push_back(FWork / ("bad." + std::to_string(I)));
            // Each case damages a copy, so the good members stay usable for the next. Sparse
            // copying keeps the mostly empty 1 GiB files small on disk.
            ASSERT_EQ(Shell("cp --sparse=always " + Quoted(Good[I]) + " " + Quoted(Files.back())), "");
        }
        {
            // Opening for both input and output keeps the existing contents; output alone would
            // empty the file. The enclosing block closes the stream, so the patch is written out
            // before the mount.
            std::fstream File(Files[0], std::ios::in | std::ios::out | std::ios::binary);
            Case.Patch(File, Files[0]);
        }
        // Created after the patching, so that the test's own preparations do not count towards the
        // largest allocation.
        largest_allocation::TWatch Watch;
        MountAll(Files);
        const int32_t Space = SpaceDrive("Space mend");
        if (Space >= 0) {
            const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Space)];
            // Reads at the start, in the middle and over the last 8 sectors, since a space built
            // from damaged records may have any layout.
            for (const int64_t Sector : {int64_t(0), Drive.SectorsCount / 2, Drive.SectorsCount - 8})
                ReadDrive(Space, Sector, 8);
        }
        // Nothing is sized by the damaged fields: the largest block is a read of the layers.
        EXPECT_LT(Watch.Bytes(), size_t(40) << 20);
    }
}

} // namespace
