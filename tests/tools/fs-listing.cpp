// fs-listing [--partition N] [--data] [--ids] [--get-files] [--stand-in[=hang|crash|overread]]
//            [--stats] [--full-search TYPES] IMAGE [IMAGE...]
// What the engine's readers find on images, as a listing (tests/tools/README.md has the format).
// The images are mounted as the program mounts a set of files (the arrays they complete are
// found), recognition runs, and each recognised volume is analysed on its own: a disk's partitions
// in order, numbered from 1, or the image itself as 0 when it holds a bare volume; with several
// images, or an array among them, the volumes of every drive that is no array's member, numbered
// from 1 in the drive list's order, each announced by "# volume<TAB>N<TAB>CAPTION<TAB>SIZE<TAB>STATE"
// (STATE healthy, degraded, broken or plain; a broken array lists nothing). The found files come
// out one line each, sorted, with their paths made by the found-file path routines. --get-files
// lists through the readers' listing instead of the analysis. --data hashes each file's data read
// in pieces of 128 KiB; --ids adds the records' first clusters. --stand-in registers the kit's
// stand-in reader (and a planted defect) for the kit's own tests; --stats reports the times and
// the memory of the analysis and of the listing on stderr. --full-search TYPES (a comma list of
// fat, exfat, ntfs, ext, xfs, hfs, apfs, btrfs, ufs, reiserfs; one image) runs the partition search
// over the whole image instead and lists the sub-drives it made, numbered from 1 by first sector, each
// announced by a comment line
// "# sub-drive N FILESYSTEM FIRSTSECTOR SECTORS SECTORSPERCLUSTER DATASECTOR" (the last two for FAT
// and exFAT, the data area's first sector on the disk; 0 otherwise). Exit 0 = listed, 2 = no file
// system recognised, 1 = error. --damage FILE (one image) runs all of this once per line of FILE,
// "SEED<TAB>OFFSET:BIT OFFSET:BIT ...", each time on a fresh engine that reads the image with
// those bits flipped (bit 0 the lowest; the file is not written), between the lines
// "fs-listing: seed SEED begin" and "fs-listing: seed SEED end STATUS" on stderr (STATUS is what
// the run would have exited with); the exit code is then 0 once every run has ended. The
// kit's corrupt-image smoke runs many damaged copies in one process this way. A test tool:
// never installed.
#include "MountedVolumes.h"
#include "ReaderTimes.h"
#include "StandInReader.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr int cExitListed = 0;
constexpr int cExitError = 1;
constexpr int cExitNothingRecognised = 2;
constexpr const char* cUsage = "usage: fs-listing [--partition N] [--data] [--ids] [--get-files] "
                               "[--stand-in[=hang|crash|overread]] [--stats] [--full-search TYPES] [--damage FILE] "
                               "IMAGE [IMAGE...]\n";
constexpr const char* cHeader = "# fs-listing 1\n";
// File data is read and hashed in pieces of this size, as the recovery reads it.
constexpr int64_t cDataPiece = 131072;
constexpr size_t cOutputBuffer = size_t(1) << 20;
// The top bit of an entry's folder slot: its name needs escaping.
constexpr uint32_t cEscapeFlag = 0x80000000u;

struct TOptions
{
    int64_t Partition = -1;
    bool Data = false;
    bool Ids = false;
    bool GetFiles = false;
    bool Stats = false;
    bool StandIn = false;
    TStandInPlant Plant = spNone;
    bool FullSearch = false;
    TPartRecAnalyseTypes SearchTypes;
    std::string DamageFile;
    std::vector<std::string> Images;
};

bool ParseOptions(int argc, char** argv, TOptions& AOptions)
{
    for (int I = 1; I < argc; ++I) {
        const std::string_view Argument = argv[I];
        if (Argument == "--data") {
            AOptions.Data = true;
        } else if (Argument == "--ids") {
            AOptions.Ids = true;
        } else if (Argument == "--get-files") {
            AOptions.GetFiles = true;
        } else if (Argument == "--stats") {
            AOptions.Stats = true;
        } else if (Argument == "--stand-in") {
            AOptions.StandIn = true;
        } else if (Argument == "--stand-in=hang" || Argument == "--stand-in=crash" ||
                   Argument == "--stand-in=overread") {
            AOptions.StandIn = true;
            AOptions.Plant = Argument == "--stand-in=hang"    ? spHang
                             : Argument == "--stand-in=crash" ? spCrash
                                                              : spOverread;
        } else if (Argument == "--full-search" && I + 1 < argc) {
            AOptions.FullSearch = true;
            std::string_view Types = argv[++I];
            while (!Types.empty()) {
                const size_t Comma = Types.find(',');
                const std::string_view Type = Types.substr(0, Comma);
                if (Type == "fat")
                    AOptions.SearchTypes.Include(atFAT);
                else if (Type == "exfat")
                    AOptions.SearchTypes.Include(atExFAT);
                else if (Type == "ntfs")
                    AOptions.SearchTypes.Include(atNTFS);
                else if (Type == "ext")
                    AOptions.SearchTypes.Include(atExtX);
                else if (Type == "xfs")
                    AOptions.SearchTypes.Include(atXFS);
                else if (Type == "hfs")
                    AOptions.SearchTypes.Include(atHFS);
                else if (Type == "apfs")
                    AOptions.SearchTypes.Include(atAPFS);
                else if (Type == "btrfs")
                    AOptions.SearchTypes.Include(atBtrfs);
                else if (Type == "ufs")
                    AOptions.SearchTypes.Include(atUFS);
                else if (Type == "reiserfs")
                    AOptions.SearchTypes.Include(atReiserFS);
                else
                    return false;
                Types = Comma == Types.npos ? std::string_view() : Types.substr(Comma + 1);
            }
        } else if (Argument == "--damage" && I + 1 < argc) {
            AOptions.DamageFile = argv[++I];
        } else if (Argument == "--partition" && I + 1 < argc) {
            const std::string_view Number = argv[++I];
            if (Number.empty() || Number.size() > 9 || Number.find_first_not_of("0123456789") != Number.npos)
                return false;
            AOptions.Partition = std::stoll(std::string(Number));
        } else if (!Argument.empty() && Argument[0] != '-') {
            AOptions.Images.emplace_back(Argument);
        } else {
            return false;
        }
    }
    // The partition search and the damaged runs look at one image.
    return !AOptions.Images.empty() &&
           !((AOptions.FullSearch || !AOptions.DamageFile.empty()) && AOptions.Images.size() > 1);
}

// ---- Escaping of names

// The length of the valid UTF-8 sequence at AText (at most ALength bytes), 0 when there is none
// there: the strict rules (no overlong forms, no surrogates, nothing above U+10FFFF).
size_t Utf8SequenceLength(const unsigned char* AText, size_t ALength)
{
    const unsigned char Lead = AText[0];
    if (Lead < 0x80)
        return 1;
    size_t Length = 0;
    unsigned char Low = 0x80;
    unsigned char High = 0xBF;
    if (Lead >= 0xC2 && Lead <= 0xDF) {
        Length = 2;
    } else if (Lead >= 0xE0 && Lead <= 0xEF) {
        Length = 3;
        Low = Lead == 0xE0 ? 0xA0 : 0x80;
        High = Lead == 0xED ? 0x9F : 0xBF;
    } else if (Lead >= 0xF0 && Lead <= 0xF4) {
        Length = 4;
        Low = Lead == 0xF0 ? 0x90 : 0x80;
        High = Lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (ALength < Length || AText[1] < Low || AText[1] > High)
        return 0;
    for (size_t I = 2; I < Length; ++I) {
        if (AText[I] < 0x80 || AText[I] > 0xBF)
            return 0;
    }
    return Length;
}

// True when a name is its own escaped form and that is plain to see: printable ASCII, no
// backslash.
bool IsPlainName(std::string_view AName)
{
    return std::all_of(AName.begin(), AName.end(), [](char C) {
        const auto Byte = static_cast<unsigned char>(C);
        return Byte >= 0x20 && Byte < 0x7F && Byte != '\\';
    });
}

// Backslash, tab and newline become \\, \t and \n; every other byte below 0x20, 0x7F and every
// byte that is not part of valid UTF-8 becomes \xHH; valid UTF-8 stays as it is.
void AppendEscaped(std::string& AOut, std::string_view AName)
{
    static const char cHex[] = "0123456789abcdef";
    const auto* Text = reinterpret_cast<const unsigned char*>(AName.data());
    for (size_t I = 0; I < AName.size();) {
        const unsigned char Byte = Text[I];
        if (Byte == '\\') {
            AOut += "\\\\";
        } else if (Byte == '\t') {
            AOut += "\\t";
        } else if (Byte == '\n') {
            AOut += "\\n";
        } else if (Byte < 0x20 || Byte == 0x7F) {
            AOut += "\\x";
            AOut += cHex[Byte >> 4];
            AOut += cHex[Byte & 0xF];
        } else if (Byte < 0x80) {
            AOut += static_cast<char>(Byte);
        } else if (const size_t Length = Utf8SequenceLength(Text + I, AName.size() - I); Length > 0) {
            AOut.append(AName.data() + I, Length);
            I += Length;
            continue;
        } else {
            AOut += "\\x";
            AOut += cHex[Byte >> 4];
            AOut += cHex[Byte & 0xF];
        }
        ++I;
    }
}

void AppendNumber(std::string& AOut, int64_t AValue)
{
    char Text[24];
    const auto Result = std::to_chars(Text, Text + sizeof(Text), AValue);
    AOut.append(Text, Result.ptr);
}

// ---- Times

// The mtime as the listing shows it: "-" for none (0), else UTC to the second. A local time is
// taken to the millisecond first (a day number rarely holds a whole second exactly), then turned
// into UTC by the process's zone, then cut to the second, as fls -m shows times.
std::string FormatModified(TDateTime ATime, bool ALocal)
{
    if (ATime == 0 || !std::isfinite(ATime))
        return "-";
    const double Milliseconds = std::round(DateTimeToUnixTime(ATime) * 1000.0);
    if (std::fabs(Milliseconds) > 9.0e15)
        return "-";
    const auto Whole = static_cast<int64_t>(Milliseconds);
    time_t Seconds = static_cast<time_t>(Whole / 1000 - (Whole % 1000 < 0 ? 1 : 0));
    std::tm Fields{};
    if (gmtime_r(&Seconds, &Fields) == nullptr)
        return "-";
    if (ALocal) {
        // The fields are the local wall clock; mktime finds the moment they name in the zone.
        Fields.tm_isdst = -1;
        errno = 0;
        const time_t Universal = mktime(&Fields);
        if (Universal == time_t(-1) && errno != 0)
            return "-";
        Seconds = Universal;
        if (gmtime_r(&Seconds, &Fields) == nullptr)
            return "-";
    }
    const int Year = Fields.tm_year + 1900;
    if (Year < 0 || Year > 9999)
        return "-";
    std::string Text = "0000-00-00T00:00:00Z";
    const auto Put = [&Text](size_t AEnd, int AValue) {
        for (size_t I = AEnd; AValue > 0; AValue /= 10)
            Text[--I] = static_cast<char>('0' + AValue % 10);
    };
    Put(4, Year);
    Put(7, Fields.tm_mon + 1);
    Put(10, Fields.tm_mday);
    Put(13, Fields.tm_hour);
    Put(16, Fields.tm_min);
    Put(19, Fields.tm_sec);
    return Text;
}

// ---- Output

class TOutput
{
public:
    TOutput() { FBuffer.reserve(cOutputBuffer); }
    void Write(std::string_view AText)
    {
        FBuffer.append(AText);
        Written();
    }
    // Lines are formatted into the buffer itself; Written hands it on once it is full.
    std::string& Buffer() { return FBuffer; }
    void Written()
    {
        if (FBuffer.size() >= cOutputBuffer)
            Flush();
    }
    // False once a write failed.
    bool Flush()
    {
        size_t Done = 0;
        while (!FFailed && Done < FBuffer.size()) {
            const ssize_t Written = write(STDOUT_FILENO, FBuffer.data() + Done, FBuffer.size() - Done);
            if (Written < 0 && errno == EINTR)
                continue;
            if (Written <= 0)
                FFailed = true;
            else
                Done += static_cast<size_t>(Written);
        }
        FBuffer.clear();
        return !FFailed;
    }

private:
    std::string FBuffer;
    bool FFailed = false;
};

// True when a run the reads left unread touches the file's data: its fragments on its drive, or,
// for a file without fragments, anywhere (a reader's structure reads under the file's read are
// not its data).
bool DataUnread(TFile& AFile, const TReadErrorScope& AErrors)
{
    if (AErrors.UnreadableCount() == 0)
        return false;
    TFileFragments Fragments;
    bool Resident = false;
    General->GetFileFragments(AFile, Fragments, Resident, -1);
    if (Resident)
        return false;
    if (Fragments.empty() || Drives->IsWrongNumber(AFile.FileInfo.aDriveNumber))
        return true;
    const int64_t First = Drives->List[static_cast<size_t>(AFile.FileInfo.aDriveNumber)].FirstSector;
    return std::any_of(AErrors.Entries().begin(), AErrors.Entries().end(), [&](const TReadErrorScope::TEntry& AEntry) {
        return std::any_of(Fragments.begin(), Fragments.end(), [&](const TFileFragment& AFragment) {
            const int64_t Start = First + AFragment.FirstSectorInDrive;
            return AFragment.FirstSectorInDrive >= 0 && AEntry.Range.StartingSector < Start + AFragment.SectorCount &&
                   Start < AEntry.Range.StartingSector + AEntry.Range.SectorCount;
        });
    });
}

// The SHA-256 of the file's data as the engine's file-data read gives it, piece by piece. A piece
// that comes back shorter (or longer) than asked is hashed as it came and ends the reading. "!"
// when the reads left sectors of its data unread (given as zeros).
std::string DataDigest(TFile& AFile, TBytes& ABuffer)
{
    const TReadErrorScope Errors;
    sha256_ctx Context;
    sha256_init(&Context);
    const int64_t Size = AFile.FileInfo.aSize;
    for (int64_t Offset = 0; Offset < Size;) {
        const int64_t Asked = std::min(cDataPiece, Size - Offset);
        General->GetFileData(ABuffer, AFile, Offset, Asked, -1);
        sha256_update(&Context, ABuffer.size(), ABuffer.data());
        if (static_cast<int64_t>(ABuffer.size()) != Asked)
            break;
        Offset += Asked;
    }
    if (DataUnread(AFile, Errors))
        return "!";
    uint8_t Digest[SHA256_DIGEST_SIZE];
    sha256_digest(&Context, SHA256_DIGEST_SIZE, Digest);
    static const char cHex[] = "0123456789abcdef";
    std::string Result;
    for (const uint8_t Byte : Digest) {
        Result += cHex[Byte >> 4];
        Result += cHex[Byte & 0xF];
    }
    return Result;
}

// ---- Memory figures of --stats

int64_t StatusBytes(const char* AField)
{
    FILE* Status = std::fopen("/proc/self/status", "r");
    if (Status == nullptr)
        return -1;
    char Line[256];
    int64_t Result = -1;
    const size_t Length = std::strlen(AField);
    while (std::fgets(Line, sizeof(Line), Status) != nullptr) {
        if (std::strncmp(Line, AField, Length) == 0 && Line[Length] == ':') {
            Result = std::strtoll(Line + Length + 1, nullptr, 10) * 1024;
            break;
        }
    }
    std::fclose(Status);
    return Result;
}

// Makes the peak resident size start again from the present one.
void ResetPeak()
{
    const int Descriptor = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (Descriptor < 0)
        return;
    if (write(Descriptor, "5", 1) != 1) {
        // An older kernel keeps the old peak: the figure then counts from it.
    }
    close(Descriptor);
}

struct TStats
{
    int64_t Files = 0;
    double AnalysisSeconds = 0;
    double ListingSeconds = 0;
    int64_t ListingPeakBytes = 0;
};

double SecondsSince(std::chrono::steady_clock::time_point AStart)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - AStart).count();
}

// ---- The listing of one volume

// The first 8 bytes of a text as a number that orders as the bytes do; a shorter text is padded
// with zeros, which no escaped text holds.
uint64_t OrderKey(std::string_view AText)
{
    uint64_t Key = 0;
    for (size_t I = 0; I < 8; ++I)
        Key = Key << 8 | (I < AText.size() ? static_cast<unsigned char>(AText[I]) : 0u);
    return Key;
}

// One found file of the volume: the order keys of its escaped path and name (most comparisons
// end there, without touching the found-file list), its file index and the slot of its folder's
// path.
struct TEntry
{
    uint64_t PathKey;
    uint64_t NameKey;
    uint32_t File;
    uint32_t Slot;
};

class TVolumeListing
{
public:
    TVolumeListing(int32_t ADriveNumber, int64_t APartition, const TOptions& AOptions, TOutput& AOutput)
        : FDrive(ADriveNumber), FPartition(std::to_string(APartition)), FOptions(AOptions), FOutput(AOutput),
          FLocal(ReaderGivesLocalTime(Drives->List[static_cast<size_t>(ADriveNumber)].FileSystem))
    {}

    // Writes the volume's lines; False when the found-file list is beyond what it can sort.
    bool Run(int64_t& AFiles)
    {
        if (Files->List.size() > size_t(UINT32_MAX))
            return false;
        FEntries.reserve(Files->List.size());
        Collect();
        AFiles = static_cast<int64_t>(FEntries.size());
        std::sort(FEntries.begin(), FEntries.end(),
                  [this](const TEntry& A, const TEntry& B) { return ComparePaths(A, B) < 0; });
        Print();
        return true;
    }

private:
    void Collect()
    {
        const TFileFolderNames Names(FDrive);
        std::unordered_map<int64_t, uint32_t> Slots{{cRootCluster, 0}};
        int64_t LastParent = cRootCluster;
        uint32_t LastSlot = 0;
        FFolders.assign(1, std::string());
        std::vector<std::string> Components;
        for (size_t I = 0; I < Files->List.size(); ++I) {
            const TFile& File = Files->List[I];
            // Entries of parent -1 are the drive's place in the folder tree, not files of it.
            if (File.FileInfo.aDriveNumber != FDrive || File.ParentCluster == cPseudoEntryParent)
                continue;
            // Files of one folder mostly come one after another.
            if (File.ParentCluster == LastParent) {
                AddEntry(I, LastSlot);
                continue;
            }
            auto Slot = Slots.find(File.ParentCluster);
            if (Slot == Slots.end()) {
                // Every file under the same parent has the same folders above it.
                std::string Folder;
                if (Names.Get(static_cast<int64_t>(I), Components)) {
                    for (const std::string& Component : Components) {
                        if (!Folder.empty())
                            Folder += '/';
                        AppendEscaped(Folder, Component);
                    }
                } else {
                    // The chain of parents breaks off or loops.
                    Folder = "?parent-" + std::to_string(File.ParentCluster);
                }
                FFolders.push_back(std::move(Folder));
                Slot = Slots.emplace(File.ParentCluster, static_cast<uint32_t>(FFolders.size() - 1)).first;
            }
            LastParent = File.ParentCluster;
            LastSlot = Slot->second;
            AddEntry(I, LastSlot);
        }
    }

    void AddEntry(size_t AFile, uint32_t ASlot)
    {
        const uint32_t Flag = IsPlainName(Files->List[AFile].FileInfo.strName) ? 0 : cEscapeFlag;
        TEntry Entry{0, 0, static_cast<uint32_t>(AFile), ASlot | Flag};
        char Path[8];
        size_t Length = 0;
        for (const std::string_view Part : PathParts(Entry, FBufferA)) {
            // An empty part (the root's delimiter) has no data to copy from.
            const size_t Count = std::min(Part.size(), sizeof(Path) - Length);
            if (Count > 0)
                std::memcpy(Path + Length, Part.data(), Count);
            Length += Count;
        }
        Entry.PathKey = OrderKey(std::string_view(Path, Length));
        Entry.NameKey = OrderKey(EscapedName(Entry, FBufferA));
        FEntries.push_back(Entry);
    }

    std::string_view EscapedName(const TEntry& AEntry, std::string& ABuffer) const
    {
        const std::string& Name = Files->List[AEntry.File].FileInfo.strName;
        if ((AEntry.Slot & cEscapeFlag) == 0)
            return Name;
        ABuffer.clear();
        AppendEscaped(ABuffer, Name);
        return ABuffer;
    }

    // The parts of an entry's path: its folder's path, the delimiter (none at the root), its name.
    std::array<std::string_view, 3> PathParts(const TEntry& AEntry, std::string& ABuffer) const
    {
        const std::string& Folder = FFolders[AEntry.Slot & ~cEscapeFlag];
        return {Folder, Folder.empty() ? std::string_view() : std::string_view("/"), EscapedName(AEntry, ABuffer)};
    }

    // The escaped paths compared bytewise, without joining them.
    int ComparePaths(const TEntry& A, const TEntry& B)
    {
        if ((A.Slot & ~cEscapeFlag) == (B.Slot & ~cEscapeFlag)) {
            if (A.NameKey != B.NameKey)
                return A.NameKey < B.NameKey ? -1 : 1;
            const std::string_view NameA = EscapedName(A, FBufferA);
            const std::string_view NameB = EscapedName(B, FBufferB);
            return NameA.compare(NameB);
        }
        if (A.PathKey != B.PathKey)
            return A.PathKey < B.PathKey ? -1 : 1;
        const auto PartsA = PathParts(A, FBufferA);
        const auto PartsB = PathParts(B, FBufferB);
        size_t IA = 0, OA = 0, IB = 0, OB = 0;
        for (;;) {
            while (IA < PartsA.size() && OA == PartsA[IA].size()) {
                ++IA;
                OA = 0;
            }
            while (IB < PartsB.size() && OB == PartsB[IB].size()) {
                ++IB;
                OB = 0;
            }
            if (IA == PartsA.size() || IB == PartsB.size())
                return (IA == PartsA.size() ? 0 : 1) - (IB == PartsB.size() ? 0 : 1);
            const size_t Count = std::min(PartsA[IA].size() - OA, PartsB[IB].size() - OB);
            const int Result = std::memcmp(PartsA[IA].data() + OA, PartsB[IB].data() + OB, Count);
            if (Result != 0)
                return Result;
            OA += Count;
            OB += Count;
        }
    }

    // Folders the engine makes after a walk (lost and found, and one in it per parent that was
    // never found) carry the time of the analysis, which no listing can expect.
    bool IsMadeByTheEngine(const TFile& AFile) const
    {
        const TFileInfo& Info = AFile.FileInfo;
        if (!Info.blnFolder)
            return false;
        if (Info.FirstCluster == cLostAndFoundCluster && AFile.ParentCluster == cRootCluster)
            return true;
        return AFile.ParentCluster == cLostAndFoundCluster &&
               Info.strName == Files->GetLostFolderName(FDrive, Info.FirstCluster, true);
    }

    // Appends the entry's line to ALine.
    void FormatLine(const TEntry& AEntry, std::string& ALine)
    {
        TFile& File = Files->List[AEntry.File];
        const TFileInfo& Info = File.FileInfo;
        ALine += FPartition;
        ALine += Info.blnFolder ? "\td" : "\t-";
        ALine += Info.blnDeleted ? "\tx\t" : "\t-\t";
        AppendNumber(ALine, Info.aSize);
        ALine += '\t';
        if (IsMadeByTheEngine(File)) {
            ALine += '-';
        } else {
            // Neighbours often share a time: the zone's rules are looked up once for them.
            if (Info.TimeStamp.dtModified != FLastTime || FLastTimeText.empty()) {
                FLastTime = Info.TimeStamp.dtModified;
                FLastTimeText = FormatModified(FLastTime, FLocal);
            }
            ALine += FLastTimeText;
        }
        ALine += '\t';
        if (FOptions.Data && !Info.blnFolder)
            ALine += DataDigest(File, FData);
        else
            ALine += '-';
        ALine += '\t';
        if (FOptions.Ids)
            AppendNumber(ALine, Info.FirstCluster);
        else
            ALine += '-';
        ALine += '\t';
        for (const std::string_view Part : PathParts(AEntry, FBufferA))
            ALine += Part;
        ALine += '\n';
    }

    // Lines in path order; the lines of one path in the order of their bytes.
    void Print()
    {
        std::string Line;
        std::vector<std::string> Same;
        for (size_t I = 0; I < FEntries.size();) {
            size_t End = I + 1;
            while (End < FEntries.size() && ComparePaths(FEntries[I], FEntries[End]) == 0)
                ++End;
            if (End == I + 1) {
                FormatLine(FEntries[I], FOutput.Buffer());
                FOutput.Written();
            } else {
                Same.clear();
                for (size_t J = I; J < End; ++J) {
                    Line.clear();
                    FormatLine(FEntries[J], Line);
                    Same.push_back(Line);
                }
                std::sort(Same.begin(), Same.end());
                for (const std::string& Each : Same)
                    FOutput.Write(Each);
            }
            I = End;
        }
    }

    int32_t FDrive;
    std::string FPartition;
    const TOptions& FOptions;
    TOutput& FOutput;
    bool FLocal;
    std::vector<std::string> FFolders;
    std::vector<TEntry> FEntries;
    std::string FBufferA;
    std::string FBufferB;
    TDateTime FLastTime = 0;
    std::string FLastTimeText;
    TBytes FData;
};

// The reader's listing of the drive, taken into the found-file list so that the same path
// routines serve it. A listing runs while work may go on, as the continue flag says; readers may
// leave the records' drive number at -1 (the caller holds the drive), and the listing gives them
// the drive's.
void GetFilesOf(int32_t ADriveNumber)
{
    // A listing runs as a job of its own, as the RAID layout search runs its listings: readers stop
    // their walks when the continue flag is clear.
    TContinueAnalyseScope Continue;
    TFileArray Result;
    {
        TContinueAnalyseScope Continue;
        General->GetFiles(&Drives->List[static_cast<size_t>(ADriveNumber)], Result, false, {});
    }
    TEngineWriteLock Lock;
    for (TFile& File : Result) {
        if (File.FileInfo.aDriveNumber < 0)
            File.FileInfo.aDriveNumber = ADriveNumber;
        Files->List.push_back(std::move(File));
    }
}

bool IsArrayBroken(const TMountedVolume& AVolume)
{
    return std::strcmp(ArrayStateOf(AVolume), "broken") == 0;
}

// The comment that goes before a volume's lines when several images are listed:
// "# volume<TAB>N<TAB>CAPTION<TAB>SIZE<TAB>STATE", the caption escaped as paths are, the size in
// bytes.
std::string VolumeComment(const TMountedVolume& AVolume)
{
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(AVolume.DriveNumber)];
    std::string Result = "# volume\t";
    AppendNumber(Result, AVolume.Partition);
    Result += '\t';
    AppendEscaped(Result, Drive.Caption);
    Result += '\t';
    AppendNumber(Result, Drive.SectorsCount * (Drive.BytesPerSector > 0 ? Drive.BytesPerSector : 512));
    Result += '\t';
    Result += ArrayStateOf(AVolume);
    Result += '\n';
    return Result;
}

int Run(const TOptions& AOptions)
{
    SetProgramFolder(VELMORA_LANGUAGE_ROOT);
    if (!LoadInterfaceLanguage("English")) {
        std::fprintf(stderr, "fs-listing: the English language files are not in %s/Language\n", VELMORA_LANGUAGE_ROOT);
        return cExitError;
    }
    OnShowMessage = [](const std::string& AText, int32_t, int32_t, int32_t) {
        if (!AText.empty())
            std::fprintf(stderr, "fs-listing: %s\n", AText.c_str());
        return int32_t(mrOk);
    };
    // As the main window does: the continue flag follows the analysis.
    OnAnalyseStateChanged = [](int32_t, bool AStarted) { ContinueAnalyse = AStarted; };
    if (AOptions.StandIn)
        InstallStandInReader(AOptions.Plant);

    // The images are mounted as a set, which looks for the arrays they complete; the arrays'
    // volumes stand for their members. One image in which no array was found is listed as it
    // stands: a bare volume as 0, a disk's partitions from 1, without volume comments. The
    // partition search looks at the image alone.
    const char* const Image = AOptions.Images.front().c_str();
    std::vector<TMountedVolume> Candidates;
    int32_t Mounted = -1;
    bool IsSet = false;
    if (AOptions.FullSearch) {
        Mounted = MountImageVolumes(Image, Candidates);
    } else {
        std::string Failed;
        std::vector<int32_t> ImageDrives;
        if (!MountImageSetVolumes(AOptions.Images, Candidates, ImageDrives, Failed)) {
            std::fprintf(stderr, "fs-listing: %s: the image could not be mounted\n", Failed.c_str());
            return cExitError;
        }
        IsSet = AOptions.Images.size() > 1 ||
                std::any_of(Candidates.begin(), Candidates.end(), [](const TMountedVolume& ACandidate) {
                    return ACandidate.Array >= 0 || std::strcmp(ArrayStateOf(ACandidate), "incomplete") == 0;
                });
        Mounted = ImageDrives.front();
        if (!IsSet)
            ImageVolumes(Mounted, Candidates);
    }
    if (Mounted < 0) {
        std::fprintf(stderr, "fs-listing: %s: the image could not be mounted\n", Image);
        return cExitError;
    }
    if (!AOptions.FullSearch && AOptions.Partition >= 0 &&
        std::none_of(Candidates.begin(), Candidates.end(),
                     [&](const TMountedVolume& ACandidate) { return ACandidate.Partition == AOptions.Partition; })) {
        if (IsSet)
            std::fprintf(stderr, "fs-listing: no partition %lld (the images have volumes 1 to %zu)\n",
                         static_cast<long long>(AOptions.Partition), Candidates.size());
        else if (Drives->IsPhysical(Mounted))
            std::fprintf(stderr, "fs-listing: %s: no partition %lld (the disk has partitions 1 to %zu)\n", Image,
                         static_cast<long long>(AOptions.Partition), Candidates.size());
        else
            std::fprintf(stderr, "fs-listing: %s: no partition %lld (a bare volume is partition 0)\n", Image,
                         static_cast<long long>(AOptions.Partition));
        return cExitError;
    }
    // The volumes to list in order, with the broken arrays of a set among them (announced, not
    // listed).
    std::vector<TMountedVolume> Recognised;
    size_t Readable = 0;
    TOutput Output;
    Output.Write(cHeader);
    if (AOptions.FullSearch) {
        PartRecAnalyseInfo.FullAnalyse = true;
        PartRecAnalyseInfo.AnalyseTypes = AOptions.SearchTypes;
        General->AnalyseSystem(Mounted);
        std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(Mounted)].SubDrives;
        std::stable_sort(SubDrives.begin(), SubDrives.end(), [](int32_t A, int32_t B) {
            return Drives->List[static_cast<size_t>(A)].FirstSector < Drives->List[static_cast<size_t>(B)].FirstSector;
        });
        // A search whose only find was the image itself leaves its files on the image's drive.
        if (SubDrives.empty())
            SubDrives.push_back(Mounted);
        int64_t Index = 0;
        for (const int32_t Sub : SubDrives) {
            const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Sub)];
            ++Index;
            int64_t SectorsPerCluster = 0;
            int64_t DataFirstSector = 0;
            if (Drive.FileSystem == fsFAT12 || Drive.FileSystem == fsFAT16 || Drive.FileSystem == fsFAT32) {
                SectorsPerCluster = Drive.FATInfo.SectorsPerCluster;
                DataFirstSector = Drive.FirstSector + Drive.FATInfo.DataFirstSector;
            } else if (Drive.FileSystem == fsExFAT) {
                SectorsPerCluster = Drive.exFATInfo.SectorsPerCluster;
                DataFirstSector = Drive.FirstSector + Drive.exFATInfo.DataFirstSector;
            }
            Output.Write("# sub-drive " + std::to_string(Index) + " " +
                         TDrives::GetSystemNameBySystem(Drive.FileSystem, true) + " " +
                         std::to_string(Drive.FirstSector) + " " + std::to_string(Drive.SectorsCount) + " " +
                         std::to_string(SectorsPerCluster) + " " + std::to_string(DataFirstSector) + "\n");
            if (AOptions.Partition < 0 || AOptions.Partition == Index)
                Recognised.push_back({Index, Sub});
        }
        Readable = Recognised.size();
        if (Recognised.empty()) {
            Output.Flush();
            std::fprintf(stderr, "fs-listing: %s: the partition search found nothing\n", Image);
            return cExitNothingRecognised;
        }
    }
    for (const TMountedVolume& Candidate : AOptions.FullSearch ? std::vector<TMountedVolume>() : Candidates) {
        if (AOptions.Partition >= 0 && Candidate.Partition != AOptions.Partition)
            continue;
        if (IsArrayBroken(Candidate)) {
            std::fprintf(stderr, "fs-listing: %s: the array cannot be read: too many members are missing\n",
                         Drives->List[static_cast<size_t>(Candidate.DriveNumber)].Caption.c_str());
            Recognised.push_back(Candidate);
            continue;
        }
        bool Known = false;
        {
            TEngineWriteLock Lock;
            Known = Drives->GetInfo(&Drives->List[static_cast<size_t>(Candidate.DriveNumber)], true, false) &&
                    Drives->List[static_cast<size_t>(Candidate.DriveNumber)].FileSystem != fsUnknown;
        }
        if (Known) {
            Recognised.push_back(Candidate);
            ++Readable;
        }
    }
    if (Readable == 0) {
        // The broken arrays of a set are still named.
        if (!Recognised.empty()) {
            for (const TMountedVolume& Volume : Recognised)
                Output.Write(VolumeComment(Volume));
            Output.Flush();
        }
        std::fprintf(stderr, "fs-listing: %s: no file system recognised\n", IsSet ? "the images" : Image);
        return cExitNothingRecognised;
    }

    TStats Stats;
    for (const TMountedVolume& Each : Recognised) {
        if (IsSet)
            Output.Write(VolumeComment(Each));
        if (IsArrayBroken(Each))
            continue;
        const int32_t Volume = Each.DriveNumber;
        auto Start = std::chrono::steady_clock::now();
        if (!AOptions.FullSearch) {
            if (AOptions.GetFiles)
                GetFilesOf(Volume);
            else
                General->AnalyseSystem(Volume);
        }
        Stats.AnalysisSeconds += SecondsSince(Start);
        const int64_t Resident = StatusBytes("VmRSS");
        ResetPeak();
        Start = std::chrono::steady_clock::now();
        int64_t Listed = 0;
        TVolumeListing Listing(Volume, Each.Partition, AOptions, Output);
        if (!Listing.Run(Listed)) {
            std::fprintf(stderr, "fs-listing: too many found files to sort\n");
            return cExitError;
        }
        Stats.ListingSeconds += SecondsSince(Start);
        Stats.Files += Listed;
        Stats.ListingPeakBytes = std::max(Stats.ListingPeakBytes, StatusBytes("VmHWM") - Resident);
        if (!AOptions.FullSearch)
            Files->Clear(Volume, false);
    }
    if (!Output.Flush()) {
        std::fprintf(stderr, "fs-listing: writing the listing failed: %s\n", std::strerror(errno));
        return cExitError;
    }
    if (AOptions.Stats)
        std::fprintf(stderr,
                     "fs-listing stats: files=%lld analysis-seconds=%.6f listing-seconds=%.6f "
                     "listing-peak-bytes=%lld\n",
                     static_cast<long long>(Stats.Files), Stats.AnalysisSeconds, Stats.ListingSeconds,
                     static_cast<long long>(Stats.ListingPeakBytes));
    return cExitListed;
}

// ---- Damaged runs (--damage)

struct TDamage
{
    int64_t Seed = 0;
    // (byte offset, bit) in ascending order.
    std::vector<std::pair<int64_t, uint8_t>> Flips;
};

bool ReadDamages(const std::string& APath, std::vector<TDamage>& ADamages)
{
    std::ifstream File(APath);
    if (!File)
        return false;
    std::string Line;
    while (std::getline(File, Line)) {
        if (Line.empty())
            continue;
        std::istringstream Fields(Line);
        TDamage Damage;
        if (!(Fields >> Damage.Seed))
            return false;
        std::string Flip;
        while (Fields >> Flip) {
            const size_t Colon = Flip.find(':');
            int64_t Offset = -1;
            int Bit = -1;
            if (Colon == Flip.npos ||
                std::from_chars(Flip.data(), Flip.data() + Colon, Offset).ptr != Flip.data() + Colon ||
                std::from_chars(Flip.data() + Colon + 1, Flip.data() + Flip.size(), Bit).ptr !=
                    Flip.data() + Flip.size() ||
                Offset < 0 || Bit < 0 || Bit > 7)
                return false;
            Damage.Flips.emplace_back(Offset, static_cast<uint8_t>(Bit));
        }
        std::sort(Damage.Flips.begin(), Damage.Flips.end());
        ADamages.push_back(std::move(Damage));
    }
    return true;
}

// Each damage on a fresh engine whose reads of the image deliver the flipped bits.
int RunDamaged(const TOptions& AOptions)
{
    std::vector<TDamage> Damages;
    if (!ReadDamages(AOptions.DamageFile, Damages)) {
        std::fprintf(stderr, "fs-listing: %s: not a list of damages\n", AOptions.DamageFile.c_str());
        return cExitError;
    }
    std::error_code Error;
    const std::filesystem::path Image = std::filesystem::canonical(AOptions.Images.front(), Error);
    if (Error) {
        std::fprintf(stderr, "fs-listing: %s: %s\n", AOptions.Images.front().c_str(), Error.message().c_str());
        return cExitError;
    }
    for (const TDamage& Damage : Damages) {
        std::fprintf(stderr, "fs-listing: seed %lld begin\n", static_cast<long long>(Damage.Seed));
        std::fflush(stderr);
        int Result = cExitError;
        try {
            CreateEngine();
            // The engine names a device by the path it was given; whether that is the image is
            // asked once per path.
            std::mutex Lock;
            std::unordered_map<std::string, bool> IsImage;
            General->SetDeviceHooks(
                {nullptr, nullptr, [&](const std::string& APath, int64_t AOffset, uint8_t* ABuffer, int64_t ALength) {
                     {
                         std::lock_guard<std::mutex> Guard(Lock);
                         auto [Entry, Added] = IsImage.try_emplace(APath, false);
                         if (Added) {
                             std::error_code Ignored;
                             Entry->second = std::filesystem::equivalent(APath, Image, Ignored);
                         }
                         if (!Entry->second)
                             return;
                     }
                     auto Flip = std::lower_bound(Damage.Flips.begin(), Damage.Flips.end(),
                                                  std::make_pair(AOffset, uint8_t(0)));
                     for (; Flip != Damage.Flips.end() && Flip->first < AOffset + ALength; ++Flip)
                         ABuffer[Flip->first - AOffset] ^= static_cast<uint8_t>(1u << Flip->second);
                 }});
            Result = Run(AOptions);
        } catch (const std::exception& AError) {
            std::fprintf(stderr, "fs-listing: %s\n", AError.what());
            Result = cExitError;
        }
        FreeEngine();
        std::fflush(stdout);
        std::fprintf(stderr, "fs-listing: seed %lld end %d\n", static_cast<long long>(Damage.Seed), Result);
        std::fflush(stderr);
    }
    return cExitListed;
}

} // namespace

int main(int argc, char** argv)
{
    TOptions Options;
    if (!ParseOptions(argc, argv, Options)) {
        std::fputs(cUsage, stderr);
        return cExitError;
    }
    if (!Options.DamageFile.empty())
        return RunDamaged(Options);
    int Result = cExitError;
    try {
        CreateEngine();
        Result = Run(Options);
    } catch (const std::exception& AError) {
        std::fprintf(stderr, "fs-listing: %s\n", AError.what());
        Result = cExitError;
    }
    FreeEngine();
    return Result;
}
