// Readers of the system's description files and the record they fill.
#include "uSystemInfo.h"

#include "uFunctions.h"

#include <array>
#include <limits>

namespace {

// Bytes in one "kB" of /proc/meminfo, which counts in units of 1024.
constexpr uint64_t cKibibyte = 1024;

// The value of a "key : value" line of /proc/cpuinfo when its key is AKey.
bool CpuInfoValue(const std::string& ALine, const std::string& AKey, std::string& AValue)
{
    // Cut at the first colon, so further colons stay in the value. The whole trimmed key is
    // compared: tabs before the colon do not matter, and "cpu" does not match "cpu family". AValue
    // is written only on a match.
    const size_t Colon = ALine.find(':');
    if (Colon == std::string::npos || TrimText(ALine.substr(0, Colon)) != AKey)
        return false;
    AValue = TrimText(ALine.substr(Colon + 1));
    return true;
}

// An os-release value: unquoted, or in single or double quotes; inside double quotes a backslash
// escapes $, ", \ and `. A value that does not read cleanly gives False.
bool UnquoteOSReleaseValue(const std::string& AText, std::string& AValue)
{
    AValue.clear();
    if (AText.empty())
        return true;
    const char Quote = AText.front();
    // Without quotes the text is taken as it stands, backslashes included.
    if (Quote != '"' && Quote != '\'') {
        AValue = AText;
        return true;
    }
    // The closing quote must be the last character. For "a"b it is met at index 2 of 4 characters,
    // so the value is refused. On False AValue may hold the part read so far, and the caller must
    // not use it.
    for (size_t I = 1; I < AText.size(); ++I) {
        const char Char = AText[I];
        if (Char == Quote)
            return I + 1 == AText.size();
        // Only in double quotes does a backslash escape: \$ gives $ and the extra step skips the
        // escaped character, so an escaped quote does not end the value. Before any other
        // character the backslash is kept.
        if (Quote == '"' && Char == '\\' && I + 1 < AText.size()) {
            const char Next = AText[I + 1];
            if (Next == '$' || Next == '"' || Next == '\\' || Next == '`') {
                AValue += Next;
                ++I;
                continue;
            }
        }
        AValue += Char;
    }
    return false; // no closing quote
}

} // namespace

std::string ReadOSReleaseName(const std::string& AText)
{
    try {
        std::string PrettyName;
        std::string Name;
        std::string Version;
        bool HasPrettyName = false;
        // The whole text is read before choosing, so the order of the keys does not matter. A key
        // that occurs again replaces its earlier value, while a line that does not unquote is
        // skipped and leaves the earlier one.
        for (const std::string& Line : SplitLines(AText)) {
            const std::string Trimmed = TrimText(Line);
            if (Trimmed.empty() || Trimmed.front() == '#')
                continue;
            const size_t Equals = Trimmed.find('=');
            if (Equals == std::string::npos)
                continue;
            const std::string Key = Trimmed.substr(0, Equals);
            std::string Value;
            if (!UnquoteOSReleaseValue(Trimmed.substr(Equals + 1), Value))
                continue;
            Value = TrimText(Value);
            if (Key == "PRETTY_NAME") {
                PrettyName = Value;
                HasPrettyName = !Value.empty();
            } else if (Key == "NAME") {
                Name = Value;
            } else if (Key == "VERSION") {
                Version = Value;
            }
        }
        if (HasPrettyName)
            return PrettyName;
        if (!Name.empty())
            return Version.empty() ? Name : Name + " " + Version;
        return "Linux";
    } catch (...) {
        return {};
    }
}

std::string ReadProcessorName(const std::string& AText)
{
    try {
        // x86 names the model; older ARM, MIPS, PowerPC and some boards use other keys.
        static const std::array<const char*, 5> Keys = {"model name", "Processor", "cpu model", "cpu", "Model"};
        const std::vector<std::string> Lines = SplitLines(AText);
        // The keys form the outer loop, so their order decides and not the order of the lines:
        // with "Model" on the first line and "cpu" on the last, "cpu" is taken. Case counts, which
        // keeps the "processor : 0" lines away from "Processor".
        for (const char* Key : Keys) {
            for (const std::string& Line : Lines) {
                std::string Value;
                if (CpuInfoValue(Line, Key, Value) && !Value.empty())
                    return Value;
            }
        }
    } catch (...) {
        // Unknown processor.
    }
    return {};
}

uint64_t ReadTotalMemory(const std::string& AText)
{
    try {
        for (const std::string& Line : SplitLines(AText)) {
            // rfind with position 0 tests only the start of the line.
            if (Line.rfind("MemTotal:", 0) != 0)
                continue;
            std::string Rest = TrimText(Line.substr(9));
            uint64_t Value = 0;
            size_t I = 0;
            for (; I < Rest.size() && Rest[I] >= '0' && Rest[I] <= '9'; ++I) {
                // Tested before the digit is added: at or below this limit Value * 10 + 9 still
                // fits 64 bits.
                if (Value > (std::numeric_limits<uint64_t>::max() - 9) / 10)
                    return 0;
                Value = Value * 10 + uint64_t(Rest[I] - '0');
            }
            if (I == 0)
                return 0;
            const std::string Unit = TrimText(Rest.substr(I));
            if (Unit.empty())
                return Value;
            // The limit keeps the multiplication below from wrapping round. "16 kB" gives 16384; a
            // figure without a unit was returned above as bytes, and another unit counts as
            // unreadable.
            if (Unit != "kB" || Value > std::numeric_limits<uint64_t>::max() / cKibibyte)
                return 0;
            return Value * cKibibyte;
        }
    } catch (...) {
        // Unknown.
    }
    return 0;
}

TSystemInfo FillSystemInfo()
{
    TSystemInfo Result;
    try {
        Result.ComputerName = GetComputerNameText();
        Result.UserName = GetUserNameText();
        Result.OSName = GetOSCaption();
        Result.CPUName = GetProcessorName();
        // 0 stands for unknown, so RamSize stays empty instead of showing a size of zero.
        const uint64_t Memory = GetTotalMemory();
        if (Memory != 0)
            Result.RamSize = GetSizeCaption(static_cast<int64_t>(Memory), 1);
    } catch (...) {
        // The fields that were filled stay.
    }
    return Result;
}

bool IsWindows11OrLater()
{
    return true;
}

std::string ReadInvokingUserName(bool ARunsAsRoot, const std::string& ASudoUser, const std::string& APkexecUid,
                                 const std::function<std::string(uint32_t AUid)>& ANameOfUid,
                                 const std::string& AOwnName)
{
    try {
        if (!ARunsAsRoot)
            return AOwnName;
        const std::string Sudo = TrimText(ASudoUser);
        // SUDO_USER comes first. When it is empty or names root itself, the search goes on with
        // PKEXEC_UID.
        if (!Sudo.empty() && Sudo != "root")
            return Sudo;
        const std::string Pkexec = TrimText(APkexecUid);
        // Only digits, and at most ten of them, reach stoull, so it can neither meet a sign nor
        // overflow.
        if (!Pkexec.empty() && Pkexec.size() <= 10 && Pkexec.find_first_not_of("0123456789") == std::string::npos) {
            const uint64_t Uid = std::stoull(Pkexec);
            // Ten digits can still exceed 32 bits: 4294967296 is refused here, before the cast
            // could turn it into 0. Number 0 is root and tells nothing about who started the
            // program.
            if (Uid != 0 && Uid <= std::numeric_limits<uint32_t>::max() && ANameOfUid) {
                const std::string Name = ANameOfUid(static_cast<uint32_t>(Uid));
                if (!Name.empty())
                    return Name;
            }
        }
        return AOwnName;
    } catch (...) {
        return AOwnName;
    }
}
