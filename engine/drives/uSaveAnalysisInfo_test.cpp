// Tests of the analysis-state file: the stored bytes of the encodings and records, the save and
// load jobs with their messages, the merge of loaded drives under new numbers, damaged and
// foreign files, and a save that leaves the previous file alone when it cannot finish.
#include "uSaveAnalysisInfo.h"

#include "TestSupport.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "e_uRaid.h"
#include "uFunctions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace AnalysisState;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------------------------

TBytes FromHex(const std::string& AText)
{
    // Characters that are not hex digits are skipped, so expected bytes can be written in readable
    // groups: "04 4100" gives the three bytes 04, 41 and 00. Digits are paired across the gaps, so
    // a group with an odd number of digits would shift everything after it.
    TBytes Result;
    std::string Digits;
    for (char Char : AText) {
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // may hold.
        if (std::isxdigit(static_cast<unsigned char>(Char)))
            Digits += Char;
    }
    // The test I + 1 < size leaves out a single digit at the end, so "0A1" gives one byte, 0A.
    for (size_t I = 0; I + 1 < Digits.size(); I += 2)
        Result.push_back(static_cast<uint8_t>(std::stoul(Digits.substr(I, 2), nullptr, 16)));
    return Result;
}

// Gives upper-case digits without gaps. Expected texts written with blanks go through FromHex and
// back through here before a comparison, so both sides have one form and a mismatch is printed as
// readable hex.
std::string ToHex(const TBytes& ABytes)
{
    static const char* cDigits = "0123456789ABCDEF";
    std::string Result;
    for (uint8_t Byte : ABytes) {
        Result += cDigits[Byte >> 4];
        Result += cDigits[Byte & 15];
    }
    return Result;
}

// Joins the parts in the order given. The expected image of a whole saved file is built with it
// from the header, the block markers with their counts, and the encoded records.
TBytes Concat(std::initializer_list<TBytes> AParts)
{
    TBytes Result;
    for (const TBytes& Part : AParts)
        Result.insert(Result.end(), Part.begin(), Part.end());
    return Result;
}

// A file that cannot be opened reads as no bytes, the same as an empty one, so a test that depends
// on the file being there has to check the save or the size first.
TBytes ReadAll(const fs::path& APath)
{
    std::ifstream Stream(APath, std::ios::binary);
    return TBytes((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The stream is closed when the function returns, so a load or
// mount that follows finds all the bytes in the file.
void WriteAll(const fs::path& APath, const TBytes& ABytes)
{
    std::ofstream Stream(APath, std::ios::binary | std::ios::trunc);
    Stream.write(reinterpret_cast<const char*>(ABytes.data()), static_cast<std::streamsize>(ABytes.size()));
}

// The directory iterator promises no order, so the names are sorted before they are compared.
// Entries of every kind are listed, which lets a test notice a temporary file that a save left
// beside its target.
std::vector<std::string> FolderEntries(const fs::path& AFolder)
{
    std::vector<std::string> Names;
    for (const fs::directory_entry& Entry : fs::directory_iterator(AFolder))
        Names.push_back(Entry.path().filename().string());
    std::sort(Names.begin(), Names.end());
    return Names;
}

// Wraps a path in single quotes for a shell command line, which keeps blanks and dollar signs
// literal. The path itself must hold no single quote, as that would end the quoting.
std::string Quoted(const fs::path& APath)
{
    return "'" + APath.string() + "'";
}

// Starts at the highest byte and shifts it up as lower ones follow: the bytes 05 01 and six zeros
// give 0x0105, which is 261. Eight bytes must be readable at the address, which need not be
// aligned.
uint64_t LittleEndian64(const uint8_t* AData)
{
    uint64_t Value = 0;
    for (int I = 7; I >= 0; --I)
        Value = (Value << 8) | AData[I];
    return Value;
}

// Every drive record and found file of the engine as their stored bytes, with the per-drive index
// of found files (not stored, rebuilt as files are added) and each drive's caption.
std::string DescribeState()
{
    // The text stands in for a snapshot of the engine: two equal texts mean the same drives and
    // files in the same order. Fields that the encoders leave out do not show, apart from the
    // parent index, which is written out separately. File records are encoded with thumbnails, so
    // a changed picture shows as well.
    std::ostringstream Result;
    for (int32_t D = 0; D < Drives->Count(); ++D) {
        const TDriveInfo& Drive = Drives->List[static_cast<size_t>(D)];
        Result << "drive " << D << " '" << Drive.Caption << "' " << ToHex(EncodeDriveRecord(Drive, D)) << "\n";
        for (const auto& [Parent, Indexes] : Drive.ParentClusters) {
            Result << "  parent " << Parent << ":";
            for (int64_t Index : Indexes)
                Result << " " << Index;
            Result << "\n";
        }
    }
    for (size_t I = 0; I < Files->List.size(); ++I)
        Result << "file " << I << " " << ToHex(EncodeFileRecord(Files->List[I], true)) << "\n";
    return Result.str();
}

// Four bytes go in per pixel, the last a constant 255. The casts wrap at 256, and the seed makes
// the pictures of different drives differ: with seed 1, pixel 2 is 15, 5, 253, 255. PNG loses
// nothing, so the same call with the same seed can later serve as the expected picture.
std::shared_ptr<TBitmap> MakeBitmap(int32_t AWidth, int32_t AHeight, uint8_t ASeed)
{
    auto Bitmap = std::make_shared<TBitmap>();
    Bitmap->Width = AWidth;
    Bitmap->Height = AHeight;
    for (int32_t I = 0; I < AWidth * AHeight; ++I) {
        Bitmap->Pixels.push_back(static_cast<uint8_t>(ASeed + I * 7));
        Bitmap->Pixels.push_back(static_cast<uint8_t>(ASeed * 3 + I));
        Bitmap->Pixels.push_back(static_cast<uint8_t>(255 - I));
        Bitmap->Pixels.push_back(255);
    }
    return Bitmap;
}

// Starts from a cleared record for the drive and derives the position and size from the first
// cluster, so entries can be told apart: cluster 41 gives sector 428 and a size of 1041 bytes. A
// folder has size 0 and icon -1. The times carry milliseconds so that a loss of precision in
// storing them would show.
TFileInfo MakeFile(int32_t ADrive, const std::string& AName, int64_t AFirstCluster, bool AFolder)
{
    TFileInfo Info;
    Files->ClearInfo(Info, ADrive);
    Info.blnFolder = AFolder;
    Info.strName = AName;
    Info.FirstCluster = AFirstCluster;
    Info.FirstSector = 100 + AFirstCluster * 8;
    Info.aSize = AFolder ? 0 : 1000 + AFirstCluster;
    Info.TimeStamp.dtCreated = EncodeDateTime(2021, 3, 4, 5, 6, 7, 890);
    Info.TimeStamp.dtModified = EncodeDateTime(2022, 11, 12, 13, 14, 15, 160);
    Info.TimeStamp.dtAccessed = EncodeDateTime(1999, 12, 31, 23, 59, 59, 999);
    Info.IconIndex = AFolder ? -1 : 7;
    return Info;
}

// A folder with two files, one deleted with first-cluster candidates and one with a thumbnail,
// added to the drive's found files; the drive counts as analysed.
void AddSomeFiles(int32_t ADrive, const std::string& APrefix)
{
    // The folder's first cluster, 40, is the parent cluster of the two files added below, which is
    // how they come to lie inside it. The folder itself hangs under the root.
    TFileInfo Folder = MakeFile(ADrive, APrefix + " docs", 40, true);
    // A failed ASSERT leaves just this helper, not the test that called it; the calling test goes
    // on with the failure recorded.
    ASSERT_GE(Files->Add(Folder, cRootCluster, true), 0);
    TFileInfo Deleted = MakeFile(ADrive, APrefix + " gone.txt", 41, false);
    Deleted.blnDeleted = true;
    // The last candidate needs more than 32 bits, so a cluster number cut to four bytes on its way
    // through the file would be noticed.
    Deleted.FirstClusters = {41, 99, 12345678901};
    Deleted.FirstClusterInfo = fciUnknown;
    Deleted.Atributes.blnHidden = true;
    ASSERT_GE(Files->Add(Deleted, 40, true), 0);
    TFileInfo Picture = MakeFile(ADrive, APrefix + " photo.jpg", 42, false);
    Picture.Thumbnail.Received = true;
    // The seed is the drive's number at this moment plus one. After a load under new numbers the
    // picture still carries the old number, and a test has to rebuild the expected one from that.
    Picture.Thumbnail.Image = MakeBitmap(5, 3, static_cast<uint8_t>(ADrive + 1));
    Picture.Thumbnail.Text = "5 x 3";
    ASSERT_GE(Files->Add(Picture, 40, true), 0);
    // The lock is taken for the change of the drive record alone, after the files have been added.
    TEngineWriteLock Lock;
    Drives->List[static_cast<size_t>(ADrive)].Analysed = aiFull;
}

// One call of the message hook. The value -1 marks a type or button set that was not filled in.
struct TMessage
{
    std::string Text;
    int32_t DialogType = -1;
    int32_t Buttons = -1;
};

const std::string cCRLF = "\r\n";

// RAID members made by the RAID fixture maker without an image: every array sector L holds L in
// its first eight bytes.
struct TMembers
{
    std::vector<fs::path> Files;
    int64_t Sectors = 0;
    int64_t MemberBytes = 0;
};

// The chunk size in bytes is handed to the fixture maker and used again as the block size of the
// array built from its members. The two must agree, or sectors are looked up in the wrong member
// and the labels do not match.
constexpr int32_t cChunk = 4096;

// Returns an empty text on success and otherwise the reason, so that a test can compare the result
// with "" and have the reason printed. On success AMembers holds the member files in manifest
// order. It is appended to, so it should come in empty.
std::string MakeMembers(const fs::path& AFolder, const std::string& AName, int32_t ACount, TMembers& AMembers)
{
    fs::create_directories(AFolder);
    // The script's error output is joined to its normal output, so that a failure message carries
    // what the script complained about.
    const std::string Command = Quoted(FindTool("python3")) + " " +
                                Quoted(SourceDir() / "tests" / "fixtures" / "raid-md.py") + " " + Quoted(AFolder) +
                                " " + AName + " md:0:x -n " + std::to_string(ACount) + " -c " + std::to_string(cChunk) +
                                " --rows 16 2>&1";
    std::string Output;
    if (RunCommand(Command, &Output) != 0)
        return Command + ": " + Output;
    std::ifstream Manifest(AFolder / (AName + ".txt"));
    std::string Word;
    // The manifest is read word by word. The word "sectors" is followed by the array's length; any
    // other word is taken as the start of a member line of four fields: index, file name, offset
    // and length in bytes.
    while (Manifest >> Word) {
        if (Word == "sectors") {
            Manifest >> AMembers.Sectors;
            continue;
        }
        int32_t Index = 0;
        std::string File;
        int64_t Offset = 0;
        // The first word of a member line is already consumed by the loop condition, so the index
        // read here is the second. Index and offset are read to step over them; the length kept is
        // that of the last member line.
        Manifest >> Index >> File >> Offset >> AMembers.MemberBytes;
        AMembers.Files.push_back(AFolder / File);
    }
    // A manifest with too few or too many members, or without a sector count, is refused here, so
    // later reads do not run on a size of 0.
    if (AMembers.Files.size() != static_cast<size_t>(ACount) || AMembers.Sectors <= 0)
        return "the manifest does not describe the members";
    return {};
}

// The first array sector whose label is not its number, -1 when every sector reads right.
int64_t FirstWrongLabel(TDriveInfo& ADrive, int64_t ASectors)
{
    // The whole range is read in one call into one buffer, so sector L starts at byte L * 512;
    // sector 5 for example at byte 2560.
    TBytes Buffer(static_cast<size_t>(ASectors) * 512);
    // A short or failed read is reported as sector 0 being wrong, so that callers need to compare
    // with just one good value, -1.
    if (General->ReadSectors(&ADrive, ADrive.FirstSector, ASectors, Buffer.data(), true) !=
        static_cast<int32_t>(Buffer.size()))
        return 0;
    for (int64_t L = 0; L < ASectors; ++L) {
        if (LittleEndian64(Buffer.data() + L * 512) != static_cast<uint64_t>(L))
            return L;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// The stored bytes of the encodings
// ---------------------------------------------------------------------------------------------

TEST(AnalysisStateEncodingTest, DateTimes)
{
    // A stored date-time is two 4-byte little-endian numbers: a day count in which the value 0 is
    // day 693594 (5A 95 0A 00), and the milliseconds since midnight. Noon is 43,200,000
    // milliseconds, stored as 00 2E 93 02.
    struct TCase
    {
        const char* Name;
        TDateTime Value;
        const char* Bytes;
    };
    // The third case sits on the lower edge: the value 1 - 693594 is stored as day 1. The last
    // sits on the upper edge of a day, with 86,399,999 milliseconds.
    const TCase Cases[] = {
        {"the value 0", 0, "5A950A00 00000000"},
        {"noon of 1 January 2000", EncodeDateTime(2000, 1, 1, 12), "08240B00 002E9302"},
        {"1 January of year 1", 1 - 693594, "01000000 00000000"},
        {"a millisecond before midnight", EncodeDateTime(2026, 12, 14, 23, 59, 59, 999), "7C4A0B00 FF5B2605"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(ToHex(EncodeDateTime(Case.Value)), ToHex(FromHex(Case.Bytes)));
        // A date-time is compared with a tolerance, because the way back from whole milliseconds
        // to a fraction of a day may round in the last digits. One millisecond is about 1.2e-8 of
        // a day, so 1e-9 still tells neighbouring milliseconds apart.
        EXPECT_NEAR(DecodeDateTime(FromHex(Case.Bytes)), Case.Value, 1e-9);
    }
    // A pair that is no date and time reads as the value 0.
    for (const char* Bytes : {"00000000 00000000", "FFFFFFFF 10000000", "08240B00 FFFFFFFF", "08240B00 005C2605"}) {
        // The four pairs fail for different reasons: day 0 lies before the first day, day FFFFFFFF
        // is out of range, the time FFFFFFFF is out of range, and 00 5C 26 05 is 86,400,000
        // milliseconds, one more than a day can hold.
        SCOPED_TRACE(Bytes);
        EXPECT_EQ(DecodeDateTime(FromHex(Bytes)), 0);
    }
}

TEST(AnalysisStateEncodingTest, Texts)
{
    // Texts are UTF-8 in memory and UTF-16 little-endian in the file. The prefix counts bytes, not
    // characters: "AB" has prefix 04.
    struct TCase
    {
        const char* Name;
        std::string Text;
        int32_t Prefix;
        std::string Bytes;
    };
    // 300 letters take 600 bytes, whose length 0x0258 needs both bytes of the 2-byte prefix. That
    // proves the prefix order, which the short cases cannot.
    std::string Units300;
    for (int I = 0; I < 300; ++I)
        Units300 += "7800";
    const TCase Cases[] = {
        {"empty, 1-byte prefix", "", 1, "00"},
        {"empty, 2-byte prefix", "", 2, "0000"},
        {"two letters", "AB", 1, "04 4100 4200"},
        {"letters beyond ASCII", "\xC3\xA4\xE2\x82\xAC", 2, "0400 E400 AC20"},
        {"a character outside the basic plane", "\xF0\x9F\x98\x80", 2, "0400 3DD8 00DE"},
        {"300 characters", std::string(300, 'x'), 2, "5802" + Units300},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TBytes Expected = FromHex(Case.Bytes);
        // Each case runs in both directions, and decoding starts from the expected bytes instead
        // of the encoder's output, so an error made alike in both directions cannot cancel out.
        EXPECT_EQ(ToHex(EncodeText(Case.Text, Case.Prefix)), ToHex(Expected));
        std::string Read;
        EXPECT_TRUE(DecodeText(Expected, Case.Prefix, Read));
        EXPECT_EQ(Read, Case.Text);
    }
    // A last odd byte of a text is dropped.
    std::string Read;
    // The prefix states three bytes: 41 00 makes the letter A, and the single 42 is half a unit.
    // The call still succeeds, since the stated length does match the bytes present.
    EXPECT_TRUE(DecodeText(FromHex("03 4100 42"), 1, Read));
    EXPECT_EQ(Read, "A");
    // A length beyond the bytes there fails.
    EXPECT_FALSE(DecodeText(FromHex("0600 4100"), 2, Read));
    // A text longer than its prefix can state is cut at the limit, never inside a character.
    EXPECT_EQ(EncodeText(std::string(200, 'a'), 1).front(), 254);
    // 126 letters and one character that takes two units make 128 units, one more than the prefix
    // can state. Cutting at 127 would leave half a surrogate pair, so the whole character goes and
    // 126 units, 252 bytes, remain.
    EXPECT_EQ(EncodeText(std::string(126, 'a') + "\xF0\x9F\x98\x80", 1).front(), 252);
    // 32767 units take 65534 bytes, the largest even number a 2-byte prefix can hold; the prefix
    // itself adds two more.
    EXPECT_EQ(EncodeText(std::string(40000, 'a'), 2).size(), 2u + 2 * 32767);
}

TEST(AnalysisStateEncodingTest, EmptyFileRecord)
{
    // A record with all its fields at their defaults fixes the position and width of every field.
    // The defaults are part of the expectation: a new file entry counts as a folder, and "not set"
    // is -1 in some fields and 0 in others.
    TFile File;
    const std::string Expected = "0000000000000000"      // ParentCluster
                                 "01 00 000000000000 00" // folder, deleted, six attributes, deep
                                 "00000000 FFFFFFFF"     // drive, inner drive
                                 "0000000000000000"      // FirstCluster
                                 "FFFFFFFFFFFFFFFF"      // FirstSector
                                 "00000000"              // OffsetInSector
                                 "0000000000000000"      // aSize
                                 "0000000000000000"      // DefaultSize
                                 "0000"                  // strName
                                 "00 00000000 00"        // FirstClusterInfo, FirstClusters, changed
                                 "FFFFFFFFFFFFFFFF"      // DataStartingSector
                                 "0000000000000000"      // JournalPosition
                                 "00 FFFFFFFF"           // blnFragmented, IconIndex
                                 "000000 0000 0000"      // the empty thumbnail
                                 "5A950A0000000000 5A950A0000000000 5A950A0000000000";
    const TBytes Bytes = EncodeFileRecord(File, false);
    // The parts add up as follows: 90 bytes up to and including the icon, 7 for the thumbnail and
    // 3 times 8 for the dates. The Thumbnails test relies on these same offsets.
    EXPECT_EQ(Bytes.size(), 121u);
    EXPECT_EQ(ToHex(Bytes), ToHex(FromHex(Expected)));
    // With thumbnails the empty thumbnail takes the same seven bytes.
    EXPECT_EQ(ToHex(EncodeFileRecord(File, true)), ToHex(Bytes));
    TFile Read;
    ASSERT_TRUE(DecodeFileRecord(Bytes, Read));
    // Encoding the decoded record again and comparing bytes covers all stored fields at once,
    // without a comparison written out for each.
    EXPECT_EQ(ToHex(EncodeFileRecord(Read, false)), ToHex(Bytes));
}

TEST(AnalysisStateEncodingTest, FileRecordFields)
{
    // The fields get values that differ from their defaults and mostly from one another, so two
    // fields swapped in the layout, or one read with the wrong width, would change the bytes.
    TFile File;
    File.ParentCluster = 0x1122334455;
    TFileInfo& I = File.FileInfo;
    I.blnFolder = false;
    I.blnDeleted = true;
    I.Atributes.blnArchive = true;
    // The fourth and the sixth of the six attribute bytes are set, which pins down the order of
    // the attributes.
    I.Atributes.blnEncrypted = true;
    I.aDeepAnalyse = true;
    I.aDriveNumber = 3;
    I.InnerDriveNumber = 9;
    // A negative cluster number must survive as a signed 8-byte value, here 9C followed by seven
    // FF bytes.
    I.FirstCluster = -100;
    I.FirstSector = 0x0102030405;
    I.OffsetInSector = 96;
    // This size is larger than 32 bits can hold; it is stored as 00 F2 05 2A 01 and three zeros.
    I.aSize = 5000000000;
    I.DefaultSize = 4;
    I.strName = "a.b";
    I.FirstClusterInfo = fciSector;
    // A list is stored as a 4-byte count followed by its items, so these two clusters take 4 + 16
    // bytes.
    I.FirstClusters = {7, -1};
    I.FirstClustersChanged = true;
    I.DataStartingSector = 77;
    I.JournalPosition = 88;
    I.blnFragmented = true;
    I.IconIndex = 300;
    I.TimeStamp.dtCreated = EncodeDateTime(2000, 1, 1, 12);
    // This time is set to show that it leaves no trace in the bytes: the record ends with the
    // created, modified and accessed times, and reading it back gives 0 here.
    I.TimeStamp.dtMetadataModified = 5;
    const std::string Expected = "5544332211000000"
                                 "00 01 000000010001 01"
                                 "03000000 09000000"
                                 "9CFFFFFFFFFFFFFF"
                                 "0504030201000000"
                                 "60000000"
                                 "00F2052A01000000"
                                 "0400000000000000"
                                 "0600 6100 2E00 6200"
                                 "02 02000000 0700000000000000 FFFFFFFFFFFFFFFF 01"
                                 "4D00000000000000"
                                 "5800000000000000"
                                 "01 2C010000"
                                 "000000 0000 0000"
                                 "08240B00002E9302 5A950A0000000000 5A950A0000000000";
    EXPECT_EQ(ToHex(EncodeFileRecord(File, false)), ToHex(FromHex(Expected)));
    TFile Read;
    // Decoding starts from the hand-written bytes, so it is checked against the layout itself and
    // not against whatever the encoder produced.
    ASSERT_TRUE(DecodeFileRecord(FromHex(Expected), Read));
    EXPECT_EQ(Read.FileInfo.strName, "a.b");
    EXPECT_EQ(Read.FileInfo.aSize, 5000000000);
    EXPECT_EQ(Read.FileInfo.FirstClusters, (std::vector<int64_t>{7, -1}));
    // The time its metadata changed is not stored.
    EXPECT_EQ(Read.FileInfo.TimeStamp.dtMetadataModified, 0);
}

TEST(AnalysisStateEncodingTest, Thumbnails)
{
    // The stored form is three flag bytes (received, broken, password protected), a 2-byte picture
    // length with the PNG bytes, and the text with its 2-byte prefix. Here the picture length is 0
    // although an image is set, and the text "x" still follows.
    TThumbnail Broken;
    Broken.Received = true;
    Broken.Broken = true;
    Broken.Image = MakeBitmap(4, 4, 1);
    Broken.Text = "x";
    // A broken thumbnail goes without its picture even in a file with thumbnails.
    EXPECT_EQ(ToHex(EncodeRecord(Broken)), ToHex(FromHex("01 01 00 0000 0200 7800")));

    TThumbnail Good;
    Good.Received = true;
    Good.PasswordProtected = true;
    Good.Image = MakeBitmap(6, 2, 9);
    Good.Text = "6 x 2";
    const TBytes Bytes = EncodeRecord(Good);
    // The slices below reach up to byte 13, that is five bytes before the picture and the eight
    // bytes of the PNG signature, so a shorter record has to end the test here.
    ASSERT_GT(Bytes.size(), 13u);
    EXPECT_EQ(ToHex(TBytes(Bytes.begin(), Bytes.begin() + 3)), "010001");
    // The picture length is read from its two little-endian bytes, since the size of a PNG depends
    // on the compressor and cannot be written down in advance.
    const size_t Length = Bytes[3] | (Bytes[4] << 8);
    // Five bytes stand before the picture; behind it come the 2-byte text prefix and ten bytes for
    // the five characters of "6 x 2".
    ASSERT_EQ(Bytes.size(), 5 + Length + 2 + 10);
    EXPECT_EQ(ToHex(TBytes(Bytes.begin() + 5, Bytes.begin() + 13)), "89504E470D0A1A0A");
    TThumbnail Read;
    ASSERT_TRUE(DecodeRecord(Bytes, Read));
    ASSERT_NE(Read.Image, nullptr);
    EXPECT_EQ(Read.Image->Width, 6);
    EXPECT_EQ(Read.Image->Height, 2);
    EXPECT_EQ(Read.Image->Pixels, Good.Image->Pixels);
    EXPECT_EQ(Read.Text, "6 x 2");
    EXPECT_TRUE(Read.PasswordProtected);

    // Picture bytes that are no PNG leave an empty picture; the record still reads.
    TThumbnail Garbage;
    // The stated length, 4, matches the four bytes there, so the record's frame is intact and the
    // reader can go on to the text. One bad picture therefore does not cost the whole file.
    ASSERT_TRUE(DecodeRecord(FromHex("01 00 00 0400 DEADBEEF 0000"), Garbage));
    ASSERT_NE(Garbage.Image, nullptr);
    EXPECT_EQ(Garbage.Image->Width, 0);
    EXPECT_TRUE(Garbage.Image->Pixels.empty());

    // A file written without thumbnails holds the seven empty bytes whatever the file has.
    TFile File;
    File.FileInfo.Thumbnail = Good;
    const TBytes Without = EncodeFileRecord(File, false);
    ASSERT_EQ(Without.size(), 121u);
    // Bytes 90 to 96 are the place of the thumbnail, right behind the icon index, as laid out in
    // the EmptyFileRecord test.
    EXPECT_EQ(ToHex(TBytes(Without.begin() + 90, Without.begin() + 97)), "00000000000000");
    const TBytes With = EncodeFileRecord(File, true);
    // With thumbnails the seven empty bytes give way to the full encoding, and the rest of the
    // record keeps its length.
    EXPECT_EQ(With.size(), 121u - 7 + Bytes.size());
}

TEST(AnalysisStateEncodingTest, RaidLayout)
{
    // Enumerations are stored as one byte each and sizes as 4 or 8 bytes. As in the other layout
    // tests, most values differ from each other so that a changed field order shows up in the
    // bytes.
    TRaidInfo Raid;
    Raid.Manufacturer = rmLinux;
    Raid.Status = rsRecoverable;
    Raid.RaidType = rt5;
    Raid.BlockOrder = rboLeftAsynchronous;
    Raid.BlockSize = 65536;
    Raid.DisksInGroup = 3;
    Raid.ParityGroupOffset = true;
    Raid.RotateParity = 1;
    Raid.RotateFirstParity = 2;
    Raid.UnraidDiskNumber = 5;
    Raid.BytesPerSector = 4096;
    Raid.ByteOrder = rboStandard;
    Raid.Name = "md0";
    // Three TiB does not fit into 32 bits, so a size cut to four bytes would come out as 0.
    Raid.Size = int64_t(3) << 40;
    // Each stored member takes 20 bytes: a 4-byte drive number, then offset and size with 8 bytes
    // each. The leading flag, True here, has no place among them, which the check of IsParentDrive
    // at the end relies on.
    Raid.Disks.push_back({true, 4, 1048576, int64_t(1) << 40});
    // A member without a drive keeps its place in the list with the number -1. The order of the
    // members is part of the layout, so an absent one must not be left out.
    Raid.Disks.push_back({false, -1, 0, 0});
    const std::string Expected = "0C 02 04 07"          // maker, status, level, order
                                 "00000100 03000000 01" // block size, disks in group, offset
                                 "01000000 02000000 00" // rotations, Q numbering
                                 "00100000 01"          // sector size, byte order
                                 "0600 6D00 6400 3000"  // name
                                 "0000000000030000"     // 3 TiB
                                 "02000000"             // two members
                                 "04000000 0000100000000000 0000000000010000"
                                 "FFFFFFFF 0000000000000000 0000000000000000";
    EXPECT_EQ(ToHex(EncodeRecord(Raid)), ToHex(FromHex(Expected)));
    TRaidInfo Read;
    ASSERT_TRUE(DecodeRecord(FromHex(Expected), Read));
    EXPECT_EQ(Read.Size, int64_t(3) << 40);
    EXPECT_EQ(Read.Name, "md0");
    ASSERT_EQ(Read.Disks.size(), 2u);
    EXPECT_EQ(Read.Disks[0].DriveNumber, 4);
    EXPECT_EQ(Read.Disks[0].Size, int64_t(1) << 40);
    EXPECT_EQ(Read.Disks[1].DriveNumber, -1);
    // Neither the Unraid data member nor the parent-drive flag of a member is stored.
    EXPECT_EQ(Read.UnraidDiskNumber, 0);
    EXPECT_FALSE(Read.Disks[0].IsParentDrive);
}

TEST(AnalysisStateEncodingTest, ResetRecords)
{
    // The expected bytes show the defaults a cleared NTFS record starts with, not just zeros: a
    // record size field of 0x400 and a last position of -1 among them.
    TNTFSInfo Ntfs;
    EXPECT_EQ(ToHex(EncodeRecord(Ntfs)), ToHex(FromHex("00000000 00040000 0000000000000000"
                                                       "00000000 00000000 00000000"
                                                       "00 00 00 01 FFFFFFFFFFFFFFFF")));
    TDiskGeometry Geometry;
    // A cylinder count beyond 32 bits shows that this field takes eight bytes, while the four that
    // follow take four each.
    Geometry.Cylinders = 0x123456789;
    Geometry.MediaType = 12;
    Geometry.TracksPerCylinder = 255;
    Geometry.SectorsPerTrack = 63;
    Geometry.BytesPerSector = 0xFFFFFFFF;
    EXPECT_EQ(ToHex(EncodeRecord(Geometry)), ToHex(FromHex("8967452301000000 0C000000 FF000000 3F000000 FFFFFFFF")));
    TDiskGeometry ReadGeometry;
    ASSERT_TRUE(DecodeRecord(EncodeRecord(Geometry), ReadGeometry));
    // An unsigned 4-byte field comes back whole although four bytes read as a signed number.
    EXPECT_EQ(ReadGeometry.BytesPerSector, 0xFFFFFFFFu);

    // A drive record: its stored number, then the texts, then the kinds as a 2-byte set.
    TDriveInfo Drive;
    // A set is stored as two bytes with one bit per value: the two kinds here give bits 0 and 1,
    // so 03 00, and the one partition type gives bit 3, so 08 00.
    Drive.DriveTypes = {dtPhysical, dtVolume};
    Drive.PartitionType = {ptEFI};
    const TBytes Bytes = EncodeDriveRecord(Drive, 7);
    ASSERT_GT(Bytes.size(), 16u);
    // The 16 bytes are the number (4), five empty texts (2 + 2 + 1 + 1 + 2), and the two sets (2
    // each). The damage offsets in the ImpossibleValues test build on the same order.
    EXPECT_EQ(ToHex(TBytes(Bytes.begin(), Bytes.begin() + 16)),
              ToHex(FromHex("07000000 0000 0000 00 00 0000 0300 0800")));
}

TEST(AnalysisStateEncodingTest, ContainerAndFileSystemRecords)
{
    // An ext4 group's inode bitmap of 4096 bytes: the count 4096 and the bytes one by one.
    TExtXInfo Ext;
    // One group with empty bitmaps is encoded first. The difference in length to the filled one
    // then shows that the bitmap costs exactly its 4096 bytes, as its 4-byte count was already
    // there.
    Ext.Groups.resize(1);
    const TBytes Empty = EncodeRecord(Ext);
    for (int I = 0; I < 4096; ++I)
        Ext.Groups[0].InodeBitmap.push_back(static_cast<uint8_t>(I * 13));
    const TBytes Full = EncodeRecord(Ext);
    ASSERT_EQ(Full.size(), Empty.size() + 4096);
    // The group: a Boolean, four locations, then the inode bitmap and the data bitmap at the end.
    const size_t Bitmap = Full.size() - 4 - 4096 - 4;
    EXPECT_EQ(ToHex(TBytes(Full.begin() + Bitmap, Full.begin() + Bitmap + 4)), "00100000");
    EXPECT_TRUE(
        std::equal(Ext.Groups[0].InodeBitmap.begin(), Ext.Groups[0].InodeBitmap.end(), Full.begin() + Bitmap + 4));
    TExtXInfo ReadExt;
    ASSERT_TRUE(DecodeRecord(Full, ReadExt));
    ASSERT_EQ(ReadExt.Groups.size(), 1u);
    EXPECT_EQ(ReadExt.Groups[0].InodeBitmap, Ext.Groups[0].InodeBitmap);

    // An LVM thin volume with two mappings; the path and the two flags are not stored.
    TLVMInfo Lvm;
    Lvm.Name = "vg0/thin";
    // The segment nests a stripe, a RAID layout with one member and a thin mapping. Different
    // drive numbers (5, 6 and 8) are used so that a value read into the wrong one of them would be
    // seen.
    Lvm.ID = "abc-def";
    Lvm.Path = "/dev/vg0/thin";
    Lvm.IsVMOnLVM = true;
    TLVMSegment Segment;
    Segment.Offset = 1;
    Segment.Size = 2;
    Segment.Stripe = {5, 2048};
    Segment.Raid.RaidType = rt1;
    Segment.Raid.Disks.push_back({false, 6, 0, 0});
    Segment.Thin.DriveNumber = 8;
    // The second mapping has -1 as its first sector, a signed value that must come back as it is
    // and not as a huge positive number.
    Segment.Thin.Items = {{0, 4096, 128}, {128, -1, 64}};
    Lvm.Segments.push_back(Segment);
    TLVMInfo ReadLvm;
    ASSERT_TRUE(DecodeRecord(EncodeRecord(Lvm), ReadLvm));
    ASSERT_EQ(ReadLvm.Segments.size(), 1u);
    const auto& Items = ReadLvm.Segments[0].Thin.Items;
    ASSERT_EQ(Items.size(), 2u);
    EXPECT_EQ(Items[0].OffsetSector, 0);
    EXPECT_EQ(Items[0].FirstSector, 4096);
    EXPECT_EQ(Items[0].SectorCount, 128);
    EXPECT_EQ(Items[1].OffsetSector, 128);
    EXPECT_EQ(Items[1].FirstSector, -1);
    EXPECT_EQ(Items[1].SectorCount, 64);
    EXPECT_EQ(ReadLvm.Segments[0].Stripe.DriveNumber, 5);
    EXPECT_EQ(ReadLvm.Segments[0].Raid.Disks.at(0).DriveNumber, 6);
    EXPECT_EQ(ReadLvm.Name, "vg0/thin");
    EXPECT_EQ(ReadLvm.Path, "");
    EXPECT_FALSE(ReadLvm.IsVMOnLVM);

    // A ZFS data set whose block pointer carried embedded data: read back without it.
    TZFSInfo Zfs;
    // The pool has a device with two children, where just the second has a path. Reading it back
    // at index 1 shows that nesting and order are kept.
    Zfs.Pool.Name = "tank";
    Zfs.Pool.Vdevs.resize(1);
    Zfs.Pool.Vdevs[0].DriveNumber = 2;
    Zfs.Pool.Vdevs[0].aType = zvRaidz2;
    Zfs.Pool.Vdevs[0].Children.resize(2);
    Zfs.Pool.Vdevs[0].Children[1].Path = "/dev/sdb1";
    TZFSDataSet Set;
    Set.Name = "tank/home";
    TZFSDirectBlkPtr Pointer;
    Pointer.ItemNumber = 3;
    Pointer.BlkPtr.DVA[2].Offset = 0x7777;
    Pointer.BlkPtr.DVA[1].Gang = true;
    Pointer.BlkPtr.IsEmbeded = true;
    // The embedded bytes are dropped on storing, but the flag saying that there were some is kept,
    // so a reader of a loaded record finds the flag set and the data empty.
    Pointer.BlkPtr.EmbededData = {1, 2, 3, 4};
    Pointer.BlkPtr.LSize = 512;
    Pointer.BlkPtr.ByteOrder = boLittleEndian;
    Pointer.BlkPtr.Fill = 9;
    Set.BlkPtrs.push_back(Pointer);
    Zfs.DataSets.push_back(Set);
    TZFSInfo ReadZfs;
    ASSERT_TRUE(DecodeRecord(EncodeRecord(Zfs), ReadZfs));
    ASSERT_EQ(ReadZfs.DataSets.size(), 1u);
    ASSERT_EQ(ReadZfs.DataSets[0].BlkPtrs.size(), 1u);
    const TZFSBlkPtr& ReadPointer = ReadZfs.DataSets[0].BlkPtrs[0].BlkPtr;
    EXPECT_TRUE(ReadPointer.EmbededData.empty());
    EXPECT_TRUE(ReadPointer.IsEmbeded);
    EXPECT_EQ(ReadPointer.DVA[2].Offset, 0x7777);
    EXPECT_TRUE(ReadPointer.DVA[1].Gang);
    EXPECT_EQ(ReadPointer.LSize, 512);
    EXPECT_EQ(ReadPointer.Fill, 9);
    EXPECT_EQ(ReadZfs.DataSets[0].BlkPtrs[0].ItemNumber, 3);
    EXPECT_EQ(ReadZfs.Pool.Vdevs.at(0).Children.at(1).Path, "/dev/sdb1");
    EXPECT_EQ(ReadZfs.Pool.Vdevs.at(0).aType, zvRaidz2);
    // The source is stripped of the one part that is not stored. After that both records must
    // encode alike, which covers the fields that were not compared one by one.
    Zfs.DataSets[0].BlkPtrs[0].BlkPtr.EmbededData.clear();
    EXPECT_EQ(ToHex(EncodeRecord(ReadZfs)), ToHex(EncodeRecord(Zfs)));
}

// A drive record with something in every embedded record reads back as it was written, except the
// fields that are not stored; and no shorter piece of it reads as a record.
TEST(AnalysisStateEncodingTest, FilledDriveRecord)
{
    // The lists get at least one item wherever the record has to prove their item layout, since an
    // empty list is just a count and says nothing about the fields inside.
    TDriveInfo Drive;
    Drive.VolumeName = "Data";
    Drive.Caption = "Data (Disk 2)";
    Drive.Drive = "/images/disk.img";
    Drive.DriveLetter = "E";
    Drive.Serial = "WD-123";
    Drive.DriveTypes = {dtPhysical, dtMounted, dtHidden};
    Drive.PartitionType = {ptPrimary, ptAppleRaid};
    Drive.ReceivedType = rtAutodetected;
    Drive.FileSystem = fsHikvisionFS;
    Drive.DriveIcon = 17;
    Drive.WSSInfo.Segments.push_back({10, 20, {}});
    Drive.WSSInfo.Segments[0].Raid.Disks.push_back({false, 3, 4, 5});
    Drive.LVMInfo.Name = "vg";
    Drive.LVMInfo.Segments.resize(2);
    Drive.VMInfo.Snapshots.resize(2);
    // Snapshot 1 names snapshot 0 as its parent. Parents have to form chains that end, as a loop
    // makes the record unreadable (see the ImpossibleValues test).
    Drive.VMInfo.Snapshots[1].ParentSnapshot = 0;
    Drive.VMInfo.Snapshots[1].Files.push_back({"/vm/disk-000001.vmdk", 1, 2, {{3, 4, 5}}});
    Drive.RaidInfo.Name = "array";
    Drive.RaidInfo.Disks.push_back({false, 1, 0, 100});
    // The last value fills 28 bits, and the waiting sector below lies beyond 32 bits, so the item
    // widths of the two lists are checked as well.
    Drive.FATInfo.FATTable = {1, 2, 0x0FFFFFFF};
    Drive.FATInfo.WaitingSectors = {int64_t(1) << 40};
    Drive.exFATInfo.ClusterCount = 99;
    Drive.exFATInfo.WaitingSectors = {5};
    Drive.NTFSInfo.MFTStructure.push_back({123, 456});
    Drive.NTFSInfo.PartRecMFTStructure.push_back({7, 8});
    Drive.NTFSInfo.MFTUsage = {1, 0, 1};
    // These entries, like the log entries, the encryption flag, the UFS path and the parent index,
    // are filled to show that they do not come back from the file.
    Drive.NTFSInfo.UnknownFirstClusterFiles.resize(3);
    Drive.NTFSInfo.LogMFTs.push_back({1, 2});
    Drive.ReFSInfo.Checkpoint.Pointers[12] = 42;
    Drive.ReFSInfo.ContainerTable.Values.push_back({1, 2});
    Drive.ReFSInfo.ObjectIDTable.push_back({true, 3, 4});
    Drive.ReFSInfo.ObjectIDTableDeleted.push_back({false, 5, 6});
    Drive.APFSInfo.Volumes.resize(1);
    Drive.APFSInfo.Volumes[0].VolumeName = "Macintosh HD";
    Drive.APFSInfo.Volumes[0].Encrypted = true;
    Drive.APFSInfo.Volumes[0].IDs.push_back({1, 2});
    Drive.APFSInfo.UUID[15] = 0xAB;
    Drive.HFSInfo.CreateDate = EncodeDateTime(2010, 5, 6, 7, 8, 9);
    Drive.HFSInfo.SystemFiles.Catalog.push_back({1, 2});
    Drive.HFSInfo.SystemFiles.Attributes.push_back({3, 4});
    Drive.ExtXInfo.LastMountPath = "/mnt/data";
    Drive.ExtXInfo.Journal.JBD2_FEATURE_INCOMPAT_CSUM_V3 = true;
    Drive.ExtXInfo.Groups.resize(2);
    Drive.ExtXInfo.Groups[1].DataBitmap = {0xFF};
    Drive.XFSInfo.MetaUUID[0] = 0x11;
    Drive.XFSInfo.FlagInodeTypeInDir = true;
    Drive.BtrfsInfo.Chunks.resize(1);
    Drive.BtrfsInfo.Chunks[0].Items.resize(2);
    Drive.BtrfsInfo.Chunks[0].RaidType = rt10;
    Drive.BtrfsInfo.IDs.push_back({1, 2, 3});
    Drive.ReiserFSInfo.Version = 2;
    Drive.ZFSInfo.Pool.Vdevs.resize(1);
    Drive.ZFSInfo.DataSets.resize(1);
    Drive.UFSInfo.ByteOrder = boLittleEndian;
    Drive.UFSInfo.Path = "/dev/ada0p2";
    Drive.UFSInfo.BlocksPerGroup = 8;
    Drive.VMFSInfo.Extents.resize(1);
    Drive.VMFSInfo.Extents[0].Name = "datastore1";
    Drive.VMFSInfo.Extents[0].Inodes.resize(1);
    Drive.VMFSInfo.Extents[0].Inodes[0].Blocks = {1, 2};
    Drive.VMFSInfo.Extents[0].Inodes[0].Data = {9};
    Drive.VMFSInfo.Extents[0].pb2File.Header.AreaCount = 4;
    Drive.VMFSInfo.Extents[0].IDs.push_back({5, 6});
    Drive.HikvisionInfo.HikBtree2Size = 33;
    Drive.FirstSector = 2048;
    Drive.BytesPerSector = 4096;
    Drive.SectorsCount = int64_t(1) << 33;
    Drive.aFreeSize = 12345;
    Drive.Analysed = aiFull;
    Drive.FullAnalysed = aiPartial;
    Drive.DiskGeometry.Cylinders = 1000;
    Drive.DefaultSystem = fsNTFS;
    Drive.DefaultRaidInfo.Disks.push_back({false, 2, 3, 4});
    Drive.DefaultFirstSector = 2048;
    Drive.DefaultBytesPerSector = 4096;
    Drive.DefaultSectorsCount = 99;
    Drive.DefaultSectorsPerCluster = 8;
    Drive.ParentClusters[cRootCluster] = {1, 2};
    Drive.FileFirstClusters = {cRootCluster, 77};
    Drive.Volumes = {4, 5};
    Drive.SubDrives = {6};
    Drive.CanBeAnalysed = false;
    Drive.IsSubDrive = true;

    const TBytes Bytes = EncodeDriveRecord(Drive, 11);
    TDriveInfo Read;
    int32_t Number = -1;
    ASSERT_TRUE(DecodeDriveRecord(Bytes, Read, Number));
    EXPECT_EQ(Number, 11);
    // Equal bytes after a second encoding cover all stored fields. The single comparisons below
    // guard against an error that both directions share, such as a field left out of both.
    EXPECT_EQ(ToHex(EncodeDriveRecord(Read, 11)), ToHex(Bytes));
    EXPECT_EQ(Read.Caption, "Data (Disk 2)");
    EXPECT_EQ(Read.DriveTypes, Drive.DriveTypes);
    EXPECT_EQ(Read.SectorsCount, int64_t(1) << 33);
    EXPECT_EQ(Read.VMInfo.Snapshots.at(1).Files.at(0).Path, "/vm/disk-000001.vmdk");
    EXPECT_EQ(Read.FATInfo.FATTable, Drive.FATInfo.FATTable);
    EXPECT_EQ(Read.HFSInfo.CreateDate, Drive.HFSInfo.CreateDate);
    EXPECT_EQ(Read.SubDrives, std::vector<int32_t>{6});
    EXPECT_TRUE(Read.IsSubDrive);
    EXPECT_FALSE(Read.CanBeAnalysed);
    // What is not stored comes back reset.
    EXPECT_TRUE(Read.ParentClusters.empty());
    EXPECT_TRUE(Read.NTFSInfo.UnknownFirstClusterFiles.empty());
    EXPECT_TRUE(Read.NTFSInfo.LogMFTs.empty());
    EXPECT_FALSE(Read.APFSInfo.Volumes.at(0).Encrypted);
    EXPECT_EQ(Read.UFSInfo.Path, "");

    // Cut anywhere, the record does not read.
    for (size_t Length = 0; Length < Bytes.size(); ++Length) {
        // A new record is used for each length, so nothing decoded from a longer piece can help a
        // shorter one. The failure is reported by hand to keep thousands of passing lengths quiet
        // and name the one that was read.
        TDriveInfo Cut;
        if (DecodeDriveRecord(TBytes(Bytes.begin(), Bytes.begin() + Length), Cut, Number))
            ADD_FAILURE() << "a record of " << Length << " of " << Bytes.size() << " bytes was read";
    }
}

// Values that no writer makes: the record does not read, and no count makes a large allocation.
TEST(AnalysisStateEncodingTest, ImpossibleValues)
{
    // The cleared record has empty texts, which makes its first offsets fixed: the texts end at
    // 12, the two sets at 16, the two single bytes at 18 and the icon at 22.
    TDriveInfo Drive;
    const TBytes Bytes = EncodeDriveRecord(Drive, 0);
    // Offsets in the reset record: number 4, texts 2+2+1+1+2, kinds 2, partition types 2,
    // received 1, file system 1, icon 4, the Storage Spaces segments' count.
    struct TCase
    {
        const char* Name;
        size_t Offset;
        TBytes Value;
    };
    // The sets are tested with a single bit above their last value: 00 40 is bit 14 of the kinds
    // and 00 02 is bit 9 of the partition types. The count FF FF FF 7F is the largest signed
    // 4-byte number and must be refused by comparing it with the bytes left, before memory is
    // reserved.
    const TCase Cases[] = {
        {"a kind beyond the last", 12, FromHex("0040")},
        {"a partition type beyond the last", 14, FromHex("0002")},
        {"a received type beyond the last", 16, FromHex("06")},
        {"a file system beyond the last", 17, FromHex("14")},
        {"a count of two thousand million segments", 22, FromHex("FFFFFF7F")},
        {"a negative count", 22, FromHex("FFFFFFFF")},
        {"a caption longer than the record", 6, FromHex("FFFF")},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Damaged = Bytes;
        // The damage overwrites bytes in place and leaves the length as it was, so the refusal
        // comes from the value and not from a record that is too short.
        std::copy(Case.Value.begin(), Case.Value.end(), Damaged.begin() + static_cast<std::ptrdiff_t>(Case.Offset));
        TDriveInfo Read;
        int32_t Number = 0;
        EXPECT_FALSE(DecodeDriveRecord(Damaged, Read, Number));
    }
    // A sector size that no drive has.
    Drive.BytesPerSector = 3;
    TDriveInfo Read;
    int32_t Number = 0;
    // The encoder writes the value without complaint; it is the decoder that checks ranges. The
    // same split is used below to make a looping snapshot chain without patching bytes.
    EXPECT_FALSE(DecodeDriveRecord(EncodeDriveRecord(Drive, 0), Read, Number));
    // A chain of snapshots that loops.
    Drive.BytesPerSector = 512;
    Drive.VMInfo.Snapshots.resize(2);
    // Snapshot 0 points to 1 and 1 points to 0, so a walk towards the base would not end. Both
    // indexes lie within the list, which means a plain range check is not enough to refuse this.
    Drive.VMInfo.Snapshots[0].ParentSnapshot = 1;
    Drive.VMInfo.Snapshots[1].ParentSnapshot = 0;
    EXPECT_FALSE(DecodeDriveRecord(EncodeDriveRecord(Drive, 0), Read, Number));
    // Turning one end of the loop into -1, a snapshot without a parent, makes the same record
    // readable. That shows it was the loop that was refused and not something else in the record.
    Drive.VMInfo.Snapshots[0].ParentSnapshot = -1;
    EXPECT_TRUE(DecodeDriveRecord(EncodeDriveRecord(Drive, 0), Read, Number));
}

// ---------------------------------------------------------------------------------------------
// Saving and loading
// ---------------------------------------------------------------------------------------------

class SaveAnalysisInfoTest : public TEngineTest
{
protected:
    // The engine is set up first, as the texts and hooks are installed into it. The temporary
    // folder is checked last, because all the paths in these tests hang under it.
    void SetUp() override
    {
        TEngineTest::SetUp();
        UseEnglishTexts();
        InstallHooks();
        ASSERT_FALSE(Folder.Path().empty());
    }
    void TearDown() override
    {
        // The reader's open state is closed while the engine still exists; TEngineTest::TearDown
        // comes after it. RestartEngine keeps the same order.
        General->CloseReadSectorInfo();
        TEngineTest::TearDown();
    }

    // The message box and the progress dialog as the tests see them; a clock that lets every
    // pump through, and the cancel button pressed at pump number CancelAtPump.
    void InstallHooks()
    {
        // The message box answers 1 at once, so no test waits for a user. What would have been
        // shown is collected for the tests to compare.
        OnShowMessage = [this](const std::string& AText, int32_t AType, int32_t AButtons, int32_t) {
            Messages.push_back({AText, AType, AButtons});
            return 1;
        };
        TProgressHooks Hooks;
        // The dialog runs the job inside this call, so when Show returns the job is over and its
        // last information line can be fetched. The cancel callback is kept for the duration of
        // the run and cleared afterwards, so that the pump hook cannot cancel a job that has
        // ended.
        Hooks.Show = [this](const std::string& AHeader, TProgressRunCode ARun, TProgressCancel ACancel,
                            TProgressGetInfo AGetInfo) {
            Headers.push_back(AHeader);
            Cancel = ACancel;
            ARun();
            if (AGetInfo)
                LastInfo = AGetInfo();
            Cancel = nullptr;
            return true;
        };
        Hooks.Set = [this](double AValue) { Progress.push_back(AValue); };
        SetProgressHooks(Hooks);
        // Each look at the clock moves it on by 1000, so a pump that is limited by elapsed time is
        // due at every request. The pump numbers in the cancel tests can then be counted without
        // depending on the speed of the machine.
        SetPumpClock([this] { return Clock += 1000; });
        SetProcessMessagesHook([this] {
            // The counter runs on across jobs and engine restarts. A test that wants to cancel at
            // a certain pump must set Pumps back to 0 before the job, or the number may already
            // have gone by.
            ++Pumps;
            if (CancelAtPump > 0 && Pumps == CancelAtPump && Cancel)
                Cancel();
        });
    }

    // Starts the engine again, as a new run of the program would.
    void RestartEngine()
    {
        // The temporary folder and the images in it stay, while the engine's drive and file lists
        // are made anew. Captions, numbers or references needed afterwards must be copied before
        // this call; OnLoaded has to be set after it.
        General->CloseReadSectorInfo();
        TEngineTest::TearDown();
        TEngineTest::SetUp();
        UseEnglishTexts();
        InstallHooks();
        Messages.clear();
        Headers.clear();
        Progress.clear();
    }

    // An image of equal bytes, its length given in sectors of 512 bytes. It holds no file system,
    // so what a drive has found comes from the test itself.
    fs::path MakeImage(const std::string& AName, int32_t ASectors, uint8_t AFill)
    {
        const fs::path Path = Folder.Path() / AName;
        WriteAll(Path, TBytes(static_cast<size_t>(ASectors) * 512, AFill));
        return Path;
    }

    // Uses EXPECT since ASSERT cannot be used in a function that returns a value. A failed mount
    // is therefore recorded and the negative number goes back to the caller.
    int32_t Mount(const fs::path& APath)
    {
        const int32_t Number = Drives->Mount(APath.string(), false);
        EXPECT_GE(Number, 0) << APath;
        return Number;
    }

    // Marks a drive as analysed without adding files. A save writes the records of analysed
    // drives, so this is enough to get one into the file.
    void SetAnalysed(int32_t ADrive)
    {
        TEngineWriteLock Lock;
        Drives->List[static_cast<size_t>(ADrive)].Analysed = aiFull;
    }

    // A physical disk of the machine as the enumeration lists it.
    int32_t AddDisk(const std::string& ASerial, const std::string& AKey)
    {
        // The default geometry repeats the current one, as for a disk whose size was not changed
        // by hand. Tests make "another disk" under the same key by changing the serial, and "the
        // same disk elsewhere" by keeping the serial and changing the key.
        TDriveInfo Drive;
        Drives->ClearInfo(Drive);
        Drive.Caption = "Disk " + AKey + " (" + ASerial + ")";
        Drive.Drive = AKey;
        Drive.Serial = ASerial;
        Drive.DriveTypes = {dtPhysical};
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = 1 << 20;
        Drive.DefaultBytesPerSector = 512;
        Drive.DefaultSectorsCount = 1 << 20;
        return Drives->Add(Drive, false);
    }

    std::string LastMessage() const { return Messages.empty() ? std::string("(none)") : Messages.back().Text; }

    // Looks up an entry of the job's language table, so the expected messages follow the texts in
    // use and are not written out here.
    std::string Text(int32_t AEntry) const { return Lang::s_SaveAnalysisInfo[AEntry]; }

    TTempDir Folder;
    std::vector<TMessage> Messages;
    std::vector<std::string> Headers;
    std::vector<double> Progress;
    std::string LastInfo;
    TProgressCancel Cancel;
    int64_t Clock = 0;
    int32_t Pumps = 0;
    int32_t CancelAtPump = 0;
};

TEST_F(SaveAnalysisInfoTest, SaveWithoutAnalysedDrives)
{
    // The disk is listed but not analysed, so the drives block must come out empty. The save still
    // counts as successful and writes a complete file; the user gets a warning in place of the
    // confirmation.
    AddDisk("S1", "0");
    const fs::path File = Folder.Path() / "empty.dai";
    EXPECT_TRUE(SaveAnalysisInfo->Save(File.string(), false));
    // The frame takes 51 bytes: a header of 32 (signature 7, version 1, thumbnails flag 1,
    // reserved 23), two blocks of marker and count with 8 each, and the end marker of 3.
    const std::string Expected = "FAFBFC00FDFEFF 07 00 0000000000000000000000000000000000000000000000"
                                 "FBFC00FD 00000000"
                                 "FBFC00FD 00000000"
                                 "FAFBFC";
    EXPECT_EQ(ToHex(ReadAll(File)), ToHex(FromHex(Expected)));
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Text, Text(7));
    EXPECT_EQ(Messages[0].DialogType, cDialogWarning);
    EXPECT_EQ(Messages[0].Buttons, cButtonsOK);
    EXPECT_EQ(Headers, std::vector<std::string>{Text(4)});
    // Only the new file is in the folder.
    EXPECT_EQ(FolderEntries(Folder.Path()), std::vector<std::string>{"empty.dai"});
}

TEST_F(SaveAnalysisInfoTest, SavedFileHoldsTheAnalysedDrivesAndEveryFile)
{
    // One disk is analysed and holds three files, the other is not and holds one. The file must
    // therefore state 1 drive and 4 files.
    const int32_t Disk = AddDisk("S1", "0");
    const int32_t Other = AddDisk("S2", "1");
    AddSomeFiles(Disk, "a");
    // Files of a drive that is not analysed go into the file too.
    TFileInfo Loose = MakeFile(Other, "loose", 5, false);
    ASSERT_GE(Files->Add(Loose, cRootCluster, true), 0);
    const fs::path File = Folder.Path() / "state.dai";
    EXPECT_TRUE(SaveAnalysisInfo->Save(File.string(), true));
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Text, Text(6) + cCRLF + cCRLF + Drives->List[0].Caption);
    EXPECT_EQ(Messages[0].DialogType, cDialogConfirmation);
    EXPECT_EQ(LastInfo, FormatText(Text(12), {FormatNumber(4)}));

    // The thumbnails flag behind the version is 01 as the save was asked for pictures. Padding
    // with zeros to 32 gives the reserved bytes.
    TBytes Expected = FromHex("FAFBFC00FDFEFF 07 01");
    Expected.resize(32, 0);
    Expected = Concat(
        {Expected, FromHex("FBFC00FD 01000000"), EncodeDriveRecord(Drives->List[0], 0), FromHex("FBFC00FD 04000000")});
    // The files follow in the order of the found-file list, and the record of the drive that was
    // not saved is encoded like the others, with its drive number still in it.
    for (const TFile& Entry : Files->List)
        Expected = Concat({Expected, EncodeFileRecord(Entry, true)});
    Expected = Concat({Expected, FromHex("FAFBFC")});
    EXPECT_EQ(ToHex(ReadAll(File)), ToHex(Expected));
    // The progress reaches each file record in turn.
    ASSERT_EQ(Progress.size(), 4u);
    EXPECT_EQ(Progress[0], 0);
    EXPECT_EQ(Progress[3], 0.75);
}

TEST_F(SaveAnalysisInfoTest, SaveAndLoadMergesUnderNewNumbers)
{
    const fs::path ImageA = MakeImage("a.img", 64, 0x11);
    const fs::path ImageB = MakeImage("b.img", 64, 0x22);
    // The first run lists the disk, image a, image b and the partition found in a, in this order.
    // The second run lists another disk, then b, then a, so the stored numbers cannot be used as
    // they are.
    const int32_t Disk = AddDisk("S1", "0");
    const int32_t A = Mount(ImageA);
    const int32_t B = Mount(ImageB);
    const int32_t Sub = Drives->AddSubdrive(A, 3);
    ASSERT_GE(Sub, 0);
    AddSomeFiles(Disk, "disk");
    AddSomeFiles(A, "a");
    AddSomeFiles(Sub, "sub");
    AddSomeFiles(B, "b");
    // A signature-search file names the drive it was carved from.
    TFileInfo Carved = MakeFile(Sub, "carved.jpg", 500, false);
    Carved.InnerDriveNumber = A;
    ASSERT_GE(Files->Add(Carved, cRootCluster, true), 0);
    TFileInfo Orphan = MakeFile(Sub, "orphan.jpg", 501, false);
    Orphan.InnerDriveNumber = 40;
    ASSERT_GE(Files->Add(Orphan, cRootCluster, true), 0);
    const fs::path File = Folder.Path() / "state.dai";
    ASSERT_TRUE(SaveAnalysisInfo->Save(File.string(), true));
    // The captions are copied now because the restart empties the drive list, and the message
    // after the load is expected to name the drives by them.
    const std::string CaptionA = Drives->List[static_cast<size_t>(A)].Caption;
    const std::string CaptionSub = Drives->List[static_cast<size_t>(Sub)].Caption;
    const std::string CaptionB = Drives->List[static_cast<size_t>(B)].Caption;

    // The next run lists another disk first and image b before image a; the disk of the file is
    // not there.
    RestartEngine();
    AddDisk("S9", "0");
    const int32_t NewB = Mount(ImageB);
    const int32_t NewA = Mount(ImageA);
    // A file already found on image a in the new run. It must be gone after the load, since the
    // loaded analysis replaces that of the drive and is not added to it.
    TFileInfo Stale = MakeFile(NewA, "stale", 7, false);
    ASSERT_GE(Files->Add(Stale, cRootCluster, true), 0);
    std::vector<int32_t> Loaded;
    SaveAnalysisInfo->OnLoaded = [&](const std::vector<int32_t>& ANumbers) { Loaded = ANumbers; };
    EXPECT_TRUE(SaveAnalysisInfo->Load(File.string(), false));
    EXPECT_EQ(Headers, std::vector<std::string>{Text(5)});

    // Image a replaced the drive of the list, its found partition was added after the list's
    // drives, image b replaced its drive; the disk that is gone took its files with it.
    ASSERT_EQ(Drives->Count(), 4);
    const int32_t NewSub = 3;
    // The callback lists the drives in the order of the file, a before b, although b has the lower
    // number in the list now. The captions in the message follow the same order.
    EXPECT_EQ(Loaded, (std::vector<int32_t>{NewA, NewB, NewSub}));
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Text,
              Text(8) + cCRLF + Text(9) + cCRLF + cCRLF + CaptionA + cCRLF + CaptionB + cCRLF + CaptionSub);
    EXPECT_EQ(Messages[0].DialogType, cDialogConfirmation);
    const TDriveInfo& DriveA = Drives->List[static_cast<size_t>(NewA)];
    EXPECT_EQ(DriveA.SubDrives, std::vector<int32_t>{NewSub});
    EXPECT_EQ(DriveA.Drive, fs::canonical(ImageA).string());
    EXPECT_EQ(DriveA.Analysed, aiFull);
    // The found partition was not mounted in the new run, so it is added with its link to the
    // parent in both directions: the parent lists it under its new number, and it is marked as a
    // sub-drive.
    EXPECT_TRUE(Drives->List[static_cast<size_t>(NewSub)].IsSubDrive);
    EXPECT_EQ(Drives->List[static_cast<size_t>(NewSub)].Drive, DriveA.Drive);

    std::map<int32_t, std::vector<std::string>> Names;
    for (const TFile& Entry : Files->List)
        Names[Entry.FileInfo.aDriveNumber].push_back(Entry.FileInfo.strName);
    // Reading Names[0] also covers the disk that now has number 0: files of the missing disk must
    // not land on it just because it was stored with that number.
    EXPECT_EQ(Names[0], std::vector<std::string>{});
    EXPECT_EQ(Names[NewA], (std::vector<std::string>{"a docs", "a gone.txt", "a photo.jpg"}));
    EXPECT_EQ(Names[NewB], (std::vector<std::string>{"b docs", "b gone.txt", "b photo.jpg"}));
    EXPECT_EQ(Names[NewSub],
              (std::vector<std::string>{"sub docs", "sub gone.txt", "sub photo.jpg", "carved.jpg", "orphan.jpg"}));
    for (const TFile& Entry : Files->List) {
        SCOPED_TRACE(Entry.FileInfo.strName);
        if (Entry.FileInfo.strName == "carved.jpg")
            EXPECT_EQ(Entry.FileInfo.InnerDriveNumber, NewA);
        else
            EXPECT_EQ(Entry.FileInfo.InnerDriveNumber, -1);
        if (Entry.FileInfo.strName == "a photo.jpg") {
            ASSERT_NE(Entry.FileInfo.Thumbnail.Image, nullptr);
            // The picture was made in the first run, so the seed comes from the number image a had
            // then and not from NewA.
            EXPECT_EQ(Entry.FileInfo.Thumbnail.Image->Pixels, MakeBitmap(5, 3, static_cast<uint8_t>(A + 1))->Pixels);
            EXPECT_EQ(Entry.FileInfo.Thumbnail.Text, "5 x 3");
        }
        if (Entry.FileInfo.strName == "a gone.txt") {
            EXPECT_EQ(Entry.FileInfo.FirstClusters, (std::vector<int64_t>{41, 99, 12345678901}));
            EXPECT_EQ(Entry.ParentCluster, 40);
            EXPECT_TRUE(Entry.FileInfo.blnDeleted);
            EXPECT_EQ(Entry.FileInfo.TimeStamp.dtAccessed, EncodeDateTime(1999, 12, 31, 23, 59, 59, 999));
        }
    }
    // The drive index of found files is built again.
    EXPECT_EQ(DriveA.ParentClusters.at(40).size(), 2u);
}

TEST_F(SaveAnalysisInfoTest, ReplacedDriveKeepsWhereItIsNow)
{
    // A RAID of two disks, analysed; in the next run its members are other disks.
    const int32_t Disk0 = AddDisk("S1", "0");
    const int32_t Disk1 = AddDisk("S2", "1");
    TRaidInfo Layout;
    // The layout is cleared by the engine's own routine first, and then just the level and the
    // members are set.
    Raid->ClearInfo(Layout);
    Layout.RaidType = rt1;
    Layout.Disks = {{false, Disk0, 0, 0}, {false, Disk1, 0, 0}};
    const int32_t Array = Drives->CreateRaidPhysical(Layout, false);
    ASSERT_GE(Array, 0);
    {
        TEngineWriteLock Lock;
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(Array)];
        // Two groups of fields are prepared: the LVM name and the drive letter say where the drive
        // is now, the file system and its block size are results of the analysis. After the load
        // the first must come from the running program and the second from the file.
        Drive.LVMInfo.Name = "saved";
        Drive.DriveLetter = "R";
        Drive.FileSystem = fsExt4;
        Drive.ExtXInfo.BlockSize = 4096;
    }
    AddSomeFiles(Array, "raid");
    // The drive's own root entry, as the folder tree makes it, is not loaded again.
    TFileInfo Root = MakeFile(Array, "root", cRootCluster, true);
    ASSERT_GE(Files->Add(Root, cPseudoEntryParent, false), 0);
    const fs::path File = Folder.Path() / "state.dai";
    ASSERT_TRUE(SaveAnalysisInfo->Save(File.string(), false));

    RestartEngine();
    // The disks return in another order: S7 is new, S2 comes next and S1 last. The array's members
    // are thus numbered differently in the two runs, while their roles stay the same.
    AddDisk("S7", "0");
    const int32_t New1 = AddDisk("S2", "1");
    const int32_t New0 = AddDisk("S1", "2");
    Layout.Disks = {{false, New0, 0, 0}, {false, New1, 0, 0}};
    const int32_t NewArray = Drives->CreateRaidPhysical(Layout, false);
    ASSERT_GE(NewArray, 0);
    {
        TEngineWriteLock Lock;
        Drives->List[static_cast<size_t>(NewArray)].LVMInfo.Name = "present";
        Drives->List[static_cast<size_t>(NewArray)].DriveLetter = "Q";
    }
    TFileInfo Stale = MakeFile(NewArray, "stale", 9, false);
    ASSERT_GE(Files->Add(Stale, cRootCluster, true), 0);
    EXPECT_TRUE(SaveAnalysisInfo->Load(File.string(), false)) << LastMessage();
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(NewArray)];
    EXPECT_EQ(Drive.FileSystem, fsExt4);
    EXPECT_EQ(Drive.ExtXInfo.BlockSize, 4096);
    EXPECT_EQ(Drive.Analysed, aiFull);
    // The name and letter set in this run survive, whereas the file system and block size above
    // were taken from the file.
    EXPECT_EQ(Drive.LVMInfo.Name, "present");
    EXPECT_EQ(Drive.DriveLetter, "Q");
    ASSERT_EQ(Drive.RaidInfo.Disks.size(), 2u);
    EXPECT_EQ(Drive.RaidInfo.Disks[0].DriveNumber, New0);
    EXPECT_EQ(Drive.RaidInfo.Disks[1].DriveNumber, New1);
    // The stored default layout names the members by their numbers now.
    ASSERT_EQ(Drive.DefaultRaidInfo.Disks.size(), 2u);
    EXPECT_EQ(Drive.DefaultRaidInfo.Disks[0].DriveNumber, New0);
    EXPECT_EQ(Drive.DefaultRaidInfo.Disks[1].DriveNumber, New1);
    std::vector<std::string> Names;
    for (const TFile& Entry : Files->List)
        Names.push_back(Entry.FileInfo.strName);
    // The stale file went with the replaced analysis, and the root entry is missing as well: it
    // was saved with the other files but belongs to the folder tree, which makes its own.
    EXPECT_EQ(Names, (std::vector<std::string>{"raid docs", "raid gone.txt", "raid photo.jpg"}));
}

// The array is read through its members as they are numbered after the load, whichever way the
// members come back: replaced in the list, added from the file, or named only by a replaced array.
TEST_F(SaveAnalysisInfoTest, LoadedArrayReadsItsRenumberedMembers)
{
    VELMORA_NEED_TOOL("python3");
    // In the first two cases the members' own records are in the file and carry the mapping from
    // old to new numbers. In the third the members are not saved, so the mapping can be gained
    // just by comparing the stored array with the one built again.
    enum TWay
    {
        wReplaced,
        wAdded,
        wThroughTheArray
    };
    struct TCase
    {
        const char* Name;
        TWay Way;
    };
    const TCase Cases[] = {
        {"the members mounted again in another order", wReplaced},
        {"the members added from the file", wAdded},
        {"members not in the file, the array built again", wThroughTheArray},
    };
    TMembers Members;
    ASSERT_EQ(MakeMembers(Folder.Path() / "members", "m", 3, Members), "");
    // Mounted first in the second run, this image shifts the other numbers by one. Without it
    // three members mounted in reverse would leave the middle one with its old number, and members
    // added from the file would keep all of theirs.
    const fs::path Unrelated = MakeImage("unrelated.img", 256, 0x5A);
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        RestartEngine();
        std::vector<int32_t> Numbers;
        for (const fs::path& Member : Members.Files)
            Numbers.push_back(Mount(Member));
        TRaidInfo Layout;
        Raid->ClearInfo(Layout);
        Layout.RaidType = rt0;
        Layout.BlockSize = cChunk;
        for (int32_t Number : Numbers)
            Layout.Disks.push_back({false, Number, 0, Members.MemberBytes});
        const int32_t Array = Drives->CreateRaidPhysical(Layout, false);
        ASSERT_GE(Array, 0);
        const int32_t Volume = Drives->CreateVirtual(Array, 0, Members.Sectors);
        ASSERT_GE(Volume, 0);
        // The virtual drive is read before anything is saved, so a bad fixture or layout is found
        // here and not blamed on the load.
        ASSERT_EQ(FirstWrongLabel(Drives->List[static_cast<size_t>(Volume)], Members.Sectors), -1);
        SetAnalysed(Volume);
        if (Case.Way != wThroughTheArray) {
            for (int32_t Number : Numbers)
                SetAnalysed(Number);
        } else {
            SetAnalysed(Array);
        }
        const fs::path File = Folder.Path() / "raid.dai";
        ASSERT_TRUE(SaveAnalysisInfo->Save(File.string(), false)) << LastMessage();

        RestartEngine();
        Mount(Unrelated);
        std::vector<int32_t> NewNumbers(Numbers.size(), -1);
        if (Case.Way != wAdded) {
            // Counts down to 0 with an unsigned index: the comparison uses the value before the
            // decrement, so the body sees 2, 1, 0 for three members and the loop stops without
            // running below zero.
            for (size_t I = Members.Files.size(); I-- > 0;)
                NewNumbers[I] = Mount(Members.Files[I]);
        }
        if (Case.Way == wThroughTheArray) {
            // The array is built again with the members in their old roles and under their new
            // numbers, so it describes the same array as the stored one.
            for (size_t I = 0; I < Numbers.size(); ++I)
                Layout.Disks[I].DriveNumber = NewNumbers[I];
            ASSERT_GE(Drives->CreateRaidPhysical(Layout, false), 0);
        }
        ASSERT_TRUE(SaveAnalysisInfo->Load(File.string(), false)) << LastMessage();
        int32_t Loaded = -1;
        for (int32_t D = 0; D < Drives->Count(); ++D) {
            const TDriveInfo& Drive = Drives->List[static_cast<size_t>(D)];
            if (Drive.DriveTypes.Contains(dtVirtual))
                Loaded = D;
            for (size_t I = 0; I < Members.Files.size(); ++I) {
                // Members added from the file have numbers the test cannot know beforehand, so
                // they are found by their image path. The virtual drive is left out of this
                // search, as it is looked for on its own above.
                if (Case.Way == wAdded && Drive.Drive == fs::canonical(Members.Files[I]).string() &&
                    !Drive.DriveTypes.Contains(dtVirtual))
                    NewNumbers[I] = D;
            }
        }
        ASSERT_GE(Loaded, 0);
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(Loaded)];
        ASSERT_EQ(Drive.RaidInfo.Disks.size(), Numbers.size());
        for (size_t I = 0; I < Numbers.size(); ++I) {
            // If a number had stayed the same, the next check would pass even without any
            // translation, so this guards the test's own setup.
            EXPECT_NE(NewNumbers[I], Numbers[I]) << "member " << I << " was not renumbered";
            EXPECT_EQ(Drive.RaidInfo.Disks[I].DriveNumber, NewNumbers[I]) << "member " << I;
        }
        // The numbers may look right and still lead to the wrong data; reading the labels through
        // the loaded drive proves that the whole chain down to the member images works.
        EXPECT_EQ(FirstWrongLabel(Drive, Members.Sectors), -1);
    }
}

// A loaded drive that would read itself through its members, or hold itself as a sub-drive,
// keeps no such link.
TEST_F(SaveAnalysisInfoTest, LoadedLinksOfADriveToItselfAreCut)
{
    const fs::path Image = MakeImage("a.img", 64, 0x11);
    const int32_t A = Mount(Image);
    const int32_t Virtual = Drives->CreateVirtual(A, 0, 32);
    ASSERT_GE(Virtual, 0);
    {
        TEngineWriteLock Lock;
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(Virtual)];
        // The drive is given both forbidden links: itself as its first RAID member and itself as
        // its sub-drive. The second member is a valid one, to show that the load cuts the bad link
        // and keeps its neighbour.
        Drive.DriveTypes.Include(dtRaid);
        Drive.RaidInfo.RaidType = rt1;
        Drive.RaidInfo.Disks = {{false, Virtual, 0, 0}, {false, A, 0, 0}};
        Drive.SubDrives = {Virtual};
        Drive.Analysed = aiFull;
        Drives->List[static_cast<size_t>(A)].Analysed = aiFull;
    }
    const fs::path File = Folder.Path() / "loop.dai";
    ASSERT_TRUE(SaveAnalysisInfo->Save(File.string(), false));
    RestartEngine();
    ASSERT_TRUE(SaveAnalysisInfo->Load(File.string(), false)) << LastMessage();
    ASSERT_EQ(Drives->Count(), 2);
    const TDriveInfo& Drive = Drives->List[1];
    ASSERT_EQ(Drive.RaidInfo.Disks.size(), 2u);
    // The cut member stays in its place with the number -1, so the other keeps its position in the
    // array. A sub-drive link has no position to keep and is removed.
    EXPECT_EQ(Drive.RaidInfo.Disks[0].DriveNumber, -1);
    EXPECT_EQ(Drive.RaidInfo.Disks[1].DriveNumber, 0);
    EXPECT_TRUE(Drive.SubDrives.empty());
    TBytes Buffer(512);
    // A mirror with one member left is still readable. Had the link been kept, this read would
    // lead back to the same drive again and again.
    EXPECT_GT(General->ReadSectors(&Drives->List[1], 0, 1, Buffer.data(), true), 0);
}

// Damaged and foreign files: the load fails with the message, and the analysis in the list stays
// exactly as it was.
TEST_F(SaveAnalysisInfoTest, DamagedOrForeignFileChangesNothing)
{
    const fs::path ImageA = MakeImage("a.img", 64, 0x11);
    const int32_t A = Mount(ImageA);
    const int32_t Disk = AddDisk("S1", "0");
    AddSomeFiles(A, "a");
    AddSomeFiles(Disk, "disk");
    const fs::path Good = Folder.Path() / "good.dai";
    ASSERT_TRUE(SaveAnalysisInfo->Save(Good.string(), false));
    const TBytes Bytes = ReadAll(Good);
    // The first drive record starts at byte 40: 32 bytes of header, 4 of marker and 4 of count.
    // The later offsets are found by encoding the same records again, so they follow when the
    // record layout changes.
    const size_t DrivesStart = 40;
    const size_t FirstDrive = EncodeDriveRecord(Drives->List[0], 0).size();
    const size_t FilesBlock = DrivesStart + FirstDrive + EncodeDriveRecord(Drives->List[1], 1).size();
    const size_t FirstFile = FilesBlock + 8;
    const TDriveInfo& Second = Drives->List[1];
    // Within the second record the kinds stand behind the 4-byte number and the five texts, whose
    // lengths depend on the caption and so have to be measured.
    const size_t SecondKinds = DrivesStart + FirstDrive + 4 + EncodeText(Second.VolumeName, 2).size() +
                               EncodeText(Second.Caption, 2).size() + EncodeText(Second.Drive, 1).size() +
                               EncodeText(Second.DriveLetter, 1).size() + EncodeText(Second.Serial, 2).size();

    // The next run has the same drives with an analysis of their own, which a load would replace.
    RestartEngine();
    Mount(ImageA);
    AddDisk("S1", "0");
    // The files in the list differ by name from those in the file, so even a partly merged load
    // would change the text of DescribeState.
    AddSomeFiles(0, "current a");
    AddSomeFiles(1, "current disk");
    const std::string Before = DescribeState();

    auto Patched = [&](size_t AOffset, const std::string& AHex) {
        TBytes Result = Bytes;
        const TBytes Value = FromHex(AHex);
        std::copy(Value.begin(), Value.end(), Result.begin() + static_cast<std::ptrdiff_t>(AOffset));
        return Result;
    };
    auto Cut = [&](size_t ALength) {
        return TBytes(Bytes.begin(), Bytes.begin() + static_cast<std::ptrdiff_t>(ALength));
    };
    struct TCase
    {
        std::string Name;
        TBytes File;
        bool WithThumbnailsOnly;
        bool Foreign;
    };
    // Foreign marks files that are whole but cannot be used: another version, or no thumbnails
    // where they are asked for. Those get a second line in the message, damaged ones just the
    // first. The cuts and patches go from the header to the end marker, so a load that merged
    // before reading to the end would be caught by the late cases.
    const TCase Cases[] = {
        {"an empty file", {}, false, false},
        {"the header cut short", Cut(20), false, false},
        {"a wrong signature", Patched(3, "01"), false, false},
        {"version 6", Patched(7, "06"), false, true},
        {"version 8", Patched(7, "08"), false, true},
        {"no thumbnails where they are needed", Bytes, true, true},
        {"a wrong marker of the drives block", Patched(32, "FBFC00FE"), false, false},
        {"two thousand million drive records", Patched(36, "FFFFFF7F"), false, false},
        {"a negative count of drive records", Patched(36, "FFFFFFFF"), false, false},
        {"cut inside the first drive record", Cut(DrivesStart + FirstDrive / 2), false, false},
        {"cut inside the second drive record", Cut(DrivesStart + FirstDrive + 30), false, false},
        {"a drive kind beyond the last", Patched(SecondKinds, "FFFF"), false, false},
        {"a wrong marker of the files block", Patched(FilesBlock, "00000000"), false, false},
        {"two thousand million file records", Patched(FilesBlock + 4, "FFFFFF7F"), false, false},
        {"cut at the files block", Cut(FilesBlock), false, false},
        {"cut inside the first file record", Cut(FirstFile + 60), false, false},
        {"cut inside the last file record", Cut(Bytes.size() - 20), false, false},
        {"without its end marker", Cut(Bytes.size() - 3), false, false},
        {"a wrong end marker", Patched(Bytes.size() - 1, "FD"), false, false},
    };
    bool Called = false;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const fs::path File = Folder.Path() / "damaged.dai";
        WriteAll(File, Case.File);
        Messages.clear();
        Called = false;
        // The callback is set for each case anew and must stay silent on failure, as it reports
        // merged drives and there are none.
        SaveAnalysisInfo->OnLoaded = [&](const std::vector<int32_t>&) { Called = true; };
        EXPECT_FALSE(SaveAnalysisInfo->Load(File.string(), Case.WithThumbnailsOnly));
        ASSERT_EQ(Messages.size(), 1u);
        EXPECT_EQ(Messages[0].Text, Case.Foreign ? Text(10) + cCRLF + Text(11) : Text(10));
        EXPECT_EQ(Messages[0].DialogType, cDialogWarning);
        EXPECT_FALSE(Called);
        EXPECT_EQ(DescribeState(), Before);
    }
    // The same file whole merges.
    Messages.clear();
    // The unpatched bytes load in the same engine state, so the refusals above were due to the
    // damage and not to the setup.
    EXPECT_TRUE(SaveAnalysisInfo->Load(Good.string(), false)) << LastMessage();
    EXPECT_TRUE(Called);
    EXPECT_NE(DescribeState(), Before);
}

// Any one byte of a file changed: the load reads it or refuses it whole, and never stops working.
TEST_F(SaveAnalysisInfoTest, EveryByteChangedInTurn)
{
    const int32_t A = Mount(MakeImage("a.img", 64, 0x11));
    const int32_t Sub = Drives->AddSubdrive(A, 3);
    ASSERT_GE(Sub, 0);
    AddSomeFiles(A, "a");
    AddSomeFiles(Sub, "s");
    {
        TEngineWriteLock Lock;
        // The found partition is entered as a RAID member and a snapshot is added, so that the
        // changed bytes also hit drive numbers and parent links, whose damage can pass the reading
        // and show up in the merge.
        Drives->List[static_cast<size_t>(A)].RaidInfo.Disks.push_back({false, Sub, 0, 0});
        Drives->List[static_cast<size_t>(A)].VMInfo.Snapshots.resize(1);
    }
    const fs::path Good = Folder.Path() / "good.dai";
    ASSERT_TRUE(SaveAnalysisInfo->Save(Good.string(), true));
    const TBytes Bytes = ReadAll(Good);
    // One byte is changed in place and put back after each load (rewriting the whole file each
    // time costs more than the loads).
    const fs::path File = Folder.Path() / "changed.dai";
    WriteAll(File, Bytes);
    // The descriptor stays open across all loads, which works because a load lets others write the
    // file meanwhile.
    const int Descriptor = open(File.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(Descriptor, 0);
    std::string Before;
    bool Fresh = false;
    int32_t Loaded = 0;
    for (size_t I = 0; I < Bytes.size(); ++I) {
        // A load that succeeded has changed the lists, so the next round needs a new engine. After
        // a refused one the state is proved to be unchanged, and the costly restart is left out.
        if (!Fresh) {
            RestartEngine();
            Mount(Folder.Path() / "a.img");
            Before = DescribeState();
            Fresh = true;
        }
        // Even offsets have all their bits turned over and odd ones just the top bit, which makes
        // both wild values and slightly wrong or negative ones. The version at offset 7 turns from
        // 07 into 87, for example.
        const uint8_t Changed = Bytes[I] ^ (I % 2 == 0 ? 0xFF : 0x80);
        ASSERT_EQ(pwrite(Descriptor, &Changed, 1, static_cast<off_t>(I)), 1);
        const bool Read = SaveAnalysisInfo->Load(File.string(), false);
        // The byte is put back before the result is looked at, so each round starts from the whole
        // file with just one byte changed.
        ASSERT_EQ(pwrite(Descriptor, &Bytes[I], 1, static_cast<off_t>(I)), 1);
        if (Read) {
            Fresh = false;
            ++Loaded;
        } else if (DescribeState() != Before) {
            ADD_FAILURE() << "byte " << I << ": a load that failed changed the analysis";
            // Once a refused load has altered the lists, the later comparisons with Before would
            // all fail, so the first such byte ends the loop.
            break;
        }
    }
    close(Descriptor);
    // Bytes of names, times and sizes change what is loaded, not whether it loads.
    EXPECT_GT(Loaded, 0);
}

TEST_F(SaveAnalysisInfoTest, WhatIsNoFileDoesNotLoad)
{
    // Opening a FIFO for reading normally waits until someone writes to it. The load has to turn
    // it down without hanging, and so must the folder and the missing path, each with the same
    // message as a damaged file.
    const fs::path Fifo = Folder.Path() / "fifo.dai";
    ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
    fs::create_directory(Folder.Path() / "folder.dai");
    for (const fs::path& Path : {Fifo, Folder.Path() / "folder.dai", Folder.Path() / "missing.dai"}) {
        SCOPED_TRACE(Path.string());
        Messages.clear();
        EXPECT_FALSE(SaveAnalysisInfo->Load(Path.string(), false));
        ASSERT_EQ(Messages.size(), 1u);
        EXPECT_EQ(Messages[0].Text, Text(10));
    }
}

TEST_F(SaveAnalysisInfoTest, CancelledJobs)
{
    const int32_t Disk = AddDisk("S1", "0");
    AddSomeFiles(Disk, "disk");
    const fs::path File = Folder.Path() / "state.dai";
    ASSERT_TRUE(SaveAnalysisInfo->Save(File.string(), false));
    const TBytes Previous = ReadAll(File);
    {
        TEngineWriteLock Lock;
        // With the new caption a completed save would produce other bytes than the previous one.
        // Without this change a save that had replaced the file could not be told from one that
        // left it alone.
        Drives->List[0].Caption = "renamed";
    }

    // A save stopped anywhere leaves the previous file as it was and nothing beside it.
    for (int32_t At : {1, 3, 5}) {
        SCOPED_TRACE("save stopped at pump " + std::to_string(At));
        Messages.clear();
        // The counter is set back for every run, so the number means the pump within this job: the
        // first, one in the middle and a later one.
        Pumps = 0;
        CancelAtPump = At;
        EXPECT_FALSE(SaveAnalysisInfo->Save(File.string(), false));
        // A stopped job shows no result message at all; the user knows that it was stopped, and
        // Aborted tells the caller.
        EXPECT_TRUE(Messages.empty()) << LastMessage();
        EXPECT_TRUE(SaveAnalysisInfo->Aborted());
        EXPECT_EQ(ReadAll(File), Previous);
        EXPECT_EQ(FolderEntries(Folder.Path()), std::vector<std::string>{"state.dai"});
    }

    // A load stopped while the file is read merges nothing and says nothing.
    RestartEngine();
    AddDisk("S1", "0");
    AddSomeFiles(0, "current");
    const std::string Before = DescribeState();
    for (int32_t At : {1, 2, 4, 6}) {
        SCOPED_TRACE("load stopped at pump " + std::to_string(At));
        Messages.clear();
        Pumps = 0;
        CancelAtPump = At;
        EXPECT_FALSE(SaveAnalysisInfo->Load(File.string(), false));
        EXPECT_TRUE(Messages.empty()) << LastMessage();
        EXPECT_EQ(DescribeState(), Before);
    }
    // The value 0 turns the cancelling off. The same load then succeeds, which shows that the
    // stopped ones left nothing behind that blocks a later job.
    CancelAtPump = 0;
    EXPECT_TRUE(SaveAnalysisInfo->Load(File.string(), false)) << LastMessage();
}

// A save that cannot write into the folder fails with the message and leaves the previous file.
TEST_F(SaveAnalysisInfoTest, SaveIntoReadOnlyFolder)
{
    const fs::path Locked = Folder.Path() / "locked";
    fs::create_directory(Locked);
    const int32_t Disk = AddDisk("S1", "0");
    AddSomeFiles(Disk, "disk");
    const fs::path File = Locked / "state.dai";
    ASSERT_TRUE(SaveAnalysisInfo->Save(File.string(), false));
    const TBytes Previous = ReadAll(File);
    // More files make the next save differ from the previous file, so both the failed and the
    // later successful save can be recognised by the bytes.
    AddSomeFiles(Disk, "more");
    Messages.clear();
    // The outer folder is opened for all to pass through, because the save may run as another user
    // below, who has to reach the locked folder for the refusal to come from there.
    ASSERT_EQ(chmod(Folder.Path().c_str(), 0755), 0);
    // Without write permission on the folder no new file can be made beside the target. The save
    // needs one, so it fails even though the target itself could be written.
    ASSERT_EQ(chmod(Locked.c_str(), 0555), 0);
    if (geteuid() != 0) {
        EXPECT_FALSE(SaveAnalysisInfo->Save(File.string(), false));
        ASSERT_EQ(Messages.size(), 1u);
        EXPECT_EQ(Messages[0].Text, Text(7));
    } else {
        // The administrator writes anywhere: the save runs as an ordinary user.
        const pid_t Child = fork();
        ASSERT_GE(Child, 0);
        if (Child == 0) {
            int Status = 3;
            // The group is given up before the user: once the user id has changed, the process no
            // longer has the right to change its group.
            if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
                const bool Saved = SaveAnalysisInfo->Save(File.string(), false);
                Status = Saved ? 1 : Messages.size() == 1 && Messages[0].Text == Text(7) ? 0 : 2;
            }
            // _exit ends the child without running destructors or exit handlers, so it neither
            // removes the parent's temporary folder nor goes on with the remaining tests.
            _exit(Status);
        }
        int Status = -1;
        ASSERT_EQ(waitpid(Child, &Status, 0), Child);
        ASSERT_TRUE(WIFEXITED(Status));
        EXPECT_EQ(WEXITSTATUS(Status), 0) << "1: saved, 2: another message, 3: no ordinary user";
    }
    // The permission is given back before any further check, so that the final save works and the
    // folder can be removed.
    chmod(Locked.c_str(), 0755);
    EXPECT_EQ(ReadAll(File), Previous);
    EXPECT_EQ(FolderEntries(Locked), std::vector<std::string>{"state.dai"});
    // Where it can write, the same save replaces the file.
    Messages.clear();
    EXPECT_TRUE(SaveAnalysisInfo->Save(File.string(), false));
    EXPECT_NE(ReadAll(File), Previous);
}

// A path is never shortened: a drive whose image path the file cannot hold is not saved, and the
// message says so.
TEST_F(SaveAnalysisInfoTest, DriveWithTooLongAPathIsNotSaved)
{
    fs::path Deep = Folder.Path();
    // The image path is stored with a 1-byte prefix, which can state 127 units. At 140 characters
    // the folder alone is already longer than that.
    while (Deep.string().size() < 140)
        Deep /= "a-rather-long-folder-name";
    fs::create_directories(Deep);
    const fs::path LongImage = Deep / "long.img";
    WriteAll(LongImage, TBytes(64 * 512, 1));
    const int32_t Long = Mount(LongImage);
    const int32_t Short = Mount(MakeImage("short.img", 64, 2));
    SetAnalysed(Long);
    SetAnalysed(Short);
    const fs::path File = Folder.Path() / "state.dai";
    EXPECT_TRUE(SaveAnalysisInfo->Save(File.string(), false));
    const std::string LongCaption = Drives->List[static_cast<size_t>(Long)].Caption;
    const std::string ShortCaption = Drives->List[static_cast<size_t>(Short)].Caption;
    ASSERT_EQ(Messages.size(), 1u);
    // The message names the saved drive first; the one that was left out follows after an empty
    // line with its own text.
    EXPECT_EQ(Messages[0].Text,
              Text(6) + cCRLF + cCRLF + ShortCaption + cCRLF + cCRLF + FormatText(Text(13), {LongCaption}));
    const TBytes Bytes = ReadAll(File);
    ASSERT_GE(Bytes.size(), 40u);
    // Bytes 36 to 39 are the count of drive records. It must be the number really written, 1, and
    // not the number of analysed drives, 2, or the load would look for a second record that is not
    // there.
    EXPECT_EQ(ToHex(TBytes(Bytes.begin() + 36, Bytes.begin() + 40)), "01000000");

    RestartEngine();
    EXPECT_TRUE(SaveAnalysisInfo->Load(File.string(), false)) << LastMessage();
    ASSERT_EQ(Drives->Count(), 1);
    EXPECT_EQ(Drives->List[0].Drive, fs::canonical(Folder.Path() / "short.img").string());

    // With no other drive the save writes no drive and says both.
    RestartEngine();
    SetAnalysed(Mount(LongImage));
    // Leaving out the last drive does not make the save fail: an empty but complete file is
    // written, and the warning is joined by the line about the drive.
    EXPECT_TRUE(SaveAnalysisInfo->Save(File.string(), false));
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Text, Text(7) + cCRLF + cCRLF + FormatText(Text(13), {LongCaption}));
}

// Image paths inside a loaded file are outside input: only an existing file or block device is
// opened, and the user hears which drives were skipped.
TEST_F(SaveAnalysisInfoTest, ImagesThatAreGoneAreNotMounted)
{
    const fs::path Kept = MakeImage("kept.img", 64, 1);
    const fs::path Removed = MakeImage("removed.img", 64, 2);
    const fs::path Folded = MakeImage("folder.img", 64, 3);
    const fs::path Piped = MakeImage("fifo.img", 64, 4);
    std::vector<std::string> Captions;
    for (const fs::path& Image : {Kept, Removed, Folded, Piped}) {
        const int32_t Number = Mount(Image);
        AddSomeFiles(Number, Image.stem().string());
        Captions.push_back(Drives->List[static_cast<size_t>(Number)].Caption);
    }
    const fs::path File = Folder.Path() / "state.dai";
    ASSERT_TRUE(SaveAnalysisInfo->Save(File.string(), false));
    // The canonical paths are taken while the images still exist, as canonical throws for a path
    // that is gone.
    const std::vector<std::string> Paths = {fs::canonical(Removed).string(), fs::canonical(Folded).string(),
                                            fs::canonical(Piped).string()};
    fs::remove(Removed);
    fs::remove(Folded);
    // The names of two images are used again for things that do exist but are no images, a folder
    // and a FIFO. A check for mere existence would let them through.
    fs::create_directory(Folded);
    fs::remove(Piped);
    ASSERT_EQ(mkfifo(Piped.c_str(), 0600), 0);

    RestartEngine();
    EXPECT_TRUE(SaveAnalysisInfo->Load(File.string(), false));
    ASSERT_EQ(Drives->Count(), 1);
    EXPECT_EQ(Drives->List[0].Drive, fs::canonical(Kept).string());
    EXPECT_TRUE(Drives->IsReadablePath(Drives->List[0].Drive));
    // The skipped paths must also not have been entered among the paths the engine may read, so a
    // refused image cannot be opened by another way later.
    for (const std::string& Path : Paths)
        EXPECT_FALSE(Drives->IsReadablePath(Path)) << Path;
    for (const TFile& Entry : Files->List)
        EXPECT_EQ(Entry.FileInfo.aDriveNumber, 0) << Entry.FileInfo.strName;
    ASSERT_EQ(Messages.size(), 1u);
    // The merged captions end with one line break, and each skipped drive starts with another,
    // which leaves an empty line between the two groups. A skipped drive is named with its caption
    // and its path.
    std::string Expected = Text(8) + cCRLF + Text(9) + cCRLF + cCRLF + Captions[0] + cCRLF;
    for (size_t I = 0; I < Paths.size(); ++I)
        Expected += cCRLF + FormatText(Text(14), {Captions[I + 1], Paths[I]});
    EXPECT_EQ(Messages[0].Text, Expected);
}

TEST_F(SaveAnalysisInfoTest, SubDriveOfADriveThatIsNotMergedIsDropped)
{
    const int32_t Disk = AddDisk("S1", "0");
    // Just the found partition is analysed, so the file holds it without its disk. In the next run
    // another disk has the old one's key, and the partition must not be hung onto that.
    const int32_t Sub = Drives->AddSubdrive(Disk, 3);
    ASSERT_GE(Sub, 0);
    AddSomeFiles(Sub, "sub");
    const fs::path File = Folder.Path() / "state.dai";
    ASSERT_TRUE(SaveAnalysisInfo->Save(File.string(), false));
    RestartEngine();
    AddDisk("S2", "0");
    // The file was read and handled to its end, so the result is True although nothing could be
    // merged. The user gets the same message as for a file that does not load.
    EXPECT_TRUE(SaveAnalysisInfo->Load(File.string(), false));
    EXPECT_EQ(Drives->Count(), 1);
    EXPECT_TRUE(Files->List.empty());
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Text, Text(10));
}

TEST_F(SaveAnalysisInfoTest, DefaultFileName)
{
    // The short date is 12/14/26, and its slashes become "_" as they may not stand in a file name.
    EXPECT_EQ(SaveAnalysisInfo->GetDefaultFileName("dai", EncodeDateTime(2026, 12, 14, 9, 30)),
              "Velmora RAID Recovery (12_14_26).dai");
    const std::string Today = SaveAnalysisInfo->GetDefaultFileName("dai");
    EXPECT_EQ(Today.rfind("Velmora RAID Recovery (", 0), 0u) << Today;
    EXPECT_EQ(Today.find('/'), std::string::npos) << Today;
    // The last five characters are the closing bracket and the extension with its dot, whatever
    // today's date is.
    EXPECT_EQ(Today.substr(Today.size() - 5), ").dai");
}

// Saved in one run and loaded in a new process, the state comes back record for record, and the
// new process writes the same bytes again.
TEST_F(SaveAnalysisInfoTest, FreshProcessLoadsTheSameStateAndSavesTheSameBytes)
{
    // The test runs itself a second time: with the variable set this is the child, which loads,
    // writes down what it sees, saves again and returns. The variable holds the parent's folder,
    // as the child has a temporary folder of its own. Returning here also keeps the child from
    // starting another one.
    if (const char* Child = std::getenv("VELMORA_DAI_CHILD")) {
        const fs::path Work = Child;
        ASSERT_TRUE(SaveAnalysisInfo->Load((Work / "first.dai").string(), false)) << LastMessage();
        std::ofstream(Work / "loaded.txt") << DescribeState();
        ASSERT_TRUE(SaveAnalysisInfo->Save((Work / "second.dai").string(), true)) << LastMessage();
        return;
    }
    // Two images, a found partition and a virtual drive are listed in this order. In the child the
    // list starts empty, so the drives are added from the file in the same order and get the same
    // numbers, which the comparison of bytes needs.
    const int32_t A = Mount(MakeImage("a.img", 64, 1));
    const int32_t B = Mount(MakeImage("b.img", 128, 2));
    const int32_t Sub = Drives->AddSubdrive(A, 3);
    const int32_t Virtual = Drives->CreateVirtual(B, 8, 100);
    ASSERT_GE(Sub, 0);
    ASSERT_GE(Virtual, 0);
    {
        TEngineWriteLock Lock;
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(B)];
        Drive.FileSystem = fsNTFS;
        Drive.NTFSInfo.SectorsPerCluster = 8;
        Drive.NTFSInfo.MFTStructure.push_back({16, 0});
        Drive.NTFSInfo.MFTUsage = {1, 1, 0, 1};
        Drive.ExtXInfo.LastMountTime = EncodeDateTime(2024, 2, 29, 1, 2, 3, 4);
    }
    for (int32_t Drive : {A, B, Sub, Virtual})
        AddSomeFiles(Drive, "drive " + std::to_string(Drive));
    const fs::path First = Folder.Path() / "first.dai";
    ASSERT_TRUE(SaveAnalysisInfo->Save(First.string(), true)) << LastMessage();
    const std::string Saved = DescribeState();

    const std::string Filter = std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
                               "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string Output;
    // The link to the program is resolved here and not in the command, where /proc/self would mean
    // the shell or whatever process looks at it. The filter limits the child to this one test. The
    // parent's images stay in place while it waits.
    const int Status =
        RunCommand("VELMORA_DAI_CHILD=" + Quoted(Folder.Path()) + " " + Quoted(fs::read_symlink("/proc/self/exe")) +
                       " --gtest_filter=" + Filter + " 2>&1",
                   &Output);
    ASSERT_EQ(Status, 0) << Output;
    std::ifstream Dump(Folder.Path() / "loaded.txt");
    // The extra brackets around the first argument keep the line from being read as the
    // declaration of a function.
    const std::string Loaded((std::istreambuf_iterator<char>(Dump)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Loaded, Saved);
    const TBytes FirstBytes = ReadAll(First);
    const TBytes SecondBytes = ReadAll(Folder.Path() / "second.dai");
    EXPECT_EQ(SecondBytes.size(), FirstBytes.size());
    // Compared as a truth value, so that a mismatch does not print both files byte by byte.
    EXPECT_TRUE(SecondBytes == FirstBytes) << "the second file differs from the first";
}

} // namespace
