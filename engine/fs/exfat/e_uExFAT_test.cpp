// Tests of the exFAT reader: boot sectors, time stamps and entry sets from small hand-made
// buffers; chains, walks and file data on volumes made by mkfs.exfat whose table and entries the
// tests then write; and the fixture images filled through exfat-fuse, listed against sleuthkit's
// fls and the source tree that went in.
#include "e_uEngine.h"
#include "e_uExFAT.h"

#include "TestSupport.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

// The reader's private steps, for the tables of cases.
struct TexFATTestAccess
{
    using TRecordsInHand = TexFAT::TRecordsInHand;
    static TDateTime DecodeTimeStamp(uint32_t AStamp, uint8_t AIncrement, uint8_t AOffset)
    {
        return TexFAT::DecodeTimeStamp(AStamp, AIncrement, AOffset);
    }
    static bool IsDirectoryStart(const TBytes& ABuffer, int64_t AStart, bool ARoot)
    {
        return TexFAT::IsDirectoryStart(ABuffer, AStart, ARoot);
    }
    // The parser is a member of the reader, so unlike the other wrappers this one needs the
    // engine's global exFAT object to exist; TEngineTest has to have set it up. The -1 comes back
    // as the drive number of the records, which EntrySetsBecomeRecords checks.
    static bool Parse(const TBytes& ABuffer, int64_t AOffset, bool AParentDeleted, TRecordsInHand& AHand, bool& AEmpty)
    {
        return exFAT->ParseDirectoryEntry(ABuffer, AOffset, AParentDeleted, AHand, AEmpty, -1, 0);
    }
    // Takes one finished record out of the hand. ParseAll calls it until Hand.Files is empty, so a
    // call that left the record in place would keep that loop running.
    static TFile Take(TRecordsInHand& AHand) { return TexFAT::TakeRecord(AHand); }
};

namespace {

using TAccess = TexFATTestAccess;
constexpr int64_t cSector = 512;

// ---- Hand-made structures

// An exFAT boot sector: 4 KiB clusters of 512-byte sectors, FAT at 2048, heap at 4096.
TBytes BootSector(uint8_t ASectorShift = 9, uint8_t AClusterShift = 3)
{
    // Starts from zeros because the reader wants the area after the file-system name to be zero;
    // the "must-be-zero area" case breaks the sector by setting byte 63 alone.
    TBytes Result(cSector, 0);
    Result[0] = 0xEB;
    Result[1] = 0x76;
    Result[2] = 0x90;
    std::memcpy(&Result[3], "EXFAT   ", 8);
    // Writes the low byte first, as exFAT stores its numbers: 2048 is 0x800, so the FAT offset at
    // 80 becomes 00 08 00 00.
    const auto Put = [&Result](size_t AOffset, uint64_t AValue, int ABytes) {
        for (int I = 0; I < ABytes; ++I)
            Result[AOffset + I] = static_cast<uint8_t>(AValue >> (8 * I));
    };
    // 8192 sectors of 512 bytes are 4 MiB, the size to which the tests extend the images that
    // carry this sector.
    Put(72, 8192, 8);   // volume length
    Put(80, 2048, 4);   // FAT offset
    Put(84, 8, 4);      // FAT length
    Put(88, 4096, 4);   // cluster heap offset
    // Fits the volume exactly: the heap starts at sector 4096, and 512 clusters of 8 sectors are
    // 4096 more, which ends at the volume length of 8192.
    Put(92, 512, 4);    // cluster count
    // Clusters are numbered from 2, so the root starts at sector 4096 + (5 - 2) x 8 = 4120. The
    // label and drive-information tests count on that place.
    Put(96, 5, 4);      // root directory cluster
    Put(104, 0x100, 2); // revision 1.00
    // Both sizes are stored as powers of two: shift 9 means 512-byte sectors, and shift 3 means 8
    // of them per cluster.
    Result[108] = ASectorShift;
    Result[109] = AClusterShift;
    Result[110] = 1;  // number of FATs
    Result[112] = 25; // percent in use
    Result[510] = 0x55;
    Result[511] = 0xAA;
    return Result;
}

// Stores the low ABytes bytes of the value, lowest first. The buffer must already reach AOffset +
// ABytes, because nothing here makes it grow.
void PutUInt(TBytes& ABuffer, size_t AOffset, uint64_t AValue, int ABytes)
{
    for (int I = 0; I < ABytes; ++I)
        ABuffer[AOffset + I] = static_cast<uint8_t>(AValue >> (8 * I));
}

// A 32-bit exFAT time stamp.
uint32_t Stamp(int AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond)
{
    // Packs year, month, day, hour, minute and half seconds from the top bit down: 2022-01-15
    // 08:00:00 gives 0x542F4000. An odd second loses its one; the 10-ms increment byte carries it
    // instead. Values are not checked against the calendar, which lets the time-stamp cases build
    // 30 February or hour 24.
    return uint32_t(AYear - 1980) << 25 | uint32_t(AMonth) << 21 | uint32_t(ADay) << 16 | uint32_t(AHour) << 11 |
           uint32_t(AMinute) << 5 | uint32_t(ASecond / 2);
}

// What EntrySet writes into a set. The defaults describe an empty file in use that has a FAT chain
// and a UTC stamp, so a test names just the fields its case is about.
struct TSetOptions
{
    bool Folder = false;
    bool Deleted = false;
    // Sets the stream flag that says the clusters follow one another and the FAT holds no chain
    // for them. The reader shows it as blnFragmented being false.
    bool Contiguous = false;
    uint32_t FirstCluster = 0;
    uint64_t Size = 0;
    // -1 writes the same value as Size. A smaller value marks the bytes after it as never written,
    // and those must read as zeros.
    int64_t ValidLength = -1;
    uint32_t Modified = 0;
    uint8_t ModifiedIncrement = 0;
    // Bit 7 says that the offset is valid, and the lower seven bits are a signed count of quarter
    // hours. 0x80 is therefore UTC itself, and 0x84 is one hour ahead of it.
    uint8_t ModifiedOffset = 0x80;
    // The stream's name length; -1 for the name's own.
    int NameLength = -1;
    // File-name entries written; -1 for as many as the name needs.
    int NameEntries = -1;
};

// The entries of one entry set (file, stream extension, file names), 32 bytes each.
TBytes EntrySet(const std::u16string& AName, const TSetOptions& AOptions)
{
    // Rounds up to whole entries of 15 UTF-16 units: 15 units need 1 entry, 16 need 2, and 255
    // need 17. An empty name gets no name entry.
    const int Names = AOptions.NameEntries >= 0 ? AOptions.NameEntries : static_cast<int>((AName.size() + 14) / 15);
    TBytes Result(static_cast<size_t>(32 * (2 + Names)), 0);
    // Bit 7 of the type byte means in use. Deleting a set clears it in each of its entries, so
    // 0x85, 0xC0 and 0xC1 become 0x05, 0x40 and 0x41 while the rest of the bytes stay readable.
    Result[0] = AOptions.Deleted ? 0x05 : 0x85;
    // Counts the entries after this one: the stream extension and the names. The set checksum in
    // bytes 2 and 3 stays zero, so these sets become records only as long as the reader does not
    // compare it.
    Result[1] = static_cast<uint8_t>(1 + Names);
    PutUInt(Result, 4, AOptions.Folder ? 0x10 : 0x20, 2);
    // The creation, modification and access stamps get the same value, but only the modification
    // stamp takes its increment and offset from the options; the other two offsets are fixed at
    // UTC.
    PutUInt(Result, 8, AOptions.Modified, 4);
    PutUInt(Result, 12, AOptions.Modified, 4);
    PutUInt(Result, 16, AOptions.Modified, 4);
    Result[21] = AOptions.ModifiedIncrement;
    Result[22] = 0x80;
    Result[23] = AOptions.ModifiedOffset;
    Result[24] = 0x80;
    Result[32] = AOptions.Deleted ? 0x40 : 0xC0;
    // Bit 0 says that clusters may be allocated, and bit 1 that there is no FAT chain. With 0x01
    // the reader has to follow the table.
    Result[33] = AOptions.Contiguous ? 0x03 : 0x01;
    // The length is written apart from the name entries, so a case can claim more or fewer units
    // than the entries hold. The field is one byte, which makes 255 the longest name.
    Result[35] = static_cast<uint8_t>(AOptions.NameLength >= 0 ? AOptions.NameLength : int(AName.size()));
    // The stream extension begins at byte 32, which puts its valid data length at 40, its first
    // cluster at 52 and its data length at 56.
    PutUInt(Result, 40, AOptions.ValidLength >= 0 ? uint64_t(AOptions.ValidLength) : AOptions.Size, 8);
    PutUInt(Result, 52, AOptions.FirstCluster, 4);
    PutUInt(Result, 56, AOptions.Size, 8);
    for (int Entry = 0; Entry < Names; ++Entry) {
        const size_t Base = static_cast<size_t>(64 + 32 * Entry);
        Result[Base] = AOptions.Deleted ? 0x41 : 0xC1;
        // Entry N carries units 15 x N to 15 x N + 14, starting two bytes into the entry. For the
        // 20 units of "twenty-characters-ok" the second entry gets units 15 to 19 and its
        // remaining places stay zero.
        for (size_t I = 0; I < 15 && Entry * 15 + I < AName.size(); ++I)
            PutUInt(Result, Base + 2 + 2 * I, AName[Entry * 15 + I], 2);
    }
    return Result;
}

std::u16string U16(const std::string& AText)
{
    return Utf8ToUtf16(AText);
}

// Parses the buffer's entries in order and gives the records, as the walk hands them on.
std::vector<TFile> ParseAll(const TBytes& ABuffer, bool AParentDeleted = false)
{
    // The hand lives across the whole loop because one record is built from several entries: the
    // file entry opens it, and the stream and name entries after it add to it.
    TAccess::TRecordsInHand Hand;
    std::vector<TFile> Result;
    // Goes on to the end of the buffer whatever Parse answers, so an empty or unknown entry does
    // not stop it as it would stop a directory walk. A tail shorter than 32 bytes is left out.
    for (int64_t Offset = 0; Offset + 32 <= static_cast<int64_t>(ABuffer.size()); Offset += 32) {
        bool Empty = false;
        TAccess::Parse(ABuffer, Offset, AParentDeleted, Hand, Empty);
    }
    while (!Hand.Files.empty())
        Result.push_back(TAccess::Take(Hand));
    return Result;
}

std::string Sha256(const TBytes& AData)
{
    sha256_ctx Context;
    sha256_init(&Context);
    sha256_update(&Context, AData.size(), AData.data());
    uint8_t Digest[SHA256_DIGEST_SIZE];
    // The digest goes out as lowercase hex, two digits per byte (0x3F gives "3f"), since the
    // listings are compared as text.
    sha256_digest(&Context, SHA256_DIGEST_SIZE, Digest);
    static const char cHex[] = "0123456789abcdef";
    std::string Result;
    for (const uint8_t Byte : Digest) {
        Result += cHex[Byte >> 4];
        Result += cHex[Byte & 0xF];
    }
    return Result;
}

TBytes ReadFileBytes(const std::filesystem::path& APath, int64_t AOffset, int64_t ACount)
{
    // The result has ACount bytes whatever happens: what lies past the end of the file, or cannot
    // be read, stays zero.
    TBytes Result(static_cast<size_t>(ACount), 0);
    std::ifstream Stream(APath, std::ios::binary);
    Stream.seekg(AOffset);
    Stream.read(reinterpret_cast<char*>(Result.data()), ACount);
    return Result;
}

void WriteFileBytes(const std::filesystem::path& APath, int64_t AOffset, const TBytes& AData)
{
    // Opening for reading and writing keeps the rest of the file; an output stream alone would cut
    // it to nothing. The file must exist already, and a write past its end makes it longer.
    std::fstream Stream(APath, std::ios::binary | std::ios::in | std::ios::out);
    Stream.seekp(AOffset);
    Stream.write(reinterpret_cast<const char*>(AData.data()), static_cast<std::streamsize>(AData.size()));
}

std::string Quote(const std::filesystem::path& APath)
{
    // Makes the path one word for the shell even when it holds blanks, because RunCommand is given
    // a whole command line.
    return "'" + APath.string() + "'";
}

// ---- Listings in the reader kit's format (tests/tools/README.md)

std::string Escape(const std::string& AName)
{
    // A listing line is split at tabs and ends at a newline, so a name may contain neither as it
    // is. Listing's sort relies on this when it takes what follows the last tab for the path.
    std::string Result;
    for (const char Character : AName) {
        // Where char is signed, the bytes of a UTF-8 name would be negative and pass the test for
        // control characters. As unsigned values they are 0x80 and above, and go through
        // unchanged.
        const auto Byte = static_cast<unsigned char>(Character);
        if (Byte == '\\')
            Result += "\\\\";
        else if (Byte == '\t')
            Result += "\\t";
        else if (Byte == '\n')
            Result += "\\n";
        else if (Byte < 0x20 || Byte == 0x7F) {
            char Text[8];
            // For example, the byte 0x1B becomes the four characters \x1b.
            std::snprintf(Text, sizeof(Text), "\\x%02x", Byte);
            Result += Text;
        } else
            Result += Character;
    }
    return Result;
}

// The reader's local time as UTC text, the way the process's zone maps it (as fls does).
std::string FormatModified(TDateTime ATime)
{
    // Zero is what the decoder gives for a stamp that is no valid date, so it is listed as no time
    // at all.
    if (ATime == 0)
        return "-";
    // TDateTime counts days in floating point, so a whole second can come back a hair too small.
    // Rounding to milliseconds first keeps the cut to seconds below from losing a whole second.
    const double Milliseconds = std::round(DateTimeToUnixTime(ATime) * 1000.0);
    const auto Whole = static_cast<int64_t>(Milliseconds);
    // Division truncates toward zero, so moments before 1970 need one second less: -1500 ms gives
    // -1 by division and -2 after the correction, which is the second the moment lies in.
    time_t Seconds = static_cast<time_t>(Whole / 1000 - (Whole % 1000 < 0 ? 1 : 0));
    std::tm Fields{};
    // The first gmtime_r only splits the local wall clock into its fields; mktime then reads those
    // fields in the process's zone and gives the real moment. In Berlin in May, 09:08:10 becomes
    // 07:08:10Z.
    gmtime_r(&Seconds, &Fields);
    // -1 lets the C library decide whether summer time applied on that date; the 0 left by
    // gmtime_r would claim winter time and shift summer stamps by an hour.
    Fields.tm_isdst = -1;
    Seconds = mktime(&Fields);
    gmtime_r(&Seconds, &Fields);
    char Text[64];
    std::snprintf(Text, sizeof(Text), "%04d-%02d-%02dT%02d:%02d:%02dZ", Fields.tm_year + 1900, Fields.tm_mon + 1,
                  Fields.tm_mday, Fields.tm_hour, Fields.tm_min, Fields.tm_sec);
    return Text;
}

// The SHA-256 of a file's data as the engine's file-data read gives it, in pieces of 128 KiB.
std::string DataDigest(TFile AFile, int32_t ADrive)
{
    // Records from GetFiles carry drive number -1, so the real one is put into this copy before
    // the file-data read is asked for it.
    AFile.FileInfo.aDriveNumber = ADrive;
    TBytes All;
    TBytes Piece;
    // Reading in pieces also tests that the engine continues a file correctly: 300,000 bytes are
    // read as 131,072, 131,072 and 37,856.
    for (int64_t Offset = 0; Offset < AFile.FileInfo.aSize; Offset += 131072) {
        const int64_t Asked = std::min<int64_t>(131072, AFile.FileInfo.aSize - Offset);
        General->GetFileData(Piece, AFile, Offset, Asked, -1);
        All.insert(All.end(), Piece.begin(), Piece.end());
        // A short piece means the file's clusters ended before its size did. The digest then
        // covers the bytes received so far, and a damaged size cannot keep the loop going.
        if (static_cast<int64_t>(Piece.size()) != Asked)
            break;
    }
    return Sha256(All);
}

// The listing of the records (the found-file entries of a drive, or a GetFiles result).
std::string Listing(const std::vector<TFile>& AFiles, int32_t ADrive, int APartition, bool AData)
{
    // Maps a folder's first cluster to its record, so that a path can be put together from the
    // parent clusters. When two folders share a first cluster, the one listed first gives its name
    // to the paths.
    std::map<int64_t, size_t> Folders;
    for (size_t I = 0; I < AFiles.size(); ++I) {
        if (AFiles[I].FileInfo.blnFolder)
            Folders.try_emplace(AFiles[I].FileInfo.FirstCluster, I);
    }
    std::vector<std::string> Lines;
    for (const TFile& File : AFiles) {
        std::string Path = Escape(File.FileInfo.strName);
        int64_t Parent = File.ParentCluster;
        // Climbs from the file to the root, putting one folder name in front per step. The limit
        // of 64 steps ends the climb when damaged folders are each other's parents.
        for (int Depth = 0; Parent != cRootCluster && Depth < 64; ++Depth) {
            const auto Found = Folders.find(Parent);
            if (Found == Folders.end()) {
                // An unknown parent stays visible in the path, so the record shows up as a
                // difference instead of passing for a file in the root.
                Path = "?parent-" + std::to_string(Parent) + "/" + Path;
                break;
            }
            Path = Escape(AFiles[Found->second].FileInfo.strName) + "/" + Path;
            Parent = AFiles[Found->second].ParentCluster;
        }
        const TFileInfo& Info = File.FileInfo;
        std::ostringstream Line;
        // The fields are partition, kind, deleted mark, size, modification time, digest, an
        // unfilled column and path. A folder gets "-" for its digest.
        Line << APartition << '\t' << (Info.blnFolder ? 'd' : '-') << '\t' << (Info.blnDeleted ? 'x' : '-') << '\t'
             << Info.aSize << '\t' << FormatModified(Info.TimeStamp.dtModified) << '\t'
             << (AData && !Info.blnFolder ? DataDigest(File, ADrive) : std::string("-")) << "\t-\t" << Path;
        Lines.push_back(Line.str());
    }
    // Orders by path, then by the whole line, so records that share a path come out the same way
    // whatever order the walk found them in.
    std::sort(Lines.begin(), Lines.end(), [](const std::string& A, const std::string& B) {
        const std::string PathA = A.substr(A.rfind('\t') + 1);
        const std::string PathB = B.substr(B.rfind('\t') + 1);
        return PathA != PathB ? PathA < PathB : A < B;
    });
    std::string Result = "# fs-listing 1\n";
    for (const std::string& Line : Lines)
        Result += Line + "\n";
    return Result;
}

// The found-file entries of a drive (its place in the folder tree left out).
std::vector<TFile> FoundFiles(int32_t ADrive)
{
    std::vector<TFile> Result;
    for (const TFile& File : Files->List) {
        if (File.FileInfo.aDriveNumber == ADrive && File.ParentCluster != cPseudoEntryParent)
            Result.push_back(File);
    }
    return Result;
}

class TExFATTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        // The flag is global, and WalkQueueDeletedFoldersAndListing sets it to false to stop an
        // analysis. Without this line that could carry over into the next test.
        ContinueAnalyse = true;
    }

    // Gives the new drive's number, which is also its index in Drives->List. A sector count or
    // sector size left at its default goes in as 0, and GetDriveInfo then fills it from the boot
    // sector; values given here stay.
    int32_t AddImageDrive(const std::filesystem::path& APath, int64_t AFirstSector = 0, int64_t ASectors = -1,
                          int32_t ABytesPerSector = 0)
    {
        EXPECT_TRUE(Drives->RegisterImagePath(APath.string())) << APath;
        TDriveInfo Drive;
        Drive.Caption = APath.filename().string();
        Drive.Drive = APath.string();
        Drive.DriveTypes = {dtMounted};
        Drive.BytesPerSector = ABytesPerSector;
        Drive.FirstSector = AFirstSector;
        Drive.SectorsCount = ASectors >= 0 ? ASectors : 0;
        return Drives->Add(Drive, false);
    }

    PDriveInfo Drive(int32_t ANumber) { return &Drives->List[static_cast<size_t>(ANumber)]; }

    std::filesystem::path Write(const std::string& AName, const TBytes& AData, int64_t ASize)
    {
        const std::filesystem::path Path = FFolder.Path() / AName;
        {
            // The inner block closes the stream, so the buffered bytes are in the file before
            // resize_file changes its length.
            std::ofstream Stream(Path, std::ios::binary | std::ios::trunc);
            Stream.write(reinterpret_cast<const char*>(AData.data()), static_cast<std::streamsize>(AData.size()));
        }
        // Extends the small hand-made buffer with zeros to the size of the volume, or cuts it
        // there.
        std::filesystem::resize_file(Path, static_cast<uintmax_t>(ASize));
        return Path;
    }

    // Counts the device reads (and their bytes) from now on.
    void CountReads()
    {
        // The hook sees each device read before it happens, and its answer of true lets the read
        // go on. Calling CountReads again installs the hook anew but resets neither the counter
        // nor the list, so tests clear the list or compare with an earlier count.
        General->SetDeviceHooks({nullptr, [this](const std::string&, int64_t AOffset, int64_t ALength) {
                                     FReads.fetch_add(1);
                                     // The reads of a worker thread come through the same hook, so
                                     // the list is changed under a lock and the counter is atomic.
                                     std::lock_guard Lock(FReadLock);
                                     FReadList.emplace_back(AOffset, ALength);
                                     return true;
                                 }});
    }

    TTempDir FFolder;
    std::atomic<int64_t> FReads{0};
    std::mutex FReadLock;
    // Byte offset and byte length of each counted read, in order of arrival. FReadLock guards it
    // while more than one thread reads.
    std::vector<std::pair<int64_t, int64_t>> FReadList;
};

// ---------------------------------------------------------------------------------------------
// Boot sector and drive information
// ---------------------------------------------------------------------------------------------

TEST_F(TExFATTest, IsPartitionChecksTheFieldsItNames)
{
    struct TCase
    {
        const char* Name;
        // Changes one detail of an otherwise valid sector, so a refusal can only come from that
        // detail.
        std::function<void(TBytes&)> Change;
        bool Expected;
    };
    // The two FAT rows differ in width: clearing 4 bytes at 80 removes the offset only, clearing 8
    // removes offset and length, and just the second is refused. Shift 30 passes here although
    // ReadBootSector accepts no sectors above 4096 bytes; this check is the coarser of the two.
    const TCase Cases[] = {
        {"intact", [](TBytes&) {}, true},
        {"any file-system name", [](TBytes& A) { std::memcpy(&A[3], "NOTEXFAT", 8); }, true},
        {"jump", [](TBytes& A) { A[1] = 0x3C; }, false},
        {"must-be-zero area", [](TBytes& A) { A[63] = 1; }, false},
        {"signature", [](TBytes& A) { A[511] = 0xAB; }, false},
        {"volume length 0", [](TBytes& A) { PutUInt(A, 72, 0, 8); }, false},
        {"FAT offset 0 with a length", [](TBytes& A) { PutUInt(A, 80, 0, 4); }, true},
        {"FAT offset and length 0", [](TBytes& A) { PutUInt(A, 80, 0, 8); }, false},
        {"sector shift 8", [](TBytes& A) { A[108] = 8; }, false},
        {"sector shift 9", [](TBytes& A) { A[108] = 9; }, true},
        {"sector shift 30", [](TBytes& A) { A[108] = 30; }, true},
        {"cut before the signature", [](TBytes& A) { A.resize(400); }, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Sector = BootSector();
        Case.Change(Sector);
        EXPECT_EQ(exFAT->IsPartition(Sector, 0), Case.Expected);
        // The same sector further into a larger buffer.
        TBytes Block(3 * cSector, 0);
        // The sectors around the copy are zero, so a check that ignored the offset would look at
        // zeros and fail the cases expected to be true.
        std::copy(Sector.begin(), Sector.end(), Block.begin() + cSector);
        // The shortened sector is about the end of the buffer; inside a larger block there would
        // be further bytes after it, and the case would mean something else.
        if (Sector.size() == size_t(cSector)) {
            EXPECT_EQ(exFAT->IsPartition(Block, cSector), Case.Expected);
        }
    }
}

TEST_F(TExFATTest, ReadBootSectorRefusesWhatExFATCannotHoldAndTakesTheBackup)
{
    struct TCase
    {
        const char* Name;
        uint8_t SectorShift;
        uint8_t ClusterShift;
        bool Accepted;
    };
    // Sector shifts end at 12, that is 4096 bytes, and the sum of both shifts at 25: 9 + 16 gives
    // 32 MiB clusters and is accepted, 9 + 17 gives 64 MiB and is refused.
    const TCase Cases[] = {
        {"512-byte sectors", 9, 3, true},   {"4096-byte sectors", 12, 0, true}, {"sector shift 13", 13, 0, false},
        {"sector shift 31", 31, 0, false},  {"32 MiB clusters", 9, 16, true},   {"64 MiB clusters", 9, 17, false},
        {"cluster shift 30", 9, 30, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The main boot sector under test; the backup at sector 12 (512-byte sectors) intact.
        TBytes Image(13 * cSector, 0);
        const TBytes Main = BootSector(Case.SectorShift, Case.ClusterShift);
        std::copy(Main.begin(), Main.end(), Image.begin());
        // Shift 4 makes 16 sectors per cluster, a value that none of the accepted main sectors has
        // (they give 8, 1 and 65536). The result therefore tells which of the two boot sectors was
        // used.
        TBytes Backup = BootSector(9, 4);
        std::copy(Backup.begin(), Backup.end(), Image.begin() + 12 * cSector);
        // The drive is given 512-byte sectors at the start, the size by which backup sector 12
        // lies at byte 6144 of the image.
        const int32_t Number = AddImageDrive(Write("boot.img", Image, 4 << 20), 0, 0, 512);
        ASSERT_GE(Number, 0);
        ASSERT_TRUE(exFAT->GetDriveInfo(Drive(Number)));
        EXPECT_EQ(Drive(Number)->exFATInfo.SectorsPerCluster, Case.Accepted ? (1 << Case.ClusterShift) : 16)
            << "the backup's 16 sectors per cluster mean the main sector was refused";
        // Removed before the next round writes the same file name with other contents.
        Drives->Delete(Number);
    }
    // Both refused: no drive information.
    TBytes Image(13 * cSector, 0);
    const TBytes Bad = BootSector(13, 0);
    std::copy(Bad.begin(), Bad.end(), Image.begin());
    std::copy(Bad.begin(), Bad.end(), Image.begin() + 12 * cSector);
    const int32_t Number = AddImageDrive(Write("bad.img", Image, 4 << 20));
    EXPECT_FALSE(exFAT->GetDriveInfo(Drive(Number)));
    // A refused volume leaves the geometry at 0, the value that stands for unknown.
    EXPECT_EQ(Drive(Number)->exFATInfo.SectorsPerCluster, 0);
}

TEST_F(TExFATTest, DriveInformationFromTheBootSector)
{
    struct TCase
    {
        const char* Name;
        uint8_t Percent;
        uint8_t FATs;
        // Worked out from the percentage in use: 25 percent of 8192 sectors leaves 6144, times 512
        // bytes. The value 0xFF means that the percentage is not known and gives -1, which differs
        // from a full volume's 0.
        int64_t FreeSize;
        // Just a stored count of 2 gives two tables; the stored values 0 and 3 are both taken as
        // one.
        int32_t FATCount;
    };
    // 8192 sectors of 512 bytes.
    const TCase Cases[] = {
        {"percent unknown", 0xFF, 1, -1, 1},
        {"all in use", 100, 2, 0, 2},
        {"none in use", 0, 0, 8192 * 512, 1},
        {"a quarter", 25, 3, 6144 * 512, 1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Image(13 * cSector, 0);
        TBytes Boot = BootSector();
        Boot[112] = Case.Percent;
        Boot[110] = Case.FATs;
        std::copy(Boot.begin(), Boot.end(), Image.begin());
        const int32_t Number = AddImageDrive(Write("info.img", Image, 4 << 20));
        ASSERT_TRUE(exFAT->GetDriveInfo(Drive(Number)));
        const TDriveInfo& Info = *Drive(Number);
        EXPECT_EQ(Info.aFreeSize, Case.FreeSize);
        EXPECT_EQ(Info.exFATInfo.FATCount, Case.FATCount);
        EXPECT_EQ(Info.BytesPerSector, 512);
        EXPECT_EQ(Info.DefaultBytesPerSector, 512);
        EXPECT_EQ(Info.SectorsCount, 8192);
        EXPECT_EQ(Info.exFATInfo.SectorsPerCluster, 8);
        EXPECT_EQ(Info.DefaultSectorsPerCluster, 8);
        EXPECT_EQ(Info.exFATInfo.FATFirstSector, 2048u);
        EXPECT_EQ(Info.exFATInfo.FATSize, 8u);
        EXPECT_EQ(Info.exFATInfo.DataFirstSector, 4096u);
        EXPECT_EQ(Info.exFATInfo.ClusterCount, 512u);
        EXPECT_EQ(Info.exFATInfo.RootDirFirstCluster, 5u);
        // The root is cluster 5, three clusters after the heap's first one, which has number 2.
        EXPECT_EQ(Info.exFATInfo.RootDirFirstSector, 4096u + 3 * 8);
        Drives->Delete(Number);
    }
    // Values the record holds already win.
    TBytes Image(13 * cSector, 0);
    const TBytes Boot = BootSector();
    std::copy(Boot.begin(), Boot.end(), Image.begin());
    // The volume length in the boot sector is 8192, so finding 5000 afterwards shows that a count
    // given by the caller is kept.
    const int32_t Number = AddImageDrive(Write("kept.img", Image, 4 << 20), 0, 5000, 512);
    // These are set before GetDriveInfo runs and differ from what the sector says: 16 instead of 8
    // sectors per cluster, and 77 bytes free instead of a value from the percentage.
    Drive(Number)->exFATInfo.SectorsPerCluster = 16;
    Drive(Number)->VolumeName = "KEPT";
    Drive(Number)->aFreeSize = 77;
    ASSERT_TRUE(exFAT->GetDriveInfo(Drive(Number)));
    EXPECT_EQ(Drive(Number)->SectorsCount, 5000);
    EXPECT_EQ(Drive(Number)->exFATInfo.SectorsPerCluster, 16);
    EXPECT_EQ(Drive(Number)->VolumeName, "KEPT");
    EXPECT_EQ(Drive(Number)->aFreeSize, 77);
}

TEST_F(TExFATTest, VolumeLabelHasAtMostElevenCodeUnits)
{
    struct TCase
    {
        const char* Name;
        uint8_t Type;
        // The label entry has room for 11 UTF-16 units. A larger count is cut to 11, so the bytes
        // after the label field do not get into the name.
        uint8_t Count;
        std::string Expected;
    };
    // Type 0x83 is a label in use and 0x03 one that is not. Neither the unused label nor a bitmap
    // entry in first place may give a name, though the same text stands in both.
    const TCase Cases[] = {
        {"label in use", 0x83, 7, "LABELAB"},
        {"eleven", 0x83, 11, "LABELABCDEF"},
        {"a count of 15 reads eleven", 0x83, 15, "LABELABCDEF"},
        {"deleted label", 0x03, 5, ""},
        {"bitmap first", 0x81, 5, ""},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Image(13 * cSector, 0);
        const TBytes Boot = BootSector();
        std::copy(Boot.begin(), Boot.end(), Image.begin());
        // The root directory's first sector: (5 - 2) x 8 + 4096.
        TBytes Root(cSector, 0);
        Root[0] = Case.Type;
        Root[1] = Case.Count;
        // Fifteen letters fill the entry to its last byte, past the 11 that belong to the label,
        // so reading too many units would show as extra letters.
        const std::string Text = "LABELABCDEFGHIJ";
        for (size_t I = 0; I < Text.size(); ++I)
            PutUInt(Root, 2 + 2 * I, static_cast<uint8_t>(Text[I]), 2);
        Root[32] = 0x81;
        const std::filesystem::path Path = Write("label.img", Image, 4 << 20);
        // Sector 4096 + 24 = 4120 is byte 2,109,440 of the image.
        WriteFileBytes(Path, (4096 + 24) * cSector, Root);
        const int32_t Number = AddImageDrive(Path);
        ASSERT_TRUE(exFAT->GetDriveInfo(Drive(Number)));
        EXPECT_EQ(Drive(Number)->VolumeName, Case.Expected);
        Drives->Delete(Number);
    }
}

// ---------------------------------------------------------------------------------------------
// Entry sets and time stamps
// ---------------------------------------------------------------------------------------------

TEST_F(TExFATTest, TimeStampsDecodeToLocalTime)
{
    // The two dates lie on either side of the clock change: Berlin is one hour ahead of UTC in
    // winter and two in summer, so a fixed zone offset would fail one of them.
    const uint32_t Winter = Stamp(2022, 1, 15, 8, 0, 0); // 1642233600 as UTC
    const uint32_t Summer = Stamp(2023, 7, 1, 12, 34, 56);
    const double WinterSeconds = 1642233600;
    const double SummerSeconds = 1688214896;
    struct TCase
    {
        const char* Name;
        uint32_t Stamp;
        uint8_t Increment;
        uint8_t Offset;
        // The UTC moment the stamp stands for, or (for a stamp without a valid offset) the local
        // wall clock as if it were UTC; -1 for the zero date-time.
        double Seconds;
        // True for stamps whose offset byte lacks the valid bit. Their wall clock is taken over as
        // it stands, with no conversion to the process's zone.
        bool Local;
    };
    // Some rows worked through: 0x84 is the valid bit plus 4 quarter hours, so UTC is 3600 s
    // before the stamp. In 0xFC the lower seven bits are 124, which as a signed value is -4, so
    // UTC is 3600 s after it. 0x80 | 23 is 23 x 900 s, or 5:45 hours. The seconds field counts
    // pairs, so 30 would mean second 60 and the stamp is refused.
    const TCase Cases[] = {
        {"UTC", Winter, 0, 0x80, WinterSeconds, false},
        {"UTC+1 h", Winter, 0, 0x84, WinterSeconds - 3600, false},
        {"UTC-1 h", Winter, 0, 0xFC, WinterSeconds + 3600, false},
        {"UTC+5:45", Summer, 0, 0x80 | 23, SummerSeconds - 23 * 900, false},
        {"10-ms count of 150", Winter, 150, 0x80, WinterSeconds + 1.5, false},
        {"10-ms count of 100 makes an odd second", Winter, 100, 0x80, WinterSeconds + 1, false},
        {"no valid offset: local time already", Summer, 0, 0x04, SummerSeconds, true},
        {"no offset at all", Summer, 0, 0x00, SummerSeconds, true},
        {"zero stamp", 0, 0, 0x80, -1, false},
        {"seconds field 30", (Winter & ~31u) | 30, 0, 0x80, -1, false},
        {"month 13", (Winter & ~(15u << 21)) | (13u << 21), 0, 0x80, -1, false},
        {"30 February", Stamp(2023, 2, 30, 0, 0, 0), 0, 0x80, -1, false},
        {"29 February of a leap year", Stamp(2024, 2, 29, 0, 0, 0), 0, 0x80, 1709164800, false},
        {"hour 24", Stamp(2023, 2, 3, 24, 0, 0), 0, 0x80, -1, false},
    };
    for (const char* Zone : {"UTC", "Europe/Berlin"}) {
        TScopedTimeZone TimeZone(Zone);
        for (const TCase& Case : Cases) {
            SCOPED_TRACE(std::string(Zone) + ": " + Case.Name);
            const TDateTime Got = TAccess::DecodeTimeStamp(Case.Stamp, Case.Increment, Case.Offset);
            // An invalid stamp must give the zero date-time in both zones, not zero shifted by the
            // zone.
            if (Case.Seconds < 0) {
                EXPECT_EQ(Got, 0);
                continue;
            }
            const TDateTime Moment = UnixTimeToDateTime(Case.Seconds);
            const TDateTime Expected = Case.Local ? Moment : ToLocalTime(Moment);
            // The unit is days, so this allows half a millisecond, far less than the 10-ms steps a
            // stamp can express.
            EXPECT_NEAR(Got, Expected, 0.0005 / 86400);
        }
    }
}

TEST_F(TExFATTest, EntrySetsBecomeRecords)
{
    // Shared by the cases below; the checks after parsing expect cluster 9, size 12345 and the
    // archive attribute from each of them.
    TSetOptions Options;
    Options.FirstCluster = 9;
    Options.Size = 12345;
    Options.Modified = Stamp(2021, 5, 6, 7, 8, 10);
    struct TCase
    {
        const char* Name;
        TBytes Entries;
        bool ParentDeleted;
        std::vector<std::string> Names;
    };
    // Changes a copy of the shared options, so one case's setting does not reach the next.
    auto With = [&Options](auto AChange) {
        TSetOptions Result = Options;
        AChange(Result);
        return Result;
    };
    const TBytes Twenty = EntrySet(U16("twenty-characters-ok"), Options);
    // The entries hold 36 units but the stream claims 20. The reader must stop at the claim: 15
    // from the first entry, 5 from the second and none from the third.
    TBytes TwentyWithThird = EntrySet(U16("twenty-characters-okEXTRA-CHARACTERS"), With([](TSetOptions& A) {
                                          A.NameLength = 20;
                                          A.NameEntries = 3;
                                      }));
    // The opposite mismatch is here too: a claimed length of 255 with one name entry gives the 15
    // units that exist, with nothing added to fill the rest. A name of 255 units needs 17 name
    // entries, the most a set uses.
    const TCase Cases[] = {
        {"one character", EntrySet(u"a", Options), false, {"a"}},
        {"20 characters: 15 from the first name entry and 5 from the second", Twenty, false, {"twenty-characters-ok"}},
        {"a third name entry adds nothing", TwentyWithThird, false, {"twenty-characters-ok"}},
        {"255 characters", EntrySet(std::u16string(255, u'n'), Options), false, {std::string(255, 'n')}},
        {"name length 255 with one name entry",
         EntrySet(std::u16string(15, u'q'), With([](TSetOptions& A) { A.NameLength = 255; })),
         false,
         {std::string(15, 'q')}},
        {"non-ASCII", EntrySet(U16("Ünïcödé naïve.dat"), Options), false, {"Ünïcödé naïve.dat"}},
        {"an unpaired surrogate becomes U+FFFD",
         EntrySet(std::u16string(u"a\xD800z"), Options),
         false,
         {"a\xEF\xBF\xBDz"}},
        {"blanks around the name are trimmed", EntrySet(u"  spaced  ", Options), false, {"spaced"}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::vector<TFile> Records = ParseAll(Case.Entries, Case.ParentDeleted);
        // Stops the case here when the count is wrong, because the loop below uses the same index
        // for both lists.
        ASSERT_EQ(Records.size(), Case.Names.size());
        for (size_t I = 0; I < Records.size(); ++I) {
            const TFileInfo& Info = Records[I].FileInfo;
            EXPECT_EQ(Info.strName, Case.Names[I]);
            EXPECT_EQ(Info.FirstCluster, 9);
            EXPECT_EQ(Info.aSize, 12345);
            EXPECT_EQ(Info.aDriveNumber, -1);
            EXPECT_FALSE(Info.blnFolder);
            // EntrySet writes attribute 0x20 for a file.
            EXPECT_TRUE(Info.Atributes.blnArchive);
            EXPECT_TRUE(Info.blnFragmented);
            EXPECT_EQ(Info.FirstSector, -1) << "only a valid data length below the size keeps the entry's place";
        }
    }
}

TEST_F(TExFATTest, EntryKindsFlagsAndMisses)
{
    TSetOptions Options;
    Options.FirstCluster = 40;
    Options.Size = 8;
    // A deleted set, and a set in use inside a deleted folder, are both deleted.
    TSetOptions Deleted = Options;
    Deleted.Deleted = true;
    std::vector<TFile> Records = ParseAll(EntrySet(u"gone", Deleted));
    ASSERT_EQ(Records.size(), 1u);
    EXPECT_TRUE(Records[0].FileInfo.blnDeleted);
    EXPECT_EQ(Records[0].FileInfo.FirstCluster, 40);
    EXPECT_EQ(Records[0].FileInfo.aSize, 8);
    // The second argument says that the parent folder is deleted; the entries themselves are
    // marked as in use.
    Records = ParseAll(EntrySet(u"inside", Options), true);
    ASSERT_EQ(Records.size(), 1u);
    EXPECT_TRUE(Records[0].FileInfo.blnDeleted);

    // Attribute bit 4 makes a folder; bits 3 and 6 to 15 change nothing.
    TBytes Folder = EntrySet(u"dir", Options);
    // 0xFFC8 sets bits 3 and 6 to 15, 0x10 makes the folder, and 0x07 adds read-only, hidden and
    // system. Bit 5, the archive attribute, stays clear, so blnArchive must come out false.
    PutUInt(Folder, 4, 0xFFC8 | 0x10 | 0x07, 2);
    Folder[33] = 0x03;
    Records = ParseAll(Folder);
    ASSERT_EQ(Records.size(), 1u);
    EXPECT_TRUE(Records[0].FileInfo.blnFolder);
    EXPECT_TRUE(Records[0].FileInfo.Atributes.blnReadOnly);
    EXPECT_TRUE(Records[0].FileInfo.Atributes.blnHidden);
    EXPECT_TRUE(Records[0].FileInfo.Atributes.blnSystem);
    EXPECT_FALSE(Records[0].FileInfo.Atributes.blnArchive);
    EXPECT_FALSE(Records[0].FileInfo.blnFragmented) << "no FAT chain";

    // A stream with name length 0 leaves cluster, size and chain flag as cleared.
    TBytes NoName = EntrySet(u"x", Options);
    // Name length 0 makes the reader ignore the stream, although its cluster 40 and size 8 are
    // still in the bytes.
    NoName[35] = 0;
    // Parses by hand instead of through ParseAll, because the names are looked at while the record
    // is still in the hand.
    TAccess::TRecordsInHand Hand;
    bool Empty = false;
    for (int64_t Offset = 0; Offset < 96; Offset += 32)
        EXPECT_TRUE(TAccess::Parse(NoName, Offset, false, Hand, Empty));
    ASSERT_EQ(Hand.Files.size(), 1u);
    EXPECT_EQ(Hand.Files[0].FileInfo.FirstCluster, 0);
    EXPECT_EQ(Hand.Files[0].FileInfo.aSize, 0);
    EXPECT_FALSE(Hand.Files[0].FileInfo.blnFragmented);
    EXPECT_TRUE(Hand.Names[0].empty());

    struct TCase
    {
        const char* Name;
        TBytes Entry;
        // Parse's answer: whether the entry is of a kind the parser handles. Stream and name
        // entries count as handled even when there is no record to add to, while the allocation
        // bitmap does not.
        bool Result;
        // Reported just for an entry whose 32 bytes are all zero. A zero type byte with something
        // behind it is not empty.
        bool Empty;
    };
    TBytes Zero(32, 0);
    TBytes TypeZero(32, 0);
    TypeZero[5] = 1;
    TBytes NoSecondaries = EntrySet(u"x", Options);
    // Keeps the file entry alone, and the next line sets its count of further entries to 0. Such
    // an entry is recognised but opens no record.
    NoSecondaries.resize(32);
    NoSecondaries[1] = 0;
    const TBytes Set = EntrySet(u"x", Options);
    const TBytes StreamAlone(Set.begin() + 32, Set.begin() + 64);
    const TBytes NameAlone(Set.begin() + 64, Set.begin() + 96);
    TBytes Bitmap(32, 0);
    Bitmap[0] = 0x81;
    const TCase Cases[] = {
        {"all zero", Zero, false, true},
        {"type 0 with other bytes set", TypeZero, false, false},
        {"file entry without secondaries", NoSecondaries, true, false},
        {"stream extension with no record in hand", StreamAlone, true, false},
        {"file name with no record in hand", NameAlone, true, false},
        {"allocation bitmap", Bitmap, false, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TAccess::TRecordsInHand None;
        // Starts with the opposite of the expected value, so the check below fails if Parse does
        // not set the flag.
        bool IsEmpty = !Case.Empty;
        EXPECT_EQ(TAccess::Parse(Case.Entry, 0, false, None, IsEmpty), Case.Result);
        EXPECT_EQ(IsEmpty, Case.Empty);
        EXPECT_TRUE(None.Files.empty());
    }
}

TEST_F(TExFATTest, DirectoryStarts)
{
    // Builds 32-byte entries in which only the type byte is set, which is enough because these
    // cases differ in their types alone.
    const auto Types = [](std::initializer_list<uint8_t> ATypes) {
        TBytes Result(32 * ATypes.size(), 0);
        size_t I = 0;
        for (const uint8_t Type : ATypes)
            Result[32 * I++] = Type;
        return Result;
    };
    struct TCase
    {
        const char* Name;
        TBytes Buffer;
        bool Root;
        bool Expected;
    };
    // A root starts with a label, used or not, then the bitmap and the up-case table in either
    // order. Another folder starts with file, stream and name, all in use or all deleted. Three
    // entries are needed for a verdict, so 64 bytes are too few.
    const TCase Cases[] = {
        {"label, bitmap, up-case", Types({0x83, 0x81, 0x82}), true, true},
        {"label, up-case, bitmap", Types({0x83, 0x82, 0x81}), true, true},
        {"deleted label first", Types({0x03, 0x81, 0x82}), true, true},
        {"bitmap first", Types({0x81, 0x82, 0x83}), true, false},
        {"a file set where the root starts", Types({0x85, 0xC0, 0xC1}), true, false},
        {"file, stream, name", Types({0x85, 0xC0, 0xC1}), false, true},
        {"a deleted set", Types({0x05, 0x40, 0x41}), false, true},
        {"file without its name", Types({0x85, 0xC0, 0x85}), false, false},
        {"shorter than three entries", Types({0x85, 0xC0}), false, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(TAccess::IsDirectoryStart(Case.Buffer, 0, Case.Root), Case.Expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Chains, walks and data on mkfs.exfat volumes written by the tests
// ---------------------------------------------------------------------------------------------

// A volume made by mkfs.exfat whose root directory, allocation table and clusters the test writes.
class TCraftedVolume
{
public:
    bool Make(const std::filesystem::path& APath, const std::string& ACluster, const std::string& ASize = "8M")
    {
        Path = APath;
        // Removes an old image first, then lets truncate make a file of zeros. Clusters that
        // neither mkfs.exfat nor the test writes therefore read as zeros.
        if (RunCommand("rm -f " + Quote(APath) + " && truncate -s " + ASize + " " + Quote(APath) +
                       " && mkfs.exfat -c " + ACluster + " " + Quote(APath) + " >/dev/null 2>&1") != 0)
            return false;
        const TBytes Boot = ReadFileBytes(APath, 0, cSector);
        // The boot sector counts in sectors; FAT and Heap hold byte offsets into the image, ready
        // for ReadFileBytes and WriteFileBytes.
        FAT = static_cast<int64_t>(GetUIntFromBytes(Boot, 80, 4)) * cSector;
        Heap = static_cast<int64_t>(GetUIntFromBytes(Boot, 88, 4)) * cSector;
        Root = static_cast<uint32_t>(GetUIntFromBytes(Boot, 96, 4));
        SectorsPerCluster = int64_t(1) << Boot[109];
        ClusterBytes = SectorsPerCluster * cSector;
        ClusterCount = static_cast<uint32_t>(GetUIntFromBytes(Boot, 92, 4));
        return true;
    }
    // Cluster 2 is the first of the heap. With 4 KiB clusters, cluster 5 starts 12,288 bytes after
    // Heap.
    int64_t ClusterOffset(uint32_t ACluster) const { return Heap + (int64_t(ACluster) - 2) * ClusterBytes; }
    // Writes one 4-byte table entry. 0xFFFFFFFF ends a chain and 0 marks the cluster as free. The
    // allocation bitmap is left as mkfs.exfat wrote it, so the tests' files do not appear there.
    void SetFAT(uint32_t ACluster, uint32_t AValue) const
    {
        TBytes Entry(4, 0);
        PutUInt(Entry, 0, AValue, 4);
        WriteFileBytes(Path, FAT + 4 * int64_t(ACluster), Entry);
    }
    // Moves the root directory to another cluster (the boot sectors name it there), so that the
    // test may use the first clusters of the heap.
    void MoveRoot(uint32_t ACluster)
    {
        // The copy must come first, while Root still names the old cluster. It takes one cluster,
        // so the root must not have grown beyond that.
        WriteFileBytes(Path, ClusterOffset(ACluster), Bytes(Root, ClusterBytes));
        SetFAT(ACluster, 0xFFFFFFFF);
        SetFAT(Root, 0);
        TBytes Field(4, 0);
        PutUInt(Field, 0, ACluster, 4);
        WriteFileBytes(Path, 96, Field);
        // The backup boot sector names the new place as well, so both copies agree on the root.
        WriteFileBytes(Path, 12 * cSector + 96, Field);
        Root = ACluster;
    }
    // Entries after the root's label, bitmap and up-case entries.
    void AddRootEntries(const TBytes& AEntries)
    {
        // Appends after what is already there. The entries have to fit into the root's one
        // cluster: at 4 KiB that leaves room for 125 entries of 32 bytes after the first three.
        WriteFileBytes(Path, ClusterOffset(Root) + FRootUsed, AEntries);
        FRootUsed += static_cast<int64_t>(AEntries.size());
    }
    // Fills clusters with a pattern that names each sector; answers the bytes written.
    TBytes FillClusters(uint32_t AFirst, uint32_t ACount) const
    {
        TBytes Data(static_cast<size_t>(ACount * ClusterBytes));
        // The factor 7 per sector makes a read that is off by one sector visible, which the plain
        // byte count would not, as it repeats every 256 bytes. Cluster 5 begins with byte 143, and
        // the next sector with 150.
        for (size_t I = 0; I < Data.size(); ++I)
            Data[I] = static_cast<uint8_t>((AFirst * 131 + I / cSector * 7 + I) & 0xFF);
        WriteFileBytes(Path, ClusterOffset(AFirst), Data);
        return Data;
    }
    // May run on into the clusters that follow: Bytes(60, 2 * Cluster) gives clusters 60 and 61.
    TBytes Bytes(uint32_t ACluster, int64_t ACount) const
    {
        return ReadFileBytes(Path, ClusterOffset(ACluster), ACount);
    }

    std::filesystem::path Path;
    int64_t FAT = 0;
    int64_t Heap = 0;
    uint32_t Root = 0;
    int64_t SectorsPerCluster = 0;
    int64_t ClusterBytes = 0;
    uint32_t ClusterCount = 0;

private:
    // Bytes of the root already taken: three entries of 32 bytes.
    int64_t FRootUsed = 96;
};

class TExFATVolumeTest : public TExFATTest
{
protected:
    void SetUp() override
    {
        TExFATTest::SetUp();
        // On a build server a missing tool counts as a failure, so these tests cannot drop out
        // unnoticed; elsewhere they are skipped.
        if (FindTool("mkfs.exfat").empty()) {
            if (IsCI())
                FAIL() << "missing tool: mkfs.exfat";
            GTEST_SKIP() << "missing tool: mkfs.exfat";
        }
    }
    // Makes the volume, lets the test write it, then adds it as a drive and reads its boot sector.
    int32_t Open(TCraftedVolume& AVolume)
    {
        const int32_t Number = AddImageDrive(AVolume.Path);
        // Set by hand because this path goes straight to the exFAT reader; the fixture tests let
        // Drives->GetInfo find the file system instead.
        Drive(Number)->FileSystem = fsExFAT;
        EXPECT_TRUE(exFAT->GetDriveInfo(Drive(Number)));
        return Number;
    }
    TFile Record(const std::string& AName, int32_t ADrive)
    {
        // Gives the first record of that name on the drive, as a copy that the test may change.
        // Names must be unique within a volume for this to find the right one.
        for (const TFile& File : Files->List) {
            if (File.FileInfo.aDriveNumber == ADrive && File.FileInfo.strName == AName)
                return File;
        }
        ADD_FAILURE() << "no record " << AName;
        return {};
    }
    std::vector<std::string> Names(int32_t ADrive)
    {
        std::vector<std::string> Result;
        for (const TFile& File : FoundFiles(ADrive))
            Result.push_back(File.FileInfo.strName);
        // Sorted so that the expected lists do not depend on the order of the walk.
        std::sort(Result.begin(), Result.end());
        return Result;
    }
};

TEST_F(TExFATVolumeTest, ElevenUnknownEntriesEndADirectoryTenDoNot)
{
    for (const int Misses : {10, 11}) {
        SCOPED_TRACE(Misses);
        // A file of its own per case: the sector layer keeps its files open.
        TCraftedVolume Volume;
        // The image name carries the count, so the two rounds do not share a file.
        ASSERT_TRUE(Volume.Make(FFolder.Path() / ("misses" + std::to_string(Misses) + ".img"), "4K"));
        TSetOptions Options;
        Options.FirstCluster = 20;
        Options.Size = 10;
        Volume.AddRootEntries(EntrySet(u"before", Options));
        // Vendor entries (0xE0): unknown to the reader.
        TBytes Unknown(static_cast<size_t>(32 * Misses), 0);
        // A type byte of 0xE0 with nothing else set is enough to count as unknown, and it is not
        // mistaken for the empty entry that marks a directory's end.
        for (int I = 0; I < Misses; ++I)
            Unknown[static_cast<size_t>(32 * I)] = 0xE0;
        Volume.AddRootEntries(Unknown);
        Volume.AddRootEntries(EntrySet(u"after", Options));
        const int32_t Number = Open(Volume);
        exFAT->AnalyseSystem(Number);
        EXPECT_EQ(Names(Number),
                  Misses == 10 ? (std::vector<std::string>{"after", "before"}) : (std::vector<std::string>{"before"}));
        // Ending at the eleventh unknown entry is a normal end of the directory, so the analysis
        // counts as complete in both rounds.
        EXPECT_EQ(Drive(Number)->Analysed, aiFull);
    }
}

TEST_F(TExFATVolumeTest, ChainsFragmentsAndData)
{
    TCraftedVolume Volume;
    ASSERT_TRUE(Volume.Make(FFolder.Path() / "chains.img", "4K"));
    const int64_t Cluster = Volume.ClusterBytes;
    // chained.bin: clusters 5 to 7, then 20 and 21 (the root moves out of cluster 5).
    Volume.MoveRoot(200);
    // The chain has two runs, 5 to 7 and 20 to 21, so a reader that ignored the table would return
    // clusters 8 and 9 after the third.
    const TBytes A = Volume.FillClusters(5, 3);
    const TBytes B = Volume.FillClusters(20, 2);
    Volume.SetFAT(5, 6);
    Volume.SetFAT(6, 7);
    Volume.SetFAT(7, 20);
    Volume.SetFAT(20, 21);
    Volume.SetFAT(21, 0xFFFFFFFF);
    TSetOptions Chained;
    Chained.FirstCluster = 5;
    // 5 x 4096 - 100 = 20,380 bytes: five clusters are needed, and the last 100 bytes of the fifth
    // must not be returned.
    Chained.Size = static_cast<uint64_t>(5 * Cluster - 100);
    Volume.AddRootEntries(EntrySet(u"chained.bin", Chained));
    // selfloop.bin: a chain entry that points to its own cluster.
    const TBytes Self = Volume.FillClusters(50, 3);
    Volume.SetFAT(50, 50);
    TSetOptions Loop = Chained;
    Loop.FirstCluster = 50;
    Loop.Size = static_cast<uint64_t>(3 * Cluster);
    Volume.AddRootEntries(EntrySet(u"selfloop.bin", Loop));
    // twoloop.bin: 60 -> 61 -> 60, with a size of a thousand clusters.
    Volume.FillClusters(60, 2);
    Volume.SetFAT(60, 61);
    Volume.SetFAT(61, 60);
    TSetOptions TwoLoop = Chained;
    TwoLoop.FirstCluster = 60;
    // The size claims far more than the two clusters hold, so the chain itself has to end the
    // reading.
    TwoLoop.Size = static_cast<uint64_t>(1000 * Cluster);
    Volume.AddRootEntries(EntrySet(u"twoloop.bin", TwoLoop));
    // freed.bin: a deleted chained file whose entries were freed reads as consecutive clusters.
    const TBytes Freed = Volume.FillClusters(70, 3);
    // There is no SetFAT for clusters 70 to 72: their zero entries are the state in which a
    // deletion leaves the table.
    TSetOptions FreedOptions = Chained;
    FreedOptions.FirstCluster = 70;
    FreedOptions.Size = static_cast<uint64_t>(3 * Cluster);
    FreedOptions.Deleted = true;
    Volume.AddRootEntries(EntrySet(u"freed.bin", FreedOptions));
    // contiguous.bin: 10 clusters without a chain, and a file running past the heap's end.
    const TBytes Whole = Volume.FillClusters(80, 10);
    TSetOptions Contiguous;
    Contiguous.Contiguous = true;
    Contiguous.FirstCluster = 80;
    Contiguous.Size = static_cast<uint64_t>(10 * Cluster);
    Volume.AddRootEntries(EntrySet(u"contiguous.bin", Contiguous));
    TSetOptions PastEnd = Contiguous;
    // Valid cluster numbers run from 2 to ClusterCount + 1, so two clusters remain from here and
    // three of the five asked for lie outside the heap.
    PastEnd.FirstCluster = Volume.ClusterCount; // the next to last cluster of the heap
    PastEnd.Size = static_cast<uint64_t>(5 * Cluster);
    Volume.AddRootEntries(EntrySet(u"pastend.bin", PastEnd));
    // A valid data length below the size: zeros after it, but no further than the heap goes.
    TSetOptions ZeroTail = PastEnd;
    // Only the first 100 bytes count as written. What follows up to the end of the heap reads as
    // zeros, and past the heap there is nothing to read.
    ZeroTail.ValidLength = 100;
    ZeroTail.Size = static_cast<uint64_t>(1000 * Cluster);
    Volume.AddRootEntries(EntrySet(u"zerotail.bin", ZeroTail));
    TSetOptions OneByte = Contiguous;
    OneByte.Size = 1;
    Volume.AddRootEntries(EntrySet(u"onebyte.bin", OneByte));
    TSetOptions Empty = Contiguous;
    Empty.FirstCluster = 0;
    Empty.Size = 0;
    Volume.AddRootEntries(EntrySet(u"empty.bin", Empty));

    const int32_t Number = Open(Volume);
    exFAT->AnalyseSystem(Number);
    const int64_t Spc = Volume.SectorsPerCluster;
    const int64_t Heap = Volume.Heap / cSector;
    TBytes Data;
    TFileFragments Fragments;
    // Starts as true, so finding false afterwards shows that the call sets it.
    bool Resident = true;

    TFile File = Record("chained.bin", Number);
    General->GetFileData(Data, File, 0, File.FileInfo.aSize, -1);
    TBytes Expected = A;
    Expected.insert(Expected.end(), B.begin(), B.end());
    // Cuts the last 100 bytes of cluster 21, which lie behind the end of the file.
    Expected.resize(static_cast<size_t>(File.FileInfo.aSize));
    EXPECT_EQ(Data, Expected);
    General->GetFileFragments(File, Fragments, Resident, -1);
    EXPECT_FALSE(Resident);
    ASSERT_EQ(Fragments.size(), 2u);
    // Cluster 5 is the fourth of the heap, three clusters after its start; cluster 20 below is 18
    // after it.
    EXPECT_EQ(Fragments[0].FirstSectorInDrive, Heap + 3 * Spc);
    EXPECT_EQ(Fragments[0].FirstSectorInFile, 0);
    EXPECT_EQ(Fragments[0].SectorCount, 3 * Spc);
    EXPECT_EQ(Fragments[1].FirstSectorInDrive, Heap + 18 * Spc);
    EXPECT_EQ(Fragments[1].FirstSectorInFile, 3 * Spc);
    // The 100 missing bytes are less than one sector, and 100 / 512 is 0 in whole numbers, so all
    // 16 sectors of the second run are still needed.
    EXPECT_EQ(Fragments[1].SectorCount, 2 * Spc - 100 / cSector) << "the last fragment ends at the last sector";
    // Rounds the 20,380 bytes up to whole clusters, 20,480 bytes.
    EXPECT_EQ(Files->GetSizeOnDisk(File), 5 * Cluster);

    // A start in the middle of the third cluster, and a size smaller than what is left.
    General->GetFileData(Data, File, 2 * Cluster + 1000, 5000, -1);
    // The read covers bytes 9,192 to 14,191. Cluster 7 ends at 12,288, so it crosses from the
    // first run into the second.
    EXPECT_EQ(Data, TBytes(Expected.begin() + 2 * Cluster + 1000, Expected.begin() + 2 * Cluster + 6000));
    // Sequential pieces across the run break.
    TBytes Pieces;
    // The steps of 3000 bytes match neither sectors nor clusters. The last one starts at 18,000,
    // asks for 3000 and must get the 2,380 that are left.
    for (int64_t Offset = 0; Offset < File.FileInfo.aSize; Offset += 3000) {
        General->GetFileData(Data, File, Offset, 3000, -1);
        Pieces.insert(Pieces.end(), Data.begin(), Data.end());
    }
    EXPECT_EQ(Pieces, Expected);

    // A self-pointing chain ends after its first cluster: the read is short, not padded.
    File = Record("selfloop.bin", Number);
    // The table entry names cluster 50 again, so 4096 bytes come back although the size says three
    // clusters.
    General->GetFileData(Data, File, 0, File.FileInfo.aSize, -1);
    EXPECT_EQ(Data, TBytes(Self.begin(), Self.begin() + Cluster));
    General->GetFileFragments(File, Fragments, Resident, -1);
    ASSERT_EQ(Fragments.size(), 1u);
    EXPECT_EQ(Fragments[0].SectorCount, Spc);

    // A loop of two clusters: the two clusters once, whatever the size says.
    File = Record("twoloop.bin", Number);
    // From here the reads are counted; the limit below covers all the calls on this file together.
    CountReads();
    General->GetFileData(Data, File, 0, File.FileInfo.aSize, -1);
    EXPECT_EQ(Data, Volume.Bytes(60, 2 * Cluster));
    // Starts 10 bytes into the second cluster and asks for two clusters, but the loop gives no
    // third one, so 4,086 bytes are returned.
    General->GetFileData(Data, File, Cluster + 10, 2 * Cluster, -1);
    const TBytes Second = Volume.Bytes(61, Cluster);
    EXPECT_EQ(Data.size(), Second.size() - 10);
    EXPECT_EQ(Data, TBytes(Second.begin() + 10, Second.end()));
    General->GetFileData(Data, File, 900 * Cluster, Cluster, -1);
    EXPECT_TRUE(Data.empty()) << "no cluster is known that far into a looping chain";
    General->GetFileFragments(File, Fragments, Resident, -1);
    ASSERT_EQ(Fragments.size(), 1u);
    EXPECT_EQ(Fragments[0].SectorCount, 2 * Spc);
    // Following the loop for the thousand clusters of the size, or reading them again and again,
    // would take many more reads.
    EXPECT_LT(FReads.load(), 20);

    File = Record("freed.bin", Number);
    EXPECT_TRUE(File.FileInfo.blnDeleted);
    General->GetFileData(Data, File, 0, File.FileInfo.aSize, -1);
    EXPECT_EQ(Data, Freed);

    File = Record("contiguous.bin", Number);
    General->GetFileData(Data, File, 0, File.FileInfo.aSize, -1);
    EXPECT_EQ(Data, Whole);
    General->GetFileFragments(File, Fragments, Resident, -1);
    ASSERT_EQ(Fragments.size(), 1u);
    EXPECT_EQ(Fragments[0].SectorCount, 10 * Spc);

    // The heap ends after cluster ClusterCount + 1: the rest is not read.
    File = Record("pastend.bin", Number);
    General->GetFileData(Data, File, 0, File.FileInfo.aSize, -1);
    EXPECT_EQ(Data.size(), size_t(2 * Cluster));

    File = Record("zerotail.bin", Number);
    // The record keeps the place of its stream extension because the valid data length is below
    // the size; EntrySetsBecomeRecords shows -1 for the usual case.
    EXPECT_GE(File.FileInfo.FirstSector, 0) << "the stream extension's place is kept";
    General->GetFileData(Data, File, 0, File.FileInfo.aSize, -1);
    // The expected data are the first 100 bytes of the cluster as they are on the volume, then
    // zeros up to two clusters in all.
    TBytes Tail = Volume.Bytes(Volume.ClusterCount, 100);
    Tail.resize(static_cast<size_t>(2 * Cluster), 0);
    EXPECT_EQ(Data, Tail) << "two clusters are left in the heap";
    General->GetFileData(Data, File, 3 * Cluster, Cluster, -1);
    EXPECT_TRUE(Data.empty());

    File = Record("onebyte.bin", Number);
    // Asks for 100 bytes of a file of one byte; the size limits the answer, not the cluster.
    General->GetFileData(Data, File, 0, 100, -1);
    EXPECT_EQ(Data, TBytes(Whole.begin(), Whole.begin() + 1));
    General->GetFileFragments(File, Fragments, Resident, -1);
    ASSERT_EQ(Fragments.size(), 1u);
    EXPECT_EQ(Fragments[0].SectorCount, 1);
    EXPECT_EQ(Files->GetSizeOnDisk(File), Cluster);

    File = Record("empty.bin", Number);
    CountReads();
    // The counter still holds the reads of the two-cluster loop, so the check below compares with
    // this value and not with 0.
    const int64_t Before = FReads.load();
    General->GetFileData(Data, File, 0, 100, -1);
    EXPECT_TRUE(Data.empty());
    General->GetFileFragments(File, Fragments, Resident, -1);
    EXPECT_TRUE(Fragments.empty()) << "cluster 0 has no sectors";
    EXPECT_EQ(Files->GetSizeOnDisk(File), 0);
    EXPECT_EQ(FReads.load(), Before);

    // A record of no valid drive keeps its size on disk.
    File.FileInfo.aDriveNumber = 99;
    // With no drive there is no cluster size to round up to, so the answer is the size itself.
    File.FileInfo.aSize = 1234;
    EXPECT_EQ(Files->GetSizeOnDisk(File), 1234);
}

TEST_F(TExFATVolumeTest, LargeClustersAreReadInPiecesOf256SectorsAndRunsTogether)
{
    // 256 KiB clusters: 512 sectors each.
    TCraftedVolume Volume;
    ASSERT_TRUE(Volume.Make(FFolder.Path() / "large.img", "256K", "64M"));
    ASSERT_EQ(Volume.SectorsPerCluster, 512);
    const TBytes Data = Volume.FillClusters(10, 2);
    TSetOptions Options;
    Options.Contiguous = true;
    Options.FirstCluster = 10;
    Options.Size = static_cast<uint64_t>(2 * Volume.ClusterBytes);
    Volume.AddRootEntries(EntrySet(u"big.bin", Options));
    const int32_t Number = Open(Volume);
    exFAT->AnalyseSystem(Number);
    TFile File = Record("big.bin", Number);
    CountReads();
    TBytes Got;
    // Reads the first of the two clusters. The file has no chain, so each read counted below is a
    // data read.
    General->GetFileData(Got, File, 0, Volume.ClusterBytes, -1);
    EXPECT_EQ(Got, TBytes(Data.begin(), Data.begin() + Volume.ClusterBytes));
    // 512 sectors exceed the limit of 256 per read, so two reads are needed, and the second starts
    // where the first ended.
    ASSERT_EQ(FReadList.size(), 2u) << "one cluster in two reads of 256 sectors";
    EXPECT_EQ(FReadList[0].second, 256 * cSector);
    EXPECT_EQ(FReadList[1].first, FReadList[0].first + 256 * cSector);

    // 4 KiB clusters: a contiguous file of 20 clusters (160 sectors) is one read.
    TCraftedVolume Small;
    ASSERT_TRUE(Small.Make(FFolder.Path() / "small.img", "4K"));
    const TBytes SmallData = Small.FillClusters(30, 20);
    // The options still say contiguous, so no table read is added to the count.
    Options.FirstCluster = 30;
    Options.Size = static_cast<uint64_t>(20 * Small.ClusterBytes);
    Small.AddRootEntries(EntrySet(u"run.bin", Options));
    const int32_t SmallNumber = Open(Small);
    exFAT->AnalyseSystem(SmallNumber);
    File = Record("run.bin", SmallNumber);
    // The hook from the first half is still in place; clearing the list removes what opening and
    // analysing the second volume added.
    FReadList.clear();
    General->GetFileData(Got, File, 0, File.FileInfo.aSize, -1);
    EXPECT_EQ(Got, SmallData);
    EXPECT_EQ(FReadList.size(), 1u);
}

TEST_F(TExFATVolumeTest, IncDataSectorShiftsEveryDataRead)
{
    TCraftedVolume Volume;
    ASSERT_TRUE(Volume.Make(FFolder.Path() / "shift.img", "4K"));
    // Fills clusters 30 to 33 in one go, though the chain leaves out 32. Its first sector is still
    // wanted, because the shifted read of cluster 31 ends there.
    Volume.FillClusters(30, 4);
    Volume.SetFAT(30, 31);
    Volume.SetFAT(31, 33);
    Volume.SetFAT(33, 0xFFFFFFFF);
    TSetOptions Options;
    Options.FirstCluster = 30;
    Options.Size = static_cast<uint64_t>(3 * Volume.ClusterBytes);
    Volume.AddRootEntries(EntrySet(u"shift.bin", Options));
    const int32_t Number = Open(Volume);
    exFAT->AnalyseSystem(Number);
    TFile File = Record("shift.bin", Number);
    TBytes Got;
    // The last argument moves the data area by one sector while the table is read from its usual
    // place, so the chain stays 30, 31, 33.
    exFAT->GetFileData(Drive(Number), Got, File, 0, File.FileInfo.aSize, 1);
    // Clusters 30 and 31 form one run, so the shifted data are two clusters in a row starting one
    // sector later.
    TBytes Expected = ReadFileBytes(Volume.Path, Volume.ClusterOffset(30) + cSector, 2 * Volume.ClusterBytes);
    const TBytes Third = ReadFileBytes(Volume.Path, Volume.ClusterOffset(33) + cSector, Volume.ClusterBytes);
    Expected.insert(Expected.end(), Third.begin(), Third.end());
    EXPECT_EQ(Got, Expected);
    // The unshifted read of the same file is not confused with it.
    exFAT->GetFileData(Drive(Number), Got, File, 0, Volume.ClusterBytes, 0);
    // Must give the plain contents of cluster 30, so what the reader remembers of a file has to
    // tell the shifts apart.
    EXPECT_EQ(Got, Volume.Bytes(30, Volume.ClusterBytes));
}

TEST_F(TExFATVolumeTest, TableWindowsAreKeptPerThreadAndPerDrive)
{
    TCraftedVolume First;
    TCraftedVolume Second;
    ASSERT_TRUE(First.Make(FFolder.Path() / "one.img", "4K"));
    ASSERT_TRUE(Second.Make(FFolder.Path() / "two.img", "4K"));
    for (TCraftedVolume* Volume : {&First, &Second}) {
        Volume->FillClusters(30, 3);
        // The chain 30, 32, 31 has no two clusters that follow each other upward, so each cluster
        // costs a data read of its own.
        Volume->SetFAT(30, 32);
        Volume->SetFAT(32, 31);
        Volume->SetFAT(31, 0xFFFFFFFF);
        TSetOptions Options;
        Options.FirstCluster = 30;
        Options.Size = static_cast<uint64_t>(3 * Volume->ClusterBytes);
        Volume->AddRootEntries(EntrySet(u"f.bin", Options));
    }
    const int32_t One = Open(First);
    const int32_t Two = Open(Second);
    exFAT->AnalyseSystem(One);
    exFAT->AnalyseSystem(Two);
    TFile FileOne = Record("f.bin", One);
    TFile FileTwo = Record("f.bin", Two);
    TBytes Got;
    // Warm both drives' windows, then alternate: only data reads follow, no table reads.
    General->GetFileData(Got, FileOne, 0, FileOne.FileInfo.aSize, -1);
    General->GetFileData(Got, FileTwo, 0, FileTwo.FileInfo.aSize, -1);
    // Counting starts after both files have been read once, when the table windows should already
    // be loaded.
    CountReads();
    // Counts the reads that start between the table's first byte and the heap. The bounds of the
    // first volume serve for both, since both were made with the same command and size.
    const auto TableReads = [this, &First] {
        std::lock_guard Lock(FReadLock);
        return std::count_if(FReadList.begin(), FReadList.end(), [&First](const auto& ARead) {
            return ARead.first >= First.FAT && ARead.first < First.Heap;
        });
    };
    for (int Round = 0; Round < 4; ++Round) {
        TFile Fresh = Round % 2 == 0 ? FileOne : FileTwo;
        // A record of another file with the same chain: no cursor to lean on.
        Fresh.FileInfo.aSize -= 1;
        // Four rounds of three separate clusters make 12 data reads; a further read would mean
        // that a window was dropped when the drives alternated.
        General->GetFileData(Got, Fresh, 0, Fresh.FileInfo.aSize, -1);
        EXPECT_EQ(Got.size(), size_t(Fresh.FileInfo.aSize));
    }
    EXPECT_EQ(TableReads(), 0) << "the windows of both drives stay";
    EXPECT_EQ(FReads.load(), 4 * 3) << "three clusters, none next to the other, per read";

    // A read on another thread has windows of its own: the main thread's stay in place.
    std::thread Worker([&] {
        // A thread of its own has to hold the engine's read lock while it uses the engine.
        TEngineReadLock Lock;
        TFile Copy = FileOne;
        // A size that no earlier read used, so the worker cannot continue an earlier position and
        // has to consult the table.
        Copy.FileInfo.aSize -= 2;
        General->GetFileData(Got, Copy, 0, Copy.FileInfo.aSize, -1);
    });
    Worker.join();
    // One table read in total, made by the worker. It shows that the windows belong to the thread
    // and are not shared.
    EXPECT_EQ(TableReads(), 1) << "the worker loaded its own window";
    FileOne.FileInfo.aSize -= 3;
    General->GetFileData(Got, FileOne, 0, FileOne.FileInfo.aSize, -1);
    // Still one: the worker's window did not push out the main thread's, though this size is again
    // new and the chain had to be looked up.
    EXPECT_EQ(TableReads(), 1);
}

TEST_F(TExFATVolumeTest, AFailedTableReadEndsTheChainAndIsNotKept)
{
    TCraftedVolume Volume;
    ASSERT_TRUE(Volume.Make(FFolder.Path() / "failing.img", "4K"));
    const TBytes Data = Volume.FillClusters(30, 3);
    Volume.SetFAT(30, 31);
    Volume.SetFAT(31, 32);
    Volume.SetFAT(32, 0xFFFFFFFF);
    TSetOptions Options;
    Options.FirstCluster = 30;
    Options.Size = static_cast<uint64_t>(3 * Volume.ClusterBytes);
    Volume.AddRootEntries(EntrySet(u"f.bin", Options));
    const int32_t Number = Open(Volume);
    exFAT->AnalyseSystem(Number);
    TFile File = Record("f.bin", Number);
    // A record of its own, so that no window of the analysis serves the reads.
    const int32_t Other = Open(Volume);
    // The table's first sector (entries 0 to 127) cannot be read.
    std::atomic<bool> Failing{true};
    // The entries for clusters 30 to 32 are bytes 120 to 131 of the table, so each of them lies in
    // the sector that fails.
    const int64_t Bad = Volume.FAT;
    // An answer of false makes the read fail. Reads that do not cover the bad byte go on as usual,
    // so the file's data stay readable.
    General->SetDeviceHooks({nullptr, [&](const std::string&, int64_t AOffset, int64_t ALength) {
                                 return !(Failing && AOffset <= Bad && AOffset + ALength > Bad);
                             }});
    TBytes Got;
    // The first cluster comes from the file's own record and needs no table, so exactly that
    // cluster is expected.
    exFAT->GetFileData(Drive(Other), Got, File, 0, File.FileInfo.aSize, 0);
    EXPECT_EQ(Got, TBytes(Data.begin(), Data.begin() + Volume.ClusterBytes))
        << "zeros where the table was unreadable must not read as \"the chain goes on\"";
    Failing = false;
    // Another size makes this a new lookup. It succeeds only if the failed window was thrown away
    // and the table is read again.
    File.FileInfo.aSize -= 1;
    exFAT->GetFileData(Drive(Other), Got, File, 0, File.FileInfo.aSize, 0);
    EXPECT_EQ(Got, TBytes(Data.begin(), Data.end() - 1)) << "the failed window was not kept";
}

TEST_F(TExFATVolumeTest, UnreadableDataIsZerosReportedByTheSectorLayer)
{
    TCraftedVolume Volume;
    ASSERT_TRUE(Volume.Make(FFolder.Path() / "baddata.img", "4K"));
    TBytes Data = Volume.FillClusters(30, 2);
    TSetOptions Options;
    Options.Contiguous = true;
    Options.FirstCluster = 30;
    Options.Size = static_cast<uint64_t>(2 * Volume.ClusterBytes);
    Volume.AddRootEntries(EntrySet(u"f.bin", Options));
    const int32_t Number = Open(Volume);
    exFAT->AnalyseSystem(Number);
    TFile File = Record("f.bin", Number);
    // The second sector of cluster 31, which is bytes 4,608 to 5,119 of the file.
    const int64_t Bad = Volume.ClusterOffset(31) + cSector;
    // Refuses each read that covers the bad byte, however large it is. The two clusters are one
    // run, so the readable sectors around the bad one have to be fetched without it.
    General->SetDeviceHooks({nullptr, [Bad](const std::string&, int64_t AOffset, int64_t ALength) {
                                 return !(AOffset <= Bad && AOffset + ALength > Bad);
                             }});
    TBytes Got;
    // Must exist before the read so that it collects the errors the read reports.
    TReadErrorScope Scope;
    General->GetFileData(Got, File, 0, File.FileInfo.aSize, -1);
    std::fill(Data.begin() + (Bad - Volume.ClusterOffset(30)),
              Data.begin() + (Bad - Volume.ClusterOffset(30)) + cSector, uint8_t(0));
    EXPECT_EQ(Got, Data);
    // One sector is counted, not the whole run in which it lay.
    EXPECT_EQ(Scope.UnreadableCount(), 1);
}

TEST_F(TExFATVolumeTest, WalkQueueDeletedFoldersAndListing)
{
    TCraftedVolume Volume;
    ASSERT_TRUE(Volume.Make(FFolder.Path() / "walk.img", "4K"));
    // keep (cluster 40) and gone (deleted, cluster 30) hold a file each; twin has gone's cluster.
    const auto Folder = [](const char16_t* AName, uint32_t ACluster, bool ADeleted) {
        TSetOptions Options;
        Options.Folder = true;
        Options.Contiguous = true;
        Options.Deleted = ADeleted;
        Options.FirstCluster = ACluster;
        Options.Size = 4096;
        return EntrySet(AName, Options);
    };
    Volume.AddRootEntries(Folder(u"keep", 40, false));
    Volume.AddRootEntries(Folder(u"gone", 30, true));
    // The order matters: gone comes before twin and has the same first cluster. That cluster is
    // walked once, for the folder queued first, so its contents take the deleted flag from gone.
    Volume.AddRootEntries(Folder(u"twin", 30, false));
    TSetOptions Leaf;
    Leaf.FirstCluster = 100;
    Leaf.Size = 5;
    // The rest of the cluster is zero, and the empty entry after the set ends the folder.
    WriteFileBytes(Volume.Path, Volume.ClusterOffset(40), EntrySet(u"in keep", Leaf));
    WriteFileBytes(Volume.Path, Volume.ClusterOffset(30), EntrySet(u"in gone", Leaf));
    const int32_t Number = Open(Volume);
    std::vector<double> Progress;
    OnAnalyseProgressChanged = [&Progress](double APosition) { Progress.push_back(APosition); };
    exFAT->AnalyseSystem(Number);
    OnAnalyseProgressChanged = nullptr;
    EXPECT_EQ(Names(Number), (std::vector<std::string>{"gone", "in gone", "in keep", "keep", "twin"}));
    EXPECT_TRUE(Record("in gone", Number).FileInfo.blnDeleted) << "gone was queued first, with its flag";
    EXPECT_FALSE(Record("in keep", Number).FileInfo.blnDeleted);
    // A record's parent is named by the folder's first cluster, which both gone and twin have.
    EXPECT_EQ(Record("in gone", Number).ParentCluster, 30);
    EXPECT_EQ(Record("keep", Number).ParentCluster, cRootCluster);
    ASSERT_FALSE(Progress.empty());
    EXPECT_EQ(Progress.front(), 0);
    EXPECT_EQ(Progress.back(), 1);
    // The progress may stay the same between two calls but must not go back, also when newly found
    // folders make the queue longer.
    EXPECT_TRUE(std::is_sorted(Progress.begin(), Progress.end()));

    // The listing: the same records, drive number -1, the callback once per record.
    TFileArray Listed;
    int Calls = 0;
    // Counts just the calls that hand over a single record, so five calls for five records show
    // that they arrive one at a time.
    exFAT->GetFiles(Drive(Number), Listed, false, [&Calls](PDriveInfo, const TFileArray& AFiles, bool&) {
        Calls += static_cast<int>(AFiles.size() == 1);
    });
    EXPECT_EQ(Listed.size(), 5u);
    EXPECT_EQ(Calls, 5);
    for (const TFile& File : Listed)
        EXPECT_EQ(File.FileInfo.aDriveNumber, -1);
    Listed.clear();
    exFAT->GetFiles(Drive(Number), Listed, true, {});
    // keep, gone and twin; the files inside keep and gone are left out.
    EXPECT_EQ(Listed.size(), 3u) << "the root directory only";
    Listed.clear();
    exFAT->GetFiles(Drive(Number), Listed, false,
                    [](PDriveInfo, const TFileArray&, bool& CanBreak) { CanBreak = true; });
    EXPECT_EQ(Listed.size(), 1u) << "CanBreak stops the listing";

    // A stopped analysis leaves the drive partly analysed.
    Files->Clear(Number, false);
    // Lets the first report of 0 pass and stops the analysis at the next one, when some of the
    // work has been done.
    OnAnalyseProgressChanged = [](double APosition) {
        if (APosition > 0)
            ContinueAnalyse = false;
    };
    exFAT->AnalyseSystem(Number);
    OnAnalyseProgressChanged = nullptr;
    EXPECT_EQ(Drive(Number)->Analysed, aiPartial);
}

TEST_F(TExFATVolumeTest, DirectoryLoopsEndTheWalk)
{
    TCraftedVolume Volume;
    ASSERT_TRUE(Volume.Make(FFolder.Path() / "dirloop.img", "4K"));
    // The root's chain points to itself; a chained folder loops over two clusters with no length.
    Volume.SetFAT(Volume.Root, Volume.Root);
    TSetOptions Options;
    Options.Folder = true;
    Options.FirstCluster = 40;
    // A length of 0 gives the walk no limit to stop at, so the repeated cluster has to end it.
    Options.Size = 0;
    Volume.AddRootEntries(EntrySet(u"loop", Options));
    Volume.SetFAT(40, 41);
    Volume.SetFAT(41, 40);
    TBytes Full;
    // A 4 KiB cluster has 128 entries and each set takes 3, which makes 42 sets in 126 entries.
    for (int I = 0; I < 128 / 3; ++I) {
        TSetOptions Leaf;
        Leaf.FirstCluster = 200;
        const std::string Name = "f" + std::to_string(I);
        const TBytes Set = EntrySet(U16(Name), Leaf);
        Full.insert(Full.end(), Set.begin(), Set.end());
    }
    // Fills the last two entries. Two unknown entries are too few to end the directory, so the
    // walk has to go on along the chain.
    Full.resize(4096, 0xE0); // unknown entries fill the cluster's end: no end marker
    WriteFileBytes(Volume.Path, Volume.ClusterOffset(40), Full);
    WriteFileBytes(Volume.Path, Volume.ClusterOffset(41), Full);
    const int32_t Number = Open(Volume);
    CountReads();
    exFAT->AnalyseSystem(Number);
    EXPECT_EQ(Drive(Number)->Analysed, aiFull);
    EXPECT_LT(FReads.load(), 20);
    // The folder itself and 42 files from each of the two clusters, 85 records; a second turn
    // round the loop would add 84 more.
    EXPECT_EQ(Names(Number).size(), 1u + 2 * (128 / 3)) << "each cluster of the loop once";
}

TEST_F(TExFATVolumeTest, DamagedVolumesGiveNeutralResults)
{
    TCraftedVolume Volume;
    ASSERT_TRUE(Volume.Make(FFolder.Path() / "damaged.img", "4K"));
    TSetOptions Options;
    Options.FirstCluster = 600; // past the cut
    Options.Size = 1000;
    Volume.AddRootEntries(EntrySet(u"file", Options));
    // The image cut in half: the listing still reads the root, no read runs past the end.
    std::filesystem::resize_file(Volume.Path, 4 << 20);
    int32_t Number = Open(Volume);
    exFAT->AnalyseSystem(Number);
    EXPECT_EQ(Names(Number), std::vector<std::string>{"file"});
    TFile File = Record("file", Number);
    TBytes Got;
    General->GetFileData(Got, File, 0, 1000, -1);
    // 1000 bytes lie within the first cluster, so the chain does not matter, and the answer keeps
    // its full length.
    EXPECT_EQ(Got.size(), 1000u) << "zeros past the cut, reported by the sector layer";

    // Both boot sectors unreadable: the analysis ends partial, with no progress after 0.
    TBytes Zero(cSector, 0);
    WriteFileBytes(Volume.Path, 0, Zero);
    // The backup has to go too, or the reader would take the geometry from there.
    WriteFileBytes(Volume.Path, 12 * cSector, Zero);
    // A new drive record, because the earlier one still holds the geometry it read. Open is not
    // used here, as it expects a readable boot sector.
    Number = AddImageDrive(Volume.Path);
    std::vector<double> Progress;
    OnAnalyseProgressChanged = [&Progress](double APosition) { Progress.push_back(APosition); };
    exFAT->AnalyseSystem(Number);
    OnAnalyseProgressChanged = nullptr;
    EXPECT_EQ(Drive(Number)->Analysed, aiPartial);
    // One report of 0 and nothing more: with no geometry there is no walk that could advance.
    EXPECT_EQ(Progress, std::vector<double>{0});
    TFileArray Listed;
    exFAT->GetFiles(Drive(Number), Listed, false, {});
    EXPECT_TRUE(Listed.empty());
}

// ---------------------------------------------------------------------------------------------
// The fixture images: listings against fls and the source tree
// ---------------------------------------------------------------------------------------------

class TExFATFixtureTest : public TExFATTest
{
protected:
    std::string WriteListing(const std::string& AName, const std::string& AText)
    {
        const std::filesystem::path Path = FFolder.Path() / AName;
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before listing-diff reads it.
        std::ofstream(Path, std::ios::binary) << AText;
        return Path.string();
    }
    // listing-diff's verdict: empty when the listings are equal, else its report.
    std::string Diff(const std::string& AOurs, const std::string& ATheirs, const std::string& ARules)
    {
        std::string Output;
        // Error output is captured together with the report, so a script that fails to start
        // explains itself in the test's message.
        const int Status = RunCommand("python3 " + Quote(SourceDir() / "tests/tools/listing-diff") + " " + ARules +
                                          " " + Quote(AOurs) + " " + Quote(ATheirs) + " 2>&1",
                                      &Output);
        // The verdict comes from the exit status, not from the text, and the status is added so
        // that a failure with no output is not taken for equality.
        return Status == 0 ? std::string() : Output + "(listing-diff exit " + std::to_string(Status) + ")";
    }
    // fls's view of the volume through fls2listing. fls ignores the UTC-offset byte and takes
    // every exFAT stamp for local time in its TZ; exfat-fuse writes UTC stamps (offset 0x80), so
    // fls is right under TZ=UTC only, and runs under it whatever zone our side uses.
    std::string Fls(const std::filesystem::path& AImage, int APartition, int64_t AOffset, bool AData)
    {
        std::string Output;
        std::string Command = "TZ=UTC python3 " + Quote(SourceDir() / "tests/tools/fls2listing") + " -f exfat";
        if (AData)
            Command += " --data";
        if (APartition != 0)
            Command += " --partition " + std::to_string(APartition);
        // The offset is the volume's first sector within the disk image.
        if (AOffset != 0)
            Command += " -o " + std::to_string(AOffset);
        EXPECT_EQ(RunCommand(Command + " " + Quote(AImage), &Output), 0) << Command;
        return WriteListing("fls-" + std::to_string(FListings++) + ".txt", Output);
    }
    std::string Ours(const std::vector<TFile>& AFiles, int32_t ADrive, int APartition, bool AData)
    {
        return WriteListing("ours-" + std::to_string(FListings++) + ".txt", Listing(AFiles, ADrive, APartition, AData));
    }
    // Analyses the drive and lists its found files.
    std::vector<TFile> Analyse(int32_t ADrive)
    {
        // Removes the records of an earlier run, because the same drive is analysed once per time
        // zone and would otherwise be listed twice.
        Files->Clear(ADrive, false);
        General->AnalyseSystem(ADrive);
        ContinueAnalyse = true;
        return FoundFiles(ADrive);
    }
    std::vector<TFile> GetFiles(int32_t ADrive)
    {
        TFileArray Result;
        General->GetFiles(Drive(ADrive), Result, false, {});
        return Result;
    }

    // Numbers the listing files, so that two listings within one test do not overwrite each other.
    int FListings = 0;
};

TEST_F(TExFATFixtureTest, ListingsEqualFlsAndTheSourceTree)
{
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_TOOL("icat");
    for (const char* Name : {"exfat", "exfat-128k"}) {
        SCOPED_TRACE(Name);
        VELMORA_NEED_FIXTURE_IMAGE(Image, Name);
        const int32_t Number = AddImageDrive(Image);
        ASSERT_TRUE(Drives->GetInfo(Drive(Number), true, false));
        ASSERT_EQ(Drive(Number)->FileSystem, fsExFAT);
        for (const char* Zone : {"UTC", "Europe/Berlin"}) {
            SCOPED_TRACE(Zone);
            // Has to be in place before the analysis, since stamps are turned into local time when
            // the entries are parsed.
            TScopedTimeZone TimeZone(Zone);
            // Folder sizes are data lengths on both sides; fls drops the 10-ms field.
            const std::string Theirs = Fls(Image, 0, 0, true);
            const std::string Analysed = Ours(Analyse(Number), Number, 0, true);
            // One second of tolerance covers the fraction that fls leaves out.
            EXPECT_EQ(Diff(Analysed, Theirs, "--mtime-tolerance 1"), "");
            const std::string Listed = Ours(GetFiles(Number), Number, 0, true);
            EXPECT_EQ(Diff(Listed, Theirs, "--mtime-tolerance 1"), "");
            // Against what went in: the bytes and the mtimes exactly.
            EXPECT_EQ(Diff(Analysed, (Image.string() + ".manifest"), "--ignore-folder-sizes"), "");
        }
    }
}

TEST_F(TExFATFixtureTest, BootFieldsEqualDumpExfatAndTheBackupServesWhenSectorZeroIsGone)
{
    VELMORA_NEED_TOOL("dump.exfat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "exfat");
    VELMORA_NEED_FIXTURE_IMAGE(Broken, "exfat-nosector0");
    std::string Dump;
    ASSERT_EQ(RunCommand("dump.exfat " + Quote(Image) + " 2>/dev/null", &Dump), 0);
    // Finds the number after a caption of the dump. A caption that is not there gives -1, which no
    // field of a valid volume equals, so a changed output format fails the test.
    const auto Field = [&Dump](const std::string& ACaption) -> int64_t {
        const size_t At = Dump.find(ACaption);
        if (At == std::string::npos)
            return -1;
        const size_t Value = Dump.find_first_not_of(" \t:", At + ACaption.size());
        // Base 0 lets the text decide, so both decimal and 0x numbers are read.
        return std::stoll(Dump.substr(Value), nullptr, 0);
    };
    // The dump was made from the intact image. The copy without sector 0 must give the same
    // values, and they can only come from its backup boot sector.
    for (const std::filesystem::path& Path : {Image, Broken}) {
        SCOPED_TRACE(Path.filename().string());
        const int32_t Number = AddImageDrive(Path);
        ASSERT_TRUE(Drives->GetInfo(Drive(Number), true, false));
        ASSERT_EQ(Drive(Number)->FileSystem, fsExFAT);
        const TDriveInfo& Info = *Drive(Number);
        EXPECT_EQ(Info.SectorsCount, Field("Volume Length(sectors):"));
        EXPECT_EQ(Info.exFATInfo.FATFirstSector, Field("FAT Offset(sector offset):"));
        EXPECT_EQ(Info.exFATInfo.FATSize, Field("FAT Length(sectors):"));
        EXPECT_EQ(Info.exFATInfo.DataFirstSector, Field("Cluster Heap Offset (sector offset):"));
        EXPECT_EQ(Info.exFATInfo.ClusterCount, Field("Cluster Count:"));
        EXPECT_EQ(Info.exFATInfo.RootDirFirstCluster, Field("Root Cluster (cluster offset):"));
        // The dump gives exponents here: 9 bits stand for 512 bytes.
        EXPECT_EQ(Info.BytesPerSector, 1 << Field("Sector Size Bits:"));
        EXPECT_EQ(Info.exFATInfo.SectorsPerCluster, 1 << Field("Sector per Cluster bits:"));
        EXPECT_NE(Dump.find("Volume label: \t\t\t\t" + Info.VolumeName), std::string::npos) << Info.VolumeName;
    }
    // The damaged copy lists like the intact one (fls cannot read it at all).
    const int32_t Intact = AddImageDrive(Image);
    const int32_t Damaged = AddImageDrive(Broken);
    ASSERT_TRUE(Drives->GetInfo(Drive(Intact), true, false));
    ASSERT_TRUE(Drives->GetInfo(Drive(Damaged), true, false));
    // No tolerance is given: both listings are our own, so they must agree in each field, data
    // digests included.
    EXPECT_EQ(Diff(Ours(Analyse(Damaged), Damaged, 0, true), Ours(Analyse(Intact), Intact, 0, true), ""), "");
}

TEST_F(TExFATFixtureTest, PartitionsOfDiskImagesListLikeFls)
{
    VELMORA_NEED_TOOL("fls");
    struct TCase
    {
        const char* Name;
        int64_t Start;
    };
    // The second start is 2^32 + 2048, a sector number that does not fit into 32 bits. Cut to 32
    // bits, it would point to sector 2048 of the same disk.
    for (const TCase& Case : {TCase{"exfat-disk", 206848}, TCase{"exfat-huge", 4294969344}}) {
        SCOPED_TRACE(Case.Name);
        VELMORA_NEED_FIXTURE_IMAGE(Image, Case.Name);
        const int32_t Disk = Drives->Mount(Image.string(), false);
        ASSERT_GE(Disk, 0);
        int32_t Volume = -1;
        // Mount makes a drive for each volume it finds on the disk; the one under test is picked
        // by its first sector.
        for (const int32_t Number : Drive(Disk)->Volumes) {
            if (Drive(Number)->FirstSector == Case.Start)
                Volume = Number;
        }
        ASSERT_GE(Volume, 0) << "no volume at sector " << Case.Start;
        ASSERT_TRUE(Drives->GetInfo(Drive(Volume), true, false));
        ASSERT_EQ(Drive(Volume)->FileSystem, fsExFAT);
        // fls lists without data digests here; the contents are compared with the manifest below.
        EXPECT_EQ(Diff(Ours(Analyse(Volume), Volume, 0, true), Fls(Image, 0, Case.Start, false), "--mtime-tolerance 1"),
                  "");
        // The same files as the plain volume, byte for byte.
        VELMORA_NEED_FIXTURE_IMAGE(Plain, "exfat");
        EXPECT_EQ(Diff(Ours(Analyse(Volume), Volume, 0, true), Plain.string() + ".manifest", "--ignore-folder-sizes"),
                  "");
    }
}

TEST_F(TExFATFixtureTest, AFullFolderWithoutAChainDoesNotRunIntoTheNextOne)
{
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "exfat-contig-folder");
    const int32_t Number = AddImageDrive(Image);
    ASSERT_TRUE(Drives->GetInfo(Drive(Number), true, false));
    const std::vector<TFile> Found = Analyse(Number);
    // The folder before it is full, so it has no empty entry at its end, and without a chain only
    // its length tells where it stops. A walk that ran on into the next folder would list this
    // file a second time.
    const auto InB = std::count_if(Found.begin(), Found.end(),
                                   [](const TFile& AFile) { return AFile.FileInfo.strName == "inB.txt"; });
    EXPECT_EQ(InB, 1);
    EXPECT_EQ(Diff(Ours(Found, Number, 0, false), Fls(Image, 0, 0, false), "--mtime-tolerance 1"), "");
    EXPECT_EQ(Diff(Ours(GetFiles(Number), Number, 0, false), Fls(Image, 0, 0, false), "--mtime-tolerance 1"), "");
}

TEST_F(TExFATFixtureTest, BytesPastTheValidDataLengthReadAsZeros)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "exfat-vdl");
    const int32_t Number = AddImageDrive(Image);
    ASSERT_TRUE(Drives->GetInfo(Drive(Number), true, false));
    const std::vector<TFile> Found = Analyse(Number);
    // The manifest holds the source's first 100,000 bytes and zeros after them (icat and
    // exfat-fuse both give the stale bytes).
    EXPECT_EQ(Diff(Ours(Found, Number, 0, true), Image.string() + ".manifest", "--ignore-folder-sizes"), "");
    // Takes a copy of the record, as the calls below are given a record that is not const.
    for (TFile File : Found) {
        if (File.FileInfo.strName != "contig.bin")
            continue;
        EXPECT_EQ(File.FileInfo.aSize, 300000);
        TBytes Whole;
        General->GetFileData(Whole, File, 0, 300000, -1);
        ASSERT_EQ(Whole.size(), 300000u);
        TBytes Around;
        // Ten bytes on each side of byte 100,000, where the valid data end.
        General->GetFileData(Around, File, 99990, 20, -1);
        // A small read across the border must agree with the read of the whole file.
        EXPECT_EQ(Around, TBytes(Whole.begin() + 99990, Whole.begin() + 100010));
        // Makes sure that the bytes before the border are real data, for otherwise a file read as
        // nothing but zeros would pass.
        EXPECT_NE(std::vector<uint8_t>(Around.begin(), Around.begin() + 10), std::vector<uint8_t>(10, 0));
        EXPECT_EQ(std::vector<uint8_t>(Around.begin() + 10, Around.end()), std::vector<uint8_t>(10, 0));
        TBytes Past;
        General->GetFileData(Past, File, 200000, 50000, -1);
        // A read that starts and ends behind the valid data is still answered in full length.
        EXPECT_EQ(Past, TBytes(50000, 0));
    }
}

TEST_F(TExFATFixtureTest, UtcOffsetsDecodeUnderBothZones)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "exfat-offsets");
    // The source mtimes (exfat-fuse wrote them as UTC with offset 0x80), and the offset patched in.
    struct TCase
    {
        const char* Name;
        double Source;
        // The UTC moment after the offset is applied: ahead of UTC moves it back, behind UTC moves
        // it forward. For the row without a valid offset it is the wall clock, taken as if it were
        // UTC.
        double Universal;
        bool Local;
    };
    const double Fixture = 1620284890; // 2021-05-06 07:08:10 UTC
    // The first row's stamp is now one hour ahead of UTC, so its moment is 3600 s earlier; the
    // second is one hour behind, so 3600 s later. The third keeps offset 0, and the last has no
    // valid offset.
    const TCase Cases[] = {
        {"lower.txt", 1642233601, 1642233601 - 3600, false},
        {"A long file name with spaces.txt", Fixture, Fixture + 3600, false},
        {"IMG0001.JPG", Fixture, Fixture, false},
        {"empty.dat", Fixture, Fixture, true},
    };
    for (const char* Zone : {"UTC", "Europe/Berlin"}) {
        SCOPED_TRACE(Zone);
        TScopedTimeZone TimeZone(Zone);
        // Each zone gets a drive of its own, so its records hold times decoded in that zone.
        const int32_t Number = AddImageDrive(Image);
        ASSERT_TRUE(Drives->GetInfo(Drive(Number), true, false));
        const std::vector<TFile> Found = Analyse(Number);
        for (const TCase& Case : Cases) {
            SCOPED_TRACE(Case.Name);
            const auto Record = std::find_if(Found.begin(), Found.end(), [&Case](const TFile& AFile) {
                return AFile.FileInfo.strName == Case.Name;
            });
            // The iterator is used below, so a missing file has to end the test here.
            ASSERT_NE(Record, Found.end());
            // Without a valid offset the stamp is the local wall clock as it was written.
            const TDateTime Expected =
                Case.Local ? UnixTimeToDateTime(Case.Universal) : ToLocalTime(UnixTimeToDateTime(Case.Universal));
            EXPECT_NEAR(Record->FileInfo.TimeStamp.dtModified, Expected, 0.0005 / 86400);
        }
    }
}

TEST_F(TExFATFixtureTest, CorruptCopiesGiveNeutralResults)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "exfat");
    // The metadata of the image (boot region, table, root and folder clusters) from its manifest.
    std::vector<std::pair<int64_t, int64_t>> Ranges;
    std::ifstream Manifest(Image.string() + ".manifest");
    for (std::string Line; std::getline(Manifest, Line);) {
        int64_t Start = 0;
        int64_t End = 0;
        // Other manifest lines do not match the pattern and are passed over. An empty range is
        // dropped too, because its length serves as a divisor when a position is drawn.
        if (std::sscanf(Line.c_str(), "# metadata\t%lld\t%lld", reinterpret_cast<long long*>(&Start),
                        reinterpret_cast<long long*>(&End)) == 2 &&
            End > Start)
            Ranges.emplace_back(Start, End);
    }
    // Without ranges nothing would be damaged and there would be no position to draw from.
    ASSERT_FALSE(Ranges.empty());
    const std::filesystem::path Copy = FFolder.Path() / "corrupt.img";
    std::filesystem::copy_file(Image, Copy);
    const int64_t ImageBytes = static_cast<int64_t>(std::filesystem::file_size(Copy));
    // A fixed seed gives the same damage on each run, so the round number in a failure message is
    // enough to repeat it.
    std::mt19937 Random(20261215);
    for (int Seed = 0; Seed < 200; ++Seed) {
        // Flip 1 to 16 bits inside the metadata, then put the bytes back after the round.
        std::vector<std::pair<int64_t, TBytes>> Saved;
        const int Flips = 1 + static_cast<int>(Random() % 16);
        for (int I = 0; I < Flips; ++I) {
            const auto& Range = Ranges[Random() % Ranges.size()];
            // The end of a range is not part of it: the remainder stays below the length, so the
            // highest position drawn is End - 1.
            const int64_t At = Range.first + static_cast<int64_t>(Random() % uint64_t(Range.second - Range.first));
            TBytes Byte = ReadFileBytes(Copy, At, 1);
            // Stores the byte as it is just before the flip. If the same position is drawn twice,
            // the second entry holds the already changed value.
            Saved.emplace_back(At, Byte);
            Byte[0] ^= static_cast<uint8_t>(1u << (Random() % 8));
            WriteFileBytes(Copy, At, Byte);
        }
        SCOPED_TRACE("round " + std::to_string(Seed));
        // A fresh engine per round: the reader keeps no windows of an image that changed.
        FreeEngine();
        CreateEngine();
        // Set again because the new engine is created in the middle of the test, after the
        // fixture's SetUp.
        ContinueAnalyse = true;
        int64_t ReadBytes = 0;
        General->SetDeviceHooks({nullptr, [&ReadBytes](const std::string&, int64_t, int64_t ALength) {
                                     ReadBytes += ALength;
                                     return true;
                                 }});
        const int32_t Number = AddImageDrive(Copy);
        // Damage to the boot region may leave no recognisable exFAT volume. That is a fair result,
        // and such a round checks only that little was read.
        if (Drives->GetInfo(Drive(Number), true, false) && Drive(Number)->FileSystem == fsExFAT) {
            const std::vector<TFile> Found = Analyse(Number);
            TBytes Data;
            TFileFragments Fragments;
            bool Resident = false;
            for (TFile File : Found) {
                // A damaged size can be enormous, so at most 1 MiB per file is asked for; the
                // answer may be shorter but not longer.
                General->GetFileData(Data, File, 0, std::min<int64_t>(File.FileInfo.aSize, 1 << 20), -1);
                EXPECT_LE(static_cast<int64_t>(Data.size()), 1 << 20);
                General->GetFileFragments(File, Fragments, Resident, -1);
            }
            // Bounds the number of records, so a folder that is walked over and over because of a
            // damaged chain would fail here.
            EXPECT_LT(Found.size(), 10000u);
            TFileArray Listed;
            General->GetFiles(Drive(Number), Listed, false, {});
        }
        EXPECT_LT(ReadBytes, 64 * ImageBytes) << "reads bounded by the image, not by the damage";
        // Goes backwards because of positions drawn twice: the later entry puts back a changed
        // byte, and the earlier one then restores the original.
        for (auto It = Saved.rbegin(); It != Saved.rend(); ++It)
            WriteFileBytes(Copy, It->first, It->second);
    }
}

// ---------------------------------------------------------------------------------------------
// The partition search: an exFAT volume met without its boot sector
// ---------------------------------------------------------------------------------------------

class TExFATSearchGeometryTest : public TExFATTest
{
protected:
    static constexpr int64_t cSectors = 4096;

    struct TSample
    {
        // Where the sector lies in the image, and also the number it is offered under.
        int64_t Sector;
        // The first cluster of the folder sector's first file; 0 for a root-directory sector.
        uint32_t Cluster;
    };

    // A root-directory sector: the label, the allocation bitmap (its reserved bytes zero) and the
    // up-case table at cluster 3, 5,836 bytes long as mkfs.exfat writes it.
    static TBytes RootSector()
    {
        TBytes Sector(512, 0);
        Sector[0] = 0x83;
        Sector[32] = 0x81;
        // The bitmap takes cluster 2 and the up-case table starts at 3, the order that lets the
        // root's own cluster be worked out from the table's end.
        PutUInt(Sector, 32 + 20, 2, 4);
        PutUInt(Sector, 32 + 24, 64, 8);
        Sector[64] = 0x82;
        PutUInt(Sector, 64 + 4, 0xE619D30D, 4);
        PutUInt(Sector, 64 + 20, 3, 4);
        // 5,836 bytes need two clusters of 4 KiB, so the table takes clusters 3 and 4 and the root
        // is expected at 5.
        PutUInt(Sector, 64 + 24, 5836, 8);
        return Sector;
    }

    static TBytes FolderSector(uint32_t AFirstCluster)
    {
        TSetOptions Options;
        Options.FirstCluster = AFirstCluster;
        Options.Size = 100;
        TBytes Sector = EntrySet(u"file.txt", Options);
        // One set and then zeros, so walking the folder gives one record. RecordsOfSub can
        // therefore count the folders walked.
        Sector.resize(512, 0);
        return Sector;
    }

    // A drive over an image holding the samples' sectors, with an exFAT sub-drive of unknown
    // geometry over all of it, as the search opens one.
    void Open(const std::vector<TSample>& ASamples)
    {
        TBytes Image(static_cast<size_t>(cSectors * 512), 0);
        for (const TSample& Sample : ASamples) {
            const TBytes Sector = Sample.Cluster == 0 ? RootSector() : FolderSector(Sample.Cluster);
            std::copy(Sector.begin(), Sector.end(), Image.begin() + Sample.Sector * 512);
        }
        // Kept so that Offer can cut its blocks from the same bytes the image file holds.
        FImage = Image;
        const std::filesystem::path Path = Write("search.img", Image, cSectors * 512);
        FParent = AddImageDrive(Path, 0, cSectors, 512);
        // These settings are global; the search is limited to exFAT so that no other reader takes
        // part.
        PartRecAnalyseInfo.FullAnalyse = true;
        PartRecAnalyseInfo.AnalyseTypes = {atExFAT};
        Drives->PartRecClearInfo(FParent);
        // The sub-drive starts with its file system known and its geometry at 0; the sectors
        // offered afterwards have to supply it.
        FSub = Drives->PartRecAddSubdrive(FParent, fsExFAT);
        ASSERT_GE(FSub, 0);
        Drive(FSub)->FirstSector = 0;
        Drive(FSub)->SectorsCount = cSectors;
    }

    // Offers the sector to the sub-drive as the search does: in a block that begins with it.
    void Offer(int64_t ASector)
    {
        // A block has at most 256 sectors and is shorter near the end of the image. The sector in
        // question is at offset 0 of it, as the second argument of the call below says.
        const TBytes Block(FImage.begin() + ASector * 512, FImage.begin() + std::min(ASector + 256, cSectors) * 512);
        exFAT->PartRecAnalyseSector(Block, 0, FSub, ASector);
    }

    int64_t RecordsOfSub() const
    {
        int64_t Result = 0;
        // Counts the records of the sub-drive alone, since the list also has room for those of the
        // parent and of other drives.
        for (const TFile& File : Files->List)
            Result += File.FileInfo.aDriveNumber == FSub ? 1 : 0;
        return Result;
    }

    TBytes FImage;
    int32_t FParent = -1;
    int32_t FSub = -1;
};

TEST_F(TExFATSearchGeometryTest, PairsOfFolderSectorsGiveTheClusterSizeAndTheRoot)
{
    struct TCase
    {
        const char* Name;
        std::vector<TSample> Samples;
        // The distance in sectors between two folder sectors divided by the distance between the
        // clusters they name: (1064 - 1000) / (18 - 10) = 8. It stays 0 while no pair gives an
        // acceptable size; 64 sectors over 64 clusters would be 1 and is refused.
        int32_t SectorsPerCluster;
        // Reckoned as if a folder lay one cluster before its first file. Sector 1000 names cluster
        // 10, so it is taken for cluster 9, seven clusters into the heap: 1000 - 7 x 8 = 944. In
        // the third case 1064 - 71 x 8 gives 496.
        uint32_t DataFirstSector;
        uint32_t RootDirFirstSector;
        // Without a root sector, cluster 4 is assumed, so its sector is 944 + 2 x 8 = 960. A root
        // that was found sets the heap instead: at cluster 5 and sector 2000 the heap starts at
        // 2000 - 3 x 8 = 1976, whatever the folder sectors suggest.
        uint32_t RootDirFirstCluster;
        // Folder sectors met before the geometry was known. They are held back because their
        // contents cannot be placed yet, and the list is emptied once they have been walked.
        std::vector<int64_t> Waiting;
        // The sample that the next folder sector is compared with. A pair that is refused moves it
        // on to the newer sector, while a pair that fits leaves it at the older one: 1064 in the
        // third case, not 1128.
        uint32_t LastSector;
    };
    const TCase Cases[] = {
        {"64 sectors and 8 clusters apart: 8 sectors per cluster, the root two clusters into the heap",
         {{1000, 10}, {1064, 18}},
         8,
         944,
         960,
         4,
         {},
         1000},
        {"64 sectors and 64 clusters apart: 1 is refused and the second sector is the new sample",
         {{1000, 10}, {1064, 74}},
         0,
         0,
         0,
         0,
         {1000, 1064},
         1064},
        {"the next pair then fits", {{1000, 10}, {1064, 74}, {1128, 82}}, 8, 496, 512, 4, {}, 1064},
        {"a root found first: its cluster follows the up-case table's two 4 KiB clusters",
         {{2000, 0}, {2064, 20}, {2128, 28}},
         8,
         1976,
         2000,
         5,
         {},
         2064},
        {"a sector naming cluster 1 is collected but is no sample", {{1000, 1}}, 0, 0, 0, 0, {1000}, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Each case needs an engine without the drives, records and samples of the one before, so
        // the fixture is taken down and set up again inside the loop.
        TearDown();
        SetUp();
        Open(Case.Samples);
        // The order of the samples is part of the case, because each sector is judged against what
        // was offered before it.
        for (const TSample& Sample : Case.Samples)
            Offer(Sample.Sector);

        const TexFATInfo& Info = Drive(FSub)->exFATInfo;
        EXPECT_EQ(Info.SectorsPerCluster, Case.SectorsPerCluster);
        EXPECT_EQ(Info.DataFirstSector, Case.DataFirstSector);
        EXPECT_EQ(Info.RootDirFirstSector, Case.RootDirFirstSector);
        EXPECT_EQ(Info.RootDirFirstCluster, Case.RootDirFirstCluster);
        EXPECT_EQ(Info.WaitingSectors, Case.Waiting);
        EXPECT_EQ(Info.LastSector, Case.LastSector);
        if (Case.SectorsPerCluster > 0) {
            // The collected folder sectors were walked once the geometry was known, each once.
            const auto Folders = std::count_if(Case.Samples.begin(), Case.Samples.end(),
                                               [](const TSample& ASample) { return ASample.Cluster != 0; });
            // A root sample holds no file set and adds nothing. More records than folders would
            // mean that a sector was walked both from the waiting list and when it was offered.
            EXPECT_EQ(RecordsOfSub(), Folders) << "one file from each folder sector";
        }
    }
}

TEST_F(TExFATSearchGeometryTest, OnceTheGeometryIsKnownOnlyClusterStartsAreWalked)
{
    // The first two samples fix the heap at sector 944 with 8 sectors per cluster. Sector 1001 is
    // then 57 sectors in, one past a cluster's start, while 1008 is 64 in, the start of cluster
    // 10.
    Open({{1000, 10}, {1064, 18}, {1001, 30}, {1008, 40}});
    Offer(1000);
    Offer(1064);
    ASSERT_EQ(Drive(FSub)->exFATInfo.SectorsPerCluster, 8);
    // Taken after the geometry is known, so it already includes the records of the two sectors
    // that had been waiting.
    const int64_t Before = RecordsOfSub();
    Offer(1001);
    EXPECT_EQ(RecordsOfSub(), Before) << "inside a cluster";
    Offer(1008);
    EXPECT_EQ(RecordsOfSub(), Before + 1) << "a cluster's first sector";
    // Without a boot sector there is no allocation bitmap: what scanned folders hold counts as deleted.
    for (const TFile& File : Files->List) {
        if (File.FileInfo.aDriveNumber == FSub && File.FileInfo.strName == "file.txt") {
            EXPECT_TRUE(File.FileInfo.blnDeleted);
        }
    }
}

} // namespace
