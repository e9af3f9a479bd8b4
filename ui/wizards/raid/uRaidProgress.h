// Page 5 of the RAID constructor wizard, shown while a layout search runs: the progress as a bar, a
// percentage and the taskbar indicator, the elapsed time (paused while the wizard asks a question),
// the animated search icon, and the configurations found so far in a read-only list.
#pragma once

#include "uRaidConfigs.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

class QLabel;
class QProgressBar;
class QTimer;
class TfrmImageSearch;
class TfrmRaidConfig;

class TfrmRaidProgress : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmRaidProgress(QWidget* AOwner = nullptr);
    ~TfrmRaidProgress() override;

    // Resets the page for a new run.
    void PrepareInfo();
    // The search's two callbacks: one configuration found, and the fraction done.
    void RaidFound(const TRaidsFound& ARaidsFound);
    void ProgressChanged(double ANewPosition);
    // The run is over: 100 %, indicator hidden, icon and clock stopped.
    void CloseInfo();
    // A question is open: the clock and the icon stop, and go on from where they stopped.
    void TimePause();
    void TimeContinue();
    // Every configuration stored, hidden variants included; the RAIDs of the listed ones.
    TRaidConfigs GetAllConfigs() const;
    TRaidsFound GetFoundRaids() const;
    // The search could not try every member order (the list of orders was cut at its cap).
    void SetIncomplete(bool AValue);

    // The milliseconds clock of the elapsed time (monotonic); tests set their own.
    void SetClock(std::function<int64_t()> AClock);
    int64_t ElapsedSeconds() const;

    std::function<void(QObject* Sender, const std::string& AText)> OnSetComments;

    TfrmImageSearch* frmImageSearch = nullptr;
    TfrmRaidConfig* frmRaidConfig = nullptr;
    QLabel* lblFound = nullptr;
    QLabel* lblTimeElapsed = nullptr;
    QLabel* lblIncomplete = nullptr;
    QProgressBar* pbMain = nullptr;
    QLabel* lblProgress = nullptr;
    QTimer* tmrTime = nullptr;
    QTimer* tmrShowResult = nullptr;
    QTimer* tmrSetComments = nullptr;

private:
    void UpdateFoundCount();
    void ShowTime();
    void SetFoundComments();
    int64_t Now() const;

    double FLastProgress = -1;
    int64_t FStartTime = 0;
    int64_t FPausedTime = 0;
    bool FPaused = false;
    bool blnCanSetComments = true;
    std::function<int64_t()> FClock;
};
