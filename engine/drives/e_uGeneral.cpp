// Sector access: routing of drive reads to their layers, the checks around the device read, the
// unreadable-sector bookkeeping, the engine's start and end, and the LZNT1 expansion.
#include "e_uGeneral.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLVM.h"
#include "e_uRaid.h"
#include "e_uVM.h"
#include "e_uWSS.h"
#include "e_uXRaid.h"
#include "uFunctions.h"

#include <algorithm>
#include <cstring>

TGeneral* General = nullptr;

namespace {

// The device read refuses larger requests without reading.
constexpr int64_t cMaxDeviceReadBytes = 1073741824;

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
    while (In < ALength) {
        const uint32_t Flags = ASource[In++];
        for (int32_t Bit = 0; Bit < 8 && In < ALength; ++Bit) {
            if ((Flags & (1u << Bit)) == 0) {
                if (Out >= ARoom)
                    return -1;
                ADest[Out++] = ASource[In++];
                continue;
            }
            // A back-reference: its split into displacement and length bits widens with the
            // output already written in this chunk (4 displacement bits up to 16 bytes, 12 at most).
            if (Out == 0 || ALength - In < 2)
                return -1;
            const uint32_t Token = static_cast<uint32_t>(GetUIntFromBytes(ASource, ALength, In, 2));
            In += 2;
            uint32_t DisplacementBits = 4;
            while ((int64_t(1) << DisplacementBits) < Out)
                ++DisplacementBits;
            const uint32_t LengthBits = 16 - DisplacementBits;
            const int64_t Displacement = (Token >> LengthBits) + 1;
            const int64_t Length = (Token & ((1u << LengthBits) - 1)) + 3;
            if (Displacement > Out || Length > ARoom - Out)
                return -1;
            for (int64_t J = 0; J < Length; ++J, ++Out)
                ADest[Out] = ADest[Out - Displacement];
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
        if (CheckSystem && Types.Contains(dtXRaid))
            Result =
                XRaid != nullptr ? XRaid->ReadSectors(DriveInfo, StartingSector, SectorCount, Buffer, &AStatus) : 0;
        else if (CheckSystem && Types.Contains(dtWSS))
            Result = WSS != nullptr ? WSS->ReadSectors(DriveInfo, StartingSector, SectorCount, Buffer, &AStatus) : 0;
        else if (CheckSystem && Types.Contains(dtLVM) && !DriveInfo->LVMInfo.IsVMOnLVM)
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

void TGeneral::SetDeviceHooks(TDeviceHooks AHooks)
{
    FHooks = std::move(AHooks);
}

// ---------------------------------------------------------------------------------------------
// The engine's singletons
// ---------------------------------------------------------------------------------------------

void CreateEngine()
{
    if (General != nullptr)
        return;
    // The thread that creates the engine makes every change of its lists.
    SetEngineThread();
    Drives = new TDrives;
    General = new TGeneral;
    Files = new TFiles;
    Raid = new TRaid;
    XRaid = new TXRaid;
    WSS = new TWSS;
    LVM = new TLVM;
    VM = new TVM;

    // The layers that keep drive numbers of other drives renumber them when a drive goes.
    Drives->LayerHooks[dlWSS] = {
        [](int32_t ADriveNumber, std::vector<int32_t>& AUpdated) {
            if (WSS != nullptr)
                WSS->DriveDeleted(ADriveNumber, AUpdated);
        },
        [](int32_t ADriveNumber) { return WSS != nullptr && WSS->CanDriveBeDeleted(ADriveNumber); }};
    Drives->LayerHooks[dlLVM] = {
        [](int32_t ADriveNumber, std::vector<int32_t>& AUpdated) {
            if (LVM != nullptr)
                LVM->DriveDeleted(ADriveNumber, AUpdated);
        },
        [](int32_t ADriveNumber) { return LVM != nullptr && LVM->CanDriveBeDeleted(ADriveNumber); }};
    Drives->LayerHooks[dlRaid] = {
        [](int32_t ADriveNumber, std::vector<int32_t>& AUpdated) {
            if (Raid != nullptr)
                Raid->DriveDeleted(ADriveNumber, AUpdated);
        },
        [](int32_t ADriveNumber) { return Raid != nullptr && Raid->CanDriveBeDeleted(ADriveNumber); }};
    // The user's folders are shown on the drives that hold them.
    OnGetDriveOfPath = [](const std::string& APath) { return Drives != nullptr ? Drives->GetDriveOfPath(APath) : -1; };
    // The RAID layer asks the drive list which members are present and how big their sectors are.
    Raid->SetIsWrongNumber(
        [](int32_t ADriveNumber) { return Drives == nullptr || Drives->IsWrongNumber(ADriveNumber); });
    Raid->SetDriveBytesPerSector(
        [](int32_t ADriveNumber) { return Drives != nullptr ? Drives->GetBytesPerSector(ADriveNumber) : 0; });
}

void FreeEngine()
{
    delete VM;
    VM = nullptr;
    delete LVM;
    LVM = nullptr;
    delete WSS;
    WSS = nullptr;
    delete XRaid;
    XRaid = nullptr;
    delete Raid;
    Raid = nullptr;
    delete Files;
    Files = nullptr;
    delete General;
    General = nullptr;
    delete Drives;
    Drives = nullptr;
}
