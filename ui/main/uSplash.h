// The splash window: shown while the program starts, and handed over to the main window no
// earlier than a second after it appeared, without holding up the message loop meanwhile.
#pragma once

#include <QSplashScreen>

#include <cstdint>
#include <functional>

class QTimer;

// At least this long the splash window is shown.
constexpr int32_t cSplashMinimumTime = 1000;

class TfSplash : public QSplashScreen
{
    Q_OBJECT

public:
    // The default client size; the picture's own size replaces it.
    static constexpr int32_t cClientWidth = 604;
    static constexpr int32_t cClientHeight = 324;

    TfSplash();
    ~TfSplash() override;

    // Hands the main-form role over once the minimum time has passed.
    QTimer* tmrHide;
};

// Creates the splash window when there is none, makes it the main form, shows it and notes the
// time.
void ShowSplash();
// Nothing without a splash window. Otherwise, once the minimum time has passed since ShowSplash
// (at once when it has), makes AForm the main form, closes the splash window, shows AForm and
// pumps messages once. Returns at once: the rest runs from a timer.
void HideSplash(QWidget* AForm);
// The splash window while it exists.
TfSplash* GetSplash();
// The minimum time (the program's tests shorten it; 0 turns it off).
void SetSplashMinimumTime(int32_t AMilliseconds);
int32_t GetSplashMinimumTime();
// Milliseconds since ShowSplash, -1 without a splash window.
int64_t SplashElapsed();
// Frees a splash window that was never handed over (end of the program, and between tests),
// and restores the minimum time and the clock.
void FreeSplash();
// The clock the minimum time is measured with, in milliseconds (tests give their own; empty: the
// steady clock).
void SetSplashClock(std::function<int64_t()> AClock);
