// Sector access: the one path through which every sector of every drive is read, routed by the
// drive's kind to the X-RAID, Storage Spaces, LVM, RAID and virtual-disk layers or down to a
// disk, volume or image file; the engineer tools' sector write; NTFS (LZNT1) decompression; the
// dispatch of analyses and file reads to the file-system readers; the writing of recovered files.
#pragma once

#include "e_uDrives.h"
#include "e_uTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// A run of sectors in the numbering of the read that names it.
struct TSectorRange
{
    int64_t StartingSector = 0;
    int64_t SectorCount = 0;
    bool operator==(const TSectorRange&) const = default;
};

// What one read could not deliver. Unreadable holds, in ascending order and merged where they
// touch, the runs of sectors that were left as zeros in the caller's buffer: sectors the device
// refused, sectors past the end of the device or file, and the whole request when the read
// failed. It is empty after a read that delivered everything it was asked for. Every
// ReadSectors form and every layer's ReadSectors takes one as an optional last argument, so
// that a layer can rebuild what a member could not give (from parity, for instance) and report
// only what stayed unread; the runs are in the numbering of that call.
struct TReadStatus
{
    std::vector<TSectorRange> Unreadable;

    void Clear() { Unreadable.clear(); }
    // Adds a run after the last one (a run that touches or overlaps the last one extends it).
    void AddUnreadable(int64_t AStartingSector, int64_t ASectorCount);
    int64_t UnreadableCount() const;
};

// Collects, on the thread that opens it and while it lives, what every outermost sector read
// (one that no other sector read on this thread is serving) left unread, with the key of the
// drive it read: the recovery writer opens one around each piece of a file it writes and so
// learns which sectors of the file's drive came back as zeros. Scopes nest; each sees all.
class TReadErrorScope
{
public:
    struct TEntry
    {
        std::string Drive;
        TSectorRange Range;
    };

    TReadErrorScope();
    ~TReadErrorScope();
    TReadErrorScope(const TReadErrorScope&) = delete;
    TReadErrorScope& operator=(const TReadErrorScope&) = delete;

    const std::vector<TEntry>& Entries() const { return FEntries; }
    int64_t UnreadableCount() const;

private:
    friend class TGeneral;
    std::vector<TEntry> FEntries;
};

// Test hooks of the device layer, never set by the program. OnOpen sees the path of every
// device or file the read opens; OnRead sees every positioned read before it is made (path,
// byte offset, byte count) and, by answering False, makes it fail as a failing disk's read
// fails; OnData sees the bytes each read delivered (path, byte offset, bytes, count) and may
// change them, as a damaged disk would have held them. OnRequest sees every read request handed to
// the kernel (path, byte offset, byte count), a scattered read's as one, whether it goes alone or
// through a submission ring; unlike the others it leaves the reads as they are. OnAdvise sees each
// access advice the kernel took for the descriptor of a device (path; True: read from start to
// end, False: normal access again). Set them before reads start; they are called from the
// reading threads.
struct TDeviceHooks
{
    std::function<void(const std::string& APath)> OnOpen;
    std::function<bool(const std::string& APath, int64_t AOffset, int64_t ALength)> OnRead;
    std::function<void(const std::string& APath, int64_t AOffset, uint8_t* ABuffer, int64_t ALength)> OnData = {};
    std::function<void(const std::string& APath, int64_t AOffset, int64_t ALength)> OnRequest = {};
    std::function<void(const std::string& APath, bool ASequential)> OnAdvise = {};
};

struct TDeviceCache;
struct TDeviceCacheDeleter
{
    void operator()(TDeviceCache* ACache) const;
};

// ---------------------------------------------------------------------------------------------
// Writing recovered files
// ---------------------------------------------------------------------------------------------

// The answer of the "Beginning of file" dialog that asks for one copy per candidate.
constexpr int32_t cChangeFirstClusterSaveAll = 14;
// Data moves in chunks of this size, each read with one file-data read and written with one write
// (rounded up to a whole number of the target's blocks where they are larger).
constexpr int64_t cRecoveryChunkSize = 131072;
// A file whose data the kernel copies from the source's file to the target goes in pieces of this
// size (rounded as the chunks are), each followed by the progress event and the stop test.
constexpr int64_t cRecoveryKernelPieceSize = 8 << 20;

// How the writing of a found file (or of its streams) ended, from best to worst.
enum TRecoveryStatus : uint8_t
{
    // Every byte was read and written.
    rsWhole,
    // Written to its full size, but data that could not be read was written as zeros.
    rsPartial,
    // The user stopped it: the target keeps what was written so far, closed.
    rsStopped,
    // The target could not be made or written (no rights, a full disk, a missing file for a
    // stream); what was written stays, closed.
    rsFailed
};

// One target written: a file, or an extended attribute ("user.<stream>") of one.
struct TRecoveredTarget
{
    std::string Path;
    std::string Attribute;
    // Where it lies below the recovery's folder: the folders as they were taken (a name held by a
    // file gives the folder a numbered name) and the file's name.
    std::vector<std::string> Folders;
    std::string Name;
};

struct TRecoveryResult
{
    TRecoveryStatus Status = rsWhole;
    // What was written, in order: the main copy, then the copies of the other candidate beginnings.
    std::vector<TRecoveredTarget> Targets;
    // The name the main copy took in its folder, after it was made safe, shortened and numbered:
    // the name to give RecoveryAllADS.
    std::string Name;
    int64_t BytesWritten = 0;
    // Bytes written as zeros because the reads could not deliver them.
    int64_t UnreadableBytes = 0;
    // The system's error number of a failure (ENOSPC for a full target), 0 without one.
    int32_t ErrorCode = 0;

    // Takes in the outcome of a further piece: its targets and counts, and its status when worse.
    void Add(const TRecoveryResult& APiece);
};

// Where one found file goes, below the folder of the recovery. The names are data, as the disk
// holds them: each is made safe before it is used ("/", NUL and control characters become "_";
// "", "." and ".." become a placeholder), so that nothing lands outside the folder.
struct TRecoveryTarget
{
    // The folders below the recovery's folder, outermost first; made when missing.
    std::vector<std::string> Folders;
    std::string Name;
    // Not empty: the data is the alternate data stream of that name of the file Name, which was
    // written before. It becomes the extended attribute "user.<Stream>" of that file, or, where the
    // target file system takes no such attribute (or not one this large), the file
    // "<Name>:<Stream>" beside it.
    std::string Stream;
    // The file-exists dialog allowed a file of this name that was there before the recovery to be
    // replaced. A file this recovery wrote is never replaced: the new one takes a numbered name,
    // "name (2).ext", as does any name already taken when replacing is not allowed.
    bool ReplaceExisting = false;
};

// The folder the user chose for a recovery, opened once. Every file and folder the recovery makes
// is created below its descriptor, never through a link, and never replaces a file the same
// recovery wrote (it remembers them by device and inode). Files and folders it makes belong to
// the invoking user when the program runs through sudo or pkexec.
class TRecoveryFolder
{
public:
    // Opens the folder, making it (with its missing parents) when it is not there.
    explicit TRecoveryFolder(const std::string& AFolder);
    ~TRecoveryFolder();
    TRecoveryFolder(const TRecoveryFolder&) = delete;
    TRecoveryFolder& operator=(const TRecoveryFolder&) = delete;

    bool IsOpen() const { return FDescriptor >= 0; }
    // Why the folder could not be opened (a system error number), 0 when it is open.
    int32_t ErrorCode() const { return FErrorCode; }
    const std::string& Path() const { return FPath; }

    // Removes a target this recovery wrote (a file, or the attribute of one), found below the
    // folder's descriptor without following a link; a file of that name that the recovery did not
    // write stays. True when the target is gone (also when it was gone already).
    bool RemoveWritten(const TRecoveredTarget& ATarget, int32_t& AError);
    // True when something (a file, a folder, a link) has the name AName in the folder that the
    // names AFolders lead to below the recovery's folder; False when the folder is not there.
    bool Exists(const std::vector<std::string>& AFolders, const std::string& AName) const;

    // The platform layer of the writer (descriptors of the system; -1 and AError on failure).
    // The folder that the names (already made safe) lead to, each made when missing; a name
    // taken by a file or a link is passed over for its numbered form. ATaken: the names taken.
    int OpenFolders(const std::vector<std::string>& ANames, int32_t& AError,
                    std::vector<std::string>* ATaken = nullptr);
    // A new file in ADir under the first free name of NumberedName (AName, N) from AFirstNumber
    // on; with AReplace, a file named AName that this recovery did not write is replaced (a link
    // of that name is removed, never followed). The name taken goes to ATaken.
    int CreateFile(int ADir, const std::string& AName, int32_t AFirstNumber, bool AReplace, std::string& ATaken,
                   int32_t& AError);
    // An existing regular file of ADir, opened without following a link.
    static int OpenExistingFile(int ADir, const std::string& AName, int32_t& AError);
    static bool WriteAll(int AFile, const uint8_t* AData, int64_t ALength, int32_t& AError);
    // The size of write the target's file system prefers (its block, st_blksize); 0 when it
    // names none.
    static int64_t BlockSize(int AFile);
    // Reserves ALength bytes of space for a target file that is about to be written from its
    // start, without changing its size (the file system then need not find room write by write);
    // a file system that cannot do so is left alone.
    static void Reserve(int AFile, int64_t ALength);
    // Gives back the space reserved past what was written (a copy that ended early).
    static void ReleaseReserve(int AFile);
    // The largest value an extended attribute may have.
    static int64_t MaxAttributeSize();
    static bool SetAttribute(int AFile, const std::string& AName, const TBytes& AValue, int32_t& AError);
    // Closes a target file, first giving it the found file's access and modification times when
    // ATimeStamp is given (local times; the creation time cannot be set here). False when the
    // system reports a failed write only now.
    static bool CloseFile(int AFile, const TTimeStamp* ATimeStamp, int32_t& AError);
    static void CloseDescriptor(int ADescriptor);

private:
    std::string FPath;
    int FDescriptor = -1;
    int32_t FErrorCode = 0;
    std::set<std::pair<uint64_t, uint64_t>> FWritten;
};

// A found file's time stamp (the wall-clock time of the local zone) as seconds and nanoseconds
// since 1970 UTC; False for an unknown (0) or unusable time.
bool LocalTimeToFileTime(TDateTime ALocalTime, int64_t& ASeconds, int32_t& ANanoseconds);

// A name from a disk as one safe path component.
std::string SafeFileName(const std::string& AName);
// ANumber 1 gives the name itself; a higher one "<name without extension> (<ANumber>)<extension>";
// shortened to the name limit of the file system, keeping the extension.
std::string NumberedName(const std::string& AName, int32_t ANumber);

// What the dispatchers and the recovery writer ask of units that come later (the user interface,
// the drive captions, the partition search). Each fills its entry; an empty entry answers
// neutrally.
struct TGeneralHooks
{
    // The "Beginning of file" dialog for a found file whose FirstClusters holds several
    // candidates. Picking a candidate sets the file's FirstCluster; OK and Save All keep it, Cancel
    // puts back the one the file had. With ACanReuseAnswer, when the user ticked "Don't show in
    // this session" earlier, and whenever the dialog is already open, it answers the previous
    // answer without showing (2 before any answer). ANotifyChange: raise OnFirstClusterChanged
    // after a change. Answers the modal result: 1 OK, 14 Save All, 2 Cancel (2 when empty).
    std::function<int32_t(TFile& AFile, bool ACanReuseAnswer, bool ANotifyChange)> ShowChangeFirstCluster;
    // Sets the bar of the modal progress dialog (0 to 1).
    std::function<void(double AValue)> SetProgress;
    // Gives the sub-drives of a disk their captions, after its volumes were analysed.
    std::function<void(int32_t ADriveNumber)> UpdateSubDrivesCaptions;
    // The partition search over a whole drive, when a full partition search was chosen.
    std::function<void(int32_t ADriveNumber)> PartRecAnalyseSystem;
};

class TGeneral
{
public:
    TGeneral();
    ~TGeneral();
    TGeneral(const TGeneral&) = delete;
    TGeneral& operator=(const TGeneral&) = delete;

    // Reads SectorCount sectors of the drive from StartingSector, in the numbering of the device
    // or layer that serves it (callers add the drive's FirstSector), into Buffer, which holds
    // SectorCount x the drive's sector size. CheckSystem False reads the drive's own sectors
    // without the array and volume-manager layers. Answers the bytes read, 0 or less on failure;
    // wherever nothing was read the buffer holds zeros.
    int32_t ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                        bool CheckSystem, TReadStatus* AStatus = nullptr);
    // One piece of a scattered read: ALength bytes to place at AData.
    struct TReadSegment
    {
        uint8_t* Data = nullptr;
        int64_t Length = 0;
    };
    // Reads consecutive sectors of a drive read straight from its device or file (no layer over
    // it), from StartingSector, into the segments in turn, in as few device requests as it can;
    // each segment holds whole sectors. Answers True only when every byte arrived; otherwise, and
    // for a drive the device read would not serve plainly (a layer, a copy in the drive RAM, test
    // hooks, a range outside the drive), False with the segments' bytes undefined: the caller
    // then reads the pieces one by one, which also reports what could not be read.
    bool ReadSectorsScattered(PDriveInfo DriveInfo, int64_t StartingSector, const TReadSegment* ASegments,
                              size_t ACount);
    // One scattered read of a batch: the arguments of the form above; Done True when every byte
    // of it arrived.
    struct TScatteredRead
    {
        PDriveInfo Drive = nullptr;
        int64_t StartingSector = 0;
        const TReadSegment* Segments = nullptr;
        size_t Count = 0;
        bool Done = false;
    };
    // Each of ACount scattered reads as the form above reads it, all together: where the system
    // has submission rings their device requests reach the kernel in one submission (the members
    // of an array, the stripes of a volume), else one after the other. The reads left not Done
    // are for the caller to read piece by piece.
    void ReadSectorsScattered(TScatteredRead* AReads, size_t ACount);
    // Whether the batch above may use a submission ring where the system has them (on by default;
    // off, its reads go one after the other, as on a system without rings).
    bool SubmissionRings = true;
    // The device read: the disk (decimal key below four characters), volume (other key below four
    // characters) or file (longer key) that Drive names, read-only. Answers the bytes read, 0 on
    // failure; at most 1 GiB per call. A failing request is retried in halves down to single
    // sectors, so that one bad sector costs only itself; unread sectors are zeros in Buffer.
    int32_t ReadSectors(const std::string& Drive, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                        int32_t BytesPerSector, TReadStatus* AStatus = nullptr);
    // Writes SectorCount x BytesPerSector bytes at StartingSector; the bytes written, 0 on
    // failure. For the engineer tools only; a block device is opened exclusively, so a mounted
    // one is refused.
    int32_t WriteSectors(const std::string& Drive, int64_t StartingSector, int64_t SectorCount, const void* Buffer,
                         int32_t BytesPerSector);
    // Close every cached read handle (the write handle) and forget its key.
    void CloseReadSectorInfo();
    void CloseWriteSectorInfo();

    // Expands ASize bytes of LZNT1 data (NTFS compression) at AMemory into at most AUnitSize
    // bytes, the size the caller knows the data expands to (an NTFS compression unit). Answers
    // the expanded bytes and sets ASize to their count; answers an empty block and leaves ASize
    // alone when the data is malformed or truncated, when a chunk does not fit in AUnitSize, or
    // when it expands to nothing. Chunks after a full AUnitSize are the slack of the unit's last
    // cluster and are ignored.
    TBytes DecompressMemory(const uint8_t* AMemory, uint32_t& ASize, uint32_t AUnitSize);
    // Tells the thread's read-error scopes that sectors of the drive (in the numbering of its
    // ReadSectors) were read but gave no usable data: a reader that had to give zeros for them
    // (a compressed unit that does not expand) reports them as if the read had failed.
    static void ReportUnreadable(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount);

    void SetDeviceHooks(TDeviceHooks AHooks);

    // ---- Dispatch to the file-system readers (the reader of a drive is the entry of its
    // FileSystem in Drives->ReaderHooks; fsUnknown has none)

    // Analyses a drive and fills the found-file list: by its file system, by the partition search
    // when a full one was chosen, or volume by volume for a physical disk. OnAnalyseStateChanged
    // comes with True first and False last, in every case; progress ends at 0 with ProgressBase 0
    // and ProgressShare 1.
    void AnalyseSystem(int32_t ADriveNumber);
    // One drive by its own file system, between the found-file list's passes before and after.
    void AnalyseFileSystem(int32_t ADriveNumber);
    // A whole disk: each of its Volumes becomes a sub-drive analysed by its file system, the
    // progress bar split by their sector counts.
    void AnalyseVolumes(int32_t ADriveNumber);
    // Lists a drive's files into AResult (emptied first) without adding them to the found-file list.
    void GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten);
    // AResult := at most ASize bytes of the file's data from byte AStart (stream ADSNumber of an
    // NTFS or ReFS file; -1 the main data, and always the main data elsewhere). May be shorter, or
    // empty (no reader, no such drive). Any thread: it holds the engine's read lock.
    void GetFileData(TBytes& AResult, TFile& AFile, int64_t AStart, int64_t ASize, int32_t ADSNumber);
    // The hex viewer's questions: the runs of a file or stream, the structure map of a drive, and
    // the streams of a file. Empty where the reader has none.
    void GetFileFragments(TFile& AFile, TFileFragments& AResult, bool& AResident, int32_t ADSNumber);
    void FillStructure(PDriveInfo ADriveInfo, TFileSystemStructure& AResult);
    void FillADS(const TFile& AFile, TADSDynArray& AResult);
    // The signature search over a whole drive: the files of the drive's last search go, then every
    // sector from the first to the drive's last is offered to the search, the drive read in large
    // blocks; progress after every 256 sectors. A stop (ContinueAnalyse cleared) keeps what was
    // added and drops the file still open; a completed search marks the drive fully analysed.
    void DeepAnalyseSystem(int32_t ADriveNumber);

    // ---- Writing recovered files

    // Writes T bytes of one data stream of the found file to its target below AFolder: T is ASize
    // when ADSSize is -1 and ASize is 1 or more, the file's size when ADSSize is -1 and ASize 0,
    // else ADSSize; the data starts at byte AStart of the file (or of stream ADSNumber; -1 the
    // main data). The main data gets the found file's access and modification times. A deleted
    // FAT32 file with several candidate beginnings asks ShowChangeFirstCluster and, on Save All,
    // writes one copy per candidate ("name (2).ext", "name (3).ext"...). Stops after the chunk
    // in which ContinueRecovery was cleared. Never throws; the result says how it ended.
    TRecoveryResult Recovery(TRecoveryFolder& AFolder, TFile& AFile, const TRecoveryTarget& ATarget,
                             int32_t ADSNumber = -1, int64_t ADSSize = -1, int32_t AStart = 0, int32_t ASize = 0);
    // The same into the file AFileName, whose folder is taken as chosen by the user (made when
    // missing) and whose last component is the name.
    TRecoveryResult Recovery(TFile& AFile, const std::string& AFileName, int32_t ADSNumber = -1, int64_t ADSSize = -1,
                             int32_t AStart = 0, int32_t ASize = 0, bool AReplaceExisting = false);
    // Writes every named stream of the file that is not a system stream to the file AMainTarget
    // names (its main data written before, under the name its result gave).
    TRecoveryResult RecoveryAllADS(TRecoveryFolder& AFolder, TFile& AFile, const TRecoveryTarget& AMainTarget);
    TRecoveryResult RecoveryAllADS(TFile& AFile, const std::string& AFileName);

    TGeneralHooks Hooks;

    // ---- The partition search

    // The whole partition search of a drive (the full analysis): every sector of its inner drives
    // offered to the chosen readers and the drive list's bookkeeping, block by block of 256
    // sectors (the last block may be shorter); sub-drives made of what was found. The drive ends
    // aiFull only when every inner drive was read to its end without a stop.
    void PartRecAnalyseSystem(int32_t ADriveNumber);
    // Whether the search reads the next blocks ahead on a thread of its own while the hooks parse
    // the current one (on by default; the benchmark measures both).
    bool PartRecReadAhead = true;
    // Blocks are read in turn while they come faster than this each (from the page cache); once
    // most of a ring's worth took longer, the read-ahead thread starts. 0 takes every read as
    // slow (the thread starts after the first ring); below 0 the thread starts with the search.
    int64_t PartRecSlowReadMicroseconds = 122;
    // The drives that are read for ADriveNumber: the members of a RAID-Z pool, else the drive.
    std::vector<int32_t> PartRecGetInnerDrives(int32_t ADriveNumber);
    // The scan of one inner drive; True when it was read to its end (no stop, no failure).
    bool PartRecAnalyseDrive(const TFileSystems& AFileSystems, int32_t AInnerDriveNumber, int64_t ATotalSectors,
                             int64_t& ADoneSectors);
    // Tells the kernel that a drive read straight from its device or file is about to be walked
    // from start to end (ASequential: a wider read-ahead window), or no longer is.
    void AdviseSequential(int32_t ADriveNumber, bool ASequential);

private:
    static TDeviceCache* CreateDeviceCache();
    // Hands what an outermost read left unread to the scopes open on this thread.
    static void Publish(bool AOutermost, const std::string& ADrive, const TReadStatus& AStatus);
    void AdviseDevice(const std::string& Drive, bool ASequential);
    int32_t ReadDevice(const std::string& Drive, int64_t StartingSector, int64_t SectorCount, uint8_t* Buffer,
                       int32_t BytesPerSector, TReadStatus& AStatus);
    // The whole of ALength bytes from byte AOffset of the device into the segments; False when
    // any byte did not arrive or test hooks watch the reads.
    bool ReadDeviceScattered(const std::string& Drive, int64_t AOffset, int64_t ALength, const TReadSegment* ASegments,
                             size_t ACount);
    // The byte range of a scattered read the device read serves plainly; False for any other.
    bool ScatteredRange(PDriveInfo DriveInfo, int64_t StartingSector, const TReadSegment* ASegments, size_t ACount,
                        int64_t& AOffset, int64_t& ALength) const;
    // A scattered read of a device in a batch: ALength bytes from byte AOffset of the device
    // Drive names into the segments.
    struct TDeviceRead
    {
        const std::string* Drive = nullptr;
        int64_t Offset = 0;
        int64_t Length = 0;
        const TReadSegment* Segments = nullptr;
        size_t Count = 0;
        bool* Done = nullptr;
    };
    // The device reads of a batch, in one submission where the system allows it; *Done True for
    // each that arrived whole.
    void ReadDeviceScattered(const TDeviceRead* AReads, size_t ACount);
    int32_t ReadDrive(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, uint8_t* Buffer,
                      bool CheckSystem, TReadStatus& AStatus);
    // One copy of a recovery: CopyIndex of Copies, T bytes.
    TRecoveryResult RecoverCopy(TRecoveryFolder& AFolder, TFile& AFile, const TRecoveryTarget& ATarget,
                                int32_t ADSNumber, int64_t ATotal, int32_t AStart, int32_t ACopyIndex, int32_t ACopies);
    // Reads the T bytes chunk by chunk (AChunkSize each; from byte AFrom of them on when the first
    // were copied already), pads what the reads could not give with zeros and hands each chunk to
    // ASink, with the progress events, the pump and the stop test after each.
    void CopyChunks(TFile& AFile, int32_t ADSNumber, int64_t ATotal, int32_t AStart, int32_t ACopyIndex,
                    int32_t ACopies, const std::function<bool(const TBytes& AChunk, int32_t& AError)>& ASink,
                    TRecoveryResult& AResult, int64_t AChunkSize = cRecoveryChunkSize, int64_t AFrom = 0);
    // The device and the byte on it where the main data bytes [AStart, AStart + ATotal) of the
    // file lie unchanged, one after another: the file is one run of a drive read straight from its
    // device, by a reader that gives the bytes of its runs as they are (no decoding), and no
    // sector of the run is held in memory instead. False for any other file.
    bool PlainRunOf(TFile& AFile, int64_t AStart, int64_t ATotal, std::string& ADevice, int64_t& AOffset);
    // Copies the first bytes of the main data of a file for which PlainRunOf holds from the
    // device to ATarget (at its position) inside the kernel, APieceSize at a time with the
    // progress event, the pump and the stop test after each. The bytes copied; the rest (all of
    // it where the kernel cannot copy so, or after a read that failed) is for CopyChunks.
    int64_t CopyPlainRun(TFile& AFile, int ATarget, int64_t AStart, int64_t ATotal, int64_t APieceSize,
                         TRecoveryResult& AResult);
    // Copies up to ALength bytes from byte AOffset of the device Drive names to ATarget at its
    // position, inside the kernel. Only from a regular file, and never while test hooks watch
    // the reads (0 then). The bytes copied: fewer at the end of the file or after an error.
    int64_t CopyDeviceRange(const std::string& Drive, int64_t AOffset, int ATarget, int64_t ALength);

    // The drive whose last read failed and the first sector of that read (guarded: the preview
    // reads on its own thread).
    std::mutex FLastReadLock;
    PDriveInfo FLastReadDriveError = nullptr;
    int64_t FLastReadSector = 0;
    // The platform's open handles, one per key, and the write handle.
    std::unique_ptr<TDeviceCache, TDeviceCacheDeleter> FDevices;
    TDeviceHooks FHooks;
};

extern TGeneral* General;
