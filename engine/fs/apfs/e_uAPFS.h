// The APFS reader (read only): object headers and their Fletcher-64 checksums, B-tree nodes and
// object maps, the container superblock chosen through the checkpoint descriptor area, the
// volume superblocks, the walk of a volume's file-system tree, and the map of the container's
// structures for the hex viewer.
#pragma once

#include "e_uDrives.h"
#include "e_uTypes.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class TAPFS
{
public:
    // ---- Objects and B-tree nodes

    enum TObjectFlag : uint8_t
    {
        ofVirtual = 0x01,
        ofEphemeral = 0x02,
        ofPhysical = 0x04,
        ofNoHeader = 0x08,
        ofEncrypted = 0x10,
        ofNonPersistent = 0x20
    };
    using TObjectFlags = uint8_t;

    struct TObjectHeader
    {
        int64_t ObjectID = 0;
        int64_t TransactionID = 0;
        uint8_t ObjectType = 0;
        TObjectFlags Flags = 0;
        uint8_t SubType = 0;
    };

    enum TNodeFlag : uint16_t
    {
        nfRoot = 0x0001,
        nfLeaf = 0x0002,
        nfFixedKVSize = 0x0004,
        nfCheckKoffInval = 0x8000
    };
    using TNodeFlags = uint16_t;

    struct TNodeHeader
    {
        TNodeFlags Flags = 0;
        uint16_t Level = 0;
        uint32_t KeysCount = 0;
        uint16_t TableOffset = 0;
        uint16_t TableLength = 0;
    };

    enum TBtreeFlag : uint32_t
    {
        bfSequentialInsert = 0x02,
        bfAllowGhosts = 0x04,
        bfEphemeral = 0x08,
        bfPhysical = 0x10,
        bfNonPersistent = 0x20,
        bfKVNonAligned = 0x40
    };
    using TBtreeFlags = uint32_t;

    struct TBtreeInfo
    {
        TBtreeFlags Flags = 0;
        uint32_t KeySize = 0;
        uint32_t ValueSize = 0;
    };

    struct TBtreeTOCElement
    {
        uint32_t KeyOffset = 0;
        uint32_t KeyLength = 0;
        uint32_t ValOffset = 0;
        uint32_t ValLength = 0;
    };
    using TBtreeTOCElements = std::vector<TBtreeTOCElement>;

    struct TMapElement
    {
        int64_t ObjectID = 0;
        int64_t TransactionID = 0;
        int64_t Address = 0;
        uint32_t Size = 0;
    };
    // Ascending by object identifier, then by transaction: an identifier's last element is its
    // newest version.
    using TMap = std::vector<TMapElement>;

    // ---- Checkpoints

    struct TChpDataArea
    {
        int64_t ID = 0;
        int64_t SectorNumber = 0;
    };
    // Descending by ID, one element per ID.
    using TChpDataAreas = std::vector<TChpDataArea>;

    // ---- The file-system tree

    enum TFileType : uint8_t
    {
        ftUnknown,
        ftFIFO,
        ftCharacterDevice,
        ftDirectory,
        ftBlockDevice,
        ftRegularFile,
        ftSymbolicLink,
        ftSocket,
        ftWhiteout
    };

    struct TFileExtent
    {
        bool Deleted = false;
        int64_t ID = 0;
        std::vector<int64_t> Blocks;
    };
    // Ascending by ID, one entry per ID.
    using TFileExtents = std::vector<TFileExtent>;

    struct TDirEntry
    {
        bool Deleted = false;
        int64_t ID = 0;
        int64_t ParentID = 0;
        TFileType FileType = ftUnknown;
        TDateTime dtAdded = 0;
        std::string Name;
    };
    // Ascending by ID, one entry per ID (the first one found).
    using TDirEntries = std::vector<TDirEntry>;

    struct TExtField
    {
        uint8_t AType = 0;
        uint16_t Size = 0;
    };
    using TExtFields = std::vector<TExtField>;

    // The node blocks one volume's walks have visited: a hash set for the test, and the blocks in
    // the order they were first met.
    struct TAnalysedBlockSet
    {
        std::unordered_set<int64_t> Blocks;
        std::vector<int64_t> Order;
    };

    // What a walk of one volume's file-system tree found (raw APFS identifiers).
    struct TTreeWalk
    {
        TFileArray Files;
        TFileExtents Extents;
        TDirEntries DirEntries;
    };

    // ---- File data

    struct TExtent
    {
        int64_t FileOffset = 0; // bytes
        int64_t Block = 0;      // the first block; 0 for a hole
        int64_t Count = 0;      // blocks
    };
    // Sorted by FileOffset, one element per FileOffset, holes in between.
    using TExtents = std::vector<TExtent>;

    // One file's extents with the logical block each starts at (StartBlocks[I] is the sum of
    // the counts before extent I), so that a block is found by binary search.
    struct TExtentList
    {
        TExtents Extents;
        std::vector<int64_t> StartBlocks;
        int64_t TotalBlocks = 0;
    };

    // The extents of the last file asked for; shared so that a read in progress keeps its list
    // while another thread asks for another file.
    struct TLastDataExtents
    {
        const TDriveInfo* DriveInfo = nullptr;
        int64_t FileID = -1;
        std::shared_ptr<const TExtentList> Extents;
    };

    // ---- Container start from physical objects

    // A physical object found at Sector whose identifier (its own block number) is Block.
    struct TPhysicalBlockAddress
    {
        int64_t Sector = 0;
        int64_t Block = 0;
    };
    using TPhysicalBlockAddresses = std::vector<TPhysicalBlockAddress>;

    struct TCoincidence
    {
        int64_t FirstSector = 0;
        uint32_t BlockSize = 0;
        int32_t Count = 0;
    };
    using TCoincidences = std::vector<TCoincidence>;

    // ---- The partition search

    // One volume into which found records go; entry 0 of the list is the pending slot (Disk and
    // Volume -1) that collects the records met before any volume is known.
    struct TPartRecAddedVolume
    {
        int64_t FirstSector = 0;
        int32_t Disk = -1;
        int32_t Volume = -1;
        uint32_t BlockSize = 0;
        TUUID UUID{};
        TFileArray Files;
        TFileExtents FileExtents;
        TDirEntries DirEntries;
    };
    using TPartRecAddedVolumes = std::vector<TPartRecAddedVolume>;
    using TAPFSVolumes = std::vector<TAPFSVolume>;

    // The counts of the (start, block size) pairs that neighbouring anchors give, kept as the
    // anchors arrive: each new anchor adds one pair, so no pair is counted twice.
    class TContainerStartCounter
    {
    public:
        void Clear();
        // Adds the anchor and its pair with the anchor before it; True with the start and size
        // of the first pair (in the order of the anchors) that reached AMinCount and whose
        // container is not among AExcluded.
        bool Add(const TPhysicalBlockAddress& AAddress, int32_t ABytesPerSector, int32_t AMinCount,
                 const TPartRecAddedVolumes& AExcluded, int64_t& AStart, uint32_t& ABlockSize);
        size_t AnchorCount() const { return FAnchors; }

    private:
        struct TKeyHash
        {
            size_t operator()(const std::pair<int64_t, uint32_t>& AKey) const
            {
                return std::hash<int64_t>()(AKey.first) * 31 + AKey.second;
            }
        };
        size_t FAnchors = 0;
        TPhysicalBlockAddress FLast;
        std::unordered_map<std::pair<int64_t, uint32_t>, int32_t, TKeyHash> FCounts;
        // The pairs that reached the count asked for, in the order they reached it.
        std::vector<std::pair<int64_t, uint32_t>> FReached;
    };

    TAPFS() = default;
    TAPFS(const TAPFS&) = delete;
    TAPFS& operator=(const TAPFS&) = delete;

    // ---- Recognition and drive information

    // The buffer form of GetDriveInfo on the scratch record: no drive is read.
    bool IsPartition(const TBytes& buf, int64_t AStart);
    // The first test of IsPartition (a container or volume superblock's signature), cheap enough
    // for every sector.
    static bool HasSuperblockSignature(const TBytes& buf, int64_t AStart);
    // A container superblock at byte AStart of buf, or failing that a volume superblock (a
    // container whose superblock is missing).
    bool GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart);
    // The container of the newest checkpoint whose superblock is sound, read from the drive.
    bool GetDriveInfo(PDriveInfo ADriveInfo);
    std::string GetCaption(PDriveInfo ADriveInfo);
    static bool IsSameUUID(const uint8_t* UUID1, size_t ALength1, const uint8_t* UUID2, size_t ALength2);
    static bool IsEmptyUUID(const uint8_t* UUID, size_t ALength);

    // ---- Analysis and listing

    void AnalyseSystem(int32_t ADriveNumber);
    void GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten);
    void DoBeforeAnalyse(PDriveInfo ADriveInfo);
    void DoAfterAnalyse(PDriveInfo ADriveInfo);

    // ---- File data

    // At most ASize bytes of the file's data from byte AStart (never past its size); holes read
    // as zeros; the data ends early where no extent covers it.
    void GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, const TFile& AFile, int64_t AStart, int64_t ASize,
                     int32_t IncDataSector);
    void GetFileFragments(const TFile& AFile, TFileFragments& AResult);
    int64_t GetSizeOnDisk(const TFile& AFile);

    // ---- Container start from physical objects and the partition search

    // Places a container found in AParentDrive from its volume superblock at ASuperBlockSector
    // (counted from AParentDrive's start): its start and block size from the anchors after it.
    bool GetDriveInfoVolume(PDriveInfo AParentDrive, PDriveInfo ADriveInfo, int64_t ASuperBlockSector);
    // An anchor object (a physical object that names its own block) at AOffset of ABuffer.
    static bool IsPhysicalAnchor(const TBytes& ABuffer, int64_t AOffset, int64_t& ABlock);
    // The start and block size on which AMinCount neighbouring pairs of AAddresses agree, counted
    // over the whole list.
    static bool FindContainerStart(const TDriveInfo* ADriveInfo, const TPhysicalBlockAddresses& AAddresses,
                                   int64_t& AStart, uint32_t& ABlockSize, int32_t AMinCount,
                                   const TPartRecAddedVolumes& AExcluded);

    void PartRecDoBeforeAnalyse();
    // buf: a block of the scanned drive from the absolute sector ASectorNumber on.
    void PartRecAnalyseSectors(const TBytes& buf, int32_t ADriveNumber, int64_t ASectorNumber);
    // ASectorNumber: relative to the scanned drive's start.
    void PartRecAnalyseForNewDrive(int32_t ADriveNumber, int64_t ASectorNumber);
    void PartRecDoAfterAnalyse(int32_t ADriveNumber);
    // The search's candidate test: a sound container superblock with at least one volume; while
    // the drive list looks for lost partitions, also a container placed from a volume superblock.
    bool PartRecReadCandidate(TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart);
    const TPartRecAddedVolumes& PartRecAddedVolumes() const { return FPartRecAddedVolumes; }
    const TAPFSVolumes& PartRecFoundVolumes() const { return FPartRecFoundVolumes; }
    int32_t PartRecLastVolumeNumber() const { return FPartRecLastVolumeNumber; }
    // The time the last search spent on the sectors its first test let through (for the
    // benchmark's share of the time past that test).
    double PartRecObjectSeconds() const { return FPartRecObjectSeconds; }

    // ---- The hex viewer's map

    void FillStructure(PDriveInfo ADriveInfo, TAPFSStructure& AValue);

    // ---- The walk of a volume's tree (the analysis builds its list from it)

    // Walks the file-system tree of volume AVolume of the drive: every version of the root that
    // the volume's object map knows, the newest as live and the older ones as deleted.
    void WalkVolume(PDriveInfo ADriveInfo, size_t AVolume, bool ARootDirOnly, TTreeWalk& AResult);
    // The node blocks of the volume walked last.
    const TAnalysedBlockSet* LastAnalysedBlocks() const;

    // ---- Building blocks (parsers take bytes already read)

    // Fletcher-64 of the object's bytes after its checksum field, as the object header stores it.
    static uint64_t Fletcher64(const uint8_t* AData, size_t ALength);
    // True when the object of ALength bytes at AOffset lies in the buffer and carries its checksum.
    static bool IsChecksumValid(const TBytes& ABuffer, int64_t AOffset, int64_t ALength);
    static void ReadObjectHeader(const TBytes& ABuffer, int64_t AOffset, TObjectHeader& AHeader);
    static void ReadNodeHeader(const TBytes& ABuffer, int64_t AOffset, TNodeHeader& AHeader);
    static void ReadBtreeInfo(const TBytes& ABuffer, int64_t AOffset, TBtreeInfo& AInfo);
    static void ReadTOC(const TBytes& ABuffer, int64_t AOffset, const TNodeHeader& AHeader, const TBtreeInfo& AInfo,
                        TBtreeTOCElements& AResult);
    // Key-area start and value-area end of the node in ABuffer (a root's footer read into AInfo);
    // False when the table of contents does not lie inside the node.
    static bool NodeAreas(const TBytes& ABuffer, const TNodeHeader& AHeader, TBtreeInfo& AInfo, int64_t& AKeyAreaStart,
                          int64_t& AValueAreaEnd);
    static int64_t BlockToSector(const TDriveInfo* ADriveInfo, int64_t ABlock);
    // The elements of AMap with identifier AObjectID, oldest first.
    static void FilterMap(int64_t AObjectID, const TMap& AMap, TMap& AResult);
    static TFileType ToFileType(uint32_t ACode);
    static TDateTime APFSTimeToDateTime(int64_t ATime);
    static bool ParseInode(const TBytes& ABuffer, bool ARootDirOnly, int64_t AValueStart, int64_t AValueLength,
                           TFile& AFile);
    static bool ParseDirRecord(const TBytes& ABuffer, int64_t AKeyStart, int64_t AKeyLength, int64_t AValueStart,
                               TDirEntry& AEntry);
    static void MergeFileExtent(const TFileExtent& AEntry, TFileExtents& AExtents);
    static void InsertDirEntry(const TDirEntry& AEntry, TDirEntries& ADirEntries);
    // Orders directory entries kept in the order found by ID, one per ID (the first found).
    static void SortDirEntries(TDirEntries& ADirEntries);
    // Inodes are appended to AFiles, extent nodes merged into AExtents, and directory records
    // appended to ADirEntries in the order found (SortDirEntries orders them).
    void ParseLeafRecords(int64_t ANodeAddress, bool ARootDirOnly, const TBytes& ABuffer, int64_t AKeyAreaStart,
                          int64_t AValueAreaEnd, const TBtreeTOCElements& ATOC, bool ADeleted, bool AProgress,
                          TFileArray& AFiles, TFileExtents& AExtents, TDirEntries& ADirEntries);
    static void InsertCheckpointArea(int64_t AID, int64_t ASector, TChpDataAreas& AAreas);
    // The container superblock candidates of the drive's checkpoint areas whose checksums hold,
    // newest first; ABlockSize the block size of the superblock at the drive's start.
    void ReadCheckpointAreas(TChpDataAreas& AAreas, PDriveInfo ADriveInfo, uint32_t& ABlockSize);
    void ReadObjectMap(PDriveInfo ADriveInfo, int64_t AObjectMapBlock, TMap& AMap);

    // ---- Container-wide numbers of the volumes' identifiers

    // The number of AObjectID in volume AVolume; a new one (with AAdd) is the count of all
    // volumes' entries. -1 when unknown and not added.
    int64_t GetNewID(PDriveInfo ADriveInfo, size_t AVolume, int64_t AObjectID, bool AAdd);
    // The volume and identifier a number was given for.
    bool FindObjectID(const TDriveInfo* ADriveInfo, int64_t ANewID, size_t& AVolume, int64_t& AObjectID);
    static bool IsTrashFolder(const TFile& AFile);

    // ---- Extents (parsers over bytes already read)

    // The extent records of AObjectID in the leaf node in ABuffer, merged into AExtents (kept in
    // the order found; FinishExtents sorts them and fills the holes).
    static void ParseExtentNode(const TBytes& ABuffer, uint32_t ABlockSize, int64_t AObjectID, TExtents& AExtents);
    static void FinishExtents(uint32_t ABlockSize, TExtents& AExtents, TExtentList& AResult);
    // The physical block of logical block ALogical (0 for a hole); False past the last extent.
    static bool FindBlock(const TExtentList& AList, int64_t ALogical, int64_t& APhysical, int64_t& ARunBlocks);

    // Every block counts as new until a visited set is opened.
    bool IsBlockAnalysed(int64_t ABlock, bool AAdd);
    void OpenAnalysedBlocks();
    void ClearAnalysedBlocks();

private:
    bool ParseContainerSuperblock(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t AOffset);
    static bool ParseVolumeSuperblock(const TBytes& ABuffer, int64_t AOffset, int64_t ASector, TAPFSVolume& AVolume);
    void ReadVolumes(PDriveInfo ADriveInfo, const std::vector<int64_t>& AIDs, int64_t AMaxTransaction);
    // Reads at most AChunksLeft chunks of 256 sectors, counting them off.
    void ScanCheckpointArea(PDriveInfo ADriveInfo, int64_t ABaseBlock, int64_t ABlockCount, uint32_t ABlockSize,
                            TChpDataAreas& AAreas, int64_t& AChunksLeft);
    // Each node once (AVisited), at most AAreasLeft areas and AChunksLeft chunks in all.
    void ScanCheckpointTree(PDriveInfo ADriveInfo, int64_t ABlock, uint16_t ALevelBound, uint32_t ABlockSize,
                            TBtreeInfo& AInfo, TChpDataAreas& AAreas, std::unordered_set<int64_t>& AVisited,
                            int32_t& AAreasLeft, int64_t& AChunksLeft);
    int64_t ReadObjectMapTree(PDriveInfo ADriveInfo, int64_t AObjectMapBlock);
    void AnalyseMapNode(PDriveInfo ADriveInfo, int64_t ABlock, uint16_t ALevelBound, TBtreeInfo& AInfo, TMap& AMap,
                        TBytes& ABuffer);
    // One whole block into ABuffer (zeros where nothing was read); False when it cannot be sized.
    bool ReadBlock(PDriveInfo ADriveInfo, int64_t ABlock, TBytes& ABuffer) const;
    void AnalyseTreeNode(PDriveInfo ADriveInfo, const TMap& AMap, int64_t ABlock, bool ARootDirOnly,
                         uint16_t ALevelBound, bool ADeleted, bool AProgress, TBtreeInfo& AInfo, TBytes& ABuffer,
                         TFileArray& AFiles, TFileExtents& AExtents, TDirEntries& ADirEntries);

    // ---- The analysis (first pass: the trees; second pass: the scan for orphaned leaves)

    void ApplyDirEntries(TFileArray& AFiles, TDirEntries& ADirEntries);
    void ApplyFileExtents(TFileArray& AFiles, TFileExtents& AExtents, bool AOnlyIfEmpty);
    // AVolumeFolder: the volume's folder entry when it is not in the found-file list (a listing).
    void FinishFileList(PDriveInfo ADriveInfo, size_t AVolume, TFileArray& AFiles, TFile* AVolumeFolder);
    TFile MakeVolumeRoot(PDriveInfo ADriveInfo, size_t AVolume, int32_t ADriveNumber, bool ADeleted);
    void AddVolumeRoot(int32_t ADriveNumber, size_t AVolume, bool ADeleted);
    void AnalyseVolume(int32_t ADriveNumber, size_t AVolume, bool ADeleted, bool AProgress);
    void AnalyseVolumes(int32_t ADriveNumber);
    void ListVolume(PDriveInfo ADriveInfo, size_t AVolume, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten,
                    TFileArray& AResult, bool& AStop);
    void ScanVolumes(int32_t ADriveNumber);
    void ScanVolume(int32_t ADriveNumber, size_t AVolume);
    bool TryLeafNode(const TBytes& ABuffer, int64_t AOffset, int64_t ABlock, size_t AVolume, TFileArray& AFiles,
                     TFileExtents& AExtents, TDirEntries& ADirEntries);
    bool IsDirEntryAdded(int32_t ADriveNumber, int64_t AParentID, int64_t AID, const std::string& AName,
                         size_t& AVolume);
    void DropKnownFiles(int32_t ADriveNumber, TFileArray& AFiles);
    void AddDeletedFiles(int32_t ADriveNumber, TFileArray& AFiles);
    void AddUnmatchedDirEntries(int32_t ADriveNumber, size_t AVolume, TDirEntries& ADirEntries);
    // True when a first-pass walk of any volume visited the block.
    bool IsBlockOfAnyVolume(int64_t ABlock) const;

    // ---- The partition search
    int64_t ScanBlockSize() const;
    bool IsSectorAnalysed(int64_t ASector, bool AAdd);
    bool TryVolumeSuperblock(const TBytes& ABuffer, int64_t AOffset, int64_t ASector, int32_t ADriveNumber);
    bool TryAnchor(const TBytes& ABuffer, int64_t AOffset, int64_t ASector, int32_t ADriveNumber);
    bool TryScanLeafNode(const TBytes& ABuffer, int64_t AOffset, int64_t ASector);
    bool IsKnownVolume(const TAPFSVolume& AVolume) const;
    bool FillPlaceholderVolume(const TAPFSVolume& AVolume);
    bool AttachToContainer(int32_t ADriveNumber, TAPFSVolume& AVolume);
    void AttachFoundVolume(int32_t ADriveNumber, TAPFSVolume& AVolume, int64_t AStart, uint32_t ABlockSize);
    void AddVolumeToScan(int32_t ASubDrive, size_t AVolume, bool ADeleted);
    void ProcessRecords(TFileArray& AFiles, TFileExtents& AExtents, TDirEntries& ADirEntries, bool AFlush);
    void FlushIfLarge();
    void FlushPendingSlot();
    void MergeWithAddedFiles(int32_t ADriveNumber, TFileArray& AFiles);
    bool FindAddedFile(int64_t AParentID, int64_t AID, const std::string& AName, int64_t& AFileIndex);
    void SectorsToBlocks(int32_t ADriveNumber, std::vector<int64_t>& ASectors) const;
    void FinishSearch(int32_t ADriveNumber);
    void AddPendingDirEntries();
    void AssignRemainingExtents();
    void ClearPartRec();
    // The index of the found file of drive ADriveNumber under parent number AParent with number
    // AID and name AName, or -1: through a hash of the found-file list, brought up to date first.
    int64_t FindFileIndex(int32_t ADriveNumber, int64_t AParent, int64_t AID, const std::string& AName);

    // ---- File data
    std::shared_ptr<const TExtentList> LoadFileExtents(const TDriveInfo* ADriveInfo, const TFile& AFile);
    void ReadFileExtents(const TDriveInfo* ADriveInfo, const std::vector<int64_t>& ANodes, int64_t AObjectID,
                         TExtentList& AResult);
    // Rebuilds the index from numbers to identifiers from the drive's tables (FIDLock held).
    void BuildIDIndex(const TDriveInfo* ADriveInfo);

    TDriveInfo FTmpDriveInfo;
    int64_t FAnalyseTotal = 0;
    int64_t FAnalyseCurrent = 0;
    std::vector<TAnalysedBlockSet> FAnalysedBlocks;

    // The identifier tables and their reverse index (number -> volume and identifier) are read by
    // the preview thread's data reads while an analysis adds to them: FIDLock keeps them apart.
    struct TIDIndex
    {
        const TDriveInfo* DriveInfo = nullptr;
        size_t Entries = 0;
        std::unordered_map<int64_t, std::pair<size_t, int64_t>> ByNewID;
    };
    std::mutex FIDLock;
    TIDIndex FIDIndex;
    // The partition search's state (absolute sectors of the scanned drive's device).
    TPartRecAddedVolumes FPartRecAddedVolumes;
    int32_t FPartRecLastVolumeNumber = -1;
    TAPFSVolumes FPartRecFoundVolumes;
    TContainerStartCounter FPartRecBlockAddresses;
    std::unordered_set<int64_t> FPartRecAnalysedSectors;
    // The UUIDs of the added and found volumes.
    std::unordered_set<std::string> FPartRecKnownUUIDs;
    int32_t FPartRecDriveNumber = -1;
    double FPartRecObjectSeconds = 0;
    // The files of the pending slot by (parent, identifier, name).
    std::set<std::tuple<int64_t, int64_t, std::string>> FPartRecPendingKeys;

    // Found files by (drive, parent, number, name): the list's entries from FFileIndexCount on
    // are not in it yet.
    struct TFileKeyHash
    {
        size_t operator()(const std::tuple<int32_t, int64_t, int64_t, std::string>& AKey) const;
    };
    std::unordered_map<std::tuple<int32_t, int64_t, int64_t, std::string>, int64_t, TFileKeyHash> FFileIndex;
    size_t FFileIndexCount = 0;
    const void* FFileIndexList = nullptr;

    std::mutex FDataLock;
    TLastDataExtents FLastDataExtents;
    std::vector<int64_t> FLastNodes;
};

extern TAPFS* APFS;

// Creates the reader and fills the drive list's entry for fsAPFS; FreeAPFSReader frees it.
void RegisterAPFSReader(TDrives& ADrives);
void FreeAPFSReader();
