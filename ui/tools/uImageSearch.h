// The animated magnifier of a running search: the icon of the searched drive or file with a
// magnifying glass circling over it, one painted widget stepped by a timer. Progress windows
// embed it and switch the motion on while they work.
#pragma once

#include <QPixmap>
#include <QWidget>

#include <cstdint>
#include <functional>

class QTimer;

class TfrmImageSearch : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmImageSearch(QWidget* AOwner = nullptr);

    void SetIconIndex(int32_t AValue);
    void SetMoving(bool AValue);
    bool Moving() const;
    // Steps per 100 ms; 0 or less stands for 1.
    void SetSpeed(double AValue) { FSpeed = AValue > 0 ? AValue : 1; }
    double Speed() const { return FSpeed; }
    // Where the glass stands inside the frame (its top left corner).
    QPoint SearchPosition() const { return FSearchPos; }
    // The milliseconds clock the steps are timed by (monotonic); tests set their own.
    void SetClock(std::function<int64_t()> AClock);
    // One tick of the timer.
    void tmrMoveTimer();

    static constexpr int cWidth = 60;
    static constexpr int cHeight = 48;

protected:
    void paintEvent(QPaintEvent* AEvent) override;

private:
    QTimer* tmrMove;
    QPixmap FMain;
    QPixmap FSearch;
    QPoint FSearchPos{8, 8};
    double FSpeed = 1;
    int64_t FLastMoveTime = 0;
    std::function<int64_t()> FClock;
};

// The angle all magnifiers share (radians); tests put it back.
double ImageSearchAngle();
void SetImageSearchAngle(double AValue);
