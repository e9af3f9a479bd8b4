/*
 * Makes previews, details and thumbnails on one worker thread and delivers them on the main
 * thread. Requests are two slots and a queue guarded by the holder's lock; a change raises a
 * generation counter and wakes the worker, which picks a job, runs its own engine and blocks while
 * the main thread takes the results. A main thread that waits for the worker must therefore serve
 * hand-overs meanwhile, or both would stand still. The engine's list lock comes before the
 * holder's lock, never after it, because compaction arrives with the list lock already held.
 */
#include "uPreview.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "uInterfaceFunc.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>

TPreview* PreviewHolder = nullptr;

namespace {

// The longest the worker sleeps before it looks at the requests again.
constexpr std::chrono::milliseconds cLookInterval(50);

} // namespace

// ---------------------------------------------------------------------------------------------
// The worker
// ---------------------------------------------------------------------------------------------

TPreviewThread::TPreviewThread(TPreview& AOwner) : FOwner(AOwner) {}

// Joins only, so the holder must have set FTerminated before this runs; otherwise the loop would
// not end and the join would not return.
TPreviewThread::~TPreviewThread()
{
    Terminate();
}

void TPreviewThread::Start()
{
    FThread = std::thread([this] { Execute(); });
}

// Called with the holder's lock held: the worker sets and frees FEngine under that lock, so the
// pointer cannot change between the test and the call.
void TPreviewThread::AbortJob()
{
    if (FEngine)
        FEngine->AbortJob();
}

void TPreviewThread::Terminate()
{
    if (FThread.joinable())
        FThread.join();
}

// The worker's loop: wait for a change or the interval, take a job, run it, report idle. The
// engine is built outside the lock, so the main thread is not held up, and published under it for
// AbortJob.
void TPreviewThread::Execute()
{
    Guarded([&] {
        auto Engine = std::make_unique<TPreviewEngine>();
        {
            const std::lock_guard Lock(FOwner.FLock);
            FEngine = std::move(Engine);
        }
        // A value the counter does not hold in practice: the first pass, and the pass after each
        // job, look at the requests without waiting.
        uint64_t Seen = ~uint64_t(0);
        while (true) {
            {
                std::unique_lock Lock(FOwner.FLock);
                // With nothing new the worker sleeps, but at most for the interval. The repeated
                // look matters because an index can become valid as the list grows, which does not
                // change the generation.
                if (Seen == FOwner.FGeneration)
                    FOwner.FWake.wait_for(Lock, cLookInterval,
                                          [&] { return FOwner.FTerminated || FOwner.FGeneration != Seen; });
                if (FOwner.FTerminated)
                    break;
                Seen = FOwner.FGeneration;
            }
            if (!GetJob())
                continue;
            DoJob();
            {
                // The job is marked as over before FIdle is notified, so a thread in WaitIdle
                // finds its condition true when it wakes.
                const std::lock_guard Lock(FOwner.FLock);
                FOwner.FJobProcessing = false;
                FOwner.FJobFileIndex = -1;
            }
            FOwner.FIdle.notify_all();
            Seen = ~uint64_t(0);
        }
    })();
    {
        // Also reached when the loop ended early. The engine is freed under the lock so that a
        // late AbortJob finds null, and FThreadRunning lets waiting threads stop waiting.
        const std::lock_guard Lock(FOwner.FLock);
        FOwner.FJobProcessing = false;
        FOwner.FThreadRunning = false;
        FEngine.reset();
    }
    FOwner.FIdle.notify_all();
}

// Chooses the next job from a snapshot of the requests, checks the indexes against the found-file
// list without holding the holder's lock, and takes the job only when the requests did not change
// meanwhile.
bool TPreviewThread::GetJob()
{
    int32_t Preview = -1;
    int32_t Details = -1;
    int32_t Thumbnail = -1;
    bool PreviewPaused = false;
    bool ThumbnailsPaused = false;
    uint64_t Generation = 0;
    {
        // Only a snapshot is taken here: the checks below need the engine's read lock, while
        // FilesCompacted takes the holder's lock under the engine's write lock. Nesting them the
        // other way round could deadlock.
        const std::lock_guard Lock(FOwner.FLock);
        FFileIndex = -1;
        Preview = FOwner.FPreview;
        Details = FOwner.FDetails;
        Thumbnail = FOwner.FThumbnails.empty() ? -1 : FOwner.FThumbnails.front();
        PreviewPaused = FOwner.FPreviewPaused;
        ThumbnailsPaused = FOwner.FThumbnailsPaused;
        Generation = FOwner.FGeneration;
    }
    int32_t Index = -1;
    TPreviewThreadTypes Types;
    bool DropThumbnail = false;
    // A preview job makes the details as well. With preview 5, details 7 and thumbnail 9 pending,
    // the jobs are 5, then 7, then 9. A paused preview does not hold back the details.
    if (!PreviewPaused && FOwner.IsValidFile(Preview)) {
        Index = Preview;
        Types = {ptPreview, ptDetails};
    } else if (FOwner.IsValidFile(Details)) {
        Index = Details;
        Types = {ptDetails};
    } else if (!ThumbnailsPaused && Thumbnail >= 0) {
        TFile File;
        if (CopyPreviewFile(Thumbnail, File) && !File.FileInfo.blnFolder) {
            Index = Thumbnail;
            Types = {ptThumbnail};
        } else {
            // An entry that no longer names a file is never served: it leaves the queue.
            DropThumbnail = true;
        }
    }
    const std::lock_guard Lock(FOwner.FLock);
    // A changed generation means the checked indexes may be out of date, for example after a
    // compaction; the worker starts over with a new snapshot.
    if (FOwner.FGeneration != Generation || FOwner.FTerminated)
        return false;
    if (DropThumbnail) {
        if (!FOwner.FThumbnails.empty() && FOwner.FThumbnails.front() == Thumbnail)
            FOwner.FThumbnails.erase(FOwner.FThumbnails.begin());
        // Raised so that the loop goes on to the next queue entry at once instead of sleeping for
        // the interval.
        ++FOwner.FGeneration;
        return false;
    }
    if (Index < 0)
        return false;
    FFileIndex = Index;
    FThreadTypes = Types;
    // The index is kept twice: FFileIndex is the worker's own copy for the engine, while
    // FJobFileIndex is moved along by FilesCompacted and used for the delivery.
    FOwner.FJobFileIndex = Index;
    FOwner.FJobTypes = Types;
    FOwner.FJobProcessing = true;
    FOwner.FJobAborted = false;
    // Copied for the job, so a new byte source set while it runs applies from the next job on.
    FOwner.FJobOnGetData = FOwner.FOnGetData;
    return true;
}

// Runs the engine for the job taken by GetJob and hands over each result in turn. Details are
// handed over whatever the outcome; preview and thumbnail only after a success.
void TPreviewThread::DoJob()
{
    TPreviewType Kind = ptNone;
    TOnPreviewGetData OnGetData;
    {
        const std::lock_guard Lock(FOwner.FLock);
        OnGetData = FOwner.FJobOnGetData;
    }
    bool Outcome = false;
    Guarded([&] {
        Outcome = FEngine->Preview(FFileIndex, FThreadTypes, Kind, TPreviewTypes(), OnGetData);
        TPreviewData& Data = FEngine->Data();
        if (FThreadTypes.Contains(ptDetails))
            FOwner.HandOver([&] { FOwner.DeliverDetails(Data.Details); });
        // The lambdas may refer to Kind and Data because HandOver does not return until the main
        // thread is done with them.
        if (Outcome && FThreadTypes.Contains(ptPreview))
            FOwner.HandOver([&] { FOwner.DeliverPreview(Kind, Data); });
        if (Outcome && FThreadTypes.Contains(ptThumbnail))
            FOwner.HandOver([&] { FOwner.DeliverThumbnail(Kind, Data); });
    })();
    // After the last hand-over, so no handler is still reading the data being cleared.
    Guarded([&] { FEngine->ClearData(); })();
}

// ---------------------------------------------------------------------------------------------
// The request holder
// ---------------------------------------------------------------------------------------------

TPreview::TPreview()
{
    if (::Files != nullptr)
        FCompactedHandle = ::Files->AddCompactedHandler([this](const TFileCompaction& A) { FilesCompacted(A); });
    FThread = std::make_unique<TPreviewThread>(*this);
    // Set before the thread starts: set later, it could overwrite the false that the worker writes
    // when it ends.
    FThreadRunning = true;
    FThread->Start();
}

// Ends the worker before any member goes. The order matters: raise the end flag and abort, wake
// the worker, serve its last hand-over, and only then join.
TPreview::~TPreview()
{
    Guarded([&] {
        {
            const std::lock_guard Lock(FLock);
            FThumbnails.clear();
            FTerminated = true;
            FJobAborted = true;
            FThread->AbortJob();
            ++FGeneration;
        }
        FWake.notify_all();
        FEngine.reset();
        // The worker may wait inside a hand-over: serve it (the hand-over sees the end and does
        // nothing) until the loop has ended.
        ServeUntil([this] { return !FThreadRunning; });
        FThread->Terminate();
        if (::Files != nullptr && FCompactedHandle != 0)
            ::Files->RemoveCompactedHandler(FCompactedHandle);
    })();
}

void TPreview::SetOnPreviewReceived(TOnPreviewReceived AValue)
{
    const std::lock_guard Lock(FLock);
    FOnPreviewReceived = std::move(AValue);
}

void TPreview::SetOnDetailsReceived(TOnDetailsReceived AValue)
{
    const std::lock_guard Lock(FLock);
    FOnDetailsReceived = std::move(AValue);
}

void TPreview::SetOnThumbnailsUpdated(std::function<void()> AValue)
{
    const std::lock_guard Lock(FLock);
    FOnThumbnailsUpdated = std::move(AValue);
}

void TPreview::SetOnGetData(TOnPreviewGetData AValue)
{
    const std::lock_guard Lock(FLock);
    FOnGetData = std::move(AValue);
}

int32_t TPreview::Preview() const
{
    const std::lock_guard Lock(FLock);
    return FPreview;
}

// Replaces the pending preview without aborting the running job. If file 3 is in work and 8 is
// asked for, the result for 3 no longer matches FPreview and is dropped, and 8 is next.
void TPreview::SetPreview(int32_t AFileIndex)
{
    Change([&] { FPreview = AFileIndex; });
}

int32_t TPreview::Details() const
{
    const std::lock_guard Lock(FLock);
    return FDetails;
}

std::vector<int32_t> TPreview::Thumbnails() const
{
    const std::lock_guard Lock(FLock);
    return FThumbnails;
}

bool TPreview::PreviewPaused() const
{
    const std::lock_guard Lock(FLock);
    return FPreviewPaused;
}

bool TPreview::ThumbnailsPaused() const
{
    const std::lock_guard Lock(FLock);
    return FThumbnailsPaused;
}

// The last job's fields are not enough by themselves: once the thread has ended nothing is
// processed.
bool TPreview::Processing() const
{
    const std::lock_guard Lock(FLock);
    return FThreadRunning && FJobProcessing;
}

// FJobAborted keeps its value after a job and is cleared when GetJob takes the next one.
bool TPreview::JobAborted() const
{
    const std::lock_guard Lock(FLock);
    return FJobAborted || FTerminated;
}

// AChange runs with the lock held and the lock is not recursive, so it must touch the fields
// directly and not call methods that lock, such as Preview or Thumbnails.
void TPreview::Change(const std::function<void()>& AChange)
{
    {
        const std::lock_guard Lock(FLock);
        AChange();
        ++FGeneration;
    }
    FWake.notify_all();
}

// Needs the lock held. Aborts only a job that includes AType: a preview job carries details too,
// so asking for either type would stop it.
void TPreview::AbortLocked(TPreviewThreadType AType)
{
    if (FJobProcessing && FJobTypes.Contains(AType)) {
        FJobAborted = true;
        FThread->AbortJob();
    }
}

// Queues the files that still need a thumbnail; folders, wrong numbers and entries already
// received are left out. The entries are read before Change, without the holder's lock.
void TPreview::AddThumbnails(const std::vector<int32_t>& AFileNumbers, bool ToBegin)
{
    Guarded([&] {
        const std::vector<int32_t> Old = Thumbnails();
        std::vector<int32_t> Collected;
        Guarded([&] {
            for (const int32_t Number : AFileNumbers) {
                // A number already queued keeps its place, even with ToBegin: adding 5 and 8 to
                // the front of 4, 5 gives 8, 4, 5.
                if (std::find(Old.begin(), Old.end(), Number) != Old.end())
                    continue;
                TFile File;
                if (!CopyPreviewFile(Number, File) || File.FileInfo.blnFolder || File.FileInfo.Thumbnail.Received)
                    continue;
                Collected.push_back(Number);
            }
        })();
        if (Collected.empty())
            return;
        Change([&] {
            if (ToBegin)
                FThumbnails.insert(FThumbnails.begin(), Collected.begin(), Collected.end());
            else
                FThumbnails.insert(FThumbnails.end(), Collected.begin(), Collected.end());
        });
    })();
}

// Emptying the queue would not stop a thumbnail already in work, hence the abort as well.
void TPreview::ClearThumbnails()
{
    Change([&] {
        FThumbnails.clear();
        AbortLocked(ptThumbnail);
    });
}

void TPreview::ClearPreview()
{
    Change([&] {
        FPreview = -1;
        AbortLocked(ptPreview);
    });
}

// There is one slot for details, so a new request replaces one not yet served.
void TPreview::GetDetails(int32_t AFileIndex)
{
    Change([&] { FDetails = AFileIndex; });
    ProcessMessages(true);
}

// The request itself stays in FPreview, so an aborted preview is made again after ResumePreview.
// The wait also covers a running job of another kind, which is not aborted.
void TPreview::PausePreview()
{
    Change([&] {
        FPreviewPaused = true;
        AbortLocked(ptPreview);
    });
    WaitIdle();
}

// The queue is kept, and an entry whose job was aborted is still in it when the thumbnails resume.
void TPreview::PauseThumbnails()
{
    Change([&] {
        FThumbnailsPaused = true;
        AbortLocked(ptThumbnail);
    });
    WaitIdle();
}

void TPreview::ResumePreview()
{
    Change([&] { FPreviewPaused = false; });
}

void TPreview::ResumeThumbnails()
{
    Change([&] { FThumbnailsPaused = false; });
}

// Makes a thumbnail at once on the calling thread, past the queue and the worker, with a second
// engine that is kept for further calls until FreeThumbnailEngine. True means a kind was found,
// even if the entry already had its thumbnail and was left as it was.
bool TPreview::GetThumbnail(int32_t AFileIndex, TPreviewTypes OnlyTypes, const TOnPreviewGetData& OnGetData)
{
    bool Result = false;
    Guarded([&] {
        if (!FEngine) {
            FEngine = std::make_unique<TPreviewEngine>();
            FEngine->OnThumbnailImageReceived = Guarded([this](int32_t AWidth, int32_t AHeight) {
                Guarded([&] {
                    if (OnThumbnailImageReceived)
                        OnThumbnailImageReceived(AWidth, AHeight);
                })();
            });
        }
        TPreviewType Kind = ptNone;
        if (FEngine->Preview(AFileIndex, {ptThumbnail}, Kind, OnlyTypes, OnGetData) && IsValidFile(AFileIndex)) {
            WriteThumbnail(AFileIndex, Kind, FEngine->Data());
            Result = Kind != ptNone;
        }
    })();
    // The engine stays, but its data for this file is let go; the entry has its own copy by now.
    if (FEngine)
        FEngine->ClearData();
    return Result;
}

void TPreview::FreeThumbnailEngine()
{
    FEngine.reset();
}

// Must run on the holder's thread, since it serves the calls posted to it.
void TPreview::WaitIdle()
{
    // Inside a hand-over the worker waits for this thread: there is nothing to wait for.
    if (FInHandOver)
        return;
    ServeUntil([this] { return !FJobProcessing || !FThreadRunning; });
}

// Waits for ADone, which is called with the lock held and so may read the fields directly. A
// pending hand-over interrupts the wait, as the worker cannot go on without it.
void TPreview::ServeUntil(const std::function<bool()>& ADone)
{
    std::unique_lock Lock(FLock);
    while (!ADone()) {
        if (FHandOverPending) {
            // Unlocked for the call, because the hand-over takes the same lock itself.
            Lock.unlock();
            QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
            Lock.lock();
            continue;
        }
        FIdle.wait(Lock, [&] { return ADone() || FHandOverPending; });
    }
}

// Posts AWork to the main thread and blocks until it has run. The pending flag is raised first and
// FIdle notified, so a main thread sitting in ServeUntil wakes and runs the call instead of its
// event loop.
bool TPreview::HandOver(const std::function<void()>& AWork)
{
    // On the holder's own thread a blocking queued call would wait for itself, so the work runs
    // directly.
    if (QThread::currentThread() == thread()) {
        AWork();
        return true;
    }
    // Set before the lock is let go, like everything the main thread reads of this job.
    bool Ran = false;
    {
        const std::lock_guard Lock(FLock);
        if (FJobAborted || FTerminated)
            return false;
        FHandOverPending = true;
    }
    FIdle.notify_all();
    QMetaObject::invokeMethod(
        this,
        [&] {
            {
                const std::lock_guard Lock(FLock);
                FHandOverPending = false;
                // Checked a second time: the job may have been aborted between the posting and
                // this moment, and its result is then dropped.
                if (FTerminated || FJobAborted)
                    return;
            }
            // Lets a handler pause or wait from inside the hand-over: WaitIdle returns at once, as
            // the worker is blocked on this very call.
            FInHandOver = true;
            Guarded([&] { AWork(); })();
            FInHandOver = false;
            // The answer passes through the holder's lock: everything the main thread did with the
            // job's data is ordered before the worker goes on by a lock of ours, not only by the
            // queued call's own wait inside Qt, so a thread checker sees the order too.
            const std::lock_guard Lock(FLock);
            Ran = true;
        },
        Qt::BlockingQueuedConnection);
    const std::lock_guard Lock(FLock);
    return Ran;
}

// Accepts the details if the file is still wanted in either slot, since a preview job delivers
// them too. The handler is copied under the lock and called without it, so it may call the holder.
void TPreview::DeliverDetails(const TDetails& ADetails)
{
    TOnDetailsReceived Handler;
    int32_t Index = -1;
    {
        const std::lock_guard Lock(FLock);
        Index = FJobFileIndex;
        if (Index < 0 || (Index != FDetails && Index != FPreview))
            return;
        Handler = FOnDetailsReceived;
    }
    Guarded([&] {
        if (Handler)
            Handler(Index, ADetails);
    })();
    Change([&] {
        // Compared again, because the handler may have asked for another file; that new request
        // must stay.
        if (FDetails == Index)
            FDetails = -1;
    });
}

// Hands the preview to the handler unless it was paused or replaced meanwhile. The handler gets a
// pointer to the engine's data, which DoJob clears after the hand-overs, so it must not be kept.
void TPreview::DeliverPreview(TPreviewType AKind, TPreviewData& AData)
{
    TOnPreviewReceived Handler;
    int32_t Index = -1;
    {
        const std::lock_guard Lock(FLock);
        Index = FJobFileIndex;
        if (Index < 0 || FPreviewPaused || Index != FPreview)
            return;
        Handler = FOnPreviewReceived;
    }
    Guarded([&] {
        // A file of no known kind is still shown, as a hex view.
        if (Handler)
            Handler(Index, AKind == ptNone ? ptHex : AKind, &AData);
    })();
    Change([&] {
        if (FPreview == Index)
            FPreview = -1;
    });
}

void TPreview::DeliverThumbnail(TPreviewType AKind, const TPreviewData& AData)
{
    int32_t Index = -1;
    std::function<void()> Handler;
    {
        const std::lock_guard Lock(FLock);
        Index = FJobFileIndex;
        if (Index < 0 || FThumbnailsPaused)
            return;
        Handler = FOnThumbnailsUpdated;
    }
    if (!IsValidFile(Index))
        return;
    // The entry is written before it leaves the queue, and it leaves even if nothing was written,
    // so the worker does not take it again.
    const bool Written = WriteThumbnail(Index, AKind, AData);
    Change([&] {
        const auto Found = std::find(FThumbnails.begin(), FThumbnails.end(), Index);
        if (Found != FThumbnails.end())
            FThumbnails.erase(Found);
    });
    Guarded([&] {
        if (Written && Handler)
            Handler();
    })();
}

// Fills a file's thumbnail once; a second result for the same entry is refused and reported as
// False.
bool TPreview::WriteThumbnail(int32_t AFileIndex, TPreviewType AKind, const TPreviewData& AData)
{
    // On the main thread, while the worker reads records under the read lock.
    const TEngineWriteLock Lock;
    if (::Files == nullptr || ::Files->IsWrongNumber(AFileIndex))
        return false;
    TThumbnail& Thumbnail = ::Files->List[static_cast<size_t>(AFileIndex)].FileInfo.Thumbnail;
    if (Thumbnail.Received)
        return false;
    // Set for a broken picture too, so AddThumbnails does not queue the file again.
    Thumbnail.Received = true;
    Thumbnail.Broken = AKind == ptNone;
    Thumbnail.PasswordProtected = AData.PasswordProtected;
    if (AKind != ptNone) {
        if (AData.Bitmap && AData.Bitmap->Width > 0 && AData.Bitmap->Height > 0) {
            if (!Thumbnail.Image)
                Thumbnail.Image = std::make_shared<TBitmap>();
            *Thumbnail.Image = *AData.Bitmap;
        }
        Thumbnail.Text = AData.Text;
    }
    return true;
}

// Also on the worker, while the engine's thread adds files: the list's size is read under the
// engine's read lock (never called with the holder's lock held).
bool TPreview::IsValidFile(int32_t AFileIndex) const
{
    try {
        if (AFileIndex < 0 || ::Files == nullptr)
            return false;
        // Taken after the cheap tests; a negative index, meaning no request, needs no lock.
        const TEngineReadLock Lock;
        return !::Files->IsWrongNumber(AFileIndex);
    } catch (...) {
        return false;
    }
}

// Under the engine's write lock, on the engine's thread: the indexes follow their entries, and
// those of removed entries go (a running job for one is aborted).
void TPreview::FilesCompacted(const TFileCompaction& ACompaction)
{
    {
        const std::lock_guard Lock(FLock);
        // An empty slot stays empty, and a slot whose file was removed becomes negative, which
        // counts as no request.
        FPreview = FPreview < 0 ? FPreview : int32_t(ACompaction.Remap(FPreview));
        FDetails = FDetails < 0 ? FDetails : int32_t(ACompaction.Remap(FDetails));
        std::vector<int32_t> Queue;
        Queue.reserve(FThumbnails.size());
        for (const int32_t Number : FThumbnails) {
            const int64_t Now = ACompaction.Remap(Number);
            // If 2, 5 and 9 are mapped to 2, -1 and 8, the queue becomes 2, 8 in the same order.
            if (Now >= 0)
                Queue.push_back(int32_t(Now));
        }
        FThumbnails.swap(Queue);
        if (FJobProcessing && FJobFileIndex >= 0) {
            // The running job's index moves as well, so its result is delivered under the file's
            // new number.
            FJobFileIndex = int32_t(ACompaction.Remap(FJobFileIndex));
            if (FJobFileIndex < 0) {
                FJobAborted = true;
                FThread->AbortJob();
            }
        }
        // Makes GetJob throw away a choice based on the old numbers.
        ++FGeneration;
    }
    FWake.notify_all();
}

// A second call keeps the holder that exists.
void CreatePreview()
{
    if (PreviewHolder == nullptr)
        PreviewHolder = new TPreview();
}

// The pointer is cleared so that a later CreatePreview makes a new holder; without a holder the
// call does nothing.
void FreePreview()
{
    delete PreviewHolder;
    PreviewHolder = nullptr;
}
