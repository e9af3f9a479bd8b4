// The splash window.
#include "uSplash.h"

#include "e_uGlobals.h"
#include "uInterfaceFunc.h"
#include "uResources.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <cmath>
#include <utility>

namespace {

// Null whenever no splash window is up, which the public functions test before using it.
// ShowSplash fills it, HideSplash only arms the window's timer, and HandOver, run by that timer,
// clears it again.
TfSplash* Splash = nullptr;
std::function<int64_t()> SplashClock;
int64_t ShownAt = 0;
int32_t MinimumTime = cSplashMinimumTime;

int64_t SplashNow()
{
    if (SplashClock)
        return SplashClock();
    static QElapsedTimer Steady;
    if (!Steady.isValid())
        Steady.start();
    return Steady.elapsed();
}

void HandOver(QPointer<QWidget> AForm)
{
    // The global is cleared first, so GetSplash already answers null during the close and the
    // message pumping below.
    TfSplash* Closing = Splash;
    Splash = nullptr;
    if (AForm) {
        SetMainForm(AForm);
        if (Closing)
            Closing->close();
        AForm->show();
    } else if (Closing) {
        Closing->close();
    }
    // HandOver runs inside a signal of tmrHide, a child of this window; deleting at once would
    // destroy the timer while it is still emitting.
    if (Closing)
        Closing->deleteLater();
    ProcessMessages(false);
}

} // namespace

TfSplash::TfSplash() : QSplashScreen(dmResources.GetBitmap(TdmResources::bnSplash))
{
    setObjectName("fSplash");
    setWindowFlag(Qt::FramelessWindowHint, true);
    setAttribute(Qt::WA_TranslucentBackground, true);
    tmrHide = new QTimer(this);
    tmrHide->setSingleShot(true);
    QSize Size = pixmap().deviceIndependentSize().toSize();
    if (Size.isEmpty())
        Size = QSize(cClientWidth, cClientHeight);
    resize(Size);
    if (const QScreen* Screen = QGuiApplication::primaryScreen()) {
        const QRect Area = Screen->geometry();
        move(static_cast<int>(std::lround((Area.width() - Size.width()) / 2.0)) + Area.left(),
             static_cast<int>(std::lround((Area.height() - Size.height()) / 2.0)) + Area.top());
    }
}

TfSplash::~TfSplash()
{
    // Covers a window destroyed by other means than HandOver, so no dangling pointer stays behind.
    if (Splash == this)
        Splash = nullptr;
}

void ShowSplash()
{
    if (!Splash)
        Splash = new TfSplash();
    SetMainForm(Splash);
    Splash->show();
    ShownAt = SplashNow();
}

void HideSplash(QWidget* AForm)
{
    if (!Splash)
        return;
    // With a minimum of 300 and 120 elapsed, 180 remain; after 5000 the result is held at 0 and
    // the timer fires on the next pass of the event loop.
    const int64_t Left = std::max<int64_t>(0, MinimumTime - (SplashNow() - ShownAt));
    QPointer<QWidget> Form = AForm;
    // A repeated call replaces the earlier target, so the hand-over happens once, to the latest
    // form.
    QObject::disconnect(Splash->tmrHide, nullptr, nullptr, nullptr);
    QObject::connect(Splash->tmrHide, &QTimer::timeout, [Form] { HandOver(Form); });
    Splash->tmrHide->setTimerType(Qt::PreciseTimer);
    Splash->tmrHide->start(static_cast<int>(Left));
}

TfSplash* GetSplash()
{
    return Splash;
}

void SetSplashMinimumTime(int32_t AMilliseconds)
{
    MinimumTime = std::max<int32_t>(0, AMilliseconds);
}

int32_t GetSplashMinimumTime()
{
    return MinimumTime;
}

int64_t SplashElapsed()
{
    return Splash ? SplashNow() - ShownAt : -1;
}

void FreeSplash()
{
    delete Splash;
    Splash = nullptr;
    MinimumTime = cSplashMinimumTime;
    SplashClock = nullptr;
}

void SetSplashClock(std::function<int64_t()> AClock)
{
    SplashClock = std::move(AClock);
}
