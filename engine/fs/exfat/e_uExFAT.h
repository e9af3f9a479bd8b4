// The exFAT reader: recognises an exFAT boot sector (or its backup), fills the drive record's
// exFAT information, follows cluster chains through windows of the allocation table, walks the
// directory tree with its deleted entry sets into the found-file list, and reads a found file's
// data, its runs of sectors and its size on disk.
#pragma once

#include "e_uDrives.h"
#include "e_uTypes.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

struct TexFATTestAccess;

class TexFAT
{
public:
    // One directory still to walk: its first cluster, whether its clusters follow the allocation
    // table's chain, whether its folder record is deleted, and its data length (0 when unknown).
    struct TWaitingCluster
    {
        uint32_t Cluster = 0;
        bool Fragmented = false;
        bool Deleted = false;
        int64_t Size = 0;
    };
    // Ordered by first cluster: the walk always takes the lowest one next.
    using TWaitingClusters = std::map<uint32_t, TWaitingCluster>;

    TexFAT();
    ~TexFAT();
    TexFAT(const TexFAT&) = delete;
    TexFAT& operator=(const TexFAT&) = delete;

    // ---- Volume and allocation table

    // True when the 512 bytes at AStart of buf are an exFAT boot sector (the buffer may hold many
    // sectors; bytes outside it read as 0).
    bool IsPartition(const TBytes& buf, int64_t AStart) const;
    // Fills the drive record from the main boot sector, else from the backup at sector 12; True
    // when one was accepted. Values the record already holds (sector size, sectors per cluster,
    // sector count, volume name, free size) win over the boot sector's.
    bool GetDriveInfo(PDriveInfo ADriveInfo);

    // ---- Directory walk, analysis and listing

    // Full analysis of the drive: every file and folder, deleted ones included, into the found-file
    // list; Analysed ends at aiFull unless the walk was stopped.
    void AnalyseSystem(int32_t ADriveNumber);
    // Empty the walk state (walked and waiting directories).
    void DoBeforeAnalyse();
    void DoAfterAnalyse();
    // Appends the drive's records to AResult (not emptied first), reporting each one to
    // OnFilesGotten, whose CanBreak stops the listing; with ARootDirOnly only the root directory.
    // The records' aDriveNumber stays -1: the caller holds the drive record.
    void GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten);

    // ---- The partition search

    // Every sector of the searched drive ADriveNumber (ASectorNumber from its start): a folder's
    // first sector on the cluster grid of an exFAT volume found in the search attaches that volume
    // to a sub-drive, whose root is then listed.
    void PartRecAnalyseForNewDrive(const TBytes& buf, int64_t AStart, int32_t ADriveNumber, int64_t ASectorNumber);
    // Every sector for each open exFAT sub-drive (ASectorNumber from the sub-drive's start): its
    // folders are walked as the scan meets them; while its geometry is unknown they are collected
    // until two give the cluster size, and the root is recognised by its first entries.
    void PartRecAnalyseSector(const TBytes& buf, int64_t AStart, int32_t ADriveNumber, int64_t ASectorNumber);
    // A sub-drive was pointed at an exFAT volume whose boot sector the scan met: read and walk it.
    void PartRecDriveAdded(int32_t ADriveNumber);
    // The search begins: what earlier searches walked is forgotten.
    void PartRecDoBeforeAnalyse();

    // ---- File data, fragments and size on disk

    // AResult := at most ASize bytes of the file from byte AStart, fewer when the file or its
    // cluster chain ends first (a shorter result is an incomplete read). The geometry comes from
    // ADriveInfo, which need not be the drive the record names; IncDataSector is added to every
    // data sector read. Bytes from the file's valid data length on read as zeros.
    void GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, TFile& AFile, int64_t AStart, int64_t ASize,
                     int32_t IncDataSector);
    // The runs of consecutive clusters of the file, in file order, in sectors of its drive.
    void GetFileFragments(TFile& AFile, TFileFragments& AResult);
    // The size rounded up to whole clusters.
    int64_t GetSizeOnDisk(const TFile& AFile) const;

private:
    friend struct TexFATTestAccess;

    // What makes two drive records read the same sectors: the record passed in, the data shift,
    // and the fields that decide where its reads go. Caches are kept per key, so that a candidate
    // record of the RAID layout search never sees another candidate's allocation table.
    struct TVolumeKey
    {
        const TDriveInfo* Record = nullptr;
        int32_t IncDataSector = 0;
        uint64_t Hash = 0;
        std::string Drive;
        std::vector<int64_t> Fields;
        bool operator==(const TVolumeKey& AOther) const
        {
            return Hash == AOther.Hash && Record == AOther.Record && IncDataSector == AOther.IncDataSector &&
                   Fields == AOther.Fields && Drive == AOther.Drive;
        }
    };

    // One cached window of the allocation table: the entries of up to 128 sectors.
    struct TFATWindow
    {
        TVolumeKey Key;
        uint32_t StartingCluster = 0;
        std::vector<uint32_t> Data;
        uint64_t Serial = 0;
        uint64_t LastUse = 0;
    };

    // Where the last read of a file ended: the cluster that holds its byte ClusterIndex x cluster
    // size, so that the next piece of a sequential read does not walk the chain from the start.
    struct TFileCursor
    {
        TVolumeKey Key;
        int64_t FirstCluster = 0;
        int64_t Size = 0;
        bool Fragmented = false;
        int64_t ClusterIndex = 0;
        uint32_t Cluster = 0;
        // The file's valid data length, -1 until it was looked up.
        int64_t ValidDataLength = -1;
        // The clusters of its chain before one repeats (ChainLimit), -1 until it was found.
        int64_t ChainLimit = -1;
        uint64_t LastUse = 0;
    };

    // The caches of one thread: the walk's windows never move under a preview read on another
    // thread, and a few windows per thread end the reload when reads switch between drives.
    static constexpr size_t cWindowsPerThread = 8;
    static constexpr size_t cCursorsPerThread = 8;
    struct TThreadCache
    {
        std::array<std::unique_ptr<TFATWindow>, cWindowsPerThread> Windows;
        std::array<std::unique_ptr<TFileCursor>, cCursorsPerThread> Cursors;
        uint64_t Clock = 0;
        uint64_t NextSerial = 1;
    };

    // The geometry of a drive record for one operation, with this thread's caches.
    struct TVolume
    {
        PDriveInfo Drive = nullptr;
        TThreadCache* Cache = nullptr;
        TVolumeKey Key;
        int64_t FirstSector = 0;
        int64_t BytesPerSector = 0;
        int64_t SectorsPerCluster = 0;
        int64_t ClusterBytes = 0;
        int64_t SectorsCount = 0;
        int64_t FATFirstSector = 0;
        int64_t FATSize = 0;
        int64_t DataFirstSector = 0;
        int64_t ClusterCount = 0;
        // The window found last, valid while its serial is unchanged.
        TFATWindow* LastWindow = nullptr;
        uint64_t LastWindowSerial = 0;
    };

    // The records of the entry set being parsed, with the UTF-16 units of their names.
    struct TRecordsInHand
    {
        TFileArray Files;
        std::vector<std::u16string> Names;
        int32_t NameCount = 0;
    };

    // How a walk hands a finished record on: False stops the walk.
    using TAddRecord = bool (*)(TexFAT& ASelf, TFile& AFile, void* AContext);

    bool ReadBootSector(PDriveInfo ADriveInfo, int64_t ASector);
    std::string GetVolumeLabel(PDriveInfo ADriveInfo);
    int64_t GetFreeSize(PDriveInfo ADriveInfo, const TBytes& buffer) const;

    // The volume of a drive record, False when its geometry is not usable.
    bool OpenVolume(PDriveInfo ADriveInfo, int32_t AIncDataSector, TVolume& AVolume);
    TThreadCache& GetThreadCache();
    // True for a cluster of the cluster heap: 2 to ClusterCount + 1, inside the volume.
    static bool IsHeapCluster(const TVolume& AVolume, uint64_t ACluster);
    static int64_t ClusterSector(const TVolume& AVolume, uint32_t ACluster);
    // Makes a window of this thread hold the entry of ACluster; null when its sector lies past the
    // allocation table or cannot be read.
    TFATWindow* LoadFATTable(TVolume& AVolume, uint32_t ACluster);
    // The cluster after ACluster in its chain, 0 when the chain ends there.
    uint32_t GetNextCluster(TVolume& AVolume, uint32_t ACluster);
    // How many clusters of the chain from AFirst come before it repeats one, when that happens
    // within its first AClusters clusters; the largest Int64 otherwise.
    int64_t ChainLimit(TVolume& AVolume, uint32_t AFirst, int64_t AClusters);

    bool ParseDirectoryEntry(const TBytes& buffer, int64_t AOffset, bool AParentDeleted, TRecordsInHand& AHand,
                             bool& AEmpty, int64_t AEntrySector, int32_t AOffsetInSector);
    static TDateTime DecodeTimeStamp(uint32_t ATimeStamp, uint8_t AIncrement, uint8_t AUtcOffset);
    static bool IsDirectoryStart(const TBytes& buffer, int64_t AStart, bool ARoot);
    // Takes the first record in hand out, its name converted and trimmed.
    static TFile TakeRecord(TRecordsInHand& AHand);

    // The directory walk shared by the analysis and the listing: the directory whose first
    // cluster's bytes begin at AStart of buffer. ADataLength above 0 bounds it to that many bytes;
    // ASectorNumber is the volume sector of the first cluster's bytes (-1: that of AClusterNumber).
    void WalkDirectory(TVolume& AVolume, const TBytes& buffer, int64_t AStart, bool AFollowFAT, bool ADeleted,
                       uint32_t AClusterNumber, int64_t ASectorNumber, int64_t ADataLength, TAddRecord AAdd,
                       void* AContext);
    void AnalyseDirectoryCluster(const TBytes& buffer, int64_t AStart, int32_t ADriveNumber, bool AFollowFAT,
                                 bool ADeleted, uint32_t AClusterNumber, int64_t ASectorNumber, bool AQueue,
                                 int64_t ADataLength);
    void ListDirectoryCluster(PDriveInfo ADriveInfo, const TBytes& buffer, int64_t AStart, bool ARootDirOnly,
                              bool AFollowFAT, bool ADeleted, uint32_t AClusterNumber, int64_t ADataLength,
                              const TOnFilesGotten& OnFilesGotten, TFileArray& AResult, bool& CanBreak);
    void AnalyseRootDirectory(int32_t ADriveNumber, bool AQueue);
    void AnalyseWaitingClusters(int32_t ADriveNumber, bool AShowProgress);
    void ListRootDirectory(PDriveInfo ADriveInfo, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten,
                           TFileArray& AResult, bool& CanBreak);
    void ListWaitingClusters(PDriveInfo ADriveInfo, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten,
                             TFileArray& AResult, bool& CanBreak);
    bool AddWaitingCluster(uint32_t ACluster, bool AFragmented, bool ADeleted, int64_t ASize);
    bool SetClusterAnalysed(uint32_t ACluster);
    // Reads a directory's first cluster into ABuffer (sized to one cluster); False when it cannot.
    bool ReadDirectoryCluster(TVolume& AVolume, uint32_t ACluster, TBytes& ABuffer);
    // Needed only by the partition search, which sets a drive's geometry from directory sectors;
    // outside it the geometry is known.
    bool DetectGeometry(const TBytes& buffer, int64_t AStart, int32_t ADriveNumber, int64_t ASectorNumber);
    void AddWaitingSector(int32_t ADriveNumber, int64_t ASectorNumber);
    void AnalyseWaitingSectors(int32_t ADriveNumber);
    // The root found by its first entries: its sector, and the up-case table's first cluster and
    // length, from which the root's cluster follows once the cluster size is known.
    void DetectRoot(PDriveInfo ADriveInfo, const TBytes& buffer, int64_t AStart, int64_t ASectorNumber);
    // True when the sector lies inside another open exFAT sub-drive whose geometry is known.
    bool IsInsideOpenVolume(int32_t ADriveNumber, int64_t ASector) const;

    TFileCursor* FindCursor(TVolume& AVolume, const TFile& AFile);
    // The file's valid data length: the record's size unless its stream extension entry, found
    // where the record says, names a smaller one.
    int64_t GetValidDataLength(TVolume& AVolume, const TFile& AFile);

    // The partition search: the geometry was found inside a walk, which then stops (the sectors
    // collected until then, that one among them, were walked); the up-case tables of roots found
    // by their entries, by drive (first cluster, length).
    bool FGeometryWalked = false;
    std::map<int32_t, std::pair<uint32_t, uint64_t>> FPartRecUpCase;
    // A sub-drive found with its boot sector has its whole tree walked at once (WalkWholeTree);
    // the directory clusters that walk read, by sub-drive, and the set a walk fills meanwhile.
    void WalkWholeTree(int32_t ADriveNumber);
    std::map<int32_t, std::unordered_set<uint32_t>> FPartRecWalkedClusters;
    std::unordered_set<uint32_t>* FPartRecWalked = nullptr;

    // The walk state: directories already walked, and those still to walk.
    std::set<uint32_t> FAnalysedClusters;
    TWaitingClusters FWaitingClusters;

    std::mutex FCachesLock;
    std::map<std::thread::id, std::unique_ptr<TThreadCache>> FCaches;
};

extern TexFAT* exFAT;

// Creates the reader and fills its entry in the drive list's reader table (recognition, drive
// information, analysis, listing, file data, fragments, size on disk).
void RegisterExFATReader(TDrives& ADrives);
void FreeExFATReader();
