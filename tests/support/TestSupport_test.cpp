// Tests of the shared test support: fixture image lookup and the scoped time-zone switch.
#include "TestSupport.h"

#include <ctime>
#include <fstream>

namespace {

// The hour comes from the C library's current zone. POSIX lets localtime_r use the zone data
// already loaded, so the hour follows a change of TZ only once the library has been told of it.
int LocalHour(std::time_t ATime)
{
    std::tm Parts{};
    localtime_r(&ATime, &Parts);
    return Parts.tm_hour;
}

void WriteFile(const std::filesystem::path& APath, const std::string& AText)
{
    // The stream closes when the function returns, so the text is complete on disk before a lookup
    // reads it.
    std::ofstream Stream(APath, std::ios::binary);
    Stream << AText;
}

// 2023-07-01 12:34:56 UTC (Berlin summer time) and 2022-01-15 08:00:00 UTC (winter time).
constexpr std::time_t cSummer = 1688214896;
constexpr std::time_t cWinter = 1642233600;

} // namespace

TEST(ScopedTimeZone, LocalTimeFollowsTheZoneForItsLifetime)
{
    struct TCase
    {
        const char* Zone;
        int SummerHour;
        int WinterHour;
    };
    // Hours follow from the two UTC times: Berlin is 2 hours ahead in summer (12 to 14) and 1 in
    // winter (8 to 9); New York is 4 behind (12 to 8) and 5 behind (8 to 3).
    const TCase Cases[] = {
        {"UTC", 12, 8},
        {"Europe/Berlin", 14, 9},
        {"America/New_York", 8, 3},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Zone);
        TScopedTimeZone Zone(Case.Zone);
        EXPECT_EQ(LocalHour(cSummer), Case.SummerHour);
        EXPECT_EQ(LocalHour(cWinter), Case.WinterHour);
    }
}

TEST(ScopedTimeZone, PutsBackTheZoneItFoundOrNone)
{
    const char* Initial = std::getenv("TZ");
    // The text is copied at once, as a later change of the environment may make the pointer from
    // getenv stale. From here on Initial is only compared with null.
    const std::string InitialValue = Initial ? Initial : "";
    {
        TScopedTimeZone Outer("America/New_York");
        {
            TScopedTimeZone Inner("Europe/Berlin");
            EXPECT_EQ(LocalHour(cSummer), 14);
        }
        ASSERT_NE(std::getenv("TZ"), nullptr);
        EXPECT_STREQ(std::getenv("TZ"), "America/New_York");
        // The hour is checked besides the variable: 12 UTC less 4 is 8, which shows that the
        // library went back to New York as well.
        EXPECT_EQ(LocalHour(cSummer), 8);
    }
    const char* After = std::getenv("TZ");
    // InitialValue is empty both for an unset and for an empty TZ, so whether the variable exists
    // is compared on its own.
    EXPECT_EQ(After != nullptr, Initial != nullptr);
    if (After != nullptr) {
        EXPECT_EQ(std::string(After), InitialValue);
    }
}

TEST(FindFixtureImage, ReportsTheImageTheSkipReasonOrThatNothingWasMade)
{
    TTempDir Dir;
    WriteFile(Dir.Path() / "made.img", "image");
    WriteFile(Dir.Path() / "made.img.manifest", "# fs-listing 1\n");
    WriteFile(Dir.Path() / "skipped.img.skip", "loop device refused: Permission denied\n");

    const TFixtureImage Made = FindFixtureImage("made", Dir.Path());
    EXPECT_EQ(Made.Image, Dir.Path() / "made.img");
    EXPECT_EQ(Made.Manifest, Dir.Path() / "made.img.manifest");
    EXPECT_TRUE(Made.SkipReason.empty());
    EXPECT_TRUE(Made.Error.empty());

    const TFixtureImage Skipped = FindFixtureImage("skipped", Dir.Path());
    EXPECT_TRUE(Skipped.Image.empty());
    // The file ends with a line break; the reason is expected without it.
    EXPECT_EQ(Skipped.SkipReason, "loop device refused: Permission denied");

    const TFixtureImage Missing = FindFixtureImage("missing", Dir.Path());
    EXPECT_TRUE(Missing.Image.empty());
    EXPECT_TRUE(Missing.SkipReason.empty());
    EXPECT_NE(Missing.Error.find("fixture-missing"), std::string::npos) << Missing.Error;
}

// The setup test made the image before this test ran: a FAT16 boot sector with the label the
// maker gave it.
TEST(FixtureImage, IsMadeByItsSetupTestBeforeTheTestsThatNeedIt)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat16");
    std::ifstream Stream(Image, std::ios::binary);
    std::string Boot(512, '\0');
    // A read of fewer than 512 bytes fails the stream, and the test stops before it looks at the
    // fields.
    ASSERT_TRUE(Stream.read(Boot.data(), static_cast<std::streamsize>(Boot.size())));
    // In a FAT16 boot sector the label takes 11 bytes from offset 43 and the type 8 bytes from
    // offset 54, both padded with spaces.
    EXPECT_EQ(Boot.substr(43, 11), "TESTVOL    ");
    EXPECT_EQ(Boot.substr(54, 8), "FAT16   ");
    EXPECT_TRUE(std::filesystem::is_regular_file(Image.string() + ".manifest"));
}
