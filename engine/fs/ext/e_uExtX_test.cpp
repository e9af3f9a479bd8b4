// The ext2/3/4 reader over volumes made by mke2fs -d and debugfs, checked against dumpe2fs
// (superblock and groups), debugfs stat (inodes and their maps) and icat (bytes), and over small
// hand-made superblocks, inodes and map blocks for the cases no tool makes; damaged copies of
// the volumes must give neutral answers with bounded reads and allocations.
// GCC 12 reports a false "may be used uninitialized" inside <regex> when it inlines the
// automaton's states at -O2 with the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "LargestAllocation.h"
#include "TestSupport.h"

#include "e_uDrives.h"
#include "e_uExtX.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <nettle/sha2.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

// The reader's private operations, for the tests.
class TExtXInspector
{
public:
    // Hands over to the one global reader, so what a call leaves in its caches is still there for
    // the next call and for file reads through General.
    static bool ReadInode(PDriveInfo ADrive, uint32_t AInode, TExtX::TAnalyzedInode& AInfo)
    {
        return ExtX->ReadInode(ADrive, AInode, AInfo);
    }
    // Parses a record straight from memory, starting at byte 0, so a test needs no inode table on
    // the image. Indirect blocks and extent nodes that the record names are still read from
    // ADrive.
    static bool ParseInode(PDriveInfo ADrive, const TBytes& AData, TExtX::TAnalyzedInode& AInfo)
    {
        return ExtX->ParseInode(ADrive, AData, 0, AInfo);
    }
    // Inode numbers count from 1. Numbers outside the volume, such as 0, come back as not free,
    // the same answer as for an inode in use.
    static bool IsInodeFree(PDriveInfo ADrive, int64_t AInode) { return ExtX->IsInodeFree(ADrive, AInode, true); }
    // Marks the block and puts in AWas whether it was marked before the call, so a first call
    // gives false and a second one true. A block outside the groups' data areas stays unmarked and
    // gives false.
    static void SetBlockAnalysed(PDriveInfo ADrive, int64_t ABlock, bool& AWas)
    {
        ExtX->SetBlockAnalysed(ADrive, ABlock, AWas);
    }
    static bool IsBlockAnalysed(PDriveInfo ADrive, int64_t ABlock) { return ExtX->IsBlockAnalysed(ADrive, ABlock); }
    static bool IsSuperblockCopyGroup(uint64_t AGroup) { return TExtX::IsSuperblockCopyGroup(AGroup); }
    // Asks for one sector and throws the bytes away: the callers look at the number of device
    // reads and at the cache slots instead, to tell a hit from a miss.
    static bool GetInodeSectors(PDriveInfo ADrive, int64_t ASector)
    {
        TBytes Inode;
        return ExtX->GetInodeSectors(ADrive, ASector, 1, Inode, 0, 1);
    }
    static size_t SlotCount() { return ExtX->FLastInodeDatas.size(); }
    static int64_t SlotSector(size_t ASlot) { return ExtX->FLastInodeDatas[ASlot].Sector; }
    // The slot that the next miss will fill. It wraps to 0 after the last slot and survives the
    // emptying of the cache.
    static int32_t NextSlot() { return ExtX->FLastInodeDataNumber; }
};

namespace {

// 128 KiB. A file of 300000 bytes takes three pieces: two full ones and a last one of 37856 bytes.
constexpr int64_t cPiece = 131072;

// The result has ACount bytes even where the file ends sooner; a short read is not reported.
TBytes ReadBytes(const std::filesystem::path& APath, int64_t AOffset, int64_t ACount)
{
    TBytes Result(static_cast<size_t>(ACount));
    std::ifstream Stream(APath, std::ios::binary);
    Stream.seekg(AOffset);
    Stream.read(reinterpret_cast<char*>(Result.data()), ACount);
    return Result;
}

// Overwrites bytes in place. Opening for input and output together keeps the rest of the file, but
// it needs a file that already exists, which is why the hand-made images are first created empty
// and then resized.
void WriteAt(const std::filesystem::path& APath, int64_t AOffset, const TBytes& ABytes)
{
    std::fstream Stream(APath, std::ios::binary | std::ios::in | std::ios::out);
    Stream.seekp(AOffset);
    Stream.write(reinterpret_cast<const char*>(ABytes.data()), static_cast<std::streamsize>(ABytes.size()));
}

// Stores the low AWidth bytes of AValue, lowest byte first, as the ext structures hold their
// numbers: 0xF30A with width 2 becomes 0A F3. Higher bits are dropped. The buffer must already
// reach AOffset + AWidth, and AWidth may be at most 8.
void Put(TBytes& ABuffer, size_t AOffset, uint64_t AValue, int AWidth)
{
    for (int I = 0; I < AWidth; ++I)
        ABuffer[AOffset + static_cast<size_t>(I)] = static_cast<uint8_t>(AValue >> (8 * I));
}

// The same encoding in a buffer of its own, ready for WriteAt: Le(7, 4) gives 07 00 00 00.
TBytes Le(uint64_t AValue, int AWidth)
{
    TBytes Result(static_cast<size_t>(AWidth));
    Put(Result, 0, AValue, AWidth);
    return Result;
}

// Gives lower-case hexadecimal text, since the digests from the manifest and from the icat script
// are compared with it as strings.
std::string Sha256(const TBytes& AData)
{
    sha256_ctx Context;
    sha256_init(&Context);
    sha256_update(&Context, AData.size(), AData.data());
    uint8_t Digest[SHA256_DIGEST_SIZE];
    sha256_digest(&Context, sizeof(Digest), Digest);
    static const char cHex[] = "0123456789abcdef";
    std::string Text;
    for (const uint8_t Byte : Digest) {
        // The high half of the byte comes first, so 0xAF is written as "af".
        Text += cHex[Byte >> 4];
        Text += cHex[Byte & 15];
    }
    return Text;
}

// The SHA-256 of what icat gives for each inode, all read by one process (tests/tools/icat-sha256);
// an inode icat cannot read is missing.
std::map<uint64_t, std::string> IcatSha256(const std::filesystem::path& AImage, const std::vector<uint64_t>& AInodes)
{
    // The inode numbers follow the image path as arguments of one command, which saves starting a
    // process per file.
    std::string Command =
        "python3 '" + (SourceDir() / "tests/tools/icat-sha256").string() + "' '" + AImage.string() + "'";
    for (const uint64_t Inode : AInodes)
        Command += " " + std::to_string(Inode);
    std::string Output;
    RunCommand(Command, &Output);
    std::map<uint64_t, std::string> Digests;
    std::istringstream Lines(Output);
    uint64_t Inode = 0;
    std::string Digest;
    // The script's output is read as pairs of inode number and digest, whatever white space lies
    // between them.
    while (Lines >> Inode >> Digest) {
        // A dash stands for an inode that icat could not read. Leaving it out of the map lets the
        // caller tell it from a wrong digest.
        if (Digest != "-")
            Digests[Inode] = Digest;
    }
    return Digests;
}

// ---- What dumpe2fs says

std::map<std::string, std::string> DumpHeader(const std::filesystem::path& AImage)
{
    // Turns the "name: value" lines of the superblock listing into a map with trimmed values, so
    // "Block size:    4096" becomes the entry "Block size" with "4096".
    std::string Output;
    RunCommand("dumpe2fs -h '" + AImage.string() + "' 2>/dev/null", &Output);
    std::map<std::string, std::string> Result;
    std::istringstream Lines(Output);
    std::string Line;
    while (std::getline(Lines, Line)) {
        // Splitting at the first colon keeps values that hold colons themselves, such as times, in
        // one piece.
        const size_t Colon = Line.find(':');
        if (Colon == std::string::npos)
            continue;
        Result[Line.substr(0, Colon)] = TrimText(Line.substr(Colon + 1));
    }
    return Result;
}

// One block group as dumpe2fs prints it. The numbers are block numbers counted from the start of
// the volume, and InodeTableEnd is the table's last block, not the one after it.
struct TDumpedGroup
{
    bool Copy = false;
    int64_t BlockBitmap = 0;
    int64_t InodeBitmap = 0;
    int64_t InodeTable = 0;
    int64_t InodeTableEnd = 0;
    int64_t First = 0;
};

std::vector<TDumpedGroup> DumpGroups(const std::filesystem::path& AImage)
{
    std::string Output;
    RunCommand("dumpe2fs '" + AImage.string() + "' 2>/dev/null", &Output);
    std::vector<TDumpedGroup> Result;
    std::istringstream Lines(Output);
    std::string Line;
    std::smatch Match;
    // A "Group" line opens a new record and the lines after it fill that record until the next
    // "Group" line. Lines before the first group are skipped, and the order of the output gives
    // the index, so element G is group G.
    while (std::getline(Lines, Line)) {
        if (std::regex_search(Line, Match, std::regex(R"(^Group (\d+): \(Blocks (\d+)-)"))) {
            Result.emplace_back();
            Result.back().First = std::stoll(Match[2]);
        } else if (Result.empty()) {
            continue;
        } else if (std::regex_search(Line, std::regex(R"((Primary|Backup) superblock at)"))) {
            Result.back().Copy = true;
        } else if (std::regex_search(Line, Match, std::regex(R"(Block bitmap at (\d+))"))) {
            Result.back().BlockBitmap = std::stoll(Match[1]);
        } else if (std::regex_search(Line, Match, std::regex(R"(Inode bitmap at (\d+))"))) {
            Result.back().InodeBitmap = std::stoll(Match[1]);
        } else if (std::regex_search(Line, Match, std::regex(R"(Inode table at (\d+)-(\d+))"))) {
            Result.back().InodeTable = std::stoll(Match[1]);
            Result.back().InodeTableEnd = std::stoll(Match[2]);
        }
    }
    return Result;
}

// ---- What debugfs says of files

struct TStatted
{
    // What debugfs reports for one path. Times are Unix seconds. Runs uses the reader's own type,
    // where a start of 0 means a hole, so that both sides can be compared as they stand.
    uint32_t Inode = 0;
    std::string Type;
    int64_t Size = 0;
    int64_t ModifiedTime = 0;
    int64_t AccessTime = 0;
    bool Inline = false;
    // The runs debugfs lists, in file order, with holes and the trailing hole.
    TExtX::TDataBlocks Runs;
};

// The runs of a debugfs map line ("(0-11):4910-4921, (IND):4922, (1220):2066, (0-9):[u]100-109"),
// holes filled in up to ABlocks.
TExtX::TDataBlocks RunsOfMapLine(const std::string& ALine, int64_t ABlocks)
{
    // One token of the map line: the first block in the file, the number of blocks and the first
    // block on the volume. Physical 0 stands for blocks that read as zeros.
    struct TMapped
    {
        int64_t Logical, Count, Physical;
    };
    std::vector<TMapped> Mapped;
    // Takes only tokens whose brackets hold numbers, so metadata blocks such as "(IND):4922" drop
    // out by themselves. "(0-11):4910-4921" gives logical 0, 12 blocks, physical 4910; the end of
    // the physical range is not needed.
    const std::regex Token(R"(\((\d+)(?:-(\d+))?\):(\[u\])?(\d+))");
    for (auto It = std::sregex_iterator(ALine.begin(), ALine.end(), Token); It != std::sregex_iterator(); ++It) {
        const std::smatch& M = *It;
        const int64_t First = std::stoll(M[1]);
        const int64_t Last = M[2].matched ? std::stoll(M[2]) : First;
        // An extent marked [u] is allocated but not written. It reads as zeros, so its physical
        // number is replaced by 0 and it becomes a hole.
        Mapped.push_back({First, Last - First + 1, M[3].matched ? 0 : std::stoll(M[4])});
    }
    // The pass below fills gaps by comparing neighbours, so it needs the pieces in file order.
    std::sort(Mapped.begin(), Mapped.end(), [](const TMapped& A, const TMapped& B) { return A.Logical < B.Logical; });
    TExtX::TDataBlocks Runs;
    // Appends a piece or lengthens the last run: a hole joins a hole, and data join data when they
    // follow on the volume. After {4910,12} the next data block would be 4922, so a piece at 4923
    // starts a new run.
    const auto Add = [&Runs](int64_t AStart, int64_t ACount) {
        if (!Runs.empty()) {
            TExtX::TDataBlock& Last = Runs.back();
            if ((AStart == 0 && Last.Start == 0) ||
                (AStart != 0 && Last.Start != 0 && AStart == Last.Start + Last.Count)) {
                Last.Count += ACount;
                return;
            }
        }
        Runs.push_back({AStart, ACount});
    };
    // Position is the first file block not yet covered. For a 2560-block file whose map is
    // "(1220):2066" the pass adds {0,1220}, then {2066,1}, and moves Position to 1221; the rest
    // becomes {0,1339}.
    int64_t Position = 0;
    for (const TMapped& Each : Mapped) {
        if (Each.Logical > Position)
            Add(0, Each.Logical - Position);
        Add(Each.Physical, Each.Count);
        Position = Each.Logical + Each.Count;
    }
    if (Position < ABlocks)
        Add(0, ABlocks - Position);
    return Runs;
}

std::map<std::string, TStatted> DebugfsStat(const std::filesystem::path& AImage, const std::vector<std::string>& APaths,
                                            int64_t ABlockSize, const std::filesystem::path& AFolder)
{
    // All paths go to one debugfs process through a command file. The answers are told apart by
    // the commands that debugfs repeats in its output.
    const std::filesystem::path Commands = AFolder / "stat.cmds";
    {
        // The stream lives in a block of its own so that the file is written out and closed before
        // debugfs opens it.
        std::ofstream Stream(Commands, std::ios::trunc);
        for (const std::string& Path : APaths)
            Stream << "stat /" << Path << "\n";
    }
    std::string Output;
    RunCommand("debugfs -f '" + Commands.string() + "' '" + AImage.string() + "' 2>&1", &Output);
    std::map<std::string, TStatted> Result;
    std::istringstream Lines(Output);
    std::string Line;
    std::string Current;
    bool MapNext = false;
    std::smatch Match;
    while (std::getline(Lines, Line)) {
        // The echoed command starts the answer for the next path. Its prefix "debugfs: stat /" has
        // 15 characters, so the key is the path without the leading slash, just as the caller
        // passed it.
        if (Line.rfind("debugfs: stat /", 0) == 0) {
            Current = Line.substr(15);
            MapNext = false;
            continue;
        }
        // Lines before the first echoed command, such as the version banner, belong to no file.
        if (Current.empty())
            continue;
        TStatted& File = Result[Current];
        // The map is the single line after the "EXTENTS:" or "BLOCKS:" heading. The size must be
        // known by then, because it decides where the trailing hole ends; the line with the size
        // comes earlier in the answer.
        if (MapNext) {
            File.Runs = RunsOfMapLine(Line, (File.Size + ABlockSize - 1) / ABlockSize);
            MapNext = false;
        } else if (std::regex_search(Line, Match, std::regex(R"(^Inode: (\d+)\s+Type: (\S+))"))) {
            File.Inode = static_cast<uint32_t>(std::stoul(Match[1]));
            File.Type = Match[2];
        } else if (std::regex_search(Line, Match, std::regex(R"(^User:.*Size: (\d+))"))) {
            File.Size = std::stoll(Match[1]);
            // A file without map lines (all holes) has one hole run.
            if (File.Size > 0)
                File.Runs = {{0, (File.Size + ABlockSize - 1) / ABlockSize}};
        } else if (std::regex_search(Line, Match, std::regex(R"(^\s*mtime: 0x([0-9a-f]+))"))) {
            // The digits after 0x are taken up to the first character that is not one, which gives
            // whole seconds. The match leaves out whatever follows them on the line.
            File.ModifiedTime = std::stoll(Match[1], nullptr, 16);
        } else if (std::regex_search(Line, Match, std::regex(R"(^\s*atime: 0x([0-9a-f]+))"))) {
            File.AccessTime = std::stoll(Match[1], nullptr, 16);
        } else if (Line == "EXTENTS:" || Line == "BLOCKS:") {
            MapNext = true;
        } else if (Line.rfind("Size of inline data:", 0) == 0) {
            // The size line has already put a hole run in place. An inline file has no blocks, so
            // that run is taken out again.
            File.Inline = true;
            File.Runs.clear();
        }
    }
    return Result;
}

// A file of the manifest: path, size and SHA-256 of the source.
struct TManifestFile
{
    std::string Path;
    int64_t Size = 0;
    std::string Sha;
};

// Reads lines of eight tab-separated fields and skips blank lines and those that start with '#'.
// Field 3 is the size, field 5 the digest and field 7 the path. Lines whose fields 1 and 2 are not
// both "-" are passed over.
std::vector<TManifestFile> ManifestFiles(const std::filesystem::path& AManifest)
{
    std::vector<TManifestFile> Result;
    std::ifstream Stream(AManifest);
    std::string Line;
    while (std::getline(Stream, Line)) {
        if (Line.empty() || Line[0] == '#')
            continue;
        std::vector<std::string> Fields;
        std::stringstream Split(Line);
        std::string Field;
        while (std::getline(Split, Field, '\t'))
            Fields.push_back(Field);
        if (Fields.size() == 8 && Fields[1] == "-" && Fields[2] == "-")
            Result.push_back({Fields[7], std::stoll(Fields[3]), Fields[5]});
    }
    return Result;
}

// The kind as text, so that a failed comparison prints a name instead of an enumeration number.
// Kinds other than the three ext ones become "none".
std::string KindOf(TFileSystem AFileSystem)
{
    return AFileSystem == fsExt4 ? "ext4" : AFileSystem == fsExt3 ? "ext3" : AFileSystem == fsExt2 ? "ext2" : "none";
}

// Writes runs as "{start,count}" one after another. Comparing these strings checks order, count
// and content at once, and a failure shows both lists in full.
std::string RunsText(const TExtX::TDataBlocks& ARuns)
{
    std::string Result;
    for (const TExtX::TDataBlock& Run : ARuns)
        Result += "{" + std::to_string(Run.Start) + "," + std::to_string(Run.Count) + "}";
    return Result;
}

// Base of the tests here: it registers image files as drives, reads files through the engine and
// watches device reads. The helpers pass drives around by number, because a drive's record can
// move when another drive is added.
class TExtXTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        ContinueAnalyse = true;
    }

    void TearDown() override
    {
        // The hook that CountReads installs holds a pointer to this test object, so it must be
        // gone before the object is.
        if (General != nullptr)
            General->SetDeviceHooks({});
        TEngineTest::TearDown();
    }

    // Registers the image and adds it to the drive list without reading anything from it. The size
    // in sectors is worked out from the file's present length, so an image has to be cut or grown
    // before this call. A part sector at the end is not counted.
    int32_t AddImage(const std::filesystem::path& APath, int32_t ABytesPerSector = 512)
    {
        EXPECT_TRUE(Drives->RegisterImagePath(APath.string())) << APath;
        TDriveInfo Drive;
        Drive.Caption = APath.filename().string();
        Drive.Drive = APath.string();
        Drive.DriveTypes = {dtMounted};
        Drive.BytesPerSector = ABytesPerSector;
        Drive.SectorsCount = static_cast<int64_t>(std::filesystem::file_size(APath)) / ABytesPerSector;
        return Drives->Add(Drive, false);
    }

    // The pointer leads into the list's storage. It must be fetched again after another drive has
    // been added.
    PDriveInfo Drive(int32_t ANumber) { return &Drives->List[static_cast<size_t>(ANumber)]; }

    // The image as a drive whose superblock and groups the reader has read.
    int32_t OpenVolume(const std::filesystem::path& APath, int32_t ABytesPerSector = 512)
    {
        const int32_t Number = AddImage(APath, ABytesPerSector);
        EXPECT_TRUE(ExtX->GetDriveInfo(Drive(Number), true, false)) << APath;
        TBytes Superblock(2048);
        std::ifstream(APath, std::ios::binary).read(reinterpret_cast<char*>(Superblock.data()), 2048);
        // The file system kind comes from a separate call on the same superblock, which starts at
        // byte 1024; the 2048 bytes read above are just enough to hold it.
        Drive(Number)->FileSystem = ExtX->GetFileSystem(Superblock, 1024);
        return Number;
    }

    // Builds by hand the entry that the reader works from: FirstCluster carries the inode number.
    // A journal position of 0 means the inode in the table; another value is the byte in the
    // journal where a copy of an inode lies.
    static TFile FileOf(int32_t ADrive, uint32_t AInode, int64_t ASize, int64_t AJournalPosition = 0)
    {
        TFile File;
        File.ParentCluster = -8;
        File.FileInfo.blnFolder = false;
        File.FileInfo.aDriveNumber = ADrive;
        File.FileInfo.FirstCluster = AInode;
        File.FileInfo.aSize = ASize;
        File.FileInfo.JournalPosition = AJournalPosition;
        return File;
    }

    // The whole file through the engine's file-data read, in the recovery's pieces.
    TBytes ReadAll(TFile& AFile, int64_t APiece = cPiece)
    {
        TBytes Result;
        // Asks for a full piece even at the end of the file and relies on the reader to cut it.
        // For 300000 bytes the starts are 0, 131072 and 262144.
        for (int64_t Start = 0; Start < AFile.FileInfo.aSize; Start += APiece) {
            TBytes Piece;
            General->GetFileData(Piece, AFile, Start, APiece, -1);
            Result.insert(Result.end(), Piece.begin(), Piece.end());
            // A piece shorter than it should be ends the loop. Going on would append later bytes
            // at the wrong offsets; stopping leaves a result whose size shows the problem.
            if (static_cast<int64_t>(Piece.size()) < std::min(APiece, AFile.FileInfo.aSize - Start))
                break;
        }
        return Result;
    }

    // Counts the device reads and their bytes; AFail makes reads that touch the byte range fail.
    void CountReads(int64_t AFailFrom = -1, int64_t AFailTo = -1)
    {
        // Starts the counters again, so reads made before this call, such as the first read of an
        // inode, do not count.
        FReads = 0;
        FReadBytes = 0;
        FLongestRead = 0;
        General->SetDeviceHooks(
            {nullptr, [this, AFailFrom, AFailTo](const std::string&, int64_t AOffset, int64_t ALength) {
                 ++FReads;
                 FReadBytes += ALength;
                 int64_t Longest = FLongestRead.load();
                 // Raises the maximum without a lock. When another thread changes the value in
                 // between, the exchange fails and loads the new value into Longest, and the loop
                 // decides again.
                 while (ALength > Longest && !FLongestRead.compare_exchange_weak(Longest, ALength)) {
                 }
                 // Returning false makes the read fail. The range is half open: with 8192 to 12288
                 // set to fail, a read of bytes 4096 to 8191 still succeeds, while one that
                 // reaches byte 8192 does not. A negative AFailFrom lets everything through.
                 return !(AFailFrom >= 0 && AOffset < AFailTo && AOffset + ALength > AFailFrom);
             }});
    }

    TTempDir FFolder;
    std::atomic<int64_t> FReads{0};
    std::atomic<int64_t> FReadBytes{0};
    std::atomic<int64_t> FLongestRead{0};
};

const char* const cAllVariants[] = {"ext2-1k",     "ext3-1k",     "ext4-4k",   "ext4-1k",
                                    "ext4-noflex", "ext4-inline", "ext4-frag", "ext4-8groups"};
// The list above without ext4-8groups, which takes part in the superblock, group and bitmap tests
// but not in the comparison of files.
const char* const cFileVariants[] = {"ext2-1k",     "ext3-1k",     "ext4-4k",  "ext4-1k",
                                     "ext4-noflex", "ext4-inline", "ext4-frag"};

class TExtXVolumeTest : public TExtXTest, public ::testing::WithParamInterface<const char*>
{};

// ---------------------------------------------------------------------------------------------
// Superblock and groups against dumpe2fs
// ---------------------------------------------------------------------------------------------

TEST_P(TExtXVolumeTest, SuperblockFieldsKindAndLabelEqualDumpe2fs)
{
    VELMORA_NEED_TOOL("dumpe2fs");
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam());
    const auto Header = DumpHeader(Image);
    ASSERT_FALSE(Header.empty());
    const int32_t Number = OpenVolume(Image);
    PDriveInfo D = Drive(Number);
    // A copy: adding a drive below moves the drive records.
    const TExtXInfo Info = D->ExtXInfo;
    // Values that dumpe2fs must print default to -1, so a missing line fails the comparison. Those
    // printed only with a feature default to what the reader must assume without it: a flexible
    // group of 1, descriptors of 32 bytes, journal inode 0.
    const auto Field = [&](const char* AName, int64_t ADefault) {
        const auto Found = Header.find(AName);
        return Found == Header.end() ? ADefault : std::stoll(Found->second);
    };
    EXPECT_EQ(Info.TotalInodeCount, Field("Inode count", -1));
    EXPECT_EQ(Info.TotalBlockCount, Field("Block count", -1));
    EXPECT_EQ(Info.FreeBlockCount, Field("Free blocks", -1));
    EXPECT_EQ(Info.BlockSize, Field("Block size", -1));
    EXPECT_EQ(Info.BlocksPerGroup, Field("Blocks per group", -1));
    EXPECT_EQ(Info.InodesPerGroup, Field("Inodes per group", -1));
    EXPECT_EQ(Info.InodeSize, Field("Inode size", -1));
    EXPECT_EQ(Info.FirstDataBlock, Field("First block", -1));
    EXPECT_EQ(Info.FlexibleBlockGroupsSize, Field("Flex block group size", 1));
    EXPECT_EQ(Info.GroupDescriptorsRecordSize, Field("Group descriptor size", 32));
    EXPECT_EQ(Info.Journal.Inode, Field("Journal inode", 0));
    // Never mounted: the time field holds 0.
    EXPECT_EQ(DateTimeToUnixTime(Info.LastMountTime), 0.0) << Header.at("Last mount time");
    EXPECT_EQ(Info.LastMountPath, "") << Header.at("Last mounted on");
    // Compared directly, so the volumes need a label: for an empty one dumpe2fs prints a
    // placeholder text.
    EXPECT_EQ(D->VolumeName, Header.at("Filesystem volume name"));
    EXPECT_EQ(D->aFreeSize, Info.FreeBlockCount * Info.BlockSize);
    EXPECT_EQ(D->DefaultSectorsPerCluster, Info.BlockSize / 512);
    // The spaces at both ends let the first and last feature be found like the others, and
    // searching with spaces around a name matches whole words.
    const std::string Features = " " + Header.at("Filesystem features") + " ";
    // One of these three features is enough for ext4. Without them a journal makes the volume
    // ext3, and a volume with neither is ext2.
    const bool Ext4 = Features.find(" extent ") != std::string::npos ||
                      Features.find(" flex_bg ") != std::string::npos ||
                      Features.find(" ea_inode ") != std::string::npos;
    const std::string Expected = Ext4 ? "ext4" : Features.find(" has_journal ") != std::string::npos ? "ext3" : "ext2";
    EXPECT_EQ(Info.InodesExtendedAttributes, Features.find(" ea_inode ") != std::string::npos);
    // The kind by the reader, and by the drive list's recognition of the image.
    const TBytes Superblock = ReadBytes(Image, 0, 2048);
    EXPECT_TRUE(ExtX->IsPartition(Superblock, 1024));
    EXPECT_EQ(KindOf(ExtX->GetFileSystem(Superblock, 1024)), Expected);
    // Adding this second drive may move the records, so D must not be used from here on.
    const int32_t Probed = AddImage(Image);
    // Clears the sector size that AddImage filled in, so the recognition by the drive list cannot
    // lean on it.
    Drive(Probed)->BytesPerSector = 0;
    EXPECT_TRUE(Drives->GetInfo(Drive(Probed), true, false));
    EXPECT_EQ(KindOf(Drive(Probed)->FileSystem), Expected);
    EXPECT_EQ(Drive(Probed)->ExtXInfo.BlockSize, Info.BlockSize);
}

TEST_P(TExtXVolumeTest, GroupLocationsAndBackupGroupsEqualDumpe2fs)
{
    VELMORA_NEED_TOOL("dumpe2fs");
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam());
    const std::vector<TDumpedGroup> Dumped = DumpGroups(Image);
    ASSERT_FALSE(Dumped.empty());
    const int32_t Number = OpenVolume(Image);
    const TExtXInfo& Info = Drive(Number)->ExtXInfo;
    ASSERT_EQ(Info.Groups.size(), Dumped.size());
    int64_t Directories = 0;
    for (size_t G = 0; G < Dumped.size(); ++G) {
        SCOPED_TRACE("group " + std::to_string(G));
        const TExtXGroup& Group = Info.Groups[G];
        EXPECT_EQ(Group.HasSuperBlockCopy, Dumped[G].Copy);
        EXPECT_EQ(Group.BlockBitmapLocation, Dumped[G].BlockBitmap);
        EXPECT_EQ(Group.InodeBitmapLocation, Dumped[G].InodeBitmap);
        EXPECT_EQ(Group.InodesLocation, Dumped[G].InodeTable);
        // The data area begins inside the group, at or after its first block.
        EXPECT_EQ(int64_t(Info.FirstDataBlock) + int64_t(G) * Info.BlocksPerGroup, Dumped[G].First);
        EXPECT_GE(Group.DataLocation, Dumped[G].First);
        EXPECT_LT(Group.DataLocation, Dumped[G].First + Info.BlocksPerGroup);
        // Without flexible groups a group with no superblock copy holds only its bitmaps and
        // inode table, and its data follow the table.
        if (Info.FlexibleBlockGroupsSize == 1 && !Dumped[G].Copy) {
            EXPECT_EQ(Group.DataLocation, Dumped[G].InodeTableEnd + 1);
        }
    }
    std::string Output;
    // dumpe2fs prints a directory count for each group; the pipeline adds them up for comparison
    // with the reader's total over the volume.
    RunCommand("dumpe2fs '" + Image.string() +
                   "' 2>/dev/null | grep -o '[0-9]* directories' | awk '{s+=$1} END {print s}'",
               &Output);
    Directories = std::stoll(Output);
    EXPECT_EQ(ExtX->TotalFolders(), Directories);
}

// GoogleTest allows only letters, digits and underscores in the names of parameterised tests, so
// the dashes are replaced.
INSTANTIATE_TEST_SUITE_P(Fixtures, TExtXVolumeTest, ::testing::ValuesIn(cAllVariants),
                         [](const auto& AInfo) { return std::regex_replace(AInfo.param, std::regex("-"), "_"); });

// ---------------------------------------------------------------------------------------------
// Every regular file against debugfs, icat and the source
// ---------------------------------------------------------------------------------------------

class TExtXFilesTest : public TExtXTest, public ::testing::WithParamInterface<const char*>
{};

TEST_P(TExtXFilesTest, RunsFragmentsTimesAndBytesEqualDebugfsIcatAndTheSource)
{
    VELMORA_NEED_TOOL("debugfs");
    VELMORA_NEED_TOOL("icat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam());
    const std::vector<TManifestFile> Sources = ManifestFiles(Image.string() + ".manifest");
    ASSERT_FALSE(Sources.empty());
    const int32_t Number = OpenVolume(Image);
    const int64_t BlockSize = Drive(Number)->ExtXInfo.BlockSize;
    std::vector<std::string> Paths;
    for (const TManifestFile& Source : Sources)
        Paths.push_back(Source.Path);
    const auto Stat = DebugfsStat(Image, Paths, BlockSize, FFolder.Path());
    std::vector<uint64_t> Regular;
    // Links are left out here: their data are compared with the manifest alone.
    for (const auto& [Path, Statted] : Stat) {
        if (Statted.Type == "regular")
            Regular.push_back(Statted.Inode);
    }
    const std::map<uint64_t, std::string> Icat = IcatSha256(Image, Regular);
    int32_t Checked = 0;
    for (const TManifestFile& Source : Sources) {
        SCOPED_TRACE(Source.Path);
        ASSERT_TRUE(Stat.count(Source.Path));
        const TStatted& Oracle = Stat.at(Source.Path);
        if (Oracle.Type == "symlink") {
            // A link is listed with its target as its data: readlink of the source.
            TExtX::TAnalyzedInode Link;
            ASSERT_TRUE(TExtXInspector::ReadInode(Drive(Number), Oracle.Inode, Link));
            EXPECT_EQ(Link.FileType, TExtX::ftSymbolicLink);
            EXPECT_EQ(Link.Size, Source.Size);
            TFile File = FileOf(Number, Oracle.Inode, Source.Size);
            EXPECT_EQ(Sha256(ReadAll(File)), Source.Sha);
            ++Checked;
            continue;
        }
        ASSERT_EQ(Oracle.Type, "regular");
        TExtX::TAnalyzedInode Inode;
        ASSERT_TRUE(TExtXInspector::ReadInode(Drive(Number), Oracle.Inode, Inode));
        EXPECT_EQ(Inode.FileType, TExtX::ftRegularFile);
        EXPECT_EQ(Inode.Size, Source.Size);
        EXPECT_EQ(Inode.Size, Oracle.Size);
        // The conversion gives a floating-point number of seconds. Rounding removes the small
        // error that comes from the stored date format.
        EXPECT_EQ(std::llround(DateTimeToUnixTime(Inode.dtModified)), Oracle.ModifiedTime);
        EXPECT_EQ(std::llround(DateTimeToUnixTime(Inode.dtAccessed)), Oracle.AccessTime);
        EXPECT_EQ(Inode.HasInlineData, Oracle.Inline);
        // Checked beside the runs because a map that was cut short can still hold correct runs at
        // its start.
        EXPECT_TRUE(Inode.MapComplete);
        EXPECT_EQ(RunsText(Inode.DataBlocks), RunsText(Oracle.Runs));

        TFile File = FileOf(Number, Oracle.Inode, Source.Size);
        // Fragments: each run in sectors, holes -1, cut at the file's last sector.
        TFileFragments Fragments;
        // Set to the opposite of the expected answer, so the check below also proves that the call
        // wrote it.
        bool Resident = true;
        General->GetFileFragments(File, Fragments, Resident, -1);
        EXPECT_FALSE(Resident);
        ASSERT_EQ(Fragments.size(), Oracle.Runs.size());
        // Rounded up: a file of 5000 bytes has 10 sectors. On 4 KiB blocks its one run covers 16
        // sectors, and the fragment must be cut to 10.
        const int64_t Sectors = (Source.Size + 511) / 512;
        // Counts the sectors covered so far. It is both the place in the file where the next
        // fragment must begin and the amount already used up when a run is cut at the last sector.
        int64_t Sum = 0;
        int64_t OnDisk = 0;
        for (size_t I = 0; I < Fragments.size(); ++I) {
            const TExtX::TDataBlock& Run = Oracle.Runs[I];
            // Runs count in blocks, fragments in 512-byte sectors: block 4910 of 1 KiB becomes
            // sector 9820.
            EXPECT_EQ(Fragments[I].FirstSectorInDrive, Run.Start == 0 ? -1 : Run.Start * BlockSize / 512);
            EXPECT_EQ(Fragments[I].FirstSectorInFile, Sum);
            EXPECT_EQ(Fragments[I].SectorCount, std::min(Run.Count * BlockSize / 512, Sectors - Sum));
            Sum += Fragments[I].SectorCount;
            // Size on disk counts whole blocks and leaves out holes, so unlike the fragments it is
            // not cut at the last sector: two 4 KiB blocks holding 5000 bytes count as 8192.
            if (Run.Start != 0)
                OnDisk += Run.Count * BlockSize;
        }
        EXPECT_EQ(Files->GetSizeOnDisk(File), OnDisk);

        const TBytes Ours = ReadAll(File);
        // The size is checked first, so that a short read shows up as a length and not just as a
        // different digest.
        ASSERT_EQ(Ours.size(), static_cast<size_t>(Source.Size));
        const std::string OursSha = Sha256(Ours);
        ASSERT_TRUE(Icat.count(Oracle.Inode)) << "icat could not read inode " << Oracle.Inode;
        EXPECT_EQ(OursSha, Icat.at(Oracle.Inode));
        EXPECT_EQ(OursSha, Source.Sha);
        ++Checked;
    }
    // Fails when the manifest led to no comparison at all.
    EXPECT_GT(Checked, 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TExtXFilesTest, ::testing::ValuesIn(cFileVariants),
                         [](const auto& AInfo) { return std::regex_replace(AInfo.param, std::regex("-"), "_"); });

// ---------------------------------------------------------------------------------------------
// Files of each block-map kind (holes, indirect blocks, extent trees, inline data), by their maps
// ---------------------------------------------------------------------------------------------

TEST_F(TExtXTest, TheNamedMapsReadAsDebugfsListsThem)
{
    VELMORA_NEED_TOOL("debugfs");
    const struct
    {
        const char* Image;
        const char* Path;
        // The expected runs, worked out by hand. For c.bin, 300000 bytes are 293 blocks of 1 KiB:
        // 12 direct, 256 through the indirect block at 4922 and 25 after blocks 5179 and 5180.
        // sparse.img has 2560 blocks of 4 KiB: 1220 + 1 + 1339. A null pointer asks only for more
        // than ten runs.
        const char* Runs;
    } Cases[] = {
        // Leading and trailing holes around the one written block (mke2fs -d keeps holes).
        {"ext4-4k", "sparse.img", "{0,1220}{2066,1}{0,1339}"},
        // Single and double indirect blocks (IND 4922, DIND 5179, IND 5180) between the data.
        {"ext4-noflex", "sub/deep/c.bin", "{4910,12}{4923,256}{5181,25}"},
        // An extent tree with an index block (debugfs write into a fragmented volume).
        {"ext4-frag", "big", nullptr},
        // Inline files: no runs.
        {"ext4-inline", "f40.txt", ""},
        {"ext4-inline", "f100.txt", ""},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::string(Case.Image) + " " + Case.Path);
        VELMORA_NEED_FIXTURE_IMAGE(Image, Case.Image);
        const int32_t Number = OpenVolume(Image);
        const auto Stat = DebugfsStat(Image, {Case.Path}, Drive(Number)->ExtXInfo.BlockSize, FFolder.Path());
        const TStatted& Oracle = Stat.at(Case.Path);
        TExtX::TAnalyzedInode Inode;
        ASSERT_TRUE(TExtXInspector::ReadInode(Drive(Number), Oracle.Inode, Inode));
        if (Case.Runs != nullptr) {
            EXPECT_EQ(RunsText(Inode.DataBlocks), Case.Runs);
        } else {
            EXPECT_GT(Inode.DataBlocks.size(), 10u);
        }
        // Also compared with debugfs, so a wrong constant in the table and a wrong parser of the
        // map line cannot hide each other.
        EXPECT_EQ(RunsText(Inode.DataBlocks), RunsText(Oracle.Runs));
    }
}

TEST_F(TExtXTest, InlineFilesHaveTheirBytesNoFragmentsAndNoSizeOnDisk)
{
    VELMORA_NEED_TOOL("debugfs");
    VELMORA_NEED_TOOL("icat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ext4-inline");
    const int32_t Number = OpenVolume(Image);
    const auto Stat = DebugfsStat(Image, {"f40.txt", "f100.txt", "sd"}, 4096, FFolder.Path());
    for (const char* Path : {"f40.txt", "f100.txt"}) {
        SCOPED_TRACE(Path);
        const TStatted& Oracle = Stat.at(Path);
        ASSERT_TRUE(Oracle.Inline);
        TFile File = FileOf(Number, Oracle.Inode, Oracle.Size);
        // icat, not debugfs cat: debugfs pads a short inline file to the 60 bytes of its map area.
        std::string Dumped;
        RunCommand("icat '" + Image.string() + "' " + std::to_string(Oracle.Inode), &Dumped);
        ASSERT_EQ(static_cast<int64_t>(Dumped.size()), Oracle.Size);
        const TBytes Ours = ReadAll(File);
        EXPECT_EQ(std::string(Ours.begin(), Ours.end()), Dumped);
        TBytes Middle;
        // Bytes 30 to 79, cut at the end of the file. In a file longer than 60 bytes this range
        // crosses from the map area of the inode into the attribute that holds the rest.
        General->GetFileData(Middle, File, 30, 50, -1);
        EXPECT_EQ(std::string(Middle.begin(), Middle.end()), Dumped.substr(30, 50));
        TFileFragments Fragments;
        bool Resident = false;
        General->GetFileFragments(File, Fragments, Resident, -1);
        EXPECT_TRUE(Fragments.empty());
        // The bytes lie in the inode itself, so no block belongs to the file.
        EXPECT_EQ(Files->GetSizeOnDisk(File), 0);
    }
    // An inline folder's entries are bytes of its inode too (the parent's inode comes first).
    TExtX::TAnalyzedInode Folder;
    ASSERT_TRUE(TExtXInspector::ReadInode(Drive(Number), Stat.at("sd").Inode, Folder));
    EXPECT_EQ(Folder.FileType, TExtX::ftDirectory);
    ASSERT_TRUE(Folder.HasInlineData);
    EXPECT_TRUE(Folder.DataBlocks.empty());
    ASSERT_GE(Folder.InlineData.size(), 4u);
    // The folder lies directly in the root, whose inode number is 2.
    EXPECT_EQ(GetUIntFromBytes(Folder.InlineData, 0, 4), 2u);
}

// ---------------------------------------------------------------------------------------------
// Data ranges
// ---------------------------------------------------------------------------------------------

TEST_F(TExtXTest, RangesAreCutAtTheFileAndCrossBlocks)
{
    VELMORA_NEED_TOOL("debugfs");
    VELMORA_NEED_TOOL("icat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ext4-4k");
    const int32_t Number = OpenVolume(Image);
    const auto Stat = DebugfsStat(Image, {"sub/b.bin", "tiny.txt"}, 4096, FFolder.Path());
    const TStatted& Oracle = Stat.at("sub/b.bin");
    ASSERT_EQ(Oracle.Size, 5000);
    std::string Icat;
    RunCommand("icat '" + Image.string() + "' " + std::to_string(Oracle.Inode), &Icat);
    TFile File = FileOf(Number, Oracle.Inode, 5000);
    // A range that reaches past byte 4999 is cut there: 4000+2000 gives 1000 bytes and 4999+100
    // gives 1. A start at or after the end, a negative start and a size of 0 give an empty result.
    // 4095+2 takes one byte from each side of a block boundary.
    const struct
    {
        int64_t Start, Size, ExpectedLength;
    } Cases[] = {
        // 96 bytes from the first block and 904 from the second.
        {4000, 2000, 1000}, {0, 5000, 5000}, {4095, 2, 2}, {4999, 100, 1},
        {5000, 10, 0},      {6000, 10, 0},   {-1, 10, 0},  {0, 0, 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Start) + "+" + std::to_string(Case.Size));
        TBytes Result;
        ExtX->GetFileData(Drive(Number), Result, File, Case.Start, Case.Size, 0);
        ASSERT_EQ(static_cast<int64_t>(Result.size()), Case.ExpectedLength);
        if (Case.ExpectedLength > 0) {
            EXPECT_EQ(std::string(Result.begin(), Result.end()),
                      Icat.substr(static_cast<size_t>(Case.Start), Result.size()));
        }
    }
    // A 1-byte file on 512-byte sectors has one fragment of one sector.
    TFile Tiny = FileOf(Number, Stat.at("tiny.txt").Inode, 1);
    TFileFragments Fragments;
    ExtX->GetFileFragments(Tiny, Fragments);
    ASSERT_EQ(Fragments.size(), 1u);
    EXPECT_EQ(Fragments[0].SectorCount, 1);
    EXPECT_EQ(Fragments[0].FirstSectorInFile, 0);
}

TEST_F(TExtXTest, HolesReadAsZerosWithoutAReadAndDataRunsInOneRead)
{
    VELMORA_NEED_TOOL("debugfs");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ext4-4k");
    const int32_t Number = OpenVolume(Image);
    const auto Stat = DebugfsStat(Image, {"sparse.img", "sub/deep/c.bin"}, 4096, FFolder.Path());
    TFile Sparse = FileOf(Number, Stat.at("sparse.img").Inode, 10 * 1024 * 1024);
    TBytes Result;
    // The first read also reads the inode; after it, a hole costs no read.
    ExtX->GetFileData(Drive(Number), Result, Sparse, 4999990, 20, 0);
    ASSERT_EQ(Result.size(), 20u);
    EXPECT_EQ(Result[10], 'a');
    EXPECT_EQ(Result[11], 'b');
    CountReads();
    // The first 4 MiB end before block 1220 begins, so the whole range lies in the leading hole.
    ExtX->GetFileData(Drive(Number), Result, Sparse, 0, 4 * 1024 * 1024, 0);
    EXPECT_EQ(FReads.load(), 0);
    EXPECT_EQ(Result.size(), size_t(4 * 1024 * 1024));
    EXPECT_TRUE(std::all_of(Result.begin(), Result.end(), [](uint8_t B) { return B == 0; }));
    // The trailing hole (no extent maps it) reads as zeros up to the file's size.
    ExtX->GetFileData(Drive(Number), Result, Sparse, 5000000, 6 * 1024 * 1024, 0);
    // The request goes past the end of the 10 MiB file and is cut to 5485760 bytes.
    ASSERT_EQ(Result.size(), size_t(10 * 1024 * 1024 - 5000000));
    EXPECT_EQ(Result[0], 'a');
    EXPECT_EQ(Result[1], 'b');
    EXPECT_TRUE(std::all_of(Result.begin() + 2, Result.end(), [](uint8_t B) { return B == 0; }));
    // Still counted from the CountReads above: the hole added nothing, and this range touches the
    // device only for the rest of block 1220.
    EXPECT_EQ(FReads.load(), 1);

    // A contiguous 300000-byte file is one read, not one per block.
    TFile Whole = FileOf(Number, Stat.at("sub/deep/c.bin").Inode, 300000);
    // Brings the inode and its runs into the cache, so that the count below covers file data
    // alone.
    ExtX->GetFileData(Drive(Number), Result, Whole, 0, 1, 0);
    CountReads();
    ExtX->GetFileData(Drive(Number), Result, Whole, 0, 300000, 0);
    EXPECT_EQ(Result.size(), 300000u);
    EXPECT_EQ(FReads.load(), 1);
    // Reads are made in whole sectors: 300000 bytes need 586 sectors, or 300032 bytes.
    EXPECT_LE(FReadBytes.load(), 300000 + 512);
}

TEST_F(TExtXTest, FailedReadsGiveZerosAndAreReported)
{
    VELMORA_NEED_TOOL("debugfs");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ext4-4k");
    const int32_t Number = OpenVolume(Image);
    const auto Stat = DebugfsStat(Image, {"sub/deep/c.bin"}, 4096, FFolder.Path());
    const TStatted& Oracle = Stat.at("sub/deep/c.bin");
    TFile File = FileOf(Number, Oracle.Inode, 300000);
    TBytes Good;
    ExtX->GetFileData(Drive(Number), Good, File, 0, 300000, 0);
    ASSERT_EQ(Good.size(), 300000u);
    // The file's second block cannot be read: its bytes are zeros, the rest as before.
    const int64_t Second = (Oracle.Runs[0].Start + 1) * 4096;
    // The hook rejects a whole read that touches the block, so the reader has to narrow the
    // failure down by itself to save the bytes around it.
    CountReads(Second, Second + 4096);
    // The buffer starts with the right contents. Zeros in the second block can then only come from
    // the reader, not from a fresh buffer.
    TBytes Result = Good;
    int64_t Unread = 0;
    {
        TReadErrorScope Scope;
        ExtX->GetFileData(Drive(Number), Result, File, 0, 300000, 0);
        // The count is taken while the scope is still alive, because it belongs to the scope.
        Unread = Scope.UnreadableCount();
    }
    ASSERT_EQ(Result.size(), 300000u);
    // One block of 4096 bytes is 8 sectors of 512, and no neighbouring sector may be reported with
    // them.
    EXPECT_EQ(Unread, 8);
    EXPECT_TRUE(std::all_of(Result.begin() + 4096, Result.begin() + 8192, [](uint8_t B) { return B == 0; }));
    EXPECT_TRUE(std::equal(Result.begin(), Result.begin() + 4096, Good.begin()));
    EXPECT_TRUE(std::equal(Result.begin() + 8192, Result.end(), Good.begin() + 8192));
}

TEST_F(TExtXTest, AVolumeOn4096ByteSectorsReadsItsMainSuperblockFromSectorZero)
{
    VELMORA_NEED_TOOL("icat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ext4-4k");
    const int32_t Number = OpenVolume(Image, 4096);
    const TExtXInfo& Info = Drive(Number)->ExtXInfo;
    // The superblock begins at byte 1024. With 512-byte sectors that is sector 2, but here it lies
    // inside sector 0 and the reader must apply the offset within the sector.
    EXPECT_EQ(Info.SuperBlockSector, 0);
    EXPECT_EQ(Info.BlockSize, 4096u);
    EXPECT_EQ(Drive(Number)->DefaultSectorsPerCluster, 1);
    ASSERT_EQ(Info.Groups.size(), 1u);
    // Inode 12 is a.txt.
    TFile File = FileOf(Number, 12, 6);
    EXPECT_EQ(ReadAll(File), (TBytes{'h', 'e', 'l', 'l', 'o', '\n'}));
}

TEST_F(TExtXTest, TheRunCacheKnowsTheJournalPositionOfAnInodeCopy)
{
    VELMORA_NEED_TOOL("debugfs");
    VELMORA_NEED_FIXTURE_IMAGE(Fixture, "ext4-4k");
    // A copy of the volume whose journal holds, at byte 8192, a copy of c.bin's inode.
    const std::filesystem::path Image = FFolder.Path() / "journal.img";
    std::filesystem::copy_file(Fixture, Image);
    const auto Stat = DebugfsStat(Image, {"sub/b.bin", "sub/deep/c.bin"}, 4096, FFolder.Path());
    const TStatted& Small = Stat.at("sub/b.bin");
    const TStatted& Big = Stat.at("sub/deep/c.bin");
    const int32_t Number = OpenVolume(Image);
    TExtXInfo& Info = Drive(Number)->ExtXInfo;
    ASSERT_EQ(Info.Journal.Inode, 8u);
    TExtX::TAnalyzedInode Journal;
    ASSERT_TRUE(TExtXInspector::ReadInode(Drive(Number), 8, Journal));
    // The journal's size is set here by hand from its inode before the drive is used for reads at
    // a journal position.
    Info.Journal.Size = Journal.Size;
    ASSERT_GT(Journal.DataBlocks.size(), 0u);
    // Byte 8192 of the journal is the start of its third block. Adding it to the start of the
    // first run is right only if that run is data and at least three blocks long.
    const int64_t JournalByte = Journal.DataBlocks[0].Start * 4096 + 8192;
    const int64_t TableByte = Info.Groups[0].InodesLocation * 4096;
    // Inode numbers count from 1 and records are 256 bytes, so inode N of group 0 lies at (N - 1)
    // * 256 in the table.
    WriteAt(Image, JournalByte, ReadBytes(Image, TableByte + (Big.Inode - 1) * 256, 256));

    std::string Icat;
    RunCommand("icat '" + Image.string() + "' " + std::to_string(Big.Inode), &Icat);
    // Both entries name the same inode number, that of b.bin, and differ only in the journal
    // position. The copy at that position is c.bin's inode, so the second entry must give the
    // first 5000 bytes of c.bin. Runs remembered by inode number alone would mix the two up.
    TFile Current = FileOf(Number, Small.Inode, 5000);
    TFile FromJournal = FileOf(Number, Small.Inode, 5000, 8192);
    const TBytes Now = ReadAll(Current);
    const TBytes Then = ReadAll(FromJournal);
    ASSERT_EQ(Then.size(), 5000u);
    EXPECT_EQ(std::string(Then.begin(), Then.end()), Icat.substr(0, 5000));
    EXPECT_NE(Now, Then);
    // Asked again in the other order, each reads through its own inode.
    EXPECT_EQ(ReadAll(Current), Now);
    EXPECT_EQ(ReadAll(FromJournal), Then);
}

TEST_F(TExtXTest, TwoThreadsReadFilesAtTheSameTime)
{
    VELMORA_NEED_TOOL("debugfs");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ext4-noflex");
    const int32_t Number = OpenVolume(Image);
    const auto Stat = DebugfsStat(Image, {"sub/b.bin", "sub/deep/c.bin"}, 1024, FFolder.Path());
    TFile First = FileOf(Number, Stat.at("sub/b.bin").Inode, 5000);
    TFile Second = FileOf(Number, Stat.at("sub/deep/c.bin").Inode, 300000);
    const TBytes ExpectedFirst = ReadAll(First);
    const TBytes ExpectedSecond = ReadAll(Second);
    std::atomic<int> Mismatches{0};
    // The file entry is passed by value, which gives each thread one of its own, since the read
    // takes it by reference.
    const auto Reader = [&](TFile AFile, const TBytes& AExpected) {
        for (int I = 0; I < 40; ++I) {
            // The call that empties the reader's cache runs in every round, so one thread clears
            // and refills it while the other may be in the middle of a read.
            ExtX->DoAfterAnalyse(nullptr);
            TBytes Result;
            General->GetFileData(Result, AFile, 0, AFile.FileInfo.aSize, -1);
            // Mismatches are counted and checked after both threads have ended, which keeps the
            // assertions on the main thread.
            if (Result != AExpected)
                ++Mismatches;
        }
    };
    // std::cref passes the expected bytes without a copy. They must outlive the threads, which the
    // two joins below ensure.
    std::thread A(Reader, First, std::cref(ExpectedFirst));
    std::thread B(Reader, Second, std::cref(ExpectedSecond));
    A.join();
    B.join();
    EXPECT_EQ(Mismatches.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Inode bitmaps and analysed blocks
// ---------------------------------------------------------------------------------------------

TEST_F(TExtXTest, EveryGroupHasAnInodeBitmapOfItsOwn)
{
    VELMORA_NEED_FIXTURE_IMAGE(Fixture, "ext4-8groups");
    const std::filesystem::path Image = FFolder.Path() / "bitmaps.img";
    std::filesystem::copy_file(Fixture, Image);
    // Group 1's inode bitmap is block 138 (its own block inside the flexible group): mark its
    // first inode (8193) as used.
    WriteAt(Image, 138 * 4096, {0x01});
    const int32_t Number = OpenVolume(Image);
    PDriveInfo D = Drive(Number);
    ASSERT_EQ(D->ExtXInfo.InodesPerGroup, 8192u);
    ASSERT_EQ(D->ExtXInfo.Groups[1].InodeBitmapLocation, 138);
    // With 8192 inodes per group, inode 8193 is bit 0 of group 1's bitmap and 8192 the last bit of
    // group 0's. Inodes 1 to 11 are taken when the volume is made. Eight groups end at 65536, so 0
    // and 65537 are outside and count as not free.
    const struct
    {
        int64_t Inode;
        bool Free;
    } Cases[] = {{1, false},   {11, false},   {12, true}, {8192, true},  {8193, false},
                 {8194, true}, {65536, true}, {0, false}, {65537, false}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Inode);
        EXPECT_EQ(TExtXInspector::IsInodeFree(D, Case.Inode), Case.Free);
    }
}

TEST_F(TExtXTest, AnalysedBlocksOfOneKiBVolumesCountGroupsFromBlockOne)
{
    // Groups of 8192 blocks from block 1: group 0 holds blocks 1 to 8192, its data area begins
    // at block 9 and its bitmap covers all of it.
    TDriveInfo D;
    TExtXInfo& Info = D.ExtXInfo;
    Info.TotalInodeCount = 4096;
    Info.TotalBlockCount = 16385;
    Info.BlockSize = 1024;
    Info.BlocksPerGroup = 8192;
    Info.InodesPerGroup = 2048;
    Info.InodeSize = 128;
    Info.FlexibleBlockGroupsSize = 1;
    Info.GroupDescriptorsRecordSize = 32;
    Info.FirstDataBlock = 1;
    Info.Groups.resize(2);
    Info.Groups[0].DataLocation = 9;
    // The bitmap covers only the data area. Blocks 9 to 8192 are 8184 blocks, one bit each, which
    // makes 1023 bytes.
    Info.Groups[0].DataBitmap.assign((8192 - 8) / 8, 0);
    Info.Groups[1].DataLocation = 8193 + 8;
    Info.Groups[1].DataBitmap.assign((8192 - 8) / 8, 0);
    // The bit is the block's distance from the start of its group's data area: 8192 - 9 = 8183 and
    // 16384 - 8201 = 8183. Group -1 marks blocks that have no bit: 0 lies before the first group,
    // 8 and 8193 in front of a data area, and 16385 after the last block.
    const struct
    {
        int64_t Block;
        int32_t Group;
        int64_t Bit;
    } Cases[] = {{8192, 0, 8183}, {9, 0, 0},  {8201, 1, 0},  {16384, 1, 8183},
                 {8, -1, 0},      {0, -1, 0}, {8193, -1, 0}, {16385, -1, 0}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Block);
        // Starts as true, so the check that it is false proves that the call set it.
        bool Was = true;
        TExtXInspector::SetBlockAnalysed(&D, Case.Block, Was);
        EXPECT_FALSE(Was);
        EXPECT_EQ(TExtXInspector::IsBlockAnalysed(&D, Case.Block), Case.Group >= 0);
        if (Case.Group < 0)
            continue;
        const TBytes& Bitmap = Info.Groups[static_cast<size_t>(Case.Group)].DataBitmap;
        // Bits count from the lowest one in each byte: bit 8183 is bit 7 of byte 1022.
        EXPECT_NE(Bitmap[static_cast<size_t>(Case.Bit / 8)] & (1 << (Case.Bit % 8)), 0);
        TExtXInspector::SetBlockAnalysed(&D, Case.Block, Was);
        EXPECT_TRUE(Was);
    }
}

// ---------------------------------------------------------------------------------------------
// Hand-made superblocks
// ---------------------------------------------------------------------------------------------

struct TSuperblockFields
{
    // The defaults describe a small valid ext2 volume of one group with 1 KiB blocks. Cases change
    // single fields, so a refusal can be put down to that change.
    uint32_t Inodes = 2048;
    uint32_t Blocks = 8192;
    uint32_t FreeBlocks = 100;
    uint32_t FirstDataBlock = 1;
    // The block size is 1024 shifted left by this value: 0 gives 1 KiB, 2 gives 4 KiB.
    uint32_t LogBlockSize = 0;
    uint32_t BlocksPerGroup = 8192;
    uint32_t ClustersPerGroup = 8192;
    uint32_t InodesPerGroup = 2048;
    uint32_t Revision = 1;
    uint32_t InodeSize = 256;
    uint32_t Group = 0;
    uint32_t Compat = 0;
    uint32_t Incompat = 0;
    uint32_t DescriptorSize = 0;
    uint32_t BlocksHigh = 0;
    // Also an exponent: 4 means 16 groups in each flexible group.
    uint32_t LogGroupsPerFlex = 0;
    std::string Label;
    std::string LastMounted;
};

// A superblock at byte 1024 of a 2048-byte buffer.
TBytes MakeSuperblock(const TSuperblockFields& F)
{
    TBytes Buffer(2048, 0);
    const size_t S = 1024;
    Put(Buffer, S + 0, F.Inodes, 4);
    Put(Buffer, S + 4, F.Blocks, 4);
    Put(Buffer, S + 12, F.FreeBlocks, 4);
    Put(Buffer, S + 20, F.FirstDataBlock, 4);
    Put(Buffer, S + 24, F.LogBlockSize, 4);
    Put(Buffer, S + 32, F.BlocksPerGroup, 4);
    Put(Buffer, S + 36, F.ClustersPerGroup, 4);
    Put(Buffer, S + 40, F.InodesPerGroup, 4);
    // The ext signature, without which the buffer would not count as a superblock.
    Put(Buffer, S + 56, 0xEF53, 2);
    Put(Buffer, S + 76, F.Revision, 4);
    Put(Buffer, S + 88, F.InodeSize, 2);
    Put(Buffer, S + 90, F.Group, 2);
    Put(Buffer, S + 92, F.Compat, 4);
    Put(Buffer, S + 96, F.Incompat, 4);
    // The label has room for 16 bytes and is followed directly by the mount path. No length is
    // checked here, so a test must keep its label within that room.
    std::copy(F.Label.begin(), F.Label.end(), Buffer.begin() + S + 120);
    std::copy(F.LastMounted.begin(), F.LastMounted.end(), Buffer.begin() + S + 136);
    // The journal inode is written even when the journal feature is off, so the tests can see that
    // the reader looks at the feature before it uses the number.
    Put(Buffer, S + 224, 8, 4);
    Put(Buffer, S + 254, F.DescriptorSize, 2);
    Put(Buffer, S + 336, F.BlocksHigh, 4);
    Buffer[S + 372] = static_cast<uint8_t>(F.LogGroupsPerFlex);
    return Buffer;
}

TEST_F(TExtXTest, SuperblockTestsKindsAndSizes)
{
    const struct
    {
        const char* Name;
        // Applied to a fresh set of the defaults, so no case sees the change of another.
        std::function<void(TSuperblockFields&)> Change;
        // Turns on stricter tests: they refuse a revision 0 superblock whose inode size field says
        // 256, and an odd number of inodes per group such as 2047.
        bool AdditionalCheck;
        bool Accepted;
        TFileSystem Kind;
        uint32_t InodeSize;
        uint16_t DescriptorSize;
    } Cases[] = {
        {"plain", [](TSuperblockFields&) {}, false, true, fsExt2, 256, 32},
        {"no inodes", [](TSuperblockFields& F) { F.Inodes = 0; }, false, false, fsExt2, 0, 0},
        {"revision 0 without the check",
         [](TSuperblockFields& F) {
             // Revision 0 has a fixed inode size of 128 bytes, so the reader must give 128
             // although the field holds 0.
             F.Revision = 0;
             F.InodeSize = 0;
         },
         false, true, fsExt2, 128, 32},
        {"revision 0, field 128",
         [](TSuperblockFields& F) {
             F.Revision = 0;
             F.InodeSize = 128;
         },
         true, true, fsExt2, 128, 32},
        {"revision 0, field 256",
         [](TSuperblockFields& F) {
             F.Revision = 0;
             F.InodeSize = 256;
         },
         true, false, fsExt2, 0, 0},
        {"inode 256 on 1 KiB", [](TSuperblockFields&) {}, true, true, fsExt2, 256, 32},
        {"inode 2048 on 1 KiB", [](TSuperblockFields& F) { F.InodeSize = 2048; }, false, false, fsExt2, 0, 0},
        {"inode 200", [](TSuperblockFields& F) { F.InodeSize = 200; }, false, false, fsExt2, 0, 0},
        {"inode 64", [](TSuperblockFields& F) { F.InodeSize = 64; }, false, false, fsExt2, 0, 0},
        {"block size exponent 6",
         [](TSuperblockFields& F) {
             // 1024 shifted left by 6 is 64 KiB, the largest block size accepted; the next case,
             // with 7, would be 128 KiB and is refused.
             F.LogBlockSize = 6;
             F.InodeSize = 256;
         },
         false, true, fsExt2, 256, 32},
        {"block size exponent 7", [](TSuperblockFields& F) { F.LogBlockSize = 7; }, false, false, fsExt2, 0, 0},
        {"block size exponent 52", [](TSuperblockFields& F) { F.LogBlockSize = 52; }, false, false, fsExt2, 0, 0},
        {"clusters per group 2^31", [](TSuperblockFields& F) { F.ClustersPerGroup = 0x80000000u; }, false, false,
         fsExt2, 0, 0},
        {"inodes per group above 8 x block size", [](TSuperblockFields& F) { F.InodesPerGroup = 8193; }, false, false,
         fsExt2, 0, 0},
        {"odd inodes per group with the check", [](TSuperblockFields& F) { F.InodesPerGroup = 2047; }, true, false,
         fsExt2, 0, 0},
        {"journal", [](TSuperblockFields& F) { F.Compat = 0x4; }, false, true, fsExt3, 256, 32},
        {"journal and flexible groups",
         [](TSuperblockFields& F) {
             // Flexible groups outrank the journal: the volume is ext4, not ext3.
             F.Compat = 0x4;
             F.Incompat = 0x200;
         },
         false, true, fsExt4, 256, 32},
        {"extents", [](TSuperblockFields& F) { F.Incompat = 0x40; }, false, true, fsExt4, 256, 32},
        {"large attribute values", [](TSuperblockFields& F) { F.Incompat = 0x400; }, false, true, fsExt4, 256, 32},
        {"64-bit alone",
         [](TSuperblockFields& F) {
             // The 64-bit feature widens the group descriptors but does not by itself make the
             // volume ext4. The two cases after this one show that both the feature and a size in
             // the field are needed for more than 32 bytes.
             F.Incompat = 0x80;
             F.DescriptorSize = 64;
         },
         false, true, fsExt2, 256, 64},
        {"64-bit, descriptor size 0", [](TSuperblockFields& F) { F.Incompat = 0x80; }, false, true, fsExt2, 256, 32},
        {"descriptor size without 64-bit", [](TSuperblockFields& F) { F.DescriptorSize = 64; }, false, true, fsExt2,
         256, 32},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TSuperblockFields Fields;
        Case.Change(Fields);
        const TBytes Buffer = MakeSuperblock(Fields);
        TDriveInfo Drive;
        Drive.BytesPerSector = 512;
        const bool Accepted = ExtX->GetDriveInfo(&Drive, Buffer, 1024, Case.AdditionalCheck);
        EXPECT_EQ(Accepted, Case.Accepted);
        // IsPartition takes no such switch, so it is compared only with the cases that run without
        // the additional check.
        if (!Case.AdditionalCheck) {
            EXPECT_EQ(ExtX->IsPartition(Buffer, 1024), Case.Accepted);
        }
        // For a refused superblock the kind and sizes in the table are just fillers and are not
        // compared.
        if (!Accepted)
            continue;
        EXPECT_EQ(ExtX->GetFileSystem(Buffer, 1024), Case.Kind);
        EXPECT_EQ(Drive.ExtXInfo.InodeSize, Case.InodeSize);
        EXPECT_EQ(Drive.ExtXInfo.GroupDescriptorsRecordSize, Case.DescriptorSize);
        EXPECT_EQ(Drive.ExtXInfo.InodesExtendedAttributes, (Fields.Incompat & 0x400) != 0);
    }
}

TEST_F(TExtXTest, LabelsMountPathsAndSizes)
{
    TSuperblockFields Fields;
    Fields.LastMounted = "/mnt/data";
    // 0x80 is the 64-bit feature, under which the high half of the block count is valid, and 0x200
    // is flexible groups, which gives LogGroupsPerFlex its meaning.
    Fields.Incompat = 0x80 | 0x200;
    Fields.LogGroupsPerFlex = 4;
    Fields.BlocksHigh = 1;
    Fields.FreeBlocks = 10;
    TDriveInfo Drive;
    ASSERT_TRUE(ExtX->GetDriveInfo(&Drive, MakeSuperblock(Fields), 1024, false));
    // Without a label the path of the last mount serves as the volume's name; further down, a
    // label takes its place.
    EXPECT_EQ(Drive.VolumeName, "/mnt/data");
    EXPECT_EQ(Drive.ExtXInfo.LastMountPath, "/mnt/data");
    EXPECT_EQ(Drive.BytesPerSector, 512);
    EXPECT_EQ(Drive.ExtXInfo.TotalBlockCount, (int64_t(1) << 32) + 8192);
    // The drive had no size of its own, so it is worked out from the superblock: each 1 KiB block
    // is two sectors.
    EXPECT_EQ(Drive.SectorsCount, ((int64_t(1) << 32) + 8192) * 2);
    EXPECT_EQ(Drive.ExtXInfo.FlexibleBlockGroupsSize, 16u);
    // The superblock does hold an 8 in the journal inode field, but the journal feature is off.
    EXPECT_EQ(Drive.ExtXInfo.Journal.Inode, 0u);
    Fields.Label = "DATA";
    Fields.Compat = 0x4;
    TDriveInfo Labelled;
    Labelled.SectorsCount = 1000;
    ASSERT_TRUE(ExtX->GetDriveInfo(&Labelled, MakeSuperblock(Fields), 1024, false));
    EXPECT_EQ(Labelled.VolumeName, "DATA");
    // A size the caller set stays.
    EXPECT_EQ(Labelled.SectorsCount, 1000);
    EXPECT_EQ(Labelled.ExtXInfo.Journal.Inode, 8u);
}

TEST_F(TExtXTest, SuperblockCopiesGiveTheVolumeStart)
{
    // Group 243 begins at block 243 * 32768 = 7962624, which at 8 sectors per block is sector
    // 63700992, and its descriptors follow in block 7962625. The main superblock of group 0 stays
    // at byte 1024: sector 2 of 512 bytes or sector 0 of 4096. Its descriptors are in block 1, or
    // in block 2 where 1 KiB blocks put the superblock into block 1.
    const struct
    {
        uint32_t Group, BlocksPerGroup, LogBlockSize, FirstDataBlock;
        int32_t BytesPerSector;
        bool Copy;
        int64_t Sector;
        uint32_t Descriptors;
    } Cases[] = {
        {243, 32768, 2, 0, 512, true, 63700992, 7962625},
        {0, 32768, 2, 0, 512, false, 2, 1},
        {0, 32768, 2, 0, 4096, false, 0, 1},
        {0, 8192, 0, 1, 512, false, 2, 2},
        // On 1 KiB blocks group 1 begins at block 8193.
        {1, 8192, 0, 1, 512, true, 16386, 8194},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Group);
        TSuperblockFields Fields;
        Fields.Group = Case.Group;
        Fields.BlocksPerGroup = Fields.ClustersPerGroup = Case.BlocksPerGroup;
        Fields.LogBlockSize = Case.LogBlockSize;
        Fields.FirstDataBlock = Case.FirstDataBlock;
        const TBytes Buffer = MakeSuperblock(Fields);
        TDriveInfo Drive;
        Drive.BytesPerSector = Case.BytesPerSector;
        ASSERT_TRUE(ExtX->GetDriveInfo(&Drive, Buffer, 1024, true));
        // Starts as the opposite of what is expected, so that a call which leaves it alone is
        // noticed.
        bool Copy = !Case.Copy;
        ExtX->GetFirstSectorFromSuperblock(&Drive, Buffer, 1024, Copy);
        EXPECT_EQ(Copy, Case.Copy);
        EXPECT_EQ(Drive.ExtXInfo.SuperBlockSector, Case.Sector);
        EXPECT_EQ(ExtX->GetMainGroupDescriptorsLocation(&Drive), Case.Descriptors);
    }
}

TEST_F(TExtXTest, SuperblockCopiesLieInGroupsZeroOneAndPowersOfThreeFiveSeven)
{
    const auto Copies = [](uint64_t AGroups) {
        std::vector<uint64_t> Result;
        for (uint64_t G = 0; G < AGroups; ++G)
            if (TExtXInspector::IsSuperblockCopyGroup(G))
                Result.push_back(G);
        return Result;
    };
    EXPECT_EQ(Copies(5), (std::vector<uint64_t>{0, 1, 3}));
    // 25 and 49 are 5 and 7 squared and 27 is 3 cubed. Products of different primes, such as 15,
    // 21, 35 and 45, must not appear.
    EXPECT_EQ(Copies(50), (std::vector<uint64_t>{0, 1, 3, 5, 7, 9, 25, 27, 49}));
}

// A volume of 1,000,000 blocks of 4 KiB in groups of 32768 (31 groups, the last of 16960),
// 8 inodes of 128 bytes per group, with zeroed descriptors but for group 0's free-block count.
class TExtXGroupsTest : public TExtXTest
{
protected:
    int32_t MakeVolume(uint32_t AFreeInGroupZero)
    {
        // The count in the name keeps two volumes of the same test in separate files.
        const std::filesystem::path Image = FFolder.Path() / ("groups" + std::to_string(AFreeInGroupZero) + ".img");
        {
            std::ofstream Stream(Image, std::ios::binary);
        }
        // The file is about 4 GB long but nearly all of it is never written, so on a file system
        // with sparse files it takes little room.
        std::filesystem::resize_file(Image, 1000000ull * 4096);
        TSuperblockFields Fields;
        Fields.Blocks = 1000000;
        Fields.LogBlockSize = 2;
        Fields.FirstDataBlock = 0;
        Fields.BlocksPerGroup = Fields.ClustersPerGroup = 32768;
        Fields.InodesPerGroup = 8;
        // 30 full groups hold 983040 blocks; the remaining 16960 make the 31st.
        Fields.Inodes = 8 * 31;
        Fields.InodeSize = 128;
        TBytes Superblock = MakeSuperblock(Fields);
        WriteAt(Image, 1024, TBytes(Superblock.begin() + 1024, Superblock.end()));
        // Group 0's descriptor at block 1; the inode table of each group somewhere inside it.
        for (int G = 0; G < 31; ++G) {
            // Descriptors are 32 bytes each, with the inode table's block at offset 8. The block
            // bitmap and inode bitmap locations stay 0.
            WriteAt(Image, 4096 + G * 32 + 8, Le(uint64_t(G) * 32768 + 3, 4));
            if (G == 0)
                WriteAt(Image, 4096 + 12, Le(AFreeInGroupZero, 2));
        }
        return OpenVolume(Image);
    }
};

TEST_F(TExtXGroupsTest, GroupCountLastGroupAndDataBitmaps)
{
    const int32_t Number = MakeVolume(1);
    PDriveInfo D = Drive(Number);
    const TExtXGroups& Groups = D->ExtXInfo.Groups;
    ASSERT_EQ(Groups.size(), 31u);
    // Metadata: block bitmap, inode bitmap and the one-block inode table; group 0 also holds the
    // superblock and the one descriptor block.
    EXPECT_EQ(Groups[0].DataLocation, 5);
    EXPECT_EQ(Groups[0].DataBitmap.size(), size_t((32768 - 5) / 8));
    EXPECT_EQ(Groups[2].DataLocation, 2 * 32768 + 3);
    // Group 3 holds a superblock copy, so a superblock and a descriptor block come on top of the
    // three that group 2 has.
    EXPECT_EQ(Groups[3].DataLocation, 3 * 32768 + 3 + 2);
    EXPECT_EQ(Groups[30].DataLocation, 30 * 32768 + 3);
    // The last group is measured by its own 16960 blocks, not by the full group size.
    EXPECT_EQ(Groups[30].DataBitmap.size(), size_t((16960 - 3) / 8));
    EXPECT_EQ(Groups[30].InodesLocation, 30 * 32768 + 3);
    // Without data bitmaps, and on a volume whose descriptors report no free block, none is made.
    TExtXGroups Plain;
    ExtX->FillGroups(D, false, Plain);
    ASSERT_EQ(Plain.size(), 31u);
    EXPECT_TRUE(std::all_of(Plain.begin(), Plain.end(), [](const TExtXGroup& G) { return G.DataBitmap.empty(); }));
    // This adds a drive, after which D and Groups may point to records that have moved; the code
    // below takes its groups afresh.
    const int32_t Full = MakeVolume(0);
    const TExtXGroups& FullGroups = Drive(Full)->ExtXInfo.Groups;
    ASSERT_EQ(FullGroups.size(), 31u);
    EXPECT_TRUE(
        std::all_of(FullGroups.begin(), FullGroups.end(), [](const TExtXGroup& G) { return G.DataBitmap.empty(); }));
}

// ---------------------------------------------------------------------------------------------
// Hand-made inodes and maps
// ---------------------------------------------------------------------------------------------

// A volume of 1 KiB blocks whose blocks are written by the tests; 100000 blocks.
class TExtXInodeTest : public TExtXTest
{
protected:
    void SetUp() override
    {
        TExtXTest::SetUp();
        FImage = FFolder.Path() / "blocks.img";
        {
            std::ofstream Stream(FImage, std::ios::binary);
        }
        std::filesystem::resize_file(FImage, 100000 * 1024);
        FNumber = AddImage(FImage);
        // The geometry is filled in by hand because the image holds no superblock. The group list
        // stays empty, so a test that reads inodes by number has to set up group 0 first.
        TExtXInfo& Info = Drive(FNumber)->ExtXInfo;
        Info.TotalInodeCount = 1024;
        Info.TotalBlockCount = 100000;
        Info.BlockSize = 1024;
        Info.BlocksPerGroup = 8192;
        Info.InodesPerGroup = 1024;
        Info.InodeSize = 256;
        Info.FlexibleBlockGroupsSize = 1;
        Info.GroupDescriptorsRecordSize = 32;
        Info.FirstDataBlock = 1;
    }

    // A 256-byte inode record. The map area, bytes 40 to 99, is left as zeros for the caller to
    // fill, and the size is split into its low half at byte 4 and its high half at byte 108.
    static TBytes Inode(uint32_t AMode, uint64_t ASize, uint32_t AFlags)
    {
        TBytes Result(256, 0);
        Put(Result, 0, AMode, 2);
        Put(Result, 4, ASize & 0xFFFFFFFF, 4);
        Put(Result, 108, ASize >> 32, 4);
        // Access, inode change and modification times differ by 100 seconds each, so two that are
        // mixed up will not compare equal.
        Put(Result, 8, 1600000000, 4);
        Put(Result, 12, 1600000100, 4);
        Put(Result, 16, 1600000200, 4);
        Put(Result, 32, AFlags, 4);
        return Result;
    }

    // An extent node header at AOffset.
    static void Header(TBytes& AData, size_t AOffset, int AEntries, int ADepth)
    {
        Put(AData, AOffset, 0xF30A, 2);
        Put(AData, AOffset + 2, AEntries, 2);
        // The room claimed for entries is 4, which is what the inode has: 60 bytes less the
        // 12-byte header leave four entries of 12 bytes.
        Put(AData, AOffset + 4, 4, 2);
        Put(AData, AOffset + 6, ADepth, 2);
    }

    // A leaf entry of 12 bytes: first file block, length, then the high 16 bits of the volume
    // block before its low 32. A length above 32768 marks an unwritten extent of ALength - 32768
    // blocks.
    static void Leaf(TBytes& AData, size_t AOffset, uint32_t ALogical, uint32_t ALength, uint64_t APhysical)
    {
        Put(AData, AOffset, ALogical, 4);
        Put(AData, AOffset + 4, ALength, 2);
        Put(AData, AOffset + 6, APhysical >> 32, 2);
        Put(AData, AOffset + 8, APhysical & 0xFFFFFFFF, 4);
    }

    // An index entry holds the low half of the child's block first and the high half after it, the
    // other way round from a leaf. The entry's first file block is not written and stays 0 in a
    // fresh buffer.
    static void Index(TBytes& AData, size_t AOffset, uint64_t AChild)
    {
        Put(AData, AOffset + 4, AChild & 0xFFFFFFFF, 4);
        Put(AData, AOffset + 8, AChild >> 32, 2);
    }

    // Writes from the start of the given 1 KiB block; the data may be longer than one block and
    // then run on into the next ones.
    void WriteBlock(int64_t ABlock, const TBytes& AData) { WriteAt(FImage, ABlock * 1024, AData); }

    std::filesystem::path FImage;
    int32_t FNumber = -1;
};

TEST_F(TExtXInodeTest, BlockMapsAndExtentTreesBecomeRuns)
{
    // A regular file with permissions 0644.
    constexpr uint32_t cFile = 0x81A4;
    // The flag that makes the reader take the map area as an extent tree instead of as block
    // numbers.
    constexpr uint32_t cExtents = 0x80000;
    // Block 300: an extent leaf of depth 0 with one extent; block 301: a node of depth 1 (a
    // child no shallower than its parent); block 302: an index of depth 1 pointing at itself;
    // block 400: an indirect block whose first number is itself.
    TBytes LeafBlock(1024, 0);
    Header(LeafBlock, 0, 1, 0);
    Leaf(LeafBlock, 12, 0, 4, 5000);
    WriteBlock(300, LeafBlock);
    TBytes Deep(1024, 0);
    Header(Deep, 0, 1, 1);
    Index(Deep, 12, 300);
    WriteBlock(301, Deep);
    TBytes Self(1024, 0);
    Header(Self, 0, 1, 1);
    Index(Self, 12, 302);
    WriteBlock(302, Self);
    TBytes Indirect(1024, 0);
    Put(Indirect, 0, 400, 4);
    Put(Indirect, 4, 401, 4);
    WriteBlock(400, Indirect);

    const struct
    {
        const char* Name;
        std::function<TBytes()> Make;
        bool Read;
        const char* Runs;
        // Whether the whole map could be followed. When it is false, the runs found before the bad
        // place are still kept, and no trailing hole is added for the part that is unknown.
        bool Complete;
    } Cases[] = {
        {"twelve direct blocks in a row",
         [] {
             TBytes I = Inode(cFile, 12 * 1024, 0);
             for (int K = 0; K < 12; ++K)
                 Put(I, 40 + 4 * K, 100 + K, 4);
             return I;
         },
         true, "{100,12}", true},
        {"direct blocks with a hole",
         [] {
             // A block number of 0 is a hole, so the two zeros become {0,2}, and 8 and 9 join into
             // one run.
             TBytes I = Inode(cFile, 5 * 1024, 0);
             const uint32_t Blocks[] = {5, 0, 0, 8, 9};
             for (int K = 0; K < 5; ++K)
                 Put(I, 40 + 4 * K, Blocks[K], 4);
             return I;
         },
         true, "{5,1}{0,2}{8,2}", true},
        {"a 10-block file whose direct numbers end in zeros",
         [] {
             // The file's size, not the last number in use, ends the map: two blocks are left over
             // and become a hole.
             TBytes I = Inode(cFile, 10 * 1024, 0);
             for (int K = 0; K < 8; ++K)
                 Put(I, 40 + 4 * K, 1 + K, 4);
             return I;
         },
         true, "{1,8}{0,2}", true},
        {"an empty block-map file", [] { return Inode(cFile, 0, 0); }, true, "", true},
        {"an indirect block that names itself",
         [] {
             // Offset 88 is the thirteenth number, the single indirect block. What block 400 lists
             // are data blocks, so its own number there is just data and leads to no loop; the
             // size of 14 blocks stops the walk after 400 and 401.
             TBytes I = Inode(cFile, 14 * 1024, 0);
             for (int K = 0; K < 12; ++K)
                 Put(I, 40 + 4 * K, 100 + K, 4);
             Put(I, 88, 400, 4);
             return I;
         },
         true, "{100,12}{400,2}", true},
        {"a block number beyond the volume",
         [] {
             // The volume's last block is 99999, so 100000 is the first number outside. The map
             // ends there, and the third block is not turned into a hole.
             TBytes I = Inode(cFile, 3 * 1024, 0);
             Put(I, 40, 7, 4);
             Put(I, 44, 100000, 4);
             return I;
         },
         true, "{7,1}", false},
        {"two extents with a gap",
         [] {
             // File blocks 10 to 19 belong to neither extent and become the hole between them.
             TBytes I = Inode(cFile, 30 * 1024, cExtents);
             Header(I, 40, 2, 0);
             Leaf(I, 52, 0, 10, 1000);
             Leaf(I, 64, 20, 10, 2000);
             return I;
         },
         true, "{1000,10}{0,10}{2000,10}", true},
        {"an unwritten extent of one block",
         [] {
             // 32769 means one unwritten block: 32769 - 32768 = 1. It reads as a hole, and its
             // place at block 1000 is not reported.
             TBytes I = Inode(cFile, 1024, cExtents);
             Header(I, 40, 1, 0);
             Leaf(I, 52, 0, 32769, 1000);
             return I;
         },
         true, "{0,1}", true},
        {"extents that end before the file does",
         [] {
             TBytes I = Inode(cFile, 10 * 1024, cExtents);
             Header(I, 40, 1, 0);
             Leaf(I, 52, 0, 2, 500);
             return I;
         },
         true, "{500,2}{0,8}", true},
        {"an empty extent root of an empty file",
         [] {
             // The result is one run of no blocks, unlike the empty file with a block map above,
             // which gives no run at all.
             TBytes I = Inode(cFile, 0, cExtents);
             Header(I, 40, 0, 0);
             return I;
         },
         true, "{0,0}", true},
        {"an extent root of depth 6",
         [] {
             // An ext4 tree has at most 5 levels below the root, so the header is refused and its
             // entries are not looked at.
             TBytes I = Inode(cFile, 4096, cExtents);
             Header(I, 40, 1, 6);
             Leaf(I, 52, 0, 4, 1000);
             return I;
         },
         true, "", false},
        {"a root claiming more entries than it holds",
         [] {
             // The header claims five entries, but the 60 bytes of the map area end after the
             // fourth. Those four are kept and the map counts as incomplete. Their volume blocks
             // are two apart so that they stay separate runs.
             TBytes I = Inode(cFile, 20 * 1024, cExtents);
             Header(I, 40, 5, 0);
             for (int K = 0; K < 4; ++K)
                 Leaf(I, 52 + 12 * K, K, 1, 1000 + 2 * K);
             return I;
         },
         true, "{1000,1}{1002,1}{1004,1}{1006,1}", false},
        {"a root over a leaf block",
         [] {
             TBytes I = Inode(cFile, 4 * 1024, cExtents);
             Header(I, 40, 1, 1);
             Index(I, 52, 300);
             return I;
         },
         true, "{5000,4}", true},
        {"a child as deep as its parent",
         [] {
             // Below a root of depth 1 a node must have depth 0. Block 301 says 1 and is refused,
             // although the entry in it leads on to a good leaf.
             TBytes I = Inode(cFile, 4 * 1024, cExtents);
             Header(I, 40, 1, 1);
             Index(I, 52, 301);
             return I;
         },
         true, "", false},
        {"an index block that names itself",
         [] {
             // Block 302 has depth 1 and is a proper child of this root. Its own child is block
             // 302 again, whose depth is not less than 1, and there the descent ends. The falling
             // depth is what keeps such a loop finite.
             TBytes I = Inode(cFile, 4 * 1024, cExtents);
             Header(I, 40, 1, 2);
             Index(I, 52, 302);
             return I;
         },
         true, "", false},
        {"an extent past the volume's end",
         [] {
             // The second extent begins inside the volume but 99995 + 8 goes past block 100000, so
             // the extent is refused as a whole and not shortened.
             TBytes I = Inode(cFile, 10 * 1024, cExtents);
             Header(I, 40, 2, 0);
             Leaf(I, 52, 0, 2, 1000);
             Leaf(I, 64, 2, 8, 99995);
             return I;
         },
         true, "{1000,2}", false},
        {"a free inode", [] { return Inode(0, 0, 0); }, false, "", true},
        {"a device", [] { return Inode(0x61B0, 0, 0); }, false, "", true},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TExtX::TAnalyzedInode Info;
        // The reader returns false for the free inode, whose mode is 0, and for the block device,
        // as neither has data to list.
        ASSERT_EQ(TExtXInspector::ParseInode(Drive(FNumber), Case.Make(), Info), Case.Read);
        if (!Case.Read)
            continue;
        EXPECT_EQ(RunsText(Info.DataBlocks), Case.Runs);
        EXPECT_EQ(Info.MapComplete, Case.Complete);
        EXPECT_FALSE(Info.HasInlineData);
    }
}

TEST_F(TExtXInodeTest, ALinkReadsAsItsTarget)
{
    // Inodes 1 to 3 at block 50: a fast link (the target in the map area), a slow link of 100
    // bytes in block 500 and one of exactly the map area's 60 bytes, which is not fast.
    TExtXInfo& Info = Drive(FNumber)->ExtXInfo;
    Info.Groups.resize(1);
    Info.Groups[0].InodesLocation = 50;
    TBytes Table;
    TBytes Fast = Inode(0xA1FF, 5, 0);
    std::memcpy(Fast.data() + 40, "a.txt", 5);
    TBytes Slow = Inode(0xA1FF, 100, 0);
    Put(Slow, 40, 500, 4);
    TBytes Sixty = Inode(0xA1FF, 60, 0);
    Put(Sixty, 40, 501, 4);
    // The three records of 256 bytes lie one behind another, so they become inodes 1, 2 and 3 of
    // the table in block 50.
    for (const TBytes* Record : {&Fast, &Slow, &Sixty})
        Table.insert(Table.end(), Record->begin(), Record->end());
    WriteBlock(50, Table);
    const std::string Long = "/" + std::string(98, 't') + "/";
    WriteBlock(500, TBytes(Long.begin(), Long.end()));
    // The target ends after 60 bytes and the rest of the block is filled with another letter, so
    // reading past the size would show. The map area holds block number 501, so taking this link
    // for a fast one would give the wrong text too.
    const std::string Block = std::string(60, 's') + std::string(964, 'z');
    WriteBlock(501, TBytes(Block.begin(), Block.end()));
    const struct
    {
        uint32_t Inode;
        std::string Target;
    } Cases[] = {{1, "a.txt"}, {2, Long}, {3, std::string(60, 's')}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Inode);
        TExtX::TAnalyzedInode Read;
        ASSERT_TRUE(TExtXInspector::ReadInode(Drive(FNumber), Case.Inode, Read));
        EXPECT_EQ(Read.FileType, TExtX::ftSymbolicLink);
        EXPECT_EQ(Read.Size, static_cast<int64_t>(Case.Target.size()));
        // A fast link is reported as inline data, the other two as blocks.
        EXPECT_EQ(Read.HasInlineData, Case.Inode == 1);
        TFile File = FileOf(FNumber, Case.Inode, Read.Size);
        TBytes Result;
        ExtX->GetFileData(Drive(FNumber), Result, File, 0, 4096, 0);
        EXPECT_EQ(std::string(Result.begin(), Result.end()), Case.Target) << "size and data agree";
    }
}

TEST_F(TExtXInodeTest, ALongRunIsReadInPiecesOfAtMostOneMiB)
{
    // Inode 1 at block 50: one extent of 3000 blocks from block 1000.
    TExtXInfo& Info = Drive(FNumber)->ExtXInfo;
    Info.Groups.resize(1);
    Info.Groups[0].InodesLocation = 50;
    TBytes Record = Inode(0x81A4, 3000 * 1024, 0x80000);
    Header(Record, 40, 1, 0);
    Leaf(Record, 52, 0, 3000, 1000);
    WriteBlock(50, Record);
    TBytes Pattern(3000 * 1024);
    for (size_t I = 0; I < Pattern.size(); ++I)
        Pattern[I] = static_cast<uint8_t>(I / 1024 * 7 + I % 251);
    WriteBlock(1000, Pattern);
    TFile File = FileOf(FNumber, 1, 3000 * 1024);
    TBytes Result;
    // Loads the inode and the runs first, so the three reads counted below are data.
    ExtX->GetFileData(Drive(FNumber), Result, File, 0, 1, 0);
    CountReads();
    ExtX->GetFileData(Drive(FNumber), Result, File, 0, 3000 * 1024, 0);
    EXPECT_EQ(Result, Pattern);
    // 3000 KiB are two reads of 1 MiB and one of 952 KiB.
    EXPECT_EQ(FReads.load(), 3);
    EXPECT_EQ(FLongestRead.load(), TExtX::cMaxDataRead);
    // An unaligned range reads the sectors around it and keeps only its bytes.
    ExtX->GetFileData(Drive(FNumber), Result, File, 1000001, 70000, 0);
    // Byte 1000001 lies 65 bytes into sector 1953 of the run, and the last byte wanted is in
    // sector 2089. The bytes before and after the range must be dropped.
    EXPECT_EQ(Result, TBytes(Pattern.begin() + 1000001, Pattern.begin() + 1070001));
}

TEST_F(TExtXInodeTest, TimesAreReadWithLargeAttributeValuesToo)
{
    // The feature changes how large attribute values are kept but not where the times are, so both
    // rounds must read the same ones.
    for (bool Feature : {false, true}) {
        SCOPED_TRACE(Feature);
        Drive(FNumber)->ExtXInfo.InodesExtendedAttributes = Feature;
        TExtX::TAnalyzedInode Info;
        ASSERT_TRUE(TExtXInspector::ParseInode(Drive(FNumber), Inode(0x41ED, 1024, 0), Info));
        EXPECT_EQ(Info.FileType, TExtX::ftDirectory);
        EXPECT_EQ(std::llround(DateTimeToUnixTime(Info.dtAccessed)), 1600000000);
        EXPECT_EQ(std::llround(DateTimeToUnixTime(Info.dtInodeChanged)), 1600000100);
        EXPECT_EQ(std::llround(DateTimeToUnixTime(Info.dtModified)), 1600000200);
    }
    // A size with its high half.
    TExtX::TAnalyzedInode Big;
    // The low half is 5 and the high half 3, so a reader that used the low half alone would report
    // 5 bytes.
    ASSERT_TRUE(TExtXInspector::ParseInode(Drive(FNumber), Inode(0x81A4, (uint64_t(3) << 32) + 5, 0), Big));
    EXPECT_EQ(Big.Size, (int64_t(3) << 32) + 5);
}

TEST_F(TExtXInodeTest, InlineDataIsNeverTakenForABlockMap)
{
    constexpr uint32_t cInline = 0x10000000;
    // 40 bytes in the map area; block numbers read from those bytes would be far beyond the
    // volume.
    TBytes Small = Inode(0x81A4, 40, cInline);
    for (int K = 0; K < 40; ++K)
        Small[40 + K] = static_cast<uint8_t>(0xF0 + K % 16);
    TExtX::TAnalyzedInode Info;
    ASSERT_TRUE(TExtXInspector::ParseInode(Drive(FNumber), Small, Info));
    EXPECT_TRUE(Info.HasInlineData);
    EXPECT_TRUE(Info.DataBlocks.empty());
    EXPECT_EQ(Info.InlineData, TBytes(Small.begin() + 40, Small.begin() + 80));
    // 100 bytes: 60 in the map area and 40 in the attribute "system.data" after the extra fields.
    TBytes Large = Inode(0x81A4, 100, cInline);
    for (int K = 0; K < 60; ++K)
        Large[40 + K] = static_cast<uint8_t>('a' + K % 26);
    // The extra fields are 32 bytes long, so the attribute area begins at byte 160. It opens with
    // a 4-byte signature, and the first entry follows at byte 164.
    Put(Large, 128, 32, 2);
    const size_t Area = 128 + 32;
    Put(Large, Area, 0xEA020000, 4);
    const size_t Entry = Area + 4;
    Large[Entry] = 4;
    // Name index 7 stands for the prefix "system.", so the entry stores just the 4 letters of
    // "data".
    Large[Entry + 1] = 7;
    // The value's offset counts from the first entry, not from the start of the inode: 164 + 40 =
    // 204. Its 40 bytes end at 244, inside the 256-byte record.
    Put(Large, Entry + 2, 40, 2);
    Put(Large, Entry + 8, 40, 4);
    std::memcpy(Large.data() + Entry + 16, "data", 4);
    for (int K = 0; K < 40; ++K)
        Large[Entry + 40 + K] = static_cast<uint8_t>('A' + K % 26);
    ASSERT_TRUE(TExtXInspector::ParseInode(Drive(FNumber), Large, Info));
    ASSERT_EQ(Info.InlineData.size(), 100u);
    EXPECT_TRUE(std::equal(Info.InlineData.begin(), Info.InlineData.begin() + 60, Large.begin() + 40));
    EXPECT_TRUE(std::equal(Info.InlineData.begin() + 60, Info.InlineData.end(), Large.begin() + Entry + 40));
    // An attribute value that would run past the inode is cut at its end.
    Put(Large, Entry + 2, 200, 2);
    ASSERT_TRUE(TExtXInspector::ParseInode(Drive(FNumber), Large, Info));
    EXPECT_EQ(Info.InlineData.size(), 60u);
}

TEST_F(TExtXInodeTest, TheInodeCacheReusesItsSlotsInOrder)
{
    // A drive of 16-byte sectors keeps the cache's 1024 slots small.
    PDriveInfo D = Drive(FNumber);
    // A cached window is 256 sectors, so with 16-byte sectors a slot takes 4 KiB and the full
    // cache 4 MiB.
    D->BytesPerSector = 16;
    // Keeps the drive's size in bytes the same: each 1 KiB block is 64 sectors of 16 bytes.
    D->SectorsCount = 100000 * 64;
    CountReads();
    for (int64_t I = 0; I < TExtX::cInodeCacheSlots; ++I)
        ASSERT_TRUE(TExtXInspector::GetInodeSectors(D, I * 256));
    EXPECT_EQ(FReads.load(), TExtX::cInodeCacheSlots);
    EXPECT_EQ(TExtXInspector::SlotCount(), size_t(TExtX::cInodeCacheSlots));
    // After the last slot the number has wrapped round to 0.
    EXPECT_EQ(TExtXInspector::NextSlot(), 0);
    // Every window is a hit now, also a sector inside one.
    ASSERT_TRUE(TExtXInspector::GetInodeSectors(D, 5 * 256 + 17));
    EXPECT_EQ(FReads.load(), TExtX::cInodeCacheSlots);
    // The 1025th miss reuses slot 0, the next one slot 1.
    ASSERT_TRUE(TExtXInspector::GetInodeSectors(D, 5000000));
    // The window begins at the sector asked for and is not rounded down to a multiple of 256.
    // Sector 5001000 is therefore outside it and misses again.
    EXPECT_EQ(TExtXInspector::SlotSector(0), 5000000);
    EXPECT_EQ(TExtXInspector::NextSlot(), 1);
    ASSERT_TRUE(TExtXInspector::GetInodeSectors(D, 5001000));
    EXPECT_EQ(TExtXInspector::SlotSector(1), 5001000);
    EXPECT_EQ(TExtXInspector::SlotCount(), size_t(TExtX::cInodeCacheSlots));
    // Sector 0 lost its slot: asking again reads; sector 512 (slot 2) still hits.
    const int64_t Before = FReads.load();
    ASSERT_TRUE(TExtXInspector::GetInodeSectors(D, 512));
    EXPECT_EQ(FReads.load(), Before);
    ASSERT_TRUE(TExtXInspector::GetInodeSectors(D, 0));
    // This miss goes into slot 2, the next in turn, which is why the counter stands at 3 below.
    EXPECT_EQ(FReads.load(), Before + 1);
    // Emptying the cache keeps the next slot to reuse.
    ExtX->DoAfterAnalyse(D);
    EXPECT_EQ(TExtXInspector::SlotCount(), 0u);
    EXPECT_EQ(TExtXInspector::NextSlot(), 3);
}

// ---------------------------------------------------------------------------------------------
// Damaged volumes
// ---------------------------------------------------------------------------------------------

TEST_F(TExtXTest, DamagedVolumesGiveNeutralResultsWithBoundedReadsAndAllocations)
{
    VELMORA_NEED_TOOL("debugfs");
    VELMORA_NEED_FIXTURE_IMAGE(Ext4, "ext4-4k");
    VELMORA_NEED_FIXTURE_IMAGE(NoFlex, "ext4-noflex");
    VELMORA_NEED_FIXTURE_IMAGE(Frag, "ext4-frag");
    const auto Ext4Stat = DebugfsStat(Ext4, {"sub/deep/c.bin", "sparse.img"}, 4096, FFolder.Path());
    const auto NoFlexStat = DebugfsStat(NoFlex, {"sub/deep/c.bin"}, 1024, FFolder.Path());
    const auto FragStat = DebugfsStat(Frag, {"big"}, 1024, FFolder.Path());
    const uint32_t Ext4File = Ext4Stat.at("sub/deep/c.bin").Inode;
    const uint32_t NoFlexFile = NoFlexStat.at("sub/deep/c.bin").Inode;
    const uint32_t FragFile = FragStat.at("big").Inode;
    // The inode tables: ext4-4k's from its descriptor, the others' from dumpe2fs-free reasoning
    // through the reader itself on the intact image.
    const auto TableOf = [&](const std::filesystem::path& AImage) {
        const int32_t N = OpenVolume(AImage);
        return Drive(N)->ExtXInfo.Groups.at(0).InodesLocation * Drive(N)->ExtXInfo.BlockSize;
    };
    const int64_t Ext4Table = TableOf(Ext4);
    const int64_t NoFlexTable = TableOf(NoFlex);
    const int64_t FragTable = TableOf(Frag);
    const struct
    {
        const char* Name;
        const std::filesystem::path* Source;
        // Changes the copy before it is opened, so the reader meets the damage from its first read
        // on.
        std::function<void(const std::filesystem::path&)> Damage;
        uint32_t Inode;
        int64_t Size;
        bool Recognised;
        // The most bytes a read of the file may deliver (-1: any).
        int64_t MaxBytes;
    } Cases[] = {
        {"block-size exponent 7", &Ext4, [](const auto& P) { WriteAt(P, 1024 + 24, Le(7, 4)); }, Ext4File, 300000,
         false, 0},
        {"block-size exponent 52", &Ext4, [](const auto& P) { WriteAt(P, 1024 + 24, Le(52, 4)); }, Ext4File, 300000,
         false, 0},
        {"clusters per group 2^31", &Ext4, [](const auto& P) { WriteAt(P, 1024 + 36, Le(0x80000000u, 4)); }, Ext4File,
         300000, false, 0},
        {"descriptors beyond the volume", &Ext4,
         [](const auto& P) {
             // Group 0's bitmaps and inode table far past the volume's last block.
             WriteAt(P, 4096, Le(0xFFFFFF00u, 4));
             WriteAt(P, 4096 + 4, Le(0xFFFFFF01u, 4));
             WriteAt(P, 4096 + 8, Le(0xFFFFFF02u, 4));
         },
         Ext4File, 300000, true, 0},
        {"extent depth 6", &Ext4,
         [&](const auto& P) { WriteAt(P, Ext4Table + (Ext4File - 1) * 256 + 40 + 6, Le(6, 2)); }, Ext4File, 300000,
         true, 0},
        {"an extent child pointing at itself", &Frag,
         [&](const auto& P) {
             // The index block of /big (1691) becomes a depth-1 node whose child is itself.
             WriteAt(P, 1691 * 1024 + 6, Le(1, 2));
             WriteAt(P, 1691 * 1024 + 12 + 4, Le(1691, 4));
             WriteAt(P, 1691 * 1024 + 12 + 8, Le(0, 2));
             // The root above it then claims depth 2.
             WriteAt(P, FragTable + (FragFile - 1) * 256 + 40 + 6, Le(2, 2));
         },
         FragFile, 400000, true, 0},
        {"an indirect block pointing at itself", &NoFlex,
         [](const auto& P) {
             // An indirect block's entries are data, so this only puts wrong bytes in the file. In
             // the double indirect block below, the self reference makes the same block serve as
             // the next level too. Up to the full size may be delivered in both places.
             WriteAt(P, 4922 * 1024, Le(4922, 4));
             WriteAt(P, 5179 * 1024, Le(5179, 4));
         },
         NoFlexFile, 300000, true, 300000},
        {"a triple indirect block pointing at itself with a huge size", &NoFlex,
         [&](const auto& P) {
             const int64_t Inode = NoFlexTable + (NoFlexFile - 1) * 256;
             // Together with the high half below, the size becomes 2^48 - 1 bytes, so the size no
             // longer limits the walk through the map.
             WriteAt(P, Inode + 4, Le(0xFFFFFFFFu, 4));
             WriteAt(P, Inode + 108, Le(0xFFFF, 4));
             // Offset 96 is the last of the 15 block numbers, the triple indirect one.
             WriteAt(P, Inode + 96, Le(60000, 4));
             TBytes Self;
             // 256 numbers of 4 bytes fill the 1 KiB block. Each points back to it, so the three
             // levels would unfold into 256 * 256 * 256 entries if they were followed to the end.
             for (int K = 0; K < 256; ++K) {
                 const TBytes Number = Le(60000, 4);
                 Self.insert(Self.end(), Number.begin(), Number.end());
             }
             WriteAt(P, 60000 * 1024, Self);
         },
         NoFlexFile, 300000, true, 300000},
        {"an image cut at half", &Ext4,
         [](const auto& P) { std::filesystem::resize_file(P, std::filesystem::file_size(P) / 2); }, Ext4File, 300000,
         true, 300000},
        {"an image cut in its descriptors", &Ext4, [](const auto& P) { std::filesystem::resize_file(P, 4096 + 16); },
         Ext4File, 300000, true, 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // A file of its own per case: the device layer keeps the files it opened open.
        const std::filesystem::path Image = FFolder.Path() / ("damaged" + std::to_string(&Case - Cases) + ".img");
        std::filesystem::copy_file(*Case.Source, Image);
        Case.Damage(Image);
        // Added after the damage, since the drive's size is taken from the file's length and two
        // cases shorten the file.
        const int32_t Number = AddImage(Image);
        CountReads();
        // Held in an optional so that the watch can be ended by hand once the reader's work is
        // done; the assertions after it then stay out of the measurement.
        std::optional<largest_allocation::TWatch> Watch(std::in_place);
        const bool Recognised = ExtX->GetDriveInfo(Drive(Number), true, false);
        TBytes Data;
        TFileFragments Fragments;
        int64_t OnDisk = 0;
        TFile File = FileOf(Number, Case.Inode, Case.Size);
        if (Recognised) {
            // Goes on through the expected size even when a piece comes back short, so later
            // ranges of a damaged file are tried as well.
            for (int64_t Start = 0; Start < Case.Size; Start += cPiece) {
                TBytes Piece;
                ExtX->GetFileData(Drive(Number), Piece, File, Start, cPiece, 0);
                Data.insert(Data.end(), Piece.begin(), Piece.end());
            }
            ExtX->GetFileFragments(File, Fragments);
            OnDisk = ExtX->GetSizeOnDisk(File);
        }
        Watch.reset();
        EXPECT_EQ(Recognised, Case.Recognised);
        if (Case.MaxBytes >= 0) {
            EXPECT_LE(static_cast<int64_t>(Data.size()), Case.MaxBytes);
        }
        // Where nothing of the map can be used there are no fragments, and the size on disk falls
        // back to the file size given in the entry.
        if (Recognised && Case.MaxBytes == 0) {
            EXPECT_TRUE(Fragments.empty());
            EXPECT_EQ(OnDisk, Case.Size);
        }
        // No single allocation may reach 4 MiB, and all device reads of the case together must
        // stay below 64 MiB, so sizes and counts taken from damaged fields cannot drive either
        // one.
        EXPECT_LT(largest_allocation::TWatch::Bytes(), size_t(4) << 20);
        EXPECT_LT(FReadBytes.load(), int64_t(64) << 20);
        // Clears what the reader remembers before the next case opens its own image.
        ExtX->DoAfterAnalyse(nullptr);
    }
}

} // namespace
