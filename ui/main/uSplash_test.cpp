// Tests of the splash window: its size and place, the hand-over that never blocks the message
// loop, and nothing to do without a splash window.
#include "uSplash.h"

#include "UiTestSupport.h"
#include "uInterfaceFunc.h"
#include "uResources.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTimer>

namespace {

class SplashTest : public TUiTest
{};

} // namespace

TEST_F(SplashTest, TheSplashTakesItsPicturesSizeInTheMiddleOfTheScreen)
{
    ShowSplash();
    TfSplash* Splash = GetSplash();
    ASSERT_NE(Splash, nullptr);
    const QSize Picture = dmResources.GetBitmap(TdmResources::bnSplash).deviceIndependentSize().toSize();
    ASSERT_FALSE(Picture.isEmpty());
    EXPECT_EQ(Splash->size(), Picture);
    const QRect Screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(Splash->x(), qRound((Screen.width() - Picture.width()) / 2.0));
    EXPECT_EQ(Splash->y(), qRound((Screen.height() - Picture.height()) / 2.0));
    EXPECT_TRUE(Splash->isVisible());
    EXPECT_EQ(GetMainForm(), Splash);
    // A second call keeps the one window.
    ShowSplash();
    EXPECT_EQ(GetSplash(), Splash);
}

TEST_F(SplashTest, TheHandOverWaitsForTheMinimumTimeWithoutBlocking)
{
    struct
    {
        int32_t Minimum;
        int64_t Sooner;
    } const Cases[] = {{cSplashMinimumTime, 0}, {300, 0}, {300, 300}, {0, 0}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Minimum) + " after " + std::to_string(Case.Sooner));
        SetSplashMinimumTime(Case.Minimum);
        QElapsedTimer Clock;
        Clock.start();
        ShowSplash();
        QTimer Ticker;
        QSignalSpy Ticks(&Ticker, &QTimer::timeout);
        Ticker.start(10);
        if (Case.Sooner > 0)
            WaitUntil([] { return false; }, static_cast<int>(Case.Sooner));
        QWidget Form;
        HideSplash(&Form);
        EXPECT_LT(Clock.elapsed(), std::max<int64_t>(Case.Minimum, Case.Sooner) + 100) << "HideSplash returns at once";
        EXPECT_FALSE(Form.isVisible());
        ASSERT_TRUE(WaitUntil([&] { return Form.isVisible(); }, cUiPatience));
        EXPECT_GE(Clock.elapsed(), Case.Minimum);
        EXPECT_LT(Clock.elapsed(), std::max<int64_t>(Case.Minimum, Case.Sooner) + 200);
        // A 10 ms timer kept firing during the wait: a wait that slept would let it fire once
        // (late timers are not made up), however busy the machine.
        EXPECT_GE(Ticks.count(), Case.Minimum > 0 ? 3 : 0);
        EXPECT_EQ(GetSplash(), nullptr);
        EXPECT_EQ(GetMainForm(), &Form);
        SetMainForm(nullptr);
    }
}

TEST_F(SplashTest, WithoutASplashHideSplashDoesNothing)
{
    QWidget Form;
    HideSplash(&Form);
    WaitUntil([] { return false; }, 50);
    EXPECT_FALSE(Form.isVisible());
    EXPECT_EQ(SplashElapsed(), -1);
}

TEST_F(SplashTest, AFormGoneBeforeTheHandOverOnlyClosesTheSplash)
{
    SetSplashMinimumTime(50);
    ShowSplash();
    auto* Form = new QWidget;
    HideSplash(Form);
    delete Form;
    EXPECT_TRUE(WaitUntil([] { return GetSplash() == nullptr; }));
}
