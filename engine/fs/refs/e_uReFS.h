// The ReFS reader (read only): the metadata pages of both on-disk layouts (48-byte headers of
// version 1, 80-byte "MSB+" headers of version 3), their index nodes and rows (deleted rows read
// back from a node's free space), the volume header and its copy, the superblock and checkpoint,
// the container, object-identifier and volume-information tables, and the walk of the directory
// tables into the found-file list.
#pragma once

#include "e_uDrives.h"
#include "e_uTypes.h"

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class TReFS
{
    // Tests reach the private steps through this view.
    friend struct TReFSTestView;

public:
    // A page reached through a tree: Deleted when the way to it passed a deleted row.
    struct TPointer
    {
        bool Deleted = false;
        int64_t Block = 0;
    };
    using TPointers = std::vector<TPointer>;

    // A row of a node with a copy of its bytes (row header included); Deleted when it was read
    // from the node's free space.
    struct TAnalysedValue
    {
        bool Deleted = false;
        TBytes Data;
    };
    using TAnalysedValues = std::vector<TAnalysedValue>;

    // A byte range of a page that a row covers.
    struct TAnalysedRecord
    {
        int32_t Start = 0;
        int32_t Size = 0;
    };
    using TAnalysedRecords = std::vector<TAnalysedRecord>;

    struct TPageIdentity
    {
        int64_t Block = 0;
        int64_t TableID = 0;
    };

    struct TIndexRoot
    {
        uint32_t RootSize = 0;
        uint16_t DataOffset = 0;
    };

    struct TIndexHeader
    {
        uint32_t DataStart = 0;
        uint32_t DataEnd = 0;
        uint8_t Level = 0;
        uint8_t Flags = 0;
        uint32_t KeyIndexStart = 0;
        uint32_t KeyCount = 0;
    };

    struct TEntryHeader
    {
        uint32_t Size = 0;
        uint16_t KeyOffset = 0;
        uint16_t KeyLength = 0;
        uint16_t ValueOffset = 0;
        uint16_t ValueLength = 0;
    };

    static constexpr uint32_t cSignatureTree = 0x2B42534D;       // "MSB+"
    static constexpr uint32_t cSignatureSuperblock = 0x42505553; // "SUPB"
    static constexpr uint32_t cSignatureCheckpoint = 0x504B4843; // "CHKP"
    static constexpr int64_t cRootObject = 0x600;
    static constexpr int64_t cVolumeInfoObject = 0x500;
    static constexpr int64_t cVolumeInfoCopyObject = 0x501;
    static constexpr int64_t cRootOnlyExtraObject = 0x520;

    TReFS() = default;
    TReFS(const TReFS&) = delete;
    TReFS& operator=(const TReFS&) = delete;

    // ---- Recognition and the volume

    // True when the bytes at buf[AStart] are a ReFS volume header.
    bool IsPartition(const TBytes& buf, int64_t AStart);
    // Parses the header at buf[AStart]; for a drive of the list it then loads the checkpoint and
    // the volume's tables.
    bool GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart);
    // Reads the header from the drive's first sector, else from the copy in its last sector.
    bool GetDriveInfo(PDriveInfo ADriveInfo);
    // Moves a drive found through a header copy at ASector of AParentDrive to its first sector.
    void GetFirstSector(PDriveInfo AParentDrive, PDriveInfo ADriveInfo, int64_t ASector);

    // ---- The listing

    void AnalyseSystem(int32_t ADriveNumber);
    void GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten);
    void DoBeforeAnalyse(PDriveInfo ADriveInfo);
    void DoAfterAnalyse(PDriveInfo ADriveInfo);

    // ---- Pages, nodes and rows (positions are byte offsets in the buffer)

    static int32_t GetMetadataBlockSize(const TDriveInfo* ADriveInfo);
    static int32_t GetPageHeaderSize(uint8_t AMajorVersion);
    static bool IsVersion3(uint8_t AMajorVersion) { return AMajorVersion >= 2; }
    static int64_t TranslateBlock(const TDriveInfo* ADriveInfo, int64_t ABlock);
    static int64_t BlockToSector(const TDriveInfo* ADriveInfo, int64_t ABlock, bool ARaw);
    static bool CheckPageHeader(uint8_t AMajorVersion, const TBytes& ABuffer, int64_t AOffset, uint32_t ASignature,
                                TPageIdentity& AIdentity);
    static TIndexRoot ReadIndexRoot(const TBytes& ABuffer, int64_t APosition);
    static bool ReadIndexHeader(const TBytes& ABuffer, int64_t APosition, TIndexHeader& AHeader);
    static TEntryHeader ReadEntryHeader(const TBytes& AData, int64_t APosition);
    // The row offsets of the key index, cut where the index leaves the buffer.
    static std::vector<uint16_t> ReadKeyIndex(const TBytes& ABuffer, int64_t APosition, uint32_t ACount);
    // Live rows in key-index order, then the deleted rows of the free ranges in page order;
    // AFixedSize -1 for rows that give their own size.
    static void ReadEntries(const TBytes& ABuffer, int64_t APosition, const TIndexHeader& AHeader,
                            TAnalysedValues& ARows, int32_t AFixedSize);
    // Adds a covered range, keeping the list sorted with touching or overlapping ranges merged.
    static void AddAnalysedRecord(TAnalysedRecords& ARecords, int32_t AStart, int32_t ASize);
    // The parts of [AStart, AEnd) that no covered range takes.
    static TAnalysedRecords GetFreeRanges(const TAnalysedRecords& ACovered, int32_t AStart, int32_t AEnd);

    bool ReadMetadataBlock(PDriveInfo ADriveInfo, int64_t ABlock, bool ARaw, TBytes& ABuffer);
    void GetLeafPages(PDriveInfo ADriveInfo, int64_t ABlock, bool ARaw, bool ADeleted, TPointers& APointers);
    bool FindObjectBlock(const TDriveInfo* ADriveInfo, int64_t AID, int64_t& ABlock) const;

    // FILETIME (100 ns since 1601, UTC) as a local date-time.
    static TDateTime FileTimeToDateTime(uint64_t AValue);

private:
    struct TVisitKey
    {
        int64_t Block;
        bool Deleted;
        bool operator==(const TVisitKey&) const = default;
    };
    struct TVisitKeyHash
    {
        size_t operator()(const TVisitKey& AKey) const
        {
            return std::hash<int64_t>()(AKey.Block) * 2 + (AKey.Deleted ? 1 : 0);
        }
    };
    struct TLeafWalk
    {
        std::unordered_set<TVisitKey, TVisitKeyHash> Visited;
        std::unordered_set<TVisitKey, TVisitKeyHash> Leaves;
        TBytes Buffer;
    };
    enum TPageRead : uint8_t
    {
        prNone,    // unreadable, or not a tree page
        prRefused, // a tree page whose index header lies outside it
        prRead
    };
    // Reads a tree page: its identity, and its index header at APosition.
    TPageRead ReadTreePage(PDriveInfo ADriveInfo, int64_t ABlock, bool ARaw, TBytes& ABuffer, TPageIdentity& AIdentity,
                           int64_t& APosition, TIndexHeader& AHeader);
    void CollectLeafPages(PDriveInfo ADriveInfo, int64_t ABlock, bool ARaw, bool ADeleted, int32_t ALevelLimit,
                          TPointers& APointers, TLeafWalk& AWalk);

    // The header's sizes and version into the drive; False when they are not usable.
    static bool ParseVolumeHeader(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart);
    bool FindCheckpoint(PDriveInfo ADriveInfo);
    bool ReadSuperblock(PDriveInfo ADriveInfo, int64_t ASector, int64_t& ACheckpoint1, int64_t& ACheckpoint2);
    bool ReadCheckpoint(PDriveInfo ADriveInfo, int64_t ASector);
    bool ReadPageAtSector(PDriveInfo ADriveInfo, int64_t ASector, TBytes& ABuffer);
    bool LoadContainerTable(PDriveInfo ADriveInfo);
    bool LoadContainerTableFrom(PDriveInfo ADriveInfo, int64_t ARoot);
    bool ParseContainerPage(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t AOffset, bool ADeleted,
                            int64_t& AUsed);
    void GetFreeSizeFromAllocator(PDriveInfo ADriveInfo);
    void LoadObjectIDTable(PDriveInfo ADriveInfo);
    void LoadObjectIDTableFrom(PDriveInfo ADriveInfo, int64_t ARoot);
    static void InsertObjectID(std::vector<TReFSObjectIDValue>& ATable, const TReFSObjectIDValue& AValue);
    void LoadVolumeName(PDriveInfo ADriveInfo);
    bool ReadVolumeNameTable(PDriveInfo ADriveInfo, int64_t ARoot);

    // The items of one listing, with the look-up of an item by (parent, name). A deque: items are
    // never moved as the list grows.
    struct TItemList
    {
        std::deque<TFile> Items;
        std::unordered_map<std::string, size_t> ByName;
        void Clear()
        {
            Items.clear();
            ByName.clear();
        }
    };
    static std::string ItemKey(int64_t AParent, const std::string& AName);
    // The item listed last with the same parent and name (FindSameFile), or, when there is none,
    // nullptr with AFile moved to the end of the list.
    static TFileInfo* AppendOrFind(TFile& AFile, TItemList& AList);

    void AnalyseFiles(int32_t ADriveNumber, bool AProgress, TItemList& AList);
    void AnalyseObjectIDTable(PDriveInfo ADriveInfo, bool AProgress, TItemList& AList);
    bool AnalyseDirectoryTable(PDriveInfo ADriveInfo, int64_t ABlock, bool ARaw, bool ADeleted, TItemList& AList);
    void ParseFileEntry(const TDriveInfo* ADriveInfo, const TAnalysedValue& ARow, int64_t ATable, int64_t ABlock,
                        bool ADeleted, TItemList& AList);
    void ParseDirectoryEntry(const TDriveInfo* ADriveInfo, const TAnalysedValue& ARow, int64_t ATable, bool ADeleted,
                             TItemList& AList);
    void ParseDirectoryDescriptor(const TDriveInfo* ADriveInfo, const TAnalysedValue& ARow, int64_t ATable,
                                  int64_t ABlock, bool ADeleted, TItemList& AList);
    // Flags and times of an attribute area at APosition of the row.
    static void ReadAttributes(const TBytes& AData, int64_t APosition, TFileInfo& AInfo);
    static std::string KeyName(const TBytes& AData, const TEntryHeader& AHeader);
    void ScanForDirectoryPages(PDriveInfo ADriveInfo, bool AProgress, TItemList& AList);
    void AddFoundFiles(int32_t ADriveNumber, TItemList& AList, bool ASecondPass);
    static bool ContainsBlock(const std::vector<int64_t>& ASet, int64_t ABlock);
    static void InsertBlock(std::vector<int64_t>& ASet, int64_t ABlock);

    TDriveInfo FTmpDriveInfo;
    std::vector<int64_t> FAnalysedBlocks;
};

extern TReFS* ReFS;

// Creates the reader and fills the ReFS entry of the reader table; FreeReFSReader frees it.
void RegisterReFSReader(TDrives& ADrives);
void FreeReFSReader();
