// Tests of the analysis wizard over the program's binding and the real engine: the FAT32 volume
// of the wizard's fixture analysed fast and full, with the counts of the finish page and the
// found file's bytes checked against fls and icat; Cancel and the close box during the run; the
// pages and buttons of both ways through the wizard.
#include "uAnalyseMaster.h"

#include "FolderTreeSupport.h"
#include "UiTestSupport.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uEngineServices.h"
#include "uFunctions.h"
#include "uMasterAnalyseType.h"
#include "uMasterChooseDrive.h"
#include "uMasterWelcome.h"
#include "uSystemIcons.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>

#include <fstream>
#include <sstream>

namespace {

// What fls says of the volume: its folders and files (deleted ones included, the volume label and
// the $ entries left out), the deleted ones, and the inode of each path.
struct TFlsListing
{
    int64_t Folders = 0;
    int64_t Files = 0;
    std::vector<std::string> Deleted;
    std::map<std::string, std::string> Inodes;
};

TFlsListing ReadFls(const std::filesystem::path& APath)
{
    TFlsListing Result;
    std::ifstream Stream(APath);
    std::string Line;
    while (std::getline(Stream, Line)) {
        const size_t Tab = Line.find('\t');
        if (Tab == std::string::npos)
            continue;
        const std::string Kind = Line.substr(0, 3);
        const std::string Name = Line.substr(Tab + 1);
        if (Name.empty() || Name[0] == '$' || Name.find("(Volume Label Entry)") != std::string::npos)
            continue;
        const bool Deleted = Line.find(" * ") != std::string::npos;
        const size_t Colon = Line.find(':');
        const size_t Space = Line.rfind(' ', Colon);
        Result.Inodes[Name] = Line.substr(Space + 1, Colon - Space - 1);
        if (Kind == "d/d")
            ++Result.Folders;
        else if (Kind == "r/r")
            ++Result.Files;
        if (Deleted)
            Result.Deleted.push_back(Name);
    }
    return Result;
}

class TAnalyseMasterTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        BindEngineServices();
        ::Folders->AssignTreeView(&Tree);
        ResetChooseDriveSort();
    }
    void TearDown() override
    {
        SetProcessMessagesHook({});
        SetPumpClock({});
        if (::Folders != nullptr)
            ::Folders->AssignTreeView(nullptr);
        UnbindEngineServices();
        TUiTest::TearDown();
    }

    // Mounts the image and gives it its node in the tree, as the main window does.
    int32_t MountImage(const std::filesystem::path& AImage)
    {
        const int32_t Drive = ::Drives->Mount(AImage.string(), false);
        if (Drive < 0)
            return Drive;
        TTreeViewItem* Group = ::Folders->AddMountedPartitions();
        const TDriveInfo& Info = ::Drives->List[static_cast<size_t>(Drive)];
        Root = ::Folders->AddParent(Info.Caption, Drive, cRootCluster, Info.DriveIcon, Group);
        return Drive;
    }

    int64_t RootEntry(int32_t ADrive) const
    {
        for (size_t I = 0; I < ::Files->List.size(); ++I)
            if (::Files->IsRootDir(static_cast<int64_t>(I)) && ::Files->List[I].FileInfo.aDriveNumber == ADrive)
                return static_cast<int64_t>(I);
        return -1;
    }

    // Opens the wizard through the program's service and runs the script on it once it shows; the
    // wizard is closed afterwards whatever the script did.
    bool RunWizard(TTreeViewItem* AItem, int32_t ASelected, const std::function<void(TfAnalyseMaster&)>& AScript,
                   bool ASelectFull = false)
    {
        bool Ran = false;
        // The script starts once the wizard's own event loop runs (a wizard closed while it is
        // still being shown would leave its loop waiting).
        const int BaseLevel = QThread::currentThread()->loopLevel();
        QTimer Starter;
        Starter.setInterval(1);
        QObject::connect(&Starter, &QTimer::timeout, [&] {
            TfAnalyseMaster* Form = AnalyseMasterForm();
            if (Form == nullptr || !Form->isVisible() || QThread::currentThread()->loopLevel() <= BaseLevel)
                return;
            Starter.stop();
            Ran = true;
            AScript(*Form);
            if (Form->isVisible())
                Form->done(0);
        });
        Starter.start();
        SelectedMyComputer = 0;
        const bool Result = Services.Wizards->ShowAnalyseMaster(
            AItem, Chosen, nullptr, [this] { ++SelectedMyComputer; }, [ASelected] { return ASelected; }, [] {},
            ASelectFull);
        EXPECT_TRUE(Ran);
        EXPECT_EQ(AnalyseMasterForm(), nullptr);
        return Result;
    }

    static std::string Text(const QLabel* ALabel) { return ALabel->text().toStdString(); }

    TTestFolderTree Tree;
    TTreeViewItem* Root = nullptr;
    TAnalyseChosenObject Chosen;
    int SelectedMyComputer = 0;
};

} // namespace

// Fast scan without a node (welcome, drives, type, progress, finish) and full analysis from the
// drive's node: the finish page counts what fls lists, the deleted file among them, and the
// found file's bytes are those icat gives.
TEST_F(TAnalyseMasterTest, AnalysesTheFat32VolumeFastAndFullLikeFls)
{
    VELMORA_NEED_TOOL("icat");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "wizard-fat32");
    const TFlsListing Fls = ReadFls(Image.string() + ".fls");
    const TFlsListing FlsDeleted = ReadFls(Image.string() + ".fls-deleted");
    ASSERT_EQ(FlsDeleted.Deleted, std::vector<std::string>{"photos/_2.jpg"});
    ASSERT_EQ(Fls.Folders, 2);
    ASSERT_EQ(Fls.Files, 5);
    const int32_t Drive = MountImage(Image);
    ASSERT_GE(Drive, 0);
    ASSERT_NE(Root, nullptr);
    // As the main window follows the engine: the end of an analysis clears the continue flag, and
    // an analysis that ran to its end is not reported as stopped all the same.
    OnAnalyseStateChanged = [](int32_t, bool AStarted) { ContinueAnalyse = AStarted; };
    std::string Icat;
    ASSERT_EQ(RunCommand("icat '" + Image.string() + "' " + Fls.Inodes.at("docs/r.bin") + " | sha256sum", &Icat), 0);

    auto CheckFound = [&](const std::string& AWhat, TfAnalyseMaster& AForm) {
        SCOPED_TRACE(AWhat);
        ASSERT_EQ(AForm.FActivePage, 4);
        ASSERT_NE(AForm.frmMasterFinish, nullptr);
        EXPECT_EQ(Text(AForm.frmMasterFinish->lblFoldersFound),
                  FormatText(Lang::MasterAnalyseFinish[5], {FormatNumber(Fls.Folders)}));
        EXPECT_EQ(Text(AForm.frmMasterFinish->lblFilesFound),
                  FormatText(Lang::MasterAnalyseFinish[6], {FormatNumber(Fls.Files)}));
        EXPECT_FALSE(AForm.frmMasterFinish->lblStopped->isVisibleTo(AForm.frmMasterFinish));
        EXPECT_TRUE(AForm.actNext->isEnabled());
        EXPECT_FALSE(AForm.actCancel->isEnabled());
        EXPECT_EQ(AForm.actNext->text().toStdString(), Lang::e_Controls[19]);
        int Deleted = 0;
        TFile* Data = nullptr;
        for (TFile& File : ::Files->List) {
            if (File.FileInfo.blnFolder)
                continue;
            Deleted += File.FileInfo.blnDeleted ? 1 : 0;
            // (8.3 names that mcopy marked lower case come out with an upper-case base.)
            if (QString::fromStdString(File.FileInfo.strName).compare("r.bin", Qt::CaseInsensitive) == 0)
                Data = &File;
        }
        EXPECT_EQ(Deleted, static_cast<int>(FlsDeleted.Deleted.size()));
        ASSERT_NE(Data, nullptr);
        TBytes Bytes;
        ::General->GetFileData(Bytes, *Data, 0, Data->FileInfo.aSize, -1);
        ASSERT_EQ(static_cast<int64_t>(Bytes.size()), 200000);
        const std::filesystem::path Copy = std::filesystem::temp_directory_path() / "velmora-wizard-r.bin";
        std::ofstream(Copy, std::ios::binary)
            .write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
        std::string Ours;
        ASSERT_EQ(RunCommand("sha256sum < '" + Copy.string() + "'", &Ours), 0);
        std::filesystem::remove(Copy);
        EXPECT_EQ(Ours, Icat);
    };

    const int64_t Entry = RootEntry(Drive);
    ASSERT_GE(Entry, 0);
    const bool Fast = RunWizard(nullptr, static_cast<int32_t>(Entry), [&](TfAnalyseMaster& AForm) {
        EXPECT_EQ(AForm.FActivePage, 0);
        EXPECT_FALSE(AForm.actBack->isVisible());
        EXPECT_EQ(AForm.windowTitle().toStdString(), Lang::Master[0]);
        AForm.actNext->trigger();
        ASSERT_EQ(AForm.FActivePage, 1);
        ASSERT_NE(AForm.frmMasterChooseDrive, nullptr);
        EXPECT_TRUE(AForm.frmMasterChooseDrive->IsSelected()) << "the main window's drive is preselected";
        EXPECT_TRUE(AForm.actNext->isEnabled());
        AForm.actNext->trigger();
        ASSERT_EQ(AForm.FActivePage, 2);
        EXPECT_TRUE(AForm.actBack->isVisible());
        ASSERT_TRUE(AForm.frmMasterAnalyseType->rbFast->isChecked());
        AForm.actNext->trigger();
        CheckFound("fast scan", AForm);
        EXPECT_FALSE(PartRecAnalyseInfo.FullAnalyse);
        EXPECT_TRUE(AForm.actBack->isEnabled()) << "without a node Back leads to the drive list";
        AForm.actNext->trigger();
    });
    EXPECT_TRUE(Fast);
    EXPECT_EQ(Chosen.aType, actDrive);
    EXPECT_EQ(Chosen.DriveNumber, Drive);
    EXPECT_EQ(SelectedMyComputer, 1);

    const bool Full = RunWizard(Root, -1, [&](TfAnalyseMaster& AForm) {
        EXPECT_EQ(AForm.FActivePage, 2) << "a node opens the wizard on the analysis type";
        EXPECT_FALSE(AForm.actBack->isVisible());
        AForm.frmMasterAnalyseType->rbFull->setChecked(true);
        // Without the signature search, whose carved copies fls does not list.
        AForm.frmMasterAnalyseType->cbDeep->setChecked(false);
        AForm.actNext->trigger();
        EXPECT_TRUE(PartRecAnalyseInfo.FullAnalyse);
        EXPECT_FALSE(PartRecAnalyseInfo.AnalyseTypes.Contains(atDeep));
        EXPECT_TRUE(PartRecAnalyseInfo.AnalyseTypes.Contains(atFAT));
        CheckFound("full analysis", AForm);
        EXPECT_FALSE(AForm.actBack->isEnabled()) << "with a node Back stays disabled on the finish page";
        AForm.actNext->trigger();
    });
    EXPECT_TRUE(Full);
    EXPECT_EQ(SelectedMyComputer, 0);
}

// Cancel answered with OK, and the close box, stop the engine's loop at its next test of the
// continue flag; the finish page says the analysis was stopped. Every pump of the engine runs
// the events (the pump clock moves on by more than the pump's interval each time it is read).
TEST_F(TAnalyseMasterTest, CancelAndTheCloseBoxStopTheAnalysis)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "wizard-fat32");
    const int32_t Drive = MountImage(Image);
    ASSERT_GE(Drive, 0);
    int64_t Clock = 0;
    SetPumpClock([&Clock] { return Clock += 100; });
    for (const bool CloseBox : {false, true}) {
        SCOPED_TRACE(CloseBox ? "the close box" : "Cancel");
        TfAnalyseMaster* Running = nullptr;
        int PumpsAfterStop = -1;
        int Questions = 0;
        SetProcessMessagesHook([&] {
            if (Running != nullptr && Running->FRunning && PumpsAfterStop < 0 && ContinueAnalyse) {
                ++Questions;
                TMessageAnswers Answers({true});
                if (CloseBox)
                    Running->close();
                else
                    Running->actCancel->trigger();
                EXPECT_EQ(Answers.Answered(), 1u);
                ASSERT_EQ(Answers.Texts().size(), 1u);
                EXPECT_EQ(Answers.Texts()[0], Lang::e_Message[4]);
                EXPECT_FALSE(ContinueAnalyse);
                PumpsAfterStop = 0;
            } else if (PumpsAfterStop >= 0 && Running != nullptr && Running->FRunning) {
                ++PumpsAfterStop;
            }
            QCoreApplication::processEvents();
        });
        const bool Result = RunWizard(Root, -1, [&](TfAnalyseMaster& AForm) {
            AForm.frmMasterAnalyseType->rbFull->setChecked(true);
            Running = &AForm;
            AForm.actNext->trigger();
            Running = nullptr;
            EXPECT_EQ(Questions, 1);
            // The pump of the question itself and at most the one before the engine's next test.
            EXPECT_LE(PumpsAfterStop, 2);
            ASSERT_EQ(AForm.FActivePage, 4);
            EXPECT_TRUE(AForm.FStopped);
            EXPECT_TRUE(AForm.frmMasterFinish->lblStopped->isVisibleTo(AForm.frmMasterFinish));
            EXPECT_EQ(Text(AForm.frmMasterFinish->lblStopped), Lang::e_Message[1]);
            EXPECT_NE(::Drives->List[static_cast<size_t>(Drive)].FullAnalysed, aiFull);
            AForm.actNext->trigger();
        });
        EXPECT_TRUE(Result) << "a stopped analysis still counts as run";
        SetProcessMessagesHook([] { QCoreApplication::processEvents(); });
    }
}

// A second wizard while one is open returns at once; drive arrivals and removals reach the open
// wizard's list only while it is open; Cancel on a page without a running job closes the wizard.
TEST_F(TAnalyseMasterTest, OneWizardAtATime)
{
    TDriveInfo Volume;
    Volume.Caption = "Volume";
    Volume.DriveTypes = {dtVolume};
    Volume.FileSystem = fsFAT32;
    Volume.SectorsCount = 100;
    Volume.BytesPerSector = 512;
    const int32_t Drive = ::Drives->Add(Volume, false);
    ::Folders->AddParent("Volume", Drive, cRootCluster, 0, nullptr);
    bool Second = true;
    const bool Result = RunWizard(nullptr, -1, [&](TfAnalyseMaster& AForm) {
        TAnalyseChosenObject Other;
        Other.DriveNumber = 77;
        Second = Services.Wizards->ShowAnalyseMaster(
            nullptr, Other, nullptr, [] {}, [] { return -1; }, [] {}, false);
        EXPECT_EQ(Other.DriveNumber, 77) << "left untouched";
        EXPECT_TRUE(Services.Wizards->IsAnalyseMasterVisible());
        AForm.actNext->trigger();
        ASSERT_EQ(AForm.FActivePage, 1);
        EXPECT_FALSE(AForm.actNext->isEnabled()) << "nothing selected";
        EXPECT_EQ(AForm.frmMasterChooseDrive->Items().size(), 1u);
        TDriveInfo Arrived = Volume;
        Arrived.Caption = "Arrived";
        const int32_t New = ::Drives->Add(Arrived, false);
        ::Folders->AddParent("Arrived", New, cRootCluster, 0, nullptr);
        Services.Wizards->AnalyseMasterDriveAdded(New);
        EXPECT_EQ(AForm.frmMasterChooseDrive->Items().size(), 2u);
        // A removal reaches the list too: it is filled again and the first volume is selected.
        Services.Wizards->AnalyseMasterDriveDeleted(New);
        EXPECT_TRUE(AForm.frmMasterChooseDrive->IsSelected());
        EXPECT_EQ(AForm.frmMasterChooseDrive->ChosenObject().DriveNumber, Drive);
        EXPECT_TRUE(AForm.actNext->isEnabled());
        AForm.actCancel->trigger();
        EXPECT_FALSE(AForm.isVisible());
    });
    EXPECT_FALSE(Second);
    EXPECT_FALSE(Result);
    Services.Wizards->AnalyseMasterDriveAdded(0);
    Services.Wizards->AnalyseMasterDriveDeleted(0);
    EXPECT_FALSE(Services.Wizards->IsAnalyseMasterVisible());
}

// Every page of the wizard is drawn with its heading and buttons; with VELMORA_SCREENSHOT_DIR set
// the pictures are written there (run under xvfb-run with QT_SCALE_FACTOR 1 and 2 to look at them).
TEST_F(TAnalyseMasterTest, EveryPageIsDrawn)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "wizard-fat32");
    const int32_t Drive = MountImage(Image);
    ASSERT_GE(Drive, 0);
    // The drive, folder and file pictures, as the program draws them.
    CreateSystemIcons();
    const QString Folder = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
    std::vector<std::string> Headings;
    auto Shoot = [&](TfAnalyseMaster& AForm, const char* AName) {
        const QPixmap Picture = AForm.grab();
        EXPECT_FALSE(Picture.isNull()) << AName;
        EXPECT_FALSE(AForm.lblHeading->text().isEmpty()) << AName;
        EXPECT_TRUE(AForm.btnNext->isVisible()) << AName;
        EXPECT_FALSE(AForm.btnNext->text().isEmpty()) << AName;
        Headings.push_back(AForm.lblHeading->text().toStdString());
        if (!Folder.isEmpty())
            Picture.save(Folder + "/analysis-" + AName + ".png");
    };
    TfAnalyseMaster* Running = nullptr;
    int64_t Clock = 0;
    SetPumpClock([&Clock] { return Clock += 100; });
    SetProcessMessagesHook([&] {
        QCoreApplication::processEvents();
        if (Running != nullptr && Running->FRunning) {
            TfAnalyseMaster* Form = Running;
            Running = nullptr;
            Shoot(*Form, "3-progress");
        }
    });
    const int64_t Entry = RootEntry(Drive);
    RunWizard(nullptr, static_cast<int32_t>(Entry), [&](TfAnalyseMaster& AForm) {
        AForm.resize(704, 516);
        Shoot(AForm, "0-welcome");
        AForm.actNext->trigger();
        Shoot(AForm, "1-drive");
        AForm.actNext->trigger();
        AForm.frmMasterAnalyseType->rbFull->setChecked(true);
        Shoot(AForm, "2-type");
        Running = &AForm;
        AForm.actNext->trigger();
        Shoot(AForm, "4-finish");
        AForm.actNext->trigger();
    });
    const std::vector<std::string> Expected = {Lang::MasterWelcome[0], Lang::MasterChooseDrive[0],
                                               Lang::MasterAnalyseType[0], Lang::MasterProgress[0],
                                               Lang::MasterAnalyseFinish[0]};
    EXPECT_EQ(Headings, Expected);
    FreeSystemIcons();
}
