// Tests of the deep-analysis wizard over the real signature search: with only JPEG chosen the
// carving image gives exactly its JPEGs (as its layout lists them and as foremost finds them on
// the drive's stretch cut out with dd), and the engine's question is gone afterwards, also after
// Cancel; the file-types tree's checks.
#include "uDeepAnalyseMaster.h"

#include "UiTestSupport.h"

#include "e_uAllFS.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "e_uSignatures.h"
#include "uEngineServices.h"
#include "uFunctions.h"
#include "uMasterWelcome.h"
#include "uSystemIcons.h"

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QRadioButton>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <fstream>
#include <sstream>

namespace {

// The figures a test needs from the image's ".layout" text. Each starts at zero, so a missing file
// or a missing key reads as zero instead of failing in the reader.
struct TCarvingLayout
{
    // Counted in sectors of 512 bytes: the same number serves as dd's skip with bs=512 and as the
    // first sector of the registered drive.
    int64_t DriveFirst = 0;
    int64_t DriveSectors = 0;
    int64_t InsideJpegs = 0;
};

// Takes the first word of each line as its key and ignores the keys it doesn't know. "drive_first
// 2048" sets DriveFirst to 2048, and "file a.jpg" adds one to InsideJpegs. The ending is compared
// in lower case and needs a name before it, so "file .jpg" adds nothing.
TCarvingLayout ReadCarvingLayout(const std::filesystem::path& APath)
{
    TCarvingLayout Result;
    std::ifstream Stream(APath);
    std::string Line;
    while (std::getline(Stream, Line)) {
        std::istringstream Fields(Line);
        std::string Key, Name;
        Fields >> Key;
        if (Key == "drive_first")
            Fields >> Result.DriveFirst;
        else if (Key == "drive_sectors")
            Fields >> Result.DriveSectors;
        else if (Key == "file" && (Fields >> Name) && Name.size() > 4 && Name.substr(Name.size() - 4) == ".jpg")
            ++Result.InsideJpegs;
    }
    return Result;
}

// Finds a type's row through the index stored under Qt::UserRole, which points into
// DeepSearchFileTypes. Returns null when the tree has no such type, so callers check before they
// use the row.
QTreeWidgetItem* TypeItem(QTreeWidget* ATree, const std::string& AExt)
{
    for (QTreeWidgetItemIterator It(ATree); *It; ++It) {
        const int Index = (*It)->data(0, Qt::UserRole).toInt();
        // Rows without a parent are groups and are passed over: toInt gives 0 for absent data,
        // which would otherwise read as the index of the first type.
        if ((*It)->parent() != nullptr && Index >= 0 && static_cast<size_t>(Index) < DeepSearchFileTypes.size() &&
            QString::fromStdString(DeepSearchFileTypes[static_cast<size_t>(Index)].Ext)
                    .compare(QString::fromStdString(AExt), Qt::CaseInsensitive) == 0)
            return *It;
    }
    return nullptr;
}

class TDeepAnalyseMasterTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        BindEngineServices();
    }
    void TearDown() override
    {
        // The hooks set by the tests capture locals of the test body, which are gone by now, so
        // both are cleared before anything else is torn down.
        SetProcessMessagesHook({});
        SetPumpClock({});
        UnbindEngineServices();
        TUiTest::TearDown();
    }

    // Registers a stretch of the image as a drive of its own, so that the search covers the same
    // sectors dd cuts out. The result is the drive's index in Drives->List; the first test
    // requires it not to be negative.
    int32_t AddCarvingDrive(const std::filesystem::path& AImage, const TCarvingLayout& ALayout)
    {
        EXPECT_TRUE(::Drives->RegisterImagePath(AImage.string()));
        TDriveInfo Drive;
        Drive.Caption = "carving";
        Drive.Drive = AImage.string();
        Drive.DriveTypes = {dtMounted};
        Drive.BytesPerSector = 512;
        Drive.FirstSector = ALayout.DriveFirst;
        Drive.SectorsCount = ALayout.DriveSectors;
        return ::Drives->Add(Drive, false);
    }

    // The main window's status handler: the continue flag follows the status.
    TOnChangeAnalysingStatus StatusHandler()
    {
        return [this](int32_t, bool AStatus) {
            ++StatusCalls;
            ContinueAnalyse = AStatus;
        };
    }

    // Runs the wizard to its end and AScript inside it. ShowDeepAnalyseMaster returns only when
    // the form closes, so the script is started from a timer that fires within the form's own
    // event loop.
    bool RunWizard(int32_t ADrive, const std::function<void(TfDeepAnalyseMaster&)>& AScript)
    {
        bool Ran = false;
        // The script waits for a loop deeper than this level. Being visible isn't enough: the
        // form's loop must already run for closing the form to end it.
        const int BaseLevel = QThread::currentThread()->loopLevel();
        QTimer Starter;
        Starter.setInterval(1);
        QObject::connect(&Starter, &QTimer::timeout, [&] {
            TfDeepAnalyseMaster* Form = DeepAnalyseMasterForm();
            if (Form == nullptr || !Form->isVisible() || QThread::currentThread()->loopLevel() <= BaseLevel)
                return;
            // Stopped before the script starts, because the script handles events during the
            // search and another tick would run it a second time inside itself.
            Starter.stop();
            Ran = true;
            // A failed ASSERT in the script leaves only the script, not the test. The form is then
            // still open, and done(0) below closes it so that the run can't hang.
            AScript(*Form);
            if (Form->isVisible())
                Form->done(0);
        });
        Starter.start();
        const bool Result = Services.Wizards->ShowDeepAnalyseMaster(ADrive, StatusHandler());
        // Without this check a form that never showed up would pass unnoticed, with none of the
        // script's expectations tried.
        EXPECT_TRUE(Ran);
        EXPECT_EQ(DeepAnalyseMasterForm(), nullptr);
        return Result;
    }

    // The carved files of the search, by name.
    static std::vector<std::string> Carved()
    {
        std::vector<std::string> Result;
        for (const TFile& File : ::Files->List)
            if (!File.FileInfo.blnFolder)
                Result.push_back(File.FileInfo.strName);
        return Result;
    }

    int StatusCalls = 0;
};

} // namespace

TEST_F(TDeepAnalyseMasterTest, OnlyTheChosenTypeIsCarvedAndTheQuestionGoesAfterwards)
{
    VELMORA_NEED_TOOL("foremost");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "carving");
    const TCarvingLayout Layout = ReadCarvingLayout(Image.string() + ".layout");
    // With no JPEG in the layout the later comparisons would hold for a search that finds nothing.
    ASSERT_GT(Layout.InsideJpegs, 0);
    TTempDir Scratch;
    const std::filesystem::path Cut = Scratch.Path() / "drive.img";
    const std::filesystem::path Out = Scratch.Path() / "out";
    // Both tools must succeed: "&&" starts foremost only after dd has written the cut. With
    // bs=512, skip and count are the layout's sector numbers as they stand.
    ASSERT_EQ(RunCommand("dd if='" + Image.string() + "' of='" + Cut.string() + "' bs=512 skip=" +
                         std::to_string(Layout.DriveFirst) + " count=" + std::to_string(Layout.DriveSectors) +
                         " status=none && foremost -Q -t jpg -i '" + Cut.string() + "' -o '" + Out.string() + "'"),
              0);
    int64_t Foremost = 0;
    // The iterator throws on a folder that doesn't exist, so a run that left no "jpg" folder
    // counts as zero files and fails in the comparison below instead.
    if (std::filesystem::exists(Out / "jpg"))
        for ([[maybe_unused]] const auto& Entry : std::filesystem::directory_iterator(Out / "jpg"))
            ++Foremost;
    EXPECT_EQ(Foremost, Layout.InsideJpegs) << "the oracles agree";

    const int32_t Drive = AddCarvingDrive(Image, Layout);
    ASSERT_GE(Drive, 0);
    const bool Result = RunWizard(Drive, [&](TfDeepAnalyseMaster& AForm) {
        TfrmMasterFileTypes* Page = AForm.frmMasterFileTypes;
        ASSERT_NE(Page, nullptr);
        EXPECT_EQ(AForm.FActivePage, 0);
        EXPECT_TRUE(AForm.actNext->isEnabled()) << "all files";
        EXPECT_FALSE(Page->tvMain->isEnabled());
        Page->rbFileTypes->setChecked(true);
        EXPECT_TRUE(Page->tvMain->isEnabled());
        EXPECT_FALSE(AForm.actNext->isEnabled()) << "chosen types, none checked";
        QTreeWidgetItem* Jpeg = TypeItem(Page->tvMain, ".jpg");
        ASSERT_NE(Jpeg, nullptr);
        Jpeg->setCheckState(0, Qt::Checked);
        EXPECT_TRUE(AForm.actNext->isEnabled());
        EXPECT_NE(Jpeg->parent()->checkState(0), Qt::Unchecked) << "checking a type checks its group";
        // The page reports the type list's own spelling, in upper case, though the row was looked
        // up as ".jpg".
        EXPECT_EQ(Page->GetFileTypes().FileTypes, std::vector<std::string>{".JPG"});
        // The trigger returns only after the whole search has run, so the progress page, number 1,
        // is already passed and the finish page, number 2, is open at the next line.
        AForm.actNext->trigger();
        ASSERT_EQ(AForm.FActivePage, 2);
        // Checked while the form is still open: the question has to go with the end of the search,
        // not with the closing of the wizard.
        EXPECT_FALSE(static_cast<bool>(AllFS->OnCanFileBeAdded));
        EXPECT_FALSE(AForm.FStopped);
        EXPECT_EQ(AForm.frmMasterFinish->lblFilesFound->text().toStdString(),
                  FormatText(Lang::MasterAnalyseFinish[6], {FormatNumber(Layout.InsideJpegs)}));
        EXPECT_FALSE(AForm.frmMasterFinish->laDrives->isVisibleTo(AForm.frmMasterFinish));
        // The choice survives a return to the first page.
        AForm.actBack->trigger();
        EXPECT_EQ(AForm.FActivePage, 0);
        EXPECT_EQ(Page->GetFileTypes().FileTypes, std::vector<std::string>{".JPG"});
        AForm.actCancel->trigger();
    });
    // The wizard still reports true although the script leaves it by Cancel, since a search was
    // carried out before.
    EXPECT_TRUE(Result);
    EXPECT_EQ(StatusCalls, 2);
    const std::vector<std::string> Found = Carved();
    EXPECT_EQ(static_cast<int64_t>(Found.size()), Layout.InsideJpegs) << ::testing::PrintToString(Found);
    for (const std::string& Name : Found)
        EXPECT_EQ(Name.substr(Name.rfind('.')), ".jpg") << Name;
    EXPECT_FALSE(static_cast<bool>(AllFS->OnCanFileBeAdded));
}

TEST_F(TDeepAnalyseMasterTest, CancelStopsTheSearchAndRemovesTheQuestion)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "carving");
    const TCarvingLayout Layout = ReadCarvingLayout(Image.string() + ".layout");
    const int32_t Drive = AddCarvingDrive(Image, Layout);
    int64_t Clock = 0;
    // Time moves on by 100 with each reading of the clock, so the pumping doesn't depend on how
    // fast the machine is.
    SetPumpClock([&Clock] { return Clock += 100; });
    TfDeepAnalyseMaster* Running = nullptr;
    bool Asked = false;
    bool QuestionDuringRun = false;
    // The hook takes the place of the normal message handling, which is why it calls processEvents
    // itself. It acts once, at the first call that finds the search running.
    SetProcessMessagesHook([&] {
        if (Running != nullptr && Running->FRunning && !Asked) {
            // Set before Cancel is triggered, so that a call of the hook from within the
            // cancelling doesn't cancel again.
            Asked = true;
            QuestionDuringRun = static_cast<bool>(AllFS->OnCanFileBeAdded);
            // Holds the answer "yes" ready for the question that Cancel asks; the count below
            // shows that exactly one was asked.
            TMessageAnswers Answers({true});
            Running->actCancel->trigger();
            EXPECT_EQ(Answers.Answered(), 1u);
        }
        QCoreApplication::processEvents();
    });
    const bool Result = RunWizard(Drive, [&](TfDeepAnalyseMaster& AForm) {
        // The hook sees the form only between these two assignments, so it can't touch the form
        // before the search starts or after the script has gone on.
        Running = &AForm;
        AForm.actNext->trigger();
        Running = nullptr;
        EXPECT_EQ(AForm.FActivePage, 2);
        EXPECT_TRUE(AForm.FStopped);
        EXPECT_TRUE(AForm.frmMasterFinish->lblStopped->isVisibleTo(AForm.frmMasterFinish));
        AForm.actNext->trigger();
    });
    EXPECT_TRUE(Result);
    EXPECT_TRUE(Asked);
    EXPECT_TRUE(QuestionDuringRun) << "the wizard answers while the search runs";
    EXPECT_FALSE(static_cast<bool>(AllFS->OnCanFileBeAdded));
    // A stopped search has not seen the whole drive, so the drive must not be marked as fully
    // analysed.
    EXPECT_NE(::Drives->List[static_cast<size_t>(Drive)].FullAnalysed, aiFull);
}

// Checks go down to every type of a group and up to the group; extensions match without regard to
// letter case (the type list writes them in upper case, the signatures in lower case).
TEST_F(TDeepAnalyseMasterTest, TheTreeChecksGroupsAndTypesTogether)
{
    TfrmMasterFileTypes Page;
    bool NextEnabled = false;
    Page.OnSetNextEnabled = [&](bool AEnabled) { NextEnabled = AEnabled; };
    Page.PrepareInfo();
    Page.rbFileTypes->setChecked(true);
    ASSERT_EQ(static_cast<size_t>(Page.tvMain->topLevelItemCount()), DeepSearchFileTypeGroups.size());
    for (int I = 1; I < Page.tvMain->topLevelItemCount(); ++I)
        EXPECT_LE(Page.tvMain->topLevelItem(I - 1)->text(0).toLower().localeAwareCompare(
                      Page.tvMain->topLevelItem(I)->text(0).toLower()),
                  0)
            << "groups sorted by caption";
    QTreeWidgetItem* Jpeg = TypeItem(Page.tvMain, ".jpg");
    ASSERT_NE(Jpeg, nullptr);
    QTreeWidgetItem* Group = Jpeg->parent();
    Group->setCheckState(0, Qt::Checked);
    for (int I = 0; I < Group->childCount(); ++I)
        EXPECT_EQ(Group->child(I)->checkState(0), Qt::Checked);
    EXPECT_TRUE(NextEnabled);
    // Unchecked one by one, since the group has to follow its types: it may lose its own check
    // only when no type is left checked.
    for (int I = 0; I < Group->childCount(); ++I)
        Group->child(I)->setCheckState(0, Qt::Unchecked);
    EXPECT_EQ(Group->checkState(0), Qt::Unchecked) << "the last type unchecked unchecks the group";
    EXPECT_FALSE(NextEnabled);
    Page.actSelectAllExecute();
    EXPECT_FALSE(Page.actSelectAll->isEnabled());
    // After "select all" each type is checked, so inverting has to leave an empty choice.
    Page.actInvertSelectionExecute();
    EXPECT_TRUE(Page.GetFileTypes().FileTypes.empty());
    Page.actExpandAllExecute();
    EXPECT_FALSE(Page.actExpandAll->isEnabled());
    EXPECT_TRUE(Page.actCollapseAll->isEnabled());

    // The form is never shown here: CanFileBeAdded is tried on the choice alone, filled in by
    // hand.
    TfDeepAnalyseMaster Form;
    Form.FFileTypes.FileChoice = fcTypes;
    Form.FFileTypes.FileTypes = {".JPG"};
    EXPECT_TRUE(Form.CanFileBeAdded(".jpg"));
    EXPECT_FALSE(Form.CanFileBeAdded(".png"));
    // The list still holds only ".JPG", so accepting ".png" shows that the list is ignored when
    // all files are chosen.
    Form.FFileTypes.FileChoice = fcAll;
    EXPECT_TRUE(Form.CanFileBeAdded(".png"));
}

// Every page of the wizard is drawn; with VELMORA_SCREENSHOT_DIR set the pictures are written there.
TEST_F(TDeepAnalyseMasterTest, EveryPageIsDrawn)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "carving");
    const TCarvingLayout Layout = ReadCarvingLayout(Image.string() + ".layout");
    const int32_t Drive = AddCarvingDrive(Image, Layout);
    // The drive, folder and file pictures, as the program draws them.
    CreateSystemIcons();
    const QString Folder = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    std::vector<std::string> Headings;
    // Draws the form as it stands and notes its heading. The order of the headings shows
    // afterwards which pages were drawn and when.
    auto Shoot = [&](TfDeepAnalyseMaster& AForm, const char* AName) {
        // The layouts the texts of the page just changed are settled first, as the event loop does
        // before it paints.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QPixmap Picture = AForm.grab();
        EXPECT_FALSE(Picture.isNull()) << AName;
        Headings.push_back(AForm.lblHeading->text().toStdString());
        if (!Folder.isEmpty())
            Picture.save(Folder + "/deep-" + AName + ".png");
    };
    TfDeepAnalyseMaster* Running = nullptr;
    int64_t Clock = 0;
    SetPumpClock([&Clock] { return Clock += 100; });
    SetProcessMessagesHook([&] {
        QCoreApplication::processEvents();
        if (Running != nullptr && Running->FRunning) {
            TfDeepAnalyseMaster* Form = Running;
            // Cleared before the picture is taken, so the progress page is drawn once however
            // often the hook is called during the search.
            Running = nullptr;
            Shoot(*Form, "1-progress");
        }
    });
    RunWizard(Drive, [&](TfDeepAnalyseMaster& AForm) {
        AForm.frmMasterFileTypes->rbFileTypes->setChecked(true);
        AForm.frmMasterFileTypes->actExpandAllExecute();
        if (QTreeWidgetItem* Jpeg = TypeItem(AForm.frmMasterFileTypes->tvMain, ".jpg"))
            Jpeg->setCheckState(0, Qt::Checked);
        Shoot(AForm, "0-types");
        Running = &AForm;
        AForm.actNext->trigger();
        Shoot(AForm, "2-finish");
        AForm.actNext->trigger();
    });
    // The types page, the progress page and the finish page, in that order; the middle one can
    // only come from the hook while the search runs.
    const std::vector<std::string> Expected = {Lang::MasterDeepAnalyse[0], Lang::MasterProgress[0],
                                               Lang::MasterAnalyseFinish[0]};
    EXPECT_EQ(Headings, Expected);
    FreeSystemIcons();
}
