// The saving animation of the progress pages that write data: the target's icon with a "save"
// badge over its lower right part that now and then turns around like a flipped coin (narrowing to
// nothing, mirrored, widening back), twice in a row, then rests for the designed delay.
#pragma once

#include <QPixmap>
#include <QRectF>
#include <QWidget>

#include <cstdint>
#include <functional>

class QTimer;

class TfrmImageSave : public QWidget
{
    Q_OBJECT

public:
    static constexpr int cSize = 64;
    static constexpr int cMainSize = 48;
    // One run of the badge's width animation, and the rest between two pairs of turns.
    static constexpr int64_t cRunMs = 500;
    static constexpr int64_t cSaveDelayMs = 5000;
    static constexpr int64_t cStopDelayMs = 100;

    explicit TfrmImageSave(QWidget* AOwner = nullptr);

    // The target's icon: an image of the icon cache (none for an index outside it).
    void SetIconIndex(int32_t AValue);
    void SetMoving(bool AValue);

    bool Moving() const { return FMoving; }
    // Whether a run of the animation is under way (waiting for its delay or moving).
    bool Running() const { return FRunning; }
    // The badge's bounds as drawn now, whether its picture is mirrored, and the turns made since
    // the last rest.
    QRectF SaveRect() const;
    bool Mirrored() const { return FMirrored; }
    int32_t FlipCount() const { return FFlipCount; }
    bool HasMainImage() const { return !FMain.isNull(); }
    // The delay the next run starts with, and the width the running one moves to.
    int64_t Delay() const { return FDelay; }
    double StopValue() const { return FStopValue; }

    // The milliseconds clock the animation is timed by (monotonic); tests set their own and call
    // the tick themselves.
    void SetClock(std::function<int64_t()> AClock);
    void tmrAnimationTimer();

protected:
    void paintEvent(QPaintEvent* AEvent) override;

private:
    void Start();
    void faSaveProcess();
    void faSaveFinish();
    int64_t Now() const;

    QTimer* tmrAnimation;
    QPixmap FMain;
    QPixmap FSave;
    bool FMoving = false;
    const QRectF FSaveRect{24, 16, 40, 40};
    double FWidth = 40;
    bool FMirrored = false;
    int32_t FFlipCount = 0;
    bool FRunning = false;
    int64_t FDelay = cSaveDelayMs;
    int64_t FRunStart = 0;
    int64_t FRunDelay = 0;
    double FStartValue = 40;
    double FStopValue = 0;
    std::function<int64_t()> FClock;
};
