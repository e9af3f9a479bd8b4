// A short description of the computer the program runs on (computer, user, operating system,
// processor, memory), for the status bar and the properties dialog, and the test for the
// full-featured branch of the program.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct TSystemInfo
{
    std::string ComputerName;
    std::string UserName;
    std::string OSCaption; // left empty: readers show OSName under their own label
    std::string OSName;
    std::string CPUName;
    std::string RamSize; // a size text, empty when unknown
};

// Every field empty first, then each from its own source; a source that fails leaves its field
// empty.
TSystemInfo FillSystemInfo();

std::string GetComputerNameText();
// The user the program runs as.
std::string GetUserNameText();
// The user who started the program: the one who asked sudo or pkexec for the rights it runs with,
// else the user it runs as.
std::string GetInvokingUserName();
// The rule of GetInvokingUserName: only while running as root, SUDO_USER names the user, else
// PKEXEC_UID (a decimal user number, named through ANameOfUid); otherwise, or when neither reads,
// AOwnName.
std::string ReadInvokingUserName(bool ARunsAsRoot, const std::string& ASudoUser, const std::string& APkexecUid,
                                 const std::function<std::string(uint32_t AUid)>& ANameOfUid,
                                 const std::string& AOwnName);
std::string GetProcessorName();
// Bytes of physical memory, 0 when unknown.
uint64_t GetTotalMemory();
std::string GetOSCaption();
// The full-featured branch of the program (thumbnails, the preview pane) is always available.
bool IsWindows11OrLater();

// Readers of the system's description files, given their text.
// The operating system's name from an os-release file: PRETTY_NAME, else NAME with VERSION,
// else "Linux" as the format prescribes.
std::string ReadOSReleaseName(const std::string& AText);
// The processor's model from /proc/cpuinfo: the first "model name", or the field other
// architectures use for it; empty when there is none.
std::string ReadProcessorName(const std::string& AText);
// MemTotal of /proc/meminfo in bytes, 0 when it is missing or unreadable.
uint64_t ReadTotalMemory(const std::string& AText);
