// Tests of the FAT reader: on images that mkfs.fat and mtools make at test time (checked against the
// source trees, sleuthkit, mdir and fsck.fat), and on small edits of them for the cases no tool makes.
#include "e_uFAT.h"

#include "TestSupport.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Wraps a path in single quotes for the shell commands built below. A quote inside the path closes
// the string, adds an escaped quote and opens it again, so a'b becomes 'a'\''b'. Without this a
// space or quote in a scratch path would split the command.
std::string Quote(const fs::path& APath)
{
    std::string Result = "'";
    for (const char C : APath.string()) {
        if (C == '\'')
            Result += "'\\''";
        else
            Result += C;
    }
    return Result + "'";
}

// Gives the digest as 64 lower-case hex digits, the form that sha256sum prints and that the
// manifests hold, so the tests can compare digests as plain strings.
std::string Sha256(const uint8_t* AData, size_t ALength)
{
    sha256_ctx Context;
    sha256_init(&Context);
    sha256_update(&Context, ALength, AData);
    uint8_t Digest[SHA256_DIGEST_SIZE];
    sha256_digest(&Context, SHA256_DIGEST_SIZE, Digest);
    static const char cHex[] = "0123456789abcdef";
    std::string Result;
    for (const uint8_t Byte : Digest) {
        // The high half of the byte goes first: 0xAF gives "af".
        Result += cHex[Byte >> 4];
        Result += cHex[Byte & 0xF];
    }
    return Result;
}

std::string Sha256(const TBytes& AData)
{
    return Sha256(AData.data(), AData.size());
}

// A negative ALength reads to the end of the file. The length is cut to what the file holds and
// never falls below 0: offset 1000 and length 100 on a file of 1024 bytes give 24 bytes. An offset
// past the end, or a file that cannot be opened (its size then reads as -1), gives an empty
// buffer.
TBytes ReadFileBytes(const fs::path& APath, int64_t AOffset = 0, int64_t ALength = -1)
{
    std::ifstream Stream(APath, std::ios::binary);
    Stream.seekg(0, std::ios::end);
    const int64_t Size = Stream.tellg();
    if (ALength < 0)
        ALength = Size - AOffset;
    TBytes Result(static_cast<size_t>(std::max<int64_t>(0, std::min(ALength, Size - AOffset))));
    Stream.seekg(AOffset);
    Stream.read(reinterpret_cast<char*>(Result.data()), static_cast<std::streamsize>(Result.size()));
    return Result;
}

// Overwrites bytes in place.
void WriteFileBytes(const fs::path& APath, int64_t AOffset, const TBytes& AData)
{
    // Opening for reading and writing together keeps the existing content; writing alone would
    // empty the image first. The file must already exist, because this mode does not create it.
    std::fstream Stream(APath, std::ios::binary | std::ios::in | std::ios::out);
    Stream.seekp(AOffset);
    Stream.write(reinterpret_cast<const char*>(AData.data()), static_cast<std::streamsize>(AData.size()));
}

// Stores the low ACount bytes of AValue, lowest byte first, as the on-disk fields of FAT are laid
// out: 0x1234 with a count of 2 becomes 34 12. Higher bits are dropped, and the buffer must
// already reach AOffset + ACount.
void PutLE(TBytes& ABuffer, size_t AOffset, uint64_t AValue, int ACount)
{
    for (int I = 0; I < ACount; ++I)
        ABuffer[AOffset + I] = static_cast<uint8_t>(AValue >> (8 * I));
}

// A copy of a fixture image in a scratch folder, to edit.
fs::path CopyImage(const fs::path& AImage, const TTempDir& ADir, const std::string& AName)
{
    const fs::path Target = ADir.Path() / AName;
    // The damaged-volume test copies to the same name for each row. Overwriting lets every row
    // start from an undamaged copy, where a plain copy would throw on the second row.
    fs::copy_file(AImage, Target, fs::copy_options::overwrite_existing);
    return Target;
}

// The mtime as a listing shows it: the reader's local time turned into UTC by the process's zone.
std::string ListingTime(TDateTime ATime)
{
    // 0 is the reader's value for no date or an impossible one, and it is listed as "-".
    if (ATime == 0)
        return "-";
    // A date held as a fraction of days can land a hair below a full second. Rounding to
    // milliseconds first keeps the floor on the next line from losing that second.
    const double Milliseconds = std::round(DateTimeToUnixTime(ATime) * 1000.0);
    time_t Seconds = static_cast<time_t>(std::floor(Milliseconds / 1000.0));
    // gmtime_r only splits the wall-clock value into fields; mktime then reads these fields as
    // local time and gives the true UTC second. In Berlin, 15:30 on 20 July 2021 comes out as
    // 13:30Z.
    std::tm Fields{};
    gmtime_r(&Seconds, &Fields);
    // gmtime_r has set this field to 0, which would mean standard time. With -1 mktime finds out
    // for itself whether summer time applied; otherwise the Berlin example would give 14:30Z.
    Fields.tm_isdst = -1;
    Seconds = mktime(&Fields);
    gmtime_r(&Seconds, &Fields);
    char Text[64];
    std::snprintf(Text, sizeof(Text), "%04d-%02d-%02dT%02d:%02d:%02dZ", Fields.tm_year + 1900, Fields.tm_mon + 1,
                  Fields.tm_mday, Fields.tm_hour, Fields.tm_min, Fields.tm_sec);
    return Text;
}

// Keeps a name on one line and inside one tab-separated field of a listing. The backslash is
// escaped too, so that a name holding a real backslash and "n" stays distinct from one holding a
// line break. Bytes from 0x80 up pass unchanged, which leaves UTF-8 names readable.
std::string Escaped(const std::string& AName)
{
    std::string Result;
    for (const char C : AName) {
        // char may be signed; as a negative number a UTF-8 byte would count as below 0x20 and be
        // written as an escape.
        const auto Byte = static_cast<uint8_t>(C);
        if (C == '\\')
            Result += "\\\\";
        else if (C == '\t')
            Result += "\\t";
        else if (C == '\n')
            Result += "\\n";
        else if (Byte < 0x20 || Byte == 0x7F) {
            char Hex[8];
            std::snprintf(Hex, sizeof(Hex), "\\x%02x", Byte);
            Result += Hex;
        } else
            Result += C;
    }
    return Result;
}

// Shared helpers of the tests: they mount and analyse an image, turn the flat found-file list into
// paths, read file data, and print both as a listing that the external tools' output is compared
// with. Tests that go through several images call TearDown and SetUp by hand between rows, while
// FScratch, being a member, keeps its files across those calls.
class TFATTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        // The walks and reads look at these flags. With ContinueAnalyse clear an analysis stops
        // early and leaves the drive marked aiPartial, as RootOnlyListingsAndEarlyStops checks.
        ContinueAnalyse = true;
        ContinueRecovery = true;
    }

    // Mounts an image and answers the FAT volume on it (the image itself, or the partition that
    // starts at AFirstSector).
    int32_t MountVolume(const fs::path& AImage, int64_t AFirstSector = 0)
    {
        // A refused mount and an image without a FAT volume at AFirstSector both end in -1, so
        // callers assert a result of at least 0 before they use it as an index into Drives->List.
        const int32_t Mounted = Drives->Mount(AImage.string(), false);
        if (Mounted < 0)
            return -1;
        for (int32_t I = 0; I < Drives->Count(); ++I) {
            const TDriveInfo& Drive = Drives->List[static_cast<size_t>(I)];
            if ((Drive.FileSystem == fsFAT12 || Drive.FileSystem == fsFAT16 || Drive.FileSystem == fsFAT32) &&
                Drive.FirstSector == AFirstSector)
                return I;
        }
        return -1;
    }

    // The analysis is skipped when no volume was found, and the -1 is handed on to the caller's
    // assertion.
    int32_t Analyse(const fs::path& AImage, int64_t AFirstSector = 0)
    {
        const int32_t Drive = MountVolume(AImage, AFirstSector);
        if (Drive >= 0)
            FAT->AnalyseSystem(Drive);
        return Drive;
    }

    // A drive record of the image outside the drive list, for reads of the boot sector.
    TDriveInfo Record(const fs::path& AImage)
    {
        // The same canonical path is registered and stored in the record, so both name the image
        // by the same string however the caller spelled it. Entries listed through such a record
        // carry drive number -1.
        Drives->RegisterImagePath(fs::canonical(AImage).string());
        TDriveInfo Result;
        Drives->ClearInfo(Result);
        Result.Drive = fs::canonical(AImage).string();
        return Result;
    }

    // The found files of a drive by path (those of AList that name ADrive).
    std::map<std::string, TFile> FilesByPath(int32_t ADrive) { return FilesByPath(Files->List, ADrive); }
    // Rebuilds paths from a flat list. An entry knows only its parent's first cluster, so the
    // first pass maps each folder's first cluster to its index and the second climbs from each
    // entry to the root. For PHOTOS/IMG0001.jpg the path starts as the file name, the parent
    // cluster leads to PHOTOS, and that folder's parent is cRootCluster, which ends the climb.
    template <typename TList>
    std::map<std::string, TFile> FilesByPath(const TList& AList, int32_t ADrive)
    {
        std::map<int64_t, size_t> Folders;
        for (size_t I = 0; I < AList.size(); ++I) {
            const TFile& File = AList[I];
            if (File.FileInfo.aDriveNumber == ADrive && File.FileInfo.blnFolder && File.ParentCluster >= cRootCluster)
                Folders.emplace(File.FileInfo.FirstCluster, I);
        }
        std::map<std::string, TFile> Result;
        for (size_t I = 0; I < AList.size(); ++I) {
            const TFile& File = AList[I];
            // Entries with a parent value below cRootCluster are left out here as in the first
            // pass, so the sizes the tests expect do not count them.
            if (File.FileInfo.aDriveNumber != ADrive || File.ParentCluster < cRootCluster)
                continue;
            std::string Path = Escaped(File.FileInfo.strName);
            int64_t Parent = File.ParentCluster;
            // The limit of 64 levels ends the climb on damaged volumes, where folders can name
            // each other as parents and the root would not be reached.
            for (int Depth = 0; Parent != cRootCluster && Depth < 64; ++Depth) {
                const auto Found = Folders.find(Parent);
                // An entry whose parent folder is not in the list still appears, under "?parent/",
                // so it shows up as a difference instead of vanishing.
                if (Found == Folders.end()) {
                    Path = "?parent/" + Path;
                    break;
                }
                const TFile& Folder = AList[Found->second];
                Path = Escaped(Folder.FileInfo.strName) + "/" + Path;
                Parent = Folder.ParentCluster;
            }
            // When two entries give the same path the first one stays, so the size of the map
            // counts distinct paths.
            Result.emplace(Path, File);
        }
        return Result;
    }

    // Reads a whole file piece by piece through the engine's read call. AFile is not const because
    // a read may settle the first cluster of a deleted FAT32 file in it. With a size of 50000 and
    // pieces of 3000 there are 17 reads, the last of them for the remaining 2000 bytes.
    TBytes FileData(TFile& AFile, int64_t APiece = cRecoveryChunkSize)
    {
        TBytes Result;
        TBytes Piece;
        for (int64_t Offset = 0; Offset < AFile.FileInfo.aSize; Offset += APiece) {
            General->GetFileData(Piece, AFile, Offset, APiece, -1);
            Result.insert(Result.end(), Piece.begin(), Piece.end());
            // A piece shorter than the file still owes means the data ended early. Stopping here
            // keeps later bytes from being joined on at a wrong offset.
            if (static_cast<int64_t>(Piece.size()) < std::min(APiece, AFile.FileInfo.aSize - Offset))
                break;
        }
        return Result;
    }

    // The drive's files as a listing (tests/tools/README.md), with the data's digests when asked;
    // those of the found-file list, or those of AList.
    std::string Listing(int32_t ADrive, int32_t APartition, bool AData, const TFileArray* AList = nullptr)
    {
        std::vector<std::string> Lines;
        // The map holds copies of the found files, so whatever a read settles in a record stays
        // out of the list being printed.
        for (auto& [Path, File] : AList != nullptr ? FilesByPath(*AList, ADrive) : FilesByPath(Files->List, ADrive)) {
            const TFileInfo& Info = File.FileInfo;
            // Folders have no digest, and neither has a file when AData is false; both show "-",
            // which keeps the column count the same.
            std::string Digest = "-";
            if (AData && !Info.blnFolder)
                Digest = Sha256(FileData(File));
            std::ostringstream Line;
            // Eight tab-separated fields: partition, kind, deleted mark, size, time, digest, a
            // constant "-" and the path. The manifests use the same order, and
            // DeletedFAT32FilesFindTheirLostHighWord picks fields 5 and 7 out of them by index.
            Line << APartition << '\t' << (Info.blnFolder ? 'd' : '-') << '\t' << (Info.blnDeleted ? 'x' : '-') << '\t'
                 << Info.aSize << '\t' << ListingTime(Info.TimeStamp.dtModified) << '\t' << Digest << "\t-\t" << Path;
            Lines.push_back(Line.str());
        }
        // Sorting makes the text independent of the order in which a walk met the entries, so two
        // listings can be compared as strings.
        std::sort(Lines.begin(), Lines.end());
        std::string Result = "# fs-listing 1\n";
        for (const std::string& Line : Lines)
            Result += Line + "\n";
        return Result;
    }

    // listing-diff of our listing against another's (a file), with the rules given; its output.
    int ListingDiff(const std::string& AOurs, const fs::path& ATheirs, const std::string& ARules, std::string& AOutput)
    {
        const fs::path Ours = FScratch.Path() / "ours.listing";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the tool below opens the file.
        std::ofstream(Ours) << AOurs;
        const fs::path Tool = SourceDir() / "tests" / "tools" / "listing-diff";
        // Returns the tool's exit status, where the tests take 0 for equal listings. The tool's
        // output goes to AOutput so that a failing expectation can print the differences.
        return RunCommand("python3 " + Quote(Tool) + " " + ARules + " " + Quote(Ours) + " " + Quote(ATheirs), &AOutput);
    }

    // Runs fls through the converter script and answers the path of the result. Each call writes
    // the same file, so a listing has to be compared before the next one is made. AOffset counts
    // sectors, and APartition must equal the number given to Listing, since it fills the first
    // column on both sides.
    fs::path FlsListing(const fs::path& AImage, const std::string& AType, int64_t AOffset = 0, int32_t APartition = 0)
    {
        const fs::path Output = FScratch.Path() / "fls.listing";
        const fs::path Tool = SourceDir() / "tests" / "tools" / "fls2listing";
        std::string Command = "python3 " + Quote(Tool) + " --partition " + std::to_string(APartition);
        if (AOffset != 0)
            Command += " -o " + std::to_string(AOffset);
        Command += " -f " + AType + " " + Quote(AImage) + " > " + Quote(Output);
        // An ASSERT macro can only be used in a function that returns void, so a failed command is
        // recorded here and the path is returned all the same.
        EXPECT_EQ(RunCommand(Command), 0) << Command;
        return Output;
    }

    // The test framework builds a new fixture object for each test, so the scratch folder is not
    // shared between tests. Within one test it outlives the rows, which is why the rows use their
    // own file names or overwrite.
    TTempDir FScratch;
};

// The rules under which our listing of the tree images equals sleuthkit's: folder sizes are not
// compared (fls gives folders their clusters), names of 8.3 entries without long names compare
// case-insensitively (fls applies the case bits of Windows NT, the reader keeps the stored case of
// the base name and lower-cases the extension), and a deleted short name's lost first character is
// "?" here and "_" there.
const char* const cFlsRules = "--ignore-folder-sizes --ignore-case '*lower.txt' --ignore-case '*empty.dat' "
                              "--ignore-case '*EADME.TXT' --ignore-case '*IMG0001.JPG' --ignore-case '*eep' "
                              "--ignore-case '*eep/*' --ignore-case '*otes.txt' --deleted-first-char '?=_'";
// Against the source tree: also every first character of a deleted entry (the manifest keeps the
// names as they went in).
const char* const cManifestRules =
    "--ignore-folder-sizes --ignore-case '*lower.txt' --ignore-case '*empty.dat' --ignore-case '*EADME.TXT' "
    "--ignore-case '*IMG0001.JPG' --ignore-case '*eep' --ignore-case '*eep/*' --ignore-case '*otes.txt' "
    "--deleted-first-char '*=_' --mtime-tolerance 1";

} // namespace

// ---------------------------------------------------------------------------------------------
// Boot sectors and recognition
// ---------------------------------------------------------------------------------------------

TEST_F(TFATTest, BootSectorFieldsDecideRecognition)
{
    // Each row starts from a boot sector that is known to pass and changes one field, so the
    // answer hangs on that field. The last row is the exception, as it sets the cluster size as
    // well.
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat16-tree");
    const TBytes Boot = ReadFileBytes(Image, 0, 512);
    // Without this check, rows that expect false could succeed merely because the unchanged sector
    // is refused too.
    ASSERT_TRUE(FAT->IsPartition(Boot, 0));
    struct TCase
    {
        const char* Name;
        size_t Offset;
        uint64_t Value;
        int Width;
        bool Expected;
    };
    // Offsets are those of the boot sector: 11 bytes per sector, 13 sectors per cluster, 32 the
    // 32-bit sector count, 510 the signature. The first row's value is stored lowest byte first
    // and so reads as "NTFS" from byte 3. The row with 6 sectors per cluster shows that a cluster
    // size need not be a power of two to be accepted.
    const TCase Cases[] = {
        {"NTFS OEM name", 3, 0x5346544E, 4, false},
        {"512-byte sectors", 11, 512, 2, true},
        {"1024-byte sectors", 11, 1024, 2, true},
        {"2048-byte sectors", 11, 2048, 2, true},
        {"4096-byte sectors", 11, 4096, 2, true},
        {"256-byte sectors", 11, 256, 2, false},
        {"768-byte sectors", 11, 768, 2, false},
        {"0-byte sectors", 11, 0, 2, false},
        {"1 sector per cluster", 13, 1, 1, true},
        {"2 sectors per cluster", 13, 2, 1, true},
        {"6 sectors per cluster", 13, 6, 1, true},
        {"3 sectors per cluster", 13, 3, 1, false},
        {"0 sectors per cluster", 13, 0, 1, false},
        {"no 55 AA", 510, 0, 2, false},
        {"more than 0x0FFFFFF5 clusters", 32, 0xFFFFFFFF, 4, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Sector = Boot;
        PutLE(Sector, Case.Offset, Case.Value, Case.Width);
        // With one sector per cluster the cluster count is nearly the sector count of 0xFFFFFFFF,
        // far above the limit named in the row.
        if (Case.Offset == 32)
            Sector[13] = 1;
        EXPECT_EQ(FAT->IsPartition(Sector, 0), Case.Expected);
        // The same sector further into a buffer.
        TBytes Shifted(1024, 0);
        // The first 512 bytes stay zero, so a field read without adding AStart would find no valid
        // boot sector and the rows that expect true would fail.
        std::copy(Sector.begin(), Sector.end(), Shifted.begin() + 512);
        EXPECT_EQ(FAT->IsPartition(Shifted, 512), Case.Expected);
    }
    // The signature at byte 510 lies beyond these 100 bytes, so the answer must be false without
    // reading past the buffer.
    EXPECT_FALSE(FAT->IsPartition(TBytes(100, 0), 0)) << "a short buffer";
}

// Checks both sides of the border between FAT12 and FAT16. The 65 sectors before the data are 1
// reserved, 2 times 16 for the FATs, and 32 for the root, since 512 entries of 32 bytes fill 16384
// bytes. A total of 4149 sectors therefore leaves 4084 clusters, and 4150 leaves 4085.
TEST_F(TFATTest, KindFollowsTheCountOfDataClusters)
{
    // A FAT16-style boot sector: 1 reserved sector, 2 FATs of 16 sectors, 512 root entries
    // (32 sectors), 1 sector per cluster: data clusters = total - 65.
    TBytes Sector(512, 0);
    PutLE(Sector, 11, 512, 2);
    Sector[13] = 1;
    PutLE(Sector, 14, 1, 2);
    Sector[16] = 2;
    PutLE(Sector, 17, 512, 2);
    PutLE(Sector, 22, 16, 2);
    Sector[510] = 0x55;
    Sector[511] = 0xAA;
    struct TCase
    {
        uint32_t Total;
        uint32_t SectorsPerFAT;
        TFileSystem Expected;
    };
    // The last two rows clear the 16-bit FAT size at byte 22. That alone makes the volume FAT32,
    // even with a total as small as 165 sectors.
    const TCase Cases[] = {
        {65 + 4084, 16, fsFAT12},
        {65 + 4085, 16, fsFAT16},
        {65 + 4085, 0, fsFAT32},
        {65 + 100, 0, fsFAT32},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Total);
        // The total goes into the 16-bit field at byte 19, so a row's value must stay below 65536.
        PutLE(Sector, 19, Case.Total, 2);
        PutLE(Sector, 22, Case.SectorsPerFAT, 2);
        EXPECT_EQ(FAT->GetFileSystem(Sector, 0), Case.Expected);
    }
}

// Goes through recognition first and then through GetDriveInfo with the kind that was found, and
// checks the resulting geometry against fsstat, so the expected sector numbers need not be written
// down here.
TEST_F(TFATTest, EachKindIsRecognisedOnItsImageAndReadsItsGeometry)
{
    struct TCase
    {
        const char* Fixture;
        TFileSystem Kind;
        const char* Label;
        int32_t SectorsPerCluster;
    };
    const TCase Cases[] = {
        {"fat12-tree", fsFAT12, "F12VOL", 1},
        {"fat16-tree", fsFAT16, "TESTVOL", 4},
        {"fat32-tree", fsFAT32, "F32VOL", 1},
    };
    VELMORA_NEED_TOOL("fsstat");
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Fixture);
        VELMORA_NEED_FIXTURE_IMAGE(Image, Case.Fixture);
        TDriveInfo Drive = Record(Image);
        TFileSystem Found = fsUnknown;
        const TBytes Head = ReadFileBytes(Image, 0, 136 * 512);
        ASSERT_TRUE(Drives->IsPartition(Head, 0, 512, Found, true, {}));
        EXPECT_EQ(Found, Case.Kind);
        Drive.FileSystem = Found;
        ASSERT_TRUE(FAT->GetDriveInfo(&Drive, true));
        EXPECT_EQ(Drive.VolumeName, Case.Label);
        EXPECT_EQ(Drive.FATInfo.SectorsPerCluster, Case.SectorsPerCluster);
        // The layout as fsstat sees it: "Data Area: A - B" and the cluster area's first sector.
        std::string Stat;
        RunCommand("fsstat " + Quote(Image), &Stat);
        const size_t Area = Stat.find("** Cluster Area: ");
        ASSERT_NE(Area, std::string::npos);
        // The searched text is 17 characters long, so the number starts right behind it. stoll
        // stops at the first character that is not a digit and thus takes the start of the range.
        EXPECT_EQ(int64_t(Drive.FATInfo.DataFirstSector), std::stoll(Stat.substr(Area + 17)));
        const size_t Range = Stat.find("Cluster Range: ");
        ASSERT_NE(Range, std::string::npos);
        // The search for " - " begins at the range line, and skipping its 3 characters leads to
        // the upper bound.
        const int64_t LastCluster = std::stoll(Stat.substr(Stat.find(" - ", Range) + 3));
        EXPECT_EQ(int64_t(TFAT::GetLastCluster(&Drive)), LastCluster);
        // The table is indexed by cluster number and includes entries 0 and 1, so its size is the
        // last cluster number plus one.
        EXPECT_EQ(int64_t(Drive.FATInfo.FATTable.size()), LastCluster + 1);
    }
}

TEST_F(TFATTest, ABackupBootSectorStandsInForADamagedFirstOne)
{
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat32-tree");
    const fs::path Damaged = CopyImage(Image, FScratch, "zeroed.img");
    // Only sector 0 of the copy is wiped. The backup boot sector at volume sector 6 stays as it
    // was, and the volume has to be read from that one.
    WriteFileBytes(Damaged, 0, TBytes(512, 0));
    const int32_t Intact = Analyse(Image);
    ASSERT_GE(Intact, 0);
    const std::string IntactListing = Listing(Intact, 0, false);
    const int32_t Drive = Analyse(Damaged);
    ASSERT_GE(Drive, 0);
    EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].FileSystem, fsFAT32);
    const std::string DamagedListing = Listing(Drive, 0, false);
    EXPECT_EQ(DamagedListing, IntactListing);
    std::string Output;
    EXPECT_EQ(ListingDiff(DamagedListing, FlsListing(Damaged, "fat32"), cFlsRules, Output), 0) << Output;
}

TEST_F(TFATTest, LabelsComeFromTheRootBeforeTheBootSector)
{
    for (const char* Tool : {"mkfs.fat", "mlabel"})
        VELMORA_NEED_TOOL(Tool);
    struct TCase
    {
        const char* Name;
        const char* Commands;
        const char* Expected;
    };
    // The label can stand in two places: an entry in the root directory and, on FAT12, an 11-byte
    // field at byte 43 of the boot sector. The dd rows change only the field, hence the text
    // padded to 11 characters, and conv=notrunc keeps dd from cutting the image off behind it. The
    // row without a label expects an empty name although mkfs.fat fills the field with NO NAME.
    const TCase Cases[] = {
        {"label of mkfs.fat", "mkfs.fat -F 12 -n MAKER IMG", "MAKER"},
        {"label of mlabel", "mkfs.fat -F 12 -n MAKER IMG && mlabel -i IMG ::Changed", "Changed"},
        {"no label", "mkfs.fat -F 12 IMG", ""},
        {"label cleared", "mkfs.fat -F 12 -n MAKER IMG && mlabel -c -i IMG ::", ""},
        // The root's label entry wins over the boot sector's field.
        {"root beats boot sector",
         "mkfs.fat -F 12 -n ROOTLBL IMG && printf 'BOOTLBL    ' | dd of=IMG bs=1 seek=43 conv=notrunc status=none",
         "ROOTLBL"},
        {"boot sector only",
         "mkfs.fat -F 12 IMG && printf 'BOOTLBL    ' | dd of=IMG bs=1 seek=43 conv=notrunc status=none", "BOOTLBL"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // A new name each time: the sector read keeps the files it opened.
        const fs::path Image = FScratch.Path() / ("label-" + std::to_string(&Case - Cases) + ".img");
        std::string Commands = Case.Commands;
        // Each IMG of the command becomes the quoted path, so a row with two tools names the image
        // twice. The search goes on from the start of the inserted text, so the path itself must
        // not contain IMG in capitals.
        for (size_t At = Commands.find("IMG"); At != std::string::npos; At = Commands.find("IMG", At))
            Commands.replace(At, 3, Quote(Image));
        // mkfs.fat often sits in an sbin folder that an ordinary user's PATH lacks, so these
        // folders are added for this command.
        ASSERT_EQ(RunCommand("PATH=$PATH:/usr/sbin:/sbin; truncate -s 1440K " + Quote(Image) + " && " + Commands +
                             " >/dev/null"),
                  0);
        TDriveInfo Drive = Record(Image);
        ASSERT_TRUE(FAT->GetDriveInfo(&Drive, false));
        EXPECT_EQ(Drive.VolumeName, Case.Expected);
    }
}

TEST_F(TFATTest, FreeSizeCountsTheFreeClustersOfTheDataArea)
{
    VELMORA_NEED_TOOL("mdir");
    // mdir's "bytes free": the free clusters among those the data area holds (16343 on the kit's
    // 32 MiB image), where an estimate from the sector count would count 41 more.
    for (const char* Fixture : {"fat16", "fat12-tree", "fat16-tree", "fat32-tree"}) {
        SCOPED_TRACE(Fixture);
        VELMORA_NEED_FIXTURE_IMAGE(Image, Fixture);
        std::string Free;
        // sed prints just the line with the free bytes, without its wording, and tr removes the
        // blanks that mdir uses to group digits. The line break remains, which is why one is added
        // to our number before the comparison.
        RunCommand("mdir -i " + Quote(Image) + " :: | sed -n 's/ *bytes free//p' | tr -d ' '", &Free);
        TDriveInfo Tree = Record(Image);
        ASSERT_TRUE(FAT->GetDriveInfo(&Tree, true));
        EXPECT_EQ(std::to_string(Tree.aFreeSize) + "\n", Free);
    }
}

// ---------------------------------------------------------------------------------------------
// Listings against sleuthkit and the source trees
// ---------------------------------------------------------------------------------------------

TEST_F(TFATTest, ListingsEqualSleuthkitsInBothZones)
{
    VELMORA_NEED_TOOL("fls");
    struct TCase
    {
        const char* Fixture;
        const char* Zone;
        const char* Type;
    };
    const TCase Cases[] = {
        {"fat12-tree", "UTC", "fat12"},
        {"fat16-tree", "UTC", "fat16"},
        {"fat32-tree", "UTC", "fat32"},
        {"fat12-tree-berlin", "Europe/Berlin", "fat12"},
        {"fat16-tree-berlin", "Europe/Berlin", "fat16"},
        {"fat32-tree-berlin", "Europe/Berlin", "fat32"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Fixture);
        VELMORA_NEED_FIXTURE_IMAGE(Image, Case.Fixture);
        // The zone must be in force before the image is analysed, since DOS stamps are local times
        // and ListingTime turns them into UTC by the zone of the process.
        TScopedTimeZone Zone(Case.Zone);
        TearDown();
        SetUp();
        const int32_t Drive = Analyse(Image);
        ASSERT_GE(Drive, 0);
        EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].Analysed, aiFull);
        const std::string Ours = Listing(Drive, 0, false);
        std::string Output;
        EXPECT_EQ(ListingDiff(Ours, FlsListing(Image, Case.Type), cFlsRules, Output), 0) << Output;
        // The walk of the listing operation finds the same.
        TFileArray Listed;
        General->GetFiles(&Drives->List[static_cast<size_t>(Drive)], Listed, false, {});
        EXPECT_EQ(Listing(Drive, 0, false, &Listed), Ours);
        // A record of the caller's own names no drive.
        TDriveInfo Own = Record(Image);
        TFileArray OwnListed;
        FAT->GetFiles(&Own, OwnListed, false, {});
        // The entries carry drive number -1 here, so the listing has to be asked for that number;
        // with Drive it would come out empty.
        EXPECT_EQ(Listing(-1, 0, false, &OwnListed), Ours);
    }
}

TEST_F(TFATTest, ShortNamesAreSpelledAsStored)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat16-tree");
    const int32_t Drive = Analyse(Image);
    ASSERT_GE(Drive, 0);
    const auto Found = FilesByPath(Drive);
    struct TCase
    {
        const char* Path;
        bool Deleted;
    };
    // Live 8.3 names keep their base name in capitals and get a lower-case extension. Deletion
    // overwrites the first byte of a short name, shown as "?", whereas a deleted entry with
    // long-name pieces still gives its full name. The UTF-8 literal is split because a hex escape
    // takes in each hex digit that follows: "\xAF" directly before "c" would be read as one longer
    // number.
    const TCase Cases[] = {
        {"LOWER.txt", false},
        {"EMPTY.dat", false},
        {"?EADME.txt", true},
        {"PHOTOS/IMG0001.jpg", false},
        {"A long file name with spaces.txt", true},
        {"Docs/Sub Folder", true},
        {"Docs/Sub Folder/?OTES.txt", true},
        {"Docs/Sub Folder/?EEP", true},
        {"Docs/Sub Folder/?EEP/\xC3\x9Cn\xC3\xAF"
         "c\xC3\xB6"
         "d\xC3\xA9 na\xC3\xAFve.dat",
         true},
        {"Many/f000x entry.txt", false},
        {"Many/f999x entry.txt", false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Path);
        const auto File = Found.find(Case.Path);
        ASSERT_NE(File, Found.end());
        EXPECT_EQ(File->second.FileInfo.blnDeleted, Case.Deleted);
    }
    EXPECT_EQ(Found.size(), 1013u) << "13 entries and the folder of 1,000 files";
}

// Checks file data twice: by digests against the manifest of the source tree, including deleted
// files, and then file by file against what tsk_recover extracts.
TEST_F(TFATTest, ContentsEqualTheSourceAndSleuthkitsRecovery)
{
    VELMORA_NEED_TOOL("tsk_recover");
    for (const char* Fixture : {"fat12-tree", "fat16-tree", "fat32-tree"}) {
        SCOPED_TRACE(Fixture);
        VELMORA_NEED_FIXTURE_IMAGE(Image, Fixture);
        TearDown();
        SetUp();
        const int32_t Drive = Analyse(Image);
        ASSERT_GE(Drive, 0);
        // Live and deleted files (no cluster of a deleted one was reused) against the source tree.
        std::string Output;
        EXPECT_EQ(ListingDiff(Listing(Drive, 0, true), Image.string() + ".manifest", cManifestRules, Output), 0)
            << Output;
        // Live files against sleuthkit's recovery.
        const fs::path Recovered = FScratch.Path() / "recovered";
        // The scratch folder lives on from one fixture to the next, so files recovered from the
        // previous image must go first or they could be compared by mistake.
        fs::remove_all(Recovered);
        ASSERT_EQ(RunCommand("tsk_recover -a " + Quote(Image) + " " + Quote(Recovered) + " >/dev/null"), 0);
        int32_t Compared = 0;
        for (auto& [Path, File] : FilesByPath(Drive)) {
            // With -a tsk_recover extracts allocated files only, so deleted ones have no
            // counterpart there. Folders and empty files hold no data to compare.
            if (File.FileInfo.blnFolder || File.FileInfo.blnDeleted || File.FileInfo.aSize == 0)
                continue;
            SCOPED_TRACE(Path);
            fs::path Theirs = Recovered / Path;
            // sleuthkit names 8.3 entries by the case bits.
            if (!fs::exists(Theirs)) {
                // When the exact name is missing, the folder is searched for one that differs only
                // in the case of its letters.
                for (const auto& Entry : fs::directory_iterator(Theirs.parent_path())) {
                    if (SameTextAscii(Entry.path().filename().string(), Theirs.filename().string()))
                        Theirs = Entry.path();
                }
            }
            EXPECT_EQ(Sha256(FileData(File)), Sha256(ReadFileBytes(Theirs)));
            ++Compared;
        }
        // The count makes sure that the loop really compared files; an empty map would otherwise
        // pass without a single check.
        EXPECT_EQ(Compared, 1003);
    }
}

TEST_F(TFATTest, APartitionOfADiskListsLikeFlsWithItsOffset)
{
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat32-disk");
    // The volume starts at sector 2048 of the disk image. The same offset goes to fls below, and
    // both listings use partition number 1.
    const int32_t Drive = Analyse(Image, 2048);
    ASSERT_GE(Drive, 0);
    EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].VolumeName, "DISKFAT");
    std::string Output;
    EXPECT_EQ(ListingDiff(Listing(Drive, 1, false), FlsListing(Image, "fat32", 2048, 1), cFlsRules, Output), 0)
        << Output;
    EXPECT_EQ(ListingDiff(Listing(Drive, 1, true), Image.string() + ".manifest", cManifestRules, Output), 0) << Output;
}

// ---------------------------------------------------------------------------------------------
// Faults of the on-disk data that the reader mends
// ---------------------------------------------------------------------------------------------

TEST_F(TFATTest, ReservedTopBitsOfFAT32EntriesAreIgnored)
{
    for (const char* Tool : {"mcopy", "icat", "fsck.fat"})
        VELMORA_NEED_TOOL(Tool);
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat32-mend");
    std::string Check;
    // fsck.fat must find the image in order, so that the high bits in its entries count as valid
    // data and not as damage.
    EXPECT_EQ(RunCommand("fsck.fat -n " + Quote(Image) + " 2>&1", &Check), 0) << Check;
    const int32_t Drive = Analyse(Image);
    ASSERT_GE(Drive, 0);
    auto Found = FilesByPath(Drive);
    ASSERT_EQ(Found.count("FILLER.bin"), 1u);
    TFile& Filler = Found["FILLER.bin"];
    // A FAT32 entry uses 28 of its 32 bits. The table keeps the stored value with the top four
    // bits, and this line proves that the image really has them set; otherwise the data comparison
    // below would say nothing about ignoring them.
    EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].FATInfo.FATTable[12] >> 28, 0xFu);
    const fs::path Mtools = FScratch.Path() / "filler.mcopy";
    const fs::path Sleuthkit = FScratch.Path() / "filler.icat";
    ASSERT_EQ(RunCommand("mcopy -n -i " + Quote(Image) + " ::FILLER.BIN " + Quote(Mtools)), 0);
    ASSERT_EQ(RunCommand("icat " + Quote(Image) + " 4 > " + Quote(Sleuthkit)), 0);
    // The chain of the file has to be followed through entries with set top bits. A value compared
    // with all its 32 bits would lead outside the volume, and the digest would differ from those
    // of both tools.
    const std::string Ours = Sha256(FileData(Filler));
    EXPECT_EQ(Ours, Sha256(ReadFileBytes(Mtools)));
    EXPECT_EQ(Ours, Sha256(ReadFileBytes(Sleuthkit)));
    EXPECT_EQ(static_cast<int64_t>(ReadFileBytes(Mtools).size()), 40000000);
}

TEST_F(TFATTest, AShortEntryTakesOnlyTheLongNameWithItsChecksum)
{
    for (const char* Tool : {"fsck.fat", "mdir"})
        VELMORA_NEED_TOOL(Tool);
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat12-lfn");
    std::string Check;
    // The exit status is left unchecked on purpose, since this image is meant to make fsck.fat
    // complain about the checksum.
    RunCommand("fsck.fat -n " + Quote(Image) + " 2>&1", &Check);
    EXPECT_NE(Check.find("Wrong checksum for long file name"), std::string::npos) << Check;
    std::string Directory;
    RunCommand("mdir -i " + Quote(Image) + " ::", &Directory);
    EXPECT_NE(Directory.find("B        TXT"), std::string::npos) << Directory;
    EXPECT_EQ(Directory.find("rather long"), std::string::npos) << Directory;
    const int32_t Drive = Analyse(Image);
    ASSERT_GE(Drive, 0);
    auto Found = FilesByPath(Drive);
    ASSERT_EQ(Found.size(), 1u);
    // The long-name pieces in front of the entry carry another checksum, so the entry falls back
    // to its short name, with the extension in lower case.
    EXPECT_EQ(Found.begin()->first, "B.txt");
    EXPECT_EQ(Found.begin()->second.FileInfo.blnDeleted, false);
    EXPECT_EQ(FileData(Found.begin()->second), TBytes({'s', 'e', 'c', 'o', 'n', 'd', ' ', 'f', 'i', 'l', 'e', '\n'}));
}

// Deleting a file on FAT32 can lose the high 16 bits of its first cluster, leaving only the low
// word. The test follows two files, one found by its content and one by the state of the clusters,
// from the stored value to the settled one.
TEST_F(TFATTest, DeletedFAT32FilesFindTheirLostHighWord)
{
    VELMORA_NEED_TOOL("icat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat32-mend");
    const int32_t Drive = Analyse(Image);
    ASSERT_GE(Drive, 0);
    auto Found = FilesByPath(Drive);
    // The manifest holds the sources' digests.
    std::map<std::string, std::string> Sources;
    std::ifstream Manifest(Image.string() + ".manifest");
    for (std::string Line; std::getline(Manifest, Line);) {
        if (Line.empty() || Line[0] == '#')
            continue;
        std::vector<std::string> Fields;
        std::stringstream Stream(Line);
        for (std::string Field; std::getline(Stream, Field, '\t');)
            Fields.push_back(Field);
        // Maps the path in field 7 to the digest in field 5, the column order that Listing writes
        // as well.
        Sources[Fields[7]] = Fields[5];
    }
    ASSERT_EQ(Found.count("Holiday photo.jpg"), 1u);
    TFile& Photo = Found["Holiday photo.jpg"];
    EXPECT_TRUE(Photo.FileInfo.blnDeleted);
    // This is the stored low word. It must be checked before any data is read, because the first
    // read replaces it: the lost high word is 1, which makes 0x3130 into 0x13130.
    EXPECT_EQ(Photo.FileInfo.FirstCluster, 0x3130);
    // A signature row: every candidate that begins like a JPEG.
    EXPECT_EQ(Sha256(FileData(Photo)), Sources["Holiday photo.jpg"]);
    EXPECT_EQ(Photo.FileInfo.FirstClusters, (std::vector<int64_t>{0x13130}));
    EXPECT_EQ(Photo.FileInfo.FirstCluster, 0x13130);
    EXPECT_TRUE(Photo.FileInfo.FirstClustersChanged);
    // sleuthkit reads the stored low word.
    std::string Theirs;
    RunCommand("icat " + Quote(Image) + " 7 | sha256sum | cut -c1-64", &Theirs);
    // Data read from the low word alone must differ from the source. This shows that the image
    // really needs the search for candidates.
    EXPECT_NE(Theirs, Sources["Holiday photo.jpg"] + "\n");

    // No signature row for ".dat": the first candidate after a free or ending cluster with room.
    ASSERT_EQ(Found.count("?ACKUP.dat"), 1u);
    TFile& Backup = Found["?ACKUP.dat"];
    // The second file lies right behind the photo. 70012 bytes need 137 clusters of 512 bytes,
    // which is 0x89, so it starts at 0x13130 + 0x89 = 0x131B9, of which 0x31B9 is left in the
    // entry.
    const int64_t Expected = 0x13130 + (70012 + 511) / 512;
    EXPECT_EQ(Backup.FileInfo.FirstCluster, Expected & 0xFFFF);
    EXPECT_EQ(Sha256(FileData(Backup)), Sources["backup.dat"]);
    EXPECT_EQ(Backup.FileInfo.FirstClusters, (std::vector<int64_t>{Expected}));

    // Settled once: a second call changes nothing, nor does a call for a live file.
    TFileInfo Again = Backup.FileInfo;
    // The copied record is already marked as settled, so a made-up first cluster of 5 has to
    // survive the call.
    Again.FirstCluster = 5;
    FAT->ChangeFileFirstCluster(Again);
    EXPECT_EQ(Again.FirstCluster, 5);
    TFileInfo Live = Found["FILLER.bin"].FileInfo;
    FAT->ChangeFileFirstCluster(Live);
    EXPECT_FALSE(Live.FirstClustersChanged);
}

// ---------------------------------------------------------------------------------------------
// File data and fragments
// ---------------------------------------------------------------------------------------------

TEST_F(TFATTest, AFragmentedFileGivesItsRunsAndItsBytes)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat16-frag");
    const int32_t Drive = Analyse(Image);
    ASSERT_GE(Drive, 0);
    auto Found = FilesByPath(Drive);
    // mcopy keeps the lower-case names as 8.3 entries.
    ASSERT_EQ(Found.count("D.bin"), 1u);
    TFile& File = Found["D.bin"];
    TFileFragments Fragments;
    // Starts as true so that the check below can only succeed when the call really writes false.
    bool Resident = true;
    General->GetFileFragments(File, Fragments, Resident, -1);
    EXPECT_FALSE(Resident);
    ASSERT_EQ(Fragments.size(), 2u);
    EXPECT_EQ(Fragments[0].FirstSectorInDrive, 140);
    EXPECT_EQ(Fragments[0].FirstSectorInFile, 0);
    EXPECT_EQ(Fragments[0].SectorCount, 40);
    EXPECT_EQ(Fragments[1].FirstSectorInDrive, 220);
    EXPECT_EQ(Fragments[1].FirstSectorInFile, 40);
    // 50000 bytes need 98 sectors, and 40 of them lie in the first run, which leaves 58. With 4
    // sectors per cluster that is 14 and a half clusters: the last run ends at the last sector the
    // file uses, not at the end of its cluster.
    EXPECT_EQ(Fragments[1].SectorCount, (50000 + 511) / 512 - 40);
    std::string Output;
    EXPECT_EQ(ListingDiff(Listing(Drive, 0, true), Image.string() + ".manifest", "--ignore-case '*'", Output), 0)
        << Output;
    // Pieces of every size give the same bytes, and a start past the end gives nothing.
    const TBytes Whole = FileData(File);
    // Pieces of 511 and 3000 bytes start most reads in the middle of a sector or cluster, and
    // pieces of 1 byte make 50000 reads in a row. The bytes must not depend on how the reader
    // resumes from an earlier position.
    for (const int64_t Piece : {1, 511, 2048, 3000, 50000}) {
        SCOPED_TRACE(Piece);
        EXPECT_EQ(FileData(File, Piece), Whole);
    }
    TBytes Result;
    General->GetFileData(Result, File, 50000, 10, -1);
    EXPECT_TRUE(Result.empty());
    // Ten bytes are asked for at the last byte of the file, so exactly one comes back.
    General->GetFileData(Result, File, 49999, 10, -1);
    ASSERT_EQ(Result.size(), 1u);
    EXPECT_EQ(Result[0], Whole.back());
}

TEST_F(TFATTest, SizesOnDiskAndClusterDataAreWholeClusters)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat16-frag");
    const int32_t Drive = Analyse(Image);
    ASSERT_GE(Drive, 0);
    auto Found = FilesByPath(Drive);
    ASSERT_EQ(Found.count("A.bin"), 1u);
    const TFile A = Found["A.bin"];
    // The size is changed on this copy only. A keeps the true size, which the data comparison
    // further down needs.
    TFile File = A;
    struct TCase
    {
        int64_t Size;
        int64_t OnDisk;
    };
    // Sizes on both sides of a cluster border: 2048 bytes fill one cluster exactly, one byte more
    // takes a second, and an empty file takes none.
    for (const TCase& Case : {TCase{0, 0}, TCase{1, 2048}, TCase{2048, 2048}, TCase{2049, 4096}}) {
        SCOPED_TRACE(Case.Size);
        File.FileInfo.aSize = Case.Size;
        EXPECT_EQ(FAT->GetSizeOnDisk(File), Case.OnDisk);
        EXPECT_EQ(Files->GetSizeOnDisk(File), Case.OnDisk);
    }
    PDriveInfo Info = &Drives->List[static_cast<size_t>(Drive)];
    // The request is for 512 bytes, but whole clusters come back, here one of 4 sectors. The
    // result is therefore compared with the first 2048 bytes of the file.
    const TBytes Cluster = FAT->GetClusterData(Info, A.FileInfo.FirstCluster, 512);
    ASSERT_EQ(Cluster.size(), 2048u);
    TFile Whole = A;
    const TBytes Data = FileData(Whole);
    ASSERT_GE(Data.size(), 2048u);
    EXPECT_EQ(Cluster, TBytes(Data.begin(), Data.begin() + 2048));
    EXPECT_TRUE(FAT->GetClusterData(Info, 3, 0).empty());
    // 4 KiB clusters: whole clusters for 512 bytes asked.
    VELMORA_NEED_TOOL("mkfs.fat");
    const fs::path Large = FScratch.Path() / "large.img";
    ASSERT_EQ(RunCommand("truncate -s 16M " + Quote(Large) + " && PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F 16 -s 8 " +
                         Quote(Large) + " >/dev/null"),
              0);
    TDriveInfo LargeDrive = Record(Large);
    LargeDrive.FileSystem = fsFAT16;
    ASSERT_TRUE(FAT->GetDriveInfo(&LargeDrive, true));
    EXPECT_EQ(FAT->GetClusterData(&LargeDrive, 2, 512).size(), 4096u);
    // With -s 8 a cluster has 4096 bytes, so 4097 bytes need two. The volume is freshly made and
    // cluster 2 is free, so the second cluster is found by the search for the next free one, not
    // by a chain.
    EXPECT_EQ(FAT->GetClusterData(&LargeDrive, 2, 4097).size(), 8192u);
    // A one-cluster file gives one fragment of its sectors; a file of size 0 one of 0 sectors.
    File.FileInfo.aSize = 1;
    TFileFragments Fragments;
    FAT->GetFileFragments(File, Fragments);
    ASSERT_EQ(Fragments.size(), 1u);
    EXPECT_EQ(Fragments[0].SectorCount, 1);
    File.FileInfo.aSize = 0;
    FAT->GetFileFragments(File, Fragments);
    ASSERT_EQ(Fragments.size(), 1u);
    EXPECT_EQ(Fragments[0].SectorCount, 0);
}

TEST_F(TFATTest, ADeletedFileGoesOnThroughFreeClusters)
{
    VELMORA_NEED_TOOL("mkfs.fat");
    // FAT12, 512-byte clusters: a deleted file of 3 clusters from cluster 10, cluster 11 used by
    // another chain, 12 and 13 free.
    const fs::path Image = FScratch.Path() / "free.img";
    ASSERT_EQ(RunCommand("truncate -s 1440K " + Quote(Image) + " && PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F 12 " +
                         Quote(Image) + " >/dev/null"),
              0);
    TDriveInfo Probe = Record(Image);
    Probe.FileSystem = fsFAT12;
    ASSERT_TRUE(FAT->GetDriveInfo(&Probe, false));
    const int64_t Data = Probe.FATInfo.DataFirstSector;
    const int64_t FATStart = Probe.FATInfo.FATFirstSector * 512;
    // Entry 11 := 0xFFF (its own one-cluster chain): bytes 16 and 17 of the FAT hold entry 11's
    // high nibble pair (odd entry: high nibble of byte 16, all of byte 17).
    TBytes Pair = ReadFileBytes(Image, FATStart + 16, 2);
    // The low half of byte 16 belongs to entry 10 and is kept, so cluster 10 stays free. Only the
    // high half is set for entry 11.
    Pair[0] = static_cast<uint8_t>((Pair[0] & 0x0F) | 0xF0);
    Pair[1] = 0xFF;
    WriteFileBytes(Image, FATStart + 16, Pair);
    // Each cluster is filled with its own number, so the bytes read back tell which clusters were
    // used. Cluster 2 is the first of the data area, which puts cluster 10 at sector Data + 8.
    for (int64_t Cluster = 10; Cluster <= 13; ++Cluster)
        WriteFileBytes(Image, (Data + Cluster - 2) * 512, TBytes(512, static_cast<uint8_t>(Cluster)));
    const int32_t Drive = MountVolume(Image);
    ASSERT_GE(Drive, 0);
    PDriveInfo Info = &Drives->List[static_cast<size_t>(Drive)];
    ASSERT_TRUE(FAT->GetDriveInfo(Info, true));
    // Entry 10 is free and gives no successor, so the search goes upwards, passes the used cluster
    // 11 and stops at 12.
    EXPECT_EQ(FAT->GetNextRecoveryCluster(Info, 10), 12u);
    EXPECT_EQ(FAT->GetNextRecoveryCluster(Info, 11), 12u) << "an ending chain goes on at the next free cluster";
    // Outside a job both continue flags are clear (the preview reads then): the search still
    // passes over used clusters.
    ContinueAnalyse = false;
    ContinueRecovery = false;
    EXPECT_EQ(FAT->GetNextRecoveryCluster(Info, 10), 12u);
    ContinueAnalyse = true;
    ContinueRecovery = true;
    // The record is built by hand, as the image has no directory entry for it. Its 1536 bytes need
    // three clusters, which should be 10, 12 and 13.
    TFile File;
    File.ParentCluster = cRootCluster;
    File.FileInfo.blnFolder = false;
    File.FileInfo.blnDeleted = true;
    File.FileInfo.aDriveNumber = Drive;
    File.FileInfo.FirstCluster = 10;
    File.FileInfo.aSize = 3 * 512;
    TBytes Expected;
    for (uint8_t Cluster : {10, 12, 13})
        Expected.insert(Expected.end(), 512, Cluster);
    EXPECT_EQ(FileData(File), Expected);
    TFileFragments Fragments;
    FAT->GetFileFragments(File, Fragments);
    ASSERT_EQ(Fragments.size(), 2u);
    // Cluster 10 stands alone at Data + 8. Clusters 12 and 13 are neighbours and join into one run
    // of two sectors from Data + 10.
    EXPECT_EQ(Fragments[0].FirstSectorInDrive, Data + 8);
    EXPECT_EQ(Fragments[1].FirstSectorInDrive, Data + 10);
    EXPECT_EQ(Fragments[1].SectorCount, 2);
    // Without a loaded FAT the clusters follow each other.
    Info->FATInfo.FATTable.clear();
    // The reader remembers positions per file, found by the table that was just cleared. They have
    // to be dropped, or the read could go on along the old clusters instead of 10, 11, 12.
    FAT->ClearCursors();
    Expected.assign(512, 10);
    Expected.insert(Expected.end(), 512, 11);
    Expected.insert(Expected.end(), 512, 12);
    EXPECT_EQ(FileData(File), Expected);
}

// ---------------------------------------------------------------------------------------------
// Directory entries, times and listings
// ---------------------------------------------------------------------------------------------

TEST_F(TFATTest, DOSStampsAreLocalTimes)
{
    // The zone has summer time on purpose: the stamps must keep their wall-clock value in July as
    // in January, with no shift to UTC.
    TScopedTimeZone Zone("Europe/Berlin");
    // Packs a DOS date: the year since 1980 from bit 9, the month from bit 5, the day below. 20
    // July 2021 gives 41 * 512 + 7 * 32 + 20 = 21236, or 0x52F4.
    const auto Date = [](int AYear, int AMonth, int ADay) {
        return uint32_t((AYear - 1980) << 9 | AMonth << 5 | ADay);
    };
    // Packs a DOS time: the hour from bit 11, the minute from bit 5, then half the seconds.
    // 15:30:00 gives 15 * 2048 + 30 * 32 = 31680, or 0x7BC0. The impossible values below, such as
    // hour 24 or second 60, still fit their bit fields and do not spill into the next one.
    const auto Time = [](int AHour, int AMinute, int ASecond) {
        return uint32_t(AHour << 11 | AMinute << 5 | ASecond / 2);
    };
    struct TCase
    {
        const char* Name;
        uint32_t Date;
        uint32_t Time;
        uint32_t Count;
        TDateTime Expected;
    };
    // The count adds whole seconds only: 50 units are half a second and change nothing, while 150
    // units are 1.5 seconds and turn second 2 into second 3.
    const TCase Cases[] = {
        {"summer", Date(2021, 7, 20), Time(15, 30, 0), 0, EncodeDateTime(2021, 7, 20, 15, 30, 0)},
        {"winter", Date(2022, 1, 15), Time(8, 0, 0), 0, EncodeDateTime(2022, 1, 15, 8, 0, 0)},
        {"10-ms count 50", Date(2022, 1, 15), Time(8, 0, 2), 50, EncodeDateTime(2022, 1, 15, 8, 0, 2)},
        {"10-ms count 150", Date(2022, 1, 15), Time(8, 0, 2), 150, EncodeDateTime(2022, 1, 15, 8, 0, 3)},
        {"no date", 0, Time(8, 0, 0), 0, 0},
        {"month 13", Date(2022, 13, 1), 0, 0, 0},
        {"day 0", Date(2022, 1, 0), 0, 0, 0},
        {"30 February", Date(2024, 2, 30), 0, 0, 0},
        {"29 February of a leap year", Date(2024, 2, 29), 0, 0, EncodeDateTime(2024, 2, 29)},
        {"hour 24", Date(2022, 1, 1), Time(24, 0, 0), 0, 0},
        {"minute 60", Date(2022, 1, 1), Time(1, 60, 0), 0, 0},
        {"second 60", Date(2022, 1, 1), Time(1, 0, 60), 0, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The unit is days, so 1e-8 is less than a millisecond. A half second that slipped in
        // would be about 5.8e-6 and fail.
        EXPECT_NEAR(TFAT::FATTimeToDateTime(Case.Date, Case.Time, Case.Count), Case.Expected, 1e-8);
    }
}

TEST_F(TFATTest, LongNamesGoToUtf8)
{
    // The standard checksum of "README  TXT".
    const uint8_t Name[] = {'R', 'E', 'A', 'D', 'M', 'E', ' ', ' ', 'T', 'X', 'T'};
    // Computes the expected value independently of the reader: the sum is rotated right by one
    // bit, then the next byte is added modulo 256. After "R" it is 0x52; rotated that is 0x29, and
    // adding "E" (0x45) gives 0x6E.
    uint8_t Sum = 0;
    for (const uint8_t Byte : Name)
        Sum = static_cast<uint8_t>((Sum >> 1) + ((Sum & 1) << 7) + Byte);
    EXPECT_EQ(TFAT::ShortNameCheckSum(Name), Sum);

    for (const char* Tool : {"mkfs.fat", "mcopy"})
        VELMORA_NEED_TOOL(Tool);
    // mtools stores characters of the basic plane only: the pair of a character beyond it is
    // written over the name's "X" and "Y" afterwards (the checksum covers the short name only).
    struct TCase
    {
        const char* Name;
        uint32_t X;
        uint32_t Y;
        const char* Expected;
    };
    // UTF-16 code units go in and UTF-8 comes out. The pair D83D DE00 is one character, U+1F600,
    // of four bytes, while half a pair on its own becomes the replacement character EF BF BD and
    // its neighbour is kept.
    const TCase Cases[] = {
        {"as stored", 'X', 'Y', "Smile XY and \xCE\xB1.txt"},
        {"a surrogate pair", 0xD83D, 0xDE00, "Smile \xF0\x9F\x98\x80 and \xCE\xB1.txt"},
        {"a lone high surrogate", 0xD83D, 'Y', "Smile \xEF\xBF\xBDY and \xCE\xB1.txt"},
        {"a lone low surrogate", 'X', 0xDE00, "Smile X\xEF\xBF\xBD and \xCE\xB1.txt"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TearDown();
        SetUp();
        const fs::path Image = FScratch.Path() / ("names-" + std::to_string(&Case - Cases) + ".img");
        const fs::path Source = FScratch.Path() / "source.txt";
        std::ofstream(Source) << "x";
        // The UTF-8 locale makes mcopy read the Greek letter in the target name as one character;
        // in the plain C locale its two bytes could not be understood that way.
        ASSERT_EQ(RunCommand("truncate -s 1440K " + Quote(Image) + " && PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F 12 " +
                             Quote(Image) + " >/dev/null && LC_ALL=C.UTF-8 mcopy -i " + Quote(Image) + " " +
                             Quote(Source) + " '::Smile XY and \xCE\xB1.txt'"),
                  0);
        TDriveInfo Probe = Record(Image);
        Probe.FileSystem = fsFAT12;
        ASSERT_TRUE(FAT->GetDriveInfo(&Probe, false));
        const int64_t Root = int64_t(Probe.FATInfo.RootDirFirstSector) * 512;
        TBytes Entries = ReadFileBytes(Image, Root, 512);
        int32_t Patched = 0;
        for (size_t Slot = 0; Slot < Entries.size(); Slot += 32) {
            // Attribute 0x0F marks a long-name piece; the short entry is left alone, so its
            // checksum stays valid.
            if (Entries[Slot + 11] != 0x0F)
                continue;
            // A piece holds 13 characters in three groups: five from byte 1, six from byte 14 and
            // two from byte 28. The bytes between them hold the attribute, the checksum and other
            // fields, and must not be changed.
            for (const size_t Offset : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
                const uint64_t Unit = GetUIntFromBytes(Entries, Slot + Offset, 2);
                if (Unit == 'X' || Unit == 'Y') {
                    PutLE(Entries, Slot + Offset, Unit == 'X' ? Case.X : Case.Y, 2);
                    ++Patched;
                }
            }
        }
        // X and Y each occur once in the name. Any other count means that the pieces were not
        // where they were looked for, or that another name was hit.
        ASSERT_EQ(Patched, 2);
        WriteFileBytes(Image, Root, Entries);
        const int32_t Drive = Analyse(Image);
        ASSERT_GE(Drive, 0);
        const auto Found = FilesByPath(Drive);
        ASSERT_EQ(Found.size(), 1u);
        EXPECT_EQ(Found.begin()->first, Case.Expected);
    }
}

TEST_F(TFATTest, RootOnlyListingsAndEarlyStops)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat16-tree");
    const int32_t Drive = MountVolume(Image);
    ASSERT_GE(Drive, 0);
    PDriveInfo Info = &Drives->List[static_cast<size_t>(Drive)];
    TFileArray Root;
    int32_t Calls = 0;
    // The callback adds up the entries it is handed, so the total shows that each one in the
    // result was also reported.
    General->GetFiles(Info, Root, true, [&Calls](PDriveInfo, const TFileArray& AFiles, bool&) {
        Calls += static_cast<int32_t>(AFiles.size());
    });
    // README.TXT and the long-named file are deleted: a root-only listing shows them as found.
    EXPECT_EQ(Root.size(), 7u);
    EXPECT_EQ(Calls, 7);
    for (const TFile& File : Root) {
        EXPECT_FALSE(File.FileInfo.blnDeleted) << File.FileInfo.strName;
        EXPECT_EQ(File.ParentCluster, cRootCluster);
        EXPECT_EQ(File.FileInfo.aDriveNumber, Drive) << "a drive of the list";
    }
    // The listing went into the caller's own array, so the shared found-file list must not have
    // gained entries of this drive.
    EXPECT_TRUE(Files->List.empty() || std::none_of(Files->List.begin(), Files->List.end(), [Drive](const TFile& F) {
                    return F.FileInfo.aDriveNumber == Drive && F.ParentCluster >= cRootCluster;
                }));
    TFileArray First;
    // The callback asks to stop at its first call. The one entry in the result shows that an entry
    // is added before the callback can stop the walk.
    General->GetFiles(Info, First, false, [](PDriveInfo, const TFileArray&, bool& CanBreak) { CanBreak = true; });
    EXPECT_EQ(First.size(), 1u);
    // A cleared continue flag stops the analysis and leaves the drive partly analysed.
    ContinueAnalyse = false;
    FAT->AnalyseSystem(Drive);
    EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].Analysed, aiPartial);
}

TEST_F(TFATTest, AnalysisReportsProgressFromZeroToOne)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat12-tree");
    const int32_t Drive = MountVolume(Image);
    ASSERT_GE(Drive, 0);
    std::vector<double> Progress;
    // Collects each reported position in order. The function refers to the local vector, so it is
    // taken out again right after the analysis and before the vector goes away.
    OnAnalyseProgressChanged = [&Progress](double APosition) { Progress.push_back(APosition); };
    General->AnalyseSystem(Drive);
    OnAnalyseProgressChanged = nullptr;
    ASSERT_GE(Progress.size(), 3u);
    EXPECT_EQ(Progress.front(), 0);
    // The last report is left out of the order check, so it may fall back below the ones before
    // it. That is also why the next check looks for 1.0 anywhere instead of at the end.
    EXPECT_TRUE(std::is_sorted(Progress.begin(), Progress.end() - 1));
    EXPECT_NE(std::find(Progress.begin(), Progress.end(), 1.0), Progress.end());
    EXPECT_EQ(Drives->List[static_cast<size_t>(Drive)].Analysed, aiFull);
    EXPECT_EQ(FilesByPath(Drive).size(), 1013u);
}

// ---------------------------------------------------------------------------------------------
// Damaged volumes
// ---------------------------------------------------------------------------------------------

TEST_F(TFATTest, DamagedVolumesGiveNeutralResults)
{
    VELMORA_NEED_FIXTURE_IMAGE(Source, "fat16-tree");
    TDriveInfo Probe = Record(Source);
    Probe.FileSystem = fsFAT16;
    ASSERT_TRUE(FAT->GetDriveInfo(&Probe, true));
    const int64_t FATStart = int64_t(Probe.FATInfo.FATFirstSector) * 512;
    const int64_t FATBytes = int64_t(Probe.FATInfo.FATSize) * 512;
    // The first cluster of folder Many (from the root's entries).
    int64_t Many = 0;
    {
        const TBytes Root = ReadFileBytes(Source, int64_t(Probe.FATInfo.RootDirFirstSector) * 512, 16384);
        for (size_t Slot = 0; Slot + 32 <= Root.size(); Slot += 32) {
            // A short name is stored as 8 + 3 characters padded with blanks and without a dot, so
            // MANY is followed by seven blanks. Bytes 26 and 27 hold the first cluster, which is
            // the whole number on FAT16.
            if (std::memcmp(Root.data() + Slot, "MANY       ", 11) == 0)
                Many = static_cast<int64_t>(GetUIntFromBytes(Root, Slot + 26, 2));
        }
    }
    // Clusters are numbered from 2, so a smaller value means that the folder was not found and the
    // rows below would damage the wrong entries.
    ASSERT_GE(Many, 2);
    // Writes a 16-bit entry to both copies of the FAT, the second of which starts FATBytes after
    // the first, so the damage is there whichever copy is read.
    const auto SetEntry = [&](const fs::path& AImage, int64_t ACluster, uint32_t AValue) {
        TBytes Value(2);
        PutLE(Value, 0, AValue, 2);
        WriteFileBytes(AImage, FATStart + ACluster * 2, Value);
        WriteFileBytes(AImage, FATStart + FATBytes + ACluster * 2, Value);
    };
    struct TCase
    {
        const char* Name;
        std::function<void(const fs::path&)> Damage;
    };
    const TCase Cases[] = {
        {"a folder chain that points to itself", [&](const fs::path& I) { SetEntry(I, Many, uint32_t(Many)); }},
        {"a two-cluster loop",
         [&](const fs::path& I) {
             // The two entries point to each other. A walk that only guards against a cluster
             // following itself would circle here for good.
             SetEntry(I, Many + 1, uint32_t(Many));
             SetEntry(I, Many, uint32_t(Many + 1));
         }},
        {"0 sectors per cluster", [](const fs::path& I) { WriteFileBytes(I, 13, {0}); }},
        {"a FAT of 2^31 sectors",
         [](const fs::path& I) {
             // Clearing the 16-bit FAT size makes the 32-bit one at byte 36 count. The 16-bit
             // sector total at byte 19 is cleared as well, so that the huge total at byte 32
             // applies.
             WriteFileBytes(I, 22, {0, 0});
             TBytes Size(4);
             PutLE(Size, 0, 0x80000000u, 4);
             WriteFileBytes(I, 36, Size);
             WriteFileBytes(I, 32, {0xFF, 0xFF, 0xFF, 0xFF});
             WriteFileBytes(I, 19, {0, 0});
         }},
        {"65,535 root entries",
         [](const fs::path& I) {
             // 65,535 entries of 32 bytes claim almost 2 MiB for the root directory, which moves
             // the start of the data area far away from the real one.
             WriteFileBytes(I, 17, {0xFF, 0xFF});
         }},
        {"an image cut in half", [](const fs::path& I) { fs::resize_file(I, fs::file_size(I) / 2); }},
        {"garbage FAT", [&](const fs::path& I) { WriteFileBytes(I, FATStart + 4, TBytes(4096, 0x5A)); }},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TearDown();
        SetUp();
        const fs::path Image = CopyImage(Source, FScratch, "damaged.img");
        Case.Damage(Image);
        const int32_t Mounted = Drives->Mount(Image.string(), false);
        // A refused image gives a negative number, and the loop then starts at 0. Otherwise it
        // takes the mounted drive and those behind it in the list.
        for (int32_t Drive = std::max(Mounted, 0); Drive < Drives->Count(); ++Drive) {
            FAT->AnalyseSystem(Drive);
            // Nothing is sized by the damaged fields alone: the table holds what the FAT on the
            // image can hold.
            EXPECT_LE(Drives->List[static_cast<size_t>(Drive)].FATInfo.FATTable.size() * 3 / 2, fs::file_size(Image));
            TFileArray Listed;
            FAT->GetFiles(&Drives->List[static_cast<size_t>(Drive)], Listed, false, {});
            // The limit leaves room above the 1013 entries of the intact tree, yet a walk that
            // went round a looping folder again and again would exceed it.
            EXPECT_LE(Listed.size(), 20000u);
            for (auto& [Path, File] : FilesByPath(Drive)) {
                const TBytes Data = FileData(File);
                // A cut image or a broken chain may give less data than the entry promises, but
                // never more than its size.
                EXPECT_LE(static_cast<int64_t>(Data.size()), File.FileInfo.aSize) << Path;
                TFileFragments Fragments;
                // The runs themselves are not checked, because a damaged chain has no right
                // answer; the call only has to return.
                FAT->GetFileFragments(File, Fragments);
            }
        }
    }
}
