// The recovery wizard's FTP target as a user goes through it by mouse and keyboard, over the
// recovery wizard's FAT32 volume and pyftpdlib on 127.0.0.1: the type page, the recovery options,
// the server page (Next only with a server name), the folder browser (a new folder chosen as the
// destination), and the upload; the files land on the server equal to mcopy's export. Every page
// is drawn (with VELMORA_SCREENSHOT_DIR set the pictures are written there, under xvfb-run).
#include "uRecoveryMaster.h"

#include "FTPTestSupport.h"
#include "RecoveryTestSupport.h"
#include "UiTestSupport.h"

#include "e_uGlobals.h"
#include "uFTPClient.h"
#include "uFTPOptions.h"
#include "uFTPRecoveryOptions.h"
#include "uFTPUpload.h"
#include "uRecoverType.h"

#include <QCheckBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

namespace {

// Makes one shell word of the text. A single quote cannot be escaped inside single quotes, so the
// quoting is closed, an escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
std::string Quoted(const std::string& AText)
{
    std::string Result = "'";
    for (char C : AText)
        Result += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Result + "'";
}

// Lowers the keys and leaves the values alone, so that two exports can be compared when they
// differ in the case of file names. Keys that become equal collapse into one, and the later value
// stays.
std::map<std::string, std::string> Lowered(const std::map<std::string, std::string>& AMap)
{
    std::map<std::string, std::string> Result;
    for (const auto& [Key, Value] : AMap)
        Result[QString::fromStdString(Key).toLower().toStdString()] = Value;
    return Result;
}

// Checks that a user could really press the widget before sending the click. A failed ASSERT
// leaves this helper but not its caller, which is why the caller checks the active page after its
// clicks.
void Click(QWidget* AWidget)
{
    ASSERT_NE(AWidget, nullptr);
    ASSERT_TRUE(AWidget->isVisible() && AWidget->isEnabled()) << AWidget->objectName().toStdString();
    SendClick(AWidget, AWidget->rect().center());
}

class TFTPJourneyTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        // These settings are globals that outlive a test, so the ones used here get known values
        // first. The type starts as rtSave, which makes the choice of FTP a real step of the
        // journey.
        MasterRecoveryRemember = false;
        MasterRecoveryType = rtSave;
        MasterAutoClose = false;
        MasterRecoveryFolders = true;
        MasterRecoveryReplaceSymbols = true;
        MasterFTPServerName.clear();
        MasterFTPUserName.clear();
        MasterFTPPassword.clear();
        MasterFTPRemoteDir.clear();
        MasterFTPPassiveMode = true;
        MasterFTPProxyUse = false;
        FRoot = FWork.Path() / "root";
        std::filesystem::create_directories(FRoot);
    }

    TTempDir FWork;
    std::filesystem::path FRoot;
};

} // namespace

TEST_F(TFTPJourneyTest, FilesGoToTheServerThroughTheWizard)
{
    if (RunCommand("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") != 0) {
        if (IsCI())
            FAIL() << "missing tool: python3-pyftpdlib";
        GTEST_SKIP() << "missing tool: python3-pyftpdlib";
    }
    VELMORA_NEED_TOOL("mcopy");
    const TFixtureImage Fixture = FindFixtureImage("recovery-fat32");
    // An unavailable image skips the test, while an error in obtaining it fails the test; the skip
    // reason has to be looked at first.
    if (!Fixture.SkipReason.empty())
        GTEST_SKIP() << Fixture.SkipReason;
    ASSERT_TRUE(Fixture.Error.empty()) << Fixture.Error;
    const int32_t Drive = MountAndAnalyse(Fixture.Image);
    ASSERT_GE(Drive, 0);
    const TRecoveryFiles Forest = FoundForest(Drive, false);
    std::string Error;
    auto Server = TFTPTestServer::StartPyftpd(FWork.Path(), FRoot, {}, Error);
    ASSERT_TRUE(Server) << Error;

    const QString Folder = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    // The widget is drawn in every run, so a page that yields no picture fails even when no folder
    // for the pictures is set.
    auto Shoot = [&](QWidget& AWidget, const char* AName) {
        const QPixmap Picture = AWidget.grab();
        EXPECT_FALSE(Picture.isNull()) << AName;
        if (!Folder.isEmpty())
            Picture.save(Folder + "/ftp-" + AName + ".png");
    };
    // The warning before a login without TLS, answered OK; the new folder's name typed.
    TModalAnswers Dialogs([&](QWidget* ADialog) {
        // Answers the name prompt that the new-folder action opens further down; other dialogs are
        // left alone.
        if (auto* Input = qobject_cast<QInputDialog*>(ADialog)) {
            Input->setTextValue("incoming");
            Input->accept();
            return true;
        }
        return false;
    });
    TMessageAnswers Messages({true, true, true});

    bool Ran = false;
    // Remembers the depth of event loops before the wizard starts. The timer waits until a deeper
    // loop runs, which means that the wizard is up and handling events.
    const int BaseLevel = QThread::currentThread()->loopLevel();
    QTimer Starter;
    Starter.setInterval(1);
    QObject::connect(&Starter, &QTimer::timeout, [&] {
        TfRecoveryMaster* Form = RecoveryMasterForm();
        if (Form == nullptr || !Form->isVisible() || QThread::currentThread()->loopLevel() <= BaseLevel)
            return;
        // Stopped before the first step, because the steps run event loops of their own while they
        // wait, and a further tick would start the whole journey again inside itself.
        Starter.stop();
        Ran = true;
        TfRecoveryMaster& W = *Form;
        Shoot(W, "type");
        Click(W.frmCheckRecoverType->rbUploadFTP);
        Click(W.btnNext);
        ASSERT_EQ(W.FActivePage, 7);
        Shoot(W, "recovery-options");
        Click(W.btnNext);
        ASSERT_EQ(W.FActivePage, 8);
        EXPECT_FALSE(W.btnNext->isEnabled());
        // Blanks are no server name, so Next stays off. They are cleared afterwards, as they would
        // otherwise stand in front of the address.
        QTest::keyClicks(W.frmFTPOptions->edServerName, "   ");
        EXPECT_FALSE(W.btnNext->isEnabled());
        W.frmFTPOptions->edServerName->clear();
        QTest::keyClicks(W.frmFTPOptions->edServerName, QString("127.0.0.1:%1").arg(Server->Port()));
        EXPECT_TRUE(W.btnNext->isEnabled());
        QTest::keyClicks(W.frmFTPOptions->edUserName, "u");
        QTest::keyClicks(W.frmFTPOptions->edPassword, "p");
        Shoot(W, "server");
        // Enter in an edit acts as Next.
        QTest::keyClick(W.frmFTPOptions->edPassword, Qt::Key_Return);
        ASSERT_EQ(W.FActivePage, 9);
        // The page is shown before the login and the first listing are through; its controls come
        // back when it is ready for the user.
        ASSERT_TRUE(WaitUntil([&] { return W.frmFTPClient->ControlsEnabled(); }));
        ASSERT_EQ(Messages.Answered(), 1u);
        EXPECT_NE(Messages.Texts()[0].find("encrypted"), std::string::npos);
        // The prompt is answered by Dialogs above. The new name has to appear in the list before
        // it can be clicked.
        W.frmFTPClient->actNewDir->trigger();
        ASSERT_TRUE(WaitUntil([&] {
            const std::vector<std::string> Names = W.frmFTPClient->ShownNames();
            return std::find(Names.begin(), Names.end(), "incoming") != Names.end();
        }));
        QTreeWidgetItem* Item = W.frmFTPClient->FFileView->findItems("incoming", Qt::MatchExactly).value(0);
        ASSERT_NE(Item, nullptr);
        // visualItemRect gives viewport coordinates, so the click goes to the viewport and not to
        // the tree widget.
        const QRect Place = W.frmFTPClient->FFileView->visualItemRect(Item);
        SendClick(W.frmFTPClient->FFileView->viewport(), Place.center());
        EXPECT_EQ(W.frmFTPClient->DestPath(), "/incoming/");
        Shoot(W, "browser");
        Click(W.btnNext);
        ASSERT_EQ(W.FActivePage, 10);
        Shoot(W, "upload");
        // Checked straight after the click, so the upload must have finished by the time Click
        // returns.
        EXPECT_FALSE(W.frmFTPUpload->HasErrors());
        EXPECT_TRUE(W.btnNext->isEnabled());
        Click(W.btnNext);
    });
    Starter.start();
    // Blocks until the last Next closes the wizard. Ran then tells a completed start of the steps
    // from a wizard that returned without them.
    ShowRecoveryMaster([&] { return Forest; });
    EXPECT_TRUE(Ran);
    EXPECT_EQ(RecoveryMasterForm(), nullptr);
    // The password was not remembered, so it was not kept.
    EXPECT_TRUE(MasterFTPPassword.empty());
    EXPECT_EQ(MasterFTPServerName, "127.0.0.1:" + std::to_string(Server->Port()));

    const std::filesystem::path Copy = FWork.Path() / "mcopy";
    std::filesystem::create_directories(Copy);
    // mcopy reads the same image independently and supplies the expected files. The three folders
    // named here are those the wizard is expected to have uploaded.
    ASSERT_EQ(RunCommand("MTOOLS_SKIP_CHECK=1 TZ=UTC mcopy -s -m -n -i " + Quoted(Fixture.Image.string()) +
                         " ::/docs ::/other ::/big " + Quoted(Copy.string()) + " >/dev/null 2>&1"),
              0);
    // The wizard's files lie below the folder picked in the browser, so the comparison starts at
    // "incoming". Missing, extra and changed files all make the maps differ.
    EXPECT_EQ(Lowered(Sha256Below(FRoot / "incoming")), Lowered(Sha256Below(Copy)));
}
