// The virtual-disk layer: the disk files of virtual machines listed for the mount dialog, typed by
// extension and first sector, mounted as drives with their snapshot chains in VMInfo, and the
// sectors of such a drive mapped through the grain maps of its files onto host files or onto the
// drive's own sectors. The disk-format readers plug in through FormatHooks and MachineHooks.
#pragma once

#include "e_uGeneral.h"
#include "e_uTypes.h"

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class TDrives;

// The kind of virtual machine a folder belongs to.
enum TVMType : uint8_t
{
    vtVMware,
    vtVirtualBox,
    vtHyperV,
    vtParallels,
    vtQemu
};
constexpr size_t cVMTypeCount = size_t(vtQemu) + 1;

// The format of one disk file.
enum TVMFileType : uint8_t
{
    vftNone,
    vftVMDK_Split,
    vftVMDK_Hosted,
    vftVMDK_Server,
    vftVMDK_SeSparse,
    vftVDI,
    vftVHD,
    vftVHDX,
    vftHDD,
    vftQCOW,
    vftQCOW2
};
constexpr size_t cVMFileTypeCount = size_t(vftQCOW2) + 1;
using TVMFileTypes = std::vector<TVMFileType>;

// One listed disk file of a machine folder.
struct TVMMountFile
{
    std::string Path;
    std::string SnapshotName;
    std::string SnapshotDesc;
    std::string UUID;
    std::string ParentUUID;
    std::string ParentPath;
    uint64_t Size = 0;
    TDateTime Date = 0;
    int32_t ParentNumber = -1;
    bool IsSimpleDSK = false;
};
using TVMMountFiles = std::vector<TVMMountFile>;
using PVMMountFile = TVMMountFile*;

// The file a read is for: a host file (IsMounted, Path), or the drive DriveInfo itself (a
// virtual-disk image that begins at the drive's first sector).
struct TVMFileName
{
    bool IsMounted = false;
    std::string Path;
    PDriveInfo DriveInfo = nullptr;
};

using PVMFile = TVMFile*;
using PVMSnapshot = TVMSnapshot*;

// The special OffsetSector values of a grain. Any value at or above 0 is the run's first 512-byte
// sector in its file.
constexpr int64_t cVMGrainUnallocated = -1; // from the parent snapshot, zeros without one
constexpr int64_t cVMGrainZero = -2;        // zeros, the parent is not consulted
constexpr int64_t cVMGrainCompressed = -3;  // one compressed grain, found in the file's index

// How the compressed grains of a file are stored.
enum TVMCompression : uint8_t
{
    vcZlib,    // a zlib stream (RFC 1950 header)
    vcDeflate, // raw deflate
    vcZstd     // one zstd frame
};

// Where one compressed grain lies: its first sector in its file's virtual range, and its bytes.
struct TVMCompressedGrain
{
    int64_t FirstSector = 0;
    int64_t ByteOffset = 0;
    int64_t ByteLength = 0;
};

// Builds a file's grain map run by run, merging as it appends: a -1 or -2 run after a run of the
// same value lengthens it, an allocated run that continues the previous one in the file (whose
// offset is above 0) lengthens it, every other run is a new grain. Compressed grains are never
// merged; their places go to the file's index. The map stops growing at AMaxGrains grains (a
// bound the reader derives from the size of the file), so damaged tables cannot exhaust memory.
class TVMGrainMap
{
public:
    TVMGrainMap(TVMFile& AFile, size_t AMaxGrains);
    // False once the map is full (the run is not added).
    bool Add(int64_t AOffset, int64_t ACount);
    bool AddCompressed(int64_t AByteOffset, int64_t AByteLength, int64_t ACount);
    bool IsFull() const { return FFull; }
    // Virtual sectors mapped so far.
    int64_t Mapped() const { return FNext; }
    std::vector<TVMCompressedGrain> Compressed;

private:
    bool Append(int64_t AOffset, int64_t ACount);
    TVMFile& FFile;
    size_t FMaxGrains;
    int64_t FNext = 0;
    bool FFull = false;
};

// What a disk-format reader offers the layer for one file type.
struct TVMFormatHooks
{
    // The listing data of one file (UUID, ParentUUID, ParentPath, Size, IsSimpleDSK of AEntry);
    // False leaves the file out of a listing that asks.
    std::function<bool(const TVMFileName& AFileName, TVMFileType AType, TVMMountFile& AEntry)> GetFileInfo;
    // Fills AFile->Grains (and AFile->SectorCount when the reader's rule says so).
    std::function<void(const TVMFileName& AFileName, PVMFile AFile, TVMFileType AType)> ReadGrains;
};

// Test hooks of the host-file layer, never set by the program: OnOpen sees every path just before
// it is opened.
struct TVMHostHooks
{
    std::function<void(const std::string& APath)> OnOpen;
};

class TVM
{
public:
    TVM();
    ~TVM();
    TVM(const TVM&) = delete;
    TVM& operator=(const TVM&) = delete;

    // The readers of the machine types and of the file types; each reader fills its entries when
    // the engine starts.
    std::array<std::function<TVMMountFiles(const std::string& APath)>, cVMTypeCount> MachineHooks;
    std::array<TVMFormatHooks, cVMFileTypeCount> FormatHooks;
    // A descriptor whose extents are other files builds its snapshot itself (VMware).
    std::function<int32_t(const TVMFileName& AFileName, PDriveInfo ADriveInfo)> ReadSnapshotSplit;
    // The image of the current state of a disk bundle folder, empty for any other folder
    // (Parallels).
    std::function<std::string(const std::string& AFolder)> BundleImage;

    // ---- Listing and typing

    // Lists the disk files of a machine folder; the list is kept for mounting.
    TVMMountFiles GetFiles(const std::string& APath, TVMType AVirtualMachine);
    TVMFileType GetFileType(const TVMFileName& AFileName);
    // Appends one file to a listing when its extension and type are the listing's.
    void AddMountFile(const std::string& AFile, const TVMFileTypes& ATypes, TVMMountFiles& AResult);
    // Links every entry to its parent: by ParentPath when it has one, else by ParentUUID.
    static void UpdateParentFiles(TVMMountFiles& AFiles);
    // The path of the parent of a file of the last listing, empty when none.
    std::string GetParentFile(const std::string& AFile);
    // A binary identifier as lower-case text in braces, empty for sixteen zero bytes.
    static std::string GetUUID(const TBytes& ABuffer, int64_t AStart);
    // The name a listed file is shown under.
    static std::string GetDiskName(const TVMMountFile* AFile);

    // ---- Snapshot chains

    void ReadGrains(const TVMFileName& AFileName, PVMFile AFile);
    bool IsFileExists(PDriveInfo ADriveInfo, PVMSnapshot ASnapshot);
    // Appends a file's snapshot and its parents to ADriveInfo's chain; its index or -1.
    int32_t ReadSnapshot(const TVMFileName& AFileName, PDriveInfo ADriveInfo);
    // Makes the drive of a newly mounted virtual-disk file a virtual-disk drive: a file of the last
    // listing, or a disk file opened on its own, whose chain is then listed from its parent links.
    void CheckDrive(const std::string& AFileName, PDriveInfo ADriveInfo);
    // A disk file and the parents its headers name (or, for a parent known by its identifier only,
    // the disk files beside it), linked; empty when AFileName is not a disk file. A disk bundle
    // folder, and an image inside one, is listed as the bundle's descriptor links its images, the
    // image of the current state (or AFileName) first.
    TVMMountFiles ListChain(const std::string& AFileName);
    // True for a disk bundle folder whose current state is a disk file of a known size.
    bool IsDiskBundle(const std::string& AFolder);
    // Looks for virtual-disk images at the start of the drives of a list that are not physical.
    void CheckDrives(TDrives& ADrives, bool CanAddToTreeView);

    // ---- Reads

    void PrepareInfo();
    void CloseInfo();
    // AResult := ASize bytes at byte AOffset of a virtual-disk file (zeros where it ends); True
    // when anything was read.
    bool ReadFileData(const TVMFileName& AFile, int64_t AOffset, int64_t ASize, TBytes& AResult);
    // Reads SectorCount 512-byte virtual sectors from StartingSector of the current state into
    // Buffer: the bytes of the disk's range covered (the rest of the range is zeros), 0 on failure
    // and for requests above 1 GiB. AStatus receives the runs that came back as zeros for want of
    // data (unreadable host bytes, grains that do not inflate, the part no file covers).
    int32_t ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                        TReadStatus* AStatus = nullptr);

    // ---- Services for the disk-format readers

    // The size in bytes of a virtual-disk file (a drive's size for a drive), -1 when unknown.
    int64_t FileSize(const TVMFileName& AFile);
    // Text of a host file (at most AMaxBytes from its start), for descriptors and machine files;
    // only regular files are read. Empty on failure.
    TBytes LoadHostFile(const std::string& APath, int64_t AMaxBytes);
    // Every file below AFolder (and its subfolders) whose extension, compared in lower case, is
    // one of AExtensions (lower case with the dot; empty: every file), sorted by path.
    static std::vector<std::string> ListFiles(const std::string& AFolder, const std::vector<std::string>& AExtensions);
    // The last-modification time of a file (links followed), local time; 0 when unknown.
    static TDateTime GetFileDate(const std::string& APath);
    // A host path named by disk data (an extent, a parent hint, a snapshot list entry), made safe:
    // "\" becomes "/"; a plain relative name is taken in AFolder; a rooted, Windows or escaping
    // name counts only when it resolves inside the folder the user listed, else its file-name part
    // is taken in AFolder. Empty when nothing is left (or AFolder is empty: a file on a drive).
    std::string ResolveDiskPath(const std::string& AName, const std::string& AFolder) const;
    // The compressed grains of a file, stored by the reader that built its map.
    void StoreCompressedIndex(const TVMFileName& AFileName, TVMCompression AMethod,
                              std::vector<TVMCompressedGrain> AGrains);
    // Pumps messages without holding the layer (a reader's loops call it).
    void Pump();

    void SetHostHooks(TVMHostHooks AHooks);
    // The folder of the last listing (canonical), empty before one.
    const std::string& MountRoot() const { return FMountRoot; }
    const TVMMountFiles& MountFiles() const { return FMountFiles; }

private:
    struct THostFile
    {
        std::string Path;
        int Descriptor = -1;
        int64_t Size = -1;
    };
    struct TCompressedIndex
    {
        TVMCompression Method = vcZlib;
        std::vector<TVMCompressedGrain> Grains;
    };
    // Serialises every call: the layer's caches are shared by all callers.
    class TGuard
    {
    public:
        explicit TGuard(TVM& AOwner);
        ~TGuard();
        TGuard(const TGuard&) = delete;
        TGuard& operator=(const TGuard&) = delete;

    private:
        TVM& FOwner;
    };

    struct TReadRequest;
    int64_t ReadSnapshotSectors(TReadRequest& ARequest, int64_t StartingSector, int64_t SectorCount, int32_t ASnapshot,
                                uint8_t* ABuffer, int32_t ADepth);
    int32_t FindGrain(PVMFile AFile, int64_t APosition);
    bool ReadCompressedGrain(TReadRequest& ARequest, PVMFile AFile, const TVMGrain& AGrain, int64_t AOffset,
                             int64_t ACount, uint8_t* ABuffer);
    // Bytes at AOffset of a file into ADest; the count read (0 on failure).
    int64_t ReadFileBytes(const TVMFileName& AFile, int64_t AOffset, int64_t ASize, uint8_t* ADest);
    // The own sectors of the drive that holds a virtual-disk file, never through this layer.
    int64_t ReadHeldBytes(PDriveInfo ADriveInfo, int64_t AOffset, int64_t ASize, uint8_t* ADest);
    int32_t ReadSnapshotLocked(const TVMFileName& AFileName, PDriveInfo ADriveInfo, int32_t ADepth);
    std::string IndexKey(const TVMFileName& AFileName) const;
    const TCompressedIndex* FindCompressedIndex(const std::string& AKey, const TVMFileName& AFileName,
                                                const TVMFile& AFile);
    int32_t FindMountFile(const std::string& APath) const;
    // The listing of a disk bundle's folder with AFirst first; empty when AFirst is not in it.
    TVMMountFiles ListBundle(const std::string& AFolder, const std::string& AFirst);
    void CheckChosenDrive(const std::string& APath, PDriveInfo ADriveInfo);

    // Host files (platform code).
    const THostFile* AcquireHost(const std::string& APath);
    int64_t ReadHost(const THostFile& AFile, int64_t AOffset, int64_t ASize, uint8_t* ADest);
    void CloseHosts();
    static std::string CanonicalPath(const std::string& APath);

    std::recursive_mutex FLock;
    int32_t FLockDepth = 0;
    TVMHostHooks FHostHooks;
    // The most recently used host files first; a failed open is kept (Descriptor -1) until another
    // path is read.
    std::list<THostFile> FHandles;
    std::string FLastFileName;
    PVMFile FLastVMFile = nullptr;
    int32_t FLastGrainNumber = -1;
    TVMMountFiles FMountFiles;
    TVMType FMountVM = vtVMware;
    std::string FMountRoot;
    std::map<std::string, TCompressedIndex> FCompressed;
    // The last inflated grain.
    std::string FInflatedKey;
    int64_t FInflatedSector = -1;
    TBytes FInflated;
    bool FInflatedGood = false;
};

extern TVM* VM;

// Connects the layer to the drive list: the enumeration's virtual-disk pass and the mount's check.
void RegisterVMLayer(TDrives& ADrives);
