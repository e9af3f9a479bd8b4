// The ext2/ext3/ext4 reader: recognition of the superblock and the volume's geometry, the block
// groups with their bitmaps, inodes read through a sector cache, block maps, extent trees and
// inline data, a found file's data, fragments and size on disk; directory blocks with the removed
// entries in their records' tails, the listing and analysis walks, the free-block scan for
// directories of removed folders and the journal pass that gives removed files their maps back.
#pragma once

#include "e_uDrives.h"
#include "e_uTypes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class TExtX
{
public:
    // The kinds of inode; only directories and regular files are read.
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

    // One run of a file's blocks in file order; Start 0 is a hole that reads as zeros (also an
    // extent that was allocated but never written).
    struct TDataBlock
    {
        int64_t Start = 0;
        int64_t Count = 0;
        bool operator==(const TDataBlock&) const = default;
    };
    using TDataBlocks = std::vector<TDataBlock>;

    // What an inode says about its file.
    struct TAnalyzedInode
    {
        TFileType FileType = ftUnknown;
        int64_t Size = 0;
        // UTC.
        TDateTime dtAccessed = 0;
        TDateTime dtInodeChanged = 0;
        TDateTime dtModified = 0;
        // The ext4 creation time when the inode's extra fields hold it, else 0.
        TDateTime dtCreated = 0;
        bool FileAdded = false;
        TDataBlocks DataBlocks;
        // The file's bytes live in the inode itself (inline data): the first 60 in the block-map
        // area, the rest in the extended attribute "system.data". Such a file has no runs.
        bool HasInlineData = false;
        TBytes InlineData;
        // False when the map was cut short by damage (a block number beyond the volume, a bad
        // extent node, an unreadable map block): the runs then end before the file does. A map
        // that simply ends before the file's size leaves a trailing hole run instead.
        bool MapComplete = true;
    };

    // The runs of the file asked for last, keyed by the drive, the inode number and the
    // journal position of the inode copy they came from.
    struct TLastDataBlocks
    {
        PDriveInfo DriveInfo = nullptr;
        std::string Drive;
        int64_t FirstSector = 0;
        uint32_t Inode = 0;
        int64_t JournalPosition = 0;
        std::shared_ptr<const TAnalyzedInode> InodeInfo;
    };

    // One slot of the inode-table sector cache: sectors from Sector on (counted from the
    // drive's FirstSector). The drive's path and first sector guard against a record that a
    // change of the drive list has given to another drive.
    struct TLastInodeData
    {
        PDriveInfo DriveInfo = nullptr;
        std::string Drive;
        int64_t FirstSector = 0;
        int64_t Sector = 0;
        TBytes buf;
    };
    using TLastInodeDatas = std::vector<TLastInodeData>;

    // One entry of a directory block; Deleted when it was found in the unused tail of a live
    // record (or is a live record whose inode is 0).
    struct TDirectoryEntry
    {
        uint32_t Inode = 0;
        bool Deleted = false;
        TFileType FileType = ftUnknown;
        std::string FileName;
    };
    using TDirectoryEntries = std::vector<TDirectoryEntry>;

    // A found file whose inode had lost its size, waiting for the journal pass.
    struct TZeroedFile
    {
        int64_t FirstCluster = 0;
        int32_t FileNumber = -1;
        int32_t DataBlocksCount = 0;
    };
    using TZeroedFiles = std::vector<TZeroedFile>;
    struct TZeroedDrive
    {
        int32_t DriveNumber = -1;
        TZeroedFiles ZeroedFiles;
    };
    using TZeroedDrives = std::vector<TZeroedDrive>;

    // The bound of the inode sector cache, and the sectors a miss reads at least.
    static constexpr int32_t cInodeCacheSlots = 1024;
    static constexpr int32_t cInodeCacheSectors = 256;
    // The longest single data read of GetFileData.
    static constexpr int64_t cMaxDataRead = int64_t(1) << 20;
    // The free-block scan and the journal pass read in requests of this many bytes.
    static constexpr int64_t cScanRead = int64_t(4) << 20;
    // The longest run of unanalysed blocks parsed at once by the scan.
    static constexpr int64_t cScanRunBlocks = 128;
    // The journal blocks the pass looks at, at most.
    static constexpr int64_t cMaxJournalBlocks = 32768;

    TExtX();
    TExtX(const TExtX&) = delete;
    TExtX& operator=(const TExtX&) = delete;

    // ---- The volume and its superblock

    // True when the 1024 bytes at AStart are an ext superblock of sane geometry.
    bool IsPartition(const TBytes& buf, int64_t AStart) const;
    // fsExt4, fsExt3 or fsExt2 by the superblock's features; fsUnknown on an error.
    TFileSystem GetFileSystem(const TBytes& buf, int64_t AStart) const;
    // Parses the superblock at AStart into the drive record; True when the volume can be read.
    // AdditionalCheck (the partition search) asks for the stricter tests of a found copy.
    bool GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart, bool AdditionalCheck);
    // Reads the drive's superblock (the main one, or the copy SuperBlockSector names) and parses
    // it; with AFillTable the block groups are built too, with data bitmaps.
    bool GetDriveInfo(PDriveInfo ADriveInfo, bool AFillTable, bool AdditionalCheck);
    // SuperBlockSector from the superblock at AStart (the main one or a copy in a later group);
    // ACopy tells which. GetDriveInfo must have set the geometry before.
    void GetFirstSectorFromSuperblock(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart, bool& ACopy);
    // The block of the group descriptor table that belongs to the superblock in use.
    uint32_t GetMainGroupDescriptorsLocation(PDriveInfo ADriveInfo) const;
    // True when the geometry every read needs is known.
    bool IsSystemFilled(PDriveInfo ADriveInfo) const;

    // ---- Block groups

    // Rebuilds AGroups for the drive from its group descriptor table; also counts the used
    // directories of the descriptors into FTotalFolders.
    void FillGroups(PDriveInfo ADriveInfo, bool AFillDataBitmap, TExtXGroups& AGroups);
    int64_t TotalFolders() const { return FTotalFolders; }

    // ---- Found files

    // AResult := at most ASize bytes of the file's data from AStart; IncDataSector is added to
    // every data sector read (the RAID layout search's shift). Holes read as zeros; a range
    // the map cannot serve, or that a damaged map does not reach, makes the result shorter.
    void GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, TFile& AFile, int64_t AStart, int64_t ASize,
                     int32_t IncDataSector);
    // The file's runs as sectors of its drive, in file order; holes have FirstSectorInDrive -1.
    void GetFileFragments(const TFile& AFile, TFileFragments& AResult);
    // The bytes of the blocks the file occupies (holes, unwritten extents and inline data do
    // not count); its size when its inode cannot be read.
    int64_t GetSizeOnDisk(const TFile& AFile);

    // ---- Listing and analysis

    // Appends one record per entry below the root directory (only the root's entries with
    // ARootDirOnly) to AResult, with drive number -1; each goes to OnFilesGotten as it is
    // found, and a CanBreak set there ends the listing. A directory met twice is listed, not
    // walked again.
    void GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten);
    // The full analysis: the tree walk, the scan of unanalysed data blocks for directories of
    // removed folders and the journal pass; Analysed aiFull only when nothing stopped it.
    void AnalyseSystem(int32_t ADriveNumber);

    // ---- Around an analysis and the partition search

    // Empties the files waiting for the journal pass.
    void DoBeforeAnalyse(PDriveInfo ADriveInfo);
    // Empties the files waiting for the journal pass and releases the inode sector cache.
    void DoAfterAnalyse(PDriveInfo ADriveInfo);
    // The partition search's operations.
    void PartRecDoBeforeAnalyse();
    // Collects every directory block that begins in buf (256 sectors of parent ADriveNumber from
    // sector ASectorNumber) and gives it to a found volume it belongs to.
    void PartRecAnalyseSectors(const TBytes& buf, int32_t ADriveNumber, int64_t ASectorNumber);
    // The newest ext candidate of the search that reaches the sector becomes a sub-drive of the
    // searched drive, with its block groups.
    void PartRecAnalyseForNewDrive(int32_t ADriveNumber, int64_t ASectorNumber);
    // A found volume is complete: the blocks no volume has taken that lie in it are added as
    // removed folders, then the journal pass runs.
    void PartRecDriveAnalysed(int32_t ADriveNumber);
    // The end of the search: the open volumes are completed, the blocks left go to one volume
    // (a new ext4 one when the parent has none), and the collection is emptied.
    void PartRecDoAfterAnalyse(int32_t ADriveNumber);
    // A volume found once through its main superblock and once through a copy counts as two.
    bool PartRecIsSameDrives(const TDriveInfo* ADrive1, const TDriveInfo* ADrive2) const;
    // The new-partition test: the superblock at AStart (plus its 1024 bytes with
    // AddSuperblockOffset, else plus 1024 mod the sector size) read into the candidate, whose
    // FirstSector (the sector of the structure) moves to the volume's start.
    bool PartRecReadCandidate(TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart, bool AddSuperblockOffset,
                              bool& ACopy);

    // A directory block the partition search met in the raw data: where it begins (a sector
    // counted like FirstSector), whether a volume has taken its entries, and its parsed entries
    // (names and inode numbers only, never the block's bytes: the list grows with the disk).
    struct TPartRecDirectoryEntry
    {
        int64_t SectorNumber = 0;
        bool Added = false;
        TDirectoryEntries DirectoryEntries;
    };
    size_t PartRecDirectoryCount() const { return FPartRecDirectoryEntries.size(); }

private:
    friend class TExtXInspector;

    // ---- Directory blocks (also for the partition search)

    // Parses AData from APos to its end, appending the entries; ABytes := the bytes consumed.
    // True when the end of the data was reached. AFromScan: the block was found by scanning, so
    // a first block must begin with the "." / ".." pattern and only folders and regular files
    // are taken.
    bool ParseDirectoryBlock(const TBytes& AData, int64_t APos, bool AFirstBlock, bool AFromScan,
                             TDirectoryEntries& AEntries, uint32_t& ABytes);
    // Reads and parses a directory's blocks.
    void ParseDirectoryBlocks(PDriveInfo ADriveInfo, const TDataBlocks& ADataBlocks, uint32_t& ABytes,
                              TDirectoryEntries& AEntries, bool AFromScan);
    // The entries of directory AInode: from its blocks, or from the inode itself for an inline
    // directory (whose "." and ".." are made from the inode number and the stored parent).
    void ReadDirectoryEntries(PDriveInfo ADriveInfo, uint32_t AInode, const TAnalyzedInode& AInodeInfo,
                              TDirectoryEntries& AEntries);
    // The 24-byte start of a directory's first block.
    static bool IsDirectoryStart(const TBytes& AData, int64_t APos);
    static bool IsDirectoryStart(const uint8_t* AData, int64_t ALength, int64_t APos);
    static TFileType DirEntryTypeToFileType(uint8_t AType);
    static int64_t MinimalRecordLength(const TBytes& AData, int64_t APos);
    // Size, times and type of any inode in use (devices, FIFOs and sockets too), for the listing
    // of entries that ReadInode does not read.
    bool ReadInodeStat(PDriveInfo ADriveInfo, uint32_t AInode, TAnalyzedInode& AInodeInfo);

    // ---- The walks

    // Adds the entries of one directory (after "." and "..") to the found-file list; AFromScan
    // marks them removed, adds them only once per parent and only under the name rules of
    // scanned entries. False when the continue flag was cleared.
    bool AddDirectoryEntries(int32_t ADriveNumber, const TDirectoryEntries& AEntries, bool AFromScan);
    // Flags the runs' blocks as analysed, last to first; a run whose first block was flagged
    // before is dropped.
    void SetDirectoryBlocksAnalysed(PDriveInfo ADriveInfo, TDataBlocks& ADataBlocks);
    void AnalyseRootDirectory(int32_t ADriveNumber);
    void AnalyseFreeBlocks(int32_t ADriveNumber);
    void AnalyseGroupFreeBlocks(int32_t ADriveNumber, int64_t AGroup, int64_t AOrdinal, int64_t AGroupCount);
    // The unanalysed run that starts at ABlock (1 to 128 blocks); False when ABlock is flagged.
    bool FindUnanalysedRun(PDriveInfo ADriveInfo, int64_t ABlock, TDataBlock& ARun) const;
    // Reads ACount blocks from ABlock into ABuffer (zeros where the drive ends or a read fails).
    bool ReadBlocks(PDriveInfo ADriveInfo, int64_t ABlock, int64_t ACount, TBytes& ABuffer);

    // ---- The partition search's directory blocks

    // Gives the record to the volume when it lies inside it; AStrict asks that the block be the
    // first block of its "." inode, and then entries are removed only by the bitmap or the tail.
    void AddPartRecDirectory(int32_t ADriveNumber, TPartRecDirectoryEntry& ARecord, bool AStrict);
    void AddPartRecDirectoryToSubDrives(int32_t AParentDrive, TPartRecDirectoryEntry& ARecord, bool AStrict);
    // Every collected record, newest first.
    void AddPartRecDirectories(int32_t ADriveNumber, bool AStrict);

    // ---- The journal pass

    void AddZeroedFile(int32_t ADriveNumber, int64_t AFirstCluster, int32_t AFileNumber);
    void DeleteZeroedDrive(int32_t ADriveNumber);
    void AnalyseJournal(int32_t ADriveNumber, bool AShowProgress);
    bool ReadJournalSuperblock(int32_t ADriveNumber);
    void AnalyseJournalBlocks(int32_t ADriveNumber, bool AShowProgress);
    // Appends the file-system blocks the descriptor tags name to ATargets.
    void ParseDescriptorBlock(PDriveInfo ADriveInfo, const TBytes& ABlock, std::vector<int64_t>& ATargets) const;
    void AnalyseJournalInodeBlock(int32_t ADriveNumber, const TBytes& ABlock, int64_t APosition, int64_t ATarget);
    // The first inode that block ATarget of an inode table holds.
    bool BlockToFirstInode(PDriveInfo ADriveInfo, int64_t ATarget, uint32_t& AInode) const;
    void CheckJournalInodeCopy(int32_t ADriveNumber, int64_t AInode, const TBytes& ABlock, int64_t AOffset,
                               int64_t ASize, int64_t APosition);

    // ---- Inodes, for the directory walk, the journal pass and the partition search

    // Locates, reads and parses inode AInode of the drive; False for inode 0, an inode of a
    // group the table does not hold, a failed read, or an inode that is not a directory, a
    // regular file or a symbolic link (whose data is its target).
    bool ReadInode(PDriveInfo ADriveInfo, uint32_t AInode, TAnalyzedInode& AInodeInfo);
    // Parses the inode at AOffset of AData (also an inode copy from the journal).
    bool ParseInode(PDriveInfo ADriveInfo, const TBytes& AData, int64_t AOffset, TAnalyzedInode& AInodeInfo);
    // True when the on-disk inode bitmap says the inode is free; ALoad loads the bitmap of its
    // group first when it is not in memory yet.
    bool IsInodeFree(PDriveInfo ADriveInfo, int64_t AInode, bool ALoad);
    // The analysed flags of data blocks (the analysis walk and the free-block scan).
    void SetBlockAnalysed(PDriveInfo ADriveInfo, int64_t ABlock, bool& AWasAnalysed);
    bool IsBlockAnalysed(PDriveInfo ADriveInfo, int64_t ABlock) const;

    // The running state of one map parse: the blocks of the file still to be mapped, the runs
    // found so far, the logical block reached, the data blocks mapped (a map cannot own more
    // blocks than the volume has) and the extent blocks visited (a tree block is visited once).
    struct TMapParse
    {
        PDriveInfo Drive = nullptr;
        int64_t Remaining = 0;
        int64_t Position = 0;
        int64_t MappedBlocks = 0;
        bool Damaged = false;
        TDataBlocks* Runs = nullptr;
        std::set<int64_t> VisitedNodes;
    };

    // Private tests on a superblock buffer.
    static bool IsDynamicRevision(const TBytes& buf, int64_t AStart);
    static bool HasExtents(const TBytes& buf, int64_t AStart);
    static bool HasFlexibleBlockGroups(const TBytes& buf, int64_t AStart);
    static bool HasInodesExtendedAttributes(const TBytes& buf, int64_t AStart);
    static bool HasJournal(const TBytes& buf, int64_t AStart);
    // The size rules of an ext superblock (block size 1-64 KiB, inode size, counts per group).
    static bool HasSaneGeometry(const TBytes& buf, int64_t AStart);

    // Sector of block ABlock counted from the drive's FirstSector (the block's first byte when a
    // block is smaller than a sector).
    int64_t BlockToSector(PDriveInfo ADriveInfo, int64_t ABlock) const;

    // DataLocation of group AGroup of AGroupCount, and its data bitmap when asked for.
    void FillGroupDataLocation(PDriveInfo ADriveInfo, TExtXGroups& AGroups, uint32_t AGroup, int64_t AGroupCount,
                               uint32_t ADescriptorBlocks, uint32_t AFreeBlocks, bool AFillDataBitmap);
    static void SetSuperblockCopies(TExtXGroups& AGroups);
    static bool IsSuperblockCopyGroup(uint64_t AGroup);
    void LoadInodeBitmap(PDriveInfo ADriveInfo, uint32_t AGroup);
    // The group of a block, -1 when the block lies before the first group.
    int64_t GroupOfBlock(PDriveInfo ADriveInfo, int64_t ABlock) const;

    bool GetInodeSectors(PDriveInfo ADriveInfo, int64_t ASector, int32_t ACount, TBytes& AInode, int64_t AInodeOffset,
                         int64_t AInodeSize);
    // Reads one block of the volume into ABuffer; False when it could not be read whole.
    bool ReadBlock(PDriveInfo ADriveInfo, int64_t ABlock, TBytes& ABuffer);

    void ParseInlineData(const TBytes& AData, int64_t AOffset, int64_t AInodeSize, TAnalyzedInode& AInodeInfo);
    bool ParseBlockList(TMapParse& AParse, const TBytes& AData, int64_t AOffset, int64_t ACount);
    bool ParseIndirectBlock(TMapParse& AParse, int64_t ABlock);
    bool ParseDoubleIndirectBlock(TMapParse& AParse, int64_t ABlock);
    bool ParseTripleIndirectBlock(TMapParse& AParse, int64_t ABlock);
    // One level of indirect blocks: ALevel 1 single, 2 double, 3 triple.
    bool ParseIndirectLevel(TMapParse& AParse, int64_t ABlock, int32_t ALevel);
    static void AddBlock(TMapParse& AParse, int64_t ABlock);
    static void AddHole(TMapParse& AParse, int64_t ACount);

    // AMaxDepth -1: any depth; else the node must be shallower. ALength: the bytes the node may
    // use from AOffset (the 60 bytes of the inode's map, or a whole tree block).
    bool ParseExtentNode(TMapParse& AParse, const TBytes& AData, int64_t AOffset, int64_t ALength, int32_t AMaxDepth);
    static bool ReadExtentHeader(const TBytes& AData, int64_t AOffset, int32_t& AEntries, int32_t& ADepth);
    bool ReadExtentBlock(TMapParse& AParse, int64_t ABlock, int32_t AMaxDepth);
    bool ParseExtentLeaf(TMapParse& AParse, const TBytes& AData, int64_t AAt, int64_t AEnd, int32_t ACount);
    static void AddExtent(TMapParse& AParse, int64_t ALogical, int64_t APhysical, int64_t ACount);

    // The runs of the file (through the journal copy of its inode when it has one), from the
    // cache when it holds them.
    std::shared_ptr<const TAnalyzedInode> GetDataBlocks(PDriveInfo ADriveInfo, const TFile& AFile);
    void ReadJournalData(PDriveInfo ADriveInfo, TBytes& AResult, int64_t AStart, int64_t ASize);
    // The journal file's inode, from its own cache.
    std::shared_ptr<const TAnalyzedInode> GetJournalBlocks(PDriveInfo ADriveInfo);
    // Appends at most ASize bytes of the data that AInodeInfo maps, from AStart, to AResult.
    void ReadData(PDriveInfo ADriveInfo, const TAnalyzedInode& AInodeInfo, int64_t AStart, int64_t ASize,
                  int32_t IncDataSector, TBytes& AResult);
    // Appends ACount bytes of the volume from byte APosition to AResult, in reads of at most
    // cMaxDataRead; what cannot be read stays zero. False when the buffer cannot grow.
    bool AppendVolumeBytes(PDriveInfo ADriveInfo, int64_t APosition, int64_t ACount, int32_t IncDataSector,
                           TBytes& AResult);

    // The folders the group descriptors announce, and those added by the analysis walk.
    int64_t FTotalFolders = 0;
    int64_t FAnalyzedFolders = 0;
    // Per drive, the found files whose inode had lost its size (sorted by inode).
    TZeroedDrives FZeroedDrives;
    // The directory blocks of the running partition search, in scan order.
    std::vector<TPartRecDirectoryEntry> FPartRecDirectoryEntries;
    // The directories the running analysis walk has entered (a loop is walked once).
    std::set<uint32_t> FWalkedDirectories;

    // The caches are shared by the engine's thread and the preview's worker: FLock guards them
    // (never held across a message pump or a map parse).
    std::mutex FLock;
    TLastDataBlocks FLastDataBlocks;
    TLastInodeDatas FLastInodeDatas;
    int32_t FLastInodeDataNumber = 0;
    // (drive, first sector) -> slot of FLastInodeDatas.
    std::map<std::pair<PDriveInfo, int64_t>, int32_t> FInodeDataIndex;
    // The journal file's runs, apart from FLastDataBlocks so that reading the journal and
    // reading files do not evict each other.
    TLastDataBlocks FJournalBlocks;
};

extern TExtX* ExtX;

// Creates the reader (once) and makes it the reader of fsExt2, fsExt3 and fsExt4; FreeExtXReader
// frees it.
void RegisterExtXReader(TDrives& ADrives);
void FreeExtXReader();
