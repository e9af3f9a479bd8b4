// Sector access: routing of drive reads to their layers, the checks around the device read, the
// unreadable-sector bookkeeping and the LZNT1 expansion; the dispatch of analyses and file reads
// to the readers; the partition search's scan; the recovery writer's portable part.
#include "e_uGeneral.h"

#include "e_uAllFS.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLVM.h"
#include "e_uLanguage.h"
#include "e_uRaid.h"
#include "e_uVM.h"
#include "e_uWSS.h"
#include "e_uXRaid.h"
#include "uFunctions.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

TGeneral* General = nullptr;

namespace {

// The device read refuses larger requests without reading.
constexpr int64_t cMaxDeviceReadBytes = 1073741824;
// The signature search reads a drive in blocks of about this size.
constexpr int64_t cDeepReadBytes = 1048576;

// LZNT1 ([MS-XCA] 2.5): chunks with a 16-bit little-endian header (bits 0-11: chunk length
// including the header minus 3; bit 15: compressed), each standing for 4096 bytes of output; a
// header of 0 or the end of the input ends the data.
constexpr int64_t cLZNT1HeaderSize = 2;
constexpr uint32_t cLZNT1LengthMask = 0x0FFF;
constexpr uint32_t cLZNT1Compressed = 0x8000;
constexpr int64_t cLZNT1ChunkOutput = 4096;

// The reads this thread is inside of, and the scopes that collect what the outermost ones left
// unread.
thread_local int ReadDepth = 0;
thread_local std::vector<TReadErrorScope*> OpenScopes;

// Counts the sector reads this thread is inside of; the outermost hands what it left unread to
// the open scopes.
class TReadNesting
{
public:
    TReadNesting() { ++ReadDepth; }
    ~TReadNesting() { --ReadDepth; }
    TReadNesting(const TReadNesting&) = delete;
    TReadNesting& operator=(const TReadNesting&) = delete;
    bool Outermost() const { return ReadDepth == 1; }
};

void ZeroBytes(uint8_t* ABuffer, int64_t ALength)
{
    if (ABuffer != nullptr && ALength > 0)
        std::memset(ABuffer, 0, static_cast<size_t>(ALength));
}

// Expands one compressed chunk into ADest, which has room for ARoom bytes (at most one chunk's
// output). The bytes written, or -1 for malformed data.
int64_t ExpandLZNT1Chunk(const uint8_t* ASource, int64_t ALength, uint8_t* ADest, int64_t ARoom)
{
    int64_t In = 0;
    int64_t Out = 0;
    // A back-reference's split into displacement and length bits widens with the output already
    // written in this chunk (4 displacement bits up to 16 bytes, 12 at most); the output only
    // grows, so the width is carried from one reference to the next.
    uint32_t DisplacementBits = 4;
    while (In < ALength) {
        const uint32_t Flags = ASource[In++];
        for (int32_t Bit = 0; Bit < 8 && In < ALength; ++Bit) {
            if ((Flags & (1u << Bit)) == 0) {
                if (Out >= ARoom)
                    return -1;
                ADest[Out++] = ASource[In++];
                continue;
            }
            if (Out == 0 || ALength - In < 2)
                return -1;
            const uint32_t Token = static_cast<uint32_t>(GetUIntFromBytes(ASource, ALength, In, 2));
            In += 2;
            while ((int64_t(1) << DisplacementBits) < Out)
                ++DisplacementBits;
            const uint32_t LengthBits = 16 - DisplacementBits;
            const int64_t Displacement = (Token >> LengthBits) + 1;
            const int64_t Length = (Token & ((1u << LengthBits) - 1)) + 3;
            if (Displacement > Out || Length > ARoom - Out)
                return -1;
            // Eight bytes at a time when the reference lies at least that far back (each word
            // then reads bytes already written, overlapping or not); a nearer one repeats its
            // bytes one at a time. References are short: no call to memcpy.
            int64_t J = 0;
            if (Displacement >= 8) {
                for (; J + 8 <= Length; J += 8) {
                    uint64_t Word;
                    std::memcpy(&Word, ADest + Out + J - Displacement, sizeof(Word));
                    std::memcpy(ADest + Out + J, &Word, sizeof(Word));
                }
            }
            for (; J < Length; ++J)
                ADest[Out + J] = ADest[Out + J - Displacement];
            Out += Length;
        }
    }
    return Out;
}

// Expands LZNT1 data into ADest of ACapacity bytes. The expanded length (0 when the data holds
// nothing), or -1 for malformed or truncated data and for data that expands past ACapacity.
int64_t ExpandLZNT1(const uint8_t* ASource, int64_t ALength, uint8_t* ADest, int64_t ACapacity)
{
    int64_t In = 0;
    int64_t Out = 0;
    while (ALength - In >= cLZNT1HeaderSize) {
        const uint32_t Header = static_cast<uint32_t>(GetUIntFromBytes(ASource, ALength, In, 2));
        if (Header == 0)
            break;
        const int64_t ChunkLength = (Header & cLZNT1LengthMask) + 3;
        if (ChunkLength > ALength - In)
            return -1;
        // A chunk that gave less than 4096 bytes and is followed by another one ends in zeros.
        if (Out % cLZNT1ChunkOutput != 0) {
            const int64_t Boundary = std::min(ACapacity, (Out / cLZNT1ChunkOutput + 1) * cLZNT1ChunkOutput);
            ZeroBytes(ADest + Out, Boundary - Out);
            Out = Boundary;
        }
        // What follows a full unit is slack of the last cluster.
        if (Out >= ACapacity)
            break;
        const int64_t Room = std::min(cLZNT1ChunkOutput, ACapacity - Out);
        const uint8_t* Body = ASource + In + cLZNT1HeaderSize;
        const int64_t BodyLength = ChunkLength - cLZNT1HeaderSize;
        if ((Header & cLZNT1Compressed) != 0) {
            const int64_t Written = ExpandLZNT1Chunk(Body, BodyLength, ADest + Out, Room);
            if (Written < 0)
                return -1;
            Out += Written;
        } else {
            if (BodyLength > Room)
                return -1;
            std::memcpy(ADest + Out, Body, static_cast<size_t>(BodyLength));
            Out += BodyLength;
        }
        In += ChunkLength;
    }
    return Out;
}

// ---- Dispatch

// The reader of a file system, or none (fsUnknown, a value outside the table, no drive list).
const TReaderHooks* ReaderOf(TFileSystem AFileSystem)
{
    if (Drives == nullptr || AFileSystem == fsUnknown || static_cast<size_t>(AFileSystem) >= cFileSystemCount)
        return nullptr;
    return &Drives->ReaderHooks[AFileSystem];
}

// The file system of a drive of the list; fsUnknown for a wrong number.
TFileSystem FileSystemOf(int32_t ADriveNumber)
{
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return fsUnknown;
    return Drives->List[static_cast<size_t>(ADriveNumber)].FileSystem;
}

void SetAnalysed(int32_t ADriveNumber, TAnalyseInformation AValue)
{
    TEngineWriteLock Lock;
    if (Drives != nullptr && !Drives->IsWrongNumber(ADriveNumber))
        Drives->List[static_cast<size_t>(ADriveNumber)].Analysed = AValue;
}

void SetFullAnalysed(int32_t ADriveNumber, TAnalyseInformation AValue)
{
    TEngineWriteLock Lock;
    if (Drives != nullptr && !Drives->IsWrongNumber(ADriveNumber))
        Drives->List[static_cast<size_t>(ADriveNumber)].FullAnalysed = AValue;
}

// A listing during which a failure was noted since AFailures (in the reader's walk, or in the
// closing steps that build its lost folders) is not complete: a drive the reader marked whole
// stays partial.
void KeepPartialAfterFailure(int32_t ADriveNumber, int64_t AFailures)
{
    if (AnalyseFailureCount() == AFailures)
        return;
    TEngineWriteLock Lock;
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
    if (Drive.Analysed == aiFull)
        Drive.Analysed = aiPartial;
}

// Calls a reader's AnalyseSystem; False when the file system has no reader.
bool CallAnalyseSystem(TFileSystem AFileSystem, int32_t ADriveNumber)
{
    const TReaderHooks* Reader = ReaderOf(AFileSystem);
    if (Reader == nullptr || !Reader->AnalyseSystem)
        return false;
    Reader->AnalyseSystem(ADriveNumber);
    return true;
}

// ---- Recovery

// The longest start of AText of at most ABytes bytes that ends at a character boundary.
std::string CutAtCharacter(const std::string& AText, size_t ABytes)
{
    if (AText.size() <= ABytes)
        return AText;
    size_t Cut = ABytes;
    while (Cut > 0 && (static_cast<uint8_t>(AText[Cut]) & 0xC0) == 0x80)
        --Cut;
    return AText.substr(0, Cut);
}

// The placeholders of the names a path component cannot have.
constexpr const char* cEmptyNamePlaceholder = "_";
constexpr const char* cParentNamePlaceholder = "__";
// Numbered names are tried up to this number; beyond it the target counts as not creatable.
constexpr int32_t cMaxNameNumber = 100000;

TRecoveryStatus Worse(TRecoveryStatus A, TRecoveryStatus B)
{
    return A > B ? A : B;
}

// The folder part (without the last delimiter) and the last component of a path.
void SplitPath(const std::string& APath, std::string& AFolder, std::string& AName)
{
    const size_t Slash = APath.rfind('/');
    if (Slash == std::string::npos) {
        AFolder = ".";
        AName = APath;
        return;
    }
    AFolder = Slash == 0 ? std::string("/") : APath.substr(0, Slash);
    AName = APath.substr(Slash + 1);
}

std::string JoinPath(const std::string& AFolder, const std::vector<std::string>& AFolders, const std::string& AName)
{
    std::string Result = AFolder;
    for (const std::string& Name : AFolders) {
        if (Result.empty() || Result.back() != '/')
            Result += '/';
        Result += Name;
    }
    if (Result.empty() || Result.back() != '/')
        Result += '/';
    return Result + AName;
}

// Closes a descriptor of the platform layer when it goes.
class TOwnedDescriptor
{
public:
    explicit TOwnedDescriptor(int ADescriptor = -1) : FDescriptor(ADescriptor) {}
    ~TOwnedDescriptor() { Reset(); }
    TOwnedDescriptor(const TOwnedDescriptor&) = delete;
    TOwnedDescriptor& operator=(const TOwnedDescriptor&) = delete;
    int Get() const { return FDescriptor; }
    int Release()
    {
        const int Result = FDescriptor;
        FDescriptor = -1;
        return Result;
    }
    void Reset()
    {
        if (FDescriptor >= 0)
            TRecoveryFolder::CloseDescriptor(FDescriptor);
        FDescriptor = -1;
    }

private:
    int FDescriptor;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Unreadable sectors
// ---------------------------------------------------------------------------------------------

void TReadStatus::AddUnreadable(int64_t AStartingSector, int64_t ASectorCount)
{
    if (ASectorCount <= 0)
        return;
    if (!Unreadable.empty()) {
        TSectorRange& Last = Unreadable.back();
        if (AStartingSector >= Last.StartingSector && AStartingSector <= Last.StartingSector + Last.SectorCount) {
            Last.SectorCount = std::max(Last.SectorCount, AStartingSector + ASectorCount - Last.StartingSector);
            return;
        }
    }
    Unreadable.push_back({AStartingSector, ASectorCount});
}

int64_t TReadStatus::UnreadableCount() const
{
    int64_t Result = 0;
    for (const TSectorRange& Range : Unreadable)
        Result += Range.SectorCount;
    return Result;
}

TReadErrorScope::TReadErrorScope()
{
    OpenScopes.push_back(this);
}

TReadErrorScope::~TReadErrorScope()
{
    const auto Found = std::find(OpenScopes.begin(), OpenScopes.end(), this);
    if (Found != OpenScopes.end())
        OpenScopes.erase(Found);
}

int64_t TReadErrorScope::UnreadableCount() const
{
    int64_t Result = 0;
    for (const TEntry& Entry : FEntries)
        Result += Entry.Range.SectorCount;
    return Result;
}

// ---------------------------------------------------------------------------------------------
// TGeneral
// ---------------------------------------------------------------------------------------------

TGeneral::TGeneral() : FDevices(CreateDeviceCache())
{
    ProcessMessages();
}

TGeneral::~TGeneral()
{
    CloseReadSectorInfo();
    CloseWriteSectorInfo();
}

void TGeneral::Publish(bool AOutermost, const std::string& ADrive, const TReadStatus& AStatus)
{
    if (!AOutermost || AStatus.Unreadable.empty())
        return;
    for (TReadErrorScope* Scope : OpenScopes) {
        for (const TSectorRange& Range : AStatus.Unreadable)
            Scope->FEntries.push_back({ADrive, Range});
    }
}

int32_t TGeneral::ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                              bool CheckSystem, TReadStatus* AStatus)
{
    TReadNesting Nesting;
    TReadStatus Local;
    TReadStatus& Status = AStatus != nullptr ? *AStatus : Local;
    Status.Clear();
    const int32_t Result =
        ReadDrive(DriveInfo, StartingSector, SectorCount, static_cast<uint8_t*>(Buffer), CheckSystem, Status);
    try {
        Publish(Nesting.Outermost(), DriveInfo != nullptr ? DriveInfo->Drive : std::string(), Status);
    } catch (...) {
        // A scope that cannot grow loses the entry; the read itself stands.
    }
    return Result;
}

int32_t TGeneral::ReadDrive(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, uint8_t* Buffer,
                            bool CheckSystem, TReadStatus& AStatus)
{
    if (DriveInfo == nullptr || Buffer == nullptr || SectorCount <= 0) {
        AStatus.AddUnreadable(StartingSector, SectorCount);
        return 0;
    }
    const int32_t BytesPerSector = Drives != nullptr
                                       ? Drives->GetBytesPerSector(DriveInfo)
                                       : (DriveInfo->BytesPerSector > 0 ? DriveInfo->BytesPerSector : 512);
    int64_t Length = 0;
    if (__builtin_mul_overflow(SectorCount, int64_t(BytesPerSector), &Length)) {
        AStatus.AddUnreadable(StartingSector, SectorCount);
        return 0;
    }

    // Fast refusal: a read past the end of a drive, at or after the sector where its last read
    // failed, fails without touching the device (and leaves zeros, as every failure does).
    int64_t End = 0;
    const bool EndOverflows = __builtin_add_overflow(DriveInfo->FirstSector, DriveInfo->SectorsCount, &End);
    if (DriveInfo->SectorsCount > 0 && !EndOverflows && (StartingSector < 0 || StartingSector >= End)) {
        bool Refused = false;
        {
            std::lock_guard Lock(FLastReadLock);
            Refused = DriveInfo == FLastReadDriveError && StartingSector >= FLastReadSector;
        }
        if (Refused) {
            ZeroBytes(Buffer, Length);
            AStatus.AddUnreadable(StartingSector, SectorCount);
            return 0;
        }
    }

    int32_t Result = 0;
    try {
        const TDriveTypes Types = DriveInfo->DriveTypes;
        // The Drive of an array, array volume, LVM volume or X-RAID lost drive is a display name, never a
        // path: such a drive is read through its layer also when its own sectors are asked for.
        const bool OwnLayer = !Types.Contains(dtWSS) && !Types.Contains(dtLVM) && !Types.Contains(dtVM);
        if (!CheckSystem && OwnLayer && Types.Contains(dtXRaid))
            Result =
                XRaid != nullptr ? XRaid->ReadSectors(DriveInfo, StartingSector, SectorCount, Buffer, &AStatus) : 0;
        else if (!CheckSystem && OwnLayer && Types.Contains(dtRaid))
            Result = Raid != nullptr ? Raid->ReadSectors(DriveInfo, StartingSector, SectorCount, Buffer, &AStatus) : 0;
        else if (CheckSystem && Types.Contains(dtXRaid))
            Result =
                XRaid != nullptr ? XRaid->ReadSectors(DriveInfo, StartingSector, SectorCount, Buffer, &AStatus) : 0;
        else if (Types.Contains(dtWSS))
            // Its Drive is the volume's name from the pool database, never a path to open.
            Result = WSS != nullptr ? WSS->ReadSectors(DriveInfo, StartingSector, SectorCount, Buffer, &AStatus) : 0;
        else if (Types.Contains(dtLVM) && (!DriveInfo->LVMInfo.IsVMOnLVM || !Types.Contains(dtVM)))
            // A volume marked as holding a virtual disk but not (or no longer) a VM drive still reads
            // through its layer: its Drive is a name from the metadata, never a path to open.
            Result = LVM != nullptr ? LVM->ReadSectors(DriveInfo, StartingSector, SectorCount, Buffer, &AStatus) : 0;
        else if (CheckSystem && Types.Contains(dtRaid))
            Result = Raid != nullptr ? Raid->ReadSectors(DriveInfo, StartingSector, SectorCount, Buffer, &AStatus) : 0;
        else if (Types.Contains(dtVM))
            Result = VM != nullptr ? VM->ReadSectors(DriveInfo, StartingSector, SectorCount, Buffer, &AStatus) : 0;
        else {
            Result = ReadSectors(DriveInfo->Drive, StartingSector, SectorCount, Buffer, BytesPerSector, &AStatus);
            // A request that runs past the end of the drive is read again without the part
            // outside it.
            const int64_t Inside = DriveInfo->SectorsCount - StartingSector;
            if (Result <= 0 && StartingSector >= 0 && Inside > 0 && SectorCount > Inside) {
                Result = ReadSectors(DriveInfo->Drive, StartingSector, Inside, Buffer, BytesPerSector, &AStatus);
                if (Result > 0) {
                    ZeroBytes(Buffer + Inside * BytesPerSector, (SectorCount - Inside) * BytesPerSector);
                    AStatus.AddUnreadable(StartingSector + Inside, SectorCount - Inside);
                }
            }
        }
    } catch (...) {
        Result = 0;
    }

    if (Result <= 0) {
        {
            std::lock_guard Lock(FLastReadLock);
            FLastReadDriveError = DriveInfo;
            FLastReadSector = StartingSector;
        }
        ZeroBytes(Buffer, Length);
        AStatus.Clear();
        AStatus.AddUnreadable(StartingSector, SectorCount);
    }
    return Result;
}

int32_t TGeneral::ReadSectors(const std::string& Drive, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                              int32_t BytesPerSector, TReadStatus* AStatus)
{
    TReadNesting Nesting;
    TReadStatus Local;
    TReadStatus& Status = AStatus != nullptr ? *AStatus : Local;
    Status.Clear();
    int32_t Result = 0;
    uint8_t* Bytes = static_cast<uint8_t*>(Buffer);
    try {
        const int32_t SectorSize = BytesPerSector < 1 ? 512 : BytesPerSector;
        int64_t Length = 0;
        int64_t Offset = 0;
        if (Bytes == nullptr || SectorCount <= 0 || __builtin_mul_overflow(SectorCount, int64_t(SectorSize), &Length)) {
            Status.AddUnreadable(StartingSector, SectorCount);
        } else if (Length > cMaxDeviceReadBytes || StartingSector < 0 ||
                   __builtin_mul_overflow(StartingSector, int64_t(SectorSize), &Offset)) {
            ZeroBytes(Bytes, Length);
            Status.AddUnreadable(StartingSector, SectorCount);
        } else if (Drives != nullptr &&
                   Drives->GetDriveRAM(Drive, StartingSector, SectorCount, Bytes, static_cast<uint32_t>(SectorSize))) {
            Result = static_cast<int32_t>(Length);
        } else {
            Result = ReadDevice(Drive, StartingSector, SectorCount, Bytes, SectorSize, Status);
        }
        Publish(Nesting.Outermost(), Drive, Status);
    } catch (...) {
        Result = 0;
    }
    return Result;
}

bool TGeneral::ScatteredRange(PDriveInfo DriveInfo, int64_t StartingSector, const TReadSegment* ASegments,
                              size_t ACount, int64_t& AOffset, int64_t& ALength) const
{
    if (DriveInfo == nullptr || ASegments == nullptr || ACount == 0 || StartingSector < 0)
        return false;
    const TDriveTypes Types = DriveInfo->DriveTypes;
    if (Types.Contains(dtXRaid) || Types.Contains(dtRaid) || Types.Contains(dtWSS) || Types.Contains(dtLVM) ||
        Types.Contains(dtVM))
        return false;
    const int64_t SectorSize = Drives != nullptr ? Drives->GetBytesPerSector(DriveInfo)
                                                 : (DriveInfo->BytesPerSector > 0 ? DriveInfo->BytesPerSector : 512);
    if (SectorSize <= 0)
        return false;
    int64_t Length = 0;
    for (size_t I = 0; I < ACount; ++I) {
        if (ASegments[I].Data == nullptr || ASegments[I].Length <= 0 || ASegments[I].Length % SectorSize != 0 ||
            __builtin_add_overflow(Length, ASegments[I].Length, &Length))
            return false;
    }
    const int64_t SectorCount = Length / SectorSize;
    int64_t End = 0;
    int64_t Offset = 0;
    // The ordinary read refuses some requests outside the drive without reading them.
    if (DriveInfo->SectorsCount > 0 && (__builtin_add_overflow(DriveInfo->FirstSector, DriveInfo->SectorsCount, &End) ||
                                        StartingSector >= End || SectorCount > End - StartingSector))
        return false;
    if (Length > cMaxDeviceReadBytes || __builtin_mul_overflow(StartingSector, SectorSize, &Offset))
        return false;
    if (Drives != nullptr && Drives->DriveRAMOverlaps(DriveInfo->Drive, StartingSector, SectorCount))
        return false;
    AOffset = Offset;
    ALength = Length;
    return true;
}

bool TGeneral::ReadSectorsScattered(PDriveInfo DriveInfo, int64_t StartingSector, const TReadSegment* ASegments,
                                    size_t ACount)
try {
    int64_t Offset = 0;
    int64_t Length = 0;
    return ScatteredRange(DriveInfo, StartingSector, ASegments, ACount, Offset, Length) &&
           ReadDeviceScattered(DriveInfo->Drive, Offset, Length, ASegments, ACount);
} catch (...) {
    return false;
}

void TGeneral::ReadSectorsScattered(TScatteredRead* AReads, size_t ACount)
try {
    if (AReads == nullptr)
        return;
    // The device reads go in groups of a fixed size, so that the batch needs no allocation.
    constexpr size_t cGroup = 32;
    TDeviceRead Group[cGroup];
    size_t Count = 0;
    for (size_t I = 0; I < ACount; ++I) {
        TScatteredRead& Read = AReads[I];
        Read.Done = false;
        int64_t Offset = 0;
        int64_t Length = 0;
        if (!ScatteredRange(Read.Drive, Read.StartingSector, Read.Segments, Read.Count, Offset, Length))
            continue;
        Group[Count++] = {&Read.Drive->Drive, Offset, Length, Read.Segments, Read.Count, &Read.Done};
        if (Count == cGroup) {
            ReadDeviceScattered(Group, Count);
            Count = 0;
        }
    }
    if (Count > 0)
        ReadDeviceScattered(Group, Count);
} catch (...) {
}

TBytes TGeneral::DecompressMemory(const uint8_t* AMemory, uint32_t& ASize, uint32_t AUnitSize)
try {
    if (AMemory == nullptr || ASize == 0 || AUnitSize == 0)
        return {};
    TBytes Result;
    if (!SetBytesLength(Result, AUnitSize))
        return {};
    const int64_t Expanded = ExpandLZNT1(AMemory, ASize, Result.data(), static_cast<int64_t>(Result.size()));
    if (Expanded <= 0)
        return {};
    Result.resize(static_cast<size_t>(Expanded));
    ASize = static_cast<uint32_t>(Expanded);
    return Result;
} catch (...) {
    return {};
}

void TGeneral::ReportUnreadable(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount)
try {
    if (DriveInfo == nullptr || SectorCount <= 0)
        return;
    TReadStatus Status;
    Status.AddUnreadable(StartingSector, SectorCount);
    Publish(true, DriveInfo->Drive, Status);
} catch (...) {
}

void TGeneral::SetDeviceHooks(TDeviceHooks AHooks)
{
    FHooks = std::move(AHooks);
}

// ---------------------------------------------------------------------------------------------
// Dispatch to the file-system readers
// ---------------------------------------------------------------------------------------------

void TGeneral::AnalyseSystem(int32_t ADriveNumber)
{
    // A reader that could not go on from a failure (not a read: a buffer it could not have) notes
    // it; the user learns that the listing is not complete.
    const int64_t Failures = AnalyseFailureCount();
    try {
        if (OnAnalyseStateChanged)
            OnAnalyseStateChanged(ADriveNumber, true);
    } catch (...) {
    }
    try {
        if (Drives != nullptr && Files != nullptr) {
            if (!Drives->IsPhysical(ADriveNumber) && !IsFullPartRecAnalyse() && !Drives->CanBeAnalysed(ADriveNumber)) {
                SetAnalysed(ADriveNumber, aiFull);
                ShowEngineMessage(Lang::e_Message[0], cDialogError, cButtonsOK);
            } else {
                Drives->DeleteSubdrives(ADriveNumber);
                Files->Clear(ADriveNumber, false);
                if (IsFullPartRecAnalyse()) {
                    if (Hooks.PartRecAnalyseSystem)
                        Hooks.PartRecAnalyseSystem(ADriveNumber);
                    else
                        PartRecAnalyseSystem(ADriveNumber);
                } else if (Drives->IsPhysical(ADriveNumber)) {
                    AnalyseVolumes(ADriveNumber);
                } else {
                    AnalyseFileSystem(ADriveNumber);
                }
            }
        }
    } catch (...) {
        // The closing steps run in every case.
        NoteAnalyseFailure();
    }
    try {
        if (AnalyseFailureCount() != Failures && ContinueAnalyse)
            ShowEngineMessage(Lang::e_Message[20], cDialogError, cButtonsOK);
        else if (Files != nullptr && Files->FoundCount == 0 && !IsAdministrator())
            ShowEngineMessage(Lang::e_Message[7], cDialogError, cButtonsOK);
    } catch (...) {
    }
    try {
        if (OnAnalyseStateChanged)
            OnAnalyseStateChanged(ADriveNumber, false);
    } catch (...) {
    }
    try {
        DoAnalyseProgressChanged(0);
    } catch (...) {
    }
    ProgressBase = 0;
    ProgressShare = 1;
}

void TGeneral::AnalyseFileSystem(int32_t ADriveNumber)
try {
    if (Files == nullptr)
        return;
    const int64_t Failures = AnalyseFailureCount();
    Files->DoBeforeAnalyse(ADriveNumber);
    CallAnalyseSystem(FileSystemOf(ADriveNumber), ADriveNumber);
    ProcessMessages(true);
    Files->DoAfterAnalyse(ADriveNumber, true);
    KeepPartialAfterFailure(ADriveNumber, Failures);
} catch (...) {
    NoteAnalyseFailure();
}

void TGeneral::AnalyseVolumes(int32_t ADriveNumber)
try {
    if (Drives == nullptr || Files == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    const int64_t Failures = AnalyseFailureCount();
    SetFullAnalysed(ADriveNumber, aiPartial);
    // Numbers, not references: adding sub-drives moves the records.
    const std::vector<int32_t> Volumes = Drives->List[static_cast<size_t>(ADriveNumber)].Volumes;
    int64_t Total = 0;
    for (const int32_t Volume : Volumes) {
        if (!Drives->IsWrongNumber(Volume))
            Total += std::max<int64_t>(0, Drives->List[static_cast<size_t>(Volume)].SectorsCount);
    }
    for (const int32_t Volume : Volumes) {
        if (Drives->IsWrongNumber(Volume))
            continue;
        const int32_t SubDrive = Drives->AddSubdrive(ADriveNumber, Drives->List[static_cast<size_t>(Volume)].DriveIcon);
        if (Drives->IsWrongNumber(SubDrive) || Drives->IsWrongNumber(Volume))
            continue;
        int64_t SectorsCount = 0;
        TFileSystem FileSystem = fsUnknown;
        {
            // The sub-drive takes the volume's layout as first determined, and reads through the
            // same layers as the disk.
            TEngineWriteLock Lock;
            TDriveInfo& Disk = Drives->List[static_cast<size_t>(ADriveNumber)];
            TDriveInfo& Sub = Drives->List[static_cast<size_t>(SubDrive)];
            Drives->CopyInfo(Drives->List[static_cast<size_t>(Volume)], Sub);
            Sub.WSSInfo = Disk.WSSInfo;
            Sub.RaidInfo = Disk.RaidInfo;
            Sub.DefaultRaidInfo = Disk.DefaultRaidInfo;
            Sub.IsSubDrive = true;
            SectorsCount = Sub.SectorsCount;
            FileSystem = Sub.FileSystem;
        }
        const int64_t VolumeFailures = AnalyseFailureCount();
        Files->DoBeforeAnalyse(SubDrive);
        ProgressShare = (SectorsCount < 1 || Total < 1) ? 0.0 : static_cast<double>(SectorsCount) / Total;
        if (FileSystem == fsUnknown)
            SetAnalysed(SubDrive, aiFull);
        else
            CallAnalyseSystem(FileSystem, SubDrive);
        ProgressBase += ProgressShare;
        Files->DoAfterAnalyse(SubDrive, false);
        KeepPartialAfterFailure(SubDrive, VolumeFailures);
        ProcessMessages();
        if (!ContinueAnalyse)
            break;
    }
    if (Hooks.UpdateSubDrivesCaptions)
        Hooks.UpdateSubDrivesCaptions(ADriveNumber);
    if (ContinueAnalyse && AnalyseFailureCount() == Failures)
        SetFullAnalysed(ADriveNumber, aiFull);
} catch (...) {
    NoteAnalyseFailure();
}

void TGeneral::GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly,
                        const TOnFilesGotten& OnFilesGotten)
try {
    AResult.clear();
    if (ADriveInfo == nullptr)
        return;
    TEngineReadLock Lock;
    const TReaderHooks* Reader = ReaderOf(ADriveInfo->FileSystem);
    if (Reader != nullptr && Reader->GetFiles)
        Reader->GetFiles(ADriveInfo, AResult, ARootDirOnly, OnFilesGotten);
} catch (...) {
}

void TGeneral::GetFileData(TBytes& AResult, TFile& AFile, int64_t AStart, int64_t ASize, int32_t ADSNumber)
try {
    // The preview worker reads here while the engine's thread may change the lists.
    TEngineReadLock Lock;
    AResult.clear();
    if (Drives == nullptr || ASize <= 0 || AStart < 0)
        return;
    const int32_t DriveNumber = AFile.FileInfo.aDriveNumber;
    PDriveInfo Drive = Drives->IsWrongNumber(DriveNumber) ? nullptr : &Drives->List[static_cast<size_t>(DriveNumber)];
    if (AFile.FileInfo.aDeepAnalyse) {
        const TReaderHooks& Search = Drives->SignatureSearchHooks;
        if (Search.GetFileData)
            Search.GetFileData(Drive, AResult, AFile, AStart, ASize, -1, 0);
        return;
    }
    if (Drive == nullptr)
        return;
    const TReaderHooks* Reader = ReaderOf(Drive->FileSystem);
    if (Reader == nullptr || !Reader->GetFileData)
        return;
    // Streams exist only on NTFS and ReFS; every other reader reads the main data.
    const bool HasStreams = Drive->FileSystem == fsNTFS || Drive->FileSystem == fsReFS;
    Reader->GetFileData(Drive, AResult, AFile, AStart, ASize, HasStreams ? ADSNumber : -1, 0);
} catch (...) {
    // AResult keeps what the reader delivered.
}

void TGeneral::GetFileFragments(TFile& AFile, TFileFragments& AResult, bool& AResident, int32_t ADSNumber)
try {
    TEngineReadLock Lock;
    AResult.clear();
    AResident = false;
    const TReaderHooks* Reader = AFile.FileInfo.aDeepAnalyse
                                     ? (Drives != nullptr ? &Drives->SignatureSearchHooks : nullptr)
                                     : ReaderOf(FileSystemOf(AFile.FileInfo.aDriveNumber));
    if (Reader != nullptr && Reader->GetFileFragments)
        Reader->GetFileFragments(AFile, AResult, AResident, ADSNumber);
} catch (...) {
}

void TGeneral::FillStructure(PDriveInfo ADriveInfo, TFileSystemStructure& AResult)
try {
    TEngineReadLock Lock;
    AResult = std::monostate();
    if (ADriveInfo == nullptr)
        return;
    const TReaderHooks* Reader = ReaderOf(ADriveInfo->FileSystem);
    if (Reader != nullptr && Reader->FillStructure)
        Reader->FillStructure(ADriveInfo, AResult);
} catch (...) {
}

void TGeneral::FillADS(const TFile& AFile, TADSDynArray& AResult)
try {
    TEngineReadLock Lock;
    AResult.clear();
    if (AFile.FileInfo.aDeepAnalyse)
        return;
    const TReaderHooks* Reader = ReaderOf(FileSystemOf(AFile.FileInfo.aDriveNumber));
    if (Reader != nullptr && Reader->FillADS)
        Reader->FillADS(AFile, AResult);
} catch (...) {
}

// ---------------------------------------------------------------------------------------------
// The signature search over a drive
// ---------------------------------------------------------------------------------------------

void TGeneral::DeepAnalyseSystem(int32_t ADriveNumber)
try {
    if (Drives == nullptr || Files == nullptr || AllFS == nullptr)
        return;
    // A failure the search swallows (a found file the list cannot take) leaves it incomplete.
    const int64_t Failures = AnalyseFailureCount();
    Files->ClearDeep(ADriveNumber);
    if (!AllFS->DoBeforeDeepAnalyse(ADriveNumber))
        return;
    // The found-file list adds without looking for equal entries.
    PartRecAnalyseInfo.FullAnalyse = false;

    auto NothingFoundMessage = [Failures] {
        if (AnalyseFailureCount() != Failures && ContinueAnalyse)
            ShowEngineMessage(Lang::e_Message[20], cDialogError, cButtonsOK);
        else if (Files->FoundCount == 0 && !IsAdministrator())
            ShowEngineMessage(Lang::e_Message[7], cDialogConfirmation, cButtonsOK);
    };
    int64_t Last = 0;
    const TDriveInfo& Record = Drives->List[static_cast<size_t>(ADriveNumber)];
    const int64_t SectorsCount = Record.SectorsCount;
    // A drive whose record has no sector size gives no room to read into.
    const int64_t BytesPerSector = Record.BytesPerSector > 0 ? AllFS->FBytesPerSector : 0;
    constexpr int64_t cProgressSectors = 256;
    if (BytesPerSector > 0) {
        // Large reads cost fewer calls; the search sees every sector of each block in order.
        const int64_t BlockSectors =
            std::max<int64_t>(cProgressSectors, cDeepReadBytes / BytesPerSector / cProgressSectors * cProgressSectors);
        TBytes Buffer;
        if (SetBytesLength(Buffer, std::min(BlockSectors, SectorsCount) * BytesPerSector)) {
            bool Stopped = false;
            try {
                for (int64_t Start = 0; Start < SectorsCount && !Stopped; Start += BlockSectors) {
                    const int64_t Count = std::min(BlockSectors, SectorsCount - Start);
                    // The record is looked up for each read: the list may have moved.
                    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
                    ReadSectors(Drive, Drive->FirstSector + Start, Count, Buffer.data(), true);
                    for (int64_t J = 0; J < Count; ++J) {
                        const int64_t N = Start + J;
                        Last = N;
                        // What the buffer holds past the drive's end is an earlier block's.
                        AllFS->DeepAnalyseSystem(Buffer.data(), Count * BytesPerSector, J * BytesPerSector, N);
                        ProcessMessages();
                        if (!ContinueAnalyse) {
                            Stopped = true;
                            break;
                        }
                        if ((N + 1) % cProgressSectors == 0 || N + 1 == SectorsCount)
                            DoAnalyseProgressChanged(static_cast<double>(N / cProgressSectors * cProgressSectors) /
                                                     static_cast<double>(SectorsCount));
                    }
                }
            } catch (...) {
                NoteAnalyseFailure();
                Stopped = true;
            }
            if (Stopped) {
                Buffer = TBytes();
                NothingFoundMessage();
                DoAnalyseProgressChanged(0);
                return;
            }
        }
    }
    AllFS->DoAfterDeepAnalyse(ADriveNumber, Last);
    NothingFoundMessage();
    DoAnalyseProgressChanged(0);
    if (ContinueAnalyse && AnalyseFailureCount() == Failures)
        SetFullAnalysed(ADriveNumber, aiFull);
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// The partition search
// ---------------------------------------------------------------------------------------------

namespace {

constexpr int64_t cPartRecBlockSectors = 256;
// Read-ahead keeps about this many bytes of blocks in its ring (at least four blocks).
constexpr int64_t cPartRecRingBytes = 4194304;
constexpr int64_t cPartRecMinRingBlocks = 4;
// The search looks this many times (yielding in between) for a block the thread is reading
// before it sleeps until woken.
constexpr int32_t cPartRecLooksBeforeSleep = 200;

// The blocks of one inner drive in order, each cPartRecBlockSectors sectors long: the last one
// holds only the drive's real sectors and zeros after them. Without read-ahead each block is
// read when it is asked for. With it a thread of its own reads up to a ring's worth of blocks
// ahead while the search parses. When the search finds its next block neither read nor being
// read (cached data, or a device slower than the parsing), it reads it itself rather than wait to
// be woken, and the thread goes on half a ring further ahead, leaving the blocks between to the
// search: the two then read side by side and meet again only every half ring. The search waits
// only for a block the thread is reading at that moment; the thread sleeps while the ring is full
// and is woken once half of it is free. It holds the engine's read lock for each read, so drives
// the hooks add meanwhile never move the records under it.
class TPartRecBlocks
{
public:
    struct TBlock
    {
        TBytes Data;
        int64_t FirstSector = 0; // absolute: the inner drive's FirstSector + the block's offset
        int64_t Sectors = 0;
        int32_t Result = 0;
        TReadStatus Status;
        // Read on the searching thread, whose read-error scopes have seen its status already.
        bool ReadHere = false;
        // Being read by the thread; read by it and not yet handed out.
        bool Reading = false;
        bool Ready = false;
    };

    TPartRecBlocks(TGeneral& AGeneral, int32_t ADriveNumber, int64_t ACount, int64_t ABytesPerSector)
        : FGeneral(AGeneral), FDriveNumber(ADriveNumber), FCount(ACount), FBytesPerSector(ABytesPerSector),
          FBlocks(ACount / cPartRecBlockSectors + (ACount % cPartRecBlockSectors != 0 ? 1 : 0))
    {}

    ~TPartRecBlocks() { Stop(); }
    TPartRecBlocks(const TPartRecBlocks&) = delete;
    TPartRecBlocks& operator=(const TPartRecBlocks&) = delete;

    // Allocates the buffers and, with AReadAhead, starts the thread (without one when no thread
    // can be had). False when the buffers cannot be had.
    bool Start(bool AReadAhead)
    {
        int64_t BlockBytes = 0;
        if (FBytesPerSector <= 0 || __builtin_mul_overflow(cPartRecBlockSectors, FBytesPerSector, &BlockBytes))
            return false;
        const int64_t Ring = AReadAhead && FBlocks > 1
                                 ? std::min(FBlocks, std::max(cPartRecRingBytes / BlockBytes, cPartRecMinRingBlocks))
                                 : 1;
        try {
            FRing.resize(static_cast<size_t>(Ring));
        } catch (...) {
            return false;
        }
        for (TBlock& Block : FRing) {
            if (!SetBytesLength(Block.Data, BlockBytes))
                return false;
        }
        // The thread starts once the reads turn out slow (see Next), or at once when told so.
        FWantThread = Ring > 1;
        if (FWantThread && FGeneral.PartRecSlowReadMicroseconds < 0) {
            FWantThread = false;
            try {
                FThread = std::thread([this] { ReadAhead(); });
            } catch (...) {
                FRing.resize(1);
            }
        }
        return true;
    }

    // The next block, valid until the next call; nullptr after the last one.
    TBlock* Next()
    {
        const int64_t Ring = static_cast<int64_t>(FRing.size());
        if (!FThread.joinable()) {
            if (FNext >= FBlocks)
                return nullptr;
            const auto Begin = FWantThread ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
            Read(FNext, FRing[0]);
            FRing[0].ReadHere = true;
            ++FNext;
            if (FWantThread)
                TimeRead(std::chrono::steady_clock::now() - Begin);
            return &FRing[0];
        }
        std::unique_lock Lock(FLock);
        if (FNext > 0) {
            // The block handed out last is free again.
            FRing[static_cast<size_t>((FNext - 1) % Ring)].Ready = false;
            FReleased = FNext;
            if (FReaderWaits && FAhead - FReleased <= Ring / 2)
                FFree.notify_one();
        }
        if (FNext >= FBlocks)
            return nullptr;
        TBlock& Block = FRing[static_cast<size_t>(FNext % Ring)];
        if (!Block.Ready && !Block.Reading) {
            // Not the thread's: read it here, and send the thread half a ring further on when
            // it has fallen behind.
            FAhead = std::max(FAhead, FNext + Ring / 2);
            Lock.unlock();
            Read(FNext, Block);
            Block.ReadHere = true;
            ++FNext;
            return &Block;
        }
        // The thread is reading it. From the page cache that takes microseconds, less than
        // being put to sleep and woken: look again a few times before sleeping.
        for (int32_t Look = 0; Look < cPartRecLooksBeforeSleep && !Block.Ready; ++Look) {
            Lock.unlock();
            std::this_thread::yield();
            Lock.lock();
        }
        if (!Block.Ready) {
            FSearchWaits = true;
            FReady.wait(Lock, [&] { return Block.Ready; });
            FSearchWaits = false;
        }
        ++FNext;
        return &Block;
    }

private:
    // Blocks from the page cache come faster than a thread could hand them over: they are read
    // in turn into the one buffer. Once most reads of a ring's worth of blocks took longer than
    // PartRecSlowReadMicroseconds per block (the device itself), the thread starts reading ahead, at a
    // block whose place in the ring is the buffer's, which the search still holds.
    void TimeRead(std::chrono::steady_clock::duration ATook)
    {
        const int64_t Ring = static_cast<int64_t>(FRing.size());
        FSlowReads += ATook >= std::chrono::microseconds(FGeneral.PartRecSlowReadMicroseconds) ? 1 : 0;
        if ((FNext - 1) % Ring != 0)
            return;
        const bool Slow = FSlowReads * 2 > Ring;
        FSlowReads = 0;
        if (!Slow || FNext >= FBlocks)
            return;
        FWantThread = false;
        // The block held now lies in slot 0, its own place in the ring: the thread reads from
        // the next block on and never more than a ring ahead of it.
        FAhead = FNext;
        FReleased = FNext - 1;
        try {
            FThread = std::thread([this] { ReadAhead(); });
        } catch (...) {
        }
    }

    void Read(int64_t ABlock, TBlock& ABuffer)
    {
        const int64_t Offset = ABlock * cPartRecBlockSectors;
        ABuffer.Sectors = std::min(cPartRecBlockSectors, FCount - Offset);
        ABuffer.Result = 0;
        ABuffer.Status.Clear();
        ABuffer.ReadHere = false;
        if (ABuffer.Sectors < cPartRecBlockSectors)
            std::fill(ABuffer.Data.begin(), ABuffer.Data.end(), uint8_t(0));
        TEngineReadLock Lock;
        if (Drives == nullptr || Drives->IsWrongNumber(FDriveNumber)) {
            ABuffer.FirstSector = Offset;
            std::fill(ABuffer.Data.begin(), ABuffer.Data.end(), uint8_t(0));
            ABuffer.Status.AddUnreadable(Offset, ABuffer.Sectors);
            return;
        }
        PDriveInfo Inner = &Drives->List[static_cast<size_t>(FDriveNumber)];
        ABuffer.FirstSector = Inner->FirstSector + Offset;
        ABuffer.Result = FGeneral.ReadSectors(Inner, ABuffer.FirstSector, ABuffer.Sectors, ABuffer.Data.data(), true,
                                              &ABuffer.Status);
    }

    void ReadAhead()
    {
        const int64_t Ring = static_cast<int64_t>(FRing.size());
        for (;;) {
            int64_t B = 0;
            {
                std::unique_lock Lock(FLock);
                if (!FStop && FAhead < FBlocks && FAhead - FReleased >= Ring) {
                    FReaderWaits = true;
                    FFree.wait(Lock, [&] { return FStop || FAhead - FReleased <= Ring / 2; });
                    FReaderWaits = false;
                }
                if (FStop || FAhead >= FBlocks)
                    return;
                // Never a block the search has passed.
                B = std::max(FAhead, FReleased);
                FAhead = B + 1;
                FRing[static_cast<size_t>(B % Ring)].Reading = true;
            }
            TBlock& Block = FRing[static_cast<size_t>(B % Ring)];
            try {
                Read(B, Block);
            } catch (...) {
                // Read answers failures itself; a block that still throws reads as nothing.
                std::fill(Block.Data.begin(), Block.Data.end(), uint8_t(0));
                Block.Result = 0;
                Block.Status.Clear();
                Block.Status.AddUnreadable(B * cPartRecBlockSectors, Block.Sectors);
            }
            std::lock_guard Lock(FLock);
            Block.Reading = false;
            Block.Ready = true;
            if (FSearchWaits)
                FReady.notify_one();
        }
    }

    void Stop()
    {
        if (!FThread.joinable())
            return;
        {
            std::lock_guard Lock(FLock);
            FStop = true;
        }
        FFree.notify_one();
        FThread.join();
    }

    TGeneral& FGeneral;
    const int32_t FDriveNumber;
    const int64_t FCount;
    const int64_t FBytesPerSector;
    const int64_t FBlocks;
    std::vector<TBlock> FRing;
    int64_t FNext = 0; // the next block the search gets
    // Read in turn while True, timing the reads (see TimeRead).
    bool FWantThread = false;
    int64_t FSlowReads = 0;

    std::thread FThread;
    std::mutex FLock;
    std::condition_variable FReady;
    std::condition_variable FFree;
    int64_t FAhead = 0;    // the next block the thread reads
    int64_t FReleased = 0; // blocks the search is done with
    bool FSearchWaits = false;
    bool FReaderWaits = false;
    bool FStop = false;
};

} // namespace

namespace {

// Read advice on a drive for as long as the object lives: sequential when AOn, then normal
// access again.
class TSequentialAdvice
{
public:
    TSequentialAdvice(TGeneral& AGeneral, int32_t ADrive, bool AOn) : FGeneral(AGeneral), FDrive(ADrive), FOn(AOn)
    {
        if (FOn)
            FGeneral.AdviseSequential(FDrive, true);
    }
    ~TSequentialAdvice()
    {
        if (FOn)
            FGeneral.AdviseSequential(FDrive, false);
    }
    TSequentialAdvice(const TSequentialAdvice&) = delete;
    TSequentialAdvice& operator=(const TSequentialAdvice&) = delete;

private:
    TGeneral& FGeneral;
    int32_t FDrive;
    bool FOn;
};

// The pre-filter of a search: whether a volume of a chosen file system may start at a sector,
// from the start tests in the rows of the chosen families (TPartRecHooks). Each test runs only
// when its byte is in place, so that most sectors cost one look per test; families not chosen
// are not looked at, and a chosen family without a test is left to the full test of every sector.
class TStartFilter
{
public:
    TStartFilter(const std::array<TPartRecHooks, cPartRecTypeCount>& ARows, const TFileSystems& AChosen,
                 int64_t ABytesPerSector)
        : FBytesPerSector(ABytesPerSector > 0 ? ABytesPerSector : 512)
    {
        for (size_t I = 0; I < cFileSystemCount; ++I) {
            const TFileSystem FileSystem = static_cast<TFileSystem>(I);
            if (!AChosen.Contains(FileSystem))
                continue;
            const TPartRecAnalyseType Type = TypeOfFileSystem(FileSystem);
            const TPartRecHooks* Row = Type == atDeep ? nullptr : &ARows[Type];
            if (Row == nullptr || Row->StartOffset < 0) {
                FUnfiltered.Include(FileSystem);
                continue;
            }
            TTest Test;
            Test.Offset = Row->StartOffsetInSector ? Row->StartOffset % FBytesPerSector : Row->StartOffset;
            for (size_t B = 0; B < Test.Bytes.size(); ++B)
                Test.Bytes[B] = Row->StartBytes.test(B);
            Test.MayStart = Row->MayStart;
            // Families that share a start (a boot sector) are one test.
            if (std::find(FTests.begin(), FTests.end(), Test) == FTests.end())
                FTests.push_back(Test);
        }
        // With one test, its first byte alone turns most sectors away.
        if (FTests.size() == 1) {
            FOnlyOffset = FTests[0].Offset;
            FOnlyBytes = FTests[0].Bytes;
        }
    }

    // The chosen file systems that no start test covers.
    const TFileSystems& Unfiltered() const { return FUnfiltered; }

    // True when one test is left: then SkipTurnedAway can pass sectors over.
    bool OneFamily() const { return FOnlyOffset >= 0; }

    // From sector AFrom of the buffer up to AEnd, the first sector that the one test left does not
    // turn away on its first byte alone (AEnd: none).
    int64_t SkipTurnedAway(const TBytes& ABuffer, int64_t AFrom, int64_t AEnd) const
    {
        const uint8_t* Data = ABuffer.data();
        const int64_t Size = static_cast<int64_t>(ABuffer.size());
        int64_t S = AFrom;
        for (int64_t At = S * FBytesPerSector + FOnlyOffset; S < AEnd; ++S, At += FBytesPerSector) {
            if (At >= Size || FOnlyBytes[Data[At]])
                break;
        }
        return S;
    }

    [[gnu::always_inline]] bool MayStart(const TBytes& ABuffer, int64_t AOff) const
    {
        const int64_t Left = static_cast<int64_t>(ABuffer.size()) - AOff;
        if (AOff < 0 || Left <= 0)
            return false;
        const uint8_t* Sector = ABuffer.data() + AOff;
        if (FOnlyOffset >= 0 && Left > FOnlyOffset && !FOnlyBytes[Sector[FOnlyOffset]])
            return false;
        for (const TTest& Test : FTests) {
            if (Left > Test.Offset && Test.Bytes[Sector[Test.Offset]] &&
                (Test.MayStart == nullptr || Test.MayStart(ABuffer, AOff, FBytesPerSector)))
                return true;
        }
        return false;
    }

private:
    struct TTest
    {
        int64_t Offset = 0;
        std::array<bool, 256> Bytes{};
        bool (*MayStart)(const TBytes& buf, int64_t AStart, int64_t ABytesPerSector) = nullptr;
        bool operator==(const TTest&) const = default;
    };
    int64_t FBytesPerSector;
    std::vector<TTest> FTests;
    TFileSystems FUnfiltered;
    // The byte that the one test left looks at first, and its values that go on; -1: more than
    // one test.
    int64_t FOnlyOffset = -1;
    std::array<bool, 256> FOnlyBytes{};
};

// What TDrives::PartRecCheckSubDrivesForEnd (ASectorNumber, False) does for most sectors:
// nothing while no open sub-drive ends before the sector and each kind needed (ANeeded, bits as
// TPartRecOpenSubDrives::OpenKinds) is open. False when the full test must run.
bool NoSubDriveEnds(TDrives& ADrives, int64_t ASectorNumber, uint32_t ANeeded)
{
    const int32_t M = ADrives.PartRecInfo.MainDrive;
    if (ADrives.IsWrongNumber(M))
        return false;
    const TPartRecOpenSubDrives& Index = ADrives.PartRecOpenSubDrives(M);
    int64_t Position = 0;
    return !__builtin_add_overflow(ASectorNumber, ADrives.List[static_cast<size_t>(M)].FirstSector, &Position) &&
           Position <= Index.FirstEnd && (Index.OpenKinds & ANeeded) == ANeeded;
}

// The partition search over one inner drive: what it settles before the first block (the chosen
// families' hooks and the pre-filter), what the tests of a sector rest on between changes of the
// drive list, and the offer of one sector to the drive list's tests and the readers' hooks.
class TPartRecScan
{
public:
    TPartRecScan(const TFileSystems& AFileSystems, TPartRecAnalyseTypes ATypes, bool ADeep, int32_t AInnerDriveNumber,
                 int64_t ABytesPerSector)
        : FileSystems(AFileSystems), Inner(AInnerDriveNumber), BytesPerSector(ABytesPerSector), Deep(ADeep),
          PartRec(Drives->PartRecHooks), StartFilter(Drives->PartRecHooks, AFileSystems, ABytesPerSector)
    {
        // The tests of the drive list run when any of the file systems it recognises is chosen.
        for (uint32_t T = uint32_t(atFAT); T <= uint32_t(atVMFS); ++T)
            Bookkeeping = Bookkeeping || ATypes.Contains(static_cast<TPartRecAnalyseType>(T));
        // An empty choice is every file system, each sector to the full test.
        EveryFamily = AFileSystems.Empty();
        PreFilter = !EveryFamily && StartFilter.Unfiltered().Empty();
        // The kinds of which the drive list keeps one sub-drive open (FAT, exFAT, NTFS).
        NeededKinds = (ATypes.Contains(atFAT) ? 1u : 0u) | (ATypes.Contains(atExFAT) ? 2u : 0u) |
                      (ATypes.Contains(atNTFS) ? 4u : 0u);
        for (uint32_t T = uint32_t(atReFS); T <= uint32_t(atHikvision); ++T) {
            if (ATypes.Contains(static_cast<TPartRecAnalyseType>(T)) && PartRec[T].AnalyseSectors)
                BlockHooks.push_back(T);
        }
        for (uint32_t T = uint32_t(atFAT); T <= uint32_t(atVMFS); ++T) {
            if (ATypes.Contains(static_cast<TPartRecAnalyseType>(T)) && PartRec[T].AnalyseForNewDrive)
                SectorHooks.push_back(T);
        }
        // The first bytes that a sector hook looks at. The hooks that look only into the search's
        // found drives of their kind return at once while there is none: they count apart.
        for (const uint32_t T : SectorHooks) {
            if (PartRec[T].NewDriveFromFoundOnly)
                FoundOnlyHooks.push_back(T);
            else
                NewDriveBytes |= PartRec[T].NewDriveFirstBytes;
        }
        QuietOn = !Deep && !NewDriveBytes.all();
        // The family whose hook an open sub-drive of each file system is offered sectors through.
        for (size_t I = 0; I < cFileSystemCount; ++I) {
            const TPartRecAnalyseType Type = TypeOfFileSystem(static_cast<TFileSystem>(I));
            OfferedTypes[I] = Type != atDeep && PartRec[Type].AnalyseSector ? Type : atDeep;
        }
    }

    // The family whose hook an open sub-drive of the search is offered sectors through; atDeep for
    // none.
    TPartRecAnalyseType OfferedFamily(const TDriveInfo& ASubDrive) const
    {
        if (!ASubDrive.CanBeAnalysed || static_cast<size_t>(ASubDrive.FileSystem) >= cFileSystemCount)
            return atDeep;
        return OfferedTypes[ASubDrive.FileSystem];
    }

    // False when no chosen file system's volume can start at the sector at AOff.
    bool MayStartChosen(const TBytes& ABuffer, int64_t AOff) const { return StartFilter.MayStart(ABuffer, AOff); }

    // The hook of the open sub-drive's family that takes the sector R (first byte AFirst), if any
    // (atDeep: none).
    TPartRecAnalyseType HookOf(const TDriveInfo& ASubDrive, uint8_t AFirst, int64_t R) const
    {
        const TPartRecAnalyseType Type = OfferedFamily(ASubDrive);
        if (Type == atDeep || !PartRec[Type].SectorFirstBytes.test(AFirst))
            return atDeep;
        // Where bytes do not suffice (most sectors are no folder start of an open FAT volume), the
        // family's own test spares its hook the sector.
        if (PartRec[Type].MayTakeSector != nullptr &&
            !PartRec[Type].MayTakeSector(
                ASubDrive, AFirst, Drives->List[static_cast<size_t>(Inner)].FirstSector + R - ASubDrive.FirstSector))
            return atDeep;
        return Type;
    }

    void RefreshQuiet()
    {
        Quiet.Valid = false;
        Quiet.LastBeforeEnd = -1;
        Quiet.Taken.reset();
        Quiet.TestedDrives.clear();
        if (Drives->IsWrongNumber(Inner))
            return;
        Quiet.FoundWaiting = std::any_of(FoundOnlyHooks.begin(), FoundOnlyHooks.end(), [](uint32_t T) {
            return Drives->PartRecFoundCount(static_cast<TPartRecAnalyseType>(T)) > 0;
        });
        // Then no sector is passed over, and the rest need not be known.
        if (Quiet.FoundWaiting) {
            Quiet.Changes = EngineChanges();
            Quiet.Valid = true;
            return;
        }
        if (Bookkeeping) {
            const int32_t Main = Drives->PartRecInfo.MainDrive;
            if (!Drives->IsWrongNumber(Main)) {
                const TPartRecOpenSubDrives& Index = Drives->PartRecOpenSubDrives(Main);
                const int64_t MainFirst = Drives->List[static_cast<size_t>(Main)].FirstSector;
                int64_t Last = 0;
                // Past the range of sector numbers the end test runs for every sector.
                if (__builtin_sub_overflow(Index.FirstEnd, MainFirst, &Last))
                    Last = MainFirst < 0 ? INT64_MAX : -1;
                if ((Index.OpenKinds & NeededKinds) == NeededKinds)
                    Quiet.LastBeforeEnd = Last;
            }
        }
        const TPartRecOpenSubDrives& Index = Drives->PartRecOpenSubDrives(Inner);
        for (const int32_t Sub : Index.Open) {
            if (Drives->IsWrongNumber(Sub))
                continue;
            const TPartRecAnalyseType Type = OfferedFamily(Drives->List[static_cast<size_t>(Sub)]);
            if (Type == atDeep)
                continue;
            if (PartRec[Type].MayTakeSector != nullptr)
                Quiet.TestedDrives.push_back({Sub, Type});
            else
                Quiet.Taken |= PartRec[Type].SectorFirstBytes;
        }
        Quiet.Stops = NewDriveBytes | Quiet.Taken;
        Quiet.Changes = EngineChanges();
        Quiet.Valid = true;
    }

    // True when the sector R (at AOff of ABuffer) is passed over on the answers of Quiet alone.
    bool PassedQuietly(const TBytes& ABuffer, int64_t R, int64_t AOff, bool AVolumeStartsHere) const
    {
        const uint8_t Byte = ABuffer[static_cast<size_t>(AOff)];
        bool Passed = Quiet.Valid && !Quiet.FoundWaiting && !NewDriveBytes.test(Byte) && !Quiet.Taken.test(Byte);
        if (Passed && Bookkeeping)
            Passed = !AVolumeStartsHere && PreFilter && R <= Quiet.LastBeforeEnd && !MayStartChosen(ABuffer, AOff);
        for (size_t K = 0; Passed && K < Quiet.TestedDrives.size(); ++K) {
            const auto [Sub, Type] = Quiet.TestedDrives[K];
            if (!PartRec[Type].SectorFirstBytes.test(Byte))
                continue;
            const TDriveInfo& SubDrive = Drives->List[static_cast<size_t>(Sub)];
            Passed = !PartRec[Type].MayTakeSector(
                SubDrive, Byte, Drives->List[static_cast<size_t>(Inner)].FirstSector + R - SubDrive.FirstSector);
        }
        return Passed;
    }

    // The tests of the drive list, the readers' sector hooks, the signature search and the open
    // sub-drives' hooks for the sector R (from the inner drive's start) at AOff of ABuffer. False
    // when the inner drive is gone meanwhile.
    bool OfferSector(const TBytes& ABuffer, int64_t R, int64_t AOff, bool AVolumeStartsHere)
    {
        if (Bookkeeping) {
            // Only a volume of the drive's own table can start here when it has none.
            if (AVolumeStartsHere && !Drives->PartRecInfo.Volumes.empty())
                Drives->PartRecCheckForExistPartition(Inner, R, ABuffer, AOff);
            // A family without a start test has its test at every sector, the others where their
            // start test lets the sector through.
            if (EveryFamily || MayStartChosen(ABuffer, AOff))
                Drives->PartRecCheckForNewPartition(Inner, R, ABuffer, AOff, FileSystems);
            else if (!StartFilter.Unfiltered().Empty())
                Drives->PartRecCheckForNewPartition(Inner, R, ABuffer, AOff, StartFilter.Unfiltered());
            if (!NoSubDriveEnds(*Drives, R, NeededKinds))
                Drives->PartRecCheckSubDrivesForEnd(R, false);
        }
        const uint8_t First = ABuffer[static_cast<size_t>(AOff)];
        for (const uint32_t T : SectorHooks) {
            if (PartRec[T].NewDriveFirstBytes.test(First))
                PartRec[T].AnalyseForNewDrive(ABuffer, AOff, Inner, R);
        }
        if (Deep)
            AllFS->DeepAnalyseSystem(ABuffer, AOff, R);
        // The open sub-drives of the inner drive as indexed, then those the hooks add meanwhile;
        // each is looked up again before its turn, as the hooks change drives.
        if (Drives->IsWrongNumber(Inner))
            return false;
        {
            const TPartRecOpenSubDrives& Index = Drives->PartRecOpenSubDrives(Inner);
            // Most sectors go to none of them: then no hook runs and nothing changes.
            bool Taken = false;
            for (const int32_t Sub : Index.Open) {
                if (!Drives->IsWrongNumber(Sub) && HookOf(Drives->List[static_cast<size_t>(Sub)], First, R) != atDeep) {
                    Taken = true;
                    break;
                }
            }
            if (!Taken)
                return true;
            OpenNow.assign(Index.Open.begin(), Index.Open.end());
            IndexedCount = Index.SubDriveCount;
        }
        // Only the first open sub-drive of a family may start a new volume of it from the sector.
        std::bitset<cPartRecTypeCount> Offered;
        const auto Offer = [&](int32_t Sub) {
            if (Drives->IsWrongNumber(Sub) || Drives->IsWrongNumber(Inner))
                return;
            const TDriveInfo& SubDrive = Drives->List[static_cast<size_t>(Sub)];
            const TPartRecAnalyseType Type = HookOf(SubDrive, First, R);
            if (Type == atDeep)
                return;
            const int64_t SubSector = Drives->List[static_cast<size_t>(Inner)].FirstSector + R - SubDrive.FirstSector;
            bool CanCheckNewDrive = !Offered.test(Type);
            Offered.set(Type);
            PartRec[Type].AnalyseSector(ABuffer, AOff, Sub, SubSector, CanCheckNewDrive);
        };
        for (const int32_t Sub : OpenNow)
            Offer(Sub);
        for (size_t K = IndexedCount;; ++K) {
            if (Drives->IsWrongNumber(Inner))
                return false;
            const std::vector<int32_t>& SubDrives = Drives->List[static_cast<size_t>(Inner)].SubDrives;
            if (K >= SubDrives.size())
                break;
            Offer(SubDrives[K]);
        }
        return true;
    }

    const TFileSystems& FileSystems;
    const int32_t Inner;
    const int64_t BytesPerSector;
    const bool Deep;
    const std::array<TPartRecHooks, cPartRecTypeCount>& PartRec;
    const TStartFilter StartFilter;
    bool Bookkeeping = false;
    bool EveryFamily = false;
    // Every chosen family has a start test: a sector that none lets through is no volume's start.
    bool PreFilter = false;
    uint32_t NeededKinds = 0;
    std::vector<uint32_t> BlockHooks;
    std::vector<uint32_t> SectorHooks;
    std::vector<uint32_t> FoundOnlyHooks;
    std::bitset<256> NewDriveBytes;
    // What the tests of a sector rest on, as the last sector that ran any left it: while the
    // drive list has not changed since, a sector that no test, hook or open sub-drive would take
    // is passed over on these answers alone. Not worth keeping where every sector goes to a hook
    // anyway.
    struct TQuiet
    {
        bool Valid = false;
        uint64_t Changes = 0;
        // No open sub-drive ends before this sector (from the inner drive's start); -1: the end
        // test runs for every sector.
        int64_t LastBeforeEnd = -1;
        // The first bytes an open sub-drive's hook takes, and the open sub-drives whose family also
        // tests the sector's place.
        std::bitset<256> Taken;
        std::vector<std::pair<int32_t, TPartRecAnalyseType>> TestedDrives;
        // A found drive waits for a hook that looks only into them.
        bool FoundWaiting = false;
        // The first bytes that keep a sector from being passed over: NewDriveBytes and Taken.
        std::bitset<256> Stops;
    } Quiet;
    bool QuietOn = false;

private:
    std::array<TPartRecAnalyseType, cFileSystemCount> OfferedTypes{};
    // The open sub-drives offered the sector (kept across sectors, so nothing is allocated per
    // sector).
    std::vector<int32_t> OpenNow;
    size_t IndexedCount = 0;
};

} // namespace

std::vector<int32_t> TGeneral::PartRecGetInnerDrives(int32_t ADriveNumber)
{
    // The members of a RAID-Z pool come from the ZFS reader; without one the drive is read as it is.
    return {ADriveNumber};
}

void TGeneral::PartRecAnalyseSystem(int32_t ADriveNumber)
{
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    const int64_t Failures = AnalyseFailureCount();
    bool Whole = false;
    try {
        DoAnalyseProgressChanged(0);
        Drives->PartRecClearInfo(ADriveNumber);
        SetFullAnalysed(ADriveNumber, aiPartial);
        TFileSystems FileSystems;
        Drives->PartRecDoBeforeAnalyse(ADriveNumber, FileSystems);
        if (ContinueAnalyse) {
            const std::vector<int32_t> Inner = PartRecGetInnerDrives(ADriveNumber);
            int64_t Total = 0;
            for (const int32_t I : Inner) {
                if (!Drives->IsWrongNumber(I))
                    Total += std::max<int64_t>(0, Drives->List[static_cast<size_t>(I)].SectorsCount);
            }
            int64_t Done = 0;
            Whole = true;
            for (const int32_t I : Inner) {
                if (!PartRecAnalyseDrive(FileSystems, I, Total, Done))
                    Whole = false;
                ProcessMessages(false);
                if (!ContinueAnalyse) {
                    Whole = false;
                    break;
                }
            }
        }
    } catch (...) {
        // The closing steps run in every case.
        Whole = false;
        NoteAnalyseFailure();
    }
    try {
        DoAnalyseProgressChanged(1);
    } catch (...) {
    }
    try {
        Drives->PartRecDoAfterAnalyse(ADriveNumber);
    } catch (...) {
        NoteAnalyseFailure();
    }
    // The closing step adds the files of the partitions found: the search is whole only when it
    // did so without a failure.
    if (Whole && ContinueAnalyse && AnalyseFailureCount() == Failures)
        SetFullAnalysed(ADriveNumber, aiFull);
    try {
        if (Hooks.UpdateSubDrivesCaptions)
            Hooks.UpdateSubDrivesCaptions(ADriveNumber);
        else
            Drives->UpdateSubDrivesCaptions(ADriveNumber);
    } catch (...) {
    }
}

bool TGeneral::PartRecAnalyseDrive(const TFileSystems& AFileSystems, int32_t AInnerDriveNumber, int64_t ATotalSectors,
                                   int64_t& ADoneSectors)
{
    const TPartRecAnalyseTypes Types = PartRecAnalyseInfo.AnalyseTypes;
    const bool Deep = Types.Contains(atDeep) && AllFS != nullptr;
    int64_t LastSector = -1;
    bool DeepOpen = false;
    const auto CloseDeep = [&] {
        if (DeepOpen) {
            DeepOpen = false;
            try {
                AllFS->DoAfterDeepAnalyse(AInnerDriveNumber, std::max<int64_t>(0, LastSector));
            } catch (...) {
            }
        }
    };
    try {
        if (Drives->IsWrongNumber(AInnerDriveNumber))
            return false;
        const int64_t Count = Drives->List[static_cast<size_t>(AInnerDriveNumber)].SectorsCount;
        const int64_t BytesPerSector = Drives->GetBytesPerSector(AInnerDriveNumber);
        if (Count <= 0)
            return true;
        if (Deep) {
            AllFS->DoBeforeInnerDriveAnalyse(AInnerDriveNumber);
            DeepOpen = true;
        }
        TPartRecBlocks Blocks(*this, AInnerDriveNumber, Count, BytesPerSector);
        if (!Blocks.Start(PartRecReadAhead)) {
            CloseDeep();
            return false;
        }
        // The kernel reads further ahead on a file or device walked from start to end.
        const TSequentialAdvice Advice(*this, AInnerDriveNumber, true);
        bool Whole = true;
        TPartRecScan Scan(AFileSystems, Types, Deep, AInnerDriveNumber, BytesPerSector);
        const bool Bookkeeping = Scan.Bookkeeping;
        const TStartFilter& StartFilter = Scan.StartFilter;
        auto& Quiet = Scan.Quiet;
        for (int64_t BlockOffset = 0;; BlockOffset += cPartRecBlockSectors) {
            TPartRecBlocks::TBlock* Block = Blocks.Next();
            if (Block == nullptr)
                break;
            // A reader may change a sub-drive's range without the engine lock: the index of the
            // open sub-drives is built afresh at least once a block.
            Drives->PartRecForgetOpenSubDrives();
            const TBytes& Buffer = Block->Data;
            const int64_t Sectors = Block->Sectors;
            const int64_t BlockStart = Block->FirstSector;
            // Sectors that could not be read leave the drive searched only in part; the search goes
            // on over the zeros that stand for them.
            if (!Block->Status.Unreadable.empty()) {
                Whole = false;
                if (!Block->ReadHere && !Drives->IsWrongNumber(AInnerDriveNumber))
                    Publish(true, Drives->List[static_cast<size_t>(AInnerDriveNumber)].Drive, Block->Status);
            }
            for (const uint32_t T : Scan.BlockHooks)
                Scan.PartRec[T].AnalyseSectors(Buffer, AInnerDriveNumber, BlockStart);
            // With nothing to look at single sectors (no test, no sector hook, no open sub-drive),
            // the block is done.
            const bool PerSector = Bookkeeping || !Scan.SectorHooks.empty() || Deep ||
                                   (!Drives->IsWrongNumber(AInnerDriveNumber) &&
                                    !Drives->PartRecOpenSubDrives(AInnerDriveNumber).Open.empty());
            if (!PerSector)
                LastSector = BlockOffset + Sectors - 1;
            // A volume of the drive's own table is placed only at its first sector: the sectors of a
            // block in which none starts skip that test.
            bool VolumeStartsHere = false;
            if (Bookkeeping && !Drives->PartRecInfo.Volumes.empty() && !Drives->IsWrongNumber(AInnerDriveNumber)) {
                const int64_t First = Drives->List[static_cast<size_t>(AInnerDriveNumber)].FirstSector + BlockOffset;
                for (const int32_t Volume : Drives->PartRecInfo.Volumes) {
                    if (Drives->IsWrongNumber(Volume))
                        continue;
                    const int64_t Start = Drives->List[static_cast<size_t>(Volume)].FirstSector;
                    VolumeStartsHere = VolumeStartsHere || (Start >= First && Start - First < Sectors);
                }
            }
            Quiet.Valid = false;
            for (int64_t S = 0; PerSector && S < Sectors; ++S) {
                int64_t R = BlockOffset + S;
                int64_t Off = S * BytesPerSector;
                LastSector = R;
                if (Scan.QuietOn) {
                    if (!Quiet.Valid || Quiet.Changes != EngineChanges())
                        Scan.RefreshQuiet();
                    // The run of sectors passed over on these answers, with only the byte tests looked
                    // at for each, and the stop flag and the drive list's change count once for the
                    // run (no code of this thread runs inside one: only another thread can change
                    // them, as well a sector later); the sector that ends it goes through the tests
                    // below.
                    if (Quiet.Valid && !Quiet.FoundWaiting && Quiet.TestedDrives.empty() &&
                        (!Bookkeeping || (!VolumeStartsHere && Scan.PreFilter))) {
                        int64_t End = Sectors;
                        if (Bookkeeping && Quiet.LastBeforeEnd - BlockOffset < End)
                            End = std::max<int64_t>(0, Quiet.LastBeforeEnd - BlockOffset + 1);
                        const uint8_t* Data = Buffer.data();
                        const int64_t RunStart = S;
                        if (Bookkeeping && StartFilter.OneFamily() && Quiet.Stops.none()) {
                            // One family's byte is all that most sectors are looked at for.
                            for (; S < End; ++S) {
                                S = StartFilter.SkipTurnedAway(Buffer, S, End);
                                if (S >= End || StartFilter.MayStart(Buffer, S * BytesPerSector))
                                    break;
                            }
                        }
                        for (; S < End; ++S) {
                            const int64_t At = S * BytesPerSector;
                            if (Quiet.Stops[Data[At]] || (Bookkeeping && StartFilter.MayStart(Buffer, At)))
                                break;
                        }
                        if (S > RunStart) {
                            LastSector = BlockOffset + S - 1;
                            if (!ContinueAnalyse) {
                                CloseDeep();
                                return false;
                            }
                        }
                        if (S >= Sectors)
                            break;
                        R = BlockOffset + S;
                        Off = S * BytesPerSector;
                        LastSector = R;
                        if (Quiet.Changes != EngineChanges())
                            Scan.RefreshQuiet();
                    }
                    if (Scan.PassedQuietly(Buffer, R, Off, VolumeStartsHere)) {
                        if (!ContinueAnalyse) {
                            CloseDeep();
                            return false;
                        }
                        continue;
                    }
                    // What runs now may change what the answers rest on.
                    Quiet.Valid = false;
                }
                if (!Scan.OfferSector(Buffer, R, Off, VolumeStartsHere))
                    return false;
                if (!ContinueAnalyse) {
                    CloseDeep();
                    return false;
                }
            }
            ADoneSectors += Sectors;
            if (ATotalSectors > 0)
                DoAnalyseProgressChanged(static_cast<double>(ADoneSectors) / static_cast<double>(ATotalSectors));
            // The pump reads the clock; once a block is often enough (a stop is still seen at the
            // sector where a hook or the pump set it).
            ProcessMessages(false);
            if (!ContinueAnalyse) {
                CloseDeep();
                return false;
            }
        }
        CloseDeep();
        return Whole;
    } catch (...) {
        CloseDeep();
        return false;
    }
}

void TGeneral::AdviseSequential(int32_t ADriveNumber, bool ASequential)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
    // Arrays, volume managers and virtual disks read through their layers from other files.
    for (const TDriveType Layer : {dtRaid, dtXRaid, dtWSS, dtLVM, dtVM}) {
        if (Drive.DriveTypes.Contains(Layer))
            return;
    }
    AdviseDevice(Drive.Drive, ASequential);
} catch (...) {
}

// ---------------------------------------------------------------------------------------------
// Writing recovered files
// ---------------------------------------------------------------------------------------------

void TRecoveryResult::Add(const TRecoveryResult& APiece)
{
    Status = Worse(Status, APiece.Status);
    Targets.insert(Targets.end(), APiece.Targets.begin(), APiece.Targets.end());
    if (Name.empty())
        Name = APiece.Name;
    BytesWritten += APiece.BytesWritten;
    UnreadableBytes += APiece.UnreadableBytes;
    if (ErrorCode == 0)
        ErrorCode = APiece.ErrorCode;
}

std::string SafeFileName(const std::string& AName)
{
    if (AName.empty() || AName == ".")
        return cEmptyNamePlaceholder;
    if (AName == "..")
        return cParentNamePlaceholder;
    std::string Result = AName;
    for (char& Char : Result) {
        const uint8_t Code = static_cast<uint8_t>(Char);
        if (Char == '/' || Code < 0x20 || Code == 0x7F)
            Char = '_';
    }
    return ShortenPath(Result);
}

std::string NumberedName(const std::string& AName, int32_t ANumber)
{
    if (ANumber <= 1)
        return ShortenPath(AName);
    const std::string Suffix = " (" + std::to_string(ANumber) + ")";
    const size_t Dot = AName.rfind('.');
    std::string Base = Dot == std::string::npos ? AName : AName.substr(0, Dot);
    std::string Extension = Dot == std::string::npos ? std::string() : AName.substr(Dot);
    // An extension that leaves no room for the number counts as part of the name.
    if (Extension.size() + Suffix.size() >= cMaxNameBytes) {
        Base = AName;
        Extension.clear();
    }
    return CutAtCharacter(Base, cMaxNameBytes - Suffix.size() - Extension.size()) + Suffix + Extension;
}

TRecoveryResult TGeneral::Recovery(TRecoveryFolder& AFolder, TFile& AFile, const TRecoveryTarget& ATarget,
                                   int32_t ADSNumber, int64_t ADSSize, int32_t AStart, int32_t ASize)
{
    TRecoveryResult Result;
    TFileInfo& Info = AFile.FileInfo;
    // The first cluster the copies start from is put back at the end, also after a failure.
    int64_t FirstCluster = Info.FirstCluster;
    const TFileSystem FileSystem = FileSystemOf(Info.aDriveNumber);
    try {
        const int64_t Total = ADSSize == -1 ? (ASize >= 1 ? int64_t(ASize) : Info.aSize) : ADSSize;
        int32_t Copies = 1;
        // A deleted FAT32 file may have begun at any of several clusters.
        if (AStart == 0 && ASize == 0 && FileSystem == fsFAT32 && Info.blnDeleted && !Info.aDeepAnalyse) {
            const TReaderHooks* Reader = ReaderOf(fsFAT32);
            if (Reader != nullptr && Reader->ChangeFileFirstCluster)
                Reader->ChangeFileFirstCluster(Info);
            if (Info.FirstClusters.size() > 1) {
                const int32_t Answer = Hooks.ShowChangeFirstCluster ? Hooks.ShowChangeFirstCluster(AFile, true, false)
                                                                    : static_cast<int32_t>(mrCancel);
                if (Answer == cChangeFirstClusterSaveAll)
                    Copies = static_cast<int32_t>(std::min<size_t>(Info.FirstClusters.size(), INT32_MAX));
            }
        }
        if (Copies > 1 && OnRecoveryProgressAdded)
            OnRecoveryProgressAdded((Copies - 1) * std::max<int64_t>(Total, 0));
        FirstCluster = Info.FirstCluster;
        for (int32_t Copy = 0; Copy < Copies; ++Copy) {
            if (Copy >= 1 && static_cast<size_t>(Copy) < Info.FirstClusters.size())
                Info.FirstCluster = Info.FirstClusters[static_cast<size_t>(Copy)];
            const TRecoveryResult Piece = RecoverCopy(AFolder, AFile, ATarget, ADSNumber, Total, AStart, Copy, Copies);
            Result.Add(Piece);
            if (Piece.Status == rsStopped || Piece.Status == rsFailed || Total < 1)
                break;
        }
    } catch (...) {
        Result.Status = rsFailed;
        if (Result.ErrorCode == 0)
            Result.ErrorCode = ENOMEM;
    }
    Info.FirstCluster = FirstCluster;
    try {
        if (FileSystem == fsNTFS) {
            const TReaderHooks* Reader = ReaderOf(fsNTFS);
            if (Reader != nullptr && Reader->ClearMemory)
                Reader->ClearMemory();
        }
    } catch (...) {
    }
    return Result;
}

namespace {

// ASize rounded up to a whole number of blocks of ABlock bytes; ASize itself when the file system
// names no block, or one larger than a piece of a copy.
int64_t WholeBlocks(int64_t ASize, int64_t ABlock)
{
    if (ABlock <= 0 || ABlock > cRecoveryKernelPieceSize)
        return ASize;
    return (ASize + ABlock - 1) / ABlock * ABlock;
}

} // namespace

TRecoveryResult TGeneral::RecoverCopy(TRecoveryFolder& AFolder, TFile& AFile, const TRecoveryTarget& ATarget,
                                      int32_t ADSNumber, int64_t ATotal, int32_t AStart, int32_t ACopyIndex,
                                      int32_t ACopies)
{
    TRecoveryResult Result;
    auto Fail = [&Result](int32_t AError) {
        Result.Status = rsFailed;
        Result.ErrorCode = AError != 0 ? AError : EIO;
        return Result;
    };
    if (!AFolder.IsOpen())
        return Fail(AFolder.ErrorCode());
    std::vector<std::string> Folders;
    for (const std::string& Name : ATarget.Folders)
        Folders.push_back(SafeFileName(Name));
    int32_t Error = 0;
    std::vector<std::string> Taken;
    TOwnedDescriptor Folder(AFolder.OpenFolders(Folders, Error, &Taken));
    if (Folder.Get() < 0)
        return Fail(Error);
    const std::string Name = SafeFileName(ATarget.Name);
    const std::string FolderPath = JoinPath(AFolder.Path(), Taken, "");
    auto TargetOf = [&](const std::string& AName, const std::string& AAttribute) {
        TRecoveredTarget Result;
        Result.Path = FolderPath + AName;
        Result.Attribute = AAttribute;
        Result.Folders = Taken;
        Result.Name = AName;
        return Result;
    };

    // The main data, or a stream that goes to a file of its own.
    auto WriteFile = [&](const std::string& AName, bool AReplace, int32_t AFirstNumber, const TBytes* ACollected,
                         bool ATimes) {
        std::string TakenName;
        int32_t CreateError = 0;
        const int File = AFolder.CreateFile(Folder.Get(), AName, AFirstNumber, AReplace, TakenName, CreateError);
        if (File < 0) {
            Fail(CreateError);
            return;
        }
        Result.Targets.push_back(TargetOf(TakenName, {}));
        if (Result.Name.empty())
            Result.Name = TakenName;
        int32_t WriteError = 0;
        if (ACollected != nullptr) {
            if (!TRecoveryFolder::WriteAll(File, ACollected->data(), static_cast<int64_t>(ACollected->size()),
                                           WriteError))
                Fail(WriteError);
            else
                Result.BytesWritten += static_cast<int64_t>(ACollected->size());
        } else if (ATotal >= 1) {
            // A long copy has its room reserved at once; what a stop or a failure leaves unwritten
            // is given back.
            const bool Reserved = ATotal >= 32 * cRecoveryChunkSize;
            if (Reserved)
                TRecoveryFolder::Reserve(File, ATotal);
            // Every write is a whole number of the target's blocks, and starts at the end of one.
            const int64_t ChunkSize = WholeBlocks(cRecoveryChunkSize, TRecoveryFolder::BlockSize(File));
            // The main data of a file that lies as it is in one run of a plain file goes from the
            // source's file to the target inside the kernel; what that leaves is read the usual way.
            int64_t Put = ADSNumber == -1 && ATotal >= cRecoveryChunkSize
                              ? CopyPlainRun(AFile, File, AStart, ATotal,
                                             WholeBlocks(cRecoveryKernelPieceSize, ChunkSize), Result)
                              : 0;
            if (Put < ATotal && Result.Status != rsStopped)
                CopyChunks(
                    AFile, ADSNumber, ATotal, AStart, ACopyIndex, ACopies,
                    [File, &Put](const TBytes& AChunk, int32_t& AError) {
                        if (!TRecoveryFolder::WriteAll(File, AChunk.data(), static_cast<int64_t>(AChunk.size()),
                                                       AError))
                            return false;
                        Put += static_cast<int64_t>(AChunk.size());
                        return true;
                    },
                    Result, ChunkSize, Put);
            if (Reserved && Put < ATotal)
                TRecoveryFolder::ReleaseReserve(File);
        }
        int32_t CloseError = 0;
        if (!TRecoveryFolder::CloseFile(File, ATimes ? &AFile.FileInfo.TimeStamp : nullptr, CloseError) &&
            Result.Status != rsFailed)
            Fail(CloseError);
    };

    if (ATarget.Stream.empty()) {
        WriteFile(Name, ACopyIndex == 0 && ATarget.ReplaceExisting, ACopyIndex + 1, nullptr, ADSNumber == -1);
        return Result;
    }

    // A stream: an extended attribute of the file written before, when it fits in one.
    const std::string Stream = SafeFileName(ATarget.Stream);
    const std::string SideName = Name + ":" + Stream;
    if (ATotal > TRecoveryFolder::MaxAttributeSize()) {
        WriteFile(SideName, ATarget.ReplaceExisting, 1, nullptr, false);
        return Result;
    }
    TOwnedDescriptor Main(TRecoveryFolder::OpenExistingFile(Folder.Get(), Name, Error));
    if (Main.Get() < 0)
        return Fail(Error);
    TBytes Collected;
    if (ATotal >= 1) {
        CopyChunks(
            AFile, ADSNumber, ATotal, AStart, ACopyIndex, ACopies,
            [&Collected](const TBytes& AChunk, int32_t&) {
                Collected.insert(Collected.end(), AChunk.begin(), AChunk.end());
                return true;
            },
            Result);
    }
    const int64_t Unreadable = Result.UnreadableBytes;
    const TRecoveryStatus Status = Result.Status;
    const std::string Attribute = "user." + Stream;
    if (TRecoveryFolder::SetAttribute(Main.Get(), Attribute, Collected, Error)) {
        Result.Targets.push_back(TargetOf(Name, Attribute));
        Result.Name = Name;
        Result.BytesWritten += static_cast<int64_t>(Collected.size());
        return Result;
    }
    // The target file system takes no such attribute (or not this one): a file beside it.
    Result = TRecoveryResult();
    Result.Status = Status;
    Result.UnreadableBytes = Unreadable;
    WriteFile(SideName, ATarget.ReplaceExisting, 1, &Collected, false);
    return Result;
}

bool TGeneral::PlainRunOf(TFile& AFile, int64_t AStart, int64_t ATotal, std::string& ADevice, int64_t& AOffset)
try {
    const TFileInfo& Info = AFile.FileInfo;
    if (Drives == nullptr || Info.aDeepAnalyse || AStart < 0 || ATotal < 1 || AStart > Info.aSize - ATotal)
        return false;
    TFileFragments Fragments;
    bool Resident = false;
    std::string Device;
    int64_t FirstSector = 0;
    int64_t SectorsCount = 0;
    int64_t BytesPerSector = 0;
    {
        TEngineReadLock Lock;
        if (Drives->IsWrongNumber(Info.aDriveNumber))
            return false;
        const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Info.aDriveNumber)];
        // The readers that give a file's data as the bytes of its fragments, unchanged: ext keeps
        // no data it decodes (inline data has no fragments, a hole none that reads).
        if (Drive.FileSystem != fsExt2 && Drive.FileSystem != fsExt3 && Drive.FileSystem != fsExt4)
            return false;
        // A drive read through a layer (an array, a volume manager, a virtual disk) is not the
        // bytes of the file that its Drive names.
        for (const TDriveType Layer : {dtRaid, dtXRaid, dtRaidZ, dtWSS, dtLVM, dtVM, dtVirtual}) {
            if (Drive.DriveTypes.Contains(Layer))
                return false;
        }
        Device = Drive.Drive;
        FirstSector = Drive.FirstSector;
        SectorsCount = Drive.SectorsCount;
        BytesPerSector = Drives->GetBytesPerSector(&Drives->List[static_cast<size_t>(Info.aDriveNumber)]);
    }
    if (BytesPerSector < 1 || Device.empty() || FirstSector < 0)
        return false;
    const int64_t End = AStart + ATotal;
    const int64_t Sectors = End / BytesPerSector + (End % BytesPerSector != 0 ? 1 : 0);
    GetFileFragments(AFile, Fragments, Resident, -1);
    if (Resident || Fragments.size() != 1 || Fragments[0].FirstSectorInFile != 0 ||
        Fragments[0].FirstSectorInDrive < 0 || Fragments[0].SectorCount < Sectors)
        return false;
    int64_t RunSector = 0;
    int64_t RunEnd = 0;
    int64_t Offset = 0;
    if (__builtin_add_overflow(FirstSector, Fragments[0].FirstSectorInDrive, &RunSector) ||
        __builtin_add_overflow(RunSector, Sectors, &RunEnd) ||
        __builtin_mul_overflow(RunSector, BytesPerSector, &Offset) || __builtin_add_overflow(Offset, AStart, &Offset))
        return false;
    // Sectors past the drive's end read as unreadable, and sectors held in memory are read from
    // there: both only the usual way.
    if (SectorsCount > 0 && RunEnd - FirstSector > SectorsCount)
        return false;
    if (Drives->DriveRAMOverlaps(Device, RunSector, Sectors))
        return false;
    ADevice = std::move(Device);
    AOffset = Offset;
    return true;
} catch (...) {
    return false;
}

int64_t TGeneral::CopyPlainRun(TFile& AFile, int ATarget, int64_t AStart, int64_t ATotal, int64_t APieceSize,
                               TRecoveryResult& AResult)
{
    std::string Device;
    int64_t Offset = 0;
    if (APieceSize < 1 || !PlainRunOf(AFile, AStart, ATotal, Device, Offset))
        return 0;
    const TSequentialAdvice Advice(*this, AFile.FileInfo.aDriveNumber, ATotal >= 32 * cRecoveryChunkSize);
    int64_t Done = 0;
    while (Done < ATotal) {
        const int64_t Piece = std::min(ATotal - Done, APieceSize);
        const int64_t Copied = CopyDeviceRange(Device, Offset + Done, ATarget, Piece);
        if (Copied <= 0)
            break;
        Done += Copied;
        AResult.BytesWritten += Copied;
        try {
            if (OnRecoveryProgressChanged)
                OnRecoveryProgressChanged(Copied);
        } catch (...) {
        }
        if (Copied < Piece)
            break;
        ProcessMessages();
        if (!ContinueRecovery) {
            AResult.Status = Worse(AResult.Status, rsStopped);
            break;
        }
    }
    return Done;
}

void TGeneral::CopyChunks(TFile& AFile, int32_t ADSNumber, int64_t ATotal, int32_t AStart, int32_t ACopyIndex,
                          int32_t ACopies, const std::function<bool(const TBytes& AChunk, int32_t& AError)>& ASink,
                          TRecoveryResult& AResult, int64_t AChunkSize, int64_t AFrom)
{
    const int64_t BytesPerSector =
        Drives != nullptr ? std::max(1, Drives->GetBytesPerSector(AFile.FileInfo.aDriveNumber)) : 512;
    const int64_t ChunkSize = AChunkSize >= 1 ? AChunkSize : cRecoveryChunkSize;
    TBytes Chunk;
    Chunk.reserve(static_cast<size_t>(std::min(ATotal, ChunkSize)));
    // A file of many chunks is read from start to end: the kernel may read further ahead.
    const TSequentialAdvice Advice(*this, AFile.FileInfo.aDriveNumber, ATotal >= 32 * cRecoveryChunkSize);
    int64_t Written = std::clamp<int64_t>(AFrom, 0, ATotal);
    while (Written < ATotal) {
        const int64_t Size = std::min(ATotal - Written, ChunkSize);
        int64_t UnreadSectors = 0;
        {
            TReadErrorScope Scope;
            GetFileData(Chunk, AFile, int64_t(AStart) + Written, Size, ADSNumber);
            UnreadSectors = Scope.UnreadableCount();
        }
        const int64_t Delivered = std::min<int64_t>(static_cast<int64_t>(Chunk.size()), Size);
        Chunk.resize(static_cast<size_t>(Size));
        if (Delivered < Size)
            std::memset(Chunk.data() + Delivered, 0, static_cast<size_t>(Size - Delivered));
        // Zeros the reads left in the data, or that pad a short result, are bytes not recovered.
        int64_t UnreadBytes = 0;
        if (__builtin_mul_overflow(UnreadSectors, BytesPerSector, &UnreadBytes))
            UnreadBytes = Size;
        const int64_t Missing = std::max(Size - Delivered, std::min(Size, UnreadBytes));
        int32_t Error = 0;
        if (!ASink(Chunk, Error)) {
            AResult.Status = rsFailed;
            AResult.ErrorCode = Error != 0 ? Error : EIO;
            return;
        }
        Written += Size;
        AResult.BytesWritten += Size;
        if (Missing > 0) {
            AResult.UnreadableBytes += Missing;
            AResult.Status = Worse(AResult.Status, rsPartial);
        }
        try {
            if (ADSNumber == -1) {
                if (OnRecoveryProgressChanged)
                    OnRecoveryProgressChanged(Size);
            } else if (Hooks.SetProgress && ATotal > 0 && ACopies > 0) {
                Hooks.SetProgress((static_cast<double>(ACopyIndex) * ATotal + Written) /
                                  (static_cast<double>(ACopies) * ATotal));
            }
        } catch (...) {
        }
        ProcessMessages();
        if (!ContinueRecovery) {
            AResult.Status = Worse(AResult.Status, rsStopped);
            return;
        }
    }
}

TRecoveryResult TGeneral::Recovery(TFile& AFile, const std::string& AFileName, int32_t ADSNumber, int64_t ADSSize,
                                   int32_t AStart, int32_t ASize, bool AReplaceExisting)
try {
    std::string Folder;
    TRecoveryTarget Target;
    SplitPath(AFileName, Folder, Target.Name);
    Target.ReplaceExisting = AReplaceExisting;
    TRecoveryFolder RecoveryFolder(Folder);
    return Recovery(RecoveryFolder, AFile, Target, ADSNumber, ADSSize, AStart, ASize);
} catch (...) {
    TRecoveryResult Result;
    Result.Status = rsFailed;
    Result.ErrorCode = ENOMEM;
    return Result;
}

TRecoveryResult TGeneral::RecoveryAllADS(TRecoveryFolder& AFolder, TFile& AFile, const TRecoveryTarget& AMainTarget)
try {
    TRecoveryResult Result;
    TADSDynArray Streams;
    FillADS(AFile, Streams);
    for (size_t K = 0; K < Streams.size(); ++K) {
        const TADS& Stream = Streams[K];
        if (Stream.IsSystem || Stream.Name.empty())
            continue;
        TRecoveryTarget Target = AMainTarget;
        Target.Stream = Stream.Name;
        Result.Add(Recovery(AFolder, AFile, Target, static_cast<int32_t>(K), Stream.aSize, 0, 0));
        if (Result.Status == rsStopped)
            break;
    }
    return Result;
} catch (...) {
    TRecoveryResult Result;
    Result.Status = rsFailed;
    Result.ErrorCode = ENOMEM;
    return Result;
}

TRecoveryResult TGeneral::RecoveryAllADS(TFile& AFile, const std::string& AFileName)
try {
    std::string Folder;
    TRecoveryTarget Target;
    SplitPath(AFileName, Folder, Target.Name);
    TRecoveryFolder RecoveryFolder(Folder);
    return RecoveryAllADS(RecoveryFolder, AFile, Target);
} catch (...) {
    TRecoveryResult Result;
    Result.Status = rsFailed;
    Result.ErrorCode = ENOMEM;
    return Result;
}
