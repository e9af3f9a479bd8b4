// The settings file: first start, round trips, rules applied on reading, what a save keeps, the
// protected connection values and where the file lives.
#include "uFunctions.h"

#include "TestSupport.h"
#include "e_uGlobals.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string ReadFile(const std::string& AName)
{
    // Binary mode hands over the bytes as stored, so the tests can look for the signature and
    // exact line ends. A file that cannot be opened gives an empty string.
    std::ifstream Stream(AName, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& AName, const std::string& AText)
{
    // The temporary stream closes at the end of the statement, so the text is complete on disk
    // before the caller reads it. Earlier contents are replaced, not extended.
    std::ofstream(AName, std::ios::binary) << AText;
}

// Every settings variable as text, to compare two states.
std::string Snapshot()
{
    // Reals are printed with six significant digits by default. The values in ChangeEverything fit
    // into that, for example 1000.75, so no difference is rounded away. Flags may stand without a
    // separator because each prints as a single 0 or 1.
    std::ostringstream S;
    S << MainLanguage << '|' << MainLeft << '|' << MainTop << '|' << MainWidth << '|' << MainHeight << '|'
      << MainMaximize << MainTreeWidth << '|' << MainRightPanelsWidth << '|' << MainFindFileBar << MainImageBar
      << MainWhereBar << MainEncryptedInColor << MainDontAskOnClose << MainEngineerMode << MainDontWarnRaid << '|'
      << int(FileListViewStyle) << '|' << FileListSortIndex << '|' << FileListSortReverse << '|';
    for (double Width : FileListColumns)
        S << Width << ',';
    S << int(FileListDisksViewStyle) << '|' << int(FileListDisksSubDrivesViewStyle) << '|' << FileListDisksSortIndex
      << '|' << FileListDisksSortReverse << '|';
    for (double Width : FileListDisksColumns)
        S << Width << ',';
    S << PreviewIsOn << PreviewDetails << '|' << PreviewDetailsSize << '|' << PreviewFullScreenDetails << '|'
      << PreviewFullScreenDetailsSize << '|' << PreviewHex << RecoveryListIsOn << '|' << RecoveryListHeight << '|'
      << RecoveryListMenu << '|' << int(RecoveryListViewStyle) << '|' << RecoveryListSortIndex << '|'
      << RecoveryListSortReverse << '|';
    for (double Width : RecoveryListColumns)
        S << Width << ',';
    S << HexViewerFontSize << '|' << HexViewerHintType << '|' << PropertiesSystemAttributes << MasterShowOnStartup
      << MasterAutoClose << '|' << int(MasterRecoveryType) << '|' << MasterRecoveryRemember << '|' << MasterRecoveryPath
      << '|' << MasterRecoveryFolders << MasterRecoveryADS << MasterRecoveryReplaceSymbols << '|'
      << MasterRecoveryUnknownSymbols << '|' << MasterZIPFile << '|' << MasterFTPServerName << '|' << MasterFTPUserName
      << '|' << MasterFTPPassword << '|' << MasterFTPRememberPassword << '|' << MasterFTPRemoteDir << '|'
      << MasterFTPPassiveMode << MasterFTPProxyUse << '|' << MasterFTPProxyServerName << '|' << MasterFTPProxyUserName
      << '|' << MasterFTPProxyPassword << '|' << MasterFTPProxyRememberPassword << '|' << DiskImagePath << '|'
      << DiskImageType << '|' << FindAdvanced << '|' << FindText << '|' << FindCaseSensitive << FindWholeWords
      << FindHiddenFiles << FindSystemFiles << FindBySize << '|' << FindSizeType << '|' << FindSizeAtLeast << '|'
      << FindSizeSpecify << '|' << FindByDate << '|' << FindDateCreated << '|' << FindDateType;
    return S.str();
}

// Every variable away from its default.
void ChangeEverything()
{
    MainLanguage = "Deutsch";
    // Fractions such as .5, .25 and .75 are exact in binary, so writing and reading them as text
    // can give back the identical number.
    MainLeft = 10.5;
    MainTop = 20.25;
    MainWidth = 1280;
    MainHeight = 1000.75;
    MainMaximize = false;
    MainTreeWidth = 301.5;
    MainRightPanelsWidth = 222;
    MainFindFileBar = false;
    MainImageBar = false;
    MainWhereBar = false;
    MainEncryptedInColor = false;
    MainDontAskOnClose = true;
    MainEngineerMode = true;
    MainDontWarnRaid = true;
    FileListViewStyle = vsTiles;
    FileListSortIndex = 3;
    // -1 is a value that reading accepts for this list. A 0 would come back as 1 and break the
    // round trip.
    FileListSortReverse = -1;
    FileListColumns = {1, 2, 3, 4, 5, 6.5};
    FileListDisksViewStyle = vsIcons;
    FileListDisksSubDrivesViewStyle = vsList;
    FileListDisksSortIndex = 2;
    FileListDisksSortReverse = -1;
    FileListDisksColumns = {7, 8, 9, 10, 11.25};
    PreviewIsOn = false;
    PreviewDetails = true;
    PreviewDetailsSize = 123;
    PreviewFullScreenDetails = false;
    PreviewFullScreenDetailsSize = 456;
    PreviewHex = false;
    RecoveryListIsOn = true;
    RecoveryListHeight = 333;
    RecoveryListMenu = false;
    RecoveryListViewStyle = vsLargeIcons;
    RecoveryListSortIndex = 1;
    // Only the recovery list keeps a 0 when it is read, so the round trip covers that state here.
    RecoveryListSortReverse = 0;
    RecoveryListColumns = {12, 13, 14};
    HexViewerFontSize = 14;
    HexViewerHintType = 1;
    PropertiesSystemAttributes = true;
    MasterShowOnStartup = true;
    MasterAutoClose = true;
    MasterRecoveryType = rtUploadFTP;
    MasterRecoveryRemember = true;
    // The path holds a space and two letters of two UTF-8 bytes each, which must come back byte
    // for byte.
    MasterRecoveryPath = "/srv/recovered files/\xC3\xA9t\xC3\xA9";
    MasterRecoveryFolders = false;
    MasterRecoveryADS = false;
    MasterRecoveryReplaceSymbols = true;
    MasterRecoveryUnknownSymbols = "-";
    MasterZIPFile = "/srv/out.zip";
    MasterFTPServerName = "ftp.example.test:2121";
    MasterFTPUserName = "recovery user";
    // The password contains the characters that have a meaning in the settings file itself: the
    // equals sign, the semicolon and the brackets.
    MasterFTPPassword = "p=a;s[s]";
    // Without this flag the password would not be saved and the two snapshots would differ. The
    // proxy password depends on its own flag in the same way.
    MasterFTPRememberPassword = true;
    MasterFTPRemoteDir = "/incoming";
    MasterFTPPassiveMode = false;
    MasterFTPProxyUse = true;
    MasterFTPProxyServerName = "proxy.example.test";
    MasterFTPProxyUserName = "proxy user";
    MasterFTPProxyPassword = "proxy secret";
    MasterFTPProxyRememberPassword = true;
    DiskImagePath = "/srv/images/";
    DiskImageType = 2;
    FindAdvanced = true;
    FindText = "*.jpg";
    FindCaseSensitive = true;
    FindWholeWords = true;
    FindHiddenFiles = false;
    FindSystemFiles = false;
    FindBySize = true;
    FindSizeType = 3;
    FindSizeAtLeast = 1;
    FindSizeSpecify = 4096;
    FindByDate = true;
    FindDateCreated = 2;
    FindDateType = 3;
}

// A portable program folder and a per-user folder of its own, for the process's own user.
class SettingsTest : public TEngineTest
{
protected:
    // Gives each test a known environment: the variables that could point to another user, folder
    // or language are saved and removed, then both folders are set to temporary ones. The base
    // class goes first here and last in TearDown.
    void SetUp() override
    {
        TEngineTest::SetUp();
        for (const char* Name :
             {"SUDO_UID", "SUDO_GID", "PKEXEC_UID", "XDG_CONFIG_HOME", "LANG", "LC_ALL", "LC_MESSAGES"}) {
            const char* Value = std::getenv(Name);
            // The value is copied before unsetenv, after which the pointer from getenv may no
            // longer be valid. An empty optional records that the variable was not set, which
            // differs from one set to an empty text.
            FEnvironment.emplace_back(Name, Value ? std::optional<std::string>(Value) : std::nullopt);
            unsetenv(Name);
        }
        // This has to follow the loop, which removes the same variable.
        setenv("XDG_CONFIG_HOME", FConfig.Path().c_str(), 1);
        SetProgramFolder(FProgram.Path().string());
        // A fixed screen of 1920 by 1080 makes the centred window position of a first start
        // predictable on any machine.
        OnGetScreenSize = [](double& AWidth, double& AHeight) {
            AWidth = 1920;
            AHeight = 1080;
            return true;
        };
    }
    void TearDown() override
    {
        // Variables that were not set before are removed again, so a test's own LANG or SUDO_UID
        // does not leak into the next test.
        for (const auto& [Name, Value] : FEnvironment) {
            if (Value)
                setenv(Name.c_str(), Value->c_str(), 1);
            else
                unsetenv(Name.c_str());
        }
        TEngineTest::TearDown();
    }
    std::string SettingsFile() const { return (FProgram.Path() / "Settings.ini").string(); }
    // Start of a new run of the program: variables at their start values, then the file.
    void Restart()
    {
        // Without the reset a value left in memory could pass for one that was read from the file.
        ResetSettings();
        LoadSettings();
    }

    // The two folders are separate so that a test can tell a file beside the program from one in
    // the user's folder, and can change the user without moving the settings file.
    TTempDir FProgram;
    TTempDir FConfig;
    std::vector<std::pair<std::string, std::optional<std::string>>> FEnvironment;
};

} // namespace

TEST_F(SettingsTest, FirstStartGivesTheDefaults)
{
    ASSERT_EQ(GetSettingsFileName(), SettingsFile()) << "a writable program folder keeps the file beside it";
    LoadSettings();
    EXPECT_EQ(MainWidth, 1024);
    EXPECT_EQ(MainHeight, 768);
    // The window is centred: (1920 - 1024) / 2 is 448, and the top is (1080 - 768) / 2 or 156.
    // This belongs to a start without a file; a file that lacks the two keys gives 0 instead.
    EXPECT_EQ(MainLeft, (1920 - 1024) / 2);
    EXPECT_EQ(MainTop, (1080 - 768) / 2);
    EXPECT_TRUE(MainMaximize);
    EXPECT_EQ(MainLanguage, "English");
    EXPECT_FALSE(MasterShowOnStartup) << "starts true, but a missing key reads as false";
    // The default applies because the key is missing. A key that is present but empty is kept as
    // an empty text.
    EXPECT_EQ(MasterRecoveryUnknownSymbols, "_");
    EXPECT_EQ(DiskImagePath, GetDefaultDiskImagePath());
    EXPECT_EQ(FileListViewStyle, vsDetails);
    EXPECT_EQ(FileListDisksViewStyle, vsDisks);
    EXPECT_EQ(FileListColumns, (std::array<double, 6>{200, 130, 90, 90, 130, 130}));
    EXPECT_EQ(FileListDisksColumns, (std::array<double, 5>{200, 160, 90, 90, 110}));
    EXPECT_EQ(RecoveryListColumns, (std::array<double, 3>{180, 90, 90}));
    EXPECT_EQ(HexViewerHintType, 3);
    EXPECT_TRUE(PreviewIsOn);
    EXPECT_TRUE(MasterFTPPassiveMode);
    EXPECT_FALSE(std::filesystem::exists(SettingsFile())) << "reading never creates the file";
}

TEST_F(SettingsTest, DefaultLanguageFollowsTheLocaleWhenItsFileShips)
{
    std::filesystem::create_directories(FProgram.Path() / "Language");
    // The file's presence is what matters here, so a minimal text is enough.
    WriteFile((FProgram.Path() / "Language" / "Deutsch.lng").string(), "[Main]\n0=x\n");
    // LANG decides only because SetUp removed LC_ALL and LC_MESSAGES, which take precedence over
    // it. Austria is used to show that the language part counts, not the country.
    setenv("LANG", "de_AT.UTF-8", 1);
    LoadSettings();
    EXPECT_EQ(MainLanguage, "Deutsch");
    // The first load left "Deutsch" in the variable, so it has to go back to its start value
    // before the next first start.
    ResetSettings();
    setenv("LANG", "fr_FR.UTF-8", 1); // no French file: English
    LoadSettings();
    EXPECT_EQ(MainLanguage, "English");

    // The mapping alone is tested here, without any language file. Country or modifier matter
    // where a language has two variants, as with zh_CN and zh_TW or sr_RS and sr_RS@latin, while
    // the encoding after the point does not. Unknown and empty names give English.
    struct
    {
        const char* Locale;
        const char* Language;
    } const Cases[] = {
        {"de_DE.UTF-8", "Deutsch"},
        {"en_GB", "English"},
        {"zh_CN.UTF-8", "Chinese"},
        {"zh_TW.UTF-8", "TradChinese"},
        {"pt_BR.UTF-8", "PortugueseBR"},
        {"pt_PT", "Portuguese"},
        {"sr_RS@latin", "SerbianLatin"},
        {"sr_RS", "Serbian"},
        {"uk_UA.UTF-8", "Ukrainian"},
        {"nb_NO.UTF-8", "Norwegian"},
        {"C", "English"},
        {"POSIX", "English"},
        {"", "English"},
        {"xx_YY", "English"},
        {"ja_JP.eucJP", "Japanese"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Locale);
        EXPECT_EQ(LanguageOfLocale(Case.Locale), Case.Language);
    }
}

TEST_F(SettingsTest, RoundTripKeepsEveryValue)
{
    ChangeEverything();
    // The snapshot is taken before saving, so a save that altered a variable in memory would show
    // up as well.
    const std::string Before = Snapshot();
    SaveSettings();
    Restart();
    EXPECT_EQ(Snapshot(), Before);
    // A second save of unchanged values writes the same values again.
    SaveSettings();
    Restart();
    EXPECT_EQ(Snapshot(), Before);
}

TEST_F(SettingsTest, RealsAreWrittenWithAPointUnderAnyLocale)
{
    // setlocale returns a pointer to storage that its next call may overwrite, hence the copy into
    // a string.
    const std::string Saved = std::setlocale(LC_ALL, nullptr);
    // A null result means the locale is not installed. That fails the test on a CI machine, where
    // it must not go unnoticed, and skips it elsewhere.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        if (IsCI())
            FAIL() << "missing locale de_DE.UTF-8";
        GTEST_SKIP() << "missing locale de_DE.UTF-8";
    }
    // The call comes after the locale has changed, and again after it is restored, so that the
    // program's locale settings match the process in both phases.
    ReadLocaleSettings();
    MainTreeWidth = 280.5;
    SaveSettings();
    // The original locale returns before anything is checked, so only the writing happens under
    // the comma locale.
    std::setlocale(LC_ALL, Saved.c_str());
    ReadLocaleSettings();
    // The line end in the search text makes sure that the number stops there, with no further
    // digits.
    EXPECT_NE(ReadFile(SettingsFile()).find("TreeWidth=280.5\n"), std::string::npos);
    Restart();
    EXPECT_EQ(MainTreeWidth, 280.5);
    // An older file written under a comma locale reads the same.
    WriteFile(SettingsFile(), "[Main]\nLanguage=English\nTreeWidth=312,75\n");
    Restart();
    // A comma is accepted as the decimal sign on reading, so 312,75 gives 312.75 even though the
    // program itself writes a point.
    EXPECT_EQ(MainTreeWidth, 312.75);
}

TEST_F(SettingsTest, RulesAppliedWhileReading)
{
    // Each case pairs the text of a settings file with the checks to run after reading it. The
    // checks need no captures because the settings are global variables.
    struct
    {
        const char* File;
        std::function<void()> Check;
    } const Cases[] = {
        {"[Main]\nLanguage=English\n",
         [] {
             // Once a file exists, missing positions read as 0. The centring to 448 and 156 seen
             // in the first start does not apply.
             EXPECT_EQ(MainLeft, 0);
             EXPECT_EQ(MainTop, 0);
         }},
        {"[FileList]\nSortReverse=0\n[FileListDisks]\nSortReverse=0\n[RecoveryList]\nSortReverse=0\n",
         [] {
             // The two file lists know only 1 and -1, so 0 becomes 1. For the recovery list 0 is a
             // valid value of its own and stays.
             EXPECT_EQ(FileListSortReverse, 1);
             EXPECT_EQ(FileListDisksSortReverse, 1);
             EXPECT_EQ(RecoveryListSortReverse, 0);
         }},
        {"[FileList]\nSortReverse=-1\n[FileListDisks]\nSortReverse=5\n[RecoveryList]\nSortReverse=-1\n",
         [] {
             // -1 is kept, while 5 is neither direction and becomes 1.
             EXPECT_EQ(FileListSortReverse, -1);
             EXPECT_EQ(FileListDisksSortReverse, 1);
             EXPECT_EQ(RecoveryListSortReverse, -1);
         }},
        {"[FileList]\nViewStyle=1\n[Preview]\nIsOn=1\n",
         [] {
             EXPECT_EQ(FileListViewStyle, vsThumbnails); // thumbnails are available here
             EXPECT_TRUE(PreviewIsOn);
         }},
        {"[Main]\nMaximize=yes\nHeight=abc\nWidth=\n[FileList]\nViewStyle=42\n[Master_Recovery]\nType=-1\n"
         "[HexViewer]\nFontSize=99999999999\n",
         [] {
             // Unusable values do not stop the reading. The text "abc" and the empty width give
             // the default size, view style 42 gives vsDetails, type -1 gives rtSave, and a font
             // size too large for a 32-bit integer gives 10.
             EXPECT_TRUE(MainMaximize);
             EXPECT_EQ(MainHeight, 768);
             EXPECT_EQ(MainWidth, 1024);
             EXPECT_EQ(FileListViewStyle, vsDetails);
             EXPECT_EQ(MasterRecoveryType, rtSave);
             EXPECT_EQ(HexViewerFontSize, 10);
         }},
        {"[main]\nlanguage=Polish\nDONTASKONCLOSE=7\n[master]\nShowOnStartup=1\n",
         [] {
             // Section and key names are matched without regard to case, and any number other than
             // 0, here 7, switches a flag on.
             EXPECT_EQ(MainLanguage, "Polish");
             EXPECT_TRUE(MainDontAskOnClose);
             EXPECT_TRUE(MasterShowOnStartup);
         }},
        {"\xEF\xBB\xBF[Master_Recovery]\nUnknownSymbols=\nPath=/t\xC3\xA9st\n",
         [] {
             // The three signature bytes in front must not hide the first section. The empty
             // symbol is a choice of the user and does not turn into the default "_".
             EXPECT_EQ(MasterRecoveryUnknownSymbols, "");
             EXPECT_EQ(MasterRecoveryPath, "/t\xC3\xA9st");
         }},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.File);
        WriteFile(SettingsFile(), Case.File);
        // The reset inside Restart keeps the values of one case out of the next.
        Restart();
        Case.Check();
    }
}

TEST_F(SettingsTest, SaveKeepsUnknownSectionsKeysAndTheEngineerKey)
{
    WriteFile(SettingsFile(), "\xEF\xBB\xBF; written by a newer version\n[Main]\nLanguage=English\nEngineerMode=1\n"
                              "FutureKey=abc\n\n[NewSection]\nX=1\n");
    Restart();
    EXPECT_TRUE(MainEngineerMode);
    // The variable is now off while the file still says 1. The save must leave the file's line
    // alone.
    MainEngineerMode = false;
    SaveSettings();
    const std::string Text = ReadFile(SettingsFile());
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(Text.rfind("\xEF\xBB\xBF", 0), 0u) << "the file starts with the UTF-8 signature";
    EXPECT_NE(Text.find("; written by a newer version\n"), std::string::npos);
    EXPECT_NE(Text.find("FutureKey=abc\n"), std::string::npos);
    EXPECT_NE(Text.find("[NewSection]\nX=1\n"), std::string::npos);
    EXPECT_NE(Text.find("EngineerMode=1\n"), std::string::npos) << "an engineer's key stays";

    // A file without the key never gains it as off.
    WriteFile(SettingsFile(), "[Main]\nLanguage=English\n");
    Restart();
    SaveSettings();
    // Together with the checks around it this fixes the rule: the key is written when the mode is
    // on, and an off mode neither adds the key nor changes an existing one.
    EXPECT_EQ(ReadFile(SettingsFile()).find("EngineerMode"), std::string::npos);
    MainEngineerMode = true;
    SaveSettings();
    EXPECT_NE(ReadFile(SettingsFile()).find("EngineerMode=1\n"), std::string::npos);
}

TEST_F(SettingsTest, FileAndKeyAreTheUsersAlone)
{
    // A connection value gives the save something to protect, so the key file examined below comes
    // into being.
    MasterFTPServerName = "ftp.example.test";
    SaveSettings();
    struct stat Status
    {};
    ASSERT_EQ(stat(SettingsFile().c_str(), &Status), 0);
    // The mask drops the file type bits and leaves the permissions: reading and writing for the
    // owner, nothing for others.
    EXPECT_EQ(Status.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(GetSecretKeyFileName().c_str(), &Status), 0);
    EXPECT_EQ(Status.st_mode & 0777, 0600u);
    EXPECT_EQ(Status.st_size, 32);
    ASSERT_EQ(stat(GetUserConfigPath().c_str(), &Status), 0);
    // A folder also needs the execute bit, without which its owner could not open the files
    // inside.
    EXPECT_EQ(Status.st_mode & 0777, 0700u);
    // The key lives in the user's folder even though the settings file is beside the program, so a
    // copy of the program folder does not carry the key along.
    EXPECT_EQ(GetSecretKeyFileName(), (FConfig.Path() / "velmora-raid-recovery" / "secret.key").string());
}

TEST_F(SettingsTest, ProtectedValuesAreNotReadableAndBelongToTheKey)
{
    MasterFTPServerName = "ftp.example.test";
    MasterFTPUserName = "alice.ftp-user";
    MasterFTPPassword = "s3cret-Passw0rd";
    // The passwords reach the file only with this flag and its proxy counterpart set, and the
    // checks after Restart depend on them being there.
    MasterFTPRememberPassword = true;
    MasterFTPRemoteDir = "/backup";
    MasterFTPProxyServerName = "proxy.example.test";
    MasterFTPProxyUserName = "bob.proxy-user";
    MasterFTPProxyPassword = "proxy-pass";
    MasterFTPProxyRememberPassword = true;
    SaveSettings();
    const std::string Text = ReadFile(SettingsFile());
    // The values hold characters outside the ciphertext's alphabet, so no random text contains them.
    for (const char* Plain : {"ftp.example.test", "alice.ftp-user", "s3cret-Passw0rd", "/backup", "proxy.example.test",
                              "bob.proxy-user", "proxy-pass"}) {
        SCOPED_TRACE(Plain);
        EXPECT_EQ(Text.find(Plain), std::string::npos);
    }
    // The same value twice gives two different texts (a new nonce each time).
    EXPECT_NE(ProtectValue("same"), ProtectValue("same"));
    // An empty value stays empty in both directions and gets no prefix.
    EXPECT_EQ(ProtectValue(""), "");
    EXPECT_EQ(UnprotectValue(""), "");

    Restart();
    EXPECT_EQ(MasterFTPServerName, "ftp.example.test");
    EXPECT_EQ(MasterFTPUserName, "alice.ftp-user");
    EXPECT_EQ(MasterFTPPassword, "s3cret-Passw0rd");
    EXPECT_EQ(MasterFTPRemoteDir, "/backup");
    EXPECT_EQ(MasterFTPProxyPassword, "proxy-pass");

    // Another user's key: every protected value reads as empty, the rest as written.
    TTempDir OtherUser;
    // Only the user's folder changes. The settings file stays in the program folder, so the new
    // user reads values protected with the first key.
    setenv("XDG_CONFIG_HOME", OtherUser.Path().c_str(), 1);
    // The result is not needed; the call is made so that this user has a key, but a different one.
    ProtectValue("makes a key of its own");
    Restart();
    EXPECT_EQ(MasterFTPServerName, "");
    EXPECT_EQ(MasterFTPPassword, "");
    EXPECT_EQ(MasterFTPProxyUserName, "");
    // This flag is stored as plain text. Its survival shows that the file was read and that only
    // the protected values were dropped.
    EXPECT_TRUE(MasterFTPRememberPassword);
    // And without any key at all.
    TTempDir NoKey;
    // The folder is new and nothing is protected in it, so the following read finds the values but
    // no key.
    setenv("XDG_CONFIG_HOME", NoKey.Path().c_str(), 1);
    Restart();
    EXPECT_EQ(MasterFTPServerName, "");
    EXPECT_FALSE(std::filesystem::exists(GetSecretKeyFileName())) << "reading never makes a key";
    // A damaged protected text reads as empty too.
    setenv("XDG_CONFIG_HOME", FConfig.Path().c_str(), 1);
    std::string Damaged = ProtectValue("value");
    // One character in the middle is exchanged for a different letter. Testing for 'A' first
    // guarantees a real change, whatever the random text holds at that place.
    Damaged[Damaged.size() / 2] = Damaged[Damaged.size() / 2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(UnprotectValue(Damaged), "");
    // The prefix alone and a prefix followed by characters that cannot be ciphertext both give an
    // empty value, not an error.
    EXPECT_EQ(UnprotectValue("vrr1:"), "");
    EXPECT_EQ(UnprotectValue("vrr1:!!!"), "");
}

TEST_F(SettingsTest, PasswordsReachTheFileOnlyWhenRemembered)
{
    MasterFTPPassword = "typed";
    MasterFTPRememberPassword = false;
    MasterFTPProxyPassword = "typed too";
    MasterFTPProxyRememberPassword = false;
    SaveSettings();
    const std::string Text = ReadFile(SettingsFile());
    EXPECT_NE(Text.find("[Master_FTP]"), std::string::npos);
    // The line break in front ties the match to the key named exactly Password, since a longer key
    // ending in that word would not follow a line break. The key is present but has no value.
    EXPECT_NE(Text.find("\nPassword=\n"), std::string::npos);
    Restart();
    EXPECT_EQ(MasterFTPPassword, "");
    EXPECT_EQ(MasterFTPProxyPassword, "");
}

TEST_F(SettingsTest, LegacyValuesNeedTheirConstants)
{
    // Scrambled by the earlier versions' steps with multiplier 0x6D4B, addend 0x3A91, key 0xB5C2.
    const std::string Legacy = "E9E54365119B05AA7CCA55CFC185A634";
    const std::string Plain = "Pa\xC3\x9F w0rd";
    // The constants may be written in hexadecimal or decimal: 14993 is the 0x3A91 named above.
    const std::string Constants = "[LegacyProtection]\nMultiplier=0x6D4B\nAddend=14993\nStartKey=0xB5C2\n";
    // Four hexadecimal digits carry one character: the 32 digits of Legacy make eight groups for
    // the eight characters of Plain, and eight digits give "ab". In the last case the start key
    // 70000 exceeds 65535, the largest 16-bit number, and makes the set of constants unusable.
    struct
    {
        std::string Configuration;
        std::string Value;
        std::string Expected;
    } const Cases[] = {
        {Constants, Legacy, Plain},
        {Constants, Legacy + "AB", Plain},   // a last group of fewer than four characters is ignored
        {Constants, "ZZZZ" + Legacy, Plain}, // a group that is not hexadecimal adds nothing
        {Constants, "2BD4E380", "ab"},
        {Constants, "2BD", ""}, // shorter than one group
        {"", Legacy, ""},       // without the constants a legacy value is unusable
        {"[LegacyProtection]\nMultiplier=0x6D4B\nAddend=14993\nStartKey=70000\n", Legacy, ""},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Configuration + Case.Value);
        // The constants come from the same file as the password, so each case brings its complete
        // configuration with it.
        WriteFile(SettingsFile(), Case.Configuration + "[Main]\nLanguage=English\n[Master_FTP]\nPassword=" +
                                      Case.Value + "\nRememberPassword=1\n");
        Restart();
        EXPECT_EQ(MasterFTPPassword, Case.Expected);
    }
    // The next save writes the protected form, and never the constants' section away.
    WriteFile(SettingsFile(), Constants + "[Master_FTP]\nPassword=" + Legacy + "\nRememberPassword=1\n");
    Restart();
    // The value was read in its old form, so this save converts it. The last Restart then has to
    // get the same password from the new form.
    SaveSettings();
    const std::string Text = ReadFile(SettingsFile());
    EXPECT_EQ(Text.find(Legacy), std::string::npos);
    EXPECT_NE(Text.find("Password=vrr1:"), std::string::npos);
    EXPECT_NE(Text.find("Multiplier=0x6D4B"), std::string::npos);
    Restart();
    EXPECT_EQ(MasterFTPPassword, Plain);
}

TEST_F(SettingsTest, LinksAreConfigurationOfTheInstallation)
{
    // The blanks around the site address are deliberate: the variable gets the trimmed text, while
    // the line in the file has to survive a save with its blanks.
    WriteFile(SettingsFile(), "[Main]\nLanguage=Deutsch\n[Links]\nSite= https://example.test \n"
                              "SupportEmail=help@example.test\nTwitter=https://social.example.test/v\n");
    Restart();
    EXPECT_EQ(LinksSiteAddress, "https://example.test");
    // The language read from the same file selects the "de" part of the address.
    EXPECT_EQ(GetSupportURL(), "https://example.test/de/support.php");
    EXPECT_EQ(GetSupportEmail(), "help@example.test");
    EXPECT_EQ(GetSocialLink(2), "https://social.example.test/v");
    SaveSettings();
    EXPECT_NE(ReadFile(SettingsFile()).find("Site= https://example.test \n"), std::string::npos)
        << "the program never rewrites them";
}

TEST_F(SettingsTest, AnInstalledProgramKeepsTheFileInTheUsersFolder)
{
    // This replaces the temporary folder chosen in SetUp. As the new one is not portable, the
    // settings file is expected under FConfig.
    SetProgramFolder("/usr/lib/velmora-raid-recovery");
    EXPECT_FALSE(IsPortableProgramFolder());
    const std::string Expected = (FConfig.Path() / "velmora-raid-recovery" / "Settings.ini").string();
    EXPECT_EQ(GetSettingsFileName(), Expected);
    MainTreeWidth = 333;
    // The user's folder is still empty at this point, so the save has to create the subfolder
    // before it can write the file.
    SaveSettings();
    ASSERT_TRUE(std::filesystem::exists(Expected));
    Restart();
    EXPECT_EQ(MainTreeWidth, 333);
}

TEST_F(SettingsTest, ALinkInPlaceOfTheFileIsNeitherReadNorFollowed)
{
    // The target lies outside the program folder and holds a valid settings text with another
    // language, so following the link would be noticed at once.
    const std::string Target = (FConfig.Path() / "elsewhere.txt").string();
    WriteFile(Target, "[Main]\nLanguage=Polish\n");
    ASSERT_EQ(symlink(Target.c_str(), SettingsFile().c_str()), 0);
    Restart();
    EXPECT_EQ(MainLanguage, "English") << "the linked file is not read";
    SaveSettings();
    EXPECT_EQ(ReadFile(Target), "[Main]\nLanguage=Polish\n") << "the linked file is not written";
    struct stat Status
    {};
    // lstat describes the entry itself, where stat would follow a link and report its target. A
    // regular file here means that the save put a new file in place of the link.
    ASSERT_EQ(lstat(SettingsFile().c_str(), &Status), 0);
    EXPECT_TRUE(S_ISREG(Status.st_mode));
}

TEST_F(SettingsTest, RunThroughSudoTheFilesBelongToTheInvokingUser)
{
    // Only root may give a file to another user, so without it the setup of this test cannot be
    // done.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand files to another user";
    // Ownership is stored as a number, so no account with this id has to exist.
    constexpr uint32_t cUser = 54321;
    // The folder changes hands before the save, because its owner decides whether the file may be
    // kept beside the program.
    ASSERT_EQ(chown(FProgram.Path().c_str(), cUser, cUser), 0);
    setenv("SUDO_UID", "54321", 1);
    setenv("SUDO_GID", "54321", 1);
    uint32_t UserId = 0;
    uint32_t GroupId = 0;
    ASSERT_TRUE(GetInvokingUser(UserId, GroupId));
    EXPECT_EQ(UserId, cUser);
    EXPECT_TRUE(IsPortableProgramFolder()) << "the invoking user owns the program folder";
    SaveSettings();
    struct stat Status
    {};
    ASSERT_EQ(stat(SettingsFile().c_str(), &Status), 0);
    // The process runs as root, so a new file would belong to root. With mode 0600 the invoking
    // user could then not read the settings, hence the check of owner and group.
    EXPECT_EQ(Status.st_uid, cUser);
    EXPECT_EQ(Status.st_gid, cUser);
    EXPECT_EQ(Status.st_mode & 0777, 0600u);
    // A folder the invoking user could not write is not portable, even though root can.
    ASSERT_EQ(chown(FProgram.Path().c_str(), 0, 0), 0);
    // SUDO_UID is still set here, so the answer follows the invoking user's rights and not those
    // of the process.
    EXPECT_FALSE(IsPortableProgramFolder());
    // Ids that are not numbers, or root's own, name no invoking user.
    for (const char* Value : {"abc", "0", "", "12x"}) {
        SCOPED_TRACE(Value);
        // SUDO_GID keeps its valid number, so the refusal comes from the user id alone. "12x"
        // shows that the whole text must be a number, not just its beginning.
        setenv("SUDO_UID", Value, 1);
        EXPECT_FALSE(GetInvokingUser(UserId, GroupId));
    }
}
