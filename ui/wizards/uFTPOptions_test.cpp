// Tests of the FTP options frame and the FTP recovery options page: Next only with a server name,
// Enter as Next, the proxy controls following their box, and the passwords in Settings.ini only
// when remembered (then protected, and read back as typed); the replacement character page.
#include "uFTPOptions.h"

#include "UiTestSupport.h"

#include "e_uGlobals.h"
#include "uFTPRecoveryOptions.h"
#include "uFunctions.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTest>

#include <fstream>

namespace {

// A missing file reads as empty, which would satisfy any check that a text is absent; the caller
// must first make sure of some expected content.
std::string ReadFile(const std::filesystem::path& APath)
{
    std::ifstream Stream(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(Stream), {});
}

// Points the configuration and program folders at temporary ones, so the tests neither read nor
// change the settings of the user running them. Settings are reset after the switch.
class TFTPOptionsTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        const char* Config = std::getenv("XDG_CONFIG_HOME");
        // The optional keeps an unset variable apart from one set to an empty string, so TearDown
        // can restore either state.
        FOldConfig = Config != nullptr ? std::optional<std::string>(Config) : std::nullopt;
        setenv("XDG_CONFIG_HOME", FConfig.Path().c_str(), 1);
        SetProgramFolder(FProgram.Path().string());
        ResetSettings();
    }
    void TearDown() override
    {
        if (FOldConfig)
            setenv("XDG_CONFIG_HOME", FOldConfig->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        TUiTest::TearDown();
    }

    TTempDir FProgram;
    TTempDir FConfig;
    std::optional<std::string> FOldConfig;
};

} // namespace

TEST_F(TFTPOptionsTest, NextNeedsAServerNameAndEnterActsAsNext)
{
    TfrmFTPOptions Frame;
    // Starts as true, so the first check proves that PrepareInfo reported false and did not merely
    // stay silent.
    bool NextEnabled = true;
    int NextClicks = 0;
    Frame.OnSetNextEnabled = [&](QObject*, bool AEnabled) { NextEnabled = AEnabled; };
    Frame.OnNextClick = [&](QObject*) { ++NextClicks; };
    Frame.PrepareInfo();
    EXPECT_FALSE(NextEnabled);
    QTest::keyClicks(Frame.edServerName, "   ");
    EXPECT_FALSE(NextEnabled);
    // Typed behind the three blanks, so the edit holds "   h": enough for Next, and handed out
    // untrimmed.
    QTest::keyClicks(Frame.edServerName, "h");
    EXPECT_TRUE(NextEnabled);
    EXPECT_EQ(Frame.ServerName(), "   h");
    // The three proxy edits are disabled at this point, yet the filter sees their key events too,
    // which brings the count to seven.
    for (QLineEdit* Edit : {Frame.edServerName, Frame.edUserName, Frame.edPassword, Frame.edRemoteDir,
                            Frame.edProxyServerName, Frame.edProxyUserName, Frame.edProxyPassword})
        QTest::keyClick(Edit, Qt::Key_Return);
    EXPECT_EQ(NextClicks, 7);
    EXPECT_FALSE(Frame.edProxyServerName->isEnabled());
    Frame.cbUseProxy->setChecked(true);
    EXPECT_TRUE(Frame.edProxyServerName->isEnabled());
    EXPECT_TRUE(Frame.cbProxyRememberPassword->isEnabled());
}

// A remembered password is in the settings file only protected, and comes back as typed; one not
// remembered is not written, yet the frame still hands it over.
TEST_F(TFTPOptionsTest, PasswordsReachTheSettingsFileOnlyWhenRemembered)
{
    struct TCase
    {
        bool Remember;
        bool ProxyRemember;
    };
    // The two cases are mirror images, so mixing up the server's and the proxy's remember flag
    // fails in both. The trace shows them as 10 and 01.
    for (const TCase Case : {TCase{true, false}, TCase{false, true}}) {
        SCOPED_TRACE(std::to_string(Case.Remember) + std::to_string(Case.ProxyRemember));
        ResetSettings();
        TfrmFTPOptions Frame;
        Frame.PrepareInfo();
        Frame.edServerName->setText("ftp.example.org:2121");
        Frame.edUserName->setText("someone");
        Frame.edPassword->setText("server-secret-1");
        Frame.cbRememberPassword->setChecked(Case.Remember);
        Frame.cbUseProxy->setChecked(true);
        Frame.edProxyServerName->setText("proxy.example.org");
        Frame.edProxyPassword->setText("proxy-secret-2");
        Frame.cbProxyRememberPassword->setChecked(Case.ProxyRemember);
        Frame.ApplySettings(false);
        // Applying the settings must not empty the edit, even in the case where the password was
        // not to be remembered.
        EXPECT_EQ(Frame.Password(), "server-secret-1");
        SaveSettings();
        const std::string File = ReadFile(GetSettingsFileName());
        // Proves that the file was written with its FTP section; otherwise the searches below
        // would succeed on an empty text.
        ASSERT_NE(File.find("[Master_FTP]"), std::string::npos);
        // The server and user names must not appear in clear either, whichever password is
        // remembered.
        for (const char* Clear : {"server-secret-1", "proxy-secret-2", "ftp.example.org", "someone"})
            EXPECT_EQ(File.find(Clear), std::string::npos) << Clear;
        // Wipes the globals, so the values checked next can come only from the file.
        ResetSettings();
        LoadSettings();
        EXPECT_EQ(MasterFTPServerName, "ftp.example.org:2121");
        EXPECT_EQ(MasterFTPPassword, Case.Remember ? "server-secret-1" : "");
        EXPECT_EQ(MasterFTPProxyPassword, Case.ProxyRemember ? "proxy-secret-2" : "");
        EXPECT_TRUE(MasterFTPProxyUse);
        // A fresh frame checks the way back into the controls, including that the stored proxy
        // choice enables its edits.
        TfrmFTPOptions Again;
        Again.PrepareInfo();
        EXPECT_EQ(Again.Password(), Case.Remember ? "server-secret-1" : "");
        EXPECT_TRUE(Again.edProxyServerName->isEnabled());
    }
}

TEST_F(TFTPOptionsTest, RecoveryOptionsKeepOneAllowedReplacementCharacter)
{
    MasterRecoveryFolders = false;
    MasterRecoveryReplaceSymbols = false;
    // Two characters are stored on purpose: the page has to cut them down to the first, "#".
    MasterRecoveryUnknownSymbols = "#+";
    TfrmFTPRecoveryOptions Page;
    Page.PrepareInfo();
    EXPECT_FALSE(Page.cbRestoreFolders->isChecked());
    EXPECT_FALSE(Page.edUnknownSymbols->isEnabled());
    EXPECT_EQ(Page.edUnknownSymbols->text().toStdString(), "#");
    Page.cbReplaceSymbols->setChecked(true);
    EXPECT_TRUE(Page.edUnknownSymbols->isEnabled());
    // A refused character leaves "#" in place, while the accepted "-" typed next replaces it and
    // is not appended, so the field holds one character throughout.
    QTest::keyClicks(Page.edUnknownSymbols, "?");
    EXPECT_EQ(Page.edUnknownSymbols->text().toStdString(), "#");
    QTest::keyClicks(Page.edUnknownSymbols, "-");
    EXPECT_EQ(Page.edUnknownSymbols->text().toStdString(), "-");
    Page.ApplySettings(false);
    EXPECT_TRUE(MasterRecoveryReplaceSymbols);
    EXPECT_EQ(MasterRecoveryUnknownSymbols, "-");
}
