// Shared test support.
#include "TestSupport.h"
#include "e_uEngine.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uProgramInstance.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

void TEngineTest::SetUp()
{
    // The engine is created after the globals are reset and the previous engine is freed, so the
    // test's engine does not start on values left by an earlier one.
    ResetGlobals();
    FreeEngine();
    CreateEngine();
    Language.Reset();
    SetProgramFolder("");
    ClearFileTypesCache();
    ProgramInstance.Reset();
    SetParams(0, nullptr);
}

void TEngineTest::TearDown()
{
    // Mirrors SetUp without creating an engine, so none stays alive between tests.
    FreeEngine();
    ResetGlobals();
    Language.Reset();
    SetProgramFolder("");
    ClearFileTypesCache();
    ProgramInstance.Reset();
    SetParams(0, nullptr);
}

void UseEnglishTexts()
{
    // Call this from the test body or after TEngineTest::SetUp, which clears the program folder
    // again. A failed load is recorded, but the test goes on.
    SetProgramFolder(BuildDir().string());
    if (!LoadInterfaceLanguage("English"))
        ADD_FAILURE() << "the English language files are not in " << BuildDir() / "Language";
}

int RunCommand(const std::string& ACommand, std::string* AOutput)
{
    // The pipe carries standard output alone; a caller that wants the error text as well adds
    // "2>&1" to the command, as RaidTest::Shell does.
    FILE* Pipe = popen(ACommand.c_str(), "r");
    if (Pipe == nullptr)
        return -1;
    char Chunk[65536];
    size_t Got = 0;
    // The output is read to its end even when nobody wants it, so the command is not cut off by a
    // closed pipe. Text already in AOutput is kept and added to.
    while ((Got = fread(Chunk, 1, sizeof(Chunk), Pipe)) > 0) {
        if (AOutput != nullptr)
            AOutput->append(Chunk, Got);
    }
    const int Status = pclose(Pipe);
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::string FindTool(const std::string& AName)
{
    std::string Path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The system folders come last, so a tool found on PATH wins; the PATH of an ordinary user
    // often lacks them.
    Path += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::stringstream Stream(Path);
    std::string Folder;
    while (std::getline(Stream, Folder, ':')) {
        // An empty PATH element means the current folder to a shell; here it is passed over.
        if (Folder.empty())
            continue;
        const std::string Candidate = Folder + "/" + AName;
        if (access(Candidate.c_str(), X_OK) == 0)
            return Candidate;
    }
    return {};
}

bool IsCI()
{
    const char* Value = std::getenv("CI");
    // Any non-empty value counts, even "0".
    return Value != nullptr && *Value != '\0';
}

std::filesystem::path BuildDir()
{
    const char* Value = std::getenv("VELMORA_BUILD_DIR");
    return Value ? std::filesystem::path(Value) : std::filesystem::path(VELMORA_DEFAULT_BUILD_DIR);
}

std::filesystem::path SourceDir()
{
    const char* Value = std::getenv("VELMORA_SOURCE_DIR");
    return Value ? std::filesystem::path(Value) : std::filesystem::path(VELMORA_DEFAULT_SOURCE_DIR);
}

TTempDir::TTempDir()
{
    // mkdtemp writes the chosen name over the six X's, hence the writable string. On failure FPath
    // stays empty, which the destructor checks.
    std::string Template = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (mkdtemp(Template.data()) != nullptr)
        FPath = Template;
}

TTempDir::~TTempDir()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code Error;
    if (!FPath.empty())
        std::filesystem::remove_all(FPath, Error);
}

std::filesystem::path FixtureImageDir()
{
    if (const char* Dir = std::getenv("VELMORA_FIXTURE_DIR"); Dir != nullptr && *Dir != '\0')
        return Dir;
    return BuildDir() / "fixtures";
}

TFixtureImage FindFixtureImage(const std::string& AName, const std::filesystem::path& ADir)
{
    TFixtureImage Result;
    const std::filesystem::path Image = ADir / (AName + ".img");
    std::error_code Error;
    // The skip note is looked for first, so it wins over an image lying beside it. For the name
    // "a" the files are a.img, a.img.skip and a.img.manifest.
    std::ifstream Skip(Image.string() + ".skip");
    if (Skip) {
        std::getline(Skip, Result.SkipReason);
        // VELMORA_NEED_FIXTURE_IMAGE recognises a skip by a non-empty reason, so an empty note
        // needs a text of its own.
        if (Result.SkipReason.empty())
            Result.SkipReason = "no reason given";
        return Result;
    }
    if (!std::filesystem::is_regular_file(Image, Error)) {
        Result.Error = "fixture image " + Image.string() + " was not made: run the tests through ctest, which runs " +
                       "its setup test fixture-" + AName + " first";
        return Result;
    }
    Result.Image = Image;
    // The manifest's path is derived from the image's, without a check that the file exists.
    Result.Manifest = Image.string() + ".manifest";
    return Result;
}

TScopedTimeZone::TScopedTimeZone(const std::string& AZone)
{
    if (const char* Old = std::getenv("TZ")) {
        // The flag tells a TZ that was set but empty from one that was not set. The value is
        // copied because setenv may invalidate the pointer from getenv.
        FHadZone = true;
        FOldZone = Old;
    }
    setenv("TZ", AZone.c_str(), 1);
    tzset();
}

TScopedTimeZone::~TScopedTimeZone()
{
    if (FHadZone)
        setenv("TZ", FOldZone.c_str(), 1);
    else
        unsetenv("TZ");
    // The C library keeps its own zone state, so it has to be told to read the restored TZ again.
    tzset();
}
