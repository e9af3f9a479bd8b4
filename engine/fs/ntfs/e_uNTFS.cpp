// The NTFS reader. Every on-disk integer is little-endian and read through the bounded reads at
// the offsets below (the layout of the published NTFS on-disk format).
#include "e_uNTFS.h"

#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <unordered_map>
#include <utility>

// Reads NTFS volumes: checks boot sectors, maps the $MFT, turns MFT records into file entries,
// recovers deleted names from $LogFile, searches a disk for lost volumes and serves file data.
// GetDriveInfo must come first: through ReadBootSector and FillMFTStructure it stores the
// geometry, the runs and the map by which later steps find records. AnalyseSystem then parses the
// records and the log, while the partition search feeds single sectors to the same parser and
// numbers their records from known anchors. Stream reads share one cache under FDataLock, and the
// analysis loops pump messages and watch ContinueAnalyse.
TNTFS* NTFS = nullptr;

namespace {

// MFT record header.
constexpr int64_t cRecordUpdateSequenceOffset = 4;
// Counted in 16-bit words and including the check value itself, so a 1024-byte record of two
// 512-byte strides has 3 here and ApplyFixups replaces the ends numbered 1 and 2.
constexpr int64_t cRecordUpdateSequenceCount = 6;
constexpr int64_t cRecordFirstAttribute = 20;
constexpr int64_t cRecordFlags = 22;
// All 8 bytes are 0 in a base record. In an extension record the low 6 bytes hold the number of
// the base record and the upper 2 its sequence number, so code that wants the number reads 6 bytes
// and code that only asks "is this an extension" tests all 8.
constexpr int64_t cRecordBaseReference = 32;
constexpr uint8_t cRecordInUse = 0x01;
constexpr uint8_t cRecordDirectory = 0x02;

// Attribute header, and its resident and non-resident continuations.
constexpr int64_t cAttributeType = 0;
constexpr int64_t cAttributeLength = 4;
constexpr int64_t cAttributeNonResident = 8;
constexpr int64_t cAttributeNameLength = 9;
constexpr int64_t cAttributeNameOffset = 10;
constexpr int64_t cAttributeFlags = 12;
constexpr int64_t cAttributeValueLength = 16;
constexpr int64_t cAttributeValueOffset = 20;
// Offsets 16 to 23 mean the first VCN here but the value's length and offset in a resident
// attribute, so IsNonResident has to be asked before either set of constants is used.
constexpr int64_t cAttributeFirstVCN = 16;
constexpr int64_t cAttributeLastVCN = 24;
constexpr int64_t cAttributeRunListOffset = 32;
// The three sizes from here on count for a whole stream and are read from the extent that starts
// at VCN 0; a later extent of the same stream is used for its runs.
constexpr int64_t cAttributeAllocatedSize = 40;
constexpr int64_t cAttributeRealSize = 48;
constexpr int64_t cAttributeInitializedSize = 56;
constexpr int64_t cAttributeCompressionUnit = 34;
constexpr uint16_t cAttributeCompressed = 0x0001;
constexpr uint16_t cAttributeEncrypted = 0x4000;

constexpr uint32_t cAttributeEnd = 0xFFFFFFFF;
constexpr uint32_t cStandardInformation = 0x10;
constexpr uint32_t cAttributeList = 0x20;
constexpr uint32_t cFileNameAttribute = 0x30;
constexpr uint32_t cVolumeNameAttribute = 0x60;
constexpr uint32_t cDataAttribute = 0x80;
constexpr uint32_t cIndexRoot = 0x90;
constexpr uint32_t cIndexAllocation = 0xA0;
constexpr uint32_t cBitmapAttribute = 0xB0;

// $STANDARD_INFORMATION value.
constexpr int64_t cStandardCreated = 0;
constexpr int64_t cStandardModified = 8;
constexpr int64_t cStandardAccessed = 24;
constexpr int64_t cStandardFlags = 32;

// $FILE_NAME value (also the key of a folder index entry).
constexpr int64_t cFileNameParent = 0;
constexpr int64_t cFileNameAllocatedSize = 40;
constexpr int64_t cFileNameRealSize = 48;
constexpr int64_t cFileNameLength = 64;
constexpr int64_t cFileNameNamespace = 65;
constexpr int64_t cFileNameName = 66;

// $INDEX_ROOT value, its index header and an index entry.
constexpr int64_t cIndexRootType = 0;
constexpr int64_t cIndexRootBlockSize = 8;
constexpr int64_t cIndexRootHeader = 16;
constexpr int64_t cIndexHeaderFirstEntry = 0;
constexpr int64_t cIndexHeaderEntriesSize = 8;
constexpr int64_t cIndexEntryLength = 8;
constexpr int64_t cIndexEntryKeyLength = 10;
constexpr int64_t cIndexEntryFlags = 12;
constexpr int64_t cIndexEntryKey = 16;

// $ATTRIBUTE_LIST entry.
constexpr int64_t cListEntryLength = 4;
// The reference is 8 bytes long, but it is read as 6: the upper two bytes are a sequence number
// and would spoil the record number.
constexpr int64_t cListEntryRecord = 16;

// Boot sector.
constexpr int64_t cBootBytesPerSector = 11;
constexpr int64_t cBootSectorsPerCluster = 13;
constexpr int64_t cBootReserved = 14;
constexpr int64_t cBootReservedLength = 7;
constexpr int64_t cBootTotalSectors = 40;
constexpr int64_t cBootMFTCluster = 48;
constexpr int64_t cBootClustersPerRecord = 64;
constexpr int64_t cBootSignature = 510;

// Limits of the walks.
constexpr int32_t cMaxAttributes = 257;
// Bounds every walk over a chain of records, so that a damaged attribute list cannot keep a reader
// busy; AnalyseAttributeList stops queueing numbers at the same limit.
constexpr int32_t cMaxRecords = 257;
constexpr int32_t cMaxIndexEntries = 257;
constexpr int64_t cFixupStride = 512;
// A run longer than this is taken only when the caller's expected size bounds it.
constexpr int64_t cHugeRunClusters = 10000000;
// The largest cluster NTFS formats (Windows 10 and later: 2 MiB).
constexpr int64_t cMaxClusterBytes = int64_t(2) << 20;
constexpr int64_t cMinRecordSize = 256;
constexpr int64_t cMaxRecordSize = 65536;
constexpr int32_t cDefaultRecordSize = 1024;
// Windows refuses to grow an attribute list beyond 256 KiB (ERROR_FILE_SYSTEM_LIMITATION).
constexpr int64_t cMaxAttributeListBytes = int64_t(256) << 10;
// The record pass reads the MFT in windows of at least 256 sectors and 1 MiB.
constexpr int64_t cMinWindowSectors = 256;
constexpr int64_t cWindowBytes = int64_t(1) << 20;
// Large reads of the $MFT's bitmap go in pieces of this size.
constexpr int64_t cReadChunkBytes = int64_t(1) << 20;
// GetSectorsPerCluster answers this while the volume's own value is still unknown, so that cluster
// arithmetic never divides or multiplies by zero.
constexpr int32_t cDefaultSectorsPerCluster = 8;
constexpr int64_t cRootRecord = 5;
// The partition search looks for records in pieces of this size, numbers a record from an anchor
// at most this many sectors before it, and resolves this many waiting files or more inside the
// progress dialog. A waiting file whose number cannot be found keeps this one.
constexpr int64_t cPartRecPiece = 512;
constexpr int64_t cPartRecMaxDistance = 1024;
constexpr int64_t cUFCFProgressThreshold = 50000;
// A negative value, so no test for a real record number takes it; it also differs from the -1 that
// marks a number not looked for yet.
constexpr int64_t cUFCFNotFound = -12;
constexpr int64_t cBitmapRecord = 6;
// The largest compression unit taken (NTFS itself writes 16 clusters of at most 4 KiB).
constexpr int32_t cMaxUnitShift = 8;
constexpr int64_t cMaxUnitBytes = int64_t(4) << 20;
// One device read of a file's data covers at most this many bytes.
constexpr int64_t cMaxDataReadBytes = int64_t(1) << 20;
// 100-ns units between 1601-01-01 and 1899-12-30, and per day.
constexpr double cFileTimeOffset = 94353120000000000.0;
constexpr double cFileTimePerDay = 864000000000.0;

// $LogFile: the restart page and its restart area.
constexpr int64_t cLogRestartPageSize = 20;
constexpr int64_t cLogRestartAreaOffset = 24;
constexpr int64_t cLogAreaFileSize = 24;
constexpr int64_t cLogAreaDataOffset = 38;
constexpr int64_t cLogPageUpdateSequenceOffset = 4;
constexpr int64_t cLogPageUpdateSequenceCount = 6;
// A log record: the journal's header, then the file system's own.
constexpr int64_t cLogThisLSN = 0;
constexpr int64_t cLogPreviousLSN = 8;
constexpr int64_t cLogUndoNextLSN = 16;
constexpr int64_t cLogClientDataLength = 24;
constexpr int64_t cLogRecordType = 32;
constexpr int64_t cLogReserved = 42;
constexpr int64_t cLogHeaderBytes = 48;
constexpr int64_t cLogRedoOperation = 48;
constexpr int64_t cLogUndoOperation = 50;
constexpr int64_t cLogRedoOffset = 52;
constexpr int64_t cLogRedoLength = 54;
constexpr int64_t cLogRecordOffset = 64;
constexpr int64_t cLogAttributeOffset = 66;
constexpr int64_t cLogClusterIndex = 68;
constexpr int64_t cLogTargetVCN = 72;
constexpr int64_t cLogTargetLCN = 80;
// Also the smallest record that can be parsed: everything before this offset is header, and
// ParseLogRecord asks for these 88 bytes before it looks at a field.
constexpr int64_t cLogRedoData = 88;
// The redo data as a $FILE_NAME index key (offsets from the record's first byte).
constexpr int64_t cLogKeyRecord = 88;
constexpr int64_t cLogKeySequence = 94;
constexpr int64_t cLogKeyParent = 104;
constexpr int64_t cLogKeyCreated = 112;
constexpr int64_t cLogKeyModified = 120;
constexpr int64_t cLogKeyAccessed = 136;
constexpr int64_t cLogKeyAllocated = 144;
constexpr int64_t cLogKeyReal = 152;
constexpr int64_t cLogKeyFlags = 160;
constexpr int64_t cLogKeyFolderByte = 163;
constexpr int64_t cLogKeyNameLength = 168;
constexpr int64_t cLogKeyName = 170;
// The sequence number of an MFT record (its header).
constexpr int64_t cRecordSequence = 16;
// The set-new-sizes redo: allocated, real and initialized size.
constexpr int64_t cLogSizesBytes = 24;
// Page sizes taken from a restart page, and the defaults.
constexpr uint32_t cLogMinPageSize = 512;
constexpr uint32_t cLogMaxPageSize = 65536;
constexpr int64_t cLogDefaultFileSize = 0x4000000;
constexpr uint32_t cLogDefaultPageSize = 4096;
constexpr uint16_t cLogDefaultDataOffset = 64;
constexpr int64_t cLogWindowPages = 32;
// Attempts within one window. Each moves on by at least 8 bytes, so using all 65537 covers 524296
// bytes, more than eight pages even at the largest page size of 64 KiB; the next window therefore
// still starts further on.
constexpr int32_t cLogMaxAttempts = 65537;
constexpr int32_t cLogMaxWindows = 2049;
constexpr int64_t cLogBytesChunk = int64_t(1) << 20;

// Set while this thread holds the file-data lock: a message handler run by the pump could start
// another read of this reader and find its caches half built.
thread_local bool InDataRead = false;

// The message pump, except inside a change of the engine's lists (where nothing may pump) and
// inside a file-data read.
void Pump()
{
    // Both conditions matter: a message handler may change or read the lists that the write lock
    // protects, or start another read that would wait for the non-recursive data mutex this thread
    // already holds.
    if (!IsEngineWriteLocked() && !InDataRead)
        ProcessMessages();
}

// Holds the reader's file-data lock and keeps the pump away while it is held.
class TDataReadLock
{
public:
    // The old flag is saved after the mutex is taken and put back before it is released, because
    // FLock is declared first. The mutex is a plain std::mutex: a method holding this lock must
    // not call another that takes FDataLock, which is why GetSizeOnDisk takes none itself and lets
    // FillADS and GetFileFragments lock in turn.
    explicit TDataReadLock(std::mutex& AMutex) : FLock(AMutex), FWasInside(InDataRead) { InDataRead = true; }
    ~TDataReadLock() { InDataRead = FWasInside; }
    TDataReadLock(const TDataReadLock&) = delete;
    TDataReadLock& operator=(const TDataReadLock&) = delete;

private:
    std::lock_guard<std::mutex> FLock;
    bool FWasInside;
};

uint64_t U(const TBytes& ABuffer, int64_t AOffset, int64_t ACount)
{
    return GetUIntFromBytes(ABuffer, AOffset, ACount);
}

bool Contains(const std::vector<int64_t>& AList, int64_t AValue)
{
    return std::find(AList.begin(), AList.end(), AValue) != AList.end();
}

// The cleared entry of drive ADriveNumber.
void ClearFileInfo(TFileInfo& AFileInfo, int32_t ADriveNumber)
{
    // Without the file list the entry falls back to a default TFileInfo that carries just the
    // drive number, so parsing works before Files exists.
    if (Files != nullptr) {
        Files->ClearInfo(AFileInfo, ADriveNumber);
        return;
    }
    AFileInfo = TFileInfo();
    AFileInfo.aDriveNumber = ADriveNumber;
}

TDateTime NowLocal()
{
    const double Seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ToLocalTime(UnixTimeToDateTime(Seconds));
}

// The name stored at AOffset, ACharacters UTF-16 units long (as far as the buffer holds them).
std::string ReadName(const TBytes& ABuffer, int64_t AOffset, int64_t ACharacters)
{
    // Gives an empty name for a negative offset, a count of zero or less, or a start past the
    // buffer. A name that runs off the end is cut: 10 characters at offset 1014 of a 1024-byte
    // record want 20 bytes but get the 10 that are left, which are 5 characters.
    if (AOffset < 0 || ACharacters <= 0 || AOffset >= static_cast<int64_t>(ABuffer.size()))
        return {};
    const int64_t Bytes = std::min<int64_t>(2 * ACharacters, static_cast<int64_t>(ABuffer.size()) - AOffset);
    return DecodeText(teUTF16LE, ABuffer.data() + AOffset, static_cast<size_t>(Bytes));
}

// True when a name has an extension: a dot after its last path delimiter.
bool HasExtension(const std::string& AName)
{
    // "$MFT" has no extension and "$RECYCLE.BIN" has one; CorrectRootParent and GetFiles use the
    // difference to keep such a folder in the root while metadata files move to the system folder.
    const size_t Dot = AName.find_last_of('.');
    if (Dot == std::string::npos)
        return false;
    // In "a.b\c" the last dot comes before the last delimiter, so it belongs to the folder part
    // and does not count.
    const size_t Delimiter = AName.find_last_of("\\:");
    return Delimiter == std::string::npos || Delimiter < Dot;
}

// A higher result is the better name to show. AnalyseMFTRecord uses it to let a Win32 name (4)
// replace the DOS name (1) of the same folder; an offset outside the buffer or an unknown
// namespace ranks lowest with 0.
uint8_t NamespacePriority(const TBytes& ABuffer, int64_t AOffset)
{
    if (AOffset < 0 || AOffset >= static_cast<int64_t>(ABuffer.size()))
        return 0;
    switch (ABuffer[static_cast<size_t>(AOffset)]) {
    case 1: // Win32
        return 4;
    case 3: // Win32 and DOS in one
        return 3;
    case 0: // POSIX
        return 2;
    case 2: // DOS
        return 1;
    default:
        return 0;
    }
}

// Walks the attributes of the record at ARecord: AHandle(offset, type) answers False to stop.
// At most 257 attributes; an attribute that starts beyond the record's size ends the walk.
template <typename THandle>
void WalkAttributes(const TBytes& ABuffer, int64_t ARecord, int64_t ARecordSize, THandle AHandle)
{
    int64_t Attribute = ARecord + static_cast<int64_t>(U(ABuffer, ARecord + cRecordFirstAttribute, 2));
    for (int32_t Count = 0; Count < cMaxAttributes; ++Count) {
        // The start may equal the record's end, since the field reads are bounded anyway. Together
        // with the attribute limit this ends the walk when the end marker has been lost.
        if (Attribute > ARecord + ARecordSize)
            return;
        const uint32_t Type = static_cast<uint32_t>(U(ABuffer, Attribute + cAttributeType, 4));
        if (Type == cAttributeEnd)
            return;
        if (!AHandle(Attribute, Type))
            return;
        const int64_t Length = static_cast<int64_t>(U(ABuffer, Attribute + cAttributeLength, 4));
        // A length of 0 would hand the same attribute to AHandle again and again. The length is
        // read unsigned, so any other value moves the walk forward.
        if (Length == 0)
            return;
        Attribute += Length;
    }
}

bool IsNonResident(const TBytes& ABuffer, int64_t AAttribute)
{
    return U(ABuffer, AAttribute + cAttributeNonResident, 1) == 1;
}

// Meaningful for a resident attribute alone: in a non-resident one these bytes are part of the
// first VCN. A caller may compute it early, as AnalyseMFTRecord does, but must not use it before
// it knows the attribute's form.
int64_t ValueStart(const TBytes& ABuffer, int64_t AAttribute)
{
    return AAttribute + static_cast<int64_t>(U(ABuffer, AAttribute + cAttributeValueOffset, 2));
}

// The pointer leads into Drives->List, so it should not be kept over a step that can add or remove
// drives. Loops that pump look the drive up again by number, as ResolveUnknownFirstClusterFiles
// does.
PDriveInfo DriveOf(int32_t ADriveNumber)
{
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return nullptr;
    return &Drives->List[static_cast<size_t>(ADriveNumber)];
}

// Always positive, because nearly every caller divides by it; an unknown or invalid size counts as
// 512.
int32_t BytesPerSectorOf(PDriveInfo ADriveInfo)
{
    const int32_t Result = Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512;
    return Result > 0 ? Result : 512;
}

// The sectors per cluster of a boot sector's byte: 2 to the power (256 - S) above 128.
int64_t ClusterSectors(uint8_t S)
{
    // Up to 128 the byte is the count itself. Above that it is a negative exponent: 248 gives 2 to
    // the power 8, or 256 sectors. A shift of 31 or more, from bytes 129 to 225, gives 0, which
    // IsPartition refuses.
    if (S <= 128)
        return S;
    const int32_t Shift = 256 - S;
    return Shift < 31 ? int64_t(1) << Shift : 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Runs
// ---------------------------------------------------------------------------------------------

int64_t TNTFSDataRuns::ClusterCount() const
{
    // Sparse runs count too. The sum is smaller than EndVCN when the first run does not start at
    // VCN 0, as in a later extent of a stream.
    int64_t Result = 0;
    for (const TNTFSRun& Run : Runs)
        Result += Run.Length;
    return Result;
}

int64_t TNTFSDataRuns::EndVCN() const
{
    // The first cluster number past the last run. It relies on the runs being in VCN order, since
    // it looks at the last one alone.
    return Runs.empty() ? 0 : Runs.back().VCN + Runs.back().Length;
}

bool TNTFSDataRuns::FindRun(int64_t AVCN, size_t& AIndex) const
{
    // Needs the runs sorted by VCN. With runs of 10 clusters at VCN 0 and 5 at VCN 10, VCN 12
    // finds no later run, steps back to the second one and lies 2 clusters into it, so AIndex is
    // 1. VCN 15 would lie 5 into a run of 5 and is therefore not found, and neither is a VCN in a
    // gap.
    const auto After = std::upper_bound(Runs.begin(), Runs.end(), AVCN,
                                        [](int64_t AValue, const TNTFSRun& ARun) { return AValue < ARun.VCN; });
    if (After == Runs.begin())
        return false;
    const auto Run = std::prev(After);
    if (AVCN - Run->VCN >= Run->Length)
        return false;
    AIndex = static_cast<size_t>(Run - Runs.begin());
    return true;
}

bool TNTFSDataRuns::GetLCN(int64_t AVCN, int64_t& ALCN, int64_t& ARemaining) const
{
    size_t Index = 0;
    if (!FindRun(AVCN, Index))
        return false;
    const TNTFSRun& Run = Runs[Index];
    // A sparse run answers true with ALCN -1, which differs from false for a VCN that no run
    // covers. In a run of 5 clusters at VCN 10 and LCN 500, VCN 12 gives LCN 502 and 3 remaining
    // clusters, the asked one included.
    ALCN = Run.LCN < 0 ? -1 : Run.LCN + (AVCN - Run.VCN);
    ARemaining = Run.Length - (AVCN - Run.VCN);
    return true;
}

int64_t TNTFSDataRuns::FirstLCN() const
{
    // Skips leading sparse runs, which have no place on disk; -1 means that no run is allocated,
    // or that there are none.
    for (const TNTFSRun& Run : Runs) {
        if (Run.LCN >= 0)
            return Run.LCN;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Records, attributes and run lists
// ---------------------------------------------------------------------------------------------

bool TNTFS::IsMFT(const TBytes& buf, int64_t atrStart) const
{
    // The subtraction is done in signed numbers, so a buffer shorter than 4 bytes refuses every
    // start. A record marked "BAAD" is taken like a "FILE" one, because its names and runs may
    // still be readable.
    if (atrStart < 0 || atrStart > static_cast<int64_t>(buf.size()) - 4)
        return false;
    const uint8_t* Signature = buf.data() + atrStart;
    return std::memcmp(Signature, "FILE", 4) == 0 || std::memcmp(Signature, "BAAD", 4) == 0;
}

// NTFS replaces the last two bytes of each 512-byte stride by a check value and keeps the
// originals in an array in the record header. This puts the originals back, in place, and has to
// run before attributes are read: a run list or name that crosses byte 510 would otherwise hold
// two wrong bytes.
void TNTFS::ApplyFixups(TBytes& ABuffer, int64_t ARecordOffset)
{
    const int64_t Size = static_cast<int64_t>(ABuffer.size());
    if (ARecordOffset < 0 || Size < ARecordOffset + 8)
        return;
    const int64_t Array =
        ARecordOffset + static_cast<int64_t>(U(ABuffer, ARecordOffset + cRecordUpdateSequenceOffset, 2));
    const int64_t Count = static_cast<int64_t>(U(ABuffer, ARecordOffset + cRecordUpdateSequenceCount, 2));
    // The first word of the array is the check value, so fewer than 2 entries leave nothing to
    // restore.
    if (Count < 2 || Array + 1 >= Size)
        return;
    for (int64_t I = 1; I < Count; ++I) {
        // The last two bytes of stride I: 510 for the first and 1022 for the second, counted from
        // the record's start.
        const int64_t P = ARecordOffset + I * cFixupStride - 2;
        if (P + 1 >= Size)
            return;
        const int64_t Entry = Array + 2 * I;
        if (Entry + 1 >= Size)
            return;
        // A stride is restored when its end still holds the check value. One that differs was
        // torn, damaged or restored before, and keeps its bytes; the record as a whole is not
        // rejected.
        if (ABuffer[P] == ABuffer[Array] && ABuffer[P + 1] == ABuffer[Array + 1]) {
            ABuffer[P] = ABuffer[Entry];
            ABuffer[P + 1] = ABuffer[Entry + 1];
        }
    }
}

// Decodes the packed run list of a non-resident attribute. Each run starts with a header byte
// whose low half gives the size of the length field and whose high half gives the size of the
// offset field; offsets count from the previous run's cluster. The bytes 11 04 20 11 02 10 00 give
// 4 clusters at LCN 32, then 2 clusters at LCN 48. On damage the runs decoded so far stay in
// AResult.
void TNTFS::GetDataRunClusters(PDriveInfo ADriveInfo, TNTFSDataRuns& AResult, const TBytes& ABuffer,
                               int64_t AAttributeOffset, int64_t ASizeLimit)
try {
    AResult.Clear();
    if (ADriveInfo == nullptr)
        return;
    const int64_t FirstVCN = GetIntFromBytes(ABuffer, AAttributeOffset + cAttributeFirstVCN, 8);
    const int64_t LastVCN = GetIntFromBytes(ABuffer, AAttributeOffset + cAttributeLastVCN, 8);
    int64_t Clusters = 0;
    // The attribute states its first and last VCN, so the number of clusters to expect is their
    // difference plus one. It is counted down by each run and ends the loop even when the closing
    // zero byte is missing.
    if (__builtin_sub_overflow(LastVCN, FirstVCN, &Clusters) || __builtin_add_overflow(Clusters, 1, &Clusters) ||
        Clusters <= 0)
        return;
    const int64_t ClusterBytes =
        int64_t(BytesPerSectorOf(ADriveInfo)) * std::max<int32_t>(ADriveInfo->NTFSInfo.SectorsPerCluster, 0);
    // The loop below also stops once the position passes the record size, so a list that has lost
    // its end cannot run on through a large buffer.
    const int64_t RecordSize = ADriveInfo->NTFSInfo.MFTRecordSize;
    const int64_t Size = static_cast<int64_t>(ABuffer.size());
    int64_t P = static_cast<int64_t>(MakeWordFromBytes(static_cast<uint8_t>(U(ABuffer, AAttributeOffset + 32, 1)),
                                                       static_cast<uint8_t>(U(ABuffer, AAttributeOffset + 33, 1))));
    int64_t LCN = 0;
    // An extent in an extension record begins at its own first VCN, not at 0, so that the runs of
    // several extents can be put together and sorted later.
    int64_t VCN = FirstVCN;
    do {
        if (AAttributeOffset + P < 0 || AAttributeOffset + P >= Size)
            break;
        const uint8_t Header = ABuffer[static_cast<size_t>(AAttributeOffset + P)];
        // A header byte of 0 ends the list: what follows belongs to the next attribute.
        if (Header == 0)
            break;
        const int64_t L = Header & 0x0F;
        const int64_t O = Header >> 4;
        const int64_t Length = GetIntFromBytes(ABuffer, AAttributeOffset + P + 1, L);
        const int64_t Offset = GetIntFromBytes(ABuffer, AAttributeOffset + P + 1 + L, O);
        // LCN moves by the offset even when the run has no length or is sparse, because the next
        // offset counts from here.
        if (__builtin_add_overflow(LCN, Offset, &LCN))
            break;
        // A huge run is more often damage than data. With 4096-byte clusters a run of 10000001
        // clusters is about 41 GB and is taken if ASizeLimit is at least half of that, about 20.5
        // GB. Without a limit such a run ends the list.
        if (Length > cHugeRunClusters) {
            if (ASizeLimit <= 0)
                break;
            int64_t Bytes = 0;
            if (__builtin_mul_overflow(Length, ClusterBytes, &Bytes) || Bytes / 2 > ASizeLimit)
                break;
        }
        if (Length > 0) {
            // A run without an offset has no clusters on disk.
            AResult.Runs.push_back({VCN, Offset == 0 ? -1 : LCN, Length});
            if (__builtin_add_overflow(VCN, Length, &VCN))
                break;
        }
        // A length that is not positive adds no run. The position still advances by at least the
        // header byte, so the loop comes to its end.
        Clusters -= Length;
        P += 1 + L + O;
        Pump();
    } while (Clusters > 0 && P <= RecordSize);
} catch (...) {
    NoteAnalyseFailure();
}

// Queues the records that hold the rest of a file's attributes. AVisit is the queue, AAnalysed
// what was read before. ACanLocate replaces the question to the MFT map while FillMFTStructure is
// still building that map; without it GetSectorByMFTNumber decides. A resident list queues its
// numbers untested, and the reading of such a record decides later.
void TNTFS::AnalyseAttributeList(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t AAttributeOffset,
                                 std::vector<int64_t>& AVisit, const std::vector<int64_t>& AAnalysed,
                                 const std::function<bool(int64_t AMFTNumber)>& ACanLocate)
try {
    if (ADriveInfo == nullptr)
        return;
    // A walk reads at most 257 records in the order they were added: a number added after that
    // would never be read.
    const auto CanStillBeRead = [&] { return AVisit.size() + AAnalysed.size() < size_t(cMaxRecords); };
    // One record is named once per attribute it holds, and the base record is usually named as
    // well. Looking in both lists keeps each number to a single read and stops two records that
    // name each other from going round forever.
    const auto Add = [&](int64_t ANumber) {
        if (!Contains(AAnalysed, ANumber) && !Contains(AVisit, ANumber))
            AVisit.push_back(ANumber);
    };
    if (!IsNonResident(ABuffer, AAttributeOffset)) {
        const int64_t Start = ValueStart(ABuffer, AAttributeOffset);
        const int64_t End = Start + static_cast<int64_t>(U(ABuffer, AAttributeOffset + cAttributeValueLength, 4));
        int64_t Entry = Start;
        for (int32_t Count = 0; Count < cMaxAttributes && Entry < End && CanStillBeRead(); ++Count) {
            Add(static_cast<int64_t>(U(ABuffer, Entry + cListEntryRecord, 6)));
            const int64_t Length = static_cast<int64_t>(U(ABuffer, Entry + cListEntryLength, 2));
            // An entry length of 0 would read the same entry again, so it ends the list.
            if (Length <= 0)
                break;
            Entry += Length;
        }
        return;
    }
    TNTFSDataRuns Runs;
    // No size limit is passed, so a list that claims a run above 10 million clusters is cut there;
    // a real attribute list is far smaller.
    GetDataRunClusters(ADriveInfo, Runs, ABuffer, AAttributeOffset, 0);
    if (Runs.Empty())
        return;
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    const int64_t ClusterSectors = GetSectorsPerCluster(ADriveInfo);
    const int64_t ClusterBytes = BytesPerSector * ClusterSectors;
    // The list is read whole, so that an entry crossing from one cluster into the next is read
    // too (entries are not aligned to clusters).
    int64_t Length = std::min<int64_t>(static_cast<int64_t>(U(ABuffer, AAttributeOffset + cAttributeRealSize, 8)),
                                       cMaxAttributeListBytes);
    int64_t Covered = 0;
    if (__builtin_mul_overflow(std::min<int64_t>(Runs.ClusterCount(), cMaxAttributeListBytes), ClusterBytes, &Covered))
        Covered = cMaxAttributeListBytes;
    Length = std::min(Length, Covered);
    if (Length <= 0)
        return;
    TBytes List;
    if (!SetBytesLength(List, Length))
        return;
    // Buffer positions count from the first run's VCN, so a list whose runs start later still
    // begins at byte 0 of the buffer.
    const int64_t FirstVCN = Runs.Runs.front().VCN;
    for (const TNTFSRun& Run : Runs.Runs) {
        const int64_t Start = (Run.VCN - FirstVCN) * ClusterBytes;
        if (Start >= Length)
            break;
        const int64_t Bytes = std::min(Length - Start, Run.Length * ClusterBytes);
        if (Run.LCN >= 0) {
            int64_t Volume = 0;
            if (!__builtin_mul_overflow(Run.LCN, ClusterBytes, &Volume))
                ReadVolumeBytes(ADriveInfo, Volume, Bytes, List.data() + Start);
        }
        Pump();
    }
    int64_t Entry = 0;
    // There is no limit on the number of entries here: each is at least 1 byte long, so the list's
    // length, 256 KiB at most, bounds the loop.
    while (Entry < Length && CanStillBeRead()) {
        const int64_t Number = static_cast<int64_t>(U(List, Entry + cListEntryRecord, 6));
        int64_t Sector = 0;
        int32_t Offset = 0;
        // Numbers that cannot lie on this volume are passed over, but the walk goes on, since one
        // damaged entry says nothing about the next.
        if (ACanLocate ? ACanLocate(Number) : GetSectorByMFTNumber(ADriveInfo, Number, Sector, Offset, false))
            Add(Number);
        const int64_t EntryLength = static_cast<int64_t>(U(List, Entry + cListEntryLength, 2));
        if (EntryLength < 1)
            break;
        Entry += EntryLength;
        Pump();
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Moves the head of the queue to the list of finished records. The two lists together do not grow
// by it, so the limit that AnalyseAttributeList checks stays correct. Some callers do this before
// reading the record and others after; the duplicate test covers both orders.
void TNTFS::NextMFTRecord(std::vector<int64_t>& AVisit, std::vector<int64_t>& AAnalysed)
{
    if (AVisit.empty())
        return;
    const int64_t Head = AVisit.front();
    AVisit.erase(AVisit.begin());
    if (!Contains(AAnalysed, Head))
        AAnalysed.push_back(Head);
}

// An unknown type gives an empty text, which FillADS passes on as the type's name.
std::string TNTFS::GetAttributeTypeName(int64_t AType)
{
    switch (AType) {
    case 0x10:
        return "$STANDARD_INFORMATION";
    case 0x20:
        return "$ATTRIBUTE_LIST";
    case 0x30:
        return "$FILE_NAME";
    case 0x40:
        return "$OBJECT_ID";
    case 0x50:
        return "$SECURITY_DESCRIPTOR";
    case 0x60:
        return "$VOLUME_NAME";
    case 0x70:
        return "$VOLUME_INFORMATION";
    case 0x80:
        return "$DATA";
    case 0x90:
        return "$INDEX_ROOT";
    case 0xA0:
        return "$INDEX_ALLOCATION";
    case 0xB0:
        return "$BITMAP";
    case 0xC0:
        return "$REPARSE_POINT";
    case 0xD0:
        return "$EA_INFORMATION";
    case 0xE0:
        return "$EA";
    case 0x100:
        return "$LOGGED_UTILITY_STREAM";
    default:
        return {};
    }
}

// Decides which $DATA is the file's own content: one without a name, with a blank name or with the
// literal name "$DATA". Named streams answer false. When the header is cut off before the name
// fields, the attribute counts as the main one.
bool TNTFS::IsMainDataAttribute(const TBytes& ABuffer, int64_t AAttributeOffset) const
try {
    if (static_cast<int64_t>(ABuffer.size()) < AAttributeOffset + 11)
        return true;
    const int64_t Length = static_cast<int64_t>(U(ABuffer, AAttributeOffset + cAttributeNameLength, 1));
    const int64_t NameOffset = static_cast<int64_t>(U(ABuffer, AAttributeOffset + cAttributeNameOffset, 2));
    std::string Name;
    if (NameOffset != 0)
        Name = ReadName(ABuffer, AAttributeOffset + NameOffset, Length);
    return TrimText(Name).empty() || Name == "$DATA";
} catch (...) {
    NoteAnalyseFailure();
    return true;
}

// The signature at the start of each folder index block. GetSectorsPerClusterByIndex looks for it
// to tell whether a guessed cluster size leads to the right sector.
bool TNTFS::IsIndexRecord(const TBytes& ABuffer, int64_t AOffset)
{
    return AOffset >= 0 && AOffset <= static_cast<int64_t>(ABuffer.size()) - 4 &&
           std::memcmp(ABuffer.data() + AOffset, "INDX", 4) == 0;
}

TDateTime TNTFS::FileTimeToDateTime(uint32_t ALow, uint32_t AHigh)
try {
    // The two halves form one count of 100-ns units, which is moved to the day count of TDateTime.
    // 94353120000000000 units give day 0, and 864000000000 more give day 1. A stored time of 0
    // gives day -109205 before the change to local time.
    const uint64_t Units = (uint64_t(AHigh) << 32) | ALow;
    return ToLocalTime((static_cast<double>(Units) - cFileTimeOffset) / cFileTimePerDay);
} catch (...) {
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Boot sector, volume information and the MFT map
// ---------------------------------------------------------------------------------------------

bool TNTFS::IsPartition(const TBytes& buf, int64_t AStart) const
try {
    // Judges the sector by its geometry, seven reserved bytes and the closing 55 AA. The checks on
    // sector and cluster size also protect later code, which divides by them and sizes its buffers
    // with them.
    const int64_t B = static_cast<int64_t>(U(buf, AStart + cBootBytesPerSector, 2));
    const uint8_t S = static_cast<uint8_t>(U(buf, AStart + cBootSectorsPerCluster, 1));
    if (B < 1 || B % 512 != 0)
        return false;
    // 0x81..0xE1 would shift by 31 or more.
    if (S >= 0x81 && S <= 0xE1)
        return false;
    const int64_t C = ClusterSectors(S);
    // C is 0 for a byte of 0 as well as for a shift that is too large, and both are refused here.
    if (C == 0 || (C != 1 && C % 2 != 0))
        return false;
    // Larger clusters do not exist, and every later read would be sized by them.
    if (C * B > cMaxClusterBytes)
        return false;
    // FAT boot sectors end in 55 AA too, but hold their reserved sector count and number of FATs
    // in these bytes, so they are not zero there. This is what tells the two apart.
    for (int64_t I = 0; I < cBootReservedLength; ++I) {
        if (U(buf, AStart + cBootReserved + I, 1) != 0)
            return false;
    }
    return U(buf, AStart + cBootSignature, 1) == 0x55 && U(buf, AStart + cBootSignature + 1, 1) == 0xAA;
} catch (...) {
    return false;
}

// Tries the first sector of the drive, then its last, then five around its middle, and stops at
// the first that ReadBootSector accepts. A damaged first sector therefore does not lose the volume
// as long as a copy of it is readable.
bool TNTFS::GetDriveInfo(PDriveInfo ADriveInfo, bool AGetFreeSize, bool AForSubDrive)
try {
    if (ADriveInfo == nullptr)
        return false;
    // Both values are copied before the first try, because ReadBootSector may change SectorsCount
    // on the drive.
    const int64_t First = ADriveInfo->FirstSector;
    const int64_t Count = ADriveInfo->SectorsCount;
    if (ReadBootSector(ADriveInfo, First, AGetFreeSize, AForSubDrive))
        return true;
    // The copies lie inside the volume: a sector outside it belongs to another one.
    const auto Inside = [&](int64_t ASector) { return ASector >= First && ASector - First < Count; };
    if (Count > 0 && Inside(First + Count - 1) &&
        ReadBootSector(ADriveInfo, First + Count - 1, AGetFreeSize, AForSubDrive))
        return true;
    // For a drive of 1000 sectors starting at 2048 this tries the sectors 2546 to 2550; the spread
    // covers a middle that is rounded one way or the other.
    for (int64_t I = -2; I <= 2; ++I) {
        const int64_t Sector = First + Count / 2 + I;
        if (Count > 0 && Inside(Sector) && ReadBootSector(ADriveInfo, Sector, AGetFreeSize, AForSubDrive))
            return true;
    }
    return false;
} catch (...) {
    return false;
}

// Works in two steps. The first checks the sector and stores the geometry, and its failure means
// "no NTFS here". The second builds the MFT map, the free size and the volume name, and its
// failures do not change the answer. ASector is counted on the whole device, with FirstSector
// already included, unlike the sectors kept in NTFSInfo.
bool TNTFS::ReadBootSector(PDriveInfo ADriveInfo, int64_t ASector, bool AGetFreeSize, bool AForSubDrive)
{
    try {
        if (ADriveInfo == nullptr || General == nullptr)
            return false;
        TBytes Sector;
        if (!SetBytesLength(Sector, BytesPerSectorOf(ADriveInfo)))
            return false;
        if (General->ReadSectors(ADriveInfo, ASector, 1, Sector.data(), true) <= 0 || !IsPartition(Sector, 0))
            return false;
        const int64_t B = static_cast<int64_t>(U(Sector, cBootBytesPerSector, 2));
        const int64_t C = ClusterSectors(static_cast<uint8_t>(U(Sector, cBootSectorsPerCluster, 1)));
        // Counted from the start of the volume. An overflowing or negative value becomes 0, which
        // FillMFTStructure takes as "place unknown" and then builds nothing.
        int64_t MFTFirstSector = 0;
        if (__builtin_mul_overflow(GetIntFromBytes(Sector, cBootMFTCluster, 8), C, &MFTFirstSector) ||
            MFTFirstSector < 0)
            MFTFirstSector = 0;
        // The record size: clusters per record, or 2 to the power (256 - V) bytes; sizes that no
        // NTFS writes (outside 256 B-64 KiB, or not whole sectors) are taken as 1024.
        const uint8_t V = static_cast<uint8_t>(U(Sector, cBootClustersPerRecord, 1));
        // A byte of 246 means 2 to the power 10, or 1024 bytes. A byte of 1 with 8 sectors of 512
        // bytes per cluster means one cluster, 4096 bytes.
        int64_t RecordSize = 0;
        if (V < 0x80)
            RecordSize = V * C * B;
        else if (256 - V <= 16)
            RecordSize = int64_t(1) << (256 - V);
        if (RecordSize < cMinRecordSize || RecordSize > cMaxRecordSize || RecordSize % B != 0)
            RecordSize = cDefaultRecordSize;
        // The unit in which the drive counted its sectors until now.
        const int64_t CountedIn = BytesPerSectorOf(ADriveInfo);
        {
            TEngineWriteLock Lock;
            // A drive counted in other sectors than the volume's (an image mounted before its
            // sector size was known) keeps its size in bytes.
            if (CountedIn != B && ADriveInfo->SectorsCount > 0) {
                // Divides before it multiplies so that large counts do not overflow, and adds the
                // remainder separately. 10000 sectors counted in 512 bytes become 2 x 512 + 1808 x
                // 512 / 4096 = 1250 sectors of 4096 bytes.
                ADriveInfo->SectorsCount =
                    ADriveInfo->SectorsCount / B * CountedIn + ADriveInfo->SectorsCount % B * CountedIn / B;
            }
            ADriveInfo->BytesPerSector = static_cast<int32_t>(B);
            ADriveInfo->DefaultBytesPerSector = B;
            ADriveInfo->NTFSInfo.SectorsPerCluster = static_cast<int32_t>(C);
            ADriveInfo->DefaultSectorsPerCluster = C;
            ADriveInfo->NTFSInfo.MFTFirstSector = MFTFirstSector;
            ADriveInfo->NTFSInfo.MFTRecordSize = static_cast<int32_t>(RecordSize);
            // The volume's own total is used when nothing better is known. A size that came with
            // the drive, such as one from a partition table, stays.
            if (ADriveInfo->SectorsCount == 0) {
                const int64_t Total = GetIntFromBytes(Sector, cBootTotalSectors, 8);
                if (Total > 0) {
                    ADriveInfo->SectorsCount = Total;
                    ADriveInfo->DefaultSectorsCount = Total;
                }
            }
        }
    } catch (...) {
        return false;
    }
    // From here on the volume is known, whatever the later steps find.
    try {
        // The map comes first, because both steps below read records through it: the free size
        // needs record 6 and the volume name record 3. A sub-drive call skips the map and leaves
        // that work to its caller.
        if (!AForSubDrive)
            FillMFTStructure(ADriveInfo);
        if (AGetFreeSize && ADriveInfo->aFreeSize < 0) {
            // Reads the whole $Bitmap, so it is done before the lock is taken; the lock covers the
            // one assignment.
            const int64_t Free = GetFreeSize(ADriveInfo);
            TEngineWriteLock Lock;
            ADriveInfo->aFreeSize = Free;
        }
        if (!AForSubDrive && ADriveInfo->VolumeName.empty())
            ReadVolumeName(ADriveInfo);
    } catch (...) {
    }
    return true;
}

// Reads any byte range counted from the start of the volume. Bytes 1000 to 1099 with 512-byte
// sectors need sector 1 with 488 bytes skipped, and (488 + 100 + 511) / 512 = 2 sectors. A false
// result means that the read failed, not that ADest was left alone.
bool TNTFS::ReadVolumeBytes(PDriveInfo ADriveInfo, int64_t AByte, int64_t ALength, uint8_t* ADest)
try {
    if (ADriveInfo == nullptr || General == nullptr || AByte < 0 || ALength <= 0)
        return false;
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    const int64_t First = AByte / BytesPerSector;
    const int64_t Skip = AByte % BytesPerSector;
    const int64_t Count = (Skip + ALength + BytesPerSector - 1) / BytesPerSector;
    int64_t Sector = 0;
    if (__builtin_add_overflow(ADriveInfo->FirstSector, First, &Sector))
        return false;
    // A range of whole sectors goes straight into ADest; any other goes through a buffer, since
    // ReadSectors delivers whole sectors and would write past the caller's memory.
    if (Skip == 0 && ALength % BytesPerSector == 0)
        return General->ReadSectors(ADriveInfo, Sector, Count, ADest, true) > 0;
    TBytes Buffer;
    if (!SetBytesLength(Buffer, Count * BytesPerSector))
        return false;
    const bool Read = General->ReadSectors(ADriveInfo, Sector, Count, Buffer.data(), true) > 0;
    std::memcpy(ADest, Buffer.data() + Skip, static_cast<size_t>(ALength));
    return Read;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Turns a position in the $MFT's data into a byte of the volume, using the runs alone. With
// 4096-byte clusters and a run of 2 clusters at VCN 4 and LCN 100, position 17408 lies 1024 bytes
// into the run and gives 409600 + 1024 = 410624. False for gaps, sparse runs and ranges that leave
// the run.
bool TNTFS::GetMFTBytePosition(const TNTFSInfo& AInfo, int64_t AClusterBytes, int64_t APosition, int64_t ALength,
                               int64_t& AVolumeByte)
{
    if (AClusterBytes <= 0 || APosition < 0 || ALength <= 0 || AInfo.MFTRuns.empty())
        return false;
    const int64_t VCN = APosition / AClusterBytes;
    const auto After = std::upper_bound(AInfo.MFTRuns.begin(), AInfo.MFTRuns.end(), VCN,
                                        [](int64_t AValue, const TNTFSRun& ARun) { return AValue < ARun.VCN; });
    if (After == AInfo.MFTRuns.begin())
        return false;
    const TNTFSRun& Run = *std::prev(After);
    if (Run.LCN < 0 || VCN - Run.VCN >= Run.Length)
        return false;
    // The whole range must lie inside this run.
    const int64_t InRun = APosition - Run.VCN * AClusterBytes;
    int64_t RunBytes = 0;
    if (__builtin_mul_overflow(Run.Length, AClusterBytes, &RunBytes) || InRun + ALength > RunBytes)
        return false;
    int64_t Start = 0;
    if (__builtin_mul_overflow(Run.LCN, AClusterBytes, &Start) || __builtin_add_overflow(Start, InRun, &AVolumeByte))
        return false;
    return true;
}

// Finds where every MFT record lies. Record 0 describes the $MFT itself, and its attribute list
// may name further records that hold more of the runs, so the runs found so far are used to reach
// the next record. From the sorted runs comes a map of record number to sector and offset, and the
// $MFT's bitmap is kept to tell used records from free ones.
void TNTFS::FillMFTStructure(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr || General == nullptr)
        return;
    const TNTFSInfo& Info = ADriveInfo->NTFSInfo;
    if (Info.SectorsPerCluster == 0 || Info.MFTFirstSector <= 0)
        return;
    {
        TEngineWriteLock Lock;
        // Marked as filled before anything is read, so the flag says that the attempt was made,
        // not that it succeeded. The old lists go at the same time: a failure further down leaves
        // them empty rather than stale.
        ADriveInfo->NTFSInfo.IsMFTStructureFilled = true;
        ADriveInfo->NTFSInfo.MFTStructure.clear();
        ADriveInfo->NTFSInfo.MFTRuns.clear();
        ADriveInfo->NTFSInfo.MFTUsage.clear();
    }
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    const int64_t RecordSize = Info.MFTRecordSize;
    const int64_t ClusterBytes = BytesPerSector * std::max<int64_t>(Info.SectorsPerCluster, 1);
    // Rounded up to whole sectors, because record 0 is read by sectors: a 1024-byte record on
    // 4096-byte sectors takes one sector.
    const int64_t RecordSectors = (RecordSize + BytesPerSector - 1) / BytesPerSector;
    int64_t VolumeBytes = 0;
    if (ADriveInfo->SectorsCount <= 0 || __builtin_mul_overflow(ADriveInfo->SectorsCount, BytesPerSector, &VolumeBytes))
        VolumeBytes = INT64_MAX;
    // No more records than the volume holds.
    const int64_t MaxRecords = VolumeBytes / RecordSize;

    // Runs are collected here and not on the drive, so that GetMFTBytePosition can use an
    // unfinished set while other readers of the drive see either nothing or the complete result.
    TNTFSInfo Built;
    Built.MFTRecordSize = Info.MFTRecordSize;
    Built.SectorsPerCluster = Info.SectorsPerCluster;
    int64_t RealSize = -1;
    int64_t AllocatedSize = -1;
    bool BitmapRead = false;
    TBytes Usage;
    std::vector<int64_t> Visit{0};
    std::vector<int64_t> Analysed;
    TBytes Record;
    if (!SetBytesLength(Record, RecordSectors * BytesPerSector))
        return;
    // Stands in for the map, which does not exist yet: a number is accepted if the volume is large
    // enough to hold that many records.
    const auto CanLocate = [&](int64_t ANumber) { return ANumber >= 0 && ANumber < MaxRecords; };
    for (int32_t Index = 0; Index < cMaxRecords && !Visit.empty(); ++Index) {
        const int64_t Number = Visit.front();
        std::fill(Record.begin(), Record.end(), uint8_t(0));
        int64_t Position = 0;
        // The first record is read from the place the boot sector gives, because no run is known
        // yet. Later ones go through the runs already collected.
        if (Index > 0 && GetMFTBytePosition(Built, ClusterBytes, Number * RecordSize, RecordSize, Position)) {
            ReadVolumeBytes(ADriveInfo, Position, RecordSize, Record.data());
        } else if (Index > 0) {
            // Not covered by the runs found so far: where a contiguous MFT would hold it.
            int64_t Byte = 0;
            if (!CanLocate(Number) || __builtin_mul_overflow(Info.MFTFirstSector, BytesPerSector, &Byte) ||
                __builtin_add_overflow(Byte, Number * RecordSize, &Byte) ||
                !ReadVolumeBytes(ADriveInfo, Byte, RecordSize, Record.data())) {
                NextMFTRecord(Visit, Analysed);
                continue;
            }
        } else {
            int64_t Sector = 0;
            if (__builtin_add_overflow(ADriveInfo->FirstSector, Info.MFTFirstSector, &Sector))
                return;
            General->ReadSectors(ADriveInfo, Sector, RecordSectors, Record.data(), true);
        }
        ApplyFixups(Record, 0);
        bool Failed = false;
        WalkAttributes(Record, 0, RecordSize, [&](int64_t AAttribute, uint32_t AType) {
            if (AType == cAttributeList) {
                AnalyseAttributeList(ADriveInfo, Record, AAttribute, Visit, Analysed, CanLocate);
            } else if (AType == cDataAttribute && IsNonResident(Record, AAttribute)) {
                const int64_t FirstVCN = GetIntFromBytes(Record, AAttribute + cAttributeFirstVCN, 8);
                // The sizes are taken from the extent at VCN 0. Those of a later extent would
                // replace the size of the whole table.
                if (FirstVCN == 0) {
                    RealSize = GetIntFromBytes(Record, AAttribute + cAttributeRealSize, 8);
                    AllocatedSize = GetIntFromBytes(Record, AAttribute + cAttributeAllocatedSize, 8);
                }
                TNTFSDataRuns Runs;
                GetDataRunClusters(ADriveInfo, Runs, Record, AAttribute, std::max<int64_t>(RealSize, 0));
                // Each extent takes its place by VCN; one that overlaps runs already known is a
                // copy of them.
                for (const TNTFSRun& Run : Runs.Runs) {
                    // Keeps MFTRuns sorted and free of overlaps, which each binary search on it
                    // depends on. With VCN 0 to 99 known, an extent at VCN 100 is placed after it,
                    // while a second sight of VCN 0 is dropped.
                    const auto At =
                        std::lower_bound(Built.MFTRuns.begin(), Built.MFTRuns.end(), Run.VCN,
                                         [](const TNTFSRun& ARun, int64_t AValue) { return ARun.VCN < AValue; });
                    const bool OverlapsNext = At != Built.MFTRuns.end() && At->VCN < Run.VCN + Run.Length;
                    const bool OverlapsPrevious =
                        At != Built.MFTRuns.begin() && std::prev(At)->VCN + std::prev(At)->Length > Run.VCN;
                    if (!OverlapsNext && !OverlapsPrevious)
                        Built.MFTRuns.insert(At, Run);
                }
                Pump();
            } else if (AType == cBitmapAttribute && !BitmapRead) {
                BitmapRead = true;
                // The bitmap has one bit per record: more bytes than the volume has records for
                // are never needed.
                const int64_t Needed = MaxRecords / 8 + 8;
                // A long bitmap lies in clusters and is read in pieces with a pump between them; a
                // short one sits in the record itself.
                if (IsNonResident(Record, AAttribute)) {
                    TNTFSDataRuns Runs;
                    GetDataRunClusters(ADriveInfo, Runs, Record, AAttribute, 0);
                    int64_t Length = GetIntFromBytes(Record, AAttribute + cAttributeRealSize, 8);
                    int64_t Covered = 0;
                    if (__builtin_mul_overflow(Runs.ClusterCount(), ClusterBytes, &Covered))
                        Covered = INT64_MAX;
                    // The smallest of the stated size, what the runs hold and what the volume can
                    // need. For 1 GiB with 1024-byte records the last is 1048576 / 8 + 8 = 131080
                    // bytes, so a damaged size cannot ask for a huge buffer.
                    Length = std::min({Length, Covered, Needed});
                    if (Length > 0) {
                        if (!SetBytesLength(Usage, Length)) {
                            Failed = true;
                            return false;
                        }
                        // There is at least one run here: without runs Covered is 0 and the length
                        // would not be positive.
                        const int64_t FirstVCN = Runs.Runs.front().VCN;
                        for (const TNTFSRun& Run : Runs.Runs) {
                            const int64_t Start = (Run.VCN - FirstVCN) * ClusterBytes;
                            if (Start >= Length)
                                break;
                            const int64_t Bytes = std::min(Length - Start, Run.Length * ClusterBytes);
                            int64_t Volume = 0;
                            if (Run.LCN >= 0 && !__builtin_mul_overflow(Run.LCN, ClusterBytes, &Volume)) {
                                for (int64_t Done = 0; Done < Bytes; Done += cReadChunkBytes) {
                                    const int64_t Piece = std::min(cReadChunkBytes, Bytes - Done);
                                    ReadVolumeBytes(ADriveInfo, Volume + Done, Piece, Usage.data() + Start + Done);
                                    Pump();
                                }
                            }
                        }
                    }
                } else {
                    // The value is cut to what is left of the record buffer, so a wrong length or
                    // offset cannot copy from beyond it.
                    const int64_t Value = ValueStart(Record, AAttribute);
                    const int64_t Length =
                        std::min<int64_t>({static_cast<int64_t>(U(Record, AAttribute + cAttributeValueLength, 4)),
                                           Needed, std::max<int64_t>(static_cast<int64_t>(Record.size()) - Value, 0)});
                    if (!SetBytesLength(Usage, std::max<int64_t>(Length, 0))) {
                        Failed = true;
                        return false;
                    }
                    if (Length > 0)
                        std::memcpy(Usage.data(), Record.data() + Value, static_cast<size_t>(Length));
                }
                // The bitmap ends the walk of this record. Attributes are stored in order of their
                // type, so the attribute list (0x20) and the data (0x80) have been seen before it
                // (0xB0).
                return false;
            }
            return true;
        });
        if (Failed)
            return;
        NextMFTRecord(Visit, Analysed);
    }

    // The map: record N at byte N x record size of the $MFT's data, as long as the data's size,
    // the runs and the volume allow.
    int64_t DataBytes = RealSize > 0 ? RealSize : AllocatedSize;
    int64_t Covered = 0;
    if (Built.MFTRuns.empty() ||
        __builtin_mul_overflow(Built.MFTRuns.back().VCN + Built.MFTRuns.back().Length, ClusterBytes, &Covered))
        Covered = 0;
    if (DataBytes <= 0)
        DataBytes = Covered;
    // The map covers as many records as all three limits allow: the data's size, the end of the
    // known runs and the volume. A part of a record at the end is not counted.
    const int64_t Count = std::min({DataBytes, Covered, VolumeBytes}) / RecordSize;
    std::vector<TMFTRecord> Map;
    if (Count > 0) {
        Map.resize(static_cast<size_t>(Count));
        // Record numbers and runs both ascend, so the run index moves forward along with N and the
        // whole map takes one pass over the runs.
        size_t RunIndex = 0;
        for (int64_t N = 0; N < Count; ++N) {
            const int64_t Position = N * RecordSize;
            const int64_t VCN = Position / ClusterBytes;
            while (RunIndex < Built.MFTRuns.size() &&
                   Built.MFTRuns[RunIndex].VCN + Built.MFTRuns[RunIndex].Length <= VCN)
                ++RunIndex;
            if (RunIndex >= Built.MFTRuns.size())
                break;
            const TNTFSRun& Run = Built.MFTRuns[RunIndex];
            // A record in a gap or in a sparse run gets no place. Readers take a sector of 0 in
            // the map as "not mapped".
            if (Run.VCN > VCN || Run.LCN < 0)
                continue;
            int64_t Byte = 0;
            if (__builtin_mul_overflow(Run.LCN, ClusterBytes, &Byte) ||
                __builtin_add_overflow(Byte, Position - Run.VCN * ClusterBytes, &Byte) || Byte >= VolumeBytes)
                continue;
            Map[static_cast<size_t>(N)] = {Byte / BytesPerSector, static_cast<int32_t>(Byte % BytesPerSector)};
        }
    }
    // The three lists are handed over under one lock, so a reader that takes the lock sees runs,
    // map and usage that belong together.
    TEngineWriteLock Lock;
    ADriveInfo->NTFSInfo.MFTRuns = std::move(Built.MFTRuns);
    ADriveInfo->NTFSInfo.MFTStructure = std::move(Map);
    ADriveInfo->NTFSInfo.MFTUsage = std::move(Usage);
} catch (...) {
    NoteAnalyseFailure();
}

// Gives the place of a record as a sector from the volume's start and an offset in it. A number
// the map lacks is estimated from its nearest mapped neighbour as if the $MFT were contiguous
// there, so true does not promise that the record really lies at that place. CanBeNull takes the
// map's element as it is, even with sector 0.
bool TNTFS::GetSectorByMFTNumber(PDriveInfo ADriveInfo, int64_t MFTNumber, int64_t& SectorNumber, int32_t& Offset,
                                 bool CanBeNull)
try {
    Offset = 0;
    if (ADriveInfo == nullptr || MFTNumber < 0)
        return false;
    const std::vector<TMFTRecord>& Map = ADriveInfo->NTFSInfo.MFTStructure;
    if (Map.empty())
        return false;
    const int64_t Length = static_cast<int64_t>(Map.size());
    if (MFTNumber < Length && (CanBeNull || Map[static_cast<size_t>(MFTNumber)].Sector != 0)) {
        SectorNumber = Map[static_cast<size_t>(MFTNumber)].Sector;
        Offset = Map[static_cast<size_t>(MFTNumber)].Offset;
        return true;
    }
    // Extrapolate from the nearest mapped record above, else from the last mapped one.
    int64_t Base = -1;
    // Looks upwards first, then takes the last mapped record. If record 10 is missing and record
    // 12 lies at sector 6000, the distance is -2 x 1024 bytes, which on 512-byte sectors gives
    // sector 5996.
    for (int64_t I = MFTNumber + 1; I < Length; ++I) {
        if (Map[static_cast<size_t>(I)].Sector > 0) {
            Base = I;
            break;
        }
    }
    for (int64_t I = Length - 1; Base < 0 && I >= 0; --I) {
        if (Map[static_cast<size_t>(I)].Sector > 0)
            Base = I;
    }
    if (Base < 0)
        return false;
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    const TMFTRecord& Element = Map[static_cast<size_t>(Base)];
    int64_t Position = 0;
    int64_t Delta = 0;
    if (__builtin_mul_overflow(Element.Sector, BytesPerSector, &Position) ||
        __builtin_add_overflow(Position, int64_t(Element.Offset), &Position) ||
        __builtin_mul_overflow(MFTNumber - Base, int64_t(ADriveInfo->NTFSInfo.MFTRecordSize), &Delta) ||
        __builtin_add_overflow(Position, Delta, &Position))
        return false;
    int64_t Sector = Position / BytesPerSector;
    int64_t Rest = Position % BytesPerSector;
    // C++ rounds towards zero, so a position of -100 would give sector 0 with a negative offset.
    // This turns it into sector -1, which the next test refuses.
    if (Rest < 0) {
        --Sector;
        Rest += BytesPerSector;
    }
    if (Sector < 0 || Sector > ADriveInfo->SectorsCount)
        return false;
    SectorNumber = Sector;
    Offset = static_cast<int32_t>(Rest);
    return true;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Reads one record as it is on disk: the caller has to apply the fixups. The runs are used first;
// the map and its estimate are for records that the runs do not cover. True means that a place was
// found, not that the device could read it.
bool TNTFS::ReadMFTRecordByNumber(PDriveInfo ADriveInfo, int64_t AMFTNumber, TBytes& ARecord)
try {
    if (ADriveInfo == nullptr || AMFTNumber < 0)
        return false;
    const TNTFSInfo& Info = ADriveInfo->NTFSInfo;
    const int64_t RecordSize = Info.MFTRecordSize;
    if (RecordSize <= 0 || !SetBytesLength(ARecord, RecordSize))
        return false;
    std::fill(ARecord.begin(), ARecord.end(), uint8_t(0));
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    const int64_t ClusterBytes = BytesPerSector * GetSectorsPerCluster(ADriveInfo);
    int64_t Position = 0;
    if (!Info.MFTRuns.empty() && !__builtin_mul_overflow(AMFTNumber, RecordSize, &Position)) {
        // Piece by piece through the runs: a record may begin in one run and end in the next.
        int64_t Done = 0;
        bool Covered = true;
        while (Done < RecordSize && Covered) {
            // With 512-byte clusters, record 3 starts at byte 3072, which is VCN 6. If the run
            // ends after VCN 6, the first 512 bytes come from there and the other 512 from the run
            // that holds VCN 7.
            const int64_t VCN = (Position + Done) / ClusterBytes;
            const auto After = std::upper_bound(Info.MFTRuns.begin(), Info.MFTRuns.end(), VCN,
                                                [](int64_t AValue, const TNTFSRun& ARun) { return AValue < ARun.VCN; });
            Covered = After != Info.MFTRuns.begin();
            if (!Covered)
                break;
            const TNTFSRun& Run = *std::prev(After);
            Covered = VCN - Run.VCN < Run.Length && Run.LCN >= 0;
            if (!Covered)
                break;
            const int64_t InRun = Position + Done - Run.VCN * ClusterBytes;
            const int64_t Piece = std::min(RecordSize - Done, Run.Length * ClusterBytes - InRun);
            int64_t Volume = 0;
            // An unreadable piece stays zeros.
            if (!__builtin_mul_overflow(Run.LCN, ClusterBytes, &Volume))
                ReadVolumeBytes(ADriveInfo, Volume + InRun, Piece, ARecord.data() + Done);
            Done += Piece;
        }
        // When one piece is not covered, the whole record is read anew from the estimated place
        // below, so the result is not put together from two sources.
        if (Covered)
            return true;
    }
    int64_t Sector = 0;
    int32_t Offset = 0;
    if (!GetSectorByMFTNumber(ADriveInfo, AMFTNumber, Sector, Offset, false))
        return false;
    int64_t Byte = 0;
    if (__builtin_mul_overflow(Sector, BytesPerSector, &Byte))
        return false;
    ReadVolumeBytes(ADriveInfo, Byte + Offset, RecordSize, ARecord.data());
    return true;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// One bit per record, and a clear bit means that the record is free: number 10 is bit 2 of byte 1.
// Default answers for a missing drive, a negative number and a number past the bitmap, where
// nothing is known.
bool TNTFS::IsMFTDeleted(PDriveInfo ADriveInfo, int64_t MFTNumber, bool Default) const
{
    if (ADriveInfo == nullptr || MFTNumber < 0)
        return Default;
    const std::vector<uint8_t>& Usage = ADriveInfo->NTFSInfo.MFTUsage;
    if (MFTNumber / 8 >= static_cast<int64_t>(Usage.size()))
        return Default;
    return (Usage[static_cast<size_t>(MFTNumber / 8)] & (1u << (MFTNumber % 8))) == 0;
}

void TNTFS::GetFileDeleted(TFileInfo& aFileInfo) const
{
    // Can turn the deleted mark on but not off: a record whose own header says it is free stays
    // deleted, whatever the bitmap says.
    if (aFileInfo.blnDeleted)
        return;
    const PDriveInfo Drive = DriveOf(aFileInfo.aDriveNumber);
    if (Drive == nullptr)
        return;
    aFileInfo.blnDeleted = IsMFTDeleted(Drive, aFileInfo.FirstCluster, false);
}

// The fallback value is not stored, so the drive's own field stays 0 and
// GetSectorsPerClusterByIndex can still find the true value.
int32_t TNTFS::GetSectorsPerCluster(PDriveInfo ADriveInfo) const
{
    if (ADriveInfo != nullptr && ADriveInfo->NTFSInfo.SectorsPerCluster > 0)
        return ADriveInfo->NTFSInfo.SectorsPerCluster;
    return cDefaultSectorsPerCluster;
}

// Finds the cluster size of a volume whose boot sector is lost. A folder's run list gives the
// cluster where its index starts, and an index block begins with "INDX", so the size that leads to
// this signature is taken. It does nothing when the size is known already or the cluster is
// sparse.
void TNTFS::GetSectorsPerClusterByIndex(PDriveInfo ADriveInfo, int32_t& SectorsPerCluster, int64_t ClusterNumber)
try {
    if (ADriveInfo == nullptr || General == nullptr || SectorsPerCluster > 0 || ClusterNumber < 0)
        return;
    TBytes Sector;
    if (!SetBytesLength(Sector, BytesPerSectorOf(ADriveInfo)))
        return;
    // Tried in this order, and the first hit wins. For cluster 1000 the candidate 8 tests sector
    // 8000 of the volume, 16 tests sector 16000 and so on; the smallest sizes come last.
    static constexpr int32_t Candidates[] = {8,    16,   32,    64,    128,   256, 512, 1024, 2048,
                                             4096, 8192, 16384, 32768, 65536, 1,   2,   4};
    for (const int32_t Candidate : Candidates) {
        int64_t At = 0;
        if (__builtin_mul_overflow(ClusterNumber, int64_t(Candidate), &At) ||
            __builtin_add_overflow(At, ADriveInfo->FirstSector, &At))
            continue;
        std::fill(Sector.begin(), Sector.end(), uint8_t(0));
        General->ReadSectors(ADriveInfo, At, 1, Sector.data(), true);
        Pump();
        if (IsIndexRecord(Sector, 0)) {
            SectorsPerCluster = Candidate;
            return;
        }
    }
} catch (...) {
    NoteAnalyseFailure();
}

// The name is the value of the $VOLUME_NAME attribute in record 3. The map must hold that record
// with a real sector, since an estimated place could give the name of something else.
bool TNTFS::ReadVolumeName(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr)
        return false;
    const TNTFSInfo& Info = ADriveInfo->NTFSInfo;
    if (Info.SectorsPerCluster == 0 || Info.MFTRecordSize <= 0 || Info.MFTStructure.size() < 4 ||
        Info.MFTStructure[3].Sector == 0)
        return false;
    TBytes Record;
    if (!ReadMFTRecordByNumber(ADriveInfo, 3, Record))
        return false;
    ApplyFixups(Record, 0);
    std::string Name;
    WalkAttributes(Record, 0, Info.MFTRecordSize, [&](int64_t AAttribute, uint32_t AType) {
        if (AType != cVolumeNameAttribute)
            return true;
        const int64_t Value = ValueStart(Record, AAttribute);
        const int64_t Length = static_cast<int64_t>(U(Record, AAttribute + cAttributeValueLength, 4));
        if (Value >= 0 && Value < static_cast<int64_t>(Record.size()) && Length > 0)
            Name = TrimText(DecodeText(
                teUTF16LE, Record.data() + Value,
                static_cast<size_t>(std::min<int64_t>(Length, static_cast<int64_t>(Record.size()) - Value))));
        // A blank name does not end the walk, so a later attribute of the same type still gets its
        // chance.
        return Name.empty();
    });
    if (Name.empty())
        return false;
    TEngineWriteLock Lock;
    ADriveInfo->VolumeName = Name;
    return true;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Counts the set bits of $Bitmap, one per cluster, and turns the clear ones into bytes. -1 means
// unknown, also when just part of the bitmap could be read, since a partial count would overstate
// the free space.
int64_t TNTFS::GetFreeSize(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr || ADriveInfo->NTFSInfo.SectorsPerCluster <= 0 || ADriveInfo->SectorsCount <= 0)
        return -1;
    const int64_t ClusterBytes = int64_t(BytesPerSectorOf(ADriveInfo)) * GetSectorsPerCluster(ADriveInfo);
    const int64_t Clusters = ADriveInfo->SectorsCount / GetSectorsPerCluster(ADriveInfo);
    // A file entry made by hand: FirstSector -1 sends the read to record 6 by its number, and the
    // size keeps it within the bytes that this volume's clusters need.
    TFile Bitmap;
    Bitmap.FileInfo.FirstCluster = cBitmapRecord;
    Bitmap.FileInfo.FirstSector = -1;
    Bitmap.FileInfo.aSize = (Clusters + 7) / 8;
    Bitmap.FileInfo.strName = "$Bitmap";
    int64_t Used = 0;
    int64_t Cluster = 0;
    TBytes Piece;
    while (Cluster < Clusters) {
        Piece.clear();
        // Cluster is a multiple of 8 whenever the loop comes back here, so the division gives the
        // exact next byte.
        GetFileData(ADriveInfo, Piece, Bitmap, Cluster / 8, cReadChunkBytes, -1, 0);
        if (Piece.empty())
            return -1;
        for (const uint8_t Byte : Piece) {
            if (Cluster + 8 <= Clusters) {
                Used += __builtin_popcount(Byte);
                Cluster += 8;
                continue;
            }
            // The last byte can have bits for clusters that do not exist. With 10 clusters the
            // second byte counts with its two lowest bits.
            for (int32_t Bit = 0; Bit < 8 && Cluster < Clusters; ++Bit, ++Cluster)
                Used += (Byte >> Bit) & 1;
            break;
        }
    }
    return (Clusters - Used) * ClusterBytes;
} catch (...) {
    return -1;
}

// ---------------------------------------------------------------------------------------------
// The record parser
// ---------------------------------------------------------------------------------------------

void TNTFS::AnalyseMFTRecord(PDriveInfo ADriveInfo, const TBytes& buf, int64_t iStart, bool CanCheckForAnalysing,
                             TFileArray& AFiles, bool& HaveMainRecord, std::string& sVolumeName, int64_t MFTNumber,
                             int64_t SectorNumber, int32_t OffsetInSector, bool RootDirFastScan)
try {
    // Parses one record, and the extension records it names, into one entry per file name.
    // HaveMainRecord comes back true when the record is itself an extension of another one, and
    // callers then drop its entries. MFTNumber is -1 when the number is unknown, in which case the
    // place where the record was found is kept in the entry.
    HaveMainRecord = false;
    sVolumeName.clear();
    if (ADriveInfo == nullptr || !IsMFT(buf, iStart))
        return;
    const TNTFSInfo& Info = ADriveInfo->NTFSInfo;
    const int64_t RecordSize = Info.MFTRecordSize;
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    const int64_t RecordBytes = (RecordSize + BytesPerSector - 1) / BytesPerSector * BytesPerSector;
    TBytes Record;
    const int64_t Copy = std::min<int64_t>(static_cast<int64_t>(buf.size()) - iStart, RecordBytes);
    if (!SetBytesLength(Record, Copy))
        return;
    // Works on a copy, because the fixups change bytes: the caller's buffer stays as it is on disk
    // and can be parsed again, as CheckNewDrive does.
    std::memcpy(Record.data(), buf.data() + iStart, static_cast<size_t>(Copy));
    TFileInfo File;
    ClearFileInfo(File, -1);
    ApplyFixups(Record, 0);
    const uint8_t Flags = static_cast<uint8_t>(U(Record, cRecordFlags, 1));
    File.blnFolder = (Flags & cRecordDirectory) != 0;
    File.blnDeleted = (Flags & cRecordInUse) == 0;
    File.FirstCluster = MFTNumber;
    // With a known number the record is found through the map later. Without one, the sector and
    // offset are the only way back to it.
    if (MFTNumber < 0) {
        File.FirstSector = SectorNumber;
        File.OffsetInSector = OffsetInSector;
    }
    HaveMainRecord = U(Record, cRecordBaseReference, 8) != 0;

    std::vector<int64_t> Visit{MFTNumber};
    std::vector<int64_t> Analysed;
    TFileNames Names;
    int64_t IndexBlockSize = 0;
    for (int32_t Index = 0;; ++Index) {
        bool SkipAttributes = false;
        if (Index > 0) {
            // If a record that belongs to the file cannot be located, the file gives no entry at
            // all, rather than one with part of its names or a wrong size.
            if (!ReadMFTRecordByNumber(ADriveInfo, Visit.front(), Record))
                return;
            ApplyFixups(Record, 0);
            // The record may have been given to another file since the list was written. Its base
            // reference then names another record, and its attributes would mix two files.
            if (MFTNumber > 0 && static_cast<int64_t>(U(Record, cRecordBaseReference, 6)) != MFTNumber)
                SkipAttributes = true;
        }
        bool EndWithoutEntries = false;
        if (!SkipAttributes) {
            WalkAttributes(Record, 0, RecordSize, [&](int64_t AAttribute, uint32_t AType) {
                const int64_t Value = ValueStart(Record, AAttribute);
                switch (AType) {
                case cStandardInformation:
                    // A scan of the root folder alone wants names and sizes, so times, flags and
                    // the reading of extension records are left out.
                    if (!RootDirFastScan) {
                        const auto Time = [&](int64_t AOffset) {
                            return FileTimeToDateTime(static_cast<uint32_t>(U(Record, Value + AOffset, 4)),
                                                      static_cast<uint32_t>(U(Record, Value + AOffset + 4, 4)));
                        };
                        File.TimeStamp.dtCreated = Time(cStandardCreated);
                        File.TimeStamp.dtModified = Time(cStandardModified);
                        File.TimeStamp.dtAccessed = Time(cStandardAccessed);
                        const uint32_t Attributes = static_cast<uint32_t>(U(Record, Value + cStandardFlags, 4));
                        File.Atributes.blnReadOnly = IsBitSet(Attributes, 0);
                        File.Atributes.blnHidden = IsBitSet(Attributes, 1);
                        File.Atributes.blnSystem = IsBitSet(Attributes, 2);
                        File.Atributes.blnArchive = IsBitSet(Attributes, 5);
                        File.Atributes.blnCompressed = IsBitSet(Attributes, 11);
                        File.Atributes.blnEncrypted = IsBitSet(Attributes, 14);
                    }
                    break;
                case cAttributeList:
                    if (!RootDirFastScan)
                        AnalyseAttributeList(ADriveInfo, Record, AAttribute, Visit, Analysed);
                    break;
                case cFileNameAttribute: {
                    const int64_t Parent = static_cast<int64_t>(U(Record, Value + cFileNameParent, 6));
                    // In a scan of the root folder, the first name with a parent other than record
                    // 5 ends the record without an entry, which saves the rest of the walk.
                    if (RootDirFastScan && Parent != cRootRecord) {
                        EndWithoutEntries = true;
                        return false;
                    }
                    // The size beside the name is often out of date. It is a start value, which
                    // the $DATA attribute replaces when that holds a size of its own.
                    if (File.aSize == 0) {
                        File.aSize = GetIntFromBytes(Record, Value + cFileNameRealSize, 8);
                        if (File.aSize == 0)
                            File.aSize = GetIntFromBytes(Record, Value + cFileNameAllocatedSize, 8);
                    }
                    File.DefaultSize = File.aSize;
                    const uint8_t Priority = NamespacePriority(Record, Value + cFileNameNamespace);
                    const std::string Name = ReadName(Record, Value + cFileNameName,
                                                      static_cast<int64_t>(U(Record, Value + cFileNameLength, 1)));
                    if (!Name.empty()) {
                        // A DOS name and its Win32 name are one name: the better one stays.
                        if (!Names.empty() && Names.back().ParentCluster == Parent &&
                            Names.back().NamespacePriority != Priority) {
                            // "PROGRA~1" with priority 1 followed by "Program Files" with priority
                            // 4 in the same folder becomes one name, the longer one. Two Win32
                            // names in one folder have equal priority; they are hard links, and
                            // both stay.
                            if (Names.back().NamespacePriority < Priority) {
                                Names.back().Name = Name;
                                Names.back().NamespacePriority = Priority;
                            }
                        } else {
                            Names.push_back({Parent, Priority, Name});
                        }
                    }
                    break;
                }
                case cVolumeNameAttribute: {
                    const int64_t Length = static_cast<int64_t>(U(Record, AAttribute + cAttributeValueLength, 4));
                    // The length is in bytes and rounded up to whole characters: 10 bytes give 5
                    // characters, 11 give 6.
                    if (IsFullPartRecAnalyse() && Length >= 1)
                        sVolumeName = ReadName(Record, Value, (Length - 1) / 2 + 1);
                    break;
                }
                case cDataAttribute:
                    if (IsMainDataAttribute(Record, AAttribute))
                        AnalyseDataAttribute(ADriveInfo, File, Record, AAttribute, MFTNumber);
                    break;
                case cIndexRoot:
                    // A folder found without its number can learn it here, from the parent
                    // reference inside its own index entries. FirstCluster is left alone when it
                    // is known already.
                    if (File.blnFolder && U(Record, Value + cIndexRootType, 4) == cFileNameAttribute) {
                        IndexBlockSize = static_cast<int64_t>(U(Record, Value + cIndexRootBlockSize, 4));
                        GetFolderMFTNumberFromIndex(ADriveInfo, Record, Value + cIndexRootHeader, IndexBlockSize,
                                                    File.FirstCluster);
                    }
                    break;
                case cIndexAllocation:
                    // Reached after the index root, which has the lower type number and supplied
                    // the block size. The first cluster of the index serves to find the volume's
                    // cluster size while that is unknown.
                    if (File.blnFolder && IndexBlockSize > 0) {
                        TNTFSDataRuns Runs;
                        GetDataRunClusters(ADriveInfo, Runs, Record, AAttribute, 0);
                        if (!Runs.Empty())
                            GetSectorsPerClusterByIndex(ADriveInfo, ADriveInfo->NTFSInfo.SectorsPerCluster,
                                                        Runs.Runs.front().LCN);
                    }
                    break;
                default:
                    break;
                }
                Pump();
                // The pump may have run the handler that stops the analysis. A record left halfway
                // gives no entries.
                if (CanCheckForAnalysing && !ContinueAnalyse) {
                    EndWithoutEntries = true;
                    return false;
                }
                return true;
            });
        }
        if (EndWithoutEntries)
            return;
        // The record just read leaves the queue after its walk, so that while its attribute list
        // was read its own number still counted as known.
        NextMFTRecord(Visit, Analysed);
        if (Visit.empty() || Index + 1 >= cMaxRecords)
            break;
    }
    // Each name is an entry of its own with a copy of the same data, so a file with two hard links
    // is listed in both folders. A record without a name gives none.
    for (const TFileName& Name : Names) {
        TFile Entry;
        Entry.ParentCluster = Name.ParentCluster;
        Entry.FileInfo = File;
        Entry.FileInfo.strName = Name.Name;
        AFiles.push_back(std::move(Entry));
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Parses one record and puts its entries into the file list. The steps depend on their order: a
// record of unknown number first gets one from the partition search, then the bitmap is asked
// about that number, and after that the entry goes either to the files waiting for a number or
// into the list.
bool TNTFS::AnalyseRecord(const TBytes& buf, int64_t iStart, int32_t aDriveNumber, int64_t MFTNumber,
                          int64_t SectorNumber, int32_t OffsetInSector, bool CanCheckNewDrive)
{
    bool Result = false;
    try {
        const PDriveInfo Drive = DriveOf(aDriveNumber);
        if (Drive == nullptr)
            return false;
        TFileArray Entries;
        bool HaveMainRecord = false;
        std::string VolumeName;
        AnalyseMFTRecord(Drive, buf, iStart, true, Entries, HaveMainRecord, VolumeName, MFTNumber, SectorNumber,
                         OffsetInSector, false);
        // An extension record has no file of its own; its base record brings in what it holds.
        if (HaveMainRecord)
            return false;
        for (TFile& Entry : Entries) {
            Entry.FileInfo.aDriveNumber = aDriveNumber;
            // True means that the record opened a newly found volume and was parsed again there,
            // so adding it here too would list it twice.
            if (IsFullPartRecAnalyse() && CanCheckNewDrive &&
                CheckNewDrive(buf, iStart, aDriveNumber, MFTNumber, SectorNumber, Entry.FileInfo.strName))
                break;
            if (MFTNumber < 0)
                SetPartRecMFTNumber(Entry, SectorNumber);
            GetFileDeleted(Entry.FileInfo);
            Result = true;
            if (Entry.FileInfo.FirstCluster < 0) {
                AddUnknownFirstClusterFile(Entry);
            } else if (Entry.FileInfo.FirstCluster != cRootRecord) {
                // The root folder itself is the drive's root, never an entry.
                CorrectRootParent(Entry);
                if (Files != nullptr)
                    Files->Add(std::move(Entry.FileInfo), Entry.ParentCluster, true);
            }
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    return Result;
}

// The main stream decides the size and the flags for compression and encryption, replacing what
// the name and the standard information gave. A stated size of 0 leaves the size known so far.
void TNTFS::AnalyseDataAttribute(PDriveInfo ADriveInfo, TFileInfo& AFileInfo, const TBytes& ABuffer,
                                 int64_t AAttributeOffset, int64_t AMFTNumber)
try {
    const uint32_t Flags = static_cast<uint32_t>(U(ABuffer, AAttributeOffset + cAttributeFlags, 2));
    AFileInfo.Atributes.blnCompressed = (Flags & cAttributeCompressed) != 0;
    AFileInfo.Atributes.blnEncrypted = (Flags & cAttributeEncrypted) != 0;
    if (!IsNonResident(ABuffer, AAttributeOffset)) {
        const int64_t Length = static_cast<int64_t>(U(ABuffer, AAttributeOffset + cAttributeValueLength, 4));
        if (Length != 0)
            AFileInfo.aSize = Length;
        AFileInfo.DefaultSize = AFileInfo.aSize;
        return;
    }
    const int64_t Real = GetIntFromBytes(ABuffer, AAttributeOffset + cAttributeRealSize, 8);
    if (Real != 0)
        AFileInfo.aSize = Real;
    // The allocated size is the last resort, used when neither the name nor the stream gave a real
    // size.
    if (AFileInfo.aSize == 0)
        AFileInfo.aSize = GetIntFromBytes(ABuffer, AAttributeOffset + cAttributeAllocatedSize, 8);
    AFileInfo.DefaultSize = AFileInfo.aSize;
    // A file whose record may be reused or whose place is unknown keeps where its data began.
    if (!AFileInfo.blnFolder && AFileInfo.aSize > 0 && (AMFTNumber < 0 || AFileInfo.blnDeleted)) {
        TNTFSDataRuns Runs;
        GetDataRunClusters(ADriveInfo, Runs, ABuffer, AAttributeOffset, 0);
        // The first allocated run counts, because a leading sparse run has no sector. Cluster 1000
        // with 8 sectors each gives sector 8000, counted from the start of the volume.
        const int64_t First = Runs.FirstLCN();
        int64_t Sector = 0;
        if (First >= 0 && !__builtin_mul_overflow(First, int64_t(GetSectorsPerCluster(ADriveInfo)), &Sector))
            AFileInfo.DataStartingSector = Sector;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Each entry of a folder's index holds the child's name together with a reference to the parent,
// which is this very folder. The first believable reference becomes the folder's number.
// AMFTNumber is written when it comes in negative, and the result is true in that case alone.
bool TNTFS::GetFolderMFTNumberFromIndex(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t AHeader,
                                        int64_t AIndexBlockSize, int64_t& AMFTNumber)
try {
    if (ADriveInfo == nullptr)
        return false;
    int64_t Entry = AHeader + static_cast<int64_t>(U(ABuffer, AHeader + cIndexHeaderFirstEntry, 4));
    const int64_t End = AHeader + static_cast<int64_t>(U(ABuffer, AHeader + cIndexHeaderEntriesSize, 4));
    // Just the two lowest flag bits are in use, so a larger value shows that this is no index
    // entry.
    if (Entry >= static_cast<int64_t>(ABuffer.size()) || U(ABuffer, Entry + cIndexEntryFlags, 4) > 3)
        return false;
    const int64_t RecordSize = std::max<int64_t>(ADriveInfo->NTFSInfo.MFTRecordSize, 1);
    // The number of records the volume could hold, in floating point so that a damaged sector
    // count cannot overflow. 2097152 sectors of 512 bytes and records of 1024 bytes give 1048576.
    const double MaxNumber =
        double(BytesPerSectorOf(ADriveInfo)) * double(ADriveInfo->SectorsCount) / double(RecordSize);
    for (int32_t Count = 0; Count < cMaxIndexEntries; ++Count) {
        const int64_t Key = Entry + cIndexEntryKey;
        const int64_t NameLength = static_cast<int64_t>(U(ABuffer, Key + cFileNameLength, 1));
        if (NameLength > 0 && U(ABuffer, Key + cFileNameNamespace, 1) != 2) {
            for (int64_t I = 0; I < NameLength; ++I) {
                // A real name has no zero character, so one inside it means that these bytes are
                // something else, and the whole index is given up.
                if (U(ABuffer, Key + cFileNameName + 2 * I, 2) == 0)
                    return false;
            }
            if (AMFTNumber < 0 && U(ABuffer, Entry + cIndexEntryKeyLength, 2) > 0) {
                const int64_t Parent = static_cast<int64_t>(U(ABuffer, Key + cFileNameParent, 6));
                if (Parent > 0 && double(Parent) < MaxNumber) {
                    AMFTNumber = Parent;
                    return true;
                }
            }
        }
        const int64_t Length = static_cast<int64_t>(U(ABuffer, Entry + cIndexEntryLength, 2));
        if (Length == 0)
            break;
        Entry += Length;
        // The end stated by the header and the block size both limit the walk, because either of
        // them can be damaged.
        if (Entry >= End || Entry > AHeader + AIndexBlockSize)
            break;
    }
    return false;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Moves the root's children from record 5 to the list's own root number. Metadata files there,
// such as "$MFT" or "$Bitmap", go to a separate system folder instead, while "$RECYCLE.BIN" has an
// extension and stays in the root. Steps that compare the parent with record 5 must run before
// this.
void TNTFS::CorrectRootParent(TFile& AFile)
{
    const std::string& Name = AFile.FileInfo.strName;
    if (!Name.empty() && AFile.ParentCluster == cRootRecord && Name[0] == '$' && !HasExtension(Name)) {
        AFile.ParentCluster = cSystemDataCluster;
        AddSystemDataFolder(AFile.FileInfo.aDriveNumber);
    }
    if (AFile.ParentCluster == cRootRecord)
        AFile.ParentCluster = cRootCluster;
}

// Adds the folder once per drive; the flag on the drive remembers it until DoBeforeAnalyse or
// DoAfterAnalyse clears it.
void TNTFS::AddSystemDataFolder(int32_t ADriveNumber)
try {
    const PDriveInfo Drive = DriveOf(ADriveNumber);
    if (Drive == nullptr || Drive->NTFSInfo.SystemDataFolderAdded || Files == nullptr)
        return;
    TFileInfo Folder;
    FillSystemDataFolder(Folder, Drive);
    Folder.aDriveNumber = ADriveNumber;
    Files->Add(Folder, cRootCluster, false);
    TEngineWriteLock Lock;
    Drive->NTFSInfo.SystemDataFolderAdded = true;
} catch (...) {
    NoteAnalyseFailure();
}

// The folder does not exist on disk, so it gets a number of its own and the present time. The
// drive number stays -1 until the caller sets it, as AddSystemDataFolder does.
void TNTFS::FillSystemDataFolder(TFileInfo& AFileInfo, PDriveInfo ADriveInfo) const
{
    (void)ADriveInfo;
    ClearFileInfo(AFileInfo, -1);
    AFileInfo.blnFolder = true;
    AFileInfo.Atributes.blnSystem = true;
    AFileInfo.FirstCluster = cSystemDataCluster;
    AFileInfo.strName = "$ " + Lang::e_General[19];
    const TDateTime Now = NowLocal();
    AFileInfo.TimeStamp.dtCreated = Now;
    AFileInfo.TimeStamp.dtModified = Now;
    AFileInfo.TimeStamp.dtAccessed = Now;
}

// ---------------------------------------------------------------------------------------------
// Analysis and listing
// ---------------------------------------------------------------------------------------------

namespace {

// Walks the MFT map record by record, reading the MFT in windows, and hands each record's
// bytes to AHandle(buffer, offset, number), which answers False to stop. A record split over
// two runs is read on its own; a window that cannot be read gives no records.
template <typename THandle>
void WalkMFTRecords(TNTFS& AReader, PDriveInfo ADriveInfo, bool AClearBeforeRead, THandle AHandle)
{
    // Reading in windows saves a device call per record, as neighbouring records mostly lie side
    // by side. Records without a place in the map are passed over without a call to AHandle, so a
    // caller that counts records has to count those itself.
    const TNTFSInfo& Info = ADriveInfo->NTFSInfo;
    const int64_t Count = static_cast<int64_t>(Info.MFTStructure.size());
    if (Count == 0 || General == nullptr)
        return;
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    const int64_t RecordSize = Info.MFTRecordSize;
    const int64_t ClusterBytes = BytesPerSector * AReader.GetSectorsPerCluster(ADriveInfo);
    const int64_t RecordSectors = (RecordSize + BytesPerSector - 1) / BytesPerSector;
    const int64_t WindowSectors = std::max(cMinWindowSectors, cWindowBytes / BytesPerSector);
    TBytes Window;
    TBytes Single;
    if (!SetBytesLength(Window, WindowSectors * BytesPerSector))
        return;
    int64_t W = -1;
    int64_t WindowCount = 0;
    for (int64_t N = 0; N < Count; ++N) {
        const TMFTRecord Element = Info.MFTStructure[static_cast<size_t>(N)];
        bool Continue = true;
        if (Element.Sector > 0) {
            int64_t RunBytesLeft = 0;
            // Asks whether the record lies within a single run, and notes how many bytes of that
            // run are left from its start. Without any runs the map alone is trusted to give whole
            // records.
            const bool Whole = Info.MFTRuns.empty() || [&] {
                const int64_t Position = N * RecordSize;
                const auto After =
                    std::upper_bound(Info.MFTRuns.begin(), Info.MFTRuns.end(), Position / ClusterBytes,
                                     [](int64_t AValue, const TNTFSRun& ARun) { return AValue < ARun.VCN; });
                if (After == Info.MFTRuns.begin())
                    return false;
                const TNTFSRun& Run = *std::prev(After);
                const int64_t RunEnd = (Run.VCN + Run.Length) * ClusterBytes;
                if (Run.LCN < 0 || Position + RecordSize > RunEnd)
                    return false;
                RunBytesLeft = RunEnd - Position;
                return true;
            }();
            if (!Whole) {
                if (AReader.ReadMFTRecordByNumber(ADriveInfo, N, Single))
                    Continue = AHandle(Single, int64_t(0), N);
            } else {
                const int64_t P = BytesPerSector * Element.Sector + Element.Offset;
                // The window in hand is used again if the record lies in it from start to end.
                // With 2048 sectors from sector 6000 and 1024-byte records, the last record that
                // fits starts at sector 8046.
                if (W == -1 || P < BytesPerSector * W || P > (W + WindowCount) * BytesPerSector - RecordSize) {
                    W = Element.Sector;
                    // Not past the run's end: the bytes after it are not the MFT's.
                    WindowCount = WindowSectors;
                    if (!Info.MFTRuns.empty()) {
                        const int64_t RunSectors =
                            (Element.Offset + RunBytesLeft + BytesPerSector - 1) / BytesPerSector;
                        // At least one record is read even when the run ends sooner, and not more
                        // than the buffer holds. The limits are in order, because a record has at
                        // most 64 KiB and a window at least 1 MiB.
                        WindowCount = std::clamp(RunSectors, RecordSectors, WindowSectors);
                    }
                    if (AClearBeforeRead)
                        std::fill(Window.begin(), Window.end(), uint8_t(0));
                    // After a failed read the buffer could still hold the previous window, whose
                    // records would then be parsed under wrong numbers. Zeros carry no record
                    // signature and are ignored.
                    if (General->ReadSectors(ADriveInfo, ADriveInfo->FirstSector + W, WindowCount, Window.data(),
                                             true) <= 0)
                        std::fill(Window.begin(), Window.end(), uint8_t(0));
                }
                Continue = AHandle(Window, (Element.Sector - W) * BytesPerSector + Element.Offset, N);
            }
        }
        if (!Continue)
            return;
    }
}

} // namespace

// The whole analysis of one volume: clear the lists, read the boot sector and the MFT map, parse
// the records, then the log, and tidy up. The log pass comes after the records because it leaves
// out files that are listed already. The drive counts as fully analysed when the user did not stop
// and no step noted a failure.
void TNTFS::AnalyseSystem(int32_t ADriveNumber)
{
    const PDriveInfo Drive = DriveOf(ADriveNumber);
    if (Drive == nullptr)
        return;
    // Failures that a walk below swallows leave the analysis incomplete.
    const int64_t Failures = AnalyseFailureCount();
    try {
        DoAnalyseProgressChanged(0);
        {
            TEngineWriteLock Lock;
            // Set before the work starts, so an analysis that breaks off at any point leaves the
            // drive marked as partial.
            Drive->Analysed = aiPartial;
        }
        DoBeforeAnalyse(Drive);
        if (GetDriveInfo(Drive, false, false)) {
            if (ContinueAnalyse)
                AnalyseMFTRecords(ADriveNumber, true);
            if (ContinueAnalyse)
                AnalyseLogFile(ADriveNumber);
            DoAfterAnalyse(Drive);
            if (ContinueAnalyse && AnalyseFailureCount() == Failures) {
                {
                    TEngineWriteLock Lock;
                    Drive->Analysed = aiFull;
                }
                DoAnalyseProgressChanged(1);
            }
            return;
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    // Reached when no boot sector was found or when something threw; the waiting files and the
    // flags still have to be cleared.
    try {
        DoAfterAnalyse(Drive);
    } catch (...) {
        NoteAnalyseFailure();
    }
}

void TNTFS::DoBeforeAnalyse(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr)
        return;
    TEngineWriteLock Lock;
    // Everything collected by an earlier analysis goes, while the geometry stays until a boot
    // sector replaces it. FillMFTStructure builds the maps again, so GetDriveInfo has to follow.
    TNTFSInfo& Info = ADriveInfo->NTFSInfo;
    Info.MFTStructure.clear();
    Info.MFTRuns.clear();
    Info.PartRecMFTStructure.clear();
    Info.MFTUsage.clear();
    Info.UnknownFirstClusterFiles.clear();
    Info.LogMFTs.clear();
    Info.SystemDataFolderAdded = false;
    Info.LastMFTNumber = -1;
} catch (...) {
    NoteAnalyseFailure();
}

void TNTFS::DoAfterAnalyse(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr)
        return;
    // Both steps serve the partition search. The name is looked up first, and the removal of
    // repeated folders, which can take long, is left out after a stop.
    if (IsFullPartRecAnalyse()) {
        PartRecChangeVolumeName(ADriveInfo);
        if (ContinueAnalyse)
            DeleteDuplicateFolders(ADriveInfo);
    }
    // The maps, the runs and the log's record images are kept, because file data is read through
    // them long after the analysis.
    TEngineWriteLock Lock;
    ADriveInfo->NTFSInfo.UnknownFirstClusterFiles.clear();
    ADriveInfo->NTFSInfo.SystemDataFolderAdded = false;
    ADriveInfo->NTFSInfo.LastMFTNumber = -1;
} catch (...) {
    NoteAnalyseFailure();
}

// Hands every mapped record to AnalyseRecord. The progress counts all numbers of the map, so that
// a table with large gaps still moves evenly to its end.
void TNTFS::AnalyseMFTRecords(int32_t ADriveNumber, bool AShowProgress)
try {
    const PDriveInfo Drive = DriveOf(ADriveNumber);
    if (Drive == nullptr)
        return;
    const double Count = static_cast<double>(Drive->NTFSInfo.MFTStructure.size());
    int64_t Last = -1;
    WalkMFTRecords(*this, Drive, false, [&](const TBytes& ABuffer, int64_t AOffset, int64_t ANumber) {
        // Records between the handled ones (not mapped) count towards the progress too.
        for (int64_t N = Last + 1; N <= ANumber; ++N) {
            if (N == ANumber)
                AnalyseRecord(ABuffer, AOffset, ADriveNumber, ANumber, -1, 0, true);
            if (AShowProgress && OnAnalyseProgressChanged)
                DoAnalyseProgressChanged(double(N + 1) / Count);
            Pump();
            // Checked after the pump, which is where a request to stop arrives; false also ends
            // the walk over the windows.
            if (!ContinueAnalyse)
                return false;
        }
        Last = ANumber;
        return true;
    });
    // The unmapped records after the last mapped one.
    for (int64_t N = Last + 1; N < static_cast<int64_t>(Count) && ContinueAnalyse; ++N) {
        if (AShowProgress && OnAnalyseProgressChanged)
            DoAnalyseProgressChanged(double(N + 1) / Count);
        Pump();
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Lists a volume straight into AResult, without the engine's file list. Each record's entries also
// go to OnFilesGotten, which can set Stop. It starts by clearing the drive's earlier analysis
// data, and names and parents are corrected in the same way as in CorrectRootParent.
void TNTFS::GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten)
try {
    if (ADriveInfo == nullptr)
        return;
    DoBeforeAnalyse(ADriveInfo);
    if (!GetDriveInfo(ADriveInfo, false, false) || ADriveInfo->NTFSInfo.MFTStructure.empty())
        return;
    bool Stop = false;
    WalkMFTRecords(*this, ADriveInfo, true, [&](const TBytes& ABuffer, int64_t AOffset, int64_t ANumber) {
        TFileArray Entries;
        bool HaveMainRecord = false;
        std::string VolumeName;
        AnalyseMFTRecord(ADriveInfo, ABuffer, AOffset, true, Entries, HaveMainRecord, VolumeName, ANumber, -1, 0,
                         ARootDirOnly);
        // Goes backwards, because erasing an entry moves the ones after it, and those have been
        // handled already.
        for (size_t I = Entries.size(); I-- > 0;) {
            TFile& Entry = Entries[I];
            const std::string& Name = Entry.FileInfo.strName;
            if (Name.empty() || Name == ".") {
                Entries.erase(Entries.begin() + static_cast<std::ptrdiff_t>(I));
            } else if (Name[0] == '$' && Entry.ParentCluster == cRootRecord && !HasExtension(Name)) {
                Entries.erase(Entries.begin() + static_cast<std::ptrdiff_t>(I));
                // The first metadata file of the root brings in the system folder itself; the
                // files are left out of this listing.
                if (!ADriveInfo->NTFSInfo.SystemDataFolderAdded) {
                    {
                        TEngineWriteLock Lock;
                        ADriveInfo->NTFSInfo.SystemDataFolderAdded = true;
                    }
                    TFile Folder;
                    Folder.ParentCluster = cRootCluster;
                    FillSystemDataFolder(Folder.FileInfo, ADriveInfo);
                    AResult.push_back(Folder);
                    if (OnFilesGotten)
                        OnFilesGotten(ADriveInfo, TFileArray{Folder}, Stop);
                }
            } else if (Entry.ParentCluster == cRootRecord) {
                Entry.ParentCluster = cRootCluster;
            }
        }
        // Entries of an extension record are dropped here, since the base record gives the file's
        // entries.
        if (!HaveMainRecord) {
            AResult.insert(AResult.end(), Entries.begin(), Entries.end());
            if (OnFilesGotten)
                OnFilesGotten(ADriveInfo, Entries, Stop);
        }
        if (Stop)
            return false;
        Pump();
        return static_cast<bool>(ContinueAnalyse);
    });
} catch (...) {
    NoteAnalyseFailure();
}

// The partition search can list one folder twice: once with its real record number and once with a
// number that was only estimated. Within each parent, an estimated folder is removed when a folder
// of the same name and deleted state with a real number stands before it.
void TNTFS::DeleteDuplicateFolders(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr || Files == nullptr)
        return;
    // The parents are collected first and looked up again one by one, because the pump between
    // them may change the map that is being walked.
    std::vector<int64_t> Parents;
    for (const auto& [Parent, Group] : ADriveInfo->ParentClusters) {
        if (Group.size() > 1)
            Parents.push_back(Parent);
    }
    struct TKeyHash
    {
        size_t operator()(const std::pair<std::string, bool>& AKey) const
        {
            return std::hash<std::string>()(AKey.first) * 2 + (AKey.second ? 1 : 0);
        }
    };
    for (size_t P = Parents.size(); P-- > 0;) {
        {
            TEngineWriteLock Lock;
            const auto Found = ADriveInfo->ParentClusters.find(Parents[P]);
            if (Found != ADriveInfo->ParentClusters.end()) {
                TParentFiles& Group = Found->second;
                const auto FileAt = [&](size_t AIndex) -> const TFileInfo* {
                    const int64_t Number = Group[AIndex];
                    if (Number < 0 || static_cast<size_t>(Number) >= Files->List.size())
                        return nullptr;
                    return &Files->List[static_cast<size_t>(Number)].FileInfo;
                };
                // The first position of every folder found with its record number, by name and
                // deleted flag: a folder of unknown number repeats the first one before it.
                std::unordered_map<std::pair<std::string, bool>, size_t, TKeyHash> Known;
                // emplace keeps the first position for each name. An estimated folder at position
                // 3 is removed if the real one stands at 1, and stays if the real one stands at 5.
                for (size_t J = 0; J < Group.size(); ++J) {
                    const TFileInfo* File = FileAt(J);
                    if (File != nullptr && File->blnFolder && File->FirstClusterInfo == fciNormal)
                        Known.emplace(std::make_pair(File->strName, File->blnDeleted), J);
                }
                std::vector<bool> Remove(Group.size(), false);
                bool Any = false;
                for (size_t K = Group.size(); K-- > 1;) {
                    const TFileInfo* File = FileAt(K);
                    if (File == nullptr || !File->blnFolder || File->FirstClusterInfo != fciUnknown)
                        continue;
                    const auto Match = Known.find(std::make_pair(File->strName, File->blnDeleted));
                    if (Match != Known.end() && Match->second < K) {
                        Remove[K] = true;
                        Any = true;
                    }
                }
                if (Any) {
                    // Closes the gaps while keeping the order. The positions leave the group of
                    // this parent, but the files stay in Files->List, so the numbers held
                    // elsewhere remain right.
                    size_t Kept = 0;
                    for (size_t I = 0; I < Group.size(); ++I) {
                        if (!Remove[I])
                            Group[Kept++] = Group[I];
                    }
                    Group.resize(Kept);
                    Files->ListedNamesChanged();
                }
            }
        }
        Pump();
        if (!ContinueAnalyse)
            return;
    }
} catch (...) {
    NoteAnalyseFailure();
}

bool TNTFS::IsSystemFile(const std::string& AFileName)
{
    static const char* const Names[] = {"$MFT",    "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", ".",
                                        "$Bitmap", "$Boot",    "$BadClus", "$Secure", "$Upcase",  "$Extend"};
    for (const char* Name : Names) {
        if (AFileName == Name)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Steps of the log pass, the partition search and the waiting-file pass
// ---------------------------------------------------------------------------------------------

void TNTFS::AnalyseLogFile(int32_t ADriveNumber)
try {
    // The four steps build on each other: read the journal, bring the record images up to date,
    // add the files of the images, then those of index entries. Images go first because they carry
    // the place of the data; an index entry of the same file can then correct the size instead of
    // adding a second one.
    const PDriveInfo Drive = DriveOf(ADriveNumber);
    if (Drive == nullptr || !GetLogInfo(Drive))
        return;
    const int64_t ClusterBytes = int64_t(BytesPerSectorOf(Drive)) * GetSectorsPerCluster(Drive);
    TLogRecords Records;
    TLogFiles Images;
    TLogBytes Store;
    if (ContinueAnalyse)
        ReadLogRecords(Drive, Records, Images, Store);
    if (ContinueAnalyse)
        ReplayLogFiles(Records, Images, Store, ClusterBytes);
    // Makes the next use of the name index build it anew, since the list may have changed since it
    // was last filled.
    FLogNamesDrive = -1;
    if (ContinueAnalyse)
        AddLogMFTFiles(ADriveNumber, Images);
    if (ContinueAnalyse)
        AddLogIndexFiles(ADriveNumber, Records, Store);
    FLogNames.clear();
    FLogNamesDrive = -1;
} catch (...) {
    NoteAnalyseFailure();
    FLogNames.clear();
    FLogNamesDrive = -1;
}

// ---------------------------------------------------------------------------------------------
// $LogFile pages and records
// ---------------------------------------------------------------------------------------------

int64_t TLogBytes::Append(const uint8_t* AData, int64_t ALength)
{
    // Stores the bytes and returns their position, counted over all chunks, or -1. A piece is not
    // split: with 1048000 bytes used, 1000 more do not fit into the remaining 576, so a new chunk
    // begins and the position is 1048576. At can therefore hand out one plain pointer.
    if (ALength < 0 || ALength > cLogBytesChunk)
        return -1;
    if (FChunks.empty() || FUsed + ALength > cLogBytesChunk) {
        // The chunk's room is reserved, not zeroed: the bytes are written once, as they come.
        try {
            FChunks.emplace_back();
            FChunks.back().reserve(static_cast<size_t>(cLogBytesChunk));
        } catch (const std::bad_alloc&) {
            // If reserving failed after the chunk was added, the empty chunk is taken off again;
            // FUsed then still describes the chunk before it. If adding it failed, the last chunk
            // has a capacity and stays.
            if (!FChunks.empty() && FChunks.back().capacity() == 0)
                FChunks.pop_back();
            return -1;
        }
        FUsed = 0;
    }
    const int64_t Start = static_cast<int64_t>(FChunks.size() - 1) * cLogBytesChunk + FUsed;
    // Stays within the reserved room, so the chunk's earlier bytes do not move and a pointer
    // obtained from At keeps pointing at them.
    if (ALength > 0)
        FChunks.back().insert(FChunks.back().end(), AData, AData + ALength);
    FUsed += ALength;
    return Start;
}

// Gives null for a range that is negative, lies past the stored bytes or would cross into the next
// chunk. Valid for any position and length that Append took together, or a part of them.
const uint8_t* TLogBytes::At(int64_t AStart, int64_t ALength) const
{
    if (AStart < 0 || ALength < 0)
        return nullptr;
    const int64_t Chunk = AStart / cLogBytesChunk;
    const int64_t Offset = AStart % cLogBytesChunk;
    if (Chunk >= static_cast<int64_t>(FChunks.size()) ||
        Offset + ALength > static_cast<int64_t>(FChunks[static_cast<size_t>(Chunk)].size()))
        return nullptr;
    return FChunks[static_cast<size_t>(Chunk)].data() + Offset;
}

TBytes TLogBytes::Copy(int64_t AStart, int64_t ALength) const
{
    const uint8_t* Data = At(AStart, ALength);
    return Data == nullptr ? TBytes() : TBytes(Data, Data + ALength);
}

void TLogBytes::Clear()
{
    FChunks.clear();
    FUsed = 0;
}

int64_t TLogBytes::Capacity() const
{
    // The memory reserved, not the bytes in use: a chunk counts in full from its first byte.
    return static_cast<int64_t>(FChunks.size()) * cLogBytesChunk;
}

bool TNTFS::GetLogInfo(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr)
        return false;
    {
        TEngineWriteLock Lock;
        // The defaults have to be stored before the first read, because ReadLogPages takes the
        // page size and the file size from here.
        ADriveInfo->NTFSInfo.LogInfo = {cLogDefaultFileSize, cLogDefaultPageSize, cLogDefaultDataOffset};
    }
    TBytes Pages;
    bool Short = false;
    // Two pages of the default size, which hold the two copies of the restart page; the second is
    // tried when the first has no valid signature.
    ReadLogPages(ADriveInfo, 0, Pages, Short, 2);
    const auto Parse = [&](int64_t R) {
        const int64_t Size = static_cast<int64_t>(Pages.size());
        if (Size < R + 26)
            return false;
        if (std::memcmp(Pages.data() + R, "RSTR", 4) != 0 && std::memcmp(Pages.data() + R, "CHKD", 4) != 0)
            return false;
        // The offset of the restart area within the page. It comes from the disk, so the end of
        // the fields to be read is checked against the buffer.
        const int64_t A = static_cast<int64_t>(U(Pages, R + cLogRestartAreaOffset, 2));
        if (Size < R + A + 40)
            return false;
        TNTFSLogInfo Info = ADriveInfo->NTFSInfo.LogInfo;
        const int64_t FileSize = GetIntFromBytes(Pages, R + A + cLogAreaFileSize, 8);
        if (FileSize > 0)
            Info.FileSize = FileSize;
        // A page size that no NTFS writes would size every window by the disk's word: powers of
        // two from 512 bytes to 64 KiB only.
        const uint32_t PageSize = static_cast<uint32_t>(U(Pages, R + cLogRestartPageSize, 4));
        // A power of two has a single bit set: 4096 and 4095 share none, while 6000 and 5999 do. A
        // refused value leaves the default in place, and the page still counts as found.
        if (PageSize >= cLogMinPageSize && PageSize <= cLogMaxPageSize && (PageSize & (PageSize - 1)) == 0)
            Info.PageSize = PageSize;
        const uint16_t DataOffset = static_cast<uint16_t>(U(Pages, R + A + cLogAreaDataOffset, 2));
        // Records start at multiples of 8 bytes, so the place where a page's records begin has to
        // be one as well.
        if (DataOffset != 0 && DataOffset < Info.PageSize && DataOffset % 8 == 0)
            Info.LogPageDataOffset = DataOffset;
        TEngineWriteLock Lock;
        ADriveInfo->NTFSInfo.LogInfo = Info;
        return true;
    };
    return Parse(0) || Parse(cLogDefaultPageSize);
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Reads pages of $LogFile and restores their sector ends. AShort is true until a full read proves
// otherwise, so every early return and every failure also reports "no more to come". The bytes
// that were read are kept even then.
void TNTFS::ReadLogPages(PDriveInfo ADriveInfo, int64_t AFirstPage, TBytes& ABytes, bool& AShort, int64_t APageCount)
try {
    AShort = true;
    ABytes.clear();
    if (ADriveInfo == nullptr || AFirstPage < 0 || APageCount <= 0)
        return;
    const TNTFSLogInfo& Info = ADriveInfo->NTFSInfo.LogInfo;
    const int64_t PageSize = Info.PageSize;
    int64_t Start = 0;
    int64_t Length = 0;
    if (PageSize <= 0 || __builtin_mul_overflow(AFirstPage, PageSize, &Start) ||
        __builtin_mul_overflow(APageCount, PageSize, &Length))
        return;
    TFile Log;
    ClearFileInfo(Log.FileInfo, -1);
    Log.FileInfo.blnFolder = false;
    Log.FileInfo.blnDeleted = false;
    // The record number of $LogFile. Going through GetFileData follows the file's runs, so a
    // fragmented journal reads like any other file.
    Log.FileInfo.FirstCluster = 2;
    Log.FileInfo.aSize = Info.FileSize;
    GetFileData(ADriveInfo, ABytes, Log, Start, Length, -1, 0);
    AShort = static_cast<int64_t>(ABytes.size()) < Length;
    const int64_t Whole = static_cast<int64_t>(ABytes.size()) / PageSize;
    for (int64_t Page = 0; Page < Whole; ++Page) {
        const int64_t At = Page * PageSize;
        if (!IsLogPage(ABytes, At))
            continue;
        const int64_t Array = static_cast<int64_t>(U(ABytes, At + cLogPageUpdateSequenceOffset, 2));
        const int64_t Count = static_cast<int64_t>(U(ABytes, At + cLogPageUpdateSequenceCount, 2));
        // Refuses an array that is missing or does not fit into the page. A page of 4096 bytes has
        // a count of 9: the check value and one entry for each of its 8 strides.
        if (Array <= 0 || Count <= 1 || Array + 2 * Count >= PageSize)
            continue;
        const uint64_t Check = U(ABytes, At + Array, 2);
        if (Check == 0)
            continue;
        for (int64_t I = 1; I < Count && I * cFixupStride <= PageSize; ++I) {
            const int64_t End = At + I * cFixupStride - 2;
            // Works like ApplyFixups: a stride whose end does not hold the check value keeps its
            // bytes.
            if (U(ABytes, End, 2) == Check) {
                ABytes[static_cast<size_t>(End)] = ABytes[static_cast<size_t>(At + Array + 2 * I)];
                ABytes[static_cast<size_t>(End + 1)] = ABytes[static_cast<size_t>(At + Array + 2 * I + 1)];
            }
        }
    }
} catch (...) {
    NoteAnalyseFailure();
    AShort = true;
}

bool TNTFS::IsLogPage(const TBytes& ABytes, int64_t APageOffset)
{
    if (APageOffset < 0 || APageOffset > static_cast<int64_t>(ABytes.size()) - 4)
        return false;
    const uint8_t* Signature = ABytes.data() + APageOffset;
    return std::memcmp(Signature, "RSTR", 4) == 0 || std::memcmp(Signature, "RCRD", 4) == 0 ||
           std::memcmp(Signature, "CHKD", 4) == 0;
}

namespace {

// Whether the (redo, undo) pair is one of the operations the pass takes.
bool IsAcceptedLogOperation(uint16_t ARedo, uint16_t AUndo)
{
    switch ((uint32_t(ARedo) << 16) | AUndo) {
    case (2u << 16) | 0:   // initialise a file record
    case (5u << 16) | 6:   // create an attribute
    case (7u << 16) | 7:   // update a resident value
    case (9u << 16) | 9:   // update the mapping pairs
    case (11u << 16) | 11: // set new attribute sizes
    case (12u << 16) | 13: // add an index entry to an index root
    case (13u << 16) | 12: // delete an index entry from an index root
    case (14u << 16) | 15: // add an index entry to an index block
    case (15u << 16) | 14: // delete an index entry from an index block
        return true;
    default:
        return false;
    }
}

// The fields of a record header that cost nothing to test, at AHeader of AData.
bool LogHeaderLooksRight(const uint8_t* AData, int64_t ALength, int64_t AHeader)
{
    // These tests need no copy and no allocation, and they run at every eighth byte of the
    // journal, so nearly all positions without a record are turned away here.
    if (GetUIntFromBytes(AData, ALength, AHeader + cLogRecordType, 4) != 1)
        return false;
    if (GetUIntFromBytes(AData, ALength, AHeader + cLogReserved, 6) != 0)
        return false;
    // The redo data must start 40 bytes after the 48-byte header, at byte 88. The whole parser
    // reads it there without looking at this offset again.
    if (GetUIntFromBytes(AData, ALength, AHeader + cLogRedoOffset, 2) != 40)
        return false;
    // TLogRecord keeps 32 bits of the target's VCN and LCN, so a record whose upper halves are not
    // zero could not be stored correctly.
    return GetUIntFromBytes(AData, ALength, AHeader + cLogTargetVCN + 4, 4) == 0 &&
           GetUIntFromBytes(AData, ALength, AHeader + cLogTargetLCN + 4, 4) == 0;
}

} // namespace

// Tries to read one log record at AOffset of the window, which is byte APosition of the journal.
// False with AShort set means that the window ends too soon and the same place should be tried
// again with more bytes; false without it means that no wanted record starts here. An accepted
// record's redo bytes are copied to AStore.
bool TNTFS::ParseLogRecord(PDriveInfo ADriveInfo, const TBytes& ABytes, int64_t AOffset, int64_t APosition,
                           TLogRecord& ARecord, bool& AShort, TLogBytes& AStore)
try {
    AShort = false;
    if (ADriveInfo == nullptr || AOffset < 0 || APosition < 0)
        return false;
    const int64_t Size = static_cast<int64_t>(ABytes.size());
    if (Size < AOffset + cLogRedoData) {
        AShort = true;
        return false;
    }
    const TNTFSLogInfo& Info = ADriveInfo->NTFSInfo.LogInfo;
    const int64_t PageSize = Info.PageSize;
    const int64_t DataOffset = Info.LogPageDataOffset;
    if (PageSize <= 0)
        return false;
    // The first byte of the next page. For position 8180 and pages of 4096 bytes it is 8192, so 12
    // bytes of the record lie before it. With a data offset of 64 the rest goes on at 8256, and
    // Join skips the page header between them.
    const int64_t Boundary = PageSize * (APosition / PageSize + 1);
    // Joins ALength bytes at the offset across the next page's header into the scratch copy.
    const auto Join = [&](int64_t ALength) {
        const int64_t Cut = Boundary - APosition;
        if (static_cast<int64_t>(FLogJoin.size()) < ALength && !SetBytesLength(FLogJoin, ALength))
            return false;
        std::memcpy(FLogJoin.data(), ABytes.data() + AOffset, static_cast<size_t>(Cut));
        std::memcpy(FLogJoin.data() + Cut, ABytes.data() + AOffset + Cut + DataOffset,
                    static_cast<size_t>(ALength - Cut));
        return true;
    };
    const uint8_t* Header = ABytes.data() + AOffset;
    int64_t HeaderLength = Size - AOffset;
    // The header itself may cross the page end, so its 88 bytes are joined before any field is
    // read.
    if (APosition < Boundary && Boundary < APosition + cLogRedoData) {
        if (Size < AOffset + DataOffset + cLogRedoData) {
            AShort = true;
            return false;
        }
        if (!Join(cLogRedoData))
            return false;
        Header = FLogJoin.data();
        HeaderLength = cLogRedoData;
    }
    if (!LogHeaderLooksRight(Header, HeaderLength, 0))
        return false;
    const int64_t LSN = GetIntFromBytes(Header, HeaderLength, cLogThisLSN, 8);
    // The two links are equal in the records wanted here, which makes this one more cheap test
    // against stray bytes.
    if (LSN <= 0 || GetUIntFromBytes(Header, HeaderLength, cLogPreviousLSN, 8) !=
                        GetUIntFromBytes(Header, HeaderLength, cLogUndoNextLSN, 8))
        return false;
    const int64_t S =
        static_cast<int64_t>(GetUIntFromBytes(Header, HeaderLength, cLogClientDataLength, 4)) + cLogHeaderBytes;
    // The largest redo expected is the image of a whole record: 1024 + 88 = 1112 bytes for the
    // usual size. A larger length is taken as no record.
    if (S > int64_t(ADriveInfo->NTFSInfo.MFTRecordSize) + cLogRedoData)
        return false;
    if (Size < AOffset + S) {
        AShort = true;
        return false;
    }
    const uint16_t RedoLength = static_cast<uint16_t>(GetUIntFromBytes(Header, HeaderLength, cLogRedoLength, 2));
    const uint16_t Redo = static_cast<uint16_t>(GetUIntFromBytes(Header, HeaderLength, cLogRedoOperation, 2));
    const uint16_t Undo = static_cast<uint16_t>(GetUIntFromBytes(Header, HeaderLength, cLogUndoOperation, 2));
    // The stated redo bytes must lie within the record, or the copy into the store would take what
    // follows it.
    if (S < cLogRedoData + RedoLength || GetUIntFromBytes(Header, HeaderLength, cLogTargetLCN, 4) == 0 ||
        !IsAcceptedLogOperation(Redo, Undo))
        return false;
    const uint8_t* Record = ABytes.data() + AOffset;
    if (APosition < Boundary && Boundary < APosition + S) {
        if (Size < AOffset + S + DataOffset) {
            AShort = true;
            return false;
        }
        // This join may enlarge FLogJoin and move it, so Header must not be used after this point;
        // the fields needed from it have been copied already.
        if (!Join(S))
            return false;
        Record = FLogJoin.data();
    }
    TLogRecord Result;
    Result.FilePos = APosition;
    Result.RecordSize = static_cast<int32_t>(S);
    Result.LSNNumber = LSN;
    Result.RedoOP = Redo;
    Result.UndoOP = Undo;
    Result.RecordOffset = static_cast<uint16_t>(GetUIntFromBytes(Record, S, cLogRecordOffset, 2));
    Result.AttrOffset = static_cast<uint16_t>(GetUIntFromBytes(Record, S, cLogAttributeOffset, 2));
    Result.MFTClusterIndex = static_cast<uint16_t>(GetUIntFromBytes(Record, S, cLogClusterIndex, 2));
    Result.TargetVCN = static_cast<uint32_t>(GetUIntFromBytes(Record, S, cLogTargetVCN, 4));
    Result.TargetLCN = static_cast<uint32_t>(GetUIntFromBytes(Record, S, cLogTargetLCN, 4));
    Result.RedoLength = RedoLength;
    // The bytes kept: the redo data, and the index key's name when the record holds one.
    int64_t Kept = RedoLength;
    const int64_t NameLength = static_cast<int64_t>(GetUIntFromBytes(Record, S, cLogKeyNameLength, 1));
    // Whether the record carries a file name is judged by its size alone: a name of 8 characters
    // needs 170 + 16 = 186 bytes.
    if (S > cLogKeyName && NameLength > 0 && S >= 2 * NameLength + cLogKeyName) {
        Result.HasFileInfo = true;
        // Keeps as much as the name needs, even past the redo length: for 8 characters 170 + 16 -
        // 88 = 98 bytes.
        Kept = std::max(Kept, cLogKeyName + 2 * NameLength - cLogRedoData);
    }
    Result.StoredLength = static_cast<uint32_t>(Kept);
    Result.RedoStart = AStore.Append(Record + cLogRedoData, Kept);
    if (Result.RedoStart < 0)
        return false;
    ARecord = Result;
    return true;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Reads the stored redo bytes as the key of a folder index entry, which names the file, its
// record, its parent, its size and its times. False when ParseLogRecord saw no name in the record
// or the bytes cannot be found in the store. The name stays empty if it does not fit into them.
bool TNTFS::GetLogFileInfo(const TLogBytes& AStore, const TLogRecord& ARecord, TLogFileInfo& AInfo)
try {
    AInfo = TLogFileInfo();
    if (!ARecord.HasFileInfo)
        return false;
    const int64_t Length = ARecord.StoredLength;
    const uint8_t* Key = AStore.At(ARecord.RedoStart, Length);
    if (Key == nullptr)
        return false;
    // Offsets of the record, less the redo data's start.
    const auto Field = [&](int64_t AOffset, int64_t ACount) {
        return GetUIntFromBytes(Key, Length, AOffset - cLogRedoData, ACount);
    };
    AInfo.FirstCluster = static_cast<int64_t>(Field(cLogKeyRecord, 6));
    AInfo.Sequence = static_cast<uint16_t>(Field(cLogKeySequence, 2));
    AInfo.ParentCluster = static_cast<int64_t>(Field(cLogKeyParent, 6));
    // The highest byte of the flags, where 0x10 marks a folder.
    AInfo.blnFolder = Field(cLogKeyFolderByte, 1) == 0x10;
    AInfo.Size = static_cast<int64_t>(Field(cLogKeyReal, 8));
    // The allocated size stands in when the real one is 0, so the size can be a whole number of
    // clusters; UpdateLogFileSize corrects such sizes later.
    if (AInfo.Size == 0)
        AInfo.Size = static_cast<int64_t>(Field(cLogKeyAllocated, 8));
    const uint32_t Flags = static_cast<uint32_t>(Field(cLogKeyFlags, 4));
    AInfo.Atributes.blnReadOnly = IsBitSet(Flags, 0);
    AInfo.Atributes.blnHidden = IsBitSet(Flags, 1);
    AInfo.Atributes.blnSystem = IsBitSet(Flags, 2);
    AInfo.Atributes.blnArchive = IsBitSet(Flags, 5);
    AInfo.Atributes.blnCompressed = IsBitSet(Flags, 11);
    AInfo.Atributes.blnEncrypted = IsBitSet(Flags, 14);
    const auto Time = [&](int64_t AOffset) {
        return FileTimeToDateTime(static_cast<uint32_t>(Field(AOffset, 4)),
                                  static_cast<uint32_t>(Field(AOffset + 4, 4)));
    };
    AInfo.TimeStamp.dtCreated = Time(cLogKeyCreated);
    AInfo.TimeStamp.dtModified = Time(cLogKeyModified);
    AInfo.TimeStamp.dtAccessed = Time(cLogKeyAccessed);
    const int64_t Characters = static_cast<int64_t>(Field(cLogKeyNameLength, 1));
    const int64_t NameStart = cLogKeyName - cLogRedoData;
    if (NameStart + 2 * Characters <= Length)
        AInfo.Name = DecodeText(teUTF16LE, Key + NameStart, static_cast<size_t>(2 * Characters));
    return true;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Walks the journal in windows of 32 pages and splits what it finds: redo data that begins with
// "FILE" is the image of a whole record and goes to AFiles, everything else goes to ARecords as a
// change. Both lists come out in order of their position, which ReplayLogFiles needs for its
// binary search.
void TNTFS::ReadLogRecords(PDriveInfo ADriveInfo, TLogRecords& ARecords, TLogFiles& AFiles, TLogBytes& AStore)
try {
    ARecords.clear();
    AFiles.clear();
    AStore.Clear();
    if (ADriveInfo == nullptr)
        return;
    const int64_t PageSize = ADriveInfo->NTFSInfo.LogInfo.PageSize;
    if (PageSize <= 0)
        return;
    // The largest record the tests allow, joined across one page header.
    SetBytesLength(FLogJoin, int64_t(ADriveInfo->NTFSInfo.MFTRecordSize) + cLogRedoData + PageSize);
    TBytes Window;
    // Pages 0 and 1 are the restart pages and hold no records.
    int64_t Page = 2;
    int64_t P = 0;
    for (int32_t Windows = 0; Windows < cLogMaxWindows; ++Windows) {
        bool Short = false;
        ReadLogPages(ADriveInfo, Page, Window, Short, cLogWindowPages);
        const int64_t Length = static_cast<int64_t>(Window.size());
        for (int32_t Attempt = 0; Attempt < cLogMaxAttempts && P < Length - 1; ++Attempt) {
            TLogRecord Record;
            bool RecordShort = false;
            if (!ParseLogRecord(ADriveInfo, Window, P, Page * PageSize + P, Record, RecordShort, AStore)) {
                // The record may go on past the window. P stays on it, and the next window starts
                // with the page that holds it.
                if (RecordShort)
                    break;
                // Records begin at multiples of 8 bytes, so the search for the next one moves in
                // that step.
                P += 8;
                continue;
            }
            const uint8_t* Redo = AStore.At(Record.RedoStart, Record.RedoLength);
            if (Record.RedoLength >= 4 && Redo != nullptr && std::memcmp(Redo, "FILE", 4) == 0) {
                TLogFile Image;
                Image.LogRecord = Record;
                Image.Image.assign(Redo, Redo + Record.RedoLength);
                AFiles.push_back(std::move(Image));
            } else {
                ARecords.push_back(Record);
            }
            P += std::max<int64_t>(Record.RecordSize, 8);
        }
        // The next window begins at the page that P has reached. With P at 122900 and 4096-byte
        // pages that is 30 pages on, with P then 20, rounded down to 16. If P is still in the
        // first page, reading again would give the same bytes, so the walk ends.
        const int64_t K = P / PageSize;
        if (K <= 0)
            break;
        Page += K;
        P = (P % PageSize) / 8 * 8;
        Pump();
        if (!ContinueAnalyse)
            return;
        if (Short)
            break;
    }
    // The nearest other image of each image's target: the next one after it, else the first.
    struct TKeyHash
    {
        size_t operator()(uint64_t AKey) const { return std::hash<uint64_t>()(AKey); }
    };
    std::unordered_map<uint64_t, std::vector<int64_t>, TKeyHash> Targets;
    for (const TLogFile& File : AFiles)
        Targets[(uint64_t(File.LogRecord.TargetVCN) << 32) | File.LogRecord.TargetLCN].push_back(
            File.LogRecord.FilePos);
    for (auto& [Key, Positions] : Targets)
        std::sort(Positions.begin(), Positions.end());
    for (TLogFile& File : AFiles) {
        const std::vector<int64_t>& Positions =
            Targets[(uint64_t(File.LogRecord.TargetVCN) << 32) | File.LogRecord.TargetLCN];
        // Despite its name this is the position of the nearest other image of the same target.
        // With images at 100, 500 and 900, the one at 100 gets 500, and the one at 900 gets 100,
        // because the journal is a ring. A lone image keeps 0.
        File.MaxFilePos = 0;
        if (Positions.size() < 2)
            continue;
        const auto After = std::upper_bound(Positions.begin(), Positions.end(), File.LogRecord.FilePos);
        if (After != Positions.end())
            File.MaxFilePos = *After;
        else if (Positions.front() < File.LogRecord.FilePos)
            File.MaxFilePos = Positions.front();
    }
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// Files found in $LogFile
// ---------------------------------------------------------------------------------------------

void TNTFS::ReplayLogFiles(const TLogRecords& ARecords, TLogFiles& AFiles, const TLogBytes& AStore,
                           int64_t AClusterBytes)
try {
    const auto ByPosition = [](const TLogRecord& ARecord, int64_t APosition) { return ARecord.FilePos < APosition; };
    for (TLogFile& File : AFiles) {
        const TLogRecord& Own = File.LogRecord;
        // The number of the newest change in the image. Changes that are not newer are in the
        // image already or belong to an earlier time, and applying them would turn it back.
        int64_t V = Own.LSNNumber;
        const auto Apply = [&](const TLogRecord& ARecord) {
            if (ARecord.TargetVCN == Own.TargetVCN && ARecord.TargetLCN == Own.TargetLCN && ARecord.LSNNumber > V) {
                ApplyLogRecord(ARecord, AStore, File.Image, AClusterBytes);
                V = ARecord.LSNNumber;
            }
        };
        // The records after the image, up to the next image of its target.
        auto It = std::lower_bound(ARecords.begin(), ARecords.end(), Own.FilePos + 1, ByPosition);
        // Stops at the next image of the same target, which starts afresh from there, or at the
        // first record for another place within the cluster.
        for (; It != ARecords.end(); ++It) {
            if ((File.MaxFilePos > Own.FilePos && It->FilePos >= File.MaxFilePos) ||
                It->MFTClusterIndex != Own.MFTClusterIndex)
                break;
            Apply(*It);
        }
        // The journal wrapped: the records before the earlier image of the target.
        if (File.MaxFilePos > 0 && File.MaxFilePos < Own.FilePos) {
            // The changes that follow the last image in time may lie at the start of the journal.
            // V goes on from the first loop, so older ones among them are passed over.
            for (const TLogRecord& Record : ARecords) {
                if (Record.FilePos >= File.MaxFilePos || Record.MFTClusterIndex != Own.MFTClusterIndex)
                    break;
                Apply(Record);
            }
        }
        Pump();
        if (!ContinueAnalyse)
            return;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Brings one change into a record image. Operation 11 carries sizes that have to be spread over
// the attribute's fields; the others carry bytes that go in as they are. A record without redo
// bytes changes nothing.
void TNTFS::ApplyLogRecord(const TLogRecord& ARecord, const TLogBytes& AStore, TBytes& AImage, int64_t AClusterBytes)
try {
    if (ARecord.RedoLength == 0)
        return;
    const uint8_t* Redo = AStore.At(ARecord.RedoStart, ARecord.RedoLength);
    if (Redo == nullptr)
        return;
    if (ARecord.RedoOP == 11)
        ApplyNewAttributeSizes(ARecord, Redo, AImage, AClusterBytes);
    else
        ApplyRedoData(ARecord, Redo, AImage);
} catch (...) {
    NoteAnalyseFailure();
}

void TNTFS::ApplyNewAttributeSizes(const TLogRecord& ARecord, const uint8_t* ARedo, TBytes& AImage,
                                   int64_t AClusterBytes)
{
    const int64_t Attribute = ARecord.RecordOffset;
    // The record offset has to lead to a $DATA attribute with its full header inside the image,
    // since the values are written there without further checks.
    if (ARecord.RedoLength != cLogSizesBytes || static_cast<int64_t>(AImage.size()) < Attribute + 64 ||
        U(AImage, Attribute + cAttributeType, 4) != cDataAttribute || AClusterBytes <= 0)
        return;
    // The redo holds the allocated, the real and the initialized size, in this order.
    const int64_t Allocated = GetIntFromBytes(ARedo, cLogSizesBytes, 0, 8);
    const int64_t Real = GetIntFromBytes(ARedo, cLogSizesBytes, 8, 8);
    const int64_t Initialized = GetIntFromBytes(ARedo, cLogSizesBytes, 16, 8);
    const auto Put = [&](int64_t AOffset, int64_t AValue) {
        // Writes the value byte by byte, lowest first, as it is stored on disk.
        for (int32_t I = 0; I < 8; ++I)
            AImage[static_cast<size_t>(Attribute + AOffset + I)] = static_cast<uint8_t>(uint64_t(AValue) >> (8 * I));
    };
    // The last VCN follows from the allocated size: 40960 bytes in clusters of 4096 are 10
    // clusters, so the last one is number 9. GetDataRunClusters takes the number of clusters from
    // it.
    Put(cAttributeLastVCN, Allocated / AClusterBytes - 1);
    Put(cAttributeAllocatedSize, Allocated);
    Put(cAttributeRealSize, Real);
    Put(cAttributeInitializedSize, Initialized);
}

// The target is the sum of the attribute's place in the record and the place within the attribute:
// 56 and 24 lead to byte 80.
void TNTFS::ApplyRedoData(const TLogRecord& ARecord, const uint8_t* ARedo, TBytes& AImage)
{
    // The redo bytes replace the image's bytes at X; the image grows when they reach past its end.
    const size_t X = size_t(ARecord.RecordOffset) + ARecord.AttrOffset;
    const size_t End = X + ARecord.RedoLength;
    if (AImage.size() < End)
        AImage.resize(End, 0);
    std::memcpy(AImage.data() + X, ARedo, ARecord.RedoLength);
}

namespace {

// The key need not be unique. LogNameCandidates compares the real names and parents, so two names
// with the same key cost a comparison and nothing else.
uint64_t LogNameKey(int64_t AParent, const std::string& AName)
{
    return std::hash<std::string>()(AName) * 1000003u ^ std::hash<int64_t>()(AParent);
}

} // namespace

// Indexes the names listed for one drive, so that each log entry is compared with a few files
// instead of all of them. It does nothing if the index belongs to this drive already; setting
// FLogNamesDrive to -1 beforehand forces a new one.
void TNTFS::IndexLogNames(int32_t ADriveNumber)
{
    if (FLogNamesDrive == ADriveNumber)
        return;
    FLogNames.clear();
    FLogNamesDrive = ADriveNumber;
    const PDriveInfo Drive = DriveOf(ADriveNumber);
    if (Drive == nullptr || Files == nullptr)
        return;
    for (const auto& [Parent, Group] : Drive->ParentClusters) {
        for (const int64_t Index : Group)
            AddLogName(static_cast<int32_t>(Index));
    }
}

// Also called for every file the log pass adds, so that the same file found again in a later
// record is recognised without building the index anew.
void TNTFS::AddLogName(int32_t AIndex)
{
    if (Files == nullptr || AIndex < 0 || static_cast<size_t>(AIndex) >= Files->List.size())
        return;
    const TFile& File = Files->List[static_cast<size_t>(AIndex)];
    FLogNames.emplace(LogNameKey(File.ParentCluster, File.FileInfo.strName), AIndex);
}

std::vector<int32_t> TNTFS::LogNameCandidates(const TFile& AFile) const
{
    std::vector<int32_t> Result;
    if (Files == nullptr)
        return Result;
    const auto Range = FLogNames.equal_range(LogNameKey(AFile.ParentCluster, AFile.FileInfo.strName));
    for (auto It = Range.first; It != Range.second; ++It) {
        const size_t Index = static_cast<size_t>(It->second);
        if (Index >= Files->List.size())
            continue;
        const TFile& Listed = Files->List[Index];
        if (Listed.ParentCluster == AFile.ParentCluster &&
            Listed.FileInfo.aDriveNumber == AFile.FileInfo.aDriveNumber &&
            Listed.FileInfo.strName == AFile.FileInfo.strName)
            Result.push_back(It->second);
    }
    // The hash table gives its matches in no fixed order. Sorting makes the file that was listed
    // first the first to be compared or corrected.
    std::sort(Result.begin(), Result.end());
    return Result;
}

// Adds the files whose whole record was found in the journal, after ReplayLogFiles has brought
// those images up to date. They count as deleted, and the image is kept with the drive, because
// the run list in it leads to the data.
void TNTFS::AddLogMFTFiles(int32_t ADriveNumber, TLogFiles& AFiles)
try {
    const PDriveInfo Drive = DriveOf(ADriveNumber);
    if (Drive == nullptr || Files == nullptr)
        return;
    FLogNamesDrive = -1;
    IndexLogNames(ADriveNumber);
    for (TLogFile& Image : AFiles) {
        TFileArray Entries;
        bool HaveMainRecord = false;
        std::string VolumeName;
        // The number is passed as unknown, since the journal names a cluster and not a record. The
        // flag lets a stop end the parsing.
        AnalyseMFTRecord(Drive, Image.Image, 0, true, Entries, HaveMainRecord, VolumeName, -1, -1, 0, false);
        if (!ContinueAnalyse)
            return;
        if (!HaveMainRecord && !Entries.empty()) {
            {
                TEngineWriteLock Lock;
                Drive->NTFSInfo.LogMFTs.push_back(Image.Image);
            }
            TFile Entry = std::move(Entries.front());
            Entry.FileInfo.aDriveNumber = ADriveNumber;
            Entry.FileInfo.blnDeleted = true;
            CorrectRootParent(Entry);
            if (!IsLogFileAdded(Entry)) {
                // Counts from 1, so it equals the size of the list right after the image was
                // added. ReadMFTRecord subtracts 1 again, and 0 means that a file has no image.
                Entry.FileInfo.JournalPosition = static_cast<int64_t>(Drive->NTFSInfo.LogMFTs.size());
                AddLogName(Files->Add(Entry.FileInfo, Entry.ParentCluster, true));
            }
        }
        Pump();
        if (!ContinueAnalyse)
            return;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Decides whether a file from the log is listed already: same folder, name, drive and kind, and
// nearly the same size. With clusters of 4096 bytes, 12288 and 10000 differ by 2288 and count as
// one file, since one of them may be the allocated size. A size of 0 says nothing and matches any.
bool TNTFS::IsLogFileAdded(const TFile& AFile)
try {
    const PDriveInfo Drive = DriveOf(AFile.FileInfo.aDriveNumber);
    if (Drive == nullptr || Files == nullptr)
        return false;
    IndexLogNames(AFile.FileInfo.aDriveNumber);
    const int64_t ClusterBytes = int64_t(BytesPerSectorOf(Drive)) * GetSectorsPerCluster(Drive);
    for (const int32_t Index : LogNameCandidates(AFile)) {
        const TFileInfo& Listed = Files->List[static_cast<size_t>(Index)].FileInfo;
        if (Listed.blnFolder != AFile.FileInfo.blnFolder)
            continue;
        if (AFile.FileInfo.aSize == 0 || std::abs(Listed.aSize - AFile.FileInfo.aSize) < ClusterBytes)
            return true;
    }
    return false;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Adds the files that folder index entries in the journal name. Such an entry has a name, times
// and a size but no run list, so the data can be reached if the file's record still belongs to it;
// IsRecordOfEntry decides that.
void TNTFS::AddLogIndexFiles(int32_t ADriveNumber, const TLogRecords& ARecords, const TLogBytes& AStore)
try {
    const PDriveInfo Drive = DriveOf(ADriveNumber);
    if (Drive == nullptr || Files == nullptr)
        return;
    FLogNamesDrive = -1;
    IndexLogNames(ADriveNumber);
    // Room for a name per record: the index is not rebuilt while the log's names go in.
    FLogNames.reserve(FLogNames.size() + ARecords.size());
    for (const TLogRecord& Record : ARecords) {
        TLogFileInfo Info;
        if (GetLogFileInfo(AStore, Record, Info) && !Info.Name.empty()) {
            TFile File;
            ClearFileInfo(File.FileInfo, -1);
            File.ParentCluster = Info.ParentCluster;
            File.FileInfo.blnFolder = Info.blnFolder;
            File.FileInfo.FirstCluster = Info.FirstCluster;
            File.FileInfo.Atributes = Info.Atributes;
            File.FileInfo.TimeStamp = Info.TimeStamp;
            File.FileInfo.aSize = Info.Size;
            File.FileInfo.DefaultSize = Info.Size;
            File.FileInfo.strName = Info.Name;
            File.FileInfo.aDriveNumber = ADriveNumber;
            File.FileInfo.blnDeleted = true;
            CorrectRootParent(File);
            // Besides finding the file in the list, this may correct the size of the one that is
            // there.
            if (!IsLogRecordFileAdded(File)) {
                // The record may hold another file by now: its data are not this file's.
                if (!IsRecordOfEntry(Drive, Info))
                    File.FileInfo.JournalPosition = -1;
                AddLogName(Files->Add(File.FileInfo, File.ParentCluster, true));
            }
        }
        Pump();
        if (!ContinueAnalyse)
            return;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Less strict than IsLogFileAdded: the size is not compared, since an index entry may hold an
// older one. Every match of the same kind is offered the new size until one takes it.
bool TNTFS::IsLogRecordFileAdded(const TFile& AFile)
try {
    if (Files == nullptr)
        return false;
    IndexLogNames(AFile.FileInfo.aDriveNumber);
    bool Result = false;
    for (const int32_t Index : LogNameCandidates(AFile)) {
        if (Files->List[static_cast<size_t>(Index)].FileInfo.blnFolder != AFile.FileInfo.blnFolder)
            continue;
        Result = true;
        if (UpdateLogFileSize(AFile, Index))
            break;
    }
    return Result;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

bool TNTFS::UpdateLogFileSize(const TFile& ANew, int64_t AListed)
try {
    if (Files == nullptr || AListed < 0 || static_cast<size_t>(AListed) >= Files->List.size())
        return false;
    TFileInfo& Listed = Files->List[static_cast<size_t>(AListed)].FileInfo;
    // Files that still exist have their size from the record itself, which is better than what the
    // log says.
    if (!Listed.blnDeleted || ANew.FileInfo.aSize <= 0)
        return false;
    // A size that is known is replaced when it looks like an allocated one: it came from a record
    // image, is a whole number of clusters and exceeds the new size by one cluster at most. 12288
    // gives way to 10000 with clusters of 4096, but 12000 does not.
    if (Listed.aSize > 0) {
        const PDriveInfo Drive = DriveOf(Listed.aDriveNumber);
        if (Listed.JournalPosition <= 0 || Drive == nullptr)
            return false;
        const int64_t ClusterBytes = int64_t(BytesPerSectorOf(Drive)) * Drive->NTFSInfo.SectorsPerCluster;
        if (ClusterBytes <= 0 || Listed.aSize % ClusterBytes != 0)
            return false;
        const int64_t Difference = Listed.aSize - ANew.FileInfo.aSize;
        if (Difference < 0 || Difference > ClusterBytes)
            return false;
    }
    TEngineWriteLock Lock;
    Listed.aSize = ANew.FileInfo.aSize;
    Listed.DefaultSize = ANew.FileInfo.aSize;
    return true;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Tells whether the MFT record that a log entry names still describes the same file. If not,
// reading it would give the data of another file.
bool TNTFS::IsRecordOfEntry(PDriveInfo ADriveInfo, const TLogFileInfo& AEntry)
try {
    // A number past the MFT's data names no record at all.
    if (ADriveInfo == nullptr || AEntry.FirstCluster < 0 ||
        AEntry.FirstCluster >= static_cast<int64_t>(ADriveInfo->NTFSInfo.MFTStructure.size()))
        return false;
    TBytes Record;
    if (!ReadMFTRecordByNumber(ADriveInfo, AEntry.FirstCluster, Record))
        return false;
    ApplyFixups(Record, 0);
    if (!IsMFT(Record, 0))
        return false;
    // Number and sequence together identify a file, as the sequence changes when a record is freed
    // and used again.
    if (AEntry.Sequence != 0 && U(Record, cRecordSequence, 2) == AEntry.Sequence)
        return true;
    // A record in use with another sequence belongs to a newer file. A free one may still be the
    // old file, since freeing alone raises the sequence, so its name is compared next.
    if ((U(Record, cRecordFlags, 1) & cRecordInUse) != 0)
        return false;
    // A free record that still holds the entry's name in the entry's folder.
    TFileArray Entries;
    bool HaveMainRecord = false;
    std::string VolumeName;
    // The parser is told not to watch for a stop here, because an early end would look like "no
    // such name" and change the answer.
    AnalyseMFTRecord(ADriveInfo, Record, 0, false, Entries, HaveMainRecord, VolumeName, AEntry.FirstCluster, -1, 0,
                     false);
    for (const TFile& Entry : Entries) {
        if (Entry.ParentCluster == AEntry.ParentCluster && Entry.FileInfo.strName == AEntry.Name)
            return true;
    }
    return false;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// ---------------------------------------------------------------------------------------------
// The partition search
// ---------------------------------------------------------------------------------------------

void TNTFS::PartRecDoBeforeAnalyse()
try {
    // The numbering by neighbours must not carry on from an earlier search, so the last sector,
    // the run of metadata records and the index of anchors all start again.
    LastSector = 0;
    FLastSystemSector = 0;
    FAnchorDrive = nullptr;
    if (Drives == nullptr)
        return;
    // A record begins a 512-byte piece; a larger sector holds several, each tested here.
    std::bitset<256>& First = Drives->PartRecHooks[atNTFS].SectorFirstBytes;
    const int32_t Main = Drives->PartRecInfo.MainDrive;
    // With sectors of up to 512 bytes, a record signature can only stand at the sector's start, so
    // 'F' and 'B' are enough as a filter. In a larger sector a record may begin further in, after
    // any first byte, so every sector has to be passed on.
    if (!Drives->IsWrongNumber(Main) && Drives->GetBytesPerSector(Main) <= cPartRecPiece)
        First.reset().set('F').set('B');
    else
        First.set();
} catch (...) {
    NoteAnalyseFailure();
}

void TNTFS::PartRecAnalyseSector(const TBytes& buf, int64_t iStart, int32_t aDriveNumber, int64_t SectorNumber,
                                 bool CanCheckNewDrive)
try {
    const PDriveInfo Drive = DriveOf(aDriveNumber);
    if (Drive == nullptr || iStart < 0)
        return;
    // A sector of 4096 bytes has 8 pieces, and a record in the third gets the offset 1024. That
    // offset is kept, because the sector number alone would not lead back to the record.
    const int64_t Pieces = std::max<int64_t>(1, BytesPerSectorOf(Drive) / cPartRecPiece);
    for (int64_t B = 0; B < Pieces; ++B) {
        const int64_t Start = iStart + B * cPartRecPiece;
        if (Start + 4 > static_cast<int64_t>(buf.size()))
            break;
        if (!IsMFT(buf, Start))
            continue;
        AnalyseRecord(buf, Start, aDriveNumber, -1, SectorNumber, static_cast<int32_t>(B * cPartRecPiece),
                      CanCheckNewDrive);
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Analyses a volume that the search has just recognised. The boot sector gives the map and, if
// needed, a shorter size, before the records and the log are read. The progress is left alone, as
// it belongs to the search.
void TNTFS::PartRecDriveAdded(int32_t ADriveNumber)
try {
    const PDriveInfo Drive = DriveOf(ADriveNumber);
    if (Drive == nullptr)
        return;
    GetDriveInfo(Drive, true, false);
    PartRecEndAtBootSector(Drive);
    AnalyseMFTRecords(ADriveNumber, false);
    if (ContinueAnalyse)
        AnalyseLogFile(ADriveNumber);
} catch (...) {
    NoteAnalyseFailure();
}

void TNTFS::PartRecEndAtBootSector(PDriveInfo ADrive)
try {
    if (ADrive == nullptr || General == nullptr || Drives == nullptr || ADrive->FileSystem != fsNTFS)
        return;
    // A volume of a partition table keeps the size the table gives it.
    const int32_t Main = Drives->PartRecInfo.MainDrive;
    if (Drives->IsWrongNumber(Main) || Drives->List[static_cast<size_t>(Main)].FirstSector != ADrive->FirstSector)
        return;
    TBytes Sector;
    if (!SetBytesLength(Sector, BytesPerSectorOf(ADrive)) ||
        General->ReadSectors(ADrive, ADrive->FirstSector, 1, Sector.data(), true) <= 0 || !IsPartition(Sector, 0))
        return;
    // Only ever shorter: a boot sector never makes a drive reach past what holds it.
    const int64_t Total = GetIntFromBytes(Sector, cBootTotalSectors, 8);
    if (Total <= 0 || Total >= ADrive->SectorsCount)
        return;
    TEngineWriteLock Lock;
    ADrive->SectorsCount = Total;
    ADrive->DefaultSectorsCount = Total;
} catch (...) {
    NoteAnalyseFailure();
}

void TNTFS::PartRecChangeVolumeName(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr || !ADriveInfo->VolumeName.empty())
        return;
    const TNTFSInfo& Info = ADriveInfo->NTFSInfo;
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    const int64_t RecordSize = Info.MFTRecordSize;
    if (BytesPerSector <= 0 || RecordSize <= 0 || RecordSize > cMaxRecordSize)
        return;
    const int64_t Sectors = RecordSize / BytesPerSector;
    if (Sectors <= 0 || !SetBytesLength(FVolumeRecord, Sectors * BytesPerSector))
        return;
    // Record 3 where a contiguous MFT keeps it.
    const int64_t C = Info.MFTFirstSector + 3 * RecordSize / BytesPerSector;
    std::fill(FVolumeRecord.begin(), FVolumeRecord.end(), uint8_t(0));
    if (General->ReadSectors(ADriveInfo, ADriveInfo->FirstSector + C, Sectors, FVolumeRecord.data(), true) <= 0)
        return;
    TFileArray Entries;
    bool HaveMainRecord = false;
    std::string VolumeName;
    AnalyseMFTRecord(ADriveInfo, FVolumeRecord, 0, false, Entries, HaveMainRecord, VolumeName, -1, C, 0, false);
    // The name is taken if the record really is "$Volume". On a damaged volume the computed place
    // may hold anything.
    for (const TFile& Entry : Entries) {
        if (Entry.FileInfo.strName == "$Volume") {
            TEngineWriteLock Lock;
            ADriveInfo->VolumeName = VolumeName;
            break;
        }
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Runs when the search has read the whole disk. The waiting files get their numbers first, while
// the sectors of the anchors still fit the drives; after that PartRecPlaceVolume may move a
// drive's first sector.
void TNTFS::PartRecDoAfterAnalyse(int32_t AParentDrive)
try {
    AnalyseUnknownFirstClusterFiles(AParentDrive);
    if (Drives == nullptr || Drives->IsWrongNumber(AParentDrive))
        return;
    for (const int32_t Sub : std::vector<int32_t>(Drives->List[static_cast<size_t>(AParentDrive)].SubDrives))
        PartRecPlaceVolume(DriveOf(Sub));
} catch (...) {
    NoteAnalyseFailure();
}

// Reads the record at ASector of the drive and returns the cluster where its unnamed $DATA starts,
// or -1 if there is no valid record or no such data. It overwrites FVolumeRecord, which is a
// shared scratch buffer.
int64_t TNTFS::PartRecFirstDataCluster(PDriveInfo ADrive, int64_t ASector, int64_t ARecordSectors)
{
    const int64_t RecordSize = ADrive->NTFSInfo.MFTRecordSize;
    if (!SetBytesLength(FVolumeRecord, ARecordSectors * BytesPerSectorOf(ADrive)))
        return -1;
    std::fill(FVolumeRecord.begin(), FVolumeRecord.end(), uint8_t(0));
    if (General->ReadSectors(ADrive, ADrive->FirstSector + ASector, ARecordSectors, FVolumeRecord.data(), true) <= 0 ||
        !IsMFT(FVolumeRecord, 0))
        return -1;
    ApplyFixups(FVolumeRecord, 0);
    int64_t Result = -1;
    WalkAttributes(FVolumeRecord, 0, RecordSize, [&](int64_t AAttribute, uint32_t AType) {
        if (AType != cDataAttribute || !IsNonResident(FVolumeRecord, AAttribute) ||
            !IsMainDataAttribute(FVolumeRecord, AAttribute))
            return true;
        TNTFSDataRuns Runs;
        GetDataRunClusters(ADrive, Runs, FVolumeRecord, AAttribute, 0);
        if (!Runs.Empty() && Runs.Runs.front().VCN == 0)
            Result = Runs.Runs.front().LCN;
        return false;
    });
    return Result;
}

// Works out where a volume without a boot sector starts and how large its clusters are. Records 0
// and 1 name the clusters of $MFT and $MFTMirr, and both places begin with a copy of record 0.
// Each cluster size gives a different start, and the right one is where the second copy turns up
// as well.
void TNTFS::PartRecPlaceVolume(PDriveInfo ADrive)
try {
    // Only a sub-drive the search opened for records of no known volume: it still starts where
    // the searched drive does, and its sectors are counted from there.
    if (ADrive == nullptr || General == nullptr || ADrive->FileSystem != fsNTFS ||
        ADrive->FirstSector != ADrive->DefaultFirstSector || ADrive->NTFSInfo.MFTFirstSector > 0)
        return;
    const std::vector<TPartRecMFT>& Anchors = ADrive->NTFSInfo.PartRecMFTStructure;
    // Needs the two records that describe the pair; the anchors are sorted by number, so they can
    // only stand at the front.
    if (Anchors.size() < 2 || Anchors[0].MFTNumber != 0 || Anchors[1].MFTNumber != 1)
        return;
    const int64_t BytesPerSector = BytesPerSectorOf(ADrive);
    const int64_t RecordSize = ADrive->NTFSInfo.MFTRecordSize;
    if (RecordSize <= 0 || RecordSize > cMaxRecordSize || RecordSize % BytesPerSector != 0)
        return;
    const int64_t RecordSectors = RecordSize / BytesPerSector;
    const int64_t Found = Anchors[0].SectorNumber;
    // The clusters of $MFT and of $MFTMirr, as records 0 and 1 name them.
    const int64_t MFT = PartRecFirstDataCluster(ADrive, Found, RecordSectors);
    const int64_t Mirror = PartRecFirstDataCluster(ADrive, Anchors[1].SectorNumber, RecordSectors);
    // Two equal clusters would place both copies at one spot, and every cluster size would seem to
    // fit.
    if (MFT < 0 || Mirror < 0 || MFT == Mirror)
        return;
    // Record 0 was met in $MFT or in the mirror, the cluster size is a power of two up to 2 MiB:
    // the other copy of record 0 must lie where the pair says, naming the same $MFT cluster.
    int64_t Start = -1;
    int64_t ClusterSectors = 0;
    int32_t Fits = 0;
    for (const bool InMirror : {false, true}) {
        const int64_t Here = InMirror ? Mirror : MFT;
        const int64_t There = InMirror ? MFT : Mirror;
        for (int64_t C = 1; C * BytesPerSector <= 2097152; C *= 2) {
            int64_t Offset = 0;
            int64_t Other = 0;
            // Take $MFT at cluster 786432, the mirror at cluster 2, and record 0 met in the mirror
            // at sector 2064. With 8 sectors per cluster the volume starts at 2064 - 16 = 2048,
            // and the other copy should be at 2048 + 6291456 = 6293504. If the record there names
            // cluster 786432 too, the guess holds.
            if (__builtin_mul_overflow(Here, C, &Offset) || Offset > Found ||
                __builtin_mul_overflow(There, C, &Other) || __builtin_add_overflow(Other, Found - Offset, &Other))
                continue;
            if (PartRecFirstDataCluster(ADrive, Other, RecordSectors) != MFT)
                continue;
            ++Fits;
            Start = Found - Offset;
            ClusterSectors = C;
        }
    }
    int64_t First = 0;
    int64_t MFTFirstSector = 0;
    // Exactly one combination has to fit. With none or several, the drive stays as the search
    // opened it.
    if (Fits != 1 || Start < 0 || ClusterSectors > INT32_MAX ||
        __builtin_add_overflow(ADrive->DefaultFirstSector, Start, &First) ||
        __builtin_mul_overflow(MFT, ClusterSectors, &MFTFirstSector) || MFTFirstSector <= 0)
        return;
    // The records keep the sectors they were found at (counted from DefaultFirstSector). A volume
    // that starts where the drive does stays there, and learns its clusters and its MFT's place.
    TEngineWriteLock Lock;
    ADrive->FirstSector = First;
    // The sectors before the volume no longer belong to the drive, so its end stays where it was.
    if (ADrive->SectorsCount > Start)
        ADrive->SectorsCount -= Start;
    ADrive->NTFSInfo.SectorsPerCluster = static_cast<int32_t>(ClusterSectors);
    ADrive->DefaultSectorsPerCluster = ClusterSectors;
    // Where record 0 names $MFT's first cluster: $Volume and the other records at their numbers.
    ADrive->NTFSInfo.MFTFirstSector = MFTFirstSector;
} catch (...) {
    NoteAnalyseFailure();
}

// Decides whether a record found by the search starts a volume whose boot sector was seen earlier.
// If its name makes it metadata record K and it lies where one of the waiting boot sectors expects
// record K, that volume gets a sub-drive and is analysed at once. True means that this very record
// was parsed again on its drive.
bool TNTFS::CheckNewDrive(const TBytes& ABuffer, int64_t AStart, int32_t ADriveNumber, int64_t AMFTNumber,
                          int64_t ASectorNumber, const std::string& AName)
try {
    (void)AMFTNumber;
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return false;
    TPartRecInfo& Info = Drives->PartRecInfo;
    const TDriveInfo& Scanned = Drives->List[static_cast<size_t>(ADriveNumber)];
    // Copied early, because Scanned refers to an element of the drive list and sub-drives may be
    // added below.
    const int64_t B = Scanned.FirstSector;
    // Every record checked moves the run of metadata records on, also while no boot sector is
    // waiting, and a run ends where the records stop: the last record before a volume is often
    // its predecessor's $MFTMirr, which must not make the volume's "$MFT" look like a run's middle.
    const int64_t Absolute = ASectorNumber + B;
    if (Absolute < FLastSystemSector || Absolute - FLastSystemSector >= cPartRecMaxDistance)
        Info.LastNTFSFileIsSystem = false;
    int64_t K = 0;
    // Called before any early return, since it also records whether this name is a metadata file
    // for the check of the next record.
    const bool First = IsFirstSystemFile(AName, K);
    if (Info.LastNTFSFileIsSystem)
        FLastSystemSector = Absolute;
    if (!First || Info.FoundDrives.empty())
        return false;
    const TFileSystem FileSystem = Scanned.FileSystem;
    int32_t Found = -1;
    for (size_t I = 0; I < Info.FoundDrives.size(); ++I) {
        TDriveInfo& F = Info.FoundDrives[I];
        const int64_t BytesPerSector = BytesPerSectorOf(&F);
        if (F.FileSystem != FileSystem || BytesPerSector <= 0)
            continue;
        // The place of record K if the $MFT starts without a gap: K = 3 with records of 1024 bytes
        // lies 6 sectors of 512 bytes past its start.
        const int64_t Expected = F.FirstSector + F.NTFSInfo.MFTFirstSector +
                                 static_cast<int64_t>(static_cast<double>(K) * F.NTFSInfo.MFTRecordSize /
                                                      static_cast<double>(BytesPerSector));
        if (ASectorNumber + B == Expected) {
            Found = static_cast<int32_t>(I);
            break;
        }
    }
    if (Found < 0)
        return false;
    const int32_t Main = Info.MainDrive;
    if (Drives->IsWrongNumber(Main))
        return false;
    const TFileSystem FoundSystem = Info.FoundDrives[static_cast<size_t>(Found)].FileSystem;
    int32_t Chosen = -1;
    // Uses a copy of the list, and prefers a sub-drive that has no files yet, so that the search
    // does not leave an empty drive beside the new one.
    for (const int32_t Sub : std::vector<int32_t>(Drives->List[static_cast<size_t>(Main)].SubDrives)) {
        if (!Drives->IsWrongNumber(Sub) && Drives->IsEmpty(Sub) &&
            Drives->List[static_cast<size_t>(Sub)].FileSystem == FoundSystem) {
            Chosen = Sub;
            break;
        }
    }
    bool Result = false;
    if (Chosen >= 0) {
        Drives->PartRecApplyFoundDriveInfoToDrive(Chosen, Found);
        // The empty drive may be the one being scanned. Its sectors count from the new start from
        // now on, so the record's own sector is computed again and the numbering begins with it.
        if (Chosen == ADriveNumber && !Drives->IsWrongNumber(Chosen)) {
            TDriveInfo& Taken = Drives->List[static_cast<size_t>(Chosen)];
            const int64_t Sector = ASectorNumber + B - Taken.FirstSector;
            // The drive's sectors are counted from the volume's start now: its numbering starts
            // again from this record.
            {
                TEngineWriteLock Lock;
                Taken.NTFSInfo.PartRecMFTStructure.clear();
                Taken.NTFSInfo.LastMFTNumber = K;
            }
            FAnchorDrive = nullptr;
            AddPartRecMFT(Taken, K, Sector);
            LastSector = Sector;
            // The number is known now. The last argument forbids another check for a new drive,
            // which would lead back here.
            AnalyseRecord(ABuffer, AStart, Chosen, K, Sector, 0, false);
            Result = true;
        }
    } else {
        Chosen = Drives->PartRecAddSubdrive(Main, fsNTFS);
        if (Chosen < 0)
            return false;
        Drives->PartRecApplyFoundDriveInfoToDrive(Chosen, Found);
    }
    if (!Drives->IsWrongNumber(Chosen)) {
        TEngineWriteLock Lock;
        Drives->List[static_cast<size_t>(Chosen)].NTFSInfo.CanBeTruncated = false;
    }
    Drives->PartRecCheckSubDrivesForEnd(ASectorNumber, true);
    PartRecDriveAdded(Chosen);
    return Result;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Gives a number to a record that the search found. A metadata file has a fixed number, and a
// folder may have learned its own from its index; both become anchors. Any other record is counted
// from the last anchor and marked as uncertain, or stays without a number if that anchor is too
// far away.
void TNTFS::SetPartRecMFTNumber(TFile& AFile, int64_t ASectorNumber)
try {
    const PDriveInfo Drive = DriveOf(AFile.FileInfo.aDriveNumber);
    if (Drive == nullptr)
        return;
    TNTFSInfo& Info = Drive->NTFSInfo;
    if (SetSystemFileMFTNumber(AFile) || AFile.FileInfo.FirstCluster >= 0) {
        Info.LastMFTNumber = AFile.FileInfo.FirstCluster;
        LastSector = ASectorNumber;
        AddPartRecMFT(*Drive, AFile.FileInfo.FirstCluster, ASectorNumber);
        return;
    }
    if (Info.LastMFTNumber < 0 || ASectorNumber - LastSector >= cPartRecMaxDistance)
        return;
    const int64_t RecordSectors = Info.MFTRecordSize / BytesPerSectorOf(Drive);
    // A record smaller than a sector cannot be counted in sectors.
    if (RecordSectors <= 0)
        return;
    // With record 40 as the last anchor at sector 8000 and 2 sectors per record, a record at
    // sector 8006 gets 40 + 3 = 43. The anchor is not moved to it, so a wrong estimate does not
    // carry over to the next one.
    AFile.FileInfo.FirstCluster = Info.LastMFTNumber + (ASectorNumber - LastSector) / RecordSectors;
    AFile.FileInfo.FirstClusterInfo = fciUnknown;
} catch (...) {
    NoteAnalyseFailure();
}

// The parent has to be record 5, as any folder may hold a file called "$MFT". It therefore has to
// run before CorrectRootParent changes the parent.
bool TNTFS::SetSystemFileMFTNumber(TFile& AFile)
{
    int64_t Number = 0;
    if (AFile.ParentCluster != cRootRecord || !GetSystemFileMFTNumber(AFile.FileInfo.strName, Number))
        return false;
    AFile.FileInfo.FirstCluster = Number;
    return true;
}

bool TNTFS::GetSystemFileMFTNumber(const std::string& AName, int64_t& ANumber)
{
    static const char* const cNames[] = {"$MFT",    "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", ".",
                                         "$Bitmap", "$Boot",    "$BadClus", "$Secure", "$Upcase",  "$Extend"};
    // The position in the table is the record number: "." is 5, the root folder, and "$Bitmap" is
    // 6.
    for (int64_t I = 0; I < static_cast<int64_t>(std::size(cNames)); ++I) {
        if (AName == cNames[I]) {
            ANumber = I;
            return true;
        }
    }
    // Windows and mkntfs name record 10 "$UpCase".
    if (AName == "$UpCase") {
        ANumber = 10;
        return true;
    }
    return false;
}

// True for a metadata name that follows a record which was none, so a volume is looked for once
// per run of such records. The flag is changed by every call, whatever the result.
bool TNTFS::IsFirstSystemFile(const std::string& AName, int64_t& ANumber)
{
    const bool System = GetSystemFileMFTNumber(AName, ANumber);
    bool& Last = Drives->PartRecInfo.LastNTFSFileIsSystem;
    const bool Result = System && !Last;
    Last = System;
    return Result;
}

void TNTFS::AddPartRecMFT(TDriveInfo& ADrive, int64_t AMFTNumber, int64_t ASector)
try {
    if (AMFTNumber < 0 || ASector < 0)
        return;
    // Kept sorted by number for the binary search here and for IndexAnchors. The first sector
    // found for a number stays, so a later copy of the record does not move the anchor.
    std::vector<TPartRecMFT>& Anchors = ADrive.NTFSInfo.PartRecMFTStructure;
    const auto Place = std::lower_bound(Anchors.begin(), Anchors.end(), AMFTNumber,
                                        [](const TPartRecMFT& A, int64_t B) { return A.MFTNumber < B; });
    if (Place != Anchors.end() && Place->MFTNumber == AMFTNumber)
        return;
    Anchors.insert(Place, TPartRecMFT{AMFTNumber, ASector});
    // The prepared index no longer matches the list and is built again at its next use.
    if (FAnchorDrive == &ADrive)
        FAnchorDrive = nullptr;
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// Files waiting for a record number
// ---------------------------------------------------------------------------------------------

void TNTFS::AddUnknownFirstClusterFile(const TFile& AFile)
try {
    const PDriveInfo Drive = DriveOf(AFile.FileInfo.aDriveNumber);
    if (Drive == nullptr)
        return;
    // The program can refuse a file here, for instance by its own filter; without a handler every
    // file is taken.
    if (OnCanFileBeAddedToUFCF && !OnCanFileBeAddedToUFCF(AFile))
        return;
    const TFileInfo& Info = AFile.FileInfo;
    TUnknownFirstClusterFile Waiting;
    Waiting.blnFolder = Info.blnFolder;
    Waiting.blnDeleted = Info.blnDeleted;
    Waiting.aDriveNumber = Info.aDriveNumber;
    Waiting.ParentCluster = AFile.ParentCluster;
    Waiting.FirstCluster = Info.FirstCluster;
    Waiting.FirstSector = Info.FirstSector;
    Waiting.OffsetInSector = Info.OffsetInSector;
    Waiting.aSize = Info.aSize;
    Waiting.DataStartingSector = Info.DataStartingSector;
    Waiting.strName = Info.strName;
    Waiting.Atributes = Info.Atributes;
    Waiting.FirstClusterInfo = Info.FirstClusterInfo;
    Waiting.TimeStamp = Info.TimeStamp;
    TEngineWriteLock Lock;
    // Counted when the list has really taken the entry, so the number shown does not run ahead of
    // it.
    if (Drive->NTFSInfo.UnknownFirstClusterFiles.push_back(Waiting) && Files != nullptr)
        ++Files->FoundCount;
} catch (...) {
    NoteAnalyseFailure();
}

void TNTFS::AnalyseUnknownFirstClusterFiles(int32_t ADriveNumber)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber) ||
        Drives->List[static_cast<size_t>(ADriveNumber)].SubDrives.empty())
        return;
    UFCFDriveNumber = ADriveNumber;
    TotalUFCF = 0;
    // The total over all NTFS sub-drives serves twice: it decides about the dialog and is the
    // scale of the progress.
    for (const int32_t Sub : Drives->List[static_cast<size_t>(ADriveNumber)].SubDrives) {
        if (!Drives->IsWrongNumber(Sub) && Drives->List[static_cast<size_t>(Sub)].FileSystem == fsNTFS)
            TotalUFCF +=
                static_cast<int64_t>(Drives->List[static_cast<size_t>(Sub)].NTFSInfo.UnknownFirstClusterFiles.size());
    }
    if (TotalUFCF == 0)
        return;
    // Short work is done at once, and so is any work while a progress window is already open. The
    // dialog's cancel action clears ContinueAnalyse, which the loop checks after each file.
    if (IsProgressShowing() || TotalUFCF < cUFCFProgressThreshold) {
        ResolveUnknownFirstClusterFiles();
        return;
    }
    ShowProgress(
        Lang::e_General[20], [this] { ResolveUnknownFirstClusterFiles(); }, [] { ContinueAnalyse = false; });
} catch (...) {
    NoteAnalyseFailure();
}

void TNTFS::ResolveUnknownFirstClusterFiles()
try {
    if (Drives == nullptr || Drives->IsWrongNumber(UFCFDriveNumber))
        return;
    const double Total = static_cast<double>(std::max<int64_t>(TotalUFCF, 1));
    int64_t Done = 0;
    // A copy, because the pump inside the loop may change the drive's own list of sub-drives.
    const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(UFCFDriveNumber)].SubDrives;
    for (const int32_t Sub : SubDrives) {
        const PDriveInfo Drive = DriveOf(Sub);
        if (Drive == nullptr || Drive->FileSystem != fsNTFS || Drive->NTFSInfo.UnknownFirstClusterFiles.empty())
            continue;
        // The list stays with the drive while its files are added; nothing else adds to it now.
        TUnknownFirstClusterFiles& Waiting = Drive->NTFSInfo.UnknownFirstClusterFiles;
        const size_t Count = Waiting.size();
        size_t I = 0;
        bool Stopped = false;
        for (; I < Count; ++I) {
            TUnknownFirstClusterFiles::TEntry& Entry = Waiting.Entry(I);
            // Now that the whole disk was read, all anchors are known, also those found after the
            // file. A file that still gets no number keeps its sector, and GetFileMFTRecord uses
            // that to reach its record.
            if (!GetUFCFMFTNumber(Entry, Entry.FirstSector))
                Entry.FirstCluster = cUFCFNotFound;
            TFile File;
            File.ParentCluster = Entry.ParentCluster;
            TFileInfo& Info = File.FileInfo;
            ClearFileInfo(Info, Sub);
            Info.blnFolder = Entry.blnFolder;
            Info.blnDeleted = Entry.blnDeleted;
            Info.FirstCluster = Entry.FirstCluster;
            Info.FirstSector = Entry.FirstSector;
            Info.OffsetInSector = Entry.OffsetInSector;
            Info.aSize = Entry.aSize;
            Info.DefaultSize = Entry.aSize;
            Info.DataStartingSector = Entry.DataStartingSector;
            Info.strName = Waiting.Name(I);
            Info.Atributes = Entry.Atributes;
            Info.FirstClusterInfo = Entry.FirstClusterInfo;
            Info.TimeStamp = Entry.TimeStamp;
            // After the numbering and not before it, since the root must be replaced by the list's
            // own number just before the file is added.
            CorrectRootParent(File);
            bool RamFull = false;
            if (Files != nullptr)
                Files->Add(File.FileInfo, File.ParentCluster, RamFull, false);
            if (RamFull)
                break;
            SetProgress(static_cast<double>(static_cast<int64_t>(I) + Done) / Total);
            Pump();
            if (!ContinueAnalyse) {
                Stopped = true;
                break;
            }
            // The pump may have removed drives.
            if (DriveOf(Sub) != Drive)
                return;
        }
        Done += static_cast<int64_t>(Count);
        {
            TEngineWriteLock Lock;
            Drive->NTFSInfo.UnknownFirstClusterFiles.clear();
        }
        SetProgress(static_cast<double>(Done) / Total);
        // Files left over after a stop are gone from the waiting list, so the drive is marked as
        // partly analysed.
        if (Stopped) {
            TEngineWriteLock Lock;
            if (!Drives->IsWrongNumber(UFCFDriveNumber))
                Drives->List[static_cast<size_t>(UFCFDriveNumber)].FullAnalysed = aiPartial;
            return;
        }
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Prepares two values for each anchor: the highest sector up to it, and the last anchor up to it
// with a positive sector. The first ascends even if the sectors do not, so it can be searched by
// halves. Sectors 100, 300, 200, 400 give 100, 300, 300, 400. Count and address of the list are
// kept to notice a change.
void TNTFS::IndexAnchors(const TDriveInfo& ADrive)
{
    const std::vector<TPartRecMFT>& Anchors = ADrive.NTFSInfo.PartRecMFTStructure;
    FAnchorMaxSector.resize(Anchors.size());
    FAnchorLastPositive.resize(Anchors.size());
    int64_t Max = INT64_MIN;
    int32_t LastPositive = -1;
    for (size_t I = 0; I < Anchors.size(); ++I) {
        Max = std::max(Max, Anchors[I].SectorNumber);
        if (Anchors[I].SectorNumber > 0)
            LastPositive = static_cast<int32_t>(I);
        FAnchorMaxSector[I] = Max;
        FAnchorLastPositive[I] = LastPositive;
    }
    FAnchorDrive = &ADrive;
    FAnchorCount = Anchors.size();
    FAnchorData = Anchors.data();
}

bool TNTFS::GetUFCFMFTNumber(TUnknownFirstClusterFiles::TEntry& AFile, int64_t ASector)
try {
    const PDriveInfo Drive = DriveOf(AFile.aDriveNumber);
    if (Drive == nullptr)
        return false;
    const std::vector<TPartRecMFT>& Anchors = Drive->NTFSInfo.PartRecMFTStructure;
    if (Anchors.empty() || Anchors.size() > size_t(INT32_MAX))
        return false;
    // The address and the size catch a list that has grown or moved without a call to
    // AddPartRecMFT.
    if (FAnchorDrive != Drive || FAnchorCount != Anchors.size() || FAnchorData != Anchors.data())
        IndexAnchors(*Drive);
    // The anchors are walked in number order up to the first whose sector lies beyond ASector:
    // the first whose running maximum does.
    const size_t Stop = static_cast<size_t>(
        std::upper_bound(FAnchorMaxSector.begin(), FAnchorMaxSector.end(), ASector) - FAnchorMaxSector.begin());
    // The file lies before every anchor, so there is nothing to count from.
    if (Stop == 0)
        return false;
    const int32_t Remembered = FAnchorLastPositive[Stop - 1];
    if (Remembered < 0)
        return false;
    const TPartRecMFT& Anchor = Anchors[static_cast<size_t>(Remembered)];
    const int64_t RecordSectors = Drive->NTFSInfo.MFTRecordSize / BytesPerSectorOf(Drive);
    if (RecordSectors <= 0)
        return false;
    // With anchor 0 at sector 100 and records of 2 sectors, a file at sector 250 gets number 75.
    // The result is an estimate and is marked as such.
    const int64_t N = Anchor.MFTNumber + (ASector - Anchor.SectorNumber) / RecordSectors;
    if (N < 0)
        return false;
    AFile.FirstCluster = N;
    AFile.FirstClusterInfo = fciUnknown;
    return true;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

void TNTFS::DriveDeleted(int32_t ADriveNumber, std::vector<int32_t>& AUpdatedNumbers)
try {
    (void)AUpdatedNumbers;
    if (Drives == nullptr || ADriveNumber < 0)
        return;
    TEngineWriteLock Lock;
    for (int32_t N = ADriveNumber; N < Drives->Count(); ++N) {
        TUnknownFirstClusterFiles& Waiting = Drives->List[static_cast<size_t>(N)].NTFSInfo.UnknownFirstClusterFiles;
        for (size_t I = 0; I < Waiting.size(); ++I)
            Waiting.Entry(I).aDriveNumber = N - 1;
    }
    // The index is tied to the address of a drive, which can belong to another drive once the list
    // has moved up.
    FAnchorDrive = nullptr;
} catch (...) {
}

// ---------------------------------------------------------------------------------------------
// File data
// ---------------------------------------------------------------------------------------------

bool TNTFS::GetFileMFTRecord(PDriveInfo ADriveInfo, const TFile& AFile, int64_t& ASector, int32_t& AOffset)
try {
    // Says where a file's record is, in one of three ways: at the sector where the partition
    // search found it, through the MFT map by its number, or as an image from the log. The result
    // also identifies the file in the data cache. A negative JournalPosition means that the file's
    // record cannot be had.
    if (ADriveInfo == nullptr)
        return false;
    const TFileInfo& Info = AFile.FileInfo;
    if (Info.FirstSector >= 0) {
        // A record the partition search found stays where it was found when the drive's first
        // sector changes later.
        int64_t Sector = 0;
        // Found sectors count from DefaultFirstSector. If a file was found at 5000 on a drive that
        // began at 0 and the volume now begins at 2048, the record is at 5000 + 0 - 2048 = 2952.
        if (__builtin_add_overflow(Info.FirstSector, ADriveInfo->DefaultFirstSector - ADriveInfo->FirstSector, &Sector))
            return false;
        ASector = Sector;
        AOffset = Info.OffsetInSector;
        return true;
    }
    // A file of the log whose record holds another file by now has no record of its own.
    if (Info.JournalPosition < 0)
        return false;
    if (Info.JournalPosition == 0)
        return GetSectorByMFTNumber(ADriveInfo, Info.FirstCluster, ASector, AOffset, Info.strName == "$MFT");
    if (Info.JournalPosition > static_cast<int64_t>(ADriveInfo->NTFSInfo.LogMFTs.size()))
        return false;
    // For an image this is its number in LogMFTs and not a sector, so it is good for comparing but
    // not for reading; ReadMFTRecord handles images before it comes to this.
    ASector = Info.JournalPosition;
    AOffset = 0;
    return true;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Delivers the record of a file, ready for its attributes to be read: records from the disk have
// their fixups applied here, unlike those from ReadMFTRecordByNumber. The buffer is cleared first,
// so a log image shorter than a record is followed by zeros.
bool TNTFS::ReadMFTRecord(PDriveInfo ADriveInfo, const TFile& AFile, TBytes& ABuffer)
try {
    if (ADriveInfo == nullptr)
        return false;
    const int64_t RecordSize = ADriveInfo->NTFSInfo.MFTRecordSize;
    if (RecordSize <= 0 || !SetBytesLength(ABuffer, RecordSize))
        return false;
    std::fill(ABuffer.begin(), ABuffer.end(), uint8_t(0));
    const TFileInfo& Info = AFile.FileInfo;
    if (Info.JournalPosition < 0)
        return false;
    if (Info.FirstSector < 0 && Info.JournalPosition > 0) {
        if (Info.JournalPosition > static_cast<int64_t>(ADriveInfo->NTFSInfo.LogMFTs.size()))
            return false;
        const TBytes& Image = ADriveInfo->NTFSInfo.LogMFTs[static_cast<size_t>(Info.JournalPosition - 1)];
        std::copy_n(Image.begin(), std::min(Image.size(), ABuffer.size()), ABuffer.begin());
        return true;
    }
    if (Info.FirstSector < 0) {
        // Through the MFT's runs, so that a record split over two runs is read whole.
        if (!ReadMFTRecordByNumber(ADriveInfo, Info.FirstCluster, ABuffer))
            return false;
        ApplyFixups(ABuffer, 0);
        return true;
    }
    int64_t Sector = 0;
    int32_t Offset = 0;
    int64_t Byte = 0;
    if (!GetFileMFTRecord(ADriveInfo, AFile, Sector, Offset) || Offset < 0 ||
        __builtin_mul_overflow(Sector, int64_t(BytesPerSectorOf(ADriveInfo)), &Byte) ||
        __builtin_add_overflow(Byte, int64_t(Offset), &Byte))
        return false;
    ReadVolumeBytes(ADriveInfo, Byte, RecordSize, ABuffer.data());
    ApplyFixups(ABuffer, 0);
    return true;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Calls AHandle for each attribute of the file, over all its records, with a stream number. An
// attribute that is resident or starts at VCN 0 opens a stream and gets the next number; a later
// extent gets -1. FillADS, FindStream and GetFileFragments all count this way, which is what makes
// an index from one usable as ADSNumber in the others.
bool TNTFS::WalkFileAttributes(PDriveInfo ADriveInfo, const TFile& AFile, int64_t& ARecordSector,
                               const std::function<bool(const TBytes&, int64_t, int32_t)>& AHandle)
{
    int32_t Offset = 0;
    if (!GetFileMFTRecord(ADriveInfo, AFile, ARecordSector, Offset))
        return false;
    const int64_t RecordSize = ADriveInfo->NTFSInfo.MFTRecordSize;
    std::vector<int64_t> Visit{AFile.FileInfo.FirstCluster};
    std::vector<int64_t> Analysed;
    TBytes Record;
    int32_t Stream = -1;
    bool Stop = false;
    for (int32_t Index = 0; Index < cMaxRecords && !Visit.empty() && !Stop; ++Index) {
        const int64_t Number = Visit.front();
        // Taken from the queue before the record is read, so an attribute list that names this
        // record does not queue it again.
        NextMFTRecord(Visit, Analysed);
        if (Index == 0) {
            if (!ReadMFTRecord(ADriveInfo, AFile, Record))
                return false;
        } else {
            if (!ReadMFTRecordByNumber(ADriveInfo, Number, Record))
                continue;
            ApplyFixups(Record, 0);
        }
        // A place that no longer holds a record is passed over, and the streams in the other
        // records can still be found.
        if (!IsMFT(Record, 0))
            continue;
        WalkAttributes(Record, 0, RecordSize, [&](int64_t AAttribute, uint32_t AType) {
            if (AType == cAttributeList)
                AnalyseAttributeList(ADriveInfo, Record, AAttribute, Visit, Analysed);
            const bool Opens =
                !IsNonResident(Record, AAttribute) || GetIntFromBytes(Record, AAttribute + cAttributeFirstVCN, 8) == 0;
            if (Opens)
                ++Stream;
            Stop = !AHandle(Record, AAttribute, Opens ? Stream : -1);
            Pump();
            return !Stop;
        });
    }
    return true;
}

// Collects one stream from all its extents: the main data for a negative ADSNumber, else the
// stream with that number. The result has the resident bytes or the sorted runs, and sizes that
// later code can use without checks. False when the record or the stream is not there.
bool TNTFS::FindStream(PDriveInfo ADriveInfo, const TFile& AFile, int32_t ADSNumber, TStream& AStream)
try {
    AStream = TStream();
    int64_t RecordSector = 0;
    std::string Name;
    uint32_t Type = 0;
    bool Seen = false;
    const bool Walked = WalkFileAttributes(
        ADriveInfo, AFile, RecordSector, [&](const TBytes& ARecord, int64_t AAttribute, int32_t AStreamNumber) {
            const uint32_t AttributeType = static_cast<uint32_t>(U(ARecord, AAttribute + cAttributeType, 4));
            const std::string AttributeName =
                ReadName(ARecord, AAttribute + static_cast<int64_t>(U(ARecord, AAttribute + cAttributeNameOffset, 2)),
                         static_cast<int64_t>(U(ARecord, AAttribute + cAttributeNameLength, 1)));
            bool Taken = false;
            // The main data is known by its type and name. A numbered stream is found by its
            // number first; after that, its further extents, which have no number, are known by
            // the same type and name.
            if (ADSNumber < 0)
                Taken = AttributeType == cDataAttribute && IsMainDataAttribute(ARecord, AAttribute);
            else if (!Seen)
                Taken = AStreamNumber == ADSNumber;
            else
                Taken = AStreamNumber < 0 && AttributeType == Type && AttributeName == Name;
            if (!Taken)
                return true;
            const bool Opens = AStreamNumber >= 0;
            if (!Seen) {
                Seen = true;
                Type = AttributeType;
                Name = AttributeName;
            }
            if (!IsNonResident(ARecord, AAttribute)) {
                // The first resident value stays; a second one of the same kind does not replace
                // it.
                if (AStream.Found)
                    return true;
                AStream.Found = true;
                AStream.Resident = true;
                const int64_t Value = ValueStart(ARecord, AAttribute);
                const int64_t Length = static_cast<int64_t>(U(ARecord, AAttribute + cAttributeValueLength, 4));
                const int64_t Size = static_cast<int64_t>(ARecord.size());
                if (Value >= 0 && Value < Size && Length > 0)
                    AStream.Value.assign(ARecord.begin() + Value, ARecord.begin() + std::min(Size, Value + Length));
                AStream.RealSize = static_cast<int64_t>(AStream.Value.size());
                AStream.InitializedSize = AStream.RealSize;
                return ADSNumber < 0 ? true : false;
            }
            if (AStream.Resident)
                return true;
            TNTFSDataRuns Runs;
            // The file's size goes along as the limit, so that a very long run of a truly large
            // file is accepted.
            GetDataRunClusters(ADriveInfo, Runs, ARecord, AAttribute, AFile.FileInfo.aSize);
            AStream.Runs.Runs.insert(AStream.Runs.Runs.end(), Runs.Runs.begin(), Runs.Runs.end());
            // Sizes, flags and compression unit come from the extent that opens the stream; the
            // others add runs and nothing more.
            if (Opens && !AStream.Found) {
                AStream.Found = true;
                AStream.RealSize = GetIntFromBytes(ARecord, AAttribute + cAttributeRealSize, 8);
                AStream.InitializedSize = GetIntFromBytes(ARecord, AAttribute + cAttributeInitializedSize, 8);
                const uint16_t Flags = static_cast<uint16_t>(U(ARecord, AAttribute + cAttributeFlags, 2));
                const int32_t Shift = static_cast<int32_t>(U(ARecord, AAttribute + cAttributeCompressionUnit, 2));
                if ((Flags & cAttributeCompressed) != 0 && Shift > 0 && Shift <= cMaxUnitShift)
                    AStream.UnitShift = Shift;
            } else if (!AStream.Found) {
                // An extent met before the one at VCN 0 (an attribute list in another order).
                AStream.Found = true;
            }
            return true;
        });
    if (!Walked || !AStream.Found)
        return false;
    AStream.Type = Type;
    AStream.Name = Name;
    AStream.Main = ADSNumber < 0;
    AStream.RecordSector = RecordSector;
    // Records can be visited in any order, so the runs are put in VCN order, which FindRun needs.
    std::sort(AStream.Runs.Runs.begin(), AStream.Runs.Runs.end(),
              [](const TNTFSRun& A, const TNTFSRun& B) { return A.VCN < B.VCN; });
    // Overlapping extents (a damaged list) keep the first run of each VCN.
    std::vector<TNTFSRun> Kept;
    for (const TNTFSRun& Run : AStream.Runs.Runs) {
        if (Kept.empty() || Run.VCN >= Kept.back().VCN + Kept.back().Length)
            Kept.push_back(Run);
    }
    AStream.Runs.Runs = std::move(Kept);
    AStream.RealSize = std::max<int64_t>(AStream.RealSize, 0);
    // Keeps 0 <= initialized <= real size, so GetFileData can clamp to it directly.
    AStream.InitializedSize = std::clamp<int64_t>(AStream.InitializedSize, 0, AStream.RealSize);
    if (!AStream.Resident && AStream.UnitShift > 0) {
        const int64_t ClusterBytes = int64_t(BytesPerSectorOf(ADriveInfo)) * GetSectorsPerCluster(ADriveInfo);
        // A unit above 4 MiB is not expanded: 16 clusters of 4096 bytes make 64 KiB, while 256
        // clusters of 64 KiB would make 16 MiB. The stream is then read as if it were stored
        // plainly.
        if ((ClusterBytes << AStream.UnitShift) > cMaxUnitBytes)
            AStream.UnitShift = 0;
    }
    return true;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Reads file data from a byte of the volume and tells whether all of it could be read. Bytes 1000
// to 2999 with 512-byte sectors take 24 bytes from a sector buffer, 3 whole sectors straight into
// ADest, and 440 bytes from the buffer again. AShift moves the read by that many sectors.
bool TNTFS::ReadDataBytes(PDriveInfo ADriveInfo, int64_t AVolumeByte, int64_t ALength, uint8_t* ADest, int32_t AShift)
try {
    if (General == nullptr || AVolumeByte < 0 || ALength <= 0)
        return false;
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    int64_t Base = 0;
    if (__builtin_add_overflow(ADriveInfo->FirstSector, int64_t(AShift), &Base))
        return false;
    bool Complete = true;
    TReadStatus Status;
    int64_t Byte = AVolumeByte;
    int64_t Done = 0;
    TBytes Sector;
    while (Done < ALength) {
        const int64_t Skip = Byte % BytesPerSector;
        const int64_t Left = ALength - Done;
        if (Skip != 0 || Left < BytesPerSector) {
            // A piece of one sector through a sector buffer.
            if (Sector.empty() && !SetBytesLength(Sector, BytesPerSector))
                return false;
            const int64_t Piece = std::min(Left, BytesPerSector - Skip);
            if (General->ReadSectors(ADriveInfo, Base + Byte / BytesPerSector, 1, Sector.data(), true, &Status) <= 0 ||
                !Status.Unreadable.empty())
                Complete = false;
            std::memcpy(ADest + Done, Sector.data() + Skip, static_cast<size_t>(Piece));
            Done += Piece;
            Byte += Piece;
            continue;
        }
        // Whole sectors go directly to their destination, in pieces of at most 1 MiB.
        const int64_t Count = std::min(Left, cMaxDataReadBytes) / BytesPerSector;
        if (General->ReadSectors(ADriveInfo, Base + Byte / BytesPerSector, Count, ADest + Done, true, &Status) <= 0 ||
            !Status.Unreadable.empty())
            Complete = false;
        Done += Count * BytesPerSector;
        Byte += Count * BytesPerSector;
    }
    return Complete;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// Appends the bytes from AStart to AEnd of an uncompressed stream, run by run. If no run covers a
// position, it stops, and the result is shorter than asked; GetFileData can tell this from its
// size.
void TNTFS::ReadPlain(PDriveInfo ADriveInfo, const TStream& AStream, int64_t AStart, int64_t AEnd, int32_t AShift,
                      TBytes& AResult)
{
    const int64_t ClusterBytes = int64_t(BytesPerSectorOf(ADriveInfo)) * GetSectorsPerCluster(ADriveInfo);
    int64_t Position = AStart;
    while (Position < AEnd) {
        int64_t LCN = 0;
        int64_t Remaining = 0;
        if (!AStream.Runs.GetLCN(Position / ClusterBytes, LCN, Remaining))
            return;
        int64_t RunEnd = 0;
        if (__builtin_mul_overflow(Position / ClusterBytes + Remaining, ClusterBytes, &RunEnd))
            RunEnd = AEnd;
        const int64_t Piece = std::min(AEnd, RunEnd) - Position;
        const size_t At = AResult.size();
        if (!SetBytesLength(AResult, static_cast<int64_t>(At) + Piece))
            return;
        // A sparse run has no place on disk and reads as zeros.
        if (LCN < 0) {
            std::memset(AResult.data() + At, 0, static_cast<size_t>(Piece));
        } else {
            int64_t Byte = 0;
            if (__builtin_mul_overflow(LCN, ClusterBytes, &Byte) ||
                __builtin_add_overflow(Byte, Position % ClusterBytes, &Byte)) {
                AResult.resize(At);
                return;
            }
            ReadDataBytes(ADriveInfo, Byte, Piece, AResult.data() + At, AShift);
        }
        Position += Piece;
        Pump();
    }
}

// Brings one compression unit into the cache in expanded form. NTFS stores a unit either plainly
// in all its clusters, not at all, or packed into the first clusters with the rest left sparse.
// Which one applies is read from the run list, as nothing else marks it.
bool TNTFS::ExpandUnit(PDriveInfo ADriveInfo, TStreamCache& ACache, int64_t AUnit)
{
    if (ACache.Unit == AUnit)
        return true;
    // Not valid while it is being built, so a failure on the way does not leave the old number on
    // half-written bytes.
    ACache.Unit = -1;
    const TStream& Stream = ACache.Stream;
    const int64_t ClusterBytes = int64_t(BytesPerSectorOf(ADriveInfo)) * GetSectorsPerCluster(ADriveInfo);
    const int64_t UnitClusters = int64_t(1) << Stream.UnitShift;
    const int64_t UnitBytes = ClusterBytes * UnitClusters;
    const int64_t FirstVCN = AUnit * UnitClusters;
    if (!SetBytesLength(ACache.UnitBytes, UnitBytes))
        return false;
    std::fill(ACache.UnitBytes.begin(), ACache.UnitBytes.end(), uint8_t(0));
    // Which clusters of the unit the run list knows, and which lie on disk.
    int64_t Known = 0;
    int64_t Allocated = 0;
    bool LastSparse = false;
    bool FirstAllocated = false;
    for (int64_t VCN = FirstVCN; VCN < FirstVCN + UnitClusters;) {
        int64_t LCN = 0;
        int64_t Remaining = 0;
        // The run list may end inside the last unit. What is known of it still counts, and the
        // rest stays zero.
        if (!Stream.Runs.GetLCN(VCN, LCN, Remaining))
            break;
        const int64_t Take = std::min(Remaining, FirstVCN + UnitClusters - VCN);
        if (VCN == FirstVCN)
            FirstAllocated = LCN >= 0;
        if (LCN >= 0)
            Allocated += Take;
        LastSparse = LCN < 0;
        Known += Take;
        VCN += Take;
    }
    if (Known == 0)
        return false;
    ACache.UnitComplete = true;
    const auto ReadClusters = [&](int64_t AFromVCN, int64_t ACount, uint8_t* ADest) {
        for (int64_t VCN = AFromVCN; VCN < AFromVCN + ACount;) {
            int64_t LCN = 0;
            int64_t Remaining = 0;
            if (!Stream.Runs.GetLCN(VCN, LCN, Remaining))
                return;
            const int64_t Take = std::min(Remaining, AFromVCN + ACount - VCN);
            int64_t Byte = 0;
            // Sparse clusters are passed over, since the destination was filled with zeros before.
            // A failed read marks the unit as incomplete but does not stop the others.
            if (LCN >= 0 &&
                (__builtin_mul_overflow(LCN, ClusterBytes, &Byte) ||
                 !ReadDataBytes(ADriveInfo, Byte, Take * ClusterBytes, ADest + (VCN - AFromVCN) * ClusterBytes, 0)))
                ACache.UnitComplete = false;
            VCN += Take;
        }
    };
    // With units of 16 clusters, 5 on disk followed by 11 sparse ones are packed data; 16 on disk
    // are plain data; 16 sparse ones are zeros.
    if (!FirstAllocated || !LastSparse || Allocated == Known) {
        // Stored plainly (or all sparse): the clusters as they are, zeros for sparse ones.
        ReadClusters(FirstVCN, Known, ACache.UnitBytes.data());
    } else {
        // Compressed: the allocated clusters at the unit's start hold LZNT1 data.
        int64_t Stored = 0;
        // Counts the allocated clusters at the front. The packed data ends at the first sparse
        // cluster, and whatever may follow is no part of it.
        for (int64_t VCN = FirstVCN; VCN < FirstVCN + Known;) {
            int64_t LCN = 0;
            int64_t Remaining = 0;
            if (!Stream.Runs.GetLCN(VCN, LCN, Remaining) || LCN < 0)
                break;
            const int64_t Take = std::min(Remaining, FirstVCN + Known - VCN);
            Stored += Take;
            VCN += Take;
        }
        TBytes& Packed = ACache.PackedBytes;
        if (!SetBytesLength(Packed, Stored * ClusterBytes))
            return false;
        std::fill(Packed.begin(), Packed.end(), uint8_t(0));
        ReadClusters(FirstVCN, Stored, Packed.data());
        TBytes Expanded;
        uint32_t Length = static_cast<uint32_t>(Packed.size());
        // Unread bytes would be expanded into wrong data, so the unpacking is tried when every
        // packed cluster was read.
        if (ACache.UnitComplete && General != nullptr)
            Expanded = General->DecompressMemory(Packed.data(), Length, static_cast<uint32_t>(UnitBytes));
        if (Expanded.empty()) {
            // Not expanded from unread or malformed bytes: the unit is zeros, and its clusters
            // count as unread.
            if (ACache.UnitComplete) {
                int64_t LCN = 0;
                int64_t Remaining = 0;
                if (Stream.Runs.GetLCN(FirstVCN, LCN, Remaining))
                    TGeneral::ReportUnreadable(ADriveInfo,
                                               ADriveInfo->FirstSector + LCN * GetSectorsPerCluster(ADriveInfo),
                                               Stored * GetSectorsPerCluster(ADriveInfo));
            }
            ACache.UnitComplete = false;
        } else {
            // The expanded data may be shorter than the unit; the rest stays zero.
            std::copy_n(Expanded.begin(), std::min<size_t>(Expanded.size(), ACache.UnitBytes.size()),
                        ACache.UnitBytes.begin());
        }
    }
    ACache.Unit = AUnit;
    return true;
}

// Appends a range of a compressed stream, unit by unit. With units of 65536 bytes, position 100000
// is byte 34464 of unit 1, and 31072 bytes can be taken from it. The last unit stays in the cache,
// so reading a file in small steps does not expand it each time.
void TNTFS::ReadCompressed(PDriveInfo ADriveInfo, TStreamCache& ACache, int64_t AStart, int64_t AEnd, TBytes& AResult)
{
    const int64_t ClusterBytes = int64_t(BytesPerSectorOf(ADriveInfo)) * GetSectorsPerCluster(ADriveInfo);
    const int64_t UnitBytes = ClusterBytes << ACache.Stream.UnitShift;
    int64_t Position = AStart;
    while (Position < AEnd) {
        const int64_t Unit = Position / UnitBytes;
        if (!ExpandUnit(ADriveInfo, ACache, Unit))
            return;
        const int64_t InUnit = Position - Unit * UnitBytes;
        const int64_t Piece = std::min(AEnd - Position, UnitBytes - InUnit);
        AResult.insert(AResult.end(), ACache.UnitBytes.begin() + InUnit, ACache.UnitBytes.begin() + InUnit + Piece);
        // A unit that could not be read whole is expanded (and reported) again by every read
        // that returns its zeros, so each of them learns that it is incomplete.
        if (!ACache.UnitComplete)
            ACache.Unit = -1;
        Position += Piece;
        Pump();
    }
}

// Reads up to ASize bytes from AStart of a stream into AResult, which comes back shorter at the
// stream's end and empty if nothing can be read. The stream's runs or value are kept in FCache, so
// reading a file piece by piece looks up its record once. IncDataSector moves plain reads and does
// not affect compressed or resident data.
void TNTFS::GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, TFile& AFile, int64_t AStart, int64_t ASize,
                        int32_t ADSNumber, int32_t IncDataSector)
try {
    AResult.clear();
    if (ADriveInfo == nullptr || AStart < 0 || ASize <= 0)
        return;
    if (ADSNumber < 0 && AStart >= AFile.FileInfo.aSize)
        return;
    TDataReadLock Lock(FDataLock);
    int64_t Sector = 0;
    int32_t Offset = 0;
    if (!GetFileMFTRecord(ADriveInfo, AFile, Sector, Offset))
        return;
    TStreamCache& Cache = FCache;
    const int32_t Stream = ADSNumber < 0 ? -1 : ADSNumber;
    // All parts of the key are needed: two files can share a sector when records are smaller than
    // it, and a log image's number could equal a real sector.
    if (Cache.Drive != ADriveInfo || Cache.Sector != Sector || Cache.Offset != Offset ||
        Cache.JournalPosition != AFile.FileInfo.JournalPosition || Cache.MFTNumber != AFile.FileInfo.FirstCluster ||
        Cache.ADSNumber != Stream) {
        // Another stream: its units expand into the buffers of the last one.
        TBytes UnitBytes = std::move(Cache.UnitBytes);
        TBytes PackedBytes = std::move(Cache.PackedBytes);
        Cache = TStreamCache();
        Cache.UnitBytes = std::move(UnitBytes);
        Cache.PackedBytes = std::move(PackedBytes);
        if (!FindStream(ADriveInfo, AFile, Stream, Cache.Stream))
            return;
        // The key is filled in once the stream is found, so a failed search is not taken for a hit
        // on the next call.
        Cache.Drive = ADriveInfo;
        Cache.Sector = Sector;
        Cache.Offset = Offset;
        Cache.JournalPosition = AFile.FileInfo.JournalPosition;
        Cache.MFTNumber = AFile.FileInfo.FirstCluster;
        Cache.ADSNumber = Stream;
    }
    const TStream& Data = Cache.Stream;
    int64_t Size = Data.Resident ? static_cast<int64_t>(Data.Value.size()) : Data.RealSize;
    // The main stream never gives more than the file's size.
    if (ADSNumber < 0)
        Size = std::min(Size, AFile.FileInfo.aSize);
    // Nor does a stream give more than its clusters hold: a size beyond them (a damaged record)
    // would otherwise read as endless zeros past the initialized size.
    if (!Data.Resident) {
        const int64_t ClusterBytes = int64_t(BytesPerSectorOf(ADriveInfo)) * GetSectorsPerCluster(ADriveInfo);
        int64_t Covered = 0;
        if (!__builtin_mul_overflow(Data.Runs.EndVCN(), ClusterBytes, &Covered))
            Size = std::min(Size, Covered);
    }
    if (AStart >= Size)
        return;
    // Computed from the remaining size, so that a very large ASize cannot overflow the sum.
    const int64_t End = AStart + std::min(ASize, Size - AStart);
    if (Data.Resident) {
        AResult.assign(Data.Value.begin() + AStart, Data.Value.begin() + End);
        return;
    }
    // Past the initialized size the file system gives zeros, whatever the clusters hold.
    const int64_t ReadEnd = std::clamp(Data.InitializedSize, AStart, End);
    // With a size of 10000 and an initialized size of 6000, a read of bytes 5000 to 8999 takes
    // 1000 bytes from the disk and the other 3000 are zeros.
    AResult.reserve(static_cast<size_t>(End - AStart));
    if (Data.UnitShift > 0) {
        if (ReadEnd > AStart)
            ReadCompressed(ADriveInfo, Cache, AStart, ReadEnd, AResult);
    } else if (ReadEnd > AStart) {
        ReadPlain(ADriveInfo, Data, AStart, ReadEnd, IncDataSector, AResult);
    }
    // Zeros are added after a complete first part. If the disk part came out short, they would
    // stand at the wrong place, so the short result is returned as it is.
    if (static_cast<int64_t>(AResult.size()) == ReadEnd - AStart && End > ReadEnd)
        AResult.resize(static_cast<size_t>(End - AStart), 0);
} catch (...) {
    // Data that could not be read whole is not handed on as if it were.
    AResult.clear();
}

// Lists all attributes of a file as streams. The position in AResult is the number that
// GetFileData and GetFileFragments take as ADSNumber. Attributes of extension records are
// included, while further extents of a stream are not listed again.
void TNTFS::FillADS(const TFile& AFile, TADSDynArray& AResult)
try {
    AResult.clear();
    const PDriveInfo Drive = DriveOf(AFile.FileInfo.aDriveNumber);
    if (Drive == nullptr)
        return;
    TDataReadLock Lock(FDataLock);
    int64_t RecordSector = 0;
    WalkFileAttributes(Drive, AFile, RecordSector, [&](const TBytes& ARecord, int64_t AAttribute, int32_t AStream) {
        const uint32_t Type = static_cast<uint32_t>(U(ARecord, AAttribute + cAttributeType, 4));
        if (AStream < 0 || Type == 0)
            return true;
        TADS Entry;
        Entry.aType = Type;
        Entry.sType = GetAttributeTypeName(Type);
        const bool Main = Type == cDataAttribute && IsMainDataAttribute(ARecord, AAttribute);
        // The size the program shows for the file is used for its main data, so that both always
        // agree.
        if (Main)
            Entry.aSize = AFile.FileInfo.aSize;
        else if (IsNonResident(ARecord, AAttribute))
            Entry.aSize = GetIntFromBytes(ARecord, AAttribute + cAttributeRealSize, 8);
        else
            Entry.aSize = static_cast<int64_t>(U(ARecord, AAttribute + cAttributeValueLength, 4));
        // Just a named $DATA is a stream made by a user or program; the file's own data and all
        // other attributes count as part of the system.
        Entry.IsSystem = !(Type == cDataAttribute && !Main);
        Entry.Name =
            ReadName(ARecord, AAttribute + static_cast<int64_t>(U(ARecord, AAttribute + cAttributeNameOffset, 2)),
                     static_cast<int64_t>(U(ARecord, AAttribute + cAttributeNameLength, 1)));
        AResult.push_back(std::move(Entry));
        return true;
    });
} catch (...) {
}

// Lists where a stream lies on disk as pieces of adjoining sectors, in the order of the file.
// Sectors count from the volume's start, and -1 stands for a sparse piece. A resident stream gives
// one piece, the sector of its record, with AResident set.
void TNTFS::GetFileFragments(const TFile& AFile, TFileFragments& AResult, bool& AResident, int32_t ADSNumber)
try {
    AResult.clear();
    AResident = true;
    const PDriveInfo Drive = DriveOf(AFile.FileInfo.aDriveNumber);
    if (Drive == nullptr)
        return;
    TDataReadLock Lock(FDataLock);
    const int64_t C = GetSectorsPerCluster(Drive);
    const int64_t BytesPerSector = BytesPerSectorOf(Drive);
    // The file's length in sectors, rounded up, at which the list is cut. A stream given by number
    // replaces it with its own length once that is found.
    int64_t T = (std::max<int64_t>(AFile.FileInfo.aSize, 0) + BytesPerSector - 1) / BytesPerSector;
    int64_t FileSector = 0;
    int64_t Previous = -1;
    bool Done = false;
    int64_t RecordSector = 0;
    uint32_t TakenType = 0;
    std::string TakenName;
    bool Seen = false;
    WalkFileAttributes(Drive, AFile, RecordSector, [&](const TBytes& ARecord, int64_t AAttribute, int32_t AStream) {
        const uint32_t Type = static_cast<uint32_t>(U(ARecord, AAttribute + cAttributeType, 4));
        const std::string Name =
            ReadName(ARecord, AAttribute + static_cast<int64_t>(U(ARecord, AAttribute + cAttributeNameOffset, 2)),
                     static_cast<int64_t>(U(ARecord, AAttribute + cAttributeNameLength, 1)));
        bool Taken = false;
        // The main stream is the unnamed $DATA alone: a named stream's clusters are not the
        // file's (they would be counted twice in the size on disk).
        if (ADSNumber < 0)
            Taken = Type == cDataAttribute && IsMainDataAttribute(ARecord, AAttribute);
        else if (AStream >= 0)
            Taken = AStream == ADSNumber;
        else
            Taken = Seen && Type == TakenType && Name == TakenName;
        if (!Taken)
            return true;
        if (!Seen) {
            Seen = true;
            TakenType = Type;
            TakenName = Name;
        }
        AResident = !IsNonResident(ARecord, AAttribute);
        // A named stream ends at its own size, not at the main stream's.
        if (ADSNumber >= 0 && !AResident && AStream >= 0) {
            const int64_t Real = std::max<int64_t>(GetIntFromBytes(ARecord, AAttribute + cAttributeRealSize, 8), 0);
            T = Real / BytesPerSector + (Real % BytesPerSector != 0);
        }
        if (AResident) {
            AResult.assign(1, TFileFragment{RecordSector, 0, 1});
            return true;
        }
        TNTFSDataRuns Runs;
        GetDataRunClusters(Drive, Runs, ARecord, AAttribute, 0);
        for (const TNTFSRun& Run : Runs.Runs) {
            for (int64_t I = 0; I < Run.Length && !Done; ++I) {
                const int64_t S = Run.LCN < 0 ? -1 : C * (Run.LCN + I);
                // A new piece starts where the sectors do not adjoin. With 8 sectors per cluster,
                // the clusters 100, 101 and 200 give one piece of 16 sectors at 800 and one of 8
                // at 1600. Neighbouring sparse clusters stay in one piece.
                if (AResult.empty() || (S == -1 && Previous != -1) || (S != -1 && Previous + C != S))
                    AResult.push_back({S, FileSector, 0});
                Previous = S;
                // The last cluster counts with the sectors that the file still uses, not in full.
                if (FileSector + C >= T) {
                    AResult.back().SectorCount += T - FileSector;
                    Done = true;
                } else {
                    AResult.back().SectorCount += C;
                    FileSector += C;
                }
            }
            if (Done)
                break;
        }
        return !Done;
    });
} catch (...) {
}

// Adds up the clusters a stream takes on disk. A resident stream takes none, and neither do sparse
// pieces, so the result can be smaller than the stream's size.
int64_t TNTFS::GetStreamSizeOnDisk(const TFile& AFile, int32_t ADriveNumber, int32_t ADSNumber)
try {
    const PDriveInfo Drive = DriveOf(ADriveNumber);
    if (Drive == nullptr)
        return 0;
    TFileFragments Fragments;
    bool Resident = true;
    GetFileFragments(AFile, Fragments, Resident, ADSNumber);
    if (Resident)
        return 0;
    int64_t Record = -1;
    int32_t Offset = 0;
    if (!GetSectorByMFTNumber(Drive, AFile.FileInfo.FirstCluster, Record, Offset, false))
        Record = -1;
    const int64_t C = GetSectorsPerCluster(Drive);
    const int64_t BytesPerSector = BytesPerSectorOf(Drive);
    int64_t Result = 0;
    for (const TFileFragment& Fragment : Fragments) {
        if (Fragment.FirstSectorInDrive == -1 || Fragment.FirstSectorInDrive == Record)
            continue;
        // Each piece is rounded up to whole clusters, because GetFileFragments cuts the last one
        // at the file's end: 13 sectors become 16, or 8192 bytes with sectors of 512.
        Result += (Fragment.SectorCount + C - 1) / C * C * BytesPerSector;
    }
    return Result;
} catch (...) {
    NoteAnalyseFailure();
    return 0;
}

// The size on disk of the main data and of all named data streams together. Indexes, names and
// other attributes are not counted.
int64_t TNTFS::GetSizeOnDisk(const TFile& AFile)
try {
    int64_t Result = AFile.FileInfo.aSize;
    const PDriveInfo Drive = DriveOf(AFile.FileInfo.aDriveNumber);
    if (Drive == nullptr || Drives->GetBytesPerSector(Drive) <= 0)
        return Result;
    // A file whose record cannot be located keeps its size as the best answer.
    int64_t Sector = 0;
    int32_t Offset = 0;
    if (!GetFileMFTRecord(Drive, AFile, Sector, Offset))
        return Result;
    Result = GetStreamSizeOnDisk(AFile, AFile.FileInfo.aDriveNumber, -1);
    TADSDynArray Streams;
    FillADS(AFile, Streams);
    for (size_t I = 0; I < Streams.size(); ++I) {
        // The position in the list is passed on as the stream number, which works because FillADS
        // and GetFileFragments number the streams alike.
        if (!Streams[I].IsSystem && Streams[I].aType == cDataAttribute)
            Result += GetStreamSizeOnDisk(AFile, AFile.FileInfo.aDriveNumber, static_cast<int32_t>(I));
    }
    return Result;
} catch (...) {
    return 0;
}

// Drops the cached stream with its buffers. The cache compares drives by address, so it has to go
// when a drive changes or makes room for another at the same address.
void TNTFS::ClearMemory()
{
    TDataReadLock Lock(FDataLock);
    FCache = TStreamCache();
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

void RegisterNTFSReader(TDrives& ADrives)
{
    // Comes first: the assignments below then set or replace single hooks on top of the general
    // registration.
    RegisterReader(ADrives, {fsNTFS}, atNTFS, NTFS);
    // The drive list wants the free size, except of a partition found inside another drive.
    ADrives.ReaderHooks[fsNTFS].GetDriveInfo = [](PDriveInfo ADriveInfo, bool) {
        return NTFS != nullptr && ADriveInfo != nullptr &&
               NTFS->GetDriveInfo(ADriveInfo, !ADriveInfo->IsSubDrive, false);
    };
    TPartRecHooks& PartRec = ADrives.PartRecHooks[atNTFS];
    // The waiting files first, then the end of the analysis of every NTFS sub-drive.
    PartRec.DoAfterAnalyse = [](int32_t ADriveNumber) {
        if (NTFS == nullptr || Drives == nullptr)
            return;
        NTFS->PartRecDoAfterAnalyse(ADriveNumber);
        // Checked again, because the step before may pump messages and the drive may be gone by
        // now. The list of sub-drives is copied for the same reason.
        if (Drives->IsWrongNumber(ADriveNumber))
            return;
        for (const int32_t Sub : std::vector<int32_t>(Drives->List[static_cast<size_t>(ADriveNumber)].SubDrives)) {
            if (!Drives->IsWrongNumber(Sub) && Drives->List[static_cast<size_t>(Sub)].FileSystem == fsNTFS)
                NTFS->DoAfterAnalyse(&Drives->List[static_cast<size_t>(Sub)]);
        }
    };
    // The filter for sectors of up to 512 bytes; PartRecDoBeforeAnalyse sets it anew for the
    // sector size of the disk that is searched.
    PartRec.SectorFirstBytes.reset().set('F').set('B');
    SetBootSectorStart(PartRec);
    ADrives.LayerHooks[dlNTFS].DriveDeleted = [](int32_t ADriveNumber, std::vector<int32_t>& AUpdatedNumbers) {
        if (NTFS != nullptr)
            NTFS->DriveDeleted(ADriveNumber, AUpdatedNumbers);
    };
}

void FreeNTFSReader()
{
    FreeReader(NTFS);
}
