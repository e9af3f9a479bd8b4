// The virtual-disk layer: listing, typing, snapshot chains and sector reads of virtual disks.
#include "e_uVM.h"

#include "e_uDrives.h"
#include "e_uGlobals.h"
#include "e_uLVM.h"
#include "uFunctions.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

TVM* VM = nullptr;

namespace {

constexpr int64_t cVMSectorSize = 512;
// A single read of a virtual disk, like a device read, is at most 1 GiB.
constexpr int64_t cMaxReadSectors = (int64_t(1) << 30) / cVMSectorSize;
// Parent links are followed this deep at most (a chain of distinct listed files; the bound keeps
// the stack small whatever a listing holds).
constexpr int32_t cMaxChainDepth = 1000;
// A disk file opened on its own finds a parent known only by its identifier among this many files
// of its folder.
constexpr size_t cMaxSiblingFiles = 4096;
// A compressed grain inflates into one buffer of its size.
constexpr int64_t cMaxCompressedGrainSectors = int64_t(1) << 15;

// First-sector signatures of the disk formats.
constexpr uint64_t cSignatureHosted = 0x564D444B;     // "KDMV"
constexpr uint64_t cSignatureServer = 0x44574F43;     // "COWD"
constexpr uint64_t cSignatureSeSparse = 0xCAFEBABE;   // space-efficient sparse
constexpr uint64_t cSignatureDescriptor = 0x69442023; // "# Di"
constexpr int64_t cVDISignatureOffset = 64;
constexpr uint64_t cSignatureVDI = 0xBEDA107F;
constexpr uint64_t cSignatureQCOW = 0xFB494651; // "QFI" 0xFB
constexpr int64_t cQCOWVersionOffset = 4;
constexpr int32_t cDescriptorTextLength = 21;
constexpr int32_t cParallelsSignatureLength = 16;

const std::vector<std::string> cMountExtensions = {".avhdx", ".cow", ".hdd", ".hds", ".img",  ".qcow",
                                                   ".qcow2", ".qed", ".vdi", ".vhd", ".vhdx", ".vmdk"};

std::string LowerExtension(const std::string& APath)
{
    return LowerCaseAscii(std::filesystem::path(APath).extension().string());
}

bool IsIntegerText(const std::string& AText)
{
    if (AText.empty())
        return false;
    size_t I = (AText[0] == '-' || AText[0] == '+') ? 1 : 0;
    if (I >= AText.size())
        return false;
    for (; I < AText.size(); ++I) {
        if (!std::isdigit(static_cast<unsigned char>(AText[I])))
            return false;
    }
    return true;
}

// Decodes one zstd frame into AResult, never past its end. The grain's bytes on disk may run on
// after the frame (they are counted in whole sectors): the frame must end within them and fill
// the grain, as QEMU demands.
bool DecodeZstdGrain(const uint8_t* AData, int64_t ASize, TBytes& AResult)
{
    ZSTD_DCtx* Context = ZSTD_createDCtx();
    if (Context == nullptr)
        return false;
    ZSTD_inBuffer Input{AData, static_cast<size_t>(ASize), 0};
    ZSTD_outBuffer Output{AResult.data(), AResult.size(), 0};
    size_t Code = 1;
    bool Good = true;
    while (Output.pos < Output.size) {
        const size_t InBefore = Input.pos;
        const size_t OutBefore = Output.pos;
        Code = ZSTD_decompressStream(Context, &Output, &Input);
        if (ZSTD_isError(Code) || (Input.pos <= InBefore && Output.pos <= OutBefore)) {
            Good = false;
            break;
        }
        if (Code == 0)
            break;
    }
    ZSTD_freeDCtx(Context);
    return Good && Code == 0 && Output.pos == Output.size;
}

// Inflates AData into exactly ALength bytes of AResult (zeros after a stream that ends early);
// output beyond ALength is not produced. False when the stream is damaged or ends before it
// started giving data.
bool InflateGrain(TVMCompression AMethod, const uint8_t* AData, int64_t ASize, int64_t ALength, TBytes& AResult)
{
    if (!SetBytesLength(AResult, ALength))
        return false;
    std::fill(AResult.begin(), AResult.end(), uint8_t(0));
    if (AMethod == vcZstd)
        return DecodeZstdGrain(AData, ASize, AResult);
    z_stream Stream{};
    const int Bits = AMethod == vcDeflate ? -MAX_WBITS : MAX_WBITS;
    if (inflateInit2(&Stream, Bits) != Z_OK)
        return false;
    Stream.next_in = const_cast<Bytef*>(AData);
    Stream.avail_in = static_cast<uInt>(ASize);
    Stream.next_out = AResult.data();
    Stream.avail_out = static_cast<uInt>(ALength);
    int Code = Z_OK;
    while (Code == Z_OK && Stream.avail_out > 0)
        Code = inflate(&Stream, Z_NO_FLUSH);
    if (Code == Z_OK && Stream.avail_out == 0) {
        // The grain is full: the stream's end (with its check value) should follow. A stream that
        // goes on is taken as far as the grain goes.
        uint8_t Scratch[64];
        Stream.next_out = Scratch;
        Stream.avail_out = sizeof(Scratch);
        Code = inflate(&Stream, Z_NO_FLUSH);
        if (Code == Z_OK && Stream.avail_out < sizeof(Scratch))
            Code = Z_STREAM_END;
    }
    inflateEnd(&Stream);
    // A stream that ends early leaves zeros; a damaged or cut one fails.
    return Code == Z_STREAM_END;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The grain-map builder
// ---------------------------------------------------------------------------------------------

TVMGrainMap::TVMGrainMap(TVMFile& AFile, size_t AMaxGrains) : FFile(AFile), FMaxGrains(AMaxGrains)
{
    FFile.Grains.clear();
}

bool TVMGrainMap::Append(int64_t AOffset, int64_t ACount)
{
    if (FFull || ACount <= 0)
        return !FFull;
    int64_t End = 0;
    if (__builtin_add_overflow(FNext, ACount, &End)) {
        FFull = true;
        return false;
    }
    if (FFile.Grains.size() >= FMaxGrains) {
        FFull = true;
        return false;
    }
    FFile.Grains.push_back({FNext, AOffset, ACount});
    FNext = End;
    return true;
}

bool TVMGrainMap::Add(int64_t AOffset, int64_t ACount)
{
    if (FFull)
        return false;
    if (ACount <= 0)
        return true;
    if (AOffset < 0 && AOffset != cVMGrainUnallocated && AOffset != cVMGrainZero)
        AOffset = cVMGrainUnallocated;
    if (!FFile.Grains.empty()) {
        TVMGrain& Last = FFile.Grains.back();
        int64_t Continued = 0;
        const bool Special = AOffset == cVMGrainUnallocated || AOffset == cVMGrainZero;
        const bool Merges = Special ? Last.OffsetSector == AOffset
                                    : (Last.OffsetSector > 0 &&
                                       !__builtin_add_overflow(Last.OffsetSector, Last.SectorCount, &Continued) &&
                                       Continued == AOffset);
        int64_t End = 0;
        if (Merges && !__builtin_add_overflow(FNext, ACount, &End)) {
            Last.SectorCount += ACount;
            FNext = End;
            return true;
        }
    }
    return Append(AOffset, ACount);
}

bool TVMGrainMap::AddCompressed(int64_t AByteOffset, int64_t AByteLength, int64_t ACount)
{
    const int64_t First = FNext;
    if (!Append(cVMGrainCompressed, ACount))
        return false;
    Compressed.push_back({First, AByteOffset, AByteLength});
    return true;
}

// ---------------------------------------------------------------------------------------------
// The lock
// ---------------------------------------------------------------------------------------------

TVM::TGuard::TGuard(TVM& AOwner) : FOwner(AOwner)
{
    FOwner.FLock.lock();
    ++FOwner.FLockDepth;
}

TVM::TGuard::~TGuard()
{
    --FOwner.FLockDepth;
    FOwner.FLock.unlock();
}

TVM::TVM()
{
    PrepareInfo();
}

TVM::~TVM()
{
    CloseInfo();
}

void TVM::Pump()
{
    // Only the engine's thread pumps, and never inside a change of the engine's lists. The layer
    // is let go meanwhile, so that a reader waiting on another thread does not hold up a handler
    // that the pump runs.
    if (!IsEngineThread() || IsEngineWriteLocked())
        return;
    const bool Owned = FLock.try_lock();
    if (!Owned) {
        ProcessMessages(false);
        return;
    }
    // try_lock succeeded: this thread held the layer FLockDepth times before (or not at all).
    const int32_t Depth = FLockDepth;
    for (int32_t I = 0; I < Depth; ++I)
        FLock.unlock();
    FLockDepth = 0;
    FLock.unlock();
    ProcessMessages(false);
    for (int32_t I = 0; I < Depth; ++I)
        FLock.lock();
    FLockDepth = Depth;
}

void TVM::SetHostHooks(TVMHostHooks AHooks)
{
    TGuard Guard(*this);
    FHostHooks = std::move(AHooks);
}

// ---------------------------------------------------------------------------------------------
// Listing and typing
// ---------------------------------------------------------------------------------------------

TVMMountFiles TVM::GetFiles(const std::string& APath, TVMType AVirtualMachine)
try {
    TGuard Guard(*this);
    FMountFiles.clear();
    FMountVM = AVirtualMachine;
    std::error_code Error;
    FMountRoot = std::filesystem::is_directory(APath, Error) ? CanonicalPath(APath) : std::string();
    const auto& Hook = MachineHooks[static_cast<size_t>(AVirtualMachine) % cVMTypeCount];
    if (Hook && !FMountRoot.empty())
        FMountFiles = Hook(FMountRoot);
    return FMountFiles;
} catch (...) {
    return FMountFiles;
}

TVMFileType TVM::GetFileType(const TVMFileName& AFileName)
try {
    TGuard Guard(*this);
    if (AFileName.IsMounted) {
        const std::string Extension = LowerExtension(AFileName.Path);
        if (Extension == ".vdi")
            return vftVDI;
        if (Extension == ".vhd")
            return vftVHD;
        if (Extension == ".vhdx" || Extension == ".avhdx")
            return vftVHDX;
    }
    TBytes Sector;
    if (!ReadFileData(AFileName, 0, cVMSectorSize, Sector))
        return vftNone;
    const uint64_t First = GetUIntFromBytes(Sector, 0, 4);
    if (First == cSignatureHosted)
        return vftVMDK_Hosted;
    if (First == cSignatureServer)
        return vftVMDK_Server;
    if (First == cSignatureSeSparse)
        return vftVMDK_SeSparse;
    if (First == cSignatureDescriptor &&
        LowerCaseAscii(BytesToString(teASCII, Sector, 0, cDescriptorTextLength)) == "# disk descriptorfile")
        return vftVMDK_Split;
    if (GetUIntFromBytes(Sector, cVDISignatureOffset, 4) == cSignatureVDI)
        return vftVDI;
    if (Sector.size() >= 8 && std::memcmp(Sector.data(), "conectix", 8) == 0)
        return vftVHD;
    if (First == cSignatureQCOW)
        return GetUIntFromBytes(Sector, cQCOWVersionOffset, 4, boBigEndian) > 1 ? vftQCOW2 : vftQCOW;
    const std::string Start = LowerCaseAscii(BytesToString(teASCII, Sector, 0, cParallelsSignatureLength));
    if (Start == "withoutfreespace" || Start == "withoufrespacext")
        return vftHDD;
    return vftNone;
} catch (...) {
    return vftNone;
}

void TVM::AddMountFile(const std::string& AFile, const TVMFileTypes& ATypes, TVMMountFiles& AResult)
try {
    TGuard Guard(*this);
    if (std::find(cMountExtensions.begin(), cMountExtensions.end(), LowerExtension(AFile)) == cMountExtensions.end())
        return;
    const TVMFileName Name{true, AFile, nullptr};
    const TVMFileType Type = GetFileType(Name);
    if (std::find(ATypes.begin(), ATypes.end(), Type) == ATypes.end())
        return;
    // Linux names are case-sensitive: the same file is the same canonical path.
    const std::string Canonical = CanonicalPath(AFile);
    for (const TVMMountFile& Entry : AResult) {
        if (CanonicalPath(Entry.Path) == Canonical)
            return;
    }
    TVMMountFile Entry;
    Entry.Path = AFile;
    Entry.Date = GetFileDate(AFile);
    Entry.ParentNumber = -1;
    const auto& Hook = FormatHooks[Type].GetFileInfo;
    if (Hook) {
        try {
            Hook(Name, Type, Entry);
        } catch (...) {
            NoteAnalyseFailure();
        }
    }
    AResult.push_back(std::move(Entry));
} catch (...) {
    NoteAnalyseFailure();
}

void TVM::UpdateParentFiles(TVMMountFiles& AFiles)
try {
    for (size_t X = 0; X < AFiles.size(); ++X) {
        TVMMountFile& Child = AFiles[X];
        for (size_t Y = 0; Y < AFiles.size(); ++Y) {
            if (Y == X)
                continue;
            const TVMMountFile& Other = AFiles[Y];
            const bool ByPath = !Child.ParentPath.empty() && Child.ParentPath == Other.Path;
            const bool ByUUID = Child.ParentPath.empty() && !Child.ParentUUID.empty() && Child.ParentUUID == Other.UUID;
            if (ByPath || ByUUID) {
                Child.ParentNumber = static_cast<int32_t>(Y);
                break;
            }
        }
    }
} catch (...) {
    NoteAnalyseFailure();
}

std::string TVM::GetParentFile(const std::string& AFile)
try {
    TGuard Guard(*this);
    for (const TVMMountFile& Entry : FMountFiles) {
        if (Entry.Path != AFile)
            continue;
        if (Entry.ParentNumber >= 0 && static_cast<size_t>(Entry.ParentNumber) < FMountFiles.size())
            return FMountFiles[static_cast<size_t>(Entry.ParentNumber)].Path;
        return {};
    }
    return {};
} catch (...) {
    return {};
}

std::string TVM::GetUUID(const TBytes& ABuffer, int64_t AStart)
try {
    uint8_t Bytes[16] = {};
    bool Zero = true;
    for (int64_t I = 0; I < 16; ++I) {
        Bytes[I] = static_cast<uint8_t>(GetUIntFromBytes(ABuffer, AStart + I, 1));
        Zero = Zero && Bytes[I] == 0;
    }
    if (Zero)
        return {};
    char Text[64];
    std::snprintf(Text, sizeof(Text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(GetUIntFromBytes(ABuffer, AStart, 4)),
                  static_cast<unsigned>(GetUIntFromBytes(ABuffer, AStart + 4, 2)),
                  static_cast<unsigned>(GetUIntFromBytes(ABuffer, AStart + 6, 2)), Bytes[8], Bytes[9], Bytes[10],
                  Bytes[11], Bytes[12], Bytes[13], Bytes[14], Bytes[15]);
    return Text;
} catch (...) {
    return {};
}

std::string TVM::GetDiskName(const TVMMountFile* AFile)
try {
    if (AFile == nullptr)
        return {};
    const std::filesystem::path Path(AFile->Path);
    std::string Name = Path.stem().string();
    if (LowerCaseAscii(Path.extension().string()) == ".hds") {
        // A Parallels image is named base.number.{uuid}.hds.
        const std::string Tail = "." + AFile->UUID;
        const size_t At = AFile->UUID.empty() ? std::string::npos : Name.find(Tail);
        if (At != std::string::npos && At > 0 && At + Tail.size() == Name.size())
            Name.resize(At);
        const size_t Dot = Name.rfind('.');
        if (Dot != std::string::npos && Dot > 0 && IsIntegerText(Name.substr(Dot + 1)))
            Name.resize(Dot);
    }
    return Name;
} catch (...) {
    return {};
}

// ---------------------------------------------------------------------------------------------
// Snapshot chains
// ---------------------------------------------------------------------------------------------

void TVM::ReadGrains(const TVMFileName& AFileName, PVMFile AFile)
try {
    if (AFile == nullptr)
        return;
    TGuard Guard(*this);
    const TVMFileType Type = GetFileType(AFileName);
    const auto& Hook = FormatHooks[Type].ReadGrains;
    if (Type != vftVMDK_Split && Hook)
        Hook(AFileName, AFile, Type);
} catch (...) {
    NoteAnalyseFailure();
}

bool TVM::IsFileExists(PDriveInfo ADriveInfo, PVMSnapshot ASnapshot)
try {
    if (ADriveInfo == nullptr || ASnapshot == nullptr)
        return false;
    for (const TVMFile& File : ASnapshot->Files) {
        const std::string Path = File.Path.empty() ? std::string() : CanonicalPath(File.Path);
        for (const TVMSnapshot& Snapshot : ADriveInfo->VMInfo.Snapshots) {
            for (const TVMFile& Other : Snapshot.Files) {
                const std::string OtherPath = Other.Path.empty() ? std::string() : CanonicalPath(Other.Path);
                if (Path == OtherPath)
                    return true;
            }
        }
    }
    return false;
} catch (...) {
    return false;
}

int32_t TVM::ReadSnapshot(const TVMFileName& AFileName, PDriveInfo ADriveInfo)
try {
    TGuard Guard(*this);
    return ReadSnapshotLocked(AFileName, ADriveInfo, 0);
} catch (...) {
    return -1;
}

int32_t TVM::ReadSnapshotLocked(const TVMFileName& AFileName, PDriveInfo ADriveInfo, int32_t ADepth)
{
    if (ADriveInfo == nullptr || ADepth > cMaxChainDepth ||
        ADriveInfo->VMInfo.Snapshots.size() >= static_cast<size_t>(cMaxChainDepth))
        return -1;
    if (GetFileType(AFileName) == vftVMDK_Split)
        return ReadSnapshotSplit ? ReadSnapshotSplit(AFileName, ADriveInfo) : -1;
    TVMSnapshot Snapshot;
    Snapshot.ParentSnapshot = -1;
    TVMFile File;
    File.Path = AFileName.IsMounted ? AFileName.Path : std::string();
    ReadGrains(AFileName, &File);
    Snapshot.Files.push_back(std::move(File));
    if (IsFileExists(ADriveInfo, &Snapshot))
        return -1;
    ADriveInfo->VMInfo.Snapshots.push_back(std::move(Snapshot));
    const int32_t Index = static_cast<int32_t>(ADriveInfo->VMInfo.Snapshots.size()) - 1;
    if (AFileName.IsMounted) {
        const std::string Parent = GetParentFile(AFileName.Path);
        if (!Parent.empty()) {
            const int32_t ParentIndex = ReadSnapshotLocked({true, Parent, AFileName.DriveInfo}, ADriveInfo, ADepth + 1);
            ADriveInfo->VMInfo.Snapshots[static_cast<size_t>(Index)].ParentSnapshot = ParentIndex;
        }
    }
    return Index;
}

int32_t TVM::FindMountFile(const std::string& APath) const
{
    for (size_t I = 0; I < FMountFiles.size(); ++I) {
        if (FMountFiles[I].Path == APath)
            return static_cast<int32_t>(I);
    }
    const std::string Canonical = CanonicalPath(APath);
    for (size_t I = 0; I < FMountFiles.size(); ++I) {
        if (CanonicalPath(FMountFiles[I].Path) == Canonical)
            return static_cast<int32_t>(I);
    }
    return -1;
}

TVMMountFiles TVM::ListBundle(const std::string& AFolder, const std::string& AFirst)
{
    const auto& Hook = MachineHooks[vtParallels];
    if (!Hook)
        return {};
    TVMMountFiles Result = Hook(AFolder);
    const std::string First = CanonicalPath(AFirst);
    const auto Found = std::find_if(Result.begin(), Result.end(),
                                    [&](const TVMMountFile& AEntry) { return CanonicalPath(AEntry.Path) == First; });
    if (Found == Result.end())
        return {};
    std::rotate(Result.begin(), Found, Found + 1);
    for (TVMMountFile& Entry : Result)
        Entry.ParentNumber = -1;
    UpdateParentFiles(Result);
    return Result;
}

bool TVM::IsDiskBundle(const std::string& AFolder)
try {
    std::error_code Error;
    if (!BundleImage || !std::filesystem::is_directory(AFolder, Error))
        return false;
    TGuard Guard(*this);
    const std::string Image = BundleImage(AFolder);
    return !Image.empty() && GetFileType({true, Image, nullptr}) == vftHDD && FileSize({true, Image, nullptr}) > 0;
} catch (...) {
    return false;
}

TVMMountFiles TVM::ListChain(const std::string& AFileName)
try {
    namespace fs = std::filesystem;
    TGuard Guard(*this);
    // A disk bundle: its descriptor names every image and its parent.
    std::error_code Error;
    if (fs::is_directory(AFileName, Error)) {
        const std::string Top = BundleImage ? BundleImage(AFileName) : std::string();
        return Top.empty() ? TVMMountFiles() : ListBundle(AFileName, Top);
    }
    if (BundleImage && GetFileType({true, AFileName, nullptr}) == vftHDD) {
        const std::string Folder = fs::path(AFileName).parent_path().string();
        if (!BundleImage(Folder).empty()) {
            TVMMountFiles Bundle = ListBundle(Folder, AFileName);
            if (!Bundle.empty())
                return Bundle;
        }
    }
    TVMMountFiles Result;
    const TVMFileTypes Types = {vftVMDK_Split, vftVMDK_Hosted, vftVMDK_Server, vftVDI,  vftVHD,
                                vftVHDX,       vftHDD,         vftQCOW,        vftQCOW2};
    AddMountFile(AFileName, Types, Result);
    bool Siblings = false;
    // A parent already listed is not added again, so a loop of parent names ends the walk.
    for (size_t I = 0; I < Result.size() && I < static_cast<size_t>(cMaxChainDepth); ++I) {
        const std::string Parent = Result[I].ParentPath;
        if (!Parent.empty()) {
            AddMountFile(Parent, Types, Result);
        } else if (!Result[I].ParentUUID.empty() && !Siblings) {
            // A parent known by its identifier alone lies beside its child.
            Siblings = true;
            fs::path Folder = fs::path(AFileName).parent_path();
            if (Folder.empty())
                Folder = ".";
            std::error_code Error;
            size_t Seen = 0;
            for (fs::directory_iterator It(Folder, Error), End; !Error && It != End && Seen < cMaxSiblingFiles;
                 It.increment(Error), ++Seen) {
                if (It->is_regular_file(Error))
                    AddMountFile(It->path().string(), Types, Result);
            }
        }
    }
    UpdateParentFiles(Result);
    return Result;
} catch (...) {
    return {};
}

void TVM::CheckDrive(const std::string& AFileName, PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr)
        return;
    TGuard Guard(*this);
    const int32_t Found = FindMountFile(AFileName);
    if (Found >= 0) {
        if (!FMountFiles[static_cast<size_t>(Found)].IsSimpleDSK)
            CheckChosenDrive(FMountFiles[static_cast<size_t>(Found)].Path, ADriveInfo);
        return;
    }
    // A disk file opened on its own (the command line, a drop, the open-image command) is listed
    // with its parents, as the mount dialog lists a machine's folder, in the folder it lies in;
    // the dialog's listing is put back afterwards.
    struct TKeepListing
    {
        TVM& Owner;
        TVMMountFiles Files = std::move(Owner.FMountFiles);
        std::string Root = std::move(Owner.FMountRoot);
        ~TKeepListing()
        {
            Owner.FMountFiles = std::move(Files);
            Owner.FMountRoot = std::move(Root);
        }
    } Keep{*this};
    FMountFiles.clear();
    // Names inside the files are confined to the folder they lie in, or to the bundle opened.
    std::error_code Error;
    FMountRoot = CanonicalPath(std::filesystem::is_directory(AFileName, Error)
                                   ? AFileName
                                   : std::filesystem::path(AFileName).parent_path().string());
    FMountFiles = ListChain(AFileName);
    if (FMountFiles.empty() || FMountFiles.front().IsSimpleDSK)
        return;
    TDriveInfo Built = *ADriveInfo;
    Built.VMInfo = {};
    CheckChosenDrive(FMountFiles.front().Path, &Built);
    // A file whose chain maps nothing stays a file of raw sectors.
    if (Built.DriveTypes.Contains(dtVM) && Built.SectorsCount > 0)
        *ADriveInfo = std::move(Built);
} catch (...) {
    NoteAnalyseFailure();
}

void TVM::CheckChosenDrive(const std::string& APath, PDriveInfo ADriveInfo)
{
    const int32_t Index = ReadSnapshot({true, APath, ADriveInfo}, ADriveInfo);
    if (Index < 0 || static_cast<size_t>(Index) >= ADriveInfo->VMInfo.Snapshots.size())
        return;
    int64_t Sectors = 0;
    for (const TVMFile& File : ADriveInfo->VMInfo.Snapshots[static_cast<size_t>(Index)].Files) {
        if (File.SectorCount > 0 && __builtin_add_overflow(Sectors, File.SectorCount, &Sectors))
            return;
    }
    ADriveInfo->DriveTypes.Include(dtVM);
    ADriveInfo->SectorsCount = Sectors;
}

void TVM::CheckDrives(TDrives& ADrives, bool CanAddToTreeView)
try {
    const int32_t Count = ADrives.Count();
    for (int32_t Number = 0; Number < Count; ++Number) {
        if (ADrives.IsWrongNumber(Number) || ADrives.IsPhysical(Number))
            continue;
        TDriveInfo Built;
        bool Found = false;
        {
            TGuard Guard(*this);
            PDriveInfo Drive = &ADrives.List[static_cast<size_t>(Number)];
            const TVMFileName Name{false, std::string(), Drive};
            if (GetFileType(Name) == vftNone)
                continue;
            // The chain is built aside and put in place under the engine's lock (another thread
            // may be reading the drive).
            Built.VMInfo = Drive->VMInfo;
            const int32_t Index = ReadSnapshot(Name, &Built);
            if (Index < 0)
                continue;
            Found = true;
            const int64_t BytesPerSector = Drives != nullptr ? Drives->GetBytesPerSector(Drive) : 512;
            const bool OnLVM = Drive->DriveTypes.Contains(dtLVM);
            // A file held by a plain drive keeps its place on the device in its grains: the drive
            // becomes a disk whose sectors count from 0, as its guest's partition table expects.
            int64_t Shift = 0;
            if (!OnLVM && (BytesPerSector % cVMSectorSize != 0 ||
                           __builtin_mul_overflow(Drive->FirstSector, BytesPerSector / cVMSectorSize, &Shift)))
                continue;
            const std::string OldKey = IndexKey(Name);
            for (TVMSnapshot& Snapshot : Built.VMInfo.Snapshots) {
                for (TVMFile& File : Snapshot.Files) {
                    if (!File.Path.empty())
                        continue;
                    for (TVMGrain& Grain : File.Grains) {
                        if (Grain.OffsetSector >= 0 &&
                            __builtin_add_overflow(Grain.OffsetSector, Shift, &Grain.OffsetSector))
                            Grain.OffsetSector = cVMGrainUnallocated;
                    }
                }
            }
            const auto Compressed = FCompressed.find(OldKey);
            if (Compressed != FCompressed.end()) {
                TCompressedIndex Moved = std::move(Compressed->second);
                FCompressed.erase(Compressed);
                for (TVMCompressedGrain& Grain : Moved.Grains)
                    Grain.ByteOffset += Shift * cVMSectorSize;
                FCompressed["d:" + Drive->Drive] = std::move(Moved);
            }
            int64_t Sectors = 0;
            for (const TVMFile& File : Built.VMInfo.Snapshots[static_cast<size_t>(Index)].Files)
                Sectors += std::max<int64_t>(File.SectorCount, 0);
            Built.SectorsCount = Sectors;
        }
        if (!Found)
            continue;
        {
            TEngineWriteLock Lock;
            if (ADrives.IsWrongNumber(Number))
                break;
            TDriveInfo& Drive = ADrives.List[static_cast<size_t>(Number)];
            Drive.VMInfo = std::move(Built.VMInfo);
            Drive.DriveTypes.Include(dtVM);
            if (ADrives.IsLVM(&Drive)) {
                Drive.LVMInfo.IsVMOnLVM = true;
            } else {
                Drive.FirstSector = 0;
                Drive.DefaultFirstSector = 0;
                Drive.SectorsCount = Built.SectorsCount;
                Drive.DefaultSectorsCount = Built.SectorsCount;
            }
        }
        ADrives.UpdateLogicalDriveToPhysical(Number, CanAddToTreeView);
    }
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------------------------

void TVM::PrepareInfo()
{
    FLastFileName.clear();
    FLastVMFile = nullptr;
    FLastGrainNumber = -1;
}

void TVM::CloseInfo()
{
    try {
        TGuard Guard(*this);
        CloseHosts();
        FLastFileName.clear();
        FInflatedKey.clear();
        FInflatedSector = -1;
        FInflated.clear();
    } catch (...) {
    }
}

std::string TVM::IndexKey(const TVMFileName& AFileName) const
{
    if (AFileName.IsMounted)
        return "f:" + AFileName.Path;
    if (AFileName.DriveInfo == nullptr)
        return "d:";
    return "d:" + AFileName.DriveInfo->Drive + "@" + std::to_string(AFileName.DriveInfo->FirstSector);
}

void TVM::StoreCompressedIndex(const TVMFileName& AFileName, TVMCompression AMethod,
                               std::vector<TVMCompressedGrain> AGrains)
try {
    TGuard Guard(*this);
    const std::string Key = IndexKey(AFileName);
    std::sort(AGrains.begin(), AGrains.end(),
              [](const TVMCompressedGrain& A, const TVMCompressedGrain& B) { return A.FirstSector < B.FirstSector; });
    TCompressedIndex& Index = FCompressed[Key];
    Index.Method = AMethod;
    Index.Grains = std::move(AGrains);
    if (FInflatedKey == Key)
        FInflatedSector = -1;
} catch (...) {
    NoteAnalyseFailure();
}

int64_t TVM::FileSize(const TVMFileName& AFile)
try {
    TGuard Guard(*this);
    if (AFile.IsMounted) {
        const THostFile* Host = AcquireHost(AFile.Path);
        return Host != nullptr ? Host->Size : -1;
    }
    if (AFile.DriveInfo == nullptr)
        return -1;
    const int64_t BytesPerSector = Drives != nullptr ? Drives->GetBytesPerSector(AFile.DriveInfo) : 512;
    int64_t Size = 0;
    if (AFile.DriveInfo->SectorsCount <= 0 ||
        __builtin_mul_overflow(AFile.DriveInfo->SectorsCount, BytesPerSector, &Size))
        return -1;
    return Size;
} catch (...) {
    return -1;
}

TBytes TVM::LoadHostFile(const std::string& APath, int64_t AMaxBytes)
try {
    TGuard Guard(*this);
    const THostFile* Host = AcquireHost(APath);
    if (Host == nullptr || Host->Size <= 0)
        return {};
    const int64_t Size = std::min(Host->Size, AMaxBytes);
    TBytes Result;
    if (!SetBytesLength(Result, Size))
        return {};
    const int64_t Read = ReadHost(*Host, 0, Size, Result.data());
    Result.resize(static_cast<size_t>(std::max<int64_t>(Read, 0)));
    return Result;
} catch (...) {
    return {};
}

std::string TVM::ResolveDiskPath(const std::string& AName, const std::string& AFolder) const
try {
    namespace fs = std::filesystem;
    if (AFolder.empty())
        return {};
    std::string Name = TrimText(AName);
    std::replace(Name.begin(), Name.end(), '\\', '/');
    if (Name.empty())
        return {};
    const fs::path Folder = fs::path(AFolder).lexically_normal();
    const bool Windows = (Name.size() >= 2 && std::isalpha(static_cast<unsigned char>(Name[0])) && Name[1] == ':') ||
                         Name.rfind("//", 0) == 0;
    if (!Windows) {
        const bool Rooted = Name[0] == '/';
        const fs::path Candidate = (Rooted ? fs::path(Name) : Folder / Name).lexically_normal();
        bool Inside = false;
        if (!Rooted) {
            const fs::path Relative = Candidate.lexically_relative(Folder);
            Inside = !Relative.empty() && *Relative.begin() != ".." && Relative != ".";
        }
        if (Inside)
            return Candidate.string();
        // A rooted or escaping name is taken only inside the folder the user listed.
        if (!FMountRoot.empty()) {
            const std::string Resolved = CanonicalPath(Candidate.string());
            if (Resolved.size() > FMountRoot.size() && Resolved.compare(0, FMountRoot.size(), FMountRoot) == 0 &&
                Resolved[FMountRoot.size()] == '/')
                return Candidate.string();
        }
    }
    const size_t Slash = Name.find_last_of('/');
    const std::string Leaf = Slash == std::string::npos ? Name : Name.substr(Slash + 1);
    if (Leaf.empty() || Leaf == "." || Leaf == "..")
        return {};
    return (Folder / Leaf).string();
} catch (...) {
    return {};
}

bool TVM::ReadFileData(const TVMFileName& AFile, int64_t AOffset, int64_t ASize, TBytes& AResult)
try {
    AResult.clear();
    if (ASize <= 0 || AOffset < 0 || ASize > cMaxReadSectors * cVMSectorSize)
        return false;
    TGuard Guard(*this);
    if (AFile.IsMounted && AcquireHost(AFile.Path) == nullptr)
        return false;
    if (!SetBytesLength(AResult, ASize))
        return false;
    std::fill(AResult.begin(), AResult.end(), uint8_t(0));
    const int64_t Read = ReadFileBytes(AFile, AOffset, ASize, AResult.data());
    if (Read <= 0 && AFile.IsMounted) {
        // A host file that gives nothing at this place.
        return false;
    }
    return Read > 0;
} catch (...) {
    AResult.clear();
    return false;
}

int64_t TVM::ReadFileBytes(const TVMFileName& AFile, int64_t AOffset, int64_t ASize, uint8_t* ADest)
{
    if (ASize <= 0 || AOffset < 0 || ADest == nullptr)
        return 0;
    if (AFile.IsMounted) {
        const THostFile* Host = AcquireHost(AFile.Path);
        return Host != nullptr ? ReadHost(*Host, AOffset, ASize, ADest) : 0;
    }
    PDriveInfo Drive = AFile.DriveInfo;
    if (Drive == nullptr || General == nullptr)
        return 0;
    const int64_t BytesPerSector = Drives != nullptr ? Drives->GetBytesPerSector(Drive) : 512;
    const int64_t First = AOffset / BytesPerSector;
    const int64_t Skip = AOffset % BytesPerSector;
    const int64_t Count = (Skip + ASize + BytesPerSector - 1) / BytesPerSector;
    TBytes Sectors;
    if (!SetBytesLength(Sectors, Count * BytesPerSector))
        return 0;
    int64_t Read = 0;
    if (Drive->DriveTypes.Contains(dtLVM) && Drive->LVMInfo.IsVMOnLVM)
        Read = LVM != nullptr ? LVM->ReadSectors(Drive, First, Count, Sectors.data()) : 0;
    else
        Read = General->ReadSectors(Drive, Drive->FirstSector + First, Count, Sectors.data(), true);
    if (Read <= 0)
        return 0;
    std::memcpy(ADest, Sectors.data() + Skip, static_cast<size_t>(ASize));
    return std::clamp<int64_t>(Read - Skip, 1, ASize);
}

int64_t TVM::ReadHeldBytes(PDriveInfo ADriveInfo, int64_t AOffset, int64_t ASize, uint8_t* ADest)
{
    if (ADriveInfo == nullptr || General == nullptr || ASize <= 0 || AOffset < 0)
        return 0;
    const int64_t BytesPerSector = Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512;
    const int64_t First = AOffset / BytesPerSector;
    const int64_t Skip = AOffset % BytesPerSector;
    const int64_t Count = (Skip + ASize + BytesPerSector - 1) / BytesPerSector;
    TBytes Buffer;
    const bool Direct = Skip == 0 && ASize % BytesPerSector == 0;
    if (!Direct && !SetBytesLength(Buffer, Count * BytesPerSector))
        return 0;
    uint8_t* Target = Direct ? ADest : Buffer.data();
    int64_t Read = 0;
    if (ADriveInfo->DriveTypes.Contains(dtLVM) && ADriveInfo->LVMInfo.IsVMOnLVM) {
        // A disk on a logical volume: its sectors counted from the volume's start.
        Read = LVM != nullptr ? LVM->ReadSectors(ADriveInfo, First, Count, Target) : 0;
    } else {
        // The grains of a disk held by a plain drive name places on its device.
        Read = General->ReadSectors(ADriveInfo->Drive, First, Count, Target, static_cast<int32_t>(BytesPerSector));
    }
    if (Read <= 0)
        return 0;
    if (!Direct)
        std::memcpy(ADest, Buffer.data() + Skip, static_cast<size_t>(ASize));
    return std::clamp<int64_t>(Read - Skip, 0, ASize);
}

struct TVM::TReadRequest
{
    PDriveInfo DriveInfo = nullptr;
    TReadStatus* Status = nullptr;
};

int32_t TVM::ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                         TReadStatus* AStatus)
try {
    TReadStatus Local;
    TReadStatus& Status = AStatus != nullptr ? *AStatus : Local;
    Status.Clear();
    if (DriveInfo == nullptr || Buffer == nullptr || SectorCount <= 0 || StartingSector < 0 ||
        SectorCount > cMaxReadSectors) {
        Status.AddUnreadable(StartingSector, SectorCount);
        return 0;
    }
    TGuard Guard(*this);
    if (DriveInfo->VMInfo.Snapshots.empty()) {
        Status.AddUnreadable(StartingSector, SectorCount);
        return 0;
    }
    // Every run zeroes what it does not fill, so that data read from a file is written once.
    uint8_t* Bytes = static_cast<uint8_t*>(Buffer);
    TReadRequest Request{DriveInfo, &Status};
    const int64_t Done =
        std::clamp<int64_t>(ReadSnapshotSectors(Request, StartingSector, SectorCount, 0, Bytes, 0), 0, SectorCount);
    if (Done < SectorCount) {
        std::memset(Bytes + Done * cVMSectorSize, 0, static_cast<size_t>((SectorCount - Done) * cVMSectorSize));
        Status.AddUnreadable(StartingSector + Done, SectorCount - Done);
    }
    return static_cast<int32_t>(Done * cVMSectorSize);
} catch (...) {
    if (AStatus != nullptr) {
        AStatus->Clear();
        AStatus->AddUnreadable(StartingSector, SectorCount);
    }
    return 0;
}

int64_t TVM::ReadSnapshotSectors(TReadRequest& ARequest, int64_t StartingSector, int64_t SectorCount, int32_t ASnapshot,
                                 uint8_t* ABuffer, int32_t ADepth)
{
    std::vector<TVMSnapshot>& Snapshots = ARequest.DriveInfo->VMInfo.Snapshots;
    if (SectorCount <= 0 || ADepth > cMaxChainDepth || ASnapshot < 0 ||
        static_cast<size_t>(ASnapshot) >= Snapshots.size())
        return 0;
    int64_t Done = 0;
    const size_t FileCount = Snapshots[static_cast<size_t>(ASnapshot)].Files.size();
    for (size_t FileIndex = 0; FileIndex < FileCount && Done < SectorCount; ++FileIndex) {
        // Looked up again each time: the pump lets other work run between grains.
        TVMSnapshot& Snapshot = Snapshots[static_cast<size_t>(ASnapshot)];
        if (FileIndex >= Snapshot.Files.size())
            break;
        TVMFile& File = Snapshot.Files[FileIndex];
        const int64_t Position = StartingSector + Done;
        int64_t FileEnd = 0;
        if (File.SectorCount <= 0 || Position < File.FirstSector ||
            __builtin_add_overflow(File.FirstSector, File.SectorCount, &FileEnd) || Position >= FileEnd)
            continue;
        const int32_t First = FindGrain(&File, Position - File.FirstSector);
        if (First < 0)
            continue;
        const int32_t Parent = Snapshot.ParentSnapshot;
        const TVMFileName Name{!File.Path.empty(), File.Path, ARequest.DriveInfo};
        for (size_t G = static_cast<size_t>(First); G < File.Grains.size(); ++G) {
            const TVMGrain Grain = File.Grains[G];
            const int64_t Here = StartingSector + Done;
            const int64_t Offset = Here - File.FirstSector - Grain.FirstSector;
            if (Offset < 0 || Offset >= Grain.SectorCount)
                break;
            const int64_t Count = std::min({SectorCount - Done, Grain.SectorCount - Offset, FileEnd - Here});
            if (Count <= 0)
                break;
            uint8_t* Target = ABuffer + Done * cVMSectorSize;
            const size_t Bytes = static_cast<size_t>(Count * cVMSectorSize);
            if (Grain.OffsetSector == cVMGrainZero) {
                std::memset(Target, 0, Bytes);
            } else if (Grain.OffsetSector == cVMGrainUnallocated) {
                // Only a snapshot further down the chain can show through; what it does not
                // cover stays zero.
                const int64_t Shown =
                    Parent > ASnapshot
                        ? std::clamp<int64_t>(ReadSnapshotSectors(ARequest, Here, Count, Parent, Target, ADepth + 1), 0,
                                              Count)
                        : 0;
                std::memset(Target + Shown * cVMSectorSize, 0, static_cast<size_t>((Count - Shown) * cVMSectorSize));
            } else if (Grain.OffsetSector == cVMGrainCompressed) {
                if (!ReadCompressedGrain(ARequest, &File, Grain, Offset, Count, Target)) {
                    std::memset(Target, 0, Bytes);
                    ARequest.Status->AddUnreadable(Here, Count);
                }
            } else if (Grain.OffsetSector < 0) {
                std::memset(Target, 0, Bytes);
                ARequest.Status->AddUnreadable(Here, Count);
            } else {
                int64_t Sector = 0;
                int64_t ByteOffset = 0;
                int64_t Read = 0;
                if (!__builtin_add_overflow(Grain.OffsetSector, Offset, &Sector) &&
                    !__builtin_mul_overflow(Sector, cVMSectorSize, &ByteOffset)) {
                    Read = Name.IsMounted
                               ? ReadFileBytes(Name, ByteOffset, Count * cVMSectorSize, Target)
                               : ReadHeldBytes(ARequest.DriveInfo, ByteOffset, Count * cVMSectorSize, Target);
                }
                const int64_t Filled = std::clamp<int64_t>(Read, 0, Count * cVMSectorSize);
                std::memset(Target + Filled, 0, static_cast<size_t>(Count * cVMSectorSize - Filled));
                const int64_t Whole = Filled / cVMSectorSize;
                if (Whole < Count)
                    ARequest.Status->AddUnreadable(Here + Whole, Count - Whole);
            }
            Done += Count;
            Pump();
            if (Done >= SectorCount || StartingSector + Done >= FileEnd)
                break;
            // The pump may have let another read run: the record is looked up again.
            if (static_cast<size_t>(ASnapshot) >= Snapshots.size() ||
                FileIndex >= Snapshots[static_cast<size_t>(ASnapshot)].Files.size() ||
                &Snapshots[static_cast<size_t>(ASnapshot)].Files[FileIndex] != &File)
                return Done;
        }
    }
    return Done;
}

int32_t TVM::FindGrain(PVMFile AFile, int64_t APosition)
{
    const std::vector<TVMGrain>& Grains = AFile->Grains;
    const auto Contains = [&](int64_t AIndex) {
        const TVMGrain& Grain = Grains[static_cast<size_t>(AIndex)];
        return Grain.FirstSector <= APosition && APosition - Grain.FirstSector < Grain.SectorCount;
    };
    if (FLastVMFile == AFile && FLastGrainNumber >= 0 && static_cast<size_t>(FLastGrainNumber) < Grains.size() &&
        Contains(FLastGrainNumber))
        return FLastGrainNumber;
    int64_t Low = 0;
    int64_t High = static_cast<int64_t>(Grains.size()) - 1;
    while (Low <= High) {
        const int64_t Middle = Low + (High - Low) / 2;
        const TVMGrain& Grain = Grains[static_cast<size_t>(Middle)];
        if (APosition >= Grain.FirstSector && APosition - Grain.FirstSector >= Grain.SectorCount)
            Low = Middle + 1;
        else if (APosition < Grain.FirstSector)
            High = Middle - 1;
        else {
            FLastVMFile = AFile;
            FLastGrainNumber = static_cast<int32_t>(Middle);
            return FLastGrainNumber;
        }
    }
    return -1;
}

const TVM::TCompressedIndex* TVM::FindCompressedIndex(const std::string& AKey, const TVMFileName& AFileName,
                                                      const TVMFile& AFile)
{
    auto Found = FCompressed.find(AKey);
    if (Found != FCompressed.end())
        return &Found->second;
    // After a state-file load the map is there but the places of its compressed grains are not:
    // they are read again from the file's tables (once; an empty index marks a failed attempt).
    FCompressed[AKey] = TCompressedIndex();
    if (AFileName.IsMounted) {
        TVMFile Scratch;
        Scratch.Path = AFile.Path;
        Scratch.SectorCount = AFile.SectorCount;
        ReadGrains(AFileName, &Scratch);
    }
    Found = FCompressed.find(AKey);
    return Found != FCompressed.end() ? &Found->second : nullptr;
}

bool TVM::ReadCompressedGrain(TReadRequest& ARequest, PVMFile AFile, const TVMGrain& AGrain, int64_t AOffset,
                              int64_t ACount, uint8_t* ABuffer)
{
    if (AGrain.SectorCount <= 0 || AGrain.SectorCount > cMaxCompressedGrainSectors)
        return false;
    const TVMFileName Name{!AFile->Path.empty(), AFile->Path, ARequest.DriveInfo};
    const std::string Key = Name.IsMounted ? IndexKey(Name) : "d:" + ARequest.DriveInfo->Drive;
    if (FInflatedKey != Key || FInflatedSector != AGrain.FirstSector) {
        FInflatedKey.clear();
        FInflatedSector = -1;
        FInflatedGood = false;
        const TCompressedIndex* Index = FindCompressedIndex(Key, Name, *AFile);
        if (Index == nullptr)
            return false;
        const auto Entry =
            std::lower_bound(Index->Grains.begin(), Index->Grains.end(), AGrain.FirstSector,
                             [](const TVMCompressedGrain& A, int64_t ASector) { return A.FirstSector < ASector; });
        if (Entry == Index->Grains.end() || Entry->FirstSector != AGrain.FirstSector || Entry->ByteLength <= 0)
            return false;
        const TVMCompression Method = Index->Method;
        const int64_t ByteOffset = Entry->ByteOffset;
        const int64_t ByteLength = Entry->ByteLength;
        const int64_t Length = AGrain.SectorCount * cVMSectorSize;
        // A stream longer than zlib's bound for the grain cannot be one.
        if (ByteLength > static_cast<int64_t>(compressBound(static_cast<uLong>(Length))) + 64)
            return false;
        TBytes Packed;
        if (!SetBytesLength(Packed, ByteLength))
            return false;
        const int64_t Read = Name.IsMounted ? ReadFileBytes(Name, ByteOffset, ByteLength, Packed.data())
                                            : ReadHeldBytes(ARequest.DriveInfo, ByteOffset, ByteLength, Packed.data());
        if (Read <= 0)
            return false;
        TBytes Inflated;
        const bool Good = InflateGrain(Method, Packed.data(), Read, Length, Inflated);
        FInflated = std::move(Inflated);
        FInflatedGood = Good;
        FInflatedKey = Key;
        FInflatedSector = AGrain.FirstSector;
    }
    if (!FInflatedGood || static_cast<int64_t>(FInflated.size()) < (AOffset + ACount) * cVMSectorSize)
        return false;
    std::memcpy(ABuffer, FInflated.data() + AOffset * cVMSectorSize, static_cast<size_t>(ACount * cVMSectorSize));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

void RegisterVMLayer(TDrives& ADrives)
{
    ADrives.ContainerPasses[cpVM] = [](TDrives& AList, bool CanAddToTreeView) {
        if (VM != nullptr)
            VM->CheckDrives(AList, CanAddToTreeView);
    };
    ADrives.MountHooks.CheckVMDrive = [](const std::string& AFileName, PDriveInfo ADriveInfo) {
        if (VM != nullptr)
            VM->CheckDrive(AFileName, ADriveInfo);
    };
    ADrives.MountHooks.IsDiskBundle = [](const std::string& AFolder) {
        return VM != nullptr && VM->IsDiskBundle(AFolder);
    };
}
