// Tests of the splash window: its size and place, the hand-over that never blocks the message
// loop, and nothing to do without a splash window.
#include "uSplash.h"

#include "UiTestSupport.h"
#include "uInterfaceFunc.h"
#include "uResources.h"

#include <QGuiApplication>
#include <QScreen>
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
    int64_t Now = 0;
    SetSplashClock([&Now] { return Now; });
    struct
    {
        int32_t Minimum;
        int64_t Sooner;
        int32_t Left;
    } const Cases[] = {{cSplashMinimumTime, 0, cSplashMinimumTime},
                       {300, 0, 300},
                       {300, 120, 180},
                       {300, 300, 0},
                       {300, 5000, 0},
                       {0, 0, 0}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Minimum) + " after " + std::to_string(Case.Sooner));
        SetSplashMinimumTime(Case.Minimum);
        Now = 1000;
        ShowSplash();
        Now += Case.Sooner;
        EXPECT_EQ(SplashElapsed(), Case.Sooner);
        QWidget Form;
        HideSplash(&Form);
        // HideSplash returns before the hand-over, which a timer of the remaining time does.
        EXPECT_FALSE(Form.isVisible());
        ASSERT_NE(GetSplash(), nullptr);
        EXPECT_TRUE(GetSplash()->tmrHide->isActive());
        EXPECT_EQ(GetSplash()->tmrHide->interval(), Case.Left);
        // Events posted after HideSplash are handled during the wait: it does not sleep.
        bool Handled = false;
        QTimer::singleShot(0, [&Handled] { Handled = true; });
        ASSERT_TRUE(WaitUntil([&] { return Form.isVisible(); }, cUiPatience));
        if (Case.Left > 0) {
            EXPECT_TRUE(Handled);
        }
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
