// The fuzz targets' shared part: the input's files, and what a user runs on them.
#include "FuzzSupport.h"
#include "e_uEngine.h"

#include "MountedVolumes.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLZO.h"
#include "e_uZFS.h"
#include "uFunctions.h"
#include "uSaveAnalysisInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t cSectorBytes = 512;
// The data read of one input: pieces of this size, at most this much of one file and of all.
constexpr int64_t cDataPiece = 65536;
constexpr int64_t cDataPerFile = 262144;
constexpr int64_t cDataPerInput = 4 * 1048576;
// The decompressors write into a buffer of at most this many KiB: a ZFS or Btrfs block or an
// NTFS compression unit is no larger.
constexpr int64_t cMaxDecodedKiB = 128;
constexpr int64_t cMiB = 1048576;

// ---- The files of an input

// Writes the input's files into the process's folder; their paths in the order of the target's
// names, file 0 always there (empty when no piece is for it), the others only when a piece is.
std::vector<std::string> WriteFiles(const TFuzzTarget& ATarget, const std::vector<TFuzzPiece>& APieces)
{
    const size_t Count = ATarget.FileNames.size();
    std::vector<int64_t> Sizes(Count, -1);
    Sizes[0] = 0;
    std::vector<std::string> Paths(Count);
    std::vector<int> Descriptors(Count, -1);
    for (size_t I = 0; I < Count; ++I) {
        Paths[I] = FuzzFolder() + "/" + ATarget.FileNames[I];
        unlink(Paths[I].c_str());
    }
    auto Open = [&](size_t AFile) {
        if (Descriptors[AFile] < 0)
            Descriptors[AFile] = open(Paths[AFile].c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        return Descriptors[AFile];
    };
    Open(0);
    for (const TFuzzPiece& Piece : APieces) {
        const size_t File = Piece.File % Count;
        const int64_t Start = int64_t(Piece.Sector) * cSectorBytes;
        if (Start >= ATarget.MaxFileBytes)
            continue;
        const int64_t Length = std::min<int64_t>(int64_t(Piece.Bytes.size()), ATarget.MaxFileBytes - Start);
        const int Descriptor = Open(File);
        if (Descriptor < 0)
            continue;
        if (Length > 0 && pwrite(Descriptor, Piece.Bytes.data(), size_t(Length), Start) != Length)
            continue;
        // A file ends at a whole sector, as a disk's image does.
        const int64_t End = (Start + Length + cSectorBytes - 1) / cSectorBytes * cSectorBytes;
        Sizes[File] = std::max(Sizes[File], std::min(End, ATarget.MaxFileBytes));
    }
    std::vector<std::string> Result;
    for (size_t I = 0; I < Count; ++I) {
        if (Descriptors[I] < 0)
            continue;
        if (ftruncate(Descriptors[I], std::max<int64_t>(0, Sizes[I])) != 0) {
            // The file keeps the length its pieces gave it.
        }
        close(Descriptors[I]);
        Result.push_back(Paths[I]);
    }
    return Result;
}

void StartEngine()
{
    FreeEngine();
    ResetGlobals();
    CreateEngine();
}

// ---- What a user runs on a volume

// Reads the data of every found file of the drive (from AFirst on) as the preview and the
// recovery do, with its fragments and its path; ABudget is what may still be read.
void ReadFoundFiles(int32_t ADriveNumber, size_t AFirst, int64_t& ABudget, TFuzzOutcome& AOutcome)
{
    const TFileFolderNames Names(ADriveNumber);
    std::vector<std::string> Path;
    TBytes Buffer;
    for (size_t I = AFirst; I < Files->List.size(); ++I) {
        TFile& File = Files->List[I];
        if (ADriveNumber >= 0 && File.FileInfo.aDriveNumber != ADriveNumber)
            continue;
        ++AOutcome.FoundFiles;
        Names.Get(static_cast<int64_t>(I), Path);
        TFileFragments Fragments;
        bool Resident = false;
        General->GetFileFragments(File, Fragments, Resident, -1);
        if (File.FileInfo.blnFolder)
            continue;
        const int64_t Size = std::min(File.FileInfo.aSize, cDataPerFile);
        for (int64_t Offset = 0; Offset < Size && ABudget > 0; Offset += cDataPiece) {
            const int64_t Asked = std::min(cDataPiece, Size - Offset);
            General->GetFileData(Buffer, File, Offset, Asked, -1);
            ABudget -= Asked;
            AOutcome.DataBytes += static_cast<int64_t>(Buffer.size());
            if (static_cast<int64_t>(Buffer.size()) != Asked)
                break;
        }
        if (ABudget <= 0)
            return;
    }
}

void ExerciseVolume(int32_t ADriveNumber, int64_t& ABudget, TFuzzOutcome& AOutcome)
{
    bool Known = false;
    {
        TEngineWriteLock Lock;
        PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
        Known = Drives->GetInfo(Drive, true, false) && Drive->FileSystem != fsUnknown;
    }
    if (!Known)
        return;
    ++AOutcome.Volumes;
    AOutcome.FileSystems.push_back(Drives->List[static_cast<size_t>(ADriveNumber)].FileSystem);
    // The structure map the hex viewer and the properties show.
    TFileSystemStructure Structure;
    General->FillStructure(&Drives->List[static_cast<size_t>(ADriveNumber)], Structure);
    ContinueAnalyse = true;
    General->AnalyseSystem(ADriveNumber);
    ReadFoundFiles(ADriveNumber, 0, ABudget, AOutcome);
    // The listing without an analysis, as the folder tree asks for it.
    TFileArray Listed;
    General->GetFiles(&Drives->List[static_cast<size_t>(ADriveNumber)], Listed, false,
                      [](PDriveInfo, const TFileArray&, bool&) {});
}

void MountAndExercise(const std::vector<std::string>& APaths, TFuzzOutcome& AOutcome)
{
    std::vector<TMountedVolume> Volumes;
    std::vector<int32_t> Images;
    std::string Failed;
    MountImageSetVolumes(APaths, Volumes, Images, Failed);
    std::set<int32_t> Arrays;
    for (const TMountedVolume& Volume : Volumes) {
        if (Volume.Array >= 0)
            Arrays.insert(Volume.Array);
    }
    for (int32_t Drive = 0; Drive < Drives->Count(); ++Drive) {
        if (Drives->IsLVM(Drive))
            ++AOutcome.LogicalVolumes;
    }
    // The partitions that the images' own tables gave (not their unallocated spaces).
    for (const int32_t Image : Images) {
        if (Drives->IsWrongNumber(Image) || !Drives->IsPhysical(Image))
            continue;
        for (const int32_t Volume : Drives->List[static_cast<size_t>(Image)].Volumes) {
            if (!Drives->IsWrongNumber(Volume) &&
                Drives->List[static_cast<size_t>(Volume)].ReceivedType != rtByUnallocatedSpace)
                ++AOutcome.Partitions;
        }
    }
    AOutcome.Arrays = static_cast<int32_t>(Arrays.size());
    int64_t Budget = cDataPerInput;
    for (const TMountedVolume& Volume : Volumes) {
        if (!Drives->IsWrongNumber(Volume.DriveNumber))
            ExerciseVolume(Volume.DriveNumber, Budget, AOutcome);
    }
}

void SearchPartitions(const std::string& APath, TFuzzOutcome& AOutcome)
{
    const int32_t Mounted = Drives->Mount(APath, false);
    if (Mounted < 0)
        return;
    PartRecAnalyseInfo.FullAnalyse = true;
    PartRecAnalyseInfo.AnalyseTypes = TPartRecAnalyseTypes();
    for (const TPartRecAnalyseType Type :
         {atFAT, atExFAT, atNTFS, atAPFS, atHFS, atExtX, atXFS, atBtrfs, atUFS, atReiserFS})
        PartRecAnalyseInfo.AnalyseTypes.Include(Type);
    ContinueAnalyse = true;
    General->AnalyseSystem(Mounted);
    PartRecAnalyseInfo.FullAnalyse = false;
    AOutcome.Volumes = static_cast<int32_t>(Drives->List[static_cast<size_t>(Mounted)].SubDrives.size());
    int64_t Budget = cDataPerInput;
    ReadFoundFiles(-1, 0, Budget, AOutcome);
}

void LoadState(const std::string& APath, TFuzzOutcome& AOutcome)
{
    if (SaveAnalysisInfo->Load(APath, false))
        AOutcome.Volumes = Drives->Count();
    int64_t Budget = cDataPerInput;
    ReadFoundFiles(-1, 0, Budget, AOutcome);
}

// The method byte picks the decompressor; what follows is its input.
void Decompress(const uint8_t* AData, size_t ASize, TFuzzOutcome& AOutcome)
{
    if (ASize < 3)
        return;
    // The decoded size the caller knows, from the next two bytes (in KiB, at least one).
    const int64_t Decoded = ((int64_t(AData[1]) | int64_t(AData[2]) << 8) % cMaxDecodedKiB + 1) * 1024;
    const uint8_t* Source = AData + 3;
    const int64_t Length = static_cast<int64_t>(ASize - 3);
    TBytes Input(Source, Source + Length);
    switch (AData[0] % 5) {
    case 0: {
        uint32_t Size = static_cast<uint32_t>(Length);
        AOutcome.DataBytes = static_cast<int64_t>(General->DecompressMemory(Source, Size, uint32_t(Decoded)).size());
        break;
    }
    case 1: {
        TBytes Output(static_cast<size_t>(Decoded));
        AOutcome.DataBytes = LzoDecompressExtent(Input, Output);
        break;
    }
    case 2: {
        TBytes Output(static_cast<size_t>(Decoded));
        AOutcome.DataBytes = Lzo1xDecompress(Source, Length, Output.data(), Decoded);
        break;
    }
    case 3: {
        TBytes Output;
        LZJBDecompress(Input, 0, Length, Output, Decoded);
        AOutcome.DataBytes = static_cast<int64_t>(Output.size());
        break;
    }
    default: {
        TBytes Output;
        TZFS::DecompressZLE(Input, Output, Decoded);
        AOutcome.DataBytes = static_cast<int64_t>(Output.size());
        break;
    }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Inputs
// ---------------------------------------------------------------------------------------------

std::vector<TFuzzPiece> DecodeFuzzPieces(const uint8_t* AData, size_t ASize)
{
    std::vector<TFuzzPiece> Result;
    size_t At = 0;
    while (At + cFuzzPieceHeader <= ASize) {
        TFuzzPiece Piece;
        Piece.File = AData[At];
        Piece.Sector = uint32_t(AData[At + 1]) | uint32_t(AData[At + 2]) << 8 | uint32_t(AData[At + 3]) << 16 |
                       uint32_t(AData[At + 4]) << 24;
        const size_t Length = size_t(AData[At + 5]) | size_t(AData[At + 6]) << 8;
        At += cFuzzPieceHeader;
        const size_t Taken = std::min(Length, ASize - At);
        Piece.Bytes.assign(AData + At, AData + At + Taken);
        At += Taken;
        Result.push_back(std::move(Piece));
    }
    return Result;
}

void EncodeFuzzPieces(const std::vector<TFuzzPiece>& APieces, std::vector<uint8_t>& AOutput)
{
    for (const TFuzzPiece& Piece : APieces) {
        size_t Done = 0;
        do {
            const size_t Length = std::min(cFuzzMaxPiece, Piece.Bytes.size() - Done);
            // Each further part starts at a whole sector: the parts of a long piece are whole
            // multiples of 65,024 bytes.
            const size_t Part =
                Done + Length < Piece.Bytes.size() ? cFuzzMaxPiece / cSectorBytes * cSectorBytes : Length;
            const uint32_t Sector = Piece.Sector + static_cast<uint32_t>(Done / cSectorBytes);
            const uint8_t Header[cFuzzPieceHeader] = {
                Piece.File,    uint8_t(Sector),   uint8_t(Sector >> 8), uint8_t(Sector >> 16), uint8_t(Sector >> 24),
                uint8_t(Part), uint8_t(Part >> 8)};
            AOutput.insert(AOutput.end(), Header, Header + cFuzzPieceHeader);
            AOutput.insert(AOutput.end(), Piece.Bytes.begin() + long(Done), Piece.Bytes.begin() + long(Done + Part));
            Done += Part;
        } while (Done < Piece.Bytes.size());
    }
}

// ---------------------------------------------------------------------------------------------
// Targets
// ---------------------------------------------------------------------------------------------

const std::vector<TFuzzTarget>& FuzzTargets()
{
    // Each file is kept to the size of the largest fixture image its seeds come from; the
    // partition search looks at every sector, so its disks are small.
    static const std::vector<TFuzzTarget> Targets = {
        {"fat", faMount, {"volume.img"}, 128 * cMiB},
        {"exfat", faMount, {"volume.img"}, 64 * cMiB},
        {"ntfs", faMount, {"volume.img"}, 64 * cMiB},
        {"ext", faMount, {"volume.img"}, 64 * cMiB},
        {"xfs", faMount, {"volume.img"}, 512 * cMiB},
        {"hfs", faMount, {"volume.img"}, 64 * cMiB},
        {"apfs", faMount, {"volume.img"}, 128 * cMiB},
        {"refs", faMount, {"volume.img"}, 256 * cMiB},
        {"ufs", faMount, {"volume.img"}, 128 * cMiB},
        {"reiserfs", faMount, {"volume.img"}, 64 * cMiB},
        {"btrfs", faMount, {"member0.img", "member1.img", "member2.img", "member3.img"}, 512 * cMiB},
        {"partitions", faMount, {"disk.img"}, 512 * cMiB},
        {"partition-search", faPartitionSearch, {"disk.img"}, 8 * cMiB},
        {"raid", faMount, {"member0.img", "member1.img", "member2.img", "member3.img"}, 128 * cMiB},
        {"lvm", faMount, {"pv0.img", "pv1.img", "pv2.img", "pv3.img"}, 64 * cMiB},
        // The pool databases lie 17 MiB into the members; their slabs are cut off.
        {"wss", faMount, {"disk0.img", "disk1.img", "disk2.img", "disk3.img"}, 64 * cMiB},
        {"vmdk", faMount, {"child.vmdk", "base.vmdk"}, 128 * cMiB},
        {"vdi", faMount, {"disk.vdi"}, 128 * cMiB},
        {"vhd", faMount, {"disk.vhd"}, 128 * cMiB},
        {"vhdx", faMount, {"disk.vhdx"}, 128 * cMiB},
        {"hdd", faMount, {"disk.hdd"}, 128 * cMiB},
        {"qcow", faMount, {"disk.qcow"}, 128 * cMiB},
        {"qcow2", faMount, {"child.qcow2", "base.qcow2"}, 128 * cMiB},
        {"state", faLoadState, {"state.dai"}, 16 * cMiB},
        {"decompress", faDecompress, {}, 0},
    };
    return Targets;
}

const TFuzzTarget* FindFuzzTarget(const std::string& AName)
{
    for (const TFuzzTarget& Target : FuzzTargets()) {
        if (Target.Name == AName)
            return &Target;
    }
    return nullptr;
}

const std::string& FuzzFolder()
{
    static const std::string Folder = [] {
        const char* Base = std::getenv("VELMORA_FUZZ_TMP");
        std::string Template = std::string(Base != nullptr && *Base != 0   ? Base
                                           : access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                                           : "/tmp") +
                               "/velmora-fuzz.XXXXXX";
        if (mkdtemp(Template.data()) == nullptr) {
            std::perror("velmora fuzz: no folder for the input's files");
            std::abort();
        }
        // The folder goes with the process, whichever way it ends normally.
        static const std::string Made = Template;
        std::atexit([] {
            std::error_code Error;
            std::filesystem::remove_all(Made, Error);
        });
        return Template;
    }();
    return Folder;
}

TFuzzOutcome RunFuzzInput(const TFuzzTarget& ATarget, const uint8_t* AData, size_t ASize)
{
    TFuzzOutcome Outcome;
    if (ATarget.Action == faDecompress) {
        if (General == nullptr)
            StartEngine();
        Decompress(AData, ASize, Outcome);
        return Outcome;
    }
    const std::vector<std::string> Paths = WriteFiles(ATarget, DecodeFuzzPieces(AData, ASize));
    // Nothing of the last input stays: the engine is made anew, the files were written anew.
    StartEngine();
    switch (ATarget.Action) {
    case faMount:
        MountAndExercise(Paths, Outcome);
        break;
    case faPartitionSearch:
        SearchPartitions(Paths.front(), Outcome);
        break;
    case faLoadState:
        LoadState(Paths.front(), Outcome);
        break;
    case faDecompress:
        break;
    }
    return Outcome;
}
