/*
 * Reads a small checksummed volume format and plugs that reader into the engine's hook table under
 * several file-system names. Control starts in InstallStandInReader, which fills one set of hooks
 * per posed system; the engine then calls them for recognition, drive information, analysis,
 * listings and file data. Apart from recognition, which parses a buffer it is handed, the hooks
 * that need the header read it afresh from the drive, so no volume state is kept between calls.
 * Analysis and listings share one walk over the record table and differ in what they do with each
 * intact record. The planted defect is the one setting shared by all entries, and it acts when
 * that walk meets a damaged record.
 */
#include "StandInReader.h"

#include "ReaderTimes.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace {

constexpr int64_t cSectorBytes = 512;
constexpr uint8_t cMagic[8] = {'V', 'L', 'M', 'S', 'T', 'A', 'N', 'D'};
constexpr uint32_t cVersion = 1;

// Byte offsets within the header sector; ParseHeader reads every field through them, so they must
// match what the image builder writes.
constexpr int64_t cHeaderMagic = 0;
constexpr int64_t cHeaderVersion = 8;
constexpr int64_t cHeaderPosedSystem = 12;
constexpr int64_t cHeaderVolumeSectors = 16;
constexpr int64_t cHeaderTableSector = 24;
constexpr int64_t cHeaderTableSectors = 32;
constexpr int64_t cHeaderRecords = 40;
constexpr int64_t cHeaderLabel = 48;
constexpr int64_t cHeaderLabelBytes = 32;
// Doubles as the number of bytes the checksum covers, since the checksum comes right after them.
constexpr int64_t cHeaderChecksum = 508;

// Byte offsets from the start of a record, not of its sector.
constexpr int64_t cRecordLength = 0;
constexpr int64_t cRecordFlags = 2;
constexpr int64_t cRecordNameLength = 3;
constexpr int64_t cRecordChecksum = 4;
constexpr int64_t cRecordId = 8;
constexpr int64_t cRecordParent = 16;
constexpr int64_t cRecordSize = 24;
constexpr int64_t cRecordModified = 32;
constexpr int64_t cRecordDataSector = 40;
// Also the size of a record's fixed part, and so the smallest valid record length: 48 bytes with
// an empty name.
constexpr int64_t cRecordName = 48;
constexpr uint8_t cFlagFolder = 1;
constexpr uint8_t cFlagDeleted = 2;

// The table is read this many sectors at a time, file data at most this many.
constexpr int64_t cTableChunkSectors = 64;
constexpr int64_t cDataChunkSectors = 256;
// Listings hand their files on in batches of this size.
constexpr size_t cBatchFiles = 4096;

// The one list behind header validation, StandInFileSystems and the hooks that get installed; a
// system added here is accepted in all three.
constexpr TFileSystem cPosedSystems[] = {fsAPFS, fsHFS, fsXFS, fsVMFS, fsReFS, fsExFAT, fsNTFS};

// Set by InstallStandInReader and read by RunPlant; one value serves every posed system.
TStandInPlant Plant = spNone;
// What the planted crash reads into.
volatile uint8_t PlantSink = 0;

// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320).
uint32_t Crc32(const uint8_t* AData, int64_t ALength)
{
    // Built on the first call and kept for the later ones.
    static const std::array<uint32_t, 256> Table = [] {
        std::array<uint32_t, 256> Result{};
        for (uint32_t I = 0; I < 256; ++I) {
            uint32_t Value = I;
            for (int J = 0; J < 8; ++J)
                Value = (Value & 1) != 0 ? 0xEDB88320u ^ (Value >> 1) : Value >> 1;
            Result[I] = Value;
        }
        return Result;
    }();
    // Starting from all ones and inverting at the end are both part of the checksum's definition;
    // for zero bytes the two cancel out and the result is 0.
    uint32_t Crc = 0xFFFFFFFFu;
    for (int64_t I = 0; I < ALength; ++I)
        Crc = Table[(Crc ^ AData[I]) & 0xFF] ^ (Crc >> 8);
    return Crc ^ 0xFFFFFFFFu;
}

// Filled by ParseHeader only after every check has passed, so a refused header leaves it as it
// was. Sector numbers count from the volume's start, not the disk's.
struct THeader
{
    TFileSystem PosedSystem = fsUnknown;
    int64_t VolumeSectors = 0;
    int64_t TableSector = 0;
    int64_t TableSectors = 0;
    int64_t Records = 0;
    std::string Label;
};

bool IsPosedSystem(uint64_t AValue)
{
    // Compares as a wide integer, so a byte that names no listed system is refused before it is
    // cast to TFileSystem.
    return std::any_of(std::begin(cPosedSystems), std::end(cPosedSystems),
                       [&](TFileSystem ASystem) { return AValue == static_cast<uint64_t>(ASystem); });
}

// Every field of the header checked before anything is taken from it.
bool ParseHeader(const TBytes& ABuffer, int64_t AStart, THeader& AHeader)
{
    // Subtracting AStart from the size, instead of adding 512 to AStart, cannot overflow for a
    // large AStart.
    if (AStart < 0 || static_cast<int64_t>(ABuffer.size()) - AStart < cSectorBytes)
        return false;
    const uint8_t* Sector = ABuffer.data() + AStart;
    if (std::memcmp(Sector + cHeaderMagic, cMagic, sizeof(cMagic)) != 0)
        return false;
    if (GetUIntFromBytes(Sector, cSectorBytes, cHeaderChecksum, 4) != Crc32(Sector, cHeaderChecksum))
        return false;
    if (GetUIntFromBytes(Sector, cSectorBytes, cHeaderVersion, 4) != cVersion)
        return false;
    const uint64_t Posed = GetUIntFromBytes(Sector, cSectorBytes, cHeaderPosedSystem, 1);
    const uint64_t VolumeSectors = GetUIntFromBytes(Sector, cSectorBytes, cHeaderVolumeSectors, 8);
    const uint64_t TableSector = GetUIntFromBytes(Sector, cSectorBytes, cHeaderTableSector, 8);
    const uint64_t TableSectors = GetUIntFromBytes(Sector, cSectorBytes, cHeaderTableSectors, 8);
    const uint64_t Records = GetUIntFromBytes(Sector, cSectorBytes, cHeaderRecords, 8);
    uint64_t TableEnd = 0;
    uint64_t Capacity = 0;
    // The volume's size in bytes must fit in 63 bits, the table must lie behind the header sector
    // and inside the volume, and the record count must be possible. A sector holds at most 512 /
    // 48 = 10 records, so a table of 3 sectors admits up to 30. The builtins catch sums and
    // products that would wrap around and then pass the comparisons.
    if (!IsPosedSystem(Posed) || VolumeSectors > uint64_t(INT64_MAX) / cSectorBytes || TableSector < 1 ||
        __builtin_add_overflow(TableSector, TableSectors, &TableEnd) || TableEnd > VolumeSectors ||
        __builtin_mul_overflow(TableSectors, uint64_t(cSectorBytes / cRecordName), &Capacity) || Records > Capacity)
        return false;
    AHeader.PosedSystem = static_cast<TFileSystem>(Posed);
    AHeader.VolumeSectors = static_cast<int64_t>(VolumeSectors);
    AHeader.TableSector = static_cast<int64_t>(TableSector);
    AHeader.TableSectors = static_cast<int64_t>(TableSectors);
    AHeader.Records = static_cast<int64_t>(Records);
    const uint8_t* Label = Sector + cHeaderLabel;
    // The label stops at its first zero byte, or takes all 32 bytes when there is none.
    AHeader.Label.assign(Label, std::find(Label, Label + cHeaderLabelBytes, uint8_t(0)));
    return true;
}

bool ReadHeader(PDriveInfo ADrive, THeader& AHeader)
{
    TBytes Sector;
    if (ADrive == nullptr || General == nullptr || !SetBytesLength(Sector, cSectorBytes))
        return false;
    if (General->ReadSectors(ADrive, ADrive->FirstSector, 1, Sector.data(), true) <= 0)
        return false;
    // The same functions serve every posed system, so the header must name the one this drive was
    // recognised as.
    return ParseHeader(Sector, 0, AHeader) && AHeader.PosedSystem == ADrive->FileSystem;
}

// Finds the index by the record's address inside Drives->List; a null record or one outside the
// list gives -1, which GetFiles then passes on in its entries.
int32_t DriveNumberOf(PDriveInfo ADrive)
{
    if (Drives == nullptr || ADrive == nullptr || Drives->List.empty())
        return -1;
    const PDriveInfo First = &Drives->List.front();
    if (ADrive < First || ADrive > &Drives->List.back())
        return -1;
    return static_cast<int32_t>(ADrive - First);
}

TDateTime ModifiedTime(int64_t AMilliseconds, TFileSystem APosedSystem)
{
    // 0 means no time and must stay 0; converted, it would turn into a date in 1970.
    if (AMilliseconds == 0)
        return 0;
    // Dividing as a double keeps the milliseconds: 1500 becomes 1.5 seconds.
    const TDateTime Universal = UnixTimeToDateTime(static_cast<double>(AMilliseconds) / 1000.0);
    return ReaderGivesLocalTime(APosedSystem) ? ToLocalTime(Universal) : Universal;
}

// The defect the stand-in was built with, met on a damaged record.
void RunPlant(PDriveInfo ADrive, int64_t ASector)
{
    if (Plant == spHang) {
        TBytes Sector(cSectorBytes);
        for (;;)
            General->ReadSectors(ADrive, ADrive->FirstSector + ASector, 1, Sector.data(), true);
    }
    if (Plant == spCrash) {
        // The pointer itself is volatile, so the compiler cannot assume its value and drop the
        // read.
        static const uint8_t* volatile Nowhere = nullptr;
        PlantSink = *Nowhere;
    }
    if (Plant == spOverread) {
        const std::unique_ptr<uint8_t[]> Buffer(new uint8_t[cSectorBytes]());
        const uint8_t* volatile End = Buffer.get() + cSectorBytes;
        PlantSink = *End;
    }
}

// Tells WalkTable how to go on: leave the sector, count the record and step over it, or hand it
// on.
enum TRecordOutcome : uint8_t
{
    roEndOfSector,
    roDamaged,
    roRecord
};

// The record at AOffset of a table sector, as the entry of a found file (AParent its parent id);
// ALength the bytes it takes. A damaged record whose length is plausible is skipped by its
// length; one whose length is not ends the sector.
TRecordOutcome ParseRecord(const uint8_t* ASector, int64_t AOffset, int32_t ADriveNumber, TFileSystem APosedSystem,
                           TFileInfo& AInfo, int64_t& AParent, int64_t& ALength)
{
    ALength = static_cast<int64_t>(GetUIntFromBytes(ASector, cSectorBytes, AOffset + cRecordLength, 2));
    if (ALength == 0)
        return roEndOfSector;
    // The walk must always move forward and stay in the sector. With a record at offset 456, 56
    // bytes remain; a stated length of 64 is refused, ALength becomes 56 and the next offset is
    // 512, which ends the sector.
    if (ALength < cRecordName || ALength % 8 != 0 || ALength > cSectorBytes - AOffset) {
        ALength = cSectorBytes - AOffset;
        return roDamaged;
    }
    const uint8_t* Record = ASector + AOffset;
    // The checksum was taken with its own 4 bytes zero, so they are cleared in a copy and the
    // caller's sector stays untouched. The length check above ensures that the record fits.
    uint8_t Copy[cSectorBytes];
    std::memcpy(Copy, Record, static_cast<size_t>(ALength));
    std::memset(Copy + cRecordChecksum, 0, 4);
    const int64_t NameLength = static_cast<int64_t>(GetUIntFromBytes(Record, ALength, cRecordNameLength, 1));
    const uint64_t Id = GetUIntFromBytes(Record, ALength, cRecordId, 8);
    const uint64_t Parent = GetUIntFromBytes(Record, ALength, cRecordParent, 8);
    const uint64_t Size = GetUIntFromBytes(Record, ALength, cRecordSize, 8);
    const uint64_t DataSector = GetUIntFromBytes(Record, ALength, cRecordDataSector, 8);
    // A failure here keeps ALength as stated, so the walk resumes at the next record. The limit on
    // the data sector lets its byte position fit in 63 bits, and id 0 is refused because as a
    // parent it stands for the root.
    if (GetUIntFromBytes(Record, ALength, cRecordChecksum, 4) != Crc32(Copy, ALength) ||
        cRecordName + NameLength > ALength || Id < 1 || Id > uint64_t(INT64_MAX) || Parent > uint64_t(INT64_MAX) ||
        Size > uint64_t(INT64_MAX) || DataSector > uint64_t(INT64_MAX) / cSectorBytes)
        return roDamaged;
    const uint8_t Flags = static_cast<uint8_t>(GetUIntFromBytes(Record, ALength, cRecordFlags, 1));
    Files->ClearInfo(AInfo, ADriveNumber);
    AInfo.blnFolder = (Flags & cFlagFolder) != 0;
    AInfo.blnDeleted = (Flags & cFlagDeleted) != 0;
    // The id takes the place of a first cluster; children name their folder by this same number in
    // AParent.
    AInfo.FirstCluster = static_cast<int64_t>(Id);
    AInfo.FirstSector = static_cast<int64_t>(DataSector);
    AInfo.aSize = AInfo.DefaultSize = static_cast<int64_t>(Size);
    AInfo.strName.assign(Record + cRecordName, Record + cRecordName + NameLength);
    AInfo.TimeStamp.dtModified = ModifiedTime(GetIntFromBytes(Record, ALength, cRecordModified, 8), APosedSystem);
    // The format's 0 for the root is translated to the engine's own root number, which the
    // root-only filter in GetFiles compares against.
    AParent = Parent == 0 ? cRootCluster : static_cast<int64_t>(Parent);
    return roRecord;
}

// Walks the record table, handing every intact record to AOnRecord (which answers False to end
// the walk). False when the walk was ended early, by AOnRecord or by the continue flag.
template <typename TOnRecord>
bool WalkTable(PDriveInfo ADrive, const THeader& AHeader, int32_t ADriveNumber, bool AReportProgress,
               TOnRecord&& AOnRecord)
{
    TBytes Chunk;
    // A buffer that cannot be had also gives False, so the caller does not take the table for
    // fully read.
    if (!SetBytesLength(Chunk, cTableChunkSectors * cSectorBytes))
        return false;
    // Counts damaged records as well as intact ones, because the header's count covers both;
    // reaching that count ends all three loops.
    int64_t Seen = 0;
    for (int64_t First = 0; First < AHeader.TableSectors && Seen < AHeader.Records; First += cTableChunkSectors) {
        const int64_t Count = std::min(cTableChunkSectors, AHeader.TableSectors - First);
        // The result of the read is not checked. A sector it leaves unfilled stays zero, reads as
        // a record length of 0 and is passed over.
        std::fill(Chunk.begin(), Chunk.end(), uint8_t(0));
        General->ReadSectors(ADrive, ADrive->FirstSector + AHeader.TableSector + First, Count, Chunk.data(), true);
        for (int64_t S = 0; S < Count && Seen < AHeader.Records; ++S) {
            const uint8_t* Sector = Chunk.data() + S * cSectorBytes;
            // A record's fixed part must fit in what is left of the sector, so that ParseRecord
            // can read the length field. Each pass adds at least 48 bytes, which bounds the loop.
            for (int64_t Offset = 0; Offset + cRecordName <= cSectorBytes && Seen < AHeader.Records;) {
                TFileInfo Info;
                int64_t Parent = 0;
                int64_t Length = 0;
                const TRecordOutcome Outcome =
                    ParseRecord(Sector, Offset, ADriveNumber, AHeader.PosedSystem, Info, Parent, Length);
                if (Outcome == roEndOfSector)
                    break;
                ++Seen;
                Offset += Length;
                if (Outcome == roDamaged) {
                    RunPlant(ADrive, AHeader.TableSector + First + S);
                    continue;
                }
                if (!AOnRecord(Info, Parent))
                    return false;
            }
        }
        // For a table of 100 sectors this reports 0.64 and then 1, unless the record count is
        // reached sooner.
        if (AReportProgress)
            DoAnalyseProgressChanged(static_cast<double>(First + Count) / static_cast<double>(AHeader.TableSectors));
        ProcessMessages();
        // Looked at after the messages are handled, so a stop made there takes effect before the
        // next chunk. A listing passes False for AReportProgress and ends early only through
        // AOnRecord.
        if (AReportProgress && !ContinueAnalyse)
            return false;
    }
    return true;
}

void SetAnalysed(int32_t ADriveNumber, TAnalyseInformation AValue)
{
    // The number is checked under the same lock as the write, so the list cannot change between
    // the two for code that takes this lock.
    TEngineWriteLock Lock;
    if (!Drives->IsWrongNumber(ADriveNumber))
        Drives->List[static_cast<size_t>(ADriveNumber)].Analysed = AValue;
}

// Each entry claims only volumes that pose as its own system, so one volume is not recognised as
// several. An exception counts as not recognised.
bool IsPartition(TFileSystem AEntry, const TBytes& ABuffer, int64_t AStart)
try {
    THeader Header;
    return ParseHeader(ABuffer, AStart, Header) && Header.PosedSystem == AEntry;
} catch (...) {
    return false;
}

// What the drive record learns from the header.
void ApplyHeader(PDriveInfo ADrive, const THeader& AHeader)
{
    ADrive->VolumeName = AHeader.Label;
    ADrive->BytesPerSector = static_cast<int32_t>(cSectorBytes);
    // A size already known, such as one from a partition table, wins; the header only fills the
    // gap.
    if (ADrive->SectorsCount <= 0)
        ADrive->SectorsCount = AHeader.VolumeSectors;
    ADrive->DefaultSectorsPerCluster = 1;
}

bool GetDriveInfo(PDriveInfo ADrive, bool)
try {
    THeader Header;
    if (!ReadHeader(ADrive, Header))
        return false;
    ApplyHeader(ADrive, Header);
    return true;
} catch (...) {
    return false;
}

void AnalyseSystem(int32_t ADriveNumber)
try {
    if (Drives == nullptr || Files == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    DoAnalyseProgressChanged(0);
    // Set before anything is read, so a bad header, a stopped walk or an exception leaves the
    // drive marked partial; only a completed walk raises it to full.
    SetAnalysed(ADriveNumber, aiPartial);
    // Adding files moves no drive record.
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    THeader Header;
    if (!ReadHeader(Drive, Header))
        return;
    ApplyHeader(Drive, Header);
    const bool Whole = WalkTable(Drive, Header, ADriveNumber, true, [](const TFileInfo& AInfo, int64_t AParent) {
        Files->Add(AInfo, AParent, true);
        return true;
    });
    // A table without records never enters the walk's loop, so the flag needs this look of its
    // own.
    if (!Whole || !ContinueAnalyse)
        return;
    SetAnalysed(ADriveNumber, aiFull);
    DoAnalyseProgressChanged(1);
} catch (...) {
}

void GetFiles(PDriveInfo ADrive, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten)
try {
    THeader Header;
    if (Files == nullptr || !ReadHeader(ADrive, Header))
        return;
    TFileArray Batch;
    bool Stop = false;
    // The callback sees the batch before its files are moved into AResult, and may set Stop. Those
    // files stay in the result even then.
    const auto Flush = [&] {
        if (Batch.empty())
            return;
        if (OnFilesGotten)
            OnFilesGotten(ADrive, Batch, Stop);
        std::move(Batch.begin(), Batch.end(), std::back_inserter(AResult));
        Batch.clear();
    };
    WalkTable(ADrive, Header, DriveNumberOf(ADrive), false, [&](TFileInfo& AInfo, int64_t AParent) {
        if (ARootDirOnly && AParent != cRootCluster)
            return true;
        // Moving is fine because WalkTable makes a new entry for each record.
        Batch.push_back(TFile{AParent, std::move(AInfo)});
        // 10000 files go out as 4096, 4096 and, from the last Flush below, 1808.
        if (Batch.size() >= cBatchFiles)
            Flush();
        return !Stop;
    });
    if (!Stop)
        Flush();
} catch (...) {
}

// Appends to AResult without clearing it. Bad arguments, folders and ranges beyond the file add
// nothing, and fewer bytes than asked may come back.
void GetFileData(PDriveInfo ADrive, TBytes& AResult, TFile& AFile, int64_t AStart, int64_t ASize, int32_t,
                 int32_t IncDataSector)
try {
    const TFileInfo& Info = AFile.FileInfo;
    if (ADrive == nullptr || General == nullptr || Info.blnFolder || AStart < 0 || ASize <= 0 || AStart >= Info.aSize ||
        Info.FirstSector < 0)
        return;
    // Cut to the end of the file: from byte 900 of a 1000-byte file, a request for 200 yields 100.
    int64_t Wanted = std::min(ASize, Info.aSize - AStart);
    int64_t Position = 0;
    // Position is a byte offset from the volume's start; the drive's first sector is added only at
    // the read.
    if (__builtin_mul_overflow(Info.FirstSector, cSectorBytes, &Position) ||
        __builtin_add_overflow(Position, AStart, &Position))
        return;
    // Nothing past the end of the drive.
    int64_t DriveBytes = 0;
    // With an unknown drive size, or one too large to express in bytes, there is nothing to cut
    // against. A position past the end makes Wanted 0 and the loop is skipped.
    if (ADrive->SectorsCount > 0 && !__builtin_mul_overflow(ADrive->SectorsCount, cSectorBytes, &DriveBytes))
        Wanted = std::min(Wanted, std::max<int64_t>(0, DriveBytes - Position));
    TBytes Chunk;
    if (!SetBytesLength(Chunk, cDataChunkSectors * cSectorBytes))
        return;
    while (Wanted > 0) {
        const int64_t Sector = Position / cSectorBytes;
        const int64_t Offset = Position % cSectorBytes;
        // Rounds up to whole sectors. For Position 1000 and Wanted 600, reading starts at sector
        // 1, offset 488, and takes (488 + 600 + 511) / 512 = 3 sectors. Only the first round can
        // start inside a sector.
        const int64_t Sectors = std::min(cDataChunkSectors, (Offset + Wanted + cSectorBytes - 1) / cSectorBytes);
        // Clears the previous round's bytes, so sectors the read does not fill come out as zeros
        // and the bytes after them keep their place.
        std::fill(Chunk.begin(), Chunk.end(), uint8_t(0));
        General->ReadSectors(ADrive, ADrive->FirstSector + Sector + IncDataSector, Sectors, Chunk.data(), true);
        const int64_t Take = std::min(Wanted, Sectors * cSectorBytes - Offset);
        AResult.insert(AResult.end(), Chunk.begin() + Offset, Chunk.begin() + Offset + Take);
        Position += Take;
        Wanted -= Take;
    }
} catch (...) {
}

// Rounds up to whole sectors: 1000 bytes give 1024, 512 stay 512. Folders and empty files take
// none.
int64_t GetSizeOnDisk(const TFile& AFile)
{
    const int64_t Size = AFile.FileInfo.aSize;
    if (AFile.FileInfo.blnFolder || Size <= 0)
        return 0;
    return (Size / cSectorBytes + (Size % cSectorBytes != 0 ? 1 : 0)) * cSectorBytes;
}

// A file's data is one consecutive run, so there is at most one fragment; folders and empty files
// get none. Data is never held in the record itself, hence AResident is False.
void GetFileFragments(TFile& AFile, TFileFragments& AResult, bool& AResident, int32_t)
{
    AResident = false;
    const int64_t Sectors = GetSizeOnDisk(AFile) / cSectorBytes;
    if (Sectors > 0 && AFile.FileInfo.FirstSector >= 0)
        AResult.push_back({AFile.FileInfo.FirstSector, 0, Sectors});
}

} // namespace

std::span<const TFileSystem> StandInFileSystems()
{
    // The array lives as long as the program, so the returned span does not expire.
    return cPosedSystems;
}

void InstallStandInReader(TStandInPlant APlant)
{
    // Stored before the engine is looked for, so the plant is set even when no hooks can be
    // installed.
    Plant = APlant;
    if (Drives == nullptr)
        return;
    for (const TFileSystem System : cPosedSystems) {
        TReaderHooks Hooks;
        // Captured by value because the hook outlives this loop pass. Only recognition needs to
        // know its entry; the other hooks compare the header with the drive's file system or work
        // from the file's own record.
        Hooks.IsPartition = [System](const TBytes& ABuffer, int64_t AStart) {
            return IsPartition(System, ABuffer, AStart);
        };
        Hooks.GetDriveInfo = GetDriveInfo;
        Hooks.AnalyseSystem = AnalyseSystem;
        Hooks.GetFiles = GetFiles;
        Hooks.GetFileData = GetFileData;
        Hooks.GetSizeOnDisk = GetSizeOnDisk;
        Hooks.GetFileFragments = GetFileFragments;
        // Replaces the whole entry, so no hook of an earlier reader remains beside these.
        Drives->ReaderHooks[System] = std::move(Hooks);
    }
}
