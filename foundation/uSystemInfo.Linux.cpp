// System information on Linux: the host and user names, /etc/os-release, /proc/cpuinfo and
// /proc/meminfo.
#include "uSystemInfo.h"

#include "uFunctions.h"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace {

// The files read here are small; a larger one is not what it should be.
constexpr std::streamsize cMaxDescriptionFileSize = 4 * 1024 * 1024;

// Reads AFileName whole into AText and tells whether that worked. AText is assigned only at the
// very end, so a file that cannot be opened or that passes the cap leaves the caller's string as
// it was. An empty file still counts as read.
bool ReadSmallFile(const char* AFileName, std::string& AText)
{
    std::ifstream Stream(AFileName, std::ios::binary);
    if (!Stream)
        return false;
    // /proc files report no size: read in pieces up to the cap.
    std::string Text;
    char Buffer[16384];
    // The last piece is usually short: read() then sets the fail state, while gcount() still holds
    // the bytes it delivered. For a file of 20000 bytes the first turn adds 16384, the second
    // fails but adds 3616, and the third delivers nothing and ends the loop.
    while (Stream.read(Buffer, sizeof(Buffer)) || Stream.gcount() > 0) {
        Text.append(Buffer, static_cast<size_t>(Stream.gcount()));
        if (static_cast<std::streamsize>(Text.size()) > cMaxDescriptionFileSize)
            return false;
    }
    AText = std::move(Text);
    return true;
}

} // namespace

std::string GetComputerNameText()
{
    try {
        utsname Name{};
        if (uname(&Name) != 0)
            return {};
        return TrimText(Name.nodename);
    } catch (...) {
        return {};
    }
}

std::string GetUserNameText()
{
    try {
        std::vector<char> Buffer(16384);
        passwd Entry{};
        passwd* Found = nullptr;
        // getpwuid_r returns 0 with a null Found when the number has no entry, so both are tested.
        // The strings of Entry lie in Buffer, so the name must be taken out before this block
        // ends.
        if (getpwuid_r(geteuid(), &Entry, Buffer.data(), Buffer.size(), &Found) != 0 || Found == nullptr ||
            Found->pw_name == nullptr)
            return {};
        return TrimText(Found->pw_name);
    } catch (...) {
        return {};
    }
}

std::string GetInvokingUserName()
{
    try {
        auto Variable = [](const char* AName) {
            const char* Value = std::getenv(AName);
            return std::string(Value != nullptr ? Value : "");
        };
        // Handed over as a function, so the user database is asked only when PKEXEC_UID turns out
        // to decide.
        auto NameOfUid = [](uint32_t AUid) -> std::string {
            std::vector<char> Buffer(16384);
            passwd Entry{};
            passwd* Found = nullptr;
            if (getpwuid_r(AUid, &Entry, Buffer.data(), Buffer.size(), &Found) != 0 || Found == nullptr ||
                Found->pw_name == nullptr)
                return {};
            return TrimText(Found->pw_name);
        };
        return ReadInvokingUserName(geteuid() == 0, Variable("SUDO_USER"), Variable("PKEXEC_UID"), NameOfUid,
                                    GetUserNameText());
    } catch (...) {
        return GetUserNameText();
    }
}

std::string GetProcessorName()
{
    try {
        std::string Text;
        return ReadSmallFile("/proc/cpuinfo", Text) ? ReadProcessorName(Text) : std::string();
    } catch (...) {
        return {};
    }
}

uint64_t GetTotalMemory()
{
    try {
        std::string Text;
        return ReadSmallFile("/proc/meminfo", Text) ? ReadTotalMemory(Text) : 0;
    } catch (...) {
        return 0;
    }
}

std::string GetOSCaption()
{
    try {
        std::string Text;
        // The file's two places, the second for systems that keep it only there.
        for (const char* FileName : {"/etc/os-release", "/usr/lib/os-release"})
            if (ReadSmallFile(FileName, Text))
                return ReadOSReleaseName(Text);
        // Reached only when neither file can be read. A readable file without any name gives
        // "Linux" from ReadOSReleaseName and never comes here.
        utsname Name{};
        if (uname(&Name) != 0)
            return {};
        return TrimText(std::string(Name.sysname) + " " + Name.release);
    } catch (...) {
        return {};
    }
}
