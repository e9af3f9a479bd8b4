// The UFS reader (the BSD Fast File System, UFS1 and UFS2, each in either byte order, read
// only): superblocks and their copies in the cylinder groups, inodes with direct and indirect
// block lists, the directory walk with the deleted entries left in the slack of live entries,
// deleted folders found in the free fragments of the cylinder groups, file data, fragment maps
// and the map of the cylinder groups for the hex viewer.
#pragma once

#include "e_uDrives.h"
#include "e_uTypes.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class TUFS
{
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
        ftSocket,
        ftDuplicate
    };

    // One run of a file's fragments in file order; Start 0 is a hole.
    struct TDataBlock
    {
        int64_t Start = 0;
        int64_t Count = 0;
        bool operator==(const TDataBlock&) const = default;
    };
    using TDataBlocks = std::vector<TDataBlock>;

    struct TAnalyzedInode
    {
        TFileType FileType = ftUnknown;
        int64_t Size = 0;
        TDateTime dtCreated = 0;
        TDateTime dtModified = 0;
        TDateTime dtAccessed = 0;
        bool FileAdded = false;
        TDataBlocks DataBlocks;
        // A short symbolic link's target, kept in the inode where the block pointers lie.
        TBytes InlineData;
    };

    // One bit per fragment of a cylinder group, set when a live file or folder uses it.
    struct TAnalysedGroup
    {
        std::vector<uint8_t> BlocksBitmap;
    };
    using TAnalysedGroups = std::vector<TAnalysedGroup>;

    struct TDirectoryEntry
    {
        uint32_t Inode = 0;
        // Found in the slack space of a live entry.
        bool Deleted = false;
        TFileType FileType = ftUnknown;
        std::string FileName;
    };
    using TDirectoryEntries = std::vector<TDirectoryEntry>;

    struct TLastDataBlocks
    {
        PDriveInfo DriveInfo = nullptr;
        uint32_t Inode = 0;
        TDataBlocks DataBlocks;
        TBytes InlineData;
    };

    TUFS() = default;
    TUFS(const TUFS&) = delete;
    TUFS& operator=(const TUFS&) = delete;

    // ---- Recognition and the superblock

    // True when the bytes at AStart are a usable UFS1 (UFS2) superblock in either byte order;
    // parsed into a scratch record.
    bool IsPartitionUFS1(const TBytes& buf, int64_t AStart);
    bool IsPartitionUFS2(const TBytes& buf, int64_t AStart);
    // The first test of both: the UFS1 or UFS2 magic at its place, in either byte order (cheap
    // enough for every sector).
    static bool HasSuperblockMagic(const TBytes& buf, int64_t AStart);
    // Parses the superblock at AStart into the drive: UFS2 then UFS1, little- then big-endian.
    bool GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart);
    // Reads the superblock of a drive whose FileSystem is fsUFS1 or fsUFS2 and parses it.
    bool GetDriveInfo(PDriveInfo ADriveInfo);
    // The geometry is set and sound: fragments a power of two from 512 bytes to 64 KiB, 1, 2, 4
    // or 8 of them per block of at most 64 KiB, the inode table inside its group, and no more
    // groups than the volume holds.
    bool IsSystemFilled(const TDriveInfo* ADriveInfo) const;
    void FillStructure(PDriveInfo ADriveInfo, TUFSStructure& AValue);
    // Places a volume found by the partition search from the superblock at ASuperBlockSector of
    // AParentDrive, which may be a cylinder group's copy (then ASuperBlockCopy becomes True).
    void GetFirstSectorFromSuperblock(PDriveInfo AParentDrive, PDriveInfo ADriveInfo, int64_t ASuperBlockSector,
                                      bool& ASuperBlockCopy);
    // The start of cylinder group AGroup in fragments from the volume start.
    static int64_t GetGroupStart(const TDriveInfo* ADriveInfo, int64_t AGroup);
    // UFS1's rotating group offset (0 for UFS2).
    static int64_t GetGroupBase(const TDriveInfo* ADriveInfo, int64_t AGroup);

    // ---- Listing

    void AnalyseSystem(int32_t ADriveNumber);
    void DoBeforeAnalyse(PDriveInfo ADriveInfo);
    void DoAfterAnalyse(PDriveInfo ADriveInfo);
    // Lists the drive's files; a handler that sets CanBreak ends the listing.
    void GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten);

    // ---- File data (also called on the preview's thread)

    // At most ASize bytes of the file's data from byte AStart, never past its size; holes read
    // as zeros.
    void GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, const TFile& AFile, int64_t AStart, int64_t ASize,
                     int32_t IncDataSector);
    void GetFileFragments(const TFile& AFile, TFileFragments& AResult);
    // The bytes of the file's fragments on disk, holes left out.
    int64_t GetSizeOnDisk(const TFile& AFile);

    // ---- The partition search

    // The first block of a directory found by the scan: its absolute sector and its entries.
    struct TPartRecDirectoryEntry
    {
        int64_t SectorNumber = 0;
        // Its entries have been attached to some sub-drive.
        bool Added = false;
        TDirectoryEntries DirectoryEntries;
    };
    using TPartRecDirectoryEntries = std::vector<TPartRecDirectoryEntry>;

    void PartRecDoBeforeAnalyse();
    // buf: one block of the search; ASectorNumber: the absolute sector of its first byte.
    void PartRecAnalyseSectors(const TBytes& buf, int32_t ADriveNumber, int64_t ASectorNumber);
    // ASectorNumber: relative to the searched drive's FirstSector.
    void PartRecAnalyseForNewDrive(int32_t ADriveNumber, int64_t ASectorNumber);
    // The scan passed the end of UFS sub-drive ADriveNumber: the blocks still pending inside it
    // become its deleted entries.
    void PartRecDriveAnalysed(int32_t ADriveNumber);
    void PartRecDoAfterAnalyse(int32_t ADriveNumber);
    // The new-partition test: the candidate of the superblock at AStart, moved to the volume's
    // start (ACopy: the superblock is a cylinder group's copy).
    bool PartRecReadCandidate(TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart, bool AddSuperblockOffset,
                              bool& ACopy);
    const TPartRecDirectoryEntries& PartRecDirectoryEntries() const { return FPartRecDirectoryEntries; }

    // ---- Building blocks (parsers take bytes already read)

    // Reads inode AInode; True when it is a folder or a regular file. Without AScan, or with
    // ALoadBlocks, or for a folder, the block list is gathered; without AScan its fragments are
    // marked in use.
    bool ReadInode(PDriveInfo ADriveInfo, uint32_t AInode, bool AScan, bool ALoadBlocks, TAnalyzedInode& AResult);
    // Parses the inode at AOffset of ABuffer (UFS1 when AUFS1); the block list as ReadInode says.
    bool ParseInode(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t AOffset, bool AUFS1, bool AScan,
                    bool ALoadBlocks, TAnalyzedInode& AResult);
    // Walks the directory bytes of ABuffer from AStart; appends the entries found (live and, in
    // slack space, deleted), and gives the bytes walked in AByteCount. AFirst: the block holds the
    // folder's "." entry; ACheck: every 4,096 bytes must begin with a plausible entry (and the
    // first with the "." and ".." template). True when the walk reached the buffer's end.
    static bool ParseDirectoryBlock(const TBytes& ABuffer, int64_t AStart, TByteOrder AOrder, bool AFirst, bool ACheck,
                                    TDirectoryEntries& AEntries, int64_t& AByteCount);
    static bool IsDirectoryEntry(const TBytes& ABuffer, int64_t APos, TByteOrder AOrder, bool ATemplate);
    static int64_t MinEntrySize(int64_t ANameLength);
    static TFileType EntryTypeToFileType(uint8_t AType);
    // Sets (AAdd) the bits of the runs' fragments; True when some fragment was already set.
    bool SetFragmentBits(const TDriveInfo* ADriveInfo, const TDataBlocks& ARuns, bool AAdd);
    // The free run from fragment AFragment (up to 128 fragments); empty when it is in use.
    TDataBlocks FindFreeRun(const TDriveInfo* ADriveInfo, int64_t AFragment) const;
    const TAnalysedGroups& AnalysedGroups() const { return FAnalysedGroups; }

private:
    struct TListing
    {
        bool Emit = false;
        bool RootDirOnly = false;
        TFileArray* Result = nullptr;
        const TOnFilesGotten* OnFilesGotten = nullptr;
        bool CanBreak = false;
    };

    bool ParseSuperblockUFS1(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart, TByteOrder AOrder);
    bool ParseSuperblockUFS2(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart, TByteOrder AOrder);
    // The superblock test of one kind: AParse in each byte order whose magic AMagic is at its place.
    using TParseSuperblock = bool (TUFS::*)(PDriveInfo, const TBytes&, int64_t, TByteOrder);
    bool IsSuperblockOf(const TBytes& buf, int64_t AStart, uint64_t AMagic, TParseSuperblock AParse);
    bool IsGroupHeader(PDriveInfo AParentDrive, const TDriveInfo* ADriveInfo, int64_t ASector, uint32_t& AGroup);
    // The inode-table bytes that hold inode AInode, from the cache of 64 KiB pieces.
    // ABuffer points into the cache, or at AScratch; valid until the next read.
    bool ReadInodeBytes(PDriveInfo ADriveInfo, uint32_t AInode, TBytes& AScratch, const TBytes*& ABuffer,
                        int64_t& AOffset);
    void GatherBlocks(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t AOffset, bool AUFS1, int64_t ASize,
                      TDataBlocks& ARuns);
    void ReadDirectory(PDriveInfo ADriveInfo, const TDataBlocks& ARuns, bool ADeleted, TDirectoryEntries& AEntries,
                       int64_t& AByteCount);
    void AddDirectoryEntries(PDriveInfo ADriveInfo, int32_t ADriveNumber, const TDirectoryEntries& AEntries,
                             bool ADeleted, TListing& AListing);
    void ReadDirectoryTree(PDriveInfo ADriveInfo, int32_t ADriveNumber, const TDataBlocks& ARuns, TListing& AListing);
    void AnalyseRoot(PDriveInfo ADriveInfo, int32_t ADriveNumber, TListing& AListing);
    void ScanFreeSpace(PDriveInfo ADriveInfo, int32_t ADriveNumber);
    void ScanGroup(PDriveInfo ADriveInfo, int32_t ADriveNumber, int64_t AGroup, int64_t AGroupCount, int64_t AIndex);
    // The runs of a file's data; AInline receives a short link's target (the runs are then empty).
    bool GetDataBlocks(PDriveInfo ADriveInfo, const TFile& AFile, TDataBlocks& AResult, TBytes* AInline = nullptr);
    void ClearCaches();
    // The partition search's steps, with the reader's lock held once.
    bool FindDirectoryBlock(const TBytes& buf, int32_t ADriveNumber, int64_t ASectorNumber, int64_t& AIndex);
    void AttachDirectory(int32_t ASubDrive, TPartRecDirectoryEntry& ARecord, bool AVerify);
    // ReadInode on a sub-drive of the search, through the cache of inode pieces (kept for one
    // sub-drive at a time while no walk uses the cache).
    bool PartRecReadInode(int32_t ASubDrive, uint32_t AInode, TAnalyzedInode& AResult);
    void PartRecForgetInodes();
    void AttachToSubDrives(int32_t ADriveNumber, TPartRecDirectoryEntry& ARecord, bool AVerify);
    void AttachAll(int32_t ASubDrive, bool AVerify, bool APendingOnly);
    void DriveAnalysed(int32_t ADriveNumber);
    // The records whose sectors lie inside the sub-drive, as a range of the sorted list.
    std::pair<size_t, size_t> PartRecRange(int32_t ASubDrive);

    TDriveInfo FTmpDriveInfo;
    TLastDataBlocks FLastDataBlocks;
    int64_t FTotalInodeCount = 0;
    int64_t FAnalysedInodeCount = 0;
    std::unordered_set<int64_t> FAnalysedDirs;
    std::unordered_set<uint32_t> FAnalysedInodes;
    TAnalysedGroups FAnalysedGroups;
    // Pieces of inode tables read 64 KiB at a time, by their first byte in the drive's device.
    PDriveInfo FInodeCacheDrive = nullptr;
    int64_t FInodeCacheFirstSector = 0;
    std::unordered_map<int64_t, TBytes> FInodeCache;
    // The folders still to be read by the tree walk (an explicit stack).
    std::vector<TDataBlocks> FPendingDirs;
    TListing FNoListing;
    // Directory blocks found by the partition search, by ascending sector while FPartRecSorted.
    TPartRecDirectoryEntries FPartRecDirectoryEntries;
    bool FPartRecSorted = true;
    TDirectoryEntries FPartRecScratch;
    // The sub-drive (and its first sector) whose pieces the inode cache holds for the search; -1:
    // none.
    int32_t FPartRecInodesDrive = -1;
    int64_t FPartRecInodesFirstSector = 0;
    // The reader's one lock: the preview's thread reads file data (and the block-list cache)
    // while the main thread may analyse; every public operation holds it.
    std::recursive_mutex FLock;
};

extern TUFS* UFS;

// Creates the reader and fills the drive list's entries for fsUFS1 and fsUFS2; FreeUFSReader
// frees it.
void RegisterUFSReader(TDrives& ADrives);
void FreeUFSReader();
