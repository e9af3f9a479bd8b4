// Shared test support.
#include "TestSupport.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <sstream>
#include <unistd.h>

void TEngineTest::SetUp()
{
    ResetGlobals();
    Language.Reset();
    SetProgramFolder("");
    ClearFileTypesCache();
}

void TEngineTest::TearDown()
{
    ResetGlobals();
    Language.Reset();
    SetProgramFolder("");
    ClearFileTypesCache();
}

std::string FindTool(const std::string& AName)
{
    std::string Path = std::getenv("PATH") ? std::getenv("PATH") : "";
    Path += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::stringstream Stream(Path);
    std::string Folder;
    while (std::getline(Stream, Folder, ':')) {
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
    return Value != nullptr && *Value != '\0';
}

std::filesystem::path BuildDir()
{
    const char* Value = std::getenv("VELMORA_BUILD_DIR");
    return Value ? std::filesystem::path(Value) : std::filesystem::path(VELMORA_BUILD_DIR_DEFAULT);
}

std::filesystem::path SourceDir()
{
    const char* Value = std::getenv("VELMORA_SOURCE_DIR");
    return Value ? std::filesystem::path(Value) : std::filesystem::path(VELMORA_SOURCE_DIR_DEFAULT);
}

TTempDir::TTempDir()
{
    std::string Template = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (mkdtemp(Template.data()) != nullptr)
        FPath = Template;
}

TTempDir::~TTempDir()
{
    std::error_code Error;
    if (!FPath.empty())
        std::filesystem::remove_all(FPath, Error);
}
