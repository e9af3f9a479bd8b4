// The ZIP writer and its progress page.
#include "uZIPProgress.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uImageSave.h"
#include "uInterfaceFunc.h"
#include "uSaveOptions.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QString>
#include <QTimer>
#include <QVBoxLayout>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// The archive's blocks reach their files on a thread of their own, so that compressing the next
// block does not wait for the system to take the last one. At most cQueued blocks wait; a write
// error is handed back with the next block or by Finish, and later blocks are dropped.
class TWriteBehind
{
public:
    // With the 256 KiB blocks libarchive delivers here, a full queue holds 8 x 256 KiB = 2 MiB,
    // besides the block being written.
    static constexpr size_t cQueued = 8;

    explicit TWriteBehind(TZIPVolumeFiles& AFiles) : FFiles(AFiles), FThread([this] { Run(); }) {}
    // Stop can run twice, once from Finish and again here; the joinable test makes the second call
    // do nothing but set the flag again.
    ~TWriteBehind() { Stop(); }
    TWriteBehind(const TWriteBehind&) = delete;
    TWriteBehind& operator=(const TWriteBehind&) = delete;

    // Called on the compressing thread. True means only that the block was queued: a failure to
    // write it shows up in a later Write or in Finish. The data is copied because libarchive
    // reuses its buffer once the callback returns.
    bool Write(const void* AData, size_t ASize, int32_t& AError)
    {
        std::unique_lock<std::mutex> Guard(FLock);
        // The error is part of the condition so that a producer waiting on a full queue wakes and
        // fails as soon as one write has gone wrong.
        FRoom.wait(Guard, [this] { return FQueue.size() < cQueued || FError != 0; });
        if (FError != 0) {
            AError = FError;
            return false;
        }
        // Buffers come back from Run through FSpare, so after the first few blocks assign finds
        // enough capacity and no longer allocates.
        std::vector<uint8_t> Block;
        if (!FSpare.empty()) {
            Block = std::move(FSpare.back());
            FSpare.pop_back();
        }
        const auto* Data = static_cast<const uint8_t*>(AData);
        Block.assign(Data, Data + ASize);
        FQueue.push_back(std::move(Block));
        FWork.notify_one();
        return true;
    }

    // Waits until every block is written; False with the first write error.
    bool Finish(int32_t& AError)
    {
        Stop();
        // FError is read without the lock, which is right only because Stop has joined the thread
        // that sets it.
        AError = FError;
        return FError == 0;
    }

    // Ends the thread after the blocks queued so far (for a failed archive they only go first).
    void Stop()
    {
        {
            std::lock_guard<std::mutex> Guard(FLock);
            FEnd = true;
        }
        FWork.notify_one();
        if (FThread.joinable())
            FThread.join();
    }

private:
    // Body of the write thread. FLock is held throughout except during the disk write itself, so
    // Write can go on queueing meanwhile. A single thread takes blocks from the front, which keeps
    // the archive's bytes in order.
    void Run()
    {
        std::unique_lock<std::mutex> Guard(FLock);
        for (;;) {
            FWork.wait(Guard, [this] { return !FQueue.empty() || FEnd; });
            // An empty queue after the wait means FEnd is set. Testing the queue rather than FEnd
            // lets the blocks still waiting be handled before the thread ends.
            if (FQueue.empty())
                return;
            std::vector<uint8_t> Block = std::move(FQueue.front());
            FQueue.pop_front();
            int32_t Error = FError;
            // After an error the remaining blocks are taken off the queue without being written,
            // since bytes after a gap would be useless.
            if (Error == 0) {
                Guard.unlock();
                FFiles.Write(Block.data(), Block.size(), Error);
                Guard.lock();
                if (FError == 0)
                    FError = Error;
            }
            FSpare.push_back(std::move(Block));
            // Also signalled for a dropped block, so that a waiting producer is released after an
            // error too.
            FRoom.notify_one();
        }
    }

    TZIPVolumeFiles& FFiles;
    std::mutex FLock;
    std::condition_variable FWork;
    std::condition_variable FRoom;
    std::deque<std::vector<uint8_t>> FQueue;
    std::vector<std::vector<uint8_t>> FSpare;
    int32_t FError = 0;
    bool FEnd = false;
    // Must stay the last member. Members are initialised in the order of their declaration, and
    // Run uses the lock, the conditions, the queue and the flags as soon as the thread starts.
    std::thread FThread;
};

} // namespace

// What the archive's output callback writes to, and the error that stopped it.
struct TZIPSinkState
{
    // The direct target, used when Behind is null.
    TZIPVolumeFiles* Files = nullptr;
    // Set only while the write thread exists. It has to be cleared before that object goes, as
    // WriteToVolumes follows it whenever it is not null.
    TWriteBehind* Behind = nullptr;
    // A system error code, 0 for none. WriteArchive prefers its caption to libarchive's own text.
    int32_t Error = 0;
};

namespace {

// Steps of the progress bar: one step is a tenth of a percent.
constexpr int cBarMaximum = 1000;
// Limits the recursion of Walk, which goes one call deeper for each folder level; the top level is
// depth 0.
constexpr int32_t cMaxDepth = 4096;
// The worker reads each file in pieces of this size.
constexpr int64_t cZIPPieceSize = 1024 * 1024;
// libarchive hands its output on in blocks of this size (the last one unpadded).
constexpr int cOutputBlockSize = 256 * 1024;

QString ToQString(const std::string& AText)
{
    return QString::fromStdString(AText);
}

// A key for comparing names, never a name to store. The detour through QString lowers letters
// beyond ASCII as well, so "Ä.txt" and "ä.TXT" give the same key.
std::string LowerKey(const std::string& AText)
{
    return QString::fromStdString(AText).toLower().toStdString();
}

// The libarchive options of a compression method. Its level 0 is Store, so Fast deflates at 1.
const char* CompressionOptions(TZIPCompressionMethod AMethod)
{
    switch (AMethod) {
    case cmStore:
        return "zip:compression=store";
    case cmFast:
        return "zip:compression=deflate,zip:compression-level=1";
    case cmBest:
        return "zip:compression=deflate,zip:compression-level=9";
    // Normal shares the return after the switch, which also serves a value outside the
    // enumeration.
    case cmNormal:
        break;
    }
    return "zip:compression=deflate,zip:compression-level=5";
}

// libarchive's output callback. It must return the number of bytes taken or -1; the error is
// stored in the sink state as well, because the archive object may be gone by the time the outcome
// is reported. With the write thread in use, the error can belong to an earlier block than the one
// passed in.
la_ssize_t WriteToVolumes(archive* AArchive, void* AClient, const void* ABuffer, size_t ALength)
{
    auto* State = static_cast<TZIPSinkState*>(AClient);
    int32_t Error = 0;
    if (State->Behind != nullptr ? State->Behind->Write(ABuffer, ALength, Error)
                                 : State->Files->Write(ABuffer, ALength, Error))
        return static_cast<la_ssize_t>(ALength);
    State->Error = Error;
    archive_set_error(AArchive, Error, "%s", std::strerror(Error));
    return -1;
}

} // namespace

std::string ZIPSafeName(const std::string& AName)
{
    std::string Result = SafeFileName(AName);
    // A backslash or a colon would let an extractor on Windows leave the target folder.
    for (char& Char : Result)
        if (Char == '\\' || Char == ':')
            Char = '_';
    return Result;
}

std::string ZIPEntryPath(const std::string& AFolder, const std::string& AName)
{
    return AFolder.empty() ? AName : AFolder + "/" + AName;
}

// ---------------------------------------------------------------------------------------------
// The writer
// ---------------------------------------------------------------------------------------------

struct TZIPProgress::TJob
{
    // Recovery fills the fields down to Total before the worker starts, and they stay unchanged
    // while it runs.
    std::string FileName;
    std::string Password;
    TZIPCompressionMethod Method = cmNormal;
    int64_t VolumeSize = 0;
    int64_t Total = 0;
    // Bytes handed to libarchive so far, before compression. Done, Current and Finished are atomic
    // because the page's thread polls them while the worker sets them.
    std::atomic<int64_t> Done{0};
    // File number of the entry being compressed; -1 until the first file's header is written.
    std::atomic<int32_t> Current{-1};
    std::atomic<bool> Finished{false};
    std::mutex Lock;
    std::condition_variable Changed;
    // Outcome, read after the worker has ended.
    bool Written = false;
    bool Aborted = false;
    std::string Error;
    // Counts each file finished, including those listed in Incomplete.
    int64_t FilesWritten = 0;
    // Archive path and number of missing bytes for each file with data that could not be read in
    // full.
    std::vector<std::pair<std::string, int64_t>> Incomplete;
    std::vector<std::string> Files;
};

TZIPProgress::TZIPProgress() = default;

TZIPProgress::~TZIPProgress() = default;

// Only raises the flag and returns at once. The walk sees it at its next entry and the worker at
// its next entry or piece, so the run may go on for a moment after this call.
void TZIPProgress::AbortRecovery()
{
    FAbort = true;
}

// Runs in two steps on the caller's thread: Walk turns the selection into FEntries, then a worker
// compresses them while this thread keeps handling messages and reporting progress. It returns
// only when the worker has ended, with the result in FOutcome. FEntries must not change while the
// worker reads it.
void TZIPProgress::Recovery(const TRecoveryFiles& AFiles, const std::string& AFileName, const std::string& APassword,
                            TZIPCompressionMethod ACompressionMethod, int64_t AVolumeSize)
{
    FCheckFileName = mrOk;
    FRenameResult = rrSkip;
    FAddedCount = 0;
    FAddedNumbers.clear();
    FAddedFolders.clear();
    FAddedFiles.clear();
    FEntries.clear();
    FArchiveFiles.clear();
    FOutcome = TRecoveryOutcome();
    FAbort = false;
    FFileName = AFileName;
    const int64_t FileCount = GetRecoveryFileCount(AFiles);
    try {
        Walk(AFiles, {}, 0);
        // One more round of messages, so that a Cancel clicked during the last entry still counts
        // before an archive is begun.
        ProcessMessages();
        // Files only, without folders; this becomes the Failed or Cancelled count if no archive
        // results.
        int64_t Added = 0;
        for (const TZIPEntry& Entry : FEntries)
            Added += Entry.Folder ? 0 : 1;
        if (!ContinueRecovery || FAbort) {
            // Stopped while collecting: no archive is written.
            FOutcome.Stopped = true;
            // Files already counted as skipped are not counted again: of 10 files with 3 skipped,
            // 7 are reported as cancelled.
            FOutcome.Cancelled = std::max<int64_t>(0, FileCount - FOutcome.Skipped);
            return;
        }
        if (FOnSetRecoveryStep)
            FOnSetRecoveryStep(1);
        TJob Job;
        Job.FileName = AFileName;
        Job.Password = APassword;
        Job.Method = ACompressionMethod;
        Job.VolumeSize = AVolumeSize;
        for (const TZIPEntry& Entry : FEntries)
            Job.Total += Entry.Folder ? 0 : std::max<int64_t>(Entry.Size, 0);
        std::thread Worker([this, &Job] {
            Compress(Job);
            {
                // Setting the flag under the lock keeps it from changing between the waiting
                // thread's test and its sleep, where the notification would be lost.
                std::lock_guard<std::mutex> Guard(Job.Lock);
                Job.Finished = true;
            }
            Job.Changed.notify_all();
        });
        // The page stays live while the worker writes: its Cancel reaches AbortRecovery.
        while (!Job.Finished) {
            {
                std::unique_lock<std::mutex> Guard(Job.Lock);
                // Wakes at once when the worker ends, and otherwise every 20 ms to handle
                // messages.
                Job.Changed.wait_for(Guard, std::chrono::milliseconds(20), [&Job] { return Job.Finished.load(); });
            }
            ProcessMessages();
            // The worker looks only at FAbort, so a stop signalled through ContinueRecovery is
            // passed on here.
            if (!ContinueRecovery)
                FAbort = true;
            // Total is 0 when the selection holds only folders and empty files; the test avoids
            // dividing by it.
            if (FOnProgressChanged && Job.Total > 0)
                FOnProgressChanged(static_cast<double>(Job.Done) / static_cast<double>(Job.Total));
            // The count of -1 makes the page show the file's name instead of the number of
            // collected entries.
            if (FOnFileChanged && Job.Current >= 0)
                FOnFileChanged(Job.Current, -1);
        }
        Worker.join();
        if (FOnProgressChanged && Job.Written)
            FOnProgressChanged(1.0);
        // Judged by what the worker did, not by FAbort: a Cancel that arrives after the worker's
        // last check leaves a complete archive, which is reported as written.
        if (Job.Aborted) {
            FOutcome.Stopped = true;
            FOutcome.Cancelled = Added;
            FOutcome.AddFailure(AFileName, Lang::MasterFinish[14]);
        } else if (!Job.Written) {
            FOutcome.Error = Job.Error.empty() ? Lang::e_Message[20] : Job.Error;
            FOutcome.Failed = Added;
        } else {
            FArchiveFiles = Job.Files;
            FOutcome.Partial = static_cast<int64_t>(Job.Incomplete.size());
            // FilesWritten includes the incomplete files, so 10 written with 2 incomplete gives
            // Written 8 and Partial 2.
            FOutcome.Written = Job.FilesWritten - FOutcome.Partial;
            for (const auto& [Path, Missing] : Job.Incomplete)
                FOutcome.AddFailure(Path, Lang::MasterFinish[13] + " (" + GetBytesCaption(Missing) + ")");
        }
    } catch (...) {
        if (FOutcome.Error.empty() && !FOutcome.Stopped)
            FOutcome.Error = Lang::e_Message[20];
    }
}

// Adds the entries of one folder level to FEntries, each folder before its contents. AFolder is
// the path inside the archive, empty for the root. No file data is read here; the worker does that
// later by file number.
void TZIPProgress::Walk(const TRecoveryFiles& AFiles, const std::string& AFolder, int32_t ADepth)
{
    if (ADepth > cMaxDepth)
        return;
    Guarded([&] {
        for (const TRecoveryFile& Entry : AFiles) {
            ProcessMessages();
            if (!ContinueRecovery || FAbort)
                return;
            if (::Files == nullptr || ::Files->IsWrongNumber(Entry.FileNumber))
                continue;
            // Counts every entry visited, folders and skipped ones included, as this is the number
            // the page shows while collecting.
            ++FAddedCount;
            const TFile& File = ::Files->List[static_cast<size_t>(Entry.FileNumber)];
            const bool IsFolder = File.FileInfo.blnFolder;
            std::string Name = File.FileInfo.strName;
            bool Valid = WrongSymbolPos(Name) == 0;
            // After "no to all" the user is not asked again, and each further invalid name is
            // skipped.
            if (!Valid && FCheckFileName != mrNoToAll) {
                FCheckFileName = CorrectFileName(Name, IsFolder);
                Valid = FCheckFileName == mrOk;
            }
            const bool Nested = IsFolder && MasterRecoveryFolders;
            // Done before UniqueName, because different names can become equal here: "a:b" may end
            // up the same as an existing "a_b".
            Name = ZIPSafeName(Name);
            // Without the folder structure a folder only hands its files on to the root.
            if (Valid && IsFolder && !MasterRecoveryFolders) {
                Walk(Entry.Children, {}, ADepth + 1);
            } else if (!Valid || !UniqueName(MasterRecoveryFolders ? AFolder : std::string(), IsFolder,
                                             AFiles.size() > 1, Name)) {
                // A skipped folder is not descended into, so all files below it count as skipped;
                // a single file counts as 1.
                FOutcome.Skipped += IsFolder ? GetRecoveryFileCount(Entry.Children) : 1;
            } else {
                const std::string Path = MasterRecoveryFolders ? ZIPEntryPath(AFolder, Name) : Name;
                TZIPEntry Added;
                Added.Path = Path;
                Added.Folder = IsFolder;
                Added.FileIndex = Entry.FileNumber;
                // The size is fixed now. It goes into the entry's header and sets how many bytes
                // the worker must deliver.
                Added.Size = IsFolder ? 0 : File.FileInfo.aSize;
                Added.Modified = File.FileInfo.TimeStamp.dtModified;
                FEntries.push_back(Added);
                if (Nested)
                    Walk(Entry.Children, Path, ADepth + 1);
                else
                    FAddedNumbers.push_back(Entry.FileNumber);
            }
            if (FOnFileChanged)
                FOnFileChanged(-1, FAddedCount);
        }
    })();
}

// Finds a free name for an entry and reserves it; True means AName, perhaps changed, is now taken.
// On a clash it follows an earlier "all" answer or asks the user. False leaves the entry out.
bool TZIPProgress::UniqueName(const std::string& AFolder, bool AIsFolder, bool AShowAll, std::string& AName)
{
    std::set<std::string>& Added = AIsFolder ? FAddedFolders : FAddedFiles;
    auto Taken = [&](const std::string& AName) { return Added.count(LowerKey(ZIPEntryPath(AFolder, AName))) != 0; };
    auto Take = [&](const std::string& AName) {
        Added.insert(LowerKey(ZIPEntryPath(AFolder, AName)));
        return true;
    };
    if (!Taken(AName))
        return Take(AName);
    // FRenameResult lives on between calls, which is how "skip all" and "rename all" cover later
    // clashes; Recovery resets it.
    if (FRenameResult == rrSkipAll)
        return false;
    for (int32_t Round = 0; Round < 1000; ++Round) {
        std::string Proposal;
        // Numbering starts at 2, the existing entry counting as the first. With numbers 2 and 3
        // taken, 4 is proposed.
        for (int32_t Number = 2; Number <= 100000; ++Number) {
            Proposal = NumberedName(AName, Number);
            if (!Taken(Proposal))
                break;
        }
        if (FRenameResult == rrRenameAll) {
            AName = Proposal;
            return Take(AName);
        }
        std::string Typed;
        // The folder is shown inside the archive.
        const size_t Slash = FFileName.rfind('/');
        const std::string Archive = Slash == std::string::npos ? FFileName : FFileName.substr(Slash + 1);
        AskFileExists(AName, ZIPEntryPath(Archive, AFolder), Proposal, false, false, AShowAll, FRenameResult, Typed);
        switch (FRenameResult) {
        case rrCancel:
            // The whole archive is abandoned.
            ContinueRecovery = false;
            AbortRecovery();
            return false;
        case rrRename:
            // The typed name has not been through Walk's cleaning, so it is made safe here before
            // it is compared.
            AName = ZIPSafeName(Typed);
            if (!Taken(AName))
                return Take(AName);
            // The typed name is taken as well. The next round asks again, now with a proposal
            // based on that name.
            continue;
        case rrRenameAll:
            AName = Proposal;
            return Take(AName);
        default:
            return false;
        }
    }
    return false;
}

// Runs on the worker thread and keeps exceptions from leaving it, since one that did would end the
// program.
void TZIPProgress::Compress(TJob& AJob)
{
    // The order of these locals matters: they are destroyed in reverse, so the archive goes first
    // while the sink and the volumes its callback uses still exist.
    TZIPVolumeFiles Volumes(AJob.FileName, AJob.VolumeSize);
    TZIPSinkState Sink;
    Sink.Files = &Volumes;
    std::unique_ptr<archive, int (*)(archive*)> Archive(nullptr, archive_write_free);
    try {
        Archive.reset(archive_write_new());
        WriteArchive(AJob, Volumes, Sink, Archive);
    } catch (...) {
        // Freeing an archive that is still open would close it and send more output. By now the
        // write thread's object is gone and Sink.Behind may still point to it, so the archive is
        // marked as failed first.
        if (Archive)
            archive_write_fail(Archive.get());
        Archive.reset();
        Volumes.RemoveAll();
        AJob.Written = false;
        AJob.Error = Lang::e_Message[20];
    }
}

void TZIPProgress::WriteArchive(TJob& AJob, TZIPVolumeFiles& Volumes, TZIPSinkState& Sink,
                                std::unique_ptr<archive, int (*)(archive*)>& Archive)
{
    std::optional<TWriteBehind> Behind;
    // Ends the run and removes its files. The archive is marked as failed before it is freed, so
    // that freeing it writes nothing more. An empty text, as used for an abort, leaves AJob.Error
    // empty.
    auto Fail = [&](const std::string& AText) {
        if (AJob.Error.empty())
            AJob.Error = AText;
        if (Archive)
            archive_write_fail(Archive.get());
        Archive.reset();
        // Nothing may still be writing when the files go.
        Sink.Behind = nullptr;
        Behind.reset();
        Volumes.RemoveAll();
    };
    // Has to be evaluated before Fail frees the archive, as it is when passed as Fail's argument.
    // A write error comes first, because it names the cause.
    auto ArchiveError = [&]() {
        const char* Text = Archive ? archive_error_string(Archive.get()) : nullptr;
        if (Sink.Error != 0)
            return ErrorCaption(Sink.Error);
        return Text != nullptr ? std::string(Text) : Lang::e_Message[20];
    };
    if (!Archive)
        return Fail(ErrorCaption(ENOMEM));
    archive* A = Archive.get();
    if (archive_write_set_format_zip(A) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(A, cOutputBlockSize) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(A, 1) != ARCHIVE_OK ||
        archive_write_set_options(A, CompressionOptions(AJob.Method)) != ARCHIVE_OK)
        return Fail(ArchiveError());
    if (!AJob.Password.empty()) {
        // WinZip AES-256; never the traditional encryption, which known plaintext breaks.
        if (archive_write_set_options(A, "zip:encryption=aes256") != ARCHIVE_OK ||
            archive_write_set_passphrase(A, AJob.Password.c_str()) != ARCHIVE_OK)
            return Fail(ArchiveError());
    }
    int32_t Error = 0;
    if (!Volumes.Open(Error))
        return Fail(ErrorCaption(Error));
    // Started only after the first file is open, so the thread finds a file to write to. From here
    // on the volumes belong to that thread until it is joined.
    Behind.emplace(Volumes);
    Sink.Behind = &*Behind;
    // No open or close callback is given, since the volumes are opened above and closed below.
    if (archive_write_open(A, &Sink, nullptr, WriteToVolumes, nullptr) != ARCHIVE_OK)
        return Fail(ArchiveError());

    TBytes Piece;
    for (size_t I = 0; I < FEntries.size(); ++I) {
        if (FAbort) {
            AJob.Aborted = true;
            return Fail({});
        }
        const TZIPEntry& Entry = FEntries[I];
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> Header(archive_entry_new(), archive_entry_free);
        if (!Header)
            return Fail(ErrorCaption(ENOMEM));
        // The trailing "/" is how a ZIP archive marks a folder.
        archive_entry_set_pathname_utf8(Header.get(), (Entry.Folder ? Entry.Path + "/" : Entry.Path).c_str());
        archive_entry_set_filetype(Header.get(), Entry.Folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(Header.get(), Entry.Folder ? 0755 : 0644);
        archive_entry_set_size(Header.get(), Entry.Folder ? 0 : std::max<int64_t>(Entry.Size, 0));
        int64_t Seconds = 0;
        int32_t Nanoseconds = 0;
        // When the time cannot be converted, the entry simply gets no modification time.
        if (LocalTimeToFileTime(Entry.Modified, Seconds, Nanoseconds))
            archive_entry_set_mtime(Header.get(), static_cast<time_t>(Seconds), Nanoseconds);
        // libarchive's results get more negative with severity, so this test accepts a warning and
        // stops on a real failure.
        if (archive_write_header(A, Header.get()) < ARCHIVE_WARN)
            return Fail(ArchiveError());
        if (Entry.Folder)
            continue;
        AJob.Current = Entry.FileIndex;
        int64_t Missing = 0;
        // A file of 2.5 MiB takes three pieces: 1 MiB, 1 MiB and 0.5 MiB. An empty file takes none
        // and consists of its header alone.
        for (int64_t Offset = 0; Offset < Entry.Size; Offset += cZIPPieceSize) {
            if (FAbort) {
                AJob.Aborted = true;
                return Fail({});
            }
            if (OnPieceWritten)
                OnPieceWritten(AJob.Done);
            const int64_t Size = std::min(Entry.Size - Offset, cZIPPieceSize);
            TFile File;
            int32_t BytesPerSector = 512;
            {
                // The record is looked up and copied under the lock for each piece, as the list
                // may have changed since the last one. The lock is released before the slow read
                // begins.
                TEngineReadLock Lock;
                if (::Files == nullptr || ::Files->IsWrongNumber(Entry.FileIndex))
                    return Fail(Lang::e_Message[14]);
                File = ::Files->List[static_cast<size_t>(Entry.FileIndex)];
                if (::Drives != nullptr)
                    BytesPerSector = std::max(1, ::Drives->GetBytesPerSector(File.FileInfo.aDriveNumber));
            }
            int64_t Unread = 0;
            {
                TReadErrorScope Scope;
                General->GetFileData(Piece, File, Offset, Size, -1);
                Unread = Scope.UnreadableCount();
            }
            // Each piece is brought to exactly Size bytes, with zeros for what was not delivered,
            // so that the data matches the size already given in the header and later pieces keep
            // their offsets.
            const int64_t Delivered = std::min<int64_t>(static_cast<int64_t>(Piece.size()), Size);
            Piece.resize(static_cast<size_t>(Size));
            if (Delivered < Size)
                std::memset(Piece.data() + Delivered, 0, static_cast<size_t>(Size - Delivered));
            int64_t UnreadBytes = 0;
            if (__builtin_mul_overflow(Unread, int64_t(BytesPerSector), &UnreadBytes))
                UnreadBytes = Size;
            // The larger of the two losses counts, not their sum, so one that shows in both is not
            // doubled. For a full 1 MiB piece with 3 unreadable sectors of 512 bytes, Missing
            // grows by 1536. The loss never exceeds the piece, and an overflowing product counts
            // as the whole piece.
            Missing += std::max(Size - Delivered, std::min(Size, UnreadBytes));
            if (archive_write_data(A, Piece.data(), Piece.size()) != static_cast<la_ssize_t>(Piece.size()))
                return Fail(ArchiveError());
            // Counts the piece in full, padding included, so that Done ends up equal to Total even
            // for damaged files.
            AJob.Done += Size;
        }
        if (archive_write_finish_entry(A) < ARCHIVE_WARN)
            return Fail(ArchiveError());
        ++AJob.FilesWritten;
        if (Missing > 0)
            AJob.Incomplete.emplace_back(Entry.Path, Missing);
    }
    // The last point at which a Cancel takes effect; after this the archive is completed.
    if (FAbort) {
        AJob.Aborted = true;
        return Fail({});
    }
    // Writes the ZIP's central directory and the last partial block, so the write thread must
    // still be running here.
    if (archive_write_close(A) != ARCHIVE_OK)
        return Fail(ArchiveError());
    Archive.reset();
    Sink.Behind = nullptr;
    // Waits for the blocks still queued; an error in one of the last blocks can only be seen here.
    // The volumes must not be closed before this.
    if (!Behind->Finish(Error)) {
        Sink.Error = Error;
        return Fail(ErrorCaption(Error));
    }
    if (!Volumes.Close(Error)) {
        // The archive is freed and the write thread joined by now, so only the files are left to
        // remove.
        Volumes.RemoveAll();
        AJob.Error = ErrorCaption(Error);
        return;
    }
    AJob.Files = Volumes.Files();
    AJob.Written = true;
}

// ---------------------------------------------------------------------------------------------
// The progress page
// ---------------------------------------------------------------------------------------------

TfrmZIPProgress::TfrmZIPProgress(QWidget* AOwner) : QWidget(AOwner), FZIPProgress(new TZIPProgress())
{
    setObjectName("frmZIPProgress");
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(32, 32, 32, 24);
    Layout->setSpacing(12);
    auto* Top = new QHBoxLayout();
    laImage = new QWidget(this);
    laImage->setObjectName("laImage");
    laImage->setFixedSize(TfrmImageSave::cSize, TfrmImageSave::cSize);
    frmImageSave = new TfrmImageSave(laImage);
    frmImageSave->SetIconIndex(StandardIcons.DiskNormal);
    Top->addWidget(laImage);
    Top->addSpacing(16);
    auto* Texts = new QVBoxLayout();
    lblFile = new QLabel("File", this);
    lblFile->setObjectName("lblFile");
    // Plain text, so that a file name containing something like "<b>" is shown as it is and not
    // taken as markup.
    lblFile->setTextFormat(Qt::PlainText);
    QFont Bold = lblFile->font();
    Bold.setBold(true);
    lblFile->setFont(Bold);
    lblInfo = new QLabel("Recovering...", this);
    lblInfo->setObjectName("lblInfo");
    lblInfo->setTextFormat(Qt::PlainText);
    for (QLabel* Label : {lblFile, lblInfo})
        Label->setMinimumWidth(1);
    Texts->addWidget(lblFile);
    Texts->addWidget(lblInfo);
    Top->addLayout(Texts, 1);
    Layout->addLayout(Top);
    auto* Bar = new QHBoxLayout();
    pbMain = new QProgressBar(this);
    pbMain->setObjectName("pbMain");
    pbMain->setRange(0, cBarMaximum);
    pbMain->setTextVisible(false);
    lblProgress = new QLabel("0%", this);
    lblProgress->setObjectName("lblProgress");
    // A fixed width keeps the bar from changing length as the text grows from "0%" to "100%".
    lblProgress->setFixedWidth(48);
    lblProgress->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Bar->addWidget(pbMain, 1, Qt::AlignVCenter);
    Bar->addWidget(lblProgress);
    Layout->addLayout(Bar);
    Layout->addStretch(1);
    tmrProgress = new QTimer(this);
    tmrProgress->setInterval(500);
    connect(tmrProgress, &QTimer::timeout, this, Guarded([this] { tmrProgressTimer(); }));
    // The writer calls these from Recovery and Walk on the page's own thread, not from the worker,
    // so they may touch widgets.
    FZIPProgress->FOnSetRecoveryStep = [this](int32_t AStep) { SetRecoveryStep(AStep); };
    FZIPProgress->FOnProgressChanged = [this](double AFraction) { ProgressChanged(AFraction); };
    FZIPProgress->FOnFileChanged = [this](int32_t AFileIndex, int32_t ACount) { FileChanged(AFileIndex, ACount); };
}

TfrmZIPProgress::~TfrmZIPProgress()
{
    delete FZIPProgress;
}

// Needs FFileName to be set already. Resets the display to its state before a run.
void TfrmZIPProgress::PrepareInfo()
{
    Guarded([&] {
        FProgress = 0;
        FAddedCount = 0;
        FCurrentFileNumber = -1;
        lblInfo->setText(ToQString(Lang::MasterSaveProgress[2]));
        const size_t Slash = FFileName.rfind('/');
        lblFile->setText(ToQString(Slash == std::string::npos ? FFileName : FFileName.substr(Slash + 1)));
        tmrProgressTimer();
        // Has to be reset here, as tmrProgressTimer only ever moves the bar forward.
        pbMain->setValue(0);
        lblProgress->setText("0%");
        TaskbarProgressSet(0);
        TaskbarProgressStart();
        ProcessMessages(true);
    })();
}

void TfrmZIPProgress::Recovery(const TRecoveryFiles& AFiles)
{
    tmrProgress->start();
    frmImageSave->SetMoving(true);
    // Must be set before the writer starts, since its walk stops at the first entry when this is
    // False.
    ContinueRecovery = true;
    TaskbarProgressStart();
    Guarded([&] { FZIPProgress->Recovery(AFiles, FFileName, FPassword, FCompressionMethod, FVolumeSize); })();
    ContinueRecovery = false;
    TaskbarProgressStop();
    tmrProgress->stop();
    // One last refresh after the timer has stopped; otherwise the final progress, 1.0 for a
    // written archive, might never be shown.
    tmrProgressTimer();
    frmImageSave->SetMoving(false);
}

// ContinueRecovery stops the parts on the page's thread, FAbort reaches the worker. Neither waits
// for the run to end.
void TfrmZIPProgress::AbortRecovery()
{
    ContinueRecovery = false;
    FZIPProgress->AbortRecovery();
    ProcessMessages(true);
}

// Pauses only the display's timer and animation; the writer is not told and goes on.
void TfrmZIPProgress::TimePause()
{
    tmrProgress->stop();
    frmImageSave->SetMoving(false);
}

void TfrmZIPProgress::TimeContinue()
{
    tmrProgress->start();
    frmImageSave->SetMoving(true);
}

void TfrmZIPProgress::SetRecoveryStep(int32_t AStep)
{
    FProgress = 0;
    // Switches the info line from the number of collected entries to the name of the current file.
    FAddedCount = -1;
    pbMain->setValue(0);
    TaskbarProgressSet(0);
    lblProgress->setText("0%");
    if (AStep == 1 && OnSetComments)
        OnSetComments(this, Lang::MasterZIPProgress[2]);
    ProcessMessages(true);
}

void TfrmZIPProgress::ProgressChanged(double AFraction)
{
    // A value that is not finite becomes 0, because clamp would let NaN through and converting it
    // to int later is undefined.
    FProgress = std::isfinite(AFraction) ? std::clamp(AFraction, 0.0, 1.0) : 0.0;
}

// Only stores the values; the timer draws them twice a second, however often this is called. While
// collecting the index is -1, while compressing the count is -1.
void TfrmZIPProgress::FileChanged(int32_t AFileIndex, int32_t AAddedCount)
{
    FCurrentFileNumber = AFileIndex;
    FAddedCount = AAddedCount;
}

void TfrmZIPProgress::tmrProgressTimer()
{
    Guarded([&] {
        // A positive count means the collecting step. Otherwise a valid file number gives the
        // current file's name, and with neither the general text is shown.
        if (FAddedCount > 0)
            lblInfo->setText(ToQString(FormatText(Lang::MasterZIPProgress[3], {FormatNumber(FAddedCount)})));
        else if (::Files != nullptr && !::Files->IsWrongNumber(FCurrentFileNumber))
            lblInfo->setText(ToQString(
                FormatText(Lang::MasterSaveProgress[3],
                           {TrimText(::Files->List[static_cast<size_t>(FCurrentFileNumber)].FileInfo.strName)})));
        else
            lblInfo->setText(ToQString(Lang::MasterSaveProgress[2]));
        // Rounded down, so the bar is full only at 1.0: a fraction of 0.4567 gives bar position
        // 456 and "45%". Bar, taskbar and label change together, and only when the bar advances by
        // at least one step.
        const int Value = static_cast<int>(std::trunc(FProgress * pbMain->maximum()));
        if (pbMain->value() < Value) {
            pbMain->setValue(Value);
            TaskbarProgressSet(static_cast<float>(FProgress));
            lblProgress->setText(ToQString(FormatText("%d%%", {static_cast<int64_t>(std::trunc(FProgress * 100))})));
        }
    })();
}
