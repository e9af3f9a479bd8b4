// Tests of the saving animation on a clock of the test's own: the first turn 5 s after it starts
// moving, two turns in a row and a rest, no restart when moving is asked twice, a stop while the
// badge is narrowed widening it back, and no picture for an icon index outside the cache.
#include "uImageSave.h"

#include "UiTestSupport.h"

namespace {

class TImageSaveTest : public TUiTest
{
protected:
    // Moves the clock to AAt and ticks.
    void At(int64_t AAt)
    {
        FNow = AAt;
        FFrame.tmrAnimationTimer();
    }

    int64_t FNow = 0;
    TfrmImageSave FFrame;
};

} // namespace

TEST_F(TImageSaveTest, TwoTurnsAfterEachRestOfFiveSeconds)
{
    FFrame.SetClock([this] { return FNow; });
    FFrame.SetMoving(true);
    EXPECT_TRUE(FFrame.Running());
    struct TStep
    {
        int64_t At;
        double Width;
        bool Mirrored;
        int32_t Turns;
    };
    // (Each run of 500 ms narrows to 0 or widens to 40; the picture turns over when narrowed.)
    const TStep Steps[] = {
        {4999, 40, false, 0}, {5000, 40, false, 0}, {5500, 0, true, 0},    {6000, 40, true, 1},
        {6500, 0, false, 1},  {7000, 40, false, 0}, {11999, 40, false, 0}, {12500, 0, true, 0},
    };
    for (const TStep& Step : Steps) {
        SCOPED_TRACE(Step.At);
        At(Step.At);
        EXPECT_DOUBLE_EQ(FFrame.SaveRect().width(), Step.Width);
        EXPECT_EQ(FFrame.Mirrored(), Step.Mirrored);
        EXPECT_EQ(FFrame.FlipCount(), Step.Turns);
        EXPECT_DOUBLE_EQ(FFrame.SaveRect().center().x(), 44) << "the badge stays centred on its place";
    }
}

TEST_F(TImageSaveTest, MovingTwiceDoesNotRestartAndAStopWhileNarrowedWidensBack)
{
    FFrame.SetClock([this] { return FNow; });
    FFrame.SetMoving(true);
    At(5250);
    const double Halfway = FFrame.SaveRect().width();
    EXPECT_GT(Halfway, 0);
    EXPECT_LT(Halfway, 40);
    FNow = 5300;
    FFrame.SetMoving(true);
    At(5300);
    EXPECT_LT(FFrame.SaveRect().width(), Halfway) << "the run under way goes on";
    FFrame.SetMoving(false);
    At(5500);
    EXPECT_DOUBLE_EQ(FFrame.SaveRect().width(), 0);
    EXPECT_TRUE(FFrame.Running()) << "widening back";
    At(6000);
    EXPECT_DOUBLE_EQ(FFrame.SaveRect().width(), 40);
    EXPECT_FALSE(FFrame.Running()) << "at rest once widened";
    At(20000);
    EXPECT_DOUBLE_EQ(FFrame.SaveRect().width(), 40);
}

TEST_F(TImageSaveTest, AnIconOutsideTheCacheShowsNothing)
{
    FFrame.SetIconIndex(1 << 30);
    EXPECT_FALSE(FFrame.HasMainImage());
    FFrame.SetIconIndex(-1);
    EXPECT_FALSE(FFrame.HasMainImage());
}
