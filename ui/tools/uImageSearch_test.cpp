// Tests of the animated magnifier: steps timed by the injected clock at the set speed, the angle
// shared by all magnifiers, the glass inside its circle, and no motion until it is switched on.
#include "uImageSearch.h"

#include "UiTestSupport.h"

#include <cmath>

namespace {

class TImageSearchTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        SetImageSearchAngle(3.9);
    }
};

} // namespace

TEST_F(TImageSearchTest, StepsBySpeedAndSharesTheAngle)
{
    int64_t Now = 1000;
    TfrmImageSearch First;
    TfrmImageSearch Second;
    First.SetClock([&Now] { return Now; });
    Second.SetClock([&Now] { return Now; });
    EXPECT_FALSE(First.Moving()) << "a new magnifier stands still";
    First.SetMoving(true);
    EXPECT_TRUE(First.Moving());

    struct TCase
    {
        double Speed;
        int64_t Wait;
        bool Steps;
    };
    const TCase Cases[] = {{1, 100, true},  {1, 99, false}, {0, 100, true},
                           {-3, 99, false}, {2, 50, true},  {2, 49, false}};
    for (const TCase& Case : Cases) {
        First.SetSpeed(Case.Speed);
        First.tmrMoveTimer();
        const double Before = ImageSearchAngle();
        Now += Case.Wait;
        First.tmrMoveTimer();
        EXPECT_EQ(ImageSearchAngle() > Before, Case.Steps) << Case.Speed << " after " << Case.Wait << " ms";
        Now += 1000;
    }
    // Two magnifiers advance the one angle.
    const double Before = ImageSearchAngle();
    Now += 1000;
    First.tmrMoveTimer();
    Second.tmrMoveTimer();
    EXPECT_NEAR(ImageSearchAngle(), Before + 0.2, 1e-9);
    // The glass stays on its circle of radius 8 around (8, 8), within 0 ... 16.
    for (int Step = 0; Step < 80; ++Step) {
        Now += 200;
        First.tmrMoveTimer();
        const QPoint At = First.SearchPosition();
        EXPECT_GE(At.x(), 0);
        EXPECT_LE(At.x(), 16);
        EXPECT_GE(At.y(), 0);
        EXPECT_LE(At.y(), 16);
        EXPECT_EQ(At.x(), 8 + static_cast<int>(std::lround(8 * std::cos(ImageSearchAngle()))));
    }
    First.SetMoving(false);
    EXPECT_FALSE(First.Moving());
}
