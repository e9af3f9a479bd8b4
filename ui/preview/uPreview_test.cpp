#include "uPreview.h"

#include "UiTestSupport.h"
#include "e_uDrives.h"
#include "e_uFiles.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A byte source whose reads of one file wait until the test opens its gate.
class TGate
{
public:
    void Wait()
    {
        std::unique_lock Lock(FLock);
        FEntered = true;
        FChanged.notify_all();
        FChanged.wait(Lock, [this] { return FOpen; });
    }
    void Open()
    {
        const std::lock_guard Lock(FLock);
        FOpen = true;
        FChanged.notify_all();
    }
    bool Entered()
    {
        const std::lock_guard Lock(FLock);
        return FEntered;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FOpen = false;
    bool FEntered = false;
};

class PreviewWorkerTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        TDriveInfo Drive;
        Drive.Caption = "no reader";
        Drive.Drive = "/nonexistent/velmora-preview.img";
        Drive.DriveTypes = {dtVolume, dtMounted};
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = 2048;
        ::Drives->Add(Drive, true);
        Holder = std::make_unique<TPreview>();
        Holder->SetOnPreviewReceived([this](int32_t AIndex, TPreviewType AKind, PPreviewData) {
            Log.push_back("preview " + std::to_string(AIndex) + " " + std::to_string(int(AKind)));
        });
        Holder->SetOnDetailsReceived(
            [this](int32_t AIndex, const TDetails&) { Log.push_back("details " + std::to_string(AIndex)); });
        Holder->SetOnThumbnailsUpdated([this] { ++ThumbnailEvents; });
    }
    void TearDown() override
    {
        Holder.reset();
        TUiTest::TearDown();
    }
    static int32_t AddFile(const std::string& AName, int64_t ASize = 100, bool AFolder = false)
    {
        TFileInfo Info;
        ::Files->ClearInfo(Info, 0);
        Info.blnFolder = AFolder;
        Info.strName = AName;
        Info.aSize = ASize;
        Info.FirstCluster = 1000 + int64_t(::Files->List.size());
        return ::Files->Add(Info, cRootCluster, false);
    }
    static const TThumbnail& ThumbnailOf(int32_t AIndex)
    {
        return ::Files->List[static_cast<size_t>(AIndex)].FileInfo.Thumbnail;
    }
    // Text for every file, the gated one waiting at its gate.
    void UseGatedSource(int32_t AGated)
    {
        Holder->SetOnGetData([this, AGated](int32_t AIndex) {
            if (AIndex == AGated)
                Gate.Wait();
            return TBytes{'s', 'o', 'm', 'e', ' ', 't', 'e', 'x', 't'};
        });
    }
    bool Logged(const std::string& ALine) const { return std::find(Log.begin(), Log.end(), ALine) != Log.end(); }

    std::unique_ptr<TPreview> Holder;
    std::vector<std::string> Log;
    int ThumbnailEvents = 0;
    TGate Gate;
};

} // namespace

// While a thumbnail runs, a preview, details and more thumbnails are asked for: the preview is
// served first, then the details, then the queue in order.
TEST_F(PreviewWorkerTest, APreviewBeforeDetailsBeforeThumbnails)
{
    const int32_t Gated = AddFile("gate.txt");
    const int32_t A = AddFile("a.txt");
    const int32_t B = AddFile("b.txt");
    const int32_t D = AddFile("d.txt");
    const int32_t P = AddFile("p.txt");
    UseGatedSource(Gated);
    Holder->AddThumbnails({Gated}, false);
    ASSERT_TRUE(WaitUntil([this] { return Gate.Entered(); }));
    Holder->AddThumbnails({A, B, A}, false);
    Holder->GetDetails(D);
    Holder->SetPreview(P);
    Gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return ThumbnailOf(B).Received; }));
    const std::vector<std::string> Expected = {"details " + std::to_string(P),
                                               "preview " + std::to_string(P) + " " + std::to_string(int(ptText)),
                                               "details " + std::to_string(D)};
    EXPECT_EQ(Log, Expected);
    EXPECT_EQ(ThumbnailEvents, 3);
    EXPECT_TRUE(ThumbnailOf(A).Received);
    EXPECT_FALSE(ThumbnailOf(A).Broken);
    ASSERT_TRUE(ThumbnailOf(A).Image);
    EXPECT_GT(ThumbnailOf(A).Image->Width, 0);
    EXPECT_TRUE(WaitUntil([&] { return Holder->Thumbnails().empty(); }));
    EXPECT_EQ(Holder->Preview(), -1);
    EXPECT_EQ(Holder->Details(), -1);
}

TEST_F(PreviewWorkerTest, PauseResumeAndClear)
{
    const int32_t P = AddFile("p.txt");
    const int32_t D = AddFile("d.txt");
    const int32_t T = AddFile("t.txt");
    UseGatedSource(-1);
    Holder->PausePreview();
    Holder->PauseThumbnails();
    Holder->AddThumbnails({T}, false);
    Holder->SetPreview(P);
    Holder->GetDetails(D);
    // Details are not held back by the pause; the preview and the thumbnail are.
    ASSERT_TRUE(WaitUntil([&] { return Logged("details " + std::to_string(D)); }));
    EXPECT_FALSE(Logged("preview " + std::to_string(P) + " " + std::to_string(int(ptText))));
    EXPECT_FALSE(ThumbnailOf(T).Received);
    EXPECT_EQ(Holder->Preview(), P);
    Holder->ResumePreview();
    ASSERT_TRUE(WaitUntil([&] { return Logged("preview " + std::to_string(P) + " " + std::to_string(int(ptText))); }));
    EXPECT_FALSE(ThumbnailOf(T).Received);
    Holder->ClearThumbnails();
    Holder->ResumeThumbnails();
    EXPECT_TRUE(Holder->Thumbnails().empty());
    // A cleared preview aborts its running job: nothing comes.
    const int32_t Slow = AddFile("slow.txt");
    UseGatedSource(Slow);
    Holder->SetPreview(Slow);
    ASSERT_TRUE(WaitUntil([this] { return Gate.Entered(); }));
    Holder->ClearPreview();
    EXPECT_TRUE(Holder->JobAborted());
    Gate.Open();
    Log.clear();
    Holder->GetDetails(D);
    ASSERT_TRUE(WaitUntil([&] { return Logged("details " + std::to_string(D)); }));
    EXPECT_EQ(Log, std::vector<std::string>{"details " + std::to_string(D)});
}

// A pause returns only once the worker runs no job, so the lists may change afterwards.
TEST_F(PreviewWorkerTest, APauseWaitsForTheRunningJob)
{
    const int32_t T = AddFile("t.txt");
    std::atomic<bool> Left{false};
    Holder->SetOnGetData([&](int32_t) {
        Gate.Wait();
        while (!Holder->JobAborted())
            std::this_thread::yield();
        Left = true;
        return TBytes{'x'};
    });
    Holder->AddThumbnails({T}, false);
    ASSERT_TRUE(WaitUntil([this] { return Gate.Entered(); }));
    Gate.Open();
    Holder->PauseThumbnails();
    EXPECT_TRUE(Left);
    EXPECT_FALSE(Holder->Processing());
    EXPECT_FALSE(ThumbnailOf(T).Received);
    EXPECT_EQ(Holder->Thumbnails(), std::vector<int32_t>{T});
}

TEST_F(PreviewWorkerTest, QueuedEntriesFollowTheListAndRemovedOnesGo)
{
    const int32_t Folder = AddFile("folder", 0, true);
    const int32_t A = AddFile("a.txt");
    const int32_t B = AddFile("b.txt");
    Holder->PauseThumbnails();
    Holder->AddThumbnails({Folder, A, 99999, B}, false);
    EXPECT_EQ(Holder->Thumbnails(), (std::vector<int32_t>{A, B}));
    ::Files->DeleteFiles(A, 1);
    EXPECT_EQ(Holder->Thumbnails(), std::vector<int32_t>{B - 1});
}

// The file list is emptied and filled again while thumbnails are made.
TEST_F(PreviewWorkerTest, ClearingAndRefillingWhileThumbnailsRun)
{
    UseGatedSource(-1);
    for (int Round = 0; Round < 3; ++Round) {
        Holder->ClearThumbnails();
        Holder->PauseThumbnails();
        if (!::Files->List.empty())
            ::Files->DeleteFiles(0, int64_t(::Files->List.size()));
        std::vector<int32_t> Indexes;
        for (int I = 0; I < 10000; ++I)
            Indexes.push_back(AddFile("file" + std::to_string(I) + ".txt"));
        Holder->ResumeThumbnails();
        Holder->AddThumbnails(Indexes, false);
        ASSERT_TRUE(WaitUntil([&] { return ThumbnailOf(Indexes[20]).Received; }));
    }
    Holder->ClearThumbnails();
    Holder->PauseThumbnails();
    EXPECT_FALSE(Holder->Processing());
}

// The list is emptied and filled again with 10,000 files while the worker makes thumbnails, never
// paused: each round asks for a slice the round before did not, so a job of a removed file that
// stored its thumbnail into the file now at its index would show in a slice nobody asked for.
TEST_F(PreviewWorkerTest, RefillingTheListUnderRunningThumbnails)
{
    UseGatedSource(-1);
    constexpr int32_t cCount = 10000;
    constexpr int32_t cSlice = 200;
    std::vector<int32_t> Unasked;
    const auto NoneReceived = [&] {
        for (int32_t Index : Unasked)
            if (ThumbnailOf(Index).Received)
                return false;
        return true;
    };
    for (int Round = 0; Round < 6; ++Round) {
        SCOPED_TRACE("round " + std::to_string(Round));
        if (!::Files->List.empty())
            ::Files->DeleteFiles(0, int64_t(::Files->List.size()));
        std::vector<int32_t> Indexes;
        for (int32_t I = 0; I < cCount; ++I)
            Indexes.push_back(AddFile("r" + std::to_string(Round) + "-" + std::to_string(I) + ".txt"));
        const int32_t Base = Round % 2 == 0 ? 0 : cCount / 2;
        const int32_t Other = cCount / 2 - Base;
        const std::vector<int32_t> Asked(Indexes.begin() + Base, Indexes.begin() + Base + cSlice);
        Unasked.assign(Indexes.begin() + Other, Indexes.begin() + Other + cSlice);
        Holder->AddThumbnails(Asked, false);
        ASSERT_TRUE(WaitUntil([&] { return ThumbnailOf(Asked[5]).Received; }));
        EXPECT_TRUE(NoneReceived());
    }
    ASSERT_TRUE(WaitUntil([&] { return Holder->Thumbnails().empty(); }));
    Holder->PauseThumbnails();
    EXPECT_FALSE(Holder->Processing());
    EXPECT_TRUE(NoneReceived());
}

// A preview is asked for a file the list does not hold yet, and the list grows (as under a scan)
// while the worker keeps checking the index: the file is previewed once it is there.
TEST_F(PreviewWorkerTest, APreviewOfAFileStillToComeWhileTheListGrows)
{
    UseGatedSource(-1);
    constexpr int32_t cCount = 3000;
    const int32_t Last = int32_t(::Files->List.size()) + cCount - 1;
    Holder->SetPreview(Last);
    for (int32_t I = 0; I < cCount; ++I) {
        AddFile("g" + std::to_string(I) + ".txt");
        if (I % 100 == 0)
            std::this_thread::yield();
    }
    ASSERT_TRUE(
        WaitUntil([&] { return Logged("preview " + std::to_string(Last) + " " + std::to_string(int(ptText))); }));
    EXPECT_EQ(Holder->Preview(), -1);
}

// The holder goes while a job runs: the job is aborted and the worker joined, and nothing is
// handed over afterwards.
TEST_F(PreviewWorkerTest, QuittingDuringAJob)
{
    const int32_t P = AddFile("p.txt");
    std::atomic<bool> Entered{false};
    TPreview* Raw = Holder.get();
    Holder->SetOnGetData([&Entered, Raw](int32_t) {
        Entered = true;
        while (!Raw->JobAborted())
            std::this_thread::yield();
        return TBytes{'x'};
    });
    Holder->SetPreview(P);
    ASSERT_TRUE(WaitUntil([&] { return Entered.load(); }));
    Holder.reset();
    for (int I = 0; I < 10; ++I)
        QCoreApplication::processEvents();
    EXPECT_TRUE(Log.empty());
}
