// The signature search: the per-sector step, the rules that end a carved file, the adding of
// carved files and their kind folders, and the reading of carved files.
#include "e_uAllFS.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

TAllFS* AllFS = nullptr;

namespace {

// Carved files are cut at this size.
constexpr int64_t cMaxCarvedSize = int64_t(2147483648);
// A sector whose last bytes are this many zeros ends a file of a truncatable kind.
constexpr int64_t cTruncateZeros = 16;
// The end record of a ZIP archive: its signature and its length without the comment.
constexpr uint8_t cZipEndSignature[] = {0x50, 0x4B, 0x05, 0x06};
constexpr int64_t cZipEndRecordSize = 22;
// "%%EOF", the last line of a PDF; the type and checksum of a PNG's closing IEND chunk.
constexpr const char* cPdfEndMarker = "2525454F46";
constexpr const char* cPngEndMarker = "49454E44AE426082";
constexpr uint8_t cCarriageReturn = 0x0D;
constexpr uint8_t cLineFeed = 0x0A;
// Carved files are read back this many sectors at a time.
constexpr int64_t cReadBackSectors = 128;
// Carved names keep at least this many digits.
constexpr int cNameDigits = 5;

// The icon directory (all little-endian): the image count at 4, then 16-byte entries from 6,
// each with its reserved byte at 3, its planes at 4, the image length at 8 and its offset at 12.
constexpr int64_t cIconMinimumBytes = 12;
constexpr int64_t cIconCount = 4;
// Counted from the start of the icon for its first entry: 9 is 6 + 3 and 10 is 6 + 4.
constexpr int64_t cIconFirstReserved = 9;
constexpr int64_t cIconFirstPlanes = 10;
constexpr int64_t cIconEntriesStart = 6;
constexpr int64_t cIconEntrySize = 16;
// Again for the first entry: 14 is 6 + 8, 18 is 6 + 12, and 22 is 6 + 16, the end of that entry.
// Adding 16 times the entry's number gives the later ones.
constexpr int64_t cIconEntryLength = 14;
constexpr int64_t cIconEntryOffset = 18;
constexpr int64_t cIconEntryEnd = 22;

// JPEG markers.
constexpr uint8_t cJpegMarker = 0xFF;
constexpr uint8_t cJpegStartOfImage = 0xD8;
constexpr uint8_t cJpegEndOfImage = 0xD9;
constexpr uint8_t cJpegStartOfScan = 0xDA;
constexpr uint8_t cJpegTemporary = 0x01;
constexpr uint8_t cJpegFirstRestart = 0xD0;
constexpr uint8_t cJpegLastRestart = 0xD7;
constexpr uint8_t cJpegFirstSegment = 0xC0;
// A segment's length (big-endian, counting itself) follows its marker.
constexpr int64_t cJpegSegmentLength = 0;

// The three codes left out of the range C0 to CF do not start a frame: C4 defines Huffman tables,
// C8 is reserved and CC defines arithmetic coding conditions.
bool IsJpegFrameMarker(uint8_t ACode)
{
    return ACode >= 0xC0 && ACode <= 0xCF && ACode != 0xC4 && ACode != 0xC8 && ACode != 0xCC;
}

// Restart markers stand alone, with no length after them, and occur inside the data of a scan.
bool IsRestartMarker(uint8_t ACode)
{
    return ACode >= cJpegFirstRestart && ACode <= cJpegLastRestart;
}

// The offset of the last byte that is not 0 among the first ALength bytes, -1 when all are 0.
int64_t LastNonZero(const uint8_t* AData, int64_t ALength)
{
    int64_t I = ALength;
    while (I >= 8) {
        uint64_t Word;
        // Copied rather than read through a cast pointer, as the address need not be aligned for a
        // 64-bit word.
        std::memcpy(&Word, AData + I - 8, sizeof(Word));
        if (Word != 0)
            break;
        I -= 8;
    }
    // Finishes both cases: a word that holds a non-zero byte, and the fewer than eight bytes left
    // at the front.
    while (I > 0) {
        if (AData[I - 1] != 0)
            return I - 1;
        --I;
    }
    return -1;
}

// A length of 0 counts as all zero.
bool AllZero(const uint8_t* AData, int64_t ALength)
{
    return LastNonZero(AData, ALength) < 0;
}

// The width is a minimum: 7 with five digits gives 00007, while 123456 is kept whole.
std::string NumberWithDigits(int64_t AValue, int ADigits)
{
    char Text[32];
    std::snprintf(Text, sizeof(Text), "%0*lld", ADigits, static_cast<long long>(AValue));
    return Text;
}

bool IsValidDrive(int32_t ADriveNumber)
{
    return Drives != nullptr && !Drives->IsWrongNumber(ADriveNumber);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The end of a JPEG
// ---------------------------------------------------------------------------------------------

void TJpegEndTracker::Start(const uint8_t* ASector, int64_t ALength)
{
    // Begins as lost, so a null, too short or foreign sector leaves the tracker idle; only a
    // sector that opens with FF D8 goes on.
    FState = sLost;
    FFrameSeen = false;
    FScanSeen = false;
    FEnd = 0;
    FNextOffset = 0;
    if (ASector == nullptr || ALength < 2 || ASector[0] != cJpegMarker || ASector[1] != cJpegStartOfImage)
        return;
    FState = sMarker;
    // Set before the call because Feed gives up on data that does not begin at the expected
    // offset.
    FNextOffset = 2;
    Feed(ASector + 2, ALength - 2, 2);
}

// Picks the state that follows a marker code; Feed calls it with the code's offset in the file.
// The tests run from the end marker over the codes without a length to the segments, whose two
// length bytes come next.
void TJpegEndTracker::Marker(uint8_t ACode, int64_t APosition)
{
    if (ACode == cJpegEndOfImage) {
        // A picture has a frame and a scan; an end before them is not this format.
        if (!FScanSeen) {
            FState = sLost;
            return;
        }
        // APosition is the offset of the code byte, so one more is the file's length: a D9 at
        // offset 1999 gives 2000. A further picture that also ends overwrites this value.
        FEnd = APosition + 1;
        FState = sAfterEnd;
        return;
    }
    if (ACode == cJpegTemporary || IsRestartMarker(ACode)) {
        FState = sMarker;
        return;
    }
    // Neither a code below C0, apart from the standalone 01 handled above, nor a second start
    // inside a picture is accepted.
    if (ACode < cJpegFirstSegment || ACode == cJpegStartOfImage) {
        FState = sLost;
        return;
    }
    // Remembered because Feed needs it after the segment has been skipped: a scan header is
    // followed by picture data, other segments by the next marker.
    FSegmentIsScan = ACode == cJpegStartOfScan;
    if (FSegmentIsScan) {
        if (!FFrameSeen) {
            FState = sLost;
            return;
        }
        FScanSeen = true;
    }
    if (IsJpegFrameMarker(ACode))
        FFrameSeen = true;
    FState = sLengthHigh;
}

// A state machine whose state lasts from one call to the next, so markers, lengths and segments
// may cross sector borders. Sectors have to come in file order without a gap: an offset other than
// FNextOffset, or a null sector, ends the tracking.
void TJpegEndTracker::Feed(const uint8_t* ASector, int64_t ALength, int64_t AOffset)
{
    if (!Tracking())
        return;
    if (ASector == nullptr || AOffset != FNextOffset) {
        FState = sLost;
        return;
    }
    int64_t I = 0;
    while (I < ALength && Tracking()) {
        switch (FState) {
        case sMarker:
            if (ASector[I] != cJpegMarker) {
                FState = sLost;
                break;
            }
            FState = sMarkerCode;
            ++I;
            break;
        case sMarkerCode:
        case sEntropyMarker: {
            const uint8_t Code = ASector[I++];
            if (Code == cJpegMarker)
                break; // fill bytes
            // Inside picture data FF 00 stands for a plain FF byte, and restarts do not end the
            // scan. Outside a scan a 00 goes on to Marker, which gives up on it.
            if (FState == sEntropyMarker && (Code == 0x00 || IsRestartMarker(Code))) {
                FState = sEntropy; // a stuffed FF, or a restart inside the scan
                break;
            }
            Marker(Code, AOffset + I - 1);
            break;
        }
        case sLengthHigh:
            FLengthBytes[0] = ASector[I++];
            FState = sLengthLow;
            break;
        case sLengthLow:
            // The two bytes of a segment's length may lie in two sectors.
            FLengthBytes[1] = ASector[I++];
            FLength = static_cast<uint32_t>(GetUIntFromBytes(FLengthBytes, sizeof(FLengthBytes), cJpegSegmentLength,
                                                             sizeof(FLengthBytes), boBigEndian));
            // The length counts its own two bytes, so a smaller value is impossible. For example
            // 00 10 means 16, which leaves 14 bytes to skip.
            if (FLength < 2) {
                FState = sLost;
                break;
            }
            FRemaining = FLength - 2;
            FState = FRemaining > 0 ? sSegment : (FSegmentIsScan ? sEntropy : sMarker);
            break;
        case sSegment: {
            // A segment may be longer than the sector. With 600 bytes to skip and 100 left here,
            // 100 are passed, FRemaining becomes 500 and the state stays for the next sector.
            const int64_t Skip = std::min(FRemaining, ALength - I);
            I += Skip;
            FRemaining -= Skip;
            if (FRemaining == 0)
                FState = FSegmentIsScan ? sEntropy : sMarker;
            break;
        }
        case sEntropy: {
            // Only an FF can end the picture data, so the search jumps straight to the next one.
            const void* Found = std::memchr(ASector + I, cJpegMarker, static_cast<size_t>(ALength - I));
            if (Found == nullptr) {
                I = ALength;
                break;
            }
            I = static_cast<const uint8_t*>(Found) - ASector + 1;
            FState = sEntropyMarker;
            break;
        }
        case sAfterEnd:
            // The byte after the end is looked at but not counted; FEnd already holds the length.
            // When the sector ends right here, the first byte of the next one decides.
            if (ASector[I] != cJpegMarker) {
                FState = sComplete;
                break;
            }
            ++I;
            FState = sAfterEndMarker;
            break;
        case sAfterEndMarker:
            // FEnd still points behind the picture's end marker, so the FF just passed does not
            // become part of the file.
            if (ASector[I] != cJpegStartOfImage) {
                FState = sComplete;
                break;
            }
            // A further picture follows at once: it belongs to the same file.
            ++I;
            // The next picture has to bring its own frame and scan before its end marker counts.
            FFrameSeen = false;
            FScanSeen = false;
            FState = sMarker;
            break;
        case sComplete:
        case sLost:
            break;
        }
    }
    FNextOffset = AOffset + ALength;
}

// ---------------------------------------------------------------------------------------------
// TAllFS
// ---------------------------------------------------------------------------------------------

void TAllFS::BuildIndex()
{
    // The lists are emptied first because the index can be built repeatedly. Rows are then
    // appended in table order, which the merge in ForEachMatchingRow relies on.
    for (std::vector<int32_t>& Rows : FIndex.ByFirstByte)
        Rows.clear();
    FIndex.Others.clear();
    for (size_t I = 0; I < Signatures.size(); ++I) {
        const TSignatureData& Data = Signatures[I].Data;
        // Values below zero are not fixed bytes. A row that begins with a fixed byte is filed
        // under it; one such as {-1, -1, 0x50} is kept in Others with offset 2 and value 0x50; an
        // empty row, or one without a fixed byte, gets offset -1.
        const auto Fixed = std::find_if(Data.begin(), Data.end(), [](int16_t AValue) { return AValue >= 0; });
        if (Fixed == Data.begin() && !Data.empty())
            FIndex.ByFirstByte[static_cast<uint8_t>(Data[0])].push_back(static_cast<int32_t>(I));
        else if (Fixed == Data.end())
            FIndex.Others.push_back({static_cast<int32_t>(I), -1, -1});
        else
            FIndex.Others.push_back(
                {static_cast<int32_t>(I), static_cast<int32_t>(Fixed - Data.begin()), static_cast<int16_t>(*Fixed)});
    }
    // FixedIndex gives FindLast a byte it can search for quickly; -1 says that the pattern has
    // none.
    auto Pattern = [](const TSignatureData& AData) {
        TEndPattern Result;
        Result.Data = AData;
        const auto Fixed = std::find_if(AData.begin(), AData.end(), [](int16_t AValue) { return AValue >= 0; });
        Result.FixedIndex = Fixed == AData.end() ? -1 : static_cast<int32_t>(Fixed - AData.begin());
        return Result;
    };
    FEndPatterns.clear();
    FSameBytes.clear();
    // Both lists run parallel to Signatures and are read with the same row number. MatchingRows
    // compares the length of FEndPatterns with the table to see whether the index must be rebuilt.
    for (const TSignature& Row : Signatures) {
        FEndPatterns.push_back(Pattern(Row.EndData));
        std::vector<std::string> Same;
        // Turned into plain byte strings so that CheckSameSignatures can hand them to memmem.
        for (const TSameSignature& Entry : Row.SameSignatures)
            Same.emplace_back(Entry.Data.begin(), Entry.Data.end());
        FSameBytes.push_back(std::move(Same));
    }
    FZipEnd = Pattern(TSignatureData(std::begin(cZipEndSignature), std::end(cZipEndSignature)));
    FFormatEnds.clear();
    // The last field says whether a line end behind the marker still belongs to the file: it does
    // for a PDF, not for a PNG.
    FFormatEnds.push_back({".pdf", Pattern(HexToSignatureData(cPdfEndMarker)), true});
    FFormatEnds.push_back({".png", Pattern(HexToSignatureData(cPngEndMarker)), false});
}

// Calls AVisit for the rows whose signature matches at AOffset until it returns false. The table
// order matters: DeepAnalyseSystem stops at the first row that opens a file, so an earlier row
// wins over a later one.
template <typename TVisit>
void TAllFS::ForEachMatchingRow(const uint8_t* ABuffer, int64_t ALength, int64_t AOffset, TVisit AVisit) const
{
    if (ABuffer == nullptr || AOffset < 0 || AOffset >= ALength)
        return;
    const std::vector<int32_t>& First = FIndex.ByFirstByte[ABuffer[AOffset]];
    // The two lists are in table order; the rows are visited merged, in table order.
    size_t A = 0;
    size_t B = 0;
    const auto& Others = FIndex.Others;
    while (A < First.size() || B < Others.size()) {
        int32_t Row;
        // Takes the smaller row number of the two lists: with 2 and 7 in First and 4 in Others,
        // the order is 2, 4, 7.
        if (B >= Others.size() || (A < First.size() && First[A] < Others[B].Row)) {
            Row = First[A++];
        } else {
            const TRowIndex::TOffsetRow& Other = Others[B++];
            // A cheap test of one byte before the full comparison. Rows with offset -1 have no
            // such byte and go straight to that comparison.
            if (Other.Offset >= 0 &&
                (AOffset + Other.Offset >= ALength || ABuffer[AOffset + Other.Offset] != Other.Value))
                continue;
            Row = Other.Row;
        }
        if (SignatureDataMatches(Signatures[static_cast<size_t>(Row)].Data, ABuffer, ALength, AOffset) && !AVisit(Row))
            return;
    }
}

// Can be called without DoBeforeDeepAnalyse, as it builds a missing index itself. On an exception
// the rows found up to then are returned.
std::vector<int32_t> TAllFS::MatchingRows(const uint8_t* ABuffer, int64_t ALength, int64_t AOffset)
{
    std::vector<int32_t> Result;
    try {
        if (FEndPatterns.size() != Signatures.size())
            BuildIndex();
        ForEachMatchingRow(ABuffer, ALength, AOffset, [&Result](int32_t ARow) {
            Result.push_back(ARow);
            return true;
        });
    } catch (...) {
    }
    return Result;
}

// Accepts a directory only if the images follow it and each other without gaps. With two entries
// the first image must lie at 6 + 2 * 16 = 38; if it has 1000 bytes, the second must lie at 1038,
// and with 500 bytes there the size is 1538.
bool TAllFS::GetIconSize(const uint8_t* ABuffer, int64_t ALength, int64_t AOffset, int64_t& ASize)
{
    ASize = 0;
    if (ABuffer == nullptr || AOffset < 0 || ALength - AOffset < cIconMinimumBytes)
        return false;
    const int64_t Count = static_cast<int64_t>(GetUIntFromBytes(ABuffer, ALength, AOffset + cIconCount, 2));
    if (Count == 0)
        return false;
    // These values are checked in the first entry only: a reserved byte of 0 or 255, and 0 or 1
    // planes.
    const uint64_t Reserved = GetUIntFromBytes(ABuffer, ALength, AOffset + cIconFirstReserved, 1);
    if ((Reserved != 0 && Reserved != 255) || GetUIntFromBytes(ABuffer, ALength, AOffset + cIconFirstPlanes, 2) >= 2)
        return false;
    int64_t Expected = cIconEntriesStart + cIconEntrySize * Count;
    int64_t LastOffset = 0;
    int64_t LastLength = 0;
    for (int64_t Entry = 0; Entry < Count; ++Entry) {
        const int64_t Base = AOffset + cIconEntrySize * Entry;
        if (Base + cIconEntryEnd > ALength)
            return false; // the last entry does not lie in the buffer
        LastOffset = static_cast<int64_t>(GetUIntFromBytes(ABuffer, ALength, Base + cIconEntryOffset, 4));
        LastLength = static_cast<int64_t>(GetUIntFromBytes(ABuffer, ALength, Base + cIconEntryLength, 4));
        if (LastOffset != Expected)
            return false;
        // The sum is kept in 64 bits because up to 65535 lengths of 32 bits each may be added.
        Expected += LastLength;
    }
    ASize = LastOffset + LastLength;
    return true;
}

// Several rows can share an extension. The first one stands for the whole kind, so that
// AddFoundFile uses one counter and one folder for all of them.
int32_t TAllFS::FirstRowOfExt(const std::string& AExt) const
{
    for (size_t I = 0; I < Signatures.size(); ++I) {
        if (Signatures[I].Ext == AExt)
            return static_cast<int32_t>(I);
    }
    return -1;
}

// PredNumberSignature keeps its value after a file has been added, so FileOpen must be tested with
// it.
bool TAllFS::IsOpenRow(const char* AExt) const
{
    const int32_t K = DeepAnalyseInfo.PredNumberSignature;
    return DeepAnalyseInfo.FileOpen && K >= 0 && static_cast<size_t>(K) < Signatures.size() &&
           Signatures[static_cast<size_t>(K)].Ext == AExt;
}

std::string TAllFS::KindFolderName(const std::string& AExt) const
{
    std::string Name = DeleteWrongSymbols(GetFileTypeName(AExt));
    // Only the generic file text with the extension in double quotes would stand without the
    // extension; the quotes cannot be part of a name and are gone by now, so every kind folder
    // names its extension.
    const std::string Generic = Lang::e_General[5] + " \"";
    if (!(Name.size() >= Lang::e_General[5].size() + 2 && Name.compare(0, Generic.size(), Generic) == 0))
        Name = FormatText("%s (%s)", {Name, AExt});
    return Name;
}

// Has to run before the sectors are passed to DeepAnalyseSystem, which returns at once without a
// sector size and a counter for each row. The result is false for an empty table, for a drive
// without sectors and after an exception.
bool TAllFS::DoBeforeDeepAnalyse(int32_t aDriveNumber)
try {
    if (Signatures.empty() || Drives == nullptr || Files == nullptr)
        return false;
    BuildIndex();
    FParentDrive = aDriveNumber;
    FBytesPerSector = Drives->GetBytesPerSector(aDriveNumber);
    int64_t SectorsCount = 0;
    if (IsValidDrive(aDriveNumber)) {
        // The lock covers just this block, in which the drive's record is changed.
        TEngineWriteLock Lock;
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(aDriveNumber)];
        Drive.FullAnalysed = aiPartial;
        SectorsCount = Drive.SectorsCount;
    }
    if (!IsFullPartRecAnalyse())
        Files->AddDeepAnalyseDir(aDriveNumber, false);
    if (SectorsCount < 1)
        return false;
    TDeepAnalyseInfo& Info = DeepAnalyseInfo;
    // Row 0 exists because the table is not empty, so DeepAnalyseSystem can read the "open" row
    // even before the first file is opened.
    Info.PredNumberSignature = 0;
    Info.RootDirAdded = false;
    Info.FileTypes.assign(Signatures.size(), 0);
    Files->ClearInfo(Info.aFileInfo, aDriveNumber);
    Info.FileOpen = false;
    Info.SameSignaturesFound = false;
    Info.CheckedForHalfFile = false;
    Info.EOFSize = 0;
    Info.LastByteIsNil = false;
    // A value of -1 means that no previous sector is kept, or that no JPEG is being followed.
    FTailSector = -1;
    FJpegSector = -1;
    return true;
} catch (...) {
    return false;
}

// From here on the sector numbers belong to the inner drive. Its number is stored with the carved
// files, so that DataDriveOf later finds the drive to read them from.
void TAllFS::DoBeforeInnerDriveAnalyse(int32_t AInnerDriveNumber)
{
    DeepAnalyseInfo.aFileInfo.InnerDriveNumber = AInnerDriveNumber;
    // The steps walk the scanned drive's sectors.
    if (Drives != nullptr && IsValidDrive(AInnerDriveNumber))
        FBytesPerSector = Drives->GetBytesPerSector(AInnerDriveNumber);
    // The sector seen last belongs to another drive and must not be joined to the first one of
    // this drive.
    FTailSector = -1;
    FJpegSector = -1;
}

void TAllFS::DeepAnalyseSystem(const TBytes& buf, int64_t iStart, int64_t SectorNumber)
{
    DeepAnalyseSystem(buf.data(), static_cast<int64_t>(buf.size()), iStart, SectorNumber);
}

// Handles one sector. A matching header first closes the open file and may open a new one; then
// the end rules look at the file open at that point; last, facts about this sector are saved for
// the next. Bytes behind the sector in the buffer let patterns reach over its end.
void TAllFS::DeepAnalyseSystem(const uint8_t* buf, int64_t ALength, int64_t iStart, int64_t SectorNumber)
try {
    const int64_t B = FBytesPerSector;
    // The whole sector must lie in the buffer: with 4096 bytes and sectors of 512, the last start
    // accepted is 3584.
    if (buf == nullptr || B <= 0 || iStart < 0 || iStart > ALength - B || Signatures.empty() ||
        DeepAnalyseInfo.FileTypes.size() != Signatures.size())
        return;
    const uint8_t* Sector = buf + iStart;
    const int64_t N = SectorNumber;
    TDeepAnalyseInfo& Info = DeepAnalyseInfo;

    ForEachMatchingRow(buf, ALength, iStart, [&](int32_t I) {
        const TSignature& Row = Signatures[static_cast<size_t>(I)];
        // An icon never stands as a header: when its directory gives a size, it is added at once.
        if (Row.Ext == ".ico") {
            int64_t Size = 0;
            if (GetIconSize(buf, ALength, iStart, Size)) {
                CloseFoundFile(N);
                OpenFile(N, I, Sector);
                // A value left here would replace the size from the icon's directory in
                // AddFoundFile.
                Info.EOFSize = 0;
                Info.aFileInfo.aSize = Size;
                AddFoundFile();
            }
            return true;
        }
        // When no file is open, this is the row of the file added last.
        const TSignature& Open = Signatures[static_cast<size_t>(Info.PredNumberSignature)];
        // A header of the open file's own kind starts a new file only after two zero bytes.
        if (Open.Ext == Row.Ext && Row.CanSplitIfLastByteNotNil && !Info.LastByteIsNil)
            return true;
        // After one of the kind's duplicate-begin patterns a header belongs to the same file.
        if (Info.FileOpen && Info.EOFSize == 0 && Info.CheckedForHalfFile)
            return true;
        // A row that cannot be searched for still ends the open file, but opens none itself, and
        // the rows after it are tried.
        CloseFoundFile(N);
        if (!Row.CanDeepSearch)
            return true;
        OpenFile(N, I, Sector);
        return false;
    });

    // Goes first because it can switch the open file to another row, whose rules the checks below
    // then apply.
    CheckSameSignatures(Sector);
    CheckHalfFile(Sector);
    // Goes before CheckTruncate, which may add the file in this same sector: an end found here
    // sets EOFSize, and AddFoundFile prefers that to the truncated size.
    FindEndData(buf, ALength, iStart, N);
    TrackJpegEnd(Sector, N);
    FindFormatEnd(buf, ALength, iStart, N);
    CheckTruncate(Sector, N);
    FindZipEnd(buf, ALength, iStart, N);
    CheckLastBytes(Sector);
    // Has to be last: the searches above still need the bytes of the previous sector, which this
    // call overwrites.
    KeepTail(Sector, N);
} catch (...) {
    // The sector's files may be lost: the search is not complete.
    NoteAnalyseFailure();
}

// Drops what was kept about the previous file and selects the end rules by the row's extension.
// The sector number is stored in FirstCluster, from which the sizes and offsets of the file are
// computed.
void TAllFS::OpenFile(int64_t N, int32_t ARow, const uint8_t* ASector)
{
    TDeepAnalyseInfo& Info = DeepAnalyseInfo;
    Info.aFileInfo.FirstCluster = N;
    Info.FileOpen = true;
    Info.PredNumberSignature = ARow;
    FTailSector = -1;
    FJpegSector = -1;
    FFormatEnd = 0;
    FFormatKind = -1;
    for (size_t I = 0; I < FFormatEnds.size(); ++I) {
        if (FFormatEnds[I].Ext == Signatures[static_cast<size_t>(ARow)].Ext)
            FFormatKind = static_cast<int32_t>(I);
    }
    if (Signatures[static_cast<size_t>(ARow)].Ext == ".jpg") {
        // Start already reads this sector, so N is noted as fed and TrackJpegEnd does not feed it
        // a second time.
        FJpeg.Start(ASector, FBytesPerSector);
        FJpegSector = N;
    }
}

// Ends the open file just before sector N: opened at 100 and closed at 110 with sectors of 512
// bytes, it gets 5120 bytes. A format end found earlier replaces that, and AddFoundFile lets
// EOFSize override both.
void TAllFS::CloseFoundFile(int64_t N)
{
    TDeepAnalyseInfo& Info = DeepAnalyseInfo;
    if (!Info.FileOpen)
        return;
    Info.aFileInfo.aSize = (N - Info.aFileInfo.FirstCluster) * FBytesPerSector;
    if (FFormatEnd > 0)
        Info.aFileInfo.aSize = FFormatEnd;
    AddFoundFile();
}

// Settles the kind when the header is shared by several. If no distinguishing pattern was found,
// the entry with an empty pattern names the default; without such an entry, or without a row for
// it, the result is false and the file is dropped.
bool TAllFS::ChooseSameSignature()
{
    TDeepAnalyseInfo& Info = DeepAnalyseInfo;
    const TSignature& Row = Signatures[static_cast<size_t>(Info.PredNumberSignature)];
    if (Row.SameSignatures.empty() || Info.SameSignaturesFound)
        return true;
    for (const TSameSignature& Same : Row.SameSignatures) {
        if (!Same.Data.empty())
            continue;
        const int32_t Default = FirstRowOfExt(Same.Ext);
        if (Default < 0)
            return false;
        Info.PredNumberSignature = Default;
        return true;
    }
    return false;
}

// Every end rule finishes here. The file passes the choice of kind, the OnCanFileBeAdded filter
// and the minimum size, and is then entered in the list. The open state is cleared whether it was
// added, refused or lost to an exception.
void TAllFS::AddFoundFile()
{
    TDeepAnalyseInfo& Info = DeepAnalyseInfo;
    TFileInfo& File = Info.aFileInfo;
    try {
        bool Accepted = ChooseSameSignature();
        int32_t K = Info.PredNumberSignature;
        if (Accepted && OnCanFileBeAdded && !OnCanFileBeAdded(Signatures[static_cast<size_t>(K)].Ext))
            Accepted = false;
        // Must come before the minimum size test, which is meant for the final size.
        if (Accepted && Info.EOFSize != 0)
            File.aSize = Info.EOFSize;
        const int64_t MinSize = Signatures[static_cast<size_t>(K)].MinSize;
        if (Accepted && MinSize > 0 && File.aSize < MinSize)
            Accepted = false;
        if (Accepted) {
            File.aSize = std::min(File.aSize, cMaxCarvedSize);
            File.DefaultSize = File.aSize;
            // Moves to the first row of the extension, so that rows of the same kind share the
            // counter, the folder and the numbering.
            K = FirstRowOfExt(Signatures[static_cast<size_t>(K)].Ext);
            Info.PredNumberSignature = K;
            const std::string& Ext = Signatures[static_cast<size_t>(K)].Ext;
            int32_t& Counter = Info.FileTypes[static_cast<size_t>(K)];
            File.blnFolder = false;
            File.aDeepAnalyse = true;
            // At least five digits, more when a kind has more files: names never repeat.
            File.strName = Lang::e_General[5] + " " + NumberWithDigits(int64_t(Counter) + 1, cNameDigits) + Ext;
            // Counter grows only inside this branch, so files that are refused leave no gaps in
            // the numbers.
            if (File.aSize > 0 && ContinueAnalyse) {
                // The second argument ties the file to its folder: the same cluster number becomes
                // the folder's FirstCluster below, when the first file of the kind creates it.
                Files->Add(File, DeepAnalyseKindCluster(K), true);
                if (!Info.RootDirAdded) {
                    Info.RootDirAdded = true;
                    Files->AddDeepAnalyseDir(File.aDriveNumber, true);
                }
                if (Counter == 0) {
                    TFileInfo Folder = File;
                    Folder.blnFolder = true;
                    Folder.blnDeleted = false;
                    Folder.aDeepAnalyse = true;
                    Folder.strName = KindFolderName(Ext);
                    Folder.FirstCluster = DeepAnalyseKindCluster(K);
                    Files->Add(Folder, cDeepAnalyseCluster, true);
                }
                ++Counter;
            }
        }
    } catch (...) {
        // The file is lost: the search is not complete.
        NoteAnalyseFailure();
    }
    // PredNumberSignature is not reset, because the header test in DeepAnalyseSystem compares the
    // next header with the kind of the last file.
    File.FirstCluster = 0;
    Info.FileOpen = false;
    Info.SameSignaturesFound = false;
    Info.EOFSize = 0;
    FTailSector = -1;
    FJpegSector = -1;
    FFormatEnd = 0;
    FFormatKind = -1;
}

// Tells apart kinds that share a header by looking for their patterns in each sector of the open
// file. The first hit in the row's order switches PredNumberSignature to that kind.
void TAllFS::CheckSameSignatures(const uint8_t* ASector)
{
    TDeepAnalyseInfo& Info = DeepAnalyseInfo;
    if (!Info.FileOpen)
        return;
    const TSignature& Row = Signatures[static_cast<size_t>(Info.PredNumberSignature)];
    if (Row.SameSignatures.empty())
        return;
    ProcessMessages();
    const int64_t B = FBytesPerSector;
    const size_t K = static_cast<size_t>(Info.PredNumberSignature);
    if (K >= FSameBytes.size())
        return;
    for (size_t J = 0; J < Row.SameSignatures.size() && J < FSameBytes[K].size(); ++J) {
        const std::string& Pattern = FSameBytes[K][J];
        // An empty pattern marks the default for ChooseSameSignature; memmem would find it in
        // every sector.
        if (Pattern.empty() || static_cast<int64_t>(Pattern.size()) > B)
            continue;
        if (memmem(ASector, static_cast<size_t>(B), Pattern.data(), Pattern.size()) == nullptr)
            continue;
        // Stops ChooseSameSignature from falling back to the default, even if the extension found
        // has no row and the present one is kept.
        Info.SameSignaturesFound = true;
        const int32_t SubType = FirstRowOfExt(Row.SameSignatures[J].Ext);
        if (SubType >= 0)
            Info.PredNumberSignature = SubType;
        return;
    }
}

// Compares the sector's last bytes with the kind's patterns, for a pattern of 4 bytes in a sector
// of 512 those from 508 to 511. The result serves the next sector, where a header may then
// continue the file. Values below zero are no wildcards here, as they equal no byte.
void TAllFS::CheckHalfFile(const uint8_t* ASector)
{
    TDeepAnalyseInfo& Info = DeepAnalyseInfo;
    Info.CheckedForHalfFile = false;
    if (!Info.FileOpen)
        return;
    const int64_t B = FBytesPerSector;
    for (const TSignatureData& Pattern : Signatures[static_cast<size_t>(Info.PredNumberSignature)].DuplicateBeginData) {
        const int64_t Length = static_cast<int64_t>(Pattern.size());
        if (Length == 0 || Length > B)
            continue;
        bool Same = true;
        for (int64_t I = 0; I < Length && Same; ++I)
            Same = Pattern[static_cast<size_t>(I)] == ASector[B - Length + I];
        Info.CheckedForHalfFile = Same;
        if (Same)
            return;
    }
}

// Looks for the last place where the pattern starts and gives it relative to the sector. A
// negative APosition means a start in the previous sector: -3 for a pattern of 5 bytes puts 3
// bytes there and 2 in this sector.
bool TAllFS::FindLast(const TEndPattern& APattern, const uint8_t* ABuffer, int64_t ALength, int64_t AOffset,
                      int64_t& APosition) const
{
    const int64_t B = FBytesPerSector;
    const int64_t L = static_cast<int64_t>(APattern.Data.size());
    if (L == 0)
        return false;
    // Starts inside the sector, the pattern reaching on into the buffer where it holds more.
    int64_t High = std::min(B - 1, ALength - AOffset - L);
    // Without a fixed byte the pattern fits everywhere, so the last possible start is the answer.
    if (APattern.FixedIndex < 0) {
        if (High >= 0) {
            APosition = High;
            return true;
        }
    } else {
        const int64_t Fixed = APattern.FixedIndex;
        const int Value = APattern.Data[static_cast<size_t>(Fixed)];
        while (High >= 0) {
            // Searches backwards for the fixed byte, shifted by its index so that the result is
            // directly a start position. If the full pattern does not fit there, the search goes
            // on below it.
            const void* Found = memrchr(ABuffer + AOffset + Fixed, Value, static_cast<size_t>(High + 1));
            if (Found == nullptr)
                break;
            const int64_t I = static_cast<const uint8_t*>(Found) - (ABuffer + AOffset + Fixed);
            if (SignatureDataMatches(APattern.Data, ABuffer, ALength, AOffset + I)) {
                APosition = I;
                return true;
            }
            High = I - 1;
        }
    }
    // Starts in the previous sector of the file, whose bytes no longer lie in the buffer.
    const TDeepAnalyseInfo& Info = DeepAnalyseInfo;
    const int64_t N = FTailSector + 1;
    // Gives up when no tail is kept, when the file begins in this sector, so that the bytes before
    // are not its own, or when a pattern of one byte cannot cross the border.
    if (FTailSector < 0 || Info.aFileInfo.FirstCluster >= N || L < 2)
        return false;
    // L - 1 bytes from each side are enough for a match across the border: a pattern of 5 bytes
    // needs 4 and 4, and the starts tried are -1 to -4.
    const int64_t Before = std::min<int64_t>(L - 1, FTailLength);
    const int64_t After = std::min<int64_t>(L - 1, B);
    uint8_t Window[2 * std::tuple_size_v<decltype(FTail)>];
    std::memcpy(Window, FTail.data() + FTailLength - Before, static_cast<size_t>(Before));
    std::memcpy(Window + Before, ABuffer + AOffset, static_cast<size_t>(After));
    for (int64_t I = -1; I >= -Before; --I) {
        if (SignatureDataMatches(APattern.Data, Window, Before + After, Before + I)) {
            APosition = I;
            return true;
        }
    }
    return false;
}

// Only records the end and leaves the file open, so a later match overwrites it and the last one
// counts when the file is closed.
void TAllFS::FindEndData(const uint8_t* ABuffer, int64_t ALength, int64_t AOffset, int64_t N)
{
    TDeepAnalyseInfo& Info = DeepAnalyseInfo;
    if (!Info.FileOpen)
        return;
    const size_t K = static_cast<size_t>(Info.PredNumberSignature);
    if (K >= FEndPatterns.size() || FEndPatterns[K].Data.empty())
        return;
    // A tail is of use only if it comes from the sector directly before this one.
    if (FTailSector != N - 1)
        FTailSector = -1;
    int64_t Position = 0;
    // In the fourth sector of a file, with 512 bytes each, a pattern of 2 bytes at position 100
    // gives 3 * 512 + 100 + 2 = 1638. The sum also holds for a negative position.
    if (FindLast(FEndPatterns[K], ABuffer, ALength, AOffset, Position))
        Info.EOFSize = (N - Info.aFileInfo.FirstCluster) * FBytesPerSector + Position +
                       static_cast<int64_t>(FEndPatterns[K].Data.size());
}

// Feeds the open JPEG's sectors to the tracker. When the structure breaks or a sector is skipped,
// only the tracking stops: the file stays open for the other rules.
void TAllFS::TrackJpegEnd(const uint8_t* ASector, int64_t N)
{
    TDeepAnalyseInfo& Info = DeepAnalyseInfo;
    if (!IsOpenRow(".jpg") || FJpegSector < 0)
        return;
    if (N != FJpegSector) {
        if (N != FJpegSector + 1) {
            FJpegSector = -1;
            return;
        }
        FJpeg.Feed(ASector, FBytesPerSector, (N - Info.aFileInfo.FirstCluster) * FBytesPerSector);
        FJpegSector = N;
    }
    if (!FJpeg.Tracking() && !FJpeg.Complete()) {
        FJpegSector = -1;
        return;
    }
    // Runs after FindEndData and so replaces an end that it set in this sector.
    if (FJpeg.End() > 0)
        Info.EOFSize = FJpeg.End();
    // The end is certain at this point, so the file is added without waiting for the next header.
    if (FJpeg.Complete())
        AddFoundFile();
}

// Keeps the end of the last marker seen, as a PDF that was updated in place holds several. The
// file is not closed here; CloseFoundFile and DoAfterDeepAnalyse use the value.
void TAllFS::FindFormatEnd(const uint8_t* ABuffer, int64_t ALength, int64_t AOffset, int64_t N)
{
    const TDeepAnalyseInfo& Info = DeepAnalyseInfo;
    if (!Info.FileOpen || FFormatKind < 0)
        return;
    const TFormatEnd& Kind = FFormatEnds[static_cast<size_t>(FFormatKind)];
    const int64_t Base = (N - Info.aFileInfo.FirstCluster) * FBytesPerSector;
    // Takes the line end (CR, LF or CR LF) that follows the marker at buffer offset AFrom.
    auto TakeLineEnd = [&](int64_t AFrom) {
        // FFormatLineEnd is 0 before a line end, 1 after a CR, when an LF may still follow, and 2
        // when nothing more is taken. CR LF thus adds two bytes, a single LF one.
        for (int64_t I = AFrom; I < ALength && FFormatLineEnd < 2; ++I) {
            const uint8_t Byte = ABuffer[I];
            if (Byte == cLineFeed) {
                ++FFormatEnd;
                FFormatLineEnd = 2;
            } else if (Byte == cCarriageReturn && FFormatLineEnd == 0) {
                ++FFormatEnd;
                FFormatLineEnd = 1;
            } else {
                FFormatLineEnd = 2;
            }
        }
    };
    // A line end that the previous sector's last bytes began.
    if (Kind.LineEnd && FFormatEnd == Base && FFormatLineEnd < 2)
        TakeLineEnd(AOffset);
    if (FTailSector != N - 1)
        FTailSector = -1;
    int64_t Position = 0;
    if (!FindLast(Kind.Pattern, ABuffer, ALength, AOffset, Position))
        return;
    const int64_t Length = static_cast<int64_t>(Kind.Pattern.Data.size());
    FFormatEnd = Base + Position + Length;
    // Starting at 2 keeps kinds without a closing line end from gaining bytes.
    FFormatLineEnd = Kind.LineEnd ? 0 : 2;
    if (Kind.LineEnd)
        TakeLineEnd(AOffset + Position + Length);
}

// Ends a file of a truncatable kind at a sector whose last 16 bytes are zero and cuts it behind
// the last byte that is not zero.
void TAllFS::CheckTruncate(const uint8_t* ASector, int64_t N)
{
    TDeepAnalyseInfo& Info = DeepAnalyseInfo;
    if (!Info.FileOpen || !Signatures[static_cast<size_t>(Info.PredNumberSignature)].CanTruncate)
        return;
    const int64_t B = FBytesPerSector;
    if (B < cTruncateZeros || !AllZero(ASector + B - cTruncateZeros, cTruncateZeros))
        return;
    // The last 16 bytes are known to be zero, so the search stops short of them. In the third
    // sector of 512 bytes, a last non-zero byte at 99 gives 1024 + 99 + 1 = 1124; a sector full of
    // zeros gives -1, and the file ends with the sector before.
    const int64_t I = LastNonZero(ASector, B - cTruncateZeros);
    Info.aFileInfo.aSize = (N - Info.aFileInfo.FirstCluster) * B + I + 1;
    AddFoundFile();
}

// Closes an OpenDocument file at the end record of its ZIP archive. The size counts the 22 fixed
// bytes of that record, not a comment behind them.
void TAllFS::FindZipEnd(const uint8_t* ABuffer, int64_t ALength, int64_t AOffset, int64_t N)
{
    TDeepAnalyseInfo& Info = DeepAnalyseInfo;
    if (!IsOpenRow(".odp") && !IsOpenRow(".ods") && !IsOpenRow(".odt"))
        return;
    if (FTailSector != N - 1)
        FTailSector = -1;
    int64_t Position = 0;
    if (!FindLast(FZipEnd, ABuffer, ALength, AOffset, Position))
        return;
    Info.aFileInfo.aSize = (N - Info.aFileInfo.FirstCluster) * FBytesPerSector + Position + cZipEndRecordSize;
    AddFoundFile();
}

// Saved for the next sector, where a header of the same kind may start a new file only after two
// zero bytes.
void TAllFS::CheckLastBytes(const uint8_t* ASector)
{
    const int64_t B = FBytesPerSector;
    DeepAnalyseInfo.LastByteIsNil = B >= 2 && ASector[B - 1] == 0 && ASector[B - 2] == 0;
}

// Keeps the last bytes of the sector, at most as many as FTail holds, so that FindLast can match a
// pattern that began here once the next sector arrives.
void TAllFS::KeepTail(const uint8_t* ASector, int64_t N)
{
    if (!DeepAnalyseInfo.FileOpen) {
        FTailSector = -1;
        return;
    }
    FTailLength = static_cast<int32_t>(std::min<int64_t>(FBytesPerSector, static_cast<int64_t>(FTail.size())));
    std::memcpy(FTail.data(), ASector + FBytesPerSector - FTailLength, static_cast<size_t>(FTailLength));
    FTailSector = N;
}

// Adds the file still open when the search ends. LastSectorNumber belongs to the file, hence the +
// 1: sectors 100 to 109 are ten. In CloseFoundFile, N is the first sector after the file instead.
void TAllFS::DoAfterDeepAnalyse(int32_t aDriveNumber, int64_t LastSectorNumber)
try {
    TDeepAnalyseInfo& Info = DeepAnalyseInfo;
    if (Info.FileOpen && !Signatures.empty()) {
        const int64_t BytesPerSector = Drives != nullptr ? Drives->GetBytesPerSector(aDriveNumber) : 512;
        Info.aFileInfo.aSize = (LastSectorNumber - Info.aFileInfo.FirstCluster + 1) * BytesPerSector;
        if (FFormatEnd > 0)
            Info.aFileInfo.aSize = FFormatEnd;
        AddFoundFile();
    }
    // The files of a later inner drive still belong to the searched drive.
    if (Files != nullptr)
        Files->ClearInfo(Info.aFileInfo, FParentDrive);
    Info.FileOpen = false;
    FTailSector = -1;
    FJpegSector = -1;
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// Carved files
// ---------------------------------------------------------------------------------------------

namespace {

// The drive whose sectors hold a carved file's data: the inner drive it was found on, else its own.
int32_t DataDriveOf(const TFileInfo& AInfo)
{
    // The result is -1 when neither number is a valid drive; callers must test for that before
    // indexing Drives->List.
    if (IsValidDrive(AInfo.InnerDriveNumber))
        return AInfo.InnerDriveNumber;
    return IsValidDrive(AInfo.aDriveNumber) ? AInfo.aDriveNumber : -1;
}

} // namespace

// Returns the bytes from AStart on, at most ASize and not beyond the file's size. Invalid
// arguments or an exception give an empty result.
void TAllFS::GetFileData(TBytes& AResult, const TFile& AFile, int64_t AStart, int64_t ASize)
try {
    AResult.clear();
    const TFileInfo& Info = AFile.FileInfo;
    if (Drives == nullptr || Info.aSize <= 0 || !IsValidDrive(Info.aDriveNumber) || AStart < 0 || ASize <= 0 ||
        AStart >= Info.aSize)
        return;
    // Held until the method ends, because the loop points into Drives->List.
    TEngineReadLock Lock;
    const int32_t R = DataDriveOf(Info);
    if (R < 0)
        return;
    const int64_t S = Drives->GetBytesPerSector(R);
    if (S <= 0)
        return;
    // The file's data ends at its size.
    const int64_t Wanted = std::min(ASize, Info.aSize - AStart);
    const int64_t Sectors = (Info.aSize + S - 1) / S;
    const int64_t StepBytes = cReadBackSectors * S;
    TBytes Chunk;
    if (!SetBytesLength(Chunk, StepBytes))
        return;
    // Starts at the chunk that contains AStart. With sectors of 512 bytes a chunk has 65536, so a
    // start of 100000 begins with chunk 1 and skips 34464 bytes of it.
    for (int64_t Step = AStart / StepBytes; Step * cReadBackSectors < Sectors; ++Step) {
        // The last chunk is cut to the sectors that the file still has.
        const int64_t Count = std::min(cReadBackSectors, Sectors - Step * cReadBackSectors);
        PDriveInfo Drive = &Drives->List[static_cast<size_t>(R)];
        // FirstCluster counts from the start of the drive, so the drive's own first sector is
        // added.
        General->ReadSectors(Drive, Drive->FirstSector + Info.FirstCluster + Step * cReadBackSectors, Count,
                             Chunk.data(), true);
        // Above zero only in the first chunk read; the later ones lie wholly behind AStart.
        const int64_t Skip = std::max<int64_t>(0, AStart - Step * StepBytes);
        const int64_t Take = std::min(Count * S - Skip, Wanted - static_cast<int64_t>(AResult.size()));
        AResult.insert(AResult.end(), Chunk.begin() + Skip, Chunk.begin() + Skip + Take);
        ProcessMessages();
        if (static_cast<int64_t>(AResult.size()) >= Wanted)
            break;
    }
} catch (...) {
    // Data that could not be read whole is not handed on as if it were.
    AResult.clear();
}

// Rounds up to whole sectors: 1025 bytes take 1536 on a drive with sectors of 512. Without a
// usable drive or sector size the plain size is returned.
int64_t TAllFS::GetSizeOnDisk(const TFile& AFile) const
try {
    const TFileInfo& Info = AFile.FileInfo;
    TEngineReadLock Lock;
    const int32_t R = DataDriveOf(Info);
    const int64_t S = R >= 0 ? Drives->List[static_cast<size_t>(R)].BytesPerSector : 0;
    if (S <= 0 || Info.aSize <= 0)
        return Info.aSize;
    return (Info.aSize + S - 1) / S * S;
} catch (...) {
    return AFile.FileInfo.aSize;
}

// A carved file is taken to lie in one piece, so a single fragment covers it, its length in
// sectors rounded up. The list stays empty when the drive or the size is not usable.
void TAllFS::GetFileFragments(const TFile& AFile, TFileFragments& AResult) const
try {
    AResult.clear();
    const TFileInfo& Info = AFile.FileInfo;
    TEngineReadLock Lock;
    const int32_t R = DataDriveOf(Info);
    if (R < 0 || Info.aSize <= 0)
        return;
    const int64_t S = Drives->GetBytesPerSector(R);
    if (S <= 0)
        return;
    AResult.push_back({Info.FirstCluster, 0, (Info.aSize + S - 1) / S});
} catch (...) {
}
