// The signature search: a raw image assembled from files that ImageMagick, sox, ghostscript and
// zip made, carved over the whole drive and compared with the files that went in; the rules that
// end a carved file, sector by sector, through both ways the search is run (the whole-drive search
// and the per-sector steps of the partition search); inner drives; stops; the names of carved
// files; the icon directory; and the reading back of carved files.
#include "TestSupport.h"
#include "e_uEngine.h"

#include "e_uAllFS.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "e_uSignatures.h"
#include "uFunctions.h"

#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Turns sector numbers into byte offsets throughout these tests, so it has to equal the
// BytesPerSector that AddImageDrive sets by default and the 512 of the records made by hand.
constexpr int64_t cSector = 512;

// A file that cannot be opened gives an empty result and no error, so callers check the length or
// emptiness before they compare bytes.
TBytes ReadWholeFile(const std::filesystem::path& APath)
{
    std::ifstream Stream(APath, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
}

// What the search added for one carved file.
struct TCarved
{
    // The extension with its dot, cut from the name the search gave the file.
    std::string Ext;
    // Counted from the drive's first sector, not from the start of the image.
    int64_t FirstSector = 0;
    int64_t Size = 0;
    // Lets whole lists be compared with one EXPECT_EQ, which checks the order and number of the
    // files as well.
    bool operator==(const TCarved&) const = default;
};

// The test library finds this by the argument's type and prints a failed comparison as readable
// text instead of raw bytes.
std::ostream& operator<<(std::ostream& AStream, const TCarved& AFile)
{
    return AStream << "{" << AFile.Ext << " at " << AFile.FirstSector << ", " << AFile.Size << " bytes}";
}

// A drive's sectors: the ones given, zeros elsewhere.
using TSectorMap = std::map<int64_t, TBytes>;

// AStart goes to the sector's first bytes, AEnd flush against its end, AFill between them.
// SectorOf({}, 0x21, {0x50, 0x4B}) puts 50 4B at bytes 510 and 511. AEnd is written last and wins
// where the two overlap; neither list may be longer than a sector, which is not checked.
TBytes SectorOf(std::initializer_list<int> AStart, int AFill = 0, std::initializer_list<int> AEnd = {})
{
    TBytes Result(static_cast<size_t>(cSector), static_cast<uint8_t>(AFill));
    size_t I = 0;
    for (int Value : AStart)
        Result[I++] = static_cast<uint8_t>(Value);
    I = Result.size() - AEnd.size();
    for (int Value : AEnd)
        Result[I++] = static_cast<uint8_t>(Value);
    return Result;
}

// Offers two ways to run a search on made-up sectors, General's whole-drive search and
// StepThrough, and reads both results from the one global file list, so the two can be compared.
class TSignatureSearchTest : public TEngineTest
{
protected:
    // The base class goes first, since it sets up what the rest builds on. The texts must be
    // English because names of files and folders are compared, and ContinueAnalyse is global: the
    // cancel test leaves it false, which would stop the next search.
    void SetUp() override
    {
        TEngineTest::SetUp();
        UseEnglishTexts();
        ContinueAnalyse = true;
    }

    // AFirstSector counts from the start of the image, and the numbers of carved files count from
    // there. The result is the drive's index in Drives->List.
    int32_t AddImageDrive(const std::filesystem::path& APath, int64_t AFirstSector, int64_t ASectors,
                          int32_t ABytesPerSector = 512)
    {
        // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
        // function that returns one.
        EXPECT_TRUE(Drives->RegisterImagePath(APath.string())) << APath;
        TDriveInfo Drive;
        Drive.Caption = APath.filename().string();
        Drive.Drive = APath.string();
        Drive.DriveTypes = {dtMounted};
        Drive.BytesPerSector = ABytesPerSector;
        Drive.FirstSector = AFirstSector;
        Drive.SectorsCount = ASectors;
        return Drives->Add(Drive, false);
    }

    // An image file holding the sectors (zeros elsewhere), as a drive of ASectors sectors.
    int32_t AddMapDrive(const TSectorMap& ASectors, int64_t ACount)
    {
        // The running number gives each image its own file, so a test can hold several drives at
        // once without one overwriting another.
        const std::filesystem::path Path = FFolder.Path() / ("drive" + std::to_string(FImages++) + ".img");
        {
            // The inner block closes the stream, and so writes out its buffer, before the file is
            // resized below.
            std::ofstream Stream(Path, std::ios::binary);
            for (const auto& [Number, Bytes] : ASectors) {
                // Seeking past the end leaves a gap that reads as zeros, so sectors missing from
                // the map need no writing.
                Stream.seekp(Number * cSector);
                Stream.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
            }
        }
        // Brings the file to exactly ACount sectors, filled up with zeros. An empty map thus gives
        // a drive of zeros only.
        std::filesystem::resize_file(Path, static_cast<uintmax_t>(ACount * cSector));
        return AddImageDrive(Path, 0, ACount);
    }

    // The partition search's way: the drive's sectors in buffers of 256, one step per sector.
    void StepThrough(int32_t ADrive, const TSectorMap& ASectors, int64_t ACount)
    {
        // The order of calls is fixed: prepare, name the scanned drive, one step per sector in
        // ascending order, then the end. The bytes come from the map and not from the image, so
        // ASectors must be what the drive was made of. A failed ASSERT leaves only this helper,
        // not the test that called it.
        ASSERT_TRUE(AllFS->DoBeforeDeepAnalyse(ADrive));
        AllFS->DoBeforeInnerDriveAnalyse(ADrive);
        TBytes Buffer(static_cast<size_t>(256 * cSector));
        for (int64_t Block = 0; Block * 256 < ACount; ++Block) {
            // Without this the previous block's sectors would stay wherever the map has none for
            // the new block.
            std::fill(Buffer.begin(), Buffer.end(), 0);
            // lower_bound jumps to the block's first mapped sector and the loop ends with the
            // block. Sector 257 belongs to block 1 and is copied to byte (257 - 256) * 512 = 512
            // of the buffer.
            for (auto Each = ASectors.lower_bound(Block * 256);
                 Each != ASectors.end() && Each->first < Block * 256 + 256; ++Each)
                std::copy(Each->second.begin(), Each->second.end(),
                          Buffer.begin() + (Each->first - Block * 256) * cSector);
            // The second condition stops at the drive's end inside the last block: with 300
            // sectors, block 1 offers only J = 0 to 43, sectors 256 to 299.
            for (int64_t J = 0; J < 256 && Block * 256 + J < ACount; ++J)
                AllFS->DeepAnalyseSystem(Buffer, J * cSector, Block * 256 + J);
        }
        // Takes the last sector offered, not the count; a file still open gets its size from it.
        AllFS->DoAfterDeepAnalyse(ADrive, ACount - 1);
    }

    // Picks the files by their deep-analysis mark and leaves out folders, since the kinds' folders
    // carry the mark too. -1 takes every drive. The pointers lead into Files->List, so they must
    // not be used after the list has changed.
    static std::vector<const TFile*> CarvedFiles(int32_t ADrive = -1)
    {
        std::vector<const TFile*> Result;
        for (const TFile& File : Files->List) {
            if (File.FileInfo.aDeepAnalyse && !File.FileInfo.blnFolder &&
                (ADrive < 0 || File.FileInfo.aDriveNumber == ADrive))
                Result.push_back(&File);
        }
        return Result;
    }

    // Copies what it needs and so stays valid across a later search. A name without a dot would
    // make substr throw.
    static std::vector<TCarved> Carved(int32_t ADrive = -1)
    {
        std::vector<TCarved> Result;
        for (const TFile* File : CarvedFiles(ADrive)) {
            const std::string& Name = File->FileInfo.strName;
            Result.push_back({Name.substr(Name.rfind('.')), File->FileInfo.FirstCluster, File->FileInfo.aSize});
        }
        return Result;
    }

    // Asks for 4096 bytes more than the file has, so a read that went past the size would show as
    // extra bytes.
    static TBytes DataOf(const TFile& AFile)
    {
        TBytes Result;
        TFile Copy = AFile;
        General->GetFileData(Result, Copy, 0, AFile.FileInfo.aSize + 4096, -1);
        return Result;
    }

    // Folders of the search have made-up cluster numbers, which repeat from drive to drive, so the
    // drive has to match as well. Gives nullptr when the drive has no such folder.
    static const TFile* FolderOf(int32_t ADrive, int64_t AFirstCluster)
    {
        for (const TFile& File : Files->List) {
            if (File.FileInfo.blnFolder && File.FileInfo.aDriveNumber == ADrive &&
                File.FileInfo.FirstCluster == AFirstCluster)
                return &File;
        }
        return nullptr;
    }

    TTempDir FFolder;
    int FImages = 0;
};

// ---------------------------------------------------------------------------------------------
// The image of real files
// ---------------------------------------------------------------------------------------------

struct TLayoutFile
{
    std::string Name;
    // Compared directly with FirstCluster, so for a file inside the drive it counts from the
    // drive's first sector.
    int64_t Sector = 0;
    int64_t Size = 0;
    // False for a file that was put into the image but outside the drive; the search must not find
    // it.
    bool Inside = true;
};

struct TLayout
{
    int64_t SectorSize = 0;
    // In sectors of the image; the drive made from the layout begins here.
    int64_t DriveFirst = 0;
    int64_t DriveSectors = 0;
    std::vector<TLayoutFile> Files;
};

// Each line is a key and its values, separated by blanks: "file a1.jpg 40 9000" is a file of 9000
// bytes at sector 40. Unknown keys are passed over. A file that cannot be opened leaves all
// numbers 0, which the check of the sector size in the first test catches.
TLayout ReadLayout(const std::filesystem::path& APath)
{
    TLayout Result;
    std::ifstream Stream(APath);
    std::string Line;
    while (std::getline(Stream, Line)) {
        std::istringstream Fields(Line);
        std::string Key;
        Fields >> Key;
        if (Key == "sector_size")
            Fields >> Result.SectorSize;
        else if (Key == "drive_first")
            Fields >> Result.DriveFirst;
        else if (Key == "drive_sectors")
            Fields >> Result.DriveSectors;
        else if (Key == "file" || Key == "outside") {
            // Both keys have the same three values and differ only in Inside.
            TLayoutFile File;
            Fields >> File.Name >> File.Sector >> File.Size;
            File.Inside = Key == "file";
            Result.Files.push_back(File);
        }
    }
    return Result;
}

std::string ExtOf(const std::string& AName)
{
    return AName.substr(AName.rfind('.'));
}

// Every file of the image is carved from its first sector with the bytes that went in: the kinds
// whose end the data tells (end pattern, end record, zero tail, image directory, marker structure)
// to the byte, the others up to the next file's first sector or the drive's end. Nothing before or
// after the drive is carved, whether the drive ends inside a block of 256 sectors or at its end.
TEST_F(TSignatureSearchTest, EveryFileOfTheImageIsCarvedWithItsOwnBytesAndKind)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "carving");
    const std::filesystem::path Sources = Image.string() + ".files";
    const TLayout Layout = ReadLayout(Image.string() + ".layout");
    ASSERT_EQ(Layout.SectorSize, cSector);
    // The drive must not end at a block's end by itself, or the two bounds below would be the
    // same.
    ASSERT_GT(Layout.DriveSectors % 256, 0);
    // For these kinds the carved size has to equal the size of the source file. Each extension in
    // the layout must stand in exactly one of the two sets, which is checked for each file below.
    const std::set<std::string> EndKnown = {".jpg", ".png", ".gif", ".pdf", ".zip", ".docx", ".odt", ".ico"};
    // Nothing in the data of these kinds ends the file for the search, so it runs on to the next
    // header or the drive's end and carries the bytes between as well.
    const std::set<std::string> RunToNext = {".tif", ".tiff", ".wav", ".mp3"};

    const struct
    {
        const char* What;
        // The second bound rounds down to whole blocks of 256 sectors: 1000 would become 1000 /
        // 256 * 256 = 768.
        int64_t DriveSectors;
    } Bounds[] = {
        {"the drive ends inside a block", Layout.DriveSectors},
        {"the drive ends at a block's end", Layout.DriveSectors / 256 * 256},
    };
    for (const auto& Bound : Bounds) {
        SCOPED_TRACE(Bound.What);
        // Each bound starts with a new engine, so that the first bound's files and drives do not
        // count in the second. The two settings after CreateEngine repeat what SetUp does.
        ResetGlobals();
        FreeEngine();
        CreateEngine();
        UseEnglishTexts();
        ContinueAnalyse = true;
        const int32_t Drive = AddImageDrive(Image, Layout.DriveFirst, Bound.DriveSectors);
        General->DeepAnalyseSystem(Drive);
        EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].FullAnalysed, aiFull);

        // Only these are expected. As the number of files found must be the same, a carved file
        // from outside the drive fails the test.
        std::vector<TLayoutFile> Inside;
        for (const TLayoutFile& File : Layout.Files) {
            if (File.Inside)
                Inside.push_back(File);
        }
        // A first sector of 0 is an ordinary position and must not be taken for "no file open".
        ASSERT_EQ(Inside.front().Sector, 0) << "a file at the drive's first sector";
        const std::vector<const TFile*> Found = CarvedFiles(Drive);
        // Has to hold before the loop, which pairs the two lists by index.
        ASSERT_EQ(Found.size(), Inside.size()) << ::testing::PrintToString(Carved(Drive));
        // Counts the files of each extension in the order found, to predict the number in each
        // name.
        std::map<std::string, int> Numbers;
        std::set<std::string> Kinds;
        for (size_t I = 0; I < Inside.size(); ++I) {
            const TLayoutFile& Planted = Inside[I];
            SCOPED_TRACE(Planted.Name);
            const std::string Ext = ExtOf(Planted.Name);
            const TFile& File = *Found[I];
            const TFileInfo& Info = File.FileInfo;
            EXPECT_EQ(Info.FirstCluster, Planted.Sector);
            EXPECT_EQ(Info.aDriveNumber, Drive);
            EXPECT_FALSE(Info.blnDeleted);
            const int64_t Next = I + 1 < Inside.size() ? Inside[I + 1].Sector : Bound.DriveSectors;
            ASSERT_TRUE(EndKnown.count(Ext) + RunToNext.count(Ext) == 1);
            // A .tif planted at sector 40 with the next file at sector 60 is expected with 20 *
            // 512 = 10240 bytes, whatever its real size. The minimum keeps the end inside the
            // drive when the lower bound cuts it.
            const int64_t Expected = EndKnown.count(Ext) == 1
                                         ? Planted.Size
                                         : std::min(Next, Bound.DriveSectors) * cSector - Planted.Sector * cSector;
            EXPECT_EQ(Info.aSize, Expected);
            EXPECT_EQ(Info.DefaultSize, Info.aSize);
            char Number[16];
            std::snprintf(Number, sizeof(Number), "%05d", ++Numbers[Ext]);
            EXPECT_EQ(Info.strName, "File " + std::string(Number) + Ext);

            const TBytes Original = ReadWholeFile(Sources / Planted.Name);
            ASSERT_EQ(static_cast<int64_t>(Original.size()), Planted.Size);
            const TBytes Data = DataOf(File);
            ASSERT_EQ(static_cast<int64_t>(Data.size()), Info.aSize);
            // The carved data may be longer than the source, when it runs to the next file, or
            // shorter, when the drive's end cuts it. Only the common part can be compared; for
            // kinds with a known end the sizes are equal, so that part is the whole file.
            const size_t Common = std::min(Data.size(), Original.size());
            EXPECT_TRUE(std::equal(Data.begin(), Data.begin() + Common, Original.begin())) << "the original bytes";

            // Its kind's folder, in the search folder.
            const int32_t Kind = static_cast<int32_t>(-File.ParentCluster - 100);
            // A kind's folder has the cluster -100 minus the row number, so -107 stands for row 7.
            // A negative result would index the signature table out of range.
            ASSERT_GE(Kind, 0);
            EXPECT_EQ(Signatures[static_cast<size_t>(Kind)].Ext, Ext) << "the first row of the kind";
            const TFile* Folder = FolderOf(Drive, File.ParentCluster);
            ASSERT_NE(Folder, nullptr);
            EXPECT_EQ(Folder->ParentCluster, cDeepAnalyseCluster);
            EXPECT_TRUE(Folder->FileInfo.aDeepAnalyse);
            EXPECT_EQ(Folder->FileInfo.strName, FormatText("%s (%s)", {DeleteWrongSymbols(GetFileTypeName(Ext)), Ext}));
            Kinds.insert(Folder->FileInfo.strName);
        }
        // One folder per kind, under the search folder at the drive's root.
        size_t KindFolders = 0;
        // The kinds' numbers go down from the base, hence the "at most"; the search folder itself
        // is not counted.
        for (const TFile& Each : Files->List)
            KindFolders += Each.FileInfo.blnFolder && Each.FileInfo.FirstCluster <= cDeepAnalyseKindBase;
        EXPECT_EQ(KindFolders, Kinds.size());
        // Eight extensions with a known end and four that run on: the image must hold at least one
        // file of each.
        EXPECT_EQ(Kinds.size(), 12u);
        const TFile* Search = FolderOf(Drive, cDeepAnalyseCluster);
        ASSERT_NE(Search, nullptr);
        EXPECT_EQ(Search->ParentCluster, cRootCluster);
        EXPECT_EQ(Search->FileInfo.strName, Lang::e_General[18]);
    }
}

// The same drive searched again replaces the first search's files.
TEST_F(TSignatureSearchTest, ASecondSearchReplacesTheFirstsFiles)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "carving");
    const TLayout Layout = ReadLayout(Image.string() + ".layout");
    const int32_t Drive = AddImageDrive(Image, Layout.DriveFirst, Layout.DriveSectors);
    General->DeepAnalyseSystem(Drive);
    const std::vector<TCarved> First = Carved(Drive);
    // Counts folders too, so a second set of folders left by the new search would be noticed.
    const size_t Entries = Files->List.size();
    General->DeepAnalyseSystem(Drive);
    EXPECT_EQ(Carved(Drive), First);
    EXPECT_EQ(Files->List.size(), Entries);
}

// A JPEG that another picture follows at once (a multi-picture file) is one file; the structure
// of what follows the last picture does not count.
TEST_F(TSignatureSearchTest, PicturesThatFollowEachOtherInOneJpegFileAreOneFile)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "carving");
    const std::filesystem::path Sources = Image.string() + ".files";
    TBytes Both = ReadWholeFile(Sources / "a1.jpg");
    const TBytes Second = ReadWholeFile(Sources / "pre.jpg");
    ASSERT_FALSE(Both.empty());
    ASSERT_FALSE(Second.empty());
    // Kept to show below that the file did not stop at the first picture's end-of-image marker.
    const int64_t FirstSize = static_cast<int64_t>(Both.size());
    Both.insert(Both.end(), Second.begin(), Second.end());
    TSectorMap Sectors;
    // After the pictures: bytes with end-of-image markers, then another picture's header.
    TBytes After = Both;
    // Adds FF 12 and FF D9 in turn, so twenty end markers lie behind the last picture. A size
    // taken from the last end pattern before the next header would be too large by up to 80 bytes.
    for (int I = 0; I < 40; ++I) {
        After.push_back(0xFF);
        After.push_back(I % 2 ? 0xD9 : 0x12);
    }
    // Cuts the bytes into sectors from sector 10 on. The last one is filled with 0x41 and not with
    // zeros, so padding cannot pass for a zero tail.
    for (size_t Offset = 0; Offset < After.size(); Offset += cSector) {
        TBytes Sector(After.begin() + static_cast<std::ptrdiff_t>(Offset),
                      After.begin() + static_cast<std::ptrdiff_t>(std::min(After.size(), Offset + cSector)));
        Sector.resize(static_cast<size_t>(cSector), 0x41);
        Sectors[10 + static_cast<int64_t>(Offset) / cSector] = Sector;
    }
    // Rounds up to whole sectors and leaves three empty ones: 1300 bytes take (1300 + 511) / 512 =
    // 3 sectors, which puts the next header at 10 + 3 + 3 = 16.
    const int64_t Next = 10 + static_cast<int64_t>(After.size() + cSector - 1) / cSector + 3;
    Sectors[Next] = SectorOf({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, 0x33);
    const int32_t Drive = AddMapDrive(Sectors, Next + 10);
    General->DeepAnalyseSystem(Drive);
    const std::vector<TCarved> Result = Carved(Drive);
    ASSERT_EQ(Result.size(), 2u) << ::testing::PrintToString(Result);
    EXPECT_EQ(Result[0], (TCarved{".jpg", 10, static_cast<int64_t>(Both.size())}));
    EXPECT_GT(Result[0].Size, FirstSize);
    EXPECT_EQ(DataOf(*CarvedFiles(Drive)[0]), Both);
}

// ---------------------------------------------------------------------------------------------
// The rules, sector by sector
// ---------------------------------------------------------------------------------------------

// Each case runs through the whole-drive search (large reads) and through the partition search's
// steps (256 sectors a buffer), which must agree.
TEST_F(TSignatureSearchTest, TheRulesThatEndACarvedFile)
{
    // Only zeros follow the header, no marker segments, so the end pattern of the table has to
    // settle the size.
    const TBytes Jpeg = SectorOf({0xFF, 0xD8, 0xFF});
    TBytes JpegEnd(static_cast<size_t>(cSector), 0);
    // FF D9 at bytes 300 and 301 makes the file end 302 bytes into this sector.
    JpegEnd[300] = 0xFF;
    JpegEnd[301] = 0xD9;
    // A TIFF header in a sector that does not end with zeros.
    const TBytes Tiff = SectorOf({0x49, 0x49, 0x2A, 0x00}, 0x77);
    // This sector and the next one differ only in their last two bytes, which decide whether an
    // MP3 header in the following sector starts a new file.
    const TBytes Mp3 = SectorOf({0xFF, 0xFB, 0x90, 0x44}, 0x55, {0x12, 0x34});
    const TBytes Mp3ZeroEnd = SectorOf({0xFF, 0xFB, 0x90, 0x44}, 0x55, {0x00, 0x00});
    TBytes Png = SectorOf({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, 0x61);
    // 200 bytes of content and then zeros to the sector's end: the zero tail that ends a PNG at
    // 200 bytes.
    std::fill(Png.begin() + 200, Png.end(), 0);
    const TBytes PngFull = SectorOf({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, 0x61);
    TBytes PngTail(static_cast<size_t>(cSector), 0x62);
    std::fill(PngTail.begin() + 100, PngTail.end(), 0);
    // A ZIP archive whose end record straddles two sectors, and one inside a sector.
    const TBytes Zip = SectorOf({0x50, 0x4B, 0x03, 0x04, 0x0A, 0x00}, 0x20);
    // The end record's four signature bytes are split: 50 4B are the last two bytes here and 05 06
    // the first two of the next sector.
    const TBytes ZipStraddleA = SectorOf({}, 0x21, {0x50, 0x4B});
    const TBytes ZipStraddleB = SectorOf({0x05, 0x06, 0x00, 0x00}, 0x22);
    TBytes ZipInside(static_cast<size_t>(cSector), 0x23);
    const uint8_t End[] = {0x50, 0x4B, 0x05, 0x06};
    std::copy(std::begin(End), std::end(End), ZipInside.begin() + 40);
    // An OLE file naming its program, and one naming none.
    TBytes Ole = SectorOf({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, 0x30);
    const std::string Excel = "Microsoft Excel";
    // The program's name somewhere inside the file, here at byte 100, is what tells the sub-type.
    std::copy(Excel.begin(), Excel.end(), Ole.begin() + 100);
    const TBytes OleUnnamed = SectorOf({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, 0x30);
    // An icon with two images at 38 and 38 + 1000.
    TBytes Icon =
        SectorOf({0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 32, 32, 0, 0,  1, 0,    32,   0,    0xE8, 0x03, 0x00, 0x00, 38,
                  0,    0,    0,    16,   16,   0,    0,  1,  0, 32, 0, 0xF4, 0x01, 0x00, 0x00, 0x0E, 0x04, 0,    0},
                 0x44);
    // Six bytes of header and two entries of 16 make a directory of 38 bytes, and byte 18 is the
    // low byte of the first image's offset. 39 leaves a gap of one byte, so the directory no
    // longer adds up.
    TBytes BadIcon = Icon;
    BadIcon[18] = 39;
    // A PDF with an earlier update, whose last "%%EOF" lies near its last sector's end, and one
    // whose "%%EOF" ends a read with its CR LF in the next; a PNG whose IEND chunk ends 4 bytes
    // before its sector's end. Text follows each, no zero tail.
    auto Put = [](TBytes ASector, size_t AOffset, const std::string& AText) {
        // Works on its own copy, so calls can be nested and Text stays as it was. The text has to
        // fit into the rest of the sector; that is not checked.
        std::copy(AText.begin(), AText.end(), ASector.begin() + static_cast<std::ptrdiff_t>(AOffset));
        return ASector;
    };
    const TBytes Text = SectorOf({}, 0x41);
    // Its "%%EOF" at byte 100 must not end the file, as a later one follows.
    const TBytes Pdf = Put(Put(Text, 0, "%PDF-1.4\n"), 100, "%%EOF\n");
    // Six bytes from 505 end at 511, which leaves one byte of text in the sector; the size must
    // stop before it.
    const TBytes PdfEnd = Put(Text, 505, "%%EOF\n");
    // Five bytes from 507 fill the sector to its last byte, so the line end can only come from the
    // next sector.
    const TBytes PdfEndAtSectorEnd = Put(Text, 507, "%%EOF");
    const TBytes LineEnd = Put(Text, 0, "\r\n");
    // The chunk's name and its four checksum bytes take 500 to 507, so the file ends 508 bytes
    // into the sector.
    const TBytes PngEnd = Put(SectorOf({}, 0x55), 500, std::string("IEND\xAE\x42\x60\x82", 8));
    // A JPEG whose sector ends with a duplicate-begin pattern: the next sector's header is its own.
    const TBytes JpegHalf = SectorOf({0xFF, 0xD8, 0xFF}, 0x00, {0xFF, 0xFF});

    const struct
    {
        const char* What;
        // In the case about the drive's end, sector 10 holds the second half of an end record and
        // sector 2057 the first. As 2058 = 8 * 256 + 10, sector 10 once stood in a buffer exactly
        // where the sector after the drive's last would stand. If those old bytes were read, they
        // would complete the record and end the archive too early.
        TSectorMap Sectors;
        // The drive's length in sectors, and so the end of a file that is open last. The MP3 cases
        // use 2200 because a one-sector MP3 is dropped as too small, while 2189 sectors are enough
        // to be kept.
        int64_t Count;
        // Sizes are written as whole sectors plus the bytes used in the last one. The first JPEG
        // runs from sector 100 to 140 and 302 bytes on: 40 * 512 + 302. An archive from sector 3
        // whose record starts at byte 510 of sector 7 has 4 * 512 + 510 bytes and the record's own
        // 22. The second JPEG has no end pattern and gets all 100 sectors up to the drive's end.
        std::vector<TCarved> Expected;
    } Cases[] = {
        {"the last end pattern before the next header sets a JPEG's size",
         {{100, Jpeg}, {140, JpegEnd}, {200, Jpeg}},
         300,
         {{".jpg", 100, 40 * cSector + 302}, {".jpg", 200, 100 * cSector}}},
        {"an MP3 header right after a sector that did not end in two zeros is the same file",
         {{10, Mp3}, {11, Mp3}},
         2200,
         {{".mp3", 10, 2190 * cSector}}},
        {"after two zeros it starts a new file (and the first, too small, is dropped)",
         {{10, Mp3ZeroEnd}, {11, Mp3}},
         2200,
         {{".mp3", 11, 2189 * cSector}}},
        {"a truncatable kind ends at the last non-zero byte of a sector that ends with zeros",
         {{5, Png}, {9, PngFull}, {10, PngTail}},
         300,
         {{".png", 5, 200}, {".png", 9, cSector + 100}}},
        {"a ZIP archive ends with its end record, also across two sectors",
         {{3, Zip}, {7, ZipStraddleA}, {8, ZipStraddleB}, {20, Zip}, {21, ZipInside}},
         300,
         {{".zip", 3, 4 * cSector + 510 + 22}, {".zip", 20, cSector + 40 + 22}}},
        {"an end record across the end of a read is found as well",
         {{250, Zip},
          {255, ZipStraddleA},
          {256, ZipStraddleB},
          {2000, Zip},
          {2047, ZipStraddleA},
          {2048, ZipStraddleB}},
         2100,
         {{".zip", 250, 5 * cSector + 510 + 22}, {".zip", 2000, 47 * cSector + 510 + 22}}},
        {"a sub-type pattern makes an OLE file an .xls; without one it is dropped",
         {{4, Ole}, {30, OleUnnamed}, {60, Tiff}},
         100,
         {{".xls", 4, 26 * cSector}, {".tif", 60, 40 * cSector}}},
        {"an icon is added with the size of its directory; the open file ends before it",
         {{20, Tiff}, {50, Icon}},
         100,
         {{".tif", 20, 30 * cSector}, {".ico", 50, 38 + 1000 + 500}}},
        {"an icon whose directory does not add up is no icon",
         {{20, Tiff}, {50, BadIcon}},
         100,
         {{".tif", 20, 80 * cSector}}},
        {"after a duplicate-begin pattern a header belongs to the open JPEG",
         {{10, JpegHalf}, {11, PngFull}, {30, Tiff}},
         60,
         {{".jpg", 10, 20 * cSector}, {".tif", 30, 30 * cSector}}},
        {"a PDF that no zero tail ends stops after its last %%EOF and line end",
         {{5, Pdf}, {6, PdfEnd}, {7, Text}, {8, Text}, {9, Text}, {10, Tiff}},
         20,
         {{".pdf", 5, cSector + 511}, {".tif", 10, 10 * cSector}}},
        {"a line end in the sector after the marker, across the end of a read",
         {{250, Pdf},
          {251, Text},
          {252, Text},
          {253, Text},
          {254, Text},
          {255, PdfEndAtSectorEnd},
          {256, LineEnd},
          {257, Text},
          {258, Text},
          {259, Text},
          {260, Tiff}},
         270,
         {{".pdf", 250, 6 * cSector + 2}, {".tif", 260, 10 * cSector}}},
        {"a PNG that no zero tail ends stops after its IEND chunk",
         {{20, PngFull}, {21, PngEnd}, {22, Text}, {23, Text}, {24, Text}, {25, Tiff}},
         30,
         {{".png", 20, cSector + 508}, {".tif", 25, 5 * cSector}}},
        {"nothing past the drive's end is read, not even what a read of an earlier block left",
         {{10, ZipStraddleB}, {2050, Zip}, {2057, ZipStraddleA}},
         2058,
         {{".zip", 2050, 8 * cSector}}},
        {"a file at the first sector runs to the drive's end", {{0, Tiff}}, 77, {{".tif", 0, 77 * cSector}}},
        {"no header: nothing", {{3, SectorOf({}, 0x55)}}, 600, {}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        // The engine is not reset between the cases, so the list keeps growing and every result
        // has to be asked for by drive.
        const size_t Before = Files->List.size();
        const int32_t Whole = AddMapDrive(Case.Sectors, Case.Count);
        General->DeepAnalyseSystem(Whole);
        EXPECT_EQ(Carved(Whole), Case.Expected) << "the whole-drive search";
        EXPECT_NE(FolderOf(Whole, cDeepAnalyseCluster), nullptr) << "the search folder, empty or not";
        // A second drive with the same content: searching the first again would replace the files
        // just compared.
        const int32_t Stepped = AddMapDrive(Case.Sectors, Case.Count);
        StepThrough(Stepped, Case.Sectors, Case.Count);
        EXPECT_EQ(Carved(Stepped), Case.Expected) << "the partition search's steps";
        // Holds even for the case without any header, since the whole-drive search adds its folder
        // anyway.
        EXPECT_GT(Files->List.size(), Before);
    }
}

// Two files of 3 GiB and more are cut at 2 GiB; the steps need not read what lies between.
TEST_F(TSignatureSearchTest, AFileOfThreeGibibytesIsCutAtTwo)
{
    // The record names no image: the steps get their bytes from the caller, and the test reads no
    // data back.
    TDriveInfo Record;
    Record.Caption = "large";
    Record.BytesPerSector = 512;
    // 1 << 21 sectors of 512 bytes are 1 GiB, so this is a drive of 8 GiB.
    Record.SectorsCount = int64_t(8) << 21;
    const int32_t Drive = Drives->Add(Record, false);
    const TBytes Tiff = SectorOf({0x49, 0x49, 0x2A, 0x00}, 0x77);
    // Exactly 3 GiB behind the first header, which would be the first file's size without the
    // limit.
    const int64_t Second = 1 + (int64_t(3) << 21);
    ASSERT_TRUE(AllFS->DoBeforeDeepAnalyse(Drive));
    AllFS->DeepAnalyseSystem(Tiff, 0, 1);
    // Sector numbers must rise but may leave gaps; the size comes from the numbers, not from a
    // count of steps.
    AllFS->DeepAnalyseSystem(Tiff, 0, Second);
    AllFS->DoAfterDeepAnalyse(Drive, Second + (int64_t(5) << 21));
    // Both are cut to 2^31 bytes, one closed by the next header and the other by the end of the
    // scan.
    EXPECT_EQ(Carved(Drive), (std::vector<TCarved>{{".tif", 1, 2147483648}, {".tif", Second, 2147483648}}));
}

// Names keep at least five digits and grow when a kind has more files: no two files of a folder
// share a name.
TEST_F(TSignatureSearchTest, TheHundredThousandthFileOfAKindHasANameOfItsOwn)
{
    TDriveInfo Record;
    Record.Caption = "many";
    Record.BytesPerSector = 512;
    Record.SectorsCount = 200000;
    const int32_t Drive = Drives->Add(Record, false);
    // Every sector begins with a GIF header, so each step closes the file of the sector before and
    // opens a new one. Each file is one sector long, and its index equals its first sector.
    const TBytes Gif = SectorOf({0x47, 0x49, 0x46, 0x38, 0x39, 0x61}, 0x3B);
    // Goes two past 99999, the last number that fits into five digits.
    constexpr int64_t cCount = 100001;
    ASSERT_TRUE(AllFS->DoBeforeDeepAnalyse(Drive));
    for (int64_t N = 0; N < cCount; ++N)
        AllFS->DeepAnalyseSystem(Gif, 0, N);
    AllFS->DoAfterDeepAnalyse(Drive, cCount - 1);
    const std::vector<const TFile*> Found = CarvedFiles(Drive);
    ASSERT_EQ(Found.size(), static_cast<size_t>(cCount));
    const struct
    {
        // Counts from 0 while names count from 1, so index 99999 is file 100000, the first with
        // six digits.
        size_t Index;
        const char* Name;
    } Names[] = {{0, "File 00001.gif"},
                 {9998, "File 09999.gif"},
                 {99998, "File 99999.gif"},
                 {99999, "File 100000.gif"},
                 {100000, "File 100001.gif"}};
    for (const auto& Expected : Names) {
        SCOPED_TRACE(Expected.Name);
        EXPECT_EQ(Found[Expected.Index]->FileInfo.strName, Expected.Name);
        EXPECT_EQ(Found[Expected.Index]->FileInfo.FirstCluster, static_cast<int64_t>(Expected.Index));
        EXPECT_EQ(Found[Expected.Index]->FileInfo.aSize, cSector);
    }
    std::set<std::string> Distinct;
    for (const TFile* File : Found)
        Distinct.insert(File->FileInfo.strName);
    EXPECT_EQ(Distinct.size(), Found.size());
}

// The partition search scans the members of a pool one after the other: every file belongs to the
// searched drive, reads its data from the member it was found on, and sits in the searched drive's
// one set of folders.
TEST_F(TSignatureSearchTest, FilesOfInnerDrivesBelongToTheSearchedDriveAndReadFromTheirOwn)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "carving");
    const std::filesystem::path Sources = Image.string() + ".files";
    const struct
    {
        const char* Name;
        // Counted from the first sector of the member, not of the pool.
        int64_t Sector;
    } Members[][2] = {{{"p1.png", 2}, {"a1.jpg", 400}}, {{"a2.jpg", 0}, {"g1.gif", 64}}};
    std::vector<int32_t> Inner;
    std::vector<TSectorMap> Contents;
    for (const auto& Member : Members) {
        TSectorMap Sectors;
        for (const auto& Planted : Member) {
            TBytes Data = ReadWholeFile(Sources / Planted.Name);
            ASSERT_FALSE(Data.empty()) << Planted.Name;
            // Pads with zeros to whole sectors, as 700 bytes become (700 + 511) / 512 * 512 =
            // 1024. The loop below copies full sectors and would run past the end otherwise.
            Data.resize((Data.size() + cSector - 1) / cSector * cSector, 0);
            for (size_t Offset = 0; Offset < Data.size(); Offset += cSector)
                Sectors[Planted.Sector + static_cast<int64_t>(Offset) / cSector] =
                    TBytes(Data.begin() + static_cast<std::ptrdiff_t>(Offset),
                           Data.begin() + static_cast<std::ptrdiff_t>(Offset + cSector));
        }
        Inner.push_back(AddMapDrive(Sectors, 1000));
        Contents.push_back(Sectors);
    }
    TDriveInfo Pool;
    Pool.Caption = "pool";
    Pool.BytesPerSector = 512;
    Pool.SectorsCount = 2000;
    // The pool has no image of its own, so a file's data can be right only if it was read from the
    // member.
    const int32_t Searched = Drives->Add(Pool, false);

    // Tells the preparation that the partition search is running, which then leaves the search
    // folder to the first file found. It is global and has to be cleared again after the scan.
    PartRecAnalyseInfo.FullAnalyse = true;
    ASSERT_TRUE(AllFS->DoBeforeDeepAnalyse(Searched));
    EXPECT_EQ(FolderOf(Searched, cDeepAnalyseCluster), nullptr) << "the partition search adds it with a file";
    for (size_t M = 0; M < Inner.size(); ++M) {
        // Has to come before the member's first step, since the files carved from then on note
        // this drive as the one holding their data.
        AllFS->DoBeforeInnerDriveAnalyse(Inner[M]);
        TBytes Buffer(static_cast<size_t>(256 * cSector));
        // Only whole blocks are scanned: 1000 / 256 = 3 blocks, sectors 0 to 767. The planted
        // files have to lie within them.
        for (int64_t Block = 0; Block < 1000 / 256; ++Block) {
            General->ReadSectors(&Drives->List[static_cast<size_t>(Inner[M])], Block * 256, 256, Buffer.data(), true);
            for (int64_t J = 0; J < 256; ++J)
                AllFS->DeepAnalyseSystem(Buffer, J * cSector, Block * 256 + J);
        }
        // Closes the open file at sector 767, the last one offered. Without it a file could run
        // over into the next member, whose sector numbers start at 0 again.
        AllFS->DoAfterDeepAnalyse(Inner[M], 1000 / 256 * 256 - 1);
    }
    PartRecAnalyseInfo.FullAnalyse = false;

    const std::vector<const TFile*> Found = CarvedFiles();
    ASSERT_EQ(Found.size(), 4u) << ::testing::PrintToString(Carved());
    // Files come in the order they were scanned, two for each member, so I / 2 is the member and I
    // % 2 its file.
    for (size_t I = 0; I < Found.size(); ++I) {
        const auto& Planted = Members[I / 2][I % 2];
        SCOPED_TRACE(Planted.Name);
        const TFileInfo& Info = Found[I]->FileInfo;
        EXPECT_EQ(Info.aDriveNumber, Searched);
        EXPECT_EQ(Info.InnerDriveNumber, Inner[I / 2]);
        EXPECT_EQ(Info.FirstCluster, Planted.Sector);
        EXPECT_EQ(DataOf(*Found[I]), ReadWholeFile(Sources / Planted.Name));
        EXPECT_NE(FolderOf(Searched, Found[I]->ParentCluster), nullptr);
    }
    // Includes the folders: neither a file nor a folder may be listed under a member.
    for (const TFile& File : Files->List)
        EXPECT_EQ(File.FileInfo.aDriveNumber, Searched) << File.FileInfo.strName;
    EXPECT_NE(FolderOf(Searched, cDeepAnalyseCluster), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The whole-drive search: stops, progress, the filter, the message
// ---------------------------------------------------------------------------------------------

TEST_F(TSignatureSearchTest, ACancelKeepsWhatWasAddedAndDropsTheOpenFile)
{
    const TBytes Tiff = SectorOf({0x49, 0x49, 0x2A, 0x00}, 0x77);
    const int32_t Drive = AddMapDrive({{1000, Tiff}, {4000, Tiff}}, 6000);
    // The pump runs once per sector here (a clock that moves on 100 ms a call): the 5001st run is
    // the one after sector 5000.
    int64_t Clock = 0;
    SetPumpClock([&Clock] { return Clock += 100; });
    int64_t Pumps = 0;
    SetProcessMessagesHook([&Pumps] {
        // Stops in the middle of the second file, after the header at sector 4000 has closed the
        // first.
        if (++Pumps == 5001)
            ContinueAnalyse = false;
    });
    std::vector<double> Progress;
    OnAnalyseProgressChanged = [&Progress](double APosition) { Progress.push_back(APosition); };
    General->DeepAnalyseSystem(Drive);
    // Both hooks refer to local variables, so they must be gone before the test returns.
    SetProcessMessagesHook({});
    SetPumpClock({});
    // The first file was complete with 4000 - 1000 sectors. The second has no known end when the
    // search stops, so it is not listed.
    EXPECT_EQ(Carved(Drive), (std::vector<TCarved>{{".tif", 1000, 3000 * cSector}}));
    EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].FullAnalysed, aiPartial);
    ASSERT_FALSE(Progress.empty());
    EXPECT_EQ(Progress.back(), 0.0);
    EXPECT_EQ(Progress.size(), 5000u / 256 + 1) << "one report per 256 sectors, then 0";
    EXPECT_EQ(Progress[1], 256.0 / 6000);
}

TEST_F(TSignatureSearchTest, ProgressComesAfterEvery256SectorsAndTheDriveEndsFullyAnalysed)
{
    const int32_t Drive = AddMapDrive({}, 600);
    std::vector<double> Progress;
    OnAnalyseProgressChanged = [&Progress](double APosition) { Progress.push_back(APosition); };
    General->DeepAnalyseSystem(Drive);
    // Only full blocks are reported: the last 600 - 512 = 88 sectors get no report of their own,
    // and a final 0 resets the display.
    EXPECT_EQ(Progress, (std::vector<double>{0.0, 256.0 / 600, 512.0 / 600, 0.0}));
    EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].FullAnalysed, aiFull);
    EXPECT_TRUE(Carved(Drive).empty());
    EXPECT_NE(FolderOf(Drive, cDeepAnalyseCluster), nullptr);
}

TEST_F(TSignatureSearchTest, TheWizardsChoiceOfKindsFiltersWhatIsAdded)
{
    const TBytes Tiff = SectorOf({0x49, 0x49, 0x2A, 0x00}, 0x77);
    const TBytes Gif = SectorOf({0x47, 0x49, 0x46, 0x38, 0x39, 0x61}, 0x3B);
    const int32_t Drive = AddMapDrive({{10, Tiff}, {20, Gif}, {30, Tiff}}, 40);
    std::vector<std::string> Asked;
    // Notes every question as well as answering it, so the test sees that each carved file is
    // asked about once, in disk order and with the dot in its extension.
    AllFS->OnCanFileBeAdded = [&Asked](const std::string& AExt) {
        Asked.push_back(AExt);
        return AExt == ".tif";
    };
    General->DeepAnalyseSystem(Drive);
    // The function refers to the local Asked, and a later search would call it after that is gone.
    AllFS->OnCanFileBeAdded = nullptr;
    EXPECT_EQ(Asked, (std::vector<std::string>{".tif", ".gif", ".tif"}));
    // The first .tif still ends at sector 20, where the refused GIF begins: a header ends the open
    // file even if its own kind is kept out.
    EXPECT_EQ(Carved(Drive), (std::vector<TCarved>{{".tif", 10, 10 * cSector}, {".tif", 30, 10 * cSector}}));
}

// A found file that is lost to a failure (the file list cannot take it, or the kind filter throws,
// as an allocation that fails would): the search goes on, keeps the others, stays partial and says
// so.
TEST_F(TSignatureSearchTest, AFileLostToAFailureLeavesTheSearchPartialAndSaysSo)
{
    enum TFailure
    {
        fNone,
        fList,
        fFilter
    };
    const TBytes Tiff = SectorOf({0x49, 0x49, 0x2A, 0x00}, 0x77);
    for (const TFailure Failure : {fNone, fList, fFilter}) {
        SCOPED_TRACE(Failure == fNone ? "whole" : Failure == fList ? "the list refuses" : "the filter throws");
        // The framework has already run SetUp once, so each round first takes that down and then
        // builds a new engine. The framework's own TearDown matches the last SetUp.
        TearDown();
        SetUp();
        std::vector<std::string> Shown;
        OnShowMessage = [&Shown](const std::string& AText, int32_t, int32_t, int32_t) {
            Shown.push_back(AText);
            return 1;
        };
        int32_t Offered = 0;
        // Folders pass through here as well and are not counted, so it is the second carved file,
        // the one at sector 20, that fails.
        Files->OnCanBeAdded = [&](const TFileInfo& AInfo) {
            if (Failure == fList && !AInfo.blnFolder && ++Offered == 2)
                throw std::bad_alloc();
            return true;
        };
        int32_t Asked = 0;
        // Throws at the second question, which again concerns the file at sector 20.
        AllFS->OnCanFileBeAdded = [&](const std::string&) {
            if (Failure == fFilter && ++Asked == 2)
                throw std::bad_alloc();
            return true;
        };
        const int32_t Drive = AddMapDrive({{10, Tiff}, {20, Tiff}, {30, Tiff}}, 40);
        General->DeepAnalyseSystem(Drive);
        Files->OnCanBeAdded = nullptr;
        AllFS->OnCanFileBeAdded = nullptr;
        const std::vector<TCarved> Whole = {
            {".tif", 10, 10 * cSector}, {".tif", 20, 10 * cSector}, {".tif", 30, 10 * cSector}};
        // The neighbours keep their full sizes, because the lost file's header had already ended
        // the one before it.
        const std::vector<TCarved> Kept = {{".tif", 10, 10 * cSector}, {".tif", 30, 10 * cSector}};
        EXPECT_EQ(Carved(Drive), Failure == fNone ? Whole : Kept);
        EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].FullAnalysed, Failure == fNone ? aiFull : aiPartial);
        // Compares the whole list, so the message has to come exactly once and not at all in the
        // round without a failure.
        EXPECT_EQ(Shown, Failure == fNone ? std::vector<std::string>{} : std::vector<std::string>{Lang::e_Message[20]});
    }
}

TEST_F(TSignatureSearchTest, DrivesWithNothingToSearch)
{
    const struct
    {
        const char* What;
        int64_t Sectors;
        // Without a sector size the preparation still succeeds, but no step finds anything, so the
        // two cases differ only in Prepared.
        int32_t BytesPerSector;
        bool Prepared;
    } Cases[] = {
        {"a drive without sectors", 0, 512, false},
        {"a drive whose record has no sector size", 100, 0, true},
    };
    const TBytes Tiff = SectorOf({0x49, 0x49, 0x2A, 0x00}, 0x77);
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const int32_t Drive = AddMapDrive({{0, Tiff}}, 100);
        // The record is changed only after the image has been made, so a header that could be
        // carved does lie at sector 0.
        Drives->List[static_cast<size_t>(Drive)].SectorsCount = Case.Sectors;
        Drives->List[static_cast<size_t>(Drive)].BytesPerSector = Case.BytesPerSector;
        EXPECT_EQ(AllFS->DoBeforeDeepAnalyse(Drive), Case.Prepared);
        General->DeepAnalyseSystem(Drive);
        EXPECT_TRUE(Carved(Drive).empty());
        EXPECT_NE(FolderOf(Drive, cDeepAnalyseCluster), nullptr);
    }
    EXPECT_FALSE(AllFS->DoBeforeDeepAnalyse(12345)) << "a wrong drive number";
}

TEST_F(TSignatureSearchTest, NothingFoundWithoutTheRightsToReadDisksSaysSo)
{
    std::vector<std::string> Shown;
    // Text, type and buttons are joined into one string, so a single comparison checks all three.
    OnShowMessage = [&Shown](const std::string& AText, int32_t AType, int32_t AButtons, int32_t) {
        Shown.push_back(AText + "|" + std::to_string(AType) + "|" + std::to_string(AButtons));
        return 1;
    };
    const std::string Expected =
        Lang::e_Message[7] + "|" + std::to_string(cDialogConfirmation) + "|" + std::to_string(cButtonsOK);
    const int32_t Drive = AddMapDrive({}, 300);
    General->DeepAnalyseSystem(Drive);
    // Which result is right depends on who runs the test: with the rights to read disks an empty
    // result needs no explanation.
    EXPECT_EQ(Shown, IsAdministrator() ? std::vector<std::string>{} : std::vector<std::string>{Expected});
    // Only root can give up its rights below; for any other user the check above is all that can
    // be done.
    if (geteuid() != 0)
        return;
    // Rights given up cannot be taken back, so a child process does it and the tests that follow
    // keep theirs.
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        // The group goes first, because after setuid the process may no longer change it.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        if (IsAdministrator())
            _exit(77);
        Shown.clear();
        // The child starts with a copy of the parent's memory, so the messages and the count of
        // the first search are cleared.
        Files->FoundCount = 0;
        General->DeepAnalyseSystem(Drive);
        // The exit code is the child's only way to report. _exit skips the cleanup at exit and the
        // output buffers, which belong to the parent.
        _exit(Shown == std::vector<std::string>{Expected} ? 0 : 1);
    }
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status));
    if (WEXITSTATUS(Status) == 77)
        GTEST_SKIP() << "an unprivileged user may read a disk on this machine";
    EXPECT_EQ(WEXITSTATUS(Status), 0) << "the message was not shown (3: the rights could not be given up)";
}

// ---------------------------------------------------------------------------------------------
// Pieces of the step
// ---------------------------------------------------------------------------------------------

TEST_F(TSignatureSearchTest, TheSizeOfAnIconComesFromItsDirectory)
{
    // Each pair is an image's offset and its size; an entry holds the size from byte 8 and the
    // offset from byte 12, low byte first. Reserved and Planes go into the first entry only. Count
    // is separate from the number of pairs, so a directory can claim more entries than it has.
    auto Directory = [](int Count, int Reserved, int Planes, std::vector<std::pair<uint32_t, uint32_t>> AImages) {
        TBytes Result = {0, 0, 1, 0, static_cast<uint8_t>(Count), static_cast<uint8_t>(Count >> 8)};
        for (size_t I = 0; I < AImages.size(); ++I) {
            const uint8_t Entry[16] = {16,
                                       16,
                                       0,
                                       static_cast<uint8_t>(I == 0 ? Reserved : 0),
                                       static_cast<uint8_t>(I == 0 ? Planes : 1),
                                       0,
                                       32,
                                       0,
                                       static_cast<uint8_t>(AImages[I].second),
                                       static_cast<uint8_t>(AImages[I].second >> 8),
                                       static_cast<uint8_t>(AImages[I].second >> 16),
                                       0,
                                       static_cast<uint8_t>(AImages[I].first),
                                       static_cast<uint8_t>(AImages[I].first >> 8),
                                       0,
                                       0};
            Result.insert(Result.end(), std::begin(Entry), std::end(Entry));
        }
        return Result;
    };
    const struct
    {
        const char* What;
        TBytes Data;
        bool Found;
        // One entry makes a directory of 6 + 16 = 22 bytes, and with an image of 70 the size is
        // 92. Two entries need 38, so the second image has to begin at 38 + 1000 = 1038 and 1040
        // fails. Three need 54, more than the 38 bytes given. The images themselves are not in the
        // buffer; only the directory has to be.
        int64_t Size;
    } Cases[] = {
        {"two images one after the other", Directory(2, 0, 1, {{38, 1000}, {1038, 500}}), true, 1538},
        {"a reserved byte of 255", Directory(1, 255, 0, {{22, 70}}), true, 92},
        {"no images", Directory(0, 0, 1, {{22, 70}}), false, 0},
        {"a reserved byte of 7", Directory(1, 7, 1, {{22, 70}}), false, 0},
        {"two planes", Directory(1, 0, 2, {{22, 70}}), false, 0},
        {"a gap before the second image", Directory(2, 0, 1, {{38, 1000}, {1040, 500}}), false, 0},
        {"the first image inside the directory", Directory(1, 0, 1, {{6, 70}}), false, 0},
        {"more entries than the buffer holds", Directory(3, 0, 1, {{54, 10}, {64, 10}}), false, 0},
        {"fewer than 12 bytes", TBytes{0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1}, false, 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        // Starts with a value no icon can have, so a success that sets no size is noticed.
        int64_t Size = -1;
        EXPECT_EQ(TAllFS::GetIconSize(Case.Data.data(), static_cast<int64_t>(Case.Data.size()), 0, Size), Case.Found);
        if (Case.Found) {
            EXPECT_EQ(Size, Case.Size);
        }
    }
}

// The index that picks the rows to test gives what testing every row gives.
TEST_F(TSignatureSearchTest, TheRowsTestedAtASectorAreTheRowsThatMatch)
{
    // A fixed seed gives the same samples in every run, so a failure can be repeated.
    std::mt19937 Random(42);
    std::vector<TBytes> Samples;
    for (const TSignature& Row : Signatures) {
        // Negative values in a row are wildcards. Odd variants set them to 0 and even ones keep
        // random bytes. A header must not be longer than the 64 bytes of a sample.
        for (int Variant = 0; Variant < 4; ++Variant) {
            TBytes Sample(64);
            for (uint8_t& Byte : Sample)
                Byte = static_cast<uint8_t>(Random());
            for (size_t I = 0; I < Row.Data.size(); ++I) {
                if (Row.Data[I] >= 0)
                    Sample[I] = static_cast<uint8_t>(Row.Data[I]);
                else if (Variant % 2)
                    Sample[I] = 0;
            }
            Samples.push_back(Sample);
        }
    }
    for (int I = 0; I < 2000; ++I) {
        TBytes Sample(64);
        // Makes at least about a quarter of the bytes 0, a value that random bytes would seldom
        // have.
        for (uint8_t& Byte : Sample)
            Byte = static_cast<uint8_t>(Random() % 4 == 0 ? 0 : Random());
        Samples.push_back(Sample);
    }
    size_t Matched = 0;
    for (const TBytes& Sample : Samples) {
        // With 8 or 3 bytes many headers reach past the buffer; the index has to agree with the
        // plain test there too.
        for (int64_t Length : {64, 8, 3}) {
            std::vector<int32_t> Expected;
            // Goes through the table from its start, so the comparison also checks that the rows
            // come in table order.
            for (size_t Row = 0; Row < Signatures.size(); ++Row) {
                if (SignatureDataMatches(Signatures[Row].Data, Sample.data(), Length, 0))
                    Expected.push_back(static_cast<int32_t>(Row));
            }
            EXPECT_EQ(AllFS->MatchingRows(Sample.data(), Length, 0), Expected);
            Matched += !Expected.empty();
        }
    }
    // Guards against a test that passes because nothing matches. The four samples made for each
    // row match at full length, and at least one more match must come from the short lengths or
    // the random samples.
    EXPECT_GT(Matched, Signatures.size() * 4);
}

// ---------------------------------------------------------------------------------------------
// Reading carved files
// ---------------------------------------------------------------------------------------------

TEST_F(TSignatureSearchTest, CarvedFilesAreRead128SectorsAtATimeAndNeverPastTheirSize)
{
    const std::filesystem::path Path = FFolder.Path() / "data.img";
    TBytes Disk(static_cast<size_t>(1000 * cSector));
    std::mt19937 Random(5);
    for (uint8_t& Byte : Disk)
        Byte = static_cast<uint8_t>(Random());
    // The stream is a temporary and closes at the end of the statement, so the data is in the file
    // before the first read.
    std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Disk.data()), 1000 * cSector);
    // The drive starts at sector 100 of the image; the file at its sector 20, 300 sectors less 7 bytes.
    const int32_t Drive = AddImageDrive(Path, 100, 900);
    const int64_t FileStart = (100 + 20) * cSector;
    TFile File;
    Files->ClearInfo(File.FileInfo, Drive);
    File.FileInfo.blnFolder = false;
    File.FileInfo.aDeepAnalyse = true;
    File.FileInfo.FirstCluster = 20;
    // Seven bytes short of 300 sectors, which shows both the cut at the true size and the rounding
    // to whole sectors.
    File.FileInfo.aSize = 300 * cSector - 7;

    std::mutex Lock;
    std::vector<std::pair<int64_t, int64_t>> Reads;
    // Records offset and length of each read of the device and returns true to let it go on. The
    // lock keeps the list intact if reads come from another thread.
    General->SetDeviceHooks({{}, [&](const std::string&, int64_t AOffset, int64_t ALength) {
                                 std::lock_guard Guard(Lock);
                                 Reads.emplace_back(AOffset, ALength);
                                 return true;
                             }});
    const struct
    {
        const char* What;
        int64_t Start;
        int64_t Size;
        // The bytes left from Start on, when the caller asks for more: 153593 - 153583 = 10 for
        // the last bytes.
        int64_t Expected;
        // Steps are 128 * 512 = 65536 bytes, counted from the file's start and read whole. Byte
        // 70000 lies in the second step, and 65000 to 65999 touches the first two. The third holds
        // only the 300 - 256 = 44 sectors left.
        std::vector<std::pair<int64_t, int64_t>> Reads;
    } Cases[] = {
        {"the whole file",
         0,
         1 << 30,
         300 * cSector - 7,
         {{FileStart, 128 * cSector},
          {FileStart + 128 * cSector, 128 * cSector},
          {FileStart + 256 * cSector, 44 * cSector}}},
        {"from inside the second step", 70000, 1000, 1000, {{FileStart + 128 * cSector, 128 * cSector}}},
        {"across two steps",
         65000,
         1000,
         1000,
         {{FileStart, 128 * cSector}, {FileStart + 128 * cSector, 128 * cSector}}},
        {"the last bytes", 300 * cSector - 17, 100, 10, {{FileStart + 256 * cSector, 44 * cSector}}},
        {"from the size on", 300 * cSector - 7, 100, 0, {}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        Reads.clear();
        TBytes Result;
        General->GetFileData(Result, File, Case.Start, Case.Size, -1);
        ASSERT_EQ(static_cast<int64_t>(Result.size()), Case.Expected);
        EXPECT_TRUE(std::equal(Result.begin(), Result.end(), Disk.begin() + FileStart + Case.Start));
        EXPECT_EQ(Reads, Case.Reads);
    }
    // The hook refers to local variables, and the reads below are not to be recorded.
    General->SetDeviceHooks({});

    EXPECT_EQ(Files->GetSizeOnDisk(File), 300 * cSector);
    TFileFragments Fragments;
    bool Resident = true;
    General->GetFileFragments(File, Fragments, Resident, -1);
    ASSERT_EQ(Fragments.size(), 1u);
    // Counts from the start of the drive, so it is 20 and not the 120 of the image.
    EXPECT_EQ(Fragments[0].FirstSectorInDrive, 20);
    EXPECT_EQ(Fragments[0].FirstSectorInFile, 0);
    EXPECT_EQ(Fragments[0].SectorCount, 300);
    EXPECT_FALSE(Resident);

    // The inner drive holds the data when it is a drive of the list; else the file's own drive.
    const int32_t Other = AddImageDrive(Path, 0, 1000);
    // This drive begins at sector 0 of the same image, so sector 20 holds other bytes than on the
    // file's own drive, and the data shows which of the two was read.
    File.FileInfo.InnerDriveNumber = Other;
    TBytes Result;
    General->GetFileData(Result, File, 0, 16, -1);
    EXPECT_TRUE(std::equal(Result.begin(), Result.end(), Disk.begin() + 20 * cSector));
    // No drive has this number, so the read falls back to aDriveNumber.
    File.FileInfo.InnerDriveNumber = 999;
    General->GetFileData(Result, File, 0, 16, -1);
    EXPECT_TRUE(std::equal(Result.begin(), Result.end(), Disk.begin() + FileStart));
    File.FileInfo.aDriveNumber = 999;
    General->GetFileData(Result, File, 0, 16, -1);
    EXPECT_TRUE(Result.empty()) << "a file of no drive";
    // Without a drive there is no sector size to round to, so the plain size comes back.
    EXPECT_EQ(Files->GetSizeOnDisk(File), File.FileInfo.aSize);
}

} // namespace
