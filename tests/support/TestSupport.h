// Shared test support: a fixture that starts every test from a clean engine, tool lookup with
// the rule that a missing tool skips locally and fails under CI, temporary folders, fixture
// images made by the setup tests, and a scoped time-zone switch.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Every engine test derives from this fixture: SetUp and TearDown reset the engine's globals
// and singletons, so no test sees another's state.
class TEngineTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
};

// Loads the program's English texts from the build tree, for tests that check shown texts.
void UseEnglishTexts();

// Runs a shell command: its exit status (-1 when it did not exit normally), and its standard
// output in AOutput when given.
int RunCommand(const std::string& ACommand, std::string* AOutput = nullptr);

// The full path of a tool on PATH (and in /sbin, /usr/sbin), or empty.
std::string FindTool(const std::string& AName);
bool IsCI();
// The build tree and the source tree of the project.
std::filesystem::path BuildDir();
std::filesystem::path SourceDir();

// Skips the test when the tool is missing; under CI a missing tool is a failure, since the
// install script provides it.
#define VELMORA_NEED_TOOL(Name)                                                                                        \
    do {                                                                                                               \
        if (FindTool(Name).empty()) {                                                                                  \
            if (IsCI())                                                                                                \
                FAIL() << "missing tool: " << (Name);                                                                  \
            GTEST_SKIP() << "missing tool: " << (Name);                                                                \
        }                                                                                                              \
    } while (0)

// A folder removed with everything in it when the object goes.
class TTempDir
{
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPath;
};

// Where add_fixture_image's setup tests put their images: $VELMORA_FIXTURE_DIR, which CTest
// sets, or else <build>/fixtures.
std::filesystem::path FixtureImageDir();

// A fixture image as its setup test left it: the image and its manifest, or the reason the
// maker skipped it (a missing tool, a refused loop device or FUSE mount), or an error when it
// was not made at all.
struct TFixtureImage
{
    std::filesystem::path Image;
    std::filesystem::path Manifest;
    std::string SkipReason;
    std::string Error;
};

TFixtureImage FindFixtureImage(const std::string& AName, const std::filesystem::path& ADir = FixtureImageDir());

// Declares `const std::filesystem::path& Variable`, the path of fixture image Name, or ends the
// test: skipped with the maker's reason, or failed when the image was never made. The test's
// CMake entry names the image: add_unit_test(NAME ... FIXTURES Name).
#define VELMORA_NEED_FIXTURE_IMAGE(Variable, Name)                                                                     \
    const TFixtureImage Variable##Fixture = FindFixtureImage(Name);                                                    \
    if (!Variable##Fixture.SkipReason.empty()) {                                                                       \
        GTEST_SKIP() << "fixture image " << (Name) << " skipped: " << Variable##Fixture.SkipReason;                    \
    }                                                                                                                  \
    if (!Variable##Fixture.Error.empty()) {                                                                            \
        FAIL() << Variable##Fixture.Error;                                                                             \
    }                                                                                                                  \
    const std::filesystem::path& Variable = Variable##Fixture.Image

// Sets TZ (and tzset()) for its lifetime, then puts back the value it found, or no TZ at all.
class TScopedTimeZone
{
public:
    explicit TScopedTimeZone(const std::string& AZone);
    ~TScopedTimeZone();
    TScopedTimeZone(const TScopedTimeZone&) = delete;
    TScopedTimeZone& operator=(const TScopedTimeZone&) = delete;

private:
    bool FHadZone = false;
    std::string FOldZone;
};
