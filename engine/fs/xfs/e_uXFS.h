// The XFS reader: recognition of the superblock and the volume's information, the addressing of
// allocation-group encoded block and inode numbers, inode cores, extent lists and B-trees,
// directories in all their forms (with removed entries still in free regions), the walks that
// list a volume's files, and a found file's data, fragments and size on disk.
#pragma once

#include "e_uDrives.h"
#include "e_uTypes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class TXFS
{
    friend struct TXFSTestAccess;

public:
    enum TFileType : uint8_t
    {
        ftUnknown,
        ftFIFO,
        ftCharacterDevice,
        ftDirectory,
        ftBlockDevice,
        ftRegularFile,
        ftSymbolicLink,
        ftSocket
    };

    // The data-fork format byte of an inode core.
    enum TInodeFormat : uint8_t
    {
        XFS_DINODE_FMT_DEV,
        XFS_DINODE_FMT_LOCAL,
        XFS_DINODE_FMT_EXTENTS,
        XFS_DINODE_FMT_BTREE,
        XFS_DINODE_FMT_UUID,
        XFS_DINODE_FMT_RMAP
    };

    struct TInodeCore
    {
        // Where the partition search found the core; 0 otherwise.
        int64_t SectorNumber = 0;
        uint8_t Version = 0;
        // Version 3 only; 0 for older inodes.
        int64_t InodeNumber = 0;
        TFileType FileType = ftUnknown;
        int64_t Size = 0;
        // UTC; 0 = no date.
        TDateTime dtCreated = 0;
        TDateTime dtModified = 0;
        TDateTime dtAccessed = 0;
        TInodeFormat DataForkFormat = XFS_DINODE_FMT_DEV;
        int64_t DataForkCount = 0;
        uint32_t DataExtentCount = 0;
        uint16_t ExtAttrOffset = 0;
        TUUID UUID{};
    };
    using TInodeCores = std::vector<TInodeCore>;

    // One run of a file's blocks; Block 0 stands for a hole. Unwritten marks preallocated blocks
    // that XFS reads as zeros whatever they hold.
    struct TExtent
    {
        int64_t Block = 0;
        // Blocks; a hole between two far-apart extents may exceed 32 bits.
        int64_t Count = 0;
        bool Unwritten = false;
    };
    using TExtents = std::vector<TExtent>;

    struct TFileEntry
    {
        int64_t Inode = 0;
        TFileType FileType = ftUnknown;
        bool Deleted = false;
        std::string FileName;
        // Set only by the partition search.
        bool Added = false;
    };
    using TFileEntries = std::vector<TFileEntry>;

    struct TDirectoryEntry
    {
        int64_t SectorNumber = 0;
        int64_t Inode = 0;
        TFileEntries FileEntries;
    };
    using TDirectoryEntries = std::vector<TDirectoryEntry>;

    // The extent list of the file read last, with what the data reads need to map a file block
    // quickly: the first file block of each extent, and whether the list was read completely
    // (as many extents as the inode counts), so that blocks past its end are a trailing hole.
    struct TLastDataExtents
    {
        // The drive record, and the device and first sector of the volume it held: the records
        // after a deleted drive move down the list, so one record may come to hold another volume.
        PDriveInfo DriveInfo = nullptr;
        std::string Device;
        int64_t FirstSector = 0;
        int64_t Inode = 0;
        TExtents Extents;
        std::vector<int64_t> FirstFileBlocks;
        int64_t TotalBlocks = 0;
        bool Complete = false;
        // A symbolic link's data is its target, read whole (at most 1024 bytes).
        bool IsLink = false;
        TBytes LinkTarget;
    };

    // The state of the partition search (inode cores, directory entries and directory-block
    // sectors found so far); kept empty until the search takes part.
    struct TPartRecInfo
    {
        TInodeCores InodeCores;
        TDirectoryEntries DirectoryEntries;
        std::vector<int64_t> DirectorySectors;
    };

    TXFS() = default;
    TXFS(const TXFS&) = delete;
    TXFS& operator=(const TXFS&) = delete;

    // ---- Superblock, volume info and volume start

    // True when the bytes at AStart hold an XFS superblock (AStart + 125 bytes are read).
    bool IsPartition(const TBytes& buf, int64_t AStart);
    // Parses the superblock at AStart into the drive's XFSInfo, sector count, free size and label.
    bool GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart);
    // Reads the superblock sector from the drive and parses it.
    bool GetDriveInfo(PDriveInfo ADriveInfo);
    bool IsSystemFilled(PDriveInfo ADriveInfo);
    // The volume's first sector from a superblock found at ASuperBlockSector of AParentDrive and
    // already parsed into ADriveInfo, by the allocation-group header that follows it.
    void GetFirstSectorFromSuperBlock(PDriveInfo AParentDrive, PDriveInfo ADriveInfo, int64_t ASuperBlockSector,
                                      bool& ASuperBlockCopy);

    // ---- Addressing

    // Sector (from the volume's start) of an allocation-group encoded block number.
    bool BlockNumberToSectorNumber(PDriveInfo ADriveInfo, int64_t ABlock, int64_t& ASectorNumber);
    // The sector that holds the inode's first byte, the sectors that hold the whole inode and its
    // byte offset inside the first one.
    bool InodeNumberToSectorNumber(PDriveInfo ADriveInfo, int64_t AInode, uint32_t& AGroup, int64_t& ARelativeInode,
                                   int64_t& ASectorNumber, int32_t& ASectorCount, int32_t& AOffset);

    // ---- Parsers of bytes already read (the building blocks of the walks)

    // An inode core at APosition; the position is advanced to the data fork. ABigTime: the
    // volume has the big-timestamp feature. Without ATimes the dates stay 0 (the file-data reads
    // need only the fork).
    bool ParseInodeCore(const TBytes& ABuffer, int64_t& APosition, TInodeCore& ACore, TByteOrder AByteOrder,
                        bool ABigTime = false, bool ATimes = true);
    // Appends the extents of ACount records at APosition (ACount 0: up to 256 validated records).
    // Answers the number of records decoded (holes not counted).
    int64_t ParseExtentList(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t APosition, int64_t ACount,
                            TExtents& AList, bool AFillHoles);
    bool ReadBtreeBlockHeader(const TBytes& ABuffer, int32_t& AHeaderSize, int32_t& ALevel, int32_t& ARecordCount);
    void ReadBtreePointers(const TBytes& ABuffer, int64_t AKeysPosition, int64_t ACount, std::vector<int64_t>& AList,
                           int64_t ASpace);
    // 0 (none), 1 (block form) or 2 (data block).
    int32_t GetDirectoryBlockKind(const TBytes& ABuffer, int64_t APosition, int32_t& AHeaderSize);
    void ParseDirectoryDataEntry(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t& APosition,
                                 int64_t& AFreeRegionEnd, int64_t& AOwnerInode, TFileEntries& AList);
    void ParseBlockDirectory(PDriveInfo ADriveInfo, const TBytes& ABuffer, int32_t AHeaderSize, int64_t& AOwnerInode,
                             TFileEntries& AList);
    void ParseDataDirectoryBlock(PDriveInfo ADriveInfo, const TBytes& ABuffer, int32_t AHeaderSize,
                                 int64_t& AOwnerInode, TFileEntries& AList);
    void ParseShortFormDirectory(const TBytes& ABuffer, int64_t APosition, bool AFileTypeFlag, const TInodeCore& ACore,
                                 TFileEntries& AList);

    // ---- Directories and inodes

    // Reads inode AInode: its core (type and size completed from the directory entry's AType)
    // and, for a directory with AReadDirectory, its entries. True when the core was read.
    bool ReadInode(PDriveInfo ADriveInfo, int64_t AInode, TInodeCore& ACore, TFileEntries& AList, TFileType AType,
                   bool AReadDirectory, bool AComputeSize);
    bool ReadDirectoryBlock(PDriveInfo ADriveInfo, int64_t ABlock, TFileEntries& AList);

    // ---- Analysis and listing

    void AnalyseSystem(int32_t ADriveNumber);
    void DoBeforeAnalyse(PDriveInfo ADriveInfo);
    void DoAfterAnalyse(PDriveInfo ADriveInfo);
    void GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten);
    // The pass over the internal log for removed entries: from the log's start while records
    // follow each other, the logged directory blocks and directory inodes are listed and their
    // entries analysed as deleted files.
    void AnalyseLog(int32_t ADriveNumber, bool AShowProgress);

    // ---- File data, fragments and size on disk

    void GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, const TFile& AFile, int64_t AStart, int64_t ASize,
                     int32_t IncDataSector);
    void GetFileFragments(const TFile& AFile, TFileFragments& AResult);
    int64_t GetSizeOnDisk(const TFile& AFile);

    // ---- Partition search: inode cores and directory blocks collected wherever they lie, found
    // volumes opened and analysed, entries matched with cores. Every sector number the search
    // keeps counts from the device's start (as sub-drives' FirstSector do).

    void PartRecDoBeforeAnalyse();
    // ASectorNumber: the absolute number of the block's first sector.
    void PartRecAnalyseSectors(const TBytes& buf, int32_t AParentDrive, int64_t ASectorNumber);
    // ASectorNumber: relative to the scanned drive's FirstSector.
    void PartRecAnalyseForNewDrive(int32_t AParentDrive, int64_t ASectorNumber);
    void PartRecDoAfterAnalyse(int32_t AParentDrive);
    // The new-partition test of a superblock found by the search: its volume's start from the
    // allocation-group header after it.
    bool PartRecReadCandidate(TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart, bool AddSuperblockOffset,
                              bool& ACopy);

private:
    // One cached run of inodes: the bytes of an inode cluster from its first block.
    struct TInodeCluster
    {
        TBytes Data;
    };
    // A walk's frame: the entries of one directory and the next one to visit.
    struct TWalkFrame
    {
        TFileEntries Children;
        size_t Next = 0;
        int64_t Inode = 0;
        bool Deleted = false;
    };
    // What identifies a listed file for the test "listed already" of the analysis walk.
    struct TListedKey
    {
        int64_t Parent = 0;
        int64_t FirstCluster = 0;
        bool Folder = false;
        std::string Name;
        bool operator==(const TListedKey&) const = default;
    };
    struct TListedKeyHash
    {
        size_t operator()(const TListedKey& AKey) const;
    };

    // Reads ALength bytes of the volume from byte AByteOffset (sector-aligned or not) into
    // ABuffer; IncDataSector is added to the sectors read. False when nothing could be read
    // (the buffer then holds zeros).
    bool ReadVolumeBytes(PDriveInfo ADriveInfo, int64_t AByteOffset, int64_t ALength, uint8_t* ABuffer,
                         int32_t AIncDataSector = 0);
    // The InodeSize bytes of an inode, through the walk's cluster cache when AUseCache.
    bool ReadInodeBytes(PDriveInfo ADriveInfo, int64_t AInode, TBytes& ABuffer, bool AUseCache);
    // Small file-data reads that follow each other on the volume (the files of a folder lie one
    // after another) come from a window of the device read at once, each window going on where
    // the last one ended when a piece runs past it: the piece is appended to AResult. False (and
    // AResult as it was) when this piece does not (another layout, a layer beneath the volume, a
    // read that did not arrive whole), for the caller to read it the ordinary way.
    bool ReadFromDataWindow(PDriveInfo ADriveInfo, int64_t AByteOffset, int64_t ALength, TBytes& AResult,
                            int32_t AIncDataSector);
    // The inode for the file-data reads, through a cache of its own of the last inode cluster
    // read (the files of a folder lie in few clusters); the caller holds FLastDataExtentsLock.
    bool ReadDataInodeBytes(PDriveInfo ADriveInfo, int64_t AInode, TBytes& ABuffer);
    // Where an inode's cluster lies: its first block (linear), its blocks and the inode's byte
    // in it. False for an inode outside the volume.
    bool InodeClusterOf(PDriveInfo ADriveInfo, int64_t AInode, int64_t& AFirst, int64_t& ABlocks, int64_t& AAt);
    bool SplitInodeNumber(PDriveInfo ADriveInfo, int64_t AInode, uint32_t& AGroup, int64_t& ARelativeInode);
    static TFileType ModeToFileType(uint32_t AMode);
    static TFileType EntryTypeToFileType(uint32_t AType);
    static TDateTime XFSTimeToDateTime(uint32_t ASeconds, uint32_t ANanoseconds);
    static TDateTime XFSBigTimeToDateTime(uint64_t ATime);
    static TFileType GuessFileTypeByName(const std::string& AName, bool AShortForm);
    bool IsBlockAnalysed(int64_t ABlock, bool AAdd);
    int64_t GetForkAllocatedSize(PDriveInfo ADriveInfo, const TInodeCore& ACore, const TBytes& ABuffer,
                                 int64_t APosition);
    // The B-tree of a data fork, from its root in the inode: the data walk appends every leaf's
    // extents (holes filled) to AList, the directory walk reads every directory block its leaves
    // name into AEntries. AVisited holds the nodes read so far.
    void ReadDataBtreeRoot(PDriveInfo ADriveInfo, const TInodeCore& ACore, const TBytes& ABuffer, int64_t APosition,
                           TExtents& AList, std::unordered_set<int64_t>& AVisited, int64_t& ARecords);
    void ReadDataBtreeBlock(PDriveInfo ADriveInfo, int64_t ABlock, int32_t AParentLevel, int32_t ADepth,
                            TExtents& AList, std::unordered_set<int64_t>& AVisited, int64_t& ARecords);
    void ReadDirectoryBtreeRoot(PDriveInfo ADriveInfo, const TInodeCore& ACore, const TBytes& ABuffer,
                                int64_t APosition, TFileEntries& AEntries);
    void ReadDirectoryBtreeBlock(PDriveInfo ADriveInfo, int64_t ABlock, int32_t AParentLevel, int32_t ADepth,
                                 TFileEntries& AEntries, bool& AStop);
    // Reads the directory blocks of one extent; False when the directory must stop.
    bool ReadDirectoryExtent(PDriveInfo ADriveInfo, const TExtent& AExtent, TFileEntries& AEntries);
    int32_t ReadDirectoryBlockKind(PDriveInfo ADriveInfo, int64_t ABlock, TFileEntries& AList, bool& AReadable);
    void ReadExtentDirectory(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t APosition, const TInodeCore& ACore,
                             TFileEntries& AList);

    // The walks.
    void AnalyseTree(int32_t ADriveNumber, bool AShowProgress);
    // Visits entry AEntry: adds its record and, for a directory to walk, pushes its entries.
    void AnalyseEntry(int32_t ADriveNumber, const TFileEntry& AEntry, int64_t AParentInode, bool ADeleted,
                      bool AShowProgress, std::vector<TWalkFrame>& AStack);
    void AddAnalysedFile(const TFile& AFile, bool AShowProgress);
    void ListTree(PDriveInfo ADriveInfo, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten, TFileArray& AResult);
    void ListEntry(PDriveInfo ADriveInfo, const TFileEntry& AEntry, int64_t AParentInode, bool ADeleted,
                   bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten, TFileArray& AResult, bool& CanBreak,
                   std::vector<TWalkFrame>& AStack);
    void AddToResult(PDriveInfo ADriveInfo, const TFile& AFile, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten,
                     TFileArray& AResult, bool& CanBreak);
    // The log pass.
    bool AnalyseLogRecord(int32_t ADriveNumber, int64_t& APosition);
    bool ReadLogRecord(PDriveInfo ADriveInfo, TBytes& AData, int64_t& APosition, TByteOrder& AByteOrder);
    bool ReadLogRecordHeader(PDriveInfo ADriveInfo, int64_t APosition, int64_t& AHeaderSize, int64_t& ADataLength,
                             TByteOrder& AByteOrder, TBytes& ASavedWords);
    bool ReadLogOperation(PDriveInfo ADriveInfo, const TBytes& AData, int64_t& AOffset, TByteOrder AByteOrder,
                          TDirectoryEntries& AEntries);
    static bool ReadLogOperationHeader(const TBytes& AData, int64_t& AOffset, int64_t& ALength);
    bool ReadLogBufferItem(PDriveInfo ADriveInfo, const TBytes& AData, int64_t& AOffset, TByteOrder AByteOrder,
                           int64_t AOperationLength, TDirectoryEntries& AEntries);
    bool ReadLogInodeItem(PDriveInfo ADriveInfo, const TBytes& AData, int64_t& AOffset, TByteOrder AByteOrder,
                          int64_t AOperationLength, TDirectoryEntries& AEntries);
    // Analyses the entries that AnalyseEntry pushed, as AnalyseTree does.
    void AnalyseStack(int32_t ADriveNumber, bool AShowProgress, std::vector<TWalkFrame>& AStack);

    // The partition search.
    void PartRecAnalyseInode(const TBytes& buf, int64_t AOffset, int64_t ASector, int32_t AParentDrive);
    void PartRecAnalyseDirectoryBlock(const TBytes& buf, int64_t AOffset, int64_t ASector, int32_t AParentDrive);
    void AddInodeCore(const TInodeCore& ACore);
    const TInodeCore* FindInodeCore(int64_t AInode) const;
    // The stored entry's index, or -1 for an entry without file entries.
    int64_t MergeDirectoryEntry(const TDirectoryEntry& AEntry);
    static bool IsSameFileEntry(const TFileEntry& A, const TFileEntry& B);
    int64_t StoreDirectoryEntry(TDirectoryEntry AEntry);
    void AddFilesForInode(int32_t AParentDrive, const TInodeCore& ACore);
    void AddFilesForDirectoryEntry(int32_t AParentDrive, int64_t AEntry);
    void AddFilesOfInode(int32_t ADriveNumber, const TInodeCore& ACore);
    void AddFilesOfDirectoryEntry(int32_t ADriveNumber, int64_t AEntry, bool AOnlyNotAdded, bool ACheckLocation);
    void AddFoundFile(int32_t ADriveNumber, int64_t AParentInode, const TInodeCore& ACore, TFileEntry& AEntry,
                      bool ACheckLocation);
    void AnalyseFoundDrive(int32_t ADriveNumber);
    void RereadDirectorySector(int32_t ADriveNumber, int64_t ASector);
    // Parses a found block with the volume's values and merges it; the stored entry's index.
    int64_t ParseFoundDirectoryBlock(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t ASector);
    void CloseFinishedSubDrives(int32_t AParentDrive, int64_t ASector, bool AForced);
    void PartRecAddLostFiles(int32_t AParentDrive);
    void AddLostFile(int32_t ADriveNumber, int64_t AParentInode, const TFileEntry& AEntry);
    // The open XFS sub-drives of the scanned drive, in the order of its SubDrives.
    std::vector<int32_t> OpenXFSSubDrives(int32_t AParentDrive) const;

    // A record prepared from a directory entry (the fields of the entry; parent from the inode).
    TFile PrepareFile(PDriveInfo ADriveInfo, int32_t ADriveNumber, const TFileEntry& AEntry, int64_t AParentInode,
                      bool ADeleted);

    // The extents of a file (through the one-file cache); never touches the walk's state.
    std::shared_ptr<const TLastDataExtents> LoadFileExtents(PDriveInfo ADriveInfo, const TFile& AFile);
    // AComplete: as many extents as the inode counts were read.
    void ReadFileExtents(PDriveInfo ADriveInfo, int64_t AInode, TExtents& AExtents, bool& AComplete,
                         TLastDataExtents* ALink = nullptr);
    // A link's target: in the inode's literal area, or in blocks (behind a header in each block
    // on volumes with checksums).
    void ReadLinkTarget(PDriveInfo ADriveInfo, const TInodeCore& ACore, const TBytes& ABuffer, int64_t APosition,
                        TBytes& ATarget);
    // The volume block of file block AIndex: False when no extent covers it; AVolumeBlock 0 for a
    // hole; AUnwritten for a preallocated block; ARunLength the blocks from AIndex to the end of
    // its extent.
    static bool FileBlockToVolumeBlock(const TLastDataExtents& AExtents, int64_t AIndex, int64_t& AVolumeBlock,
                                       bool& AUnwritten, int64_t& ARunLength);

    TPartRecInfo FPartRecInfo;
    // Blocks already read in the current walk (B-tree nodes and directory blocks), kept as a
    // hash set: a walk asks for every block it reads.
    std::unordered_set<int64_t> FAnalysedBlocks;
    int64_t FAnalysedInodeCount = 0;
    // The extent list of the file read last. GetFileData runs on the preview worker too: the
    // pointer is swapped under FLastDataExtentsLock and the list it points to never changes.
    std::shared_ptr<const TLastDataExtents> FLastDataExtents;
    std::mutex FLastDataExtentsLock;
    // The inode cluster the last file-data map came from, with the drive record, device and first
    // sector of its volume (under FLastDataExtentsLock).
    PDriveInfo FDataClusterDrive = nullptr;
    std::string FDataClusterDevice;
    int64_t FDataClusterFirstSector = 0;
    int64_t FDataClusterFirst = -1;
    TBytes FDataCluster;
    // The inode of the file-data map being read (under FLastDataExtentsLock).
    TBytes FDataInode;
    // The data window: the device it was read from (none while Valid is False), the device byte
    // it starts at and its bytes; the drive and device byte where the last small read ended
    // (under FDataWindowLock). A volume analysed again starts without one.
    struct TDataWindow
    {
        bool Valid = false;
        std::string Device;
        int64_t Begin = 0;
        TBytes Bytes;
        PDriveInfo LastDrive = nullptr;
        int64_t LastEnd = -1;
    };
    void ForgetDataWindow();
    TDataWindow FDataWindow;
    std::mutex FDataWindowLock;

    // State of the current walk (engine thread only): the inode clusters read (by the linear
    // number of their first block, in reading order for eviction), the directories walked, the
    // drive and whether its volume has big time stamps, and the files the analysis listed.
    std::map<int64_t, TInodeCluster> FInodeClusters;
    std::vector<int64_t> FInodeClusterOrder;
    PDriveInfo FInodeClustersDrive = nullptr;
    std::unordered_set<int64_t> FWalkedDirectories;
    std::unordered_map<TListedKey, int32_t, TListedKeyHash> FListedFiles;
    bool FListedFilesComplete = false;
    int32_t FAnalysedDrive = -1;

    // The log pass's buffers, reused from record to record: a record's header sectors and saved
    // cycle words, its data, and the one copy of a logged directory block.
    TBytes FLogHeader;
    TBytes FLogSavedWords;
    TBytes FLogData;
    TBytes FLogBlock;
    // What the log pass visited (records by log block, inode items by number, buffer items by
    // first sector), kept only when set.
    struct TLogTrace
    {
        std::vector<int64_t> Records;
        std::vector<int64_t> InodeItems;
        std::vector<int64_t> BufferItems;
    };
    TLogTrace* FLogTrace = nullptr;

    // Indexes of the partition search's lists: cores by number (into InodeCores), stored
    // directory entries by (sector, inode), file entries by inode (directory, entry).
    struct TSectorInodeHash
    {
        size_t operator()(const std::pair<int64_t, int64_t>& AKey) const
        {
            return std::hash<int64_t>()(AKey.first) * 31 + std::hash<int64_t>()(AKey.second);
        }
    };
    std::unordered_map<int64_t, size_t> FPartRecCores;
    std::unordered_map<std::pair<int64_t, int64_t>, size_t, TSectorInodeHash> FPartRecDirectories;
    std::unordered_multimap<int64_t, std::pair<size_t, size_t>> FPartRecEntriesByInode;
};

extern TXFS* XFS;

// Creates the reader and fills the reader table's entry of fsXFS; FreeXFSReader frees it.
void RegisterXFSReader(TDrives& ADrives);
void FreeXFSReader();
