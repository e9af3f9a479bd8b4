// ext directories, walks, the free-block scan and the journal pass: directory blocks and JBD2
// journals built byte by byte in the test for the cases of the parser and the pass, and volumes
// made by mke2fs -d, debugfs and one loop mount for the walks (against debugfs logdump for the
// journal position of a removed file's inode copy).
#include "TestSupport.h"

#include "MountedVolumes.h"
#include "e_uDrives.h"
#include "e_uExtX.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

// The reader's private operations, for the tests.
class TExtXInspector
{
public:
    // Forwards to the engine's own ExtX object, so the tests run the same reader the program uses.
    // AEntries can hold records even when the result is false: the case with "." after a first
    // entry returns false and still gives "a:12".
    static bool ParseBlock(const TBytes& AData, bool AFirstBlock, bool AFromScan, TExtX::TDirectoryEntries& AEntries,
                           uint32_t& ABytes)
    {
        return ExtX->ParseDirectoryBlock(AData, 0, AFirstBlock, AFromScan, AEntries, ABytes);
    }
    // AEntries is cleared first, so an inode that can't be read leaves an empty list. There is no
    // result, and the caller notices a failure by the missing entries.
    static void ReadDirectory(PDriveInfo ADrive, uint32_t AInode, TExtX::TDirectoryEntries& AEntries)
    {
        TExtX::TAnalyzedInode Info;
        AEntries.clear();
        if (ExtX->ReadInode(ADrive, AInode, Info))
            ExtX->ReadDirectoryEntries(ADrive, AInode, Info, AEntries);
    }
    // ANumber is the file's index in Files->List, as Files->Add returned it. The journal pass
    // finds the listed file by this registration, so it has to be made before AnalyseJournal.
    static void AddZeroedFile(int32_t ADrive, int64_t AInode, int32_t ANumber)
    {
        ExtX->AddZeroedFile(ADrive, AInode, ANumber);
    }
    static void AnalyseJournal(int32_t ADrive) { ExtX->AnalyseJournal(ADrive, false); }
    static bool AddDirectoryEntries(int32_t ADrive, const TExtX::TDirectoryEntries& AEntries, bool AFromScan)
    {
        return ExtX->AddDirectoryEntries(ADrive, AEntries, AFromScan);
    }
    static void ParseDescriptor(PDriveInfo ADrive, const TBytes& ABlock, std::vector<int64_t>& ATargets)
    {
        ExtX->ParseDescriptorBlock(ADrive, ABlock, ATargets);
    }
    // On success AInode is the number of the first inode stored in table block ATarget. The result
    // is false for a block outside the inode tables.
    static bool BlockToFirstInode(PDriveInfo ADrive, int64_t ATarget, uint32_t& AInode)
    {
        return ExtX->BlockToFirstInode(ADrive, ATarget, AInode);
    }
};

namespace {

// Writes the lowest byte first, the order of ext structures on disk: 0x81A4 with width 2 gives the
// bytes A4 81. The caller keeps AOffset + AWidth within the buffer.
void Put(TBytes& ABuffer, size_t AOffset, uint64_t AValue, int AWidth)
{
    for (int I = 0; I < AWidth; ++I)
        ABuffer[AOffset + static_cast<size_t>(I)] = static_cast<uint8_t>(AValue >> (8 * I));
}

// Writes the highest byte first, because JBD2 keeps its journal blocks big-endian while the rest
// of ext is little-endian. The magic 0xC03B3998 becomes C0 3B 39 98.
void PutBe(TBytes& ABuffer, size_t AOffset, uint64_t AValue, int AWidth)
{
    for (int I = 0; I < AWidth; ++I)
        ABuffer[AOffset + static_cast<size_t>(I)] = static_cast<uint8_t>(AValue >> (8 * (AWidth - 1 - I)));
}

// One directory record at AOffset: inode, record length, name, type.
void Entry(TBytes& AData, size_t AOffset, uint32_t AInode, uint16_t ARecordLength, const std::string& AName,
           uint8_t AType)
{
    // The record length is taken as given and not compared with the name or with neighbouring
    // records. The cases depend on this to place a removed record inside the slack of a live one,
    // or to write a length of 0.
    Put(AData, AOffset, AInode, 4);
    Put(AData, AOffset + 4, ARecordLength, 2);
    // The length field is one byte, so a name can have at most 255 characters. The name is copied
    // without a terminator, and its end follows from this byte alone.
    AData[AOffset + 6] = static_cast<uint8_t>(AName.size());
    AData[AOffset + 7] = AType;
    std::copy(AName.begin(), AName.end(), AData.begin() + static_cast<std::ptrdiff_t>(AOffset + 8));
}

// "." and ".." of directory 11 under the root, 24 bytes.
void Start(TBytes& AData)
{
    // A record takes 8 bytes plus its name rounded up to a multiple of 4, so both of these take
    // 12. The next record of a case therefore starts at offset 24.
    Entry(AData, 0, 11, 12, ".", 2);
    Entry(AData, 12, 2, 12, "..", 2);
}

// Turns the entries into one string so that order, names, inodes and removed state are compared at
// once. A removed entry has an "x" after its inode, and each entry ends with a space, which the
// expected strings need too.
std::string EntriesText(const TExtX::TDirectoryEntries& AEntries)
{
    std::string Result;
    for (const TExtX::TDirectoryEntry& E : AEntries)
        Result += E.FileName + ":" + std::to_string(E.Inode) + (E.Deleted ? "x" : "") + " ";
    return Result;
}

// Overwrites bytes in place. Opening for both reading and writing keeps the existing content, and
// it fails if the file doesn't exist, so the image has to be created first. AOffset counts bytes
// from the start of the image.
void WriteAt(const std::filesystem::path& APath, int64_t AOffset, const TBytes& ABytes)
{
    std::fstream Stream(APath, std::ios::binary | std::ios::in | std::ios::out);
    Stream.seekp(AOffset);
    Stream.write(reinterpret_cast<const char*>(ABytes.data()), static_cast<std::streamsize>(ABytes.size()));
}

class TExtXDirTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        // The cancelling test sets this global to false, so every test of the fixture starts with
        // it switched on again.
        ContinueAnalyse = true;
    }

    PDriveInfo Drive(int32_t ANumber) { return &Drives->List[static_cast<size_t>(ANumber)]; }

    // The fixture image mounted through the engine, its one volume.
    int32_t MountVolume(const std::filesystem::path& AImage)
    {
        // The checks are EXPECT and not ASSERT because a function with a return value can't use
        // ASSERT. A failed mount gives -1, which the callers stop on with ASSERT_GE.
        std::vector<TMountedVolume> Volumes;
        EXPECT_GE(MountImageVolumes(AImage.string(), Volumes), 0) << AImage;
        EXPECT_EQ(Volumes.size(), 1u);
        return Volumes.empty() ? -1 : Volumes.front().DriveNumber;
    }

    // The found files of the drive by path below the root.
    std::map<std::string, TFile> FoundFiles(int32_t ADrive)
    {
        // Maps a folder's inode number, held in FirstCluster, to its name and its parent's inode
        // number. It is filled in a pass of its own because a file may stand in the list before
        // the folder that contains it.
        std::map<int64_t, std::pair<std::string, int64_t>> Folders;
        for (const TFile& F : Files->List) {
            if (F.FileInfo.aDriveNumber == ADrive && F.FileInfo.blnFolder)
                Folders[F.FileInfo.FirstCluster] = {F.FileInfo.strName, F.ParentCluster};
        }
        std::map<std::string, TFile> Result;
        for (const TFile& F : Files->List) {
            if (F.FileInfo.aDriveNumber != ADrive || F.ParentCluster == cPseudoEntryParent)
                continue;
            std::string Path = F.FileInfo.strName;
            int64_t Parent = F.ParentCluster;
            // Climbs from the file to the root, putting one folder name in front per step. For
            // c.bin in folder 17 the path grows from "c.bin" to "deep/c.bin" and then
            // "sub/deep/c.bin". The limit of 64 steps ends the climb when folders name each other
            // as parents.
            for (int Depth = 0; Parent != cRootCluster && Depth < 64; ++Depth) {
                const auto It = Folders.find(Parent);
                if (It == Folders.end()) {
                    // A parent that isn't among the listed folders ends the climb, and the "?/" in
                    // front shows that the rest of the path is unknown.
                    Path = "?/" + Path;
                    break;
                }
                Path = It->second.first + "/" + Path;
                Parent = It->second.second;
            }
            // Files with the same path share one key and the later one in the list stays. A test
            // that counts repeated entries has to go through Files->List itself.
            Result[Path] = F;
        }
        return Result;
    }

    TTempDir FFolder;
};

// ---------------------------------------------------------------------------------------------
// Directory blocks
// ---------------------------------------------------------------------------------------------

TEST_F(TExtXDirTest, DirectoryBlocksGiveTheirLiveAndRemovedEntries)
{
    // Make fills a zeroed block of Length bytes. Entries is compared for failing cases as well, so
    // it also fixes what the parser has collected by the time it gives up.
    struct TCase
    {
        const char* What;
        std::function<void(TBytes&)> Make;
        size_t Length;
        bool FirstBlock;
        bool FromScan;
        bool Result;
        const char* Entries;
    };
    const TCase Cases[] = {
        {"an empty record over the whole block", [](TBytes& B) { Entry(B, 0, 0, 1024, "", 0); }, 1024, false, false,
         true, ""},
        {"the b.txt tail: a.txt's record runs to the end, b.txt 16 bytes after its start",
         [](TBytes& B) {
             // The record of a.txt needs 8 + 5 bytes, rounded up to 16, but runs for 1000 to the
             // block's end at 1024. Its slack starts at 24 + 16 = 40, exactly where the record of
             // b.txt still lies, so b.txt comes back as removed.
             Start(B);
             Entry(B, 24, 13, 1000, "a.txt", 1);
             Entry(B, 40, 14, 16, "b.txt", 1);
         },
         1024, true, false, true, ".:11 ..:2 a.txt:13 b.txt:14x "},
        {"a block packed full",
         [](TBytes& B) {
             // The 16-character name fills its 24-byte record and the record ends at 48, the
             // block's length. With no slack left there is nowhere to look for a removed entry,
             // and the parser must not read past the end.
             Start(B);
             Entry(B, 24, 15, 24, "abcdefghijklmnop", 1);
         },
         48, true, false, true, ".:11 ..:2 abcdefghijklmnop:15 "},
        {"record length 0", [](TBytes& B) { Entry(B, 0, 12, 0, "x", 1); }, 64, false, false, false, ""},
        {"a removed name partly overwritten by zeros",
         [](TBytes& B) {
             // "keep" needs 12 bytes of its 64, so the search for removed records begins at 12.
             // The zero lands on the fourth character of the name there, and the name is cut to
             // "abc" instead of the entry being dropped.
             Entry(B, 0, 12, 64, "keep", 1);
             Entry(B, 12, 14, 20, "abcdefgh", 1);
             B[12 + 8 + 3] = 0;
         },
         64, false, false, true, "keep:12 abc:14x "},
        {"a live record of inode 0 (a block's first entry, removed)",
         [](TBytes& B) {
             // With no record in front to absorb it, a block's first entry is removed by setting
             // its inode to 0. The name survives and is returned as removed with inode 0, and the
             // walk goes on at 16.
             Entry(B, 0, 0, 16, "n182", 1);
             Entry(B, 16, 20, 48, "next", 1);
         },
         64, false, false, true, "n182:0x next:20 "},
        {"from the scan a link is skipped and the next entry read",
         [](TBytes& B) {
             // Type 7 is a symbolic link. Its record covers 24 to 36, so f.txt is reached only if
             // the parser steps over the link by its record length.
             Start(B);
             Entry(B, 24, 30, 12, "ln", 7);
             Entry(B, 36, 31, 28, "f.txt", 1);
         },
         64, true, true, true, ".:11 ..:2 f.txt:31 "},
        {"without the scan a link is returned",
         [](TBytes& B) {
             // The same bytes as in the case above, with AFromScan alone changed, which shows that
             // skipping links belongs to the scan.
             Start(B);
             Entry(B, 24, 30, 12, "ln", 7);
             Entry(B, 36, 31, 28, "f.txt", 1);
         },
         64, true, false, true, ".:11 ..:2 ln:30 f.txt:31 "},
        {"\".\" in a second block", [](TBytes& B) { Entry(B, 0, 11, 64, ".", 2); }, 64, false, false, false, ""},
        {"\".\" after the first entry",
         [](TBytes& B) {
             // The block is passed as a first block, so the position of "." is what makes it
             // invalid here, not the block's place in the directory. The entry read before it
             // stays in the list.
             Entry(B, 0, 12, 12, "a", 1);
             Entry(B, 12, 11, 52, ".", 2);
         },
         64, true, false, false, "a:12 "},
        {"a \"..\" that does not follow \".\" is no item, the block goes on",
         [](TBytes& B) {
             // Unlike a misplaced ".", this ".." doesn't end the block. It is left out and the
             // walk goes on at 12 + 12 = 24 to "b".
             Entry(B, 0, 12, 12, "a", 1);
             Entry(B, 12, 2, 12, "..", 2);
             Entry(B, 24, 13, 40, "b", 1);
         },
         64, false, false, true, "a:12 b:13 "},
        {"from the scan a first block without the start pattern", [](TBytes& B) { Entry(B, 0, 12, 64, "a.txt", 1); },
         64, true, true, false, ""},
        {"an index block of a hashed directory",
         [](TBytes& B) {
             // One record of inode 0 and no name spans the block, and the index data lies in its
             // slack. The loop fills that slack with nonzero words, which must not be taken for
             // the inodes of removed entries.
             Entry(B, 0, 0, 1024, "", 0);
             for (size_t I = 8; I < 1024; I += 8)
                 Put(B, I, 0x12345678 + I, 4);
         },
         1024, false, false, true, ""},
        {"a name length past the block",
         [](TBytes& B) {
             // The name would end at 8 + 255 = 263, far past the 64 bytes of the block, so the
             // record is rejected before a name is taken from it.
             Entry(B, 0, 12, 64, "a", 1);
             B[6] = 255;
         },
         64, false, false, false, ""},
        {"a name with a slash stays one name", [](TBytes& B) { Entry(B, 0, 12, 64, "a/b", 1); }, 64, false, false, true,
         "a/b:12 "},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TBytes Block(Case.Length, 0);
        Case.Make(Block);
        TExtX::TDirectoryEntries Entries;
        uint32_t Bytes = 0;
        EXPECT_EQ(TExtXInspector::ParseBlock(Block, Case.FirstBlock, Case.FromScan, Entries, Bytes), Case.Result);
        EXPECT_EQ(EntriesText(Entries), Case.Entries);
        // A bound is checked and not an exact count, and it has to hold for the rejected blocks
        // too.
        EXPECT_LE(Bytes, Case.Length);
    }
}

TEST_F(TExtXDirTest, AnHtreeRootIsParsedWithoutItsIndexData)
{
    // The first block of a hashed directory: ".." spans the block and its tail holds the index
    // root (a zero word, hash version, info length 8, one level) and index entries.
    TBytes Block(1024, 0);
    // The record of ".." is 12 + 1012 = 1024 bytes long, so everything from offset 24 is its
    // slack. That is where the parser otherwise looks for removed records, and the index bytes
    // written below must not turn into entries.
    Entry(Block, 0, 11, 12, ".", 2);
    Entry(Block, 12, 2, 1012, "..", 2);
    Block[28] = 1;
    Block[29] = 8;
    Block[30] = 0;
    Put(Block, 32, 0x007C0001, 4);
    Put(Block, 36, 1, 4);
    TExtX::TDirectoryEntries Entries;
    uint32_t Bytes = 0;
    EXPECT_TRUE(TExtXInspector::ParseBlock(Block, true, false, Entries, Bytes));
    EXPECT_EQ(EntriesText(Entries), ".:11 ..:2 ");
}

TEST_F(TExtXDirTest, AnInlineDirectoryIsReadFromItsInode)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ext4-inline");
    const int32_t Number = MountVolume(Image);
    ASSERT_GE(Number, 0);
    // No analysis runs in this test, so the volume's ext information is read here, before the
    // inode is looked up.
    ASSERT_TRUE(ExtX->GetDriveInfo(Drive(Number), true, false));
    std::string Output;
    // The inode number comes from debugfs, which makes the expected values independent of the
    // engine's own reader.
    RunCommand("debugfs -R 'stat /sd' '" + Image.string() + "' 2>/dev/null", &Output);
    std::smatch Match;
    ASSERT_TRUE(std::regex_search(Output, Match, std::regex(R"(Inode: (\d+))"))) << Output;
    // Confirms that the directory really is stored in its inode. With an ordinary directory block
    // the test would pass without touching the inline path.
    ASSERT_NE(Output.find("Size of inline data"), std::string::npos) << Output;
    TExtX::TDirectoryEntries Entries;
    TExtXInspector::ReadDirectory(Drive(Number), static_cast<uint32_t>(std::stoul(Match[1])), Entries);
    // An inline directory stores its parent's inode number in place of "." and ".." records. The
    // reader has to supply both of them, and the one stored file follows as the third entry.
    ASSERT_EQ(Entries.size(), 3u) << EntriesText(Entries);
    EXPECT_EQ(Entries[0].FileName, ".");
    EXPECT_EQ(Entries[0].Inode, std::stoul(Match[1]));
    EXPECT_EQ(Entries[1].FileName, "..");
    EXPECT_EQ(Entries[1].Inode, 2u);
    EXPECT_EQ(Entries[2].FileName, "x");
}

// ---------------------------------------------------------------------------------------------
// The journal pass over a hand-made volume
// ---------------------------------------------------------------------------------------------

// A volume of 1 KiB blocks: one group, its inode table of 16 blocks (64 inodes of 256 bytes) at
// block 10, the journal (inode 8) in blocks 1000-1063. The test writes the journal's blocks.
class TExtXJournalTest : public TExtXDirTest
{
protected:
    static constexpr int64_t cTable = 10;
    static constexpr int64_t cJournal = 1000;
    static constexpr int64_t cJournalBlocks = 64;
    // With four inodes to a block, inode 20 has index 19, which is block 4 of the table at slot 3.
    // Its place is block 14, byte 768, and the copies in the journal use the same slot.
    static constexpr uint32_t cFileInode = 20;

    void SetUp() override
    {
        TExtXDirTest::SetUp();
        FImage = FFolder.Path() / "journal.img";
        {
            // Creates the empty file, since both resize_file and WriteAt work on an existing one.
            std::ofstream Stream(FImage, std::ios::binary);
        }
        // 4096 blocks of 1024 bytes are 4 MiB, which equals the 8192 sectors of 512 bytes given to
        // the drive below.
        std::filesystem::resize_file(FImage, 4096 * 1024);
        ASSERT_TRUE(Drives->RegisterImagePath(FImage.string()));
        TDriveInfo D;
        D.Caption = "journal.img";
        D.Drive = FImage.string();
        D.DriveTypes = {dtMounted};
        D.BytesPerSector = 512;
        D.SectorsCount = 8192;
        D.FileSystem = fsExt4;
        FNumber = Drives->Add(D, false);
        // The image has no ext superblock, so the geometry is set by hand. Its numbers have to
        // agree with the constants above, because the engine finds inode 8 and the file's table
        // block through them.
        TExtXInfo& Info = Drive(FNumber)->ExtXInfo;
        Info.TotalInodeCount = 64;
        Info.TotalBlockCount = 4096;
        Info.BlockSize = 1024;
        Info.BlocksPerGroup = 8192;
        Info.InodesPerGroup = 64;
        Info.InodeSize = 256;
        Info.FlexibleBlockGroupsSize = 1;
        Info.GroupDescriptorsRecordSize = 32;
        Info.FirstDataBlock = 1;
        Info.Groups.resize(1);
        Info.Groups[0].InodesLocation = cTable;
        Info.Journal.Inode = 8;
        // The journal's inode: a regular file of 64 blocks in one extent.
        TBytes Inode = FileInode(cJournalBlocks * 1024, cJournal, cJournalBlocks);
        // Inode 8 has index 7, so it starts 7 * 256 = 1792 bytes into the table.
        WriteAt(FImage, cTable * 1024 + 7 * 256, Inode);
        // The found file whose inode lost its size.
        TFileInfo File;
        // The file is listed as removed with its inode number as first cluster and no size. The
        // pass can give it a size later because its list index is registered below under the same
        // drive and inode.
        Files->ClearInfo(File, FNumber);
        File.blnFolder = false;
        File.blnDeleted = true;
        File.strName = "gone.bin";
        File.FirstCluster = cFileInode;
        FFile = Files->Add(File, cRootCluster, true);
        ASSERT_GE(FFile, 0);
        TExtXInspector::AddZeroedFile(FNumber, cFileInode, FFile);
    }

    // A regular file's inode of ASize bytes whose data is ACount blocks from AStart.
    static TBytes FileInode(int64_t ASize, int64_t AStart, int64_t ACount)
    {
        TBytes Result(256, 0);
        // 0x81A4 is the mode of a regular file with permissions 0644.
        Put(Result, 0, 0x81A4, 2);
        Put(Result, 4, static_cast<uint64_t>(ASize), 4);
        // The flag says that the block area holds an extent tree. Without it the bytes from offset
        // 40 would be read as plain block numbers.
        Put(Result, 32, 0x80000, 4);
        // The extent header starts with its magic number, followed by the count of used extents
        // and the room for four. The depth at offset 46 stays 0, so the extent after the header
        // points straight at data.
        Put(Result, 40, 0xF30A, 2);
        Put(Result, 42, ACount > 0 ? 1 : 0, 2);
        Put(Result, 44, 4, 2);
        Put(Result, 52, 0, 4);
        // The length and the low half of the start block. The high half at offset 58 stays 0,
        // which is enough for the small block numbers used here.
        Put(Result, 56, static_cast<uint64_t>(ACount), 2);
        Put(Result, 60, static_cast<uint64_t>(AStart), 4);
        return Result;
    }

    // A journal block of the journal superblock or a block header.
    static TBytes Header(uint32_t AType)
    {
        // The tests use type 1 for a descriptor, 2 for a commit block and 4 for the superblock.
        // The sequence number at offset 8 stays 0 in all of them, so the pass can't depend on it
        // to match blocks to a transaction.
        TBytes Result(1024, 0);
        PutBe(Result, 0, 0xC03B3998, 4);
        PutBe(Result, 4, AType, 4);
        return Result;
    }

    void WriteSuperblock(uint32_t AFeatures, uint32_t ABlocks = cJournalBlocks)
    {
        // Sets the block size, the journal's length and the incompatible features. The start field
        // stays 0, which JBD2 takes as nothing to replay, yet the pass is expected to read the old
        // transactions.
        TBytes Block = Header(4);
        PutBe(Block, 12, 1024, 4);
        PutBe(Block, 16, ABlocks, 4);
        PutBe(Block, 40, AFeatures, 4);
        WriteJournalBlock(0, Block);
    }

    // A descriptor of classic 8-byte tags (16 bytes of UUID after the first).
    static TBytes Descriptor(const std::vector<uint32_t>& ATargets)
    {
        TBytes Block = Header(1);
        size_t At = 12;
        for (size_t I = 0; I < ATargets.size(); ++I) {
            PutBe(Block, At, ATargets[I], 4);
            // 0x2 says that the tag has the same UUID as before, so no UUID follows, and 0x8 marks
            // the last tag. Three targets give tags at 12, 36 and 44, the first gap being 8 + 16
            // bytes.
            const uint32_t Flags = (I > 0 ? 0x2 : 0) | (I + 1 == ATargets.size() ? 0x8 : 0);
            PutBe(Block, At + 6, Flags, 2);
            At += 8 + (I > 0 ? 0 : 16);
        }
        return Block;
    }

    // A copy of the inode-table block that holds the file's inode, with its size.
    static TBytes TableCopy(int64_t ASize)
    {
        // Just slot 3 is filled, so the other three inodes of the block are empty. The file's data
        // starts at block 3000, well away from the table and the journal.
        TBytes Block(1024, 0);
        const TBytes Inode = FileInode(ASize, 3000, CeilBlocks(ASize));
        std::copy(Inode.begin(), Inode.end(), Block.begin() + 3 * 256);
        return Block;
    }

    // Rounds up to whole blocks of 1 KiB: 0 gives 0, 1000 and 1024 give 1, and 1025 gives 2.
    static int64_t CeilBlocks(int64_t ASize) { return (ASize + 1023) / 1024; }

    // AIndex counts from the journal's first block. Adding it to cJournal is enough because the
    // journal's inode describes one unbroken extent.
    void WriteJournalBlock(int64_t AIndex, const TBytes& ABlock)
    {
        WriteAt(FImage, (cJournal + AIndex) * 1024, ABlock);
    }

    const TFileInfo& Found() const { return Files->List[static_cast<size_t>(FFile)].FileInfo; }

    std::filesystem::path FImage;
    int32_t FNumber = -1;
    int32_t FFile = -1;
};

// The table block of inodes 17-20 is block 14.
constexpr uint32_t cTableOf20 = 14;

TEST_F(TExtXJournalTest, ACopyAfterItsDescriptorGivesTheFileItsSizeAndPosition)
{
    WriteSuperblock(0);
    // Three tags: a bitmap block, the table block of inode 20, another table block; then the
    // three copies in tag order and a commit block.
    WriteJournalBlock(1, Descriptor({5, cTableOf20, 15}));
    // Every copy has a size in the slot of inode 20, but the second tag alone names its table
    // block. Matching tags to copies one block too early would give the file 7000 bytes, one too
    // late 9000.
    WriteJournalBlock(2, TableCopy(7000));
    WriteJournalBlock(3, TableCopy(1000));
    WriteJournalBlock(4, TableCopy(9000));
    WriteJournalBlock(5, Header(2));
    TExtXInspector::AnalyseJournal(FNumber);
    EXPECT_EQ(Found().aSize, 1000);
    // The position counts bytes from the start of the journal and not of the image: block 3 and
    // slot 3 give 3072 + 768 = 3840.
    EXPECT_EQ(Found().JournalPosition, 3 * 1024 + 3 * 256);
    // The data is read through the copy.
    TFile File = Files->List[static_cast<size_t>(FFile)];
    TBytes Source(1000);
    // Steps of 7 run through all 256 byte values before repeating, so data read from a slightly
    // wrong offset would differ.
    for (size_t I = 0; I < Source.size(); ++I)
        Source[I] = static_cast<uint8_t>(I * 7);
    WriteAt(FImage, 3000 * 1024, Source);
    TBytes Data;
    // 5000 bytes are asked for and 1000 come back, so the size taken from the journal also limits
    // the read.
    General->GetFileData(Data, File, 0, 5000, -1);
    EXPECT_EQ(Data, Source);
}

TEST_F(TExtXJournalTest, TheLargerCopyWinsInEitherOrderAndAShortTransactionDropsItsTags)
{
    struct TCase
    {
        const char* What;
        std::vector<std::pair<int64_t, TBytes>> Blocks;
        int64_t Size;
        int64_t Position;
    };
    // The first two cases hold the same sizes in both orders, so neither the first nor the last
    // copy wins by its place. In the third, tag 14 should have its copy in block 3, where a commit
    // block stands. The tag is dropped, and the 7777 in block 4 must not be given to it.
    const TCase Cases[] = {
        {"1000 then 800",
         {{1, Descriptor({cTableOf20})}, {2, TableCopy(1000)}, {3, Descriptor({cTableOf20})}, {4, TableCopy(800)}},
         1000,
         2 * 1024 + 768},
        {"800 then 1000",
         {{1, Descriptor({cTableOf20})}, {2, TableCopy(800)}, {3, Descriptor({cTableOf20})}, {4, TableCopy(1000)}},
         1000,
         4 * 1024 + 768},
        {"a transaction cut short by a commit block",
         {{1, Descriptor({5, cTableOf20})}, {2, TableCopy(1)}, {3, Header(2)}, {4, TableCopy(7777)}},
         0,
         0},
        {"a copy of a block that is no inode table", {{1, Descriptor({500})}, {2, TableCopy(1000)}}, 0, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        // Clears the whole journal, since blocks left by the case before could otherwise be read
        // as part of this one.
        WriteAt(FImage, cJournal * 1024, TBytes(cJournalBlocks * 1024, 0));
        WriteSuperblock(0);
        for (const auto& [Index, Block] : Case.Blocks)
            WriteJournalBlock(Index, Block);
        {
            // The lock covers the change to the shared file list and is released at the end of the
            // block, before the engine calls that follow.
            TEngineWriteLock Lock;
            TFileInfo& Listed = Files->List[static_cast<size_t>(FFile)].FileInfo;
            Listed.aSize = 0;
            Listed.JournalPosition = 0;
        }
        // Puts the drive back to the state before an analysis. The file is registered after this
        // call and before the pass, so the pass has it as a file without a size.
        ExtX->DoBeforeAnalyse(Drive(FNumber));
        TExtXInspector::AddZeroedFile(FNumber, cFileInode, FFile);
        TExtXInspector::AnalyseJournal(FNumber);
        EXPECT_EQ(Found().aSize, Case.Size);
        EXPECT_EQ(Found().JournalPosition, Case.Position);
    }
}

TEST_F(TExtXJournalTest, DescriptorTagsOfEveryFormat)
{
    // The offsets are relative to the start of a tag. HighAt is where the upper 32 bits of the
    // block number lie, or -1 if the format has none.
    struct TCase
    {
        const char* What;
        uint32_t Features;
        int TagSize;
        int HighAt;
        int FlagsAt;
        int FlagsWidth;
    };
    // The tag size decides where the second tag lies: 12 + 8 + 16 = 36 for the classic format, 40
    // for 64-bit and 44 for checksum version 3. A wrong size for one format would give wrong
    // targets from the second tag on.
    const TCase Cases[] = {
        {"classic", 0, 8, -1, 6, 2},
        {"64-bit", 0x2, 12, 8, 6, 2},
        {"checksum version 2", 0x8, 10, -1, 6, 2},
        {"checksum version 2, 64-bit", 0x8 | 0x2, 14, 8, 6, 2},
        {"checksum version 3, 64-bit", 0x10 | 0x2, 16, 8, 4, 4},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        WriteSuperblock(Case.Features);
        TExtXJournal& Journal = Drive(FNumber)->ExtXInfo.Journal;
        // The parser is called directly and not through the pass, so the features are also set by
        // hand in the drive's journal record.
        Journal.JBD2_FEATURE_INCOMPAT_64BIT = (Case.Features & 0x2) != 0;
        Journal.JBD2_FEATURE_INCOMPAT_CSUM_V2 = (Case.Features & 0x8) != 0;
        Journal.JBD2_FEATURE_INCOMPAT_CSUM_V3 = (Case.Features & 0x10) != 0;
        // Three tags: the first with a UUID after it, the last flagged.
        TBytes Block = Header(1);
        size_t At = 12;
        for (uint32_t I = 0; I < 3; ++I) {
            PutBe(Block, At, 100 + I, 4);
            if (Case.HighAt >= 0)
                PutBe(Block, At + static_cast<size_t>(Case.HighAt), I, 4);
            PutBe(Block, At + static_cast<size_t>(Case.FlagsAt), (I > 0 ? 0x2 : 0) | (I == 2 ? 0x8 : 0),
                  Case.FlagsWidth);
            At += static_cast<size_t>(Case.TagSize) + (I > 0 ? 0 : 16);
        }
        std::vector<int64_t> Targets;
        TExtXInspector::ParseDescriptor(Drive(FNumber), Block, Targets);
        // With a 64-bit format the targets are 100, 101 + 2^32 and 102 + 2 * 2^32. Without one,
        // High is 0 and they are 100, 101 and 102.
        const int64_t High = Case.HighAt >= 0 ? int64_t(1) << 32 : 0;
        EXPECT_EQ(Targets, (std::vector<int64_t>{100, 101 + High, 102 + 2 * High}));
    }
}

TEST_F(TExtXJournalTest, DamagedJournalsEndThePassWithBoundedWork)
{
    // A descriptor without a last tag fills its block with tags and no more; a journal claiming
    // 2^32 - 1 blocks is read no further than its file; no journal inode skips the pass.
    WriteSuperblock(0, 0xFFFFFFFF);
    TBytes Block = Header(1);
    // All tags say that no UUID follows and none is flagged as last, so the end of the block is
    // the one thing that stops the parser. From offset 12 there is room for 126 whole tags, and
    // the 4 bytes left over are not read as one.
    for (size_t At = 12; At + 8 <= Block.size(); At += 8)
        PutBe(Block, At + 6, 0x2, 2);
    WriteJournalBlock(1, Block);
    std::vector<int64_t> Targets;
    TExtXInspector::ParseDescriptor(Drive(FNumber), Block, Targets);
    EXPECT_EQ(Targets.size(), (1024 - 12) / 8);
    TExtXInspector::AnalyseJournal(FNumber);
    EXPECT_EQ(Found().aSize, 0);
    Drive(FNumber)->ExtXInfo.Journal.Inode = 0;
    WriteJournalBlock(2, TableCopy(1000));
    TExtXInspector::AnalyseJournal(FNumber);
    EXPECT_EQ(Found().aSize, 0);
}

TEST_F(TExtXJournalTest, InodeTableBlocksOfAFlexibleGroupMapToTheirGroupsInodes)
{
    // Flexible groups of 16 beginning at group 16: each group's table of 2 blocks (16 inodes of
    // 128 bytes in 1 KiB blocks) lies in group 16, one after the other.
    TExtXInfo& Info = Drive(FNumber)->ExtXInfo;
    Info.TotalBlockCount = 64 * 1024;
    Info.BlocksPerGroup = 1024;
    Info.InodesPerGroup = 16;
    Info.InodeSize = 128;
    Info.TotalInodeCount = 64 * 16;
    Info.FlexibleBlockGroupsSize = 16;
    Info.Groups.assign(64, TExtXGroup());
    // The tables follow each other in steps of 2 blocks from 16427, so the table of group 18
    // starts at 16431. Dividing a block number by the blocks per group would give group 16 for all
    // of them, and the mapping has to use the stored locations.
    for (int G = 16; G < 32; ++G)
        Info.Groups[static_cast<size_t>(G)].InodesLocation = 16 * 1024 + 1 + 2 + 2 * (G - 16) + 40;
    uint32_t Inode = 0;
    ASSERT_TRUE(TExtXInspector::BlockToFirstInode(Drive(FNumber), Info.Groups[18].InodesLocation, Inode));
    // Inode numbers start at 1, so group 18 begins with 18 * 16 + 1 = 289. A block holds 1024 /
    // 128 = 8 inodes, and the second block of the table begins with 297.
    EXPECT_EQ(Inode, 18u * 16 + 1);
    ASSERT_TRUE(TExtXInspector::BlockToFirstInode(Drive(FNumber), Info.Groups[18].InodesLocation + 1, Inode));
    EXPECT_EQ(Inode, 18u * 16 + 9);
    // Block 16385 lies in the same group but in front of its first table, so it has no inodes.
    EXPECT_FALSE(TExtXInspector::BlockToFirstInode(Drive(FNumber), 16 * 1024 + 1, Inode));
}

TEST_F(TExtXJournalTest, AFolderEntryNamingItsOwnDirectoryIsDroppedAlone)
{
    // The "." entry gives the directory's own inode, 11, which becomes the parent of the entries
    // after it. The folder "self" has that same inode and would be its own parent, an endless loop
    // for anything that climbs or descends the tree.
    const TExtX::TDirectoryEntries Entries = {{11, false, TExtX::ftDirectory, "."},
                                              {2, false, TExtX::ftDirectory, ".."},
                                              {11, false, TExtX::ftDirectory, "self"},
                                              {12, false, TExtX::ftRegularFile, "after"}};
    ASSERT_TRUE(TExtXInspector::AddDirectoryEntries(FNumber, Entries, false));
    std::map<std::string, int64_t> Parents;
    for (const TFile& F : Files->List) {
        if (F.FileInfo.aDriveNumber == FNumber)
            Parents[F.FileInfo.strName] = F.ParentCluster;
    }
    // "self" is missing while "after", which follows it, is listed under 11. The bad entry is
    // dropped without giving up the rest of the directory.
    EXPECT_EQ(Parents.count("self"), 0u);
    ASSERT_EQ(Parents.count("after"), 1u);
    EXPECT_EQ(Parents["after"], 11);
}

// ---------------------------------------------------------------------------------------------
// The walks over made volumes
// ---------------------------------------------------------------------------------------------

TEST_F(TExtXDirTest, GetFilesOfTheRootOnlyAndUntilTheCallbackBreaks)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ext4-4k");
    const int32_t Number = MountVolume(Image);
    ASSERT_GE(Number, 0);
    TContinueAnalyseScope Continue;
    TFileArray All;
    General->GetFiles(Drive(Number), All, false, {});
    TFileArray Root;
    General->GetFiles(Drive(Number), Root, true, {});
    std::set<std::string> RootNames;
    for (const TFile& F : Root) {
        EXPECT_EQ(F.ParentCluster, cRootCluster) << F.FileInfo.strName;
        // Files returned by GetFiles carry no drive number, unlike the entries an analysis puts
        // into Files->List.
        EXPECT_EQ(F.FileInfo.aDriveNumber, -1);
        RootNames.insert(F.FileInfo.strName);
    }
    EXPECT_EQ(RootNames, (std::set<std::string>{"a.txt", "link", "lost+found", "sparse.img", "sub", "tiny.txt"}));
    EXPECT_GT(All.size(), Root.size() + 40);
    int32_t Calls = 0;
    TFileArray Broken;
    // The callback gets one file here and asks to stop at once. The walk must not call it again,
    // and the file already handed over stays in the result.
    General->GetFiles(Drive(Number), Broken, false, [&](PDriveInfo, const TFileArray& AFiles, bool& CanBreak) {
        ++Calls;
        EXPECT_EQ(AFiles.size(), 1u);
        CanBreak = true;
    });
    EXPECT_EQ(Calls, 1);
    EXPECT_EQ(Broken.size(), 1u);
}

TEST_F(TExtXDirTest, TheJournalCopyOfARemovedFileEqualsLogdump)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ext4-journal");
    const int32_t Number = MountVolume(Image);
    ASSERT_GE(Number, 0);
    // The full analysis runs the walk, the scan and the journal pass. The inode of the removed
    // file has lost its size, so the 20000 bytes below can come from the journal alone.
    General->AnalyseSystem(Number);
    EXPECT_EQ(Drive(Number)->Analysed, aiFull);
    const auto Found = FoundFiles(Number);
    ASSERT_EQ(Found.count("gone.bin"), 1u);
    const TFile& Gone = Found.at("gone.bin");
    EXPECT_TRUE(Gone.FileInfo.blnDeleted);
    EXPECT_EQ(Gone.FileInfo.aSize, 20000);
    // The oracle: where logdump saw the inode's table block logged, plus the inode's offset.
    std::string Map;
    RunCommand("debugfs -R 'imap <" + std::to_string(Gone.FileInfo.FirstCluster) + ">' '" + Image.string() +
                   "' 2>/dev/null",
               &Map);
    std::smatch Match;
    ASSERT_TRUE(std::regex_search(Map, Match, std::regex(R"(located at block (\d+), offset 0x([0-9a-f]+))"))) << Map;
    const std::string TableBlock = Match[1];
    const int64_t Offset = std::stoll(Match[2], nullptr, 16);
    std::string Log;
    RunCommand("debugfs -R 'logdump -a -O' '" + Image.string() + "' 2>/dev/null", &Log);
    std::set<int64_t> Positions;
    const std::regex Logged(R"(FS block (\d+) logged at journal block (\d+))");
    for (auto It = std::sregex_iterator(Log.begin(), Log.end(), Logged); It != std::sregex_iterator(); ++It) {
        // The table block may have been logged several times, so all its positions are collected.
        // Each is the journal block times the 4096-byte block size, plus the inode's offset within
        // the block.
        if ((*It)[1] == TableBlock)
            Positions.insert(std::stoll((*It)[2]) * 4096 + Offset);
    }
    ASSERT_FALSE(Positions.empty()) << Log;
    EXPECT_EQ(Positions.count(Gone.FileInfo.JournalPosition), 1u) << Gone.FileInfo.JournalPosition;
    // 19456 is journal block 4 plus offset 3072. The set above accepts any logged copy, and this
    // value fixes which of them is taken.
    EXPECT_EQ(Gone.FileInfo.JournalPosition, 19456);
    // The creation time is the ext4 one of the inode's extra fields.
    std::string Stat;
    RunCommand("debugfs -R 'stat <" + std::to_string(Gone.FileInfo.FirstCluster) + ">' '" + Image.string() +
                   "' 2>/dev/null",
               &Stat);
    ASSERT_TRUE(std::regex_search(Stat, Match, std::regex(R"(crtime: 0x([0-9a-f]+))"))) << Stat;
    // The pattern takes the hexadecimal digits up to the first other character, so the comparison
    // is in whole seconds.
    EXPECT_DOUBLE_EQ(Gone.FileInfo.TimeStamp.dtCreated,
                     UnixTimeToDateTime(static_cast<double>(std::stoll(Match[1], nullptr, 16))));
    TFile File = Gone;
    TBytes Data;
    General->GetFileData(Data, File, 0, 20000, -1);
    // The file beside the image holds the original content, so the data read through the journal's
    // inode copy is compared byte for byte.
    std::ifstream Stream(Image.string() + ".gone", std::ios::binary);
    const TBytes Source((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Data, Source);
}

TEST_F(TExtXDirTest, CancellingDuringTheScanLeavesTheDrivePartialWithoutTheJournalPass)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ext4-journal");
    const int32_t Number = MountVolume(Image);
    ASSERT_GE(Number, 0);
    // Cancels once progress is past the early part of the analysis and before its end. The removed
    // file is expected in the list afterwards, so the walk that finds it has to be done by then.
    OnAnalyseProgressChanged = [](double APosition) {
        if (APosition > 0.07 && APosition < 0.9)
            ContinueAnalyse = false;
    };
    General->AnalyseSystem(Number);
    // The callback is global and is taken away right after the run, or it would cancel later
    // analyses as well.
    OnAnalyseProgressChanged = nullptr;
    EXPECT_EQ(Drive(Number)->Analysed, aiPartial);
    const auto Found = FoundFiles(Number);
    ASSERT_EQ(Found.count("gone.bin"), 1u);
    // The same image gives 20000 bytes after a full analysis. A size and position of 0 show that
    // the journal pass didn't run after the cancel.
    EXPECT_EQ(Found.at("gone.bin").FileInfo.aSize, 0);
    EXPECT_EQ(Found.at("gone.bin").FileInfo.JournalPosition, 0);
}

TEST_F(TExtXDirTest, TheScanFindsTheFolderOfAClearedInodeOnceAndALoopEndsBothWalks)
{
    VELMORA_NEED_FIXTURE_IMAGE(Scan, "ext4-scan");
    const int32_t Number = MountVolume(Scan);
    ASSERT_GE(Number, 0);
    General->AnalyseSystem(Number);
    EXPECT_EQ(Drive(Number)->Analysed, aiFull);
    auto Found = FoundFiles(Number);
    ASSERT_EQ(Found.count("sub/deep/c.bin"), 1u);
    const TFileInfo& C = Found.at("sub/deep/c.bin").FileInfo;
    EXPECT_TRUE(C.blnDeleted);
    EXPECT_EQ(C.FirstCluster, 18);
    EXPECT_EQ(C.aSize, 300000);
    EXPECT_EQ(Found.at("sub/deep/c.bin").ParentCluster, 17);
    // A second analysis gives the same list.
    const size_t Count = Found.size();
    // Analysing again must not add paths or lose them, so the results of the first run have to be
    // replaced or recognised.
    General->AnalyseSystem(Number);
    EXPECT_EQ(FoundFiles(Number).size(), Count);

    VELMORA_NEED_FIXTURE_IMAGE(Loop, "ext4-loop");
    const int32_t LoopNumber = MountVolume(Loop);
    ASSERT_GE(LoopNumber, 0);
    General->AnalyseSystem(LoopNumber);
    EXPECT_EQ(Drive(LoopNumber)->Analysed, aiFull);
    // Counts in Files->List directly, because FoundFiles would merge entries with the same path. A
    // loop followed even once more would list "back" a second time.
    int32_t Backs = 0;
    for (const TFile& F : Files->List)
        Backs += F.FileInfo.aDriveNumber == LoopNumber && F.FileInfo.strName == "back" ? 1 : 0;
    EXPECT_EQ(Backs, 1);
}

} // namespace

// The partition search: directory blocks in a disk's raw data, with no ext volume found on it.
TEST_F(TExtXDirTest, TheSearchCollectsDirectoryBlocksAndGivesTheLeftoversToOneRemovedExt4Volume)
{
    TDriveInfo Disk;
    Disk.Drive = "/dev/stand-in";
    Disk.DriveTypes = {dtPhysical};
    Disk.BytesPerSector = Disk.DefaultBytesPerSector = 512;
    Disk.SectorsCount = Disk.DefaultSectorsCount = 100000;
    const int32_t Number = Drives->Add(Disk, false);
    ASSERT_GE(Number, 0);
    Drives->PartRecClearInfo(Number);
    PartRecAnalyseInfo.AnalyseTypes = {atExtX};
    ExtX->PartRecDoBeforeAnalyse();

    // 256 sectors of zeros with three directory blocks placed 8 sectors apart. The search has to
    // find them by their content, as no volume describes the disk.
    TBytes Buffer(256 * 512, 0);
    // Sector 0: "." and ".." alone; sector 8: a file; sector 16: a folder and a file.
    Start(Buffer);
    TBytes Block(512, 0);
    Start(Block);
    // The record takes the rest of the sector, 512 - 24 = 488 bytes, so the records end exactly at
    // the block's end.
    Entry(Block, 24, 20, 512 - 24, "a.txt", 1);
    std::copy(Block.begin(), Block.end(), Buffer.begin() + 8 * 512);
    Block.assign(512, 0);
    // This block belongs to directory 12, while the two before belong to 11. The record of "sub"
    // runs from 24 to 44, where b.txt begins.
    Entry(Block, 0, 12, 12, ".", 2);
    Entry(Block, 12, 2, 12, "..", 2);
    Entry(Block, 24, 13, 20, "sub", 2);
    Entry(Block, 44, 21, 512 - 44, "b.txt", 1);
    std::copy(Block.begin(), Block.end(), Buffer.begin() + 16 * 512);
    ExtX->PartRecAnalyseSectors(Buffer, Number, 0);
    // A block of only "." and ".." is kept as well: an indexed directory's root block holds no
    // more, and its entries are read through its inode once a volume takes it.
    EXPECT_EQ(ExtX->PartRecDirectoryCount(), 3u);

    // Hands the blocks that no volume has taken to one new volume, added as a sub-drive of the
    // disk. The collected blocks are gone after this call.
    ExtX->PartRecDoAfterAnalyse(Number);
    EXPECT_EQ(ExtX->PartRecDirectoryCount(), 0u) << "emptied at the end";
    const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(Number)].SubDrives;
    ASSERT_EQ(SubDrives.size(), 1u);
    EXPECT_EQ(Drives->List[static_cast<size_t>(SubDrives[0])].FileSystem, fsExt4);
    std::set<std::string> Names;
    for (const TFile& File : Files->List) {
        if (File.FileInfo.aDriveNumber != SubDrives[0])
            continue;
        // The records are live within their blocks, but the volume itself counts as removed, so
        // its files are reported as deleted.
        EXPECT_TRUE(File.FileInfo.blnDeleted) << File.FileInfo.strName;
        Names.insert(File.FileInfo.strName + (File.FileInfo.blnFolder ? "/" : ""));
    }
    EXPECT_EQ(Names, (std::set<std::string>{"a.txt", "b.txt", "sub/"})) << "each entry once";
}

TEST_F(TExtXDirTest, AVolumeFoundAgainWithinEightMebisectorsIsTheSameOne)
{
    struct TCase
    {
        const char* Name;
        int64_t Shift;
        uint32_t SuperBlockSector;
        bool Same;
    };
    // The limit of 0x800000 sectors is inclusive and applies to a later start alone: 0x900000
    // sectors earlier still counts as the same volume. In the last case the start is equal, but
    // the second volume was found through the superblock copy of group 1, at 32768 blocks * 8
    // sectors = 262144.
    const TCase Cases[] = {
        {"0x800000 sectors later", 0x800000, 0, true},
        {"0x800001 sectors later", 0x800001, 0, false},
        {"earlier", -0x900000, 0, true},
        {"through a superblock copy", 0, 262144, false},
    };
    TDriveInfo First;
    First.FileSystem = fsExt4;
    // The start is large enough that moving it back by 0x900000 still leaves a positive sector,
    // 0x700000.
    First.FirstSector = 0x1000000;
    First.SectorsCount = 327680;
    First.ExtXInfo.BlockSize = 4096;
    First.ExtXInfo.TotalBlockCount = 40960;
    First.ExtXInfo.BlocksPerGroup = 32768;
    First.ExtXInfo.InodesPerGroup = 8192;
    First.ExtXInfo.InodeSize = 256;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The second volume is a copy that differs in its start and superblock sector alone, so
        // these decide the result. The argument order matters, because a later and an earlier
        // start are judged differently.
        TDriveInfo Second = First;
        Second.FirstSector += Case.Shift;
        Second.ExtXInfo.SuperBlockSector = Case.SuperBlockSector;
        EXPECT_EQ(ExtX->PartRecIsSameDrives(&First, &Second), Case.Same);
    }
}
