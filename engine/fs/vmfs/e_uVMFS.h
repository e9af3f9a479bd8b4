// The VMFS reader (VMware VMFS 5 and 6 datastores, read only): the LVM header and the FS
// descriptors of the datastores on a volume, the resource files and file descriptors, the block
// addressing modes with their pointer blocks, directories with the records left in their tails,
// the records of removed folders in freed sub-blocks, and the descriptors no directory reaches.
#pragma once

#include "e_uDrives.h"
#include "e_uTypes.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class TVMFS
{
public:
    // A decoded block address.
    struct TBlockItem
    {
        int32_t BlockType = 0;
        int32_t Entry = 0;
        int32_t Item = 0;
        bool operator==(const TBlockItem&) const = default;
    };

    // One directory record.
    struct TFileRecord
    {
        int32_t iType = 0;
        int64_t Id = 0;
        int64_t OffInFile = 0;
        bool Deleted = false;
        std::string Name;
    };
    using TFileRecords = std::vector<TFileRecord>;

    // A cached pointer block, keyed by drive, extent, resource file, entry and item.
    struct TLastPointerBlock
    {
        PDriveInfo DriveInfo = nullptr;
        int32_t Extent = -1;
        const TVMFSSystemFile* Resource = nullptr;
        TBlockItem Item;
        std::vector<int64_t> Blocks;
    };

    struct TLastFileData
    {
        PDriveInfo DriveInfo = nullptr;
        int64_t FirstCluster = -1;
        int32_t ExtentNumber = -1;
        int32_t InodeNumber = -1;
    };

    TVMFS() = default;
    TVMFS(const TVMFS&) = delete;
    TVMFS& operator=(const TVMFS&) = delete;

    // ---- Volume header and extents

    // True when the bytes at AStart hold an LVM header with a size above zero.
    bool IsPartition(const TBytes& buf, int64_t AStart);
    // Reads the LVM header 1 MiB into the volume and every datastore on it.
    bool GetDriveInfo(PDriveInfo ADriveInfo);
    bool GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart);
    // Moves a volume whose LVM header lies at the absolute sector AVolumeInfoSector.
    void UpdateFirstSector(PDriveInfo ADriveInfo, int64_t AVolumeInfoSector);
    void FillStructure(PDriveInfo ADriveInfo, TVMFSStructure& AValue);
    std::string UUIDToString(const TUUID& AUUID, bool AForVolume);
    std::string GetDatastoreUUID(const TFile& AFile);

    // ---- Listing

    void AnalyseSystem(int32_t ADriveNumber);
    void DoBeforeAnalyse(PDriveInfo ADriveInfo);
    void DoAfterAnalyse(PDriveInfo ADriveInfo);
    void GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten);
    std::string GetLostAndFoundName(PDriveInfo ADriveInfo, int64_t AId, bool IsFolder);

    // ---- File data (also called on the preview's thread)

    void GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, const TFile& AFile, int64_t AStart, int64_t ASize,
                     int32_t IncDataSector);
    void GetFileFragments(const TFile& AFile, TFileFragments& AResult);
    int64_t GetSizeOnDisk(const TFile& AFile);

    // ---- Building blocks (parsers take bytes already read)

    static int64_t ByVersion(int32_t AVersion, int64_t AVMFS5, int64_t AVMFS6)
    {
        return AVersion <= 5 ? AVMFS5 : AVMFS6;
    }
    static bool ReadFSDescriptor(const TBytes& buf, int64_t AOffset, TVMFSExtent& AExtent);
    static void ReadBitmapHeader(const TBytes& buf, int64_t AOffset, TVMFSBitmapHeader& AHeader);
    static bool ReadFileDescriptor(const TBytes& buf, int64_t AOffset, int32_t AVersion, TVMFSInode& AInode);
    static bool ReadFileRecord(const TBytes& buf, int64_t AOffset, int32_t AVersion, TFileRecord& ARecord);
    static TBlockItem DecodeBlockAddress(int32_t AVersion, int64_t ABlockSize, const std::vector<int64_t>& AAddresses,
                                         int64_t AIndex);
    // Byte position of an item inside its resource file; 0 for a header that gives none.
    static int64_t GetResourcePosition(int32_t AVersion, const TVMFSSystemFile& AFile, const TBlockItem& AItem);
    static int64_t MakeId(int32_t ALow, int32_t AHigh) { return int64_t(AHigh) * 4294967296LL + int64_t(ALow); }
    static int64_t GetInodeSize(const TVMFSInode& AInode);
    static bool IsSameInode(const TVMFSInode& A, const TVMFSInode& B);
    static void AddInode(const TVMFSInode& AInode, std::vector<TVMFSInode>& AInodes);
    static bool FindInodeIndex(const std::vector<TVMFSInode>& AInodes, int64_t AId, size_t& AIndex);
    // The address mode with the base taken off (4301 stays) and whether it was based.
    static int32_t ReducedMode(int32_t AZLA, bool& ABased);
    // The bytes of a descriptor's data: from AStart, ASize of them at most; APosition receives the
    // volume byte of the first one.
    TBytes ReadInodeData(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSInode& AInode, int64_t AStart,
                         int64_t ASize, int64_t& APosition, int32_t IncDataSector);
    void ReadDirectory(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSInode& ADirectory, TFileRecords& ARecords);

private:
    struct TListing
    {
        bool Emit = false;
        bool RootDirOnly = false;
        TFileArray* Result = nullptr;
        const TOnFilesGotten* OnFilesGotten = nullptr;
        bool CanBreak = false;
        bool ShowProgress = false;
        int32_t DriveNumber = -1;
    };
    // The id maps of a drive, kept beside its sorted lists so that lookups stay hashed while the
    // lists grow.
    struct TIdMaps
    {
        PDriveInfo DriveInfo = nullptr;
        size_t Count = SIZE_MAX;
        std::vector<std::unordered_map<int64_t, int64_t>> ByObject;
        std::unordered_map<int64_t, std::pair<int32_t, int64_t>> ByFileId;
    };

    bool ReadExtentSectors(PDriveInfo ADriveInfo, const TVMFSExtent& AExtent, int64_t AByte, int64_t ABytes,
                           TBytes& ABuffer);
    void ReadExtents(PDriveInfo ADriveInfo);
    void LoadExtentInodes(PDriveInfo ADriveInfo, int32_t AExtent);
    bool ReadBootstrapDescriptors(PDriveInfo ADriveInfo, int32_t AExtent);
    bool ReadFDCFile(PDriveInfo ADriveInfo, int32_t AExtent, const TFileRecords& ARootRecords);
    void ReadSystemFile(PDriveInfo ADriveInfo, int32_t AExtent, const TFileRecords& ARootRecords,
                        const std::string& AName, TVMFSSystemFile& AFile);
    bool FindSystemFileInode(TVMFSExtent& AExtent, const TFileRecords& ARecords, const std::string& AName,
                             bool ASetAdded, TVMFSInode& AInode);
    bool FindInode(std::vector<TVMFSInode>& AInodes, int64_t AId, bool ASetAdded, TVMFSInode& AInode);
    TBytes ReadInodeBytes(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSInode& AInode, int64_t AStart,
                          int64_t ASize);
    // The per-mode readers append to AOut.
    void ReadBlocks(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSInode& AInode, int64_t AStart, int64_t ASize,
                    int64_t& APosition, int32_t IncDataSector, bool ASubBlocks, TBytes& AOut);
    void ReadPointerBlocks(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSInode& AInode, int64_t AStart,
                           int64_t ASize, int64_t& APosition, int32_t IncDataSector, const TVMFSSystemFile& AFile,
                           TLastPointerBlock& ACache, TBytes& AOut);
    void ReadDoublePointerBlocks(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSInode& AInode, int64_t AStart,
                                 int64_t ASize, int64_t& APosition, int32_t IncDataSector, TBytes& AOut);
    // Bytes AOffset .. AOffset + ACount - 1 of the block at AIndex of AAddresses (of ABlockSize);
    // False when the address names nothing readable (zeros are appended then).
    void ReadAddressedPart(PDriveInfo ADriveInfo, int32_t AExtent, int64_t ABlockSize,
                           const std::vector<int64_t>& AAddresses, int64_t AIndex, int64_t AOffset, int64_t ACount,
                           int64_t& APosition, int32_t IncDataSector, TBytes& AOut);
    void ReadPointerBlock(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSSystemFile& AFile, const TBlockItem& AItem,
                          TLastPointerBlock& ACache);
    void ReadDirectory5(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSInode& ADirectory, TFileRecords& ARecords);
    void ReadDirectory6(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSInode& ADirectory, TFileRecords& ARecords);
    static void AddFileRecord(const TFileRecord& ARecord, TFileRecords& ARecords);
    bool IsSectorAnalysed(int64_t ASector, bool AAdd);
    TIdMaps& IdMaps(PDriveInfo ADriveInfo);
    int64_t GetFileId(PDriveInfo ADriveInfo, int32_t AExtent, int64_t AObjectId, bool AAdd);
    bool FindObjectId(PDriveInfo ADriveInfo, int64_t AFileId, int32_t& AExtent, int64_t& AObjectId);
    void SortIds(PDriveInfo ADriveInfo);
    bool FindFileInode(PDriveInfo ADriveInfo, const TFile& AFile);
    void NameDatastores(PDriveInfo ADriveInfo, bool ARenameFolders);
    void AnalyseExtent(PDriveInfo ADriveInfo, int32_t AExtent, TListing& AListing);
    void AddExtentFolder(PDriveInfo ADriveInfo, int32_t AExtent, TListing& AListing);
    int64_t GetExtentFilesSize(const TVMFSExtent& AExtent) const;
    void AddDirectoryEntries(PDriveInfo ADriveInfo, int32_t AExtent, const TFileRecords& ARecords, int64_t AParent,
                             bool ADeleted, TListing& AListing);
    void ScanSubBlocks(PDriveInfo ADriveInfo, int32_t AExtent, TListing& AListing);
    void AddLostFolders(PDriveInfo ADriveInfo, int32_t AExtent, TListing& AListing);
    void AddLostFiles(PDriveInfo ADriveInfo, int32_t AExtent, TListing& AListing);
    void ClearCaches();
    template <class TAction>
    void Unlocked(TAction AAction);

    TLastFileData FLastFileData;
    TLastPointerBlock FLastPbcBlock;
    TLastPointerBlock FLastPb2Block;
    TLastPointerBlock FLastSbcBlock;
    TLastPointerBlock FLastSbc2Block;
    // Directory sectors read in this pass, as sorted runs [first, last].
    std::vector<std::pair<int64_t, int64_t>> FAnalysedSectors;
    int32_t FAnalysedRecords = 0;
    TIdMaps FIdMaps;
    // The reader's one lock: the preview's thread reads file data (and the caches) while the main
    // thread may analyse; every public operation holds it.
    std::recursive_mutex FLock;
};

extern TVMFS* VMFS;

// Creates the reader and fills the drive list's entry for fsVMFS; FreeVMFSReader frees it.
void RegisterVMFSReader(TDrives& ADrives);
void FreeVMFSReader();
