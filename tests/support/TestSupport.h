// Shared test support: a fixture that starts every test from a clean engine, tool lookup with
// the rule that a missing tool skips locally and fails under CI, and temporary folders.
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
