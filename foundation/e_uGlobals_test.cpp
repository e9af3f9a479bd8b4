/*
 * Checks the message pump's throttling against a clock that the tests move by hand, then the
 * restoring of the continue flag, the progress event and the progress dialog hooks. The pump tests
 * share a fixture whose clock and counter replace real time and a real window. The dialog tests
 * run once with no hooks installed and once with a small fake dialog that refuses a second job.
 * Since the tested state is global, the tests without a fixture call ResetGlobals themselves.
 */
#include "e_uGlobals.h"

#include "TestSupport.h"

#include <string>
#include <thread>
#include <vector>

namespace {

class PumpTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        // Installing the clock also clears HasPumped, so each test begins as if the pump had never
        // run. Time stands still until a test changes FNow.
        SetPumpClock([this] { return FNow; });
        SetProcessMessagesHook([this] { ++FPumped; });
    }
    int64_t FNow = 1000000;
    int FPumped = 0;
};

} // namespace

TEST_F(PumpTest, ThrottlesUnforcedCalls)
{
    ProcessMessages(false);
    EXPECT_EQ(FPumped, 1) << "the first call always pumps";
    FNow += 20;
    ProcessMessages(false);
    EXPECT_EQ(FPumped, 1) << "20 ms later";
    FNow += 30; // 50 ms after the pump
    ProcessMessages(false);
    EXPECT_EQ(FPumped, 1) << "50 ms later";
    FNow += 1; // 51 ms
    ProcessMessages(false);
    EXPECT_EQ(FPumped, 2) << "51 ms later";
}

TEST_F(PumpTest, ForcedCallSkipsTheInterval)
{
    ProcessMessages(false);
    FNow += 1;
    // 1 ms is well within the interval, so only Force can explain the second pump.
    ProcessMessages(true);
    EXPECT_EQ(FPumped, 2);
}

TEST_F(PumpTest, DisabledPumpDoesNothingEvenWhenForced)
{
    PumpEnabled = false;
    ProcessMessages(true);
    ProcessMessages(false);
    EXPECT_EQ(FPumped, 0);
    PumpEnabled = true;
    ProcessMessages(false);
    EXPECT_EQ(FPumped, 1);
}

TEST_F(PumpTest, OtherThreadsNeverPump)
{
    std::thread Worker([] { ProcessMessages(true); });
    // The worker has to be done before the counter is read, or the check could pass too early.
    Worker.join();
    EXPECT_EQ(FPumped, 0);
}

TEST_F(PumpTest, HandlerExceptionDoesNotReachTheJob)
{
    // An int is thrown rather than a std::exception, so the test passes only with a catch-all
    // handler in ProcessMessages.
    SetProcessMessagesHook([] { throw 1; });
    EXPECT_NO_THROW(ProcessMessages(true));
}

TEST_F(PumpTest, InitialValues)
{
    EXPECT_TRUE(PumpEnabled);
    EXPECT_FALSE(ContinueAnalyse);
    EXPECT_FALSE(ContinueRecovery);
    EXPECT_EQ(ProgressBase, 0.0);
    EXPECT_EQ(ProgressShare, 1.0);
    EXPECT_FALSE(PartRecAnalyseInfo.FullAnalyse);
    EXPECT_FALSE(OnAnalyseProgressChanged);
}

TEST(ContinueFlagTest, InnerWalkRestoresTheSavedValueAndTheCurrentOne)
{
    struct
    {
        bool Before;
        bool CancelInside;
        bool After;
    } const Cases[] = {
        {false, false, false}, // no analysis ran: the walk's True is not left behind
        {true, false, true},   // an analysis ran and goes on
        {true, true, false},   // a Cancel during the walk survives
        {false, true, false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(::testing::Message() << "before " << Case.Before << " cancel " << Case.CancelInside);
        ContinueAnalyse = Case.Before;
        {
            TContinueAnalyseScope Walk;
            EXPECT_TRUE(ContinueAnalyse);
            if (Case.CancelInside)
                ContinueAnalyse = false;
        }
        EXPECT_EQ(ContinueAnalyse.load(), Case.After);
    }
    ResetGlobals();
}

TEST(ProgressEventTest, UnsetEventIsSkipped)
{
    ResetGlobals();
    EXPECT_NO_THROW(DoAnalyseProgressChanged(0.5));
    double Seen = -1;
    OnAnalyseProgressChanged = [&](double APosition) { Seen = APosition; };
    DoAnalyseProgressChanged(0.25);
    EXPECT_EQ(Seen, 0.25);
    // The lambda refers to the local Seen, so it is removed before the test returns.
    ResetGlobals();
}

namespace {

class DialogSeamTest : public TEngineTest
{};

} // namespace

TEST_F(DialogSeamTest, ProgressWithoutADialogRunsTheJobAtOnce)
{
    int Runs = 0;
    EXPECT_TRUE(ShowProgress("header", [&] {
        ++Runs;
        // With no Set hook installed this value goes nowhere.
        SetProgress(0.5);
    }));
    EXPECT_EQ(Runs, 1);
    EXPECT_FALSE(IsProgressShowing());
    EXPECT_TRUE(ShowProgress("a raising job", [] { throw 1; })) << "the job's error is dropped";
}

TEST_F(DialogSeamTest, ProgressGoesThroughTheInstalledDialog)
{
    std::vector<double> Values;
    bool Showing = false;
    TProgressHooks Hooks;
    Hooks.Show = [&](const std::string& AHeader, TProgressRunCode ARunCode, TProgressCancel ACancel,
                     TProgressGetInfo AGetInfo) {
        // One dialog at a time: the nested call returns here, before the checks and without
        // running its job.
        if (Showing)
            return false;
        EXPECT_EQ(AHeader, "Saving");
        EXPECT_TRUE(ACancel);
        EXPECT_EQ(AGetInfo(), "info");
        Showing = true;
        ARunCode();
        Showing = false;
        return true;
    };
    Hooks.Set = [&](double AValue) { Values.push_back(AValue); };
    Hooks.IsShowing = [&] { return Showing; };
    SetProgressHooks(Hooks);
    // Starts true so that the false expected below can only come from the nested ShowProgress.
    bool NestedRan = true;
    const bool Ran = ShowProgress(
        "Saving",
        [&] {
            EXPECT_TRUE(IsProgressShowing());
            SetProgress(0.25);
            NestedRan = ShowProgress(
                "Saving", [] {}, [] {}, [] { return std::string("info"); });
        },
        [] {}, [] { return std::string("info"); });
    EXPECT_TRUE(Ran);
    EXPECT_FALSE(NestedRan) << "a nested job is reported as not run";
    EXPECT_EQ(Values, std::vector<double>{0.25});
    EXPECT_FALSE(IsProgressShowing());
}
