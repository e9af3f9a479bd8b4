// The VMware reader: machine folders, VMDK descriptors and split disks, snapshot lists and the
// sparse extent formats.
#include "e_uVMware.h"

#include "e_uDrives.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <unordered_set>

// Turns VMware disk files into what the VM layer works with: a list of mountable disks for a
// machine folder, and for one disk a map of where each stretch of virtual sectors lies in its
// file. Registration fills hook tables with lambdas that reach the single reader object through
// this pointer, which is null before registration and after release. Listing turns descriptors and
// snapshot lists into mount entries. Mapping goes from a header through a grain directory to the
// grain tables and adds runs in disk order. File access goes through the global VM, which must
// exist before a hook runs.
TVMware* VMware = nullptr;

namespace {

constexpr int64_t cSectorSize = 512;
// Directories are read in pieces of 128 KiB.
constexpr int64_t cDirectoryPieceSectors = 256;
// This is 131072 bytes, so one piece holds 32768 directory entries of 4 bytes or 16384 entries of
// 8 bytes.
constexpr int64_t cDirectoryPieceBytes = cDirectoryPieceSectors * cSectorSize;
// Text files (descriptors, snapshot lists) are read up to this size; an embedded descriptor is
// at most 0x8000 sectors.
constexpr int64_t cMaxTextBytes = int64_t(16) << 20;
// At 512 bytes a sector this comes to 16 MiB, the same size as cMaxTextBytes.
constexpr uint64_t cMaxEmbeddedDescriptorSectors = 0x8000;
// Format limits checked before anything is derived from a header: grains of at most 512 MiB
// (compressed ones, which inflate into one buffer, of at most 16 MiB), tables of at most 65536
// entries, disks of at most 2^48 sectors, sector numbers whose byte positions fit 64 bits.
constexpr uint64_t cMaxGrainSectors = uint64_t(1) << 20;
constexpr uint64_t cMaxCompressedGrainSectors = uint64_t(1) << 15;
// A table of 65536 four-byte entries takes 256 KiB, which bounds the single read WalkTables32
// makes for a table.
constexpr uint64_t cMaxTableEntries = uint64_t(1) << 16;
// 2^48 sectors are 2^57 bytes, so the size of a disk within this limit still fits a signed 64-bit
// byte count.
constexpr uint64_t cMaxVirtualSectors = uint64_t(1) << 48;
constexpr uint64_t cMaxSectorNumber = uint64_t(1) << 54;

// Hosted sparse header ("KDMV"), the hosted sparse extent header of the VMDK format.
constexpr uint64_t cHostedSignature = 0x564D444B;
// These are byte positions in a packed header. The 8-byte capacity starts at 12 and the grain size
// follows at 20, neither on an 8-byte boundary, so a plain struct laid over the bytes would be
// padded differently.
constexpr int64_t cHostedVersion = 4;
constexpr int64_t cHostedFlags = 8;
constexpr int64_t cHostedCapacity = 12;
constexpr int64_t cHostedGrainSize = 20;
constexpr int64_t cHostedDescriptorOffset = 28;
constexpr int64_t cHostedDescriptorSize = 36;
constexpr int64_t cHostedNumGTEsPerGT = 44;
constexpr int64_t cHostedRgdOffset = 48;
constexpr int64_t cHostedGdOffset = 56;
constexpr int64_t cHostedOverHead = 64;
constexpr int64_t cHostedCompressAlgorithm = 77;
// Flags: table entry 1 is a zeroed grain (bit 2); grains are compressed (bit 16).
constexpr uint32_t cHostedFlagZeroedGrain = 1u << 2;
// The flag alone does not select decompression: ReadGrainsHosted also requires the deflate
// algorithm number.
constexpr uint32_t cHostedFlagCompressed = 1u << 16;
constexpr uint16_t cCompressionDeflate = 1;
// A stream-optimised extent written in the exported form has gdOffset all ones; its real header
// is the footer copy that sits before the end-of-stream marker, 1024 bytes before the end.
constexpr uint64_t cGDAtEnd = ~uint64_t(0);
constexpr int64_t cFooterFromEnd = 1024;
// A compressed grain begins with a marker: the grain's first sector (8 bytes) and the length of
// the zlib stream that follows (4 bytes).
constexpr int64_t cMarkerSize = 12;
constexpr int64_t cMarkerLength = 8;

// Server sparse header ("COWD").
constexpr int64_t cServerHeaderBytes = 2048;
constexpr int64_t cServerVersion = 4;
constexpr int64_t cServerFlags = 8;
constexpr int64_t cServerNumSectors = 12;
constexpr int64_t cServerGrainSize = 16;
constexpr int64_t cServerGdOffset = 20;
constexpr int64_t cServerNumGDEntries = 24;
constexpr int64_t cServerFreeSector = 28;
constexpr int64_t cServerParentName = 32;
constexpr int32_t cServerParentNameLength = 1024;
// The table length is fixed for this format and not taken from the header. A table is therefore 16
// KiB: 4096 entries of 4 bytes.
constexpr int64_t cServerTableEntries = 4096;

// Space-efficient sparse header (0xCAFEBABE), all fields 64-bit.
constexpr int64_t cSeSparseCapacity = 16;
constexpr int64_t cSeSparseGrainSize = 24;
constexpr int64_t cSeSparseGrainTableSize = 32;
constexpr int64_t cSeSparseGrainDirectoryOffset = 128;
constexpr int64_t cSeSparseGrainTablesOffset = 144;
constexpr int64_t cSeSparseGrainsOffset = 192;
// With 64 entries to a sector this allows tables of 262144 entries, or 2 MiB.
constexpr uint64_t cMaxSeSparseTableSectors = 4096;
constexpr int64_t cSeSparseEntriesPerSector = 64;
// 16384 entries of 8 bytes fill exactly cDirectoryPieceSectors. ReadGrainsSeSparse steps through a
// table by that sector count, so the two constants must change together.
constexpr int64_t cSeSparseTablePieceEntries = 16384;

// A text shorter than the prefix compares unequal, so no length test is needed. An empty prefix
// matches every text.
bool StartsWith(const std::string& AText, const std::string& APrefix)
{
    return AText.compare(0, APrefix.size(), APrefix) == 0;
}

// The length test has to come first: without it the unsigned subtraction would wrap for a text
// shorter than the suffix.
bool EndsWith(const std::string& AText, const std::string& ASuffix)
{
    return AText.size() >= ASuffix.size() && AText.compare(AText.size() - ASuffix.size(), ASuffix.size(), ASuffix) == 0;
}

bool Contains(const std::string& AText, const std::string& APart)
{
    return AText.find(APart) != std::string::npos;
}

// Accepts plain decimal digits only, with no sign or blank. On failure AValue keeps its old
// content, so callers can preset a default.
bool ParseUInt64(const std::string& AText, uint64_t& AValue)
{
    // The largest 64-bit value, 18446744073709551615, has 20 digits. Twenty digits can still be
    // too large, which the overflow checks below catch.
    if (AText.empty() || AText.size() > 20)
        return false;
    uint64_t Value = 0;
    for (const char Char : AText) {
        if (!std::isdigit(static_cast<unsigned char>(Char)))
            return false;
        if (__builtin_mul_overflow(Value, uint64_t(10), &Value) ||
            __builtin_add_overflow(Value, uint64_t(Char - '0'), &Value))
            return false;
    }
    AValue = Value;
    return true;
}

// Takes one optional sign and leaves the digits to ParseUInt64, so "+-5" fails on the second sign.
// The magnitude is limited to INT32_MAX, so the negation cannot overflow and -2147483648 is
// refused.
bool ParseInt32(const std::string& AText, int32_t& AValue)
{
    std::string Digits = AText;
    bool Negative = false;
    if (!Digits.empty() && (Digits[0] == '-' || Digits[0] == '+')) {
        Negative = Digits[0] == '-';
        Digits.erase(0, 1);
    }
    uint64_t Value = 0;
    if (!ParseUInt64(Digits, Value) || Value > uint64_t(INT32_MAX))
        return false;
    AValue = Negative ? -static_cast<int32_t>(Value) : static_cast<int32_t>(Value);
    return true;
}

std::string FolderOf(const std::string& APath)
{
    return std::filesystem::path(APath).parent_path().string();
}

// Names inside VMware's files may use Windows separators, which std::filesystem does not split on
// other platforms. Both kinds are treated alike here, so "VM\disk.vmdk" and "VM/disk.vmdk" both
// give "disk.vmdk".
std::string FileNameOf(const std::string& APath)
{
    std::string Name = APath;
    std::replace(Name.begin(), Name.end(), '\\', '/');
    const size_t Slash = Name.find_last_of('/');
    return Slash == std::string::npos ? Name : Name.substr(Slash + 1);
}

enum TTextKind : uint8_t
{
    tkAnsi,
    tkUTF8,
    tkUTF7
};

// The lines of a text file: a byte-order mark decides the encoding, else AKind ("the system ANSI
// code page" is Windows-1252). The text ends at its first NUL (qemu pads descriptors with them).
std::vector<std::string> DecodeLines(const TBytes& AData, TTextKind AKind)
{
    const uint8_t* Data = AData.data();
    size_t Length = AData.size();
    if (Length >= 2 && ((Data[0] == 0xFF && Data[1] == 0xFE) || (Data[0] == 0xFE && Data[1] == 0xFF))) {
        const bool Little = Data[0] == 0xFF;
        size_t End = 2;
        // The end is a pair of zero bytes, since a plain Latin letter in UTF-16 already contains
        // one zero byte. Stepping by two keeps the pairs aligned, and an odd last byte is left
        // out.
        while (End + 1 < Length && (Data[End] != 0 || Data[End + 1] != 0))
            End += 2;
        return SplitLines(DecodeText(Little ? teUTF16LE : teUTF16BE, Data + 2, End - 2));
    }
    size_t Skip = 0;
    // The mark overrides the kind the caller asked for, and is skipped so that it does not become
    // part of the first line.
    if (Length >= 3 && Data[0] == 0xEF && Data[1] == 0xBB && Data[2] == 0xBF) {
        Skip = 3;
        AKind = tkUTF8;
    }
    size_t End = Skip;
    while (End < Length && Data[End] != 0)
        ++End;
    Length = End - Skip;
    switch (AKind) {
    case tkUTF8:
        return SplitLines(DecodeText(teUTF8, Data + Skip, Length));
    case tkUTF7:
        return SplitLines(TVMware::DecodeUTF7(Data + Skip, Length));
    default:
        return SplitLines(DecodeText(teWindows1252, Data + Skip, Length));
    }
}

// Recognises the same marks as DecodeLines. A caller uses it to learn that the encoding is already
// settled and that a declaration in the text must not change it.
bool HasByteOrderMark(const TBytes& AData)
{
    return (AData.size() >= 2 && ((AData[0] == 0xFF && AData[1] == 0xFE) || (AData[0] == 0xFE && AData[1] == 0xFF))) ||
           (AData.size() >= 3 && AData[0] == 0xEF && AData[1] == 0xBB && AData[2] == 0xBF);
}

// A descriptor in the code page, unless it declares itself UTF-8 (VMware writes encoding="UTF-8"
// into the descriptors it makes, and its file names are then UTF-8).
std::vector<std::string> DecodeDescriptor(const TBytes& AData)
{
    // The first pass in the code page is enough to find the declaration, because the key and its
    // value are ASCII and have the same bytes in UTF-8. Only then is the same data decoded again.
    std::vector<std::string> Lines = DecodeLines(AData, tkAnsi);
    if (HasByteOrderMark(AData))
        return Lines;
    for (const std::string& Line : Lines) {
        // The search ends at the extent section, so a declaration counts only when it stands above
        // the extents.
        const std::string Trimmed = TrimText(Line);
        if (StartsWith(Trimmed, "#") && Contains(LowerCaseAscii(Trimmed), "extent description"))
            break;
        std::string Key;
        std::string Value;
        TVMware::SplitKeyValue(Trimmed, Key, Value);
        if (Key == "encoding" && LowerCaseAscii(Value) == "utf-8")
            return DecodeLines(AData, tkUTF8);
    }
    return Lines;
}

// The bound of a map built from a file of AFileSize bytes: one grain per stretch of allocated
// grains and one per gap between them, plus the table boundaries.
size_t MaxGrainsFor(int64_t AFileSize, int64_t AGrainBytes, int64_t ATables)
{
    // An unknown size is taken as 64 GiB. Each table needs a 4-byte directory entry, so a file
    // cannot hold more of them than a quarter of its bytes. For a 1 GiB file, 64 KiB grains and 32
    // tables the bound is 2 * 16384 + 2 * 32 + 1024 = 33856.
    const int64_t Size = AFileSize > 0 ? AFileSize : (int64_t(1) << 36);
    const int64_t Grains = Size / std::max<int64_t>(AGrainBytes, 1);
    const int64_t Tables = std::min<int64_t>(ATables, Size / 4 + 1);
    return static_cast<size_t>(2 * Grains + 2 * Tables + 1024);
}

// Rounds up for a non-negative A and a positive B: 129 by 128 gives 2, and 0 gives 0. Adding the
// remainder test avoids the overflow that A + B - 1 could cause near the top of the range.
int64_t CeilDiv(int64_t A, int64_t B)
{
    return A / B + (A % B != 0 ? 1 : 0);
}

// The grain directory of 32-bit entries and its tables (hosted and server sparse extents).
struct TTableWalk
{
    // DirectorySector counts from the start of the file and GrainSize is in sectors. Tables is the
    // number of directory entries to visit, which may be less than the directory holds.
    int64_t DirectorySector = 0;
    int64_t Tables = 0;
    int64_t EntriesPerTable = 0;
    int64_t GrainSize = 0;
    bool ZeroedGrain = false;
    bool Compressed = false;
};

// Reads the directory in pieces, then each table it names, and adds one run for every entry in
// disk order. The map gets positions from the running total of added lengths, so each branch must
// add exactly the sectors its entry covers, even when nothing could be read. The caller must have
// checked the grain size, the table length and the directory sector.
void WalkTables32(const TVMFileName& AFileName, PVMFile AFile, const TTableWalk& AWalk)
{
    const int64_t FileSize = VM->FileSize(AFileName);
    const int64_t GrainBytes = AWalk.GrainSize * cSectorSize;
    // A compressed grain can shrink to a single sector in the file, so the bound for a compressed
    // extent counts sectors and not whole grains. Counting grains would stop the map too early.
    TVMGrainMap Map(*AFile, MaxGrainsFor(FileSize, AWalk.Compressed ? cSectorSize : GrainBytes, AWalk.Tables));
    const int64_t TableBytes = AWalk.EntriesPerTable * 4;
    // With 512 entries and grains of 128 sectors one table covers 65536 sectors, or 32 MiB of the
    // disk.
    const int64_t TableSectors = AWalk.EntriesPerTable * AWalk.GrainSize;
    // compressBound gives the longest output zlib makes for a grain of this size, and 64 bytes are
    // added as slack. A longer length in a marker is not believed.
    const int64_t MaxStream = static_cast<int64_t>(compressBound(static_cast<uLong>(GrainBytes))) + 64;
    // Holds the sectors of tables already used, so that many directory entries pointing at one
    // table cannot multiply the work and the map.
    std::unordered_set<uint64_t> Seen;
    TBytes Directory;
    TBytes Table;
    TBytes Marker;
    int64_t Remaining = AWalk.Tables;
    for (int64_t Piece = 0; Remaining > 0 && !Map.IsFull(); ++Piece) {
        // The last piece may be short: 40000 tables are read as 32768 entries and then 7232.
        const int64_t Entries = std::min(Remaining, cDirectoryPieceBytes / 4);
        int64_t Sector = 0;
        // The position is computed with overflow checks, and the cast to unsigned makes a negative
        // sum fail the limit too.
        if (__builtin_mul_overflow(Piece, cDirectoryPieceSectors, &Sector) ||
            __builtin_add_overflow(Sector, AWalk.DirectorySector, &Sector) || uint64_t(Sector) > cMaxSectorNumber)
            break;
        // Without this piece of the directory nothing later can be placed, so the walk ends and
        // the runs added so far stay in the map.
        if (!VM->ReadFileData(AFileName, Sector * cSectorSize, Entries * 4, Directory))
            break;
        for (int64_t I = 0; I < Entries && !Map.IsFull(); ++I) {
            const uint64_t TableSector = GetUIntFromBytes(Directory, I * 4, 4);
            // An entry of 0 is no table: all its grains are unallocated. A table that lies past
            // the end of the file, or that another entry named already, counts as unreadable.
            const bool Readable = TableSector != 0 &&
                                  (FileSize <= 0 || int64_t(TableSector) * cSectorSize + TableBytes <= FileSize) &&
                                  Seen.insert(TableSector).second &&
                                  VM->ReadFileData(AFileName, int64_t(TableSector) * cSectorSize, TableBytes, Table);
            if (!Readable) {
                // The whole reach of the table is added as one unallocated run, so the tables
                // after it keep their places on the disk.
                Map.Add(cVMGrainUnallocated, TableSectors);
            } else {
                for (int64_t J = 0; J < AWalk.EntriesPerTable; ++J) {
                    const uint64_t Grain = GetUIntFromBytes(Table, J * 4, 4);
                    if (Grain == 0) {
                        // Unallocated is kept apart from zero: this extent has no data for the
                        // grain, whereas a zeroed grain has a known content.
                        Map.Add(cVMGrainUnallocated, AWalk.GrainSize);
                    } else if (Grain == 1 && AWalk.ZeroedGrain) {
                        // Entry 1 has this meaning only when the header's flag says so. Without
                        // the flag it falls through and is an ordinary sector number, so this test
                        // must stay ahead of the two branches below.
                        Map.Add(cVMGrainZero, AWalk.GrainSize);
                    } else if (AWalk.Compressed) {
                        // The 32-bit entry is widened before the multiplication, as byte positions
                        // beyond 4 GiB are normal.
                        const int64_t At = int64_t(Grain) * cSectorSize;
                        int64_t Length = 0;
                        if (VM->ReadFileData(AFileName, At, cMarkerSize, Marker))
                            Length = static_cast<int64_t>(GetUIntFromBytes(Marker, cMarkerLength, 4));
                        // A length that no stream of one grain can have leaves the grain unreadable.
                        if (Length > MaxStream)
                            Length = 0;
                        // The stream starts after the 12-byte marker. A length of 0 stands for a
                        // marker that could not be read or believed, and the grain is still added
                        // so that its sectors keep their place.
                        Map.AddCompressed(At + cMarkerSize, Length, AWalk.GrainSize);
                    } else {
                        Map.Add(static_cast<int64_t>(Grain), AWalk.GrainSize);
                    }
                }
            }
            VM->Pump();
        }
        // Tables are counted down by the entries of the piece, whether or not they were readable.
        Remaining -= Entries;
        VM->Pump();
    }
    // The index of compressed streams is handed over once, after the walk, and also when the walk
    // ended early. It is moved out, so Map.Compressed must not be used after this call.
    if (AWalk.Compressed)
        VM->StoreCompressedIndex(AFileName, vcZlib, std::move(Map.Compressed));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Listing
// ---------------------------------------------------------------------------------------------

TVMMountFiles TVMware::GetFiles(const std::string& APath)
{
    // Works in a fixed order: part files are dropped from the list, the rest are described,
    // snapshot names are matched to the finished entries, and parents are linked last. An
    // exception ends the work, but the entries collected up to then are still returned.
    TVMMountFiles Result;
    try {
        std::vector<std::string> Files = TVM::ListFiles(APath, {".vmdk"});
        DeleteSubFiles(Files);
        for (const std::string& File : Files) {
            TVMMountFile Entry;
            Entry.Path = File;
            Entry.Date = TVM::GetFileDate(File);
            // -1 stands for no parent, the same value ReadSnapshotVMDKSplit uses for a snapshot
            // without one.
            Entry.ParentNumber = -1;
            const TVMFileName Name{true, File, nullptr};
            const TVMFileType Type = VM->GetFileType(Name);
            // A false result leaves the file out of the list, as for a descriptor whose extent is
            // a physical drive.
            if (GetFileInfo(Name, Type, Entry.UUID, Entry.ParentUUID, Entry.ParentPath, Entry.Size, Entry.IsSimpleDSK))
                Result.push_back(std::move(Entry));
            VM->Pump();
        }
        // This pass has to wait until Result is complete, because names are written into existing
        // entries. ReadVMSD empties Snapshots first, so nothing carries over from one list to the
        // next.
        for (const std::string& File : TVM::ListFiles(APath, {".vmsd"})) {
            TSnapshots Snapshots;
            ReadVMSD(File, Snapshots);
            ApplySnapshotNames(Snapshots, Result);
        }
        TVM::UpdateParentFiles(Result);
    } catch (...) {
        NoteAnalyseFailure();
    }
    return Result;
}

// Removes the files that are parts of another disk in the list, so that a split disk shows up
// once, through its descriptor.
void TVMware::DeleteSubFiles(std::vector<std::string>& AFiles)
try {
    if (AFiles.size() < 2)
        return;
    for (size_t I = AFiles.size(); I-- > 0;) {
        for (size_t J = 0; J < AFiles.size(); ++J) {
            if (J != I && IsSubFile(AFiles[I], AFiles[J])) {
                AFiles.erase(AFiles.begin() + static_cast<std::ptrdiff_t>(I));
                break;
            }
        }
    }
} catch (...) {
    NoteAnalyseFailure();
}

// A part has its owner's name, a dash and a known ending. For the owner "disk.vmdk",
// "disk-flat.vmdk" and "disk-s001.vmdk" are parts, but "disk-000001.vmdk" is not: a digit after
// the dash marks a snapshot disk, which must stay in the list. Only file names are compared,
// without regard to case, and a failure counts as no part.
bool TVMware::IsSubFile(const std::string& AFile, const std::string& AOwner)
try {
    const std::string Extension = std::filesystem::path(AFile).extension().string();
    // Cuts the length of AFile's extension from both names, which suits a list where the files
    // share one extension.
    const auto Shorten = [&](const std::string& APath) {
        std::string Name = LowerCaseAscii(FileNameOf(APath));
        if (Name.size() >= Extension.size())
            Name.resize(Name.size() - Extension.size());
        return Name;
    };
    const std::string File = Shorten(AFile);
    const std::string Owner = Shorten(AOwner) + "-";
    if (!StartsWith(File, Owner))
        return false;
    const std::string Rest = File.substr(Owner.size());
    if (Rest == "flat" || Rest == "delta" || Rest == "sesparse")
        return true;
    // What remains must be one character that is no digit, then a number: "s001" is split into "s"
    // and "001".
    if (Rest.size() < 2 || std::isdigit(static_cast<unsigned char>(Rest[0])))
        return false;
    int32_t Number = 0;
    return ParseInt32(Rest.substr(1), Number);
} catch (...) {
    return false;
}

// Fills the outputs according to the type, after resetting them, so no value of an earlier file
// survives. False comes only from a separate descriptor that ParseDescriptor turns down. An
// exception still gives true, with whatever had been filled in by then. Space-efficient extents
// take the default branch and report the plain file size.
bool TVMware::GetFileInfo(const TVMFileName& AFileName, TVMFileType AType, std::string& UUID, std::string& AParentUUID,
                          std::string& AParentPath, uint64_t& ASize, bool& ASimpleDSK)
{
    UUID.clear();
    AParentUUID.clear();
    AParentPath.clear();
    ASize = 0;
    ASimpleDSK = false;
    try {
        const std::string Folder = AFileName.IsMounted ? FolderOf(AFileName.Path) : std::string();
        switch (AType) {
        case vftVMDK_Split: {
            // A descriptor found on a drive has no host file to load. It is parsed as empty text,
            // which leaves size and parent blank but still reports the file.
            const TBytes Text = AFileName.IsMounted ? VM->LoadHostFile(AFileName.Path, cMaxTextBytes) : TBytes();
            return ParseDescriptor(DecodeDescriptor(Text), Folder, UUID, AParentUUID, AParentPath, ASize);
        }
        case vftVMDK_Hosted: {
            const TVMDKHeaderHosted Header = ReadHeaderHosted(AFileName);
            // The limits are checked before the products below are formed. A header without an
            // embedded descriptor, such as that of one extent of a split disk, leaves the size at
            // 0 and the parent empty.
            if (Header.descriptorOffset > 0 && Header.descriptorSize > 0 &&
                Header.descriptorSize <= cMaxEmbeddedDescriptorSectors && Header.descriptorOffset < cMaxSectorNumber) {
                TBytes Text;
                VM->ReadFileData(AFileName, static_cast<int64_t>(Header.descriptorOffset) * cSectorSize,
                                 static_cast<int64_t>(Header.descriptorSize) * cSectorSize, Text);
                // The verdict on the extents is not used here: a hosted sparse file holds its own
                // grains and is reported whatever its descriptor names.
                ParseDescriptor(DecodeDescriptor(Text), Folder, UUID, AParentUUID, AParentPath, ASize);
            }
            return true;
        }
        case vftVMDK_Server: {
            const TVMDKHeaderServer Header = ReadHeaderServer(AFileName);
            // The parent's name is a host path named by the disk: resolved like a descriptor's.
            AParentPath = VM->ResolveDiskPath(Header.parentFileName, Folder);
            // The cast comes before the product: 8388608 sectors of 512 bytes are 2^32 bytes,
            // which would wrap to 0 in 32 bits.
            ASize = uint64_t(Header.numSectors) * cSectorSize;
            return true;
        }
        default: {
            // For a plain image the size comes from the mounted file, or from the drive's geometry
            // when the source is a drive. Negative values become 0, as they would turn into huge
            // numbers when cast to unsigned.
            if (AFileName.IsMounted) {
                const int64_t Size = TDrives::MountFileSize(AFileName.Path);
                ASize = Size > 0 ? uint64_t(Size) : 0;
            } else if (AFileName.DriveInfo != nullptr && AFileName.DriveInfo->SectorsCount > 0) {
                ASize = uint64_t(std::max(AFileName.DriveInfo->BytesPerSector, 0)) *
                        uint64_t(AFileName.DriveInfo->SectorsCount);
            }
            ASimpleDSK = true;
            return true;
        }
        }
    } catch (...) {
        return true;
    }
}

// Walks the lines with one state, inside or outside the extent section. Extent lines add to ASize,
// and other lines are read as keys. ASize is added to and not reset, so the caller must pass 0.
// False means that an extent is no ordinary file. After an exception the result is true, with the
// values found so far.
bool TVMware::ParseDescriptor(const std::vector<std::string>& ALines, const std::string& AFolder, std::string& UUID,
                              std::string& AParentUUID, std::string& AParentPath, uint64_t& ASize)
{
    bool InSection = false;
    try {
        for (const std::string& Raw : ALines) {
            const std::string Line = TrimText(Raw);
            if (StartsWith(Line, "#")) {
                // Any comment line closes an open section, so the heading that follows the extents
                // brings the parser back to reading keys. Heading lines themselves never count as
                // extents or keys.
                if (InSection)
                    InSection = false;
                else if (Contains(LowerCaseAscii(Line), "extent description"))
                    InSection = true;
                continue;
            }
            if (InSection) {
                if (Contains(Line, "\\\\.\\PhysicalDrive"))
                    return false;
                // An extent that names something other than a regular file (a device, a FIFO, a
                // link to one) maps no disk file: the descriptor is not offered.
                const size_t Quote = Line.find('"');
                if (Quote != std::string::npos) {
                    std::string Name = Line.substr(Quote + 1);
                    const size_t Close = Name.find('"');
                    if (Close != std::string::npos)
                        Name.resize(Close);
                    const std::string Path = VM->ResolveDiskPath(TrimText(Name), AFolder);
                    std::error_code Error;
                    const auto Status = std::filesystem::status(Path, Error);
                    // A file that is missing or cannot be examined does not turn the descriptor
                    // down; only one that exists and is not regular does. The status call follows
                    // links, so a link is judged by its target.
                    if (!Path.empty() && !Error && std::filesystem::exists(Status) &&
                        !std::filesystem::is_regular_file(Status))
                        return false;
                }
                // The size is the second word. In RW 4192256 SPARSE "disk-s001.vmdk" that is
                // 4192256 sectors, which adds 2146435072 bytes.
                const size_t Space = Line.find(' ');
                if (Space == std::string::npos)
                    continue;
                std::string Size = TrimText(Line.substr(Space + 1));
                const size_t Next = Size.find(' ');
                if (Next != std::string::npos)
                    Size.resize(Next);
                uint64_t Sectors = 0;
                uint64_t Bytes = 0;
                // Bytes first takes the product and then the new total, and ASize changes only if
                // both steps fit 64 bits. An extent that would overflow is left out of the size.
                if (ParseUInt64(Size, Sectors) && !__builtin_mul_overflow(Sectors, uint64_t(cSectorSize), &Bytes) &&
                    !__builtin_add_overflow(ASize, Bytes, &Bytes))
                    ASize = Bytes;
                continue;
            }
            std::string Key;
            std::string Value;
            SplitKeyValue(Line, Key, Value);
            if (Key.empty() || Value.empty())
                continue;
            // SplitKeyValue returns keys in lower case, so the names compared here must be written
            // in lower case as well.
            if (Key == "ddb.uuid.image")
                UUID = ClearZeroUUID(Value);
            else if (Key == "ddb.uuid.parent")
                AParentUUID = ClearZeroUUID(Value);
            else if (Key == "parentfilenamehint")
                AParentPath = VM->ResolveDiskPath(Value, AFolder);
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    return true;
}

// Splits at the first equals sign, so a value may contain others. The key is lowered and the value
// keeps its case: Name = "My Disk" gives name and My Disk. A line without the sign leaves both
// outputs empty, which callers treat as nothing to read.
void TVMware::SplitKeyValue(const std::string& ALine, std::string& AKey, std::string& AValue)
{
    AKey.clear();
    AValue.clear();
    const size_t Equal = ALine.find('=');
    if (Equal == std::string::npos)
        return;
    AKey = LowerCaseAscii(TrimText(ALine.substr(0, Equal)));
    AValue = TrimText(ALine.substr(Equal + 1));
    if (!AValue.empty() && AValue[0] == '"') {
        AValue = TrimText(AValue.substr(1));
        // The last quote closes the value, so quotes inside it survive. If there is no closing
        // quote the rest of the line is kept.
        const size_t Last = AValue.rfind('"');
        if (Last != std::string::npos)
            AValue = TrimText(AValue.substr(0, Last));
    }
}

// An identifier of zeros and dashes means that there is none, so it becomes empty; otherwise
// unrelated disks could seem to share a parent. An empty value stays empty.
std::string TVMware::ClearZeroUUID(const std::string& AValue)
{
    if (AValue.find_first_not_of("0-") == std::string::npos)
        return {};
    return AValue;
}

// Collects UTF-16 units from direct characters and base64 runs, then converts them together, so a
// surrogate pair is complete when it is converted. The bytes "+AOk-" hold 18 bits: the top 16 give
// U+00E9 and the last 2 are dropped as padding.
std::string TVMware::DecodeUTF7(const uint8_t* AData, size_t ALength)
{
    const auto Base64 = [](uint8_t AChar) -> int {
        if (AChar >= 'A' && AChar <= 'Z')
            return AChar - 'A';
        if (AChar >= 'a' && AChar <= 'z')
            return AChar - 'a' + 26;
        if (AChar >= '0' && AChar <= '9')
            return AChar - '0' + 52;
        if (AChar == '+')
            return 62;
        if (AChar == '/')
            return 63;
        return -1;
    };
    std::u16string Units;
    size_t I = 0;
    while (I < ALength) {
        const uint8_t Char = AData[I++];
        if (Char != '+') {
            // UTF-7 is made of 7-bit bytes, so a higher byte becomes the replacement character.
            Units.push_back(Char < 0x80 ? char16_t(Char) : char16_t(0xFFFD));
            continue;
        }
        // A plus sign directly followed by a dash is the escape for the plus sign itself and opens
        // no run.
        if (I < ALength && AData[I] == '-') {
            Units.push_back(u'+');
            ++I;
            continue;
        }
        // A run of modified base64 holds UTF-16 code units, most significant bits first.
        uint32_t Bits = 0;
        int32_t Count = 0;
        while (I < ALength && Base64(AData[I]) >= 0) {
            // After a unit is taken out, fewer than 16 bits are left waiting. Six new ones make 21
            // at most, so keeping 22 loses nothing and the shift cannot push needed bits out.
            Bits = ((Bits << 6) | uint32_t(Base64(AData[I]))) & 0x3FFFFF;
            Count += 6;
            if (Count >= 16) {
                Count -= 16;
                Units.push_back(char16_t((Bits >> Count) & 0xFFFF));
            }
            ++I;
        }
        // The dash that closes a run belongs to the encoding and is swallowed. Any other character
        // that ends a run is left for the next round and kept as text.
        if (I < ALength && AData[I] == '-')
            ++I;
    }
    return Utf16ToUtf8(Units);
}

// Gathers the lines of each numbered snapshot into one record. A line such as
// snapshot0.disk0.fileName = "disk.vmdk" gives number 0 and the file name. A failure part way
// keeps the records built so far.
void TVMware::ReadVMSD(const std::string& AFile, TSnapshots& ASnapshots)
{
    ASnapshots.clear();
    try {
        const TBytes Data = VM->LoadHostFile(AFile, cMaxTextBytes);
        std::vector<std::string> Lines = DecodeLines(Data, tkAnsi);
        // The first line may name the encoding of the whole file. It is readable in the code page,
        // and the same bytes are then decoded again for the two names handled below. Any other
        // name keeps the first decoding.
        if (!Lines.empty() && StartsWith(LowerCaseAscii(TrimText(Lines[0])), ".encoding")) {
            std::string Name = Lines[0];
            const size_t Open = Name.find('"');
            if (Open != std::string::npos) {
                Name = TrimText(Name.substr(Open + 1));
                const size_t Close = Name.find('"');
                if (Close != std::string::npos)
                    Name = TrimText(Name.substr(0, Close));
                Name = LowerCaseAscii(Name);
                if (Name == "utf-7")
                    Lines = DecodeLines(Data, tkUTF7);
                else if (Name == "utf-8")
                    Lines = DecodeLines(Data, tkUTF8);
            }
        }
        for (const std::string& Line : Lines) {
            const std::string Lower = LowerCaseAscii(TrimText(Line));
            // Lines that begin with "snapshot." hold data about the whole list and have no number.
            if (!StartsWith(Lower, "snapshot") || StartsWith(Lower, "snapshot."))
                continue;
            // Drops the 8 letters of "snapshot" and cuts at the dot, so "snapshot12.displayname"
            // leaves "12". If what is left is no number, the line is skipped.
            std::string Number = Lower.substr(8);
            const size_t Dot = Number.find('.');
            if (Dot != std::string::npos && Dot >= 1)
                Number.resize(Dot);
            int32_t N = 0;
            if (!ParseInt32(Number, N))
                continue;
            // Records are looked up by number, so the lines of one snapshot need not stand
            // together. The record is made at the first numbered line, even if its value turns out
            // to be empty.
            auto Found = std::find_if(ASnapshots.begin(), ASnapshots.end(),
                                      [N](const TSnapshot& ASnapshot) { return ASnapshot.number == N; });
            if (Found == ASnapshots.end()) {
                TSnapshot Snapshot;
                Snapshot.number = N;
                ASnapshots.push_back(Snapshot);
                // The iterator must be taken again, because push_back may have moved the vector's
                // storage.
                Found = ASnapshots.end() - 1;
            }
            std::string Key;
            std::string Value;
            SplitKeyValue(TrimText(Line), Key, Value);
            if (Key.empty() || Value.empty())
                continue;
            const size_t KeyDot = Key.find('.');
            std::string SubKey = KeyDot == std::string::npos ? std::string() : TrimText(Key.substr(KeyDot + 1));
            // A snapshot has one such key for each disk, disk0, disk1 and so on. They are folded
            // into one name here, and the file names are collected in a list without duplicates.
            if (StartsWith(SubKey, "disk") && EndsWith(SubKey, ".filename"))
                SubKey = "disk.filename";
            if (SubKey == "displayname")
                Found->displayName = Value;
            else if (SubKey == "description")
                Found->description = Value;
            else if (SubKey == "disk.filename" && std::find(Found->diskFileNames.begin(), Found->diskFileNames.end(),
                                                            Value) == Found->diskFileNames.end())
                Found->diskFileNames.push_back(Value);
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
}

// Matches entries by bare file name, without regard to case or folder, since the list may hold
// full paths. If two snapshots name the same disk the later one wins, but a blank name or
// description does not erase one that was already set.
void TVMware::ApplySnapshotNames(const TSnapshots& ASnapshots, TVMMountFiles& AResult)
try {
    for (const TSnapshot& Snapshot : ASnapshots) {
        for (const std::string& Disk : Snapshot.diskFileNames) {
            const std::string DiskName = LowerCaseAscii(FileNameOf(Disk));
            for (TVMMountFile& Entry : AResult) {
                if (DiskName != LowerCaseAscii(FileNameOf(Entry.Path)))
                    continue;
                if (!TrimText(Snapshot.displayName).empty())
                    Entry.SnapshotName = Snapshot.displayName;
                if (!TrimText(Snapshot.description).empty())
                    Entry.SnapshotDesc = Snapshot.description;
            }
        }
    }
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// Split disks
// ---------------------------------------------------------------------------------------------

int32_t TVMware::ReadSnapshotVMDKSplit(const TVMFileName& AFileName, PDriveInfo ADriveInfo)
{
    // Builds one snapshot from the extent lines, each extent starting where the one before it
    // ended, and then follows the parent chain. The result is the snapshot's index in ADriveInfo,
    // or -1 if nothing was added.
    int32_t Result = -1;
    try {
        // Extents are host files named by the descriptor: a descriptor found on a drive has none.
        if (!AFileName.IsMounted || ADriveInfo == nullptr)
            return -1;
        const std::vector<std::string> Lines = DecodeDescriptor(VM->LoadHostFile(AFileName.Path, cMaxTextBytes));
        const std::string Folder = FolderOf(AFileName.Path);
        TVMSnapshot Snapshot;
        Snapshot.ParentSnapshot = -1;
        int64_t Position = 0;
        bool InSection = false;
        for (const std::string& Raw : Lines) {
            const std::string Line = TrimText(Raw);
            if (StartsWith(Line, "#")) {
                // The first comment line after the extents ends the work, as nothing below it
                // describes sectors.
                if (InSection)
                    break;
                if (Contains(LowerCaseAscii(Line), "extent description"))
                    InSection = true;
                continue;
            }
            if (!InSection || Line.empty())
                continue;
            TVMFile File;
            std::string Type;
            int64_t Offset = 0;
            const size_t Quote = Line.find('"');
            if (Quote == std::string::npos) {
                // A ZERO extent names no file: its sectors read as zeros and the extents after it
                // keep their places.
                std::vector<std::string> Words;
                // Splits at blanks and tabs, so RW 1024 ZERO gives three words, with the count in
                // the second and the type in the third. Other lines without a quote are skipped
                // and take up no sectors.
                size_t At = 0;
                while (At < Line.size()) {
                    const size_t Begin = Line.find_first_not_of(" \t", At);
                    if (Begin == std::string::npos)
                        break;
                    const size_t End = Line.find_first_of(" \t", Begin);
                    Words.push_back(Line.substr(Begin, End == std::string::npos ? std::string::npos : End - Begin));
                    At = End == std::string::npos ? Line.size() : End;
                }
                uint64_t Sectors = 0;
                if (Words.size() < 3 || UpperCaseAscii(Words[2]) != "ZERO" || !ParseUInt64(Words[1], Sectors) ||
                    Sectors > cMaxVirtualSectors)
                    continue;
                // There is no file to name, so the descriptor's own path stands in. The single run
                // is marked as zero and does not point into that file.
                File.Path = AFileName.Path;
                File.FirstSector = Position;
                File.SectorCount = static_cast<int64_t>(Sectors);
                File.Grains.push_back({0, cVMGrainZero, File.SectorCount});
            } else {
                std::string Name = Line.substr(Quote + 1);
                const size_t Close = Name.find('"');
                const std::string After = Close == std::string::npos ? std::string() : Name.substr(Close + 1);
                if (Close != std::string::npos)
                    Name.resize(Close);
                Name = TrimText(Name);
                if (Name.empty())
                    continue;
                // Takes the part before the name, without the character just ahead of the quote.
                // The test for 0 keeps the subtraction from wrapping when the line starts with the
                // quote.
                const std::string Before = TrimText(Line.substr(0, Quote > 0 ? Quote - 1 : 0));
                const size_t Space = Before.find(' ');
                // A named extent without a readable size spoils the whole disk, because the place
                // of each later extent depends on it.
                if (Space == std::string::npos)
                    return -1;
                std::string Rest = TrimText(Before.substr(Space + 1));
                const size_t Next = Rest.find(' ');
                uint64_t Sectors = 0;
                if (!ParseUInt64(Next == std::string::npos ? Rest : Rest.substr(0, Next), Sectors) ||
                    Sectors > cMaxVirtualSectors)
                    return -1;
                Type = Next == std::string::npos ? std::string() : TrimText(Rest.substr(Next + 1));
                const size_t TypeEnd = Type.find(' ');
                if (TypeEnd != std::string::npos)
                    Type.resize(TypeEnd);
                Type = UpperCaseAscii(Type);
                // A flat extent may begin at an offset (in sectors) of its file.
                uint64_t Start = 0;
                const std::string OffsetText = TrimText(After);
                // The offset stands after the closing quote: in RW 2048 FLAT "disk-flat.vmdk" 128
                // the data begins at sector 128 of the file. Missing or unreadable text leaves the
                // offset at 0.
                if (!OffsetText.empty() && ParseUInt64(OffsetText.substr(0, OffsetText.find(' ')), Start) &&
                    Start <= cMaxSectorNumber)
                    Offset = static_cast<int64_t>(Start);
                File.Path = VM->ResolveDiskPath(Name, Folder);
                File.FirstSector = Position;
                // Must be set before the grains are read: the sparse readers take the capacity
                // from the extent's header only when no count is given, and the descriptor's count
                // decides here.
                File.SectorCount = static_cast<int64_t>(Sectors);
                // These two types map one to one, so a single run is enough. Other types are
                // passed on to have their grain tables read.
                if (Type == "FLAT" || Type == "VMFS")
                    File.Grains.push_back({0, Offset, File.SectorCount});
                else if (!File.Path.empty())
                    VM->ReadGrains({true, File.Path, ADriveInfo}, &File);
            }
            // The position moves on even when the file's path could not be resolved, so later
            // extents keep their places. Two extents of 4192256 sectors start at 0 and 4192256.
            if (__builtin_add_overflow(Position, File.SectorCount, &Position))
                return -1;
            Snapshot.Files.push_back(std::move(File));
        }
        // Both tests come before the list is changed, so a refused disk leaves no trace in
        // ADriveInfo.
        if (Snapshot.Files.empty() || VM->IsFileExists(ADriveInfo, &Snapshot))
            return -1;
        ADriveInfo->VMInfo.Snapshots.push_back(std::move(Snapshot));
        // The index is fixed before the parent is read. Parents are appended behind it, so it
        // stays valid, and if reading the parent throws the disk is still returned, with no
        // parent.
        Result = static_cast<int32_t>(ADriveInfo->VMInfo.Snapshots.size()) - 1;
        const std::string Parent = VM->GetParentFile(AFileName.Path);
        if (!Parent.empty()) {
            // The parent's index is stored first and the element looked up afterwards. Reading the
            // parent can grow the vector and move its elements, so a reference held across this
            // call could dangle.
            const int32_t ParentIndex = VM->ReadSnapshot({true, Parent, AFileName.DriveInfo}, ADriveInfo);
            ADriveInfo->VMInfo.Snapshots[static_cast<size_t>(Result)].ParentSnapshot = ParentIndex;
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Sparse extents
// ---------------------------------------------------------------------------------------------

TVMware::TVMDKHeaderHosted TVMware::ReadHeaderHostedAt(const TVMFileName& AFile, int64_t AOffset)
{
    TVMDKHeaderHosted Header;
    TBytes Bytes;
    // The offset lets the same decoding serve the header at the start of the file and the footer
    // copy near its end. A sector that cannot be read gives a header with its default values.
    if (!VM->ReadFileData(AFile, AOffset, cSectorSize, Bytes))
        return Header;
    Header.signature = static_cast<uint32_t>(GetUIntFromBytes(Bytes, 0, 4));
    Header.version = static_cast<uint32_t>(GetUIntFromBytes(Bytes, cHostedVersion, 4));
    Header.flags = static_cast<uint32_t>(GetUIntFromBytes(Bytes, cHostedFlags, 4));
    Header.capacity = GetUIntFromBytes(Bytes, cHostedCapacity, 8);
    Header.grainSize = GetUIntFromBytes(Bytes, cHostedGrainSize, 8);
    Header.descriptorOffset = GetUIntFromBytes(Bytes, cHostedDescriptorOffset, 8);
    Header.descriptorSize = GetUIntFromBytes(Bytes, cHostedDescriptorSize, 8);
    Header.numGTEsPerGT = static_cast<uint32_t>(GetUIntFromBytes(Bytes, cHostedNumGTEsPerGT, 4));
    Header.rgdOffset = GetUIntFromBytes(Bytes, cHostedRgdOffset, 8);
    Header.gdOffset = GetUIntFromBytes(Bytes, cHostedGdOffset, 8);
    Header.overHead = GetUIntFromBytes(Bytes, cHostedOverHead, 8);
    Header.compressAlgorithm = static_cast<uint16_t>(GetUIntFromBytes(Bytes, cHostedCompressAlgorithm, 2));
    return Header;
}

TVMware::TVMDKHeaderHosted TVMware::ReadHeaderHosted(const TVMFileName& AFile)
try {
    return ReadHeaderHostedAt(AFile, 0);
} catch (...) {
    return {};
}

// Decodes the fixed fields and, for a delta, the parent's name. A name that starts with "base"
// reads as 0x65736162 in its first four bytes, well above the first limit below, so real text is
// told apart from geometry.
TVMware::TVMDKHeaderServer TVMware::ReadHeaderServer(const TVMFileName& AFile)
try {
    TVMDKHeaderServer Header;
    TBytes Bytes;
    if (!VM->ReadFileData(AFile, 0, cServerHeaderBytes, Bytes))
        return Header;
    Header.version = static_cast<int32_t>(GetUIntFromBytes(Bytes, cServerVersion, 4));
    Header.flags = static_cast<int32_t>(GetUIntFromBytes(Bytes, cServerFlags, 4));
    Header.numSectors = static_cast<uint32_t>(GetUIntFromBytes(Bytes, cServerNumSectors, 4));
    Header.grainSize = static_cast<uint32_t>(GetUIntFromBytes(Bytes, cServerGrainSize, 4));
    Header.gdOffset = static_cast<uint32_t>(GetUIntFromBytes(Bytes, cServerGdOffset, 4));
    Header.numGDEntries = static_cast<uint32_t>(GetUIntFromBytes(Bytes, cServerNumGDEntries, 4));
    Header.freeSector = static_cast<uint32_t>(GetUIntFromBytes(Bytes, cServerFreeSector, 4));
    // A base disk keeps its geometry (cylinders, heads, sectors) where a delta keeps its parent's
    // name: only values no geometry has make it a name.
    if (GetUIntFromBytes(Bytes, cServerParentName, 4) > 0xFFFFFF ||
        GetUIntFromBytes(Bytes, cServerParentName + 4, 4) > 0xFFFF ||
        GetUIntFromBytes(Bytes, cServerParentName + 8, 4) > 0xFFFF)
        Header.parentFileName = BytesToString(teASCII, Bytes, cServerParentName, cServerParentNameLength);
    return Header;
} catch (...) {
    return {};
}

TVMware::TVMDKHeaderSeSparse TVMware::ReadHeaderSeSparse(const TVMFileName& AFile)
try {
    TVMDKHeaderSeSparse Header;
    TBytes Bytes;
    if (!VM->ReadFileData(AFile, 0, cSectorSize, Bytes))
        return Header;
    // The signature is stored for the caller and not checked here. Sizes and offsets are in
    // sectors, and ReadGrainsSeSparse tests their ranges before using them.
    Header.signature = GetUIntFromBytes(Bytes, 0, 8);
    Header.capacity = GetUIntFromBytes(Bytes, cSeSparseCapacity, 8);
    Header.grainSize = GetUIntFromBytes(Bytes, cSeSparseGrainSize, 8);
    Header.grainTableSize = GetUIntFromBytes(Bytes, cSeSparseGrainTableSize, 8);
    Header.grainDirectoryOffset = GetUIntFromBytes(Bytes, cSeSparseGrainDirectoryOffset, 8);
    Header.grainTablesOffset = GetUIntFromBytes(Bytes, cSeSparseGrainTablesOffset, 8);
    Header.grainsOffset = GetUIntFromBytes(Bytes, cSeSparseGrainsOffset, 8);
    return Header;
} catch (...) {
    return {};
}

// Picks the walker by type. A split descriptor has no case here, because it has no tables of its
// own and goes through ReadSnapshotVMDKSplit. If a walker throws, the failure is noted and does
// not reach the caller.
void TVMware::ReadGrains(const TVMFileName& AFileName, PVMFile AFile, TVMFileType AType)
try {
    if (AFile == nullptr)
        return;
    switch (AType) {
    case vftVMDK_Hosted:
        ReadGrainsHosted(AFileName, AFile);
        break;
    case vftVMDK_Server:
        ReadGrainsServer(AFileName, AFile);
        break;
    case vftVMDK_SeSparse:
        ReadGrainsSeSparse(AFileName, AFile);
        break;
    default:
        break;
    }
} catch (...) {
    NoteAnalyseFailure();
}

void TVMware::ReadGrainsHosted(const TVMFileName& AFileName, PVMFile AFile)
{
    AFile->Grains.clear();
    TVMDKHeaderHosted Header = ReadHeaderHosted(AFileName);
    // The footer is used only if it has the signature and a real directory offset. Otherwise the
    // all-ones offset remains, fails the range check below and leaves the map empty.
    if (Header.gdOffset == cGDAtEnd) {
        const int64_t Size = VM->FileSize(AFileName);
        if (Size >= cFooterFromEnd + cSectorSize) {
            const TVMDKHeaderHosted Footer = ReadHeaderHostedAt(AFileName, Size - cFooterFromEnd);
            if (Footer.signature == cHostedSignature && Footer.gdOffset != cGDAtEnd)
                Header = Footer;
        }
    }
    // A count already set by a split descriptor is kept. For a disk that stands alone the header's
    // capacity fills it in, if it is within the limit.
    if (AFile->SectorCount <= 0 && Header.capacity <= cMaxVirtualSectors)
        AFile->SectorCount = static_cast<int64_t>(Header.capacity);
    if (AFile->SectorCount <= 0 || Header.grainSize == 0 || Header.grainSize > cMaxGrainSectors ||
        Header.numGTEsPerGT == 0 || Header.numGTEsPerGT > cMaxTableEntries || Header.gdOffset == 0 ||
        Header.gdOffset > cMaxSectorNumber)
        return;
    const bool Compressed =
        (Header.flags & cHostedFlagCompressed) != 0 && Header.compressAlgorithm == cCompressionDeflate;
    // Checked apart from the general limit, since a compressed grain has to be inflated as a whole
    // before any sector of it can be used.
    if (Compressed && Header.grainSize > cMaxCompressedGrainSectors)
        return;
    TTableWalk Walk;
    Walk.DirectorySector = static_cast<int64_t>(Header.gdOffset);
    Walk.GrainSize = static_cast<int64_t>(Header.grainSize);
    Walk.EntriesPerTable = Header.numGTEsPerGT;
    // Rounds up twice, so a partly used grain and a partly used table both count. A 20 GiB disk
    // has 41943040 sectors, which are 327680 grains of 128 sectors and 640 tables of 512 entries.
    Walk.Tables = CeilDiv(CeilDiv(AFile->SectorCount, Walk.GrainSize), Walk.EntriesPerTable);
    Walk.ZeroedGrain = (Header.flags & cHostedFlagZeroedGrain) != 0;
    Walk.Compressed = Compressed;
    WalkTables32(AFileName, AFile, Walk);
}

void TVMware::ReadGrainsServer(const TVMFileName& AFileName, PVMFile AFile)
{
    AFile->Grains.clear();
    const TVMDKHeaderServer Header = ReadHeaderServer(AFileName);
    if (AFile->SectorCount <= 0)
        AFile->SectorCount = Header.numSectors;
    // The offset and sizes are 32-bit fields, so there is no test against cMaxSectorNumber: the
    // largest value is far below it.
    if (AFile->SectorCount <= 0 || Header.grainSize == 0 || Header.grainSize > cMaxGrainSectors ||
        Header.gdOffset == 0 || Header.numGDEntries == 0)
        return;
    // The flags for zeroed and compressed grains keep their default of false, so entry 1 is a
    // plain sector number here.
    TTableWalk Walk;
    Walk.DirectorySector = Header.gdOffset;
    Walk.GrainSize = Header.grainSize;
    Walk.EntriesPerTable = cServerTableEntries;
    // The directory has numGDEntries entries; what lies after them is not a table pointer.
    Walk.Tables = std::min<int64_t>(CeilDiv(CeilDiv(AFile->SectorCount, Walk.GrainSize), cServerTableEntries),
                                    Header.numGDEntries);
    WalkTables32(AFileName, AFile, Walk);
}

void TVMware::ReadGrainsSeSparse(const TVMFileName& AFileName, PVMFile AFile)
{
    // Differs from the 32-bit walk in its addressing. A directory entry holds a table's number and
    // a table entry holds a grain's number, each to be scaled and added to the start of its area.
    // Grains are also counted, so the last table contributes only those the disk needs.
    AFile->Grains.clear();
    const TVMDKHeaderSeSparse Header = ReadHeaderSeSparse(AFileName);
    if (AFile->SectorCount <= 0 && Header.capacity <= cMaxVirtualSectors)
        AFile->SectorCount = static_cast<int64_t>(Header.capacity);
    if (AFile->SectorCount <= 0 || Header.grainSize == 0 || Header.grainSize > cMaxGrainSectors ||
        Header.grainTableSize == 0 || Header.grainTableSize > cMaxSeSparseTableSectors ||
        Header.grainDirectoryOffset == 0 || Header.grainDirectoryOffset > cMaxSectorNumber ||
        Header.grainTablesOffset == 0 || Header.grainTablesOffset > cMaxSectorNumber || Header.grainsOffset == 0 ||
        Header.grainsOffset > cMaxSectorNumber)
        return;
    const int64_t GrainSize = static_cast<int64_t>(Header.grainSize);
    const int64_t TableSectors = static_cast<int64_t>(Header.grainTableSize);
    // Tables of 64 sectors hold 4096 entries. With grains of 8 sectors each table then covers
    // 32768 sectors, or 16 MiB.
    const int64_t EntriesPerTable = TableSectors * cSeSparseEntriesPerSector;
    const int64_t GrainsNeeded = CeilDiv(AFile->SectorCount, GrainSize);
    const int64_t TablesNeeded = CeilDiv(GrainsNeeded, EntriesPerTable);
    const int64_t FileSize = VM->FileSize(AFileName);
    TVMGrainMap Map(*AFile, MaxGrainsFor(FileSize, GrainSize * cSectorSize, TablesNeeded));
    std::unordered_set<uint64_t> Seen;
    TBytes Directory;
    TBytes Table;
    int64_t GrainsLeft = GrainsNeeded;
    int64_t TablesLeft = TablesNeeded;
    for (int64_t Piece = 0; GrainsLeft > 0 && TablesLeft > 0 && !Map.IsFull(); ++Piece) {
        const int64_t Entries = std::min(TablesLeft, cDirectoryPieceBytes / 8);
        const int64_t Sector = static_cast<int64_t>(Header.grainDirectoryOffset) + Piece * cDirectoryPieceSectors;
        if (uint64_t(Sector) > cMaxSectorNumber ||
            !VM->ReadFileData(AFileName, Sector * cSectorSize, Entries * 8, Directory))
            break;
        for (int64_t I = 0; I < Entries && GrainsLeft > 0 && !Map.IsFull(); ++I) {
            // The last table may be needed only in part: 5000 grains with 4096 entries per table
            // give 4096 and then 904.
            const int64_t Covered = std::min(GrainsLeft, EntriesPerTable);
            const int64_t Entry = static_cast<int64_t>(GetUIntFromBytes(Directory, I * 8, 8));
            int64_t TableSector = 0;
            bool Readable = false;
            // The entry is compared as a signed number, so both 0 and a value with the top bit set
            // count as no table.
            if (Entry > 0) {
                // The top byte is masked off and the rest is the table's number. Entry
                // 0x1000000000000003 gives 3, which with tables of 64 sectors lies 192 sectors
                // after grainTablesOffset.
                const uint64_t Number = uint64_t(Entry) & 0x00FFFFFFFFFFFFFFull;
                // The order matters: the range is checked before the products, and the sector is
                // recorded in Seen last, so an entry that failed an earlier test does not block a
                // later one.
                Readable = Number <= cMaxSectorNumber &&
                           !__builtin_mul_overflow(int64_t(Number), TableSectors, &TableSector) &&
                           !__builtin_add_overflow(TableSector, int64_t(Header.grainTablesOffset), &TableSector) &&
                           uint64_t(TableSector) <= cMaxSectorNumber &&
                           (FileSize <= 0 || TableSector * cSectorSize + Covered * 8 <= FileSize) &&
                           Seen.insert(uint64_t(TableSector)).second;
            }
            if (!Readable) {
                Map.Add(cVMGrainUnallocated, Covered * GrainSize);
            } else {
                int64_t Remaining = Covered;
                for (int64_t Chunk = 0; Remaining > 0; ++Chunk) {
                    const int64_t Count = std::min(Remaining, cSeSparseTablePieceEntries);
                    const int64_t ChunkSector = TableSector + Chunk * cDirectoryPieceSectors;
                    // A failed read costs only this chunk. Its grains are added as unallocated and
                    // the next chunk is still tried at its own position.
                    if (!VM->ReadFileData(AFileName, ChunkSector * cSectorSize, Count * 8, Table)) {
                        Map.Add(cVMGrainUnallocated, Count * GrainSize);
                    } else {
                        for (int64_t J = 0; J < Count; ++J) {
                            const uint64_t Value = GetUIntFromBytes(Table, J * 8, 8);
                            int64_t GrainSector = 0;
                            if ((Value >> 60) == 3) {
                                // The grain's number is stored in two parts: the low 12 bits in
                                // bits 48 to 59, the higher ones in bits 0 to 47. For
                                // 0x3005000000000002 that is 2 * 4096 + 5 = 8197, and with grains
                                // of 8 sectors the data lies 65576 sectors after grainsOffset.
                                const uint64_t Cluster =
                                    ((Value & 0x0000FFFFFFFFFFFFull) << 12) | ((Value >> 48) & 0xFFF);
                                if (Cluster <= cMaxSectorNumber &&
                                    !__builtin_mul_overflow(int64_t(Cluster), GrainSize, &GrainSector) &&
                                    !__builtin_add_overflow(GrainSector, int64_t(Header.grainsOffset), &GrainSector) &&
                                    uint64_t(GrainSector) <= cMaxSectorNumber) {
                                    Map.Add(GrainSector, GrainSize);
                                    // Skips the unallocated run below, so that each entry adds
                                    // exactly one grain and the positions stay in step.
                                    continue;
                                }
                            }
                            Map.Add(cVMGrainUnallocated, GrainSize);
                        }
                    }
                    Remaining -= Count;
                }
            }
            // Counted down for unreadable tables too, as their grains were added as unallocated.
            GrainsLeft -= Covered;
            VM->Pump();
        }
        TablesLeft -= Entries;
        VM->Pump();
    }
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

void RegisterVMwareReader(TVM& AVM)
{
    // A second call keeps the existing reader and just sets the hooks again.
    if (VMware == nullptr)
        VMware = new TVMware;
    // The hooks capture nothing and look at the global pointer when they run. After
    // FreeVMwareReader they therefore return empty results and do not touch a deleted object.
    AVM.MachineHooks[vtVMware] = [](const std::string& APath) {
        return VMware != nullptr ? VMware->GetFiles(APath) : TVMMountFiles();
    };
    const auto GetFileInfo = [](const TVMFileName& AFileName, TVMFileType AType, TVMMountFile& AEntry) {
        return VMware != nullptr && VMware->GetFileInfo(AFileName, AType, AEntry.UUID, AEntry.ParentUUID,
                                                        AEntry.ParentPath, AEntry.Size, AEntry.IsSimpleDSK);
    };
    const auto ReadGrains = [](const TVMFileName& AFileName, PVMFile AFile, TVMFileType AType) {
        if (VMware != nullptr)
            VMware->ReadGrains(AFileName, AFile, AType);
    };
    for (const TVMFileType Type : {vftVMDK_Split, vftVMDK_Hosted, vftVMDK_Server, vftVMDK_SeSparse}) {
        AVM.FormatHooks[Type].GetFileInfo = GetFileInfo;
        // Split descriptors get no grain hook, as their extents are read through
        // ReadSnapshotSplit, set below.
        if (Type != vftVMDK_Split)
            AVM.FormatHooks[Type].ReadGrains = ReadGrains;
    }
    AVM.ReadSnapshotSplit = [](const TVMFileName& AFileName, PDriveInfo ADriveInfo) {
        return VMware != nullptr ? VMware->ReadSnapshotVMDKSplit(AFileName, ADriveInfo) : -1;
    };
}

void FreeVMwareReader()
{
    // The pointer must be cleared after the delete, because the hooks stay installed and test it.
    // Calling this twice does no harm, and a later registration creates a new reader.
    delete VMware;
    VMware = nullptr;
}
