// Tests of the NTFS reader: run lists, fixups, boot sectors and the MFT map on hand-made bytes
// and mkntfs images; the record parser on records built here; the listing of volumes that
// ntfs-3g filled, against fls and ntfsinfo; damaged volumes; the $LogFile pass on records built
// here and on volumes whose log a generator wrote, against ntfsrecover.
#include "e_uNTFS.h"

#include "LargestAllocation.h"
#include "TestSupport.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

// Checks the NTFS reader in two ways: on structures assembled byte by byte, where the expected
// answer is worked out by hand, and on whole volumes, where other NTFS tools give the answer to
// compare with. A case is turned into a drive entry first, then parsed or analysed, and its result
// is read back from the global drive and file lists or from an output argument. These globals, the
// progress callbacks and the device hooks are shared by all tests, so what a test installs it also
// takes down, and each fixture restores the cancel flag. The log and partition-search tests build
// on the same byte builders and drive helpers through derived fixtures.
void PrintTo(const TNTFSRun& ARun, std::ostream* AStream)
{
    *AStream << "{VCN " << ARun.VCN << ", LCN " << ARun.LCN << ", " << ARun.Length << "}";
}

namespace {

// ---- Bytes

void Put(TBytes& ABuffer, int64_t AOffset, uint64_t AValue, int32_t ACount)
{
    // The buffer grows to hold the field and is never shortened, so a patch can start from an
    // empty TBytes. On an empty buffer a field of 8 bytes at offset 8 leaves 16 bytes, the first
    // eight of them zero. A field inside the buffer is overwritten in place.
    if (static_cast<int64_t>(ABuffer.size()) < AOffset + ACount)
        ABuffer.resize(static_cast<size_t>(AOffset + ACount), 0);
    // Little-endian, as NTFS stores its integers: 0x0A0B in two bytes becomes 0B 0A. Bits above
    // ACount bytes are dropped, and ACount must not exceed 8, because shifting a 64-bit value by
    // 64 or more is undefined.
    for (int32_t I = 0; I < ACount; ++I)
        ABuffer[static_cast<size_t>(AOffset + I)] = static_cast<uint8_t>(AValue >> (8 * I));
}

// Two bytes per code unit, the low one first. Units are not checked for pairing, which lets the
// name tests pass a lone 0xD800 as well as an emoji that takes two units.
TBytes Utf16(const std::u16string& AText)
{
    TBytes Result;
    for (char16_t Unit : AText) {
        Result.push_back(static_cast<uint8_t>(Unit & 0xFF));
        Result.push_back(static_cast<uint8_t>(Unit >> 8));
    }
    return Result;
}

// A $FILE_NAME value is 66 fixed bytes followed by the name in UTF-16, so "child.txt" with its 9
// units takes 66 + 18 = 84 bytes. The length byte counts units and not bytes, which limits a name
// to 255 units. Times and flags stay zero here; IndexEntry fills them in for the log tests.
TBytes FileNameValue(int64_t AParent, uint8_t ANamespace, const std::u16string& AName, int64_t ARealSize = 0)
{
    TBytes Value(66, 0);
    // A file reference keeps the record number in its low 48 bits and the sequence number in the
    // top 16. The sequence is fixed at 1, so a parent must be a non-negative number below 2^48 or
    // it would run into those bits.
    Put(Value, 0, static_cast<uint64_t>(AParent) | (uint64_t(1) << 48), 8);
    // Allocated size (40) and real size (48) both take ARealSize. IndexEntry overwrites the
    // allocated one with a multiple of 4096 afterwards.
    Put(Value, 40, static_cast<uint64_t>(ARealSize), 8);
    Put(Value, 48, static_cast<uint64_t>(ARealSize), 8);
    Value[64] = static_cast<uint8_t>(AName.size());
    Value[65] = ANamespace;
    const TBytes Name = Utf16(AName);
    Value.insert(Value.end(), Name.begin(), Name.end());
    return Value;
}

// A FILETIME for a date of the Unix clock.
uint64_t FileTime(int64_t AUnixSeconds)
{
    // A FILETIME counts units of 100 ns from 1601, and 11644473600 is the number of seconds from
    // 1601 to 1970. The sum is taken as a signed number before the cast, so a date before 1970
    // also converts, as long as it is not before 1601.
    return static_cast<uint64_t>(AUnixSeconds + 11644473600LL) * 10000000ULL;
}

// Creation lies 100 seconds before the modification and the last access 100 seconds after it. A
// parser that took one field for another would therefore show a different time:
// RecordFlagsSizesAndTimes expects 14:26:40 as modified and 14:28:20 as accessed.
TBytes StandardInformation(int64_t AModifiedUnix, uint32_t AFlags)
{
    TBytes Value(72, 0);
    Put(Value, 0, FileTime(AModifiedUnix - 100), 8);
    Put(Value, 8, FileTime(AModifiedUnix), 8);
    Put(Value, 16, FileTime(AModifiedUnix), 8);
    Put(Value, 24, FileTime(AModifiedUnix + 100), 8);
    Put(Value, 32, AFlags, 4);
    return Value;
}

// An MFT record of 1024 bytes with an update sequence at 48 and attributes from 56.
class TRecordBuilder
{
public:
    // The update sequence at 48 has three entries of two bytes: the check value and the saved end
    // of each of the two 512-byte strides. It ends at 54, so the attributes can begin at 56, the
    // next multiple of 8. AFlags 1 is a file in use, 3 a folder in use, 0 a deleted file. A base
    // number other than 0 makes the record an extension of that record.
    explicit TRecordBuilder(uint16_t AFlags, uint64_t ABase = 0) : FBytes(1024, 0)
    {
        std::memcpy(FBytes.data(), "FILE", 4);
        Put(FBytes, 4, 48, 2);
        Put(FBytes, 6, 3, 2);
        Put(FBytes, 20, 56, 2);
        Put(FBytes, 22, AFlags, 2);
        Put(FBytes, 32, ABase, 8);
    }

    TRecordBuilder& Resident(uint32_t AType, const TBytes& AValue, const std::u16string& AName = {})
    {
        // The value follows the 24-byte header and the name, at the next multiple of 8. For the
        // name "$I30" that is 24 + 8 = 32; a nameless value of 3 bytes begins at 24 and the
        // attribute is 32 bytes long. The copies below do not grow the record, so all attributes
        // and the end marker together must fit into 1024 bytes.
        const int64_t ValueOffset = (24 + 2 * static_cast<int64_t>(AName.size()) + 7) / 8 * 8;
        const int64_t Length = (ValueOffset + static_cast<int64_t>(AValue.size()) + 7) / 8 * 8;
        Put(FBytes, FNext, AType, 4);
        Put(FBytes, FNext + 4, static_cast<uint64_t>(Length), 4);
        FBytes[FNext + 9] = static_cast<uint8_t>(AName.size());
        Put(FBytes, FNext + 10, 24, 2);
        Put(FBytes, FNext + 16, AValue.size(), 4);
        Put(FBytes, FNext + 20, static_cast<uint64_t>(ValueOffset), 2);
        const TBytes Name = Utf16(AName);
        std::copy(Name.begin(), Name.end(), FBytes.begin() + FNext + 24);
        std::copy(AValue.begin(), AValue.end(), FBytes.begin() + FNext + ValueOffset);
        FNext += Length;
        return *this;
    }

    // The run list lies at the fixed offset 64, right after the header, so four bytes of runs give
    // an attribute of 72 bytes. ALastVCN is written as given and need not agree with the runs; the
    // run-list tests rely on that when they pass an empty range.
    TRecordBuilder& NonResident(uint32_t AType, int64_t AFirstVCN, int64_t ALastVCN, const TBytes& ARuns,
                                int64_t ARealSize, uint16_t AFlags = 0)
    {
        const int64_t Length = (64 + static_cast<int64_t>(ARuns.size()) + 7) / 8 * 8;
        Put(FBytes, FNext, AType, 4);
        Put(FBytes, FNext + 4, static_cast<uint64_t>(Length), 4);
        FBytes[FNext + 8] = 1;
        Put(FBytes, FNext + 12, AFlags, 2);
        Put(FBytes, FNext + 16, static_cast<uint64_t>(AFirstVCN), 8);
        Put(FBytes, FNext + 24, static_cast<uint64_t>(ALastVCN), 8);
        Put(FBytes, FNext + 32, 64, 2);
        // Allocated size (40) and real size (48) take the same number, while the initialized size
        // at 56 stays 0. That is enough for the parser and the run decoder; a test about the
        // initialized size has to write that field itself.
        Put(FBytes, FNext + 40, static_cast<uint64_t>(ARealSize), 8);
        Put(FBytes, FNext + 48, static_cast<uint64_t>(ARealSize), 8);
        std::copy(ARuns.begin(), ARuns.end(), FBytes.begin() + FNext + 64);
        FNext += Length;
        return *this;
    }

    // The record with its end marker and update sequence (check value 0x0A0B).
    TBytes End()
    {
        // The marker and the used size come before the stride ends are saved below, since the
        // saved bytes must be the final ones. A byte written at 510 after that would be replaced
        // when the fixups are applied.
        Put(FBytes, FNext, 0xFFFFFFFF, 4);
        Put(FBytes, 24, static_cast<uint64_t>(FNext + 8), 4);
        Put(FBytes, 48, 0x0A0B, 2);
        // For I = 1 the bytes 510 and 511 move to 50 and 51, for I = 2 the bytes 1022 and 1023
        // move to 52 and 53, and the check value takes their places. A second End on one builder
        // would save the check value itself as the stride's bytes, so repeated calls suit only
        // records whose attributes end before byte 510.
        for (int32_t I = 1; I <= 2; ++I) {
            FBytes[48 + 2 * I] = FBytes[I * 512 - 2];
            FBytes[49 + 2 * I] = FBytes[I * 512 - 1];
            Put(FBytes, I * 512 - 2, 0x0A0B, 2);
        }
        return FBytes;
    }

private:
    TBytes FBytes;
    int64_t FNext = 56;
};

// Lays out the 16 bytes of the index root, the 16 bytes of the node header, one entry and the end
// entry. The key of "child.txt" has 84 bytes, so the entry takes 16 + 84 = 100, rounded up to 104.
TBytes IndexRootValue(int64_t AChildParent)
{
    // $INDEX_ROOT of $I30 with one entry whose key names AChildParent as its folder, then the end.
    TBytes Value(32, 0);
    Put(Value, 0, 0x30, 4);
    Put(Value, 8, 4096, 4);
    const TBytes Key = FileNameValue(AChildParent, 1, u"child.txt");
    const int64_t EntryLength = (16 + static_cast<int64_t>(Key.size()) + 7) / 8 * 8;
    // The node header counts from its own start at 16: the first entry is 16 bytes further on, and
    // the used and allocated sizes are both 16 + 104 + 16 = 136, the end entry included.
    Put(Value, 16, 16, 4);
    Put(Value, 16 + 4, static_cast<uint64_t>(16 + EntryLength + 16), 4);
    Put(Value, 16 + 8, static_cast<uint64_t>(16 + EntryLength + 16), 4);
    TBytes Entry(static_cast<size_t>(EntryLength), 0);
    // 1300 is the child's own record. The folder's number, which the parser is to find, is the
    // parent reference inside the key, so an answer of 1300 would show that the wrong field was
    // read.
    Put(Entry, 0, 1300, 8);
    Put(Entry, 8, static_cast<uint64_t>(EntryLength), 2);
    Put(Entry, 10, Key.size(), 2);
    std::copy(Key.begin(), Key.end(), Entry.begin() + 16);
    TBytes Last(16, 0);
    // The end entry has only its 16-byte header; the flag 2 at byte 12 marks it as the last one.
    Put(Last, 8, 16, 2);
    Put(Last, 12, 2, 4);
    Value.insert(Value.end(), Entry.begin(), Entry.end());
    Value.insert(Value.end(), Last.begin(), Last.end());
    return Value;
}

// Makes one shell word of any path. A single quote inside closes the quoting, adds an escaped
// quote and opens it again, so a'b becomes 'a'\''b'. Blanks and dollar signs reach the command
// unchanged.
std::string Quote(const std::string& AText)
{
    std::string Result = "'";
    for (char Char : AText)
        Result += Char == '\'' ? std::string("'\\''") : std::string(1, Char);
    return Result + "'";
}

// The result has ALength bytes in every case. What lies past the end of the file, or in a file
// that does not open, stays zero and no error is raised, so a comparison has to be able to tell
// zeros from real data.
TBytes ReadFile(const std::filesystem::path& APath, int64_t AOffset, int64_t ALength)
{
    TBytes Result(static_cast<size_t>(ALength), 0);
    std::ifstream Stream(APath, std::ios::binary);
    Stream.seekg(AOffset);
    Stream.read(reinterpret_cast<char*>(Result.data()), ALength);
    return Result;
}

void WriteFile(const std::filesystem::path& APath, int64_t AOffset, const TBytes& AData)
{
    // Opening for input and output keeps the contents and the length of the file; output alone
    // would empty it. In return the file must exist already. Writing beyond the end lengthens it.
    std::fstream Stream(APath, std::ios::binary | std::ios::in | std::ios::out);
    Stream.seekp(AOffset);
    Stream.write(reinterpret_cast<const char*>(AData.data()), static_cast<std::streamsize>(AData.size()));
}

// ---- Listings: path, folder, deleted, record number

using TListingLine = std::tuple<std::string, bool, bool, int64_t>;
using TListing = std::set<TListingLine>;

// Folder mark, deleted mark, record number, path: a deleted folder of record 70 reads "d x 70
// gone/inner". Both sides of a comparison are printed in this form, so a wrong number or a wrong
// flag can be seen at once.
std::string FormatLine(const TListingLine& ALine)
{
    return std::string(std::get<1>(ALine) ? "d " : "- ") + (std::get<2>(ALine) ? "x " : "- ") +
           std::to_string(std::get<3>(ALine)) + " " + std::get<0>(ALine);
}

// What the two listings do not share, at most 20 lines of each side.
std::string Difference(const TListing& AOurs, const TListing& ATheirs)
{
    // Shown rises only for a line that the other side lacks, because the count stands after the
    // membership test, and it starts again at 0 for the second side. Equal listings give an empty
    // text.
    std::ostringstream Text;
    int32_t Shown = 0;
    for (const TListingLine& Line : AOurs) {
        if (!ATheirs.count(Line) && Shown++ < 20)
            Text << "only ours:  " << FormatLine(Line) << "\n";
    }
    Shown = 0;
    for (const TListingLine& Line : ATheirs) {
        if (!AOurs.count(Line) && Shown++ < 20)
            Text << "only fls:   " << FormatLine(Line) << "\n";
    }
    return Text.str();
}

// The dot keeps $RECYCLE.BIN among the ordinary root folders, where the reader leaves it too,
// while $MFT and $Extend count as metadata. An empty component is no system name.
bool IsSystemName(const std::string& AComponent)
{
    return !AComponent.empty() && AComponent[0] == '$' && AComponent.find('.') == std::string::npos;
}

// fls -r -p as our reader lists a volume: the metadata files at the root under the system-data
// folder, named streams folded into their file (a file fls shows only by its streams stays
// once), the orphan pseudo-folder and the nameless reserved records left out.
TListing FlsListing(const std::filesystem::path& AImage, const std::string& ASystemFolder)
{
    // EXPECT is used because googletest's ASSERT needs a function without a result. A failing fls
    // is recorded as an error and the parsing goes on with whatever text came back.
    std::string Output;
    EXPECT_EQ(RunCommand("fls -f ntfs -r -p " + Quote(AImage.string()), &Output), 0);
    TListing Result;
    std::istringstream Lines(Output);
    std::string Line;
    while (std::getline(Lines, Line)) {
        // fls writes the type and the address, a tab, then the path, as in "r/r * 70-128-2:" and
        // "docs/deleted.bin". A line without a tab names no file.
        const size_t Tab = Line.find('\t');
        if (Tab == std::string::npos)
            continue;
        const std::string Meta = Line.substr(0, Tab);
        std::string Path = Line.substr(Tab + 1);
        if (Meta.rfind("V/V", 0) == 0 || Meta.rfind("v/v", 0) == 0 || Path.rfind("$OrphanFiles", 0) == 0)
            continue;
        // The letter after the slash is the type that the record itself gives; the one before it
        // comes from the name entry. Our listing takes the type from the record, so that is the
        // letter to compare.
        const bool Folder = Meta[2] == 'd';
        const bool Deleted = Meta.find(" * ") != std::string::npos;
        // The search begins after the letters "r/r ", which also steps over the star of a deleted
        // file. stoll stops at the dash, so "70-128-2:" gives 70.
        const size_t Number = Meta.find_first_of("0123456789", 4);
        const int64_t Record = std::stoll(Meta.substr(Number));
        const size_t Slash = Path.rfind('/');
        // The colon is looked for only behind the last slash, so one in a folder's name does not
        // cut the path. A file with the streams "zone" and "big" gives several lines that become
        // equal here, and the set keeps one of them.
        const size_t Colon = Path.find(':', Slash == std::string::npos ? 0 : Slash);
        if (Colon != std::string::npos)
            Path.resize(Colon);
        const std::string Top = Path.substr(0, Path.find('/'));
        // The first component decides for the whole path, so everything below $Extend moves with
        // it: "$Extend/$ObjId" becomes the system folder's name, "/$Extend/$ObjId".
        if (IsSystemName(Top))
            Path = ASystemFolder + "/" + Path;
        Result.insert({Path, Folder, Deleted, Record});
    }
    return Result;
}

// The found-file list of a drive as a listing: each entry's path through its parents' record
// numbers (the pseudo folders themselves are not files of the volume).
TListing OurListing(int32_t ADriveNumber, std::string* ASystemFolder = nullptr)
{
    // The folders are gathered in a pass of their own, because a file may stand in the list before
    // the folder it lies in. The system-data folder is among them and so gives its name to the
    // paths of the metadata files. emplace keeps the first folder of a number when it occurs
    // twice.
    std::map<int64_t, std::pair<std::string, int64_t>> Folders;
    for (const TFile& File : Files->List) {
        if (File.FileInfo.aDriveNumber == ADriveNumber && File.FileInfo.blnFolder)
            Folders.emplace(File.FileInfo.FirstCluster, std::make_pair(File.FileInfo.strName, File.ParentCluster));
    }
    TListing Result;
    for (const TFile& File : Files->List) {
        const TFileInfo& Info = File.FileInfo;
        if (Info.aDriveNumber != ADriveNumber)
            continue;
        if (Info.FirstCluster < 0) {
            // The name of the system-data folder is handed out rather than assumed; FlsListing
            // needs it to put the metadata files of the other tool under the same folder.
            if (Info.FirstCluster == cSystemDataCluster && ASystemFolder != nullptr)
                *ASystemFolder = Info.strName;
            continue;
        }
        std::string Path = Info.strName;
        int64_t Parent = File.ParentCluster;
        // The walk ends at the root. The limit of 64 steps ends it also when folders of a damaged
        // volume name each other as parents.
        for (int32_t Depth = 0; Parent != cRootCluster && Depth < 64; ++Depth) {
            const auto Found = Folders.find(Parent);
            if (Found == Folders.end()) {
                // An unknown parent is made visible in the path, as "?70/name". No path of fls
                // looks like that, so an entry with a wrong parent appears in the difference
                // instead of passing for a root file.
                Path = "?" + std::to_string(Parent) + "/" + Path;
                break;
            }
            Path = Found->second.first + "/" + Path;
            Parent = Found->second.second;
        }
        Result.insert({Path, Info.blnFolder, Info.blnDeleted, Info.FirstCluster});
    }
    return Result;
}

// Gives every test an empty folder for its images and helpers that enter drives in the global
// list. A test keeps the number of its drive and asks for the entry by that number; the files it
// finds are told apart from those of other drives by the same number.
class TNTFSTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        // The flag is global, and the tests about cancelling leave it false. Without this line the
        // analysis of the next test would stop before its end.
        ContinueAnalyse = true;
    }

    // An image file as a mounted drive of the list.
    int32_t AddImage(const std::filesystem::path& AImage, int32_t ABytesPerSector)
    {
        EXPECT_TRUE(Drives->RegisterImagePath(AImage.string()));
        TDriveInfo Drive;
        Drives->ClearInfo(Drive);
        Drive.Drive = AImage.string();
        Drive.DriveTypes = {dtMounted};
        Drive.FileSystem = fsNTFS;
        Drive.BytesPerSector = ABytesPerSector;
        // Whole sectors only: a file of 512 bytes has one sector of 512 bytes and none of 4096.
        // Nothing of the volume is read here; the geometry comes with GetDriveInfo or
        // AnalyseSystem.
        Drive.SectorsCount = static_cast<int64_t>(std::filesystem::file_size(AImage)) / ABytesPerSector;
        return Drives->Add(Drive, false);
    }

    // A drive that reads nothing, with the geometry the parser needs.
    int32_t AddBareDrive()
    {
        TDriveInfo Drive;
        Drives->ClearInfo(Drive);
        // No file of this name is ever created, so nothing can be read from the drive. A test on
        // it depends only on the bytes it passes in and on the fields it sets.
        Drive.Drive = (FFolder.Path() / "none.img").string();
        Drive.DriveTypes = {dtMounted};
        Drive.FileSystem = fsNTFS;
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = 1 << 20;
        // Eight sectors of 512 bytes make clusters of 4096 bytes. Expected sectors follow from it,
        // such as 0x40 * 8 = 512 for data that begins at cluster 0x40.
        Drive.NTFSInfo.SectorsPerCluster = 8;
        return Drives->Add(Drive, false);
    }

    // Looks the entry up again at each call, so no pointer has to be kept while further drives are
    // added.
    PDriveInfo Drive(int32_t ANumber) { return &Drives->List[static_cast<size_t>(ANumber)]; }

    // A fresh mkntfs volume without files (no mount needed).
    std::filesystem::path MakeEmptyVolume(const std::string& AName, int32_t ACluster = 4096)
    {
        // Formats a plain file of 16 MiB, which gives 4096 clusters at the default size. -F lets
        // mkntfs work on something that is no block device and -Q leaves out the zeroing of the
        // volume. The path is returned even when the command fails; the failure is recorded by the
        // EXPECT.
        const std::filesystem::path Image = FFolder.Path() / AName;
        const int Status =
            RunCommand("truncate -s 16M " + Quote(Image.string()) + " && mkntfs -F -Q -q -c " +
                       std::to_string(ACluster) + " -L BASE " + Quote(Image.string()) + " >/dev/null 2>&1");
        EXPECT_EQ(Status, 0);
        return Image;
    }

    TTempDir FFolder;
};

// ---------------------------------------------------------------------------------------------
// Run lists, fixups and attribute helpers
// ---------------------------------------------------------------------------------------------

TEST_F(TNTFSTest, RunListsDecodeIntoRuns)
{
    const int32_t Number = AddBareDrive();
    struct TCase
    {
        const char* Name;
        TBytes Runs;
        // Written into the attribute as its last VCN. With -1 the range is empty, and then no run
        // is expected although the list itself holds one of 24 clusters.
        int64_t LastVCN;
        // The length bytes 00 00 00 01 are 0x1000000 = 16,777,216 clusters, above the 10,000,000
        // that pass without a question. At 4096 bytes they make 64 GiB, so an expected size of 32
        // GiB just admits the run (at most twice the size), while 4096 bytes or no size at all
        // refuse it.
        int64_t SizeLimit;
        std::vector<TNTFSRun> Expected;
    };
    // The first byte of a run holds the size of the length field in its low half and the size of
    // the offset field in its high half: 21 18 34 56 is 0x18 = 24 clusters at 0x5634. Offsets are
    // signed and count from the previous run, so F0 after cluster 0x20 leads to 0x10. A run
    // without offset bytes is sparse, and the next one counts from the last real cluster: 0x20 +
    // 0x10 = 0x30.
    const TCase Cases[] = {
        {"one run of 24 clusters", {0x21, 0x18, 0x34, 0x56, 0x00}, 23, 0, {{0, 0x5634, 24}}},
        {"one-byte negative offset", {0x11, 0x10, 0x20, 0x11, 0x08, 0xF0, 0x00}, 23, 0, {{0, 0x20, 16}, {16, 0x10, 8}}},
        {"four-byte negative offset",
         {0x11, 0x10, 0x20, 0x41, 0x08, 0xF0, 0xFF, 0xFF, 0xFF, 0x00},
         23,
         0,
         {{0, 0x20, 16}, {16, 0x10, 8}}},
        {"sparse run",
         {0x11, 0x10, 0x20, 0x01, 0x08, 0x11, 0x04, 0x10, 0x00},
         27,
         0,
         {{0, 0x20, 16}, {16, -1, 8}, {24, 0x30, 4}}},
        {"the terminator ends a short list",
         {0x21, 0x08, 0x34, 0x56, 0x00, 0x21, 0x08, 0x00, 0x10},
         15,
         0,
         {{0, 0x5634, 8}}},
        {"a huge run without an expected size", {0x14, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00}, 0xFFFFFF, 0, {}},
        {"a huge run within twice the expected size",
         {0x14, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00},
         0xFFFFFF,
         int64_t(0x1000000) * 4096 / 2,
         {{0, 0x10, 0x1000000}}},
        {"a huge run beyond twice the expected size", {0x14, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00}, 0xFFFFFF, 4096, {}},
        {"a run of 2^40 clusters", {0x16, 0, 0, 0, 0, 0, 0x01, 0x10, 0x00}, int64_t(1) << 40, 4096, {}},
        {"an empty VCN range", {0x21, 0x18, 0x34, 0x56, 0x00}, -1, 0, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRecordBuilder Builder(1);
        const TBytes Record = Builder.NonResident(0x80, 0, Case.LastVCN, Case.Runs, 0).End();
        TNTFSDataRuns Runs;
        // 56 is where TRecordBuilder puts its first attribute. The fixups stay unapplied, which
        // does no harm because the attribute ends long before byte 510.
        NTFS->GetDataRunClusters(Drive(Number), Runs, Record, 56, Case.SizeLimit);
        EXPECT_EQ(Runs.Runs, Case.Expected);
    }
}

// Covers the lookup inside a run, in a sparse run and outside all of them. The output arguments
// are compared only where the VCN is known; for an unknown one nothing but the answer false is
// laid down.
TEST_F(TNTFSTest, RunLookupAnswersByVCN)
{
    TNTFSDataRuns Runs;
    Runs.Runs = {{0, 100, 4}, {4, -1, 2}, {6, 50, 3}};
    struct TCase
    {
        int64_t VCN;
        bool Known;
        int64_t LCN;
        int64_t Remaining;
    };
    // VCN 3 is the last cluster of the first run, so it lies at 100 + 3 with one cluster left. VCN
    // 5 is the second sparse cluster: known, but with LCN -1. VCN 8 is 50 + 2, and 9 is the first
    // one that no run covers.
    const TCase Cases[] = {{0, true, 100, 4}, {3, true, 103, 1}, {4, true, -1, 2}, {5, true, -1, 1},
                           {8, true, 52, 1},  {9, false, 0, 0},  {-1, false, 0, 0}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.VCN);
        int64_t LCN = 0;
        int64_t Remaining = 0;
        ASSERT_EQ(Runs.GetLCN(Case.VCN, LCN, Remaining), Case.Known);
        if (Case.Known) {
            EXPECT_EQ(LCN, Case.LCN);
            EXPECT_EQ(Remaining, Case.Remaining);
        }
    }
    // 4 + 2 + 3: the sparse clusters count as covered, since they belong to the stream although
    // they take no room.
    EXPECT_EQ(Runs.ClusterCount(), 9);
    EXPECT_EQ(Runs.FirstLCN(), 100);
}

TEST_F(TNTFSTest, FixupsPutBackTheStrideEnds)
{
    TRecordBuilder Builder(1);
    TBytes Record = Builder.End();
    TBytes Expected = Record;
    // The builder left the check value in the stride ends and the real bytes behind it, at 50 to
    // 53. Putting them back touches these four bytes and nothing else; the update sequence itself
    // stays as it is.
    Expected[510] = Record[50];
    Expected[511] = Record[51];
    Expected[1022] = Record[52];
    Expected[1023] = Record[53];
    TBytes Fixed = Record;
    TNTFS::ApplyFixups(Fixed, 0);
    EXPECT_EQ(Fixed, Expected);

    // A stride whose check value does not match keeps its stored bytes.
    TBytes Damaged = Record;
    // Changing one of the two bytes is enough to break the second stride's check. The first stride
    // is still put back, so each stride is judged by itself and a torn write costs only its own
    // part of the record.
    Damaged[1022] = 0x77;
    TNTFS::ApplyFixups(Damaged, 0);
    EXPECT_EQ(Damaged[510], Record[50]);
    EXPECT_EQ(Damaged[1022], 0x77);
    EXPECT_EQ(Damaged[1023], Record[1023]);

    // The record may lie anywhere in a buffer; a short buffer is left alone.
    TBytes Shifted(100, 0xEE);
    Shifted.insert(Shifted.end(), Record.begin(), Record.end());
    TNTFS::ApplyFixups(Shifted, 100);
    EXPECT_TRUE(std::equal(Expected.begin(), Expected.end(), Shifted.begin() + 100));
    // Six bytes hold the signature and the offset of the update sequence but no longer its count
    // at byte 6, so there is nothing to apply.
    TBytes Short(Record.begin(), Record.begin() + 6);
    TNTFS::ApplyFixups(Short, 0);
    EXPECT_EQ(Short, TBytes(Record.begin(), Record.begin() + 6));
}

TEST_F(TNTFSTest, AttributeHelpers)
{
    // The names are those of the NTFS attribute types. 0xF0 is a multiple of 0x10 like the others
    // but has no name here, and the answer is an empty string.
    EXPECT_EQ(TNTFS::GetAttributeTypeName(0x80), "$DATA");
    EXPECT_EQ(TNTFS::GetAttributeTypeName(0x100), "$LOGGED_UTILITY_STREAM");
    EXPECT_EQ(TNTFS::GetAttributeTypeName(0xF0), "");
    struct TCase
    {
        const char* Name;
        std::u16string StreamName;
        bool Main;
    };
    const TCase Cases[] = {{"unnamed", u"", true}, {"named $DATA", u"$DATA", true}, {"named", u"secret", false}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRecordBuilder Builder(1);
        const TBytes Record = Builder.Resident(0x80, {1, 2, 3}, Case.StreamName).End();
        EXPECT_EQ(NTFS->IsMainDataAttribute(Record, 56), Case.Main);
    }
    // The length of the attribute's name would be at byte 56 + 9 = 65, beyond these 60 bytes. A
    // name that cannot be read counts as none, which makes the attribute a main data stream.
    EXPECT_TRUE(NTFS->IsMainDataAttribute(TBytes(60, 0), 56)) << "a buffer that ends before the name";
    const double Expected = EncodeDateTime(2021, 5, 6, 7, 8, 10);
    // The conversion answers in local time. Pinned to UTC, it must give back the very date that
    // was written, whatever the zone of the machine is.
    TScopedTimeZone Zone("UTC");
    const uint64_t Time = FileTime(static_cast<int64_t>(DateTimeToUnixTime(Expected)));
    EXPECT_NEAR(TNTFS::FileTimeToDateTime(static_cast<uint32_t>(Time), static_cast<uint32_t>(Time >> 32)), Expected,
                1e-7);
}

// ---------------------------------------------------------------------------------------------
// Boot sector and geometry
// ---------------------------------------------------------------------------------------------

TBytes BootSector(uint16_t ABytesPerSector, uint8_t ASectorsPerCluster, uint8_t AClustersPerRecord)
{
    // Only the fields that the checks and the geometry need are filled: bytes per sector at 11,
    // sectors per cluster at 13, the number of sectors at 40, the cluster of the MFT at 48, the
    // record size at 64 and the 55 AA signature. Everything between stays zero, which the reserved
    // fields have to be.
    TBytes Sector(512, 0);
    Sector[0] = 0xEB;
    Sector[1] = 0x52;
    Sector[2] = 0x90;
    std::memcpy(Sector.data() + 3, "NTFS    ", 8);
    Put(Sector, 11, ABytesPerSector, 2);
    Sector[13] = ASectorsPerCluster;
    // 4095 comes back as the sector count of a drive that has none of its own. With the MFT at
    // cluster 4, its first sector is expected at 4 times the sectors per cluster.
    Put(Sector, 40, 4095, 8);
    Put(Sector, 48, 4, 8);
    Sector[64] = AClustersPerRecord;
    Sector[510] = 0x55;
    Sector[511] = 0xAA;
    return Sector;
}

TEST_F(TNTFSTest, BootSectorTestAndSizes)
{
    struct TCase
    {
        const char* Name;
        uint16_t BytesPerSector;
        uint8_t SectorsPerCluster;
        // From 0x80 on the byte is a negative power of two in bytes: 0xF6 is -10 and means 2^10 =
        // 1024. Below that it counts clusters, so 2 with clusters of 4096 bytes means 8192. A size
        // that cannot be used, such as 128 bytes, 128 KiB or 0, falls back to 1024 and does not
        // cost the volume its acceptance.
        uint8_t ClustersPerRecord;
        bool Accepted;
        int32_t Sectors;
        int32_t RecordSize;
    };
    // Sectors per cluster above 0x80 are negative powers as well: 0xF4 is -12, thus 4096 sectors
    // or 2 MiB. 0x80 itself is the plain number 128. The limit goes by bytes and not by sectors:
    // 0xF7 gives 512 sectors, which at 4096 bytes are the accepted 2 MiB, and 0xF6 doubles that
    // and is refused.
    const TCase Cases[] = {
        {"0xF4: 4096 sectors, 2 MiB", 512, 0xF4, 0xF6, true, 4096, 1024},
        {"0x80: 128 sectors", 512, 0x80, 0xF6, true, 128, 1024},
        {"3 sectors", 512, 3, 0xF6, false, 0, 0},
        {"0 sectors", 512, 0, 0xF6, false, 0, 0},
        {"0x81 shifts by 127", 512, 0x81, 0xF6, false, 0, 0},
        {"0xE2: clusters of 2^30 sectors", 512, 0xE2, 0xF6, false, 0, 0},
        {"0xF3: 4 MiB clusters", 512, 0xF3, 0xF6, false, 0, 0},
        {"0xF7 with 4096-byte sectors: 2 MiB", 4096, 0xF7, 0xF4, true, 512, 4096},
        {"0xF6 with 4096-byte sectors: 4 MiB", 4096, 0xF6, 0xF4, false, 0, 0},
        {"bytes per sector not a multiple of 512", 1000, 8, 0xF6, false, 0, 0},
        {"record byte 0xF5: 2048", 512, 8, 0xF5, true, 8, 2048},
        {"record of 1024 on 4096-byte sectors", 4096, 1, 0xF6, true, 1, 1024},
        {"record of 2 clusters", 512, 1, 2, true, 1, 1024},
        {"record of 2 clusters of 8 sectors", 512, 8, 2, true, 8, 8192},
        {"record byte 0x80 would shift by 128", 512, 8, 0x80, true, 8, 1024},
        {"record byte 0xDF would shift by 33", 512, 8, 0xDF, true, 8, 1024},
        {"record byte 0xF0: 64 KiB", 512, 8, 0xF0, true, 8, 65536},
        {"record byte 0xEF: 128 KiB", 512, 8, 0xEF, true, 8, 1024},
        {"record byte 0xF9: 128 bytes", 512, 8, 0xF9, true, 8, 1024},
        {"record of 127 clusters of 64 KiB", 512, 128, 0x7F, true, 128, 1024},
        {"record byte 0", 512, 8, 0, true, 8, 1024},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Sector = BootSector(Case.BytesPerSector, Case.SectorsPerCluster, Case.ClustersPerRecord);
        EXPECT_EQ(NTFS->IsPartition(Sector, 0), Case.Accepted);
        // The position of the case in the array names its image, so no case overwrites the file
        // that the drive of an earlier one refers to.
        const std::filesystem::path Image =
            FFolder.Path() / (std::string("boot-") + std::to_string(&Case - Cases) + ".img");
        std::ofstream(Image, std::ios::binary).write(reinterpret_cast<const char*>(Sector.data()), 512);
        // The rest of the image is zeros. The reader also looks at the last sector and around the
        // middle, and there must be no second boot sector that could answer for a refused one.
        std::filesystem::resize_file(Image, 64 * 4096);
        const int32_t Number = AddImage(Image, 512);
        // With 0 the reader takes the count from the boot sector; a count that the drive already
        // has would stay and hide the field.
        Drive(Number)->SectorsCount = 0;
        // The last argument leaves out the MFT map and the volume name, since the image holds
        // neither. Only the boot sector and the geometry are tested here.
        EXPECT_EQ(NTFS->GetDriveInfo(Drive(Number), false, true), Case.Accepted);
        if (Case.Accepted) {
            EXPECT_EQ(Drive(Number)->NTFSInfo.SectorsPerCluster, Case.Sectors);
            EXPECT_EQ(Drive(Number)->NTFSInfo.MFTRecordSize, Case.RecordSize);
            EXPECT_EQ(Drive(Number)->BytesPerSector, Case.BytesPerSector);
            EXPECT_EQ(Drive(Number)->SectorsCount, 4095) << "the volume's count when the drive has none";
            EXPECT_EQ(Drive(Number)->NTFSInfo.MFTFirstSector, 4 * Case.Sectors);
        }
    }
    // The reserved fields and the signature.
    TBytes Sector = BootSector(512, 8, 0xF6);
    // Byte 16 belongs to the fields that other file systems use and NTFS keeps at zero, so a value
    // there rules the sector out in spite of its valid signature.
    Sector[16] = 2;
    EXPECT_FALSE(NTFS->IsPartition(Sector, 0));
    Sector = BootSector(512, 8, 0xF6);
    Sector[511] = 0;
    EXPECT_FALSE(NTFS->IsPartition(Sector, 0));
    Sector = BootSector(512, 8, 0xF6);
    std::memset(Sector.data() + 3, ' ', 8);
    EXPECT_TRUE(NTFS->IsPartition(Sector, 0)) << "the OEM name plays no part";
    EXPECT_FALSE(NTFS->IsPartition(TBytes(100, 0), 0));
}

// Works on a map written by hand, without a volume behind it. It fixes how records are placed when
// the map has a gap or ends too early, and what the usage bitmap says beyond its end.
TEST_F(TNTFSTest, MFTMapQueries)
{
    const int32_t Number = AddBareDrive();
    PDriveInfo Info = Drive(Number);
    EXPECT_EQ(NTFS->GetSectorsPerCluster(Info), 8);
    Info->NTFSInfo.SectorsPerCluster = 0;
    EXPECT_EQ(NTFS->GetSectorsPerCluster(Info), 8) << "never read: the default";
    // Sectors of 4096 bytes with records of 1024 put four records into one sector. The map
    // therefore needs the pair of sector and offset, with offsets from 0 to 3072.
    Info->BytesPerSector = 4096;
    Info->NTFSInfo.MFTRecordSize = 1024;
    // Records 0-3 in sector 100, 4 unmapped, 5-9 from sector 300.
    Info->NTFSInfo.MFTStructure = {{100, 0}, {100, 1024}, {100, 2048}, {100, 3072}, {0, 0},
                                   {300, 0}, {300, 1024}, {300, 2048}, {300, 3072}, {301, 0}};
    struct TCase
    {
        int64_t Record;
        bool CanBeNull;
        bool Found;
        int64_t Sector;
        int32_t Offset;
    };
    // A gap is filled by counting from a neighbour: record 4 lies 1024 bytes before sector 300,
    // which is offset 3072 of sector 299. Record 14 is five after record 9, so 5120 bytes from
    // sector 301, which is 302 with offset 1024. When the result may be null, the empty entry
    // itself is returned instead.
    const TCase Cases[] = {
        {2, false, true, 100, 2048},
        {4, true, true, 0, 0},
        // From the next mapped record above: one record before record 5.
        {4, false, true, 299, 3072},
        // Beyond the map: from the last mapped record (9 at sector 301).
        {14, false, true, 302, 1024},
        {-1, false, false, 0, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Record);
        int64_t Sector = -5;
        int32_t Offset = -5;
        ASSERT_EQ(NTFS->GetSectorByMFTNumber(Info, Case.Record, Sector, Offset, Case.CanBeNull), Case.Found);
        if (Case.Found) {
            EXPECT_EQ(Sector, Case.Sector);
            EXPECT_EQ(Offset, Case.Offset);
        }
    }
    int64_t Sector = 0;
    int32_t Offset = 0;
    // Record 14 was placed in sector 302 a moment ago. With 301 sectors that is past the end of
    // the drive, so the same question now gets no answer.
    Info->SectorsCount = 301;
    EXPECT_FALSE(NTFS->GetSectorByMFTNumber(Info, 14, Sector, Offset, false)) << "beyond the drive";
    Info->NTFSInfo.MFTStructure.clear();
    EXPECT_FALSE(NTFS->GetSectorByMFTNumber(Info, 0, Sector, Offset, false));

    // The bits of 0x05 mark records 0 and 2 as used; a clear bit means deleted. One byte covers
    // records 0 to 7, so for record 8 the caller's default decides.
    Info->NTFSInfo.MFTUsage = {0x05};
    EXPECT_FALSE(NTFS->IsMFTDeleted(Info, 0, true));
    EXPECT_TRUE(NTFS->IsMFTDeleted(Info, 1, false));
    EXPECT_TRUE(NTFS->IsMFTDeleted(Info, 8, true)) << "beyond the bitmap: the default";
    EXPECT_FALSE(NTFS->IsMFTDeleted(Info, 8, false));
    // The names are compared exactly: "$mft" in small letters is an ordinary file, and "." is the
    // root folder's own name.
    EXPECT_TRUE(TNTFS::IsSystemFile("$MFT"));
    EXPECT_TRUE(TNTFS::IsSystemFile("."));
    EXPECT_FALSE(TNTFS::IsSystemFile("$mft"));
    EXPECT_FALSE(TNTFS::IsSystemFile("$RECYCLE.BIN"));
}

// ---------------------------------------------------------------------------------------------
// The record parser
// ---------------------------------------------------------------------------------------------

struct TParsed
{
    TFileArray Files;
    bool HaveMainRecord = false;
};

// Runs the parser on a record that begins at byte 0, with its stride ends still replaced as on
// disk. The entries come back to the caller instead of going into the global list. No sector is
// given (-1), and the volume name that the parser may report is dropped.
TParsed Parse(PDriveInfo ADrive, const TBytes& ARecord, int64_t ANumber, bool ARootOnly = false)
{
    TParsed Result;
    std::string Volume;
    NTFS->AnalyseMFTRecord(ADrive, ARecord, 0, true, Result.Files, Result.HaveMainRecord, Volume, ANumber, -1, 0,
                           ARootOnly);
    return Result;
}

// Several names of one file must become the right number of entries. A hard link in another folder
// is an entry of its own, while the short DOS name that accompanies a long one is not.
TEST_F(TNTFSTest, RecordNamesByNamespace)
{
    const int32_t Number = AddBareDrive();
    struct TCase
    {
        const char* Name;
        // Parent folder, namespace and name. The namespaces are those of NTFS: 0 POSIX, 1 Win32, 2
        // DOS, 3 for a name that serves as both Win32 and DOS.
        std::vector<std::tuple<int64_t, uint8_t, std::u16string>> Names;
        std::vector<std::pair<int64_t, std::string>> Expected;
    };
    // The DOS name gives way to the Win32 name whichever comes first. Two POSIX names in one
    // folder both stay. Names are converted to UTF-8: half a surrogate pair becomes the
    // replacement character EF BF BD, while the full pair of the emoji becomes the four bytes F0
    // 9F 98 80.
    const TCase Cases[] = {
        {"DOS then Win32", {{64, 2, u"LONGFI~1.TXT"}, {64, 1, u"Long File.txt"}}, {{64, "Long File.txt"}}},
        {"Win32 then DOS", {{64, 1, u"Long File.txt"}, {64, 2, u"LONGFI~1.TXT"}}, {{64, "Long File.txt"}}},
        {"Win32 and DOS in one", {{64, 3, u"SHORT.TXT"}}, {{64, "SHORT.TXT"}}},
        {"two POSIX names in one folder", {{64, 0, u"a"}, {64, 0, u"b"}}, {{64, "a"}, {64, "b"}}},
        {"names in two folders", {{64, 1, u"x.txt"}, {70, 1, u"y.txt"}}, {{64, "x.txt"}, {70, "y.txt"}}},
        {"POSIX names keep every character", {{64, 0, u"a\\b:c*d"}}, {{64, "a\\b:c*d"}}},
        {"a lone surrogate", {{64, 0, u"x\xD800y"}}, {{64, "x\xEF\xBF\xBDy"}}},
        {"an emoji", {{64, 1, u"e\U0001F600"}}, {{64, "e\xF0\x9F\x98\x80"}}},
        {"no name", {}, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRecordBuilder Builder(1);
        // 0x21 is read-only (1) plus archive (0x20). The hidden bit (2) is clear, and the test
        // looks at all three, so bits that were swapped would be noticed.
        Builder.Resident(0x10, StandardInformation(1600000000, 0x21));
        for (const auto& [Parent, Namespace, Name] : Case.Names)
            Builder.Resident(0x30, FileNameValue(Parent, Namespace, Name, 33));
        Builder.Resident(0x80, TBytes(33, 'x'));
        const TParsed Parsed = Parse(Drive(Number), Builder.End(), 90);
        // The loop below indexes both lists by the same number, so a wrong count has to end the
        // test here.
        ASSERT_EQ(Parsed.Files.size(), Case.Expected.size());
        for (size_t I = 0; I < Case.Expected.size(); ++I) {
            EXPECT_EQ(Parsed.Files[I].ParentCluster, Case.Expected[I].first);
            EXPECT_EQ(Parsed.Files[I].FileInfo.strName, Case.Expected[I].second);
            EXPECT_EQ(Parsed.Files[I].FileInfo.FirstCluster, 90);
            EXPECT_EQ(Parsed.Files[I].FileInfo.aSize, 33);
            EXPECT_FALSE(Parsed.Files[I].FileInfo.blnFolder);
            EXPECT_FALSE(Parsed.Files[I].FileInfo.blnDeleted);
            EXPECT_TRUE(Parsed.Files[I].FileInfo.Atributes.blnReadOnly);
            EXPECT_TRUE(Parsed.Files[I].FileInfo.Atributes.blnArchive);
            EXPECT_FALSE(Parsed.Files[I].FileInfo.Atributes.blnHidden);
        }
    }
}

TEST_F(TNTFSTest, RecordFlagsSizesAndTimes)
{
    TScopedTimeZone Zone("Europe/Berlin");
    const int32_t Number = AddBareDrive();
    // A deleted non-resident file: its data's first sector is kept.
    TRecordBuilder Deleted(0);
    // The run 11 0A 40 is 10 clusters from 0x40, which fits the VCN range 0 to 9. The flag 1 on
    // the data attribute means compressed; the standard information sets no flag at all, so the
    // attribute seen later can come only from there.
    Deleted.Resident(0x10, StandardInformation(1600000000, 0))
        .Resident(0x30, FileNameValue(64, 1, u"gone.bin", 0))
        .NonResident(0x80, 0, 9, {0x11, 0x0A, 0x40, 0x00}, 40000, 0x0001);
    const TParsed Gone = Parse(Drive(Number), Deleted.End(), 91);
    ASSERT_EQ(Gone.Files.size(), 1u);
    const TFileInfo& Info = Gone.Files[0].FileInfo;
    EXPECT_TRUE(Info.blnDeleted);
    EXPECT_EQ(Info.aSize, 40000);
    // The first run's cluster times 8 sectors, thus sector 512. It is recorded for deleted files;
    // the file in use further down has the same run and keeps -1.
    EXPECT_EQ(Info.DataStartingSector, 0x40 * 8);
    EXPECT_TRUE(Info.Atributes.blnCompressed) << "from the data attribute's flags";
    // 2020-09-13 12:26:40 UTC is 14:26:40 in Berlin (summer time).
    EXPECT_NEAR(Info.TimeStamp.dtModified, EncodeDateTime(2020, 9, 13, 14, 26, 40), 1e-6);
    EXPECT_NEAR(Info.TimeStamp.dtAccessed, EncodeDateTime(2020, 9, 13, 14, 28, 20), 1e-6);

    // A folder; an existing file keeps no data sector; an extension record says so.
    TRecordBuilder Folder(3);
    Folder.Resident(0x30, FileNameValue(5, 1, u"dir"));
    const TParsed Dir = Parse(Drive(Number), Folder.End(), 92);
    ASSERT_EQ(Dir.Files.size(), 1u);
    EXPECT_TRUE(Dir.Files[0].FileInfo.blnFolder);
    TRecordBuilder Existing(1);
    Existing.Resident(0x30, FileNameValue(64, 1, u"here.bin")).NonResident(0x80, 0, 9, {0x11, 0x0A, 0x40, 0x00}, 40000);
    EXPECT_EQ(Parse(Drive(Number), Existing.End(), 93).Files[0].FileInfo.DataStartingSector, -1);
    // The base reference 93 turns the record into an extension. Its name belongs to record 93,
    // which HaveMainRecord reports.
    TRecordBuilder Extension(1, 93);
    Extension.Resident(0x30, FileNameValue(64, 1, u"more.bin"));
    EXPECT_TRUE(Parse(Drive(Number), Extension.End(), 94).HaveMainRecord);

    // Only the root's files in a fast root scan, without times.
    TRecordBuilder Root(1);
    // Parent 5 is the record number of the root folder. The standard information is there on
    // purpose: the fast scan must leave its times and its read-only flag out of the entry.
    Root.Resident(0x10, StandardInformation(1600000000, 1)).Resident(0x30, FileNameValue(5, 1, u"top.txt"));
    const TParsed Top = Parse(Drive(Number), Root.End(), 95, true);
    ASSERT_EQ(Top.Files.size(), 1u);
    EXPECT_EQ(Top.Files[0].FileInfo.TimeStamp.dtModified, 0);
    EXPECT_FALSE(Top.Files[0].FileInfo.Atributes.blnReadOnly);
    TRecordBuilder Sub(1);
    Sub.Resident(0x30, FileNameValue(64, 1, u"sub.txt"));
    EXPECT_TRUE(Parse(Drive(Number), Sub.End(), 96, true).Files.empty());

    // Not a record.
    TBytes Garbage = Existing.End();
    // One wrong letter in the signature is enough to make it no record, although all the rest is
    // intact.
    std::memcpy(Garbage.data(), "FILF", 4);
    EXPECT_TRUE(Parse(Drive(Number), Garbage, 97).Files.empty());
}

TEST_F(TNTFSTest, FolderNumberFromItsIndex)
{
    const int32_t Number = AddBareDrive();
    TRecordBuilder Folder(3);
    Folder.Resident(0x30, FileNameValue(5, 1, u"found")).Resident(0x90, IndexRootValue(1234), u"$I30");
    // With the number -1 the parser has to find the folder's number by itself. The entry in the
    // folder's index names its parent, 1234, and that parent is this folder.
    const TParsed Parsed = Parse(Drive(Number), Folder.End(), -1);
    ASSERT_EQ(Parsed.Files.size(), 1u);
    EXPECT_EQ(Parsed.Files[0].FileInfo.FirstCluster, 1234);
    // A known number stays.
    EXPECT_EQ(Parse(Drive(Number), Folder.End(), 77).Files[0].FileInfo.FirstCluster, 77);
}

// Follows records through AnalyseRecord into the global list. It checks which folder they are put
// in, when they count as deleted, and what happens to a record whose number is not known. The
// cases run on one drive in turn, so the system-data folder has to appear just once.
TEST_F(TNTFSTest, AddedRecordsFindTheirFolders)
{
    const int32_t Number = AddBareDrive();
    PDriveInfo Info = Drive(Number);
    // Every record is in use in the bitmap but 41.
    Info->NTFSInfo.MFTUsage = TBytes(8, 0xFF);
    // Byte 5 covers records 40 to 47 and 0xFD clears its bit 1, which is record 41.
    Info->NTFSInfo.MFTUsage[5] = 0xFD;
    struct TCase
    {
        const char* Name;
        uint16_t Flags;
        int64_t Record;
        int64_t Parent;
        std::u16string FileName;
        bool Listed;
        int64_t ExpectedParent;
        bool Deleted;
    };
    // Files whose parent is record 5 go to the pseudo folder -9 when their name is one of the
    // metadata names and to the root, -8, otherwise. A record is deleted when either source says
    // so: record 41 is marked in use but free in the bitmap, and the second record 40 has its own
    // flag cleared while the bitmap still holds it.
    const TCase Cases[] = {
        {"$MFT goes to the system data", 1, 0, 5, u"$MFT", true, -9, false},
        {"$Extend too", 3, 11, 5, u"$Extend", true, -9, false},
        {"$RECYCLE.BIN has an extension", 3, 30, 5, u"$RECYCLE.BIN", true, -8, false},
        {"a root file", 1, 40, 5, u"top.txt", true, -8, false},
        {"in use but not in the bitmap", 1, 41, 5, u"stale.txt", true, -8, true},
        {"cleared in-use bit wins over the bitmap", 0, 40, 64, u"old.txt", true, 64, true},
        {"the root itself", 3, 5, 5, u".", false, 0, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const size_t Before = Files->List.size();
        TRecordBuilder Builder(Case.Flags);
        const TBytes Record = Builder.Resident(0x30, FileNameValue(Case.Parent, 3, Case.FileName)).End();
        EXPECT_TRUE(NTFS->AnalyseRecord(Record, 0, Number, Case.Record, -1, 0, true));
        // AnalyseRecord answered true for the root folder too. The answer says that the bytes were
        // a record, not that an entry was added, so the list has to be looked at separately.
        if (!Case.Listed) {
            EXPECT_EQ(Files->List.size(), Before);
            continue;
        }
        // The first metadata file also brings the system-data folder with it. That folder is
        // entered before the file, so the last entry is still the one to check.
        const TFile& Added = Files->List.back();
        EXPECT_EQ(Added.ParentCluster, Case.ExpectedParent);
        EXPECT_EQ(Added.FileInfo.FirstCluster, Case.Record);
        EXPECT_EQ(Added.FileInfo.blnDeleted, Case.Deleted);
        EXPECT_EQ(Added.FileInfo.aDriveNumber, Number);
    }
    EXPECT_FALSE(NTFS->AnalyseRecord(TBytes(1024, 0), 0, Number, 42, -1, 0, true)) << "not a record";
    int32_t SystemFolders = 0;
    for (const TFile& File : Files->List) {
        if (File.FileInfo.FirstCluster == cSystemDataCluster) {
            ++SystemFolders;
            EXPECT_EQ(File.ParentCluster, cRootCluster);
            EXPECT_TRUE(File.FileInfo.blnFolder);
            EXPECT_EQ(File.FileInfo.strName.substr(0, 2), "$ ");
        }
    }
    EXPECT_EQ(SystemFolders, 1) << "one system-data folder, however many metadata files";

    // A record of unknown number waits for its number.
    TRecordBuilder Unknown(1);
    const TBytes Record = Unknown.Resident(0x30, FileNameValue(64, 1, u"where.txt")).End();
    const size_t Before = Files->List.size();
    // Without a number the record cannot be placed in the tree, so it stays off the list. Its
    // sector 777 and offset 512 are kept, for they are what a number can later be worked out from.
    EXPECT_TRUE(NTFS->AnalyseRecord(Record, 0, Number, -1, 777, 512, true));
    EXPECT_EQ(Files->List.size(), Before);
    ASSERT_EQ(Info->NTFSInfo.UnknownFirstClusterFiles.size(), 1u);
    EXPECT_EQ(Info->NTFSInfo.UnknownFirstClusterFiles[0].strName, "where.txt");
    EXPECT_EQ(Info->NTFSInfo.UnknownFirstClusterFiles[0].FirstSector, 777);
    EXPECT_EQ(Info->NTFSInfo.UnknownFirstClusterFiles[0].OffsetInSector, 512);
}

TEST_F(TNTFSTest, DuplicateFoldersOfUnknownNumber)
{
    struct TEntry
    {
        std::string Name;
        bool Folder;
        bool Deleted;
        // Tells whether the folder's number is certain. Only an entry of the unknown kind may be
        // given up as a duplicate.
        TFirstClusterInfo Info;
    };
    struct TCase
    {
        const char* Name;
        std::vector<TEntry> Entries;
        std::vector<size_t> Kept;
    };
    // A folder of unknown number goes when a folder with the same parent, name and deleted flag
    // stands before it; the order decides, and a known one is never dropped. In the last case A at
    // 2 and 5 repeat A at 0, and B at 4 repeats B at 1, while B at 3 is known and stays. That
    // leaves 0, 1 and 3.
    const TCase Cases[] = {
        {"known then unknown", {{"A", true, false, fciNormal}, {"A", true, false, fciUnknown}}, {0}},
        {"unknown then known", {{"A", true, false, fciUnknown}, {"A", true, false, fciNormal}}, {0, 1}},
        {"deleted differs", {{"A", true, false, fciNormal}, {"A", true, true, fciUnknown}}, {0, 1}},
        {"name case differs", {{"A", true, false, fciNormal}, {"a", true, false, fciUnknown}}, {0, 1}},
        {"a file is no folder", {{"A", true, false, fciNormal}, {"A", false, false, fciUnknown}}, {0, 1}},
        {"several repeats",
         {{"A", true, false, fciNormal},
          {"B", true, false, fciUnknown},
          {"A", true, false, fciUnknown},
          {"B", true, false, fciNormal},
          {"B", true, false, fciUnknown},
          {"A", true, false, fciUnknown}},
         {0, 1, 3}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // A drive per case, because the lists of folder contents belong to the drive and would
        // otherwise carry entries from one case to the next.
        const int32_t Number = AddBareDrive();
        std::vector<int64_t> Indexes;
        for (size_t I = 0; I < Case.Entries.size(); ++I) {
            TFileInfo Info;
            Files->ClearInfo(Info, Number);
            Info.strName = Case.Entries[I].Name;
            Info.blnFolder = Case.Entries[I].Folder;
            Info.blnDeleted = Case.Entries[I].Deleted;
            Info.FirstClusterInfo = Case.Entries[I].Info;
            // Every entry gets a number of its own, so duplicates can be told only by name, kind
            // and parent.
            Info.FirstCluster = 1000 + static_cast<int64_t>(I);
            Indexes.push_back(Files->Add(Info, 64, false));
        }
        NTFS->DeleteDuplicateFolders(Drive(Number));
        std::vector<int64_t> Expected;
        for (size_t Position : Case.Kept)
            Expected.push_back(Indexes[Position]);
        // ParentClusters[64] holds the positions in the file list of what lies in folder 64, in
        // the order of adding. Positions returned by Add are therefore what it is compared with.
        EXPECT_EQ(Drive(Number)->ParentClusters[64], Expected);
    }
}

TEST_F(TNTFSTest, AttributeListsGatherTheExtensionRecords)
{
    const int32_t Number = AddBareDrive();
    // Resident list naming records 90 (itself), 91, 91 again and 92.
    TBytes List;
    for (int64_t Record : {90, 91, 91, 92}) {
        // An entry of an attribute list has its type at 0, its own length at 4 and the reference
        // of the record that holds the attribute at 16. Only the six bytes of the number are
        // written; the sequence number stays 0.
        TBytes Entry(32, 0);
        Put(Entry, 0, 0x30, 4);
        Put(Entry, 4, 32, 2);
        Put(Entry, 16, static_cast<uint64_t>(Record), 6);
        List.insert(List.end(), Entry.begin(), Entry.end());
    }
    TRecordBuilder Builder(1);
    const TBytes Record = Builder.Resident(0x20, List).End();
    std::vector<int64_t> Visit{90};
    std::vector<int64_t> Analysed;
    // Record 90 is already on the visit list and 91 occurs twice, yet each is listed once. The
    // list is resident, so its numbers are taken although this drive has no MFT map to locate them
    // with.
    NTFS->AnalyseAttributeList(Drive(Number), Record, 56, Visit, Analysed);
    EXPECT_EQ(Visit, (std::vector<int64_t>{90, 91, 92}));
    // The head moves over to the analysed list. AnalyseAttributeList looks at both lists, which is
    // what keeps records that name each other from being visited again and again.
    TNTFS::NextMFTRecord(Visit, Analysed);
    EXPECT_EQ(Visit, (std::vector<int64_t>{91, 92}));
    EXPECT_EQ(Analysed, (std::vector<int64_t>{90}));

    // A record whose list names only itself: parsed once, its names once.
    TRecordBuilder Self(1);
    TBytes SelfList(32, 0);
    Put(SelfList, 4, 32, 2);
    Put(SelfList, 16, 90, 6);
    Self.Resident(0x20, SelfList).Resident(0x30, FileNameValue(64, 1, u"self.txt"));
    // The list leads back to the record being parsed. It must not be read a second time, or its
    // name would appear twice.
    const TParsed Parsed = Parse(Drive(Number), Self.End(), 90);
    ASSERT_EQ(Parsed.Files.size(), 1u);
    EXPECT_EQ(Parsed.Files[0].FileInfo.strName, "self.txt");

    // A record whose extension record cannot be located yields nothing.
    TRecordBuilder Lost(1);
    TBytes LostList(32, 0);
    Put(LostList, 4, 32, 2);
    Put(LostList, 16, 95, 6);
    Lost.Resident(0x20, LostList).Resident(0x30, FileNameValue(64, 1, u"lost.txt"));
    // The bare drive has no map, so record 95 cannot be found. The whole file is left out then,
    // even though its name stands in the record at hand.
    EXPECT_TRUE(Parse(Drive(Number), Lost.End(), 90).Files.empty());
}

TEST_F(TNTFSTest, AnAttributeListEntryMayCrossIntoTheNextCluster)
{
    // A non-resident list in clusters 10 and 11 of 512 bytes: 15 entries of 32 bytes naming record
    // 70, then one of 64 bytes (record 77) across the clusters' border, then one for record 78.
    TBytes List;
    // Appends one entry of any length to the list. The length is written into the entry as well,
    // since the reader steps from entry to entry by it.
    const auto Entry = [&](int64_t ALength, int64_t ARecord) {
        TBytes One(static_cast<size_t>(ALength), 0);
        Put(One, 0, 0x80, 4);
        Put(One, 4, static_cast<uint64_t>(ALength), 2);
        Put(One, 16, static_cast<uint64_t>(ARecord), 6);
        List.insert(List.end(), One.begin(), One.end());
    };
    // 15 * 32 = 480 bytes, so the entry of 64 bytes covers bytes 480 to 543 and lies across the
    // border at 512. The last one follows at 544, and it is found only if the step over the border
    // was right.
    for (int32_t I = 0; I < 15; ++I)
        Entry(32, 70);
    Entry(64, 77);
    Entry(32, 78);
    const std::filesystem::path Image = FFolder.Path() / "list.img";
    // resize_file needs an existing file, so the inner lambda creates one of a single byte before
    // it is extended to 1 MiB.
    std::filesystem::resize_file(
        [&] {
            std::ofstream(Image, std::ios::binary).put(0);
            return Image;
        }(),
        2048 * 512);
    WriteFile(Image, 10 * 512, List);
    const int32_t Number = AddImage(Image, 512);
    // One sector per cluster makes the run 11 02 0A two clusters of 512 bytes at cluster 10, which
    // is where the list was written.
    Drive(Number)->NTFSInfo.SectorsPerCluster = 1;
    // Numbers from a non-resident list are taken only when the map can locate them. These two
    // entries suffice, because a record beyond the map is placed by counting on from the last one.
    Drive(Number)->NTFSInfo.MFTStructure = {{40, 0}, {42, 0}};
    TRecordBuilder Builder(1);
    const TBytes Record =
        Builder.NonResident(0x20, 0, 1, {0x11, 0x02, 0x0A, 0x00}, static_cast<int64_t>(List.size())).End();
    std::vector<int64_t> Visit{69};
    NTFS->AnalyseAttributeList(Drive(Number), Record, 56, Visit, {});
    EXPECT_EQ(Visit, (std::vector<int64_t>{69, 70, 77, 78}));
}

// ---------------------------------------------------------------------------------------------
// mkntfs volumes, damaged ones
// ---------------------------------------------------------------------------------------------

// The offset of the first attribute of type AType in the record at ARecord of ABuffer, -1.
int64_t FindAttribute(const TBytes& ABuffer, int64_t ARecord, uint32_t AType)
{
    // Byte 20 of a record holds the offset of its first attribute, and each attribute gives its
    // length at byte 4. The answer counts from the start of ABuffer, not of the record.
    int64_t Attribute = ARecord + static_cast<int64_t>(GetUIntFromBytes(ABuffer, ARecord + 20, 2));
    for (int32_t I = 0; I < 64; ++I) {
        const uint32_t Type = static_cast<uint32_t>(GetUIntFromBytes(ABuffer, Attribute, 4));
        if (Type == AType)
            return Attribute;
        const int64_t Length = static_cast<int64_t>(GetUIntFromBytes(ABuffer, Attribute + 4, 4));
        // A length of 0 would keep the walk in one place for ever, so it ends the search like the
        // end marker does. The limit of 64 steps bounds it for any other content.
        if (Type == 0xFFFFFFFF || Length == 0)
            return -1;
        Attribute += Length;
    }
    return -1;
}

// A freshly formatted volume has only metadata files, so the geometry, the name, the free size and
// the listing can all be compared without a mount.
TEST_F(TNTFSTest, EmptyVolumeFromMkntfs)
{
    VELMORA_NEED_TOOL("mkntfs");
    const std::filesystem::path Image = MakeEmptyVolume("base.img");
    const int32_t Number = AddImage(Image, 512);
    ASSERT_TRUE(NTFS->GetDriveInfo(Drive(Number), true, false));
    const TNTFSInfo& Info = Drive(Number)->NTFSInfo;
    EXPECT_EQ(Drive(Number)->VolumeName, "BASE");
    EXPECT_EQ(Info.SectorsPerCluster, 8);
    EXPECT_EQ(Info.MFTRecordSize, 1024);
    EXPECT_GE(Info.MFTStructure.size(), 16u);
    EXPECT_FALSE(Info.MFTUsage.empty());
    {
        // The free size from $Bitmap, within a cluster of what ntfsinfo counts.
        std::string Output;
        ASSERT_EQ(RunCommand("ntfsinfo -m " + Quote(Image.string()) + " 2>/dev/null", &Output), 0);
        const size_t At = Output.find("Free Clusters: ");
        ASSERT_NE(At, std::string::npos);
        // The text "Free Clusters: " is 15 characters long, and the number after it counts
        // clusters of 4096 bytes. A difference of one cluster is allowed between the two counts.
        EXPECT_LE(std::abs(Drive(Number)->aFreeSize - std::stoll(Output.substr(At + 15)) * 4096), 4096);
    }
    // Records 0, 3, 5 and 11 are $MFT, $Volume, the root folder and $Extend. Their fixups are not
    // applied, which the signature in the first four bytes does not depend on.
    for (int64_t Record : {0, 3, 5, 11}) {
        TBytes Bytes;
        ASSERT_TRUE(NTFS->ReadMFTRecordByNumber(Drive(Number), Record, Bytes));
        EXPECT_TRUE(NTFS->IsMFT(Bytes, 0)) << Record;
    }
    Drives->List[static_cast<size_t>(Number)].VolumeName.clear();
    NTFS->AnalyseSystem(Number);
    EXPECT_EQ(Drive(Number)->Analysed, aiFull);
    std::string SystemFolder;
    const TListing Ours = OurListing(Number, &SystemFolder);
    // fls is asked for only at this point, so the checks above have been made before the test can
    // be skipped for lack of it.
    VELMORA_NEED_TOOL("fls");
    EXPECT_EQ(Ours, FlsListing(Image, SystemFolder)) << Difference(Ours, FlsListing(Image, SystemFolder));
}

// Each case spoils a fresh copy of one volume and runs the full analysis over it. No particular
// listing is expected. What counts is that the analysis returns and that neither the map, the
// bitmap, the number of reads nor the listing grows with a number taken from the damaged bytes.
TEST_F(TNTFSTest, DamagedVolumesGiveNeutralResults)
{
    VELMORA_NEED_TOOL("mkntfs");
    const std::filesystem::path Base = MakeEmptyVolume("base.img");
    // Where records 0 and 5 lie (a fresh volume's MFT is contiguous).
    const TBytes Boot = ReadFile(Base, 0, 512);
    // Byte 48 of the boot sector is the cluster of the MFT; the volume was made with clusters of
    // 4096 bytes.
    const int64_t MFT = static_cast<int64_t>(GetUIntFromBytes(Boot, 48, 8)) * 4096;
    const TBytes Record0 = ReadFile(Base, MFT, 1024);
    const TBytes Record5 = ReadFile(Base, MFT + 5 * 1024, 1024);
    // The offsets are taken once from the undamaged volume and hold for all its copies. The
    // patches go straight to the disk bytes and lie before the first stride end, so the update
    // sequence stays valid.
    const int64_t Data0 = FindAttribute(Record0, 0, 0x80);
    const int64_t Names5 = FindAttribute(Record5, 0, 0x30);
    ASSERT_GT(Data0, 0);
    ASSERT_GT(Names5, 0);
    struct TCase
    {
        const char* Name;
        std::function<void(const std::filesystem::path&)> Damage;
    };
    const TCase Cases[] = {
        {"truncated in the MFT",
         [&](const std::filesystem::path& AImage) {
             // Eight records remain, so the map of a larger MFT points past the end of the image.
             std::filesystem::resize_file(AImage, static_cast<uintmax_t>(MFT + 8 * 1024));
         }},
        {"truncated to the boot sector",
         [](const std::filesystem::path& AImage) { std::filesystem::resize_file(AImage, 512); }},
        {"attribute length 0",
         [&](const std::filesystem::path& AImage) {
             // The length field of the root's name attribute. A walk that only added the length
             // would stand still here.
             WriteFile(AImage, MFT + 5 * 1024 + Names5 + 4, {0, 0, 0, 0});
         }},
        {"attribute length past the record",
         [&](const std::filesystem::path& AImage) {
             // 0xFF00 is 65280 bytes, far more than the 1024 of the record, and it hits the
             // attribute that describes the MFT itself.
             WriteFile(AImage, MFT + Data0 + 4, {0x00, 0xFF, 0x00, 0x00});
         }},
        {"first attribute past the record",
         [&](const std::filesystem::path& AImage) {
             // Byte 20 is the offset of the first attribute, and 0xFFF0 leads 65520 bytes away
             // from the record's start.
             WriteFile(AImage, MFT + 5 * 1024 + 20, {0xF0, 0xFF});
         }},
        {"a $MFT run of 2^40 clusters",
         [&](const std::filesystem::path& AImage) {
             TBytes Patch;
             // The damage agrees with itself: the last VCN is 2^40 - 1, the run has six length
             // bytes with 2^40 clusters at cluster 4, and the sizes are 2^40 * 4096 = 2^52 bytes.
             // Only a comparison with the size of the volume shows that it cannot be true.
             Put(Patch, 0, (uint64_t(1) << 40) - 1, 8);
             WriteFile(AImage, MFT + Data0 + 24, Patch);
             const int64_t Runs = static_cast<int64_t>(GetUIntFromBytes(Record0, Data0 + 32, 2));
             WriteFile(AImage, MFT + Data0 + Runs, {0x16, 0, 0, 0, 0, 0, 0x01, 0x04, 0x00});
             TBytes Sizes;
             Put(Sizes, 0, uint64_t(1) << 52, 8);
             Put(Sizes, 8, uint64_t(1) << 52, 8);
             WriteFile(AImage, MFT + Data0 + 40, Sizes);
         }},
        {"a $MFT claiming 2^40 records",
         [&](const std::filesystem::path& AImage) {
             TBytes Sizes;
             // 2^50 bytes are 2^40 records of 1024 bytes, and the last VCN is set to match: 2^50 /
             // 4096 = 2^38 clusters. The run list keeps its true length, so the sizes promise far
             // more than the runs deliver.
             Put(Sizes, 0, uint64_t(1) << 50, 8);
             Put(Sizes, 8, uint64_t(1) << 50, 8);
             WriteFile(AImage, MFT + Data0 + 40, Sizes);
             TBytes Last;
             Put(Last, 0, (uint64_t(1) << 38) - 1, 8);
             WriteFile(AImage, MFT + Data0 + 24, Last);
         }},
        {"the bitmap claims 2^40 bytes",
         [&](const std::filesystem::path& AImage) {
             const int64_t Bitmap = FindAttribute(Record0, 0, 0xB0);
             // The MFT's bitmap may be stored either way. A non-resident one has its size at 48; a
             // resident one has the length of its value at 16, which becomes nearly 2 GiB.
             if (Bitmap > 0 && GetUIntFromBytes(Record0, Bitmap + 8, 1) == 1) {
                 TBytes Size;
                 Put(Size, 0, uint64_t(1) << 40, 8);
                 WriteFile(AImage, MFT + Bitmap + 48, Size);
             } else if (Bitmap > 0) {
                 WriteFile(AImage, MFT + Bitmap + 16, {0xFF, 0xFF, 0xFF, 0x7F});
             }
         }},
        {"an attribute list naming its own record",
         [&](const std::filesystem::path& AImage) {
             // Record 5's first attribute becomes a resident list naming record 5 twice.
             const int64_t First = static_cast<int64_t>(GetUIntFromBytes(Record5, 20, 2));
             // 24 bytes of header and two entries of 32 bytes, laid over the beginning of the
             // record's attributes. Both entries name record 5, the record they stand in.
             TBytes List(24 + 64, 0);
             Put(List, 0, 0x20, 4);
             Put(List, 4, 24 + 64, 4);
             Put(List, 16, 64, 4);
             Put(List, 20, 24, 2);
             Put(List, 24 + 4, 32, 2);
             Put(List, 24 + 16, 5, 6);
             Put(List, 24 + 32 + 4, 32, 2);
             Put(List, 24 + 32 + 16, 5, 6);
             WriteFile(AImage, MFT + 5 * 1024 + First, List);
         }},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::filesystem::path Image = FFolder.Path() / "damaged.img";
        std::filesystem::copy_file(Base, Image, std::filesystem::copy_options::overwrite_existing);
        Case.Damage(Image);
        const int32_t Number = AddImage(Image, 512);
        int64_t Reads = 0;
        // The second hook is asked before a read with its path, offset and length, and true lets
        // the read go ahead. Here it only counts.
        General->SetDeviceHooks({nullptr, [&](const std::string&, int64_t, int64_t) {
                                     ++Reads;
                                     return true;
                                 }});
        NTFS->AnalyseSystem(Number);
        // The hook refers to Reads, which ends with this round of the loop, so it must be removed
        // before that.
        General->SetDeviceHooks({});
        const TNTFSInfo& Info = Drive(Number)->NTFSInfo;
        // The number of records that would fill the entire volume, for 16 MiB and 1024 bytes
        // 16384. The map cannot need more, and the bitmap takes one bit for each. The maximum with
        // 1 avoids a division by zero when no record size was read.
        const int64_t VolumeRecords = Drive(Number)->SectorsCount * 512 / std::max(Info.MFTRecordSize, 1);
        EXPECT_LE(static_cast<int64_t>(Info.MFTStructure.size()), VolumeRecords);
        EXPECT_LE(static_cast<int64_t>(Info.MFTUsage.size()), VolumeRecords / 8 + 8);
        EXPECT_LT(Reads, 20000) << "reads stay bounded";
        TFileArray Listed;
        NTFS->GetFiles(Drive(Number), Listed, false, {});
        EXPECT_LE(Listed.size(), static_cast<size_t>(VolumeRecords) * 2);
    }
}

// ---------------------------------------------------------------------------------------------
// Volumes filled through ntfs-3g, against fls and ntfsinfo
// ---------------------------------------------------------------------------------------------

struct TFixtureCase
{
    const char* Image;
    int32_t BytesPerSector;
};

// googletest finds the function through the namespace of the type, so it has to stay beside
// TFixtureCase. Without it a failing case would be shown as raw bytes and not by its image.
void PrintTo(const TFixtureCase& ACase, std::ostream* AStream)
{
    *AStream << ACase.Image;
}

// Each TEST_P of this class runs once for every image in the INSTANTIATE_TEST_SUITE_P list below:
// the ordinary volume, one with clusters of 512 bytes, where a record is larger than a cluster,
// and one with sectors of 4096 bytes.
class TNTFSFixtureTest : public TNTFSTest, public ::testing::WithParamInterface<TFixtureCase>
{};

TEST_P(TNTFSFixtureTest, ListingEqualsFls)
{
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam().Image);
    const int32_t Number = AddImage(Image, GetParam().BytesPerSector);
    std::vector<double> Progress;
    // The callback writes into a local vector, so it is taken down right after the analysis; a
    // later call would reach into a vector that no longer exists.
    OnAnalyseProgressChanged = [&](double APosition) { Progress.push_back(APosition); };
    NTFS->AnalyseSystem(Number);
    OnAnalyseProgressChanged = nullptr;
    ASSERT_EQ(Drive(Number)->Analysed, aiFull);
    std::string SystemFolder;
    const TListing Ours = OurListing(Number, &SystemFolder);
    const TListing Theirs = FlsListing(Image, SystemFolder);
    EXPECT_EQ(Ours, Theirs) << Difference(Ours, Theirs);
    // A lower bound beside the comparison, so that two listings that are both nearly empty cannot
    // pass as equal.
    EXPECT_GT(Ours.size(), 1700u);
    int64_t Links = 0;
    int64_t Deleted = 0;
    for (const TListingLine& Line : Ours) {
        // The comparisons are added as 0 or 1. rfind with position 0 tests only the beginning of
        // the path.
        Links += std::get<0>(Line).rfind("links/", 0) == 0;
        Deleted += std::get<2>(Line);
    }
    EXPECT_EQ(Links, 61) << "one entry per hard link";
    EXPECT_EQ(Deleted, 5) << "docs/deleted.bin, gone, gone/inner and its two files";

    // Progress: 0, then once per record of the map up to 1.
    const size_t Records = Drive(Number)->NTFSInfo.MFTStructure.size();
    // One value at the start, one for each record and one more at the end. The step after record N
    // is N divided by the number of records; the values must not fall, so the additional last one
    // is not below 1.
    ASSERT_EQ(Progress.size(), Records + 2);
    EXPECT_EQ(Progress.front(), 0.0);
    EXPECT_DOUBLE_EQ(Progress[1], 1.0 / double(Records));
    EXPECT_DOUBLE_EQ(Progress[Records], 1.0);
    EXPECT_TRUE(std::is_sorted(Progress.begin(), Progress.end()));
    // In a full analysis the number of each record is known from the map, so nothing may be left
    // waiting for one.
    EXPECT_TRUE(Drive(Number)->NTFSInfo.UnknownFirstClusterFiles.empty());
}

TEST_P(TNTFSFixtureTest, VolumeInformationEqualsNtfsinfo)
{
    VELMORA_NEED_TOOL("ntfsinfo");
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam().Image);
    std::string Output;
    ASSERT_EQ(RunCommand("ntfsinfo -m " + Quote(Image.string()) + " 2>/dev/null", &Output), 0);
    // Returns the text between "name: " and the end of the line. A field that ntfsinfo does not
    // print gives an empty string, which then fails the comparison instead of ending the test.
    const auto Field = [&](const std::string& AName) {
        const size_t At = Output.find(AName + ": ");
        if (At == std::string::npos)
            return std::string();
        const size_t Start = At + AName.size() + 2;
        return Output.substr(Start, Output.find('\n', Start) - Start);
    };
    const int32_t Number = AddImage(Image, GetParam().BytesPerSector);
    ASSERT_TRUE(NTFS->GetDriveInfo(Drive(Number), false, false));
    const PDriveInfo Info = Drive(Number);
    EXPECT_EQ(Info->VolumeName, Field("Volume Name"));
    EXPECT_EQ(std::to_string(int64_t(Info->NTFSInfo.SectorsPerCluster) * Info->BytesPerSector), Field("Cluster Size"));
    EXPECT_EQ(std::to_string(Info->NTFSInfo.MFTRecordSize), Field("MFT Record Size"));
    EXPECT_EQ(std::to_string(Info->BytesPerSector), Field("Sector Size"));
}

TEST_P(TNTFSFixtureTest, BootSectorCopies)
{
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam().Image);
    const int32_t Sector = GetParam().BytesPerSector;
    // The undamaged image is listed first. Its files stay in the global list, but OurListing picks
    // them by drive number, so they do not mix with those of the damaged copies.
    const TListing Expected = [&] {
        const int32_t Number = AddImage(Image, Sector);
        NTFS->AnalyseSystem(Number);
        return OurListing(Number);
    }();
    const int64_t Sectors = static_cast<int64_t>(std::filesystem::file_size(Image)) / Sector;
    const TBytes Boot = ReadFile(Image, 0, Sector);
    struct TCase
    {
        const char* Name;
        std::vector<int64_t> Zeroed;
        int64_t CopyAt;
    };
    // In the first case the volume's own copy in the last sector is enough and none is written. In
    // the second that copy is wiped too, and a new one is put one sector beyond the middle, so the
    // search has to look around the middle and not only at it.
    const TCase Cases[] = {
        {"first sector zeroed: the copy in the last sector", {0}, -1},
        {"first and last zeroed: a copy in the middle", {0, Sectors - 1}, Sectors / 2 + 1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::filesystem::path Copy = FFolder.Path() / "copy.img";
        std::filesystem::copy_file(Image, Copy, std::filesystem::copy_options::overwrite_existing);
        for (int64_t Zeroed : Case.Zeroed)
            WriteFile(Copy, Zeroed * Sector, TBytes(static_cast<size_t>(Sector), 0));
        if (Case.CopyAt >= 0)
            WriteFile(Copy, Case.CopyAt * Sector, Boot);
        std::string Output;
        // The other tool must fail on the copy; that proves that the boot sector was really wiped
        // and that the listing below depends on the copy.
        EXPECT_NE(RunCommand("fls -f ntfs " + Quote(Copy.string()) + " 2>/dev/null", &Output), 0) << "fls refuses it";
        const int32_t Number = AddImage(Copy, Sector);
        NTFS->AnalyseSystem(Number);
        EXPECT_EQ(Drive(Number)->Analysed, aiFull);
        EXPECT_EQ(Drive(Number)->FirstSector, 0);
        const TListing Ours = OurListing(Number);
        EXPECT_EQ(Ours, Expected) << Difference(Ours, Expected);
    }
}

// Checks the map byte by byte. icat writes the MFT as one file in which record N stands at N times
// the record size, and each record that our reader fetches through its map has to equal that
// piece.
TEST_P(TNTFSFixtureTest, EveryMappedRecordIsARecord)
{
    VELMORA_NEED_TOOL("icat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam().Image);
    // The $MFT's data as sleuthkit reads it: record N at byte N x record size.
    const std::filesystem::path MFT = FFolder.Path() / "mft.bin";
    ASSERT_EQ(RunCommand("icat -f ntfs " + Quote(Image.string()) + " 0 > " + Quote(MFT.string())), 0);
    const int32_t Number = AddImage(Image, GetParam().BytesPerSector);
    ASSERT_TRUE(NTFS->GetDriveInfo(Drive(Number), false, false));
    const TNTFSInfo& Info = Drive(Number)->NTFSInfo;
    EXPECT_GT(Info.MFTRuns.size(), 20u) << "the fixture's MFT lies in dozens of runs";
    // Every record the bitmap marks in use starts with a signature and names itself.
    int64_t InUse = 0;
    int64_t Split = 0;
    const int64_t ClusterBytes = int64_t(Info.SectorsPerCluster) * Drive(Number)->BytesPerSector;
    for (int64_t N = 0; N < static_cast<int64_t>(Info.MFTStructure.size()); ++N) {
        if (NTFS->IsMFTDeleted(Drive(Number), N, true))
            continue;
        ++InUse;
        // Split: its first and last byte lie in different runs.
        const auto RunOf = [&](int64_t AByte) {
            // A byte position is turned into its VCN and then into the run that covers it; -1
            // means that no run does.
            const int64_t VCN = AByte / ClusterBytes;
            for (size_t I = 0; I < Info.MFTRuns.size(); ++I) {
                if (VCN >= Info.MFTRuns[I].VCN && VCN < Info.MFTRuns[I].VCN + Info.MFTRuns[I].Length)
                    return static_cast<int64_t>(I);
            }
            return int64_t(-1);
        };
        // With clusters of 512 bytes a record takes two of them. When a run of odd length ends
        // after the first, the second half lies in the next run, somewhere else on the disk.
        Split += RunOf(N * Info.MFTRecordSize) != RunOf(N * Info.MFTRecordSize + Info.MFTRecordSize - 1);
        TBytes Record;
        ASSERT_TRUE(NTFS->ReadMFTRecordByNumber(Drive(Number), N, Record)) << N;
        ASSERT_TRUE(NTFS->IsMFT(Record, 0)) << "record " << N;
        // ReadMFTRecordByNumber leaves the stride ends as they are on disk, and so does the icat
        // output. The bytes can therefore be compared without any fixups.
        ASSERT_EQ(Record, ReadFile(MFT, N * Info.MFTRecordSize, Info.MFTRecordSize)) << "record " << N;
    }
    EXPECT_EQ(static_cast<int64_t>(Info.MFTStructure.size()) * Info.MFTRecordSize,
              static_cast<int64_t>(std::filesystem::file_size(MFT)));
    EXPECT_GT(InUse, 1700);
    // Records can be split only where a cluster is smaller than a record. Where a cluster holds
    // whole records the number of split ones must be exactly 0.
    if (ClusterBytes < Info.MFTRecordSize)
        EXPECT_GT(Split, 0) << "records split over two runs are read from both";
    else
        EXPECT_EQ(Split, 0);
}

// The same volume through the doors the program uses, Mount and the general AnalyseSystem. The
// listing has to be the one that the reader gives when it is called directly.
TEST_P(TNTFSFixtureTest, AMountedImageThroughTheEngine)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam().Image);
    const TListing Expected = [&] {
        const int32_t Number = AddImage(Image, GetParam().BytesPerSector);
        NTFS->AnalyseSystem(Number);
        return OurListing(Number);
    }();
    // As the program opens an image: recognised by the drive list, analysed by the dispatcher.
    const std::filesystem::path Copy = FFolder.Path() / "mounted.img";
    std::filesystem::copy_file(Image, Copy);
    const int32_t Number = Drives->Mount(Copy.string(), false);
    ASSERT_GE(Number, 0);
    EXPECT_EQ(Drive(Number)->FileSystem, fsNTFS);
    EXPECT_EQ(Drive(Number)->BytesPerSector, GetParam().BytesPerSector);
    EXPECT_EQ(Drive(Number)->SectorsCount * Drive(Number)->BytesPerSector,
              static_cast<int64_t>(std::filesystem::file_size(Copy)))
        << "the drive keeps its size when the volume's sectors are larger";
    EXPECT_EQ(Drive(Number)->VolumeName, "NTFSFIX");
    General->AnalyseSystem(Number);
    EXPECT_EQ(Drive(Number)->Analysed, aiFull);
    const TListing Ours = OurListing(Number);
    EXPECT_EQ(Ours, Expected) << Difference(Ours, Expected);
}

// All positions in the volume count from the drive's first sector. Moving the volume 1 MiB into a
// larger image must therefore change nothing in the listing.
TEST_P(TNTFSFixtureTest, AVolumeInsideADisk)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam().Image);
    const int32_t Sector = GetParam().BytesPerSector;
    const TListing Expected = [&] {
        const int32_t Number = AddImage(Image, Sector);
        NTFS->AnalyseSystem(Number);
        return OurListing(Number);
    }();
    // The volume 1 MiB into a disk image that goes on 1 MiB after it.
    const std::filesystem::path Disk = FFolder.Path() / "disk.img";
    ASSERT_EQ(RunCommand("(head -c 1048576 /dev/zero; cat " + Quote(Image.string()) +
                         "; head -c 1048576 /dev/zero) > " + Quote(Disk.string())),
              0);
    const int32_t Number = AddImage(Disk, Sector);
    // 1 MiB is 2048 sectors of 512 bytes or 256 of 4096. The count in the next line ends the drive
    // with the volume, before the zeros that follow it.
    Drive(Number)->FirstSector = 1048576 / Sector;
    Drive(Number)->SectorsCount = static_cast<int64_t>(std::filesystem::file_size(Image)) / Sector;
    NTFS->AnalyseSystem(Number);
    EXPECT_EQ(Drive(Number)->Analysed, aiFull);
    const TListing Ours = OurListing(Number);
    EXPECT_EQ(Ours, Expected) << Difference(Ours, Expected);
}

// A stretch of records that cannot be read must cost just those records. The numbers of the ones
// behind them must not move, which the comparison with the full listing shows.
TEST_P(TNTFSFixtureTest, UnreadableRecordsGiveNoEntries)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam().Image);
    const int32_t Sector = GetParam().BytesPerSector;
    const TListing Full = [&] {
        const int32_t Number = AddImage(Image, Sector);
        NTFS->AnalyseSystem(Number);
        return OurListing(Number);
    }();
    // The device fails every read that touches the bytes of records 200-399.
    const int32_t Number = AddImage(Image, Sector);
    // The map has to be read while the device still answers, because the byte ranges to spoil are
    // taken from it.
    ASSERT_TRUE(NTFS->GetDriveInfo(Drive(Number), false, false));
    const TNTFSInfo& Info = Drive(Number)->NTFSInfo;
    std::vector<std::pair<int64_t, int64_t>> Bad;
    for (int64_t N = 200; N < 400; ++N) {
        const int64_t Byte = Info.MFTStructure[static_cast<size_t>(N)].Sector * Sector +
                             Info.MFTStructure[static_cast<size_t>(N)].Offset;
        Bad.push_back({Byte, Byte + Info.MFTRecordSize});
    }
    General->SetDeviceHooks({nullptr, [&](const std::string&, int64_t AOffset, int64_t ALength) {
                                 for (const auto& [Start, End] : Bad) {
                                     // Two half-open ranges overlap when each begins before the
                                     // other ends. A read that merely touches a bad record fails
                                     // as a whole, and still all records outside 200 to 399 are
                                     // expected in the listing.
                                     if (AOffset < End && Start < AOffset + ALength)
                                         return false;
                                 }
                                 return true;
                             }});
    NTFS->AnalyseSystem(Number);
    General->SetDeviceHooks({});
    const TListing Ours = OurListing(Number);
    int64_t Missing = 0;
    // An entry with the right name and a shifted number would not be in the full listing, since
    // the number is part of the line.
    for (const TListingLine& Line : Ours)
        EXPECT_TRUE(Full.count(Line)) << "listed under a wrong number: " << FormatLine(Line);
    for (const TListingLine& Line : Full) {
        const int64_t Record = std::get<3>(Line);
        const bool Unreadable = Record >= 200 && Record < 400;
        EXPECT_EQ(Ours.count(Line) == 0, Unreadable) << FormatLine(Line);
        Missing += Unreadable;
    }
    EXPECT_GT(Missing, 100);
}

// The progress callback withdraws the flag at half the way. The analysis then counts as partial
// and keeps what it listed, but its working state, the waiting files and the note about the
// system-data folder, is cleared as after a full run.
TEST_P(TNTFSFixtureTest, CancelLeavesThePartialAnalysis)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam().Image);
    const int32_t Number = AddImage(Image, GetParam().BytesPerSector);
    OnAnalyseProgressChanged = [](double APosition) {
        // The callback runs inside the analysis, so this is the same as a user cancelling in the
        // middle. It is called again after that and simply sets the flag once more.
        if (APosition >= 0.5)
            ContinueAnalyse = false;
    };
    NTFS->AnalyseSystem(Number);
    OnAnalyseProgressChanged = nullptr;
    EXPECT_EQ(Drive(Number)->Analysed, aiPartial);
    EXPECT_TRUE(Drive(Number)->NTFSInfo.UnknownFirstClusterFiles.empty());
    EXPECT_FALSE(Drive(Number)->NTFSInfo.SystemDataFolderAdded);
    EXPECT_GT(Files->List.size(), 100u) << "what was found stays";
    EXPECT_LT(Files->List.size(), 1500u);
}

// GetFiles fills an array of its own, for a quick look at a drive, and leaves the found-file list
// alone. The entries belong to no drive (-1).
TEST_P(TNTFSFixtureTest, GetFilesOfTheRoot)
{
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam().Image);
    const int32_t Number = AddImage(Image, GetParam().BytesPerSector);
    TFileArray Root;
    int32_t Batches = 0;
    NTFS->GetFiles(Drive(Number), Root, true, [&](PDriveInfo, const TFileArray&, bool&) { ++Batches; });
    EXPECT_TRUE(Files->List.empty()) << "the found-file list is not touched";
    std::set<std::pair<std::string, bool>> Ours;
    int32_t SystemFolders = 0;
    for (const TFile& File : Root) {
        EXPECT_EQ(File.ParentCluster, cRootCluster) << File.FileInfo.strName;
        EXPECT_EQ(File.FileInfo.aDriveNumber, -1);
        if (File.FileInfo.FirstCluster == cSystemDataCluster)
            ++SystemFolders;
        else
            Ours.insert({File.FileInfo.strName, File.FileInfo.blnDeleted});
    }
    EXPECT_EQ(SystemFolders, 1);
    EXPECT_GT(Batches, 0);
    // The fast scan does not follow attribute lists: a root entry whose name lives in an extension
    // record (a folder with a large, fragmented index) is not seen.
    std::set<std::pair<std::string, bool>> Theirs;
    // Reads the map that ReadMFTRecordByNumber needs below to fetch the record of each root entry.
    ASSERT_TRUE(NTFS->GetDriveInfo(Drive(Number), false, false));
    // The name given for the system folder only has to move the metadata files below some folder.
    // Their paths then contain a slash and are left out of this comparison.
    for (const TListingLine& Line : FlsListing(Image, "$ ")) {
        const std::string& Path = std::get<0>(Line);
        if (Path.find('/') != std::string::npos)
            continue;
        TBytes Record;
        ASSERT_TRUE(NTFS->ReadMFTRecordByNumber(Drive(Number), std::get<3>(Line), Record));
        TNTFS::ApplyFixups(Record, 0);
        // No name (0x30) in the record itself but an attribute list (0x20): the name is in an
        // extension record, which the fast scan does not open. Such an entry is taken off the
        // other side as well.
        if (FindAttribute(Record, 0, 0x30) < 0 && FindAttribute(Record, 0, 0x20) > 0)
            continue;
        Theirs.insert({Path, std::get<2>(Line)});
    }
    EXPECT_EQ(Ours, Theirs);

    // Stopped by the callee after its first batch.
    TFileArray Stopped;
    NTFS->GetFiles(Drive(Number), Stopped, false,
                   [](PDriveInfo, const TFileArray& AFiles, bool& ACanBreak) { ACanBreak = !AFiles.empty(); });
    EXPECT_LE(Stopped.size(), 2u);
    EXPECT_FALSE(Stopped.empty());
}

// ---------------------------------------------------------------------------------------------
// File data, streams, fragments and size on disk
// ---------------------------------------------------------------------------------------------

// The found files of a drive by path (an existing file before a deleted one of the same path).
std::map<std::string, TFile> FilesByPath(int32_t ADriveNumber)
{
    // Builds the paths as OurListing does, but an unknown parent simply ends the path. The tests
    // look files up by their known paths and have no use for a mark.
    std::map<int64_t, std::pair<std::string, int64_t>> Folders;
    for (const TFile& File : Files->List) {
        if (File.FileInfo.aDriveNumber == ADriveNumber && File.FileInfo.blnFolder)
            Folders.emplace(File.FileInfo.FirstCluster, std::make_pair(File.FileInfo.strName, File.ParentCluster));
    }
    std::map<std::string, TFile> Result;
    for (const TFile& File : Files->List) {
        if (File.FileInfo.aDriveNumber != ADriveNumber || File.FileInfo.FirstCluster < 0)
            continue;
        std::string Path = File.FileInfo.strName;
        int64_t Parent = File.ParentCluster;
        for (int32_t Depth = 0; Parent != cRootCluster && Depth < 64; ++Depth) {
            const auto Found = Folders.find(Parent);
            if (Found == Folders.end())
                break;
            Path = Found->second.first + "/" + Path;
            Parent = Found->second.second;
        }
        // emplace keeps the first file of a path. It is replaced only when it is deleted and the
        // new one is not, so of several deleted files the first stays.
        const auto [At, Added] = Result.emplace(Path, File);
        if (!Added && At->second.FileInfo.blnDeleted && !File.FileInfo.blnDeleted)
            At->second = File;
    }
    return Result;
}

// The stream (or main data, -1) read from AStart to its end in pieces of APiece bytes.
TBytes ReadAll(TFile& AFile, int32_t ADSNumber, int64_t APiece, int64_t AStart = 0)
{
    TBytes Result;
    TBytes Piece;
    // The loop ends at the first piece that is shorter than asked: 10 bytes in pieces of 4 come as
    // 4, 4 and 2. A length that divides evenly costs one more call, which returns nothing.
    // Unreadable parts come back as zeros and not as a short piece, so they do not end the reading
    // early.
    for (int64_t At = AStart;; At += APiece) {
        NTFS->GetFileData(&Drives->List[static_cast<size_t>(AFile.FileInfo.aDriveNumber)], Piece, AFile, At, APiece,
                          ADSNumber, 0);
        EXPECT_LE(static_cast<int64_t>(Piece.size()), APiece);
        Result.insert(Result.end(), Piece.begin(), Piece.end());
        if (static_cast<int64_t>(Piece.size()) < APiece)
            return Result;
    }
}

// AAddress is a record number, or record-type-id for one stream. -r makes icat recover a deleted
// file. The output is kept in a string, which holds zero bytes as well as any others.
TBytes Icat(const std::filesystem::path& AImage, const std::string& AAddress, bool ADeleted = false)
{
    std::string Output;
    EXPECT_EQ(RunCommand(std::string("icat -f ntfs ") + (ADeleted ? "-r " : "") + Quote(AImage.string()) + " " +
                             AAddress + " 2>/dev/null",
                         &Output),
              0);
    return TBytes(Output.begin(), Output.end());
}

// The data as libntfs-3g (the code of the ntfs-3g mount) reads it.
TBytes Ntfscat(const std::filesystem::path& AImage, int64_t ARecord)
{
    std::string Output;
    EXPECT_EQ(
        RunCommand("ntfscat -f -i " + std::to_string(ARecord) + " " + Quote(AImage.string()) + " 2>/dev/null", &Output),
        0);
    return TBytes(Output.begin(), Output.end());
}

TBytes ReadWhole(const std::filesystem::path& APath)
{
    return ReadFile(APath, 0, static_cast<int64_t>(std::filesystem::file_size(APath)));
}

// The position in FillADS's list is the stream number that the reading functions take. Only $DATA
// (0x80) counts, since other attributes carry names too. -2 means not found, because -1 already
// stands for the main data.
int32_t StreamIndex(const TADSDynArray& AStreams, const std::string& AName)
{
    for (size_t I = 0; I < AStreams.size(); ++I) {
        if (AStreams[I].aType == 0x80 && AStreams[I].Name == AName)
            return static_cast<int32_t>(I);
    }
    return -2;
}

// The data runs of record ANumber's $DATA as ntfsinfo prints them: (LCN or -1, clusters).
std::vector<std::pair<int64_t, int64_t>> NtfsinfoRuns(const std::filesystem::path& AImage, int64_t ANumber)
{
    std::string Output;
    EXPECT_EQ(RunCommand("ntfsinfo -i " + std::to_string(ANumber) + " -v " + Quote(AImage.string()) + " 2>/dev/null",
                         &Output),
              0);
    std::vector<std::pair<int64_t, int64_t>> Result;
    const size_t Data = Output.find("Dumping attribute $DATA");
    if (Data == std::string::npos)
        return Result;
    // Cuts out the part between the heading of the $DATA attribute and its "Total runs" line, so
    // the runs of other attributes do not get in.
    std::istringstream Lines(Output.substr(Data, Output.find("Total runs", Data) - Data));
    std::string Line;
    while (std::getline(Lines, Line)) {
        std::istringstream Fields(Line);
        std::string VCN, LCN, Length;
        // A run is a line whose first and third column are hexadecimal. Headings and other text
        // fail that test and are passed over.
        if (!(Fields >> VCN >> LCN >> Length) || VCN.rfind("0x", 0) != 0 || Length.rfind("0x", 0) != 0)
            continue;
        // The middle column is a hexadecimal cluster for a real run. Anything else there is a
        // hole, which becomes -1, the same mark that our own fragments use.
        Result.emplace_back(LCN.rfind("0x", 0) == 0 ? std::stoll(LCN, nullptr, 16) : -1,
                            std::stoll(Length, nullptr, 16));
    }
    return Result;
}

// Reads files of every kind of storage the fixture has (empty, resident, sparse, fragmented,
// compressed, deleted) in three ways: in large even pieces, and twice in odd pieces from an odd
// start. All three must give the same bytes as icat.
TEST_P(TNTFSFixtureTest, FileDataEqualsIcatAndTheSource)
{
    VELMORA_NEED_TOOL("icat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam().Image);
    const std::filesystem::path Streams = Image.string() + ".streams";
    const int32_t Number = AddImage(Image, GetParam().BytesPerSector);
    NTFS->AnalyseSystem(Number);
    std::map<std::string, TFile> Found = FilesByPath(Number);
    const char* Paths[] = {
        "empty.dat",        "docs/one.bin",     "docs/seven-hundred.bin", "docs/a.txt",           "docs/report.bin",
        "docs/deleted.bin", "links/target.txt", "sparse/sparse.bin",      "frag/fragmented.bin",  "comp/text.txt",
        "comp/a.bin",       "comp/random.bin",  "comp/mixed.bin",         "comp/stream-host.txt", "streams/two.txt",
        "many/f0000.txt"};
    for (const char* Path : Paths) {
        SCOPED_TRACE(Path);
        ASSERT_TRUE(Found.count(Path));
        TFile& File = Found[Path];
        // A deleted file is read with icat's recovery switch; its clusters are no longer marked as
        // its own.
        const TBytes Expected = Icat(Image, std::to_string(File.FileInfo.FirstCluster), File.FileInfo.blnDeleted);
        EXPECT_EQ(static_cast<int64_t>(Expected.size()), File.FileInfo.aSize);
        // The comparison is wrapped in EXPECT_TRUE so that a failure does not print two files of
        // up to several megabytes.
        EXPECT_TRUE(ReadAll(File, -1, 131072) == Expected);
        NTFS->ClearMemory();
        // Odd pieces at an odd start, through the caches and without them.
        if (Expected.size() > 3) {
            const TBytes Tail(Expected.begin() + 3, Expected.end());
            // 77777 and 4097 are no multiples of a sector, a cluster or a compression unit, so the
            // borders of the pieces fall at ever different places inside them. Start 3 makes even
            // the first piece begin within a sector.
            EXPECT_TRUE(ReadAll(File, -1, 77777, 3) == Tail);
            EXPECT_TRUE(ReadAll(File, -1, 4097, 3) == Tail);
        }
    }
    // The source copies of the compressed, sparse and fragmented files.
    EXPECT_TRUE(ReadAll(Found["sparse/sparse.bin"], -1, 131072).size() == 10u << 20);
    {
        TBytes Expected(65536, 'A');
        EXPECT_TRUE(ReadAll(Found["comp/a.bin"], -1, 131072) == Expected);
    }

    // Named streams: resident, non-resident, compressed, through FillADS's numbers.
    struct TStreamCase
    {
        const char* Path;
        const char* Stream;
    };
    const TStreamCase StreamCases[] = {{"streams/two.txt", "zone"},
                                       {"streams/two.txt", "big"},
                                       {"docs/a.txt", "secret"},
                                       {"comp/stream-host.txt", "s"}};
    for (const TStreamCase& Case : StreamCases) {
        SCOPED_TRACE(std::string(Case.Path) + ":" + Case.Stream);
        TFile& File = Found[Case.Path];
        TADSDynArray List;
        NTFS->FillADS(File, List);
        // The answer is -2 when the stream is not in the list, which the ASSERT below catches
        // before the number is used as an index.
        const int32_t Index = StreamIndex(List, Case.Stream);
        ASSERT_GE(Index, 0);
        EXPECT_FALSE(List[static_cast<size_t>(Index)].IsSystem);
        // The source files are kept flat beside the image: slashes become underscores, then a
        // colon and the stream, as in "streams_two.txt:zone".
        std::string Name = Case.Path;
        std::replace(Name.begin(), Name.end(), '/', '_');
        const TBytes Source = ReadWhole(Streams / (Name + ":" + Case.Stream));
        EXPECT_EQ(List[static_cast<size_t>(Index)].aSize, static_cast<int64_t>(Source.size()));
        EXPECT_TRUE(ReadAll(File, Index, 131072) == Source);
        EXPECT_TRUE(ReadAll(File, Index, 1001, 5) == TBytes(Source.begin() + 5, Source.end()));
        // sleuthkit's address of the stream: record-128-attribute id.
        std::string Output;
        // The tab in front of the path ties the match to the start of the path column. The first
        // digits of the line then begin the address, and the colon after it ends it, as in
        // "70-128-4".
        ASSERT_EQ(RunCommand("fls -f ntfs -r -p " + Quote(Image.string()) + " | grep -F " +
                                 Quote(std::string("\t") + Case.Path + ":" + Case.Stream) + " | head -1",
                             &Output),
                  0);
        const size_t Start = Output.find_first_of("0123456789");
        const std::string Address = Output.substr(Start, Output.find(':', Start) - Start);
        EXPECT_TRUE(Icat(Image, Address) == Source) << Address;
    }
}

// Compares the description of the streams, not their contents: the attributes, the place of each
// fragment and the room taken on disk. The expected values come from istat and ntfsinfo, or are
// computed from the known file sizes.
TEST_P(TNTFSFixtureTest, StreamsFragmentsAndSizesOnDisk)
{
    VELMORA_NEED_TOOL("istat");
    VELMORA_NEED_TOOL("ntfsinfo");
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam().Image);
    const int32_t Number = AddImage(Image, GetParam().BytesPerSector);
    NTFS->AnalyseSystem(Number);
    std::map<std::string, TFile> Found = FilesByPath(Number);
    const int64_t C = Drive(Number)->NTFSInfo.SectorsPerCluster;
    const int64_t ClusterBytes = C * Drive(Number)->BytesPerSector;

    // FillADS against istat's attribute lines: type, name and size of each.
    {
        const TFile& File = Found["streams/two.txt"];
        TADSDynArray List;
        NTFS->FillADS(File, List);
        std::string Output;
        ASSERT_EQ(RunCommand("istat -f ntfs " + Quote(Image.string()) + " " +
                                 std::to_string(File.FileInfo.FirstCluster) + " 2>/dev/null",
                             &Output),
                  0);
        std::multiset<std::tuple<int64_t, std::string, int64_t>> Theirs;
        std::istringstream Lines(Output.substr(Output.find("Attributes:")));
        std::string Line;
        while (std::getline(Lines, Line)) {
            if (Line.rfind("Type: ", 0) != 0)
                continue;
            // The type stands in brackets as number and id, "(128-4)"; stoll reads the 128 and
            // stops at the dash.
            const int64_t Type = std::stoll(Line.substr(Line.find('(') + 1));
            // The name ends at three blanks, so a name with single blanks inside is kept whole.
            // istat writes "N/A" for an attribute without a name, which our list gives as an empty
            // one.
            const size_t NameAt = Line.find("Name: ") + 6;
            std::string Name = Line.substr(NameAt, Line.find("   ", NameAt) - NameAt);
            if (Name == "N/A")
                Name.clear();
            const int64_t Size = std::stoll(Line.substr(Line.find("size: ") + 6));
            Theirs.insert({Type, Name, Size});
        }
        std::multiset<std::tuple<int64_t, std::string, int64_t>> Ours;
        for (const TADS& Entry : List)
            Ours.insert({Entry.aType, Entry.Name, Entry.aSize});
        EXPECT_EQ(Ours, Theirs) << Output;
        EXPECT_EQ(std::count_if(List.begin(), List.end(), [](const TADS& A) { return !A.IsSystem; }), 2);
        // The main stream and "zone" are resident, "big" takes whole clusters.
        EXPECT_EQ(NTFS->GetSizeOnDisk(File), (30000 + ClusterBytes - 1) / ClusterBytes * ClusterBytes);
    }

    // The fragmented file: ntfsinfo's runs in sectors.
    {
        const TFile& File = Found["frag/fragmented.bin"];
        const auto Runs = NtfsinfoRuns(Image, File.FileInfo.FirstCluster);
        EXPECT_GT(Runs.size(), 30u);
        TFileFragments Fragments;
        // Starts with the answer that is not expected, so that the check shows that the call has
        // set it.
        bool Resident = true;
        NTFS->GetFileFragments(File, Fragments, Resident, -1);
        EXPECT_FALSE(Resident);
        ASSERT_EQ(Fragments.size(), Runs.size());
        // Fragments end with the file and not with the cluster: 1500000 bytes are 2930 sectors of
        // 512, so the last run is cut to what is left of them. The minimum in the loop does the
        // same to ntfsinfo's run.
        const int64_t Sectors = (1500000 + Drive(Number)->BytesPerSector - 1) / Drive(Number)->BytesPerSector;
        int64_t InFile = 0;
        for (size_t I = 0; I < Runs.size(); ++I) {
            SCOPED_TRACE(I);
            // The run's cluster times the sectors per cluster, without the first sector of the
            // drive: fragments count from the drive's start.
            EXPECT_EQ(Fragments[I].FirstSectorInDrive, Runs[I].first * C);
            EXPECT_EQ(Fragments[I].FirstSectorInFile, InFile);
            EXPECT_EQ(Fragments[I].SectorCount, std::min(Runs[I].second * C, Sectors - InFile));
            InFile += Runs[I].second * C;
        }
        EXPECT_EQ(NTFS->GetSizeOnDisk(File), (1500000 + ClusterBytes - 1) / ClusterBytes * ClusterBytes);
    }

    // The sparse file: its holes are -1 fragments, and they take no room.
    {
        const TFile& File = Found["sparse/sparse.bin"];
        const auto Runs = NtfsinfoRuns(Image, File.FileInfo.FirstCluster);
        TFileFragments Fragments;
        bool Resident = true;
        NTFS->GetFileFragments(File, Fragments, Resident, -1);
        int64_t Allocated = 0;
        // Only runs with a real cluster take room. A hole has -1 and counts for nothing, although
        // it has its place in the file.
        for (const auto& Run : Runs)
            Allocated += Run.first >= 0 ? Run.second : 0;
        ASSERT_FALSE(Fragments.empty());
        EXPECT_EQ(Fragments.front().FirstSectorInDrive, -1);
        EXPECT_GT(Fragments.front().SectorCount, 16 * C);
        EXPECT_EQ(std::count_if(Fragments.begin(), Fragments.end(),
                                [](const TFileFragment& A) { return A.FirstSectorInDrive == -1; }),
                  std::count_if(Runs.begin(), Runs.end(), [](const auto& A) { return A.first < 0; }));
        EXPECT_EQ(NTFS->GetSizeOnDisk(File), Allocated * ClusterBytes);
    }

    // A resident file: one fragment at its record's sector.
    {
        const TFile& File = Found["docs/a.txt"];
        TFileFragments Fragments;
        bool Resident = false;
        NTFS->GetFileFragments(File, Fragments, Resident, -1);
        int64_t Sector = 0;
        int32_t Offset = 0;
        // A resident file has no clusters. Its one fragment is the sector of its record, which the
        // MFT map gives independently of GetFileFragments.
        ASSERT_TRUE(NTFS->GetSectorByMFTNumber(Drive(Number), File.FileInfo.FirstCluster, Sector, Offset, false));
        EXPECT_TRUE(Resident);
        ASSERT_EQ(Fragments.size(), 1u);
        EXPECT_EQ(Fragments[0].FirstSectorInDrive, Sector);
        EXPECT_EQ(Fragments[0].FirstSectorInFile, 0);
        EXPECT_EQ(Fragments[0].SectorCount, 1);
        EXPECT_EQ(NTFS->GetStreamSizeOnDisk(File, Number, -1), 0);
    }

    // The free size: within one cluster of ntfsinfo's free clusters.
    {
        std::string Output;
        ASSERT_EQ(RunCommand("ntfsinfo -m " + Quote(Image.string()) + " 2>/dev/null", &Output), 0);
        const size_t At = Output.find("Free Clusters: ");
        ASSERT_NE(At, std::string::npos);
        const int64_t Free = std::stoll(Output.substr(At + 15)) * ClusterBytes;
        const int64_t Ours = NTFS->GetFreeSize(Drive(Number));
        EXPECT_LE(std::abs(Ours - Free), ClusterBytes) << Ours << " against " << Free;
    }
}

// The record of a file can come from the MFT map, from an image kept by the log pass or from the
// sector where a scan found it. One file is read through each of these ways and must give the same
// data.
TEST_P(TNTFSFixtureTest, RecordSourcesAndThreads)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam().Image);
    const int32_t Number = AddImage(Image, GetParam().BytesPerSector);
    NTFS->AnalyseSystem(Number);
    std::map<std::string, TFile> Found = FilesByPath(Number);
    TFile File = Found["docs/report.bin"];
    const TBytes Expected = ReadAll(File, -1, 131072);
    ASSERT_EQ(Expected.size(), 150000u);

    // A record image of the log: the same data.
    TBytes Record;
    ASSERT_TRUE(NTFS->ReadMFTRecordByNumber(Drive(Number), File.FileInfo.FirstCluster, Record));
    // A log image is used as it is, without fixups being applied when it is read. The test
    // therefore has to put the stride ends back before it passes the record on.
    TNTFS::ApplyFixups(Record, 0);
    // JournalPosition counts the images from 1, so 2 means the second one. The first is 16 zero
    // bytes; if the number were off by one, nothing could be read from it.
    Drive(Number)->NTFSInfo.LogMFTs = {TBytes(16, 0), Record};
    TFile FromLog = File;
    FromLog.FileInfo.JournalPosition = 2;
    EXPECT_TRUE(ReadAll(FromLog, -1, 131072) == Expected);
    FromLog.FileInfo.JournalPosition = 3;
    EXPECT_TRUE(ReadAll(FromLog, -1, 131072).empty()) << "past the images";

    // A record found at a sector of its own.
    int64_t Sector = 0;
    int32_t Offset = 0;
    ASSERT_TRUE(NTFS->GetSectorByMFTNumber(Drive(Number), File.FileInfo.FirstCluster, Sector, Offset, false));
    TFile AtSector = File;
    // A sector in the file's own entry takes the place of the lookup by number. It has to be given
    // together with the offset, since several records may share a sector.
    AtSector.FileInfo.FirstSector = Sector;
    AtSector.FileInfo.OffsetInSector = Offset;
    EXPECT_TRUE(ReadAll(AtSector, -1, 131072) == Expected);

    // Two threads reading different files at once.
    TFile Other = Found["comp/mixed.bin"];
    const TBytes OtherExpected = ReadAll(Other, -1, 131072);
    ASSERT_EQ(OtherExpected.size(), 65536u * 4 + 10000);
    std::atomic<int32_t> Wrong{0};
    // Each thread takes its own copy of the file entry, because the reading functions want a
    // changeable one. Both use the one reader with its single cached stream, so they push each
    // other out of it all the time.
    const auto Reader = [&](TFile AFile, const TBytes& AExpected) {
        for (int32_t Round = 0; Round < 20; ++Round) {
            // The size of the piece grows with each round, so the pieces of the two threads do not
            // meet at the same borders every time.
            if (ReadAll(AFile, -1, 65536 + Round) != AExpected)
                ++Wrong;
        }
    };
    std::thread First(Reader, File, std::cref(Expected));
    std::thread Second(Reader, Other, std::cref(OtherExpected));
    First.join();
    Second.join();
    EXPECT_EQ(Wrong.load(), 0);
}

// A compressed stream is read in units of 16 clusters, and a unit that cannot be expanded must
// read as zeros and be reported. The damage must stay within its unit: the next one still gives
// the right bytes and no report.
TEST_P(TNTFSFixtureTest, DamagedCompressedUnitAndUnreadableClusters)
{
    VELMORA_NEED_TOOL("icat");
    VELMORA_NEED_TOOL("ntfsinfo");
    VELMORA_NEED_TOOL("ntfscat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam().Image);
    const std::filesystem::path Copy = FFolder.Path() / "damaged.img";
    std::filesystem::copy_file(Image, Copy);
    const int32_t Probe = AddImage(Image, GetParam().BytesPerSector);
    NTFS->AnalyseSystem(Probe);
    std::map<std::string, TFile> Original = FilesByPath(Probe);
    const TBytes Source = ReadAll(Original["comp/text.txt"], -1, 131072);
    ASSERT_EQ(Source.size(), 240185u);
    const auto Runs = NtfsinfoRuns(Image, Original["comp/text.txt"].FileInfo.FirstCluster);
    ASSERT_FALSE(Runs.empty());
    const int64_t ClusterBytes = int64_t(Drive(Probe)->NTFSInfo.SectorsPerCluster) * Drive(Probe)->BytesPerSector;
    // 65536 bytes with clusters of 4096, 8192 with clusters of 512. The damage below wipes exactly
    // this much of the expected data.
    const int64_t UnitBytes = 16 * ClusterBytes;
    ASSERT_GT(Runs[0].first, 0);
    // A zero chunk header ends the unit's data at once: the unit reads as zeros.
    WriteFile(Copy, Runs[0].first * ClusterBytes, TBytes(2, 0));

    const int32_t Number = AddImage(Copy, GetParam().BytesPerSector);
    NTFS->AnalyseSystem(Number);
    std::map<std::string, TFile> Found = FilesByPath(Number);
    TFile& File = Found["comp/text.txt"];
    TBytes Expected = Source;
    std::fill(Expected.begin(), Expected.begin() + UnitBytes, uint8_t(0));
    // Two other readers are asked as well, so the zeros are the usual answer to such a unit and
    // not just a habit of this one.
    EXPECT_TRUE(Icat(Copy, std::to_string(File.FileInfo.FirstCluster)) == Expected);
    EXPECT_TRUE(Ntfscat(Copy, File.FileInfo.FirstCluster) == Expected);
    {
        TReadErrorScope Scope;
        TBytes Piece;
        NTFS->GetFileData(Drive(Number), Piece, File, 0, 1000, -1, 0);
        EXPECT_TRUE(Piece == TBytes(1000, 0));
        // The scope counts the unreadable spots met by its thread while it exists. It is the only
        // sign of the damage, since the data has its full length either way.
        EXPECT_GT(Scope.UnreadableCount(), 0) << "the read knows it is incomplete";
    }
    {
        TReadErrorScope Scope;
        TBytes Piece;
        NTFS->GetFileData(Drive(Number), Piece, File, 10, 1000, -1, 0);
        // The unit may still be held in its expanded form from the read before. The report must
        // not depend on whether it was expanded anew.
        EXPECT_GT(Scope.UnreadableCount(), 0) << "also when the unit is asked again";
    }
    {
        TReadErrorScope Scope;
        TBytes Piece;
        NTFS->GetFileData(Drive(Number), Piece, File, UnitBytes, 1000, -1, 0);
        EXPECT_TRUE(Piece == TBytes(Source.begin() + UnitBytes, Source.begin() + UnitBytes + 1000));
        // No report may stick to a read that lies entirely in an intact unit, although the damaged
        // one was read just before.
        EXPECT_EQ(Scope.UnreadableCount(), 0);
    }
    EXPECT_TRUE(ReadAll(File, -1, 131072) == Expected);

    // An unreadable cluster: zeros and the status, for a plain file and inside a compressed unit.
    struct TCase
    {
        const char* Path;
        int64_t At;
    };
    const TCase Cases[] = {{"docs/report.bin", 0}, {"comp/mixed.bin", 0}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Path);
        TFile& Target = Found[Case.Path];
        const TBytes Good = ReadAll(Target, -1, 131072);
        const auto TargetRuns = NtfsinfoRuns(Copy, Target.FileInfo.FirstCluster);
        ASSERT_FALSE(TargetRuns.empty());
        const int64_t Bad = TargetRuns[0].first * ClusterBytes;
        General->SetDeviceHooks({nullptr, [&](const std::string&, int64_t AOffset, int64_t ALength) {
                                     // True for reads that end before the bad cluster or begin
                                     // after it. A larger read that includes it is refused as a
                                     // whole.
                                     return AOffset + ALength <= Bad || AOffset >= Bad + ClusterBytes;
                                 }});
        // The complete file has just been read, so the expanded unit may still be in memory. It is
        // dropped here; otherwise the data could be answered without asking the device.
        NTFS->ClearMemory();
        TReadErrorScope Scope;
        TBytes Piece;
        NTFS->GetFileData(Drive(Number), Piece, Target, 0, 131072, -1, 0);
        General->SetDeviceHooks({});
        EXPECT_GT(Scope.UnreadableCount(), 0);
        ASSERT_EQ(Piece.size(), std::min<size_t>(131072, Good.size()));
        EXPECT_TRUE(std::all_of(Piece.begin(), Piece.begin() + ClusterBytes, [](uint8_t A) { return A == 0; }));
        // The unit with the zeros must not be left for a later read either, now that the device
        // answers again.
        NTFS->ClearMemory();
    }
}

// A file can own clusters that were never written. NTFS records how far the data is initialized,
// and everything behind that reads as zeros whatever the clusters hold. To make a mistake visible,
// the test fills that room with 0xEE.
TEST_F(TNTFSTest, BytesPastTheInitializedSizeReadAsZeros)
{
    VELMORA_NEED_TOOL("ntfscp");
    VELMORA_NEED_TOOL("ntfsfallocate");
    VELMORA_NEED_TOOL("ntfscat");
    VELMORA_NEED_TOOL("icat");
    const std::filesystem::path Image = MakeEmptyVolume("prealloc.img");
    const std::filesystem::path Source = FFolder.Path() / "pre.bin";
    TBytes Data(20000);
    for (size_t I = 0; I < Data.size(); ++I)
        Data[I] = static_cast<uint8_t>(I * 7 + 1);
    std::ofstream(Source, std::ios::binary)
        .write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
    // ntfscp puts the 20000 bytes into the volume and ntfsfallocate extends the file to 1 MiB
    // without writing to the new clusters.
    ASSERT_EQ(RunCommand("ntfscp -q " + Quote(Image.string()) + " " + Quote(Source.string()) +
                         " /pre.bin >/dev/null 2>&1 && ntfsfallocate -f -l 1M " + Quote(Image.string()) +
                         " /pre.bin >/dev/null 2>&1"),
              0);
    const int32_t Number = AddImage(Image, 512);
    NTFS->AnalyseSystem(Number);
    std::map<std::string, TFile> Found = FilesByPath(Number);
    ASSERT_TRUE(Found.count("pre.bin"));
    TFile& File = Found["pre.bin"];
    ASSERT_EQ(File.FileInfo.aSize, 1 << 20);
    // The clusters past the written bytes hold 0xEE; the file system still reads zeros there.
    const auto Runs = NtfsinfoRuns(Image, File.FileInfo.FirstCluster);
    const int64_t ClusterBytes = 4096;
    int64_t VCN = 0;
    for (const auto& Run : Runs) {
        for (int64_t I = 0; I < Run.second; ++I, ++VCN) {
            // 20000 is four clusters and 3616 bytes. In the cluster with VCN 4 only the last 480
            // bytes are overwritten, the clusters behind it entirely. Holes have no cluster that
            // could be filled.
            if (Run.first >= 0 && (VCN + 1) * ClusterBytes > 20000)
                WriteFile(Image,
                          (Run.first + I) * ClusterBytes + (VCN * ClusterBytes < 20000 ? 20000 % ClusterBytes : 0),
                          TBytes(static_cast<size_t>(VCN * ClusterBytes < 20000 ? ClusterBytes - 20000 % ClusterBytes
                                                                                : ClusterBytes),
                                 0xEE));
        }
    }
    // The image was changed behind the reader's back, so nothing read earlier may answer now.
    NTFS->ClearMemory();
    TBytes Expected = Data;
    Expected.resize(1 << 20, 0);
    EXPECT_TRUE(Icat(Image, std::to_string(File.FileInfo.FirstCluster)) == Expected);
    EXPECT_TRUE(Ntfscat(Image, File.FileInfo.FirstCluster) == Expected);
    EXPECT_TRUE(ReadAll(File, -1, 131072) == Expected);
    // A start at 13001 with pieces of 6999 bytes makes the second piece begin exactly at 20000,
    // the first byte that must be zero.
    EXPECT_TRUE(ReadAll(File, -1, 6999, 13001) == TBytes(Expected.begin() + 13001, Expected.end()));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TNTFSFixtureTest,
                         ::testing::Values(TFixtureCase{"ntfs", 512}, TFixtureCase{"ntfs-c512", 512},
                                           TFixtureCase{"ntfs-s4096", 4096}),
                         [](const ::testing::TestParamInfo<TFixtureCase>& AInfo) {
                             // googletest takes only letters, digits and underscores in a test's
                             // name, so "ntfs-c512" becomes "ntfs_c512".
                             std::string Name = AInfo.param.Image;
                             std::replace(Name.begin(), Name.end(), '-', '_');
                             return Name;
                         });

// The per-run rounding of the record positions (the map this reader does not use) puts records
// of a 512-byte-cluster MFT with odd-length runs where no record is: the fixture shows it.
TEST_F(TNTFSTest, MapByBytePositionFindsRecordsThatRoundingMisplaces)
{
    // Shows that the fixture is able to tell the two ways of mapping apart. If no run had an odd
    // length, both would agree and EveryMappedRecordIsARecord would prove less.
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ntfs-c512");
    const int32_t Number = AddImage(Image, 512);
    ASSERT_TRUE(NTFS->GetDriveInfo(Drive(Number), false, false));
    const TNTFSInfo& Info = Drive(Number)->NTFSInfo;
    int64_t OddRuns = 0;
    for (const TNTFSRun& Run : Info.MFTRuns)
        OddRuns += Run.Length % 2;
    EXPECT_GT(OddRuns, 0);
    // Rounded per run: round(L / 2) records from each run's start.
    int64_t Misplaced = 0;
    int64_t N = 0;
    for (const TNTFSRun& Run : Info.MFTRuns) {
        // Half records are rounded to the even number: a run of 3 clusters gives 1.5 and counts as
        // 2 records, one of 5 gives 2.5 and counts as 2 too. The numbers of later records shift
        // along with it.
        const int64_t Count = static_cast<int64_t>(std::nearbyint(double(Run.Length) * 512.0 / 1024.0));
        for (int64_t K = 0; K < Count; ++K, ++N) {
            if (NTFS->IsMFTDeleted(Drive(Number), N, true))
                continue;
            // Each run is taken to begin with a whole record. Where it really begins with the
            // second half of a split one, the bytes at this place are no signature.
            const TBytes Bytes = ReadFile(Image, Run.LCN * 512 + K * 1024, 4);
            Misplaced += std::memcmp(Bytes.data(), "FILE", 4) != 0;
        }
    }
    EXPECT_GT(Misplaced, 0) << "the fixture exercises the misplacement";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// $LogFile: records built here, and the volumes whose log the generator wrote
// ---------------------------------------------------------------------------------------------

namespace {

// The size of a log page in all the logs built here; positions in the log are written as page
// times this plus an offset.
constexpr int64_t cPage = 4096;
// 2022-06-18 04:26:40 UTC, the time of the generator's index keys.
constexpr int64_t cKeyUnixTime = 1655526400;

// An index entry whose key is a $FILE_NAME value.
TBytes IndexEntry(int64_t ARecord, uint16_t ASequence, int64_t AParent, const std::u16string& AName, int64_t ASize,
                  uint8_t ANamespace = 1)
{
    // 16 bytes of entry header and the key, padded to a multiple of 8. "Ten chars!" has a key of
    // 66 + 20 = 86 bytes, which makes 102 and with the padding 104.
    TBytes Key = FileNameValue(AParent, ANamespace, AName, ASize);
    // All four times of the key, at 8, 16, 24 and 32, get the same date, so a test can compare the
    // creation time and the modification time with one constant.
    for (int32_t I = 0; I < 4; ++I)
        Put(Key, 8 + 8 * I, FileTime(cKeyUnixTime), 8);
    Put(Key, 40, static_cast<uint64_t>((ASize + 4095) / 4096 * 4096), 8);
    Put(Key, 56, 0x20, 4);
    TBytes Entry(16, 0);
    Put(Entry, 0, static_cast<uint64_t>(ARecord) | (uint64_t(ASequence) << 48), 8);
    // The key's length is written without the padding, while the length of the entry at 8 comes
    // after it and includes it. The parser needs the first to know where the key ends.
    Put(Entry, 10, Key.size(), 2);
    Entry.insert(Entry.end(), Key.begin(), Key.end());
    Entry.resize((Entry.size() + 7) / 8 * 8, 0);
    Put(Entry, 8, Entry.size(), 2);
    return Entry;
}

// The defaults describe a record that the parser accepts. A case of the table changes one field
// and shows in that way that just this field decides.
struct TLogRecordSpec
{
    int64_t LSN = 0x80808;
    uint16_t Redo = 12;
    uint16_t Undo = 13;
    uint32_t VCN = 16;
    uint32_t LCN = 20;
    uint16_t ClusterIndex = 0;
    uint16_t RecordOffset = 0;
    uint16_t AttrOffset = 0;
    TBytes RedoData;
    // The whole length of the record when it is to be larger than its contents; 0 takes the
    // smallest that fits.
    int64_t Size = 0;
};

// A log record: the journal's 48-byte header, the client's header with one LCN, the redo bytes.
TBytes LogRecord(const TLogRecordSpec& ASpec)
{
    // The two headers take 48 and 40 bytes, so the redo data begins at 88. It is padded to 8
    // bytes, and an index entry of 104 gives a record of 192.
    const int64_t Length =
        std::max<int64_t>(ASpec.Size, 88 + (static_cast<int64_t>(ASpec.RedoData.size()) + 7) / 8 * 8);
    TBytes Record(static_cast<size_t>(Length), 0);
    Put(Record, 0, static_cast<uint64_t>(ASpec.LSN), 8);
    // The journal's header counts only what follows it, so its own 48 bytes are taken off.
    Put(Record, 24, static_cast<uint64_t>(Length - 48), 4);
    Put(Record, 32, 1, 4);  // a standard record
    Put(Record, 36, 24, 4); // transaction
    Put(Record, 48, ASpec.Redo, 2);
    Put(Record, 50, ASpec.Undo, 2);
    // The redo offset counts from the client's header at 48: 48 + 40 = 88. The two bytes after it
    // are the length of the data without padding.
    Put(Record, 52, 40, 2);
    Put(Record, 54, ASpec.RedoData.size(), 2);
    Put(Record, 62, 1, 2);
    Put(Record, 64, ASpec.RecordOffset, 2);
    Put(Record, 66, ASpec.AttrOffset, 2);
    Put(Record, 68, ASpec.ClusterIndex, 2);
    Put(Record, 72, ASpec.VCN, 8);
    Put(Record, 80, ASpec.LCN, 8);
    std::copy(ASpec.RedoData.begin(), ASpec.RedoData.end(), Record.begin() + 88);
    return Record;
}

// Log bytes laid out from log position AFirstPage x 4096 (pages with 64-byte headers): each
// record at its position, its bytes skipping the page headers they meet.
TBytes LogPages(int64_t AFirstPage, int64_t APages, const std::vector<std::pair<int64_t, TBytes>>& ARecords)
{
    // Only the signature is put into the page headers. The parser gets these bytes directly, so
    // there are no fixups and no other header fields to satisfy.
    TBytes Pages(static_cast<size_t>(APages * cPage), 0);
    for (int64_t I = 0; I < APages; ++I)
        std::memcpy(Pages.data() + I * cPage, "RCRD", 4);
    for (const auto& [Position, Record] : ARecords) {
        int64_t At = Position - AFirstPage * cPage;
        for (const uint8_t Byte : Record) {
            // A byte that would fall into a page header goes behind it. A record that begins 40
            // bytes before the end of a page has 40 bytes there and continues at byte 64 of the
            // next one.
            if (At % cPage < 64)
                At += 64 - At % cPage;
            Pages[static_cast<size_t>(At++)] = Byte;
        }
    }
    return Pages;
}

// Allocated, real and initialized size in the order in which they stand in a non-resident
// attribute, at 40, 48 and 56.
TBytes SizesRedo(int64_t AAllocated, int64_t AReal, int64_t AInitialized)
{
    TBytes Redo(24, 0);
    Put(Redo, 0, static_cast<uint64_t>(AAllocated), 8);
    Put(Redo, 8, static_cast<uint64_t>(AReal), 8);
    Put(Redo, 16, static_cast<uint64_t>(AInitialized), 8);
    return Redo;
}

} // namespace

// Parses hand-made log pages on a drive that cannot be read. The records point into FStore by
// position, and the store grows over all parses of a test, so a record parsed earlier stays
// usable.
class TNTFSLogTest : public TNTFSTest
{
protected:
    // Parses the first record of APages (log position AFirstPage x 4096 + AOffset).
    bool Parse(int32_t ADrive, const TBytes& APages, int64_t AFirstPage, int64_t AOffset, TNTFS::TLogRecord& ARecord,
               bool& AShort)
    {
        return NTFS->ParseLogRecord(Drive(ADrive), APages, AOffset, AFirstPage * cPage + AOffset, ARecord, AShort,
                                    FStore);
    }

    int32_t LogDrive()
    {
        const int32_t Number = AddBareDrive();
        // File size, page size and the length of the page header, which normally come from the
        // restart pages. The bare drive has none, so they are set by hand before anything is
        // parsed.
        Drive(Number)->NTFSInfo.LogInfo = {0x4000000, 4096, 64};
        // Also the upper limit for a log record: one that is longer than an MFT record is refused.
        Drive(Number)->NTFSInfo.MFTRecordSize = 1024;
        return Number;
    }

    TLogBytes FStore;
};

// One good record and twelve that differ from it. A refused record must not be reported as short,
// since short means that it should be tried again with more bytes.
TEST_F(TNTFSLogTest, RecordTestsTable)
{
    const int32_t Number = LogDrive();
    const TBytes Entry = IndexEntry(65, 1, 64, u"Ten chars!", 777);
    struct TCase
    {
        const char* What;
        // Changes the description before the record is built, so lengths and padding follow.
        // Damage, in contrast, alters finished bytes, for fields that the description does not
        // have or that would be computed anew.
        std::function<void(TLogRecordSpec&)> Change;
        std::function<void(TBytes&)> Damage;
        bool Accepted;
    };
    const std::vector<TCase> Cases = {
        {"an index entry of a Win32 name of 10 characters", nullptr, nullptr, true},
        {"operation pair (7, 8)", [](TLogRecordSpec& A) { A.Redo = 7, A.Undo = 8; }, nullptr, false},
        {"operation pair (7, 7)", [](TLogRecordSpec& A) { A.Redo = 7, A.Undo = 7; }, nullptr, true},
        {"target LCN 0", [](TLogRecordSpec& A) { A.LCN = 0; }, nullptr, false},
        {"LSN 0", [](TLogRecordSpec& A) { A.LSN = 0; }, nullptr, false},
        {"record type 2", nullptr, [](TBytes& A) { Put(A, 32, 2, 4); }, false},
        {"a reserved byte set", nullptr, [](TBytes& A) { A[45] = 1; }, false},
        {"redo offset 48", nullptr, [](TBytes& A) { Put(A, 52, 48, 2); }, false},
        {"a high half of the target VCN", nullptr, [](TBytes& A) { Put(A, 76, 1, 4); }, false},
        {"previous LSN unlike undo-next", nullptr, [](TBytes& A) { Put(A, 8, 5, 8); }, false},
        {"client data length 2^31", nullptr, [](TBytes& A) { Put(A, 24, uint64_t(1) << 31, 4); }, false},
        {"a redo longer than the record", nullptr, [](TBytes& A) { Put(A, 54, 4000, 2); }, false},
        {"a record larger than an MFT record", [](TLogRecordSpec& A) { A.Size = 1024 + 96; }, nullptr, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TLogRecordSpec Spec;
        Spec.RedoData = Entry;
        if (Case.Change)
            Case.Change(Spec);
        TBytes Record = LogRecord(Spec);
        if (Case.Damage)
            Case.Damage(Record);
        // Position 4 * 4096 + 64 is the first byte behind the header of page 4, the only page in
        // the buffer. In the buffer itself that is offset 64.
        const TBytes Pages = LogPages(4, 1, {{4 * cPage + 64, Record}});
        TNTFS::TLogRecord Parsed;
        // Begins as true, so the check shows that the parser has cleared it.
        bool Short = true;
        EXPECT_EQ(Parse(Number, Pages, 4, 64, Parsed, Short), Case.Accepted);
        EXPECT_FALSE(Short);
        if (!Case.Accepted)
            continue;
        EXPECT_EQ(Parsed.FilePos, 4 * cPage + 64);
        EXPECT_EQ(Parsed.RecordSize, static_cast<int32_t>(Record.size()));
        EXPECT_EQ(Parsed.LSNNumber, 0x80808);
        EXPECT_EQ(Parsed.TargetVCN, 16u);
        EXPECT_EQ(Parsed.TargetLCN, 20u);
        // The redo bytes have been copied into the store. The record itself holds only where they
        // start and how many there are.
        EXPECT_TRUE(FStore.Copy(Parsed.RedoStart, Parsed.RedoLength) == Entry);
        TNTFS::TLogFileInfo Info;
        ASSERT_TRUE(TNTFS::GetLogFileInfo(FStore, Parsed, Info));
        EXPECT_EQ(Info.Name, "Ten chars!");
        EXPECT_EQ(Info.FirstCluster, 65);
        EXPECT_EQ(Info.Sequence, 1);
        EXPECT_EQ(Info.ParentCluster, 64);
        EXPECT_EQ(Info.Size, 777);
        EXPECT_FALSE(Info.blnFolder);
        EXPECT_TRUE(Info.Atributes.blnArchive);
    }
}

TEST_F(TNTFSLogTest, RecordsAcrossAPageBoundary)
{
    const int32_t Number = LogDrive();
    TLogRecordSpec Spec;
    Spec.Redo = 14;
    Spec.Undo = 15;
    Spec.RedoData = IndexEntry(72, 1, 5, u"straddle.txt", 4321);
    const TBytes Record = LogRecord(Spec);
    struct TCase
    {
        const char* What;
        int64_t Before; // bytes of the record before the boundary
    };
    // The number of bytes before the border. With 40 the header of 48 bytes is itself divided;
    // with 96 both headers and the first 8 bytes of the redo data are still in front; with 8 only
    // the LSN is.
    for (const TCase& Case : {TCase{"a header 40 bytes before the boundary", 40},
                              TCase{"a body that runs into the next page", 96}, TCase{"one byte before", 8}}) {
        SCOPED_TRACE(Case.What);
        const int64_t Position = 5 * cPage - Case.Before;
        const TBytes Pages = LogPages(4, 2, {{Position, Record}});
        TNTFS::TLogRecord Parsed;
        bool Short = true;
        ASSERT_TRUE(Parse(Number, Pages, 4, Position - 4 * cPage, Parsed, Short));
        TNTFS::TLogFileInfo Info;
        ASSERT_TRUE(TNTFS::GetLogFileInfo(FStore, Parsed, Info));
        EXPECT_EQ(Info.Name, "straddle.txt");
        EXPECT_EQ(Info.Size, 4321);
        // Cut where the joined bytes end: a short record, read again in the next window.
        const TBytes Cut(Pages.begin(), Pages.begin() + (Position - 4 * cPage) + 100);
        // The record has 200 bytes and the cut leaves at most 100. Refusing it with AShort set is
        // what lets the caller try the same position again once the next pages are there.
        EXPECT_FALSE(Parse(Number, Cut, 4, Position - 4 * cPage, Parsed, Short));
        EXPECT_TRUE(Short);
    }
}

TEST_F(TNTFSLogTest, NewAttributeSizesTakeEachSizeFromItsField)
{
    // A record image with a non-resident $DATA at 56.
    TBytes Runs = {0x21, 0x03, 0x00, 0x22, 0x00};
    const TBytes Image = TRecordBuilder(1).NonResident(0x80, 0, 0, Runs, 4096).End();
    struct TCase
    {
        int64_t Allocated, Real, Initialized, ClusterBytes, LastVCN;
    };
    // The last VCN follows from the allocated size: 12288 / 4096 - 1 = 2, with clusters of 512
    // bytes 23, and -1 for an empty file. The second case has an initialized size that differs
    // from the real one, so swapped fields would show.
    for (const TCase& Case : {TCase{12288, 10000, 10000, 4096, 2}, TCase{12288, 10000, 9000, 4096, 2},
                              TCase{12288, 10000, 10000, 512, 23}, TCase{0, 0, 0, 4096, -1}}) {
        SCOPED_TRACE(Case.Real);
        SCOPED_TRACE(Case.ClusterBytes);
        TLogBytes Store;
        const TBytes Redo = SizesRedo(Case.Allocated, Case.Real, Case.Initialized);
        TNTFS::TLogRecord Record;
        // Operation 11 carries the three new sizes. RecordOffset 56 points at the $DATA attribute
        // in the image, where the builder has put it.
        Record.RedoOP = 11;
        Record.RecordOffset = 56;
        Record.RedoLength = 24;
        Record.RedoStart = Store.Append(Redo.data(), 24);
        TBytes Changed = Image;
        NTFS->ApplyLogRecord(Record, Store, Changed, Case.ClusterBytes);
        EXPECT_EQ(GetIntFromBytes(Changed, 56 + 24, 8), Case.LastVCN);
        EXPECT_EQ(GetIntFromBytes(Changed, 56 + 40, 8), Case.Allocated);
        EXPECT_EQ(GetIntFromBytes(Changed, 56 + 48, 8), Case.Real);
        EXPECT_EQ(GetIntFromBytes(Changed, 56 + 56, 8), Case.Initialized);
        // Not 24 bytes, or not a $DATA attribute: the image stays.
        Record.RedoLength = 16;
        TBytes Kept = Image;
        NTFS->ApplyLogRecord(Record, Store, Kept, Case.ClusterBytes);
        EXPECT_TRUE(Kept == Image);
        Record.RedoLength = 24;
        // Offset 0 is the header of the record, whose first four bytes are "FILE" and not the type
        // of a $DATA attribute. The sizes must then not be written anywhere.
        Record.RecordOffset = 0;
        NTFS->ApplyLogRecord(Record, Store, Kept, Case.ClusterBytes);
        EXPECT_TRUE(Kept == Image);
    }
}

TEST_F(TNTFSLogTest, ReplayTakesTheRecordsOfEachImagesTurn)
{
    // Records at positions 100..600, most of one target; images of that target at 350 and 700
    // (the later one older: the journal wrapped) and one of another target at 50.
    TLogBytes Store;
    // Each record writes one byte at its position divided by 50, so 100 goes to byte 2 and 500 to
    // byte 10. The finished image shows in this way which records were applied to it.
    const auto Record = [&](int64_t APosition, int64_t ALSN, uint32_t AVCN, uint8_t AByte) {
        TNTFS::TLogRecord Result;
        Result.FilePos = APosition;
        Result.LSNNumber = ALSN;
        Result.RedoOP = 7;
        Result.TargetVCN = AVCN;
        Result.TargetLCN = 20;
        Result.RecordOffset = static_cast<uint16_t>(APosition / 50);
        Result.RedoLength = 1;
        Result.RedoStart = Store.Append(&AByte, 1);
        return Result;
    };
    TNTFS::TLogRecords Records = {Record(100, 11, 16, 1), Record(200, 12, 16, 2), Record(300, 13, 17, 3),
                                  Record(500, 14, 16, 4), Record(600, 5, 16, 5)};
    TNTFS::TLogFiles Images(3);
    const int64_t Positions[] = {50, 350, 700};
    // The image at 700 has a lower LSN than the one at 350. In a log that began again at its start
    // the later position can be the older one, so position alone does not give the order.
    const int64_t LSNs[] = {1, 13, 1};
    const uint32_t Targets[] = {18, 16, 16};
    // The position of the other image with the same target, which ends the turn of this one; 0
    // where there is no other.
    const int64_t Nearest[] = {0, 700, 350};
    for (size_t I = 0; I < 3; ++I) {
        Images[I].LogRecord.FilePos = Positions[I];
        Images[I].LogRecord.LSNNumber = LSNs[I];
        Images[I].LogRecord.TargetVCN = Targets[I];
        Images[I].LogRecord.TargetLCN = 20;
        Images[I].MaxFilePos = Nearest[I];
        Images[I].Image.assign(16, 0);
    }
    NTFS->ReplayLogFiles(Records, Images, Store, 4096);
    EXPECT_EQ(Images[0].Image, TBytes(16, 0)) << "no record of its target";
    // From 350 up to its twin at 700, newer LSNs only (600's LSN 5 is older than 500's 14).
    EXPECT_EQ(Images[1].Image, (TBytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0}));
    // Nothing after 700; then from the log's start up to its twin at 350.
    EXPECT_EQ(Images[2].Image, (TBytes{0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A record that reaches past the image's end lengthens it.
    TBytes Short(4, 9);
    // The record writes at 1000 / 50 = 20 into an image of 4 bytes. It grows to 21 bytes, and the
    // gap is filled with zeros.
    const TNTFS::TLogRecord Far = Record(1000, 20, 16, 7);
    NTFS->ApplyLogRecord(Far, Store, Short, 4096);
    EXPECT_EQ(Short, (TBytes{9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}));
}

// Names found in index entries are compared with what is listed already. Each of the four records
// takes another way: it corrects a size, is recognised as a living file, is added, or repeats the
// one just added.
TEST_F(TNTFSLogTest, IndexEntriesAgainstTheListedFiles)
{
    const int32_t Number = AddBareDrive();
    TFileInfo Listed;
    Files->ClearInfo(Listed, Number);
    Listed.blnFolder = false;
    // A deleted file from a record image, its size 3 clusters; a live file; a folder.
    Listed.strName = "image.bin";
    Listed.blnDeleted = true;
    Listed.aSize = 12288;
    // Marks the file as read from the first log image. Its size is a whole number of clusters, as
    // it stands before the exact size is known.
    Listed.JournalPosition = 1;
    Listed.FirstCluster = -1;
    Files->Add(Listed, 64, false);
    Listed.strName = "live.txt";
    Listed.blnDeleted = false;
    Listed.aSize = 19;
    Listed.JournalPosition = 0;
    Listed.FirstCluster = 66;
    Files->Add(Listed, 64, false);
    const size_t Before = Files->List.size();
    TLogBytes Store;
    TNTFS::TLogRecords Records;
    for (const auto& [Name, Size] : std::vector<std::pair<std::u16string, int64_t>>{
             {u"image.bin", 10000}, {u"live.txt", 19}, {u"new.txt", 5}, {u"new.txt", 5}}) {
        TLogRecordSpec Spec;
        // All entries name record 90, so the files are told apart only by folder, name and size.
        Spec.RedoData = IndexEntry(90, 1, 64, Name, Size);
        const TBytes Pages = LogPages(4, 1, {{4 * cPage + 64, LogRecord(Spec)}});
        TNTFS::TLogRecord Parsed;
        bool Short = false;
        Drive(Number)->NTFSInfo.LogInfo = {0x4000000, 4096, 64};
        Drive(Number)->NTFSInfo.MFTRecordSize = 1024;
        ASSERT_TRUE(NTFS->ParseLogRecord(Drive(Number), Pages, 64, 4 * cPage + 64, Parsed, Short, Store));
        Records.push_back(Parsed);
    }
    NTFS->AddLogIndexFiles(Number, Records, Store);
    // The image's listing takes the exact size; the live file and the second new.txt are not
    // added again; new.txt has no record of its own (the drive reads nothing): no data.
    EXPECT_EQ(Files->List[Before - 2].FileInfo.aSize, 10000);
    EXPECT_EQ(Files->List[Before - 1].FileInfo.aSize, 19);
    ASSERT_EQ(Files->List.size(), Before + 1);
    const TFileInfo& Added = Files->List.back().FileInfo;
    EXPECT_EQ(Added.strName, "new.txt");
    EXPECT_TRUE(Added.blnDeleted);
    EXPECT_EQ(Added.FirstCluster, 90);
    // -1 says that the record named by the entry does not hold this file. Reading it gives nothing
    // instead of the contents of another file.
    EXPECT_EQ(Added.JournalPosition, -1);
    TFile File = Files->List.back();
    EXPECT_TRUE(ReadAll(File, -1, 4096).empty());

    // A record image of the live file with its size is a twin; one a cluster larger is not.
    TFile Twin;
    Twin.ParentCluster = 64;
    Twin.FileInfo = Files->List[Before - 1].FileInfo;
    Twin.FileInfo.blnDeleted = true;
    EXPECT_TRUE(NTFS->IsLogFileAdded(Twin));
    // One cluster more is another state of the file and deserves an entry of its own. The folder
    // after it shares the name too, but a folder is no twin of a file.
    Twin.FileInfo.aSize += 4096;
    EXPECT_FALSE(NTFS->IsLogFileAdded(Twin));
    Twin.FileInfo.blnFolder = true;
    Twin.FileInfo.aSize = 0;
    EXPECT_FALSE(NTFS->IsLogFileAdded(Twin));
}

namespace {

// What ntfsrecover -f -n -v prints of one decoded record.
struct TRecoverRecord
{
    int64_t LSN = 0;
    uint32_t Redo = 0, Undo = 0, VCN = 0, RecordOffset = 0, AttrOffset = 0, ClusterIndex = 0;
    // -1 here and below means not seen yet. The listing repeats some fields for a record, and only
    // the first value is taken.
    int64_t LCN = -1;
    std::string Name;
    int64_t Parent = -1;
    int64_t Size = -1;
};

// The records ntfsrecover decodes (without applying anything), by log position, parsed from its
// verbose forward listing in one run.
std::map<int64_t, TRecoverRecord> NtfsrecoverRecords(const std::filesystem::path& AImage)
{
    std::string Output;
    // It ends with status 1 at the first page that is not a record page.
    RunCommand("ntfsrecover -f -n -v " + Quote(AImage.string()) + " 2>/dev/null", &Output);
    std::map<int64_t, TRecoverRecord> Result;
    std::istringstream Lines(Output);
    std::string Line;
    int64_t Block = 0;
    TRecoverRecord* Current = nullptr;
    // The first word of a field, in hexadecimal.
    const auto Hex = [](const std::string& AText) {
        // Takes the text up to the first blank; base 16 accepts it with or without a leading 0x.
        return static_cast<int64_t>(std::stoull(AText.substr(0, AText.find(' ')), nullptr, 16));
    };
    const auto After = [&](const std::string& APrefix) -> std::string {
        // Gives the rest of the line after the prefix. The character 1 stands for a line of
        // another kind, because an empty rest is a possible value.
        return Line.rfind(APrefix, 0) == 0 ? TrimText(Line.substr(APrefix.size())) : std::string("\x01");
    };
    while (std::getline(Lines, Line)) {
        std::string Value;
        // The order of the lines carries the meaning: a block line sets the page, an action line
        // opens a record in it, and the field lines that follow belong to that record.
        if ((Value = After("* RCRD in block ")) != "\x01") {
            Block = std::stoll(Value);
        } else if ((Value = After("* log action ")) != "\x01" || (Value = After("Overlapping record ")) != "\x01") {
            const size_t At = Value.find(" at 0x");
            // The page number times 4096 plus the offset in the page is the position in the log,
            // the same value as our FilePos. The pointer stays valid while more records come in,
            // since a std::map does not move its elements.
            Current = &Result[Block * cPage + Hex(Value.substr(At + 6))];
        } else if (Current == nullptr) {
            continue;
        } else if ((Value = After("this_lsn")) != "\x01") {
            Current->LSN = Hex(Value);
        } else if ((Value = After("redo_operation")) != "\x01") {
            Current->Redo = static_cast<uint32_t>(Hex(Value));
        } else if ((Value = After("undo_operation")) != "\x01") {
            Current->Undo = static_cast<uint32_t>(Hex(Value));
        } else if ((Value = After("record_offset")) != "\x01") {
            Current->RecordOffset = static_cast<uint32_t>(Hex(Value));
        } else if ((Value = After("attribute_offset")) != "\x01") {
            Current->AttrOffset = static_cast<uint32_t>(Hex(Value));
        } else if ((Value = After("cluster_index")) != "\x01") {
            Current->ClusterIndex = static_cast<uint32_t>(Hex(Value));
        } else if ((Value = After("target_vcn")) != "\x01") {
            Current->VCN = static_cast<uint32_t>(Hex(Value));
        } else if ((Value = After("  (0 offs 0x50) lcn")) != "\x01" && Current->LCN < 0) {
            // A record may list several clusters. Only the first one is compared with TargetLCN.
            Current->LCN = Hex(Value);
        } else if (Current->Name.empty() &&
                   ((Value = After("   file ")) != "\x01" || (Value = After("      name ")) != "\x01")) {
            Current->Name = Value;
        } else if (Current->Parent < 0 && Line.find("parent dir inode ") != std::string::npos) {
            Current->Parent = std::stoll(Line.substr(Line.find("parent dir inode ") + 17));
        } else if (Current->Size < 0 &&
                   ((Value = After("   file size")) != "\x01" || (Value = After("          real size")) != "\x01")) {
            Current->Size = std::stoll(Value);
        }
    }
    return Result;
}

// Every found file of a drive by path, those of log images too; a path found twice gets "#2".
std::map<std::string, TFile> LogListing(int32_t ADriveNumber)
{
    std::map<int64_t, std::pair<std::string, int64_t>> Folders;
    for (const TFile& File : Files->List) {
        if (File.FileInfo.aDriveNumber == ADriveNumber && File.FileInfo.blnFolder)
            Folders.emplace(File.FileInfo.FirstCluster, std::make_pair(File.FileInfo.strName, File.ParentCluster));
    }
    std::map<std::string, TFile> Result;
    for (const TFile& File : Files->List) {
        // Metadata files are left out by their folder and by the leading dollar sign. What remains
        // are the few files that the maker of the volume put there, living or found in the log.
        if (File.FileInfo.aDriveNumber != ADriveNumber || File.ParentCluster == cSystemDataCluster ||
            File.FileInfo.FirstCluster == cSystemDataCluster || File.FileInfo.strName.rfind('$', 0) == 0)
            continue;
        std::string Path = File.FileInfo.strName;
        int64_t Parent = File.ParentCluster;
        for (int32_t Depth = 0; Parent != cRootCluster && Depth < 64; ++Depth) {
            const auto Found = Folders.find(Parent);
            if (Found == Folders.end())
                break;
            Path = Found->second.first + "/" + Path;
            Parent = Found->second.second;
        }
        // The log pass may list a file beside another one of the same path. The second gets a
        // mark, so that it shows up as an unexpected path and does not vanish in the map.
        if (Result.count(Path))
            Path += "#2";
        Result.emplace(Path, File);
    }
    return Result;
}

// The record numbers the maker wrote: victim, its folder, keep.txt, reuser.txt.
std::vector<int64_t> MakerNumbers(const std::filesystem::path& AImage)
{
    std::ifstream Stream(AImage.string() + ".src/numbers");
    std::vector<int64_t> Result;
    // Reads numbers until there are none left. Without the file the list is empty, which the
    // caller's check for four numbers reports.
    for (int64_t Value = 0; Stream >> Value;)
        Result.push_back(Value);
    return Result;
}

} // namespace

// Runs its tests on the volumes whose journal was written by the generator, one with clusters of
// 512 bytes, which changes the VCNs and the targets but not the files to be found.
class TNTFSLogFixtureTest : public TNTFSTest, public ::testing::WithParamInterface<const char*>
{};

// The full analysis has to end with the files of the MFT and four deleted ones that only the
// journal knows. One of these has its data, because the log keeps a complete image of its record.
TEST_P(TNTFSLogFixtureTest, FilesFoundInTheLog)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam());
    const std::vector<int64_t> Numbers = MakerNumbers(Image);
    ASSERT_EQ(Numbers.size(), 4u);
    // The times of the index keys are given in UTC, while the entries carry local time.
    TScopedTimeZone Zone("UTC");
    const int32_t Number = AddImage(Image, 512);
    NTFS->AnalyseSystem(Number);
    ASSERT_EQ(Drive(Number)->Analysed, aiFull);
    const TNTFSLogInfo& Log = Drive(Number)->NTFSInfo.LogInfo;
    EXPECT_EQ(Log.FileSize, 2097152);
    EXPECT_EQ(Log.PageSize, 4096u);
    EXPECT_EQ(Log.LogPageDataOffset, 64);
    std::map<std::string, TFile> Found = LogListing(Number);
    std::set<std::string> Paths;
    for (const auto& [Path, File] : Found)
        Paths.insert(Path + (File.FileInfo.blnDeleted ? " (deleted)" : ""));
    EXPECT_EQ(Paths, (std::set<std::string>{"crossing.txt (deleted)", "docs", "docs/journal-only.txt (deleted)",
                                            "docs/keep.txt", "docs/reuser.txt", "docs/victim.bin (deleted)",
                                            "straddle.txt (deleted)"}));
    EXPECT_EQ(Found["docs/reuser.txt"].FileInfo.FirstCluster, Numbers[3]);
    EXPECT_EQ(Found["docs/keep.txt"].FileInfo.FirstCluster, Numbers[2]);

    // The removed file from its record image: the size the later record set, the source's bytes.
    TFile& Victim = Found["docs/victim.bin"];
    EXPECT_EQ(Victim.FileInfo.aSize, 10000);
    // The first image counts as 1, so the data is read through LogMFTs[0], which is examined
    // below.
    EXPECT_EQ(Victim.FileInfo.JournalPosition, 1);
    EXPECT_TRUE(ReadAll(Victim, -1, 4096) == ReadWhole(Image.string() + ".src/victim.bin"));
    ASSERT_EQ(Drive(Number)->NTFSInfo.LogMFTs.size(), 1u);
    const TBytes& Record = Drive(Number)->NTFSInfo.LogMFTs[0];
    const int64_t Data = FindAttribute(Record, 0, 0x80);
    ASSERT_GT(Data, 0);
    const int64_t ClusterBytes = 512 * NTFS->GetSectorsPerCluster(Drive(Number));
    // The later log record gave an allocated size of 12288, so the last VCN is 2 with clusters of
    // 4096 bytes and 23 with clusters of 512. It has to be computed, because the log record holds
    // only sizes.
    EXPECT_EQ(GetIntFromBytes(Record, Data + 24, 8), 12288 / ClusterBytes - 1) << "last VCN";
    EXPECT_EQ(GetIntFromBytes(Record, Data + 40, 8), 12288);
    EXPECT_EQ(GetIntFromBytes(Record, Data + 48, 8), 10000);
    EXPECT_EQ(GetIntFromBytes(Record, Data + 56, 8), 10000);

    // A name only the log knows: its record holds reuser.txt now, so no data.
    TFile& Journal = Found["docs/journal-only.txt"];
    EXPECT_EQ(Journal.FileInfo.aSize, 777);
    EXPECT_EQ(Journal.FileInfo.FirstCluster, Numbers[0]);
    EXPECT_TRUE(ReadAll(Journal, -1, 4096).empty());
    for (const char* Name : {"straddle.txt", "crossing.txt"}) {
        SCOPED_TRACE(Name);
        const TFileInfo& Info = Found[Name].FileInfo;
        EXPECT_EQ(Info.aSize, std::string(Name) == "straddle.txt" ? 4321 : 1234);
        EXPECT_NEAR(Info.TimeStamp.dtModified, UnixTimeToDateTime(double(cKeyUnixTime)), 1e-6);
        EXPECT_NEAR(Info.TimeStamp.dtCreated, UnixTimeToDateTime(double(cKeyUnixTime)), 1e-6);
    }
}

// Compares the parsed records one by one with ntfsrecover's decoding of the same log. What only
// one side has is laid down exactly as well, so a record that is suddenly accepted or refused is
// noticed.
TEST_P(TNTFSLogFixtureTest, RecordsEqualNtfsrecover)
{
    VELMORA_NEED_TOOL("ntfsrecover");
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam());
    const int32_t Number = AddImage(Image, 512);
    ASSERT_TRUE(NTFS->GetDriveInfo(Drive(Number), false, false));
    // ReadLogRecords works with the page size and the header length that this call takes from the
    // restart pages, so it has to come first.
    ASSERT_TRUE(NTFS->GetLogInfo(Drive(Number)));
    TNTFS::TLogRecords Records;
    TNTFS::TLogFiles Images;
    TLogBytes Store;
    NTFS->ReadLogRecords(Drive(Number), Records, Images, Store);
    std::vector<const TNTFS::TLogRecord*> Ours;
    // Records with a complete record image are kept apart from the others, and both groups
    // together are what the other tool lists.
    for (const TNTFS::TLogRecord& Record : Records)
        Ours.push_back(&Record);
    for (const TNTFS::TLogFile& File : Images)
        Ours.push_back(&File.LogRecord);
    const std::map<int64_t, TRecoverRecord> Theirs = NtfsrecoverRecords(Image);
    ASSERT_EQ(Theirs.size(), 11u);
    std::set<int64_t> Matched;
    for (const TNTFS::TLogRecord* Record : Ours) {
        SCOPED_TRACE(Record->FilePos);
        TNTFS::TLogFileInfo Info;
        const bool HasInfo = TNTFS::GetLogFileInfo(Store, *Record, Info);
        const auto It = Theirs.find(Record->FilePos);
        if (It == Theirs.end()) {
            // The header across a page boundary, which NTFS never writes, is ours alone.
            EXPECT_EQ(Info.Name, "straddle.txt");
            continue;
        }
        Matched.insert(Record->FilePos);
        const TRecoverRecord& Their = It->second;
        EXPECT_EQ(Record->LSNNumber, Their.LSN);
        EXPECT_EQ(Record->RedoOP, Their.Redo);
        EXPECT_EQ(Record->UndoOP, Their.Undo);
        EXPECT_EQ(Record->TargetVCN, Their.VCN);
        EXPECT_EQ(Record->TargetLCN, Their.LCN);
        EXPECT_EQ(Record->RecordOffset, Their.RecordOffset);
        EXPECT_EQ(Record->AttrOffset, Their.AttrOffset);
        EXPECT_EQ(Record->MFTClusterIndex, Their.ClusterIndex);
        // From operation 12 on the records here hold index entries, whose key gives name, folder
        // and size. Operation 11 has only sizes, with the real one at byte 8.
        if (Record->RedoOP >= 12) {
            ASSERT_TRUE(HasInfo);
            EXPECT_EQ(Info.Name, Their.Name);
            EXPECT_EQ(Info.ParentCluster, Their.Parent);
            EXPECT_EQ(Info.Size, Their.Size);
        } else if (Record->RedoOP == 11) {
            const TBytes Redo = Store.Copy(Record->RedoStart, Record->RedoLength);
            EXPECT_EQ(GetIntFromBytes(Redo, 8, 8), Their.Size) << "real size";
        }
    }
    for (const TNTFS::TLogFile& File : Images) {
        TFileArray Entries;
        bool HaveMainRecord = false;
        std::string VolumeName;
        NTFS->AnalyseMFTRecord(Drive(Number), File.Image, 0, false, Entries, HaveMainRecord, VolumeName, -1, -1, 0,
                               false);
        ASSERT_EQ(Entries.size(), 1u);
        EXPECT_EQ(Entries[0].FileInfo.strName, Theirs.at(File.LogRecord.FilePos).Name);
        EXPECT_EQ(Entries[0].ParentCluster, Theirs.at(File.LogRecord.FilePos).Parent);
    }
    // What ntfsrecover shows and this pass does not take: the pair (7, 8), the target cluster 0
    // and the fillers larger than an MFT record.
    std::multiset<std::string> Skipped;
    // Seven of our eight records have a partner among the eleven of ntfsrecover, and the four left
    // over are named here with their reason for being refused.
    for (const auto& [Position, Their] : Theirs) {
        if (Matched.count(Position) == 0)
            Skipped.insert(std::to_string(Their.Redo) + "/" + std::to_string(Their.Undo) + " " + Their.Name);
    }
    EXPECT_EQ(Skipped, (std::multiset<std::string>{"7/8 ", "12/13 lcn-zero.txt", "7/7 ", "7/7 "}));
    // The image, its new sizes, two index entries, two fillers and the two page-boundary cases.
    EXPECT_EQ(Ours.size(), 8u);
}

// Spoils the restart pages or the records of the log and runs the whole analysis. The files of the
// MFT must stay, no allocation may follow a damaged field, and the number of files that the log
// still gives is fixed for each kind of damage.
TEST_P(TNTFSLogFixtureTest, DamagedLogsGiveNeutralResults)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam());
    const std::filesystem::path Copy = FFolder.Path() / "damaged.img";
    std::filesystem::copy_file(Image, Copy);
    // Where the log lies: the run of record 2.
    int64_t LogByte = 0;
    {
        const int32_t Number = AddImage(Copy, 512);
        ASSERT_TRUE(NTFS->GetDriveInfo(Drive(Number), false, false));
        // An entry made up just far enough to ask for the place of the log: record 2 is $LogFile,
        // and its size is the 2 MiB that the fixture gave it.
        TFile Log;
        Files->ClearInfo(Log.FileInfo, Number);
        Log.FileInfo.blnFolder = false;
        Log.FileInfo.FirstCluster = 2;
        Log.FileInfo.aSize = 2097152;
        TFileFragments Fragments;
        bool Resident = true;
        NTFS->GetFileFragments(Log, Fragments, Resident, -1);
        ASSERT_FALSE(Fragments.empty());
        LogByte = Fragments[0].FirstSectorInDrive * 512;
    }
    // The two restart pages and the pages up to the eighth, which include the records that start
    // at page 4. Each case damages a copy of these bytes.
    const TBytes Original = ReadFile(Copy, LogByte, 8 * cPage);
    struct TCase
    {
        const char* What;
        std::function<void(TBytes&)> Damage;
        int64_t CutAt; // 0: the image keeps its size
        // Deleted files the log still gives (4 from the intact log; the header across a page
        // boundary is not changed by the loops that look for headers).
        size_t LogFiles;
    };
    const auto Restart = [](TBytes& ALog, int64_t AOffset, uint64_t AValue, int32_t ACount) {
        // The restart information is stored twice, in the first two pages. Both have to be
        // spoiled, or the reader would take the good one.
        for (const int64_t Page : {int64_t(0), cPage})
            Put(ALog, Page + AOffset, AValue, ACount);
    };
    const std::vector<TCase> Cases = {
        {"page size 0x80000000, data offset 4094, file size 2^62",
         [&](TBytes& A) {
             Restart(A, 20, 0x80000000u, 4);
             Restart(A, 48 + 38, 4094, 2);
             Restart(A, 48 + 24, uint64_t(1) << 62, 8);
         },
         0, 4},
        {"client data length 2^31 in every record",
         [](TBytes& A) {
             // Headers are recognised by record type 1 at 32 and redo offset 40 at 52, at steps of
             // 8 bytes, the alignment of log records.
             for (int64_t At = 4 * cPage; At + 32 < 8 * cPage; At += 8) {
                 if (GetUIntFromBytes(A, At + 32, 4) == 1 && GetUIntFromBytes(A, At + 52, 2) == 40)
                     Put(A, At + 24, uint64_t(1) << 31, 4);
             }
         },
         0, 1},
        {"record and attribute offsets past the image",
         [](TBytes& A) {
             for (int64_t At = 4 * cPage; At + 32 < 8 * cPage; At += 8) {
                 if (GetUIntFromBytes(A, At + 32, 4) == 1 && GetUIntFromBytes(A, At + 52, 2) == 40) {
                     // 0xFFF8 is 65528, far behind the end of a record image of 1024 bytes.
                     Put(A, At + 64, 0xFFF8, 2);
                     Put(A, At + 66, 0xFFF8, 2);
                 }
             }
         },
         0, 4},
        {"restart pages without a signature", [&](TBytes& A) { Restart(A, 0, 0, 4); }, 0, 0},
        {"the image cut inside the log's fifth page", nullptr, 5 * cPage + 100, 2},
    };
    for (size_t I = 0; I < Cases.size(); ++I) {
        const TCase& Case = Cases[I];
        SCOPED_TRACE(Case.What);
        const std::filesystem::path Damaged = FFolder.Path() / ("damaged-" + std::to_string(I) + ".img");
        // The waiting copy becomes the image of this case and a fresh one takes its name, so every
        // case starts from undamaged bytes and has a file of its own.
        std::filesystem::rename(Copy, Damaged);
        std::filesystem::copy_file(Image, Copy);
        TBytes Log = Original;
        if (Case.Damage)
            Case.Damage(Log);
        WriteFile(Damaged, LogByte, Log);
        if (Case.CutAt > 0)
            std::filesystem::resize_file(Damaged, static_cast<uintmax_t>(LogByte + Case.CutAt));
        const int32_t Number = AddImage(Damaged, 512);
        {
            // No allocation is sized by the damaged fields: one window of pages, the record bytes.
            largest_allocation::TWatch Watch;
            NTFS->AnalyseSystem(Number);
            // The window that is read at a time and the kept record bytes fit into 4 MiB. A buffer
            // sized by one of the false fields, 2 GiB or 2^62 bytes, would exceed it at once.
            EXPECT_LT(largest_allocation::TWatch::Bytes(), size_t(4) << 20);
        }
        EXPECT_EQ(Drive(Number)->Analysed, aiFull);
        EXPECT_LE(Drive(Number)->NTFSInfo.LogInfo.PageSize, 65536u);
        size_t Deleted = 0;
        bool Live = false;
        std::string Seen;
        for (const auto& [Path, File] : LogListing(Number)) {
            Deleted += File.FileInfo.blnDeleted;
            Seen += Path + (File.FileInfo.blnDeleted ? "(x) " : " ");
            Live |= Path == "docs/reuser.txt" && !File.FileInfo.blnDeleted;
            TFile Copied = File;
            // The contents do not matter here. Each listed file is read to its end to show that
            // its entry can be used even after the damage.
            ReadAll(Copied, -1, 65536);
        }
        EXPECT_TRUE(Live) << "the MFT's files stay";
        EXPECT_EQ(Deleted, Case.LogFiles) << Seen;
    }
}

TEST_P(TNTFSLogFixtureTest, RestartPageTable)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam());
    const std::filesystem::path Copy = FFolder.Path() / "restart.img";
    std::filesystem::copy_file(Image, Copy);
    const int32_t Number = AddImage(Copy, 512);
    ASSERT_TRUE(NTFS->GetDriveInfo(Drive(Number), false, false));
    TFile Log;
    Files->ClearInfo(Log.FileInfo, Number);
    Log.FileInfo.blnFolder = false;
    Log.FileInfo.FirstCluster = 2;
    Log.FileInfo.aSize = 2097152;
    TFileFragments Fragments;
    bool Resident = true;
    NTFS->GetFileFragments(Log, Fragments, Resident, -1);
    ASSERT_FALSE(Fragments.empty());
    const int64_t LogByte = Fragments[0].FirstSectorInDrive * 512;
    const TBytes Original = ReadFile(Copy, LogByte, 2 * cPage);
    struct TCase
    {
        const char* What;
        int64_t Page; // the restart page changed (-1: both)
        int64_t Offset;
        uint64_t Value;
        int32_t Count;
        bool Read;
        uint32_t PageSize;
        uint16_t DataOffset;
    };
    // Where the restart area begins in its page. The offsets of the cases count from there for the
    // data offset and from the page for the page size.
    const int64_t Area = 48;
    // A value that cannot be right is replaced by the usual one, 4096 or 64, and the page still
    // counts as read. 8192 is a possible page size and is kept; 4097 is no power of two, and 4100
    // lies outside the page. Only when both signatures are wrong is the call refused.
    for (const TCase& Case : {
             TCase{"page size 4096 and data offset 64", -1, 20, 4096, 4, true, 4096, 64},
             TCase{"data offset 48", -1, Area + 38, 48, 2, true, 4096, 48},
             TCase{"data offset 4100", -1, Area + 38, 4100, 2, true, 4096, 64},
             TCase{"page size 8192", -1, 20, 8192, 4, true, 8192, 64},
             TCase{"page size 4097", -1, 20, 4097, 4, true, 4096, 64},
             TCase{"page size 128 KiB", -1, 20, 131072, 4, true, 4096, 64},
             TCase{"a bad signature on the first page: the second is read", 0, 0, 0x58585858, 4, true, 4096, 64},
             TCase{"no restart page", -1, 0, 0x58585858, 4, false, 4096, 64},
         }) {
        SCOPED_TRACE(Case.What);
        TBytes Pages = Original;
        // A case with page 0 changes only the first copy, and the second must then answer.
        for (const int64_t Page : {int64_t(0), cPage}) {
            if (Case.Page < 0 || Case.Page == Page)
                Put(Pages, Page + Case.Offset, Case.Value, Case.Count);
        }
        WriteFile(Copy, LogByte, Pages);
        NTFS->ClearMemory();
        EXPECT_EQ(NTFS->GetLogInfo(Drive(Number)), Case.Read);
        const TNTFSLogInfo& Info = Drive(Number)->NTFSInfo.LogInfo;
        EXPECT_EQ(Info.PageSize, Case.PageSize);
        EXPECT_EQ(Info.LogPageDataOffset, Case.DataOffset);
        // 2 MiB is the true size of the log. Without a restart page the default of 64 MiB remains.
        EXPECT_EQ(Info.FileSize, Case.Read ? 2097152 : 0x4000000);
    }
}

TEST_F(TNTFSLogTest, AnIndexEntryReadsItsRecordOnlyWhileTheRecordIsItsFile)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ntfs");
    const int32_t Number = AddImage(Image, 512);
    NTFS->AnalyseSystem(Number);
    std::map<std::string, TFile> Found = FilesByPath(Number);
    TFile Live = Found["docs/sub/small.txt"];
    TFile Gone = Found["docs/deleted.bin"];
    ASSERT_FALSE(Live.FileInfo.blnDeleted);
    ASSERT_TRUE(Gone.FileInfo.blnDeleted);
    const TBytes LiveData = ReadAll(Live, -1, 65536);
    const TBytes GoneData = ReadAll(Gone, -1, 65536);
    ASSERT_FALSE(LiveData.empty());
    ASSERT_FALSE(GoneData.empty());
    // Byte 16 of a record is its sequence number, which NTFS raises when the record is given to
    // another file. An index entry with the same number therefore means the same file.
    const auto Sequence = [&](const TFile& AFile) {
        TBytes Record;
        EXPECT_TRUE(NTFS->ReadMFTRecordByNumber(Drive(Number), AFile.FileInfo.FirstCluster, Record));
        return static_cast<uint16_t>(GetUIntFromBytes(Record, 16, 2));
    };
    const auto Entry = [&](const TFile& AFile, uint16_t ASequence, const std::string& AName) {
        TNTFS::TLogFileInfo Info;
        Info.FirstCluster = AFile.FileInfo.FirstCluster;
        Info.Sequence = ASequence;
        // The file list has its own number for the root, but an index entry in the log names it by
        // its record, 5.
        Info.ParentCluster = AFile.ParentCluster == cRootCluster ? 5 : AFile.ParentCluster;
        Info.Name = AName;
        return Info;
    };
    // With an equal sequence number the name does not matter, since the file may have been renamed
    // after the entry was logged.
    EXPECT_TRUE(NTFS->IsRecordOfEntry(Drive(Number), Entry(Live, Sequence(Live), "renamed.txt")));
    // The numbers differ and the record is in use, so it belongs to another file. The right name
    // does not help then.
    EXPECT_FALSE(NTFS->IsRecordOfEntry(Drive(Number), Entry(Live, Sequence(Live) + 1, "small.txt")))
        << "a record in use by a later file";
    // A free record is judged by parent and name instead, because its sequence number need not
    // match the entry's any more.
    EXPECT_TRUE(NTFS->IsRecordOfEntry(Drive(Number), Entry(Gone, 0, "deleted.bin"))) << "free, its name";
    EXPECT_FALSE(NTFS->IsRecordOfEntry(Drive(Number), Entry(Gone, 0, "other.bin")));
    TNTFS::TLogFileInfo Past = Entry(Live, 1, "past.txt");
    // The first number that the map does not cover.
    Past.FirstCluster = static_cast<int64_t>(Drive(Number)->NTFSInfo.MFTStructure.size());
    EXPECT_FALSE(NTFS->IsRecordOfEntry(Drive(Number), Past)) << "past the MFT";

    // Listed from index entries: the one whose record is still its file reads that record's data.
    TLogBytes Store;
    TNTFS::TLogRecords Records;
    for (const auto& [Name, Sequence] : std::vector<std::pair<std::u16string, uint16_t>>{
             {u"renamed.txt", Sequence(Live)}, {u"older.txt", static_cast<uint16_t>(Sequence(Live) + 1)}}) {
        TLogRecordSpec Spec;
        Spec.RedoData = IndexEntry(Live.FileInfo.FirstCluster, Sequence, Live.ParentCluster, Name, 100);
        const TBytes Pages = LogPages(4, 1, {{4 * cPage + 64, LogRecord(Spec)}});
        TNTFS::TLogRecord Parsed;
        bool Short = false;
        ASSERT_TRUE(NTFS->ParseLogRecord(Drive(Number), Pages, 64, 4 * cPage + 64, Parsed, Short, Store));
        Records.push_back(Parsed);
    }
    const size_t Before = Files->List.size();
    NTFS->AddLogIndexFiles(Number, Records, Store);
    ASSERT_EQ(Files->List.size(), Before + 2);
    TFile Renamed = Files->List[Before];
    TFile Older = Files->List[Before + 1];
    EXPECT_EQ(Renamed.FileInfo.JournalPosition, 0);
    const TBytes Data = ReadAll(Renamed, -1, 65536);
    ASSERT_FALSE(Data.empty());
    // Compares as many bytes as came back, so the entry may give less than the whole file.
    EXPECT_TRUE(std::equal(Data.begin(), Data.end(), LiveData.begin()));
    EXPECT_EQ(Older.FileInfo.JournalPosition, -1);
    EXPECT_TRUE(ReadAll(Older, -1, 65536).empty());
    (void)GoneData;
}

TEST_P(TNTFSLogFixtureTest, CancelKeepsTheLogFilesAddedSoFar)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam());
    const int32_t Number = AddImage(Image, 512);
    // Sets the flag when the first deleted file is offered and still lets it in. Files from record
    // images are added before those from index entries, so exactly the one with the image is
    // expected.
    Files->OnCanBeAdded = [](const TFileInfo& AInfo) {
        if (AInfo.blnDeleted)
            ContinueAnalyse = false;
        return true;
    };
    NTFS->AnalyseSystem(Number);
    Files->OnCanBeAdded = nullptr;
    EXPECT_EQ(Drive(Number)->Analysed, aiPartial);
    std::set<std::string> Deleted;
    for (const auto& [Path, File] : LogListing(Number)) {
        if (File.FileInfo.blnDeleted)
            Deleted.insert(Path);
    }
    EXPECT_EQ(Deleted, std::set<std::string>{"docs/victim.bin"});
}

// The entry points to an image that is held only in memory. When it is gone the file must read as
// empty; taking the record of the same number instead would give another file's data.
TEST_P(TNTFSLogFixtureTest, AFileOfALogImageAfterALoad)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, GetParam());
    const int32_t Number = AddImage(Image, 512);
    NTFS->AnalyseSystem(Number);
    TFile Victim = LogListing(Number)["docs/victim.bin"];
    ASSERT_EQ(Victim.FileInfo.JournalPosition, 1);
    ASSERT_EQ(ReadAll(Victim, -1, 4096).size(), 10000u);
    // The record images are not kept in the analysis-state file: after a load the list is empty
    // and the file reads nothing.
    Drive(Number)->NTFSInfo.LogMFTs.clear();
    NTFS->ClearMemory();
    EXPECT_TRUE(ReadAll(Victim, -1, 4096).empty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TNTFSLogFixtureTest, ::testing::Values("ntfs-logfile", "ntfs-logfile-c512"),
                         [](const ::testing::TestParamInfo<const char*>& AInfo) {
                             std::string Name = AInfo.param;
                             std::replace(Name.begin(), Name.end(), '-', '_');
                             return Name;
                         });

TEST_F(TNTFSLogTest, AnEmptyLogAddsNothing)
{
    VELMORA_NEED_TOOL("mkntfs");
    const std::filesystem::path Image = MakeEmptyVolume("empty.img");
    const int32_t Number = AddImage(Image, 512);
    NTFS->AnalyseSystem(Number);
    EXPECT_EQ(Drive(Number)->Analysed, aiFull);
    // The second call shows why the analysis has found nothing: there is no restart page, and the
    // pass ends before it reads any record.
    EXPECT_FALSE(NTFS->GetLogInfo(Drive(Number))) << "mkntfs leaves the log all 0xFF";
    for (const TFile& File : Files->List)
        EXPECT_FALSE(File.FileInfo.blnDeleted) << File.FileInfo.strName;
}

// ---------------------------------------------------------------------------------------------
// The partition search: records found anywhere, anchors, waiting files
// ---------------------------------------------------------------------------------------------

namespace {

// A record of one name (and, when given, resident data) under APARENT.
TBytes NamedRecord(int64_t AParent, const std::u16string& AName, uint16_t AFlags = 1, const std::string& AData = {})
{
    TRecordBuilder Builder(AFlags);
    Builder.Resident(0x30, FileNameValue(AParent, 1, AName, static_cast<int64_t>(AData.size())));
    // Without data the record has no $DATA attribute at all, which is enough for tests that look
    // only at names and numbers.
    if (!AData.empty())
        Builder.Resident(0x80, TBytes(AData.begin(), AData.end()));
    return Builder.End();
}

// The walk over the anchors in number order, as written down: up to the first that lies beyond
// ASector, remembering the last with a positive sector.
bool LinearUFCFNumber(const std::vector<TPartRecMFT>& AAnchors, int64_t ASector, int64_t ARecordSectors,
                      int64_t& ANumber)
{
    const TPartRecMFT* Remembered = nullptr;
    for (const TPartRecMFT& Anchor : AAnchors) {
        // Stops at the first anchor beyond the sector even if a later one lies before it again. In
        // a fragmented MFT the sectors do not rise with the numbers, and the faster lookup has to
        // show the same behaviour.
        if (ASector < Anchor.SectorNumber)
            break;
        if (Anchor.SectorNumber > 0)
            Remembered = &Anchor;
    }
    if (Remembered == nullptr)
        return false;
    // The distance in sectors divided by the sectors per record: from the anchor of record 200 at
    // sector 5000, sector 5010 is record 205.
    ANumber = Remembered->MFTNumber + (ASector - Remembered->SectorNumber) / ARecordSectors;
    return ANumber >= 0;
}

} // namespace

// Prepares the state that the partition search keeps in globals: a full analysis for NTFS alone.
// Tests with several cases call TearDown and SetUp between them, which empties the lists but keeps
// the temporary folder.
class TNTFSSearchTest : public TNTFSTest
{
protected:
    void SetUp() override
    {
        TNTFSTest::SetUp();
        PartRecAnalyseInfo.FullAnalyse = true;
        PartRecAnalyseInfo.AnalyseTypes = {atNTFS};
    }
    void TearDown() override
    {
        // These settings outlive the fixture. A later test would otherwise run as a partition
        // search or call progress hooks that refer to variables long gone.
        PartRecAnalyseInfo.FullAnalyse = false;
        SetProgressHooks({});
        TNTFSTest::TearDown();
    }

    // A parent drive with one NTFS sub-drive, as the search keeps for records of no known volume.
    int32_t AddSearchedDrive(int32_t ABytesPerSector = 512)
    {
        FParent = AddBareDrive();
        Drive(FParent)->BytesPerSector = ABytesPerSector;
        Drive(FParent)->FileSystem = fsUnknown;
        // The order is that of a real search: the parent's search state is cleared, then the
        // reader's, and only then is the sub-drive added that takes records of no known volume.
        Drives->PartRecClearInfo(FParent);
        NTFS->PartRecDoBeforeAnalyse();
        return Drives->PartRecAddSubdrive(FParent, fsNTFS);
    }

    // The search's full run over an image drive that starts at AFirstSector of the image.
    int32_t Search(const std::filesystem::path& AImage, int64_t AFirstSector = 0)
    {
        const int32_t Number = AddImage(AImage, 512);
        Drive(Number)->FileSystem = fsUnknown;
        // The drive begins inside the image and loses the same number of sectors at its end, so it
        // still ends with the image.
        Drive(Number)->FirstSector = AFirstSector;
        Drive(Number)->SectorsCount -= AFirstSector;
        General->AnalyseSystem(Number);
        return Number;
    }

    // The pointers lead into the global list, so they are to be used before more files are added.
    std::vector<const TFile*> FilesOf(int32_t ADriveNumber) const
    {
        std::vector<const TFile*> Result;
        for (const TFile& File : Files->List) {
            if (File.FileInfo.aDriveNumber == ADriveNumber)
                Result.push_back(&File);
        }
        return Result;
    }

    // N waiting files on the sub-drive, one record apart after an anchor at sector 100.
    void AddWaitingFiles(int32_t ASub, int32_t ACount)
    {
        NTFS->AddPartRecMFT(*Drive(ASub), 16, 100);
        for (int32_t I = 0; I < ACount; ++I) {
            // Each in a folder of its own: the search's test for a file listed already looks
            // through the files of the same folder.
            TFile File;
            File.ParentCluster = 1000 + I;
            File.FileInfo.aDriveNumber = ASub;
            File.FileInfo.blnFolder = false;
            File.FileInfo.FirstCluster = -1;
            File.FileInfo.FirstSector = 102 + 2 * int64_t(I);
            File.FileInfo.strName = "waiting " + std::to_string(I) + ".txt";
            NTFS->AddUnknownFirstClusterFile(File);
        }
    }

    int32_t FParent = -1;
};

// During the scan a record gets its number from its distance to the last anchor, as long as that
// is short. The root's metadata files have fixed numbers and become anchors themselves.
TEST_F(TNTFSSearchTest, RecordsAreNumberedFromTheLastAnchor)
{
    const int32_t Sub = AddSearchedDrive();
    TNTFSInfo& Info = Drive(Sub)->NTFSInfo;
    struct TCase
    {
        const char* Name;
        int64_t LastNumber;
        int64_t LastSector;
        int64_t Parent;
        std::string FileName;
        int64_t Sector;
        int64_t Expected;
        TFirstClusterInfo ExpectedInfo;
        bool Anchor;
    };
    // Two sectors make one record: 6 sectors behind record 100 is 103, and 1023 sectors give 100 +
    // 511 = 611. At 1024 the distance is too large and the record stays without a number. A
    // $Bitmap whose parent is not record 5 is just a file and gets its number by distance.
    const TCase Cases[] = {
        {"six sectors after anchor 100", 100, 1000, 64, "a.txt", 1006, 103, fciUnknown, false},
        {"1023 sectors after", 100, 1000, 64, "b.txt", 2023, 611, fciUnknown, false},
        {"1024 sectors after stays unnumbered", 100, 1000, 64, "c.txt", 2024, -1, fciNormal, false},
        {"no anchor yet", -1, 0, 64, "d.txt", 10, -1, fciNormal, false},
        {"a root-level $Bitmap is record 6", -1, 0, 5, "$Bitmap", 5000, 6, fciNormal, true},
        {"\"$UpCase\" as mkntfs names it", -1, 0, 5, "$UpCase", 5008, 10, fciNormal, true},
        {"$Bitmap below another folder is a file", 100, 1000, 64, "$Bitmap", 1002, 101, fciUnknown, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Info.LastMFTNumber = Case.LastNumber;
        // The last sector belongs to the reader and not to the drive, so both halves of the last
        // anchor have to be set for each case.
        NTFS->LastSector = Case.LastSector;
        Info.PartRecMFTStructure.clear();
        TFile File;
        File.ParentCluster = Case.Parent;
        File.FileInfo.aDriveNumber = Sub;
        File.FileInfo.FirstCluster = -1;
        File.FileInfo.strName = Case.FileName;
        NTFS->SetPartRecMFTNumber(File, Case.Sector);
        EXPECT_EQ(File.FileInfo.FirstCluster, Case.Expected);
        EXPECT_EQ(File.FileInfo.FirstClusterInfo, Case.ExpectedInfo);
        if (Case.Anchor) {
            ASSERT_EQ(Info.PartRecMFTStructure.size(), 1u);
            EXPECT_EQ(Info.PartRecMFTStructure[0].MFTNumber, Case.Expected);
            EXPECT_EQ(Info.PartRecMFTStructure[0].SectorNumber, Case.Sector);
            EXPECT_EQ(Info.LastMFTNumber, Case.Expected);
            EXPECT_EQ(NTFS->LastSector, Case.Sector);
        } else {
            EXPECT_TRUE(Info.PartRecMFTStructure.empty());
        }
    }
    // Anchors stay sorted by number, once each, never negative.
    Info.PartRecMFTStructure.clear();
    // Given out of order to test the sorting. The second anchor for record 10 is ignored and the
    // first keeps its sector; a negative number or sector is not taken.
    for (const auto& [Number, Sector] :
         std::vector<std::pair<int64_t, int64_t>>{{30, 300}, {10, 100}, {20, 200}, {10, 999}, {-1, 5}, {40, -1}})
        NTFS->AddPartRecMFT(*Drive(Sub), Number, Sector);
    std::vector<std::pair<int64_t, int64_t>> Anchors;
    for (const TPartRecMFT& Anchor : Info.PartRecMFTStructure)
        Anchors.emplace_back(Anchor.MFTNumber, Anchor.SectorNumber);
    EXPECT_EQ(Anchors, (std::vector<std::pair<int64_t, int64_t>>{{10, 100}, {20, 200}, {30, 300}}));
}

TEST_F(TNTFSSearchTest, OnlyTheFirstOfARunOfMetadataRecordsStartsAVolume)
{
    AddSearchedDrive();
    struct TStep
    {
        std::string Name;
        bool First;
        int64_t Number;
    };
    // The steps depend on each other. $MFTMirr directly after $MFT continues a run, but after
    // report.txt it begins a new one. "$mft" is an ordinary name, so it ends the run, and $Extend
    // is again a first one.
    const TStep Steps[] = {{"$MFT", true, 0},         {"$MFTMirr", false, 1}, {"$LogFile", false, 2},
                           {"report.txt", false, -1}, {"$MFTMirr", true, 1},  {"$Upcase", false, 10},
                           {"$mft", false, -1},       {"$Extend", true, 11}};
    for (const TStep& Step : Steps) {
        SCOPED_TRACE(Step.Name);
        int64_t Number = -1;
        EXPECT_EQ(NTFS->IsFirstSystemFile(Step.Name, Number), Step.First);
        if (Step.Number >= 0) {
            EXPECT_EQ(Number, Step.Number);
        }
    }
}

// A sector of 4096 bytes may hold records at any of its eight pieces of 512 bytes. The search may
// then not judge a sector by its first byte.
TEST_F(TNTFSSearchTest, EveryPieceOfALargeSectorIsExamined)
{
    const int32_t Sub = AddSearchedDrive(4096);
    EXPECT_TRUE(Drives->PartRecHooks[atNTFS].SectorFirstBytes.all()) << "a record may begin any piece";
    // Records at pieces 0, 2, 4 and 7 of a 4096-byte sector (the last runs on into the next one).
    TBytes Buffer(8192, 0);
    // A record takes two pieces, so those at 0, 2 and 4 lie close together without overlapping.
    // The one at 7 has its second half in the next sector, for which the buffer is twice as long.
    for (const int32_t Piece : {0, 2, 4, 7}) {
        const TBytes Record = NamedRecord(64, u"piece " + std::u16string(1, char16_t(u'0' + Piece)) + u".txt");
        std::copy(Record.begin(), Record.end(), Buffer.begin() + Piece * 512);
    }
    NTFS->PartRecAnalyseSector(Buffer, 0, Sub, 40, true);
    const TUnknownFirstClusterFiles& Waiting = Drive(Sub)->NTFSInfo.UnknownFirstClusterFiles;
    ASSERT_EQ(Waiting.size(), 4u);
    std::vector<int32_t> Offsets;
    for (size_t I = 0; I < Waiting.size(); ++I) {
        Offsets.push_back(Waiting[I].OffsetInSector);
        EXPECT_EQ(Waiting[I].FirstSector, 40);
    }
    EXPECT_EQ(Offsets, (std::vector<int32_t>{0, 1024, 2048, 3584}));
    EXPECT_EQ(Waiting.Name(3), "piece 7.txt");

    // On 512-byte sectors the search hands on only sectors that begin as a record does.
    AddSearchedDrive(512);
    const std::bitset<256>& First = Drives->PartRecHooks[atNTFS].SectorFirstBytes;
    EXPECT_EQ(First.count(), 2u);
    EXPECT_TRUE(First.test('F') && First.test('B'));
}

// The records of a volume made with mkntfs -s 4096 (4096-byte records, one a sector), each
// placed in turn at one of the eight 512-byte pieces of a sector: every one is found where it
// lies, with the name sleuthkit gives its record.
TEST_F(TNTFSSearchTest, RecordsOfAVolumeOfLargeSectorsAreFoundAtEveryPiece)
{
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ntfs-s4096");
    // Files of one name each, in the MFT's first run (records from cluster 4, one cluster each).
    std::map<int64_t, std::vector<TListingLine>> ByRecord;
    for (const TListingLine& Line : FlsListing(Image, "$System"))
        ByRecord[std::get<3>(Line)].push_back(Line);
    std::vector<std::pair<int64_t, std::string>> Picked;
    for (const auto& [Record, Lines] : ByRecord) {
        // Keeps living files with a single name whose records lie behind the metadata and still in
        // the first run of the MFT. One name gives one waiting entry, so the lists can be compared
        // by position.
        if (Record < 64 || Record >= 900 || Lines.size() != 1 || std::get<1>(Lines[0]) || std::get<2>(Lines[0]))
            continue;
        const std::string& Path = std::get<0>(Lines[0]);
        Picked.emplace_back(Record, Path.substr(Path.rfind('/') + 1));
        if (Picked.size() == 8)
            break;
    }
    ASSERT_EQ(Picked.size(), 8u);
    const int32_t Sub = AddSearchedDrive(4096);
    for (int32_t Piece = 0; Piece < 8; ++Piece) {
        // The first run begins at cluster 4, and with records as large as a cluster record N is
        // simply cluster 4 + N.
        const TBytes Record = ReadFile(Image, (4 + Picked[Piece].first) * 4096, 4096);
        ASSERT_EQ(std::string(Record.begin(), Record.begin() + 4), "FILE");
        // The number that the record carries itself; two bytes are enough for numbers below 900.
        // It shows that the right record was read before its detection is tested.
        ASSERT_EQ(Record[44] | Record[45] << 8, Picked[Piece].first) << "the record's own number";
        // The record may run on into the next sector.
        TBytes Buffer(8192, 0);
        std::copy(Record.begin(), Record.end(), Buffer.begin() + Piece * 512);
        NTFS->PartRecAnalyseSector(Buffer, 0, Sub, 40 + Piece, true);
    }
    const TUnknownFirstClusterFiles& Waiting = Drive(Sub)->NTFSInfo.UnknownFirstClusterFiles;
    ASSERT_EQ(Waiting.size(), 8u);
    for (size_t I = 0; I < Waiting.size(); ++I) {
        SCOPED_TRACE(Picked[I].second);
        EXPECT_EQ(Waiting.Name(I), Picked[I].second);
        EXPECT_EQ(Waiting[I].FirstSector, 40 + int64_t(I));
        EXPECT_EQ(Waiting[I].OffsetInSector, 512 * int32_t(I));
    }
}

// At the end of the search all anchors are known, and files that found no number during the scan
// get one from them. The limit on the distance no longer applies.
TEST_F(TNTFSSearchTest, WaitingFilesAreNumberedFromTheAnchorsAtTheEnd)
{
    const int32_t Sub = AddSearchedDrive();
    NTFS->AddPartRecMFT(*Drive(Sub), 200, 5000);
    NTFS->AddPartRecMFT(*Drive(Sub), 300, 7000);
    const int32_t FoundBefore = Files->FoundCount;
    struct TCase
    {
        int64_t Sector;
        int64_t Expected;
    };
    // 5010 lies 10 sectors after the anchor of record 200, which is 205. 6999 still belongs to it
    // and 7000 is the next anchor itself. 90000 is 83000 sectors on, 41500 records. In front of
    // the first anchor there is nothing to count from, and the file is listed with -12.
    const TCase Cases[] = {{5010, 205}, {4000, -12}, {6999, 200 + 999}, {7000, 300}, {90000, 300 + 41500}};
    for (const TCase& Case : Cases) {
        TFile File;
        File.ParentCluster = 64;
        File.FileInfo.aDriveNumber = Sub;
        File.FileInfo.blnFolder = false;
        File.FileInfo.FirstCluster = -1;
        File.FileInfo.FirstSector = Case.Sector;
        File.FileInfo.strName = "at " + std::to_string(Case.Sector);
        NTFS->AddUnknownFirstClusterFile(File);
    }
    EXPECT_EQ(Files->FoundCount - FoundBefore, 5) << "waiting files count as found";
    EXPECT_FALSE(Drives->IsEmpty(Sub));
    NTFS->PartRecDoAfterAnalyse(FParent);
    EXPECT_TRUE(Drive(Sub)->NTFSInfo.UnknownFirstClusterFiles.empty());
    // A waiting file was counted when it was put on the list, so moving it to the found files must
    // not count it again.
    EXPECT_EQ(Files->FoundCount - FoundBefore, 5) << "not counted twice";
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Sector);
        const auto Found = std::find_if(Files->List.begin(), Files->List.end(), [&](const TFile& AFile) {
            return AFile.FileInfo.strName == "at " + std::to_string(Case.Sector);
        });
        ASSERT_NE(Found, Files->List.end());
        EXPECT_EQ(Found->FileInfo.FirstCluster, Case.Expected);
        EXPECT_EQ(Found->FileInfo.FirstClusterInfo, Case.Expected < 0 ? fciNormal : fciUnknown);
        EXPECT_EQ(Found->FileInfo.FirstSector, Case.Sector);
        EXPECT_EQ(Found->FileInfo.aDriveNumber, Sub);
    }
    // A veto keeps a file off the list.
    NTFS->OnCanFileBeAddedToUFCF = [](const TFile& AFile) { return AFile.FileInfo.strName != "vetoed"; };
    TFile Vetoed;
    Vetoed.FileInfo.aDriveNumber = Sub;
    Vetoed.FileInfo.strName = "vetoed";
    NTFS->AddUnknownFirstClusterFile(Vetoed);
    NTFS->OnCanFileBeAddedToUFCF = nullptr;
    EXPECT_TRUE(Drive(Sub)->NTFSInfo.UnknownFirstClusterFiles.empty());
}

// The quick lookup works with prepared arrays; the plain walk defines the right answer. Both are
// asked on random anchors, with a fixed seed so that a failure can be repeated.
TEST_F(TNTFSSearchTest, TheNumberOfAWaitingFileEqualsTheWalkOverTheAnchors)
{
    const int32_t Sub = AddSearchedDrive();
    std::mt19937_64 Random(46);
    for (int32_t Round = 0; Round < 200; ++Round) {
        SCOPED_TRACE(Round);
        Drive(Sub)->NTFSInfo.PartRecMFTStructure.clear();
        // A fragmented MFT: sectors rise by number within runs, the runs lie anywhere.
        const int32_t Count = static_cast<int32_t>(Random() % 40);
        int64_t Number = static_cast<int64_t>(Random() % 4);
        for (int32_t I = 0; I < Count; ++I) {
            Number += 1 + static_cast<int64_t>(Random() % 50);
            // A third of the anchors lie at sector 0, 1 or 2. Sector 0 may not be counted from but
            // still takes part in the order, a case that evenly spread sectors would hardly meet.
            NTFS->AddPartRecMFT(*Drive(Sub), Number,
                                static_cast<int64_t>(Random() % 3 == 0 ? Random() % 3 : Random() % 20000));
        }
        const std::vector<TPartRecMFT> Anchors = Drive(Sub)->NTFSInfo.PartRecMFTStructure;
        for (int32_t Probe = 0; Probe < 50; ++Probe) {
            const int64_t Sector = static_cast<int64_t>(Random() % 21000);
            TUnknownFirstClusterFiles::TEntry Entry;
            Entry.aDriveNumber = Sub;
            Entry.FirstCluster = -1;
            int64_t Expected = -1;
            // 2 sectors per record, the size the sub-drive uses. Where the walk finds no anchor
            // the quick lookup must say so as well.
            const bool Walk = LinearUFCFNumber(Anchors, Sector, 2, Expected);
            ASSERT_EQ(NTFS->GetUFCFMFTNumber(Entry, Sector), Walk) << "sector " << Sector;
            if (Walk) {
                EXPECT_EQ(Entry.FirstCluster, Expected) << "sector " << Sector;
            }
        }
    }
}

TEST_F(TNTFSSearchTest, AFileLeftWithoutANumberIsListedAndReadFromItsRecord)
{
    // A disk image with the record of a resident file at sector 10 and an anchor only after it.
    const std::filesystem::path Image = FFolder.Path() / "records.img";
    TBytes Disk(512 * 64, 0);
    const TBytes Record = NamedRecord(64, u"early.txt", 1, "read through its own record\n");
    std::copy(Record.begin(), Record.end(), Disk.begin() + 10 * 512);
    {
        std::ofstream Out(Image, std::ios::binary);
        Out.write(reinterpret_cast<const char*>(Disk.data()), static_cast<std::streamsize>(Disk.size()));
    }
    FParent = AddImage(Image, 512);
    Drive(FParent)->FileSystem = fsUnknown;
    Drives->PartRecClearInfo(FParent);
    NTFS->PartRecDoBeforeAnalyse();
    const int32_t Sub = Drives->PartRecAddSubdrive(FParent, fsNTFS);
    // The only anchor lies at sector 30, behind the record at 10, so no number can be worked out.
    NTFS->AddPartRecMFT(*Drive(Sub), 40, 30);
    NTFS->PartRecAnalyseSector(Disk, 10 * 512, Sub, 10, true);
    ASSERT_EQ(Drive(Sub)->NTFSInfo.UnknownFirstClusterFiles.size(), 1u);
    NTFS->PartRecDoAfterAnalyse(FParent);
    const std::vector<const TFile*> Listed = FilesOf(Sub);
    ASSERT_EQ(Listed.size(), 1u);
    TFile File = *Listed[0];
    EXPECT_EQ(File.FileInfo.FirstCluster, -12);
    EXPECT_EQ(File.FileInfo.FirstSector, 10);
    TBytes Data;
    // The file has no valid record number, so its data can be found only through sector 10, where
    // its record was seen.
    NTFS->GetFileData(Drive(Sub), Data, File, 0, File.FileInfo.aSize, -1, 0);
    EXPECT_EQ(std::string(Data.begin(), Data.end()), "read through its own record\n");
}

TEST_F(TNTFSSearchTest, DeletingADriveMovesTheWaitingFilesOfTheDrivesAfterIt)
{
    // The numbers must come out as 0 to 5, because the test speaks of the drives by fixed numbers.
    for (int32_t I = 0; I < 6; ++I)
        ASSERT_EQ(AddBareDrive(), I);
    for (const int32_t N : {2, 5}) {
        TUnknownFirstClusterFile Waiting;
        Waiting.aDriveNumber = N;
        Waiting.strName = "on " + std::to_string(N);
        Drive(N)->NTFSInfo.UnknownFirstClusterFiles.push_back(Waiting);
    }
    // Drive 5 becomes drive 4. Its waiting files carry the drive's number themselves and have to
    // follow, while those of drive 2 stay untouched.
    Drives->Delete(3);
    ASSERT_EQ(Drives->Count(), 5);
    EXPECT_EQ(Drive(4)->NTFSInfo.UnknownFirstClusterFiles[0].strName, "on 5");
    EXPECT_EQ(Drive(4)->NTFSInfo.UnknownFirstClusterFiles[0].aDriveNumber, 4);
    EXPECT_EQ(Drive(2)->NTFSInfo.UnknownFirstClusterFiles[0].aDriveNumber, 2) << "drives before it keep theirs";
}

TEST_F(TNTFSSearchTest, ManyWaitingFilesAreResolvedInTheProgressDialog)
{
    struct TCase
    {
        int32_t Count;
        bool Dialog;
    };
    // The limit lies between the two: from 50,000 waiting files on the work is done inside the
    // progress dialog. The files must be the same either way.
    for (const TCase Case : {TCase{49999, false}, TCase{50000, true}}) {
        SCOPED_TRACE(Case.Count);
        TearDown();
        SetUp();
        int32_t Shown = 0;
        std::string Header;
        TProgressHooks Hooks;
        // Stands for the dialog: it runs the work at once in the same thread and returns when it
        // is done.
        Hooks.Show = [&](const std::string& AHeader, TProgressRunCode ARun, TProgressCancel, TProgressGetInfo) {
            ++Shown;
            Header = AHeader;
            ARun();
            return true;
        };
        Hooks.IsShowing = [] { return false; };
        SetProgressHooks(Hooks);
        const int32_t Sub = AddSearchedDrive();
        AddWaitingFiles(Sub, Case.Count);
        NTFS->PartRecDoAfterAnalyse(FParent);
        EXPECT_EQ(Shown, Case.Dialog ? 1 : 0);
        if (Case.Dialog) {
            EXPECT_EQ(Header, Lang::e_General[20]);
        }
        EXPECT_EQ(FilesOf(Sub).size(), static_cast<size_t>(Case.Count));
        EXPECT_EQ(FilesOf(Sub).back()->FileInfo.FirstCluster, 16 + Case.Count);
    }
}

TEST_F(TNTFSSearchTest, ACancelKeepsTheFilesAddedAndThePartialAnalysis)
{
    // Holds the function that the dialog would call for its Cancel button. It is known only once
    // Show has run, so the other hook tests it first.
    TProgressCancel Cancel;
    TProgressHooks Hooks;
    Hooks.Show = [&](const std::string&, TProgressRunCode ARun, TProgressCancel ACancel, TProgressGetInfo) {
        Cancel = ACancel;
        ARun();
        return true;
    };
    // The user presses Cancel when the dialog shows 30 %.
    Hooks.Set = [&](double AValue) {
        // Called from within the work. At 30 % of about 60000 files some 18000 are done, which the
        // limits of 17000 and 19000 enclose.
        if (AValue >= 0.3 && Cancel)
            Cancel();
    };
    Hooks.IsShowing = [] { return false; };
    SetProgressHooks(Hooks);
    const int32_t Sub = AddSearchedDrive();
    const int32_t Second = Drives->PartRecAddSubdrive(FParent, fsNTFS);
    AddWaitingFiles(Sub, 60000);
    AddWaitingFiles(Second, 10);
    Drive(FParent)->FullAnalysed = aiFull;
    NTFS->PartRecDoAfterAnalyse(FParent);
    EXPECT_FALSE(ContinueAnalyse);
    const size_t Added = FilesOf(Sub).size();
    EXPECT_GT(Added, 17000u);
    EXPECT_LT(Added, 19000u);
    EXPECT_TRUE(Drive(Sub)->NTFSInfo.UnknownFirstClusterFiles.empty()) << "the list it reached is emptied";
    EXPECT_EQ(Drive(Second)->NTFSInfo.UnknownFirstClusterFiles.size(), 10u) << "the end of the analysis empties it";
    EXPECT_TRUE(FilesOf(Second).empty());
    EXPECT_EQ(Drive(FParent)->FullAnalysed, aiPartial);
    // A cancel leaves the second list alone. The end of the analysis is the step that clears what
    // was never reached.
    NTFS->DoAfterAnalyse(Drive(Second));
    EXPECT_TRUE(Drive(Second)->NTFSInfo.UnknownFirstClusterFiles.empty());
}

// A disk may hold any number of copies of one record. The lists and the anchors must not grow
// without need, and an entry on the waiting list must stay small.
TEST_F(TNTFSSearchTest, CopiesOfRecordsCostBoundedMemory)
{
    const int32_t Sub = AddSearchedDrive();
    struct TCase
    {
        const char* Name;
        TBytes Record;
        size_t MaxFiles;
        size_t MaxWaiting;
    };
    TBytes PastTheRecord = NamedRecord(64, u"long.txt");
    Put(PastTheRecord, 56 + 4, 0x7FFFFFF0, 4); // the first attribute's length runs past the record
    TBytes MFT = TRecordBuilder(1).Resident(0x30, FileNameValue(5, 3, u"$MFT")).End();
    const TCase Cases[] = {
        {"100,000 copies of one record", NamedRecord(64, u"copy.txt"), 0, 100000},
        {"attribute lengths past the record", PastTheRecord, 0, 1000},
        {"$MFT at a thousand places", MFT, 1, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Drive(Sub)->NTFSInfo.UnknownFirstClusterFiles.clear();
        // The anchors and the last number are reset, so no case can count from a $MFT that an
        // earlier one has found.
        Drive(Sub)->NTFSInfo.PartRecMFTStructure.clear();
        Drive(Sub)->NTFSInfo.LastMFTNumber = -1;
        const size_t FilesBefore = FilesOf(Sub).size();
        // The first case makes 100,000 copies, the others 1000. A copy takes four sectors, two for
        // the record and two left over.
        const int64_t Copies = Case.MaxWaiting > 1000 ? 100000 : 1000;
        TBytes Block(256 * 512, 0);
        for (int64_t Sector = 0; Sector < Copies * 4; Sector += 256) {
            for (int64_t S = 0; S < 256; S += 4)
                std::copy(Case.Record.begin(), Case.Record.end(), Block.begin() + S * 512);
            // Every sector is offered, also the second half of a record and the empty ones, as the
            // search does on a disk.
            for (int64_t S = 0; S < 256 && Sector + S < Copies * 4; ++S)
                NTFS->PartRecAnalyseSector(Block, S * 512, Sub, Sector + S, true);
        }
        const TUnknownFirstClusterFiles& Waiting = Drive(Sub)->NTFSInfo.UnknownFirstClusterFiles;
        EXPECT_LE(Waiting.size(), Case.MaxWaiting);
        EXPECT_LE(FilesOf(Sub).size() - FilesBefore, Case.MaxFiles + 1) << "with the system-data folder";
        if (!Waiting.empty()) {
            EXPECT_LT(Waiting.Capacity() / Waiting.size(), 200u) << "bytes per waiting file";
        }
        EXPECT_LE(Drive(Sub)->NTFSInfo.PartRecMFTStructure.size(), 1u);
    }
}

// The complete search on a disk with two volumes. Numbers that the scan worked out from anchors
// are checked against the MFT map that was read when the volume was recognised.
TEST_F(TNTFSSearchTest, FoundVolumesAreAnalysedAndNumberedAsTheirMaps)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ntfs-search");
    // From the disk's start and from a drive that starts at the first volume: the same sub-drives
    // at the same device sectors.
    for (const int64_t First : {int64_t(0), int64_t(2048)}) {
        SCOPED_TRACE(First);
        TearDown();
        SetUp();
        const int32_t Number = Search(Image, First);
        std::vector<std::pair<int64_t, std::string>> Found;
        for (const int32_t Sub : Drive(Number)->SubDrives) {
            PDriveInfo Info = Drive(Sub);
            Found.emplace_back(Info->FirstSector, Info->VolumeName);
            EXPECT_FALSE(Info->NTFSInfo.MFTStructure.empty()) << "analysed with its map";
            // A volume at the searched drive's own start is read as its first sub-drive's own; one
            // found later takes a sub-drive that the search may no longer close.
            if (Info->FirstSector != First) {
                EXPECT_FALSE(Info->NTFSInfo.CanBeTruncated) << Info->FirstSector;
            }
            // Every number the scan gave from its anchors is the map's.
            for (const TPartRecMFT& Anchor : Info->NTFSInfo.PartRecMFTStructure) {
                int64_t Sector = -1;
                int32_t Offset = 0;
                ASSERT_TRUE(NTFS->GetSectorByMFTNumber(Info, Anchor.MFTNumber, Sector, Offset, false));
                // Both sides in bytes: the map gives a sector and an offset, the anchor just the
                // sector where the record begins.
                EXPECT_EQ(Sector * 512 + Offset, Anchor.SectorNumber * 512) << "record " << Anchor.MFTNumber;
            }
            EXPECT_GT(Info->NTFSInfo.PartRecMFTStructure.size(), 10u);
            // Each found file once: the scan's records added nothing beside the map's.
            std::set<std::tuple<int64_t, std::string, int64_t>> Seen;
            for (const TFile* File : FilesOf(Sub)) {
                // A file can be met twice, in the scan and in the analysis of the volume. emplace
                // fails on the second one with equal folder, name and number.
                EXPECT_TRUE(
                    Seen.emplace(File->ParentCluster, File->FileInfo.strName, File->FileInfo.FirstCluster).second)
                    << File->FileInfo.strName;
            }
            EXPECT_GT(Seen.size(), 220u);
        }
        std::sort(Found.begin(), Found.end());
        // First sectors count from the start of the device, so both runs must give the same pairs
        // although the second drive starts at 2048.
        EXPECT_EQ(Found, (std::vector<std::pair<int64_t, std::string>>{{2048, "SEARCHNT1"}, {231424, "SEARCHNT2"}}));
    }
}

// The disk whose second volume lost both its boot sectors, searched from its start, from each
// volume's start and placed 2048 sectors into a larger image: the same sub-drives at the same
// sectors of the disk, listed alike, and the second volume's files with the bytes sleuthkit
// reads on the disk as made.
TEST_F(TNTFSSearchTest, AVolumeWithoutBootSectorsIsPlacedAlikeFromAnyDriveStart)
{
    VELMORA_NEED_TOOL("tsk_recover");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ntfs-search");
    const std::filesystem::path Zeroed = Image.string() + ".zeroed";
    constexpr int64_t P1 = 2048;
    constexpr int64_t P2 = 231424;
    // The second volume's files as sleuthkit reads them on the disk as made, removed ones too.
    const std::filesystem::path Source = FFolder.Path() / "p2";
    // tsk_recover writes all files, the deleted ones too, from the second volume of the disk that
    // still has its boot sectors. These are the contents to compare with.
    ASSERT_EQ(RunCommand("tsk_recover -e -f ntfs -o " + std::to_string(P2) + " " + Quote(Image.string()) + " " +
                         Quote(Source.string()) + " >/dev/null 2>&1"),
              0);
    struct TCase
    {
        int64_t Shift;      // the disk lies that many sectors into the image
        int64_t DriveStart; // the drive's first sector on the disk
    };
    // Each pair lays the same disk at another place in the image or starts the drive elsewhere on
    // it. The last one begins with the second volume, so the first must not appear.
    const TCase Cases[] = {{0, 0}, {0, P1}, {2048, 0}, {2048, P1}, {0, P2}};
    // The sizes and listings of the first case, by the volume's start on the disk.
    std::map<int64_t, std::pair<int64_t, TListing>> Reference;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE("shift " + std::to_string(Case.Shift) + ", drive at " + std::to_string(Case.DriveStart));
        TearDown();
        SetUp();
        std::filesystem::path Disk = Zeroed;
        if (Case.Shift > 0) {
            Disk = FFolder.Path() / "shifted.img";
            // The temporary folder survives the TearDown and SetUp of a case, so the shifted image
            // is made once and used by both cases that need it.
            if (!std::filesystem::exists(Disk)) {
                ASSERT_EQ(RunCommand("dd if=" + Quote(Zeroed.string()) + " of=" + Quote(Disk.string()) +
                                     " bs=512 seek=" + std::to_string(Case.Shift) + " conv=sparse status=none"),
                          0);
            }
        }
        const int32_t Number = Search(Disk, Case.Shift + Case.DriveStart);
        std::map<int64_t, int32_t> Volumes;
        std::vector<int64_t> Starts;
        for (const int32_t Sub : Drive(Number)->SubDrives) {
            // The shift is taken off, which makes the starts comparable between cases. They are
            // also kept in a list, because two sub-drives with the same start would be one entry
            // in the map and go unnoticed.
            Starts.push_back(Drive(Sub)->FirstSector - Case.Shift);
            Volumes.emplace(Starts.back(), Sub);
        }
        std::sort(Starts.begin(), Starts.end());
        const std::vector<int64_t> Expected =
            Case.DriveStart <= P1 ? std::vector<int64_t>{P1, P2} : std::vector<int64_t>{P2};
        EXPECT_EQ(Starts, Expected);
        if (Volumes.count(P1)) {
            EXPECT_EQ(Drive(Volumes[P1])->VolumeName, "SEARCHNT1");
        }
        // Without a boot sector the name comes from $Volume, record 3 of the MFT found by the scan.
        if (Volumes.count(P2)) {
            EXPECT_EQ(Drive(Volumes[P2])->VolumeName, "SEARCHNT2");
        }
        for (const auto& [Start, Sub] : Volumes) {
            const TListing Listing = OurListing(Sub);
            EXPECT_GT(Listing.size(), 220u) << Start;
            // The first case to meet a volume sets the reference; the later ones must equal it in
            // size and listing.
            const auto [At, First] = Reference.emplace(Start, std::make_pair(Drive(Sub)->SectorsCount, Listing));
            if (!First) {
                EXPECT_EQ(Drive(Sub)->SectorsCount, At->second.first) << Start;
                EXPECT_EQ(Listing, At->second.second) << Start << "\n" << Difference(Listing, At->second.second);
            }
        }
        if (!Volumes.count(P2))
            continue;
        const std::map<std::string, TFile> Found = FilesByPath(Volumes[P2]);
        size_t Read = 0;
        size_t Deleted = 0;
        size_t Bytes = 0;
        // The tree that went in: eight folders of 25 files, the removed ones among them.
        for (auto [Path, File] : Found) {
            if (File.FileInfo.blnFolder || Path.rfind("dir000/", 0) != 0)
                continue;
            SCOPED_TRACE(Path);
            ASSERT_TRUE(std::filesystem::is_regular_file(Source / Path));
            const TBytes Data = ReadAll(File, -1, 131072);
            EXPECT_TRUE(Data == ReadWhole(Source / Path));
            Bytes += Data.size();
            ++Read;
            Deleted += File.FileInfo.blnDeleted ? 1 : 0;
        }
        EXPECT_EQ(Read, 200u);
        EXPECT_GT(Bytes, 200u * 1000u) << "files of 0 to 4000 bytes";
        EXPECT_EQ(Deleted, 30u) << "the removed folder's files and five of another";
    }
}

// The scan keeps one last anchor sector for the whole scan and a last anchor number per
// sub-drive: the pair names one record only while a single NTFS sub-drive is open and a found
// volume starts its numbering at its own first anchor. Checked against the number each record
// carries in its header, at every block of the scan and for every file numbered from anchors.
TEST_F(TNTFSSearchTest, TheScansLastAnchorIsARecordOfTheOneOpenVolume)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ntfs-search");
    // The record's own number (NTFS 3.1 headers, 32 bits at byte 44), -1 for no record.
    const auto SelfNumber = [](const std::filesystem::path& ADisk, int64_t AOffset) {
        const TBytes Header = ReadFile(ADisk, AOffset, 48);
        if (std::memcmp(Header.data(), "FILE", 4) != 0)
            return int64_t(-1);
        return int64_t(Header[44]) | int64_t(Header[45]) << 8 | int64_t(Header[46]) << 16 | int64_t(Header[47]) << 24;
    };
    for (const std::string Suffix : {"", ".zeroed"}) {
        SCOPED_TRACE("s.img" + Suffix);
        TearDown();
        SetUp();
        const std::filesystem::path Disk = Image.string() + Suffix;
        const int32_t Number = AddImage(Disk, 512);
        // Set up by hand and not through Search, because the progress callback needs the drive's
        // number before the analysis begins.
        Drive(Number)->FileSystem = fsUnknown;
        int32_t Blocks = 0;
        int32_t Anchored = 0;
        std::set<int32_t> Numbered;
        OnAnalyseProgressChanged = [&](double) {
            ++Blocks;
            std::vector<int32_t> Open;
            for (const int32_t Sub : Drive(Number)->SubDrives) {
                // A sub-drive is open while it still takes records. With two of them open, the one
                // common last sector could belong to either.
                if (Drive(Sub)->FileSystem == fsNTFS && Drive(Sub)->CanBeAnalysed)
                    Open.push_back(Sub);
            }
            EXPECT_LE(Open.size(), 1u) << "at block " << Blocks;
            for (const int32_t Sub : Open) {
                const int64_t Last = Drive(Sub)->NTFSInfo.LastMFTNumber;
                // No anchor so far in this sub-drive, so there is nothing to compare yet.
                if (Last < 0)
                    continue;
                ++Anchored;
                Numbered.insert(Sub);
                // The last sector counts from the start of the sub-drive, so its first sector is
                // added to reach the record on the disk.
                EXPECT_EQ(SelfNumber(Disk, (Drive(Sub)->FirstSector + NTFS->LastSector) * 512), Last)
                    << "at block " << Blocks << ", sector " << NTFS->LastSector << " of the sub-drive at "
                    << Drive(Sub)->FirstSector;
            }
        };
        General->AnalyseSystem(Number);
        OnAnalyseProgressChanged = nullptr;
        EXPECT_EQ(Numbered.size(), 2u) << "both volumes numbered in turn";
        EXPECT_GT(Anchored, 100);
        // Every file the scan numbered from an anchor, at the record the reader reads for it.
        int32_t FromAnchors = 0;
        for (const int32_t Sub : Drive(Number)->SubDrives) {
            for (const TFile* File : FilesOf(Sub)) {
                // Only these got their number by counting from an anchor; the others have it from
                // the map or from their name.
                if (File->FileInfo.FirstClusterInfo != fciUnknown)
                    continue;
                int64_t Sector = -1;
                int32_t Offset = 0;
                ASSERT_TRUE(NTFS->GetFileMFTRecord(Drive(Sub), *File, Sector, Offset));
                EXPECT_EQ(SelfNumber(Disk, (Drive(Sub)->FirstSector + Sector) * 512 + Offset),
                          File->FileInfo.FirstCluster)
                    << File->FileInfo.strName;
                ++FromAnchors;
            }
        }
        if (Suffix == ".zeroed") {
            EXPECT_GT(FromAnchors, 200) << "the volume without boot sectors";
        }
    }
}

TEST_F(TNTFSSearchTest, ADiskCutInsideTheMFTOfAVolumeWithoutBootSectors)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "ntfs-search");
    const std::filesystem::path Cut = FFolder.Path() / "cut.img";
    // P2's MFT begins 32 sectors into it; the disk ends 100 records later.
    ASSERT_EQ(RunCommand("head -c " + std::to_string((231424 + 32 + 200) * int64_t(512)) + " " +
                         Quote(Image.string() + ".zeroed") + " > " + Quote(Cut.string())),
              0);
    const int32_t Number = Search(Cut);
    std::vector<int64_t> Starts;
    size_t Listed = 0;
    for (const int32_t Sub : Drive(Number)->SubDrives) {
        Starts.push_back(Drive(Sub)->FirstSector);
        Listed += FilesOf(Sub).size();
    }
    std::sort(Starts.begin(), Starts.end());
    // Sub-drive 0 holds the records of the second volume. They are listed from the start of the
    // searched drive, not from the place where the volume lay.
    EXPECT_EQ(Starts, (std::vector<int64_t>{0, 2048}));
    EXPECT_GT(Listed, 224u + 50u) << "the first volume and the records of the second before the cut";
}
