// The Btrfs reader: recognition of a Btrfs volume and its superblock copies, the chunk map that
// turns logical addresses into device places (with the RAID profiles of multi-device volumes
// read through the RAID engine), the node format that every tree shares, and the walk of the
// trees that collects inodes, names, directory entries and subvolumes.
#pragma once

#include "e_uDrives.h"
#include "e_uTypes.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class TBtrfs
{
    // Tests reach the walk's private steps and collections through this view.
    friend struct TBtrfsTestView;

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

    // The header that begins every tree node.
    struct TNodeHeader
    {
        TUUID FSUUID{};
        int64_t LogicalAddress = 0;
        TUUID ChunkTreeUUID{};
        int64_t Generation = 0;
        int64_t Owner = 0;
        uint32_t ItemCount = 0;
        uint8_t Level = 0;
    };

    struct TKey
    {
        int64_t ObjectID = 0;
        uint8_t ItemType = 0;
        int64_t Offset = 0;
    };

    // A leaf item with a copy of its data.
    struct TItem
    {
        TKey Key;
        TBytes Data;
    };
    using TItems = std::vector<TItem>;

    // A key pointer of an internal node.
    struct TPointer
    {
        TKey Key;
        int64_t LogicalAddress = 0;
    };
    using TPointers = std::vector<TPointer>;

    // One piece of a logical read: bytes of the drive itself (IsRaid False) or bytes inside a
    // chunk, read through the chunk's RAID description.
    struct TReadBlock
    {
        bool IsRaid = false;
        int64_t StartingByte = 0;
        int64_t BytesCount = 0;
        TRaidInfo RaidInfo;
    };
    using TReadBlocks = std::vector<TReadBlock>;

    struct TInodeRef
    {
        int64_t ObjectID = 0;
        int64_t ParentID = 0;
        std::string Name;
    };

    struct TDirItem
    {
        int64_t SubVolumeID = 0;
        int64_t ObjectID = 0;
        int64_t ParentID = 0;
        TFileType FileType = ftUnknown;
        std::string Name;
    };
    using TDirItems = std::vector<TDirItem>;

    struct TSubVolume
    {
        int64_t ID = 0;
        int64_t SubtreeID = 0;
        std::string Name;
        bool Added = false;
    };
    using TSubVolumes = std::vector<TSubVolume>;

    // A file or folder being assembled: FirstCluster holds the raw object id and ParentCluster
    // the raw parent object id until the file is added.
    struct TDirFile
    {
        int64_t SubVolumeID = 0;
        bool Added = false;
        // The version of the inode item found (InodeVersion); -1 when only a name was found.
        int64_t Generation = -1;
        TFile AFile;
    };
    using TDirFiles = std::vector<TDirFile>;

    // What one walk collects, with the look-ups the walk needs to stay fast on large trees.
    struct TCollections
    {
        TSubVolumes SubVolumes;
        TDirFiles DirFiles;
        TDirItems DirItems;

    private:
        friend class TBtrfs;
        // (owner, object id) -> indexes into DirFiles, ascending.
        std::map<std::pair<int64_t, int64_t>, std::vector<size_t>> FDirFilesByObject;
        std::unordered_set<std::string> FDirItemKeys;
        std::unordered_set<int64_t> FSubVolumeIDs;
    };

    // A file extent item: inline data, or a regular or preallocated extent on disk.
    struct TExtent
    {
        int64_t FileOffset = 0;
        int64_t Generation = 0;
        uint64_t DecodedSize = 0;
        uint8_t Compression = 0;
        uint8_t Encryption = 0;
        uint8_t AType = 0;
        TBytes InlineData;
        int64_t VirtualAddress = 0;
        int64_t ExtentSize = 0;
        int64_t ExtentOffset = 0;
        int64_t FileSize = 0;
    };
    using TExtents = std::vector<TExtent>;
    using PExtent = const TExtent*;
    // The drive a cached entry belongs to: its number in the drive list and where that drive's
    // bytes come from. The list moves its records as it grows and renumbers them when a drive
    // goes, so neither a record's address nor its number alone keeps naming one drive; a record
    // outside the list is known by its address.
    struct TDriveKey
    {
        int32_t Number = -1;
        const TDriveInfo* Record = nullptr;
        std::string Device;
        std::string Letter;
        int64_t FirstSector = 0;
        bool operator==(const TDriveKey&) const = default;
    };
    static TDriveKey DriveKey(const TDriveInfo* ADriveInfo);
    // The extents of the last file read, kept for its drive and its leaves.
    struct TLastFileExtents
    {
        TDriveKey Drive;
        int64_t FirstCluster = -1;
        std::vector<int64_t> Leaves;
        TFirstClusterInfo LeavesKind = fciNormal;
        bool Loaded = false;
        TExtents Extents;
    };
    // A piece of a read range: Offset inside its extent's file range; no extent for a hole.
    struct TExtentBlock
    {
        int64_t Offset = 0;
        int64_t Size = 0;
        PExtent Extent = nullptr;
    };
    using TExtentBlocks = std::vector<TExtentBlock>;

    TBtrfs() = default;
    TBtrfs(const TBtrfs&) = delete;
    TBtrfs& operator=(const TBtrfs&) = delete;

    // ---- Recognition and the superblock

    // True when the bytes at buf[AStart] are a Btrfs superblock.
    bool IsPartition(const TBytes& buf, int64_t AStart);
    // The first test of IsPartition (the magic at its place), cheap enough for every sector.
    static bool HasSuperblockMagic(const TBytes& buf, int64_t AStart);
    // True when one of the drive's superblock places holds a superblock; the main place only
    // with ACheckMain.
    bool IsPartition(PDriveInfo ADriveInfo, bool ACheckMain);
    // Parses the superblock at buf[AStart] into the drive record (and loads its system chunks).
    bool GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart);
    // Reads the superblock from the drive: the main place, then the copies.
    bool GetDriveInfo(PDriveInfo ADriveInfo);
    // The superblock places that lie inside the drive, for the hex viewer.
    void FillStructure(PDriveInfo ADriveInfo, TBtrfsStructure& AValue);

    // ---- The chunk map

    // Describes a multi-device volume as a RAID of drives in RaidInfo and DefaultRaidInfo; True
    // when more than one disk results.
    bool HasRaidInfo(PDriveInfo ADriveInfo);
    // Loads the chunks of the superblock's system chunk array (the superblock at buf[AStart]).
    void ReadSystemChunkArray(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart);
    // Reads the chunk tree from the node at ALogicalAddress (AParentLevel -1 for the root).
    void ReadChunkTree(PDriveInfo ADriveInfo, int64_t ALogicalAddress, int32_t AParentLevel);
    // Reads ACount bytes from logical address ALogicalAddress into ABuffer through the chunk map;
    // AExtraLeading (negative) also delivers that many bytes before the range first. Answers the
    // bytes delivered.
    int64_t ReadLogical(PDriveInfo ADriveInfo, int64_t ALogicalAddress, int64_t ACount, void* ABuffer,
                        int64_t AExtraLeading = 0);
    // Marks the chunk that holds the node at ALogicalAddress as one that holds metadata.
    void FlagMetadataChunk(PDriveInfo ADriveInfo, int64_t ALogicalAddress);

    // ---- Node parsers (positions are byte offsets in the buffer; False when it is too short)

    static bool ParseHeader(const TBytes& ABuffer, int64_t APosition, TNodeHeader& AHeader);
    static bool ParseKey(const TBytes& ABuffer, int64_t APosition, TKey& AKey);
    static bool ParseItem(const TBytes& ABuffer, int64_t APosition, int64_t ANodeStart, TItem& AItem);
    static TItems ParseItems(const TBytes& ABuffer, int64_t ANodeStart, const TNodeHeader& AHeader);
    static bool ParseKeyPointer(const TBytes& ABuffer, int64_t APosition, TPointer& APointer);
    static TPointers ParseKeyPointers(const TBytes& ABuffer, int64_t APosition, const TNodeHeader& AHeader);

    // ---- The operations of the reader set

    // Reads the volume's description and its chunk tree, walks its trees and adds the subvolumes,
    // folders and files found, then those of the leaves the live trees no longer reach (deleted).
    void AnalyseSystem(int32_t ADriveNumber);
    // Clears the drive's id map and the nodes visited; DoAfterAnalyse clears the nodes visited.
    void DoBeforeAnalyse(PDriveInfo ADriveInfo);
    void DoAfterAnalyse(PDriveInfo ADriveInfo);
    // The live trees as a list of records, without an analysis.
    void GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten);
    void GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, TFile& AFile, int64_t AStart, int64_t ASize,
                     int32_t IncDataSector);
    void GetFileFragments(TFile& AFile, TFileFragments& AResult);
    int64_t GetSizeOnDisk(const TFile& AFile);

    // Parses the data of a file extent item; False when it is too short.
    static bool ParseFileExtent(const TBytes& AData, TExtent& AExtent);
    // Puts an extent into a list kept ascending and free of overlaps (newer generations win
    // over older ones they overlap; the first of equal positions stays).
    static void AddExtent(TExtents& AExtents, const TExtent& ANew);
    // Cuts the range AStart, ASize of a file of AFileSize bytes into pieces of its extents; a
    // stretch that no extent covers is a hole piece (no extent) with AFillHoles, else the end of
    // the range. Ends at the file's end.
    static TExtentBlocks GetExtentBlocks(const TExtents& AExtents, int64_t AStart, int64_t ASize, int64_t AFileSize,
                                         bool AFillHoles);

    // ---- The partition search

    // A leaf met in the raw sectors: its file system, logical address and absolute sector.
    struct TPartRecNode
    {
        TUUID FSUUID{};
        int64_t VirtualAddress = 0;
        int64_t SectorNumber = 0;
    };
    // A file assembled from the items of lost leaves. AFile holds the raw object ids and the
    // absolute sectors of its extent leaves until it is added (AddedFileNumber).
    struct TPartRecFile
    {
        TUUID FSUUID{};
        int32_t NodeSize = 0;
        int64_t SubVolumeID = 0;
        int64_t ObjectID = 0;
        int32_t AddedFileNumber = -1;
        // The file was already listed live (by the volume's own walk): later items leave it alone.
        bool AddedLive = false;
        bool RootTreeAdded = false;
        bool InodeRefAdded = false;
        bool DirItemAdded = false;
        // The generation of the leaf whose inode item was applied: the newest one wins.
        int64_t Generation = -1;
        TFile AFile;
    };

    void PartRecDoBeforeAnalyse();
    // buf: one block of the search; ASector: the absolute sector of its first byte on AParentDrive.
    void PartRecAnalyseSectors(const TBytes& buf, int32_t AParentDrive, int64_t ASector);
    // ASectorNumber: relative to AParentDrive's FirstSector.
    void PartRecAnalyseForNewDrive(int32_t AParentDrive, int64_t ASectorNumber);
    void PartRecDoAfterAnalyse(int32_t AParentDrive);
    // The new-partition test: the candidate of the superblock at AStart of buf, moved to the
    // volume's start (ACopy: the superblock is one of the copies).
    bool PartRecReadCandidate(TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart, bool AddSuperblockOffset,
                              bool& ACopy);
    // True when the bytes at APosition are a leaf the search takes (AHeader parsed).
    static bool IsPartRecLeaf(const TBytes& ABuffer, int64_t APosition, TNodeHeader& AHeader);
    // The node size that the leaf's first item gives, 0 when it gives none.
    static int64_t GetPartRecNodeSize(const TBytes& ABuffer, int64_t APosition);

private:
    // An inode item with its times as date-times in UTC.
    struct TInodeItem
    {
        int64_t TransID = 0;
        int64_t Size = 0;
        int64_t DiskBytes = 0;
        TFileType FileType = ftUnknown;
        uint64_t Flags = 0;
        TDateTime Accessed = 0;
        TDateTime Changed = 0;
        TDateTime Modified = 0;
        TDateTime Created = 0;
    };
    // What a found file takes of a directory's or regular file's inode item.
    struct TInodeAttributes
    {
        int64_t ObjectID = 0;
        int64_t TransID = 0;
        bool IsFolder = false;
        bool ReadOnly = false;
        bool Compressed = false;
        int64_t Size = 0;
        TTimeStamp TimeStamp;
    };

    // One chunk's RAID description as last built, with the chunk and the member drives it was
    // built from, so that a change of either is seen.
    struct TChunkRaidEntry
    {
        bool Built = false;
        TBtrfsChunk Chunk;
        std::vector<int32_t> StripeDrives;
        TRaidInfo RaidInfo;
    };
    struct TChunkRaidCache
    {
        const TDriveInfo* Drive = nullptr;
        int32_t DriveCount = -1;
        int64_t DevID = 0;
        TUUID DevUUID{};
        TUUID FSUUID{};
        std::vector<TChunkRaidEntry> Entries;
    };
    // The id map of a drive by (subvolume, object), as far as it has been indexed.
    struct TIDIndex
    {
        const TDriveInfo* Drive = nullptr;
        const TBtrfsID* Data = nullptr;
        size_t Count = 0;
        std::unordered_map<uint64_t, std::vector<size_t>> ByHash;
    };

    bool ReadSuperblockAt(PDriveInfo ADriveInfo, int64_t AByteOffset);
    bool IsPartitionAt(PDriveInfo ADriveInfo, int64_t AByteOffset);
    static bool ParseDevItem(const TBytes& buf, int64_t APosition, TBtrfsDevItem& ADevItem);
    static void CopyBytes(const TBytes& buf, int64_t APosition, TUUID& ADestination);
    static bool SameUUID(const TUUID& A, const TUUID& B);
    static bool IsEmptyUUID(const TUUID& AUUID);
    static void AddStructureRecord(TBtrfsStructure& AValue, const std::string& AName, int64_t AAddress);

    static bool ParseChunkItem(const TBytes& ABuffer, int64_t APosition, int64_t ALogicalAddress, TBtrfsChunk& AChunk);
    bool AddChunk(const TBtrfsChunk& AChunk, std::vector<TBtrfsChunk>& AChunks);
    void ReadChunkNode(PDriveInfo ADriveInfo, int64_t ALogicalAddress, int32_t AParentLevel,
                       std::unordered_set<int64_t>& AVisited);
    void GetChunkReadBlocks(PDriveInfo ADriveInfo, int64_t ALogicalAddress, int64_t ACount, TReadBlocks& AResult);
    TRaidInfo GetChunkRaidInfo(PDriveInfo ADriveInfo, const TBtrfsChunk& AChunk);
    TRaidDisk GetStripeDisk(PDriveInfo ADriveInfo, const TBtrfsChunk& AChunk, const TBtrfsChunkItem& AStripe);
    // The drive of the list that holds the stripe's device: -1 with AOwnDevice when it is the
    // drive being read, -1 alone when no drive holds it.
    int32_t FindStripeDevice(PDriveInfo ADriveInfo, const TBtrfsChunkItem& AStripe, bool& AOwnDevice);
    bool StripeDriveStillMatches(PDriveInfo ADriveInfo, const TBtrfsChunkItem& AStripe, int32_t ADriveNumber);
    // The chunk's RAID description from the cache, built when the chunk or the drives changed.
    const TRaidInfo* GetCachedRaidInfo(PDriveInfo ADriveInfo, size_t AChunkIndex);
    int64_t ReadBlock(PDriveInfo ADriveInfo, const TReadBlock& ABlock, uint8_t* ADestination, int64_t ACount);
    // The index of the chunk that holds the address, -1 for none.
    static int64_t FindChunk(const std::vector<TBtrfsChunk>& AChunks, int64_t ALogicalAddress);

    void ReadTree(PDriveInfo ADriveInfo, int64_t ALogicalAddress, TCollections& ACollections, bool AProgress,
                  int32_t AParentLevel, int32_t ATreeDepth = 0);
    void ProcessLeaf(PDriveInfo ADriveInfo, int64_t ANodeAddress, const TBytes& ABuffer, int64_t ANodeStart,
                     const TNodeHeader& AHeader, bool AFollowRoots, bool AProgress, TCollections& ACollections,
                     int32_t ATreeDepth = 0);
    void ReadRootItem(PDriveInfo ADriveInfo, const TItem& AItem, TCollections& ACollections, int32_t ATreeDepth);
    static bool ParseInodeItem(const TItem& AItem, TInodeItem& AValues);
    static bool ParseInodeAttributes(const TItem& AItem, TInodeAttributes& AAttributes);
    static int64_t InodeVersion(int64_t ATransID, int64_t ALeafGeneration);
    static bool ParseInodeRef(const TItem& AItem, TInodeRef& ARef);
    static bool ParseDirItem(const TItem& AItem, int64_t AOwner, TDirItem& ADirItem);
    static bool ParseRootRef(const TItem& AItem, TSubVolume& ASubVolume);
    static TFileType GetDirItemFileType(uint8_t AType);
    static TFileType GetInodeFileType(uint32_t AMode);

    int64_t GetNewID(PDriveInfo ADriveInfo, int64_t ASubVolumeID, int64_t AObjectID, bool ACreate);
    static int64_t MapRootDir(int64_t AObjectID);
    int64_t GetObjectID(PDriveInfo ADriveInfo, int64_t ANewID);
    bool IsNodeAnalysed(int64_t ALogicalAddress, bool AAdd);

    void LoadFileExtents(PDriveInfo ADriveInfo, const TFile& AFile);
    // The decoded bytes of a compressed extent (inline data or read from disk); the last regular
    // one is kept, so reads in small pieces decode it once.
    const TBytes* DecodeExtent(PDriveInfo ADriveInfo, const TExtent& AExtent);
    void ReadExtentBlock(PDriveInfo ADriveInfo, const TExtentBlock& ABlock, uint8_t* ADestination, int64_t AInc);
    // The drive sectors of a logical address on this device; -1 when not on it.
    int64_t GetDeviceSector(PDriveInfo ADriveInfo, int64_t ALogicalAddress, int64_t ASectorSize);

    void AnalyseTrees(int32_t ADriveNumber, bool AProgress);
    void AddSubVolumes(PDriveInfo ADriveInfo, int32_t ADriveNumber, TCollections& ACollections, bool ADeleted);
    void AddDirFiles(PDriveInfo ADriveInfo, int32_t ADriveNumber, TCollections& ACollections, bool AFinal,
                     bool ADeleted);
    void AddDirFile(PDriveInfo ADriveInfo, int32_t ADriveNumber, TDirFile& ADirFile);
    bool UpdateAddedFile(const TFile& AFile, int64_t AGeneration);
    void AddDirItems(TCollections& ACollections);
    void ScanMetadataChunk(PDriveInfo ADriveInfo, const TBtrfsChunk& AChunk, size_t AOrdinal, size_t ACount,
                           TCollections& ACollections, bool AProgress);
    void CollectFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly,
                      const TOnFilesGotten& OnFilesGotten);
    // Adds a found file with the reader's lock let go: adding takes the engine's write lock, which
    // a preview waiting for the reader inside a read of file data holds shared.
    int32_t AddToFiles(const TFileInfo& AInfo, int64_t AParentCluster);

    // The partition search's steps (the reader's lock held once by the hook that calls them).
    struct TPartRecKey
    {
        TUUID FSUUID{};
        int64_t A = 0;
        int64_t B = 0;
        bool operator==(const TPartRecKey&) const = default;
    };
    struct TPartRecKeyHash
    {
        size_t operator()(const TPartRecKey& AKey) const;
    };
    void PartRecLeaf(const TBytes& ABuffer, int64_t APosition, int64_t ANodeSize, const TNodeHeader& AHeader,
                     int32_t AParentDrive, int64_t ASector);
    void PartRecAddNode(const TNodeHeader& AHeader, int64_t ASector);
    TPartRecFile& PartRecNewFile(const TNodeHeader& AHeader, int64_t AObjectID, int64_t ANodeSize);
    void PartRecInodeItem(int32_t AParentDrive, const TNodeHeader& AHeader, const TItem& AItem, int64_t ANodeSize);
    void PartRecInodeRef(const TNodeHeader& AHeader, const TItem& AItem, int64_t ANodeSize);
    void PartRecDirItem(int32_t AParentDrive, const TNodeHeader& AHeader, const TItem& AItem, int64_t ANodeSize);
    void PartRecExtentItem(const TNodeHeader& AHeader, const TItem& AItem, int64_t ANodeSize, int64_t ASector);
    void PartRecRootRef(int32_t AParentDrive, const TNodeHeader& AHeader, const TItem& AItem, int64_t ANodeSize,
                        int64_t ASubVolumeID);
    void PartRecDevItem(int32_t AParentDrive, const TNodeHeader& AHeader, const TItem& AItem, int64_t ANodeSize);
    void PartRecChunkItem(int32_t AParentDrive, const TNodeHeader& AHeader, const TItem& AItem, int64_t ANodeSize);
    int32_t PartRecFindVolume(int32_t AParentDrive, const TUUID& AFSUUID) const;
    int32_t PartRecAddVolume(int32_t AParentDrive, const TUUID& AFSUUID, int64_t ANodeSize);
    int32_t PartRecFindOrAddVolume(int32_t AParentDrive, const TUUID& AFSUUID, int64_t ANodeSize);
    void PartRecAddFile(int32_t AParentDrive, TPartRecFile& AFile);
    void PartRecAddPendingFiles(int32_t AParentDrive);
    void PartRecFixFirstSectors(int32_t AParentDrive);
    int64_t GetVolumeFirstSector(int32_t ADriveNumber);
    int64_t GetNodeFirstSector(PDriveInfo ADriveInfo, const TPartRecNode& ANode);
    void PartRecAnalyseDrive(int32_t ADriveNumber);
    // Runs AAction with the reader's lock let go (for calls that take the engine's write lock).
    template <class TAction>
    void Unlocked(TAction AAction);

    std::vector<TPartRecNode> FPartRecNodes;
    std::unordered_map<TPartRecKey, size_t, TPartRecKeyHash> FPartRecNodeIndex;
    std::vector<TPartRecFile> FPartRecFiles;
    std::unordered_map<TPartRecKey, size_t, TPartRecKeyHash> FPartRecFileIndex;
    // The block read on when a leaf runs past the search's block, and one item's bytes: reused.
    TBytes FPartRecBuffer;
    TItem FPartRecItem;

    // Calls into the reader are made one at a time (the preview reads file data on its own thread).
    std::recursive_mutex FLock;
    // Logical addresses of the tree nodes visited during one analysis.
    std::unordered_set<int64_t> FAnalysedNodes;
    std::vector<TChunkRaidCache> FChunkRaidCaches;
    TIDIndex FIDIndex;
    TLastFileExtents FLastFileExtents;
    // The last compressed regular extent decoded, by drive, address and generation.
    struct TDecodedExtent
    {
        TDriveKey Drive;
        int64_t VirtualAddress = -1;
        int64_t Generation = -1;
        uint8_t Compression = 0;
        TBytes Bytes;
    } FDecoded;
    TBytes FInlineDecoded;
    // The files added in this analysis, by (parent, FirstCluster, folder flag, name): index in
    // the found-file list and the generation of the inode version it shows.
    struct TAddedFile
    {
        int32_t Index = -1;
        int64_t Generation = -1;
    };
    std::unordered_map<std::string, TAddedFile> FAddedFiles;
};

extern TBtrfs* Btrfs;

// Creates the reader and fills the Btrfs entry of the reader table; FreeBtrfsReader frees it.
void RegisterBtrfsReader(TDrives& ADrives);
void FreeBtrfsReader();
