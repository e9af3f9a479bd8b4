/*
 * Checks BestTime on both sides of zero: a time of zero or more competes for the minimum, a
 * negative one ends the process. The first test compares return values from a table; the second
 * runs each call in a child process, because a correct call never returns.
 */
#include "BenchSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(BenchSupportTest, BestTimeKeepsTheShorterOfTwoRuns)
{
    // Infinity stands for no run yet, so the first time wins whatever its length.
    constexpr double cNone = std::numeric_limits<double>::infinity();
    struct TCase
    {
        const char* Name;
        double Best;
        double Time;
        double Expected;
    };
    const TCase Cases[] = {
        {"the first run", cNone, 0.25, 0.25},
        {"a faster run", 0.5, 0.25, 0.25},
        {"a slower run", 0.25, 0.5, 0.25},
        {"a run too short for the clock", 0.25, 0.0, 0.0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(BestTime(Case.Best, Case.Time, "a run"), Case.Expected);
    }
}

// A timed run answers a negative time when it failed: the benchmark stops and names the run, and
// never prints a figure taken from it.
TEST(BenchSupportTest, AFailedRunEndsTheBenchmarkWithAMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const double Failed : {-1.0, -0.001}) {
        SCOPED_TRACE(Failed);
        // Had BestTime returned, the block would exit with 0 and fail the expected status 1. The
        // message is matched against stderr only.
        EXPECT_EXIT(
            {
                const double Best = BestTime(0.25, Failed, "the pread loop");
                std::printf("figure: %f\n", Best);
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "the pread loop failed: no figure is given");
        EXPECT_EXIT(
            {
                const double Best = BestTime(std::numeric_limits<double>::infinity(), Failed, "the first run");
                std::printf("figure: %f\n", Best);
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "the first run failed: no figure is given");
    }
}

} // namespace
