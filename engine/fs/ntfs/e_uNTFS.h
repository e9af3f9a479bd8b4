// The NTFS reader: the boot sector and the volume's geometry, the map of the MFT, MFT records
// with their attributes, run lists and attribute lists, and the listing of existing and deleted
// files and folders from every MFT record, and the files that $LogFile still names.
#pragma once

#include "e_uDrives.h"
#include "e_uTypes.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The decoded run list of a non-resident attribute: its runs in VCN order, one entry per run
// rather than per cluster. A VCN that no run covers is unknown (the list ended before it).
class TNTFSDataRuns
{
public:
    std::vector<TNTFSRun> Runs;

    bool Empty() const { return Runs.empty(); }
    void Clear() { Runs.clear(); }
    // The clusters the runs cover (sparse ones included).
    int64_t ClusterCount() const;
    // The VCN after the last run.
    int64_t EndVCN() const;
    // The run that covers AVCN: true with its index; false when no run covers it.
    bool FindRun(int64_t AVCN, size_t& AIndex) const;
    // The cluster of the volume that holds AVCN: true with ALCN (-1 inside a sparse run) and the
    // clusters left in that run from AVCN on; false for an unknown VCN.
    bool GetLCN(int64_t AVCN, int64_t& ALCN, int64_t& ARemaining) const;
    // The first cluster on disk (the first run that is not sparse), -1 when there is none.
    int64_t FirstLCN() const;
};

// One name of a record: the folder it lies in and how Windows ranks its namespace.
struct TFileName
{
    int64_t ParentCluster = 0;
    uint8_t NamespacePriority = 0;
    std::string Name;
};
using TFileNames = std::vector<TFileName>;

// The bytes that the records of a log pass keep (their redo data and file-name keys), in chunks
// of 1 MiB that never move: a record's bytes lie in one chunk, found by their start.
class TLogBytes
{
public:
    // Appends ALength bytes (at most one chunk) and answers where they start; -1 when they
    // cannot be kept.
    int64_t Append(const uint8_t* AData, int64_t ALength);
    // The ALength bytes at AStart (as Append answered), nullptr outside what is kept.
    const uint8_t* At(int64_t AStart, int64_t ALength) const;
    TBytes Copy(int64_t AStart, int64_t ALength) const;
    void Clear();
    // The bytes the chunks take.
    int64_t Capacity() const;

private:
    std::vector<TBytes> FChunks;
    int64_t FUsed = 0;
};

class TNTFS
{
public:
    // ---- $LogFile records

    // The file facts of an index entry found in the log.
    struct TLogFileInfo
    {
        int64_t FirstCluster = 0;
        int64_t ParentCluster = 0;
        bool blnFolder = false;
        int64_t Size = 0;
        TAtributes Atributes;
        TTimeStamp TimeStamp;
        std::string Name;
        // The sequence number of the file reference (the record's use count when it was logged).
        uint16_t Sequence = 0;
    };
    // One record of the log. Its redo bytes (and the file-name key after them, when the record
    // holds one) are kept in the pass's TLogBytes from RedoStart: StoredLength bytes, the redo
    // data being the first RedoLength of them.
    struct TLogRecord
    {
        int64_t FilePos = 0;
        int64_t LSNNumber = 0;
        int64_t RedoStart = -1;
        int32_t RecordSize = 0;
        uint32_t TargetVCN = 0;
        uint32_t TargetLCN = 0;
        uint32_t StoredLength = 0;
        uint16_t RedoOP = 0;
        uint16_t UndoOP = 0;
        uint16_t RecordOffset = 0;
        uint16_t AttrOffset = 0;
        uint16_t MFTClusterIndex = 0;
        uint16_t RedoLength = 0;
        bool HasFileInfo = false;
    };
    using TLogRecords = std::deque<TLogRecord>;
    // A record whose redo data is an MFT record image; Image starts as those bytes and takes the
    // later records' changes.
    struct TLogFile
    {
        int64_t MaxFilePos = 0;
        TLogRecord LogRecord;
        TBytes Image;
    };
    using TLogFiles = std::vector<TLogFile>;

    // State of the waiting-file pass and of the partition search, kept for the passes that use them.
    int32_t UFCFDriveNumber = -1;
    int64_t TotalUFCF = 0;
    int64_t LastSector = 0;
    // Asked before a file of unknown record number joins a drive's waiting list; unassigned: yes.
    std::function<bool(const TFile& AFile)> OnCanFileBeAddedToUFCF;

    // ---- Records, attributes and run lists

    // True when the four bytes at atrStart are "FILE" or "BAAD" (a record the file system
    // marked as damaged).
    bool IsMFT(const TBytes& buf, int64_t atrStart) const;
    // Puts back the bytes that the update sequence replaced at the end of every 512-byte
    // stride of the record at ARecordOffset; a stride whose check value does not match is left.
    static void ApplyFixups(TBytes& ABuffer, int64_t ARecordOffset);
    // Decodes the run list of the non-resident attribute at AAttributeOffset. ASizeLimit is the
    // data size the caller expects (0 for none): a run above 10,000,000 clusters is taken only
    // when it is at most twice that size.
    void GetDataRunClusters(PDriveInfo ADriveInfo, TNTFSDataRuns& AResult, const TBytes& ABuffer,
                            int64_t AAttributeOffset, int64_t ASizeLimit);
    // Appends to AVisit the records named by the $ATTRIBUTE_LIST at AAttributeOffset that are in
    // neither list yet. ACanLocate decides which numbers of a non-resident list are taken
    // (unassigned: those the MFT map can locate).
    void AnalyseAttributeList(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t AAttributeOffset,
                              std::vector<int64_t>& AVisit, const std::vector<int64_t>& AAnalysed,
                              const std::function<bool(int64_t AMFTNumber)>& ACanLocate = {});
    // Moves the head of the visit list to the analysed list (once).
    static void NextMFTRecord(std::vector<int64_t>& AVisit, std::vector<int64_t>& AAnalysed);
    static std::string GetAttributeTypeName(int64_t AType);
    // True for the unnamed data stream (or one named "$DATA").
    bool IsMainDataAttribute(const TBytes& ABuffer, int64_t AAttributeOffset) const;
    static bool IsIndexRecord(const TBytes& ABuffer, int64_t AOffset);
    // An NTFS time stamp (100 ns units since 1601, UTC) as local date and time; 0 on error.
    static TDateTime FileTimeToDateTime(uint32_t ALow, uint32_t AHigh);

    // ---- Boot sector, volume information and the MFT map

    bool IsPartition(const TBytes& buf, int64_t AStart) const;
    // Looks for the boot sector at the volume's start, its last sector and around its middle,
    // and fills the drive's NTFSInfo and geometry; AForSubDrive reads neither map nor name.
    bool GetDriveInfo(PDriveInfo ADriveInfo, bool AGetFreeSize, bool AForSubDrive);
    bool ReadBootSector(PDriveInfo ADriveInfo, int64_t ASector, bool AGetFreeSize, bool AForSubDrive);
    void FillMFTStructure(PDriveInfo ADriveInfo);
    bool GetSectorByMFTNumber(PDriveInfo ADriveInfo, int64_t MFTNumber, int64_t& SectorNumber, int32_t& Offset,
                              bool CanBeNull);
    // The MFTRecordSize bytes of record AMFTNumber into ARecord (fixups not applied), read from
    // both runs when the record is split between two; bytes that cannot be read stay zeros.
    // False when the record cannot be located.
    bool ReadMFTRecordByNumber(PDriveInfo ADriveInfo, int64_t AMFTNumber, TBytes& ARecord);
    bool IsMFTDeleted(PDriveInfo ADriveInfo, int64_t MFTNumber, bool Default) const;
    void GetFileDeleted(TFileInfo& aFileInfo) const;
    int32_t GetSectorsPerCluster(PDriveInfo ADriveInfo) const;
    void GetSectorsPerClusterByIndex(PDriveInfo ADriveInfo, int32_t& SectorsPerCluster, int64_t ClusterNumber);
    bool ReadVolumeName(PDriveInfo ADriveInfo);
    // Free bytes: the clear bits of $Bitmap (record 6) for the volume's clusters; -1 when the
    // bitmap cannot be read.
    int64_t GetFreeSize(PDriveInfo ADriveInfo);

    // ---- The record parser

    // The entries of the record at iStart of buf with its extension records: one per folder in
    // which it has a name. HaveMainRecord answers True for an extension record.
    void AnalyseMFTRecord(PDriveInfo ADriveInfo, const TBytes& buf, int64_t iStart, bool CanCheckForAnalysing,
                          TFileArray& AFiles, bool& HaveMainRecord, std::string& sVolumeName, int64_t MFTNumber,
                          int64_t SectorNumber, int32_t OffsetInSector, bool RootDirFastScan);
    // Parses the record and adds its entries to the found-file list.
    bool AnalyseRecord(const TBytes& buf, int64_t iStart, int32_t aDriveNumber, int64_t MFTNumber, int64_t SectorNumber,
                       int32_t OffsetInSector, bool CanCheckNewDrive);
    void AnalyseDataAttribute(PDriveInfo ADriveInfo, TFileInfo& AFileInfo, const TBytes& ABuffer,
                              int64_t AAttributeOffset, int64_t AMFTNumber);
    bool GetFolderMFTNumberFromIndex(PDriveInfo ADriveInfo, const TBytes& ABuffer, int64_t AHeader,
                                     int64_t AIndexBlockSize, int64_t& AMFTNumber);
    void CorrectRootParent(TFile& AFile);
    void AddSystemDataFolder(int32_t ADriveNumber);
    void FillSystemDataFolder(TFileInfo& AFileInfo, PDriveInfo ADriveInfo) const;

    // ---- Analysis and listing

    void AnalyseSystem(int32_t ADriveNumber);
    void DoBeforeAnalyse(PDriveInfo ADriveInfo);
    void DoAfterAnalyse(PDriveInfo ADriveInfo);
    void AnalyseMFTRecords(int32_t ADriveNumber, bool AShowProgress);
    void GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten);
    void DeleteDuplicateFolders(PDriveInfo ADriveInfo);
    static bool IsSystemFile(const std::string& AFileName);

    // ---- Steps of the log pass, the partition search and the waiting-file pass

    // The journal pass: files that $LogFile still names (record images and index entries),
    // listed as deleted unless the drive lists them already.
    void AnalyseLogFile(int32_t ADriveNumber);
    // ---- The partition search

    // Clears the scan's state before the first block; the sectors the search offers to the NTFS
    // sub-drives are picked by their first byte only when they are single 512-byte pieces.
    void PartRecDoBeforeAnalyse();
    // Looks for MFT records in every 512-byte piece of the sector at iStart of buf (sector
    // SectorNumber of sub-drive aDriveNumber) and lists their files.
    void PartRecAnalyseSector(const TBytes& buf, int64_t iStart, int32_t aDriveNumber, int64_t SectorNumber,
                              bool CanCheckNewDrive);
    // A sub-drive took a found volume: its boot sector, its MFT and its log are read in full.
    void PartRecDriveAdded(int32_t ADriveNumber);
    // The volume name from record 3, for a drive that has none.
    void PartRecChangeVolumeName(PDriveInfo ADriveInfo);
    // The end of the search on AParentDrive: its sub-drives' waiting files are numbered and listed.
    void PartRecDoAfterAnalyse(int32_t AParentDrive);
    // Whether a record found by the scan is the first metadata record of a found boot sector's
    // volume; when so, a sub-drive takes that volume (True: the scanned drive itself did, and this
    // record is handled already).
    bool CheckNewDrive(const TBytes& ABuffer, int64_t AStart, int32_t ADriveNumber, int64_t AMFTNumber,
                       int64_t ASectorNumber, const std::string& AName);
    // Numbers an entry of a record found at ASectorNumber from the last anchor of its drive, or
    // makes it an anchor.
    void SetPartRecMFTNumber(TFile& AFile, int64_t ASectorNumber);
    // A root-level metadata name gives the entry its fixed record number.
    bool SetSystemFileMFTNumber(TFile& AFile);
    static bool GetSystemFileMFTNumber(const std::string& AName, int64_t& ANumber);
    // True only for the first of a run of consecutive metadata records.
    bool IsFirstSystemFile(const std::string& AName, int64_t& ANumber);
    // Inserts the anchor (AMFTNumber, ASector) in the drive's anchors, sorted by number, once.
    void AddPartRecMFT(TDriveInfo& ADrive, int64_t AMFTNumber, int64_t ASector);
    // A sub-drive of records without a boot sector begins where the searched drive does, while
    // its clusters count from its volume's start: records 0 and 1 and the copy of record 0 that
    // $MFTMirr keeps give that start and the cluster size. Moved only when one answer fits.
    void PartRecPlaceVolume(PDriveInfo ADrive);
    // A volume met at the searched drive's own start takes the sub-drive that spans the whole
    // drive: it ends where its boot sector says, as a volume found further on does, so that the
    // scan opens another sub-drive for the records after it.
    void PartRecEndAtBootSector(PDriveInfo ADrive);
    // The first cluster of the unnamed non-resident $DATA of the record at ASector of ADrive
    // (fixups applied); -1 when there is none.
    int64_t PartRecFirstDataCluster(PDriveInfo ADrive, int64_t ASector, int64_t ARecordSectors);

    // ---- Files waiting for a record number

    // Puts a file of unknown record number on its drive's waiting list.
    void AddUnknownFirstClusterFile(const TFile& AFile);
    void AnalyseUnknownFirstClusterFiles(int32_t ADriveNumber);
    void ResolveUnknownFirstClusterFiles();
    // Numbers the waiting file at sector ASector from the last anchor met before the first anchor
    // (in number order) that lies beyond it; False when there is none.
    bool GetUFCFMFTNumber(TUnknownFirstClusterFiles::TEntry& AFile, int64_t ASector);
    // The drive list removes drive ADriveNumber: the waiting files of the drives after it move down.
    void DriveDeleted(int32_t ADriveNumber, std::vector<int32_t>& AUpdatedNumbers);

    // ---- $LogFile pages and records

    // Reads the restart pages into the drive's LogInfo; False when neither is one.
    bool GetLogInfo(PDriveInfo ADriveInfo);
    // APageCount pages of the log from AFirstPage into ABytes (its room reused), their fixups
    // applied; AShort when fewer bytes came back.
    void ReadLogPages(PDriveInfo ADriveInfo, int64_t AFirstPage, TBytes& ABytes, bool& AShort, int64_t APageCount);
    static bool IsLogPage(const TBytes& ABytes, int64_t APageOffset);
    // The record at AOffset of ABytes, at log position APosition; on success its kept bytes are
    // appended to AStore. AShort when the bytes end before the record does.
    bool ParseLogRecord(PDriveInfo ADriveInfo, const TBytes& ABytes, int64_t AOffset, int64_t APosition,
                        TLogRecord& ARecord, bool& AShort, TLogBytes& AStore);
    // The file facts of a record that holds an index entry; False for one that holds none.
    static bool GetLogFileInfo(const TLogBytes& AStore, const TLogRecord& ARecord, TLogFileInfo& AInfo);
    // Every record of the log, sliding over it in steps of 8 bytes.
    void ReadLogRecords(PDriveInfo ADriveInfo, TLogRecords& ARecords, TLogFiles& AFiles, TLogBytes& AStore);

    // ---- Files found in $LogFile

    void ReplayLogFiles(const TLogRecords& ARecords, TLogFiles& AFiles, const TLogBytes& AStore, int64_t AClusterBytes);
    void ApplyLogRecord(const TLogRecord& ARecord, const TLogBytes& AStore, TBytes& AImage, int64_t AClusterBytes);
    static void ApplyNewAttributeSizes(const TLogRecord& ARecord, const uint8_t* ARedo, TBytes& AImage,
                                       int64_t AClusterBytes);
    static void ApplyRedoData(const TLogRecord& ARecord, const uint8_t* ARedo, TBytes& AImage);
    void AddLogMFTFiles(int32_t ADriveNumber, TLogFiles& AFiles);
    bool IsLogFileAdded(const TFile& AFile);
    void AddLogIndexFiles(int32_t ADriveNumber, const TLogRecords& ARecords, const TLogBytes& AStore);
    bool IsLogRecordFileAdded(const TFile& AFile);
    bool UpdateLogFileSize(const TFile& ANew, int64_t AListed);
    // Whether the record an index entry names still holds its file: the entry's sequence number
    // is the record's, or the record is free and holds that parent and name.
    bool IsRecordOfEntry(PDriveInfo ADriveInfo, const TLogFileInfo& AEntry);

    // ---- File data

    // At most ASize bytes of stream ADSNumber (-1: the main data) of the file from byte AStart
    // into AResult. Sparse clusters and bytes past the initialized size are zeros; an unreadable
    // cluster, or a compressed unit that cannot be read or expanded, gives zeros and is reported
    // to the thread's read-error scopes. IncDataSector shifts every data sector read of an
    // uncompressed non-resident stream.
    void GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, TFile& AFile, int64_t AStart, int64_t ASize,
                     int32_t ADSNumber, int32_t IncDataSector);
    // The file's attributes that open a stream (resident or beginning at VCN 0), in stream order.
    void FillADS(const TFile& AFile, TADSDynArray& AResult);
    // The sectors of stream ADSNumber (-1: every $DATA attribute) relative to the drive's first
    // sector; -1 for a sparse stretch; a resident stream is (record sector, 0, 1).
    void GetFileFragments(const TFile& AFile, TFileFragments& AResult, bool& AResident, int32_t ADSNumber);
    // The bytes of allocated clusters of the main stream and of the named $DATA streams.
    int64_t GetSizeOnDisk(const TFile& AFile);
    int64_t GetStreamSizeOnDisk(const TFile& AFile, int32_t ADriveNumber, int32_t ADSNumber);
    // Where the file's base record lies: the found position, the MFT map or a log image
    // (reported as sector JournalPosition, offset 0).
    bool GetFileMFTRecord(PDriveInfo ADriveInfo, const TFile& AFile, int64_t& ASector, int32_t& AOffset);
    // The file's base record into ABuffer (MFTRecordSize bytes from offset 0), fixups applied
    // except to a log image.
    bool ReadMFTRecord(PDriveInfo ADriveInfo, const TFile& AFile, TBytes& ABuffer);
    // Forgets the cached stream and the expanded compression unit.
    void ClearMemory();

private:
    // One stream of a file as the record walk found it: a resident value, or the run list of all
    // its extents with the sizes and compression unit of its first extent.
    struct TStream
    {
        bool Found = false;
        bool Resident = false;
        bool Main = false;
        uint32_t Type = 0;
        std::string Name;
        TBytes Value;
        TNTFSDataRuns Runs;
        int64_t RealSize = 0;
        int64_t InitializedSize = 0;
        // Clusters per compression unit as a power of two; 0 for a stream stored plainly.
        int32_t UnitShift = 0;
        int64_t RecordSector = 0;
    };
    // The last stream read, keyed by the drive, the record's position and the stream number.
    struct TStreamCache
    {
        PDriveInfo Drive = nullptr;
        int64_t Sector = 0;
        int32_t Offset = 0;
        int64_t JournalPosition = 0;
        int64_t MFTNumber = 0;
        int32_t ADSNumber = 0;
        TStream Stream;
        // The last expanded compression unit of that stream (-1: none) and its state.
        int64_t Unit = -1;
        bool UnitComplete = false;
        TBytes UnitBytes;
        // The stored clusters of the unit being expanded, kept for the next unit.
        TBytes PackedBytes;
    };

    // Walks the file's records (the base one and those its attribute list names, at most 257),
    // handing every attribute to AHandle(record, attribute offset, stream number or -1 for an
    // attribute that continues an earlier one); AHandle answers False to stop.
    bool WalkFileAttributes(PDriveInfo ADriveInfo, const TFile& AFile, int64_t& ARecordSector,
                            const std::function<bool(const TBytes&, int64_t, int32_t)>& AHandle);
    bool FindStream(PDriveInfo ADriveInfo, const TFile& AFile, int32_t ADSNumber, TStream& AStream);
    // Reads ALength bytes at byte AVolumeByte of the volume (shifted by AShift sectors) straight
    // into ADest, whole sectors in one call of up to 1 MiB; false when a sector was unreadable.
    bool ReadDataBytes(PDriveInfo ADriveInfo, int64_t AVolumeByte, int64_t ALength, uint8_t* ADest, int32_t AShift);
    void ReadPlain(PDriveInfo ADriveInfo, const TStream& AStream, int64_t AStart, int64_t AEnd, int32_t AShift,
                   TBytes& AResult);
    void ReadCompressed(PDriveInfo ADriveInfo, TStreamCache& ACache, int64_t AStart, int64_t AEnd, TBytes& AResult);
    bool ExpandUnit(PDriveInfo ADriveInfo, TStreamCache& ACache, int64_t AUnit);

    std::mutex FDataLock;
    TStreamCache FCache;

    // The log pass's scratch copy of a record joined across a page boundary.
    TBytes FLogJoin;
    // The files of the drive being given log files, by a hash of (parent, name): file indexes.
    std::unordered_multimap<uint64_t, int32_t> FLogNames;
    int32_t FLogNamesDrive = -1;
    void IndexLogNames(int32_t ADriveNumber);
    void AddLogName(int32_t AIndex);
    std::vector<int32_t> LogNameCandidates(const TFile& AFile) const;

    // The anchors of one drive prepared for GetUFCFMFTNumber: the running maximum of their
    // sectors and, for each, the last one up to it whose sector is positive (-1: none).
    const TDriveInfo* FAnchorDrive = nullptr;
    size_t FAnchorCount = 0;
    const TPartRecMFT* FAnchorData = nullptr;
    std::vector<int64_t> FAnchorMaxSector;
    std::vector<int32_t> FAnchorLastPositive;
    void IndexAnchors(const TDriveInfo& ADrive);
    // The disk sector of the last metadata record the search checked.
    int64_t FLastSystemSector = 0;
    // The record of the volume-name lookup, kept between calls.
    TBytes FVolumeRecord;

    // Bytes [AByte, AByte + ALength) of the volume into ADest; false when the read failed.
    bool ReadVolumeBytes(PDriveInfo ADriveInfo, int64_t AByte, int64_t ALength, uint8_t* ADest);
    // Where bytes [APosition, APosition + ALength) of the $MFT's data lie on the volume, when one
    // run holds them all; false when they are split, sparse or not covered.
    static bool GetMFTBytePosition(const TNTFSInfo& AInfo, int64_t AClusterBytes, int64_t APosition, int64_t ALength,
                                   int64_t& AVolumeByte);
};

extern TNTFS* NTFS;

// Creates the reader (once) and fills the drive list's hooks of fsNTFS.
void RegisterNTFSReader(TDrives& ADrives);
void FreeNTFSReader();
