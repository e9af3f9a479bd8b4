// Tests of the system information: the readers of the description files, and the record filled on
// this machine checked against what the shell and awk read from the same files.
#include "uSystemInfo.h"

#include "TestSupport.h"
#include "uFunctions.h"

#include <cstdio>
#include <string>

namespace {

// What a shell command prints, without its last line break.
std::string ShellOutput(const std::string& ACommand)
{
    std::string Result;
    FILE* Pipe = popen(ACommand.c_str(), "r");
    if (Pipe == nullptr)
        return Result;
    char Buffer[4096];
    size_t Count = 0;
    while ((Count = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0)
        Result.append(Buffer, Count);
    pclose(Pipe);
    // The expected values are compared as plain strings, so line ends must go. A pipe that could
    // not be opened also gives an empty string, which the callers have to tell from a real answer.
    while (!Result.empty() && (Result.back() == '\n' || Result.back() == '\r'))
        Result.pop_back();
    return Result;
}

} // namespace

TEST(SystemInfoTest, OperatingSystemNameFromOsRelease)
{
    // Each row pairs a file's text with the name expected from it: PRETTY_NAME wins wherever it
    // stands, an empty or broken one gives way to NAME, and CRLF line ends do not get into the
    // value.
    struct
    {
        const char* Text;
        const char* Name;
    } const Cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"NAME=Fedora\nPRETTY_NAME='Fedora Linux 39 (Workstation Edition)'\n", "Fedora Linux 39 (Workstation Edition)"},
        {"# a comment\n\n  PRETTY_NAME=Arch\n", "Arch"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME \\\\ ok\"\n", "Say \"hi\" $HOME \\ ok"},
        {"NAME=\"Ubuntu\"\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\n", "Ubuntu 22.04.3 LTS (Jammy Jellyfish)"},
        {"NAME=Alpine\n", "Alpine"},
        {"PRETTY_NAME=\"\"\nNAME=Gentoo\n", "Gentoo"},
        // A value without its closing quote does not count.
        {"PRETTY_NAME=\"Broken\nNAME=Void\n", "Void"},
        {"ID=debian\r\nPRETTY_NAME=\"Debian\"\r\n", "Debian"},
        {"", "Linux"},
        {"ID=something\n", "Linux"},
    };
    for (const auto& Case : Cases) {
        // Adds the row's text to a failure message, since all rows share one expectation.
        SCOPED_TRACE(Case.Text);
        EXPECT_EQ(ReadOSReleaseName(Case.Text), Case.Name);
    }
}

TEST(SystemInfoTest, ProcessorNameFromCpuInfo)
{
    // The first row has two processors with different models and expects the first. A model name
    // made only of blanks counts as missing.
    struct
    {
        const char* Text;
        const char* Name;
    } const Cases[] = {
        {"processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
         "model name\t: Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz\n\nprocessor\t: 1\n"
         "model name\t: Another\n",
         "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz"},
        {"Processor\t: ARMv7 Processor rev 4 (v7l)\nprocessor\t: 0\nBogoMIPS\t: 38.40\n",
         "ARMv7 Processor rev 4 (v7l)"},
        {"system type\t\t: MT7621\nprocessor\t\t: 0\ncpu model\t\t: MIPS 1004Kc V2.15\n", "MIPS 1004Kc V2.15"},
        {"processor\t: 0\ncpu\t\t: POWER9 (architected), altivec supported\nclock\t\t: 2200.000000MHz\n",
         "POWER9 (architected), altivec supported"},
        {"processor\t: 0\nBogoMIPS\t: 108.00\n\nHardware\t: BCM2835\nModel\t\t: Raspberry Pi 4 Model B Rev 1.4\n",
         "Raspberry Pi 4 Model B Rev 1.4"},
        // Keys that merely begin like one of the names are other fields.
        {"processor\t: 0\ncpu family\t: 6\ncpu MHz\t\t: 2100.000\nmodel\t\t: 85\n", ""},
        {"model name\t:   \n", ""},
        {"", ""},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        EXPECT_EQ(ReadProcessorName(Case.Text), Case.Name);
    }
}

TEST(SystemInfoTest, TotalMemoryFromMemInfo)
{
    // The two oversized figures fail at different places: the long row of nines while its digits
    // are read, 2^54 only at the test before the multiplication by 1024.
    struct
    {
        const char* Text;
        uint64_t Bytes;
    } const Cases[] = {
        {"MemTotal:       24682120 kB\nMemFree:         1000 kB\n", 24682120ull * 1024},
        {"MemFree:  5 kB\nMemTotal: 16 kB\n", 16 * 1024},
        {"MemTotal: 123\n", 123},
        {"MemTotal: 18014398509481984 kB\n", 0}, // 2^54 KiB does not fit 64 bits of bytes
        {"MemTotal: 99999999999999999999999 kB\n", 0},
        {"MemTotal: lots kB\n", 0},
        {"MemTotal: 12 MB\n", 0},
        {"MemFree: 5 kB\n", 0},
        {"", 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        EXPECT_EQ(ReadTotalMemory(Case.Text), Case.Bytes);
    }
}

TEST(SystemInfoTest, RecordMatchesTheMachinesFiles)
{
    const TSystemInfo Info = FillSystemInfo();
    // The shell sources the same file GetOSCaption would pick, so its own quoting rules check the
    // reader's.
    const std::string OSName = ShellOutput("if [ -r /etc/os-release ]; then . /etc/os-release; else . "
                                           "/usr/lib/os-release; fi; printf %s \"$PRETTY_NAME\"");
    // Without a PRETTY_NAME there would be nothing to compare with, so the test stops here.
    ASSERT_FALSE(OSName.empty()) << "this machine's os-release names no PRETTY_NAME";
    EXPECT_EQ(Info.OSName, OSName);
    EXPECT_EQ(Info.OSCaption, "");

    const std::string CPUName =
        ShellOutput("awk -F': *' '/^model name[ \\t]*:/ { sub(/[ \\t]+$/, \"\", $2); print $2; exit }' /proc/cpuinfo");
    // Some processors have no "model name" line. The reader may then use another key, which this
    // command does not look for, so nothing is compared.
    if (!CPUName.empty()) {
        EXPECT_EQ(Info.CPUName, CPUName);
    }

    // The format prints a whole number: a plain print may turn a large product into exponent form,
    // which would not match to_string. 24682120 kB comes out as 25274490880.
    const std::string MemTotal = ShellOutput("awk '/^MemTotal:/ { printf \"%.0f\", $2 * 1024; exit }' /proc/meminfo");
    ASSERT_FALSE(MemTotal.empty());
    EXPECT_EQ(std::to_string(GetTotalMemory()), MemTotal);
    EXPECT_EQ(Info.RamSize, GetSizeCaption(static_cast<int64_t>(std::stoull(MemTotal)), 1));
    EXPECT_FALSE(Info.RamSize.empty());

    EXPECT_EQ(Info.ComputerName, ShellOutput("uname -n"));
    // Both sides name the effective user, so the check also holds when the tests run under sudo.
    EXPECT_EQ(Info.UserName, ShellOutput("id -un"));
    EXPECT_TRUE(IsWindows11OrLater());

    // The record starts with leftover text, so the test fails if GetSystemInfo leaves an old
    // caption in place.
    TSystemInfo Other;
    Other.OSCaption = "stale";
    GetSystemInfo(Other);
    EXPECT_EQ(Other.OSCaption, "");
    EXPECT_EQ(Other.OSName, Info.OSName);
}

TEST(SystemInfoTest, InvokingUserUnderSudoAndPkexec)
{
    // Knows only the number 1000. Any other gives an empty name, the answer for a user without an
    // entry, which must lead back to the own name.
    auto Names = [](uint32_t AUid) { return AUid == 1000 ? std::string("alice") : std::string(); };
    struct TCase
    {
        const char* Name;
        bool Root;
        const char* Sudo;
        const char* Pkexec;
        const char* Expected;
    };
    // The first field labels the row in a failure message. "10a" fails the test for digits and the
    // long number the limit of ten characters, so neither reaches Names; 1001 does and finds
    // nobody.
    const TCase Cases[] = {
        {"not root: the own name", false, "bob", "1000", "self"},
        {"sudo", true, "bob", "", "bob"},
        {"sudo before pkexec", true, "bob", "1000", "bob"},
        {"pkexec", true, "", "1000", "alice"},
        {"pkexec with an unknown number", true, "", "1001", "self"},
        {"pkexec with text", true, "", "10a", "self"},
        {"pkexec with a huge number", true, "", "99999999999999999999", "self"},
        {"root itself", true, "", "", "self"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(ReadInvokingUserName(Case.Root, Case.Sudo, Case.Pkexec, Names, "self"), Case.Expected);
    }
}
