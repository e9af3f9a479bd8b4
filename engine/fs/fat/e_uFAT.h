// The FAT12/16/32 reader: boot-sector recognition and volume information, the allocation table in
// memory, the directory walk with long and deleted names, the first-cluster candidates of deleted
// FAT32 files, and file data, fragments and size on disk by the cluster chain.
#pragma once

#include "e_uDrives.h"
#include "e_uTypes.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One long-name piece collected during a directory walk: its characters and the checksum of the
// short name it belongs to (byte 13 of its entry).
struct TLFN
{
    std::u16string Name;
    int32_t CheckSum = 0;
};
using TLFNs = std::vector<TLFN>;

class TFAT
{
public:
    TFAT();
    ~TFAT();
    TFAT(const TFAT&) = delete;
    TFAT& operator=(const TFAT&) = delete;

    // ---- Volumes and allocation tables

    // True when the sector that begins at byte AStart of buf is a FAT12, FAT16 or FAT32 boot sector.
    bool IsPartition(const TBytes& buf, int64_t AStart) const;
    // The kind of a boot sector that passed IsPartition (fsUnknown on error).
    TFileSystem GetFileSystem(const TBytes& buf, int64_t AStart) const;
    // Fills the drive from its boot sector, or from the backup at volume sector 6 when the first one
    // fails; AFillTable also loads the first FAT when the drive holds none yet.
    bool GetDriveInfo(PDriveInfo ADriveInfo, bool AFillTable);
    // Loads FAT copy AFATNumber (0 = first) into AFATTable, one 32-bit stored value per cluster.
    void FillTable(PDriveInfo ADriveInfo, std::vector<uint32_t>& AFATTable, int32_t AFATNumber);
    // Tests of a FAT entry value by the drive's kind (False on a drive of another file system).
    bool IsClusterBad(const TDriveInfo* ADriveInfo, uint32_t AClusterNumber) const;
    bool IsClusterEOF(const TDriveInfo* ADriveInfo, uint32_t AClusterNumber) const;
    // The highest cluster number of the volume's data area (1 when there is none).
    static uint32_t GetLastCluster(const TDriveInfo* ADriveInfo);

    // ---- The directory walk

    // Full analysis of one drive into the found-file list.
    void AnalyseSystem(int32_t ADriveNumber);
    // Appends the drive's entries (root only, or the whole tree) to AResult and hands each to
    // OnFilesGotten; a callback that sets CanBreak stops the listing.
    void GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten);
    // A DOS date and time (local time) with the creation time's 10-ms count as a local date-time;
    // 0 for no date or an impossible one.
    static TDateTime FATTimeToDateTime(uint32_t ADate, uint32_t ATime, uint32_t ACount);
    // The checksum of an 11-byte short name that its long-name pieces carry.
    static uint8_t ShortNameCheckSum(const uint8_t* AName);

    // ---- First clusters of deleted FAT32 files

    // Settles, once per record, the first cluster of a deleted FAT32 file whose stored first
    // cluster lost its high word: the candidates go to FirstClusters, the first of them becomes
    // FirstCluster.
    void ChangeFileFirstCluster(TFileInfo& AFileInfo);

    // ---- File data, fragments and size on disk

    // The cluster after AClusterNumber in a file: its chain successor, or, where the chain ends, the
    // next free cluster (a deleted file's clusters are found that way).
    uint32_t GetNextRecoveryCluster(PDriveInfo ADriveInfo, uint32_t ClusterNumber);
    // AResult := at most ASize bytes of the file from byte AStart; IncDataSector is added to every
    // data sector read.
    void GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, TFile& AFile, int64_t AStart, int64_t ASize,
                     int32_t IncDataSector);
    void GetFileFragments(TFile& AFile, TFileFragments& AResult);
    // Whole clusters from AClusterNumber on, enough for ASizeInBytes, along the recovery chain.
    TBytes GetClusterData(PDriveInfo ADriveInfo, int64_t AClusterNumber, int64_t ASizeInBytes);
    int64_t GetSizeOnDisk(const TFile& AFile);

    // ---- The partition search

    // Every sector of the searched drive ADriveNumber (ASectorNumber from its start): a directory
    // cluster on the cluster grid of a FAT volume found in the search attaches that volume to a
    // sub-drive, whose root is then listed.
    void PartRecAnalyseForNewDrive(const TBytes& buf, int64_t AStart, int32_t ADriveNumber, int64_t ASectorNumber);
    // Every sector for each open FAT sub-drive (ASectorNumber from the sub-drive's start): its
    // directory clusters are walked as the scan meets them (no folder is queued); while its
    // cluster size is unknown, they are collected until two give the geometry.
    void PartRecAnalyseSector(const TBytes& buf, int64_t AStart, int32_t ADriveNumber, int64_t ASectorNumber);
    // False when PartRecAnalyseSector would leave the sector (from the sub-drive's start) whose first
    // byte is AFirstByte alone, told from that byte and the sub-drive's geometry only: a folder's
    // first sector opens with ".", and only the root folder's first sector may open otherwise.
    static bool PartRecMayTakeSector(const TDriveInfo& ADriveInfo, uint8_t AFirstByte, int64_t ASectorNumber)
    {
        if (AFirstByte == '.')
            return true;
        const TFATInfo& Info = ADriveInfo.FATInfo;
        const int64_t SectorsPerCluster = Info.SectorsPerCluster;
        if (SectorsPerCluster <= 0)
            return false;
        if (ASectorNumber == int64_t(Info.RootDirFirstSector))
            return true;
        const int64_t Data = Info.DataFirstSector;
        if (ASectorNumber < Data || (ASectorNumber - Data) % SectorsPerCluster != 0)
            return false;
        return static_cast<uint32_t>((ASectorNumber - Data) / SectorsPerCluster + 2) == Info.RootDirFirstCluster;
    }
    // A sub-drive was pointed at a FAT volume whose boot sector the scan met: read it, list its root.
    void PartRecDriveAdded(int32_t ADriveNumber);

    // Forgets the cached file positions (a test's fresh start; the engine frees the reader instead).
    void ClearCursors();

private:
    struct TWalk;
    struct TCursor;
    struct TChain;

    bool ReadBootSector(PDriveInfo ADriveInfo, int64_t AStartingSector, bool AFillTable);
    uint32_t GetNextCluster(const TDriveInfo* ADriveInfo, uint32_t ACluster) const;
    bool IsClusterFree(const TDriveInfo* ADriveInfo, uint32_t ACluster) const;
    int64_t GetFreeSize(PDriveInfo ADriveInfo);
    bool ReadVolumeLabel(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart);
    std::string GetRootDirectoryLabel(PDriveInfo ADriveInfo);
    std::string GetBootSectorLabel(const TDriveInfo* ADriveInfo, const TBytes& buf, int64_t AStart) const;

    bool ParseDirectoryEntry(const TDriveInfo* ADriveInfo, const uint8_t* ABuffer, int64_t ALength, int64_t APosition,
                             TFileInfo& AFileInfo, std::u16string& ALongName, int32_t& ACheckSum, bool& AAllZero,
                             bool AVolumeLabel) const;
    static std::string GetShortName(const uint8_t* ABuffer, int64_t ALength, int64_t APosition, int64_t ACount);
    static std::string ByteToChar(uint8_t AByte);
    bool ReadDirectoryEntry(TWalk& AWalk, const uint8_t* ABuffer, int64_t ALength, int64_t APosition,
                            TFileInfo& AFileInfo, bool& AAllZero);
    bool IsDirectoryStart(const TDriveInfo* ADriveInfo, const uint8_t* ABuffer, int64_t ALength, int64_t AStart,
                          bool ARootMode) const;
    bool DetectGeometry(TWalk& AWalk, const TBytes& ABuffer, int64_t AStart, int64_t ASectorNumber);
    void AddWaitingSector(PDriveInfo ADriveInfo, int64_t ASectorNumber);
    // True when a volume whose data area begins at ADataFirstSector keeps a FAT32 root there.
    bool LooksLikeFAT32Root(PDriveInfo ADriveInfo, int64_t ADataFirstSector);
    void AnalyseWaitingSectors(TWalk& AWalk);
    // The root of a drive walked without queuing folders (FAT32: its first cluster).
    void AnalyseRoot(int32_t ADriveNumber);
    void AnalyseDirectoryCluster(TWalk& AWalk, const TBytes& ABuffer, int64_t AStart, uint32_t ACluster,
                                 int64_t ASectorNumber);
    void AnalyseRootDirectory(TWalk& AWalk);
    void AnalyseRootDirectorySectors(TWalk& AWalk, const TBytes& ABuffer, int64_t AStart);
    void AnalyseRootCluster(TWalk& AWalk);
    void AnalyseWaitingClusters(TWalk& AWalk);
    // Hands one named entry to the walk's target (the found-file list or the listing); False when
    // the listing's callback asked to stop.
    bool Deliver(TWalk& AWalk, TFileInfo& AFileInfo, int64_t AParent);
    bool FindDeletedFolderCluster(PDriveInfo ADriveInfo, TFileInfo& AFileInfo);

    // Reads ACount clusters from AFirst into ABuffer (sized by the caller); False when nothing could
    // be read or the clusters lie outside the data area.
    bool ReadClusters(PDriveInfo ADriveInfo, uint32_t AFirst, uint32_t ACount, uint8_t* ABuffer,
                      int32_t IncDataSector = 0);
    // The free-cluster search of GetNextRecoveryCluster, with the chain's index of free runs once a
    // search turned out long.
    uint32_t NextFreeCluster(const TDriveInfo* ADriveInfo, uint32_t ACluster, TChain* AChain);
    uint32_t NextRecoveryCluster(PDriveInfo ADriveInfo, uint32_t ACluster, TChain* AChain);

    std::shared_ptr<TCursor> FindCursor(const TDriveInfo* ADriveInfo, const TFileInfo& AFileInfo,
                                        int32_t IncDataSector);
    void StoreCursor(const std::shared_ptr<TCursor>& ACursor);

    // The per-file positions of sequential reads and the settling of first clusters are shared by
    // the main thread and the preview worker.
    std::mutex FLock;
    std::vector<std::shared_ptr<TCursor>> FCursors;
};

extern TFAT* FAT;

// Creates the reader and makes it the reader of fsFAT12, fsFAT16 and fsFAT32; FreeFATReader frees it.
void RegisterFATReader(TDrives& ADrives);
void FreeFATReader();
