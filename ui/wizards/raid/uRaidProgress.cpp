/*
 * Shows a running RAID search and keeps its clock. PrepareInfo resets the list, bar and time for a
 * run, RaidFound and ProgressChanged then feed the page, and CloseInfo ends the run. One timer
 * redraws the elapsed time each second; two others delay the first showing of the list and the
 * comment sent through OnSetComments. Guarded returns a callable, so a body with a trailing ()
 * runs at once, while one given to connect waits for its signal.
 */
#include "uRaidProgress.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "e_uRaid.h"
#include "uFunctions.h"
#include "uImageSearch.h"
#include "uInterfaceFunc.h"
#include "uRaidConfig.h"
#include "uRaidPageTools.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

constexpr int cTimerMs = 1000;

int64_t SteadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

TfrmRaidProgress::TfrmRaidProgress(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName(QStringLiteral("frmRaidProgress"));
    resize(876, 540);
    auto* Root = new QVBoxLayout(this);
    Root->setContentsMargins(0, 0, 0, 0);
    auto* Main = new QWidget(this);
    Main->setObjectName(QStringLiteral("laMain"));
    auto* MainLayout = new QVBoxLayout(Main);
    MainLayout->setContentsMargins(16, 16, 16, 0);
    auto* Top = new QHBoxLayout();
    frmImageSearch = new TfrmImageSearch(Main);
    frmImageSearch->setFixedSize(TfrmImageSearch::cWidth, TfrmImageSearch::cHeight);
    auto* Texts = new QVBoxLayout();
    lblFound = new QLabel(QStringLiteral("Found RAID configurations: 0"), Main);
    lblTimeElapsed = new QLabel(QStringLiteral("Time elapsed:"), Main);
    lblIncomplete = new QLabel(Main);
    lblIncomplete->setWordWrap(true);
    lblIncomplete->hide();
    Texts->addWidget(lblFound);
    Texts->addWidget(lblTimeElapsed);
    Texts->addWidget(lblIncomplete);
    Top->addWidget(frmImageSearch, 0, Qt::AlignTop);
    Top->addSpacing(12);
    Top->addLayout(Texts, 1);
    MainLayout->addLayout(Top);
    auto* Bar = new QHBoxLayout();
    pbMain = new QProgressBar(Main);
    pbMain->setRange(0, 100);
    pbMain->setTextVisible(false);
    lblProgress = new QLabel(QStringLiteral("0%"), Main);
    lblProgress->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lblProgress->setMinimumWidth(40);
    Bar->addWidget(pbMain, 1);
    Bar->addWidget(lblProgress);
    MainLayout->addLayout(Bar);
    Main->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    Root->addWidget(Main);
    frmRaidConfig = new TfrmRaidConfig(this);
    frmRaidConfig->SetCheckBoxMode(false);
    Root->addWidget(frmRaidConfig, 1);
    // While the list is hidden the space below the bar stays empty.
    Root->addStretch(0);

    tmrTime = new QTimer(this);
    tmrShowResult = new QTimer(this);
    tmrSetComments = new QTimer(this);
    // tmrShowResult and tmrSetComments stop themselves in their handlers, so each start gives a
    // single shot one second later.
    for (QTimer* Timer : {tmrTime, tmrShowResult, tmrSetComments})
        Timer->setInterval(cTimerMs);
    connect(tmrTime, &QTimer::timeout, this, Guarded([this] { ShowTime(); }));
    connect(tmrShowResult, &QTimer::timeout, this, Guarded([this] {
                tmrShowResult->stop();
                frmRaidConfig->show();
                UpdateFoundCount();
            }));
    connect(tmrSetComments, &QTimer::timeout, this, Guarded([this] {
                tmrSetComments->stop();
                SetFoundComments();
            }));
}

TfrmRaidProgress::~TfrmRaidProgress()
{
    for (QTimer* Timer : {tmrTime, tmrShowResult, tmrSetComments})
        Timer->stop();
}

void TfrmRaidProgress::SetClock(std::function<int64_t()> AClock)
{
    FClock = std::move(AClock);
}

int64_t TfrmRaidProgress::Now() const
{
    return FClock ? FClock() : SteadyMilliseconds();
}

int64_t TfrmRaidProgress::ElapsedSeconds() const
{
    // While paused, the end point is frozen at FPausedTime. The division drops the fraction, so
    // 1999 ms reads as 1 second, and a clock behind FStartTime gives 0, not a negative time.
    const int64_t End = FPaused ? FPausedTime : Now();
    return std::max<int64_t>(0, (End - FStartTime) / 1000);
}

void TfrmRaidProgress::PrepareInfo()
{
    Guarded([&] {
        frmRaidConfig->PrepareInfo();
        frmRaidConfig->hide();
        SetIncomplete(false);
        UpdateFoundCount();
        TaskbarProgressStart();
        // -1 lies below any clamped position, so the next call with 0 passes the test in
        // ProgressChanged. Without it a second run would keep the last run's percentage.
        FLastProgress = -1;
        ProgressChanged(0);
        // The start time and the pause flag must be set before ShowTime, which reads both through
        // ElapsedSeconds.
        FStartTime = Now();
        FPaused = false;
        ShowTime();
        tmrTime->start();
        frmImageSearch->SetIconIndex(StandardIcons.DiskNormal);
        frmImageSearch->SetMoving(true);
    })();
}

void TfrmRaidProgress::RaidFound(const TRaidsFound& ARaidsFound)
{
    Guarded([&] {
        if (!frmRaidConfig->AddRaid(ARaidsFound, {}, true))
            return;
        const bool Shown = !ARaidsFound.empty() && ARaidsFound.front().CanShow;
        // With the list already open, or a find that is not to be shown, the count is refreshed at
        // once. Otherwise the delay starts, and later finds do not restart it: finds at 0, 300 and
        // 900 ms appear together at about 1000 ms.
        if (!frmRaidConfig->isHidden() || !Shown || ARaidsFound.empty())
            UpdateFoundCount();
        else if (!tmrShowResult->isActive())
            tmrShowResult->start();
        const bool Broken = !ARaidsFound.empty() && Raid != nullptr && Raid->IsRaidBroken(ARaidsFound.front().Info);
        // The first find that is not broken sends the comment, and clearing the flag keeps later
        // finds from repeating it.
        if (blnCanSetComments && !Broken) {
            blnCanSetComments = false;
            if (!frmRaidConfig->isHidden())
                SetFoundComments();
            else
                tmrSetComments->start();
        }
    })();
}

void TfrmRaidProgress::ProgressChanged(double ANewPosition)
{
    Guarded([&] {
        // NaN and the infinities count as 0. CloseInfo relies on the clamp: its 100 becomes 1.0, a
        // full bar.
        const double Position = std::isfinite(ANewPosition) ? std::clamp(ANewPosition, 0.0, 1.0) : 0.0;
        // Progress only moves forward within a run: after 0.50, a report of 0.40 or a second 0.50
        // is dropped. Bar and label both cut the fraction, so 0.507 shows as 50.
        if (Position <= FLastProgress)
            return;
        FLastProgress = Position;
        pbMain->setValue(static_cast<int>(std::trunc(Position * pbMain->maximum())));
        lblProgress->setText(QString::fromStdString(FormatText("%d%%", {static_cast<int64_t>(Position * 100)})));
        TaskbarProgressSet(static_cast<float>(Position));
    })();
}

void TfrmRaidProgress::CloseInfo()
{
    Guarded([&] {
        ProgressChanged(100);
        TaskbarProgressStop();
        frmImageSearch->SetMoving(false);
        tmrTime->stop();
        tmrShowResult->stop();
    })();
}

void TfrmRaidProgress::TimePause()
{
    // A second pause must not move FPausedTime, or part of the waiting time would count as running
    // time.
    if (FPaused)
        return;
    FPausedTime = Now();
    FPaused = true;
    tmrTime->stop();
    frmImageSearch->SetMoving(false);
}

void TfrmRaidProgress::TimeContinue()
{
    frmImageSearch->SetMoving(true);
    // The start moves forward by the length of the pause. Started at 1000 ms, paused at 5000 and
    // continued at 8000, FStartTime becomes 4000, so at 9000 the page shows 5 seconds.
    if (FPaused)
        FStartTime += Now() - FPausedTime;
    FPaused = false;
    tmrTime->start();
}

TRaidConfigs TfrmRaidProgress::GetAllConfigs() const
{
    return frmRaidConfig->GetAllConfigs();
}

TRaidsFound TfrmRaidProgress::GetFoundRaids() const
{
    return frmRaidConfig->GetCheckedRaids();
}

void TfrmRaidProgress::SetIncomplete(bool AValue)
{
    lblIncomplete->setText(IncompleteSearchText());
    lblIncomplete->setVisible(AValue);
}

void TfrmRaidProgress::UpdateFoundCount()
{
    lblFound->setText(
        QString::fromStdString(FormatText(LangPattern(Lang::RaidProgress, 3, "Found RAID configurations: %s"),
                                          {FormatNumber(frmRaidConfig->CountShownConfigs())})));
}

void TfrmRaidProgress::ShowTime()
{
    lblTimeElapsed->setText(QString::fromStdString(
        FormatText(LangPattern(Lang::MasterProgress, 6, "Time elapsed: %s"), {SecondsToCaption(ElapsedSeconds())})));
}

void TfrmRaidProgress::SetFoundComments()
{
    if (OnSetComments)
        OnSetComments(this, LangPattern(Lang::RaidProgress, 2, "Possible configurations were found."));
}
