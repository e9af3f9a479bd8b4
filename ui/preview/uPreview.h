// The preview request holder and its worker thread: previews, details and thumbnails of found
// files are made on the worker, one job at a time (a preview before details, details before
// thumbnails), and handed to the main thread while the worker waits.
#pragma once

#include "e_uTypes.h"
#include "uPreviewEngine.h"

#include <QObject>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TFileCompaction;
class TPreview;

// The worker: it owns its engine, created on its own thread, and leaves its results only through
// the holder's hand-overs.
class TPreviewThread
{
public:
    explicit TPreviewThread(TPreview& AOwner);
    ~TPreviewThread();
    TPreviewThread(const TPreviewThread&) = delete;
    TPreviewThread& operator=(const TPreviewThread&) = delete;

    void Start();
    // Aborts the running job (when the engine exists).
    void AbortJob();
    // Tells the loop to end and waits for it.
    void Terminate();

private:
    friend class TPreview;
    void Execute();
    bool GetJob();
    void DoJob();

    TPreview& FOwner;
    std::unique_ptr<TPreviewEngine> FEngine;
    std::thread FThread;
    int32_t FFileIndex = -1;
    TPreviewThreadTypes FThreadTypes;
};

class TPreview : public QObject
{
    Q_OBJECT

public:
    TPreview();
    ~TPreview() override;

    void SetOnPreviewReceived(TOnPreviewReceived AValue);
    void SetOnDetailsReceived(TOnDetailsReceived AValue);
    void SetOnThumbnailsUpdated(std::function<void()> AValue);
    void SetOnGetData(TOnPreviewGetData AValue);
    TOnThumbnailImageReceived OnThumbnailImageReceived;

    // The pending requests (-1 for none), the queue and the pause flags.
    int32_t Preview() const;
    void SetPreview(int32_t AFileIndex);
    int32_t Details() const;
    std::vector<int32_t> Thumbnails() const;
    bool PreviewPaused() const;
    bool ThumbnailsPaused() const;
    // The worker runs a job.
    bool Processing() const;
    // The running job was aborted: a slow byte source may stop early.
    bool JobAborted() const;

    void AddThumbnails(const std::vector<int32_t>& AFileNumbers, bool ToBegin);
    void ClearThumbnails();
    void ClearPreview();
    void GetDetails(int32_t AFileIndex);
    // The pauses abort a running job of their kind and return once the worker runs no job.
    void PausePreview();
    void PauseThumbnails();
    void ResumePreview();
    void ResumeThumbnails();
    bool GetThumbnail(int32_t AFileIndex, TPreviewTypes OnlyTypes, const TOnPreviewGetData& OnGetData);
    void FreeThumbnailEngine();

    // Returns once the worker runs no job, serving its hand-overs meanwhile.
    void WaitIdle();

private:
    friend class TPreviewThread;
    // Runs AWork on the main thread while the worker waits; False (AWork not run) when the job
    // was aborted or the holder is ending before the main thread took it.
    bool HandOver(const std::function<void()>& AWork);
    void DeliverDetails(const TDetails& ADetails);
    void DeliverPreview(TPreviewType AKind, TPreviewData& AData);
    void DeliverThumbnail(TPreviewType AKind, const TPreviewData& AData);
    // Stores the job's thumbnail in the file's entry: True when the entry changed.
    bool WriteThumbnail(int32_t AFileIndex, TPreviewType AKind, const TPreviewData& AData);
    bool IsValidFile(int32_t AFileIndex) const;
    // Changes the requests under the lock and wakes the worker.
    void Change(const std::function<void()>& AChange);
    void AbortLocked(TPreviewThreadType AType);
    void ServeUntil(const std::function<bool()>& ADone);
    void FilesCompacted(const TFileCompaction& ACompaction);

    std::unique_ptr<TPreviewThread> FThread;
    std::unique_ptr<TPreviewEngine> FEngine;
    int32_t FCompactedHandle = 0;

    mutable std::mutex FLock;
    std::condition_variable FWake;
    std::condition_variable FIdle;
    TOnPreviewReceived FOnPreviewReceived;
    TOnDetailsReceived FOnDetailsReceived;
    std::function<void()> FOnThumbnailsUpdated;
    TOnPreviewGetData FOnGetData;
    int32_t FPreview = -1;
    int32_t FDetails = -1;
    std::vector<int32_t> FThumbnails;
    bool FPreviewPaused = false;
    bool FThumbnailsPaused = false;
    // Grows with every change of the requests.
    uint64_t FGeneration = 0;
    // The running job.
    bool FJobProcessing = false;
    bool FJobAborted = false;
    int32_t FJobFileIndex = -1;
    TPreviewThreadTypes FJobTypes;
    TOnPreviewGetData FJobOnGetData;
    bool FHandOverPending = false;
    bool FThreadRunning = false;
    bool FTerminated = false;
    // Main thread only: a hand-over runs.
    bool FInHandOver = false;
};

// The global request holder, made by CreatePreview and freed by FreePreview (the program's start
// and end; tests make their own).
extern TPreview* PreviewHolder;
void CreatePreview();
void FreePreview();
