// The progress page of the analysis wizards: the drive, a percentage bar, the drives, folders and
// files found so far, the elapsed and the estimated remaining time, and the searching animation.
// It receives the engine's two analysis events while it is prepared; the bar is redrawn at most
// twice a second however often the engine reports, and the counters are polled.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>

class QLabel;
class QProgressBar;
class QTimer;
class TfrmImageSearch;

class TfrmMasterProgress : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmMasterProgress(QWidget* AOwner = nullptr);
    // Takes its receivers out of the engine's events when they still point here.
    ~TfrmMasterProgress() override;

    // Installs the receivers and starts the display for the drive.
    void PrepareInfo(int32_t ADriveNumber, bool AShowDrives, bool AShowTime);
    // Ends the display after the job: the bar at 100 %, the timers and the animation stopped.
    void CloseInfo();
    // Stop and resume the clock while a question is open; the paused span is not counted.
    void TimePause();
    void TimeContinue();

    void tmrInfoTimer();
    void tmrProgressTimer();
    void tmrTimeTimer();

    // The receiver of the progress event: base + x times share, limited to 0..1, NaN as 1.
    void SetAnalysePosition(double APosition);
    // The receiver of the file-list event.
    void ShowBuildingFileList();

    double AnalysePosition() const { return FAnalysePosition; }
    // The milliseconds clock of the elapsed and remaining times (monotonic); tests set their own.
    void SetClock(std::function<int64_t()> AClock);

    QLabel* lblDrive;
    QLabel* lblSize;
    QProgressBar* pbMain;
    QLabel* lblProgress;
    QWidget* laDrives;
    QLabel* lblDrivesFound;
    QLabel* lblFoldersFound;
    QLabel* lblFilesFound;
    QWidget* laTime;
    QLabel* lblTimeElapsed;
    QLabel* lblTimeRemaining;
    QLabel* lblAfterAnalyse;
    QTimer* tmrInfo;
    QTimer* tmrProgress;
    QTimer* tmrTime;
    TfrmImageSearch* frmImageSearch;

private:
    void ChangeLanguage();
    int64_t Now() const;

    int32_t FDriveNumber = -1;
    int64_t FStartTime = 0;
    int64_t FPausedTime = 0;
    double FAnalysePosition = 0;
    std::function<int64_t()> FClock;
};

// The counts the progress and finish pages show for a drive: found sub-drives, folders, files.
struct TFoundCounts
{
    int64_t Drives = 0;
    int64_t Folders = 0;
    int64_t Files = 0;
};
TFoundCounts GetFoundCounts(int32_t ADriveNumber);

// The icons of the rows of found drives, folders and files.
QWidget* NewCountRow(QWidget* AParent, int32_t AIconType, QLabel*& ALabel);
