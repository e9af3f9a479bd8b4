// The progress page of the analysis wizards.
#include "uMasterProgress.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uImageSearch.h"
#include "uInterfaceFunc.h"
#include "uSystemIcons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// Shows a running analysis by separating the engine's reports from the drawing. PrepareInfo
// installs the two receivers, resets the display and starts the timers; a report then only stores
// FAnalysePosition and arms a one-shot timer, whose handler draws the bar. The time handler
// derives its estimate from the same stored position and FStartTime, while the counts are polled
// from the global lists. CloseInfo draws the final state and stops the timers, and the destructor
// takes the receivers out.
constexpr int cInfoInterval = 300;
constexpr int cProgressInterval = 500;
constexpr int cTimeInterval = 1000;
constexpr int cBarMaximum = 10000;
constexpr int cRowIconSize = 16;

// The receivers the page installs: they reach the page only while it exists, and the page knows
// them again when it goes.
struct TProgressReceiver
{
    // Used only as an identity, compared by address in the page's destructor; calls go through
    // Guard, which becomes null when the page is destroyed.
    TfrmMasterProgress* Page;
    QPointer<TfrmMasterProgress> Guard;
    void operator()(double APosition) const
    {
        if (Guard)
            Guard->SetAnalysePosition(APosition);
    }
};

struct TBuildingReceiver
{
    TfrmMasterProgress* Page;
    QPointer<TfrmMasterProgress> Guard;
    void operator()() const
    {
        if (Guard)
            Guard->ShowBuildingFileList();
    }
};

QLabel* NewPlainLabel(QWidget* AParent)
{
    auto* Label = new QLabel(AParent);
    Label->setTextFormat(Qt::PlainText);
    return Label;
}

} // namespace

// A list that does not exist counts as 0. The file list's count includes folders, so they are
// subtracted: 120 found entries with 20 folders give 100 files.
TFoundCounts GetFoundCounts(int32_t ADriveNumber)
{
    TFoundCounts Result;
    Guarded([&] {
        Result.Folders = ::Folders != nullptr ? ::Folders->FoundCount : 0;
        Result.Files = (::Files != nullptr ? ::Files->FoundCount : 0) - Result.Folders;
        // In a full analysis the drive count stays 0 until the first file or folder has been
        // found.
        if (PartRecAnalyseInfo.FullAnalyse && Result.Folders == 0 && Result.Files == 0)
            Result.Drives = 0;
        else
            Result.Drives = ::Drives != nullptr ? ::Drives->GetFoundSubDrivesCount(ADriveNumber) : 0;
    })();
    return Result;
}

// Returns a row owned by AParent, which the caller still has to put into a layout, and hands back
// its text label through ALabel. Without SystemIcons the picture stays blank but keeps its fixed
// size, so the texts still line up.
QWidget* NewCountRow(QWidget* AParent, int32_t AIconType, QLabel*& ALabel)
{
    auto* Row = new QWidget(AParent);
    auto* Layout = new QHBoxLayout(Row);
    Layout->setContentsMargins(0, 2, 0, 2);
    auto* Image = new QLabel(Row);
    Image->setFixedSize(cRowIconSize, cRowIconSize);
    if (SystemIcons != nullptr) {
        const int32_t Index = SystemIcons->GetStandardIcon(static_cast<TIconType>(AIconType), false);
        Image->setPixmap(SystemIcons->GetBitmap(Index, cRowIconSize));
    }
    ALabel = NewPlainLabel(Row);
    Layout->addWidget(Image);
    Layout->addWidget(ALabel, 1);
    return Row;
}

TfrmMasterProgress::TfrmMasterProgress(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("frmMasterProgress");
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(24, 16, 24, 16);
    lblDrive = NewPlainLabel(this);
    lblDrive->setObjectName("lblDrive");
    lblSize = NewPlainLabel(this);
    lblSize->setObjectName("lblSize");
    Layout->addWidget(lblDrive);
    Layout->addWidget(lblSize);

    auto* Bar = new QHBoxLayout();
    pbMain = new QProgressBar(this);
    pbMain->setObjectName("pbMain");
    pbMain->setRange(0, cBarMaximum);
    pbMain->setTextVisible(false);
    lblProgress = NewPlainLabel(this);
    lblProgress->setObjectName("lblProgress");
    lblProgress->setMinimumWidth(48);
    lblProgress->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Bar->addWidget(pbMain, 1, Qt::AlignVCenter);
    Bar->addWidget(lblProgress);
    Layout->addLayout(Bar);

    auto* Middle = new QHBoxLayout();
    auto* Info = new QVBoxLayout();
    laDrives = NewCountRow(this, itDrive, lblDrivesFound);
    Info->addWidget(laDrives);
    Info->addWidget(NewCountRow(this, itFolder, lblFoldersFound));
    Info->addWidget(NewCountRow(this, itFile, lblFilesFound));
    Info->addStretch(1);
    Middle->addLayout(Info, 1);
    frmImageSearch = new TfrmImageSearch(this);
    Middle->addWidget(frmImageSearch, 0, Qt::AlignTop);
    Layout->addLayout(Middle);

    laTime = new QWidget(this);
    auto* Time = new QVBoxLayout(laTime);
    Time->setContentsMargins(0, 0, 0, 0);
    lblTimeElapsed = NewPlainLabel(laTime);
    lblTimeRemaining = NewPlainLabel(laTime);
    Time->addWidget(lblTimeElapsed);
    Time->addWidget(lblTimeRemaining);
    Layout->addWidget(laTime);
    lblAfterAnalyse = NewPlainLabel(this);
    lblAfterAnalyse->setObjectName("lblAfterAnalyse");
    Layout->addWidget(lblAfterAnalyse);
    Layout->addStretch(1);

    auto MakeTimer = [this](int AInterval, bool ASingleShot, void (TfrmMasterProgress::*AHandler)()) {
        auto* Timer = new QTimer(this);
        Timer->setInterval(AInterval);
        Timer->setSingleShot(ASingleShot);
        connect(Timer, &QTimer::timeout, this, AHandler);
        return Timer;
    };
    // Only the counter timer repeats. The other two are single-shot: the bar timer is armed by a
    // report, and the time timer re-arms itself because its interval changes with the estimate.
    // None runs before PrepareInfo.
    tmrInfo = MakeTimer(cInfoInterval, false, &TfrmMasterProgress::tmrInfoTimer);
    tmrProgress = MakeTimer(cProgressInterval, true, &TfrmMasterProgress::tmrProgressTimer);
    tmrTime = MakeTimer(cTimeInterval, true, &TfrmMasterProgress::tmrTimeTimer);
    ChangeLanguage();
}

TfrmMasterProgress::~TfrmMasterProgress()
{
    // The engine's events must never point at a freed page: the receivers check the page through
    // a guarded pointer, and the ones still installed go with it.
    if (const auto* Receiver = OnAnalyseProgressChanged.target<TProgressReceiver>(); Receiver && Receiver->Page == this)
        OnAnalyseProgressChanged = nullptr;
    // target returns null unless the stored callable has exactly this type, and the Page
    // comparison spares a receiver that belongs to another page. A newer receiver therefore
    // survives the destruction of an older page.
    if (const auto* Receiver = OnFileListBuilding.target<TBuildingReceiver>(); Receiver && Receiver->Page == this)
        OnFileListBuilding = nullptr;
}

// Set the clock before PrepareInfo, since FStartTime is read from it and times from two clocks
// cannot be subtracted. An empty function selects the steady clock.
void TfrmMasterProgress::SetClock(std::function<int64_t()> AClock)
{
    FClock = std::move(AClock);
}

int64_t TfrmMasterProgress::Now() const
{
    if (FClock)
        return FClock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Also serves as the reset between runs: it puts the counts and the elapsed time back to zero and
// replaces an old estimate with the initial text.
void TfrmMasterProgress::ChangeLanguage()
{
    Guarded([&] {
        lblAfterAnalyse->setText(QString::fromStdString(Lang::e_General[20]));
        lblDrivesFound->setText(QString::fromStdString(FormatText(Lang::MasterProgress[3], {"0"})));
        lblFoldersFound->setText(QString::fromStdString(FormatText(Lang::MasterProgress[4], {"0"})));
        lblFilesFound->setText(QString::fromStdString(FormatText(Lang::MasterProgress[5], {"0"})));
        lblTimeElapsed->setText(QString::fromStdString(FormatText(Lang::MasterProgress[6], {SecondsToCaption(0)})));
        lblTimeRemaining->setText(QString::fromStdString(Lang::MasterProgress[8]));
    })();
}

void TfrmMasterProgress::PrepareInfo(int32_t ADriveNumber, bool AShowDrives, bool AShowTime)
{
    Guarded([&] {
        FDriveNumber = ADriveNumber;
        // Assignment replaces whatever receiver was installed, so the page prepared last gets the
        // reports.
        OnAnalyseProgressChanged = TProgressReceiver{this, this};
        OnFileListBuilding = TBuildingReceiver{this, this};
        laDrives->setVisible(AShowDrives);
        ChangeLanguage();
        // The number is checked before it indexes the list. Without a valid drive the caption is
        // empty and the animation keeps its previous icon.
        const TDriveInfo* Info = ::Drives != nullptr && !::Drives->IsWrongNumber(ADriveNumber)
                                     ? &::Drives->List[static_cast<size_t>(ADriveNumber)]
                                     : nullptr;
        if (Info != nullptr)
            frmImageSearch->SetIconIndex(Info->DriveIcon);
        frmImageSearch->SetMoving(true);
        lblDrive->setText(Info != nullptr ? QString::fromStdString(Info->Caption) : QString());
        const int64_t Size = ::Drives != nullptr ? ::Drives->GetSize(ADriveNumber) : 0;
        lblSize->setText(QString::fromStdString(FormatText(Lang::MasterProgress[2], {GetSizeCaption(Size)})));
        TaskbarProgressStart();
        SetAnalysePosition(0);
        FStartTime = Now();
        lblAfterAnalyse->hide();
        laTime->setVisible(AShowTime);
        tmrInfo->start();
        // An earlier run may have stretched the interval to as much as 5 seconds.
        tmrTime->setInterval(cTimeInterval);
        if (AShowTime)
            tmrTime->start();
        else
            tmrTime->stop();
    })();
}

void TfrmMasterProgress::SetAnalysePosition(double APosition)
{
    Guarded([&] {
        double P = ProgressBase + APosition * ProgressShare;
        // The negated comparison matters: NaN compares false with everything, so it becomes 1
        // here. Written as P >= 1, the test would miss it and the next one would turn it into 0.
        if (!(P < 1))
            P = 1;
        if (!(P > 0))
            P = 0;
        FAnalysePosition = P;
        // Zero is drawn at once, so a new run does not keep showing the old percentage. For other
        // values a running timer is left alone; restarting it on each report would let frequent
        // reports postpone the drawing indefinitely.
        if (P == 0)
            tmrProgressTimer();
        else if (!tmrProgress->isActive())
            tmrProgress->start();
    })();
}

void TfrmMasterProgress::tmrProgressTimer()
{
    Guarded([&] {
        // SetAnalysePosition and CloseInfo also call this handler directly, so a shot may still be
        // pending; it would only repeat this drawing.
        tmrProgress->stop();
        const int Target = static_cast<int>(FAnalysePosition * pbMain->maximum());
        // The empty-label test gets the first text written even if the bar already stands at the
        // target.
        if (pbMain->value() != Target || lblProgress->text().isEmpty()) {
            pbMain->setValue(Target);
            // Truncated, not rounded: 0.999 shows 99%, and 100% appears only when the position
            // reaches 1.
            lblProgress->setText(
                QString::fromStdString(FormatText("%d%%", {static_cast<int64_t>(std::trunc(FAnalysePosition * 100))})));
            TaskbarProgressSet(static_cast<float>(FAnalysePosition));
        }
    })();
}

void TfrmMasterProgress::tmrInfoTimer()
{
    Guarded([&] {
        const TFoundCounts Counts = GetFoundCounts(FDriveNumber);
        lblDrivesFound->setText(
            QString::fromStdString(FormatText(Lang::MasterProgress[3], {FormatNumber(Counts.Drives)})));
        lblFoldersFound->setText(
            QString::fromStdString(FormatText(Lang::MasterProgress[4], {FormatNumber(Counts.Folders)})));
        lblFilesFound->setText(
            QString::fromStdString(FormatText(Lang::MasterProgress[5], {FormatNumber(Counts.Files)})));
    })();
}

void TfrmMasterProgress::tmrTimeTimer()
{
    Guarded([&] {
        // Keeps the elapsed time at zero or above should an injected clock step back.
        const int64_t Span = std::max<int64_t>(0, Now() - FStartTime);
        lblTimeElapsed->setText(
            QString::fromStdString(FormatText(Lang::MasterProgress[6], {SecondsToCaption(Span / 1000)})));
        // Below 0.1 % the remaining-time text is left as it is; the limit also keeps a zero
        // position out of the division.
        if (FAnalysePosition >= 0.001) {
            const double Ms = static_cast<double>(Span);
            // Elapsed time divided by the position gives the estimated total, from which the
            // elapsed part is taken. For 60000 ms at 0.25 that is 240000 - 60000 = 180000 ms, or
            // 180 seconds.
            const int64_t Remaining = static_cast<int64_t>(std::trunc((Ms / FAnalysePosition - Ms) / 1000));
            lblTimeRemaining->setText(
                QString::fromStdString(FormatText(Lang::MasterProgress[7], {SecondsToCaption(Remaining)})));
            // The further off the end, the rarer the update: 300 seconds left give 3 seconds,
            // under 200 give 1, and 500 or more give 5.
            tmrTime->setInterval(static_cast<int>(std::clamp<int64_t>(Remaining / 100, 1, 5) * 1000));
        }
        // Visibility is asked relative to the page, so the clock keeps running while the page
        // itself is hidden, but not when the time rows are switched off.
        if (laTime->isVisibleTo(this))
            tmrTime->start();
    })();
}

void TfrmMasterProgress::ShowBuildingFileList()
{
    lblAfterAnalyse->show();
}

// Only the clock and the animation stop; the counters are still polled and progress reports still
// drawn.
void TfrmMasterProgress::TimePause()
{
    Guarded([&] {
        FPausedTime = Now();
        tmrTime->stop();
        frmImageSearch->SetMoving(false);
    })();
}

void TfrmMasterProgress::TimeContinue()
{
    Guarded([&] {
        frmImageSearch->SetMoving(true);
        // Moves the start forward by the paused span, so it needs a matching TimePause before it.
        // Started at 5000, paused at 15000 and resumed at 45000, the start becomes 35000, and 10
        // seconds still count as elapsed.
        FStartTime += Now() - FPausedTime;
        if (laTime->isVisibleTo(this))
            tmrTime->start();
    })();
}

void TfrmMasterProgress::CloseInfo()
{
    Guarded([&] {
        // Far above 1 on purpose: even when ProgressShare is a small fraction, the sum is cut to 1
        // and the bar ends full.
        SetAnalysePosition(100);
        // The report above only arms the one-shot, so the final state is drawn directly. This
        // comes before TaskbarProgressStop because drawing can set the taskbar progress again.
        tmrProgressTimer();
        TaskbarProgressStop();
        frmImageSearch->SetMoving(false);
        tmrInfo->stop();
        tmrTime->stop();
        // A last poll picks up what was found since the previous tick.
        tmrInfoTimer();
    })();
}
