// Tests of the progress page: the position contract (base and share, limits, not-a-number), the
// one-shot redraw, the remaining time with its adaptive interval under an injected clock, the
// paused span, and receivers that never reach a freed page.
#include "uMasterProgress.h"

#include "UiTestSupport.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uImageSearch.h"

#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include <cmath>
#include <limits>
#include <memory>

namespace {

class TMasterProgressTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        Page = std::make_unique<TfrmMasterProgress>();
        Page->SetClock([this] { return Now; });
    }
    void TearDown() override
    {
        Page.reset();
        TUiTest::TearDown();
    }

    std::string Text(const QLabel* ALabel) const { return ALabel->text().toStdString(); }

    int64_t Now = 5000;
    std::unique_ptr<TfrmMasterProgress> Page;
};

} // namespace

TEST_F(TMasterProgressTest, ThePositionIsBasePlusTheSharedFractionWithinItsLimits)
{
    const struct
    {
        double Base, Share, Position;
        const char* Shown;
    } Cases[] = {
        {0.25, 0.5, 0.5, "50%"}, {0.0, 1.0, std::numeric_limits<double>::quiet_NaN(), "100%"},
        {0.0, 1.0, -0.3, "0%"},  {0.0, 1.0, 100, "100%"},
        {0.5, 0.25, 1, "75%"},   {0.0, 1.0, 0.999, "99%"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(::testing::Message() << Case.Base << " + " << Case.Position << " x " << Case.Share);
        Page->PrepareInfo(-1, false, false);
        EXPECT_EQ(Text(Page->lblProgress), "0%");
        ProgressBase = Case.Base;
        ProgressShare = Case.Share;
        DoAnalyseProgressChanged(Case.Position);
        Page->tmrProgressTimer();
        EXPECT_EQ(Text(Page->lblProgress), Case.Shown);
        EXPECT_GE(Page->AnalysePosition(), 0.0);
        EXPECT_LE(Page->AnalysePosition(), 1.0);
        ProgressBase = 0;
        ProgressShare = 1;
    }
}

// A report of 0 redraws at once; any other arms the 500 ms one-shot, which more reports do not
// restart, and the bar follows when it fires.
TEST_F(TMasterProgressTest, ReportsRedrawThroughTheOneShotTimer)
{
    Page->PrepareInfo(-1, false, false);
    DoAnalyseProgressChanged(0.4);
    EXPECT_TRUE(Page->tmrProgress->isActive());
    EXPECT_EQ(Page->tmrProgress->interval(), 500);
    EXPECT_TRUE(Page->tmrProgress->isSingleShot());
    EXPECT_EQ(Text(Page->lblProgress), "0%") << "nothing redrawn before the timer";
    const int Remaining = Page->tmrProgress->remainingTime();
    DoAnalyseProgressChanged(0.6);
    EXPECT_LE(Page->tmrProgress->remainingTime(), Remaining) << "a second report does not restart the timer";
    EXPECT_TRUE(WaitUntil([&] { return Text(Page->lblProgress) == "60%"; }));
    EXPECT_FALSE(Page->tmrProgress->isActive());
    EXPECT_EQ(Page->pbMain->value(), static_cast<int>(0.6 * Page->pbMain->maximum()));
    DoAnalyseProgressChanged(0);
    EXPECT_EQ(Text(Page->lblProgress), "0%") << "a report of 0 redraws at once";
    Page->CloseInfo();
    EXPECT_EQ(Text(Page->lblProgress), "100%");
    EXPECT_FALSE(Page->tmrInfo->isActive());
}

// The remaining time appears from 0.1 % on; at 50 % after 60 s it is one minute; the timer's next
// interval is the remaining seconds / 100, between 1 and 5 seconds.
TEST_F(TMasterProgressTest, TheRemainingTimeFollowsTheInjectedClock)
{
    Page->PrepareInfo(-1, false, true);
    EXPECT_TRUE(Page->tmrTime->isActive());
    const std::string Estimating = Lang::MasterProgress[8];
    auto Remaining = [](int64_t ASeconds) { return FormatText(Lang::MasterProgress[7], {SecondsToCaption(ASeconds)}); };

    Now += 1000;
    DoAnalyseProgressChanged(0.0009);
    Page->tmrTimeTimer();
    EXPECT_EQ(Text(Page->lblTimeRemaining), Estimating);
    EXPECT_EQ(Text(Page->lblTimeElapsed), FormatText(Lang::MasterProgress[6], {SecondsToCaption(1)}));

    const struct
    {
        int64_t Elapsed;
        double Position;
        int64_t Seconds;
        int Interval;
    } Cases[] = {
        {1000, 0.001, 999, 5000}, {60000, 0.5, 60, 1000}, {100000, 0.25, 300, 3000},
        {50000, 0.2, 200, 2000},  {10000, 0.98, 0, 1000},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(::testing::Message() << Case.Elapsed << " ms at " << Case.Position);
        Page->PrepareInfo(-1, false, true);
        Now += Case.Elapsed;
        DoAnalyseProgressChanged(Case.Position);
        Page->tmrTimeTimer();
        EXPECT_EQ(Text(Page->lblTimeRemaining), Remaining(Case.Seconds));
        EXPECT_EQ(Page->tmrTime->interval(), Case.Interval);
    }
    EXPECT_EQ(SecondsToCaption(60), "0:01:00");
}

// The span of a question is counted neither as elapsed time nor in the estimate.
TEST_F(TMasterProgressTest, ThePausedSpanIsNotCounted)
{
    Page->PrepareInfo(-1, false, true);
    Now += 10000;
    Page->TimePause();
    EXPECT_FALSE(Page->tmrTime->isActive());
    EXPECT_FALSE(Page->frmImageSearch->Moving());
    Now += 30000;
    Page->TimeContinue();
    EXPECT_TRUE(Page->tmrTime->isActive());
    EXPECT_TRUE(Page->frmImageSearch->Moving());
    Now += 30000;
    DoAnalyseProgressChanged(0.5);
    Page->tmrTimeTimer();
    EXPECT_EQ(Text(Page->lblTimeElapsed), FormatText(Lang::MasterProgress[6], {SecondsToCaption(40)}));
    EXPECT_EQ(Text(Page->lblTimeRemaining), FormatText(Lang::MasterProgress[7], {SecondsToCaption(40)}));
}

// Without the time rows the clock does not run; the building note shows when the engine says so.
TEST_F(TMasterProgressTest, RowsFollowThePreparation)
{
    Page->PrepareInfo(-1, true, false);
    EXPECT_FALSE(Page->tmrTime->isActive());
    EXPECT_FALSE(Page->laTime->isVisibleTo(Page.get()));
    EXPECT_TRUE(Page->laDrives->isVisibleTo(Page.get()));
    EXPECT_FALSE(Page->lblAfterAnalyse->isVisibleTo(Page.get()));
    ASSERT_TRUE(static_cast<bool>(OnFileListBuilding));
    OnFileListBuilding();
    EXPECT_TRUE(Page->lblAfterAnalyse->isVisibleTo(Page.get()));
    Page->PrepareInfo(-1, false, true);
    EXPECT_FALSE(Page->laDrives->isVisibleTo(Page.get()));
    EXPECT_TRUE(Page->laTime->isVisibleTo(Page.get()));
}

// A page freed while the engine still holds its receivers: the events are empty again, and a copy
// the engine kept reaches nothing.
TEST_F(TMasterProgressTest, AFreedPageIsNeverReached)
{
    Page->PrepareInfo(-1, false, true);
    const auto Kept = OnAnalyseProgressChanged;
    const auto KeptBuilding = OnFileListBuilding;
    ASSERT_TRUE(static_cast<bool>(Kept));
    Page.reset();
    EXPECT_FALSE(static_cast<bool>(OnAnalyseProgressChanged));
    EXPECT_FALSE(static_cast<bool>(OnFileListBuilding));
    DoAnalyseProgressChanged(0.5);
    Kept(0.7);
    KeptBuilding();

    // Another receiver installed meanwhile stays when an older page goes.
    auto Older = std::make_unique<TfrmMasterProgress>();
    Older->PrepareInfo(-1, false, false);
    int Reports = 0;
    OnAnalyseProgressChanged = [&Reports](double) { ++Reports; };
    Older.reset();
    DoAnalyseProgressChanged(0.5);
    EXPECT_EQ(Reports, 1);
}
