// Tests of the recovery wizard over the program's binding and the real engine, on the analysis
// wizard's FAT32 volume: both targets through their pages to the finish page, the files fetched
// once, the remembered kind, Cancel during a save (nothing short left, the finish page says so),
// the auto-close only after a full success, one wizard at a time; and every page and dialog drawn
// (with VELMORA_SCREENSHOT_DIR set the pictures are written there, under xvfb-run).
#include "uRecoveryMaster.h"

#include "RecoveryTestSupport.h"
#include "UiTestSupport.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uEngineServices.h"
#include "uFileExists.h"
#include "uRecoverType.h"
#include "uRename.h"
#include "uSaveOptions.h"
#include "uSaveProgress.h"
#include "uSystemIcons.h"
#include "uZIPOptions.h"
#include "uZIPProgress.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <fstream>

namespace {

std::string Quoted(const std::string& AText)
{
    std::string Result = "'";
    for (char C : AText)
        Result += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Result + "'";
}

class TRecoveryMasterTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        BindEngineServices();
        MasterRecoveryRemember = false;
        MasterRecoveryType = rtSave;
        MasterAutoClose = false;
        MasterRecoveryFolders = true;
        MasterRecoveryReplaceSymbols = true;
        MasterRecoveryPath.clear();
        MasterZIPFile.clear();
    }
    void TearDown() override
    {
        SetProcessMessagesHook({});
        SetPumpClock({});
        UnbindEngineServices();
        TUiTest::TearDown();
    }

    bool Prepare()
    {
        const TFixtureImage Fixture = FindFixtureImage("wizard-fat32");
        FSkip = Fixture.SkipReason;
        if (!FSkip.empty() || !Fixture.Error.empty())
            return false;
        FDrive = MountAndAnalyse(Fixture.Image);
        FForest = FoundForest(FDrive, false);
        return FDrive >= 0 && !FForest.empty();
    }

    // Opens the wizard through the program's service and runs the script on it once its own event
    // loop runs; the wizard is closed afterwards whatever the script did. Whether it was still open
    // when the script ended.
    bool RunWizard(const std::function<void(TfRecoveryMaster&)>& AScript)
    {
        bool Ran = false;
        bool Open = false;
        const int BaseLevel = QThread::currentThread()->loopLevel();
        QTimer Starter;
        Starter.setInterval(1);
        QObject::connect(&Starter, &QTimer::timeout, [&] {
            TfRecoveryMaster* Form = RecoveryMasterForm();
            if (Form == nullptr || !Form->isVisible() || QThread::currentThread()->loopLevel() <= BaseLevel)
                return;
            Starter.stop();
            Ran = true;
            AScript(*Form);
            Open = Form->isVisible();
            if (Form->isVisible())
                Form->done(0);
        });
        Starter.start();
        FFetches = 0;
        Services.Wizards->ShowRecoveryMaster([this] {
            ++FFetches;
            return FForest;
        });
        EXPECT_TRUE(Ran);
        EXPECT_EQ(RecoveryMasterForm(), nullptr);
        EXPECT_FALSE(Services.Wizards->IsRecoveryMasterVisible());
        return Open;
    }

    static std::string Text(const QLabel* ALabel) { return ALabel->text().toStdString(); }

    TTempDir FFolder;
    int32_t FDrive = -1;
    TRecoveryFiles FForest;
    int FFetches = 0;
    std::string FSkip;
};

#define PREPARE_OR_SKIP()                                                                                              \
    if (!Prepare()) {                                                                                                  \
        if (!FSkip.empty())                                                                                            \
            GTEST_SKIP() << FSkip;                                                                                     \
        FAIL() << "the wizard's volume was not analysed";                                                              \
    }

} // namespace

// To a folder, back to the type page, and into a ZIP archive: the pages, buttons and headings of
// both ways, the files asked for once, and the finish page of a full success.
TEST_F(TRecoveryMasterTest, BothTargetsThroughTheirPages)
{
    VELMORA_NEED_TOOL("unzip");
    PREPARE_OR_SKIP();
    const std::filesystem::path Target = FFolder.Path() / "out";
    const std::filesystem::path Archive = FFolder.Path() / "files.zip";
    const bool Open = RunWizard([&](TfRecoveryMaster& AForm) {
        EXPECT_EQ(AForm.windowTitle().toStdString(), Lang::Master[0]);
        ASSERT_EQ(AForm.FActivePage, 0);
        EXPECT_EQ(Text(AForm.lblHeading), Lang::MasterRecoverType[0]);
        EXPECT_FALSE(AForm.actBack->isVisible());
        EXPECT_EQ(AForm.actNext->text().toStdString(), Lang::e_Controls[18] + " >");
        EXPECT_TRUE(AForm.frmCheckRecoverType->cbRememberMyChoice->isVisible());
        AForm.actNext->trigger();
        ASSERT_EQ(AForm.FActivePage, 3);
        EXPECT_EQ(FFetches, 1);
        EXPECT_EQ(AForm.actNext->text().toStdString(), Lang::e_Controls[21]);
        EXPECT_EQ(Text(AForm.lblHeading), Lang::MasterSaveOptions[0]);
        AForm.frmSaveOptions->edPath->setText(QString::fromStdString(Target.string()));
        AForm.actNext->trigger();
        ASSERT_EQ(AForm.FActivePage, 1);
        EXPECT_TRUE(AForm.FOutcome.FullSuccess());
        EXPECT_EQ(AForm.FOutcome.Written, 4);
        EXPECT_EQ(Text(AForm.lblHeading), Lang::MasterFinish[0]);
        EXPECT_EQ(AForm.actNext->text().toStdString(), Lang::e_Controls[19]);
        EXPECT_FALSE(AForm.actCancel->isEnabled());
        EXPECT_TRUE(AForm.frmFinish->cbAutoClose->isVisible());
        EXPECT_FALSE(AForm.frmFinish->cbOpenFolder->isVisible());
        EXPECT_EQ(MasterRecoveryPath, Target.string()) << "the page's settings are kept";

        AForm.actBack->trigger();
        ASSERT_EQ(AForm.FActivePage, 0);
        AForm.frmCheckRecoverType->rbCreateZIP->setChecked(true);
        AForm.actNext->trigger();
        ASSERT_EQ(AForm.FActivePage, 5);
        EXPECT_EQ(FFetches, 1) << "the files are asked for once";
        EXPECT_EQ(MasterRecoveryType, rtCreateZIP);
        EXPECT_EQ(Text(AForm.lblHeading), Lang::MasterZIPOptions[0]);
        EXPECT_FALSE(AForm.actNext->isEnabled()) << "no archive named yet";
        AForm.frmZIPOptions->edPath->setText(QString::fromStdString(Archive.string()));
        EXPECT_TRUE(AForm.actNext->isEnabled());
        AForm.actNext->trigger();
        ASSERT_EQ(AForm.FActivePage, 1);
        EXPECT_TRUE(AForm.FOutcome.FullSuccess()) << AForm.FOutcome.Error;
        EXPECT_EQ(AForm.FOutcome.Written, 4);
        EXPECT_EQ(MasterZIPFile, Archive.string());
        // Escape acts on Finish.
        QTest::keyClick(&AForm, Qt::Key_Escape);
        EXPECT_FALSE(AForm.isVisible());
    });
    EXPECT_FALSE(Open);
    EXPECT_EQ(Sha256Below(Target).size(), 4u);
    EXPECT_EQ(RunCommand("unzip -tq " + Quoted(Archive.string()) + " >/dev/null"), 0);
}

// A remembered kind opens on its options page; Back leads to the type page. A second wizard while
// one is open does nothing.
TEST_F(TRecoveryMasterTest, ARememberedKindOpensOnItsOptions)
{
    PREPARE_OR_SKIP();
    MasterRecoveryRemember = true;
    MasterRecoveryType = rtCreateZIP;
    int SecondFetches = 0;
    RunWizard([&](TfRecoveryMaster& AForm) {
        EXPECT_EQ(AForm.FActivePage, 5);
        EXPECT_TRUE(Services.Wizards->IsRecoveryMasterVisible());
        Services.Wizards->ShowRecoveryMaster([&] {
            ++SecondFetches;
            return TRecoveryFiles();
        });
        EXPECT_EQ(RecoveryMasterForm(), &AForm);
        AForm.actBack->trigger();
        EXPECT_EQ(AForm.FActivePage, 0);
        EXPECT_TRUE(AForm.frmCheckRecoverType->rbCreateZIP->isChecked());
        AForm.actCancel->trigger();
        EXPECT_FALSE(AForm.isVisible()) << "Cancel on a page without a job closes the wizard";
    });
    EXPECT_EQ(SecondFetches, 0);
}

// Cancel during the save, confirmed: the file being written goes, the finish page says the
// recovery was stopped and counts what was saved, and the wizard stays open although it would
// close after a full success; a full success then closes it.
TEST_F(TRecoveryMasterTest, CancelIsToldHonestlyAndOnlySuccessClosesByItself)
{
    PREPARE_OR_SKIP();
    MasterAutoClose = true;
    const std::filesystem::path Target = FFolder.Path() / "out";
    int64_t Clock = 0;
    SetPumpClock([&Clock] { return Clock += 100; });
    TfRecoveryMaster* Running = nullptr;
    std::vector<std::string> Questions;
    SetProcessMessagesHook([&] {
        QCoreApplication::processEvents();
        if (Running != nullptr && Running->FRunning &&
            Running->frmSaveProgress->RecoveredSize() >= cRecoveryChunkSize && ContinueRecovery) {
            TMessageAnswers Answers({true});
            Running->actCancel->trigger();
            Questions = Answers.Texts();
        }
    });
    const bool Open = RunWizard([&](TfRecoveryMaster& AForm) {
        AForm.actNext->trigger();
        AForm.frmSaveOptions->edPath->setText(QString::fromStdString(Target.string()));
        Running = &AForm;
        AForm.actNext->trigger();
        Running = nullptr;
        ASSERT_EQ(AForm.FActivePage, 1);
        EXPECT_EQ(Questions, std::vector<std::string>{Lang::e_Message[4]});
        EXPECT_TRUE(AForm.FOutcome.Stopped);
        EXPECT_EQ(Text(AForm.lblHeading), Lang::MasterFinish[4]);
        EXPECT_EQ(Text(AForm.frmFinish->lblOutcome), Lang::MasterFinish[4]);
        EXPECT_FALSE(AForm.frmFinish->laCenter->isVisible());
        EXPECT_TRUE(AForm.isVisible()) << "a stopped run never closes the wizard by itself";
    });
    EXPECT_TRUE(Open);
    for (const auto& [Path, Sum] : Sha256Below(Target))
        EXPECT_EQ(QString::fromStdString(Path).toLower().toStdString().find("r.bin"), std::string::npos)
            << "no short file stays";

    const bool Closed = !RunWizard([&](TfRecoveryMaster& AForm) {
        AForm.actNext->trigger();
        AForm.frmSaveOptions->edPath->setText(QString::fromStdString((FFolder.Path() / "whole").string()));
        AForm.actNext->trigger();
        EXPECT_TRUE(AForm.FOutcome.FullSuccess());
    });
    EXPECT_TRUE(Closed) << "a full success closes the wizard when asked";
}

// Every page, the rename dialog and both forms of the file-exists dialog are drawn with their
// texts.
TEST_F(TRecoveryMasterTest, EveryPageAndDialogIsDrawn)
{
    PREPARE_OR_SKIP();
    LinksSiteAddress = "https://example.org";
    // The icons of the target and of the file types, as the program draws them.
    CreateSystemIcons();
    const QString Folder = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    std::vector<std::string> Shots;
    auto Shoot = [&](QWidget& AWidget, const char* AName) {
        const QPixmap Picture = AWidget.grab();
        EXPECT_FALSE(Picture.isNull()) << AName;
        Shots.push_back(AName);
        if (!Folder.isEmpty())
            Picture.save(Folder + "/recovery-" + AName + ".png");
    };
    // The deleted photo keeps the "?" its entry lost its first character to: the rename dialog asks.
    MasterRecoveryReplaceSymbols = false;
    FForest = FoundForest(FDrive, true);
    // The notes folder twice: without the folder structure its files clash inside the archive.
    for (const TRecoveryFile& Entry : FoundForest(FDrive, false))
        if (::Files->List[static_cast<size_t>(Entry.FileNumber)].FileInfo.blnFolder && Entry.Children.size() == 2)
            FForest.push_back(Entry);
    const std::filesystem::path Target = FFolder.Path() / "out";
    std::filesystem::create_directories(Target / "DOCS");
    std::ofstream(Target / "DOCS" / "N.txt") << "there before";
    TModalAnswers Dialogs([&](QWidget* ADialog) {
        if (auto* Rename = qobject_cast<TfRename*>(ADialog)) {
            Shoot(*Rename, "rename");
            Rename->edNewFileName->setText("photo 2.jpg");
            Rename->btnRename->click();
            return true;
        }
        if (auto* Exists = qobject_cast<TfFileExists*>(ADialog)) {
            Shoot(*Exists, Exists->laReplaceOne->isVisible() ? "file-exists" : "file-exists-zip");
            Exists->btnRenameAll->click();
            return true;
        }
        return false;
    });
    TfRecoveryMaster* Running = nullptr;
    int64_t Clock = 0;
    SetPumpClock([&Clock] { return Clock += 100; });
    SetProcessMessagesHook([&] {
        QCoreApplication::processEvents();
        if (Running == nullptr || !Running->FRunning)
            return;
        TfRecoveryMaster* Form = Running;
        Running = nullptr;
        Shoot(*Form, Form->FActivePage == 4 ? "4-save-progress" : "6-zip-progress");
    });
    RunWizard([&](TfRecoveryMaster& AForm) {
        AForm.resize(704, 516);
        Shoot(AForm, "0-type");
        AForm.actNext->trigger();
        AForm.frmSaveOptions->edPath->setText(QString::fromStdString(Target.string()));
        Shoot(AForm, "3-save-options");
        Running = &AForm;
        AForm.actNext->trigger();
        Shoot(AForm, "1-finish");
        AForm.actBack->trigger();
        AForm.frmCheckRecoverType->rbCreateZIP->setChecked(true);
        AForm.actNext->trigger();
        AForm.frmZIPOptions->edPath->setText(QString::fromStdString((FFolder.Path() / "x.zip").string()));
        AForm.frmZIPOptions->cbVolumes->setChecked(true);
        AForm.frmZIPOptions->cbPassword->setChecked(true);
        AForm.frmZIPOptions->edPassword->setText("S3cret");
        Shoot(AForm, "5-zip-options");
        MasterRecoveryFolders = false;
        Running = &AForm;
        AForm.actNext->trigger();
        Shoot(AForm, "1-finish-zip");
    });
    // A finish page after failures.
    TRecoveryOutcome Failed;
    Failed.Written = 3;
    Failed.Failed = 1;
    Failed.AddFailure("docs/r.bin", ErrorCaption(ENOSPC));
    TfrmFinish Finish;
    Finish.resize(704, 380);
    Finish.PrepareInfo(false, true, false);
    Finish.SetOutcome(Failed);
    Finish.show();
    Shoot(Finish, "1-finish-failures");
    LinksSiteAddress.clear();
    FreeSystemIcons();
    const std::set<std::string> Expected = {"0-type",          "3-save-options", "rename",           "file-exists",
                                            "4-save-progress", "1-finish",       "5-zip-options",    "6-zip-progress",
                                            "file-exists-zip", "1-finish-zip",   "1-finish-failures"};
    EXPECT_EQ(std::set<std::string>(Shots.begin(), Shots.end()), Expected);
}
