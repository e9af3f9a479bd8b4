/*
 * Drives real progress dialogs through ShowProgress and looks at them from inside the job, the one
 * place where the dialog is up and the test has control. Since ShowProgress returns only after the
 * dialog has closed and been destroyed, a job copies what it sees into locals, or checks it on the
 * spot. The dialog's timers and buttons respond only while messages are pumped, so jobs call
 * PumpFor to let ticks and clicks happen. Scripted answers take the place of the user where the
 * Cancel question is asked.
 */
#include "uProgress.h"

#include "UiTestSupport.h"
#include "e_uLanguage.h"
#include "uInterfaceFunc.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <limits>
#include <thread>

namespace {

class ProgressTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
    }
};

// What a job does between units of work: pumps messages, so that the dialog's timers and
// buttons work, for at least the given time or until the condition holds.
void PumpFor(int AMilliseconds, const std::function<bool()>& AUntil = nullptr)
{
    QElapsedTimer Timer;
    Timer.start();
    while (Timer.elapsed() < AMilliseconds) {
        // Tested before each pump, so a condition that already holds returns without pumping.
        // Running out of time is not reported; callers check the state afterwards.
        if (AUntil && AUntil())
            return;
        ProcessMessages(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

TEST_F(ProgressTest, BarAndHintFollowTheFractionWithinATick)
{
    struct TStep
    {
        double Value;
        int Bar;
        const char* Hint;
    };
    // The order matters: the ignored values follow 1.7 and so must leave the bar at 100, not at
    // its initial 0. The last step shows that the bar may also go back, with 0.005 * 100 = 0.5 cut
    // to 0.
    const TStep Steps[] = {
        {0.375, 37, "37%"},  {1.7, 100, "100%"},
        {0, 100, "100%"}, // ignored
        {-0.5, 100, "100%"}, {std::numeric_limits<double>::quiet_NaN(), 100, "100%"},
        {0.005, 0, "0%"},
    };
    // A failed ASSERT inside the job only leaves the lambda, and ShowProgress still returns true.
    // This flag shows that the job got to its end.
    bool Checked = false;
    const bool Ran = ShowProgress(nullptr, "Saving the analysis", [&] {
        TfProgress* Dialog = GetProgressDialog();
        ASSERT_NE(Dialog, nullptr);
        EXPECT_TRUE(IsProgressShowing());
        EXPECT_EQ(Dialog->lblHeader->text().toStdString(), "Saving the analysis");
        EXPECT_EQ(Dialog->btnCancel->text().toStdString(), Lang::e_Controls[1]);
        EXPECT_EQ(Dialog->pbMain->value(), 0);
        EXPECT_EQ(Dialog->pbMain->toolTip().toStdString(), "0%");
        for (const TStep& Step : Steps) {
            SCOPED_TRACE(Step.Value);
            SetProgress(Step.Value);
            // Longer than two 300 ms ticks, so a fraction set just after one tick is still picked
            // up in time.
            PumpFor(700, [&] { return Dialog->pbMain->value() == Step.Bar; });
            PumpFor(50);
            EXPECT_EQ(Dialog->pbMain->value(), Step.Bar);
            EXPECT_EQ(Dialog->pbMain->toolTip().toStdString(), Step.Hint);
        }
        Checked = true;
    });
    EXPECT_TRUE(Ran);
    EXPECT_TRUE(Checked);
    EXPECT_FALSE(IsProgressShowing());
    EXPECT_EQ(GetProgressDialog(), nullptr);
}

TEST_F(ProgressTest, AJobThatNeverPumpsShowsAFrozenBar)
{
    // Starts at a value the bar must not show, so a job that did not run fails the checks below.
    int FrozenValue = -1;
    int LaterValue = -1;
    ShowProgress(nullptr, "Counting", [&] {
        TfProgress* Dialog = GetProgressDialog();
        SetProgress(0.5);
        // Longer than one 300 ms tick, yet the tick cannot fire: the job holds the main thread and
        // pumps nothing. The bar moves to 50 only in the PumpFor that follows.
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
        FrozenValue = Dialog->pbMain->value();
        PumpFor(cUiPatience, [&] { return Dialog->pbMain->value() == 50; });
        LaterValue = Dialog->pbMain->value();
    });
    EXPECT_EQ(FrozenValue, 0);
    EXPECT_EQ(LaterValue, 50);
}

TEST_F(ProgressTest, CancelAsksFirstAndStopsOnlyOnOk)
{
    struct TCase
    {
        const char* Name;
        bool PressEscape;
        bool Answer;
    };
    const TCase Cases[] = {
        {"Cancel button, confirmed", false, true},
        {"Cancel button, not confirmed", false, false},
        {"Escape, confirmed", true, true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        int CancelCalls = 0;
        bool Continue = true;
        bool StillShownAfterCancel = false;
        TMessageAnswers Answers({Case.Answer});
        const bool Ran = ShowProgress(
            nullptr, "Recovering",
            [&] {
                TfProgress* Dialog = GetProgressDialog();
                // The click has to be queued because the job occupies the thread; it goes off
                // while PumpFor pumps. With Dialog as context the timer is dropped if the dialog
                // is destroyed first.
                QTimer::singleShot(50, Dialog, [&, Dialog] {
                    if (Case.PressEscape)
                        QTest::keyClick(Dialog, Qt::Key_Escape);
                    else
                        Dialog->btnCancel->click();
                });
                // A refusal leaves Continue true, so that case ends through the answer count
                // instead.
                PumpFor(cUiPatience, [&] { return !Continue || Answers.Answered() > 0; });
                // The dialog stays up until the job has returned.
                StillShownAfterCancel = Dialog->isVisible();
            },
            [&] {
                ++CancelCalls;
                Continue = false;
            });
        // True after a confirmed cancel as well: the result says that the job ran, not that it
        // finished its work.
        EXPECT_TRUE(Ran);
        // An ASSERT, because the next line reads the first text and needs one to be there.
        ASSERT_EQ(Answers.Answered(), 1u);
        EXPECT_EQ(Answers.Texts()[0], Lang::e_Message[4]);
        EXPECT_EQ(CancelCalls, Case.Answer ? 1 : 0);
        EXPECT_EQ(Continue, !Case.Answer) << "the job runs on when the user does not confirm";
        EXPECT_TRUE(StillShownAfterCancel);
        EXPECT_EQ(GetProgressDialog(), nullptr);
    }
}

TEST_F(ProgressTest, InformationLineShowsOnceItHasText)
{
    struct TCase
    {
        const char* Name;
        std::vector<std::string> Texts; // one per tick; none: no information callback
        std::vector<bool> Visible;      // after each tick
    };
    const TCase Cases[] = {
        {"no callback", {}, {false, false}},
        {"empty, then text, then empty again", {"", "12 files", ""}, {false, true, true}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Declared outside both lambdas because the job counts it up while the callback uses it to
        // choose the text for the current tick.
        size_t Tick = 0;
        size_t Asked = 0;
        std::vector<bool> Seen;
        TProgressGetInfo GetInfo;
        // With no texts the function stays empty, and the dialog then never starts its information
        // timer.
        if (!Case.Texts.empty())
            GetInfo = [&] {
                ++Asked;
                // Held to the last text, so a call with Tick past the end stays within the vector.
                return Case.Texts[std::min(Tick, Case.Texts.size() - 1)];
            };
        ShowProgress(
            nullptr, "Loading",
            [&] {
                TfProgress* Dialog = GetProgressDialog();
                for (Tick = 0; Tick < Case.Visible.size(); ++Tick) {
                    // One tick: the callback is asked once; without one, the tick's time passes.
                    if (GetInfo)
                        PumpFor(cUiPatience, [&] { return Asked > Tick; });
                    else
                        PumpFor(360);
                    // The slot that asked for the text has finished by the time the pump returns,
                    // so the label is already up to date. For "", "12 files", "" this records
                    // hidden, shown, shown.
                    Seen.push_back(!Dialog->lblInfo->isHidden());
                }
            },
            {}, GetInfo);
        EXPECT_EQ(Seen, Case.Visible);
    }
}

TEST_F(ProgressTest, OneDialogAtATimeAndJobsThatEndAtOnce)
{
    // Starts as true so that the false expected below can only come from the refused inner call.
    bool NestedRan = true;
    bool InnerJobRan = false;
    EXPECT_TRUE(ShowProgress(nullptr, "Outer", [&] {
        // Through the engine's seam, as a nested engine job would ask.
        NestedRan = ShowProgress("Inner", [&] { InnerJobRan = true; });
    }));
    EXPECT_FALSE(NestedRan);
    EXPECT_FALSE(InnerJobRan);
    // Throws an int, not a std::exception, so the dialog has to catch everything to pass.
    EXPECT_TRUE(ShowProgress(nullptr, "Raising", [] { throw 1; })) << "the job's error is dropped";
    EXPECT_EQ(GetProgressDialog(), nullptr);
    EXPECT_TRUE(ShowProgress(nullptr, "Empty", nullptr)) << "a dialog without a job closes at once";
    EXPECT_FALSE(IsProgressShowing());
}

TEST_F(ProgressTest, DialogIsCentredOnTheForm)
{
    struct TCase
    {
        QRect Form;
        QPoint Expected;
    };
    // The first case gives 100 + (1024 - 336) / 2 = 444 and 50 + (768 - 136) / 2 = 366. A form
    // smaller than the dialog gives negative offsets: (300 - 336) / 2 = -18.
    const TCase Cases[] = {
        {QRect(100, 50, 1024, 768), QPoint(444, 366)},
        {QRect(0, 0, 300, 100), QPoint(-18, -18)}, // halves toward zero
        {QRect(10, 10, 337, 137), QPoint(10, 10)}, // odd differences
    };
    for (const TCase& Case : Cases)
        EXPECT_EQ(ProgressDialogPosition(Case.Form, QSize(336, 136)), Case.Expected) << Case.Form.x();

    QMainWindow Form;
    Form.setGeometry(100, 50, 1024, 768);
    Form.show();
    QPoint Shown;
    QSize Size;
    ShowProgress(&Form, "Centred", [&] {
        // Read inside the job, as the dialog no longer exists when ShowProgress returns.
        Shown = GetProgressDialog()->pos();
        Size = GetProgressDialog()->size();
    });
    EXPECT_EQ(Size, QSize(336, 136));
    EXPECT_EQ(Shown, ProgressDialogPosition(Form.frameGeometry(), Size)) << "centred on the form's frame";
}

TEST_F(ProgressTest, LongHeaderIsCutWithItsWholeTextAsHint)
{
    // Far wider than the 292 pixels of the header line, so the text must be cut.
    const std::string Long(300, 'W');
    ShowProgress(nullptr, Long, [&] {
        QLabel* Header = GetProgressDialog()->lblHeader;
        EXPECT_TRUE(Header->text().endsWith(QChar(0x2026)));
        // The cut text, ellipsis included, has to fit the label, since the header does not wrap.
        EXPECT_LE(Header->fontMetrics().horizontalAdvance(Header->text()), Header->width());
        EXPECT_EQ(Header->toolTip().toStdString(), Long);
    });
}
