/*
 * Reads a ReFS volume: finds its header, superblock and checkpoint, loads the tables the
 * checkpoint points to, and turns directory pages into a list of files and folders. GetDriveInfo
 * must fill the drive record first, because the tree reader takes page size, header layout and
 * block translation from it. Pages pass through ReadTreePage and ReadEntries, which hand out live
 * rows and rows left in unused space; the Parse methods then merge these into one item per parent
 * and name. AnalyseSystem walks the object table first and then scans the volume for further
 * directory pages, with FAnalysedBlocks telling the scan which pages are done. GetFiles uses the
 * tables without the scan.
 */
#include "e_uReFS.h"

#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>
#include <limits>

TReFS* ReFS = nullptr;

namespace {

// Page size of volumes before version 3, and the fallback for version 3 volumes whose cluster is
// smaller than this.
constexpr int32_t cSmallMetadataBlock = 16384;
// ReadEntries steps over rows shorter than this without keeping them.
constexpr int32_t cMinRowSize = 12;
constexpr int32_t cMaxLevel = 255;
constexpr int32_t cCheckpointPointers = 13;
// FILETIME of 30 December 1899 and the 100-ns units of a day.
constexpr uint64_t cFileTimeOfDayZero = 94353120000000000ULL;
constexpr double cFileTimeUnitsPerDay = 864000000000.0;
// 64 MiB, the unit in which GetFreeSizeFromAllocator counts free space.
constexpr int64_t cFreeSizeUnit = int64_t(1) << 26;
constexpr uint32_t cVolumeLabelKey = 0x510;
// The three kinds are compared with the first four bytes of a row's key in AnalyseDirectoryTable;
// rows of other kinds are passed over.
constexpr uint32_t cKindDescriptor = 0x00000010;
constexpr uint32_t cKindFile = 0x00010030;
constexpr uint32_t cKindDirectory = 0x00020030;
constexpr uint16_t cAttributeDirectoryLink = 0x38;
// Misses in a row that ScanForDirectoryPages puts up with; the 1025th ends the scan.
constexpr int32_t cScanMissLimit = 1024;

uint64_t U(const TBytes& ABuffer, int64_t AOffset, int64_t ACount)
{
    return GetUIntFromBytes(ABuffer, AOffset, ACount);
}

int64_t I64(const TBytes& ABuffer, int64_t AOffset)
{
    return static_cast<int64_t>(GetUIntFromBytes(ABuffer, AOffset, 8));
}

bool IsPowerOfTwo(int64_t AValue)
{
    // The test for a positive value is needed because 0 would pass the bit test. 4096 & 4095 is 0,
    // while 4100 & 4099 is 4096.
    return AValue > 0 && (AValue & (AValue - 1)) == 0;
}

int64_t ClusterBytes(const TDriveInfo* ADriveInfo)
{
    // Widened before the multiplication, so the product is not formed in 32 bits.
    return int64_t(ADriveInfo->BytesPerSector) * ADriveInfo->ReFSInfo.SectorsPerCluster;
}

// The block count of the volume, 0 when its sizes are not usable.
int64_t VolumeBlocks(const TDriveInfo* ADriveInfo)
{
    const int32_t SPC = ADriveInfo->ReFSInfo.SectorsPerCluster;
    // The division drops a partial cluster at the end, so block numbers from 0 up to the result
    // less one lie wholly in the volume.
    return SPC > 0 && ADriveInfo->SectorsCount > 0 ? ADriveInfo->SectorsCount / SPC : 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Pages, nodes and rows
// ---------------------------------------------------------------------------------------------

int32_t TReFS::GetMetadataBlockSize(const TDriveInfo* ADriveInfo)
{
    // Version 3 pages are as large as a cluster from 16 KiB to 64 KiB. With 4 KiB clusters the
    // page stays at 16384 bytes and so spans four clusters.
    if (ADriveInfo == nullptr || !IsVersion3(ADriveInfo->ReFSInfo.FSMajorVersion))
        return cSmallMetadataBlock;
    const int64_t Cluster = ClusterBytes(ADriveInfo);
    return Cluster >= cSmallMetadataBlock && Cluster <= 65536 ? int32_t(Cluster) : cSmallMetadataBlock;
}

int32_t TReFS::GetPageHeaderSize(uint8_t AMajorVersion)
{
    return IsVersion3(AMajorVersion) ? 80 : 48;
}

// Maps a block number as stored in version 3 tables to its place on the volume, through the
// container table. With a BandSize of 16384, block 40000 lies in band 2, so the key is 1 and the
// distance within the band is 7232; the result is the Offset of entry 1 plus 7232. A block without
// an entry, or an empty table, gives the number back unchanged.
int64_t TReFS::TranslateBlock(const TDriveInfo* ADriveInfo, int64_t ABlock)
{
    const TReFSContainerTable& Table = ADriveInfo->ReFSInfo.ContainerTable;
    if (Table.BandSize <= 0 || Table.Values.empty())
        return ABlock;
    const int64_t Key = (ABlock / Table.BandSize) / 2;
    // The binary search needs Values sorted by BandID, which ParseContainerPage keeps up when it
    // inserts.
    const auto It = std::lower_bound(Table.Values.begin(), Table.Values.end(), Key,
                                     [](const TReFSContainerValue& A, int64_t K) { return A.BandID < K; });
    if (It == Table.Values.end() || It->BandID != Key)
        return ABlock;
    const int64_t Within = ABlock % Table.BandSize;
    if (It->Offset > std::numeric_limits<int64_t>::max() - Within)
        return ABlock;
    return It->Offset + Within;
}

// The result counts from the start of the volume, and callers add FirstSector. ARaw means that the
// block is already a real position and must not be translated a second time. A negative or
// overflowing block gives 0, which is the volume's first sector and not a distinct error value.
int64_t TReFS::BlockToSector(const TDriveInfo* ADriveInfo, int64_t ABlock, bool ARaw)
{
    const int64_t SPC = ADriveInfo->ReFSInfo.SectorsPerCluster;
    const int64_t Block =
        ARaw || !IsVersion3(ADriveInfo->ReFSInfo.FSMajorVersion) ? ABlock : TranslateBlock(ADriveInfo, ABlock);
    if (SPC <= 0 || Block < 0 || Block > std::numeric_limits<int64_t>::max() / SPC)
        return 0;
    return Block * SPC;
}

// Version 3 pages are recognised by their signature. Older pages are judged by a positive block
// number in their first eight bytes, and ASignature plays no part for them. AIdentity is written
// once the page has passed; its TableID later becomes the parent of the items found on the page.
bool TReFS::CheckPageHeader(uint8_t AMajorVersion, const TBytes& ABuffer, int64_t AOffset, uint32_t ASignature,
                            TPageIdentity& AIdentity)
{
    if (AOffset < 0 || AOffset + GetPageHeaderSize(AMajorVersion) > int64_t(ABuffer.size()))
        return false;
    if (IsVersion3(AMajorVersion)) {
        if (U(ABuffer, AOffset, 4) != ASignature || U(ABuffer, AOffset + 0x08, 4) != 0)
            return false;
        AIdentity.Block = I64(ABuffer, AOffset + 0x20);
        AIdentity.TableID = I64(ABuffer, AOffset + 0x48);
        return true;
    }
    const int64_t Block = I64(ABuffer, AOffset);
    if (Block <= 0)
        return false;
    // Three more fields must hold 0, 1 and 0 when IsFullPartRecAnalyse is on, which makes the
    // otherwise loose test for older pages stricter.
    if (IsFullPartRecAnalyse() && (U(ABuffer, AOffset + 0x10, 8) != 0 || U(ABuffer, AOffset + 0x20, 8) != 1 ||
                                   U(ABuffer, AOffset + 0x28, 8) != 0))
        return false;
    AIdentity.Block = Block;
    AIdentity.TableID = I64(ABuffer, AOffset + 0x18);
    return true;
}

// RootSize is the distance from the root to the index header behind it. A root shorter than 9
// bytes keeps the default DataOffset.
TReFS::TIndexRoot TReFS::ReadIndexRoot(const TBytes& ABuffer, int64_t APosition)
{
    TIndexRoot Root;
    Root.RootSize = uint32_t(U(ABuffer, APosition, 4));
    if (Root.RootSize >= 9)
        Root.DataOffset = uint16_t(U(ABuffer, APosition + 0x04, 2));
    return Root;
}

bool TReFS::ReadIndexHeader(const TBytes& ABuffer, int64_t APosition, TIndexHeader& AHeader)
{
    // The fields read below end 24 bytes after APosition, so this bound covers them. DataStart,
    // DataEnd and KeyIndexStart count from APosition, not from the start of the page.
    if (APosition < 0 || APosition + 25 > int64_t(ABuffer.size()))
        return false;
    AHeader.DataStart = uint32_t(U(ABuffer, APosition, 4));
    AHeader.DataEnd = uint32_t(U(ABuffer, APosition + 0x04, 4));
    AHeader.Level = uint8_t(U(ABuffer, APosition + 0x0C, 1));
    AHeader.Flags = uint8_t(U(ABuffer, APosition + 0x0D, 1));
    AHeader.KeyIndexStart = uint32_t(U(ABuffer, APosition + 0x10, 4));
    AHeader.KeyCount = uint32_t(U(ABuffer, APosition + 0x14, 4));
    return true;
}

// KeyOffset and ValueOffset count from the start of the row, so callers add APosition when the row
// is not at the beginning of AData.
TReFS::TEntryHeader TReFS::ReadEntryHeader(const TBytes& AData, int64_t APosition)
{
    TEntryHeader Header;
    Header.Size = uint32_t(U(AData, APosition, 4));
    Header.KeyOffset = uint16_t(U(AData, APosition + 0x04, 2));
    Header.KeyLength = uint16_t(U(AData, APosition + 0x06, 2));
    Header.ValueOffset = uint16_t(U(AData, APosition + 0x0A, 2));
    Header.ValueLength = uint16_t(U(AData, APosition + 0x0C, 2));
    return Header;
}

std::vector<uint16_t> TReFS::ReadKeyIndex(const TBytes& ABuffer, int64_t APosition, uint32_t ACount)
{
    std::vector<uint16_t> Result;
    if (APosition < 0 || APosition > int64_t(ABuffer.size()))
        return Result;
    // The count is cut to the elements that lie in the buffer before anything is sized by it.
    const int64_t Fits = (int64_t(ABuffer.size()) - APosition) / 4;
    const int64_t Count = std::min<int64_t>(ACount, Fits);
    Result.reserve(size_t(Count));
    // Elements are four bytes apart, but just their low two bytes are taken as the row offset.
    for (int64_t I = 0; I < Count; ++I)
        Result.push_back(uint16_t(U(ABuffer, APosition + 4 * I, 2)));
    return Result;
}

// Keeps ARecords sorted by start, with no two ranges overlapping or touching; GetFreeRanges
// depends on that. With [0, 10) and [20, 30) present, adding [10, 20) leaves the single range [0,
// 30).
void TReFS::AddAnalysedRecord(TAnalysedRecords& ARecords, int32_t AStart, int32_t ASize)
{
    // Ends are computed in 64 bits, since start plus size may exceed 32 bits.
    int64_t Start = AStart;
    int64_t End = int64_t(AStart) + ASize;
    auto It = std::lower_bound(ARecords.begin(), ARecords.end(), AStart,
                               [](const TAnalysedRecord& A, int32_t S) { return A.Start < S; });
    // Merge with the range before when it reaches this one.
    if (It != ARecords.begin()) {
        auto Before = std::prev(It);
        if (int64_t(Before->Start) + Before->Size >= Start)
            It = Before;
    }
    auto Last = It;
    // The comparison includes equality so that ranges which merely touch are joined as well.
    while (Last != ARecords.end() && Last->Start <= End) {
        Start = std::min<int64_t>(Start, Last->Start);
        End = std::max<int64_t>(End, int64_t(Last->Start) + Last->Size);
        ++Last;
    }
    // erase returns the place where the swallowed ranges stood, so inserting there keeps the
    // order.
    It = ARecords.erase(It, Last);
    ARecords.insert(It, {int32_t(Start), int32_t(End - Start)});
}

// Returns the gaps that ACovered leaves between AStart and AEnd. For covered ranges [100, 150) and
// [200, 260) in a window from 80 to 300 the gaps are [80, 100), [150, 200) and [260, 300).
// ACovered must be sorted, because the walk moves Position forward and stops at the first range
// past the window.
TReFS::TAnalysedRecords TReFS::GetFreeRanges(const TAnalysedRecords& ACovered, int32_t AStart, int32_t AEnd)
{
    TAnalysedRecords Result;
    int64_t Position = AStart;
    for (const TAnalysedRecord& Range : ACovered) {
        const int64_t RangeEnd = int64_t(Range.Start) + Range.Size;
        if (RangeEnd <= Position)
            continue;
        if (Range.Start >= AEnd)
            break;
        if (Range.Start > Position)
            Result.push_back({int32_t(Position), int32_t(Range.Start - Position)});
        Position = std::max(Position, RangeEnd);
    }
    if (Position < AEnd)
        Result.push_back({int32_t(Position), int32_t(AEnd - Position)});
    return Result;
}

// Collects the rows of one node in two steps. The key index gives the live rows; whatever they
// leave uncovered between DataStart and the key index is then searched for rows that are no longer
// indexed, and those are marked deleted. Live rows therefore come first in ARows.
void TReFS::ReadEntries(const TBytes& ABuffer, int64_t APosition, const TIndexHeader& AHeader, TAnalysedValues& ARows,
                        int32_t AFixedSize)
{
    const int64_t Length = int64_t(ABuffer.size());
    if (APosition < 0 || APosition >= Length)
        return;
    TAnalysedRecords Covered;
    // One range [AStart, AStart + ARangeLength); a live row comes with length 0 and is read once.
    const auto ParseRange = [&](int64_t AStart, int64_t ARangeLength, bool ADeleted) {
        int64_t C = 0;
        do {
            // A positive AFixedSize replaces the size stored in the row; otherwise the row's first
            // four bytes give it.
            int64_t Size = AFixedSize;
            if (AFixedSize <= 0) {
                if (ADeleted) {
                    // Gaps may hold zeros between old rows. They are stepped over up to the first
                    // nonzero byte, where a row size is then read.
                    while (C < ARangeLength && AStart + C <= Length - 4 && ABuffer[size_t(AStart + C)] == 0)
                        ++C;
                    if (C >= ARangeLength)
                        return;
                }
                Size = int64_t(U(ABuffer, AStart + C, 4));
            }
            // A size of 0 would keep the loop in place, and a row past the buffer could not be
            // copied, so either one ends this range.
            if (Size <= 0 || AStart + C < 0 || AStart + C + Size > Length)
                return;
            // A shorter row still moves C on by its size, so the rows behind it are reached.
            if (Size >= cMinRowSize) {
                AddAnalysedRecord(Covered, int32_t(AStart + C), int32_t(Size));
                TAnalysedValue Row;
                Row.Deleted = ADeleted;
                // Each row gets its own copy of the bytes. Callers rely on this when they reuse
                // the page buffer while still going through the rows.
                Row.Data.assign(ABuffer.begin() + (AStart + C), ABuffer.begin() + (AStart + C + Size));
                ARows.push_back(std::move(Row));
            }
            C += Size;
        } while (C < ARangeLength);
    };
    const std::vector<uint16_t> Offsets = ReadKeyIndex(ABuffer, APosition + AHeader.KeyIndexStart, AHeader.KeyCount);
    // A range length of 0 makes the loop run once, so an index entry yields at most one row.
    for (uint16_t Offset : Offsets)
        ParseRange(APosition + Offset, 0, false);
    const int64_t FreeStart = APosition + AHeader.DataStart;
    const int64_t FreeEnd = std::min<int64_t>(APosition + AHeader.KeyIndexStart, Length);
    if (FreeStart >= FreeEnd || FreeStart >= Length)
        return;
    // GetFreeRanges has returned a finished list by now, so the rows that ParseRange adds to
    // Covered do not change the gaps being walked.
    for (const TAnalysedRecord& Range : GetFreeRanges(Covered, int32_t(FreeStart), int32_t(FreeEnd)))
        ParseRange(Range.Start, Range.Size, true);
}

// Reads one page into ABuffer. True means that the sizes were usable and the read was issued; the
// result of ReadSectors is not looked at, so callers must judge the content by its page header.
bool TReFS::ReadMetadataBlock(PDriveInfo ADriveInfo, int64_t ABlock, bool ARaw, TBytes& ABuffer)
{
    const int32_t Size = GetMetadataBlockSize(ADriveInfo);
    const int32_t BPS = ADriveInfo->BytesPerSector;
    if (!SetBytesLength(ABuffer, Size))
        return false;
    // Clears what an earlier page left in the buffer, so that stale bytes are not taken for this
    // page when the read delivers less.
    std::fill(ABuffer.begin(), ABuffer.end(), uint8_t(0));
    if (BPS <= 0 || BPS > Size || General == nullptr)
        return false;
    const int64_t Sector = BlockToSector(ADriveInfo, ABlock, ARaw);
    General->ReadSectors(ADriveInfo, ADriveInfo->FirstSector + Sector, Size / BPS, ABuffer.data(), true);
    return true;
}

// Reads a page and finds its index header. prNone means no page with a fitting header was found,
// and callers go on with the next one; prRefused means the page header fitted but the index header
// falls outside the buffer. APosition and AHeader are usable after prRead.
TReFS::TPageRead TReFS::ReadTreePage(PDriveInfo ADriveInfo, int64_t ABlock, bool ARaw, TBytes& ABuffer,
                                     TPageIdentity& AIdentity, int64_t& APosition, TIndexHeader& AHeader)
{
    const uint8_t Major = ADriveInfo->ReFSInfo.FSMajorVersion;
    if (!ReadMetadataBlock(ADriveInfo, ABlock, ARaw, ABuffer) ||
        !CheckPageHeader(Major, ABuffer, 0, cSignatureTree, AIdentity))
        return prNone;
    const int64_t HeaderSize = GetPageHeaderSize(Major);
    // The index header follows the page header and the index root: a version 3 page with a
    // RootSize of 40 has it at 80 + 40 = 120.
    APosition = HeaderSize + ReadIndexRoot(ABuffer, HeaderSize).RootSize;
    return ReadIndexHeader(ABuffer, APosition, AHeader) ? prRead : prRefused;
}

void TReFS::GetLeafPages(PDriveInfo ADriveInfo, int64_t ABlock, bool ARaw, bool ADeleted, TPointers& APointers)
try {
    // Walk lives for one call, so its visited set and buffer are shared by the whole descent but
    // not between trees. An exception ends the walk, and the leaves gathered so far stay in
    // APointers.
    TLeafWalk Walk;
    CollectLeafPages(ADriveInfo, ABlock, ARaw, ADeleted, cMaxLevel, APointers, Walk);
} catch (...) {
}

// Descends from ABlock and adds its leaf pages to APointers. The walk ends even in a damaged tree,
// because a page is visited at most twice and each step down must reach a lower level.
void TReFS::CollectLeafPages(PDriveInfo ADriveInfo, int64_t ABlock, bool ARaw, bool ADeleted, int32_t ALevelLimit,
                             TPointers& APointers, TLeafWalk& AWalk)
{
    // A page is read once as live and once as deleted in a walk, however often the tree names it.
    if (!AWalk.Visited.insert({ABlock, ADeleted}).second)
        return;
    TPageIdentity Identity;
    int64_t P = 0;
    TIndexHeader Header;
    if (ReadTreePage(ADriveInfo, ABlock, ARaw, AWalk.Buffer, Identity, P, Header) != prRead)
        return;
    // A child must lie below its parent: under a page of level 3, levels 0 to 2 are accepted. A
    // link back to the same or a higher level is dropped here.
    if (Header.Level >= ALevelLimit)
        return;
    if (Header.Level == 0) {
        // Leaves is kept apart from Visited because children of level 1 pages are listed below
        // without being visited.
        if (AWalk.Leaves.insert({ABlock, ADeleted}).second)
            APointers.push_back({ADeleted, ABlock});
        return;
    }
    TAnalysedValues Rows;
    ReadEntries(AWalk.Buffer, P, Header, Rows, -1);
    const int32_t Level = Header.Level;
    for (const TAnalysedValue& Row : Rows) {
        const TEntryHeader Entry = ReadEntryHeader(Row.Data, 0);
        const int64_t Child = I64(Row.Data, Entry.ValueOffset);
        if (Child <= 0)
            continue;
        // Everything below a deleted row counts as deleted, even where the row inside the child
        // page is live.
        const bool D = ADeleted || Row.Deleted;
        // Children of a level 1 page are taken as leaves without reading them, which saves one
        // read per leaf. Callers read the page later and check it then.
        if (Level == 1) {
            if (AWalk.Leaves.insert({Child, D}).second)
                APointers.push_back({D, Child});
        } else {
            // The call overwrites AWalk.Buffer. After it, this loop may use just Rows and its own
            // locals, not the buffer.
            CollectLeafPages(ADriveInfo, Child, ARaw, D, Level, APointers, AWalk);
        }
    }
}

// Converts 100-ns units since 1601 to days counted from 30 December 1899, then to local time. A
// value of 0 becomes -109205 days.
TDateTime TReFS::FileTimeToDateTime(uint64_t AValue)
{
    // Two branches are needed because the values are unsigned: subtracting the larger from the
    // smaller would wrap round instead of going negative.
    const double Days = AValue >= cFileTimeOfDayZero ? double(AValue - cFileTimeOfDayZero) / cFileTimeUnitsPerDay
                                                     : -double(cFileTimeOfDayZero - AValue) / cFileTimeUnitsPerDay;
    return ToLocalTime(Days);
}

// ---------------------------------------------------------------------------------------------
// The volume header, superblock and checkpoint
// ---------------------------------------------------------------------------------------------

bool TReFS::IsPartition(const TBytes& buf, int64_t AStart)
try {
    // A quick test of the header that changes no drive record. The eight-byte comparison also
    // requires the four bytes after the mark to be zero.
    if (AStart < 0 || U(buf, AStart + 0x03, 8) != 0x53466552 || U(buf, AStart + 0x0B, 4) != 0 ||
        U(buf, AStart + 0x0F, 1) != 0)
        return false;
    const uint64_t Count = U(buf, AStart + 0x18, 8);
    const uint32_t BPS = uint32_t(U(buf, AStart + 0x20, 4));
    // The signed comparison refuses counts with the top bit set. The sector size is tested more
    // loosely than in ParseVolumeHeader: 1536 passes here but is refused there as no power of two.
    return int64_t(Count) > 0 && BPS > 0 && BPS % 512 == 0;
} catch (...) {
    return false;
}

// The header alone decides the result; the tables are an extra, and a volume without a readable
// checkpoint is still accepted. The order matters: the checkpoint gives the table roots, the
// container table lets version 3 blocks be translated, and the volume name is found through the
// object table.
bool TReFS::GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart)
{
    bool Valid = false;
    try {
        if (!ParseVolumeHeader(ADriveInfo, buf, AStart))
            return false;
        Valid = true;
        // GetFirstSector uses FTmpDriveInfo just to probe a header, so no tables are read for it.
        if (ADriveInfo == &FTmpDriveInfo || !FindCheckpoint(ADriveInfo))
            return true;
        // Older volumes have no block translation and take their free size from the allocator. For
        // version 3 the container table supplies both, and without it the remaining tables are not
        // tried.
        if (!IsVersion3(ADriveInfo->ReFSInfo.FSMajorVersion))
            GetFreeSizeFromAllocator(ADriveInfo);
        else if (!LoadContainerTable(ADriveInfo))
            return true;
        LoadObjectIDTable(ADriveInfo);
        LoadVolumeName(ADriveInfo);
        return true;
    } catch (...) {
        // Once the header is taken, a failure in the tables leaves the answer as it is.
        return Valid;
    }
}

// Fills the drive record from a header sector and checks the sizes. Fields are written before the
// checks are complete, so SectorsCount and BytesPerSector may have changed even when the result is
// false.
bool TReFS::ParseVolumeHeader(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart)
{
    if (ADriveInfo == nullptr || AStart < 0 || U(buf, AStart + 0x03, 8) != 0x53466552 ||
        U(buf, AStart + 0x0B, 4) != 0 || U(buf, AStart + 0x0F, 1) != 0)
        return false;
    TReFSInfo& Info = ADriveInfo->ReFSInfo;
    ADriveInfo->SectorsCount = int64_t(U(buf, AStart + 0x18, 8));
    const uint32_t BPS = uint32_t(U(buf, AStart + 0x20, 4));
    // The cap keeps a value above the 32-bit signed range from turning negative; the capped number
    // is no power of two and is refused below.
    ADriveInfo->BytesPerSector = int32_t(std::min<uint32_t>(BPS, uint32_t(std::numeric_limits<int32_t>::max())));
    Info.FSMajorVersion = uint8_t(U(buf, AStart + 0x28, 1));
    Info.FSMinorVersion = uint8_t(U(buf, AStart + 0x29, 1));
    // Must come before the next statement, which divides by the sector size on older volumes.
    if (ADriveInfo->BytesPerSector <= 0)
        return false;
    // Older volumes use the 16 KiB page as their cluster: 32 sectors of 512 bytes, or 4 of 4096.
    const uint32_t SPC = IsVersion3(Info.FSMajorVersion) ? uint32_t(U(buf, AStart + 0x24, 4))
                                                         : uint32_t(cSmallMetadataBlock / ADriveInfo->BytesPerSector);
    Info.SectorsPerCluster = int32_t(std::min<uint32_t>(SPC, uint32_t(std::numeric_limits<int32_t>::max())));
    // Sizes the disk asks for: 512 to 4096 bytes per sector, clusters of 4 KiB or 64 KiB.
    const int64_t Bytes = ADriveInfo->BytesPerSector;
    // The division shows that SectorsCount times the sector size fits in 64 bits, which the
    // free-size calculations rely on.
    if (ADriveInfo->SectorsCount <= 0 || !IsPowerOfTwo(Bytes) || Bytes < 512 || Bytes > 4096 ||
        ADriveInfo->SectorsCount > std::numeric_limits<int64_t>::max() / Bytes || Info.SectorsPerCluster <= 0)
        return false;
    if (IsVersion3(Info.FSMajorVersion)) {
        const int64_t Cluster = Bytes * Info.SectorsPerCluster;
        if (Cluster != 4096 && Cluster != 65536)
            return false;
    }
    return true;
}

bool TReFS::GetDriveInfo(PDriveInfo ADriveInfo)
try {
    // Tries the header in the first sector, then the copy in the volume's last sector.
    // IsVolumeHeaderCopy remembers that the copy was used, so that later calls go straight to it.
    if (ADriveInfo == nullptr || Drives == nullptr || General == nullptr)
        return false;
    const int32_t B = Drives->GetBytesPerSector(ADriveInfo);
    if (B <= 0 || B > 65536)
        return false;
    TBytes Buffer;
    if (!SetBytesLength(Buffer, 2 * int64_t(B)))
        return false;
    if (!ADriveInfo->ReFSInfo.IsVolumeHeaderCopy) {
        std::fill(Buffer.begin(), Buffer.end(), uint8_t(0));
        if (General->ReadSectors(ADriveInfo, ADriveInfo->FirstSector, 2, Buffer.data(), true) > 0 &&
            GetDriveInfo(ADriveInfo, Buffer, 0))
            return true;
    }
    // The copy is found by counting from the volume's start, so a size is needed, either from the
    // drive record or from the header just tried.
    if (ADriveInfo->SectorsCount <= 0)
        return false;
    // The sector size may have been changed by the header just tried.
    const int32_t B2 = Drives->GetBytesPerSector(ADriveInfo);
    if (B2 <= 0 || B2 > 65536 || !SetBytesLength(Buffer, 2 * int64_t(B2)))
        return false;
    std::fill(Buffer.begin(), Buffer.end(), uint8_t(0));
    if (General->ReadSectors(ADriveInfo, ADriveInfo->FirstSector + ADriveInfo->SectorsCount - 1, 2, Buffer.data(),
                             true) <= 0)
        return false;
    // Set before the header is parsed and its tables are loaded, and taken back if the copy is
    // refused, so that the next call starts with the first sector again.
    ADriveInfo->ReFSInfo.IsVolumeHeaderCopy = true;
    if (GetDriveInfo(ADriveInfo, Buffer, 0))
        return true;
    ADriveInfo->ReFSInfo.IsVolumeHeaderCopy = false;
    return false;
} catch (...) {
    return false;
}

void TReFS::GetFirstSector(PDriveInfo AParentDrive, PDriveInfo ADriveInfo, int64_t ASector)
try {
    if (AParentDrive == nullptr || ADriveInfo == nullptr || General == nullptr)
        return;
    // ASector is where a header copy lies, the last sector of its volume. A copy at sector 9999 of
    // a 5000-sector volume gives 9999 - 5000 + 1 = 5000 as the first sector.
    const int64_t Candidate = ASector - ADriveInfo->SectorsCount + 1;
    if (Candidate <= 0)
        return;
    // The parent's sector size sets the buffer, because the read goes through the parent drive;
    // 512 stands in when it is not known.
    const int32_t B = AParentDrive->BytesPerSector > 0 ? AParentDrive->BytesPerSector : 512;
    if (B > 65536)
        return;
    TBytes Buffer(size_t(B), 0);
    General->ReadSectors(AParentDrive, Candidate, 1, Buffer.data(), true);
    FTmpDriveInfo = TDriveInfo();
    // FirstSector changes only when a valid header at the candidate names the same sector count;
    // otherwise the drive keeps its old start.
    if (GetDriveInfo(&FTmpDriveInfo, Buffer, 0) && FTmpDriveInfo.SectorsCount == ADriveInfo->SectorsCount)
        ADriveInfo->FirstSector = Candidate;
} catch (...) {
}

// Like ReadMetadataBlock, but takes a sector within the volume and translates nothing. The
// superblock and checkpoint need this, as they are read before the container table is loaded.
bool TReFS::ReadPageAtSector(PDriveInfo ADriveInfo, int64_t ASector, TBytes& ABuffer)
{
    const int32_t Size = GetMetadataBlockSize(ADriveInfo);
    const int32_t BPS = ADriveInfo->BytesPerSector;
    if (!SetBytesLength(ABuffer, Size))
        return false;
    std::fill(ABuffer.begin(), ABuffer.end(), uint8_t(0));
    if (BPS <= 0 || BPS > Size || ASector < 0 || General == nullptr)
        return false;
    General->ReadSectors(ADriveInfo, ADriveInfo->FirstSector + ASector, Size / BPS, ABuffer.data(), true);
    return true;
}

// Fetches the block numbers of the two checkpoints. Both outputs are left alone when the result is
// false.
bool TReFS::ReadSuperblock(PDriveInfo ADriveInfo, int64_t ASector, int64_t& ACheckpoint1, int64_t& ACheckpoint2)
{
    TBytes Buffer;
    const uint8_t Major = ADriveInfo->ReFSInfo.FSMajorVersion;
    TPageIdentity Identity;
    if (!ReadPageAtSector(ADriveInfo, ASector, Buffer) ||
        !CheckPageHeader(Major, Buffer, 0, cSignatureSuperblock, Identity))
        return false;
    const int64_t Offset = int64_t(U(Buffer, GetPageHeaderSize(Major) + 0x20, 4));
    // Keeps both eight-byte numbers inside the page; in a page of 16384 bytes the last accepted
    // offset is 16367.
    if (Offset < 0 || Offset > int64_t(Buffer.size()) - 17)
        return false;
    ACheckpoint1 = I64(Buffer, Offset);
    ACheckpoint2 = I64(Buffer, Offset + 8);
    return true;
}

// Fills Checkpoint.Pointers with the roots of the system tables. The position in the array is what
// tells them apart: 0 and 5 lead to object identifiers, 1 to the allocator, 7 and 8 to the
// containers. True means at least one pointer is positive.
bool TReFS::ReadCheckpoint(PDriveInfo ADriveInfo, int64_t ASector)
{
    TBytes Buffer;
    const uint8_t Major = ADriveInfo->ReFSInfo.FSMajorVersion;
    TPageIdentity Identity;
    if (!ReadPageAtSector(ADriveInfo, ASector, Buffer) ||
        !CheckPageHeader(Major, Buffer, 0, cSignatureCheckpoint, Identity))
        return false;
    // The count stands here, followed by 32-bit offsets that lead to the block numbers. In version
    // 3 that is 80 + 64 = 144 for the count and 148 for the first offset.
    const int64_t Base = GetPageHeaderSize(Major) + (IsVersion3(Major) ? 0x40 : 0x28);
    const uint32_t Count = uint32_t(U(Buffer, Base, 4));
    const int64_t Length = int64_t(Buffer.size());
    bool Written = false;
    // The second bound keeps a large count on disk from running past the entries handled here.
    for (uint32_t I = 0; I < Count && I < uint32_t(cCheckpointPointers); ++I) {
        const int64_t Offset = int64_t(U(Buffer, Base + 4 + 4 * int64_t(I), 4));
        // An offset outside the page skips its own slot, and the pointers after it keep their
        // positions.
        if (Offset > Length - 9)
            continue;
        const int64_t Block = I64(Buffer, Offset);
        ADriveInfo->ReFSInfo.Checkpoint.Pointers[I] = Block;
        Written = Written || Block > 0;
    }
    return Written;
}

// Looks for a superblock at block 30 and near the end of the volume, then tries its two
// checkpoints. The first checkpoint with a positive pointer ends the search, so the order of the
// list is the order of preference.
bool TReFS::FindCheckpoint(PDriveInfo ADriveInfo)
{
    const int64_t SPC = ADriveInfo->ReFSInfo.SectorsPerCluster;
    const int64_t Count = ADriveInfo->SectorsCount;
    const int64_t Blocks = VolumeBlocks(ADriveInfo);
    for (int64_t Sector : {30 * SPC, Count - 3 * SPC, Count - 2 * SPC}) {
        int64_t First = 0;
        int64_t Second = 0;
        // The places counted from the end turn negative on a volume of fewer than three clusters.
        if (Sector < 0 || !ReadSuperblock(ADriveInfo, Sector, First, Second))
            continue;
        for (int64_t Checkpoint : {First, Second}) {
            // The range check comes before the multiplication and keeps the sector inside the
            // volume.
            if (Checkpoint > 0 && Checkpoint < Blocks && ReadCheckpoint(ADriveInfo, Checkpoint * SPC))
                return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The container, object-identifier and volume-information tables
// ---------------------------------------------------------------------------------------------

bool TReFS::LoadContainerTable(PDriveInfo ADriveInfo)
{
    // The second root is read just when the first one gave no entries.
    const TReFSCheckpoint& Checkpoint = ADriveInfo->ReFSInfo.Checkpoint;
    return LoadContainerTableFrom(ADriveInfo, Checkpoint.Pointers[7]) ||
           LoadContainerTableFrom(ADriveInfo, Checkpoint.Pointers[8]);
}

// Rebuilds the container table from one root and derives the free size from it. Its pages are read
// raw, since translating them would need the very table being built.
bool TReFS::LoadContainerTableFrom(PDriveInfo ADriveInfo, int64_t ARoot)
{
    TReFSContainerTable& Table = ADriveInfo->ReFSInfo.ContainerTable;
    Table.BandSize = 0;
    Table.Values.clear();
    if (ARoot <= 0)
        return false;
    TPointers Leaves;
    GetLeafPages(ADriveInfo, ARoot, true, false, Leaves);
    int64_t Used = 0;
    TBytes Buffer;
    for (const TPointer& Leaf : Leaves) {
        if (ReadMetadataBlock(ADriveInfo, Leaf.Block, true, Buffer))
            ParseContainerPage(ADriveInfo, Buffer, 0, Leaf.Deleted, Used);
    }
    if (Table.Values.empty())
        return false;
    const int64_t SPC = ADriveInfo->ReFSInfo.SectorsPerCluster;
    // Used counts clusters. With 8000 sectors of 512 bytes, 8 per cluster and 600 clusters used,
    // (8000 - 4800) * 512 = 1638400 bytes are free. A total larger than the volume leaves
    // aFreeSize as it was.
    if (SPC > 0 && Used <= ADriveInfo->SectorsCount / SPC)
        ADriveInfo->aFreeSize = (ADriveInfo->SectorsCount - SPC * Used) * ADriveInfo->BytesPerSector;
    return true;
}

// Adds the rows of one leaf to the container table. Rows are walked one after another by their
// size, not through the key index, and the fields are read at fixed distances from the key. AUsed
// runs on across the pages of a table.
bool TReFS::ParseContainerPage(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t AOffset, bool ADeleted,
                               int64_t& AUsed)
{
    const uint8_t Major = ADriveInfo->ReFSInfo.FSMajorVersion;
    TPageIdentity Identity;
    if (!CheckPageHeader(Major, ABuffer, AOffset, cSignatureTree, Identity))
        return false;
    const int64_t HeaderSize = GetPageHeaderSize(Major);
    const TIndexRoot Root = ReadIndexRoot(ABuffer, AOffset + HeaderSize);
    const int64_t P = AOffset + HeaderSize + Root.RootSize;
    TIndexHeader Header;
    if (!ReadIndexHeader(ABuffer, P, Header) || Header.Level != 0)
        return false;
    const int64_t PageEnd = std::min<int64_t>(AOffset + GetMetadataBlockSize(ADriveInfo), int64_t(ABuffer.size()));
    // The cluster size decides where the offset and band size stand within a row.
    const bool SmallClusters = ClusterBytes(ADriveInfo) == 4096;
    TReFSContainerTable& Table = ADriveInfo->ReFSInfo.ContainerTable;
    int64_t Position = P + Header.DataStart;
    for (uint32_t K = 0; K < Header.KeyCount && Position < PageEnd; ++K) {
        const TEntryHeader Entry = ReadEntryHeader(ABuffer, Position);
        const int64_t Key = Position + Entry.KeyOffset;
        if (Key < PageEnd) {
            const TReFSContainerValue Value{I64(ABuffer, Key), I64(ABuffer, Key + (SmallClusters ? 0x90 : 0xD0))};
            const int64_t BandSize = I64(ABuffer, Key + (SmallClusters ? 0x98 : 0xD8));
            // Clusters on deleted pages are not counted as used, although their bands still enter
            // the table below.
            if (!ADeleted) {
                const int64_t Count = I64(ABuffer, Key + 0x20);
                // The sum stops at the largest 64-bit value instead of wrapping. Such a total
                // exceeds any block count of the volume, so the caller then sets no free size.
                AUsed = Count > 0 && AUsed <= std::numeric_limits<int64_t>::max() - Count
                            ? AUsed + Count
                            : (Count > 0 ? std::numeric_limits<int64_t>::max() : AUsed);
            }
            const auto It = std::lower_bound(Table.Values.begin(), Table.Values.end(), Value.BandID,
                                             [](const TReFSContainerValue& A, int64_t B) { return A.BandID < B; });
            // The first row for a BandID wins, and inserting at this place keeps the order that
            // TranslateBlock searches by.
            if (It == Table.Values.end() || It->BandID != Value.BandID)
                Table.Values.insert(It, Value);
            // One band size serves the whole table: the first positive one found.
            if (Table.BandSize <= 0)
                Table.BandSize = BandSize;
        }
        // A row of size 0 would hold the walk in place.
        if (Entry.Size == 0)
            break;
        Position += Entry.Size;
    }
    return true;
}

// Sums the free counts on the allocator's root page, without going down to child pages. A sum of
// 160 units of 64 MiB gives 10 GiB. The size stays unset when the page cannot be read.
void TReFS::GetFreeSizeFromAllocator(PDriveInfo ADriveInfo)
{
    TBytes Buffer;
    TPageIdentity Identity;
    int64_t P = 0;
    TIndexHeader Header;
    if (ReadTreePage(ADriveInfo, ADriveInfo->ReFSInfo.Checkpoint.Pointers[1], true, Buffer, Identity, P, Header) !=
        prRead)
        return;
    TAnalysedValues Rows;
    ReadEntries(Buffer, P, Header, Rows, -1);
    int64_t Sum = 0;
    for (const TAnalysedValue& Row : Rows) {
        if (!Row.Deleted)
            Sum += int64_t(U(Row.Data, ReadEntryHeader(Row.Data, 0).ValueOffset + 0x1C, 4));
    }
    // Rows are few and their counts 32-bit, so the sum stays far below overflow; the product may not.
    const int64_t VolumeBytes = ADriveInfo->SectorsCount * ADriveInfo->BytesPerSector;
    // Comparing after a division avoids the overflow and also keeps the free size from exceeding
    // the volume.
    if (Sum <= VolumeBytes / cFreeSizeUnit)
        ADriveInfo->aFreeSize = Sum * cFreeSizeUnit;
}

// Keeps ATable sorted by ID. One ID may stand there with several blocks, in the order they were
// added; an equal pair of ID and block is dropped. If ID 5 comes with block 100 and later with
// 200, FindObjectBlock returns 100.
void TReFS::InsertObjectID(std::vector<TReFSObjectIDValue>& ATable, const TReFSObjectIDValue& AValue)
{
    const auto First = std::lower_bound(ATable.begin(), ATable.end(), AValue.ID,
                                        [](const TReFSObjectIDValue& A, int64_t B) { return A.ID < B; });
    auto Last = First;
    while (Last != ATable.end() && Last->ID == AValue.ID) {
        if (Last->Block == AValue.Block)
            return;
        ++Last;
    }
    ATable.insert(Last, AValue);
}

void TReFS::LoadObjectIDTable(PDriveInfo ADriveInfo)
{
    TReFSInfo& Info = ADriveInfo->ReFSInfo;
    Info.ObjectIDTable.clear();
    // This root is loaded first, so its block comes before one from the second root when both name
    // the same ID.
    LoadObjectIDTableFrom(ADriveInfo, Info.Checkpoint.Pointers[0]);
    if (IsVersion3(Info.FSMajorVersion))
        LoadObjectIDTableFrom(ADriveInfo, Info.Checkpoint.Pointers[5]);
}

void TReFS::LoadObjectIDTableFrom(PDriveInfo ADriveInfo, int64_t ARoot)
{
    if (ARoot <= 0)
        return;
    const uint8_t Major = ADriveInfo->ReFSInfo.FSMajorVersion;
    TPointers Leaves;
    GetLeafPages(ADriveInfo, ARoot, false, false, Leaves);
    TBytes Buffer;
    // The first pass takes live rows on live pages, the second takes everything. Live blocks thus
    // stand ahead of deleted ones under the same ID, and InsertObjectID drops the pairs that the
    // second pass meets again.
    for (bool LivePass : {true, false}) {
        for (const TPointer& Leaf : Leaves) {
            if (LivePass && Leaf.Deleted)
                continue;
            TPageIdentity Identity;
            int64_t P = 0;
            TIndexHeader Header;
            const TPageRead Read = ReadTreePage(ADriveInfo, Leaf.Block, false, Buffer, Identity, P, Header);
            if (Read == prNone)
                continue;
            // Ends the current pass only; after the live pass the second one still runs.
            if (Read == prRefused)
                break;
            TAnalysedValues Rows;
            ReadEntries(Buffer, P, Header, Rows, -1);
            for (const TAnalysedValue& Row : Rows) {
                if (LivePass && Row.Deleted)
                    continue;
                const TEntryHeader Entry = ReadEntryHeader(Row.Data, 0);
                const int64_t ID = I64(Row.Data, Entry.KeyOffset + 8);
                const int64_t Block = I64(Row.Data, Entry.ValueOffset + (IsVersion3(Major) ? 0x20 : 0));
                if (Block > 0)
                    InsertObjectID(ADriveInfo->ReFSInfo.ObjectIDTable, {Leaf.Deleted, ID, Block});
            }
        }
    }
}

// lower_bound lands on the first entry of an ID, which is the one added earliest. ABlock is not
// touched when the ID is missing.
bool TReFS::FindObjectBlock(const TDriveInfo* ADriveInfo, int64_t AID, int64_t& ABlock) const
{
    const std::vector<TReFSObjectIDValue>& Table = ADriveInfo->ReFSInfo.ObjectIDTable;
    const auto It = std::lower_bound(Table.begin(), Table.end(), AID,
                                     [](const TReFSObjectIDValue& A, int64_t B) { return A.ID < B; });
    if (It == Table.end() || It->ID != AID)
        return false;
    ABlock = It->Block;
    return true;
}

void TReFS::LoadVolumeName(PDriveInfo ADriveInfo)
{
    int64_t Block = 0;
    // The copy is looked up when the main object has no entry, not when its table turns out to
    // hold no name.
    if (FindObjectBlock(ADriveInfo, cVolumeInfoObject, Block) ||
        FindObjectBlock(ADriveInfo, cVolumeInfoCopyObject, Block))
        ReadVolumeNameTable(ADriveInfo, Block);
}

// Clears the old name, then takes the first label row with a non-empty name. Without one the name
// stays empty.
bool TReFS::ReadVolumeNameTable(PDriveInfo ADriveInfo, int64_t ARoot)
{
    ADriveInfo->VolumeName.clear();
    TPointers Leaves;
    GetLeafPages(ADriveInfo, ARoot, false, false, Leaves);
    TBytes Buffer;
    for (const TPointer& Leaf : Leaves) {
        TPageIdentity Identity;
        int64_t P = 0;
        TIndexHeader Header;
        const TPageRead Read = ReadTreePage(ADriveInfo, Leaf.Block, false, Buffer, Identity, P, Header);
        if (Read == prNone)
            continue;
        if (Read == prRefused)
            return false;
        TAnalysedValues Rows;
        ReadEntries(Buffer, P, Header, Rows, -1);
        for (const TAnalysedValue& Row : Rows) {
            const TEntryHeader Entry = ReadEntryHeader(Row.Data, 0);
            if (U(Row.Data, Entry.KeyOffset, 4) != cVolumeLabelKey)
                continue;
            const std::string Name = BytesToString(teUTF16LE, Row.Data, Entry.ValueOffset, Entry.ValueLength);
            if (!Name.empty()) {
                ADriveInfo->VolumeName = Name;
                return true;
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Directory tables and the file list
// ---------------------------------------------------------------------------------------------

bool TReFS::ContainsBlock(const std::vector<int64_t>& ASet, int64_t ABlock)
{
    // Works on sorted sets only, so blocks must be added through InsertBlock.
    return std::binary_search(ASet.begin(), ASet.end(), ABlock);
}

void TReFS::InsertBlock(std::vector<int64_t>& ASet, int64_t ABlock)
{
    const auto It = std::lower_bound(ASet.begin(), ASet.end(), ABlock);
    if (It == ASet.end() || *It != ABlock)
        ASet.insert(It, ABlock);
}

// The parent goes in as its eight raw bytes, a fixed length, so two different pairs of parent and
// name cannot give the same key.
std::string TReFS::ItemKey(int64_t AParent, const std::string& AName)
{
    std::string Key(reinterpret_cast<const char*>(&AParent), sizeof(AParent));
    Key += AName;
    return Key;
}

// Returns null when AFile was added and otherwise the item already listed under the same parent
// and name. ByName holds positions in Items, so items must not be removed or moved while the map
// is in use.
TFileInfo* TReFS::AppendOrFind(TFile& AFile, TItemList& AList)
{
    const auto [It, Added] =
        AList.ByName.try_emplace(ItemKey(AFile.ParentCluster, AFile.FileInfo.strName), AList.Items.size());
    if (!Added)
        return &AList.Items[It->second].FileInfo;
    AList.Items.push_back(std::move(AFile));
    return nullptr;
}

// Four 64-bit times stand in a row from APosition, followed by a flags word at 0x20 whose bits are
// the Windows file attributes.
void TReFS::ReadAttributes(const TBytes& AData, int64_t APosition, TFileInfo& AInfo)
{
    AInfo.TimeStamp.dtCreated = FileTimeToDateTime(U(AData, APosition, 8));
    AInfo.TimeStamp.dtModified = FileTimeToDateTime(U(AData, APosition + 0x08, 8));
    AInfo.TimeStamp.dtMetadataModified = FileTimeToDateTime(U(AData, APosition + 0x10, 8));
    AInfo.TimeStamp.dtAccessed = FileTimeToDateTime(U(AData, APosition + 0x18, 8));
    const uint32_t Flags = uint32_t(U(AData, APosition + 0x20, 4));
    AInfo.Atributes.blnReadOnly = (Flags & 0x0001) != 0;
    AInfo.Atributes.blnHidden = (Flags & 0x0002) != 0;
    AInfo.Atributes.blnSystem = (Flags & 0x0004) != 0;
    AInfo.Atributes.blnArchive = (Flags & 0x0020) != 0;
    AInfo.Atributes.blnCompressed = (Flags & 0x0800) != 0;
    AInfo.Atributes.blnEncrypted = (Flags & 0x4000) != 0;
}

std::string TReFS::KeyName(const TBytes& AData, const TEntryHeader& AHeader)
{
    // The first four key bytes are the row kind, the rest is the name. A key of 12 bytes holds a
    // name of four UTF-16 units; one of 4 bytes or fewer has no name, and the parsers for files
    // and directories then drop the row.
    if (AHeader.KeyLength <= 4)
        return {};
    return BytesToString(teUTF16LE, AData, int32_t(AHeader.KeyOffset) + 4, int32_t(AHeader.KeyLength) - 4);
}

namespace {

TFile NewItem(int64_t ATable, bool AFolder, bool ADeleted)
{
    TFile Item;
    if (Files != nullptr)
        Files->ClearInfo(Item.FileInfo, -1);
    else
        Item.FileInfo.aDriveNumber = -1;
    // Items in the root table get the fixed root cluster as parent; elsewhere the table's own
    // number is the parent. The drive number stays at its cleared value until AddFoundFiles sets
    // it.
    Item.ParentCluster = ATable == TReFS::cRootObject ? cRootCluster : ATable;
    Item.FileInfo.blnFolder = AFolder;
    Item.FileInfo.blnDeleted = ADeleted;
    return Item;
}

} // namespace

// Lists one file row or merges it into the item already known by that parent and name. A live row
// lifts the deleted mark, whereas a deleted row never sets it on a listed item.
void TReFS::ParseFileEntry(const TDriveInfo* ADriveInfo, const TAnalysedValue& ARow, int64_t ATable, int64_t ABlock,
                           bool ADeleted, TItemList& AList)
{
    const TEntryHeader Entry = ReadEntryHeader(ARow.Data, 0);
    TFile Item = NewItem(ATable, false, ADeleted);
    Item.FileInfo.strName = KeyName(ARow.Data, Entry);
    if (Item.FileInfo.strName.empty())
        return;
    const TIndexRoot Root = ReadIndexRoot(ARow.Data, Entry.ValueOffset);
    const int64_t Area = int64_t(Entry.ValueOffset) + Root.DataOffset;
    TFileInfo& Info = Item.FileInfo;
    // The block of the page that holds the row is kept, not a block of the file's data.
    Info.FirstClusters = {ABlock};
    ReadAttributes(ARow.Data, Area, Info);
    // The two layouts keep size and first cluster at different places within the attribute area.
    if (IsVersion3(ADriveInfo->ReFSInfo.FSMajorVersion)) {
        Info.aSize = I64(ARow.Data, Area + 0x30);
        Info.FirstCluster = I64(ARow.Data, Area + 0x58);
    } else {
        Info.FirstCluster = I64(ARow.Data, Area + 0x30);
        Info.aSize = I64(ARow.Data, Area + 0x40);
    }
    // Info refers into Item. Once AppendOrFind has added the item its contents are moved away, so
    // Info is used further just when a listed item comes back.
    TFileInfo* Listed = AppendOrFind(Item, AList);
    if (Listed == nullptr)
        return;
    TFileInfo& Old = *Listed;
    Old.blnFolder = false;
    Old.aSize = Info.aSize;
    Old.Atributes = Info.Atributes;
    Old.TimeStamp = Info.TimeStamp;
    if (!ADeleted) {
        Old.blnDeleted = false;
        // A live row also takes over the page reference, while a deleted one fills it in just
        // where none is present.
        Old.FirstClusters = {ABlock};
    } else if (Old.FirstClusters.empty()) {
        Old.FirstClusters = {ABlock};
    }
}

void TReFS::ParseDirectoryEntry(const TDriveInfo* ADriveInfo, const TAnalysedValue& ARow, int64_t ATable, bool ADeleted,
                                TItemList& AList)
{
    const TEntryHeader Entry = ReadEntryHeader(ARow.Data, 0);
    TFile Item = NewItem(ATable, true, ADeleted);
    Item.FileInfo.strName = KeyName(ARow.Data, Entry);
    if (Item.FileInfo.strName.empty())
        return;
    // For a folder, FirstCluster holds the number of its own table. The folder's contents carry
    // that number as ParentCluster, which is how the tree is joined.
    Item.FileInfo.FirstCluster =
        I64(ARow.Data, int64_t(Entry.ValueOffset) + (IsVersion3(ADriveInfo->ReFSInfo.FSMajorVersion) ? 8 : 0));
    TFileInfo* Listed = AppendOrFind(Item, AList);
    if (Listed == nullptr)
        return;
    // The row keeps no times or flags of its own: those of the folder's descriptor stay.
    TFileInfo& Old = *Listed;
    Old.blnFolder = true;
    if (!ADeleted)
        Old.blnDeleted = false;
}

// Builds a folder item from the descriptor row in the folder's own table. Name and parent are not
// in the row's key but in a link attribute inside its value, so a folder can be listed even when
// its parent's table has no row for it.
void TReFS::ParseDirectoryDescriptor(const TDriveInfo* ADriveInfo, const TAnalysedValue& ARow, int64_t ATable,
                                     int64_t ABlock, bool ADeleted, TItemList& AList)
{
    // The root needs no item of its own, since its contents already hang under cRootCluster.
    if (ATable == cRootObject)
        return;
    const bool V3 = IsVersion3(ADriveInfo->ReFSInfo.FSMajorVersion);
    const TBytes& Data = ARow.Data;
    const TEntryHeader Entry = ReadEntryHeader(Data, 0);
    TFile Item = NewItem(ATable, true, ADeleted);
    TFileInfo& Info = Item.FileInfo;
    Info.FirstCluster = ATable;
    Info.FirstClusters = {ABlock};
    const TIndexRoot Root = ReadIndexRoot(Data, Entry.ValueOffset);
    ReadAttributes(Data, int64_t(Entry.ValueOffset) + Root.DataOffset, Info);
    // The value holds a small index of its own, laid out like a node: root, index header and key
    // index. Its row offsets count from P.
    const int64_t P = int64_t(Entry.ValueOffset) + Root.RootSize;
    TIndexHeader Header;
    if (!ReadIndexHeader(Data, P, Header))
        return;
    bool HasLink = false;
    int64_t Parent = 0;
    for (uint16_t Offset : ReadKeyIndex(Data, P + Header.KeyIndexStart, Header.KeyCount)) {
        const int64_t Row = P + Offset;
        const TEntryHeader Link = ReadEntryHeader(Data, Row);
        if (U(Data, Row + Link.KeyOffset + 8, 2) != cAttributeDirectoryLink)
            continue;
        int64_t V = Row + Link.ValueOffset;
        // The 16-bit number at V + 8 moves V forward to the link's data; the length, name and
        // parent below are read from there.
        V += int64_t(U(Data, V + 8, 2));
        const int64_t Length = int64_t(U(Data, V + 0x48, 2));
        // BytesToString is given a 32-bit position, so one that would not fit is passed over.
        if (V + 0x52 < 0 || V + 0x52 > std::numeric_limits<int32_t>::max())
            continue;
        // Length counts UTF-16 units, hence two bytes for each. With several links, the last one
        // read supplies name and parent.
        Info.strName = BytesToString(teUTF16LE, Data, int32_t(V + 0x52), int32_t(Length * 2));
        Parent = I64(Data, V + (V3 ? 8 : 0));
        HasLink = true;
    }
    if (!HasLink || Info.strName.empty())
        return;
    Item.ParentCluster = Parent == cRootObject ? cRootCluster : Parent;
    TFileInfo* Listed = AppendOrFind(Item, AList);
    if (Listed == nullptr)
        return;
    TFileInfo& Old = *Listed;
    Old.blnFolder = true;
    // The descriptor's attributes and times replace the listed ones, while the deleted mark is
    // left as it stands.
    Old.Atributes = Info.Atributes;
    Old.TimeStamp = Info.TimeStamp;
    if (Old.blnDeleted || Old.FirstClusters.empty())
        Old.FirstClusters = {ABlock};
}

// Parses the leaf pages below ABlock into AList and tells whether a row of a known kind was met;
// the scan uses that answer to count misses. ARaw is set by the scan, whose blocks are real
// positions.
bool TReFS::AnalyseDirectoryTable(PDriveInfo ADriveInfo, int64_t ABlock, bool ARaw, bool ADeleted, TItemList& AList)
{
    TPointers Leaves;
    GetLeafPages(ADriveInfo, ABlock, ARaw, ADeleted, Leaves);
    ProcessMessages();
    if (!ContinueAnalyse)
        return false;
    bool Parsed = false;
    TBytes Buffer;
    for (const TPointer& Leaf : Leaves) {
        // A scanned page that is itself a leaf lies at its own block.
        const int64_t E = ARaw && Leaf.Block == ABlock ? ABlock : TranslateBlock(ADriveInfo, Leaf.Block);
        // The scan leaves the pages the tables gave alone: their rows are listed already.
        if (ARaw && ContainsBlock(FAnalysedBlocks, E))
            continue;
        TPageIdentity Identity;
        int64_t P = 0;
        TIndexHeader Header;
        // E is already translated, so the page is read raw; translating again could lead to
        // another place.
        const TPageRead Read = ReadTreePage(ADriveInfo, E, true, Buffer, Identity, P, Header);
        if (Read == prNone)
            continue;
        if (Read == prRefused)
            return Parsed;
        // Children of level 1 pages were listed unread, so a page that is no leaf can turn up
        // here.
        if (Header.Level != 0)
            continue;
        // Noted by real position, so that the scan can recognise the page whichever way it was
        // reached.
        InsertBlock(FAnalysedBlocks, E);
        TAnalysedValues Rows;
        ReadEntries(Buffer, P, Header, Rows, -1);
        for (const TAnalysedValue& Row : Rows) {
            // The page's own TableID, not the object that led here, decides which folder the rows
            // belong to.
            const bool D = Leaf.Deleted || Row.Deleted;
            const TEntryHeader Entry = ReadEntryHeader(Row.Data, 0);
            switch (uint32_t(U(Row.Data, Entry.KeyOffset, 4))) {
            case cKindDescriptor:
                ParseDirectoryDescriptor(ADriveInfo, Row, Identity.TableID, E, D, AList);
                Parsed = true;
                break;
            case cKindFile:
                ParseFileEntry(ADriveInfo, Row, Identity.TableID, E, D, AList);
                Parsed = true;
                break;
            case cKindDirectory:
                ParseDirectoryEntry(ADriveInfo, Row, Identity.TableID, D, AList);
                Parsed = true;
                break;
            default:
                break;
            }
        }
        ProcessMessages();
        if (!ContinueAnalyse)
            return Parsed;
    }
    return Parsed;
}

void TReFS::AnalyseObjectIDTable(PDriveInfo ADriveInfo, bool AProgress, TItemList& AList)
{
    // The drive's table is copied: the walk reads through the drive record.
    const std::vector<TReFSObjectIDValue> Table = ADriveInfo->ReFSInfo.ObjectIDTable;
    for (size_t I = 0; I < Table.size(); ++I) {
        AnalyseDirectoryTable(ADriveInfo, Table[I].Block, false, Table[I].Deleted, AList);
        // The tables take the first nine tenths of the progress and the scan the rest: after 3 of
        // 10 objects it stands at 0.27.
        if (AProgress)
            DoAnalyseProgressChanged(double(I + 1) / double(Table.size()) * 0.9);
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

// Tries the blocks of the volume as directory pages and lists what it finds as deleted. It starts
// at the lowest block of the object table, but not below 30, and skips pages that are already
// known. A long run of blocks without a hit ends it early.
void TReFS::ScanForDirectoryPages(PDriveInfo ADriveInfo, bool AProgress, TItemList& AList)
{
    AList.Clear();
    std::vector<int64_t> Known;
    for (const TReFSObjectIDValue& Value : ADriveInfo->ReFSInfo.ObjectIDTable)
        InsertBlock(Known, TranslateBlock(ADriveInfo, Value.Block));
    const int64_t Start = Known.empty() ? 30 : std::max<int64_t>(Known.front(), 30);
    const int64_t End = VolumeBlocks(ADriveInfo);
    const int64_t Cluster = ClusterBytes(ADriveInfo);
    if (Cluster <= 0)
        return;
    const int64_t Block = GetMetadataBlockSize(ADriveInfo);
    // Clusters per page, rounded up: 4 for a 16 KiB page on 4 KiB clusters, 1 where both are 64
    // KiB.
    const int64_t Step = Block / Cluster + (Block % Cluster != 0 ? 1 : 0);
    int64_t Misses = 0;
    int64_t Longest = 0;
    for (int64_t B = Start; B < End; B += Step) {
        // Known blocks count neither as a hit nor as a miss.
        if (ContainsBlock(Known, B) || ContainsBlock(FAnalysedBlocks, B))
            continue;
        if (AnalyseDirectoryTable(ADriveInfo, B, true, true, AList)) {
            Misses = 0;
        } else {
            ++Misses;
            // Progress follows the longest run of misses, so it does not fall back when a hit
            // resets Misses.
            Longest = std::max(Longest, Misses);
            if (Misses > cScanMissLimit)
                break;
            if (AProgress)
                DoAnalyseProgressChanged(0.9 + 0.1 * std::min(double(Longest) / cScanMissLimit, 1.0));
        }
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

// Hands the collected items to the found-file list. On the second pass, items that the list
// already has are left out.
void TReFS::AddFoundFiles(int32_t ADriveNumber, TItemList& AList, bool ASecondPass)
{
    if (Files == nullptr)
        return;
    // The folders of this drive at the end of the found-file list, by FirstCluster: whether one
    // of them is live, kept up to date as items are added.
    struct TFolderState
    {
        // Both marks can be set, because a live and a deleted folder may share one FirstCluster.
        bool Live = false;
        bool Deleted = false;
    };
    std::unordered_map<int64_t, TFolderState> Folders;
    const auto Note = [&Folders](const TFileInfo& AInfo) {
        if (!AInfo.blnFolder)
            return;
        TFolderState& State = Folders[AInfo.FirstCluster];
        (AInfo.blnDeleted ? State.Deleted : State.Live) = true;
    };
    // Goes backwards from the end and stops at the first item of another drive, so this drive's
    // items must stand together at the end of the list.
    for (size_t I = Files->List.size(); I > 0; --I) {
        const TFileInfo& Info = Files->List[I - 1].FileInfo;
        if (Info.aDriveNumber != ADriveNumber)
            break;
        Note(Info);
    }
    for (TFile& Item : AList.Items) {
        Item.FileInfo.aDriveNumber = ADriveNumber;
        if (ASecondPass && Files->IsAdded(Item.FileInfo, Item.ParentCluster))
            continue;
        if (!Item.FileInfo.blnDeleted) {
            const auto It = Folders.find(Item.ParentCluster);
            // A live item whose parent folder is known only as deleted is marked deleted too. One
            // live folder with that number, or an unknown parent, leaves it live.
            if (It != Folders.end() && !It->second.Live && It->second.Deleted)
                Item.FileInfo.blnDeleted = true;
        }
        const size_t Before = Files->List.size();
        Files->Add(Item.FileInfo, Item.ParentCluster, true);
        // The last entry is noted just when the list has grown, since otherwise it belongs to some
        // other item.
        if (Files->List.size() > Before)
            Note(Files->List.back().FileInfo);
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
    AList.Clear();
}

void TReFS::AnalyseFiles(int32_t ADriveNumber, bool AProgress, TItemList& AList)
{
    PDriveInfo Drive = &Drives->List[size_t(ADriveNumber)];
    AnalyseObjectIDTable(Drive, AProgress, AList);
    if (!ContinueAnalyse)
        return;
    // The items of the tables must be handed over before the scan, which begins by clearing AList.
    AddFoundFiles(ADriveNumber, AList, false);
    if (!ContinueAnalyse)
        return;
    ScanForDirectoryPages(&Drives->List[size_t(ADriveNumber)], AProgress, AList);
    if (!ContinueAnalyse)
        return;
    AddFoundFiles(ADriveNumber, AList, true);
}

void TReFS::DoBeforeAnalyse(PDriveInfo)
{
    // Block numbers have meaning for one volume only, so each run starts with an empty set.
    FAnalysedBlocks.clear();
}

void TReFS::DoAfterAnalyse(PDriveInfo)
{
    FAnalysedBlocks.clear();
}

void TReFS::AnalyseSystem(int32_t ADriveNumber)
try {
    if (Drives == nullptr || Files == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    DoAnalyseProgressChanged(0);
    PDriveInfo Drive = &Drives->List[size_t(ADriveNumber)];
    // Stands from the start and becomes aiFull only after an uninterrupted run, so a stop or
    // failure leaves the drive marked as partly analysed.
    Drive->Analysed = aiPartial;
    if (!GetDriveInfo(Drive))
        return;
    DoBeforeAnalyse(Drive);
    // The destructor calls DoAfterAnalyse on every way out of this point, including a return or an
    // exception.
    struct TAfter
    {
        TReFS* Reader;
        PDriveInfo Drive;
        ~TAfter() { Reader->DoAfterAnalyse(Drive); }
    } After{this, Drive};
    TItemList List;
    AnalyseFiles(ADriveNumber, true, List);
    if (ContinueAnalyse) {
        Drives->List[size_t(ADriveNumber)].Analysed = aiFull;
        DoAnalyseProgressChanged(1);
    }
} catch (...) {
    NoteAnalyseFailure();
}

void TReFS::GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten)
try {
    // Reads the drive's tables anew and lists their items without the block scan. With
    // ARootDirOnly, two objects are read instead of the whole object table.
    if (ADriveInfo == nullptr || !GetDriveInfo(ADriveInfo))
        return;
    DoBeforeAnalyse(ADriveInfo);
    struct TAfter
    {
        TReFS* Reader;
        PDriveInfo Drive;
        ~TAfter() { Reader->DoAfterAnalyse(Drive); }
    } After{this, ADriveInfo};
    TItemList List;
    if (ARootDirOnly) {
        for (int64_t Object : {cRootObject, cRootOnlyExtraObject}) {
            int64_t Block = 0;
            if (FindObjectBlock(ADriveInfo, Object, Block))
                AnalyseDirectoryTable(ADriveInfo, Block, false, false, List);
        }
    } else {
        AnalyseObjectIDTable(ADriveInfo, false, List);
    }
    // A stop during the reading returns no items at all.
    if (!ContinueAnalyse)
        return;
    for (TFile& Item : List.Items) {
        // The tables read may also yield items with another parent, so the root's own are picked
        // out here.
        if (ARootDirOnly && Item.ParentCluster != cRootCluster)
            continue;
        // Added before the callback runs, so an item at which the caller breaks off is still in
        // AResult.
        AResult.push_back(Item);
        bool CanBreak = false;
        if (OnFilesGotten)
            OnFilesGotten(ADriveInfo, TFileArray{Item}, CanBreak);
        ProcessMessages();
        if (!ContinueAnalyse || CanBreak)
            return;
    }
} catch (...) {
}

void RegisterReFSReader(TDrives& ADrives)
{
    // Uses the same global pointer that FreeReFSReader hands to FreeReader; it is null until it is
    // set.
    RegisterReader(ADrives, {fsReFS}, atReFS, ReFS);
}

void FreeReFSReader()
{
    FreeReader(ReFS);
}
