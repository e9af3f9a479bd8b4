// The drive list: the records of every drive the program knows, adding and deleting them while
// every stored drive number stays valid, the queries about a drive, the per-drive index of found
// files, the drive RAM that serves the sectors cached while drives are detected, the device keys
// through which the sector read reaches disks, volumes and image files, and the engine's one
// reader-writer lock.
#pragma once

#include "e_uTypes.h"
#include "uPartitionsInfo.h"

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

class TFileCompaction;

// ---------------------------------------------------------------------------------------------
// The engine lock
// ---------------------------------------------------------------------------------------------

// The engine's one reader-writer lock keeps the changes of the drive list and of the found-file
// list apart from the reads of other threads (the preview worker reads file data while the main
// thread analyses, clears and deletes).
// - Every change of either list holds TEngineWriteLock for its whole length, so that a reader never
//   sees a half-done deletion or compaction. The events and hooks a change raises run under it.
// - A thread other than the engine's (the one that called CreateEngine, which makes every change)
//   holds TEngineReadLock around each request it serves: GetFileData, the queries it asks, and its
//   use of the records and file indexes it was given. The number forms of the drive queries and the
//   by-index questions of the found-file list take it themselves.
// - On the engine's thread TEngineReadLock takes nothing (no change can run beside it), and both
//   guards are re-entrant on their thread, so a handler that changes or asks again while a change
//   runs does not lock itself out.
// Rules that keep it free of deadlocks: while the write lock is held (in every event and hook a
// change raises) nothing pumps messages or waits for another thread; a thread that holds the read
// lock changes nothing and does not wait for the engine's thread.
std::shared_mutex& EngineLock();
// The engine's thread becomes the calling one (CreateEngine calls it).
void SetEngineThread();
bool IsEngineThread();
// True while this thread holds the write lock (inside a change, or an event or hook it raises):
// nothing may pump messages then.
bool IsEngineWriteLocked();
// Grows each time a change of the lists begins or ends (an outermost write lock is taken or
// released): an index of the drive list built when it had one value holds while it keeps it.
extern std::atomic<uint64_t> GEngineChanges;
inline uint64_t EngineChanges()
{
    return GEngineChanges.load(std::memory_order_relaxed);
}

class TEngineWriteLock
{
public:
    TEngineWriteLock();
    ~TEngineWriteLock();
    TEngineWriteLock(const TEngineWriteLock&) = delete;
    TEngineWriteLock& operator=(const TEngineWriteLock&) = delete;

private:
    bool FOwns = false;
};

class TEngineReadLock
{
public:
    TEngineReadLock();
    ~TEngineReadLock();
    TEngineReadLock(const TEngineReadLock&) = delete;
    TEngineReadLock& operator=(const TEngineReadLock&) = delete;

private:
    bool FOwns = false;
};

// ---------------------------------------------------------------------------------------------
// Records of the drive list
// ---------------------------------------------------------------------------------------------

// One cached sector range of a device key.
struct TDriveRAM
{
    std::string Drive;
    int64_t StartingSector = 0;
    int64_t SectorCount = 0;
    TBytes Data;
};

// One renumbering pair (drives of a temporary list moved into the main list).
struct TNumber
{
    int32_t OldNumber = 0;
    int32_t NewNumber = 0;
};
using TNumbers = std::vector<TNumber>;

// The state of a running partition search.
struct TPartRecInfo
{
    int32_t MainDrive = 0;
    std::vector<int32_t> Volumes;
    TDrivesInfo FoundDrives;
    TFileSystem DefaultFATSystem = fsUnknown;
    bool LastNTFSFileIsSystem = false;
};

using PDrivesInfo = std::vector<PDriveInfo>;

// ---------------------------------------------------------------------------------------------
// Hooks of the layers that the drive list calls
// ---------------------------------------------------------------------------------------------

// The layers that keep drive numbers of other drives, in the order in which a deletion tells them.
enum TDriveLayer : uint8_t
{
    dlWSS,
    dlLVM,
    dlRaid,
    dlNTFS,
    dlZFS
};
constexpr size_t cDriveLayerCount = size_t(dlZFS) + 1;

// What a layer does when a drive goes. DriveDeleted renumbers the layer's references for the
// removal of ADriveNumber (still in the list): a reference to it becomes -1 and the drive that held
// it is appended to AUpdatedNumbers, once, under the number it will have after the removal; a
// reference above it decreases by one. CanDriveBeDeleted: the container drive has no member left.
// The layer fills its entry when the engine starts; an empty entry does nothing and keeps drives.
struct TDriveLayerHooks
{
    std::function<void(int32_t ADriveNumber, std::vector<int32_t>& AUpdatedNumbers)> DriveDeleted;
    std::function<bool(int32_t ADriveNumber)> CanDriveBeDeleted;
};

// The rule of DriveDeleted for one stored drive number: True when it named the deleted drive
// (it becomes -1), and a number above it goes one down.
inline bool RenumberDriveReference(int32_t& AReference, int32_t ADeletedNumber)
{
    if (AReference == ADeletedNumber) {
        AReference = -1;
        return true;
    }
    if (AReference > ADeletedNumber)
        --AReference;
    return false;
}

// Reports the drive AHolder (numbered as before the removal of ADeletedNumber) as one that lost
// a member: appended under its number after the removal, unless it is there already.
void AddUpdatedNumber(std::vector<int32_t>& AUpdatedNumbers, int32_t AHolder, int32_t ADeletedNumber);

constexpr size_t cFileSystemCount = size_t(fsHikvisionFS) + 1;

// The structure map a reader draws for the hex viewer: empty (std::monostate) for a file system
// without one, else the record of its file system.
using TFileSystemStructure = std::variant<std::monostate, TReFSStructure, TAPFSStructure, THFSStructure,
                                          TBtrfsStructure, TZFSStructure, TUFSStructure, TVMFSStructure>;

// What the engine asks of a file-system reader. The reader fills the entry of its file system
// when the engine starts; an empty entry gives the neutral answer.
struct TReaderHooks
{
    // ---- Recognition: what the drive list asks to tell which file system a drive holds and to
    // read its information. A family's reader (FAT, Ext) may fill any of its members' entries;
    // the first member's entry that has a test is used for the family.

    // True when the bytes of ABuffer from AStart hold the file system's boot sector, volume header
    // or superblock (for Ext, AStart points at the superblock itself; UFS1 and UFS2 have a test of
    // their own each). A test reads through the bounded reads: a short buffer fails it.
    std::function<bool(const TBytes& ABuffer, int64_t AStart)> IsPartition;
    // The family member of the boot sector or superblock at AStart (fsFAT12/16/32, fsExt2/3/4).
    std::function<TFileSystem(const TBytes& ABuffer, int64_t AStart)> GetFileSystem;
    // The reader's own look at a drive, for the file systems that keep copies far from the start
    // (Btrfs, ZFS); ACheckMain False looks only at the copies.
    std::function<bool(PDriveInfo ADriveInfo, bool ACheckMain)> IsPartitionOnDrive;
    // Fills the drive's information record of the file system (and SectorsCount when it is not
    // known yet); True when recognised. AFillTable asks the FAT and Ext readers to read their
    // allocation tables too; the others ignore it (NTFS reads its free size, not for a sub-drive).
    std::function<bool(PDriveInfo ADriveInfo, bool AFillTable)> GetDriveInfo;
    // The caption of a drive holding the file system, where the reader makes its own (APFS).
    std::function<std::string(PDriveInfo ADriveInfo)> GetCaption;

    // ---- The reader operation set, called through the dispatchers of TGeneral

    // Walks the drive and adds every file and folder it finds to the found-file list: progress 0
    // and Analysed aiPartial at the start; after each unit of work a progress fraction, the pump
    // (not forced) and a test of ContinueAnalyse; Analysed aiFull and progress 1 only when the walk
    // was not stopped.
    std::function<void(int32_t ADriveNumber)> AnalyseSystem;
    // Lists the drive's files (only the root folder's entries with ARootDirOnly) into AResult,
    // built as for TFiles::Add, without touching the found-file list; each batch goes to
    // OnFilesGotten, and a True CanBreak ends the listing.
    std::function<void(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly,
                       const TOnFilesGotten& OnFilesGotten)>
        GetFiles;
    // Appends to AResult (given empty) at most ASize bytes of the file's data from byte AStart, in
    // file order; unreadable parts as zeros or a shorter result. ADSNumber -1 is the main data,
    // 0 or more a stream as FillADS lists them (NTFS and ReFS; the dispatcher passes -1 to the
    // others). IncDataSector is added to every data sector read (the dispatcher passes 0, the
    // RAID layout search its own shift). ADriveInfo need not be the drive the file names.
    std::function<void(PDriveInfo ADriveInfo, TBytes& AResult, TFile& AFile, int64_t AStart, int64_t ASize,
                       int32_t ADSNumber, int32_t IncDataSector)>
        GetFileData;
    // The runs of sectors the file (or stream ADSNumber; NTFS only) occupies, in file order;
    // AResident True when the data lies inside its record (NTFS).
    std::function<void(TFile& AFile, TFileFragments& AResult, bool& AResident, int32_t ADSNumber)> GetFileFragments;
    // The hex viewer's structure map of the drive (ReFS, APFS, HFS+, Btrfs, ZFS, UFS, VMFS).
    std::function<void(PDriveInfo ADriveInfo, TFileSystemStructure& AResult)> FillStructure;
    // The file's streams in stream order (NTFS, ReFS): the index of an entry is its ADSNumber.
    std::function<void(const TFile& AFile, TADSDynArray& AResult)> FillADS;
    // Works out the candidate first clusters of a deleted FAT32 file into FirstClusters (once per
    // file) and makes the first of them its FirstCluster.
    std::function<void(TFileInfo& AFileInfo)> ChangeFileFirstCluster;

    // ---- Questions of the drive list and the found-file list

    // The bytes the file occupies on the drive (whole clusters or blocks).
    std::function<int64_t(const TFile& AFile)> GetSizeOnDisk;
    // The name of a lost folder whose identifier is AFolderNumber (ZFS, VMFS).
    std::function<std::string(PDriveInfo ADriveInfo, int64_t AFolderNumber, bool AIsFolder)> GetLostAndFoundName;
    // The datastore path of a VMFS datastore folder.
    std::function<std::string(const TFile& AFile)> GetDatastoreUUID;
    // A VMFS UUID as text ("/vmfs/..." for a volume).
    std::function<std::string(const TUUID& AUUID, bool AForVolume)> UUIDToString;
    // Builds the drive's RaidInfo from its chunks; True when they describe a RAID layout (Btrfs).
    std::function<bool(PDriveInfo ADriveInfo)> HasRaidInfo;
    // Drops the reader's cached structures; called after each recovered file (NTFS).
    std::function<void()> ClearMemory;
};

// What the partition search asks of the reader of one searchable family (one entry per
// TPartRecAnalyseType). Sector numbers: AnalyseSectors gets the absolute number of the block's
// first sector; AnalyseForNewDrive the sector relative to the inner drive's FirstSector;
// AnalyseSector the sector relative to the open sub-drive's FirstSector. An empty entry does
// nothing (and recognises no candidate).
struct TPartRecHooks
{
    // Clears the reader's scan state before the first block.
    std::function<void()> DoBeforeAnalyse;
    // One block of 256 sectors (zeros past the end of a short last block).
    std::function<void(const TBytes& buf, int32_t ADriveNumber, int64_t ASectorNumber)> AnalyseSectors;
    // Every sector, after the drive list's tests: takes a candidate of its file system from
    // PartRecInfo.FoundDrives and makes it a sub-drive.
    std::function<void(const TBytes& buf, int64_t AStart, int32_t ADriveNumber, int64_t ASectorNumber)>
        AnalyseForNewDrive;
    // Every sector, for each open sub-drive of the family (FAT, exFAT, NTFS). CanCheckNewDrive:
    // only the first open NTFS sub-drive may start a new NTFS volume from the sector.
    std::function<void(const TBytes& buf, int64_t AStart, int32_t ADriveNumber, int64_t ASectorNumber,
                       bool& CanCheckNewDrive)>
        AnalyseSector;
    // A sub-drive was pointed at a volume whose boot sector the scan met: read and walk it.
    std::function<void(int32_t ADriveNumber)> DriveAdded;
    // The scan passed the end of an open sub-drive of the family (ext, UFS).
    std::function<void(int32_t ADriveNumber)> DriveAnalysed;
    // End of the search on the scanned drive (also after a stop).
    std::function<void(int32_t ADriveNumber)> DoAfterAnalyse;
    // The new-partition test of a file system whose start the reader must work out: ACandidate
    // (set up by the drive list, FirstSector the sector of the structure) is filled from the
    // structure at AStart of buf; its FirstSector moved to the volume's start and SectorsCount
    // set. ACopy: the structure is a backup copy. False when the structure is not usable.
    std::function<bool(TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart, bool AddSuperblockOffset,
                       bool& ACopy)>
        ReadCandidate;
    // True when the newly found volume ADrive2 is the already found ADrive1.
    std::function<bool(const TDriveInfo* ADrive1, const TDriveInfo* ADrive2)> IsSameDrives;
    // The first bytes of the sectors that AnalyseForNewDrive and AnalyseSector look into further
    // (a directory's first entry): the search calls them for no other sector. All by default.
    std::bitset<256> NewDriveFirstBytes = std::bitset<256>().set();
    std::bitset<256> SectorFirstBytes = std::bitset<256>().set();
    // AnalyseForNewDrive looks only into the search's found drives of the family (it is not given
    // the sector), so it does nothing while there are none.
    bool NewDriveFromFoundOnly = false;
    // Where bytes do not suffice: whether an open sub-drive of the family takes the sector
    // ASectorNumber (relative to its FirstSector) whose first byte is AFirstByte (a FAT folder's
    // first sector). Empty: every sector SectorFirstBytes lets through.
    bool (*MayTakeSector)(const TDriveInfo& ASubDrive, uint8_t AFirstByte, int64_t ASectorNumber) = nullptr;
    // The search's first look at a sector for a volume start of the family: byte StartOffset of
    // the sector (taken modulo the sector size with StartOffsetInSector, for a superblock that the
    // search meets in its own sector) is one of StartBytes, and MayStart, when set, agrees.
    // Families with the same test are looked at once. StartOffset -1: the family has no such test,
    // and every sector goes to its full test.
    int64_t StartOffset = -1;
    bool StartOffsetInSector = false;
    std::bitset<256> StartBytes;
    bool (*MayStart)(const TBytes& buf, int64_t AStart, int64_t ABytesPerSector) = nullptr;
};
constexpr size_t cPartRecTypeCount = size_t(atDeep) + 1;

// The search type whose reader owns a file system (atDeep for none).
TPartRecAnalyseType TypeOfFileSystem(TFileSystem AFileSystem);

// The open sub-drives of a searched drive (CanBeAnalysed, in the order of its SubDrives), looked
// up for every sector of the partition search.
struct TPartRecOpenSubDrives
{
    int32_t Drive = -1;
    uint64_t Changes = UINT64_MAX;
    size_t SubDriveCount = 0;
    std::vector<int32_t> Open;
    // The smallest FirstSector + SectorsCount among them: no sub-drive ends before it.
    int64_t FirstEnd = INT64_MAX;
    // Bit 0: a FAT one is open, bit 1: an exFAT one, bit 2: an NTFS one.
    uint32_t OpenKinds = 0;
};

// The file systems whose starts TDrives::MayStartVolume knows; with any other chosen, every sector
// goes through the full test.
constexpr TFileSystems cPartRecPreFilteredSystems = {fsFAT12, fsFAT16, fsFAT32, fsExFAT,
                                                     fsNTFS,  fsExt2,  fsExt3,  fsExt4};

// The layers that tell whether drives carry the metadata of a container, in the order in which
// a mount of several files asks them.
enum TServiceInfoLayer : uint8_t
{
    slWSS,
    slLVM,
    slZFS,
    slRaidAutodetect
};
constexpr size_t cServiceInfoLayerCount = size_t(slRaidAutodetect) + 1;

// What mounting asks of the layers that come later; each fills its entry when the engine starts,
// and an empty entry answers neutrally.
struct TMountHooks
{
    // The virtual-disk layer: a file that the mount dialog registered as a virtual disk gets its
    // snapshot chain in VMInfo, dtVM and the sector count of the chosen snapshot; any other file
    // is left as it is.
    std::function<void(const std::string& AFileName, PDriveInfo ADriveInfo)> CheckVMDrive;
    // The virtual-disk layer: True for a folder that holds one virtual disk (a Parallels bundle),
    // which mounts like a disk file.
    std::function<bool(const std::string& AFolder)> IsDiskBundle;
    // True when any of the drives carries Storage Spaces metadata, an LVM2 label, a ZFS vdev label
    // or RAID metadata, respectively.
    std::array<std::function<bool(const std::vector<int32_t>& ADriveNumbers)>, cServiceInfoLayerCount>
        DisksHaveServiceInfo;
};

class TDrives;

// The container passes of the enumeration, in the order in which it runs them: NAS X-RAID,
// Storage Spaces, ZFS pools, RAID metadata, LVM, virtual-machine disks. Each is given the list
// being filled (the main list, or the temporary list of a device arrival) and CanAddToTreeView,
// and adds the drives it finds to that list; an empty entry adds nothing. Their layers fill
// them when the engine starts.
enum TContainerPass : uint8_t
{
    cpXRaid,
    cpWSS,
    cpZFS,
    cpRaidAutodetect,
    cpLVM,
    cpVM
};
constexpr size_t cContainerPassCount = size_t(cpVM) + 1;
using TContainerPassHook = std::function<void(TDrives& ADrives, bool CanAddToTreeView)>;

// What the enumeration asks of the RAID metadata detection besides its pass.
struct TRaidAutodetectHooks
{
    // Empties what the detector found; run before every enumeration.
    std::function<void()> Clear;
    // The display name of a vendor; empty for rmUnknown.
    std::function<std::string(TRaidManufacturer AManufacturer)> GetName;
};

// A piece of storage as the system knows it, whatever path names it: a block device by its
// number, or a file by its file system's device and its inode.
struct TStorageIdentity
{
    bool IsDevice = false;
    uint64_t Device = 0;
    uint64_t Inode = 0;
    bool operator==(const TStorageIdentity&) const = default;
    auto operator<=>(const TStorageIdentity&) const = default;
};

// Whether a folder that files are to be written into shares storage with the drives they come from.
enum TTargetOverlap : uint8_t
{
    toApart,
    toShared,
    // The check could not tell (the folder or the system's tables could not be read).
    toUnknown
};

// Where the platform layer reads the machine's disks and volumes; tests point them at a tree of
// their own.
struct TSystemPaths
{
    std::string SysRoot = "/sys";
    std::string DevRoot = "/dev";
    std::string MountInfo = "/proc/self/mountinfo";
    std::string UdevData = "/run/udev/data";
};

// ---------------------------------------------------------------------------------------------
// The drive list
// ---------------------------------------------------------------------------------------------

class TDrives
{
public:
    TDrives();
    TDrives(const TDrives&) = delete;
    TDrives& operator=(const TDrives&) = delete;

    // The disks the enumeration found, and the disk extents of the system volumes.
    TPhysicalDrives FPhysicalDrives;
    TPhysicalDrivesByVolume FAllPhysicalDrivesByVolume;
    // Running numbers of the captions.
    int32_t UnallocatedCount = 0;
    int32_t VirtualPartitionsCount = 0;
    int32_t PhysicalRaidsCount = 0;
    int32_t PhysicalJbodsCount = 0;
    int32_t FNextLocalNumber = 0;
    int32_t FNextRemovableNumber = 0;
    int32_t FNextSystemNumber = 0;
    // The drives; index = drive number.
    TDrivesInfo List;
    // The drive whose contents the main window shows (-1 for none).
    int32_t Current = -1;
    bool CanSearch = false;
    int32_t FoundCount = 0;
    TPartRecInfo PartRecInfo;
    // True while CloseDisks deletes several drives.
    bool IsUpdating = false;

    TDriveEvent OnAdded;
    TDriveEvent OnBeforeDeleted;
    TDriveEvent OnDeleted;
    TDriveEvent OnFound;
    TDriveEvent OnShowMounted;
    TDriveEvent OnChangedToPhysical;
    std::function<void(double APosition)> OnFindProgressChanged;
    std::function<void(int32_t ADriveNumber, const std::string& ANewName)> OnCaptionChanged;

    // The layers and readers the list calls (see the records above).
    std::array<TDriveLayerHooks, cDriveLayerCount> LayerHooks;
    std::array<TReaderHooks, cFileSystemCount> ReaderHooks;
    // The partition-search side of the readers, by TPartRecAnalyseType.
    std::array<TPartRecHooks, cPartRecTypeCount> PartRecHooks;
    // What the signature search answers for the files it found.
    TReaderHooks SignatureSearchHooks;
    TMountHooks MountHooks;
    // Reads the file-system information of a drive whose size is not known yet (the recognition of
    // its file system); empty until the recognition is installed. GetSize calls it on the engine's
    // thread under the write lock, since it changes the record: it must not pump messages.
    std::function<void(PDriveInfo ADriveInfo)> GetInfoHook;
    // The container passes of the enumeration and the RAID detector's other services. A temporary
    // list runs those of the global list.
    std::array<TContainerPassHook, cContainerPassCount> ContainerPasses;
    TRaidAutodetectHooks RaidAutodetectHooks;
    // Where the machine's disks and volumes are read from (the global list's are used).
    TSystemPaths SystemPaths;

    // ---- The list

    int32_t Count() const { return static_cast<int32_t>(List.size()); }
    bool IsWrongNumber(int32_t ADriveNumber) const
    {
        return ADriveNumber < 0 || static_cast<size_t>(ADriveNumber) >= List.size();
    }

    // Appends a copy of the record (every array its own); the new number, -1 when it cannot be
    // appended. Pumps once, then raises OnAdded when CanAddToTreeView.
    int32_t Add(TDriveInfo& ADrive, bool CanAddToTreeView);
    // A sub-drive of a drive (a partition found inside it), raising OnAdded; -1 for a wrong number.
    int32_t AddSubdrive(int32_t ADriveNumber, int32_t ADriveIcon);
    // Gives every array in the record storage of its own (records are values: nothing to do).
    void AllocateMemory(PDriveInfo ADriveInfo);
    void ClearInfo(TDriveInfo& aDrive);
    // Dest := Source in the layout it was created with: file system, position, sector size and
    // cluster size from the defaults, not analysed, without found-file index and sub-drives.
    void CopyInfo(const TDriveInfo& Source, TDriveInfo& Dest);
    // Dest's file-system information records := Source's.
    void CopySystemsInfo(const TDriveInfo& Source, TDriveInfo& Dest);
    void SetDefaultInfo(TDriveInfo& ADrive);
    void ResetDefaultInfo(TDriveInfo& ADrive);

    // Deletes drives with everything that depends on them: the volumes of a physical drive, its
    // sub-drives that have none of their own, and the containers left without a member. Every
    // stored drive number is renumbered in the same step (records, found files, layers).
    void Delete(int32_t Number);
    void Delete(const std::vector<int32_t>& Numbers);
    // Deletes the sub-drives of a drive that have no sub-drives of their own.
    void DeleteSubdrives(int32_t ADriveNumber);
    // Asks, then closes the drives: mounted disks leave the disk list too.
    void CloseDisks(const std::vector<int32_t>& DriveNumbers);
    // Empties the list; no event.
    void Clear();
    // True when two records denote the same drive.
    bool Same(const TDriveInfo* ADrive1, const TDriveInfo* ADrive2) const;

    // ---- The drive RAM

    // Copies SectorCount sectors into Buffer when one entry of the same key holds the whole range,
    // else leaves Buffer alone and answers False.
    bool GetDriveRAM(const std::string& Drive, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                     uint32_t BytesPerSector) const;
    // True when an entry of the key holds any of the range.
    bool DriveRAMOverlaps(const std::string& Drive, int64_t StartingSector, int64_t SectorCount) const;
    // Reads a range through the device read into a new entry unless an entry of that key already
    // holds its first sector.
    bool AddDriveRAM(const std::string& Drive, int64_t StartingSector, int64_t SectorCount, uint32_t BytesPerSector);
    // Caches the first 16 and the last 256 sectors of every disk, partition and drive of AList
    // (this list in the first form); the copies are held by this list.
    void PreloadDriveRAMs();
    void PreloadDriveRAMs(const TDrives& AList);
    void ClearDriveRAMs();

    void RemovePhysicalDrive(const TDriveInfo* ADriveInfo);
    // Replaces each of the drive's Volumes by the new number of its first pair, if any.
    void RemapVolumes(int32_t ADriveNumber, const TNumbers& ANumbers);

    // ---- Device keys

    // The enumeration names each physical disk by a number and each volume by a short text of its
    // own, each standing for a device node; an image file becomes readable once the user mounted
    // it or a checked analysis-state file named it. A key of four or more characters is a path, a
    // shorter decimal one a disk number, any other short one a volume.
    void SetPhysicalDriveNode(int32_t ANumber, const std::string& ANode);
    void SetVolumeNode(const std::string& ALetter, const std::string& ANode);
    // True when the path exists as a regular file or a block device; only then is it registered.
    bool RegisterImagePath(const std::string& APath);
    void ClearDeviceKeys();
    // The node a disk number or volume key names, empty when there is none.
    std::string GetPhysicalDriveNode(int32_t ANumber) const;
    std::string GetVolumeNode(const std::string& ALetter) const;
    // True for a registered image path and for the node of an enumerated disk or volume.
    bool IsReadablePath(const std::string& APath) const;

    // ---- Kinds of a drive (the number forms answer False for a wrong number)

    bool IsPhysical(int32_t ADriveNumber) const;
    bool IsPhysical(const TDriveInfo* ADriveInfo) const;
    bool IsVolume(int32_t ADriveNumber) const;
    bool IsRemovable(int32_t ADriveNumber) const;
    bool IsRemovable(const TDriveInfo* ADriveInfo) const;
    bool IsWSS(int32_t ADriveNumber) const;
    bool IsWSS(const TDriveInfo* ADriveInfo) const;
    bool IsLVM(int32_t ADriveNumber) const;
    bool IsLVM(const TDriveInfo* ADriveInfo) const;
    bool IsRaid(int32_t ADriveNumber) const;
    bool IsRaid(const TDriveInfo* ADriveInfo) const;
    bool IsXRaid(int32_t ADriveNumber) const;
    bool IsXRaid(const TDriveInfo* ADriveInfo) const;
    bool IsRaidZ(int32_t ADriveNumber) const;
    bool IsRaidZ(const TDriveInfo* ADriveInfo) const;
    bool IsFound(int32_t ADriveNumber) const;
    bool IsMounted(int32_t ADriveNumber) const;
    bool IsMounted(const TDriveInfo* ADriveInfo) const;
    bool IsVirtual(int32_t ADriveNumber) const;
    bool IsVM(int32_t ADriveNumber) const;
    bool IsVM(const TDriveInfo* ADriveInfo) const;
    bool IsHidden(int32_t ADriveNumber) const;
    bool IsHidden(const TDriveInfo* ADriveInfo) const;
    bool IsRaidPhysical(int32_t ADriveNumber) const;
    bool IsRaidVolume(int32_t ADriveNumber) const;
    bool IsSubDrive(int32_t ADriveNumber) const;
    bool IsSubDrive(const TDriveInfo* ADriveInfo) const;
    // A drive that exists as such in the system: not a sub-drive, not an array, found partition,
    // mounted image or virtual partition.
    bool IsReally(int32_t ADriveNumber) const;
    bool IsReally(const TDriveInfo* ADriveInfo) const;
    // A drive the program may not read until it runs with the rights to read disks.
    bool NeedsFullDiskAccess(int32_t ADriveNumber) const;

    // ---- Links between drives

    bool HasSubDrives(int32_t ADriveNumber) const;
    bool IsParentDriveForSubDrive(int32_t ParentDrive, int32_t SubDrive) const;
    // The lowest drive whose SubDrives holds SubDrive, -1 for none.
    int32_t GetParentDriveForSubDrive(int32_t SubDrive) const;
    // The physical drives whose Volumes hold the drive, ascending and without repeats.
    std::vector<int32_t> GetParentPhysicalDrives(int32_t ADriveNumber) const;
    // The same for a record of the list, as pointers to the physical drives' records.
    PDrivesInfo GetParentPhysicalDrives(const TDriveInfo* VolumeInfo);
    // A physical drive's Volumes, then its SubDrives when CanGetSubDrives; empty for other drives.
    std::vector<int32_t> GetPhysicalDriveVolumes(int32_t PhysicalDriveNumber, bool CanGetSubDrives) const;
    std::vector<int32_t> GetPhysicalDriveVolumes(const TDriveInfo* PhysicalDrive, bool CanGetSubDrives) const;
    // Nothing has been found on the drive yet (True for a wrong number).
    bool IsEmpty(int32_t ADriveNumber) const;
    // The number of partitions found on the drive, at least 1.
    int32_t GetFoundSubDrivesCount(int32_t ADriveNumber) const;
    int32_t CountRealDrives() const;

    // ---- What may be done with a drive

    bool CanBeAnalysed(int32_t ADriveNumber) const;
    bool CanBeSaved(int32_t ADriveNumber) const;
    bool CanCloseDisk(int32_t ADriveNumber) const;
    bool CanFindPartitions(int32_t ADriveNumber) const;
    bool HasRaidInfo(PDriveInfo ADriveInfo, bool& ACanEdit);

    // ---- Classes of file systems

    static bool HaveClusters(TFileSystem AFileSystem);
    static bool HaveBlocks(TFileSystem AFileSystem);
    static bool HaveClustersOrBlocks(TFileSystem AFileSystem);
    static bool FilesHaveAttributes(TFileSystem AFileSystem);

    // ---- Sizes and sectors

    // The drive's sector size: its own, else its RAID's (512 when none), 512 for a physical
    // drive, else that of the first physical drive listing it among its volumes (512 when none).
    int32_t GetBytesPerSector(const TDriveInfo* ADriveInfo) const;
    int32_t GetBytesPerSector(int32_t ADriveNumber) const;
    // Sector size times sector count; a drive of unknown size is read once for its geometry.
    int64_t GetSize(PDriveInfo ADriveInfo);
    int64_t GetSize(int32_t ADriveNumber);
    // The sectors per cluster or block of the drive's file system; False for one without.
    bool GetSectorsPerCluster(const TDriveInfo* ADriveInfo, int64_t& AResult) const;
    // The sectors that cover ABytesCount bytes from AStartingByte, and the offset in the first.
    static void GetSectorsToRead(int64_t AStartingByte, int64_t ABytesCount, uint32_t ABytesPerSector,
                                 int64_t& AFirstSector, int64_t& ASectorsCount, uint32_t& AOffset);

    // ---- Paths and the platform

    // The drive whose letter the path begins with ("e:\dir" or "\\server\share"), -1 for none.
    int32_t GetNumberByPath(const std::string& APath) const;
    // Where the volume was last mounted, or its identifying path; empty when it has none.
    std::string GetMountPath(const TDriveInfo* ADriveInfo) const;
    static std::string GetDriveLetter(const std::string& ADrive);
    // The file system, and the free bytes, of the mounted volume that holds a path.
    TFileSystem GetDiskFileSystem(const std::string& AFullPath) const;
    bool GetDiskFreeSpace(const std::string& AFullPath, int64_t& ASize) const;
    bool IsDiskFAT(const std::string& AFullPath) const;
    // The drive that holds the running system.
    bool GetSystemDrive(int32_t& AResult) const;
    // The drive of the list that holds a file or folder of this machine (the nearest existing
    // folder of the path): see GetDriveOfFolder; -1 when no listed drive holds it.
    int32_t GetDriveOfPath(const std::string& APath) const;
    // Where a file or folder of this machine lies in the drive list: the mount table names the
    // file system it is on (by the device number of the path) and the device it was mounted
    // from; the drive is the first of the list whose device is that one (a disk or volume node,
    // or the file or device a mounted drive reads), and AInnerPath the path inside that file
    // system, from its root ("/" for the root itself). False when no listed drive holds it.
    bool GetDriveOfFolder(const std::string& APath, int32_t& ADriveNumber, std::string& AInnerPath) const;
    // The same with the text of the mount table given (in the form of /proc/self/mountinfo).
    bool GetDriveOfFolder(const std::string& APath, const std::string& AMountTable, int32_t& ADriveNumber,
                          std::string& AInnerPath) const;
    // The device or file the drive reads: the node of its volume key or disk number, else the path
    // it names; empty when it has none.
    std::string GetDevicePath(const TDriveInfo& ADriveInfo) const;
    // The storage a block device is made of, the device first: the disk of a partition, the
    // members of a device-mapper or md device and the file behind a loop device, each followed
    // down again (from the SystemPaths' sysfs).
    void GetDeviceStorage(uint64_t ADevice, std::vector<TStorageIdentity>& AResult) const;
    // The storage a drive reads: its own device or file with what lies below it, and that of its
    // physical disks, the drive that lists it as a sub-drive, its RAID and volume-manager members
    // and its virtual-disk files.
    void GetDriveStorage(int32_t ADriveNumber, std::vector<TStorageIdentity>& AResult) const;
    // Whether writing into the folder APath (its nearest existing folder) can touch what the
    // drives read: the storage of its file system (its device, the source the mount table names
    // and the listed drive that holds it) against that of the drives.
    TTargetOverlap GetTargetOverlap(const std::string& APath, const std::vector<int32_t>& ADriveNumbers) const;

    // ---- Helpers of the enumeration

    static TFileSystem GetFileSystemByPartitionType(uint8_t APartitionType);
    // The ranges of a disk's sectors that no drive of the list and no system volume covers.
    TPhysicalDrivesByVolume GetUncoveredRanges(const TPhysicalDrive& ADrive, int32_t AIndex) const;

    // ---- The partition search's bookkeeping (the driver is TGeneral::PartRecAnalyseSystem)

    // A cheap look at a sector before the full test of a volume start: a boot sector (jump byte
    // and 55 AA) or an ext superblock's magic. No other sector starts a FAT, exFAT, NTFS or ext
    // volume.
    static bool MayStartVolume(const TBytes& buf, int64_t AStart, int64_t ABytesPerSector)
    {
        const int64_t Length = static_cast<int64_t>(buf.size());
        if (AStart < 0 || AStart >= Length || ABytesPerSector <= 0)
            return false;
        const uint8_t* Sector = buf.data() + AStart;
        const int64_t Left = Length - AStart;
        if (Left >= 512 && Sector[510] == 0x55 && Sector[511] == 0xAA && (Sector[0] == 0xEB || Sector[0] == 0xE9))
            return true;
        // The ext superblock lies 1,024 bytes into its volume; its magic 56 bytes into it.
        const int64_t Magic = 1024 % ABytesPerSector + 56;
        return Magic + 1 < Left && Sector[Magic] == 0x53 && Sector[Magic + 1] == 0xEF;
    }
    // The open sub-drives of ADriveNumber, built again only when the drive list changed or the
    // drive gained sub-drives since the last call (valid until the next call).
    const TPartRecOpenSubDrives& PartRecOpenSubDrives(int32_t ADriveNumber)
    {
        const TPartRecOpenSubDrives& Index = FPartRecOpen;
        if (Index.Drive == ADriveNumber && Index.Changes == EngineChanges() && !IsWrongNumber(ADriveNumber) &&
            Index.SubDriveCount == List[static_cast<size_t>(ADriveNumber)].SubDrives.size())
            return Index;
        return PartRecBuildOpenSubDrives(ADriveNumber);
    }
    const TPartRecOpenSubDrives& PartRecBuildOpenSubDrives(int32_t ADriveNumber);
    void PartRecForgetOpenSubDrives() { FPartRecOpen.Drive = -1; }
    // How many candidates of the readers of AType PartRecInfo.FoundDrives holds, counted again only
    // when the list or the drive list changed (a reader asks it for every sector).
    int32_t PartRecFoundCount(TPartRecAnalyseType AType);

    // ADriveNumber becomes the searched drive; the candidates are emptied.
    void PartRecClearInfo(int32_t aDriveNumber);
    // Opens the empty FAT, exFAT and NTFS sub-drives, runs the chosen readers' first hook and
    // answers the file systems the new-partition test recognises.
    void PartRecDoBeforeAnalyse(int32_t ADriveNumber, TFileSystems& AFileSystems);
    // A new sub-drive of AParentDrive for AFileSystem, open and empty; -1 on failure.
    int32_t PartRecAddSubdrive(int32_t AParentDrive, TFileSystem AFileSystem);
    // Candidate AFoundDriveNumber of PartRecInfo.FoundDrives goes onto drive ADriveNumber, which is
    // opened; the candidate leaves the list.
    void PartRecApplyFoundDriveInfoToDrive(int32_t ADriveNumber, int32_t AFoundDriveNumber);
    // The sector tests of the scan: ADriveNumber the inner drive, ASectorNumber relative to its
    // FirstSector, the sector at byte AStart of buf.
    void PartRecCheckForExistPartition(int32_t ADriveNumber, int64_t ASectorNumber, const TBytes& buf, int64_t AStart);
    void PartRecCheckForNewPartition(int32_t ADriveNumber, int64_t ASectorNumber, const TBytes& buf, int64_t AStart,
                                     const TFileSystems& AFileSystems);
    // Closes the open sub-drives the scan has passed (SectorNumber relative to the main drive's
    // FirstSector) and keeps one open empty FAT, exFAT and NTFS sub-drive.
    void PartRecCheckSubDrivesForEnd(int64_t SectorNumber, bool DeleteNTFSTruncated);
    // The readers' last hooks, empty sub-drives removed, a sub-drive that is the drive itself
    // merged into it, the found-file list's closing pass for the others.
    void PartRecDoAfterAnalyse(int32_t ADriveNumber);

    // ---- The lost-partition search of a sector range

    // Looks for partitions whose boot sector or superblock lies in sectors AFirstSector to
    // AFirstSector + ASectorsCount - 1 of the drive: each new one is added as a found volume, each
    // find (new or known) reported through OnFound, progress through OnFindProgressChanged.
    // ASystems empty: every file system.
    void Find(int32_t ADriveNumber, int64_t AFirstSector, int64_t ASectorsCount, const TFileSystems& ASystems);

    // ---- File-system recognition

    // Which file system's boot sector or superblock the buffer holds at AStart (see the unit):
    // True and AFileSystem when one test of the fixed order succeeds; AFileSystems empty means
    // all. AddSuperblockOffset: AStart is the start of the drive and each file system's
    // superblock offset is added; otherwise AStart is the sector that holds the structure.
    bool IsPartition(const TBytes& buf, int64_t AStart, int32_t BytesPerSector, TFileSystem& AFileSystem,
                     bool AddSuperblockOffset, TFileSystems AFileSystems) const;
    // Probes the drive (its start, the backup locations, remembered superblock sectors) and lets
    // the recognised reader fill the drive's information; True when it was read or, with
    // CanGetIfAnalyzed False and a known sector size, already known.
    bool GetInfo(PDriveInfo ADriveInfo, bool CanGetIfAnalyzed, bool CanFillClustersUsage);
    // True when the drive is to be treated as a whole disk: a plausible partition table, or no
    // file system recognised.
    bool CheckIsPhysical(PDriveInfo ADriveInfo);
    // iSize bytes of the drive from byte iStart; zeros past the end and where a read failed.
    TBytes GetDriveData(PDriveInfo ADriveInfo, int64_t iStart, int64_t iSize);
    TBytes GetDriveData(int32_t ADriveNumber, int64_t iStart, int64_t iSize);

    // ---- Captions

    std::string GetDriveTypeCaption(const TDriveInfo* ADriveInfo) const;
    std::string GetDriveTypeCaption(int32_t ADriveNumber) const;
    std::string GetPartitionTypeCaption(int32_t ADriveNumber) const;
    static std::string GetSystemNameBySystem(TFileSystem AFileSystem, bool CanGetUnknown);
    std::string GetSystemNameBySystem(const TDriveInfo* ADriveInfo, bool CanGetUnknown) const;
    std::string GetSystemNameBySystem(int32_t ADriveNumber, bool CanGetUnknown) const;
    // "MBR", "GPT", "APM" or "RAW" of a disk; the RAID level of a RAID drive.
    std::string GetPhysicalPartitionStyle(const TDriveInfo* ADriveInfo) const;
    std::string GetPhysicalPartitionStyle(int32_t ADriveNumber) const;
    std::string GetRaidName(const TRaidInfo& ARaidInfo, bool AExclusive, int32_t& ARaidCount,
                            int32_t& AJbodCount) const;
    std::string AddRaidManufacturer(const TRaidInfo& ARaidInfo, const std::string& AValue) const;
    std::string GetVolumeName(const TDriveInfo* ADriveInfo) const;
    std::string GetVolumeName(int32_t ADriveNumber) const;
    // The group under which the views list the drive.
    int32_t GetViewGroup(int32_t ADriveNumber) const;
    // Numbers the found partitions of a drive per file-system group ("NTFS Partition 0", ...).
    void UpdateSubDrivesCaptions(int32_t ADriveNumber);
    // Re-captions every drive in the current language.
    void UpdateLanguage();
    // The message for a drive the program may not read without the rights to read disks; empty
    // for any other drive.
    std::string GetAccessMessage(int32_t ADriveNumber) const;

    // ---- Enumeration

    // Rebuilds the list: volumes, per disk its partitions and unallocated spaces, the disks, then
    // the container passes; OnAdded for every drive at the end.
    void Fill();
    void FillPartitions();
    // Adds the volumes the platform knows on a disk it may not read.
    void FillDrivesWithoutAccess(const TPhysicalDrive& ADrive, bool CanAddToTreeView);
    // Brings the list up to date after devices came or went: the drives of disks and volumes that
    // are gone are deleted (their device keys no longer open anything), the drives of new ones
    // are added.
    void DeviceInserted();
    bool UpdateLogicalDriveToPhysical(int32_t ADriveNumber, bool CanAddToTreeView);
    int32_t CreateRaidPhysical(const TRaidInfo& ARaidInfo, bool CanAddToTreeView);
    int32_t CreateVirtual(int32_t ADriveNumber, int64_t AFirstSector, int64_t ASectorsCount);
    // Gives the found files of drive Number to drive DestNumber and deletes drive Number.
    void MoveDriveFiles(int32_t Number, int32_t DestNumber);

    // ---- Partition volumes and unallocated spaces

    // Adds the partition volumes of a whole-disk drive; ADriveTypes are the disk's kinds and
    // AParentDrive (a drive number, -1 for none) the drive whose container information they take.
    void FillDriveByMBR(const TPhysicalDrive& ADrive, TDriveTypes ADriveTypes, bool CanAddToTreeView,
                        int32_t AParentDrive);
    // Adds the gaps of at least 8 MiB of the disk at ADriveIndex of FPhysicalDrives.
    void AddUnallocatedVolumes(const TPhysicalDrive& ADrive, int32_t ADriveIndex, TDriveTypes ADriveTypes,
                               bool CanAddToTreeView, int32_t AParentDrive);
    void SetVolumeCaption(TDriveInfo& ADriveInfo, const TPhysicalDrive& ADrive, TPartitionTypes AKinds);
    // Sorts the partitions found inside a RAID drive and inserts its unallocated spaces.
    void AddUnallocatedSpaces(const TDriveInfo* APhysicalDrive, TDrivesInfo& APartitions);
    int32_t CreateVolume(TDriveInfo& ADriveInfo, int32_t AParentDriveNumber, int32_t& ADiskNumber,
                         bool CanAddToTreeView);
    int32_t CreateRaidVolume(TDriveInfo& ADriveInfo, int32_t AParentDriveNumber, int32_t& ADiskNumber,
                             bool CanAddToTreeView);

    // ---- Stable device keys of the machine's disks and volumes

    // The disk number of a disk identity (its /dev/disk/by-id name, serial or backing file) and
    // the volume key of a volume identity; the same identity keeps its number or key for the life
    // of the process, a new one gets one never given before. Empty or -1 when none is left.
    int32_t GetDiskNumber(const std::string& AIdentity);
    std::string GetVolumeKey(const std::string& AIdentity);
    // After an enumeration: the keys of identities not seen in it open nothing any more.
    void ForgetDisksExcept(const std::set<int32_t>& ALiveNumbers);
    void ForgetVolumesExcept(const std::set<std::string>& ALiveKeys);
    // True for a disk number or volume key that was enumerated once and names no device now.
    bool IsForgottenKey(const std::string& AKey) const;
    // The disk number whose node is ANode, -1 for none.
    int32_t GetPhysicalDriveNumberOfNode(const std::string& ANode) const;

    // ---- Mounted images

    // Mounts an image file, a virtual disk that the mount dialog registered, or a block device as
    // a drive (a disk with its partitions and unallocated spaces after it, or a volume): the new
    // drive's number, -1 when it was refused or failed. The path becomes absolute and canonical
    // in Drive; a missing file is refused silently, an empty one and one already mounted (by any
    // path) with a message. With CanAddToTreeView OnAdded runs for its partitions, then for it.
    int32_t Mount(const std::string& AFileName, bool CanAddToTreeView);
    // Mounts the files in order, then looks again for the arrays, pools and volume groups they may
    // complete; True when any of them was mounted.
    bool Mount(const std::vector<std::string>& AFileNames);
    // The size in bytes of a file, or of a block device; -1 when it cannot be told or the path is
    // neither.
    static int64_t MountFileSize(const std::string& FileName);
    // The logical sector size of a block device, as the device (else its sysfs folder) tells it;
    // 0 for a file or a path that is no block device.
    int32_t MountBytesPerSector(const std::string& FileName) const;
    // The absolute path of an existing file with every link, "." and ".." resolved; empty when it
    // does not exist.
    static std::string GetCanonicalPath(const std::string& AFileName);
    // The first drive of the list that reads the same file or device as APath (whatever path
    // reaches it), -1 for none.
    int32_t GetDriveOfFile(const std::string& APath) const;
    // The caption of a mounted file: its name without folder, without a final ".dsk".
    static std::string GetMountCaption(const std::string& AFileName);

    // ---- The found-file index of a drive

    // Appends FileIndex to the files of parent Number, making the entry when there is none.
    void AddParentCluster(PDriveInfo ADriveInfo, int64_t Number, int64_t FileIndex);
    // Removes the first occurrence of FileIndex from the files of Number; the entry stays.
    void DeleteParentCluster(PDriveInfo ADriveInfo, int64_t Number, int64_t FileIndex);
    void ClearParentClusters(PDriveInfo ADriveInfo);
    // A copy of the files of ANumber, empty when there is no entry (or for a wrong drive).
    std::vector<int64_t> GetParentClusters(const TDriveInfo* ADriveInfo, int64_t ANumber) const;
    std::vector<int64_t> GetParentClusters(int32_t ADriveNumber, int64_t ANumber) const;
    // Every parent that has files, ascending.
    std::vector<int64_t> GetFoundPosParentClusters(const TDriveInfo* ADriveInfo) const;
    // After Count consecutive files from aFileNumber left the found-file list: every index above
    // the run, in the index of every drive, decreases by Count.
    void MoveParentClusters(int64_t aFileNumber, int32_t Count);
    // Appends the files of every entry of the source drive's index that the destination's entry
    // does not hold yet.
    void MergeParentClusters(int32_t SourceNumber, int32_t DestNumber);
    // After a compaction of the found-file list: the indexes of removed entries leave every
    // drive's index, the others take their new numbers.
    void RemapParentClusters(const TFileCompaction& ACompaction);

private:
    // Steps of the partition search and of Find.
    bool PartRecIsKnown(int32_t AInnerDrive, int64_t AFirstSector, TFileSystem AFileSystem) const;
    // PartRecInfo.Volumes as it was last indexed, and its drives by first sector.
    std::vector<int32_t> FPartRecVolumesIndexed;
    std::vector<std::pair<int64_t, int32_t>> FPartRecVolumeStarts;
    TPartRecOpenSubDrives FPartRecOpen;
    // The counts of PartRecFoundCount and what they were counted for.
    std::array<int32_t, cPartRecTypeCount> FPartRecFoundCounts{};
    size_t FPartRecFoundCountedSize = SIZE_MAX;
    const TDriveInfo* FPartRecFoundCountedData = nullptr;
    uint64_t FPartRecFoundCountedChanges = UINT64_MAX;
    bool PartRecTestCandidate(int32_t AInnerDrive, int64_t ASectorNumber, const TBytes& buf, int64_t AStart,
                              TDriveInfo& ACandidate, const TFileSystems& AFileSystems);
    void PartRecSetupCandidate(const TDriveInfo& AInner, TDriveInfo& ACandidate, TFileSystem AFileSystem) const;
    bool FindPartitionAt(int32_t ADriveNumber, const TBytes& buf, int64_t AStart, int64_t ASector,
                         const TFileSystems& ASystems, bool AddSuperblockOffset, int64_t& ANextSector);
    int32_t FindExistingPartition(int32_t ADriveNumber, const TBytes& buf, int64_t AStart, int64_t ASector,
                                  TFileSystem AFileSystem, bool ACopy, bool& AIsNew);
    struct TPendingDrive
    {
        int32_t Number = 0;
        // One of the drives CloseDisks was given (not a dependant).
        bool Closing = false;
        // The first of them: CloseDisks reports the number it had when it went.
        bool First = false;
    };
    struct TDeletion
    {
        std::vector<TPendingDrive> Pending;
        std::vector<int32_t> Candidates;
        int32_t FirstNumber = -1;
    };

    int32_t AppendDrive(TDriveInfo& ADrive);
    void RunDeletion(TDeletion& ADeletion);
    void DeleteSingleDrive(int32_t N, bool AClosing, TDeletion& ADeletion);
    void DeleteEmptyContainers(TDeletion& ADeletion);
    bool IsEmptyContainer(int32_t ADriveNumber) const;
    bool HasDriveType(int32_t ADriveNumber, TDriveType AType) const;
    bool IsListedAsVolume(int32_t ADriveNumber) const;

    // Steps of the enumeration.
    void FillVolumes(bool CanAddToTreeView);
    void ApplyPhysicalPartition(TDriveInfo& AVolume, const TPhysicalDrive& ADrive, const TVolume& APartition);
    void AdjustVolumeSectorsCount(TDriveInfo& AVolume, const TVolume& APartition);
    void AddPhysicalDrives(bool CanAddToTreeView);
    void RunContainerPasses(bool CanAddToTreeView);
    void AddUnallocatedVolume(const TPhysicalDrive& ADrive, int64_t AStart, int64_t ACount, TDriveTypes ADriveTypes,
                              bool CanAddToTreeView, int32_t AParentDrive);
    // One probe of GetInfo at relative sector S with the accepted set M.
    bool ProbeDrive(PDriveInfo ADriveInfo, int64_t S, TFileSystems M, bool AFirst);
    // The drive's container information, copied from AParentDrive (when it is a drive).
    void CopyContainerInfo(TDriveInfo& ADrive, int32_t AParentDrive) const;
    // The hooks of the global list (a temporary list has none of its own).
    const TDrives& HookOwner() const;
    // Steps of mounting: the checks that refuse a file (its canonical path in ACanonical when it
    // passes), and the search for containers that newly mounted drives from AFirst on complete.
    bool CheckMountFile(const std::string& AFileName, std::string& ACanonical);
    void RescanMountedContainers(int32_t AFirst);

    std::vector<TDriveRAM> FDriveRAMs;
    std::map<std::string, int32_t> FDiskIdentities;
    std::map<std::string, std::string> FVolumeIdentities;
    int32_t FNextDiskNumber = 0;
    int32_t FNextVolumeKey = 0;
    std::map<int32_t, std::string> FPhysicalDriveNodes;
    std::map<std::string, std::string> FVolumeNodes;
    std::set<std::string> FImagePaths;
    // The sector read may run on the preview's worker thread while the main thread fills or
    // empties the drive RAM or the key tables.
    mutable std::shared_mutex FLock;
};

extern TDrives* Drives;

// ---------------------------------------------------------------------------------------------
// The registration of a reader
// ---------------------------------------------------------------------------------------------

namespace ReaderRegistration {
// The structure-map record a reader's FillStructure fills.
template <typename M>
struct TStructureOf;
template <typename C, typename S>
struct TStructureOf<void (C::*)(PDriveInfo, S&)>
{
    using Type = S;
};
} // namespace ReaderRegistration

// Creates the reader in AReader (unless it exists) and fills the reader-table entries of
// AFileSystems and the partition-search entry AType with every operation T has (TReaderHooks and
// TPartRecHooks tell what each is). Every hook asks AReader when it is called, and answers as
// an empty entry would once the reader is freed: False, fsUnknown, an empty text, nothing listed
// or read, and the file's own size for its size on disk. A reader that answers some question its
// own way sets that hook after this call.
template <typename T>
void RegisterReader(TDrives& ADrives, TFileSystems AFileSystems, TPartRecAnalyseType AType, T*& AReader)
{
    if (AReader == nullptr)
        AReader = new T;
    T** const R = &AReader;
    TReaderHooks Hooks;
    if constexpr (requires(T & X, const TBytes& B, int64_t S) { X.IsPartition(B, S); })
        Hooks.IsPartition = [R](const TBytes& ABuffer, int64_t AStart) {
            return *R != nullptr && (*R)->IsPartition(ABuffer, AStart);
        };
    if constexpr (requires(T & X, const TBytes& B, int64_t S) { X.GetFileSystem(B, S); })
        Hooks.GetFileSystem = [R](const TBytes& ABuffer, int64_t AStart) {
            return *R != nullptr ? (*R)->GetFileSystem(ABuffer, AStart) : fsUnknown;
        };
    if constexpr (requires(T & X, PDriveInfo D, bool C) { X.IsPartition(D, C); })
        Hooks.IsPartitionOnDrive = [R](PDriveInfo ADriveInfo, bool ACheckMain) {
            return *R != nullptr && (*R)->IsPartition(ADriveInfo, ACheckMain);
        };
    if constexpr (requires(T & X, PDriveInfo D) { X.GetDriveInfo(D); })
        Hooks.GetDriveInfo = [R](PDriveInfo ADriveInfo, bool) {
            return *R != nullptr && (*R)->GetDriveInfo(ADriveInfo);
        };
    else if constexpr (requires(T & X, PDriveInfo D, bool F) { X.GetDriveInfo(D, F); })
        Hooks.GetDriveInfo = [R](PDriveInfo ADriveInfo, bool AFillTable) {
            return *R != nullptr && (*R)->GetDriveInfo(ADriveInfo, AFillTable);
        };
    else if constexpr (requires(T & X, PDriveInfo D, bool F) { X.GetDriveInfo(D, F, F); })
        Hooks.GetDriveInfo = [R](PDriveInfo ADriveInfo, bool AFillTable) {
            return *R != nullptr && (*R)->GetDriveInfo(ADriveInfo, AFillTable, false);
        };
    if constexpr (requires(T & X, PDriveInfo D) { X.GetCaption(D); })
        Hooks.GetCaption = [R](PDriveInfo ADriveInfo) {
            return *R != nullptr ? (*R)->GetCaption(ADriveInfo) : std::string();
        };
    if constexpr (requires(T & X, int32_t N) { X.AnalyseSystem(N); })
        Hooks.AnalyseSystem = [R](int32_t ADriveNumber) {
            if (*R != nullptr)
                (*R)->AnalyseSystem(ADriveNumber);
        };
    if constexpr (requires(T & X, PDriveInfo D, TFileArray & A, const TOnFilesGotten& G) { X.GetFiles(D, A, true, G); })
        Hooks.GetFiles = [R](PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly,
                             const TOnFilesGotten& OnFilesGotten) {
            if (*R != nullptr)
                (*R)->GetFiles(ADriveInfo, AResult, ARootDirOnly, OnFilesGotten);
        };
    if constexpr (requires(T & X, PDriveInfo D, TBytes & B, TFile & F, int64_t S, int32_t N) {
                      X.GetFileData(D, B, F, S, S, N, N);
                  })
        Hooks.GetFileData = [R](PDriveInfo ADriveInfo, TBytes& AResult, TFile& AFile, int64_t AStart, int64_t ASize,
                                int32_t ADSNumber, int32_t IncDataSector) {
            if (*R != nullptr)
                (*R)->GetFileData(ADriveInfo, AResult, AFile, AStart, ASize, ADSNumber, IncDataSector);
        };
    else if constexpr (requires(T & X, PDriveInfo D, TBytes & B, TFile & F, int64_t S, int32_t N) {
                           X.GetFileData(D, B, F, S, S, N);
                       })
        Hooks.GetFileData = [R](PDriveInfo ADriveInfo, TBytes& AResult, TFile& AFile, int64_t AStart, int64_t ASize,
                                int32_t, int32_t IncDataSector) {
            if (*R != nullptr)
                (*R)->GetFileData(ADriveInfo, AResult, AFile, AStart, ASize, IncDataSector);
        };
    if constexpr (requires(T & X, TFile & F, TFileFragments & A, bool& E, int32_t N) {
                      X.GetFileFragments(F, A, E, N);
                  })
        Hooks.GetFileFragments = [R](TFile& AFile, TFileFragments& AResult, bool& AResident, int32_t ADSNumber) {
            AResident = false;
            if (*R != nullptr)
                (*R)->GetFileFragments(AFile, AResult, AResident, ADSNumber);
        };
    else if constexpr (requires(T & X, TFile & F, TFileFragments & A) { X.GetFileFragments(F, A); })
        Hooks.GetFileFragments = [R](TFile& AFile, TFileFragments& AResult, bool& AResident, int32_t) {
            AResident = false;
            if (*R != nullptr)
                (*R)->GetFileFragments(AFile, AResult);
        };
    if constexpr (requires { &T::FillStructure; })
        Hooks.FillStructure = [R](PDriveInfo ADriveInfo, TFileSystemStructure& AResult) {
            typename ReaderRegistration::TStructureOf<decltype(&T::FillStructure)>::Type Structure;
            if (*R != nullptr)
                (*R)->FillStructure(ADriveInfo, Structure);
            AResult = std::move(Structure);
        };
    if constexpr (requires(T & X, const TFile& F, TADSDynArray& A) { X.FillADS(F, A); })
        Hooks.FillADS = [R](const TFile& AFile, TADSDynArray& AResult) {
            if (*R != nullptr)
                (*R)->FillADS(AFile, AResult);
        };
    if constexpr (requires(T & X, TFileInfo & I) { X.ChangeFileFirstCluster(I); })
        Hooks.ChangeFileFirstCluster = [R](TFileInfo& AFileInfo) {
            if (*R != nullptr)
                (*R)->ChangeFileFirstCluster(AFileInfo);
        };
    if constexpr (requires(T & X, const TFile& F) { X.GetSizeOnDisk(F); })
        Hooks.GetSizeOnDisk = [R](const TFile& AFile) {
            return *R != nullptr ? int64_t((*R)->GetSizeOnDisk(AFile)) : AFile.FileInfo.aSize;
        };
    if constexpr (requires(T & X, PDriveInfo D, int64_t N) { X.GetLostAndFoundName(D, N, true); })
        Hooks.GetLostAndFoundName = [R](PDriveInfo ADriveInfo, int64_t AFolderNumber, bool AIsFolder) {
            return *R != nullptr ? (*R)->GetLostAndFoundName(ADriveInfo, AFolderNumber, AIsFolder) : std::string();
        };
    if constexpr (requires(T & X, const TFile& F) { X.GetDatastoreUUID(F); })
        Hooks.GetDatastoreUUID = [R](const TFile& AFile) {
            return *R != nullptr ? (*R)->GetDatastoreUUID(AFile) : std::string();
        };
    if constexpr (requires(T & X, const TUUID& U) { X.UUIDToString(U, true); })
        Hooks.UUIDToString = [R](const TUUID& AUUID, bool AForVolume) {
            return *R != nullptr ? (*R)->UUIDToString(AUUID, AForVolume) : std::string();
        };
    if constexpr (requires(T & X, PDriveInfo D) { X.HasRaidInfo(D); })
        Hooks.HasRaidInfo = [R](PDriveInfo ADriveInfo) { return *R != nullptr && (*R)->HasRaidInfo(ADriveInfo); };
    if constexpr (requires(T & X) { X.ClearMemory(); })
        Hooks.ClearMemory = [R] {
            if (*R != nullptr)
                (*R)->ClearMemory();
        };
    for (size_t I = 0; I < cFileSystemCount; ++I) {
        if (AFileSystems.Contains(static_cast<TFileSystem>(I)))
            ADrives.ReaderHooks[I] = Hooks;
    }

    TPartRecHooks& PartRec = ADrives.PartRecHooks[AType];
    if constexpr (requires(T & X) { X.PartRecDoBeforeAnalyse(); })
        PartRec.DoBeforeAnalyse = [R] {
            if (*R != nullptr)
                (*R)->PartRecDoBeforeAnalyse();
        };
    if constexpr (requires(T & X, const TBytes& B, int32_t D, int64_t S) { X.PartRecAnalyseSectors(B, D, S); })
        PartRec.AnalyseSectors = [R](const TBytes& buf, int32_t ADriveNumber, int64_t ASectorNumber) {
            if (*R != nullptr)
                (*R)->PartRecAnalyseSectors(buf, ADriveNumber, ASectorNumber);
        };
    if constexpr (requires(T & X, const TBytes& B, int64_t S, int32_t D) { X.PartRecAnalyseForNewDrive(B, S, D, S); })
        PartRec.AnalyseForNewDrive = [R](const TBytes& buf, int64_t AStart, int32_t ADriveNumber,
                                         int64_t ASectorNumber) {
            if (*R != nullptr)
                (*R)->PartRecAnalyseForNewDrive(buf, AStart, ADriveNumber, ASectorNumber);
        };
    else if constexpr (requires(T & X, int32_t D, int64_t S) { X.PartRecAnalyseForNewDrive(D, S); }) {
        PartRec.AnalyseForNewDrive = [R](const TBytes&, int64_t, int32_t ADriveNumber, int64_t ASectorNumber) {
            if (*R != nullptr)
                (*R)->PartRecAnalyseForNewDrive(ADriveNumber, ASectorNumber);
        };
        PartRec.NewDriveFromFoundOnly = true;
    }
    if constexpr (requires(T & X, const TBytes& B, int64_t S, int32_t D, bool& C) {
                      X.PartRecAnalyseSector(B, S, D, S, C);
                  })
        PartRec.AnalyseSector = [R](const TBytes& buf, int64_t AStart, int32_t ADriveNumber, int64_t ASectorNumber,
                                    bool& CanCheckNewDrive) {
            if (*R != nullptr)
                (*R)->PartRecAnalyseSector(buf, AStart, ADriveNumber, ASectorNumber, CanCheckNewDrive);
        };
    else if constexpr (requires(T & X, const TBytes& B, int64_t S, int32_t D) { X.PartRecAnalyseSector(B, S, D, S); })
        PartRec.AnalyseSector = [R](const TBytes& buf, int64_t AStart, int32_t ADriveNumber, int64_t ASectorNumber,
                                    bool&) {
            if (*R != nullptr)
                (*R)->PartRecAnalyseSector(buf, AStart, ADriveNumber, ASectorNumber);
        };
    if constexpr (requires(T & X, int32_t D) { X.PartRecDriveAdded(D); })
        PartRec.DriveAdded = [R](int32_t ADriveNumber) {
            if (*R != nullptr)
                (*R)->PartRecDriveAdded(ADriveNumber);
        };
    if constexpr (requires(T & X, int32_t D) { X.PartRecDriveAnalysed(D); })
        PartRec.DriveAnalysed = [R](int32_t ADriveNumber) {
            if (*R != nullptr)
                (*R)->PartRecDriveAnalysed(ADriveNumber);
        };
    if constexpr (requires(T & X, int32_t D) { X.PartRecDoAfterAnalyse(D); })
        PartRec.DoAfterAnalyse = [R](int32_t ADriveNumber) {
            if (*R != nullptr)
                (*R)->PartRecDoAfterAnalyse(ADriveNumber);
        };
    if constexpr (requires(T & X, TDriveInfo & C, const TBytes& B, int64_t S, bool A, bool& P) {
                      X.PartRecReadCandidate(C, B, S, A, P);
                  })
        PartRec.ReadCandidate = [R](TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart, bool AddSuperblockOffset,
                                    bool& ACopy) {
            ACopy = false;
            return *R != nullptr && (*R)->PartRecReadCandidate(ACandidate, buf, AStart, AddSuperblockOffset, ACopy);
        };
    else if constexpr (requires(T & X, TDriveInfo & C, const TBytes& B, int64_t S) { X.PartRecReadCandidate(C, B, S); })
        PartRec.ReadCandidate = [R](TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart, bool, bool& ACopy) {
            ACopy = false;
            return *R != nullptr && (*R)->PartRecReadCandidate(ACandidate, buf, AStart);
        };
    if constexpr (requires(T & X, const TDriveInfo* D) { X.PartRecIsSameDrives(D, D); })
        PartRec.IsSameDrives = [R](const TDriveInfo* ADrive1, const TDriveInfo* ADrive2) {
            return *R != nullptr && (*R)->PartRecIsSameDrives(ADrive1, ADrive2);
        };
}

// The start test of a family whose volumes open with a boot sector (55 AA at its end).
inline void SetBootSectorStart(TPartRecHooks& ARow)
{
    ARow.StartOffset = 510;
    ARow.StartOffsetInSector = false;
    ARow.StartBytes.reset().set(0x55);
    ARow.MayStart = TDrives::MayStartVolume;
}

// Frees a reader that RegisterReader created; its hooks answer neutrally from then on.
template <typename T>
void FreeReader(T*& AReader)
{
    delete AReader;
    AReader = nullptr;
}

// The platform's volumes: on Linux the kernel's partitions of the disks, the md and dm devices
// (volumes on no single disk) and whole disks that hold a file system without a partition table,
// each under a volume key that stays with its identity; label and file-system name through
// libblkid (the udev database where the device cannot be read), mount points from the mount
// table, free space from statvfs.
class TDrives_Linux
{
public:
    // One record per volume, captioned with its label, /dev name and mount point; sector size and
    // count are filled later (from the disk, or by UpdateDrive).
    TDrivesInfo GetVolumesBySystem();
    // The disk and the partition of ADrives that hold a volume; its extent is appended to
    // ADrives.FAllPhysicalDrivesByVolume.
    bool GetVolumePhysicalDrive(TDrives& ADrives, PDriveInfo ADriveInfo, PPhysicalDrive& APhysicalDrive,
                                PVolume& AVolume);
    // The model and serial number of the disk with key ADrive; left alone when unknown.
    void GetPhysicalDriveInfo(const std::string& ADrive, std::string& AModel, std::string& ASerial);
    // Sector size and count of a volume on no single disk, from its device.
    void UpdateDrive(PDriveInfo ADriveInfo);
    // The volumes of the kernel's partitions of a disk that cannot be read, for the list: placed on
    // the disk at their first sectors, captioned as GetVolumesBySystem does.
    TDrivesInfo GetKernelVolumes(const TPhysicalDrive& ADrive);
};

extern TDrives_Linux* Drives_Linux;
