// The HFS Plus reader (HFS Plus and its case-sensitive variant HFSX, read only): volume headers
// (main and alternate), the catalog B-tree walk, the journal scan for older copies of catalog leaf
// nodes, file data through data-fork extents and the extents-overflow file, and the map of the
// volume's structures for the hex viewer.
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

class THFS
{
public:
    // One thread record of the catalog: the item's own ID, its parent's ID, and its name.
    struct TThreadRecord
    {
        uint32_t ID = 0;
        uint32_t ParentID = 0;
        bool Folder = false;
        std::string Name;
    };
    using TThreadRecords = std::vector<TThreadRecord>;

    // (parent ID << 32 | ID) -> a number, in one open-addressed table: no allocation per entry, and
    // emptied without freeing, so that one table serves node after node of a search.
    class TKeyIndex
    {
    public:
        // The number kept for AKey, or nullptr.
        uint64_t* Find(uint64_t AKey);
        const uint64_t* Find(uint64_t AKey) const;
        // The number kept for AKey, made AValue first when there was none (then true).
        std::pair<uint64_t*, bool> Insert(uint64_t AKey, uint64_t AValue);
        // Room for ACount keys in all, so that they go in without the table growing.
        void Reserve(size_t ACount);
        // Asks the processor for AKey's slot ahead of a Find or Insert: the keys of a node's
        // records fall all over a large table, and each look would otherwise wait for memory.
        void Prefetch(uint64_t AKey) const
        {
            if (!FSlots.empty())
                __builtin_prefetch(&FSlots[SlotOf(AKey)]);
        }
        size_t Size() const { return FTaken.size(); }
        void Clear();

    private:
        struct TSlot
        {
            uint64_t Key = 0;
            uint64_t Value = 0;
            bool Used = false;
        };
        size_t SlotOf(uint64_t AKey) const;
        void Grow(size_t ASlots);
        std::vector<TSlot> FSlots;
        // The slots in use, so that emptying costs what was put in.
        std::vector<uint32_t> FTaken;
    };

    // The extents of the file read last, so that its data, fragments and size on disk, asked one
    // after the other, read its catalog node once.
    struct TLastFileExtents
    {
        PDriveInfo DriveInfo = nullptr;
        uint16_t CatalogFileNodeSize = 0;
        bool CatalogFileBigKeysMask = false;
        int64_t FileID = 0;
        int64_t Position = 0;
        THFSFileExtents Extents;
    };

    // The partition search's catalog file ranges of the volumes listed, in absolute sectors; kept
    // as disjoint ranges by their first sector (first sector -> one past the last).
    using TPartRecExtents = std::map<int64_t, int64_t>;
    // A journal info block met by the partition search: its absolute sector and journal offset.
    struct TPartRecJournalInfo
    {
        int64_t Sector = 0;
        int64_t Offset = 0;
    };
    using TPartRecJournalInfos = std::vector<TPartRecJournalInfo>;
    // A folder or file record of a catalog leaf found by the search: what its found item is made
    // of (a file's data is read through its node, at the node's place).
    struct TPartRecItem
    {
        uint32_t ParentID = 0;
        uint32_t ID = 0;
        bool Folder = false;
        int64_t Size = 0;
        TTimeStamp TimeStamp;
        std::string Name;
    };
    // A catalog leaf node found anywhere on the searched disk: its records, not its bytes.
    struct TPartRecNode
    {
        int64_t Sector = 0;
        bool Added = false;
        std::vector<TPartRecItem> Files;
        TThreadRecords ThreadRecords;
    };
    using TPartRecNodes = std::vector<TPartRecNode>;
    // A thread record kept by the search (node, record in it, its key), and the link met before
    // it with the same key (cNoThreadLink: none; set when the link is indexed).
    static constexpr uint32_t cNoThreadLink = UINT32_MAX;
    struct TPartRecThreadLink
    {
        uint32_t Node = 0;
        uint32_t Thread = 0;
        uint32_t Older = cNoThreadLink;
        uint64_t Key = 0;
    };

    static constexpr size_t cNoOlderThread = SIZE_MAX;

    // The partition search's state, from PartRecDoBeforeAnalyse to PartRecDoAfterAnalyse.
    struct TPartRecStructure
    {
        // The scratch record every volume header met is parsed into (no device behind it).
        TDriveInfo DriveInfo;
        TPartRecExtents AnalysedExtents;
        TDrivesInfo FoundVolumes;
        std::vector<int32_t> AddedVolumes;
        TPartRecJournalInfos JournalInfos;
        std::vector<int64_t> JournalHeaders;
        TPartRecNodes Nodes;
        uint16_t LastNodeSize = 8192;
        bool LastBigKeysMask = true;
        // (parent ID << 32 | ID) -> the last of ThreadLinks met for the thread records kept with
        // that key, each link naming the one met before it; a thread record taken is left with
        // an empty name. The links are indexed when the index is asked for (PartRecThreadIndex),
        // the first IndexedLinks of them so far: the scan only appends them.
        TKeyIndex ThreadIndex;
        std::vector<TPartRecThreadLink> ThreadLinks;
        size_t IndexedLinks = 0;
        // Node sector -> index in Nodes, for the nodes of a range.
        std::multimap<int64_t, size_t> NodeIndex;
        // How many nodes of each content (by a hash of their records) are kept: copies of one
        // node past a few add no item and only cost memory.
        TKeyIndex NodeCopies;
        // Set once the end of the search has given the thread records' names to the nodes' items:
        // none is left that a node's items could take.
        bool NodesNamed = false;
        void Clear();
    };

    // What one pass over catalog nodes collects: the folder and file records as found-file
    // entries (ParentCluster still the raw parent ID), the thread records that matched no entry,
    // and indexes that keep the matching linear.
    // File dates as read, each converted once: a volume's items mostly share a few moments, and
    // the local-time conversion reads the zone for every date. Kept by a set of items for as long
    // as it lasts (the zone does not change under one pass).
    class TDateCache
    {
    public:
        TDateTime Get(const TBytes& ABuffer, int64_t AOffset);

    private:
        static constexpr size_t cSize = 8;
        uint32_t FRaw[cSize] = {};
        TDateTime FValue[cSize] = {};
        size_t FCount = 0;
        size_t FNext = 0;
    };

    struct TCatalogItems
    {
        TFileArray Files;
        TThreadRecords Threads;
        // (parent ID << 32 | ID) -> the last entry of Files with that parent and ID.
        TKeyIndex FileIndex;
        // (parent ID << 32 | ID) -> the last entry of Threads with that parent and ID; each entry's
        // ThreadOlder names the one before it with the same key (cNoOlderThread: none).
        TKeyIndex ThreadIndex;
        std::vector<size_t> ThreadOlder;
        // (parent ID << 32 | ID) of the records not listed for their mode (devices, FIFOs): their
        // threads name no lost item.
        std::unordered_set<uint64_t> SpecialFiles;
        // Kept by Clear.
        TDateCache Dates;
        void Clear();
    };

    THFS() = default;
    THFS(const THFS&) = delete;
    THFS& operator=(const THFS&) = delete;

    // ---- Recognition and the volume header

    // True when the bytes from AStart hold a volume header (at AStart + 1024) that GetDriveInfo
    // accepts; parsed into a scratch record, so no drive is touched.
    bool IsPartition(const TBytes& buf, int64_t AStart);
    // Parses the volume header at byte AStart + 1024 of buf into the drive.
    bool GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart);
    // Reads the volume header from the drive (the main one, else the alternate one 1024 bytes
    // before the volume end) and parses it.
    bool GetDriveInfo(PDriveInfo ADriveInfo);
    bool IsSystemFilled(const TDriveInfo* ADriveInfo) const;
    // For a record filled from a header found in a buffer read at the absolute sector ASector:
    // sets the volume's FirstSector; True when the catalog's header node is found there.
    bool GetDriveFirstSector(PDriveInfo ADriveInfo, int64_t ASector);
    static void CopyHFSInfo(const TDriveInfo& ASource, TDriveInfo& ADestination);

    // ---- Listing

    void AnalyseSystem(int32_t ADriveNumber);
    void GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten);

    // ---- File data

    // At most ASize bytes of the file's data fork from byte AStart, never past its logical size.
    void GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, const TFile& AFile, int64_t AStart, int64_t ASize,
                     int32_t IncDataSector);
    void GetFileFragments(const TFile& AFile, TFileFragments& AResult);
    int64_t GetSizeOnDisk(const TFile& AFile);

    // ---- The hex viewer's map

    void FillStructure(PDriveInfo ADriveInfo, THFSStructure& AValue);

    // ---- The partition search: volume headers, journal info blocks, journal headers and
    // catalog leaf nodes met anywhere on the searched disk; volumes built for them at the end.

    void PartRecDoBeforeAnalyse();
    // One block of the scan; ASectorNumber is the absolute sector of its first sector.
    void PartRecAnalyseSectors(const TBytes& buf, int32_t ADriveNumber, int64_t ASectorNumber);
    // ASectorNumber counts from the searched drive's FirstSector.
    void PartRecAnalyseForNewDrive(int32_t ADriveNumber, int64_t ASectorNumber);
    void PartRecDoAfterAnalyse(int32_t ADriveNumber);
    // The drive list's test of a header found at AStart of buf: ACandidate (FirstSector the
    // sector of buf's byte AStart) gets the volume's start and size.
    bool PartRecReadCandidate(TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart);
    const TPartRecStructure& PartRec() const { return FPartRec; }
    // The thread records the search's chain walks have looked at since it began (a measure of its
    // work that outlives the search's state).
    uint64_t PartRecThreadSteps() const { return FPartRecThreadSteps; }

    // ---- Building blocks of the routines above (parsers take bytes already read)

    // Block number -> sector offset inside the volume.
    static int64_t BlockToSector(const TDriveInfo* ADriveInfo, uint64_t ABlock);
    // Reads ACount bytes from byte AStart of the fork described by AExtents; each extent's blocks
    // in requests of at most 1 MiB; unread blocks are zeros; shorter where the extents end.
    void ReadForkData(PDriveInfo ADriveInfo, const THFSFileExtents& AExtents, int64_t AStart, int64_t ACount,
                      TBytes& AResult, int32_t IncDataSector) const;
    // The extent descriptors of the fork data record at AOffset, up to the first empty one or one
    // that ends past the drive.
    static void ReadForkExtents(const TDriveInfo* ADriveInfo, const TBytes& ABuffer, int64_t AOffset,
                                THFSFileExtents& AResult);
    // Adds the extents that the extents-overflow file holds for the data fork of AFileID, from the
    // first block the extents do not cover, until ATotalBlocks are covered.
    void AddOverflowExtents(PDriveInfo ADriveInfo, uint32_t AFileID, uint32_t ATotalBlocks,
                            THFSFileExtents& AExtents) const;
    void GetJournalInfo(PDriveInfo ADriveInfo, uint32_t AInfoBlock, int64_t& AStart, int64_t& ASize) const;
    // A file date (seconds since 1904, UTC) as a local TDateTime; 0 stays 0.
    static TDateTime HFSDateToDateTime(const TBytes& ABuffer, int64_t AOffset);
    // The volume creation date, which HFS+ keeps in local time: not converted.
    static TDateTime HFSLocalDateToDateTime(const TBytes& ABuffer, int64_t AOffset);

    static void ReadNodeDescriptor(const TBytes& ABuffer, int64_t AOffset, uint8_t& AKind, uint8_t& AHeight,
                                   uint16_t& ARecordCount);
    static bool ReadHeaderRecord(const TBytes& ABuffer, int64_t AOffset, uint16_t& ADepth, uint32_t& ARootNode,
                                 uint16_t& ANodeSize, bool& ABigKeys);
    static void ReadIndexRecords(const TBytes& ABuffer, int64_t AOffset, uint16_t ARecordCount, bool ABigKeys,
                                 std::vector<uint32_t>& AChildren);
    static void ReadLeafRecords(int64_t APosition, const TBytes& ABuffer, int64_t AOffset, int64_t ALength,
                                uint16_t ARecordCount, bool ABigKeys, TCatalogItems& AItems, bool AAllStale);
    static std::string ReadName(const TBytes& ABuffer, int64_t AOffset, int64_t ALength, bool AStrict);
    // (mode shr 12) and 15 as 1 pipe, 2 character device, 3 folder, 4 block device, 5 regular
    // file, 6 symbolic link, 7 socket, 8 whiteout, 0 anything else (no BSD information).
    static uint8_t FileModeToType(uint16_t AFileMode);
    static bool ApplyThreadRecord(const TThreadRecord& AThread, TCatalogItems& AItems);
    static void AddThreadRecord(TThreadRecord AThread, TCatalogItems& AItems);
    bool GetCatalogNodeSize(PDriveInfo ADriveInfo, uint16_t& ANodeSize, bool& ABigKeys) const;
    std::string GetVolumeName(PDriveInfo ADriveInfo) const;
    static void GetFileExtentsFromNode(const TDriveInfo* ADriveInfo, const TBytes& ABuffer, int64_t AOffset,
                                       int64_t ALength, bool ABigKeys, int64_t AFileID, THFSFileExtents& AResult,
                                       uint32_t& ATotalBlocks);
    // The catalog items of the journal's node copies (ParentCluster raw, JournalPosition set).
    void ScanJournal(PDriveInfo ADriveInfo, bool AProgress, TCatalogItems& AItems) const;
    static int64_t ParentIDToParentCluster(int64_t AParentID);

private:
    // The partition search's steps.
    // AHeaderOffset: where the header begins after O (1024, or 1024 before a large sector's end).
    void PartRecCheckVolumeHeader(int32_t ADriveNumber, const TBytes& buf, int64_t S, int64_t O, int64_t AHeaderOffset);
    void PartRecCheckJournalInfoBlock(int32_t ADriveNumber, const TBytes& buf, int64_t S, int64_t O);
    void PartRecCheckJournalHeader(int32_t ADriveNumber, const TBytes& buf, int64_t S, int64_t O);
    void PartRecCheckCatalogNode(int32_t ADriveNumber, const TBytes& buf, int64_t S, int64_t O);
    // The headers left by the last block (FPartRecPending): in buf when it is the block that
    // follows on (ASectorNumber its first sector), else read on from the drive.
    void PartRecCheckPendingHeaders(const TBytes& buf, int32_t ADriveNumber, int64_t ASectorNumber);
    bool PartRecMatchJournal(const TPartRecJournalInfo& AInfo, int64_t AHeader);
    void PartRecMatchJournals();
    void PartRecAnalyseVolume(int32_t ADriveNumber);
    void PartRecAddAnalysedExtents(int32_t ADriveNumber, const THFSFileExtents& AExtents);
    bool PartRecIsAnalysed(int64_t ASector) const;
    void PartRecAssignNode(size_t ANode);
    void PartRecAddNodeFiles(int32_t ADriveNumber, size_t ANode);
    void PartRecAddNodeThreads(int32_t ADriveNumber, size_t ANode);
    void PartRecGiveNode(size_t ANode);
    void PartRecBuildDrives(int32_t ADriveNumber);
    void PartRecNameNodeItems();
    // The thread index with every link met so far in it.
    TKeyIndex& PartRecThreadIndex();
    // Offers the thread records of one key's chain (from its head, AHead) in turn to ATake, which
    // answers whether it takes the record; a record taken is left with an empty name, and it and
    // any taken before are cut out of the chain, so that a key met again walks only what is left.
    template <typename TTake>
    void PartRecWalkThreads(uint64_t& AHead, TTake&& ATake)
    {
        uint32_t* Previous = nullptr;
        for (uint32_t L = static_cast<uint32_t>(AHead); L != cNoThreadLink;) {
            ++FPartRecThreadSteps;
            TPartRecThreadLink& Link = FPartRec.ThreadLinks[L];
            const uint32_t Next = Link.Older;
            TThreadRecord& Thread = FPartRec.Nodes[Link.Node].ThreadRecords[Link.Thread];
            bool Taken = Thread.Name.empty();
            if (!Taken && ATake(Link, Thread)) {
                Thread.Name.clear();
                Taken = true;
            }
            if (!Taken)
                Previous = &Link.Older;
            else if (Previous != nullptr)
                *Previous = Next;
            else
                AHead = Next;
            L = Next;
        }
    }
    bool PartRecBuildOrphanVolume();
    bool PartRecInVolume(int32_t ADriveNumber, int64_t ASector) const;
    bool PartRecInJournal(int32_t ADriveNumber, int64_t ASector) const;
    // The bytes of the sector range [AOffset, AOffset + ALength) of buf, read on from the drive
    // where buf ends; empty when they cannot be had.
    const TBytes& PartRecBytes(int32_t ADriveNumber, const TBytes& buf, int64_t S, int64_t O, int64_t ALength,
                               int64_t& AOffset);

    // Parses the volume header at byte AHeaderOffset of buf.
    bool ParseVolumeHeader(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AHeaderOffset);
    bool ReadCatalogNode(PDriveInfo ADriveInfo, uint64_t ANode, uint16_t ANodeSize, TBytes& AResult) const;
    bool CatalogHeaderFound(PDriveInfo ADriveInfo) const;
    bool ReadCatalogHeader(PDriveInfo ADriveInfo, uint16_t& ADepth, uint32_t& ARootNode, uint16_t& ANodeSize,
                           bool& ABigKeys) const;
    // The data-fork extents of the file, from the cache when it holds them, else from the file's
    // catalog node (live, or a copy) and the extents-overflow file; the cache then holds them.
    void FillFileExtents(PDriveInfo ADriveInfo, const TFile& AFile, THFSFileExtents& AResult);

    // The catalog pass: the live tree from its root, every node once.
    void WalkCatalog(PDriveInfo ADriveInfo, bool AProgress, TCatalogItems& AItems) const;
    void WalkCatalogNode(PDriveInfo ADriveInfo, uint32_t ANode, uint8_t AExpectedHeight, uint16_t ANodeSize,
                         bool ABigKeys, bool AProgress, TCatalogItems& AItems,
                         std::unordered_set<uint32_t>& AVisited) const;
    void AnalyseCatalog(int32_t ADriveNumber, bool AProgress);
    void AnalyseJournal(int32_t ADriveNumber);
    // Adds a pass's items to the found-file list: live catalog records first, then the deleted
    // ones (stale records, journal copies) merged with what is listed, then the lone threads. The
    // items added are moved into the list.
    void AddFiles(int32_t ADriveNumber, bool AFromJournal, TCatalogItems& AItems);
    void ReturnFiles(PDriveInfo ADriveInfo, bool AFromJournal, TCatalogItems& AItems, TFileArray& AResult,
                     bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten, bool& CanBreak);

    TDriveInfo FTmpDriveInfo;
    TLastFileExtents FLastFileExtents;
    // GetFileData also runs on the preview's thread: the cache is read and replaced under this
    // lock, which no disk read ever holds.
    std::mutex FLastFileExtentsLock;
    TPartRecStructure FPartRec;
    // The items of the catalog node the search parses last.
    TCatalogItems FPartRecItems;
    uint64_t FPartRecThreadSteps = 0;
    // Sectors read on past a block's end, and the absolute sector of their first (-1: none).
    TBytes FPartRecBuffer;
    int64_t FPartRecBufferSector = -1;
    // The block's last sectors whose volume header (at +1024) lies past the block: the
    // absolute sectors [From, End) of the drive scanned, looked at in the next block when it
    // follows on, else read on (Drive -1: none).
    struct TPartRecPending
    {
        int32_t Drive = -1;
        int64_t From = 0;
        int64_t End = 0;
    };
    TPartRecPending FPartRecPending;
};

extern THFS* HFS;

// Creates the reader and fills the drive list's entry for fsHFS; FreeHFSReader frees it.
void RegisterHFSReader(TDrives& ADrives);
void FreeHFSReader();
