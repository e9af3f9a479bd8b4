// The FAT12/16/32 reader. Layout of the on-disk structures as Microsoft's FAT32 paper gives them
// (boot sector, FAT entries, directory entries and long-name entries with their checksum).
#include "e_uFAT.h"

#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uSignatures.h"
#include "uFunctions.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <deque>
#include <unordered_set>

TFAT* FAT = nullptr;

namespace {

// ---- Boot sector
constexpr int64_t cBootOEMName = 3;
constexpr int64_t cBootBytesPerSector = 11;
constexpr int64_t cBootSectorsPerCluster = 13;
constexpr int64_t cBootReservedSectors = 14;
constexpr int64_t cBootFATCount = 16;
constexpr int64_t cBootRootEntries = 17;
constexpr int64_t cBootTotalSectors16 = 19;
constexpr int64_t cBootSectorsPerFAT16 = 22;
constexpr int64_t cBootTotalSectors32 = 32;
constexpr int64_t cBootLabel16 = 43;
constexpr int64_t cBootSectorsPerFAT32 = 36;
constexpr int64_t cBootRootCluster32 = 44;
constexpr int64_t cBootLabel32 = 71;
constexpr int64_t cBootSignature = 510;
constexpr int64_t cBootLabelLength = 11;
// "NTFS" read as a little-endian 32-bit value at the OEM name.
constexpr uint64_t cNTFSOEMName = 0x5346544E;
constexpr uint64_t cMaxClusterCount = 0x0FFFFFF5;
// The backup boot sector is sought here for every kind.
constexpr int64_t cBackupBootSector = 6;
// Fewer data clusters than this make FAT12.
constexpr int64_t cFAT16MinClusters = 4085;

// ---- Directory entries
constexpr int64_t cEntrySize = 32;
constexpr int64_t cEntryExtension = 8;
constexpr int64_t cEntryAttributes = 11;
constexpr int64_t cEntryCreationCount = 13;
constexpr int64_t cEntryCreationTime = 14;
constexpr int64_t cEntryCreationDate = 16;
constexpr int64_t cEntryAccessDate = 18;
constexpr int64_t cEntryClusterHigh = 20;
constexpr int64_t cEntryModificationTime = 22;
constexpr int64_t cEntryModificationDate = 24;
constexpr int64_t cEntryClusterLow = 26;
// A FAT12/16 root placed by the partition search's geometry: 512 entries, 32 sectors of 512 bytes,
// right before the data area.
constexpr uint32_t cRootDirEntries16 = 512;
constexpr int64_t cRootDirSectors16 = 32;
constexpr int64_t cEntryFileSize = 28;
constexpr int64_t cShortNameLength = 11;
constexpr int64_t cBaseNameLength = 8;
constexpr uint8_t cDeletedMark = 0xE5;
constexpr uint8_t cAttributeReadOnly = 0x01;
constexpr uint8_t cAttributeHidden = 0x02;
constexpr uint8_t cAttributeSystem = 0x04;
constexpr uint8_t cAttributeVolumeLabel = 0x08;
constexpr uint8_t cAttributeDirectory = 0x10;
constexpr uint8_t cAttributeArchive = 0x20;
constexpr uint8_t cAttributeLongName = 0x0F;
// Long-name entries: the positions of their 13 UTF-16 characters, and the short name's checksum.
constexpr int64_t cLongNameCharacters[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr int64_t cLongNameCheckSum = 13;

// ---- Walk limits
// A directory is followed through at most this many clusters (a looping chain ends there), and a
// fixed root directory through at most this many entries.
constexpr int32_t cMaxDirectoryClusters = 8193;
constexpr int32_t cMaxRootEntries = 8193;
// Deleted FAT32 entries keep only the low word of their first cluster: the candidates differ by
// multiples of 0x10000, at most this many of them.
constexpr int64_t cHighWordStep = 0x10000;
constexpr int32_t cMaxHighWordCandidates = 513;
constexpr uint32_t cFAT32EntryMask = 0x0FFFFFFF;
constexpr uint32_t cFAT32BadOrEnd = 0x0FFFFFF7;

// ---- Reads
// Consecutive clusters of a file are read in one request of at most this many bytes.
constexpr int64_t cMaxRunBytes = 1048576;
// The FAT is decoded in chunks of three times this many bytes (a FAT12 entry pair fills 3 bytes).
constexpr int64_t cFATChunkUnit = 1048576;
// A free-cluster search longer than this builds the chain's index of free runs.
constexpr int64_t cLongFreeSearch = 65536;
constexpr int32_t cPumpEvery = 4096;
constexpr size_t cMaxCursors = 8;

// The pump may not run while a change of the lists holds the write lock (drive information is
// read from inside one).
void Pump()
{
    if (!IsEngineWriteLocked())
        ProcessMessages();
}

bool IsFATKind(TFileSystem AFileSystem)
{
    return AFileSystem == fsFAT12 || AFileSystem == fsFAT16 || AFileSystem == fsFAT32;
}

uint32_t BadClusterValue(TFileSystem AFileSystem)
{
    switch (AFileSystem) {
    case fsFAT12:
        return 0xFF7;
    case fsFAT16:
        return 0xFFF7;
    default:
        return cFAT32BadOrEnd;
    }
}

// The top four bits of a FAT32 entry are reserved: every test looks at the low 28 only.
uint32_t EntryValue(TFileSystem AFileSystem, uint32_t AStored)
{
    return AFileSystem == fsFAT32 ? (AStored & cFAT32EntryMask) : AStored;
}

// The table entry of a cluster; clusters beyond the loaded table read as free.
uint32_t TableEntry(const TDriveInfo* ADriveInfo, uint32_t ACluster)
{
    const std::vector<uint32_t>& Table = ADriveInfo->FATInfo.FATTable;
    if (ACluster >= Table.size())
        return 0;
    return EntryValue(ADriveInfo->FileSystem, Table[ACluster]);
}

int64_t ClusterBytes(const TDriveInfo* ADriveInfo)
{
    if (ADriveInfo->BytesPerSector <= 0 || ADriveInfo->FATInfo.SectorsPerCluster <= 0)
        return 0;
    return int64_t(ADriveInfo->BytesPerSector) * ADriveInfo->FATInfo.SectorsPerCluster;
}

uint32_t Byte(const uint8_t* ABuffer, int64_t ALength, int64_t AOffset)
{
    return static_cast<uint32_t>(GetUIntFromBytes(ABuffer, ALength, AOffset, 1));
}

uint32_t Word(const uint8_t* ABuffer, int64_t ALength, int64_t AOffset)
{
    return static_cast<uint32_t>(GetUIntFromBytes(ABuffer, ALength, AOffset, 2));
}

uint32_t DWord(const uint8_t* ABuffer, int64_t ALength, int64_t AOffset)
{
    return static_cast<uint32_t>(GetUIntFromBytes(ABuffer, ALength, AOffset, 4));
}

// A sector read; False (and zeros) when nothing came back.
bool ReadInto(PDriveInfo ADriveInfo, int64_t ASector, int64_t ACount, uint8_t* ABuffer, int64_t ALength)
{
    if (General == nullptr || ACount <= 0)
        return false;
    if (General->ReadSectors(ADriveInfo, ASector, ACount, ABuffer, true) > 0)
        return true;
    // A failed read leaves zeros, never an earlier read's bytes.
    std::fill(ABuffer, ABuffer + ALength, uint8_t(0));
    return false;
}

// Lower case of the characters ByteToChar makes: ASCII and the Latin-1 capitals.
std::string LowerLatin1(std::string AText)
{
    for (size_t I = 0; I < AText.size(); ++I) {
        const auto Char = static_cast<uint8_t>(AText[I]);
        if (Char >= 'A' && Char <= 'Z') {
            AText[I] = static_cast<char>(Char + 32);
        } else if (Char == 0xC3 && I + 1 < AText.size()) {
            const auto Next = static_cast<uint8_t>(AText[I + 1]);
            if (Next >= 0x80 && Next <= 0x9E && Next != 0x97)
                AText[I + 1] = static_cast<char>(Next + 32);
            ++I;
        }
    }
    return AText;
}

std::string DecodeUtf8Field(const uint8_t* ABuffer, int64_t ALength, int64_t APosition, int64_t ACount)
{
    if (APosition < 0 || ACount <= 0 || APosition >= ALength)
        return {};
    const int64_t Count = std::min(ACount, ALength - APosition);
    std::string Text = DecodeText(teUTF8, ABuffer + APosition, static_cast<size_t>(Count));
    const size_t Nul = Text.find('\0');
    if (Nul != std::string::npos)
        Text.resize(Nul);
    return TrimText(Text);
}

int32_t DaysInMonth(int32_t AYear, int32_t AMonth)
{
    static const int32_t cDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (AMonth == 2 && AYear % 4 == 0 && (AYear % 100 != 0 || AYear % 400 == 0))
        return 29;
    return cDays[AMonth - 1];
}

void ClearFileInfo(TFileInfo& AFileInfo, int32_t ADriveNumber)
{
    if (Files != nullptr) {
        Files->ClearInfo(AFileInfo, ADriveNumber);
        return;
    }
    AFileInfo = TFileInfo();
    AFileInfo.aDriveNumber = ADriveNumber;
}

// The lower-case extension of a name with its dot, empty when it has none.
std::string ExtensionOf(const std::string& AName)
{
    const size_t Dot = AName.rfind('.');
    if (Dot == std::string::npos)
        return {};
    return LowerLatin1(TrimText(AName.substr(Dot)));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Walk state, cursors and chains
// ---------------------------------------------------------------------------------------------

// One running directory walk: where the entries go, the long-name pieces waiting for their short
// entry, and the queue of directories still to walk.
struct TFAT::TWalk
{
    // Analysis: the drive of the list (looked up for each step: the list may grow meanwhile).
    int32_t DriveNumber = -1;
    // Listing: the record given (it need not be one of the list).
    PDriveInfo Listed = nullptr;
    bool QueueFolders = false;
    bool RootDirOnly = false;
    bool ReportProgress = false;
    TFileArray* Result = nullptr;
    const TOnFilesGotten* OnFilesGotten = nullptr;
    bool CanBreak = false;
    TLFNs LFNs;
    // Directories found but not yet walked, in the order found, and every first cluster queued or
    // walked, so that none is walked twice.
    std::deque<uint32_t> FWaitingClusters;
    std::unordered_set<uint32_t> FAnalysedClusters;
    // The partition search: the geometry was found in this walk and the sectors collected until
    // then (this one among them) were walked, so the walk that found it stops.
    bool GeometryWalked = false;

    PDriveInfo Drive() const
    {
        if (Listed != nullptr)
            return Listed;
        if (Drives == nullptr || Drives->IsWrongNumber(DriveNumber))
            return nullptr;
        return &Drives->List[static_cast<size_t>(DriveNumber)];
    }
    bool Stopped() const { return CanBreak || !ContinueAnalyse; }
    bool AddWaitingCluster(uint32_t ACluster)
    {
        if (!FAnalysedClusters.insert(ACluster).second)
            return false;
        FWaitingClusters.push_back(ACluster);
        return true;
    }
    bool SetClusterAnalysed(uint32_t ACluster)
    {
        if (!FWaitingClusters.empty() && FWaitingClusters.front() == ACluster)
            FWaitingClusters.pop_front();
        return FAnalysedClusters.insert(ACluster).second;
    }
};

// What a file's walk along the recovery chain keeps: the free runs of the table, once a search for
// a free cluster turned out long (a nearly full volume), so that later searches are quick.
struct TFAT::TChain
{
    bool Indexed = false;
    std::vector<std::pair<uint32_t, uint32_t>> FreeRuns;

    void Build(const TDriveInfo* ADriveInfo, uint32_t ALast)
    {
        FreeRuns.clear();
        uint32_t Start = 0;
        bool InRun = false;
        for (uint32_t Cluster = 2; Cluster <= ALast; ++Cluster) {
            const bool Free = TableEntry(ADriveInfo, Cluster) == 0;
            if (Free && !InRun) {
                Start = Cluster;
                InRun = true;
            } else if (!Free && InRun) {
                FreeRuns.emplace_back(Start, Cluster - 1);
                InRun = false;
            }
        }
        if (InRun)
            FreeRuns.emplace_back(Start, ALast);
        Indexed = true;
    }
    // The first free cluster in AFrom..ALast, 0 when none.
    uint32_t FreeFrom(uint32_t AFrom, uint32_t ALast) const
    {
        if (AFrom > ALast)
            return 0;
        auto Run = std::lower_bound(FreeRuns.begin(), FreeRuns.end(), AFrom,
                                    [](const std::pair<uint32_t, uint32_t>& R, uint32_t V) { return R.second < V; });
        if (Run == FreeRuns.end())
            return 0;
        return std::max(Run->first, AFrom);
    }
};

// Where the last read of a file's data stopped: the cluster at byte Position of the file, the
// Index-th of its chain. Keyed by everything the chain depends on.
struct TFAT::TCursor
{
    const TDriveInfo* Drive = nullptr;
    const uint32_t* Table = nullptr;
    size_t TableSize = 0;
    int64_t FirstSector = 0;
    uint32_t DataFirstSector = 0;
    int32_t SectorsPerCluster = 0;
    int32_t BytesPerSector = 0;
    int64_t FirstCluster = 0;
    int64_t Size = 0;
    bool Deleted = false;
    int32_t IncDataSector = 0;

    uint32_t Cluster = 0;
    int64_t Position = 0;
    int64_t Index = 0;
    TChain Chain;

    bool Matches(const TCursor& AOther) const
    {
        return Drive == AOther.Drive && Table == AOther.Table && TableSize == AOther.TableSize &&
               FirstSector == AOther.FirstSector && DataFirstSector == AOther.DataFirstSector &&
               SectorsPerCluster == AOther.SectorsPerCluster && BytesPerSector == AOther.BytesPerSector &&
               FirstCluster == AOther.FirstCluster && Size == AOther.Size && Deleted == AOther.Deleted &&
               IncDataSector == AOther.IncDataSector;
    }
};

TFAT::TFAT() = default;
TFAT::~TFAT() = default;

// ---------------------------------------------------------------------------------------------
// Volumes and allocation tables
// ---------------------------------------------------------------------------------------------

bool TFAT::IsPartition(const TBytes& buf, int64_t AStart) const
try {
    if (AStart < 0)
        return false;
    const uint8_t* Data = buf.data();
    const auto Length = static_cast<int64_t>(buf.size());
    if (GetUIntFromBytes(Data, Length, AStart + cBootOEMName, 4) == cNTFSOEMName)
        return false;
    const uint64_t BytesPerSector = Word(Data, Length, AStart + cBootBytesPerSector);
    if (BytesPerSector == 0 || BytesPerSector % 512 != 0 || !IsPowerOfTwo(BytesPerSector))
        return false;
    const uint64_t SectorsPerCluster = Byte(Data, Length, AStart + cBootSectorsPerCluster);
    if (SectorsPerCluster == 0 || (SectorsPerCluster != 1 && SectorsPerCluster % 2 != 0))
        return false;
    const uint64_t Total =
        uint64_t(Word(Data, Length, AStart + cBootTotalSectors16)) + DWord(Data, Length, AStart + cBootTotalSectors32);
    if (Total / SectorsPerCluster > cMaxClusterCount)
        return false;
    return Byte(Data, Length, AStart + cBootSignature) == 0x55 &&
           Byte(Data, Length, AStart + cBootSignature + 1) == 0xAA;
} catch (...) {
    return false;
}

TFileSystem TFAT::GetFileSystem(const TBytes& buf, int64_t AStart) const
try {
    const uint8_t* Data = buf.data();
    const auto Length = static_cast<int64_t>(buf.size());
    const int64_t SectorsPerFAT = Word(Data, Length, AStart + cBootSectorsPerFAT16);
    if (SectorsPerFAT == 0)
        return fsFAT32;
    const int64_t SectorsPerCluster = Byte(Data, Length, AStart + cBootSectorsPerCluster);
    const int64_t BytesPerSector = Word(Data, Length, AStart + cBootBytesPerSector);
    if (SectorsPerCluster == 0 || BytesPerSector == 0)
        return fsUnknown;
    const int64_t Total =
        int64_t(Word(Data, Length, AStart + cBootTotalSectors16)) + DWord(Data, Length, AStart + cBootTotalSectors32);
    const int64_t FATCount = Byte(Data, Length, AStart + cBootFATCount) == 2 ? 2 : 1;
    const int64_t RootSectors =
        (int64_t(Word(Data, Length, AStart + cBootRootEntries)) * cEntrySize + BytesPerSector - 1) / BytesPerSector;
    const int64_t DataSectors =
        Total - Word(Data, Length, AStart + cBootReservedSectors) - FATCount * SectorsPerFAT - RootSectors;
    const int64_t Clusters = DataSectors / SectorsPerCluster;
    return Clusters < cFAT16MinClusters ? fsFAT12 : fsFAT16;
} catch (...) {
    return fsUnknown;
}

uint32_t TFAT::GetLastCluster(const TDriveInfo* ADriveInfo)
{
    if (ADriveInfo == nullptr)
        return 1;
    const TFATInfo& Info = ADriveInfo->FATInfo;
    if (Info.SectorsPerCluster <= 0 || ADriveInfo->SectorsCount <= int64_t(Info.DataFirstSector))
        return 1;
    // The clusters that the data area really holds: the boot sector's sector count includes the
    // reserved sectors, the FATs and the root directory, which hold none.
    int64_t Last = (ADriveInfo->SectorsCount - Info.DataFirstSector) / Info.SectorsPerCluster + 1;
    // Beyond these the FAT's own values (bad, end of chain) begin.
    const int64_t Highest = BadClusterValue(ADriveInfo->FileSystem) - 1;
    return static_cast<uint32_t>(std::min(Last, Highest));
}

bool TFAT::GetDriveInfo(PDriveInfo ADriveInfo, bool AFillTable)
try {
    if (ADriveInfo == nullptr)
        return false;
    if (ReadBootSector(ADriveInfo, ADriveInfo->FirstSector, AFillTable))
        return true;
    return ReadBootSector(ADriveInfo, ADriveInfo->FirstSector + cBackupBootSector, AFillTable);
} catch (...) {
    return false;
}

bool TFAT::ReadBootSector(PDriveInfo ADriveInfo, int64_t AStartingSector, bool AFillTable)
{
    TBytes Buffer;
    const int32_t DriveSectorSize = Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512;
    if (!SetBytesLength(Buffer, DriveSectorSize))
        return false;
    if (!ReadInto(ADriveInfo, AStartingSector, 1, Buffer.data(), DriveSectorSize) || !IsPartition(Buffer, 0))
        return false;
    const uint8_t* Data = Buffer.data();
    const auto Length = static_cast<int64_t>(Buffer.size());

    // Everything is derived and checked before the record changes.
    const int64_t BytesPerSector = Word(Data, Length, cBootBytesPerSector);
    const int64_t SectorsPerCluster = Byte(Data, Length, cBootSectorsPerCluster);
    const int64_t Total = int64_t(Word(Data, Length, cBootTotalSectors16)) + DWord(Data, Length, cBootTotalSectors32);
    const int64_t Reserved = Word(Data, Length, cBootReservedSectors);
    const int64_t FATCount = Byte(Data, Length, cBootFATCount) == 2 ? 2 : 1;
    TFileSystem Kind = ADriveInfo->FileSystem;
    if (!IsFATKind(Kind))
        Kind = GetFileSystem(Buffer, 0);
    if (!IsFATKind(Kind))
        return false;
    int64_t FATSize = 0;
    int64_t RootCluster = 0;
    int64_t RootEntries = 0;
    int64_t DataFirst = 0;
    int64_t RootSector = 0;
    if (Kind == fsFAT32) {
        FATSize = DWord(Data, Length, cBootSectorsPerFAT32);
        RootCluster = DWord(Data, Length, cBootRootCluster32);
        DataFirst = Reserved + FATSize * FATCount;
        RootSector = DataFirst + (RootCluster - 2) * SectorsPerCluster;
    } else {
        FATSize = Word(Data, Length, cBootSectorsPerFAT16);
        RootEntries = Word(Data, Length, cBootRootEntries);
        RootSector = Reserved + FATSize * FATCount;
        DataFirst = RootSector + (RootEntries * cEntrySize + BytesPerSector - 1) / BytesPerSector;
    }
    // A volume without a data area, or one whose layout does not fit the record, is no volume.
    if (Total <= 0 || DataFirst >= Total || DataFirst > int64_t(UINT32_MAX))
        return false;
    if (RootSector < 0 || RootSector >= Total)
        RootSector = 0;

    ADriveInfo->BytesPerSector = static_cast<int32_t>(BytesPerSector);
    ADriveInfo->DefaultBytesPerSector = BytesPerSector;
    ADriveInfo->SectorsCount = Total;
    ADriveInfo->DefaultSectorsCount = Total;
    ADriveInfo->DefaultSectorsPerCluster = SectorsPerCluster;
    if (!IsFATKind(ADriveInfo->FileSystem)) {
        ADriveInfo->FileSystem = Kind;
        ADriveInfo->DefaultSystem = Kind;
    }
    TFATInfo& Info = ADriveInfo->FATInfo;
    Info.SectorsPerCluster = static_cast<int32_t>(SectorsPerCluster);
    Info.FATFirstSector = static_cast<uint32_t>(Reserved);
    Info.FATCount = static_cast<int32_t>(FATCount);
    Info.FATSize = static_cast<uint32_t>(FATSize);
    Info.RootDirFirstCluster = static_cast<uint32_t>(RootCluster);
    Info.RootDirMaxFiles = static_cast<uint32_t>(RootEntries);
    Info.RootDirFirstSector = static_cast<uint32_t>(RootSector);
    Info.DataFirstSector = static_cast<uint32_t>(DataFirst);

    if (ADriveInfo->VolumeName.empty())
        ReadVolumeLabel(ADriveInfo, Buffer, 0);
    if (AFillTable && Info.FATTable.empty()) {
        std::vector<uint32_t> Table;
        FillTable(ADriveInfo, Table, 0);
        // The preview worker may be reading another file of the drive. Another thread that reads
        // drive information holds the read lock already and may not ask for the write lock.
        if (IsEngineThread()) {
            TEngineWriteLock Lock;
            ADriveInfo->FATInfo.FATTable.swap(Table);
        } else {
            ADriveInfo->FATInfo.FATTable.swap(Table);
        }
    }
    if (ADriveInfo->aFreeSize < 0)
        ADriveInfo->aFreeSize = GetFreeSize(ADriveInfo);
    return true;
}

bool TFAT::ReadVolumeLabel(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart)
{
    std::string Label = GetRootDirectoryLabel(ADriveInfo);
    if (Label.empty())
        Label = GetBootSectorLabel(ADriveInfo, buf, AStart);
    if (Label.empty())
        return false;
    ADriveInfo->VolumeName = Label;
    return true;
}

std::string TFAT::GetRootDirectoryLabel(PDriveInfo ADriveInfo)
{
    const int32_t SectorSize = ADriveInfo->BytesPerSector;
    TBytes Buffer;
    if (SectorSize <= 0 || !SetBytesLength(Buffer, SectorSize))
        return {};
    ReadInto(ADriveInfo, ADriveInfo->FirstSector + ADriveInfo->FATInfo.RootDirFirstSector, 1, Buffer.data(),
             SectorSize);
    TFileInfo Info;
    ClearFileInfo(Info, 0);
    std::u16string LongName;
    int32_t CheckSum = 0;
    bool AllZero = false;
    if (!ParseDirectoryEntry(ADriveInfo, Buffer.data(), SectorSize, 0, Info, LongName, CheckSum, AllZero, true))
        return {};
    return TrimText(Info.strName);
}

std::string TFAT::GetBootSectorLabel(const TDriveInfo* ADriveInfo, const TBytes& buf, int64_t AStart) const
{
    const int64_t Offset = AStart + (ADriveInfo->FileSystem == fsFAT32 ? cBootLabel32 : cBootLabel16);
    if (Offset < 0 || static_cast<int64_t>(buf.size()) < Offset + cBootLabelLength)
        return {};
    std::string Label;
    for (int64_t I = 0; I < cBootLabelLength; ++I)
        Label += ByteToChar(buf[static_cast<size_t>(Offset + I)]);
    Label = TrimText(Label);
    if (SameTextAscii(Label, "NO NAME"))
        return {};
    return Label;
}

void TFAT::FillTable(PDriveInfo ADriveInfo, std::vector<uint32_t>& AFATTable, int32_t AFATNumber)
try {
    AFATTable.clear();
    if (ADriveInfo == nullptr || AFATNumber < 0)
        return;
    const TFATInfo& Info = ADriveInfo->FATInfo;
    const TFileSystem Kind = ADriveInfo->FileSystem;
    // Entry width in half bytes: 3 (FAT12), 4 (FAT16), 8 (FAT32).
    const int64_t HalfBytes = Kind == fsFAT12 ? 3 : Kind == fsFAT16 ? 4 : Kind == fsFAT32 ? 8 : 0;
    const int64_t SectorSize = ADriveInfo->BytesPerSector;
    if (HalfBytes == 0 || SectorSize <= 0 || Info.SectorsPerCluster <= 0 || Info.FATSize == 0)
        return;
    // A FAT with far more entries than the volume has clusters is not loaded.
    const int64_t FATBytes = int64_t(Info.FATSize) * SectorSize;
    const double Capacity = double(FATBytes) * 2.0 / double(HalfBytes);
    if (Capacity > double(ADriveInfo->SectorsCount / Info.SectorsPerCluster) * 64.0)
        return;
    const uint32_t Last = GetLastCluster(ADriveInfo);
    if (Last < 2)
        return;
    int64_t Entries = std::min<int64_t>(int64_t(Last) + 1, static_cast<int64_t>(Capacity));
    // The bytes and sectors of the FAT that hold these entries.
    auto SectorsFor = [&](int64_t AEntries) {
        const int64_t Bytes = (AEntries * HalfBytes + 1) / 2;
        return (Bytes + SectorSize - 1) / SectorSize;
    };
    const int64_t FATStart = ADriveInfo->FirstSector + Info.FATFirstSector + int64_t(AFATNumber) * Info.FATSize;

    // The table is sized by the FAT that is there: when its last sector cannot be read (an image
    // cut short, a sector count from a damaged boot sector), the readable part decides.
    TBytes Sector;
    if (!SetBytesLength(Sector, SectorSize))
        return;
    auto Readable = [&](int64_t AIndex) {
        TReadStatus Status;
        return General != nullptr &&
               General->ReadSectors(ADriveInfo, FATStart + AIndex, 1, Sector.data(), true, &Status) > 0 &&
               Status.Unreadable.empty();
    };
    int64_t Sectors = SectorsFor(Entries);
    if (!Readable(Sectors - 1)) {
        int64_t Low = -1;
        int64_t High = Sectors - 1;
        while (High - Low > 1) {
            const int64_t Middle = Low + (High - Low) / 2;
            if (Readable(Middle))
                Low = Middle;
            else
                High = Middle;
        }
        if (Low < 0)
            return;
        Sectors = Low + 1;
        Entries = std::min(Entries, Sectors * SectorSize * 2 / HalfBytes);
    }
    if (Entries <= 2 || !SetCardinalsLength(AFATTable, Entries))
        return;

    const int64_t ChunkSectors = 3 * std::max<int64_t>(1, cFATChunkUnit / SectorSize);
    TBytes Chunk;
    if (!SetBytesLength(Chunk, std::min(ChunkSectors, Sectors) * SectorSize)) {
        AFATTable.clear();
        return;
    }
    const auto ChunkLength = static_cast<int64_t>(Chunk.size());
    for (int64_t First = 0; First < Sectors; First += ChunkSectors) {
        const int64_t Count = std::min(ChunkSectors, Sectors - First);
        ReadInto(ADriveInfo, FATStart + First, Count, Chunk.data(), ChunkLength);
        const int64_t ByteStart = First * SectorSize;
        const int64_t ByteEnd = ByteStart + Count * SectorSize;
        // The entries whose first byte lies in this chunk (chunks hold whole FAT12 entry pairs).
        const int64_t From = std::max<int64_t>(2, (ByteStart * 2 + HalfBytes - 1) / HalfBytes);
        const int64_t To = std::min(Entries, (ByteEnd * 2 + HalfBytes - 1) / HalfBytes);
        const uint8_t* Data = Chunk.data();
        for (int64_t I = From; I < To; ++I) {
            const int64_t Position = I * HalfBytes / 2 - ByteStart;
            uint32_t Value = 0;
            if (Kind == fsFAT12)
                Value = MakeFAT12Entry(static_cast<uint8_t>(Byte(Data, ChunkLength, Position)),
                                       static_cast<uint8_t>(Byte(Data, ChunkLength, Position + 1)), I % 2 == 0);
            else
                Value = static_cast<uint32_t>(GetUIntFromBytes(Data, ChunkLength, Position, HalfBytes / 2));
            AFATTable[static_cast<size_t>(I)] = Value;
        }
        Pump();
    }
} catch (...) {
    NoteAnalyseFailure();
}

bool TFAT::IsClusterBad(const TDriveInfo* ADriveInfo, uint32_t AClusterNumber) const
{
    if (ADriveInfo == nullptr || !IsFATKind(ADriveInfo->FileSystem))
        return false;
    return EntryValue(ADriveInfo->FileSystem, AClusterNumber) == BadClusterValue(ADriveInfo->FileSystem);
}

bool TFAT::IsClusterEOF(const TDriveInfo* ADriveInfo, uint32_t AClusterNumber) const
{
    if (ADriveInfo == nullptr || !IsFATKind(ADriveInfo->FileSystem))
        return false;
    return EntryValue(ADriveInfo->FileSystem, AClusterNumber) > BadClusterValue(ADriveInfo->FileSystem);
}

uint32_t TFAT::GetNextCluster(const TDriveInfo* ADriveInfo, uint32_t ACluster) const
{
    const std::vector<uint32_t>& Table = ADriveInfo->FATInfo.FATTable;
    const uint32_t Last = GetLastCluster(ADriveInfo);
    if (Table.empty() || ACluster < 2 || ACluster > Last)
        return 0;
    const uint32_t Value = TableEntry(ADriveInfo, ACluster);
    // Free, bad and end-of-chain entries end the chain, and so does a successor outside the data
    // area (it would map onto whatever follows the volume).
    if (Value >= BadClusterValue(ADriveInfo->FileSystem) || Value < 2 || Value > Last)
        return 0;
    return Value;
}

bool TFAT::IsClusterFree(const TDriveInfo* ADriveInfo, uint32_t ACluster) const
{
    if (ADriveInfo->FATInfo.FATTable.empty() || ACluster > GetLastCluster(ADriveInfo))
        return true;
    const uint32_t Value = TableEntry(ADriveInfo, ACluster);
    return Value == 0 || Value == BadClusterValue(ADriveInfo->FileSystem);
}

int64_t TFAT::GetFreeSize(PDriveInfo ADriveInfo)
try {
    // Without a loaded table one is loaded for this count only.
    std::vector<uint32_t> Loaded;
    const std::vector<uint32_t>* Table = &ADriveInfo->FATInfo.FATTable;
    if (Table->empty()) {
        FillTable(ADriveInfo, Loaded, 0);
        if (Loaded.empty())
            return -1;
        Table = &Loaded;
    }
    // Free clusters among those the data area holds; entries beyond a FAT cut short read as free.
    const uint32_t Last = GetLastCluster(ADriveInfo);
    int64_t Free = 0;
    for (uint32_t Cluster = 2; Cluster <= Last && Last >= 2; ++Cluster) {
        if (Cluster >= Table->size() || EntryValue(ADriveInfo->FileSystem, (*Table)[Cluster]) == 0)
            ++Free;
    }
    return Free * ClusterBytes(ADriveInfo);
} catch (...) {
    return -1;
}

// ---------------------------------------------------------------------------------------------
// The directory walk
// ---------------------------------------------------------------------------------------------

std::string TFAT::ByteToChar(uint8_t AByte)
{
    // Latin-1: the byte is the character's code.
    if (AByte < 0x80)
        return std::string(1, static_cast<char>(AByte));
    return {static_cast<char>(0xC0 | (AByte >> 6)), static_cast<char>(0x80 | (AByte & 0x3F))};
}

std::string TFAT::GetShortName(const uint8_t* ABuffer, int64_t ALength, int64_t APosition, int64_t ACount)
{
    if (ACount <= 0)
        return {};
    const uint32_t First = Byte(ABuffer, ALength, APosition);
    std::string Result =
        (First == cDeletedMark || First == 0) ? std::string("?") : ByteToChar(static_cast<uint8_t>(First));
    for (int64_t I = 1; I < ACount; ++I)
        Result += ByteToChar(static_cast<uint8_t>(Byte(ABuffer, ALength, APosition + I)));
    Result = TrimText(Result);
    // Names that a system stored as UTF-8 show these two characters when read byte by byte.
    if (Result.find("\xC2\xA6") != std::string::npos || Result.find("\xC2\xAC") != std::string::npos) {
        Result = DecodeUtf8Field(ABuffer, ALength, APosition, ACount);
        if (Result.empty())
            Result = "?" + DecodeUtf8Field(ABuffer, ALength, APosition + 2, ACount - 2);
    }
    return Result;
}

TDateTime TFAT::FATTimeToDateTime(uint32_t ADate, uint32_t ATime, uint32_t ACount)
{
    ADate &= 0xFFFF;
    ATime &= 0xFFFF;
    if (ADate == 0)
        return 0;
    const int32_t Day = ADate & 0x1F;
    const int32_t Month = (ADate >> 5) & 0x0F;
    const int32_t Year = 1980 + int32_t(ADate >> 9);
    const int32_t Second = int32_t(ATime & 0x1F) * 2;
    const int32_t Minute = (ATime >> 5) & 0x3F;
    const int32_t Hour = ATime >> 11;
    if (Month < 1 || Month > 12 || Day < 1 || Day > DaysInMonth(Year, Month) || Hour > 23 || Minute > 59 || Second > 59)
        return 0;
    // The stamp is the local wall clock: to UTC by the zone's rules, then back to local time.
    std::tm Fields{};
    Fields.tm_year = Year - 1900;
    Fields.tm_mon = Month - 1;
    Fields.tm_mday = Day;
    Fields.tm_hour = Hour;
    Fields.tm_min = Minute;
    Fields.tm_sec = Second;
    Fields.tm_isdst = -1;
    errno = 0;
    const time_t Universal = mktime(&Fields);
    if (Universal == time_t(-1) && errno != 0)
        return 0;
    TDateTime Result = ToLocalTime(UnixTimeToDateTime(double(Universal)));
    if (ACount / 100 >= 1)
        Result += 1.0 / 86400.0;
    return Result;
}

uint8_t TFAT::ShortNameCheckSum(const uint8_t* AName)
{
    uint8_t Sum = 0;
    for (int64_t I = 0; I < cShortNameLength; ++I)
        Sum = static_cast<uint8_t>(((Sum & 1) << 7) + (Sum >> 1) + AName[I]);
    return Sum;
}

bool TFAT::ParseDirectoryEntry(const TDriveInfo* ADriveInfo, const uint8_t* ABuffer, int64_t ALength, int64_t APosition,
                               TFileInfo& AFileInfo, std::u16string& ALongName, int32_t& ACheckSum, bool& AAllZero,
                               bool AVolumeLabel) const
{
    ALongName.clear();
    if (APosition < 0 || APosition + cEntrySize > ALength) {
        AAllZero = true;
        return false;
    }
    const uint8_t* Entry = ABuffer + APosition;
    AAllZero = std::all_of(Entry, Entry + cEntrySize, [](uint8_t B) { return B == 0; });
    if (AAllZero)
        return false;
    // "." and "..".
    const auto DotOrSpace = [](uint8_t B) { return B == '.' || B == ' '; };
    if (DotOrSpace(Entry[0]) && DotOrSpace(Entry[1]) &&
        std::all_of(Entry + 2, Entry + cShortNameLength, [](uint8_t B) { return B == ' '; }))
        return false;
    const uint32_t Attributes = Entry[cEntryAttributes];
    if (Attributes == cAttributeLongName) {
        for (const int64_t Offset : cLongNameCharacters) {
            const auto Char = static_cast<char16_t>(Word(Entry, cEntrySize, Offset));
            if (Char != 0x0000 && Char != 0xFFFF)
                ALongName += Char;
        }
        ACheckSum = Entry[cLongNameCheckSum];
        return true;
    }
    const bool IsLabel = (Attributes & cAttributeVolumeLabel) != 0;
    if (IsLabel != AVolumeLabel)
        return true;
    AFileInfo.blnFolder = (Attributes & cAttributeDirectory) != 0;
    AFileInfo.blnDeleted = Entry[0] == cDeletedMark || Entry[0] == 0;
    AFileInfo.Atributes.blnReadOnly = (Attributes & cAttributeReadOnly) != 0;
    AFileInfo.Atributes.blnHidden = (Attributes & cAttributeHidden) != 0;
    AFileInfo.Atributes.blnSystem = (Attributes & cAttributeSystem) != 0;
    AFileInfo.Atributes.blnArchive = (Attributes & cAttributeArchive) != 0;
    AFileInfo.aSize = DWord(Entry, cEntrySize, cEntryFileSize);
    AFileInfo.DefaultSize = AFileInfo.aSize;
    AFileInfo.FirstCluster =
        int64_t(Word(Entry, cEntrySize, cEntryClusterHigh)) * 65536 + Word(Entry, cEntrySize, cEntryClusterLow);
    // A volume the partition search placed by its folders alone has no table in memory: its
    // clusters' state is unknown, not free.
    if (!AFileInfo.blnDeleted && AFileInfo.aSize > 0 && !ADriveInfo->FATInfo.FATTable.empty())
        AFileInfo.blnDeleted = IsClusterFree(ADriveInfo, static_cast<uint32_t>(AFileInfo.FirstCluster));
    if (AVolumeLabel) {
        AFileInfo.strName = GetShortName(Entry, cEntrySize, 0, cShortNameLength);
    } else {
        std::string Extension;
        for (int64_t I = 0; I < cShortNameLength - cBaseNameLength; ++I)
            Extension += ByteToChar(Entry[cEntryExtension + I]);
        Extension = TrimText(LowerLatin1(Extension));
        AFileInfo.strName = GetShortName(Entry, cEntrySize, 0, cBaseNameLength);
        if (!Extension.empty())
            AFileInfo.strName += "." + Extension;
    }
    AFileInfo.TimeStamp.dtCreated =
        FATTimeToDateTime(Word(Entry, cEntrySize, cEntryCreationDate), Word(Entry, cEntrySize, cEntryCreationTime),
                          Entry[cEntryCreationCount]);
    AFileInfo.TimeStamp.dtModified = FATTimeToDateTime(Word(Entry, cEntrySize, cEntryModificationDate),
                                                       Word(Entry, cEntrySize, cEntryModificationTime), 0);
    AFileInfo.TimeStamp.dtAccessed = FATTimeToDateTime(Word(Entry, cEntrySize, cEntryAccessDate), 0, 0);
    return !AFileInfo.strName.empty();
}

bool TFAT::ReadDirectoryEntry(TWalk& AWalk, const uint8_t* ABuffer, int64_t ALength, int64_t APosition,
                              TFileInfo& AFileInfo, bool& AAllZero)
{
    const PDriveInfo Drive = AWalk.Drive();
    ClearFileInfo(AFileInfo, -1);
    if (Drive == nullptr) {
        AAllZero = true;
        return false;
    }
    std::u16string LongName;
    int32_t CheckSum = 0;
    const bool Result =
        ParseDirectoryEntry(Drive, ABuffer, ALength, APosition, AFileInfo, LongName, CheckSum, AAllZero, false);
    if (!LongName.empty()) {
        AWalk.LFNs.push_back({std::move(LongName), CheckSum});
        return Result;
    }
    if (!AWalk.LFNs.empty()) {
        // A file entry (not a label, not rejected) takes the pieces that belong to it. A live entry
        // proves that by the checksum of its short name; a deleted one has lost its first byte, so
        // the last piece's checksum names the pieces.
        const uint8_t* Entry = APosition + cEntrySize <= ALength ? ABuffer + APosition : nullptr;
        const bool IsFile = Result && !AFileInfo.strName.empty() && Entry != nullptr &&
                            (Entry[cEntryAttributes] & cAttributeVolumeLabel) == 0;
        if (IsFile) {
            const bool Live = Entry[0] != cDeletedMark && Entry[0] != 0;
            const int32_t Wanted = Live ? ShortNameCheckSum(Entry) : AWalk.LFNs.back().CheckSum;
            std::u16string Name;
            for (auto Piece = AWalk.LFNs.rbegin(); Piece != AWalk.LFNs.rend(); ++Piece) {
                if (Piece->CheckSum == Wanted)
                    Name += Piece->Name;
            }
            std::string Text = Utf16ToUtf8(Name);
            if (!TrimText(Text).empty())
                AFileInfo.strName = std::move(Text);
        }
        AWalk.LFNs.clear();
    }
    if (AWalk.QueueFolders && !AFileInfo.strName.empty() && !AAllZero && AFileInfo.blnFolder &&
        FindDeletedFolderCluster(Drive, AFileInfo))
        AWalk.AddWaitingCluster(static_cast<uint32_t>(AFileInfo.FirstCluster & 0xFFFFFFFF));
    Pump();
    return Result;
}

bool TFAT::IsDirectoryStart(const TDriveInfo* ADriveInfo, const uint8_t* ABuffer, int64_t ALength, int64_t AStart,
                            bool ARootMode) const
{
    if (AStart < 0 || AStart + 2 * cEntrySize > ALength)
        return false;
    if (ARootMode) {
        if (ADriveInfo->FATInfo.SectorsPerCluster == 0)
            return false;
        const uint32_t Last = GetLastCluster(ADriveInfo);
        for (const int64_t Entry : {AStart, AStart + cEntrySize}) {
            const uint64_t Cluster = uint64_t(Word(ABuffer, ALength, Entry + cEntryClusterHigh)) << 16 |
                                     Word(ABuffer, ALength, Entry + cEntryClusterLow);
            if (Cluster > Last && Byte(ABuffer, ALength, Entry + cEntryAttributes) != cAttributeLongName)
                return false;
        }
        return true;
    }
    const uint8_t* Dot = ABuffer + AStart;
    const uint8_t* DotDot = Dot + cEntrySize;
    const auto Spaces = [](const uint8_t* AFrom, const uint8_t* ATo) {
        return std::all_of(AFrom, ATo, [](uint8_t B) { return B == ' '; });
    };
    return Dot[0] == '.' && Spaces(Dot + 1, Dot + cShortNameLength) && DotDot[0] == '.' && DotDot[1] == '.' &&
           Spaces(DotDot + 2, DotDot + cShortNameLength);
}

bool TFAT::DetectGeometry(TWalk& AWalk, const TBytes& ABuffer, int64_t AStart, int64_t ASectorNumber)
{
    // Cluster geometry is guessed from directory clusters only while the partition search scans a
    // disk for volumes without a boot sector; every other walk knows it from the boot sector.
    PDriveInfo Drive = AWalk.Drive();
    if (Drive == nullptr || !IsFullPartRecAnalyse() || Drive->FATInfo.SectorsPerCluster > 0)
        return true;
    AddWaitingSector(Drive, ASectorNumber);
    const int64_t Length = static_cast<int64_t>(ABuffer.size());
    const uint32_t X = Word(ABuffer.data(), Length, AStart + cEntryClusterHigh) << 16 |
                       Word(ABuffer.data(), Length, AStart + cEntryClusterLow);
    if (X < 2)
        return false;
    TFATInfo& Info = Drive->FATInfo;
    if (Info.LastSector == 0) {
        Info.LastSector = static_cast<uint32_t>(ASectorNumber);
        Info.LastCluster = X;
        return false;
    }
    const int64_t SectorDistance = ASectorNumber - int64_t(Info.LastSector);
    const uint32_t ClusterDistance = X - Info.LastCluster;
    if (ClusterDistance == 0)
        return false;
    int64_t Quotient = 0;
    if (SectorDistance > 0 && SectorDistance % ClusterDistance == 0)
        Quotient = SectorDistance / ClusterDistance;
    const bool PowerOfTwo = Quotient >= 2 && Quotient <= 128 && (Quotient & (Quotient - 1)) == 0;
    const int64_t DataFirstSector = ASectorNumber - (int64_t(X) - 2) * Quotient;
    const bool Root16 = Drive->FileSystem != fsFAT32;
    // A data area that would begin before the drive (or leave no room for a FAT12/16 root) is no
    // geometry of this drive.
    if (!PowerOfTwo || DataFirstSector < (Root16 ? cRootDirSectors16 : 0) || DataFirstSector > UINT32_MAX) {
        Info.LastSector = static_cast<uint32_t>(ASectorNumber);
        Info.LastCluster = X;
        return false;
    }
    Info.SectorsPerCluster = static_cast<int32_t>(Quotient);
    Info.DataFirstSector = static_cast<uint32_t>(DataFirstSector);
    if (Root16 && LooksLikeFAT32Root(Drive, DataFirstSector)) {
        // The placeholder's kind is only the default: a FAT32 volume keeps its root in cluster 2,
        // where a FAT16 volume's data begin, and nothing in the 32 sectors before.
        Drive->FileSystem = fsFAT32;
        Drive->DefaultSystem = fsFAT32;
        Info.RootDirMaxFiles = 0;
        Info.RootDirFirstSector = Info.DataFirstSector;
        Info.RootDirFirstCluster = 2;
    } else if (Root16) {
        Info.RootDirFirstSector = static_cast<uint32_t>(DataFirstSector - cRootDirSectors16);
        Info.RootDirMaxFiles = cRootDirEntries16;
    } else {
        Info.RootDirFirstSector = Info.DataFirstSector;
        Info.RootDirFirstCluster = 2;
    }
    AnalyseWaitingSectors(AWalk);
    AWalk.GeometryWalked = true;
    return true;
}

bool TFAT::LooksLikeFAT32Root(PDriveInfo ADriveInfo, int64_t ADataFirstSector)
{
    const int64_t SectorSize = ADriveInfo->BytesPerSector;
    TBytes Before;
    TBytes First;
    if (SectorSize < cEntrySize * 2 || ADataFirstSector < cRootDirSectors16 || !SetBytesLength(Before, SectorSize) ||
        !SetBytesLength(First, SectorSize))
        return false;
    ReadInto(ADriveInfo, ADriveInfo->FirstSector + ADataFirstSector - cRootDirSectors16, 1, Before.data(), SectorSize);
    ReadInto(ADriveInfo, ADriveInfo->FirstSector + ADataFirstSector, 1, First.data(), SectorSize);
    // A FAT16 root's first entry is in use on any volume that has files; the first cluster of a
    // FAT32 volume is its root, which is no folder's first cluster ("." and "..").
    return Before[0] == 0 && First[0] != 0 && First[0] != '.' &&
           IsDirectoryStart(ADriveInfo, First.data(), SectorSize, 0, true);
}

void TFAT::AddWaitingSector(PDriveInfo ADriveInfo, int64_t ASectorNumber)
{
    ADriveInfo->FATInfo.WaitingSectors.push_back(ASectorNumber);
}

void TFAT::AnalyseWaitingSectors(TWalk& AWalk)
{
    PDriveInfo Drive = AWalk.Drive();
    if (Drive == nullptr)
        return;
    TWalk Root;
    Root.DriveNumber = AWalk.DriveNumber;
    Root.Listed = AWalk.Listed;
    if (Drive->FileSystem == fsFAT32)
        AnalyseRootCluster(Root);
    else
        AnalyseRootDirectory(Root);
    std::vector<int64_t> Waiting;
    Drive = AWalk.Drive();
    if (Drive == nullptr)
        return;
    Waiting.swap(Drive->FATInfo.WaitingSectors);
    TBytes Buffer;
    for (const int64_t W : Waiting) {
        Drive = AWalk.Drive();
        if (Drive == nullptr)
            return;
        const TFATInfo& Info = Drive->FATInfo;
        const int64_t SectorsPerCluster = Info.SectorsPerCluster;
        if (W != int64_t(Info.RootDirFirstSector) && W >= int64_t(Info.DataFirstSector) && SectorsPerCluster > 0 &&
            (W - int64_t(Info.DataFirstSector)) % SectorsPerCluster == 0 &&
            SetBytesLength(Buffer, ClusterBytes(Drive))) {
            ReadInto(Drive, Drive->FirstSector + W, SectorsPerCluster, Buffer.data(),
                     static_cast<int64_t>(Buffer.size()));
            TWalk Walk;
            Walk.DriveNumber = AWalk.DriveNumber;
            Walk.Listed = AWalk.Listed;
            AnalyseDirectoryCluster(
                Walk, Buffer, 0, static_cast<uint32_t>((W - int64_t(Info.DataFirstSector)) / SectorsPerCluster + 2), W);
        }
        Pump();
        if (!ContinueAnalyse)
            break;
    }
}

bool TFAT::Deliver(TWalk& AWalk, TFileInfo& AFileInfo, int64_t AParent)
{
    if (AWalk.Result == nullptr) {
        AFileInfo.aDriveNumber = AWalk.DriveNumber;
        if (Files != nullptr)
            Files->Add(AFileInfo, AParent, true);
        return true;
    }
    if (AWalk.RootDirOnly)
        AFileInfo.blnDeleted = false;
    // Entries of a drive of the list are built as the found-file list would hold them; those of a
    // record of the caller's own (the RAID layout search) name no drive.
    AFileInfo.aDriveNumber = AWalk.DriveNumber;
    TFile File;
    File.ParentCluster = AParent;
    File.FileInfo = AFileInfo;
    AWalk.Result->push_back(File);
    if (AWalk.OnFilesGotten != nullptr && *AWalk.OnFilesGotten) {
        const TFileArray One{std::move(File)};
        (*AWalk.OnFilesGotten)(AWalk.Listed, One, AWalk.CanBreak);
    }
    return !AWalk.CanBreak;
}

void TFAT::AnalyseDirectoryCluster(TWalk& AWalk, const TBytes& ABuffer, int64_t AStart, uint32_t ACluster,
                                   int64_t ASectorNumber)
{
    PDriveInfo Drive = AWalk.Drive();
    if (Drive == nullptr)
        return;
    const bool Root = ACluster != 0 && ACluster == Drive->FATInfo.RootDirFirstCluster;
    const auto GivenLength = static_cast<int64_t>(ABuffer.size());
    if (!IsDirectoryStart(Drive, ABuffer.data(), GivenLength, AStart, Root))
        return;
    if (AWalk.Result == nullptr && !DetectGeometry(AWalk, ABuffer, AStart, ASectorNumber))
        return;
    if (AWalk.GeometryWalked) {
        // The collected sectors, this one among them, were walked under their own clusters.
        AWalk.GeometryWalked = false;
        return;
    }
    const int64_t SectorSize = Drive->BytesPerSector;
    const int64_t SectorsPerCluster = Drive->FATInfo.SectorsPerCluster;
    const int64_t Size = ClusterBytes(Drive);
    TBytes Cluster;
    if (Size <= 0 || !SetBytesLength(Cluster, Size))
        return;
    const int64_t Given = std::max<int64_t>(0, std::min(Size, GivenLength - AStart));
    std::copy(ABuffer.begin() + AStart, ABuffer.begin() + AStart + Given, Cluster.begin());
    const int64_t Parent = Root ? cRootCluster : int64_t(ACluster);
    const int64_t EntriesPerSector = SectorSize / cEntrySize;
    TFileInfo Info;
    uint32_t X = ACluster;
    for (int32_t Step = 0; Step < cMaxDirectoryClusters; ++Step) {
        if (Step > 0 || Given < Size) {
            Drive = AWalk.Drive();
            if (Drive == nullptr || !ReadClusters(Drive, X, 1, Cluster.data()))
                return;
        }
        for (int64_t J = 0; J < SectorsPerCluster; ++J) {
            bool AllZero = false;
            for (int64_t K = 0; K < EntriesPerSector; ++K) {
                const int64_t Position = J * SectorSize + K * cEntrySize;
                if (ReadDirectoryEntry(AWalk, Cluster.data(), Size, Position, Info, AllZero)) {
                    if (!Info.strName.empty() && !Deliver(AWalk, Info, Parent))
                        return;
                } else if (Root || Step > 0 || J > 0 || K > 1) {
                    // A rejected entry ends its sector; "." and ".." open a folder's first sector.
                    if (AWalk.Stopped())
                        return;
                    break;
                }
                if (AWalk.Stopped())
                    return;
            }
            if (AWalk.Result != nullptr) {
                Pump();
                if (AWalk.Stopped())
                    return;
            }
            if (AllZero)
                return;
        }
        Drive = AWalk.Drive();
        if (Drive == nullptr)
            return;
        const uint32_t Next = GetNextCluster(Drive, X);
        if (Next == 0 || Next == X)
            return;
        X = Next;
    }
}

void TFAT::AnalyseRootDirectory(TWalk& AWalk)
{
    const PDriveInfo Drive = AWalk.Drive();
    if (Drive == nullptr || Drive->BytesPerSector <= 0)
        return;
    const int64_t SectorSize = Drive->BytesPerSector;
    const int64_t Sectors = (int64_t(Drive->FATInfo.RootDirMaxFiles) * cEntrySize + SectorSize - 1) / SectorSize;
    TBytes Buffer;
    if (Sectors <= 0 || !SetBytesLength(Buffer, Sectors * SectorSize))
        return;
    ReadInto(Drive, Drive->FirstSector + Drive->FATInfo.RootDirFirstSector, Sectors, Buffer.data(),
             static_cast<int64_t>(Buffer.size()));
    AnalyseRootDirectorySectors(AWalk, Buffer, 0);
}

void TFAT::AnalyseRootDirectorySectors(TWalk& AWalk, const TBytes& ABuffer, int64_t AStart)
{
    const PDriveInfo Drive = AWalk.Drive();
    if (Drive == nullptr || Drive->BytesPerSector <= 0 || Drive->FATInfo.RootDirMaxFiles == 0)
        return;
    if (!IsDirectoryStart(Drive, ABuffer.data(), static_cast<int64_t>(ABuffer.size()), AStart, true))
        return;
    const int64_t SectorSize = Drive->BytesPerSector;
    const int64_t MaxFiles = Drive->FATInfo.RootDirMaxFiles;
    const int64_t Bytes = (MaxFiles * cEntrySize + SectorSize - 1) / SectorSize * SectorSize;
    const uint8_t* Data = ABuffer.data() + AStart;
    int64_t Length = static_cast<int64_t>(ABuffer.size()) - AStart;
    TBytes Own;
    if (Length < Bytes) {
        if (!SetBytesLength(Own, Bytes))
            return;
        ReadInto(Drive, Drive->FirstSector + Drive->FATInfo.RootDirFirstSector, Bytes / SectorSize, Own.data(), Bytes);
        Data = Own.data();
        Length = Bytes;
    }
    TFileInfo Info;
    const int64_t Limit = std::min<int64_t>(MaxFiles, cMaxRootEntries);
    for (int64_t J = 0; J < Limit; ++J) {
        bool AllZero = false;
        if (!ReadDirectoryEntry(AWalk, Data, Length, J * cEntrySize, Info, AllZero))
            return;
        if (!Info.strName.empty() && !Deliver(AWalk, Info, cRootCluster))
            return;
        if (AWalk.Stopped())
            return;
    }
}

void TFAT::AnalyseRootCluster(TWalk& AWalk)
{
    const PDriveInfo Drive = AWalk.Drive();
    const int64_t Size = Drive != nullptr ? ClusterBytes(Drive) : 0;
    TBytes Buffer;
    if (Size <= 0 || !SetBytesLength(Buffer, Size))
        return;
    const uint32_t Root = Drive->FATInfo.RootDirFirstCluster;
    ReadClusters(Drive, Root, 1, Buffer.data());
    // A folder entry that points back at the root must not walk it a second time.
    if (AWalk.QueueFolders)
        AWalk.FAnalysedClusters.insert(Root);
    AnalyseDirectoryCluster(AWalk, Buffer, 0, Root, -1);
    if (AWalk.QueueFolders)
        AWalk.SetClusterAnalysed(Root);
}

void TFAT::AnalyseWaitingClusters(TWalk& AWalk)
{
    double Progress = 0;
    TBytes Buffer;
    while (!AWalk.FWaitingClusters.empty()) {
        const uint32_t X = AWalk.FWaitingClusters.front();
        const PDriveInfo Drive = AWalk.Drive();
        if (Drive == nullptr)
            return;
        const int64_t Size = ClusterBytes(Drive);
        if (Size > 0 && SetBytesLength(Buffer, Size) && ReadClusters(Drive, X, 1, Buffer.data()))
            AnalyseDirectoryCluster(AWalk, Buffer, 0, X, -1);
        AWalk.SetClusterAnalysed(X);
        if (AWalk.ReportProgress) {
            const size_t Waiting = AWalk.FWaitingClusters.size();
            Progress = Waiting == 0 ? 1.0 : Progress + (1.0 - Progress) / double(Waiting);
            DoAnalyseProgressChanged(Progress);
        }
        Pump();
        if (AWalk.Stopped())
            return;
    }
}

bool TFAT::FindDeletedFolderCluster(PDriveInfo ADriveInfo, TFileInfo& AFileInfo)
{
    if (ADriveInfo->FileSystem != fsFAT32 || !AFileInfo.blnDeleted || !AFileInfo.blnFolder ||
        AFileInfo.FirstCluster > 0xFFFF)
        return true;
    const int64_t SectorSize = ADriveInfo->BytesPerSector;
    TBytes Sector;
    if (SectorSize <= 0 || !SetBytesLength(Sector, SectorSize))
        return false;
    const uint32_t Last = GetLastCluster(ADriveInfo);
    const int64_t Stored = AFileInfo.FirstCluster;
    for (int64_t K = 0; K < cMaxHighWordCandidates; ++K) {
        const int64_t X = Stored + K * cHighWordStep;
        if (X >= 2 && X <= Last) {
            const int64_t At = ADriveInfo->FirstSector + ADriveInfo->FATInfo.DataFirstSector +
                               (X - 2) * ADriveInfo->FATInfo.SectorsPerCluster;
            if (!ReadInto(ADriveInfo, At, 1, Sector.data(), SectorSize))
                return false;
            if (IsDirectoryStart(ADriveInfo, Sector.data(), SectorSize, 0, false)) {
                AFileInfo.FirstCluster = X;
                return true;
            }
        }
        if (Stored + (K + 1) * cHighWordStep > Last)
            return false;
        Pump();
        if (!ContinueAnalyse)
            return false;
    }
    return false;
}

void TFAT::AnalyseSystem(int32_t ADriveNumber)
try {
    // Failures that a walk below swallows leave the analysis incomplete.
    const int64_t Failures = AnalyseFailureCount();
    DoAnalyseProgressChanged(0);
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    {
        TEngineWriteLock Lock;
        Drives->List[static_cast<size_t>(ADriveNumber)].Analysed = aiPartial;
    }
    TWalk Walk;
    Walk.DriveNumber = ADriveNumber;
    Walk.QueueFolders = true;
    Walk.ReportProgress = true;
    if (!GetDriveInfo(Walk.Drive(), true) || Walk.Drive() == nullptr)
        return;
    if (Walk.Drive()->FileSystem == fsFAT32)
        AnalyseRootCluster(Walk);
    else
        AnalyseRootDirectory(Walk);
    if (ContinueAnalyse)
        AnalyseWaitingClusters(Walk);
    if (ContinueAnalyse && AnalyseFailureCount() == Failures && !Drives->IsWrongNumber(ADriveNumber)) {
        {
            TEngineWriteLock Lock;
            Drives->List[static_cast<size_t>(ADriveNumber)].Analysed = aiFull;
        }
        DoAnalyseProgressChanged(1);
    }
} catch (...) {
    NoteAnalyseFailure();
}

void TFAT::GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten)
try {
    if (ADriveInfo == nullptr || !GetDriveInfo(ADriveInfo, !ARootDirOnly))
        return;
    TWalk Walk;
    Walk.Listed = ADriveInfo;
    if (Drives != nullptr && !Drives->List.empty() && ADriveInfo >= &Drives->List.front() &&
        ADriveInfo <= &Drives->List.back())
        Walk.DriveNumber = static_cast<int32_t>(ADriveInfo - &Drives->List.front());
    Walk.QueueFolders = !ARootDirOnly;
    Walk.RootDirOnly = ARootDirOnly;
    Walk.Result = &AResult;
    Walk.OnFilesGotten = &OnFilesGotten;
    if (ADriveInfo->FileSystem == fsFAT32)
        AnalyseRootCluster(Walk);
    else
        AnalyseRootDirectory(Walk);
    if (!Walk.CanBreak && ContinueAnalyse && !ARootDirOnly)
        AnalyseWaitingClusters(Walk);
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// The partition search
// ---------------------------------------------------------------------------------------------

void TFAT::AnalyseRoot(int32_t ADriveNumber)
{
    TWalk Walk;
    Walk.DriveNumber = ADriveNumber;
    const PDriveInfo Drive = Walk.Drive();
    if (Drive == nullptr || Drive->FATInfo.RootDirFirstSector == 0)
        return;
    if (Drive->FileSystem == fsFAT32)
        AnalyseRootCluster(Walk);
    else
        AnalyseRootDirectory(Walk);
}

void TFAT::PartRecAnalyseForNewDrive(const TBytes& buf, int64_t AStart, int32_t ADriveNumber, int64_t ASectorNumber)
try {
    if (Drives == nullptr || Drives->PartRecInfo.FoundDrives.empty() || Drives->IsWrongNumber(ADriveNumber))
        return;
    const int64_t Length = static_cast<int64_t>(buf.size());
    if (!IsDirectoryStart(nullptr, buf.data(), Length, AStart, false))
        return;
    const int64_t A = Drives->List[static_cast<size_t>(ADriveNumber)].FirstSector + ASectorNumber;
    const uint32_t DotCluster = Word(buf.data(), Length, AStart + cEntryClusterLow);
    const TDrivesInfo& Found = Drives->PartRecInfo.FoundDrives;
    int32_t F = -1;
    for (int32_t I = static_cast<int32_t>(Found.size()) - 1; I >= 0 && F < 0; --I) {
        const TDriveInfo& Candidate = Found[static_cast<size_t>(I)];
        if (Candidate.FileSystem != fsFAT12 && Candidate.FileSystem != fsFAT16 && Candidate.FileSystem != fsFAT32)
            continue;
        const int64_t SectorsPerCluster = Candidate.FATInfo.SectorsPerCluster;
        const int64_t Data = Candidate.FirstSector + int64_t(Candidate.FATInfo.DataFirstSector);
        if (SectorsPerCluster <= 0 || A < Data || A > Candidate.FirstSector + Candidate.SectorsCount ||
            (A - Data) % SectorsPerCluster != 0)
            continue;
        if ((((A - Data) / SectorsPerCluster + 2) & 0xFFFF) == DotCluster)
            F = I;
    }
    if (F < 0)
        return;
    const TFileSystem Kind = Found[static_cast<size_t>(F)].FileSystem;
    int32_t Target = -1;
    for (const int32_t Sub : std::vector<int32_t>(Drives->List[static_cast<size_t>(ADriveNumber)].SubDrives)) {
        if (!Drives->IsWrongNumber(Sub) && Drives->List[static_cast<size_t>(Sub)].FileSystem == Kind &&
            Drives->IsEmpty(Sub)) {
            Target = Sub;
            break;
        }
    }
    if (Target < 0)
        Target = Drives->PartRecAddSubdrive(Drives->PartRecInfo.MainDrive, Drives->PartRecInfo.DefaultFATSystem);
    if (Drives->IsWrongNumber(Target))
        return;
    Drives->PartRecApplyFoundDriveInfoToDrive(Target, F);
    AnalyseRoot(Target);
} catch (...) {
    NoteAnalyseFailure();
}

void TFAT::PartRecAnalyseSector(const TBytes& buf, int64_t AStart, int32_t ADriveNumber, int64_t ASectorNumber)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
    const TFATInfo& Info = Drive.FATInfo;
    const int64_t Length = static_cast<int64_t>(buf.size());
    const int64_t SectorsPerCluster = Info.SectorsPerCluster;
    if (SectorsPerCluster <= 0) {
        // Only a folder's first sector ("." and "..") tells anything while the geometry is unknown.
        if (!IsDirectoryStart(&Drive, buf.data(), Length, AStart, false))
            return;
        // A folder of a FAT volume that an open sub-drive of the search reads already is that
        // volume's: guessing a second geometry from it would list its folders twice.
        const int64_t At = Drive.FirstSector + ASectorNumber;
        const int32_t Parent = Drives->GetParentDriveForSubDrive(ADriveNumber);
        if (!Drives->IsWrongNumber(Parent)) {
            for (const int32_t Other : Drives->List[static_cast<size_t>(Parent)].SubDrives) {
                if (Other == ADriveNumber || Drives->IsWrongNumber(Other))
                    continue;
                const TDriveInfo& Volume = Drives->List[static_cast<size_t>(Other)];
                if (Volume.CanBeAnalysed && Volume.FATInfo.SectorsPerCluster > 0 &&
                    (Volume.FileSystem == fsFAT12 || Volume.FileSystem == fsFAT16 || Volume.FileSystem == fsFAT32) &&
                    At >= Volume.FirstSector && At < Volume.FirstSector + Volume.SectorsCount)
                    return;
            }
        }
        TWalk Walk;
        Walk.DriveNumber = ADriveNumber;
        AnalyseDirectoryCluster(Walk, buf, AStart, 0, ASectorNumber);
        return;
    }
    const bool RootSector = ASectorNumber == int64_t(Info.RootDirFirstSector);
    const int64_t Data = Info.DataFirstSector;
    const bool OnGrid = ASectorNumber >= Data && (ASectorNumber - Data) % SectorsPerCluster == 0;
    if (!RootSector && !OnGrid)
        return;
    if (RootSector && Drive.FileSystem != fsFAT32) {
        TWalk Walk;
        Walk.DriveNumber = ADriveNumber;
        AnalyseRootDirectorySectors(Walk, buf, AStart);
        return;
    }
    const auto Cluster = static_cast<uint32_t>((ASectorNumber - Data) / SectorsPerCluster + 2);
    // Cheap refusal before a walk is set up: a folder's first cluster opens with "." and ".."; the
    // root (FAT32) is tested by the walk itself.
    if (Cluster != Info.RootDirFirstCluster && !IsDirectoryStart(&Drive, buf.data(), Length, AStart, false))
        return;
    TWalk Walk;
    Walk.DriveNumber = ADriveNumber;
    AnalyseDirectoryCluster(Walk, buf, AStart, Cluster, ASectorNumber);
} catch (...) {
    NoteAnalyseFailure();
}

void TFAT::PartRecDriveAdded(int32_t ADriveNumber)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    if (!GetDriveInfo(&Drives->List[static_cast<size_t>(ADriveNumber)], true))
        return;
    AnalyseRoot(ADriveNumber);
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// First clusters of deleted FAT32 files
// ---------------------------------------------------------------------------------------------

void TFAT::ChangeFileFirstCluster(TFileInfo& AFileInfo)
try {
    TEngineReadLock EngineLock;
    int64_t Stored = 0;
    int64_t Size = 0;
    std::string Name;
    {
        std::lock_guard Lock(FLock);
        if (!AFileInfo.blnDeleted || AFileInfo.blnFolder || AFileInfo.aDeepAnalyse || AFileInfo.FirstCluster > 0xFFFF ||
            AFileInfo.aSize <= 0 || AFileInfo.FirstClustersChanged)
            return;
        Stored = AFileInfo.FirstCluster;
        Size = AFileInfo.aSize;
        Name = AFileInfo.strName;
    }
    if (Drives == nullptr || Drives->IsWrongNumber(AFileInfo.aDriveNumber))
        return;
    const PDriveInfo Drive = &Drives->List[static_cast<size_t>(AFileInfo.aDriveNumber)];
    if (Drive->FileSystem != fsFAT32)
        return;

    std::vector<int64_t> Candidates;
    // Whatever happens below, the record is settled once.
    auto Commit = [&] {
        std::lock_guard Lock(FLock);
        if (AFileInfo.FirstClustersChanged)
            return;
        AFileInfo.FirstClustersChanged = true;
        AFileInfo.FirstClusters = Candidates;
        if (!Candidates.empty())
            AFileInfo.FirstCluster = Candidates.front();
    };
    const TSignature* Row = nullptr;
    const std::string Extension = ExtensionOf(Name);
    if (!Extension.empty()) {
        for (const TSignature& Signature : Signatures) {
            if (Signature.Ext == Extension) {
                Row = &Signature;
                break;
            }
        }
    }
    const int64_t SectorSize = Drive->BytesPerSector;
    const int64_t Cluster = ClusterBytes(Drive);
    TBytes Sector;
    if (SectorSize <= 0 || Cluster <= 0 || !SetBytesLength(Sector, SectorSize)) {
        Commit();
        return;
    }
    const int64_t Needed = (Size + Cluster - 1) / Cluster;
    const uint32_t Last = GetLastCluster(Drive);
    const bool HasTable = !Drive->FATInfo.FATTable.empty();
    try {
        for (int64_t K = 0; K < cMaxHighWordCandidates; ++K) {
            const int64_t X = Stored + K * cHighWordStep;
            bool Fits = false;
            if (X >= 2 && X <= Last) {
                if (Row != nullptr) {
                    const int64_t At = Drive->FirstSector + Drive->FATInfo.DataFirstSector +
                                       (X - 2) * Drive->FATInfo.SectorsPerCluster;
                    if (!ReadInto(Drive, At, 1, Sector.data(), SectorSize))
                        break;
                    Fits = true;
                    for (size_t J = 0; J < Row->Data.size() && Fits; ++J) {
                        const int16_t Expected = Row->Data[J];
                        Fits = Expected < 0 || (J < Sector.size() && Sector[J] == Expected);
                    }
                } else if (HasTable) {
                    // A free start after a free cluster or the end of another chain, with room for the
                    // whole file in free clusters.
                    const uint32_t Before = TableEntry(Drive, static_cast<uint32_t>(X - 1));
                    Fits = Before == 0 || Before >= cFAT32BadOrEnd;
                    for (int64_t C = X; Fits && C < X + Needed && C <= Last; ++C)
                        Fits = TableEntry(Drive, static_cast<uint32_t>(C)) == 0;
                }
            }
            if (Fits) {
                Candidates.push_back(X);
                if (Row == nullptr)
                    break;
            }
            if (Stored + (K + 1) * cHighWordStep > Last)
                break;
            Pump();
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    Commit();
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// File data, fragments and size on disk
// ---------------------------------------------------------------------------------------------

bool TFAT::ReadClusters(PDriveInfo ADriveInfo, uint32_t AFirst, uint32_t ACount, uint8_t* ABuffer,
                        int32_t IncDataSector)
{
    const int64_t Size = ClusterBytes(ADriveInfo);
    if (Size <= 0 || ACount == 0)
        return false;
    const int64_t Length = Size * ACount;
    if (AFirst < 2 || int64_t(AFirst) + ACount - 1 > GetLastCluster(ADriveInfo)) {
        std::fill(ABuffer, ABuffer + Length, uint8_t(0));
        return false;
    }
    const int64_t SectorsPerCluster = ADriveInfo->FATInfo.SectorsPerCluster;
    const int64_t At = ADriveInfo->FirstSector + ADriveInfo->FATInfo.DataFirstSector +
                       (int64_t(AFirst) - 2) * SectorsPerCluster + IncDataSector;
    return ReadInto(ADriveInfo, At, SectorsPerCluster * ACount, ABuffer, Length);
}

uint32_t TFAT::NextFreeCluster(const TDriveInfo* ADriveInfo, uint32_t ACluster, TChain* AChain)
{
    const uint32_t Last = GetLastCluster(ADriveInfo);
    if (Last < 2)
        return 0;
    if (ADriveInfo->FATInfo.FATTable.empty())
        return ACluster + 1 > Last ? 2 : ACluster + 1;
    if (AChain != nullptr && AChain->Indexed) {
        // The first free cluster after ACluster, going round to 2; none: the cluster before it.
        uint32_t Free = AChain->FreeFrom(ACluster + 1, Last);
        if (Free == 0 && ACluster > 2)
            Free = AChain->FreeFrom(2, ACluster - 1);
        if (Free != 0)
            return Free;
        return ACluster > 2 && ACluster <= Last + 1 ? ACluster - 1 : 2;
    }
    const int64_t Count = int64_t(Last) - 1;
    uint32_t A = ACluster;
    for (int64_t I = 0;;) {
        A = A + 1 > Last ? 2 : A + 1;
        if (TableEntry(ADriveInfo, A) == 0)
            return A;
        // The search is not cut short by a cleared continue flag: outside a job both flags are
        // clear, and a used cluster would then be passed off as the file's next one. It is bounded
        // by one turn, and a long one switches to the index of free runs.
        if (I % cPumpEvery == 0)
            Pump();
        ++I;
        if (A + 1 == ACluster || A == ACluster || I > Count)
            return A;
        if (I == cLongFreeSearch && AChain != nullptr) {
            AChain->Build(ADriveInfo, Last);
            return NextFreeCluster(ADriveInfo, ACluster, AChain);
        }
    }
}

uint32_t TFAT::NextRecoveryCluster(PDriveInfo ADriveInfo, uint32_t ACluster, TChain* AChain)
{
    const uint32_t Next = GetNextCluster(ADriveInfo, ACluster);
    if (Next != 0)
        return Next;
    return NextFreeCluster(ADriveInfo, ACluster, AChain);
}

uint32_t TFAT::GetNextRecoveryCluster(PDriveInfo ADriveInfo, uint32_t ClusterNumber)
try {
    if (ADriveInfo == nullptr)
        return 0;
    return NextRecoveryCluster(ADriveInfo, ClusterNumber, nullptr);
} catch (...) {
    NoteAnalyseFailure();
    return 0;
}

std::shared_ptr<TFAT::TCursor> TFAT::FindCursor(const TDriveInfo* ADriveInfo, const TFileInfo& AFileInfo,
                                                int32_t IncDataSector)
{
    auto Key = std::make_shared<TCursor>();
    Key->Drive = ADriveInfo;
    Key->Table = ADriveInfo->FATInfo.FATTable.data();
    Key->TableSize = ADriveInfo->FATInfo.FATTable.size();
    Key->FirstSector = ADriveInfo->FirstSector;
    Key->DataFirstSector = ADriveInfo->FATInfo.DataFirstSector;
    Key->SectorsPerCluster = ADriveInfo->FATInfo.SectorsPerCluster;
    Key->BytesPerSector = ADriveInfo->BytesPerSector;
    Key->FirstCluster = AFileInfo.FirstCluster;
    Key->Size = AFileInfo.aSize;
    Key->Deleted = AFileInfo.blnDeleted;
    Key->IncDataSector = IncDataSector;
    std::lock_guard Lock(FLock);
    for (auto Cursor = FCursors.begin(); Cursor != FCursors.end(); ++Cursor) {
        if ((*Cursor)->Matches(*Key)) {
            // Taken out while in use: another thread starts its own.
            std::shared_ptr<TCursor> Found = *Cursor;
            FCursors.erase(Cursor);
            return Found;
        }
    }
    return Key;
}

void TFAT::StoreCursor(const std::shared_ptr<TCursor>& ACursor)
{
    std::lock_guard Lock(FLock);
    FCursors.insert(FCursors.begin(), ACursor);
    if (FCursors.size() > cMaxCursors)
        FCursors.pop_back();
}

void TFAT::ClearCursors()
{
    std::lock_guard Lock(FLock);
    FCursors.clear();
}

void TFAT::GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, TFile& AFile, int64_t AStart, int64_t ASize,
                       int32_t IncDataSector)
try {
    AResult.clear();
    TEngineReadLock EngineLock;
    ChangeFileFirstCluster(AFile.FileInfo);
    const TFileInfo& Info = AFile.FileInfo;
    const int64_t Size = Info.aSize;
    if (ADriveInfo == nullptr || Size <= 0 || ASize <= 0 || AStart < 0 || AStart >= Size)
        return;
    const int64_t Cluster = ClusterBytes(ADriveInfo);
    const uint32_t Last = GetLastCluster(ADriveInfo);
    if (Cluster <= 0 || Info.FirstCluster < 2 || Info.FirstCluster > Last)
        return;
    // A chain never holds more clusters than the volume (a looping chain stops there).
    const int64_t Clusters = std::min((Size + Cluster - 1) / Cluster, int64_t(Last) - 1);
    const int64_t End = std::min(Size, AStart + std::min(ASize, Size - AStart));

    std::shared_ptr<TCursor> Cursor = FindCursor(ADriveInfo, Info, IncDataSector);
    uint32_t X = static_cast<uint32_t>(Info.FirstCluster);
    int64_t Position = 0;
    int64_t Index = 1;
    if (Cursor->Cluster != 0 && Cursor->Position <= AStart && Cursor->Index <= Clusters) {
        X = Cursor->Cluster;
        Position = Cursor->Position;
        Index = Cursor->Index;
    }
    TChain* Chain = &Cursor->Chain;
    // Clusters wholly before AStart are followed, not read.
    while (Position + Cluster <= AStart) {
        if (Index >= Clusters)
            return;
        X = NextRecoveryCluster(ADriveInfo, X, Chain);
        if (X == 0)
            return;
        Position += Cluster;
        ++Index;
    }

    const int64_t RunClusters = std::max<int64_t>(1, cMaxRunBytes / Cluster);
    TBytes Run;
    if (!SetBytesLength(Run, std::min(RunClusters, Clusters - Index + 1) * Cluster))
        return;
    AResult.reserve(static_cast<size_t>(std::min<int64_t>(End - AStart, 64 * cMaxRunBytes)));
    bool HaveNext = false;
    uint32_t Next = 0;
    for (;;) {
        const uint32_t RunFirst = X;
        const int64_t RunPosition = Position;
        int64_t RunCount = 1;
        HaveNext = false;
        while (RunCount < RunClusters && Position + Cluster < End && Index < Clusters) {
            Next = NextRecoveryCluster(ADriveInfo, X, Chain);
            HaveNext = true;
            if (Next != X + 1)
                break;
            HaveNext = false;
            X = Next;
            Position += Cluster;
            ++Index;
            ++RunCount;
        }
        ReadClusters(ADriveInfo, RunFirst, static_cast<uint32_t>(RunCount), Run.data(), IncDataSector);
        const int64_t From = std::max<int64_t>(AStart - RunPosition, 0);
        const int64_t To = std::min(RunCount * Cluster, End - RunPosition);
        if (To > From)
            AResult.insert(AResult.end(), Run.begin() + From, Run.begin() + To);
        Cursor->Cluster = X;
        Cursor->Position = Position;
        Cursor->Index = Index;
        if (Position + Cluster >= End || Index >= Clusters)
            break;
        if (!HaveNext)
            Next = NextRecoveryCluster(ADriveInfo, X, Chain);
        if (Next == 0)
            break;
        X = Next;
        Position += Cluster;
        ++Index;
        Pump();
    }
    StoreCursor(Cursor);
} catch (...) {
    // AResult keeps what was read.
}

void TFAT::GetFileFragments(TFile& AFile, TFileFragments& AResult)
try {
    AResult.clear();
    TEngineReadLock EngineLock;
    ChangeFileFirstCluster(AFile.FileInfo);
    const TFileInfo& Info = AFile.FileInfo;
    if (Drives == nullptr || Drives->IsWrongNumber(Info.aDriveNumber))
        return;
    const PDriveInfo Drive = &Drives->List[static_cast<size_t>(Info.aDriveNumber)];
    const int64_t SectorSize = Drive->BytesPerSector;
    const int64_t SectorsPerCluster = Drive->FATInfo.SectorsPerCluster;
    if (SectorSize <= 0 || SectorsPerCluster <= 0)
        return;
    const uint32_t Last = GetLastCluster(Drive);
    const int64_t Sectors = (std::max<int64_t>(Info.aSize, 0) + SectorSize - 1) / SectorSize;
    if (Sectors > 0 && (Info.FirstCluster < 2 || Info.FirstCluster > Last))
        return;
    TChain Chain;
    int64_t X = Info.FirstCluster;
    int64_t Previous = X;
    int64_t Done = 0;
    int64_t RunSectors = 0;
    for (int64_t Step = 0;; ++Step) {
        if (Step == 0 || X != Previous + 1) {
            AResult.push_back({int64_t(Drive->FATInfo.DataFirstSector) + (X - 2) * SectorsPerCluster, Done, 0});
            RunSectors = 0;
        }
        Previous = X;
        if (Done + SectorsPerCluster >= Sectors) {
            RunSectors += Sectors - Done;
            AResult.back().SectorCount = RunSectors;
            return;
        }
        RunSectors += SectorsPerCluster;
        Done += SectorsPerCluster;
        AResult.back().SectorCount = RunSectors;
        if (Step + 1 >= int64_t(Last) - 1)
            return;
        X = NextRecoveryCluster(Drive, static_cast<uint32_t>(X), &Chain);
        if (X == 0)
            return;
        Pump();
    }
} catch (...) {
}

TBytes TFAT::GetClusterData(PDriveInfo ADriveInfo, int64_t AClusterNumber, int64_t ASizeInBytes)
try {
    TBytes Result;
    if (ADriveInfo == nullptr || ASizeInBytes <= 0)
        return Result;
    const int64_t Cluster = ClusterBytes(ADriveInfo);
    const uint32_t Last = GetLastCluster(ADriveInfo);
    if (Cluster <= 0 || Last < 2)
        return Result;
    const int64_t Count = std::min((ASizeInBytes + Cluster - 1) / Cluster, int64_t(Last) - 1);
    if (!SetBytesLength(Result, Count * Cluster))
        return {};
    TChain Chain;
    int64_t X = AClusterNumber;
    for (int64_t I = 0; I < Count; ++I) {
        if (X < 2 || X > Last)
            break;
        ReadClusters(ADriveInfo, static_cast<uint32_t>(X), 1, Result.data() + I * Cluster);
        X = NextRecoveryCluster(ADriveInfo, static_cast<uint32_t>(X), &Chain);
        Pump();
        if (X == 0)
            break;
    }
    return Result;
} catch (...) {
    NoteAnalyseFailure();
    return {};
}

int64_t TFAT::GetSizeOnDisk(const TFile& AFile)
try {
    const int64_t Size = AFile.FileInfo.aSize;
    if (Drives == nullptr || Drives->IsWrongNumber(AFile.FileInfo.aDriveNumber))
        return Size;
    const int64_t Cluster = ClusterBytes(&Drives->List[static_cast<size_t>(AFile.FileInfo.aDriveNumber)]);
    if (Cluster <= 0 || Size <= 0)
        return Size;
    return (Size + Cluster - 1) / Cluster * Cluster;
} catch (...) {
    return AFile.FileInfo.aSize;
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

void RegisterFATReader(TDrives& ADrives)
{
    RegisterReader(ADrives, {fsFAT12, fsFAT16, fsFAT32}, atFAT, FAT);
    TPartRecHooks& PartRec = ADrives.PartRecHooks[atFAT];
    // A volume is taken from its candidate only at a folder's first sector, which opens with ".".
    PartRec.NewDriveFirstBytes.reset().set('.');
    PartRec.MayTakeSector = TFAT::PartRecMayTakeSector;
    SetBootSectorStart(PartRec);
}

void FreeFATReader()
{
    FreeReader(FAT);
}
