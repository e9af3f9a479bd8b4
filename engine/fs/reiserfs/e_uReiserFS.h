// The ReiserFS 3 reader (both the 3.5 and the 3.6 key formats, read only): the superblock and the
// copies of it that the journal keeps, the walk of the balanced tree from its root, the deleted
// objects in the old copies of tree blocks that the journal still holds, file data (indirect
// items and tails), fragment maps, and the lost leaves that the partition search meets.
#pragma once

#include "e_uDrives.h"
#include "e_uTypes.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class TReiserFS
{
public:
    struct TKey
    {
        uint32_t ParentID = 0;
        uint32_t ObjectID = 0;
        uint32_t AType = 0;
    };

    struct TPointer
    {
        uint32_t Block = 0;
        uint16_t Size = 0;
    };
    using TPointers = std::vector<TPointer>;

    struct TLeafHeader
    {
        TKey Key;
        uint16_t Count = 0;
        uint16_t Length = 0;
        uint16_t Offset = 0;
        uint16_t Version = 0;
    };
    using TLeafHeaders = std::vector<TLeafHeader>;

    struct TDirectoryHeader
    {
        uint32_t ParentID = 0;
        uint32_t ObjectID = 0;
        uint16_t NameOffset = 0;
    };
    using TDirectoryHeaders = std::vector<TDirectoryHeader>;

    // A directory entry met: the folder that holds it and its name, by the entry's object id
    // (the entry met last wins).
    struct TAnalysedName
    {
        uint32_t ParentID = 0;
        std::string Name;
    };
    using TAnalysedNames = std::unordered_map<uint32_t, TAnalysedName>;

    // An object met whose entry is not final yet. Blocks: the leaf blocks (sectors during the
    // partition search) that hold its indirect and direct items.
    struct TPendingFile
    {
        uint32_t ParentID = 0;
        uint32_t ObjectID = 0;
        bool Folder = true;
        int32_t DriveNumber = -1;
        int64_t Size = 0;
        TDateTime dtAccessed = 0;
        TDateTime dtModified = 0;
        TDateTime dtCreated = 0;
        std::vector<int64_t> Blocks;
    };
    using TPendingFiles = std::vector<TPendingFile>;

    // The blocks (sectors during the partition search) already read: sorted runs for the search's
    // trimming and a hash set for the look-up.
    struct TBlockSet
    {
        TAnalysedBlocks Runs;
        std::unordered_set<int64_t> Set;
        // True when ABlock is in the set; AAdd puts it in.
        bool Check(int64_t ABlock, bool AAdd);
        // Drops the entries below APosition.
        void Trim(int64_t APosition);
        void Clear();
    };

    struct TLastFileData
    {
        PDriveInfo DriveInfo = nullptr;
        int64_t FirstCluster = -1;
        std::vector<int64_t> Leaves;
        std::vector<uint32_t> DataBlocks;
        TBytes Tail;
    };

    TReiserFS() = default;
    TReiserFS(const TReiserFS&) = delete;
    TReiserFS& operator=(const TReiserFS&) = delete;

    // ---- The superblock

    // True when the bytes at AStart are a ReiserFS superblock.
    bool IsPartition(const TBytes& buf, int64_t AStart);
    // The signature "ReIsEr" at +52 of the superblock at AStart (the search's first look).
    static bool HasSuperblockMagic(const TBytes& buf, int64_t AStart);
    // Parses the superblock at AStart into the drive; True when it is usable.
    bool GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart, bool AdditionalCheck);
    // Reads the drive's superblock (at SuperBlockSector) and parses it.
    bool GetDriveInfo(PDriveInfo ADriveInfo);
    static bool IsSystemFilled(const TDriveInfo* ADriveInfo, bool AdditionalCheck);
    // True when ASuperBlockSector (in the frame of the volume's FirstSector) lies inside the
    // volume's journal, both ends included.
    static bool IsSuperBlockCopy(const TDriveInfo* ADriveInfo, int64_t ASuperBlockSector);
    // Places a volume whose superblock the search found at ASuperBlockSector of AParentDrive: 64
    // KiB before it, or, for a copy in the journal, from the journal's first descriptor block.
    void GetFirstSectorFromSuperBlock(PDriveInfo AParentDrive, PDriveInfo ADriveInfo, int64_t ASuperBlockSector);

    // ---- Listing

    void AnalyseSystem(int32_t ADriveNumber);
    void DoBeforeAnalyse(PDriveInfo ADriveInfo);
    void DoAfterAnalyse(PDriveInfo ADriveInfo);
    void GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten);

    // ---- File data (also called on the preview's thread)

    // At most ASize bytes from byte AStart, never past the file's size; holes read as zeros.
    void GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, const TFile& AFile, int64_t AStart, int64_t ASize,
                     int32_t IncDataSector);
    void GetFileFragments(const TFile& AFile, TFileFragments& AResult);
    int64_t GetSizeOnDisk(const TFile& AFile);

    // ---- The partition search

    void PartRecDoBeforeAnalyse();
    // buf: one block of the search; ASectorNumber: the absolute sector of its first byte.
    void PartRecAnalyseSectors(const TBytes& buf, int32_t ADriveNumber, int64_t ASectorNumber);
    // ASectorNumber: relative to the searched drive's FirstSector.
    void PartRecAnalyseForNewDrive(int32_t ADriveNumber, int64_t ASectorNumber);
    void PartRecDoAfterAnalyse(int32_t ADriveNumber);
    // The new-partition test: the candidate of the superblock at AStart (AddSuperblockOffset: at
    // AStart + 64 KiB), moved to the volume's start; False for a journal copy of a volume held.
    bool PartRecReadCandidate(TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart, bool AddSuperblockOffset,
                              bool& ACopy);

    // ---- Building blocks (parsers take bytes already read)

    // The block head at AOffset: level and item count whatever the verdict; ABlockSize 0 for no
    // drive (no bounds from the block size).
    static bool IsTreeBlock(const TBytes& ABuffer, int64_t AOffset, int64_t ABlockSize, uint16_t& ALevel,
                            uint16_t& AItemCount);
    static TPointers ReadPointers(const TBytes& ABuffer, int64_t AOffset, int64_t AItemCount);
    static TLeafHeaders ReadItemHeaders(const TBytes& ABuffer, int64_t AOffset, int64_t AItemCount);
    static TDirectoryHeaders ReadDirectoryHeaders(const TBytes& ABuffer, int64_t ABody, const TLeafHeader& AHeader);
    static bool IsStatData(const TLeafHeader& AHeader);
    static bool IsIndirect(const TLeafHeader& AHeader);
    static bool IsDirect(const TLeafHeader& AHeader);
    static bool IsDirectory(const TLeafHeader& AHeader);
    // The current pending entries and names (for tests).
    const TPendingFiles& AnalysedFiles() const { return FAnalysedFiles; }
    const TAnalysedNames& AnalysedNames() const { return FAnalysedNames; }
    const TBlockSet& AnalysedBlocks() const { return FAnalysedBlocks; }

private:
    // Where a walk's entries go: the found-file list, a listing, or (PartRec) the sub-drives of
    // the partition search.
    struct TWalk
    {
        PDriveInfo Drive = nullptr;
        int32_t DriveNumber = -1;
        bool Progress = false;
        bool Emit = false;
        bool RootDirOnly = false;
        TFileArray* Result = nullptr;
        const TOnFilesGotten* OnFilesGotten = nullptr;
        bool CanBreak = false;
    };

    bool ParseSuperBlock(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart, bool AdditionalCheck);
    bool ReadDriveInfo(PDriveInfo ADriveInfo);
    bool ReadBlocks(PDriveInfo ADriveInfo, int64_t ABlock, int64_t ACount, TBytes& ABuffer, int32_t AIncSector = 0);
    void ReadTreeBlock(TWalk& AWalk, uint32_t ABlock, uint16_t AMaxLevel, bool AStrict);
    void UseTreeBlock(TWalk& AWalk, uint32_t ABlock, const TBytes& ABuffer, uint16_t AMaxLevel, bool AStrict);
    void ReadLeafBlock(TWalk& AWalk, int64_t ABlock, const TBytes& ABuffer, int64_t AOffset, uint16_t AItemCount,
                       bool AStrict);
    void HandleItem(const TBytes& ABuffer, int64_t ABase, const TLeafHeader& AHeader, int64_t ABlock);
    void ReadStatData(const TBytes& ABuffer, int64_t ABody, const TLeafHeader& AHeader);
    void AddDirectoryNames(const TBytes& ABuffer, int64_t ABody, const TLeafHeader& AHeader);
    void AddFileBlock(int64_t ABlock);
    void BeginFile(TWalk& AWalk, const TLeafHeader& AHeader, bool AStrict);
    void WalkTree(TWalk& AWalk);
    void ScanJournal(TWalk& AWalk);
    void FinishFile(TWalk& AWalk, size_t AIndex, bool ADeleted);
    void FlushPendingFiles(TWalk& AWalk);
    bool ResolveFileName(TPendingFile& AFile, bool ADeleted, TFile& AResult);
    void UpdateFileSize(TFile& AFile);
    bool LoadFileData(PDriveInfo ADriveInfo, const TFile& AFile);
    int32_t AddToFiles(const TFileInfo& AInfo, int64_t AParentCluster);
    bool IsAddedUnlocked(const TFileInfo& AInfo, int64_t AParentCluster);
    // The partition search's steps.
    int64_t LostLeafBytes(int32_t ADriveNumber) const;
    int64_t PartRecCheckLeaf(const TBytes& buf, int32_t ADriveNumber, int64_t ASector, int64_t AOffset);
    bool PartRecReadLeaf(const TBytes& buf, int32_t ADriveNumber, int64_t ASector, int64_t AOffset, uint16_t ACount,
                         int64_t& AUsed);
    bool PartRecFinishFile(int32_t ADriveNumber, size_t AIndex);
    void PartRecFlushFiles(int32_t ADriveNumber);
    void PartRecAnalyseDrive(int32_t ASubDrive);
    static int64_t BlockToSector(const TDriveInfo& ADrive, int64_t ABlock);
    static int64_t SectorToBlock(const TDriveInfo& ADrive, int64_t ASector);

    TBlockSet FAnalysedBlocks;
    TPendingFiles FAnalysedFiles;
    TAnalysedNames FAnalysedNames;
    TLastFileData FLastFileData;
    // The object ids that the running walk added to the found-file list.
    std::unordered_set<int64_t> FAddedObjects;
    TBytes FBlockBuffer;
    // The reader's one lock: the preview's thread reads file data while the main thread may
    // analyse; every public operation holds it, and the walks let it go around adding files.
    std::recursive_mutex FLock;
};

extern TReiserFS* ReiserFS;

// Creates the reader and fills the drive list's entries for fsReiserFS; FreeReiserFSReader frees it.
void RegisterReiserFSReader(TDrives& ADrives);
void FreeReiserFSReader();
